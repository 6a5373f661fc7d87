/*
 * Dispatches HTTP requests through route tables. invoke picks the matching route with the highest
 * fitness, moves its captured arguments into the request and calls that route's handler, turning
 * any exception into an error result. Service routes strip a prefix and recurse into a nested
 * service's routes. Document routes dispatch by HTTP method and expand a PATCH body into
 * operations, each matched against the patch paths. Helpers read the id argument and the include
 * query.
 */
#include "zq-api/service.h"

#include "zq-api/route-segments.h"
#include "zq/exception.h"
#include "zq/log.h"
#include "zq/query.h"
#include "zq/reflect.h"

#include <algorithm>
#include <ostream>

namespace zqApi {

namespace {

const zq::LogChannel& s_log = serviceLogChannel();

HttpResult invokeRoutes(const std::vector<Route>& routes, HttpRequest& context) {
    // An empty route table and a path that matches no route both give 404.
    if (routes.empty())
        return resourceNotFoundResult();
    const Route* chosen = nullptr;
    MatchRouteResult best;
    for (const Route& route : routes) {
        ZQ_DEBUG(s_log, route.pattern, context.path);
        // Each pattern is parsed anew on every call, and a malformed pattern throws into invoke's
        // catch as a 500. For "/a/b", the routes "/a/{id}" (fitness 1) and "/a/b" (fitness 2) both
        // match, and "/a/b" is chosen whichever comes first.
        MatchRouteResult match = matchRoute(route.pattern, context.path);
        // Only a strictly better fitness replaces the choice: the first of equals wins.
        if (match.matched && (!chosen || match.fitness > best.fitness)) {
            chosen = &route;
            best = std::move(match);
        }
    }
    if (!chosen)
        return resourceNotFoundResult();
    // The path is cleared before the handler runs, and a service route sets it again from its
    // wildcard. Captured arguments overwrite same-named ones already in routeArgs.
    context.path.clear();
    for (auto& [name, value] : best.args)
        context.routeArgs[name] = std::move(value);
    return chosen->handler(std::move(context));
}

HttpResult invokeDocument(const DocumentMethods& methods, HttpRequest&& request) {
    const HttpMethod method = request.httpArgs.method;
    // A handler registered for the method, PATCH included, takes precedence over patchPaths.
    if (const auto it = methods.methods.find(method); it != methods.methods.end())
        return it->second(std::move(request));
    if (method != HttpMethod::PATCH || methods.patchPaths.empty())
        return methodNotAllowedResult(method, methods.allowedMethods());

    const zq::JsonFragment content = std::move(request.httpArgs.content);
    // Any exception fromJson raises for the body propagates; when the route is called through
    // invoke, it comes back as a 500 result.
    std::vector<PatchOperation> operations = zq::fromJson<std::vector<PatchOperation>>(content.get());
    for (PatchOperation& patchOperation : operations) {
        const std::string patchPath = patchOperation.path; // the operation moves on below
        ZQ_LOG_CONTEXT(patchPath);
        const PatchPath* found = nullptr;
        MatchRouteResult match;
        // The first matching patch path wins, not the fittest, unlike route selection.
        for (const PatchPath& candidate : methods.patchPaths) {
            match = matchRoute(candidate.path, patchOperation.path);
            if (match.matched) {
                found = &candidate;
                break;
            }
        }
        // Throwing mid-loop leaves the earlier operations applied and runs none of the later ones.
        if (!found)
            ZQ_THROW("Patch path not recognized.", patchOperation.path);

        // Each operation starts from a copy of the document's route arguments. Arguments captured
        // from the patch path override same-named ones.
        PatchRequest patchRequest{std::move(patchOperation), request.routeArgs};
        for (auto& [name, value] : match.args)
            patchRequest.routeArgs[name] = std::move(value);
        ZQ_DEBUG(s_log, patchRequest);

        const PatchOperationType op = patchRequest.operation.op;
        const auto handler = found->operations.find(op);
        if (handler == found->operations.end())
            ZQ_THROW("Path operation not supported.", op);
        handler->second(std::move(patchRequest));
    }
    // The patch handlers return nothing, so completing every operation yields 204.
    return noContentResult();
}

// Writes a map of route arguments as the reflected print does: [(name,value),...].
struct RouteArgsText {
    // Holds a reference, so a RouteArgsText must not outlive the map it refers to.
    const std::map<std::string, std::string>& args;
};

std::ostream& operator<<(std::ostream& os, const RouteArgsText& text) {
    zq::detail::printValue(os, text.args);
    return os;
}

} // namespace

HttpResult invoke(const std::vector<Route>& routes, HttpRequest&& context) {
    ZQ_ENTER(s_log, zq::LogSeverity::info, context);
    HttpResult result;
    try {
        result = invokeRoutes(routes, context);
    } catch (const std::exception& e) {
        result = errorResult(e);
    } catch (...) {
        // Whatever a handler throws comes back as a result.
        result = errorResult(zq::Exception("Unknown exception."));
    }
    ZQ_LEAVE(s_log, zq::LogSeverity::info, context.path, result);
    return result;
}

Route makeServiceRoute(std::string&& prefix, Service& service) {
    // The service is captured by reference and must outlive the route. With prefix "/v1", the path
    // "/v1/x/y" reaches the nested service as "/x/y".
    return Route{std::move(prefix) + "/{*path}", [&service](HttpRequest&& request) {
                     auto& routeArgs = request.routeArgs;
                     const auto it = routeArgs.find("path");
                     ZQ_REQUIRE(it != routeArgs.end(), "Required `path` route parameter not present.");
                     request.path = std::move(it->second);
                     routeArgs.erase(it);
                     // The nested invoke has its own catch, so a failure in the nested service
                     // comes back here as a result rather than an exception.
                     return zqApi::invoke(service.routes, std::move(request));
                 }};
}

std::vector<HttpMethod> DocumentMethods::allowedMethods() const {
    std::vector<HttpMethod> allowed;
    for (const auto& entry : methods)
        allowed.push_back(entry.first);
    if (!patchPaths.empty() && !methods.count(HttpMethod::PATCH))
        allowed.push_back(HttpMethod::PATCH);
    return allowed;
}

Route makeDocumentRoute(std::string&& pattern, DocumentMethods&& methods) {
    // The methods are moved into the closure, so the route owns them.
    return Route{std::move(pattern), [methods = std::move(methods)](HttpRequest&& request) {
                     return invokeDocument(methods, std::move(request));
                 }};
}

std::string routeIdImpl(const std::map<std::string, std::string>& args) {
    const auto it = args.find("id");
    if (it == args.end()) {
        const RouteArgsText routeArgs{args};
        ZQ_THROW("Route argument `id` not found.", routeArgs);
    }
    return it->second;
}

GetQuery makeGetQuery(const HttpRequest& request) {
    GetQuery query;
    const std::string_view text = request.httpArgs.query;
    // An absent or empty include leaves the list empty. Otherwise "a,,b" yields "a", "", "b", and
    // a trailing comma adds an empty last item.
    if (const auto include = zq::tryHttpQueryArg(text, "include"); include && !include->empty()) {
        for (std::size_t start = 0;;) {
            const auto comma = include->find(',', start);
            // When comma is npos, comma - start wraps around to a huge count, so substr takes the
            // rest of the text.
            query.include.push_back(include->substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    const auto includeAll = zq::tryHttpQueryArg(text, "includeAll");
    // Only the exact text "true" sets the flag; "1" or "True" leave it false.
    query.includeAll = includeAll && *includeAll == "true";
    return query;
}

} // namespace zqApi
