/*
 * Tests Metering records and their origin, a variant whose alternative is chosen on reading by its
 * "type" text. On writing, that text must equal the alternative's own name. The tests check a
 * round trip through every origin and the loss of time below a millisecond. They check which
 * defaults are written or printed, and that an unknown type text or a non-object reads as an empty
 * origin without error. A non-string type fails. The tests also cover how slaveAddress is narrowed
 * to 0..255, the innermost-first error paths, and that every member takes part in equality.
 */
#include "model/metering.h"

#include "model-test.h"

#include "zq/date-time.h"

using namespace zqModel;
using namespace modelTest;
using namespace std::chrono_literals;
using testing::StartsWith;

namespace {

// Reads a MeteringOrigin directly from JSON text rather than as a member, so failures report an
// empty path.
MeteringOrigin readOrigin(const char* json) {
    return zq::fromJson<MeteringOrigin>(json);
}

// Baseline used by later tests: an energy metering whose Modbus origin sets only its type and
// slaveAddress 3.
Metering modbusMetering() {
    Metering metering;
    metering.id = MeteringId("m1");
    metering.type = MeteringType::energyMetering;
    metering.attributes.unit = "Wh";
    // Member order is type, isGlobal, slaveAddress, serialNumber, application, as the later
    // comparisons show.
    metering.attributes.origin = ModbusMeteringOrigin{"modbus", false, 3, "", ""};
    return metering;
}

TEST(Meterings, RoundTripOfEveryOrigin) {
    // An empty variant followed by one record of each of the four alternatives.
    const std::vector<MeteringOrigin> origins = {
        MeteringOrigin{},
        ApartmentMeteringOrigin{},
        ControllerMeteringOrigin{"controller", ControllerId("c-7")},
        OpenMeteringSystemOrigin{"openMeteringSystem", "E0042"},
        ModbusMeteringOrigin{"modbus", true, 255, "S1", "solar"},
    };
    Meterings all;
    for (std::size_t i = 0; i < origins.size(); ++i) {
        Metering metering;
        metering.id = MeteringId("m" + std::to_string(i));
        // i * 4 picks types 0, 4, 8, 12 and 16: none, powerProducedMetering,
        // energyConsumedTariff4Metering, energyProducedTariff2Metering and
        // energyProducedTariff6Metering.
        metering.type = static_cast<MeteringType>(i * 4);
        metering.lastChanged = at("2024-05-06T07:08:09.123Z");
        metering.attributes = {"kWh", "tech " + std::to_string(i), origins[i]};
        all.meterings.push_back(metering);
    }
    // A default Metering writes nothing and appears as {} at the end of the list.
    all.meterings.push_back(Metering{});
    const std::string json = written(all);
    // m0 has neither type nor origin keys, because type none and an empty variant are both left
    // out.
    EXPECT_EQ(json,
              R"({"meterings":[)"
              R"({"id":"m0","lastChanged":"2024-05-06T07:08:09.123Z","attributes":{"unit":"kWh","technicalName":"tech 0"}},)"
              R"({"id":"m1","type":"powerProducedMetering","lastChanged":"2024-05-06T07:08:09.123Z","attributes":)"
              R"({"unit":"kWh","technicalName":"tech 1","origin":{"type":"apartment"}}},)"
              R"({"id":"m2","type":"energyConsumedTariff4Metering","lastChanged":"2024-05-06T07:08:09.123Z",)"
              R"("attributes":{"unit":"kWh","technicalName":"tech 2","origin":{"type":"controller","id":"c-7"}}},)"
              R"({"id":"m3","type":"energyProducedTariff2Metering","lastChanged":"2024-05-06T07:08:09.123Z",)"
              R"("attributes":{"unit":"kWh","technicalName":"tech 3","origin":)"
              R"({"type":"openMeteringSystem","serialNumber":"E0042"}}},)"
              R"({"id":"m4","type":"energyProducedTariff6Metering","lastChanged":"2024-05-06T07:08:09.123Z",)"
              R"("attributes":{"unit":"kWh","technicalName":"tech 4","origin":{"type":"modbus","isGlobal":true,)"
              R"("slaveAddress":255,"serialNumber":"S1","application":"solar"}}},{}]})");
    EXPECT_EQ(read<Meterings>(json), all);
}

TEST(Meterings, TimesBelowAMillisecondAreLost) {
    Metering metering = modbusMetering();
    // 456789ns lies below the millisecond that writing keeps.
    metering.lastChanged = at("2024-05-06T07:08:09.123Z") + 456789ns;
    const Metering readBack = read<Metering>(written(metering));
    EXPECT_NE(readBack, metering);
    // Printing also shows only milliseconds, so the lost part is invisible there.
    EXPECT_EQ(printed(readBack), printed(metering));
    metering.lastChanged = at("2024-05-06T07:08:09.123Z");
    // Once the original is truncated to the same millisecond, the two compare equal.
    EXPECT_EQ(readBack, metering);
}

TEST(Meterings, DefaultsAndPrinting) {
    EXPECT_EQ(written(Metering{}), "{}");
    EXPECT_EQ(printed(Metering{}), "{}");
    EXPECT_EQ(written(Meterings{}), "{}");
    EXPECT_EQ(printed(Meterings{}), "{}");
    EXPECT_TRUE(read<Meterings>("null").meterings.empty());
    EXPECT_EQ(written(MeteringAttributes{"Wh", "", {}}), R"({"unit":"Wh"})");
    // An empty Modbus origin still writes its non-empty type; the origin key appears whenever the
    // variant holds an alternative.
    EXPECT_EQ(written(MeteringAttributes{"", "", ModbusMeteringOrigin{}}), R"({"origin":{"type":"modbus"}})");
    // A record's own non-empty type default is written.
    EXPECT_EQ(written(ApartmentMeteringOrigin{}), R"({"type":"apartment"})");
    EXPECT_EQ(read<ApartmentMeteringOrigin>("{}").type, "apartment");
    // Both {} and null read as the record's default type text.
    EXPECT_EQ(read<ControllerMeteringOrigin>("null").type, "controller");

    // Printing puts the alternative's index before the record, 4 for the Modbus origin here.
    EXPECT_EQ(printed(modbusMetering()),
              R"({"id":m1,"type":energyMetering,"attributes":{"unit":Wh,"origin":{4:{"type":modbus,"slaveAddress":3}}}})");
    Metering timed = modbusMetering();
    timed.lastChanged = at("2024-05-06T07:08:09.123Z");
    // isGlobal true is printed as 1 and slaveAddress 0 is left out.
    timed.attributes.origin = ModbusMeteringOrigin{"modbus", true, 0, "", ""};
    EXPECT_EQ(printed(Meterings{{timed, Metering{}}}),
              R"({"meterings":[{"id":m1,"type":energyMetering,"lastChanged":2024-05-06T07:08:09.123Z,)"
              R"("attributes":{"unit":Wh,"origin":{4:{"type":modbus,"isGlobal":1}}}},{}]})");
    EXPECT_EQ(printed(ControllerMeteringOrigin{"controller", ControllerId("c")}), R"({"type":controller,"id":c})");
}

TEST(Meterings, OriginIsChosenByItsTypeText) {
    // Keys may come in any order; missing serialNumber and application read as empty strings.
    const MeteringOrigin modbus = readOrigin(R"({"type":"modbus","slaveAddress":7,"isGlobal":true})");
    ASSERT_TRUE(std::holds_alternative<ModbusMeteringOrigin>(modbus));
    EXPECT_EQ(std::get<ModbusMeteringOrigin>(modbus), (ModbusMeteringOrigin{"modbus", true, 7, "", ""}));
    EXPECT_EQ(readOrigin(R"({"type":"apartment"})"), MeteringOrigin(ApartmentMeteringOrigin{}));
    EXPECT_EQ(readOrigin(R"({"type":"controller","id":"c"})"),
              MeteringOrigin(ControllerMeteringOrigin{"controller", ControllerId("c")}));
    EXPECT_EQ(readOrigin(R"({"type":"openMeteringSystem","serialNumber":"x"})"),
              MeteringOrigin(OpenMeteringSystemOrigin{"openMeteringSystem", "x"}));

    // No origin, and no error, for every type text that names no alternative and every non-object.
    for (const char* json : {R"({"type":"Modbus","slaveAddress":7})", R"({"type":""})", R"({"type":" modbus"})", "{}",
                             R"({"serialNumber":"S"})", R"({"type":null})", R"("modbus")", "12", "[1]", "false",
                             "null"}) {
        EXPECT_EQ(readOrigin(json), MeteringOrigin{}) << json;
        EXPECT_EQ(read<MeteringAttributes>(std::string(R"({"origin":)") + json + "}").origin, MeteringOrigin{});
    }
    // A type that is not a string fails instead of falling back, and the path is empty because
    // readOrigin reads at the top level.
    EXPECT_THAT(zqTest::failureOf([] { readOrigin(R"({"type":5})"); }),
                FailsWith("Expecting json string type:3 condition:type == json_type_string ", ""));
    // The origin's type is looked at without a context of its own.
    EXPECT_THAT(readFailure<MeteringAttributes>(R"({"origin":{"type":5}})"),
                testing::MatchesRegex("Expecting json string type:3 .*\\.cpp:[0-9]+ / origin"));
}

TEST(Meterings, SlaveAddressConversions) {
    // Builds a Modbus origin text with the given raw JSON for slaveAddress and returns the value
    // read.
    auto slave = [](const char* value) {
        return std::get<ModbusMeteringOrigin>(readOrigin((std::string(R"({"type":"modbus","slaveAddress":)") + value + "}").c_str()))
            .slaveAddress;
    };
    EXPECT_EQ(slave("255"), 255);
    // A numeric string is accepted, and a fraction is truncated, so 7.9 gives 7.
    EXPECT_EQ(slave("\"12\""), 12);
    EXPECT_EQ(slave("7.9"), 7);
    // t is the narrowed result and u the value read; 256 narrows to 0 and -1 to 255, and neither
    // converts back to u, so both fail.
    EXPECT_THAT(zqTest::failureOf([&] { slave("256"); }), FailsWith("Narrowing error. t:0 u:256 condition:", "/ slaveAddress"));
    EXPECT_THAT(zqTest::failureOf([&] { slave("-1"); }), FailsWith("Narrowing error. t:255 u:-1 condition:", "/ slaveAddress"));
}

TEST(Meterings, ReaderFailures) {
    struct Case {
        std::string failure;
        const char* message;
        const char* path;
    };
    const std::vector<Case> cases = {
        {readFailure<Meterings>(R"({"meterings":[{},{"attributes":{"origin":{"type":"modbus","slaveAddress":300}}}]})"),
         "Narrowing error. t:44 u:300 condition:", "/ slaveAddress / origin / attributes / 1 / meterings"},
        {readFailure<Metering>(R"({"attributes":{"origin":{"type":"modbus","isGlobal":1}}})"),
         "Expecting json boolen. type:3 condition:type == json_type_boolean ", "/ isGlobal / origin / attributes"},
        {readFailure<Metering>(R"({"type":3})"), "Expecting json string. jsonType:3 condition:jsonType == json_type_string ",
         "/ type"},
        {readFailure<Metering>(R"({"lastChanged":3})"), "Expecting json string type:3", "/ lastChanged"},
        {readFailure<Metering>(R"({"lastChanged":"2024-05-06 07:08:09"})"),
         "Expecting DateTime in format 2009-01-02T09:00:00[.000]Z", "/ lastChanged"},
        {readFailure<Metering>(R"({"id":{}})"), "Expecting json string type:4", "/ id"},
        {readFailure<Metering>(R"({"attributes":"x"})"), "Expecting json object. jsonType:6", "/ attributes"},
        {readFailure<Meterings>(R"({"meterings":{}})"), "Expecting json array. jsonType:4", "/ meterings"},
        {readFailure<ControllerMeteringOrigin>(R"({"id":1})"), "Expecting json string type:3", "/ id"},
        {readFailure<ModbusMeteringOrigin>("[]"), "Expecting json object. jsonType:5", ""},
        {readFailure<OpenMeteringSystemOrigin>(R"({"serialNumber":false})"), "Expecting json string type:1",
         "/ serialNumber"},
    };
    for (const Case& c : cases)
        EXPECT_THAT(c.failure, FailsWith(c.message, c.path));

    // The metering type is lenient.
    EXPECT_EQ(read<Metering>(R"({"type":"energyMetering"})").type, MeteringType::energyMetering);
    EXPECT_EQ(read<Metering>(R"({"type":"energy"})").type, MeteringType::none);
    // A null element reads as a default Metering.
    const Meterings two = read<Meterings>(R"({"meterings":[null,{"id":"a"}]})");
    ASSERT_EQ(two.meterings.size(), 2u);
    EXPECT_EQ(two.meterings[0], Metering{});
    EXPECT_EQ(two.meterings[1].id, MeteringId("a"));
}

TEST(Meterings, WritingAnOriginWhoseTypeIsNotItsName) {
    // Read on its own, without the variant, the record accepts any type text.
    const ApartmentMeteringOrigin renamed = read<ApartmentMeteringOrigin>(R"({"type":"x"})");
    EXPECT_EQ(renamed.type, "x");
    const char* message = "Invalid alternative value for given altenative type ";
    // Writing the variant checks that the record's type text equals its alternative's name, so "x"
    // fails against apartment.
    EXPECT_THAT(zqTest::failureOf([&] { zq::toJsonFragment(MeteringOrigin(renamed)); }),
                FailsWith(std::string(message) +
                              "traitAlternative:apartment alternative:x condition:traitAlternative == alternative ",
                          ""));
    Metering metering;
    // An empty type fails the same check, and the path shows it is element 1 of meterings.
    metering.attributes.origin = ControllerMeteringOrigin{"", ControllerId("c")};
    EXPECT_THAT(zqTest::failureOf([&] { zq::toJsonFragment(Meterings{{Metering{}, metering}}); }),
                FailsWith(std::string(message) +
                              "traitAlternative:controller alternative: condition:traitAlternative == alternative ",
                          "/ origin / attributes / 1 / meterings"));
}

TEST(Meterings, Equality) {
    const Metering metering = modbusMetering();
    EXPECT_EQ(metering, modbusMetering());
    // Each lambda changes one member of a copy, down into the origin's fields and its type text's
    // case, and each change must break equality.
    for (auto change : std::vector<void (*)(Metering&)>{
             [](Metering& m) { m.id = MeteringId("m2"); },
             [](Metering& m) { m.type = MeteringType::powerMetering; },
             [](Metering& m) { m.lastChanged += 1ns; },
             [](Metering& m) { m.attributes.technicalName = "t"; },
             [](Metering& m) { m.attributes.origin = MeteringOrigin{}; },
             [](Metering& m) { m.attributes.origin = OpenMeteringSystemOrigin{}; },
             [](Metering& m) { std::get<ModbusMeteringOrigin>(m.attributes.origin).application = "a"; },
             [](Metering& m) { std::get<ModbusMeteringOrigin>(m.attributes.origin).type = "Modbus"; },
         }) {
        Metering other = metering;
        change(other);
        EXPECT_NE(metering, other);
        EXPECT_FALSE(metering == other);
    }
    EXPECT_NE(ControllerMeteringOrigin{}, (ControllerMeteringOrigin{"controller", ControllerId("c")}));
    // The same two records in a different order are unequal.
    EXPECT_NE((Meterings{{metering, Metering{}}}), (Meterings{{Metering{}, metering}}));
}

} // namespace
