// The layout import builder driven with reader events directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/Reference.hpp"
#include "geometry/Circle.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry_support.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "object/Properties.hpp"
#include "path/Path.hpp"
#include "repetition_support.hpp"

using namespace zelk;
using namespace zelk::layout;
using detail::LayoutRepetition;
using detail::PlacementEvent;

namespace {

// The largest coordinate, 2^63 - 1. Tests put values at or just below it to make scaling, offsets
// or bounds overflow at a known step.
constexpr int64_t big = std::numeric_limits<int64_t>::max();
constexpr Layer layer{1, 0};

// A new set on each call, so a test can tell a shared set from an equal copy by comparing
// pointers.
std::shared_ptr<Properties> sample_properties() {
    auto p = std::make_shared<Properties>();
    p->entries["tag"] = {PropertyValue(std::string("x"))};
    return p;
}

// The builder is given pointers to the filters and the error handler. They are declared before it
// and so outlive it, members being destroyed in reverse order.
class LayoutBuilderTest : public ::testing::Test {
protected:
    std::unordered_set<Layer> layer_filter;
    std::vector<std::string> cell_filter;
    ErrorHandler errors;
    Settings settings{1, 500};
    std::unique_ptr<CompactZelkBuilder> builder;

    // Replaces the builder, so cells, notes and scale start afresh. The error handler is kept,
    // which is why tests clear it themselves before they check another message. The big integers
    // allow factors that 64 bits cannot hold.
    CompactZelkBuilder& make(cpp_int numerator = 1, cpp_int denominator = 1, bool detect_cycles = true) {
        builder = std::make_unique<CompactZelkBuilder>(nullptr, &layer_filter, &cell_filter, false, detect_cycles,
                                                       &errors, "", settings);
        // EXPECT is used because ASSERT needs a function returning void.
        EXPECT_TRUE(builder->set_units(Rational{numerator, denominator}));
        return *builder;
    }

    // The cell must have been begun already; cells are indexed in the order of begin_cell, from 0.
    Component& component(uint64_t cell) { return *builder->cells[cell].component; }

    bool area(uint64_t cell, std::vector<Point> points, const LayoutRepetition& r = {}, bool is_box = false,
              Layer on = layer, std::shared_ptr<Properties> properties = nullptr) {
        return builder->add_area(cell, is_box, on, points, r, properties, 0);
    }

    // The begin and end extensions matter for type 4; types 0 to 3 ignore them.
    bool path(uint64_t cell, std::vector<Point> points, int64_t width, uint32_t type = 0, int64_t begin = 0,
              int64_t end = 0, const LayoutRepetition& r = {}, Layer on = layer) {
        return builder->add_path(cell, on, points, width, true, type, begin, end, r, nullptr, 0);
    }

    bool label(uint64_t cell, std::vector<Point> points, const LayoutRepetition& r = {}, Layer on = layer) {
        return builder->add_label(cell, on, points, "T", 8, 0.0, 1.0, false, r, nullptr, 0);
    }

    // Records a placement by the target's name, which need not exist yet. Tests normally look at
    // the resulting references after build_components, which resolves the names. The source kind
    // also selects the wording of range errors.
    bool place(uint64_t cell, std::string name, Point origin, const LayoutRepetition& r = {},
               uint32_t source = PlacementEvent::gdsii_single, double rotation = 0.0) {
        PlacementEvent p;
        p.cell = cell;
        p.name = std::move(name);
        p.origin = origin;
        p.repetition = r;
        p.rotation = rotation;
        p.source_kind = source;
        return builder->add_placement(p);
    }

    // The subscript creates an empty list for a layer that has none. Tests that check for the
    // absence of structures therefore look at component(cell).structures directly.
    const std::vector<std::shared_ptr<Structure>>& structures(uint64_t cell, Layer on = layer) {
        return component(cell).structures[on];
    }
};

// Bounds of every structure of a list, in order.
std::vector<Bounds> boxes(const std::vector<std::shared_ptr<Structure>>& list) {
    std::vector<Bounds> result;
    // A local handler keeps errors raised while measuring out of the one the test checks.
    ErrorHandler errors;
    for (const auto& s : list) result.push_back(s->bounds(Settings{1, 500}, errors));
    return result;
}

// The outline a loaded polygon keeps: repeated and closing points dropped,
// turned counter-clockwise.
std::vector<Point> loaded_outline(const std::vector<Point>& points) {
    std::vector<Point> outline;
    for (const Point& p : points)
        if (outline.empty() || outline.back() != p) outline.push_back(p);
    // The size check keeps a single point, which is its own first and last, from being removed.
    if (outline.size() > 1 && outline.back() == outline.front()) outline.pop_back();
    if (polygon_area(outline).negative()) std::reverse(outline.begin(), outline.end());
    return outline;
}

}  // namespace

// --- units ---------------------------------------------------------------

TEST_F(LayoutBuilderTest, IntegerFastPathFollowsTheScale) {
    struct Case {
        int64_t numerator, denominator, scale, limit;
    };
    // The scale is the factor rounded to an integer, the limit the largest magnitude it may be
    // used for. A whole factor has no limit. 10/3 rounds to 3: 1 gives 3 either way, but 2 gives 6
    // instead of 6.67 rounded to 7, so the limit is 1. A limit of -1 admits no value, not even 0.
    const Case cases[] = {
        {100, 1, 100, big}, {5, 2, 3, 0},  {7, 2, 4, 0},   {10, 3, 3, 1}, {11, 4, 3, -1},
        {1, 3, 0, 0},       {0, 1, 0, 0},  {-5, 1, 0, 0},  {1, 1, 1, big}, {201, 2, 101, 0},
    };
    for (const Case& c : cases) {
        make(c.numerator, c.denominator);
        EXPECT_EQ(builder->integer_scale, c.scale) << c.numerator << '/' << c.denominator;
        EXPECT_EQ(builder->integer_scale_limit, c.limit) << c.numerator << '/' << c.denominator;
    }
}

TEST_F(LayoutBuilderTest, ScaleCoordinateAgreesOnBothPaths) {
    // 10/3: the fast path covers |v| <= 1, the exact route the rest.
    make(10, 3);
    const std::pair<int64_t, int64_t> expected[] = {{0, 0}, {1, 3}, {-1, -3}, {2, 7}, {-2, -7}, {3, 10}, {-3, -10}};
    for (auto [value, scaled] : expected) {
        int64_t out = 0;
        ASSERT_TRUE(builder->scale_coordinate(value, out, "ctx"));
        EXPECT_EQ(out, scaled) << value;
    }
    // Halves round away from zero: -1 becomes -2.5 and then -3, and 3 becomes 7.5 and then 8.
    make(5, 2);
    int64_t out = 0;
    ASSERT_TRUE(builder->scale_coordinate(-1, out, "ctx"));
    EXPECT_EQ(out, -3);
    ASSERT_TRUE(builder->scale_coordinate(3, out, "ctx"));
    EXPECT_EQ(out, 8);
}

TEST_F(LayoutBuilderTest, ScaleCoordinateRangeMessages) {
    make(100, 1);
    int64_t out = 0;
    // big / 100 is rounded down, so a hundred times it still fits, and one more file unit passes
    // the end of the range.
    ASSERT_TRUE(builder->scale_coordinate(big / 100, out, "GDSII area coordinate"));
    EXPECT_EQ(out, big / 100 * 100);
    EXPECT_FALSE(builder->scale_coordinate(big / 100 + 1, out, "GDSII area coordinate"));
    EXPECT_EQ(errors.message, "GDSII area coordinate: scaled value is outside the coordinate range");

    // Assigning to the handler keeps its address, so the builder's pointer stays valid.
    errors = {};
    make(201, 2);  // no fast path beyond 0: the exact route words it differently
    EXPECT_FALSE(builder->scale_coordinate(big / 50, out, "GDSII area coordinate"));
    EXPECT_EQ(errors.message, "GDSII area coordinate at byte 0: scaled value is outside the output range");
}

// --- cells -------------------------------------------------------------------

