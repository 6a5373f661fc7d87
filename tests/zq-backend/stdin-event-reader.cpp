#include "zq-backend/stdin-event-reader.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/temp-dir.h"

#include "support/pty.h"

#include "zq-api/event.h"
#include "zq/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqBackend {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Records what is emitted, in order.
class RecordingHub : public zqApi::EventHub {
public:
    void emitEvent(const zq::Box<zqApi::Event>& x) override { events.push_back(zq::strArgs(*x)); }
    void onSubscribe(const zqApi::Subscription&, zqApi::EventSink&) override {}
    zq::Signal<zq::Box<zqApi::Event>>& signal() override { return m_signal; }

    std::vector<std::string> events;

private:
    zq::Signal<zq::Box<zqApi::Event>> m_signal;
};

class StdinEventReaderTest : public zqTest::EventLoopTest {
protected:
    StdinEventReaderTest() {
        capture.raise("cloudtap", zq::LogSeverity::info);
        EXPECT_EQ(pipe2(m_pipe, O_CLOEXEC), 0);
    }
    ~StdinEventReaderTest() override {
        for (int fd : m_pipe)
            if (fd >= 0)
                close(fd);
    }

    void start() { reader = makeStdinEventReader(loop.ioContext(), hub, m_pipe[0]); }
    void type(const std::string& text) { ASSERT_EQ(write(m_pipe[1], text.data(), text.size()), ssize_t(text.size())); }
    void closeInput() {
        close(m_pipe[1]);
        m_pipe[1] = -1;
    }
    // Runs the loop until the reader fails; its text, and whether it was the end of input.
    std::string runToEnd() {
        try {
            loop.runFor(std::chrono::seconds(5));
        } catch (const StdinReadFailure& e) {
            endOfInput = e.endOfInput();
            return e.what();
        }
        return "no failure";
    }

    zqTest::LogCapture capture;
    RecordingHub hub;
    std::unique_ptr<StdinEventReader> reader;
    int m_pipe[2] = {-1, -1};
    bool endOfInput = false;
};

TEST_F(StdinEventReaderTest, emitsEachLineAsAnEventAndEndsWithTheInput) {
    start();
    type(R"({"type":"test","path":"/x","data":{"n":1}})" "\n");
    type(" \t{ \"type\": \"test\", \"path\": \"/x\", \"data\": { \"n\": 1 } }\r\n\n   \n");
    // Two lines in one write, then a last line without its line end.
    type("{\"type\":\"a\"}\n{\"type\":\"b\",\"data\":0}\n{\"type\":\"lost\"}");
    closeInput();
    EXPECT_THAT(runToEnd(), StartsWith("Failed to read from stdin. ec:End of file condition:!ec"));
    EXPECT_TRUE(endOfInput);
    EXPECT_EQ(hub.events, (std::vector<std::string>{R"({"type":test,"path":/x,"data":{"n":1}})",
                                                     R"({"type":test,"path":/x,"data":{"n":1}})", R"({"type":a})",
                                                     R"({"type":b,"data":0})"}));
    EXPECT_EQ(capture.count("line:"), 4u); // blank lines are not logged
    EXPECT_TRUE(capture.contains(R"(line:{"type":"test","path":"/x","data":{"n":1}})"));
}

TEST_F(StdinEventReaderTest, aBadLineIsLoggedAndTheNextOneStillWorks) {
    start();
    struct Case {
        const char* line;
        const char* failure;
    };
    for (const Case& c : {Case{"not json", "Failed to parse json."}, Case{"[1,2]", "Expecting json object."},
                          Case{R"({"type":5})", "Expecting json string"},
                          Case{R"({"type":"t1","path":"/p","data":[01e,-.5,NaN,Infinity]})", "Failed to parse json."}}) {
        capture.clear();
        hub.events.clear();
        type(std::string(c.line) + "\n{\"type\":\"next\"}\n");
        EXPECT_TRUE(loop.runUntil([&] { return !hub.events.empty(); })) << c.line;
        EXPECT_EQ(hub.events, std::vector<std::string>{R"({"type":next})"}) << c.line;
        auto errors = capture.entries("cloudtap");
        ASSERT_GE(errors.size(), 2u) << c.line;
        EXPECT_EQ(errors[1].severity, zq::LogSeverity::error) << c.line;
        EXPECT_THAT(errors[1].text, StartsWith(std::string("Failed to send message. e:") + c.failure)) << c.line;
    }
}

