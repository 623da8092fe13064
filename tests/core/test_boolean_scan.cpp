// The boolean's own edge splitting, sorts and scan driver must give exactly
// what the polygon library's boolean gives: every edge, count and order of
// the splitting step, and every piece of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <boost/polygon/polygon.hpp>

#include "geometry/BooleanScan.hpp"
#include "geometry/EdgeSplitting.hpp"
#include "object/ParallelSort.hpp"
#include "object/WorkMeter.hpp"

namespace {

namespace bp = boost::polygon;

template <typename T>
using Shapes = std::vector<std::vector<bp::point_data<T>>>;

template <typename T>
bp::polygon_set_data<T> set_of(const Shapes<T>& shapes) {
    bp::polygon_set_data<T> set;
    for (const auto& points : shapes) {
        bp::polygon_data<T> polygon;
        polygon.set(points.begin(), points.end());
        set.insert(polygon);
    }
    return set;
}

// Random, mostly self-crossing contours; small ranges give many shared
// points, collinear overlaps and crossings rounded onto other edges.
template <typename T>
Shapes<T> random_shapes(std::mt19937_64& rng, int count, int vertices, int64_t range) {
    std::uniform_int_distribution<int64_t> coordinate(-range, range);
    std::uniform_int_distribution<int> size(3, vertices);
    Shapes<T> shapes(static_cast<size_t>(count));
    for (auto& points : shapes) {
        const int n = size(rng);
        for (int i = 0; i < n; ++i) points.emplace_back(T(coordinate(rng)), T(coordinate(rng)));
    }
    return shapes;
}

// Many small shapes under a few long edges: the splitting cuts the plane
// into many bins, and the long edges carry points from bin to bin.
template <typename T>
Shapes<T> binned_shapes(std::mt19937_64& rng, int count, int64_t range) {
    Shapes<T> shapes = random_shapes<T>(rng, count, 6, range / 40);
    std::uniform_int_distribution<int64_t> coordinate(-range, range);
    for (auto& points : shapes) {
        const T dx = T(coordinate(rng)), dy = T(coordinate(rng));
        for (auto& p : points) p = bp::point_data<T>(p.x() + dx, p.y() + dy);
    }
    std::uniform_int_distribution<int64_t> offset(-range / 2, range / 2);
    for (int k = 0; k < 4; ++k) {
        const T x = T(offset(rng));
        shapes.push_back({{x, T(-range)}, {T(x + offset(rng) / 8), T(range)}, {T(x + 3), T(-range + 7)}});
    }
    return shapes;
}

template <typename T>
Shapes<T> star_grid(int grid, double scale) {
    Shapes<T> shapes;
    for (int i = 0; i < grid; ++i)
        for (int j = 0; j < grid; ++j)
            for (double shift : {0.0, 1.0}) {
                std::vector<bp::point_data<T>> points;
                for (int k = 0; k < 64; ++k) {
                    const double r = (k % 2 ? 2.0 : 1.2) * scale, a = M_PI * k / 32;
                    points.emplace_back(T(std::lround((3 * i + shift) * scale + r * std::cos(a))),
                                        T(std::lround((3 * j + shift / 2) * scale + r * std::sin(a))));
                }
                shapes.push_back(points);
            }
    return shapes;
}

template <typename T>
using Vertex = typename zelk::EdgeSplitting<T>::Vertex;

template <typename T>
std::vector<std::vector<bp::point_data<T>>> contours_of(const bp::polygon_with_holes_data<T>& piece) {
    std::vector<std::vector<bp::point_data<T>>> contours(1);
    contours[0].assign(piece.begin(), piece.end());
    for (auto hole = piece.begin_holes(); hole != piece.end_holes(); ++hole)
        contours.push_back(std::vector<bp::point_data<T>>(hole->begin(), hole->end()));
    return contours;
}

template <typename T>
std::vector<Vertex<T>> tagged_edges(const Shapes<T>& first, const Shapes<T>& second) {
    std::vector<Vertex<T>> edges;
    const auto a = set_of(first), b = set_of(second);
    for (const auto& e : a) edges.push_back({e.first, {0, e.second}});
    for (const auto& e : b) edges.push_back({e.first, {1, e.second}});
    return edges;
}

template <typename T>
void expect_same_splitting(const Shapes<T>& first, const Shapes<T>& second, const char* what) {
    const auto edges = tagged_edges(first, second);
    std::vector<Vertex<T>> expected;
    bp::line_intersection<T>::validate_scan(expected, edges.begin(), edges.end());
    // Threads on every input only now and then: starting them dominates.
    static int calls = 0;
    const bool force = ++calls % 8 == 0 || edges.size() > 1000;
    for (size_t parallel_from : {size_t(4096), size_t(0)}) {
        if (parallel_from == 0 && !force) continue;
        std::vector<Vertex<T>> split;
        zelk::EdgeSplitting<T>::run(edges, split, true, parallel_from);
        ASSERT_EQ(split, expected) << what << ", threads from " << parallel_from << " edges";
    }
}

template <typename T>
void expect_same_pieces(const Shapes<T>& first, const Shapes<T>& second, const char* what) {
    const auto a = set_of(first), b = set_of(second);
    for (int operation = 0; operation < 4; ++operation) {
        bp::arbitrary_boolean_op<T> library;
        bp::polygon_set_data<T> combined;
        library.execute(combined, a.begin(), a.end(), b.begin(), b.end(), operation);
        std::vector<bp::polygon_with_holes_data<T>> expected;
        combined.get(expected);
        // In one piece, and scanned and formed in strips.
        for (size_t parallel_from : {size_t(16384), size_t(0)}) {
            std::vector<bp::polygon_with_holes_data<T>> pieces;
            zelk::BooleanScan<T>::run(pieces, a, b, operation, true, parallel_from);
            ASSERT_EQ(pieces.size(), expected.size()) << what << ", operation " << operation << ", strips from " << parallel_from;
            for (size_t i = 0; i < pieces.size(); ++i) {
                ASSERT_EQ(contours_of(pieces[i]), contours_of(expected[i]))
                    << what << ", operation " << operation << ", piece " << i << ", strips from " << parallel_from;
            }
        }
    }
}

// Scanned and formed in strips, the pieces are those of the one-piece scan
// and forming, and on closed contours every strip's rebuilt scan line is the
// one reached.
template <typename T>
void expect_same_strips(const Shapes<T>& first, const Shapes<T>& second, const char* what) {
    using Scan = zelk::BooleanScan<T>;
    const auto events = Scan::sorted_events(set_of(first), set_of(second), false);
    size_t positions = 0;
    for (size_t j = 0; j < events.size(); ++j)
        positions += j == 0 || events[j].first.first.x() != events[j - 1].first.first.x();
    for (int operation = 0; operation < 4; ++operation) {
        std::vector<typename Scan::Edge> edges;
        Scan::scan(edges, operation, events);
        std::vector<typename Scan::Piece> expected;
        Scan::form(expected, edges, false);
        for (size_t strips : {2, 3, 8, 29}) {
            std::vector<typename Scan::Piece> pieces;
            const size_t used = Scan::scan_and_form(pieces, operation, events, strips);
            ASSERT_EQ(pieces.size(), expected.size()) << what << ", operation " << operation << ", " << strips << " strips";
            for (size_t i = 0; i < pieces.size(); ++i)
                ASSERT_EQ(contours_of(pieces[i]), contours_of(expected[i]))
                    << what << ", operation " << operation << ", " << strips << " strips, piece " << i;
            if (positions > 1) EXPECT_GT(used, 1u) << what << ", " << strips << " strips";
        }
    }
}

template <typename T>
void check_random_sets(uint64_t seed, int64_t far) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
        const int64_t range = round % 3 == 0 ? 12 : round % 3 == 1 ? 2000 : far;
        const auto first = random_shapes<T>(rng, 1 + round % 6, 12, range);
        const auto second = random_shapes<T>(rng, 1 + round % 5, 12, range);
        expect_same_splitting(first, second, "random contours");
        expect_same_pieces(first, second, "random contours");
        expect_same_strips(first, second, "random contours");
    }
    for (int round = 0; round < 8; ++round) {
        const int64_t range = round % 2 ? 3000 : far;
        const auto first = binned_shapes<T>(rng, 150, range);
        const auto second = binned_shapes<T>(rng, 150, range);
        expect_same_splitting(first, second, "many bins");
        expect_same_pieces(first, second, "many bins");
        expect_same_strips(first, second, "many bins");
    }
}

