#include "zq-api/http-server.h"

#include "zq-api/result.h"
#include "zq/clock.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/loopback.h"
#include "support/process.h"

#include <boost/asio/post.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <optional>

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace zqApi {
namespace {

// Sends `text` on a fresh connection, ends the sending side and reads until the server closes
// (at most 10 s).
std::string exchange(std::uint16_t port, const std::string& text) {
    // Returns "socket failed" if no socket can be made. A refused connect gives an empty reply,
    // and the receive timeout ends the read with whatever has arrived.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "socket failed";
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const sockaddr_in address = zqTest::loopbackAddress(port);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        for (size_t sent = 0; sent < text.size();) {
            // MSG_NOSIGNAL keeps a server that closes early from raising SIGPIPE in the test
            // process.
            const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::shutdown(fd, SHUT_WR); // the end of the request, or of a request cut short
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, size_t(n));
    }
    ::close(fd);
    return reply;
}

// A callee on the test thread's loop: records every request and answers with `answer`.
class TestCallee : public AsyncCallee {
public:
    using Answer = std::function<void(HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>&)>;

    std::vector<HttpRequest> requests;
    // By default every request gets 200 with the body okBody.
    Answer answer = [](HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>& promise) {
        promise->result = HttpResult{200, zq::parseJsonFragment(R"({"ok":true})"), {}};
    };

    // The request is stored first and the stored copy is handed to `answer`. The promise is passed
    // by reference, so an answer may move it away to hold it or reset it.
    void asyncInvoke(HttpRequest&& request, std::unique_ptr<zq::Promise<HttpResult>>&& promise) override {
        requests.push_back(std::move(request));
        answer(requests.back(), promise);
    }

    // The result is captured by value so it stays valid after the caller's copy is gone.
    void answerWith(HttpResult result) {
        answer = [result](HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>& promise) {
            promise->result = result;
        };
    }
};

class HttpServerTest : public zqTest::EventLoopTest {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, and the acceptor's local endpoint reports the
        // port chosen.
        m_server = makeHttpServer(loop.root(), HttpServerConfig{{{"127.0.0.1", 0}}}, loop.ioContext(), m_callee);
        m_port = m_server->acceptor().localEndpoint().port;
    }
    void TearDown() override { m_server.reset(); }

    // Runs `client` on its own thread while the loop serves.
    template <class F>
    auto whileServing(F client) {
        // The client wakes the loop when it is done.
        auto result = std::async(std::launch::async, [this, client] {
            auto done = client();
            boost::asio::post(loop.ioContext(), [] {});
            return done;
        });
        // Waits for the client for up to 20 s. If that expires the expectation fails, but
        // result.get() still blocks until the client thread returns.
        EXPECT_TRUE(loop.runUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  std::chrono::seconds(20)));
        return result.get();
    }

    std::string send(const std::string& text) {
        return whileServing([this, text] { return exchange(m_port, text); });
    }

    // The one request the callee saw.
    const HttpRequest& seen() {
        EXPECT_EQ(m_callee.requests.size(), 1u);
        // A static empty request is returned when none was recorded, so a failing test can go on
        // checking without touching an empty vector.
        static const HttpRequest none;
        return m_callee.requests.empty() ? none : m_callee.requests.back();
    }

    std::size_t errorLines(const zqTest::LogCapture& capture, const std::string& start) {
        std::size_t n = 0;
        for (const auto& entry : capture.entries("zqApiHttpServer"))
            n += entry.severity == zq::LogSeverity::error && entry.text.rfind(start, 0) == 0;
        return n;
    }

    TestCallee m_callee;
    std::unique_ptr<HttpServer> m_server;
    std::uint16_t m_port = 0;
};

const std::string okBody = R"({"ok":true})";

