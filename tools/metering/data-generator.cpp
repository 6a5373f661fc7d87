/*
 * Produces the tick of a synthetic meter: each call steps a shared triangle-wave ramp, derives the
 * reading's powers and running energies from it, logs the reading and sends its JSON on a fresh
 * socket client.
 */
#include "tools/metering/data-generator.h"

#include "metering/socket-client.h"

#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace meterforge {
namespace {

zq::LogChannel s_log{"toolsMeteringMeterforge", zq::LogSeverity::notice};

void send(boost::asio::io_context& ioContext, const std::string& socketPath, std::string text) {
    try {
        // A new client is made for each reading. A connect failure arrives as a boost system_error
        // and is logged here, not propagated, so the timer keeps ticking.
        auto client = std::make_shared<zqs::regscan::SocketClient>(
            ioContext, socketPath, zqs::regscan::SocketClientTraces::meterforge(s_log));
        client->send(std::move(text));
    } catch (const boost::system::system_error& e) {
        // No Unix socket address holds the path (over 107 bytes): this reading is lost, the next tick
        // says so again.
        ZQ_ERROR(s_log, "Could not connect", e, socketPath);
    }
}

} // namespace

const zq::LogChannel& logChannel() {
    return s_log;
}

Reading makeReading() {
    Reading reading;
    reading.id = zqs::metering::readings::MeterId("emulator-1");
    return reading;
}

// The turn is checked after the step. With the defaults, 990 then 1000 sets rising false, the next
// step gives 990, and reaching 0 turns it back. A step that does not divide max - min overshoots
// by less than a step before turning.
void stepRamp(RampState& ramp) {
    ramp.value += ramp.rising ? ramp.step : -ramp.step;
    if (ramp.value >= ramp.max)
        ramp.rising = false;
    else if (ramp.value <= ramp.min)
        ramp.rising = true;
}

void updateReading(Reading& reading, const RampState& ramp, Reading::TimePoint now) {
    reading.lastChanged = now;
    reading.powerConsumed = ramp.value;
    // The mirror of the wave, fixed at 1000 W whatever the ramp's maximum.
    reading.powerProduced = 1000 - ramp.value;
    // Energies grow by each tick's power.
    reading.t1EnergyConsumed += reading.powerConsumed;
    reading.t1EnergyProduced += reading.powerProduced;
}

std::function<void(const boost::system::error_code&)> makeGenerateReading(RampState& ramp, Reading& reading,
                                                                           boost::asio::io_context& ioContext,
                                                                           std::string socketPath) {
    // ramp, reading and ioContext are captured by reference and must outlive every call. The error
    // code is ignored, so a tick runs whatever the timer reports.
    return [&ramp, &reading, &ioContext, socketPath = std::move(socketPath)](const boost::system::error_code&) {
        stepRamp(ramp);
        updateReading(reading, ramp, std::chrono::system_clock::now());
        ZQ_NOTICE(s_log, reading);
        send(ioContext, socketPath, zq::toJson(zq::toJsonFragment(reading)));
    };
}

} // namespace meterforge
