// Server road of a session, in calling order:
//
//   asyncRun -> asyncRunImpl -> [asyncSSLHandshake -> onSSLHandshake]   (TLS kind only)
//            -> asyncWebsocketAccept -> onRequestRead -> upgradeRequest hook
//            -> asyncWebsocketAccept2 -> onWebsocketAccept -> open, opened()
//
// Every completion first looks whether the owner closed the session meanwhile and then does
// nothing more. A failing step logs and closes with its error; nothing of it leaves the event
// loop, so a misbehaving peer never ends the process.

#include "zq-net/ws-server.h"

#include "zq-net/tcp-acceptor.h"
#include "zq-net/websocket-session.h"
#include "zq/asio/resource.h"
#include "zq/exception.h"
#include "zq/log.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sstream>

namespace zqNet {

namespace {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The whole upgrade request, request line and header fields, must fit.
constexpr std::size_t kRequestBufferLimit = 4096;

// Opening steps shared by both server kinds: it reads the HTTP upgrade request from the layer
// under the WebSocket stream, passes it to the upgradeRequest hook, then lets Beast accept with
// that request and opens the session. Derived supplies ws(), state(), close() and finishOpening(),
// and gets shared_from_this through BaseSession.
template <class Derived>
class ServerAccept {
public:
    explicit ServerAccept(const WebsocketAcceptorHooks& acceptorHooks) : m_acceptorHooks(acceptorHooks) {}

    void asyncWebsocketAccept() {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, derived());
        // The buffer's limit caps the request: a request line and header fields longer than
        // kRequestBufferLimit bytes make the read fail, and the session then closes with that
        // error.
        auto buffer = std::make_shared<boost::beast::flat_buffer>(kRequestBufferLimit);
        auto request = std::make_shared<WebsocketUpgradeRequest>();
        // The buffer and the request are held by shared pointer in the handler, so they outlive
        // the read however long it takes.
        boost::beast::http::async_read(
            derived().ws().next_layer(), *buffer, *request,
            [self = sharedDerived(), buffer, request](error_code ec, std::size_t) {
                self->onRequestRead(ec, *request);
            });
    }

    void onRequestRead(error_code ec, WebsocketUpgradeRequest& request) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, derived(), ec);
        if (derived().state() == SessionStateType::closed)
            return;
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "Http read failed.", derived(), ec, ec.message());
            derived().close(ec);
            return;
        }
        try {
            // The hook may throw to refuse the upgrade; the catch below logs it and closes through
            // close(), whose code is operation_aborted.
            m_acceptorHooks.upgradeRequest(request);
            asyncWebsocketAccept2(request);
        } catch (const std::exception& e) {
            ZQ_ERROR(websocketLogChannel, "Websocket accept failed.", e);
            derived().close();
        }
    }

    void asyncWebsocketAccept2(WebsocketUpgradeRequest& request) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, derived());
        // The accept copies what it needs of the request before it returns.
        derived().ws().async_accept(request, [self = sharedDerived()](error_code ec) {
            self->onWebsocketAccept(ec);
        });
    }

    void onWebsocketAccept(error_code ec) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, derived(), ec);
        if (derived().state() == SessionStateType::closed)
            return;
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "Websocket accept failed.", derived(), ec, ec.message());
            derived().close(ec);
            return;
        }
        // finishOpening comes first, so the opened hook already sees state open and may write or
        // read.
        derived().finishOpening();
        derived().m_hooks.opened();
    }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    // shared_from_this yields a pointer to BaseSession<Derived>; the cast restores Derived so that
    // completions can reach its members.
    std::shared_ptr<Derived> sharedDerived() { return std::static_pointer_cast<Derived>(derived().shared_from_this()); }

    // The acceptor's m_hooks: one object for every session that acceptor made.
    const WebsocketAcceptorHooks& m_acceptorHooks;
};

// Plain WebSocket server session: the Beast stream sits directly on the accepted TCP socket.
class WSServerSession : public BaseSession<WSServerSession>, public ServerAccept<WSServerSession> {
public:
    using Stream = boost::beast::websocket::stream<tcp::socket>;

    WSServerSession(Sessions& sessions, std::string&& id, tcp::socket&& socket,
                    const WebsocketAcceptorHooks& acceptorHooks)
        : BaseSession<WSServerSession>(sessions, std::move(id))
        , ServerAccept<WSServerSession>(acceptorHooks)
        , m_stream(std::move(socket)) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this);
    }

    Stream& ws() { return m_stream; }

    void asyncRun(MessageStreamHooks&& hooks) override {
        assertSynchronized();
        // startOpening throws before anything else changes, so a second asyncRun keeps the first
        // hooks.
        startOpening();
        m_hooks = std::move(hooks);
        asyncRunImpl();
    }

private:
    friend class ServerAccept<WSServerSession>;

    void asyncRunImpl() {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this);
        // The plain kind has no TLS, so it goes straight to reading the upgrade request on the TCP
        // socket.
        asyncWebsocketAccept();
    }

    Stream m_stream;
};

// TLS server session: the Beast stream sits on an ssl::stream over the accepted socket, and
// opening starts with the TLS handshake.
class WSSServerSession : public BaseSession<WSSServerSession>, public ServerAccept<WSSServerSession> {
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<tcp::socket>>;

    WSSServerSession(Sessions& sessions, std::string&& id, tcp::socket&& socket,
                     const WebsocketAcceptorHooks& acceptorHooks, boost::asio::ssl::context& context)
        : BaseSession<WSSServerSession>(sessions, std::move(id))
        , ServerAccept<WSSServerSession>(acceptorHooks)
        , m_stream(std::move(socket), context) {}

    Stream& ws() { return m_stream; }

