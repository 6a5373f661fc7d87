#pragma once

// A route table: each pattern with the handler that answers the requests it matches.
// Matching and the services built on it come with the route module; callers own services
// through the base class, so its destructor is virtual.

#include "zq-api/rest.h"

#include <functional>
#include <string>
#include <vector>

namespace zqApi {

struct Route {
    std::string pattern;
    std::function<HttpResult(HttpRequest&&)> handler;
};

class Service {
public:
    virtual ~Service() = default;

    std::vector<Route> routes;  // in the order they were added; the first of equal matches wins
};

} // namespace zqApi
