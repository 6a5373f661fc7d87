#pragma once

// regscan's reading cycle: its state (SerialConnection), the hand-over of each reading to the
// metering socket (SenderQueue), the replies of the local REST API, and the decoding and scaling of
// register words into a reading.
//
//     boost::asio::io_context io;
//     zqs::regscan::SenderQueue queue{io, "/var/run/zqs-metering.sock"};
//     zqs::regscan::SerialConnection connection{queue};
//     connection.start();      // one whole cycle, blocking; the readings leave once io runs
//     connection.startAfterDelivery();   // the next one, from the loop, once they have left
//
// Everything runs on the one event-loop thread.

#include "metering/modbus-metering-system.h"
#include "model/modbus-meter.h"
#include "http-client.h"

#include "zq/reflect.h"

#include <chrono>
#include <cstdint>
#include <functional>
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

// Despite the name, no queue: every message leaves at once on a socket client of its own. The
// clients made since the last afterDelivery form one round, which is over once every one of them is
// gone: text written and connection closed, or the text dropped. Destroy it before its event loop.
class SenderQueue {
public:
    SenderQueue(boost::asio::io_context& io, std::string socketPath);
    ~SenderQueue();
    SenderQueue(const SenderQueue&) = delete;
    SenderQueue& operator=(const SenderQueue&) = delete;

    // Throws boost::system::system_error (ENAMETOOLONG) for a path that cannot be a socket address.
    void send(std::string message);

    // Closes the round and posts `next` to the loop once the round is over, or once `bound` has
    // passed if it is not (a metering service that does not drain), whichever comes first. A later
    // call replaces a wait that is still pending.
    void afterDelivery(std::chrono::milliseconds bound, std::function<void()> next);

    boost::asio::io_context* m_io;
    std::string m_socketPath;

private:
    struct Round;
    struct Wait;
    std::weak_ptr<Round> m_round;
    std::shared_ptr<Wait> m_wait;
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
    // The next cycle, from the loop once the readings of the finished one have left (or after
    // m_deliveryBound); m_running holds meanwhile, so ticks that fall due start nothing.
    void startAfterDelivery();
    // The meter part of a cycle: attached meters, supported types, a read per matching pair.
    void doRead();
    void readMeter(int slaveAddress, zqModel::ElectricityMeterConfig meterConfig);
    // Builds the Modbus line from m_config and "modbus-config.json". A file that cannot be read, or
    // a System that cannot be built to read it, is logged and leaves the line down, to be set up
    // again by the next cycle.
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
    // The longest wait for the readings of a cycle before the next one starts anyway.
    std::chrono::milliseconds m_deliveryBound{1000};

    // The Modbus line, null when there is none; set up again at the next cycle while it is down,
    // once a setup was asked for.
    std::unique_ptr<zqs::modbus::ModbusLine> m_line;
    bool m_lineWanted = false;
    Peers m_peers;

private:
    zq::System& system() const;
    void repairLine();
    std::string apiUrl(const char* path) const;

    // A cycle waiting for delivery finds it gone when the connection went first.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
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
