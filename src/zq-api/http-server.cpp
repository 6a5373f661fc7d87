#include "zq-api/http-server.h"

#include "zq-api/result.h"
#include "zq/asio/resource.h"
#include "zq/asio/timer.h"
#include "zq/exception.h"
#include "zq/log.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zqApi {

static zq::LogChannel s_log{"zqApiHttpServer", zq::LogSeverity::notice};

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The request line and all header fields together must fit.
constexpr std::size_t readBufferSize = 4096;

// A loopback client sends its request in microseconds; one that has not sent all of it by then only
// holds a descriptor. The wait for the callee's answer is not limited here.
constexpr std::chrono::seconds readTimeout{10};

// Descriptors kept for the rest of the process (the backend link and its name lookup and trust store,
// the configuration store, the event loop, standard streams) however many local connections wait.
constexpr rlim_t descriptorReserve = 64;

// The most simultaneous connections: the descriptor limit less the reserve (half of a limit too small
// for it). The rest wait in the listen backlog.
std::size_t connectionCap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        limit.rlim_cur = 1024;
    // An unlimited soft limit still ends at the kernel's ceiling (fs.nr_open, 1048576 by default).
    const rlim_t descriptors = std::min<rlim_t>(limit.rlim_cur, 1048576);
    const rlim_t cap = descriptors > 2 * descriptorReserve ? descriptors - descriptorReserve : descriptors / 2;
    return std::max<std::size_t>(std::size_t(cap), 1);
}

// Counts live connections and pauses the acceptor at the cap until one closes. Connections hold it
// weakly: they may outlive the server.
class ConnectionLimit {
public:
    ConnectionLimit(zqNet::TcpAcceptor& acceptor, std::size_t cap) : m_acceptor(acceptor), m_cap(cap) {}

    void opened() {
        if (++m_live < m_cap || m_paused)
            return;
        m_paused = true;
        m_acceptor.setPaused(true);
        // Once until the server is idle again: a flood keeps pausing and resuming at the cap.
        if (!m_reported)
            ZQ_WARNING(s_log, "Too many connections, accepting paused.", m_cap);
        else
            ZQ_INFO(s_log, "Too many connections, accepting paused.", m_cap);
        m_reported = true;
    }

    void closed() {
        --m_live;
        if (m_paused && m_live < m_cap) {
            m_paused = false;
            m_acceptor.setPaused(false);
        }
        if (m_live == 0)
            m_reported = false;
    }

private:
    zqNet::TcpAcceptor& m_acceptor;
    const std::size_t m_cap;
    std::size_t m_live = 0;
    bool m_paused = false;
    bool m_reported = false;
};

bool isFieldText(const std::string& text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// A field name is an HTTP token: no ":", blank, control byte or separator could end it early.
bool isToken(const std::string& name) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// The fields that frame the reply; the server sets them itself.
bool isFramingField(const std::string& name) {
    for (const char* framing : {"Content-Length", "Transfer-Encoding", "Connection"})
        if (boost::beast::iequals(name, framing))
            return true;
    return false;
}

// One accepted connection: one request read, handed to the callee, one reply written, closed.
// Every pending step holds it by shared pointer; it goes with the last one.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, boost::asio::io_context& ioContext, AsyncCallee& callee,
               const std::shared_ptr<ConnectionLimit>& limit)
        : m_socket(std::move(socket)),
          m_ioContext(ioContext),
          m_callee(callee),
          m_buffer(readBufferSize),
          m_readDeadline(ioContext),
          m_limit(limit) {
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        limit->opened();
    }

    ~Connection() {
        if (auto limit = m_limit.lock())
            limit->closed();
    }

    void asyncRun() {
        ZQ_ENTER(s_log, zq::LogSeverity::info);
        // The deadline must not keep the connection alive: the read does.
        m_readDeadline.expiresFromNow(readTimeout);
        m_readDeadline.asyncWait([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->onReadDeadline();
        });
        boost::asio::post(m_ioContext, [self = shared_from_this()] { self->asyncRead(); });
    }

