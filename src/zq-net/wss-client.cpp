// WebSocket TLS client and its sessions.
//
// A session's opening steps, each completion holding the session by shared pointer:
//
//   asyncRun -> asyncResolve -> onResolve -> asyncConnect -> onConnect -> asyncSSLHandshake
//            -> onSSLHandshake -> asyncWebsocketHandshake -> onWebsocketHandshake (open, `opened`)
//
// Every completion returns at once when the session was closed meanwhile; a failing step logs its
// error and closes the session with the step's error code, which reports `closed` to the owner.

#include "zq-net/wss-client.h"

#include "zq-net/websocket-session.h"
#include "zq/asio/resource.h"
#include "zq/exception.h"
#include "zq/log.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace zqNet {

namespace {

using tcp = boost::asio::ip::tcp;
using WssStream = boost::beast::websocket::stream<boost::asio::ssl::stream<tcp::socket>>;



bool isAddressLiteral(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

// One outgoing connection: m_stream layers a WebSocket over TLS over a TCP socket. The resolver
// and the stream are built on the resource context's io_context, so their completions run on that
// loop.
class WSSClientSession : public BaseSession<WSSClientSession> {
public:
    // parseWSSUrl runs here, so a malformed URL throws from asyncConnect before any network work.
    // m_sslContext must stay declared before m_stream: members are initialised in declaration
    // order, and the stream's initialiser reads it.
    WSSClientSession(Sessions& sessions, std::string&& id, boost::asio::ssl::context& sslContext,
                     const std::string& url)
        : BaseSession<WSSClientSession>(sessions, std::move(id)), m_sslContext(sslContext), m_url(parseWSSUrl(url)),
          m_resolver(context().ioContext()), m_stream(context().ioContext(), m_sslContext) {}

    WssStream& ws() { return m_stream; }

    // Must run on the loop thread. The hooks are stored before the chain starts, because
    // onWebsocketHandshake calls opened through them.
    void asyncRun(MessageStreamHooks&& hooks) override {
        assertSynchronized();
        startOpening();
        m_hooks = std::move(hooks);
        asyncRunImpl();
    }

private:
    // shared_from_this returns the base's pointer, and the cast restores the session type so the
    // lambdas can call its private steps. It needs an owning shared_ptr, which asyncConnect
    // creates with make_shared.
    std::shared_ptr<WSSClientSession> self() {
        return std::static_pointer_cast<WSSClientSession>(shared_from_this());
    }

    void asyncRunImpl() {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this);
        asyncResolve();
    }

    void asyncResolve() {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, m_url);
        // address_configured asks the resolver for only those address families that the host has
        // configured. The port may be a number or a service name, as written in the URL.
        m_resolver.async_resolve(m_url.host, m_url.port, tcp::resolver::address_configured,
                                 [self = self()](boost::system::error_code ec, tcp::resolver::results_type results) {
                                     self->onResolve(ec, results);
                                 });
    }

    void onResolve(boost::system::error_code ec, const tcp::resolver::results_type& results) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, ec);
        if (state() == SessionStateType::closed)
            return;
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "Resolve failed.", *this, ec, m_url);
            close(ec);
            return;
        }
        asyncConnect(results);
    }

    void asyncConnect(const tcp::resolver::results_type& results) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info);
        // get_lowest_layer reaches the TCP socket beneath TLS and WebSocket. async_connect tries
        // the resolved endpoints in order; on success, endpoint is the one that answered.
        boost::asio::async_connect(boost::beast::get_lowest_layer(m_stream), results,
                                   [self = self()](boost::system::error_code ec, const tcp::endpoint& endpoint) {
                                       self->onConnect(ec, endpoint);
                                   });
    }

    void onConnect(boost::system::error_code ec, const tcp::endpoint& endpoint) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, ec);
        if (state() == SessionStateType::closed)
            return;
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "Connect failed.", ec, *this, m_url);
            close(ec);
            return;
        }
        m_port = endpoint.port();
        // Messages are small and answered: a write must not wait for the ACK of the one before.
        boost::system::error_code ignored;
        // A failure to set the option is ignored; the connection works without it.
        boost::beast::get_lowest_layer(m_stream).set_option(tcp::no_delay(true), ignored);
        asyncSSLHandshake();
    }

    void asyncSSLHandshake() {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info);
        boost::asio::ssl::stream<tcp::socket>& tls = m_stream.next_layer();
        // SNI is sent only for names. SSL_set_tlsext_host_name returns 0 on failure; the error
        // code then comes from OpenSSL's error queue, or is invalid_argument when the queue is
        // empty.
        if (!isAddressLiteral(m_url.host) && !SSL_set_tlsext_host_name(tls.native_handle(), m_url.host.c_str())) {
            const unsigned long error = ::ERR_get_error();
            boost::system::error_code ec = error ? boost::system::error_code(static_cast<int>(error),
                                                                              boost::asio::error::get_ssl_category())
                                                 : boost::asio::error::invalid_argument;
            ZQ_ERROR(websocketLogChannel, "SSL handshake failed.", *this, ec);
            close(ec);
            return;
        }
        // The chain is checked by the context; the certificate must also name our host.
        tls.set_verify_callback(boost::asio::ssl::host_name_verification(m_url.host));
        // The verify callback is installed before the handshake starts, since it is consulted
        // during the handshake.
        tls.async_handshake(boost::asio::ssl::stream_base::client,
                            [self = self()](boost::system::error_code ec) { self->onSSLHandshake(ec); });
    }

    void onSSLHandshake(boost::system::error_code ec) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, ec);
        if (state() == SessionStateType::closed)
            return;
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "SSL handshake failed.", *this, ec);
            close(ec);
            return;
        }
        asyncWebsocketHandshake();
    }

    void asyncWebsocketHandshake() {
        const WSSUrl& url = m_url;
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, *this, url);
        // HTTP's rule: the Host field names the port unless it is the scheme's default.
        std::string host = m_port == 443 ? m_url.host : m_url.host + ":" + std::to_string(m_port);
        m_stream.async_handshake(host, m_url.target,
                                 [self = self()](boost::system::error_code ec) { self->onWebsocketHandshake(ec); });
    }

    void onWebsocketHandshake(boost::system::error_code ec) {
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::info, ec);
        if (state() == SessionStateType::closed)
            return;
        if (ec) {
            ZQ_ERROR(websocketLogChannel, "Ws handshake failed.", *this, ec.message());
            close(ec);
            return;
        }
        // The session is marked open before opened runs, so the hook sees it open.
        finishOpening();
        m_hooks.opened();
    }

    boost::asio::ssl::context& m_sslContext;
    WSSUrl m_url;
    tcp::resolver m_resolver;
    WssStream m_stream;
    unsigned short m_port = 0; // of the connected endpoint
};

