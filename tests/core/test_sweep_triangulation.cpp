// The sweep triangulator against the even-odd rule: every sample point lies
// in exactly as many triangles (0 or 1) as its crossing parity says.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <random>

#include "geometry/SweepTriangulation.hpp"

using namespace zelk;

namespace {

using Rings = std::vector<Contour>;

bool odd_crossings(const Rings& rings, double x, double y) {
    bool inside = false;
    for (const Contour& ring : rings)
        for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const double xi = double(ring[i][0]), yi = double(ring[i][1]);
            const double xj = double(ring[j][0]), yj = double(ring[j][1]);
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
        }
    return inside;
}

double doubled_area(const Point& a, const Point& b, const Point& c) {
    return double(b[0] - a[0]) * double(c[1] - a[1]) - double(b[1] - a[1]) * double(c[0] - a[0]);
}

bool in_triangle(const SweepTriangulator::Mesh& mesh, const std::array<uint32_t, 3>& t, double x, double y) {
    for (int k = 0; k < 3; ++k) {
        const Point& a = mesh.vertices[t[k]];
        const Point& b = mesh.vertices[t[(k + 1) % 3]];
        if (double(b[0] - a[0]) * (y - double(a[1])) - double(b[1] - a[1]) * (x - double(a[0])) < 0) return false;
    }
    return true;
}

SweepTriangulator::Mesh triangulated(const Rings& rings) {
    SweepTriangulator sweep;
    SweepTriangulator::Mesh mesh;
    EXPECT_TRUE(sweep.run(rings[0], std::span(rings).subspan(1), mesh));
    return mesh;
}

// Triangles counter-clockwise and of non-zero area, covering each sample
// point once exactly when its parity is odd; boundary edges with the region
// on their left (their doubled signed area equals the triangles').
void expect_even_odd_cover(const Rings& rings, const SweepTriangulator::Mesh& mesh, double area, int samples = 4000) {
    double total = 0;
    for (const auto& t : mesh.triangles) {
        const double a = doubled_area(mesh.vertices[t[0]], mesh.vertices[t[1]], mesh.vertices[t[2]]);
        ASSERT_GT(a, 0);
        total += a;
    }
    EXPECT_DOUBLE_EQ(total / 2, area);
    double boundary = 0;
    for (const auto& e : mesh.edges) boundary += doubled_area({0, 0}, mesh.vertices[e[0]], mesh.vertices[e[1]]);
    EXPECT_DOUBLE_EQ(boundary / 2, area);

    int64_t lo[2] = {INT64_MAX, INT64_MAX}, hi[2] = {INT64_MIN, INT64_MIN};
    for (const Contour& ring : rings)
        for (const Point& p : ring)
            for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    std::mt19937_64 random(7);
    for (int s = 0; s < samples; ++s) {
        // Offsets that no edge between integer points of this size passes.
        const double x = double(lo[0]) + std::floor(std::uniform_real_distribution<>(0, double(hi[0] - lo[0]))(random)) + 0.3173;
        const double y = double(lo[1]) + std::floor(std::uniform_real_distribution<>(0, double(hi[1] - lo[1]))(random)) + 0.5791;
        int covered = 0;
        for (const auto& t : mesh.triangles) covered += in_triangle(mesh, t, x, y);
        ASSERT_EQ(covered, odd_crossings(rings, x, y) ? 1 : 0) << "at " << x << ", " << y;
    }
}

struct Case {
    const char* name;
    Rings rings;
    double area;
};

