#include "zq/enum.h"

#include "zq/exception.h"
#include "zq/log.h"

namespace zq {

LogChannel& enumLogChannel() {
    static LogChannel channel{"zqEnum", LogSeverity::notice};
    return channel;
}

namespace detail {

namespace {

// The report's own text carries the log contexts, which may write the same unlisted value again:
// report once per thread at a time instead of recursing without end.
thread_local bool t_reporting = false;

class ReportGuard {
public:
    ReportGuard() : m_first(!t_reporting) { t_reporting = true; }
    ~ReportGuard() {
        if (m_first)
            t_reporting = false;
    }
    bool first() const { return m_first; }

private:
    bool m_first;
};

} // namespace

void logUnknownEnumValue(const char* enumName, long long value) {
    ReportGuard guard;
    if (guard.first())
        ZQ_DEBUG(enumLogChannel(), "Unknown", unlabelled(enumName), "enum value", unlabelled(value));
}

void logUnknownEnumOption(const char* enumName, std::string_view value) {
    ReportGuard guard;
    if (guard.first())
        ZQ_DEBUG(enumLogChannel(), "Unknown", unlabelled(enumName), "enum option.", value);
}

void throwUnknownEnumOption(const char* enumName, std::string_view value) {
    ZQ_THROW("Unknown", unlabelled(enumName), "enum option.", value);
}

} // namespace detail
} // namespace zq
