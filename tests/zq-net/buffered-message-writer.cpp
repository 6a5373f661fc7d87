/*
 * Tests the buffered message writer over a fake stream whose writes stay in flight until the test
 * completes them. An idle writer hands a message to the stream at once; while a write is in
 * flight, later messages queue, each one counted by the postponed hook, and go out one at a time
 * in order as completions arrive. Enqueueing checks the count capacity before the size capacity
 * and throws zq::Exception without changing the queue. A failed write is reported once and stops
 * the loop; after close or release, completions start no further write.
 */
#include "zq-net/buffered-message-writer.h"

#include "support/event-loop.h"

#include "zq/exception.h"
#include "zq/json.h"

#include <boost/asio/error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using testing::ElementsAre;

// A stream that keeps the write in flight until the test completes it.
class FakeStream : public zq::asio::ResourceBase, public zqNet::MessageStream {
public:
    explicit FakeStream(zq::asio::ResourceBase& parent) : ResourceBase(parent, "stream") {}

    void close() override {}
    std::shared_ptr<zqNet::ISession> sharedFromThis() override { throw std::bad_weak_ptr(); }
    void asyncRun(zqNet::MessageStreamHooks&&) override {}
    void asyncRead(std::function<void(boost::system::error_code, std::string&&)>&&) override {}

    // Throws when failStart is set, before anything is recorded, to model a write that cannot
    // start; otherwise it records the text and keeps the callback, flagging a second write while
    // one is pending.
    void asyncWrite(std::string&& text, std::function<void(boost::system::error_code)>&& callback) override {
        if (failStart)
            throw std::runtime_error("stream refused");
        EXPECT_FALSE(pending) << "second write while one is in flight";
        written.push_back(std::move(text));
        pending = std::move(callback);
    }

    bool inFlight() const { return bool(pending); }
    // Moves the callback out and clears pending before calling it, so a callback that starts the
    // next write finds no write in flight; a moved-from std::function need not be empty.
    void complete(boost::system::error_code ec = {}) {
        auto callback = std::move(pending);
        pending = nullptr;
        callback(ec);
    }

    std::vector<std::string> written;
    std::function<void(boost::system::error_code)> pending;
    bool failStart = false;
};

class BufferedMessageWriterTest : public zqTest::EventLoopTest {
protected:
    // Builds a writer on the fixture's stream with the given capacities; its failure hook records
    // each exception's text and its second hook counts postponed messages.
    zqNet::ClosePtr<zqNet::BufferedMessageWriter> make(std::uint32_t countCapacity, std::uint32_t sizeCapacity) {
        return zqNet::makeBufferedMessageWriter(
            loop.root(), stream, zqNet::BufferedMessageWriterConfig{countCapacity, sizeCapacity},
            {[this](const std::exception& e) { failures.push_back(e.what()); }, [this] { ++postponed; }});
    }

    // Reads an integer property by name from the writer's Inside description, failing the test and
    // returning -1 when no property has that name.
    static long long property(zqNet::BufferedMessageWriter& writer, const char* name) {
        const zq::asio::Inside* inside = writer.inside();
        for (unsigned i = 0; i < inside->propertyCount; ++i)
            if (std::string(inside->properties[i].name) == name)
                return json_object_get_int64(
                    inside->properties[i].get(dynamic_cast<zq::asio::ResourceBase&>(writer)).get());
        ADD_FAILURE() << "no property " << name;
        return -1;
    }

    FakeStream stream{loop.root()};
    std::vector<std::string> failures;
    int postponed = 0;
};

// One row of the capacity table: the writer gets an optional in-flight write and a queue, then one
// more message is tried.
struct CapacityCase {
    std::uint32_t countCapacity;
    std::uint32_t sizeCapacity;
    bool busy;                       // a write of one byte is in flight
    std::vector<std::size_t> queued; // lengths queued behind it
    std::size_t candidate;           // length of the message tried last
    const char* refusal;             // nullptr: accepted
};

// Lets gtest name a failing row by its shape instead of dumping its bytes.
void PrintTo(const CapacityCase& c, std::ostream* os) {
    *os << "capacities " << c.countCapacity << "/" << c.sizeCapacity << (c.busy ? " busy" : " idle") << " queued "
        << c.queued.size() << " candidate " << c.candidate;
}

class CapacityTest : public BufferedMessageWriterTest, public testing::WithParamInterface<CapacityCase> {};

