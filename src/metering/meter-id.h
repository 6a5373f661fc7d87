#pragma once

// The identity of a meter inside the reading records: one text, a JSON string under "id", left out
// when empty, printed as its characters.

#include "zq/reflect.h"

#include <ostream>
#include <string>
#include <utility>

namespace zqs::metering::readings {

class MeterId {
public:
    MeterId() = default;
    MeterId(std::string text) : m_text(std::move(text)) {}

    const std::string& str() const { return m_text; }
    operator const std::string&() const { return m_text; }
    bool empty() const { return m_text.empty(); }

    friend bool operator==(const MeterId& a, const MeterId& b) { return a.m_text == b.m_text; }
    friend bool operator!=(const MeterId& a, const MeterId& b) { return !(a == b); }
    friend std::ostream& operator<<(std::ostream& os, const MeterId& id) { return os << id.m_text; }

private:
    std::string m_text;
};

} // namespace zqs::metering::readings

namespace zq {

template <>
struct ToJsonFragment<zqs::metering::readings::MeterId> {
    static json_object* make(const zqs::metering::readings::MeterId& id) { return ToJsonFragment<std::string>::make(id.str()); }
    static JsonFragment call(const zqs::metering::readings::MeterId& id) { return makeJsonFragment(make(id)); }
};

template <>
struct FromJson<zqs::metering::readings::MeterId> {
    static zqs::metering::readings::MeterId call(json_object* object) { return FromJson<std::string>::call(object); }
};

} // namespace zq
