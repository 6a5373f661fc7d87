/*
 * Parses route patterns into segment views and matches request paths against them. The constructor
 * walks the pattern slash by slash and classifies each segment as a literal, a parameter or a
 * trailing wildcard, rejecting malformed ones. match then walks the path in step with those
 * segments, capturing arguments and counting literal hits as fitness. matchRoute combines both
 * steps, and the remaining operators compare and print segments for logging.
 */
#include "zq-api/route-segments.h"

#include "zq-api/result.h"
#include "zq/exception.h"
#include "zq/log.h"

#include <ostream>

namespace zqApi {

namespace {

const zq::LogChannel& s_log = routeSegmentsLogChannel();

// The text after the leading "/" up to the next "/" or NUL, or to the end.
std::string_view segmentAfterSlash(std::string_view rest) {
    // Searching from index 1 skips the leading "/". The two-character view includes the NUL, so an
    // embedded NUL also ends a segment. For example, "/ab/c" gives end 3 and the segment "ab",
    // while "/ab" gives npos and also "ab".
    const auto end = rest.find_first_of(std::string_view("/\0", 2), 1);
    return rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

bool isParameter(std::string_view segment) {
    // The size check makes a lone "{" a literal. "{}" passes the check and yields an empty
    // parameter name.
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

} // namespace

RouteSegmentsView::RouteSegmentsView(std::string_view pattern) {
    ZQ_ENTER(s_log, zq::LogSeverity::debug);
    std::string_view rest = pattern;
    while (!rest.empty()) {
        ZQ_REQUIRE(rest.front() == '/', "Route segment must start with '/'.", rest);
        const std::string_view segment = segmentAfterSlash(rest);
        // Drops the slash and the segment, so rest starts at the next "/" or is empty; "/a/{id}"
        // leaves "/{id}". A segment ended by NUL leaves rest at the NUL, which the next check
        // rejects.
        rest.remove_prefix(1 + segment.size());
        // Rejects "//" and a trailing "/" such as "/a/". An empty pattern yields no segments at
        // all.
        ZQ_REQUIRE(!segment.empty(), "Route segment must not be empty.", segment, rest);
        if (isParameter(segment)) {
            const std::string_view name = segment.substr(1, segment.size() - 2);
            if (!name.empty() && name.front() == '*') {
                // The wildcard must come last because match hands it everything that is left.
                ZQ_REQUIRE(rest.empty(), "Wildcard route parameter must be the last route segment.", rest);
                // "{*}" gives an empty wildcard name, and that name is kept.
                segments.emplace_back(WildcardArgRouteSegment{name.substr(1)});
            } else {
                segments.emplace_back(ArgRouteSegment{name});
            }
        } else {
            segments.emplace_back(LiteralRouteSegment{segment});
        }
    }
    ZQ_LEAVE(s_log, zq::LogSeverity::debug, *this);
}

MatchRouteResult RouteSegmentsView::match(std::string_view path) const {
    ZQ_ENTER(s_log, zq::LogSeverity::debug, *this, path);
    MatchRouteResult result;
    std::string_view pathRest = path;
    for (const RouteSegment& routeSegment : segments) {
        ZQ_DEBUG(s_log, routeSegment, result);
        // A wildcard takes the remaining path verbatim, leading "/" included, and may capture an
        // empty string. Pattern "/t/{*p}" against "/t" matches with p="".
        if (const auto* wildcard = std::get_if<WildcardArgRouteSegment>(&routeSegment)) {
            result.args[std::string(wildcard->name)] = std::string(pathRest);
            pathRest = {};
            continue;
        }
        // Every non-wildcard segment needs a "/" ahead of it. Returning {} discards any arguments
        // captured so far.
        if (pathRest.empty() || pathRest.front() != '/') {
            ZQ_LEAVE(s_log, zq::LogSeverity::debug, "Path too short", *this, pathRest);
            return {};
        }
        const std::string_view pathSegment = segmentAfterSlash(pathRest);
        // A path segment ended by NUL leaves the NUL at the front, where a later non-wildcard
        // segment or the final check rejects it.
        pathRest.remove_prefix(1 + pathSegment.size());
        if (const auto* arg = std::get_if<ArgRouteSegment>(&routeSegment)) {
            // An empty path segment is captured as an empty argument. "/a/{id}" against "/a/"
            // matches with id="".
            result.args[std::string(arg->name)] = std::string(pathSegment);
        } else {
            // The variant has three alternatives, and the other two are handled above, so this one
            // is the literal.
            const auto* literal = std::get_if<LiteralRouteSegment>(&routeSegment);
            if (literal->text != pathSegment) {
                ZQ_LEAVE(s_log, zq::LogSeverity::debug, "Literal match failed", *this, *literal, pathSegment);
                return {};
            }
            // Only literals raise fitness: "/a/b" scores 2 against "/a/b", while "/a/{id}" scores
            // 1.
            ++result.fitness;
        }
    }
    // One trailing slash is accepted.
    result.matched = pathRest.empty() || pathRest == "/";
    ZQ_LEAVE(s_log, zq::LogSeverity::debug, result);
    return result;
}

MatchRouteResult matchRoute(std::string_view pattern, std::string_view path) {
    return RouteSegmentsView(pattern).match(path);
}

bool operator==(const LiteralRouteSegment& a, const LiteralRouteSegment& b) { return a.text == b.text; }
bool operator==(const ArgRouteSegment& a, const ArgRouteSegment& b) { return a.name == b.name; }
bool operator==(const WildcardArgRouteSegment& a, const WildcardArgRouteSegment& b) { return a.name == b.name; }
bool operator==(const RouteSegmentsView& a, const RouteSegmentsView& b) { return a.segments == b.segments; }
bool operator!=(const RouteSegmentsView& a, const RouteSegmentsView& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const LiteralRouteSegment& segment) {
    return os << "literal:" << segment.text;
}

std::ostream& operator<<(std::ostream& os, const ArgRouteSegment& segment) {
    return os << "parameter:" << segment.name;
}

std::ostream& operator<<(std::ostream& os, const WildcardArgRouteSegment& segment) {
    return os << "wildcardParameter:" << segment.name;
}

std::ostream& operator<<(std::ostream& os, const RouteSegmentsView& view) {
    if (view.segments.empty())
        return os << "{}";
    os << "{\"segments\":[";
    for (std::size_t i = 0; i < view.segments.size(); ++i) {
        const RouteSegment& segment = view.segments[i];
        os << (i ? "," : "") << '{' << segment.index() << ':';
        // A valueless variant prints '?' rather than being visited, because std::visit would throw
        // bad_variant_access.
        if (segment.valueless_by_exception())
            os << '?';
        else
            std::visit([&os](const auto& held) { os << held; }, segment);
        os << '}';
    }
    return os << "]}";
}

} // namespace zqApi
