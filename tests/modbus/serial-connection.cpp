// The reading cycle against real peers: Debian's pymodbus as the Modbus TCP server, the REST
// stand-in on a free loopback port, a Unix listener as the metering service.

#include "modbus/serial-toolkit.h"

#include "modbus/modbus-line.h"
#include "modbus/rigs.h"

#include "support/event-loop.h"
#include "support/log-capture.h"
#include "support/process.h"
#include "support/unix-listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <map>
#include <tuple>

using testing::HasSubstr;
using testing::StartsWith;
using zqs::metering::readings::ModbusMeteringSystem;

namespace {

const std::string supportedFloat32 = zqTest::supportedReply("float32");

const char* const rtuSettings =
    R"({"data": {"serialDevice": "/dev/x", "baudRate": "baud9600", "parity": "even", "dataBits": "bits8",
        "stopBits": "bits1"}})";

std::string attached(int slaveAddress, const std::string& serial = "") {
    return zq::str(R"({"data": [{"configId": "m1", "slaveAddress": )", slaveAddress, R"(, "serial": ")", serial,
                   R"("}]})");
}

class SerialConnection : public zqTest::EventLoopTest {
protected:
    SerialConnection() {
        zqs::regscan::Peers peers;
        peers.restApi = api.url();
        peers.rtuDevice = loop.dir().file("ttymxc2"); // missing: the RTU open fails
        peers.system = &loop.system();
        connection = std::make_unique<zqs::regscan::SerialConnection>(queue, peers);
        connection->m_pauseUs = 0;
        connection->m_cyclePauseUs = 0;
        capture.raise("modbusSerial", zq::LogSeverity::notice);
        server.command("set 1 h 100 0x42C8 0x0000");  // 100 W
        server.command("set 1 i 200 0x0001 0xE240");  // 123456 -> 123.456 kWh
        server.command("set 1 h 300 0x5331 0x2D41");  // "S1-A"
    }

    // A TCP line to the server (settings as the API gives them, file naming the server).
    void connectTcp(int timeoutSec = 1) {
        loop.dir().write("modbus-config.json",
                         zq::str(R"({"modbusMiscConfig": {"modbusTCPServer": "127.0.0.1", "port": )", server.port(),
                                 R"(, "timeoutResponseSec": )", timeoutSec, R"(, "timeoutIndicationSec": 1}})"));
        api.reply("rtuconfig", rtuSettings);
        connection->querySerialConnectionConfig();
        ASSERT_TRUE(connection->m_line && connection->m_line->usable());
    }

    void serveMeter(int slaveAddress, const std::string& serial = "") {
        api.reply("attached", attached(slaveAddress, serial));
        api.reply("supported", supportedFloat32);
    }

    std::vector<ModbusMeteringSystem> readingsAfterLoop(std::size_t expected) {
        EXPECT_TRUE(loop.runUntil([&] { return listener.texts().size() >= expected; }));
        loop.runFor(std::chrono::milliseconds(20));
        std::vector<ModbusMeteringSystem> readings;
        for (const std::string& text : listener.texts())
            readings.push_back(zq::fromJson<ModbusMeteringSystem>(text.c_str()));
        return readings;
    }

    zqTest::ModbusTcpServer server{{1, 2}};
    zqTest::RestStandIn api;
    zqTest::UnixListener listener{loop.ioContext(), loop.dir().file("metering.sock")};
    zqs::regscan::SenderQueue queue{loop.ioContext(), loop.dir().file("metering.sock")};
    std::unique_ptr<zqs::regscan::SerialConnection> connection;
    zqTest::LogCapture capture;
};

TEST_F(SerialConnection, OneReadingPerMeterWithItsIdAndScaledValues) {
    connectTcp();
    EXPECT_TRUE(capture.contains("Connecting TCP config:{\"modbusMiscConfig\":{\"modbusTCPServer\":127.0.0.1"));
    serveMeter(1);
    connection->doRead();
    EXPECT_TRUE(listener.texts().empty()); // sent only once the loop runs
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(1);
    ASSERT_EQ(readings.size(), 1u);
    const ModbusMeteringSystem& r = readings[0];
    EXPECT_EQ(r.id.str(), "S1-A");
    EXPECT_EQ(r.slaveAddress, 1);
    EXPECT_EQ(r.meteringType, "modbus");
    EXPECT_EQ(r.powerConsumed, 100);
    float energy = 123456.0f * 0.001f;
    energy = energy * 3600.0f;
    energy = energy * 1000.0f;
    EXPECT_EQ(r.energyConsumed, double(energy));
    EXPECT_NEAR(r.energyConsumed, 123.456 * 3.6e6, 100);
    EXPECT_LT(std::chrono::system_clock::now() - r.lastChanged, std::chrono::seconds(10));
}

