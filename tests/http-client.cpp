/*
 * Tests zqs::HttpClient against a Python peer on the loopback interface that answers paths for
 * fixed statuses, an empty or binary body, bodies of a chosen size, an echo of the request, a
 * redirect and a transfer that stalls. The peer starts once per suite and is deleted after it, so
 * url() works only between those two calls. Each test gets its own LogCapture, and several tests
 * raise its level to debug to check the client's request, handle and error lines. The last test
 * works on URLResult directly, with no server.
 */
#include "http-client.h"

#include "support/log-capture.h"
#include "support/python-peer.h"
#include "support/temp-dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-c/json_tokener.h>

#include "zq/json.h"
#include "zq/reflect.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The JSON that the peer's /echo path answers with, read back through the reflection declared
// below.
struct Echo {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};
ZQ_REFLECT(Echo, method, path, headers, body)

const std::string binary("ab\0cd\xff\x80\x7f", 8);

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_peer = new zqTest::PythonPeer("http-peer.py"); }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }

    // The peer's port is known only once it runs, so every URL is built here on each call.
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(s_peer->port()) + path;
    }

    static Echo echoOf(const std::string& text) { return zq::fromJson<Echo>(text.c_str()); }

    static zqTest::PythonPeer* s_peer;
    zqTest::LogCapture capture;
};

zqTest::PythonPeer* HttpClientTest::s_peer = nullptr;

TEST_F(HttpClientTest, statusAndBodyOfEveryCompletedTransfer) {
    // Going by the counts checked below, a client built with false creates a new handle for every
    // request and never reuses one.
    zqs::HttpClient client(false);
    capture.raise("HttpClient", zq::LogSeverity::debug);
    const std::string cap = std::to_string(zqs::HttpClient::maxBodySize);
    const std::string overCap = std::to_string(zqs::HttpClient::maxBodySize + 1);
    struct Case {
        std::string path;
        int status;
        std::string body; // what the caller's text holds afterwards, from "old"
        int bodylessStatus; // with a null result pointer
    };
    const Case cases[] = {
        {"/status/200", 200, R"({"status": 200})", 200},
        {"/status/404", 404, R"({"status": 404})", 404},
        {"/status/500", 500, R"({"status": 500})", 500},
        {"/empty", 200, "old", 200}, // an empty body leaves the text as it was
        {"/binary", 200, binary, 200},
        {"/size/" + cap, 200, std::string(zqs::HttpClient::maxBodySize, 'x'), 200},
        // One byte more is a failed transfer; a body that is not kept is not bounded.
        {"/size/" + overCap, -1, "old", 200},
    };
    for (const auto& c : cases) {
        // Resetting the text to "old" on each pass shows whether a call wrote to it at all.
        std::string body = "old";
        EXPECT_EQ(client.get(url(c.path), &body, false), c.status) << c.path;
        EXPECT_EQ(body.size(), c.body.size()) << c.path;
        EXPECT_TRUE(body == c.body) << c.path;
        EXPECT_EQ(client.get(url(c.path), nullptr, false), c.bodylessStatus) << c.path;
    }
    // A get logs an empty method field, hence the two spaces, unlike the "perform: POST" line
    // checked in a later test.
    EXPECT_TRUE(capture.contains("perform:  " + url("/status/404") + " postData:"));
    EXPECT_TRUE(capture.contains("return code: 404"));
    // Seven cases times two calls each give 14 handles.
    EXPECT_EQ(capture.count("create new handle"), 14u);
    EXPECT_FALSE(capture.contains("reuse handle"));
    // The one error line names the URL and the cap, not the body.
    std::vector<std::string> errors;
    for (const auto& entry : capture.entries("HttpClient"))
        if (entry.severity == zq::LogSeverity::error)
            errors.push_back(entry.text);
    // Only the over-cap get with a body pointer fails. The same path without one returns 200 and
    // logs no error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Request failed: GET " + url("/size/" + overCap) + ", Reason: reply larger than " + cap + " bytes");
    const zqs::HttpStats stats = client.getStats();
    // The five statistics sum to zero for a client that keeps no handle. The kept-handle test
    // below sees a positive total time.
    EXPECT_EQ(stats.totalTime + stats.sizeDownload + stats.sizeUpload + stats.speedDownload + stats.speedUpload, 0.0);
}

