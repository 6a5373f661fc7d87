#include "zq/exception.h"

#include "support/temp-dir.h"

#include <boost/assert.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using testing::AllOf;
using testing::ContainsRegex;
using testing::HasSubstr;

// Outside an anonymous namespace so that the stack traces can name them.
namespace zqExceptionTest {

__attribute__((noinline)) void failAssertion(int x) {
    const std::string key = "v";
    ZQ_LOG_CONTEXT(key);
    ZQ_ASSERT(x == 2, "Boom.", x);
}

__attribute__((noinline)) void failAssertionWithoutMessage(int x) { ZQ_ASSERT(x == 2); }

__attribute__((noinline)) zq::StackTrace captureHere(int skip) {
    zq::StackTrace trace;
    trace.capture(skip);
    return trace;
}

__attribute__((noinline)) zq::StackTrace callCapture() { return captureHere(0); }

} // namespace zqExceptionTest

namespace {

using Type = zq::Exception::Type;

TEST(Exception, TypeAndUserMessage) {
    const std::string message = "x";
    struct Case {
        zq::Exception e;
        Type type;
        std::string userMessage;
    };
    const std::vector<Case> cases = {
        {zq::Exception(message), Type::failed, ""},
        {zq::Exception("x"), Type::failed, ""},
        {zq::Exception(Type::overloaded, message), Type::overloaded, ""},
        {zq::Exception(Type::disconnected, "x"), Type::disconnected, ""},
        {zq::Exception(message, "For people."), Type::failed, "For people."},
        {zq::Exception(Type::unimplemented, message, "Not yet."), Type::unimplemented, "Not yet."},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.e.what(), "x");
        EXPECT_EQ(c.e.type(), c.type);
        EXPECT_EQ(c.e.userMessage(), c.userMessage);
    }
    // Copies share the record.
    const zq::Exception copy = cases[5].e;
    EXPECT_EQ(copy.userMessage(), "Not yet.");
    EXPECT_EQ(&copy.userMessage(), &cases[5].e.userMessage());
    EXPECT_EQ(zq::str(Type::overloaded, ' ', Type(7), '|'), "overloaded |");
    EXPECT_EQ(zq::requireEnum<Type>("disconnected"), Type::disconnected);
}

TEST(Exception, ThrownExceptionsAreCatchableAsRuntimeError) {
    EXPECT_THROW(ZQ_THROW("Any."), std::runtime_error);
}

TEST(AssertDeathTest, ReportLineAndTraces) {
    const std::string file = __FILE__;
    EXPECT_DEATH(zqExceptionTest::failAssertion(1),
                 AllOf(HasSubstr("Assertion failed. Boom. x:1 condition:x == 2 " + file + ":"),
                       ContainsRegex(":[0-9]+ key:v  zqExceptionTest::failAssertion\\(int\\)::<lambda\\(\\)>\n"
                                     "Stacktrace:"),
                       HasSubstr("\nDecoded stacktrace:\n  "),
                       // The decoded trace names the failing function, demangled.
                       ContainsRegex("Decoded stacktrace:\n(.*\n)*  [^\n]* : zqExceptionTest::failAssertion\\(int\\)")));
    EXPECT_DEATH(zqExceptionTest::failAssertionWithoutMessage(1),
                 ContainsRegex("Assertion failed\\.  condition:x == 2 [^ ]+:[0-9]+  "
                               "zqExceptionTest::failAssertionWithoutMessage\\(int\\)::<lambda\\(\\)>\n"));
}

TEST(AssertDeathTest, BoostAssertionsEndInTheSameHandler) {
    EXPECT_DEATH(BOOST_ASSERT(1 == 2), ContainsRegex("^Assertion failed\\.  condition:1 == 2 .*exception\\.cpp:[0-9]+  "));
    EXPECT_DEATH(BOOST_ASSERT_MSG(1 == 2, "Boost says no."),
                 ContainsRegex("^Assertion failed\\. Boost says no\\. condition:1 == 2 "));
}

