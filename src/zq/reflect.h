#pragma once

// JSON reflection: one member list per record drives its JSON writer, its JSON reader and its <<.
//
// Declaring a record: a plain aggregate, then ZQ_REFLECT in the same namespace with every member,
// in the order of the JSON keys (for a nested class, in the enclosing namespace with the qualified
// name: ZQ_REFLECT(Outer::Inner, ...)):
//
//     namespace zqNet {
//     struct Endpoint {
//         std::string address;
//         std::uint16_t port = 0;
//     };
//     ZQ_REFLECT(Endpoint, address, port)
//     }
//
// ZQ_REFLECT defines the member list and the record's member-wise ==, != and << (the reflected
// text, zq::reflectedOstream). ZQ_REFLECT_MEMBERS defines only the member list, for a record that
// writes those operators itself.
//
// Entry points:
//   zq::toJsonFragment(value)          -> zq::JsonFragment
//   zq::fromJson<T>(json_object*)      -> T; a null pointer gives T{}
//   zq::fromJson<T>(const char* text)  -> T; parses first (strictly, or as zq::parseJsonFragment's
//                                      optional zq::JsonSyntax says); the text "null" gives T{}
//   zq::fromJson<T>(const std::string&) the same, with the text's length: a NUL byte inside fails
//   zq::reflectedOstream(os, record)   -> os
//
// The rules, shared by every record of every program:
// - Keys are the member names. A member equal to the value-initialised value of its type (empty
//   text or container, zero, false, the epoch, an empty optional or fragment, enum value 0, a
//   value-initialised nested record) is left out, whatever the record's own default is; an
//   engaged optional is written even when it holds zero. A record with nothing to write gives {}.
// - Reading starts from T{} (the record's own member initialisers); a missing key or a null
//   value keeps the member's start value; keys that are not members are ignored.
// - Texts are JSON strings (bytes as they are; zq::toJson writes bytes that are no UTF-8 as
//   U+FFFD), bool true/false, integers json-c 64-bit integers (reading checks that the value
//   fits the member: "Narrowing error."), doubles json-c doubles with NaN and infinities written
//   as null, durations numbers of seconds, system-clock time points zq::toString texts, enums
//   their option names (an unknown name reads as value 0), optionals their value or null, vectors
//   arrays, maps with text keys objects, fragments as they are (shared, not copied).
// - A value of the wrong JSON type throws zq::Exception ("Expecting json object.", "Expecting json
//   array.", "Expecting json string" for texts and time points, "Expecting json string." for enums,
//   "Expecting json boolen.", "Expecting json number / string.") whose text ends with the member
//   path, innermost first ("/ port / endpoint / acceptor ").
//
// Variants of records told apart by a text: std::variant<std::monostate, A, B, ...> where every
// record declares its name and holds it in its member "type" by default, one definition for both:
//
//     struct Apartment {
//         static constexpr const char* alternativeName = "apartment";
//         std::string type = alternativeName;
//     };
//
// Its JSON form is the held record's object, without wrapper or index; std::monostate is null.
// Reading picks the alternative whose name equals the object's "type" text exactly (the last
// alternative first); a missing or null "type", a value that is no object and a text that names no
// alternative give std::monostate without error; a "type" that is no string throws "Expecting json
// string". Writing throws "Invalid alternative value for given altenative type" when the written
// "type" differs from the held alternative's name. Printed as "{<index>:<record>}".
//
// Other types take part by specialising zq::ToJsonFragment<T> (static JsonFragment call(const T&))
// and zq::FromJson<T> (static T call(json_object*), never given a null pointer). Every member type
// needs == (to be left out when equal to T{}) and a default constructor.
//
// The store reads under zq::detail::JsonValueRedaction: there the reader's failure texts leave out
// the values read ("Narrowing error." without t: and u:, no date-time text, no unknown enum name).

#include "zq/date-time.h"
#include "zq/enum.h"
#include "zq/exception.h"
#include "zq/json.h"

