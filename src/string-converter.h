#pragma once

// Text conversion between two encodings over iconv; one whole text per call. "UTF-8" to "UTF-8"
// is the validity check of the support code: invalid input throws.

#include <string>

namespace zqs {

class StringConverter {
public:
    // iconv_open(to, from); an unknown encoding throws zq::Exception "iconv: <strerror>".
    StringConverter(const char* from, const char* to);
    ~StringConverter();
    StringConverter(const StringConverter&) = delete;
    StringConverter& operator=(const StringConverter&) = delete;

    // Throws zq::Exception "iconv: could not convert to <to> encoding, <reason>"; the converter stays usable.
    std::string convert(const std::string& text);

private:
    void* m_cd = nullptr; // iconv_t
    bool m_resetPending = false;
    // A copy: the caller's text need not outlive the converter.
    std::string m_toEncoding;
};

} // namespace zqs
