/*
 * Accumulates a stream of latency samples into running totals so that each sample costs constant
 * time and memory. The totals live in a heap-held State that every copy duplicates, so two
 * statistics objects never share sums. avg divides the sum by the count, and sdev takes the
 * population variance as the mean of the squares minus the square of the mean. drop puts back a
 * fresh State.
 */
#include "zq/latency-statistics.h"

#include <cmath>
#include <limits>

namespace zq {

struct LatencyStatistics::State {
    std::uint32_t count = 0;
    // The starting extremes are the largest and lowest finite doubles, so the first sample
    // replaces both min and max.
    double min = std::numeric_limits<double>::max();
    double sum = 0;
    double max = std::numeric_limits<double>::lowest();
    double sumOfSquares = 0;
};

LatencyStatistics::LatencyStatistics() : m_state(std::make_unique<State>()) {}

LatencyStatistics::~LatencyStatistics() = default;

LatencyStatistics::LatencyStatistics(const LatencyStatistics& other)
    : m_state(std::make_unique<State>(*other.m_state)) {}

LatencyStatistics& LatencyStatistics::operator=(const LatencyStatistics& other) {
    *m_state = *other.m_state;
    return *this;
}

void LatencyStatistics::operator()(double sample) {
    State& s = *m_state;
    ++s.count;
    if (sample < s.min)
        s.min = sample;
    s.sum += sample;
    if (sample > s.max)
        s.max = sample;
    s.sumOfSquares += sample * sample;
}

std::uint32_t LatencyStatistics::count() const {
    return m_state->count;
}

double LatencyStatistics::min() const {
    return m_state->min;
}

double LatencyStatistics::avg() const {
    if (m_state->count == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return m_state->sum / m_state->count;
}

double LatencyStatistics::max() const {
    return m_state->max;
}

double LatencyStatistics::sdev() const {
    const State& s = *m_state;
    if (s.count == 0)
        return std::numeric_limits<double>::quiet_NaN();
    // Identical samples have no spread, whatever the rounding of the sums says.
    if (s.min == s.max)
        return 0;
    const double average = avg();
    // Example with samples 1, 2 and 3: sumOfSquares is 14, and 14/3 = 4.667 less 2*2 gives 0.667,
    // whose root is 0.816497.
    double variance = s.sumOfSquares / s.count - average * average;
    // Rounding can push a tiny variance below zero; its root would be NaN.
    if (variance < 0)
        variance = 0;
    return std::sqrt(variance);
}

void LatencyStatistics::drop() {
    *m_state = State{};
}

std::ostream& operator<<(std::ostream& os, const LatencyStatistics& statistics) {
    return os << "min:" << statistics.min() << " avg:" << statistics.avg() << " max:" << statistics.max()
              << " sdev:" << statistics.sdev() << " count:" << statistics.count();
}

} // namespace zq