// Shapes whose edges meet only at shared vertices: holes, islands, shared
// points, collinear runs, horizontal edges, both orientations.
const Case valid_cases[] = {
    {"square", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, 100},
    {"clockwise", {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}}, 100},
    {"collinear runs", {{{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}}}, 100},
    {"comb", {{{0, 0}, {12, 0}, {12, 6}, {10, 6}, {10, 2}, {8, 2}, {8, 6}, {6, 6}, {6, 2}, {4, 2}, {4, 6}, {2, 6},
               {2, 2}, {0, 2}}}, 48},
    {"upside-down comb", {{{0, 0}, {2, 0}, {2, 4}, {4, 4}, {4, 0}, {6, 0}, {6, 4}, {8, 4}, {8, 0}, {10, 0}, {10, 6},
                          {0, 6}}}, 44},
    {"hole", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{3, 3}, {3, 7}, {7, 7}, {7, 3}}}, 84},
    {"hole in either orientation", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{3, 3}, {7, 3}, {7, 7}, {3, 7}}}, 84},
    {"diamond hole level with outer vertices", {{{0, 0}, {10, 5}, {0, 10}, {-10, 5}}, {{0, 2}, {2, 5}, {0, 8}, {-2, 5}}}, 88},
    {"island in a hole", {{{0, 0}, {20, 0}, {20, 20}, {0, 20}}, {{4, 4}, {16, 4}, {16, 16}, {4, 16}},
                          {{8, 8}, {12, 8}, {12, 12}, {8, 12}}}, 400 - 144 + 16},
    {"separate rings", {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{10, 0}, {14, 0}, {12, 3}}}, 16 + 6},
    {"figure eight", {{{0, 0}, {2, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}, {0, 2}}}, 8},
    {"hole touching the outline", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{0, 0}, {5, 2}, {8, 5}, {5, 8}}}, 100 - 24},
    {"keyhole", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {3, 3}, {3, 7}, {7, 7}, {7, 3}, {3, 3}}}, 84},
    {"squares sharing a corner", {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{4, 4}, {8, 4}, {8, 8}, {4, 8}}}, 32},
    {"many holes in a row", {{{0, 0}, {30, 0}, {30, 4}, {0, 4}}, {{1, 1}, {2, 3}, {3, 1}}, {{5, 1}, {6, 3}, {7, 1}},
                             {{9, 1}, {10, 3}, {11, 1}}, {{13, 3}, {14, 1}, {15, 3}}}, 120 - 8},
    {"vertex on an edge", {{{0, 0}, {10, 0}, {10, 10}, {5, 0}, {0, 10}}}, 50},
    {"hole vertex on the outline", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{0, 5}, {5, 3}, {5, 7}}}, 90},
    {"vertices of two rings on one edge", {{{0, 0}, {12, 0}, {12, 6}, {0, 6}}, {{3, 0}, {4, 2}, {2, 2}},
                                            {{9, 0}, {10, 2}, {8, 2}}}, 72 - 4},
    {"spike folding back in part", {{{0, 0}, {10, 0}, {10, 10}, {5, 10}, {5, 20}, {5, 15}, {0, 10}}}, 112.5},
    {"collinear overlaps", {{{0, 0}, {10, 0}, {10, 5}, {3, 5}, {3, 0}, {7, 0}, {7, 5}, {0, 5}}}, 30},
    {"hole with an edge on the outline", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{0, 2}, {4, 4}, {0, 6}}}, 92},
    {"spike along itself", {{{0, 0}, {10, 0}, {10, 10}, {5, 10}, {5, 20}, {5, 10}, {0, 10}}}, 100},
    {"edge three times", {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{0, 0}, {4, 0}, {2, -3}}, {{0, 0}, {4, 0}, {2, 3}}}, 16},
    {"two-point ring cancels", {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {3, 3}}}, 16},
};

class SweepCases : public testing::TestWithParam<Case> {};

TEST_P(SweepCases, CoverTheEvenOddRegion) {
    const Case& c = GetParam();
    const SweepTriangulator::Mesh mesh = triangulated(c.rings);
    expect_even_odd_cover(c.rings, mesh, c.area);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SweepCases, testing::ValuesIn(valid_cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST(SweepTriangulation, SimpleRingKeepsItsVerticesAndEdgeOrder) {
    const Contour ring = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {5, 5}};  // clockwise
    const SweepTriangulator::Mesh mesh = triangulated({ring});
    EXPECT_EQ(mesh.vertices, ring);
    EXPECT_EQ(mesh.triangles.size(), 3u);
    // Reversed, so that the region is on the left.
    const std::vector<std::array<uint32_t, 2>> edges = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {0, 4}};
    EXPECT_EQ(mesh.edges, edges);
}

