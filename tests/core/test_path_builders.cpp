/*
 * Checks that paths are built correctly out of segments, arcs, Euler bends, S bends, Bezier curves
 * and expressions, and that the pools handing out memory for sections behave. A builder call
 * starts from the path's end state (position, width, offset), appends or extends a section, then
 * moves that state on, so the order of calls in a test matters. Errors come back through an
 * `ErrorHandler`. Tests look at both the stored end position, which is in integers and for curves
 * is snapped to the half grid, and the unrounded spine of a section. The last test replays random
 * calls against a plain vertex list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "geometry/StructureDispatch.hpp"
#include "geometry_support.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"
#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/ParametricSection.hpp"
#include "path/Path.hpp"
#include "path/SectionPool.hpp"
#include "path/SegmentSection.hpp"

using namespace zelk;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// Grid 100, tolerance 500.
constexpr Settings settings = default_settings;

using Profile = std::shared_ptr<PathInterpolator>;

// Coordinates are integers. The defaults of width 100 and offset 0 are what a section gets when a
// test passes null profiles to its first builder call, which is why so many checks expect a width
// of 100.
Path new_path(Point origin = {0, 0}, int64_t width = 100, int64_t offset = 0) {
    return Path(origin, width, offset, {0, 0}, {false, false}, true, settings.grid);
}

// Makes a new object on each call, so tests that pass equal values twice compare profiles by
// content, not by a shared pointer.
Profile linear(double a, double b) { return std::make_shared<LinearPathInterpolator>(a, b); }
Profile constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }

// The cast is unchecked: the caller must know that section `i` was made by a segment builder. An
// index out of range throws from `at`.
const SegmentPathSection& segment_at(const Path& path, size_t i) {
    return static_cast<const SegmentPathSection&>(*path.sections().at(i));
}

// Unit direction at the end of the path.
Vec2 end_direction(Path& path) {
    // The vector from `current_direction` is scaled to length 1 here, so tests can compare its
    // components with a cosine and sine whatever the section's own speed is.
    Vec2 d;
    ErrorHandler error;
    EXPECT_TRUE(path.current_direction(d, error));
    double n = std::hypot(d[0], d[1]);
    return {d[0] / n, d[1] / n};
}

// Evaluates the spine at its last parameter, `size`, which for a polyline is its number of pieces.
// The result is in doubles and not snapped, so it can differ from `end_position()`: after an arc
// to x = 1003 this gives 1003 and the path says 1000.
Vec2 spine_end(PathSection& s) {
    Vec2 p, g;
    ErrorHandler error;
    s.spine_point(s.size, p, g, error);
    return p;
}

}  // namespace

// --- Model ------------------------------------------------------------------

TEST(PathBuilders, NewPath) {
    Path path = new_path({25, -25});
    // The origin is snapped to the half grid, 50 units here, with ties going up: 25 / 50 = 0.5
    // becomes 1, so 50, and -25 / 50 = -0.5 becomes 0.
    EXPECT_EQ(path.end_position(), (Point{50, 0}));
    EXPECT_EQ(path.type(), TypeId::Path);
    EXPECT_EQ(path.kind(), Structure::Kind::Path);
    EXPECT_EQ(path.size(), 0u);
    EXPECT_TRUE(path.has_constant_width());
    EXPECT_FALSE(path.has_offset());
    EXPECT_TRUE(path.is_plain_segment_path());
}

// Builders make sections and profiles in the path's pool; whoever still holds
// them keeps the pool, so they stay whole after the path is gone.
TEST(PathBuilders, SectionsOutliveTheirPath) {
    std::vector<std::shared_ptr<PathSection>> kept;
    Vec2 end_before;
    {
        Path path = new_path();
        ErrorHandler error;
        // The arc between two segments keeps them from merging, so 600 rounds leave 1200 sections.
        // The turns alternate left and right.
        for (int k = 0; k < 600; ++k) {
            path.segment({{1000, 0}}, true, false, 10000, 10000, -1.0, nullptr, nullptr, error);
            path.turn(500, 0, 10000, nullptr, nullptr, k % 2 == 0 ? 90.0 : -90.0, 0.0, settings, error);
        }
        ASSERT_FALSE(error.has_error());
        // Copies the shared pointers, not the sections. After the block ends these are what holds
        // the sections and, through them, the pool's memory.
        kept = path.sections();
        end_before = spine_end(*kept.back());
    }
    EXPECT_EQ(kept.size(), 1200u);
    EXPECT_EQ(spine_end(*kept.back()), end_before);
    double w = 0.0, dw = 0.0;
    ErrorHandler error;
    // The width profile was made by the path as well, from a null argument, so reading it here
    // checks that it survived along with its section.
    kept.back()->width->evaluate(0.5, w, dw, error);
    EXPECT_EQ(w, 100.0);
    EXPECT_EQ(static_cast<const SegmentPathSection&>(*kept.front()).vertices, (Contour{{0, 0}, {1000, 0}}));
}

// Pieces are aligned as asked and never overlap, large ones included.
TEST(SectionPool, AlignedPiecesDoNotOverlap) {
    SectionPool pool;
    std::vector<std::pair<std::byte*, size_t>> pieces;
    // Mixes tiny and odd sizes with large ones, so an aligned request often follows a piece that
    // ended at an unaligned address.
    for (size_t bytes : {1, 24, 7, 200, 3, 16 * 1024, 9, 100000, 40, 5}) {
        for (size_t alignment : {1, 8, 16}) {
            auto* p = static_cast<std::byte*>(pool.allocate(bytes, alignment));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
            // Writes the full length of the piece, so memory that was not really available can be
            // caught by a sanitizer and not just by the address check below.
            std::fill(p, p + bytes, std::byte{0x5a});
            pieces.emplace_back(p, bytes);
        }
    }
    // Once sorted by address, it is enough to compare each piece with the next one: if no
    // neighbours overlap, no two pieces do.
    std::sort(pieces.begin(), pieces.end());
    for (size_t i = 1; i < pieces.size(); ++i) EXPECT_LE(pieces[i - 1].first + pieces[i - 1].second, pieces[i].first);
}

// Pools made after others were dropped (whose blocks they take over) never
// hand out overlapping pieces, among themselves or with a live pool.
TEST(SectionPool, LaterPoolsNeverShareBlocks) {
    using Pieces = std::vector<std::pair<std::byte*, size_t>>;
    // Stays alive through the three rounds, so its blocks must not turn up in a pool made later,
    // even though blocks of dropped pools may.
    SectionPool live;
    Pieces live_pieces;
    auto take = [](SectionPool& pool, Pieces& into) {
        auto* p = static_cast<std::byte*>(pool.allocate(64, 8));
        std::fill(p, p + 64, std::byte{0x5a});
        into.emplace_back(p, 64);
    };
    for (int round = 0; round < 3; ++round) {
        {
            SectionPool dropped;
            // Takes 2000 * 64 = 128000 bytes and gives them up at the end of the block, just
            // before `a` and `b` start asking for memory.
            for (int i = 0; i < 2000; ++i) dropped.allocate(64, 8);
        }
        SectionPool a, b;
        Pieces pieces;
        // The three pools take turns, so if two of them shared a block their pieces would collide
        // within it.
        for (int i = 0; i < 2000; ++i) {
            take(a, pieces);
            take(b, pieces);
            take(live, live_pieces);
        }
        // `live_pieces` grows over the rounds while `pieces` starts afresh: the third round
        // compares 4000 new pieces with 6000 live ones.
        pieces.insert(pieces.end(), live_pieces.begin(), live_pieces.end());
        std::sort(pieces.begin(), pieces.end());
        for (size_t i = 1; i < pieces.size(); ++i)
            EXPECT_LE(pieces[i - 1].first + pieces[i - 1].second, pieces[i].first);
    }
}

// Objects made in a shared pool outlive its holder, and copies of their
// pointers keep them; the pool ends with the last (the sanitizer build checks
// that nothing is read after it or leaked).
TEST(SectionPool, SharedPoolLivesWhileAnObjectDoes) {
    std::vector<std::shared_ptr<std::vector<int>>> kept;
    std::shared_ptr<int> last;
    {
        // The holder ends with this block. From then on the objects made through the allocator
        // have to keep the pool alive by themselves.
        std::optional<SharedSectionPool::Holder> holder;
        holder.emplace(SharedSectionPool::make());
        for (int i = 0; i < 3000; ++i) {
            // The vector object and its reference count lie in the pool, but its three ints come
            // from the default allocator. Its destructor must therefore run, or those ints would
            // leak.
            auto value = std::allocate_shared<std::vector<int>>(
                SectionAllocator<std::vector<int>>(holder->get()), size_t(3), i);
            // Most vectors are dropped at once while the pool is in use. Those kept have i = 0, 7,
            // 14 and so on, so the k-th of them holds 7 * k, which the check after the block
            // relies on.
            if (i % 7 == 0) kept.push_back(value);
        }
        last = std::allocate_shared<int>(SectionAllocator<int>(holder->get()), 42);
    }
    for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(*kept[k], std::vector<int>(3, int(7 * k)));
    // Drops the vectors first, so that for a moment a single int is what keeps the pool. Releasing
    // `last` then ends it.
    kept.clear();
    EXPECT_EQ(*last, 42);
    last.reset();
}

TEST(PathBuilders, EqualityAndCopy) {
    auto build = [](Vec2 caps) {
        Path p(Point{0, 0}, 100, 0, caps, {false, false}, true, settings.grid);
        ErrorHandler error;
        p.segment({{1000, 0}}, false, false, 0, 100, -1, nullptr, nullptr, error);
        p.turn(500, 0, 100, nullptr, nullptr, 90, 0.0, settings, error);
        return p;
    };
    Path a = build({0, 0});
    // Caps are compared with a tolerance: a difference of 1e-16 is ignored and one of 1e-15 is
    // not, so the limit lies between the two.
    EXPECT_TRUE(a == build({0, 0}));
    EXPECT_TRUE(a == build({0, 1e-16}));
    EXPECT_FALSE(a == build({0, 1e-15}));

    auto copy = std::static_pointer_cast<Path>(a.copy(settings));
    EXPECT_TRUE(*copy == a);
    // The copy owns sections of its own although it compares equal, so equality goes by content
    // and not by pointer.
    EXPECT_NE(copy->sections()[0].get(), a.sections()[0].get());
    ErrorHandler error;
    // A copy may share constant profiles with its source until one of them
    // changes: scaling the copy leaves the source's width.
    auto scaled = std::static_pointer_cast<Path>(a.copy(settings));
    scaled->scale(2.0, Point{0, 0}, settings, error);
    double width = 0;
    ASSERT_TRUE(scaled->sections()[0]->width->constant_value(width));
    EXPECT_EQ(width, 200);
    ASSERT_TRUE(a.sections()[0]->width->constant_value(width));
    EXPECT_EQ(width, 100);
    EXPECT_TRUE(a == build({0, 0}));
    // Appending to the copy must leave the source with its two sections, which the last line of
    // the test checks.
    copy->segment_to({0, 100}, true, false, 0, -1, 100, nullptr, nullptr, error);
    EXPECT_FALSE(*copy == a);
    EXPECT_EQ(a.sections().size(), 2u);
}

TEST(PathBuilders, LayoutWriterQueries) {
    ErrorHandler error;
    Path tapered = new_path();
    // In doubles 100 + 1e-17 is exactly 100, as neighbouring values there are about 1.4e-14 apart.
    // So this is a linear profile with equal ends, and it still counts as constant width. Note
    // that `segment_to` takes the join limit before the maximum of evaluations, while `segment`
    // takes it after.
    tapered.segment_to({1000, 0}, false, false, 0, -1, 100, linear(100, 100 + 1e-17), nullptr, error);
    EXPECT_TRUE(tapered.has_constant_width());
    tapered.segment_to({2000, 0}, false, false, 0, -1, 100, linear(100, 300), nullptr, error);
    EXPECT_FALSE(tapered.has_constant_width());

    Path shifted = new_path();
    shifted.segment_to({1000, 0}, false, false, 0, -1, 100, nullptr, constant(5), error);
    EXPECT_TRUE(shifted.has_offset());

    Path arcs = new_path();
    arcs.turn(1000, 0, 100, nullptr, nullptr, 90, 0.0, settings, error);
    // The query is not about having segments alone: a path made of one arc passes too. The cases
    // below show that it depends on how corners are joined.
    EXPECT_TRUE(arcs.is_plain_segment_path());
    struct Case {
        double limit;
        bool round;
        size_t points;
        bool plain;
    };
    // With two points the polyline has a corner at (1000, 0), so a limit of 0 or round joins make
    // the path not plain. With one point there is no corner to join, and the limit of 0 in the
    // last case has no effect.
    const Case cases[] = {{-1, false, 2, true}, {0, false, 2, false}, {-1, true, 2, false}, {0, false, 1, true}};
    for (const auto& c : cases) {
        Path p = new_path();
        Contour points{{1000, 0}, {1000, 1000}};
        points.resize(c.points);
        p.segment(points, false, c.round, 0, 100, c.limit, nullptr, nullptr, error);
        EXPECT_EQ(p.is_plain_segment_path(), c.plain) << c.limit << " " << c.round << " " << c.points;
    }
    EXPECT_TRUE(error.ok());
}

// --- Segments -----------------------------------------------------------------

TEST(PathBuilders, SegmentsMergeIntoOneSection) {
    ErrorHandler error;
    Path p = new_path();
    p.segment({{1000, 0}}, false, false, 0, 100, -1, nullptr, nullptr, error);
    p.segment({{0, 1000}}, true, false, 0, 200, -1, nullptr, nullptr, error);
    ASSERT_EQ(p.sections().size(), 1u);
    EXPECT_EQ(segment_at(p, 0).vertices, (Contour{{0, 0}, {1000, 0}, {1000, 1000}}));
    // Three vertices make two pieces, and `size` counts pieces. The merged section also takes the
    // second call's maximum of 200 evaluations over the 100 it began with.
    EXPECT_EQ(p.sections()[0]->size, 2.0);
    EXPECT_EQ(p.sections()[0]->max_evals, 200u);
    // `size()` of the path does not count sections: it is 2 here and 3 after the next call, while
    // one section holds everything.
    EXPECT_EQ(p.size(), 2u);
    // Given constant profiles equal to the section's also merge.
    p.segment_to({0, 1000}, false, false, 0, -1, 100, constant(100), constant(0), error);
    EXPECT_EQ(p.sections().size(), 1u);
    EXPECT_EQ(p.size(), 3u);

    // A number as width makes a linear profile, which never merges.
    Path q = new_path();
    q.segment({{1000, 0}}, false, false, 0, 100, -1, linear(100, 100), nullptr, error);
    q.segment({{2000, 0}}, false, false, 0, 100, -1, linear(100, 100), nullptr, error);
    EXPECT_EQ(q.sections().size(), 2u);
    // Different join settings do not merge either.
    Path r = new_path();
    r.segment({{1000, 0}}, false, false, 0, 100, -1, nullptr, nullptr, error);
    r.segment({{2000, 0}}, false, true, 0, 100, -1, nullptr, nullptr, error);
    EXPECT_EQ(r.sections().size(), 2u);
    EXPECT_TRUE(error.ok());
}

TEST(PathBuilders, SegmentEndState) {
    ErrorHandler error;
    Path p = new_path({0, 0}, 100, 0);
    // Only repeated points: nothing appended, but the profiles set the end state.
    p.segment({{0, 0}}, false, false, 0, 100, -1, linear(100, 300), constant(7), error);
    EXPECT_TRUE(p.sections().empty());
    EXPECT_EQ(p.end_width(), 300);
    EXPECT_EQ(p.end_offset(), 7);
    // segment_to the current end changes nothing at all.
    p.segment_to({0, 0}, false, false, 0, -1, 100, linear(300, 500), nullptr, error);
    EXPECT_EQ(p.end_width(), 300);

    // Segments end exactly on their last point, on the grid or not.
    p.segment({{1001, 3}}, false, false, 0, 100, -1, linear(300, 401.4), nullptr, error);
    EXPECT_EQ(p.end_position(), (Point{1001, 3}));
    // The end width is kept as an integer, so 401.4 becomes 401. The end position above is off the
    // grid and stays as given, unlike the end of a curve.
    EXPECT_EQ(p.end_width(), 401);

    // A closed loop drops its last point; segment_to keeps it.
    Path loop = new_path();
    // The path starts at (0, 0), so the last point repeats the first vertex and is removed. That
    // leaves three vertices and the end at (1000, 1000), from where `segment_to` can still add the
    // closing piece as a fourth vertex.
    loop.segment({{1000, 0}, {1000, 1000}, {0, 0}}, false, false, 0, 100, -1, nullptr, nullptr, error);
    EXPECT_EQ(segment_at(loop, 0).vertices.size(), 3u);
    EXPECT_EQ(loop.end_position(), (Point{1000, 1000}));
    loop.segment_to({0, 0}, false, false, 0, -1, 100, nullptr, nullptr, error);
    EXPECT_EQ(segment_at(loop, 0).vertices.size(), 4u);
    EXPECT_EQ(loop.end_position(), (Point{0, 0}));
    EXPECT_TRUE(error.ok());
}

// --- Curved builders ------------------------------------------------------------

TEST(PathBuilders, TurnStartsTangentAndEndsOnHalfGrid) {
    ErrorHandler error;
    Path p = new_path();
    p.turn(1234, 0, 100, nullptr, nullptr, 90, 0.0, settings, error);
    ASSERT_EQ(p.sections().size(), 1u);
    const auto& arc = static_cast<const ArcPathSection&>(*p.sections()[0]);
    EXPECT_NEAR(arc.center[0], 0, 1e-9);
    EXPECT_NEAR(arc.center[1], 1234, 1e-9);
    // The exact quarter turn ends at (1234, 1234). 1234 / 50 = 24.68 rounds to 25, giving 1250 on
    // both axes. The direction is not touched by this and stays straight up.
    EXPECT_EQ(p.end_position(), (Point{1250, 1250}));
    Vec2 d = end_direction(p);
    EXPECT_NEAR(d[0], 0, 1e-12);
    EXPECT_NEAR(d[1], 1, 1e-12);

    // After a polyline the turn leaves along its last piece.
    Path q = new_path();
    q.segment({{1000, 0}, {1000, 1000}, {2000, 2000}}, false, false, 0, 100, -1, nullptr, nullptr, error);
    // The last piece runs from (1000, 1000) to (2000, 2000), at 45 degrees. The turn must start at
    // that angle and, with -30 degrees, end at 15.
    q.turn(1000, 0, 100, nullptr, nullptr, -30, 0.0, settings, error);
    Vec2 g;
    Vec2 pos;
    ErrorHandler e2;
    q.sections()[1]->spine_point(0, pos, g, e2);
    EXPECT_NEAR(std::atan2(g[1], g[0]) * 180 / pi, 45, 1e-9);
    EXPECT_NEAR(pos[0], 2000, 1e-9);
    EXPECT_NEAR(std::atan2(end_direction(q)[1], end_direction(q)[0]) * 180 / pi, 15, 1e-9);
    EXPECT_TRUE(error.ok());
}

TEST(PathBuilders, ClosedLoopOfTurnsReturnsToStart) {
    for (double fraction : {0.0, 0.5, 1.0}) {
        ErrorHandler error;
        Path p = new_path({0, 0});
        // A radius of 1234 is off the half grid on purpose: a plain arc's first stop is already
        // moved from (1234, 1234) to (1250, 1250). Such shifts must cancel over the four turns and
        // not add up to a gap at the start.
        for (int i = 0; i < 4; ++i) p.turn(1234, 0, 100, nullptr, nullptr, 90, fraction, settings, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_EQ(p.end_position(), (Point{0, 0})) << fraction;
        Path q = new_path({0, 0});
        for (int i = 0; i < 4; ++i) q.turn(1234, 0, 100, nullptr, nullptr, -90, fraction, settings, error);
        EXPECT_EQ(q.end_position(), (Point{0, 0})) << fraction;
        EXPECT_EQ(p.size(), 4u);
    }
}

TEST(PathBuilders, ArcToAndEulerToEndExactly) {
    ErrorHandler error;
    Path p = new_path();
    // A circle of radius 1000 from -90 to 0 degrees would end at (1000, 1000) by itself. The
    // section is fitted to reach the requested 1003, as its spine shows, and just the path's
    // stored end is rounded.
    p.arc_to({1003, 1000}, 1000, 1000, 0, 100, -90, 0, 0, nullptr, nullptr, settings, error);
    EXPECT_EQ(p.end_position(), (Point{1000, 1000}));  // snapped to the half grid
    Vec2 end = spine_end(*p.sections()[0]);
    EXPECT_NEAR(end[0], 1003, 1e-9);
    // 2050 and 2000 are multiples of 50, so here the spine's end and the stored end agree.
    p.euler_arc_to({2050, 2000}, 1000, 0, 100, 180, 90, 0.5, nullptr, nullptr, settings, error);
    end = spine_end(*p.sections()[1]);
    EXPECT_NEAR(end[0], 2050, 1e-9);
    EXPECT_NEAR(end[1], 2000, 1e-9);
    EXPECT_EQ(p.end_position(), (Point{2050, 2000}));
    // `turn_to` takes the profiles after the angle and the Euler fraction, `turn` takes them
    // before. The same holds for `euler_arc_to` and `euler_arc`.
    p.turn_to({3000, 3000}, 1000, 0, 100, -90, 0.0, nullptr, nullptr, settings, error);
    EXPECT_EQ(p.end_position(), (Point{3000, 3000}));
    EXPECT_TRUE(error.ok());
}

TEST(PathBuilders, EllipticalArcAndProfilesEndState) {
    ErrorHandler error;
    Path p = new_path({0, 0}, 100, 0);
    // From -90 to 0 degrees an ellipse moves by its two radii, so the end is (2000, 1000). The end
    // width and offset are the last values of the two profiles, 250 and 30.
    p.arc(2000, 1000, 0, 100, -90, 0, 0, std::make_shared<SmoothPathInterpolator>(100, 250), linear(0, 30), settings,
          error);
    EXPECT_EQ(p.end_width(), 250);
    EXPECT_EQ(p.end_offset(), 30);
    EXPECT_EQ(p.end_position(), (Point{2000, 1000}));
    // An empty profile continues the end value.
    p.segment_to({2000, 3000}, false, false, 0, -1, 100, nullptr, nullptr, error);
    double v;
    EXPECT_TRUE(p.sections()[1]->width->constant_value(v));
    EXPECT_EQ(v, 250);
    EXPECT_TRUE(error.ok());
}

TEST(PathBuilders, EulerTooLargeAppendsNothing) {
    ErrorHandler error;
    Path p = new_path();
    // From -90 to 270 is a full turn of 360 degrees, too much for half of it to be Euler bends at
    // this radius. The call fails before anything is appended.
    p.euler_arc(1000, 0, 100, nullptr, nullptr, -90, 270, 0.5, settings, error);
    EXPECT_EQ(error.message,
              "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
    EXPECT_TRUE(p.sections().empty());
    EXPECT_EQ(p.end_position(), (Point{0, 0}));
}

TEST(PathBuilders, BadArgumentsLeaveThePathUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Path&, ErrorHandler&)> call;
    };
    // Each entry makes one call that must fail, on a path that already ends at (2000, 0) heading
    // along +x. A new entry must report an error and leave both the section and the end alone.
    const std::vector<Case> cases = {
        {"arc zero radius",
         [](Path& p, ErrorHandler& e) { p.arc(0, 100, 0, 100, 0, 90, 0, nullptr, nullptr, settings, e); }},
        {"arc negative radius",
         [](Path& p, ErrorHandler& e) { p.arc(100, -100, 0, 100, 0, 90, 0, nullptr, nullptr, settings, e); }},
        {"arc nan angle",
         [](Path& p, ErrorHandler& e) { p.arc(100, 100, 0, 100, nan_value, 90, 0, nullptr, nullptr, settings, e); }},
        {"arc_to zero radius",
         [](Path& p, ErrorHandler& e) { p.arc_to({5, 5}, 0, 0, 0, 100, 0, 90, 0, nullptr, nullptr, settings, e); }},
        {"euler negative radius",
         [](Path& p, ErrorHandler& e) { p.euler_arc(-5, 0, 100, nullptr, nullptr, 0, 90, 0.5, settings, e); }},
        {"euler nan fraction",
         [](Path& p, ErrorHandler& e) { p.euler_arc(500, 0, 100, nullptr, nullptr, 0, 90, nan_value, settings, e); }},
        {"turn zero radius", [](Path& p, ErrorHandler& e) { p.turn(0, 0, 100, nullptr, nullptr, 90, 0, settings, e); }},
        {"turn nan angle",
         [](Path& p, ErrorHandler& e) { p.turn(100, 0, 100, nullptr, nullptr, nan_value, 0, settings, e); }},
        {"turn infinite angle",
         [](Path& p, ErrorHandler& e) { p.turn(100, 0, 100, nullptr, nullptr, INFINITY, 0.5, settings, e); }},
        {"turn_to negative radius",
         [](Path& p, ErrorHandler& e) { p.turn_to({0, 0}, -1, 0, 100, 90, 0, nullptr, nullptr, settings, e); }},
        {"nan width",
         [](Path& p, ErrorHandler& e) { p.turn(100, 0, 100, linear(1, nan_value), nullptr, 90, 0, settings, e); }},
        {"euler zero turn",
         [](Path& p, ErrorHandler& e) { p.turn(100, 0, 100, nullptr, nullptr, 0, 0.5, settings, e); }},
        {"huge radius",
         [](Path& p, ErrorHandler& e) { p.turn(INT64_MAX, 0, 100, nullptr, nullptr, 90, 0, settings, e); }},
        {"s bend behind", [](Path& p, ErrorHandler& e) {
             // Relative to a path heading along +x the endpoint lies 1000 units behind the start,
             // which an S bend cannot reach.
             p.s_bend({-1000, 500}, true, std::nullopt, 0, 0, 100, nullptr, nullptr, settings, e);
         }},
        {"s bend zero direction", [](Path& p, ErrorHandler& e) {
             p.s_bend({1000, 500}, true, Vec2{0, 0}, 0, 0, 100, nullptr, nullptr, settings, e);
         }},
        {"relative overflow", [](Path& p, ErrorHandler& e) {
             // A relative point is added to the current end, and 2000 + INT64_MAX does not fit in
             // 64 bits. The sum must be refused, not wrapped.
             p.segment({{INT64_MAX, 0}}, true, false, 0, 100, -1, nullptr, nullptr, e);
         }},
    };
    for (const auto& c : cases) {
        Path p = new_path({1000, 0});
        ErrorHandler error;
        p.segment_to({2000, 0}, false, false, 0, -1, 100, nullptr, nullptr, error);
        // Copied after the first segment and before the failing call, so it records the end that
        // the call has to preserve.
        Path before(p, settings);
        c.call(p, error);
        EXPECT_TRUE(error.has_error()) << c.name;
        EXPECT_EQ(p.sections().size(), 1u) << c.name;
        EXPECT_EQ(p.end_position(), before.end_position()) << c.name;
    }
    Path p = new_path();
    ErrorHandler error;
    p.s_bend({-1000, 500}, true, std::nullopt, 0, 0, 100, nullptr, nullptr, settings, error);
    EXPECT_EQ(error.message, "Invalid S bend endpoint.");
}

// --- S bends -----------------------------------------------------------------------

TEST(PathBuilders, SBendGeometryAndProfiles) {
    for (double fraction : {0.0, 0.6}) {
        ErrorHandler error;
        Path p = new_path({0, 0}, 1, 0);
        // The total is shared between two halves: at least 7 evaluations become 4 or more for
        // each, and at most 101 become 51, both rounded up. The width from 1 to 3 is split the
        // same way, 1 to 2 and then 2 to 3.
        p.s_bend({10000, 2000}, false, std::nullopt, 7, fraction, 101, linear(1, 3), nullptr, settings, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(p.sections().size(), 2u);
        EXPECT_EQ(p.end_position(), (Point{10000, 2000}));
        Vec2 d = end_direction(p);
        EXPECT_NEAR(d[0], 1, 1e-9);
        EXPECT_NEAR(d[1], 0, 1e-9);
        const PathSection& first = *p.sections()[0];
        const PathSection& second = *p.sections()[1];
        // The fraction selects the kind of section: 0 gives two plain arcs, 0.6 two Euler bends.
        EXPECT_EQ(first.variant, fraction > 0 ? PathSection::euler : PathSection::arc);
        EXPECT_GE(first.min_evals, 4u);
        EXPECT_GE(second.min_evals, 4u);
        EXPECT_EQ(first.max_evals, 51u);
        struct Expect {
            const PathSection* s;
            double t, value;
        };
        // Each half runs its own profile from 0 to 1. The first must end at the 2 where the second
        // starts, or the width would jump in the middle.
        for (auto [s, t, value] : {Expect{&first, 0, 1}, Expect{&first, 1, 2}, Expect{&second, 0, 2},
                                   Expect{&second, 1, 3}}) {
            double v, dv;
            s->width->evaluate(t, v, dv, error);
            EXPECT_DOUBLE_EQ(v, value);
        }
        Vec2 middle = spine_end(*p.sections()[0]);
        // The halves meet midway between the start and the endpoint (10000, 2000).
        EXPECT_NEAR(middle[0], 5000, 1e-9);
        EXPECT_NEAR(middle[1], 1000, 1e-9);
        EXPECT_EQ(p.end_width(), 3);
    }
}

TEST(PathBuilders, SBendStraightAheadIsASegment) {
    ErrorHandler error;
    Path p = new_path();
    p.segment_to({1000, 0}, false, false, 0, -1, 100, nullptr, nullptr, error);
    // The endpoint lies on the line the path already follows, so there is nothing to bend. The
    // resulting segment merges into the one before, hence one section.
    p.s_bend({3000, 0}, false, std::nullopt, 0, 0.0, 100, nullptr, nullptr, settings, error);
    ASSERT_EQ(p.sections().size(), 1u);
    EXPECT_EQ(segment_at(p, 0).vertices.back(), (Point{3000, 0}));
    // Along a given direction instead of the path's.
    p.s_bend({0, 2000}, true, Vec2{0, 5}, 0, 0.0, 100, nullptr, nullptr, settings, error);
    EXPECT_EQ(p.end_position(), (Point{3000, 2000}));
    EXPECT_TRUE(error.ok());
}

// --- Bezier and parametric ------------------------------------------------------------

TEST(PathBuilders, BezierAndParametric) {
    ErrorHandler error;
    Path p = new_path({1000, 0});
    p.bezier({{1000, 0}, {1000, 1000}}, true, 0, 100, linear(100, 50), nullptr, settings, error);
    ASSERT_EQ(p.sections().size(), 1u);
    const auto& b = static_cast<const BezierPathSection&>(*p.sections()[0]);
    // The controls are the current end followed by the relative points shifted by (1000, 0):
    // (1000, 0) becomes (2000, 0) and (1000, 1000) becomes (2000, 1000).
    EXPECT_EQ(b.controls, (Contour{{1000, 0}, {2000, 0}, {2000, 1000}}));
    EXPECT_EQ(b.min_evals, 3u * 2u);
    EXPECT_EQ(p.end_position(), (Point{2000, 1000}));
    EXPECT_EQ(p.end_width(), 50);

    // Position and derivative are separate outputs and must match: dy = 0.02 * u is the derivative
    // of y = 0.01 * u^2.
    Expression e({"u"});
    e.add_expression("x", "0.02 * u");
    e.add_expression("y", "0.01 * u^2");
    e.add_expression("dx", "0.02");
    e.add_expression("dy", "0.02 * u");
    ASSERT_TRUE(e.compile(error));
    p.parametric(e, true, 0, 100, nullptr, nullptr, settings, error);
    // At u = 1 the expression gives (0.02, 0.01), which is (2000, 1000) in path units. Added to
    // the end at (2000, 1000) this makes (4000, 2000). The next call is not relative and ends at
    // (2000, 1000) itself.
    EXPECT_EQ(p.end_position(), (Point{4000, 2000}));
    p.parametric(e, false, 0, 100, nullptr, nullptr, settings, error);
    EXPECT_EQ(p.end_position(), (Point{2000, 1000}));
    EXPECT_EQ(p.size(), 3u);
    EXPECT_TRUE(error.ok());

    // An invalid expression stays appended; the end does not move.
    Expression bad({"u"});
    bad.add_expression("x", "u");
    // An expression with x alone compiles, as the compiler does not know which outputs a path
    // needs. The lack of y, dx and dy is found when the section is used.
    ASSERT_TRUE(bad.compile(error));
    p.parametric(bad, true, 0, 100, nullptr, nullptr, settings, error);
    EXPECT_EQ(error.message, "Invalid parametric expression.");
    EXPECT_EQ(p.sections().size(), 4u);
    EXPECT_EQ(p.end_position(), (Point{2000, 1000}));
}

TEST(PathBuilders, FailingProfileStopsBeforeAppending) {
    // Compiles without error although it has two variables. The interpolator's constructor takes
    // no error handler, so the failure appears when `segment_to` uses the profile. Unlike a bad
    // parametric section, this leaves no section behind.
    Expression two({"u", "v"});
    two.add_expression("w", "u");
    two.add_expression("dw", "1");
    ErrorHandler error;
    ASSERT_TRUE(two.compile(error));
    Path p = new_path();
    p.segment_to({1000, 0}, false, false, 0, -1, 100,
                 std::make_shared<ParametricPathInterpolator>(two, 1.0, 0.0), nullptr, error);
    EXPECT_EQ(error.message, "Invalid parametric interpolator expression.");
    EXPECT_TRUE(p.sections().empty());
    EXPECT_EQ(p.end_position(), (Point{0, 0}));
}

TEST(PathBuilders, StructureEqualityDispatch) {
    ErrorHandler error;
    Path a = new_path(), b = new_path();
    a.turn(500, 0, 100, nullptr, nullptr, 45, 0.0, settings, error);
    b.turn(500, 0, 100, nullptr, nullptr, 45, 0.0, settings, error);
    EXPECT_TRUE(structures_equal(a, b));
    // The first turns are equal, so the extra one alone has to make the comparison fail.
    b.turn(500, 0, 100, nullptr, nullptr, 45, 0.0, settings, error);
    EXPECT_FALSE(structures_equal(a, b));
}

// Merged segments remove repeated vertices as if the whole vertex list were
// cleaned after every call, also after a transform made neighbours equal.
TEST(PathBuilders, MergedSegmentsDropRepeatsAsAWholeListWould) {
    // The fixed seed repeats the same calls on each run, so the round and call printed by a
    // failure can be found again. With seven values per axis, repeated points are frequent.
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> coordinate(-3, 3), kind(0, 9), length(0, 4);
    ErrorHandler error;
    for (int round = 0; round < 200; ++round) {
        Path path = new_path();
        Contour expected;
        for (int call = 0; call < 60; ++call) {
            const int k = kind(rng);
            if (k == 0 && !path.sections().empty()) {
                path.scale(0.25, {0, 0}, settings, error);
                // The model takes over the scaled vertices as they are, so scaling itself is not
                // judged here. What counts is how later calls treat neighbours that rounding to
                // integers has made equal.
                expected = segment_at(path, 0).vertices;
                continue;
            }
            if (k < 4) {
                const Point target{coordinate(rng) * 1000, coordinate(rng) * 1000};
                const Point end = path.end_position();
                path.segment_to(target, false, false, 0, -1, 100, nullptr, nullptr, error);
                // A call to the current end adds nothing. Otherwise the point is appended without
                // cleaning the list, so repeats left by a scale stay until the next `segment`
                // call.
                if (target != end) {
                    if (expected.empty()) expected.push_back(end);
                    expected.push_back(target);
                }
            } else {
                Contour points;
                for (int i = length(rng); i > 0; --i) points.push_back({coordinate(rng) * 1000, coordinate(rng) * 1000});
                if (points.empty()) continue;
                // The first vertex of a new section is the path's current end, which is not the
                // origin if an earlier scale or call has moved it.
                if (expected.empty()) expected.push_back(path.end_position());
                expected.insert(expected.end(), points.begin(), points.end());
                remove_repeated_vertices(expected);
                // A single vertex makes no segment, so the path appends nothing and the model has
                // to start empty again as well.
                if (expected.size() < 2) expected.clear();
                path.segment(points, false, false, 0, 100, -1, nullptr, nullptr, error);
            }
            ASSERT_FALSE(error.has_error());
            // The calls share join settings and pass null profiles, so they must merge into one
            // section however many there are.
            ASSERT_LE(path.sections().size(), 1u);
            if (path.sections().empty()) {
                ASSERT_TRUE(expected.empty()) << "round " << round << ", call " << call;
                continue;
            }
            ASSERT_EQ(segment_at(path, 0).vertices, expected) << "round " << round << ", call " << call;
            ASSERT_EQ(path.end_position(), expected.back());
        }
    }
}
