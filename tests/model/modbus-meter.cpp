/*
 * Tests the Modbus meter records: a meter type with its register list, an attached meter, a serial
 * port and a single register. Round trips and expected texts show that zero or empty members are
 * left out. A default register still writes scaleValue 1.0 and registerType holding. Because of
 * this, a scale of zero or a non-finite scale, or register type none, reads back as those
 * defaults. Numbers are narrowed on reading: address to 0..65535, length to 0..255, slaveAddress
 * to a 32-bit int. Out-of-range values fail with a message giving the narrowed and the original
 * value. Equality and printing are checked member by member.
 */
#include "model/modbus-meter.h"

#include "model-test.h"

#include "support/log-capture.h"

#include <cmath>
#include <limits>

using namespace zqModel;
using namespace modelTest;

namespace {

// The two registers sit at the edges: the highest address 65535, the longest length 255, and a
// negative scale.
ElectricityMeterConfig meterType() {
    ElectricityMeterConfig config;
    config.id = "sdm630";
    // The quotes are escaped in the written JSON and appear bare when printed.
    config.displayName = "SDM \"630\"";
    config.model = "SDM630";
    config.manufacturer = "Acme";
    config.registers = {
        {30001, ModbusFieldType::powerImport, ModbusDataType::float32, 2, 0.5f, ModbusRegisterType::input},
        {65535, ModbusFieldType::serial, ModbusDataType::ascii, 255, -2.0f, ModbusRegisterType::holding},
    };
    return config;
}

ModbusMeter attachedMeter() {
    ModbusMeter meter;
    meter.id = MeteringId("m-1");
    meter.configId = "sdm630";
    meter.model = "SDM630";
    meter.manufacturer = "Acme";
    meter.serial = "0042";
    meter.name = "Garage";
    meter.tariffEnabled = true;
    meter.isGlobal = true;
    // The lowest 32-bit int, spelled this way because 2147483648 alone is not an int literal; it
    // round-trips as -2147483648.
    meter.slaveAddress = -2147483647 - 1;
    meter.application = MeterApplication::wallbox;
    return meter;
}

TEST(ModbusMeterRecords, RoundTrip) {
    const ElectricityMeterConfig config = meterType();
    EXPECT_EQ(written(config),
              R"({"id":"sdm630","displayName":"SDM \"630\"","model":"SDM630","manufacturer":"Acme","registers":[)"
              R"({"address":30001,"fieldType":"powerImport","modbusDataType":"float32","length":2,"scaleValue":0.5,)"
              R"("registerType":"input"},{"address":65535,"fieldType":"serial","modbusDataType":"ascii","length":255,)"
              R"("scaleValue":-2.0,"registerType":"holding"}]})");
    EXPECT_EQ(read<ElectricityMeterConfig>(written(config)), config);

    const ModbusMeter meter = attachedMeter();
    EXPECT_EQ(written(meter), R"({"id":"m-1","configId":"sdm630","model":"SDM630","manufacturer":"Acme",)"
                              R"("serial":"0042","name":"Garage","tariffEnabled":true,"isGlobal":true,)"
                              R"("slaveAddress":-2147483648,"application":"wallbox"})");
    EXPECT_EQ(read<ModbusMeter>(written(meter)), meter);

    // Members in order are serialDevice, baudRate, parity, dataBits, stopBits.
    const SerialPortConfig port{"/dev/ttymxc2", BaudRateType::baud115200, Parity::none, DataBits::bits8,
                                StopBits::bits1};
    // The writer escapes "/" as "\/".
    EXPECT_EQ(written(port), R"({"serialDevice":"\/dev\/ttymxc2","baudRate":"baud115200","parity":"none",)"
                             R"("dataBits":"bits8","stopBits":"bits1"})");
    EXPECT_EQ(read<SerialPortConfig>(written(port)), port);
}

TEST(ModbusMeterRecords, DefaultsAndWhatIsLeftOut) {
    // A default register writes its own defaults that differ from zero, and nothing else.
    EXPECT_EQ(written(ModbusRegister{}), R"({"scaleValue":1.0,"registerType":"holding"})");
    EXPECT_EQ(written(SerialPortConfig{}), "{}");
    EXPECT_EQ(written(ModbusMeter{}), "{}");
    EXPECT_EQ(written(ElectricityMeterConfig{}), "{}");
    EXPECT_EQ(printed(SerialPortConfig{}), "{}");

    // null, an empty object, and null members plus an unknown key all read as the default
    // register.
    for (const char* json : {"null", "{}", R"({"scaleValue":null,"registerType":null,"other":1})"}) {
        const ModbusRegister reg = read<ModbusRegister>(json);
        EXPECT_EQ(reg, ModbusRegister{}) << json;
        EXPECT_EQ(reg.scaleValue, 1.0f);
        EXPECT_EQ(reg.registerType, ModbusRegisterType::holding);
    }

    // A null element is a default register; an empty or missing list is an empty map.
    EXPECT_EQ(read<ElectricityMeterConfig>(R"({"registers":[null]})").registers, std::vector<ModbusRegister>(1));
    // An empty list and a null list both read as no registers.
    EXPECT_TRUE(read<ElectricityMeterConfig>(R"({"registers":[]})").registers.empty());
    EXPECT_TRUE(read<ElectricityMeterConfig>(R"({"registers":null})").registers.empty());
}

TEST(ModbusMeterRecords, LossesOfTheRoundTrip) {
    struct Case {
        const char* name;
        ModbusRegister written;
        ModbusRegister readBack;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"register type none reads as holding", {1, {}, {}, 0, 1.0f, ModbusRegisterType::none}, {1}},
        {"scale 0 reads as 1", {1, {}, {}, 0, 0.0f}, {1}},
        {"scale -0 reads as 1", {1, {}, {}, 0, -0.0f}, {1}},
        {"NaN scale reads as 1", {1, {}, {}, 0, nan}, {1}},
        {"infinite scale reads as 1", {1, {}, {}, 0, -inf}, {1}},
        {"unlisted enum value reads as 0", {1, static_cast<ModbusFieldType>(99)}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read<ModbusRegister>(written(c.written)), c.readBack);
    }
    EXPECT_EQ(written(ModbusRegister{1, {}, {}, 0, nan}), R"({"address":1,"scaleValue":null,"registerType":"holding"})");
    EXPECT_EQ(written(ModbusRegister{1, static_cast<ModbusFieldType>(99)}),
              R"({"address":1,"fieldType":"","scaleValue":1.0,"registerType":"holding"})");

