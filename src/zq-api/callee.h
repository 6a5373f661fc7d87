#pragma once

// Anything that answers a request asynchronously: it stores a result in the promise and lets the
// promise go, at once or later. A promise let go without a result counts as cancelled.

#include "zq-api/rest.h"
#include "zq/promise.h"

#include <memory>

namespace zq::asio {
class ResourceContext;
}

namespace zqApi {

class AsyncCallee {
public:
    virtual ~AsyncCallee() = default;

    // A promise that the caller still holds after the call is destroyed by the caller at once.
    virtual void asyncInvoke(HttpRequest&& request, std::unique_ptr<zq::Promise<HttpResult>>&& promise) = 0;

    // Runs asyncInvoke and waits for its completion on the context's event loop, which must run on
    // another thread. Throws "Invoke failed." unless the result is a success.
    HttpResult blockingInvoke(zq::asio::ResourceContext& context, HttpRequest&& request);
};

} // namespace zqApi