TEST(AssertDeathTest, TestAssertOnlyWithTheSetting) {
    ::unsetenv("ZQ_TEST_ASSERT");
    zq::testAssert(); // returns (unless the machine's /etc/libzq sets it, which the tests assume it does not)
    EXPECT_DEATH(
        {
            ::setenv("ZQ_TEST_ASSERT", "1", 1);
            zq::testAssert();
        },
        ContainsRegex("Assertion failed\\. Test assert\\. condition:false [^ ]*src/zq/log\\.cpp:[0-9]+  "
                      "zq::testAssert\\(\\)::<lambda\\(\\)>\n"));
}

TEST(StackTrace, ShallowCaptureIsEmpty) {
    const auto trace = zqExceptionTest::captureHere(70);
    EXPECT_EQ(trace.firstFrame(), trace.frameCount());
    EXPECT_EQ(zq::str(trace), "  <empty bactrace, possibly corrupt>\n");
}

TEST(StackTrace, BothPrintersWriteTheCallersDemangled) {
    const auto trace = zqExceptionTest::callCapture();
    EXPECT_GT(trace.frameCount(), trace.firstFrame());
    const std::string text = zq::str(trace);
    // capture and captureHere are skipped: the first frame shown is callCapture. The sanitizer's
    // own backtrace wrapper adds one frame on top.
#ifdef __SANITIZE_ADDRESS__
    EXPECT_THAT(text, ContainsRegex("^\n  [^\n]* : zqExceptionTest::captureHere\\(int\\) \\+0x[0-9a-f]+\n"
                                    "  [^\n]* : zqExceptionTest::callCapture\\(\\) \\+0x[0-9a-f]+\n"));
#else
    EXPECT_THAT(text, ContainsRegex("^\n  [^\n]* : zqExceptionTest::callCapture\\(\\) \\+0x[0-9a-f]+\n"));
#endif
    EXPECT_THAT(text, testing::Not(HasSubstr("StackTrace::capture")));

    zqTest::TempDir dir;
    const std::string path = dir.file("trace");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    zq::writeSymbolsToFd(trace, fd);
    ::close(fd);
    EXPECT_EQ(dir.read("trace"), text);
}

TEST(StackTrace, SymbolTextsAreSplitAndDemangled) {
    // Substitutions make a short mangled name demangle to more than the 8096 bytes of the first buffer.
    const std::string longName(900, 'a');
    std::string longMangled = "_Z1f900" + longName;
    std::string longDemangled = "f(" + longName;
    for (int i = 0; i < 10; ++i) {
        longMangled += "S_";
        longDemangled += ", " + longName;
    }
    longDemangled += ")";
    ASSERT_GT(longDemangled.size(), 8096u);
    std::vector<std::string> texts = {
        "./prog(_ZN2zq4testEv+0x10) [0x1234]",
        "./prog(+0x2a) [0x1234]",
        "[0x1234]",
        "./prog(main+0x5) [0x99]",
        "./lib+3.so(x) [0x1]",
        "./prog(" + longMangled + "+0x1) [0x2]",
        "./prog(_ZN2zq4testEv+0x11) [0x1235]",
    };
    std::vector<char*> symbols;
    for (auto& text : texts)
        symbols.push_back(text.data());
    std::ostringstream os;
    zq::detail::writeDecodedSymbols(os, symbols.data(), int(symbols.size()));
    const std::string expected = "\n"
                                 "  ./prog : zq::test() +0x10\n"
                                 "  ./prog :  +0x2a\n"
                                 "  [0x1234]\n"
                                 "  ./prog : main +0x5\n"
                                 "  ./lib+3.so(x) [0x1]\n"
                                 "  ./prog : " + longDemangled + " +0x1\n"
                                 "  ./prog : zq::test() +0x11\n";
    EXPECT_TRUE(os.str() == expected) << os.str().substr(0, 300);
    // The texts are left as they were.
    EXPECT_EQ(texts[0], "./prog(_ZN2zq4testEv+0x10) [0x1234]");
}

} // namespace
