/*
 * Tests the resource tree: each ResourceBase hangs under a parent, takes its path from the
 * parent's path and its own id, registers in its loop's context when built and leaves it when
 * destroyed. Further tests cover the id rules and normalization, and finding a context by path
 * from any thread. They also check that building, using or blocking on the wrong thread either
 * aborts or only logs. The last group checks that invoke runs a function on the loop thread,
 * returns its result, passes on the caller's log contexts and rethrows its exceptions in the
 * caller.
 */
#include "zq/asio/resource-base.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "zq/asio/invoke.h"
#include "zq/exception.h"
#include "zq/str.h"

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace zq::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class ResourceTreeTest : public zqTest::EventLoopTest {
protected:
    // Registered paths in the context's order, which the tests expect to be construction order.
    std::vector<std::string> registeredPaths() {
        std::vector<std::string> paths;
        for (const ResourceBase& resource : loop.context().resources())
            paths.push_back(resource.path());
        return paths;
    }
};

// The root has an empty path and id and is not itself listed among the registered resources.
TEST_F(ResourceTreeTest, PathsIdsAndRegistration) {
    ResourceBase& root = loop.root();
    EXPECT_EQ(root.path(), "");
    EXPECT_EQ(root.id(), "");
    EXPECT_EQ(zq::str(root), "");
    EXPECT_TRUE(loop.context().resources().empty());

    ResourceBase backend{root, "zqBackend"};
    ResourceBase connector{backend, "connector"};
    ResourceBase client{root, "wssClient"};
    EXPECT_EQ(connector.path(), "/zqBackend/connector");
    EXPECT_EQ(connector.id(), "connector");
    EXPECT_EQ(zq::str(connector), "/zqBackend/connector");
    EXPECT_EQ(&connector.context(), &loop.context());
    EXPECT_THAT(registeredPaths(), ElementsAre("/zqBackend", "/zqBackend/connector", "/wssClient"));
    // childIds lists direct children only, in the order they were built.
    EXPECT_THAT(root.childIds(), ElementsAre("zqBackend", "wssClient"));
    {
        ResourceBase temporary{backend, "temporary"};
        EXPECT_THAT(backend.childIds(), ElementsAre("connector", "temporary"));
    }
    // Leaving the scope destroyed the temporary resource, which removed it from both its parent
    // and the registry.
    EXPECT_THAT(backend.childIds(), ElementsAre("connector"));
    EXPECT_THAT(registeredPaths(), ElementsAre("/zqBackend", "/zqBackend/connector", "/wssClient"));
}

// "ab" starts with "a" but is not its child, and "y" is a grandchild of "a", not a child; matching
// must stop at '/' boundaries and at one level.
TEST_F(ResourceTreeTest, ChildIdsStopAtIdBoundariesAndGrandchildren) {
    ResourceBase a{loop.root(), "a"};
    ResourceBase x{a, "x"};
    ResourceBase y{x, "y"};
    ResourceBase ab{loop.root(), "ab"};
    EXPECT_THAT(a.childIds(), ElementsAre("x"));
    EXPECT_THAT(x.childIds(), ElementsAre("y"));
    EXPECT_THAT(ab.childIds(), ElementsAre());
    EXPECT_THAT(loop.root().childIds(), ElementsAre("a", "ab"));
}

// The empty id counts as normalized. A refused id throws from the constructor with a message
// giving the id and the path it would have had, and leaves nothing registered.
TEST_F(ResourceTreeTest, IdRules) {
    struct Case {
        std::string id;
        bool accepted;
    };
    const Case cases[] = {
        {"a_b-9", true}, {"", true}, {"Z", true},         {"a/b", false},
        {"a b", false},  {"a.b", false}, {"\xc3\xa9t\xc3\xa9", false}, {"x\n", false},
    };
    ResourceBase parent{loop.root(), "parent"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ResourceBase::isIdNormalized(c.id), c.accepted);
        if (c.accepted) {
            // Destroyed at the end of each iteration, so only "/parent" and the current case are
            // ever registered.
            ResourceBase resource{parent, std::string(c.id)};
            EXPECT_EQ(resource.path(), "/parent/" + c.id);
            EXPECT_THAT(registeredPaths(), ElementsAre("/parent", "/parent/" + c.id));
        } else {
            try {
                ResourceBase resource{parent, std::string(c.id)};
                ADD_FAILURE() << "accepted";
            } catch (const zq::Exception& e) {
                EXPECT_THAT(e.what(), HasSubstr("Special characters in id are not allowed m_id:" + c.id +
                                                " *this:/parent/" + c.id));
            }
            EXPECT_THAT(registeredPaths(), ElementsAre("/parent"));
        }
    }
}

