#include "zq-backend/connector.h"

#include "fakes.h"
#include "support/event-loop.h"
#include "support/failure.h"
#include "support/log-capture.h"

#include "zq-api/event.h"
#include "zq-api/result.h"
#include "zq-backend/message.h"
#include "zq-backend/stdin-event-reader.h"
#include "zq-net/buffered-message-writer.h"
#include "zq/clock.h"
#include "zq/exception.h"
#include "zq/json.h"

#include <boost/asio/error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using zqBackend::Message;

double seconds(zq::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// What a local caller of asyncInvoke receives: nothing yet, a result, or cancelled (no value).
struct Outcome {
    bool done = false;
    std::optional<zqApi::HttpResult> result;
};

class ConnectorTest : public zqTest::EventLoopTest {
protected:
    ~ConnectorTest() override {
        connector.reset();
        loop.poll();
    }

    void make() {
        connector = zqBackend::makeConnector(loop.root(), "connector", client, hook, *hub);
    }

    // Moves the mocked time in small steps, running what falls due.
    void walk(zq::Clock::duration d, zq::Clock::duration step = 20ms) {
        for (zq::Clock::duration done{}; done < d; done += step) {
            zq::ClockMocker::advance(step);
            loop.poll();
        }
    }

    // Walks until the next connection attempt; its delay in seconds, or -1 when none came in `limit`.
    double nextAttemptDelay(zq::Clock::duration limit = 1300s) {
        const auto start = zq::Clock::now();
        const std::size_t n = client.attempts.size();
        loop.poll();
        while (client.attempts.size() == n && zq::Clock::now() - start < limit) {
            zq::ClockMocker::advance(20ms);
            loop.poll();
        }
        return client.attempts.size() == n ? -1 : seconds(client.attempts[n] - start);
    }

    // Activates and completes the handshake on a fresh stream.
    void connect() {
        if (!connector)
            make();
        connector->setActive(true);
        authenticateLast();
    }

    void authenticateLast() {
        walk(10ms, 1ms);
        ASSERT_FALSE(client.streams.empty());
        ASSERT_THAT(client.last().written, testing::SizeIs(1));
        client.last().deliver(R"({"authenticated":{}})");
        walk(10ms, 1ms);
        ASSERT_TRUE(connector->isConnected());
    }

    std::shared_ptr<Outcome> invoke(std::string path, std::string query = {},
                                    zqApi::HttpMethod method = zqApi::HttpMethod::GET) {
        zqApi::HttpArgs args;
        args.method = method;
        args.query = std::move(query);
        return invokeWith(std::move(path), std::move(args));
    }

    std::shared_ptr<Outcome> invokeWith(std::string path, zqApi::HttpArgs args) {
        auto outcome = std::make_shared<Outcome>();
        zqApi::HttpRequest request{std::move(path), std::move(args), {}};
        connector->asyncInvoke(std::move(request),
                               std::make_unique<zq::Promise<zqApi::HttpResult>>(
                                   loop.ioContext(), [outcome](std::optional<zqApi::HttpResult> result) {
                                       outcome->done = true;
                                       outcome->result = std::move(result);
                                   }));
        walk(5ms, 1ms);
        return outcome;
    }

    Message lastWritten() { return client.last().writtenMessages().back(); }

    // Connects on a stream whose writes stay in flight until the test completes them; the
    // authenticate write is let through.
    void connectHoldingWrites() {
        client.options.holdWrites = true;
        make();
        connector->setActive(true);
        walk(10ms, 1ms);
        ASSERT_THAT(client.last().heldWrites, testing::SizeIs(1));
        auto authenticated = std::move(client.last().heldWrites.back());
        client.last().heldWrites.clear();
        authenticated({});
        client.last().deliver(R"({"authenticated":{}})");
        walk(10ms, 1ms);
        ASSERT_TRUE(connector->isConnected());
    }

    // Completes the held writes one at a time, in order, running what each completion lets go on.
    void completeHeldWrites(zqTest::FakeStream& stream) {
        while (!stream.heldWrites.empty()) {
            auto callback = std::move(stream.heldWrites.front());
            stream.heldWrites.erase(stream.heldWrites.begin());
            callback({});
            zq::ClockMocker::advance(1us);
            loop.poll();
        }
    }

    zq::ClockMocker mocker;
    zqTest::FakeClient client{loop.root()};
    zqTest::FakeHook hook;
    std::unique_ptr<zqApi::EventHub> hub = zqApi::makeEventHub(loop.root());
    std::unique_ptr<zqBackend::Connector> connector;
};

// The back-off ladder, each step shortened at random by up to 20 %, repeating its last step.
TEST_F(ConnectorTest, failingAttemptsClimbTheLadder) {
    client.failConnect = true;
    make();
    connector->setActive(true);
    EXPECT_EQ(nextAttemptDelay(), 0.0);
    const std::vector<std::pair<double, double>> expected{{1.6, 2},   {4, 5},       {16, 20},    {48, 60},
                                                          {240, 300}, {960, 1200}, {960, 1200}};
    for (const auto& [lo, hi] : expected) {
        const double delay = nextAttemptDelay();
        EXPECT_GE(delay, lo - 0.021);
        EXPECT_LE(delay, hi + 0.021);
    }
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Async resolve failed."));
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Connect refused by test."));
}

// A connection that lived more than 60 s starts the ladder again; a shorter one climbs on.
TEST_F(ConnectorTest, longConnectionRestartsTheLadder) {
    loop.storeConf("/connector", R"({"keepAlivePeriod": 1000})");
    struct Case {
        zq::Clock::duration lifetime;
        double lo, hi;
    };
    for (const Case& c : {Case{61s, 0, 0}, Case{30s, 1.6, 2}}) {
        make();
        connect();
        walk(c.lifetime, 100ms);
        client.last().closeWith(boost::asio::error::connection_reset);
        const double delay = nextAttemptDelay();
        EXPECT_GE(delay, c.lo - 0.021) << seconds(c.lifetime);
        EXPECT_LE(delay, c.hi + 0.021) << seconds(c.lifetime);
        EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Closed."));
        connector.reset();
    }
}

// "close" raises the ladder to its first step not below "blockedFor", in the handshake and later.
TEST_F(ConnectorTest, closeRaisesTheLadderToBlockedFor) {
    for (bool authenticated : {false, true}) {
        make();
        connector->setActive(true);
        walk(10ms, 1ms);
        if (authenticated)
            authenticateLast();
        client.last().deliver(R"({"close":{"reason":"maintenance","blockedFor":30,"permanentlyDisconnect":true}})");
        const double delay = nextAttemptDelay();
        EXPECT_GE(delay, 48 - 0.021);
        EXPECT_LE(delay, 60 + 0.021);
        EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("closeMessage:{\"reason\":maintenance"));
        EXPECT_EQ(hook.permanentDisconnects, authenticated ? 2 : 1);
        EXPECT_FALSE(client.streams[client.streams.size() - 2]->reading()) << "no read after a close";
        connector.reset();
    }
}

