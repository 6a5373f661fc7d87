#pragma once

// Identifiers of the metering data model: each holds one text and is a type of its own, so a
// metering id cannot be passed where a controller id is meant. In JSON a string, left out when
// empty; printed raw.

#include "zq/reflect.h"

#include <ostream>
#include <string>
#include <utility>

namespace zqModel {

template <class Tag>
class TextId {
public:
    TextId() = default;
    explicit TextId(std::string text) : m_text(std::move(text)) {}

    const std::string& text() const { return m_text; }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

template <class Tag>
bool operator==(const TextId<Tag>& a, const TextId<Tag>& b) {
    return a.text() == b.text();
}

template <class Tag>
bool operator!=(const TextId<Tag>& a, const TextId<Tag>& b) {
    return !(a == b);
}

template <class Tag>
std::ostream& operator<<(std::ostream& os, const TextId<Tag>& id) {
    return os << id.text();
}

struct MeteringIdTag;
struct ControllerIdTag;

using MeteringId = TextId<MeteringIdTag>;
using ControllerId = TextId<ControllerIdTag>;

extern template class TextId<MeteringIdTag>;
extern template class TextId<ControllerIdTag>;

} // namespace zqModel

namespace zq {

template <class Tag>
struct ToJsonFragment<zqModel::TextId<Tag>> {
    static json_object* make(const zqModel::TextId<Tag>& id) { return detail::newJsonString(id.text()); }
    static JsonFragment call(const zqModel::TextId<Tag>& id) { return makeJsonFragment(make(id)); }
};

template <class Tag>
struct FromJson<zqModel::TextId<Tag>> {
    static zqModel::TextId<Tag> call(json_object* object) {
        return zqModel::TextId<Tag>(std::string(detail::jsonString(object)));
    }
};

} // namespace zq
