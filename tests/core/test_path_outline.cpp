// Path outlines, lateral lines, joins and caps, transforms, measures and text
// forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "geometry/ContourMetrics.hpp"
#include "geometry/Polygon.hpp"
#include "geometry_support.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"
#include "object/Properties.hpp"
#include "path/ArcSection.hpp"
#include "path/Path.hpp"
#include "path/PathInterpolator.hpp"
#include "path/PathSampling.hpp"
#include "path/SegmentSection.hpp"

using namespace zelk;

namespace {

constexpr double pi = std::numbers::pi;

using Profile = std::shared_ptr<PathInterpolator>;

Profile constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }
Profile linear(double a, double b) { return std::make_shared<LinearPathInterpolator>(a, b); }

// Grid 100, tolerance 500 unless a test says otherwise.
constexpr Settings settings = default_settings;

std::shared_ptr<Path> make_path(Point origin = {0, 0}, int64_t width = 200000, int64_t offset = 0,
                                Vec2 caps = {0.0, 0.0}, std::array<bool, 2> round = {false, false},
                                bool scale_profile = true) {
    return std::make_shared<Path>(origin, width, offset, caps, round, scale_profile, settings.grid);
}

// Points are absolute and continue from the path's current end, so the first entry is the far end
// of the first piece. A null profile keeps the path's present width or offset. ASSERT_TRUE returns
// from this helper alone; the calling test runs on after a failure.
void add_segment(Path& path, Contour points, bool round_joins = false, double join_limit = -1.0,
                 Profile width = nullptr, Profile offset = nullptr) {
    ErrorHandler error;
    path.segment(std::move(points), false, round_joins, 0, 10000, join_limit, width, offset, error);
    ASSERT_TRUE(error.ok()) << error.message;
}

// Equal radii make the arc circular. The angles, in degrees, are positions on the circle seen from
// its centre: from (0, 0) with radius r, -90 to 0 puts the centre at (0, r) and the end at (r, r),
// a left turn. A final angle below the initial one runs clockwise.
void add_arc(Path& path, int64_t radius, double initial, double final_angle, Profile width = nullptr,
             Profile offset = nullptr) {
    ErrorHandler error;
    path.arc(radius, radius, 0, 10000, initial, final_angle, 0.0, width, offset, settings, error);
    ASSERT_TRUE(error.ok()) << error.message;
}

// Samples the line at f times the width plus k times the offset, measured to the left of the
// spine. With width 200000 and offset 30000, f = -0.5 and k = 1 give -100000 + 30000 = -70000, the
// right edge; f = 0 and k = 0 give the spine itself.
Contour line(const Path& path, double f, double k, bool add_end = true) {
    Contour out;
    ErrorHandler error;
    path.side_vertices(out, add_end, settings, error, f, k);
    EXPECT_TRUE(error.ok()) << error.message;
    return out;
}

