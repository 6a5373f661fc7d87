/*
 * Tests the websocket acceptors, plain from makeWSAcceptor and TLS from makeWSSAcceptor, each
 * built on a TcpAcceptor. Every accepted connection becomes a MessageStream session that is handed
 * to Owner, which, when run is set, runs it and echoes each message it reads. Clients are the
 * library's own WSS client (through connectTls and ClientJournal), a Python websockets script, and
 * RawClient, a blocking socket for malformed, partial or reset connections. Each test drives the
 * loop until a journal reaches a count. It then checks open and close counts, the error codes
 * passed to close hooks, the captured log and what a raw client reads before the end of the
 * stream.
 */
#include "zq-net/ws-server.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/loopback.h"
#include "support/test-certs.h"

#include "zq-net/tcp-acceptor.h"
#include "zq-net/wss-client.h"
#include "zq/exception.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::system::error_code;
using testing::HasSubstr;

// A raw TCP client on 127.0.0.1, blocking; reads wait at most two seconds.
class RawClient {
public:
    // AF_INET uses the loopbackAddress helper; any other family connects to IPv6 ::1. A throwing
    // constructor runs no destructor, so the descriptor is closed here before the throw.
    explicit RawClient(unsigned short port, int family = AF_INET) {
        m_fd = ::socket(family, SOCK_STREAM, 0);
        if (m_fd < 0)
            throw std::runtime_error("socket");
        int rc;
        if (family == AF_INET) {
            const sockaddr_in address = zqTest::loopbackAddress(port);
            rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        if (rc != 0) {
            ::close(m_fd);
            throw std::runtime_error("connect");
        }
    }
    ~RawClient() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& data) {
        for (std::size_t done = 0; done < data.size();) {
            // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of
            // a SIGPIPE.
            const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return; // the server may already have closed: what it answered is what counts
            done += std::size_t(n);
        }
    }

    // Everything up to the end of the stream; nullopt when the stream is still open after the wait.
    std::optional<std::string> readToEnd() {
        std::string data;
        for (;;) {
            // Each wait is at most 2000 ms, and a timeout or a poll error gives nullopt. Once the
            // socket is readable, a recv of 0 or an error ends the read with the data so far, so
            // "" means closed with nothing sent.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return data;
            data.append(buffer, std::size_t(n));
        }
    }

