#pragma once

// Message texts and log contexts.
//
// Texts:
//   zq::str(a, b, ...)      every argument written by its zq::detail::Str rule, one after another.
//   zq::strArgs(a, b, ...)  the same, with one trailing blank removed. All log and failure texts use it.
//
// How one argument is written is zq::detail::Str<T>::f(std::ostream&, const T&). The primary
// template uses operator<<; there are rules for C strings (null writes "null"), signed/unsigned char
// (as numbers), pointers (hexadecimal address), std::chrono durations (seconds as a floating-point
// number), std::exception and everything derived from it (what()), boost::system::error_code (its
// message), std::variant (the held alternative) and zq::LogContext* (the chain). Other headers add
// rules by specialising it for a full type, for example
//     template <> struct zq::detail::Str<MyType> { static void f(std::ostream& os, const MyType& v); };
// The second template parameter exists only for the rules above; leave it defaulted.
//
// Labels: the message macros (ZQ_ERROR and friends in "zq/log.h", ZQ_THROW, ZQ_REQUIRE, ZQ_ASSERT
// in "zq/exception.h", ZQ_LOG_CONTEXT here) write every argument as "label:value " where the label
// is the argument's source text; a string literal has no label, so a sentence stands as itself:
//     ZQ_ERROR(s_log, "Failed to open.", path, ec);   // -> "Failed to open. path:/x ec:No such file ..."
//
// Log contexts: ZQ_LOG_CONTEXT(values...) pushes a context for the rest of the enclosing scope; every
// log and failure text made on this thread meanwhile ends with "label:value " of each value (their
// current values at the time the text is made, so they must outlive the context). Contexts nest;
// the innermost is written first. Contexts never move between threads.
//     ZQ_LOG_CONTEXT(channelName);
//
// zq::trimFile(file) shortens a source position to what follows the last "src/", at most 32
// characters; zq::trimFile(file, channel) also drops the leading characters that spell the channel.

#include <boost/core/noncopyable.hpp>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace boost::system {
class error_code;
}

