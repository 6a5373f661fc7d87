#pragma once

// The messages of the backend WebSocket protocol. Every text message carries one JSON object: the
// envelope Message, whose keys name the records it carries, or, for relayed weather requests, the
// envelope MessageV2.
//
//   zq::toJson(zq::toJsonFragment(message))      the text sent; members equal to their
//                                                value-initialised value are left out, a present
//                                                member of an envelope is always written
//   zq::fromJson<Message>(text)                  parses and reads; throws zq::Exception whose text
//                                                ends with the key path ("/ id / ping ")
//   os << record                                 the printed form of log lines; the secret of an
//                                                authenticate prints as ***
//
// Durations from the backend ("timeout", "blockedFor") are outside input: NaN is refused, a
// negative value reads as 0 and a value beyond the count saturates.

#include "zq-api/event.h"
#include "zq-api/rest.h"
#include "zq/json.h"
#include "zq/reflect.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace zqBackend {

// The correlation id of a request and of the response that answers it.
class RequestId {
public:
    RequestId() = default;
    RequestId(std::string text) : m_text(std::move(text)) {}
    RequestId(const char* text) : m_text(text) {}

    const std::string& text() const { return m_text; }
    bool empty() const { return m_text.empty(); }

    friend bool operator==(const RequestId& a, const RequestId& b) { return a.m_text == b.m_text; }
    friend bool operator!=(const RequestId& a, const RequestId& b) { return a.m_text != b.m_text; }
    friend bool operator<(const RequestId& a, const RequestId& b) { return a.m_text < b.m_text; }

private:
    std::string m_text;
};

std::ostream& operator<<(std::ostream& os, const RequestId& x);

struct Authenticate {
    std::string client;
    std::string secret;
    std::string apartmentId;
    std::string hardwareinfo;
    std::string firmwareversion;
};
ZQ_REFLECT_MEMBERS(Authenticate, client, secret, apartmentId, hardwareinfo, firmwareversion)

// Only its presence counts.
struct Authenticated {
    std::string _dummy;
};
ZQ_REFLECT_MEMBERS(Authenticated, _dummy)

struct Ping {
    std::string id;
};
ZQ_REFLECT_MEMBERS(Ping, id)

struct Pong {
    std::string id;
};
ZQ_REFLECT_MEMBERS(Pong, id)

struct Request {
    RequestId id;
    std::string path;
    zqApi::HttpArgs args;
};
ZQ_REFLECT_MEMBERS(Request, id, path, args)

// The request of MessageV2: flat text arguments.
struct WsRequest {
    RequestId id;
    std::string path;
    std::map<std::string, std::string> args;
};
ZQ_REFLECT_MEMBERS(WsRequest, id, path, args)

struct Response {
    RequestId id;
    zqApi::HttpResult result;
};
ZQ_REFLECT_MEMBERS(Response, id, result)

struct Event {
    zqApi::EventType type;
    std::string path;
    // Shared with the parsed text or the written message, never copied; empty for none.
    zq::JsonFragment data;
};
ZQ_REFLECT_MEMBERS(Event, type, path, data)

struct Subscribe {
    zqApi::EventType type;
    std::chrono::nanoseconds timeout{};
};
ZQ_REFLECT_MEMBERS(Subscribe, type, timeout)

struct Close {
    std::string reason;
    std::chrono::nanoseconds blockedFor{};
    bool permanentlyDisconnect = false;
};
ZQ_REFLECT_MEMBERS(Close, reason, blockedFor, permanentlyDisconnect)

// The connector builds messages with exactly one member; the reader takes any number.
struct Message {
    std::optional<Authenticate> authenticate;
    std::optional<Authenticated> authenticated;
    std::optional<Ping> ping;
    std::optional<Pong> pong;
    std::optional<Request> request;
    std::optional<Response> response;
    std::optional<Event> event;
    std::optional<Subscribe> subscribe;
    std::optional<Close> close;
};
ZQ_REFLECT_MEMBERS(Message, authenticate, authenticated, ping, pong, request, response, event, subscribe, close)

struct MessageV2 {
    std::optional<WsRequest> request;
};
ZQ_REFLECT_MEMBERS(MessageV2, request)

#define ZQ_BACKEND_RECORD_OPERATORS(T)                  \
    bool operator==(const T& a, const T& b);            \
    bool operator!=(const T& a, const T& b);            \
    std::ostream& operator<<(std::ostream& os, const T& value);
ZQ_BACKEND_RECORD_OPERATORS(Authenticate)
ZQ_BACKEND_RECORD_OPERATORS(Authenticated)
ZQ_BACKEND_RECORD_OPERATORS(Ping)
ZQ_BACKEND_RECORD_OPERATORS(Pong)
ZQ_BACKEND_RECORD_OPERATORS(Request)
ZQ_BACKEND_RECORD_OPERATORS(WsRequest)
ZQ_BACKEND_RECORD_OPERATORS(Response)
ZQ_BACKEND_RECORD_OPERATORS(Event)
ZQ_BACKEND_RECORD_OPERATORS(Subscribe)
ZQ_BACKEND_RECORD_OPERATORS(Close)
ZQ_BACKEND_RECORD_OPERATORS(Message)
ZQ_BACKEND_RECORD_OPERATORS(MessageV2)
#undef ZQ_BACKEND_RECORD_OPERATORS

} // namespace zqBackend

template <>
struct std::hash<zqBackend::RequestId> {
    std::size_t operator()(const zqBackend::RequestId& x) const noexcept { return std::hash<std::string>{}(x.text()); }
};

// The JSON writers and readers are compiled once, in message.cpp.
namespace zq {

template <>
struct ToJsonFragment<zqBackend::RequestId> {
    static json_object* make(const zqBackend::RequestId& x) { return ToJsonFragment<std::string>::make(x.text()); }
    static JsonFragment call(const zqBackend::RequestId& x) { return makeJsonFragment(make(x)); }
};

template <>
struct FromJson<zqBackend::RequestId> {
    static zqBackend::RequestId call(json_object* object) { return FromJson<std::string>::call(object); }
};

#define ZQ_BACKEND_RECORD_JSON(T)                                 \
    template <>                                                   \
    struct ToJsonFragment<T> {                                    \
        static json_object* make(const T& record);                \
        static JsonFragment call(const T& record);                \
    };                                                            \
    template <>                                                   \
    struct FromJson<T> {                                          \
        static T call(json_object* object);                       \
    };
ZQ_BACKEND_RECORD_JSON(zqBackend::Authenticate)
ZQ_BACKEND_RECORD_JSON(zqBackend::Authenticated)
ZQ_BACKEND_RECORD_JSON(zqBackend::Ping)
ZQ_BACKEND_RECORD_JSON(zqBackend::Pong)
ZQ_BACKEND_RECORD_JSON(zqBackend::Request)
ZQ_BACKEND_RECORD_JSON(zqBackend::WsRequest)
ZQ_BACKEND_RECORD_JSON(zqBackend::Response)
ZQ_BACKEND_RECORD_JSON(zqBackend::Event)
ZQ_BACKEND_RECORD_JSON(zqBackend::Subscribe)
ZQ_BACKEND_RECORD_JSON(zqBackend::Close)
ZQ_BACKEND_RECORD_JSON(zqBackend::Message)
ZQ_BACKEND_RECORD_JSON(zqBackend::MessageV2)
#undef ZQ_BACKEND_RECORD_JSON

// The text of a message as sent (an authenticate keeps its secret): zq::toJson of its fragment.
std::string toJson(const zqBackend::Message& message);

} // namespace zq
