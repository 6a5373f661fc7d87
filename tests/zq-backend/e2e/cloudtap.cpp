// cloudtap as a process in a private host, against a TLS WebSocket backend that is not ours
// (backend.py on python3-websockets), with curl on its local HTTP port and a pipe on its standard input.

#include "support/loopback.h"
#include "support/private-host.h"
#include "support/test-certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string secret = "s3cr3t-P4ss-9f2";

const std::string banner = "ZQS - backend connector client\n"
                           "\n"
                           "Client will automatically connect (and reconnect) to server after 10s.\n"
                           "Messages typed to stdin are sent to server.\n"
                           "\n";
const std::string endpoints = "RPC enpoints:\n"
                              "/v1/apartment/test/echo\n"
                              "/v1/apartment/test/echoRaw\n"
                              "/v1/apartment/test/ping\n"
                              "/v1/apartment/test/fail\n"
                              "/v1/apartment/test/notImplemented\n";
const std::string usage = "\n"
                          "Usage:\n"
                          "  CLIENT={clientId} \\\n"
                          "  SECRET={secret} \\\n"
                          "  APARTMENT={apartmentId} \\\n"
                          "  cloudtap\n";

class CloudtapTest : public testing::Test {
protected:
    CloudtapTest() {
        host.writeEtc("release-type", "testing");
        host.writeConf("backendConnectorUrl", R"("wss://localhost:8443/zqs")");
    }

    void TearDown() override {
        // Whatever happened, the secret never shows, also at debug level.
        if (cloudtap) {
            EXPECT_THAT(cloudtap->out(), Not(HasSubstr(secret)));
            EXPECT_THAT(cloudtap->err(), Not(HasSubstr(secret)));
        }
    }

    void startBackend() {
        const auto& keys = zqTest::TestCertificates::instance().localhost();
        backend = &host.start({"/usr/bin/python3", ZQ_E2E_DIR "/backend.py", keys.cert, keys.key, "8443"});
        m_seen = 0;
        ASSERT_TRUE(backend->waitOut("listening\n")) << backend->err();
    }

    zqTest::ProcessOptions cloudtapOptions() const {
        zqTest::ProcessOptions options;
        options.env = {{"CLIENT", "client-7"},
                       {"SECRET", secret},
                       {"APARTMENT", "apt-42"},
                       {"SSL_CERT_FILE", zqTest::TestCertificates::instance().caFile()},
                       {"SSL_CERT_DIR", std::nullopt},
                       {"ZQ_LOG", "D"}};
        options.timeoutSeconds = 20;
        return options;
    }

    void startCloudtap() { cloudtap = &host.start({ZQ_CLOUDTAP}, cloudtapOptions()); }

    // Waits for the text in what the backend printed after the last text waited for.
    bool awaitBackend(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        bool found = backend->waitFor(
            [&](const std::string& out, const std::string&) { return out.find(text, m_seen) != std::string::npos; },
            timeout);
        if (found)
            m_seen = backend->out().find(text, m_seen) + text.size();
        return found;
    }

    void send(const std::string& message) { ASSERT_TRUE(backend->write("send " + message + "\n")); }

    void connect() {
        startBackend();
        startCloudtap();
        ASSERT_TRUE(awaitBackend(R"(recv {"authenticate":{"client":"client-7","secret":")" + secret +
                                 R"(","apartmentId":"apt-42"}})"))
            << backend->out() << cloudtap->err();
        ASSERT_TRUE(cloudtap->waitErr("Connected.")) << cloudtap->err();
    }

    zqTest::ProcessResult curl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-m", "10", "-w", "\n%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        return host.run(argv);
    }

    zqTest::PrivateHost host;
    zqTest::Child* backend = nullptr;
    zqTest::Child* cloudtap = nullptr;

    // Writes `count` event lines of about `bytes` bytes in one go and closes standard input, with the
    // backend stopped for `pause` seconds (none at 0) from the first event on: every event arrives,
    // in order, however far the lines outrun the writer, and only then does cloudtap end.
    void burstThenEnd(int count, std::size_t bytes, double pause) {
        startBackend();
        auto options = cloudtapOptions();
        options.env["ZQ_LOG"] = "N"; // thousands of events at debug would flood the log
        options.timeoutSeconds = 60;
        cloudtap = &host.start({ZQ_CLOUDTAP}, options);
        ASSERT_TRUE(awaitBackend(R"(recv {"authenticate")"));
        ASSERT_TRUE(cloudtap->waitErr("Connected.")) << cloudtap->err();
        send(R"({"subscribe":{"type":"burst","timeout":600}})");
        send(R"({"ping":{"id":"sync-1"}})");
        ASSERT_TRUE(awaitBackend(R"(recv {"pong":{"id":"sync-1"}})"));
        if (pause > 0) {
            ASSERT_TRUE(backend->write("pause " + std::to_string(pause) + "\n"));
        }
        std::string lines;
        for (int i = 0; i < count; ++i) {
            std::string line = R"({"type":"burst","path":"/)" + std::to_string(i) + "/";
            line.append(bytes > line.size() + 16 ? bytes - line.size() - 16 : 0, 'x');
            lines += line + R"(","data":)" + std::to_string(i) + "}\n";
        }
        ASSERT_TRUE(cloudtap->write(lines));
        cloudtap->closeInput();
        const auto result = cloudtap->waitExit(50s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitCode, 0);
        EXPECT_THAT(result->err, HasSubstr("Failed to read from stdin."));
        const std::string last = R"(recv {"event":{"type":"burst","path":"\/)" + std::to_string(count - 1) + "\\/";
        EXPECT_TRUE(awaitBackend(last, 15s)) << result->err.substr(0, 2000);
        std::vector<int> received;
        std::istringstream out(backend->out());
        for (std::string line; std::getline(out, line);)
            if (line.rfind(R"(recv {"event":)", 0) == 0)
                received.push_back(std::stoi(line.substr(line.rfind(':') + 1)));
        std::vector<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(received, expected) << received.size() << " of " << count;
        EXPECT_THAT(result->err, Not(HasSubstr("Event not sent.")));
        const std::string seen = backend->out();
        EXPECT_EQ(seen.find(R"(recv {"authenticate")"), seen.rfind(R"(recv {"authenticate")"))
            << "one connection throughout";
    }

