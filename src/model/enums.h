/*
 * Declares the scoped enums for the RS485 line settings, the Modbus register descriptions, the
 * meter applications and the metering types. Each enum is followed by a ZQ_ENUM table that pairs
 * every enumerator with its text under the enum's fully qualified name. Every enum numbers its
 * enumerators consecutively from 0 in table order, and value 0 is none, uninitilzed or unitialized
 * in each of them. A new enumerator therefore goes at the end of both the enum and its table;
 * inserting one in the middle changes the number of every later one.
 */
#pragma once

// The enums of the metering data model. Each option table is the enum's only text form: JSON
// members, printed records, log texts and the RTU line parameters derived from the port settings.
// Values are the table positions; names are spelled as the metering service spells them.

#include "zq/enum.h"

namespace zqModel {

// The values equal the stop-bit counts: bits1 is 1 and bits2 is 2. DataBits below does not follow
// this.
enum class StopBits { none = 0, bits1 = 1, bits2 = 2 };
ZQ_ENUM(StopBits, "::zqModel::StopBits", {StopBits::none, "none"}, {StopBits::bits1, "bits1"},
        {StopBits::bits2, "bits2"})

enum class DataBits { none = 0, bits7 = 1, bits8 = 2, bits9 = 3 };
// Values are positions, not widths: bits7 is 1 and bits8 is 2. A data width has to come from the
// enumerator itself, never from a cast to int.
ZQ_ENUM(DataBits, "::zqModel::DataBits", {DataBits::none, "none"}, {DataBits::bits7, "bits7"},
        {DataBits::bits8, "bits8"}, {DataBits::bits9, "bits9"})

// 0 is a parity never set; no parity is "none".
enum class Parity { uninitilzed = 0, none = 1, even = 2, odd = 3 };
// A SerialPortConfig left at its default has parity 0, which differs from an explicit none, value
// 1.
ZQ_ENUM(Parity, "::zqModel::Parity", {Parity::uninitilzed, "uninitilzed"}, {Parity::none, "none"},
        {Parity::even, "even"}, {Parity::odd, "odd"})

enum class BaudRateType { none = 0, baud9600 = 1, baud19200 = 2, baud38400 = 3, baud57600 = 4, baud115200 = 5 };
// baud115200 is 5, not 115200, because a cast gives the table position. The line rate has to be
// taken from the enumerator, and none (0) is the SerialPortConfig default.
ZQ_ENUM(BaudRateType, "::zqModel::BaudRateType", {BaudRateType::none, "none"},
        {BaudRateType::baud9600, "baud9600"}, {BaudRateType::baud19200, "baud19200"},
        {BaudRateType::baud38400, "baud38400"}, {BaudRateType::baud57600, "baud57600"},
        {BaudRateType::baud115200, "baud115200"})

// Which value of a reading a register holds.
enum class ModbusFieldType {
    none = 0,
    powerImport = 1,
    powerExport = 2,
    energyImport = 3,
    energyExport = 4,
    // The import tariffs take 5 to 10, so tariff n is 4 + n. For example, tariff 3 is
    // energyImportTariff3 = 7.
    energyImportTariff1 = 5,
    energyImportTariff2 = 6,
    energyImportTariff3 = 7,
    energyImportTariff4 = 8,
    energyImportTariff5 = 9,
    energyImportTariff6 = 10,
    // The export tariffs take 11 to 16, so tariff n is 10 + n. For example, tariff 6 is 16.
    energyExportTariff1 = 11,
    energyExportTariff2 = 12,
    energyExportTariff3 = 13,
    energyExportTariff4 = 14,
    energyExportTariff5 = 15,
    energyExportTariff6 = 16,
    model = 17,
    manufacturer = 18,
    dateTime = 19,
    serial = 20,
    tariffEnabled = 21,
};
// Entries are in declaration order, one per enumerator, 22 in all.
ZQ_ENUM(ModbusFieldType, "::zqModel::ModbusFieldType", {ModbusFieldType::none, "none"},
        {ModbusFieldType::powerImport, "powerImport"}, {ModbusFieldType::powerExport, "powerExport"},
        {ModbusFieldType::energyImport, "energyImport"}, {ModbusFieldType::energyExport, "energyExport"},
        {ModbusFieldType::energyImportTariff1, "energyImportTariff1"},
        {ModbusFieldType::energyImportTariff2, "energyImportTariff2"},
        {ModbusFieldType::energyImportTariff3, "energyImportTariff3"},
        {ModbusFieldType::energyImportTariff4, "energyImportTariff4"},
        {ModbusFieldType::energyImportTariff5, "energyImportTariff5"},
        {ModbusFieldType::energyImportTariff6, "energyImportTariff6"},
        {ModbusFieldType::energyExportTariff1, "energyExportTariff1"},
        {ModbusFieldType::energyExportTariff2, "energyExportTariff2"},
        {ModbusFieldType::energyExportTariff3, "energyExportTariff3"},
        {ModbusFieldType::energyExportTariff4, "energyExportTariff4"},
        {ModbusFieldType::energyExportTariff5, "energyExportTariff5"},
        {ModbusFieldType::energyExportTariff6, "energyExportTariff6"}, {ModbusFieldType::model, "model"},
        {ModbusFieldType::manufacturer, "manufacturer"}, {ModbusFieldType::dateTime, "dateTime"},
        {ModbusFieldType::serial, "serial"}, {ModbusFieldType::tariffEnabled, "tariffEnabled"})

// How the 16-bit words of a register are decoded.
enum class ModbusDataType {
    none = 0,
    int16 = 1,
    uint16 = 2,
    int32 = 3,
    uint32 = 4,
    int64 = 5,
    uint64 = 6,
    float32 = 7,
    ascii = 8,
    bitmap = 9,
    dateTime = 10,
};
// none (0) is the data type of a default-constructed ModbusRegister.
ZQ_ENUM(ModbusDataType, "::zqModel::ModbusDataType", {ModbusDataType::none, "none"},
        {ModbusDataType::int16, "int16"}, {ModbusDataType::uint16, "uint16"}, {ModbusDataType::int32, "int32"},
        {ModbusDataType::uint32, "uint32"}, {ModbusDataType::int64, "int64"}, {ModbusDataType::uint64, "uint64"},
        {ModbusDataType::float32, "float32"}, {ModbusDataType::ascii, "ascii"}, {ModbusDataType::bitmap, "bitmap"},
        {ModbusDataType::dateTime, "dateTime"})

enum class ModbusRegisterType { none = 0, input = 1, holding = 2 };
// Unlike the other register enums, ModbusRegister defaults to holding (2) rather than none.
ZQ_ENUM(ModbusRegisterType, "::zqModel::ModbusRegisterType", {ModbusRegisterType::none, "none"},
        {ModbusRegisterType::input, "input"}, {ModbusRegisterType::holding, "holding"})

// 0 is an application never set; "none" is 1.
enum class MeterApplication { unitialized = 0, none = 1, solar = 2, wallbox = 3, battery = 4 };
// A default ModbusMeter has unitialized (0). An explicit none is 1.
ZQ_ENUM(MeterApplication, "::zqModel::MeterApplication", {MeterApplication::unitialized, "unitialized"},
        {MeterApplication::none, "none"}, {MeterApplication::solar, "solar"},
        {MeterApplication::wallbox, "wallbox"}, {MeterApplication::battery, "battery"})

enum class MeteringType {
    none = 0,
    energyMetering = 1,
    powerMetering = 2,
    energyProducedMetering = 3,
    powerProducedMetering = 4,
    // The tariff entries share their numbers with ModbusFieldType: consumed tariff n is 4 + n and
    // produced tariff n is 10 + n, as energyImportTariffN and energyExportTariffN are there. The
    // first entries do not line up: energyMetering is 1 here, while energyImport is 3 there.
    energyConsumedTariff1Metering = 5,
    energyConsumedTariff2Metering = 6,
    energyConsumedTariff3Metering = 7,
    energyConsumedTariff4Metering = 8,
    energyConsumedTariff5Metering = 9,
    energyConsumedTariff6Metering = 10,
    energyProducedTariff1Metering = 11,
    energyProducedTariff2Metering = 12,
    energyProducedTariff3Metering = 13,
    energyProducedTariff4Metering = 14,
    energyProducedTariff5Metering = 15,
    energyProducedTariff6Metering = 16,
};
// Metering::type defaults to none (0).
ZQ_ENUM(MeteringType, "::zqModel::MeteringType", {MeteringType::none, "none"},
        {MeteringType::energyMetering, "energyMetering"}, {MeteringType::powerMetering, "powerMetering"},
        {MeteringType::energyProducedMetering, "energyProducedMetering"},
        {MeteringType::powerProducedMetering, "powerProducedMetering"},
        {MeteringType::energyConsumedTariff1Metering, "energyConsumedTariff1Metering"},
        {MeteringType::energyConsumedTariff2Metering, "energyConsumedTariff2Metering"},
        {MeteringType::energyConsumedTariff3Metering, "energyConsumedTariff3Metering"},
        {MeteringType::energyConsumedTariff4Metering, "energyConsumedTariff4Metering"},
        {MeteringType::energyConsumedTariff5Metering, "energyConsumedTariff5Metering"},
        {MeteringType::energyConsumedTariff6Metering, "energyConsumedTariff6Metering"},
        {MeteringType::energyProducedTariff1Metering, "energyProducedTariff1Metering"},
        {MeteringType::energyProducedTariff2Metering, "energyProducedTariff2Metering"},
        {MeteringType::energyProducedTariff3Metering, "energyProducedTariff3Metering"},
        {MeteringType::energyProducedTariff4Metering, "energyProducedTariff4Metering"},
        {MeteringType::energyProducedTariff5Metering, "energyProducedTariff5Metering"},
        {MeteringType::energyProducedTariff6Metering, "energyProducedTariff6Metering"})

} // namespace zqModel
