/*
 * Tests zq reflection of records declared with ZQ_REFLECT and enums declared with ZQ_ENUM. It
 * covers conversion to a json-c fragment and to JSON text, reading back with fromJson, stream
 * printing, member-wise equality and failure texts. Writing leaves out members equal to their
 * value-initialised value, while reading starts from the record's own defaults, as the Defaults
 * cases show. Failures raised while reading end with the member path, innermost member first,
 * followed by any log contexts the caller holds.
 */
#include "zq/reflect.h"

#include "zq/date-time.h"
#include "zq/log.h"

#include "support/log-capture.h"

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace reflectTest {

enum class Color { none = 0, red = 1, green = 2 };
// Each pair maps a value to its text. A value with no pair writes as an empty string, and an
// unknown text reads as Color::none instead of failing.
ZQ_ENUM(Color, "reflectTest::Color", {Color::none, "none"}, {Color::red, "red"}, {Color::green, "green"})

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};
ZQ_REFLECT(Endpoint, address, port)

struct Acceptor {
    Endpoint endpoint;
};
ZQ_REFLECT(Acceptor, endpoint)

struct Server {
    Acceptor acceptor;
};
ZQ_REFLECT(Server, acceptor)

struct Everything {
    std::string text;
    bool flag = false;
    std::int8_t i8 = 0;
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double real = 0;
    float single = 0;
    Color color = Color::none;
    std::chrono::nanoseconds period{};
    std::chrono::system_clock::time_point time;
    std::optional<int> maybe;
    std::vector<std::string> list;
    std::map<std::string, int> table;
    Endpoint endpoint;
    std::vector<Endpoint> endpoints;
    std::map<std::string, std::vector<Endpoint>> groups;
    zq::JsonFragment fragment;
};
ZQ_REFLECT(Everything, text, flag, i8, u8, i16, u16, i32, u32, i64, u64, real, single, color, period, time, maybe,
           list, table, endpoint, endpoints, groups, fragment)

// Defaults of its own that differ from the value-initialised ones.
struct Defaults {
    // Durations are written as seconds in a double, so 60s writes 60.0 and 1ms writes 0.001.
    std::chrono::nanoseconds keepAlivePeriod = 60s;
    double ratio = 1.5;
    std::string name = "dflt";
    std::optional<int> maybe;
    Color color = Color::red;
};
ZQ_REFLECT(Defaults, keepAlivePeriod, ratio, name, maybe, color)

struct Texts {
    std::vector<std::string> list;
    std::map<std::string, std::string> table;
};
ZQ_REFLECT(Texts, list, table)

struct Sizes {
    std::int8_t i8 = 0;
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    char c = 0;
};
ZQ_REFLECT(Sizes, i8, u8, i16, u16, i32, u32, u64, c)

struct Timed {
    std::chrono::system_clock::time_point at;
};
ZQ_REFLECT(Timed, at)

struct Empty {};
// A record with no members still reads only from a JSON object, and ignores every member it is
// given.
ZQ_REFLECT(Empty)

struct Outer {
    struct Inner {
        int a = 0;
    };
    Inner inner;
};
ZQ_REFLECT(Outer::Inner, a)
ZQ_REFLECT(Outer, inner)

// A derived record is not read through its base's member list.
struct Derived : Endpoint {};

} // namespace reflectTest

