/*
 * Checks SocketClient against a Unix stream listener. Each send opens its own connection and
 * writes one text, and the listener then sees the end of the stream. Its progress goes to a log
 * channel, and a separator line to stderr, as the chosen SocketClientTraces say. The fixture makes
 * each client a shared pointer and drops it at once, so the client must keep itself alive until
 * its delivery ends; the tests run the loop until the listener or the log shows the result.
 */
#include "metering/socket-client.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/stderr-capture.h"
#include "support/temp-dir.h"
#include "support/unix-listener.h"

#include "zq/log.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

using zqs::regscan::SocketClient;
using zqs::regscan::SocketClientTraces;
using ::testing::HasSubstr;

const zq::LogChannel s_meterforgeLog{"toolsMeteringMeterforge", zq::LogSeverity::notice};

const std::string separator = "=================================\n";

// Counts non-overlapping occurrences, resuming the search just past each match.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size()))
        ++n;
    return n;
}

class SocketClientTest : public ::testing::Test {
protected:
    void send(std::string text, const SocketClientTraces& traces = SocketClientTraces::regscan(),
              const std::string& path = {}) {
        // An empty path means the fixture's socket path.
        auto client = std::make_shared<SocketClient>(loop.ioContext(), path.empty() ? socketPath : path, traces);
        client->send(std::move(text));
    }

    // Runs until the log shows the delivery's last line on any channel.
    bool runUntilLogged(const std::string& part, std::size_t count = 1) {
        return loop.runUntil([&] { return capture.count(part) >= count; });
    }

    zqTest::StderrCapture quiet; // the separator lines
    zqTest::EventLoop loop;
    zqTest::TempDir dir;
    // dir is declared before socketPath, which is built from it during member initialisation.
    std::string socketPath = dir.file("metering.sock");
    zqTest::LogCapture capture;
};

TEST_F(SocketClientTest, listenerReceivesExactlyTheTextThenEndOfStream) {
    zqTest::UnixListener listener{loop.ioContext(), socketPath};
    // 1 MiB is far above a Unix socket's send buffer, so the first write comes back short.
    std::string big(1 << 20, 'x');
    big.front() = '{';
    big.back() = '}';
    // The empty text is delivered too, and the listener records it as an empty text.
    const std::string texts[] = {R"({"id":"meter-0042","powerConsumed":1234.5})", "", big};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        const std::size_t before = listener.texts().size();
        capture.clear();
        send(text);
        ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == before + 1; }));
        EXPECT_EQ(listener.texts().back(), text);
        const std::string size = std::to_string(text.size());
        // Even the 1 MiB text, which needs several writes, is logged once with the transferred
        // size equal to the buffer size.
        EXPECT_TRUE(capture.contains("TRANSFERRED  size:" + size + " self->m_buffer.size():" + size))
            << ::testing::PrintToString(capture.texts()).substr(0, 500);
    }
}

TEST_F(SocketClientTest, failedConnectsAreLoggedDroppedAndNotRetried) {
    zqTest::StderrCapture err;
    // No socket file: each text makes its own attempt.
    send("{}");
    send("{}");
    ASSERT_TRUE(runUntilLogged("Could not connect", 2));
    EXPECT_EQ(capture.count("Could not connect ec:No such file or directory self->m_endpoint.path():" + socketPath), 2u);
    // One Connect line per send shows each send made its own attempt, and none was retried.
    EXPECT_EQ(capture.count("Connect"), 2u);
    EXPECT_FALSE(capture.contains("Writing"));

    // A socket file that nobody listens on.
    {
        zqTest::UnixListener listener{loop.ioContext(), socketPath};
        listener.close();
    }
    capture.clear();
    send("{}");
    ASSERT_TRUE(runUntilLogged("Could not connect"));
    EXPECT_TRUE(capture.contains("Could not connect ec:Connection refused self->m_endpoint.path():" + socketPath));
    // Polling runs what is left in the loop before stderr is read: one separator per send, three
    // in all, failures included.
    loop.poll();
    EXPECT_EQ(countOf(err.text(), separator), 3u);

    // Nobody owns the client: refused before any I/O.
    SocketClient unowned(loop.ioContext(), socketPath, SocketClientTraces::regscan());
    // send needs the client to be owned by a shared pointer; a client on the stack throws
    // std::bad_weak_ptr before any connect.
    EXPECT_THROW(unowned.send("{}"), std::bad_weak_ptr);
}

TEST_F(SocketClientTest, fullListenQueueIsReportedAtOnce) {
    zqTest::UnixListener listener{loop.ioContext(), socketPath, 0, false};
    for (int i = 0; i < 4; ++i)
        send("{}");
    ASSERT_TRUE(runUntilLogged("No buffer space available"));
}

