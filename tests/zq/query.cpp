/*
 * Checks the URL query helpers. urlDecode turns '+' into a space and percent escapes into bytes.
 * urlEncode escapes every byte except letters, digits and "_.-~". tryHttpQueryArg and httpQueryArg
 * look up an argument by its exact, case-sensitive name and decode its value.
 */
#include "zq/query.h"

#include "zq/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::StartsWith;

namespace {

TEST(Query, UrlDecode) {
    // A trailing "%", or one followed by a single character, is dropped; the other rows fix what
    // escapes with non-hex digits decode to.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a+b%21", "a b!"},
        {"100%", "100"},
        {"%4", ""},
        {"%4g", std::string(1, '\x40')},
        {"%zz", std::string(1, '\0')},
        {"%c3%A9", "\xc3\xa9"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, zq::urlDecode(c.in));
    }
}

TEST(Query, UrlEncode) {
    EXPECT_EQ("a%20b~", zq::urlEncode("a b~"));
    EXPECT_EQ("%2F", zq::urlEncode("/"));
    // The explicit length 12 keeps the embedded NUL, which the C-string constructor would stop at;
    // it comes out as %00.
    EXPECT_EQ("Az09_.-~%C3%A9%00%25", zq::urlEncode(std::string("Az09_.-~\xc3\xa9\0%", 12)));
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += char(i);
        return s;
    }();
    // A round trip over all 256 byte values shows each byte survives encoding and decoding
    // unchanged.
    EXPECT_EQ(all, zq::urlDecode(zq::urlEncode(all)));
}

// Names match whole keys: "a" finds neither "xa" nor "ab". A key without "=" counts as absent,
// while "a=" gives an empty value.
TEST(Query, FindsTheArgumentByWholeName) {
    const struct {
        std::string query;
        std::string name;
        std::optional<std::string> value;
    } cases[] = {
        {"a=1&b=2&ab=3", "b", "2"},
        {"a=1&b=2&ab=3", "ab", "3"},
        {"a=1&b=2&ab=3", "a", "1"},
        {"a=1&b=2&ab=3", "c", std::nullopt},
        {"xa=1", "a", std::nullopt},
        {"a=&b=2", "a", ""},
        {"a=x+y%26z&b=2", "a", "x y&z"},
        {"A=1", "a", std::nullopt},
        {"a", "a", std::nullopt},
        {"", "a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " " + c.name);
        EXPECT_EQ(c.value, zq::tryHttpQueryArg(c.query, c.name));
    }
}

TEST(Query, RequiredArgument) {
    EXPECT_EQ("2", zq::httpQueryArg("a=1&b=2", "b"));
    try {
        zq::httpQueryArg("a=1&b=2", "c");
        FAIL();
    } catch (const zq::Exception& e) {
        // StartsWith, because the message ends with the throw location.
        EXPECT_THAT(e.what(), StartsWith("Http query argument not found. name:c query:a=1&b=2 "));
    }
}

} // namespace
