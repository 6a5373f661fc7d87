#pragma once

// One P1 reading (telewatch) or synthetic test reading (meterforge), the message that the metering
// service receives: one flat JSON object whose keys are the member names, members at their default
// left out. Powers in W, energies in Ws; lastChanged as the meter states it, written in UTC with
// milliseconds.

#include "metering/meter-id.h"

#include "zq/reflect.h"

#include <chrono>

namespace zqs::metering::readings {

struct OpenMeteringSystem {
    // Nanosecond ticks in a signed 64-bit count on every platform.
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    MeterId id;
    TimePoint lastChanged;
    double powerConsumed = 0;
    double powerProduced = 0;
    double t1EnergyConsumed = 0;
    double t1EnergyProduced = 0;
    double t2EnergyConsumed = 0;
    double t2EnergyProduced = 0;
};

ZQ_REFLECT(OpenMeteringSystem, id, lastChanged, powerConsumed, powerProduced, t1EnergyConsumed, t1EnergyProduced,
           t2EnergyConsumed, t2EnergyProduced)

} // namespace zqs::metering::readings
