#pragma once

// Log severities, channels and the process-wide logger.
//
// Each source module owns one static channel, named after its source path in lowerCamelCase:
//     static zq::LogChannel s_log{"zqConf", zq::LogSeverity::notice};
//
// Messages: the channel first, then the message and the labelled values (see "zq/str.h"):
//     ZQ_PRINT(s_log, "Text.", values...);   ZQ_FATAL(...)   ZQ_ERROR(...)   ZQ_WARNING(...)
//     ZQ_NOTICE(...)   ZQ_INFO(...)   ZQ_DEBUG(...)
//     ZQ_LOG_AT(s_log, severity, "Text.", values...);     with a severity chosen at run time
// The text is "Text. label:value ... <contexts><file>:<line>"; nothing is evaluated or built when the
// severity is below the channel's, which costs one comparison.
//
// Traces of entry into (and return from) an operation, at info or debug severity; the text starts
// with "Enter" (or "Leave") and the enclosing function's signature:
//     ZQ_ENTER(s_log, zq::LogSeverity::debug, m_impl.get(), m_impl->seq);
//     ZQ_LEAVE(s_log, zq::LogSeverity::debug, result);
//
// Settings, read once before main: ZQ_LOG (rules such as "zqNet:D,W"), ZQ_LOG_COLORS ("yes"/"no"),
// each from the environment or else its NAME=value line in /etc/libzq.

#include "zq/enum.h"
#include "zq/str.h"

#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

enum class LogSeverity { print = 0, fatal = 1, error = 2, warning = 3, notice = 4, info = 5, debug = 6 };

ZQ_ENUM(LogSeverity, "zq::LogSeverity", {LogSeverity::print, "print"}, {LogSeverity::fatal, "fatal"},
        {LogSeverity::error, "error"}, {LogSeverity::warning, "warning"}, {LogSeverity::notice, "notice"},
        {LogSeverity::info, "info"}, {LogSeverity::debug, "debug"})

class Logger;

class LogChannel {
public:
    LogChannel(std::string name, LogSeverity initialSeverity);
    ~LogChannel();
    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    const std::string& name() const { return m_name; }
    LogSeverity severity() const { return m_severity.load(std::memory_order_relaxed); }
    // Whether a message of this severity is written.
    bool admits(LogSeverity severity) const {
        return static_cast<int>(severity) <= static_cast<int>(m_severity.load(std::memory_order_relaxed));
    }

    void setInitialSeverity(LogSeverity severity);
    void log(LogSeverity severity, std::string text) const;

private:
    friend class Logger;
    std::string m_name;
    std::atomic<LogSeverity> m_severity;
};

std::ostream& operator<<(std::ostream& os, const LogChannel& channel);

struct LogRule {
    std::string channel; // channel-name prefix, empty for every channel
    LogSeverity severity;
};

class Logger {
public:
    using LogFunction = std::function<void(const char* channelName, LogSeverity severity, std::string text)>;

    struct ChannelSeverity {
        std::string name;
        LogSeverity severity;
    };

    static Logger& instance();

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(const char* channelName, LogSeverity severity, std::string text) const;
    // Installs a new log function and hands back the previous one (so a test can put it back).
    LogFunction setLogFunction(LogFunction function);
    static void defaultLogFunction(const char* channelName, LogSeverity severity, std::string text);

    std::optional<LogSeverity> defaultSeverity() const;
    void setDefaultSeverity(std::optional<LogSeverity> severity);

    void addChannel(LogChannel& channel);
    void removeChannel(LogChannel& channel);
    // The caller holds the mutex.
    void updateChannelSeverity(LogChannel& channel);

    std::vector<ChannelSeverity> channelSeverities() const;
    LogSeverity channelSeverity(std::string_view channelName) const;
    void setChannelSeverity(std::string_view channelName, LogSeverity severity);

    struct State;

private:
    friend class LogChannel;
    std::unique_ptr<State> m_state;
};

std::optional<LogSeverity> tryParseLogSeverityChar(const char* text);
std::optional<LogRule> tryParseLogRule(char* text);
std::vector<LogRule> tryParseLogRules(const char* text);
LogSeverity logSeverityFromSyslog(int level);
// Local time as 2021-03-04T05:06:07.123+01:00.
std::string toLocalMsIsoString(std::chrono::system_clock::time_point time);

