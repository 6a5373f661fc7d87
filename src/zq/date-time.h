#pragma once

// The UTC date-time text of everything stored or exchanged, such as 2021-03-04T04:06:07.123Z, and
// the readable printing of an elapsed time.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

namespace zq {

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC.
std::string toString(std::chrono::system_clock::time_point time);

// Reads 2009-01-02T09:00:00Z with an optional fraction of up to three digits before the Z;
// throws zq::Exception on anything else. Out-of-range fields are normalised (month 13 is January).
std::chrono::system_clock::time_point toDateTime(std::string_view text);

// The time since it was made (assign a new one to restart).
struct Elapsed {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// One truncated integer and a unit: d, h, m, s, ms or us.
std::ostream& operator<<(std::ostream& os, const Elapsed& elapsed);

} // namespace zq
