#pragma once

// regscan's own optional file "modbus-config.json" in the base directory:
//     {"modbusMiscConfig": {"modbusTCPServer": "10.0.0.5", "port": 502,
//                           "timeoutResponseSec": 2, "timeoutIndicationSec": 2}}
// A server text selects Modbus TCP to it; without one the line is Modbus RTU on the RS485 UART.
// Time-outs of 0 stand for the built-in 5 seconds. The file is read at every line setup.

#include "zq/reflect.h"

#include <string>

namespace zq {
class System;
}

namespace zqs::modbus {

struct ModbusMiscConfig {
    std::string modbusTCPServer;
    int port = 0;
    int readIntervalUSec = 0; // read and printed, used by nothing
    int timeoutResponseSec = 0;
    int timeoutIndicationSec = 0;
};

ZQ_REFLECT(ModbusMiscConfig, modbusTCPServer, port, readIntervalUSec, timeoutResponseSec, timeoutIndicationSec)

struct ConfigFile {
    ModbusMiscConfig modbusMiscConfig;
};

ZQ_REFLECT(ConfigFile, modbusMiscConfig)

// The file's path below the base directory.
std::string configFilePath(const std::string& etcDir);

// The file below system.etcDir(); the defaults when there is none. Throws zq::Exception when it
// cannot be read or is not of this form.
ConfigFile loadConfigFile(zq::System& system);

} // namespace zqs::modbus
