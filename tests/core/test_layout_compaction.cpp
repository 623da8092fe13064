// Compacting layout import: repeated placements and shapes become arrays,
// in memory and through spill files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "component/Reference.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/CompactionKeys.hpp"
#include "layout_support.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using namespace zelk::layout;
using detail::LayoutRepetition;
using detail::PlacementEvent;

namespace {

constexpr Layer layer{1, 0};
constexpr uint64_t spill_everything = 16;  // one origin fits, the second spills

// Each call makes a separate object, so tests that call it several times check that grouping
// compares property contents, not pointers.
std::shared_ptr<Properties> tagged(const std::string& value) {
    auto p = std::make_shared<Properties>();
    p->entries["tag"] = {PropertyValue(value)};
    return p;
}

// A reference as the test sees it: placed name, origin and repetition.
using Placed = std::tuple<std::string, int64_t, int64_t, uint32_t, uint32_t, int64_t, int64_t>;

// Reduces a cell's references to plain tuples, sorted so that comparisons do not depend on the
// order in which the builder emitted them. Duplicates are kept, so two references at one place
// count twice. Rotation and properties are not in the tuple; tests that care about them look at
// the references directly.
std::vector<Placed> placed(const Component& c) {
    std::vector<Placed> result;
    for (const auto& r : c.references)
        result.emplace_back(r->component->name, r->origin[0], r->origin[1], r->repetition.columns, r->repetition.rows,
                            r->repetition.spacing[0], r->repetition.spacing[1]);
    std::sort(result.begin(), result.end());
    return result;
}

// The builder is given pointers to the two filters and the error record, so these must outlive it.
// Members are destroyed in reverse order of declaration, which makes the builder go first; keep it
// declared last. Tests may change a filter after make(), since the builder reaches it through the
// pointer.
class CompactionTest : public ::testing::Test {
protected:
    std::unordered_set<Layer> layer_filter;
    std::vector<std::string> cell_filter;
    ErrorHandler errors;
    // The grid is its first value. Tests that need another grid assign settings.grid before they
    // call make(), which hands the settings to the new builder.
    Settings settings{1, 500};
    std::unique_ptr<CompactZelkBuilder> builder;

    // `budget` bytes of origins stay in memory; 0 keeps the default.
    CompactZelkBuilder& make(bool compact = true, uint64_t budget = 0, std::string temp_dir = "") {
        // Reset by assignment, so the record stays at the address the builder is given and a
        // failure from an earlier round cannot leak into the next one.
        errors = ErrorHandler{};
        builder = std::make_unique<CompactZelkBuilder>(nullptr, &layer_filter, &cell_filter, compact, true, &errors,
                                                       std::move(temp_dir), settings);
        if (budget != 0) builder->origin_budget_bytes = budget;
        // One file unit is one database unit by default; tests that need scaling call set_units()
        // again before adding anything. EXPECT is used because gtest's ASSERT macros return
        // without a value and do not compile in a function that returns one.
        EXPECT_TRUE(builder->set_units(Rational{1, 1}));
        return *builder;
    }

    // Adds one placement to the cell with index `cell`. Indices count the begin_cell() calls from
    // 0, so after begin_cell("TOP") and begin_cell("C") a call place(0, "C", ...) puts C into TOP.
    // The result is false when the builder refuses the placement.
    bool place(uint64_t cell, std::string name, Point origin, std::shared_ptr<Properties> properties = nullptr,
               double rotation = 0.0, const LayoutRepetition& repetition = {}) {
        PlacementEvent p;
        p.cell = cell;
        p.name = std::move(name);
        p.origin = origin;
        p.rotation = rotation;
        p.repetition = repetition;
        p.properties = std::move(properties);
        return builder->add_placement(p);
    }

    // Adds one outline without repetition, again addressed by cell index. With `is_box` set the
    // outline is announced as a rectangle, and the builder keeps that flag in the group key, so
    // the same four corners given with and without it do not share a group.
    bool area(uint64_t cell, std::vector<Point> points, bool is_box = false, Layer on = layer,
              std::shared_ptr<Properties> properties = nullptr) {
        return builder->add_area(cell, is_box, on, points, {}, properties, 0);
    }

    // Lists the corners counter-clockwise from the lower left: corner (10, 0) with side 4 gives
    // (10, 0), (14, 0), (14, 4), (10, 4).
    bool square(uint64_t cell, Point corner, int64_t side = 4, Layer on = layer) {
        const int64_t x = corner[0], y = corner[1];
        return area(cell, {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}, true, on);
    }