#include <json-c/json_object.h>
#include <json-c/json_object_iterator.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zq {

// A JSON value that is not an object or an array; std::monostate is null.
using JsonPrimitive = std::variant<std::monostate, std::string, double, bool>;

template <class T, class Enable = void>
struct ToJsonFragment;

template <class T, class Enable = void>
struct FromJson;

// Selects a record's member list by exact type (a derived record does not pass for its base).
template <class T>
struct ReflectTag {};

template <class T>
JsonFragment toJsonFragment(const T& value) {
    return ToJsonFragment<T>::call(value);
}

template <class T>
T fromJson(json_object* object) {
    if (!object)
        return T{};
    return FromJson<T>::call(object);
}

template <class T>
T fromJson(const char* text, JsonSyntax syntax = JsonSyntax::strict) {
    const JsonFragment fragment = parseJsonFragment(text, syntax);
    return fromJson<T>(fragment.get());
}

template <class T>
T fromJson(const std::string& text, JsonSyntax syntax = JsonSyntax::strict) {
    const JsonFragment fragment = parseJsonFragment(text, syntax);
    return fromJson<T>(fragment.get());
}

template <class T>
std::ostream& reflectedOstream(std::ostream& os, const T& record);

template <class T>
bool reflectedEqual(const T& a, const T& b);