TEST_F(SerialConnection, TheAttachedSerialIsTheIdAndTheSerialRegisterIsNotRead) {
    connectTcp();
    serveMeter(1, "12345678");
    const int before = server.requests();
    connection->doRead();
    EXPECT_EQ(server.requests() - before, 2); // power and energy only
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(1);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].id.str(), "12345678");
}

TEST_F(SerialConnection, ARegisterThatFailsIsFilledFromThePreviousReading) {
    connectTcp();
    serveMeter(1);
    connection->doRead();
    server.command("fail 1 i 200");            // exception answer: illegal data address
    server.command("set 1 h 100 0x4348 0x0000"); // 200 W
    capture.clear();
    connection->doRead();
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(2);
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[1].powerConsumed, 200);
    EXPECT_EQ(readings[1].energyConsumed, readings[0].energyConsumed);
    EXPECT_TRUE(capture.contains("Could not read register strerror((*__errno_location ())):"));
    EXPECT_TRUE(capture.contains("Interpolating field failedField:energyImport"));
}

TEST_F(SerialConnection, AMeterWithNoRegisterReadSendsNothingAndKeepsItsPreviousReading) {
    connectTcp();
    serveMeter(1, "S");
    connection->doRead();
    const ModbusMeteringSystem previous = connection->m_lastReadings.at(1);
    server.command("fail 1 h 100");
    server.command("fail 1 i 200");
    connection->doRead();
    loop.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(listener.texts().size(), 1u);
    EXPECT_EQ(connection->m_lastReadings.at(1), previous);
    EXPECT_TRUE(capture.contains("No register could be read, no reading slaveAddress:1"));
    EXPECT_TRUE(connection->m_line->usable()); // exception answers are answers
}

TEST_F(SerialConnection, AnAddressTheLibraryRefusesIsNeverReadUnderAnother) {
    connectTcp();
    serveMeter(1); // reads once, so the line has selected unit 1
    connection->doRead();
    serveMeter(300, "S");
    const int before = server.requests();
    connection->doRead();
    EXPECT_EQ(server.requests(), before);
    EXPECT_TRUE(capture.contains("Could not select slave, meter skipped slaveAddress:300"));
    EXPECT_EQ(connection->m_lastReadings.count(300 & 0xff), 0u);
    EXPECT_EQ(readingsAfterLoop(1).size(), 1u);
}

TEST_F(SerialConnection, ExceptionAnswersAndGarbageFailReadsButNotTheCycle) {
    connectTcp();
    serveMeter(1);
    server.command("fail 1 h 300");
    server.command("garbage on");
    capture.clear();
    connection->start();
    EXPECT_EQ(capture.count("Could not read register"), 3u);
    EXPECT_TRUE(capture.contains("No register could be read"));
    server.command("garbage off");
    capture.clear();
    connection->start(); // in step again at once; the serial register still answers with an exception
    EXPECT_EQ(capture.count("Could not read register"), 1u);
    EXPECT_FALSE(capture.contains("Modbus line is down"));
    EXPECT_EQ(connection->m_lastReadings.at(1).powerConsumed, 100);
    server.command("heal");
    connection->start();
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(1);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].id.str(), "S1-A");
}

// A dead server and its return: see the end-to-end test, whose private network keeps the port.
TEST_F(SerialConnection, ADroppedConnectionIsSetUpAgainForTheNextRead) {
    connectTcp();
    serveMeter(1);
    connection->start();
    server.command("set 1 i 200 0x0002 0x0000"); // 131072 -> 131.072 kWh
    server.command("drop");
    capture.clear();
    connection->start(); // the first read finds the connection gone, the next ones go on a new one
    EXPECT_EQ(capture.count("Could not read register"), 1u);
    EXPECT_FALSE(capture.contains("Modbus line is down"));
    EXPECT_TRUE(connection->m_line->usable());
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(2);
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[1].powerConsumed, 100); // filled
    EXPECT_NEAR(readings[1].energyConsumed, 131.072 * 3.6e6, 100);
}

