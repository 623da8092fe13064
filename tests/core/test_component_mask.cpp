// The memo of mask evaluation: one entry per distinct sub-expression, and
// entries that are found are used instead of evaluating again.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentMask.hpp"
#include "geometry/Rectangle.hpp"
#include "mask_support.hpp"
#include "technology/Technology.hpp"

using namespace zelk;
using namespace zelk::masks;

namespace {

const Settings settings{1, 500};

std::shared_ptr<Component> two_layers() {
    auto c = std::make_shared<Component>("c", std::make_shared<Technology>());
    c->structures[Layer{1, 0}].push_back(std::make_shared<Rectangle>(Point{0, 0}, Point{20, 20}, 0.0));
    c->structures[Layer{2, 0}].push_back(std::make_shared<Rectangle>(Point{10, 0}, Point{20, 20}, 0.0));
    return c;
}

double total_area(const std::vector<Polygon>& polygons) {
    double sum = 0;
    for (const Polygon& p : polygons) sum += p.area().to_double();
    return sum;
}

TEST(ComponentMask, MemoHoldsEachDistinctSubExpressionOnce) {
    auto c = two_layers();
    // L1 and L2 appear three times each, the union twice (operands reordered).
    const MaskSpec mask =
        node(Intersection, {node(Union, {layer(1), layer(2)}), node(Difference, {layer(1)}, {layer(2)})},
             {node(Union, {layer(2), layer(1), layer(1)})});
    MaskMemo memo;
    ErrorHandler error;
    const auto result = build_mask(*c, mask, 0, memo, settings, error);
    EXPECT_FALSE(error.has_error());
    EXPECT_EQ(memo.size(), 5u);
    EXPECT_TRUE(memo.count(layer(1)) && memo.count(layer(2)) && memo.count(mask));
    // Operand lists are unions: (L1 + L2) + (L1 - L2) meets L1 + L2.
    EXPECT_DOUBLE_EQ(total_area(result), 30.0 * 20.0);
    EXPECT_DOUBLE_EQ(total_area(memo.at(node(Union, {layer(2), layer(1)}))), 30.0 * 20.0);
}

TEST(ComponentMask, FoundEntriesAreUsedAsTheyAre) {
    auto c = two_layers();
    MaskMemo memo;
    memo[layer(1)] = {Polygon(Contour{{100, 100}, {101, 100}, {101, 101}, {100, 101}}, {}, 1)};
    ErrorHandler error;
    // Evaluated once, the result stays the memo's for later calls.
    const auto first = build_mask(*c, node(Union, {layer(1)}, {layer(2)}), 0, memo, settings, error);
    EXPECT_DOUBLE_EQ(total_area(first), 1.0 + 400.0);
    memo[layer(2)].clear();
    const auto again = build_mask(*c, node(Union, {layer(1)}, {layer(2)}), 0, memo, settings, error);
    EXPECT_DOUBLE_EQ(total_area(again), 1.0 + 400.0);
    EXPECT_TRUE(build_mask(*c, layer(2), 0, memo, settings, error).empty());
}

TEST(ComponentMask, NestingUpToTheDepthLimit) {
    auto c = two_layers();
    MaskSpec mask = layer(1);
    for (size_t i = 1; i < MaskSpec::max_depth; ++i) mask = node(i % 2 ? Union : Intersection, {mask}, {layer(1)});
    MaskMemo memo;
    ErrorHandler error;
    EXPECT_DOUBLE_EQ(total_area(build_mask(*c, mask, 0, memo, settings, error)), 400.0);
    EXPECT_EQ(memo.size(), MaskSpec::max_depth);
}

}  // namespace
