// References and repetitions: placement transforms and their refusals,
// equality, instance offsets and expansion, instance terminals, text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "geometry/Rectangle.hpp"
#include "object/UpdateKwargs.hpp"
#include "port/Terminal.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// Records the instance it was specialised to.
struct TestKwargs : UpdateKwargs {
    int64_t instance = -1;
    std::shared_ptr<UpdateKwargs> copy(bool, DeepCopyMap&) const override { return std::make_shared<TestKwargs>(*this); }
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        // The cast gives null both for a null argument and for another type, so either compares
        // unequal instead of failing. Two separate records with the same instance are equal.
        auto o = std::dynamic_pointer_cast<TestKwargs>(other);
        return o && o->instance == instance;
    }
    // Returns a new record and leaves this one untouched, since a reference and its copies may
    // share it.
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t index) const override {
        auto result = std::make_shared<TestKwargs>();
        result->instance = static_cast<int64_t>(index);
        return result;
    }
};

std::shared_ptr<Component> component(const std::string& name) {
    // Each call builds a new component with its own technology, so two calls with one name give
    // distinct objects of equal content.
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

struct TransformCase {
    Point origin;
    double rotation;
    bool reflect;
    double angle;
    double magnification;
    Point expected_origin;
    double expected_rotation;
    double expected_scaling;
};

}  // namespace

TEST(ReferenceTransform, ExactAndFloatingBranches) {
    // The second case shows the order: reflection first turns (3, 4) into (3, -4) and 30 into -30,
    // then the turn by 90 gives (4, 3) and -30 + 90 = 60.
    const TransformCase cases[] = {
        {{3, 4}, 0, false, 90, 1, {-4, 3}, 90, 1},
        {{3, 4}, 30, true, 90, 1, {4, 3}, 60, 1},
        {{3, 4}, 0, false, -90, 1, {4, -3}, -90, 1},
        {{3, 4}, 0, false, 450, 1, {-4, 3}, 450, 1},  // not normalised
        {{3, 4}, 0, false, 0, 2, {6, 8}, 0, 2},
        // The next double above 1 always takes the floating branch.
        {{3, 4}, 0, false, 0, 1.0000000000000002, {3, 4}, 0, 1.0000000000000002},
    };
    for (const auto& c : cases) {
        Reference r(nullptr, c.origin, c.rotation);
        ErrorHandler error;
        r.transform({0, 0}, c.reflect, c.angle, c.magnification, error);
        EXPECT_TRUE(error.ok());
        EXPECT_EQ(r.origin, c.expected_origin) << c.angle;
        EXPECT_EQ(r.rotation, c.expected_rotation);
        EXPECT_EQ(r.scaling, c.expected_scaling);
        EXPECT_EQ(r.x_reflection, c.reflect);
    }
}

TEST(ReferenceTransform, RefusesNonFiniteValuesAndOriginsOutOfRange) {
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Point origin;
        std::function<void(Reference&, ErrorHandler&)> step;
    };
    // The factor 1e300 is finite, but the scaled origin is out of range. Turning the minimum by
    // 180 needs its negative, one above the maximum. The last case mirrors across y = x + 1, which
    // maps (x, y) to (y - 1, x + 1), and top + 1 does not fit.
    const Case cases[] = {
        {{1, 2}, [&](Reference& r, ErrorHandler& e) { r.transform({0, 0}, false, nan, 1, e); }},
        {{1, 2}, [&](Reference& r, ErrorHandler& e) { r.transform({0, 0}, true, 0, inf, e); }},
        {{1, 2}, [&](Reference& r, ErrorHandler& e) { r.rotate(inf, {0, 0}, e); }},
        {{1, 2}, [&](Reference& r, ErrorHandler& e) { r.scale(nan, {5, 5}, e); }},
        {{1, 2}, [&](Reference& r, ErrorHandler& e) { r.scale(1e300, {0, 0}, e); }},
        {{top, 0}, [&](Reference& r, ErrorHandler& e) { r.translate({1, 0}, e); }},
        {{std::numeric_limits<int64_t>::min(), 0}, [&](Reference& r, ErrorHandler& e) { r.rotate(180, {0, 0}, e); }},
        {{top, 0}, [&](Reference& r, ErrorHandler& e) { r.transform({top, 0}, false, 0, 1, e); }},
        {{top, 0}, [&](Reference& r, ErrorHandler& e) { r.mirror({0, 1}, {-1, 0}, e); }},
    };
    for (const auto& c : cases) {
        // Rotation 15 and scaling 2 are unlike the values of a plain reference, so a half-applied
        // step would show: a refused step must leave all four fields as they were.
        Reference r(nullptr, c.origin, 15, 2);
        ErrorHandler error;
        c.step(r, error);
        EXPECT_TRUE(error.has_error());
        EXPECT_EQ(r.origin, c.origin) << error.message;
        EXPECT_EQ(r.rotation, 15);
        EXPECT_EQ(r.scaling, 2);
        EXPECT_FALSE(r.x_reflection);
    }
}

