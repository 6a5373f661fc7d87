/*
 * Tests for parsing route patterns into segments and matching them against request paths. Each
 * match case compares the whole MatchRouteResult: the matched flag, the captured arguments and the
 * fitness. Bad patterns must throw a zq::Exception whose text starts with a given message. Further
 * tests cover equality, the printed forms and debug-only tracing.
 */
#include "zq-api/route-segments.h"

#include "support/log-capture.h"

#include "zq/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;
using testing::StartsWith;

namespace zqApi {
namespace {

// Compared with == against the whole result, so the matched flag, the arguments and the fitness
// must all agree.
struct MatchCase {
    std::string pattern;
    std::string path;
    MatchRouteResult expected;
};

// Lets gtest name a failing case by its pattern and path.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.pattern << "\" on \"" << c.path << '"'; }

class MatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(matchRoute(c.pattern, c.path), c.expected);
}

// No match, no arguments and a fitness of zero. It is expected when a literal differs or the path
// ends before the pattern does, unlike leftover path segments, which keep what matched.
const MatchRouteResult notMatched{};

// Fitness counts matched literal segments: the versioned pattern gives 3 and "/{a}/{b}" gives 0.
// One trailing slash is accepted, but a second one leaves an empty segment over. A wildcard takes
// the rest with its leading slash, or "" when nothing is left. A repeated name keeps the last
// value. Braces that do not span a whole segment are literal text.
INSTANTIATE_TEST_SUITE_P(
    Patterns, MatchTest,
    testing::Values(
        MatchCase{"/a/{id}", "/a/7", {true, {{"id", "7"}}, 1}},
        MatchCase{"/a/{id}", "/a/7/", {true, {{"id", "7"}}, 1}},
        // segments left over: the arguments and fitness of what did match, not matched
        MatchCase{"/a/{id}", "/a/7/x", {false, {{"id", "7"}}, 1}},
        MatchCase{"/a/{id}", "/a", notMatched},
        MatchCase{"/a/{*rest}", "/a", {true, {{"rest", ""}}, 1}},
        MatchCase{"/a/{*rest}", "/a/", {true, {{"rest", "/"}}, 1}},
        MatchCase{"/a/{*rest}", "/a/b/c", {true, {{"rest", "/b/c"}}, 1}},
        MatchCase{"/a/{*p}", "/ab", notMatched},
        MatchCase{"", "", {true, {}, 0}},
        MatchCase{"", "/", {true, {}, 0}},
        MatchCase{"", "/x", notMatched},
        MatchCase{"/a", "/a", {true, {}, 1}},
        MatchCase{"/a", "/a/", {true, {}, 1}},
        MatchCase{"/a", "/a//", {false, {}, 1}},
        MatchCase{"/a", "", notMatched},
        MatchCase{"/a", "a", notMatched},
        MatchCase{"/a", "/A", notMatched},
        MatchCase{"/{x}/{x}", "/1/2", {true, {{"x", "2"}}, 0}},
        MatchCase{"/{x}", "/", {true, {{"x", ""}}, 0}},
        MatchCase{"/{x}/b", "//b", {true, {{"x", ""}}, 1}},
        MatchCase{"/x/{b}", "/x/y", {true, {{"b", "y"}}, 1}},
        MatchCase{"/{a}/{b}", "/x/y", {true, {{"a", "x"}, {"b", "y"}}, 0}},
        MatchCase{"/{}", "/v", {true, {{"", "v"}}, 0}},
        MatchCase{"/{", "/{", {true, {}, 1}},
        MatchCase{"/}", "/}", {true, {}, 1}},
        // a NUL ends the path segment; what follows it is left over
        MatchCase{"/a", std::string("/a\0b", 4), {false, {}, 1}},
        MatchCase{"/{id}", std::string("/7\0", 3), {false, {{"id", "7"}}, 0}},
        MatchCase{"/v1/apartment/test/{*path}", "/v1/apartment/test/echo", {true, {{"path", "/echo"}}, 3}}));

// The expected message is a prefix that includes the failing condition and the values shown with
// it, such as the unparsed rest.
struct PatternError {
    std::string pattern;
    std::string message;
};

void PrintTo(const PatternError& c, std::ostream* os) { *os << '"' << c.pattern << '"'; }

class PatternErrorTest : public testing::TestWithParam<PatternError> {};

// The constructor must throw; if it returns, the view is printed with the failure. Only
// zq::Exception is caught, so any other exception fails the test.
TEST_P(PatternErrorTest, Throws) {
    try {
        RouteSegmentsView view(GetParam().pattern);
        ADD_FAILURE() << view;
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), StartsWith(GetParam().message));
    }
}

