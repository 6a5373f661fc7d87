#pragma once

// Captures log messages for assertions in tests.
//
//     zqTest::LogCapture capture;                          // installs its log function
//     capture.raise("zqConf", zq::LogSeverity::debug);     // optional: let debug through on a channel
//     ...code under test...
//     EXPECT_TRUE(capture.contains("Failed to open."));
//
// The destructor puts back the previous log function and the raised channels' severities.
// Messages logged from any thread are recorded.

#include "zq/log.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zqTest {

struct LogEntry {
    std::string channel; // "null" when logged without a channel name
    zq::LogSeverity severity;
    std::string text;
};

class LogCapture {
public:
    // With `forward`, messages also go on to the previous log function.
    explicit LogCapture(bool forward = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Sets a registered channel's severity until the capture ends.
    void raise(const std::string& channelName, zq::LogSeverity severity);

    std::vector<LogEntry> entries() const;
    std::vector<std::string> texts() const;
    // Entries of one channel.
    std::vector<LogEntry> entries(const std::string& channelName) const;
    // Whether some message text contains `part`; how many do.
    bool contains(const std::string& part) const;
    std::size_t count(const std::string& part) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_entries;
    zq::Logger::LogFunction m_previous;
    std::vector<std::pair<std::string, zq::LogSeverity>> m_raised;
};

} // namespace zqTest