TEST_F(LayoutBuilderTest, RepeatedCellNamesGetDuplicateSuffixes) {
    struct Case {
        std::vector<std::string> read, unique;
    };
    std::vector<std::string> eleven(11, "A"), eleven_unique{"A"};
    for (int k = 1; k <= 10; ++k) eleven_unique.push_back("A_DUPLICATE_" + std::to_string(k));
    // A suffix is chosen against the unique names already taken. In the third case "A_DUPLICATE_1"
    // was read as a real name, so the second "A" skips to 2. In the second case it was already
    // given out, so the cell read with that name gets a suffix of its own.
    const Case cases[] = {
        {{"A", "A", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"A", "A", "A_DUPLICATE_1"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_1_DUPLICATE_1"}},
        {{"A_DUPLICATE_1", "A", "A"}, {"A_DUPLICATE_1", "A", "A_DUPLICATE_2"}},
        {{"", "", "B", ""}, {"", "_DUPLICATE_1", "B", "_DUPLICATE_2"}},
        {eleven, eleven_unique},
    };
    for (const Case& c : cases) {
        make();
        for (size_t k = 0; k < c.read.size(); ++k) {
            EXPECT_EQ(builder->begin_cell(c.read[k]), k);
            EXPECT_EQ(component(k).name, c.unique[k]);
            // The cell keeps the name as read beside its unique name, because placements refer to
            // cells by the name in the file.
            EXPECT_EQ(builder->cells[k].name, c.read[k]);
            EXPECT_EQ(builder->cell_index_by_unique_name.at(c.unique[k]), k);
        }
        // A repeated name keeps pointing at its first cell.
        EXPECT_EQ(builder->cell_index_by_name.at(c.read[0]), 0u);
    }
}

TEST_F(LayoutBuilderTest, CellPropertiesMoveIntoTheComponent) {
    make();
    builder->begin_cell("A");
    auto properties = sample_properties();
    // The builder takes the set out of the pointer passed in and leaves it null; this second owner
    // is needed to compare afterwards.
    auto held = properties;
    builder->set_cell_properties(0, properties);
    EXPECT_EQ(component(0).properties(), held);
    EXPECT_FALSE(properties);
}

// --- areas ---------------------------------------------------------------

TEST_F(LayoutBuilderTest, AreasBecomeRectanglesOrPolygons) {
    make();
    builder->begin_cell("A");
    ASSERT_TRUE(area(0, {{0, 0}, {10, 0}, {10, 4}, {0, 4}}, {}, true));
    // Not marked as a box, and with a width of 3 its centre would lie at x = 1.5, between units.
    // It stays a Polygon.
    ASSERT_TRUE(area(0, {{0, 0}, {3, 0}, {3, 4}, {0, 4}}));
    // A triangle whose closing vertex repeats the first stays a triangle.
    ASSERT_TRUE(area(0, {{0, 0}, {20, 0}, {0, 20}, {0, 0}}));
    const auto& list = structures(0);
    ASSERT_EQ(list.size(), 3u);
    auto rectangle = std::dynamic_pointer_cast<Rectangle>(list[0]);
    ASSERT_TRUE(rectangle);
    EXPECT_EQ(rectangle->center(), (Point{5, 2}));
    EXPECT_EQ(rectangle->size(), (Point{10, 4}));
    EXPECT_TRUE(std::dynamic_pointer_cast<Polygon>(list[1]));
    auto triangle = std::dynamic_pointer_cast<Polygon>(list[2]);
    ASSERT_TRUE(triangle);
    EXPECT_EQ(triangle->vertices().size(), 3u);
    EXPECT_TRUE(errors.ok());
}

TEST_F(LayoutBuilderTest, KeyholeAreaKeepsItsHole) {
    // A hole reached through a cut of zero width, as layout files store one.
    make();
    builder->begin_cell("A");
    // The hole runs clockwise inside the counter-clockwise outline, so its 50 x 50 is subtracted:
    // 10000 - 2500 = 7500. The vertices (25,50) and (0,50) occur twice but not next to each other,
    // so all 12 must stay; dropping either visit would break the cut.
    ASSERT_TRUE(area(0, {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 50}, {25, 50}, {25, 75}, {75, 75}, {75, 25},
                         {25, 25}, {25, 50}, {0, 50}}));
    auto polygon = std::dynamic_pointer_cast<Polygon>(structures(0).at(0));
    ASSERT_TRUE(polygon);
    EXPECT_EQ(polygon->vertices().size(), 12u);
    EXPECT_EQ(polygon->area(), Int128(7500));
    EXPECT_FALSE(polygon->contains({50, 50}, false, errors));
    EXPECT_TRUE(polygon->contains({10, 10}, false, errors));
}

TEST_F(LayoutBuilderTest, DegeneratePolygonsAreSkippedWithOneNote) {
    make();
    builder->begin_cell("A");
    // Three points as given, but two once the repeat is dropped. The next outline has two from the
    // start, and both share a single note.
    ASSERT_TRUE(area(0, {{0, 0}, {0, 0}, {5, 5}}));
    ASSERT_TRUE(area(0, {{1, 1}, {2, 2}}));
    // Checked on the component itself, since the structures helper would add an empty list for the
    // layer and spoil the check.
    EXPECT_TRUE(component(0).structures.empty());
    EXPECT_EQ(builder->notes, std::vector<std::string>{"layout polygon with fewer than three vertices was skipped"});
    // A box is taken as given, repeated points included; one of zero width
    // whose centre lies on a unit is a Rectangle, as the Rectangle allows.
    ASSERT_TRUE(area(0, {{0, 0}, {0, 0}, {4, 4}, {4, 4}, {0, 0}, {4, 0}, {4, 2}, {0, 2}}, {}, true));
    ASSERT_TRUE(area(0, {{0, 0}, {0, 4}, {0, 4}, {0, 0}}, {}, true));
    ASSERT_EQ(structures(0).size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<Polygon>(structures(0)[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<Rectangle>(structures(0)[1]));
}

// No loaded Polygon encloses no area, which the Polygon itself refuses: an
// outline that folds onto itself is left out with a note, one whose lobes
// cancel loads as the polygons of the ground it covers, with or without
// compaction, singly or repeated.
TEST_F(LayoutBuilderTest, OutlinesWithoutAreaLoadAsTheGroundTheyCover) {
    struct Case {
        std::vector<Point> outline;
        bool is_box;
        std::vector<std::vector<Point>> pieces;  // counter-clockwise, from the least vertex
    };
    // An empty list of pieces means that nothing is loaded and one note is left. The bow-tie
    // crosses itself at (5,5), where the pieces get a vertex the outline never had. In the last
    // case the squares contribute 2 x 64 and -2 x 64, so the signed area is 0 although both cover
    // ground.
    const Case cases[] = {
        {{{0, 0}, {5, 0}, {10, 0}}, false, {}},
        {{{0, 0}, {10, 0}, {0, 0}, {10, 0}, {20, 0}}, false, {}},
        {{{0, 0}, {0, 3}, {0, 3}, {0, 0}}, true, {}},
        // Bow-tie and figure eight through a vertex.
        {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}, false, {{{0, 0}, {5, 5}, {0, 10}}, {{5, 5}, {10, 0}, {10, 10}}}},
        {{{0, 0}, {10, 0}, {5, 5}, {0, 10}, {10, 10}, {5, 5}}, false,
         {{{0, 0}, {10, 0}, {5, 5}}, {{0, 10}, {5, 5}, {10, 10}}}},
        // A square taken round twice one way, then another twice the other
        // way: both covered, which an odd count would miss.
        {{{0, 0}, {8, 0}, {8, 8}, {0, 8}, {0, 0}, {8, 0}, {8, 8}, {0, 8}, {-8, 8}, {-8, 16}, {0, 16}, {0, 8},
          {-8, 8}, {-8, 16}, {0, 16}},
         false, {{{-8, 8}, {0, 8}, {0, 16}, {-8, 16}}, {{0, 0}, {8, 0}, {8, 8}, {0, 8}}}},
    };
    auto lexicographic = [](const Point& a, const Point& b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); };
    for (const bool compact : {false, true}) {
        for (const Case& c : cases) {
            // Built by hand because make always turns compaction off.
            builder = std::make_unique<CompactZelkBuilder>(nullptr, &layer_filter, &cell_filter, compact, true,
                                                           &errors, "", settings);
            ASSERT_TRUE(builder->set_units(Rational{1, 1}));
            builder->begin_cell("A");
            ASSERT_TRUE(area(0, c.outline, {}, c.is_box));
            // Together with the single outline before it, each case covers three positions: the
            // origin, (0,100) and (100,0). The expected pieces are shifted by the same three
            // offsets below.
            ASSERT_TRUE(area(0, c.outline, offsets({{0, 100}, {100, 0}}), c.is_box));
            // The structures are read from the built components, not from the builder's cells, so
            // that the compacted and the plain import are compared at the same stage.
            auto result = build_components(*builder);
            ASSERT_TRUE(errors.ok()) << errors.message;
            std::vector<std::vector<Point>> loaded;
            for (const auto& structure : result.at("A")->structures[layer]) {
                auto polygon = std::dynamic_pointer_cast<Polygon>(structure);
                ASSERT_TRUE(polygon);
                EXPECT_GT(polygon->area(), Int128(0));
                std::vector<Point> v = polygon->vertices();
                // A polygon may start at any of its vertices. Turning it to its least vertex, and
                // sorting both lists later, leaves the geometry as the one thing compared.
                std::rotate(v.begin(), std::min_element(v.begin(), v.end(), lexicographic), v.end());
                loaded.push_back(std::move(v));
            }
            std::vector<std::vector<Point>> expected;
            for (const Point offset : {Point{0, 0}, Point{0, 100}, Point{100, 0}})
                for (std::vector<Point> piece : c.pieces) {
                    for (Point& p : piece) p = {p[0] + offset[0], p[1] + offset[1]};
                    expected.push_back(std::move(piece));
                }
            auto order = [&](const std::vector<Point>& a, const std::vector<Point>& b) {
                return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), lexicographic);
            };
            std::sort(loaded.begin(), loaded.end(), order);
            std::sort(expected.begin(), expected.end(), order);
            EXPECT_EQ(loaded, expected) << c.outline.size() << " compact " << compact;
            // Each outline was added twice, once with a repetition, yet the note appears once.
            EXPECT_EQ(builder->notes, c.pieces.empty() ? std::vector<std::string>{"layout polygon without area was skipped"}
                                                       : std::vector<std::string>{});
        }
    }
}

