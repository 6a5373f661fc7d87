// Reflection against hand-written json-c code for a mid-sized record (20 members, some nested);
// see reflection-vs-hand.h.

#include "reflection-vs-hand.h"

#include "zq/date-time.h"
#include "zq/reflect.h"

#include <cstring>
#include <stdexcept>

using namespace std::chrono_literals;

namespace benchRecord {

// These names are the same texts that meteringTypeName and meteringTypeFrom use for each value.
enum class MeteringType { none = 0, consumption = 1, production = 2 };
ZQ_ENUM(MeteringType, "benchRecord::MeteringType", {MeteringType::none, "none"},
        {MeteringType::consumption, "consumption"}, {MeteringType::production, "production"})

struct Endpoint {
    std::string address;
    // handRead rejects any port outside 0..65535 through the round-trip check in readInt.
    std::uint16_t port = 0;
};
ZQ_REFLECT(Endpoint, address, port)

struct Tariff {
    std::string name;
    double energyWs = 0;
    double powerW = 0;
};
ZQ_REFLECT(Tariff, name, energyWs, powerW)

struct Reading {
    std::string id;
    std::int32_t slaveAddress = 0;
    MeteringType meteringType = MeteringType::none;
    // handWrite writes the time as text only when it is not the epoch.
    std::chrono::system_clock::time_point time;
    bool tariffFlag = false;
    double powerW = 0;
    double powerL1W = 0;
    double powerL2W = 0;
    double powerL3W = 0;
    double energyWs = 0;
    double energyExportWs = 0;
    std::vector<Tariff> tariffs;
    Endpoint source;
    // The period is written as seconds in a double: 1500ms becomes 1.5.
    std::chrono::nanoseconds period{};
    // Once set, the quality is written even when it is 0; only an empty optional is left out.
    std::optional<std::int32_t> quality;
    std::string model;
    std::string manufacturer;
    std::string serial;
    std::int64_t sequence = 0;
    std::uint32_t flags = 0;
};
ZQ_REFLECT(Reading, id, slaveAddress, meteringType, time, tariffFlag, powerW, powerL1W, powerL2W, powerL3W, energyWs,
           energyExportWs, tariffs, source, period, quality, model, manufacturer, serial, sequence, flags)

} // namespace benchRecord

namespace {

using benchRecord::Endpoint;
using benchRecord::MeteringType;
using benchRecord::Reading;
using benchRecord::Tariff;
using zqBench::addString;
using zqBench::member;
using zqBench::readString;

// Every member gets a non-zero value, so every key is written.
Reading sample() {
    Reading r;
    r.id = "meter-0001";
    r.slaveAddress = 17;
    r.meteringType = MeteringType::consumption;
    r.time = std::chrono::system_clock::time_point(1700000000123ms);
    r.tariffFlag = true;
    r.powerW = 1234.5;
    r.powerL1W = 400.25;
    r.powerL2W = 410.5;
    r.powerL3W = 423.75;
    r.energyWs = 987654321.0;
    r.energyExportWs = 12345.0;
    r.tariffs = {{"high", 5000000.5, 800.5}, {"low", 3000000.25, 434.0}};
    r.source = {"192.168.1.20", 502};
    r.period = 1500ms;
    r.quality = 3;
    r.model = "EM340";
    r.manufacturer = "Acme Meters";
    r.serial = "SN-778899";
    r.sequence = 123456789012;
    r.flags = 0x5a;
    return r;
}

// The hand-written counterpart: what a careful developer writes without the reflection.

const char* meteringTypeName(MeteringType type) {
    // None, and any value outside the enumeration, give "none".
    switch (type) {
    case MeteringType::consumption:
        return "consumption";
    case MeteringType::production:
        return "production";
    default:
        return "none";
    }
}

// An unknown name gives none, which handWrite leaves out, so it reads back as the default. The
// name must not be null.
MeteringType meteringTypeFrom(const char* name) {
    if (std::strcmp(name, "consumption") == 0)
        return MeteringType::consumption;
    if (std::strcmp(name, "production") == 0)
        return MeteringType::production;
    return MeteringType::none;
}

// Zero is left out. -0.0 also compares equal to 0 and is left out, while NaN is not equal to 0 and
// is written.
void addDouble(json_object* o, const char* key, double value) {
    if (value != 0)
        json_object_object_add(o, key, json_object_new_double(value));
}

// The parameter is int64 so every integer member fits without loss; zero is left out.
void addInt(json_object* o, const char* key, std::int64_t value) {
    if (value != 0)
        json_object_object_add(o, key, json_object_new_int64(value));
}

json_object* handWrite(const Reading& r) {
    json_object* o = json_object_new_object();
    addString(o, "id", r.id);
    addInt(o, "slaveAddress", r.slaveAddress);
    if (r.meteringType != MeteringType::none)
        json_object_object_add(o, "meteringType", json_object_new_string(meteringTypeName(r.meteringType)));
    // A reading stamped exactly at the epoch is left out and reads back as the default time.
    if (r.time.time_since_epoch().count() != 0)
        addString(o, "time", zq::toString(r.time));
    if (r.tariffFlag)
        json_object_object_add(o, "tariffFlag", json_object_new_boolean(1));
    addDouble(o, "powerW", r.powerW);
    addDouble(o, "powerL1W", r.powerL1W);
    addDouble(o, "powerL2W", r.powerL2W);
    addDouble(o, "powerL3W", r.powerL3W);
    addDouble(o, "energyWs", r.energyWs);
    addDouble(o, "energyExportWs", r.energyExportWs);
    if (!r.tariffs.empty()) {
        json_object* tariffs = json_object_new_array();
        for (const Tariff& t : r.tariffs) {
            json_object* to = json_object_new_object();
            addString(to, "name", t.name);
            addDouble(to, "energyWs", t.energyWs);
            addDouble(to, "powerW", t.powerW);
            json_object_array_add(tariffs, to);
        }
        json_object_object_add(o, "tariffs", tariffs);
    }
    // The source object is always written, as "source":{} when both of its members are empty.
    json_object* source = json_object_new_object();
    addString(source, "address", r.source.address);
    addInt(source, "port", r.source.port);
    json_object_object_add(o, "source", source);
    addDouble(o, "period", std::chrono::duration<double>(r.period).count());
    if (r.quality)
        json_object_object_add(o, "quality", json_object_new_int64(*r.quality));
    addString(o, "model", r.model);
    addString(o, "manufacturer", r.manufacturer);
    addString(o, "serial", r.serial);
    addInt(o, "sequence", r.sequence);
    addInt(o, "flags", r.flags);
    return o;
}

// Returns null for an absent key or a JSON null, and throws with the key for any non-number. Both
// int and double are accepted, so 800 can fill a double and 1.5 can be read as an integer.
json_object* number(json_object* o, const char* key) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(o, key, &value) || !value)
        return nullptr;
    if (!json_object_is_type(value, json_type_int) && !json_object_is_type(value, json_type_double))
        throw std::runtime_error(key);
    return value;
}