TEST(ReferenceTransform, MirrorAcrossAxes) {
    ErrorHandler error;
    Reference same(nullptr, {3, 4}, 10);
    // Two equal points define no line, so the mirror leaves the reference alone and reports no
    // error.
    same.mirror({7, 7}, {7, 7}, error);
    EXPECT_EQ(same.origin, (Point{3, 4}));
    EXPECT_FALSE(same.x_reflection);

    Reference horizontal(nullptr, {3, 4}, 10);
    // Mirroring turns a rotation r into twice the axis angle minus r, here 2 * 0 - 10 = -10, and y
    // becomes 2 * 10 - 4 = 16.
    horizontal.mirror({5, 10}, {0, 10}, error);
    EXPECT_EQ(horizontal.origin, (Point{3, 16}));
    EXPECT_EQ(horizontal.rotation, -10);
    EXPECT_TRUE(horizontal.x_reflection);

    Reference vertical(nullptr, {3, 4});
    // The reflection flag flips across the x axis, so a mirror across the y axis is stored as that
    // flip plus a turn by 180: (3, 4) to (3, -4) to (-3, 4).
    vertical.mirror({0, 5}, {0, 0}, error);
    EXPECT_EQ(vertical.origin, (Point{-3, 4}));
    EXPECT_EQ(vertical.rotation, 180);
    EXPECT_TRUE(vertical.x_reflection);
    EXPECT_TRUE(error.ok());
}

TEST(Reference, Equality) {
    auto c = component("c");
    Reference a(c, {1, 2}, 0);
    // Rotations compare modulo a full turn, although transform keeps 450 as it is.
    EXPECT_TRUE(a == Reference(c, {1, 2}, 360));
    EXPECT_FALSE(a == Reference(c, {1, 2}, 180));
    EXPECT_FALSE(a == Reference(c, {1, 3}, 0));
    // Placed components compare by content.
    EXPECT_TRUE(a == Reference(component("c"), {1, 2}, 0));
    EXPECT_FALSE(a == Reference(component("d"), {1, 2}, 0));
    // The repetition counts even when zero spacing puts both instances on the same spot.
    EXPECT_FALSE(a == Reference(c, {1, 2}, 0, 1, false, {2, 1, {0, 0}}));

    Reference with_kwargs(c, {1, 2});
    with_kwargs.update_kwargs = std::make_shared<TestKwargs>();
    EXPECT_FALSE(a == with_kwargs);
    EXPECT_FALSE(with_kwargs == a);
    Reference equal_kwargs(c, {1, 2});
    equal_kwargs.update_kwargs = std::make_shared<TestKwargs>();
    EXPECT_TRUE(with_kwargs == equal_kwargs);
}

