#include "zq/enum.h"

#include "zq/exception.h"
#include "zq/log.h"

namespace zq {

LogChannel& enumLogChannel() {
    static LogChannel channel{"zqEnum", LogSeverity::notice};
    return channel;
}

namespace detail {

void logUnknownEnumValue(const char* enumName, long long value) {
    ZQ_DEBUG(enumLogChannel(), "Unknown", unlabelled(enumName), "enum value", unlabelled(value));
}

void logUnknownEnumOption(const char* enumName, std::string_view value) {
    ZQ_DEBUG(enumLogChannel(), "Unknown", unlabelled(enumName), "enum option.", value);
}

void throwUnknownEnumOption(const char* enumName, std::string_view value) {
    ZQ_THROW("Unknown", unlabelled(enumName), "enum option.", value);
}

} // namespace detail
} // namespace zq
