#pragma once

// Random ids from a per-thread engine (no locking, no shared sequence between threads).
//   zq::randomId() -> 16 characters of [0-9A-Za-z]

#include <random>
#include <string>

namespace zq {

// The calling thread's engine, seeded from the operating system on the thread's first use.
std::minstd_rand0& threadLocalRandomEngine();
std::string randomId();

} // namespace zq
