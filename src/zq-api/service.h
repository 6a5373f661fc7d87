#pragma once

// A route table: each pattern (see "zq-api/route-segments.h") with the handler that answers the
// requests it matches. Dispatch picks the matching pattern with the most literal segments, the
// first of equals; the chosen handler gets the request with its path emptied and the pattern's
// arguments in routeArgs. Every failure comes back as an error result, never as an exception.
//
//   service.routes.push_back(zqApi::makeServiceRoute("/v1/apartment/test", *testService));
//   zqApi::HttpResult result = service.invoke(std::move(request));
//
// Services are built once and never changed afterwards; callers own them through the base class.

#include "zq-api/rest.h"
#include "zq-api/result.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zqApi {

using RouteHandler = std::function<HttpResult(HttpRequest&&)>;

struct Route {
    std::string pattern;
    RouteHandler handler;
};

// Never throws: no match is 404, a failure anywhere (a handler's above all) is 500 with its text.
HttpResult invoke(const std::vector<Route>& routes, HttpRequest&& context);

class Service {
public:
    virtual ~Service() = default;

    HttpResult invoke(HttpRequest&& request) const { return zqApi::invoke(routes, std::move(request)); }

    std::vector<Route> routes; // in the order they were added; the first of equal matches wins
};

// The pattern prefix + "/{*path}": the rest of the path, with its leading "/", goes on to the
// service's own routes. The service must outlive the route.
Route makeServiceRoute(std::string&& prefix, Service& service);

// Accepts only POST: calls f() and answers 204; any other method gets 405 with "Allow" POST.
template <class F>
Route makeMethodRoute(std::string&& pattern, F&& f) {
    return Route{std::move(pattern), [f = std::forward<F>(f)](HttpRequest&& request) mutable {
                     if (request.httpArgs.method != HttpMethod::POST)
                         return methodNotAllowedResult(request.httpArgs.method, {HttpMethod::POST});
                     f();
                     return noContentResult();
                 }};
}

using PatchHandler = std::function<void(PatchRequest&&)>;

// The handlers of the PATCH operations whose path matches `path` (a route pattern).
struct PatchPath {
    std::string path;
    std::map<PatchOperationType, PatchHandler> operations;
};

struct DocumentMethods {
    std::map<HttpMethod, RouteHandler> methods;
    std::vector<PatchPath> patchPaths; // the first whose path matches an operation takes it

    // The methods' keys in ascending order, then PATCH when there are patch paths.
    std::vector<HttpMethod> allowedMethods() const;
};

// Dispatches by method; a PATCH without its own handler applies the operations of its JSON array
// body one after another through the patch paths (no rollback) and answers 204.
Route makeDocumentRoute(std::string&& pattern, DocumentMethods&& methods);

// The route argument "id"; throws "Route argument `id` not found." without one.
std::string routeIdImpl(const std::map<std::string, std::string>& args);

// "include=a,b" (split at every comma, empty pieces kept) and "includeAll=true".
GetQuery makeGetQuery(const HttpRequest& request);

} // namespace zqApi