// The in-flight message counts toward neither count() nor size(); a candidate is taken when the
// queued count plus one and the queued size plus its length stay within the capacities. With
// capacities 3/10 and 4 bytes queued, 6 more bytes make 10 and are taken, while 7 make 11 and are
// refused.
TEST_P(CapacityTest, AcceptsUpToTheCapacitiesAndRefusesWithoutChange) {
    const CapacityCase& c = GetParam();
    auto writer = make(c.countCapacity, c.sizeCapacity);
    if (c.busy)
        writer->enqueue("x");
    std::size_t size = 0;
    for (std::size_t length : c.queued) {
        writer->enqueue(std::string(length, 'q'));
        size += length;
    }
    ASSERT_EQ(c.queued.size(), writer->count());
    ASSERT_EQ(size, writer->size());
    if (!c.refusal) {
        writer->enqueue(std::string(c.candidate, 'c'));
        // An accepted candidate joins the queue when a write is busy and goes to the stream when
        // the writer is idle.
        EXPECT_EQ(c.queued.size() + (c.busy ? 1 : 0), writer->count());
        return;
    }
    try {
        writer->enqueue(std::string(c.candidate, 'c'));
        ADD_FAILURE() << "accepted";
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(std::string(c.refusal) + " count():" +
                                                  std::to_string(c.queued.size()) + " size():" + std::to_string(size) +
                                                  " message.size():" + std::to_string(c.candidate) + " config():{"));
    }
    EXPECT_EQ(c.queued.size(), writer->count());
    EXPECT_EQ(size, writer->size());
    // A refused candidate never reaches the stream; only the first message written, if any, is
    // there.
    EXPECT_EQ(c.busy || !c.queued.empty() ? 1u : 0u, stream.written.size());
}

constexpr const char* countOverflow = "Buffer message count overflow.";
constexpr const char* sizeOverflow = "Buffer total size overflow.";

// An idle writer with count capacity 0 refuses even an empty message, since the candidate itself
// is counted; with size capacity 0 an empty message fits and one byte does not.
INSTANTIATE_TEST_SUITE_P(
    Table, CapacityTest,
    testing::Values(CapacityCase{256, 4194304, true, std::vector<std::size_t>(255, 1), 1, nullptr},
                    CapacityCase{256, 4194304, true, std::vector<std::size_t>(256, 1), 1, countOverflow},
                    CapacityCase{3, 10, true, {4}, 6, nullptr},      // exactly the size capacity
                    CapacityCase{3, 10, true, {4}, 7, sizeOverflow}, // one byte more
                    CapacityCase{1, 1, true, {1}, 1, countOverflow}, // both broken: the count is checked first
                    CapacityCase{0, 10, false, {}, 0, countOverflow},
                    CapacityCase{5, 0, false, {}, 0, nullptr}, // an empty message is a message
                    CapacityCase{5, 1, true, {0, 0}, 0, nullptr}, CapacityCase{5, 0, false, {}, 1, sizeOverflow},
                    CapacityCase{5, 4294967295u, true, {3}, 5, nullptr}));

TEST_F(BufferedMessageWriterTest, HandsAnIdleWriterMessageOverAtOnce) {
    auto writer = make(256, 4194304);
    writer->enqueue("hello");
    EXPECT_THAT(stream.written, ElementsAre("hello"));
    EXPECT_EQ(0u, writer->count());
    EXPECT_EQ(0u, writer->size());
    // The maxima include the message handed over at once: hello counts as 1 message of 5 bytes,
    // though count() and size() are back to 0.
    EXPECT_EQ(1, property(*writer, "maxCount"));
    EXPECT_EQ(5, property(*writer, "maxSize"));
    EXPECT_EQ(0, postponed);
}

TEST_F(BufferedMessageWriterTest, WritesInOrderOneAtATime) {
    auto writer = make(256, 4194304);
    writer->enqueue("1");
    writer->enqueue("22");
    writer->enqueue("333");
    writer->enqueue("4444");
    // Only the first message goes straight to the stream; the other three are postponed, holding 2
    // + 3 + 4 = 9 bytes.
    EXPECT_EQ(3, postponed);
    EXPECT_EQ(3u, writer->count());
    EXPECT_EQ(9u, writer->size());
    while (stream.inFlight())
        stream.complete();
    EXPECT_THAT(stream.written, ElementsAre("1", "22", "333", "4444"));
    // maxCount and maxSize keep the peak of the queue, reached when the fourth message was queued.
    EXPECT_EQ(3, property(*writer, "maxCount"));
    EXPECT_EQ(9, property(*writer, "maxSize"));
    // the loop went idle: the next message goes straight to the stream
    writer->enqueue("5");
    EXPECT_EQ(3, postponed);
    EXPECT_TRUE(stream.inFlight());
    EXPECT_TRUE(failures.empty());
}