    // Builds and expects success. Tests of failing imports call build_components() themselves,
    // because this helper would report the very error they are looking for.
    std::unordered_map<std::string, std::shared_ptr<Component>> build() {
        auto result = build_components(*builder);
        EXPECT_TRUE(errors.ok()) << errors.message;
        return result;
    }
};

// --- group keys -------------------------------------------------------------

TEST(CompactionKeys, EncodingsDecideWhichItemsShareAGroup) {
    const Contour triangle{{0, 0}, {4, 0}, {0, 3}};
    // An object without entries must encode like no object at all; otherwise equal shapes would
    // fall into two groups, depending on how the reader represents "no properties".
    auto empty = std::make_shared<Properties>();
    // The same two entries are inserted in opposite orders here and in `ba`; the key must depend
    // on the contents only.
    auto ab = std::make_shared<Properties>();
    ab->entries["b"] = {PropertyValue(int64_t{1})};
    ab->entries["a"] = {PropertyValue(2.5)};
    auto ba = std::make_shared<Properties>();
    ba->entries["a"] = {PropertyValue(2.5)};
    ba->entries["b"] = {PropertyValue(int64_t{1})};
    // Integer 1 and real 1.0 are equal as numbers but differ in type. Their keys must differ too,
    // or grouping would give one item the other's property type.
    auto integer = std::make_shared<Properties>();
    integer->entries["a"] = {PropertyValue(int64_t{1})};
    auto real = std::make_shared<Properties>();
    real->entries["a"] = {PropertyValue(1.0)};

    EXPECT_EQ(encode_shape_key(false, false, layer, triangle, nullptr),
              encode_shape_key(false, false, layer, triangle, empty));
    EXPECT_EQ(encode_properties_key(ab), encode_properties_key(ba));
    EXPECT_NE(encode_properties_key(integer), encode_properties_key(real));
    // 0.0 == -0.0 holds for doubles, so this passes only if the key encodes the bits of the
    // rotation. The next check moves 90.0 by the smallest possible step and expects a new key as
    // well, which means that no tolerance is applied.
    EXPECT_NE(encode_placement_key("A", 0.0, 1, false, nullptr), encode_placement_key("A", -0.0, 1, false, nullptr));
    EXPECT_NE(encode_placement_key("A", 90.0, 1, false, nullptr),
              encode_placement_key("A", std::nextafter(90.0, 91.0), 1, false, nullptr));
    // Big-endian two's complement: -1 sorts after 1.
    EXPECT_LT(encode_shape_key(false, false, layer, {{0, 1}}, nullptr),
              encode_shape_key(false, false, layer, {{0, -1}}, nullptr));
    // Placement keys begin with 2, shape keys with their rectangle flag.
    EXPECT_EQ(encode_placement_key("A", 0, 1, false, nullptr)[0], 2);

    // The byte layout itself: 1 + 1 + 8 + 8 + 8 + 16 per point + 8.
    const std::string key = encode_shape_key(true, false, Layer{3, 7}, {{1, -2}}, nullptr);
    // One point and no properties: 1 + 1 + 8 + 8 + 8 + 16 + 8 = 50. The size is asserted first
    // because substr() throws when it starts beyond the end.
    ASSERT_EQ(key.size(), 50u);
    // The explicit length is needed: built from a plain literal, the string would end at the first
    // zero byte.
    EXPECT_EQ(key.substr(0, 2), std::string("\x01\x00", 2));
    EXPECT_EQ(key.substr(2, 8), std::string("\0\0\0\0\0\0\0\x03", 8));
    EXPECT_EQ(key.substr(10, 8), std::string("\0\0\0\0\0\0\0\x07", 8));
    // The point starts at 1 + 1 + 8 + 8 + 8 = 26, so its y starts at 34. In two's complement -2 is
    // seven ff bytes and then fe.
    EXPECT_EQ(key.substr(34, 8), std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
    // Missing properties still take up eight zero bytes, which fill the key from 42 to its end at
    // 50.
    EXPECT_EQ(key.substr(42), std::string(8, '\0'));
}

// --- placement lattices -------------------------------------------------------

struct LatticeCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores and must
    // be unique in the table.
    const char* name;
    std::vector<Point> origins;
    // Compared with the output of placed() and therefore written in sorted order: by name, then x,
    // y, columns, rows and spacing.
    std::vector<Placed> expected;
};

// Runs each case twice; the bool tells whether the origins go through a spill file. Both runs
// share one expected value, so the two ways must agree exactly.
class PlacementLattices : public CompactionTest, public ::testing::WithParamInterface<std::tuple<LatticeCase, bool>> {};

// Lists the points row by row from (0, 0), leaving out those in `skip`. For example, 3 columns, 3
// rows, steps 5 and 7 and skip (5, 7) give eight points, all but the centre.
std::vector<Point> grid_points(int64_t columns, int64_t rows, int64_t dx, int64_t dy, std::vector<Point> skip = {}) {
    std::vector<Point> result;
    for (int64_t j = 0; j < rows; ++j)
        for (int64_t i = 0; i < columns; ++i) {
            const Point p{i * dx, j * dy};
            if (std::find(skip.begin(), skip.end(), p) == skip.end()) result.push_back(p);
        }
    return result;
}

// The cases fix when origins turn into an array. Four in a row or column do, and so does a 2 x 2
// block, while three in a row stay single. Without its centre the 3 x 3 grid keeps the full rows y
// = 0 and y = 14, which stack with row spacing 14; (0, 7) and (10, 7) are left over. In the last
// case four origins are evenly 2^62 apart, but the distance from first to last, 3 * 2^62, does not
// fit in int64_t, so they stay single.
const LatticeCase lattice_cases[] = {
    {"row_of_four", {{0, 0}, {10, 0}, {20, 0}, {30, 0}}, {{"C", 0, 0, 4, 1, 10, 0}}},
    {"three_stay_single", {{0, 0}, {10, 0}, {20, 0}}, {{"C", 0, 0, 1, 1, 0, 0}, {"C", 10, 0, 1, 1, 0, 0},
                                                        {"C", 20, 0, 1, 1, 0, 0}}},
    {"two_by_two", {{0, 0}, {10, 0}, {0, 10}, {10, 10}}, {{"C", 0, 0, 2, 2, 10, 10}}},
    {"three_by_three", grid_points(3, 3, 5, 7), {{"C", 0, 0, 3, 3, 5, 7}}},
    {"grid_without_centre",
     grid_points(3, 3, 5, 7, {{5, 7}}),
     {{"C", 0, 0, 3, 2, 5, 14}, {"C", 0, 7, 1, 1, 0, 0}, {"C", 10, 7, 1, 1, 0, 0}}},
    {"column_of_four", {{3, 0}, {3, 5}, {3, 10}, {3, 15}}, {{"C", 3, 0, 1, 4, 0, 5}}},
    {"repeated_origin_stays_single",
     {{0, 0}, {0, 0}, {10, 0}, {20, 0}, {30, 0}},
     {{"C", 0, 0, 1, 1, 0, 0}, {"C", 0, 0, 4, 1, 10, 0}}},
    // Runs are cut greedily: (0, 10) and (10, 20, 30) do not stack.
    {"repeat_inside_a_row_splits_it",
     {{0, 0}, {10, 0}, {10, 0}, {20, 0}, {30, 0}},
     {{"C", 0, 0, 1, 1, 0, 0}, {"C", 10, 0, 1, 1, 0, 0}, {"C", 10, 0, 1, 1, 0, 0}, {"C", 20, 0, 1, 1, 0, 0},
      {"C", 30, 0, 1, 1, 0, 0}}},
    {"unsorted_arrival", {{30, 0}, {0, 0}, {20, 0}, {10, 0}}, {{"C", 0, 0, 4, 1, 10, 0}}},
    {"far_corner_out_of_range",
     {{INT64_MIN, 0}, {-(int64_t{1} << 62), 0}, {0, 0}, {int64_t{1} << 62, 0}},
     {{"C", INT64_MIN, 0, 1, 1, 0, 0}, {"C", -(int64_t{1} << 62), 0, 1, 1, 0, 0}, {"C", 0, 0, 1, 1, 0, 0},
      {"C", int64_t{1} << 62, 0, 1, 1, 0, 0}}},
};

TEST_P(PlacementLattices, BecomeReferencesWithRepetitions) {
    const auto& [c, spilled] = GetParam();
    make(true, spilled ? spill_everything : 0);
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    for (const Point& p : c.origins) ASSERT_TRUE(place(0, "C", p));
    // An origin takes 16 bytes, so with the small budget the second one opens the file. With the
    // default budget these few origins stay in memory and no file may appear.
    EXPECT_EQ(builder->spill_file != nullptr, spilled && c.origins.size() > 1);
    auto result = build();
    // Only TOP and C: a placement array is stored in the reference itself and needs no additional
    // cell.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(placed(*result.at("TOP")), c.expected);
    // The build has consumed the origins and must let go of the file, even though the builder
    // itself is still alive.
    EXPECT_EQ(builder->spill_file, nullptr);
}

// Combine pairs every case with false and true. The lambda makes readable, unique names such as
// row_of_four_spilled, as gtest requires names within a suite to differ.
INSTANTIATE_TEST_SUITE_P(Cases, PlacementLattices, ::testing::Combine(::testing::ValuesIn(lattice_cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_spilled" : "_in_memory");
                         });

TEST_F(CompactionTest, PlacementsGroupByTransformAndProperties) {
    make();
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    // Four equal placements, one with properties, and -0.0 apart from 0.0.
    for (int64_t x : {0, 10, 20, 30}) ASSERT_TRUE(place(0, "C", {x, 0}));
    // Each of these placements carries its own Properties object with equal contents. Together
    // with the one at x = 30 they must end up as one row of four.
    for (int64_t x : {0, 10, 20}) ASSERT_TRUE(place(0, "C", {x, 50}, tagged("p")));
    // Not the previous group, but the key finds the earlier one.
    ASSERT_TRUE(place(0, "C", {30, 50}, tagged("p")));
    for (int64_t x : {0, 10, 20, 30}) ASSERT_TRUE(place(0, "C", {x, 90}, nullptr, -0.0));
    // Groups are numbered by first arrival: plain, with properties, rotated by -0.0. Twelve
    // placements thus give three groups of four, and each becomes a 4 x 1 array below.
    EXPECT_EQ(builder->groups.size(), 3u);
    EXPECT_EQ(builder->group_origin_counts, (std::vector<uint64_t>{4, 4, 4}));

    auto result = build();
    const Component& top = *result.at("TOP");
    ASSERT_EQ(top.references.size(), 3u);
    for (const auto& r : top.references) {
        EXPECT_EQ(r->repetition.columns, 4u);
        if (r->origin[1] == 50) {
            ASSERT_TRUE(r->properties());
            EXPECT_EQ(*r->properties(), *tagged("p"));
        } else {
            EXPECT_FALSE(r->properties());
        }
        // The == operator cannot tell -0.0 from 0.0, so the sign bit is checked. Only the row at y
        // = 90 was given a negative zero, and it must come out of the grouping unchanged.
        EXPECT_EQ(std::signbit(r->rotation), r->origin[1] == 90);
    }
}

TEST_F(CompactionTest, RepeatedPlacementsAreKeptAsRecords) {
    // The number of rows and the row step keep their defaults, so this is a single row: copies at
    // (0, 0) and (7, 0), seen below as 2 x 1 with spacing (7, 0).
    LayoutRepetition array;
    array.kind = LayoutRepetition::lattice;
    array.columns = 2;
    array.column_step = {7, 0};
    for (bool compact : {false, true}) {
        make(compact);
        builder->begin_cell("TOP");
        builder->begin_cell("C");
        ASSERT_TRUE(place(0, "C", {0, 0}, nullptr, 0.0, array));
        ASSERT_TRUE(place(0, "C", {1, 1}));
        // With compaction on, only the plain placement goes into a group, while the one that
        // already is an array is stored as a record. With compaction off both are records and no
        // group exists. The built cell must look the same either way.
        EXPECT_EQ(builder->placements.size(), compact ? 1u : 2u);
        EXPECT_EQ(builder->groups.size(), compact ? 1u : 0u);
        auto result = build();
        EXPECT_EQ(placed(*result.at("TOP")),
                  (std::vector<Placed>{{"C", 0, 0, 2, 1, 7, 0}, {"C", 1, 1, 1, 1, 0, 0}}));
    }
}

TEST_F(CompactionTest, PlacementOriginsAreScaledWhenCompacted) {
    for (uint64_t budget : {uint64_t{0}, spill_everything}) {
        make(true, budget);
        // Replaces the 1/1 scale from make() and has to come before the placements that it applies
        // to.
        ASSERT_TRUE(builder->set_units(Rational{5, 2}));
        builder->begin_cell("TOP");
        builder->begin_cell("C");
        // 0, 2, 4, 6 file units: 0, 5, 10, 15 database units.
        for (int64_t x : {0, 2, 4, 6}) ASSERT_TRUE(place(0, "C", {x, 1}));
        auto result = build();
        // The height 1 * 5/2 = 2.5 is rounded to 3. The spacing of 5 is in database units, so the
        // lattice describes the scaled origins and not those of the file.
        EXPECT_EQ(placed(*result.at("TOP")), (std::vector<Placed>{{"C", 0, 3, 4, 1, 5, 0}})) << budget;
    }
}

TEST_F(CompactionTest, MissingPlacedCellDropsTheGroupWithAWarning) {
    for (uint64_t budget : {uint64_t{0}, spill_everything}) {
        make(true, budget);
        builder->begin_cell("TOP");
        builder->begin_cell("C");
        // No cell of this name is ever begun. The four origins form one group, which is dropped as
        // a whole, so the warning below appears once and not four times.
        for (int64_t x : {0, 10, 20, 30}) ASSERT_TRUE(place(0, "GONE", {x, 0}));
        for (int64_t x : {0, 10}) ASSERT_TRUE(place(0, "C", {x, 0}));
        auto result = build();
        // The two placements of C survive, and being fewer than four they stay single.
        EXPECT_EQ(placed(*result.at("TOP")), (std::vector<Placed>{{"C", 0, 0, 1, 1, 0, 0}, {"C", 10, 0, 1, 1, 0, 0}}));
        EXPECT_EQ(builder->notes, std::vector<std::string>{"cell 'GONE' missing in layout"});
    }
}

TEST_F(CompactionTest, SelectionAndCyclesFollowCompactedPlacements) {
    make();
    // Selects B together with what it reaches. The placements run A to B, B to C and C back to B,
    // so A is left out, C is kept, and following the selection has to stop at the cycle instead of
    // running round it.
    cell_filter = {"B"};
    builder->begin_cell("A");
    builder->begin_cell("B");
    builder->begin_cell("C");
    // These single placements sit in groups, not in records. Both the selection and the cycle
    // search have to look at groups to see the links.
    ASSERT_TRUE(place(0, "B", {0, 0}));
    ASSERT_TRUE(place(1, "C", {0, 0}));
    ASSERT_TRUE(place(2, "B", {0, 0}));
    auto result = build();
    std::vector<std::string> names;
    for (const auto& [name, component] : result) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(builder->notes, std::vector<std::string>{"reference cycle detected"});
    EXPECT_TRUE(builder->has_reference_cycle());
    // B and C hold each other through shared pointers, so neither count would reach zero by
    // itself. Clearing one side is enough.
    result.at("B")->references.clear();  // break the cycle so the components are freed
}

// --- shapes and composite cells ---------------------------------------------

uint64_t fnv(const std::string& bytes) {
    // The test computes the hash itself instead of asking the builder. Changing the start value or
    // the multiplier on one side only would make the expected cell name miss the real one.
    uint64_t h = 0x14650fb0739d0383ull;
    // The byte is mixed in before the multiplication, and the unsigned product wraps modulo 2^64.
    // Reading the bytes as unsigned char matters: a negative char would be sign-extended and
    // change the upper bits of the hash as well.
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Most significant byte first, as in the keys: 3 becomes seven zero bytes and 03. The cast to
// unsigned makes the shift work on the two's complement pattern of a negative value.
std::string big_endian(int64_t v) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> shift) & 0xff));
    return out;
}

