// Any bytes from a serial port, through telewatch's frame buffer and parser: nothing throws out of
// them or crashes; the readings do not depend on how the stream was split into reads; the quick
// test for each pattern's OBIS code changes no line's result; every reading's JSON reads back
// (but for years before 1900), a value beyond a double as null and so as 0.

#include "p1/parser.h"
#include "p1/serial-toolkit.h"

#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using zqs::metering::readings::OpenMeteringSystem;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n  %s\n", what, detail.c_str());
    std::abort();
}

// The readings that the frame buffer hands on, taken from its "reading:" lines; other lines dropped.
std::vector<std::string> s_readings;

const bool s_logSet = [] {
    zq::Logger::instance().setLogFunction([](const char* channel, zq::LogSeverity, std::string text) {
        if (std::string(channel) == "p1Serial" && text.rfind("reading:", 0) == 0)
            s_readings.push_back(std::move(text));
    });
    return true;
}();

const std::pair<const char*, double OpenMeteringSystem::*> s_values[] = {
    {"powerConsumed", &OpenMeteringSystem::powerConsumed},
    {"powerProduced", &OpenMeteringSystem::powerProduced},
    {"t1EnergyConsumed", &OpenMeteringSystem::t1EnergyConsumed},
    {"t1EnergyProduced", &OpenMeteringSystem::t1EnergyProduced},
    {"t2EnergyConsumed", &OpenMeteringSystem::t2EnergyConsumed},
    {"t2EnergyProduced", &OpenMeteringSystem::t2EnergyProduced},
};

std::vector<std::string> readingsOf(const std::vector<char>& bytes, std::size_t split, std::int64_t& flushes) {
    s_readings.clear();
    static boost::asio::io_context io; // never run: the sender below gets no client
    // Too long for a socket address: refused before any system call.
    zqs::p1::SenderQueue sender{io, std::string(200, 'x')};
    zqs::p1::MeterParser parser;
    zqs::p1::FrameBuffer frames{&sender, {}, &parser};
    frames.push(bytes.cbegin(), bytes.cbegin() + static_cast<std::ptrdiff_t>(split));
    frames.push(bytes.cbegin() + static_cast<std::ptrdiff_t>(split), bytes.cend());
    frames.push(bytes.cbegin(), bytes.cbegin()); // an empty read changes nothing
    flushes = frames.m_flushCount;
    if (parser.m_crcFailures < 0 || parser.m_parseFailures < 0 || frames.m_frame.size() > 4096)
        fail("A count went wrong.", std::to_string(parser.m_crcFailures));
    return s_readings;
}

std::string outcome(void (*parse)(const std::string&, OpenMeteringSystem&), const std::string& line) {
    OpenMeteringSystem reading;
    try {
        parse(line, reading);
    } catch (const std::exception&) {
        return "refused";
    }
    const std::string json = zq::toJson(zq::toJsonFragment(reading));
    // A number that fits a double can still overflow in the unit conversion: the record writes the
    // infinity as null, which reads back as the member's default.
    OpenMeteringSystem expected = reading;
    for (const auto& [name, member] : s_values) {
        if (std::isfinite(reading.*member))
            continue;
        if (json.find(std::string("\"") + name + "\":null") == std::string::npos)
            fail("A value beyond a double is not written as null.", json);
        expected.*member = 0;
    }
    try {
        const OpenMeteringSystem back = zq::fromJson<OpenMeteringSystem>(json.c_str());
        if (zq::toJson(zq::toJsonFragment(back)) != zq::toJson(zq::toJsonFragment(expected)))
            fail("A reading's JSON does not read back the same.", json);
    } catch (const std::exception& e) {
        // The meter's year is taken as it stands; the reader of date-time texts refuses years
        // before 1900 by design.
        if (std::string(e.what()).find("Expecting DateTime after year 1900") == std::string::npos)
            fail("A reading's JSON does not read back.", json + " " + e.what());
    }
    return json;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<char> bytes(data, data + size);
    std::int64_t flushes = 0;
    const std::vector<std::string> whole = readingsOf(bytes, size, flushes);
    if (flushes > static_cast<std::int64_t>(size / 4097))
        fail("More flushes than bytes allow.", std::to_string(flushes));
    const std::size_t split = size ? (data[0] * 257u + (size > 1 ? data[1] : 0u)) % (size + 1) : 0;
    if (readingsOf(bytes, split, flushes) != whole)
        fail("The readings depend on where the stream was split.", std::to_string(split));

    std::string line;
    for (const char c : bytes) {
        if (c != '\n') {
            line += c;
            continue;
        }
        const std::string quick = outcome(zqs::p1::parseLine, line);
        if (quick != outcome(zqs::p1::detail::parseLineSearchingEveryPattern, line))
            fail("The OBIS code test changed a line's result.", line);
        line.clear();
    }
    return 0;
}
