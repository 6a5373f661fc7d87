/*
 * Tests zq::Clock, which follows the steady clock until a ClockMocker exists and then reads a
 * mocked time that starts at the epoch and moves only through advance. Only one mocker may be
 * active at a time, and destroying it returns the clock to real time at once. While mocked,
 * ClockWaitTraits turns every wait into zero, so a boost::asio timer on this clock is rechecked on
 * each loop turn instead of sleeping. A guard counts those conversions between advances, so a loop
 * whose mocked time never moves aborts instead of spinning.
 */
#include "zq/clock.h"

#include "zq/exception.h"

#include "support/log-capture.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using testing::StartsWith;

namespace {

using WaitableTimer = boost::asio::basic_waitable_timer<zq::Clock, zq::ClockWaitTraits>;

using zqTest::failureOf;

TEST(Clock, RealTimeFollowsTheSteadyClockAndNeverGoesBack) {
    // Bracketing both readings with steady_clock counts shows that real time uses the steady
    // clock's count and unit.
    const auto before = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto a = zq::Clock::now();
    const auto b = zq::Clock::now();
    const auto after = std::chrono::steady_clock::now().time_since_epoch().count();
    EXPECT_LE(a, b);
    EXPECT_LE(before, a.time_since_epoch().count());
    EXPECT_LE(b.time_since_epoch().count(), after);
    // Unmocked, a wait duration passes through unchanged.
    EXPECT_EQ(5s, zq::ClockWaitTraits::to_wait_duration(5s));
}

TEST(Clock, MockedTimeStartsAtTheEpochAndMovesOnlyByAdvance) {
    {
        zq::ClockMocker mocker;
        // Reading twice shows that reading alone does not move the mocked time.
        EXPECT_EQ(0, zq::Clock::now().time_since_epoch().count());
        EXPECT_EQ(0, zq::Clock::now().time_since_epoch().count());
        mocker.advance(1s);
        EXPECT_EQ(1'000'000'000, zq::Clock::now().time_since_epoch().count());
        mocker.advance(0s);
        EXPECT_EQ(1'000'000'000, zq::Clock::now().time_since_epoch().count());
        // While mocked every wait becomes zero, so the loop polls timers rather than sleeping on
        // them.
        EXPECT_EQ(zq::Clock::duration::zero(), zq::ClockWaitTraits::to_wait_duration(5s));

        // A negative advance fails and leaves the mocked time where it was.
        EXPECT_THAT(failureOf([&] { mocker.advance(-1ns); }),
                    StartsWith("Failed to advance clock backwards. x.count():-1 condition:x.count() >= 0 "));
        EXPECT_EQ(1'000'000'000, zq::Clock::now().time_since_epoch().count());
    }
    // Real again at once, and a new mocker starts over at the epoch.
    EXPECT_GT(zq::Clock::now().time_since_epoch(), 1s);
    // A fresh mocker starts at zero again, not at the previous mocker's time.
    zq::ClockMocker mocker;
    EXPECT_EQ(0, zq::Clock::now().time_since_epoch().count());
}

TEST(Clock, OnlyOneMockerAtATime) {
    zq::ClockMocker first;
    first.advance(3s);
    // The second constructor fails on the shared flag, and that failure must not clear the first
    // mocker's state.
    EXPECT_THAT(failureOf([] { zq::ClockMocker second; }),
                StartsWith("Only one ClockMocker instance can be active at once. condition:!s_isMocked "));
    // The failed one did not end the first one's mocking.
    EXPECT_EQ(3s, zq::Clock::now().time_since_epoch());
}

TEST(Clock, TracesEveryReadingAtDebug) {
    zq::ClockMocker mocker;
    mocker.advance(12500ms);
    zqTest::LogCapture capture;
    capture.raise("zqClock", zq::LogSeverity::debug);
    zq::Clock::now();
    const auto entries = capture.entries("zqClock");
    // Exactly one trace entry per reading, with the time in seconds: 12500 ms appears as 12.5.
    ASSERT_EQ(1u, entries.size());
    EXPECT_THAT(entries[0].text,
                StartsWith("Leave static zq::Clock::time_point zq::Clock::now() result.time_since_epoch():12.5 "));
}

TEST(Clock, MockedTimerExpiresOnlyWhenTheTimeReachesIt) {
    boost::asio::io_context io;
    zq::ClockMocker mocker;
    WaitableTimer timer(io);
    timer.expires_after(5s);
    bool fired = false;
    timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });

    mocker.advance(4s);
    // Twenty polls at 4 s find the 5 s expiry not yet due.
    for (int i = 0; i < 20; ++i)
        io.poll();
    EXPECT_FALSE(fired);

    mocker.advance(1s);
    // Once the time reaches the expiry, exactly one handler runs and reports success.
    EXPECT_EQ(1u, io.run_one_for(5s));
    EXPECT_TRUE(fired);
}

TEST(Clock, AdvanceKeepsALoopWithAPendingTimerAlive) {
    boost::asio::io_context io;
    zq::ClockMocker mocker;
    WaitableTimer timer(io);
    timer.expires_after(1h);
    timer.async_wait([](const boost::system::error_code&) {});
    // Each group of turns stays well below the guard's limit because advance resets the count.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 100; ++i)
            io.poll();
        // A zero advance moves no time but resets the guard's count, so 2000 polls in all stay
        // under the limit.
        mocker.advance(0s);
    }
    EXPECT_FALSE(io.stopped());
}

// run_for keeps converting the 1 s wait to zero, and with no advance the count reaches 1000 and
// the process aborts.
TEST(ClockDeathTest, ALoopOnAMockedTimeThatNobodyAdvancesAborts) {
    EXPECT_DEATH(
        {
            boost::asio::io_context io;
            zq::ClockMocker mocker;
            WaitableTimer timer(io);
            timer.expires_after(1s);
            timer.async_wait([](const boost::system::error_code&) {});
            io.run_for(60s);
        },
        "Assertion failed. Mocked clock is not advancing. s_mockedToWaitDurationCount:1000 condition:false ");
}

} // namespace
