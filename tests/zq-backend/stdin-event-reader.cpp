#include "zq-backend/stdin-event-reader.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/temp-dir.h"

#include "zq-api/event.h"
#include "zq/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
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

TEST_F(StdinEventReaderTest, aRegularFileIsReadToItsEnd) {
    zqTest::TempDir dir;
    dir.write("events", "{\"type\":\"a\"}\n{\"type\":\"b\"}\n");
    int fd = open(dir.file("events").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    reader = makeStdinEventReader(loop.ioContext(), hub, fd);
    close(fd); // the reader holds its own duplicate
    EXPECT_THAT(runToEnd(), StartsWith("Failed to read from stdin."));
    EXPECT_TRUE(endOfInput);
    EXPECT_EQ(hub.events, (std::vector<std::string>{R"({"type":a})", R"({"type":b})"}));
}

TEST_F(StdinEventReaderTest, aReadErrorIsNotTheEndOfInput) {
    zqTest::TempDir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); // reading it fails: EISDIR
    ASSERT_GE(fd, 0);
    reader = makeStdinEventReader(loop.ioContext(), hub, fd);
    close(fd);
    EXPECT_THAT(runToEnd(), StartsWith("Failed to read from stdin. ec:Is a directory"));
    EXPECT_FALSE(endOfInput);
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
