// The electrical search's open list must pop in its total order whatever
// the sequence of pushes and pops, ties of priority and cost included.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "routing/LabelQueue.hpp"

using namespace zelk;

namespace {

auto order_key(const OpenEntry& e) { return std::make_tuple(e.priority, -e.cost, e.label); }

}  // namespace

TEST(LabelQueue, PopsInOrderAcrossInterleavedPushesAndTies) {
    std::mt19937_64 random(7);
    for (int64_t spread : {1, 3, 1000}) {
        LabelQueue queue;
        std::vector<OpenEntry> model;
        uint64_t next_label = 0;
        for (int round = 0; round < 20000; ++round) {
            if (model.empty() || random() % 3 != 0) {
                // Completion entries carry bit 63 and sort after ordinary ones of equal rank.
                const uint64_t label = next_label++ | (random() % 5 == 0 ? uint64_t(1) << 63 : 0);
                const OpenEntry e{int64_t(random() % uint64_t(spread)), int64_t(random() % uint64_t(spread)), label, 0};
                queue.push(e);
                model.push_back(e);
            } else {
                const auto best = std::min_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
                    return order_key(a) < order_key(b);
                });
                const OpenEntry got = queue.pop();
                ASSERT_EQ(order_key(got), order_key(*best)) << "spread " << spread << " round " << round;
                model.erase(best);
            }
            ASSERT_EQ(queue.size(), model.size());
        }
        queue.clear();
        EXPECT_TRUE(queue.empty());
        queue.push(OpenEntry{5, 1, 2, 0});
        EXPECT_EQ(queue.pop().label, 2u);
    }
}
