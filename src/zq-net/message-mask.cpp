#include "zq-net/message-mask.h"

#include <json-c/json.h>

#include <cstring>
#include <memory>

namespace zqNet {

namespace {

// Deeper than json-c's default, so that nesting does not hide a secret from the mask.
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

} // namespace

std::string maskSecrets(std::string_view text) {
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener{json_tokener_new_ex(maxDepth),
                                                                        &json_tokener_free};
    if (!tokener || text.size() > std::size_t(INT32_MAX))
        return std::string(text);
    std::unique_ptr<json_object, decltype(&json_object_put)> parsed{
        json_tokener_parse_ex(tokener.get(), text.data(), int(text.size())), &json_object_put};
    if (!parsed || !json_object_is_type(parsed.get(), json_type_object) || !maskIn(parsed.get()))
        return std::string(text);
    return json_object_to_json_string_ext(parsed.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

} // namespace zqNet
