/*
 * Implements makeTcpAcceptor as a TcpAcceptorImpl that owns a Shared object holding the listening
 * acceptor, one reusable peer socket and a retry timer. Every pending asio handler keeps only a
 * weak pointer to Shared, so once the owner drops it those handlers find nothing and return.
 * asynAcceptLoop starts one accept at a time. onAccept gives the socket to the owner's handler,
 * closes whatever the handler left behind and starts the next accept, or after an error waits
 * acceptRetryDelay first. The flags m_running, m_paused and m_waiting decide whether
 * asynAcceptLoop may start anything.
 */
#include "zq-net/tcp-acceptor.h"

#include "zq/exception.h"
#include "zq/log.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace zqNet {

static zq::LogChannel s_log{"zqNetTcpAcceptor", zq::LogSeverity::notice};

boost::asio::ip::tcp::endpoint Endpoint::toAsio() const {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    if (ec)
        throw boost::system::system_error(ec);
    return {ip, port};
}

// to_string writes IPv6 addresses without brackets, so the result can be fed back to toAsio.
Endpoint makeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    return {endpoint.address().to_string(), endpoint.port()};
}

namespace {

// A failed accept (out of descriptors, for example) stays failed while the connection waits in the
// backlog; retrying at once would spin, so wait this long first.
constexpr std::chrono::milliseconds acceptRetryDelay{100};

class TcpAcceptorImpl final : public TcpAcceptor, public zq::asio::Resource<TcpAcceptorConfig> {
public:
    // What the pending accept refers to: it holds only a weak pointer, so destroying the acceptor
    // never waits for it.
    class Shared : public std::enable_shared_from_this<Shared> {
    public:
        // Open, reuse_address, bind and listen run in this order, with reuse_address before bind
        // so that it applies; each step throws system_error on failure. After listen the kernel
        // queues connections (a backlog of 4096 is asked for) even before asyncRun.
        Shared(TcpAcceptorImpl& owner, boost::asio::io_context& ioContext, const Endpoint& endpoint)
            : m_owner(owner), m_acceptor(ioContext), m_socket(ioContext), m_retryTimer(ioContext) {
            ZQ_ENTER(s_log, zq::LogSeverity::debug);
            const auto asioEndpoint = endpoint.toAsio();
            m_acceptor.open(asioEndpoint.protocol());
            m_acceptor.set_option(boost::asio::socket_base::reuse_address(true));
            m_acceptor.bind(asioEndpoint);
            m_acceptor.listen(4096);
        }

        ~Shared() { ZQ_ENTER(s_log, zq::LogSeverity::debug); }

        void asynAcceptLoop() {
            ZQ_ENTER(s_log, zq::LogSeverity::info);
            if (m_paused || m_waiting)
                return; // setPaused(false) starts it again; one accept at a time
            m_waiting = true;
            // m_waiting is cleared before onAccept so that onAccept's own call to asynAcceptLoop
            // can start the next accept.
            m_acceptor.async_accept(m_socket, [weak = weak_from_this()](const boost::system::error_code& ec) {
                if (auto self = weak.lock()) {
                    self->m_waiting = false;
                    self->onAccept(ec);
                }
            });
        }

        void setPaused(bool paused) {
            if (paused == m_paused)
                return;
            m_paused = paused;
            if (paused) {
                boost::system::error_code ignored;
                // The pending accept then ends with a cancel error; onAccept calls asynAcceptLoop,
                // which returns at once because m_paused is set.
                m_acceptor.cancel(ignored);
            } else if (m_running) {
                asynAcceptLoop();
            }
        }

        TcpAcceptorImpl& m_owner;
        boost::asio::ip::tcp::acceptor m_acceptor;
        boost::asio::ip::tcp::socket m_socket;
        bool m_running = false;
        boost::asio::steady_timer m_retryTimer;
        bool m_failing = false; // "Accept failed" is logged once per run of failures
        bool m_paused = false;
        bool m_waiting = false; // an accept or its retry delay is pending

    private:
        void onAccept(const boost::system::error_code& ec) {
            ZQ_ENTER(s_log, zq::LogSeverity::info, ec);
            if (ec == boost::system::errc::operation_canceled) {
                asynAcceptLoop();
                return;
            }
            if (ec) {
                // Three failures in a row log once; the next success clears m_failing, so a later
                // failure logs again.
                if (!m_failing)
                    ZQ_ERROR(s_log, "Accept failed", ec);
                m_failing = true;
                m_retryTimer.expires_after(acceptRetryDelay);
                // Stays set while the timer runs, so a setPaused(false) during the delay does not
                // start a second accept.
                m_waiting = true;
                m_retryTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& waitEc) {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    self->m_waiting = false;
                    if (!waitEc)
                        self->asynAcceptLoop();
                });
                return;
            }
            m_failing = false;
            // Replies are small and written whole: they must not wait for the ACK of a previous segment.
            boost::system::error_code ignored;
            m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
            // Whatever the handler does, the acceptor goes on accepting.
            try {
                // After a move the socket is no longer open. If the handler did not take it, or
                // threw first, it is closed below, because async_accept needs a closed socket to
                // fill.
                m_owner.m_handler(std::move(m_socket));
            } catch (const std::exception& e) {
                ZQ_ERROR(s_log, "Socket handler failed.", e);
            }
            if (m_socket.is_open()) {
                boost::system::error_code ignored;
                m_socket.close(ignored);
            }
            asynAcceptLoop();
        }
    };

    TcpAcceptorImpl(zq::asio::ResourceBase& parent, TcpAcceptorConfig&& config)
        : zq::asio::Resource<TcpAcceptorConfig>(parent, "tcpAcceptor", std::move(config)),
          m_shared(std::make_shared<Shared>(*this, context().ioContext(), this->config().endpoint)) {
        ZQ_ENTER(s_log, zq::LogSeverity::debug);
    }

    void asyncRun(SocketHandler handler) override {
        m_handler = std::move(handler);
        // m_running lives in Shared because setPaused there reads it.
        bool& m_running = m_shared->m_running;
        ZQ_REQUIRE(!m_running);
        m_running = true;
        m_shared->asynAcceptLoop();
    }

    Endpoint localEndpoint() override { return makeEndpoint(localAsioEndpoint()); }

    boost::asio::ip::tcp::endpoint localAsioEndpoint() override { return m_shared->m_acceptor.local_endpoint(); }

    void setPaused(bool paused) override { m_shared->setPaused(paused); }

private:
    SocketHandler m_handler;
    // Destroying m_shared closes the listening socket; pending handlers then fail to lock their
    // weak pointer and do nothing.
    std::shared_ptr<Shared> m_shared;
};

} // namespace

std::unique_ptr<TcpAcceptor> makeTcpAcceptor(zq::asio::ResourceBase& parent, TcpAcceptorConfig&& config) {
    return std::make_unique<TcpAcceptorImpl>(parent, std::move(config));
}

} // namespace zqNet
