#pragma once

// Small text, number and file helpers of the metering support, the reflected CRC-16 and a
// string property map.
//
//   zqs::crc16(data, length, 0xA001)      CRC-16/ARC (initial 0, no final inversion); length < 1 gives 0
//   zqs::strToIntDef("0x10", 0) == 16     strtol/strtoul/strtoull/strtod with base 0, the whole text or the default
//   zqs::splitString("a\\,b,c", ',', false) == {"a,b", "c"}
//   zqs::fixUtf8(text)                    the text when it is valid UTF-8, else "" and an error line on "base"

#include <initializer_list>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zqs {

// Text to number. The default variants return def for an empty text or one that is not wholly a
// number; the others throw std::invalid_argument ("strToInt: Could not parse value: '<text>'").
// Values beyond the type's range are clamped; a leading "-" on the unsigned types negates modulo
// 2^32 (unsigned int) or 2^64.
int strToIntDef(const std::string& text, int def);
unsigned int strToUIntDef(const std::string& text, unsigned int def);
unsigned long long strToULongLongDef(const std::string& text, unsigned int def);
double strToDouble(const std::string& text, double def);
int strToInt(const std::string& text);
unsigned int strToUInt(const std::string& text);
unsigned long long strToULongLong(const std::string& text);
double strToDouble(const std::string& text);

// Number to text.
std::string intToString(long long value, bool hex);           // "0x%llx" or "%lld"
std::string uintToString(unsigned long long value, bool hex); // "0x%llx" or "%llu"
std::string unsignedLongIntToString(unsigned long long value);
std::string unsignedLongIntToHexString(unsigned long long value); // lower case, no prefix
std::string doubleToString(double value);                         // 12 significant digits
std::string hexEncodeByteArray(const unsigned char* data, unsigned int length);
double roundDigits(double value, int digits); // halves away from zero
std::string doIndent(int level);              // 4 blanks per level

// Text editing and splitting.
std::string trim(const std::string& text); // blanks, tabs, CR and LF only
bool beginsWith(const std::string& text, const std::string& affix);
bool endsWith(const std::string& text, const std::string& affix);
// Non-overlapping, never searching the inserted text again; an empty `from` changes nothing.
void replaceAll(std::string& text, const std::string& from, const std::string& to);
// Position of the first c not preceded by a backslash, removing the backslashes before escaped ones.
std::string::size_type findAndUnescape(std::string& text, char c, unsigned int start);
std::string join(const std::vector<std::string>& parts, const std::string& separator);
// Empty tokens stay; a backslash before the delimiter escapes it.
std::vector<std::string> splitString(const std::string& text, char delimiter, bool trimTokens);
// At the first "="; without one both are empty.
std::pair<std::string, std::string> splitIntoKeyValue(const std::string& text);
// Returns the part before the first "/" and leaves the rest after it in path.
std::string carCdrPath(std::string& path);
// Appends "/" (despite the name) to a non-empty text that lacks one.
std::string addTrailingBackslash(const std::string& text);
std::string getTempDir(); // "/tmp/"

// UTF-8 and escaping.
std::string truncateUTF8String(const std::string& text, unsigned int maxBytes);
std::string fixUtf8(const std::string& text);
std::string XMLStringEscape(const std::string& text);
std::string urlEncode(const std::string& text);

// Reflected CRC-16; the polynomial in its reflected form (0xA001 for CRC-16/ARC).
unsigned short update_crc(unsigned short crc, const unsigned char& byte, unsigned short polynomial);
unsigned short crc16(const unsigned char* data, int length, unsigned short polynomial);

// Files and process.
// A regular file only, never waited on; throws std::runtime_error "Failed to read file:<path>
// e.what():<reason>" ("Not a regular file.", "Permission denied" ...).
std::string readFile(const std::string& path);
bool rwAccess(const std::string& path);
// Flushes the file to its storage; false when it cannot be opened or the flush fails.
bool syncFile(const std::string& path);
void sleepSeconds(unsigned int seconds);
void sleepMS(unsigned int ms); // at most 4294967

class Properties {
public:
    Properties() = default;
    // Of repeated keys the first one wins.
    Properties(std::initializer_list<std::pair<const std::string, std::string>> entries);

    bool has(const std::string& key) const;
    // Throws std::runtime_error for a missing key.
    const std::string& get(const std::string& key) const;
    // A reference to def itself when the key is missing.
    const std::string& get(const std::string& key, const std::string& def) const;
    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);
    // "key":"value" pairs separated by a blank, in the map's order, nothing escaped.
    std::string toString() const;

private:
    std::unordered_map<std::string, std::string> m_map;
};

std::ostream& operator<<(std::ostream& os, const Properties& properties);

} // namespace zqs