// Any other answer to "authenticate" drops the attempt like a failure: nothing is answered or
// served, no read follows, and the ladder climbs on.
TEST_F(ConnectorTest, handshakeAnswerThatIsNeitherAuthenticatedNorClose) {
    const struct {
        const char* answer;
        const char* reason;
    } cases[] = {
        {R"({"ping":{"id":"p1"}})", "Authenticated message not received."},
        {R"({"request":{"id":"r1","path":"\/v1\/apartment\/test\/ping","args":{"method":"POST"}}})",
         "Authenticated message not received."},
        {"{}", "Authenticated message not received."},
        {R"({"authenticated":null})", "Authenticated message not received."},
        {R"({"welcome":{}})", "Authenticated message not received."},
        {"not json", "Failed to parse json."},
        {R"({"authenticated":{},"n":NaN})", "Failed to parse json."},
        {"[]", "Expecting json object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        zqTest::LogCapture capture;
        make();
        connector->setActive(true);
        walk(10ms, 1ms);
        zqTest::FakeStream& stream = client.last();
        stream.deliver(c.answer);
        walk(10ms, 1ms);
        EXPECT_FALSE(connector->isConnected());
        EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Async authenticated read failed. e:"));
        EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr(c.reason));
        EXPECT_THAT(stream.written, testing::SizeIs(1)); // the authenticate alone: no pong, no response
        EXPECT_EQ(stream.state, zqNet::SessionStateType::closed);
        EXPECT_FALSE(stream.reading());
        EXPECT_TRUE(hook.requests.empty());
        EXPECT_FALSE(capture.contains("Connected."));
        EXPECT_FALSE(capture.contains("Disconnected."));
        const double delay = nextAttemptDelay();
        EXPECT_GE(delay, 1.6 - 0.021);
        EXPECT_LE(delay, 2 + 0.021);
        connector.reset();
    }
}

TEST_F(ConnectorTest, missingPongReconnects) {
    loop.storeConf("/connector", R"({"keepAlivePeriod": 10})");
    connect();
    zqTest::FakeStream& stream = client.last();
    walk(10s);
    ASSERT_THAT(stream.written, testing::SizeIs(2));
    EXPECT_EQ(stream.written[1], R"({"ping":{"id":"1"}})");
    stream.deliver(R"({"pong":{"id":"1"}})");
    walk(10s);
    ASSERT_THAT(stream.written, testing::SizeIs(3));
    EXPECT_EQ(stream.written[2], R"({"ping":{"id":"2"}})");
    EXPECT_TRUE(connector->isConnected());
    // Ping 2 is never answered: the next check drops the connection.
    walk(10s);
    EXPECT_FALSE(connector->isConnected());
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Async alive check failed."));
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Pong timeout."));
}

// An attempt whose "authenticated" never comes is dropped by the first check, 0.9 to 1 period in.
TEST_F(ConnectorTest, attemptThatNeverAuthenticatesIsDropped) {
    loop.storeConf("/connector", R"({"keepAlivePeriod": 10})");
    make();
    connector->setActive(true);
    EXPECT_EQ(nextAttemptDelay(), 0.0);
    const double delay = nextAttemptDelay(); // the check fires, then the ladder's 1.6 to 2 s
    EXPECT_GE(delay, 9 + 1.6 - 0.021);
    EXPECT_LE(delay, 10 + 2 + 0.021);
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Not connected."));
    EXPECT_FALSE(connector->isConnected());
}