namespace detail {

// Member, element and entry contexts: "/ name ", "/ 3 ", "/ key ".
struct MemberName {
    const char* name;
    void operator()(std::ostream& os) const;
};
struct ElementIndex {
    std::size_t index;
    void operator()(std::ostream& os) const;
};
struct EntryKey {
    const std::string& key;
    void operator()(std::ostream& os) const;
};
using MemberContext = LogContextImpl<MemberName>;
using ElementContext = LogContextImpl<ElementIndex>;
using EntryContext = LogContextImpl<EntryKey>;

struct ProbeVisitor {
    template <auto Member>
    void operator()(const char*) const {}
};

template <class T, class = void>
struct IsReflected : std::false_type {};
template <class T>
struct IsReflected<T, std::void_t<decltype(zqReflect(ReflectTag<T>{}, std::declval<ProbeVisitor&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasEnumTable : std::false_type {};
template <class T>
struct HasEnumTable<T, std::void_t<decltype(zqEnum(std::declval<T>()))>> : std::true_type {};

template <class T>
using MemberType = std::remove_cv_t<std::remove_reference_t<T>>;

// While set, failure texts of the readers leave out the values read (the configuration store).
bool redactingJsonValues();
class JsonValueRedaction {
public:
    JsonValueRedaction();
    ~JsonValueRedaction();
    JsonValueRedaction(const JsonValueRedaction&) = delete;
    JsonValueRedaction& operator=(const JsonValueRedaction&) = delete;

private:
    bool m_previous;
};

// Readers and writers of the primitive kinds, compiled once.
std::string_view jsonString(json_object* object);
bool jsonBool(json_object* object);
std::int64_t jsonInt64(json_object* object);
std::uint64_t jsonUint64Above(json_object* object);
double jsonDouble(json_object* object);
std::chrono::system_clock::time_point jsonTimePoint(json_object* object);
std::string_view jsonEnumName(json_object* object);
void requireJsonObject(json_object* object);
void requireJsonArray(json_object* object);
[[noreturn]] void throwDurationNarrowing();

json_object* checked(json_object* object); // throws std::bad_alloc for null
json_object* newJsonString(std::string_view text);
json_object* newJsonDouble(double value);
json_object* newJsonTimePoint(std::chrono::system_clock::time_point value);
json_object* newJsonObject();
json_object* newJsonArray(std::size_t size);
void addJsonMember(json_object* object, const char* constantName, json_object* value);
void addJsonEntry(json_object* object, const std::string& key, json_object* value);
void appendJsonElement(json_object* array, json_object* value);

// The "type" text of an object, none without one; throws for a "type" that is no string.
std::optional<std::string_view> alternativeTag(json_object* object);
// Throws unless the written object's "type" text is the alternative's name.
void requireAlternative(std::string_view traitAlternative, json_object* object);

template <class T, class = void>
struct HasAlternativeName : std::false_type {};
template <class T>
struct HasAlternativeName<T, std::void_t<decltype(T::alternativeName)>> : std::true_type {};

template <class T>
struct IsTaggedVariant : std::false_type {};
template <class... Ts>
struct IsTaggedVariant<std::variant<std::monostate, Ts...>>
    : std::bool_constant<(sizeof...(Ts) > 0) && (HasAlternativeName<Ts>::value && ...)> {};

struct PutJson {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonOwner = std::unique_ptr<json_object, PutJson>;

template <class T, class = void>
struct HasMake : std::false_type {};
template <class T>
struct HasMake<T, std::void_t<decltype(ToJsonFragment<T>::make(std::declval<const T&>()))>> : std::true_type {};

// A new reference to the JSON form of the value, null for JSON null. The built-in writers give
// the raw object directly, so a record costs no shared owner per member.
template <class T>
json_object* newJson(const T& value) {
    if constexpr (HasMake<T>::value) {
        return ToJsonFragment<T>::make(value);
    } else {
        const JsonFragment fragment = ToJsonFragment<T>::call(value);
        return fragment ? json_object_get(fragment.get()) : nullptr;
    }
}

// Whether a member holds the value-initialised value of its type and is left out.
template <class T>
bool isReferenceValue(const T& value) {
    if constexpr (std::is_floating_point_v<T>)
        return value == 0; // -0.0 is left out, NaN is written
    else
        return value == T{};
}

template <class T, class U>
[[noreturn]] void throwNarrowing(T narrowed, U u) {
    // a plain char would print as a character
    const std::conditional_t<std::is_same_v<T, char>, int, T> t = narrowed;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits"
    if (redactingJsonValues())
        ZQ_REQUIRE(static_cast<U>(t) == u && (t < 0) == (u < 0), "Narrowing error.");
    ZQ_REQUIRE(static_cast<U>(t) == u && (t < 0) == (u < 0), "Narrowing error.", t, u);
#pragma GCC diagnostic pop
    throw std::logic_error("unreachable");
}

template <class T, class U>
T narrow(U u) {
    const T t = static_cast<T>(u);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits"
    if (static_cast<U>(t) == u && (t < 0) == (u < 0))
        return t;
#pragma GCC diagnostic pop
    throwNarrowing(t, u);
}

template <class T>
void printValue(std::ostream& os, const T& value);

template <class T>
struct WriteVisitor {
    const T& record;
    json_object* object;

    template <auto Member>
    void operator()(const char* name) const {
        const auto& member = record.*Member;
        MemberContext context{MemberName{name}};
        if (!isReferenceValue(member))
            addJsonMember(object, name, newJson(member));
    }
};

template <class T>
struct ReadVisitor {
    T& record;
    json_object* object;

    template <auto Member>
    void operator()(const char* name) const {
        auto& member = record.*Member;
        MemberContext context{MemberName{name}};
        json_object* value = nullptr;
        if (json_object_object_get_ex(object, name, &value) && value)
            member = FromJson<MemberType<decltype(member)>>::call(value);
    }
};

template <class T>
struct PrintVisitor {
    std::ostream& os;
    const T& record;
    bool& first;

    template <auto Member>
    void operator()(const char* name) const {
        const auto& member = record.*Member;
        if (isReferenceValue(member))
            return;
        if (!first)
            os << ',';
        first = false;
        os << '"' << name << "\":";
        printValue(os, member);
    }
};

template <class T>
struct EqualVisitor {
    const T& a;
    const T& b;
    bool& equal;

    template <auto Member>
    void operator()(const char*) const {
        if (equal && !(a.*Member == b.*Member))
            equal = false;
    }
};

template <class T>
struct IsSystemTimePoint : std::false_type {};
template <class D>
struct IsSystemTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct IsTimePoint : std::false_type {};
template <class C, class D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// The text of one value in a reflected print: zq::str's, with records, containers, optionals and
// time points spelled out.
template <class T>
void printValue(std::ostream& os, const T& value) {
    if constexpr (IsReflected<T>::value) {
        reflectedOstream(os, value);
    } else if constexpr (IsOptional<T>::value) {
        if (value)
            printValue(os, *value);
    } else if constexpr (IsVector<T>::value) {
        os << '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                os << ',';
            first = false;
            printValue(os, element);
        }
        os << ']';
    } else if constexpr (IsTaggedVariant<T>::value) {
        os << '{' << value.index() << ':';
        std::visit(
            [&os](const auto& held) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>)
                    printValue(os, held);
            },
            value);
        os << '}';
    } else if constexpr (IsMap<T>::value) {
        os << '[';
        bool first = true;
        for (const auto& [key, element] : value) {
            if (!first)
                os << ',';
            first = false;
            os << '(';
            printValue(os, key);
            os << ',';
            printValue(os, element);
            os << ')';
        }
        os << ']';
    } else if constexpr (IsSystemTimePoint<T>::value) {
        os << toString(std::chrono::time_point_cast<std::chrono::system_clock::duration>(value));
    } else if constexpr (IsTimePoint<T>::value) {
        os << std::chrono::duration<double>(value.time_since_epoch()).count();
    } else {
        Str<T>::f(os, value);
    }
}

} // namespace detail

