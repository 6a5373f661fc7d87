/*
 * Drives a repeating steady_timer: the constructor sets a base expiry, each start() adds one
 * interval and waits, and each completion logs, runs the callback and calls start() again. A
 * shared token, checked by every completion, lets a wait that ends after destruction return
 * without touching the object.
 */
#include "metering/fuf.h"

#include "zq/log.h"

#include <chrono>
#include <utility>

namespace zqs::regscan {

Fuf::Fuf(boost::asio::io_context& ioContext, std::int64_t intervalSeconds, Callback callback,
         const zq::LogChannel& channel, Arming arming)
    : m_timer(ioContext), m_interval(intervalSeconds), m_callback(std::move(callback)), m_channel(&channel),
      m_alive(std::make_shared<char>()) {
    // A base point only: start() adds the first interval on top of it.
    m_timer.expires_at(std::chrono::steady_clock::now() + std::chrono::seconds(m_interval));
    if (arming == Arming::atConstruction)
        start();
}

Fuf::~Fuf() {
    // Reset before the cancel, so the cancelled completion finds its weak view expired.
    m_alive.reset();
    m_callback = nullptr;
    m_timer.cancel();
}

void Fuf::start() {
    // Adding to the old expiry, not to now, keeps the grid fixed: with an interval of 1 and a base
    // at t, ticks are due at t+1, t+2 and so on, even if a callback runs long.
    m_timer.expires_at(m_timer.expiry() + std::chrono::seconds(m_interval));
    // The wait holds no owner of the timer, only a weak view of its lifetime.
    m_timer.async_wait([this, alive = std::weak_ptr<char>(m_alive)](const boost::system::error_code& ec) {
        if (alive.expired())
            return;
        tick(ec);
    });
}

void Fuf::tick(const boost::system::error_code& error_code) {
    if (m_channel->admits(zq::LogSeverity::notice)) {
        const double expiry = double(m_timer.expiry().time_since_epoch().count()) / 1e9;
        ZQ_NOTICE(*m_channel, "retry timer", zq::detail::unlabelled(zq::str("m_timer.expiry():", expiry)), error_code);
    }
    m_callback(error_code);
    // Re-armed whatever error_code holds.
    start();
}

} // namespace zqs::regscan