// A period of zero would spin the loops: it is refused and the default of 60 s is used.
TEST_F(ConnectorTest, nonPositiveKeepAlivePeriodFallsBackToTheDefault) {
    for (const char* stored : {R"({"keepAlivePeriod": 0})", R"({"keepAlivePeriod": -5})"}) {
        zqTest::LogCapture capture;
        loop.storeConf("/connector", stored);
        connect();
        EXPECT_TRUE(capture.contains("Keep alive period must be positive; using the default.")) << stored;
        walk(53s, 100ms);
        EXPECT_THAT(client.last().written, testing::SizeIs(1)) << stored;
        walk(7s, 100ms);
        EXPECT_THAT(client.last().written, testing::SizeIs(2)) << stored;
        connector.reset();
    }
}

struct InboundCase {
    const char* name;
    const char* input;
    const char* written;      // the message written in answer, or nullptr
    const char* logged;       // a text logged, or nullptr
    const char* reconnectsWith; // a reason part, or nullptr: reading goes on
};

TEST_F(ConnectorTest, inboundMessages) {
    hook.serve = [](zqApi::HttpRequest&& request, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) {
        if (request.path == "/throw")
            throw std::runtime_error("hook failed");
        promise->result = zqApi::HttpResult{201, zq::toJsonFragment(request.path), {}};
    };
    const std::vector<InboundCase> cases{
        {"ping", R"({"ping":{"id":"abc"}})", R"({"pong":{"id":"abc"}})", nullptr, nullptr},
        {"request", R"({"request":{"id":"r1","path":"\/v1\/apartment\/test","args":{"method":"GET"}}})",
         R"({"response":{"id":"r1","result":{"status":201,"content":"\/v1\/apartment\/test"}}})", nullptr, nullptr},
        {"throwing hook", R"({"request":{"id":"r2","path":"\/throw"}})", nullptr, "Failed to process request", nullptr},
        {"unknown response", R"({"response":{"id":"nobody","result":{"status":200}}})", nullptr,
         "Unexpected response", nullptr},
        {"empty", "{}", nullptr, "Unknown message.", nullptr},
        {"authenticated again", R"({"authenticated":{}})", nullptr, "Unknown message.", nullptr},
        {"no json", "not json", nullptr, nullptr, "Read consume failed."},
        {"lax json", R"({"ping":{"id":"abc"},"n":-.5})", nullptr, nullptr, "Read consume failed. e:Failed to parse json."},
        {"not a message", R"({"ping":"7"})", nullptr, nullptr, "Read consume failed."},
    };
    connect();
    for (const InboundCase& c : cases) {
        zqTest::LogCapture capture;
        zqTest::FakeStream& stream = client.last();
        const std::size_t before = stream.written.size();
        stream.deliver(c.input);
        walk(10ms, 1ms);
        if (c.reconnectsWith) {
            EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr(c.reconnectsWith)) << c.name;
            EXPECT_FALSE(stream.reading()) << c.name;
            nextAttemptDelay();
            authenticateLast();
            continue;
        }
        EXPECT_TRUE(stream.reading()) << c.name;
        if (c.written) {
            ASSERT_EQ(stream.written.size(), before + 1) << c.name;
            EXPECT_EQ(stream.written.back(), c.written) << c.name;
        }
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.name;
        }
        if (std::string(c.name) == "throwing hook") {
            ASSERT_EQ(stream.written.size(), before + 1);
            const Message answer = lastWritten();
            ASSERT_TRUE(answer.response);
            EXPECT_EQ(answer.response->id.text(), "r2");
            EXPECT_EQ(answer.response->result.status, 500);
            EXPECT_EQ(zqApi::error(answer.response->result).detail.rfind("Cancelled.", 0), 0u);
        }
    }
}

struct RelayCase {
    const char* path;
    const char* query;
    const char* relayedPath; // nullptr: refused at once
    const char* detail;      // start of the error detail when refused
};

TEST_F(ConnectorTest, relay) {
    const std::vector<RelayCase> cases{
        {"/backend/v1/apartment/test/ping", "", "/v1/apartment/test/ping", nullptr},
        {"/backend", "", "", nullptr},
        {"/backend/", "x=1", "/", nullptr},
        {"/backendx", "", nullptr,
         "Paths in backend must start with backendPrefix. path:/backendx backendPrefix:/backend "
         "condition:boost::starts_with(path, backendPrefix) "},
        {"/api/x", "", nullptr,
         "Paths in backend must start with backendPrefix. path:/api/x backendPrefix:/backend "
         "condition:boost::starts_with(path, backendPrefix) "},
        {"/", "", nullptr, "Paths in backend must start with backendPrefix. path:/ "},
    };
    make();
    const auto early = invoke("/backend/v1/apartment/test/ping");
    ASSERT_TRUE(early->done && early->result);
    EXPECT_EQ(early->result->status, 500);
    EXPECT_EQ(zqApi::error(*early->result).detail.rfind("Not connected.", 0), 0u);

    connect();
    for (const RelayCase& c : cases) {
        zqTest::FakeStream& stream = client.last();
        const std::size_t before = stream.written.size();
        const auto outcome = invoke(c.path, c.query);
        if (!c.relayedPath) {
            ASSERT_TRUE(outcome->done && outcome->result) << c.path;
            EXPECT_EQ(outcome->result->status, 500);
            EXPECT_EQ(zqApi::error(*outcome->result).detail.rfind(c.detail, 0), 0u) << c.path;
            EXPECT_EQ(stream.written.size(), before) << c.path;
            continue;
        }
        ASSERT_EQ(stream.written.size(), before + 1) << c.path;
        const Message sent = lastWritten();
        ASSERT_TRUE(sent.request) << c.path;
        EXPECT_EQ(sent.request->path, c.relayedPath);
        EXPECT_EQ(sent.request->args.query, c.query);
        EXPECT_EQ(sent.request->id.text().size(), 16u);
        EXPECT_FALSE(outcome->done);
        Message answer;
        answer.response = zqBackend::Response{sent.request->id, {202, zq::toJsonFragment(std::string("ok")), {}}};
        stream.deliver(zq::toJson(answer));
        walk(10ms, 1ms);
        ASSERT_TRUE(outcome->done && outcome->result) << c.path;
        EXPECT_EQ(outcome->result->status, 202);
        // The same response again is unexpected and changes nothing.
        zqTest::LogCapture capture;
        stream.deliver(zq::toJson(answer));
        walk(10ms, 1ms);
        EXPECT_TRUE(capture.contains("Unexpected response"));
    }
}

