#include "zq-net/message-mask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* text;
    const char* shown;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.text; }

class MaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, ShowsTextWithSecretsMasked) { EXPECT_EQ(GetParam().shown, zqNet::maskSecrets(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskTest,
    testing::Values(
        MaskCase{R"({"authenticate":{"apartmentId":"a1","secret":"S3cr3t"}})",
                 R"({"authenticate":{"apartmentId":"a1","secret":"***"}})"},
        MaskCase{R"({"secret":"x","list":[{"secret":"y"},{"deeper":{"secret":"z/1"}}]})",
                 R"({"secret":"***","list":[{"secret":"***"},{"deeper":{"secret":"***"}}]})"},
        // only string values are secrets; nothing to mask leaves the text exactly as it was
        MaskCase{R"({ "secret": 42, "a/b": "c" })", R"({ "secret": 42, "a/b": "c" })"},
        MaskCase{R"({"Secret":"x"})", R"({"Secret":"x"})"},
        // not a JSON object: unchanged
        MaskCase{R"([{"secret":"x"}])", R"([{"secret":"x"}])"}, MaskCase{"plain text", "plain text"},
        MaskCase{"", ""}, MaskCase{R"({"secret":"unterminated)", R"({"secret":"unterminated)"}));

TEST(MaskTest, DeepNestingDoesNotHideASecret) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += R"({"a":)";
    text += R"({"secret":"S3cr3t"})";
    text += std::string(40, '}');
    EXPECT_EQ(std::string::npos, zqNet::maskSecrets(text).find("S3cr3t"));
}

} // namespace
