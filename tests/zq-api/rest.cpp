/*
 * Tests how the REST records are written to JSON, read back, printed and compared. Most tests
 * write a record with zq::toJsonFragment and zq::toJson, or read one from literal text through
 * readText. The exact output strings pin down the key order, which empty fields are left out and
 * how values are escaped. Failed reads are caught as message strings by failureOf and matched by
 * their start and end. The end of a message lists the path of keys from the innermost one outward.
 */
#include "zq-api/rest.h"

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

namespace zqApi {
namespace {

using zqTest::failureOf;

// Captures what operator<< writes so that the printed form can be compared as one string.
template <class T>
std::string printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Parses the text into a JSON fragment and reads a T from it in one expression.
template <class T>
T readText(const char* text) {
    return zq::fromJson<T>(zq::parseJsonFragment(text).get());
}

TEST(Rest, DefaultRecordsWriteAsEmptyObjectsAndReadBack) {
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(HttpArgs{})), "{}");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(HttpRequest{})), "{}");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Document{})), "{}");
    EXPECT_EQ(printed(HttpResult{}), "{}");
    EXPECT_EQ(readText<HttpArgs>("{}"), HttpArgs{});
    EXPECT_EQ(zq::fromJson<HttpArgs>(static_cast<json_object*>(nullptr)), HttpArgs{});
}

// The fields are written in declaration order, while headers and routeArgs come out sorted by key,
// with upper case first ("B", "a", "b"). Content keeps its own key order ("b" before "a"), and the
// slashes in the path are written as "\/".
TEST(Rest, WrittenFormKeepsDeclarationAndKeyOrder) {
    HttpRequest request;
    request.path = "/v1/x";
    request.httpArgs.method = HttpMethod::PATCH;
    request.httpArgs.content = zq::parseJsonFragment(R"({"b":1,"a":[true]})");
    request.httpArgs.query = "q=1";
    // "b" and "B" are separate keys. An empty value list is written as [], and an empty string
    // inside a list is kept.
    request.httpArgs.headers = {{"b", {"2"}}, {"B", {}}, {"a", {"x", ""}}};
    request.routeArgs = {{"id", ""}, {"apartment", "7"}};
    const std::string text = zq::toJson(zq::toJsonFragment(request));
    EXPECT_EQ(text, R"({"path":"\/v1\/x","httpArgs":{"method":"PATCH","content":{"b":1,"a":[true]},"query":"q=1",)"
                    R"("headers":{"B":[],"a":["x",""],"b":["2"]}},"routeArgs":{"apartment":"7","id":""}})");
    EXPECT_EQ(readText<HttpRequest>(text.c_str()), request);

    const PatchRequest patch{{PatchOperationType::replace, "/name", zq::parseJsonFragment("\"n\"")}, {{"k", "v"}}};
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(patch)),
              R"({"operation":{"op":"replace","path":"\/name","value":"n"},"routeArgs":{"k":"v"}})");
    EXPECT_EQ(readText<PatchRequest>(zq::toJson(zq::toJsonFragment(patch)).c_str()), patch);

    const GetQuery query{{"a", ""}, true};
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(query)), R"({"include":["a",""],"includeAll":true})");
    // A null inside include reads as an empty string, so this text equals the query whose second
    // entry is "".
    EXPECT_EQ(readText<GetQuery>(R"({"include":["a",null],"includeAll":true})"), query);
}

// Content that is falsy in JSON (0, false, "", {}, []) is still stored and written back. Only null
// leaves content unset, and then the key is dropped from the written form.
TEST(Rest, ContentOtherThanNullIsKeptAsItIs) {
    for (const char* value : {"0", "false", "\"\"", "{}", "[]"}) {
        SCOPED_TRACE(value);
        const std::string text = std::string(R"({"status":200,"content":)") + value + "}";
        const auto result = readText<HttpResult>(text.c_str());
        ASSERT_TRUE(result.content);
        EXPECT_EQ(zq::toJson(zq::toJsonFragment(result)), text);
    }
    const auto result = readText<HttpResult>(R"({"status":200,"content":null})");
    EXPECT_FALSE(result.content);
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(result)), R"({"status":200})");
}