// Records.

template <class T>
struct ToJsonFragment<T, std::enable_if_t<detail::IsReflected<T>::value>> {
    static json_object* make(const T& record) {
        detail::JsonOwner object(detail::newJsonObject());
        zqReflect(ReflectTag<T>{}, detail::WriteVisitor<T>{record, object.get()});
        return object.release();
    }
    static JsonFragment call(const T& record) { return makeJsonFragment(make(record)); }
};

template <class T>
struct FromJson<T, std::enable_if_t<detail::IsReflected<T>::value>> {
    static T call(json_object* object) {
        T record{};
        detail::requireJsonObject(object);
        zqReflect(ReflectTag<T>{}, detail::ReadVisitor<T>{record, object});
        return record;
    }
};

template <class T>
std::ostream& reflectedOstream(std::ostream& os, const T& record) {
    os << '{';
    bool first = true;
    zqReflect(ReflectTag<T>{}, detail::PrintVisitor<T>{os, record, first});
    os << '}';
    return os;
}

template <class T>
bool reflectedEqual(const T& a, const T& b) {
    bool equal = true;
    zqReflect(ReflectTag<T>{}, detail::EqualVisitor<T>{a, b, equal});
    return equal;
}

// Texts, booleans and numbers.

template <>
struct ToJsonFragment<std::string> {
    static json_object* make(const std::string& value) { return detail::newJsonString(value); }
    static JsonFragment call(const std::string& value) { return makeJsonFragment(make(value)); }
};

template <>
struct FromJson<std::string> {
    static std::string call(json_object* object) { return std::string(detail::jsonString(object)); }
};

template <>
struct ToJsonFragment<bool> {
    static json_object* make(bool value) { return detail::checked(json_object_new_boolean(value)); }
    static JsonFragment call(bool value) { return makeJsonFragment(make(value)); }
};

template <>
struct FromJson<bool> {
    static bool call(json_object* object) { return detail::jsonBool(object); }
};

template <class T>
struct ToJsonFragment<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static json_object* make(T value) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            // Above the int64 range json-c keeps the value as unsigned.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return detail::checked(json_object_new_uint64(value));
        }
        return detail::checked(json_object_new_int64(static_cast<std::int64_t>(value)));
    }
    static JsonFragment call(T value) { return makeJsonFragment(make(value)); }
};