TEST(BooleanScan, SplittingAndPiecesMatchTheLibraryOn32BitCoordinates) {
    check_random_sets<int32_t>(11, int64_t(1) << 29);
}

TEST(BooleanScan, SplittingAndPiecesMatchTheLibraryOn64BitCoordinates) {
    check_random_sets<int64_t>(12, int64_t(1) << 31);
}

TEST(BooleanScan, SplittingMatchesTheLibraryOnHeightsOver2To63Apart) {
    // Many bins near both ends of the 64-bit range, no edge between them.
    std::mt19937_64 rng(13);
    for (int round = 0; round < 6; ++round) {
        auto first = binned_shapes<int64_t>(rng, 40, round % 2 ? 3000 : 1 << 20);
        auto second = binned_shapes<int64_t>(rng, 40, round % 2 ? 3000 : 1 << 20);
        int64_t shift = int64_t(1) << 62;
        for (auto* shapes : {&first, &second})
            for (auto& points : *shapes) {
                shift = -shift;
                for (auto& p : points) p = bp::point_data<int64_t>(p.x(), p.y() + shift);
            }
        expect_same_splitting(first, second, "heights far apart");
    }
}

TEST(BooleanScan, CrossingStarsOnSeveralThreads) {
    // Over 25,000 edges and many crossings: every step takes its threaded path.
    const auto stars = star_grid<int32_t>(10, 1000.0);
    Shapes<int32_t> first, second;
    for (size_t i = 0; i < stars.size(); ++i) (i % 2 ? second : first).push_back(stars[i]);
    expect_same_splitting(first, second, "stars");
    expect_same_pieces(first, second, "stars");
    expect_same_strips(first, second, "stars");
}

