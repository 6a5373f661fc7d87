/*
 * Tests the secure WebSocket client against a local TLS peer that echoes messages and answers a
 * few text commands. Each test builds a client, takes a session from asyncConnect, starts it with
 * Journal hooks, and then drives the shared event loop until a callback fires or a timeout passes.
 * Dropping the returned ClosePtr, or destroying the client, closes the session at once, and the
 * close hook must run exactly once. Other tests cover certificate refusal, the largest message,
 * secret masking in logs, and how URLs are stored, parsed and turned into session paths.
 */
#include "zq-net/wss-client.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/test-certs.h"
#include "support/wss-peer.h"

#include "zq/exception.h"
#include "zq/json.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// What the owner of one stream saw, in order.
struct Journal {
    // Event names in the order the hooks ran; one test also appends its own read result here to
    // check where it falls.
    std::vector<std::string> events;
    // Error code passed to the most recent close hook; stays empty while the session has not
    // closed.
    std::optional<boost::system::error_code> closedWith;
    // Counts close hook calls, so a test can check that a second close never fires.
    int closedCount = 0;

    // Both callbacks capture this, so the Journal must outlive the session; each test declares it
    // before the stream, which is therefore destroyed first.
    zqNet::MessageStreamHooks hooks() {
        return {[this] { events.push_back("opened"); },
                [this](boost::system::error_code ec) {
                    events.push_back("closed");
                    closedWith = ec;
                    ++closedCount;
                }};
    }
};

// Fixture shared by the WebSocket tests; each test gets its own loop and its own client TLS
// context.
class WssClientTest : public zqTest::EventLoopTest {
protected:
    // SetUpTestSuite runs before any fixture is built, so the variable is in place when the tls
    // member below loads the system trust store.
    static void SetUpTestSuite() {
        // The client trusts the test CA through the system trust store's variable.
        setenv("SSL_CERT_FILE", zqTest::TestCertificates::instance().caFile().c_str(), 1);
    }

    static const zqTest::TestCertificates& certs() { return zqTest::TestCertificates::instance(); }

    // Only the URL goes into the config; a URL stored under /wssClient takes precedence, as
    // UrlsAreKeptPerSessionAndConfigured shows.
    std::unique_ptr<zqNet::MessageStreamClient> makeClient(std::string url) {
        return zqNet::makeWSSClient(loop.root(), zqNet::WSSClientConfig{std::move(url)}, *tls);
    }

    // The host is always localhost, because the peer certificates in the passing tests are issued
    // for that name.
    static std::string url(const zqTest::WssPeer& peer, const std::string& target = "/echo") {
        return "wss://localhost:" + std::to_string(peer.port()) + target;
    }

    // Writes a message and waits for its completion; returns its code.
    boost::system::error_code write(zqNet::MessageStream& stream, std::string text) {
        // Stays empty until the completion handler runs; after 10 s without a result the helper
        // returns timed_out, so the caller's check fails instead of reading an empty optional.
        std::optional<boost::system::error_code> result;
        stream.asyncWrite(std::move(text), [&](boost::system::error_code ec) { result = ec; });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(10)));
        return result.value_or(boost::asio::error::timed_out);
    }

    // The peer is a Python script: a 16 MiB message through it takes seconds on a loaded machine.
    std::pair<boost::system::error_code, std::string> read(zqNet::MessageStream& stream,
                                                           std::chrono::seconds timeout = std::chrono::seconds(10)) {
        // Same pattern as write; the default 10 s wait is raised to 60 s for the large-message
        // test.
        std::optional<std::pair<boost::system::error_code, std::string>> result;
        stream.asyncRead([&](boost::system::error_code ec, std::string&& text) { result.emplace(ec, std::move(text)); });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, timeout));
        return result.value_or(std::make_pair(boost::system::error_code(boost::asio::error::timed_out), std::string()));
    }

    // rfind(prefix, 0) == 0 is a starts-with test; paths come back in the order the context lists
    // its resources.
    std::vector<std::string> sessionPaths() {
        std::vector<std::string> paths;
        for (const zq::asio::ResourceBase& resource : loop.context().resources())
            if (resource.path().rfind("/wssClient/sessions/", 0) == 0)
                paths.push_back(resource.path());
        return paths;
    }

    // Created per fixture after SetUpTestSuite, and shared by every client the test makes.
    std::shared_ptr<boost::asio::ssl::context> tls = zqNet::systemClientSslContext();
};

