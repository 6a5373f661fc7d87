// regscan's reading cycle.
//
//   main:  start() ── Fuf(1 s) made ── loop.run()
//                                        │
//   tick (expiry = previous + 1 s) ──────┤  a cycle always outlasts 1 s, so the next tick is
//                                        │  already due (a tick while m_running starts nothing)
//   startAfterDelivery(): m_running ─────┤  waits on the loop until the finished cycle's socket
//                                        │  clients have connected, written and closed (at most
//                                        ▼  m_deliveryBound, 1 s): cycles run back to back
//   start():  line down? ─yes─► doReconnect()         (once a setup was asked for)
//             rtuconfig ─changed─► doReconnect()      (TCP by modbus-config.json, else RTU)
//             doRead():  attached ─► supported ─► readMeter() per matching pair
//                        readMeter: per register  set slave ─ 20 ms ─ (RTU: flush*) ─ read ─ decode ─ scale
//                                   fill failed fields from the previous reading ─ send (one
//                                   socket client, one of this cycle's round)
//             sleep 1 s  (blocks the loop)
//
// The Modbus line: none ──setup──► made ──connect──► usable ──line lost──► down
//                     │              └─connect failed──► down ──next cycle──► setup again
//                     └─"modbus-config.json" unreadable, or no System──► down (the old line closed)
// A read left without its own answer fails alone: before the next read a TCP line connects again;
// the line is lost when that connect fails or the read after it loses its connection too, so a peer
// that resets every request costs two connects a cycle. An RTU line flushes before every read (*after
// a failed one, once the line has been quiet for 100 ms), so a late answer passes for another only
// within the disturbed meter's reading; on RTU a descriptor error loses the line.
// A new line is made before the old one is freed, so settings the library refuses keep the old line.

#include "modbus/serial-toolkit.h"

#include "modbus/config-file.h"
#include "modbus/modbus-line.h"

#include "metering/socket-client.h"

#include "zq/log.h"
#include "zq/system.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace zq::detail {

template <>
struct Str<std::vector<zqModel::ModbusRegister>> {
    static void f(std::ostream& os, const std::vector<zqModel::ModbusRegister>& registers) {
        printValue(os, registers);
    }
};

} // namespace zq::detail

