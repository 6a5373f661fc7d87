#pragma once

// Percent-decoding and -encoding, and the lookup of one argument in an HTTP query text.

#include <optional>
#include <string>
#include <string_view>

namespace zq {

// "+" becomes a blank and "%XY" the byte 0xXY (a non-hex digit counts as 0); a "%" with fewer than
// two characters after it ends the text.
std::string urlDecode(std::string_view in);

// Letters, digits and "_.-~" as they are, every other byte as %XY.
std::string urlEncode(std::string_view s);

// The percent-decoded value of name=value in a query such as a=1&b=2; no value when the name is
// absent, an empty text when the value is. The name is compared byte for byte.
std::optional<std::string> tryHttpQueryArg(std::string_view query, std::string_view name);

// The same, or zq::Exception "Http query argument not found.".
std::string httpQueryArg(std::string_view query, std::string_view name);

} // namespace zq
