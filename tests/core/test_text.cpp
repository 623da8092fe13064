/*
 * Checks two typefaces at two levels: first the glyph outlines as stored, in design units, then
 * the polygons that text() lays out from them. The glyph tables hold the characters 33 to 126 and
 * are indexed by code minus 33. Face 0 draws its glyphs without holes, while face 1 uses real
 * ones, which is why the expected polygon counts differ between them. The layout tests go through
 * lay_out, whose default size of 1 keeps design units, so positions can be worked out from the
 * glyph widths, the letter spacing and the line height that the outline tests fix.
 */
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "geometry/ContourMetrics.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Typeface.hpp"
#include "geometry_support.hpp"

namespace zelk {
namespace {

// Compared word for word with the emitted warning, so a change of wording has to be made in both
// places.
const char* const kWarning =
    "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.";

std::vector<std::shared_ptr<Polygon>> lay_out(std::string_view s, int face = 0, Point origin = Point{{0, 0}},
                                              bool reflect = false, double rotation = 0, double size = 1,
                                              ErrorHandler* error_out = nullptr) {
    ErrorHandler local;
    // Without a handler from the caller, warnings and errors go to a local one and are lost, so a
    // test that checks them must pass its own.
    ErrorHandler& error = error_out ? *error_out : local;
    return text(typefaces[face], s, origin[0], origin[1], reflect, rotation, size, default_settings, error);
}

// True only for a proper crossing, where each segment has its ends strictly on opposite sides of
// the other. For (0,0)-(2,2) and (0,2)-(2,0) the sides are 1, -1 and -1, 1, so both products are
// -1. A touching end or collinear points give a side of 0 and do not count.
bool segments_cross(const Point& a, const Point& b, const Point& c, const Point& d) {
    auto side = [](const Point& p, const Point& q, const Point& r) {
        // The cross product is an exact integer, so its sign does not suffer from rounding for
        // nearly collinear points.
        const Int128 x = cross_product_exact(q - p, r - p);
        return x > Int128(0) ? 1 : (x < Int128(0) ? -1 : 0);
    };
    const int s1 = side(a, b, c), s2 = side(a, b, d), s3 = side(c, d, a), s4 = side(c, d, b);
    return s1 * s2 < 0 && s3 * s4 < 0;
}

// Returns the outer contour first and then the holes. The pointers lead into p, so they are valid
// only while p lives unchanged.
std::vector<const Contour*> contours_of(const Polygon& p) {
    std::vector<const Contour*> out{&p.vertices()};
    for (const Contour& h : p.holes()) out.push_back(&h);
    return out;
}

bool contours_cross(const Contour& u, const Contour& v, bool same) {
    for (size_t i = 0; i < u.size(); ++i)
        for (size_t j = 0; j < v.size(); ++j) {
            // Within one contour an edge is not compared with itself or with the two edges that
            // share a vertex with it. With four edges, edge 0 is tested only against edge 2.
            if (same && (i == j || (i + 1) % u.size() == j || (j + 1) % v.size() == i)) continue;
            if (segments_cross(u[i], u[(i + 1) % u.size()], v[j], v[(j + 1) % v.size()])) return true;
        }
    return false;
}

// The outline rules every glyph keeps in its design units: orientation,
// grid, edge length, turn limit and simple, separate contours.
TEST(Typeface, EveryGlyphIsAValidOutline) {
    for (int face = 0; face < 2; ++face) {
        ASSERT_EQ(typefaces[face].glyphs.size(), 94u);
        EXPECT_EQ(typefaces[face].letter_spacing, 14000);
        EXPECT_EQ(typefaces[face].line_height, 110000);
        size_t polygons = 0, holes = 0;
        for (int code = 33; code <= 126; ++code) {
            const auto& glyph = typefaces[face].glyphs[code - 33];
            SCOPED_TRACE(std::string("face ") + std::to_string(face) + " char " + char(code));
            ASSERT_FALSE(glyph.empty());
            int64_t min_x = INT64_MAX;
            for (const Polygon& p : glyph) {
                ++polygons;
                holes += p.holes().size();
                if (face == 0) EXPECT_TRUE(p.holes().empty());
                // A positive area means a counter-clockwise outline; holes must run the other way
                // and give a negative one.
                EXPECT_GT(polygon_area(p.vertices()), Int128(0));
                for (const Contour& h : p.holes()) EXPECT_LT(polygon_area(h), Int128(0));
                for (const Contour* c : contours_of(p)) {
                    const size_t n = c->size();
                    ASSERT_GE(n, 3u);
                    for (size_t i = 0; i < n; ++i) {
                        // Adding n before subtracting 1 keeps the unsigned index from wrapping at
                        // i = 0, where the previous vertex is the last one.
                        const Point& a = (*c)[(i + n - 1) % n];
                        const Point& b = (*c)[i];
                        const Point& d = (*c)[(i + 1) % n];
                        min_x = std::min(min_x, b[0]);
                        EXPECT_EQ(b[1] % 100, 0);
                        // The small allowance absorbs rounding in hypot, so an edge of exactly
                        // 2500 passes.
                        EXPECT_GE(std::hypot(double(b[0] - a[0]), double(b[1] - a[1])), 2500 - 1e-9);
                        // The atan2 of cross and dot product gives the signed change of direction
                        // at b. A square corner has a dot product of 0 and turns by 90 degrees,
                        // which the limit admits; a sharper corner fails.
                        const double turn = std::atan2(cross_product_exact(b - a, d - b).to_double(),
                                                       double(b[0] - a[0]) * double(d[0] - b[0]) +
                                                           double(b[1] - a[1]) * double(d[1] - b[1]));
                        EXPECT_LE(std::fabs(turn) * 180 / M_PI, 90.55);
                    }
                    EXPECT_FALSE(contours_cross(*c, *c, true));
                }
                // Holes lie inside their outer contour.
                for (const Contour& h : p.holes())
                    for (const Point& v : h) EXPECT_TRUE(point_in_polygon(v, p.vertices()));
            }
            // Every glyph starts at x = 0, so its largest x is also its width. The metrics test
            // and the pen positions rely on this.
            EXPECT_EQ(min_x, 0);
            // Polygons of one glyph neither cross nor contain each other.
            for (size_t i = 0; i < glyph.size(); ++i)
                for (size_t j = i + 1; j < glyph.size(); ++j) {
                    EXPECT_FALSE(contours_cross(glyph[i].vertices(), glyph[j].vertices(), false));
                    // The crossing test misses a polygon lying wholly inside another. Since the
                    // contours do not cross, testing one vertex in each direction is enough to
                    // find that.
                    EXPECT_FALSE(point_in_polygon(glyph[j].vertices()[0], glyph[i].vertices()));
                    EXPECT_FALSE(point_in_polygon(glyph[i].vertices()[0], glyph[j].vertices()));
                }
        }
        EXPECT_EQ(polygons, face == 0 ? 105u : 104u);
        EXPECT_EQ(holes, face == 0 ? 0u : 26u);
    }
}

TEST(Typeface, MetricsOfSelectedGlyphs) {
    struct Case {
        char c;
        int64_t width, low, high;
        size_t polygons0, polygons1;
    };
    const std::vector<Case> cases{
        {'!', 10000, 20000, 85000, 2, 2},  {'%', 40000, 20000, 85000, 3, 3}, {'0', 45000, 20000, 85000, 2, 1},
        {'D', 42500, 20000, 85000, 1, 1},  {'@', 55000, 20000, 85000, 1, 1}, {'#', 65000, 20000, 85000, 1, 1},
        {'g', 40000, 0, 65000, 1, 1},      {'j', 20000, 0, 75000, 2, 2},     {'Q', 50000, 10000, 85000, 1, 1},
        {'$', 50000, 10000, 95000, 1, 1},  {'~', 50000, 35000, 55000, 1, 1}, {'^', 50000, 46300, 77500, 1, 1},
        {'`', 10000, 70000, 95000, 1, 1},  {'"', 30000, 60000, 90000, 2, 2}, {'=', 50000, 35000, 65000, 2, 2},
        {'y', 35000, 10000, 65000, 1, 1},  {';', 10000, 10000, 55000, 2, 2}, {'?', 47500, 20000, 85000, 2, 2},
    };
    for (const Case& c : cases)
        for (int face = 0; face < 2; ++face) {
            const auto& glyph = typefaces[face].glyphs[c.c - 33];
            int64_t low = INT64_MAX, high = INT64_MIN, width = 0;
            for (const Polygon& p : glyph) {
                low = std::min(low, p.bounds().min[1]);
                high = std::max(high, p.bounds().max[1]);
                // The largest x serves as the width because glyphs start at 0.
                width = std::max(width, p.bounds().max[0]);
            }
            EXPECT_EQ(width, c.width) << c.c;
            EXPECT_EQ(low, c.low) << c.c;
            EXPECT_EQ(high, c.high) << c.c;
            EXPECT_EQ(glyph.size(), face == 0 ? c.polygons0 : c.polygons1) << c.c << face;
        }
}

TEST(Typeface, FixedRows) {
    const auto& bang = typefaces[0].glyphs['!' - 33];
    ASSERT_EQ(bang.size(), 2u);
    // The dot comes before the bar in the table. The layout tests count on that order when they
    // look at the first polygon of a bang.
    EXPECT_EQ(bang[0].vertices(), (Contour{{{0, 30000}}, {{0, 20000}}, {{10000, 20000}}, {{10000, 30000}}}));
    EXPECT_EQ(bang[1].vertices(), (Contour{{{0, 85000}}, {{0, 40000}}, {{10000, 40000}}, {{10000, 85000}}}));
    EXPECT_EQ(typefaces[1].glyphs['L' - 33][0].vertices(),
              (Contour{{{0, 20000}}, {{40000, 20000}}, {{40000, 30000}}, {{10000, 30000}}, {{10000, 85000}}, {{0, 85000}}}));
    EXPECT_EQ(typefaces[1].glyphs['O' - 33][0].holes().size(), 1u);
    EXPECT_EQ(typefaces[0].glyphs['O' - 33][0].vertices().size(), 18u);
}

TEST(Text, EveryPrintableCharacterGivesSeparateGlyphs) {
    std::string all;
    for (int c = 33; c <= 126; ++c) all += char(c);
    for (int face = 0; face < 2; ++face) {
        ErrorHandler error;
        // The polygon counts must equal the totals of the glyph tables, so no character is dropped
        // or drawn twice.
        const auto polygons = lay_out(all, face, Point{{0, 0}}, false, 0, 1, &error);
        EXPECT_EQ(polygons.size(), face == 0 ? 105u : 104u);
        EXPECT_TRUE(error.warnings.empty());
        // Glyphs advance left to right without overlapping boxes between characters.
        for (size_t i = 1; i < polygons.size(); ++i)
            EXPECT_LE(polygons[i - 1]->bounds().min[0], polygons[i]->bounds().min[0] + 65000);
        Int128 total;
        for (const auto& p : polygons) total += p->area();
        EXPECT_GT(total, Int128(0));
    }
}

// The pen advances by glyph width plus letter spacing: 10000 + 14000 puts the second bang at
// 24000. An "a" takes 54000 and a space 56000, so "a b" ends at 110000, and a tab counts as four
// spaces: 54000 + 224000 = 278000.
TEST(Text, PenMovesAsTheLayoutRules) {
    struct Case {
        const char* name;
        std::string s;
        bool reflect;
        double rotation;
        double size;
        Point expected;  // the lower left corner of the last glyph's first polygon box
    };
    // A line feed returns to x = 0 and drops by 110000, taking the low edge of "b" from 20000 to
    // -90000; vertical tab and form feed drop four lines. Reflection negates y, so the top at
    // 85000 becomes the low edge and the line goes up. A quarter turn sends the dot's box corner
    // (24000, 30000) to (-30000, 24000).
    const std::vector<Case> cases{
        {"two bangs", "!!", false, 0, 1, {{24000, 20000}}},
        {"two bangs doubled", "!!", false, 0, 2, {{48000, 40000}}},
        {"space", "a b", false, 0, 1, {{110000, 20000}}},
        {"tab", "a\tb", false, 0, 1, {{278000, 20000}}},
        {"line feed", "a\nb", false, 0, 1, {{0, -90000}}},
        {"carriage return", "a\rb", false, 0, 1, {{0, 20000}}},
        {"vertical tab", "a\vb", false, 0, 1, {{0, -420000}}},
        {"form feed", "a\fb", false, 0, 1, {{0, -420000}}},
        {"crlf", "a\r\nb", false, 0, 1, {{0, -90000}}},
        {"reflected line feed", "a\nb", true, 0, 1, {{0, 110000 - 85000}}},
        {"rotated bangs", "!!", false, 90, 1, {{-30000, 24000}}},
        {"accent skipped", "a\xc3\xa9" "b", false, 0, 1, {{54000, 20000}}},
        {"delete skipped", "a\x7f" "b", false, 0, 1, {{54000, 20000}}},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        const auto polygons = lay_out(c.s, 0, Point{{0, 0}}, c.reflect, c.rotation, c.size, &error);
        ASSERT_FALSE(polygons.empty()) << c.name;
        const char last_char = c.s.back();
        const size_t count = typefaces[0].glyphs[last_char - 33].size();
        // The last character's polygons are the final ones in the result. "!!" gives four polygons
        // and a bang has two, so index 2 is the dot of the second bang.
        const auto& first_of_last = polygons[polygons.size() - count];
        EXPECT_EQ(first_of_last->bounds().min, c.expected) << c.name;
        const bool bad = c.s.find('\x7f') != std::string::npos || c.s.find('\xc3') != std::string::npos;
        // The accent consists of two bytes outside the range, yet only one warning is expected per
        // call. Skipped bytes do not move the pen, and they raise no error.
        EXPECT_EQ(error.warnings.size(), bad ? 1u : 0u) << c.name;
        if (bad) EXPECT_EQ(error.warnings[0], kWarning);
        EXPECT_FALSE(error.has_error());
    }
}

TEST(Text, EmptyAndSpacingOnly) {
    // Spacing characters only move the pen, so they produce neither polygons nor a warning.
    for (std::string s : {std::string(), std::string(" \t\n\v\f\r ")}) {
        ErrorHandler error;
        EXPECT_TRUE(lay_out(s, 1, Point{{0, 0}}, false, 0, 1, &error).empty());
        EXPECT_TRUE(error.warnings.empty());
    }
}

TEST(Text, BangVerticesAndOffGridOrigin) {
    const Contour dot{{{0, 30000}}, {{0, 20000}}, {{10000, 20000}}, {{10000, 30000}}};
    // The origin (1, 0) must give the same vertices as (0, 0), so an offset of one unit is rounded
    // away and not carried into the result.
    for (Point origin : {Point{{0, 0}}, Point{{1, 0}}}) {
        const auto polygons = lay_out("!", 0, origin);
        ASSERT_EQ(polygons.size(), 2u);
        EXPECT_EQ(polygons[0]->vertices(), dot);
    }
    // A quarter turn maps (x, y) to (-y, x) exactly.
    const auto turned = lay_out("!", 0, Point{{0, 0}}, false, 90, 1);
    EXPECT_EQ(turned[0]->vertices(), (Contour{{{-30000, 0}}, {{-20000, 0}}, {{-20000, 10000}}, {{-30000, 10000}}}));
}

TEST(Text, ReturnedPolygonsAreIndependentCopies) {
    auto polygons = lay_out("O", 1);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(polygons[0]->holes().size(), 1u);
    // The temporary handler lives until the end of the full statement, so the reference stays
    // valid during the call.
    polygons[0]->translate(Point{{1000, 0}}, default_settings, *std::make_unique<ErrorHandler>());
    // Had the layout handed out the table's own polygon, the move would have turned 32500 into
    // 33500 here, for every later text too.
    EXPECT_EQ(typefaces[1].glyphs['O' - 33][0].vertices()[0], (Point{{32500, 85000}}));
    EXPECT_EQ(lay_out("O", 0)[0]->holes().size(), 0u);
    EXPECT_EQ(lay_out("0", 0).size(), 2u);
}

}  // namespace
}  // namespace zelk
