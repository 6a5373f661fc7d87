#pragma once

// The configuration store: one JSON value per key, each in its own file
// <etcDir>/zq-conf/<key>.json. Keys are fixed names ("vrxToken") or resource paths
// ("/zqBackend/connector", a file in the sub-directory zqBackend). Reached through
// zq::System::conf().
//
//   conf.readOr<T>(key, T{...})    the stored value read by reflection ("zq/reflect.h"), or the
//                                  default when there is none or it cannot be read (logged at error);
//                                  a stored null gives T{}, not the default
//   conf.readJsonIfExists(key)     the parsed fragment, std::nullopt when there is no file
//   conf.writeJson(key, jsonText)  stores the text (atomically; a new file is readable by its owner only)
//
// No log line shows a stored value.

#include "zq/json.h"
#include "zq/log.h"
#include "zq/reflect.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zq {

class System;

class Conf {
public:
    virtual ~Conf() = default;

    virtual std::optional<JsonFragment> readJsonIfExists(std::string_view key) const = 0;
    virtual void writeJson(std::string_view key, const std::string& json) const = 0;

    template <class T>
    T readOr(std::string_view key, T&& defaultValue) const {
        static_assert(!std::is_reference_v<T>, "give the default as a value: readOr<T>(key, T{...})");
        try {
            // Failure texts of the reader would otherwise show the stored value.
            detail::JsonValueRedaction redaction;
            if (std::optional<JsonFragment> json = readJsonIfExists(key))
                return fromJson<T>(json->get());
        } catch (const std::exception& e) {
            ZQ_ERROR(logChannel(), "Failed to parse sysconf value.", key, e);
        }
        return std::move(defaultValue);
    }

    // "zqConf"
    static LogChannel& logChannel();
};

namespace detail {
extern LogChannel confLogChannel;
}

std::unique_ptr<Conf> makeConf(System& system);

} // namespace zq