    // uninitilzed is left out, none is written.
    EXPECT_EQ(written(SerialPortConfig{"", {}, Parity::none}), R"({"parity":"none"})");
    EXPECT_EQ(read<SerialPortConfig>(R"({"parity":"none"})").parity, Parity::none);
}

TEST(ModbusMeterRecords, NumberConversions) {
    EXPECT_EQ(read<ModbusRegister>(R"({"address":65535})").address, 65535);
    EXPECT_EQ(read<ModbusRegister>(R"({"address":"40001"})").address, 40001);
    // A fractional address is truncated, so 40001.7 gives 40001.
    EXPECT_EQ(read<ModbusRegister>(R"({"address":40001.7})").address, 40001);
    EXPECT_EQ(read<ModbusRegister>(R"({"length":255})").length, 255);
    EXPECT_EQ(read<ModbusRegister>(R"({"scaleValue":"0.25"})").scaleValue, 0.25f);
    EXPECT_EQ(read<ModbusRegister>(R"({"scaleValue":0})").scaleValue, 0.0f);
    EXPECT_EQ(read<ModbusMeter>(R"({"slaveAddress":2147483647})").slaveAddress, 2147483647);

    zqTest::LogCapture capture;
    captureEnumDebug(capture);
    // Upper-case "NONE" is unknown and gives the zero value uninitilzed, not none.
    EXPECT_EQ(read<SerialPortConfig>(R"({"parity":"NONE"})").parity, Parity::uninitilzed);
    // The debug line names the member being read.
    EXPECT_EQ(capture.count("Unknown ::zqModel::Parity enum option. value:NONE"), 1u);
    EXPECT_EQ(capture.count("/ parity"), 1u);
}

