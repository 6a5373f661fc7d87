/*
 * Tests the apartment test service as mounted under "/v1/apartment/test" inside a Service,
 * checking each route's status, body and headers and the notice lines it writes to the
 * "zqApiService" log channel. The fixture builds the service, mounts it with makeServiceRoute, and
 * `call` prefixes the mount path and sets the method before invoking the outer Service. `notices`
 * filters the capture down to notice severity. The capture is constructed before the services, so
 * it sees every line they log.
 */
#include "zq-api/apartment-test-service.h"

#include "support/log-capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

namespace zqApi {
namespace {

// Mounted as cloudtap mounts it.
class ApartmentTestServiceTest : public testing::Test {
protected:
    // m_testService is declared before m_service, so it is built before the route that refers to
    // it and destroyed after m_service.
    ApartmentTestServiceTest() : m_testService(makeApartmentTestService()) {
        m_service.routes.push_back(makeServiceRoute("/v1/apartment/test", *m_testService));
    }

    HttpResult call(HttpMethod method, const std::string& path, HttpArgs args = {}) {
        // The method always comes from the parameter and overwrites any method in `args`. The Echo
        // test passes args holding UNKNOWN and gets "POST" back.
        args.method = method;
        return m_service.invoke(HttpRequest{"/v1/apartment/test" + path, std::move(args), {}});
    }

    // The notice lines of the service's channel.
    std::vector<std::string> notices() const {
        std::vector<std::string> texts;
        for (const auto& entry : m_capture.entries("zqApiService"))
            if (entry.severity == zq::LogSeverity::notice)
                texts.push_back(entry.text);
        return texts;
    }

    zqTest::LogCapture m_capture;
    std::unique_ptr<Service> m_testService;
    Service m_service;
};

TEST_F(ApartmentTestServiceTest, Echo) {
    HttpResult result = call(HttpMethod::GET, "/echo");
    // With no content, query or headers, the echo data holds only the method, and the notice logs
    // the request's httpArgs as context.
    EXPECT_EQ(result, (HttpResult{200, zq::parseJsonFragment(R"({"data":{"method":"GET"}})"), {}}));
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_THAT(notices()[0], StartsWith(R"(Echo. context:{"httpArgs":{"method":GET}} )"));

    const HttpArgs args{HttpMethod::UNKNOWN, zq::parseJsonFragment(R"({"a":[1,"x"]})"), "q=1&r", {{"X-A", {"1", "2"}}}};
    // The trailing slash still matches the echo route, but a deeper path such as "/echo/more" is
    // 404.
    result = call(HttpMethod::POST, "/echo/", args);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(zq::toJson(result.content),
              R"({"data":{"method":"POST","content":{"a":[1,"x"]},"query":"q=1&r","headers":{"X-A":["1","2"]}}})");

    EXPECT_EQ(call(HttpMethod::GET, "/echo/more").status, 404);
}

TEST_F(ApartmentTestServiceTest, EchoRaw) {
    const zq::JsonFragment body = zq::parseJsonFragment(R"([1,{"b":null}])");
    HttpResult result = call(HttpMethod::PUT, "/echoRaw", HttpArgs{{}, body, "q", {{"H", {"v"}}}});
    EXPECT_EQ(result, (HttpResult{200, body, {}}));
    // The reply's content is the same JSON object as the request body.
    EXPECT_EQ(result.content.get(), body.get()); // handed on, not copied
    // Without a body the raw echo answers 200 with null content.
    EXPECT_EQ(call(HttpMethod::GET, "/echoRaw"), (HttpResult{200, nullptr, {}}));
    EXPECT_THAT(notices()[0], StartsWith("Echo raw. context:"));
}

TEST_F(ApartmentTestServiceTest, PostOnlyRoutes) {
    for (const char* path : {"/ping", "/fail"}) {
        SCOPED_TRACE(path);
        const HttpResult result = call(HttpMethod::GET, path);
        EXPECT_EQ(result.status, 405);
        EXPECT_EQ(result.headers, (HttpHeaders{{"Allow", {"POST"}}}));
    }
    // Rejected methods answer 405 with an Allow header and log no notice.
    EXPECT_THAT(notices(), IsEmpty());

    EXPECT_EQ(call(HttpMethod::POST, "/ping"), noContentResult());
    HttpResult result = call(HttpMethod::POST, "/fail");
    EXPECT_EQ(result.status, 500);
    EXPECT_THAT(error(result).detail, StartsWith("Expected fail. "));
    // The failure detail carries the source file location after the message.
    EXPECT_THAT(error(result).detail, HasSubstr("apartment-test-service.cpp:"));
    ASSERT_EQ(notices().size(), 2u);
    EXPECT_THAT(notices()[0], StartsWith("Ping. "));
    EXPECT_THAT(notices()[1], StartsWith("Fail. "));
}

TEST_F(ApartmentTestServiceTest, NotImplementedAndNotFound) {
    // Every method tried on this route gets 501, but only the first notice is checked.
    for (HttpMethod method : {HttpMethod::GET, HttpMethod::POST, HttpMethod::DELETE}) {
        const HttpResult result = call(method, "/notImplemented");
        EXPECT_EQ(result.status, 501);
        EXPECT_THAT(error(result).detail, StartsWith("Not implemented."));
    }
    EXPECT_THAT(notices()[0], StartsWith("Not implemented. "));
    // The empty path and the differently cased "/Echo" are not found either, so matching is exact
    // and case-sensitive.
    for (const char* path : {"/ping/x", "/nothing", "", "/Echo"}) {
        SCOPED_TRACE(path);
        const HttpResult result = call(HttpMethod::POST, path);
        EXPECT_EQ(result.status, 404);
        EXPECT_THAT(error(result).detail, StartsWith("Resource not found."));
    }
}

} // namespace
} // namespace zqApi
