/*
 * Makes random ids by drawing characters uniformly from a 62-character alphabet, using a
 * minstd_rand0 engine held per thread.
 */
#include "zq/random.h"

namespace zq {
namespace {

constexpr char idAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::minstd_rand0 makeEngine() {
    std::random_device device("default");
    // The engine's own seeding rule: modulo 2147483647, 0 becomes 1.
    return std::minstd_rand0(device());
}

} // namespace

std::minstd_rand0& threadLocalRandomEngine() {
    thread_local std::minstd_rand0 engine = makeEngine();
    return engine;
}

std::string randomId() {
    // sizeof counts the terminating NUL, so the highest index is sizeof minus 2, here 61.
    std::uniform_int_distribution<int> index(0, int(sizeof idAlphabet) - 2);
    auto& engine = threadLocalRandomEngine();
    std::string id(16, '0');
    for (char& c : id)
        c = idAlphabet[index(engine)];
    return id;
}

} // namespace zq
