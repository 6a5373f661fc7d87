#pragma once

// Asynchronous text-message streams (WebSocket sessions) and the vocabulary around them.
//
// Every stream runs through four states:
//
//     init --asyncRun--> opening --last opening step--> open
//     init, opening, open --close(ec)--> closed (final)
//
// `closed` is reported once through MessageStreamHooks::closed. A stream allows one asyncWrite and
// one asyncRead in flight at a time; BufferedMessageWriter ("zq-net/buffered-message-writer.h")
// queues writes. Owners hold streams in a ClosePtr, which closes what it lets go. Everything runs on
// the io thread of the stream's resource context.

#include "zq/asio/resource-base.h"
#include "zq/enum.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace zqNet {

enum class SessionStateType : int { init = 0, opening = 1, open = 2, closed = 3 };
ZQ_ENUM(SessionStateType, "::zqNet::SessionStateType", {SessionStateType::init, "init"},
        {SessionStateType::opening, "opening"}, {SessionStateType::open, "open"},
        {SessionStateType::closed, "closed"})

class SessionState {
public:
    virtual ~SessionState() = default;
    virtual SessionStateType state() const = 0;
};

class ISession : public virtual zq::asio::IResourceBase {
public:
    // Ends the object's activity; its state becomes closed. A second call does nothing.
    virtual void close() = 0;
    // Throws std::bad_weak_ptr when the object is not (or no longer) owned by a shared pointer.
    virtual std::shared_ptr<ISession> sharedFromThis() = 0;
};

struct MessageStreamHooks {
    // once, when the stream has become open
    std::function<void()> opened = [] {};
    // once, when the stream closes, with the code that close was given
    std::function<void(boost::system::error_code)> closed = [](boost::system::error_code) {};
};

class MessageStream : public virtual ISession {
public:
    // Allowed once, from init; throws "Opening session in non-init state." otherwise.
    virtual void asyncRun(MessageStreamHooks&& hooks) = 0;
    // Sends one text message; the callback runs once. One write in flight at a time.
    virtual void asyncWrite(std::string&& text, std::function<void(boost::system::error_code)>&& callback) = 0;
    // Receives the next whole message; the callback runs once (empty text on failure).
    virtual void asyncRead(std::function<void(boost::system::error_code, std::string&&)>&& callback) = 0;
};

// Owns one shared reference to a session-like object and closes the object before it lets it go.
// Moving transfers the reference and closes nothing; move assignment releases what the target held
// without closing it, as a shared pointer would (owners empty a ClosePtr before refilling it).
template <class T>
class ClosePtr {
    static_assert(std::is_base_of_v<ISession, T>, "ClosePtr holds session-like objects");

public:
    ClosePtr() noexcept = default;
    ClosePtr(std::nullptr_t) noexcept {}
    explicit ClosePtr(std::shared_ptr<T> object) noexcept : m_object(std::move(object)) {}
    ClosePtr(ClosePtr&& other) noexcept = default;
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ClosePtr(ClosePtr<U>&& other) noexcept : m_object(std::move(other.m_object)) {}
    ClosePtr& operator=(ClosePtr&& other) noexcept = default;
    ClosePtr(const ClosePtr&) = delete;
    ClosePtr& operator=(const ClosePtr&) = delete;
    ClosePtr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    ~ClosePtr() { reset(); }

    // Closes and releases. The reference is taken out first, so a `closed` hook that empties this
    // same pointer again finds it empty, and the object lives until close() has returned.
    void reset() {
        if (!m_object)
            return;
        std::shared_ptr<T> object = std::move(m_object);
        static_cast<ISession*>(object.get())->close();
    }

    T* get() const noexcept { return m_object.get(); }
    T* operator->() const noexcept { return m_object.get(); }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return bool(m_object); }
    const std::shared_ptr<T>& shared() const noexcept { return m_object; }

private:
    template <class U>
    friend class ClosePtr;

    std::shared_ptr<T> m_object;
};

class MessageStreamClient {
public:
    virtual ~MessageStreamClient() = default;
    // A new stream for the current URL, not yet run (state init).
    virtual ClosePtr<MessageStream> asyncConnect() = 0;
    // The URL that the next asyncConnect uses.
    virtual std::string url() const = 0;
    // The URL of the configuration record, which setUrl does not change.
    virtual std::string configuredUrl() const = 0;
    // Replaces the current URL for later connects; existing streams keep theirs.
    virtual void setUrl(std::string url) = 0;
};

struct MessageStreamAcceptorHooks {
    // every accepted stream; must be set
    std::function<void(ClosePtr<MessageStream>&&)> accepted;
};

class MessageStreamAcceptor {
public:
    MessageStreamAcceptor() = default;
    MessageStreamAcceptor(const MessageStreamAcceptor&) = delete;
    MessageStreamAcceptor& operator=(const MessageStreamAcceptor&) = delete;
    virtual ~MessageStreamAcceptor() = default;
    virtual void asyncRun(MessageStreamAcceptorHooks&& hooks) = 0;
};

} // namespace zqNet
