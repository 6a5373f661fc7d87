#pragma once

// meterforge, a test tool for the metering service: once a second a synthetic P1 reading of the
// meter "emulator-1" whose consumed power runs a triangle wave 10, 20, ... 1000, 990, ... 0, 10 ...
// (period 200 ticks) while the produced power mirrors it (1000 - consumed); the energies add each
// tick's power as if it lasted one second (Ws). Each reading goes to the metering socket on a new
// connection; a lost one is not sent again, and the ramp goes on.

#include "metering/open-metering-system.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

namespace zq {
class LogChannel;
}

namespace meterforge {

struct RampState {
    int max = 1000;
    int min = 0;
    int step = 10;
    bool rising = true;
    int value = 0;
};

using Reading = zqs::metering::readings::OpenMeteringSystem;

// "toolsMeteringMeterforge": every line of the program.
const zq::LogChannel& logChannel();

// The reading of a fresh run: every member 0 but the id "emulator-1".
Reading makeReading();

// One step of the wave, turning at the ends.
void stepRamp(RampState& ramp);

// The reading after a step taken at `now`: powers from the ramp, energies grown by them.
void updateReading(Reading& reading, const RampState& ramp, Reading::TimePoint now);

// The timer's tick: steps the ramp, updates the reading, logs it and sends its JSON text to the
// socket path on a new connection. Keeps references to the ramp, the reading and the loop.
std::function<void(const boost::system::error_code&)> makeGenerateReading(RampState& ramp, Reading& reading,
                                                                           boost::asio::io_context& ioContext,
                                                                           std::string socketPath);

} // namespace meterforge