namespace {

using namespace reflectTest;

// Parses the expected text into a fragment, so comparisons are between JSON values and the line
// breaks in expected texts do not matter.
zq::JsonFragment json(const char* text) {
    return zq::parseJsonFragment(text);
}

template <class T>
std::string printed(const T& record) {
    std::ostringstream os;
    os << record;
    return os.str();
}

using zqTest::failureOf;

Everything everything() {
    Everything e;
    e.text = std::string("a/b \"q\"\n\0z", 10);
    e.flag = true;
    // Each integer sits at its type's limit, so the round trip shows that no value is narrowed or
    // has its sign flipped.
    e.i8 = -128;
    e.u8 = 255;
    e.i16 = -32768;
    e.u16 = 65535;
    e.i32 = std::numeric_limits<std::int32_t>::min();
    e.u32 = std::numeric_limits<std::uint32_t>::max();
    e.i64 = std::numeric_limits<std::int64_t>::min();
    e.u64 = std::numeric_limits<std::uint64_t>::max();
    e.real = 0.1;
    e.single = 2.5f;
    e.color = Color::green;
    e.period = 1500ms;
    // The time is a count of milliseconds since the epoch, so the written time keeps the .123
    // fraction.
    e.time = std::chrono::system_clock::time_point(1612345678123ms);
    e.maybe = 0;
    e.list = {"", "x"};
    e.table = {{"a", 0}, {"b", 2}};
    e.endpoint = {"127.0.0.1", 8089};
    // The first endpoint is all defaults and writes as {} inside the array, because array elements
    // are written even when empty.
    e.endpoints = {{}, {"h", 1}};
    e.groups = {{"g", {{"x", 2}}}, {"empty", {}}};
    e.fragment = json(R"({"k":[1,null,"s"]})");
    return e;
}

TEST(Reflect, RoundTripsEveryMemberKind) {
    const Everything original = everything();
    const zq::JsonFragment written = zq::toJsonFragment(original);
    // Map keys come out in the map's sorted order, so empty precedes g. The forward slash in text
    // is written escaped.
    EXPECT_EQ(written, json(R"({"text":"a\/b \"q\"\n\u0000z","flag":true,"i8":-128,"u8":255,"i16":-32768,
        "u16":65535,"i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,
        "real":0.1,"single":2.5,"color":"green","period":1.5,"time":"2021-02-03T09:47:58.123Z","maybe":0,
        "list":["","x"],"table":{"a":0,"b":2},"endpoint":{"address":"127.0.0.1","port":8089},
        "endpoints":[{},{"address":"h","port":1}],"groups":{"empty":[],"g":[{"address":"x","port":2}]},
        "fragment":{"k":[1,null,"s"]}})"))
        << zq::toJson(written);

    // Reading the serialised text back must give an equal record, including the embedded NUL that
    // the size check below counts.
    const Everything read = zq::fromJson<Everything>(zq::toJson(written).c_str());
    EXPECT_EQ(read, original) << read << "\n" << original;
    EXPECT_EQ(read.text.size(), 10u);
}

TEST(Reflect, FragmentMembersAreSharedNotCopied) {
    Everything e;
    e.fragment = json(R"({"k":1})");
    const zq::JsonFragment written = zq::toJsonFragment(e);
    json_object* inner = nullptr;
    // The written tree holds the very json_object of the member, not a deep copy of it.
    ASSERT_TRUE(json_object_object_get_ex(written.get(), "fragment", &inner));
    EXPECT_EQ(inner, e.fragment.get());

    // A fragment read out of a tree keeps its part alive after the tree is gone.
    zq::JsonFragment kept;
    {
        const zq::JsonFragment tree = json(R"({"fragment":{"deep":[1,2]}})");
        kept = zq::fromJson<Everything>(tree.get()).fragment;
    }
    // This read happens after tree's scope has ended, so it works only if kept holds its own
    // reference to the sub-object.
    EXPECT_EQ(zq::toJson(kept), R"({"deep":[1,2]})");
}

struct WriteCase {
    const char* name;
    Defaults record;
    const char* expected;
};

TEST(Reflect, WritesOnlyMembersThatDifferFromTheValueInitialisedValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Writing compares with the value-initialised value, not with Defaults{}. That is why the
    // first case writes every member: 60s, 1.5, "dflt" and red each differ from zero, empty or
    // none.
    const WriteCase cases[] = {
        {"record defaults are written", Defaults{}, R"({"keepAlivePeriod":60.0,"ratio":1.5,"name":"dflt","color":"red"})"},
        {"all at reference", Defaults{0s, 0.0, "", std::nullopt, Color::none}, "{}"},
        {"negative zero left out", Defaults{0s, -0.0, "", std::nullopt, Color::none}, "{}"},
        {"NaN written as null", Defaults{0s, nan, "", std::nullopt, Color::none}, R"({"ratio":null})"},
        {"infinity written as null", Defaults{0s, -inf, "", std::nullopt, Color::none}, R"({"ratio":null})"},
        {"engaged optional zero", Defaults{0s, 0.0, "", 0, Color::none}, R"({"maybe":0})"},
        {"sub-second duration", Defaults{1ms, 0.0, "", std::nullopt, Color::none}, R"({"keepAlivePeriod":0.001})"},
        {"enum without a name", Defaults{0s, 0.0, "", std::nullopt, Color(7)}, R"({"color":""})"},
    };
    for (const WriteCase& c : cases)
        EXPECT_EQ(zq::toJsonFragment(c.record), json(c.expected))
            << c.name << ": " << zq::toJson(zq::toJsonFragment(c.record));

    // Everything{} has every member at its value-initialised value, so both writing and printing
    // give an empty object.
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Everything{})), "{}");
    EXPECT_EQ(printed(Everything{}), "{}");

    // Containers write every element and entry, empty or not.
    const Texts texts{{"", ""}, {{"k", ""}}};
    // Elements and map entries are written even when empty, unlike record members, so positions
    // and keys are kept.
    EXPECT_EQ(zq::toJsonFragment(texts), json(R"({"list":["",""],"table":{"k":""}})"));

    // The epoch is left out, a millisecond later is written.
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Timed{})), "{}");
    EXPECT_EQ(zq::toJsonFragment(Timed{std::chrono::system_clock::time_point(1ms)}),
              json(R"({"at":"1970-01-01T00:00:00.001Z"})"));
}

