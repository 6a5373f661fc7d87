#pragma once

// Plain and TLS WebSocket servers: each TCP connection of the given acceptor becomes a server
// session, handed to the owner through MessageStreamAcceptorHooks::accepted. The owner runs it;
// the session then performs the TLS handshake (TLS kind), reads the upgrade request, lets
// WebsocketAcceptorHooks::upgradeRequest inspect or refuse it, and accepts the WebSocket.

#include "zq-net/message-stream.h"

#include <functional>
#include <memory>
#include <string>

// Kept out of this header on purpose: Beast and SSL are compiled once, and only by the sources.
namespace boost::beast::http {
template <bool isRequest, class Body, class Fields>
class message;
template <class CharT, class Traits, class Allocator>
struct basic_string_body;
template <class Allocator>
class basic_fields;
} // namespace boost::beast::http

namespace boost::asio::ssl {
class context;
}

namespace zq::asio {
class ResourceBase;
}

namespace zqNet {

class TcpAcceptor;

// The client's HTTP upgrade request: a Beast request with a string body and the default fields.
using WebsocketUpgradeRequest = boost::beast::http::message<
    true, boost::beast::http::basic_string_body<char, std::char_traits<char>, std::allocator<char>>,
    boost::beast::http::basic_fields<std::allocator<char>>>;

struct WebsocketAcceptorHooks {
    // Called once per connection before the WebSocket accept; throwing refuses the connection.
    // Must be set (an empty hook refuses every connection).
    std::function<void(WebsocketUpgradeRequest&)> upgradeRequest;
};

std::unique_ptr<MessageStreamAcceptor> makeWSAcceptor(zq::asio::ResourceBase& parent,
                                                      std::unique_ptr<TcpAcceptor> tcpAcceptor,
                                                      WebsocketAcceptorHooks&& hooks);

// The context (certificate chain, key, client verification) is the caller's; it must outlive the
// acceptor.
std::unique_ptr<MessageStreamAcceptor> makeWSSAcceptor(zq::asio::ResourceBase& parent,
                                                       std::unique_ptr<TcpAcceptor> tcpAcceptor,
                                                       boost::asio::ssl::context& context,
                                                       WebsocketAcceptorHooks&& hooks);

} // namespace zqNet
