/*
 * Unit tests that pin down the behaviour of the zqs helpers: the CRC-16, parsing text into numbers
 * and numbers into text, string editing and splitting, UTF-8 truncation and repair, XML and URL
 * escaping, whole-file reading and syncing, and the Properties list. Each test lists expected
 * outputs for chosen inputs, empty, negative, overflowing and malformed ones among them. A change
 * that moves any edge case fails here. Failures are compared by message text through failureOf,
 * and log lines through LogCapture, so the exact wording of messages and log entries is part of
 * what is tested.
 */
#include "base.h"

#include "support/failure.h"
#include "support/fifo.h"
#include "support/log-capture.h"
#include "support/temp-dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zqTest::failureOf;

// The two polynomial arguments give different results on the same nine check bytes, so crc16
// really uses the one it is given. The byte-by-byte update_crc loop, starting from 0, must agree
// with the one-shot call.
TEST(BaseTest, crc16IsArcWithTheCallersPolynomial) {
    const std::string check = "123456789";
    const auto* data = reinterpret_cast<const unsigned char*>(check.data());
    EXPECT_EQ(zqs::crc16(data, 9, 0xA001), 0xBB3D);
    EXPECT_EQ(zqs::crc16(data, 9, 0x8408), 0x2189);
    unsigned short crc = 0;
    for (int i = 0; i < 9; ++i)
        crc = zqs::update_crc(crc, data[i], 0xA001);
    EXPECT_EQ(crc, 0xBB3D);
    // A zero or negative length reads no byte and returns 0, the same start value the loop above
    // begins from.
    for (int length : {0, -1, INT_MIN})
        EXPECT_EQ(zqs::crc16(data, length, 0xA001), 0);

    // Bytes above 0x7F count as themselves, whatever the signedness of char.
    const char high[] = {'\xff', '\x80', '\x7f', '\0', '\xc3', '\xa9'};
    EXPECT_EQ(zqs::crc16(reinterpret_cast<const unsigned char*>(high), 6, 0xA001), 0x8B9C);
}

TEST(BaseTest, textToNumber) {
    struct Case {
        const char* text;
        int asInt;
        unsigned int asUInt;
        unsigned long long asULongLong;
    };
    // No valid case below parses to 7, so a case that expects d shows the default path was taken.
    const int d = 7; // the default
    // Leading blanks are skipped, but any trailing text, even one blank, rejects the whole string.
    // A 0x prefix means hex and a leading 0 means octal, so "010" is 8. Negative text wraps in the
    // unsigned types: "-1" gives 4294967295 and 18446744073709551615. Overflow clamps, so
    // "99999999999" gives INT_MAX and UINT_MAX but fits unsigned long long. "-99999999999" clamps
    // to UINT_MAX yet wraps to 2^64 minus 99999999999 as unsigned long long.
    const Case cases[] = {
        {"42", 42, 42, 42},
        {"  42", 42, 42, 42},
        {"42 ", d, d, d},
        {"", d, d, d},
        {"4x", d, d, d},
        {"0x1F", 31, 31, 31},
        {"010", 8, 8, 8},
        {"-1", -1, 4294967295U, 18446744073709551615ULL},
        {"-2", -2, 4294967294U, 18446744073709551614ULL},
        {"+5", 5, 5, 5},
        {"99999999999", INT_MAX, UINT_MAX, 99999999999ULL},
        {"-99999999999", INT_MIN, UINT_MAX, 18446744073709551615ULL - 99999999999ULL + 1},
        {"99999999999999999999999", INT_MAX, UINT_MAX, ULLONG_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zqs::strToIntDef(c.text, d), c.asInt);
        EXPECT_EQ(zqs::strToUIntDef(c.text, d), c.asUInt);
        EXPECT_EQ(zqs::strToULongLongDef(c.text, d), c.asULongLong);
    }
    EXPECT_EQ(zqs::strToULongLongDef("x", 4294967295U), 4294967295ULL);
    EXPECT_EQ(zqs::strToDouble("1.5e3", 0.0), 1500.0);
    EXPECT_EQ(zqs::strToDouble(" -0.25", 0.0), -0.25);
    // strToDouble keeps the same rule: the trailing blank in "1.5 " fails, and the default 9.0
    // comes back.
    EXPECT_EQ(zqs::strToDouble("1.5 ", 9.0), 9.0);
    EXPECT_EQ(zqs::strToDouble("", 9.0), 9.0);

    // The forms without a default throw std::invalid_argument instead. The message names the
    // function and quotes the text, and "1,5" fails because the comma is not read as a decimal
    // point.
    EXPECT_EQ(zqs::strToInt("-12"), -12);
    EXPECT_EQ(zqs::strToUInt("-1"), 4294967295U);
    EXPECT_EQ(zqs::strToULongLong("0xffffffffff"), 0xffffffffffULL);
    EXPECT_EQ(zqs::strToDouble("2.5"), 2.5);
    EXPECT_EQ(failureOf([] { zqs::strToInt(""); }), "strToInt: Could not parse value: ''");
    EXPECT_EQ(failureOf([] { zqs::strToUInt("1 "); }), "strToUInt: Could not parse value: '1 '");
    EXPECT_EQ(failureOf([] { zqs::strToULongLong("x"); }), "strToULongLong: Could not parse value: 'x'");
    EXPECT_EQ(failureOf([] { zqs::strToDouble("1,5"); }), "strToDouble: Could not parse value: '1,5'");
    EXPECT_THROW(zqs::strToInt("z"), std::invalid_argument);
}