TEST(BooleanScan, SplittingOnOneThreadKeepsNothingFromTheCallBefore) {
    // Big and small inputs in turn on this thread, the big ones with points
    // passed from bin to bin; once with the kept arrays given up after the
    // call, once with them kept and reused.
    std::mt19937_64 rng(21);
    const auto big_a = binned_shapes<int32_t>(rng, 300, 3000), big_b = binned_shapes<int32_t>(rng, 300, 3000);
    const auto small_a = random_shapes<int32_t>(rng, 2, 12, 12), small_b = random_shapes<int32_t>(rng, 2, 12, 12);
    const auto other_a = binned_shapes<int32_t>(rng, 120, 1 << 20), other_b = binned_shapes<int32_t>(rng, 120, 1 << 20);
    struct Input {
        std::vector<Vertex<int32_t>> edges, expected;
    };
    std::vector<Input> inputs;
    for (auto [a, b] : {std::pair{&big_a, &big_b}, {&small_a, &small_b}, {&other_a, &other_b}}) {
        Input& input = inputs.emplace_back();
        input.edges = tagged_edges(*a, *b);
        bp::line_intersection<int32_t>::validate_scan(input.expected, input.edges.begin(), input.edges.end());
    }
    for (size_t keep_up_to : {size_t(0), size_t(1) << 18})
        for (size_t k : {0, 1, 0, 2, 1, 2, 0}) {
            std::vector<Vertex<int32_t>> split;
            zelk::EdgeSplitting<int32_t>::run(inputs[k].edges, split, false, 4096, keep_up_to);
            ASSERT_EQ(split, inputs[k].expected) << "input " << k << ", kept up to " << keep_up_to;
        }
}

TEST(BooleanScan, SplittingMatchesTheLibraryOnGridPointsNearSlopedEdges) {
    // Vertices at and beside the grid points nearest long edges of many
    // slopes: the library's grid test decides which ones split the edges.
    using P = bp::point_data<int32_t>;
    for (auto [dx, dy] : {std::pair{1000, 7}, {1000, 999}, {7, 1000}, {1000, -333}, {999, 1000}, {-1000, 3}}) {
        Shapes<int32_t> first{{P(0, 0), P(dx, dy), P(dx / 2, dy / 2 + 40)}}, second;
        for (int step = 1; step < 40; ++step) {
            const int64_t x = int64_t(dx) * step / 40;
            const int64_t y = dx == 0 ? 0 : int64_t(std::floor(double(dy) * double(x) / double(dx)));
            for (int k = -3; k <= 3; ++k) {
                const int32_t px = int32_t(x), py = int32_t(y + k);
                second.push_back({P(px, py), P(px - 5, py - 2), P(px - 2, py - 6)});
            }
        }
        expect_same_splitting(first, second, "grid points near a sloped edge");
        expect_same_pieces(first, second, "grid points near a sloped edge");
    }
}

// Diameters through one point, each joined to the next from its far end:
// every edge crosses nearly every other, and the bin's points fill the
// spans of all its edges.
template <typename T>
Shapes<T> fan(int diameters, double radius) {
    std::vector<bp::point_data<T>> points;
    for (int k = 0; k < diameters; ++k) {
        const double a = M_PI * k / diameters;
        const T x = T(std::llround(radius * std::cos(a))), y = T(std::llround(radius * std::sin(a)));
        points.emplace_back(x, y);
        points.emplace_back(T(-x), T(-y));
    }
    return {points};
}