namespace zqs::regscan {

using zqModel::ModbusDataType;
using zqModel::ModbusFieldType;
using zqs::metering::readings::ModbusMeteringSystem;

static zq::LogChannel s_log{"modbusSerial", zq::LogSeverity::notice};

namespace {

constexpr std::size_t bufferWords = 255;

std::int32_t toSigned(std::uint32_t u) {
    return u <= std::uint32_t(std::numeric_limits<std::int32_t>::max()) ? std::int32_t(u) : -std::int32_t(~u) - 1;
}

std::int64_t toSigned(std::uint64_t u) {
    return u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(u) : -std::int64_t(~u) - 1;
}

std::int16_t toSigned(std::uint16_t u) { return std::int16_t(int(u) - (u > 0x7fff ? 0x10000 : 0)); }

std::uint32_t words32(const std::uint16_t* w) { return std::uint32_t(w[0]) << 16 | w[1]; }

std::uint64_t words64(const std::uint16_t* w) {
    return std::uint64_t(w[0]) << 48 | std::uint64_t(w[1]) << 32 | std::uint64_t(w[2]) << 16 | w[3];
}

bool isEnergyOrPower(ModbusFieldType type) {
    return type >= ModbusFieldType::powerImport && type <= ModbusFieldType::energyExportTariff6;
}

bool isAnyField(ModbusFieldType type) {
    return type >= ModbusFieldType::powerImport && type <= ModbusFieldType::tariffEnabled;
}

// The energy member of a tariff field type, null for any other type.
template <class Reading>
auto tariffMemberOf(Reading& r, ModbusFieldType type) -> decltype(&r.t1EnergyConsumed) {
    decltype(&r.t1EnergyConsumed) const members[2][6] = {
        {&r.t1EnergyConsumed, &r.t2EnergyConsumed, &r.t3EnergyConsumed, &r.t4EnergyConsumed, &r.t5EnergyConsumed,
         &r.t6EnergyConsumed},
        {&r.t1EnergyProduced, &r.t2EnergyProduced, &r.t3EnergyProduced, &r.t4EnergyProduced, &r.t5EnergyProduced,
         &r.t6EnergyProduced},
    };
    const int t = static_cast<int>(type);
    const int firstImport = static_cast<int>(ModbusFieldType::energyImportTariff1);
    const int firstExport = static_cast<int>(ModbusFieldType::energyExportTariff1);
    if (t >= firstImport && t < firstImport + 6)
        return members[0][t - firstImport];
    if (t >= firstExport && t < firstExport + 6)
        return members[1][t - firstExport];
    return nullptr;
}

// The number after the first four characters of an option name ("baud9600", "bits8").
int optionNumber(const std::string& name) { return std::stoi(name.substr(4)); }

void setRs485Mode(const std::string& serialDevice) {
    // Non-blocking, so a UART without carrier cannot hold the open.
    const int fd = ::open(serialDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZQ_ERROR(s_log, "RS485 could not be configured", serialDevice);
        return;
    }
    struct serial_rs485 rs485;
    std::memset(&rs485, 0, sizeof rs485);
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (::ioctl(fd, TIOCSRS485, &rs485) < 0)
        ZQ_ERROR(s_log, "RS485 could not be configured", serialDevice);
    ::close(fd);
}

// 0 (or none) stands for 5 s. The library takes unsigned seconds: a negative value would become a
// wait of many years, so it counts as none; more than a minute is cut to one.
int lineTimeoutSec(int configured, const char* setting) {
    constexpr int none = 5;
    constexpr int most = 60;
    if (configured == 0)
        return none;
    const int used = configured < 0 ? none : std::min(configured, most);
    if (used != configured)
        ZQ_WARNING(s_log, "Modbus time-out out of range", setting, configured, used);
    return used;
}

// errno's text under the label that log tools already match: the Modbus library's own text for its
// codes, which strerror knows only as "Unknown error" and a number.
std::string errnoText() { return zq::str("strerror((*__errno_location ())):", modbus::modbusErrorText(errno)); }

std::string arrayText(const std::array<std::uint16_t, bufferWords>& words) {
    std::string text;
    text.reserve(words.size() * 6);
    for (std::uint16_t word : words) {
        text += ' ';
        text += std::to_string(word);
    }
    return text;
}

} // namespace

// ---- Hand-over to the metering socket

struct SenderQueue::Wait {
    explicit Wait(boost::asio::io_context& io) : bound(io) {}

    // Once, for whichever comes first: the round's end or the bound.
    void go() {
        if (!next)
            return;
        bound.cancel();
        boost::asio::post(bound.get_executor(), std::move(next));
        next = nullptr;
    }

    boost::asio::steady_timer bound;
    std::function<void()> next;
};

struct SenderQueue::Round {
    ~Round() {
        if (const std::shared_ptr<Wait> wait = waiting.lock())
            wait->go();
    }

