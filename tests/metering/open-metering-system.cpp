/*
 * Checks OpenMeteringSystem's JSON writer, stream operator and reader: every member written in
 * order with a round trip, members at their defaults left out, NaN and infinity written as null,
 * times kept to whole milliseconds, and null, missing or wrongly typed members on reading.
 */
#include "metering/open-metering-system.h"

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using testing::HasSubstr;
using zqs::metering::readings::OpenMeteringSystem;

namespace {

// Whole doubles are written here with a trailing .0 (1250 becomes 1250.0), while the stream form
// prints 1250.
std::string json(const OpenMeteringSystem& reading) {
    return zq::toJson(zq::toJsonFragment(reading));
}

std::string printed(const OpenMeteringSystem& reading) {
    std::ostringstream os;
    os << reading;
    return os.str();
}

OpenMeteringSystem full() {
    OpenMeteringSystem reading;
    reading.id = std::string("4530303331303033");
    reading.lastChanged = OpenMeteringSystem::TimePoint(std::chrono::milliseconds(1667293200123));
    reading.powerConsumed = 1250;
    reading.powerProduced = 0.5;
    // 1234.567 * 3600000 = 4444441200, written in full as 4444441200.0 and printed at six
    // significant digits as 4.44444e+09.
    reading.t1EnergyConsumed = 1234.567 * 3600000.0;
    reading.t1EnergyProduced = 1;
    reading.t2EnergyConsumed = 2;
    reading.t2EnergyProduced = 3;
    return reading;
}

TEST(OpenMeteringSystem, writesEveryMemberInOrderAndReadsItBack) {
    const OpenMeteringSystem reading = full();
    EXPECT_EQ(json(reading), R"({"id":"4530303331303033","lastChanged":"2022-11-01T09:00:00.123Z",)"
                             R"("powerConsumed":1250.0,"powerProduced":0.5,"t1EnergyConsumed":4444441200.0,)"
                             R"("t1EnergyProduced":1.0,"t2EnergyConsumed":2.0,"t2EnergyProduced":3.0})");
    EXPECT_EQ(printed(reading), R"({"id":4530303331303033,"lastChanged":2022-11-01T09:00:00.123Z,)"
                                R"("powerConsumed":1250,"powerProduced":0.5,"t1EnergyConsumed":4.44444e+09,)"
                                R"("t1EnergyProduced":1,"t2EnergyConsumed":2,"t2EnergyProduced":3})");
    // The written text reads back to an equal reading, so every member survives the trip.
    EXPECT_EQ(zq::fromJson<OpenMeteringSystem>(json(reading).c_str()), reading);
}

TEST(OpenMeteringSystem, leavesOutDefaultsAndWritesNonFiniteAsNull) {
    EXPECT_EQ(json(OpenMeteringSystem{}), "{}");
    EXPECT_EQ(printed(OpenMeteringSystem{}), "{}");

    OpenMeteringSystem reading;
    reading.powerConsumed = 7;
    reading.id = std::string("12345678");
    // -0.0 equals the default, so powerProduced is left out.
    reading.powerProduced = -0.0;
    EXPECT_EQ(json(reading), R"({"id":"12345678","powerConsumed":7.0})");

    reading.powerProduced = std::numeric_limits<double>::quiet_NaN();
    reading.t2EnergyProduced = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json(reading), R"({"id":"12345678","powerConsumed":7.0,"powerProduced":null,"t2EnergyProduced":null})");
    EXPECT_NE(reading, reading); // NaN equals nothing
    // The reverse holds too: a reading holding -0.0 compares equal to a default one.
    EXPECT_EQ(OpenMeteringSystem{}, []{ OpenMeteringSystem r; r.powerConsumed = -0.0; return r; }());
}

TEST(OpenMeteringSystem, keepsWholeMillisecondsOfTheTime) {
    OpenMeteringSystem reading;
    // One nanosecond past the epoch is cut to zero whole milliseconds when written, so the text
    // reads back as the default time.
    reading.lastChanged = OpenMeteringSystem::TimePoint(std::chrono::nanoseconds(1));
    EXPECT_EQ(json(reading), R"({"lastChanged":"1970-01-01T00:00:00.000Z"})");
    EXPECT_EQ(zq::fromJson<OpenMeteringSystem>(json(reading).c_str()), OpenMeteringSystem{});
}

TEST(OpenMeteringSystem, readsMissingAndNullAsDefaultAndRefusesWrongTypes) {
    // A null member and an unknown member both leave defaults, and a number given as a string is
    // parsed. A number for id, a bool for a number, an unparseable time or a non-object document
    // each throw, naming the member where there is one.
    EXPECT_EQ(zq::fromJson<OpenMeteringSystem>(R"({"powerConsumed":null,"other":1})"), OpenMeteringSystem{});
    EXPECT_EQ(zq::fromJson<OpenMeteringSystem>(R"({"powerProduced":"2.5"})").powerProduced, 2.5);
    EXPECT_THAT(zqTest::failureOf([] { zq::fromJson<OpenMeteringSystem>(R"({"id":5})"); }),
                testing::AllOf(HasSubstr("Expecting json string"), HasSubstr("/ id")));
    EXPECT_THAT(zqTest::failureOf([] { zq::fromJson<OpenMeteringSystem>(R"({"powerConsumed":true})"); }),
                testing::AllOf(HasSubstr("Expecting json number / string."), HasSubstr("/ powerConsumed")));
    EXPECT_THAT(zqTest::failureOf([] { zq::fromJson<OpenMeteringSystem>(R"({"lastChanged":"yesterday"})"); }),
                HasSubstr("/ lastChanged"));
    EXPECT_THAT(zqTest::failureOf([] { zq::fromJson<OpenMeteringSystem>("[]"); }),
                HasSubstr("Expecting json object."));
}

} // namespace
