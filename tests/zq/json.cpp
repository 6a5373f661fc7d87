#include "zq/json.h"

#include "zq/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

std::string parseFailure(const char* text) {
    try {
        zq::parseJsonFragment(text);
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
