#pragma once

// Periodic timer of the metering programs, on the platform's steady clock: every expiry is the
// previous one plus the interval, so the schedule never drifts; ticks that fell due while the
// loop was busy run back to back, one per missed point.
//
//     zqs::regscan::Fuf timer{io, 1, [&](const boost::system::error_code&) { cycle(); }, s_log};
//     timer.start();   // first tick two intervals after construction
//
// With Arming::atConstruction the constructor arms the first wait itself (same schedule). Each tick
// logs "retry timer" at notice, calls the callback with the wait's error code (untested) and arms
// the next wait. Destroying the timer cancels its wait; that late completion does nothing.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace zq {
class LogChannel;
}

namespace zqs::regscan {

class Fuf {
public:
    using Callback = std::function<void(const boost::system::error_code&)>;
    enum class Arming { byStart, atConstruction };

    // `channel` is the program's main channel; it must outlive the timer.
    Fuf(boost::asio::io_context& ioContext, std::int64_t intervalSeconds, Callback callback,
        const zq::LogChannel& channel, Arming arming = Arming::byStart);
    ~Fuf();
    Fuf(const Fuf&) = delete;
    Fuf& operator=(const Fuf&) = delete;

    // Next expiry = this expiry + interval, then wait. Never called while a wait is pending.
    void start();

private:
    void tick(const boost::system::error_code& error_code);

    boost::asio::steady_timer m_timer;
    std::int64_t m_interval;
    Callback m_callback;
    const zq::LogChannel* m_channel;
    // Goes first on destruction, so the cancelled wait finds it gone.
    std::shared_ptr<char> m_alive;
};

} // namespace zqs::regscan
