/*
 * Tests for dispatching HTTP requests over route lists and for the route builders on top of it. A
 * request is matched against every pattern, and the best fitness wins. The handler gets the merged
 * route arguments, and every failure comes back as a result rather than an exception. The tests
 * also cover mounting a service under a prefix, routes that accept only POST, and document routes
 * with per-method handlers and PATCH operations. Helpers for the "id" route argument and for
 * reading GET query options are checked last.
 */
#include "zq-api/service.h"

#include "zq/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

namespace zqApi {
namespace {

// Content is parsed as a JSON fragment, defaulting to JSON null; the query, headers and route
// arguments start empty.
HttpRequest request(HttpMethod method, std::string path, const char* content = "null") {
    return HttpRequest{std::move(path), HttpArgs{method, zq::parseJsonFragment(content), {}, {}}, {}};
}

// The error detail text of a failure result, used to match messages by prefix.
std::string detail(const HttpResult& result) { return error(result).detail; }

// A handler that records the requests it gets and answers with its tag as status.
struct Recorder {
    // Requests in arrival order. Handlers capture this, so the Recorder must outlive the routes
    // that hold them.
    std::vector<HttpRequest> seen;

    RouteHandler handler(int tag) {
        // The status tag shows which route was taken; the content is null.
        return [this, tag](HttpRequest&& r) {
            seen.push_back(std::move(r));
            return HttpResult{tag, nullptr, {}};
        };
    }
};

// "/a/b" has fitness 2 and beats "/a/{id}" with 1 in either order. For "/a/c", "/a/{id}" and
// "/a/{x}" both have fitness 1, so the list order decides. "/z/c" matches only "/{p}/{q}", with
// fitness 0.
TEST(Dispatch, MostLiteralSegmentsWinsFirstOfEquals) {
    Recorder recorder;
    const std::vector<Route> routes{{"/a/{id}", recorder.handler(201)},
                                    {"/a/b", recorder.handler(202)},
                                    {"/a/{x}", recorder.handler(203)},
                                    {"/{p}/{q}", recorder.handler(204)}};
    EXPECT_EQ(invoke(routes, request(HttpMethod::GET, "/a/b")).status, 202);
    std::vector<Route> reversed(routes.rbegin(), routes.rend());
    EXPECT_EQ(invoke(reversed, request(HttpMethod::GET, "/a/b")).status, 202);
    // equal fitness: the first in the list
    EXPECT_EQ(invoke(routes, request(HttpMethod::GET, "/a/c")).status, 201);
    EXPECT_EQ(invoke(reversed, request(HttpMethod::GET, "/a/c")).status, 203);
    EXPECT_EQ(invoke(routes, request(HttpMethod::GET, "/z/c")).status, 204);

    // the handler gets an emptied path and the arguments over the ones it came with
    auto withArgs = request(HttpMethod::GET, "/a/7/");
    // "id" from the match replaces the incoming "old", while "outer" passes through. The trailing
    // slash in the path is accepted.
    withArgs.routeArgs = {{"id", "old"}, {"outer", "o"}};
    recorder.seen.clear();
    invoke(routes, std::move(withArgs));
    ASSERT_EQ(recorder.seen.size(), 1u);
    // The matched path is used up in full.
    EXPECT_EQ(recorder.seen[0].path, "");
    EXPECT_EQ(recorder.seen[0].routeArgs, (std::map<std::string, std::string>{{"id", "7"}, {"outer", "o"}}));
}

TEST(Dispatch, FailuresAreResults) {
    Recorder recorder;
    const std::vector<Route> routes{{"/a", recorder.handler(200)}};
    // Three misses, all 404: no pattern matches, the route list is empty, or a match leaves a
    // segment over.
    for (const auto& result : {invoke(routes, request(HttpMethod::GET, "/b")), invoke({}, request(HttpMethod::GET, "/a")),
                               invoke(routes, request(HttpMethod::GET, "/a/x"))}) {
        EXPECT_EQ(result.status, 404);
        EXPECT_THAT(detail(result), StartsWith("Resource not found."));
    }

    // An exception thrown by a handler, an empty RouteHandler and a thrown non-exception value all
    // become 500. A zq::Exception keeps its message and context in the detail.
    const std::vector<Route> failing{
        {"/throws", [](HttpRequest&&) -> HttpResult { ZQ_THROW("Handler broke.", 42); }},
        {"/empty", RouteHandler{}},
        {"/odd", [](HttpRequest&&) -> HttpResult { throw 7; }}};
    HttpResult result = invoke(failing, request(HttpMethod::GET, "/throws"));
    EXPECT_EQ(result.status, 500);
    EXPECT_THAT(detail(result), StartsWith("Handler broke. 42:42 "));
    EXPECT_EQ(invoke(failing, request(HttpMethod::GET, "/empty")).status, 500);
    EXPECT_EQ(invoke(failing, request(HttpMethod::GET, "/odd")).status, 500);
    // a malformed pattern fails the whole dispatch
    result = invoke({{"/a", recorder.handler(200)}, {"bad", recorder.handler(200)}}, request(HttpMethod::GET, "/a"));
    EXPECT_EQ(result.status, 500);
    // The detail is the parser's own error for the bad pattern, although the first route would
    // match.
    EXPECT_THAT(detail(result), StartsWith("Route segment must start with '/'."));
}

TEST(ServiceRoute, MountsAServiceUnderAPrefix) {
    Recorder recorder;
    Service inner;
    // The "" route answers when the path ends at the mount prefix, because the wildcard then holds
    // "".
    inner.routes = {{"/echo", recorder.handler(200)}, {"", recorder.handler(201)}, {"/item/{id}", recorder.handler(202)}};
    Service outer;
    outer.routes = {makeServiceRoute("/v1/{apartment}/test", inner)};
    // makeServiceRoute appends a wildcard "path" segment to the prefix; the inner routes are
    // dispatched over that argument's value.
    EXPECT_EQ(outer.routes[0].pattern, "/v1/{apartment}/test/{*path}");

    EXPECT_EQ(outer.invoke(request(HttpMethod::GET, "/v1/a1/test/echo")).status, 200);
    EXPECT_EQ(outer.invoke(request(HttpMethod::GET, "/v1/a1/test")).status, 201);
    EXPECT_EQ(outer.invoke(request(HttpMethod::GET, "/v1/a1/test/item/9")).status, 202);
    ASSERT_EQ(recorder.seen.size(), 3u);
    // The inner dispatch also empties the path it was given.
    EXPECT_EQ(recorder.seen[2].path, "");
    // the mounted route's arguments on top of the outer ones; "path" is used up
    EXPECT_EQ(recorder.seen[2].routeArgs, (std::map<std::string, std::string>{{"apartment", "a1"}, {"id", "9"}}));

    // A miss inside the mounted service comes back through the outer dispatch as 404.
    const HttpResult missing = outer.invoke(request(HttpMethod::GET, "/v1/a1/test/nothing"));
    EXPECT_EQ(missing.status, 404);

    // A handler reached without the wildcard argument.
    const Route route = makeServiceRoute("/x", inner);
    // The mounted handler is reused under a pattern without the wildcard, so it finds no "path"
    // argument and fails.
    const std::vector<Route> direct{{"/y", route.handler}};
    EXPECT_THAT(detail(invoke(direct, request(HttpMethod::GET, "/y"))),
                StartsWith("Required `path` route parameter not present. condition:it != routeArgs.end() "));
}

// The wrapped function takes no arguments and is called only for POST, which is answered with
// noContentResult(). Other methods get 405 with an Allow header of POST, and the call count stays
// unchanged.
TEST(MethodRoute, AcceptsOnlyPost) {
    int calls = 0;
    const std::vector<Route> routes{makeMethodRoute("/go", [&calls] { ++calls; })};
    EXPECT_EQ(invoke(routes, request(HttpMethod::POST, "/go")), noContentResult());
    EXPECT_EQ(calls, 1);
    for (HttpMethod method : {HttpMethod::GET, HttpMethod::PUT, HttpMethod::UNKNOWN}) {
        const HttpResult result = invoke(routes, request(method, "/go"));
        EXPECT_EQ(result.status, 405);
        EXPECT_EQ(result.headers, (HttpHeaders{{"Allow", {"POST"}}}));
        EXPECT_THAT(detail(result), StartsWith("Method not allowed. method:" + zq::fromEnum(method)));
    }
    EXPECT_EQ(calls, 1);
}

TEST(DocumentRoute, DispatchesByMethod) {
    Recorder recorder;
    // DocumentMethods pairs method handlers with patch paths. Methods without a handler get 405,
    // and Allow lists the ones that have one.
    const std::vector<Route> routes{makeDocumentRoute("/doc", DocumentMethods{{{HttpMethod::GET, recorder.handler(200)}}, {}})};
    EXPECT_EQ(invoke(routes, request(HttpMethod::GET, "/doc")).status, 200);
    for (HttpMethod method : {HttpMethod::PUT, HttpMethod::PATCH}) {
        const HttpResult result = invoke(routes, request(method, "/doc"));
        EXPECT_EQ(result.status, 405);
        EXPECT_EQ(result.headers, (HttpHeaders{{"Allow", {"GET"}}}));
    }
    EXPECT_EQ(recorder.seen.size(), 1u);

    DocumentMethods several{{{HttpMethod::PUT, recorder.handler(201)}, {HttpMethod::GET, recorder.handler(200)}},
                            {PatchPath{"/x", {}}}};
    // PUT is given first but listed after GET. PATCH appears because a patch path exists, and a
    // PATCH handler added later does not list it twice.
    EXPECT_THAT(several.allowedMethods(), ElementsAre(HttpMethod::GET, HttpMethod::PUT, HttpMethod::PATCH));
    several.methods[HttpMethod::PATCH] = recorder.handler(202);
    EXPECT_THAT(several.allowedMethods(), ElementsAre(HttpMethod::GET, HttpMethod::PUT, HttpMethod::PATCH));
    // a PATCH handler of its own takes PATCH; the patch paths play no part
    const std::vector<Route> withPatch{makeDocumentRoute("/doc", std::move(several))};
    // The content goes to the PATCH handler as it is.
    EXPECT_EQ(invoke(withPatch, request(HttpMethod::PATCH, "/doc", "[1]")).status, 202);
}

// A document route with only patch paths. Each PATCH operation goes to the callback that its
// matching patch path registers for the operation's type. The callbacks record their name and
// request and throw for the path "/fails".
class PatchTest : public testing::Test {
protected:
    PatchTest() {
        auto record = [this](const char* name) {
            return [this, name](PatchRequest&& r) {
                if (r.operation.path == "/fails")
                    ZQ_THROW("Operation broke.");
                applied.emplace_back(name, std::move(r));
            };
        };
        DocumentMethods methods;
        methods.patchPaths = {
            PatchPath{"/items/{item}", {{PatchOperationType::replace, record("replace item")},
                                        {PatchOperationType::remove, record("remove item")}}},
            PatchPath{"/{any}", {{PatchOperationType::add, record("add")}}},
            PatchPath{"/items/{*rest}", {{PatchOperationType::add, record("never: an earlier path matches")}}},
        };
        routes.push_back(makeDocumentRoute("/doc/{id}", std::move(methods)));
    }