TEST(Rest, ContentIsSharedNotCopied) {
    const auto body = zq::parseJsonFragment(R"({"a":1})");
    HttpResult result{200, body, {}};
    const auto written = zq::toJsonFragment(result);
    json_object* content = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(written.get(), "content", &content));
    // Pointer equality shows that the written tree holds the body object itself, not a copy of it.
    EXPECT_EQ(content, body.get());
    EXPECT_EQ(readText<HttpResult>(R"({"content":{"a":1}})").content, body); // by value
}

// A null header value reads as an empty list, and a null inside the list reads as "". Keys are
// case-sensitive, so "Y" and "y" stay apart. A value that is not an array fails, and the failure
// names the header key and then "headers". A bad element also names its index ("/ 1").
TEST(Rest, HeaderValues) {
    const auto args = readText<HttpArgs>(R"({"headers":{"X":null,"Y":[null,"1"],"y":["2"]}})");
    EXPECT_EQ(args.headers, (HttpHeaders{{"X", {}}, {"Y", {"", "1"}}, {"y", {"2"}}}));
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(args)), R"({"headers":{"X":[],"Y":["","1"],"y":["2"]}})");

    const std::string failure = failureOf([] { readText<HttpArgs>(R"({"headers":{"Allow":"GET"}})"); });
    EXPECT_THAT(failure, StartsWith("Expecting json array. jsonType:6 condition:jsonType == json_type_array "));
    EXPECT_THAT(failure, EndsWith("/ Allow / headers"));
    EXPECT_THAT(failureOf([] { readText<HttpArgs>(R"({"headers":{"Allow":["GET",1]}})"); }),
                EndsWith("/ 1 / Allow / headers"));
}

// Only the exact upper-case name is matched. Lower case, a name outside the enum and the empty
// string all read as UNKNOWN instead of failing, and the same holds for "Add" as a patch op. A
// method that is not a string does fail. Writing a value outside the enum gives "".
TEST(Rest, MethodIsReadOnlyByExactName) {
    EXPECT_EQ(readText<HttpArgs>(R"({"method":"GET"})").method, HttpMethod::GET);
    for (const char* name : {"get", "TRACE", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readText<HttpArgs>((std::string(R"({"method":")") + name + "\"}").c_str()).method,
                  HttpMethod::UNKNOWN);
    }
    const std::string failure = failureOf([] { readText<HttpRequest>(R"({"httpArgs":{"method":1}})"); });
    EXPECT_THAT(failure, StartsWith("Expecting json string. jsonType:3 condition:jsonType == json_type_string "));
    EXPECT_THAT(failure, EndsWith("/ method / httpArgs"));
    EXPECT_EQ(readText<PatchOperation>(R"({"op":"Add"})").op, PatchOperationType::unknown);
    EXPECT_EQ(zq::fromEnum(static_cast<HttpMethod>(9)), "");
    EXPECT_EQ(zq::requireEnum<HttpMethod>("DELETE"), HttpMethod::DELETE);
}

// Status is read from a number or a string, and a fraction is dropped (404.9 gives 404). Values
// past the int range fail as narrowing: 2147483648 is one more than the largest 32-bit int, and
// 4294967296 is 2^32. A bool status, a string includeAll, a numeric detail and a top-level array
// each fail with their own message.
TEST(Rest, StatusAndFlagReaders) {
    EXPECT_EQ(readText<HttpResult>(R"({"status":"404"})").status, 404);
    EXPECT_EQ(readText<HttpResult>(R"({"status":404.9})").status, 404);
    EXPECT_THAT(failureOf([] { readText<HttpResult>(R"({"status":true})"); }),
                StartsWith("Expecting json number / string. type:1 "));
    const std::string narrowing = failureOf([] { readText<HttpResult>(R"({"status":4294967296})"); });
    EXPECT_THAT(narrowing, StartsWith("Narrowing error. t:0 u:4294967296 condition:"));
    EXPECT_THAT(narrowing, EndsWith("/ status"));
    EXPECT_THAT(failureOf([] { readText<HttpResult>(R"({"status":2147483648})"); }), StartsWith("Narrowing error."));
    EXPECT_THAT(failureOf([] { readText<GetQuery>(R"({"includeAll":"true"})"); }),
                StartsWith("Expecting json boolen. type:6 "));
    // includeAll set to false and an empty include list are both left out, so the query writes as
    // "{}".
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(GetQuery{{}, false})), "{}");
    EXPECT_THAT(failureOf([] { readText<Error>(R"({"detail":5})"); }),
                StartsWith("Expecting json string type:3 condition:type == json_type_string "));
    EXPECT_THAT(failureOf([] { readText<HttpRequest>("[]"); }), StartsWith("Expecting json object. jsonType:5 "));
}

