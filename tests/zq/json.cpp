#include "zq/json.h"

#include "zq/exception.h"
#include "zq/reflect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

template <class Text>
std::string parseFailure(const Text& text, zq::JsonSyntax syntax = zq::JsonSyntax::strict) {
    try {
        zq::parseJsonFragment(text, syntax);
    } catch (const zq::Exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(JsonFragment, ParsesAndRendersCompactly) {
    EXPECT_EQ(zq::parseJsonFragment("null"), nullptr);
    EXPECT_EQ(zq::toJson(nullptr), "null");
    EXPECT_EQ(zq::toJson(zq::parseJsonFragment(" { \"a\" : [ 1 , true , \"x\" ] } ")), R"({"a":[1,true,"x"]})");
    EXPECT_EQ(zq::toJson(zq::parseJsonFragment("\"s\"")), "\"s\"");
    EXPECT_EQ(zq::toJson(zq::parseJsonFragment("12")), "12");
}

TEST(JsonFragment, ParseFailuresCarryTheTokenerDescription) {
    for (const char* text : {" null", "null ", "{", "", "[1,", "nul"}) {
        const std::string failure = parseFailure(text);
        EXPECT_THAT(failure, StartsWith("Failed to parse json. ")) << "'" << text << "'";
        EXPECT_THAT(failure, HasSubstr(" condition:object ")) << "'" << text << "'";
    }
    // json-c yields no object for a padded null and calls that a success.
    EXPECT_THAT(parseFailure(" null"), StartsWith("Failed to parse json. success condition:object"));
}

// Texts from outside are read strictly by RFC 8259; json-c's leniency stays for the system's own
// stored files. Strict reading closes what json-c's own strict mode still lets through.
TEST(JsonFragment, StrictReadingTakesExactlyJson) {
    struct Case {
        const char* text;
        bool strict;
        bool lenient;
    };
    const Case cases[] = {
        // JSON, read by both
        {"[0,-0,1.5,-0.0e+00,1E5,2e-3,1e400,12345678901234567890]", true, true},
        {" \t\r\n{\"\":{},\"a\":[[],{},null,true,false]} \n", true, true},
        {R"(["\u0000\ud83d\ude00","\ud83d","\"\\\/\b\f\n\r\t"])", true, true},
        {"[\"\xc3\xa9\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f'\"]", true, true}, // raw UTF-8 up to U+10FFFF, DEL
        {"-1.5", true, true},
        {"true", true, true},
        {"\"s\"", true, true},
        // numbers that are not JSON
        {"[01]", false, true},
        {"[00]", false, true},
        {"[-01]", false, true},
        {"[-.5]", false, true},
        {"[1.]", false, true},
        {"[1.e5]", false, true},
        {"[01e]", false, true},
        {"[1e+]", false, true},
        {"[NaN]", false, true},
        {"[Infinity]", false, true},
        {"[-Infinity]", false, true},
        {"NaN", false, true},
        {"[nan]", false, true},
        {"[True]", false, true},
        // other leniency
        {"[1,]", false, true},
        {"{\"a\":1,}", false, true},
        {"[1 /* c */]", false, true},
        {"['a']", false, true},
        {"{'a':1}", false, true},
        {"[1] x", false, true},
        {"{}{}", false, true},
        {"[\"a\tb\"]", false, true},
        {"[\"a\x01\"]", false, true},
        // bytes that are no UTF-8: stray, overlong, a surrogate, above U+10FFFF, cut short
        {"[\"\xff\"]", false, true},
        {"[\"\xc0\x80\"]", false, true},
        {"[\"\xed\xa0\x80\"]", false, true},
        {"[\"\xf4\x90\x80\x80\"]", false, true},
        {"[\"\xe2\x82\"]", false, true},
        // read by neither
        {"[.5]", false, false},
        {"[\"\\x41\"]", false, false},
        {"{a:1}", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string strict = parseFailure(c.text);
        EXPECT_EQ(strict == "no exception", c.strict) << strict;
        if (!c.strict) {
            EXPECT_THAT(strict, StartsWith("Failed to parse json. "));
        }
        const std::string lenient = parseFailure(c.text, zq::JsonSyntax::lenient);
        EXPECT_EQ(lenient == "no exception", c.lenient) << lenient;
        // The same text handed over with its length reads the same.
        EXPECT_EQ(parseFailure(std::string(c.text)), strict);
        EXPECT_EQ(parseFailure(std::string(c.text), zq::JsonSyntax::lenient), lenient);
    }
    // Refusals that json-c's strict mode would not make carry its description of the token.
    EXPECT_THAT(parseFailure("[-.5]"), StartsWith("Failed to parse json. number expected condition:object "));
    EXPECT_THAT(parseFailure("[\"\xc0\x80\"]"), StartsWith("Failed to parse json. invalid utf-8 string "));
    EXPECT_THAT(parseFailure("[\"a\tb\"]"), StartsWith("Failed to parse json. invalid string sequence "));
    // What strict reading takes is written back unchanged.
    const char* exact = R"({"a":[0,-0.0e+00,1E5,1e400],"b":"\u0000😀\/"})";
    EXPECT_EQ(zq::toJson(zq::parseJsonFragment(exact)), exact);
}

// json-c stops at a NUL byte, so text from outside that holds one is refused whole, however complete
// the JSON before it.
TEST(JsonFragment, TextWithItsLengthFailsOnANulByteInside) {
    using namespace std::string_literals;
    for (const std::string& text : {"{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0"s, "12\0"s, "[\"a\0b\"]"s, "\0"s, "null\0"s}) {
        SCOPED_TRACE(testing::PrintToString(text));
        for (const zq::JsonSyntax syntax : {zq::JsonSyntax::strict, zq::JsonSyntax::lenient})
            EXPECT_THAT(parseFailure(text, syntax), StartsWith("Failed to parse json. unexpected character "));
        EXPECT_THROW(zq::fromJson<zq::JsonFragment>(text), zq::Exception);
    }
}

// json-c writes non-finite doubles as bare NaN and Infinity and string bytes as they are; the text
// is JSON all the same.
TEST(JsonFragment, RenderedTextIsAlwaysJson) {
    auto array = [](std::initializer_list<json_object*> items) {
        json_object* a = json_object_new_array();
        for (json_object* item : items)
            json_object_array_add(a, item);
        return zq::makeJsonFragment(a);
    };
    const double inf = std::numeric_limits<double>::infinity();
    json_object* object = json_object_new_object();
    json_object_object_add(object, "NaN", json_object_new_string("Infinity -Infinity NaN"));
    json_object_object_add(object, "n", json_object_new_double(-inf));
    const struct {
        zq::JsonFragment fragment;
        const char* text;
    } cases[] = {
        {array({json_object_new_double(std::nan("")), json_object_new_double(inf), json_object_new_double(-inf),
                json_object_new_double(-1.5), json_object_new_int(-2)}),
         "[null,null,null,-1.5,-2]"},
        {zq::makeJsonFragment(object), R"({"NaN":"Infinity -Infinity NaN","n":null})"},
        {array({json_object_new_string("\xff"), json_object_new_string("a\xe2\x82z"),
                json_object_new_string("\xed\xa0\x80"), json_object_new_string("\xc3\xa9\xf0\x9f\x98\x80")}),
         "[\"\xef\xbf\xbd\",\"a\xef\xbf\xbdz\",\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"\xc3\xa9\xf0\x9f\x98\x80\"]"},
    };
    for (const auto& c : cases) {
        const std::string text = zq::toJson(c.fragment);
        EXPECT_EQ(text, c.text);
        EXPECT_NO_THROW(zq::parseJsonFragment(text.c_str())) << text;
    }
}

TEST(JsonFragment, EqualityIsDeep) {
    auto j = [](const char* text) { return zq::parseJsonFragment(text); };
    struct Case {
        zq::JsonFragment a;
        zq::JsonFragment b;
        bool equal;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},
        {nullptr, j("{}"), false},
        {j("{}"), nullptr, false},
        {j(R"({"a":1,"b":[2,{"c":null}]})"), j(R"({"b":[2,{"c":null}],"a":1})"), true},
        {j(R"({"a":1})"), j(R"({"a":1,"b":2})"), false},
        {j("[1,2]"), j("[2,1]"), false},
        {j(R"("x")"), j(R"("y")"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a << " == " << c.b;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.a << " != " << c.b;
    }
}

TEST(JsonFragment, PrintsItsCompactText) {
    const zq::JsonFragment fragment = zq::parseJsonFragment(R"({ "a": "b/c" })");
    std::ostringstream os;
    os << fragment;
    EXPECT_EQ(os.str(), R"({"a":"b\/c"})");
    EXPECT_EQ(zq::str(fragment), os.str());
    EXPECT_EQ(zq::strArgs("v ", zq::JsonFragment()), "v null");
}

TEST(JsonFragment, MakeTakesOverTheReference) {
    json_object* object = json_object_new_object();
    json_object_get(object); // one reference for the test, one for the fragment
    {
        const zq::JsonFragment fragment = zq::makeJsonFragment(object);
        EXPECT_EQ(fragment.get(), object);
    }
    EXPECT_EQ(json_object_put(object), 1); // freed now: the fragment let go of its own
    EXPECT_EQ(zq::makeJsonFragment(nullptr), nullptr);
}

TEST(JsonFragment, SharedObjectsRenderSafelyFromSeveralThreads) {
    const zq::JsonFragment shared = zq::parseJsonFragment(R"({"a":[1,2,3],"b":{"c":"d"}})");
    const std::string expected = zq::toJson(shared);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                if (zq::toJson(shared) != expected)
                    ++mismatches[t];
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

} // namespace
