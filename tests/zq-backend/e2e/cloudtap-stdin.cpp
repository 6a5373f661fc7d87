// cloudtap's standard input as its caller sees it: a pipe, terminal or socket that the caller keeps
// is never made non-blocking, however cloudtap ends, also when cloudtap cannot open the pipe or
// terminal afresh (run as another user than the one who made it) and has to share it.

#include "support/private-host.h"

#include "support/pty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

enum class StdinEnd { endOfInput, sigterm, sigint, startUpFailure };

// Runs a program as nobody; root's pipes and terminals are then not open to it through /proc.
const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

TEST(CloudtapStdinTest, leavesTheCallersStandardInputBlockingHoweverItEnds) {
    struct Case {
        const char* input; // "pipe", "pty" or "socket"
        StdinEnd end;
        const char* name;
        bool nobody = false; // run as nobody: a pipe or pty cannot be reopened and is shared
    };
    for (const Case& c : {Case{"pipe", StdinEnd::endOfInput, "pipe, end of input"},
                          Case{"pipe", StdinEnd::sigterm, "pipe, SIGTERM"},
                          Case{"pipe", StdinEnd::sigint, "pipe, SIGINT"},
                          Case{"pipe", StdinEnd::startUpFailure, "pipe, local address missing"},
                          Case{"pty", StdinEnd::endOfInput, "pty, Ctrl-D"},
                          Case{"pty", StdinEnd::sigterm, "pty, SIGTERM"},
                          Case{"pipe", StdinEnd::endOfInput, "shared pipe, end of input", true},
                          Case{"pipe", StdinEnd::sigterm, "shared pipe, SIGTERM", true},
                          Case{"pipe", StdinEnd::sigint, "shared pipe, SIGINT", true},
                          Case{"pipe", StdinEnd::startUpFailure, "shared pipe, local address missing", true},
                          Case{"pty", StdinEnd::endOfInput, "shared pty, Ctrl-D", true},
                          Case{"pty", StdinEnd::sigterm, "shared pty, SIGTERM", true},
                          Case{"socket", StdinEnd::endOfInput, "socket, end of input"},
                          Case{"socket", StdinEnd::sigterm, "socket, SIGTERM"},
                          Case{"socket", StdinEnd::startUpFailure, "socket, local address missing"}}) {
        SCOPED_TRACE(c.name);
        zqTest::PrivateHost host;
        host.writeConf("backendConnectorUrl", R"("wss://localhost:8443/zqs")"); // nobody there: it retries
        int callerFd = -1; // cloudtap's standard input, kept by the test
        int writer = -1;
        std::unique_ptr<zqTest::Pty> pty;
        const std::string input = c.input;
        if (input == "pty") {
            pty = std::make_unique<zqTest::Pty>();
            callerFd = open(pty->name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(callerFd, 0);
        } else {
            int fds[2];
            ASSERT_EQ(input == "pipe" ? pipe2(fds, O_CLOEXEC) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            callerFd = fds[0];
            writer = fds[1];
        }
        auto type = [&](const std::string& text) {
            if (pty) {
                pty->write(text);
            } else {
                ASSERT_EQ(write(writer, text.data(), text.size()), ssize_t(text.size()));
            }
        };
        if (c.end == StdinEnd::startUpFailure) // an address the private host does not have: bind fails
            host.writeConf("httpServer", R"({"acceptor": {"endpoint": {"address": "10.9.9.9", "port": 8089}}})");

        zqTest::ProcessOptions options;
        // Every occurrence of the secret in a log line is masked: a secret "s" would mask the lines awaited.
        options.env = {{"CLIENT", "client-7"},
                       {"SECRET", "s3cr3t-Stdin-7"},
                       {"APARTMENT", "apt-42"},
                       {"ZQ_LOG", "cloudtap:I"}};
        options.inputFd = callerFd;
        std::vector<std::string> command{ZQ_CLOUDTAP};
        if (c.nobody) {
            // The premise: the reopen that cloudtap tries first is refused.
            std::vector<std::string> probe = asNobody;
            probe.insert(probe.end(), {"/bin/sh", "-c", "exec 3</proc/self/fd/0"});
            auto refused = host.start(probe, options).waitExit();
            ASSERT_TRUE(refused);
            ASSERT_NE(refused->exitCode, 0);
            ASSERT_THAT(refused->err, HasSubstr("Permission denied"));
            command.insert(command.begin(), asNobody.begin(), asNobody.end());
        }
        zqTest::Child& cloudtap = host.start(command, options);
        if (c.end != StdinEnd::startUpFailure) {
            // Once a line has been read, the reader has waited for its descriptor.
            type("{\"type\":\"test\",\"path\":\"/x\"}\n");
            ASSERT_TRUE(cloudtap.waitErr(R"(line:{"type":"test","path":"/x"})")) << cloudtap.err();
            EXPECT_EQ(fcntl(callerFd, F_GETFL) & O_NONBLOCK, 0) << "while it runs";
        }
        switch (c.end) {
        case StdinEnd::endOfInput:
            if (pty)
                type("\x04"); // Ctrl-D at the start of a line
            else
                close(std::exchange(writer, -1));
            break;
        case StdinEnd::sigterm:
            cloudtap.signal(SIGTERM);
            break;
        case StdinEnd::sigint:
            cloudtap.signal(SIGINT);
            break;
        case StdinEnd::startUpFailure:
            break;
        }
        auto result = cloudtap.waitExit(10s);
        ASSERT_TRUE(result) << cloudtap.err();
        if (c.end == StdinEnd::endOfInput) {
            EXPECT_EQ(result->exitCode, 0) << result->err;
            EXPECT_THAT(result->err, HasSubstr("Failed to read from stdin."));
        } else if (c.end == StdinEnd::startUpFailure) {
            EXPECT_THAT(result->err, HasSubstr("bind"));
        } else {
            EXPECT_EQ(result->signal, c.end == StdinEnd::sigterm ? SIGTERM : SIGINT);
        }
        EXPECT_EQ(fcntl(callerFd, F_GETFL) & O_NONBLOCK, 0) << "after it ended";
        for (int fd : {callerFd, writer})
            if (fd >= 0)
                close(fd);
    }
}

} // namespace