// Each read that finds its connection reset connects again; when the read after that connect is
// reset too, the line is down until the next cycle sets it up.
TEST_F(SerialConnection, AGatewayThatResetsEveryRequestCostsAtMostTwoConnectsACycle) {
    connectTcp();
    api.reply("attached", R"({"data": [{"configId": "m1", "slaveAddress": 1, "serial": "ONE"},
        {"configId": "m1", "slaveAddress": 2, "serial": "TWO"}]})");
    api.reply("supported", supportedFloat32);
    connection->start();
    server.command("reset on");
    for (int cycle = 0; cycle < 3; ++cycle) {
        const int before = server.connects();
        capture.clear();
        connection->start();
        EXPECT_LE(server.connects() - before, 2) << cycle;
        EXPECT_EQ(capture.count("Could not read register"), 4u) << cycle;
        EXPECT_EQ(capture.count("No register could be read, no reading"), 2u) << cycle;
    }
    EXPECT_FALSE(connection->m_line->usable());
    server.command("reset off");
    capture.clear();
    connection->start();
    EXPECT_TRUE(capture.contains("Modbus line is down, setting it up again"));
    EXPECT_EQ(capture.count("Could not read register"), 0u);
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(4);
    ASSERT_EQ(readings.size(), 4u); // none made up for the cycles that read nothing
    EXPECT_EQ(readings[2].id.str(), "ONE");
    EXPECT_EQ(readings[3].id.str(), "TWO");
}

// Unit 7 is not served: pymodbus leaves its requests unanswered.
TEST_F(SerialConnection, ASilentUnitCostsItsTimeOutsAndTheMetersAfterItAreReadEveryCycle) {
    connectTcp();
    api.reply("attached", R"({"data": [{"configId": "m1", "slaveAddress": 7, "serial": "SEVEN"},
        {"configId": "m1", "slaveAddress": 1, "serial": "ONE"}, {"configId": "m1", "slaveAddress": 2, "serial": "TWO"}]})");
    api.reply("supported", supportedFloat32);
    server.command("set 2 h 100 0x4348 0x0000"); // 200 W
    server.command("set 2 i 200 0x0000 0x07D0"); // 2 kWh
    for (const int kWh : {2, 3}) {
        server.command(zq::str("set 1 i 200 0x0000 ", kWh * 1000));
        capture.clear();
        connection->start();
        EXPECT_EQ(capture.count("Could not read register strerror((*__errno_location ())):Connection timed out"), 2u);
        EXPECT_EQ(capture.count("Could not read register"), 2u);
        const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(listener.texts().size() + 2);
        ASSERT_GE(readings.size(), 2u);
        const ModbusMeteringSystem& one = readings[readings.size() - 2];
        const ModbusMeteringSystem& two = readings.back();
        EXPECT_EQ(one.id.str(), "ONE");
        EXPECT_EQ(one.powerConsumed, 100);
        EXPECT_NEAR(one.energyConsumed, kWh * 3.6e6, 100);
        EXPECT_EQ(two.id.str(), "TWO");
        EXPECT_EQ(two.powerConsumed, 200);
        EXPECT_NEAR(two.energyConsumed, 2 * 3.6e6, 100);
    }
    EXPECT_EQ(listener.texts().size(), 4u);
}

TEST_F(SerialConnection, ASilentRegisterFailsAloneAndTheRegistersAfterItCarryTheirValues) {
    connectTcp();
    serveMeter(1, "S");
    server.command("mute 1 h 100");
    for (const int kWh : {2, 3}) {
        server.command(zq::str("set 1 i 200 0x0000 ", kWh * 1000));
        capture.clear();
        connection->start();
        EXPECT_EQ(capture.count("Could not read register"), 1u);
        EXPECT_NEAR(connection->m_lastReadings.at(1).energyConsumed, kWh * 3.6e6, 100);
    }
    EXPECT_EQ(readingsAfterLoop(2).size(), 2u);
}

// Unit 1's power answer comes 1 s after its time-out (2 s), while unit 2's power, slow but in time,
// is awaited.
TEST_F(SerialConnection, AnAnswerAfterItsTimeOutIsNeverTakenForAnotherRequestsAnswer) {
    connectTcp(2);
    api.reply("attached", R"({"data": [{"configId": "m1", "slaveAddress": 1, "serial": "ONE"},
        {"configId": "m1", "slaveAddress": 2, "serial": "TWO"}]})");
    api.reply("supported", supportedFloat32);
    server.command("set 2 h 100 0x4348 0x0000"); // 200 W
    server.command("late 1 h 100 3");
    server.command("late 2 h 100 1.5");
    capture.clear();
    connection->start();
    EXPECT_EQ(capture.count("Could not read register"), 1u);
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(2);
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[0].powerConsumed, 0);
    EXPECT_NEAR(readings[0].energyConsumed, 123.456 * 3.6e6, 100);
    EXPECT_EQ(readings[1].powerConsumed, 200);
}