TEST_F(HttpClientTest, failedTransfersGiveMinusOneAndTheErrorLine) {
    // A bound socket that does not listen refuses every connection.
    boost::asio::io_context io;
    // The acceptor is opened and bound but never set to listen, so its port is fixed and
    // connecting to it fails.
    boost::asio::ip::tcp::acceptor closed(io, boost::asio::ip::tcp::v4());
    closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string closedUrl = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";

    zqs::HttpClient client(false);
    std::string body = "old";
    EXPECT_EQ(client.get(closedUrl, &body, false), -1);
    EXPECT_EQ(body, "old");
    zqs::HttpRequest request{closedUrl, zqs::HttpMethod::DELETE, {}, {}};
    EXPECT_EQ(client.request(request, &body), -1);
    EXPECT_EQ(client.post(closedUrl, "{}", &body), -1);
    // The body of a transfer that broke off is never handed out.
    EXPECT_EQ(client.get(url("/stall"), &body, false), -1);
    EXPECT_EQ(body, "old");

    const auto entries = capture.entries("HttpClient");
    // The level is not raised here, so the four failed calls give exactly four captured lines, all
    // errors.
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& entry : entries)
        EXPECT_EQ(entry.severity, zq::LogSeverity::error);
    const std::string reason = ", Reason: ";
    EXPECT_THAT(entries[0].text, StartsWith("Request failed: GET " + closedUrl + reason));
    EXPECT_GT(entries[0].text.size(), ("Request failed: GET " + closedUrl + reason).size());
    EXPECT_THAT(entries[1].text, StartsWith("Request failed: GET " + closedUrl + reason)); // DELETE too
    EXPECT_THAT(entries[2].text, StartsWith("Request failed: POST " + closedUrl + reason));
    EXPECT_THAT(entries[3].text, StartsWith("Request failed: GET " + url("/stall") + reason));
}

TEST_F(HttpClientTest, onlyGetFollowsRedirects) {
    zqs::HttpClient client(false);
    std::string body;
    // The echoed path shows that the get arrived at /echo after the redirect. A post and a delete
    // stop at the 302 with the peer's "moved" body.
    EXPECT_EQ(client.get(url("/redirect"), &body, false), 200);
    EXPECT_EQ(echoOf(body).path, "/echo");
    body.clear();
    EXPECT_EQ(client.post(url("/redirect"), "{}", &body), 302);
    EXPECT_EQ(body, "moved");
    EXPECT_EQ(client.request(zqs::HttpRequest{url("/redirect"), zqs::HttpMethod::DELETE, {}, {}}, &body), 302);
}

TEST_F(HttpClientTest, methodsHeadersAndBodiesReachTheServer) {
    zqs::HttpClient client(false);
    capture.raise("HttpClient", zq::LogSeverity::debug);
    std::string body;
    // The body is built with an explicit length of 9 so that its zero byte is part of it.
    ASSERT_EQ(client.post(url("/echo"), {{"X-Meter", "7"}, {"Content-Type", "application/json"}},
                          std::string("{\"a\":\"\0\"}", 9), &body),
              200);
    Echo echo = echoOf(body);
    EXPECT_EQ(echo.method, "POST");
    EXPECT_EQ(echo.headers["X-Meter"], "7");
    EXPECT_EQ(echo.body, std::string("{\"a\":\"\0\"}", 9)); // the whole body, not up to its zero byte
    // The expected text stops just before the zero byte.
    EXPECT_TRUE(capture.contains("perform: POST " + url("/echo") + " postData:{\"a\":\""));

    ASSERT_EQ(client.get(url("/echo"), {{"Accept", "text/plain"}}, &body, false), 200);
    echo = echoOf(body);
    EXPECT_EQ(echo.method, "GET");
    EXPECT_EQ(echo.headers["Accept"], "text/plain");

    // The simple client returns status and body together in one response value instead of through
    // an out pointer.
    const zqs::HttpResponse response =
        zqs::makeSimpleHttpClient()->request(zqs::HttpRequest{url("/echo"), zqs::HttpMethod::DELETE, {}, {}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(echoOf(response.body).method, "DELETE");
}

TEST_F(HttpClientTest, postWithAnEmptyBodyLeavesStandardInputAlone) {
    // Standard input holds data for the duration of the call.
    int fds[2];
    // The pipe's write end is closed after five bytes, so a read of standard input gets "STDIN"
    // and then end of file instead of blocking.
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "STDIN", 5), 5);
    close(fds[1]);
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);

    zqs::HttpClient client(false);
    std::string body;
    const int status = client.post(url("/echo"), "", &body);
    char left[8] = {};
    // If the post had read standard input, these bytes would already be gone.
    const ssize_t n = read(STDIN_FILENO, left, sizeof left);
    // Standard input is restored before any expectation runs, so a failing check does not leave
    // the pipe in its place.
    dup2(saved, STDIN_FILENO);
    close(saved);

    EXPECT_EQ(status, 200);
    Echo echo = echoOf(body);
    EXPECT_EQ(echo.body, "");
    EXPECT_EQ(echo.headers["Content-Length"], "0");
    EXPECT_EQ(std::string(left, n > 0 ? std::size_t(n) : 0), "STDIN");
}

