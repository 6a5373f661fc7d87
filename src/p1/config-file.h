#pragma once

// "p1-config.json" in the system's base directory: the port tried first, the baud rate and the
// read buffer size. Read once at start-up; every key may be missing.

#include "zq/reflect.h"

#include <cstdint>
#include <string>

namespace zq {
class System;
}

namespace zqs::p1 {

struct SerialPortConfig {
    int baudRate = 115200;
    std::uint32_t readBufferCapacity = 65536;
    std::string serialDevice = "/dev/ttyUSB0";
};
ZQ_REFLECT(SerialPortConfig, baudRate, readBufferCapacity, serialDevice)

struct ConfigFile {
    SerialPortConfig serialPortConfig;
};
ZQ_REFLECT(ConfigFile, serialPortConfig)

// Largest "readBufferCapacity" taken; a frame is at most 4097 bytes, so more only wastes memory.
constexpr std::uint32_t maxReadBufferCapacity = 1024 * 1024;

// The file's record, or the defaults when there is no file. Throws zq::Exception when the file
// cannot be read or holds no valid configuration. A "readBufferCapacity" of 0 or above
// maxReadBufferCapacity is refused with an error line and replaced by the default.
ConfigFile loadConfigFile(zq::System& system);

} // namespace zqs::p1
