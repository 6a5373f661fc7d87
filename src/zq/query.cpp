/*
 * Percent-decodes and -encodes texts, and finds one name=value argument in a query, decoding its
 * value through urlDecode.
 */
#include "zq/query.h"

#include "zq/exception.h"

namespace zq {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~';
}

} // namespace

std::string urlDecode(std::string_view in) {
    ZQ_LOG_CONTEXT(in);
    std::string result;
    result.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            result += ' ';
        } else if (c == '%') {
            // Fewer than three bytes left means there is no full escape: for "ab%4" at i 2 only
            // two bytes remain, so "%4" is dropped along with the rest.
            if (in.size() - i < 3)
                break;
            // The high digit is shifted four bits above the low one: "%4g" gives 0x40, since 'g'
            // counts as 0.
            result += char(hexValue(in[i + 1]) << 4 | hexValue(in[i + 2]));
            // Together with the loop's increment, this moves past both hex digits.
            i += 2;
        } else {
            result += c;
        }
    }
    return result;
}

std::string urlEncode(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(s.size());
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            result += c;
        } else {
            result += '%';
            // A space (0x20) becomes "%20" and '+' becomes "%2B", so urlDecode does not read an
            // encoded '+' back as a blank.
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
        }
    }
    return result;
}

std::optional<std::string> tryHttpQueryArg(std::string_view query, std::string_view name) {
    const std::string key = std::string(name) + "=";
    std::size_t start;
    // A name matches only at the very start or right after '&', so looking up "a" in "ba=2&a=3"
    // skips "ba=" and yields "3"; the first match wins.
    if (query.substr(0, key.size()) == key) {
        start = key.size();
    } else {
        const std::size_t found = query.find("&" + key);
        if (found == std::string_view::npos)
            return std::nullopt;
        start = found + 1 + key.size();
    }
    const std::size_t end = query.find('&', start);
    return urlDecode(query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string httpQueryArg(std::string_view query, std::string_view name) {
    auto value = tryHttpQueryArg(query, name);
    if (!value)
        ZQ_THROW("Http query argument not found.", name, query);
    return std::move(*value);
}

} // namespace zq