TEST_F(SerialConnection, LineTimeOutsComeFromTheFileWithinFiveAndSixtySeconds) {
    struct Case {
        const char* timeouts;
        std::uint32_t responseSec;
        std::uint32_t indicationSec;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {R"(, "timeoutResponseSec": 0, "timeoutIndicationSec": 0)", 5, 5, {}},
        {"", 5, 5, {}},
        {R"(, "timeoutResponseSec": -1, "timeoutIndicationSec": 61)", 5, 60,
         {"Modbus time-out out of range setting:timeoutResponseSec configured:-1 used:5",
          "Modbus time-out out of range setting:timeoutIndicationSec configured:61 used:60"}},
        {R"(, "timeoutResponseSec": 61, "timeoutIndicationSec": -1)", 60, 5,
         {"Modbus time-out out of range setting:timeoutResponseSec configured:61 used:60",
          "Modbus time-out out of range setting:timeoutIndicationSec configured:-1 used:5"}},
        {R"(, "timeoutResponseSec": 2, "timeoutIndicationSec": 2)", 2, 2, {}},
    };
    for (const Case& c : cases) {
        loop.dir().write("modbus-config.json",
                         zq::str(R"({"modbusMiscConfig": {"modbusTCPServer": "127.0.0.1", "port": )", server.port(),
                                 c.timeouts, "}}"));
        capture.clear();
        connection->doReconnect();
        ASSERT_TRUE(connection->m_line && connection->m_line->usable()) << c.timeouts;
        EXPECT_EQ(connection->m_line->responseTimeoutSec(), c.responseSec) << c.timeouts;
        EXPECT_EQ(connection->m_line->indicationTimeoutSec(), c.indicationSec) << c.timeouts;
        EXPECT_EQ(capture.count("Modbus time-out out of range"), c.warnings.size()) << c.timeouts;
        for (const std::string& warning : c.warnings)
            EXPECT_TRUE(capture.contains(warning)) << warning;
    }
}

// The sender queue refuses the first meter's reading: the meters after it wait for the next cycle.
TEST_F(SerialConnection, AnExceptionFromAMeterReadEndsTheCyclesMeterLoop) {
    connectTcp();
    api.reply("attached", R"({"data": [{"configId": "m1", "slaveAddress": 1, "serial": "ONE"},
        {"configId": "m1", "slaveAddress": 2, "serial": "TWO"}]})");
    api.reply("supported", supportedFloat32);
    const std::string dir = loop.dir().path() + "/";
    zqs::regscan::SenderQueue refusing{loop.ioContext(), dir + std::string(108 - dir.size(), 's')};
    connection->m_senderQueue = &refusing;
    connection->doRead();
    EXPECT_TRUE(capture.contains("Could not convert reply e:"));
    EXPECT_TRUE(capture.contains("File name too long"));
    EXPECT_EQ(capture.count("Reading meter now"), 1u);
    EXPECT_EQ(connection->m_lastReadings.count(1), 1u); // stored before the send
    EXPECT_EQ(connection->m_lastReadings.count(2), 0u);

    connection->m_senderQueue = &queue;
    capture.clear();
    connection->doRead();
    EXPECT_EQ(capture.count("Reading meter now"), 2u);
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(2);
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[0].id.str(), "ONE");
    EXPECT_EQ(readings[1].id.str(), "TWO");
}

TEST_F(SerialConnection, UnchangedSettingsDoNotSetTheLineUpAgain) {
    connectTcp();
    const zqs::modbus::ModbusLine* line = connection->m_line.get();
    capture.clear();
    connection->querySerialConnectionConfig();
    EXPECT_EQ(connection->m_line.get(), line);
    EXPECT_EQ(capture.count("doReconnect"), 0u);
    EXPECT_EQ(capture.count("querySerialConnectionConfig m_config:"), 1u);
}