    // The incoming route arguments already hold "item", to show whether a patch path's match
    // replaces it.
    HttpResult patch(const char* content) {
        auto r = request(HttpMethod::PATCH, "/doc/d1", content);
        r.routeArgs = {{"outer", "o"}, {"item", "overwritten"}};
        return invoke(routes, std::move(r));
    }

    std::vector<Route> routes;
    // The recorder name and the request it got, in the order applied.
    std::vector<std::pair<std::string, PatchRequest>> applied;
};

TEST_F(PatchTest, AppliesOperationsInOrder) {
    // The operations are applied in array order, and the whole patch answers noContentResult().
    // Each request carries its type, path, parsed value and arguments: incoming, then the
    // document's "id", then the patch path's own, which replace same-named ones. Where the patch
    // path has no "item", the incoming value stays. The trailing slash on "/items/4/" still
    // matches.
    EXPECT_EQ(patch(R"([{"op":"replace","path":"/items/3","value":{"v":1}},{"op":"add","path":"/name","value":"n"},
                       {"op":"remove","path":"/items/4/"}])"),
              noContentResult());
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[0].first, "replace item");
    const std::map<std::string, std::string> args{{"id", "d1"}, {"item", "3"}, {"outer", "o"}};
    EXPECT_EQ(applied[0].second,
              (PatchRequest{{PatchOperationType::replace, "/items/3", zq::parseJsonFragment(R"({"v":1})")}, args}));
    EXPECT_EQ(applied[1].first, "add");
    EXPECT_EQ(applied[1].second.routeArgs,
              (std::map<std::string, std::string>{{"any", "name"}, {"id", "d1"}, {"item", "overwritten"}, {"outer", "o"}}));
    EXPECT_EQ(applied[2].first, "remove item");
    EXPECT_EQ(applied[2].second.routeArgs.at("item"), "4");
}

