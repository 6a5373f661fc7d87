#pragma once

// The one exception type, assertions and stack traces.
//
//   ZQ_THROW("Message.", values...)                    throws zq::Exception with the failure text:
//                                                      "Message. label:value ... <file>:<line> <contexts>"
//   ZQ_THROW_TYPE(zq::Exception::Type::overloaded, "Message.", values...)   the same with a type
//   ZQ_REQUIRE(condition, "Message.", values...)       throws when the condition is false; the text has
//                                                      "condition:<expression>" before the position
//   ZQ_ASSERT(condition, "Message.", values...)        broken invariant: zq::assertFailed writes the
//                                                      message, expression, position, contexts, the
//                                                      enclosing function and two stack traces to
//                                                      standard error and aborts. The message may be left out.
//   ZQ_FAILURE_TEXT("Message.", values...)             ("zq/str.h") the failure text, for reasons handed on
//
// Values are written "label:value " where the label is their source text (see "zq/str.h").
// The assertions of the Boost libraries end in zq::assertFailed as well.

#include "zq/enum.h"
#include "zq/str.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace zq {

class Exception : public std::runtime_error {
public:
    enum class Type { failed = 0, overloaded = 1, disconnected = 2, unimplemented = 3 };

    struct D {
        Type type;
        std::string userMessage;
    };

    explicit Exception(const std::string& message);
    explicit Exception(const char* message);
    Exception(Type type, const std::string& message);
    Exception(Type type, const char* message);
    Exception(const std::string& message, std::string userMessage);
    Exception(Type type, const std::string& message, std::string userMessage);

    Type type() const;
    // A text meant for people, as opposed to the technical what().
    const std::string& userMessage() const;

private:
    std::shared_ptr<D> m_d;
};

ZQ_ENUM(Exception::Type, "zq::Exception", {Exception::Type::failed, "failed"},
        {Exception::Type::overloaded, "overloaded"}, {Exception::Type::disconnected, "disconnected"},
        {Exception::Type::unimplemented, "unimplemented"})

// Writes the assertion report and two stack traces to standard error, then aborts.
[[noreturn]] void assertFailed(const char* expression, const char* message, const char* function, const char* file,
                               long line);

// Fails the assertion "Test assert." when the setting ZQ_TEST_ASSERT is present.
void testAssert();

class StackTrace {
public:
    static constexpr int maxFrames = 64;

    // Captures the calling thread's return addresses; shows frames from skip + 2 on
    // (capture itself and its caller are skipped).
    void capture(int skip);

    void* const* frames() const { return m_frames; }
    int firstFrame() const { return m_firstFrame; }
    int frameCount() const { return m_frameCount; }

private:
    void* m_frames[maxFrames] = {};
    int m_firstFrame = 0;
    int m_frameCount = 0;
};

// The decoded trace: "  module : demangled-symbol +offset" per frame.
std::ostream& operator<<(std::ostream& os, const StackTrace& trace);
// The same text with nothing but write calls, for a failing process.
void writeSymbolsToFd(const StackTrace& trace, int fd);

namespace detail {

// Decodes glibc symbol texts; the stream and descriptor printers share this.
void writeDecodedSymbols(std::ostream& os, char* const* symbols, int count);
void writeDecodedSymbolsToFd(int fd, char* const* symbols, int count);

template <class... Args>
[[noreturn]] void assertFailedWith(const char* expression, const char* function, const char* file, long line,
                                   const char* labelText, const Args&... args) {
    const std::string message = messageText(labelText, args...);
    ::zq::assertFailed(expression, message.c_str(), function, file, line);
}

} // namespace detail
} // namespace zq

#define ZQ_THROW(...)                                                                                      \
    throw ::zq::Exception(                                                                                 \
        ::zq::detail::failureText(nullptr, __FILE__, __LINE__, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__))

#define ZQ_THROW_TYPE(type, ...)                                                                           \
    throw ::zq::Exception(                                                                                 \
        (type), ::zq::detail::failureText(nullptr, __FILE__, __LINE__, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__))

#define ZQ_REQUIRE(condition, ...)                                                                         \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            throw ::zq::Exception(::zq::detail::failureText(#condition, __FILE__, __LINE__,                \
                                                            #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__));    \
    } while (false)

// The lambda makes the reported function text "<enclosing signature>::<lambda()>".
#define ZQ_ASSERT(condition, ...)                                                                          \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            [&]() {                                                                                        \
                ::zq::detail::assertFailedWith(#condition, __PRETTY_FUNCTION__, __FILE__, __LINE__,        \
                                               #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__);                   \
            }();                                                                                           \
            __builtin_unreachable();                                                                       \
        }                                                                                                  \
    } while (false)