namespace zq {

class LogChannel;
class LogContext;

namespace detail {

template <class T, class Enable = void>
struct Str {
    static void f(std::ostream& os, const T& value) { os << value; }
};

template <>
struct Str<const char*> {
    static void f(std::ostream& os, const char* value) {
        if (value)
            os << value;
        else
            os << "null";
    }
};

template <>
struct Str<char*> {
    static void f(std::ostream& os, const char* value) { Str<const char*>::f(os, value); }
};

template <>
struct Str<signed char> {
    static void f(std::ostream& os, signed char value) { os << int(value); }
};

template <>
struct Str<unsigned char> {
    static void f(std::ostream& os, unsigned char value) { os << unsigned(value); }
};

template <class T>
struct Str<T*> {
    static void f(std::ostream& os, T* value) {
        if constexpr (std::is_function_v<T>)
            os << reinterpret_cast<const void*>(value);
        else
            os << const_cast<const void*>(static_cast<const volatile void*>(value));
    }
};

template <class Rep, class Period>
struct Str<std::chrono::duration<Rep, Period>> {
    static void f(std::ostream& os, const std::chrono::duration<Rep, Period>& value) {
        os << std::chrono::duration<double>(value).count();
    }
};

template <class T>
struct Str<T, std::enable_if_t<std::is_base_of_v<std::exception, T>>> {
    static void f(std::ostream& os, const std::exception& value) { os << value.what(); }
};

template <>
struct Str<boost::system::error_code> {
    static void f(std::ostream& os, const boost::system::error_code& value);
};

template <>
struct Str<LogContext*> {
    static void f(std::ostream& os, LogContext* value);
};

template <>
struct Str<const LogContext*> {
    static void f(std::ostream& os, const LogContext* value);
};

template <class... Ts>
struct Str<std::variant<Ts...>> {
    static void f(std::ostream& os, const std::variant<Ts...>& value) {
        if (value.valueless_by_exception())
            return;
        std::visit([&os](const auto& held) { Str<std::decay_t<decltype(held)>>::f(os, held); }, value);
    }
};

template <class T>
void write(std::ostream& os, const T& value) {
    Str<std::decay_t<T>>::f(os, value);
}

void removeTrailingBlank(std::string& text);

} // namespace detail

template <class... Args>
std::string str(const Args&... args) {
    std::ostringstream os;
    (detail::write(os, args), ...);
    return std::move(os).str();
}

template <class... Args>
std::string strArgs(const Args&... args) {
    std::string text = str(args...);
    detail::removeTrailingBlank(text);
    return text;
}

// One element of the calling thread's stack of message contexts: pushed by construction,
// popped by destruction (in reverse order, on the same thread).
class LogContext : private boost::noncopyable {
public:
    LogContext();
    virtual ~LogContext();
    virtual void print(std::ostream& os) const = 0;
    LogContext* previous() const { return m_previous; }

private:
    LogContext* m_previous;
};

// The calling thread's innermost context, null when none is active.
LogContext* logContext();

// Writes the chain from `context` outwards, innermost first; null writes nothing.
std::ostream& operator<<(std::ostream& os, const LogContext* context);
inline std::ostream& operator<<(std::ostream& os, LogContext* context) {
    return os << static_cast<const LogContext*>(context);
}

std::string trimFileWithDotsToMaxSize(std::string file, std::size_t maxSize);
std::string trimFile(std::string file);
std::string trimFile(std::string file, const LogChannel& channel);

namespace detail {

// A context that prints through a callable taking std::ostream&; usable directly, as in
//     zq::detail::LogContextImpl context{[&](std::ostream& os) { os << callerContext; }};
template <class F>
class LogContextImpl : public LogContext {
public:
    explicit LogContextImpl(F f) : m_f(std::move(f)) {}
    void print(std::ostream& os) const override { m_f(os); }

private:
    F m_f;
};

// Wraps a value that is written without a label by the message macros.
template <class T>
struct Unlabelled {
    const T& value;
};
template <class T>
Unlabelled<T> unlabelled(const T& value) {
    return {value};
}

// Walks the stringised argument list of a message macro, one label per argument. Splits at the
// commas that the preprocessor splits at (outside parentheses and literals).
class Labels {
public:
    explicit Labels(const char* text) : m_next(text) {}
    // The next argument's source text; empty for a string literal.
    std::string_view next();

private:
    const char* m_next;
};

template <class T>
void writeLabelled(std::ostream& os, Labels& labels, const T& value) {
    std::string_view label = labels.next();
    if (!label.empty()) {
        os.write(label.data(), std::streamsize(label.size()));
        os.put(':');
    }
    write(os, value);
    os.put(' ');
}

template <class T>
void writeLabelled(std::ostream& os, Labels& labels, const Unlabelled<T>& value) {
    labels.next();
    write(os, value.value);
    os.put(' ');
}

template <class... Args>
void writeArgs(std::ostream& os, const char* labelText, const Args&... args) {
    Labels labels(labelText);
    (writeLabelled(os, labels, args), ...);
}

// Finishes a failure text: optional condition, position, contexts, one trailing blank removed.
std::string finishFailureText(std::ostringstream& os, const char* condition, const char* file, long line);

template <class... Args>
std::string failureText(const char* condition, const char* file, long line, const char* labelText,
                        const Args&... args) {
    std::ostringstream os;
    writeArgs(os, labelText, args...);
    return finishFailureText(os, condition, file, line);
}

template <class... Args>
std::string messageText(const char* labelText, const Args&... args) {
    std::ostringstream os;
    writeArgs(os, labelText, args...);
    std::string text = std::move(os).str();
    removeTrailingBlank(text);
    return text;
}

} // namespace detail
} // namespace zq

#define ZQ_DETAIL_CAT_I(a, b) a##b
#define ZQ_DETAIL_CAT(a, b) ZQ_DETAIL_CAT_I(a, b)

// Pushes a log context showing each value as "label:value " until the end of the scope.
#define ZQ_LOG_CONTEXT(...)                                                                         \
    ::zq::detail::LogContextImpl ZQ_DETAIL_CAT(zqLogContext, __COUNTER__) {                         \
        [&](::std::ostream& zqOs) { ::zq::detail::writeArgs(zqOs, #__VA_ARGS__, __VA_ARGS__); }     \
    }

// The failure text of the arguments (as ZQ_THROW would throw it), for failures handed on.
#define ZQ_FAILURE_TEXT(...) \
    ::zq::detail::failureText(nullptr, __FILE__, __LINE__, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)