// The current URL starts as the configured one and can be replaced by setUrl; each asyncConnect
// builds a new session under m_sessions. m_url can read config() because the Resource base is
// constructed first.
class WSSStreamClient : public zq::asio::Resource<WSSClientConfig>, public MessageStreamClient {
public:
    WSSStreamClient(zq::asio::ResourceBase& parent, WSSClientConfig&& config, boost::asio::ssl::context& sslContext)
        : zq::asio::Resource<WSSClientConfig>(parent, "wssClient", std::move(config)), m_url(this->config().url),
          m_sslContext(sslContext), m_sessions(*this, "sessions") {}

    ClosePtr<MessageStream> asyncConnect() override {
        assertSynchronized();
        ZQ_ENTER(websocketLogChannel, zq::LogSeverity::debug);
        return ClosePtr<MessageStream>(
            std::make_shared<WSSClientSession>(m_sessions, normalizeId(m_url), m_sslContext, m_url));
    }

    std::string url() const override {
        assertSynchronized();
        return m_url;
    }

    // Always the configured URL; setUrl changes only url().
    std::string configuredUrl() const override { return config().url; }

    void setUrl(std::string url) override {
        ZQ_NOTICE(websocketLogChannel, "Set url", url, *this);
        assertSynchronized();
        // Only later asyncConnect calls use it; sessions already made keep the URL they parsed.
        m_url = std::move(url);
    }

private:
    std::string m_url;
    boost::asio::ssl::context& m_sslContext;
    Sessions m_sessions;
};

} // namespace

WSSUrl parseWSSUrl(std::string_view s) {
    static constexpr std::string_view protocol = "wss://";
    // The text ends at its first NUL, as a C string would.
    s = s.substr(0, s.find('\0'));
    const std::string_view url = s;
    WSSUrl result;
    ZQ_REQUIRE(boost::starts_with(s, protocol), "Failed to parse wss url (missing wss://)", url);
    const auto hostBegin = s.begin() + protocol.size();
    const auto hostEnd = std::find_if(hostBegin, s.end(), [](char c) { return c == ':' || c == '/'; });
    ZQ_REQUIRE(hostEnd != s.end(), "Failed to parse wss url (missing ':'  or '/')", url);
    result.host.assign(hostBegin, hostEnd);
    auto targetBegin = hostEnd;
    // Dereferencing hostEnd is valid: the check above proved it is not the end.
    if (*hostEnd == ':') {
        const auto portEnd = std::find(hostEnd + 1, s.end(), '/');
        ZQ_REQUIRE(portEnd != s.end(), "Failed to parse wss url (missing `/` after `:`)", url);
        result.port.assign(hostEnd + 1, portEnd);
        targetBegin = portEnd;
    }
    result.target.assign(targetBegin, s.end());
    return result;
}

std::unique_ptr<MessageStreamClient> makeWSSClient(zq::asio::ResourceBase& parent, WSSClientConfig&& config,
                                                   boost::asio::ssl::context& context) {
    return std::make_unique<WSSStreamClient>(parent, std::move(config), context);
}

std::shared_ptr<boost::asio::ssl::context> systemClientSslContext() {
    // Returned as a shared_ptr so callers can keep it alive for as long as the client and its
    // streams need it.
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->set_options(boost::asio::ssl::context::no_compression);
    context->set_default_verify_paths();
    // verify_peer makes the handshake fail when the server's chain does not verify against the
    // trust store.
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    return context;
}

} // namespace zqNet
