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

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What may follow a number or a word; whether it fits there is json-c's to judge.
bool endsToken(char c) {
    return c == '\0' || isBlank(c) || c == ',' || c == ']' || c == '}' || c == ':';
}

// The length of the UTF-8 sequence that starts with the byte at `p` (0x80 or above) when it is well
// formed (no overlong form, no surrogate, nothing above U+10FFFF); otherwise 0, and `subpart` is the
// length of its maximal subpart, the bytes that one U+FFFD stands for. Never reads past a NUL.
std::size_t utf8SequenceLength(const char* p, std::size_t& subpart) {
    const auto byte = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    subpart = 1;
    if (!length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        subpart = i;
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and the end of the token, or nullptr.
const char* skipNumber(const char* p) {
    const auto digits = [](const char* q) {
        while (isDigit(*q))
            ++q;
        return q;
    };
    if (*p == '-')
        ++p;
    if (*p == '0')
        ++p;
    else if (isDigit(*p))
        p = digits(p);
    else
        return nullptr;
    if (*p == '.') {
        if (!isDigit(*++p))
            return nullptr;
        p = digits(p);
    }
    if (*p == 'e' || *p == 'E') {
        if (*++p == '+' || *p == '-')
            ++p;
        if (!isDigit(*p))
            return nullptr;
        p = digits(p);
    }
    return endsToken(*p) ? p : nullptr;
}

const char* skipWord(const char* p, const char* word) {
    const std::size_t n = std::strlen(word);
    return std::strncmp(p, word, n) == 0 && endsToken(p[n]) ? p + n : nullptr;
}

// The rest of a string after its opening quote, or nullptr with the reason in `error`.
const char* skipString(const char* p, json_tokener_error& error) {
    error = json_tokener_error_parse_string;
    for (;;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"')
            return p + 1;
        if (c == '\\') { // json-c has judged the escape already
            if (!*++p)
                return nullptr;
            ++p;
        } else if (c < 0x20) { // the text's end, or a control character written raw
            return nullptr;
        } else if (c < 0x80) {
            ++p;
        } else {
            std::size_t subpart = 0;
            const std::size_t length = utf8SequenceLength(p, subpart);
            if (!length) {
                error = json_tokener_error_parse_utf8_string;
                return nullptr;
            }
            p += length;
        }
    }
}

// json-c's strict mode still takes "-.5", "1.", "00", NaN and Infinity, single-quoted keys, control
// characters written raw inside strings and bytes that are no UTF-8. Every token of a text it took
// is checked here again by RFC 8259; the structure stays json-c's.
json_tokener_error strictTokenError(const char* text) {
    for (const char* p = text; *p;) {
        const char c = *p;
        if (isBlank(c) || std::strchr("{}[],:", c)) {
            ++p;
            continue;
        }
        json_tokener_error error = json_tokener_error_parse_unexpected;
        if (c == '"') {
            p = skipString(p + 1, error);
        } else if (c == '-' || isDigit(c)) {
            error = json_tokener_error_parse_number;
            p = skipNumber(p);
        } else if (c == 't' || c == 'f') {
            error = json_tokener_error_parse_boolean;
            p = skipWord(p, c == 't' ? "true" : "false");
        } else if (c == 'n') {
            error = json_tokener_error_parse_null;
            p = skipWord(p, "null");
        } else {
            p = nullptr;
        }
        if (!p)
            return error;
    }
    return json_tokener_success;
}

// `length` bytes of text, followed by a NUL.
JsonFragment parse(const char* text, std::size_t length, JsonSyntax syntax) {
    json_tokener* tok = json_tokener_new();
    ZQ_REQUIRE(tok);
    std::unique_ptr<json_tokener, void (*)(json_tokener*)> tokOwner(tok, json_tokener_free);
    if (length == 4 && std::memcmp(text, "null", 4) == 0)
        return {};
    JsonFragment object;
    json_tokener_error error = json_tokener_error_parse_unexpected;
    // json-c takes a NUL byte for the end of the text, and what came after one inside would go
    // unread. The closing NUL is handed over too: without it json-c waits for more of a last number.
    if (!std::memchr(text, '\0', length) && length < std::size_t(std::numeric_limits<int>::max())) {
        if (syntax == JsonSyntax::strict)
            json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
        object = makeJsonFragment(json_tokener_parse_ex(tok, text, int(length + 1)));
        // json-c yields no object for a JSON null, so a padded " null" ends here with "success".
        error = json_tokener_get_error(tok);
        if (object && syntax == JsonSyntax::strict)
            error = strictTokenError(text);
    }
    if (error != json_tokener_success)
        object.reset();
    ZQ_REQUIRE(object, "Failed to parse json.", detail::unlabelled(json_tokener_error_desc(error)));
    return object;
}

} // namespace

JsonFragment parseJsonFragment(const char* text, JsonSyntax syntax) {
    return parse(text, std::strlen(text), syntax);
}

JsonFragment parseJsonFragment(const std::string& text, JsonSyntax syntax) {
    return parse(text.c_str(), text.size(), syntax);
}

namespace {

std::mutex& renderMutex() {
    static std::mutex mutex;
    return mutex;
}

// json-c writes a double that is not finite as a bare NaN, Infinity or -Infinity, and the bytes of a
// string as they are. Neither is JSON: such a number becomes null, and each maximal subpart of bytes
// that are no UTF-8 one U+FFFD (Unicode's practice).
std::string mendedJsonText(const char* text) {
    std::string fixed;
    const char* copied = text; // what lies before has been appended to `fixed`
    const auto replace = [&](const char* at, std::size_t n, const char* with) {
        fixed.append(copied, at).append(with);
        copied = at + n;
        return copied;
    };
    bool inString = false;
    for (const char* p = text; *p;) {
        const auto c = static_cast<unsigned char>(*p);
        if (inString) {
            if (c >= 0x80) {
                std::size_t subpart = 0;
                const std::size_t length = utf8SequenceLength(p, subpart);
                p = length ? p + length : replace(p, subpart, "\xEF\xBF\xBD");
                continue;
            }
            if (c == '"')
                inString = false;
            else if (c == '\\') // json-c escapes only ASCII characters
                ++p;
        } else if (c == '"') {
            inString = true;
        } else if (c == 'N' || c == 'I' || c == '-') {
            // json-c's only bare words besides true, false and null
            const char* word = c == 'N' ? "NaN" : c == 'I' ? "Infinity" : "-Infinity";
            const std::size_t n = std::strlen(word);
            if (std::strncmp(p, word, n) == 0) {
                p = replace(p, n, "null");
                continue;
            }
        }
        ++p;
    }
    if (copied == text)
        return text;
    return fixed.append(copied);
}

std::string rfc8259Text(const char* rendered) {
    std::string text(rendered);
    // Mostly there is nothing to mend: ASCII without those words.
    unsigned char bits = 0;
    for (const char c : text)
        bits |= static_cast<unsigned char>(c);
    if (bits < 0x80 && text.find("NaN") == std::string::npos && text.find("Infinity") == std::string::npos)
        return text;
    return mendedJsonText(text.c_str());
}

} // namespace

std::string toJson(const JsonFragment& fragment) {
    // json-c renders into a buffer inside the object, and objects are shared between threads.
    std::lock_guard<std::mutex> lock(renderMutex());
    return rfc8259Text(json_object_to_json_string_ext(fragment.get(), 0));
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
