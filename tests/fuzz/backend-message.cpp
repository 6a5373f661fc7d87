// Any text from the backend, read as either envelope: the reader either refuses it with an
// exception or gives a message whose written text is JSON (read back as strictly as the backend's
// texts are) and reads back as the same message; printing it never shows an authenticate's secret.

#include "zq-backend/message.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& detail = {}) {
    std::fprintf(stderr, "%s\n  text: %s\n  %s\n", what, text.c_str(), detail.c_str());
    std::abort();
}

void checkMask(const zqBackend::Message& message, const std::string& printed, const std::string& text) {
    if (message.authenticate && !message.authenticate->secret.empty() &&
        printed.find("\"secret\":***") == std::string::npos)
        fail("The printed authenticate does not mask its secret.", text, printed);
}

void checkMask(const zqBackend::MessageV2&, const std::string&, const std::string&) {}

// A count of nanoseconds written as seconds and truncated on reading may come back one less.
void forgiveTruncation(std::chrono::nanoseconds& read, std::chrono::nanoseconds original) {
    if (read < original && original - read <= std::chrono::nanoseconds(1))
        read = original;
}

void forgiveTruncation(zqBackend::Message& read, const zqBackend::Message& original) {
    if (read.subscribe && original.subscribe)
        forgiveTruncation(read.subscribe->timeout, original.subscribe->timeout);
    if (read.close && original.close)
        forgiveTruncation(read.close->blockedFor, original.close->blockedFor);
}

void forgiveTruncation(zqBackend::MessageV2&, const zqBackend::MessageV2&) {}

template <class T>
T readBack(const std::string& written, const std::string& text) {
    try {
        return zq::fromJson<T>(written.c_str());
    } catch (const std::exception& e) {
        fail("The written text of a message that was read does not read back.", text, written + "\n  " + e.what());
    }
}

template <class T>
void roundTrip(const std::string& text) {
    T first;
    try {
        first = zq::fromJson<T>(text);
    } catch (const std::exception&) {
        return; // refused, as any malformed text may be
    }
    std::ostringstream printed;
    printed << first;
    checkMask(first, printed.str(), text);

    const std::string written = zq::toJson(zq::toJsonFragment(first));
    T second = readBack<T>(written, text);
    forgiveTruncation(second, first);
    if (!(second == first)) {
        std::ostringstream a;
        a << first;
        fail("A message read back from its written text is not equal to it.", text, written + "\n  " + a.str());
    }
    const std::string rewritten = zq::toJson(zq::toJsonFragment(second));
    if (rewritten != written)
        fail("The written text of a message read back from it differs.", text, written + "\n  " + rewritten);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes the text with its length, as the connector passes each received text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    roundTrip<zqBackend::Message>(text);
    roundTrip<zqBackend::MessageV2>(text);
    return 0;
}
