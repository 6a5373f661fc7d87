// The hand-over of a cycle's readings: the next step waits until they have left, but not for ever.

#include "modbus/serial-toolkit.h"

#include "support/event-loop.h"
#include "support/log-capture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The metering service's socket, accepted from only when the test says so.
class QuietListener {
public:
    explicit QuietListener(const std::string& path)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 16), 0);
    }
    ~QuietListener() { ::close(m_fd); }

    // Without waiting: the text of every connection made so far, or "open" when its end of stream has
    // not come yet.
    std::vector<std::string> takeNow() const {
        std::vector<std::string> texts;
        for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            std::string text;
            char chunk[4096];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                text.append(chunk, static_cast<std::size_t>(n));
            texts.push_back(n == 0 ? text : "open");
            ::close(fd);
        }
        return texts;
    }

private:
    int m_fd;
};

class SenderQueue : public zqTest::EventLoopTest {
protected:
    const std::string path = loop.dir().file("metering.sock");
    zqs::regscan::SenderQueue queue{loop.ioContext(), path};
};

TEST_F(SenderQueue, TheNextStepComesOnceEveryReadingIsWrittenAndItsConnectionClosed) {
    QuietListener listener{path};
    queue.send(R"({"id":"one"})");
    queue.send(R"({"id":"two"})");
    std::vector<std::string> atNext;
    queue.afterDelivery(60s, [&] { atNext = listener.takeNow(); });
    EXPECT_TRUE(atNext.empty()); // from the loop, never from inside the call

    ASSERT_TRUE(loop.runUntil([&] { return !atNext.empty(); }));
    EXPECT_EQ(atNext, (std::vector<std::string>{R"({"id":"one"})", R"({"id":"two"})"}));
}

TEST_F(SenderQueue, ARoundWithNothingSentOrOnlyFailedConnectsIsOverAtOnce) {
    int next = 0;
    queue.afterDelivery(60s, [&] { ++next; });
    loop.poll();
    EXPECT_EQ(next, 1);

    queue.send("{}"); // nobody listens: the text is dropped
    queue.afterDelivery(60s, [&] { ++next; });
    ASSERT_TRUE(loop.runUntil([&] { return next == 2; }));
}

TEST_F(SenderQueue, AServiceThatDoesNotDrainHoldsItsRoundOnlyForTheBoundAndNoLaterOne) {
    zqTest::LogCapture capture;
    QuietListener listener{path}; // never accepts: a text larger than the socket's buffers stalls
    queue.send(std::string(16 << 20, 'x'));
    int first = 0;
    const auto closed = std::chrono::steady_clock::now();
    queue.afterDelivery(200ms, [&] { ++first; });
    ASSERT_TRUE(loop.runUntil([&] { return first == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 200ms);
    EXPECT_TRUE(capture.contains("Readings of the last cycle not delivered yet, the next cycle starts anyway"));

    // The stalled client of the first round does not hold the second.
    queue.send("{}");
    bool second = false;
    queue.afterDelivery(60s, [&] { second = true; });
    ASSERT_TRUE(loop.runUntil([&] { return second; }));
    loop.runFor(20ms);
    EXPECT_EQ(first, 1);
}

} // namespace
