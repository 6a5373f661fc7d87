#pragma once

#include <string>
#include <string_view>

namespace zqNet {

// A message text as log lines may show it: when the text is one JSON object, the string value of
// every member named "secret", at any depth, becomes "***". Any other text (not JSON, several
// values, cut off, nested too deep) comes back as it is but for the string values that follow a
// JSON string "secret" and a colon, which become "***" too, so no text shows a secret.
// Only for logging: the text that is sent or delivered is never changed.
std::string maskSecrets(std::string_view text);

} // namespace zqNet
