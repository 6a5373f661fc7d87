// regscan: reads the Modbus electricity meters in back-to-back cycles and sends one reading per
// meter to the metering socket. A cycle handles its own failures, so the line can be down for any
// reason and cycling goes on; what still ends the event loop ends regscan with status 1.

#include "modbus/serial-toolkit.h"

#include "metering/fuf.h"

#include "zq/log.h"
#include "zq/program.h"

#include <boost/asio/io_context.hpp>

static zq::LogChannel s_log{"regscanMain", zq::LogSeverity::notice};

int main() {
    return zq::runProgram(s_log, [] {
        ZQ_NOTICE(s_log, "Starting Regscan");
        ZQ_NOTICE(s_log, "------------------------------------------------------------");

        boost::asio::io_context io;
        zqs::regscan::SenderQueue senderQueue{io, "/var/run/zqs-metering.sock"};
        zqs::regscan::SerialConnection connection{senderQueue};
        connection.start();

        zqs::regscan::Fuf timer{io, 1,
                                [&connection](const boost::system::error_code& ec) {
                                    ZQ_NOTICE(s_log, "callback", ec);
                                    if (!connection.m_running)
                                        connection.startAfterDelivery();
                                },
                                s_log};
        timer.start();
        io.run();
        return 0;
    });
}
