/*
 * Implements equality, inequality and stream output for the API's value records. Equality compares
 * members one by one and sends every JSON member through jsonEqual, so content is compared by
 * value. Inequality negates equality, and printing goes through the reflected ostream; a local
 * macro stamps both out for each type.
 */
#include "zq-api/rest.h"

#include <json-c/json_object.h>

#include <ostream>

namespace zqApi {

namespace {

// By value: two nulls are equal, a null and a value are not, objects in any key order.
bool jsonEqual(const zq::JsonFragment& a, const zq::JsonFragment& b) {
    // json_object_equal returns a nonzero int on equality, and comparing it with 0 turns that into
    // a bool.
    return json_object_equal(a.get(), b.get()) != 0;
}

} // namespace

bool operator==(const HttpArgs& a, const HttpArgs& b) {
    // The query is compared as raw text, so "a=1&b=2" and "b=2&a=1" differ. Headers compare name
    // by name, with each name's values in order.
    return a.method == b.method && jsonEqual(a.content, b.content) && a.query == b.query && a.headers == b.headers;
}

bool operator==(const HttpRequest& a, const HttpRequest& b) {
    // routeArgs take part, so the same request compares unequal before and after route matching
    // fills them.
    return a.path == b.path && a.httpArgs == b.httpArgs && a.routeArgs == b.routeArgs;
}

bool operator==(const HttpResult& a, const HttpResult& b) {
    return a.status == b.status && jsonEqual(a.content, b.content) && a.headers == b.headers;
}

bool operator==(const Error& a, const Error& b) {
    return a.type == b.type && a.title == b.title && a.status == b.status && a.detail == b.detail;
}

bool operator==(const Document& a, const Document& b) { return jsonEqual(a.data, b.data) && a.error == b.error; }

bool operator==(const GetQuery& a, const GetQuery& b) {
    return a.include == b.include && a.includeAll == b.includeAll;
}

bool operator==(const PatchOperation& a, const PatchOperation& b) {
    return a.op == b.op && a.path == b.path && jsonEqual(a.value, b.value);
}

bool operator==(const PatchRequest& a, const PatchRequest& b) {
    return a.operation == b.operation && a.routeArgs == b.routeArgs;
}

// Defines the operators that the header's same-named macro declares; the name is undefined
// afterwards so the macro stays local.
#define ZQ_API_RECORD_OPERATORS(T)                                                               \
    bool operator!=(const T& a, const T& b) { return !(a == b); }                                \
    std::ostream& operator<<(std::ostream& os, const T& value) { return zq::reflectedOstream(os, value); }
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
