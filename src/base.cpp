/*
 * Helpers for strings, numbers, files and sleeping, plus the Properties string map. The number
 * parsers all go through parseWhole, which accepts only a non-empty text read to its end, so the
 * strTo*Def forms (default on failure) and the strTo* forms (throw on failure) agree on what
 * counts as a number. The other helpers cover formatting, trimming, splitting with backslash
 * escapes, UTF-8 truncation and repair, XML and URL escaping and CRC-16. Most functions keep no
 * state; fixUtf8 and urlEncode each keep one converter or curl handle for the whole process.
 */
#include "base.h"

#include "logger.h"
#include "string-converter.h"

#include "zq/exception.h"
#include "zq/file.h"
#include "zq/log.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace zqs {
namespace {

// Used only by fixUtf8.
zq::LogChannel s_log{"base", zq::LogSeverity::notice};

// Marked noreturn so the throwing strTo* functions may end without a return statement.
[[noreturn]] void throwUnparsable(const char* function, const std::string& text) {
    throw std::invalid_argument(std::string(function) + ": Could not parse value: '" + text + "'");
}

// The whole non-empty text must be consumed; errno tells whether the parser clamped.
template <class T, class Parse>
bool parseWhole(const std::string& text, Parse parse, T& value, bool& outOfRange) {
    // Without this check, "" would pass the end test below (end equals the start, which is also
    // the end) and parse as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    // The strto* functions set errno only on error, so it is cleared first.
    errno = 0;
    value = parse(text.c_str(), &end);
    outOfRange = errno == ERANGE;
    // Trailing characters fail the parse, trailing spaces included: "12 " and "12abc" are
    // rejected. Leading whitespace is skipped by the strto* call itself.
    return end == text.c_str() + text.size();
}

// Skips leading whitespace as strtoull does, to find out whether strtoull saw a minus sign.
bool startsNegative(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return i < text.size() && text[i] == '-';
}

std::optional<int> parseInt(const std::string& text) {
    long long value = 0;
    bool outOfRange = false;
    // Base 0 takes prefixes: "0x1F" gives 31 and "010" gives 8.
    if (!parseWhole(text, [](const char* s, char** e) { return std::strtoll(s, e, 0); }, value, outOfRange))
        return std::nullopt;
    // Out-of-range values are clamped. strtoll's own clamp to LLONG_MAX also ends at INT_MAX here.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return int(value);
}

// As strtoul with a 32-bit unsigned long, whatever the width of long here.
std::optional<unsigned int> parseUInt(const std::string& text) {
    unsigned long long value = 0;
    bool outOfRange = false;
    if (!parseWhole(text, [](const char* s, char** e) { return std::strtoull(s, e, 0); }, value, outOfRange))
        return std::nullopt;
    // An overflow in strtoull itself gives UINT_MAX.
    if (outOfRange)
        return UINT_MAX;
    const bool negative = startsNegative(text);
    // strtoull returns "-5" as 2^64-5, and 0 - value recovers 5. The result is then 4294967291,
    // which is what a 32-bit strtoul gives. "-5000000000" exceeds UINT_MAX and gives UINT_MAX.
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (magnitude > UINT_MAX)
        return UINT_MAX;
    return negative ? 0U - static_cast<unsigned int>(magnitude) : static_cast<unsigned int>(magnitude);
}

// No clamping: "-1" gives ULLONG_MAX, and so does an overflow.
std::optional<unsigned long long> parseULongLong(const std::string& text) {
    unsigned long long value = 0;
    bool outOfRange = false;
    if (!parseWhole(text, [](const char* s, char** e) { return std::strtoull(s, e, 0); }, value, outOfRange))
        return std::nullopt;
    return value;
}

// strtod also accepts "inf", "nan" and hex floats. An overflow returns ±HUGE_VAL and still counts
// as parsed.
std::optional<double> parseDouble(const std::string& text) {
    double value = 0;
    bool outOfRange = false;
    if (!parseWhole(text, [](const char* s, char** e) { return std::strtod(s, e); }, value, outOfRange))
        return std::nullopt;
    return value;
}

// Only these four characters, unlike isspace, which also counts vertical tab and form feed.
bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

int strToIntDef(const std::string& text, int def) {
    return parseInt(text).value_or(def);
}

unsigned int strToUIntDef(const std::string& text, unsigned int def) {
    return parseUInt(text).value_or(def);
}

// The default is an unsigned int, widened to unsigned long long.
unsigned long long strToULongLongDef(const std::string& text, unsigned int def) {
    return parseULongLong(text).value_or(def);
}

double strToDouble(const std::string& text, double def) {
    return parseDouble(text).value_or(def);
}

// Accepts exactly what the Def form accepts. Any other text throws invalid_argument naming the
// function and the text.
int strToInt(const std::string& text) {
    if (const auto value = parseInt(text))
        return *value;
    throwUnparsable("strToInt", text);
}

unsigned int strToUInt(const std::string& text) {
    if (const auto value = parseUInt(text))
        return *value;
    throwUnparsable("strToUInt", text);
}

unsigned long long strToULongLong(const std::string& text) {
    if (const auto value = parseULongLong(text))
        return *value;
    throwUnparsable("strToULongLong", text);
}

double strToDouble(const std::string& text) {
    if (const auto value = parseDouble(text))
        return *value;
    throwUnparsable("strToDouble", text);
}

std::string intToString(long long value, bool hex) {
    char buffer[32];
    // A negative value prints in two's complement: -1 gives 0xffffffffffffffff, which fits in the
    // buffer.
    if (hex)
        std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    else
        std::snprintf(buffer, sizeof buffer, "%lld", value);
    return buffer;
}

std::string uintToString(unsigned long long value, bool hex) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, hex ? "0x%llx" : "%llu", value);
    return buffer;
}