TEST(SweepTriangulation, RefusesEdgesThatMeetAwayFromSharedVertices) {
    const Rings refused[] = {
        {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}},                               // bow tie
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{2, 2}, {12, 2}, {12, 4}}},    // hole crossing the outline
        {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{2, -2}, {2, 6}, {3, 6}}},         // crossing at a vertex of neither
    };
    SweepTriangulator sweep;
    SweepTriangulator::Mesh mesh;
    for (const Rings& rings : refused)
        EXPECT_FALSE(sweep.run(rings[0], std::span(rings).subspan(1), mesh)) << &rings - refused;
    // Out of the exact range.
    const Contour wide = {{-(int64_t(1) << 61), 0}, {int64_t(1) << 61, 0}, {0, 1}};
    EXPECT_FALSE(sweep.run(wide, {}, mesh));
    // And the same object is fine afterwards.
    EXPECT_TRUE(sweep.run(valid_cases[5].rings[0], std::span(valid_cases[5].rings).subspan(1), mesh));
    expect_even_odd_cover(valid_cases[5].rings, mesh, 84, 500);
}

// Whether two edges of the rings meet other than at a shared end point, by
// trying all pairs, after edges that coincide exactly have cancelled in
// pairs.
bool edges_meet(const Rings& rings) {
    std::vector<std::pair<Point, Point>> all, edges;
    for (const Contour& ring : rings)
        for (size_t i = 0; i < ring.size(); ++i) {
            Point a = ring[i], b = ring[(i + 1) % ring.size()];
            if (b[1] < a[1] || (b[1] == a[1] && b[0] < a[0])) std::swap(a, b);
            all.push_back({a, b});
        }
    auto less = [](const std::pair<Point, Point>& e, const std::pair<Point, Point>& f) {
        return std::tie(e.first[0], e.first[1], e.second[0], e.second[1]) <
               std::tie(f.first[0], f.first[1], f.second[0], f.second[1]);
    };
    std::sort(all.begin(), all.end(), less);
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j] == all[i]) ++j;
        if ((j - i) & 1) edges.push_back(all[i]);
        i = j;
    }
    auto orient = [](const Point& o, const Point& a, const Point& b) {
        const __int128 c = __int128(a[0] - o[0]) * (b[1] - o[1]) - __int128(a[1] - o[1]) * (b[0] - o[0]);
        return (c > 0) - (c < 0);
    };
    auto on = [](const Point& a, const Point& b, const Point& p) {
        return std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= p[1] &&
               p[1] <= std::max(a[1], b[1]);
    };
    for (size_t i = 0; i < edges.size(); ++i)
        for (size_t j = i + 1; j < edges.size(); ++j) {
            const auto [a, b] = edges[i];
            const auto [c, d] = edges[j];
            const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
            if (o1 * o2 < 0 && o3 * o4 < 0) return true;
            // Touching: a point of one on the other that is not a shared end.
            for (const auto& [p, o, s, t] : {std::tuple{c, o1, a, b}, {d, o2, a, b}, {a, o3, c, d}, {b, o4, c, d}})
                if (o == 0 && on(s, t, p) && !(p == s) && !(p == t)) return true;
            // Collinear edges sharing an end and running on together.
            if (o1 == 0 && o2 == 0 && (a == c || a == d || b == c || b == d)) {
                const Point s = (a == c || a == d) ? a : b, p = s == a ? b : a, q = (c == s) ? d : c;
                if ((p[0] - s[0]) * (q[0] - s[0]) + (p[1] - s[1]) * (q[1] - s[1]) > 0) return true;
            }
        }
    return false;
}

// Star-shaped rings with star-shaped holes and islands nested inside, on a
// coarse lattice so that collinear and level vertices are common.
Rings random_rings(std::mt19937_64& random, int vertices) {
    Rings rings;
    std::uniform_real_distribution<> unit(0, 1);
    const double radii[3][2] = {{60, 100}, {30, 50}, {5, 20}};
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<double> angles(static_cast<size_t>(std::max(3, vertices >> depth)));
        for (double& a : angles) a = unit(random) * 2 * M_PI;
        std::sort(angles.begin(), angles.end());
        Contour ring;
        for (double a : angles) {
            const double r = radii[depth][0] + unit(random) * (radii[depth][1] - radii[depth][0]);
            const Point p = {std::llround(r * std::cos(a) / 9) * 3, std::llround(r * std::sin(a) / 9) * 3};
            if (ring.empty() || !(ring.back() == p)) ring.push_back(p);
        }
        while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
        if (ring.size() >= 3) rings.push_back(std::move(ring));
    }
    return rings;
}