    // Closes with a reset instead of an orderly end.
    void reset() {
        // Linger on with a zero timeout makes close send a reset. Setting m_fd to -1 keeps the
        // destructor from closing the descriptor twice.
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// The acceptor's owner: runs every accepted stream at once and echoes what it reads.
struct Owner {
    struct Stream {
        // opened counts calls of the open hook. closed collects every code the close hook
        // receives, so a second call would show up as a second element.
        int opened = 0;
        std::vector<error_code> closed;
        std::vector<std::string> received;
        // Last, so that it closes the stream while the journal above still exists.
        zqNet::ClosePtr<zqNet::MessageStream> stream;
    };
    // unique_ptr keeps each Stream at a fixed address while the vector grows, because the hooks
    // and echo capture raw pointers and references to it.
    std::vector<std::unique_ptr<Stream>> streams;
    // When run is false, streams are stored but left in init (SecondRunThrows,
    // Ipv6PeerGivesNormalizedId).
    bool run = true;
    // When keep is false, the handed-over stream is not taken
    // (SessionNotKeptByOwnerIsClosedAtOnce).
    bool keep = true;

    zqNet::MessageStreamAcceptorHooks hooks() {
        return {[this](zqNet::ClosePtr<zqNet::MessageStream>&& stream) {
            if (!keep)
                return;
            auto entry = std::make_unique<Stream>();
            Stream* s = entry.get();
            s->stream = std::move(stream);
            streams.push_back(std::move(entry));
            if (run)
                s->stream->asyncRun({[this, s] {
                                         ++s->opened;
                                         echo(*s);
                                     },
                                     [s](error_code ec) { s->closed.push_back(ec); }});
        }};
    }

    void echo(Stream& s) {
        // The loop reads, records, writes back and reads again only after a successful write. Any
        // error ends it silently, and the close hook reports the end.
        s.stream->asyncRead([this, &s](error_code ec, std::string&& text) {
            if (ec)
                return;
            s.received.push_back(text);
            s.stream->asyncWrite(std::move(text), [this, &s](error_code ec) {
                if (!ec)
                    echo(s);
            });
        });
    }

    // This is a sum across all streams, which tests wait on to learn that one more session has
    // ended.
    std::size_t closedCount() const {
        std::size_t n = 0;
        for (const auto& s : streams)
            n += s->closed.size();
        return n;
    }
};

// A client stream of ours (the TLS client) and what its owner saw.
struct ClientJournal {
    int opened = 0;
    std::vector<error_code> closed;

    zqNet::MessageStreamHooks hooks() {
        return {[this] { ++opened; }, [this](error_code ec) { closed.push_back(ec); }};
    }
};

class WsServerTest : public zqTest::EventLoopTest {
protected:
    static void SetUpTestSuite() {
        // Points the default certificate file at the test CA before any test runs, so the client
        // can verify the localhost certificate.
        setenv("SSL_CERT_FILE", zqTest::TestCertificates::instance().caFile().c_str(), 1);
    }

    WsServerTest() {
        const auto& pair = zqTest::TestCertificates::instance().localhost();
        serverTls.use_certificate_chain_file(pair.cert);
        serverTls.use_private_key_file(pair.key, boost::asio::ssl::context::pem);
    }

    // Also stores the chosen port in `port`, which connectTls and RawClient use. A second call
    // overwrites it, so FloodOfBadClients saves each port first.
    std::unique_ptr<zqNet::TcpAcceptor> makeTcpAcceptor(const std::string& address = "127.0.0.1") {
        auto tcp = zqNet::makeTcpAcceptor(loop.root(), zqNet::TcpAcceptorConfig{{address, 0}});
        port = tcp->localEndpoint().port;
        return tcp;
    }

    zqNet::WebsocketAcceptorHooks upgradeHooks() {
        // Records every upgrade target. Throwing refuses the upgrade, as
        // RefusingUpgradeHookClosesWithoutAnswer expects.
        return {[this](zqNet::WebsocketUpgradeRequest& request) {
            targets.push_back(std::string(request.target()));
            if (refuse)
                throw std::runtime_error("refused by test");
        }};
    }

    void startPlain() {
        acceptor = zqNet::makeWSAcceptor(loop.root(), makeTcpAcceptor(), upgradeHooks());
        acceptor->asyncRun(owner.hooks());
    }

    void startTls() {
        acceptor = zqNet::makeWSSAcceptor(loop.root(), makeTcpAcceptor(), serverTls, upgradeHooks());
        acceptor->asyncRun(owner.hooks());
    }

    // A stream of our TLS client to the acceptor, run with the journal's hooks.
    zqNet::ClosePtr<zqNet::MessageStream> connectTls(ClientJournal& journal) {
        // The client is made once, on the first call, with the value `port` had at that time.
        // Later calls reuse it.
        if (!client)
            client = zqNet::makeWSSClient(
                loop.root(), zqNet::WSSClientConfig{"wss://127.0.0.1:" + std::to_string(port) + "/events"}, *clientTls);
        auto stream = client->asyncConnect();
        stream->asyncRun(journal.hooks());
        return stream;
    }

    // Writes and reads back the echo.
    std::string roundTrip(zqNet::MessageStream& stream, const std::string& text) {
        std::optional<std::string> answer;
        // The read is issued only after a successful write. The three failure strings tell the
        // write, the read and the loop's timeout apart.
        stream.asyncWrite(std::string(text), [&](error_code ec) {
            if (ec) {
                answer = "write failed";
                return;
            }
            stream.asyncRead([&](error_code ec, std::string&& received) { answer = ec ? "read failed" : received; });
        });
        EXPECT_TRUE(loop.runUntil([&] { return answer.has_value(); }));
        return answer.value_or("timed out");
    }

    // A good client is served start to end.
    void expectServesTlsClient() {
        ClientJournal journal;
        auto stream = connectTls(journal);
        // Also stops on a close, so a failed connection ends the wait at once instead of timing
        // out.
        ASSERT_TRUE(loop.runUntil([&] { return journal.opened == 1 || !journal.closed.empty(); }));
        ASSERT_EQ(journal.opened, 1);
        EXPECT_EQ(roundTrip(*stream, "still here"), "still here");
    }

    boost::asio::ssl::context serverTls{boost::asio::ssl::context::tls_server};
    std::shared_ptr<boost::asio::ssl::context> clientTls = zqNet::systemClientSslContext();
    unsigned short port = 0;
    bool refuse = false;
    std::vector<std::string> targets;
    // owner and targets come before acceptor and client, so those two are destroyed first, while
    // the objects their hooks point at still exist.
    Owner owner;
    std::unique_ptr<zqNet::MessageStreamAcceptor> acceptor;
    std::unique_ptr<zqNet::MessageStreamClient> client;
};

TEST_F(WsServerTest, TlsClientExchangesMessages) {
    startTls();
    ClientJournal journal;
    auto stream = connectTls(journal);
    ASSERT_TRUE(loop.runUntil([&] { return journal.opened == 1 && owner.streams.size() == 1; }));
    EXPECT_EQ(roundTrip(*stream, "hello"), "hello");
    EXPECT_EQ(roundTrip(*stream, R"({"type":"power"})"), R"({"type":"power"})");
    EXPECT_EQ(roundTrip(*stream, ""), "");
    EXPECT_THAT(owner.streams[0]->received, testing::ElementsAre("hello", R"({"type":"power"})", ""));
    EXPECT_THAT(targets, testing::ElementsAre("/events"));
    EXPECT_EQ(owner.streams[0]->opened, 1);
    // The session path carries an id built from the peer address.
    EXPECT_THAT(owner.streams[0]->stream->path(), testing::StartsWith("/wssAcceptor/sessions/127-0-0-1-"));

    // The client goes: the server's read fails and its owner hears it once.
    stream = nullptr;
    ASSERT_TRUE(loop.runUntil([&] { return owner.closedCount() == 1; }));
    EXPECT_EQ(owner.streams[0]->closed.size(), 1u);
}

// The script needs the loop to be served, so the loop runs up to twenty seconds until the server
// sees the close, before the child's output is read.
TEST_F(WsServerTest, PlainServerWithForeignClient) {
    startPlain();
    const std::string script = "import asyncio, websockets\n"
                               "async def main():\n"
                               "    async with websockets.connect('ws://127.0.0.1:" +
                               std::to_string(port) +
                               "/plain') as ws:\n"
                               "        for text in ['one', 'two']:\n"
                               "            await ws.send(text)\n"
                               "            print(await ws.recv())\n"
                               "asyncio.run(main())\n";
    zqTest::TempDir dir;
    dir.write("client.py", script);
    // stderr is merged into the pipe, so a Python failure shows up in the assertion messages.
    FILE* child = ::popen(("/usr/bin/python3 " + dir.file("client.py") + " 2>&1").c_str(), "r");
    ASSERT_NE(child, nullptr);
    const bool closed = loop.runUntil([&] { return owner.closedCount() == 1; }, std::chrono::seconds(20));
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, child))
        output += buffer;
    // The child is reaped before any ASSERT can return from the test.
    const int status = ::pclose(child);
    ASSERT_TRUE(closed) << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "one\ntwo\n");
    ASSERT_EQ(owner.streams.size(), 1u);
    EXPECT_EQ(owner.streams[0]->opened, 1);
    EXPECT_THAT(owner.streams[0]->received, testing::ElementsAre("one", "two"));
    EXPECT_THAT(targets, testing::ElementsAre("/plain"));
    EXPECT_THAT(owner.streams[0]->stream->path(), testing::StartsWith("/wsAcceptor/sessions/127-0-0-1-"));
}