// In hex, a negative int prints as its 64-bit two's complement: -1 gives sixteen f digits.
// doubleToString keeps at most 12 significant digits. 1/3 shows twelve 3s, 4444200000.5 fits in 11
// digits, and 1e12, which needs 13, switches to exponent form, as does 0.00001.
TEST(BaseTest, numberToText) {
    EXPECT_EQ(zqs::intToString(-5, false), "-5");
    EXPECT_EQ(zqs::intToString(255, true), "0xff");
    EXPECT_EQ(zqs::intToString(-1, true), "0xffffffffffffffff");
    EXPECT_EQ(zqs::uintToString(18446744073709551615ULL, false), "18446744073709551615");
    EXPECT_EQ(zqs::uintToString(4096, true), "0x1000");
    EXPECT_EQ(zqs::unsignedLongIntToString(4294967296ULL), "4294967296");
    EXPECT_EQ(zqs::unsignedLongIntToHexString(0), "0");
    EXPECT_EQ(zqs::unsignedLongIntToHexString(0xABCDEF0123ULL), "abcdef0123");
    EXPECT_EQ(zqs::doubleToString(1.0 / 3), "0.333333333333");
    EXPECT_EQ(zqs::doubleToString(4444200000.5), "4444200000.5");
    EXPECT_EQ(zqs::doubleToString(1e12), "1e+12");
    EXPECT_EQ(zqs::doubleToString(0.00001), "1e-05");
    EXPECT_EQ(zqs::doubleToString(250), "250");
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(zqs::hexEncodeByteArray(bytes, 4), "000fa5ff");
    EXPECT_EQ(zqs::hexEncodeByteArray(bytes, 0), "");
    // Halves round away from zero, so -2.5 gives -3. A negative digit count rounds left of the
    // point: 1234 at -2 gives 1200.
    EXPECT_EQ(zqs::roundDigits(2.345, 2), 2.35);
    EXPECT_EQ(zqs::roundDigits(-2.5, 0), -3.0);
    EXPECT_EQ(zqs::roundDigits(1234.0, -2), 1200.0);
    // Each level is four blanks; zero or a negative level gives an empty string.
    EXPECT_EQ(zqs::doIndent(2), "        ");
    EXPECT_EQ(zqs::doIndent(0), "");
    EXPECT_EQ(zqs::doIndent(-1), "");
}

