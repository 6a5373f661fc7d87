#pragma once

// The steady clock of the event-loop side. While a zq::ClockMocker exists, zq::Clock::now() returns
// a mocked time that starts at the clock's epoch and moves only through ClockMocker::advance, and
// the Asio timers on this clock (wait traits zq::ClockWaitTraits) make their loop poll instead of
// sleep. Mocking is for tests only: one thread runs the loop and advances between its turns.

#include <chrono>
#include <cstdint>
#include <ratio>

namespace zq {

struct Clock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<Clock, duration>;
    static constexpr bool is_steady = true;

    // The steady clock's time (same count as std::chrono::steady_clock), or the mocked time.
    static time_point now();
};

// Wait traits for boost::asio::basic_waitable_timer<zq::Clock, zq::ClockWaitTraits>.
struct ClockWaitTraits {
    // d unchanged; while mocked a zero duration, so the loop turns again at once. The 1000th
    // conversion without an advance aborts: nobody is advancing the mocked time.
    static Clock::duration to_wait_duration(const Clock::duration& d);
};

// Mocks zq::Clock while it exists; at most one at a time.
class ClockMocker {
public:
    ClockMocker();
    ~ClockMocker();
    ClockMocker(const ClockMocker&) = delete;
    ClockMocker& operator=(const ClockMocker&) = delete;

    // Moves the mocked time forward and resets the conversion count; a negative x throws.
    static void advance(Clock::duration x);
};

} // namespace zq
