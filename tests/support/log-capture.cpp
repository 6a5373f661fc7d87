/*
 * Swaps the logger's function for a lambda that records every message under a mutex, optionally
 * passing it on to the function it replaced, and puts that function back, with any raised channel
 * severities, on destruction. Reads return copies taken under the lock, so the filtering helpers
 * work on a snapshot.
 */
#include "support/log-capture.h"

namespace zqTest {

LogCapture::LogCapture(bool forward) {
    auto record = [this, forward](const char* channelName, zq::LogSeverity severity, std::string text) {
        std::lock_guard lock(m_mutex);
        if (forward && m_previous)
            m_previous(channelName, severity, text);
        // A null channel name is stored as the text null, so entries("null") finds those messages.
        m_entries.push_back({channelName ? channelName : "null", severity, std::move(text)});
    };
    // Held until m_previous is set, so a message from another thread never sees it half-made.
    std::lock_guard lock(m_mutex);
    m_previous = zq::Logger::instance().setLogFunction(record);
}

LogCapture::~LogCapture() {
    // Restored newest first: when one channel was raised twice, the last restore sets the severity
    // it had before the first raise.
    for (auto it = m_raised.rbegin(); it != m_raised.rend(); ++it)
        zq::Logger::instance().setChannelSeverity(it->first, it->second);
    zq::Logger::instance().setLogFunction(std::move(m_previous));
}

void LogCapture::raise(const std::string& channelName, zq::LogSeverity severity) {
    auto& logger = zq::Logger::instance();
    m_raised.emplace_back(channelName, logger.channelSeverity(channelName));
    logger.setChannelSeverity(channelName, severity);
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

std::vector<LogEntry> LogCapture::entries(const std::string& channelName) const {
    std::vector<LogEntry> result;
    // entries() copies once under the lock; the filter then runs without holding it.
    for (auto& entry : entries())
        if (entry.channel == channelName)
            result.push_back(entry);
    return result;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (auto& entry : entries())
        result.push_back(entry.text);
    return result;
}

bool LogCapture::contains(const std::string& part) const { return count(part) > 0; }

std::size_t LogCapture::count(const std::string& part) const {
    std::size_t n = 0;
    for (auto& entry : entries())
        if (entry.text.find(part) != std::string::npos)
            ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

} // namespace zqTest
