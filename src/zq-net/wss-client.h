#pragma once

// The WebSocket TLS client: a resource ("wssClient") that makes a new message stream for its
// current "wss://" URL on every asyncConnect. A stream, once run, resolves the host, connects,
// performs the TLS handshake (chain checked against the context's trust store, certificate checked
// against the URL's host) and the WebSocket handshake.
//
//   std::shared_ptr<boost::asio::ssl::context> tls = zqNet::systemClientSslContext();
//   std::unique_ptr<zqNet::MessageStreamClient> client =
//       zqNet::makeWSSClient(context.root(), zqNet::WSSClientConfig{"wss://example.org/ws"}, *tls);
//   zqNet::ClosePtr<zqNet::MessageStream> stream = client->asyncConnect();
//   stream->asyncRun({[] { /* opened */ }, [](boost::system::error_code ec) { /* closed */ }});
//
// The TLS context must outlive the client and all its streams. Destroying the client closes every
// stream it made that is still alive.

#include "zq-net/message-stream.h"
#include "zq/reflect.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace zq::asio {
class ResourceBase;
}

namespace zqNet {

struct WSSClientConfig {
    std::string url;
};
ZQ_REFLECT(WSSClientConfig, url)

// A parsed "wss://" URL.
struct WSSUrl {
    std::string host;          // name or address, as written
    std::string port = "443";  // number or service name, as written
    std::string target;        // from the first "/" after host or port to the end
};
ZQ_REFLECT(WSSUrl, host, port, target)

// Throws zq::Exception "Failed to parse wss url (...)" for a text that is not "wss://host[:port]/...".
WSSUrl parseWSSUrl(std::string_view s);

std::unique_ptr<MessageStreamClient> makeWSSClient(zq::asio::ResourceBase& parent, WSSClientConfig&& config,
                                                   boost::asio::ssl::context& context);

// A TLS client context over the system trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR)
// that verifies the peer. Throws boost::system::system_error when OpenSSL fails.
std::shared_ptr<boost::asio::ssl::context> systemClientSslContext();

} // namespace zqNet
