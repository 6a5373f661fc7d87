// The backend connector.
//
// States (m_isActive, m_session, m_isConnected):
//
//   inactive --setActive(true)--> waiting --reconnect timer--> connecting --opened--> authenticating
//      ^                             ^                                                     |
//      |                             |  any failure, "close", pong timeout,           "authenticated"
//   setActive(false)                 |  keep-alive check while not authenticated          |
//   from any state                   +------------------- asyncReconnect <---- connected <-+
//
// Timers:
//   m_reconnectTimer  the back-off before the next attempt: the ladder's step (0, 2, 5, 20, 60, 300,
//                     1200 s, restarted after a connection of more than 60 s, raised to a close's
//                     "blockedFor") shortened at random by up to 20 %.
//   m_keepAliveTimer  armed with every attempt and after every ping, 0.9 to 1 keepAlivePeriod: the
//                     check drops an attempt not authenticated by then, or a connection whose last
//                     ping got no pong, and sends the next ping.
//   m_deadlineTimer   the stale-request loop, every 1 to 1.1 keepAlivePeriod for the connector's
//                     whole life: relayed requests older than two periods are answered as cancelled.
//
// Every handler of a connection holds the lifetime token of that connection weakly; asyncReconnect
// replaces the token first, so late completions of a dropped connection do nothing.

#include "zq-backend/connector.h"

#include "zq-api/event.h"
#include "zq-api/result.h"
#include "zq-backend/message.h"
#include "zq-net/buffered-message-writer.h"
#include "zq-net/message-mask.h"
#include "zq/asio/resource.h"
#include "zq/asio/timer.h"
#include "zq/clock.h"
#include "zq/date-time.h"
#include "zq/exception.h"
#include "zq/json.h"
#include "zq/latency-statistics.h"
#include "zq/log.h"
#include "zq/random.h"
#include "zq/system.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zqBackend {

