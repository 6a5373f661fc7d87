/*
 * Checks how a ModbusMeteringSystem reading goes through JSON and the stream operator. The cases
 * cover a golden text written and read back, members left out at their defaults, non-finite values
 * and sub-millisecond times. They also cover what the reader accepts and the exact failure texts
 * it raises. The small helpers wrap the zq JSON calls so each case is one call, and MeterId is
 * checked as a text type of its own.
 */
#include "metering/modbus-metering-system.h"

#include "support/failure.h"

#include "zq/date-time.h"
#include "zq/json.h"
#include "zq/str.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace {

using zqs::metering::readings::MeterId;
using zqs::metering::readings::ModbusMeteringSystem;
using zqTest::failureOf;

// Writes through a JSON fragment to text; members equal to their defaults are left out, as the
// empty and -0.0 cases show.
std::string write(const ModbusMeteringSystem& reading) {
    return zq::toJson(zq::toJsonFragment(reading));
}

ModbusMeteringSystem read(const std::string& text) {
    return zq::fromJson<ModbusMeteringSystem>(text.c_str());
}

// Stream form: keys quoted, strings unquoted, bools as 1 and doubles at six significant digits, so
// 4444200000.5 prints as 4.4442e+09.
std::string printed(const ModbusMeteringSystem& reading) {
    std::ostringstream os;
    os << reading;
    return os.str();
}

// Members not set here, such as t6EnergyProduced, keep their defaults, which the comparison check
// below relies on.
ModbusMeteringSystem example() {
    ModbusMeteringSystem reading{};
    reading.id = MeterId("meter-0042");
    reading.slaveAddress = 7;
    reading.meteringType = "modbus";
    reading.lastChanged = zq::toDateTime("2024-03-05T14:30:15.250Z");
    reading.tariffEnabled = true;
    reading.powerConsumed = 1234.5;
    reading.energyConsumed = 4444200000.5;
    reading.energyProduced = 360000000.25;
    reading.t1EnergyConsumed = 3000000000.25;
    reading.t1EnergyProduced = 360000000.25;
    reading.t2EnergyConsumed = 1444200000.25;
    return reading;
}

TEST(ModbusMeteringSystemTest, exampleWritesTheGoldenTextAndReadsBackEqual) {
    const ModbusMeteringSystem reading = example();
    const std::string golden = R"({"id":"meter-0042","slaveAddress":7,"meteringType":"modbus",)"
                               R"("lastChanged":"2024-03-05T14:30:15.250Z","tariffEnabled":true,"powerConsumed":1234.5,)"
                               R"("energyConsumed":4444200000.5,"energyProduced":360000000.25,)"
                               R"("t1EnergyConsumed":3000000000.25,"t1EnergyProduced":360000000.25,)"
                               R"("t2EnergyConsumed":1444200000.25})";
    EXPECT_EQ(write(reading), golden);
    EXPECT_EQ(read(golden), reading);
    // The stream form loses the fractions: 3000000000.25 prints as 3e+09.
    EXPECT_EQ(printed(reading), R"({"id":meter-0042,"slaveAddress":7,"meteringType":modbus,)"
                                R"("lastChanged":2024-03-05T14:30:15.250Z,"tariffEnabled":1,"powerConsumed":1234.5,)"
                                R"("energyConsumed":4.4442e+09,"energyProduced":3.6e+08,"t1EnergyConsumed":3e+09,)"
                                R"("t1EnergyProduced":3.6e+08,"t2EnergyConsumed":1.4442e+09})");

    // Every member takes part in the comparison.
    ModbusMeteringSystem other = reading;
    // t6EnergyProduced is never written for the example, so a difference there shows the
    // comparison reaches past the written members.
    other.t6EnergyProduced = 1;
    EXPECT_NE(other, reading);
    other = reading;
    other.id = MeterId("meter-0043");
    EXPECT_NE(other, reading);
}

TEST(ModbusMeteringSystemTest, defaultsAndSpecialValues) {
    const ModbusMeteringSystem empty{};
    EXPECT_EQ(write(empty), "{}");
    EXPECT_EQ(printed(empty), "{}");
    // A null json_object pointer reads as a default reading rather than failing.
    EXPECT_EQ(zq::fromJson<ModbusMeteringSystem>(static_cast<json_object*>(nullptr)), empty);
    EXPECT_EQ(read("{}"), empty);

    ModbusMeteringSystem reading{};
    reading.slaveAddress = 1;
    // -0.0 equals the default 0.0, so it is left out like a default.
    reading.powerProduced = -0.0;
    EXPECT_EQ(write(reading), R"({"slaveAddress":1})");

    reading.powerConsumed = std::nan("");
    reading.t3EnergyConsumed = std::numeric_limits<double>::infinity();
    reading.t4EnergyProduced = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(write(reading), R"({"slaveAddress":1,"powerConsumed":null,"t3EnergyConsumed":null,"t4EnergyProduced":null})");
    // powerConsumed is NaN, and NaN is unequal to itself, so the whole reading is unequal to
    // itself.
    EXPECT_NE(reading, reading);
    // NaN was written as null, and null reads back as the default 0.
    EXPECT_EQ(read(write(reading)).powerConsumed, 0.0);

    // Below a millisecond is cut when written.
    reading = ModbusMeteringSystem{};
    reading.lastChanged = zq::toDateTime("2024-03-05T14:30:15.250Z") + std::chrono::microseconds(700);
    EXPECT_EQ(write(reading), R"({"lastChanged":"2024-03-05T14:30:15.250Z"})");
    // The writer drops the 700 microseconds, so the round trip no longer compares equal.
    EXPECT_NE(read(write(reading)), reading);
}

