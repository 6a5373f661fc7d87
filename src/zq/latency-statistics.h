#pragma once

// Running statistics over latency samples: count, smallest, average, largest and the population
// standard deviation.

#include <cstdint>
#include <memory>
#include <ostream>

namespace zq {

class LatencyStatistics {
public:
    LatencyStatistics();
    ~LatencyStatistics();
    LatencyStatistics(const LatencyStatistics& other);
    LatencyStatistics& operator=(const LatencyStatistics& other);

    // Adds a sample.
    void operator()(double sample);

    std::uint32_t count() const;
    // The largest finite double while empty.
    double min() const;
    // NaN while empty.
    double avg() const;
    // The lowest finite double while empty.
    double max() const;
    // NaN while empty; 0 for identical samples.
    double sdev() const;

    // Back to empty.
    void drop();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// min:1 avg:2 max:3 sdev:0.816497 count:3
std::ostream& operator<<(std::ostream& os, const LatencyStatistics& statistics);

} // namespace zq
