#pragma once

// The service that lets the backend try the request road end to end; cloudtap mounts it under
// "/v1/apartment/test":
//   /echo             any method   200 {"data": the request's method, content, query, headers}
//   /echoRaw          any method   200 with the request's content itself
//   /ping             POST only    204
//   /fail             POST only    500 "Expected fail."
//   /notImplemented   any method   501

#include "zq-api/service.h"

#include <memory>

namespace zqApi {

std::unique_ptr<Service> makeApartmentTestService();

} // namespace zqApi