TEST_F(SocketClientTest, peerGoneBeforeTheWriteLosesTheTextAndTheProcessGoesOn) {
    auto listener = std::make_unique<zqTest::UnixListener>(loop.ioContext(), socketPath, 8, false);
    send(std::string(100000, 'x'));
    // The connection sits in the queue; closing the listener resets it before the client writes.
    listener.reset();
    ASSERT_TRUE(runUntilLogged("ec:"));
    // The writer channel holds at least two entries, and the last is the error, logged at error
    // severity.
    const auto entries = capture.entries("regscanSocketWriter");
    ASSERT_GE(entries.size(), 2u);
    const auto& error = entries.back();
    EXPECT_EQ(error.severity, zq::LogSeverity::error);
    // Which error comes depends on whether the write meets a reset connection or a closed pipe;
    // the test keeps running either way, so the failed write comes back as an error code.
    EXPECT_THAT(error.text, ::testing::AnyOf(::testing::StartsWith("ec:Broken pipe "),
                                             ::testing::StartsWith("ec:Connection reset by peer ")));
    // None of the 100000 bytes got through, yet the transferred line is still logged.
    EXPECT_TRUE(capture.contains("TRANSFERRED  size:0 self->m_buffer.size():100000"));
}

TEST_F(SocketClientTest, pathOf107BytesWorksAnd108Throws) {
    std::string path = dir.path() + "/";
    // A Unix socket address holds at most 107 path bytes plus the closing NUL, so this is the
    // longest path that fits; one byte more makes the constructor throw ENAMETOOLONG.
    path += std::string(107 - path.size(), 's');
    ASSERT_EQ(path.size(), 107u);
    zqTest::UnixListener listener{loop.ioContext(), path};
    send("{}", SocketClientTraces::regscan(), path);
    ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 1; }));
    EXPECT_EQ(listener.texts()[0], "{}");

    try {
        SocketClient client(loop.ioContext(), path + "s", SocketClientTraces::regscan());
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
}

struct TracesCase {
    const char* name;
    SocketClientTraces traces;
    const char* channel;
    bool connect;
    bool separator;
    bool writes;
};

TEST_F(SocketClientTest, theThreeConfigurationsTraceAsTheirProgramsNeed) {
    // regscan logs Connect lines, writes and a separator on its own channel. telewatch leaves out
    // the Connect lines. meterforge logs only the failure, on the channel it is given, and writes
    // no separator.
    const TracesCase cases[] = {
        {"regscan", SocketClientTraces::regscan(), "regscanSocketWriter", true, true, true},
        {"telewatch", SocketClientTraces::telewatch(), "p1SocketWriter", false, true, true},
        {"meterforge", SocketClientTraces::meterforge(s_meterforgeLog), "toolsMeteringMeterforge", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        zqTest::StderrCapture err;
        {
            zqTest::UnixListener listener{loop.ioContext(), socketPath};
            send("{\"a\":1}", c.traces);
            ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 1; }));
        }
        ::unlink(socketPath.c_str());
        send("{}", c.traces);
        ASSERT_TRUE(runUntilLogged("Could not connect"));

        std::vector<std::string> expected;
        if (c.connect)
            expected.push_back("Connect");
        if (c.writes) {
            expected.push_back("Writing  m_buffer:{\"a\":1}");
            expected.push_back("TRANSFERRED  size:7 self->m_buffer.size():7");
        }
        if (c.connect)
            expected.push_back("Connect");
        expected.push_back("Could not connect ec:No such file or directory self->m_endpoint.path():" + socketPath);
        std::vector<std::string> texts;
        for (const auto& entry : capture.entries()) {
            EXPECT_EQ(entry.channel, c.channel);
            // Cutting at the last space drops each line's final word before comparing; a line with
            // no space stays whole.
            texts.push_back(entry.text.substr(0, entry.text.rfind(' ')));
        }
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(err.text(), c.separator ? separator + separator : "");
    }
}

TEST_F(SocketClientTest, channelSeverityFiltersTracesButNotTheSeparator) {
    zqTest::UnixListener listener{loop.ioContext(), socketPath};
    SocketClientTraces::regscan(); // registers the channel
    // Raising the channel to warning hides the notice traces, yet the separator still reaches
    // stderr because it is not a log entry.
    capture.raise("regscanSocketWriter", zq::LogSeverity::warning);
    zqTest::StderrCapture err;
    send("{}");
    ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() == 1; }));
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_EQ(err.text(), separator);
}

} // namespace
