#pragma once

// The core of every WebSocket session: writing one text message, reading one whole message, closing.
// Internal to zq-net: it includes Beast, so only the session sources include it, never a public header.
//
// Derived is the concrete session; it owns the Beast WebSocket stream, returns it from ws(), and
// implements asyncRun with its opening steps (startOpening(), m_hooks = hooks, ..., finishOpening(),
// m_hooks.opened()). Each opening completion returns at once when state() is closed and calls
// close(ec) on failure.
//
// Completion handlers hold the session by shared pointer; close(ec) closes the TCP socket under the
// stream (no close frame, no TLS shutdown), so pending operations end with errors, and calls the
// `closed` hook once.

#include "zq-net/message-mask.h"
#include "zq-net/session.h"
#include "zq/log.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <string>
#include <utility>

namespace zqNet {

// "zqNetWebsocket": traces of the sessions, clients and servers.
extern zq::LogChannel& websocketLogChannel;
// "zqConnectorMessages": every message text written or read, secrets masked.
extern zq::LogChannel& connectorMessagesLogChannel;

template <class Derived>
class BaseSession : public Session<BaseSession<Derived>, zq::asio::EmptyResourceConfig>,
                    public SessionsHook,
                    public MessageStream,
                    public SessionStateBase {
    using SessionBase = Session<BaseSession<Derived>, zq::asio::EmptyResourceConfig>;

public:
    BaseSession(Sessions& sessions, std::string&& id)
        : SessionBase(sessions, std::move(id), zq::asio::EmptyResourceConfig{}), SessionsHook(sessions) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this);
    }

    void asyncWrite(std::string&& text, std::function<void(boost::system::error_code)>&& callback) override {
        this->assertSynchronized();
        if (websocketLogChannel.admits(zq::LogSeverity::info) ||
            connectorMessagesLogChannel.admits(zq::LogSeverity::info)) {
            const std::string buffer = maskSecrets(text);
            ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, buffer, state());
            ZQ_INFO(connectorMessagesLogChannel, "Write", id(), zq::detail::unlabelled(buffer));
        }
        m_outgoing = std::move(text);
        derived().ws().async_write(
            boost::asio::buffer(m_outgoing),
            [self = this->shared_from_this(), callback = std::move(callback)](boost::system::error_code ec,
                                                                              std::size_t) mutable {
                self->onWrite(ec, callback);
            });
    }

    void asyncRead(std::function<void(boost::system::error_code, std::string&&)>&& callback) override {
        this->assertSynchronized();
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, state());
        derived().ws().async_read(
            m_incoming, [self = this->shared_from_this(), callback = std::move(callback)](
                            boost::system::error_code ec, std::size_t) mutable { self->onRead(ec, callback); });
    }

    void close() override { close(boost::asio::error::operation_aborted); }

    void close(boost::system::error_code ec) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this, ec, state());
        this->assertSynchronized();
        if (m_state == SessionStateType::closed)
            return;
        m_state = SessionStateType::closed;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(derived().ws()).close(ignored);
        m_hooks.closed(ec);
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }

    boost::beast::basic_multi_buffer<std::allocator<char>> m_incoming;
    std::string m_outgoing;
    MessageStreamHooks m_hooks;

private:
    void onWrite(boost::system::error_code ec, std::function<void(boost::system::error_code)>& callback) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, ec);
        m_outgoing.clear();
        if (ec)
            close(ec);
        callback(ec);
    }

    void onRead(boost::system::error_code ec, std::function<void(boost::system::error_code, std::string&&)>& callback) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, ec);
        if (ec) {
            m_incoming.clear();
            close(ec);
            callback(ec, std::string());
            return;
        }
        std::string text = boost::beast::buffers_to_string(m_incoming.data());
        m_incoming.consume(m_incoming.size());
        if (websocketLogChannel.admits(zq::LogSeverity::info) ||
            connectorMessagesLogChannel.admits(zq::LogSeverity::info)) {
            const std::string message = maskSecrets(text);
            ZQ_INFO(connectorMessagesLogChannel, "Read", id(), zq::detail::unlabelled(message));
            ZQ_LEAVE(websocketLogChannel, zq::LogSeverity::info, message);
        }
        callback(boost::system::error_code(), std::move(text));
    }
};

} // namespace zqNet