TEST(SweepTriangulation, RandomNestedStarsMatchTheEvenOddRule) {
    std::mt19937_64 random(11);
    SweepTriangulator sweep;  // one object for all, as its users keep it
    int checked = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Rings rings = random_rings(random, 4 + trial % 60);
        SweepTriangulator::Mesh mesh;
        // Rounding to the lattice may fold a star over itself: the sweep
        // resolves points touching edges, and refuses only where edges do
        // meet.
        const bool accepted = sweep.run(rings[0], std::span(rings).subspan(1), mesh);
        if (!edges_meet(rings)) ASSERT_TRUE(accepted) << "trial " << trial;
        if (!accepted) continue;
        double area = 0;
        for (const auto& t : mesh.triangles) area += doubled_area(mesh.vertices[t[0]], mesh.vertices[t[1]], mesh.vertices[t[2]]);
        expect_even_odd_cover(rings, mesh, area / 2, 300);
        ++checked;
    }
    EXPECT_GT(checked, 150);
}

// Cells of a small lattice, each its own ring in either orientation, some
// halved along a diagonal, some quartered: shared sides cancel, corners
// touch each other and the sides of neighbours, and the region is the cells
// chosen.
TEST(SweepTriangulation, LatticeCellsCancelSharedSides) {
    std::mt19937_64 random(5);
    SweepTriangulator sweep;
    for (int trial = 0; trial < 300; ++trial) {
        Rings rings;
        double area = 0;
        const int size = 2 + trial % 9;
        for (int x = 0; x < size; ++x)
            for (int y = 0; y < size; ++y) {
                if (random() % 3 == 0) continue;
                const Point a = {2 * x, 2 * y}, b = {2 * x + 2, 2 * y}, c = {2 * x + 2, 2 * y + 2}, d = {2 * x, 2 * y + 2};
                const int split = random() % 6;
                if (split == 0) {
                    rings.push_back({a, b, c});
                    rings.push_back({a, c, d});
                } else if (split == 1) {
                    // Quarters: their corners touch the sides of neighbours.
                    for (int qx = 0; qx < 2; ++qx)
                        for (int qy = 0; qy < 2; ++qy) {
                            const Point o = {a[0] + qx, a[1] + qy};
                            rings.push_back({o, {o[0] + 1, o[1]}, {o[0] + 1, o[1] + 1}, {o[0], o[1] + 1}});
                        }
                } else {
                    rings.push_back(random() % 2 ? Contour{a, b, c, d} : Contour{d, c, b, a});
                }
                area += 4;
            }
        if (rings.empty()) continue;
        SweepTriangulator::Mesh mesh;
        ASSERT_TRUE(sweep.run(rings[0], std::span(rings).subspan(1), mesh)) << "trial " << trial;
        expect_even_odd_cover(rings, mesh, area, 200);
    }
}

// Random rings on a 5 x 5 lattice cross, overlap and touch in every way:
// each is resolved exactly or refused, and never refused when its edges
// meet only at shared vertices.
TEST(SweepTriangulation, TinyLatticeRingsAreResolvedOrRefused) {
    std::mt19937_64 random(3);
    SweepTriangulator sweep;
    int accepted_count = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        Rings rings;
        const int count = 1 + trial % 3;
        for (int r = 0; r < count; ++r) {
            Contour ring;
            const int n = 3 + random() % 6;
            for (int k = 0; k < n; ++k) {
                const Point p = {int64_t(random() % 5), int64_t(random() % 5)};
                if (ring.empty() || !(ring.back() == p)) ring.push_back(p);
            }
            while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
            if (ring.size() >= 2) rings.push_back(ring);
        }
        if (rings.empty()) continue;
        SweepTriangulator::Mesh mesh;
        const bool accepted = sweep.run(rings[0], std::span(rings).subspan(1), mesh);
        if (!edges_meet(rings)) ASSERT_TRUE(accepted) << "trial " << trial;
        if (!accepted) continue;
        ++accepted_count;
        double area = 0;
        for (const auto& t : mesh.triangles) area += doubled_area(mesh.vertices[t[0]], mesh.vertices[t[1]], mesh.vertices[t[2]]);
        expect_even_odd_cover(rings, mesh, area / 2, 40);
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(accepted_count, 3000);
}

}  // namespace