// HTTP lets a local caller send any byte in a header or the target; what is relayed is JSON all the
// same (a text frame that is no UTF-8 would make the backend drop the connection).
TEST_F(ConnectorTest, relayedTextIsJsonWhateverBytesTheLocalRequestHolds) {
    connect();
    zqApi::HttpArgs args;
    args.query = "q=caf\xe9";
    args.headers["X-A"] = {"\xff\xfe", "ok \xc3\xa9"};
    invokeWith("/backend/x\xc0", std::move(args));
    const std::string& written = client.last().written.back();
    EXPECT_NO_THROW(zq::parseJsonFragment(written.c_str())) << written;
    const Message sent = lastWritten();
    ASSERT_TRUE(sent.request);
    EXPECT_EQ(sent.request->path, "/x\xef\xbf\xbd");
    EXPECT_EQ(sent.request->args.query, "q=caf\xef\xbf\xbd");
    EXPECT_EQ(sent.request->args.headers.at("X-A"),
              (std::vector<std::string>{"\xef\xbf\xbd\xef\xbf\xbd", "ok \xc3\xa9"}));
}

// A status that our reply could not carry becomes a local error; nothing the backend sends ends us.
TEST_F(ConnectorTest, unwritableBackendStatusBecomesLocalError) {
    connect();
    for (int status : {1000, -1, 2147483647}) {
        const auto outcome = invoke("/backend/x");
        Message answer;
        answer.response = zqBackend::Response{lastWritten().request->id, {status, {}, {}}};
        client.last().deliver(zq::toJson(answer));
        walk(10ms, 1ms);
        ASSERT_TRUE(outcome->done && outcome->result) << status;
        EXPECT_EQ(outcome->result->status, 500);
        EXPECT_THAT(zqApi::error(*outcome->result).detail, HasSubstr("Backend result status cannot be written."));
    }
    EXPECT_TRUE(connector->isConnected());
}

TEST_F(ConnectorTest, weatherRequestsGoFlat) {
    struct Case {
        const char* path;
        const char* query;
        std::map<std::string, std::string> args; // empty: the ordinary envelope
    };
    const std::vector<Case> cases{
        {"/backend/v1/apartment/weather", "a=1&b=2&method=POST&c", {{"method", "POST"}, {"a", "1"}, {"b", "2"}, {"c", ""}}},
        {"/backend/v1/apartment/weather", "", {{"method", "GET"}}},
        {"/backend/v1/apartment/weather", "x=1=2&", {{"method", "GET"}, {"x", "1"}}},
        {"/backend/v1/apartment/weather/", "a=1", {}},
    };
    connect();
    for (const Case& c : cases) {
        invoke(c.path, c.query, zqApi::HttpMethod::PUT);
        const std::string text = client.last().written.back();
        const zq::JsonFragment json = zq::parseJsonFragment(text.c_str());
        json_object* request = json_object_object_get(json.get(), "request");
        ASSERT_NE(request, nullptr) << text;
        json_object* args = json_object_object_get(request, "args");
        if (c.args.empty()) {
            EXPECT_EQ(zq::fromJson<Message>(text.c_str()).request->args.method, zqApi::HttpMethod::PUT) << text;
            continue;
        }
        using Args = std::map<std::string, std::string>;
        EXPECT_EQ(zq::fromJson<Args>(args), c.args) << text;
    }
}

// Relays that wait for ever are answered as cancelled after more than 2 and at most 3.1 periods.
TEST_F(ConnectorTest, staleRelaysAreCancelled) {
    loop.storeConf("/connector", R"({"keepAlivePeriod": 10})");
    client.options.autoPong = true;
    connect();
    const auto start = zq::Clock::now();
    const auto outcome = invoke("/backend/slow");
    while (!outcome->done && zq::Clock::now() - start < 40s)
        walk(20ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->result) << "cancelled";
    EXPECT_GT(seconds(zq::Clock::now() - start), 20.0);
    EXPECT_LE(seconds(zq::Clock::now() - start), 31.0 + 0.021);
    EXPECT_TRUE(connector->isConnected()) << "the pings kept the connection";
    EXPECT_EQ(client.streams.size(), 1u);
}

// Dropping the connection answers every waiting relay as cancelled at once.
TEST_F(ConnectorTest, reconnectCancelsAllRelays) {
    connect();
    const auto first = invoke("/backend/a");
    const auto second = invoke("/backend/b");
    client.last().closeWith(boost::asio::error::connection_reset);
    walk(5ms, 1ms);
    for (const auto& outcome : {first, second}) {
        EXPECT_TRUE(outcome->done);
        EXPECT_FALSE(outcome->result);
    }
}