TEST_F(LayoutBuilderTest, AreaCoordinatesAreScaledThenSnapped) {
    struct Case {
        int64_t grid, value, snapped;
    };
    // With a grid of 100, values midway between grid lines go up, towards positive infinity: 150
    // gives 200, while -150 gives -100 and -151 gives -200. Multiples of the grid stay as they
    // are.
    const Case cases[] = {
        {100, 150, 200}, {100, 149, 100}, {100, -150, -100}, {100, -151, -200}, {100, 300, 300},
        {100, -300, -300}, {5, 3, 5},     {5, -3, 0},        {5, -4, -5},       {5, 0, 0},
    };
    for (const Case& c : cases) {
        settings.grid = c.grid;
        make();
        builder->begin_cell("A");
        // The triangle's lowest x is the value under test.
        ASSERT_TRUE(area(0, {{c.value, 0}, {1000, 0}, {1000, 1000}}));
        ASSERT_EQ(structures(0).size(), 1u);
        EXPECT_EQ(boxes(structures(0))[0].min[0], c.snapped) << c.grid << ' ' << c.value;
    }

    // Scaling happens before snapping: 7 file units at 5/2 are 17.5 -> 18.
    settings.grid = 4;
    make(5, 2);
    builder->begin_cell("A");
    ASSERT_TRUE(area(0, {{0, 0}, {7, 0}, {7, 7}, {0, 7}}, {}, true));
    EXPECT_EQ(boxes(structures(0))[0], (Bounds{{0, 0}, {20, 20}}));
}

// Polygons whose values lie partly beyond the integer scale's fast path, and
// partly on it, with repeated vertices on either side: every value scales as
// scale_coordinate scales it alone, and repeats go.
TEST_F(LayoutBuilderTest, PolygonsReachingBeyondTheFastPathScaleValueByValue) {
    // The factor is 100.0001. On the integer path 6000 would give 600000, while the exact 600000.6
    // rounds to 600001. The last outline holds 4999 and 5000, the values on either side of the
    // limit.
    const std::vector<std::vector<Point>> outlines = {
        {{0, 0}, {10, 0}, {10, 0}, {6000, 0}, {6000, 0}, {6000, 100}, {0, 100}, {0, 0}},
        {{9000, 0}, {9000, 0}, {10, 0}, {10, 70}, {10, 70}},
        {{-3, -3}, {4999, -3}, {5000, 7}, {5000, 7}, {-3, 7}},
    };
    // 1000001 / 10000: values up to 4999 take the integer fast path.
    make(1000001, 10000);
    // Makes sure the outlines really straddle the limit; with another limit the test could pass
    // without mixing both paths.
    ASSERT_EQ(builder->integer_scale_limit, 4999);
    builder->begin_cell("A");
    for (const auto& points : outlines) ASSERT_TRUE(area(0, points));
    const auto& loaded = structures(0);
    ASSERT_EQ(loaded.size(), outlines.size());
    for (size_t i = 0; i < outlines.size(); ++i) {
        std::vector<Point> scaled(outlines[i].size());
        for (size_t k = 0; k < scaled.size(); ++k)
            ASSERT_TRUE(builder->scale_coordinate(outlines[i][k][0], scaled[k][0], "x") &&
                        builder->scale_coordinate(outlines[i][k][1], scaled[k][1], "y"));
        // Scaled first and cleaned afterwards, so repeats are judged on the scaled vertices.
        const std::vector<Point> expected = loaded_outline(scaled);
        auto polygon = std::dynamic_pointer_cast<Polygon>(loaded[i]);
        ASSERT_TRUE(polygon) << i;
        EXPECT_EQ(polygon->vertices(), expected) << i;
        EXPECT_EQ(polygon->area(), polygon_area(expected)) << i;
    }
    EXPECT_TRUE(errors.ok()) << errors.message;
}

// Loaded polygons carry their exact area and vertices at every width: file
// values spanning less or more than 32 bits, scaled spans below and beyond
// 2^52, clockwise or not, with repeated vertices.
TEST_F(LayoutBuilderTest, LoadedPolygonAreasAreExactAtEveryWidth) {
    for (const int64_t scale : {int64_t{1}, int64_t{100}}) {
        make(scale, 1);
        builder->begin_cell("A");
        std::vector<std::vector<Point>> outlines;
        for (const int shift : {10, 30, 31, 32, 40, 46, 52, 55}) {
            // Divided by the scale so that the scaled coordinates reach about 2^shift in either
            // round. At shift 55 the outline spans about 2^56 each way and its area about 2^112,
            // which needs the 128-bit type.
            const int64_t w = (int64_t{1} << shift) / scale;
            // Counter-clockwise, with a repeated vertex and a closing point. The next outline runs
            // clockwise, so it must also be reversed.
            outlines.push_back({{-w, -w}, {w, -w + 3}, {w, -w + 3}, {w - 7, w}, {3, w - 1}, {-w, -w}});
            outlines.push_back({{-w, 5}, {0, w}, {w, 1}, {w, 1}, {w / 2, -w}});
        }
        for (const auto& points : outlines) ASSERT_TRUE(area(0, points));
        const auto& loaded = structures(0);
        ASSERT_EQ(loaded.size(), outlines.size());
        for (size_t i = 0; i < outlines.size(); ++i) {
            std::vector<Point> scaled;
            for (const Point& p : outlines[i]) scaled.push_back({p[0] * scale, p[1] * scale});
            const std::vector<Point> expected = loaded_outline(scaled);
            auto polygon = std::dynamic_pointer_cast<Polygon>(loaded[i]);
            ASSERT_TRUE(polygon) << i;
            EXPECT_EQ(polygon->vertices(), expected) << scale << " " << i;
            EXPECT_EQ(polygon->area(), polygon_area(expected)) << scale << " " << i;
            EXPECT_EQ(polygon->bounds(settings, errors), bounding_box(expected)) << scale << " " << i;
        }
        EXPECT_TRUE(errors.ok()) << errors.message;
    }
}

TEST_F(LayoutBuilderTest, AreaErrors) {
    make(1, 1);
    builder->begin_cell("A");
    // With a grid and scale of 1 nothing moves, so the largest coordinate itself is accepted; the
    // failures below come from snapping and scaling.
    EXPECT_TRUE(area(0, {{0, 0}, {big, 0}, {0, 5}}));
    EXPECT_TRUE(errors.ok()) << errors.message;

    // 2^63 - 1 lies 15 above a multiple of 16: the nearest one is 2^63.
    settings.grid = 16;
    make(1, 1);
    builder->begin_cell("A");
    EXPECT_FALSE(area(0, {{0, 0}, {big, 0}, {0, 5}}));
    EXPECT_EQ(errors.message, "layout area snapping exceeds the coordinate range");

    errors = {};
    make(3, 1);
    builder->begin_cell("A");
    // big / 2 times 3 is about one and a half times the range, so scaling fails before any
    // snapping.
    EXPECT_FALSE(area(0, {{0, 0}, {big / 2, 0}, {0, 5}}));
    EXPECT_EQ(errors.message, "GDSII area coordinate: scaled value is outside the coordinate range");
}

