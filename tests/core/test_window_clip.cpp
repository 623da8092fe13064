// Clipping an operand to a window must keep every edge that meets the
// window, in order, and every winding number inside it, putting nothing new
// inside; and it must refuse where a kept edge comes near what it leaves out.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "geometry/WindowClip.hpp"
#include "geometry_support.hpp"

using namespace zelk;

namespace {

// Counts the edges that cross the height of p to its right, upward ones as +1 and downward ones as
// -1. For a square from (0, 0) to (10, 10) and p = (5, 5), the right edge goes up with side = 50
// and counts; the left one goes down, also with side = 50, and does not. The result is 1.
int winding(const Contour& c, const Point& p) {
    int w = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        const Point& a = c[i];
        const Point& b = c[(i + 1) % c.size()];
        // The product of two coordinate differences can exceed 64 bits, hence the wider type.
        const __int128 side = __int128(b[0] - a[0]) * (p[1] - a[1]) - __int128(b[1] - a[1]) * (p[0] - a[0]);
        // One end is included and the other is not, so a vertex exactly at the height of p is not
        // counted for both of its edges, and horizontal edges are not counted at all.
        if (a[1] <= p[1] && b[1] > p[1] && side > 0) ++w;
        if (a[1] > p[1] && b[1] <= p[1] && side < 0) --w;
    }
    return w;
}

// Compares bounding boxes, borders included, so an edge may count without touching the window.
// From (0, 30) to (30, 0) it meets the window from -10 to 10, though it passes outside the corner.
bool meets(const Bounds& window, const Point& a, const Point& b) {
    return std::max(a[0], b[0]) >= window.min[0] && std::min(a[0], b[0]) <= window.max[0] &&
           std::max(a[1], b[1]) >= window.min[1] && std::min(a[1], b[1]) <= window.max[1];
}

// The edges of a contour that meet the window, from the first such one.
std::vector<std::pair<Point, Point>> edges_meeting(const Contour& c, const Bounds& window) {
    std::vector<std::pair<Point, Point>> out;
    for (size_t i = 0; i < c.size(); ++i)
        if (meets(window, c[i], c[(i + 1) % c.size()])) out.emplace_back(c[i], c[(i + 1) % c.size()]);
    return out;
}

Contour wavy(std::mt19937_64& random, double cx, double cy, double radius, int sides, double amplitude) {
    // Takes one number from the generator per call, so the order of the calls decides the shapes.
    // The ring gets 3 to 42 waves.
    const int waves = 3 + static_cast<int>(random() % 40);
    Contour c;
    for (int i = 0; i < sides; ++i) {
        const double a = 2 * std::numbers::pi * i / sides;
        // The radius stays between radius * (1 - amplitude) and radius * (1 + amplitude); an
        // amplitude of 0 gives a plain circle.
        const double r = radius * (1 + amplitude * std::sin(waves * a));
        c.push_back(Point{std::llround(cx + r * std::cos(a)), std::llround(cy + r * std::sin(a))});
    }
    return c;
}

// Counter-clockwise for x0 < x1 and y0 < y1, which gives the winding number 1 inside.
Contour square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

struct Case {
    const char* name;
    std::vector<Contour> contours;
    Bounds window;
    bool clipped;  // whether the clip must succeed
};

std::vector<Case> cases() {
    // The fixed seed gives the same contours on every run.
    std::mt19937_64 random(5);
    std::vector<Case> out;
    for (int k = 0; k < 8; ++k) {
        // The left side of the window moves from 60000 to 95000 while the amplitude grows from 0
        // to 0.14, so the ring's right side near x = 100000 is met at different places.
        const int64_t x = 60000 + 5000 * k;
        out.push_back({"wavy ring, window at its side", {wavy(random, 0, 0, 100000, 3000, 0.02 * k)},
                       {{x, -20000 - 3000 * k}, {x + 60000, 25000}}, true});
    }
    out.push_back({"window beside it: every contour dropped",
                   {square(0, 0, 100, 100), wavy(random, 0, 0, 1000, 300, 0.1)},
                   {{5000, 5000}, {6000, 6000}}, true});
    // The tooth's top at y = 20003 lies three units above the window, so it is left out although
    // both edges that join it are kept. Five of the eight edges meet the window.
    out.push_back({"tooth reaching out of the window beside the left-out part",
                   {{{0, 0}, {100000, 0}, {100000, 1000}, {50000, 1000}, {50000, 20003}, {49000, 20003},
                     {49000, 1000}, {0, 1000}}},
                   {{40000, -100}, {60000, 20000}}, true});
    std::vector<Contour> several;
    // The centres are 30000 apart and the radii at least about 18000, so neighbouring rings
    // overlap.
    for (int i = 0; i < 20; ++i) several.push_back(wavy(random, 30000.0 * i, 0, 20000, 400, 0.1));
    out.push_back({"a row of rings, window over two", several, {{100000, -30000}, {140000, 30000}}, true});
    return out;
}