// A burst of local requests against a backend whose writes stay in flight: the writer takes local
// input up to its capacities less a sixteenth (240 messages, 3.75 MiB); the rest is answered at once
// with the capacity hit, an event too is dropped with one error line, and the link stays with room
// for our own pong. Once the writes go through, every queued request is answered.
TEST_F(ConnectorTest, aBurstOfLocalInputKeepsTheLink) {
    struct Case {
        int requests;
        std::size_t contentSize;
        int relayed; // the one in flight and those queued
        const char* refusal;
        const char* writerConf = nullptr; // stored capacities (they stay for the later cases)
    };
    // However small the stored capacities, one message stays for the pong.
    for (const Case& c : {Case{300, 10, 241, "Buffer message count overflow. count:240 "},
                          Case{8, 900000, 5, "Buffer total size overflow. count:4 "},
                          Case{20, 10, 8, "Buffer message count overflow. count:7 ",
                               R"({"countCapacity": 8, "sizeCapacity": 4194304})"}}) {
        SCOPED_TRACE(c.refusal);
        if (c.writerConf)
            loop.storeConf("/connector/bufferedMessageWriter", c.writerConf);
        connectHoldingWrites();
        zqTest::LogCapture capture;
        zqTest::FakeStream& stream = client.last();
        const std::size_t streams = client.streams.size();
        stream.deliver(R"({"subscribe":{"type":"t","timeout":600}})");
        walk(5ms, 1ms);
        zqApi::HttpArgs args;
        args.content = zq::toJsonFragment(std::string(c.contentSize, 'x'));
        std::vector<std::shared_ptr<Outcome>> outcomes;
        for (int i = 0; i < c.requests; ++i)
            outcomes.push_back(invokeWith("/backend/" + std::to_string(i), args));
        for (int i = 0; i < c.requests; ++i) {
            if (i < c.relayed) {
                EXPECT_FALSE(outcomes[i]->done) << i;
                continue;
            }
            ASSERT_TRUE(outcomes[i]->done && outcomes[i]->result) << i;
            EXPECT_EQ(outcomes[i]->result->status, 500);
            EXPECT_THAT(zqApi::error(*outcomes[i]->result).detail, testing::StartsWith(c.refusal)) << i;
        }
        hub->emitEvent(zq::Box<zqApi::Event>(zqApi::Event{"t", "/p", args.content}));
        stream.deliver(R"({"ping":{"id":"p1"}})");
        walk(5ms, 1ms);
        EXPECT_EQ(capture.count("Event not sent. e:" + std::string(c.refusal)), 1u);
        EXPECT_TRUE(connector->isConnected());
        EXPECT_EQ(client.streams.size(), streams);
        EXPECT_FALSE(capture.contains("Reconnect"));

        completeHeldWrites(stream);
        std::vector<Message> written = stream.writtenMessages();
        ASSERT_EQ(written.size(), 1u + c.relayed + 1u); // authenticate, the relayed requests, the pong
        EXPECT_TRUE(written.back().pong);
        for (int i = 0; i < c.relayed; ++i) {
            Message answer;
            answer.response = zqBackend::Response{written[1 + i].request->id, {200, nullptr, {}}};
            stream.deliver(zq::toJson(answer));
        }
        walk(10ms, 1ms);
        for (int i = 0; i < c.relayed; ++i) {
            ASSERT_TRUE(outcomes[i]->done && outcomes[i]->result) << i;
            EXPECT_EQ(outcomes[i]->result->status, 200) << i;
        }
        // The next one is relayed as usual.
        const auto next = invoke("/backend/next");
        ASSERT_EQ(stream.written.size(), written.size() + 1);
        EXPECT_EQ(lastWritten().request->path, "/next");
        EXPECT_FALSE(next->done);
        EXPECT_TRUE(connector->isConnected());
        connector.reset();
    }
}

// A link whose writes never complete is still found by the keep-alive: the ping, queued in the room
// kept for it, gets no pong.
TEST_F(ConnectorTest, aStalledLinkIsStillFoundByTheKeepAlive) {
    loop.storeConf("/connector", R"({"keepAlivePeriod": 10})");
    connectHoldingWrites();
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 300; ++i)
        outcomes.push_back(invoke("/backend/" + std::to_string(i)));
    ASSERT_TRUE(connector->isConnected());
    ASSERT_EQ(connector->session()->bufferedWriter().count(), 240u);
    walk(10s);
    EXPECT_EQ(connector->session()->bufferedWriter().count(), 241u) << "the ping is queued";
    EXPECT_TRUE(connector->isConnected());
    walk(10s);
    EXPECT_FALSE(connector->isConnected());
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Pong timeout."));
    for (const auto& outcome : outcomes)
        EXPECT_TRUE(outcome->done);
    EXPECT_FALSE(outcomes.front()->result) << "a relayed one is cancelled";
}

