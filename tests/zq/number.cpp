/*
 * Checks the text-to-number helpers. tryToInt and tryToDouble accept only the whole string and
 * otherwise return nullopt. requireInt and requireDouble throw a zq::Exception that carries the
 * input. intToString formats in decimal or prefixed hex, and hexDigitValue maps one character to
 * its digit value or -1. Most tests are tables of input and expected output, so a new case is one
 * more row.
 */
#include "zq/number.h"

#include "zq/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

TEST(Number, TryToInt) {
    // Whitespace on either side, a hex prefix and a decimal point all reject. Out-of-range values
    // saturate instead of failing: eleven nines give INT_MAX and their negation gives INT_MIN.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"42", 42}, {"-7", -7}, {"+7", 7}, {"0", 0}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
        {"", std::nullopt}, {" 42", std::nullopt}, {"42 ", std::nullopt}, {"4x", std::nullopt},
        {"0x10", std::nullopt}, {"-", std::nullopt}, {"\t1", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(zq::tryToInt(text), expected) << "'" << text << "'";
}

TEST(Number, TryToDouble) {
    // A decimal may start or end with the point, and a signed hex integer is accepted ("-0x10"
    // gives -16), yet a leading zero ("01") and a hex float are rejected.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"0", 0.0}, {"0.5", 0.5}, {"0e3", 0.0}, {"1e5", 100000.0}, {".5", 0.5}, {"5.", 5.0}, {"-2.25", -2.25},
        {"-0x10", -16.0}, {"inf", HUGE_VAL},
        {"01", std::nullopt}, {"0x1p3", std::nullopt}, {"", std::nullopt}, {"1.5 ", std::nullopt},
        {" 1.5", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(zq::tryToDouble(text), expected) << "'" << text << "'";
    // NaN never compares equal to itself, so it can't be a table row and is checked with isnan
    // instead.
    const auto nan = zq::tryToDouble("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Number, RequireThrowsWithTheText) {
    EXPECT_EQ(zq::requireInt("12"), 12);
    EXPECT_EQ(zq::requireDouble("1.25"), 1.25);
    try {
        zq::requireInt("abc");
        FAIL();
    } catch (const zq::Exception& e) {
        // what() ends with the source file and line of the throw, so the regex accepts any line
        // number.
        EXPECT_THAT(e.what(), testing::MatchesRegex("Conversion to integer failed\\. s:abc zq/number\\.cpp:[0-9]+"));
    }
    try {
        zq::requireDouble("01");
        FAIL();
    } catch (const zq::Exception& e) {
        EXPECT_THAT(e.what(), testing::MatchesRegex("Conversion to double failed\\. s:01 zq/number\\.cpp:[0-9]+"));
    }
}

TEST(Number, IntToString) {
    EXPECT_EQ(zq::intToString(255, 16), "0xff");
    EXPECT_EQ(zq::intToString(255, 10), "255");
    EXPECT_EQ(zq::intToString(255, 2), "255");
    // Negative values in hex show all 64 bits: -1 becomes sixteen f digits.
    EXPECT_EQ(zq::intToString(-1, 16), "0xffffffffffffffff");
    EXPECT_EQ(zq::intToString(-12, 10), "-12");
}

// Bytes above 127 are no digits whether char is signed (x86) or not (ARM).
TEST(Number, HexDigitValue) {
    EXPECT_EQ(zq::hexDigitValue('0'), 0);
    EXPECT_EQ(zq::hexDigitValue('9'), 9);
    EXPECT_EQ(zq::hexDigitValue('a'), 10);
    EXPECT_EQ(zq::hexDigitValue('F'), 15);
    for (const char c : {'g', 'G', '/', ':', '@', ' ', '\0', static_cast<char>(0xB0), static_cast<char>(0xC6)})
        EXPECT_EQ(zq::hexDigitValue(c), -1) << int(static_cast<unsigned char>(c));
}

} // namespace
