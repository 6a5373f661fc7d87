// regscan end to end, in a private host: Debian's pymodbus on 127.0.0.1:1502, the REST stand-in on
// 127.0.0.1:8088, the metering socket /var/run/zqs-metering.sock, "modbus-config.json" in /etc.

#include "modbus/rigs.h"

#include "metering/modbus-metering-system.h"

#include "support/event-loop.h"
#include "support/private-host.h"
#include "support/unix-listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using testing::HasSubstr;
using zqs::metering::readings::ModbusMeteringSystem;

namespace {

const std::string supported = zqTest::supportedReply("int32");

class Regscan : public zqTest::EventLoopTest {
protected:
    Regscan() {
        host.writeEtc("modbus-config.json", R"({"modbusMiscConfig": {"modbusTCPServer": "127.0.0.1", "port": 1502,
            "timeoutResponseSec": 1, "timeoutIndicationSec": 1}})");
        api.reply("rtuconfig", R"({"data": {"baudRate": "baud9600", "parity": "none", "dataBits": "bits8",
            "stopBits": "bits1"}})");
        // Meter 1 has its serial in the list, meter 2 only in its serial register.
        api.reply("attached", R"({"data": [{"configId": "m1", "slaveAddress": 1, "serial": "ONE"},
            {"configId": "m1", "slaveAddress": 2}, {"configId": "other", "slaveAddress": 3}]})");
        api.reply("supported", supported);
        setMeters(*server);
    }

    static void setMeters(zqTest::ModbusTcpServer& s) {
        s.command("set 1 h 100 0xFFFF 0xFF38"); // -200 W: produced
        s.command("set 1 i 200 0x0000 0x03E8"); // 1 kWh
        s.command("set 2 h 100 0x0000 0x0064"); // 100 W
        s.command("set 2 i 200 0x0000 0x07D0"); // 2 kWh
        s.command("set 2 h 300 0x5457 0x4F00"); // "TWO"
    }

    std::vector<ModbusMeteringSystem> readings() const {
        std::vector<ModbusMeteringSystem> result;
        for (const std::string& text : listener.texts())
            result.push_back(zq::fromJson<ModbusMeteringSystem>(text.c_str()));
        return result;
    }

    bool waitReadings(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        return loop.runUntil([&] { return listener.texts().size() >= count; }, timeout);
    }

    // Starts regscan over a broken configuration file: cycles go on without readings, each failed
    // line setup naming the error; then mending it brings the readings back within two cycles.
    void expectDownUntilMended(const std::string& error, const std::function<void()>& mend) {
        zqTest::Child& regscan = host.start({std::string(ZQ_TEST_PROGRAMS_DIR) + "/../bin/regscan"});

        ASSERT_TRUE(loop.runUntil([&] { return api.requests("rtuconfig") >= 3; }, std::chrono::seconds(30)))
            << regscan.err();
        EXPECT_THAT(regscan.err(), HasSubstr("Could not read the configuration file, Modbus line down "
                                             "file:/etc/modbus-config.json e:" + error));
        EXPECT_TRUE(listener.texts().empty());

        mend();
        const std::size_t mendedAt = api.requests("rtuconfig");
        loop.runUntil([&] { return listener.texts().size() >= 2 || api.requests("rtuconfig") > mendedAt + 3; },
                      std::chrono::seconds(30));
        ASSERT_GE(listener.texts().size(), 2u) << regscan.err();
        EXPECT_EQ(readings()[0].id.str(), "ONE");
        EXPECT_EQ(readings()[1].id.str(), "TWO");
    }

    zqTest::PrivateHost host;
    std::unique_ptr<zqTest::ModbusTcpServer> server = std::make_unique<zqTest::ModbusTcpServer>(
        std::vector<int>{1, 2}, 1502, &host);
    zqTest::RestStandIn api{8088, &host};
    zqTest::UnixListener listener{loop.ioContext(), host.runPath("zqs-metering.sock")};
};

