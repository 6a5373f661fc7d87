// The HTTP server with a callee that answers at once, for bench/http-server.sh.
// Usage: http-bench-server [port]; prints the bound port on standard output, then serves until killed.

#include "zq-api/http-server.h"
#include "zq-api/result.h"
#include "zq/asio/resource.h"
#include "zq/json.h"
#include "zq/system.h"

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

class InstantCallee : public zqApi::AsyncCallee {
public:
    InstantCallee() : m_body(zq::parseJsonFragment(R"({"ok":true})")) {}

    void asyncInvoke(zqApi::HttpRequest&&, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) override {
        promise->result = zqApi::HttpResult{200, m_body, {}};
    }

private:
    zq::JsonFragment m_body;
};

} // namespace

int main(int argc, char** argv) {
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    boost::asio::io_context ioContext{1};
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context(data, ioContext, zq::system(), std::this_thread::get_id());
    InstantCallee callee;
    auto server = zqApi::makeHttpServer(context.root(), {{{"127.0.0.1", port}}}, ioContext, callee);
    std::cout << server->acceptor().localEndpoint().port << std::endl;
    ioContext.run();
}
