#pragma once

// The backend's WebSocket client for cloudtap: the URL is chosen by the release type
// (devel: the development backend, testing: the pre-release backend, fieldtest and production:
// the production backend; each "wss://<host>:443/zqs", the hosts set when building), and the
// configuration key "backendConnectorUrl" (a JSON string) replaces it when present.
//
//   auto client = zqBackend::makeWSSClient(context.root(), *tls);   // resource "wssClient"
//
// The URL is not checked here: one that cannot be used fails at each connection attempt.

#include "zq/system.h"

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace zq::asio {
class ResourceBase;
}

namespace zqNet {
class MessageStreamClient;
}

namespace zqBackend {

// The built-in backend URL of a release type.
std::string defaultBackendUrl(zq::Release release);

// Store and release type come from the parent's zq::System; the TLS context must outlive the client.
std::unique_ptr<zqNet::MessageStreamClient> makeWSSClient(zq::asio::ResourceBase& parent,
                                                          boost::asio::ssl::context& context);

} // namespace zqBackend
