#pragma once

// The value side of the metering data model: the current value of a metering, lists of them, and
// series in their compatibility form. Plain records with ==, !=, << and JSON reflection; times are
// written to the millisecond, a NaN or infinite number as null.

#include "model/ids.h"

#include "zq/reflect.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zqModel {

struct MeteringValueAttributes {
    std::optional<double> value;
};
ZQ_REFLECT(MeteringValueAttributes, value)

struct MeteringValue {
    MeteringId id;
    std::string type = "meteringValue";
    std::chrono::system_clock::time_point lastChanged;
    MeteringValueAttributes attributes;
};
ZQ_REFLECT(MeteringValue, id, type, lastChanged, attributes)

struct MeteringValues {
    std::vector<MeteringValue> values;
};
ZQ_REFLECT(MeteringValues, values)

struct SeriesRealCompatValueValue {
    std::vector<double> value;
};
ZQ_REFLECT(SeriesRealCompatValueValue, value)

struct SeriesCompatValueValue {
    std::chrono::system_clock::time_point timestamp;
    std::optional<double> value;
};
ZQ_REFLECT(SeriesCompatValueValue, timestamp, value)

struct SeriesCompatValue {
    std::string type = "power";
    std::string meterID;
    std::string unit;
    std::string resolution; // a text, not a number
    std::vector<SeriesRealCompatValueValue> values;
    bool ok = true;
};
ZQ_REFLECT(SeriesCompatValue, type, meterID, unit, resolution, values, ok)

struct SeriesCompatValues {
    std::vector<SeriesCompatValue> values;
};
ZQ_REFLECT(SeriesCompatValues, values)

} // namespace zqModel