TEST(ModbusMeteringSystemTest, readerAcceptsWhatTheRulesAllow) {
    struct Case {
        const char* json;
        ModbusMeteringSystem expected;
    };
    auto with = [](auto set) {
        ModbusMeteringSystem r{};
        set(r);
        return r;
    };
    // Numbers may come as strings, and doubles are truncated (12.9 gives 12). A string that does
    // not parse, such as abc or 15x, leaves the default without failing. Member names match
    // case-sensitively, unknown members and a null id are ignored, and one fractional digit of
    // seconds reads as 500 ms.
    const Case cases[] = {
        {R"({"slaveAddress":"12"})", with([](auto& r) { r.slaveAddress = 12; })},
        {R"({"slaveAddress":12.9})", with([](auto& r) { r.slaveAddress = 12; })},
        {R"({"slaveAddress":"abc"})", with([](auto&) {})},
        {R"({"slaveAddress":255})", with([](auto& r) { r.slaveAddress = 255; })},
        {R"({"tariffEnabled":false})", with([](auto&) {})},
        {R"({"powerConsumed":"1500.5"})", with([](auto& r) { r.powerConsumed = 1500.5; })},
        {R"({"powerConsumed":"15x"})", with([](auto&) {})},
        {R"({"energyProduced":42})", with([](auto& r) { r.energyProduced = 42; })},
        {R"({"lastChanged":"2024-03-05T14:30:15.5Z"})",
         with([](auto& r) { r.lastChanged = zq::toDateTime("2024-03-05T14:30:15.500Z"); })},
        {R"({"id":null,"SlaveAddress":3,"unknown":[1]})", with([](auto&) {})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.json), c.expected) << c.json;
}

TEST(ModbusMeteringSystemTest, readerFailures) {
    // The condition the reader adds when a member must be a number or a string; some cases check
    // only the text before it.
    const std::string number = "condition:type == json_type_string || type == json_type_int || type == json_type_double";
    struct Case {
        const char* json;
        std::string start; // the failure text up to the source position
        std::string end;   // its member context
    };
    // The slave address cases show an 8-bit unsigned target: 256 becomes 0, 300 becomes 44 (300 -
    // 256) and -1 becomes 255, and each mismatch is refused as narrowing. The member context ends
    // the text as "/ name"; an empty end skips that check.
    const Case cases[] = {
        {R"([1])", "Expecting json object. jsonType:5 condition:jsonType == json_type_object ", ""},
        {R"({"id":42})", "Expecting json string type:3 condition:type == json_type_string ", "/ id"},
        {R"({"meteringType":true})", "Expecting json string type:1 condition:type == json_type_string ",
         "/ meteringType"},
        {R"({"slaveAddress":256})", "Narrowing error. t:0 u:256 condition:static_cast<U>(t) == u && (t < 0) == (u < 0) ",
         "/ slaveAddress"},
        {R"({"slaveAddress":300})", "Narrowing error. t:44 u:300 ", "/ slaveAddress"},
        {R"({"slaveAddress":-1})", "Narrowing error. t:255 u:-1 ", "/ slaveAddress"},
        {R"({"slaveAddress":true})", "Expecting json number / string. type:1 " + number, "/ slaveAddress"},
        {R"({"tariffEnabled":1})", "Expecting json boolen. type:3 condition:type == json_type_boolean ",
         "/ tariffEnabled"},
        {R"({"powerConsumed":{}})", "Expecting json number / string. type:4 " + number, "/ powerConsumed"},
        {R"({"t6EnergyProduced":[]})", "Expecting json number / string. type:5 ", "/ t6EnergyProduced"},
        {R"({"lastChanged":"2024-03-05 14:30:15"})", "Expecting DateTime in format 2009-01-02T09:00:00[.000]Z",
         "/ lastChanged"},
        {R"({"lastChanged":5})", "Expecting json string type:3 ", "/ lastChanged"},
    };
    for (const auto& c : cases) {
        const std::string text = failureOf([&] { read(c.json); });
        EXPECT_THAT(text, ::testing::StartsWith(c.start)) << c.json;
        if (!c.end.empty()) {
            EXPECT_THAT(text, ::testing::EndsWith(c.end)) << c.json;
        }
    }
}

TEST(MeterIdTest, isATextOfItsOwn) {
    // A quote in the id stays raw in str and zq::str and is escaped only in JSON; comparison is
    // exact, so a trailing space makes another id, and the default id equals the empty one.
    const MeterId id("ab\"c");
    EXPECT_EQ(id.str(), "ab\"c");
    EXPECT_EQ(zq::str(id), "ab\"c");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(id)), R"("ab\"c")");
    EXPECT_EQ(zq::fromJson<MeterId>(R"("x")"), MeterId("x"));
    EXPECT_NE(MeterId("x"), MeterId("x "));
    EXPECT_EQ(MeterId(), MeterId(""));
}

} // namespace
