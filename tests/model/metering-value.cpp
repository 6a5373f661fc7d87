/*
 * Tests how metering value records are written to JSON, read back and printed. MeteringValue, its
 * attributes, series values and their collections are covered. The expected texts fix which
 * members are left out: empty strings, false booleans and unset optionals. They also fix which
 * defaults are written, such as the non-empty type texts and ok = true, and how null or missing
 * input reads as those defaults. Other tests list what a round trip loses (empty type, false ok,
 * NaN and infinities, sub-millisecond time). They also cover how numbers are accepted from strings
 * and which innermost-first path a read failure reports. Equality compares every member in order
 * with plain floating-point ==, so NaN never equals itself.
 */
#include "model/metering-value.h"

#include "model-test.h"

#include "zq/date-time.h"

#include <cmath>
#include <limits>

using namespace zqModel;
using namespace modelTest;
using namespace std::chrono_literals;

namespace {

// Non-finite values, used to show that writing turns them into null.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Three entries: a filled power series, an energy series with only its type set, and a default
// record; the power series has an empty middle value.
SeriesCompatValues series() {
    SeriesCompatValue power;
    power.meterID = "meter-1";
    power.unit = "W";
    power.resolution = "900";
    power.values = {{{1, -2.5, 0}}, {}, {{1e6}}};
    SeriesCompatValue energy;
    energy.type = "energy";
    // A default SeriesCompatValue has type "power" and ok true, as the written text below shows.
    return {{power, energy, SeriesCompatValue{}}};
}

TEST(MeteringValues, RoundTrip) {
    MeteringValue value;
    value.id = MeteringId("m1");
    value.lastChanged = at("2024-05-06T07:08:09.120Z");
    // The value is an optional; setting 0 makes it present and written as 0.0, unlike an unset
    // one, which is left out.
    value.attributes.value = 0;
    // Members in order are id, type, lastChanged and attributes; the default record writes only
    // its type.
    const MeteringValues values{{value, MeteringValue{}, MeteringValue{MeteringId("m2"), "x", {}, {12.5}}}};
    const std::string json = written(values);
    EXPECT_EQ(json, R"({"values":[{"id":"m1","type":"meteringValue","lastChanged":"2024-05-06T07:08:09.120Z",)"
                    R"("attributes":{"value":0.0}},{"type":"meteringValue"},)"
                    R"({"id":"m2","type":"x","attributes":{"value":12.5}}]})");
    EXPECT_EQ(read<MeteringValues>(json), values);

    const SeriesCompatValues all = series();
    // ok is written only when true and type only when non-empty, so the energy and default entries
    // still write both.
    EXPECT_EQ(written(all), R"({"values":[{"type":"power","meterID":"meter-1","unit":"W","resolution":"900",)"
                            R"("values":[{"value":[1.0,-2.5,0.0]},{},{"value":[1000000.0]}],"ok":true},)"
                            R"({"type":"energy","ok":true},{"type":"power","ok":true}]})");
    EXPECT_EQ(read<SeriesCompatValues>(written(all)), all);

    const SeriesCompatValueValue stamped{at("2024-05-06T07:08:09.001Z"), -0.5};
    // Timestamps are written in UTC with millisecond precision.
    EXPECT_EQ(written(stamped), R"({"timestamp":"2024-05-06T07:08:09.001Z","value":-0.5})");
    EXPECT_EQ(read<SeriesCompatValueValue>(written(stamped)), stamped);
}

TEST(MeteringValues, DefaultsFromNullAndFromAnEmptyObject) {
    // null, an empty object, and an object with null members plus an unknown key all read as the
    // defaults; unknown keys are ignored.
    for (const char* json : {"null", "{}", R"({"type":null,"ok":null,"unknown":[1]})"}) {
        SCOPED_TRACE(json);
        const SeriesCompatValue s = read<SeriesCompatValue>(json);
        EXPECT_EQ(s.type, "power");
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s, SeriesCompatValue{});
        const MeteringValue v = read<MeteringValue>(json);
        EXPECT_EQ(v.type, "meteringValue");
        EXPECT_EQ(v, MeteringValue{});
        EXPECT_FALSE(v.attributes.value);
    }
    EXPECT_EQ(written(MeteringValue{}), R"({"type":"meteringValue"})");
    EXPECT_EQ(written(SeriesCompatValue{}), R"({"type":"power","ok":true})");
    // Printing leaves strings unquoted and shows booleans as 1.
    EXPECT_EQ(printed(SeriesCompatValue{}), R"({"type":power,"ok":1})");
    // None of these has a non-empty default member, so their defaults write an empty object.
    for (const std::string& json : {written(MeteringValues{}), written(SeriesCompatValues{}),
                                    written(SeriesRealCompatValueValue{}), written(SeriesCompatValueValue{}),
                                    written(MeteringValueAttributes{})})
        EXPECT_EQ(json, "{}");
    EXPECT_EQ(printed(SeriesCompatValueValue{}), "{}");

