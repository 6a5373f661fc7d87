// Serves with the process out of file descriptors, then with descriptors free again.
// Prints "exhausted:yes|no", "busy:yes|no" (CPU time while a connection waited for a descriptor)
// and "reply:" with the status line the client finally got.

#include "zq-api/http-server.h"
#include "zq-api/result.h"
#include "zq/asio/resource.h"
#include "zq/system.h"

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

} // namespace

int main() {
    boost::asio::io_context ioContext{1};
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context(data, ioContext, zq::system(), std::this_thread::get_id());
    InstantCallee callee;
    auto server = zqApi::makeHttpServer(context.root(), {{{"127.0.0.1", 0}}}, ioContext, callee);
    const auto port = server->acceptor().localEndpoint().port;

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
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        filler.push_back(fd);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::cout << "connect failed" << std::endl;
        return 1;
    }
    const std::string request = "GET /x HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);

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
    std::cout << "reply:" << reply.substr(0, reply.find("\r\n")) << std::endl;
    ::close(client);
    return 0;
}