TEST(BaseTest, editing) {
    EXPECT_EQ(zqs::trim(" \t\r\na b\n "), "a b");
    EXPECT_EQ(zqs::trim(" \t "), "");
    EXPECT_EQ(zqs::trim("\va\f"), "\va\f"); // only blank, tab, CR and LF
    EXPECT_TRUE(zqs::beginsWith("abc", ""));
    EXPECT_TRUE(zqs::beginsWith("abc", "ab"));
    EXPECT_FALSE(zqs::beginsWith("ab", "abc"));
    EXPECT_TRUE(zqs::endsWith("abc", "bc"));
    EXPECT_FALSE(zqs::endsWith("abc", "ab"));

    struct Replace {
        std::string text, from, to, expected;
    };
    // The search resumes after each inserted replacement, so a `to` holding `from` is not
    // rescanned. Matches do not overlap: "aaaa" with "aa" gives "bb". An empty `from` leaves the
    // text as it is.
    const Replace replaces[] = {
        {"aaa", "a", "aa", "aaaaaa"}, // `to` holds `from`: still ends
        {"abab", "ab", "", ""},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "", "x", "abc"},
    };
    for (auto r : replaces) {
        zqs::replaceAll(r.text, r.from, r.to);
        EXPECT_EQ(r.text, r.expected);
    }

    // The backslash before an escaped separator is removed in place, and the index returned is in
    // the edited text. "a\\,b,c" becomes "a,b,c", so the answer is 3, not the 4 of the original.
    std::string text = "a\\,b,c";
    EXPECT_EQ(zqs::findAndUnescape(text, ',', 0), 3u);
    EXPECT_EQ(text, "a,b,c");
    text = ",x";
    EXPECT_EQ(zqs::findAndUnescape(text, ',', 0), 0u);
    text = "a\\\\,b"; // a doubled backslash does not escape itself: the comma stays escaped
    // Only the backslash next to the comma is dropped and one stays. No comma is left unescaped,
    // so the result is npos.
    EXPECT_EQ(zqs::findAndUnescape(text, ',', 0), std::string::npos);
    EXPECT_EQ(text, "a\\,b");
    text = "abc";
    EXPECT_EQ(zqs::findAndUnescape(text, ',', 0), std::string::npos);

    EXPECT_EQ(zqs::join({}, ","), "");
    EXPECT_EQ(zqs::join({"a", "b", "c"}, ", "), "a, b, c");

    // The split is at the first '='. Text with no '=' gives two empty strings, not the text as the
    // key.
    EXPECT_EQ(zqs::splitIntoKeyValue("a=b=c"), std::make_pair(std::string("a"), std::string("b=c")));
    EXPECT_EQ(zqs::splitIntoKeyValue("=v"), std::make_pair(std::string(), std::string("v")));
    EXPECT_EQ(zqs::splitIntoKeyValue("novalue"), std::make_pair(std::string(), std::string()));

    // The part before the first '/' is returned, and the rest stays in the argument. A leading
    // slash gives an empty head, and a path with no slash is returned whole and leaves the
    // argument empty.
    std::string path = "a/b/c";
    EXPECT_EQ(zqs::carCdrPath(path), "a");
    EXPECT_EQ(path, "b/c");
    path = "/x";
    EXPECT_EQ(zqs::carCdrPath(path), "");
    EXPECT_EQ(path, "x");
    path = "last";
    EXPECT_EQ(zqs::carCdrPath(path), "last");
    EXPECT_EQ(path, "");

    // A '/' is appended only when it is missing; an empty string stays empty.
    EXPECT_EQ(zqs::addTrailingBackslash(""), "");
    EXPECT_EQ(zqs::addTrailingBackslash("/a"), "/a/");
    EXPECT_EQ(zqs::addTrailingBackslash("/a/"), "/a/");
    EXPECT_EQ(zqs::getTempDir(), "/tmp/");
}

TEST(BaseTest, splitString) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        bool trimTokens;
        V expected;
    };
    // n separators give n+1 tokens, except that "" gives none. A trailing separator adds an empty
    // token, and an escaped separator stays in its token without the backslash. Trimming happens
    // only when asked for, and it keeps empty tokens.
    const Case cases[] = {
        {"", false, {}},
        {",", false, {"", ""}},
        {"a,b,", false, {"a", "b", ""}},
        {",a,,b", false, {"", "a", "", "b"}},
        {"a\\,b,c", false, {"a,b", "c"}},
        {"a\\,", false, {"a,"}},
        {" a , b ,   ", true, {"a", "b", ""}},
        {" a , b ", false, {" a ", " b "}},
        {"abc", false, {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zqs::splitString(c.text, ',', c.trimTokens), c.expected) << c.text;
}

TEST(BaseTest, utf8TruncationAndRepair) {
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    struct Case {
        std::string text;
        unsigned int maxBytes;
        std::string expected;
    };
    // The cut backs up to before the lead byte of a sequence that does not fit. "a" plus the euro
    // needs 4 bytes to keep the euro. Text that already fits comes back unchanged, even if
    // invalid. An embedded NUL ends the text, and continuation bytes with no lead byte give an
    // empty string.
    const Case cases[] = {
        {"a" + euro, 0, ""},
        {"a" + euro, 1, "a"},
        {"a" + euro, 2, "a"}, // cut after the lead byte
        {"a" + euro, 3, "a"}, // cut after the second byte
        {"a" + euro + "b", 4, "a" + euro},
        {"a\xC3\xA9z", 3, "a\xC3\xA9"},
        {"ab\xFF\xFE", 9, "ab\xFF\xFE"}, // fits: unchanged, even invalid
        {std::string("a\0bc", 4), 3, "a"},
        {"\x80\x80\x80x", 2, ""}, // no lead byte at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(zqs::truncateUTF8String(c.text, c.maxBytes), c.expected) << c.text << " " << c.maxBytes;

    // Valid text passes unchanged with nothing logged. Invalid text is replaced by an empty
    // string, with one error under "base" that starts with the raw input.
    zqTest::LogCapture capture;
    EXPECT_EQ(zqs::fixUtf8("gr\xC3\xBC\xC3\x9F " + euro), "gr\xC3\xBC\xC3\x9F " + euro);
    EXPECT_EQ(zqs::fixUtf8(""), "");
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_EQ(zqs::fixUtf8("\xFF"), "");
    const auto entries = capture.entries("base");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, zq::LogSeverity::error);
    EXPECT_EQ(entries[0].text.rfind("Clearing invalid UTF-8 string. s:\xFF ", 0), 0u);
    // The shared converter recovers after a failure.
    EXPECT_EQ(zqs::fixUtf8("ok"), "ok");
}

TEST(BaseTest, escaping) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The five markup characters become entities. Tab, LF and CR stay as they are, and other
    // control bytes become decimal references padded to two digits. An embedded NUL ends the
    // output, and valid multi-byte UTF-8 passes through.
    const Case cases[] = {
        {"<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;"},
        {"a\tb\nc\rd", "a\tb\nc\rd"},
        {"\x01 \x1F \x7F", "&#01; &#31; &#127;"},
        {"end\x02", "end&#02;"},
        {std::string("ab\0<c", 5), "ab"},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
    };
    zqTest::LogCapture capture;
    for (const auto& c : cases)
        EXPECT_EQ(zqs::XMLStringEscape(c.text), c.expected) << c.text;
    EXPECT_TRUE(capture.entries().empty());
    // Invalid UTF-8 empties the whole result and logs one warning under "System" that quotes the
    // input.
    EXPECT_EQ(zqs::XMLStringEscape("a\xC3<"), "");
    const auto entries = capture.entries("System");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, zq::LogSeverity::warning);
    EXPECT_EQ(entries[0].text, "cleared out invalid UTF-8 string a\xC3< ");

    // Letters, '~', '-', '.' and '_' stay as they are. A blank, '/', each byte of a multi-byte
    // character and NUL become uppercase %XX.
    EXPECT_EQ(zqs::urlEncode("a b/\xC3\xBC~-._"), "a%20b%2F%C3%BC~-._");
    EXPECT_EQ(zqs::urlEncode(std::string("a\0b", 3)), "a%00b");
}