// Each character outside the id set becomes '-': "[::1]:80" gives "---1--80", from "[::" then "1",
// then "]:" then "80". Whatever the input, the output passes isIdNormalized.
TEST(ResourceIdTest, NormalizeId) {
    EXPECT_EQ(ResourceBase::normalizeId("10.0.0.1:443"), "10-0-0-1-443");
    EXPECT_EQ(ResourceBase::normalizeId("[::1]:80"), "---1--80");
    EXPECT_EQ(ResourceBase::normalizeId("a_b-9"), "a_b-9");
    for (const std::string id : {"10.0.0.1:443", "a b/c", "\xc3\xa9", ""})
        EXPECT_TRUE(ResourceBase::isIdNormalized(ResourceBase::normalizeId(id))) << id;
    EXPECT_EQ(ResourceBase::composePath("/a", "b"), "/a/b");
    // With an empty parent path, the result still starts with '/'.
    EXPECT_EQ(ResourceBase::composePath("", "b"), "/b");
}

// A path resolves when it names a registered resource or lies below one; "/zqBackendX" and
// "/zqBacken" fail because a match must end at an id boundary. Failures throw "Resource context
// not found.".
TEST_F(ResourceTreeTest, ContextLookupByPathRespectsIdBoundaries) {
    ResourceBase backend{loop.root(), "zqBackend"};
    EXPECT_EQ(&resourceContext("/zqBackend"), &loop.context());
    EXPECT_EQ(&resourceContext("/zqBackend/connector"), &loop.context());
    for (const char* path : {"/zqBackendX", "/zqBacken", "/nowhere", "", "/"}) {
        SCOPED_TRACE(path);
        try {
            resourceContext(path);
            ADD_FAILURE() << "found";
        } catch (const zq::Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("Resource context not found. path:") + path + " "));
        }
    }
}

// The caller thread's lookup is answered through each context's own loop, so this thread must keep
// running both loops until the answer arrives. Joining before that point would block forever.
TEST_F(ResourceTreeTest, ContextLookupFromAnotherThreadAsksTheLoop) {
    zqTest::EventLoop other;
    ResourceBase here{other.root(), "here"};
    std::atomic<ResourceContext*> found{nullptr};
    std::thread caller([&] { found = &resourceContext("/here/deeper"); });
    // The caller searches this thread's two contexts, each through its own loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!found.load() && std::chrono::steady_clock::now() < deadline) {
        loop.runOne(std::chrono::milliseconds(1));
        other.runOne(std::chrono::milliseconds(1));
    }
    const bool done = found.load() != nullptr;
    caller.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(found.load(), &other.context());
}

// Only the address is compared after the loop is gone; the destroyed context is never
// dereferenced.
TEST(ResourceContextTest, ListedWhileAlive) {
    const auto isListed = [](const ResourceContext& context) {
        for (const ResourceContext& listed : resourceContexts())
            if (&listed == &context)
                return true;
        return false;
    };
    const ResourceContext* address;
    {
        zqTest::EventLoop loop;
        address = &loop.context();
        EXPECT_TRUE(isListed(loop.context()));
    }
    for (const ResourceContext& listed : resourceContexts())
        EXPECT_NE(&listed, address);
}

// A context built inside a handler on the loop takes the current thread as its own at once.
TEST_F(ResourceTreeTest, ContextLearnsItsThreadFromTheLoop) {
    ResourceContextData data;
    bool synchronized = false;
    boost::asio::post(loop.ioContext(), [&] {
        ResourceContext context{data, loop.ioContext(), loop.system()};
        synchronized = context.isSynchronized() && context.thread() == std::this_thread::get_id();
    });
    loop.poll();
    EXPECT_TRUE(synchronized);

    // From another thread it waits until this thread's loop has answered.
    std::atomic<bool> done{false};
    std::thread::id learned;
    // Built on another thread, the constructor blocks until the loop reports its thread, so the
    // loop must run here before join.
    std::thread builder([&] {
        ResourceContextData otherData;
        ResourceContext context{otherData, loop.ioContext(), loop.system()};
        learned = context.thread();
        done = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }));
    builder.join();
    EXPECT_EQ(learned, std::this_thread::get_id());
}

