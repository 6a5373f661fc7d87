#include "zq/asio/timer.h"

#include "zq/exception.h"

#include "support/log-capture.h"

#include <boost/asio/io_context.hpp>

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::MatchesRegex;
using testing::StartsWith;

namespace {

using Duration = zq::asio::Timer::duration;

// A loop on the mocked clock, driven turn by turn.
class TimerTest : public testing::Test {
protected:
    // Turns the loop a bounded number of times (the mocked clock's guard allows fewer than 1000
    // conversions between advances); enough for an expired timer to complete. The loop is
    // restarted first, since it stops whenever it runs out of work.
    void turn() {
        if (io.stopped())
            io.restart();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 400 && (i < 20 || std::chrono::steady_clock::now() - start < 30us); ++i)
            io.poll();
    }
    void advance(Duration d) {
        mocker.advance(d);
        turn();
    }
    // The callback counts; the last value tells which wait called.
    std::function<void()> record(int tag) {
        return [this, tag] { calls.push_back({tag, zq::Clock::now()}); };
    }

    struct Call {
        int tag;
        zq::Clock::time_point at;
    };

    zq::ClockMocker mocker;
    boost::asio::io_context io;
    std::vector<Call> calls;
};

TEST_F(TimerTest, ReArmedTimerCallsBackOnceForItsLatestWait) {
    zq::asio::Timer timer(io);
    timer.expiresFromNow(1s);
    timer.asyncWait(record(1));
    timer.expiresFromNow(2s);
    timer.asyncWait(record(2));

    advance(1s);
    EXPECT_TRUE(calls.empty());
    advance(1s);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(2, calls[0].tag);
    EXPECT_EQ(2s, calls[0].at.time_since_epoch());
    advance(10s);
    EXPECT_EQ(1u, calls.size());
}

TEST_F(TimerTest, WaitingAgainWithoutReArmingCallsOnlyTheSecond) {
    zq::asio::Timer timer(io);
    timer.expiresFromNow(1s);
    timer.asyncWait(record(1));
    timer.asyncWait(record(2));
    advance(1s);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(2, calls[0].tag);
}

TEST_F(TimerTest, CancelGivesNoCallbackAndTheTimerStaysUsable) {
    zq::asio::Timer timer(io);
    timer.expiresFromNow(1s);
    timer.asyncWait(record(1));
    timer.cancel();
    advance(5s);
    EXPECT_TRUE(calls.empty());

    timer.expiresFromNow(1s);
    timer.asyncWait(record(2));
    advance(1s);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(2, calls[0].tag);
}

TEST_F(TimerTest, DestroyedTimerNeverCallsBackButItsWaitRunsOut) {
    auto timer = std::make_unique<zq::asio::Timer>(io);
    timer->expiresFromNow(10s);
    timer->asyncWait(record(1));
    timer.reset();

    advance(9s);
    EXPECT_FALSE(io.stopped()) << "the wait is still outstanding work";
    advance(1s);
    EXPECT_TRUE(io.stopped()) << "the wait completed and the loop ran out of work";
    EXPECT_TRUE(calls.empty());
}

TEST_F(TimerTest, PeriodicTimerReArmsFromItsOwnCallback) {
    zq::asio::Timer timer(io);
    std::function<void()> tick = [&] {
        calls.push_back({0, zq::Clock::now()});
        timer.expiresFromNow(1s);
        timer.asyncWait(tick);
    };
    timer.expiresFromNow(1s);
    timer.asyncWait(tick);
    for (int i = 0; i < 3; ++i)
        advance(1s);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(3s, calls[2].at.time_since_epoch());
}

TEST_F(TimerTest, AcceptsMoveOnlyCallbacks) {
    zq::asio::Timer timer(io);
    timer.expiresFromNow(1s);
    timer.asyncWait([this, value = std::make_unique<int>(7)] { calls.push_back({*value, zq::Clock::now()}); });
    advance(1s);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(7, calls[0].tag);
}

TEST_F(TimerTest, CallbackMayDestroyItsTimer) {
    auto timer = std::make_unique<zq::asio::Timer>(io);
    timer->expiresFromNow(1s);
    timer->asyncWait([&] {
        timer.reset();
        calls.push_back({1, zq::Clock::now()});
    });
    advance(1s);
    EXPECT_EQ(1u, calls.size());
    EXPECT_FALSE(timer);
}

TEST_F(TimerTest, ExpiryIsHeldAtTheClockLimitsInsteadOfWrapping) {
    zq::asio::Timer timer(io);
    mocker.advance(1s);
    timer.expiresFromNow(Duration::max());
    timer.asyncWait(record(1));
    advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_TRUE(calls.empty()) << "a wrapped expiry would lie in the past";

    // A negative duration is an expiry in the past: the next turn completes it.
    timer.expiresFromNow(-5s);
    timer.asyncWait(record(2));
    turn();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(2, calls[0].tag);
}

