/*
 * Implements the JSON reading, JSON writing, printing and equality of the backend protocol records
 * declared in message.h. Reading goes through readRecord, whose visitor walks each record's
 * reflected members and reads durations by the backend's rule in backendDuration and every other
 * member through the library's FromJson. Writing goes through writeRecord, whose visitor writes
 * each present optional member of an envelope directly and hands every other member to the
 * library's writer. Envelopes print through printEnvelope, so each carried record uses its own
 * operator<<, and Authenticate masks its secret there. Macros then emit the operators and JSON
 * specialisations that the header declares.
 */
#include "zq-backend/message.h"

#include "zq/exception.h"

#include <json-c/json_object.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>

namespace zqBackend {

namespace {

// A duration sent by the backend. Its count is a signed 64-bit number of nanoseconds, so NaN has
// no meaning, a negative wait means none and a value beyond the count is as good as forever.
std::chrono::nanoseconds backendDuration(json_object* object) {
    // A value that jsonDouble gives as NaN is refused, and the error carries the object's JSON
    // type.
    const double seconds = zq::detail::jsonDouble(object);
    const int type = json_object_get_type(object);
    ZQ_REQUIRE(!std::isnan(seconds), "Expecting json number / string.", type);
    // Seconds become nanoseconds, so 1.5 gives a count of 1.5e9.
    const double count = seconds * 1e9;
    // Zero, negative values and negative infinity all fall here, so -2 seconds waits for no time
    // at all.
    if (!(count > 0))
        return std::chrono::nanoseconds::zero();
    // 2^63, the first double past the count's range
    if (count >= 9223372036854775808.0)
        return std::chrono::nanoseconds::max();
    // The conversion truncates toward zero, so 1.5 seconds becomes 1500000000 ns and 1e-10 seconds
    // becomes 0 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(count));
}

template <class M>
M readMember(json_object* value) {
    // Only members of type nanoseconds take the backend rule; every other type is read by the
    // library.
    if constexpr (std::is_same_v<M, std::chrono::nanoseconds>)
        return backendDuration(value);
    else
        return zq::FromJson<M>::call(value);
}

// The library's record reader, with the backend's own rule for durations.
template <class T>
struct ReadVisitor {
    T& record;
    json_object* object;

    template <auto Member>
    void operator()(const char* name) const {
        auto& member = record.*Member;
        // Keeps the member's name in scope while this member is read.
        zq::detail::MemberContext context{zq::detail::MemberName{name}};
        json_object* value = nullptr;
        // An absent key or a JSON null leaves the member at its value-initialised default.
        if (json_object_object_get_ex(object, name, &value) && value)
            member = readMember<zq::detail::MemberType<decltype(member)>>(value);
    }
};

template <class T>
T readRecord(json_object* object) {
    // Value-initialised, so any member that the object lacks stays at its default.
    T record{};
    // A JSON value that is not an object is refused before any member is visited.
    zq::detail::requireJsonObject(object);
    zqReflect(zq::ReflectTag<T>{}, ReadVisitor<T>{record, object});
    return record;
}

// The library's record writer; a present member of an envelope is written as it is, also when
// its record is empty, and an absent one needs no comparison with an empty optional.
template <class T>
struct WriteVisitor {
    const T& record;
    json_object* object;

    template <auto Member>
    void operator()(const char* name) const {
        const auto& member = record.*Member;
        if constexpr (zq::detail::IsOptional<zq::detail::MemberType<decltype(member)>>::value) {
            if (!member)
                return;
            zq::detail::MemberContext context{zq::detail::MemberName{name}};
            zq::detail::addJsonMember(object, name, zq::detail::newJson(*member));
        } else {
            // Non-optional members go through the library's visitor, which leaves out values equal
            // to their value-initialised value.
            zq::detail::WriteVisitor<T>{record, object}.template operator()<Member>(name);
        }
    }
};

template <class T>
json_object* writeRecord(const T& record) {
    // The owner frees the object if writing a member throws; release hands ownership to the
    // caller.
    zq::detail::JsonOwner object(zq::detail::newJsonObject());
    zqReflect(zq::ReflectTag<T>{}, WriteVisitor<T>{record, object.get()});
    return object.release();
}

// An envelope prints each present member through its record's own <<, so that the secret of an
// authenticate stays masked.
template <class T>
struct EnvelopePrintVisitor {
    std::ostream& os;
    const T& envelope;
    // Shared by reference across the visits, so a comma goes only between printed members.
    bool& first;

