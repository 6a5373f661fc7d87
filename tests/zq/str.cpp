/*
 * Tests zq::str and strArgs text building, and the labelled message text used by the logging and
 * failure macros. It also covers file-name trimming and thread-local log contexts. Finally it
 * checks the agreed ending of exception and log texts: labelled values, condition, trimmed
 * file:line and context values, innermost first.
 */
#include "zq/str.h"

#include "zq/exception.h"
#include "zq/log.h"

#include "support/log-capture.h"

#include <boost/system/error_code.hpp>
#include <boost/system/error_code.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <variant>

using testing::MatchesRegex;

namespace {

// Test channel at notice severity. It is used by ZQ_ERROR and ZQ_WARNING, and for trimming file
// names against its name.
zq::LogChannel s_log{"zqStrTest", zq::LogSeverity::notice};

enum class Fruit { apple = 1, pear = 2 };
ZQ_ENUM(Fruit, "Fruit", {Fruit::apple, "apple"}, {Fruit::pear, "pear"})

struct Point {
    int x;
};
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << ")"; }

TEST(Str, RulesPerArgumentType) {
    using namespace std::chrono_literals;
    const char* null = nullptr;
    char buffer[] = "buf";
    const int value = 5;
    const std::string text = "s";
    // A null char pointer prints as null, and other pointers as hex addresses. Bools print as 1
    // and 0, and doubles with six significant digits, so 3.14159265 gives 3.14159. Durations print
    // as seconds and enums by name; an unnamed value prints nothing. Exceptions print by what(),
    // error codes by message, and variants by the held value.
    EXPECT_EQ(zq::str(null), "null");
    EXPECT_EQ(zq::str("lit", buffer, text, std::string_view("view"), std::string()), "litbufsview");
    EXPECT_EQ(zq::str('x', ':', static_cast<unsigned char>(7), static_cast<signed char>(-65)), "x:7-65");
    EXPECT_EQ(zq::str(true, false, 42, -3L, 2.5, 3.14159265), "1042-32.53.14159");
    EXPECT_THAT(zq::str(&value), MatchesRegex("0x[0-9a-f]+"));
    EXPECT_THAT(zq::str(reinterpret_cast<const unsigned char*>(&value)), MatchesRegex("0x[0-9a-f]+"));
    EXPECT_EQ(zq::str(2s, ' ', 1500ms, ' ', 250us), "2 1.5 0.00025");
    EXPECT_EQ(zq::str(Fruit::pear, Fruit(9), Fruit::apple), "pearapple");
    EXPECT_EQ(zq::str(std::runtime_error("std"), ' ', zq::Exception("zq")), "std zq");
    EXPECT_EQ(zq::str(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory)),
              "No such file or directory");
    EXPECT_EQ(zq::str(std::variant<int, std::string, Fruit>(std::string("held")), ' ',
                      std::variant<int, std::string, Fruit>(Fruit::apple)),
              "held apple");
    EXPECT_EQ(zq::str(Point{3}), "(3)");
}

TEST(Str, StrArgsRemovesOneTrailingBlank) {
    // strArgs drops exactly one trailing blank, so two trailing blanks leave one; str keeps them
    // all.
    EXPECT_EQ(zq::strArgs("a", " ", "b", " ", " "), "a b ");
    EXPECT_EQ(zq::str("a", " ", "b", " ", " "), "a b  ");
    EXPECT_EQ(zq::strArgs(), "");
    EXPECT_EQ(zq::strArgs(""), "");
    EXPECT_EQ(zq::strArgs(" "), "");
}

TEST(Str, LabelsAreTheSourceTextOfEachArgument) {
    struct Impl {
        int seq = 4;
    };
    auto impl = std::make_unique<Impl>();
    auto& m_impl = impl;
    auto add = [](int a, int b) { return a + b; };
    const std::string s = "x";
    // The first argument is the stringised argument list. Each value gets its source text as a
    // label, except string literals, including raw and u8 ones, which print bare. Commas inside
    // literals and calls do not split arguments.
    EXPECT_EQ(zq::detail::messageText(
                  "\"Sentence, with comma.\", m_impl->seq, add(1, 2), ',', 1'000, R\"(a,\"b)\", u8\"x\", s",
                  "Sentence, with comma.", m_impl->seq, add(1, 2), ',', 1'000, R"(a,"b)", "x", s),
              "Sentence, with comma. m_impl->seq:4 add(1, 2):3 ',':, 1'000:1000 a,\"b x s:x");
    // The macros stringise before expanding: errno stays errno.
    zqTest::LogCapture capture;
    // errno is zeroed so that the captured text is predictable.
    errno = 0;
    ZQ_ERROR(s_log, "Failed.", errno, m_impl->seq);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_THAT(capture.texts()[0], testing::StartsWith("Failed. errno:0 m_impl->seq:4 "));
}

TEST(Str, TrimFile) {
    // Trimming cuts up to the last src/ directory. A remainder longer than 32 characters keeps its
    // last 29 after three dots, 32 in all; the 40-character name below keeps lmnop... onward.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../../git/build/../src/zq/log.cpp", "zq/log.cpp"},
        {"a/src/b/src/c", "c"},
        {"short/name.cpp", "short/name.cpp"},
        {"src/" + std::string(32, 'x'), std::string(32, 'x')},
        {std::string(33, 'y'), "..." + std::string(29, 'y')},
        {"/x/src/abcdefghijklmnopqrstuvwxyz0123456789.cpp", "...lmnopqrstuvwxyz0123456789.cpp"},
        {"", ""},
    };
    for (const auto& [file, expected] : cases)
        EXPECT_EQ(zq::trimFile(file), expected) << file;
    // The result including the dots is at most the given size: 4 leaves "..." plus the last
    // character.
    EXPECT_EQ(zq::trimFileWithDotsToMaxSize("abcdef", 4), "...f");
}

