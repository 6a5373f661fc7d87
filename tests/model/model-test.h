#pragma once

// Helpers of the data model tests: JSON texts in and out, printed forms, reader failures.

#include "support/failure.h"
#include "support/log-capture.h"

#include "zq/date-time.h"
#include "zq/enum.h"
#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace modelTest {

// Lets the enum conversions' debug lines into the capture ("zqEnum" is made on first use).
inline void captureEnumDebug(zqTest::LogCapture& capture) {
    zq::enumLogChannel();
    capture.raise("zqEnum", zq::LogSeverity::debug);
}

template <class T>
std::string printed(const T& record) {
    std::ostringstream os;
    os << record;
    return os.str();
}

template <class T>
std::string written(const T& record) {
    return zq::toJson(zq::toJsonFragment(record));
}

template <class T>
T read(const std::string& json) {
    return zq::fromJson<T>(json.c_str());
}

// The reader's failure text for the JSON text: the message with its labelled values, a source
// position, then the member contexts, innermost first.
template <class T>
std::string readFailure(const std::string& json) {
    return zqTest::failureOf([&] { read<T>(json); });
}

// The failure starts with `message` and ends with the member path (contexts as "/ name ").
MATCHER_P2(FailsWith, message, path, "") {
    const std::string text = arg;
    *result_listener << "text: " << text;
    const std::string wantedPath = path;
    if (text.compare(0, std::string(message).size(), message) != 0)
        return false;
    if (wantedPath.empty())
        return testing::Matches(testing::MatchesRegex(".* [a-z/.-]+\\.(h|cpp):[0-9]+"))(text);
    return text.size() >= wantedPath.size() &&
           text.compare(text.size() - wantedPath.size(), wantedPath.size(), wantedPath) == 0 &&
           testing::Matches(testing::MatchesRegex(".*\\.(h|cpp):[0-9]+ /.*"))(text);
}

inline std::chrono::system_clock::time_point at(const char* text) {
    return zq::toDateTime(text);
}

} // namespace modelTest
