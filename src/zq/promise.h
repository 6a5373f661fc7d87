#pragma once

// zq::Promise<T>: a one-shot asynchronous answer. The creator makes it on the heap with the event
// loop that is to run its callback, and hands it on as std::unique_ptr; the holder may assign
// `result` (the last assignment wins) and lets the promise go, on any thread. Letting it go posts
// the callback with the result, or with an empty optional when none was assigned, so an abandoned
// promise still completes. The callback never runs inside the destructor, and a completion still
// queued when its loop is destroyed is dropped without running.
//
//   auto promise = std::make_unique<zq::Promise<int>>(ioContext, [](std::optional<int> r) { ... });
//   promise->result = 42;
//   promise.reset(); // the callback runs on a later turn of ioContext

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <optional>
#include <utility>

namespace zq {

namespace asio {

// A function object that can only be moved, so a completion travels into the loop uncopied.
template <class F>
class MoveOnly {
public:
    explicit MoveOnly(F&& f) : m_f(std::move(f)) {}
    MoveOnly(MoveOnly&&) = default;
    MoveOnly& operator=(MoveOnly&&) = default;
    MoveOnly(const MoveOnly&) = delete;
    MoveOnly& operator=(const MoveOnly&) = delete;

    template <class... Args>
    decltype(auto) operator()(Args&&... args) {
        return m_f(std::forward<Args>(args)...);
    }

private:
    F m_f;
};

} // namespace asio

template <class T>
class Promise {
public:
    using Callback = std::function<void(std::optional<T>)>;

    // The callback must not be empty.
    Promise(boost::asio::io_context& ioContext, Callback callback)
        : m_ioContext(ioContext), m_callback(std::move(callback)) {}

    ~Promise() noexcept {
        auto completion = [callback = std::move(m_callback), result = std::move(this->result)]() mutable {
            callback(std::move(result));
        };
        // A failing post ends the program: the destructor is noexcept.
        boost::asio::post(m_ioContext, asio::MoveOnly<decltype(completion)>(std::move(completion)));
    }

    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;

    std::optional<T> result;

private:
    boost::asio::io_context& m_ioContext;
    Callback m_callback;
};

} // namespace zq
