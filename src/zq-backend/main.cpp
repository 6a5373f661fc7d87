// cloudtap: a command-line client of the backend connector. It keeps one authenticated WebSocket
// session to the backend, serves the backend's requests from the apartment test service, relays
// local HTTP requests under /backend (127.0.0.1:8089) to the backend and forwards the JSON events
// typed on standard input. It runs until standard input ends.
//
// Exit status: 0 when standard input ends; 1 when start-up fails (a missing credential, the port
// in use, the TLS context) or anything else ends the event loop, so a supervisor sees the failure.

#include "zq-api/apartment-test-service.h"
#include "zq-api/event.h"
#include "zq-api/http-server.h"
#include "zq-api/service.h"
#include "zq-backend/connector.h"
#include "zq-backend/message.h"
#include "zq-backend/stdin-event-reader.h"
#include "zq-backend/wss-client.h"
#include "zq-net/message-stream.h"
#include "zq-net/wss-client.h"
#include "zq/asio/resource-base.h"
#include "zq/conf.h"
#include "zq/exception.h"
#include "zq/log.h"
#include "zq/program.h"
#include "zq/promise.h"
#include "zq/system.h"

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

zq::LogChannel& s_log = zqBackend::cloudtapLogChannel;

const char* const mountPath = "/v1/apartment/test";

struct Credentials {
    std::string clientId;
    std::string secret;
    std::string apartmentId;
};

// A variable that is set wins, also when empty; otherwise the store's entry.
std::string credential(const zq::Conf& conf, const char* variable, const char* key, const char* missing) {
    if (const char* value = std::getenv(variable))
        return value;
    std::string value = conf.readOr<std::string>(key, std::string());
    if (value.empty())
        throw zq::Exception(missing);
    return value;
}

// Serves the backend's requests from the outer service, synchronously on the event loop.
class ConnectorHook : public zqBackend::ConnectorHook {
public:
    ConnectorHook(const zqApi::Service& service, const Credentials& credentials)
        : m_service(service), m_authenticate{credentials.clientId, credentials.secret, credentials.apartmentId, {}, {}} {}

    void asyncInvoke(zqApi::HttpRequest&& request,
                     std::unique_ptr<zq::Promise<zqApi::HttpResult>>&& promise) override {
        std::string path = request.path;
        ZQ_LOG_CONTEXT(path);
        promise->result = m_service.invoke(std::move(request));
    }

    zqBackend::Authenticate authenticate() override { return m_authenticate; }

    void onPermanentDisconnect() override { ZQ_NOTICE(s_log, "Permanently disconnect"); }

private:
    const zqApi::Service& m_service;
    zqBackend::Authenticate m_authenticate;
};

// Builds everything, in this order, and runs the loop; whatever ends the run unwinds the objects
// in reverse order before the caller logs it.
[[noreturn]] void run(const Credentials& credentials) {
    const std::string& clientId = credentials.clientId;
    const std::string& apartmentId = credentials.apartmentId;

    zq::asio::ResourceContextData data;
    boost::asio::io_context ioContext;
    zq::asio::ResourceContext context{data, ioContext, zq::system(), std::this_thread::get_id()};
    zq::asio::ResourceBase backend{context.root(), "zqBackend"};

    std::shared_ptr<boost::asio::ssl::context> tls = zqNet::systemClientSslContext();
    std::unique_ptr<zqNet::MessageStreamClient> streamClient = zqBackend::makeWSSClient(context.root(), *tls);
    ZQ_NOTICE(s_log, clientId, apartmentId, streamClient->url());

    std::unique_ptr<zqApi::Service> testService = zqApi::makeApartmentTestService();
    zqApi::Service service;
    service.routes.push_back(zqApi::makeServiceRoute(mountPath, *testService));
    std::cout << "RPC enpoints:\n";
    for (const zqApi::Route& route : testService->routes)
        std::cout << mountPath << route.pattern << '\n';
    std::cout << std::flush;

    ConnectorHook hook{service, credentials};
    std::unique_ptr<zqApi::EventHub> eventHub = zqApi::makeEventHub(backend);
    std::unique_ptr<zqBackend::Connector> connector =
        zqBackend::makeConnector(backend, "connector", *streamClient, hook, *eventHub);
    connector->setActive(true);
    // Standard input is read no faster than the backend link takes its events.
    std::unique_ptr<zqBackend::StdinEventReader> stdinReader =
        zqBackend::makeStdinEventReader(ioContext, *eventHub, 0, &connector->localInputRoom());
    std::unique_ptr<zqApi::HttpServer> httpServer = zqApi::makeHttpServer(
        context.root(), zqApi::HttpServerConfig{zqNet::TcpAcceptorConfig{zqNet::Endpoint{"127.0.0.1", 8089}}},
        ioContext, *connector);
    ZQ_NOTICE(s_log, "Http reverse proxy to backend at http://127.0.0.1:8089/backend");

    ioContext.run();
    ZQ_THROW("Event loop shall never exit.");
}

void printUsage() {
    std::cout << "\n"
                 "Usage:\n"
                 "  CLIENT={clientId} \\\n"
                 "  SECRET={secret} \\\n"
                 "  APARTMENT={apartmentId} \\\n"
                 "  cloudtap\n"
              << std::flush;
}

} // namespace

int main() {
    std::cout << "ZQS - backend connector client\n"
                 "\n"
                 "Client will automatically connect (and reconnect) to server after 10s.\n"
                 "Messages typed to stdin are sent to server.\n"
                 "\n"
              << std::flush;
    const int status = zq::runProgram(s_log, [] {
        try {
            const zq::Conf& conf = zq::system().conf();
            Credentials credentials;
            credentials.clientId = credential(conf, "CLIENT", "zqsId", "Required CLIENT variable not passed.");
            credentials.secret = credential(conf, "SECRET", "vrxToken", "Required SECRET variable not passed.");
            zq::registerLogSecret(credentials.secret);
            credentials.apartmentId =
                credential(conf, "APARTMENT", "apartmentId", "Required APARTMENT variable not passed.");
            run(credentials);
        } catch (const zqBackend::StdinReadFailure& e) {
            ZQ_ERROR(s_log, e);
            return e.endOfInput() ? 0 : 1;
        }
    });
    printUsage();
    return status;
}