// A throwing upgrade hook closes the connection without an answer. The client never opens and gets
// a failing code. The server session closes with operation_aborted.
TEST_F(WsServerTest, RefusingUpgradeHookClosesWithoutAnswer) {
    zqTest::LogCapture capture;
    refuse = true;
    startTls();
    ClientJournal journal;
    auto stream = connectTls(journal);
    ASSERT_TRUE(loop.runUntil([&] { return !journal.closed.empty() && owner.closedCount() == 1; }));
    EXPECT_EQ(journal.opened, 0);
    EXPECT_TRUE(journal.closed[0]) << "the client sees the connection closed";
    EXPECT_EQ(owner.streams[0]->opened, 0);
    EXPECT_EQ(owner.streams[0]->closed[0], boost::asio::error::operation_aborted);
    EXPECT_TRUE(capture.contains("Websocket accept failed. e:refused by test"));
}

TEST_F(WsServerTest, PlainTcpClientOnTlsAcceptorFailsHandshakeAndServingGoesOn) {
    zqTest::LogCapture capture;
    startTls();
    RawClient raw(port);
    raw.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(loop.runUntil([&] { return owner.closedCount() == 1; }));
    // The failed handshake reaches the close hook as an SSL-category code.
    EXPECT_EQ(owner.streams[0]->closed[0].category(), boost::asio::error::get_ssl_category());
    EXPECT_TRUE(capture.contains("SSL handshake failed."));
    EXPECT_TRUE(raw.readToEnd().has_value()) << "the connection is closed";
    // The acceptor goes on serving a proper TLS client afterwards.
    expectServesTlsClient();
}

