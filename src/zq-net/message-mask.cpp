#include "zq-net/message-mask.h"

#include "zq/number.h"

#include <json-c/json.h>

#include <cstring>
#include <memory>

namespace zqNet {

namespace {

// Deeper than json-c's default, so that ordinary nesting is read and re-written; deeper texts
// are masked by the scan below.
constexpr int maxDepth = 256;

bool maskIn(json_object* value) {
    bool masked = false;
    switch (json_object_get_type(value)) {
    case json_type_object: {
        json_object_object_foreach(value, key, member) {
            if (std::strcmp(key, "secret") == 0 && json_object_is_type(member, json_type_string)) {
                // replaces the value of an existing key in place; the iteration stays valid
                json_object_object_add(value, key, json_object_new_string("***"));
                masked = true;
            } else if (maskIn(member)) {
                masked = true;
            }
        }
        break;
    }
    case json_type_array:
        for (std::size_t i = 0, n = json_object_array_length(value); i < n; ++i)
            masked = maskIn(json_object_array_get_idx(value, i)) || masked;
        break;
    default:
        break;
    }
    return masked;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the JSON string that starts with the quote at `start`: just after its closing quote,
// or the end of the text for a string cut off.
std::size_t stringEnd(std::string_view text, std::size_t start, bool& terminated) {
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"') {
            terminated = true;
            return i + 1;
        }
    }
    terminated = false;
    return text.size();
}

// The character that a one-letter escape stands for; "\"", "\\" and "\/" stand for themselves.
char escaped(char c) {
    switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
    }
}

// Whether a whole quoted JSON string decodes to "secret" (escapes such as \u0065 included).
bool isSecretName(std::string_view quoted) {
    static constexpr std::string_view secret = "secret";
    std::size_t matched = 0;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '\\') {
            c = quoted[++i]; // never the closing quote: that one is not escaped
            if (c == 'u') {
                int code = 0;
                for (int k = 0; k < 4; ++k) {
                    const int digit = i + 1 + 1 < quoted.size() ? zq::hexDigitValue(quoted[++i]) : -1;
                    if (digit < 0)
                        return false;
                    code = code * 16 + digit;
                }
                if (code >= 0x80)
                    return false;
                c = char(code);
            } else {
                c = escaped(c);
            }
        }
        if (matched == secret.size() || c != secret[matched])
            return false;
        ++matched;
    }
    return matched == secret.size();
}

// For texts that are not one JSON object: the text as it is, but every JSON string that follows a
// string "secret" and a colon becomes "***" (a string cut off is masked to the end of the text).
std::string maskByScan(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    enum class After { other, secretName, secretColon } after = After::other;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            bool terminated = false;
            const std::size_t end = stringEnd(text, i, terminated);
            const std::string_view quoted = text.substr(i, end - i);
            if (after == After::secretColon) {
                shown += "\"***\"";
                after = After::other;
            } else {
                shown += quoted;
                after = terminated && isSecretName(quoted) ? After::secretName : After::other;
            }
            i = end;
            continue;
        }
        shown += c;
        if (c == ':' && after == After::secretName)
            after = After::secretColon;
        else if (!isBlank(c))
            after = After::other;
        ++i;
    }
    return shown;
}

bool onlyBlanks(std::string_view text) {
    for (const char c : text)
        if (!isBlank(c))
            return false;
    return true;
}

} // namespace

std::string maskSecrets(std::string_view text) {
    if (text.size() <= std::size_t(INT32_MAX)) {
        std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener{json_tokener_new_ex(maxDepth),
                                                                            &json_tokener_free};
        if (tokener) {
            std::unique_ptr<json_object, decltype(&json_object_put)> parsed{
                json_tokener_parse_ex(tokener.get(), text.data(), int(text.size())), &json_object_put};
            if (parsed && json_object_is_type(parsed.get(), json_type_object) &&
                onlyBlanks(text.substr(json_tokener_get_parse_end(tokener.get())))) {
                if (!maskIn(parsed.get()))
                    return std::string(text);
                return json_object_to_json_string_ext(parsed.get(),
                                                      JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
            }
        }
    }
    // Not one JSON object that the reader takes (not JSON, several values, cut off, too deep):
    // the secrets are still found by their names.
    return maskByScan(text);
}

} // namespace zqNet