TEST_F(LayoutBuilderTest, CircleOutlinesStayPolygonsWithTheirVertices) {
    // Vertex k at angle (k + phase) 2 pi / n; phase 0 is how a circle draws
    // its outline.
    auto ring = [](int64_t cx, int64_t cy, int64_t radius, int n, double phase, bool reversed = false) {
        std::vector<Point> points;
        for (int k = 0; k < n; ++k) {
            const double a = 2.0 * (k + phase) * std::numbers::pi * (1.0 / n);
            points.push_back({cx + std::llround(radius * std::cos(a)), cy + std::llround(radius * std::sin(a))});
        }
        if (reversed) std::reverse(points.begin(), points.end());
        return points;
    };
    // Outlines a circle draws exactly, from another start or the other way
    // round, close fits, a tiny pentagon and a ring near the end of the range.
    std::vector<std::vector<Point>> outlines = {
        ring(5000, -3000, 1000000, 128, 0.0), ring(0, 0, 1000000, 128, 0.0, true), ring(0, 0, 250000, 64, 0.0),
        ring(0, 0, 1000000, 128, 0.5),        ring(0, 0, 250000, 64, 0.01, true), ring(7, 7, 1, 5, 0.0),
        ring(0, big - 1000000 + 100, 1000000, 130, 0.0)};
    // Starts the outline at its sixth vertex, which the loaded polygon must keep as its first.
    std::rotate(outlines[2].begin(), outlines[2].begin() + 5, outlines[2].end());
    // One vertex moved by a single unit, so the ring is close to a circle without being one; the
    // moved vertex must be found again in the result.
    outlines[3][17][0] += 1;
    make();
    builder->begin_cell("A");
    for (const auto& points : outlines) ASSERT_TRUE(area(0, points));
    const auto& loaded = structures(0);
    ASSERT_EQ(loaded.size(), outlines.size());
    ErrorHandler scratch;
    for (size_t i = 0; i < outlines.size(); ++i) {
        auto polygon = std::dynamic_pointer_cast<Polygon>(loaded[i]);
        ASSERT_TRUE(polygon) << i;
        // Normalised counter-clockwise, measuring exactly what was read.
        std::vector<Point> expected = outlines[i];
        Int128 read_area = polygon_area(expected);
        // Reversing makes the former last vertex the first, and the loaded polygon must show that
        // same order.
        if (read_area.negative()) {
            std::reverse(expected.begin(), expected.end());
            read_area = polygon_area(expected);
        }
        EXPECT_EQ(polygon->vertices(), expected) << i;
        EXPECT_EQ(polygon->area(), read_area) << i;
        EXPECT_EQ(polygon->bounds(settings, scratch), bounding_box(expected)) << i;
    }
    EXPECT_TRUE(errors.ok());
    EXPECT_TRUE(builder->notes.empty());
}

TEST_F(LayoutBuilderTest, AreaRepetitionsExpandInLatticeOrder) {
    make();
    builder->begin_cell("A");
    // Steps given as extents: (30, 0) over 3 columns, (0, 20) over 2 rows.
    ASSERT_TRUE(area(0, {{0, 0}, {2, 0}, {2, 2}, {0, 2}}, lattice(3, 2, {30, 0}, {0, 20}, 3, 2), true));
    std::vector<Bounds> expected;
    // Columns form the outer loop and rows the inner one, so x = 0 appears with y = 0 and y = 10
    // before x = 10 starts.
    for (int64_t x : {0, 10, 20})
        for (int64_t y : {0, 10}) expected.push_back({{x, y}, {x + 2, y + 2}});
    EXPECT_EQ(boxes(structures(0)), expected);

    // Explicit offsets keep the order of the list, even where a later copy lies to the left of an
    // earlier one.
    ASSERT_TRUE(area(0, {{0, 0}, {2, 0}, {0, 2}}, offsets({{0, 0}, {-100, 50}}), false, Layer{2, 0}));
    EXPECT_EQ(boxes(structures(0, Layer{2, 0})), (std::vector<Bounds>{{{0, 0}, {2, 2}}, {{-100, 50}, {-98, 52}}}));

    // A zero count places nothing and succeeds.
    ASSERT_TRUE(area(0, {{0, 0}, {2, 0}, {0, 2}}, lattice(0, 5, {1, 0}, {0, 1}), false, Layer{3, 0}));
    // Asked with contains, as a subscript would create the very entry whose absence is checked.
    EXPECT_FALSE(component(0).structures.contains(Layer{3, 0}));
}

TEST_F(LayoutBuilderTest, RepetitionErrors) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        LayoutRepetition repetition;
        const char* message;
    };
    std::vector<Point> many(4096, Point{0, 0});
    // With 4096 points per copy, 4096 offsets make 16777216 points, which is accepted, and one
    // offset more makes 16781312, which is refused.
    std::vector<Point> offsets_at_bound(4096, Point{0, 0}), offsets_beyond(4097, Point{0, 0});
    // The lattice over the bound has 5 x 2000 x 2000 = 20000000 points. The uneven step is 10 / 3,
    // which is no whole file unit for the second column. The extreme cases overflow when the
    // offset is added: big - 10 + 20 on x, and -10 plus the smallest value on y.
    const Case cases[] = {
        {"no points", {}, lattice(1, 1, {0, 0}, {0, 0}), "layout expanded point count exceeds the configured bound"},
        {"lattice bound", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}}, lattice(2000, 2000, {10, 0}, {0, 10}),
         "layout expanded point count exceeds the configured bound"},
        {"offset bound", many, offsets(offsets_beyond), "layout expanded point count exceeds the configured bound"},
        {"no offsets", {{0, 0}, {1, 0}, {0, 1}}, offsets({}), "layout repetition has no origin"},
        {"uneven step", {{0, 0}, {3, 0}, {0, 3}}, lattice(2, 1, {10, 0}, {0, 0}, 3, 1),
         "layout repetition offset exceeds the supported coordinate range"},
        {"translated x", {{big - 10, 0}, {big - 12, 0}, {big - 12, 2}}, offsets({{0, 0}, {20, 0}}),
         "layout translated x coordinate exceeds the supported coordinate range"},
        {"translated y", {{0, -10}, {2, -10}, {2, -12}}, offsets({{0, std::numeric_limits<int64_t>::min()}}),
         "layout translated y coordinate exceeds the supported coordinate range"},
        // Both axes leave the range; the first vertex that does names the axis.
        {"first vertex out", {{0, big - 1}, {big - 1, 0}, {0, 0}}, offsets({{5, 5}}),
         "layout translated y coordinate exceeds the supported coordinate range"},
    };
    // The layer filter comes after the repetition checks, so a filtered
    // layer must still refuse every case.
    layer_filter = {Layer{9, 9}};
    for (const Case& c : cases) {
        errors = {};
        make();
        builder->begin_cell("A");
        EXPECT_FALSE(area(0, c.points, c.repetition)) << c.name;
        EXPECT_EQ(errors.message, c.message) << c.name;
        errors = {};
        // Paths go through the same repetition checks and must give the same messages, before
        // their width or points matter.
        EXPECT_FALSE(path(0, c.points, 2, 0, 0, 0, c.repetition)) << c.name;
        EXPECT_EQ(errors.message, c.message) << c.name;
    }

    errors = {};
    make();
    builder->begin_cell("A");
    EXPECT_TRUE(area(0, many, offsets(offsets_at_bound)));
    EXPECT_TRUE(errors.ok()) << errors.message;
}

TEST_F(LayoutBuilderTest, DegenerateLatticeTouchesOnlyItsCorners) {
    make();
    builder->begin_cell("A");
    // 8,000,000 points pass the bound; only the four corners are examined.
    ASSERT_TRUE(area(0, {{0, 0}, {1, 1}}, lattice(2000, 2000, {10, 0}, {0, 10})));
    EXPECT_EQ(builder->notes.size(), 1u);
    // A lattice corner beyond the range is still found.
    EXPECT_FALSE(area(0, {{big - 5, 0}, {big - 6, 0}}, lattice(2, 2, {10, 0}, {0, 10})));
    EXPECT_EQ(errors.message, "layout translated x coordinate exceeds the supported coordinate range");
}

