/*
 * Turns the asynchronous callee interface into a blocking call: the completion of a zq::Promise
 * fills a standard promise, and the calling thread waits on its future.
 */
#include "zq-api/callee.h"

#include "zq/asio/resource.h"
#include "zq/exception.h"

#include <future>
#include <optional>
#include <ostream>

namespace zqApi {

namespace {

// The result as it shows in "Invoke failed.": its printed form, or null when there is none.
struct PrintedResult {
    // Holds a reference, so it must not outlive the optional it prints.
    const std::optional<HttpResult>& result;
};

std::ostream& operator<<(std::ostream& os, const PrintedResult& printed) {
    if (printed.result)
        return os << *printed.result;
    return os << "null";
}

} // namespace

HttpResult AsyncCallee::blockingInvoke(zq::asio::ResourceContext& context, HttpRequest&& request) {
    auto done = std::make_shared<std::promise<HttpResult>>();
    auto future = done->get_future();
    auto promise = std::make_unique<zq::Promise<HttpResult>>(
        context.ioContext(), [done, path = request.path](std::optional<HttpResult> result) {
            try {
                // A missing result, which means cancelled, and an unsuccessful one both become the
                // exception that future.get() rethrows.
                if (!(result && result->isSuccess()))
                    throw zq::Exception(zq::detail::failureText("result && result->isSuccess()", __FILE__, __LINE__,
                                                                "\"Invoke failed.\", path, result", "Invoke failed.",
                                                                path, PrintedResult{result}));
                done->set_value(std::move(*result));
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
    asyncInvoke(std::move(request), std::move(promise));
    // If asyncInvoke left the promise here, dropping it now completes it without a result, so the
    // wait below ends as cancelled instead of lasting forever.
    promise.reset();
    context.assertBlockingAllowed();
    return future.get();
}

} // namespace zqApi
