#pragma once

// The backend connector's settings, stored under its resource path /zqBackend/connector:
// {"keepAlivePeriod": 60, "latencyStatisticsPeriod": 3600}, in seconds. A stored entry that lacks a
// key keeps these defaults.

#include "zq/reflect.h"

#include <chrono>

namespace zqBackend {

struct ConnectorConfig {
    std::chrono::nanoseconds keepAlivePeriod = std::chrono::seconds(60);
    std::chrono::nanoseconds latencyStatisticsPeriod = std::chrono::seconds(3600);
};

// Also defines ==, != and << ({"keepAlivePeriod":60,"latencyStatisticsPeriod":3600}).
ZQ_REFLECT(ConnectorConfig, keepAlivePeriod, latencyStatisticsPeriod)

} // namespace zqBackend
