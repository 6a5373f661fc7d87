/*
 * Checks zqs::StringConverter through its convert results and the exact texts of what it throws,
 * each caught by failureOf and compared whole or by prefix. One converter is reused after its
 * failures to show that a bad input leaves it working, and a second test frees the string the
 * target encoding name came from before converting, yet still expects that name in the error text.
 */
#include "string-converter.h"

#include "support/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using zqTest::failureOf;

TEST(StringConverterTest, convertsAndReportsWhyNot) {
    zqs::StringConverter utf8("UTF-8", "UTF-8");
    const std::string valid = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(utf8.convert(valid), valid);
    EXPECT_EQ(utf8.convert(""), "");
    EXPECT_EQ(failureOf([&] { utf8.convert("a\xFF" "b"); }),
              "iconv: could not convert to UTF-8 encoding, invalid character sequence!");
    EXPECT_EQ(failureOf([&] { utf8.convert("a\xE2\x82"); }),
              "iconv: could not convert to UTF-8 encoding, incomplete multibyte sequence!");
    // Usable again after a failure.
    EXPECT_EQ(utf8.convert(valid), valid);

    zqs::StringConverter latin1("UTF-8", "ISO-8859-1");
    EXPECT_EQ(latin1.convert("gr\xC3\xBC\xC3\x9F"), "gr\xFC\xDF");
    EXPECT_EQ(failureOf([&] { latin1.convert("\xE2\x82\xAC"); }),
              "iconv: could not convert to ISO-8859-1 encoding, invalid character sequence!");

    // An unknown encoding name fails already in the constructor; only the iconv prefix of the
    // message is checked.
    EXPECT_THAT(failureOf([] { zqs::StringConverter("UTF-8", "NO-SUCH-ENCODING"); }),
                ::testing::StartsWith("iconv: "));
}

TEST(StringConverterTest, keepsItsOwnCopyOfTheEncodingName) {
    auto name = std::make_unique<std::string>("UTF-8");
    zqs::StringConverter converter("UTF-8", name->c_str());
    name.reset();
    EXPECT_EQ(failureOf([&] { converter.convert("\xFF"); }),
              "iconv: could not convert to UTF-8 encoding, invalid character sequence!");
}

} // namespace
