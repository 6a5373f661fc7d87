#include "zq/str.h"

#include "zq/exception.h"
#include "zq/log.h"

#include "support/log-capture.h"

#include <gtest/gtest.h>

namespace {

zq::LogChannel s_log{"zqStrTest", zq::LogSeverity::notice};

TEST(Str, MacrosLabelValuesButNotLiterals) {
    zqTest::LogCapture capture;
    const std::string path = "/x";
    int count = 3;
    ZQ_ERROR(s_log, "Failed to open.", path, count + 1);
    ZQ_DEBUG(s_log, "dropped");
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Failed to open. path:/x count + 1:4 ", 0), 0u) << texts[0];
}

TEST(Str, ThrowAndRequireTexts) {
    try {
        int a = 1;
        ZQ_REQUIRE(a == 2, "Bad.", a);
        FAIL();
    } catch (const zq::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Bad. a:1 condition:a == 2 ", 0), 0u) << e.what();
    }
}

} // namespace
