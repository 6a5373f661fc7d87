// One reading cycle of regscan over two meters (the register reads, decoding, scaling, filling, the
// JSON text, the notices and the hand-over to a socket client) against a bare libmodbus loop that
// reads the same registers, both against the same libmodbus TCP server in this process. The second
// at the end of a cycle is left out. The argument is the pause before each register read in
// microseconds: 0 shows our code's cost over loopback reads, 20000 is the device's pause, in both.
// Standard error (regscan's notices) goes to /dev/null.
//
// Goal: Cycle at most 1.1x BareReads.

#include "modbus/modbus-line.h"
#include "modbus/serial-toolkit.h"

#include "zq/system.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A libmodbus TCP server on a free loopback port; one thread per connection, every unit answered.
class Server {
public:
    Server() : m_mapping(modbus_mapping_new(0, 0, 1000, 1000)) {
        const std::uint16_t words[][3] = {{100, 0x42C8, 0x0000}, {200, 0x0001, 0xE240}, {300, 0x5331, 0x2D41}};
        for (const auto& w : words) {
            m_mapping->tab_registers[w[0]] = m_mapping->tab_input_registers[w[0]] = w[1];
            m_mapping->tab_registers[w[0] + 1] = m_mapping->tab_input_registers[w[0] + 1] = w[2];
        }
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        std::thread([this] { acceptLoop(); }).detach();
    }

    int port() const { return m_port; }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }

    void serve(int fd) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
        modbus_set_socket(ctx, fd);
        std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
        for (;;) {
            const int rc = modbus_receive(ctx, query.data());
            if (rc == -1)
                break;
            if (rc > 0)
                modbus_reply(ctx, query.data(), rc, m_mapping);
        }
        modbus_close(ctx);
        modbus_free(ctx);
    }

    modbus_mapping_t* m_mapping;
    int m_listener = -1;
    int m_port = 0;
};

Server& server() {
    static Server s;
    return s;
}

const zqModel::ElectricityMeterConfig& meterConfig() {
    static const zqModel::ElectricityMeterConfig config = zq::fromJson<zqModel::ElectricityMeterConfig>(
        R"({"id": "m1", "registers": [
            {"address": 100, "fieldType": "powerImport", "modbusDataType": "float32", "length": 1},
            {"address": 200, "fieldType": "energyImport", "modbusDataType": "uint32", "length": 1,
             "scaleValue": 0.001, "registerType": "input"},
            {"address": 300, "fieldType": "serial", "modbusDataType": "ascii", "length": 2}]})");
    return config;
}

// Standard error on /dev/null while it lives.
class QuietStderr {
public:
    QuietStderr() : m_saved(::dup(2)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }

private:
    int m_saved;
};

void BareReads(benchmark::State& state) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server().port());
    if (modbus_connect(ctx) == -1) {
        state.SkipWithError("connect failed");
        return;
    }
    std::uint16_t words[255];
    const auto pauseUs = static_cast<useconds_t>(state.range(0));
    for (auto _ : state) {
        for (int slave : {1, 2}) {
            modbus_set_slave(ctx, slave);
            for (const zqModel::ModbusRegister& r : meterConfig().registers) {
                if (pauseUs > 0)
                    ::usleep(pauseUs);
                const int count = r.length * zqs::regscan::dataCountMultiplier(r.modbusDataType);
                const int rc = r.registerType == zqModel::ModbusRegisterType::input
                                   ? modbus_read_input_registers(ctx, r.address, count, words)
                                   : modbus_read_registers(ctx, r.address, count, words);
                if (rc != count)
                    state.SkipWithError("read failed");
                benchmark::DoNotOptimize(words);
            }
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
}
BENCHMARK(BareReads)->UseRealTime()->Arg(0)->Arg(20000);

void Cycle(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("regscan-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "modbus-config.json")
        << R"({"modbusMiscConfig": {"modbusTCPServer": "127.0.0.1", "port": )" << server().port() << "}}";
    const std::unique_ptr<zq::System> system = zq::makeSystem({dir.string(), "/usr/share"});
    boost::asio::io_context io;
    // Nobody listens: the clients connect, fail and drop their text, as without a metering service.
    zqs::regscan::SenderQueue queue{io, (dir / "metering.sock").string()};
    zqs::regscan::Peers peers;
    peers.system = system.get();
    zqs::regscan::SerialConnection connection{queue, peers};
    connection.m_pauseUs = static_cast<int>(state.range(0));
    {
        QuietStderr quiet;
        connection.doReconnect();
    }
    if (!connection.m_line || !connection.m_line->usable()) {
        state.SkipWithError("connect failed");
        return;
    }
    {
        QuietStderr quiet;
        for (auto _ : state) {
            for (int slave : {1, 2})
                connection.readMeter(slave, meterConfig());
            io.poll();
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(Cycle)->UseRealTime()->Arg(0)->Arg(20000);

} // namespace