private:
    std::size_t m_seen = 0;
};

TEST_F(CloudtapTest, servesTheBackendRelaysRequestsForwardsEventsAndEndsWithItsInput) {
    connect();

    // The backend's requests go to the apartment test service under its mount path.
    send(R"({"request":{"id":"r1","path":"/v1/apartment/test/ping","args":{"method":"POST"}}})");
    EXPECT_TRUE(awaitBackend(R"(recv {"response":{"id":"r1","result":{"status":204)"));
    send(R"({"request":{"id":"r2","path":"/v1/other/ping","args":{"method":"POST"}}})");
    EXPECT_TRUE(awaitBackend(R"(recv {"response":{"id":"r2","result":{"status":404)"));

    // Local requests under /backend come back with the backend's status and body.
    auto relayed = curl({"-X", "POST", "-d", R"({"n":1})", "http://127.0.0.1:8089/backend/status/418/x?a=b"});
    EXPECT_EQ(relayed.exitCode, 0) << relayed.err;
    EXPECT_THAT(relayed.out, EndsWith("\n418"));
    EXPECT_THAT(relayed.out, HasSubstr(R"("path":"\/status\/418\/x")"));
    EXPECT_THAT(relayed.out, HasSubstr(R"("method":"POST")"));
    EXPECT_THAT(relayed.out, HasSubstr(R"("query":"a=b")"));
    EXPECT_THAT(relayed.out, HasSubstr(R"("content":{"n":1})"));
    auto outside = curl({"http://127.0.0.1:8089/api/x"});
    EXPECT_THAT(outside.out, EndsWith("\n500"));
    EXPECT_THAT(outside.out, HasSubstr("Paths in backend must start with backendPrefix."));

    // Events typed on standard input reach the backend only for a subscribed type; the pong tells
    // that the subscription has been taken.
    send(R"({"subscribe":{"type":"test","timeout":600}})");
    send(R"({"ping":{"id":"sync-1"}})");
    ASSERT_TRUE(awaitBackend(R"(recv {"pong":{"id":"sync-1"}})"));
    ASSERT_TRUE(cloudtap->write("{\"type\":\"other\",\"path\":\"/o\"}\nnot json\n"));
    ASSERT_TRUE(cloudtap->write("{\"type\":\"test\",\"path\":\"/x\",\"data\":{\"n\":1}}\n"));
    EXPECT_TRUE(awaitBackend(R"(recv {"event":{"type":"test","path":"\/x","data":{"n":1}}})"));
    EXPECT_THAT(backend->out(), Not(HasSubstr(R"("type":"other")")));
    // Standard error is drained by a thread of its own: the line may come after the event.
    EXPECT_TRUE(cloudtap->waitErr("Failed to send message. e:Failed to parse json.")) << cloudtap->err();

    // At debug level the authenticate message is traced, its secret masked.
    EXPECT_THAT(cloudtap->err(), HasSubstr(R"("secret":"***")"));

    cloudtap->closeInput();
    auto result = cloudtap->waitExit(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_EQ(result->out, banner + endpoints + usage);
    EXPECT_THAT(result->err, HasSubstr("Failed to read from stdin."));
    EXPECT_TRUE(awaitBackend("closed"));
}

TEST_F(CloudtapTest, everyEventOfALongBurstOnStandardInputArrivesBeforeItEnds) { burstThenEnd(3000, 60, 0); }

// 20 MB, far beyond what the sockets buffer: the writer is full when the input ends.
TEST_F(CloudtapTest, everyEventOnStandardInputArrivesAfterTheBackendPausedAndBeforeItEnds) {
    burstThenEnd(1000, 20000, 3);
}

// Text from outside with a NUL byte inside is malformed where it enters, however complete the JSON
// before the NUL: a standard-input line is dropped and reading goes on, a local request's body is
// answered 500, and a backend message drops the link, which comes back.
TEST_F(CloudtapTest, textWithANulByteInsideIsMalformedWhereverItEnters) {
    using namespace std::string_literals;
    enum class Entry { standardInput, localBody, backendMessage };
    const struct {
        Entry entry;
        std::string text;
    } cases[] = {
        {Entry::standardInput, R"({"type":"t1","path":"/nul","data":{"n":1}})" "\0{\"junk\":1}"s},
        {Entry::standardInput, R"({"type":"t1","path":"/nul","data":{"n":2}})" "\0"s},
        {Entry::localBody, "{\"a\":1}\0{\"b\":2}"s},
        {Entry::localBody, "{\"a\":1}\0"s},
        // Last: it drops the link.
        {Entry::backendMessage,
         R"({"request":{"id":"nul","path":"/v1/apartment/test/ping","args":{"method":"POST"}}})" "\0garbage"s},
    };
    connect();
    send(R"({"subscribe":{"type":"t1","timeout":600}})");
    send(R"({"ping":{"id":"sync-1"}})");
    ASSERT_TRUE(awaitBackend(R"(recv {"pong":{"id":"sync-1"}})"));
    int lines = 0;
    for (const auto& c : cases) {
        std::string shown = c.text;
        shown.replace(shown.find('\0'), 1, "\\0");
        SCOPED_TRACE(shown);
        switch (c.entry) {
        case Entry::standardInput: {
            // The line after it arrives, and nothing before it.
            const std::string after = "/after-" + std::to_string(++lines);
            ASSERT_TRUE(cloudtap->write(c.text + "\n" + R"({"type":"t1","path":")" + after + "\"}\n"));
            EXPECT_TRUE(awaitBackend(R"(recv {"event":{"type":"t1","path":"\)" + after + "\"}}"));
            EXPECT_THAT(backend->out(), Not(HasSubstr(R"("path":"\/nul")")));
            break;
        }
        case Entry::localBody: {
            host.shared().write("body", c.text);
            const auto relayed = curl({"--data-binary", "@" + host.shared().file("body"), "-H",
                                       "Content-Type: application/json", "http://127.0.0.1:8089/backend/body"});
            EXPECT_THAT(relayed.out, EndsWith("\n500"));
            EXPECT_THAT(relayed.out, HasSubstr(R"("detail":"Failed to parse json.)"));
            break;
        }
        case Entry::backendMessage:
            send(c.text);
            EXPECT_TRUE(awaitBackend("closed"));
            EXPECT_TRUE(cloudtap->waitErr("Read consume failed. e:Failed to parse json.")) << cloudtap->err();
            EXPECT_TRUE(awaitBackend(R"(recv {"authenticate")", 15s));
            EXPECT_THAT(backend->out(), Not(HasSubstr(R"("id":"nul")")));
            break;
        }
    }
    EXPECT_TRUE(cloudtap->waitFor([&](const std::string&, const std::string& err) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = err.find("Failed to send message. e:Failed to parse json.", at)) != std::string::npos; ++at)
            ++n;
        return n == std::size_t(lines);
    })) << cloudtap->err();
}

