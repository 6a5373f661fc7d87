#pragma once

// One-shot deadline timer on zq::Clock for resources on an event loop, and the reconnect back-off
// ladder built on it.
//
// Every arming, cancel, wait and the destructor make the earlier waits harmless: a callback runs
// only when its wait expired and nobody touched the timer since. Arm, then asyncWait; re-arming
// from inside the callback makes a periodic timer. A pending wait keeps the shared state alive, so
// the timer may be destroyed while waiting (the loop keeps that work until the old expiry).
// Everything runs on the thread of the timer's event loop.

#include "zq/clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zq::asio {

class Timer {
public:
    using duration = zq::Clock::duration;

    explicit Timer(boost::asio::io_context& ioContext);
    ~Timer();
    // A copy would share the sequence number; nobody needs one.
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    // Expires at now + d (saturated at the clock's limits); cancels a pending wait.
    void expiresFromNow(duration d);
    // Expires at now + a uniform draw from [min, max].
    void randomlyExpiresFromNow(duration min, duration max);
    // [d, d * 11 / 10]
    void randomlyExpiresFromNow(duration d);
    // [d - p * (d / 100), d], p in 1..99.
    void randomlyExpiresFromNowPercentDown(duration d, int p);

    // callback() runs once on the loop when this wait expires, unless the timer was touched meanwhile.
    template <class Callback>
    void asyncWait(Callback&& callback) {
        if constexpr (std::is_copy_constructible_v<std::decay_t<Callback>>) {
            asyncWaitImpl(std::function<void()>(std::forward<Callback>(callback)));
        } else {
            // std::function needs a copyable target; share a move-only one.
            auto shared = std::make_shared<std::decay_t<Callback>>(std::forward<Callback>(callback));
            asyncWaitImpl([shared] { (*shared)(); });
        }
    }

    struct Impl;

private:
    void asyncWaitImpl(std::function<void()> callback);

    std::shared_ptr<Impl> m_impl;
};

// Back-off ladder 0, 2, 5, 20, 60, 300, 1200 s: one rung per failed attempt, restarted after a
// connection that lasted more than 60 s.
class ReconnectTimer : public Timer {
public:
    explicit ReconnectTimer(boost::asio::io_context& ioContext);
    ~ReconnectTimer();

    // The current connection was established now.
    void connected();
    // Cancels the timer and goes back to the first rung.
    void resetInterval();
    // The delay before the next attempt; climbs one rung.
    duration raiseInterval();
    // Climbs until the current rung is at least d, or the last.
    void raiseIntervalUpTo(duration d);

private:
    std::vector<duration> m_intervals;
    duration m_resetThreshold;
    std::vector<duration>::const_iterator m_current;
    std::optional<zq::Clock::time_point> m_connectedAt;
};

} // namespace zq::asio
