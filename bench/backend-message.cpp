// A typical backend "request" envelope through the reflection against hand-written json-c code
// doing the same (see reflection-vs-hand.h); the hand-written code is checked against the reflection.

#include "reflection-vs-hand.h"

#include "zq-backend/message.h"

#include <json-c/json_object_iterator.h>
#include <json-c/linkhash.h>
#include <json-c/json_tokener.h>

#include <cstring>
#include <stdexcept>

namespace {

using zqBackend::Message;
using zqBackend::Request;
using zqBench::addString;
using zqBench::member;
using zqBench::readString;

// Sets only the request member and gives every argument a non-default value, so each branch of
// handWrite that writes a key is taken. The content is parsed from JSON text into a fragment.
Message sample() {
    Message m;
    m.request.emplace();
    Request& r = *m.request;
    r.id = "6f1c2d9e-42";
    r.path = "/v1/apartment/test/echo";
    r.args.method = zqApi::HttpMethod::POST;
    r.args.content = zq::parseJsonFragment(R"({"name":"living room","target":21.5,"enabled":true,"zones":[1,2,3]})");
    r.args.query = "include=all";
    r.args.headers = {{"Content-Type", {"application/json"}}, {"X-Request-Id", {"abc-123"}}};
    return m;
}

// The hand-written counterpart.

const char* methodName(zqApi::HttpMethod method) {
    // Each of the five known methods maps to its upper-case name. Any other value, UNKNOWN
    // included, gives "UNKNOWN".
    switch (method) {
    case zqApi::HttpMethod::GET:
        return "GET";
    case zqApi::HttpMethod::POST:
        return "POST";
    case zqApi::HttpMethod::PUT:
        return "PUT";
    case zqApi::HttpMethod::DELETE:
        return "DELETE";
    case zqApi::HttpMethod::PATCH:
        return "PATCH";
    default:
        return "UNKNOWN";
    }
}

// Inverts methodName by comparing the name with each known method's text in turn. A name that
// matches none, such as "HEAD" or a lower-case "post", gives UNKNOWN. The name must not be null,
// since it goes straight to strcmp.
zqApi::HttpMethod methodFrom(const char* name) {
    for (auto method : {zqApi::HttpMethod::GET, zqApi::HttpMethod::POST, zqApi::HttpMethod::PUT,
                        zqApi::HttpMethod::DELETE, zqApi::HttpMethod::PATCH})
        if (std::strcmp(name, methodName(method)) == 0)
            return method;
    return zqApi::HttpMethod::UNKNOWN;
}

// Without a request the result is an empty object. The caller owns the returned object.
json_object* handWrite(const Message& m) {
    json_object* o = json_object_new_object();
    if (m.request) {
        const Request& r = *m.request;
        json_object* request = json_object_new_object();
        addString(request, "id", r.id.text());
        addString(request, "path", r.path);
        // The args object is written only when the arguments differ from a default-constructed
        // HttpArgs. Inside it, the method is left out when UNKNOWN and the content when it is
        // null.
        if (!(r.args == zqApi::HttpArgs{})) {
            json_object* args = json_object_new_object();
            if (r.args.method != zqApi::HttpMethod::UNKNOWN)
                json_object_object_add(args, "method", json_object_new_string(methodName(r.args.method)));
            if (r.args.content)
                json_object_object_add(args, "content", json_object_get(r.args.content.get()));
            addString(args, "query", r.args.query);
            if (!r.args.headers.empty()) {
                json_object* headers = json_object_new_object();
                for (const auto& [name, values] : r.args.headers) {
                    // The array is sized up front to the number of values. Each value is added
                    // with its length, so bytes after an embedded NUL are kept.
                    json_object* list = json_object_new_array_ext(int(values.size()));
                    for (const std::string& value : values)
                        json_object_array_add(list, json_object_new_string_len(value.data(), int(value.size())));
                    json_object_object_add(headers, name.c_str(), list);
                }
                json_object_object_add(args, "headers", headers);
            }
            json_object_object_add(request, "args", args);
        }
        json_object_object_add(o, "request", request);
    }
    return o;
}

// Reads what the sample holds; the other members are looked up and found missing.
Message handRead(json_object* o) {
    Message m;
    // A top level that is not an object throws before anything is read.
    if (!json_object_is_type(o, json_type_object))
        throw std::runtime_error("object");
    // Each lookup's result is discarded; only the cost of the lookup counts.
    for (const char* key : {"authenticate", "authenticated", "ping", "pong"})
        member(o, key, json_type_object);
    if (json_object* request = member(o, "request", json_type_object)) {
        // The request is created only when the member is present.
        Request& r = m.request.emplace();
        // The id is read into a plain string first because r.id is its own type, assigned from a
        // string.
        std::string id;
        readString(request, "id", id);
        r.id = std::move(id);
        readString(request, "path", r.path);
        if (json_object* args = member(request, "args", json_type_object)) {
            if (json_object* v = member(args, "method", json_type_string))
                r.args.method = methodFrom(json_object_get_string(v));
            json_object* content = nullptr;
            // Content of any JSON type is taken. A JSON null yields a null pointer and stays
            // unset, which mirrors handWrite leaving out null content. The added reference lets
            // the fragment outlive o.
            if (json_object_object_get_ex(args, "content", &content) && content)
                r.args.content = zq::makeJsonFragment(json_object_get(content));
            readString(args, "query", r.args.query);
            if (json_object* headers = member(args, "headers", json_type_object)) {
                json_object_object_foreach(headers, name, list) {
                    // The entry is made before the null check, so a header whose value is JSON
                    // null becomes a name with no values.
                    auto& values = r.args.headers[name];
                    if (!list)
                        continue;
                    // A header value that is not an array throws, with the header name as its
                    // message.
                    if (!json_object_is_type(list, json_type_array))
                        throw std::runtime_error(name);
                    const std::size_t n = json_object_array_length(list);
                    values.reserve(n);
                    for (std::size_t i = 0; i < n; ++i) {
                        json_object* value = json_object_array_get_idx(list, i);
                        // A null element becomes an empty string, and any other non-string element
                        // throws.
                        if (value && !json_object_is_type(value, json_type_string))
                            throw std::runtime_error(name);
                        // The value is built from pointer and length, so embedded NULs survive.
                        values.emplace_back(value ? json_object_get_string(value) : "",
                                            value ? size_t(json_object_get_string_len(value)) : 0);
                    }
                }
            }
        }
    }
    for (const char* key : {"response", "event", "subscribe", "close"})
        member(o, key, json_type_object);
    return m;
}

// The registration runs during static initialisation; the flag only holds the result.
const bool registered = zqBench::registerReflectionVsHand<Message, true>(sample, handWrite, handRead);

} // namespace