namespace {

zq::LogChannel s_log{"zqBackendConnector", zq::LogSeverity::notice};

const std::string backendPrefix = "/backend";
const std::string weatherPath = "/v1/apartment/weather";
constexpr std::chrono::seconds defaultKeepAlivePeriod{60};

using Lifetime = std::weak_ptr<bool>;
using zq::detail::unlabelled;

// "/backend" itself or a path below it; "/backendx" is another resource.
bool isUnderBackendPrefix(const std::string& path) {
    return path == backendPrefix || boost::starts_with(path, backendPrefix + "/");
}

// now + d, held at the clock's limits: a backend's timeout may be anything.
zq::Clock::time_point saturatingAdd(zq::Clock::time_point t, zq::Clock::duration d) {
    using Rep = zq::Clock::rep;
    const Rep a = t.time_since_epoch().count();
    const Rep b = d.count();
    if (a >= 0 && b > std::numeric_limits<Rep>::max() - a)
        return zq::Clock::time_point::max();
    if (a < 0 && b < std::numeric_limits<Rep>::min() - a)
        return zq::Clock::time_point::min();
    return t + d;
}

// Whether more than 2 * k has passed, without overflowing for a huge k.
bool isOlderThanTwice(zq::Clock::duration age, zq::Clock::duration k) {
    return age > k && age - k > k;
}

// The flat arguments of a relayed weather request: method GET, then every "&" piece of the query
// as name=value (up to a second "="), undecoded, later pieces winning.
WsRequest weatherRequest(const Request& request) {
    WsRequest result{request.id, request.path, {}};
    result.args["method"] = "GET";
    const std::string& query = request.args.query;
    for (std::size_t start = 0; start < query.size();) {
        const std::size_t amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = piece.find('=');
        const std::string param = piece.substr(0, eq);
        std::string paramValue;
        if (eq != std::string::npos) {
            const std::size_t next = piece.find('=', eq + 1);
            paramValue = piece.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
        }
        ZQ_DEBUG(s_log, "Parameter pair", param, paramValue);
        result.args[param] = paramValue;
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return result;
}

zq::JsonFragment deepCopy(const zq::JsonFragment& value) {
    if (!value)
        return value;
    json_object* copy = nullptr;
    if (json_object_deep_copy(value.get(), &copy, nullptr) != 0)
        ZQ_THROW("Failed to copy json.");
    return zq::makeJsonFragment(copy);
}

// How far local input may fill the writer: its capacities less a sixteenth (240 messages and
// 3.75 MiB of 256 and 4 MiB). The rest stays for the connection's own pongs, pings and responses,
// whatever the stored capacities: at least one message and room for a pong or a small response.
constexpr std::uint32_t ownLeastCount = 1;
constexpr std::uint32_t ownLeastSize = 4096;

zqNet::BufferedMessageWriterConfig localCapacity(const zqNet::BufferedMessageWriterConfig& writer) {
    const auto share = [](std::uint32_t capacity, std::uint32_t least) -> std::uint32_t {
        const std::uint32_t own = std::max(capacity / 16, least);
        return capacity > own ? capacity - own : 0;
    };
    return {share(writer.countCapacity, ownLeastCount), share(writer.sizeCapacity, ownLeastSize)};
}

// The most bytes the "event" message of a line of `lineSize` bytes can take: its text is rewritten
// with each character at most doubled ("/" becomes "\/"), inside an envelope with the keys it lacked.
std::size_t eventMessageBound(std::size_t lineSize) {
    return 2 * lineSize + 64;
}

zq::JsonFragment jsonBool(bool value) {
    return zq::makeJsonFragment(json_object_new_boolean(value));
}

class ConnectorImpl final : public Connector,
                            public zq::asio::Resource<ConnectorConfig>,
                            public ConnectorSession,
                            public LocalInputRoom {
public:
    struct Invocation {
        std::unique_ptr<zq::Promise<zqApi::HttpResult>> promise;
        zq::Clock::time_point startedAt;
        std::string path;
    };

    ConnectorImpl(zq::asio::ResourceBase& parent, std::string&& id, zqNet::MessageStreamClient& client,
                  ConnectorHook& hook, zqApi::EventHub& hub)
        : zq::asio::Resource<ConnectorConfig>(parent, std::move(id), ConnectorConfig{}),
          m_client(client),
          m_hook(hook),
          m_eventHub(hub),
          m_eventSink(zqApi::makeEventSink(*this, hub,
                                           zqApi::EventSinkHooks{[this](zq::Box<zqApi::Event>&& event) {
                                                                     const bool givenRoom = eventArrived();
                                                                     onEvent(std::move(event), givenRoom);
                                                                 },
                                                                 [this](zq::Box<zqApi::Event>&&) { eventArrived(); }})),
          m_reconnectTimer(context().ioContext()),
          m_keepAliveTimer(context().ioContext()),
          m_deadlineTimer(context().ioContext()),
          m_keepAlivePeriod(checkedKeepAlivePeriod(config())) {
        asyncCalleeInvocationsDeadlineLoop();
    }

    ~ConnectorImpl() override {
        // No handler of the current connection may act from here on; nothing is logged or emitted.
        m_lifetime.reset();
        m_alive.reset();
        m_deadlineTimer.cancel();
        m_invocations.clear();
        m_keepAliveTimer.cancel();
        m_bufferedWriter = nullptr;
        m_session = nullptr;
        m_reconnectTimer.cancel();
    }

    // Connector

    void asyncInvoke(zqApi::HttpRequest&& request, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) override {
        if (context().isSynchronized()) {
            relay(std::move(request), std::move(promise));
            return;
        }
        // A connection dropped before the loop gets to it answers the request as cancelled.
        const std::uint64_t generation = m_generation.load();
        boost::asio::post(context().ioContext(), [this, alive = Lifetime(m_alive), generation,
                                                  request = std::move(request), promise = std::move(promise)]() mutable {
            if (alive.expired() || m_generation.load() != generation)
                return;
            relay(std::move(request), std::move(promise));
        });
    }

    bool isConnected() const override { return m_isConnected.load(); }

    void setActive(bool active) override {
        if (context().isSynchronized()) {
            applyActive(active);
            return;
        }
        boost::asio::post(context().ioContext(), [this, alive = Lifetime(m_alive), active] {
            if (!alive.expired())
                applyActive(active);
        });
    }

    ConnectorSession* session() override { return m_bufferedWriter ? this : nullptr; }

    std::string lastDisconnectReason() const override {
        assertSynchronized();
        return m_lastDisconnectReason;
    }

    zqApi::EventSink& eventSink() override { return *m_eventSink; }

    LocalInputRoom& localInputRoom() override { return *this; }

    // LocalInputRoom

    bool hasRoom(std::size_t lineSize) const override {
        assertSynchronized();
        if (!m_eventsOnTheirWay.empty())
            return false;
        if (!m_isConnected || !m_bufferedWriter)
            return true;
        const zqNet::BufferedMessageWriter& writer = *m_bufferedWriter;
        const zqNet::BufferedMessageWriterConfig share = localCapacity(writer.config());
        if (share.countCapacity == 0 || share.sizeCapacity == 0)
            return true;
        if (shareHasRoomFor(eventMessageBound(lineSize)))
            return true;
        // With nothing queued, waiting makes no more room: an event too big for it is refused as ever.
        return writer.count() < share.countCapacity && writer.size() == 0;
    }

    void emitted(std::size_t lineSize) override {
        assertSynchronized();
        const std::size_t bound = eventMessageBound(lineSize);
        // In the turn of hasRoom: whether it gave the event room, or only did not hold it back.
        const bool givenRoom = m_isConnected && m_bufferedWriter && shareHasRoomFor(bound);
        m_eventsOnTheirWay.push_back(EventOnItsWay{bound, givenRoom});
        m_eventBytesOnTheirWay += bound;
    }

    bool drained() const override {
        assertSynchronized();
        return m_eventsOnTheirWay.empty() && (!m_isConnected || !m_bufferedWriter || m_bufferedWriter->idle());
    }

    void onRoom(std::function<void()>&& wake) override {
        assertSynchronized();
        m_roomWaiter = std::move(wake);
    }

    // ConnectorSession

    zqNet::BufferedMessageWriter& bufferedWriter() override {
        ZQ_REQUIRE(m_bufferedWriter, "Not connected.");
        return *m_bufferedWriter;
    }

    // Resource

    const zq::asio::Inside* inside() const override { return &s_inside; }

private:
    static ConnectorImpl& of(zq::asio::ResourceBase& resource) { return static_cast<ConnectorImpl&>(resource); }

    static std::chrono::nanoseconds checkedKeepAlivePeriod(const ConnectorConfig& config) {
        if (config.keepAlivePeriod.count() > 0)
            return config.keepAlivePeriod;
        // Zero would spin the keep-alive and stale-request loops; a negative one reverses their ranges.
        ZQ_ERROR(s_log, "Keep alive period must be positive; using the default.", config.keepAlivePeriod,
                 defaultKeepAlivePeriod);
        return defaultKeepAlivePeriod;
    }

    // Activation and the connection's life.

    void applyActive(bool active) {
        assertSynchronized();
        if (active == m_isActive.load())
            return;
        const bool isActive = active;
        ZQ_NOTICE(s_log, "Set active.", isActive);
        m_isActive = active;
        m_reconnectTimer.resetInterval();
        asyncReconnect(ZQ_FAILURE_TEXT("(De)activated."));
    }

    void reconnect() {
        assertSynchronized();
        m_reconnectTimer.resetInterval();
        asyncReconnect(ZQ_FAILURE_TEXT("Reconnected."));
    }

    void asyncReconnect(std::string&& disconnectReason) {
        assertSynchronized();
        ZQ_ENTER(s_log, zq::LogSeverity::info, disconnectReason);
        ZQ_WARNING(s_log, "Reconnect", disconnectReason, *this);
        if (m_isConnected) {
            ZQ_NOTICE(s_log, "Disconnected. latency[ms]:", unlabelled(m_latencyMs), "uptime:", unlabelled(m_uptime));
            m_isConnected = false;
            m_connectedAt = {};
            connected.emit(false);
        }
        m_lastDisconnectReason = std::move(disconnectReason);
        m_lastDisconnectAt = context().system().now();
        m_keepAliveTimer.cancel();
        m_lifetime = std::make_shared<bool>(true);
        ++m_generation;
        // The writer refers to the session: it goes first.
        m_bufferedWriter = nullptr;
        m_session = nullptr;
        m_pingId = 0;
        m_pongId = "0";
        m_latencyMs.drop();
        // Every relayed request still waiting is answered as cancelled.
        m_invocations.clear();
        // Local input waiting for room goes on: it is dropped as disconnected now.
        wakeRoom();
        if (!m_isActive)
            return;
        const zq::Clock::duration d = m_reconnectTimer.raiseInterval();
        m_reconnectTimer.randomlyExpiresFromNowPercentDown(d, 20);
        m_reconnectTimer.asyncWait([this, lifetime = Lifetime(m_lifetime)] {
            if (lifetime.expired())
                return;
            asyncConnect();
            // An attempt that failed at once has scheduled the next one; it needs no keep-alive.
            if (!lifetime.expired())
                asyncKeepAlive();
        });
    }

    void asyncConnect() {
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        try {
            m_session = m_client.asyncConnect();
            const Lifetime lifetime = m_lifetime;
            m_session->asyncRun({[this, lifetime] {
                                     if (!lifetime.expired())
                                         onOpened();
                                 },
                                 [this, lifetime](boost::system::error_code ec) {
                                     if (!lifetime.expired())
                                         onClosed(ec);
                                 }});
            m_bufferedWriter = zqNet::makeBufferedMessageWriter(
                *this, *m_session, zqNet::BufferedMessageWriterConfig{256, 4194304},
                zqNet::BufferedMessageWriterHooks{[this, lifetime](const std::exception& e) {
                                                      if (!lifetime.expired())
                                                          asyncReconnect(ZQ_FAILURE_TEXT("Buffered write failed.", e));
                                                  },
                                                  [] {},
                                                  [this, lifetime] {
                                                      if (!lifetime.expired())
                                                          wakeRoom();
                                                  }});
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Async resolve failed.", e));
        }
    }

    void onOpened() {
        ZQ_ENTER(s_log, zq::LogSeverity::info, "opened");
        asyncWriteAuthenticate();
    }

    void onClosed(boost::system::error_code ec) {
        ZQ_ENTER(s_log, zq::LogSeverity::info, "closed");
        asyncReconnect(ZQ_FAILURE_TEXT("Closed.", ec));
    }

    // The handshake: "authenticate" straight on the session, then exactly one message read.

    void asyncWriteAuthenticate() {
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        try {
            Message message;
            message.authenticate = m_hook.authenticate();
            std::string text = zq::toJson(message);
            ZQ_INFO(s_log, "Write authenticate", unlabelled(zqNet::maskSecrets(text)));
            m_session->asyncWrite(std::move(text), [this, lifetime = Lifetime(m_lifetime)](boost::system::error_code ec) {
                if (lifetime.expired())
                    return;
                if (ec) {
                    asyncReconnect(ZQ_FAILURE_TEXT("Authenticate write failed.", ec));
                    return;
                }
                asyncReadAuthenticated();
            });
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Async write authenticate failed.", e));
        }
    }

    void asyncReadAuthenticated() {
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        try {
            m_session->asyncRead([this, lifetime = Lifetime(m_lifetime)](boost::system::error_code ec, std::string&& text) {
                if (lifetime.expired())
                    return;
                if (ec) {
                    asyncReconnect(ZQ_FAILURE_TEXT("Authenticated read failed.", ec));
                    return;
                }
                asyncReadAuthenticatedConsume(std::move(text));
            });
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Async authenticated read failed.", e));
        }
    }

    void asyncReadAuthenticatedConsume(std::string&& raw) {
        // Shown masked: a peer that echoes our "authenticate" must not put the secret into a log or reason.
        const std::string rawMessage = zqNet::maskSecrets(raw);
        ZQ_INFO(s_log, "Read authenticated", unlabelled(rawMessage));
        try {
            ZQ_LOG_CONTEXT("readAuthenticatedConsume");
            const Message message = zq::fromJson<Message>(raw);
            if (message.close) {
                onClose(*message.close);
                return;
            }
            ZQ_REQUIRE(message.authenticated, "Authenticated message not received.", rawMessage);
            asyncConnected();
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Async authenticated read failed.", e));
        }
    }

    void asyncConnected() {
        ZQ_NOTICE(s_log, "Connected.", *this);
        try {
            ZQ_ASSERT(!m_isConnected, "Invariant failed");
            m_isConnected = true;
            m_connectedAt = context().system().now();
            m_uptime = zq::Elapsed{};
            m_latencyPeriodStart = std::chrono::steady_clock::now();
            m_reconnectTimer.connected();
            connected.emit(true);
            wakeRoom();
            asyncRead();
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Async connected failed.", e));
        }
    }

    void onClose(const Close& closeMessage) {
        m_reconnectTimer.raiseIntervalUpTo(closeMessage.blockedFor);
        asyncReconnect(ZQ_FAILURE_TEXT("Closed.", closeMessage));
        if (closeMessage.permanentlyDisconnect)
            m_hook.onPermanentDisconnect();
    }

    // Keep-alive and latency.

    void asyncKeepAlive() {
        ZQ_ENTER(s_log, zq::LogSeverity::debug);
        try {
            m_keepAliveTimer.randomlyExpiresFromNowPercentDown(m_keepAlivePeriod, 10);
            m_keepAliveTimer.asyncWait([this, lifetime = Lifetime(m_lifetime)] {
                if (!lifetime.expired())
                    asyncAliveCheck();
            });
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Async keep alive failed.", e));
        }
    }

    void asyncAliveCheck() {
        assertSynchronized();
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        try {
            ZQ_REQUIRE(m_isConnected, "Not connected.");
            ZQ_REQUIRE(zq::str(m_pingId) == m_pongId, "Pong timeout.", m_pingId, m_pongId);
            ++m_pingId;
            const Lifetime lifetime = m_lifetime;
            Message message;
            message.ping = Ping{zq::str(m_pingId)};
            enqueue(std::move(message));
            m_pingSentAt = std::chrono::steady_clock::now();
            // A ping whose enqueue dropped the connection leaves no check behind: the next attempt arms its own.
            if (!lifetime.expired())
                asyncKeepAlive();
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Async alive check failed.", e));
        }
    }

    void onPong(const Pong& pong) {
        m_pongId = pong.id;
        const auto now = std::chrono::steady_clock::now();
        const std::int64_t latencyMs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_pingSentAt).count() / 1000000;
        m_latencyMs(double(latencyMs));
        ZQ_INFO(s_log, latencyMs, m_latencyMs, m_uptime);
        if (now - m_latencyPeriodStart > config().latencyStatisticsPeriod) {
            ZQ_NOTICE(s_log, "latency[ms]:", unlabelled(m_latencyMs), "uptime:", unlabelled(m_uptime));
            m_latencyPeriodStart = now;
            m_latencyMs.drop();
        }
    }

    // Reading and dispatch.

    void asyncRead() {
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        assertSynchronized();
        try {
            m_session->asyncRead([this, lifetime = Lifetime(m_lifetime)](boost::system::error_code ec, std::string&& text) {
                if (lifetime.expired())
                    return;
                if (ec) {
                    asyncReconnect(ZQ_FAILURE_TEXT("Read failed.", ec));
                    return;
                }
                asyncReadConsume(std::move(text));
            });
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Read failed.", e));
        }
    }

    void asyncReadConsume(std::string&& text) {
        ZQ_ENTER(s_log, zq::LogSeverity::debug);
        ZQ_INFO(s_log, "Read", unlabelled(zqNet::maskSecrets(text)));
        try {
            const Lifetime lifetime = m_lifetime;
            Message message = zq::fromJson<Message>(text);
            if (message.ping) {
                Message pong;
                pong.pong = Pong{message.ping->id};
                enqueue(std::move(pong));
            } else if (message.pong) {
                onPong(*message.pong);
            } else if (message.request) {
                serveRequest(std::move(*message.request), text);
            } else if (message.response) {
                onResponse(std::move(*message.response));
            } else if (message.subscribe) {
                m_eventSink->subscribe(zqApi::Subscription{
                    message.subscribe->type, saturatingAdd(zq::Clock::now(), message.subscribe->timeout)});
            } else if (message.close) {
                onClose(*message.close);
                return;
            } else {
                ZQ_WARNING(s_log, "Unknown message.", unlabelled(zqNet::maskSecrets(text)));
            }
            // No read on a connection that the message's handling dropped.
            if (!lifetime.expired())
                asyncRead();
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Read consume failed.", e));
        }
    }

    void serveRequest(Request&& request, const std::string& text) {
        const RequestId id = request.id;
        std::unique_ptr<zq::Promise<zqApi::HttpResult>> promise;
        try {
            zqApi::HttpRequest httpRequest{std::move(request.path), std::move(request.args), {}};
            promise = std::make_unique<zq::Promise<zqApi::HttpResult>>(
                context().ioContext(),
                [this, lifetime = Lifetime(m_lifetime), id](std::optional<zqApi::HttpResult> result) {
                    // A result for a dropped connection is not sent.
                    if (lifetime.expired())
                        return;
                    Message message;
                    message.response = Response{id, result ? std::move(*result) : zqApi::cancelledResult()};
                    enqueue(std::move(message));
                });
            m_hook.asyncInvoke(std::move(httpRequest), std::move(promise));
        } catch (const std::exception& e) {
            const std::string rawMessage = zqNet::maskSecrets(text);
            ZQ_ERROR(s_log, "Failed to process request", e, id, rawMessage);
            // The backend still gets an answer: cancelled.
            if (promise)
                promise->result.reset();
        }
    }

    void onResponse(Response&& response) {
        const auto found = m_invocations.find(response.id);
        if (found == m_invocations.end()) {
            ZQ_WARNING(s_log, "Unexpected response ", response.id);
            ZQ_INFO(s_log, "Unexpected response ", response);
            return;
        }
        zqApi::HttpResult& result = response.result;
        if (result.status < 0 || result.status > 999) {
            // Our reply could not carry it: the backend's mistake must not end the local call badly.
            ZQ_ERROR(s_log, "Backend result status cannot be written.", response.id, result.status);
            result = zqApi::errorResult(500, ZQ_FAILURE_TEXT("Backend result status cannot be written.", result.status));
        }
        found->second.promise->result = std::move(result);
        m_invocations.erase(found);
    }

    // Sending.

    // The text on the wire: a relayed weather request goes in the flat second envelope.
    static std::string wireText(const Message& message) {
        if (message.request && message.request->path == weatherPath) {
            MessageV2 v2;
            v2.request = weatherRequest(*message.request);
            return zq::toJson(zq::toJsonFragment(v2));
        }
        return zq::toJson(message);
    }

    // What the connector sends of its own (pong, ping, responses): a refusal drops the connection.
    void enqueue(Message&& message) {
        try {
            send(std::move(message), false);
        } catch (const std::exception& e) {
            asyncReconnect(ZQ_FAILURE_TEXT("Enqueue failed.", e));
        }
    }

    // Local input (a relayed request, an event): a refusal is thrown to its caller alone.
    void enqueueLocal(Message&& message) { send(std::move(message), true); }

    // Hands the message's text to the writer, or drops it while not connected. Local input may fill
    // the writer only up to localCapacity, so that a burst of it neither overflows the writer nor
    // leaves our own messages without room. Events on their way to the sink hold the room they were
    // given, in count and in their size bound: an event reaches the sink a turn after hasRoom said
    // yes, and a relay handled in between must not take its place. Such an event is past this check
    // when it arrives (onEvent).
    void send(Message&& message, bool inLocalShare) {
        {
            const bool m_isConnected = this->m_isConnected;
            ZQ_ENTER(s_log, zq::LogSeverity::debug, m_isConnected, inLocalShare, message);
        }
        assertSynchronized();
        std::string text = wireText(message);
        if (!m_isConnected) {
            ZQ_INFO(s_log, "Discarding message in disconnected state.");
            return;
        }
        zqNet::BufferedMessageWriter& writer = *m_bufferedWriter;
        if (inLocalShare) {
            const std::size_t count = writer.count();
            const std::size_t size = writer.size();
            const std::size_t eventsOnTheirWay = m_eventsOnTheirWay.size();
            const std::size_t eventBytesOnTheirWay = m_eventBytesOnTheirWay;
            const zqNet::BufferedMessageWriterConfig capacity = localCapacity(writer.config());
            ZQ_REQUIRE(count + eventsOnTheirWay < capacity.countCapacity, "Buffer message count overflow.", count,
                       eventsOnTheirWay, size, text.size(), capacity);
            const std::size_t taken = size + eventBytesOnTheirWay;
            ZQ_REQUIRE(taken <= capacity.sizeCapacity && text.size() <= capacity.sizeCapacity - taken,
                       "Buffer total size overflow.", count, size, eventBytesOnTheirWay, text.size(), capacity);
        }
        writer.enqueue(std::move(text));
    }

    // Whether the local share of the current writer has room now for one more message of at most
    // `bound` bytes.
    bool shareHasRoomFor(std::size_t bound) const {
        const zqNet::BufferedMessageWriter& writer = *m_bufferedWriter;
        const zqNet::BufferedMessageWriterConfig share = localCapacity(writer.config());
        const std::size_t size = writer.size();
        return writer.count() < share.countCapacity && size < share.sizeCapacity &&
               bound <= share.sizeCapacity - size;
    }

    // The relay of local requests.

    void relay(zqApi::HttpRequest&& request, std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) {
        assertSynchronized();
        ZQ_INFO(s_log, "Async invoke", request);
        try {
            ZQ_REQUIRE(isConnected(), "Not connected.");
            const std::string& path = request.path;
            if (!isUnderBackendPrefix(path)) {
                // Reported with the prefix test that callers know; "/backendx" fails it too.
                throw zq::Exception(zq::detail::failureText(
                    "boost::starts_with(path, backendPrefix)", __FILE__, __LINE__,
                    "\"Paths in backend must start with backendPrefix.\", path, backendPrefix",
                    "Paths in backend must start with backendPrefix.", path, backendPrefix));
            }
            std::string relayedPath = path.substr(backendPrefix.size());
            RequestId id{zq::randomId()};
            Message message;
            message.request = Request{id, relayedPath, std::move(request.httpArgs)};
            const Lifetime lifetime = m_lifetime;
            // A request the writer has no room for is refused here, to its caller alone.
            enqueueLocal(std::move(message));
            if (lifetime.expired()) {
                // The send failed and dropped the connection: cancelled, like every relay it had.
                promise.reset();
                return;
            }
            m_invocations[id] = Invocation{std::move(promise), zq::Clock::now(), std::move(relayedPath)};
        } catch (const std::exception& e) {
            ZQ_NOTICE(s_log, "Async invoke failed", e);
            if (promise) {
                promise->result = zqApi::errorResult(e);
                promise.reset();
            }
        }
    }

    void asyncCalleeInvocationsDeadlineLoop() {
        ZQ_ENTER(s_log, zq::LogSeverity::debug);
        m_deadlineTimer.randomlyExpiresFromNow(m_keepAlivePeriod);
        // The timer never calls back once destroyed, so no guard is needed.
        m_deadlineTimer.asyncWait([this] { cancelOldInvocations(); });
    }

    void cancelOldInvocations() {
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        asyncCalleeInvocationsDeadlineLoop();
        const zq::Clock::time_point now = zq::Clock::now();
        try {
            for (auto it = m_invocations.begin(); it != m_invocations.end();) {
                if (isOlderThanTwice(now - it->second.startedAt, m_keepAlivePeriod)) {
                    ZQ_WARNING(s_log, "Cancelling old invocation.", it->first, it->second.path);
                    it = m_invocations.erase(it);
                } else {
                    ++it;
                }
            }
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, "Cancelling old invacations failed.", e);
        }
    }

