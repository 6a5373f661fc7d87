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
// A failed read fails alone. A read left without its own answer (a time-out, a garbled answer, a
// reset) may leave an answer on its way that a later request would read first.
// TCP: the library refuses it by its transaction id, but the stream then stays one answer behind and
// every later read fails too. So before the next request TCP connects again (a flush would miss an
// answer that comes after it).
// RTU has no transaction id: an answer of the same slave, function and word count passes for
// another request's, and from then on every request reads the answer of the one before without any
// read failing. So RTU flushes before every request, after the caller's pause; after a read that
// failed on the wire it first drops what comes in until the line has been quiet for 100 ms (at most
// the response time-out), so that the failed request's own answer, late or behind a garbled copy,
// goes too. An answer later than that still passes for the next request's; with a meter slower than
// the pause the shift then lasts to the end of that slave's registers, where the next slave refuses
// the stray answer: that failed read drains the line again.
// A line is usable from a successful connect until a TCP reconnect fails, the read right after a TCP
// reconnect loses its connection too (reset, closed, refused: a peer that drops every request costs
// two connects, not one per read), or an RTU read meets a descriptor error; reads on a line that is
// not usable fail at once with ENOTCONN.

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
    // As the library holds them, in whole seconds.
    virtual std::uint32_t responseTimeoutSec() const = 0;
    virtual std::uint32_t indicationTimeoutSec() const = 0;
    virtual int setSlave(int slave) = 0;
    // The count of words read, or -1 with errno.
    virtual int readRegisters(Table table, int address, int count, std::uint16_t* words) = 0;
};

// Null, with errno set by the library, when it refuses the parameters.
std::unique_ptr<ModbusLine> makeTcpModbusLine(const std::string& server, int port);
std::unique_ptr<ModbusLine> makeRtuModbusLine(const std::string& device, int baud, char parity, int dataBits,
                                              int stopBits);

// The text of an errno value: the library's own for its codes (exception answers, a bad CRC, an
// answer from another slave), which the system knows only as "Unknown error" and a number; the
// system's for all others.
const char* modbusErrorText(int error);

// The IEEE 754 single whose bits are (w0 << 16) | w1.
float modbusFloatAbcd(const std::uint16_t* words);

} // namespace zqs::modbus