TEST_F(LayoutBuilderTest, LayerFilterDropsElements) {
    // Layer and datatype must both match: {1, 1} is dropped although its layer number is listed.
    layer_filter = {Layer{1, 0}};
    make();
    builder->begin_cell("A");
    ASSERT_TRUE(area(0, {{0, 0}, {10, 0}, {0, 10}}, {}, false, Layer{1, 1}));
    EXPECT_TRUE(component(0).structures.empty());
    // Dropped before any scaling: a width that cannot be scaled is not seen.
    make(4, 1);
    builder->begin_cell("A");
    ASSERT_TRUE(builder->add_path(0, Layer{2, 0}, {{0, 0}}, big, true, 0, 0, 0, {}, nullptr, 0));
    // For labels and circles the filter comes even before the repetition checks: the empty offset
    // list, an error on a layer that is kept, passes here. The circle's negative radius is
    // likewise not looked at.
    ASSERT_TRUE(label(0, {{big, big}}, offsets({}), Layer{2, 0}));
    ASSERT_TRUE(builder->add_circle(0, Layer{2, 0}, {0, 0}, -1, {}, nullptr, 0));
    ASSERT_TRUE(area(0, {{0, 0}, {10, 0}, {0, 10}}));
    EXPECT_EQ(component(0).structures.size(), 1u);
    EXPECT_TRUE(component(0).labels.empty());
    EXPECT_TRUE(errors.ok()) << errors.message;
}

// --- circles ---------------------------------------------------------------

TEST_F(LayoutBuilderTest, CirclesAreScaledAndRepeated) {
    make(2, 1);
    builder->begin_cell("A");
    auto properties = sample_properties();
    // The offset is added in file units and the sum scaled: 5 + 10 = 15 gives 30 for the second
    // centre. The radius 7 becomes 14.
    ASSERT_TRUE(builder->add_circle(0, layer, {5, -5}, 7, offsets({{0, 0}, {10, 0}}), properties, 0));
    const auto& list = structures(0);
    ASSERT_EQ(list.size(), 2u);
    auto first = std::dynamic_pointer_cast<Circle>(list[0]);
    auto second = std::dynamic_pointer_cast<Circle>(list[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->center(), (Point{10, -10}));
    EXPECT_EQ(second->center(), (Point{30, -10}));
    EXPECT_EQ(first->radius(), (Point{14, 14}));
    EXPECT_EQ(first->min_evals(), 0u);
    // The first circle holds the very set passed in, not a copy.
    EXPECT_EQ(first->properties(), properties);

    struct Case {
        Point center;
        int64_t radius;
        LayoutRepetition repetition;
        const char* message;
    };
    // Scale 2 applies throughout. big / 2 + 1 is 2^62, which doubles to 2^63, one too many. In the
    // bounds case the centre scales to big - 3 and the radius to 6, so each value fits but their
    // sum does not. 4097 x 4096 is 16781312 copies, over the bound.
    const Case cases[] = {
        {{0, 0}, -1, {}, "OASIS circle radius exceeds the supported range"},
        {{big / 2 + 1, 0}, 1, {}, "OASIS circle center: scaled value is outside the coordinate range"},
        {{0, 0}, big / 2 + 1, {}, "OASIS circle radius: scaled value is outside the coordinate range"},
        {{big / 2 - 1, 0}, 3, {}, "layout circle bounds exceed the coordinate range"},
        {{0, 0}, 1, lattice(4097, 4096, {1, 0}, {0, 1}), "layout repetition count exceeds the configured bound"},
        {{0, 0}, 1, offsets({}), "layout repetition has no origin"},
        {{0, 5}, 1, offsets({{0, big}}), "layout repeated y coordinate exceeds the supported coordinate range"},
    };
    for (const Case& c : cases) {
        errors = {};
        EXPECT_FALSE(builder->add_circle(0, layer, c.center, c.radius, c.repetition, nullptr, 0)) << c.message;
        EXPECT_EQ(errors.message, c.message);
    }
}

// --- paths -------------------------------------------------------------------

TEST_F(LayoutBuilderTest, PathEndsFollowThePathType) {
    struct Case {
        uint32_t type;
        int64_t begin, end;
        Vec2 extensions;
        bool round;
    };
    // Cap extensions are fractions of the path width. Type 4 scales 5 and -10 to 10 and -20, which
    // over a width of 20 give 0.5 and -1. The 7 and 9 given to types 0 to 3 would scale to 14 and
    // 18, off half the grid of 10, so the paths load only because these values are ignored.
    const Case cases[] = {
        {0, 7, 9, {0.0, 0.0}, false}, {1, 7, 9, {0.0, 0.0}, true},  {2, 7, 9, {0.5, 0.5}, false},
        {3, 7, 9, {0.0, 0.0}, false}, {4, 5, -10, {0.5, -1.0}, false},
    };
    settings.grid = 10;
    for (const Case& c : cases) {
        make(2, 1);
        builder->begin_cell("A");
        ASSERT_TRUE(path(0, {{0, 0}, {50, 0}, {50, 50}}, 10, c.type, c.begin, c.end)) << errors.message;
        auto p = std::dynamic_pointer_cast<Path>(structures(0).at(0));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->end_width(), 20);
        EXPECT_EQ(p->cap_extensions()[0], c.extensions[0]) << c.type;
        EXPECT_EQ(p->cap_extensions()[1], c.extensions[1]) << c.type;
        EXPECT_EQ(p->round_caps()[0], c.round);
        EXPECT_EQ(p->round_caps()[1], c.round);
        EXPECT_EQ(p->end_position(), (Point{100, 100}));
        // The helper passes true for the width that scales with the path; the next test passes
        // false.
        EXPECT_TRUE(p->scale_profile());
    }
}

TEST_F(LayoutBuilderTest, PathKeepsAbsoluteWidthAndProperties) {
    make();
    builder->begin_cell("A");
    auto properties = sample_properties();
    ASSERT_TRUE(builder->add_path(0, layer, {{0, 0}, {100, 0}}, 20, false, 0, 0, 0, {}, properties, 0));
    // A one-point path is a path with no sections.
    ASSERT_TRUE(path(0, {{40, 40}}, 20));
    auto first = std::dynamic_pointer_cast<Path>(structures(0).at(0));
    auto second = std::dynamic_pointer_cast<Path>(structures(0).at(1));
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->scale_profile());
    EXPECT_EQ(first->properties(), properties);
    EXPECT_EQ(second->end_position(), (Point{40, 40}));
    EXPECT_EQ(second->size(), 0.0);

    // Type 4 with no width: no extensions, but they must still lie on half the grid.
    ASSERT_TRUE(path(0, {{0, 0}, {10, 0}}, 0, 4, 4, 6));
    auto third = std::dynamic_pointer_cast<Path>(structures(0).at(2));
    EXPECT_EQ(third->cap_extensions(), (Vec2{0.0, 0.0}));
}

TEST_F(LayoutBuilderTest, PathRepetitionsAddOnePathPerCopy) {
    settings.grid = 10;
    make();
    builder->begin_cell("A");
    // The column vector points along y and the row vector along x. As columns are the outer loop,
    // both copies at y = 0 come before those at y = 50.
    ASSERT_TRUE(path(0, {{0, 0}, {100, 0}}, 10, 0, 0, 0, lattice(2, 2, {0, 50}, {200, 0})));
    std::vector<Point> starts;
    for (const auto& s : structures(0)) starts.push_back(std::dynamic_pointer_cast<Path>(s)->end_position());
    EXPECT_EQ(starts, (std::vector<Point>{{100, 0}, {300, 0}, {100, 50}, {300, 50}}));
}