TEST_F(CompactionTest, ArrayOfShapesBecomesOneCompositeCell) {
    make();
    builder->begin_cell("TOP");
    for (int64_t j = 0; j < 10; ++j)
        for (int64_t i = 0; i < 10; ++i) ASSERT_TRUE(square(0, {100 + 20 * i, -50 + 30 * j}));
    // The key holds the outline relative to its own corner, so a hundred squares at different
    // places share one group with a hundred origins.
    EXPECT_EQ(builder->groups.size(), 1u);
    auto result = build();
    ASSERT_EQ(result.size(), 2u);

    // Name: hash of the shape key followed by the offset (0, 0). The outline
    // starts at its lowest corner and takes the smaller direction.
    const std::string signature =
        encode_shape_key(true, false, layer, {{0, 0}, {0, 4}, {4, 4}, {4, 0}}, nullptr) + big_endian(0) + big_endian(0);
    // Sixteen digits and the terminating zero. The zero padding in the format gives the name the
    // same length for every hash value.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv(signature)));
    const std::string name = std::string("_ZELPHANE_COMPACT_") + hex;
    ASSERT_TRUE(result.contains(name));
    const Component& composite = *result.at(name);
    ASSERT_EQ(composite.structures.at(layer).size(), 1u);
    // The cast proves that the box is still a Rectangle after grouping and was not turned into a
    // general polygon.
    const auto* rectangle = dynamic_cast<const Rectangle*>(composite.structures.at(layer)[0].get());
    ASSERT_NE(rectangle, nullptr);
    ErrorHandler scratch;
    // The composite cell holds its shape at the origin, and the position (100, -50) of the first
    // square is carried by the reference. Cells at different places can share a composite for this
    // reason.
    EXPECT_EQ(rectangle->bounds(settings, scratch), (Bounds{{0, 0}, {4, 4}}));
    EXPECT_EQ(placed(*result.at("TOP")), (std::vector<Placed>{{name, 100, -50, 10, 10, 20, 30}}));
    // Uses operator[], which yields an empty list when the layer has no entry; at() would throw in
    // that case.
    EXPECT_TRUE(result.at("TOP")->structures[layer].empty());
}

