/*
 * Exercises how PathLengthMatching specs are copied, compared, validated and printed. Two helpers
 * build phase specs around a small interpolator held by shared pointer, so a test chooses between
 * sharing one index and holding equal separate ones. Copies go through a DeepCopyMap, whose memory
 * of earlier copies preserves sharing, while validation writes to an ErrorHandler that keeps its
 * first message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "matching/PathLengthMatching.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"

using namespace zelk;

namespace {

std::shared_ptr<Interpolator> index_over_curvature() {
    auto index = std::make_shared<Interpolator>();
    index->x.resize(1, 2);
    index->x(0, 0) = 0;
    index->x(0, 1) = 0.1;
    InterpolatorValues values;
    values.values = {{2.4, 0}, {2.45, 0}};
    index->y = {values};
    return index;
}

std::shared_ptr<PathLengthMatching> phase_spec(std::shared_ptr<Interpolator> index) {
    auto spec = std::make_shared<PathLengthMatching>();
    spec->nets = {0, 1};
    spec->objective = PathLengthMatching::phase;
    spec->index = std::move(index);
    return spec;
}

}  // namespace

TEST(PathLengthMatching, CopiesShareOneCopiedIndexWithinACopyMap) {
    auto index = index_over_curvature();
    auto a = phase_spec(index), b = phase_spec(index);
    DeepCopyMap memo;
    auto a_copy = copy_path_length_matching(a, memo);
    auto b_copy = copy_path_length_matching(b, memo);
    ASSERT_TRUE(a_copy && b_copy);
    EXPECT_NE(a_copy->index, index);
    EXPECT_EQ(a_copy->index, b_copy->index);
    EXPECT_EQ(*a_copy, *a);
    EXPECT_EQ(a_copy->python_object(), nullptr);
    // Copying the same source again in the map gives the same copy.
    EXPECT_EQ(copy_path_length_matching(a, memo), a_copy);
    DeepCopyMap other;
    EXPECT_NE(copy_path_length_matching(a, other)->index, a_copy->index);
}

TEST(PathLengthMatching, EqualityIgnoresPropertiesAndIdentity) {
    auto a = phase_spec(index_over_curvature()), b = phase_spec(index_over_curvature());
    b->properties() = std::make_shared<Properties>();
    EXPECT_EQ(*a, *b);
    b->index.reset();
    EXPECT_FALSE(*a == *b);
    a->index.reset();
    // Both specs hold the same NaN, which is unequal even to itself, so value comparison fails for
    // a and b. Comparing a with itself must still give true, which takes an identity check before
    // the members.
    a->target = {std::nan("")};
    b->target = a->target;
    EXPECT_FALSE(*a == *b);
    EXPECT_TRUE(*a == *a);
}

TEST(PathLengthMatching, ValidationStopsAtTheFirstFailure) {
    PathLengthMatching spec;
    // Three fields are bad at once, so the message reveals the order of the checks: nets first,
    // then frequency ahead of tolerance.
    spec.nets = {2, -1};
    spec.frequency = -1;
    spec.tolerance = -1;
    ErrorHandler error;
    EXPECT_FALSE(spec.validate(error));
    EXPECT_EQ(error.message, "Net indices in 'nets' must be non-negative.");
    // A handler that holds an error keeps it.
    spec.nets = {1};
    EXPECT_FALSE(spec.validate(error));
    EXPECT_EQ(error.message, "Net indices in 'nets' must be non-negative.");
    ErrorHandler fresh;
    EXPECT_FALSE(spec.validate(fresh));
    EXPECT_EQ(fresh.message, "'frequency' cannot be negative.");
}

TEST(PathLengthMatching, TextForms) {
    std::ostringstream out;
    print_tuple(out, {}) << ' ';
    print_tuple(out, {2.5}) << ' ';
    // Six significant digits are kept, so 123456789 prints as 1.23457e+08.
    print_tuple(out, {1, 1e-7, 123456789});
    EXPECT_EQ(out.str(), "() (2.5,) (1, 1e-07, 1.23457e+08)");
    PathLengthMatching spec;
    // Values that match no named objective or bend setting print as empty text instead of failing.
    spec.objective = 7;
    spec.bends = 9;
    EXPECT_EQ(spec.str(true), "PathLengthMatching(nets=(), target=None, objective=\"\", tolerance=0.001, bends=\"\")");
    EXPECT_EQ(spec.str(false), "PathLengthMatching 0 net(s), ");
    EXPECT_EQ(spec.effective_tolerance(), 0.001);
}
