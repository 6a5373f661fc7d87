/*
 * Tests the result helpers and AsyncCallee::blockingInvoke. errorResult and the standard results
 * build a status, headers and an error Document as content, and error() reads the Error back out
 * of a result. The standard results append the current ZQ_LOG_CONTEXT values to their detail. The
 * BlockingInvoke fixture runs the io_context on its own thread, so that blockingInvoke can wait on
 * the test thread while the callee answers from the loop. The death test checks that blocking on
 * the context's own thread aborts.
 */
#include "zq-api/result.h"

#include "zq-api/callee.h"
#include "zq/asio/resource.h"
#include "zq/exception.h"

#include "support/event-loop.h"

#include <boost/asio/executor_work_guard.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using testing::HasSubstr;
using testing::StartsWith;

namespace zqApi {
namespace {

// error() throws for a 2xx status, so this helper is only used on failing results.
std::string detailOf(const HttpResult& result) { return error(result).detail; }

TEST(Result, ErrorDocument) {
    // Type and title both come out as "error", and the headers given are passed through unchanged.
    const auto result = errorResult(404, "Gone.", {{"X", {"1"}}});
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.headers, (HttpHeaders{{"X", {"1"}}}));
    EXPECT_EQ(zq::toJson(result.content),
              R"({"error":{"type":"error","title":"error","status":404,"detail":"Gone."}})");
    EXPECT_EQ(error(result), (Error{"error", "error", 404, "Gone."}));

    // An exception becomes status 500, with what() as the detail and no headers.
    const auto fromException = errorResult(std::runtime_error("Broken."));
    EXPECT_EQ(fromException.status, 500);
    EXPECT_EQ(detailOf(fromException), "Broken.");
    EXPECT_TRUE(fromException.headers.empty());

    const auto noContent = noContentResult();
    EXPECT_EQ(noContent.status, 204);
    EXPECT_FALSE(noContent.content);
}

TEST(Result, StandardDetailsEndWithTheLogContexts) {
    EXPECT_EQ(resourceNotFoundResult().status, 404);
    EXPECT_EQ(detailOf(resourceNotFoundResult()), "Resource not found.");
    EXPECT_EQ(notImplementedResult().status, 501);
    EXPECT_EQ(detailOf(notImplementedResult()), "Not implemented.");
    EXPECT_EQ(cancelledResult().status, 500);
    EXPECT_EQ(detailOf(cancelledResult()), "Cancelled.");

    const std::string path = "/v1/x";
    ZQ_LOG_CONTEXT(path);
    EXPECT_EQ(detailOf(resourceNotFoundResult()), "Resource not found. path:/v1/x");
    const int id = 7;
    // Contexts are appended with the newest first, which gives "id:7 path:/v1/x".
    ZQ_LOG_CONTEXT(id);
    EXPECT_EQ(detailOf(cancelledResult()), "Cancelled. id:7 path:/v1/x");
}

TEST(Result, MethodNotAllowed) {
    // The allowed methods are joined with ", " into one Allow value. An empty list still gives a
    // single empty value.
    const auto result = methodNotAllowedResult(HttpMethod::PUT, {HttpMethod::GET, HttpMethod::POST});
    EXPECT_EQ(result.status, 405);
    EXPECT_EQ(detailOf(result), "Method not allowed. method:PUT allow:[GET,POST]");
    EXPECT_EQ(result.headers, (HttpHeaders{{"Allow", {"GET, POST"}}}));

    const std::string where = "w";
    ZQ_LOG_CONTEXT(where);
    const auto none = methodNotAllowedResult(HttpMethod::DELETE, {});
    EXPECT_EQ(detailOf(none), "Method not allowed. method:DELETE allow:[] where:w");
    EXPECT_EQ(none.headers, (HttpHeaders{{"Allow", {""}}}));
}

TEST(Result, ErrorOfAResult) {
    for (int status : {200, 299}) {
        try {
            // Only a status with status / 100 == 2 is refused. Because integer division truncates,
            // 199, 300, 0 and -1 are all read normally.
            error(HttpResult{status, nullptr, {}});
            ADD_FAILURE() << status;
        } catch (const zq::Exception& e) {
            EXPECT_THAT(e.what(), StartsWith("Failed to access error due to success http status. status:" +
                                             std::to_string(status) + " condition:result.status / 100 != 2 "));
        }
    }
    for (int status : {199, 300, 0, -1}) {
        auto result = errorResult(status, "d", {});
        EXPECT_EQ(error(result).status, status);
    }
    // A result with no content gives a default Error, while content that is not a document object
    // throws.
    EXPECT_EQ(error(HttpResult{404, nullptr, {}}), Error{});
    EXPECT_THROW(error(HttpResult{500, zq::parseJsonFragment("[]"), {}}), zq::Exception);
}

// Answers from the test thread's loop, as a callee bound to another thread would.
class StoringCallee : public AsyncCallee {
public:
    // When this is unset, the promise gets no result, which blockingInvoke reports as
    // "result:null".
    std::optional<HttpResult> answer;
    std::string seenPath;

