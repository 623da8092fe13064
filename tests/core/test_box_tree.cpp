// The box tree against a scan of every box: queries with hidden and shown
// entries, boxes at the ends of the coordinate range, and a search that
// hides what it finds reaching piled boxes once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "geometry/BoxTree.hpp"

using namespace zelk;

namespace {

bool touches(const Bounds& a, const Bounds& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

Bounds random_box(std::mt19937_64& rng, int64_t low, int64_t high, int64_t size) {
    std::uniform_int_distribution<int64_t> place(low, high), extent(0, size);
    const int64_t x = place(rng), y = place(rng);
    return {{x, y}, {x + extent(rng), y + extent(rng)}};
}

std::vector<size_t> found(const BoxTree& tree, const Bounds& box) {
    std::vector<size_t> result;
    tree.query(box, [&](size_t entry) { result.push_back(entry); });
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<size_t> scanned(const std::vector<Bounds>& boxes, const std::vector<bool>& shown, const Bounds& box) {
    std::vector<size_t> result;
    for (size_t i = 0; i < boxes.size(); ++i)
        if (shown[i] && touches(boxes[i], box)) result.push_back(i);
    return result;
}

}  // namespace

TEST(BoxTree, QueriesMatchAScanWhileEntriesHideAndShow) {
    std::mt19937_64 rng(7);
    for (size_t n : {0, 1, 2, 7, 8, 9, 63, 64, 65, 1000, 5000}) {
        std::vector<Bounds> boxes(n);
        for (Bounds& box : boxes) box = random_box(rng, -1000, 1000, 80);
        // Some exact copies and some boxes of no extent.
        for (size_t i = 0; i + 3 < n; i += 4) boxes[i + 1] = boxes[i];
        for (size_t i = 2; i < n; i += 9) boxes[i].max = boxes[i].min;
        BoxTree tree(boxes);
        ASSERT_EQ(tree.size(), n);
        std::vector<bool> shown(n, true);
        std::uniform_int_distribution<size_t> pick(0, n ? n - 1 : 0);
        for (int round = 0; round < 200; ++round) {
            for (int k = 0; n && k < 20; ++k) {
                const size_t entry = pick(rng);
                if (rng() % 2) {
                    tree.hide(entry);
                    shown[entry] = false;
                } else {
                    tree.show(entry);
                    shown[entry] = true;
                }
                ASSERT_EQ(tree.shown(entry), shown[entry]);
            }
            const Bounds box = random_box(rng, -1100, 1100, round % 10 == 0 ? 2000 : 100);
            ASSERT_EQ(found(tree, box), scanned(boxes, shown, box)) << n << " entries, round " << round;
        }
        // Touching at an edge or a corner counts.
        for (size_t i = 0; i < std::min<size_t>(n, 50); ++i) {
            const Bounds& b = boxes[i];
            const Bounds corner{{b.max[0], b.max[1]}, {b.max[0] + 5, b.max[1] + 5}};
            ASSERT_EQ(found(tree, corner), scanned(boxes, shown, corner));
        }
    }
}

TEST(BoxTree, BoxesAtTheEndsOfTheCoordinateRange) {
    constexpr int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    const std::vector<Bounds> boxes = {
        {{low, low}, {low, low}}, {{high, high}, {high, high}}, {{low, low}, {high, high}},
        {{low, 0}, {low + 1, 1}}, {{high - 1, 0}, {high, 1}},   {{-1, -1}, {1, 1}},
    };
    const BoxTree tree(boxes);
    std::vector<bool> shown(boxes.size(), true);
    for (const Bounds& box : boxes) EXPECT_EQ(found(tree, box), scanned(boxes, shown, box));
    EXPECT_EQ(found(tree, Bounds{{0, 0}, {0, 0}}), (std::vector<size_t>{2, 5}));
}

TEST(BoxTree, SearchThatHidesWhatItFindsReachesEveryPiledBoxOnce) {
    // Boxes piled on one another, each a unit further along: every pair
    // overlaps, yet a search hiding each box it reaches visits each once.
    constexpr size_t n = 20000;
    std::vector<Bounds> boxes(n);
    for (size_t i = 0; i < n; ++i) boxes[i] = {{int64_t(i), 0}, {int64_t(i) + 100000, 10}};
    BoxTree tree(boxes);
    size_t visits = 0;
    std::vector<size_t> pending{0};
    tree.hide(0);
    while (!pending.empty()) {
        const size_t i = pending.back();
        pending.pop_back();
        tree.query(boxes[i], [&](size_t j) {
            ++visits;
            tree.hide(j);
            pending.push_back(j);
        });
    }
    EXPECT_EQ(visits, n - 1);
    for (size_t i = 0; i < n; ++i) EXPECT_FALSE(tree.shown(i));
}
