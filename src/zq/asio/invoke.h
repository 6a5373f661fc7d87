#pragma once

// zq::asio::invoke(ioContext, function): runs the function on the thread that runs the loop and
// returns its result (or rethrows its exception) to the waiting caller. Log lines written by the
// function carry the caller's log contexts. Called on the loop's own thread, it runs the function
// at once. From another thread it blocks until the loop has run the function: the loop must be
// running; should the loop be destroyed with the call still queued, the caller gets
// std::future_error (broken promise) instead of waiting for ever.

#include "zq/str.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace zq::asio {

template <class F>
auto invoke(boost::asio::io_context& ioContext, F&& function) -> std::invoke_result_t<std::decay_t<F>&> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    // The handler owns the task, so the caller may wake and leave while the loop thread is still
    // inside the task's completion.
    std::packaged_task<R()> task(std::forward<F>(function));
    std::future<R> future = task.get_future();
    LogContext* callerContext = logContext();
    boost::asio::dispatch(ioContext, [task = std::move(task), callerContext]() mutable {
        if (!callerContext || logContext() == callerContext) {
            // Nothing to carry, or run inline by the caller, whose contexts are active already.
            task();
            return;
        }
        const detail::LogContextImpl context{[callerContext](std::ostream& os) { os << callerContext << ' '; }};
        task();
    });
    return future.get();
}

} // namespace zq::asio
