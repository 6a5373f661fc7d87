/*
 * Maps between the bridge's severity scale and zq::LogSeverity by subtracting from 6 in both
 * directions. Each message that the channel admits gets the current log context appended before it
 * is written.
 */
#include "logger.h"

#include "zq/exception.h"

#include <sstream>
#include <utility>

namespace zqs {

Logger* Logger::getInstance() {
    // Never destroyed: users may log from static destructors.
    static Logger* const instance = new Logger;
    return instance;
}

Logger::Logger() : m_channel("System", zq::LogSeverity::notice) {}

void Logger::log(const LogChannel& channel, std::string message, aLogSeverity severity) {
    const aLogSeverity x = severity;
    if (static_cast<unsigned int>(x) > 5)
        ZQ_THROW("Cannot convert zqs log severity", static_cast<int>(x));
    // Example: warning 3 becomes 6 - 3 = 3, debug 0 becomes 6 and fatal 5 becomes 1.
    const auto s = static_cast<zq::LogSeverity>(6 - static_cast<int>(x));
    // Checked before the context is formatted, so a message the channel drops builds no string.
    if (!channel.admits(s))
        return;
    std::ostringstream os;
    os << ' ' << zq::logContext();
    // The context follows the text after a single space.
    message += std::move(os).str();
    channel.log(s, std::move(message));
}

void Logger::log(std::string message, aLogSeverity severity) {
    log(m_channel, std::move(message), severity);
}

aLogSeverity zqLogSeverityToLogSeverity(zq::LogSeverity severity) {
    const zq::LogSeverity x = severity;
    const int value = static_cast<int>(x);
    if (value < 1 || value > 6)
        ZQ_THROW("Cannot convert zq log severity", x);
    return static_cast<aLogSeverity>(6 - value);
}

} // namespace zqs
