// Modbus RTU slaves on a serial device (one end of a pty pair), opened through libmodbus:
//     rtu-server DEVICE UNIT[,UNIT...] [--delay MS] [--garble MS | --late MS | --noise MS] [--at N]
//                [--fail ADDRESS] [ADDRESS=WORD,...]...
// Every unit listed answers reads of holding and input registers from the same words: 0..999 hold 0
// except the words given, which go to both tables; other requests and reads beyond 999 go unanswered.
// With --delay each answer leaves MS ms after its request came in (a meter's turnaround).
// With --fail every read touching ADDRESS is answered with the exception "illegal data address".
// The N-th register read on the line (default the first) is disturbed: with --garble its answer comes
// with a wrong CRC and the good one follows MS ms later (0: in the same burst); with --late its answer
// leaves MS ms later than it would; with --noise it is never sent, and a zero byte goes out every MS
// ms from then on, nothing else. Requests that come meanwhile wait on the device and are answered in
// turn.
// Prints "ready" once the device is open and serves until killed.

#include <modbus/modbus.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

void appendCrc(std::vector<std::uint8_t>& frame) {
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Reads the requests off the device. Not libmodbus's receive: it takes requests for one unit only,
// and after one for another unit it drops the next frame as that unit's answer, which a pty never
// brings back.
class Requests {
public:
    explicit Requests(int fd) : m_fd(fd) {}

    // The next read request (8 bytes, CRC last) for one of the units; false when the device fails.
    bool next(const std::vector<int>& units, std::vector<std::uint8_t>& request) {
        for (;;) {
            while (m_bytes.size() >= 8) {
                std::vector<std::uint8_t> frame(m_bytes.begin(), m_bytes.begin() + 8);
                const std::uint16_t crc = crc16(frame.data(), 6);
                const bool whole =
                    (frame[1] == 3 || frame[1] == 4) && frame[6] == (crc & 0xFF) && frame[7] == (crc >> 8);
                m_bytes.erase(m_bytes.begin(), m_bytes.begin() + (whole ? 8 : 1)); // else look for the next start
                if (whole && std::find(units.begin(), units.end(), frame[0]) != units.end()) {
                    request = std::move(frame);
                    return true;
                }
            }
            pollfd in{m_fd, POLLIN, 0};
            if (::poll(&in, 1, -1) == -1 && errno != EINTR)
                return false;
            std::uint8_t chunk[256];
            const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            if (got > 0)
                m_bytes.insert(m_bytes.end(), chunk, chunk + got);
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
        }
    }

private:
    int m_fd;
    std::vector<std::uint8_t> m_bytes;
};

// The whole answer to a read request; empty when beyond the words.
std::vector<std::uint8_t> readAnswer(const std::vector<std::uint8_t>& request,
                                     const std::vector<std::uint16_t>& words) {
    const std::size_t address = static_cast<std::size_t>(request[2] << 8 | request[3]);
    const std::size_t count = static_cast<std::size_t>(request[4] << 8 | request[5]);
    if (address + count > words.size() || count > 125)
        return {};
    std::vector<std::uint8_t> frame{request[0], request[1], static_cast<std::uint8_t>(2 * count)};
    for (std::size_t i = address; i < address + count; ++i) {
        frame.push_back(static_cast<std::uint8_t>(words[i] >> 8));
        frame.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
    }
    appendCrc(frame);
    return frame;
}

// The exception answer "illegal data address" to a read request.
std::vector<std::uint8_t> exceptionAnswer(const std::vector<std::uint8_t>& request) {
    std::vector<std::uint8_t> frame{request[0], static_cast<std::uint8_t>(request[1] | 0x80), 0x02};
    appendCrc(frame);
    return frame;
}

bool touches(const std::vector<std::uint8_t>& request, int address) {
    const int first = request[2] << 8 | request[3];
    const int count = request[4] << 8 | request[5];
    return address >= first && address < first + count;
}

bool send(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void sleepMs(int ms) {
    if (ms > 0)
        ::usleep(static_cast<useconds_t>(ms) * 1000);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtu-server DEVICE UNIT[,UNIT...] [--delay MS] "
                             "[--garble MS | --late MS | --noise MS] [--at N] [--fail ADDRESS] [ADDRESS=WORD,...]\n");
        return 2;
    }
    std::vector<int> units;
    for (const char* p = argv[2]; *p;) {
        char* end = nullptr;
        units.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
    }
    modbus_t* ctx = modbus_new_rtu(argv[1], 9600, 'E', 8, 1);
    if (!ctx || modbus_connect(ctx) == -1) {
        std::fprintf(stderr, "rtu-server: %s\n", modbus_strerror(errno));
        return 1;
    }
    enum class Disturbance { none, garble, late, noise } disturbance = Disturbance::none;
    int disturbanceMs = 0;
    int disturbedRead = 1;
    int delayMs = 0;
    int failing = -1;
    std::vector<std::uint16_t> words(1000);
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--garble" || arg == "--late" || arg == "--noise" || arg == "--at" || arg == "--delay" ||
             arg == "--fail") &&
            i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (arg == "--at") {
                disturbedRead = value;
            } else if (arg == "--fail") {
                failing = value;
            } else if (arg == "--delay") {
                delayMs = value;
            } else {
                disturbance = arg == "--garble" ? Disturbance::garble
                              : arg == "--late" ? Disturbance::late
                                                : Disturbance::noise;
                disturbanceMs = value;
            }
            continue;
        }
        const std::size_t eq = arg.find('=');
        std::size_t address = std::strtoul(arg.substr(0, eq).c_str(), nullptr, 10);
        for (const char* p = arg.c_str() + eq + 1; *p && address < words.size(); ++address) {
            char* end = nullptr;
            words[address] = static_cast<std::uint16_t>(std::strtoul(p, &end, 0));
            p = *end == ',' ? end + 1 : end;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int fd = modbus_get_socket(ctx);
    Requests requests(fd);
    std::vector<std::uint8_t> request;
    int reads = 0;
    while (requests.next(units, request)) {
        const std::vector<std::uint8_t> answer =
            touches(request, failing) ? exceptionAnswer(request) : readAnswer(request, words);
        if (answer.empty())
            continue;
        sleepMs(delayMs);
        if (++reads != disturbedRead || disturbance == Disturbance::none) {
            send(fd, answer);
        } else if (disturbance == Disturbance::late) {
            sleepMs(disturbanceMs);
            send(fd, answer);
        } else if (disturbance == Disturbance::noise) {
            for (;;) {
                send(fd, {0});
                sleepMs(std::max(disturbanceMs, 1));
            }
        } else {
            std::vector<std::uint8_t> garbled = answer;
            garbled.back() ^= 0xFF;
            if (disturbanceMs == 0) {
                garbled.insert(garbled.end(), answer.begin(), answer.end());
                send(fd, garbled);
            } else {
                send(fd, garbled);
                sleepMs(disturbanceMs);
                send(fd, answer);
            }
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
