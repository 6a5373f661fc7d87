#pragma once

// Route patterns such as "/a/{id}" or "/v1/apartment/test/{*path}": segments that each begin
// with "/"; a segment in braces is a parameter that captures one path segment, and a last
// segment "{*name}" is a wildcard that takes the rest of the path with its leading "/".
//
//   zqApi::matchRoute("/a/{id}", "/a/7")   -> {"matched":1,"args":[(id,7)],"fitness":1}
//
// Fitness counts the literal segments matched, so a service can prefer the most specific route.
// A parsed pattern holds views into the pattern text, which must outlive it.

#include "zq/reflect.h"

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zqApi {

struct LiteralRouteSegment {
    std::string_view text; // without the leading "/"
};

struct ArgRouteSegment {
    std::string_view name; // without the braces
};

struct WildcardArgRouteSegment {
    std::string_view name; // without the braces and the "*"
};

using RouteSegment = std::variant<LiteralRouteSegment, ArgRouteSegment, WildcardArgRouteSegment>;

struct MatchRouteResult {
    bool matched = false;
    std::map<std::string, std::string> args; // parameter name to captured text
    int fitness = 0;                         // literal segments matched
};
ZQ_REFLECT(MatchRouteResult, matched, args, fitness)

struct RouteSegmentsView {
    RouteSegmentsView() = default;
    // Throws zq::Exception on a malformed pattern.
    explicit RouteSegmentsView(std::string_view pattern);

    // Never throws; a failed match is the default result.
    MatchRouteResult match(std::string_view path) const;

    std::vector<RouteSegment> segments;
};

// Parses the pattern anew and matches the path; throws only for a malformed pattern.
MatchRouteResult matchRoute(std::string_view pattern, std::string_view path);

bool operator==(const LiteralRouteSegment& a, const LiteralRouteSegment& b);
bool operator==(const ArgRouteSegment& a, const ArgRouteSegment& b);
bool operator==(const WildcardArgRouteSegment& a, const WildcardArgRouteSegment& b);
bool operator==(const RouteSegmentsView& a, const RouteSegmentsView& b);
bool operator!=(const RouteSegmentsView& a, const RouteSegmentsView& b);

// "literal:a", "parameter:id", "wildcardParameter:path"
std::ostream& operator<<(std::ostream& os, const LiteralRouteSegment& segment);
std::ostream& operator<<(std::ostream& os, const ArgRouteSegment& segment);
std::ostream& operator<<(std::ostream& os, const WildcardArgRouteSegment& segment);
// {"segments":[{0:literal:a},{1:parameter:id}]}, or {} without segments
std::ostream& operator<<(std::ostream& os, const RouteSegmentsView& view);

} // namespace zqApi
