// A Modbus RTU slave on a serial device (one end of a pty pair), on libmodbus:
//     rtu-server DEVICE UNIT [ADDRESS=WORD,WORD,...]...
// Holding and input registers 0..999 hold 0 except the words given, which go to both tables.
// Prints "ready" once the device is open and serves until killed.

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtu-server DEVICE UNIT [ADDRESS=WORD,...]...\n");
        return 2;
    }
    modbus_t* ctx = modbus_new_rtu(argv[1], 9600, 'E', 8, 1);
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 1000, 1000);
    if (!ctx || !mapping || modbus_set_slave(ctx, std::atoi(argv[2])) == -1 || modbus_connect(ctx) == -1) {
        std::fprintf(stderr, "rtu-server: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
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
    for (;;) {
        const int rc = modbus_receive(ctx, query);
        if (rc > 0)
            modbus_reply(ctx, query, rc, mapping);
        else if (rc == -1 && errno != EMBBADCRC && errno != ETIMEDOUT && errno != EMBBADDATA)
            break;
    }
    modbus_mapping_free(mapping);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
