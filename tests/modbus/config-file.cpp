/*
 * Checks loadConfigFile on a temporary system, which reads modbus-config.json from the etc
 * directory. A missing file gives defaults after two notices, and anything absent or null keeps
 * its default. A member of the wrong type or range throws with the member path, and printing shows
 * only what differs from the defaults.
 */
#include "modbus/config-file.h"

#include "support/failure.h"
#include "support/log-capture.h"
#include "support/temp-system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;
using testing::StartsWith;
using zqs::modbus::ConfigFile;
using zqs::modbus::ModbusMiscConfig;

namespace {

class ModbusConfigFile : public testing::Test {
protected:
    // Writes the text as the config file in the temporary etc directory, then loads it from the
    // temporary system.
    ConfigFile load(const std::string& text) {
        sys.dir().write("modbus-config.json", text);
        return zqs::modbus::loadConfigFile(sys.system());
    }

    zqTest::TempSystem sys;
    zqTest::LogCapture capture;
};

TEST_F(ModbusConfigFile, NoFileGivesTheDefaultsAfterTwoNotices) {
    EXPECT_EQ(zqs::modbus::loadConfigFile(sys.system()), ConfigFile{});
    const std::vector<zqTest::LogEntry> entries = capture.entries("zqsMODBUSConfigFile");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_THAT(entries[0].text,
                StartsWith("Load configuration filePath.string():" + sys.etcDir() + "/modbus-config.json "));
    EXPECT_EQ(entries[0].severity, zq::LogSeverity::notice);
    EXPECT_THAT(entries[1].text, StartsWith("File not found. Load default configuration."));
}

TEST_F(ModbusConfigFile, ReadsWhatIsThereAndKeepsDefaultsForTheRest) {
    struct Case {
        const char* text;
        ModbusMiscConfig expected;
    };
    // Expected values follow ModbusMiscConfig's member order: server, port, read interval,
    // response timeout, indication timeout. A port given as a string is parsed, 7.9 is truncated
    // to 7, a negative timeout is kept and unknown members are ignored.
    const Case cases[] = {
        {"null", {}},
        {"{}", {}},
        {R"({"modbusMiscConfig": null})", {}},
        {R"({"other": 1, "modbusMiscConfig": {"modbusTCPServer": "10.0.0.5", "port": 502, "x": true}})",
         {"10.0.0.5", 502, 0, 0, 0}},
        {R"({"modbusMiscConfig": {"port": "1502", "readIntervalUSec": 7.9, "timeoutResponseSec": 2,
             "timeoutIndicationSec": -3}})",
         {"", 1502, 7, 2, -3}},
    };
    for (const Case& c : cases) {
        capture.clear();
        EXPECT_EQ(load(c.text).modbusMiscConfig, c.expected) << c.text;
        EXPECT_FALSE(capture.contains("File not found")) << c.text;
    }
}

TEST_F(ModbusConfigFile, MalformedFilesThrowNamingTheMember) {
    struct Case {
        const char* text;
        const char* message;
        const char* where; // the member contexts, innermost first
    };
    // An empty or cut-off text fails in the JSON parser before any member is read, so it has no
    // member context. 2147483648 is 2^31, one above the largest 32-bit signed value, and fails as
    // narrowing.
    const Case cases[] = {
        {"", "Failed to parse json.", ""},
        {"{\"modbusMiscConfig\": ", "Failed to parse json.", ""},
        {"[]", "Expecting json object.", ""},
        {R"({"modbusMiscConfig": []})", "Expecting json object.", "/ modbusMiscConfig"},
        {R"({"modbusMiscConfig": {"modbusTCPServer": 5}})", "Expecting json string",
         "/ modbusTCPServer / modbusMiscConfig"},
        {R"({"modbusMiscConfig": {"port": 2147483648}})", "Narrowing error.", "/ port / modbusMiscConfig"},
        {R"({"modbusMiscConfig": {"port": true}})", "Expecting json number / string.", "/ port / modbusMiscConfig"},
    };
    for (const Case& c : cases) {
        const std::string failure = zqTest::failureOf([&] { load(c.text); });
        EXPECT_THAT(failure, StartsWith(c.message)) << c.text;
        EXPECT_THAT(failure, HasSubstr(c.where)) << c.text;
    }
}

TEST_F(ModbusConfigFile, PrintsOnlyWhatDiffersFromTheDefaults) {
    EXPECT_EQ(zq::str(ConfigFile{}), "{}");
    ConfigFile file;
    file.modbusMiscConfig.modbusTCPServer = "10.0.0.5";
    file.modbusMiscConfig.port = 502;
    // The printed form leaves strings unquoted, while the JSON form quotes them.
    EXPECT_EQ(zq::str(file), R"({"modbusMiscConfig":{"modbusTCPServer":10.0.0.5,"port":502}})");
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(file)), R"({"modbusMiscConfig":{"modbusTCPServer":"10.0.0.5","port":502}})");
}

} // namespace
