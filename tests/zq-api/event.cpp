/*
 * Tests the event hub and event sinks, and the JSON, printing and equality of events and
 * subscriptions. A sink delivers an emitted event to its `event` hook only while it holds an
 * unexpired subscription for the event's type; any other event goes to `discardedEvent`.
 * Deliveries are queued by emitEvent and run only when the loop is polled. The fixture puts one
 * hub and one sink under the loop's root and mocks the clock so expiry times can be stepped
 * exactly. The sink's "eventCount" and "subscriptions" properties are read through the resource
 * descriptor table.
 */
#include "zq-api/event.h"

#include "support/event-loop.h"
#include "support/log-capture.h"

#include "zq/asio/resource.h"
#include "zq/clock.h"
#include "zq/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json-c/json_object.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Every test event carries the same payload {"v":1}, and its path defaults to "/p".
zq::Box<zqApi::Event> makeEvent(const std::string& type, const std::string& path = "/p") {
    return zq::Box<zqApi::Event>(zqApi::Event{type, path, zq::parseJsonFragment(R"({"v":1})")});
}

// Scans the resource's property descriptors by name and calls the matching getter. If no property
// has that name, it records a test failure and returns an empty fragment.
zq::JsonFragment property(zq::asio::ResourceBase& resource, const std::string& name) {
    const zq::asio::Inside* inside = resource.inside();
    for (unsigned i = 0; i < inside->propertyCount; ++i)
        if (inside->properties[i].name == name)
            return inside->properties[i].get(resource);
    ADD_FAILURE() << "no property " << name;
    return nullptr;
}

// One hub and sinks under the test loop's root, on a mocked clock.
class EventSinkTest : public zqTest::EventLoopTest {
protected:
    struct Received {
        std::vector<std::string> passed;
        std::vector<std::string> discarded;
    };

    // The hooks keep `received` by reference, so it must outlive the sink. `name` is prefixed to
    // each recorded type so entries from different sinks can be told apart.
    std::unique_ptr<zqApi::EventSink> makeSink(Received& received, const std::string& name = "") {
        zqApi::EventSinkHooks hooks;
        hooks.event = [&received, name](zq::Box<zqApi::Event>&& x) { received.passed.push_back(name + x->type.text()); };
        hooks.discardedEvent = [&received, name](zq::Box<zqApi::Event>&& x) {
            received.discarded.push_back(name + x->type.text());
        };
        return zqApi::makeEventSink(loop.root(), *hub, std::move(hooks));
    }

    // Emits one event and runs its deliveries.
    void emit(const std::string& type) {
        hub->emitEvent(makeEvent(type));
        // emitEvent only queues the deliveries, and the poll runs them.
        loop.poll();
    }

    std::string eventCount(zqApi::EventSink& sink) {
        // The count is exposed as a JSON string, so one event reads as "1" with its quotes.
        return zq::toJson(property(dynamic_cast<zq::asio::ResourceBase&>(sink), "eventCount"));
    }

    // Member order matters: `received` is declared before `sink`, so the sink and its hooks are
    // destroyed before the vectors they write to.
    zq::ClockMocker mocker;
    std::unique_ptr<zqApi::EventHub> hub = zqApi::makeEventHub(loop.root());
    Received received;
    std::unique_ptr<zqApi::EventSink> sink = makeSink(received);
};

// Expiry is exclusive. At 10 s less 1 ns the event passes and is counted. At exactly 10 s it is
// discarded and the count stays at 1.
TEST_F(EventSinkTest, PassesBeforeExpiryAndDropsAtIt) {
    zqTest::LogCapture capture;
    // Debug severity must be raised on the channel, or the drop line would not be captured.
    capture.raise("zqApiEvent", zq::LogSeverity::debug);
    sink->subscribe({"power", zq::Clock::time_point(10s)});
    mocker.advance(10s - 1ns);
    emit("power");
    EXPECT_THAT(received.passed, testing::ElementsAre("power"));
    EXPECT_EQ(eventCount(*sink), R"("1")");

    mocker.advance(1ns);
    emit("power");
    EXPECT_THAT(received.passed, testing::ElementsAre("power"));
    EXPECT_THAT(received.discarded, testing::ElementsAre("power"));
    EXPECT_EQ(eventCount(*sink), R"("1")");

    std::vector<std::string> lines;
    for (const auto& entry : capture.entries("zqApiEvent"))
        if (entry.text.rfind("Enter", 0) != 0)
            lines.push_back(zq::strArgs(zq::fromEnum(entry.severity), " ", entry.text));
    EXPECT_THAT(lines, testing::ElementsAre(HasSubstr("info *this:/eventSink Event. event->type:power"),
                                            HasSubstr("debug *this:/eventSink Dropping not subscribed event. event->type:power")));
}

TEST_F(EventSinkTest, UnsubscribedTypeIsDroppedAndNotCounted) {
    sink->subscribe({"power", zq::Clock::time_point(10s)});
    emit("energy");
    EXPECT_TRUE(received.passed.empty());
    EXPECT_THAT(received.discarded, testing::ElementsAre("energy"));
    EXPECT_EQ(eventCount(*sink), R"("0")");
}