TEST_F(Regscan, ReadsEveryMeterEveryCycleFillsFailuresAndSurvivesItsServer) {
    zqTest::Child& regscan = host.start({std::string(ZQ_TEST_PROGRAMS_DIR) + "/../bin/regscan"});

    // One reading per meter per cycle, in the order of the attached list.
    ASSERT_TRUE(waitReadings(2)) << regscan.err();
    std::vector<ModbusMeteringSystem> r = readings();
    EXPECT_EQ(r[0].id.str(), "ONE");
    EXPECT_EQ(r[0].slaveAddress, 1);
    EXPECT_EQ(r[0].powerProduced, 200);
    EXPECT_EQ(r[0].powerConsumed, 0);
    EXPECT_EQ(r[0].energyConsumed, 3.6e6);
    EXPECT_EQ(r[1].id.str(), "TWO");
    EXPECT_EQ(r[1].slaveAddress, 2);
    EXPECT_EQ(r[1].powerConsumed, 100);
    EXPECT_EQ(r[1].energyConsumed, 7.2e6);
    EXPECT_THAT(regscan.err(), HasSubstr("Starting Regscan"));

    // A register that fails in the next cycle is filled from the previous reading.
    server->command("fail 2 i 200");
    server->command("set 2 h 100 0x0000 0x00C8"); // 200 W
    const std::size_t before = listener.texts().size();
    ASSERT_TRUE(loop.runUntil([&] {
        const auto all = readings();
        return all.size() > before && all.back().slaveAddress == 2 && all.back().powerConsumed == 200;
    }, std::chrono::seconds(30))) << regscan.err();
    EXPECT_EQ(readings().back().energyConsumed, 7.2e6);
    EXPECT_TRUE(regscan.waitErr("Interpolating field failedField:energyImport"));

    // A dead server: no readings; the line comes back with the server.
    server->kill();
    ASSERT_TRUE(regscan.waitErr("Could not connect TCP", std::chrono::seconds(30))) << regscan.err();
    const std::size_t whileDead = listener.texts().size();
    ASSERT_TRUE(regscan.waitErr("Modbus line is down", std::chrono::seconds(30), regscan.err().size()));
    EXPECT_LE(listener.texts().size(), whileDead + 2); // at most the writes of the cycle it died in
    const std::size_t dead = listener.texts().size();
    server = std::make_unique<zqTest::ModbusTcpServer>(std::vector<int>{1, 2}, 1502, &host);
    setMeters(*server);
    ASSERT_TRUE(waitReadings(dead + 2)) << regscan.err();
    EXPECT_EQ(readings().back().id.str(), "TWO");

    // Exception answers and garbage fail reads, never the cycle.
    server->command("garbage on");
    const std::size_t errAt = regscan.err().size();
    ASSERT_TRUE(regscan.waitErr("No register could be read", std::chrono::seconds(30), errAt));
    server->command("garbage off");
    server->command("fail 1 h 100");
    server->command("fail 1 i 200");
    const std::size_t afterGarbage = listener.texts().size();
    ASSERT_TRUE(waitReadings(afterGarbage + 1)) << regscan.err();
    EXPECT_TRUE(regscan.running());
}

// Broken at start-up: named in the log, and read again every cycle until it is mended (the good file
// written in its place), without a restart.
TEST_F(Regscan, AConfigFileCutShortStopsTheReadingsOnlyUntilItIsMended) {
    const std::string good = host.readEtc("modbus-config.json");
    host.writeEtc("modbus-config.json", good.substr(0, good.size() / 2));
    expectDownUntilMended("Failed to parse json.", [&] { host.writeEtc("modbus-config.json", good); });
}

// A named pipe in the file's place fails each line setup at once rather than being waited on.
TEST_F(Regscan, ANamedPipeAsTheConfigFileStopsTheReadingsOnlyUntilItIsMended) {
    const std::string good = host.readEtc("modbus-config.json");
    host.removeEtc("modbus-config.json");
    const zqTest::ProcessResult made = host.run({"/usr/bin/mkfifo", "/etc/modbus-config.json"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    expectDownUntilMended("Failed to read file filename:/etc/modbus-config.json e:Not a regular file.",
                          [&] { host.writeEtc("modbus-config.json", good); });
}

// Without a readable release type there is no System to read the file through: the same line down,
// mended by the release type alone.
TEST_F(Regscan, AReleaseTypeThatCannotBeReadStopsTheReadingsOnlyUntilItIsMended) {
    const zqTest::ProcessResult made = host.run({"/usr/bin/mkdir", "/etc/release-type"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    expectDownUntilMended("Failed to read file filename:/etc/release-type e:Not a regular file.",
                          [&] { host.removeEtc("release-type"); });
}

TEST_F(Regscan, EachReadingsStreamEndsBeforeTheNextCyclesFirstRequest) {
    // The Modbus server serves the metering socket too, so at every request it can see whether a
    // reading's stream is still open.
    listener.close();
    server->command("metering /run/zqs-metering.sock");
    zqTest::Child& regscan = host.start({std::string(ZQ_TEST_PROGRAMS_DIR) + "/../bin/regscan"});

    // From the third cycle on, each one starts on a tick that fell due during the one before.
    zqTest::ModbusTcpServer::Metering metering;
    ASSERT_TRUE(loop.runUntil([&] {
        metering = server->metering();
        return metering.readings >= 8;
    }, std::chrono::seconds(30))) << regscan.err();
    EXPECT_EQ(metering.overtaken, 0);
}

} // namespace