    // Events.

    // An event emitted at the hub has reached the sink, passed or not: the room it held is its to
    // take now, and room may have come with it. The hub hands events on in the order emitted.
    // Whether the event had been given room in the local share.
    bool eventArrived() {
        bool givenRoom = false;
        if (!m_eventsOnTheirWay.empty()) {
            givenRoom = m_eventsOnTheirWay.front().givenRoom;
            m_eventBytesOnTheirWay -= m_eventsOnTheirWay.front().bound;
            m_eventsOnTheirWay.pop_front();
        }
        wakeRoom();
        return givenRoom;
    }

    // Posted, so the waiting producer runs on its own turn of the loop and never inside ours.
    void wakeRoom() {
        if (!m_roomWaiter)
            return;
        boost::asio::post(context().ioContext(), [alive = Lifetime(m_alive), wake = std::move(m_roomWaiter)] {
            if (!alive.expired())
                wake();
        });
        m_roomWaiter = nullptr;
    }

    // An event that was given room is not held to the local share: our own messages handled while
    // it was on its way (a pong, a response) may have taken its place there, and it then takes one
    // in their reserve, as it was promised first. The writer's whole capacity still bounds it.
    void onEvent(zq::Box<zqApi::Event>&& box, bool givenRoom) {
        const zqApi::Event& event = *box;
        ZQ_ENTER(s_log, zq::LogSeverity::info, event, givenRoom);
        try {
            Message message;
            message.event = Event{event.type, event.path, deepCopy(event.data)};
            send(std::move(message), !givenRoom);
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, "Event not sent.", e);
        }
    }

    // Introspection.

    static zq::JsonFragment urlProperty(zq::asio::ResourceBase& resource) {
        return zq::toJsonFragment(of(resource).m_client.url());
    }

    static zq::JsonFragment configuredUrlProperty(zq::asio::ResourceBase& resource) {
        return zq::toJsonFragment(of(resource).m_client.configuredUrl());
    }

    static void setUrlProperty(zq::asio::ResourceBase& resource, const zq::JsonFragment& value) {
        ConnectorImpl& self = of(resource);
        self.assertSynchronized();
        const std::string url = value ? zq::fromJson<std::string>(value.get()) : std::string();
        if (url == self.m_client.url())
            return;
        self.m_client.setUrl(url);
        self.reconnect();
    }

    static const zq::asio::Inside::Property s_properties[];
    static const zq::asio::Inside::Action s_actions[];
    static const zq::asio::Inside s_inside;

    zqNet::MessageStreamClient& m_client;
    ConnectorHook& m_hook;
    zqApi::EventHub& m_eventHub;
    std::unique_ptr<zqApi::EventSink> m_eventSink;
    std::atomic<bool> m_isActive{false};
    std::atomic<bool> m_isConnected{false};
    std::chrono::system_clock::time_point m_connectedAt;
    std::string m_lastDisconnectReason;
    std::chrono::system_clock::time_point m_lastDisconnectAt;
    zq::asio::ReconnectTimer m_reconnectTimer;
    zqNet::ClosePtr<zqNet::MessageStream> m_session;
    zqNet::ClosePtr<zqNet::BufferedMessageWriter> m_bufferedWriter;
    zq::asio::Timer m_keepAliveTimer;
    int m_pingId = 0;
    std::chrono::steady_clock::time_point m_pingSentAt = std::chrono::steady_clock::now();
    std::string m_pongId;
    zq::Elapsed m_uptime;
    zq::LatencyStatistics m_latencyMs;
    std::chrono::steady_clock::time_point m_latencyPeriodStart = std::chrono::steady_clock::now();
    std::map<RequestId, Invocation> m_invocations;
    zq::asio::Timer m_deadlineTimer;
    std::shared_ptr<bool> m_lifetime = std::make_shared<bool>(true);
    // The keep-alive period in force: the configured one, or the default when that is not positive.
    std::chrono::nanoseconds m_keepAlivePeriod;
    // Counts reconnects, so that work posted from another thread sees whether its connection is gone.
    std::atomic<std::uint64_t> m_generation{0};
    // Lives as long as the connector; guards work posted from other threads.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Events a producer has emitted at the hub that the sink has not got yet, in the order emitted:
    // each with the most bytes its message can take and whether it was given room in the local share
    // (not so when hasRoom only let it pass: the link down, or room that waiting cannot make); and
    // the sum of those bounds.
    struct EventOnItsWay {
        std::size_t bound;
        bool givenRoom;
    };
    std::deque<EventOnItsWay> m_eventsOnTheirWay;
    std::size_t m_eventBytesOnTheirWay = 0;
    // The producer waiting for room, woken once.
    std::function<void()> m_roomWaiter;
};

