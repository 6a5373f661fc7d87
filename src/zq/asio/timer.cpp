/*
 * Implements the timer over a shared Impl that holds the Asio timer and a sequence number. Every
 * cancel, arming, wait and the destructor bump the number. Each wait captures its own value and a
 * shared pointer to the Impl, so its callback runs only while the number is unchanged, and the
 * Impl lives until the last wait ends. ReconnectTimer moves an iterator along a fixed ladder of
 * delays.
 */
#include "zq/asio/timer.h"

#include "zq/exception.h"
#include "zq/log.h"
#include "zq/random.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <iterator>
#include <limits>
#include <random>

namespace zq::asio {
namespace {

zq::LogChannel s_log{"zqAsioTimer", zq::LogSeverity::notice};

using Rep = Timer::duration::rep;

// a + b, held at the limits of the representation instead of wrapping.
Rep saturatingAdd(Rep a, Rep b) {
    // For a >= 0, only a positive b can overflow, and max - a cannot overflow; for a < 0, only a
    // negative b can underflow, and min - a cannot underflow.
    if (a >= 0 && b > std::numeric_limits<Rep>::max() - a)
        return std::numeric_limits<Rep>::max();
    if (a < 0 && b < std::numeric_limits<Rep>::min() - a)
        return std::numeric_limits<Rep>::min();
    return a + b;
}

} // namespace

struct Timer::Impl : std::enable_shared_from_this<Timer::Impl> {
    explicit Impl(boost::asio::io_context& ioContext) : timer(ioContext) {
        ZQ_ENTER(s_log, zq::LogSeverity::debug, this);
    }
    ~Impl() { ZQ_ENTER(s_log, zq::LogSeverity::debug, this); }

    boost::asio::basic_waitable_timer<zq::Clock, zq::ClockWaitTraits> timer;
    // Compared by each wait's handler against the value it captured; any later touch makes them
    // differ.
    unsigned long seq = 0;
};

Timer::Timer(boost::asio::io_context& ioContext) : m_impl(std::make_shared<Impl>(ioContext)) {
    ZQ_ENTER(s_log, zq::LogSeverity::debug, m_impl.get());
}

Timer::~Timer() {
    ZQ_ENTER(s_log, zq::LogSeverity::debug, m_impl.get(), m_impl->seq);
    // Not cancelled: the pending wait runs out at its expiry, finds the number changed and stays quiet.
    ++m_impl->seq;
}

void Timer::cancel() {
    ZQ_ENTER(s_log, zq::LogSeverity::debug, m_impl.get(), m_impl->seq);
    ++m_impl->seq;
    // A wait that already expired and is queued with success cannot be withdrawn by Asio; the
    // bumped number silences it.
    m_impl->timer.cancel();
}

void Timer::expiresFromNow(duration d) {
    ZQ_ENTER(s_log, zq::LogSeverity::debug, m_impl.get(), m_impl->seq, d);
    ++m_impl->seq;
    const zq::Clock::time_point now = zq::Clock::now();
    // Saturating on the raw counts keeps a huge d at the far future; a wrapped sum would land in
    // the past and expire at once.
    const zq::Clock::time_point expiry{duration(saturatingAdd(now.time_since_epoch().count(), d.count()))};
    // Cancels a pending wait as well.
    m_impl->timer.expires_at(expiry);
}

void Timer::randomlyExpiresFromNow(duration min, duration max) {
    ZQ_REQUIRE(min <= max, min, max);
    // Both ends are inclusive, so min == max always gives exactly that delay.
    std::uniform_int_distribution<long long> distribution(min.count(), max.count());
    expiresFromNow(duration(distribution(zq::threadLocalRandomEngine())));
}

void Timer::randomlyExpiresFromNow(duration d) {
    // d * 11 / 10 is exactly d + d / 10 with truncation, and this form cannot overflow before saturating.
    randomlyExpiresFromNow(d, duration(saturatingAdd(d.count(), d.count() / 10)));
}

void Timer::randomlyExpiresFromNowPercentDown(duration d, int p) {
    ZQ_REQUIRE(p > 0 && p < 100, p);
    // The step truncates, so a d of 250 ns with p = 10 gives step 2 and the range [230, 250]; any
    // d under 100 ns gives [d, d].
    const Rep step = d.count() / 100;
    randomlyExpiresFromNow(duration(d.count() - p * step), d);
}

void Timer::asyncWaitImpl(std::function<void()> callback) {
    // This wait owns the new number; earlier waits now see a different one.
    const unsigned long s = ++m_impl->seq;
    m_impl->timer.async_wait(
        [self = m_impl->shared_from_this(), s, callback = std::move(callback)](const boost::system::error_code& ec) {
            // A cancelled wait arrives with an error code and is dropped even if its number still
            // matched.
            if (!ec && self->seq == s)
                callback();
        });
}

ReconnectTimer::ReconnectTimer(boost::asio::io_context& ioContext)
    : Timer(ioContext),
      m_intervals{std::chrono::seconds(0),  std::chrono::seconds(2),   std::chrono::seconds(5),
                  std::chrono::seconds(20), std::chrono::seconds(60),  std::chrono::seconds(300),
                  std::chrono::seconds(1200)},
      m_resetThreshold(std::chrono::seconds(60)),
      m_current(m_intervals.begin()) {}

ReconnectTimer::~ReconnectTimer() = default;

void ReconnectTimer::connected() {
    m_connectedAt = zq::Clock::now();
}

void ReconnectTimer::resetInterval() {
    cancel();
    m_current = m_intervals.begin();
}

// From a fresh start, calls return 0, 2, 5, 20, 60, 300, 1200 s, then 1200 s each time, because
// the iterator stops on the last rung.
Timer::duration ReconnectTimer::raiseInterval() {
    if (m_connectedAt) {
        // Strictly longer: a connection of exactly the threshold does not count.
        if (zq::Clock::now() - *m_connectedAt > m_resetThreshold)
            resetInterval();
        // Cleared so that one long connection resets the ladder only once.
        m_connectedAt.reset();
    }
    const duration result = *m_current;
    if (std::next(m_current) != m_intervals.end())
        ++m_current;
    return result;
}

void ReconnectTimer::raiseIntervalUpTo(duration d) {
    // Each call climbs one rung; from the first rung with d = 30 s it stops on 60 s. The first
    // call also consumes a pending connected() record.
    while (*m_current < d && std::next(m_current) != m_intervals.end())
        raiseInterval();
}

} // namespace zq::asio
