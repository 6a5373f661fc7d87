/*
 * Tests meterforge's reading generator. The ramp steps consumption by 10 a tick and splits 1000
 * between consumed and produced power, and readings serialize to JSON. makeGenerateReading sends
 * each reading on a new Unix connection, logs it, and keeps stepping when a send goes nowhere.
 */
#include "tools/metering/data-generator.h"

#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/unix-listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using meterforge::Reading;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// A fixed time point, so lastChanged compares exactly; each tick adds one second to it.
const Reading::TimePoint t0 = Reading::TimePoint(1714979289123ms);

std::string json(const Reading& reading) {
    return zq::toJson(zq::toJsonFragment(reading));
}

TEST(DataGenerator, TheRampOver201Ticks) {
    meterforge::RampState ramp;
    Reading reading = meterforge::makeReading();
    std::vector<Reading> readings;
    for (int tick = 0; tick < 201; ++tick) {
        meterforge::stepRamp(ramp);
        meterforge::updateReading(reading, ramp, t0 + tick * 1s);
        readings.push_back(reading);
        EXPECT_EQ(reading.powerConsumed + reading.powerProduced, 1000);
        EXPECT_THAT(json(reading), testing::Not(HasSubstr("t2Energy")));
    }
    // Up by 10 to 1000, down to 0, up again.
    for (int tick = 0; tick < 201; ++tick) {
        const int n = tick + 1;
        // Tick n, counted from 1, gives 10n up to 100, then 2000 - 10n up to 200, then 10(n -
        // 200): n = 1 is 10, n = 100 is 1000, n = 150 is 500, n = 200 is 0, n = 201 is 10.
        const int expected = n <= 100 ? 10 * n : n <= 200 ? 2000 - 10 * n : 10 * (n - 200);
        ASSERT_EQ(readings[tick].powerConsumed, expected) << "reading " << n;
    }
    EXPECT_EQ(json(readings[0]), R"({"id":"emulator-1","lastChanged":"2024-05-06T07:08:09.123Z","powerConsumed":10.0,)"
                                 R"("powerProduced":990.0,"t1EnergyConsumed":10.0,"t1EnergyProduced":990.0})");
    // At the peak powerProduced is 0 and left out. The energy totals sum each power so far: 10 +
    // 20 + ... + 1000 = 50500 consumed and 100 × 1000 - 50500 = 49500 produced.
    EXPECT_EQ(json(readings[99]), R"({"id":"emulator-1","lastChanged":"2024-05-06T07:09:48.123Z","powerConsumed":1000.0,)"
                                  R"("t1EnergyConsumed":50500.0,"t1EnergyProduced":49500.0})");
    // At n = 200 consumption is 0 and left out, and both totals have reached 100000.
    EXPECT_THAT(json(readings[199]), HasSubstr(R"("powerProduced":1000.0,"t1EnergyConsumed":100000.0,)"
                                               R"("t1EnergyProduced":100000.0})"));
    EXPECT_THAT(json(readings[199]), testing::Not(HasSubstr("powerConsumed")));
    EXPECT_EQ(readings[200].powerConsumed, 10);
    // lastChanged is the time passed to updateReading, t0 plus 200 seconds for the 201st reading.
    EXPECT_EQ(readings[200].lastChanged, t0 + 200s);
}

// The tick as main's timer calls it, against a listener in a temp dir.
class GenerateReadingTest : public zqTest::EventLoopTest {
protected:
    std::function<void(const boost::system::error_code&)> generator(const std::string& socketPath) {
        // The returned callable is the timer handler; calling it with an empty error_code acts as
        // an expired timer.
        return meterforge::makeGenerateReading(ramp, reading, loop.ioContext(), socketPath);
    }

    meterforge::RampState ramp;
    Reading reading = meterforge::makeReading();
    zqTest::LogCapture capture;
};

TEST_F(GenerateReadingTest, SendsEachReadingOnANewConnection) {
    zqTest::UnixListener listener{loop.ioContext(), loop.dir().file("metering.sock")};
    auto tick = generator(loop.dir().file("metering.sock"));
    // Both ticks are issued before the loop runs; the connects complete asynchronously, and the
    // listener reports texts in acceptance order.
    tick({});
    tick({});
    ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 2; }));
    EXPECT_THAT(listener.texts()[0], MatchesRegex(R"(\{"id":"emulator-1","lastChanged":"[-0-9T:.]+Z","powerConsumed":10\.0,)"
                                                  R"("powerProduced":990\.0,"t1EnergyConsumed":10\.0,"t1EnergyProduced":990\.0\})"));
    // Second reading: consumption 20 and consumed energy 10 + 20 = 30.
    EXPECT_THAT(listener.texts()[1], HasSubstr(R"("powerConsumed":20.0,"powerProduced":980.0,"t1EnergyConsumed":30.0,)"));
    const auto lines = capture.entries("toolsMeteringMeterforge");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, zq::LogSeverity::notice);
    // In the log line strings are unquoted and numbers have no decimals.
    EXPECT_THAT(lines[0].text, MatchesRegex(R"(reading:\{"id":emulator-1,"lastChanged":[-0-9T:.]+Z,"powerConsumed":10,)"
                                            R"("powerProduced":990,"t1EnergyConsumed":10,"t1EnergyProduced":990\} .*)"));
}

TEST_F(GenerateReadingTest, ALostReadingLeavesTheRampGoing) {
    const std::string nowhere = loop.dir().file("nobody-listens.sock");
    const std::string tooLong = "/tmp/" + std::string(103, 'x'); // 108 bytes
    for (const std::string& path : {nowhere, tooLong}) {
        SCOPED_TRACE(path.size());
        capture.clear();
        auto tick = generator(path);
        tick({});
        tick({});
        ASSERT_TRUE(loop.runUntil([&] { return capture.count("Could not connect") == 2; }));
        for (const zqTest::LogEntry& entry : capture.entries("toolsMeteringMeterforge")) {
            if (entry.text.find("Could not connect") == std::string::npos)
                continue;
            EXPECT_THAT(entry.text, HasSubstr(path));
            // A path too long for a Unix socket address is logged as an error, a missing listener
            // only as a warning.
            EXPECT_EQ(entry.severity, path == nowhere ? zq::LogSeverity::warning : zq::LogSeverity::error);
        }
    }
    // Four ticks ran across the two paths, so the ramp is at 40 and consumed energy is 10 + 20 +
    // 30 + 40 = 100: failed sends do not stop the stepping.
    EXPECT_EQ(ramp.value, 40);
    EXPECT_EQ(reading.t1EnergyConsumed, 100);

    // 107 bytes still fit: the client is made and only the connect fails.
    capture.clear();
    generator("/tmp/" + std::string(102, 'x'))({});
    ASSERT_TRUE(loop.runUntil([&] { return capture.count("Could not connect") == 1; }));
    EXPECT_EQ(capture.entries("toolsMeteringMeterforge").back().severity, zq::LogSeverity::warning);
}

} // namespace
