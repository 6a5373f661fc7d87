// A route pattern and a request path, both outside text: the input is the pattern, a line feed and
// the path. Parsing either refuses the pattern with zq::Exception or gives segments that lie in the
// pattern text; matching never throws, and what it captured rebuilds the path it matched; a
// service dispatching on the pattern answers 200 exactly for a match, 404 for none and 500 for a
// pattern it refused.

#include "zq-api/route-segments.h"
#include "zq-api/service.h"

#include "zq/exception.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Prints the pattern and the path with a length-bounded format because both are views into the
// fuzzer's buffer, which has no terminating zero, then aborts so that the fuzzer keeps the input
// as a crash.
[[noreturn]] void fail(const char* what, std::string_view pattern, std::string_view path, const std::string& detail = {}) {
    std::fprintf(stderr, "%s\n  pattern: %.*s\n  path: %.*s\n  %s\n", what, int(pattern.size()), pattern.data(),
                 int(path.size()), path.data(), detail.c_str());
    std::abort();
}

// Compares addresses, not contents: the part must point into the same buffer as the whole. An
// empty part at the whole's end still counts as inside.
bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Checks the parsed pattern against its text; tells whether its parameter names are all different.
bool checkSegments(const zqApi::RouteSegmentsView& view, std::string_view pattern, std::string_view path) {
    // Each segment adds its text plus one separator. An argument also adds two characters around
    // its name, and a wildcard adds three. A literal "a" and an argument named "id" give 2 + 5 = 7
    // characters. The total must equal the pattern's size, so no text of the pattern is skipped or
    // counted twice.
    std::size_t length = 0;
    bool distinctNames = true;
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < view.segments.size(); ++i) {
        const auto& segment = view.segments[i];
        std::string_view text;
        if (const auto* literal = std::get_if<zqApi::LiteralRouteSegment>(&segment)) {
            text = literal->text;
            length += 1 + text.size();
        } else {
            const bool wildcard = std::holds_alternative<zqApi::WildcardArgRouteSegment>(segment);
            if (wildcard && i + 1 != view.segments.size())
                fail("A wildcard that is not the last segment.", pattern, path);
            text = wildcard ? std::get<zqApi::WildcardArgRouteSegment>(segment).name
                            : std::get<zqApi::ArgRouteSegment>(segment).name;
            length += 1 + text.size() + (wildcard ? 3 : 2);
            // A name equal to any earlier one clears the flag. A duplicate is not a failure; it
            // only turns off the rebuild check, since the captured arguments keep one value per
            // name.
            for (const auto name : names)
                distinctNames = distinctNames && name != text;
            names.push_back(text);
        }
        // Literal texts are checked as well as names, so every segment must be a view into the
        // pattern rather than a copy.
        if (!within(text, pattern))
            fail("A segment outside the pattern text.", pattern, path);
    }
    if (length != pattern.size())
        fail("The segments do not add up to the pattern.", pattern, path, zq::str(view));
    return distinctNames;
}

// The path that the segments and the captured arguments spell.
std::string rebuild(const zqApi::RouteSegmentsView& view, const zqApi::MatchRouteResult& result) {
    // Literals and arguments each get a leading slash. A wildcard's capture is appended as it
    // stands, so any slash before it must come from the captured value. at() throws if a name has
    // no captured value.
    std::string path;
    for (const auto& segment : view.segments) {
        if (const auto* literal = std::get_if<zqApi::LiteralRouteSegment>(&segment))
            path.append("/").append(literal->text);
        else if (const auto* arg = std::get_if<zqApi::ArgRouteSegment>(&segment))
            path.append("/").append(result.args.at(std::string(arg->name)));
        else
            path.append(result.args.at(std::string(std::get<zqApi::WildcardArgRouteSegment>(segment).name)));
    }
    return path;
}

void checkMatch(const zqApi::RouteSegmentsView& view, bool distinctNames, std::string_view pattern,
                std::string_view path, const zqApi::MatchRouteResult& result) {
    // Fitness may not exceed the number of literal segments, and it may not be negative, whether
    // or not the path matched.
    int literals = 0;
    for (const auto& segment : view.segments)
        literals += std::holds_alternative<zqApi::LiteralRouteSegment>(segment);
    if (result.fitness < 0 || result.fitness > literals)
        fail("A fitness beyond the literal segments.", pattern, path, zq::str(result));
    // Rebuilding is checked only for a match. With duplicate names the argument map cannot say
    // which value belongs to which segment.
    if (!result.matched || !distinctNames)
        return;
    const std::string rebuilt = rebuild(view, result);
    // A matched path may carry one trailing slash that no segment spells.
    if (path != rebuilt && path != rebuilt + "/")
        fail("The captured arguments do not spell the matched path.", pattern, path, rebuilt);
    if (result.fitness != literals)
        fail("A match that did not count every literal.", pattern, path, zq::str(result));
}

// A null expected result means that the pattern was refused: dispatch must then answer 500 and
// never call the handler. Otherwise 200 is expected with the handler called once, or 404 without a
// call.
void checkDispatch(std::string_view pattern, std::string_view path, const zqApi::MatchRouteResult* expected) {
    bool called = false;
    std::vector<zqApi::Route> routes{{std::string(pattern), [&](zqApi::HttpRequest&& request) {
                                          called = true;
                                          // The handler must see an emptied request path and
                                          // exactly the arguments that view.match captured.
                                          if (!request.path.empty() || !expected || request.routeArgs != expected->args)
                                              fail("The handler got another request than matched.", pattern, path,
                                                   zq::str(request));
                                          return zqApi::HttpResult{200, nullptr, {}};
                                      }}};
    const zqApi::HttpResult result =
        zqApi::invoke(routes, zqApi::HttpRequest{std::string(path), zqApi::HttpArgs{}, {}});
    const int status = !expected ? 500 : expected->matched ? 200 : 404;
    if (result.status != status || called != (status == 200))
        fail("Dispatch answered otherwise than the match.", pattern, path, zq::str(result));
}

} // namespace

// The input is split at its first line feed. Without one, the whole input is the pattern and the
// path is empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lineFeed = input.find('\n');
    const std::string_view pattern = input.substr(0, lineFeed);
    const std::string_view path = lineFeed == std::string_view::npos ? std::string_view() : input.substr(lineFeed + 1);

    zqApi::RouteSegmentsView view;
    try {
        // Only zq::Exception counts as a refusal. Any other exception leaves the function, and the
        // fuzzer reports it.
        view = zqApi::RouteSegmentsView(pattern);
    } catch (const zq::Exception&) {
        checkDispatch(pattern, path, nullptr);
        return 0;
    }
    const bool distinctNames = checkSegments(view, pattern, path);
    const zqApi::MatchRouteResult result = view.match(path);
    checkMatch(view, distinctNames, pattern, path, result);
    // Matching straight from the pattern text must agree with matching through the parsed view.
    if (zqApi::matchRoute(pattern, path) != result)
        fail("Matching twice gave two results.", pattern, path);
    checkDispatch(pattern, path, &result);
    return 0;
}
