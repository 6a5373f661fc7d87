#pragma once

// P1 telegram parser: one frame (the bytes from a "/" up to the next "/") to one reading, only
// when the frame carries a complete CRC-16/ARC that matches.
//
// A frame: header line, OBIS data lines, "!" and four hexadecimal CRC digits over everything from
// the start of the frame through the "!". Lines are read by nine OBIS patterns (the first one found
// in a line decides); a line that holds none is ignored. A frame whose CRC matches but one of whose
// values cannot be read (a bad time stamp, a number beyond a double) is dropped with a warning and
// counted in m_parseFailures; it is still P1 data, so it restarts the CRC failure count.

#include "metering/open-metering-system.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqs::p1 {

using TimePoint = zqs::metering::readings::OpenMeteringSystem::TimePoint;

struct MeterParser {
    // Consecutive complete frames whose CRC did not match.
    std::int64_t m_crcFailures = 0;
    // Frames with a matching CRC that were dropped because a value could not be read.
    std::int64_t m_parseFailures = 0;

    std::optional<zqs::metering::readings::OpenMeteringSystem> parseFrame(const std::vector<char>& frame);
    // Whether the CRC-16/ARC of the bytes equals the hexadecimal number that crcText begins with.
    bool vaildateCrc(const std::vector<char>& bytes, std::string crcText);
};

// Applies the first OBIS pattern found in the line to the reading. Throws zq::Exception for a
// time stamp that cannot be read or an over-long line, std::out_of_range for a number beyond a double.
void parseLine(const std::string& line, zqs::metering::readings::OpenMeteringSystem& reading);

// Local time as twelve decimal digits YYMMDDhhmmss.
TimePoint convertOmsTimepoint(const std::string& s);
// Local time as a hexadecimal COSEM date-time (year 4 digits, month, day, weekday, hour, minute,
// second 2 each; the rest ignored).
TimePoint convertOmsCosemTimepoint(const std::string& s);

namespace detail {
// parseLine without the quick test for each pattern's OBIS code: every pattern is searched in
// turn. Same result, several times slower; the benchmark and the fuzz target compare the two.
void parseLineSearchingEveryPattern(const std::string& line, zqs::metering::readings::OpenMeteringSystem& reading);
} // namespace detail

} // namespace zqs::p1
