/*
 * Switches zq::Clock between the steady clock and a mocked nanosecond count kept in process-wide
 * atomics. ClockMocker sets the flag and zeroes the count, and advance adds to the count. While
 * mocked, the wait traits return zero and count conversions since the last advance.
 */
#include "zq/clock.h"

#include "zq/exception.h"
#include "zq/log.h"

#include <atomic>

namespace zq {
namespace {

zq::LogChannel s_log{"zqClock", zq::LogSeverity::notice};

// Only the loop thread of a test touches these; atomics keep a stray reader on another thread
// (a resolver, a blocking invoke) well defined at no cost.
std::atomic<bool> s_isMocked{false};
std::atomic<Clock::rep> s_mockedNowCount{0};
std::atomic<int> s_mockedToWaitDurationCount{0};

} // namespace

Clock::time_point Clock::now() {
    time_point result = s_isMocked.load(std::memory_order_relaxed)
        ? time_point(duration(s_mockedNowCount.load(std::memory_order_relaxed)))
        : time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
    ZQ_LEAVE(s_log, zq::LogSeverity::debug, result.time_since_epoch());
    return result;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
    if (!s_isMocked.load(std::memory_order_relaxed))
        return d;
    // Each loop turn without an advance converts again, so this counter reaches 1000 only while
    // the mocked time stands still.
    if (++s_mockedToWaitDurationCount >= 1000)
        ZQ_ASSERT(false, "Mocked clock is not advancing.", s_mockedToWaitDurationCount);
    return Clock::duration::zero();
}

ClockMocker::ClockMocker() {
    ZQ_ENTER(s_log, zq::LogSeverity::info);
    ZQ_REQUIRE(!s_isMocked, "Only one ClockMocker instance can be active at once.");
    // Zeroed before the flag is set, so each mocker starts at the clock's epoch.
    s_mockedNowCount = 0;
    s_isMocked = true;
}

ClockMocker::~ClockMocker() {
    ZQ_ENTER(s_log, zq::LogSeverity::info);
    s_isMocked = false;
}

void ClockMocker::advance(Clock::duration x) {
    // Moving backwards would break the clock's is_steady promise.
    ZQ_REQUIRE(x.count() >= 0, "Failed to advance clock backwards.", x.count());
    ZQ_ENTER(s_log, zq::LogSeverity::info, x);
    s_mockedNowCount += x.count();
    s_mockedToWaitDurationCount = 0;
}

} // namespace zq
