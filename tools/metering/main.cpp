// meterforge: a synthetic reading to the metering socket once a second, until the process is
// killed. No arguments; the socket path is "socketPath" of the configuration entry
// "electricityMetering" (/etc/zq-conf/electricityMetering.json), by default /var/run/zqs-metering.sock.
// Without a System to read it through (an unreadable /etc/release-type) it ends at once, status 1.

#include "tools/metering/data-generator.h"

#include "metering/electricity-metering-config.h"
#include "metering/fuf.h"

#include "zq/program.h"

#include <boost/asio/io_context.hpp>

int main() {
    return zq::runProgram(meterforge::logChannel(), [] {
        boost::asio::io_context ioContext;
        const zqs::metering::ElectricityMeteringConfig config = zqs::metering::readElectricityMeteringConfig();
        meterforge::RampState ramp;
        meterforge::Reading reading = meterforge::makeReading();
        auto generateReading = meterforge::makeGenerateReading(ramp, reading, ioContext, config.socketPath);
        // First tick two seconds from here, then one a second without drift.
        zqs::regscan::Fuf timer{ioContext, 1, std::move(generateReading), meterforge::logChannel(),
                                zqs::regscan::Fuf::Arming::atConstruction};
        ioContext.run();
        return 0;
    });
}