TEST_F(WsServerTest, BadRequestsAreAnsweredOrClosed) {
    struct Case {
        const char* name;
        std::string request;
        const char* log;
        const char* answer; // start of what the client reads before the end; "" for nothing
    };
    // A missing upgrade gets a 400 answer. An oversized head or a non-HTTP start is closed with
    // nothing written.
    const Case cases[] = {
        {"no upgrade", "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", "Websocket accept failed.", "HTTP/1.1 400"},
        {"head over 4096 bytes", "GET /plain HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4100, 'a') + "\r\n\r\n",
         "Http read failed.", ""},
        {"not HTTP", "\x16\x03\x01 garbage\r\n\r\n", "Http read failed.", ""},
    };
    startPlain();
    for (const Case& c : cases) {
        zqTest::LogCapture capture;
        // Sessions accumulate across cases on the one acceptor, so each case waits for one more
        // close than before it started.
        const std::size_t before = owner.closedCount();
        RawClient raw(port);
        raw.send(c.request);
        ASSERT_TRUE(loop.runUntil([&] { return owner.closedCount() == before + 1; })) << c.name;
        EXPECT_TRUE(capture.contains(c.log)) << c.name;
        const auto answer = raw.readToEnd();
        ASSERT_TRUE(answer.has_value()) << c.name << ": the connection is closed";
        if (*c.answer)
            EXPECT_THAT(*answer, testing::StartsWith(c.answer)) << c.name;
        else
            EXPECT_EQ(*answer, "") << c.name;
        // Every case closes with a non-zero code and never opens.
        EXPECT_TRUE(owner.streams.back()->closed[0]) << c.name;
        EXPECT_EQ(owner.streams.back()->opened, 0) << c.name;
    }
}

