#include "modbus/modbus-line.h"

#include <modbus/modbus.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace zqs::modbus {
namespace {

// RTU: how long the line must stay quiet after a failed read before the next request goes out.
// Longer than a meter's turnaround at 9600 baud, so that the answer of the failed request (late, or
// the good copy behind a garbled one) comes in meanwhile and is dropped; small beside the time-out
// that a unit which does not answer costs anyway.
constexpr std::chrono::milliseconds rtuQuietWindow{100};

bool exceptionAnswer(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

// The library refused the request before sending it.
bool refused(int error) { return error == EMBMDATA || error == EINVAL; }

// TCP: the request was answered (the transaction id matched), or never sent: the stream is in step.
// On RTU an exception answer may be another request's, so only a refused request keeps it in step.
bool inStep(int error) { return exceptionAnswer(error) || refused(error); }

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
            else if (m_tcp ? !inStep(error) : !refused(error))
                m_outOfStep = true;
            errno = error;
        }
        return rc;
    }

private:
    // Just before the request, after the device's pause, so that RTU drops whatever came in during
    // it too. RTU flushes before every request: a late answer taken for the next request's leaves
    // that request's own answer behind although no read failed. After a failed read RTU first waits
    // for the line to fall quiet: a slow meter's answer would otherwise come after the flush.
    bool bringInStep() {
        if (!m_tcp) {
            if (std::exchange(m_outOfStep, false))
                drainUntilQuiet();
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

    // Drops what comes in until the line has been quiet for rtuQuietWindow, for at most the response
    // time-out: a line that never falls quiet (noise) holds up the cycle no longer than a silent unit.
    void drainUntilQuiet() {
        using namespace std::chrono;
        std::uint32_t sec = 0, usec = 0;
        modbus_get_response_timeout(m_ctx, &sec, &usec);
        const auto deadline = steady_clock::now() + seconds(sec) + microseconds(usec);
        const int fd = modbus_get_socket(m_ctx);
        for (;;) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0)
                return;
            pollfd in{fd, POLLIN, 0};
            const int ready = ::poll(&in, 1, static_cast<int>(std::min(left, rtuQuietWindow).count()));
            if (ready == -1 && errno == EINTR)
                continue;
            if (ready != 1 || !(in.revents & POLLIN))
                return; // quiet, or a descriptor error that the read will meet
            std::uint8_t bytes[256];
            const ssize_t got = ::read(fd, bytes, sizeof bytes);
            if (got == 0 || (got == -1 && errno != EAGAIN && errno != EINTR))
                return;
        }
    }

    modbus_t* m_ctx;
    bool m_tcp;
    bool m_usable = false;
    bool m_outOfStep = false; // the last read failed on the wire: TCP connects again, RTU drains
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

const char* modbusErrorText(int error) { return modbus_strerror(error); }

float modbusFloatAbcd(const std::uint16_t* words) { return modbus_get_float_abcd(words); }

} // namespace zqs::modbus
