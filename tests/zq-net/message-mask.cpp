#include "zq-net/message-mask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    std::string text;
    std::string shown;
};

// Names a failing case by its input text.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.text; }

class MaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, ShowsTextWithSecretsMasked) { EXPECT_EQ(GetParam().shown, zqNet::maskSecrets(GetParam().text)); }

// A "secret" that is a number, an array element or part of another string's text is not masked,
// and neither is "Secret".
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
        // not one JSON object: the text as it is, but for the values of "secret" members
        MaskCase{"plain text", "plain text"}, MaskCase{"", ""}, MaskCase{R"({"a":1,})", R"({"a":1,})"},
        MaskCase{R"([{"secret":"x"}])", R"([{"secret":"***"}])"},
        MaskCase{R"({"secret":"unterminated)", R"({"secret":"***")"},
        MaskCase{R"({"secret":"cut after \")", R"({"secret":"***")"},
        MaskCase{R"({"a":1} {"secret":"x"})", R"({"a":1} {"secret":"***"})"},
        MaskCase{R"({"secret":"x"}{"b":"y"})", R"({"secret":"***"}{"b":"y"})"},
        MaskCase{R"({"s\u0065cret" : "x\"y", "id":)", R"({"s\u0065cret" : "***", "id":)"},
        MaskCase{R"(secret "secret"	:
 "x" "secret":7 ["secret","v"] "note":"\"secret\":\"in a text\"" "secret":)",
                 R"(secret "secret"	:
 "***" "secret":7 ["secret","v"] "note":"\"secret\":\"in a text\"" "secret":)"},
        MaskCase{std::string("{\"a\":1}\0{\"secret\":\"x\"}", 22), std::string("{\"a\":1}\0{\"secret\":\"***\"}", 24)}));

// Nested as deep as the reader goes, and one deeper.
TEST(MaskTest, DeepNestingDoesNotHideASecret) {
    // Each text wraps the secret object in depth objects under "a"; the original value must be
    // gone and the masked object present.
    for (int depth : {40, 255, 256, 300}) {
        SCOPED_TRACE(depth);
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += R"({"a":)";
        text += R"({"secret":"S3cr3t"})";
        text += std::string(depth, '}');
        const std::string shown = zqNet::maskSecrets(text);
        EXPECT_EQ(std::string::npos, shown.find("S3cr3t"));
        EXPECT_NE(std::string::npos, shown.find(R"({"secret":"***"})"));
    }
}

} // namespace