TEST_F(WsServerTest, EmptyUpgradeHookRefusesEveryConnection) {
    zqTest::LogCapture capture;
    acceptor = zqNet::makeWSAcceptor(loop.root(), makeTcpAcceptor(), zqNet::WebsocketAcceptorHooks{});
    acceptor->asyncRun(owner.hooks());
    RawClient raw(port);
    // A well-formed upgrade request, yet the empty hooks refuse it.
    raw.send("GET /plain HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(loop.runUntil([&] { return owner.closedCount() == 1; }));
    EXPECT_EQ(owner.streams[0]->closed[0], boost::asio::error::operation_aborted);
    EXPECT_TRUE(capture.contains("Websocket accept failed. e:"));
    // Refused with nothing written back: the raw client reads an empty stream up to the close.
    EXPECT_EQ(raw.readToEnd(), std::optional<std::string>("")) << "nothing written back";
}

// Once the stream is not taken, no resource under /sessions/ remains and the client sees the end
// with no data.
TEST_F(WsServerTest, SessionNotKeptByOwnerIsClosedAtOnce) {
    owner.keep = false;
    startPlain();
    RawClient raw(port);
    raw.send("GET /plain HTTP/1.1\r\n");
    loop.poll();
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(raw.readToEnd(), std::optional<std::string>(""));
    for (const zq::asio::ResourceBase& resource : loop.context().resources())
        EXPECT_THAT(resource.path(), testing::Not(HasSubstr("/sessions/")));
}

TEST_F(WsServerTest, OwnerClosesDuringRequestRead) {
    startPlain();
    RawClient raw(port);
    // The session is handed over before the request is read, so the owner can close it while the
    // read is pending.
    raw.send("GET /plain HTTP/1.1\r\n"); // half a request: the read stays pending
    ASSERT_TRUE(loop.runUntil([&] { return owner.streams.size() == 1; }));
    loop.runFor(std::chrono::milliseconds(20));
    owner.streams[0]->stream->close();
    loop.runFor(std::chrono::milliseconds(20));
    // The close hook fires exactly once, with operation_aborted, and the open hook never fires.
    EXPECT_THAT(owner.streams[0]->closed, testing::ElementsAre(error_code(boost::asio::error::operation_aborted)));
    EXPECT_EQ(owner.streams[0]->opened, 0);
    EXPECT_TRUE(raw.readToEnd().has_value());
}

TEST_F(WsServerTest, SecondRunThrows) {
    owner.run = false;
    startPlain();
    RawClient raw(port);
    ASSERT_TRUE(loop.runUntil([&] { return owner.streams.size() == 1; }));
    auto& stream = *owner.streams[0]->stream;
    // With no hooks, the first run still moves the session from init to opening, so the second run
    // is rejected.
    stream.asyncRun({});
    try {
        stream.asyncRun({});
        ADD_FAILURE() << "no exception";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("Opening session in non-init state."));
        EXPECT_THAT(e.what(), HasSubstr("m_state:opening"));
    }
}

TEST_F(WsServerTest, DestroyingAcceptorClosesOpenSessions) {
    startTls();
    ClientJournal first, second;
    auto a = connectTls(first);
    auto b = connectTls(second);
    ASSERT_TRUE(loop.runUntil([&] { return first.opened + second.opened == 2 && owner.streams.size() == 2; }));
    // The sessions are checked right after the reset without running the loop, so the closing
    // happens inside the acceptor's destruction.
    acceptor.reset();
    for (const auto& s : owner.streams)
        EXPECT_THAT(s->closed, testing::ElementsAre(error_code(boost::asio::error::operation_aborted)));
    // The stream also implements SessionState; the dynamic_cast to a reference throws
    // std::bad_cast if it does not.
    EXPECT_EQ(dynamic_cast<zqNet::SessionState&>(*owner.streams[0]->stream).state(), zqNet::SessionStateType::closed);
    EXPECT_THAT(roundTrip(*a, "x"), testing::AnyOf("read failed", "write failed"));
    EXPECT_THAT(roundTrip(*b, "x"), testing::AnyOf("read failed", "write failed"));
}