// A file that cannot be read is a failed setup, like a failed connect: the line is down, and every
// cycle sets it up again, reading the file anew, until it is mended.
TEST_F(SerialConnection, AConfigFileThatCannotBeReadLeavesTheLineDownUntilItIsMended) {
    struct Case {
        const char* content;
        const char* error;
    };
    const Case cases[] = {
        {R"({"modbusMiscConfig": {"modbusTCPServer": "127.0.0.1", "po)", "Failed to parse json."},
        {"{not json", "Failed to parse json."},
        {R"({"modbusMiscConfig": []})", "Expecting json object."},
        {R"({"modbusMiscConfig": {"modbusTCPServer": 5}})", "Expecting json string"},
    };
    const char* const otherSettings =
        R"({"data": {"baudRate": "baud19200", "parity": "odd", "dataBits": "bits7", "stopBits": "bits2"}})";
    const std::string warning = "Could not read the configuration file, Modbus line down file:" +
                                loop.dir().file("modbus-config.json") + " e:";
    connectTcp();
    const std::string good = loop.dir().read("modbus-config.json");
    serveMeter(1, "S");
    bool other = false;
    for (const Case& c : cases) {
        // Broken while the line runs, then the port settings change.
        loop.dir().write("modbus-config.json", c.content);
        other = !other;
        api.reply("rtuconfig", other ? otherSettings : rtuSettings);
        for (int cycle = 0; cycle < 2; ++cycle) {
            capture.clear();
            connection->start();
            // Once per setup: the first cycle may set up twice, for the line down and for the change.
            if (cycle == 0)
                EXPECT_GE(capture.count(warning + c.error), 1u) << c.content;
            else
                EXPECT_EQ(capture.count(warning + c.error), 1u) << c.content;
            EXPECT_FALSE(capture.contains("Could not convert reply")) << c.content;
            EXPECT_EQ(connection->m_line, nullptr) << c.content;
        }
    }

    // Mended: the next cycle sets the line up and reads, with settings unchanged meanwhile.
    loop.dir().write("modbus-config.json", good);
    capture.clear();
    connection->start();
    EXPECT_TRUE(capture.contains("Modbus line is down, setting it up again"));
    ASSERT_TRUE(connection->m_line && connection->m_line->usable());
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(1);
    ASSERT_EQ(readings.size(), 1u); // none from the cycles with the broken file
    EXPECT_EQ(readings[0].id.str(), "S");
    EXPECT_EQ(readings[0].powerConsumed, 100);
}

TEST_F(SerialConnection, ASocketPathTooLongForAnAddressIsRefusedAtSend) {
    const std::string dir = loop.dir().path() + "/";
    for (const std::size_t size : {std::size_t(107), std::size_t(108)}) {
        zqs::regscan::SenderQueue longQueue{loop.ioContext(), dir + std::string(size - dir.size(), 's')};
        try {
            longQueue.send("{}");
            EXPECT_EQ(size, 107u);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(size, 108u);
            EXPECT_EQ(e.code().value(), ENAMETOOLONG);
        }
    }
    loop.poll();
}

TEST_F(SerialConnection, RtuSettings) {
    // Unusable settings: only the first notice, no line.
    api.reply("rtuconfig", R"({"data": {"baudRate": "none", "parity": "even", "dataBits": "bits8", "stopBits": "bits1"}})");
    connection->querySerialConnectionConfig();
    EXPECT_EQ(capture.count("doReconnect"), 1u);
    EXPECT_EQ(connection->m_line, nullptr);

    // Usable settings on a device that is missing: no RS485 mode, no connect, a line all the same.
    capture.clear();
    api.reply("rtuconfig", rtuSettings);
    connection->querySerialConnectionConfig();
    EXPECT_TRUE(capture.contains("doReconnect zq::str(\"\", m_config.baudRate):baud9600"));
    EXPECT_TRUE(capture.contains("Modbus serial device connecting serialDevice:" + loop.dir().file("ttymxc2") +
                                 " baud:9600 parity:E dataBits:8 stopBits:1"));
    EXPECT_TRUE(capture.contains("RS485 could not be configured"));
    EXPECT_TRUE(capture.contains("Could not connect serial"));
    ASSERT_NE(connection->m_line, nullptr);
    const zqs::modbus::ModbusLine* line = connection->m_line.get();

    // A parity the library refuses keeps the line there is.
    capture.clear();
    api.reply("rtuconfig", R"({"data": {"baudRate": "baud115200", "dataBits": "bits7", "stopBits": "bits2"}})");
    connection->querySerialConnectionConfig();
    EXPECT_TRUE(capture.contains("Could not connect serial"));
    EXPECT_EQ(connection->m_line.get(), line);
}

