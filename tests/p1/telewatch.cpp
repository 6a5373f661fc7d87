// telewatch as a process on a private host: ptys as /dev/ttyUSB0 and /dev/ttyUSB1, a listener on
// /var/run/zqs-metering.sock, its own /etc/p1-config.json.

#include "pty.h"
#include "telegrams.h"

#include "support/event-loop.h"
#include "support/private-host.h"
#include "support/process.h"
#include "support/unix-listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// One private host with its meter ports and metering listener, on the test's loop.
struct Host {
    explicit Host(zqTest::EventLoop& loop) : listener(loop.ioContext(), host.runPath("zqs-metering.sock")) {
        host.linkDevice("ttyUSB0", usb0.name());
        host.linkDevice("ttyUSB1", usb1.name());
    }

    zqTest::Child& startTelewatch() {
        zqTest::Child& telewatch = host.start({TELEWATCH_PATH});
        EXPECT_TRUE(telewatch.waitErr("Successfully connected on port m_activePortPath:/dev/ttyUSB0")) << telewatch.err();
        return telewatch;
    }

    zqTest::PrivateHost host;
    zqTest::UnixListener listener;
    p1Test::Pty usb0;
    p1Test::Pty usb1;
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

    host.usb0.write(std::string(p1Test::telegram) + p1Test::badTimeTelegram + p1Test::cosemTelegram + "/");
    ASSERT_TRUE(received(host, 2)) << telewatch.err();
    EXPECT_THAT(host.listener.texts(), ElementsAre(p1Test::telegramJson, p1Test::cosemTelegramJson));
    EXPECT_TRUE(telewatch.waitErr("Dropping telegram")) << telewatch.err();
    EXPECT_TRUE(telewatch.running());
}

// Data that is not P1 (a frame beyond 4096 bytes, or 11 frames in a row with a wrong CRC) makes
// telewatch move on to the next adapter, whose readings then arrive.
TEST_F(TelewatchTest, movesFromAPortWithOtherDataToTheNextOne) {
    std::string wrongCrc;
    for (int i = 0; i < 12; ++i)
        wrongCrc += "/X\r\n1-0:1.7.0(01.250*kW)\r\n!0000\r\n";
    for (const std::string& garbage : {std::string(5000, 'x'), wrongCrc}) {
        SCOPED_TRACE(garbage.substr(0, 8));
        Host host{loop};
        zqTest::Child& telewatch = host.startTelewatch();
        host.usb0.write(garbage);
        ASSERT_TRUE(telewatch.waitErr("Successfully connected to serial port. *newPort:/dev/ttyUSB1")) << telewatch.err();
        EXPECT_THAT(telewatch.err(), HasSubstr("Non P1 serial port detected, switching to next"));
        host.usb1.write(std::string(p1Test::telegram) + "/");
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

} // namespace