const zq::asio::Inside::Property ConnectorImpl::s_properties[] = {
    {"isActive", "Is connection being maintained? Or is it intentionally disconnected (e.g. no remote connectivity).",
     [](zq::asio::ResourceBase& r) {
         r.assertSynchronized();
         return jsonBool(of(r).m_isActive.load());
     },
     1, nullptr, nullptr},
    {"isConnected", "Is connection connected?",
     [](zq::asio::ResourceBase& r) { return jsonBool(of(r).m_isConnected.load()); }, 1, nullptr, nullptr},
    {"connectedAt", "When was the connection established?",
     [](zq::asio::ResourceBase& r) { return zq::toJsonFragment(zq::toString(of(r).m_connectedAt)); }, 1, nullptr,
     nullptr},
    {"lastDisconnectReason", "Reason of last disconnect.",
     [](zq::asio::ResourceBase& r) { return zq::toJsonFragment(of(r).m_lastDisconnectReason); }, 1, nullptr, nullptr},
    {"lastDisconnectAt", "Datetime of last disconnect.",
     [](zq::asio::ResourceBase& r) { return zq::toJsonFragment(zq::toString(of(r).m_lastDisconnectAt)); }, 1, nullptr,
     nullptr},
    {"latencyMs", "Ping latency statistics since last statistics period tick [ms].",
     [](zq::asio::ResourceBase& r) { return zq::toJsonFragment(zq::str(of(r).m_latencyMs)); }, 0, nullptr, nullptr},
    {"url", "Url for next connection. Change triggers reconnect.", &ConnectorImpl::urlProperty, 1,
     &ConnectorImpl::configuredUrlProperty, &ConnectorImpl::setUrlProperty},
};

const zq::asio::Inside::Action ConnectorImpl::s_actions[] = {
    {"disconnect", "Drop existing connection and reconnect after backoff.",
     [](zq::asio::ResourceBase& r) { of(r).reconnect(); }, 1},
    {"reconnect", "Reconnect now. Resets backoff, drop existing connection and reconnect.",
     [](zq::asio::ResourceBase& r) { of(r).reconnect(); }, 1},
};

const zq::asio::Inside ConnectorImpl::s_inside{"Connector connecting to backend as websocket client.",
                                               ConnectorImpl::s_properties, 7, ConnectorImpl::s_actions, 2};

} // namespace

std::unique_ptr<Connector> makeConnector(zq::asio::ResourceBase& parent, std::string&& id,
                                         zqNet::MessageStreamClient& client, ConnectorHook& hook,
                                         zqApi::EventHub& hub) {
    return std::make_unique<ConnectorImpl>(parent, std::move(id), client, hook, hub);
}

} // namespace zqBackend