TEST_F(SerialConnection, PortSettingsReplyFailures) {
    struct Case {
        int status;
        const char* body;
        const char* warning;
    };
    const Case cases[] = {
        {500, R"({"data": {}})", "Error requesting from server code:500 result:{\"data\": {}}"},
        {404, "", "Error requesting from server code:404"},
        {200, "", "Could not convert reply e:Failed to parse json."},
        {200, "<html>", "Could not convert reply e:Failed to parse json."},
        {200, "[]", "Could not convert reply e:Expecting json object."},
        {200, R"({"data": []})", "Could not convert reply e:Expecting json object."},
        {200, R"({"data": {"baudRate": 5}})", "Could not convert reply e:Expecting json string."},
        {200, R"({"data": {"serialDevice": 5}})", "Could not convert reply e:Expecting json string"},
    };
    connectTcp();
    const zqModel::SerialPortConfig settings = connection->m_config;
    for (const Case& c : cases) {
        capture.clear();
        api.reply("rtuconfig", c.body, c.status);
        connection->querySerialConnectionConfig();
        EXPECT_TRUE(capture.contains(c.warning)) << c.body;
        EXPECT_EQ(connection->m_config, settings) << c.body;
        EXPECT_TRUE(connection->m_line->usable());
    }
}

TEST_F(SerialConnection, MeterQueriesReplyFailures) {
    connectTcp();
    serveMeter(1, "S");
    connection->doRead();
    ASSERT_EQ(connection->m_attachedMeters.size(), 1u);

    // Attached meters not answered: the previous list is read again.
    capture.clear();
    api.reply("attached", "", 500);
    connection->doRead();
    EXPECT_TRUE(capture.contains("Error requesting from server code:500"));
    EXPECT_EQ(capture.count("Reading meter now"), 1u);

    // Supported types not answered, or not of their shape: no meter read.
    const std::pair<int, const char*> unreadSupported[] = {
        {503, "busy"}, {200, "not json"}, {200, R"({"data": {}})"}, {200, R"({"data": [{"registers": 1}]})"}};
    api.reply("attached", attached(1, "S"));
    for (const auto& [status, body] : unreadSupported) {
        capture.clear();
        api.reply("supported", body, status);
        connection->doRead();
        EXPECT_EQ(capture.count("Reading meter now"), 0u) << body;
        EXPECT_TRUE(capture.contains(status == 200 ? "Could not convert reply e:" : "Error requesting from server"))
            << body;
    }

    // Attached meters of the wrong shape: an empty list until a readable reply comes.
    capture.clear();
    api.reply("supported", supportedFloat32);
    api.reply("attached", R"({"data": {"configId": "m1"}})");
    connection->doRead();
    EXPECT_TRUE(capture.contains("Could not convert reply e:Expecting json array."));
    EXPECT_TRUE(capture.contains("Cycling meters"));
    EXPECT_TRUE(connection->m_attachedMeters.empty());
}

TEST_F(SerialConnection, TheApiNotListeningLeavesEverythingAsItWas) {
    connectTcp();
    zqs::regscan::Peers peers = connection->m_peers;
    peers.restApi = "http://127.0.0.1:1"; // nothing listens on port 1
    connection->m_peers = peers;
    capture.clear();
    connection->querySerialConnectionConfig();
    EXPECT_TRUE(capture.contains("Error requesting from server code:-1"));
    EXPECT_TRUE(connection->m_line->usable());
}

} // namespace

namespace {

// A pty pair made by socat; the test's RTU slave (unit 7 unless given) sits on one end, regscan's
// line on the other.
class RtuSerialConnection : public SerialConnection {
protected:
    void connectRtu(const std::vector<std::string>& slaveOptions = {}, const std::string& units = "7") {
        socat = std::make_unique<zqTest::Child>(std::vector<std::string>{
            "/usr/bin/socat", "pty,raw,echo=0,link=" + slaveEnd, "pty,raw,echo=0,link=" + lineEnd});
        ASSERT_TRUE(loop.runUntil([&] { return ::access(slaveEnd.c_str(), F_OK) == 0 && ::access(lineEnd.c_str(), F_OK) == 0; }));
        std::vector<std::string> argv{zqTest::testProgram("rtu-server"), slaveEnd, units, "100=0x42C8,0",
                                      "200=0x0001,0xE240", "300=0x5331,0x2D41"};
        argv.insert(argv.end(), slaveOptions.begin(), slaveOptions.end());
        slave = std::make_unique<zqTest::Child>(argv);
        ASSERT_TRUE(slave->waitOut("ready\n")) << slave->err();
        api.reply("rtuconfig", rtuSettings);
        connection->querySerialConnectionConfig();
        ASSERT_TRUE(connection->m_line && connection->m_line->usable());
    }

