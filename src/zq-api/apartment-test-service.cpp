/*
 * Builds the test service's route table: two handlers answer from the request they receive, two
 * method routes only log or throw, and one returns the not-implemented result.
 */
#include "zq-api/apartment-test-service.h"

#include "zq/exception.h"
#include "zq/log.h"

namespace zqApi {

namespace {

const zq::LogChannel& s_log = serviceLogChannel();

HttpResult echo(HttpRequest&& context) {
    ZQ_NOTICE(s_log, "Echo.", context);
    // The request's arguments become the document's first member; the second is left empty.
    const Document document{zq::toJsonFragment(context.httpArgs), {}};
    return HttpResult{200, zq::toJsonFragment(document), {}};
}

HttpResult echoRaw(HttpRequest&& context) {
    ZQ_NOTICE(s_log, "Echo raw.", context);
    // The request's content goes back as the result content itself, without a surrounding
    // document.
    return HttpResult{200, std::move(context.httpArgs.content), {}};
}

HttpResult notImplemented(HttpRequest&&) {
    ZQ_NOTICE(s_log, "Not implemented.");
    return notImplementedResult();
}

} // namespace

std::unique_ptr<Service> makeApartmentTestService() {
    auto service = std::make_unique<Service>();
    service->routes.push_back(Route{"/echo", echo});
    service->routes.push_back(Route{"/echoRaw", echoRaw});
    service->routes.push_back(makeMethodRoute("/ping", [] { ZQ_NOTICE(s_log, "Ping."); }));
    service->routes.push_back(makeMethodRoute("/fail", [] {
        ZQ_NOTICE(s_log, "Fail.");
        ZQ_THROW("Expected fail.");
    }));
    service->routes.push_back(Route{"/notImplemented", notImplemented});
    return service;
}

} // namespace zqApi