template <class T>
struct FromJson<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T call(json_object* object) {
        const std::int64_t u = detail::jsonInt64(object);
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (u == std::numeric_limits<std::int64_t>::max())
                return static_cast<T>(detail::jsonUint64Above(object));
        }
        return detail::narrow<T>(u);
    }
};

template <class T>
struct ToJsonFragment<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static json_object* make(T value) { return detail::newJsonDouble(static_cast<double>(value)); }
    static JsonFragment call(T value) { return makeJsonFragment(make(value)); }
};

template <class T>
struct FromJson<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static T call(json_object* object) { return static_cast<T>(detail::jsonDouble(object)); }
};

// Durations (seconds) and time points (zq::toString).

template <class R, class P>
struct ToJsonFragment<std::chrono::duration<R, P>> {
    static json_object* make(const std::chrono::duration<R, P>& value) {
        return detail::newJsonDouble(std::chrono::duration<double>(value).count());
    }
    static JsonFragment call(const std::chrono::duration<R, P>& value) { return makeJsonFragment(make(value)); }
};

template <class R, class P>
struct FromJson<std::chrono::duration<R, P>> {
    static std::chrono::duration<R, P> call(json_object* object) {
        const std::chrono::duration<double> seconds(detail::jsonDouble(object));
        if constexpr (std::is_integral_v<R>) {
            // Beyond the count's range the conversion would be undefined.
            const double count = std::chrono::duration<double, P>(seconds).count();
            if (!(count > static_cast<double>(std::numeric_limits<R>::lowest()) &&
                  count < static_cast<double>(std::numeric_limits<R>::max())))
                detail::throwDurationNarrowing();
        }
        return std::chrono::duration_cast<std::chrono::duration<R, P>>(seconds);
    }
};

template <class D>
struct ToJsonFragment<std::chrono::time_point<std::chrono::system_clock, D>> {
    static json_object* make(const std::chrono::time_point<std::chrono::system_clock, D>& value) {
        return detail::newJsonTimePoint(std::chrono::time_point_cast<std::chrono::system_clock::duration>(value));
    }
    static JsonFragment call(const std::chrono::time_point<std::chrono::system_clock, D>& value) {
        return makeJsonFragment(make(value));
    }
};

template <class D>
struct FromJson<std::chrono::time_point<std::chrono::system_clock, D>> {
    static std::chrono::time_point<std::chrono::system_clock, D> call(json_object* object) {
        return std::chrono::time_point_cast<D>(detail::jsonTimePoint(object));
    }
};

// Enums with an option table.

template <class T>
struct ToJsonFragment<T, std::enable_if_t<std::is_enum_v<T> && detail::HasEnumTable<T>::value>> {
    static json_object* make(T value) {
        return detail::newJsonString(fromEnum(value)); // "" and a debug line for a value without a name
    }
    static JsonFragment call(T value) { return makeJsonFragment(make(value)); }
};

template <class T>
struct FromJson<T, std::enable_if_t<std::is_enum_v<T> && detail::HasEnumTable<T>::value>> {
    static T call(json_object* object) {
        const std::string_view name = detail::jsonEnumName(object);
        if (detail::redactingJsonValues())
            return tryToEnum<T>(name).value_or(T{}); // the debug line would show the stored text
        return toEnum<T>(name);
    }
};

// Optionals, vectors, maps with text keys.

template <class T>
struct ToJsonFragment<std::optional<T>> {
    static json_object* make(const std::optional<T>& value) { return value ? detail::newJson(*value) : nullptr; }
    static JsonFragment call(const std::optional<T>& value) { return makeJsonFragment(make(value)); }
};

template <class T>
struct FromJson<std::optional<T>> {
    static std::optional<T> call(json_object* object) {
        if (!object)
            return std::nullopt;
        return FromJson<T>::call(object);
    }
};

