/*
 * Tests zq::Signal and zq::Slot. emit queues one delivery per connected slot onto the event loop
 * of that slot's owning resource, in connection order, and never calls a slot inline. A slot
 * destroyed before its delivery runs is skipped, and its share of the value is released. A signal
 * may be destroyed while its slots and posted deliveries remain. SignalTest supplies a loop, an
 * owner resource on it, and a recorder of calls.
 */
#include "zq/signal.h"

#include "support/event-loop.h"

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

class SignalTest : public zqTest::EventLoopTest {
protected:
    zq::asio::ResourceBase owner{loop.root(), "owner"};
    std::vector<std::string> calls;

    // Returns a slot function that appends slotName:value to calls, so tests can check the order
    // across slots.
    std::function<void(std::string&&)> record(const std::string& slotName) {
        return [this, slotName](std::string&& value) { calls.push_back(slotName + ":" + value); };
    }
};

TEST_F(SignalTest, EmitWithoutSlotsQueuesNothing) {
    zq::Signal<std::string> signal;
    signal.emit("a");
    // poll returns the number of handlers run, so zero shows that emit posted nothing when no slot
    // was connected.
    EXPECT_EQ(loop.poll(), 0u);
}

TEST_F(SignalTest, DeliversInConnectionOrderNeverInline) {
    zq::Signal<std::string> signal;
    zq::Slot<std::string> first{signal, owner, record("first")};
    zq::Slot<std::string> second{signal, owner, record("second")};
    // Emitting from a handler on the same loop still only posts, which is why the check inside the
    // handler sees no calls yet.
    boost::asio::post(loop.ioContext(), [&] {
        signal.emit("a");
        signal.emit("b");
        // Also on the slots' own loop thread, nothing has run yet.
        EXPECT_TRUE(calls.empty());
    });
    loop.poll();
    // Deliveries run emit by emit, in connection order: both slots get a before either gets b.
    EXPECT_THAT(calls, ElementsAre("first:a", "second:a", "first:b", "second:b"));
}

TEST_F(SignalTest, DeliversOnTheLoopOfTheSlotsResource) {
    zqTest::EventLoop otherLoop;
    zq::asio::ResourceBase otherOwner{otherLoop.root(), "otherOwner"};
    zq::Signal<std::string> signal;
    zq::Slot<std::string> here{signal, owner, record("here")};
    zq::Slot<std::string> there{signal, otherOwner, record("there")};
    signal.emit("x");
    // Polling one loop runs only the deliveries for slots whose owner lives on that loop.
    loop.poll();
    EXPECT_THAT(calls, ElementsAre("here:x"));
    otherLoop.poll();
    EXPECT_THAT(calls, ElementsAre("here:x", "there:x"));
}

TEST_F(SignalTest, SkipsSlotsDestroyedBeforeDeliveryAndReleasesTheirShare) {
    struct Event {
        std::string name;
        std::shared_ptr<int> alive = std::make_shared<int>(0);
    };
    zq::Signal<zq::Box<Event>> signal;
    std::vector<std::string> seen;
    auto gone = std::make_unique<zq::Slot<zq::Box<Event>>>(
        signal, owner, [&](zq::Box<Event>&& event) { seen.push_back("gone:" + event->name); });
    zq::Slot<zq::Box<Event>> kept{signal, owner, [&](zq::Box<Event>&& event) { seen.push_back("kept:" + event->name); }};
    std::weak_ptr<int> alive;
    {
        zq::Box<Event> event{Event{"e1"}};
        alive = event->alive;
        signal.emit(event);
    }
    gone.reset();
    // The queued delivery still holds the event, even though the emitting Box and the destroyed
    // slot are gone.
    EXPECT_FALSE(alive.expired());
    loop.poll();
    EXPECT_THAT(seen, ElementsAre("kept:e1"));
    // Once the queue has run, the copies for both the skipped and the delivered slots have been
    // released.
    EXPECT_TRUE(alive.expired());

    // Slots connected later go on the end; the destroyed one gets nothing more.
    zq::Slot<zq::Box<Event>> late{signal, owner, [&](zq::Box<Event>&& event) { seen.push_back("late:" + event->name); }};
    signal.emit(zq::Box<Event>{Event{"e2"}});
    loop.poll();
    EXPECT_THAT(seen, ElementsAre("kept:e1", "kept:e2", "late:e2"));
}

TEST_F(SignalTest, BoxedValueIsSharedNotCopied) {
    struct Counted {
        std::shared_ptr<int> alive = std::make_shared<int>(0);
        Counted() = default;
        Counted(Counted&&) = default;
        Counted(const Counted&) { ADD_FAILURE() << "copied"; }
    };
    zq::Signal<zq::Box<Counted>> signal;
    std::vector<const Counted*> seen;
    std::vector<zq::Box<Counted>> keep;
    auto slot = [&](zq::Box<Counted>&& value) {
        seen.push_back(&*value);
        keep.push_back(std::move(value));
    };
    // All three slots receive the same Box, and each moves it into keep.
    zq::Slot<zq::Box<Counted>> a{signal, owner, slot}, b{signal, owner, slot}, c{signal, owner, slot};
    std::weak_ptr<int> alive;
    {
        zq::Box<Counted> box{Counted{}};
        alive = box->alive;
        signal.emit(box);
    }
    loop.poll();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
    keep.pop_back();
    keep.pop_back();
    // The Counted object stays alive while any Box in keep still refers to it.
    EXPECT_FALSE(alive.expired());
    keep.clear();
    EXPECT_TRUE(alive.expired());
}

TEST_F(SignalTest, SlotsOutliveTheirSignal) {
    auto signal = std::make_unique<zq::Signal<std::string>>();
    zq::Slot<std::string> slot{*signal, owner, record("slot")};
    signal->emit("before");
    signal.reset();
    // Deliveries posted before still run while the slot lives.
    loop.poll();
    EXPECT_THAT(calls, ElementsAre("slot:before"));
}

// Builds its own io_context so it can destroy it while a delivery is still queued. The queued
// handler and its payload are destroyed without running.
TEST(SignalLoopGoneTest, QueuedDeliveriesAreDroppedWithTheLoop) {
    auto ioContext = std::make_unique<boost::asio::io_context>();
    zqTest::EventLoop forSystem;
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context{data, *ioContext, forSystem.system(), std::this_thread::get_id()};
    int called = 0;
    std::weak_ptr<int> payload;
    {
        zq::asio::ResourceBase owner{context.root(), "owner"};
        zq::Signal<std::shared_ptr<int>> signal;
        zq::Slot<std::shared_ptr<int>> slot{signal, owner, [&](std::shared_ptr<int>&&) { ++called; }};
        auto value = std::make_shared<int>(1);
        payload = value;
        signal.emit(value);
        value.reset();
        // Destroying the io_context destroys its unrun handlers, which releases the last reference
        // to the payload.
        ioContext.reset();
        EXPECT_TRUE(payload.expired());
    }
    EXPECT_EQ(called, 0);
}

} // namespace
