// meterforge as a process on a private host: its /etc/zq-conf/electricityMetering.json names a
// listener in a temp dir.

#include "support/event-loop.h"
#include "support/private-host.h"
#include "support/unix-listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

// The reading's text with its time replaced by <time>, once the time has the form of zq::toString.
std::string withoutTime(std::string text) {
    const std::string key = R"("lastChanged":")";
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return text;
    const std::size_t begin = at + key.size();
    const std::size_t end = text.find('"', begin);
    if (end == std::string::npos ||
        !testing::Matches(testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"))(
            text.substr(begin, end - begin)))
        return text;
    return text.replace(begin, end - begin, "<time>");
}

class MeterforgeTest : public zqTest::EventLoopTest {
protected:
    // Starts meterforge with the socket path in its configuration entry.
    zqTest::Child& start(const std::string& socketPath) {
        host.writeConf("electricityMetering", R"({"socketPath": ")" + socketPath + R"("})");
        return host.start({METERFORGE_PATH});
    }

    zqTest::PrivateHost host;
};

TEST_F(MeterforgeTest, DeliversAReadingEverySecond) {
    const std::string socketPath = host.shared().file("metering.sock");
    zqTest::UnixListener listener{loop.ioContext(), socketPath};
    const Clock::time_point started = Clock::now();
    zqTest::Child& meterforge = start(socketPath);

    std::vector<Clock::time_point> arrivals;
    for (std::size_t count = 1; count <= 2; ++count) {
        ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() >= count; }, 10s)) << meterforge.err();
        arrivals.push_back(Clock::now());
    }
    loop.runFor(std::chrono::duration_cast<std::chrono::milliseconds>(started + 3500ms - Clock::now()));
    const zqTest::ProcessResult result = meterforge.stop();
    EXPECT_EQ(result.signal, SIGTERM) << "it has no stop of its own";

    // First tick two seconds after start, the next one a second later.
    EXPECT_GT(arrivals[0] - started, 1500ms);
    EXPECT_GT(arrivals[1] - arrivals[0], 700ms);
    EXPECT_LT(arrivals[1] - arrivals[0], 1300ms);

    const std::vector<std::string>& texts = listener.texts();
    EXPECT_EQ(withoutTime(texts[0]),
              R"({"id":"emulator-1","lastChanged":"<time>","powerConsumed":10.0,"powerProduced":990.0,)"
              R"("t1EnergyConsumed":10.0,"t1EnergyProduced":990.0})");
    EXPECT_EQ(withoutTime(texts[1]),
              R"({"id":"emulator-1","lastChanged":"<time>","powerConsumed":20.0,"powerProduced":980.0,)"
              R"("t1EnergyConsumed":30.0,"t1EnergyProduced":1970.0})");

    // Each tick logs the timer, then the reading.
    EXPECT_THAT(result.err, testing::ContainsRegex("NOTIC toolsMeteringMeterforge retry timer m_timer.expiry\\(\\):[0-9.]+ "
                                                   "error_code:Success.*\n.*NOTIC toolsMeteringMeterforge reading:\\{\"id\":emulator-1,"));
}

TEST_F(MeterforgeTest, AnOverLongSocketPathIsAnErrorLinePerTick) {
    const std::string tooLong = host.shared().file(std::string(120, 'x'));
    zqTest::Child& meterforge = start(tooLong);
    EXPECT_TRUE(meterforge.waitFor(
        [](const std::string&, const std::string& err) {
            return std::count(err.begin(), err.end(), '\n') >= 4; // two ticks: timer, reading and error lines
        },
        10s))
        << meterforge.err();
    EXPECT_TRUE(meterforge.running());
    const zqTest::ProcessResult result = meterforge.stop();
    EXPECT_THAT(result.err, HasSubstr("ERROR toolsMeteringMeterforge Could not connect e:"));
    EXPECT_THAT(result.err, HasSubstr("socketPath:" + tooLong));
}

// Without a readable release type there is no System, and so no settings: one error line naming the
// file, and a failure status rather than an abort.
TEST_F(MeterforgeTest, AReleaseTypeThatCannotBeReadEndsItWithOneErrorLine) {
    const zqTest::ProcessResult made = host.run({"/usr/bin/mkdir", "/etc/release-type"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const zqTest::ProcessResult result = host.run({METERFORGE_PATH});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, testing::MatchesRegex("[^\n]* ERROR toolsMeteringMeterforge [^\n]*"
                                                  "Failed to read file filename:/etc/release-type "
                                                  "e:Not a regular file[.][^\n]*\n"));
    EXPECT_THAT(result.err, testing::Not(HasSubstr("terminate called")));
}

} // namespace
