#include "modbus/rigs.h"

#include "support/private-host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace zqTest {
namespace {

// The peer scripts sit in the modbus folder of the test sources.
std::string script(const char* name) { return std::string(ZQ_TEST_SOURCE_DIR) + "/modbus/" + name; }

// The port from the "port N" line the scripts print once they listen.
unsigned short announcedPort(const Child& child) {
    // Waits up to 20 seconds for the first full output line; otherwise the peer's stderr goes into
    // the exception.
    if (!child.waitOut("\n", std::chrono::seconds(20)))
        throw std::runtime_error("peer did not start: " + child.err());
    const std::string out = child.out();
    const std::size_t at = out.find("port ");
    if (at == std::string::npos)
        throw std::runtime_error("peer said: " + out + child.err());
    // stoi stops at the first non-digit, so "port 1502\n" gives 1502.
    return static_cast<unsigned short>(std::stoi(out.substr(at + 5)));
}

// With a host, the host owns the child and `owned` stays empty; without one, `owned` holds it.
// Either way the returned pointer is the one the peer uses afterwards.
Child* startPeer(std::unique_ptr<Child>& owned, PrivateHost* host, const std::vector<std::string>& argv) {
    if (host)
        return &host->start(argv);
    owned = std::make_unique<Child>(argv);
    return owned.get();
}

} // namespace

// The meter type is always "m1"; only the power register's data type varies, and only the energy
// register carries a scale and the input register type.
std::string supportedReply(const std::string& powerDataType) {
    return R"({"data": [{"id": "m1", "registers": [
        {"address": 100, "fieldType": "powerImport", "modbusDataType": ")" + powerDataType + R"(", "length": 1},
        {"address": 200, "fieldType": "energyImport", "modbusDataType": "uint32", "length": 1, "scaleValue": 0.001,
         "registerType": "input"},
        {"address": 300, "fieldType": "serial", "modbusDataType": "ascii", "length": 2}]}]})";
}

ModbusTcpServer::ModbusTcpServer(const std::vector<int>& units, unsigned short port, PrivateHost* host) {
    std::vector<std::string> argv{"/usr/bin/python3", script("modbus-server.py"), std::to_string(port)};
    for (int unit : units)
        argv.push_back(std::to_string(unit));
    m_child = startPeer(m_owned, host, argv);
    m_port = announcedPort(*m_child);
    // Skips the start-up output, so the first command looks for its "ok" only after the "port"
    // line.
    m_seen = m_child->out().size();
}

ModbusTcpServer::~ModbusTcpServer() = default;

void ModbusTcpServer::command(const std::string& line) {
    ASSERT_TRUE(m_child->write(line + "\n"));
    // Searching from m_seen keeps an earlier command's "ok" from satisfying this one.
    ASSERT_TRUE(m_child->waitOut("ok\n", Child::defaultTimeout, m_seen)) << line << m_child->err();
    // Moves m_seen past this answer: the 3 is the length of "ok\n".
    m_seen = m_child->out().find("ok\n", m_seen) + 3;
}

int ModbusTcpServer::counter(const std::string& name) {
    // Takes the position before the command runs, so the number found comes from this command's
    // answer and not an older one; -1 means no answer was found.
    const std::size_t from = m_seen;
    command(name);
    const std::string out = m_child->out();
    const std::size_t at = out.find(name + " ", from);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + name.size() + 1));
}

int ModbusTcpServer::requests() { return counter("count"); }

int ModbusTcpServer::connects() { return counter("connects"); }

ModbusTcpServer::Metering ModbusTcpServer::metering() {
    const std::size_t from = m_seen;
    command("readings");
    Metering counts;
    const std::string out = m_child->out();
    const std::size_t at = out.find("readings ", from);
    // Both numbers must parse; otherwise both fields are set to -1.
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "readings %d overtaken %d", &counts.readings,
                                               &counts.overtaken) != 2)
        counts.readings = counts.overtaken = -1;
    return counts;
}

// SIGKILL gives the server no chance to close its connections in an orderly way.
void ModbusTcpServer::kill() { m_child->signal(SIGKILL); }

RestStandIn::RestStandIn(unsigned short port, PrivateHost* host) {
    m_child = startPeer(m_owned, host,
                        {"/usr/bin/python3", script("rest-stand-in.py"), m_dir.path(), std::to_string(port)});
    m_port = announcedPort(*m_child);
}

RestStandIn::~RestStandIn() = default;

std::string RestStandIn::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void RestStandIn::reply(const std::string& name, const std::string& body, int status) const {
    // Each query has two files: its body in NAME.json and its HTTP status in NAME.status.
    m_dir.write(name + ".json", body);
    m_dir.write(name + ".status", std::to_string(status));
}

std::size_t RestStandIn::requests(const std::string& name) const {
    const std::string out = m_child->out();
    std::size_t count = 0;
    for (std::size_t at = out.find(name + "\n"); at != std::string::npos; at = out.find(name + "\n", at + 1))
        ++count;
    return count;
}

} // namespace zqTest
