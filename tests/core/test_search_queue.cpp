// The grid search's open queue: entries leave in exactly the order that
// std::push_heap and std::pop_heap give, ties and NaN priorities included,
// since the order of equal priorities decides which routes a search finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "routing/SearchQueue.hpp"

using namespace zelk;

namespace {

// Pushes and pops the same entries through the queue and through a vector
// under the standard heap operations; every pop must return the same entry.
void expect_same_order(uint32_t seed, int priorities, double nan_share, int steps) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> priority(0, priorities - 1);
    std::uniform_real_distribution<double> unit(0, 1);
    const auto after = [](const QueueEntry& a, const QueueEntry& b) { return a.f > b.f; };
    SearchQueue queue;
    std::vector<QueueEntry> heap;
    uint32_t serial = 0;
    for (int step = 0; step < steps; ++step) {
        // Runs of pushes and pops, so the queue grows past its first storage
        // and shrinks to nothing again.
        const bool push = heap.empty() || unit(random) < (step % 4000 < 2500 ? 0.7 : 0.3);
        if (push) {
            const double f = unit(random) < nan_share ? std::numeric_limits<double>::quiet_NaN() : priority(random);
            const QueueEntry entry{f, serial++, 0};
            queue.push(entry);
            heap.push_back(entry);
            std::push_heap(heap.begin(), heap.end(), after);
        } else {
            std::pop_heap(heap.begin(), heap.end(), after);
            const QueueEntry expected = heap.back();
            heap.pop_back();
            const QueueEntry got = queue.pop();
            ASSERT_EQ(got.node, expected.node) << "step " << step;
        }
        ASSERT_EQ(queue.size(), heap.size());
        if (!heap.empty()) ASSERT_EQ(queue.front().node, heap.front().node) << "step " << step;
    }
}

}  // namespace

TEST(SearchQueue, PopsInTheStandardHeapOrder) {
    struct Case {
        int priorities;
        double nan_share;
    };
    // Few distinct priorities make ties the rule; NaN compares with nothing.
    for (const Case& c : {Case{3, 0.0}, Case{50, 0.0}, Case{1000000, 0.0}, Case{5, 0.1}}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.priorities << " priorities, NaN share " << c.nan_share << ", seed "
                                            << seed);
            expect_same_order(seed, c.priorities, c.nan_share, 20000);
        }
    }
}

TEST(SearchQueue, OrderKeptPastTheLargePageSize) {
    // 2 MiB of entries and more: the storage moves to large-page blocks as
    // it grows, and the order must carry over.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> priority(0, 40);
    const auto after = [](const QueueEntry& a, const QueueEntry& b) { return a.f > b.f; };
    SearchQueue queue;
    std::vector<QueueEntry> heap;
    const uint32_t count = 3 * (uint32_t(1) << 21) / sizeof(QueueEntry);
    for (uint32_t serial = 0; serial < count; ++serial) {
        const QueueEntry entry{double(priority(random)), serial, serial};
        queue.push(entry);
        heap.push_back(entry);
        std::push_heap(heap.begin(), heap.end(), after);
    }
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const QueueEntry got = queue.pop();
        ASSERT_EQ(got.node, heap.back().node) << heap.size() << " left";
        ASSERT_EQ(got.tag, heap.back().tag);
        heap.pop_back();
    }
    EXPECT_TRUE(queue.empty());
}
