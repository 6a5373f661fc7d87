// A Modbus RTU slave on a serial device (one end of a pty pair), on libmodbus:
//     rtu-server DEVICE UNIT [--garble MS | --late MS] [--at N] [ADDRESS=WORD,WORD,...]...
// Holding and input registers 0..999 hold 0 except the words given, which go to both tables.
// The N-th register read (default the first) is disturbed: with --garble its answer comes with a
// wrong CRC and the good one follows MS ms later (0: in the same burst); with --late its answer
// leaves MS ms late. Requests that come meanwhile wait on the device and are answered in turn.
// Prints "ready" once the device is open and serves until killed.

#include <modbus/modbus.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

bool isRead(const std::uint8_t* query) { return query[1] == 3 || query[1] == 4; }

// The whole answer to a read of holding (3) or input (4) registers; empty when out of the tables.
std::vector<std::uint8_t> readAnswer(const std::uint8_t* query, const modbus_mapping_t* mapping) {
    const int address = query[2] << 8 | query[3];
    const int count = query[4] << 8 | query[5];
    if (address + count > 1000 || count > 125)
        return {};
    const std::uint16_t* table = query[1] == 3 ? mapping->tab_registers : mapping->tab_input_registers;
    std::vector<std::uint8_t> frame{query[0], query[1], static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        frame.push_back(static_cast<std::uint8_t>(table[address + i] >> 8));
        frame.push_back(static_cast<std::uint8_t>(table[address + i] & 0xFF));
    }
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

bool send(modbus_t* ctx, const std::vector<std::uint8_t>& bytes) {
    return ::write(modbus_get_socket(ctx), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void sleepMs(int ms) {
    if (ms > 0)
        ::usleep(static_cast<useconds_t>(ms) * 1000);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtu-server DEVICE UNIT [--garble MS | --late MS] [--at N] [ADDRESS=WORD,...]\n");
        return 2;
    }
    modbus_t* ctx = modbus_new_rtu(argv[1], 9600, 'E', 8, 1);
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 1000, 1000);
    if (!ctx || !mapping || modbus_set_slave(ctx, std::atoi(argv[2])) == -1 || modbus_connect(ctx) == -1) {
        std::fprintf(stderr, "rtu-server: %s\n", modbus_strerror(errno));
        return 1;
    }
    enum class Disturbance { none, garble, late } disturbance = Disturbance::none;
    int disturbanceMs = 0;
    int disturbedRead = 1;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--garble" || arg == "--late" || arg == "--at") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (arg == "--at") {
                disturbedRead = value;
            } else {
                disturbance = arg == "--garble" ? Disturbance::garble : Disturbance::late;
                disturbanceMs = value;
            }
            continue;
        }
        const std::size_t eq = arg.find('=');
        int address = std::atoi(arg.substr(0, eq).c_str());
        for (const char* p = arg.c_str() + eq + 1; *p; ++address) {
            char* end = nullptr;
            const unsigned long word = std::strtoul(p, &end, 0);
            mapping->tab_registers[address] = mapping->tab_input_registers[address] = static_cast<uint16_t>(word);
            p = *end == ',' ? end + 1 : end;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    int reads = 0;
    for (;;) {
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) {
            const std::vector<std::uint8_t> answer =
                isRead(query) ? readAnswer(query, mapping) : std::vector<std::uint8_t>{};
            if (answer.empty() || ++reads != disturbedRead || disturbance == Disturbance::none) {
                modbus_reply(ctx, query, rc, mapping);
            } else if (disturbance == Disturbance::late) {
                sleepMs(disturbanceMs);
                send(ctx, answer);
            } else {
                std::vector<std::uint8_t> garbled = answer;
                garbled.back() ^= 0xFF;
                if (disturbanceMs == 0) {
                    garbled.insert(garbled.end(), answer.begin(), answer.end());
                    send(ctx, garbled);
                } else {
                    send(ctx, garbled);
                    sleepMs(disturbanceMs);
                    send(ctx, answer);
                }
            }
        } else if (rc == -1 && errno != EMBBADCRC && errno != ETIMEDOUT && errno != EMBBADDATA) {
            break;
        }
    }
    modbus_mapping_free(mapping);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
