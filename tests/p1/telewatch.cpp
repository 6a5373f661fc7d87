// telewatch as a process on a private host: ptys as /dev/ttyUSB0 and /dev/ttyUSB1 (or other /dev
// names), a listener on /var/run/zqs-metering.sock, its own /etc/p1-config.json.

#include "support/pty.h"
#include "telegrams.h"

#include "support/event-loop.h"
#include "support/private-host.h"
#include "support/process.h"
#include "support/unix-listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Frames whose CRC is wrong; each is judged when the "/" of the next one arrives.
std::string wrongCrcFrames(int count) {
    std::string frames;
    for (int i = 0; i < count; ++i)
        frames += "/X\r\n1-0:1.7.0(01.250*kW)\r\n!0000\r\n";
    return frames;
}

// A frame beyond 4096 bytes: one flush.
const std::string otherData(5000, 'x');

// One private host with its meter ports (ptys linked under the given /dev names) and metering
// listener, on the test's loop.
struct Host {
    explicit Host(zqTest::EventLoop& loop, const std::vector<std::string>& ports = {"ttyUSB0", "ttyUSB1"})
        : listener(loop.ioContext(), host.runPath("zqs-metering.sock")) {
        for (const std::string& name : ports) {
            auto& pty = this->ports[name] = std::make_unique<zqTest::Pty>();
            host.linkDevice(name, pty->name());
        }
    }

    zqTest::Pty& port(const std::string& name) { return *ports.at(name); }

    zqTest::Child& startTelewatch() {
        zqTest::Child& telewatch = host.start({TELEWATCH_PATH});
        EXPECT_TRUE(telewatch.waitErr("Successfully connected on port m_activePortPath:/dev/ttyUSB0")) << telewatch.err();
        return telewatch;
    }

    zqTest::PrivateHost host;
    zqTest::UnixListener listener;
    std::map<std::string, std::unique_ptr<zqTest::Pty>> ports;
};

class TelewatchTest : public testing::Test {
protected:
    bool received(const Host& host, std::size_t count) {
        return loop.runUntil([&] { return host.listener.texts().size() >= count; }, 10s);
    }

    zqTest::EventLoop loop;
};

TEST_F(TelewatchTest, sendsTheReadingsOfTheMetersTelegramsAsJson) {
    Host host{loop};
    host.host.writeEtc("p1-config.json", R"({"serialPortConfig": {"readBufferCapacity": 0}})");
    zqTest::Child& telewatch = host.startTelewatch();
    EXPECT_THAT(telewatch.err(), HasSubstr("Refusing readBufferCapacity"));

    host.port("ttyUSB0").write(std::string(p1Test::telegram) + p1Test::badTimeTelegram + p1Test::cosemTelegram + "/");
    ASSERT_TRUE(received(host, 2)) << telewatch.err();
    EXPECT_THAT(host.listener.texts(), ElementsAre(p1Test::telegramJson, p1Test::cosemTelegramJson));
    EXPECT_TRUE(telewatch.waitErr("Dropping telegram")) << telewatch.err();
    EXPECT_TRUE(telewatch.running());
}

// Data that is not P1 (a frame beyond 4096 bytes, or 11 frames in a row with a wrong CRC) makes
// telewatch move on to the next adapter, whose readings then arrive.
TEST_F(TelewatchTest, movesFromAPortWithOtherDataToTheNextOne) {
    for (const std::string& garbage : {otherData, wrongCrcFrames(12)}) {
        SCOPED_TRACE(garbage.substr(0, 8));
        Host host{loop};
        zqTest::Child& telewatch = host.startTelewatch();
        host.port("ttyUSB0").write(garbage);
        ASSERT_TRUE(telewatch.waitErr("Successfully connected to serial port. *newPort:/dev/ttyUSB1")) << telewatch.err();
        EXPECT_THAT(telewatch.err(), HasSubstr("Non P1 serial port detected, switching to next"));
        host.port("ttyUSB1").write(std::string(p1Test::telegram) + "/");
        ASSERT_TRUE(received(host, 1)) << telewatch.err();
        EXPECT_THAT(host.listener.texts(), ElementsAre(p1Test::telegramJson));
    }
}

