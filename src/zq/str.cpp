/*
 * Implements the out-of-line parts of message texts: the label scanner for a macro's stringised
 * argument list, the finishing of failure texts, the per-thread stack of log contexts and the
 * shortening of source paths. Labels::next walks the argument text and uses skipLiteral and
 * isDigitSeparator so that commas inside parentheses or literals do not split an argument;
 * isStringLiteral then gives a literal an empty label. LogContext construction and destruction
 * push and pop t_logContext, which finishFailureText reads through logContext(). Both trimFile
 * overloads end in trimFileWithDotsToMaxSize.
 */
#include "zq/str.h"

#include "zq/exception.h"
#include "zq/log.h"

#include <boost/system/error_code.hpp>

#include <cctype>
#include <cstring>

namespace zq {
namespace {

// Innermost context of this thread; each thread starts with none.
thread_local LogContext* t_logContext = nullptr;

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// A quote after a digit run is a digit separator (1'000), not a character literal.
bool isDigitSeparator(const char* begin, const char* quote) {
    // Walks back over the run of identifier characters before the quote. In "x, 1'000" the run is
    // "1", so this is a separator; in "c, u8'a'" it is "u8", so it is a literal. An empty run
    // means a literal.
    const char* start = quote;
    while (start > begin && isIdentifierChar(start[-1]))
        --start;
    return start < quote && std::isdigit(static_cast<unsigned char>(*start));
}

// Skips a string or character literal starting at its opening quote; returns the character after it.
const char* skipLiteral(const char* p, bool raw) {
    const char quote = *p;
    // Raw form: the delimiter lies between the quote and '(', so R"x(a,b)x" needs ")x\"" to close.
    // If it is unterminated, scanning stops at the end of the text.
    if (raw) {
        const char* open = std::strchr(p + 1, '(');
        if (!open)
            return p + std::strlen(p);
        std::string closing = ")" + std::string(p + 1, open) + "\"";
        const char* end = std::strstr(open + 1, closing.c_str());
        return end ? end + closing.size() : p + std::strlen(p);
    }
    ++p;
    // A backslash skips the next character, so \" does not close the literal.
    while (*p && *p != quote) {
        if (*p == '\\' && p[1])
            ++p;
        ++p;
    }
    return *p ? p + 1 : p;
}

// Accepts an optional u8, u, U or L prefix, then an optional R, then a quote. For u8R"(...)", i
// becomes 3 and text[3] is the quote.
bool isStringLiteral(std::string_view text) {
    std::size_t i = 0;
    if (text.substr(0, 2) == "u8")
        i = 2;
    else if (!text.empty() && (text[0] == 'u' || text[0] == 'U' || text[0] == 'L'))
        i = 1;
    if (i < text.size() && text[i] == 'R')
        ++i;
    return i < text.size() && text[i] == '"';
}

} // namespace

namespace detail {

std::string_view Labels::next() {
    const char* p = m_next;
    while (*p == ' ')
        ++p;
    const char* begin = p;
    int depth = 0;
    // Stops at the first comma outside parentheses, or at the terminating null.
    while (*p && !(depth == 0 && *p == ',')) {
        if (*p == '(') {
            ++depth;
            ++p;
        } else if (*p == ')') {
            --depth;
            ++p;
        } else if (*p == '"') {
            // An 'R' just before the quote marks a raw string.
            p = skipLiteral(p, p > begin && p[-1] == 'R');
        } else if (*p == '\'' && !isDigitSeparator(begin, p)) {
            p = skipLiteral(p, false);
        } else {
            ++p;
        }
    }
    const char* end = p;
    while (end > begin && end[-1] == ' ')
        --end;
    // Moves past the comma. At the end it stays on the null, so later calls return empty labels.
    m_next = *p ? p + 1 : p;
    std::string_view label(begin, std::size_t(end - begin));
    // For the text "\"Failed.\", path", the first call gives an empty label and the second gives
    // "path".
    return isStringLiteral(label) ? std::string_view() : label;
}

void removeTrailingBlank(std::string& text) {
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
}

// Order is condition, position, then the context chain. Each context part ends with a blank, so
// one trailing blank is removed.
std::string finishFailureText(std::ostringstream& os, const char* condition, const char* file, long line) {
    if (condition)
        os << "condition:" << condition << ' ';
    os << trimFile(file ? file : "") << ':' << line << ' ' << logContext();
    std::string text = std::move(os).str();
    removeTrailingBlank(text);
    return text;
}

void Str<boost::system::error_code>::f(std::ostream& os, const boost::system::error_code& value) {
    os << value.message();
}

void Str<LogContext*>::f(std::ostream& os, LogContext* value) { os << value; }

void Str<const LogContext*>::f(std::ostream& os, const LogContext* value) { os << value; }

} // namespace detail

LogContext::LogContext() : m_previous(t_logContext) { t_logContext = this; }

// Contexts must be destroyed in reverse order of construction on the same thread.
LogContext::~LogContext() {
    ZQ_ASSERT(t_logContext == this);
    t_logContext = m_previous;
}

LogContext* logContext() { return t_logContext; }

std::ostream& operator<<(std::ostream& os, const LogContext* context) {
    for (; context; context = context->previous())
        context->print(os);
    return os;
}

std::string trimFileWithDotsToMaxSize(std::string file, std::size_t maxSize) {
    if (file.size() <= maxSize)
        return file;
    // Keeps the last maxSize characters and overwrites their first three with dots, so the length
    // stays maxSize. With maxSize 2, the result is "..".
    file.erase(0, file.size() - maxSize);
    file.replace(0, std::min<std::size_t>(3, file.size()), std::string(std::min<std::size_t>(3, maxSize), '.'));
    return file;
}

// "/a/src/zq/str.cpp" becomes "zq/str.cpp".
std::string trimFile(std::string file) {
    const auto pos = file.rfind("src/");
    if (pos != std::string::npos)
        file.erase(0, pos + 4);
    return trimFileWithDotsToMaxSize(std::move(file), 32);
}

std::string trimFile(std::string file, const LogChannel& channel) {
    file = trimFile(std::move(file));
    const std::string& name = channel.name();
    std::size_t i = 0, j = 0;
    // Skips '_', '-' and '/' in the file and compares the rest case-insensitively. A partial match
    // is still dropped. With channel "zqSystem", "zq/system.cpp" becomes ".cpp"; with channel
    // "zqLog", "zq/str.cpp" becomes "str.cpp".
    while (i < file.size() && j < name.size()) {
        const char c = file[i];
        if (c == '_' || c == '-' || c == '/') {
            ++i;
            continue;
        }
        if (std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(name[j])))
            break;
        ++i;
        ++j;
    }
    file.erase(0, i);
    return file;
}

} // namespace zq
