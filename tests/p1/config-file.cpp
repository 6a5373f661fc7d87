/*
 * Tests how the P1 configuration file is loaded from a temporary system's etc directory: defaults
 * when the file is absent, each key read on its own with the defaults kept for the rest, texts the
 * reader refuses, the range check on the read buffer capacity, and the printed and JSON forms.
 * Each case builds a fresh TempSystem and writes the file before a LogCapture starts, so the
 * capture holds only what loadConfigFile logs.
 */
#include "p1/config-file.h"

#include "support/failure.h"
#include "support/log-capture.h"
#include "support/temp-system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using testing::HasSubstr;
using zqs::p1::ConfigFile;
using zqs::p1::SerialPortConfig;

namespace {

TEST(P1ConfigFile, withoutAFileGivesTheDefaults) {
    zqTest::TempSystem sys;
    zqTest::LogCapture capture;
    // The defaults are a baud rate of 115200, a read buffer of 65536 bytes and the device
    // /dev/ttyUSB0, wrapped in the file's one serialPortConfig member.
    EXPECT_EQ(zqs::p1::loadConfigFile(sys.system()), (ConfigFile{{115200, 65536, "/dev/ttyUSB0"}}));
    const std::vector<std::string> texts = capture.texts();
    // Exactly two log lines are expected: the load line naming the path under etcDir, then the
    // fallback notice.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_THAT(texts[0], HasSubstr("Load configuration filePath.string():" + sys.etcDir() + "/p1-config.json"));
    EXPECT_THAT(texts[1], HasSubstr("File not found. Load default configuration."));
}

// A null document, an empty object, a null port member and unknown keys all give the defaults. The
// capacity "4096" given as a string is accepted, 4096.7 is cut to 4096, and a null baudRate keeps
// its default while the other key is read.
TEST(P1ConfigFile, readsEveryKeyAloneAndKeepsTheDefaultOfTheOthers) {
    struct Case {
        const char* text;
        SerialPortConfig expected;
    } cases[] = {
        {"null", {}},
        {"{}", {}},
        {R"({"serialPortConfig": null, "other": 1})", {}},
        {R"({"serialPortConfig": {}})", {}},
        {R"({"serialPortConfig": {"baudRate": 9600}})", {9600, 65536, "/dev/ttyUSB0"}},
        {R"({"serialPortConfig": {"readBufferCapacity": "4096"}})", {115200, 4096, "/dev/ttyUSB0"}},
        {R"({"serialPortConfig": {"readBufferCapacity": 4096.7}})", {115200, 4096, "/dev/ttyUSB0"}},
        {R"({"serialPortConfig": {"serialDevice": "/dev/ttyS1", "baudRate": null}})", {115200, 65536, "/dev/ttyS1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zqTest::TempSystem sys;
        sys.dir().write("p1-config.json", c.text);
        zqTest::LogCapture capture;
        EXPECT_EQ(zqs::p1::loadConfigFile(sys.system()).serialPortConfig, c.expected);
        // Every case has a file, so the not-found fallback must never be logged.
        EXPECT_FALSE(capture.contains("File not found"));
    }
}

// 4294967296 is one more than the largest 32-bit unsigned value and 2147483648 one more than the
// largest 32-bit signed value, so both capacity bounds and the baud rate bound are checked just
// past their edge.
TEST(P1ConfigFile, refusesWhatItCannotRead) {
    struct Case {
        const char* text;
        const char* failure;
    } cases[] = {
        {"", "Failed to parse json."},
        {"[]", "Expecting json object."},
        {R"({"serialPortConfig": 5})", "Expecting json object."},
        {R"({"serialPortConfig": {"readBufferCapacity": -1}})", "Narrowing error."},
        {R"({"serialPortConfig": {"readBufferCapacity": 4294967296}})", "Narrowing error."},
        {R"({"serialPortConfig": {"baudRate": 2147483648}})", "Narrowing error."},
        {R"({"serialPortConfig": {"baudRate": true}})", "Expecting json number / string."},
        {R"({"serialPortConfig": {"serialDevice": 5}})", "Expecting json string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zqTest::TempSystem sys;
        sys.dir().write("p1-config.json", c.text);
        EXPECT_THAT(zqTest::failureOf([&] { zqs::p1::loadConfigFile(sys.system()); }), HasSubstr(c.failure));
    }
}

// A buffer of 0 bytes would make every read complete empty at once; a huge one cannot be had.
TEST(P1ConfigFile, refusesAReadBufferOfNothingOrOfTooMuch) {
    // 1048577 is one more than the 1048576 accepted at the end, and 4294967295 fits in 32 bits, so
    // these fail the range check rather than narrowing. The loaded file keeps its baud rate of
    // 9600 while the capacity falls back to 65536, and an error naming the capacity is the last
    // line logged.
    for (const char* capacity : {"0", "1048577", "4294967295"}) {
        SCOPED_TRACE(capacity);
        zqTest::TempSystem sys;
        sys.dir().write("p1-config.json", std::string(R"({"serialPortConfig": {"baudRate": 9600, "readBufferCapacity": )") +
                                              capacity + "}}");
        zqTest::LogCapture capture;
        EXPECT_EQ(zqs::p1::loadConfigFile(sys.system()).serialPortConfig, (SerialPortConfig{9600, 65536, "/dev/ttyUSB0"}));
        ASSERT_EQ(capture.entries("zqsP1ConfigFile").back().severity, zq::LogSeverity::error);
        EXPECT_THAT(capture.texts().back(), HasSubstr(std::string("capacity:") + capacity));
    }
    zqTest::TempSystem sys;
    sys.dir().write("p1-config.json", R"({"serialPortConfig": {"readBufferCapacity": 1048576}})");
    EXPECT_EQ(zqs::p1::loadConfigFile(sys.system()).serialPortConfig.readBufferCapacity, 1048576u);
}

// The printed port config leaves the device path unquoted, unlike the JSON form. In the last
// write, the zero capacity and the empty device are left out and only baudRate appears.
TEST(P1ConfigFile, printsAndWritesMembersThatAreNotZero) {
    std::ostringstream port;
    port << SerialPortConfig{};
    EXPECT_EQ(port.str(), R"({"baudRate":115200,"readBufferCapacity":65536,"serialDevice":/dev/ttyUSB0})");
    std::ostringstream file;
    file << ConfigFile{};
    EXPECT_EQ(file.str(), "{}");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(ConfigFile{})), "{}");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(ConfigFile{{9600, 0, ""}})), R"({"serialPortConfig":{"baudRate":9600}})");
}

} // namespace