TEST_F(CompactionTest, CompositeCellsAreSharedByEqualUnitCells) {
    make();
    builder->begin_cell("A");
    builder->begin_cell("B");
    builder->begin_cell("C");
    for (uint64_t cell : {0, 1}) {
        // A square and a triangle on one 4 x 4 pitch: one unit cell holding both.
        for (int64_t j = 0; j < 4; ++j)
            for (int64_t i = 0; i < 4; ++i) {
                // Two groups per cell, one of squares and one of triangles, both 4 x 4 with pitch
                // 10. Equal lattices are joined: the unit cell holds the square at (0, 0) and the
                // triangle at (5, 0), and one reference places both.
                ASSERT_TRUE(square(cell, {10 * i, 10 * j}));
                ASSERT_TRUE(area(cell, {{10 * i + 5, 10 * j}, {10 * i + 7, 10 * j}, {10 * i + 5, 10 * j + 3}}));
            }
    }
    // Cell C: the square alone on two pitches: two placements of one
    // composite cell holding just the square.
    for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(square(2, {10 * i, 0}));
    for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(square(2, {20 * i, 100}));
    auto result = build();

    ASSERT_EQ(result.at("A")->references.size(), 1u);
    ASSERT_EQ(result.at("B")->references.size(), 1u);
    const auto& shared = result.at("A")->references[0]->component;
    // Compares pointers: A and B must refer to one and the same component, not to two equal
    // copies.
    EXPECT_EQ(shared, result.at("B")->references[0]->component);
    EXPECT_EQ(shared->structures.at(layer).size(), 2u);
    EXPECT_EQ(placed(*result.at("A")), (std::vector<Placed>{{shared->name, 0, 0, 4, 4, 10, 10}}));
    ASSERT_EQ(result.at("C")->references.size(), 2u);
    const auto& single = result.at("C")->references[0]->component;
    EXPECT_EQ(placed(*result.at("C")),
              (std::vector<Placed>{{single->name, 0, 0, 4, 1, 10, 0}, {single->name, 0, 100, 4, 1, 20, 0}}));
    EXPECT_NE(single, shared);
    EXPECT_EQ(single->structures.at(layer).size(), 1u);
    // One composite for the square with the triangle and one for the square alone. With A, B and C
    // that makes the five cells checked next.
    EXPECT_EQ(builder->composite_cells.size(), 2u);
    EXPECT_EQ(result.size(), 5u);
}

// A cell with more shape lattices than one collection holds places one
// composite cell per batch; the flattened squares stay where they were.
TEST_F(CompactionTest, CompositeCollectionsAreFlushedInBatches) {
    make();
    builder->begin_cell("TOP");
    // 4097 clusters of 2 x 2 squares far apart, all with the same pitch.
    for (int64_t k = 0; k < 4097; ++k)
        for (int64_t j = 0; j < 2; ++j)
            for (int64_t i = 0; i < 2; ++i) ASSERT_TRUE(square(0, {1000 * k + 10 * i, 1000 * k + 10 * j}));
    auto result = build();
    const Component& top = *result.at("TOP");
    ASSERT_EQ(top.references.size(), 2u);
    std::vector<size_t> sizes;
    for (const auto& r : top.references) {
        EXPECT_EQ(r->repetition.columns, 2u);
        EXPECT_EQ(r->repetition.rows, 2u);
        sizes.push_back(r->component->structures.at(layer).size());
    }
    std::sort(sizes.begin(), sizes.end());
    // 4097 lattices are 4096 in a full batch and one in the batch left at the end. Forgetting to
    // place that last one would lose four squares.
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 4096}));
    ErrorHandler scratch;
    EXPECT_EQ(top.get_polygons(true, layer, -1, {}, settings, scratch).size(), 4097u * 4u);
    // The last cluster starts at 4096 * 1000; its second square begins 10 further on and is 4
    // wide, hence the 14.
    EXPECT_EQ(top.bounds(false, false, settings, scratch), (Bounds{{0, 0}, {4096 * 1000 + 14, 4096 * 1000 + 14}}));
}

TEST_F(CompactionTest, CompositeNameAvoidsCellNames) {
    make();
    builder->begin_cell("TOP");
    for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(square(0, {10 * i, 0}));
    auto first = build();
    std::string name;
    // The result has TOP and one composite cell, so whatever is not TOP is the generated name.
    for (const auto& [n, c] : first)
        if (n != "TOP") name = n;
    // 18 characters of prefix and 16 hexadecimal digits.
    ASSERT_EQ(name.size(), 18u + 16u);

    // The same file with a cell already called that name.
    make();
    builder->begin_cell("TOP");
    // The hash depends on the shape alone, so the same squares lead to the same name again, which
    // is now taken by a cell of the layout.
    builder->begin_cell(name);
    for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(square(0, {10 * i, 0}));
    auto second = build();
    // The generated cell gives way and takes a suffix, while the layout's own cell keeps its name
    // and stays empty. Without this, one of the two would replace the other in the result, which
    // is keyed by name.
    EXPECT_TRUE(second.contains(name + "_1"));
    EXPECT_TRUE(second.at(name)->references.empty());
}