TEST_F(BufferedMessageWriterTest, FailedWriteStopsTheLoopAndIsReportedOnce) {
    auto writer = make(256, 4194304);
    writer->enqueue("a");
    writer->enqueue("b");
    // The reset completes the write of a; the failure is reported and b is not handed to the
    // stream.
    stream.complete(boost::asio::error::connection_reset);
    ASSERT_EQ(1u, failures.size());
    EXPECT_THAT(failures[0], testing::StartsWith("Write failed. ec:Connection reset by peer *this:/bufferedMessageWriter "
                                                 "condition:!ec "));
    EXPECT_FALSE(stream.inFlight());
    writer->enqueue("c");
    writer->enqueue("d");
    // After the failure every new message is postponed: three postponements for b, c and d, and no
    // second report.
    EXPECT_EQ(3, postponed);
    EXPECT_EQ(3u, writer->count()); // b, c and d stay queued
    EXPECT_THAT(stream.written, ElementsAre("a"));
    EXPECT_EQ(1u, failures.size());
}

TEST_F(BufferedMessageWriterTest, OwnerMayDropTheWriterWhenAWriteCannotStart) {
    stream.failStart = true;
    zqNet::ClosePtr<zqNet::BufferedMessageWriter> writer;
    writer = zqNet::makeBufferedMessageWriter(loop.root(), stream, zqNet::BufferedMessageWriterConfig{4, 100},
                                              {[&](const std::exception& e) {
                                                   failures.push_back(e.what());
                                                   writer = nullptr; // as a reconnecting owner does
                                               },
                                               [] {}});
    // The raw pointer keeps a way to call enqueue while the owner's ClosePtr is cleared from
    // inside the failure hook.
    zqNet::BufferedMessageWriter* raw = writer.get();
    raw->enqueue("lost"); // reports the failure from inside and must come back safely
    EXPECT_FALSE(writer);
    // The failure hook receives the stream's own exception text.
    EXPECT_THAT(failures, ElementsAre("stream refused"));
    for (const zq::asio::ResourceBase& resource : loop.context().resources())
        EXPECT_NE("/bufferedMessageWriter", resource.path());
}

TEST_F(BufferedMessageWriterTest, ClosedWriterIgnoresCompletions) {
    auto writer = make(256, 4194304);
    writer->enqueue("a");
    writer->enqueue("b");
    // Closing with a in flight and b queued turns the state to closed; the completion of a then
    // starts no write of b and reports nothing.
    writer->close();
    EXPECT_EQ(zqNet::SessionStateType::closed, dynamic_cast<zqNet::SessionState&>(*writer).state());
    stream.complete();
    EXPECT_THAT(stream.written, ElementsAre("a"));
    EXPECT_EQ(1u, writer->count());
    EXPECT_TRUE(failures.empty());
}

TEST_F(BufferedMessageWriterTest, ClosedIdleWriterStillWritesOneMessage) {
    auto writer = make(256, 4194304);
    writer->close();
    // Even closed, an idle writer hands one message straight to the stream; after that completion,
    // b is only queued.
    writer->enqueue("a");
    stream.complete();
    writer->enqueue("b");
    EXPECT_THAT(stream.written, ElementsAre("a"));
    EXPECT_EQ(1, postponed);
}

TEST_F(BufferedMessageWriterTest, ReleasedWriterDropsTheLateCompletion) {
    auto writer = make(256, 4194304);
    writer->enqueue("a");
    // Destroying the writer while a's write is in flight leaves the fake stream holding its
    // callback.
    writer = nullptr;
    stream.complete(); // must not touch the destroyed writer
    EXPECT_TRUE(failures.empty());
}

TEST_F(BufferedMessageWriterTest, StoredConfigurationReplacesTheCapacitiesWhole) {
    // The stored object replaces the capacities given to make() whole: its missing sizeCapacity
    // becomes 0, so an empty message is accepted and one byte is refused.
    loop.storeConf("/bufferedMessageWriter", R"({"countCapacity": 10})");
    auto writer = make(256, 4194304);
    EXPECT_EQ((zqNet::BufferedMessageWriterConfig{10, 0}), writer->config());
    EXPECT_EQ(R"({"countCapacity":10})", zq::toJson(writer->jsonConfig()));
    writer->enqueue("");
    EXPECT_THROW(writer->enqueue("x"), zq::Exception);
}

TEST_F(BufferedMessageWriterTest, DescribesItself) {
    auto writer = make(256, 4194304);
    const zq::asio::Inside* inside = writer->inside();
    EXPECT_STREQ("Buffered message writer.", inside->description);
    std::vector<std::string> names;
    for (unsigned i = 0; i < inside->propertyCount; ++i)
        names.push_back(inside->properties[i].name);
    // The order matters, since the state is read by index 4 below.
    EXPECT_THAT(names, ElementsAre("count", "size", "maxCount", "maxSize", "state"));
    EXPECT_EQ(R"("open")", zq::toJson(inside->properties[4].get(dynamic_cast<zq::asio::ResourceBase&>(*writer))));
    EXPECT_EQ(0u, inside->actionCount);
    EXPECT_EQ(R"({"countCapacity":256,"sizeCapacity":4194304})",
              zq::str(zqNet::BufferedMessageWriterConfig{256, 4194304}));
}

} // namespace