std::string unsignedLongIntToString(unsigned long long value) {
    return uintToString(value, false);
}

// Unlike uintToString with hex set, this has no 0x prefix.
std::string unsignedLongIntToHexString(unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%llx", value);
    return buffer;
}

std::string doubleToString(double value) {
    std::ostringstream os;
    // Twelve significant digits, not decimal places: 1234.56789012345 gives 1234.56789012. Very
    // large or small values come out in exponent form.
    os << std::setprecision(12) << value;
    return std::move(os).str();
}

std::string hexEncodeByteArray(const unsigned char* data, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(2 * std::size_t(length));
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, in lowercase: byte 0xAB gives "ab".
        result += digits[data[i] >> 4];
        result += digits[data[i] & 0x0F];
    }
    return result;
}

double roundDigits(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    // For example, (1.23456, 2) gives 123.456, rounded to 123, so 1.23. A negative digits value
    // rounds to tens: (1234, -2) gives 1200.
    return std::round(value * scale) / scale;
}

std::string doIndent(int level) {
    // Four spaces per level; zero or a negative level gives "".
    return level > 0 ? std::string(4 * std::size_t(level), ' ') : std::string();
}

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool beginsWith(const std::string& text, const std::string& affix) {
    return affix.size() <= text.size() && text.compare(0, affix.size(), affix) == 0;
}

bool endsWith(const std::string& text, const std::string& affix) {
    return affix.size() <= text.size() && text.compare(text.size() - affix.size(), affix.size(), affix) == 0;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty from would match at every position and the loop would never end.
    if (from.empty())
        return;
    std::string::size_type position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Skips past the inserted text so it is not searched again. Replacing "a" with "aa" in "a"
        // gives "aa" and stops.
        position += to.size();
    }
}

// Removes the backslash before each escaped c and returns the position of the first unescaped one.
// For example, "a\,b,c" with ',' becomes "a,b,c" and returns 3. After the erase, the escaped c
// sits at position - 1, so the next search starts past it.
std::string::size_type findAndUnescape(std::string& text, char c, unsigned int start) {
    std::string::size_type position = text.find(c, start);
    while (position != std::string::npos && position > 0 && text[position - 1] == '\\') {
        text.erase(position - 1, 1);
        position = text.find(c, position);
    }
    return position;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            result += separator;
        result += parts[i];
    }
    return result;
}

