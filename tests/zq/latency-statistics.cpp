#include "zq/latency-statistics.h"

#include "zq/str.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(LatencyStatistics, SummarisesTheSamples) {
    zq::LatencyStatistics statistics;
    for (double x : {2.0, 1.0, 3.0})
        statistics(x);
    EXPECT_EQ("min:1 avg:2 max:3 sdev:0.816497 count:3", zq::str(statistics));
    EXPECT_EQ(3u, statistics.count());
    EXPECT_DOUBLE_EQ(std::sqrt(2.0 / 3), statistics.sdev());
}

TEST(LatencyStatistics, EmptyAndDroppedPrintTheExtremes) {
    zq::LatencyStatistics statistics;
    const std::string empty = "min:1.79769e+308 avg:nan max:-1.79769e+308 sdev:nan count:0";
    EXPECT_EQ(empty, zq::str(statistics));
    statistics(5);
    statistics.drop();
    EXPECT_EQ(empty, zq::str(statistics));
    statistics(-4);
    EXPECT_EQ("min:-4 avg:-4 max:-4 sdev:0 count:1", zq::str(statistics));
}

TEST(LatencyStatistics, IdenticalSamplesHaveNoSpread) {
    // Values whose squares and sums round: the plain formula gives a tiny negative variance
    // (a NaN root) or a tiny positive one for some of them.
    for (double x : {0.1, 0.3, 1.1, 12.345, 99.9, 1e-3, 123456.789}) {
        for (int n : {2, 3, 7, 100, 1000}) {
            zq::LatencyStatistics statistics;
            for (int i = 0; i < n; ++i)
                statistics(x);
            EXPECT_EQ(0.0, statistics.sdev()) << x << " x" << n;
        }
    }
}

TEST(LatencyStatistics, CopiesAreIndependent) {
    zq::LatencyStatistics a;
    a(1);
    zq::LatencyStatistics b = a;
    b(3);
    EXPECT_EQ(1u, a.count());
    EXPECT_EQ(2u, b.count());
    a = b;
    b.drop();
    EXPECT_EQ(2.0, a.avg());
}

} // namespace