private:
    void asyncRead() {
        ZQ_ENTER(s_log, zq::LogSeverity::debug);
        http::async_read(m_socket, m_buffer, m_request,
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->onRead(ec);
                         });
    }

    void onReadDeadline() {
        m_readTimedOut = true;
        boost::system::error_code ignored;
        m_socket.close(ignored); // the pending read completes, and onRead reports the time-out
    }

    void onRead(boost::system::error_code ec) {
        m_readDeadline.cancel();
        if (m_readTimedOut)
            ec = boost::beast::error::timeout;
        const auto& request = m_request;
        ZQ_ENTER(s_log, zq::LogSeverity::info, request.target());
        ZQ_ENTER(s_log, zq::LogSeverity::debug, request.target(), request.method_string(), request.body());
        if (ec) {
            // Nothing is answered: the peer closed, the request was too large, malformed or too slow.
            ZQ_ERROR(s_log, ec);
            return;
        }
        const unsigned version = m_request.version();
        try {
            handOver(version);
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, e);
            asyncReply(errorResult(e), version);
        } catch (...) {
            // Whatever a callee throws must not end the process.
            const zq::Exception e("Unknown exception.");
            ZQ_ERROR(s_log, e);
            asyncReply(errorResult(e), version);
        }
    }

    void handOver(unsigned version) {
        const boost::beast::string_view target = m_request.target();
        const auto question = target.find('?');
        std::string path(target.substr(0, question));
        std::string query;
        if (question != boost::beast::string_view::npos)
            query = std::string(target.substr(question + 1));

        const auto contentType = m_request.find(http::field::content_type);
        if (contentType == m_request.end() || contentType->value().empty())
            m_request.set(http::field::content_type, "application/json");
        m_request.erase(http::field::content_length);

        HttpArgs args;
        args.method = zq::requireEnum<HttpMethod>(m_request.method_string());
        if (!m_request.body().empty())
            args.content = zq::parseJsonFragment(m_request.body());
        args.query = std::move(query);
        for (const auto& field : m_request)
            args.headers[std::string(field.name_string())].emplace_back(field.value());

        auto promise = std::make_unique<zq::Promise<HttpResult>>(
            m_ioContext, [self = shared_from_this(), version](std::optional<HttpResult> result) {
                // The reply is never written from inside the completion either.
                boost::asio::post(self->m_ioContext, [self, version, result = std::move(result)]() mutable {
                    self->asyncReply(result ? std::move(*result) : cancelledResult(), version);
                });
            });
        m_callee.asyncInvoke(HttpRequest{std::move(path), std::move(args), {}}, std::move(promise));
    }

    void asyncReply(HttpResult&& result, unsigned version) {
        ZQ_ENTER(s_log, zq::LogSeverity::info, result);
        if (m_replyStarted)
            return;
        m_replyStarted = true;
        if (result.status < 0 || result.status > 999) {
            // A status line holds three digits; answer rather than fail.
            ZQ_ERROR(s_log, "Result status cannot be written.", result.status);
            result = errorResult(500, zq::strArgs("Result status cannot be written. status:", result.status), {});
        }
        try {
            compose(result, version);
        } catch (const std::exception& e) {
            ZQ_ERROR(s_log, e);
            m_reply = {};
            compose(errorResult(e), version);
        }
        http::async_write(m_socket, m_reply, [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
            boost::system::error_code ignored;
            self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    void compose(const HttpResult& result, unsigned version) {
        m_reply.version(version);
        m_reply.keep_alive(false); // "Connection: close" from 1.1 on, no field for 1.0
        m_reply.result(static_cast<unsigned>(result.status));
        for (const auto& [name, values] : result.headers) {
            // Results may carry the backend's headers: a name that is no token or a line break
            // would let them add fields or a body of their own to our reply.
            ZQ_REQUIRE(isToken(name), "Result header cannot be written.", name);
            if (isFramingField(name))
                continue;
            for (const auto& value : values) {
                ZQ_REQUIRE(isFieldText(value), "Result header cannot be written.", name);
                m_reply.insert(name, value);
            }
        }
        const auto contentType = m_reply.find(http::field::content_type);
        if (contentType == m_reply.end() || contentType->value().empty())
            m_reply.set(http::field::content_type, "application/json");
        const int status = result.status;
        if (status / 100 == 1 || status == 204 || status == 304) {
            m_reply.body().clear();
            m_reply.erase(http::field::content_length);
        } else {
            m_reply.body() = zq::toJson(result.content);
            m_reply.set(http::field::content_length, std::to_string(m_reply.body().size()));
        }
    }

    tcp::socket m_socket;
    boost::asio::io_context& m_ioContext;
    AsyncCallee& m_callee;
    boost::beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_reply;
    bool m_replyStarted = false;
    zq::asio::Timer m_readDeadline;
    bool m_readTimedOut = false;
    std::weak_ptr<ConnectionLimit> m_limit;
};

class HttpServerImpl final : public zq::asio::Resource<HttpServerConfig>, public HttpServer {
public:
    HttpServerImpl(zq::asio::ResourceBase& parent, HttpServerConfig&& config, boost::asio::io_context& ioContext,
                   AsyncCallee& callee)
        : zq::asio::Resource<HttpServerConfig>(parent, "httpServer", std::move(config)),
          m_ioContext(ioContext),
          m_callee(callee),
          m_acceptor(zqNet::makeTcpAcceptor(*this, zqNet::TcpAcceptorConfig(this->config().acceptor))),
          m_limit(std::make_shared<ConnectionLimit>(*m_acceptor, connectionCap())) {
        ZQ_ENTER(s_log, zq::LogSeverity::debug);
        m_acceptor->asyncRun([this](tcp::socket&& socket) {
            std::make_shared<Connection>(std::move(socket), m_ioContext, m_callee, m_limit)->asyncRun();
        });
    }

    zqNet::TcpAcceptor& acceptor() override { return *m_acceptor; }

private:
    boost::asio::io_context& m_ioContext;
    AsyncCallee& m_callee;
    std::unique_ptr<zqNet::TcpAcceptor> m_acceptor;
    std::shared_ptr<ConnectionLimit> m_limit; // goes before the acceptor it pauses
};

} // namespace

std::unique_ptr<HttpServer> makeHttpServer(zq::asio::ResourceBase& parent, HttpServerConfig&& config,
                                           boost::asio::io_context& ioContext, AsyncCallee& callee) {
    return std::make_unique<HttpServerImpl>(parent, std::move(config), ioContext, callee);
}

} // namespace zqApi
