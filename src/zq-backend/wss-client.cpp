/*
 * Picks the backend WebSocket URL and builds the client with it: a "backendConnectorUrl" entry in
 * the system's configuration wins, otherwise the release type picks a built-in host.
 */
#include "zq-backend/wss-client.h"

#include "zq-net/wss-client.h"
#include "zq/asio/resource-base.h"
#include "zq/conf.h"

namespace zqBackend {

std::string defaultBackendUrl(zq::Release release) {
    switch (release) {
    case zq::Release::devel:
        return "wss://" ZQ_BACKEND_DEVEL_HOST ":443/zqs";
    case zq::Release::testing:
        return "wss://" ZQ_BACKEND_TESTING_HOST ":443/zqs";
    case zq::Release::fieldtest:
    case zq::Release::production:
        // Fieldtest, production and any value the switch does not list all end at the production
        // URL below.
        break;
    }
    return "wss://" ZQ_BACKEND_PRODUCTION_HOST ":443/zqs";
}

std::unique_ptr<zqNet::MessageStreamClient> makeWSSClient(zq::asio::ResourceBase& parent,
                                                          boost::asio::ssl::context& context) {
    zq::System& system = parent.context().system();
    const zq::Conf& conf = system.conf();
    // The default URL is computed even when the key is set.
    std::string url = conf.readOr<std::string>("backendConnectorUrl", defaultBackendUrl(system.release()));
    return zqNet::makeWSSClient(parent, zqNet::WSSClientConfig{std::move(url)}, context);
}

} // namespace zqBackend