TEST_F(CloudtapTest, reconnectsByItselfWhenTheBackendComesBack) {
    connect();
    backend->stop(0ms);
    ASSERT_TRUE(cloudtap->waitErr("Reconnect")) << cloudtap->err();
    startBackend();
    ASSERT_TRUE(awaitBackend(R"(recv {"authenticate":{"client":"client-7")", 15s)) << cloudtap->err();
    ASSERT_TRUE(cloudtap->waitFor(
        [](const std::string&, const std::string& err) { return err.find("Connected.") != err.rfind("Connected."); }))
        << "no second connection";
    auto relayed = curl({"http://127.0.0.1:8089/backend/again"});
    EXPECT_THAT(relayed.out, EndsWith("\n200"));
    EXPECT_THAT(relayed.out, HasSubstr(R"("path":"\/again")"));
}

TEST_F(CloudtapTest, aCloseWithBlockedForDelaysTheNextAttempt) {
    connect();
    // On a fresh ladder the next step would be 2 s; blocked for 3 s it is the 5 s step (4 to 5 s).
    const auto closedAt = std::chrono::steady_clock::now();
    send(R"({"close":{"reason":"maintenance","blockedFor":3}})");
    ASSERT_TRUE(awaitBackend("closed"));
    ASSERT_TRUE(awaitBackend("connected", 10s));
    const auto delay = std::chrono::steady_clock::now() - closedAt;
    EXPECT_GE(delay, 3900ms);
    EXPECT_LE(delay, 8s);
    EXPECT_THAT(cloudtap->err(), HasSubstr(R"(closeMessage:{"reason":maintenance,"blockedFor":3})"));
}

