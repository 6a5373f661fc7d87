#pragma once

// The peers of regscan's tests, all real processes on this machine:
//
//     zqTest::ModbusTcpServer server{{1, 2}};             // Debian's pymodbus, units 1 and 2, a free port
//     server.command("set 1 h 100 0x42C8 0");             // see modbus-server.py for the commands
//     zqTest::RestStandIn api;                            // the three REST queries, a free port
//     api.reply("rtuconfig", R"({"data": {...}})");       // status 200 unless given
//
// Both take a port: 0 picks a free one on the machine's loopback (unit tests); a fixed one is for a
// private network (end-to-end tests), where `host` starts them inside.

#include "support/process.h"
#include "support/temp-dir.h"

#include <memory>
#include <string>
#include <vector>

namespace zqTest {

class PrivateHost;

// The supported-types reply with one meter type "m1": powerImport of the given data type (holding
// 100), energyImport uint32 in kWh/1000 (input 200), serial ascii of two words (holding 300).
std::string supportedReply(const std::string& powerDataType);

class ModbusTcpServer {
public:
    explicit ModbusTcpServer(const std::vector<int>& units, unsigned short port = 0, PrivateHost* host = nullptr);
    ~ModbusTcpServer();

    unsigned short port() const { return m_port; }
    // One command line; returns once the server has answered it.
    void command(const std::string& line);
    // Requests served so far.
    int requests();
    // Connections accepted so far.
    int connects();
    // Once the server serves the metering socket too ("metering PATH"): the readings whose streams
    // ended, and the requests that came while a reading's stream was still open.
    struct Metering {
        int readings = 0;
        int overtaken = 0;
    };
    Metering metering();
    // Ends the server (its connections die with it).
    void kill();

private:
    // The number that the server prints for a counting command.
    int counter(const std::string& name);

    std::unique_ptr<Child> m_owned;
    Child* m_child = nullptr;
    std::size_t m_seen = 0;
    unsigned short m_port = 0;
};

class RestStandIn {
public:
    explicit RestStandIn(unsigned short port = 0, PrivateHost* host = nullptr);
    ~RestStandIn();

    unsigned short port() const { return m_port; }
    std::string url() const;
    // The reply to the query named by its last path segment: "rtuconfig", "attached", "supported".
    void reply(const std::string& name, const std::string& body, int status = 200) const;
    // GET lines served so far.
    std::size_t requests(const std::string& name) const;

private:
    TempDir m_dir;
    std::unique_ptr<Child> m_owned;
    Child* m_child = nullptr;
    unsigned short m_port = 0;
};

} // namespace zqTest