    // A null element is the element type's default record.
    const MeteringValues values = read<MeteringValues>(R"({"values":[null]})");
    ASSERT_EQ(values.values.size(), 1u);
    EXPECT_EQ(values.values[0].type, "meteringValue");
    const SeriesCompatValues all = read<SeriesCompatValues>(R"({"values":[null]})");
    ASSERT_EQ(all.values.size(), 1u);
    EXPECT_EQ(all.values[0], SeriesCompatValue{});
}

TEST(MeteringValues, LossesOfTheRoundTrip) {
    SeriesCompatValue s;
    // An empty type and a false ok are both left out, so reading back restores "power" and true,
    // and the result is not s.
    s.type = "";
    s.ok = false;
    EXPECT_EQ(written(s), "{}");
    EXPECT_EQ(read<SeriesCompatValue>(written(s)), SeriesCompatValue{});

    MeteringValue v;
    v.type = "";
    // NaN is written as null, null reads as an unset value, and the missing type reads as
    // "meteringValue", giving the default record.
    v.attributes.value = nan;
    EXPECT_EQ(written(v), R"({"attributes":{"value":null}})");
    EXPECT_EQ(read<MeteringValue>(written(v)), MeteringValue{});

    const SeriesRealCompatValueValue numbers{{nan, 1, inf}};
    EXPECT_EQ(written(numbers), R"({"value":[null,1.0,null]})");
    // Inside a value list, null reads as 0, so NaN and infinity come back as 0.
    EXPECT_EQ(read<SeriesRealCompatValueValue>(written(numbers)), (SeriesRealCompatValueValue{{0, 1, 0}}));

    // The 999us below the millisecond are dropped, and -inf in the optional value becomes null and
    // then nullopt.
    const SeriesCompatValueValue stamped{at("2024-05-06T07:08:09.001Z") + 999us, -inf};
    EXPECT_EQ(read<SeriesCompatValueValue>(written(stamped)),
              (SeriesCompatValueValue{at("2024-05-06T07:08:09.001Z"), std::nullopt}));
}

TEST(MeteringValues, ValueConversions) {
    EXPECT_FALSE(read<MeteringValueAttributes>(R"({"value":null})").value);
    EXPECT_EQ(read<MeteringValueAttributes>(R"({"value":0})").value, 0.0);
    EXPECT_EQ(written(read<MeteringValueAttributes>(R"({"value":0})")), R"({"value":0.0})");
    // A numeric string is accepted where a number is expected.
    EXPECT_EQ(read<MeteringValueAttributes>(R"({"value":"12.5"})").value, 12.5);
    EXPECT_EQ(read<SeriesRealCompatValueValue>(R"({"value":[1,null,2.5,"3"]})").value,
              (std::vector<double>{1, 0, 2.5, 3}));
    // An unset value makes the attributes record empty, and an empty attributes record is left out
    // entirely.
    EXPECT_EQ(written(MeteringValue{MeteringId("m"), "meteringValue", {}, {}}), R"({"id":"m","type":"meteringValue"})");
}

