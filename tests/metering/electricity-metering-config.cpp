/*
 * Tests ElectricityMeteringConfig: its default values, its JSON and stream forms, how
 * readElectricityMeteringConfig reads the "electricityMetering" entry of a temporary system, and
 * equality. The helper stored() builds a fresh temporary system for each call, optionally writes
 * the entry, reads it back and keeps only the zqConf error lines. An entry that fails anywhere
 * yields the whole default record and exactly one error line naming the key, not a partly filled
 * record.
 */
#include "metering/electricity-metering-config.h"

#include "zq/json.h"

#include "support/log-capture.h"
#include "support/temp-system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace std::chrono_literals;
using namespace zqs::metering;
using testing::HasSubstr;

namespace {

// A value-initialized record that serves as the reference for every expected default.
const ElectricityMeteringConfig defaults{};

// The record read from an entry holding `json`, and the error lines it logged.
struct Stored {
    ElectricityMeteringConfig config;
    std::vector<std::string> errors;
};

// The capture starts after the entry is written, so only the errors logged while reading are kept.
// With a null json no entry is written at all.
Stored stored(const char* json) {
    zqTest::TempSystem system;
    if (json)
        system.writeConf("electricityMetering", json);
    zqTest::LogCapture capture;
    Stored result{readElectricityMeteringConfig(system.system()), {}};
    for (const zqTest::LogEntry& entry : capture.entries("zqConf"))
        if (entry.severity == zq::LogSeverity::error)
            result.errors.push_back(entry.text);
    return result;
}

TEST(ElectricityMeteringConfig, Defaults) {
    EXPECT_EQ(defaults.sensorValueTimeout, 3s);
    // The three fields are interval, maxConsumption and maxProduction, in that order, as the
    // stream output below shows.
    EXPECT_EQ(defaults.discontinuityDetection, (DiscontinuityDetection{3s, 8000, 50000}));
    EXPECT_EQ(defaults.socketPath, "/var/run/zqs-metering.sock");
    EXPECT_EQ(defaults.maxInterpolationInterval, 604800s);
    EXPECT_EQ(defaults.diskFlushInterval, 600s);
    EXPECT_EQ(defaults.timeSeries, (std::vector<TimeSeriesConfig>{
                                       {1s, 600}, {60s, 720}, {900s, 2976}, {86400s, 370}, {604800s, 260}, {2592000s, 60}}));

    // Written without the detection that holds its own defaults.
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(defaults)),
              R"({"sensorValueTimeout":3.0,"socketPath":"\/var\/run\/zqs-metering.sock","maxInterpolationInterval":604800.0,)"
              R"("diskFlushInterval":600.0,"timeSeries":[{"resolution":1.0,"numberOfValues":600},)"
              R"({"resolution":60.0,"numberOfValues":720},{"resolution":900.0,"numberOfValues":2976},)"
              R"({"resolution":86400.0,"numberOfValues":370},{"resolution":604800.0,"numberOfValues":260},)"
              R"({"resolution":2592000.0,"numberOfValues":60}]})");
    // The stream form writes durations as plain numbers and the socket path unquoted. It leaves
    // out the two durations given as {} along with the defaulted members.
    std::ostringstream os;
    os << ElectricityMeteringConfig{1s, {500ms, 1, 2}, "/s", {}, {}, {{2s, 3}}};
    EXPECT_EQ(os.str(), R"({"sensorValueTimeout":1,"discontinuityDetection":{"interval":0.5,"maxConsumption":1,)"
                        R"("maxProduction":2},"socketPath":/s,"timeSeries":[{"resolution":2,"numberOfValues":3}]})");
}

TEST(ElectricityMeteringConfig, ReadsTheStoredEntry) {
    // A missing entry and a JSON null both give the defaults.
    EXPECT_EQ(stored(nullptr).config, defaults);
    EXPECT_EQ(stored("null").config, defaults);

    ElectricityMeteringConfig expected = defaults;
    expected.socketPath = "/tmp/x/metering.sock";
    // Unknown members are skipped without an error.
    EXPECT_EQ(stored(R"({"socketPath":"/tmp/x/metering.sock","unknown":1})").config, expected);

    // Seconds are cut toward zero: 2.9 gives 2s, and a numeric string "-2.9" gives -2s.
    EXPECT_EQ(stored(R"({"sensorValueTimeout":2.9})").config.sensorValueTimeout, 2s);
    EXPECT_EQ(stored(R"({"sensorValueTimeout":"-2.9"})").config.sensorValueTimeout, -2s);
    // A partial object replaces only the members it names; the others keep their defaults.
    EXPECT_EQ(stored(R"({"discontinuityDetection":{"interval":0.5}})").config.discontinuityDetection,
              (DiscontinuityDetection{500ms, 8000, 50000}));
    EXPECT_EQ(stored(R"({"discontinuityDetection":{"maxProduction":7}})").config.discontinuityDetection,
              (DiscontinuityDetection{3s, 8000, 7}));
    // A resolution of 60.5 becomes 60s, and a count as large as 4294967295 is kept whole.
    EXPECT_EQ(stored(R"({"timeSeries":[{"resolution":60.5,"numberOfValues":4294967295}]})").config.timeSeries,
              (std::vector<TimeSeriesConfig>{{60s, 4294967295u}}));

    // An empty list is accepted without an error and is left out when written as JSON.
    const Stored none = stored(R"({"timeSeries":[]})");
    EXPECT_TRUE(none.config.timeSeries.empty());
    EXPECT_TRUE(none.errors.empty());
    EXPECT_THAT(zq::toJson(zq::toJsonFragment(none.config)), testing::Not(HasSubstr("timeSeries")));
}

TEST(ElectricityMeteringConfig, ABrokenEntryGivesTheWholeDefaultRecord) {
    struct Case {
        const char* json;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {R"({"socketPath":"/elsewhere","timeSeries":[{"resolution":60,"numberOfValues":-1}]})",
         "Narrowing error. condition:"},
        {R"({"discontinuityDetection":{"maxConsumption":2147483648}})", "Narrowing error."},
        {R"({"socketPath":5})", "Expecting json string"},
        {R"({"sensorValueTimeout":true})", "Expecting json number / string."},
        {R"({"timeSeries":{}})", "Expecting json array."},
        {R"({"discontinuityDetection":[]})", "Expecting json object."},
        {R"({"socketPath":)", "Failed to parse json."},
        {"[]", "Expecting json object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Stored result = stored(c.json);
        // Even the first case, whose socketPath is valid, keeps none of its members.
        EXPECT_EQ(result.config, defaults);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_THAT(result.errors[0], testing::StartsWith("Failed to parse sysconf value. key:electricityMetering e:"));
        EXPECT_THAT(result.errors[0], HasSubstr(std::string("e:") + c.reason));
    }
    // The failing member is named.
    EXPECT_THAT(stored(R"({"timeSeries":[{},{"numberOfValues":-1}]})").errors.at(0),
                HasSubstr("/ numberOfValues / 1 / timeSeries"));
}

TEST(ElectricityMeteringConfig, Equality) {
    ElectricityMeteringConfig swapped = defaults;
    // Order matters: the same time series swapped are unequal.
    std::swap(swapped.timeSeries[0], swapped.timeSeries[1]);
    EXPECT_NE(swapped, defaults);
    ElectricityMeteringConfig other = defaults;
    // A single nanosecond in the detection interval already makes two records unequal.
    other.discontinuityDetection.interval += 1ns;
    EXPECT_NE(other, defaults);
    EXPECT_FALSE(other == defaults);
    EXPECT_EQ(ElectricityMeteringConfig{}, defaults);
}

} // namespace