TEST_F(WsServerTest, Ipv6PeerGivesNormalizedId) {
    std::unique_ptr<zqNet::TcpAcceptor> tcp;
    try {
        // Binding ::1 throws on a host without IPv6 loopback, and the test is then skipped.
        tcp = makeTcpAcceptor("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    acceptor = zqNet::makeWSAcceptor(loop.root(), std::move(tcp), upgradeHooks());
    owner.run = false;
    acceptor->asyncRun(owner.hooks());
    RawClient raw(port, AF_INET6);
    ASSERT_TRUE(loop.runUntil([&] { return owner.streams.size() == 1; }));
    // The expected id pattern for a peer on ::1.
    EXPECT_THAT(owner.streams[0]->stream->id(), testing::MatchesRegex("---1--[0-9]+"));
}

// Peers that reset before their session is made, send garbage, stop halfway through the TLS
// handshake or reset in the middle of it: the process keeps running and serves a good client.
TEST_F(WsServerTest, FloodOfBadClientsLeavesServerServing) {
    zqTest::LogCapture capture;
    auto tlsTcp = makeTcpAcceptor();
    // The next makeTcpAcceptor call overwrites port, so each port is saved as soon as it is
    // chosen.
    const unsigned short tlsPort = port;
    auto plainTcp = makeTcpAcceptor();
    const unsigned short plainPort = port;
    auto plain = zqNet::makeWSAcceptor(loop.root(), std::move(plainTcp), upgradeHooks());
    acceptor = zqNet::makeWSSAcceptor(loop.root(), std::move(tlsTcp), serverTls, upgradeHooks());

    // Resets waiting in the backlog: accepted only after their peer is gone.
    for (unsigned short p : {plainPort, tlsPort})
        for (int i = 0; i < 5; ++i)
            RawClient(p).reset();
    Owner plainOwner;
    plain->asyncRun(plainOwner.hooks());
    acceptor->asyncRun(owner.hooks());
    // Gives both acceptors time to take the reset connections from the backlog; the log check
    // below expects them dropped for lack of a peer endpoint.
    loop.runFor(std::chrono::milliseconds(50));

    std::vector<std::unique_ptr<RawClient>> halfOpen;
    // The explicit length keeps the string whole, because the bytes contain a zero byte, which
    // would end a plain C-string constructor.
    const std::string clientHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    for (int i = 0; i < 5; ++i) {
        RawClient garbage(plainPort);
        garbage.send(std::string(600, char(i * 37)) + "\r\n\r\n");
        RawClient tlsGarbage(tlsPort);
        tlsGarbage.send(std::string(600, char(i * 37 + 1)));
        // These clients outlive the loop iteration, so their handshakes stay pending until
        // halfOpen is cleared.
        halfOpen.push_back(std::make_unique<RawClient>(tlsPort));
        halfOpen.back()->send(clientHelloStart);
        RawClient resetMidway(tlsPort);
        resetMidway.send(clientHelloStart);
        // Lets the server read the partial data before the reset arrives.
        loop.runFor(std::chrono::milliseconds(5));
        resetMidway.reset();
        RawClient resetPlain(plainPort);
        resetPlain.send("GET /plain HTTP/1.1\r\nHost: x\r\n");
        loop.runFor(std::chrono::milliseconds(5));
        resetPlain.reset();
    }
    loop.runFor(std::chrono::milliseconds(200));

    // The client is first made here, so this makes it target the TLS acceptor.
    port = tlsPort;
    expectServesTlsClient();
    EXPECT_TRUE(capture.contains("SSL handshake failed."));
    EXPECT_TRUE(capture.contains("Http read failed."));
    EXPECT_TRUE(capture.contains("Dropping connection without peer endpoint."));
    // The half-open handshakes wait (no timeout) and end with the acceptor.
    halfOpen.clear();
    // plainOwner was declared after plain and would be destroyed first, so plain is reset here
    // while the owner its hooks point at still exists.
    plain.reset();
}

} // namespace