TEST_F(StdinEventReaderTest, aRegularFileIsReadToItsEndThroughTheCallersDescription) {
    zqTest::TempDir dir;
    const std::string content = "skipped\n{\"type\":\"a\"}\n{\"type\":\"b\"}\n";
    dir.write("events", content);
    int fd = open(dir.file("events").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 8, SEEK_SET), 8); // the caller has read the first line
    reader = makeStdinEventReader(loop.ioContext(), hub, fd);
    EXPECT_THAT(runToEnd(), StartsWith("Failed to read from stdin."));
    EXPECT_TRUE(endOfInput);
    EXPECT_EQ(hub.events, (std::vector<std::string>{R"({"type":a})", R"({"type":b})"}));
    // The offset was the caller's and moved on; its flags never changed.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(content.size()));
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    reader.reset();
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

// The event loop reads non-blocking; the caller's descriptor (a shell's terminal, a pipe it keeps)
// must not become so, not even for a while: a killed cloudtap could not put it back. A socket, which
// cannot be opened afresh, is shared.
TEST_F(StdinEventReaderTest, leavesTheCallersDescriptorAsItFoundIt) {
    zqTest::TempDir dir;
    struct Case {
        const char* kind;
        int callerFlags; // O_NONBLOCK or 0
    };
    for (const Case& c : {Case{"pipe", 0}, Case{"fifo", 0}, Case{"pty", 0}, Case{"socket", 0},
                          Case{"nonBlockingSocket", O_NONBLOCK}}) {
        const std::string kind = c.kind;
        int fds[2] = {-1, -1}; // the caller's end, the test's end
        std::unique_ptr<zqTest::Pty> pty;
        if (kind == "pipe") {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        } else if (kind == "fifo") {
            ASSERT_EQ(mkfifo(dir.file(kind).c_str(), 0600), 0);
            fds[0] = open(dir.file(kind).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            fds[1] = open(dir.file(kind).c_str(), O_WRONLY | O_CLOEXEC);
            fcntl(fds[0], F_SETFL, 0);
        } else if (kind == "pty") {
            pty = std::make_unique<zqTest::Pty>();
            fds[0] = open(pty->name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            fcntl(fds[0], F_SETFL, c.callerFlags);
        }
        ASSERT_GE(fds[0], 0) << kind;
        hub.events.clear();
        reader = makeStdinEventReader(loop.ioContext(), hub, fds[0]);
        const std::string line = R"({"type":")" + kind + "\"}\n";
        if (pty) {
            pty->write(line);
        } else {
            ASSERT_EQ(write(fds[1], line.data(), line.size()), ssize_t(line.size())) << kind;
        }
        EXPECT_TRUE(loop.runUntil([&] { return !hub.events.empty(); })) << kind;
        EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, c.callerFlags) << kind << " while read";
        reader.reset();
        EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, c.callerFlags) << kind << " after the reader";
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
}

// A shared socket is read once it is readable; what one read leaves behind is read without waiting
// for more input, and the lines that come later are still read.
TEST_F(StdinEventReaderTest, aSharedSocketIsReadWholeWhileItStaysOpen) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int room = 1 << 20;
    ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    reader = makeStdinEventReader(loop.ioContext(), hub, fds[0]);
    loop.poll(); // waiting
    // Several reads' worth, there before the loop looks again: it is woken once.
    std::string burst;
    const std::size_t count = 300;
    for (std::size_t i = 0; i < count; ++i)
        burst += R"({"type":"burst","path":"/)" + std::to_string(i) + R"(","data":")" + std::string(700, '.') + "\"}\n";
    ASSERT_GT(burst.size(), 3u * 64 * 1024);
    ASSERT_EQ(write(fds[1], burst.data(), burst.size()), ssize_t(burst.size()));
    EXPECT_TRUE(loop.runUntil([&] { return hub.events.size() == count; }));
    EXPECT_EQ(hub.events.size(), count);
    EXPECT_THAT(hub.events.back(), HasSubstr("/299,"));
    ASSERT_EQ(write(fds[1], "{\"type\":\"later\"}\n", 17), 17);
    EXPECT_TRUE(loop.runUntil([&] { return hub.events.size() == count + 1; }));
    reader.reset();
    for (int fd : fds)
        close(fd);
}