template <class T, class A>
struct ToJsonFragment<std::vector<T, A>> {
    static json_object* make(const std::vector<T, A>& value) {
        detail::JsonOwner array(detail::newJsonArray(value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            detail::ElementContext context{detail::ElementIndex{i}};
            detail::appendJsonElement(array.get(), detail::newJson(static_cast<const T&>(value[i])));
        }
        return array.release();
    }
    static JsonFragment call(const std::vector<T, A>& value) { return makeJsonFragment(make(value)); }
};

template <class T, class A>
struct FromJson<std::vector<T, A>> {
    static std::vector<T, A> call(json_object* object) {
        detail::requireJsonArray(object);
        const std::size_t size = json_object_array_length(object);
        std::vector<T, A> result;
        result.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            detail::ElementContext context{detail::ElementIndex{i}};
            result.push_back(fromJson<T>(json_object_array_get_idx(object, i)));
        }
        return result;
    }
};

template <class M>
struct ToJsonFragmentAssociateContainer {
    static json_object* make(const M& value) {
        detail::JsonOwner object(detail::newJsonObject());
        for (const auto& [key, element] : value) {
            detail::EntryContext context{detail::EntryKey{key}};
            detail::addJsonEntry(object.get(), key, detail::newJson(element));
        }
        return object.release();
    }
    static JsonFragment call(const M& value) { return makeJsonFragment(make(value)); }
};

template <class V, class C, class A>
struct ToJsonFragment<std::map<std::string, V, C, A>>
    : ToJsonFragmentAssociateContainer<std::map<std::string, V, C, A>> {};

template <class V, class C, class A>
struct FromJson<std::map<std::string, V, C, A>> {
    static std::map<std::string, V, C, A> call(json_object* object) {
        detail::requireJsonObject(object);
        std::map<std::string, V, C, A> result;
        const json_object_iterator end = json_object_iter_end(object);
        for (json_object_iterator it = json_object_iter_begin(object); !json_object_iter_equal(&it, &end);
             json_object_iter_next(&it)) {
            const std::string key = json_object_iter_peek_name(&it);
            detail::EntryContext context{detail::EntryKey{key}};
            result[key] = fromJson<V>(json_object_iter_peek_value(&it));
        }
        return result;
    }
};

// Variants of records told apart by their "type" text.

template <class... Ts>
struct ToJsonFragment<std::variant<std::monostate, Ts...>,
                      std::enable_if_t<detail::IsTaggedVariant<std::variant<std::monostate, Ts...>>::value>> {
    using Variant = std::variant<std::monostate, Ts...>;

    static json_object* make(const Variant& value) {
        return std::visit(
            [](const auto& held) -> json_object* {
                using Held = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<Held, std::monostate>) {
                    return nullptr;
                } else {
                    detail::JsonOwner object(detail::newJson(held));
                    detail::requireAlternative(Held::alternativeName, object.get());
                    return object.release();
                }
            },
            value);
    }
    static JsonFragment call(const Variant& value) { return makeJsonFragment(make(value)); }
};

template <class... Ts>
struct FromJson<std::variant<std::monostate, Ts...>,
                std::enable_if_t<detail::IsTaggedVariant<std::variant<std::monostate, Ts...>>::value>> {
    using Variant = std::variant<std::monostate, Ts...>;

    static Variant call(json_object* object) {
        const std::optional<std::string_view> name = detail::alternativeTag(object);
        if (!name)
            return {};
        return read<sizeof...(Ts)>(*name, object);
    }

private:
    template <std::size_t I>
    static Variant read(std::string_view name, json_object* object) {
        using Alternative = std::variant_alternative_t<I, Variant>;
        if (name == Alternative::alternativeName)
            return Variant(std::in_place_index<I>, FromJson<Alternative>::call(object));
        if constexpr (I > 1)
            return read<I - 1>(name, object);
        return {};
    }
};

// Fragments, shared rather than copied, and the primitive value.

template <>
struct ToJsonFragment<JsonFragment> {
    static json_object* make(const JsonFragment& value) { return value ? json_object_get(value.get()) : nullptr; }
    static JsonFragment call(const JsonFragment& value) { return value; }
};

