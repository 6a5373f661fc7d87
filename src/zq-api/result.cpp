/*
 * Builds the standard HttpResults and reads the error back out of a failed one. Every failure goes
 * through errorResult, which wraps the detail in a Document with null data and turns it into JSON
 * content. The fixed-message helpers append the calling thread's log contexts, and error() parses
 * that content back into an Error. It also owns the two log channels that the route modules fetch
 * through the accessors.
 */
#include "zq-api/result.h"

#include "zq/exception.h"
#include "zq/log.h"
#include "zq/str.h"

#include <sstream>

namespace zqApi {

namespace {

// Both channels are created at notice severity, and each is a single object shared through the
// accessor functions below.
zq::LogChannel s_serviceLog{"zqApiService", zq::LogSeverity::notice};
zq::LogChannel s_routeSegmentsLog{"zqApiRouteSegments", zq::LogSeverity::notice};

// The sentence, a blank and the calling thread's contexts, one trailing blank dropped.
std::string withLogContext(const char* sentence) { return zq::strArgs(sentence, ' ', zq::logContext()); }

} // namespace

zq::LogChannel& serviceLogChannel() { return s_serviceLog; }
zq::LogChannel& routeSegmentsLogChannel() { return s_routeSegmentsLog; }

HttpResult noContentResult() { return HttpResult{204, nullptr, {}}; }

HttpResult errorResult(int status, std::string&& detail, HttpHeaders&& headers) {
    HttpResult result;
    result.status = status;
    const Document document{nullptr, Error{"error", "error", status, std::move(detail)}};
    result.content = zq::toJsonFragment(document);
    result.headers = std::move(headers);
    return result;
}

// what() is copied into a new std::string so it can bind the rvalue detail parameter.
HttpResult errorResult(const std::exception& e) { return errorResult(500, e.what(), {}); }

HttpResult resourceNotFoundResult() { return errorResult(404, withLogContext("Resource not found."), {}); }

HttpResult notImplementedResult() { return errorResult(501, withLogContext("Not implemented."), {}); }

HttpResult cancelledResult() { return errorResult(500, withLogContext("Cancelled."), {}); }

HttpResult methodNotAllowedResult(HttpMethod method, const std::vector<HttpMethod>& allowed) {
    // allowContext is built before logContext() is read, so its "allow:[GET,POST] " text becomes
    // part of the detail built next.
    zq::detail::LogContextImpl allowContext{[&allowed](std::ostream& os) {
        os << "allow:[";
        for (size_t i = 0; i < allowed.size(); ++i)
            os << (i ? "," : "") << zq::fromEnum(allowed[i]);
        os << "] ";
    }};
    std::string detail =
        zq::strArgs("Method not allowed. method:", zq::fromEnum(method), ' ', zq::logContext());
    std::string allow;
    // The header joins with ", " while the log context joins with ",". For example, {GET, POST}
    // gives "GET, POST", and an empty list gives an empty Allow value.
    for (const HttpMethod m : allowed) {
        if (!allow.empty())
            allow += ", ";
        allow += zq::fromEnum(m);
    }
    return errorResult(405, std::move(detail), HttpHeaders{{"Allow", {std::move(allow)}}});
}

Error error(const HttpResult& result) {
    // Throws when status / 100 == 2. Integer division maps every status from 200 to 299 to 2, so
    // only those statuses count as successful here.
    if (!(result.status / 100 != 2)) {
        // Spelled out so that the label reads "status:" while the condition names the member.
        const int status = result.status;
        throw zq::Exception(zq::detail::failureText("result.status / 100 != 2", __FILE__, __LINE__,
                                                    "\"Failed to access error due to success http status.\", status",
                                                    "Failed to access error due to success http status.", status));
    }
    // Nothing is caught here, so any exception fromJson raises for content it rejects propagates
    // to the caller.
    return zq::fromJson<Document>(result.content.get()).error;
}

} // namespace zqApi
