#pragma once

// Bridge from the metering support's own severity scale (0 debug .. 5 fatal) onto the base
// library's channels: zqs::Logger::getInstance()->log(text, 3) writes text at warning on "System".

#include "zq/log.h"

#include <string>

namespace zqs {

// Counts up from debug to fatal, the other way round from zq::LogSeverity (which is 6 - value).
enum class aLogSeverity : unsigned int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fatal = 5 };

using LogChannel = zq::LogChannel;

class Logger {
public:
    // The process-wide instance, made on first use and never destroyed.
    static Logger* getInstance();

    // A severity outside 0..5 throws zq::Exception "Cannot convert zqs log severity".
    void log(const LogChannel& channel, std::string message, aLogSeverity severity);
    // On the bridge's own channel "System".
    void log(std::string message, aLogSeverity severity);

private:
    Logger();

    LogChannel m_channel;
};

// fatal 5 .. debug 0; print and values outside the list throw "Cannot convert zq log severity".
aLogSeverity zqLogSeverityToLogSeverity(zq::LogSeverity severity);

} // namespace zqs