    std::weak_ptr<Wait> waiting; // set when the round is closed
};

SenderQueue::SenderQueue(boost::asio::io_context& io, std::string socketPath)
    : m_io(&io), m_socketPath(std::move(socketPath)) {}

SenderQueue::~SenderQueue() = default;

void SenderQueue::send(std::string message) {
    std::shared_ptr<Round> round = m_round.lock();
    if (!round) {
        round = std::make_shared<Round>();
        m_round = round;
    }
    // The client's share of the round goes only after the client, whose socket closes with it.
    std::shared_ptr<SocketClient> client(new SocketClient(*m_io, m_socketPath, SocketClientTraces::regscan()),
                                         [round](SocketClient* gone) mutable {
                                             delete gone;
                                             round.reset();
                                         });
    client->send(std::move(message));
}

void SenderQueue::afterDelivery(std::chrono::milliseconds bound, std::function<void()> next) {
    m_wait = std::make_shared<Wait>(*m_io);
    m_wait->next = std::move(next);
    const std::shared_ptr<Round> round = m_round.lock();
    m_round.reset();
    if (!round) {
        m_wait->go();
        return;
    }
    round->waiting = m_wait;
    m_wait->bound.expires_after(bound);
    m_wait->bound.async_wait([wait = std::weak_ptr<Wait>(m_wait)](const boost::system::error_code& ec) {
        const std::shared_ptr<Wait> waiting = wait.lock();
        if (ec || !waiting || !waiting->next)
            return;
        ZQ_WARNING(s_log, "Readings of the last cycle not delivered yet, the next cycle starts anyway");
        waiting->go();
    });
}

// ---- The cycle

SerialConnection::SerialConnection(SenderQueue& senderQueue, Peers peers)
    : m_senderQueue(&senderQueue), m_peers(std::move(peers)) {}

SerialConnection::~SerialConnection() = default;

zq::System& SerialConnection::system() const { return m_peers.system ? *m_peers.system : zq::system(); }

std::string SerialConnection::apiUrl(const char* path) const { return m_peers.restApi + path; }

void SerialConnection::start() {
    m_running = true;
    ZQ_DEBUG(s_log, "Main loop is alive");
    repairLine();
    querySerialConnectionConfig();
    doRead();
    if (m_cyclePauseUs > 0)
        ::usleep(static_cast<useconds_t>(m_cyclePauseUs));
    m_running = false;
}

void SerialConnection::startAfterDelivery() {
    m_running = true;
    m_senderQueue->afterDelivery(m_deliveryBound, [this, alive = std::weak_ptr<char>(m_alive)] {
        if (!alive.expired())
            start();
    });
}

void SerialConnection::repairLine() {
    if (!m_lineWanted || (m_line && m_line->usable()))
        return;
    ZQ_NOTICE(s_log, "Modbus line is down, setting it up again");
    try {
        doReconnect();
    } catch (const std::exception& e) {
        ZQ_WARNING(s_log, "Could not set the Modbus line up", e);
    }
}

// ---- Port settings and the Modbus line

void SerialConnection::querySerialConnectionConfig() {
    std::string result;
    const int code = m_httpClient.get(apiUrl("/api/v1/apartment/meterings/modbus/rtuconfig"), &result, false);
    if (code != 200) {
        ZQ_WARNING(s_log, "Error requesting from server", code, result);
        return;
    }
    ZQ_NOTICE(s_log, result);
    try {
        // The controller's replies are read into records only, nothing of their text is passed on,
        // so json-c's leniency stays: a stricter reading would only cost a cycle.
        const SerialPortConfigReply serverConfig =
            zq::fromJson<SerialPortConfigReply>(result.c_str(), zq::JsonSyntax::lenient);
        ZQ_NOTICE(s_log, "querySerialConnectionConfig", m_config, serverConfig.data);
        if (serverConfig.data != m_config) {
            m_config = serverConfig.data;
            doReconnect();
        }
    } catch (const std::exception& e) {
        ZQ_WARNING(s_log, "Could not convert reply", e);
    }
}

void SerialConnection::doReconnect() {
    ZQ_NOTICE(s_log, "doReconnect", m_config);
    const std::string baudName = zq::str("", m_config.baudRate);
    const std::string stopBitsName = zq::str("", m_config.stopBits);
    const std::string dataBitsName = zq::str("", m_config.dataBits);
    const std::string parityName = zq::str("", m_config.parity);
    modbus::ConfigFile config;
    try {
        config = modbus::loadConfigFile(system());
    } catch (const std::exception& e) {
        // A failed setup, like a failed connect: the line is down, and the next cycle sets it up
        // again, reading the file anew, so mending the file (or the System's own files) is enough.
        // The file is named without asking the System again: building it may be what failed.
        const std::string file =
            modbus::configFilePath(m_peers.system ? m_peers.system->etcDir() : zq::System::Dirs{}.etcDir);
        ZQ_WARNING(s_log, "Could not read the configuration file, Modbus line down", file, e);
        m_line.reset();
        m_lineWanted = true;
        return;
    }
    const modbus::ModbusMiscConfig& misc = config.modbusMiscConfig;

    std::unique_ptr<modbus::ModbusLine> line;
    if (!misc.modbusTCPServer.empty()) {
        ZQ_NOTICE(s_log, "Connecting TCP", config);
        m_lineWanted = true;
        line = modbus::makeTcpModbusLine(misc.modbusTCPServer, misc.port);
        if (!line) {
            ZQ_WARNING(s_log, "Could not connect TCP", zq::detail::unlabelled(errnoText()));
            return;
        }
        m_line = std::move(line);
        if (m_line->connect() == -1)
            ZQ_WARNING(s_log, "Could not connect TCP", zq::detail::unlabelled(errnoText()));
    } else {
        if (baudName.size() <= 4 || stopBitsName.size() <= 4 || dataBitsName.size() <= 4 || parityName.empty())
            return;
        m_lineWanted = true;
        const std::string& serialDevice = m_peers.rtuDevice;
        ZQ_NOTICE(s_log, "doReconnect", zq::str("", m_config.baudRate));
        const int baud = optionNumber(baudName);
        ZQ_NOTICE(s_log, "doReconnect", zq::str("", m_config.stopBits));
        const int stopBits = optionNumber(stopBitsName);
        ZQ_NOTICE(s_log, "doReconnect", zq::str("", m_config.dataBits));
        const int dataBits = optionNumber(dataBitsName);
        ZQ_NOTICE(s_log, "doReconnect", zq::str("", m_config.parity));
        const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parityName[0])));
        ZQ_NOTICE(s_log, "Modbus serial device connecting", serialDevice, baud, parity, dataBits, stopBits);
        // Made before the old line goes: the library checks the parameters here.
        line = modbus::makeRtuModbusLine(serialDevice, baud, parity, dataBits, stopBits);
        if (!line) {
            ZQ_WARNING(s_log, "Could not connect serial", zq::detail::unlabelled(errnoText()));
            return;
        }
        m_line.reset();
        setRs485Mode(serialDevice);
        m_line = std::move(line);
        if (m_line->connect() == -1)
            ZQ_WARNING(s_log, "Could not connect serial", zq::detail::unlabelled(errnoText()));
    }
    m_line->setTimeouts(lineTimeoutSec(misc.timeoutResponseSec, "timeoutResponseSec"),
                        lineTimeoutSec(misc.timeoutIndicationSec, "timeoutIndicationSec"));
}

