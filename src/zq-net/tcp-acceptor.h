#pragma once

// A listening TCP socket that hands every accepted connection to one handler for as long as it
// exists. It listens from construction on; connections wait in the backlog until asyncRun.

#include "zq/asio/resource.h"
#include "zq/json.h"
#include "zq/reflect.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zqNet {

struct Endpoint {
    // Numeric IPv4 or IPv6 address, optionally with "%" and a scope; never a host name.
    std::string address;
    std::uint16_t port = 0;

    // Throws boost::system::system_error (EINVAL) when the address is not numeric.
    boost::asio::ip::tcp::endpoint toAsio() const;
};
ZQ_REFLECT(Endpoint, address, port)

Endpoint makeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

struct TcpAcceptorConfig {
    Endpoint endpoint;
};
ZQ_REFLECT(TcpAcceptorConfig, endpoint)

class TcpAcceptor {
public:
    // Called on the io thread; it must move the socket out, since the same socket object
    // receives the next connection. It must not destroy the acceptor.
    using SocketHandler = std::function<void(boost::asio::ip::tcp::socket&&)>;

    virtual ~TcpAcceptor() = default;
    // Starts accepting; allowed once (a second call throws, its handler is used from then on).
    virtual void asyncRun(SocketHandler handler) = 0;
    // The bound address, with the port the system chose for port 0.
    virtual Endpoint localEndpoint() = 0;
    virtual boost::asio::ip::tcp::endpoint localAsioEndpoint() = 0;
    // While paused nothing is accepted and new connections wait in the backlog; a pending accept is
    // cancelled. Resuming accepts again (once asyncRun has started).
    virtual void setPaused(bool paused) = 0;
};

// The resource "tcpAcceptor" below parent, already listening; a configuration entry stored under
// its path replaces `config` whole. Throws boost::system::system_error when the endpoint cannot
// be opened, bound or listened on.
std::unique_ptr<TcpAcceptor> makeTcpAcceptor(zq::asio::ResourceBase& parent, TcpAcceptorConfig&& config);

} // namespace zqNet