template <>
struct FromJson<JsonFragment> {
    static JsonFragment call(json_object* object) { return makeJsonFragment(json_object_get(object)); }
};

template <>
struct ToJsonFragment<JsonPrimitive> {
    static json_object* make(const JsonPrimitive& value);
    static JsonFragment call(const JsonPrimitive& value);
};

template <>
struct FromJson<JsonPrimitive> {
    static JsonPrimitive call(json_object* object);
};

} // namespace zq

// The member list: ZQ_REFLECT_MEMBERS(Type, a, b) defines
//     template <class V> void zqReflect(zq::ReflectTag<Type>, V&& v) { v.template operator()<&Type::a>("a"); ... }
// found by argument-dependent lookup; the visitor is called once per member, in order.
#define ZQ_REFLECT_MEMBERS(Type, ...)                                                                     \
    template <class ZqVisitor>                                                                            \
    inline void zqReflect(::zq::ReflectTag<Type>, ZqVisitor&& zqVisitor) {                                \
        static_cast<void>(zqVisitor);                                                                     \
        ZQ_DETAIL_FOR_EACH(ZQ_DETAIL_REFLECT_MEMBER, Type __VA_OPT__(, ) __VA_ARGS__)                     \
    }

#define ZQ_REFLECT(Type, ...)                                                                             \
    ZQ_REFLECT_MEMBERS(Type, __VA_ARGS__)                                                                 \
    inline bool operator==(const Type& zqA, const Type& zqB) { return ::zq::reflectedEqual(zqA, zqB); }   \
    inline bool operator!=(const Type& zqA, const Type& zqB) { return !::zq::reflectedEqual(zqA, zqB); }  \
    inline ::std::ostream& operator<<(::std::ostream& zqOs, const Type& zqValue) {                        \
        return ::zq::reflectedOstream(zqOs, zqValue);                                                     \
    }

#define ZQ_DETAIL_REFLECT_MEMBER(Type, member) zqVisitor.template operator()<&Type::member>(#member);

// ZQ_DETAIL_FOR_EACH(F, T, a, b, ...) expands to F(T, a) F(T, b) ... (up to 256 arguments).
#define ZQ_DETAIL_PARENS ()
#define ZQ_DETAIL_EXPAND(...) ZQ_DETAIL_EXPAND4(ZQ_DETAIL_EXPAND4(ZQ_DETAIL_EXPAND4(ZQ_DETAIL_EXPAND4(__VA_ARGS__))))
#define ZQ_DETAIL_EXPAND4(...) ZQ_DETAIL_EXPAND3(ZQ_DETAIL_EXPAND3(ZQ_DETAIL_EXPAND3(ZQ_DETAIL_EXPAND3(__VA_ARGS__))))
#define ZQ_DETAIL_EXPAND3(...) ZQ_DETAIL_EXPAND2(ZQ_DETAIL_EXPAND2(ZQ_DETAIL_EXPAND2(ZQ_DETAIL_EXPAND2(__VA_ARGS__))))
#define ZQ_DETAIL_EXPAND2(...) ZQ_DETAIL_EXPAND1(ZQ_DETAIL_EXPAND1(ZQ_DETAIL_EXPAND1(ZQ_DETAIL_EXPAND1(__VA_ARGS__))))
#define ZQ_DETAIL_EXPAND1(...) __VA_ARGS__
#define ZQ_DETAIL_FOR_EACH(F, T, ...) __VA_OPT__(ZQ_DETAIL_EXPAND(ZQ_DETAIL_FOR_EACH_STEP(F, T, __VA_ARGS__)))
#define ZQ_DETAIL_FOR_EACH_STEP(F, T, first, ...)                                                         \
    F(T, first) __VA_OPT__(ZQ_DETAIL_FOR_EACH_AGAIN ZQ_DETAIL_PARENS(F, T, __VA_ARGS__))
#define ZQ_DETAIL_FOR_EACH_AGAIN() ZQ_DETAIL_FOR_EACH_STEP
