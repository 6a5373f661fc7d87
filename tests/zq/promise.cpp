/*
 * Checks how a zq::Promise delivers its result. The callback given at construction runs once after
 * the promise is destroyed, with the last value assigned to result or nullopt if none. The call is
 * queued on the io_context, not made inside the destructor. The fixture records the call count,
 * the value and the calling thread, and the tests drive the loop with poll or runUntil.
 */
#include "zq/promise.h"

#include "support/event-loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

class PromiseTest : public zqTest::EventLoopTest {
protected:
    int calls = 0;
    std::optional<std::string> received;
    std::thread::id ranOn;

    // The callback captures this, so the fixture must outlive every promise it makes.
    std::unique_ptr<zq::Promise<std::string>> makePromise() {
        return std::make_unique<zq::Promise<std::string>>(loop.ioContext(), [this](std::optional<std::string> r) {
            ++calls;
            received = std::move(r);
            ranOn = std::this_thread::get_id();
        });
    }
};

TEST_F(PromiseTest, DroppedWithoutResultCompletesEmptyOnALaterTurn) {
    auto promise = makePromise();
    promise.reset();
    // No call yet: the completion waits on the loop until it is polled.
    EXPECT_EQ(calls, 0);
    loop.poll();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(received.has_value());
}

TEST_F(PromiseTest, LastAssignedResultWins) {
    auto promise = makePromise();
    promise->result = "first";
    promise->result = "second";
    promise.reset();
    loop.poll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, "second");
}

TEST_F(PromiseTest, ReleasedOnAnotherThreadCompletesOnTheLoopThread) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered);
        calls = 0;
        received.reset();
        auto promise = makePromise();
        // The promise is moved into the thread, so its release happens there.
        std::thread holder([promise = std::move(promise), answered]() mutable {
            if (answered)
                promise->result = "late";
            promise.reset();
        });
        holder.join();
        // After join the promise is gone but the callback has not run; it waits for the loop
        // thread.
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(loop.runUntil([&] { return calls > 0; }));
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_EQ(received, answered ? std::optional<std::string>("late") : std::nullopt);
    }
}

TEST(PromiseLoopGoneTest, QueuedCompletionIsDroppedWithTheLoop) {
    auto ioContext = std::make_unique<boost::asio::io_context>();
    int calls = 0;
    auto value = std::make_shared<int>(3);
    std::weak_ptr<int> alive = value;
    auto promise = std::make_unique<zq::Promise<std::shared_ptr<int>>>(
        *ioContext, [&](std::optional<std::shared_ptr<int>>) { ++calls; });
    promise->result = std::move(value);
    promise.reset();
    // The queued completion still holds the value. Destroying the io_context discards the handler
    // without calling it and frees the value.
    EXPECT_FALSE(alive.expired());
    ioContext.reset();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(alive.expired());
}

} // namespace
