/*
 * Tests zq::toString and zq::toDateTime, which convert system_clock points to and from UTC text
 * such as 2009-01-02T09:00:00.000Z, and zq::Elapsed, which prints how long ago a steady_clock
 * point was. Writing floors to whole milliseconds. Reading takes at most three fraction digits and
 * carries months and days that are too large forward. The range depends on the platform's time_t:
 * with 32 bits, dates outside it fail to read and write as empty text instead of wrapping.
 * Failures name the first check that failed, then the position and any log contexts.
 */
#include "zq/date-time.h"

#include "support/failure.h"
#include "zq/str.h"

#include <gmock/gmock.h>
#include <ctime>
#include <gtest/gtest.h>


using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The controller's time_t has 32 bits: 1901-12-13 to 2038-01-19.
constexpr bool timeT32 = sizeof(std::time_t) == 4;

// Builds a system_clock point from a duration since the Unix epoch.
TimePoint at(std::chrono::system_clock::duration sinceEpoch) {
    return TimePoint(sinceEpoch);
}

// Returns the text of the failure that toDateTime raises for text.
std::string readFailure(std::string_view text) {
    return zqTest::failureOf([text] { zq::toDateTime(text); });
}

TEST(DateTime, ToStringWritesUtcWithMilliseconds) {
    EXPECT_EQ("1970-01-01T00:00:00.000Z", zq::toString(at(0s)));
    EXPECT_EQ("1970-01-01T00:00:01.500Z", zq::toString(at(1500ms)));
    // Nanoseconds are cut, not rounded: .123999999 writes as .123.
    EXPECT_EQ("2021-03-04T04:06:07.123Z", zq::toString(at(1614830767s + 123999999ns)));
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ("1969-12-31T23:59:59.500Z", zq::toString(at(-500ms)));
}

TEST(DateTime, ParsesTheTextAndItsFraction) {
    const TimePoint base = at(1230886800s); // 2009-01-02T09:00:00Z
    // Fraction digits are padded or cut to three, so .12 is 120 ms and .1234 is 123 ms; an empty
    // fraction is zero, and reading stops at the first non-digit.
    const struct {
        const char* text;
        TimePoint expected;
    } cases[] = {
        {"2009-01-02T09:00:00Z", base},
        {"2009-01-02T09:00:00.5Z", base + 500ms},
        {"2009-01-02T09:00:00.12Z", base + 120ms},
        {"2009-01-02T09:00:00.123Z", base + 123ms},
        {"2009-01-02T09:00:00.1234Z", base + 123ms},
        {"2009-01-02T09:00:00.Z", base},
        {"2009-01-02T09:00:00.1xZ", base + 100ms},
        {"2009-13-02T09:00:00Z", at(1262422800s)}, // month 13 is January of the next year
        {"2009-25-02T09:00:00Z", at(1293958800s)},
        {"2009-01-32T09:00:00Z", at(1233478800s)}, // day 32 is February 1st
        {"2000-02-29T00:00:00Z", at(951782400s)},
        {"1969-12-31T23:59:59Z", at(-1s)},
        {"2038-01-19T03:14:07Z", at(2147483647s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, zq::toDateTime(c.text));
    }
    // Dates a 32-bit time_t cannot hold fail there rather than wrap.
    const struct {
        const char* text;
        TimePoint expected;
    } wide[] = {
        {"1900-01-01T00:00:00Z", at(-2208988800s)},
        {"2038-01-19T03:14:08Z", at(2147483648s)},
        {"2100-03-01T00:00:00Z", at(4107542400s)},
    };
    for (const auto& c : wide) {
        SCOPED_TRACE(c.text);
        if (timeT32) {
            EXPECT_THAT(readFailure(c.text), StartsWith(std::string("DateTime out of range. s:") + c.text));
        } else {
            EXPECT_EQ(c.expected, zq::toDateTime(c.text));
        }
    }
}

TEST(DateTime, RejectsWithTheFirstFailedCheck) {
    const std::string format = "Expecting DateTime in format 2009-01-02T09:00:00[.000]Z s:";
    // Checks run in a fixed order: a length of at least 20, a final Z, six parsed fields, then the
    // year and month bounds.
    EXPECT_THAT(readFailure("12345"), StartsWith(format + "12345 s.size():5 condition:s.size() >= 20 "));
    EXPECT_THAT(readFailure("2009-01-02T09:00:00"),
                StartsWith(format + "2009-01-02T09:00:00 s.size():19 condition:s.size() >= 20 "));
    EXPECT_THAT(readFailure("2009-01-02T09:00:00.0"),
                StartsWith(format + "2009-01-02T09:00:00.0 condition:boost::ends_with(s, \"Z\") "));
    EXPECT_THAT(readFailure("2009-01-02 09:00:00Z"),
                StartsWith(format + "2009-01-02 09:00:00Z condition:parsedTokens == 6 "));
    EXPECT_THAT(readFailure("1899-12-31T23:59:59Z"),
                StartsWith("Expecting DateTime after year 1900 s:1899-12-31T23:59:59Z condition:tm.tm_year >= 1900 "));
    // Month 0 is rejected, though a month above 12 is carried into the next year.
    EXPECT_THAT(readFailure("2009-00-02T09:00:00Z"),
                StartsWith("Expecting DateTime month >= 1 s:2009-00-02T09:00:00Z condition:tm.tm_mon >= 1 "));
}

TEST(DateTime, FailureTextEndsWithPositionAndContexts) {
    std::string value = "v";
    // A context in scope is appended to the failure text after the position.
    ZQ_LOG_CONTEXT(value);
    EXPECT_THAT(readFailure("12345"), MatchesRegex(".* zq/date-time\\.cpp:[0-9]+ value:v"));
}

TEST(DateTime, ReadsOnlyTheViewNotWhatFollowsIt) {
    // The view ends before the Z: no terminating NUL may be assumed.
    const std::string buffer = "2009-01-02T09:00:00.123Z";
    // The 23-character view stops before the Z, so the final-Z check fails even though the buffer
    // holds one.
    EXPECT_THAT(readFailure(std::string_view(buffer).substr(0, 23)), HasSubstr("boost::ends_with"));
    EXPECT_EQ(zq::toDateTime(buffer), zq::toDateTime(std::string_view(buffer.data(), buffer.size())));
    // A fraction cut off by the view's end.
    EXPECT_EQ(at(1230886800s + 100ms), zq::toDateTime(std::string_view("2009-01-02T09:00:00.1Z")));
}

TEST(DateTime, RoundTripKeepsWholeMilliseconds) {
    // The ends of the 32-bit range, with odd nanoseconds to show the floor to milliseconds.
    const TimePoint times[] = {at(0s), at(1614830767s + 123456789ns), at(-2147483648s + 999999999ns),
                               at(2147483647s + 1ns)};
    for (const auto t : times) {
        SCOPED_TRACE(zq::toString(t));
        EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(t), zq::toDateTime(zq::toString(t)));
    }
    // Points outside a 32-bit time_t.
    const TimePoint wide[] = {at(-2208988800s + 999999999ns), at(4102444799s + 1ns)};
    for (const auto t : wide) {
        if (timeT32) { // no text rather than the text of a wrapped time
            EXPECT_EQ("", zq::toString(t));
        } else {
            EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(t), zq::toDateTime(zq::toString(t)));
        }
    }
}