TEST_F(CloudtapTest, aMissingSecretEndsItWithTheUsageAndAFailureStatus) {
    auto options = cloudtapOptions();
    options.env["SECRET"] = std::nullopt;
    auto result = host.run({ZQ_CLOUDTAP}, options);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out, banner + usage);
    EXPECT_THAT(result.err, HasSubstr("e:Required SECRET variable not passed."));
}

TEST_F(CloudtapTest, aLocalPortInUseEndsItWithAFailureStatus) {
    int listener = host.socket(AF_INET, SOCK_STREAM);
    const sockaddr_in address = zqTest::loopbackAddress(8089);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    auto result = host.run({ZQ_CLOUDTAP}, cloudtapOptions());
    close(listener);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out, banner + endpoints + usage);
    EXPECT_THAT(result.err, HasSubstr("bind"));
}

// Whatever the backend or a local client sends, the secret's text reaches neither stream at any
// level: logged as it is, as json-c writes it inside a JSON string ("/" as "\/"), without its
// trailing "=" (a weather query's value is cut there), percent-encoded, or relayed.
TEST_F(CloudtapTest, theSecretNeverShowsWhereverItIsEchoed) {
    struct Secret {
        std::string shown;
        std::string escaped; // as json-c writes it inside a JSON string
        std::string percent; // percent-encoded, upper-case hex
        std::string percentLower;
        bool fromStore; // else from SECRET
    };
    for (const auto& [shown, escaped, percent, percentLower, fromStore] : std::vector<Secret>{
             {"S3cr3t-Zebra-42", "S3cr3t-Zebra-42", "S3cr3t-Zebra-42", "S3cr3t-Zebra-42", false},
             {"S3cr3t/Zebra-42", R"(S3cr3t\/Zebra-42)", "S3cr3t%2FZebra-42", "S3cr3t%2fZebra-42", true},
             {"S3cr3t+Zebra/42==", R"(S3cr3t+Zebra\/42==)", "S3cr3t%2BZebra%2F42%3D%3D", "S3cr3t%2bZebra%2f42%3d%3d",
              false}}) {
        SCOPED_TRACE(shown);
        const std::string request = R"({"request":{"id":")";
        // A backend message and what the backend then receives (empty: nothing comes back).
        const std::vector<std::pair<std::string, std::string>> forms = {
            {request + R"(e1","path":"/v1/apartment/test/echo","args":{"method":"POST","content":)"
                       R"({"authenticate":{"client":"c","secret":")" + shown + R"("}}}}})",
             R"("id":"e1","result":{"status":200)"},
            {request + R"(e2","path":"/v1/apartment/test/echo","args":{"method":"POST","content":{"token":")" +
                 shown + R"("},"query":"token=)" + shown + R"(","headers":{"X-Token":[")" + shown + R"("]}}}})",
             R"("id":"e2","result":{"status":200)"},
            {request + R"(e3","path":"/v1/apartment/test/echoRaw","args":{"method":"PUT","content":[")" + shown +
                 R"("]}}})",
             R"("id":"e3","result":{"status":200)"},
            {request + R"(e4","path":"/v1/apartment/test/)" + shown + R"("}})", R"("id":"e4","result":{"status":404)"},
            {R"({"response":{"id":"nobody","result":{"status":200,"content":{"token":")" + shown + R"("}}}})", ""},
            // Only the lines are masked: the pong carries the secret back.
            {R"({"ping":{"id":")" + shown + R"("}})", R"(recv {"pong":{"id":")" + escaped + R"("}})"},
            {R"({"unknown":")" + shown + R"("})", ""},
        };
        startBackend();
        auto options = cloudtapOptions();
        options.env["SECRET"] = fromStore ? std::nullopt : std::optional<std::string>(shown);
        if (fromStore)
            host.writeConf("vrxToken", R"(")" + escaped + R"(")");
        cloudtap = &host.start({ZQ_CLOUDTAP}, options);
        ASSERT_TRUE(cloudtap->waitErr("Connected.")) << cloudtap->err();

        for (const auto& [message, answer] : forms)
            send(message);
        send(R"({"ping":{"id":"sync-end"}})");
        for (const auto& [message, answer] : forms)
            EXPECT_TRUE(backend->waitOut(answer)) << message;
        EXPECT_TRUE(backend->waitOut(R"(recv {"pong":{"id":"sync-end"}})"));
        // A local request relayed to the backend, which answers with what it got.
        const auto relayed = curl({"-X", "POST", "-H", "X-Token: " + shown, "-d", R"({"token":")" + shown + R"("})",
                                   "http://127.0.0.1:8089/backend/" + shown + "?token=" + shown});
        EXPECT_THAT(relayed.out, EndsWith("\n200")) << relayed.err;
        // The weather query's lines show the value up to its first "="; a local caller may send the
        // secret percent-encoded.
        const auto weather = curl({"http://127.0.0.1:8089/backend/v1/apartment/weather?token=" + shown});
        EXPECT_THAT(weather.out, EndsWith("\n200")) << weather.err;
        const auto encoded = curl({"http://127.0.0.1:8089/backend/" + percent + "?token=" + percentLower});
        EXPECT_THAT(encoded.out, EndsWith("\n200")) << encoded.err;
        ASSERT_TRUE(cloudtap->write("not an event " + shown + "\n"));
        ASSERT_TRUE(cloudtap->waitErr("Failed to send message.")) << cloudtap->err();

        cloudtap->closeInput();
        const auto result = cloudtap->waitExit(10s);
        ASSERT_TRUE(result);
        // The lines were written, masked.
        for (const char* line : {"Echo. ", "Echo raw. ", "Unexpected response ", "Unknown message.", "Async invoke",
                                 "Parameter pair param:token paramValue:*** "})
            EXPECT_THAT(result->err, HasSubstr(line));
        EXPECT_THAT(result->err, HasSubstr("***"));
        const auto unpadded = [](const std::string& form) { return form.substr(0, form.find_last_not_of('=') + 1); };
        for (const std::string& form : {unpadded(shown), unpadded(escaped), percent, percentLower}) {
            EXPECT_THAT(result->out, Not(HasSubstr(form)));
            EXPECT_THAT(result->err, Not(HasSubstr(form)));
        }
        backend->closeInput();
        backend->stop();
    }
}

