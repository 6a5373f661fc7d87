#include "zq/enum.h"

#include "zq/exception.h"
#include "zq/log.h"

#include "support/log-capture.h"

#include <boost/utility/string_view.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zqEnumTest {

enum class Method { UNKNOWN = 0, GET = 1, POST = 2, PUT = 3 };
// The last row repeats a value and a name: lookups stop at the first row.
ZQ_ENUM(Method, "::zqEnumTest::Method", {Method::UNKNOWN, "UNKNOWN"}, {Method::GET, "GET"}, {Method::POST, "POST"},
        {Method::GET, "FETCH"}, {Method::PUT, "GET"})

} // namespace zqEnumTest

namespace {

using zqEnumTest::Method;

TEST(Enum, Conversions) {
    EXPECT_EQ(zq::fromEnum<std::string>(Method::POST), "POST");
    EXPECT_EQ(zq::fromEnum(Method::GET), "GET");
    EXPECT_EQ(zq::str(Method::POST, ' ', Method(42), '|'), "POST |");

    const std::vector<std::pair<std::string, std::optional<Method>>> cases = {
        {"GET", Method::GET},   {"POST", Method::POST}, {"FETCH", Method::GET}, {"UNKNOWN", Method::UNKNOWN},
        {"get", std::nullopt},  {"GET ", std::nullopt}, {"", std::nullopt},      {"GE", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(zq::tryToEnum<Method>(text), expected);
        EXPECT_EQ(zq::tryToEnum<Method>(text.c_str()), expected);
        EXPECT_EQ(zq::tryToEnum<Method>(boost::string_view(text)), expected);
        EXPECT_EQ(zq::tryToEnum<Method>(std::string_view(text)), expected);
        EXPECT_EQ(zq::toEnum<Method>(text), expected.value_or(Method::UNKNOWN));
        if (expected)
            EXPECT_EQ(zq::requireEnum<Method>(text), *expected);
        else
            EXPECT_THROW(zq::requireEnum<Method>(text), zq::Exception);
    }
    // A value that stands in two rows is named by the first.
    EXPECT_EQ(zq::fromEnum(Method::PUT), "GET");
    EXPECT_EQ(zq::tryToEnum<Method>(static_cast<const char*>(nullptr)), std::nullopt);
}

TEST(Enum, FailureText) {
    try {
        zq::requireEnum<Method>("get");
        FAIL();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::MatchesRegex("Unknown ::zqEnumTest::Method enum option\\. value:get zq/enum\\.cpp:[0-9]+"));
    }
}

TEST(Enum, UnknownsAreLoggedAtDebugOnly) {
    zqTest::LogCapture capture;
    EXPECT_EQ(zq::fromEnum(zq::LogSeverity(9)), "");
    EXPECT_EQ(zq::toEnum<Method>("nope"), Method::UNKNOWN);
    EXPECT_TRUE(capture.entries().empty()); // "zqEnum" starts at notice

    capture.raise("zqEnum", zq::LogSeverity::debug);
    EXPECT_EQ(zq::fromEnum(zq::LogSeverity(9)), "");
    EXPECT_EQ(zq::toEnum<Method>(""), Method::UNKNOWN);
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].channel, "zqEnum");
    EXPECT_EQ(entries[0].severity, zq::LogSeverity::debug);
    EXPECT_THAT(entries[0].text, testing::MatchesRegex("Unknown zq::LogSeverity enum value 9 \\.cpp:[0-9]+"));
    EXPECT_THAT(entries[1].text, testing::MatchesRegex("Unknown ::zqEnumTest::Method enum option\\. value: \\.cpp:[0-9]+"));

    // Writing an unlisted value writes nothing and logs the same line.
    capture.clear();
    EXPECT_EQ(zq::str(Method(42)), "");
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_THAT(capture.texts()[0], testing::StartsWith("Unknown ::zqEnumTest::Method enum value 42 "));
    // A failure text that logs such a line is made outside the logger's lock, and a context that
    // holds the unlisted value is reported once, not again from the report's own text.
    capture.clear();
    EXPECT_THROW(zq::Logger::instance().setChannelSeverity("zqNoSuchChannel", zq::LogSeverity(9)), zq::Exception);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_THAT(capture.texts()[0],
                testing::MatchesRegex("Unknown zq::LogSeverity enum value 9 channelName:zqNoSuchChannel severity: \\.cpp:[0-9]+"));
}

TEST(Enum, TablesOfTheBaseLibrary) {
    const std::vector<std::pair<zq::LogSeverity, const char*>> severities = {
        {zq::LogSeverity::print, "print"},   {zq::LogSeverity::fatal, "fatal"}, {zq::LogSeverity::error, "error"},
        {zq::LogSeverity::warning, "warning"}, {zq::LogSeverity::notice, "notice"}, {zq::LogSeverity::info, "info"},
        {zq::LogSeverity::debug, "debug"}};
    for (const auto& [value, name] : severities) {
        EXPECT_EQ(zq::fromEnum(value), name);
        EXPECT_EQ(zq::requireEnum<zq::LogSeverity>(name), value);
    }
    EXPECT_STREQ(zqEnum(zq::LogSeverity{}).name, "zq::LogSeverity");
    EXPECT_STREQ(zqEnum(zq::Exception::Type{}).name, "zq::Exception");
    EXPECT_EQ(zq::str(zq::Exception::Type::unimplemented), "unimplemented");
}

} // namespace
