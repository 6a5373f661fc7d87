/*
 * Reads the metering entry from a system's configuration store. The form without arguments uses
 * the process-wide system, and a default-constructed record is the fallback.
 */
#include "metering/electricity-metering-config.h"

#include "zq/conf.h"
#include "zq/system.h"

namespace zqs::metering {

ElectricityMeteringConfig readElectricityMeteringConfig() {
    return readElectricityMeteringConfig(zq::system());
}

ElectricityMeteringConfig readElectricityMeteringConfig(const zq::System& system) {
    return system.conf().readOr<ElectricityMeteringConfig>(electricityMeteringKey, ElectricityMeteringConfig{});
}

} // namespace zqs::metering