TEST_F(WssClientTest, ExchangesMessagesWithAPeerAndClosesOnce) {
    zqTest::WssPeer peer{certs().localhost()};
    // The query and the extra '/' exercise both the handshake target and the way the URL becomes a
    // session id.
    auto client = makeClient(url(peer, "/echo?x=1&y=/z"));
    Journal journal;
    zqNet::ClosePtr<zqNet::MessageStream> stream = client->asyncConnect();
    EXPECT_EQ(zqNet::SessionStateType::init, dynamic_cast<zqNet::SessionState&>(*stream).state());
    EXPECT_EQ("/wssClient/sessions/wss---localhost-" + std::to_string(peer.port()) + "-echo-x-1-y--z", stream->path());
    stream->asyncRun(journal.hooks());
    // ASSERT rather than EXPECT, so the exchanges below never run on a session that failed to
    // open.
    ASSERT_TRUE(loop.runUntil([&] { return !journal.events.empty(); }, std::chrono::seconds(10)));
    ASSERT_THAT(journal.events, ElementsAre("opened"));

    // An error_code converts to false on success, so EXPECT_FALSE means the write completed
    // without error; the empty message below must round-trip as well.
    EXPECT_FALSE(write(*stream, "hello"));
    EXPECT_EQ(std::make_pair(boost::system::error_code(), std::string("hello")), read(*stream));
    EXPECT_FALSE(write(*stream, ""));
    EXPECT_EQ(std::make_pair(boost::system::error_code(), std::string()), read(*stream));

    // The handshake carried the target with its query, and the port in Host since it is not 443.
    EXPECT_FALSE(write(*stream, "whoami"));
    // "whoami" makes the peer answer with JSON describing the Host header and target it received.
    auto [ec, whoami] = read(*stream);
    EXPECT_FALSE(ec);
    const std::string expected =
        "{\"host\":\"localhost:" + std::to_string(peer.port()) + "\",\"path\":\"/echo?x=1&y=/z\"}";
    // Comparing parsed values makes the check independent of key order and spacing in the peer's
    // reply.
    EXPECT_EQ(zq::parseJsonFragment(expected.c_str()), zq::parseJsonFragment(whoami.c_str())) << whoami;

    // A second owner keeps the session object alive after the ClosePtr lets go, so the calls below
    // reach a closed session.
    std::shared_ptr<zqNet::MessageStream> session = stream.shared();
    // Closing is synchronous: the close hook has already run, with operation_aborted, by the next
    // check.
    stream = nullptr; // closes
    EXPECT_THAT(journal.events, ElementsAre("opened", "closed"));
    EXPECT_EQ(boost::system::error_code(boost::asio::error::operation_aborted), journal.closedWith);
    // No close frame: the peer sees the connection end abnormally.
    EXPECT_EQ("ended 1006", peer.readLine());

    // A closed session still answers every call once, with an error, and closes no more.
    EXPECT_TRUE(write(*session, "late"));
    // The read handler still runs, with an error in first.
    EXPECT_TRUE(read(*session).first);
    EXPECT_EQ(1, journal.closedCount);
}