// Destroying a resource off-thread while an exception is unwinding only logs, since aborting there
// is avoided; the resource is still unregistered.
TEST_F(ResourceTreeTest, OffThreadDestructionDuringUnwindingOnlyLogs) {
    zqTest::LogCapture capture;
    auto resource = std::make_unique<ResourceBase>(loop.root(), "doomed");
    std::thread([&] {
        try {
            auto owned = std::move(resource);
            throw std::runtime_error("unwinding");
        } catch (const std::runtime_error&) {
        }
    }).join();
    EXPECT_TRUE(loop.context().resources().empty());
    EXPECT_TRUE(capture.contains(
        "Execution is not synchronized to resource thread. std::uncaught_exceptions():1 *this:/doomed "));
}

using ResourceDeathTest = ResourceTreeTest;

TEST_F(ResourceDeathTest, OffThreadConstructionAborts) {
    // Threadsafe death tests re-run the binary, which the threads used in these tests need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Building a resource from a thread other than the loop's aborts with an assertion that names
    // the resource path.
    EXPECT_DEATH(std::thread([&] { ResourceBase resource{loop.root(), "stray"}; }).join(),
                 "Assertion failed\\. Execution is not synchronized to resource thread\\. condition:false .*"
                 "\\*this:/stray ");
}

// Calls on a resource or its context from a thread other than the loop's abort too.
TEST_F(ResourceDeathTest, OffThreadUseAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ResourceBase resource{loop.root(), "used"};
    EXPECT_DEATH(std::thread([&] { resource.childIds(); }).join(),
                 "Execution is not synchronized to resource thread\\..*\\*this:/used ");
    EXPECT_DEATH(std::thread([&] { loop.context().resources(); }).join(),
                 "Execution is not synchronized to resource thread\\.");
}

// assertBlockingAllowed aborts on the loop thread and passes on any other thread.
TEST_F(ResourceDeathTest, BlockingOnTheLoopThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ResourceBase resource{loop.root(), "blocker"};
    EXPECT_DEATH(resource.assertBlockingAllowed(),
                 "Blocking is not allowed when execution is synchronized to resource thread\\. "
                 "condition:isBlockingAllowed\\(\\) .*\\*this:/blocker ");
    std::thread([&] { resource.assertBlockingAllowed(); }).join();
}

class InvokeTest : public zqTest::EventLoopTest {};

// Inside a handler on the loop thread, invoke runs the function inline and returns its value
// before the handler goes on.
TEST_F(InvokeTest, OnTheLoopThreadRunsAtOnce) {
    std::vector<std::string> steps;
    std::string contexts;
    boost::asio::post(loop.ioContext(), [&] {
        const std::string request = "r-3";
        ZQ_LOG_CONTEXT(request);
        const int result = invoke(loop.ioContext(), [&] {
            steps.push_back("function");
            contexts = zq::str(zq::logContext());
            return 7;
        });
        steps.push_back("returned " + std::to_string(result));
    });
    loop.poll();
    EXPECT_THAT(steps, ElementsAre("function", "returned 7"));
    // The caller's own contexts, once.
    EXPECT_EQ(contexts, "request:r-3 ");
}

// From another thread, invoke runs the function on the loop thread and blocks the caller until it
// has finished. The caller's log contexts travel with it, and the loop thread is left with no
// context afterwards.
TEST_F(InvokeTest, FromAnotherThreadRunsOnTheLoopWithTheCallersContexts) {
    std::thread::id ranOn;
    std::string contexts;
    std::atomic<bool> done{false};
    std::string result;
    std::thread caller([&] {
        const std::string request = "r-17";
        ZQ_LOG_CONTEXT(request);
        result = invoke(loop.ioContext(), [&] {
            ranOn = std::this_thread::get_id();
            contexts = zq::str(zq::logContext());
            return std::string("answer");
        });
        done = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }));
    caller.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(result, "answer");
    EXPECT_THAT(contexts, HasSubstr("request:r-17 "));
    EXPECT_EQ(zq::logContext(), nullptr);
}

// An exception thrown by the function on the loop thread comes out of invoke in the calling
// thread, with its message and values intact.
TEST_F(InvokeTest, RethrowsInTheCaller) {
    std::string caught;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        try {
            invoke(loop.ioContext(), []() -> int {
                const int code = 5;
                ZQ_THROW("Broken.", code);
            });
        } catch (const zq::Exception& e) {
            caught = e.what();
        }
        done = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }));
    caller.join();
    EXPECT_THAT(caught, HasSubstr("Broken. code:5"));
}

} // namespace