// cloudtap's standard input: a pipe whose buffer holds whatever a test writes in one go, read by the
// event reader with the connector's room.
class StdinPipe {
public:
    StdinPipe() {
        EXPECT_EQ(pipe2(m_fds, O_CLOEXEC), 0);
        EXPECT_GE(fcntl(m_fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    }
    ~StdinPipe() {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    std::unique_ptr<zqBackend::StdinEventReader> read(boost::asio::io_context& ioContext, zqApi::EventHub& hub,
                                                      zqBackend::Connector& connector) {
        return zqBackend::makeStdinEventReader(ioContext, hub, m_fds[0], &connector.localInputRoom());
    }
    // Lines of about 100 bytes, of type t and path /i.
    void type(int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i)
            text += R"({"type":"t","path":"/)" + std::to_string(i) + R"(","data":")" + std::string(70, '.') + "\"}\n";
        ASSERT_EQ(write(m_fds[1], text.data(), text.size()), ssize_t(text.size()));
    }
    void closeInput() { close(std::exchange(m_fds[1], -1)); }
    // Bytes the reader has not read yet.
    int unread() const {
        int n = -1;
        ioctl(m_fds[0], FIONREAD, &n);
        return n;
    }

private:
    int m_fds[2] = {-1, -1};
};

std::vector<std::string> eventPaths(const zqTest::FakeStream& stream) {
    std::vector<std::string> paths;
    for (const Message& m : stream.writtenMessages())
        if (m.event)
            paths.push_back(m.event->path);
    return paths;
}

std::vector<std::string> pathsFrom(int from, int to) {
    std::vector<std::string> paths;
    for (int i = from; i < to; ++i)
        paths.push_back("/" + std::to_string(i));
    return paths;
}

// A backend that stops reading stops the reading of standard input, once the writer holds the share
// of local input: no event is dropped, and all arrive in order once the backend reads again.
TEST_F(ConnectorTest, standardInputWaitsWhileTheWriterHasNoRoom) {
    connectHoldingWrites();
    zqTest::LogCapture capture;
    zqTest::FakeStream& stream = client.last();
    stream.deliver(R"({"subscribe":{"type":"t","timeout":600}})");
    walk(5ms, 1ms);
    StdinPipe input;
    auto reader = input.read(loop.ioContext(), *hub, *connector);
    input.type(0, 1000); // more than one read takes
    walk(20ms, 1ms);
    EXPECT_EQ(connector->session()->bufferedWriter().count(), 240u) << "one more is being written";
    EXPECT_GT(input.unread(), 0) << "the reader stopped reading";

    completeHeldWrites(stream);
    EXPECT_EQ(eventPaths(stream), pathsFrom(0, 1000));
    EXPECT_EQ(input.unread(), 0);
    EXPECT_TRUE(connector->isConnected());
    EXPECT_FALSE(capture.contains("Event not sent."));
    EXPECT_FALSE(capture.contains("Reconnect"));
}

// The room that standard input was given for a line stays the line's while its event is on its way
// through the hub: a relay handled in that turn finds it taken and is refused, not the event.
TEST_F(ConnectorTest, roomGivenToALineIsKeptForItsEventAgainstARelayInTheSameTurn) {
    connectHoldingWrites();
    zqTest::LogCapture capture;
    zqTest::FakeStream& stream = client.last();
    stream.deliver(R"({"subscribe":{"type":"t","timeout":600}})");
    walk(5ms, 1ms);
    std::vector<std::shared_ptr<Outcome>> queued;
    for (int i = 0; i < 240; ++i)
        queued.push_back(invoke("/backend/" + std::to_string(i)));
    zqBackend::LocalInputRoom& room = connector->localInputRoom();
    ASSERT_EQ(connector->session()->bufferedWriter().count(), 239u) << "one more is being written";
    ASSERT_TRUE(room.hasRoom(100));

    StdinPipe input;
    auto reader = input.read(loop.ioContext(), *hub, *connector);
    input.type(1000, 1001);
    // One handler at a time, up to the read that emits the line; its event is then on its way.
    for (int i = 0; i < 100 && room.hasRoom(100); ++i)
        loop.ioContext().poll_one();
    ASSERT_FALSE(room.hasRoom(100)) << "the line was not emitted";
    auto relay = std::make_shared<Outcome>();
    connector->asyncInvoke(zqApi::HttpRequest{"/backend/late", {}, {}},
                           std::make_unique<zq::Promise<zqApi::HttpResult>>(
                               loop.ioContext(), [relay](std::optional<zqApi::HttpResult> result) {
                                   relay->done = true;
                                   relay->result = std::move(result);
                               }));
    walk(5ms, 1ms);

    EXPECT_FALSE(capture.contains("Event not sent."));
    ASSERT_TRUE(relay->done && relay->result) << "the relay took the event's room";
    EXPECT_EQ(relay->result->status, 500);
    EXPECT_THAT(zqApi::error(*relay->result).detail, testing::StartsWith("Buffer message count overflow."));
    completeHeldWrites(stream);
    EXPECT_EQ(eventPaths(stream), pathsFrom(1000, 1001));
    EXPECT_EQ(stream.writtenMessages().back().event->path, "/1000") << "after the 240 relays";
    EXPECT_TRUE(connector->isConnected());
}

// The room given to a line stays the line's against cloudtap's own answer to a backend message
// handled while the event is on its way: the answer may take the place the event was given, and
// the event then takes one of the reserve for our own messages.
TEST_F(ConnectorTest, roomGivenToALineIsKeptForItsEventAgainstOwnMessagesInTheSameTurn) {
    const std::size_t shareSize = 4194304 - 4194304 / 16;
    struct Case {
        const char* name;
        std::string backendMessage;
        bool sizeBinds; // else the count
        // A response goes out a turn after its request is read: that read comes before the line's.
        bool readFirst;
        std::function<bool(const Message&)> isAnswer;
    };
    const std::vector<Case> cases{
        {"ping", R"({"ping":{"id":"p1"}})", false, false,
         [](const Message& m) { return m.pong && m.pong->id == "p1"; }},
        {"large echo", R"({"request":{"id":"r1","path":"/echo","args":{"method":"POST","content":")" +
                           std::string(200000, 'e') + R"("}}})",
         true, true, [](const Message& m) { return m.response && m.response->id.text() == "r1"; }},
    };
    hook.serve = [](zqApi::HttpRequest&& request, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) {
        promise->result = zqApi::HttpResult{200, request.httpArgs.content, {}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectHoldingWrites();
        zqTest::LogCapture capture;
        zqTest::FakeStream& stream = client.last();
        stream.deliver(R"({"subscribe":{"type":"t","timeout":600}})");
        walk(5ms, 1ms);
        // The writer at the edge of the local share, one more relay being written; the first one
        // queued leaves it when that write completes.
        zqNet::BufferedMessageWriter& writer = connector->session()->bufferedWriter();
        if (c.sizeBinds) {
            invoke("/backend/0");
            invoke("/backend/1", std::string(1000, 'q'));
            const std::size_t overhead = writer.size() - 1000;
            invoke("/backend/2", std::string(shareSize - 100 - writer.size() - overhead, 'q'));
            ASSERT_EQ(writer.size(), shareSize - 100);
        } else {
            for (int i = 0; i < 241; ++i)
                invoke("/backend/" + std::to_string(i));
            ASSERT_EQ(writer.count(), 240u);
        }
        StdinPipe input;
        auto reader = input.read(loop.ioContext(), *hub, *connector);
        input.type(1000, 1001);
        walk(5ms, 1ms);
        ASSERT_TRUE(eventPaths(stream).empty()) << "the line should wait for room";

        // One write completes, which queues the line's read, and the backend's message comes in the
        // same turn.
        auto completion = std::move(stream.heldWrites.front());
        stream.heldWrites.erase(stream.heldWrites.begin());
        if (c.readFirst)
            stream.deliver(c.backendMessage);
        completion({});
        if (!c.readFirst)
            stream.deliver(c.backendMessage);
        walk(5ms, 1ms);

        EXPECT_FALSE(capture.contains("Event not sent."));
        EXPECT_TRUE(connector->isConnected()) << connector->lastDisconnectReason();
        completeHeldWrites(stream);
        EXPECT_EQ(eventPaths(stream), pathsFrom(1000, 1001));
        const std::vector<Message> written = stream.writtenMessages();
        EXPECT_EQ(std::count_if(written.begin(), written.end(), c.isAnswer), 1);
        EXPECT_TRUE(connector->isConnected());
        EXPECT_FALSE(capture.contains("Reconnect"));
    }
}

