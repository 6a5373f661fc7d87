/*
 * Checks that randomId gives 16 characters from digits and ASCII letters, with no repeat in 100
 * draws, and that threadLocalRandomEngine returns a separate minstd_rand0 for each thread.
 */
#include "zq/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

TEST(Random, IdsAreSixteenCharactersOfTheAlphabet) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const auto id = zq::randomId();
        EXPECT_THAT(id, testing::MatchesRegex("[0-9A-Za-z]{16}"));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(Random, EachThreadHasItsOwnEngine) {
    std::minstd_rand0* mine = &zq::threadLocalRandomEngine();
    std::minstd_rand0* theirs = nullptr;
    std::minstd_rand0 theirCopy;
    std::thread([&] {
        theirs = &zq::threadLocalRandomEngine();
        // The copy is taken inside the thread, because the thread_local engine that theirs points
        // to is destroyed when the thread exits.
        theirCopy = *theirs;
    }).join();
    EXPECT_NE(mine, theirs);
    // Seeded independently: the two sequences differ (a clash has odds of 1 in 2^31).
    std::minstd_rand0 myCopy = *mine;
    EXPECT_NE(myCopy(), theirCopy());
}

} // namespace