TEST_F(HttpClientTest, keptHandleIsResetBetweenRequests) {
    // With true, the client keeps one handle: the second request must reuse it without the first
    // one's method, header or body.
    zqs::HttpClient client(true);
    capture.raise("HttpClient", zq::LogSeverity::debug);
    std::string body;
    ASSERT_EQ(client.post(url("/echo"), {{"X-First", "1"}}, "abc", &body), 200);
    ASSERT_EQ(client.get(url("/echo"), &body, false), 200);
    Echo echo = echoOf(body);
    EXPECT_EQ(echo.method, "GET");
    EXPECT_EQ(echo.headers.count("X-First"), 0u);
    EXPECT_EQ(echo.body, "");
    EXPECT_EQ(capture.count("create new handle"), 1u);
    EXPECT_EQ(capture.count("reuse handle"), 1u);
    const zqs::HttpStats stats = client.getStats();
    EXPECT_GT(stats.totalTime, 0.0);
    // The statistics describe the last transfer only: its download size equals the echo body just
    // received.
    EXPECT_EQ(stats.sizeDownload, double(body.size()));
}

TEST_F(HttpClientTest, downloadsIntoAFile) {
    zqTest::TempDir dir;
    zqs::HttpClient client(false);
    EXPECT_EQ(client.downloadFile(url("/binary"), dir.file("out")), 200);
    EXPECT_EQ(dir.read("out"), binary);
    EXPECT_EQ(client.downloadFile(url("/status/404"), dir.file("404")), 404);
    // A file that cannot be opened gives -1 but logs no error at the default level, as the empty
    // capture checks.
    EXPECT_EQ(client.downloadFile(url("/binary"), dir.file("missing/out")), -1);
    EXPECT_TRUE(capture.entries().empty());
    // A transfer that broke off leaves what came.
    EXPECT_EQ(client.downloadFile(url("/stall"), dir.file("partial")), -1);
    // The partial file keeps the ten bytes that came before the stall.
    EXPECT_EQ(dir.read("partial"), "0123456789");
    EXPECT_EQ(capture.count("Request failed: GET " + url("/stall") + ", Reason: "), 1u);
}

TEST(URLResultTest, keepsTheBodyZeroTerminated) {
    zqs::URLResult result;
    EXPECT_EQ(result.content(), nullptr);
    char chunk[] = {'a', '\0', 'b'};
    // The callback appends size times count bytes and returns that number, so 1×3 and 3×1 each add
    // three bytes, zero byte included.
    EXPECT_EQ(zqs::URLResult::appendCallback(chunk, 1, 3, &result), 3u);
    EXPECT_EQ(zqs::URLResult::appendCallback(chunk, 3, 1, &result), 3u);
    ASSERT_NE(result.content(), nullptr);
    EXPECT_EQ(std::string(result.content(), result.size()), std::string("a\0ba\0b", 6));
    // One zero byte is kept past the six bytes of content.
    EXPECT_EQ(result.content()[6], '\0');
    result.reset();
    EXPECT_EQ(result.content(), nullptr);
    // The mute callback reports every byte as taken and accepts a null pointer for its target.
    EXPECT_EQ(zqs::HttpClient::writeCallbackMute(chunk, 1, 3, nullptr), 3u);
}

} // namespace
