// The connector against real TLS WebSocket backends on loopback: the mini backend on our own
// server, and a backend written with Python's websockets package.

#include "zq-backend/connector.h"

#include "fakes.h"
#include "mini-backend.h"
#include "support/event-loop.h"
#include "support/process.h"
#include "support/test-certs.h"
#include "support/python-peer.h"

#include "zq-api/event.h"
#include "zq-api/result.h"
#include "zq-net/wss-client.h"
#include "zq/json.h"

#include <boost/asio/ssl/context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const zqTest::TestCertificates& certs() {
    return zqTest::TestCertificates::instance();
}

// Short, so that pings come soon. An attempt must be authenticated within one period, and under the
// emulator on a loaded machine the first handshake of a process takes up to 4 s.
const std::chrono::milliseconds keepAlive = zqTest::underEmulator() ? 10s : 500ms;
// Long enough for a connection (one dropped attempt and the next) or for two pings.
const std::chrono::milliseconds patience = 3 * keepAlive + 5s;

std::string keepAliveConf() {
    return R"({"keepAlivePeriod": )" + std::to_string(keepAlive.count() / 1000.0) + "}";
}

class ConnectorWssTest : public zqTest::EventLoopTest {
protected:
    static void SetUpTestSuite() { setenv("SSL_CERT_FILE", certs().caFile().c_str(), 1); }

    ~ConnectorWssTest() override {
        connector.reset();
        client.reset();
        loop.runFor(20ms);
    }

    void make(const std::string& url) {
        client = zqNet::makeWSSClient(loop.root(), {std::string(url)}, *clientTls);
        connector = zqBackend::makeConnector(loop.root(), "connector", *client, hook, *hub);
    }

    // The result of a local request relayed through the connector.
    std::optional<zqApi::HttpResult> relay(const std::string& path, const char* content) {
        bool done = false;
        std::optional<zqApi::HttpResult> outcome;
        zqApi::HttpRequest request{path, {zqApi::HttpMethod::POST, zq::parseJsonFragment(content), "", {}}, {}};
        connector->asyncInvoke(std::move(request), std::make_unique<zq::Promise<zqApi::HttpResult>>(
                                                       loop.ioContext(), [&](std::optional<zqApi::HttpResult> r) {
                                                           done = true;
                                                           outcome = std::move(r);
                                                       }));
        EXPECT_TRUE(loop.runUntil([&] { return done; }));
        return outcome;
    }

    void emit(const char* type) {
        hub->emitEvent(zq::Box<zqApi::Event>(zqApi::Event{type, "/e", zq::parseJsonFragment(R"({"v":2})")}));
    }

    std::shared_ptr<boost::asio::ssl::context> clientTls = zqNet::systemClientSslContext();
    zqTest::FakeHook hook;
    std::unique_ptr<zqApi::EventHub> hub = zqApi::makeEventHub(loop.root());
    std::unique_ptr<zqNet::MessageStreamClient> client;
    std::unique_ptr<zqBackend::Connector> connector;
};

TEST_F(ConnectorWssTest, WorksWithOurServer) {
    boost::asio::ssl::context serverTls{boost::asio::ssl::context::tls_server};
    serverTls.use_certificate_chain_file(certs().localhost().cert);
    serverTls.use_private_key_file(certs().localhost().key, boost::asio::ssl::context::pem);
    zqTest::MiniBackend backend{loop.root(), serverTls};
    loop.storeConf("/connector", keepAliveConf());
    make(backend.url());
    connector->setActive(true);
    ASSERT_TRUE(loop.runUntil([&] { return connector->isConnected(); }, patience));
    // The connection that authenticated is the last: the first check may have dropped an attempt.
    const std::size_t connections = backend.peers.size();
    zqTest::MiniBackend::Peer& peer = *backend.peers.back();
    ASSERT_FALSE(peer.received.empty());
    ASSERT_TRUE(peer.received[0].authenticate);
    EXPECT_EQ(peer.received[0].authenticate->secret, hook.credentials.secret);

    // A backend request is served by the hook and answered with the same id.
    const auto request = [&](const char* id) {
        zqBackend::Message message;
        message.request = zqBackend::Request{id, "/v1/apartment/test/x", {}};
        backend.send(peer, message);
    };
    const auto responded = [&](const char* id) {
        return [&peer, id] {
            for (const auto& m : peer.received)
                if (m.response && m.response->id.text() == id)
                    return true;
            return false;
        };
    };
    request("b7");
    ASSERT_TRUE(loop.runUntil(responded("b7")));
    for (const auto& m : peer.received)
        if (m.response) {
            EXPECT_EQ(m.response->id.text(), "b7");
            EXPECT_EQ(m.response->result.status, 200);
            EXPECT_EQ(zq::toJson(m.response->result.content), R"("\/v1\/apartment\/test\/x")");
        }

    // A local request goes to the backend without the prefix and comes back with its result.
    const auto result = relay("/backend/echo", R"({"a":[1,2]})");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(zq::toJson(result->content), R"({"a":[1,2]})");

    // Pings are answered, so the connection stays.
    const auto pings = [&] {
        int n = 0;
        for (const auto& m : peer.received)
            n += bool(m.ping);
        return n;
    };
    ASSERT_TRUE(loop.runUntil([&] { return pings() >= 2; }, patience));
    EXPECT_TRUE(connector->isConnected());
    EXPECT_EQ(backend.peers.size(), connections);

    // A subscribed event reaches the backend. The connector reads in order: once the request sent
    // after the subscription is answered, it holds the subscription.
    zqBackend::Message subscribe;
    subscribe.subscribe = zqBackend::Subscribe{"t", std::chrono::seconds(600)};
    backend.send(peer, subscribe);
    request("b8");
    ASSERT_TRUE(loop.runUntil(responded("b8")));
    emit("t");
    const auto events = [&] {
        int n = 0;
        for (const auto& m : peer.received)
            n += bool(m.event);
        return n;
    };
    ASSERT_TRUE(loop.runUntil([&] { return events() == 1; }));

    // "close" from the backend drops the connection; the action "reconnect" skips the back-off.
    zqBackend::Message close;
    close.close = zqBackend::Close{"maintenance", {}, false};
    backend.send(peer, close);
    ASSERT_TRUE(loop.runUntil([&] { return !connector->isConnected(); }));
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("closeMessage:{\"reason\":maintenance}"));
    auto& resource = dynamic_cast<zq::asio::ResourceBase&>(*connector);
    resource.inside()->actions[1].run(resource);
    ASSERT_TRUE(loop.runUntil([&] { return connector->isConnected(); }, patience));
    EXPECT_EQ(backend.peers.size(), connections + 1);
    EXPECT_TRUE(loop.runUntil([&] { return peer.closed; }));

    // Other threads may relay and switch off; the work moves onto the loop.
    std::optional<zqApi::HttpResult> fromThread;
    bool done = false;
    std::thread([&] {
        zqApi::HttpRequest request{"/backend/t", {zqApi::HttpMethod::PUT, zq::parseJsonFragment("7"), "", {}}, {}};
        connector->asyncInvoke(std::move(request), std::make_unique<zq::Promise<zqApi::HttpResult>>(
                                                       loop.ioContext(), [&](std::optional<zqApi::HttpResult> r) {
                                                           done = true;
                                                           fromThread = std::move(r);
                                                       }));
    }).join();
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    ASSERT_TRUE(fromThread);
    EXPECT_EQ(zq::toJson(fromThread->content), "7");
    std::thread([&] { connector->setActive(false); }).join();
    ASSERT_TRUE(loop.runUntil([&] { return !connector->isConnected(); }));
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("(De)activated."));
}