struct ReadCase {
    const char* input;
    Defaults expected;
};

TEST(Reflect, ReadingStartsFromTheRecordsOwnDefaults) {
    const Defaults dflt;
    // Members that are absent or null keep the Defaults value, and unknown keys are ignored.
    // Numbers may come as strings, so "2" gives 2s. Durations are seconds truncated to the
    // nanosecond tick, so 1e-10 gives 0s. An unknown enum text gives Color::none.
    const ReadCase cases[] = {
        {"{}", dflt},
        {"null", dflt},
        {R"({"keepAlivePeriod":null,"ratio":null,"name":null,"maybe":null,"color":null})", dflt},
        {R"({"unknown":1,"other":{"x":[1]}})", dflt},
        {R"({"keepAlivePeriod":1.5})", Defaults{1500ms, 1.5, "dflt", std::nullopt, Color::red}},
        {R"({"keepAlivePeriod":"2"})", Defaults{2s, 1.5, "dflt", std::nullopt, Color::red}},
        {R"({"keepAlivePeriod":1e-10})", Defaults{0s, 1.5, "dflt", std::nullopt, Color::red}},
        {R"({"keepAlivePeriod":-0.5})", Defaults{-500ms, 1.5, "dflt", std::nullopt, Color::red}},
        {R"({"ratio":3})", Defaults{60s, 3.0, "dflt", std::nullopt, Color::red}},
        {R"({"ratio":"0.25"})", Defaults{60s, 0.25, "dflt", std::nullopt, Color::red}},
        {R"({"maybe":0})", Defaults{60s, 1.5, "dflt", 0, Color::red}},
        {R"({"color":"green"})", Defaults{60s, 1.5, "dflt", std::nullopt, Color::green}},
        {R"({"color":"purple"})", Defaults{60s, 1.5, "dflt", std::nullopt, Color::none}},
    };
    for (const ReadCase& c : cases) {
        const Defaults read = zq::fromJson<Defaults>(c.input);
        EXPECT_EQ(read, c.expected) << c.input << " read as " << read;
    }

    // Inside containers, null reads as the element's value-initialised value, here the empty
    // string.
    const Texts texts = zq::fromJson<Texts>(R"({"list":[null,"a"],"table":{"k":null,"l":"v"}})");
    EXPECT_EQ(texts.list, (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(texts.table, (std::map<std::string, std::string>{{"k", ""}, {"l", "v"}}));
}

struct FailureCase {
    const char* input;
    std::vector<std::string> parts; // in this order in the failure text
};

TEST(Reflect, ReaderFailuresNameTheProblemAndTheMemberPath) {
    // Each failure begins with what was expected and the json type found, then the failed
    // condition. It ends with the member path from innermost to outermost, array indexes and map
    // keys included.
    const FailureCase cases[] = {
        {"[]", {"Expecting json object.", "jsonType:5", "condition:jsonType == json_type_object"}},
        {R"({"text":5})", {"Expecting json string type:3", "condition:type == json_type_string", "/ text"}},
        {R"({"time":5})", {"Expecting json string type:3", "/ time"}},
        {R"({"flag":"yes"})", {"Expecting json boolen. type:6", "condition:type == json_type_boolean", "/ flag"}},
        {R"({"i32":true})",
         {"Expecting json number / string. type:1",
          "condition:type == json_type_string || type == json_type_int || type == json_type_double", "/ i32"}},
        {R"({"real":[]})", {"Expecting json number / string. type:5", "/ real"}},
        {R"({"period":{}})", {"Expecting json number / string. type:4", "/ period"}},
        {R"({"color":1})", {"Expecting json string. jsonType:3", "condition:jsonType == json_type_string", "/ color"}},
        {R"({"list":{}})", {"Expecting json array. jsonType:4", "condition:jsonType == json_type_array", "/ list"}},
        {R"({"list":["a",1]})", {"Expecting json string type:3", "/ 1 / list"}},
        {R"({"table":[]})", {"Expecting json object. jsonType:5", "/ table"}},
        {R"({"table":{"k":true}})", {"Expecting json number / string. type:1", "/ k / table"}},
        {R"({"endpoint":{"port":"70000"}})", {"Narrowing error.", "/ port / endpoint"}},
        {R"({"endpoints":[{},{"port":-1}]})", {"Narrowing error. t:65535 u:-1", "/ port / 1 / endpoints"}},
        {R"({"time":"2009-01-02 09:00:00Z"})", {"Expecting DateTime", "/ time"}},
        {R"({"period":1e300})", {"Narrowing error.", "/ period"}},
    };
    for (const FailureCase& c : cases) {
        const std::string text = failureOf([&] { zq::fromJson<Everything>(c.input); });
        // at advances past each match, so a part is only looked for after the previous one; this
        // checks order as well as presence.
        std::size_t at = 0;
        for (const std::string& part : c.parts) {
            const std::size_t found = text.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.input << ": no \"" << part << "\" in order in: " << text;
            if (found != std::string::npos)
                at = found + part.size();
        }
    }
}

TEST(Reflect, MemberPathEndsTheFailureInnermostFirstAfterwardsNothingIsLeftOnTheStack) {
    const std::string text = failureOf([] { zq::fromJson<Server>(R"({"acceptor":{"endpoint":{"port":70000}}})"); });
    // 70000 does not fit uint16_t. It converts to 70000 - 65536 = 4464, so the static_cast
    // comparison fails and both values appear in the text.
    EXPECT_THAT(text, testing::StartsWith("Narrowing error. t:4464 u:70000 "
                                          "condition:static_cast<U>(t) == u && (t < 0) == (u < 0) "));
    EXPECT_THAT(text, testing::EndsWith("/ port / endpoint / acceptor"));
    // After the failure every member-path context has been popped, so the thread's log context
    // chain is empty again.
    EXPECT_EQ(zq::logContext(), nullptr);

    // The caller's own contexts follow the member path.
    const std::string caller = "outer";
    // The caller's own context stays registered for the rest of this scope, so it is appended
    // after the member path.
    ZQ_LOG_CONTEXT(caller);
    const std::string inner = failureOf([] { zq::fromJson<Server>(R"({"acceptor":{"endpoint":[]}})"); });
    EXPECT_THAT(inner, testing::EndsWith("/ endpoint / acceptor caller:outer"));
}

TEST(Reflect, IntegersMustFitTheirMember) {
    struct Fits {
        const char* input;
        Sizes expected;
    };
    // A fractional number such as 2.9 gives 2, and integers given as strings are parsed. The
    // largest uint64 value reads exactly, even though it exceeds the signed 64-bit range.
    const Fits fits[] = {
        {R"({"u16":65535})", Sizes{0, 0, 0, 65535}},
        {R"({"u16":"8089"})", Sizes{0, 0, 0, 8089}},
        {R"({"u16":2.9})", Sizes{0, 0, 0, 2}},
        {R"({"i8":-128,"u8":255})", Sizes{-128, 255}},
        {R"({"u64":18446744073709551615})", Sizes{0, 0, 0, 0, 0, 0, std::numeric_limits<std::uint64_t>::max()}},
        {R"({"u64":9223372036854775807})", Sizes{0, 0, 0, 0, 0, 0, 9223372036854775807u}},
    };
    for (const Fits& c : fits)
        EXPECT_EQ(zq::fromJson<Sizes>(c.input), c.expected) << c.input;

    // Each second text gives t, the value after conversion to the member's type, and u, the value
    // read. For example, 128 into int8_t gives -128, and 300 into char gives 300 - 256 = 44.
    const std::pair<const char*, const char*> rejected[] = {
        {R"({"u16":70000})", "t:4464 u:70000"},
        {R"({"u16":-1})", "t:65535 u:-1"},
        {R"({"i8":128})", "t:-128 u:128"},
        {R"({"u8":256})", "t:0 u:256"},
        {R"({"i16":-32769})", "t:32767 u:-32769"},
        {R"({"u32":-1})", "t:4294967295 u:-1"},
        {R"({"i32":2147483648})", "t:-2147483648 u:2147483648"},
        {R"({"u64":-1})", "t:18446744073709551615 u:-1"},
        {R"({"c":300})", "t:44 u:300"},
    };
    for (const auto& [input, values] : rejected) {
        const std::string text = failureOf([&] { zq::fromJson<Sizes>(input); });
        EXPECT_THAT(text, testing::StartsWith(std::string("Narrowing error. ") + values + " condition:")) << input;
    }
}

TEST(Reflect, RedactedReadingLeavesTheValuesOutOfFailures) {
    // While redaction lives, values taken from the input are left out of failure texts, so neither
    // 70000 nor the time text appears.
    zq::detail::JsonValueRedaction redaction;
    const std::string narrowing = failureOf([] { zq::fromJson<Endpoint>(R"({"port":70000})"); });
    EXPECT_THAT(narrowing, testing::StartsWith("Narrowing error. condition:"));
    EXPECT_THAT(narrowing, testing::Not(HasSubstr("70000")));
    const std::string time = failureOf([] { zq::fromJson<Timed>(R"({"at":"secret-1900"})"); });
    EXPECT_THAT(time, HasSubstr("Expecting DateTime"));
    EXPECT_THAT(time, testing::Not(HasSubstr("secret")));

    // The unknown enum text is read with the zqEnum channel raised to debug, so any log about it
    // is captured; none of those logs may contain the text.
    zq::enumLogChannel();
    zqTest::LogCapture capture;
    capture.raise("zqEnum", zq::LogSeverity::debug);
    EXPECT_EQ(zq::fromJson<Defaults>(R"({"color":"secret"})").color, Color::none);
    EXPECT_FALSE(capture.contains("secret"));
}

TEST(Reflect, PrintsTheReflectedText) {
    EXPECT_EQ(printed(Endpoint{"127.0.0.1", 8089}), R"({"address":127.0.0.1,"port":8089})");
    // Port 0 equals the value-initialised value, so it is left out of printing as well as writing.
    EXPECT_EQ(printed(Server{{{"h", 0}}}), R"({"acceptor":{"endpoint":{"address":h}}})");

    Everything e;
    e.flag = true;
    e.i8 = 65;
    e.real = 1.0 / 3;
    e.color = Color::green;
    e.period = 1500ms;
    e.time = std::chrono::system_clock::time_point(1ms);
    e.maybe = 0;
    e.list = {"a", "b"};
    e.table = {{"k", 1}, {"l", 2}};
    e.fragment = json(R"({"x":"y"})");
    // Printing writes a bool as 1, an int8_t as a number (65, not A) and a double at the stream's
    // default precision. Strings and enums print unquoted, maps as (key,value) pairs, and a
    // fragment as its JSON text.
    EXPECT_EQ(printed(e), R"({"flag":1,"i8":65,"real":0.333333,"color":green,"period":1.5,)"
                          R"("time":1970-01-01T00:00:00.001Z,"maybe":0,"list":[a,b],"table":[(k,1),(l,2)],)"
                          R"("fragment":{"x":"y"}})");
    EXPECT_EQ(zq::str(Endpoint{"a", 1}), R"({"address":a,"port":1})");
}

TEST(Reflect, EqualityIsMemberWise) {
    const Everything a = everything();
    Everything b = everything();
    // a and b hold separately parsed fragments yet compare equal, so fragment members compare by
    // content rather than by pointer.
    EXPECT_EQ(a, b);
    b.endpoints[1].port = 2;
    EXPECT_NE(a, b);
    b = everything();
    b.fragment = json(R"({"k":[1,null,"t"]})");
    EXPECT_NE(a, b);
}

TEST(Reflect, EmptyAndNestedRecords) {
    EXPECT_EQ(zq::toJsonFragment(Outer{{3}}), json(R"({"inner":{"a":3}})"));
    EXPECT_EQ(zq::fromJson<Outer>(R"({"inner":{"a":4}})").inner.a, 4);
    // Derived inherits Endpoint's members but has no ZQ_REFLECT of its own, so it does not count
    // as a reflected record.
    static_assert(!zq::detail::IsReflected<Derived>::value);

    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Empty{})), "{}");
    EXPECT_EQ(printed(Empty{}), "{}");
    // Unknown members are ignored, but the input must still be an object, as the next line checks.
    EXPECT_EQ(Empty{}, zq::fromJson<Empty>(R"({"x":1})"));
    EXPECT_THAT(failureOf([] { zq::fromJson<Empty>("[]"); }), testing::StartsWith("Expecting json object."));
}

