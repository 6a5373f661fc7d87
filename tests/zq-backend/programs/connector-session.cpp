// A whole connector session in one process, against the mini backend on our TLS WebSocket server:
// handshake, a relayed request, pings, a dropped connection and a reconnect, a handshake again and a
// "close" from the backend. argv[1], argv[2]: the server's certificate and key files; argv[3]: the
// System's base directory (its store may hold the connector's settings). The client trusts what
// SSL_CERT_FILE names; logging as ZQ_LOG says. Prints "connections <n>" and exits 0 when all went.

#include "../fakes.h"
#include "../mini-backend.h"

#include "zq-api/event.h"
#include "zq-backend/connector.h"
#include "zq-net/wss-client.h"
#include "zq/asio/resource-base.h"
#include "zq/system.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace {

boost::asio::io_context io;

// Runs the loop until the condition holds; false after 30 s.
bool runUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    std::unique_ptr<zq::System> system = zq::makeSystem(zq::System::Dirs{argv[3], "/usr/share"});
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context{data, io, *system, std::this_thread::get_id()};
    int connections = 0;
    bool ok = true;
    {
        boost::asio::ssl::context serverTls{boost::asio::ssl::context::tls_server};
        serverTls.use_certificate_chain_file(argv[1]);
        serverTls.use_private_key_file(argv[2], boost::asio::ssl::context::pem);
        zqTest::MiniBackend backend{context.root(), serverTls};
        auto clientTls = zqNet::systemClientSslContext();
        auto client = zqNet::makeWSSClient(context.root(), {backend.url()}, *clientTls);
        zqTest::FakeHook hook;
        auto hub = zqApi::makeEventHub(context.root());
        auto connector = zqBackend::makeConnector(context.root(), "connector", *client, hook, *hub);
        auto& resource = dynamic_cast<zq::asio::ResourceBase&>(*connector);

        connector->setActive(true);
        ok = ok && runUntil([&] { return connector->isConnected(); });
        connections += ok;

        bool answered = false;
        zqApi::HttpRequest request{"/backend/echo", {zqApi::HttpMethod::POST, zq::parseJsonFragment("[1]"), "", {}}, {}};
        connector->asyncInvoke(std::move(request), std::make_unique<zq::Promise<zqApi::HttpResult>>(
                                                       io, [&](std::optional<zqApi::HttpResult> result) {
                                                           answered = result && result->status == 200;
                                                       }));
        ok = ok && runUntil([&] { return answered; });

        // The connection of the last handshake, which a slow machine's pong timeout may have renewed.
        const auto last = [&]() -> zqTest::MiniBackend::Peer& { return *backend.peers.back(); };
        const auto pings = [&] {
            std::size_t n = 0;
            for (const auto& m : last().received)
                n += bool(m.ping);
            return n;
        };
        ok = ok && runUntil([&] { return pings() >= 1; });

        // The backend drops the connection; a reconnect without back-off follows.
        last().writer = nullptr;
        last().stream = nullptr;
        ok = ok && runUntil([&] { return !connector->isConnected(); });
        resource.inside()->actions[1].run(resource);
        ok = ok && runUntil([&] { return connector->isConnected(); });
        connections += ok;

        zqBackend::Message close;
        close.close = zqBackend::Close{"bye", {}, false};
        if (ok)
            backend.send(last(), close);
        ok = ok && runUntil([&] { return !connector->isConnected(); });
        ok = ok && connector->lastDisconnectReason().find("closeMessage:") != std::string::npos;

        connector->setActive(false);
        connector.reset();
        hub.reset();
        client.reset();
        io.restart();
        io.poll();
    }
    io.restart();
    io.poll();
    std::cout << "connections " << connections << std::endl;
    return ok ? 0 : 1;
}
