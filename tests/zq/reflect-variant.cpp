/*
 * Tests how zq reflection reads, writes and prints a std::variant of reflected records. On
 * reading, the record's type member picks the alternative whose alternativeName matches it
 * exactly; anything else gives the empty monostate. On writing, the held record is emitted with no
 * wrapper, and monostate is emitted as null. A type text that disagrees with the held alternative
 * makes writing fail. Home nests such variants as a member and in a vector, so the failure texts
 * show member paths.
 */
#include "zq/reflect.h"

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using testing::HasSubstr;
using testing::StartsWith;

namespace variantTest {

// Each alternative carries a static alternativeName. Reading matches it against the JSON type
// member, and writing compares it with the instance's type member.
struct Cat {
    static constexpr const char* alternativeName = "cat";
    std::string type = alternativeName;
    int lives = 0;
};
ZQ_REFLECT(Cat, type, lives)

struct Dog {
    static constexpr const char* alternativeName = "dog";
    std::string type = alternativeName;
    std::string name;
};
ZQ_REFLECT(Dog, type, name)

using Pet = std::variant<std::monostate, Cat, Dog>;

struct Home {
    Pet pet;
    std::vector<Pet> pets;
};
ZQ_REFLECT(Home, pet, pets)

} // namespace variantTest

namespace {

using namespace variantTest;
using zqTest::failureOf;

Pet readPet(const char* json) {
    return zq::fromJson<Pet>(json);
}

TEST(ReflectVariant, ChoosesTheAlternativeByItsTypeText) {
    // The dog input ignores the extra lives member. The cat input shows that a numeric member can
    // also be read from a string, "7" becoming 7.
    EXPECT_EQ(readPet(R"({"type":"dog","name":"Rex","lives":3})"), Pet(Dog{"dog", "Rex"}));
    EXPECT_EQ(readPet(R"({"type":"cat","lives":"7"})"), Pet(Cat{"cat", 7}));
    // No alternative without error: another text, case or blanks, no type, null, no object.
    for (const char* json : {R"({"type":"Dog","name":"Rex"})", R"({"type":"dog "})", R"({"type":""})", "{}",
                             R"({"name":"Rex"})", R"({"type":null})", "null", R"("dog")", "5", "[]", "true"}) {
        EXPECT_EQ(readPet(json), Pet{}) << json;
    }
    // A type member that exists but is not a string fails, rather than falling back to monostate
    // like the cases above.
    EXPECT_THAT(failureOf([] { readPet(R"({"type":5})"); }),
                StartsWith("Expecting json string type:3 condition:type == json_type_string "));
    // A failure inside the chosen record names its member.
    EXPECT_THAT(failureOf([] { zq::fromJson<Home>(R"({"pets":[null,{"type":"cat","lives":[]}]})"); }),
                testing::EndsWith("/ lives / 1 / pets"));
}

TEST(ReflectVariant, WritesTheHeldRecordWithoutWrapper) {
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Pet(Dog{"dog", "Rex"}))), R"({"type":"dog","name":"Rex"})");
    EXPECT_EQ(zq::toJsonFragment(Pet{}), nullptr);
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(Home{})), "{}");
    const Home home{Cat{}, {Pet{}, Dog{}}};
    EXPECT_EQ(zq::toJson(zq::toJsonFragment(home)), R"({"pet":{"type":"cat"},"pets":[null,{"type":"dog"}]})");
    EXPECT_EQ(zq::fromJson<Home>(zq::toJson(zq::toJsonFragment(home)).c_str()), home);

    std::ostringstream os;
    os << Home{Dog{"dog", "Rex"}, {Pet{}, Cat{"cat", 2}}};
    // Printing marks each variant with its held index: 0 for monostate, with nothing after the
    // colon. Strings inside the records print unquoted.
    EXPECT_EQ(os.str(), R"({"pet":{2:{"type":dog,"name":Rex}},"pets":[{0:},{1:{"type":cat,"lives":2}}]})");
}

TEST(ReflectVariant, RefusesATypeTextThatIsNotTheAlternativesName) {
    const std::string prefix = "Invalid alternative value for given altenative type traitAlternative:dog ";
    // Writing checks the record's type member against its alternative's name, so a Dog whose type
    // says cat, or is empty, cannot be written.
    EXPECT_THAT(failureOf([] { zq::toJsonFragment(Pet(Dog{"cat", ""})); }),
                StartsWith(prefix + "alternative:cat condition:traitAlternative == alternative "));
    EXPECT_THAT(failureOf([] { zq::toJsonFragment(Pet(Dog{"", ""})); }),
                StartsWith(prefix + "alternative: condition:traitAlternative == alternative "));
    // Inside a record the failure names the member and no fragment comes out.
    EXPECT_THAT(failureOf([] { zq::toJsonFragment(Home{{}, {Dog{"x", ""}}}); }), HasSubstr("/ 0 / pets"));
}

} // namespace
