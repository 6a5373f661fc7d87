#pragma once

// The plain value types of every call: a request (path, method-level arguments, route arguments)
// goes in, a result (status, JSON content, headers) comes out, whether it came from the local HTTP
// server or from the backend. JSON members are shared, never copied.

#include "zq/enum.h"
#include "zq/json.h"
#include "zq/reflect.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace zqApi {

enum class HttpMethod : std::int32_t { UNKNOWN = 0, GET = 1, POST = 2, PUT = 3, DELETE = 4, PATCH = 5 };
ZQ_ENUM(HttpMethod, "::zqApi::HttpMethod", {HttpMethod::UNKNOWN, "UNKNOWN"}, {HttpMethod::GET, "GET"},
        {HttpMethod::POST, "POST"}, {HttpMethod::PUT, "PUT"}, {HttpMethod::DELETE, "DELETE"},
        {HttpMethod::PATCH, "PATCH"})

enum class PatchOperationType : std::int32_t { unknown = 0, remove = 1, add = 2, replace = 3, test = 4 };
ZQ_ENUM(PatchOperationType, "::zqApi::PatchOperationType", {PatchOperationType::unknown, "unknown"},
        {PatchOperationType::remove, "remove"}, {PatchOperationType::add, "add"},
        {PatchOperationType::replace, "replace"}, {PatchOperationType::test, "test"})

// Header name (case kept, compared byte for byte) to its values in arrival order.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

struct HttpArgs {
    HttpMethod method = HttpMethod::UNKNOWN;
    zq::JsonFragment content;  // null when there is no body
    std::string query;         // raw text after the first "?" of the target, not decoded
    HttpHeaders headers;
};
ZQ_REFLECT_MEMBERS(HttpArgs, method, content, query, headers)

struct HttpRequest {
    std::string path;
    HttpArgs httpArgs;
    std::map<std::string, std::string> routeArgs; // filled by route matching
};
ZQ_REFLECT_MEMBERS(HttpRequest, path, httpArgs, routeArgs)

struct HttpResult {
    int status = 0;
    zq::JsonFragment content;
    HttpHeaders headers;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};
ZQ_REFLECT_MEMBERS(HttpResult, status, content, headers)

struct Error {
    std::string type;
    std::string title;
    int status = 0;
    std::string detail;
};
ZQ_REFLECT_MEMBERS(Error, type, title, status, detail)

struct Document {
    zq::JsonFragment data;
    Error error;
};
ZQ_REFLECT_MEMBERS(Document, data, error)

struct GetQuery {
    std::vector<std::string> include;
    bool includeAll = false;
};
ZQ_REFLECT_MEMBERS(GetQuery, include, includeAll)

struct PatchOperation {
    PatchOperationType op = PatchOperationType::unknown;
    std::string path;
    zq::JsonFragment value;
};
ZQ_REFLECT_MEMBERS(PatchOperation, op, path, value)

struct PatchRequest {
    PatchOperation operation;
    std::map<std::string, std::string> routeArgs;
};
ZQ_REFLECT_MEMBERS(PatchRequest, operation, routeArgs)

// Member-wise; JSON members compare by value (json_object_equal), never by pointer.
#define ZQ_API_RECORD_OPERATORS(T)                      \
    bool operator==(const T& a, const T& b);            \
    bool operator!=(const T& a, const T& b);            \
    std::ostream& operator<<(std::ostream& os, const T& value);
ZQ_API_RECORD_OPERATORS(HttpArgs)
ZQ_API_RECORD_OPERATORS(HttpRequest)
ZQ_API_RECORD_OPERATORS(HttpResult)
ZQ_API_RECORD_OPERATORS(Error)
ZQ_API_RECORD_OPERATORS(Document)
ZQ_API_RECORD_OPERATORS(GetQuery)
ZQ_API_RECORD_OPERATORS(PatchOperation)
ZQ_API_RECORD_OPERATORS(PatchRequest)
#undef ZQ_API_RECORD_OPERATORS

} // namespace zqApi
