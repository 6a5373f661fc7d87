// Serves with the process out of file descriptors, then with descriptors free again.
// Prints "exhausted:yes|no", "busy:yes|no" (CPU time while a connection waited for a descriptor)
// and "reply:" with the status line the client finally got.
//
// With the argument "idle": serves under a descriptor limit of 1024 and a mocked clock while the
// caller holds idle connections. Prints "port:"; after a line on standard input ("the connections
// are held") "open:" (descriptors in use) and "free:" (how many the rest of the process could still
// open); then moves the clock by the read time-out and prints "open:" and "expired"; after another
// line it sends a request of its own and prints "reply:" with its status line.

#include "zq-api/http-server.h"
#include "zq-api/result.h"
#include "zq/asio/resource.h"
#include "zq/clock.h"
#include "zq/system.h"

#include "support/loopback.h"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

class InstantCallee : public zqApi::AsyncCallee {
public:
    void asyncInvoke(zqApi::HttpRequest&&, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) override {
        promise->result = zqApi::noContentResult();
    }
};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// Connects the client and sends a request; false when the connection fails.
bool sendRequest(int client, std::uint16_t port) {
    const sockaddr_in address = zqTest::loopbackAddress(port);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cout << "connect failed" << std::endl;
        return false;
    }
    const std::string request = "GET /x HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    return true;
}

std::vector<int> takeEveryDescriptor() {
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        taken.push_back(fd);
    return taken;
}

// A server on a port of the system's choice that answers every request with 204.
struct Served {
    boost::asio::io_context ioContext{1};
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context{data, ioContext, zq::system(), std::this_thread::get_id()};
    InstantCallee callee;
    std::unique_ptr<zqApi::HttpServer> server =
        zqApi::makeHttpServer(context.root(), {{{"127.0.0.1", 0}}}, ioContext, callee);
    std::uint16_t port = server->acceptor().localEndpoint().port;
};

int exhausted() {
    Served served;
    auto& ioContext = served.ioContext;

    // The client's descriptor is taken before there are none left.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A few descriptors above the highest one in use, whatever the parent left open.
    int highest = client;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    limit.rlim_cur = rlim_t(highest) + 8;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::vector<int> filler = takeEveryDescriptor();

    if (!sendRequest(client, served.port))
        return 1;

    const double before = cpuSeconds();
    ioContext.run_for(std::chrono::seconds(1));
    const double used = cpuSeconds() - before;
    std::cout << "exhausted:" << (readable(client) ? "no" : "yes") << std::endl;
    std::cout << "busy:" << (used > 0.3 ? "yes" : "no") << " cpu:" << used << std::endl;

    for (int fd : filler)
        ::close(fd);
    for (int i = 0; i < 100 && !readable(client); ++i)
        ioContext.run_for(std::chrono::milliseconds(50));

    std::string reply;
    char buffer[1024];
    for (ssize_t n; readable(client) && (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, size_t(n));
        ioContext.poll();
    }
    std::cout << "reply:" << statusLine(reply) << std::endl;
    ::close(client);
    return 0;
}

// -1 when not even the directory can be opened.
long openDescriptors() {
    std::error_code ec;
    long n = -1; // the iterator's own
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

std::size_t freeDescriptors() {
    const std::vector<int> taken = takeEveryDescriptor();
    for (int fd : taken)
        ::close(fd);
    return taken.size();
}

// Runs what is ready until nothing is. Each turn counts as the mocked clock advancing (by nothing),
// which keeps its guard against a loop that waits for ever from firing.
void settle(boost::asio::io_context& ioContext) {
    for (int quiet = 0; quiet < 3;) {
        quiet = ioContext.poll_one() ? 0 : quiet + 1;
        zq::ClockMocker::advance(std::chrono::seconds(0));
    }
}

int idle() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    zq::ClockMocker mocker;
    Served served; // its connection cap follows the limit
    auto& ioContext = served.ioContext;
    std::cout << "port:" << served.port << std::endl;

    std::string line;
    std::getline(std::cin, line);
    settle(ioContext);
    std::cout << "open:" << openDescriptors() << std::endl;
    std::cout << "free:" << freeDescriptors() << std::endl;

    zq::ClockMocker::advance(std::chrono::seconds(10));
    settle(ioContext);
    std::cout << "open:" << openDescriptors() << std::endl;
    std::cout << "expired" << std::endl;

    std::getline(std::cin, line);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!sendRequest(client, served.port))
        return 1;
    std::string reply;
    char buffer[1024];
    for (int turn = 0; turn < 10000 && reply.find("\r\n") == std::string::npos; ++turn) {
        settle(ioContext);
        for (ssize_t n; readable(client) && (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, size_t(n));
    }
    std::cout << "reply:" << statusLine(reply) << std::endl;
    ::close(client);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return argc > 1 && std::string(argv[1]) == "idle" ? idle() : exhausted();
}
