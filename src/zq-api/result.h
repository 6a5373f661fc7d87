#pragma once

// The standard results of the HTTP API. Every failure result carries as content the JSON of a
// Document with null data and the error {"type":"error","title":"error",status,detail}.

#include "zq-api/rest.h"

#include <exception>
#include <string>
#include <vector>

namespace zq {
class LogChannel;
}

namespace zqApi {

// 204, no content.
HttpResult noContentResult();
HttpResult errorResult(int status, std::string&& detail, HttpHeaders&& headers = {});
// 500 with the exception's what() as detail.
HttpResult errorResult(const std::exception& e);

// The details of these end with the calling thread's log contexts.
HttpResult resourceNotFoundResult(); // 404 "Resource not found."
HttpResult notImplementedResult();   // 501 "Not implemented."
HttpResult cancelledResult();        // 500 "Cancelled."
// 405 with the header "Allow" holding the allowed names joined by ", ".
HttpResult methodNotAllowedResult(HttpMethod method, const std::vector<HttpMethod>& allowed);

// The error of a failed result (status outside 200..299); throws for a successful one.
Error error(const HttpResult& result);

// The channels of the route-service and route-matching modules.
zq::LogChannel& serviceLogChannel();
zq::LogChannel& routeSegmentsLogChannel();

} // namespace zqApi
