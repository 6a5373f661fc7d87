/*
 * Turns a failed assertion into a report on standard error, then aborts, and prints captured stack
 * traces either to a stream or straight to a descriptor. assertFailed writes the report piece by
 * piece, masking secrets in the message and in the log contexts. It then captures a StackTrace and
 * prints it twice: raw frames through backtrace_symbols_fd, then decoded ones through
 * writeSymbolsToFd. The stream and descriptor printers share decodeSymbols, which takes a writer
 * callback. Exception keeps its type and user message in a shared D that exists only when a
 * constructor is given one of them.
 */
#include "zq/exception.h"

#include "zq/log.h"

#include <boost/assert.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <iterator>
#include <execinfo.h>
#include <unistd.h>

namespace zq {
namespace {

constexpr std::size_t demangleBufferSize = 8096;

void writeText(int fd, const char* text) {
    // A null piece, such as a missing file or function name, is skipped rather than handed to
    // strlen.
    if (text)
        detail::writeAll(fd, text, std::strlen(text));
}

// One piece of the assertion report, synced at once: the process is about to die.
void writePiece(const char* text) {
    writeText(2, text);
    ::fsync(2);
}

// Splits "module(symbol+offset) [address]" and writes "  module : demangled +offset"; anything
// else is written whole.
template <class Out>
void decodeSymbols(Out&& out, char* const* symbols, int count) {
    out("\n", 1);
    std::size_t length = demangleBufferSize;
    // The buffer comes from malloc because __cxa_demangle may realloc it and update length. If
    // malloc fails, demangling is skipped and mangled names are shown.
    char* buffer = static_cast<char*>(std::malloc(length));
    for (int i = 0; i < count; ++i) {
        char* symbol = symbols[i];
        const char* open = nullptr;
        char* plus = nullptr;
        char* close = nullptr;
        // open holds the last '(' and plus the last '+' before the first ')' that follows a '+'.
        // For "lib.so(_Z3foov+0x1a) [0x7f]" the output line is "  lib.so : foo() +0x1a".
        for (char* p = symbol; *p; ++p) {
            if (*p == '(')
                open = p;
            else if (*p == '+')
                plus = p;
            else if (*p == ')' && plus) {
                close = p;
                break;
            }
        }
        // Symbol texts without that shape, or with the '(' after the '+', are printed unchanged.
        if (!close || !open || open > plus) {
            out("  ", 2);
            out(symbol, std::strlen(symbol));
            out("\n", 1);
            continue;
        }
        const char* name = open + 1;
        *plus = '\0';
        int status = -1;
        char* demangled = buffer ? abi::__cxa_demangle(name, buffer, &length, &status) : nullptr;
        // A successful demangle may return a reallocated block. It replaces buffer so the final
        // free releases the grown one.
        if (demangled)
            buffer = demangled;
        out("  ", 2);
        out(symbol, std::size_t(open - symbol));
        out(" : ", 3);
        const char* shown = demangled ? demangled : name;
        out(shown, std::strlen(shown));
        *plus = '+';
        out(" +", 2);
        out(plus + 1, std::size_t(close - plus - 1));
        out("\n", 1);
    }
    std::free(buffer);
}

constexpr char emptyTrace[] = "  <empty bactrace, possibly corrupt>\n";

} // namespace

Exception::Exception(const std::string& message) : std::runtime_error(message) {}
Exception::Exception(const char* message) : std::runtime_error(message) {}
Exception::Exception(Type type, const std::string& message)
    : std::runtime_error(message), m_d(std::make_shared<D>(D{type, {}})) {}
Exception::Exception(Type type, const char* message)
    : std::runtime_error(message), m_d(std::make_shared<D>(D{type, {}})) {}
Exception::Exception(const std::string& message, std::string userMessage)
    : std::runtime_error(message), m_d(std::make_shared<D>(D{Type::failed, std::move(userMessage)})) {}
Exception::Exception(Type type, const std::string& message, std::string userMessage)
    : std::runtime_error(message), m_d(std::make_shared<D>(D{type, std::move(userMessage)})) {}

// Without D, a plain message-only exception reports failed.
Exception::Type Exception::type() const { return m_d ? m_d->type : Type::failed; }

const std::string& Exception::userMessage() const {
    // Being static, the empty string outlives every call, so returning a reference to it is valid.
    static const std::string empty;
    return m_d ? m_d->userMessage : empty;
}

void assertFailed(const char* expression, const char* message, const char* function, const char* file, long line) {
    // The message and the contexts may hold values (a request path, say): no secret in them.
    std::string shown = message ? message : "";
    detail::maskLogSecrets(shown);
    writePiece("Assertion failed. ");
    writePiece(shown.c_str());
    writePiece(" condition:");
    writePiece(expression);
    writePiece(" ");
    writePiece(file);
    writePiece(":");
    // 33 bytes hold any 64-bit long in decimal with its sign and the NUL.
    char number[33];
    std::snprintf(number, sizeof number, "%ld", line);
    writePiece(number);
    writePiece(" ");
    {
        std::ostringstream contexts;
        contexts << logContext();
        shown = std::move(contexts).str();
        detail::maskLogSecrets(shown);
        writePiece(shown.c_str());
    }
    writePiece(" ");
    writePiece(function);
    writePiece("\n");

    StackTrace trace;
    // A skip of 0 starts the shown frames at assertFailed's caller.
    trace.capture(0);
    writeText(2, "Stacktrace:");
    // The raw trace needs no heap, unlike the decoded one below, which calls backtrace_symbols and
    // malloc. This way the raw trace is written even if those fail.
    if (trace.firstFrame() < trace.frameCount())
        ::backtrace_symbols_fd(trace.frames() + trace.firstFrame(), trace.frameCount() - trace.firstFrame(), 2);
    ::fsync(2);
    writeText(2, "Decoded stacktrace:");
    writeSymbolsToFd(trace, 2);
    ::fsync(2);
    std::abort();
}

// noinline keeps capture a frame of its own, so skipping two frames lands where intended.
__attribute__((noinline)) void StackTrace::capture(int skip) {
    // Slots past the captured count are left null.
    std::fill(std::begin(m_frames), std::end(m_frames), nullptr);
    m_frameCount = ::backtrace(m_frames, maxFrames);
    // min keeps firstFrame at most frameCount. If backtrace returns 1, firstFrame becomes 1, the
    // count is 0 and the printers show emptyTrace.
    m_firstFrame = std::min(skip + 2, m_frameCount);
}

std::ostream& operator<<(std::ostream& os, const StackTrace& trace) {
    if (trace.firstFrame() >= trace.frameCount())
        return os << emptyTrace;
    const int count = trace.frameCount() - trace.firstFrame();
    // One malloc'd block holds the array and its texts, so a single free releases both, and
    // free(nullptr) is harmless when the call fails.
    char** symbols = ::backtrace_symbols(trace.frames() + trace.firstFrame(), count);
    if (symbols)
        detail::writeDecodedSymbols(os, symbols, count);
    std::free(symbols);
    return os;
}

void writeSymbolsToFd(const StackTrace& trace, int fd) {
    if (trace.firstFrame() >= trace.frameCount()) {
        writeText(fd, emptyTrace);
        return;
    }
    const int count = trace.frameCount() - trace.firstFrame();
    char** symbols = ::backtrace_symbols(trace.frames() + trace.firstFrame(), count);
    if (symbols)
        detail::writeDecodedSymbolsToFd(fd, symbols, count);
    std::free(symbols);
}

namespace detail {

void writeDecodedSymbols(std::ostream& os, char* const* symbols, int count) {
    decodeSymbols([&os](const char* data, std::size_t size) { os.write(data, std::streamsize(size)); }, symbols,
                  count);
}

void writeDecodedSymbolsToFd(int fd, char* const* symbols, int count) {
    decodeSymbols([fd](const char* data, std::size_t size) { detail::writeAll(fd, data, size); }, symbols, count);
}

} // namespace detail
} // namespace zq

namespace boost {

void assertion_failed(char const* expression, char const* function, char const* file, long line) {
    // Given an empty message, the report goes straight from "Assertion failed. " to the condition.
    zq::assertFailed(expression, "", function, file, line);
}

void assertion_failed_msg(char const* expression, char const* message, char const* function, char const* file,
                          long line) {
    zq::assertFailed(expression, message, function, file, line);
}

} // namespace boost