// Uses curl as an independent client. The reply to HTTP/1.1 still says "Connection: close", and
// Content-Length is consumed by the server rather than passed to the callee.
TEST_F(HttpServerTest, CurlRoundTrip) {
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/backend/x?y=1&z";
    const auto result = whileServing([url] {
        return zqTest::runProcess({"/usr/bin/curl", "-sS", "-i", "-X", "POST", "-H", "Content-Type: application/json",
                                   "--data", R"({"a":[1,2]})", url});
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(result.out, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(result.out, EndsWith("\r\n\r\n" + okBody));
    const auto& request = seen();
    EXPECT_EQ(request.path, "/backend/x");
    EXPECT_EQ(request.httpArgs.query, "y=1&z");
    EXPECT_EQ(request.httpArgs.method, HttpMethod::POST);
    EXPECT_EQ(zq::toJson(request.httpArgs.content), R"({"a":[1,2]})");
    EXPECT_EQ(request.httpArgs.headers.at("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.httpArgs.headers.count("Content-Length"), 0u);
    EXPECT_TRUE(request.routeArgs.empty());
}

TEST_F(HttpServerTest, TargetSplitsAtTheFirstQuestionMark) {
    // The target splits at the first '?' only, with no percent decoding. A trailing '?' gives an
    // empty query.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/backend/x?y=1&z", "/backend/x", "y=1&z"},
        {"/a?b?c", "/a", "b?c"},
        {"/plain", "/plain", ""},
        {"/%41?%42=+", "/%41", "%42=+"},
        {"/end?", "/end", ""},
    };
    for (const auto& [target, path, query] : cases) {
        SCOPED_TRACE(target);
        m_callee.requests.clear();
        EXPECT_THAT(send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
        EXPECT_EQ(seen().path, path);
        EXPECT_EQ(seen().httpArgs.query, query);
    }
}

TEST_F(HttpServerTest, HeaderFields) {
    send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(seen().httpArgs.content);
    // When the request has no Content-Type, "application/json" is added, and a body-less request
    // yields empty content.
    EXPECT_EQ(seen().httpArgs.headers, (HttpHeaders{{"Host", {"h"}}, {"Content-Type", {"application/json"}}}));

    m_callee.requests.clear();
    send("PUT /x HTTP/1.1\r\ncontent-type: text/plain\r\nX-A: 1\r\nx-a: 3\r\nX-A: 2\r\nContent-Length: 1\r\n\r\n7");
    // Header names keep their case and are grouped only by exact name, with values in arrival
    // order: "X-A" gets 1 and 2, "x-a" gets 3. The body "7" is parsed as JSON.
    EXPECT_EQ(seen().httpArgs.headers,
              (HttpHeaders{{"content-type", {"text/plain"}}, {"X-A", {"1", "2"}}, {"x-a", {"3"}}}));
    EXPECT_EQ(zq::toJson(seen().httpArgs.content), "7");

    m_callee.requests.clear();
    // An empty Content-Type is replaced by the JSON default too, and the chunked body "[1" plus
    // "]" is reassembled before parsing.
    send("POST /x HTTP/1.1\r\nContent-Type:\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[1\r\n1\r\n]\r\n0\r\n\r\n");
    EXPECT_EQ(seen().httpArgs.headers.at("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(zq::toJson(seen().httpArgs.content), "[1]");
}

TEST_F(HttpServerTest, Methods) {
    // The literal method "UNKNOWN" maps to HttpMethod::UNKNOWN and reaches the callee.
    send("UNKNOWN /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(seen().httpArgs.method, HttpMethod::UNKNOWN);

    m_callee.requests.clear();
    zqTest::LogCapture capture;
    // HEAD, OPTIONS and lowercase "get" are refused with 500 before the callee, each logging one
    // error line.
    for (const char* method : {"HEAD", "OPTIONS", "get"}) {
        SCOPED_TRACE(method);
        const std::string reply = send(std::string(method) + " /x HTTP/1.1\r\n\r\n");
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
        EXPECT_THAT(reply, HasSubstr(std::string(R"("detail":"Unknown ::zqApi::HttpMethod enum option. value:)") +
                                     method + " "));
    }
    EXPECT_TRUE(m_callee.requests.empty());
    EXPECT_EQ(errorLines(capture, "e:Unknown ::zqApi::HttpMethod enum option."), 3u);
}

TEST_F(HttpServerTest, Bodies) {
    // A body that is not JSON gets 500 and never reaches the callee, nor does text with non-JSON
    // number forms such as NaN or "1.".
    const std::string reply = send("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n{oops");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
    EXPECT_THAT(reply, HasSubstr(R"("detail":"Failed to parse json.)"));
    EXPECT_TRUE(m_callee.requests.empty());
    // Bodies are relayed as they are read, so only JSON is taken.
    EXPECT_THAT(send("POST /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n[-.5,NaN,1.]"),
                HasSubstr(R"("detail":"Failed to parse json.)"));
    EXPECT_TRUE(m_callee.requests.empty());

    send("POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nnull");
    // A JSON null body arrives as empty content.
    EXPECT_FALSE(seen().httpArgs.content);

    // The largest body that fits.
    m_callee.requests.clear();
    // A string of 1048574 bytes plus two quotes is exactly 1048576 bytes, 1 MiB. One byte more is
    // refused, as the unreadable-request cases show.
    const std::string large = "\"" + std::string(1048574, 'a') + "\"";
    send("POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + large);
    EXPECT_EQ(zq::toJson(seen().httpArgs.content).size(), large.size());
}

TEST_F(HttpServerTest, ReplyFollowsTheRequestVersion) {
    m_callee.answerWith(HttpResult{200, zq::parseJsonFragment(okBody.c_str()), {{"X-B", {"1", "2"}}, {"A", {"x"}}}});
    // The reply uses the request's version. HTTP/1.0 gets no Connection header, and HTTP/1.1 gets
    // "Connection: close" even when keep-alive is asked for. Result headers come out sorted by
    // name, one line per value, followed by the server's Content-Type and its computed
    // Content-Length of 11 for okBody.
    EXPECT_EQ(send("GET /x HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nA: x\r\nX-B: 1\r\nX-B: 2\r\nContent-Type: application/json\r\n"
              "Content-Length: 11\r\n\r\n" + okBody);
    EXPECT_EQ(send("GET /x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nA: x\r\nX-B: 1\r\nX-B: 2\r\n"
              "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n" + okBody);
}

TEST_F(HttpServerTest, ReplyBodies) {
    // Null content is written as "null" with length 4, and the result's own Content-Length of 99
    // is dropped.
    m_callee.answerWith(HttpResult{200, nullptr, {{"Content-Length", {"99"}}}});
    EXPECT_EQ(send("GET /x HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnull");

    // Status 204, 304 and 101 get neither body nor Content-Length, though Content-Type is still
    // written.
    for (int status : {204, 304, 101}) {
        SCOPED_TRACE(status);
        m_callee.answerWith(HttpResult{status, zq::parseJsonFragment("[1]"), {{"Content-Length", {"3"}}}});
        const std::string reply = send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + std::to_string(status) + " "));
        EXPECT_THAT(reply, EndsWith("\r\nContent-Type: application/json\r\n\r\n"));
        EXPECT_THAT(reply, Not(HasSubstr("Content-Length")));
    }

    // A result's content-type in any letter case replaces the default Content-Type header.
    m_callee.answerWith(HttpResult{201, zq::parseJsonFragment("[]"), {{"content-type", {"text/x"}}}});
    EXPECT_EQ(send("GET /x HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 201 Created\r\nConnection: close\r\ncontent-type: text/x\r\nContent-Length: 2\r\n\r\n[]");
}

TEST_F(HttpServerTest, UnwritableStatusIsAnsweredWith500) {
    // Status 1000 and -1 cannot be written and turn into 500, while 999 is written as given.
    for (int status : {1000, -1}) {
        SCOPED_TRACE(status);
        m_callee.answerWith(HttpResult{status, nullptr, {}});
        const std::string reply = send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
        EXPECT_THAT(reply, HasSubstr("Result status cannot be written. status:" + std::to_string(status)));
    }
    m_callee.answerWith(HttpResult{999, nullptr, {}});
    EXPECT_THAT(send("GET /x HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 999 "));
}

TEST_F(HttpServerTest, HeaderWithLineBreakIsAnsweredWith500) {
    // A CR, LF or NUL in a header name or value turns the whole reply into 500, so no injected
    // line reaches the client.
    for (const auto& headers : {HttpHeaders{{"X-Note", {"a\r\nSet-Cookie: stolen=1"}}},
                                HttpHeaders{{"X-Note\r\nSet-Cookie", {"stolen=1"}}},
                                HttpHeaders{{"X-Note", {std::string("a\0b", 3)}}}}) {
        m_callee.answerWith(HttpResult{200, nullptr, headers});
        const std::string reply = send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
        EXPECT_THAT(reply, Not(HasSubstr("stolen")));
        EXPECT_THAT(reply, HasSubstr("Result header cannot be written."));
    }
}

TEST_F(HttpServerTest, HeaderNameThatIsNoTokenIsAnsweredWith500) {
    // Names with separators, spaces, tabs, DEL, control bytes or parentheses, and the empty name,
    // are refused. The name below, made of every other allowed token character, is written
    // unchanged.
    for (const std::string name : {"Set-Cookie: a=b; x", "X Note", "X\tNote", "X\x7f", "X\x01", "", "X(1)"}) {
        SCOPED_TRACE(name);
        m_callee.answerWith(HttpResult{200, nullptr, {{name, {"stolen=1"}}}});
        const std::string reply = send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
        EXPECT_THAT(reply, Not(HasSubstr("stolen")));
        EXPECT_THAT(reply, Not(HasSubstr("\r\nSet-Cookie")));
        EXPECT_THAT(reply, HasSubstr("Result header cannot be written."));
    }
    m_callee.answerWith(HttpResult{200, nullptr, {{"!#$%&'*+-.^_`|~09azAZ", {"1"}}}});
    EXPECT_THAT(send("GET /x HTTP/1.1\r\n\r\n"), HasSubstr("\r\n!#$%&'*+-.^_`|~09azAZ: 1\r\n"));
}

// The server frames its own reply: a result's framing fields would contradict it.
TEST_F(HttpServerTest, FramingFieldsOfTheResultAreLeftOut) {
    // Transfer-Encoding, Connection and Content-Length are removed from the result in any letter
    // case. Only "X-A" survives, and the server writes its own framing.
    m_callee.answerWith(HttpResult{200, nullptr,
                                   {{"Transfer-Encoding", {"chunked"}},
                                    {"connection", {"keep-alive"}},
                                    {"CONTENT-LENGTH", {"99"}},
                                    {"X-A", {"1"}}}});
    EXPECT_EQ(send("GET /x HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\nContent-Type: application/json\r\n"
              "Content-Length: 4\r\n\r\nnull");
    EXPECT_EQ(send("GET /x HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnull");
    // For 204 a result's Transfer-Encoding is dropped as well, and the reply ends right after the
    // headers.
    m_callee.answerWith(HttpResult{204, nullptr, {{"Transfer-Encoding", {"chunked"}}}});
    EXPECT_EQ(send("GET /x HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n");
}

// Reading a request logs two entry lines: an info line with only the target, and a debug line that
// adds the method and the body.
TEST_F(HttpServerTest, ReadCompletionLogsTheInfoLineThenTheDebugLine) {
    zqTest::LogCapture capture;
    capture.raise("zqApiHttpServer", zq::LogSeverity::debug);
    send("POST /x?q HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]");
    std::vector<zqTest::LogEntry> lines;
    for (const auto& entry : capture.entries("zqApiHttpServer"))
        if (entry.text.find("onRead") != std::string::npos)
            lines.push_back(entry);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, zq::LogSeverity::info);
    EXPECT_THAT(lines[0].text, AllOf(StartsWith("Enter "), HasSubstr(" request.target():/x?q "),
                                     Not(HasSubstr("request.body()"))));
    EXPECT_EQ(lines[1].severity, zq::LogSeverity::debug);
    EXPECT_THAT(lines[1].text, AllOf(StartsWith("Enter "), HasSubstr(" request.target():/x?q request.method_string():POST "
                                                                     "request.body():[] ")));
}

TEST_F(HttpServerTest, CalleeFailures) {
    zqTest::LogCapture capture;
    // The throw turns into 500 with the exception message as detail, and the result set before it
    // is not used.
    m_callee.answer = [](HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>& promise) {
        promise->result = HttpResult{200, nullptr, {}}; // ignored: the error reply comes first
        throw std::runtime_error("Callee broke.");
    };
    std::string reply = send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
    EXPECT_THAT(reply, EndsWith(R"({"error":{"type":"error","title":"error","status":500,"detail":"Callee broke."}})"));
    EXPECT_EQ(errorLines(capture, "e:Callee broke."), 1u);

    // A thrown value that is no std::exception still gets 500.
    m_callee.answer = [](HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>&) { throw 42; };
    EXPECT_THAT(send("GET /x HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 500 "));

    // Releasing the promise without a result answers 500 with the detail "Cancelled.".
    m_callee.answer = [](HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>& promise) { promise.reset(); };
    reply = send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
    EXPECT_THAT(reply, HasSubstr(R"("detail":"Cancelled.")"));

    // A promise held on and answered later.
    std::unique_ptr<zq::Promise<HttpResult>> held;
    m_callee.answer = [&held](HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>& promise) {
        held = std::move(promise);
    };
    // The client must run on its own thread because the loop has to run on this one to accept and
    // read the request.
    auto later = std::async(std::launch::async, [this] {
        auto reply = exchange(m_port, "GET /x HTTP/1.1\r\n\r\n");
        boost::asio::post(loop.ioContext(), [] {});
        return reply;
    });
    // Runs the loop until the callee has stored the promise, which shows the request was fully
    // read.
    ASSERT_TRUE(loop.runUntil([&] { return held != nullptr; }));
    held->result = noContentResult();
    held.reset();
    ASSERT_TRUE(loop.runUntil([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_THAT(later.get(), StartsWith("HTTP/1.1 204 No Content\r\n"));
}

TEST_F(HttpServerTest, UnreadableRequestsGetNoReply) {
    zqTest::LogCapture capture;
    // Each case gets no reply at all and exactly one "ec:" error line, the callee is never called,
    // and the server still serves afterwards. The body case is refused from its Content-Length of
    // 1048577 alone, even though only four body bytes follow.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"header block over 4096 bytes", "GET /x HTTP/1.1\r\nX: " + std::string(4096, 'x') + "\r\n\r\n"},
        {"body over 1 MiB", "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n\"abc"},
        {"malformed", "GET\r\n\r\n"},
        {"version 0.0", "GET /x HTTP/0.0\r\n\r\n"},
        {"closed at once", ""},
        {"closed before the end", "GET /x HTTP/1.1\r\nHost:"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        capture.clear();
        EXPECT_EQ(send(text), "");
        EXPECT_EQ(errorLines(capture, "ec:"), 1u);
    }
    EXPECT_TRUE(m_callee.requests.empty());
    EXPECT_THAT(send("GET /x HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(HttpServerTest, BytesAfterTheRequestAreNotRead) {
    // Only the first request of the connection is read and answered, and the second is ignored.
    EXPECT_THAT(send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(seen().path, "/a");
}

TEST_F(HttpServerTest, ConfigurationEntries) {
    m_server.reset();
    // The server registers as the root's child "httpServer", and destroying it removes the child.
    EXPECT_EQ(loop.root().childIds(), std::vector<std::string>{});
    auto server = makeHttpServer(loop.root(), HttpServerConfig{{{"127.0.0.1", 0}}}, loop.ioContext(), m_callee);
    EXPECT_EQ(loop.root().childIds(), std::vector<std::string>{"httpServer"});
    // The config reports the address. The port given as 0 does not appear.
    EXPECT_EQ(zq::toJson(dynamic_cast<zq::asio::IResourceBase&>(*server).jsonConfig()),
              R"({"acceptor":{"endpoint":{"address":"127.0.0.1"}}})");
    server.reset();

    // A stored entry replaces the default whole: no address, no server.
    loop.storeConf("/httpServer", R"({"acceptor":{"endpoint":{"port":8089}}})");
    try {
        makeHttpServer(loop.root(), HttpServerConfig{{{"127.0.0.1", 0}}}, loop.ioContext(), m_callee);
        ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
    }
    EXPECT_EQ(loop.root().childIds(), std::vector<std::string>{});

    // The acceptor's own entry wins over the server's value.
    loop.storeConf("/httpServer", R"({"acceptor":{"endpoint":{"address":"0.0.0.0"}}})");
    loop.storeConf("/httpServer/tcpAcceptor", R"({"endpoint":{"address":"127.0.0.1"}})");
    server = makeHttpServer(loop.root(), HttpServerConfig{}, loop.ioContext(), m_callee);
    EXPECT_EQ(server->acceptor().localEndpoint().address, "127.0.0.1");
}

// Under a mocked clock: the loop is driven by polls between advances, clients are non-blocking
// sockets of the test thread.
class HttpServerDeadlineTest : public HttpServerTest {
protected:
    // Closes every client socket the test opened, open or not.
    ~HttpServerDeadlineTest() override {
        for (int fd : m_clients)
            ::close(fd);
    }

    // Connected at once from the backlog; `text` is sent and the sending side left open.
    int client(const std::string& text) {
        // Non-blocking, so connect returns at once. Polling for writability waits up to 5 s for
        // the connection to be established.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        m_clients.push_back(fd);
        const sockaddr_in address = zqTest::loopbackAddress(m_port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); // EINPROGRESS on loopback
        pollfd writable{fd, POLLOUT, 0};
        EXPECT_EQ(::poll(&writable, 1, 5000), 1);
        if (!text.empty()) {
            // A single send is expected to take the whole text.
            EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
        }
        return fd;
    }

    // What the server wrote before it closed the connection; nothing while it is open.
    static std::optional<std::string> closedWith(int fd) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return text;
            if (n < 0)
                return std::nullopt;
            text.append(buffer, std::size_t(n));
        }
    }

    // Advances the mocked clock in steps and polls the loop after each one, until at least `d` has
    // passed. For example, 9900 ms in 100 ms steps is 99 steps.
    void walk(zq::Clock::duration d, zq::Clock::duration step) {
        for (zq::Clock::duration done{}; done < d; done += step) {
            zq::ClockMocker::advance(step);
            loop.poll();
        }
    }

    zq::ClockMocker m_mocker;
    std::vector<int> m_clients;
};

// The 10 s read deadline closes an idle connection and one with a body cut short, both without a
// reply. A request already read stays open for 100 s more until its held promise is answered.
TEST_F(HttpServerDeadlineTest, ARequestNotReadInTenSecondsIsClosedUnansweredButTheCalleeIsNotHurried) {
    using namespace std::chrono_literals;
    zqTest::LogCapture capture;
    std::unique_ptr<zq::Promise<HttpResult>> held;
    m_callee.answer = [&held](HttpRequest&, std::unique_ptr<zq::Promise<HttpResult>>& promise) {
        held = std::move(promise);
    };
    const int idle = client("");
    const int partial = client("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n[1,");
    const int waiting = client("GET /x HTTP/1.1\r\n\r\n");
    // All three connections are accepted at mocked time 0, so their deadlines count from there.
    loop.poll(); // accepted at the mocked time 0
    walk(9900ms, 100ms);
    // By 9.9 s the complete request has reached the callee, and neither unfinished connection is
    // closed yet.
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(closedWith(idle));
    EXPECT_FALSE(closedWith(partial));
    EXPECT_EQ(errorLines(capture, "ec:"), 0u);

    walk(200ms, 100ms);
    EXPECT_EQ(closedWith(idle), "");
    EXPECT_EQ(closedWith(partial), "");
    EXPECT_EQ(errorLines(capture, "ec:The socket was closed due to a timeout"), 2u);
    // The empty prefix matches every error line, so the two timeouts are the only errors logged.
    EXPECT_EQ(errorLines(capture, ""), 2u);

    walk(100s, 1s);
    EXPECT_FALSE(closedWith(waiting));
    held->result = noContentResult();
    held.reset();
    walk(10ms, 1ms);
    EXPECT_THAT(closedWith(waiting).value_or("open"), StartsWith("HTTP/1.1 204 No Content\r\n"));
}

// A child with a low descriptor limit: while it has none left, a waiting connection must neither
// spin the loop nor flood the log, and once descriptors are free it is served.
TEST(HttpServerLimits, SurvivesDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens a pipe to check virtual calls, which fails without descriptors.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    // Runs the "fd-exhaustion-server" child program at warning log level with a 60 s limit. The
    // child reports what it saw as key:value text on its output.
    const auto result = zqTest::runProcess({zqTest::testProgram("fd-exhaustion-server")}, {{{"ZQ_LOG", "W"}}, "", 60});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("reply:HTTP/1.1 204 No Content"));
    EXPECT_THAT(result.out, HasSubstr("exhausted:yes"));
    EXPECT_THAT(result.out, HasSubstr("busy:no"));
    std::size_t failures = 0;
    // Counts each "Accept failed" in the child's error output. Exactly one is expected even though
    // descriptors ran out, so the log is not flooded.
    for (std::size_t at = 0; (at = result.err.find("Accept failed", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(failures, 1u) << result.err;
}

// Counts non-overlapping occurrences of `part` by skipping past each match.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// Under the default descriptor limit of 1024, 1,100 idle connections take at most the cap (the
// limit less a reserve of 64); the rest wait in the backlog without a failed accept, the process
// keeps descriptors for everything else, and the read deadline frees the connections.
TEST(HttpServerLimits, IdleConnectionsStopAtTheCapAndCloseAtTheDeadline) {
    zqTest::ProcessOptions options;
    // Tracing the acceptor at info level logs every accept completion, which the counts below rely
    // on.
    options.env["ZQ_LOG"] = "zqNetTcpAcceptor:I"; // every accept completion is traced
    zqTest::Child rig({zqTest::testProgram("fd-exhaustion-server"), "idle"}, options);
    // The child first prints a "port:" line with its listening port.
    ASSERT_TRUE(rig.waitOut("\n", std::chrono::seconds(10))) << rig.err();
    const std::string portLine = rig.out();
    ASSERT_THAT(portLine, StartsWith("port:"));
    // The prefix "port:" is five characters long.
    const auto port = std::uint16_t(std::stoi(portLine.substr(5)));

    const sockaddr_in address = zqTest::loopbackAddress(port);
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Tells the child all connections are made. It answers "expired" once the read deadline has
    // passed.
    ASSERT_TRUE(rig.write("held\n"));
    ASSERT_TRUE(rig.waitOut("expired\n", std::chrono::seconds(30))) << rig.out() << rig.err();
    std::size_t closed = 0;
    char byte;
    for (int fd : held)
        closed += ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    // Exactly the 960 accepted connections see the server close them, and the 140 still in the
    // backlog do not.
    EXPECT_EQ(closed, 960u);

    // Tells the child to go on, and it then checks that a request is served.
    ASSERT_TRUE(rig.write("next\n"));
    const auto result = rig.waitExit(std::chrono::seconds(30));
    for (int fd : held)
        ::close(fd);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->exitCode, 0) << result->out << result->err;
    EXPECT_THAT(result->out, HasSubstr("reply:HTTP/1.1 204 No Content"));
    // Reads the integer after the first `key` at or past `from`, or gives -1 if the key is absent.
    const auto number = [&](const std::string& key, std::size_t from = 0) {
        const auto at = result->out.find(key, from);
        return at == std::string::npos ? -1 : std::stoi(result->out.substr(at + key.size()));
    };
    const int openAtCap = number("open:");
    EXPECT_GE(openAtCap, 960);
    // At the cap the child had at least 960 descriptors open and at most 1024 - 32.
    EXPECT_LE(openAtCap, 1024 - 32);
    EXPECT_GE(number("free:"), 32);
    // The "open:" count reported after "free:" is below 200, so the closed connections were given
    // back.
    EXPECT_LT(number("open:", result->out.find("free:")), 200);
    EXPECT_EQ(occurrences(result->err, "Accept failed"), 0u);
    // 1101 accepts: the 960 up to the cap, the 140 that waited in the backlog, and the final
    // request.
    EXPECT_EQ(occurrences(result->err, "::onAccept("), 1101u); // 960, the 140 that waited, the request
    EXPECT_EQ(occurrences(result->err, "Too many connections, accepting paused. m_cap:960"), 1u);
    EXPECT_EQ(occurrences(result->err, "ec:The socket was closed due to a timeout"), 960u);
}

} // namespace
} // namespace zqApi
