#pragma once

// An event loop for tests, run step by step on the test thread, never by an unbounded run():
//
//   class MyTest : public zqTest::EventLoopTest {};      // or: zqTest::EventLoop loop; as a member
//
//   TEST_F(MyTest, x) {
//       loop.storeConf("/server", R"({"port": 80})");     // before the resource is built
//       Server server{loop.root(), ...};                   // resources hang below loop.root()
//       loop.poll();                                       // ready handlers only, never waits
//       loop.runOne();                                     // one handler, waiting at most 5 s (real)
//       loop.runFor(std::chrono::milliseconds(50));        // handlers for 50 ms of real time
//       EXPECT_TRUE(loop.runUntil([&] { return done; }));  // until true, or false after 5 s (real)
//   }
//
// - context() is a zq::asio::ResourceContext bound to the test thread, over system(): a zq::System
//   whose base directory (etcDir) is dir(), a fresh temporary directory (a zqTest::TempSystem). The configuration store
//   lives in dir()/zq-conf/; storeConf writes an entry there, creating sub-directories for
//   resource paths such as /zqBackend/connector.
// - A work guard keeps the loop from running out of work, so runOne/runUntil also wait for
//   handlers that other threads post (zq::asio::invoke, promises released elsewhere).
// - Timers on zq::Clock under a zq::ClockMocker: mocker.advance(d), then loop.poll() runs what fell
//   due. Every loop turn under the mocker counts towards its "not advancing" guard (1000 turns
//   without an advance abort), so poll after advancing rather than spinning runFor.
// - Destroy your resources before the EventLoop (members of a test derived from EventLoopTest
//   are). On destruction, handlers still queued are destroyed without running, before the context.

#include "support/temp-system.h"

#include "zq/asio/resource-base.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zqTest {

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& ioContext() { return *m_ioContext; }
    zq::asio::ResourceContext& context() { return *m_context; }
    zq::asio::ResourceBase& root() { return m_context->root(); }
    zq::System& system() { return m_system.system(); }
    // The System's base directory.
    const TempDir& dir() const { return m_system.dir(); }

    // Stores the JSON text under a configuration key (a fixed name or a resource path).
    void storeConf(const std::string& key, const std::string& json);

    // Runs every ready handler, also those they make ready; never waits. Returns the count run.
    std::size_t poll();
    // Runs one handler, waiting for one at most `timeout` (real time). Returns the count run (0 or 1).
    std::size_t runOne(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Runs handlers for `duration` of real time.
    std::size_t runFor(std::chrono::milliseconds duration);
    // Runs handlers until `condition` holds (checked before each handler and at least every 5 ms);
    // false when `timeout` (real time) passes first.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void restartIfStopped();

    TempSystem m_system;
    std::unique_ptr<boost::asio::io_context> m_ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    zq::asio::ResourceContextData m_data;
    std::unique_ptr<zq::asio::ResourceContext> m_context;
};

// A test whose cases share a fresh `loop`.
class EventLoopTest : public ::testing::Test {
protected:
    EventLoop loop;
};

} // namespace zqTest