// A link that drops while the reader waits sends the waiting lines down the disconnected road, and
// reading goes on to the end of input.
TEST_F(ConnectorTest, standardInputWaitingForRoomGoesOnWhenTheLinkDrops) {
    connectHoldingWrites();
    zqTest::LogCapture capture;
    capture.raise("zqBackendConnector", zq::LogSeverity::info);
    zqTest::FakeStream& stream = client.last();
    stream.deliver(R"({"subscribe":{"type":"t","timeout":600}})");
    walk(5ms, 1ms);
    StdinPipe input;
    auto reader = input.read(loop.ioContext(), *hub, *connector);
    input.type(0, 1000);
    walk(20ms, 1ms);
    ASSERT_GT(input.unread(), 0);
    capture.clear();

    stream.closeWith(boost::asio::error::connection_reset);
    input.closeInput();
    bool endOfInput = false;
    try {
        // One handler a turn: each line takes a few, and the mocked clock must be seen to move.
        for (int i = 0; i < 100000; ++i) {
            zq::ClockMocker::advance(1us);
            loop.ioContext().poll_one();
        }
    } catch (const zqBackend::StdinReadFailure& e) {
        endOfInput = e.endOfInput();
    }
    EXPECT_TRUE(endOfInput);
    EXPECT_FALSE(connector->isConnected());
    // The one written and the 240 queued went with the connection; every later line was still read.
    EXPECT_EQ(eventPaths(stream), pathsFrom(0, 1));
    EXPECT_EQ(capture.count("Discarding message in disconnected state."), 1000u - 241u);
    EXPECT_FALSE(capture.contains("Event not sent."));
}

// What the connector sends of its own keeps the old rule: a refusal drops the connection, and every
// relay still waiting is cancelled at once.
TEST_F(ConnectorTest, ownMessagesThatOverflowTheWriterReconnect) {
    loop.storeConf("/connector/bufferedMessageWriter", R"({"countCapacity": 2, "sizeCapacity": 4194304})");
    connectHoldingWrites();
    const auto relayed = invoke("/backend/0");
    for (const char* id : {"p1", "p2", "p3"})
        client.last().deliver(R"({"ping":{"id":")" + std::string(id) + R"("}})");
    walk(10ms, 1ms);
    EXPECT_TRUE(relayed->done);
    EXPECT_FALSE(relayed->result);
    EXPECT_FALSE(connector->isConnected());
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Enqueue failed."));
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Buffer message count overflow."));
}