// Subscribing again with an earlier expiry keeps the later one: at 7 s the 10 s subscription still
// passes. A later expiry extends it: at 15 s the 20 s subscription passes.
TEST_F(EventSinkTest, LaterSubscriptionNeverShortensEarlierOne) {
    sink->subscribe({"power", zq::Clock::time_point(10s)});
    sink->subscribe({"power", zq::Clock::time_point(5s)});
    mocker.advance(7s);
    emit("power");
    EXPECT_THAT(received.passed, testing::ElementsAre("power"));

    sink->subscribe({"power", zq::Clock::time_point(20s)});
    mocker.advance(8s);
    emit("power");
    EXPECT_THAT(received.passed, testing::ElementsAre("power", "power"));
    EXPECT_TRUE(received.discarded.empty());
}

TEST_F(EventSinkTest, ExpiredSubscriptionIsHiddenAndCanBeRenewed) {
    sink->subscribe({"power", zq::Clock::time_point(10s)});
    sink->subscribe({"energy", zq::Clock::time_point(30s)});
    auto& resource = dynamic_cast<zq::asio::ResourceBase&>(*sink);

    mocker.advance(20s);
    // The property reports expiry in wall-clock time, so the system clock is read before and after
    // to bound the expected value.
    const auto before = loop.system().now();
    const auto active = zq::fromJson<std::vector<zqApi::InsideSubscription>>(property(resource, "subscriptions").get());
    const auto after = loop.system().now();
    // At 20 s the "power" subscription (10 s) has expired and is left out of the list, while
    // "energy" (30 s) remains.
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].type, zqApi::EventType("energy"));
    // Ten seconds left, in wall-clock time (the text keeps milliseconds).
    EXPECT_GE(active[0].expiresAt, before + 10s - 1ms);
    EXPECT_LE(active[0].expiresAt, after + 10s);
    emit("power");
    EXPECT_THAT(received.discarded, testing::ElementsAre("power"));

    sink->subscribe({"power", zq::Clock::time_point(40s)});
    // A new subscription for the expired type is listed again and delivers.
    EXPECT_EQ(zq::fromJson<std::vector<zqApi::InsideSubscription>>(property(resource, "subscriptions").get()).size(), 2u);
    emit("power");
    EXPECT_THAT(received.passed, testing::ElementsAre("power"));
}

TEST_F(EventSinkTest, SinksReceiveTheSameEventInCreationOrder) {
    std::vector<std::string> order;
    std::vector<const zqApi::Event*> seen;
    auto hooksFor = [&](const std::string& name) {
        zqApi::EventSinkHooks hooks;
        hooks.event = [&, name](zq::Box<zqApi::Event>&& x) {
            order.push_back(name);
            seen.push_back(&*x);
        };
        return hooks;
    };
    // The fixture's sink is dropped so only the two sinks made here are attached to the hub.
    sink.reset();
    auto first = zqApi::makeEventSink(loop.root(), *hub, hooksFor("first"));
    auto second = zqApi::makeEventSink(loop.root(), *hub, hooksFor("second"));
    // The second sink subscribes first, yet delivery below follows creation order.
    second->subscribe({"power", zq::Clock::time_point(10s)});
    first->subscribe({"power", zq::Clock::time_point(10s)});

    hub->emitEvent(makeEvent("power"));
    EXPECT_TRUE(order.empty()) << "no sink runs inside emitEvent";
    loop.poll();
    EXPECT_THAT(order, testing::ElementsAre("first", "second"));
    ASSERT_EQ(seen.size(), 2u);
    // Both sinks receive the very same Event object, not copies of it.
    EXPECT_EQ(seen[0], seen[1]);
}

// Events queued before the sink is destroyed reach neither of its hooks.
TEST_F(EventSinkTest, SinkDestroyedBeforeDeliveryHearsNothing) {
    sink->subscribe({"power", zq::Clock::time_point(10s)});
    hub->emitEvent(makeEvent("power"));
    hub->emitEvent(makeEvent("other"));
    sink.reset();
    loop.poll();
    EXPECT_TRUE(received.passed.empty());
    EXPECT_TRUE(received.discarded.empty());
}

TEST_F(EventSinkTest, HubHearsOfEverySubscription) {
    // A minimal hub that records what the sink reports. It shows that every subscribe call reaches
    // onSubscribe, including one that does not lengthen the existing subscription.
    struct RecordingHub : zqApi::EventHub {
        void emitEvent(const zq::Box<zqApi::Event>& x) override { signal_.emit(x); }
        void onSubscribe(const zqApi::Subscription& x, zqApi::EventSink& sink) override {
            subscriptions.push_back(x);
            sinks.push_back(&sink);
        }
        zq::Signal<zq::Box<zqApi::Event>>& signal() override { return signal_; }
        zq::Signal<zq::Box<zqApi::Event>> signal_;
        std::vector<zqApi::Subscription> subscriptions;
        std::vector<zqApi::EventSink*> sinks;
    } recordingHub;
    zqApi::EventSinkHooks hooks;
    hooks.event = [](zq::Box<zqApi::Event>&&) {};
    auto own = zqApi::makeEventSink(loop.root(), recordingHub, std::move(hooks));
    own->subscribe({"power", zq::Clock::time_point(10s)});
    own->subscribe({"power", zq::Clock::time_point(5s)});
    EXPECT_THAT(recordingHub.subscriptions,
                testing::ElementsAre(zqApi::Subscription{"power", zq::Clock::time_point(10s)},
                                     zqApi::Subscription{"power", zq::Clock::time_point(5s)}));
    EXPECT_THAT(recordingHub.sinks, testing::ElementsAre(own.get(), own.get()));
}