// ---- Meters

void SerialConnection::doRead() {
    std::string result;
    int code = m_httpClient.get(apiUrl("/api/v1/apartment/meterings/modbus/attached"), &result, false);
    ZQ_NOTICE(s_log, "Attached Meters", result);
    if (code == 200) {
        m_attachedMeters.clear();
        try {
            m_attachedMeters =
                std::move(zq::fromJson<AttachedMetersReply>(result.c_str(), zq::JsonSyntax::lenient).data);
        } catch (const std::exception& e) {
            ZQ_WARNING(s_log, "Could not convert reply", e);
        }
    } else {
        ZQ_WARNING(s_log, "Error requesting from server", code, result);
    }

    code = m_httpClient.get(apiUrl("/api/v1/apartment/meterings/modbus/config/supported"), &result, false);
    if (code != 200) {
        ZQ_WARNING(s_log, "Error requesting from server", code, result);
        return;
    }
    ZQ_NOTICE(s_log, "Supported Meters", result);
    try {
        const std::vector<zqModel::ElectricityMeterConfig> configs =
            zq::fromJson<MeterConfigReply>(result.c_str(), zq::JsonSyntax::lenient).data;
        ZQ_NOTICE(s_log, "Cycling meters");
        for (const zqModel::ModbusMeter& meter : m_attachedMeters) {
            ZQ_DEBUG(s_log, meter);
            for (const zqModel::ElectricityMeterConfig& config : configs) {
                ZQ_DEBUG(s_log, config);
                ZQ_DEBUG(s_log, "Comparison ", config.id, meter.configId);
                if (config.id == meter.configId) {
                    ZQ_NOTICE(s_log, "Reading meter", meter, config);
                    readMeter(meter.slaveAddress, config);
                }
            }
        }
    } catch (const std::exception& e) {
        ZQ_WARNING(s_log, "Could not convert reply", e);
    }
}

