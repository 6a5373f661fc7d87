/*
 * Tests the TCP acceptor made by makeTcpAcceptor on the fixture's event loop. It covers
 * numeric-only binding, the port reported for port 0, the Endpoint record's JSON form, and how a
 * stored /tcpAcceptor entry overrides the argument. It also covers the accept loop started by
 * asyncRun, including pausing, a throwing handler and destruction while an accept is pending.
 * Clients are blocking sockets on a separate io_context that is never run. A connect returns once
 * the kernel has queued the connection in the backlog, whether or not the acceptor is accepting.
 * The tests then run the loop until the handler has seen the sockets they expect.
 */
#include "zq-net/tcp-acceptor.h"

#include "support/event-loop.h"
#include "support/log-capture.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using testing::HasSubstr;
using testing::StartsWith;
using tcp = boost::asio::ip::tcp;

namespace zqNet {
namespace {

class TcpAcceptorTest : public zqTest::EventLoopTest {
protected:
    // Port 0 by default, so each test binds a free port and reads the chosen one back from
    // localEndpoint.
    std::unique_ptr<TcpAcceptor> make(const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
        return makeTcpAcceptor(loop.root(), TcpAcceptorConfig{Endpoint{address, port}});
    }

    // A blocking client on its own io_context; the kernel completes the connection from the backlog.
    tcp::socket connect(std::uint16_t port) {
        // m_clientContext is never run, because the blocking connect needs no event loop.
        tcp::socket socket(m_clientContext);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        return socket;
    }

    boost::asio::io_context m_clientContext;
};

// /proc/net/if_inet6 lists the IPv6 addresses of the interfaces. A missing or empty file means the
// IPv6 binds are not tried.
bool ipv6Available() {
    std::ifstream file("/proc/net/if_inet6");
    return file && file.peek() != std::ifstream::traits_type::eof();
}

TEST_F(TcpAcceptorTest, PortZeroReportsTheChosenPort) {
    auto acceptor = make();
    const Endpoint local = acceptor->localEndpoint();
    EXPECT_EQ(local.address, "127.0.0.1");
    EXPECT_NE(local.port, 0);
    EXPECT_EQ(acceptor->localAsioEndpoint().port(), local.port);
    // makeEndpoint on the asio endpoint must round-trip to the reported Endpoint.
    EXPECT_EQ(makeEndpoint(acceptor->localAsioEndpoint()), local);
}

TEST_F(TcpAcceptorTest, NumericAddressesOnly) {
    std::vector<std::string> accepted = {"127.0.0.1", "0.0.0.0"};
    if (ipv6Available())
        accepted.insert(accepted.end(), {"::1", "::"});
    for (const auto& address : accepted) {
        SCOPED_TRACE(address);
        EXPECT_NO_THROW(make(address));
    }
    // Host names, the empty string and malformed addresses are not resolved. Each of them fails
    // with invalid_argument.
    for (const std::string address : {"localhost", "", "127.0.0.256", "1.2.3"}) {
        SCOPED_TRACE(address);
        try {
            make(address);
            ADD_FAILURE();
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
        }
    }
}

TEST_F(TcpAcceptorTest, EndpointRecord) {
    const Endpoint endpoint{"127.0.0.1", 8089};
    std::ostringstream os;
    os << TcpAcceptorConfig{endpoint};
    EXPECT_EQ(os.str(), R"({"endpoint":{"address":127.0.0.1,"port":8089}})");
    // A port given as a JSON string is accepted. 65536 does not fit a 16-bit port, so it throws.
    EXPECT_EQ(zq::fromJson<Endpoint>(R"({"address":"::1","port":"8089"})"), (Endpoint{"::1", 8089}));
    EXPECT_THROW(zq::fromJson<Endpoint>(R"({"port":65536})"), zq::Exception);
    EXPECT_EQ(makeEndpoint(tcp::endpoint(boost::asio::ip::make_address("::1"), 7)), (Endpoint{"::1", 7}));
    EXPECT_EQ(endpoint.toAsio(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8089));
}

TEST_F(TcpAcceptorTest, StoredEntryReplacesTheArgumentWhole) {
    loop.storeConf("/tcpAcceptor", R"({"endpoint":{"port":9000}})");
    try {
        make();
        ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
    }
}

TEST_F(TcpAcceptorTest, UnreadableStoredEntryKeepsTheArgument) {
    loop.storeConf("/tcpAcceptor", R"({"endpoint":{"address":"127.0.0.1","port":70000}})");
    zqTest::LogCapture capture;
    auto acceptor = make();
    EXPECT_EQ(acceptor->localEndpoint().address, "127.0.0.1");
    EXPECT_TRUE(capture.contains("Narrowing error."));
}

TEST_F(TcpAcceptorTest, SecondAcceptorOnTheSameEndpointFailsAtBind) {
    auto first = make();
    const auto port = first->localEndpoint().port;
    // This open connection to the first acceptor is still alive when the rebind below happens.
    auto client = connect(port);
    try {
        make("127.0.0.1", port);
        ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
        EXPECT_THAT(e.what(), StartsWith("bind: "));
    }
    first.reset();
    // The bind succeeds again once the first acceptor is gone, even with the accepted-side
    // connection still lingering.
    EXPECT_NO_THROW(make("127.0.0.1", port)); // address reuse, while the old connection lingers
}

TEST_F(TcpAcceptorTest, ConnectionsWaitingBeforeRunAreHandedOverInOrder) {
    auto acceptor = make();
    const auto port = acceptor->localEndpoint().port;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(connect(port));
    // No handler is set yet, so polling accepts nothing and the three connections stay queued.
    loop.poll();

    std::vector<std::uint16_t> peerPorts;
    std::vector<tcp::socket> accepted;
    acceptor->asyncRun([&](tcp::socket&& socket) {
        peerPorts.push_back(socket.remote_endpoint().port());
        accepted.push_back(std::move(socket));
    });
    ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 3; }));
    // The order is checked by matching each accepted peer port to the local port of the client
    // made at the same position.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peerPorts[i], clients[i].local_endpoint().port());
}

