#include "metering/fuf.h"

#include "support/event-loop.h"
#include "support/log-capture.h"

#include "zq/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using zqs::regscan::Fuf;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const zq::LogChannel s_log{"regscanMain", zq::LogSeverity::notice};
const zq::LogChannel s_otherLog{"fufTestOther", zq::LogSeverity::notice};

// The expiries that the "retry timer" lines show, in seconds.
std::vector<double> loggedExpiries(const zqTest::LogCapture& capture) {
    std::vector<double> result;
    const std::string label = "m_timer.expiry():";
    for (const auto& entry : capture.entries("regscanMain")) {
        EXPECT_EQ(entry.text.rfind("retry timer " + label, 0), 0u) << entry.text;
        EXPECT_THAT(entry.text, ::testing::HasSubstr(" error_code:Success "));
        result.push_back(std::strtod(entry.text.c_str() + entry.text.find(label) + label.size(), nullptr));
    }
    return result;
}

TEST(FufTest, ticksTwoIntervalsAfterConstructionThenOnAFixedSchedule) {
    zqTest::EventLoop loop;
    zqTest::LogCapture capture;
    const Clock::time_point t0 = Clock::now();
    std::vector<Clock::time_point> started;
    std::vector<Clock::time_point> armed;

    Fuf timer{loop.ioContext(), 1,
              [&](const boost::system::error_code& ec) {
                  EXPECT_FALSE(ec);
                  started.push_back(Clock::now());
                  // A slow first cycle: the point behind it is already due when it returns.
                  if (started.size() == 1)
                      std::this_thread::sleep_for(milliseconds(1500));
              },
              s_log};
    timer.start();
    // The constructor arms the first wait itself.
    Fuf armedAtConstruction{loop.ioContext(), 1,
                            [&](const boost::system::error_code&) { armed.push_back(Clock::now()); }, s_otherLog,
                            Fuf::Arming::atConstruction};

    ASSERT_TRUE(loop.runUntil([&] { return started.size() == 3; }, seconds(10)));
    const Clock::time_point end = Clock::now();

    // Never early; late by the slow cycle only where the schedule says so.
    ASSERT_EQ(started.size(), 3u);
    EXPECT_GE(started[0], t0 + seconds(2));
    EXPECT_GE(started[1], started[0] + milliseconds(1500)); // the 3 s point ran as soon as it could
    EXPECT_LT(started[1], t0 + seconds(4));
    EXPECT_GE(started[2], t0 + seconds(4)); // and the 4 s point waited for its time
    EXPECT_LT(started[2], t0 + milliseconds(4600));
    ASSERT_GE(armed.size(), 1u);
    EXPECT_GE(armed[0], t0 + seconds(2));
    EXPECT_LT(end, t0 + seconds(5));

    // Each line shows the expiry that just ended, one interval after the one before.
    const std::vector<double> expiries = loggedExpiries(capture);
    ASSERT_EQ(expiries.size(), 3u);
    // Six significant digits.
    const double resolution = std::pow(10.0, std::floor(std::log10(expiries[0])) - 5);
    for (std::size_t i = 1; i < expiries.size(); ++i)
        EXPECT_NEAR(expiries[i] - expiries[i - 1], 1.0, resolution);
    const double firstTick = std::chrono::duration<double>(t0.time_since_epoch()).count() + 2;
    EXPECT_NEAR(expiries[0], firstTick, 0.2 + resolution);
}

TEST(FufTest, completionAfterDestructionDoesNothing) {
    zqTest::EventLoop loop;
    zqTest::LogCapture capture;
    bool called = false;
    auto timer = std::make_unique<Fuf>(loop.ioContext(), 1, [&](const boost::system::error_code&) { called = true; },
                                       s_log);
    timer->start();
    timer.reset();
    // The cancelled wait completes now, on a timer that is gone.
    EXPECT_GE(loop.poll(), 1u);
    EXPECT_FALSE(called);
    EXPECT_TRUE(capture.entries().empty());
}

} // namespace