TEST(MeteringValues, ReaderFailures) {
    struct Case {
        std::string failure;
        const char* message;
        const char* path;
    };
    // Each path lists members and indexes innermost first, separated by " / "; e.g. "/ 1 / value"
    // is element 1 of member value.
    const std::vector<Case> cases = {
        {readFailure<MeteringValueAttributes>(R"({"value":true})"), "Expecting json number / string. type:1", "/ value"},
        {readFailure<SeriesRealCompatValueValue>(R"({"value":[1,false]})"), "Expecting json number / string. type:1",
         "/ 1 / value"},
        {readFailure<SeriesRealCompatValueValue>(R"({"value":1})"), "Expecting json array. jsonType:3", "/ value"},
        {readFailure<SeriesCompatValue>(R"({"resolution":900})"), "Expecting json string type:3", "/ resolution"},
        {readFailure<SeriesCompatValue>(R"({"ok":1})"), "Expecting json boolen. type:3", "/ ok"},
        {readFailure<SeriesCompatValue>(R"({"values":{}})"), "Expecting json array. jsonType:4", "/ values"},
        {readFailure<SeriesCompatValueValue>(R"({"timestamp":1714979289})"), "Expecting json string type:3",
         "/ timestamp"},
        {readFailure<MeteringValue>(R"({"lastChanged":"yesterday"})"),
         "Expecting DateTime in format 2009-01-02T09:00:00[.000]Z", "/ lastChanged"},
        {readFailure<MeteringValue>(R"({"attributes":5})"), "Expecting json object. jsonType:3", "/ attributes"},
        {readFailure<MeteringValues>(R"({"values":[{},{},{"attributes":{"value":[]}}]})"),
         "Expecting json number / string. type:5", "/ value / attributes / 2 / values"},
        {readFailure<SeriesCompatValues>(R"({"values":[{"values":[{"value":[0,{}]}]}]})"),
         "Expecting json number / string. type:4", "/ 1 / value / 0 / values / 0 / values"},
        {readFailure<SeriesCompatValues>("[]"), "Expecting json object. jsonType:5", ""},
    };
    for (const Case& c : cases)
        EXPECT_THAT(c.failure, FailsWith(c.message, c.path));
}

TEST(MeteringValues, EqualityAndPrinting) {
    const MeteringValue withNan{MeteringId("m"), "meteringValue", {}, {nan}};
    // The NaN makes the record unequal to itself because attributes compare with double ==.
    EXPECT_NE(withNan, withNan);
    // 0.0 and -0.0 compare equal, but a present 0 differs from an unset value.
    EXPECT_EQ((MeteringValueAttributes{0.0}), (MeteringValueAttributes{-0.0}));
    EXPECT_NE((MeteringValueAttributes{0.0}), MeteringValueAttributes{});
    EXPECT_NE((SeriesRealCompatValueValue{{1, 2}}), (SeriesRealCompatValueValue{{2, 1}}));
    // Timestamps compare to the nanosecond, so a 1ns difference counts.
    EXPECT_NE((SeriesCompatValueValue{{}, 1.0}), (SeriesCompatValueValue{std::chrono::system_clock::time_point(1ns), 1.0}));
    SeriesCompatValues changed = series();
    changed.values[0].ok = false;
    EXPECT_NE(changed, series());
    changed = series();
    // Swapping the energy and default entries changes only the order, which equality still
    // detects.
    std::swap(changed.values[1], changed.values[2]);
    EXPECT_NE(changed, series());

    // Printing uses default stream formatting, so 1e6 prints as 1e+06 while writing gives
    // 1000000.0.
    EXPECT_EQ(printed(series()), R"({"values":[{"type":power,"meterID":meter-1,"unit":W,"resolution":900,)"
                                 R"("values":[{"value":[1,-2.5,0]},{},{"value":[1e+06]}],"ok":1},)"
                                 R"({"type":energy,"ok":1},{"type":power,"ok":1}]})");
    // Printed doubles keep six significant digits, so 1/3 shows as 0.333333.
    EXPECT_EQ(printed(MeteringValue{MeteringId("m"), "meteringValue", at("2024-05-06T07:08:09.120Z"), {1.0 / 3}}),
              R"({"id":m,"type":meteringValue,"lastChanged":2024-05-06T07:08:09.120Z,"attributes":{"value":0.333333}})");
    // NaN prints as nan, while writing turns it into null.
    EXPECT_EQ(printed(withNan), R"({"id":m,"type":meteringValue,"attributes":{"value":nan}})");
}

} // namespace
