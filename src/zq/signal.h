#pragma once

// One-to-many notification between resources, never on the sender's stack.
//
//   zq::Signal<bool> connected;                                   // a member of the sender
//   zq::Slot<bool> slot{connected, resource, [](bool&& up) { ... }}; // a member of the receiver
//   connected.emit(true);
//
// emit posts one delivery per connected slot, in connection order, to the event loop of the slot's
// resource; the callback runs on a later turn of that loop, also when emit is called on it. A slot
// is connected for its lifetime (or until its signal goes); deliveries still queued for a destroyed
// slot do nothing and release their copies. Signals and slots are used on one thread, the loop's.
//
// zq::Box<T> shares one value among all its copies, so a boxed value emitted to n slots is shared n
// times, never copied.

#include "zq/asio/resource-base.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/intrusive/list.hpp>

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

namespace zq {

template <class... Args>
class Slot;

template <class... Args>
class Signal {
public:
    Signal() = default;
    // Slots still connected are unlinked and left alone.
    ~Signal() { m_slots.clear(); }

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void emit(const Args&... args) const {
        for (const Slot<Args...>& slot : m_slots)
            slot.post(args...);
    }

private:
    friend class Slot<Args...>;
    using Hook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
    using List = boost::intrusive::list<Slot<Args...>, boost::intrusive::constant_time_size<false>>;

    List m_slots;
};

template <class... Args>
class Slot : public Signal<Args...>::Hook {
public:
    using Callback = std::function<void(Args&&...)>;

    // Connects at the end of the signal's slots. The callback must not be empty.
    Slot(Signal<Args...>& signal, asio::ResourceBase& resource, Callback callback)
        : m_resource(resource), m_callback(std::move(callback)), m_token(std::make_shared<bool>(true)) {
        signal.m_slots.push_back(*this);
    }

    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Queues one delivery on the loop of the slot's resource.
    void post(Args... args) const {
        boost::asio::post(m_resource.context().ioContext(),
                          [token = std::weak_ptr<bool>(m_token), this,
                           values = std::make_tuple(std::move(args)...)]() mutable {
                              if (token.expired())
                                  return;
                              std::apply([this](auto&... v) { m_callback(std::move(v)...); }, values);
                          });
    }

private:
    asio::ResourceBase& m_resource;
    Callback m_callback;
    // Destroyed first, so that queued deliveries do nothing; the hook unlinks last.
    std::shared_ptr<bool> m_token;
};

template <class T>
class Box {
public:
    Box(T&& value) : m_value(std::make_shared<const T>(std::move(value))) {}

    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value.get(); }
    const T& get() const { return *m_value; }

private:
    std::shared_ptr<const T> m_value;
};

} // namespace zq
