// Decoding, scaling and filling of register values: the steps of a meter read, without a line.

#include "modbus/serial-toolkit.h"

#include "support/log-capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

using zqModel::ModbusDataType;
using zqModel::ModbusFieldType;
using zqModel::ModbusRegister;
using zqs::metering::readings::ModbusMeteringSystem;

namespace {

using Member = double ModbusMeteringSystem::*;

// Pairs each double member of ModbusMeteringSystem, all 16 of them, with its name, so that
// changed() and the fill tests can loop over every member through its pointer instead of naming
// each one.
const std::pair<const char*, Member> doubleMembers[] = {
    {"powerConsumed", &ModbusMeteringSystem::powerConsumed},
    {"powerProduced", &ModbusMeteringSystem::powerProduced},
    {"energyConsumed", &ModbusMeteringSystem::energyConsumed},
    {"energyProduced", &ModbusMeteringSystem::energyProduced},
    {"t1EnergyConsumed", &ModbusMeteringSystem::t1EnergyConsumed},
    {"t1EnergyProduced", &ModbusMeteringSystem::t1EnergyProduced},
    {"t2EnergyConsumed", &ModbusMeteringSystem::t2EnergyConsumed},
    {"t2EnergyProduced", &ModbusMeteringSystem::t2EnergyProduced},
    {"t3EnergyConsumed", &ModbusMeteringSystem::t3EnergyConsumed},
    {"t3EnergyProduced", &ModbusMeteringSystem::t3EnergyProduced},
    {"t4EnergyConsumed", &ModbusMeteringSystem::t4EnergyConsumed},
    {"t4EnergyProduced", &ModbusMeteringSystem::t4EnergyProduced},
    {"t5EnergyConsumed", &ModbusMeteringSystem::t5EnergyConsumed},
    {"t5EnergyProduced", &ModbusMeteringSystem::t5EnergyProduced},
    {"t6EnergyConsumed", &ModbusMeteringSystem::t6EnergyConsumed},
    {"t6EnergyProduced", &ModbusMeteringSystem::t6EnergyProduced},
};

// Ten digits: enough to tell 2^24 from 2^24 + 1.
std::string num(double value) {
    // Precision 10 counts significant digits in the default format, so 16777217 prints in full,
    // while 235929600000, at twelve digits, comes out as "2.359296e+11".
    std::ostringstream os;
    os.precision(10);
    os << value;
    return os.str();
}

// The members that differ from a fresh reading, as "name=value".
std::set<std::string> changed(const ModbusMeteringSystem& reading) {
    // A member counts as changed when it is non-zero or has its sign bit set, so -0, which
    // compares equal to 0, still shows as "name=-0".
    std::set<std::string> result;
    for (const auto& [name, member] : doubleMembers) {
        const double value = reading.*member;
        if (value != 0 || std::signbit(value))
            result.insert(name + ("=" + num(value)));
    }
    if (reading.tariffEnabled)
        result.insert("tariffEnabled");
    if (!reading.id.empty())
        result.insert("id=" + reading.id.str());
    return result;
}

// Mirrors the scaling of an energy value: the volatile store forces each product to be rounded to
// float before the next one, so the expected value cannot be computed in wider precision or in a
// single fused step. For example, 123457 * 0.001f is rounded first, then multiplied by 3600 and
// then by 1000.
float energy(float value, float scale) {
    volatile float x = value * scale; // each step rounded to single precision
    x = x * 3600.0f;
    x = x * 1000.0f;
    return x;
}

// Each case names a data type, a field type and the raw words, and lists the members that the
// decoded value changes. The cases show several rules. A negative powerImport lands in
// powerProduced as its magnitude, and a zero import gives powerProduced = -0. Energy is value *
// scale * 3600 * 1000, so 2 at scale 0.5 gives 3600000. A float32 register of length 3 still
// yields only its first value. Some pairs change nothing: int16 or int32 into tariffEnabled, int32
// into serial, ascii into power, and the none, bitmap and dateTime types.
TEST(RegisterValues, DecodeAndScaleByDataTypeAndFieldType) {
    struct Case {
        ModbusDataType dataType;
        ModbusFieldType fieldType;
        std::vector<std::uint16_t> words;
        std::set<std::string> expected;
        float scale = 1.0f;
        std::uint8_t length = 1;
    };
    using D = ModbusDataType;
    using F = ModbusFieldType;
    // The expected energy for 123457 (0x0001E241) at scale 0.001, rounded step by step in float as
    // the decoder rounds it.
    const float e = energy(123457.0f, 0.001f);
    const Case cases[] = {
        {D::float32, F::powerImport, {0x42C8, 0x0000}, {"powerConsumed=100"}},
        {D::float32, F::powerImport, {0x42C8, 0x0000, 0x4000, 0x0000}, {"powerConsumed=100"}, 1.0f, 3},
        {D::float32, F::powerExport, {0xC2C8, 0x0000}, {"powerProduced=-100"}},
        {D::int32, F::powerImport, {0xFFFF, 0xFF38}, {"powerProduced=200"}},
        {D::int32, F::powerImport, {0x8000, 0x0000}, {"powerProduced=2147483648"}},
        {D::uint32, F::powerImport, {0x0100, 0x0001}, {"powerConsumed=16777216"}}, // 2^24 + 1 as a float
        {D::uint32, F::energyImport, {0x0001, 0xE241}, {"energyConsumed=" + num(e)}, 0.001f},
        {D::uint32, F::powerImport, {0x0000, 0x0000}, {"powerProduced=-0"}},
        {D::uint16, F::powerImport, {1500}, {"powerConsumed=150"}, 0.1f},
        {D::uint16, F::tariffEnabled, {1}, {"tariffEnabled"}, 0.001f},
        {D::uint16, F::tariffEnabled, {0}, {}},
        {D::uint16, F::energyImportTariff6, {2}, {"t6EnergyConsumed=3600000"}, 0.5f},
        {D::uint16, F::model, {7}, {}},
        {D::int16, F::powerExport, {0xFFF6}, {"powerProduced=-10"}},
        {D::int16, F::powerImport, {0x8000}, {"powerProduced=32768"}},
        {D::int16, F::tariffEnabled, {0xFFFF}, {}},
        {D::int16, F::energyExportTariff2, {0x0002}, {"t2EnergyProduced=7200000"}},
        {D::int64, F::energyExportTariff3, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, {"t3EnergyProduced=-7200000"}},
        {D::int64, F::energyExport, {0x0000, 0x0000, 0x0001, 0x0000}, {"energyProduced=2.359296e+11"}},
        {D::uint64, F::energyImportTariff1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {"t1EnergyConsumed=" + num(energy(18446744073709551616.0f, 1.0f))}},
        {D::uint32, F::serial, {0x0001, 0x0002}, {"id=65538"}},
        {D::ascii, F::serial, {0x4142, 0x0043}, {"id=ABC"}, 1.0f, 2},
        {D::ascii, F::serial, {0x0000}, {}},
        {D::ascii, F::powerImport, {0x4142}, {}},
        {D::int32, F::tariffEnabled, {0x0000, 0x0001}, {}},
        {D::int32, F::serial, {0x0000, 0x0001}, {}},
        {D::float32, F::dateTime, {0x42C8, 0x0000}, {}},
        {D::none, F::powerImport, {100}, {}},
        {D::bitmap, F::powerImport, {100}, {}},
        {D::dateTime, F::powerImport, {100, 100}, {}},
    };
    // Each case starts from a fresh reading, so changed() reports only what this one register
    // stored.
    for (const Case& c : cases) {
        ModbusRegister aRegister;
        aRegister.modbusDataType = c.dataType;
        aRegister.fieldType = c.fieldType;
        aRegister.scaleValue = c.scale;
        aRegister.length = c.length;
        std::vector<std::uint16_t> words = c.words;
        // Pads the words to 255 with zeros, so any word the decoder reads beyond those the case
        // lists is 0 rather than past the end of the buffer.
        words.resize(255, 0);
        ModbusMeteringSystem reading;
        zqs::regscan::storeRegister(reading, aRegister, words.data());
        // Printing the register on failure names the case that broke.
        EXPECT_EQ(changed(reading), c.expected) << aRegister;
    }
}

// setField must match the float-by-float product exactly and differ from the same product taken in
// double, which proves the rounding happens at each step.
TEST(RegisterValues, EnergyIsScaledStepByStepInSinglePrecision) {
    ModbusMeteringSystem reading;
    zqs::regscan::setField(reading, 123457.0f, ModbusFieldType::energyImport, 0.001f);
    EXPECT_EQ(reading.energyConsumed, double(energy(123457.0f, 0.001f)));
    EXPECT_NE(reading.energyConsumed, 123457.0 * double(0.001f) * 3600 * 1000);
}

// A positive powerImport sets only powerConsumed, and a negative one sets only powerProduced, to
// -value. Whichever member is not written keeps its earlier value (5, and then 3).
TEST(RegisterValues, PowerImportKeepsTheOtherPowerMember) {
    ModbusMeteringSystem reading;
    reading.powerConsumed = 5;
    reading.powerProduced = 7;
    zqs::regscan::setField(reading, -3.0f, ModbusFieldType::powerImport, 1.0f);
    EXPECT_EQ(reading.powerConsumed, 5);
    EXPECT_EQ(reading.powerProduced, 3);
    zqs::regscan::setField(reading, 4.0f, ModbusFieldType::powerImport, 1.0f);
    EXPECT_EQ(reading.powerConsumed, 4);
    EXPECT_EQ(reading.powerProduced, 3);
}

// The number of 16-bit registers one value of each data type spans: 16-bit and ascii types take 1,
// 32-bit types, float32 and dateTime take 2, and 64-bit types take 4.
TEST(RegisterValues, WordsPerValue) {
    using D = ModbusDataType;
    const std::pair<D, int> cases[] = {{D::none, 1},  {D::int16, 1},  {D::uint16, 1}, {D::int32, 2},
                                       {D::uint32, 2}, {D::int64, 4}, {D::uint64, 4}, {D::float32, 2},
                                       {D::ascii, 1},  {D::bitmap, 1}, {D::dateTime, 2}};
    for (const auto& [type, words] : cases)
        EXPECT_EQ(zqs::regscan::dataCountMultiplier(type), words) << type;
}

// The previous reading holds 1000 + i and the new one holds i + 1, so a member equals its previous
// value only when fillFailedFields copied it. Each failed field copies only its own member, and
// powerImport copies both power members. id, tariffEnabled and lastChanged are never taken from
// the previous reading.
TEST(RegisterValues, FailedFieldsTakeTheirMembersFromThePreviousReading) {
    using F = ModbusFieldType;
    ModbusMeteringSystem previous;
    previous.id = std::string("old");
    previous.tariffEnabled = true;
    previous.lastChanged = std::chrono::system_clock::time_point(std::chrono::hours(1));
    for (std::size_t i = 0; i < std::size(doubleMembers); ++i)
        previous.*doubleMembers[i].second = 1000.0 + double(i);

    const std::pair<F, std::set<std::string>> cases[] = {
        {F::powerImport, {"powerConsumed", "powerProduced"}},
        {F::powerExport, {"powerProduced"}},
        {F::energyImport, {"energyConsumed"}},
        {F::energyExport, {"energyProduced"}},
        {F::energyImportTariff1, {"t1EnergyConsumed"}},
        {F::energyImportTariff4, {"t4EnergyConsumed"}},
        {F::energyImportTariff6, {"t6EnergyConsumed"}},
        {F::energyExportTariff1, {"t1EnergyProduced"}},
        {F::energyExportTariff5, {"t5EnergyProduced"}},
        {F::energyExportTariff6, {"t6EnergyProduced"}},
        {F::serial, {}},
        {F::tariffEnabled, {}},
        {F::model, {}},
        {F::none, {}},
    };
    for (const auto& [failed, expected] : cases) {
        zqTest::LogCapture capture;
        ModbusMeteringSystem reading;
        reading.lastChanged = std::chrono::system_clock::time_point(std::chrono::hours(2));
        for (std::size_t i = 0; i < std::size(doubleMembers); ++i)
            reading.*doubleMembers[i].second = double(i) + 1;
        zqs::regscan::fillFailedFields(reading, previous, {failed});
        std::set<std::string> filled;
        for (const auto& [name, member] : doubleMembers)
            if (reading.*member == previous.*member)
                filled.insert(name);
        EXPECT_EQ(filled, expected) << failed;
        EXPECT_TRUE(reading.id.empty());
        EXPECT_FALSE(reading.tariffEnabled);
        EXPECT_EQ(reading.lastChanged, std::chrono::system_clock::time_point(std::chrono::hours(2)));
        // The log line naming the failed field appears exactly once when something was filled, and
        // not at all for the fields that fill nothing.
        EXPECT_EQ(capture.count("Interpolating field failedField:" + zq::str(failed) + " "), expected.empty() ? 0u : 1u)
            << failed;
    }
}

// The powerImport failure copies powerProduced from the previous reading as well, so the 99 just
// read is replaced by 22.
TEST(RegisterValues, APowerImportFailureOverwritesAPowerExportJustRead) {
    ModbusMeteringSystem previous;
    previous.powerConsumed = 11;
    previous.powerProduced = 22;
    ModbusMeteringSystem reading;
    reading.powerProduced = 99; // read from the powerExport register
    zqs::regscan::fillFailedFields(reading, previous, {ModbusFieldType::powerImport});
    EXPECT_EQ(reading.powerConsumed, 11);
    EXPECT_EQ(reading.powerProduced, 22);
}

} // namespace