// The error check does not stop the test, so the polygon comes back even after a failure. Tests
// that expect an error call to_polygon directly instead.
Polygon outline(const Path& path) {
    ErrorHandler error;
    Polygon p = path.to_polygon(settings, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return p;
}

double segment_distance(const Vec2& p, const Vec2& a, const Vec2& b) {
    Vec2 ab = b - a, ap = p - a;
    double len2 = ab[0] * ab[0] + ab[1] * ab[1];
    // The projection is clamped so that points beyond an end measure to that end. For p = (3, 4),
    // a = (0, 0), b = (2, 0), t is 6 / 4, clamped to 1, and the distance is hypot(1, 4). A zero
    // length edge takes t = 0, which avoids dividing by zero and measures to a.
    double t = len2 > 0 ? std::clamp((ap[0] * ab[0] + ap[1] * ab[1]) / len2, 0.0, 1.0) : 0.0;
    Vec2 d = ap - ab * t;
    return std::hypot(d[0], d[1]);
}

Vec2 as_vec(const Point& p) { return {double(p[0]), double(p[1])}; }

// Distance of p from the closed boundary of the contour.
double boundary_distance(const Vec2& p, const Contour& c) {
    double best = INFINITY;
    // The index wraps so that the closing edge counts too: with four vertices, i = 3 pairs the
    // last vertex with the first. An empty contour leaves the distance infinite, which fails
    // whatever bound it is compared with.
    for (size_t i = 0; i < c.size(); ++i)
        best = std::min(best, segment_distance(p, as_vec(c[i]), as_vec(c[(i + 1) % c.size()])));
    return best;
}

// Distance of p from an open polyline.
double polyline_distance(const Vec2& p, const std::vector<Vec2>& line) {
    double best = INFINITY;
    // Writing the test as i + 1 < size keeps an empty line from wrapping the unsigned size. Fewer
    // than two points give no edge and an infinite distance.
    for (size_t i = 0; i + 1 < line.size(); ++i) best = std::min(best, segment_distance(p, line[i], line[i + 1]));
    return best;
}

// The exact edges of every section, densely sampled.
std::vector<std::vector<Vec2>> exact_edges(const Path& path, int samples = 4000) {
    // Holds two entries per section, the left edge and then the right one, in path order.
    // expect_outline_follows_edges depends on this: entries 0 and 1 begin at the start cap, and
    // the last two finish at the end cap.
    std::vector<std::vector<Vec2>> edges;
    for (const auto& section : path.sections())
        for (double f : {0.5, -0.5}) {
            std::vector<Vec2> edge;
            for (int i = 0; i <= samples; ++i) {
                Vec2 p, g;
                double w, o;
                ErrorHandler error;
                // The parameter runs from 0 to the section's size, with both ends included because
                // i reaches samples. The factor 1.0 applies the full offset, so these are the
                // edges that the outline has to follow.
                section->evaluate(section->size * i / samples, f, 1.0, p, g, w, o, nullptr, error);
                EXPECT_TRUE(error.ok());
                edge.push_back(p);
            }
            edges.push_back(std::move(edge));
        }
    return edges;
}

// The outline follows the exact edges within the tolerance (plus grid
// rounding) in both directions: every exact edge point lies near the outline
// and every outline edge midpoint near some exact edge or cap.
void expect_outline_follows_edges(const Path& path, double slack_caps = 0.0) {
    // The path needs at least one section, because the cap check below reads the first two and the
    // last two edges.
    Polygon polygon = outline(path);
    ASSERT_FALSE(polygon.vertices().empty());
    // With the default settings this is 500 + 2 * 100 = 700 database units.
    const double bound = double(settings.tolerance) + 2.0 * double(settings.grid);
    auto edges = exact_edges(path);
    // Edge stretches hidden under another part of the path (inner corners)
    // are covered by the outline rather than on it.
    for (const auto& edge : edges)
        for (const Vec2& p : edge) {
            ErrorHandler error;
            // Rounding serves the containment test, which takes integer points; the distance below
            // still uses the unrounded p.
            Point q{std::llround(p[0]), std::llround(p[1])};
            if (polygon.contains(q, false, error)) continue;
            ASSERT_LE(boundary_distance(p, polygon.vertices()), bound) << p[0] << ", " << p[1];
        }
    const Contour& c = polygon.vertices();
    // Checking midpoints catches chords that are too long: the vertices of a coarse outline may
    // all lie on the curve while the chord between them strays furthest near its middle.
    for (size_t i = 0; i < c.size(); ++i) {
        Vec2 mid = (as_vec(c[i]) + as_vec(c[(i + 1) % c.size()])) * 0.5;
        double best = INFINITY;
        for (const auto& edge : edges) best = std::min(best, polyline_distance(mid, edge));
        // Flat caps cross the path: their midpoints sit on the cap line.
        if (best > bound) {
            auto& first = edges[0];
            auto& last = edges[edges.size() - 1];
            // The fronts of the first section's two edges span the start cap, and the backs of the
            // last section's two edges span the end cap. A midpoint far from the edges must
            // therefore lie near one of these two lines.
            double cap = std::min(segment_distance(mid, edges[0].front(), edges[1].front()),
                                  segment_distance(mid, edges[edges.size() - 2].back(), last.back()));
            (void)first;
            // A positive slack lets cap edges lie that much further out; the default of 0 fits
            // flat caps without extension.
            best = std::min(best, cap - slack_caps);
        }
        EXPECT_LE(best, bound) << "edge " << i;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Outline and caps

TEST(PathOutline, StraightPathIsRectangleAndCapsExtendIt) {
    struct Case {
        Vec2 caps;
        int64_t x0, x1;
    };
    // Cap extensions are fractions of the full width, not of half of it: 0.25 * 200000 moves the
    // start to -50000, and 1.0 * 200000 moves the end from 1000000 to 1200000.
    const Case cases[] = {{{0.0, 0.0}, 0, 1000000}, {{0.5, 0.5}, -100000, 1100000}, {{0.25, 1.0}, -50000, 1200000}};
    for (const Case& c : cases) {
        auto path = make_path({0, 0}, 200000, 0, c.caps);
        add_segment(*path, {{1000000, 0}});
        Polygon p = outline(*path);
        ErrorHandler error;
        Bounds b = p.bounds(settings, error);
        EXPECT_EQ(b.min, (Point{c.x0, -100000}));
        EXPECT_EQ(b.max, (Point{c.x1, 100000}));
        // The corners are integers, so the area must match exactly: for the second case 1200000 *
        // 200000 = 240000000000.
        EXPECT_EQ(p.area(), Int128((c.x1 - c.x0) * 200000));
    }
}

TEST(PathOutline, PathWithoutSections) {
    // Round caps: a circle of diameter end_width around the end point.
    auto round = make_path({100000, 0}, 200000, 50000, {0.0, 0.0}, {true, true});
    Polygon circle = outline(*round);
    ASSERT_GT(circle.vertices().size(), 8u);
    // The offset of 50000 shifts the circle's centre from (100000, 0) to (100000, 50000), since a
    // path without sections is treated as heading along +x. The radius is half the width.
    for (const Point& p : circle.vertices())
        EXPECT_NEAR(std::hypot(p[0] - 100000.0, p[1] - 50000.0), 100000.0, 2.0 * settings.grid);

    // With no section to extend, the two caps alone form the rectangle: 0.5 * 200000 behind the
    // origin and 1.0 * 200000 ahead of it along x, with half the width on either side.
    auto extended = make_path({0, 0}, 200000, 0, {0.5, 1.0});
    ErrorHandler error;
    Bounds b = extended->bounds(settings, error);
    EXPECT_EQ(b.min, (Point{-100000, -100000}));
    EXPECT_EQ(b.max, (Point{200000, 100000}));

    // Flat caps with no extension enclose nothing, so the polygon is empty, yet a side line still
    // yields its one point.
    auto flat = make_path({0, 0}, 200000);
    EXPECT_TRUE(outline(*flat).vertices().empty());
    EXPECT_EQ(line(*flat, 0.0, 0.0), (Contour{{0, 0}}));
    auto offset = make_path({0, 0}, 1001, 10);
    EXPECT_EQ(line(*offset, 0.5, 1.0), (Contour{{0, 510}}));  // trunc(500.5 + 10)
}

// With zero width both sides run over the same points and enclose no area. The outcome is an empty
// polygon without an error, which the outline helper would report.
TEST(PathOutline, ZeroWidthGivesEmptyPolygon) {
    auto path = make_path({0, 0}, 0);
    add_segment(*path, {{1000000, 0}, {1000000, 500000}});
    EXPECT_TRUE(outline(*path).vertices().empty());
    ErrorHandler error;
    EXPECT_TRUE(path->is_empty(settings, error));
}

TEST(PathOutline, CurvedOutlinesStayWithinTolerance) {
    struct Case {
        const char* name;
        std::function<void(Path&)> build;
    };
    // Each case bends the outline for a different reason: a curved spine, a changing width or a
    // changing offset. The smooth taper has a straight spine, so its points must come from the
    // width profile alone, as the edge moves from 100000 to 300000 off the axis.
    const Case cases[] = {
        {"quarter arc", [](Path& p) { add_arc(p, 1000000, -90, 0); }},
        {"clockwise arc with taper",
         [](Path& p) { add_arc(p, 500000, 90, -45, linear(200000, 50000)); }},
        {"arc with offset", [](Path& p) { add_arc(p, 1000000, -90, 30, nullptr, linear(0, 80000)); }},
        {"euler turn",
         [](Path& p) {
             ErrorHandler e;
             p.turn(800000, 0, 10000, nullptr, nullptr, 90.0, 0.5, settings, e);
             ASSERT_TRUE(e.ok()) << e.message;
         }},
        {"bezier",
         [](Path& p) {
             ErrorHandler e;
             p.bezier({{500000, 0}, {500000, 800000}, {1000000, 800000}}, false, 0, 10000, nullptr, nullptr, settings,
                      e);
             ASSERT_TRUE(e.ok()) << e.message;
         }},
        {"segment with smooth taper",
         [](Path& p) {
             add_segment(p, {{1000000, 0}}, false, -1.0, std::make_shared<SmoothPathInterpolator>(200000, 600000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = make_path();
        c.build(*path);
        expect_outline_follows_edges(*path);
    }
}

TEST(PathOutline, ChainedSectionsMeetWithoutGaps) {
    auto path = make_path();
    add_segment(*path, {{500000, 0}});
    // The arc starts along +x at (500000, 0) and ends at (900000, 400000) along +y, just as the
    // next segment sets off. Both section joints are therefore tangent, and the one real corner,
    // at (900000, 1500000), lies inside the last segment.
    add_arc(*path, 400000, -90, 0);
    add_segment(*path, {{900000, 1500000}, {200000, 1500000}});
    expect_outline_follows_edges(*path);
    // The centre line is continuous and ends on the end position.
    Contour centre = line(*path, 0.0, 1.0);
    // The offset is zero, so the centre line must begin exactly at the origin.
    EXPECT_EQ(centre.front(), (Point{0, 0}));
    EXPECT_EQ(centre.back(), path->end_position());
}

TEST(PathOutline, ClosedLoopGivesRing) {
    // Two half circles back to the start: a ring with a seam.
    const double r = 1000000, w = 200000;
    auto path = make_path({0, 0}, int64_t(w));
    // Both arcs share the centre (0, 1000000). The first climbs to (0, 2000000), and the second
    // comes back down to the origin.
    add_arc(*path, int64_t(r), -90, 90);
    add_arc(*path, int64_t(r), 90, 270);
    EXPECT_EQ(path->end_position(), (Point{0, 0}));
    Polygon ring = outline(*path);
    ASSERT_FALSE(ring.vertices().empty());
    // The radii are 1100000 and 900000, so the area is pi * (1.21e12 - 0.81e12), about 1.257e12.
    // Chords cut slightly into or out of the circles, hence the relative margin of 0.2 percent.
    const double expected = pi * ((r + w / 2) * (r + w / 2) - (r - w / 2) * (r - w / 2));
    EXPECT_NEAR(ring.area().to_double(), expected, expected * 2e-3);
    for (const Point& p : ring.vertices()) {
        // Distances are measured from the circle's centre, at (0, r). A vertex has to be near the
        // outer or the inner radius; one in between would mean that the seam had left a cut or a
        // cap inside the ring.
        double d = std::hypot(p[0], p[1] - r);
        EXPECT_TRUE(std::abs(d - (r + w / 2)) <= 2 * settings.tolerance ||
                    std::abs(d - (r - w / 2)) <= 2 * settings.tolerance)
            << p[0] << ", " << p[1];
    }
}

// ---------------------------------------------------------------------------
// Joins of segment corners

TEST(PathOutline, CornerJoins) {
    // A left turn at (1e6, 0) of a path of width 2e5: the right edge is outer.
    const Point miter{1100000, -100000};
    struct Case {
        bool round;
        double limit;
        bool has_miter;
    };
    // From the inner corner at x = 900000 to the mitre at x = 1100000 is 200000, one full width
    // along the first piece. A limit of 2 widths therefore leaves the mitre whole and 0.5 cuts it,
    // while -1 sets no limit.
    const Case cases[] = {{false, -1.0, true}, {false, 2.0, true}, {false, 0.5, false}, {true, -1.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.round) + " " + std::to_string(c.limit));
        auto path = make_path();
        add_segment(*path, {{1000000, 0}, {1000000, 1000000}}, c.round, c.limit);
        Contour right = line(*path, -0.5, 1.0);
        Contour left = line(*path, 0.5, 1.0);
        // The inner corner does not depend on the join style or limit, so it must appear in all
        // four cases.
        EXPECT_NE(std::find(left.begin(), left.end(), Point{900000, 100000}), left.end());  // inner corner
        EXPECT_EQ(std::find(right.begin(), right.end(), miter) != right.end(), c.has_miter);
        if (!c.round && c.limit == 0.5) {
            // Cut half a width beyond the inner corner on both pieces.
            EXPECT_NE(std::find(right.begin(), right.end(), Point{1000000, -100000}), right.end());
            EXPECT_NE(std::find(right.begin(), right.end(), Point{1100000, 0}), right.end());
        }
        if (c.round) {
            int on_arc = 0;
            // Selects points in the quadrant outside the corner, where the arc runs around the
            // vertex (1000000, 0) from (1000000, -100000) to (1100000, 0) at half the width. The
            // two arc ends may count as well, so requiring three makes sure that at least one
            // point lies between them.
            for (const Point& p : right)
                if (p[0] >= 1000000 && p[1] <= 0) {
                    EXPECT_NEAR(std::hypot(p[0] - 1e6, double(p[1])), 100000.0, 2.0 * settings.grid);
                    ++on_arc;
                }
            EXPECT_GE(on_arc, 3);
        }
        if (!c.round) expect_outline_follows_edges(*path);  // arcs are not on the exact edges
    }
}

// Corners drawn as layout path elements draw them: however sharp the turn,
// the outline stays within half the width of the spine's ends and vertices
// (where a mitre would run out by up to 1e19 database units here).
TEST(PathOutline, ElementCornersStayWithinHalfTheWidth) {
    const int64_t far = 10000000000000;  // 1e8 um
    const Contour spines[] = {
        {{0, 0}, {far, 0}, {0, 100}},
        {{0, 0}, {far, 0}, {far - 100, 100000}, {2 * far, 200000}},
        {{0, 0}, {far, 0}, {0, -100}, {0, 0}},
    };
    for (const Contour& spine : spines) {
        auto path = make_path(spine[0], 100000);
        // The first spine point is already the path's origin, so the remaining points alone are
        // added.
        add_segment(*path, Contour(spine.begin() + 1, spine.end()), false, 1.0);
        // The cast relies on add_segment having appended one SegmentPathSection. Changing the flag
        // on the section goes around the path, which cannot notice it, so the caches are cleared
        // before the outline is built.
        static_cast<SegmentPathSection&>(*path->sections()[0]).element_joins = true;
        path->clear_caches();
        const Polygon polygon = outline(*path);
        ASSERT_FALSE(polygon.vertices().empty());
        const auto [low, high] = polygon.bounds();
        // The limits start at the opposite extremes so that the first spine point replaces them.
        // The vertices in between count as well as the ends, because a spine may turn back before
        // reaching its last point.
        int64_t lowest[2] = {INT64_MAX, INT64_MAX}, highest[2] = {INT64_MIN, INT64_MIN};
        for (const Point& p : spine)
            for (int axis = 0; axis < 2; ++axis) {
                lowest[axis] = std::min(lowest[axis], p[axis]);
                highest[axis] = std::max(highest[axis], p[axis]);
            }
        for (int axis = 0; axis < 2; ++axis) {
            // The width is 100000, so the allowance on each axis is 50000.
            EXPECT_GE(low[axis], lowest[axis] - 50000) << spine.size();
            EXPECT_LE(high[axis], highest[axis] + 50000) << spine.size();
        }
    }
}

TEST(PathOutline, CollinearVertexGetsNoArcAndShortSectionIsSwallowed) {
    auto straight = make_path();
    // Round joins are on, yet the middle vertex must appear just once: with no turn there is no
    // arc to draw. The exact comparison also rejects duplicates of that vertex.
    add_segment(*straight, {{500000, 0}, {1000000, 0}}, true);
    EXPECT_EQ(line(*straight, -0.5, 1.0), (Contour{{0, -100000}, {500000, -100000}, {1000000, -100000}}));

    // A short section inside a sharp corner contributes nothing to the inner edge.
    auto path = make_path();
    add_segment(*path, {{1000000, 0}});
    add_segment(*path, {{1000000, 20000}});
    add_segment(*path, {{0, 20000}});
    // The first section's left edge is y = 100000. The last one heads back along -x, so its left
    // edge lies at 20000 - 100000 = -80000. The section between is 20000 long against a half width
    // of 100000, and a point of its own would show up as some other y.
    Contour left = line(*path, 0.5, 1.0, false);
    for (const Point& p : left) EXPECT_TRUE(p[1] == 100000 || p[1] == -80000) << p[0] << ", " << p[1];
}

// ---------------------------------------------------------------------------
// Caches

TEST(PathOutline, OutlineIsCachedAndCarriesProperties) {
    auto path = make_path();
    add_arc(*path, 500000, -90, 0);
    auto props = std::make_shared<Properties>();
    props->entries["name"] = {PropertyValue(std::string("wg"))};
    path->set_properties(props);
    Polygon first = outline(*path);
    Polygon second = outline(*path);
    EXPECT_EQ(first.vertices(), second.vertices());
    ASSERT_TRUE(second.properties());
    // The outline carries an equal but separate properties object, so the polygon and the path do
    // not share one.
    EXPECT_NE(second.properties().get(), props.get());
    EXPECT_TRUE(*second.properties() == *props);

    ErrorHandler error;
    // The outline is already cached here, so the move has to shift or drop it. Both steps are
    // multiples of the grid of 100, so each vertex must move by exactly (1000, 2000), with no
    // change from snapping.
    path->translate({1000, 2000}, settings, error);
    Polygon moved = outline(*path);
    ASSERT_EQ(moved.vertices().size(), first.vertices().size());
    for (size_t i = 0; i < first.vertices().size(); ++i)
        EXPECT_EQ(moved.vertices()[i], (first.vertices()[i] + Point{1000, 2000}));
}

// The caches hold what the last settings built; other settings build anew,
// and the first ones then give their own result again.
TEST(PathOutline, CachesFollowTheSettings) {
    auto path = make_path();
    add_arc(*path, 1000000, -90, 0);
    // Each variant changes one setting: the first lowers the tolerance from 500 to 100 on the same
    // grid, the second coarsens the grid and keeps the tolerance. A cache that compared just one
    // of the two would return a stale result.
    const Settings fine{settings.grid, 100}, coarse_grid{20000, 500};
    ErrorHandler error;
    const Polygon first = path->to_polygon(settings, error);
    const double length = path->length(false, settings, error);
    const Polygon finer = path->to_polygon(fine, error);
    EXPECT_GT(finer.vertices().size(), first.vertices().size());
    EXPECT_NE(path->length(false, fine, error), length);
    const Polygon snapped = path->to_polygon(coarse_grid, error);
    ASSERT_FALSE(snapped.vertices().empty());
    for (const Point& p : snapped.vertices()) {
        EXPECT_EQ(p[0] % 20000, 0);
        EXPECT_EQ(p[1] % 20000, 0);
    }
    // Exact equality requires more than a result within tolerance: building again with the same
    // settings must give the same vertices and the same length.
    EXPECT_EQ(path->to_polygon(settings, error).vertices(), first.vertices());
    EXPECT_EQ(path->length(false, settings, error), length);
    EXPECT_TRUE(error.ok()) << error.message;
}

// ---------------------------------------------------------------------------
// Transforms

TEST(PathOutline, QuarterTurnsAndMirrorsAreExact) {
    auto build = [] {
        auto path = make_path({100000, 200000}, 200000, 30000);
        add_segment(*path, {{1100000, 200000}, {1100000, 900000}});
        return path;
    };
    const Point c{123400, -5600};
    struct Case {
        const char* name;
        std::function<void(Path&)> apply;
        std::function<Point(const Point&)> map;
    };
    // Each map gives the expected image of a point. For the first, the end (1100000, 900000) goes
    // to (123400 - 905600, -5600 + 976600) = (-782200, 971000). Mirroring takes two points of the
    // axis, so y = 500 sends y to 1000 - y. The transform flips y, turns by 180 degrees and shifts
    // last: (x, y) becomes (x, -y), then (-x, y), then (1000 - x, 2000 + y).
    const Case cases[] = {
        {"rotate 90 about c", [&](Path& p) { ErrorHandler e; p.rotate(90.0, c, settings, e); },
         [&](const Point& q) { return Point{c[0] - (q[1] - c[1]), c[1] + (q[0] - c[0])}; }},
        {"rotate -270 at origin", [&](Path& p) { ErrorHandler e; p.rotate(-270.0, {0, 0}, settings, e); },
         [&](const Point& q) { return Point{-q[1], q[0]}; }},
        {"mirror across y = 500", [&](Path& p) { ErrorHandler e; p.mirror({7, 500}, {0, 500}, settings, e); },
         [&](const Point& q) { return Point{q[0], 1000 - q[1]}; }},
        {"mirror across x = -300", [&](Path& p) { ErrorHandler e; p.mirror({-300, 9}, {-300, 0}, settings, e); },
         [&](const Point& q) { return Point{-600 - q[0], q[1]}; }},
        {"transform", [&](Path& p) { ErrorHandler e; p.transform({1000, 2000}, 180.0, 1.0, true, settings, e); },
         [&](const Point& q) { return Point{-q[0] + 1000, q[1] + 2000}; }},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Transforms change the path in place, so an equal second path is built to keep the
        // starting geometry for comparison.
        auto original = build();
        auto moved = build();
        t.apply(*moved);
        EXPECT_EQ(moved->end_position(), t.map(original->end_position()));
        Contour a = line(*original, 0.0, 0.0), b = line(*moved, 0.0, 0.0);
        ASSERT_EQ(a.size(), b.size());
        // The comparison has no tolerance, so a quarter turn that is off by one unit through a
        // rounded sine or cosine fails.
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], t.map(a[i]));
        // The offset side follows the mirror image: the centre line maps too.
        Contour ca = line(*original, 0.0, 1.0), cb = line(*moved, 0.0, 1.0);
        ASSERT_EQ(ca.size(), cb.size());
        for (size_t i = 0; i < ca.size(); ++i) EXPECT_EQ(cb[i], t.map(ca[i]));
    }
}

TEST(PathOutline, ProfileRule) {
    struct Case {
        bool scale_profile;
        std::function<void(Path&)> apply;
        int64_t width, offset;
    };
    // The scale factor reaches width and offset when scale_profile is set, whereas a reflection
    // flips the offset's sign in either case: scale 0.5 with reflection gives 100000 and -15000,
    // and scale 3 without profile scaling gives 200000 and -30000. Scaling by -1 negates both
    // values. A mirror axis given by two equal points leaves the profile as it was.
    const Case cases[] = {
        {true, [](Path& p) { ErrorHandler e; p.scale(2.0, {0, 0}, settings, e); }, 400000, 60000},
        {false, [](Path& p) { ErrorHandler e; p.scale(2.0, {5, 5}, settings, e); }, 200000, 30000},
        {true, [](Path& p) { ErrorHandler e; p.scale(1.0, {0, 0}, settings, e); }, 200000, 30000},
        {true, [](Path& p) { ErrorHandler e; p.transform({0, 0}, 30.0, 1.0, false, settings, e); }, 200000, 30000},
        {true, [](Path& p) { ErrorHandler e; p.transform({0, 0}, 0.0, 0.5, true, settings, e); }, 100000, -15000},
        {false, [](Path& p) { ErrorHandler e; p.transform({0, 0}, 0.0, 3.0, true, settings, e); }, 200000, -30000},
        {true, [](Path& p) { ErrorHandler e; p.scale(-1.0, {0, 0}, settings, e); }, -200000, -30000},
        {true, [](Path& p) { ErrorHandler e; p.mirror({1, 0}, {0, 0}, settings, e); }, 200000, -30000},
        {true, [](Path& p) { ErrorHandler e; p.mirror({4, 4}, {4, 4}, settings, e); }, 200000, 30000},
    };
    for (const Case& c : cases) {
        auto path = make_path({0, 0}, 200000, 30000, {0, 0}, {false, false}, c.scale_profile);
        add_segment(*path, {{1000000, 0}});
        c.apply(*path);
        // The path's end values and the section's own profiles are separate, and both have to
        // follow the transform. Otherwise a section added afterwards would not continue the width
        // and offset of the one before it.
        EXPECT_EQ(path->end_width(), c.width);
        EXPECT_EQ(path->end_offset(), c.offset);
        double w, o;
        ASSERT_TRUE(path->sections()[0]->width->constant_value(w));
        ASSERT_TRUE(path->sections()[0]->offset->constant_value(o));
        EXPECT_EQ(w, double(c.width));
        EXPECT_EQ(o, double(c.offset));
    }
}

TEST(PathOutline, MirrorPutsOffsetOnTheOtherSide) {
    auto path = make_path({0, 0}, 100000, 50000);
    add_segment(*path, {{1000000, 0}});
    ErrorHandler error;
    path->mirror({1, 0}, {0, 0}, settings, error);
    // The axis is the x axis, on which the spine lies, so the spine stays put and the offset of
    // 50000 alone changes sides.
    Contour centre = line(*path, 0.0, 1.0);
    for (const Point& p : centre) EXPECT_EQ(p[1], -50000);
}

// ---------------------------------------------------------------------------
// Measures

TEST(PathOutline, AtOnTaperedSegment) {
    auto path = make_path({0, 0}, 50000);
    add_segment(*path, {{1000000, 0}, {1000000, 600000}}, false, -1.0, linear(50000, 100000));
    Point p;
    Vec2 g;
    int64_t w = 0, o = 0;
    ErrorHandler error;
    // The position counts pieces: 0.5 is the middle of the first one. The taper spreads over both
    // pieces by parameter, not by length, so the width is 50000 + 50000 * 0.5 / 2 = 62500; by
    // length it would be 65625. The gradient is the change per unit of position, here the whole
    // first piece.
    path->at(0.5, p, g, w, o, settings, error);
    EXPECT_EQ(p, (Point{500000, 0}));
    EXPECT_EQ(w, 62500);
    EXPECT_EQ(o, 0);
    EXPECT_EQ(g, (Vec2{1000000, 0}));
    path->at(2.0, p, g, w, o, settings, error);
    EXPECT_EQ(p, (Point{1000000, 600000}));
    EXPECT_EQ(w, 100000);
    EXPECT_EQ(g, (Vec2{0, 600000}));
    ASSERT_TRUE(error.ok());

    // NaN must be rejected as well. It compares false with both limits, so a check that asks just
    // whether u lies below 0 or above 2 would let it through.
    for (double u : {-0.1, 2.5, std::nan("")}) {
        ErrorHandler e;
        path->at(u, p, g, w, o, settings, e);
        EXPECT_EQ(e.message, "Invalid path position: outside range [0, 2].");
    }
    // Without sections the valid range shrinks to the single position 0, which yields the origin
    // and a zero gradient.
    auto empty = make_path({300, 400}, 7, 3);
    ErrorHandler e;
    empty->at(0.0, p, g, w, o, settings, e);
    EXPECT_EQ(p, (Point{300, 400}));
    EXPECT_EQ(g, (Vec2{0, 0}));
    EXPECT_EQ(w, 7);
    empty->at(1.0, p, g, w, o, settings, e);
    EXPECT_EQ(e.message, "Invalid path position: outside range [0, 0].");
}

TEST(PathOutline, LengthsMatchNumericalIntegration) {
    // Arc length of the exact line as the limit of fine chords (the
    // evaluation's gradient ignores the offset's own turning).
    auto integrate = [](const Path& path, double k) {
        double total = 0;
        for (const auto& s : path.sections()) {
            const int n = 100000;
            Vec2 previous{0, 0};
            for (int i = 0; i <= n; ++i) {
                Vec2 p, g;
                double w, o;
                ErrorHandler e;
                s->evaluate(s->size * i / n, 0.0, k, p, g, w, o, nullptr, e);
                // The first sample of a section has no predecessor, so it adds nothing. Starting
                // again for each section also keeps a jump between sections out of the total.
                if (i) total += std::hypot(p[0] - previous[0], p[1] - previous[1]);
                previous = p;
            }
        }
        return total;
    };
    struct Case {
        const char* name;
        std::function<void(Path&)> build;
    };
    // With its offset of 100000 the arc's line lies towards the centre, at radius 900000, so 135
    // degrees measure about 2120575 against 2356194 for the spine. The tapered offset turns a
    // straight spine of 1000000 into a line of hypot(1000000, 300000), about 1044031.
    const Case cases[] = {
        {"segments", [](Path& p) { add_segment(p, {{1000000, 0}, {1000000, 700000}}); }},
        {"arc", [](Path& p) { add_arc(p, 1000000, -90, 45); }},
        {"arc with offset", [](Path& p) { add_arc(p, 1000000, -90, 45, nullptr, constant(100000)); }},
        {"euler",
         [](Path& p) {
             ErrorHandler e;
             p.turn(600000, 0, 10000, nullptr, nullptr, -120.0, 0.6, settings, e);
         }},
        {"tapered offset", [](Path& p) { add_segment(p, {{1000000, 0}}, false, -1, nullptr, linear(0, 300000)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = make_path();
        c.build(*path);
        for (bool include_offset : {false, true}) {
            ErrorHandler error;
            double length = path->length(include_offset, settings, error);
            ASSERT_TRUE(error.ok()) << error.message;
            double exact = integrate(*path, include_offset ? 1.0 : 0.0);
            // Allows 0.1 percent for the path's own approximation and 200 units for points snapped
            // to the grid, which matter more on short paths.
            EXPECT_NEAR(length, exact, exact * 1e-3 + 2 * settings.grid);
        }
    }
    ErrorHandler error;
    EXPECT_EQ(make_path()->length(true, settings, error), 0.0);
}

TEST(PathOutline, InterpolateAlongPath) {
    auto path = make_path({0, 0}, 100000, 20000);
    add_segment(*path, {{1000000, 0}});
    add_arc(*path, 500000, -90, 0);
    ErrorHandler error;
    const double length = path->length(false, settings, error);
    std::vector<Point> positions;
    std::vector<Vec2> gradients;
    std::vector<int64_t> widths, offsets;
    // Distances outside the path are clamped to its ends without an error, unlike positions passed
    // to at(). The spine here measures 1000000 plus a quarter circle of radius 500000, about
    // 1785398 in total.
    path->interpolate({-5.0, 500000.0, length, length + 1e9}, false, positions, gradients, widths, offsets, settings,
                      error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(positions[0], (Point{0, 0}));
    EXPECT_EQ(positions[1], (Point{500000, 0}));
    EXPECT_EQ(positions[2], path->end_position());
    EXPECT_EQ(positions[3], path->end_position());
    // These gradients are unit vectors, whereas at() returns the change per unit of position.
    for (const Vec2& g : gradients) EXPECT_NEAR(std::hypot(g[0], g[1]), 1.0, 1e-12);
    EXPECT_EQ(widths[1], 100000);

    // With the offset the positions lie on the centre line.
    path->interpolate({500000.0}, true, positions, gradients, widths, offsets, settings, error);
    EXPECT_EQ(positions[0], (Point{500000, 20000}));
    EXPECT_EQ(offsets[0], 20000);

    auto empty = make_path({300, 400}, 7, 3);
    // With no sections, each distance maps to the origin and the direction defaults to +x. The
    // exact comparison with two positions also shows that output vectors are replaced, not
    // appended to.
    empty->interpolate({1.0, 2.0}, false, positions, gradients, widths, offsets, settings, error);
    EXPECT_EQ(positions, (std::vector<Point>{{300, 400}, {300, 400}}));
    EXPECT_EQ(gradients[1], (Vec2{1, 0}));
}

TEST(PathOutline, IntegrationPoints) {
    struct Case {
        double initial, final_angle, curvature;
    };
    // Curvature is signed, and positive for left turns. The second arc runs from 90 down to -10,
    // clockwise, so a radius of 500000 gives -1 / 500000 at each sample.
    for (const Case& c : {Case{-90, 0, 1.0 / 500000}, Case{90, -10, -1.0 / 500000}}) {
        auto path = make_path();
        add_arc(*path, 500000, c.initial, c.final_angle);
        ErrorHandler error;
        auto points = path->integration_points(false, 0.01, 0.01, 0.01, settings, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_GT(points.size(), 2u);
        for (const auto& p : points) EXPECT_DOUBLE_EQ(p.curvature, c.curvature);
        // Equal neighbours are allowed, since the arc length has to be ordered but not strictly
        // increasing.
        for (size_t i = 1; i < points.size(); ++i) EXPECT_GE(points[i].arc_length, points[i - 1].arc_length);
    }
    auto straight = make_path();
    add_segment(*straight, {{1000000, 0}, {1000000, 1000000}});
    ErrorHandler error;
    // The corner between the two pieces adds no curvature; its sharp turn does not appear in the
    // samples.
    for (const auto& p : straight->integration_points(false, 0.1, 0.1, 0.1, settings, error))
        EXPECT_EQ(p.curvature, 0.0);

    // A taper refines only with its tolerance switched on.
    auto taper = make_path();
    add_segment(*taper, {{1000000, 0}}, false, -1, linear(100000, 400000));
    size_t samples = taper->integration_points(false, 0, 0, 0, settings, error).size();
    size_t refined = taper->integration_points(false, 0.01, 0, 0, settings, error).size();
    EXPECT_GT(refined, samples);
    // The taper is linear in arc length because the spine is straight: halfway, at 500000, the
    // width is 250000. The margin of one unit covers a rounded arc length.
    for (const auto& p : taper->integration_points(false, 0.01, 0, 0, settings, error))
        EXPECT_NEAR(p.width, 100000 + 300000 * p.arc_length / 1000000, 1.0);

    auto empty = make_path({500, 600}, 7, 8);
    auto single = empty->integration_points(true, 0, 0, 0, settings, error);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].position, (Point{500, 600}));
    EXPECT_EQ(single[0].width, 7.0);
}

TEST(PathOutline, UpdatedCopy) {
    auto path = make_path({0, 0}, 100000, 0);
    add_segment(*path, {{1000000, 0}}, false, -1, linear(100000, 300000));
    ErrorHandler error;
    // Without the flags the new values apply at the start of the section, and the profile is
    // shifted to fit: the width goes from 100000 to 150000, a shift of 50000, so the end goes from
    // 300000 to 350000.
    auto shifted = path->updated_copy(150000, 10000, false, false, false, settings, error);
    ASSERT_TRUE(shifted);
    double w, d;
    ErrorHandler e;
    shifted->sections()[0]->width->evaluate(1.0, w, d, e);
    EXPECT_DOUBLE_EQ(w, 350000.0);  // the taper keeps its slope
    // With the three flags set, the width is an increase on the starting width, 100000 + 5000 =
    // 105000, and the taper gives way to a constant profile. The offset starts from 0 and becomes
    // 7000.
    auto fixed = path->updated_copy(5000, 7000, true, true, true, settings, error);
    ASSERT_TRUE(fixed->sections()[0]->width->constant_value(w));
    EXPECT_EQ(w, 105000.0);
    ASSERT_TRUE(fixed->sections()[0]->offset->constant_value(w));
    EXPECT_EQ(w, 7000.0);
    // The copy's section now has a constant width, but its end width still equals the source
    // path's.
    EXPECT_EQ(fixed->end_width(), path->end_width());
}

// ---------------------------------------------------------------------------
// Sampling details and failures

TEST(PathOutline, SamplingLimitsAndFailuresTerminate) {
    // max_evals 0 on a curved section: the evaluation-limit error at once.
    auto path = make_path();
    ErrorHandler e;
    path->arc(500000, 500000, 0, 0, -90, 0, 0.0, nullptr, nullptr, settings, e);
    ErrorHandler error;
    EXPECT_TRUE(path->to_polygon(settings, error).vertices().empty());
    // Finding the text at position 0 with rfind is a prefix test. The message goes on with a
    // point, which the test leaves open.
    EXPECT_EQ(error.message.rfind("Maximal number of path evaluations performed around (", 0), 0u) << error.message;

    // A tolerance of zero still ends: the steps cannot shrink below the grid.
    const Settings exact{settings.grid, 0};
    auto tight = make_path();
    ErrorHandler t;
    tight->arc(100000, 100000, 0, 10000, -90, 0, 0.0, nullptr, nullptr, exact, t);
    ASSERT_TRUE(t.ok()) << t.message;
    tight->to_polygon(exact, t);  // whatever it reports, it returns

    // Parallel tangents far apart cannot be joined by the section solver.
    auto parallel = make_path();
    add_segment(*parallel, {{1000000, 0}});
    // append_section takes the section as given, without joining it to the path's end. The first
    // section stops at (1000000, 0) and this one begins at (0, 500000) in the same direction, so
    // their edges have no crossing.
    parallel->append_section(std::make_shared<SegmentPathSection>(Contour{{0, 500000}, {1000000, 500000}}, -1.0,
                                                                  false, 0, 50, constant(1000), constant(0)));
    ErrorHandler p;
    Contour out;
    parallel->side_vertices(out, true, settings, p, 0.5, 1.0);
    EXPECT_EQ(p.message.rfind("Unable to find intersection between path sections around (", 0), 0u) << p.message;

    // A line given by two equal points has no direction: another point is infinitely far from it,
    // and the point itself is at distance 0. In the last call the distance from the x axis is 4,
    // squared 16.
    EXPECT_EQ(squared_line_distance({5, 5}, {0, 0}, {0, 0}), INFINITY);
    EXPECT_EQ(squared_line_distance({0, 0}, {0, 0}, {0, 0}), 0.0);
    EXPECT_EQ(squared_line_distance({3, 4}, {0, 0}, {10, 0}), 16.0);
}

TEST(PathOutline, SpineStartsAndEndsOnExactDirections) {
    auto path = make_path();
    ErrorHandler e;
    path->turn(300000, 0, 10000, nullptr, nullptr, 90.0, 0.3, settings, e);
    ASSERT_TRUE(e.ok());
    Contour spine = line(*path, 0.0, 0.0);
    // At least three points are needed for the first and last chords to be different ones.
    ASSERT_GE(spine.size(), 3u);
    // The first chord runs along +x, the last along +y, to within the grid.
    EXPECT_LE(std::abs(spine[1][1] - spine[0][1]), settings.grid);
    const Point& a = spine[spine.size() - 2];
    const Point& b = spine.back();
    EXPECT_LE(std::abs(b[0] - a[0]), settings.grid);
}

// ---------------------------------------------------------------------------
// Text forms

TEST(PathOutline, TextForms) {
    auto path = make_path({0, 0}, 50000, 0);
    add_segment(*path, {{1000000, 0}, {1000000, 500000}});
    // The path text divides by 100000, so 50000 prints as 0.5 and the end as (10, 5). The
    // section's text below keeps raw database units, and its size is the number of pieces, one
    // less than its three points.
    EXPECT_EQ(path->str(true), "Path(origin=(0, 0), width=0.5, offset=0, scale_profile=True)");
    EXPECT_EQ(path->str(false), "Path with size 2 from (0, 0) to (10, 5)");
    EXPECT_EQ(path->sections()[0]->repr(),
              "SegmentPathSection([(0, 0), (1000000, 0), (1000000, 500000)], -1, 0, size=2, min_evals=3, "
              "max_evals=10000, width=ConstantPathInterpolator(50000, min_evals=1), "
              "offset=ConstantPathInterpolator(0, min_evals=1))");

    struct Case {
        int64_t width;
        bool scale_profile;
        const char* repr;
    };
    // Six significant digits are printed: 12345 / 100000 needs five of them and stays 0.12345,
    // while 100000000000 / 100000 reaches a million and switches to the exponent form.
    const Case cases[] = {
        {12345, false, "Path(origin=(0.01, -0.02), width=0.12345, offset=0, scale_profile=False)"},
        {100000000000, true, "Path(origin=(0.01, -0.02), width=1e+06, offset=0, scale_profile=True)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(make_path({1000, -2000}, c.width, 0, {0, 0}, {false, false}, c.scale_profile)->str(true), c.repr);
    EXPECT_EQ(make_path({1000, -2000})->str(false), "Path with size 0 from (0.01, -0.02) to (0.01, -0.02)");

    auto sections = make_path();
    add_segment(*sections, {{100000, 0}, {200000, 0}});
    add_arc(*sections, 100000, -90, 0);
    add_segment(*sections, {{300000, 200000}, {300000, 300000}, {400000, 300000}});
    // Sizes add up over the sections: two pieces, one arc and three pieces make 6.
    EXPECT_EQ(sections->str(false).rfind("Path with size 6 from", 0), 0u);
    LinearPathInterpolator base(1, 3);
    SlicePathInterpolator slice(base, 0.25, 0.75);
    EXPECT_EQ(slice.repr(), "SlicePathInterpolator(LinearPathInterpolator(1, 3, min_evals=2), 0.25, 0.75, min_evals=2)");

    // A start that cannot be evaluated.
    auto invalid = make_path();
    // The default expression gives the width profile nothing to evaluate. Printing must still
    // return a text, because both forms ask the path for its start.
    invalid->append_section(std::make_shared<SegmentPathSection>(
        Contour{{0, 0}, {10, 0}}, -1.0, false, 0, 100,
        std::make_shared<ParametricPathInterpolator>(Expression(), 1.0, 0.0), constant(0)));
    EXPECT_EQ(invalid->str(true), "Path(invalid)");
    EXPECT_EQ(invalid->str(false), "Path(invalid)");
}

namespace {

// A staircase of `steps` straight runs, each followed by a quarter turn, the
// turns alternating left and right; every third run tapers.
std::shared_ptr<Path> staircase(int steps, uint32_t turn_evals = 10000) {
    auto path = make_path({0, 0}, 200000, 0, {0.5, 0.0});
    for (int k = 0; k < steps; ++k) {
        ErrorHandler error;
        // Even steps run along +x and turn left into +y; odd ones run along +y and turn right back
        // into +x. Each run thus leaves along the direction in which the previous turn ended, and
        // no corner appears between sections. A turn_evals of 0 gives the turns no evaluations, so
        // sampling fails at a turn.
        const Point run = k % 2 ? Point{0, 1000000} : Point{1000000, 0};
        path->segment({run}, true, false, 0, 10000, -1.0, k % 3 ? nullptr : linear(200000, 260000), nullptr, error);
        if (k % 2)
            path->arc(500000, 500000, 0, turn_evals, 180, 90, 0.0, nullptr, nullptr, settings, error);
        else
            path->arc(500000, 500000, 0, turn_evals, -90, 0, 0.0, nullptr, nullptr, settings, error);
        EXPECT_TRUE(error.ok()) << error.message;
    }
    return path;
}

}  // namespace

TEST(PathOutline, LongPathOutlineHoldsBothSidesInOrder) {
    auto path = staircase(20);
    Contour left = line(*path, 0.5, 1.0, false), right = line(*path, -0.5, 1.0, false);
    // The polygon holds no repeated vertices, so the lines must lose theirs before they can be
    // found in it as unbroken sequences.
    remove_repeated_points(left);
    remove_repeated_points(right);
    const Polygon polygon = outline(*path);
    const Contour& v = polygon.vertices();
    ASSERT_GT(left.size(), 100u);
    // The right line forwards, then the left one backwards, each whole.
    auto at_right = std::search(v.begin(), v.end(), right.begin(), right.end());
    ASSERT_NE(at_right, v.end());
    // The reversed range stops one short and leaves out the left line's first point, since the
    // start cap supplies that end of the outline.
    auto at_left = std::search(v.begin(), v.end(), left.rbegin(), left.rend() - 1);
    ASSERT_NE(at_left, v.end());
    EXPECT_GT(at_left, at_right);
    // Beyond the two lines there is room for four vertices, enough for two cap corners at each
    // end.
    EXPECT_LE(v.size(), left.size() + right.size() + 4);
}

class LongPathFailure : public ::testing::TestWithParam<int> {};

TEST_P(LongPathFailure, ReportsTheLeftSideFirst) {
    // Both sides stop at the same turn: the message names the left side's
    // point, as when the sides are sampled one after the other, also where
    // the outline is sampled in runs on several threads.
    auto path = staircase(GetParam(), 0);
    ErrorHandler left_only;
    Contour points;
    // Sampling one side alone gives the message that the whole outline has to repeat.
    path->side_vertices(points, false, settings, left_only, 0.5, 1.0);
    ASSERT_TRUE(left_only.has_error());
    ErrorHandler right_only;
    path->side_vertices(points, false, settings, right_only, -0.5, 1.0);
    // The two messages have to differ, or the final comparison could not tell which side was
    // reported.
    ASSERT_NE(right_only.message, left_only.message);

    ErrorHandler error;
    EXPECT_TRUE(path->to_polygon(settings, error).vertices().empty());
    EXPECT_EQ(error.message, left_only.message);
}

// Each step adds two sections, so the last value brings the path to parallel_outline_sections
// sections, or one fewer if that number is odd, while the smaller values cover shorter paths.
INSTANTIATE_TEST_SUITE_P(PathOutline, LongPathFailure,
                         ::testing::Values(20, 100, static_cast<int>(parallel_outline_sections / 2)));

namespace {

// Random chains of multi-point segments (sharp, bevelled and round joins) and
// arcs of either sense, with tapers, smooth profiles and offsets, including
// short runs that a corner swallows.
std::shared_ptr<Path> random_chain(std::mt19937& rng, int sections, uint32_t arc_evals) {
    std::uniform_int_distribution<int> kind(0, 5), coordinate(-3000000, 3000000), small(1, 4);
    std::uniform_int_distribution<int64_t> width(50000, 400000), radius(150000, 2000000);
    std::uniform_real_distribution<double> angle(-170.0, 170.0);
    auto path = make_path({0, 0}, 200000, 0, {0.0, 0.0});
    for (int k = 0; k < sections; ++k) {
        ErrorHandler error;
        // The choice fixes the section: 0 is a clockwise arc, 1 a counterclockwise one, 2 a
        // segment with an extra short run, 3 a linear taper with joins limited to 0.5, 4 a smooth
        // taper with round joins and 5 a growing offset. Arc radii are drawn separately per axis,
        // so the arcs are generally elliptical.
        const int choice = kind(rng);
        Profile w = choice == 3 ? linear(double(width(rng)), double(width(rng)))
                    : choice == 4 ? std::make_shared<SmoothPathInterpolator>(double(width(rng)), double(width(rng)))
                                  : nullptr;
        Profile o = choice == 5 ? linear(0.0, double(width(rng)) / 4) : nullptr;
        if (choice < 2) {
            const double start = angle(rng);
            path->arc(radius(rng), radius(rng), 0, arc_evals, start, start + (choice ? 1 : -1) * std::abs(angle(rng)),
                      0.0, w, o, settings, error);
        } else {
            Contour points;
            for (int i = small(rng); i > 0; --i) points.push_back({coordinate(rng), coordinate(rng)});
            if (choice == 2) points.push_back({points.back()[0] + 1000, points.back()[1]});  // swallowed by its corner
            path->segment(points, true, choice == 4, 0, 10000, choice == 3 ? 0.5 : -1.0, w, o, error);
        }
        // A rejected section does not count: the step is repeated with fresh random values, so the
        // chain ends up with exactly the requested number of sections.
        if (error.has_error()) --k;
    }
    return path;
}

// Collects what sampling a line reports, so that one comparison covers the points, the message and
// the warnings in their order.
struct SideResult {
    Contour points;
    std::string message;
    std::vector<std::string> warnings;
    bool operator==(const SideResult&) const = default;
};

// A run_sections of 0 samples section by section and serves as the reference; a positive value is
// the number of sections sampled per run.
SideResult side(const Path& path, double fraction, size_t run_sections) {
    SideResult out;
    ErrorHandler error;
    path.side_vertices(out.points, true, settings, error, fraction, 1.0, run_sections);
    out.message = error.message;
    out.warnings = error.warnings;
    return out;
}

}  // namespace

TEST(PathOutline, LinesSampledInRunsEqualTheSectionBySectionLine) {
    // The fixed seed repeats the same sequence of chains, so the trial number in a failure message
    // is enough to find the chain again.
    std::mt19937 rng(11);
    int failures = 0;
    for (int trial = 0; trial < 40; ++trial) {
        // Every eighth chain has arcs that cannot be sampled within their
        // evaluation limit: the report must be the first failure's.
        auto path = random_chain(rng, 6 + trial % 13, trial % 8 == 7 ? 3 : 10000);
        if (!path->sections_read_only()) continue;
        for (double fraction : {0.5, -0.5, 0.2}) {
            const SideResult expected = side(*path, fraction, 0);
            failures += !expected.message.empty();
            // Runs of one section put a boundary at each join, while runs of two and three move
            // the boundaries, so a corner that reaches across several sections is tested both
            // within a run and across its edge.
            for (size_t run : {1, 2, 3})
                EXPECT_EQ(side(*path, fraction, run), expected) << "trial " << trial << " fraction " << fraction
                                                                << " run " << run << ": " << expected.message;
        }
    }
    // Makes sure that some chains really failed; otherwise the comparison of error messages would
    // have had nothing but empty texts to compare.
    EXPECT_GT(failures, 0);
}

namespace {

// Straight runs and quarter turns of random lengths, radii and senses, some
// runs tapering.
std::shared_ptr<Path> winding(std::mt19937& rng, int turns) {
    std::uniform_int_distribution<int64_t> length(500000, 2000000), radius(300000, 1500000);
    std::uniform_int_distribution<int> kind(0, 3);
    auto path = make_path({0, 0}, 200000, 0, {0.0, 0.0});
    // (dx, dy) is the unit direction of the next run and width is the path's current width. Both
    // must follow the sections added, so that runs leave along the last turn and tapers start
    // where the previous one ended.
    int64_t dx = 1, dy = 0, width = 200000;
    for (int k = 0; k < turns; ++k) {
        ErrorHandler error;
        const int choice = kind(rng);
        const int64_t run = length(rng);
        Profile taper;
        if (choice == 0) {
            // Tapers alternate between 200000 to 240000 and back, which keeps the width continuous
            // and within that range however many are drawn.
            const int64_t end = width == 200000 ? 240000 : 200000;
            taper = linear(double(width), double(end));
            width = end;
        }
        path->segment({{dx * run, dy * run}}, true, false, 0, 10000, -1.0, taper, nullptr, error);
        // One of the four choices turns right and the other three turn left, so the path curls
        // back and can cross itself.
        const double angle = choice == 1 ? -90.0 : 90.0;
        path->turn(radius(rng), 0, 10000, nullptr, nullptr, angle, 0.0, settings, error);
        // A left turn sends (1, 0) to (0, 1) and a right turn sends it to (0, -1). The pair copies
        // both values before they are assigned, so the new dx does not spoil the new dy.
        std::tie(dx, dy) = angle > 0 ? std::pair{-dy, dx} : std::pair{dy, -dx};
        EXPECT_TRUE(error.ok()) << error.message;
    }
    return path;
}

}  // namespace

TEST(PathOutline, OutlineFromRunsIsTheCleanedConcatenationOfItsLines) {
    std::mt19937 rng(5);
    const Point a{123400, -500}, b{-7700, 9900};
    for (int trial = 0; trial < 4; ++trial) {
        // Each turn comes with a run, so the paths have 140 to 146 sections.
        auto path = winding(rng, 70 + trial);
        Contour left, right;
        ErrorHandler sides;
        ASSERT_TRUE(path->both_sides(left, right, settings, sides)) << sides.message;
        // Caps on the lines' ends, with repeats, or empty; the last start caps
        // come back to the outline's first vertex.
        const std::vector<std::pair<Contour, Contour>> caps = {
            {{left.front(), right.front()}, {right.back(), left.back()}},
            {{}, {}},
            {{a, a, b, b}, {right.back(), right.back(), a}},
            {{b, right.front(), a}, {left.back()}},
            {{right.front(), a}, {}},
        };
        for (const auto& [start, finish] : caps) {
            // The outline goes right line forwards, end cap, left line backwards, start cap. With
            // right r0 r1, left l0 l1 and caps (l0, r0) and (r1, l1), this gives r0 r1 r1 l1 l1
            // l0, and cleaning leaves r0 r1 l1 l0. The left line drops l0 because the start cap
            // brings it, and the cap drops r0 because the contour starts there.
            Contour expected = right;
            expected.insert(expected.end(), finish.begin(), finish.end());
            expected.insert(expected.end(), left.rbegin(), left.rend() - 1);
            if (!start.empty()) expected.insert(expected.end(), start.begin(), start.end() - 1);
            remove_repeated_vertices(expected);

            std::vector<Contour> parts;
            std::optional<Int128> area;
            ErrorHandler error;
            // The caps are passed in as they are, repeats included, so the cleaning has to work
            // where a cap meets a line and where one run meets the next.
            ASSERT_TRUE(path->outline_in_runs(parts, area, start, finish, settings, error));
            ASSERT_TRUE(error.ok()) << error.message;
            Contour outline;
            for (const Contour& part : parts) {
                EXPECT_FALSE(part.empty());
                outline.insert(outline.end(), part.begin(), part.end());
            }
            EXPECT_EQ(outline, expected) << "trial " << trial;
            // Without a cap there is no origin to sum the area about.
            EXPECT_EQ(area.has_value(), !start.empty() || !finish.empty());
            // This area keeps its sign, as polygon_area does, so a sum of the right size but with
            // the opposite orientation fails.
            if (area) EXPECT_EQ(*area, polygon_area(expected)) << "trial " << trial;
        }
        // The outline kept in parts gives the same polygon on every call.
        Polygon polygon = outline(*path);
        // The polygon's own area is the absolute value, unlike the signed sum above.
        EXPECT_EQ(polygon.area(), polygon_area(polygon.vertices()).abs());
        const Polygon kept = polygon;
        ErrorHandler error;
        // Moving the returned polygon must not reach the parts that the path keeps. The copy taken
        // beforehand shows that later calls still give the unmoved outline and its area.
        polygon.translate({1000, 0}, settings, error);
        EXPECT_EQ(outline(*path), kept);
        EXPECT_EQ(outline(*path).area(), kept.area());
    }
}