TEST_F(LayoutBuilderTest, PathGridAndRangeErrors) {
    struct Case {
        const char* name;
        int64_t grid;
        std::vector<Point> points;
        int64_t width;
        uint32_t type;
        int64_t begin, end;
        const char* message;
    };
    // 2^62, chosen because two of them make 2^63, just outside the range.
    constexpr int64_t q = int64_t{1} << 62;
    // The grid cases fail on single values: a width of 15 is no multiple of 10, while an extension
    // or coordinate of 3 is no multiple of 5. The span cases use values that fit by themselves,
    // but length plus width, or length plus extension, or the distance from -q to q reaches 2^63.
    const Case cases[] = {
        {"width", 10, {{0, 0}, {10, 0}}, 15, 0, 0, 0,
         "GDSII path width or extension is not representable on the configured Path grid"},
        {"extension", 10, {{0, 0}, {10, 0}}, 10, 4, 3, 0,
         "GDSII path width or extension is not representable on the configured Path grid"},
        {"point", 10, {{0, 0}, {3, 0}}, 10, 0, 0, 0,
         "GDSII path coordinate is not representable on the configured Path grid"},
        {"span", 1, {{0, 0}, {q, 0}}, q, 0, 0, 0, "GDSII path geometry exceeds the coordinate range"},
        {"extension span", 1, {{0, 0}, {0, q}}, 2, 4, 0, q, "GDSII path geometry exceeds the coordinate range"},
        {"spine span", 1, {{-q, 0}, {q, 0}}, 0, 0, 0, 0, "GDSII path geometry exceeds the coordinate range"},
    };
    for (const Case& c : cases) {
        errors = {};
        settings.grid = c.grid;
        make();
        builder->begin_cell("A");
        EXPECT_FALSE(path(0, c.points, c.width, c.type, c.begin, c.end)) << c.name;
        EXPECT_EQ(errors.message, c.message) << c.name;
        // A refused path leaves nothing behind, not even an empty list for its layer.
        EXPECT_TRUE(component(0).structures.empty()) << c.name;
    }

    errors = {};
    settings.grid = 10;
    make();
    builder->begin_cell("A");
    // Coordinates need to lie on half the grid, so multiples of 5 pass with a grid of 10.
    EXPECT_TRUE(path(0, {{5, -15}, {5, 0}}, 10)) << errors.message;
    settings.grid = 1;
    make();
    builder->begin_cell("A");
    // One unit less of width than in the refused span case: q + q - 1 is 2^63 - 1, which still
    // fits.
    EXPECT_TRUE(path(0, {{0, 0}, {q, 0}}, q - 1)) << errors.message;

    errors = {};
    make(3, 1);
    builder->begin_cell("A");
    // With scale 3 each of these fails in turn, and the message names the value that left the
    // range. The extensions are given with type 4, the type that uses them.
    EXPECT_FALSE(path(0, {{0, 0}, {10, 0}}, big / 2));
    EXPECT_EQ(errors.message, "GDSII path width: scaled value is outside the coordinate range");
    errors = {};
    EXPECT_FALSE(path(0, {{0, 0}, {big / 2, 0}}, 2));
    EXPECT_EQ(errors.message, "GDSII path coordinate: scaled value is outside the coordinate range");
    errors = {};
    EXPECT_FALSE(path(0, {{0, 0}, {10, 0}}, 2, 4, big / 2, 0));
    EXPECT_EQ(errors.message, "GDSII path begin extension: scaled value is outside the coordinate range");
    errors = {};
    EXPECT_FALSE(path(0, {{0, 0}, {10, 0}}, 2, 4, 0, big / 2));
    EXPECT_EQ(errors.message, "GDSII path end extension: scaled value is outside the coordinate range");
}

// --- labels ----------------------------------------------------------------

TEST_F(LayoutBuilderTest, LabelsKeepTheirPresentation) {
    make(3, 1);
    builder->begin_cell("A");
    auto properties = sample_properties();
    // The position is scaled by 3, while the text scaling stays 2, as it is a ratio and not a
    // length. Anchor number 10 must come out as SE.
    ASSERT_TRUE(builder->add_label(0, layer, {{1, 2}}, "pin", 10, 90.0, 2.0, true, {}, properties, 0));
    const auto& list = component(0).labels[layer];
    ASSERT_EQ(list.size(), 1u);
    const Label& l = *list[0];
    EXPECT_EQ(l.text, "pin");
    EXPECT_EQ(l.origin, (Point{3, 6}));
    EXPECT_EQ(l.anchor, Label::SE);
    EXPECT_EQ(l.rotation, 90.0);
    EXPECT_EQ(l.scaling, 2.0);
    EXPECT_TRUE(l.x_reflection);
    EXPECT_EQ(l.properties(), properties);
}

TEST_F(LayoutBuilderTest, LabelRepetitionPlacesEveryPositionPerOffset) {
    make();
    builder->begin_cell("A");
    // Offsets are the outer loop: both positions at offset 0 are placed before either at offset
    // 10.
    ASSERT_TRUE(label(0, {{0, 0}, {1, 1}}, lattice(2, 1, {10, 0}, {0, 0})));
    std::vector<Point> origins;
    for (const auto& l : component(0).labels[layer]) origins.push_back(l->origin);
    EXPECT_EQ(origins, (std::vector<Point>{{0, 0}, {1, 1}, {10, 0}, {11, 1}}));

    // No positions: nothing without a repetition, an error with one.
    ASSERT_TRUE(label(0, {}));
    EXPECT_FALSE(label(0, {}, lattice(1, 1, {0, 0}, {0, 0})));
    EXPECT_EQ(errors.message, "layout expanded point count exceeds the configured bound");
}

TEST_F(LayoutBuilderTest, FailingLabelKeepsTheEarlierOnes) {
    make(2, 1);
    builder->begin_cell("A");
    // Labels are added one at a time and not taken back on failure. The first two stay in the
    // component, so a caller must not read a false result as nothing added.
    EXPECT_FALSE(label(0, {{0, 0}, {1, 1}, {2, big}}));
    EXPECT_EQ(errors.message, "GDSII label coordinate: scaled value is outside the coordinate range");
    EXPECT_EQ(component(0).labels[layer].size(), 2u);
}

// --- placements and component building ---------------------------------------

namespace {

// A reference reduced to what the placement tests compare. The default comparison covers the
// repetition too, so an array kept as one reference differs from the same instances placed singly.
struct Placed {
    std::string target;
    Point origin;
    Repetition repetition;
    bool operator==(const Placed&) const = default;
};

// Lets a failed comparison print readable placements instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Placed& p) {
    return out << p.target << " at (" << p.origin[0] << ", " << p.origin[1] << ") " << p.repetition.columns << 'x'
               << p.repetition.rows << " (" << p.repetition.spacing[0] << ", " << p.repetition.spacing[1] << ')';
}

// Keeps the order of the references, and reads the target's unique name, which for a repeated cell
// carries its suffix.
std::vector<Placed> placed(const Component& c) {
    std::vector<Placed> result;
    for (const auto& r : c.references) result.push_back({r->component->name, r->origin, r->repetition});
    return result;
}

}  // namespace

TEST_F(LayoutBuilderTest, AxisAlignedArraysBecomeOneReference) {
    make();
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    ASSERT_TRUE(place(0, "C", {5, 5}, lattice(3, 2, {30, 0}, {0, 20}, 3, 2), PlacementEvent::gdsii_array));
    // An OASIS lattice along the other axes swaps columns and rows.
    ASSERT_TRUE(place(0, "C", {0, 0}, lattice(2, 3, {0, 5}, {7, 0}), PlacementEvent::oasis_placement));
    auto result = build_components(*builder);
    ASSERT_TRUE(errors.ok()) << errors.message;
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(placed(*result.at("TOP")), (std::vector<Placed>{{"C", {5, 5}, Repetition{3, 2, {10, 10}}},
                                                             {"C", {0, 0}, Repetition{3, 2, {7, 5}}}}));
    // The result hands out the builder's own component, not a copy.
    EXPECT_EQ(result.at("C"), builder->cells[1].component);
}