// A credential whose variable is set is taken as it is, even empty; only an unset one comes from
// the configuration store.
TEST_F(CloudtapTest, credentialsComeFromTheStoreOnlyWhenTheirVariableIsUnset) {
    const std::string storedSecret = "st0red-S3cr3t-71";
    host.writeConf("zqsId", R"("stored-client")");
    host.writeConf("vrxToken", "\"" + storedSecret + "\"");
    host.writeConf("apartmentId", R"("stored-apt")");
    startBackend();
    const struct {
        std::optional<std::string> client;
        std::string authenticate;
    } cases[] = {
        {std::nullopt, R"({"authenticate":{"client":"stored-client","secret":")" + storedSecret +
                           R"(","apartmentId":"stored-apt"}})"},
        {"", R"({"authenticate":{"secret":")" + storedSecret + R"(","apartmentId":"stored-apt"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client ? "CLIENT empty" : "CLIENT unset");
        auto options = cloudtapOptions();
        options.env["CLIENT"] = c.client;
        options.env["SECRET"] = std::nullopt;
        options.env["APARTMENT"] = std::nullopt;
        cloudtap = &host.start({ZQ_CLOUDTAP}, options);
        EXPECT_TRUE(awaitBackend("recv " + c.authenticate + "\n")) << backend->out() << cloudtap->err();
        EXPECT_TRUE(cloudtap->waitErr("Connected.")) << cloudtap->err();
        cloudtap->closeInput();
        const auto result = cloudtap->waitExit(10s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitCode, 0);
        EXPECT_EQ(result->out, banner + endpoints + usage);
        EXPECT_THAT(result->out + result->err, Not(HasSubstr(storedSecret)));
        ASSERT_TRUE(awaitBackend("closed"));
    }
}

