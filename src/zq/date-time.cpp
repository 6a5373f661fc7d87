#include "zq/date-time.h"

#include "zq/exception.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace zq {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar, in 64 bits: timegm
// works in time_t, which wraps past 2038 where time_t has 32 bits.
long long daysFromCivil(long long year, long long month, long long day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yearOfEra = year - era * 400;
    const long long dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool fitsTimeT(long long seconds) {
    return seconds >= static_cast<long long>(std::numeric_limits<std::time_t>::min()) &&
           seconds <= static_cast<long long>(std::numeric_limits<std::time_t>::max());
}

} // namespace

std::string toString(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Floor, not truncation: a time before 1970 must not print a negative millisecond field.
    const auto ms = floor<milliseconds>(time).time_since_epoch().count();
    const long long millis = ((ms % 1000) + 1000) % 1000;
    const long long wholeSeconds = (ms - millis) / 1000;
    // gmtime_r takes a time_t: a time it cannot hold has no text rather than a wrapped one.
    if (!fitsTimeT(wholeSeconds))
        return {};
    const std::time_t seconds = std::time_t(wholeSeconds);

    std::tm tm{};
    char text[26] = "";
    if (!gmtime_r(&seconds, &tm) || std::strftime(text, sizeof(text), "%FT%T", &tm) == 0)
        return {};
    char fraction[8];
    std::snprintf(fraction, sizeof(fraction), ".%03dZ", int(millis));
    return std::string(text) + fraction;
}

std::chrono::system_clock::time_point toDateTime(std::string_view text) {
    // sscanf needs the terminating NUL that a view does not promise.
    const std::string s(text);
    ZQ_REQUIRE(s.size() >= 20, "Expecting DateTime in format 2009-01-02T09:00:00[.000]Z", s, s.size());
    ZQ_REQUIRE(boost::ends_with(s, "Z"), "Expecting DateTime in format 2009-01-02T09:00:00[.000]Z", s);

    std::tm tm{};
    const int parsedTokens = std::sscanf(s.c_str(), "%04d-%02d-%02dT%02d:%02d:%02d", &tm.tm_year, &tm.tm_mon,
                                         &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
    ZQ_REQUIRE(parsedTokens == 6, "Expecting DateTime in format 2009-01-02T09:00:00[.000]Z", s);
    ZQ_REQUIRE(tm.tm_year >= 1900, "Expecting DateTime after year 1900", s);
    ZQ_REQUIRE(tm.tm_mon >= 1, "Expecting DateTime month >= 1", s);

    std::chrono::milliseconds fraction{0};
    if (s[19] == '.') {
        int scale = 100;
        for (std::size_t i = 20; i < 23 && i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
            fraction += std::chrono::milliseconds((s[i] - '0') * scale);
            scale /= 10;
        }
    }

    // Months past December carry into the next years, as timegm would.
    const long long year = tm.tm_year + (tm.tm_mon - 1) / 12;
    const long long month = (tm.tm_mon - 1) % 12 + 1;
    const long long seconds = (daysFromCivil(year, month, 1) + tm.tm_mday - 1) * 86400LL + tm.tm_hour * 3600LL +
                              tm.tm_min * 60LL + tm.tm_sec;
    // Nanosecond time points reach only about 292 years either side of 1970, and a 32-bit time_t
    // (the controller's) only 1901 to 2038; beyond either the date would come back wrapped.
    using Seconds = std::chrono::duration<long long>;
    constexpr auto limit = std::chrono::duration_cast<Seconds>(std::chrono::system_clock::duration::max()).count() - 1;
    ZQ_REQUIRE(seconds >= -limit && seconds <= limit && fitsTimeT(seconds), "DateTime out of range.", s);
    return std::chrono::system_clock::time_point(Seconds(seconds)) + fraction;
}

std::ostream& operator<<(std::ostream& os, const Elapsed& elapsed) {
    using namespace std::chrono;
    const nanoseconds t = duration_cast<nanoseconds>(steady_clock::now() - elapsed.start);
    if (t > hours(9 * 24))
        return os << duration_cast<hours>(t).count() / 24 << "d";
    if (t > hours(9))
        return os << duration_cast<hours>(t).count() << "h";
    if (t > minutes(9))
        return os << duration_cast<minutes>(t).count() << "m";
    if (t > seconds(9))
        return os << duration_cast<seconds>(t).count() << "s";
    if (t > milliseconds(9))
        return os << duration_cast<milliseconds>(t).count() << "ms";
    return os << duration_cast<microseconds>(t).count() << "us";
}

} // namespace zq