// Whatever form an array takes, one reference or single ones, its instances
// lie where placement_coordinate puts each: whole and fractional steps, exact
// and rounded scales, origins within and beyond the rounded scale's exact
// range, steps along either axis.
TEST_F(LayoutBuilderTest, ArrayInstancesLieAtTheirCoordinates) {
    struct Case {
        cpp_int numerator, denominator;
        Point origin;
        LayoutRepetition repetition;
    };
    // Some cases cannot be a single array after rounding. Steps of 10/3 land at 0, 3 and 7. At a
    // factor of 1/3 the x values 1, 41, 81 and 121 land at 0, 14, 27 and 40. Those must come out
    // as separate references.
    const std::vector<Case> cases = {
        {1, 1, {10, 20}, lattice(3, 4, {90, 0}, {0, 320}, 3, 4)},
        {100, 1, {-5, 7}, lattice(5, 2, {-250, 0}, {0, 28}, 5, 2)},
        {1, 1, {0, 0}, lattice(3, 3, {10, 0}, {0, 10}, 3, 3)},  // a third of a unit apart
        {1, 3, {1, 2}, lattice(4, 3, {160, 0}, {0, 90}, 4, 3)},
        {1000001, 10000, {100, -40}, lattice(7, 7, {4900, 0}, {0, 49}, 7, 7)},
        {1000001, 10000, {4990, 0}, lattice(7, 2, {70, 0}, {0, 8}, 7, 2)},  // crosses the exact range
        {1, 1, {0, 0}, lattice(3, 2, {0, 90}, {40, 0}, 3, 2)},
        {7, 2, {3, 3}, lattice(2, 6, {8, 0}, {0, 60}, 2, 6)},
    };
    for (const Case& c : cases) {
        make(c.numerator, c.denominator);
        builder->begin_cell("TOP");
        builder->begin_cell("C");
        ASSERT_TRUE(place(0, "C", c.origin, c.repetition, PlacementEvent::gdsii_array));
        // The same placement described a second time, so that each instance can be asked for by
        // column and row without going through the build.
        PlacementEvent event;
        event.origin = c.origin;
        event.repetition = c.repetition;
        event.source_kind = PlacementEvent::gdsii_array;
        std::vector<Point> expected;
        for (uint32_t i = 0; i < c.repetition.columns; ++i)
            for (uint32_t j = 0; j < c.repetition.rows; ++j) {
                Point position;
                ASSERT_TRUE(builder->placement_coordinate(event, i, j, 0, position));
                expected.push_back(position);
            }
        auto result = build_components(*builder);
        ASSERT_TRUE(errors.ok()) << errors.message;
        std::vector<Point> placed_at;
        // A repeated reference is spread out into its instances and a single one should count
        // once, so both forms fill the same list. The list is sorted below because the form
        // decides the order.
        for (const auto& reference : result.at("TOP")->references)
            for (const Point& offset : reference->repetition.offsets()) placed_at.push_back(reference->origin + offset);
        auto before = [](const Point& a, const Point& b) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; };
        std::sort(expected.begin(), expected.end(), before);
        std::sort(placed_at.begin(), placed_at.end(), before);
        EXPECT_EQ(placed_at, expected) << c.origin[0] << ", " << c.repetition.columns << " x " << c.repetition.rows;
    }
}

TEST_F(LayoutBuilderTest, OtherArraysExpandIntoSingleReferences) {
    make(5, 2);
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    builder->begin_cell("B");
    // Not a quarter turn.
    ASSERT_TRUE(place(0, "C", {0, 0}, lattice(3, 2, {30, 0}, {0, 20}, 3, 2, false), PlacementEvent::gdsii_array, 45));
    // Evenly stepped in the file, unevenly after scaling: 0, 2.5 -> 3, 5.
    ASSERT_TRUE(place(2, "C", {0, 0}, lattice(3, 1, {1, 0}, {0, 0}), PlacementEvent::oasis_placement));
    // Explicit offsets, in list order.
    ASSERT_TRUE(place(2, "C", {2, 0}, offsets({{0, 0}, {-2, 4}}), PlacementEvent::oasis_placement));
    auto result = build_components(*builder);
    ASSERT_TRUE(errors.ok()) << errors.message;
    std::vector<Placed> expected;
    for (int64_t x : {0, 25, 50})
        for (int64_t y : {0, 25}) expected.push_back({"C", {x, y}, {}});
    EXPECT_EQ(placed(*result.at("TOP")), expected);
    EXPECT_EQ(placed(*result.at("B")),
              (std::vector<Placed>{{"C", {0, 0}, {}}, {"C", {3, 0}, {}}, {"C", {5, 0}, {}},
                                   {"C", {5, 0}, {}}, {"C", {0, 10}, {}}}));
    EXPECT_TRUE(builder->notes.empty());
}

TEST_F(LayoutBuilderTest, ReferencesCarryTheTransformAndOwnProperties) {
    make();
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    PlacementEvent p;
    p.cell = 0;
    p.name = "C";
    p.origin = {3, 4};
    p.rotation = 90;
    p.magnification = 2.5;
    p.x_reflection = true;
    p.properties = sample_properties();
    // Keeps the given set within reach, so the test can show that the reference has an equal set
    // in another object and later changes to one do not reach the other.
    auto held = p.properties;
    ASSERT_TRUE(builder->add_placement(p));
    auto result = build_components(*builder);
    ASSERT_EQ(result.at("TOP")->references.size(), 1u);
    const Reference& r = *result.at("TOP")->references[0];
    EXPECT_EQ(r.origin, (Point{3, 4}));
    EXPECT_EQ(r.rotation, 90.0);
    EXPECT_EQ(r.scaling, 2.5);
    EXPECT_TRUE(r.x_reflection);
    ASSERT_TRUE(r.properties());
    EXPECT_NE(r.properties(), held);
    EXPECT_EQ(*r.properties(), *held);
}

TEST_F(LayoutBuilderTest, InstanceBoundAppliesOnlyToExpandedArrays) {
    make();
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    // One reference, however many instances.
    ASSERT_TRUE(place(0, "C", {0, 0}, lattice(4097, 4096, {4097, 0}, {0, 4096}, 4097, 4096),
                      PlacementEvent::gdsii_array));
    auto result = build_components(*builder);
    ASSERT_TRUE(errors.ok()) << errors.message;
    EXPECT_EQ(placed(*result.at("TOP")), (std::vector<Placed>{{"C", {0, 0}, Repetition{4097, 4096, {1, 1}}}}));

    make();
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    ASSERT_TRUE(place(0, "C", {0, 0}, lattice(4097, 4096, {4097, 0}, {0, 4096}, 4097, 4096, false),
                      PlacementEvent::gdsii_array, 30));
    // The placement itself was accepted; the count is checked while building. The failure returns
    // no components at all and adds none of the references.
    EXPECT_TRUE(build_components(*builder).empty());
    EXPECT_EQ(errors.message, "layout expanded instance count exceeds configured bound");
    EXPECT_TRUE(component(0).references.empty());
}

TEST_F(LayoutBuilderTest, PlacementCoordinateContexts) {
    struct Case {
        uint32_t source;
        uint32_t i;
        const char* message;
    };
    // The wording depends on the source and on whether the instance is the first. The first
    // instance of an OASIS repetition is named as a placement, a later one as the repetition's
    // endpoint.
    const Case cases[] = {
        {PlacementEvent::gdsii_single, 0, "GDSII SREF coordinate: scaled value is outside the coordinate range"},
        {PlacementEvent::gdsii_array, 1, "GDSII AREF origin: scaled value is outside the coordinate range"},
        {PlacementEvent::oasis_placement, 0, "OASIS placement coordinate: scaled value is outside the coordinate range"},
        {PlacementEvent::oasis_placement, 1,
         "OASIS repetition endpoint exceeds the coordinate range: scaled value is outside the coordinate range"},
    };
    for (const Case& c : cases) {
        errors = {};
        make(cpp_int(1) << 61, 1);
        PlacementEvent p;
        // 2^61 per file unit: 1 unit fits, 4 units (instance 1 at 1 + 3) do not.
        p.origin = {c.i == 0 ? 4 : 1, 0};
        p.source_kind = c.source;
        p.repetition = lattice(2, 1, {3, 0}, {0, 0});
        // Starts at a value no success would give, so the check after the first call proves the
        // position was written.
        Point out{-1, -1};
        if (c.i != 0) {
            ASSERT_TRUE(builder->placement_coordinate(p, 0, 0, 0, out)) << errors.message;
            EXPECT_EQ(out, (Point{int64_t{1} << 61, 0}));
        }
        EXPECT_FALSE(builder->placement_coordinate(p, c.i, 0, 0, out));
        EXPECT_EQ(errors.message, c.message);
    }
}

TEST_F(LayoutBuilderTest, PlacementCoordinateIsExactBeforeRounding) {
    make(1, 1);
    PlacementEvent p;
    p.source_kind = PlacementEvent::gdsii_array;
    // A step of 10/3 file units: instance 1 at 3.33 -> 3, instance 2 at 6.67 -> 7.
    p.repetition = lattice(3, 1, {10, 0}, {0, 0}, 3, 1);
    Point out;
    ASSERT_TRUE(builder->placement_coordinate(p, 1, 0, 0, out));
    EXPECT_EQ(out, (Point{3, 0}));
    ASSERT_TRUE(builder->placement_coordinate(p, 2, 0, 0, out));
    EXPECT_EQ(out, (Point{7, 0}));
    make(3, 1);
    ASSERT_TRUE(builder->placement_coordinate(p, 1, 0, 0, out));
    EXPECT_EQ(out, (Point{10, 0}));
    // Outside the offsets, or with no divisor: refused without a message.
    p.repetition = offsets({{0, 0}});
    // The last index selects the offset; 1 is past the end of a list of one. The other refusal
    // below has a column divisor of 0.
    EXPECT_FALSE(builder->placement_coordinate(p, 0, 0, 1, out));
    p.repetition = lattice(1, 1, {0, 0}, {0, 0}, 0, 1);
    EXPECT_FALSE(builder->placement_coordinate(p, 0, 0, 0, out));
    EXPECT_EQ(errors.level, ErrorHandler::none);
}