    void asyncRun(MessageStreamHooks&& hooks) override {
        assertSynchronized();
        startOpening();
        m_hooks = std::move(hooks);
        asyncRunImpl();
    }

private:
    friend class ServerAccept<WSSServerSession>;

    void asyncRunImpl() {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this);
        asyncSSLHandshake();
    }

    void asyncSSLHandshake() {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this);
        // Server role: the peer starts the TLS handshake, and only after it succeeds does the HTTP
        // upgrade request arrive, encrypted, through next_layer.
        m_stream.next_layer().async_handshake(
            boost::asio::ssl::stream_base::server,
            [self = std::static_pointer_cast<WSSServerSession>(shared_from_this())](error_code ec) {
                self->onSSLHandshake(ec);
            });
    }

    void onSSLHandshake(error_code ec) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, ec);
        if (state() == SessionStateType::closed)
            return;
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "SSL handshake failed.", ec, *this);
            close(ec);
            return;
        }
        asyncWebsocketAccept();
    }

    Stream m_stream;
};

// The peer's endpoint as a resource id: 10.0.0.7:443 -> 10-0-0-7-443, [::1]:443 -> ---1--443.
std::string sessionId(const tcp::endpoint& peer) {
    std::ostringstream os;
    os << peer;
    return zq::asio::ResourceBase::normalizeId(os.str());
}

template <class Session>
class AcceptorImpl : public zq::asio::Resource<zq::asio::EmptyResourceConfig>, public MessageStreamAcceptor {
public:
    // m_sessions is declared after the other members that the constructor fills, so it is
    // destroyed before them and closes its live sessions while m_hooks and the TCP acceptor still
    // exist.
    AcceptorImpl(zq::asio::ResourceBase& parent, std::string&& id, std::unique_ptr<TcpAcceptor> tcpAcceptor,
                 boost::asio::ssl::context* context, WebsocketAcceptorHooks&& hooks)
        : zq::asio::Resource<zq::asio::EmptyResourceConfig>(parent, std::move(id), {})
        , m_tcpAcceptor(std::move(tcpAcceptor))
        , m_context(context)
        , m_hooks(std::move(hooks))
        , m_sessions(*this, "sessions") {}

    void asyncRun(MessageStreamAcceptorHooks&& hooks) override {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this);
        m_acceptorHooks = std::move(hooks);
        // The socket handler captures this. It is stored by m_tcpAcceptor, which this object owns,
        // and the TcpAcceptor header forbids the handler to destroy that acceptor.
        m_tcpAcceptor->asyncRun([this](tcp::socket&& socket) { onSocket(std::move(socket)); });
    }

private:
    void onSocket(tcp::socket&& socket) {
        ZQ_INFO(websocketLogChannel, "accept", *this);
        // A peer that is already gone has no endpoint to name its session by: drop it and go on
        // accepting rather than let the failure end the event loop.
        error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "Dropping connection without peer endpoint.", ec, *this);
            socket.close(ec);
            return;
        }
        ClosePtr<MessageStream> session;
        try {
            // If naming or building the session throws, the connection is dropped, the hook sees
            // nothing, and the acceptor keeps accepting.
            session = makeSession(sessionId(peer), std::move(socket));
        } catch (const std::exception& e) {
            ZQ_ERROR(websocketLogChannel, "Failed to make session.", e, *this);
            return;
        }
        // The hook gets the session still in init: it must call asyncRun to start the opening
        // steps, and if it lets the ClosePtr go, the session is closed.
        m_acceptorHooks.accepted(std::move(session));
    }

    // if constexpr compiles only the matching constructor, so the plain kind never dereferences
    // m_context, which is null for it.
    ClosePtr<MessageStream> makeSession(std::string&& id, tcp::socket&& socket) {
        if constexpr (std::is_same_v<Session, WSSServerSession>)
            return ClosePtr<MessageStream>(
                std::make_shared<Session>(m_sessions, std::move(id), std::move(socket), m_hooks, *m_context));
        else
            return ClosePtr<MessageStream>(
                std::make_shared<Session>(m_sessions, std::move(id), std::move(socket), m_hooks));
    }

    std::unique_ptr<TcpAcceptor> m_tcpAcceptor;
    boost::asio::ssl::context* m_context; // TLS kind only; the caller's
    WebsocketAcceptorHooks m_hooks;
    Sessions m_sessions;
    // Filled by asyncRun before the TCP acceptor starts, so no connection reaches onSocket without
    // it.
    MessageStreamAcceptorHooks m_acceptorHooks;
};

} // namespace

std::unique_ptr<MessageStreamAcceptor> makeWSAcceptor(zq::asio::ResourceBase& parent,
                                                      std::unique_ptr<TcpAcceptor> tcpAcceptor,
                                                      WebsocketAcceptorHooks&& hooks) {
    // Plain kind: resource id "wsAcceptor" and a null TLS context.
    return std::make_unique<AcceptorImpl<WSServerSession>>(parent, "wsAcceptor", std::move(tcpAcceptor), nullptr,
                                                           std::move(hooks));
}

std::unique_ptr<MessageStreamAcceptor> makeWSSAcceptor(zq::asio::ResourceBase& parent,
                                                       std::unique_ptr<TcpAcceptor> tcpAcceptor,
                                                       boost::asio::ssl::context& context,
                                                       WebsocketAcceptorHooks&& hooks) {
    // The context is kept by address in m_context and used for every later session, so the caller
    // must keep it alive as long as the acceptor.
    return std::make_unique<AcceptorImpl<WSSServerSession>>(parent, "wssAcceptor", std::move(tcpAcceptor),
                                                            &context, std::move(hooks));
}

} // namespace zqNet
