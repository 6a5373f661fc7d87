/*
 * Wraps one iconv descriptor for its whole life: the constructor opens it, convert runs each text
 * through it in a single call into a heap buffer, and a failed call marks the descriptor so the
 * next call first resets its shift state.
 */
#include "string-converter.h"

#include "zq/exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <iconv.h>

namespace zqs {
namespace {

iconv_t descriptor(void* cd) {
    return static_cast<iconv_t>(cd);
}

struct Free {
    void operator()(char* p) const { std::free(p); }
};

} // namespace

StringConverter::StringConverter(const char* from, const char* to) : m_toEncoding(to) {
    const iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure by returning (iconv_t)-1 and setting errno, not by returning a
    // null descriptor.
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw zq::Exception(std::string("iconv: ") + std::strerror(errno));
    m_cd = cd;
}

StringConverter::~StringConverter() {
    if (m_cd)
        iconv_close(descriptor(m_cd));
}

std::string StringConverter::convert(const std::string& text) {
    if (text.empty())
        return {};
    // Room for four output bytes per input byte: a 10-byte text gets a 40-byte buffer.
    const std::size_t capacity = 4 * text.size();
    std::unique_ptr<char, Free> buffer(static_cast<char*>(std::malloc(capacity)));
    if (!buffer)
        throw zq::Exception("Could not allocate memory for string conversion!");
    if (m_resetPending) {
        // Null buffers reset the descriptor to its initial shift state, which a failed call may
        // have left partway through a sequence.
        iconv(descriptor(m_cd), nullptr, nullptr, nullptr, nullptr);
        m_resetPending = false;
    }
    // iconv does not write through its input pointer; the signature is historical.
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* out = buffer.get();
    std::size_t outLeft = capacity;
    if (iconv(descriptor(m_cd), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) {
        // errno is copied at once, before building the message can overwrite it.
        const int error = errno;
        std::string reason;
        switch (error) {
        case EINVAL:
            reason = "incomplete multibyte sequence!";
            break;
        case EILSEQ:
            reason = "invalid character sequence!";
            break;
        case E2BIG:
            reason = "insufficient space in output buffer!";
            break;
        default:
            reason = std::strerror(error);
        }
        m_resetPending = true;
        throw zq::Exception("iconv: could not convert to " + m_toEncoding + " encoding, " + reason);
    }
    // iconv has advanced out past the last byte it wrote, so out minus the buffer start is the
    // converted length.
    return std::string(buffer.get(), out);
}

} // namespace zqs