    void asyncInvoke(HttpRequest&& request, std::unique_ptr<zq::Promise<HttpResult>>&& promise) override {
        seenPath = request.path;
        if (answer)
            promise->result = *answer;
    }
};

// blockingInvoke waits on the calling thread while the loop runs on another one.
class BlockingInvoke : public testing::Test {
protected:
    // The members are built in declaration order. The work guard keeps run() from returning while
    // nothing is queued. The context is bound to the loop thread's id, so the test thread counts
    // as another thread and is allowed to block.
    BlockingInvoke()
        : m_work(boost::asio::make_work_guard(m_ioContext)), m_thread([this] { m_ioContext.run(); }),
          m_context(m_data, m_ioContext, m_loop.system(), m_thread.get_id()) {}
    // The guard is released first so that run() can return. The join must finish before the
    // io_context and the context are destroyed.
    ~BlockingInvoke() override {
        m_work.reset();
        m_thread.join();
    }

    zqTest::EventLoop m_loop; // only for its System over a temporary directory
    boost::asio::io_context m_ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    zq::asio::ResourceContextData m_data;
    zq::asio::ResourceContext m_context;
    StoringCallee m_callee;
};

TEST_F(BlockingInvoke, ReturnsASuccess) {
    m_callee.answer = HttpResult{201, zq::parseJsonFragment("[1]"), {}};
    EXPECT_EQ(m_callee.blockingInvoke(m_context, HttpRequest{"/p", {}, {}}), *m_callee.answer);
    EXPECT_EQ(m_callee.seenPath, "/p");
}

// Both a missing result and a non-success result fail. The message includes the path and the
// printed result.
TEST_F(BlockingInvoke, FailsWithoutASuccess) {
    try {
        m_callee.blockingInvoke(m_context, HttpRequest{"/none", {}, {}});
        ADD_FAILURE();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), StartsWith("Invoke failed. path:/none result:null condition:result && result->isSuccess() "));
    }
    m_callee.answer = HttpResult{404, nullptr, {}};
    try {
        m_callee.blockingInvoke(m_context, HttpRequest{"/gone", {}, {}});
        ADD_FAILURE();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), StartsWith(R"(Invoke failed. path:/gone result:{"status":404} condition:)"));
    }
}

TEST(BlockingInvokeOnTheLoopThread, Aborts) {
    // The threadsafe style runs the death test in a freshly started process instead of forking
    // this one while other threads exist.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            zqTest::EventLoop loop;
            StoringCallee callee;
            callee.blockingInvoke(loop.context(), HttpRequest{"/p", {}, {}});
        },
        "Blocking is not allowed when execution is synchronized to resource thread.");
}

} // namespace
} // namespace zqApi
