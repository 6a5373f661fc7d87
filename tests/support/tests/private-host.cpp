/*
 * Tests PrivateHost: /etc writes stay in the host's directory, a Unix socket bound at runPath is
 * reached as /var/run inside, a linked pty appears under /dev, and each host has its own loopback
 * ports. They also check that run and start capture output and status and stop what they began.
 * Helpers wait with bounded timeouts, so a broken host fails a test rather than hanging it.
 */
#include "support/private-host.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zqTest {
namespace {

ProcessResult shell(PrivateHost& host, const std::string& script) { return host.run({"/bin/sh", "-c", script}); }

// Returns the bytes of a single read within the timeout; on timeout, poll error, end of file or
// read error it returns an empty string, and a message split over reads may come back partial.
std::string readWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0)
        return "";
    char buffer[256];
    ssize_t r = read(fd, buffer, sizeof buffer);
    return r > 0 ? std::string(buffer, std::size_t(r)) : "";
}

// Ended: no such process, or a zombie left to whoever adopted it.
bool endsWithin(pid_t pid, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The name field in /proc/<pid>/stat is parenthesised and may contain spaces, so the last
        // ") " marks where the one-letter state begins.
        auto state = text.rfind(") ");
        // A stat file that cannot be read means the pid no longer exists.
        if (!stat || (state != std::string::npos && text.compare(state + 2, 1, "Z") == 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(PrivateHost, etcWritesStayInside) {
    PrivateHost host;
    host.writeEtc("release-type", "production");
    host.writeConf("/zqBackend/connector", R"({"keepAlivePeriod": 5})");
    // Expected output: the release type with echo's newline, the JSON without one, then passwd
    // from test -e, showing the real /etc files still read through.
    auto result = shell(host, "cat /etc/release-type; echo; cat /etc/zq-conf/zqBackend/connector.json; "
                              "echo inside > /etc/zq-test-private-host; test -e /etc/passwd && echo passwd");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "production\n{\"keepAlivePeriod\": 5}passwd\n");
    EXPECT_EQ(host.readEtc("zq-test-private-host"), "inside\n");
    // The write landed in the host's directory, not in the real /etc.
    EXPECT_FALSE(std::filesystem::exists("/etc/zq-test-private-host"));
}

TEST(PrivateHost, aUnixListenerOfTheTestIsReachedThroughVarRun) {
    PrivateHost host;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = host.runPath("zqs-metering.sock");
    // The zero-initialized address supplies the terminator, so the path must be strictly shorter
    // than sun_path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // Inside the host the client uses /var/run/zqs-metering.sock, which has to lead to the socket
    // bound outside at runPath.
    Child& client = host.start({"/usr/bin/python3", "-c",
                                "import socket; s = socket.socket(socket.AF_UNIX); "
                                "s.connect('/var/run/zqs-metering.sock'); s.sendall(b'hello')"});
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << client.err();
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(readWithin(connection, std::chrono::seconds(10)), "hello");
    close(connection);
    close(listener);
    auto result = client.waitExit();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0) << result->err;
}

TEST(PrivateHost, aLinkedPtyIsTheDevice) {
    PrivateHost host;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    host.linkDevice("ttyUSB0", ptsname(master));
    // raw -echo stops the line discipline from translating or echoing, so the master reads exactly
    // hello.
    auto result = shell(host, "stty -F /dev/ttyUSB0 raw -echo && printf hello > /dev/ttyUSB0 && echo x > /dev/null");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readWithin(master, std::chrono::seconds(10)), "hello");
    EXPECT_FALSE(std::filesystem::exists("/dev/ttyUSB0") && std::filesystem::is_symlink("/dev/ttyUSB0"));
    close(master);
}

TEST(PrivateHost, eachHostHasItsOwnLoopbackPorts) {
    PrivateHost first, second;
    for (PrivateHost* host : {&first, &second}) {
        // Sockets come from host->socket, so each lives in that host's network, and both hosts
        // bind port 8088 without conflict.
        int listener = host->socket(AF_INET, SOCK_STREAM);
        const sockaddr_in address = zqTest::loopbackAddress(8088);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(listen(listener, 1), 0);
        auto result = host->run({"/usr/bin/python3", "-c",
                                 "import socket; socket.create_connection(('127.0.0.1', 8088), timeout=5).sendall(b'ok')"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_EQ(readWithin(connection, std::chrono::seconds(10)), "ok");
        close(connection);
        close(listener);
    }
}

TEST(PrivateHost, capturesOutputAndStatusAndStopsWhatItStarted) {
    pid_t sleeper = -1, grandchild = -1;
    {
        PrivateHost host;
        ProcessOptions options;
        options.env["ZQ_PRIVATE_HOST_TEST"] = "value";
        auto result = host.run({"/bin/sh", "-c", "echo $ZQ_PRIVATE_HOST_TEST; echo err >&2; exit 3"}, options);
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(result.out, "value\n");
        EXPECT_EQ(result.err, "err\n");

        // The shell starts a background sleep and prints its pid, echoes the line it reads, then
        // sleeps; the background sleep is the test's grandchild.
        Child& child = host.start({"/bin/sh", "-c", "sleep 100 & echo $!; read line; echo got $line; sleep 100"});
        ASSERT_TRUE(child.waitOut("\n"));
        // out() so far is just the pid line; stoi ignores the trailing newline.
        grandchild = std::stoi(child.out());
        ASSERT_TRUE(child.write("input\n"));
        EXPECT_TRUE(child.waitOut("got input"));
        EXPECT_TRUE(child.running());
        sleeper = child.pid();
    }
    // Destroying the host stopped and reaped the direct child, so signal 0 finds no such pid.
    EXPECT_EQ(kill(sleeper, 0), -1); // reaped
    // The grandchild was ended as well but may linger as a zombie of whoever adopted it, which
    // endsWithin accepts.
    EXPECT_TRUE(endsWithin(grandchild, std::chrono::seconds(5)));
}

TEST(PrivateHost, aProgramThatCannotStartIsAnError) {
    PrivateHost host;
    EXPECT_THROW(host.start({"/nonexistent/program"}), std::runtime_error);
}

} // namespace
} // namespace zqTest
