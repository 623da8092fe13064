// Orders and the spanning-tree step behind component pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "component/Reference.hpp"
#include "component/SvgOrder.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"

using namespace zelk;

namespace {

// These two stand for a missing coordinate and for a distance not yet found.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SvgOrder, PointsByXThenYWithNaNNeverLess) {
    EXPECT_TRUE(vector_less({1, 2}, {1, 3}));
    EXPECT_FALSE(vector_less({1, 3}, {1, 2}));
    EXPECT_FALSE(vector_less({1, 2}, {1, 2}));
    EXPECT_TRUE(vector_less({0, 9}, {1, 0}));
    // The first pair has NaN in x, the second ties on x and has NaN in y. Both directions must be
    // false, so such points rank as equivalent.
    for (const auto& [a, b] : std::vector<std::pair<Vec2, Vec2>>{{{nan, 0}, {1, 0}}, {{1, nan}, {1, 0}}}) {
        EXPECT_FALSE(vector_less(a, b));
        EXPECT_FALSE(vector_less(b, a));
    }
}

TEST(SvgOrder, PointListsLexicographicPrefixFirst) {
    EXPECT_TRUE(point_list_less({{0, 0}}, {{0, 0}, {5, 5}}));
    EXPECT_FALSE(point_list_less({{0, 0}, {5, 5}}, {{0, 0}}));
    // The first position decides before length does: (0, 1) is greater than (0, 0), so the shorter
    // list is not less here.
    EXPECT_FALSE(point_list_less({{0, 1}}, {{0, 0}, {9, 9}}));
    EXPECT_TRUE(point_list_less({{0, 0}, {9, 9}}, {{0, 1}}));
    EXPECT_FALSE(point_list_less({{1, 1}}, {{1, 1}}));
    // A position where neither is less counts as equal and the next decides.
    EXPECT_TRUE(point_list_less({{nan, 0}, {0, 0}}, {{1, 0}, {1, 0}}));
}

TEST(SvgOrder, NetMemberKeysByReferenceIndexTerminalPort) {
    Reference r0, r1;
    // The addresses of two locals have no fixed order, so they are sorted at run time and the
    // reference checks below hold for either layout.
    const Reference* low = std::min(&r0, &r1);
    const Reference* high = std::max(&r0, &r1);
    EXPECT_LT(NetMemberKey::compare({"a", "T", 0, low}, {"b", "T", 0, low}), 0);
    EXPECT_GT(NetMemberKey::compare({"b", "T", 0, low}, {"a", "T", 0, low}), 0);
    EXPECT_EQ(NetMemberKey::compare({"a", "T", 3, low}, {"a", "T", 3, low}), 0);
    // The repetition index outranks the names, the reference outranks all.
    EXPECT_LT(NetMemberKey::compare({"z", "Z", 1, low}, {"a", "A", 2, low}), 0);
    EXPECT_LT(NetMemberKey::compare({"z", "Z", 9, low}, {"a", "A", 0, high}), 0);
    // With equal null references and equal indices the second string decides before the first: "A"
    // comes before "B" although "z" comes after "a".
    EXPECT_LT(NetMemberKey::compare({"z", "A", 0, nullptr}, {"a", "B", 0, nullptr}), 0);
    // Byte-wise names: bytes above 0x7f come after ASCII.
    EXPECT_LT(NetMemberKey::compare({"", "z", 0, low}, {"", "\xc3\xa9", 0, low}), 0);
}

TEST(SvgOrder, PortsByCentre) {
    auto planar = [](int64_t x, int64_t y) {
        return std::make_shared<Port>(Point{x, y}, 0.0, 0, nullptr, false, false, 2);
    };
    // x decides first: 0 is less than 100000, whatever the y values are.
    EXPECT_TRUE(port_center_less(planar(0, 500000), planar(100000, 0)));
    EXPECT_TRUE(port_center_less(planar(-1, 7), planar(-1, 8)));
    EXPECT_FALSE(port_center_less(planar(2, 2), planar(2, 2)));
    auto spatial = [](int64_t x, int64_t y, int64_t z) {
        // The port is built at the origin and its centre is then overwritten, so the constructor
        // arguments play no part in the comparison.
        auto port = std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{0, 0, -1},
                                             std::make_shared<GaussianMode>(250000), Settings{});
        port->center = {x, y, z};
        return port;
    };
    // y decides before z, so (2, 0, 7) comes first despite its larger z. The next check ties on x
    // and y and leaves the choice to z.
    EXPECT_TRUE(port3d_center_less(spatial(2, 0, 7), spatial(2, 1, 0)));
    EXPECT_TRUE(port3d_center_less(spatial(2, 1, -5), spatial(2, 1, 0)));
    EXPECT_FALSE(port3d_center_less(spatial(2, 1, 0), spatial(2, 1, 0)));
}

TEST(SvgOrder, NearestPairsFromTheAddedGroup) {
    // The last group has no points, so no pair can be found for it and its distance stays
    // infinite.
    const std::vector<std::vector<Vec2>> groups{{{0, 0}}, {{3, 4}, {0, 2}}, {{10, 0}}, {}};
    std::vector<bool> in_tree{true, false, false, false};
    std::vector<double> best(4, inf);
    std::vector<std::pair<Vec2, Vec2>> pairs(4, {Vec2{-1, -1}, Vec2{-1, -1}});
    // From (0, 0) the points of group 1 lie 5 and 2 away. The smaller distance is kept, with the
    // tree's point first in the pair and the group's point second.
    update_nearest_pairs(groups, in_tree, best, pairs, 0);
    EXPECT_EQ(best[0], inf);
    EXPECT_EQ(best[1], 2.0);
    EXPECT_EQ(pairs[1].first, (Vec2{0, 0}));
    EXPECT_EQ(pairs[1].second, (Vec2{0, 2}));
    EXPECT_EQ(best[2], 10.0);
    EXPECT_EQ(best[3], inf);

    // A group already in the tree keeps its values; a farther group does not
    // replace a closer pair; an equal distance keeps the earlier pair.
    in_tree[1] = true;
    const std::vector<std::vector<Vec2>> later{{{0, 0}}, {{3, 4}, {0, 2}}, {{10, 0}}, {}, {{10, 10}}};
    in_tree.push_back(false);
    best.push_back(inf);
    pairs.push_back({});
    // A distance of 1 is planted for group 2. Group 1 reaches (10, 0) at about 8.06 at best, so
    // the planted value must survive.
    best[2] = 1.0;
    update_nearest_pairs(later, in_tree, best, pairs, 1);
    EXPECT_EQ(best[0], inf);
    EXPECT_EQ(best[2], 1.0);
    // (10, 10) is about 9.22 from (3, 4) and about 12.81 from (0, 2), so the pair starts at (3,
    // 4).
    EXPECT_DOUBLE_EQ(best[4], std::hypot(7.0, 6.0));
    EXPECT_EQ(pairs[4].first, (Vec2{3, 4}));

    // (1, 0) is exactly 1 away from both points of group 0. The first one tried must stay, which
    // keeps the result independent of later equal candidates.
    const std::vector<std::vector<Vec2>> ties{{{0, 0}, {2, 0}}, {{1, 0}}};
    std::vector<double> tie_best(2, inf);
    std::vector<std::pair<Vec2, Vec2>> tie_pairs(2);
    update_nearest_pairs(ties, {true, false}, tie_best, tie_pairs, 0);
    EXPECT_EQ(tie_best[1], 1.0);
    EXPECT_EQ(tie_pairs[1].first, (Vec2{0, 0}));
}

}  // namespace
