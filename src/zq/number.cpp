/*
 * Strict text-to-number conversions over strtol and strtod that refuse whatever those functions
 * would skip or leave over, plus throwing wrappers, integer formatting and the value of one hex
 * digit.
 */
#include "zq/number.h"

#include "zq/exception.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zq {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

std::optional<int> tryToInt(const std::string& s) {
    // strtol would skip leading blanks, so they are refused here; trailing blanks fail the end
    // check below.
    if (s.empty() || isSpace(s[0]))
        return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(s.c_str(), &end, 10);
    // The end pointer must reach the terminator: "4x" stops at 'x', and "-" alone converts nothing
    // and leaves end at the start, so both give no value.
    if (end != s.c_str() + s.size())
        return std::nullopt;
    // long is wider than int on 64-bit hosts: saturate like strtol does on the device.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return int(value);
}

std::optional<double> tryToDouble(const std::string& s) {
    if (s.empty() || isSpace(s[0]))
        return std::nullopt;
    // A leading zero may only stand alone or begin a fraction or an exponent; only the first
    // character is checked.
    if (s[0] == '0' && s.size() > 1 && s[1] != '.' && s[1] != 'e' && s[1] != 'E')
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size())
        return std::nullopt;
    return value;
}

int requireInt(const std::string& s) {
    if (auto value = tryToInt(s))
        return *value;
    ZQ_THROW("Conversion to integer failed.", s);
}

double requireDouble(const std::string& s) {
    if (auto value = tryToDouble(s))
        return *value;
    ZQ_THROW("Conversion to double failed.", s);
}

std::string intToString(long long value, int base) {
    char text[32];
    if (base == 16)
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    else
        std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace zq
