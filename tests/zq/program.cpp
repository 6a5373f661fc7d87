/*
 * Checks that runProgram passes on the status the body returns, and turns whatever the body throws
 * into status 1 with exactly one error-severity line on the given channel. A log capture reads
 * what each case wrote.
 */
#include "zq/program.h"

#include "zq/exception.h"
#include "zq/log.h"

#include "support/log-capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using testing::HasSubstr;

namespace {

// The captured entry must carry this channel name, which shows that runProgram logs on the channel
// it is handed.
zq::LogChannel s_log{"zqProgramTest", zq::LogSeverity::notice};

// The body's own status passes; anything it throws is one error line and status 1.
TEST(Program, WhateverEscapesTheBodyIsOneErrorLineAndStatusOne) {
    struct Case {
        const char* name;
        std::function<int()> body;
        int status;
        const char* logged; // nullptr: nothing
    };
    const std::vector<Case> cases = {
        {"a status of its own", [] { return 3; }, 3, nullptr},
        {"zq::Exception", []() -> int { ZQ_THROW("Failed to read file"); }, 1,
         "e:Failed to read file"},
        {"another std::exception", []() -> int { throw std::out_of_range("stoi"); }, 1, "e:stoi"},
        {"not a std::exception", []() -> int { throw 42; }, 1, "Ended by an exception of unknown type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so each case sees only its own log lines.
        zqTest::LogCapture capture;
        EXPECT_EQ(zq::runProgram(s_log, c.body), c.status);
        const std::vector<zqTest::LogEntry> entries = capture.entries();
        if (!c.logged) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // ASSERT returns from the whole test, so a wrong count skips the remaining cases instead
        // of reading entries[0] from an empty vector.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].channel, "zqProgramTest");
        EXPECT_EQ(entries[0].severity, zq::LogSeverity::error);
        EXPECT_THAT(entries[0].text, HasSubstr(c.logged));
    }
}

} // namespace