// Client sockets of the private network, closed at the end whatever happens.
struct HeldSockets {
    ~HeldSockets() {
        for (int fd : fds)
            ::close(fd);
    }

    // How many of them the peer has closed.
    std::size_t closedByPeer() const {
        std::size_t n = 0;
        char byte;
        for (int fd : fds)
            n += ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        return n;
    }

    std::vector<int> fds;
};

std::size_t openDescriptorsOf(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// Under the default descriptor limit of 1024, local connections that send nothing must not cut
// cloudtap off from its backend: the link comes back while 1,100 of them are held, and once the
// read deadline has closed them a local request is relayed again.
TEST_F(CloudtapTest, idleLocalConnectionsLeaveTheBackendLinkItsDescriptors) {
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    startBackend();
    auto options = cloudtapOptions();
    options.env["ZQ_LOG"] = "N"; // 1,100 connections at debug would flood the log
    cloudtap = &host.start({"/usr/bin/prlimit", "--nofile=1024:", "--", ZQ_CLOUDTAP}, options);
    ASSERT_TRUE(awaitBackend(R"(recv {"authenticate")"));
    ASSERT_TRUE(cloudtap->waitErr("Connected.")) << cloudtap->err();

    const sockaddr_in address = zqTest::loopbackAddress(8089);
    HeldSockets held;
    for (int i = 0; i < 1100; ++i) {
        held.fds.push_back(host.socket(AF_INET, SOCK_STREAM));
        ASSERT_EQ(::connect(held.fds.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
    }
    // As many as it takes have been accepted once its descriptors stop growing.
    std::size_t open = 0;
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        const std::size_t now = openDescriptorsOf(cloudtap->pid());
        if (now == open && open >= 960)
            break;
        open = now;
    }
    EXPECT_GE(open, 960u);

    const auto droppedAt = Clock::now();
    ASSERT_TRUE(backend->write("drop\n"));
    ASSERT_TRUE(awaitBackend("closed"));
    ASSERT_TRUE(awaitBackend(R"(recv {"authenticate")", 15s)) << cloudtap->err().substr(0, 4000);
    ASSERT_TRUE(cloudtap->waitFor(
        [](const std::string&, const std::string& err) { return err.find("Connected.") != err.rfind("Connected."); }));
    const auto reconnectMs = msSince(droppedAt);
    RecordProperty("reconnectMs", int(reconnectMs));
    std::cout << "reconnected " << reconnectMs << " ms after the drop, " << held.fds.size()
              << " idle connections held, " << open << " descriptors open" << std::endl;
    EXPECT_LT(reconnectMs, 10000); // the back-off's 1.6 to 2 s, and the handshake
    EXPECT_EQ(held.closedByPeer(), 0u);

    // Behind the idle connections in the backlog until the deadline has closed the accepted ones.
    const auto askedAt = Clock::now();
    auto relayed = curl({"-m", "20", "http://127.0.0.1:8089/backend/again"});
    std::cout << "relayed " << msSince(askedAt) << " ms after it was asked" << std::endl;
    EXPECT_THAT(relayed.out, EndsWith("\n200"));
    EXPECT_THAT(relayed.out, HasSubstr(R"("path":"\/again")"));
    // The accepted ones close as their deadlines pass: the limit of 1024 less the reserve of 64. The
    // rest were accepted as slots came free.
    std::size_t closed = 0;
    for (auto until = Clock::now() + 5s; closed < 960 && Clock::now() < until; std::this_thread::sleep_for(50ms))
        closed = held.closedByPeer();
    EXPECT_EQ(closed, 960u);

    const std::string err = cloudtap->err();
    const std::string paused = "Too many connections, accepting paused.";
    EXPECT_THAT(err, Not(HasSubstr("Too many open files")));
    EXPECT_NE(err.find(paused), std::string::npos);
    EXPECT_EQ(err.find(paused), err.rfind(paused)); // once
}

} // namespace