// Tiles of g strokes one way and g the other over the same square.
template <typename T>
Shapes<T> crossing_strokes(int tiles, int g, T unit) {
    std::vector<bp::point_data<T>> points;
    const int side = 2 * g;
    for (int t = 0; t < tiles; ++t) {
        const int x0 = t * (side + 2);
        for (int i = 0; i < g; ++i) {
            const int a = i % 2 ? side : 0, y = 2 * i + 1;
            points.emplace_back(T((x0 + a) * unit), T(y * unit));
            points.emplace_back(T((x0 + side - a) * unit), T(y * unit));
        }
        for (int i = 0; i < g; ++i) {
            const int a = i % 2 ? 0 : side, x = x0 + 2 * i + 1;
            points.emplace_back(T(x * unit), T(a * unit));
            points.emplace_back(T(x * unit), T((side - a) * unit));
        }
    }
    points.emplace_back(T(tiles * (side + 2) * unit), T(-2 * unit));
    points.emplace_back(T(0), T(-2 * unit));
    return {points};
}

// With a meter, bins whose edges span thousands of points each search them
// through a tree of boxes instead of walking the spans: the same splitting.
template <typename T>
void expect_same_metered_splitting(const Shapes<T>& shapes, const char* what) {
    const auto edges = tagged_edges(shapes, Shapes<T>{});
    std::vector<Vertex<T>> expected, split;
    bp::line_intersection<T>::validate_scan(expected, edges.begin(), edges.end());
    zelk::WorkMeter meter(uint64_t(1) << 40);
    zelk::EdgeSplitting<T>::run(edges, split, false, 4096, size_t(1) << 18, &meter);
    ASSERT_TRUE(meter.running()) << what;
    ASSERT_EQ(split, expected) << what;
}

TEST(BooleanScan, MeteredSplittingMatchesTheLibraryWhereSpansHoldManyPoints) {
    expect_same_metered_splitting(fan<int32_t>(60, 1e4), "fan");
    expect_same_metered_splitting(fan<int32_t>(60, 1 << 29), "wide fan");
    expect_same_metered_splitting(fan<int64_t>(60, double(int64_t(1) << 30)), "fan of 64-bit coordinates");
    expect_same_metered_splitting(crossing_strokes<int32_t>(3, 48, 1), "crossing strokes");
    expect_same_metered_splitting(crossing_strokes<int32_t>(3, 48, 7), "crossing strokes, scaled");
    expect_same_metered_splitting(crossing_strokes<int64_t>(3, 48, 1 << 20), "crossing strokes of 64-bit coordinates");
    // Strokes a unit apart crossed by sloped edges: points beside the edges
    // as well as on them.
    std::mt19937_64 rng(31);
    Shapes<int32_t> sloped = crossing_strokes<int32_t>(2, 64, 1);
    const auto noise = random_shapes<int32_t>(rng, 40, 12, 140);
    sloped.insert(sloped.end(), noise.begin(), noise.end());
    expect_same_metered_splitting(sloped, "crossing strokes and sloped edges");
}

TEST(BooleanScan, StripsFallBackWhereTheRebuiltScanLineDiffers) {
    // Not closed: a vertical edge under the start of a later edge adds to
    // the counts above it, which a sum over the edges crossing the strip's
    // start does not see.
    using Scan = zelk::BooleanScan<int32_t>;
    using P = bp::point_data<int32_t>;
    const std::vector<Scan::Vertex> events{{{P(0, 0), P(100, 10)}, {0, 1}},
                                           {{P(30, 20), P(30, 50)}, {1, 1}},
                                           {{P(30, 50), P(80, 50)}, {1, 1}},
                                           {{P(60, -5), P(70, -5)}, {0, -1}}};
    for (int operation = 0; operation < 4; ++operation) {
        std::vector<Scan::Edge> edges;
        Scan::scan(edges, operation, events);
        std::vector<Scan::Piece> expected, pieces;
        Scan::form(expected, edges, false);
        EXPECT_EQ(Scan::scan_and_form(pieces, operation, events, 2), 1u);
        ASSERT_EQ(pieces.size(), expected.size()) << "operation " << operation;
        for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(contours_of(pieces[i]), contours_of(expected[i]));
    }
}

TEST(ParallelSort, GivesTheStandardSortsSequence) {
    std::mt19937_64 rng(3);
    // Keys collide often; the payload tells equivalent elements apart.
    using Item = std::pair<int, int>;
    auto by_key = [](const Item& a, const Item& b) { return a.first < b.first; };
    auto same = [](const Item& a, const Item& b) { return a == b; };
    for (auto [size, distinct_payloads] : {std::pair{200000, 1}, {200000, 3}, {1001, 1}, {13, 1}, {2, 1}}) {
        std::vector<Item> values(static_cast<size_t>(size));
        std::uniform_int_distribution<int> key(0, 50000), payload(0, distinct_payloads - 1);
        for (auto& v : values) v = {key(rng), payload(rng)};
        std::vector<Item> expected = values;
        std::sort(expected.begin(), expected.end(), by_key);
        zelk::sort_as_library(values, by_key, same, true, 0);
        EXPECT_EQ(values, expected) << size << " values, " << distinct_payloads << " payloads";
    }
}

}  // namespace