TEST_F(CompactionTest, ShapesGroupByOutlineLayerAndProperties) {
    make();
    builder->begin_cell("TOP");
    // One square listed clockwise and counter-clockwise from other corners.
    ASSERT_TRUE(area(0, {{0, 0}, {0, 5}, {5, 5}, {5, 0}}));
    // The square above runs clockwise from its lower left corner, this one counter-clockwise from
    // its upper right. Both reduce to the same outline from the lowest corner and share group 0.
    ASSERT_TRUE(area(0, {{25, 25}, {20, 25}, {20, 20}, {25, 20}}));
    // Same outline size as before, but properties here and another layer on the next line each
    // open a group of their own.
    ASSERT_TRUE(area(0, {{40, 40}, {45, 40}, {45, 45}, {40, 45}}, false, layer, tagged("p")));
    ASSERT_TRUE(area(0, {{40, 40}, {45, 40}, {45, 45}, {40, 45}}, false, Layer{2, 0}));
    // An OASIS circle, and a polygon a circle of that radius would draw: it
    // stays a polygon, grouped with its moved copy.
    ASSERT_TRUE(builder->add_circle(0, layer, {0, 100}, 50, {}, nullptr, 0));
    // 64 points on a circle of radius 50 around (200, 0), rounded to integers. The copy below lies
    // 300 higher, a whole number, so its rounded outline is the same one moved.
    Contour ring;
    for (int k = 0; k < 64; ++k)
        ring.push_back({llround(200 + 50 * std::cos(k * 2 * M_PI / 64)), llround(50 * std::sin(k * 2 * M_PI / 64))});
    Contour moved = ring;
    for (Point& p : moved) p[1] += 300;
    ASSERT_TRUE(area(0, ring));
    ASSERT_TRUE(area(0, moved));
    ASSERT_EQ(builder->groups.size(), 5u);
    // In order of arrival: the two plain squares, the tagged one, the one on the other layer, the
    // circle, and the two rings. The indices 3 and 4 below rely on this order.
    EXPECT_EQ(builder->group_origin_counts, (std::vector<uint64_t>{2, 1, 1, 1, 2}));
    const auto& circle = std::get<ShapeKey>(builder->groups[3].key);
    EXPECT_TRUE(circle.is_circle);
    // A circle's key has a single point with the radius as its x. The centre is the origin of the
    // item, so circles of equal radius group wherever they lie.
    EXPECT_EQ(circle.contour, (Contour{{50, 0}}));
    const auto& outline = std::get<ShapeKey>(builder->groups[4].key);
    EXPECT_FALSE(outline.is_circle);
    EXPECT_EQ(outline.contour.size(), 64u);

    // Leftovers become structures at their places, with their own properties;
    // the outlines with the vertices they were read with (counter-clockwise
    // already).
    auto result = build();
    const Component& top = *result.at("TOP");
    // No group has the four origins that a lattice needs, so no composite cell is made.
    EXPECT_TRUE(top.references.empty());
    const auto& shapes = top.structures.at(layer);
    // Two squares, the tagged square, the circle and two rings, in group order. The fixed indices
    // 2 to 5 used below depend on it.
    ASSERT_EQ(shapes.size(), 6u);
    ASSERT_EQ(top.structures.at(Layer{2, 0}).size(), 1u);
    const auto* circle_structure = dynamic_cast<const Circle*>(shapes[3].get());
    ASSERT_NE(circle_structure, nullptr);
    ErrorHandler scratch;
    // Centre (0, 100) and radius 50: the leftover circle is back at its own place.
    EXPECT_EQ(circle_structure->bounds(settings, scratch), (Bounds{{-50, 50}, {50, 150}}));
    ASSERT_TRUE(shapes[2]->properties());
    EXPECT_EQ(*shapes[2]->properties(), *tagged("p"));
    auto lexicographic = [](const Point& a, const Point& b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); };
    // Rotates an outline to begin at its smallest vertex. Two outlines then compare equal
    // whichever vertex they start from, but a reversed direction still shows as a difference.
    auto from_least = [&](Contour c) {
        std::rotate(c.begin(), std::min_element(c.begin(), c.end(), lexicographic), c.end());
        return c;
    };
    for (size_t index : {4, 5}) {
        const auto* polygon = dynamic_cast<const Polygon*>(shapes[index].get());
        ASSERT_NE(polygon, nullptr);
        EXPECT_EQ(from_least(polygon->vertices()), from_least(index == 4 ? ring : moved));
    }
}

TEST_F(CompactionTest, CircleArraysKeepTheirCircles) {
    for (uint64_t budget : {uint64_t{0}, spill_everything}) {
        make(true, budget);
        builder->begin_cell("TOP");
        // Three columns 40 apart and two rows 25 apart: six circles given as one repetition. They
        // must come back as one 3 x 2 array, whether the origins stay in memory or spill.
        LayoutRepetition grid;
        grid.kind = LayoutRepetition::lattice;
        grid.columns = 3;
        grid.rows = 2;
        grid.column_step = {40, 0};
        grid.row_step = {0, 25};
        ASSERT_TRUE(builder->add_circle(0, layer, {5, 6}, 10, grid, nullptr, 0));
        auto result = build();
        const Component& top = *result.at("TOP");
        ASSERT_EQ(top.references.size(), 1u);
        const Reference& r = *top.references[0];
        EXPECT_EQ(placed(top), (std::vector<Placed>{{r.component->name, 5, 6, 3, 2, 40, 25}}));
        ASSERT_EQ(r.component->structures.at(layer).size(), 1u);
        const auto* circle = dynamic_cast<const Circle*>(r.component->structures.at(layer)[0].get());
        ASSERT_NE(circle, nullptr);
        ErrorHandler scratch;
        // The circle in the composite cell is centred on (0, 0); its centre (5, 6) has become the
        // origin of the reference.
        EXPECT_EQ(circle->bounds(settings, scratch), (Bounds{{-10, -10}, {10, 10}}));
    }
}

// --- flattened geometry is unchanged -------------------------------------------

// Every polygon of the flattened hierarchy, as its sorted vertices and area.
using Flat = std::multiset<std::pair<std::vector<std::pair<int64_t, int64_t>>, Int128>>;

// Makes two hierarchies comparable by shape alone, however they are split into cells. A multiset
// is needed because coincident copies are legal, and losing one of them must count as a change.
Flat flattened(const Component& top, const Settings& settings) {
    ErrorHandler errors;
    Flat result;
    for (const Layer& on : {layer, Layer{2, 0}}) {
        for (Polygon& p : top.get_polygons(true, on, -1, {}, settings, errors)) {
            std::vector<std::pair<int64_t, int64_t>> vertices;
            for (const Point& v : p.vertices()) vertices.emplace_back(v[0], v[1]);
            // Sorting removes the start vertex and the direction, but it also removes the order of
            // the outline. The area is stored next to the vertices to tell apart different
            // outlines through the same points.
            std::sort(vertices.begin(), vertices.end());
            // Appended after sorting so that it stays last; it keeps equal outlines on different
            // layers from being taken for each other.
            vertices.emplace_back(on.layer, -1);
            result.emplace(std::move(vertices), p.area());
        }
    }
    EXPECT_TRUE(errors.ok()) << errors.message;
    return result;
}

TEST_F(CompactionTest, CompactionNeverChangesTheFlattenedGeometry) {
    uint64_t arrays = 0;
    // Six seeds on the unit grid, then six on a grid that snaps the shapes
    // as they arrive.
    for (unsigned run = 0; run < 12; ++run) {
        // Runs 0 to 5 use seeds 1 to 6, and runs 6 to 11 use the same seeds on a grid of 2.
        const unsigned seed = run % 6 + 1;
        const int64_t grid = run < 6 ? 1 : 2;
        settings.grid = grid;
        std::mt19937_64 random(seed);
        // Gives a value from 0 to n - 1; n must be positive. The number and order of calls decide
        // all later values, so adding a call changes the layout that each seed stands for.
        auto pick = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
        // The same events for every mode: regular arrays with holes, stray
        // copies, repeated positions, shapes on two layers, a placed cell.
        struct Event {
            // 0 places SUB, 1 is a square of side 4, 2 a triangle, and 3 a square of side 2 on the
            // second layer.
            int kind;
            Point at;
            uint64_t cell;
        };
        std::vector<Event> events;
        for (int block = 0; block < 6; ++block) {
            const int kind = static_cast<int>(pick(4));
            // Placements of SUB go only into TOP. If they could land in cell 1, SUB would contain
            // itself and the flattening would meet a cycle.
            const uint64_t cell = kind != 0 && pick(3) == 0 ? 1 : 0;
            const Point base{pick(200) - 100, pick(200) - 100};
            // Steps are 1 to 12, so some copies overlap or touch; a block has at most 6 x 5 items.
            // About one in eight is then left out, which leaves holes for the lattice search to
            // work around.
            const int64_t dx = 1 + pick(12), dy = 1 + pick(12), columns = 1 + pick(6), rows = 1 + pick(5);
            for (int64_t j = 0; j < rows; ++j)
                for (int64_t i = 0; i < columns; ++i)
                    if (pick(8) != 0) events.push_back({kind, {base[0] + i * dx, base[1] + j * dy}, cell});
            for (int stray = pick(4); stray > 0; --stray) events.push_back({kind, {pick(300), pick(300)}, cell});
        }
        // After shuffling, items of different groups arrive interleaved, and no group arrives in
        // lattice order.
        std::shuffle(events.begin(), events.end(), random);

        std::optional<Flat> reference;
        // What the in-memory compaction placed, for the spilled runs to match.
        std::optional<std::pair<std::vector<Placed>, std::vector<Placed>>> in_memory;
        // The order of this list matters. The uncompacted load comes first and sets the reference
        // geometry, the in-memory compaction comes second and sets the expected references, and
        // budgets of 20 origins and one origin are measured against both.
        for (uint64_t budget : {uint64_t{1}, uint64_t{0}, uint64_t{16 * 20}, spill_everything}) {
            // budget 1: no compaction at all.
            make(budget != 1, budget == 1 ? 0 : budget);
            builder->begin_cell("TOP");
            builder->begin_cell("SUB");
            ASSERT_TRUE(square(1, {0, 0}, 2, Layer{2, 0}));
            ASSERT_TRUE(area(1, {{0, 0}, {3, 0}, {0, 1}}));
            for (const Event& e : events) {
                const int64_t x = e.at[0], y = e.at[1];
                switch (e.kind) {
                    case 0: ASSERT_TRUE(place(e.cell, "SUB", e.at)); break;
                    case 1: ASSERT_TRUE(square(e.cell, e.at, 4)); break;
                    case 2: ASSERT_TRUE(area(e.cell, {{x, y}, {x + 3, y + 1}, {x, y + 2}})); break;
                    default: ASSERT_TRUE(square(e.cell, e.at, 2, Layer{2, 0})); break;
                }
            }
            // Certain only for the smallest budget: the two shapes of SUB alone exceed it. Whether
            // 20 origins are exceeded depends on the random layout.
            if (budget == spill_everything) EXPECT_NE(builder->spill_file, nullptr);
            auto result = build();
            for (const auto& r : result.at("TOP")->references) arrays += r->repetition.size() > 1 ? 1 : 0;
            if (budget != 1) {
                // The references are compared as well as the geometry. Spilling must find the very
                // same arrays, including the composite cell names, not just an equivalent split.
                auto references = std::make_pair(placed(*result.at("TOP")), placed(*result.at("SUB")));
                if (!in_memory)
                    in_memory = std::move(references);
                else
                    EXPECT_EQ(references, *in_memory) << "seed " << seed << " budget " << budget;
            }
            auto geometry = flattened(*result.at("TOP"), settings);
            if (!reference)
                reference = std::move(geometry);
            else
                EXPECT_EQ(geometry, *reference) << "seed " << seed << " budget " << budget << " grid " << grid;
        }
    }
    // The inputs did give the compaction arrays to find.
    EXPECT_GT(arrays, 20u);
}