TEST(Reflect, PrimitiveValue) {
    using P = zq::JsonPrimitive;
    // An empty primitive writes as no fragment at all (nullptr), and so does a NaN.
    EXPECT_EQ(zq::toJsonFragment(P{}), nullptr);
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(P{std::string("a")})), R"("a")");
    EXPECT_EQ(zq::toJsonFragment(P{2.5}), json("2.5"));
    EXPECT_EQ(zq::toJsonFragment(P{std::nan("")}), nullptr);
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(P{true})), "true");

    EXPECT_EQ(zq::fromJson<P>("null"), P{});
    // JSON integers are read as doubles, so 3 gives P{3.0}.
    EXPECT_EQ(zq::fromJson<P>("3"), P{3.0});
    EXPECT_EQ(zq::fromJson<P>("3.5"), P{3.5});
    EXPECT_EQ(zq::fromJson<P>("false"), P{false});
    EXPECT_EQ(zq::fromJson<P>(R"("s")"), P{std::string("s")});
    EXPECT_THAT(failureOf([] { zq::fromJson<P>("[1]"); }), testing::StartsWith("Expecting json primitive value. type:5"));
    EXPECT_THAT(failureOf([] { zq::fromJson<P>("{}"); }), testing::StartsWith("Expecting json primitive value. type:4"));
}

TEST(Reflect, TopLevelValuesOfEveryKind) {
    // Top-level values follow the same rules as members. A null in the array gives 0, and a NaN
    // duration writes as no fragment.
    EXPECT_EQ(zq::fromJson<std::vector<int>>("[1,null,3]"), (std::vector<int>{1, 0, 3}));
    EXPECT_EQ(zq::fromJson<std::optional<int>>("null"), std::nullopt);
    EXPECT_EQ(zq::fromJson<std::string>("null"), "");
    EXPECT_EQ(zq::fromJson<Color>(R"("red")"), Color::red);
    EXPECT_EQ(zq::fromJson<zq::JsonFragment>("null"), nullptr);
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(std::vector<std::optional<int>>{1, std::nullopt})), "[1,null]");
    EXPECT_EQ(zq::toJsonFragment(std::map<std::string, Endpoint>{{"a", {}}}), json(R"({"a":{}})"));
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Color::green)), R"("green")");
    EXPECT_EQ(zq::toJsonFragment(std::chrono::duration<double>(NAN)), nullptr);
}

} // namespace