// When the key is absent, out keeps its earlier value.
void readDouble(json_object* o, const char* key, double& out) {
    if (json_object* v = number(o, key))
        out = json_object_get_double(v);
}

// The value is read as int64 and must survive a round trip through T. For example, port 70000
// becomes 4464 as uint16_t, which differs from 70000, so it throws. A flags value of -1 becomes
// 4294967295 as uint32_t and also throws.
template <class T>
void readInt(json_object* o, const char* key, T& out) {
    if (json_object* v = number(o, key)) {
        const std::int64_t value = json_object_get_int64(v);
        if (static_cast<std::int64_t>(static_cast<T>(value)) != value)
            throw std::runtime_error(key);
        out = static_cast<T>(value);
    }
}

// Mirrors handWrite. Members that are absent keep their defaults, so zeros left out on write read
// back equal.
Reading handRead(json_object* o) {
    Reading r;
    if (!json_object_is_type(o, json_type_object))
        throw std::runtime_error("object");
    readString(o, "id", r.id);
    readInt(o, "slaveAddress", r.slaveAddress);
    if (json_object* v = member(o, "meteringType", json_type_string))
        r.meteringType = meteringTypeFrom(json_object_get_string(v));
    if (json_object* v = member(o, "time", json_type_string))
        r.time = zq::toDateTime(json_object_get_string(v));
    if (json_object* v = member(o, "tariffFlag", json_type_boolean))
        r.tariffFlag = json_object_get_boolean(v);
    readDouble(o, "powerW", r.powerW);
    readDouble(o, "powerL1W", r.powerL1W);
    readDouble(o, "powerL2W", r.powerL2W);
    readDouble(o, "powerL3W", r.powerL3W);
    readDouble(o, "energyWs", r.energyWs);
    readDouble(o, "energyExportWs", r.energyExportWs);
    // Each element is read as a tariff in array order. The array is reserved to its length first.
    if (json_object* tariffs = member(o, "tariffs", json_type_array)) {
        const std::size_t n = json_object_array_length(tariffs);
        r.tariffs.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            json_object* to = json_object_array_get_idx(tariffs, i);
            Tariff t;
            readString(to, "name", t.name);
            readDouble(to, "energyWs", t.energyWs);
            readDouble(to, "powerW", t.powerW);
            r.tariffs.push_back(std::move(t));
        }
    }
    // Without a source, both of its members stay empty.
    if (json_object* source = member(o, "source", json_type_object)) {
        readString(source, "address", r.source.address);
        readInt(source, "port", r.source.port);
    }
    // duration_cast truncates toward zero: 1.5 seconds becomes 1500000000ns.
    if (json_object* v = number(o, "period"))
        r.period = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(json_object_get_double(v)));
    // The quality is looked up twice. number checks that it is present, and readInt reads it again
    // with the int32 range check. v is used only for that check.
    if (json_object* v = number(o, "quality")) {
        std::int32_t quality = 0;
        readInt(o, "quality", quality);
        (void)v;
        r.quality = quality;
    }
    readString(o, "model", r.model);
    readString(o, "manufacturer", r.manufacturer);
    readString(o, "serial", r.serial);
    readInt(o, "sequence", r.sequence);
    readInt(o, "flags", r.flags);
    return r;
}

// The registration runs during static initialisation.
const bool registered = zqBench::registerReflectionVsHand<Reading>(sample, handWrite, handRead);

} // namespace