// Repeated outlines of many vertices (a ring as a circle draws it, and a
// zigzag) group like their copies given one by one, on a lattice or at
// listed places, and flatten to what the load without compaction gives.
TEST_F(CompactionTest, RepeatedLongOutlinesGroupLikeTheirCopies) {
    Contour ring, zigzag;
    for (int k = 0; k < 64; ++k)
        ring.push_back({llround(30 * std::cos(k * 2 * M_PI / 64)), llround(30 * std::sin(k * 2 * M_PI / 64))});
    // Twenty points from x = 0 to 76, alternating between y = 0 and 3; the two points after the
    // loop close the outline along y = 10.
    for (int64_t k = 0; k < 20; ++k) zigzag.push_back({4 * k, k % 2 == 0 ? 0 : 3});
    zigzag.push_back({76, 10});
    zigzag.push_back({0, 10});
    LayoutRepetition lattice;
    lattice.kind = LayoutRepetition::lattice;
    lattice.columns = 12;
    lattice.rows = 9;
    lattice.column_step = {100, 0};
    // Each row is shifted by 6, so the copies lie at (100 * i + 6 * j, 80 * j) and the lattice is
    // not aligned with the axes.
    lattice.row_step = {6, 80};
    LayoutRepetition listed;
    listed.kind = LayoutRepetition::explicit_offsets;
    // The offset (0, 0) occurs twice on purpose for the counts below: a repeated position is an
    // instance of its own. All steps and offsets are even, so copies also move by whole steps when
    // the grid is 2.
    listed.offsets = {{0, 0}, {500, 2}, {-300, 700}, {0, 0}, {1000, 1000}};
    for (const int64_t grid : {int64_t{1}, int64_t{2}}) {
        settings.grid = grid;
        std::optional<Flat> expected;
        // Compaction off, then on, in memory and spilled, then the copies
        // one by one.
        for (int mode = 0; mode < 4; ++mode) {
            // Mode 0 is without compaction, 1 in memory, 2 spilled, and 3 in memory again with
            // every copy given separately.
            make(mode != 0, mode == 2 ? spill_everything : 0);
            builder->begin_cell("TOP");
            for (const LayoutRepetition& repetition : {lattice, listed})
                for (const Contour* outline : {&ring, &zigzag}) {
                    if (mode < 3) {
                        std::vector<Point> points = *outline;
                        ASSERT_TRUE(builder->add_area(0, false, layer, points, repetition, nullptr, 0));
                        continue;
                    }
                    // For the listed repetition this already is the full list. For the lattice it
                    // is empty and gets the 108 positions worked out by hand.
                    std::vector<Point> offsets = repetition.offsets;
                    if (repetition.kind == LayoutRepetition::lattice)
                        for (int64_t i = 0; i < 12; ++i)
                            for (int64_t j = 0; j < 9; ++j) offsets.push_back({100 * i + 6 * j, 80 * j});
                    for (const Point& offset : offsets) {
                        std::vector<Point> points = *outline;
                        for (Point& p : points) p = {p[0] + offset[0], p[1] + offset[1]};
                        ASSERT_TRUE(area(0, points));
                    }
                }
            if (mode != 0) {
                // One group per outline.
                EXPECT_EQ(builder->groups.size(), 2u) << mode;
                // The lattice and the list of one outline land in the same group: 12 * 9 + 5 = 113
                // origins, 226 for both outlines. The flattened result must have as many polygons.
                EXPECT_EQ(std::accumulate(builder->group_origin_counts.begin(), builder->group_origin_counts.end(),
                                          uint64_t{0}),
                          2u * (12 * 9 + 5))
                    << mode;
            }
            auto result = build();
            auto geometry = flattened(*result.at("TOP"), settings);
            EXPECT_EQ(geometry.size(), 2u * (12 * 9 + 5)) << mode;
            if (!expected)
                expected = std::move(geometry);
            else
                EXPECT_EQ(geometry, *expected) << "mode " << mode << " grid " << grid;
        }
    }
}

// --- spilling ----------------------------------------------------------------

