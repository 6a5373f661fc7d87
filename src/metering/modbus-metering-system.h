#pragma once

// One reading of one Modbus electricity meter, the message that the metering service receives:
// one flat JSON object whose keys are the member names, members at their default left out.
// Powers in W, energies in Ws.

#include "metering/meter-id.h"

#include "zq/reflect.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zqs::metering::readings {

struct ModbusMeteringSystem {
    MeterId id;
    std::uint8_t slaveAddress = 0;
    std::string meteringType;
    std::chrono::system_clock::time_point lastChanged;
    bool tariffEnabled = false;
    double powerConsumed = 0;
    double powerProduced = 0;
    double energyConsumed = 0;
    double energyProduced = 0;
    double t1EnergyConsumed = 0;
    double t1EnergyProduced = 0;
    double t2EnergyConsumed = 0;
    double t2EnergyProduced = 0;
    double t3EnergyConsumed = 0;
    double t3EnergyProduced = 0;
    double t4EnergyConsumed = 0;
    double t4EnergyProduced = 0;
    double t5EnergyConsumed = 0;
    double t5EnergyProduced = 0;
    double t6EnergyConsumed = 0;
    double t6EnergyProduced = 0;
};

ZQ_REFLECT(ModbusMeteringSystem, id, slaveAddress, meteringType, lastChanged, tariffEnabled, powerConsumed,
           powerProduced, energyConsumed, energyProduced, t1EnergyConsumed, t1EnergyProduced, t2EnergyConsumed,
           t2EnergyProduced, t3EnergyConsumed, t3EnergyProduced, t4EnergyConsumed, t4EnergyProduced, t5EnergyConsumed,
           t5EnergyProduced, t6EnergyConsumed, t6EnergyProduced)

} // namespace zqs::metering::readings