TEST_F(TelewatchTest, leavesAPortSilentForMoreThanFiveMinutes) {
    Host host{loop};
    const zqTest::ProcessResult result = host.host.run({zqTest::testProgram("p1-silent-port")}, {{}, "", 20});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "start: /dev/ttyUSB0 reading\n"
                          "300000 ms: /dev/ttyUSB0 reading\n"
                          "300001 ms: /dev/ttyUSB1 reading\n"
                          // the given-up port's aborted read leaves the connection idle until data comes
                          "aborted: /dev/ttyUSB1 idle\n");
    EXPECT_THAT(result.err, HasSubstr("No data received on port, retrying next m_activePortPath:/dev/ttyUSB0"));
}

// What keeps telewatch reading when ports come and go: each row sets up /dev and the configuration,
// then runs its steps against telewatch or, where a row needs the 10 s retry tick, against the same
// wiring with the tick on standard input (p1-tick-on-input).
namespace portSwitch {

struct Step {
    enum class Kind { bytes, hangUp, tick, logged, notLogged, reading, exit };
    Kind kind;
    std::string port;               // bytes, hangUp, reading
    std::vector<std::string> text;  // bytes: what is sent; logged: parts of one log line, in order; notLogged: one part
    int status = 0;                 // exit
};

Step bytesOn(const std::string& port, const std::string& bytes) { return {Step::Kind::bytes, port, {bytes}}; }
// The meter side of the port closes: the pending read ends with an error.
Step hangUp(const std::string& port) { return {Step::Kind::hangUp, port, {}}; }
Step tick() { return {Step::Kind::tick, {}, {}}; }
// The next log line, after the last one expected, that holds these parts.
Step logs(std::vector<std::string> parts) { return {Step::Kind::logged, {}, std::move(parts)}; }
// Not logged after the last line expected, up to now.
Step logsNo(const std::string& part) { return {Step::Kind::notLogged, {}, {part}}; }
// A telegram sent on the port arrives on the metering socket.
Step readingFrom(const std::string& port) { return {Step::Kind::reading, port, {}}; }
Step exits(int status) { return {Step::Kind::exit, {}, {}, status}; }

struct Case {
    std::string name;
    std::vector<std::string> ports;     // /dev names of the ptys
    std::vector<std::string> dangling;  // /dev names linked to nothing
    std::string config;                 // /etc/p1-config.json; none when empty
    std::vector<Step> steps;
};

// Just past the first line at or after `from` that holds the parts in order; npos when none does.
std::size_t endOfLine(const std::string& text, std::size_t from, const std::vector<std::string>& parts) {
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            return std::string::npos; // a line still being written
        std::size_t at = from;
        bool all = true;
        for (const std::string& part : parts) {
            at = text.find(part, at);
            if (at == std::string::npos || at >= end) {
                all = false;
                break;
            }
            at += part.size();
        }
        if (all)
            return end + 1;
        from = end + 1;
    }
    return std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace portSwitch

TEST_F(TelewatchTest, keepsReadingWhenPortsComeAndGo) {
    using namespace portSwitch;
    const std::string nonP1 = "Non P1 serial port detected, switching to next m_activePortPath:";
    const Case cases[] = {
        {"the next port cannot be opened: its path is taken over, both counts reset, the old port read on",
         {"ttyUSB0"},
         {"ttyUSB1"},
         "",
         {logs({"Successfully connected on port m_activePortPath:/dev/ttyUSB0"}),
          // ten CRC failures, then a flush: both counts are up at the switch
          bytesOn("ttyUSB0", wrongCrcFrames(11) + otherData),
          logs({nonP1 + "/dev/ttyUSB0"}),
          logs({"Attempting connection to serial port. *newPort:/dev/ttyUSB1"}),
          logs({"WARN  p1Serial serialConsole exception.what():", "*newPort:/dev/ttyUSB1"}),
          // the 11th CRC failure in a row, had the count stayed; the next frame waits for its "/"
          bytesOn("ttyUSB0", wrongCrcFrames(2)),
          logs({"WARN  p1Parser CRC check failed"}),
          readingFrom("ttyUSB0"),
          logsNo(nonP1),
          bytesOn("ttyUSB0", otherData),
          logs({nonP1 + "/dev/ttyUSB1"}),
          logs({"Successfully connected to serial port. *newPort:/dev/ttyUSB0"}),
          readingFrom("ttyUSB0")}},
        // Whatever order /dev lists the two in, one of the two switches goes from the last to the first.
        {"round the candidates and back to the first",
         {"ttyUSB0", "ttyUSB1"},
         {},
         "",
         {logs({"Successfully connected on port m_activePortPath:/dev/ttyUSB0"}),
          bytesOn("ttyUSB0", otherData),
          logs({"Successfully connected to serial port. *newPort:/dev/ttyUSB1"}),
          bytesOn("ttyUSB1", otherData),
          logs({nonP1 + "/dev/ttyUSB1"}),
          logs({"Successfully connected to serial port. *newPort:/dev/ttyUSB0"}),
          readingFrom("ttyUSB0")}},
        {"no candidate to switch to: the warning repeats, the port in use is read on",
         {"ttyS1"},
         {},
         R"({"serialPortConfig": {"serialDevice": "/dev/ttyS1"}})",
         {logs({"Successfully connected on port m_activePortPath:/dev/ttyS1"}),
          bytesOn("ttyS1", otherData),
          logs({nonP1 + "/dev/ttyS1"}),
          readingFrom("ttyS1"),
          // one flush only: a second warning means the count stayed
          logs({nonP1 + "/dev/ttyS1"}),
          logsNo("Attempting connection to serial port.")}},
        {"a read error leaves the connection idle until the next tick opens the next candidate",
         {"ttyUSB0", "ttyUSB1"},
         {},
         "",
         {logs({"Successfully connected on port m_activePortPath:/dev/ttyUSB0"}),
          tick(),
          logs({"p1Main callback"}),
          logs({"serial console is readable"}),
          hangUp("ttyUSB0"),
          tick(),
          logs({"p1Main callback"}),
          logs({"Attempting connection on port m_activePortPath:/dev/ttyUSB1"}),
          logs({"Successfully connected on port m_activePortPath:/dev/ttyUSB1"}),
          readingFrom("ttyUSB1")}},
        {"a configuration that cannot be read ends telewatch",
         {"ttyUSB0"},
         {},
         R"({"serialPortConfig": {"baudRate": )",
         {logs({"ERROR p1Main Failed to load the configuration file.", "Failed to parse json."}),
          exits(1),
          logsNo("Attempting connection")}},
    };

    const auto run = [&](const Case& c) {
        Host host{loop, c.ports};
        for (const std::string& name : c.dangling)
            host.host.linkDevice(name, "/dev/pts/nothing-" + name);
        if (!c.config.empty())
            host.host.writeEtc("p1-config.json", c.config);
        bool ticks = false;
        for (const Step& step : c.steps)
            ticks = ticks || step.kind == Step::Kind::tick;
        zqTest::Child& program =
            host.host.start({ticks ? zqTest::testProgram("p1-tick-on-input") : std::string(TELEWATCH_PATH)});

        std::size_t expected = 0; // end of the last line expected
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::Kind::bytes:
                host.port(step.port).write(step.text[0]);
                break;
            case Step::Kind::hangUp:
                host.ports.at(step.port).reset();
                break;
            case Step::Kind::tick:
                ASSERT_TRUE(program.write("tick\n"));
                break;
            case Step::Kind::logged: {
                std::size_t end = std::string::npos;
                ASSERT_TRUE(program.waitFor([&](const std::string&, const std::string& err) {
                    end = endOfLine(err, expected, step.text);
                    return end != std::string::npos;
                })) << "no line with " << testing::PrintToString(step.text) << " after:\n"
                    << program.err().substr(expected);
                expected = end;
                break;
            }
            case Step::Kind::notLogged:
                EXPECT_EQ(program.err().find(step.text[0], expected), std::string::npos) << program.err().substr(expected);
                break;
            case Step::Kind::reading: {
                const std::size_t count = host.listener.texts().size() + 1;
                host.port(step.port).write(std::string(p1Test::telegram) + "/");
                ASSERT_TRUE(received(host, count)) << program.err();
                EXPECT_EQ(host.listener.texts().back(), p1Test::telegramJson);
                // Its write is logged after all that the read which carried it logged.
                ASSERT_TRUE(program.waitFor([&](const std::string&, const std::string& err) {
                    return occurrences(err, "TRANSFERRED ") >= count;
                })) << program.err();
                break;
            }
            case Step::Kind::exit: {
                const std::optional<zqTest::ProcessResult> result = program.waitExit();
                ASSERT_TRUE(result) << program.err();
                EXPECT_EQ(result->exitCode, step.status) << result->err;
                break;
            }
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

} // namespace
