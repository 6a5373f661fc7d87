#pragma once

// JSON fragments: every JSON value of the system is a json-c object under a shared owner.
//
//   zq::JsonFragment                 std::shared_ptr<json_object>; empty is the JSON value null
//   zq::makeJsonFragment(obj)        takes over the reference `obj` (released with json_object_put)
//   zq::parseJsonFragment(text)      parses strictly (RFC 8259); the text "null" gives an empty
//                                    fragment; throws zq::Exception "Failed to parse json." on
//                                    anything else that is not JSON
//   zq::parseJsonFragment(std::string)
//                                    the same for text with its length: a NUL byte inside is no
//                                    JSON, so such text fails as a whole (json-c would stop at it);
//                                    for text from outside
//   zq::parseJsonFragment(text, zq::JsonSyntax::lenient)
//                                    parses with json-c's leniency (NaN, "01e", "-.5", trailing
//                                    commas, comments ...): only for texts the system does not pass
//                                    on raw, such as its own stored files
//   zq::toJson(fragment)             compact RFC 8259 text; an empty fragment gives "null", a number
//                                    that is not finite null, bytes that are no UTF-8 U+FFFD
//   a == b, a != b                   deep equality (json_object_equal); two empty fragments are equal
//   os << fragment                   the zq::toJson text; zq::str and zq::strArgs write the same
//
// Fragments are never changed once they hold an object: the same object may sit under several
// fragments and inside several parents (json-c reference counts). Build fresh objects instead.
//
// Records, enums, containers and times are read and written through "zq/reflect.h".

#include "zq/str.h"

#include <json-c/json_object.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace zq {

using JsonFragment = std::shared_ptr<json_object>;

enum class JsonSyntax { strict, lenient };

JsonFragment makeJsonFragment(json_object* object);
JsonFragment parseJsonFragment(const char* text, JsonSyntax syntax = JsonSyntax::strict);
JsonFragment parseJsonFragment(const std::string& text, JsonSyntax syntax = JsonSyntax::strict);
std::string toJson(const JsonFragment& fragment);

namespace detail {

template <>
struct Str<std::shared_ptr<json_object>> {
    static void f(std::ostream& os, const std::shared_ptr<json_object>& fragment);
};

} // namespace detail
} // namespace zq

// Next to json-c's own type, so that argument-dependent lookup finds them everywhere.
bool operator==(const std::shared_ptr<json_object>& a, const std::shared_ptr<json_object>& b);
bool operator!=(const std::shared_ptr<json_object>& a, const std::shared_ptr<json_object>& b);
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<json_object>& fragment);
