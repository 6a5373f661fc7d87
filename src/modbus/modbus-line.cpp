#include "modbus/modbus-line.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <utility>

namespace zqs::modbus {
namespace {

bool exceptionAnswer(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

// The request was answered, or refused by the library before any traffic: the stream is in step.
bool inStep(int error) { return exceptionAnswer(error) || error == EMBMDATA || error == EINVAL; }

// The errors after which the descriptor or its connection is no good any more. The library reports
// a TCP stream that the peer ended as ECONNRESET, a write after it as EPIPE. A time-out is not one.
bool lineLost(int error) {
    switch (error) {
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case EBADF:
    case ECONNREFUSED:
    case ECONNABORTED:
    case EIO:
        return true;
    default:
        return false;
    }
}

class ModbusLineImpl : public ModbusLine {
public:
    ModbusLineImpl(modbus_t* ctx, bool tcp) : m_ctx(ctx), m_tcp(tcp) {}

    ~ModbusLineImpl() override {
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }

    int connect() override {
        const int rc = modbus_connect(m_ctx);
        m_usable = rc != -1;
        m_outOfStep = false;
        m_reconnected = false;
        return rc;
    }

    bool usable() const override { return m_usable; }

    void setTimeouts(int responseSec, int indicationSec) override {
        modbus_set_response_timeout(m_ctx, static_cast<std::uint32_t>(responseSec), 0);
        modbus_set_indication_timeout(m_ctx, static_cast<std::uint32_t>(indicationSec), 0);
    }

    std::uint32_t responseTimeoutSec() const override {
        std::uint32_t sec = 0, usec = 0;
        modbus_get_response_timeout(m_ctx, &sec, &usec);
        return sec;
    }

    std::uint32_t indicationTimeoutSec() const override {
        std::uint32_t sec = 0, usec = 0;
        modbus_get_indication_timeout(m_ctx, &sec, &usec);
        return sec;
    }

    int setSlave(int slave) override { return modbus_set_slave(m_ctx, slave); }

    int readRegisters(Table table, int address, int count, std::uint16_t* words) override {
        if (!m_usable) {
            errno = ENOTCONN;
            return -1;
        }
        if (!bringInStep())
            return -1;
        const bool reconnected = std::exchange(m_reconnected, false);
        const int rc = table == Table::input ? modbus_read_input_registers(m_ctx, address, count, words)
                                             : modbus_read_registers(m_ctx, address, count, words);
        if (rc == -1) {
            const int error = errno;
            // RTU: the descriptor is gone. TCP: the connection made in place of a lost one is lost too;
            // connecting again for every read would cost a connect per read, so the next cycle does.
            if (lineLost(error) && (!m_tcp || reconnected))
                m_usable = false;
            else if (m_tcp && !inStep(error))
                m_outOfStep = true;
            errno = error;
        }
        return rc;
    }

private:
    // Just before the request, after the device's pause, so that RTU drops whatever came in during
    // it too. RTU flushes before every request: a late answer taken for the next request's leaves
    // that request's own answer behind although no read failed.
    bool bringInStep() {
        if (!m_tcp) {
            modbus_flush(m_ctx);
            return true;
        }
        if (!m_outOfStep)
            return true;
        modbus_close(m_ctx);
        if (connect() == -1)
            return false;
        m_reconnected = true;
        return true;
    }

    modbus_t* m_ctx;
    bool m_tcp;
    bool m_usable = false;
    bool m_outOfStep = false;
    bool m_reconnected = false; // the next read is the first on a connection made in its place
};

std::unique_ptr<ModbusLine> adopt(modbus_t* ctx, bool tcp) {
    if (!ctx)
        return nullptr;
    return std::make_unique<ModbusLineImpl>(ctx, tcp);
}

} // namespace

std::unique_ptr<ModbusLine> makeTcpModbusLine(const std::string& server, int port) {
    return adopt(modbus_new_tcp(server.c_str(), port), true);
}

std::unique_ptr<ModbusLine> makeRtuModbusLine(const std::string& device, int baud, char parity, int dataBits,
                                              int stopBits) {
    return adopt(modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits), false);
}

float modbusFloatAbcd(const std::uint16_t* words) { return modbus_get_float_abcd(words); }

} // namespace zqs::modbus