void SerialConnection::readMeter(int slaveAddress, zqModel::ElectricityMeterConfig meterConfig) {
    ZQ_NOTICE(s_log, "Reading meter", slaveAddress, meterConfig.registers);
    ModbusMeteringSystem reading;
    reading.slaveAddress = static_cast<std::uint8_t>(slaveAddress);
    reading.meteringType = "modbus";
    reading.lastChanged = std::chrono::system_clock::now();
    ZQ_NOTICE(s_log, "Reading meter now", slaveAddress);

    std::vector<ModbusFieldType> failedFields;
    std::size_t attempted = 0;
    std::array<std::uint16_t, bufferWords> words;
    for (const zqModel::ModbusRegister& aRegister : meterConfig.registers) {
        words.fill(0);
        ZQ_DEBUG(s_log, "Reading register", aRegister);
        ZQ_DEBUG(s_log, "Reading register params", aRegister.address,
                 aRegister.length * dataCountMultiplier(aRegister.modbusDataType));
        if (aRegister.fieldType == ModbusFieldType::serial) {
            for (const zqModel::ModbusMeter& meter : m_attachedMeters) {
                if (meter.slaveAddress == slaveAddress && !meter.serial.empty()) {
                    reading.id = meter.serial;
                    break;
                }
            }
            if (!reading.id.empty())
                continue;
        }
        // A meter is never read under another meter's address.
        if (!m_line || m_line->setSlave(slaveAddress) == -1) {
            if (!m_line)
                errno = EINVAL;
            ZQ_WARNING(s_log, "Could not select slave, meter skipped", slaveAddress,
                       zq::detail::unlabelled(errnoText()));
            return;
        }
        if (m_pauseUs > 0)
            ::usleep(static_cast<useconds_t>(m_pauseUs));
        const int count = aRegister.length * dataCountMultiplier(aRegister.modbusDataType);
        ++attempted;
        int rc;
        if (aRegister.registerType == zqModel::ModbusRegisterType::input) {
            ZQ_DEBUG(s_log, "Reading input registers");
            rc = m_line->readRegisters(modbus::ModbusLine::Table::input, aRegister.address, count, words.data());
        } else {
            ZQ_DEBUG(s_log, "Reading holding registers");
            rc = m_line->readRegisters(modbus::ModbusLine::Table::holding, aRegister.address, count, words.data());
        }
        if (rc == -1) {
            failedFields.push_back(aRegister.fieldType);
            ZQ_WARNING(s_log, "Could not read register", zq::detail::unlabelled(errnoText()), aRegister);
            continue;
        }
        if (rc != count) {
            failedFields.push_back(aRegister.fieldType);
            ZQ_WARNING(s_log, "Short answer from register", rc, count, aRegister);
            continue;
        }
        if (s_log.admits(zq::LogSeverity::debug)) {
            const std::string debug = arrayText(words);
            ZQ_DEBUG(s_log, "ARRAY", debug);
        }
        storeRegister(reading, aRegister, words.data());
    }

    if (attempted > 0 && failedFields.size() == attempted) {
        ZQ_WARNING(s_log, "No register could be read, no reading", slaveAddress);
        return;
    }
    const auto previous = m_lastReadings.find(reading.slaveAddress);
    if (previous != m_lastReadings.end())
        fillFailedFields(reading, previous->second, failedFields);
    const ModbusMeteringSystem& aReading = m_lastReadings[reading.slaveAddress] = reading;
    ZQ_NOTICE(s_log, "Reading", aReading);
    if (!aReading.id.empty())
        m_senderQueue->send(zq::toJson(zq::toJsonFragment(aReading)));
}

// ---- Decoding, scaling, filling

int dataCountMultiplier(ModbusDataType type) {
    switch (type) {
    case ModbusDataType::int32:
    case ModbusDataType::uint32:
    case ModbusDataType::float32:
    case ModbusDataType::dateTime:
        return 2;
    case ModbusDataType::int64:
    case ModbusDataType::uint64:
        return 4;
    default:
        return 1;
    }
}

