#pragma once

// regscan's reading cycle: its state (SerialConnection), the hand-over of each reading to the
// metering socket (SenderQueue), the replies of the local REST API, and the decoding and scaling of
// register words into a reading.
//
//     boost::asio::io_context io;
//     zqs::regscan::SenderQueue queue{io, "/var/run/zqs-metering.sock"};
//     zqs::regscan::SerialConnection connection{queue};
//     connection.start();      // one whole cycle, blocking; the readings leave once io runs
//
// Everything runs on the one event-loop thread.

#include "metering/modbus-metering-system.h"
#include "model/modbus-meter.h"
#include "http-client.h"

#include "zq/reflect.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zq {
class System;
}

namespace zqs::modbus {
class ModbusLine;
}

namespace zqs::regscan {

// Despite the name, no queue: every message leaves at once on a socket client of its own.
class SenderQueue {
public:
    SenderQueue(boost::asio::io_context& io, std::string socketPath);

    // Throws boost::system::system_error (ENAMETOOLONG) for a path that cannot be a socket address.
    void send(std::string message);

    boost::asio::io_context* m_io;
    std::string m_socketPath;
};

// The three replies of the local REST API, each carrying its payload under "data".
struct SerialPortConfigReply {
    zqModel::SerialPortConfig data;
};
ZQ_REFLECT_MEMBERS(SerialPortConfigReply, data)

struct AttachedMetersReply {
    std::vector<zqModel::ModbusMeter> data;
};
ZQ_REFLECT_MEMBERS(AttachedMetersReply, data)

struct MeterConfigReply {
    std::vector<zqModel::ElectricityMeterConfig> data;
};
ZQ_REFLECT_MEMBERS(MeterConfigReply, data)

// regscan's fixed peers; tests move them.
struct Peers {
    std::string restApi = "http://127.0.0.1:8088";
    std::string rtuDevice = "/dev/ttymxc2";
    zq::System* system = nullptr; // base directory of "modbus-config.json"; null: zq::system()
};

class SerialConnection {
public:
    explicit SerialConnection(SenderQueue& senderQueue, Peers peers = {});
    ~SerialConnection();
    SerialConnection(const SerialConnection&) = delete;
    SerialConnection& operator=(const SerialConnection&) = delete;

    // One whole cycle: line repair, port settings, meters, the final pause.
    void start();
    // The meter part of a cycle: attached meters, supported types, a read per matching pair.
    void doRead();
    void readMeter(int slaveAddress, zqModel::ElectricityMeterConfig meterConfig);
    // Builds the Modbus line from m_config and "modbus-config.json"; throws when the file is bad.
    void doReconnect();
    void querySerialConnectionConfig();

    zqs::HttpClient m_httpClient{false};
    zqModel::SerialPortConfig m_config;
    SenderQueue* m_senderQueue;
    std::vector<zqModel::ModbusMeter> m_attachedMeters;
    std::unordered_map<int, zqs::metering::readings::ModbusMeteringSystem> m_lastReadings;
    bool m_running = false;
    int m_pauseUs = 20000;         // before every register read
    int m_cyclePauseUs = 1000000;  // at the end of every cycle

    // The Modbus line, null when there is none; set up again at the next cycle while it is down,
    // once a setup was asked for.
    std::unique_ptr<zqs::modbus::ModbusLine> m_line;
    bool m_lineWanted = false;
    Peers m_peers;

private:
    zq::System& system() const;
    void repairLine();
    std::string apiUrl(const char* path) const;
};

// The steps of readMeter, one register at a time.

// Words per value of the data type.
int dataCountMultiplier(zqModel::ModbusDataType type);
// Decodes the first value of the block (w0 first, most significant word first) and stores it.
void storeRegister(zqs::metering::readings::ModbusMeteringSystem& reading, const zqModel::ModbusRegister& aRegister,
                   const std::uint16_t* words);
// Stores a decoded value, scaled in single precision, into the field's member.
void setField(zqs::metering::readings::ModbusMeteringSystem& reading, float value,
              zqModel::ModbusFieldType modbusFieldType, float scaleValue);
// Copies the members of every failed field from the previous reading.
void fillFailedFields(zqs::metering::readings::ModbusMeteringSystem& reading,
                      const zqs::metering::readings::ModbusMeteringSystem& previous,
                      const std::vector<zqModel::ModbusFieldType>& failedFields);

} // namespace zqs::regscan