    const std::string slaveEnd = loop.dir().file("rtu-slave");
    const std::string lineEnd = loop.dir().file("ttymxc2");
    std::unique_ptr<zqTest::Child> socat;
    std::unique_ptr<zqTest::Child> slave;
};

TEST_F(RtuSerialConnection, ReadsAMeterOnAPseudoTerminal) {
    connectRtu();
    // A pty has no RS485 mode: logged, and the line goes on.
    EXPECT_TRUE(capture.contains("RS485 could not be configured serialDevice:" + lineEnd));
    EXPECT_FALSE(capture.contains("Could not connect serial"));

    serveMeter(7);
    connection->doRead();
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(1);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].id.str(), "S1-A");
    EXPECT_EQ(readings[0].slaveAddress, 7);
    EXPECT_EQ(readings[0].powerConsumed, 100);
}

// What a failed read logs, on either line: the library's own text for its codes (not "Unknown error"
// and a number), under the label that log tools already match.
TEST_F(RtuSerialConnection, AFailedReadLogsTheLibrarysTextForItsCodes) {
    struct Case {
        const char* line;
        int address;
        const char* text;
    };
    const Case cases[] = {
        {"TCP", 100, "Illegal data address"},
        {"TCP", 200, "Connection timed out"},
        {"RTU", 100, "Invalid CRC"},
        {"RTU", 200, "Illegal data address"},
        {"RTU", 1000, "Connection timed out"},
    };
    const std::string supported = R"({"data": [{"id": "m1", "registers": [
        {"address": 100, "fieldType": "powerImport", "modbusDataType": "float32", "length": 1},
        {"address": 200, "fieldType": "energyImport", "modbusDataType": "uint32", "length": 1, "registerType": "input"},
        {"address": 1000, "fieldType": "energyExport", "modbusDataType": "uint32", "length": 1}]}]})";
    std::map<std::string, std::string> logged;
    const auto captured = [&] {
        std::string text;
        for (const std::string& entry : capture.texts())
            text += entry + "\n";
        return text;
    };

    connectTcp();
    server.command("fail 1 h 100");
    server.command("mute 1 i 200");
    api.reply("attached", attached(1, "S"));
    api.reply("supported", supported);
    capture.clear();
    connection->doRead();
    logged["TCP"] = captured();

    // RTU: the first read's answer comes with a wrong CRC, 200 answers with an exception, 1000 is
    // beyond the slave's words and goes unanswered.
    loop.dir().write("modbus-config.json",
                     R"({"modbusMiscConfig": {"timeoutResponseSec": 1, "timeoutIndicationSec": 1}})");
    connection->m_config = {};
    connectRtu({"--garble", "0", "--fail", "200"});
    api.reply("attached", attached(7, "S"));
    capture.clear();
    connection->doRead();
    logged["RTU"] = captured();

    for (const Case& c : cases) {
        const std::string line =
            zq::str("Could not read register strerror((*__errno_location ())):", c.text,
                    " aRegister:{\"address\":", c.address, ",");
        EXPECT_THAT(logged[c.line], HasSubstr(line)) << c.line << " " << c.address;
    }
    for (const auto& [line, text] : logged)
        EXPECT_THAT(text, testing::Not(HasSubstr("Unknown error"))) << line;
}

// RTU answers carry no transaction id: the good copy left behind a garbled answer would pass for
// the answer to the next request, and every answer after it would come one request late.
TEST_F(RtuSerialConnection, WhatFollowsAGarbledAnswerIsNotTakenForTheNextAnswers) {
    connectRtu({"--garble", "0"});
    serveMeter(7);
    connection->doRead();
    EXPECT_EQ(capture.count("Could not read register"), 1u);
    connection->doRead();
    EXPECT_EQ(capture.count("Could not read register"), 1u);
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(2);
    ASSERT_EQ(readings.size(), 2u);
    for (const ModbusMeteringSystem& r : readings) {
        EXPECT_EQ(r.id.str(), "S1-A");
        EXPECT_NEAR(r.energyConsumed, 123.456 * 3.6e6, 100);
    }
    EXPECT_EQ(readings[1].powerConsumed, 100);
}

// Noise that never lets the line fall quiet after a failed read: the wait for quiet ends with the
// response time-out, and the next read goes out (and fails on the noise too).
TEST_F(RtuSerialConnection, NoiseThatNeverLetsTheLineFallQuietDoesNotStallTheCycle) {
    loop.dir().write("modbus-config.json",
                     R"({"modbusMiscConfig": {"timeoutResponseSec": 1, "timeoutIndicationSec": 1}})");
    connectRtu({"--noise", "10"});
    serveMeter(7, "S7");
    connection->doRead();
    EXPECT_EQ(capture.count("Could not read register"), 2u);
    EXPECT_TRUE(connection->m_line->usable());
}