    template <auto Member>
    void operator()(const char* name) const {
        const auto& member = envelope.*Member;
        if (!member)
            return;
        if (!first)
            os << ',';
        first = false;
        // A pong with id "7" prints as "pong": followed by Pong's own printed form.
        os << '"' << name << "\":" << *member;
    }
};

template <class T>
std::ostream& printEnvelope(std::ostream& os, const T& envelope) {
    os << '{';
    bool first = true;
    zqReflect(zq::ReflectTag<T>{}, EnvelopePrintVisitor<T>{os, envelope, first});
    return os << '}';
}

} // namespace

std::ostream& operator<<(std::ostream& os, const RequestId& x) {
    return os << x.text();
}

std::ostream& operator<<(std::ostream& os, const Authenticate& value) {
    // An empty secret has nothing to mask, so the record prints as it is.
    if (value.secret.empty())
        return zq::reflectedOstream(os, value);
    // The masking works on a copy, so the caller's record keeps its secret.
    Authenticate masked = value;
    masked.secret = "***";
    return zq::reflectedOstream(os, masked);
}

std::ostream& operator<<(std::ostream& os, const Message& value) {
    return printEnvelope(os, value);
}

std::ostream& operator<<(std::ostream& os, const MessageV2& value) {
    return printEnvelope(os, value);
}

#define ZQ_BACKEND_RECORD_OPERATORS(T)                                                            \
    bool operator==(const T& a, const T& b) { return zq::reflectedEqual(a, b); }                  \
    bool operator!=(const T& a, const T& b) { return !zq::reflectedEqual(a, b); }
ZQ_BACKEND_RECORD_OPERATORS(Authenticate)
ZQ_BACKEND_RECORD_OPERATORS(Authenticated)
ZQ_BACKEND_RECORD_OPERATORS(Ping)
ZQ_BACKEND_RECORD_OPERATORS(Pong)
ZQ_BACKEND_RECORD_OPERATORS(Request)
ZQ_BACKEND_RECORD_OPERATORS(WsRequest)
ZQ_BACKEND_RECORD_OPERATORS(Response)
ZQ_BACKEND_RECORD_OPERATORS(Event)
ZQ_BACKEND_RECORD_OPERATORS(Subscribe)
ZQ_BACKEND_RECORD_OPERATORS(Close)
ZQ_BACKEND_RECORD_OPERATORS(Message)
ZQ_BACKEND_RECORD_OPERATORS(MessageV2)
#undef ZQ_BACKEND_RECORD_OPERATORS

#define ZQ_BACKEND_RECORD_PRINTER(T)                                                              \
    std::ostream& operator<<(std::ostream& os, const T& value) { return zq::reflectedOstream(os, value); }
ZQ_BACKEND_RECORD_PRINTER(Authenticated)
ZQ_BACKEND_RECORD_PRINTER(Ping)
ZQ_BACKEND_RECORD_PRINTER(Pong)
ZQ_BACKEND_RECORD_PRINTER(Request)
ZQ_BACKEND_RECORD_PRINTER(WsRequest)
ZQ_BACKEND_RECORD_PRINTER(Response)
ZQ_BACKEND_RECORD_PRINTER(Event)
ZQ_BACKEND_RECORD_PRINTER(Subscribe)
ZQ_BACKEND_RECORD_PRINTER(Close)
#undef ZQ_BACKEND_RECORD_PRINTER

} // namespace zqBackend

namespace zq {

// The JSON object that make returns is owned by the caller, and call wraps it in a fragment.
#define ZQ_BACKEND_RECORD_JSON(T)                                                                 \
    json_object* ToJsonFragment<T>::make(const T& record) { return zqBackend::writeRecord(record); } \
    JsonFragment ToJsonFragment<T>::call(const T& record) { return makeJsonFragment(make(record)); } \
    T FromJson<T>::call(json_object* object) { return zqBackend::readRecord<T>(object); }
ZQ_BACKEND_RECORD_JSON(zqBackend::Authenticate)
ZQ_BACKEND_RECORD_JSON(zqBackend::Authenticated)
ZQ_BACKEND_RECORD_JSON(zqBackend::Ping)
ZQ_BACKEND_RECORD_JSON(zqBackend::Pong)
ZQ_BACKEND_RECORD_JSON(zqBackend::Request)
ZQ_BACKEND_RECORD_JSON(zqBackend::WsRequest)
ZQ_BACKEND_RECORD_JSON(zqBackend::Response)
ZQ_BACKEND_RECORD_JSON(zqBackend::Event)
ZQ_BACKEND_RECORD_JSON(zqBackend::Subscribe)
ZQ_BACKEND_RECORD_JSON(zqBackend::Close)
ZQ_BACKEND_RECORD_JSON(zqBackend::Message)
ZQ_BACKEND_RECORD_JSON(zqBackend::MessageV2)
#undef ZQ_BACKEND_RECORD_JSON

std::string toJson(const zqBackend::Message& message) {
    // The message becomes a fragment first, and the fragment's text is the result.
    return toJson(toJsonFragment(message));
}

} // namespace zq