// A FIFO's own description is opened while its writer may be gone already; that must not wait.
TEST_F(StdinEventReaderTest, aFifoWhoseWriterHasGoneIsReadToItsEnd) {
    zqTest::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    int fd = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int writer = open(dir.file("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(write(writer, "{\"type\":\"a\"}\n", 13), 13);
    close(writer);
    fcntl(fd, F_SETFL, 0);
    reader = makeStdinEventReader(loop.ioContext(), hub, fd);
    EXPECT_THAT(runToEnd(), StartsWith("Failed to read from stdin."));
    EXPECT_EQ(hub.events, std::vector<std::string>{R"({"type":a})"});
    close(fd);
}

// A line may be 1 MiB long without its line end; a longer one is dropped up to its end with one
// error that does not hold it, and the lines around it are read as usual.
TEST_F(StdinEventReaderTest, aLineLongerThanOneMebibyteIsDroppedUpToItsEnd) {
    const std::size_t limit = 1024 * 1024;
    for (std::size_t size : {limit, limit + 1, 8 * limit + 3}) {
        zqTest::TempDir dir;
        std::string big = R"({"type":"big"})";
        big.resize(size, ' '); // trailing blanks, so a line that is taken makes an event
        dir.write("events", "{\"type\":\"before\"}\n" + big + "\n{\"type\":\"after\"}\n");
        int fd = open(dir.file("events").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        capture.clear();
        hub.events.clear();
        reader = makeStdinEventReader(loop.ioContext(), hub, fd);
        close(fd);
        EXPECT_THAT(runToEnd(), StartsWith("Failed to read from stdin.")) << size;
        const bool taken = size <= limit;
        std::vector<std::string> expected{R"({"type":before})", R"({"type":after})"};
        if (taken)
            expected.insert(expected.begin() + 1, R"({"type":big})");
        EXPECT_EQ(hub.events, expected) << size;
        EXPECT_EQ(capture.count("Dropped a line longer than the limit. maxLineSize:1048576"), taken ? 0u : 1u) << size;
        EXPECT_EQ(capture.count("big"), taken ? 1u : 0u) << size; // the info line of the line taken
        EXPECT_FALSE(capture.contains("Failed to send message.")) << size;
    }
}

TEST_F(StdinEventReaderTest, aReadErrorIsNotTheEndOfInput) {
    zqTest::TempDir dir;
    // Reading a directory fails; so does reading a pipe's write end, also when the pipe has data.
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    type("{\"type\":\"a\"}\n");
    for (auto [fd, failure] : {std::pair{directory, "Is a directory"}, std::pair{m_pipe[1], "Bad file descriptor"}}) {
        reader = makeStdinEventReader(loop.ioContext(), hub, fd);
        EXPECT_THAT(runToEnd(), StartsWith(std::string("Failed to read from stdin. ec:") + failure));
        EXPECT_FALSE(endOfInput) << failure;
    }
    EXPECT_TRUE(hub.events.empty());
    close(directory);
}

TEST_F(StdinEventReaderTest, aDestroyedReaderLeavesItsDescriptorAndPendingReadAlone) {
    start();
    reader.reset();
    EXPECT_NO_THROW(loop.runFor(std::chrono::milliseconds(20)));
    type("{\"type\":\"a\"}\n"); // the original descriptor is still open
    EXPECT_TRUE(hub.events.empty());
}

} // namespace
} // namespace zqBackend