// The update kwargs take a block of their own only while set: copies share
// the record, an empty pointer drops the block.
TEST(Reference, UpdateKwargsSharedByCopiesAndDroppedWhenEmptied) {
    Reference r(component("c"));
    EXPECT_FALSE(r.update_kwargs);
    EXPECT_EQ(r.update_kwargs.shared(), nullptr);
    auto kwargs = std::make_shared<TestKwargs>();
    r.update_kwargs = kwargs;
    Reference copy(r);
    EXPECT_EQ(copy.update_kwargs.get(), kwargs.get());
    // The three owners are the local pointer, r and copy.
    EXPECT_EQ(kwargs.use_count(), 3);
    copy.update_kwargs = std::make_shared<TestKwargs>();
    EXPECT_EQ(r.update_kwargs.get(), kwargs.get());
    // This comparison is by identity: the two records have equal content yet differ here, whereas
    // comparing whole references looks at the content.
    EXPECT_FALSE(copy.update_kwargs == r.update_kwargs);
    copy.update_kwargs = r.update_kwargs;
    EXPECT_TRUE(copy.update_kwargs == r.update_kwargs);
    EXPECT_EQ(kwargs.use_count(), 3);
    r.update_kwargs = std::shared_ptr<UpdateKwargs>();
    EXPECT_FALSE(r.update_kwargs);
    Reference moved(std::move(copy));
    EXPECT_EQ(moved.update_kwargs.get(), kwargs.get());
    // r gave up its share and the move took over the one from copy without adding an owner, which
    // leaves the local pointer and moved.
    EXPECT_EQ(kwargs.use_count(), 2);
}

TEST(Repetition, OffsetsAndCorners) {
    Repetition rep{3, 2, {10, 20}};
    ErrorHandler error;
    // Columns run fastest: index 4 is column 4 % 3 = 1 and row 4 / 3 = 1, so the offset is (1 *
    // 10, 1 * 20).
    EXPECT_EQ(rep.offset(4, error), (Point{10, 20}));
    EXPECT_EQ(rep.offsets(), (std::vector<Point>{{0, 0}, {10, 0}, {20, 0}, {0, 20}, {10, 20}, {20, 20}}));
    // Corners step through the rows first, unlike the offsets, and a single row or column yields
    // two corners instead of repeated points.
    EXPECT_EQ(rep.corner_offsets(), (std::vector<Point>{{0, 0}, {0, 20}, {20, 0}, {20, 20}}));
    EXPECT_EQ((Repetition{1, 3, {5, 5}}.corner_offsets()), (std::vector<Point>{{0, 0}, {0, 10}}));
    EXPECT_EQ((Repetition{3, 1, {5, 5}}.corner_offsets()), (std::vector<Point>{{0, 0}, {10, 0}}));
    EXPECT_TRUE(error.ok());

    // Valid indices are 0 to 5. A bad one gives a zero offset, the same as index 0, so the error
    // must be checked.
    EXPECT_EQ(rep.offset(6, error), (Point{0, 0}));
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");
    rep.offset(100, error);
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");

    Repetition none{0, 5, {1, 1}};
    EXPECT_TRUE(none.offsets().empty());
    EXPECT_TRUE(none.corner_offsets().empty());
    ErrorHandler empty_error;
    none.offset(0, empty_error);
    EXPECT_TRUE(empty_error.has_error());
    EXPECT_TRUE(Reference(nullptr, {0, 0}, 0, 1, false, none).get_repetitions().empty());
}

TEST(Repetition, LargestArrayCountsWithoutOverflowAndRefusesListing) {
    constexpr uint32_t most = std::numeric_limits<uint32_t>::max();
    Repetition huge{most, most, {1, 1}};
    // With n = 2^32 - 1 the count n * n is 2^64 - 2^33 + 1, which fits in 64 unsigned bits; a
    // 32-bit product would wrap.
    EXPECT_EQ(huge.size(), uint64_t{most} * most);
    ErrorHandler error;
    EXPECT_EQ(huge.offset(huge.size() - 1, error), (Point{most - 1, most - 1}));
    EXPECT_EQ(huge.corner_offsets().back(), (Point{most - 1, most - 1}));
    EXPECT_THROW(huge.offsets(), std::bad_alloc);
    EXPECT_THROW(Reference(nullptr, {0, 0}, 0, 1, false, huge).get_repetitions(), std::bad_alloc);

    // Offsets beyond the 64-bit range are an error, not a wrapped value.
    Repetition wide{most, 1, {std::numeric_limits<int64_t>::max() / 2, 0}};
    EXPECT_EQ(wide.offset(most - 1, error), (Point{0, 0}));
    EXPECT_TRUE(error.has_error());
}