// "a\,b,c" split on ',' gives "a,b" and "c". Consecutive delimiters give an empty token, and empty
// text gives no tokens. It works on a copy because unescaping erases characters.
std::vector<std::string> splitString(const std::string& text, char delimiter, bool trimTokens) {
    std::vector<std::string> tokens;
    if (text.empty())
        return tokens;
    std::string copy = text;
    auto token = [&](std::size_t begin, std::size_t end) {
        std::string part = copy.substr(begin, end - begin);
        tokens.push_back(trimTokens ? trim(part) : std::move(part));
    };
    std::size_t start = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t position = copy.find(delimiter, search);
        if (position == std::string::npos) {
            token(start, copy.size());
            return tokens;
        }
        if (position > 0 && copy[position - 1] == '\\') {
            copy.erase(position - 1, 1);
            search = position;
            continue;
        }
        token(start, position);
        start = position + 1;
        // A delimiter at the very end yields one final empty token: "a," gives "a" and "".
        if (start == copy.size()) {
            tokens.emplace_back();
            return tokens;
        }
        search = start;
    }
}

// Splits at the first '=' only: "a=b=c" gives "a" and "b=c". Text without '=' gives two empty
// strings.
std::pair<std::string, std::string> splitIntoKeyValue(const std::string& text) {
    const std::string::size_type position = text.find('=');
    if (position == std::string::npos)
        return {};
    return {text.substr(0, position), text.substr(position + 1)};
}

// Takes off the first path component and leaves the rest in path. "a/b/c" returns "a" and leaves
// "b/c". "/a" returns "" and leaves "a". Text without a slash is returned whole and path is
// emptied.
std::string carCdrPath(std::string& path) {
    const std::string::size_type position = path.find('/');
    if (position == std::string::npos) {
        std::string head = std::move(path);
        path.clear();
        return head;
    }
    std::string head = path.substr(0, position);
    path.erase(0, position + 1);
    return head;
}

std::string addTrailingBackslash(const std::string& text) {
    // Appends '/', not a backslash. Empty text stays empty.
    if (text.empty() || text.back() == '/')
        return text;
    return text + '/';
}

std::string getTempDir() {
    return addTrailingBackslash("/tmp");
}

// Cuts text to maxBytes without splitting a multibyte sequence. Text no longer than maxBytes is
// returned unchanged, even when it holds NUL bytes.
std::string truncateUTF8String(const std::string& text, unsigned int maxBytes) {
    if (maxBytes == 0)
        return {};
    if (maxBytes >= text.size())
        return text;
    std::string taken = text.substr(0, maxBytes);
    const std::string::size_type nul = taken.find('\0');
    // Within the cut, a NUL byte ends the result.
    if (nul != std::string::npos)
        return taken.substr(0, nul);
    // Bytes as unsigned, whatever the signedness of char.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(taken[i]); };
    const std::size_t last = taken.size() - 1;
    if (byte(last) < 0x80)
        return taken;
    // Walks back over continuation bytes (10xxxxxx) to the lead byte. k counts the continuation
    // bytes that follow it.
    std::size_t lead = last;
    while (lead > 0 && (byte(lead) & 0xC0) == 0x80)
        --lead;
    const std::size_t k = last - lead;
    const unsigned char l = byte(lead);
    const bool complete = (k == 1 && (l & 0xE0) == 0xC0) || (k == 2 && (l & 0xF0) == 0xE0) ||
                          (k == 3 && (l & 0xF8) == 0xF0) || (k == 4 && (l & 0xFC) == 0xF8) ||
                          (k == 5 && (l & 0xFE) == 0xFC);
    // An incomplete sequence is dropped from its lead byte on. For example, "a" followed by bytes
    // C3 A9, cut to 2 bytes, keeps C3 with k = 0, so the result is "a".
    if (!complete)
        taken.erase(lead);
    return taken;
}

std::string fixUtf8(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // Built once and never freed. It is shared by every call, so each conversion runs under the
    // mutex.
    static StringConverter* const converter = new StringConverter("UTF-8", "UTF-8");
    const std::string& s = text;
    try {
        return converter->convert(s);
    } catch (const std::exception&) {
        // Text the converter rejects is logged and replaced by an empty string.
        ZQ_ERROR(s_log, "Clearing invalid UTF-8 string.", s);
        return {};
    }
}