// Content comes back byte for byte, NUL and 0xFF included. A failure message carries the path and
// the system's reason.
TEST(BaseTest, files) {
    zqTest::TempDir dir;
    const std::string binary("x\0\xFF\n", 4);
    dir.write("f", binary);
    EXPECT_EQ(zqs::readFile(dir.file("f")), binary);
    dir.write("empty", "");
    EXPECT_EQ(zqs::readFile(dir.file("empty")), "");
    const std::string missing = dir.file("missing");
    EXPECT_EQ(failureOf([&] { zqs::readFile(missing); }),
              "Failed to read file:" + missing + " e.what():No such file or directory");
    // Neither waits on a pipe nor reads a directory.
    zqTest::makeFifo(dir.file("pipe"));
    std::filesystem::create_directory(dir.file("directory"));
    // failureWithin limits each call to five seconds, so a readFile that blocked on the FIFO would
    // fail the test instead of hanging it.
    for (const std::string& path : {dir.file("pipe"), dir.file("directory")})
        EXPECT_EQ(zqTest::failureWithin([&] { zqs::readFile(path); }, std::chrono::seconds(5), path),
                  "Failed to read file:" + path + " e.what():Not a regular file.");

    // Both report with a bool rather than an exception, and a missing file gives false.
    EXPECT_TRUE(zqs::rwAccess(dir.file("f")));
    EXPECT_FALSE(zqs::rwAccess(missing));
    EXPECT_TRUE(zqs::syncFile(dir.file("f")));
    EXPECT_FALSE(zqs::syncFile(missing));
    // Opens fine, but a character device cannot be flushed: that is a failure, not a success.
    EXPECT_FALSE(zqs::syncFile("/dev/null"));
}

TEST(BaseTest, properties) {
    // Repeated keys are kept in order. unset removes every entry with that key, since "a" vanishes
    // entirely. get with a default returns a reference to the caller's own default object. A copy
    // is independent, and an empty list prints as "".
    zqs::Properties properties{{"a", "1"}, {"b", "2"}, {"a", "3"}};
    EXPECT_EQ(properties.get("a"), "1"); // the first of repeated keys
    EXPECT_TRUE(properties.has("b"));
    EXPECT_FALSE(properties.has("c"));
    const std::string def = "d";
    EXPECT_EQ(&properties.get("c", def), &def);
    EXPECT_EQ(properties.get("b", def), "2");
    EXPECT_EQ(failureOf([&] { properties.get("c"); }), "could not find value for 'c' in properties");
    properties.set("b", "x\"y");
    properties.unset("a");
    properties.unset("nothing");
    EXPECT_EQ(properties.toString(), "\"b\":\"x\"y\"");
    const zqs::Properties copy = properties;
    properties.set("c", "3");
    EXPECT_FALSE(copy.has("c"));
    std::ostringstream os;
    os << copy;
    EXPECT_EQ(os.str(), copy.toString());
    EXPECT_EQ(zqs::Properties().toString(), "");
}

} // namespace