TEST(WindowClip, KeepsTheEdgesAndWindingsInsideTheWindow) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<const Contour*> contours;
        for (const Contour& contour : c.contours) contours.push_back(&contour);
        WindowClip clip(c.window);
        std::vector<WindowClip::Fate> fates;
        std::vector<Contour> replacements;
        const bool done = clip.clip(contours, fates, replacements);
        if (c.clipped) ASSERT_TRUE(done);
        // A case not marked as clipped may be refused; if it is clipped all the same, its result
        // is checked like the others.
        if (!done) continue;
        ASSERT_EQ(fates.size(), c.contours.size());
        for (size_t i = 0; i < c.contours.size(); ++i) {
            const Contour& before = c.contours[i];
            const Contour empty;
            // A replacement is read only for a contour that is neither whole nor dropped, and at
            // the contour's own index.
            const Contour& after = fates[i] == WindowClip::whole    ? before
                                   : fates[i] == WindowClip::dropped ? empty
                                                                     : replacements[i];
            // The same edges meet the window, in the same order.
            auto kept = edges_meeting(before, c.window), seen = edges_meeting(after, c.window);
            ASSERT_EQ(seen.size(), kept.size()) << i;
            if (!kept.empty()) {
                // The clipped contour may begin at another vertex, so its edges are turned until
                // they start with the same one. What is compared is the cyclic order.
                auto at = std::find(seen.begin(), seen.end(), kept[0]);
                ASSERT_NE(at, seen.end()) << i;
                std::rotate(seen.begin(), at, seen.end());
                EXPECT_EQ(seen, kept) << i;
            }
            // New points lie outside the window.
            for (const Point& p : after)
                if (std::find(before.begin(), before.end(), p) == before.end())
                    EXPECT_FALSE(c.window.contains(p)) << i << " " << p[0] << " " << p[1];
            // Winding numbers on a lattice across the window.
            for (int gx = 0; gx <= 40; ++gx)
                for (int gy = 0; gy <= 40; ++gy) {
                    // The lattice runs from one unit inside the lower border to one unit inside
                    // the upper. For 5000 to 6000 it starts at 5001, goes on with 5025 and ends at
                    // 5999.
                    const Point p{c.window.min[0] + (c.window.max[0] - c.window.min[0] - 2) * gx / 40 + 1,
                                  c.window.min[1] + (c.window.max[1] - c.window.min[1] - 2) * gy / 40 + 1};
                    ASSERT_EQ(winding(after, p), winding(before, p)) << i << " at " << p[0] << " " << p[1];
                }
        }
        size_t given = 0, meeting = 0;
        for (const Contour& contour : c.contours) {
            given += contour.size();
            meeting += edges_meeting(contour, c.window).size();
        }
        EXPECT_EQ(clip.given_edges(), given);
        // Counted on the input contours, so edges that the clip adds to close a contour must not
        // be included in its count.
        EXPECT_EQ(clip.kept_edges(), meeting);
    }
}

// Cases the clip must refuse: contours winding around the window without an
// edge near it, and kept edges crossing or passing close beside left-out ones.
TEST(WindowClip, RefusesWhereTheResultCouldChange) {
    std::mt19937_64 random(9);
    // The first two have no edge at the window but wind around it once, so dropping them would
    // turn 1 into 0 inside. In the third, the edge to (599, 601) enters the square near (500,
    // 502). In the fourth, the kept edge at y = 2 runs below the square's side at y = 4.
    const std::vector<std::pair<const char*, std::vector<Contour>>> refused = {
        {"frame around the window", {square(-1000, -1000, 1000, 1000)}},
        {"wavy ring around the window", {wavy(random, 0, 0, 100000, 3000, 0.1)}},
        {"kept edge crossing a left-out contour", {square(500, 500, 600, 600), {{0, 0}, {599, 601}, {0, 1}}}},
        {"kept edge two units beside a left-out one", {{{-5, 2}, {2000, 2}, {2000, 1}}, square(500, 4, 600, 100)}},
    };
    const Bounds window{{-10, -10}, {10, 10}};
    for (const auto& [name, contours] : refused) {
        SCOPED_TRACE(name);
        std::vector<const Contour*> pointers;
        for (const Contour& c : contours) pointers.push_back(&c);
        WindowClip clip(window);
        std::vector<WindowClip::Fate> fates;
        std::vector<Contour> replacements;
        // Only the refusal is checked; the fates and replacements are not read after it.
        EXPECT_FALSE(clip.clip(pointers, fates, replacements));
    }
}

}  // namespace
