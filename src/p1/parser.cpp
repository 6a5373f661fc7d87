#include "p1/parser.h"

#include "base.h"

#include "zq/date-time.h"
#include "zq/exception.h"
#include "zq/log.h"
#include "zq/number.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <regex>

namespace zqs::p1 {

using zqs::metering::readings::OpenMeteringSystem;

namespace {

zq::LogChannel s_log{"p1Parser", zq::LogSeverity::notice};

// A line longer than this that holds one of the OBIS codes is refused: the regex engine recurses
// once per character of a repeated group, and a digit run of some thousand characters exhausts
// the stack. Real P1 value lines are far shorter.
constexpr std::size_t maxObisLineLength = 1024;

void setTimestamp(const std::string& text, OpenMeteringSystem& reading) {
    reading.lastChanged = convertOmsTimepoint(text);
}
void setTimestampCosem(const std::string& text, OpenMeteringSystem& reading) {
    reading.lastChanged = convertOmsCosemTimepoint(text);
}
void setMeterId(const std::string& text, OpenMeteringSystem& reading) {
    reading.id = zqs::metering::readings::MeterId{text};
}
template <double OpenMeteringSystem::*Member, int Factor>
void setScaled(const std::string& text, OpenMeteringSystem& reading) {
    reading.*Member = std::stod(text) * static_cast<double>(Factor);
}

struct ObisPattern {
    // The OBIS code with its "(": every match of the pattern contains it, so a line without it
    // cannot match and the regex need not run.
    const char* code;
    std::regex pattern;
    const char* message;
    void (*apply)(const std::string& text, OpenMeteringSystem& reading);
};

constexpr int kW = 1000;            // kW to W
constexpr int kWh = 3600000;        // kWh to Ws

// Compiled once, before main; tried in this order.
const ObisPattern s_patterns[] = {
    {"0-0:1.0.0(", std::regex(R"(0-0:1\.0\.0\(([0-9]+)[SW]+\))"), "Got timestamp", setTimestamp},
    {"0-0:1.0.0(", std::regex(R"(0-0:1\.0\.0\(([0-9A-F]+)\))"), "Got timestamp COSEM", setTimestampCosem},
    {"0-0:96.1.1(", std::regex(R"(0-0:96\.1\.1\(([0-9]+)\))"), "Got meterId", setMeterId},
    {"1-0:1.7.0(", std::regex(R"(1-0:1\.7\.0\(([0-9]+\.[0-9]+)\*kW\))"), "Got power consumed",
     setScaled<&OpenMeteringSystem::powerConsumed, kW>},
    {"1-0:2.7.0(", std::regex(R"(1-0:2\.7\.0\(([0-9]+\.[0-9]+)\*kW\))"), "Got power produced",
     setScaled<&OpenMeteringSystem::powerProduced, kW>},
    {"1-0:1.8.1(", std::regex(R"(1-0:1\.8\.1\(([0-9]+\.[0-9]+)\*kWh\))"), "Got T1 energy consumed",
     setScaled<&OpenMeteringSystem::t1EnergyConsumed, kWh>},
    {"1-0:2.8.1(", std::regex(R"(1-0:2\.8\.1\(([0-9]+\.[0-9]+)\*kWh\))"), "Got T1 energy produced",
     setScaled<&OpenMeteringSystem::t1EnergyProduced, kWh>},
    {"1-0:1.8.2(", std::regex(R"(1-0:1\.8\.2\(([0-9]+\.[0-9]+)\*kWh\))"), "Got T2 energy consumed",
     setScaled<&OpenMeteringSystem::t2EnergyConsumed, kWh>},
    {"1-0:2.8.2(", std::regex(R"(1-0:2\.8\.2\(([0-9]+\.[0-9]+)\*kWh\))"), "Got T2 energy produced",
     setScaled<&OpenMeteringSystem::t2EnergyProduced, kWh>},
};

// Searches one pattern; on a hit stores its value and returns true.
bool apply(const ObisPattern& obis, const std::string& line, OpenMeteringSystem& reading) {
    std::smatch matches;
    if (!std::regex_search(line, matches, obis.pattern))
        return false;
    ZQ_DEBUG(s_log, zq::detail::unlabelled(obis.message), matches[1]);
    obis.apply(matches[1].str(), reading);
    return true;
}

// The hexadecimal number at s[begin, begin + length); the COSEM pattern lets only hex digits through.
int hexField(const std::string& s, std::size_t begin, std::size_t length) {
    int value = 0;
    for (std::size_t i = begin; i < begin + length; ++i)
        value = value * 16 + std::max(zq::hexDigitValue(s[i]), 0);
    return value;
}

// Local broken-down time to a time point. A time that the platform's time_t cannot hold (past
// 2038 where it has 32 bits) or that nanosecond ticks cannot hold fails, rather than giving a
// wrong time.
TimePoint fromLocalTime(std::tm& tm, const std::string& s) {
    tm.tm_isdst = -1;
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) {
        ZQ_WARNING(s_log, "mktime failed", (*__errno_location ()), s);
        ZQ_THROW("DateTime out of range", s);
    }
    const auto seconds = static_cast<std::int64_t>(t);
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000000;
    ZQ_REQUIRE(seconds > -limit && seconds < limit, "DateTime out of range", s);
    const TimePoint result{std::chrono::seconds(seconds)};
    if (s_log.admits(zq::LogSeverity::debug)) {
        const std::string timepoint = zq::toString(result);
        ZQ_DEBUG(s_log, timepoint);
    }
    return result;
}

// The expected CRC: the leading hexadecimal digits of the text, as std::stoul reads "0x" and the
// text in base 16 (nothing read gives 0). At most four characters come from the frame walk.
unsigned long expectedCrc(std::string_view text) {
    unsigned long value = 0;
    for (const char c : text) {
        const int digit = zq::hexDigitValue(c);
        if (digit < 0 || value > 0xFFFFFFul)
            break;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return value;
}

bool crcMatches(const char* data, std::size_t size, std::string_view crcText) {
    // Frames are at most 4097 bytes; crc16 counts in int.
    const unsigned short result =
        zqs::crc16(reinterpret_cast<const unsigned char*>(data), static_cast<int>(size), 0xA001);
    const unsigned long crcToCompare = expectedCrc(crcText);
    ZQ_DEBUG(s_log, "CRC Validation", result, crcToCompare);
    return result == crcToCompare;
}

} // namespace

void parseLine(const std::string& line, OpenMeteringSystem& reading) {
    for (const ObisPattern& obis : s_patterns) {
        if (line.find(obis.code) == std::string::npos)
            continue;
        ZQ_REQUIRE(line.size() <= maxObisLineLength, "Line too long", line.size());
        if (apply(obis, line, reading))
            return;
    }
}

namespace detail {
void parseLineSearchingEveryPattern(const std::string& line, OpenMeteringSystem& reading) {
    if (line.size() > maxObisLineLength) {
        for (const ObisPattern& obis : s_patterns)
            ZQ_REQUIRE(line.find(obis.code) == std::string::npos, "Line too long", line.size());
    }
    for (const ObisPattern& obis : s_patterns) {
        if (apply(obis, line, reading))
            return;
    }
}
} // namespace detail

TimePoint convertOmsTimepoint(const std::string& s) {
    ZQ_REQUIRE(s.size() >= 12, "Expecting DateTime in format 221101090000S", s, s.size());
    std::tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char* parsed = strptime(s.c_str(), "%y%m%d%H%M%S", &tm);
    ZQ_REQUIRE(parsed != nullptr, "Parsing failed", s);
    return fromLocalTime(tm, s);
}

TimePoint convertOmsCosemTimepoint(const std::string& s) {
    ZQ_REQUIRE(s.size() >= 16, "Expecting DateTime in format 07EA040D0115082800FF8880", s, s.size());
    std::tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = hexField(s, 0, 4) - 1900;
    tm.tm_mon = hexField(s, 4, 2) - 1;
    tm.tm_mday = hexField(s, 6, 2);
    tm.tm_wday = hexField(s, 8, 2);
    tm.tm_hour = hexField(s, 10, 2);
    tm.tm_min = hexField(s, 12, 2);
    tm.tm_sec = hexField(s, 14, 2);
    ZQ_DEBUG(s_log, "Parse timestamp ", tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return fromLocalTime(tm, s);
}

bool MeterParser::vaildateCrc(const std::vector<char>& bytes, std::string crcText) {
    return crcMatches(bytes.data(), bytes.size(), crcText);
}

std::optional<OpenMeteringSystem> MeterParser::parseFrame(const std::vector<char>& frame) {
    ZQ_DEBUG(s_log, "parseBuffer");
    OpenMeteringSystem reading;
    std::string line;
    std::string crcText;
    int crcCharsExpected = 0;
    std::size_t crcEnd = 0;
    bool complete = false;
    // The first value that could not be read; the frame is dropped if its CRC matches.
    std::optional<std::string> failure;

    for (std::size_t i = 0; i < frame.size() && !complete; ++i) {
        const char c = frame[i];
        switch (c) {
        case '!':
            crcEnd = i;
            crcCharsExpected = 4;
            crcText.clear();
            break;
        case '/':
        case '\r':
            break;
        case '\n':
            if (!failure) {
                try {
                    parseLine(line, reading);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
            line.clear();
            break;
        default:
            if (crcCharsExpected > 0) {
                crcText += c;
                complete = --crcCharsExpected == 0;
            } else {
                line += c;
            }
        }
    }
    if (!complete)
        return std::nullopt;
    if (!crcMatches(frame.data(), crcEnd + 1, crcText)) {
        ZQ_WARNING(s_log, "CRC check failed");
        ++m_crcFailures;
        return std::nullopt;
    }
    m_crcFailures = 0;
    if (failure) {
        ++m_parseFailures;
        ZQ_WARNING(s_log, "Dropping telegram, a value could not be read.", m_parseFailures, *failure);
        return std::nullopt;
    }
    return reading;
}

} // namespace zqs::p1