std::string XMLStringEscape(const std::string& text) {
    try {
        // Checks the text as UTF-8 by converting it. Only a zq::Exception from the conversion
        // leads to the warning and the empty result.
        StringConverter("UTF-8", "UTF-8").convert(text);
    } catch (const zq::Exception&) {
        Logger::getInstance()->log("cleared out invalid UTF-8 string " + text, aLogSeverity::warning);
        return {};
    }
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Output ends at the first NUL byte.
        if (b == 0)
            break;
        switch (b) {
        case '"':
            result += "&quot;";
            break;
        case '&':
            result += "&amp;";
            break;
        case '\'':
            result += "&apos;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '\t':
        case '\n':
        case '\r':
            result += c;
            break;
        default:
            // Bytes from 0x80 up are copied as they are, so valid UTF-8 passes through unchanged.
            if (b < 0x20 || b == 0x7F) {
                char reference[8];
                // Padded to at least two digits: 1 gives "&#01;" and 127 gives "&#127;". Either
                // fits the 8-byte buffer.
                std::snprintf(reference, sizeof reference, "&#%02u;", unsigned(b));
                result += reference;
            } else {
                result += c;
            }
        }
    }
    return result;
}

std::string urlEncode(const std::string& text) {
    // One curl handle for the whole process, created on the first call and never cleaned up. A
    // null handle or a null escape result is reported as bad_alloc.
    static CURL* const handle = curl_easy_init();
    if (!handle)
        throw std::bad_alloc();
    // The length is passed explicitly, so NUL bytes inside the text are encoded too.
    char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()));
    if (!escaped)
        throw std::bad_alloc();
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// A right-shifting CRC step: the byte is XORed into the low bits, then for each of 8 bits the
// polynomial is XORed in whenever a 1 shifts out.
unsigned short update_crc(unsigned short crc, const unsigned char& byte, unsigned short polynomial) {
    unsigned int value = crc ^ byte;
    for (int bit = 0; bit < 8; ++bit)
        value = (value & 1U) ? (value >> 1) ^ polynomial : value >> 1;
    return static_cast<unsigned short>(value);
}

unsigned short crc16(const unsigned char* data, int length, unsigned short polynomial) {
    // Starts at 0 with no final XOR. A length of zero or less returns 0.
    unsigned short crc = 0;
    for (int i = 0; i < length; ++i)
        crc = update_crc(crc, data[i], polynomial);
    return crc;
}

std::string readFile(const std::string& path) {
    try {
        return zq::readRegularFile(path);
    } catch (const std::exception& e) {
        // Any exception from the read is rethrown as runtime_error, with the path and the original
        // message.
        throw std::runtime_error("Failed to read file:" + path + " e.what():" + e.what());
    }
}

bool rwAccess(const std::string& path) {
    // Requires both read and write permission, as access() checks them for the real user.
    return ::access(path.c_str(), R_OK | W_OK) == 0;
}

bool syncFile(const std::string& path) {
    // A read-only descriptor is enough for fsync. Returns false when either open or fsync fails.
    const int fd = ::open(path.c_str(), O_RDONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

void sleepSeconds(unsigned int seconds) {
    ::sleep(seconds);
}

void sleepMS(unsigned int ms) {
    ::usleep(static_cast<useconds_t>(static_cast<std::uint32_t>(ms * 1000U)));
}

Properties::Properties(std::initializer_list<std::pair<const std::string, std::string>> entries)
    : m_map(entries) {}

bool Properties::has(const std::string& key) const {
    return m_map.count(key) != 0;
}

const std::string& Properties::get(const std::string& key) const {
    const auto it = m_map.find(key);
    // A missing key throws, naming the key. The overload below returns a default instead.
    if (it == m_map.end())
        throw std::runtime_error("could not find value for '" + key + "' in properties");
    return it->second;
}

const std::string& Properties::get(const std::string& key, const std::string& def) const {
    const auto it = m_map.find(key);
    // Returns a reference to def itself when the key is missing, so def must outlive the returned
    // reference.
    return it == m_map.end() ? def : it->second;
}

void Properties::set(const std::string& key, const std::string& value) {
    // Overwrites any existing value for the key.
    m_map[key] = value;
}

void Properties::unset(const std::string& key) {
    m_map.erase(key);
}

std::string Properties::toString() const {
    std::string result;
    for (const auto& [key, value] : m_map) {
        if (!result.empty())
            result += ' ';
        // Each pair is written as "key":"value", pairs separated by one space, keys and values as
        // they are, in the map's iteration order.
        result += '"' + key + "\":\"" + value + '"';
    }
    return result;
}

std::ostream& operator<<(std::ostream& os, const Properties& properties) {
    return os << properties.toString();
}

} // namespace zqs
