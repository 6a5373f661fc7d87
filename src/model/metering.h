#pragma once

// The meterings of the controller's metering service: id, metering type, time of the last change
// and attributes, among them the origin, a variant told apart by its "type" text alone (see the
// variant section of "zq/reflect.h"). Plain records with ==, !=, << and JSON reflection.

#include "model/enums.h"
#include "model/ids.h"

#include "zq/reflect.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zqModel {

struct ApartmentMeteringOrigin {
    static constexpr const char* alternativeName = "apartment";
    std::string type = alternativeName;
};
ZQ_REFLECT(ApartmentMeteringOrigin, type)

struct ControllerMeteringOrigin {
    static constexpr const char* alternativeName = "controller";
    std::string type = alternativeName;
    ControllerId id;
};
ZQ_REFLECT(ControllerMeteringOrigin, type, id)

struct OpenMeteringSystemOrigin {
    static constexpr const char* alternativeName = "openMeteringSystem";
    std::string type = alternativeName;
    std::string serialNumber;
};
ZQ_REFLECT(OpenMeteringSystemOrigin, type, serialNumber)

struct ModbusMeteringOrigin {
    static constexpr const char* alternativeName = "modbus";
    std::string type = alternativeName;
    bool isGlobal = false;
    std::uint8_t slaveAddress = 0;
    std::string serialNumber;
    std::string application; // free text, not MeterApplication
};
ZQ_REFLECT(ModbusMeteringOrigin, type, isGlobal, slaveAddress, serialNumber, application)

// std::monostate is no origin.
using MeteringOrigin = std::variant<std::monostate, ApartmentMeteringOrigin, ControllerMeteringOrigin,
                                    OpenMeteringSystemOrigin, ModbusMeteringOrigin>;

struct MeteringAttributes {
    std::string unit;
    std::string technicalName;
    MeteringOrigin origin;
};
ZQ_REFLECT(MeteringAttributes, unit, technicalName, origin)

struct Metering {
    MeteringId id;
    MeteringType type = MeteringType::none;
    std::chrono::system_clock::time_point lastChanged; // written to the millisecond
    MeteringAttributes attributes;
};
ZQ_REFLECT(Metering, id, type, lastChanged, attributes)

struct Meterings {
    std::vector<Metering> meterings;
};
ZQ_REFLECT(Meterings, meterings)

} // namespace zqModel
