#pragma once

#include <string>
#include <string_view>

namespace zqNet {

// A message text as log lines may show it: when the text is a JSON object, the string value of
// every member named "secret", at any depth, becomes "***"; any other text comes back unchanged.
// Only for logging: the text that is sent or delivered is never changed.
std::string maskSecrets(std::string_view text);

} // namespace zqNet
