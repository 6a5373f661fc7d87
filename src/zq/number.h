#pragma once

// Strict conversions between texts and numbers.
//   zq::tryToInt("42") -> 42; "", " 42", "42 ", "4x" -> std::nullopt; out of range saturates.
//   zq::tryToDouble("0.5") -> 0.5; "01", "0x10", "1.5 " -> std::nullopt.
//   zq::requireInt / zq::requireDouble throw zq::Exception ("Conversion to integer failed. s:<text> ...").
//   zq::intToString(255, 16) -> "0xff"; any other base gives decimal.
//   zq::hexDigitValue('b') -> 11, either case; anything but a hexadecimal digit -> -1.

#include <optional>
#include <string>

namespace zq {

std::optional<int> tryToInt(const std::string& s);
std::optional<double> tryToDouble(const std::string& s);
int requireInt(const std::string& s);
double requireDouble(const std::string& s);
std::string intToString(long long value, int base);
int hexDigitValue(char c);

} // namespace zq
