/*
 * Checks the backend message types against their JSON and printed forms. Test tables drive
 * reading, writing and round-tripping for each envelope member and for the second envelope format.
 * Other tests cover which values are left out when written, how durations from outside are
 * bounded, how read errors name the key path, nesting and size limits, masking of the secret when
 * printed, and member-wise equality. Small helpers build messages and produce the printed form
 * (operator<<) and the written JSON of a single member type.
 */
#include "zq-backend/message.h"

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace zqBackend {
namespace {

using zqTest::failureOf;

// The printed form differs from JSON: strings are unquoted and the secret is masked, as the tests
// below show.
template <class T>
std::string printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

template <class T>
std::string written(const T& value) {
    // Writes a member type on its own, without the envelope around it.
    return zq::toJson(zq::toJsonFragment(value));
}

Message with(Ping ping) {
    Message m;
    m.ping = std::move(ping);
    return m;
}

// Only the method is set; every other field stays value-initialised, so it is left out of the
// written args.
zqApi::HttpArgs getArgs() {
    zqApi::HttpArgs args;
    args.method = zqApi::HttpMethod::GET;
    return args;
}

struct Case {
    const char* read;      // a text that arrives
    Message message;       // what it reads as
    const char* written;   // what that message is written as
};

// The written form of a read message reads back as the same message.
void expectCase(const Case& c) {
    SCOPED_TRACE(c.read);
    // Three checks per case: the arriving text reads as the expected message, the message writes
    // as the exact text, and that text reads back as the same message.
    const Message read = zq::fromJson<Message>(c.read);
    EXPECT_EQ(read, c.message) << read;
    // This is an exact string comparison, so key order, escaping of slashes as \/ and number
    // formatting all matter; for example, a timeout read as 600 is written as 600.0.
    EXPECT_EQ(zq::toJson(c.message), c.written);
    EXPECT_EQ(zq::fromJson<Message>(c.written), c.message);
}

TEST(Message, ExamplesReadAndWrite) {
    Message authenticate;
    authenticate.authenticate = Authenticate{"c1", "s3cret", "a1", "", ""};
    Message emptyAuthenticate;
    emptyAuthenticate.authenticate.emplace();
    Message authenticated;
    authenticated.authenticated.emplace();
    Message pong;
    pong.pong = Pong{"7"};
    Message request;
    request.request = Request{"r1", "/v1/apartment/test", getArgs()};
    Message response;
    response.response = Response{"r1", zqApi::HttpResult{200, {}, {}}};
    Message event;
    event.event = Event{"test", "/x", zq::parseJsonFragment(R"({"n":1})")};
    Message subscribe;
    subscribe.subscribe = Subscribe{"test", 600s};
    Message close;
    close.close = Close{"maintenance", 300s, false};
    Message pingAndPong = with(Ping{"1"});
    pingAndPong.pong = Pong{"2"};
    Message emptyClose;
    emptyClose.close.emplace();

    // The table shows several rules. Timeouts read from an integer, a double or a string. A false
    // permanentlyDisconnect is not written. A null envelope or null member reads as no message.
    // Unknown keys, at either level, are dropped. A null id reads as an empty id.
    const Case cases[] = {
        {R"({"ping":{"id":"7"}})", with(Ping{"7"}), R"({"ping":{"id":"7"}})"},
        {R"({"pong":{"id":"7"}})", pong, R"({"pong":{"id":"7"}})"},
        {R"({"authenticated":{}})", authenticated, R"({"authenticated":{}})"},
        {R"({"authenticate":{"client":"c1","secret":"s3cret","apartmentId":"a1"}})", authenticate,
         R"({"authenticate":{"client":"c1","secret":"s3cret","apartmentId":"a1"}})"},
        {R"({"authenticate":{}})", emptyAuthenticate, R"({"authenticate":{}})"},
        {R"({"request":{"id":"r1","path":"\/v1\/apartment\/test","args":{"method":"GET"}}})", request,
         R"({"request":{"id":"r1","path":"\/v1\/apartment\/test","args":{"method":"GET"}}})"},
        {R"({"response":{"id":"r1","result":{"status":200}}})", response,
         R"({"response":{"id":"r1","result":{"status":200}}})"},
        {R"({"event":{"type":"test","path":"\/x","data":{"n":1}}})", event,
         R"({"event":{"type":"test","path":"\/x","data":{"n":1}}})"},
        {R"({"subscribe":{"type":"test","timeout":600}})", subscribe, R"({"subscribe":{"type":"test","timeout":600.0}})"},
        {R"({"subscribe":{"type":"test","timeout":600.0}})", subscribe, R"({"subscribe":{"type":"test","timeout":600.0}})"},
        {R"({"subscribe":{"type":"test","timeout":"600"}})", subscribe, R"({"subscribe":{"type":"test","timeout":600.0}})"},
        {R"({"close":{"reason":"maintenance","blockedFor":300,"permanentlyDisconnect":false}})", close,
         R"({"close":{"reason":"maintenance","blockedFor":300.0}})"},
        {R"({"close":{}})", emptyClose, R"({"close":{}})"},
        // Envelopes with no member, or with several.
        {"{}", Message{}, "{}"},
        {"null", Message{}, "{}"},
        {R"({"authenticated":null})", Message{}, "{}"},
        {R"({"ping":{"id":"1"},"pong":{"id":"2"}})", pingAndPong, R"({"ping":{"id":"1"},"pong":{"id":"2"}})"},
        {R"({"ping":{"id":"1"},"other":5})", with(Ping{"1"}), R"({"ping":{"id":"1"}})"},
        {R"({"ping":{"id":"1","other":{"x":[1]}}})", with(Ping{"1"}), R"({"ping":{"id":"1"}})"},
        {R"({"ping":{"id":null}})", with(Ping{}), R"({"ping":{}})"},
    };
    for (const Case& c : cases)
        expectCase(c);
}

TEST(Message, ValuesThatCountAndValuesLeftOut) {
    auto readEvent = [](const char* text) { return *zq::fromJson<Message>(text).event; };
    // Falsy but present values such as 0, false, "", {} and [] are kept as data and written back;
    // only JSON null counts as absent.
    for (const char* data : {"0", "false", "\"\"", "{}", "[]"}) {
        SCOPED_TRACE(data);
        const std::string text = std::string(R"({"data":)") + data + "}";
        const Event event = zq::fromJson<Event>(text.c_str());
        ASSERT_TRUE(event.data);
        EXPECT_EQ(written(event), text);
    }
    EXPECT_FALSE(readEvent(R"({"event":{"data":null}})").data);
    // The empty path and the null data are both left out of the written text.
    EXPECT_EQ(written(Event{"t", "", nullptr}), R"({"type":"t"})");

    // Equal content is equal data; no data is not an empty object.
    EXPECT_EQ(readEvent(R"({"event":{"data":{"a":[1,2]}}})"), readEvent(R"({"event":{"data":{"a":[1,2]}}})"));
    // An event with no data is distinct from one whose data is an empty object.
    EXPECT_NE(readEvent(R"({"event":{}})"), readEvent(R"({"event":{"data":{}}})"));

    // The data is shared with the message written, not copied.
    const Event event{"t", "", zq::parseJsonFragment(R"({"n":1})")};
    const zq::JsonFragment fragment = zq::toJsonFragment(event);
    json_object* data = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(fragment.get(), "data", &data));
    // Pointer equality shows that the written fragment refers to the same json_object as the
    // event's data.
    EXPECT_EQ(data, event.data.get());

    // Value-initialised args and result are left out, and read back as such.
    EXPECT_EQ(written(Request{"r", "/p", {}}), R"({"id":"r","path":"\/p"})");
    // Missing args read as value-initialised, so the method is UNKNOWN.
    EXPECT_EQ(zq::fromJson<Request>(R"({"id":"r"})").args.method, zqApi::HttpMethod::UNKNOWN);
    EXPECT_EQ(written(Response{"r", {}}), R"({"id":"r"})");
    EXPECT_EQ(zq::fromJson<Response>(R"({"id":"r"})").result, zqApi::HttpResult{});

    // An empty reason and a zero blockedFor are left out; only the true flag remains.
    EXPECT_EQ(written(Close{"", 0s, true}), R"({"permanentlyDisconnect":true})");
    // Durations are written in seconds as a double, so 1500 ms becomes 1.5.
    EXPECT_EQ(written(Close{"", 1500ms, false}), R"({"blockedFor":1.5})");
    EXPECT_EQ(zq::fromJson<Close>(R"({"blockedFor":"1.5"})").blockedFor, 1500ms);
    // A string that is not a plain number reads as zero rather than failing.
    EXPECT_EQ(zq::fromJson<Subscribe>(R"({"timeout":"10m"})").timeout, 0s);
}

// The second envelope carries request args as a flat string-to-string map rather than as HttpArgs.
TEST(Message, SecondEnvelopeCarriesFlatArguments) {
    MessageV2 weather;
    weather.request = WsRequest{"r2", "/v1/apartment/weather", {{"method", "GET"}, {"k", "v"}}};
    const char* arrived = R"({"request":{"id":"r2","path":"\/v1\/apartment\/weather","args":{"method":"GET","k":"v"}}})";
    EXPECT_EQ(zq::fromJson<MessageV2>(arrived), weather);
    // Entries in ascending byte order of their keys.
    EXPECT_EQ(written(weather), R"({"request":{"id":"r2","path":"\/v1\/apartment\/weather","args":{"k":"v","method":"GET"}}})");
    EXPECT_EQ(printed(weather), R"({"request":{"id":r2,"path":/v1/apartment/weather,"args":[(k,v),(method,GET)]}})");

    EXPECT_EQ(written(WsRequest{"r", "", {}}), R"({"id":"r"})");
    // "B" sorts before "a" because uppercase letters have lower byte values than lowercase ones.
    EXPECT_EQ(written(WsRequest{"", "", {{"B", ""}, {"a", "x"}}}), R"({"args":{"B":"","a":"x"}})");
    // A null arg value reads as an empty string.
    EXPECT_EQ(zq::fromJson<WsRequest>(R"({"args":{"k":null}})").args, (std::map<std::string, std::string>{{"k", ""}}));
    EXPECT_EQ(written(MessageV2{}), "{}");
    EXPECT_NE(weather, MessageV2{});
}

// Durations from the backend: no value leads to undefined behaviour.
TEST(Message, BackendDurationsAreBounded) {
    // Negative and sub-nanosecond values clamp to zero, and values too large for the nanosecond
    // count clamp to its maximum. The whole count 9223372036 s still fits and is kept exactly.
    const struct {
        const char* value;
        std::chrono::nanoseconds timeout;
    } cases[] = {
        {"1.5", 1500ms},
        {"-5", 0s},
        {"-1e300", 0s},
        {"\"-inf\"", 0s},
        {"-0.0", 0s},
        {"1e300", std::chrono::nanoseconds::max()},
        {"\"inf\"", std::chrono::nanoseconds::max()},
        {"1e400", std::chrono::nanoseconds::max()},
        {"9223372036.854775807", std::chrono::nanoseconds::max()},
        {"9223372036", 9223372036s},
        {"1e-12", 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each value goes through both subscribe.timeout and close.blockedFor, so both fields must
        // apply the same bounds.
        const std::string subscribe = std::string(R"({"subscribe":{"timeout":)") + c.value + "}}";
        EXPECT_EQ(zq::fromJson<Message>(subscribe.c_str()).subscribe->timeout, c.timeout);
        const std::string close = std::string(R"({"close":{"blockedFor":)") + c.value + "}}";
        EXPECT_EQ(zq::fromJson<Message>(close.c_str()).close->blockedFor, c.timeout);
    }
    // The saturated count is written, and read back, as itself.
    Message forever;
    forever.close = Close{"", std::chrono::nanoseconds::max(), false};
    // The maximum count must not overflow when written in seconds and read back.
    EXPECT_EQ(zq::fromJson<Message>(zq::toJson(forever).c_str()), forever);
}

TEST(Message, ReaderFailuresNameThePath) {
    // Each case pairs the start of the error text with the key path, listed innermost first.
    const struct {
        const char* text;
        const char* start;
        const char* end;
    } cases[] = {
        {R"({"ping":{"id":7}})", "Expecting json string type:3 condition:type == json_type_string ", "/ id / ping"},
        {R"({"ping":"7"})", "Expecting json object. jsonType:6 condition:jsonType == json_type_object ", "/ ping"},
        {R"({"request":{"id":["r"]}})", "Expecting json string type:5 ", "/ id / request"},
        {R"({"event":{"type":{}}})", "Expecting json string type:4 ", "/ type / event"},
        {R"({"subscribe":{"timeout":true}})",
         "Expecting json number / string. type:1 condition:type == json_type_string || type == json_type_int || "
         "type == json_type_double ",
         "/ timeout / subscribe"},
        {R"({"close":{"blockedFor":true}})", "Expecting json number / string. type:1 ", "/ blockedFor / close"},
        {R"({"close":{"blockedFor":{}}})", "Expecting json number / string. type:4 ", "/ blockedFor / close"},
        {R"({"close":{"blockedFor":NaN}})", "Failed to parse json. unexpected character ", ""},
        {R"({"subscribe":{"timeout":"nan"}})", "Expecting json number / string. type:6 ", "/ timeout / subscribe"},
        {R"({"close":{"permanentlyDisconnect":1}})",
         "Expecting json boolen. type:3 condition:type == json_type_boolean ", "/ permanentlyDisconnect / close"},
        {R"({"close":{"permanentlyDisconnect":"true"}})", "Expecting json boolen. type:6 ",
         "/ permanentlyDisconnect / close"},
        {R"({"request":{"args":{"method":1}}})", "Expecting json string. jsonType:3 ", "/ method / args / request"},
        {R"({"request":{"args":{"headers":{"A":"x"}}}})", "Expecting json array. jsonType:6 ",
         "/ A / headers / args / request"},
        {R"({"response":{"result":{"status":true}}})", "Expecting json number / string. type:1 ",
         "/ status / result / response"},
        {R"({"response":{"result":[]}})", "Expecting json object. jsonType:5 ", "/ result / response"},
        {R"({"authenticate":{"secret":1}})", "Expecting json string type:3 ", "/ secret / authenticate"},
        {"[1]", "Expecting json object. jsonType:5 ", ""},
        {"{\"ping\":", "Failed to parse json. ", ""},
        {"not json", "Failed to parse json. ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string failure = failureOf([&] { zq::fromJson<Message>(c.text); });
        EXPECT_THAT(failure, StartsWith(c.start));
        // Parse failures carry no path, so the path is checked only when the case gives one.
        if (*c.end) {
            EXPECT_THAT(failure, HasSubstr(c.end));
        }
    }

    const struct {
        const char* text;
        const char* start;
        const char* end;
    } v2[] = {
        {R"({"request":{"args":{"k":1}}})", "Expecting json string type:3 ", "/ k / args / request"},
        {R"({"request":{"args":["k"]}})", "Expecting json object. jsonType:5 ", "/ args / request"},
        {R"({"request":{"path":false}})", "Expecting json string type:1 ", "/ path / request"},
    };
    // These cases use EndsWith, so nothing may follow the path.
    for (const auto& c : v2) {
        SCOPED_TRACE(c.text);
        const std::string failure = failureOf([&] { zq::fromJson<MessageV2>(c.text); });
        EXPECT_THAT(failure, StartsWith(c.start));
        EXPECT_THAT(failure, EndsWith(c.end));
    }

    // The caller's own contexts follow the key path.
    const std::string failure = failureOf([] {
        // The context stays alive during the read, so its name is added after the path of the
        // message's own keys.
        zq::detail::MemberContext outer{zq::detail::MemberName{"outer"}};
        zq::fromJson<Message>(R"({"ping":{"id":7}})");
    });
    EXPECT_THAT(failure, EndsWith("/ id / ping / outer"));
}

// Outside input: nesting is bounded by the parser, size only by memory.
TEST(Message, DeepAndLargeTexts) {
    // Nesting 100000 levels deep is rejected by the parser as a parse failure rather than read.
    const std::string deep = R"({"event":{"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    EXPECT_THAT(failureOf([&] { zq::fromJson<Message>(deep.c_str()); }), StartsWith("Failed to parse json. "));

    // Twenty levels are within the limit and round-trip unchanged.
    const std::string nested = R"({"event":{"data":)" + std::string(20, '[') + std::string(20, ']') + "}}";
    EXPECT_EQ(zq::toJson(zq::fromJson<Message>(nested.c_str())), nested);

    // A 1 MiB id is read in full, since size is not limited.
    const std::string id(1 << 20, 'x');
    const std::string large = R"({"ping":{"id":")" + id + R"("}})";
    EXPECT_EQ(zq::fromJson<Message>(large.c_str()).ping->id, id);
}

TEST(Message, PrintedForm) {
    // Printed durations are in seconds without a trailing .0; a false flag is left out and a true
    // one prints as 1.
    EXPECT_EQ(printed(Close{"maintenance", 300s, false}), R"({"reason":maintenance,"blockedFor":300})");
    EXPECT_EQ(printed(Close{"x", 0s, true}), R"({"reason":x,"permanentlyDisconnect":1})");
    EXPECT_EQ(printed(Subscribe{"test", 1500ms}), R"({"type":test,"timeout":1.5})");
    EXPECT_EQ(printed(Message{}), "{}");

    Message m;
    m.authenticated.emplace();
    m.request = Request{"r1", "/v1/apartment/test", getArgs()};
    m.event = Event{"test", "", zq::parseJsonFragment(R"({"n":"a/b"})")};
    // Event data prints as JSON, so its slash stays escaped while the plain string fields do not.
    EXPECT_EQ(printed(m), R"({"authenticated":{},"request":{"id":r1,"path":/v1/apartment/test,"args":{"method":GET}},)"
                          R"("event":{"type":test,"data":{"n":"a\/b"}}})");
    EXPECT_EQ(printed(Response{"r1", zqApi::HttpResult{204, {}, {}}}), R"({"id":r1,"result":{"status":204}})");
}

TEST(Message, PrintedAuthenticateMasksTheSecret) {
    Message m;
    m.authenticate = Authenticate{"client-1", "top-secret-value", "apartment-9", "", ""};
    const std::string text = printed(m);
    // The secret prints as *** whatever its value.
    EXPECT_EQ(text, R"({"authenticate":{"client":client-1,"secret":***,"apartmentId":apartment-9}})");
    EXPECT_THAT(text, Not(HasSubstr("top-secret")));
    EXPECT_EQ(printed(*m.authenticate), R"({"client":client-1,"secret":***,"apartmentId":apartment-9})");
    // Sent as it is, the secret included; an empty secret is not printed at all.
    EXPECT_THAT(zq::toJson(m), HasSubstr(R"("secret":"top-secret-value")"));
    // Empty fields, the secret included, are left out, and the fifth field prints under the key
    // firmwareversion.
    EXPECT_EQ(printed(Authenticate{"c", "", "", "", "fw"}), R"({"client":c,"firmwareversion":fw})");
}

TEST(Message, EqualityIsMemberWise) {
    EXPECT_EQ(with(Ping{"1"}), with(Ping{"1"}));
    EXPECT_NE(with(Ping{"1"}), with(Ping{"2"}));
    Message pong;
    pong.pong = Pong{"1"};
    // The same id in a different member is not equal.
    EXPECT_NE(with(Ping{"1"}), pong);
    Message emptyPing = with(Ping{});
    EXPECT_NE(emptyPing, Message{}); // present, even when empty
    // Extra parentheses keep the brace initialisers' commas from splitting the macro arguments.
    EXPECT_EQ((Close{"a", 1s, true}), (Close{"a", 1s, true}));
    EXPECT_NE((Close{"a", 1s, true}), (Close{"a", 1s, false}));
    EXPECT_NE((Subscribe{"t", 1s}), (Subscribe{"t", 2s}));
}

} // namespace
} // namespace zqBackend
