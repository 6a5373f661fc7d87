/*
 * Tests zqs::Logger, a single instance that forwards its lines to the zq logger's "System"
 * channel, and the conversion from zq severities to zqs ones. Lines are read back through
 * LogCapture. failureOf collects the message of a failed conversion, both for a zqs severity with
 * no counterpart and for a zq severity with none.
 */
#include "logger.h"

#include "support/failure.h"
#include "support/log-capture.h"

#include "zq/str.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using zqs::aLogSeverity;
using zqTest::failureOf;

TEST(LoggerTest, bridgesOntoTheSystemChannel) {
    zqTest::LogCapture capture;
    zqs::Logger* logger = zqs::Logger::getInstance();
    EXPECT_EQ(zqs::Logger::getInstance(), logger);

    logger->log("careful", aLogSeverity::warning);
    // The capture never sees this line, so three entries are expected and not four.
    logger->log("hidden", aLogSeverity::debug); // "System" starts at notice
    {
        int meter = 7;
        // Within this scope every line gets "meter:7" appended, so the fatal line reads "inside
        // meter:7 ".
        ZQ_LOG_CONTEXT(meter);
        logger->log("inside", aLogSeverity::fatal);
    }
    // Raising the channel to debug lets the later debug line through.
    capture.raise("System", zq::LogSeverity::debug);
    logger->log("shown", aLogSeverity::debug);

    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].channel, "System");
    EXPECT_EQ(entries[0].severity, zq::LogSeverity::warning);
    // Every forwarded text ends in one space.
    EXPECT_EQ(entries[0].text, "careful ");
    EXPECT_EQ(entries[1].severity, zq::LogSeverity::fatal);
    EXPECT_EQ(entries[1].text, "inside meter:7 ");
    EXPECT_EQ(entries[2].severity, zq::LogSeverity::debug);
    EXPECT_EQ(entries[2].text, "shown ");

    // Six is outside the zqs severities, and the failure message names the cast value.
    EXPECT_THAT(failureOf([&] { logger->log("x", static_cast<aLogSeverity>(6)); }),
                ::testing::StartsWith("Cannot convert zqs log severity static_cast<int>(x):6 "));
}

TEST(LoggerTest, convertsBaseSeverities) {
    using zq::LogSeverity;
    const std::pair<LogSeverity, aLogSeverity> cases[] = {
        {LogSeverity::fatal, aLogSeverity::fatal},     {LogSeverity::error, aLogSeverity::error},
        {LogSeverity::warning, aLogSeverity::warning}, {LogSeverity::notice, aLogSeverity::notice},
        {LogSeverity::info, aLogSeverity::info},       {LogSeverity::debug, aLogSeverity::debug},
    };
    for (const auto& [from, to] : cases)
        EXPECT_EQ(zqs::zqLogSeverityToLogSeverity(from), to);
    // print has no zqs counterpart. An out-of-range value 9 leaves the name in the message empty.
    EXPECT_THAT(failureOf([] { zqs::zqLogSeverityToLogSeverity(LogSeverity::print); }),
                ::testing::StartsWith("Cannot convert zq log severity x:print "));
    EXPECT_THAT(failureOf([] { zqs::zqLogSeverityToLogSeverity(static_cast<LogSeverity>(9)); }),
                ::testing::StartsWith("Cannot convert zq log severity x: "));
}

} // namespace
