/*
 * Tests MeterParser and parseLine. parseFrame takes one telegram's bytes, checks the CRC that
 * follows its "!", reads each line with parseLine and returns a reading or nothing; it keeps
 * m_crcFailures and m_parseFailures, which the tests read directly. A parser may be built with a
 * starting CRC failure count, which shows when a frame resets, raises or leaves that count.
 * withCrc builds valid frames with a CRC computed here, and json turns the optional result into
 * comparable text.
 */
#include "p1/parser.h"

#include "telegrams.h"

#include "support/failure.h"
#include "support/log-capture.h"

#include "zq/json.h"
#include "zq/reflect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

using testing::HasSubstr;
using zqs::metering::readings::OpenMeteringSystem;
using zqs::p1::MeterParser;

namespace {

std::vector<char> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The text, which ends in "!", and its CRC-16/ARC in hexadecimal, computed here apart from the parser.
std::string withCrc(const std::string& text, const char* format = "%04X") {
    // CRC-16/ARC bit by bit: start at 0, XOR in each byte, then shift right eight times, XOR-ing
    // in 0xA001 whenever the dropped bit was 1. For "123456789" this gives BB3D, the value
    // vaildateCrc is checked against below.
    unsigned short crc = 0;
    for (const unsigned char c : text) {
        crc ^= c;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    // Four hex digits and the terminator; the format argument lets a test ask for lower case.
    char hex[5];
    std::snprintf(hex, sizeof hex, format, crc);
    return text + hex;
}

// "none" tells a dropped frame apart from a reading whose members are all empty.
std::string json(const std::optional<OpenMeteringSystem>& reading) {
    return reading ? zq::toJson(zq::toJsonFragment(*reading)) : "none";
}

TEST(MeterParser, readsAValidTelegramIntoTheGoldenReading) {
    // Starting from 11 shows that a frame that checks out sets the CRC failure count back to 0.
    MeterParser parser{11};
    EXPECT_EQ(json(parser.parseFrame(bytes(p1Test::telegram))), p1Test::telegramJson);
    EXPECT_EQ(parser.m_crcFailures, 0);
    EXPECT_EQ(json(parser.parseFrame(bytes(p1Test::cosemTelegram))), p1Test::cosemTelegramJson);
}

TEST(MeterParser, countsEachFrameWhoseCrcFailsAndDropsItsValues) {
    std::string flipped = p1Test::telegram;
    // Changing a value character after the CRC was computed makes the stored CRC wrong while
    // leaving the frame well formed.
    flipped[flipped.find("01.250*kW")] = '2'; // a data digit, not a CRC digit
    zqTest::LogCapture capture;
    MeterParser parser;
    EXPECT_EQ(json(parser.parseFrame(bytes(flipped))), "none");
    EXPECT_EQ(json(parser.parseFrame(bytes(flipped))), "none");
    EXPECT_EQ(parser.m_crcFailures, 2);
    EXPECT_EQ(capture.count("CRC check failed"), 2u);
    EXPECT_EQ(json(parser.parseFrame(bytes(p1Test::telegram))), p1Test::telegramJson);
    EXPECT_EQ(parser.m_crcFailures, 0);
}

// "/X\r\n1-0:1.7.0(01.250*kW)\r\n!" has the CRC-16/ARC B476.
TEST(MeterParser, acceptsTheCrcInItsForms) {
    // The CRC is taken from the characters after "!". Upper and lower case are both read, and text
    // after four digits is ignored. Four CRC characters that do not spell B476 raise the count
    // from 5 to 6, while a tail with fewer than four leaves it at 5.
    const std::string body = "/X\r\n1-0:1.7.0(01.250*kW)\r\n!";
    struct Case {
        std::string tail;
        const char* reading; // "none" or the powerConsumed JSON
        int crcFailures;     // after one parse starting from 5
    } cases[] = {
        {"B476", R"({"powerConsumed":1250.0})", 0},
        {"b476\r\n", R"({"powerConsumed":1250.0})", 0},
        {"B4/7\r6", R"({"powerConsumed":1250.0})", 0}, // "/" and CR are not CRC characters
        {"B476 and then anything", R"({"powerConsumed":1250.0})", 0},
        {"B477", "none", 6},
        {"B47", "none", 5},        // incomplete: not counted
        {"", "none", 5},
        {"XXXX", "none", 6},       // no hex digit reads as 0
        {"B4!B476", "none", 6},    // a second "!" ends the CRC range there
        {"B47G", "none", 6},       // B47 is read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        MeterParser parser{5};
        EXPECT_EQ(json(parser.parseFrame(bytes(body + c.tail))), c.reading);
        EXPECT_EQ(parser.m_crcFailures, c.crcFailures);
    }
    // An empty frame and a frame with no "!" are dropped without counting a CRC failure.
    MeterParser parser{5};
    EXPECT_EQ(json(parser.parseFrame({})), "none");
    EXPECT_EQ(json(parser.parseFrame(bytes("/X\r\n1-0:1.7.0(01.250*kW)\r\n"))), "none");
    EXPECT_EQ(parser.m_crcFailures, 5);
    EXPECT_TRUE(parser.vaildateCrc(bytes("123456789"), "bb3d"));
    EXPECT_TRUE(parser.vaildateCrc(bytes("123456789"), "BB3D"));
    EXPECT_FALSE(parser.vaildateCrc(bytes("123456788"), "BB3D"));
}

// tm_isdst of -1 lets mktime decide whether daylight saving applies, so expected times follow the
// process's time zone as the parser's do.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

OpenMeteringSystem::TimePoint at(std::time_t t) {
    return OpenMeteringSystem::TimePoint(std::chrono::seconds(t));
}

// The aggregate order is id, lastChanged, powerConsumed, powerProduced, then t1 and t2 energy
// consumed and produced. Power in kW is stored in W (01.250 gives 1250.0), and energy in kWh is
// multiplied by 3600000 (1234.567 kWh gives 4444441200.0, as in the golden JSON). Both the W and S
// time stamps are read as local time.
TEST(ParseLine, appliesTheFirstPatternFoundInTheLine) {
    struct Case {
        const char* line;
        OpenMeteringSystem expected;
    } cases[] = {
        {"1-0:1.7.0(01.250*kW)", {{}, {}, 1250.0}},
        {"1-0:2.7.0(00.125*kW)", {{}, {}, 0, 125.0}},
        {"1-0:1.8.1(001234.567*kWh)", {{}, {}, 0, 0, 1234.567 * 3600000.0}},
        {"1-0:2.8.1(000001.000*kWh)", {{}, {}, 0, 0, 0, 3600000.0}},
        {"1-0:1.8.2(000002.000*kWh)", {{}, {}, 0, 0, 0, 0, 7200000.0}},
        {"1-0:2.8.2(000000.500*kWh)", {{}, {}, 0, 0, 0, 0, 0, 1800000.0}},
        {"0-0:96.1.1(12345678)", {std::string("12345678"), {}}},
        {"0-0:1.0.0(221101090000W)", {{}, at(localTime(2022, 11, 1, 9, 0, 0))}},
        {"0-0:1.0.0(220701090000S)", {{}, at(localTime(2022, 7, 1, 9, 0, 0))}},
        {"0-0:1.0.0(07EA040D0115082800FF8880)", {{}, at(localTime(2026, 4, 13, 21, 8, 40))}},
        {"garbage before 1-0:1.7.0(2.5*kW) and after", {{}, {}, 2500.0}},
        // nothing: other codes, letters in an id, no decimal point, the header and blank lines
        {"1-0:21.7.0(00.450*kW)", {}},
        {"0-0:96.1.1(1234ABCD)", {}},
        {"1-0:1.7.0(1250*kW)", {}},
        {"TST5\\2TEST-METER-01", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case starts from an empty reading, so only the member its line sets may differ from
        // the expected value.
        OpenMeteringSystem reading;
        zqs::p1::parseLine(c.line, reading);
        EXPECT_EQ(reading, c.expected);
    }
}

// The cases are a ten-digit W stamp, month 13, a 400-digit number that std::stod cannot hold, and
// a 2000-character line.
TEST(ParseLine, refusesValuesItCannotRead) {
    const auto failure = [](const std::string& line) {
        return zqTest::failureOf([&] {
            OpenMeteringSystem reading;
            zqs::p1::parseLine(line, reading);
        });
    };
    // twelve digits without S or W are taken as COSEM
    EXPECT_THAT(failure("0-0:1.0.0(221101090000)"), HasSubstr("Expecting DateTime in format 07EA040D0115082800FF8880"));
    EXPECT_THAT(failure("0-0:1.0.0(2211010900W)"), HasSubstr("Expecting DateTime in format 221101090000S"));
    EXPECT_THAT(failure("0-0:1.0.0(221301090000W)"), HasSubstr("Parsing failed"));
    EXPECT_THAT(failure("1-0:1.7.0(1" + std::string(400, '0') + ".0*kW)"), HasSubstr("stod"));
    EXPECT_THAT(failure("0-0:96.1.1(" + std::string(2000, '1') + ")"), HasSubstr("Line too long"));
    // beyond the nanosecond ticks (year 65535)
    EXPECT_THAT(failure("0-0:1.0.0(FFFF0101010000000000)"), HasSubstr("DateTime out of range"));
}

// Past 2038 a 32-bit time_t cannot hold the time: that fails, it never wraps.
TEST(ParseLine, readsADatePast2038OrFailsClearly) {
    const std::string line = "0-0:1.0.0(07F8010100000000FF8000)"; // 2040-01-01 00:00 local
    OpenMeteringSystem reading;
    // The branch is chosen by the width of time_t on the platform running the test.
    if (sizeof(std::time_t) >= 8) {
        zqs::p1::parseLine(line, reading);
        EXPECT_EQ(reading.lastChanged, at(localTime(2040, 1, 1, 0, 0, 0)));
    } else {
        EXPECT_THAT(zqTest::failureOf([&] { zqs::p1::parseLine(line, reading); }),
                    HasSubstr("DateTime out of range"));
    }
}

// A telegram whose CRC matches but holds a value that cannot be read is dropped, logged and
// counted; it is P1 data all the same.
TEST(MeterParser, dropsAndCountsATelegramWithAnUnreadableValue) {
    // withCrc makes the CRC right, so the drop comes from the unreadable time stamp. The valid
    // 1.7.0 line after it is lost with the rest of the frame.
    const std::string bad = withCrc("/X\r\n0-0:1.0.0(221301090000W)\r\n1-0:1.7.0(01.250*kW)\r\n!");
    zqTest::LogCapture capture;
    // Starting from 3, the CRC count goes to 0 because the CRC matched. The parse failure is
    // counted on its own, and the next good telegram is still read.
    MeterParser parser{3};
    EXPECT_EQ(json(parser.parseFrame(bytes(bad))), "none");
    EXPECT_EQ(parser.m_parseFailures, 1);
    EXPECT_EQ(parser.m_crcFailures, 0);
    EXPECT_TRUE(capture.contains("Parsing failed"));
    EXPECT_EQ(json(parser.parseFrame(bytes(p1Test::telegram))), p1Test::telegramJson);
}

TEST(MeterParser, laterLinesOverwriteEarlierOnesAndOnlyEndedLinesCount) {
    // The second 1.7.0 line overwrites the first, giving 2000. The 2.7.0 line ends at "!" without
    // CRLF, so powerProduced stays empty. The CRC is in lower case.
    const std::string text =
        withCrc("/X\r\n1-0:1.7.0(01.000*kW)\r\n1-0:1.7.0(02.000*kW)\r\n1-0:2.7.0(09.000*kW)!", "%04x");
    MeterParser parser;
    EXPECT_EQ(json(parser.parseFrame(bytes(text))), R"({"powerConsumed":2000.0})");
}

} // namespace
