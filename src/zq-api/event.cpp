/*
 * Implements the hub and the sink behind the event road. The hub owns one signal and only emits
 * boxed events on it. Each sink connects a slot to that signal when it is built, then checks every
 * event against a hash table of subscriptions keyed by type. It calls the event hook for a live
 * subscription and the discarded hook otherwise. Both are resources that describe themselves
 * through static Inside tables; the sink exposes its pass count and its active subscriptions as
 * properties.
 */
#include "zq-api/event.h"

#include "zq/asio/resource.h"
#include "zq/log.h"
#include "zq/system.h"

#include <boost/functional/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <ostream>
#include <vector>

// An event box prints as its event.
template <>
struct zq::detail::Str<zq::Box<zqApi::Event>> {
    static void f(std::ostream& os, const zq::Box<zqApi::Event>& x) { os << *x; }
};

namespace zqApi {

namespace {

zq::LogChannel s_log{"zqApiEvent", zq::LogSeverity::notice};

class EventHubImpl : public zq::asio::Resource<zq::asio::EmptyResourceConfig>, public EventHub {
public:
    explicit EventHubImpl(zq::asio::ResourceBase& parent)
        : zq::asio::Resource<zq::asio::EmptyResourceConfig>(parent, "eventHub", {}) {}

    const zq::asio::Inside* inside() const override { return &s_inside; }

    void emitEvent(const zq::Box<Event>& x) override {
        ZQ_ENTER(s_log, zq::LogSeverity::debug, x);
        m_signal.emit(x);
    }

    // The hub keeps no record of subscriptions; only the sinks filter.
    void onSubscribe(const Subscription&, EventSink&) override {}

    zq::Signal<zq::Box<Event>>& signal() override { return m_signal; }

private:
    static const zq::asio::Inside s_inside;

    zq::Signal<zq::Box<Event>> m_signal;
};

const zq::asio::Inside EventHubImpl::s_inside{
    "Event hub distributing subscribed events to event sinks.", nullptr, 0, nullptr, 0};

using SubscriptionTable = boost::multi_index_container<
    Subscription,
    boost::multi_index::indexed_by<boost::multi_index::hashed_unique<
        boost::multi_index::member<Subscription, EventType, &Subscription::type>, boost::hash<EventType>>>>;

// Subscriptions live in a table with one entry per event type, hashed through hash_value of
// EventType.
class EventSinkImpl : public zq::asio::Resource<zq::asio::EmptyResourceConfig>, public EventSink {
public:
    EventSinkImpl(zq::asio::ResourceBase& parent, EventHub& hub, EventSinkHooks&& hooks)
        : zq::asio::Resource<zq::asio::EmptyResourceConfig>(parent, "eventSink", {})
        , m_hub(hub)
        , m_hooks(std::move(hooks))
        , m_slot(hub.signal(), *this, [this](zq::Box<Event>&& event) { onEvent(std::move(event)); }) {}

    const zq::asio::Inside* inside() const override { return &s_inside; }

    void subscribe(Subscription&& subscription) override {
        ZQ_ENTER(s_log, zq::LogSeverity::info, subscription);
        assertSynchronized();
        // The hub hears of every subscription before the table changes, even one that extends
        // nothing.
        m_hub.onSubscribe(subscription, *this);
        auto found = m_subscriptions.find(subscription.type);
        if (found == m_subscriptions.end()) {
            m_subscriptions.insert(std::move(subscription));
            return;
        }
        // A later subscription may extend an earlier one, never shorten it.
        if (found->expiresAt.time_since_epoch().count() < subscription.expiresAt.time_since_epoch().count()) {
            // For example, an entry expiring 60 s from now stays when a 30 s subscription arrives,
            // and moves to 90 s when a 90 s one does.
            const auto expiresAt = subscription.expiresAt;
            // Elements reached through the table's iterators are const, so the expiry is changed
            // through modify.
            m_subscriptions.modify(found, [expiresAt](Subscription& x) { x.expiresAt = expiresAt; });
        }
    }

