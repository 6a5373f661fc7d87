/*
 * Wraps a boost::asio io_context in a zq::asio::ResourceContext built over a temporary System and
 * bound to the constructing thread. Each run method first restarts a context that has stopped, so
 * a test can mix poll, runOne, runFor and runUntil in any order, and the work guard keeps run_one
 * from returning at once when nothing is queued.
 */
#include "support/event-loop.h"

#include <algorithm>
#include <thread>

namespace zqTest {

EventLoop::EventLoop()
    : m_ioContext(std::make_unique<boost::asio::io_context>()),
      m_work(boost::asio::make_work_guard(*m_ioContext)),
      m_context(std::make_unique<zq::asio::ResourceContext>(m_data, *m_ioContext, m_system.system(),
                                                            std::this_thread::get_id())) {}

EventLoop::~EventLoop() {
    // Queued handlers may own resources, whose destructors need the context: drop them first.
    m_work.reset();
    m_ioContext.reset();
    m_context.reset();
}

void EventLoop::storeConf(const std::string& key, const std::string& json) {
    m_system.writeConf(key, json);
}

void EventLoop::restartIfStopped() {
    // An io_context stays stopped after stop() or running out of work; without restart every later
    // run call would return 0 at once.
    if (m_ioContext->stopped())
        m_ioContext->restart();
}

std::size_t EventLoop::poll() {
    restartIfStopped();
    return m_ioContext->poll();
}

std::size_t EventLoop::runOne(std::chrono::milliseconds timeout) {
    restartIfStopped();
    return m_ioContext->run_one_for(timeout);
}

std::size_t EventLoop::runFor(std::chrono::milliseconds duration) {
    restartIfStopped();
    return m_ioContext->run_for(duration);
}

bool EventLoop::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // The deadline is fixed once: with a 100 ms timeout and no handlers, the condition is still
    // rechecked about every 5 ms, some twenty times.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        restartIfStopped();
        // Short slices: the condition may turn true on another thread without posting anything.
        m_ioContext->run_one_until(std::min(deadline, now + std::chrono::milliseconds(5)));
    }
    return true;
}

} // namespace zqTest
