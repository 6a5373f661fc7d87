#pragma once

#include <exception>
#include <string>

namespace zqTest {

// The text of what f throws, or "no exception": failure texts are compared whole or by prefix.
template <class F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace zqTest