// The second asyncRun throws on the !m_running condition, yet the next connection reaches its
// handler (second == 1) and never the first one.
TEST_F(TcpAcceptorTest, SecondRunThrowsAndItsHandlerTakesOver) {
    auto acceptor = make();
    const auto port = acceptor->localEndpoint().port;
    int first = 0;
    int second = 0;
    acceptor->asyncRun([&](tcp::socket&& socket) {
        tcp::socket taken(std::move(socket));
        ++first;
    });
    try {
        acceptor->asyncRun([&](tcp::socket&& socket) {
            tcp::socket taken(std::move(socket));
            ++second;
        });
        ADD_FAILURE();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), StartsWith("condition:!m_running "));
    }
    auto client = connect(port);
    ASSERT_TRUE(loop.runUntil([&] { return second == 1; }));
    EXPECT_EQ(first, 0);
}

TEST_F(TcpAcceptorTest, DestroyedWhilePendingCallsNothing) {
    zqTest::LogCapture capture;
    capture.raise("zqNetTcpAcceptor", zq::LogSeverity::debug);
    auto acceptor = make();
    int calls = 0;
    acceptor->asyncRun([&](tcp::socket&&) { ++calls; });
    loop.poll();
    // Destroying the acceptor cancels the pending accept.
    acceptor.reset();
    // Entries up to the reset are discarded, so only what comes after the destruction is checked:
    // no handler call and no acceptor log at debug level.
    capture.clear();
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture.entries("zqNetTcpAcceptor").empty());
}

// A throwing handler is logged once as "Socket handler failed." and accepting goes on to the next
// connection.
TEST_F(TcpAcceptorTest, AHandlerThatThrowsDoesNotStopAccepting) {
    zqTest::LogCapture capture;
    auto acceptor = make();
    const auto port = acceptor->localEndpoint().port;
    int calls = 0;
    // The first socket is left in place: the acceptor closes it before accepting the next one.
    acceptor->asyncRun([&](tcp::socket&& socket) {
        if (++calls == 1)
            throw std::runtime_error("Handler broke.");
        tcp::socket taken(std::move(socket));
    });
    auto firstClient = connect(port);
    ASSERT_TRUE(loop.runUntil([&] { return calls == 1; }));
    auto secondClient = connect(port);
    ASSERT_TRUE(loop.runUntil([&] { return calls == 2; }));
    EXPECT_EQ(capture.count("Socket handler failed. e:Handler broke."), 1u);

    char byte;
    boost::system::error_code ec;
    // The first socket was never moved out of the handler, so the acceptor closed it and the
    // client reads end of stream.
    boost::asio::read(firstClient, boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof); // closed by the acceptor
}

TEST_F(TcpAcceptorTest, PausedConnectionsWaitInTheBacklog) {
    zqTest::LogCapture capture;
    auto acceptor = make();
    const auto port = acceptor->localEndpoint().port;
    std::vector<tcp::socket> clients;
    std::vector<tcp::socket> accepted;
    // Before asyncRun resuming starts nothing.
    acceptor->setPaused(true);
    acceptor->setPaused(false);
    clients.push_back(connect(port));
    // This client waits in the backlog until asyncRun below takes it first.
    loop.runFor(std::chrono::milliseconds(20));

    acceptor->asyncRun([&](tcp::socket&& socket) {
        accepted.push_back(std::move(socket));
        // Pausing from inside the handler after the first socket leaves the next two clients in
        // the backlog; fifty milliseconds later, still only one is accepted.
        if (accepted.size() == 1)
            acceptor->setPaused(true); // as a server at its connection cap does
    });
    clients.push_back(connect(port));
    clients.push_back(connect(port));
    ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 1; }));
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(accepted.size(), 1u);
    // Resuming takes the two waiting connections, bringing the total to three.
    acceptor->setPaused(false);
    ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 3; }));

    // Paused with an accept pending, resumed before its cancellation completes: still one accept.
    acceptor->setPaused(true);
    acceptor->setPaused(false);
    clients.push_back(connect(port));
    ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 4; }));
    // Here the poll lets the cancellation complete before the next client connects, so that client
    // stays queued until the resume.
    acceptor->setPaused(true);
    loop.poll();
    clients.push_back(connect(port));
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(accepted.size(), 4u);
    acceptor->setPaused(false);
    ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 5; }));
    // All five were accepted in connect order, despite two pause cycles.
    for (std::size_t i = 0; i < accepted.size(); ++i)
        EXPECT_EQ(accepted[i].remote_endpoint().port(), clients[i].local_endpoint().port());
    // Neither cancelled accept was logged as a failure.
    EXPECT_EQ(capture.count("Accept failed"), 0u);
    EXPECT_EQ(capture.count("Socket handler failed."), 0u);
}

} // namespace
} // namespace zqNet
