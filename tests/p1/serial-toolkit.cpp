/*
 * Tests FrameBuffer and SerialConnection. The frame buffer cuts a byte stream into frames at each
 * "/", hands a frame to the parser when the next one begins, and passes readings to the
 * SenderQueue, which sends each one over a Unix socket under a temporary directory. The fixture
 * observes readings through the "reading:" lines logged on "p1Serial" or through a UnixListener on
 * that socket. SerialConnection tests add a pseudo-terminal as the meter and a mocked steady clock
 * for staleness.
 */
#include "p1/serial-toolkit.h"

#include "p1/parser.h"

#include "support/pty.h"
#include "telegrams.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/temp-dir.h"
#include "support/unix-listener.h"

#include "zq/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Without an id line, the short telegram's reading holds only powerConsumed.
const std::string shortTelegram = "/X\r\n1-0:1.7.0(01.250*kW)\r\n!B476\r\n"; // no id
const std::string shortTelegramJson = R"({"powerConsumed":1250.0})";

class FrameBufferTest : public testing::Test {
protected:
    void push(std::string_view text) {
        const std::vector<char> bytes(text.begin(), text.end());
        frames.push(bytes.cbegin(), bytes.cend());
    }

    // The readings handed to the sender, as logged.
    std::vector<std::string> readings() const {
        std::vector<std::string> result;
        for (const zqTest::LogEntry& entry : capture.entries("p1Serial"))
            if (entry.text.rfind("reading:", 0) == 0)
                result.push_back(entry.text);
        return result;
    }

    // Clears the log and rebuilds the parser and the frame buffer, with the same sender and parser
    // addresses, so each split starts with empty counters and no partial frame.
    void restart() {
        capture.clear();
        parser = {};
        frames = {&sender, {}, &parser};
    }

    // Declaration order matters: sender is built from loop and dir, and frames from sender and
    // parser, so these must come first.
    zqTest::EventLoop loop;
    zqTest::TempDir dir;
    zqs::p1::SenderQueue sender{loop.ioContext(), dir.file("metering.sock")};
    zqs::p1::MeterParser parser;
    zqs::p1::FrameBuffer frames{&sender, {}, &parser};
    zqTest::LogCapture capture;
};

TEST_F(FrameBufferTest, givesTheSameReadingsForEverySplitOfTheStream) {
    // The trailing "/" starts a new frame, which hands the short telegram on, while the noise
    // before the first "/" yields no reading. This gives three readings.
    const std::string stream =
        std::string("noise before the first frame") + p1Test::telegram + p1Test::cosemTelegram + shortTelegram + "/";
    push(stream);
    const std::vector<std::string> expected = readings();
    ASSERT_EQ(expected.size(), 3u);
    // The logged form prints 1250 with no ".0", unlike the JSON sent.
    EXPECT_THAT(expected[0], HasSubstr(R"("powerConsumed":1250,)"));

    // Every split from 0 to the full length is tried, including the empty pushes at both ends.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        restart();
        push(std::string_view(stream).substr(0, split));
        push(std::string_view(stream).substr(split));
        ASSERT_EQ(readings(), expected) << "split at " << split;
    }
    restart();
    for (const char c : stream)
        push(std::string_view(&c, 1));
    EXPECT_EQ(readings(), expected);
}

TEST_F(FrameBufferTest, handsAFrameOnWhenTheNextOneBegins) {
    // m_sum counts the bytes of the frame being collected: 1 after "/", the telegram's length
    // after the second frame fills, and 1 again once the final "/" starts a new frame.
    push("/");
    EXPECT_EQ(frames.m_sum, 1);
    push("/"); // a "/" alone is a frame without reading
    push(std::string(p1Test::telegram).substr(1));
    EXPECT_EQ(frames.m_sum, static_cast<std::int64_t>(sizeof p1Test::telegram - 1));
    EXPECT_TRUE(readings().empty());
    push(std::string(p1Test::cosemTelegram) + "/");
    EXPECT_EQ(readings().size(), 2u);
    EXPECT_EQ(frames.m_sum, 1);
    EXPECT_EQ(parser.m_crcFailures, 0);
}

