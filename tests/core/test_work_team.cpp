// A team of threads runs a series of steps, each like run_in_parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "object/ParallelWork.hpp"

namespace {

TEST(WorkTeam, EveryStepVisitsEachIndexOnce) {
    for (bool threads : {true, false}) {
        zelk::WorkTeam team(threads);
        // Steps of no, one and many indices, one after another: every step
        // must see the data of the one before.
        std::vector<int> totals(5000, 0);
        for (size_t count : {size_t(0), size_t(1), size_t(5000), size_t(2), size_t(5000), size_t(3000)}) {
            std::vector<std::atomic<int>> visits(count);
            team.run(count, [&](size_t k) {
                ++visits[k];
                ++totals[k];
            });
            for (size_t k = 0; k < count; ++k) ASSERT_EQ(visits[k].load(), 1) << "index " << k << " of " << count;
        }
        EXPECT_EQ(totals[0], 5);
        EXPECT_EQ(totals[2], 3);
        EXPECT_EQ(totals[2999], 3);
        EXPECT_EQ(totals[4999], 2);
    }
}

TEST(WorkTeam, AFailingStepThrowsAndTheTeamWorksOn) {
    for (bool threads : {true, false}) {
        zelk::WorkTeam team(threads);
        EXPECT_THROW(team.run(1000, [](size_t k) {
            if (k == 437) throw std::runtime_error("step failed");
        }),
                     std::runtime_error);
        std::atomic<size_t> sum{0};
        team.run(1000, [&](size_t k) { sum += k; });
        EXPECT_EQ(sum.load(), size_t(999 * 1000 / 2));
    }
}

}  // namespace
