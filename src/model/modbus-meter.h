#pragma once

// The Modbus side of the metering data model as the controller's REST API serves it: the RS485
// port settings, the supported meter types with their register maps and the attached meters.
// Plain records with ==, !=, << and JSON reflection ("zq/reflect.h").

#include "model/enums.h"
#include "model/ids.h"

#include "zq/reflect.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zqModel {

struct ModbusRegister {
    std::uint16_t address = 0;
    ModbusFieldType fieldType = ModbusFieldType::none;
    ModbusDataType modbusDataType = ModbusDataType::none;
    std::uint8_t length = 0; // values of the data type, not words
    float scaleValue = 1.0f;
    ModbusRegisterType registerType = ModbusRegisterType::holding;
};
ZQ_REFLECT(ModbusRegister, address, fieldType, modbusDataType, length, scaleValue, registerType)

// A supported meter type; attached meters name it by `id` in their `configId`.
struct ElectricityMeterConfig {
    std::string id;
    std::string displayName;
    std::string model;
    std::string manufacturer;
    std::vector<ModbusRegister> registers; // in reading order
};
ZQ_REFLECT(ElectricityMeterConfig, id, displayName, model, manufacturer, registers)

struct SerialPortConfig {
    std::string serialDevice;
    BaudRateType baudRate = BaudRateType::none;
    Parity parity = Parity::uninitilzed;
    DataBits dataBits = DataBits::none;
    StopBits stopBits = StopBits::none;
};
ZQ_REFLECT(SerialPortConfig, serialDevice, baudRate, parity, dataBits, stopBits)

struct ModbusMeter {
    MeteringId id;
    std::string configId;
    std::string model;
    std::string manufacturer;
    std::string serial;
    std::string name;
    bool tariffEnabled = false;
    bool isGlobal = false;
    std::int32_t slaveAddress = 0;
    MeterApplication application = MeterApplication::unitialized;
};
ZQ_REFLECT(ModbusMeter, id, configId, model, manufacturer, serial, name, tariffEnabled, isGlobal, slaveAddress,
           application)

} // namespace zqModel