TEST_F(LayoutBuilderTest, PlacementsResolveToTheFirstCellOfAName) {
    make();
    builder->begin_cell("A");
    builder->begin_cell("A");
    builder->begin_cell("TOP");
    // Marks the second cell called "A", so the check below can tell the two apart by their
    // structures.
    ASSERT_TRUE(area(1, {{0, 0}, {10, 0}, {0, 10}}));
    ASSERT_TRUE(place(2, "A", {0, 0}));
    // Placements of a name that no cell has are left out, and two of them give a single note. The
    // build still succeeds without an error.
    ASSERT_TRUE(place(2, "MISSING", {0, 0}));
    ASSERT_TRUE(place(2, "MISSING", {1, 0}));
    auto result = build_components(*builder);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result.at("TOP")->references.at(0)->component, result.at("A"));
    EXPECT_EQ(result.at("TOP")->references.size(), 1u);
    EXPECT_EQ(result.at("A_DUPLICATE_1")->structures.size(), 1u);
    EXPECT_EQ(builder->notes, std::vector<std::string>{"cell 'MISSING' missing in layout"});
    EXPECT_TRUE(errors.ok());
}

TEST_F(LayoutBuilderTest, CellFilterSelectsByUniqueNameWithEverythingPlaced) {
    auto build = [&](std::vector<std::string> filter) {
        cell_filter = std::move(filter);
        errors = {};
        make();
        // The cells form a chain: the second "A" places B, B places C and C places D. Selecting
        // one cell therefore brings in everything below it, while the first "A" places nothing and
        // is placed by no one.
        for (const char* name : {"A", "B", "C", "D", "A"}) builder->begin_cell(name);
        place(1, "C", {0, 0});
        place(2, "D", {0, 0});
        place(4, "B", {0, 0});
        auto result = build_components(*builder);
        std::vector<std::string> names;
        for (const auto& [name, component] : result) names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(build({"B"}), (std::vector<std::string>{"B", "C", "D"}));
    // The filter looks at unique names, so the second "A" can be chosen by itself.
    EXPECT_EQ(build({"A_DUPLICATE_1"}), (std::vector<std::string>{"A_DUPLICATE_1", "B", "C", "D"}));
    // A name that matches no cell is passed over without an error; if no name matches, the result
    // is empty. An empty filter selects everything, as the last call shows.
    EXPECT_EQ(build({"C", "NOPE"}), (std::vector<std::string>{"C", "D"}));
    EXPECT_TRUE(build({"NOPE"}).empty());
    EXPECT_TRUE(errors.ok());
    // A placement of a cell outside the selection is never made.
    EXPECT_EQ(build({}).size(), 5u);
}

TEST_F(LayoutBuilderTest, CyclesAreReportedOnlyWhenAsked) {
    for (bool detect : {true, false}) {
        // The cell places itself, the shortest possible cycle. Detection adds a note but changes
        // nothing else: the build succeeds and the reference is kept in both rounds.
        make(1, 1, detect);
        builder->begin_cell("A");
        place(0, "A", {0, 0});
        auto result = build_components(*builder);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result.at("A")->references.at(0)->component, result.at("A"));
        EXPECT_EQ(builder->notes.size(), detect ? 1u : 0u);
        EXPECT_TRUE(errors.ok());
        result.at("A")->references.clear();  // break the cycle so the component is freed
    }
}

TEST_F(LayoutBuilderTest, ReferenceCycleTest) {
    make();
    builder->begin_cell("A");
    builder->begin_cell("B");
    place(0, "B", {0, 0});
    // Two placements of the same cell are no cycle, and neither is one of an unknown name, which
    // leads nowhere. The cycle closes once B places A.
    place(0, "B", {5, 0});
    place(1, "NOWHERE", {0, 0});
    EXPECT_FALSE(builder->has_reference_cycle());
    place(1, "A", {0, 0});
    EXPECT_TRUE(builder->has_reference_cycle());
    make();
    // A builder without cells has no cycle.
    EXPECT_FALSE(builder->has_reference_cycle());
}

// Placements to cells read earlier, to later ones and to the cell itself, each
// read after its cells begin: with final names, placements of cells read
// before become references at once, and the test must follow those too.
TEST_F(LayoutBuilderTest, CyclesThroughEarlierAndLaterCells) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, std::string>> placements;  // placing cell, placed name
        bool cycle;
    };
    // Cells 0 to 3 are A to D. The diamond reaches B and C by two ways without returning, so a
    // test that reported each cell met twice would fail there. In the case beside a chain the
    // cycle C, D cannot be reached from A or B, so the search must start from every cell.
    const std::vector<Case> cases = {
        {"earlier cells only", {{1, "A"}, {2, "B"}, {2, "A"}, {3, "C"}}, false},
        {"later cells, no cycle", {{0, "B"}, {1, "C"}, {0, "D"}}, false},
        {"diamond both ways", {{0, "B"}, {0, "C"}, {3, "B"}, {3, "C"}}, false},
        {"later then back", {{0, "B"}, {1, "A"}}, true},
        {"itself", {{1, "A"}, {2, "C"}}, true},
        {"three cells round", {{0, "B"}, {1, "C"}, {2, "A"}}, true},
        {"cycle beside a chain", {{1, "A"}, {2, "D"}, {3, "C"}}, true},
        {"missing cell", {{1, "A"}, {0, "NOWHERE"}}, false},
    };
    for (bool names_final : {false, true}) {
        for (const Case& c : cases) {
            make();
            // Set before any cell begins, since it decides whether a placement becomes a reference
            // at once or waits.
            builder->names_final = names_final;
            for (const char* name : {"A", "B", "C", "D"}) {
                const uint64_t cell = builder->begin_cell(name);
                for (const auto& [from, placed] : c.placements)
                    if (from == cell) ASSERT_TRUE(place(cell, placed, {0, 0}));
            }
            EXPECT_EQ(builder->has_reference_cycle(), c.cycle) << c.name << (names_final ? ", final names" : "");
        }
    }
}

TEST_F(LayoutBuilderTest, FinishAppliesFinalNames) {
    make();
    // The length is given because the name starts with a zero byte, which would end a plain C
    // string. The literal is split so that "\0" and "1" are not read as one octal escape.
    builder->begin_cell(std::string("\0" "1", 2));
    builder->begin_cell(std::string("\0" "2", 2));
    builder->begin_cell("TOP");
    // One set handed to two objects on purpose; finish must separate them so that changing one
    // does not change the other.
    auto shared = sample_properties();
    ASSERT_TRUE(builder->add_label(2, layer, {{0, 0}}, std::string("\0" "2", 2), 0, 0, 1, false, {}, shared, 0));
    ASSERT_TRUE(area(2, {{0, 0}, {10, 0}, {0, 10}}, {}, false, layer, shared));
    ASSERT_TRUE(place(2, std::string("\0" "2", 2), {0, 0}));
    // Both temporary names become "X", so uniqueness has to be worked out again: the second cell
    // gets the suffix, while its read name is plain "X". Label texts equal to a temporary name are
    // replaced as well.
    builder->finish({{std::string("\0" "1", 2), "X"}, {std::string("\0" "2", 2), "X"}});
    EXPECT_EQ(component(0).name, "X");
    EXPECT_EQ(component(1).name, "X_DUPLICATE_1");
    EXPECT_EQ(builder->cells[1].name, "X");
    EXPECT_EQ(builder->cell_index_by_name.at("X"), 0u);
    EXPECT_EQ(builder->cell_index_by_unique_name.at("X_DUPLICATE_1"), 1u);
    EXPECT_EQ(component(2).labels[layer][0]->text, "X");
    // Every object has its own property set afterwards.
    const auto& label_properties = component(2).labels[layer][0]->properties();
    const auto& area_properties = structures(2)[0]->properties();
    ASSERT_TRUE(label_properties && area_properties);
    EXPECT_NE(label_properties, area_properties);
    EXPECT_EQ(*label_properties, *area_properties);

    auto result = build_components(*builder);
    // The placement named the second cell, but after the renaming "X" means the first cell of that
    // name, so the reference goes there.
    EXPECT_EQ(result.at("TOP")->references.at(0)->component, result.at("X"));
}