TEST_F(CompactionTest, OriginsBeyondOneMebibyteGoToTheSpillFile) {
    ScratchDirectory dir("zelk_compact_spill");
    // Budget 0 leaves the builder's own limit in force, which is the one under test here.
    make(true, 0, dir.path.string());
    builder->begin_cell("TOP");
    builder->begin_cell("A");
    builder->begin_cell("B");
    // 200 x 200 placements of A, then a row of B: 65,536 origins fit.
    for (int64_t j = 0; j < 200; ++j)
        for (int64_t i = 0; i < 200; ++i) ASSERT_TRUE(place(0, "A", {3 * i, 5 * j}));
    for (int64_t i = 0; i < 25536; ++i) ASSERT_TRUE(place(0, "B", {i, -7}));
    // 40,000 + 25,536 = 65,536 origins of 16 bytes are exactly 2^20. Reaching the limit is still
    // allowed; only going beyond it starts the file.
    EXPECT_EQ(builder->buffered_origin_bytes, uint64_t{1} << 20);
    EXPECT_EQ(builder->spill_file, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));

    // One origin too many: all buffered origins and this one are written, which gives 65,537
    // records and an empty buffer.
    ASSERT_TRUE(place(0, "B", {25536, -7}));
    ASSERT_NE(builder->spill_file, nullptr);
    EXPECT_EQ(builder->spill_record_count, 65537u);
    EXPECT_EQ(builder->buffered_origin_bytes, 0u);
    EXPECT_TRUE(builder->groups[0].origins.empty());
    // Open without a name: a load killed now leaves nothing behind.
    EXPECT_EQ(files_held_in(dir.path), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    struct stat info {};
    // The file has no name in the directory, so its mode can only be read through the open
    // descriptor. 0600 lets nobody but the owner read the layout data.
    ASSERT_EQ(::fstat(::fileno(builder->spill_file.get()), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The buffered origins went first, group by group, in arrival order.
    std::FILE* file = builder->spill_file.get();
    // Records may still sit in the stdio buffer. C also requires a flush or a seek between writing
    // to a stream and reading from it.
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(std::fseek(file, 0, SEEK_SET), 0);
    std::vector<SpillRecord> records(65537);
    ASSERT_EQ(std::fread(records.data(), sizeof(SpillRecord), records.size(), file), records.size());
    EXPECT_EQ(std::count_if(records.begin(), records.begin() + 40000, [](const auto& r) { return r.group == 0; }),
              40000);
    // Records 0 to 39,999 belong to A, so the next one is the first of B.
    EXPECT_EQ(records[40000].group, 1u);
    EXPECT_EQ(records[1].x, 3);
    // The origin that crossed the limit comes last, after everything that was buffered before it.
    EXPECT_EQ(records.back().x, 25536);
    // This is the builder's own stream. It is moved back to the end, where the builder left it,
    // before the build goes on.
    ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);

    auto result = build();
    EXPECT_EQ(placed(*result.at("TOP")),
              (std::vector<Placed>{{"A", 0, 0, 200, 200, 3, 5}, {"B", 0, -7, 25537, 1, 1, 0}}));
    EXPECT_EQ(builder->spill_file, nullptr);
    EXPECT_EQ(files_held_in(dir.path), 0u);
}

TEST_F(CompactionTest, SpillFileFailuresAreReportedAndCleanedUp) {
    ScratchDirectory dir("zelk_compact_spill_fail");
    // No such folder.
    make(true, spill_everything, (dir.path / "absent").string());
    builder->begin_cell("TOP");
    // The first origin fits in memory, so the missing folder goes unnoticed. The second needs the
    // file, and that call has to fail.
    ASSERT_TRUE(square(0, {0, 0}));
    EXPECT_FALSE(square(0, {10, 0}));
    EXPECT_EQ(errors.message, "Unable to create compact-layout spill file: No such file or directory");

    // A spill file cut short before it is read back.
    make(true, spill_everything, dir.path.string());
    builder->begin_cell("TOP");
    for (int64_t i = 0; i < 8; ++i) ASSERT_TRUE(square(0, {10 * i, 0}));
    // Buffered records must reach the file before it is cut. Written afterwards, they would make
    // it longer again and hide the damage.
    ASSERT_EQ(std::fflush(builder->spill_file.get()), 0);
    // Five of the eight records remain, so reading the expected eight back comes up short.
    ASSERT_EQ(::ftruncate(::fileno(builder->spill_file.get()), 5 * sizeof(SpillRecord)), 0);
    // A failed build returns no cells at all rather than a partial layout, and it also has to drop
    // the file.
    EXPECT_TRUE(build_components(*builder).empty());
    EXPECT_EQ(errors.message, "compact spill sort: unable to read sort input");
    EXPECT_EQ(builder->spill_file, nullptr);
    EXPECT_EQ(files_held_in(dir.path), 0u);

    // A placement origin that cannot be scaled, met while compacting.
    make(true, spill_everything, dir.path.string());
    ASSERT_TRUE(builder->set_units(Rational{2, 1}));
    builder->begin_cell("TOP");
    builder->begin_cell("C");
    // Placing succeeds even for the last origin, because grouped origins are stored unscaled.
    // Doubling the largest int64_t overflows only when the build scales them, so the error
    // surfaces there.
    for (int64_t x : {int64_t{0}, int64_t{1}, int64_t{2}, std::numeric_limits<int64_t>::max()}) ASSERT_TRUE(place(0, "C", {x, 0}));
    EXPECT_TRUE(build_components(*builder).empty());
    EXPECT_FALSE(errors.ok());
    // rfind() with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(errors.message.rfind("GDSII SREF coordinate", 0), 0u) << errors.message;
    EXPECT_EQ(files_held_in(dir.path), 0u);

    // An import abandoned before building.
    make(true, spill_everything, dir.path.string());
    builder->begin_cell("TOP");
    for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(square(0, {10 * i, 0}));
    EXPECT_EQ(files_held_in(dir.path), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    // Destroying the builder closes the stream. As the file has no name, that also frees its
    // storage.
    builder.reset();
    EXPECT_EQ(files_held_in(dir.path), 0u);
}

// Every cell of a build in name order, with its references and structures
// each in the order built.
std::vector<std::string> described(const std::unordered_map<std::string, std::shared_ptr<Component>>& result,
                                   const Settings& settings) {
    // Hash map order is unspecified, so the cells are sorted by name. References and structures
    // are not sorted: for this comparison a different order counts as a different build.
    std::map<std::string, std::shared_ptr<Component>> sorted(result.begin(), result.end());
    std::vector<std::string> lines;
    ErrorHandler errors;
    for (const auto& [name, component] : sorted) {
        lines.push_back("cell " + name);
        for (const auto& r : component->references)
            lines.push_back("ref " + r->component->name + " " + std::to_string(r->origin[0]) + "," +
                            std::to_string(r->origin[1]) + " " + std::to_string(r->repetition.columns) + "x" +
                            std::to_string(r->repetition.rows) + " " + std::to_string(r->repetition.spacing[0]) +
                            "," + std::to_string(r->repetition.spacing[1]));
        for (const auto& [on, structures] : component->structures)
            for (const auto& structure : structures) {
                // The dynamic type is part of the line because a rectangle and a polygon with the
                // same corners would otherwise read alike. Type names vary between compilers, but
                // both texts compared come from one run.
                std::string line = std::to_string(on.layer) + " " + typeid(*structure).name();
                const Polygon outline = structure->to_polygon(settings, errors);
                for (const Point& v : outline.vertices())
                    line += " " + std::to_string(v[0]) + "," + std::to_string(v[1]);
                lines.push_back(std::move(line));
            }
    }
    EXPECT_TRUE(errors.ok()) << errors.message;
    return lines;
}

// A lattice of repeated shapes or paths reaches the compaction as its steps
// once origins spill; the build equals that of the same instances given one
// by one as offsets, whatever else the group holds.
struct ShapeLatticeCase {
    const char* name;
    uint32_t columns, rows;
    Point column_step, row_step;
    // Whole-number factor from file units to database units, passed to set_units().
    int64_t scale;
    // Instances of the same shape given alone, before and after the lattice.
    std::vector<Point> strays;
    // Adds a further lattice of the same shapes with column step (11, 0), starting at (3, 500), so
    // one group has to hold two lattices.
    bool second_lattice;
    // Whether the lattice stays whole rather than origin by origin.
    bool kept;
};

class ShapeLattices : public CompactionTest, public ::testing::WithParamInterface<ShapeLatticeCase> {};

// `kept` follows the number of instances: 8 x 8 = 64 are stored one by one, whereas 100 in a
// single row or column stay a lattice. Steps that are swapped, negative or slanted do not prevent
// this, and neither does a zero column step, where two columns coincide and each position is used
// twice.
const ShapeLatticeCase shape_lattice_cases[] = {
    {"grid", 40, 30, {7, 0}, {0, 5}, 1, {}, false, true},
    {"swapped_steps", 40, 30, {0, 5}, {7, 0}, 1, {}, false, true},
    {"negative_steps", 40, 30, {-7, 0}, {0, -5}, 1, {}, false, true},
    {"scaled", 40, 30, {7, 0}, {0, 5}, 3, {}, false, true},
    {"one_row", 100, 1, {7, 0}, {0, 5}, 1, {}, false, true},
    {"one_column", 1, 100, {7, 0}, {0, -5}, 1, {}, false, true},
    {"one_row_upward", 100, 1, {0, 5}, {7, 0}, 1, {}, false, true},
    {"slanted", 40, 30, {7, 2}, {0, 5}, 1, {}, false, true},
    {"coincident_columns", 2, 100, {0, 0}, {0, 5}, 1, {}, false, true},
    {"with_strays", 40, 30, {7, 0}, {0, 5}, 1, {{-50, 0}, {14, 10}, {280, 0}, {1000, 1000}}, false, true},
    {"two_lattices", 40, 30, {7, 0}, {0, 5}, 1, {}, true, true},
    {"too_small", 8, 8, {7, 0}, {0, 5}, 1, {}, false, false},
};

TEST_P(ShapeLattices, BuildLikeTheirInstancesOneByOne) {
    const ShapeLatticeCase& c = GetParam();
    LayoutRepetition lattice;
    lattice.kind = LayoutRepetition::lattice;
    lattice.columns = c.columns;
    lattice.rows = c.rows;
    lattice.column_step = c.column_step;
    lattice.row_step = c.row_step;
    LayoutRepetition offsets;
    offsets.kind = LayoutRepetition::explicit_offsets;
    // Columns run outside and rows inside, so instance k is in column k / rows and row k % rows;
    // the second lattice below relies on it. The products are computed in int64_t, as the steps
    // are, so negative steps come out right.
    for (uint32_t i = 0; i < c.columns; ++i)
        for (uint32_t j = 0; j < c.rows; ++j)
            offsets.offsets.push_back({i * c.column_step[0] + j * c.row_step[0], i * c.column_step[1] + j * c.row_step[1]});
    const LayoutRepetition second = [&] {
        LayoutRepetition r = lattice;
        r.column_step = {11, 0};
        return r;
    }();

    // The default budget, one origin, and 700 origins. The last is exceeded partway through a 40 x
    // 30 repetition given as offsets, which mixes buffered and spilled origins.
    for (uint64_t budget : {uint64_t{0}, spill_everything, uint64_t{16 * 700}}) {
        std::optional<std::vector<std::string>> expected;
        // The explicit offsets go first and provide the expected text; the lattice is then
        // measured against them under the same budget.
        for (const LayoutRepetition* repetition : {&offsets, &lattice}) {
            make(true, budget);
            ASSERT_TRUE(builder->set_units(Rational{c.scale, 1}));
            builder->begin_cell("TOP");
            // Adds a triangle, a box on the second layer and a path, all with the same repetition,
            // so each call feeds three groups. The && stops at the first one refused.
            auto shapes = [&](const LayoutRepetition& r, Point at) {
                std::vector<Point> triangle{{at[0], at[1]}, {at[0] + 3, at[1] + 1}, {at[0], at[1] + 2}};
                std::vector<Point> box{{at[0], at[1]}, {at[0] + 4, at[1]}, {at[0] + 4, at[1] + 3}, {at[0], at[1] + 3}};
                const std::vector<Point> spine{{at[0], at[1]}, {at[0] + 6, at[1]}, {at[0] + 6, at[1] + 4}};
                return builder->add_area(0, false, layer, triangle, r, nullptr, 0) &&
                       builder->add_area(0, true, Layer{2, 0}, box, r, nullptr, 0) &&
                       builder->add_path(0, layer, spine, 2, true, 0, 0, 0, r, nullptr, 0);
            };
            // Strays with even index come before the lattice and those with odd index after it, so
            // a group sees single origins on both sides of the lattice.
            for (size_t k = 0; k < c.strays.size(); k += 2) ASSERT_TRUE(shapes({}, c.strays[k]));
            ASSERT_TRUE(shapes(*repetition, {1, 2}));
            // For the offsets, x is replaced by 11 times the column number: with 30 rows, instance
            // 65 is in column 2 and row 5 and moves to (22, 25). This equals `second` only because
            // the row step has no x part in the case that uses it.
            if (c.second_lattice) ASSERT_TRUE(shapes(repetition == &lattice ? second : [&] {
                LayoutRepetition r = offsets;
                for (uint32_t k = 0; k < r.offsets.size(); ++k) r.offsets[k][0] = (k / c.rows) * 11;
                return r;
            }(), {3, 500}));
            for (size_t k = 1; k < c.strays.size(); k += 2) ASSERT_TRUE(shapes({}, c.strays[k]));
            // Three shapes keep one lattice each, or two each with the second repetition, hence 3
            // or 6. A repetition that is too small leaves none.
            if (repetition == &lattice && budget == spill_everything)
                EXPECT_EQ(builder->origin_lattices.size(), c.kept ? (c.second_lattice ? 6u : 3u) : 0u);
            auto result = build();
            std::vector<std::string> lines = described(result, settings);
            if (!expected)
                expected = std::move(lines);
            else
                EXPECT_EQ(lines, *expected) << "budget " << budget;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShapeLattices, ::testing::ValuesIn(shape_lattice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Provisional names that turn out to name one cell merge their groups,
// whether the origins are still in memory or already in the spill file.
TEST_F(CompactionTest, GroupsMergeWhenFinalNamesMakeThemEqual) {
    for (uint64_t budget : {uint64_t{0}, spill_everything}) {
        make(true, budget);
        builder->begin_cell("TOP");
        // The cell is begun under a provisional name, and TOP places it under two such names.
        // finish() maps both to C, so this cell becomes C.
        builder->begin_cell("#2");
        // Group 0 gets x = 0 and 20, group 1 gets 10 and 30. Neither has enough origins for an
        // array by itself.
        for (int64_t x : {0, 20}) ASSERT_TRUE(place(0, "#1", {x, 0}));
        for (int64_t x : {10, 30}) ASSERT_TRUE(place(0, "#2", {x, 0}));
        builder->finish({{"#1", "C"}, {"#2", "C"}});
        // TOP now lists group 0 only. Group 1 stays in the tables so that indices remain valid,
        // but it points to group 0 as its representative and its count of 2 has moved there,
        // giving 4 and 0.
        EXPECT_EQ(builder->cells[0].group_indices, std::vector<size_t>{0});
        EXPECT_EQ(builder->group_representative, (std::vector<uint64_t>{0, 0}));
        EXPECT_EQ(builder->group_origin_counts, (std::vector<uint64_t>{4, 0}));
        // Checked only in memory, since with the small budget the origins have left the group's
        // buffer for the file.
        if (budget == 0) EXPECT_EQ(builder->groups[0].origins.size(), 4u);
        EXPECT_FALSE(builder->has_reference_cycle());
        auto result = build();
        // Merged, the origins 0, 10, 20, 30 form one row of four. Had the groups stayed apart,
        // four single references would be left.
        EXPECT_EQ(placed(*result.at("TOP")), (std::vector<Placed>{{"C", 0, 0, 4, 1, 10, 0}})) << budget;
    }
}

}  // namespace