TEST(ModbusMeterRecords, ReaderFailures) {
    const char* narrowing = "Narrowing error. t:";
    const char* number = "Expecting json number / string. type:";
    struct Case {
        std::string failure;
        const char* message;
        const char* path;
    };
    const std::vector<Case> cases = {
        {readFailure<ModbusRegister>(R"({"address":65536})"), "Narrowing error. t:0 u:65536 condition:", "/ address"},
        {readFailure<ModbusRegister>(R"({"address":-1})"), "Narrowing error. t:65535 u:-1 condition:", "/ address"},
        {readFailure<ModbusRegister>(R"({"length":256})"), "Narrowing error. t:0 u:256 condition:", "/ length"},
        {readFailure<ModbusMeter>(R"({"slaveAddress":2147483648})"), narrowing, "/ slaveAddress"},
        {readFailure<ModbusMeter>(R"({"slaveAddress":true})"), number, "/ slaveAddress"},
        {readFailure<ModbusMeter>(R"({"tariffEnabled":1})"), "Expecting json boolen. type:", "/ tariffEnabled"},
        {readFailure<ModbusMeter>(R"({"serial":12345})"), "Expecting json string type:", "/ serial"},
        {readFailure<ModbusMeter>(R"({"id":["m"]})"), "Expecting json string type:", "/ id"},
        {readFailure<SerialPortConfig>(R"({"parity":1})"), "Expecting json string. jsonType:", "/ parity"},
        {readFailure<ElectricityMeterConfig>(R"({"registers":{}})"), "Expecting json array. jsonType:",
         "/ registers"},
        {readFailure<ModbusRegister>(R"({"scaleValue":[]})"), number, "/ scaleValue"},
        {readFailure<ModbusRegister>("[]"), "Expecting json object. jsonType:", ""},
        {readFailure<ElectricityMeterConfig>(R"({"registers":[{},{},{"length":-3}]})"), narrowing,
         "/ length / 2 / registers"},
        {readFailure<ElectricityMeterConfig>(R"({"registers":[{},{},7]})"), "Expecting json object.",
         "/ 2 / registers"},
    };
    for (const Case& c : cases)
        EXPECT_THAT(c.failure, FailsWith(c.message, c.path));
    EXPECT_THAT(readFailure<ModbusRegister>(R"({"address":65536})"),
                testing::HasSubstr("condition:static_cast<U>(t) == u && (t < 0) == (u < 0) "));
}

TEST(ModbusMeterRecords, Equality) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ModbusRegister withNan{1, {}, {}, 0, nan};
    EXPECT_NE(withNan, withNan);
    EXPECT_FALSE(withNan == withNan);
    // Scales compare with float ==, so 0.0 equals -0.0 and NaN equals nothing.
    EXPECT_EQ((ModbusRegister{1, {}, {}, 0, 0.0f}), (ModbusRegister{1, {}, {}, 0, -0.0f}));

    ElectricityMeterConfig a = meterType();
    ElectricityMeterConfig b = a;
    EXPECT_EQ(a, b);
    // Register order counts in equality.
    std::swap(b.registers[0], b.registers[1]);
    EXPECT_NE(a, b);

    // Every member counts.
    const ModbusMeter meter = attachedMeter();
    // Each lambda changes one member of a copy, and each change must break equality.
    for (auto change : std::vector<void (*)(ModbusMeter&)>{
             [](ModbusMeter& m) { m.id = MeteringId("m-2"); }, [](ModbusMeter& m) { m.name += "x"; },
             [](ModbusMeter& m) { m.isGlobal = false; }, [](ModbusMeter& m) { m.slaveAddress = 0; },
             [](ModbusMeter& m) { m.application = MeterApplication::solar; }}) {
        ModbusMeter other = meter;
        change(other);
        EXPECT_NE(meter, other);
        EXPECT_FALSE(meter == other);
    }
    SerialPortConfig port{"/dev/ttymxc2", BaudRateType::baud9600};
    SerialPortConfig changed = port;
    changed.stopBits = StopBits::bits2;
    EXPECT_NE(port, changed);
}

TEST(ModbusMeterRecords, Printed) {
    // Printing leaves strings bare, even with their embedded quotes, and shows -2.0 as -2.
    EXPECT_EQ(printed(meterType()),
              R"({"id":sdm630,"displayName":SDM "630","model":SDM630,"manufacturer":Acme,"registers":[)"
              R"({"address":30001,"fieldType":powerImport,"modbusDataType":float32,"length":2,"scaleValue":0.5,)"
              R"("registerType":input},{"address":65535,"fieldType":serial,"modbusDataType":ascii,"length":255,)"
              R"("scaleValue":-2,"registerType":holding}]})");
    EXPECT_EQ(printed(attachedMeter()),
              R"({"id":m-1,"configId":sdm630,"model":SDM630,"manufacturer":Acme,"serial":0042,"name":Garage,)"
              R"("tariffEnabled":1,"isGlobal":1,"slaveAddress":-2147483648,"application":wallbox})");
    // Floats print with six significant digits and infinity as inf, while writing would give null.
    EXPECT_EQ(printed(ModbusRegister{7, {}, {}, 0, 1.0f / 3}), R"({"address":7,"scaleValue":0.333333,"registerType":holding})");
    EXPECT_EQ(printed(ModbusRegister{7, {}, {}, 0, std::numeric_limits<float>::infinity()}),
              R"({"address":7,"scaleValue":inf,"registerType":holding})");
    // zq::str on a record gives the printed form, with only the non-default members.
    EXPECT_EQ(zq::str(SerialPortConfig{"", BaudRateType::baud9600}), R"({"baudRate":baud9600})");
}

} // namespace