TEST_F(TimerTest, RandomisedExpiriesStayInTheirBoundsAndReachBothEnds) {
    struct Case {
        const char* name;
        std::function<void(zq::asio::Timer&)> arm;
        Duration min;
        Duration max;
        Duration step; // resolution of the observed expiry
    };
    const Case cases[] = {
        {"up 10 %", [](auto& t) { t.randomlyExpiresFromNow(60s); }, 60s, 66s, 1s},
        {"down 10 %", [](auto& t) { t.randomlyExpiresFromNowPercentDown(60s, 10); }, 54s, 60s, 1s},
        {"down 20 %", [](auto& t) { t.randomlyExpiresFromNowPercentDown(60s, 20); }, 48s, 60s, 2s},
        {"down 99 % of 100 ns", [](auto& t) { t.randomlyExpiresFromNowPercentDown(100ns, 99); }, 1ns, 100ns, 10ns},
        {"down 1 %", [](auto& t) { t.randomlyExpiresFromNowPercentDown(100ns, 1); }, 99ns, 100ns, 1ns},
        {"interval", [](auto& t) { t.randomlyExpiresFromNow(3ns, 7ns); }, 3ns, 7ns, 1ns},
        {"zero", [](auto& t) { t.randomlyExpiresFromNow(0ns); }, 0ns, 0ns, 1ns},
        {"9 ns truncates to 9 ns", [](auto& t) { t.randomlyExpiresFromNow(9ns); }, 9ns, 9ns, 1ns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bucket 0 is exactly min; bucket k is (min + (k - 1) * step, min + k * step].
        const auto lastBucket = std::size_t((c.max - c.min + c.step - 1ns) / c.step);
        std::vector<int> hits(lastBucket + 1);
        for (int draw = 0; draw < 200; ++draw) {
            calls.clear();
            zq::asio::Timer timer(io);
            c.arm(timer);
            timer.asyncWait(record(draw));
            if (c.min > 0ns) {
                advance(c.min - 1ns);
                ASSERT_TRUE(calls.empty());
            }
            advance(1ns);
            std::size_t bucket = 0;
            while (calls.empty() && bucket < lastBucket) {
                advance(c.step);
                ++bucket;
            }
            ASSERT_EQ(1u, calls.size()) << "not expired at the upper bound";
            ++hits[bucket];
        }
        // A uniform draw lands in each end bucket with a chance of at least 1/10: 200 draws find them.
        EXPECT_GT(hits[c.step == 1ns ? 0 : std::min<std::size_t>(1, lastBucket)], 0);
        EXPECT_GT(hits[lastBucket], 0);
    }
}

TEST_F(TimerTest, HugeRandomisedExpiriesDoNotOverflow) {
    // The mocked time itself must stay below the limit: this test spends about 0.8 of it.
    constexpr Duration huge = Duration::max() / 4; // huge * 11 would wrap
    zq::asio::Timer timer(io);
    timer.randomlyExpiresFromNow(huge);
    timer.asyncWait(record(1));
    advance(huge - 1ns);
    EXPECT_TRUE(calls.empty());
    advance(huge / 10 + 1ns);
    EXPECT_EQ(1u, calls.size());

    // Near the limit the upper end is held at the largest duration and the expiry at the largest
    // time; a wrapped one would lie in the past and complete at once.
    calls.clear();
    timer.randomlyExpiresFromNow(Duration::max());
    timer.asyncWait(record(2));
    advance(Duration::max() / 4);
    EXPECT_TRUE(calls.empty());
    timer.randomlyExpiresFromNowPercentDown(Duration::max(), 20);
    timer.asyncWait(record(3));
    advance(Duration::max() / 4);
    EXPECT_TRUE(calls.empty());
}

TEST_F(TimerTest, InvalidRandomIntervalsThrowAndLeaveTheTimerAlone) {
    zq::asio::Timer timer(io);
    timer.expiresFromNow(1s);
    timer.asyncWait(record(1));
    using zqTest::failureOf;
    EXPECT_THAT(failureOf([&] { timer.randomlyExpiresFromNowPercentDown(60s, 0); }),
                StartsWith("p:0 condition:p > 0 && p < 100 "));
    EXPECT_THAT(failureOf([&] { timer.randomlyExpiresFromNowPercentDown(60s, 100); }),
                StartsWith("p:100 condition:p > 0 && p < 100 "));
    EXPECT_THAT(failureOf([&] { timer.randomlyExpiresFromNow(-1s); }),
                StartsWith("min:-1 max:-1.1 condition:min <= max "));
    EXPECT_THAT(failureOf([&] { timer.randomlyExpiresFromNow(2s, 1s); }),
                StartsWith("min:2 max:1 condition:min <= max "));
    advance(1s);
    EXPECT_EQ(1u, calls.size()) << "the pending wait was not touched";
}

TEST_F(TimerTest, TracesAtDebug) {
    zqTest::LogCapture capture;
    capture.raise("zqAsioTimer", zq::LogSeverity::debug);
    {
        zq::asio::Timer timer(io);
        timer.expiresFromNow(1500ms);
        timer.cancel();
    }
    std::vector<std::string> texts;
    for (const auto& entry : capture.entries("zqAsioTimer"))
        texts.push_back(entry.text);
    // The position loses the characters that spell the channel: zq/asio/timer.
    EXPECT_THAT(
        texts,
        ElementsAre(
            MatchesRegex(R"re(Enter zq::asio::Timer::Impl::Impl\(.*\) this:0x[0-9a-f]+ \.cpp:[0-9]+)re"),
            MatchesRegex(R"re(Enter zq::asio::Timer::Timer\(.*\) m_impl\.get\(\):0x[0-9a-f]+ \.cpp:[0-9]+)re"),
            MatchesRegex(R"re(Enter void zq::asio::Timer::expiresFromNow\(.*\) m_impl\.get\(\):0x[0-9a-f]+ )re"
                         R"re(m_impl->seq:0 d:1\.5 \.cpp:[0-9]+)re"),
            MatchesRegex(R"re(Enter void zq::asio::Timer::cancel\(\) m_impl\.get\(\):0x[0-9a-f]+ m_impl->seq:1 )re"
                         R"re(\.cpp:[0-9]+)re"),
            MatchesRegex(R"re(Enter zq::asio::Timer::~Timer\(\) m_impl\.get\(\):0x[0-9a-f]+ m_impl->seq:2 )re"
                         R"re(\.cpp:[0-9]+)re"),
            MatchesRegex(R"re(Enter zq::asio::Timer::Impl::~Impl\(\) this:0x[0-9a-f]+ \.cpp:[0-9]+)re")));
}

class ReconnectTimerTest : public TimerTest {
protected:
    std::vector<Duration> raise(int n) {
        std::vector<Duration> result;
        for (int i = 0; i < n; ++i)
            result.push_back(timer.raiseInterval());
        return result;
    }

    zq::asio::ReconnectTimer timer{io};
};

TEST_F(ReconnectTimerTest, ClimbsTheLadderAndStaysOnTheLastRung) {
    EXPECT_EQ((std::vector<Duration>{0s, 2s, 5s, 20s, 60s, 300s, 1200s, 1200s, 1200s}), raise(9));
}

TEST_F(ReconnectTimerTest, RestartsOnlyAfterAConnectionOfMoreThanAMinute) {
    raise(3);
    timer.connected();
    advance(60s);
    EXPECT_EQ((std::vector<Duration>{20s, 60s}), raise(2)) << "exactly 60 s does not count";

    timer.connected();
    advance(61s);
    EXPECT_EQ((std::vector<Duration>{0s, 2s}), raise(2));

    // The connection time is looked at once: a later long pause without connected() restarts nothing.
    advance(600s);
    EXPECT_EQ(5s, timer.raiseInterval());
}

TEST_F(ReconnectTimerTest, RaiseUpToStopsOnTheFirstRungNotBelow) {
    timer.raiseIntervalUpTo(3s);
    EXPECT_EQ(5s, timer.raiseInterval());

    // The climb's first step looks at a long connection (restarting from the bottom) and forgets it,
    // so the rung reached is the same and the next raise does not restart again.
    timer.connected();
    advance(61s);
    timer.raiseIntervalUpTo(60s);
    EXPECT_EQ(60s, timer.raiseInterval());

    timer.raiseIntervalUpTo(1h);
    EXPECT_EQ(1200s, timer.raiseInterval());

    // Already high enough: nothing is climbed and the connection is still looked at afterwards.
    timer.connected();
    advance(61s);
    timer.raiseIntervalUpTo(20s);
    EXPECT_EQ(0s, timer.raiseInterval());
}

TEST_F(ReconnectTimerTest, ResetCancelsTheScheduledAttempt) {
    raise(4);
    timer.expiresFromNow(5s);
    timer.asyncWait(record(1));
    timer.resetInterval();
    advance(10s);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(0s, timer.raiseInterval());

    // The usual use: wait out the next rung shortened by up to 20 %.
    timer.randomlyExpiresFromNowPercentDown(timer.raiseInterval(), 20);
    timer.asyncWait(record(2));
    advance(1600ms - 1ns);
    EXPECT_TRUE(calls.empty());
    advance(400ms);
    EXPECT_EQ(1u, calls.size());
}

} // namespace
