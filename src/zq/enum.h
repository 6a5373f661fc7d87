#pragma once

// Enum option tables: the text form of every enum (in log texts, JSON and settings).
//
// Declare the table in the enum's own namespace, right after the enum, with ZQ_ENUM (the rows in
// order, then nothing else); it defines zqEnum(E), found by argument-dependent lookup, and the
// enum's operator<<, which writes the option name (nothing for an unlisted value, which is
// logged at debug on "zqEnum" as fromEnum does):
//
//     namespace zqApi {
//     enum class HttpMethod { UNKNOWN = 0, GET = 1, POST = 2 };
//     ZQ_ENUM(HttpMethod, "::zqApi::HttpMethod",
//             {HttpMethod::UNKNOWN, "UNKNOWN"}, {HttpMethod::GET, "GET"}, {HttpMethod::POST, "POST"})
//     }
//
// For an enum nested in a class, use ZQ_ENUM after the class, in the class's namespace, with the
// qualified type (ZQ_ENUM(Exception::Type, "zq::Exception", ...)).
//
// Conversions (the text may be a std::string, a const char*, a std::string_view or a boost::string_view):
//     zq::fromEnum(e) / zq::fromEnum<std::string>(e)  option name; "" for an unlisted value (debug line on "zqEnum")
//     zq::tryToEnum<E>(text)                          std::optional<E>; exact, case-sensitive match
//     zq::toEnum<E>(text)                             E; value 0 when unknown (debug line on "zqEnum")
//     zq::requireEnum<E>(text)                        E; throws zq::Exception "Unknown <enum name> enum option. value:<text> ..."
// Lookups stop at the first matching row.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace zq {

class LogChannel;

template <class E>
struct EnumOption {
    E value;
    const char* name;
};

template <class E>
struct EnumOptions {
    const EnumOption<E>* begin;
    const EnumOption<E>* end;
    const char* name; // the enum name used in log and failure texts
};

// The channel "zqEnum", created on first use.
LogChannel& enumLogChannel();

namespace detail {

void logUnknownEnumValue(const char* enumName, long long value);
void logUnknownEnumOption(const char* enumName, std::string_view text);
[[noreturn]] void throwUnknownEnumOption(const char* enumName, std::string_view text);

inline std::string_view enumText(std::string_view text) { return text; }
inline std::string_view enumText(const char* text) { return text ? std::string_view(text) : std::string_view(); }
template <class Text, class = decltype(std::declval<const Text&>().data()),
          class = decltype(std::declval<const Text&>().size())>
std::string_view enumText(const Text& text) {
    return std::string_view(text.data(), text.size());
}

template <class E>
const char* findEnumName(E value) {
    const EnumOptions<E> options = zqEnum(E{});
    for (auto row = options.begin; row != options.end; ++row)
        if (row->value == value)
            return row->name;
    return nullptr;
}

} // namespace detail

template <class T = std::string, class E>
T fromEnum(E value) {
    static_assert(std::is_enum_v<E>);
    static_assert(std::is_same_v<T, std::string>, "fromEnum gives a std::string");
    if (const char* name = detail::findEnumName(value))
        return name;
    detail::logUnknownEnumValue(zqEnum(E{}).name, static_cast<long long>(value));
    return {};
}

namespace detail {

template <class E>
std::ostream& writeEnum(std::ostream& os, E value) {
    return os << fromEnum<std::string>(value);
}

} // namespace detail

template <class E, class Text>
std::optional<E> tryToEnum(const Text& text) {
    static_assert(std::is_enum_v<E>);
    const std::string_view wanted = detail::enumText(text);
    const EnumOptions<E> options = zqEnum(E{});
    for (auto row = options.begin; row != options.end; ++row)
        if (wanted == row->name)
            return row->value;
    return std::nullopt;
}

template <class E, class Text>
E toEnum(const Text& text) {
    if (auto value = tryToEnum<E>(text))
        return *value;
    detail::logUnknownEnumOption(zqEnum(E{}).name, detail::enumText(text));
    return E{};
}

template <class E, class Text>
E requireEnum(const Text& text) {
    if (auto value = tryToEnum<E>(text))
        return *value;
    detail::throwUnknownEnumOption(zqEnum(E{}).name, detail::enumText(text));
}

} // namespace zq

// Defines zqEnum(Type) and operator<<(std::ostream&, Type) in the current namespace.
#define ZQ_ENUM(Type, enumName, ...)                                                      \
    inline ::zq::EnumOptions<Type> zqEnum(Type) {                                         \
        static constexpr ::zq::EnumOption<Type> zqRows[] = {__VA_ARGS__};                 \
        return {zqRows, zqRows + sizeof zqRows / sizeof zqRows[0], enumName};             \
    }                                                                                     \
    inline ::std::ostream& operator<<(::std::ostream& os, Type value) {                   \
        return ::zq::detail::writeEnum(os, value);                                        \
    }