// Power int32 at 100 and energy uint32 at 102, both holding: an answer to one passes every check of
// the library as the answer to the other (the serial register is skipped: the attached list has it).
// The first unit's power read of the second cycle is disturbed; cycles run back to back, without
// their pause. A slow unit's answer comes after the next request has gone out, and the next unit
// refuses an answer from the one before (bad slave), which leaves its own answer behind in turn.
struct Disturbance {
    const char* name;
    std::vector<std::string> options;
};

struct RtuBus {
    const char* name;
    std::vector<int> units;
    int turnaroundMs;
};

void PrintTo(const Disturbance& disturbance, std::ostream* os) { *os << disturbance.name; }
void PrintTo(const RtuBus& bus, std::ostream* os) { *os << bus.name; }

class RtuDisturbance : public RtuSerialConnection,
                       public testing::WithParamInterface<std::tuple<Disturbance, RtuBus>> {};

TEST_P(RtuDisturbance, AtMostTheDisturbedReadingCarriesAnotherRegistersValue) {
    const auto& [disturbance, bus] = GetParam();
    loop.dir().write("modbus-config.json",
                     R"({"modbusMiscConfig": {"timeoutResponseSec": 1, "timeoutIndicationSec": 1}})");
    std::string units;
    std::string meters;
    for (const int unit : bus.units) {
        units += zq::str(units.empty() ? "" : ",", unit);
        meters += zq::str(meters.empty() ? "" : ", ", R"({"configId": "m1", "slaveAddress": )", unit,
                          R"(, "serial": "S)", unit, R"("})");
    }
    const std::size_t perCycle = bus.units.size();
    std::vector<std::string> options = disturbance.options;
    options.insert(options.end(), {"--delay", std::to_string(bus.turnaroundMs), "--at",
                                   std::to_string(2 * perCycle + 1), "100=0,100,0,1000"}); // 100 W, 1 kWh
    connectRtu(options, units);
    connection->m_pauseUs = 20000; // the device's pause, in which what is left behind comes in
    api.reply("attached", zq::str(R"({"data": [)", meters, "]}"));
    api.reply("supported", R"({"data": [{"id": "m1", "registers": [
        {"address": 100, "fieldType": "powerImport", "modbusDataType": "int32", "length": 1},
        {"address": 102, "fieldType": "energyImport", "modbusDataType": "uint32", "length": 1, "scaleValue": 0.001},
        {"address": 300, "fieldType": "serial", "modbusDataType": "ascii", "length": 2}]}]})");
    constexpr std::size_t cycles = 7;
    constexpr std::size_t disturbed = 1;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
        const std::size_t failedBefore = capture.count("Could not read register");
        connection->start();
        const std::size_t failed = capture.count("Could not read register") - failedBefore;
        if (cycle == disturbed) {
            EXPECT_GE(failed, 1u);
            EXPECT_LE(failed, perCycle); // the disturbed read, and a refused answer at the next unit
        } else {
            EXPECT_EQ(failed, 0u) << cycle; // so no reading below repeats a previous one
        }
        // The readings leave between cycles, so the listener sees them cycle by cycle.
        ASSERT_TRUE(loop.runUntil([&] { return listener.texts().size() >= (cycle + 1) * perCycle; }));
    }
    const std::vector<ModbusMeteringSystem> readings = readingsAfterLoop(cycles * perCycle);
    ASSERT_EQ(readings.size(), cycles * perCycle);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (readings[i].powerConsumed != 100 || readings[i].energyConsumed != 3.6e6) {
            ++wrong;
            EXPECT_EQ(i / perCycle, disturbed) << "cycle of a wrong reading";
            EXPECT_EQ(readings[i].id.str(), zq::str("S", bus.units.front())) << "meter of a wrong reading";
        }
    }
    EXPECT_LE(wrong, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    , RtuDisturbance,
    testing::Combine(testing::Values(Disturbance{"GarbledThenRight25msLater", {"--garble", "25"}},
                                     Disturbance{"GarbledThenRight100msLater", {"--garble", "100"}},
                                     Disturbance{"AnswerLateByMoreThanItsTimeOut", {"--late", "1100"}}),
                     testing::Values(RtuBus{"OneQuickUnit", {7}, 0}, RtuBus{"TwoUnitsAnswering40msLate", {7, 8}, 40})),
    [](const testing::TestParamInfo<RtuDisturbance::ParamType>& info) {
        return zq::str(std::get<0>(info.param).name, "On", std::get<1>(info.param).name);
    });

} // namespace