// A text that no written line may show (the backend's secret): from now on every occurrence in the
// text of a written line becomes "***", whatever log function is installed; so does the assertion
// report. Occurrences are the text as it is and without its trailing "=", each also as json-c
// writes it inside a JSON string, and the text percent-encoded (upper- or lower-case hex). For the
// rest of the process; an empty text is ignored. Any thread.
void registerLogSecret(std::string_view secret);

namespace detail {

// Writes until all is out or a write fails; a failure drops the rest (logging must not throw).
void writeAll(int fd, const char* data, std::size_t size);

// Replaces every registered secret in the text by "***"; lock-free.
void maskLogSecrets(std::string& text);


// A setting from the environment (when set and not empty), else its NAME=value line in `path`.
std::optional<std::string> readSetting(const char* name, const char* path);

// The text of a log message: arguments, contexts, position trimmed for the channel.
std::string finishLogText(std::ostringstream& os, const LogChannel& channel, const char* file, long line);

template <class... Args>
__attribute__((noinline)) void logMessage(const LogChannel& channel, LogSeverity severity, const char* file,
                                          long line, const char* labelText, const Args&... args) {
    std::ostringstream os;
    writeArgs(os, labelText, args...);
    channel.log(severity, finishLogText(os, channel, file, line));
}

template <class... Args>
__attribute__((noinline)) void logTrace(const LogChannel& channel, LogSeverity severity, const char* word,
                                        const char* function, const char* file, long line, const char* labelText,
                                        const Args&... args) {
    std::ostringstream os;
    os << word << ' ' << function << ' ';
    writeArgs(os, labelText, args...);
    channel.log(severity, finishLogText(os, channel, file, line));
}

} // namespace detail
} // namespace zq

// The argument texts are stringised here, before any macro in them is expanded, so labels show
// the source text (errno, not its expansion).
#define ZQ_DETAIL_LOG(channel, severity, ...)                                                                \
    do {                                                                                                     \
        const ::zq::LogChannel& zqLogChannel = (channel);                                                    \
        const ::zq::LogSeverity zqLogSeverity = (severity);                                                  \
        if (zqLogChannel.admits(zqLogSeverity))                                                              \
            ::zq::detail::logMessage(zqLogChannel, zqLogSeverity, __FILE__, __LINE__, __VA_ARGS__);          \
    } while (false)

#define ZQ_LOG_AT(channel, severity, ...) ZQ_DETAIL_LOG(channel, severity, #__VA_ARGS__, __VA_ARGS__)
#define ZQ_PRINT(channel, ...) ZQ_DETAIL_LOG(channel, ::zq::LogSeverity::print, #__VA_ARGS__, __VA_ARGS__)
#define ZQ_FATAL(channel, ...) ZQ_DETAIL_LOG(channel, ::zq::LogSeverity::fatal, #__VA_ARGS__, __VA_ARGS__)
#define ZQ_ERROR(channel, ...) ZQ_DETAIL_LOG(channel, ::zq::LogSeverity::error, #__VA_ARGS__, __VA_ARGS__)
#define ZQ_WARNING(channel, ...) ZQ_DETAIL_LOG(channel, ::zq::LogSeverity::warning, #__VA_ARGS__, __VA_ARGS__)
#define ZQ_NOTICE(channel, ...) ZQ_DETAIL_LOG(channel, ::zq::LogSeverity::notice, #__VA_ARGS__, __VA_ARGS__)
#define ZQ_INFO(channel, ...) ZQ_DETAIL_LOG(channel, ::zq::LogSeverity::info, #__VA_ARGS__, __VA_ARGS__)
#define ZQ_DEBUG(channel, ...) ZQ_DETAIL_LOG(channel, ::zq::LogSeverity::debug, #__VA_ARGS__, __VA_ARGS__)

#define ZQ_DETAIL_TRACE(word, channel, severity, ...)                                                        \
    do {                                                                                                     \
        const ::zq::LogChannel& zqLogChannel = (channel);                                                    \
        const ::zq::LogSeverity zqLogSeverity = (severity);                                                  \
        if (zqLogChannel.admits(zqLogSeverity))                                                              \
            ::zq::detail::logTrace(zqLogChannel, zqLogSeverity, word, __PRETTY_FUNCTION__, __FILE__, __LINE__, \
                                   __VA_ARGS__);                                                             \
    } while (false)

#define ZQ_ENTER(channel, severity, ...) \
    ZQ_DETAIL_TRACE("Enter", channel, severity, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LEAVE(channel, severity, ...) \
    ZQ_DETAIL_TRACE("Leave", channel, severity, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)