// The hub and the sink sit at fixed paths under the root. A fresh sink lists no subscriptions and
// has an empty config.
TEST_F(EventSinkTest, ResourcesAndDescriptors) {
    auto& hubResource = dynamic_cast<zq::asio::ResourceBase&>(*hub);
    auto& sinkResource = dynamic_cast<zq::asio::ResourceBase&>(*sink);
    EXPECT_EQ(hubResource.path(), "/eventHub");
    EXPECT_EQ(sinkResource.path(), "/eventSink");
    EXPECT_STREQ(hubResource.inside()->description, "Event hub distributing subscribed events to event sinks.");
    EXPECT_EQ(hubResource.inside()->propertyCount, 0u);
    EXPECT_STREQ(sinkResource.inside()->description, "Event sink subscribed to events from event hub.");
    EXPECT_EQ(zq::toJson(property(sinkResource, "subscriptions")), "[]");
    EXPECT_EQ(zq::toJson(sinkResource.jsonConfig()), "{}");
}

TEST(EventJson, ReadsAndWritesWithSharedPayload) {
    // The unknown member "x" is ignored when reading and is absent when the event is written back.
    const zq::JsonFragment document = zq::parseJsonFragment(R"({"type":"power","path":"m-1","data":{"w":5},"x":1})");
    const auto event = zq::fromJson<zqApi::Event>(document.get());
    EXPECT_EQ(event.type, zqApi::EventType("power"));
    EXPECT_EQ(event.path, "m-1");
    json_object* data = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(document.get(), "data", &data));
    // Reading does not copy the payload: event.data points into the parsed document.
    EXPECT_EQ(event.data.get(), data) << "the payload is shared with the document";
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(event)), R"({"type":"power","path":"m-1","data":{"w":5}})");
    EXPECT_EQ(zq::fromJson<zqApi::Event>(zq::toJsonFragment(event).get()), event);
}

TEST(EventJson, EmptyMembersAndErrors) {
    // A missing or null "data" both give an empty payload, and an empty payload is left out when
    // writing.
    for (const char* text : {R"({"type":"t"})", R"({"type":"t","data":null})"}) {
        const auto event = zq::fromJson<zqApi::Event>(text);
        EXPECT_FALSE(event.data) << text;
        EXPECT_EQ(zq::toJson(zq::toJsonFragment(event)), R"({"type":"t"})") << text;
    }
    // The JSON "null" reads as a default-constructed Event.
    EXPECT_EQ(zq::fromJson<zqApi::Event>("null"), zqApi::Event{});

    struct Case {
        const char* text;
        const char* failure;
    };
    // A wrong member type or a non-object document throws zq::Exception, and its message names the
    // expected kind.
    for (const Case& c : {Case{R"({"type":5})", "Expecting json string"}, Case{R"({"path":[]})", "Expecting json string"},
                          Case{"[]", "Expecting json object."}}) {
        try {
            zq::fromJson<zqApi::Event>(c.text);
            ADD_FAILURE() << c.text;
        } catch (const zq::Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.failure)) << c.text;
        }
    }
}

TEST(EventJson, PrintsAndCompares) {
    const zqApi::Event event{"power", "/m", zq::parseJsonFragment(R"({"w":5})")};
    // zq::str prints string members unquoted, unlike JSON output.
    EXPECT_EQ(zq::str(event), R"({"type":power,"path":/m,"data":{"w":5}})");
    // Events compare payloads by JSON content, so whitespace differences are equal and a different
    // value is not.
    EXPECT_EQ(event, (zqApi::Event{"power", "/m", zq::parseJsonFragment(R"({ "w" : 5 })")}));
    EXPECT_NE(event, (zqApi::Event{"power", "/m", zq::parseJsonFragment(R"({"w":6})")}));
    // Subscription prints expiresAt as seconds since the clock epoch: 1500 ms prints as 1.5.
    EXPECT_EQ(zq::str(zqApi::Subscription{"power", zq::Clock::time_point(1500ms)}), R"({"type":power,"expiresAt":1.5})");

    // InsideSubscription carries expiresAt as an ISO-8601 UTC text with milliseconds, and text
    // that is no such time throws.
    const auto inside = zq::fromJson<zqApi::InsideSubscription>(R"({"type":"power","expiresAt":"2021-03-04T05:06:07.123Z"})");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(inside)), R"({"type":"power","expiresAt":"2021-03-04T05:06:07.123Z"})");
    EXPECT_THROW(zq::fromJson<zqApi::InsideSubscription>(R"({"expiresAt":"yesterday"})"), zq::Exception);
}

} // namespace
