// telewatch: finds the USB serial adapter on which the smart meter's P1 port talks, accepts the
// telegrams whose CRC matches and writes each reading to the metering socket.

#include "p1/config-file.h"
#include "p1/parser.h"
#include "p1/serial-toolkit.h"

#include "zq/clock.h"
#include "zq/log.h"
#include "zq/program.h"
#include "zq/system.h"

#include <boost/asio/io_context.hpp>

namespace {
zq::LogChannel s_log{"p1Main", zq::LogSeverity::notice};
}

int main() {
    return zq::runProgram(s_log, [] {
        ZQ_NOTICE(s_log, "Starting Telewatch");
        boost::asio::io_context io;

        // Declared outside the try so that the code after it can use the loaded record.
        zqs::p1::ConfigFile config;
        try {
            config = zqs::p1::loadConfigFile(zq::system());
        } catch (const std::exception& e) {
            // Running on defaults would hide the mistake; the service manager shows the failure.
            ZQ_ERROR(s_log, "Failed to load the configuration file.", e);
            return 1;
        }
        const zqs::p1::SerialPortConfig& portConfig = config.serialPortConfig;

        zqs::p1::SenderQueue senderQueue{io, "/var/run/zqs-metering.sock"};
        zqs::p1::MeterParser parser;
        // The frame buffer and the connection keep raw pointers to senderQueue, parser and
        // frameBuffer, so these locals must stay alive until io.run() returns.
        zqs::p1::FrameBuffer frameBuffer{&senderQueue, {}, &parser};
        // Reserving the read capacity up front saves regrowth while push collects a frame.
        frameBuffer.m_frame.reserve(portConfig.readBufferCapacity);
        // The read buffer gets readBufferCapacity bytes, which loadConfigFile keeps between 1 and
        // maxReadBufferCapacity. The last-received time starts at now, so the five-minute silence
        // test counts from start-up.
        zqs::p1::SerialConnection connection{{},
                                             io,
                                             portConfig.baudRate,
                                             portConfig.readBufferCapacity,
                                             portConfig.serialDevice,
                                             std::vector<char>(portConfig.readBufferCapacity),
                                             {},
                                             false,
                                             &frameBuffer,
                                             zq::Clock::now()};
        // m_activePortPath is still empty here, so this first start opens the configured device.
        connection.start();

        // This is the 10 s tick from the connection's diagram. start() returns early while a read
        // is pending and the port is not stale; otherwise it moves on to the next port.
        zqs::p1::Fuf retryTimer{io, 10,
                                [&connection](const boost::system::error_code& ec) {
                                    ZQ_NOTICE(s_log, "callback", ec);
                                    connection.start();
                                },
                                s_log};
        retryTimer.start();
        // This blocks for as long as the handlers keep work queued, and 0 is returned only once
        // none is left.
        io.run();
        return 0;
    });
}
