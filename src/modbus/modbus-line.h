#pragma once

// One Modbus master context (libmodbus), TCP or RTU, closed and freed with the object. The library's
// header stays in the source: callers see -1 and errno, as from the library itself.
//
//     auto line = zqs::modbus::makeTcpModbusLine("10.0.0.5", 502);   // null when refused (errno)
//     if (line->connect() == -1) ...                                  // errno
//     line->setTimeouts(5, 5);
//     line->setSlave(3);
//     int words = line->readRegisters(ModbusLine::Table::holding, 40001, 2, buffer);
//
// A line is usable from a successful connect until a read finds it gone: on TCP any failure but an
// exception answer (a reset, a time-out or a garbled answer leaves the stream out of step), on RTU
// a descriptor error. Reads on a line that is not usable fail at once with ENOTCONN.

#include <cstdint>
#include <memory>
#include <string>

namespace zqs::modbus {

class ModbusLine {
public:
    enum class Table { input, holding };

    virtual ~ModbusLine() = default;

    virtual int connect() = 0;
    virtual bool usable() const = 0;
    // Whole seconds, handed to the library as they are.
    virtual void setTimeouts(int responseSec, int indicationSec) = 0;
    virtual int setSlave(int slave) = 0;
    // The count of words read, or -1 with errno.
    virtual int readRegisters(Table table, int address, int count, std::uint16_t* words) = 0;
};

// Null, with errno set by the library, when it refuses the parameters.
std::unique_ptr<ModbusLine> makeTcpModbusLine(const std::string& server, int port);
std::unique_ptr<ModbusLine> makeRtuModbusLine(const std::string& device, int baud, char parity, int dataBits,
                                              int stopBits);

// The IEEE 754 single whose bits are (w0 << 16) | w1.
float modbusFloatAbcd(const std::uint16_t* words);

} // namespace zqs::modbus