TEST(Rest, DocumentLeavesOutEmptyParts) {
    // An Error whose strings are empty writes only its status, and a null data is left out. A
    // default Error is left out entirely, and a null object reads as a default Document.
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Document{nullptr, Error{"", "", 500, ""}})), R"({"error":{"status":500}})");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Document{zq::parseJsonFragment("[]"), {}})), R"({"data":[]})");
    EXPECT_EQ(zq::fromJson<Document>(static_cast<json_object*>(nullptr)), Document{});
}

TEST(Rest, IsSuccess) {
    // A status counts as a success exactly when it lies in 200 to 299, both ends included.
    for (const auto& [status, success] : std::vector<std::pair<int, bool>>{
             {200, true}, {299, true}, {250, true}, {199, false}, {300, false}, {0, false}, {-200, false}}) {
        EXPECT_EQ((HttpResult{status, nullptr, {}}.isSuccess()), success) << status;
    }
}

// Content is compared by JSON value. Object key order does not matter, but array order does.
// Content set to {} differs from no content at all. The order of header values also matters.
TEST(Rest, EqualityComparesJsonByValue) {
    HttpArgs a;
    HttpArgs b;
    a.content = zq::parseJsonFragment(R"({"x":1,"y":[1,2]})");
    b.content = zq::parseJsonFragment(R"({"y":[1,2],"x":1})");
    EXPECT_EQ(a, b);
    b.content = zq::parseJsonFragment(R"({"y":[2,1],"x":1})");
    EXPECT_NE(a, b);
    EXPECT_NE(HttpArgs{}, (HttpArgs{HttpMethod::UNKNOWN, zq::parseJsonFragment("{}"), "", {}}));
    EXPECT_EQ((Document{zq::parseJsonFragment("[1]"), {}}), (Document{zq::parseJsonFragment("[1]"), {}}));
    EXPECT_NE((PatchOperation{PatchOperationType::add, "", zq::parseJsonFragment("1")}),
              (PatchOperation{PatchOperationType::add, "", zq::parseJsonFragment("2")}));
    EXPECT_NE((HttpResult{200, nullptr, {{"A", {"1", "2"}}}}), (HttpResult{200, nullptr, {{"A", {"2", "1"}}}}));
}

// The printed form is not JSON. Strings are unquoted, enums appear by name, maps print as lists of
// (key,value) pairs and a bool prints as 1. Content prints as JSON, and empty fields such as
// httpArgs are left out.
TEST(Rest, PrintedForm) {
    HttpArgs args;
    args.method = HttpMethod::POST;
    args.headers = {{"Allow", {"GET", "PUT"}}};
    EXPECT_EQ(printed(args), R"({"method":POST,"headers":[(Allow,[GET,PUT])]})");
    EXPECT_EQ(printed(HttpRequest{"/a b", {}, {{"k", "v"}}}), R"({"path":/a b,"routeArgs":[(k,v)]})");
    EXPECT_EQ(printed(HttpResult{404, zq::parseJsonFragment(R"({"a":"b"})"), {}}), R"({"status":404,"content":{"a":"b"}})");
    EXPECT_EQ(printed(GetQuery{{"x"}, true}), R"({"include":[x],"includeAll":1})");
}

} // namespace
} // namespace zqApi
