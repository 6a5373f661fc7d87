#include "zq/json.h"

#include "zq/exception.h"
#include "zq/reflect.h"

#include <json-c/json_tokener.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <mutex>
#include <ostream>

namespace zq {

JsonFragment makeJsonFragment(json_object* object) {
    if (!object)
        return {};
    // Should the shared owner fail to allocate, shared_ptr releases the object itself.
    return JsonFragment(object, json_object_put);
}

JsonFragment parseJsonFragment(const char* text) {
    json_tokener* tok = json_tokener_new();
    ZQ_REQUIRE(tok);
    std::unique_ptr<json_tokener, void (*)(json_tokener*)> tokOwner(tok, json_tokener_free);
    if (std::strcmp(text, "null") == 0)
        return {};
    json_object* object = json_tokener_parse_ex(tok, text, -1);
    if (!object) {
        // json-c yields no object for a JSON null, so a padded " null" ends here with "success".
        const char* description = json_tokener_error_desc(json_tokener_get_error(tok));
        ZQ_REQUIRE(object, "Failed to parse json.", detail::unlabelled(description));
    }
    return makeJsonFragment(object);
}

namespace {

std::mutex& renderMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::string toJson(const JsonFragment& fragment) {
    // json-c renders into a buffer inside the object, and objects are shared between threads.
    std::lock_guard<std::mutex> lock(renderMutex());
    return json_object_to_json_string_ext(fragment.get(), 0);
}

void detail::Str<std::shared_ptr<json_object>>::f(std::ostream& os, const std::shared_ptr<json_object>& fragment) {
    os << toJson(fragment);
}

// The primitive JSON value.

json_object* ToJsonFragment<JsonPrimitive>::make(const JsonPrimitive& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return detail::newJsonString(*text);
    if (const auto* number = std::get_if<double>(&value))
        return detail::newJsonDouble(*number);
    if (const auto* flag = std::get_if<bool>(&value))
        return detail::checked(json_object_new_boolean(*flag));
    return nullptr;
}

JsonFragment ToJsonFragment<JsonPrimitive>::call(const JsonPrimitive& value) {
    return makeJsonFragment(make(value));
}

JsonPrimitive FromJson<JsonPrimitive>::call(json_object* object) {
    const int type = json_object_get_type(object);
    switch (type) {
    case json_type_null:
        return std::monostate{};
    case json_type_boolean:
        return static_cast<bool>(json_object_get_boolean(object));
    case json_type_double:
    case json_type_int:
        return json_object_get_double(object);
    case json_type_string:
        return std::string(detail::jsonString(object));
    default:
        ZQ_THROW("Expecting json primitive value.", type);
    }
}

namespace detail {

void MemberName::operator()(std::ostream& os) const {
    os << "/ " << name << ' ';
}

void ElementIndex::operator()(std::ostream& os) const {
    os << "/ " << index << ' ';
}

void EntryKey::operator()(std::ostream& os) const {
    os << "/ " << key << ' ';
}

namespace {

thread_local bool t_redactJsonValues = false;

void requireNumber(json_object* object) {
    const int type = json_object_get_type(object);
    ZQ_REQUIRE(type == json_type_string || type == json_type_int || type == json_type_double,
               "Expecting json number / string.", type);
}

} // namespace

bool redactingJsonValues() {
    return t_redactJsonValues;
}

JsonValueRedaction::JsonValueRedaction() : m_previous(t_redactJsonValues) {
    t_redactJsonValues = true;
}

JsonValueRedaction::~JsonValueRedaction() {
    t_redactJsonValues = m_previous;
}

std::string_view jsonString(json_object* object) {
    const int type = json_object_get_type(object);
    ZQ_REQUIRE(type == json_type_string, "Expecting json string", type);
    // length-counted: embedded NUL bytes stay
    return {json_object_get_string(object), static_cast<std::size_t>(json_object_get_string_len(object))};
}

bool jsonBool(json_object* object) {
    const int type = json_object_get_type(object);
    ZQ_REQUIRE(type == json_type_boolean, "Expecting json boolen.", type);
    return json_object_get_boolean(object);
}

std::int64_t jsonInt64(json_object* object) {
    requireNumber(object);
    return json_object_get_int64(object);
}

std::uint64_t jsonUint64Above(json_object* object) {
    // json-c clamps 64-bit signed reads at their maximum; an unsigned integer above it is kept.
    if (json_object_get_type(object) == json_type_int)
        return json_object_get_uint64(object);
    return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

double jsonDouble(json_object* object) {
    requireNumber(object);
    return json_object_get_double(object);
}

void throwDurationNarrowing() {
    ZQ_THROW("Narrowing error.");
}

std::chrono::system_clock::time_point jsonTimePoint(json_object* object) {
    const std::string_view text = jsonString(object);
    if (!redactingJsonValues())
        return toDateTime(text);
    try {
        return toDateTime(text);
    } catch (const Exception&) {
        // the parser's text carries the stored text
        ZQ_THROW("Expecting DateTime in format 2009-01-02T09:00:00[.000]Z");
    }
}

std::string_view jsonEnumName(json_object* object) {
    const int jsonType = json_object_get_type(object);
    ZQ_REQUIRE(jsonType == json_type_string, "Expecting json string.", jsonType);
    return {json_object_get_string(object), static_cast<std::size_t>(json_object_get_string_len(object))};
}

void requireJsonObject(json_object* object) {
    const int jsonType = json_object_get_type(object);
    ZQ_REQUIRE(jsonType == json_type_object, "Expecting json object.", jsonType);
}

void requireJsonArray(json_object* object) {
    const int jsonType = json_object_get_type(object);
    ZQ_REQUIRE(jsonType == json_type_array, "Expecting json array.", jsonType);
}

json_object* checked(json_object* object) {
    if (!object)
        throw std::bad_alloc();
    return object;
}

json_object* newJsonString(std::string_view text) {
    return checked(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

json_object* newJsonDouble(double value) {
    return std::isfinite(value) ? checked(json_object_new_double(value)) : nullptr;
}

json_object* newJsonTimePoint(std::chrono::system_clock::time_point value) {
    return newJsonString(toString(value));
}

json_object* newJsonObject() {
    return checked(json_object_new_object());
}

json_object* newJsonArray(std::size_t size) {
    return checked(json_object_new_array_ext(static_cast<int>(size)));
}

void addJsonMember(json_object* object, const char* constantName, json_object* value) {
    // Member names are literals of the member list and unique, so json-c may keep the pointer.
    if (json_object_object_add_ex(object, constantName, value,
                                  JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_ADD_CONSTANT_KEY) != 0) {
        json_object_put(value);
        throw std::bad_alloc();
    }
}

void addJsonEntry(json_object* object, const std::string& key, json_object* value) {
    if (json_object_object_add(object, key.c_str(), value) != 0) {
        json_object_put(value);
        throw std::bad_alloc();
    }
}

void appendJsonElement(json_object* array, json_object* value) {
    if (json_object_array_add(array, value) != 0) {
        json_object_put(value);
        throw std::bad_alloc();
    }
}

std::optional<std::string_view> alternativeTag(json_object* object) {
    json_object* tag = nullptr;
    // json-c finds no member in a value that is no object
    if (!json_object_object_get_ex(object, "type", &tag) || !tag)
        return std::nullopt;
    return jsonString(tag);
}

void requireAlternative(std::string_view traitAlternative, json_object* object) {
    json_object* tag = nullptr;
    std::string_view alternative;
    if (json_object_object_get_ex(object, "type", &tag) && json_object_get_type(tag) == json_type_string)
        alternative = jsonString(tag);
    ZQ_REQUIRE(traitAlternative == alternative, "Invalid alternative value for given altenative type",
               traitAlternative, alternative);
}

} // namespace detail
} // namespace zq

bool operator==(const std::shared_ptr<json_object>& a, const std::shared_ptr<json_object>& b) {
    if (!a || !b)
        return !a && !b;
    return json_object_equal(a.get(), b.get()) != 0;
}

bool operator!=(const std::shared_ptr<json_object>& a, const std::shared_ptr<json_object>& b) {
    return !(a == b);
}

std::ostream& operator<<(std::ostream& os, const std::shared_ptr<json_object>& fragment) {
    return os << zq::toJson(fragment);
}