// 4096 bytes are held. The 4097th empties the frame and counts one flush, while m_sum keeps
// counting across the flush.
TEST_F(FrameBufferTest, flushesAFrameThatGrowsBeyond4096Bytes) {
    push(std::string(4096, 'x'));
    EXPECT_EQ(frames.m_flushCount, 0);
    EXPECT_EQ(frames.m_frame.size(), 4096u);
    push("x");
    EXPECT_EQ(frames.m_flushCount, 1);
    EXPECT_TRUE(frames.m_frame.empty());
    EXPECT_EQ(frames.m_sum, 4097);
    EXPECT_TRUE(capture.contains("Lots of non P1 data received, flushing buffer"));
    // what follows is collected again: the tail of the flushed data is a frame of its own
    push(std::string("yz") + p1Test::telegram + "/");
    EXPECT_EQ(readings().size(), 1u);
    EXPECT_EQ(frames.m_flushCount, 1);
}

// Three readings give three texts, in push order, each as it was sent.
TEST_F(FrameBufferTest, sendsEachReadingAsJsonOnAConnectionOfItsOwn) {
    zqTest::UnixListener listener{loop.ioContext(), dir.file("metering.sock")};
    push(std::string(p1Test::telegram) + p1Test::cosemTelegram + shortTelegram + "/");
    ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 3; }));
    EXPECT_THAT(listener.texts(), ElementsAre(p1Test::telegramJson, p1Test::cosemTelegramJson, shortTelegramJson));
}

// With no listener, the first reading fails to connect and is not resent: only the reading pushed
// after the listener appears is received.
TEST_F(FrameBufferTest, readingsForAMissingListenerAreLostAndTheStreamGoesOn) {
    push(std::string(p1Test::telegram) + "/");
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(capture.contains("Could not connect"));
    zqTest::UnixListener listener{loop.ioContext(), dir.file("metering.sock")};
    push(std::string(p1Test::cosemTelegram) + "/");
    ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 1; }));
    EXPECT_EQ(listener.texts()[0], p1Test::cosemTelegramJson);
}

class SerialConnectionTest : public FrameBufferTest {
protected:
    // Builds a connection with main's arguments and only the device changed.
    zqs::p1::SerialConnection connection(const std::string& device) {
        return {{}, loop.ioContext(), 115200, 65536, device, std::vector<char>(65536), {}, false, &frames,
                zq::Clock::now()};
    }
};

// Silence counts on the steady clock, in whole milliseconds: a wall-clock jump changes nothing.
TEST_F(SerialConnectionTest, aPortIsStaleAfterMoreThanFiveMinutesWithoutData) {
    // The boundary on the mocked clock is 300000 ms, which is still fresh. 300000.999 ms counts as
    // 300000 whole milliseconds and is still fresh, while 300001 ms is stale.
    zq::ClockMocker mocker;
    zqs::p1::SerialConnection c = connection("/dev/null");
    mocker.advance(std::chrono::milliseconds(300000));
    EXPECT_FALSE(c.isDataStale());
    mocker.advance(std::chrono::microseconds(999));
    EXPECT_FALSE(c.isDataStale());
    mocker.advance(std::chrono::microseconds(1));
    EXPECT_TRUE(c.isDataStale());
}

TEST_F(SerialConnectionTest, readsTheConfiguredPortAndSendsItsReadings) {
    zqTest::Pty meter;
    zqTest::UnixListener listener{loop.ioContext(), dir.file("metering.sock")};
    zqs::p1::SerialConnection c = connection(meter.name());
    // The pseudo-terminal plays the meter. The first start() opens it and begins reading, and a
    // second start() only reports that the console is readable.
    c.start();
    EXPECT_TRUE(capture.contains("Successfully connected on port m_activePortPath:" + meter.name()));
    EXPECT_TRUE(c.m_reading);
    c.start();
    EXPECT_TRUE(capture.contains("serial console is readable"));

    meter.write(std::string(p1Test::telegram) + "/");
    ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 1; }));
    EXPECT_EQ(listener.texts()[0], p1Test::telegramJson);
    EXPECT_EQ(c.m_activePortPath, meter.name());
}

TEST_F(SerialConnectionTest, aPortThatCannotBeOpenedIsReportedAndLeftIdle) {
    // An opening failure is logged as an exception, leaves no port and no read pending, and keeps
    // the configured path.
    zqs::p1::SerialConnection c = connection(dir.file("no-such-device"));
    c.start();
    EXPECT_TRUE(capture.contains("serialConsole exception.what():"));
    EXPECT_FALSE(c.m_reading);
    EXPECT_FALSE(c.m_port);
    EXPECT_EQ(c.m_activePortPath, dir.file("no-such-device"));
}

} // namespace