TEST_F(PatchTest, Failures) {
    // JSON null and an empty array apply nothing and still answer no content.
    EXPECT_EQ(patch("null"), noContentResult());
    EXPECT_THAT(applied, IsEmpty());
    EXPECT_EQ(patch("[]"), noContentResult());

    // Without a GET handler, Allow lists PATCH alone.
    EXPECT_EQ(invoke(routes, request(HttpMethod::GET, "/doc/d1")).headers, (HttpHeaders{{"Allow", {"PATCH"}}}));

    struct Case {
        const char* content;
        std::string detail;
        std::size_t applied;
    };
    // Content that is not an array, or an element that is not an object, fails before anything is
    // applied. An unmatched path, an unsupported type ("test", or an unknown name shown as
    // "unknown") or a throwing callback fails at that operation. Operations before the failing one
    // stay applied, and later ones are not run.
    const std::vector<Case> cases{
        {R"({"op":"add"})", "Expecting json array. jsonType:4 ", 0},
        {R"([{"op":"add","path":"/a"},7])", "Expecting json object.", 0},
        {R"([{"op":"add","path":"/a"},{"op":"add","path":"/a/b/c"}])",
         "Patch path not recognized. patchOperation.path:/a/b/c ", 1},
        {R"([{"op":"test","path":"/items/1"}])", "Path operation not supported. op:test ", 0},
        {R"([{"op":"nonsense","path":"/items/1"}])", "Path operation not supported. op:unknown ", 0},
        {R"([{"op":"add","path":"/a"},{"op":"add","path":"/fails"},{"op":"add","path":"/b"}])", "Operation broke.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        applied.clear();
        const HttpResult result = patch(c.content);
        EXPECT_EQ(result.status, 500);
        EXPECT_THAT(detail(result), StartsWith(c.detail));
        EXPECT_EQ(applied.size(), c.applied);
    }
    // the operation's path stays in the failure's contexts
    EXPECT_THAT(detail(patch(R"([{"op":"test","path":"/items/1"}])")), HasSubstr("patchPath:/items/1"));
    EXPECT_THAT(detail(patch(R"([{"op":"add","path":"/a"},7])")), EndsWith("/ 1"));
}

TEST(RouteArgs, Id) {
    // Only the "id" argument is read. Without it, the exception lists all route arguments.
    EXPECT_EQ(routeIdImpl({{"id", "7"}, {"x", "y"}}), "7");
    try {
        routeIdImpl({{"a", "1"}, {"b", "2"}});
        ADD_FAILURE();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), StartsWith("Route argument `id` not found. routeArgs:[(a,1),(b,2)] "));
    }
}

TEST(GetQueryTest, ReadsIncludeAndIncludeAll) {
    // "include" is split on commas and keeps empty items, but an empty value gives an empty list.
    // Only the exact text "true" sets includeAll, other keys are ignored, and values are
    // percent-decoded.
    const std::vector<std::pair<std::string, GetQuery>> cases{
        {"", {}},
        {"include=a,b,c", {{"a", "b", "c"}, false}},
        {"x=1&include=a,,b,&includeAll=true", {{"a", "", "b", ""}, true}},
        {"include=&includeAll=TRUE", {{}, false}},
        {"includeAll=1&include=%61", {{"a"}, false}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        auto r = request(HttpMethod::GET, "/");
        r.httpArgs.query = query;
        EXPECT_EQ(makeGetQuery(r), expected);
    }
}

} // namespace
} // namespace zqApi