TEST(Str, TrimFileForChannel) {
    struct Case {
        const char* file;
        const char* channel;
        const char* expected;
    };
    // The path after src/ is matched against the channel name, ignoring case and skipping the - _
    // / separators. Everything before the first mismatch is removed; zq/log.cpp against zqStr
    // loses zq/ and keeps log.cpp.
    const std::vector<Case> cases = {
        {"/b/src/zq-backend/connector.cpp", "zqBackendConnectorX", ".cpp"},
        {"/b/src/zq/asio/timer.cpp", "zqAsioTimerX", ".cpp"},
        {"/b/src/zq/log.cpp", "zqStrTrim1", "log.cpp"},          // stops at the first difference
        {"/b/src/zq/log.cpp", "regscanMainX", "zq/log.cpp"},      // first character differs
        {"/b/src/zq/log.cpp", "ZQLOGANDMORE", ".cpp"},           // compared without case
        {"/b/src/zq_net/ws-server.cpp", "zqNetWsServerX", ".cpp"}, // channel longer than the match
    };
    for (const auto& c : cases) {
        zq::LogChannel channel(c.channel, zq::LogSeverity::notice);
        EXPECT_EQ(zq::trimFile(c.file, channel), c.expected) << c.file << " " << c.channel;
    }
}

TEST(LogContexts, NestedChainInnermostFirstWithCurrentValues) {
    EXPECT_EQ(zq::logContext(), nullptr);
    int a = 1;
    ZQ_LOG_CONTEXT(a);
    const zq::LogContext* outer = zq::logContext();
    {
        const std::string b = "2";
        ZQ_LOG_CONTEXT(b);
        EXPECT_EQ(zq::logContext()->previous(), outer);
        a = 10;
        // Printing the chain walks from innermost to outer, each entry as name:value followed by a
        // blank. It reads current values, so a shows 10, not 1.
        EXPECT_EQ(zq::str(zq::logContext()), "b:2 a:10 ");
        const auto text = ZQ_FAILURE_TEXT("Failed.", a);
        // A failure text holds the message and labelled values, then the file and line, then the
        // context chain.
        EXPECT_THAT(text, MatchesRegex("Failed\\. a:10 .*str\\.cpp:[0-9]+ b:2 a:10"));
    }
    EXPECT_EQ(zq::logContext(), outer);
    // An empty chain prints nothing.
    EXPECT_EQ(zq::str(static_cast<zq::LogContext*>(nullptr)), "");
}

TEST(LogContexts, OnePerThread) {
    int a = 1;
    ZQ_LOG_CONTEXT(a);
    const zq::LogContext* seen = zq::logContext();
    // The context chain is per thread, so a new thread starts with none.
    std::thread([&] { seen = zq::logContext(); }).join();
    EXPECT_EQ(seen, nullptr);
}

TEST(Texts, FailureAndLogTextsEndAsAgreed) {
    // The throw sits two lines below, so the expected line number is known in advance.
    const int line = __LINE__ + 2;
    try {
        ZQ_THROW("Failed.", line);
    } catch (const zq::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed. line:" + std::to_string(line) + " " + zq::trimFile(__FILE__) + ":" +
                                             std::to_string(line));
        EXPECT_EQ(e.type(), zq::Exception::Type::failed);
    }
    {
        const std::string key = "v";
        ZQ_LOG_CONTEXT(key);
        try {
            int a = 1;
            ZQ_REQUIRE(a == 2, "Bad.", a);
        } catch (const zq::Exception& e) {
            EXPECT_THAT(e.what(), MatchesRegex("Bad\\. a:1 condition:a == 2 .*str\\.cpp:[0-9]+ key:v"));
        }
        try {
            // ZQ_THROW gives type failed, while ZQ_THROW_TYPE gives the type passed to it.
            ZQ_THROW_TYPE(zq::Exception::Type::overloaded, "Busy.");
        } catch (const zq::Exception& e) {
            EXPECT_EQ(e.type(), zq::Exception::Type::overloaded);
            EXPECT_THAT(e.what(), MatchesRegex("Busy\\. .*str\\.cpp:[0-9]+ key:v"));
        }
        zqTest::LogCapture capture;
        const int n = 3;
        ZQ_WARNING(s_log, "Careful.", n);
        const int logLine = __LINE__ - 1;
        ASSERT_EQ(capture.texts().size(), 1u);
        // Log texts put the contexts before file:line, the reverse of exception texts, and the
        // file is trimmed against the channel name.
        EXPECT_EQ(capture.texts()[0],
                  "Careful. n:3 key:v " + zq::trimFile(__FILE__, s_log) + ":" + std::to_string(logLine));
    }
}

// Contexts form a stack per thread. Destroying the outer one while an inner one remains trips the
// assertion that the destroyed context is the current one, which aborts the process.
TEST(LogContextsDeathTest, DestroyedOutOfOrderAborts) {
    EXPECT_DEATH(
        {
            auto outer = std::make_unique<zq::detail::LogContextImpl<void (*)(std::ostream&)>>([](std::ostream&) {});
            auto inner = std::make_unique<zq::detail::LogContextImpl<void (*)(std::ostream&)>>([](std::ostream&) {});
            outer.reset();
        },
        testing::HasSubstr("Assertion failed.  condition:t_logContext == this "));
}

} // namespace