TEST(DateTime, RejectsDatesBeyondTheTimePointRange) {
    // Year 2300 fails everywhere, while 2262 still reads where time_t is wider than 32 bits.
    EXPECT_THAT(readFailure("2300-01-01T00:00:00Z"), StartsWith("DateTime out of range. s:2300-01-01T00:00:00Z "));
    if (!timeT32) {
        EXPECT_NO_THROW(zq::toDateTime("2262-01-01T00:00:00Z"));
    }
}

// The time between building the start point and writing it is not ours to control (a loaded CI
// machine can stall for milliseconds), so each case gives the unit and a window for the number, and
// a try that stalled for 5 ms or more, which could leave the window, is made again.
struct ElapsedCase {
    // How far before now the start point is set.
    std::chrono::steady_clock::duration ago;
    const char* unit;
    // The window for the printed number, wide where real elapsed time can add to it.
    long min;
    long max;
};

// Cases sit on both sides of the unit changes: 8900 ms still prints in ms, while 10 s prints in s.
TEST(Elapsed, ChoosesTheUnitByNineOfIt) {
    const ElapsedCase cases[] = {
        {0us, "us", 0, 8999},
        {15ms, "ms", 15, 8999},
        {9s - 100ms, "ms", 8900, 8999},
        {10s, "s", 10, 11},
        {9min + 30s, "m", 9, 9},
        {9h - 1min, "m", 539, 539},
        {100h, "h", 100, 100},
        {24h * 10 + 1min, "d", 10, 10},
    };
    for (const auto& c : cases) {
        std::string text;
        // A try that stalled 5 ms or more is made again, up to 100 times, and the last text is
        // checked regardless.
        for (int tries = 0; tries < 100; ++tries) {
            const auto before = std::chrono::steady_clock::now();
            text = zq::str(zq::Elapsed{before - c.ago});
            if (std::chrono::steady_clock::now() - before < 5ms)
                break;
        }
        SCOPED_TRACE(text);
        // The text must be digits followed by a unit, and the two checks below demand at least one
        // of each.
        const auto digits = text.find_first_not_of("0123456789");
        ASSERT_NE(0u, digits);
        ASSERT_NE(std::string::npos, digits);
        EXPECT_EQ(c.unit, text.substr(digits));
        const long number = std::stol(text.substr(0, digits));
        EXPECT_GE(number, c.min);
        EXPECT_LE(number, c.max);
    }
}

} // namespace