// Events reach the backend only within an unexpired subscription and only while authenticated.
TEST_F(ConnectorTest, eventsPassOnlyWhenSubscribedAndAuthenticated) {
    loop.storeConf("/connector", R"({"keepAlivePeriod": 1000})");
    client.options.autoPong = true;
    const auto emit = [&](const char* type) {
        hub->emitEvent(zq::Box<zqApi::Event>(zqApi::Event{type, "/p", zq::parseJsonFragment(R"({"n":1})")}));
        walk(5ms, 1ms);
    };
    const auto eventsWritten = [&](zqTest::FakeStream& stream) {
        std::vector<std::string> types;
        for (const Message& m : stream.writtenMessages())
            if (m.event)
                types.push_back(m.event->type.text());
        return types;
    };
    make();
    connect();
    emit("t");
    client.last().deliver(R"({"subscribe":{"type":"t","timeout":600}})");
    client.last().deliver(R"({"subscribe":{"type":"h","timeout":1e300}})");
    walk(5ms, 1ms);
    emit("t");
    emit("u");
    emit("h");
    // A shorter subscription does not shorten the first.
    client.last().deliver(R"({"subscribe":{"type":"t","timeout":1}})");
    walk(5s, 100ms);
    emit("t");
    EXPECT_THAT(eventsWritten(client.last()), testing::ElementsAre("t", "h", "t"));
    const Message sent = client.last().writtenMessages()[1];
    EXPECT_EQ(sent.event->path, "/p");
    EXPECT_EQ(zq::toJson(sent.event->data), R"({"n":1})");

    // Not authenticated: dropped, not kept for the next connection.
    client.last().closeWith(boost::asio::error::connection_reset);
    client.options.autoOpen = false;
    walk(2100ms, 10ms);
    emit("t");
    client.last().open();
    walk(5ms, 1ms);
    emit("t");
    client.last().deliver(R"({"authenticated":{}})");
    walk(5ms, 1ms);
    EXPECT_THAT(eventsWritten(client.last()), testing::IsEmpty());
    emit("h");
    EXPECT_THAT(eventsWritten(client.last()), testing::ElementsAre("h"));

    // Expired after 600 s; the huge one lasts.
    walk(600s, 500ms);
    emit("t");
    emit("h");
    EXPECT_THAT(eventsWritten(client.last()), testing::ElementsAre("h", "h"));
}

TEST_F(ConnectorTest, introspection) {
    make();
    auto& resource = dynamic_cast<zq::asio::ResourceBase&>(*connector);
    const zq::asio::Inside* inside = resource.inside();
    ASSERT_EQ(inside->propertyCount, 7u);
    ASSERT_EQ(inside->actionCount, 2u);
    std::vector<std::string> names;
    for (unsigned i = 0; i < inside->propertyCount; ++i)
        names.push_back(inside->properties[i].name);
    EXPECT_THAT(names, testing::ElementsAre("isActive", "isConnected", "connectedAt", "lastDisconnectReason",
                                            "lastDisconnectAt", "latencyMs", "url"));
    const auto get = [&](unsigned i) { return zq::toJson(inside->properties[i].get(resource)); };
    EXPECT_EQ(get(0), "false");
    EXPECT_EQ(get(2), R"("1970-01-01T00:00:00.000Z")");
    connect();
    EXPECT_EQ(get(0), "true");
    EXPECT_EQ(get(1), "true");
    EXPECT_NE(get(2), R"("1970-01-01T00:00:00.000Z")");

    // The url setter: the same URL does nothing, another one reconnects at once with it.
    const zq::asio::Inside::Property& url = inside->properties[6];
    EXPECT_EQ(zq::toJson(url.getConfigured(resource)), R"("wss:\/\/backend.test\/zqs")");
    EXPECT_THAT(zqTest::failureOf([&] { url.set(resource, zq::parseJsonFragment("5")); }),
                HasSubstr("Expecting json string"));
    url.set(resource, zq::toJsonFragment(std::string("wss://backend.test/zqs")));
    EXPECT_EQ(client.streams.size(), 1u);
    url.set(resource, zq::toJsonFragment(std::string("wss://other.test/zqs")));
    walk(5ms, 1ms);
    EXPECT_EQ(client.url(), "wss://other.test/zqs");
    EXPECT_EQ(client.streams.size(), 2u);
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("Reconnected."));

    // Both actions reset the back-off and reconnect at once.
    for (unsigned i = 0; i < inside->actionCount; ++i) {
        const std::size_t before = client.attempts.size();
        inside->actions[i].run(resource);
        walk(5ms, 1ms);
        EXPECT_EQ(client.attempts.size(), before + 1) << inside->actions[i].name;
    }
}

TEST_F(ConnectorTest, activation) {
    make();
    zqTest::LogCapture capture;
    connector->setActive(false);
    EXPECT_FALSE(capture.contains("Set active."));
    EXPECT_EQ(connector->session(), nullptr);
    connect();
    ASSERT_NE(connector->session(), nullptr);
    EXPECT_EQ(connector->session()->bufferedWriter().count(), 0u);
    connector->setActive(false);
    walk(100s, 1s);
    EXPECT_FALSE(connector->isConnected());
    EXPECT_EQ(connector->session(), nullptr);
    EXPECT_EQ(client.attempts.size(), 1u);
    EXPECT_THAT(connector->lastDisconnectReason(), HasSubstr("(De)activated."));
}

} // namespace