void storeRegister(ModbusMeteringSystem& reading, const zqModel::ModbusRegister& aRegister,
                   const std::uint16_t* words) {
    const ModbusFieldType field = aRegister.fieldType;
    const float scale = aRegister.scaleValue;
    switch (aRegister.modbusDataType) {
    case ModbusDataType::int16:
        if (isAnyField(field))
            setField(reading, float(toSigned(words[0])), field, scale);
        break;
    case ModbusDataType::uint16:
        if (isAnyField(field))
            setField(reading, float(words[0]), field, scale);
        break;
    case ModbusDataType::int32:
        if (isEnergyOrPower(field))
            setField(reading, float(toSigned(words32(words))), field, scale);
        break;
    case ModbusDataType::uint32:
        if (isEnergyOrPower(field))
            setField(reading, float(words32(words)), field, scale);
        else if (field == ModbusFieldType::serial)
            reading.id = std::to_string(words32(words));
        break;
    case ModbusDataType::int64:
        if (isEnergyOrPower(field))
            setField(reading, float(toSigned(words64(words))), field, scale);
        break;
    case ModbusDataType::uint64:
        if (isEnergyOrPower(field))
            setField(reading, float(words64(words)), field, scale);
        break;
    case ModbusDataType::float32:
        if (isEnergyOrPower(field))
            setField(reading, modbus::modbusFloatAbcd(words), field, scale);
        break;
    case ModbusDataType::ascii:
        if (field == ModbusFieldType::serial) {
            std::string text;
            for (std::size_t i = 0; i < aRegister.length && i < bufferWords; ++i) {
                for (const unsigned byte : {unsigned(words[i] >> 8), unsigned(words[i] & 0xff)})
                    if (byte != 0)
                        text += static_cast<char>(byte);
            }
            reading.id = text;
        }
        break;
    default:
        break;
    }
}

void setField(ModbusMeteringSystem& reading, float value, ModbusFieldType modbusFieldType, float scaleValue) {
    ZQ_NOTICE(s_log, value, modbusFieldType, scaleValue);
    // One single-precision multiplication at a time, as the meters' figures are floats.
    const auto scaledValue = [&value](float scaleValue) {
        ZQ_DEBUG(s_log, value, scaleValue);
        const float scaled = value * scaleValue;
        return scaled;
    };
    const auto scaledEnergy = [&value](float scaleValue) {
        ZQ_DEBUG(s_log, value, scaleValue);
        float scaled = value * scaleValue;
        scaled = scaled * 3600.0f;
        scaled = scaled * 1000.0f;
        return scaled;
    };
    if (double* tariff = tariffMemberOf(reading, modbusFieldType)) {
        *tariff = scaledEnergy(scaleValue);
        return;
    }
    switch (modbusFieldType) {
    case ModbusFieldType::powerImport: {
        ZQ_DEBUG(s_log, "power conversion", value, scaleValue);
        const float v = scaledValue(scaleValue);
        {
            const float value = v;
            ZQ_DEBUG(s_log, "power conversion after ", value);
        }
        if (v > 0)
            reading.powerConsumed = v;
        else
            reading.powerProduced = -v;
        break;
    }
    case ModbusFieldType::powerExport:
        reading.powerProduced = scaledValue(scaleValue);
        break;
    case ModbusFieldType::energyImport:
        reading.energyConsumed = scaledEnergy(scaleValue);
        break;
    case ModbusFieldType::energyExport:
        reading.energyProduced = scaledEnergy(scaleValue);
        break;
    case ModbusFieldType::tariffEnabled:
        ZQ_DEBUG(s_log, "Tariff", value);
        reading.tariffEnabled = value > 0;
        break;
    default:
        break;
    }
}

void fillFailedFields(ModbusMeteringSystem& reading, const ModbusMeteringSystem& previous,
                      const std::vector<ModbusFieldType>& failedFields) {
    for (const ModbusFieldType failedField : failedFields) {
        switch (failedField) {
        case ModbusFieldType::powerImport:
            reading.powerConsumed = previous.powerConsumed;
            reading.powerProduced = previous.powerProduced;
            break;
        case ModbusFieldType::powerExport:
            reading.powerProduced = previous.powerProduced;
            break;
        case ModbusFieldType::energyImport:
            reading.energyConsumed = previous.energyConsumed;
            break;
        case ModbusFieldType::energyExport:
            reading.energyProduced = previous.energyProduced;
            break;
        default: {
            double* tariff = tariffMemberOf(reading, failedField);
            if (!tariff)
                continue;
            *tariff = *tariffMemberOf(previous, failedField);
            break;
        }
        }
        ZQ_NOTICE(s_log, "Interpolating field", failedField);
    }
}

} // namespace zqs::regscan
