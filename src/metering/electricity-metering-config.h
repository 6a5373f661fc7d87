#pragma once

// The configuration of the controller's electricity metering service, the listener of the metering
// socket: one entry of the configuration store under "electricityMetering", whose JSON form is
// this record's. meterforge uses only socketPath; the rest is part of the shared entry.
//
//     const auto config = zqs::metering::readElectricityMeteringConfig();   // never throws
//
// A missing entry gives the defaults below; a broken one gives the whole default record and one
// error line "Failed to parse sysconf value." on "zqConf".

#include "zq/reflect.h"

#include <chrono>
#include <string>
#include <vector>

namespace zq {
class System;
}

namespace zqs::metering {

struct DiscontinuityDetection {
    std::chrono::nanoseconds interval = std::chrono::seconds(3); // seconds with a fraction in JSON
    int maxConsumption = 8000;
    int maxProduction = 50000;
};
ZQ_REFLECT(DiscontinuityDetection, interval, maxConsumption, maxProduction)

// One kept series.
struct TimeSeriesConfig {
    std::chrono::seconds resolution{};
    unsigned int numberOfValues = 0;
};
ZQ_REFLECT(TimeSeriesConfig, resolution, numberOfValues)

struct ElectricityMeteringConfig {
    std::chrono::seconds sensorValueTimeout{3};
    DiscontinuityDetection discontinuityDetection;
    std::string socketPath = "/var/run/zqs-metering.sock"; // at most 107 bytes fit a Unix socket address
    std::chrono::seconds maxInterpolationInterval{604800};
    std::chrono::seconds diskFlushInterval{600};
    // A stored list replaces these rows as a whole.
    std::vector<TimeSeriesConfig> timeSeries = {
        {std::chrono::seconds(1), 600},      {std::chrono::seconds(60), 720},     {std::chrono::seconds(900), 2976},
        {std::chrono::seconds(86400), 370},  {std::chrono::seconds(604800), 260}, {std::chrono::seconds(2592000), 60},
    };
};
ZQ_REFLECT(ElectricityMeteringConfig, sensorValueTimeout, discontinuityDetection, socketPath,
           maxInterpolationInterval, diskFlushInterval, timeSeries)

inline constexpr const char* electricityMeteringKey = "electricityMetering";

// From the store of the process-wide system (base directory /etc).
ElectricityMeteringConfig readElectricityMeteringConfig();
// From the store of the given system.
ElectricityMeteringConfig readElectricityMeteringConfig(const zq::System& system);

} // namespace zqs::metering