// An empty pattern is valid, but "/" alone, a doubled slash and a trailing slash each make an
// empty segment, which patterns reject although paths allow it.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternErrorTest,
    testing::Values(
        PatternError{"a", "Route segment must start with '/'. rest:a condition:rest.front() == '/' "},
        PatternError{std::string("/a\0/b", 5), "Route segment must start with '/'."},
        PatternError{"/", "Route segment must not be empty. segment: rest: condition:!segment.empty() "},
        PatternError{"/a//b", "Route segment must not be empty. segment: rest:/b "},
        PatternError{"/a/", "Route segment must not be empty."},
        PatternError{"/{*p}/x",
                     "Wildcard route parameter must be the last route segment. rest:/x condition:rest.empty() "}));

// "{x/x}" is split at its slash into the literals "{x" and "x}", while "{}" is a parameter with an
// empty name.
TEST(RouteSegmentsView, Parses) {
    EXPECT_TRUE(RouteSegmentsView("").segments.empty());
    const RouteSegmentsView view("/a/{id}/{}/{x/x}/{*rest}");
    EXPECT_EQ(view.segments, (std::vector<RouteSegment>{LiteralRouteSegment{"a"}, ArgRouteSegment{"id"},
                                                        ArgRouteSegment{""}, LiteralRouteSegment{"{x"},
                                                        LiteralRouteSegment{"x}"}, WildcardArgRouteSegment{"rest"}}));
    EXPECT_EQ(view, RouteSegmentsView("/a/{id}/{}/{x/x}/{*rest}"));
    EXPECT_NE(view, RouteSegmentsView("/a/{id}"));
    // the same text as another kind of segment
    EXPECT_NE(RouteSegmentsView("/{a}"), RouteSegmentsView("/{*a}"));
    // Each segment prints as a kind number and name: 0 for literal, 1 for parameter, 2 for
    // wildcard.
    EXPECT_EQ(zq::str(view), R"({"segments":[{0:literal:a},{1:parameter:id},{1:parameter:},{0:literal:{x},)"
                             R"({0:literal:x}},{2:wildcardParameter:rest}]})");
    EXPECT_EQ(zq::str(RouteSegmentsView("")), "{}");
}

TEST(RouteSegmentsView, PrintsResults) {
    // An empty result prints as "{}", and a true matched flag prints as 1.
    EXPECT_EQ(zq::str(MatchRouteResult{}), "{}");
    EXPECT_EQ(zq::str(MatchRouteResult{true, {{"a", "1"}, {"b", "2"}}, 2}),
              R"({"matched":1,"args":[(a,1),(b,2)],"fitness":2})");
}

// At the default severity a match logs nothing on this channel. Once raised to debug, a failing
// match logs the literal mismatch with both segments and the result for each segment.
TEST(RouteSegmentsView, TracesAtDebugOnly) {
    zqTest::LogCapture capture;
    matchRoute("/a/{id}", "/a/7");
    EXPECT_TRUE(capture.entries("zqApiRouteSegments").empty());

    capture.raise("zqApiRouteSegments", zq::LogSeverity::debug);
    matchRoute("/a/{id}", "/b/7");
    const auto texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_THAT(texts.back(), StartsWith("Leave "));
    EXPECT_THAT(texts.back(), HasSubstr(" Literal match failed *this:"));
    EXPECT_THAT(texts.back(), HasSubstr(" *literal:literal:a pathSegment:b "));
    EXPECT_TRUE(capture.contains("routeSegment:literal:a result:{} "));
}

} // namespace
} // namespace zqApi
