/*
 * Checks each model enum's option table in both directions, through zq::fromEnum and zq::toEnum,
 * and what happens for texts or values the table lacks. expectTable takes the options in
 * declaration order, so list position i must equal the option's integer value. Unknown input falls
 * back to the enum's zero value and writes a debug line to the "zqEnum" channel. The tests capture
 * those lines to check their wording. Each enum keeps its own table, so one text can map to
 * different numbers in different enums.
 */
#include "model/enums.h"

#include "zq/log.h"
#include "zq/str.h"

#include "model-test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zqModel;
using namespace modelTest;
using testing::MatchesRegex;

namespace {

// Every option table, both ways, and what an unknown text or value gives.
template <class E>
void expectTable(const char* qualifiedName, const std::vector<std::string>& names) {
    SCOPED_TRACE(qualifiedName);
    // E{} is the zero value; zqEnum on it yields the table, whose name is the fully qualified enum
    // name.
    EXPECT_STREQ(zqEnum(E{}).name, qualifiedName);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Both directions are checked per index, so a list out of declaration order fails here;
        // e.g. Parity "even" must be value 2.
        EXPECT_EQ(zq::fromEnum(static_cast<E>(i)), names[i]);
        EXPECT_EQ(zq::toEnum<E>(names[i].c_str()), static_cast<E>(i)) << names[i];
    }
    // One past the last option has no text and converts to an empty string rather than failing.
    EXPECT_EQ(zq::fromEnum(static_cast<E>(names.size())), "");

    // Capture starts just before the two unknown lookups, so the size check below sees exactly
    // their two lines and nothing earlier.
    zqTest::LogCapture capture;
    captureEnumDebug(capture);
    // Lookup is case-sensitive: "NONE" is unknown and yields E{}, which for Parity is uninitilzed
    // and not none.
    EXPECT_EQ(zq::toEnum<E>("NONE"), E{});
    EXPECT_EQ(zq::toEnum<E>(""), E{});
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 2u);
    // For example "::zqModel::StopBits" becomes "zqModel::StopBits", and the pattern writes the
    // leading "::" back as literal text.
    const std::string quoted = std::string(qualifiedName).substr(2); // "::" would not survive the regex
    // MatchesRegex must match the whole text; the trailing "[^ ]+:[0-9]+" accepts the file:line
    // location appended to each message.
    EXPECT_THAT(texts[0], MatchesRegex("Unknown ::" + quoted + " enum option\\. value:NONE [^ ]+:[0-9]+"));
    // An empty text leaves "value:" followed directly by the space before the location.
    EXPECT_THAT(texts[1], MatchesRegex("Unknown ::" + quoted + " enum option\\. value: [^ ]+:[0-9]+"));
}

TEST(ModelEnums, OptionTables) {
    expectTable<StopBits>("::zqModel::StopBits", {"none", "bits1", "bits2"});
    expectTable<DataBits>("::zqModel::DataBits", {"none", "bits7", "bits8", "bits9"});
    // Parity and MeterApplication reserve 0 for a never-set option, so their "none" sits at index
    // 1.
    expectTable<Parity>("::zqModel::Parity", {"uninitilzed", "none", "even", "odd"});
    expectTable<BaudRateType>("::zqModel::BaudRateType",
                              {"none", "baud9600", "baud19200", "baud38400", "baud57600", "baud115200"});
    expectTable<ModbusFieldType>(
        "::zqModel::ModbusFieldType",
        {"none", "powerImport", "powerExport", "energyImport", "energyExport", "energyImportTariff1",
         "energyImportTariff2", "energyImportTariff3", "energyImportTariff4", "energyImportTariff5",
         "energyImportTariff6", "energyExportTariff1", "energyExportTariff2", "energyExportTariff3",
         "energyExportTariff4", "energyExportTariff5", "energyExportTariff6", "model", "manufacturer", "dateTime",
         "serial", "tariffEnabled"});
    expectTable<ModbusDataType>("::zqModel::ModbusDataType", {"none", "int16", "uint16", "int32", "uint32", "int64",
                                                             "uint64", "float32", "ascii", "bitmap", "dateTime"});
    expectTable<ModbusRegisterType>("::zqModel::ModbusRegisterType", {"none", "input", "holding"});
    expectTable<MeterApplication>("::zqModel::MeterApplication",
                                  {"unitialized", "none", "solar", "wallbox", "battery"});
    expectTable<MeteringType>(
        "::zqModel::MeteringType",
        {"none", "energyMetering", "powerMetering", "energyProducedMetering", "powerProducedMetering",
         "energyConsumedTariff1Metering", "energyConsumedTariff2Metering", "energyConsumedTariff3Metering",
         "energyConsumedTariff4Metering", "energyConsumedTariff5Metering", "energyConsumedTariff6Metering",
         "energyProducedTariff1Metering", "energyProducedTariff2Metering", "energyProducedTariff3Metering",
         "energyProducedTariff4Metering", "energyProducedTariff5Metering", "energyProducedTariff6Metering"});
}

TEST(ModelEnums, NamesAreLookedUpInOneTableOnly) {
    // "none" is 1 where 0 means never set, 0 elsewhere.
    EXPECT_EQ(zq::toEnum<Parity>("none"), Parity::none);
    EXPECT_EQ(static_cast<int>(zq::toEnum<Parity>("none")), 1);
    EXPECT_EQ(static_cast<int>(zq::toEnum<MeterApplication>("none")), 1);
    EXPECT_EQ(static_cast<int>(zq::toEnum<StopBits>("none")), 0);
    // "dateTime" exists in two tables with different positions, 19 and 10; each lookup only
    // consults its own enum's table.
    EXPECT_EQ(static_cast<int>(zq::toEnum<ModbusFieldType>("dateTime")), 19);
    EXPECT_EQ(static_cast<int>(zq::toEnum<ModbusDataType>("dateTime")), 10);
    // zq::str formats an enum by its option text, so the result is the text with nothing around
    // it.
    EXPECT_EQ(zq::str("", Parity::uninitilzed), "uninitilzed");
    EXPECT_EQ(zq::str("", DataBits::bits8), "bits8");
}

TEST(ModelEnums, UnknownsLogAtDebugOnly) {
    zqTest::LogCapture capture;
    captureEnumDebug(capture);
    // A known text, even one that is the zero value, logs nothing.
    EXPECT_EQ(zq::toEnum<Parity>("uninitilzed"), Parity::uninitilzed);
    EXPECT_TRUE(capture.texts().empty());
    // The misspelled text is unknown and falls back to the zero value, which here looks the same
    // as a successful lookup, so only the log line tells them apart.
    EXPECT_EQ(zq::toEnum<Parity>("uninitialzed"), Parity::uninitilzed);
    EXPECT_EQ(capture.count("Unknown ::zqModel::Parity enum option. value:uninitialzed"), 1u);

    // Cleared so that the two value-to-text conversions below are the only entries.
    capture.clear();
    EXPECT_EQ(zq::fromEnum(static_cast<StopBits>(3)), "");
    // StopBits has three options (0 to 2), so 3 is unknown; str inserts an empty text and logs
    // again, giving two entries in all.
    EXPECT_EQ(zq::str("<", static_cast<StopBits>(3), ">"), "<>");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].channel, "zqEnum");
    EXPECT_EQ(entries[0].severity, zq::LogSeverity::debug);
    // Value-to-text failures say "enum value 3", while text-to-value failures say "enum option".
    EXPECT_THAT(entries[0].text, MatchesRegex("Unknown ::zqModel::StopBits enum value 3 [^ ]+:[0-9]+"));
}

} // namespace