TEST(Reference, SingleInstances) {
    Reference r(component("c"), {1, 1}, 30, 2, true, {3, 2, {10, 20}});
    r.update_kwargs = std::make_shared<TestKwargs>();
    ErrorHandler error;
    auto single = r.get_repetition(4, error);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(single->component, r.component);
    // The offset (10, 20) is added to the origin (1, 1) as it stands: rotation, scaling and
    // reflection do not act on the spacing.
    EXPECT_EQ(single->origin, (Point{11, 21}));
    EXPECT_EQ(single->rotation, 30);
    EXPECT_EQ(single->scaling, 2);
    EXPECT_TRUE(single->x_reflection);
    EXPECT_EQ(single->repetition, Repetition{});
    EXPECT_EQ(std::static_pointer_cast<TestKwargs>(single->update_kwargs.shared())->instance, 4);

    auto all = r.get_repetitions();
    ASSERT_EQ(all.size(), 6u);
    for (size_t i = 0; i < all.size(); ++i) {
        ErrorHandler e;
        // Equality includes the kwargs, so this also proves that the list specialises each
        // instance to its own index.
        EXPECT_TRUE(all[i] == *r.get_repetition(i, e)) << i;
    }

    // Even for a bad index the pointer can be followed and holds the original origin, so the error
    // is what reveals the failure.
    auto outside = r.get_repetition(6, error);
    EXPECT_TRUE(error.has_error());
    EXPECT_EQ(outside->origin, r.origin);
}

TEST(Reference, InstanceTerminal) {
    auto c = component("c");
    auto terminal = std::make_shared<Terminal>(Layer{1, 0}, std::make_shared<Rectangle>(Point{0, 0}, Point{200, 100}, 0.0));
    c->terminals["T"] = terminal;
    Reference r(c, {1000, 0}, 90, 1, false, {2, 1, {5000, 0}});
    const Settings settings{};
    ErrorHandler error;
    auto placed = r.instance_terminal("T", 1, settings, error);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(*placed == *terminal->transformed_copy({6000, 0}, false, 90, 1, settings, error));
    // These three calls return null and report nothing, so a caller has to test the pointer rather
    // than the error.
    EXPECT_FALSE(r.instance_terminal("missing", 0, settings, error));
    EXPECT_FALSE(r.instance_terminal("T", 2, settings, error));
    EXPECT_FALSE(Reference().instance_terminal("T", 0, settings, error));
    EXPECT_TRUE(error.ok());
}

TEST(Reference, TextFormsAndEmptiness) {
    auto c = component("cell");
    Reference single(c, {100000, -50000});
    // Text forms print coordinates divided by 100000, so -50000 becomes -0.5.
    EXPECT_EQ(single.str(true),
              "Reference(component=\"cell\", origin=(1, -0.5), rotation=0, scaling=1, x_reflection=False, "
              "repetition=Repetition(columns=1, rows=1, spacing=(0, 0)))");
    EXPECT_EQ(single.str(false), "Reference to \"cell\" at (1, -0.5)");
    Reference array(c, {0, 0}, 0, 1, true, {2, 3, {200000, 100000}});
    EXPECT_EQ(array.repetition.str(true), "Repetition(columns=2, rows=3, spacing=(2, 1))");
    EXPECT_EQ(array.str(false), "Reference to \"cell\" at (0, 0) in a 2x3 repetition");

    Reference nothing;
    EXPECT_EQ(nothing.component_name(), "");
    EXPECT_TRUE(nothing.is_empty());
    EXPECT_TRUE(single.is_empty());
    // single refers to the same component as c, so adding a shape here changes its answer without
    // touching the reference.
    c->structures[{1, 0}].push_back(std::make_shared<Rectangle>(Point{0, 0}, Point{10, 10}, 0.0));
    EXPECT_FALSE(single.is_empty());
}