    static zq::JsonFragment eventCountProperty(zq::asio::ResourceBase& resource);
    static zq::JsonFragment subscriptionsProperty(zq::asio::ResourceBase& resource);

private:
    void onEvent(zq::Box<Event>&& event) {
        ZQ_ENTER(s_log, zq::LogSeverity::debug, *this, event);
        assertSynchronized();
        const auto now = zq::Clock::now();
        // Only the type decides; the event's path is not looked at.
        auto found = m_subscriptions.find(event->type);
        // An expired entry stays in the table and simply stops passing events until a later
        // subscribe extends it.
        if (found != m_subscriptions.end() && isActive(*found, now)) {
            ZQ_INFO(s_log, *this, "Event.", event->type);
            ++m_eventCount;
            m_hooks.event(std::move(event));
        } else {
            ZQ_DEBUG(s_log, *this, "Dropping not subscribed event.", event->type);
            m_hooks.discardedEvent(std::move(event));
        }
    }

    static bool isActive(const Subscription& x, zq::Clock::time_point now) {
        // Expiry is exclusive: at exactly expiresAt the subscription no longer passes.
        return now.time_since_epoch().count() < x.expiresAt.time_since_epoch().count();
    }

    static const zq::asio::Inside::Property s_properties[];
    static const zq::asio::Inside s_inside;

    EventHub& m_hub;
    EventSinkHooks m_hooks;
    std::uint64_t m_eventCount = 0;
    zq::Slot<zq::Box<Event>> m_slot;
    SubscriptionTable m_subscriptions;
};

zq::JsonFragment EventSinkImpl::eventCountProperty(zq::asio::ResourceBase& resource) {
    const auto& self = dynamic_cast<const EventSinkImpl&>(resource);
    // The counter is reported as a decimal string, not as a JSON number.
    return zq::toJsonFragment(std::to_string(self.m_eventCount));
}

zq::JsonFragment EventSinkImpl::subscriptionsProperty(zq::asio::ResourceBase& resource) {
    const auto& self = dynamic_cast<const EventSinkImpl&>(resource);
    const auto now = zq::Clock::now();
    // Two clocks are read: the time left is measured on zq::Clock and added to the system's wall
    // time, so a subscription with 30 s left reports wall-clock now plus 30 s.
    const auto wallNow = self.context().system().now();
    std::vector<InsideSubscription> active;
    for (const auto& x : self.m_subscriptions) {
        if (isActive(x, now))
            active.push_back(InsideSubscription{
                x.type, wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(x.expiresAt - now)});
    }
    return zq::toJsonFragment(active);
}

// The count 2 given to s_inside below must match the length of this array.
const zq::asio::Inside::Property EventSinkImpl::s_properties[] = {
    {"eventCount", "Number of passed events", &EventSinkImpl::eventCountProperty, 0, nullptr, nullptr},
    {"subscriptions", "Active subscriptions", &EventSinkImpl::subscriptionsProperty, 0, nullptr, nullptr},
};

const zq::asio::Inside EventSinkImpl::s_inside{"Event sink subscribed to events from event hub.",
                                               EventSinkImpl::s_properties, 2, nullptr, 0};

} // namespace

std::ostream& operator<<(std::ostream& os, const EventType& x) {
    return os << x.text();
}

// Hashes the text alone, which agrees with operator== comparing only the text.
std::size_t hash_value(const EventType& x) {
    return boost::hash<std::string>()(x.text());
}

std::unique_ptr<EventHub> makeEventHub(zq::asio::ResourceBase& parent) {
    return std::make_unique<EventHubImpl>(parent);
}

std::unique_ptr<EventSink> makeEventSink(zq::asio::ResourceBase& parent, EventHub& hub, EventSinkHooks&& hooks) {
    return std::make_unique<EventSinkImpl>(parent, hub, std::move(hooks));
}

} // namespace zqApi