// The "close" command makes the peer end the connection; the close hook runs before the pending
// read fails, which is why "closed" comes before "read ".
TEST_F(WssClientTest, PeerCloseFailsTheReadAfterClosing) {
    zqTest::WssPeer peer{certs().localhost()};
    auto client = makeClient(url(peer));
    Journal journal;
    auto stream = client->asyncConnect();
    stream->asyncRun(journal.hooks());
    ASSERT_TRUE(loop.runUntil([&] { return !journal.events.empty(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(write(*stream, "close"));
    std::optional<boost::system::error_code> readError;
    stream->asyncRead([&](boost::system::error_code ec, std::string&& text) {
        journal.events.push_back("read " + text);
        readError = ec;
    });
    ASSERT_TRUE(loop.runUntil([&] { return readError.has_value(); }, std::chrono::seconds(10)));
    // The read fails with beast's closed code, and its text is empty.
    EXPECT_EQ(boost::system::error_code(boost::beast::websocket::error::closed), *readError);
    EXPECT_THAT(journal.events, ElementsAre("opened", "closed", "read "));
    EXPECT_EQ(*readError, journal.closedWith);
    // Releasing a stream that has already closed must not call the close hook again.
    stream = nullptr;
    EXPECT_EQ(1, journal.closedCount);
}

// "big N" asks the peer for an N-byte message; 16777216 bytes (16 MiB) must arrive whole and
// 16777217 must fail.
TEST_F(WssClientTest, DeliversTheLargestMessageAndRefusesALargerOne) {
    zqTest::WssPeer peer{certs().localhost()};
    auto client = makeClient(url(peer));
    Journal journal;
    auto stream = client->asyncConnect();
    stream->asyncRun(journal.hooks());
    ASSERT_TRUE(loop.runUntil([&] { return !journal.events.empty(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(write(*stream, "big 16777216"));
    // 60 s wait, because the peer's 16 MiB reply can be slow.
    auto [ec, text] = read(*stream, std::chrono::seconds(60));
    EXPECT_FALSE(ec);
    EXPECT_EQ(16777216u, text.size());
    EXPECT_FALSE(write(*stream, "big 16777217"));
    // The library refuses it; the error that reaches us may come from the peer's teardown that follows.
    auto [tooBig, nothing] = read(*stream, std::chrono::seconds(60));
    // Any error is accepted here, since the peer's teardown may report first; the only check on
    // closing is that it happened once.
    EXPECT_TRUE(tooBig);
    EXPECT_TRUE(nothing.empty());
    EXPECT_THAT(journal.events, ElementsAre("opened", "closed"));
}

// name becomes the test-name suffix, and keyPair points at the TestCertificates member that
// selects the peer's certificate.
struct RefusedPeer {
    const char* name;
    const zqTest::TestCertificates::KeyPair& (zqTest::TestCertificates::*keyPair)() const;
};

class RefusedPeerTest : public WssClientTest, public testing::WithParamInterface<RefusedPeer> {};

TEST_P(RefusedPeerTest, FailsTheHandshakeAndCloses) {
    // (certs().*keyPair)() calls whichever member the parameter selected.
    zqTest::WssPeer peer{(certs().*GetParam().keyPair)()};
    zqTest::LogCapture capture;
    auto client = makeClient(url(peer));
    Journal journal;
    auto stream = client->asyncConnect();
    stream->asyncRun(journal.hooks());
    // Waits for the close itself, because a refused handshake never produces "opened".
    ASSERT_TRUE(loop.runUntil([&] { return journal.closedCount > 0; }, std::chrono::seconds(10)));
    EXPECT_THAT(journal.events, ElementsAre("closed"));
    ASSERT_TRUE(journal.closedWith);
    // Error categories are singletons, so comparing addresses checks that the close code came from
    // the SSL category.
    EXPECT_EQ(&boost::asio::error::get_ssl_category(), &journal.closedWith->category());
    // Exactly one error entry on zqNetWebsocket, naming the session path and the verification
    // failure.
    auto errors = capture.entries("zqNetWebsocket");
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(zq::LogSeverity::error, errors[0].severity);
    EXPECT_THAT(errors[0].text, testing::StartsWith("SSL handshake failed. *this:" + stream->path() +
                                                    " ec:certificate verify failed"));
    stream = nullptr;
    EXPECT_EQ(1, journal.closedCount);
}

// The lambda turns each name into the test suffix, for example
// Certificates/RefusedPeerTest.FailsTheHandshakeAndCloses/Expired.
INSTANTIATE_TEST_SUITE_P(Certificates, RefusedPeerTest,
                         testing::Values(RefusedPeer{"OtherName", &zqTest::TestCertificates::otherName},
                                         RefusedPeer{"Expired", &zqTest::TestCertificates::expired},
                                         RefusedPeer{"UntrustedCa", &zqTest::TestCertificates::untrusted}),
                         [](const testing::TestParamInfo<RefusedPeer>& info) { return info.param.name; });

// Raising both channels to debug makes the client log message contents, which is where the secret
// could leak.
TEST_F(WssClientTest, SecretsAreMaskedInMessageLogs) {
    zqTest::WssPeer peer{certs().localhost()};
    zqTest::LogCapture capture;
    capture.raise("zqConnectorMessages", zq::LogSeverity::debug);
    capture.raise("zqNetWebsocket", zq::LogSeverity::debug);
    auto client = makeClient(url(peer));
    Journal journal;
    auto stream = client->asyncConnect();
    stream->asyncRun(journal.hooks());
    ASSERT_TRUE(loop.runUntil([&] { return !journal.events.empty(); }, std::chrono::seconds(10)));
    const std::string authenticate = R"({"authenticate":{"apartmentId":"a1","secret":"S3cr3t"}})";
    EXPECT_FALSE(write(*stream, authenticate));
    // Masking applies to logs only; the peer sees and echoes the real text.
    EXPECT_EQ(authenticate, read(*stream).second); // sent and received unchanged
    // Every captured line is checked, not only the message channel.
    for (const std::string& text : capture.texts())
        EXPECT_THAT(text, testing::Not(HasSubstr("S3cr3t")));
    const std::string masked = R"({"authenticate":{"apartmentId":"a1","secret":"***"}})";
    auto lines = capture.entries("zqConnectorMessages");
    // One entry for the write and one for the read, each shaped "Write id():<id> <masked> " or
    // "Read id():<id> <masked> ".
    ASSERT_EQ(2u, lines.size());
    EXPECT_THAT(lines[0].text, testing::StartsWith("Write id():" + stream->id() + " " + masked + " "));
    EXPECT_THAT(lines[1].text, testing::StartsWith("Read id():" + stream->id() + " " + masked + " "));
    // The lower-level buffer and message lines are masked as well.
    EXPECT_TRUE(capture.contains("buffer:" + masked + " state():open "));
    EXPECT_TRUE(capture.contains("message:" + masked + " "));
}

// Every channel at debug, as an operator would set it: standard error never shows the secret.
TEST_F(WssClientTest, SecretNeverReachesStandardError) {
    // A separate process is run so that its real standard error can be inspected; it gets the peer
    // port, the loop's directory, ZQ_LOG set to D and the test CA.
    zqTest::WssPeer peer{certs().localhost()};
    auto result = zqTest::runProcess({zqTest::testProgram("wss-secret-client"), std::to_string(peer.port()),
                                      loop.dir().path()},
                                     {{{"ZQ_LOG", "D"}, {"SSL_CERT_FILE", certs().caFile()}}, "", 60});
    EXPECT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ("echoed 2\n", result.out);
    EXPECT_THAT(result.err, HasSubstr(R"("secret":"***")"));
    EXPECT_THAT(result.err, HasSubstr("Starting write loop."));
    EXPECT_EQ(std::string::npos, result.err.find("S3cr3t"));
}

// A peer that takes the connection and holds the TLS handshake: the session stays opening.
TEST_F(WssClientTest, DestroyingTheClientClosesOpeningSessions) {
    // A plain TCP listener on a loopback port chosen by the kernel (port 0); getsockname reads the
    // chosen port back. It never answers TLS, so the session stays opening.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = zqTest::loopbackAddress(0);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    auto client = makeClient("wss://localhost:" + std::to_string(ntohs(address.sin_port)) + "/echo");
    Journal journal;
    auto stream = client->asyncConnect();
    stream->asyncRun(journal.hooks());
    // Until the client has connected and said its hello.
    int peer = -1;
    // The listener is non-blocking, so accept is retried on each loop pass; poll with a zero
    // timeout returns 1 once the client's first bytes are readable. While peer is -1, poll ignores
    // the entry and returns 0.
    ASSERT_TRUE(loop.runUntil([&] {
        if (peer < 0)
            peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        pollfd hello{peer, POLLIN, 0};
        return peer >= 0 && poll(&hello, 1, 0) == 1;
    }));
    // No hook has run, so the session is still opening.
    EXPECT_TRUE(journal.events.empty());
    // Destroying the client closes its opening session synchronously with operation_aborted, even
    // though the stream pointer is still held.
    client.reset();
    EXPECT_THAT(journal.events, ElementsAre("closed"));
    EXPECT_EQ(boost::system::error_code(boost::asio::error::operation_aborted), journal.closedWith);
    // Gives the aborted operations 200 ms to complete; they must add no events.
    loop.runFor(std::chrono::milliseconds(200)); // late completions do nothing
    stream = nullptr;
    EXPECT_THAT(journal.events, ElementsAre("closed"));
    // The peer sees the connection end after the hello.
    char bytes[4096];
    // n starts at -1 and the loop reads until end of stream, an error, or 5 s without data; the
    // expected result is end of stream (0).
    ssize_t n = -1;
    for (pollfd more{peer, POLLIN, 0}; poll(&more, 1, 5000) == 1;)
        if ((n = ::read(peer, bytes, sizeof bytes)) <= 0)
            break;
    EXPECT_EQ(n, 0);
    close(peer);
    close(listener);
}

TEST_F(WssClientTest, UrlsAreKeptPerSessionAndConfigured) {
    // The stored URL wins over the one passed to makeClient.
    loop.storeConf("/wssClient", R"({"url": "wss://localhost:1/stored"})");
    auto client = makeClient("wss://localhost:2/given");
    EXPECT_EQ("wss://localhost:1/stored", client->configuredUrl());
    EXPECT_EQ("wss://localhost:1/stored", client->url());
    // Each session keeps the URL it was created with: setUrl changes url() for later connects but
    // leaves configuredUrl() and the first session's path alone.
    auto first = client->asyncConnect();
    client->setUrl("wss://localhost:3/new");
    auto second = client->asyncConnect();
    EXPECT_EQ("wss://localhost:3/new", client->url());
    EXPECT_EQ("wss://localhost:1/stored", client->configuredUrl());
    EXPECT_THAT(sessionPaths(), ElementsAre("/wssClient/sessions/wss---localhost-1-stored",
                                            "/wssClient/sessions/wss---localhost-3-new"));
}

// parsed holds the expected result, or stays empty when the URL must be refused with the message
// in failure.
struct UrlCase {
    const char* url;
    std::optional<zqNet::WSSUrl> parsed; // none: refused with `failure`
    const char* failure;
};

// Makes gtest print the URL when it reports a failing case.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class UrlTest : public WssClientTest, public testing::WithParamInterface<UrlCase> {};

// Accepted URLs only check the parse result. Refused ones check the parser's "<failure> url:<url>
// condition:" message, check that asyncConnect throws the same failure, and check that no session
// is left registered.
TEST_P(UrlTest, ParsesOrRefusesWithoutLeavingASession) {
    const UrlCase& c = GetParam();
    if (c.parsed) {
        EXPECT_EQ(*c.parsed, zqNet::parseWSSUrl(c.url));
        return;
    }
    try {
        zqNet::parseWSSUrl(c.url);
        ADD_FAILURE() << "accepted";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(std::string(c.failure) + " url:" + c.url + " condition:"));
    }
    auto client = makeClient(c.url);
    try {
        client->asyncConnect();
        ADD_FAILURE() << "connected";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(c.failure));
    }
    EXPECT_TRUE(sessionPaths().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlTest,
    testing::Values(UrlCase{"wss://example.org/ws?a=b", zqNet::WSSUrl{"example.org", "443", "/ws?a=b"}, nullptr},
                    UrlCase{"wss://10.0.0.1:8443/", zqNet::WSSUrl{"10.0.0.1", "8443", "/"}, nullptr},
                    UrlCase{"wss://host:https/a:b", zqNet::WSSUrl{"host", "https", "/a:b"}, nullptr},
                    UrlCase{"wss:///x", zqNet::WSSUrl{"", "443", "/x"}, nullptr},
                    UrlCase{"wss://h:/", zqNet::WSSUrl{"h", "", "/"}, nullptr},
                    UrlCase{"WSS://example.org/", std::nullopt, "Failed to parse wss url (missing wss://)"},
                    UrlCase{"https://example.org/", std::nullopt, "Failed to parse wss url (missing wss://)"},
                    UrlCase{"", std::nullopt, "Failed to parse wss url (missing wss://)"},
                    UrlCase{"wss://example.org", std::nullopt, "Failed to parse wss url (missing ':'  or '/')"},
                    UrlCase{"wss://example.org:8443", std::nullopt,
                            "Failed to parse wss url (missing `/` after `:`)"}));

// toJson escapes '/' as "\/", fromJson fills in port "443" and an empty target when they are
// missing, and str prints the values without quotes.
TEST(WssUrlTest, JsonForm) {
    EXPECT_EQ(R"({"host":"h","port":"443","target":"\/t"})", zq::toJson(zq::toJsonFragment(zqNet::WSSUrl{"h", "443", "/t"})));
    EXPECT_EQ((zqNet::WSSUrl{"h", "443", ""}), zq::fromJson<zqNet::WSSUrl>(R"({"host":"h"})"));
    EXPECT_EQ(R"({"host":h,"port":8443,"target":/t})", zq::str(zqNet::WSSUrl{"h", "8443", "/t"}));
}

} // namespace