// The secret never reaches standard error with every channel at debug, over a whole session.
TEST_F(ConnectorWssTest, SecretNeverReachesStandardError) {
    loop.storeConf("/connector", keepAliveConf());
    auto result = zqTest::runProcess(
        {zqTest::testProgram("connector-session"), certs().localhost().cert, certs().localhost().key,
         loop.dir().path()},
        {{{"ZQ_LOG", "D"}, {"SSL_CERT_FILE", certs().caFile()}}, "", 120});
    EXPECT_EQ(0, result.exitCode) << result.err.substr(result.err.size() > 4000 ? result.err.size() - 4000 : 0);
    EXPECT_EQ("connections 2\n", result.out);
    EXPECT_THAT(result.err, HasSubstr("Write authenticate"));
    EXPECT_THAT(result.err, HasSubstr(R"("secret":"***")"));
    EXPECT_EQ(std::string::npos, result.err.find(zqTest::FakeHook().credentials.secret));
}

// A backend that is not ours: Python's websockets package.
TEST_F(ConnectorWssTest, WorksWithAPythonBackend) {
    zqTest::PythonPeer peer{"backend-peer.py", {certs().localhost().cert, certs().localhost().key}};
    std::vector<std::string> lines;
    const auto saw = [&](const std::string& start) {
        return [&, start] {
            if (auto line = peer.readLine(5ms))
                lines.push_back(*line);
            for (const auto& line : lines)
                if (line.rfind(start, 0) == 0)
                    return true;
            return false;
        };
    };
    loop.storeConf("/connector", keepAliveConf());
    make("wss://localhost:" + std::to_string(peer.port()) + "/zqs");
    connector->setActive(true);
    ASSERT_TRUE(loop.runUntil([&] { return connector->isConnected(); }, patience));
    ASSERT_TRUE(loop.runUntil(saw("authenticate client-7")));

    // Its request, served by the hook, and the subscription it sent.
    ASSERT_TRUE(loop.runUntil(saw("response ")));
    EXPECT_THAT(lines, testing::Contains(R"(response {"id": "b1", "result": {"content": "/v1/apartment/test/ping", "status": 200}})"));
    emit("t");
    ASSERT_TRUE(loop.runUntil(saw("event ")));
    EXPECT_THAT(lines, testing::Contains(R"(event {"data": {"v": 2}, "path": "/e", "type": "t"})"));

    const auto result = relay("/backend/v1/x", "[true]");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(zq::toJson(result->content), "[true]");
    EXPECT_TRUE(loop.runUntil(saw("request /v1/x")));

    ASSERT_TRUE(loop.runUntil(saw("ping 2"), patience));
    EXPECT_TRUE(connector->isConnected());

    // Refused credentials: its "close" blocks the next attempt.
    hook.credentials.client = "blocked";
    auto& resource = dynamic_cast<zq::asio::ResourceBase&>(*connector);
    resource.inside()->actions[1].run(resource);
    ASSERT_TRUE(loop.runUntil(saw("authenticate blocked"), patience));
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return connector->lastDisconnectReason().find("closeMessage:{\"reason\":blocked,\"blockedFor\":30}") !=
                   std::string::npos;
        },
        patience));
    EXPECT_FALSE(connector->isConnected());
}

} // namespace
