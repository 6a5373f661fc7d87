#pragma once

// Event road: a producer emits an Event at the hub, the hub hands the one boxed event to every
// sink, and each sink passes it on only while it holds an unexpired subscription for its type.

#include "zq/clock.h"
#include "zq/json.h"
#include "zq/reflect.h"
#include "zq/signal.h"

#include <boost/core/noncopyable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace zq::asio {
class ResourceBase;
}

namespace zqApi {

// The name of a kind of event; compared, hashed, printed and written to JSON by its text.
class EventType {
public:
    EventType() = default;
    EventType(std::string text) : m_text(std::move(text)) {}
    EventType(const char* text) : m_text(text) {}

    const std::string& text() const { return m_text; }
    bool empty() const { return m_text.empty(); }

    friend bool operator==(const EventType& a, const EventType& b) { return a.m_text == b.m_text; }
    friend bool operator!=(const EventType& a, const EventType& b) { return a.m_text != b.m_text; }
    friend bool operator<(const EventType& a, const EventType& b) { return a.m_text < b.m_text; }

private:
    std::string m_text;
};

std::ostream& operator<<(std::ostream& os, const EventType& x);
// Boost's string hash of the text.
std::size_t hash_value(const EventType& x);

} // namespace zqApi

namespace zq {

template <>
struct ToJsonFragment<zqApi::EventType> {
    static JsonFragment call(const zqApi::EventType& x) { return toJsonFragment(x.text()); }
};

template <>
struct FromJson<zqApi::EventType> {
    static zqApi::EventType call(json_object* object) { return zqApi::EventType(fromJson<std::string>(object)); }
};

} // namespace zq

namespace zqApi {

struct Event {
    EventType type;
    std::string path;
    // The payload, any JSON value; empty for none.
    zq::JsonFragment data;
};
ZQ_REFLECT(Event, type, path, data)

// Passes events of `type` while zq::Clock::now() is before `expiresAt`. Printed only, no JSON form.
struct Subscription {
    EventType type;
    zq::Clock::time_point expiresAt;
};
ZQ_REFLECT(Subscription, type, expiresAt)

// An active subscription as a sink reports it, its expiry turned into wall-clock time.
struct InsideSubscription {
    EventType type;
    std::chrono::system_clock::time_point expiresAt;
};
ZQ_REFLECT(InsideSubscription, type, expiresAt)

struct EventSinkHooks {
    // Every event that passes the sink; must be set.
    std::function<void(zq::Box<Event>&&)> event;
    // Every event that the sink drops.
    std::function<void(zq::Box<Event>&&)> discardedEvent = [](zq::Box<Event>&&) {};
};

class EventSink;

class EventHub : boost::noncopyable {
public:
    virtual ~EventHub() = default;
    // Posts the event to every sink; no sink runs inside this call.
    virtual void emitEvent(const zq::Box<Event>& x) = 0;
    // Notice of every subscription that one of the hub's sinks receives.
    virtual void onSubscribe(const Subscription& subscription, EventSink& sink) = 0;
    virtual zq::Signal<zq::Box<Event>>& signal() = 0;
};

class EventSink : boost::noncopyable {
public:
    virtual ~EventSink() = default;
    // Adds the subscription or extends the one of its type; never shortens it.
    virtual void subscribe(Subscription&& subscription) = 0;
};

std::unique_ptr<EventHub> makeEventHub(zq::asio::ResourceBase& parent);
std::unique_ptr<EventSink> makeEventSink(zq::asio::ResourceBase& parent, EventHub& hub, EventSinkHooks&& hooks);

} // namespace zqApi

