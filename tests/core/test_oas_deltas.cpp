/*
 * Checks the OASIS delta and point-list codecs byte by byte, then the coordinate steps built on
 * them: xy-mode, translation, and making a list relative before it is written. ListBytes encodes a
 * list behind one lead byte and read_list() skips that byte and decodes the rest, so a list starts
 * at byte 1 and the positions in error messages can be told from a default of zero. Tables of
 * cases drive the parameterised suites. The window suite reads the same bytes through a plain
 * ByteSource and through OasPhysicalInput, and expects equal results. Limits of the 64-bit ranges
 * are tried from both sides throughout.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "layout/LayoutStream.hpp"
#include "layout/OasDeltas.hpp"
#include "layout/OasInput.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasReaderState.hpp"
#include "layout/OasWriterState.hpp"
#include "oas_support.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();
constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

using Points = std::vector<Point>;

Point pt(int64_t x, int64_t y) { return Point{{x, y}}; }

// Builds point-list bytes field by field with the (separately tested) integer
// writers, after one lead byte so that positions are not zero.
struct ListBytes {
    // The count is written as given and need not match the deltas that follow, which lets the
    // failure cases announce more than they supply.
    ListBytes(uint64_t type, uint64_t count) {
        const uint8_t lead = 0xEE;
        out.write_all(&lead, 1, error, "lead");
        write_unsigned(out, type, error, "type");
        write_unsigned(out, count, error, "count");
    }
    ListBytes& one(int64_t d) {
        write_signed(out, d, error, "1-delta");
        return *this;
    }
    // Packs the direction into the low k bits and the magnitude above them. With k = 2, direction
    // 1 and magnitude 3 the integer is 3 * 4 + 1 = 13.
    ListBytes& tagged(unsigned k, uint8_t direction, uint64_t magnitude) {
        write_tagged_unsigned(out, magnitude, k, direction, error, "delta");
        return *this;
    }
    // write_gdelta() picks the form: a delta along one of the eight directions takes one integer,
    // another takes two.
    ListBytes& g(int64_t x, int64_t y) {
        write_gdelta(out, OasDelta{x, y}, error);
        return *this;
    }
    // Returns a copy, so the bytes outlive the temporary ListBytes that the case tables build them
    // from.
    std::vector<uint8_t> data() const { return out.bytes; }

    MemoryOutputStream out;
    ErrorHandler error;
};

struct ListResult {
    bool ok;
    Points points;
    std::string message;
};

// The lead byte has to be consumed first, or it would be read as the list type. Points are
// returned on failure too, because the failure cases check how many were kept.
ListResult read_list(const std::vector<uint8_t>& bytes, bool polygon, Point origin = pt(0, 0),
                     uint64_t max_points = oas_max_points) {
    ByteSource in(bytes);
    ErrorHandler error;
    uint8_t lead = 0;
    in.read_exact(&lead, 1, error, "lead");
    ListResult result;
    result.ok = read_point_list(in, origin, polygon, result.points, error, max_points);
    result.message = error.message;
    return result;
}

// ---------------------------------------------------------------------------
// Deltas

struct DeltaCase {
    const char* name;
    int form;  // 2, 3 or 0 for g-delta
    std::vector<uint8_t> bytes;
    int64_t x;
    int64_t y;
};

// The parameterised tests run as Forms/OasDeltaRead, so the plain tests below can use the same
// suite name.
class OasDeltaRead : public testing::TestWithParam<DeltaCase> {};

TEST_P(OasDeltaRead, GivesTheDirectionAndMagnitude) {
    const DeltaCase& c = GetParam();
    ByteSource in(c.bytes);
    ErrorHandler error;
    OasDelta delta;
    const bool ok = c.form == 2   ? read_2delta(in, delta, error)
                    : c.form == 3 ? read_3delta(in, delta, error)
                                  : read_gdelta(in, delta, error);
    ASSERT_TRUE(ok) << error.message;
    EXPECT_EQ(delta.x, c.x);
    EXPECT_EQ(delta.y, c.y);
    // The reader must stop right behind the delta; one that took a byte too many or too few would
    // misread whatever follows.
    EXPECT_EQ(in.position, c.bytes.size());
}

// A 2-delta keeps its direction in two low bits: 0x14 is 20, so direction 0 and 20 / 4 = 5 east. A
// 3-delta uses three: 0x2D is 45, so direction 5 and 45 / 8 = 5 north-west. In a g-delta bit 0
// chooses the form. 0x26 has it clear, with direction 3 above it and magnitude 2 from bit 4. 0x0F
// has it set, bit 1 makes x negative, the rest gives 3, and y follows as the signed integer 0x02,
// or 1.
INSTANTIATE_TEST_SUITE_P(
    Forms, OasDeltaRead,
    testing::Values(DeltaCase{"TwoEast", 2, {0x14}, 5, 0}, DeltaCase{"TwoNorth", 2, {0x15}, 0, 5},
                    DeltaCase{"TwoWest", 2, {0x16}, -5, 0}, DeltaCase{"TwoSouth", 2, {0x17}, 0, -5},
                    DeltaCase{"ThreeEast", 3, {0x28}, 5, 0}, DeltaCase{"ThreeNorthEast", 3, {0x2C}, 5, 5},
                    DeltaCase{"ThreeNorthWest", 3, {0x2D}, -5, 5}, DeltaCase{"ThreeSouthWest", 3, {0x2E}, -5, -5},
                    DeltaCase{"ThreeSouthEast", 3, {0x2F}, 5, -5}, DeltaCase{"GeneralShort", 0, {0x3E}, 3, -3},
                    DeltaCase{"GeneralShortSouth", 0, {0x26}, 0, -2},
                    DeltaCase{"GeneralLong", 0, {0x0F, 0x02}, -3, 1},
                    DeltaCase{"GeneralLongNegativeY", 0, {0x0D, 0x03}, 3, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasDeltaRead, GeneralDeltaAtTheEndOfInputIsTruncationAtItsPosition) {
    ByteSource in({0x00});
    ErrorHandler error;
    OasDelta delta;
    // A zero byte is a whole delta, magnitude 0 to the east. It moves the position to 1, where the
    // next read finds no input.
    ASSERT_TRUE(read_gdelta(in, delta, error));
    EXPECT_FALSE(read_gdelta(in, delta, error));
    EXPECT_EQ(error.message, "OASIS general delta at byte 1: truncated input");

    ByteSource cut({0x0F});  // the long form without its y
    ErrorHandler second;
    EXPECT_FALSE(read_gdelta(cut, delta, second));
    EXPECT_EQ(second.message, "OASIS general delta y at byte 1: truncated input");
}

TEST(OasDeltaRead, OneDeltasAreSignedIntegers) {
    // The sign is the low bit: 0x03 is 1 with the sign set, 0x14 is 20 / 2 = 10. The same 0x14
    // read as a 2-delta would be 5 east.
    ByteSource in({0x03, 0x14});
    ErrorHandler error;
    int64_t value = 0;
    ASSERT_TRUE(read_1delta(in, value, error));
    EXPECT_EQ(value, -1);
    ASSERT_TRUE(read_1delta(in, value, error));
    EXPECT_EQ(value, 10);
    EXPECT_FALSE(read_1delta(in, value, error));
    EXPECT_EQ(error.message, "OASIS 1-delta at byte 2: truncated input");
}

struct ClassifyCase {
    // The components are big integers because the difference of two 64-bit coordinates, and the
    // values a stream can encode, go beyond int64_t.
    cpp_int x;
    cpp_int y;
    bool octangular;
    int direction;
    uint64_t magnitude;
};

class OasDeltaClassify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(OasDeltaClassify, FindsOctangularDirections) {
    const ClassifyCase& c = GetParam();
    const OasDeltaClass result = classify_delta(OasDelta{c.x, c.y});
    EXPECT_EQ(result.octangular, c.octangular);
    // Direction and magnitude mean something only for an octangular delta, so the zeros in the
    // other rows are not compared.
    if (c.octangular) {
        EXPECT_EQ(result.direction, c.direction);
        EXPECT_EQ(result.magnitude, c.magnitude);
    }
}

// Directions 0 to 3 are east, north, west and south; 4 to 7 are north-east, north-west, south-west
// and south-east. The magnitude of a diagonal is its extent along one axis, so (2, 2) gives 2. A
// delta of 2^64 along x lies on an axis but still counts as not octangular, since its magnitude
// does not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Directions, OasDeltaClassify,
    testing::Values(ClassifyCase{0, 0, true, 0, 0}, ClassifyCase{5, 0, true, 0, 5}, ClassifyCase{-5, 0, true, 2, 5},
                    ClassifyCase{0, 5, true, 1, 5}, ClassifyCase{0, -5, true, 3, 5}, ClassifyCase{2, 2, true, 4, 2},
                    ClassifyCase{-2, 2, true, 5, 2}, ClassifyCase{-2, -2, true, 6, 2},
                    ClassifyCase{2, -2, true, 7, 2}, ClassifyCase{3, 1, false, 0, 0},
                    ClassifyCase{cpp_int(u64_max), -cpp_int(u64_max), true, 7, u64_max},
                    ClassifyCase{cpp_int(1) << 64, 0, false, 0, 0},
                    ClassifyCase{cpp_int(1) << 200, cpp_int(1) << 201, false, 0, 0}));

TEST(OasDeltaWrite, OctangularDeltasTakeTheShortFormAndOthersTwoIntegers) {
    // (3, -3) is direction 7 with magnitude 3, so 3 * 16 + 7 * 2 = 62, or 0x3E. (3, 1) has no such
    // direction: x becomes 3 * 4 + 1 = 13, or 0x0D, and y becomes 1 * 2, or 0x02.
    const std::vector<std::tuple<int64_t, int64_t, std::vector<uint8_t>>> cases{
        {3, -3, {0x3E}}, {0, 0, {0x00}}, {3, 1, {0x0D, 0x02}}, {-3, 1, {0x0F, 0x02}}, {3, -1, {0x0D, 0x03}}};
    for (const auto& [x, y, expected] : cases) {
        MemoryOutputStream out;
        ErrorHandler error;
        ASSERT_TRUE(write_gdelta(out, OasDelta{x, y}, error));
        EXPECT_EQ(out.bytes, expected) << x << "," << y;
        ByteSource in(out.bytes);
        OasDelta back;
        ASSERT_TRUE(read_gdelta(in, back, error));
        EXPECT_EQ(back.x, x);
        EXPECT_EQ(back.y, y);
    }
}

TEST(OasDeltaWrite, MagnitudesOf64BitsAreRefusedAndTheLargestFits) {
    // The cases exceed the range in x, in x along an axis, and in y. The message names byte 1,
    // where the delta starts, for y as well.
    for (const auto& [x, y] : std::vector<std::pair<cpp_int, cpp_int>>{{cpp_int(1) << 64, 1},
                                                                        {cpp_int(1) << 64, 0},
                                                                        {1, -(cpp_int(1) << 64)}}) {
        MemoryOutputStream out;
        const uint8_t lead = 0;
        ErrorHandler error;
        out.write_all(&lead, 1, error, "lead");
        EXPECT_FALSE(write_gdelta(out, OasDelta{x, y}, error));
        EXPECT_EQ(error.message, "OASIS general delta at byte 1: delta magnitude exceeds supported range");
    }
    MemoryOutputStream out;
    ErrorHandler error;
    // The two magnitudes differ so that the two-integer form is used. There x is shifted up by two
    // bits, so the encoded integer needs 66 bits and must not be built in a uint64_t.
    const OasDelta largest{-cpp_int(u64_max), cpp_int(u64_max) - 1};
    ASSERT_TRUE(write_gdelta(out, largest, error));
    ByteSource in(out.bytes);
    OasDelta back;
    ASSERT_TRUE(read_gdelta(in, back, error));
    EXPECT_EQ(back.x, largest.x);
    EXPECT_EQ(back.y, largest.y);
}

// ---------------------------------------------------------------------------
// Point lists

struct ListCase {
    const char* name;
    std::vector<uint8_t> (*bytes)();
    bool polygon;
    Points expected;
};

class OasPointListRead : public testing::TestWithParam<ListCase> {};

TEST_P(OasPointListRead, ExpandsEveryTypeFromTheOrigin) {
    const ListCase& c = GetParam();
    const ListResult result = read_list(c.bytes(), c.polygon);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.points, c.expected);
}

// Types 0 and 1 alternate axes, and a polygon gets one implied last point: after 10 and 5, type 0
// ends at (10, 5) and adds (0, 5), with x from the origin. If that point falls on the origin it is
// left out, so 10 and 0 give three points and an empty list gives one, while repeated explicit
// points stay. Type 5 adds up its deltas first: steps (1, 0), (2, 0), (2, 1) lead to (1, 0), (3,
// 0), (5, 1).
INSTANTIATE_TEST_SUITE_P(
    Types, OasPointListRead,
    testing::Values(
        ListCase{"HorizontalFirstPolygon", [] { return ListBytes(0, 2).one(10).one(5).data(); }, true,
                 {pt(0, 0), pt(10, 0), pt(10, 5), pt(0, 5)}},
        ListCase{"VerticalFirstPolygon", [] { return ListBytes(1, 2).one(10).one(5).data(); }, true,
                 {pt(0, 0), pt(0, 10), pt(5, 10), pt(5, 0)}},
        ListCase{"ImplicitPointOnTheOriginLine", [] { return ListBytes(0, 2).one(10).one(0).data(); }, true,
                 {pt(0, 0), pt(10, 0), pt(10, 0)}},
        ListCase{"ManhattanPathOddCount", [] { return ListBytes(0, 3).one(10).one(5).one(-3).data(); }, false,
                 {pt(0, 0), pt(10, 0), pt(10, 5), pt(7, 5)}},
        ListCase{"EmptyHorizontalPolygon", [] { return ListBytes(0, 0).data(); }, true, {pt(0, 0)}},
        ListCase{"EmptyVerticalPolygon", [] { return ListBytes(1, 0).data(); }, true, {pt(0, 0)}},
        ListCase{"ManhattanPolygon", [] { return ListBytes(2, 3).tagged(2, 0, 4).tagged(2, 1, 3).tagged(2, 2, 4).data(); },
                 true, {pt(0, 0), pt(4, 0), pt(4, 3), pt(0, 3)}},
        ListCase{"OctangularPolygon", [] { return ListBytes(3, 1).tagged(3, 7, 10).data(); }, true,
                 {pt(0, 0), pt(10, -10)}},
        ListCase{"GeneralPolygonAnyClosing", [] { return ListBytes(4, 2).g(3, 1).g(-7, 2).data(); }, true,
                 {pt(0, 0), pt(3, 1), pt(-4, 3)}},
        ListCase{"DoubleDeltas", [] { return ListBytes(5, 3).g(1, 0).g(1, 0).g(0, 1).data(); }, false,
                 {pt(0, 0), pt(1, 0), pt(3, 0), pt(5, 1)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasPointListRead, StartsAtTheGivenOrigin) {
    const ListResult result = read_list(ListBytes(2, 1).tagged(2, 3, 50).data(), false, pt(100, 200));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.points, (Points{pt(100, 200), pt(100, 150)}));
}

struct ListFailure {
    const char* name;
    std::vector<uint8_t> (*bytes)();
    bool polygon;
    std::string message;
    // Counts the origin as well; it is 0 when the list is refused before any point is stored.
    size_t points_kept;
};

class OasPointListFailure : public testing::TestWithParam<ListFailure> {};

TEST_P(OasPointListFailure, NamesTheListAndKeepsThePointsSoFar) {
    const ListFailure& c = GetParam();
    const ListResult result = read_list(c.bytes(), c.polygon);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.points.size(), c.points_kept);
}

// Type, parity and count are rejected before the origin is stored, so those cases keep nothing. A
// broken closing edge shows after the last delta, so all three points remain: east 10 and north 10
// end at (10, 10), and the way back is diagonal. For the count of 2^64 - 1, adding one for the
// origin would wrap to 0, so the bound must be compared without that sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, OasPointListFailure,
    testing::Values(
        ListFailure{"TypeSix", [] { return ListBytes(6, 0).data(); }, false,
                    "OASIS point list at byte 1: invalid point-list type", 0},
        ListFailure{"OddImplicitCount", [] { return ListBytes(0, 3).one(1).one(1).one(1).data(); }, true,
                    "OASIS point list at byte 1: implicit Manhattan polygon count must be even", 0},
        ListFailure{"ManhattanClosingBroken",
                    [] { return ListBytes(2, 2).tagged(2, 0, 10).tagged(2, 1, 10).data(); }, true,
                    "OASIS point list at byte 1: polygon closing delta is not Manhattan", 3},
        ListFailure{"OctangularClosingBroken",
                    [] { return ListBytes(3, 2).tagged(3, 0, 10).tagged(3, 1, 5).data(); }, true,
                    "OASIS point list at byte 1: polygon closing delta is not octangular", 3},
        ListFailure{"CutInTheDeltas", [] { return ListBytes(4, 3).g(1, 1).data(); }, false,
                    "OASIS general delta at byte 4: truncated input", 2},
        ListFailure{"RunningSumOverflows",
                    [] {
                        // The first point is at 2^62. The second step is the sum of both deltas,
                        // 2^63, which would lead to 3 * 2^62, so the origin and one point are
                        // kept.
                        return ListBytes(5, 3).g(int64_t{1} << 62, 0).g(int64_t{1} << 62, 0).g(0, 0).data();
                    },
                    false, "OASIS point list at byte 1: coordinate overflow", 2},
        ListFailure{"CountAtTheBound", [] { return ListBytes(4, oas_max_points).data(); }, false,
                    "OASIS point list at byte 1: point count exceeds configured bound", 0},
        ListFailure{"ImplicitCountAtTheBound", [] { return ListBytes(0, oas_max_points).data(); }, true,
                    "OASIS point list at byte 1: point count exceeds configured bound", 0},
        ListFailure{"HugeCount", [] { return ListBytes(4, u64_max).data(); }, false,
                    "OASIS point list at byte 1: point count exceeds configured bound", 0},
        ListFailure{"MissingCount", [] { return std::vector<uint8_t>{0xEE, 0x04}; }, false,
                    "OASIS point-list count at byte 2: truncated input", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasPointListRead, TheBoundCountsTheOriginAndTheImplicitPoint) {
    // Paths: count + 1 points; Manhattan polygons one more.
    EXPECT_TRUE(read_list(ListBytes(0, 3).one(1).one(1).one(1).data(), false, pt(0, 0), 4).ok);
    // Four deltas and the origin make five points, one over the bound of 4.
    EXPECT_EQ(read_list(ListBytes(0, 4).one(1).one(1).one(1).one(1).data(), false, pt(0, 0), 4).message,
              "OASIS point list at byte 1: point count exceeds configured bound");
    // Origin, four deltas and the implied point make exactly 6. The last delta ends at (4, 4), so
    // the implied point is (0, 4) and is not dropped.
    const ListResult polygon = read_list(ListBytes(0, 4).one(2).one(2).one(2).one(2).data(), true, pt(0, 0), 6);
    ASSERT_TRUE(polygon.ok);
    EXPECT_EQ(polygon.points.size(), 6u);
    // The next even count is 6, which needs 8 points.
    EXPECT_FALSE(read_list(ListBytes(0, 6).one(1).one(1).one(1).one(1).one(1).one(1).data(), true, pt(0, 0), 6).ok);
    // Even an empty path holds its origin, so a bound of 0 refuses it.
    EXPECT_FALSE(read_list(ListBytes(4, 0).data(), false, pt(0, 0), 0).ok);
}

TEST(OasPointListRead, SumsAreExactAtTheEdgesOfTheCoordinateRange) {
    // A 3-delta of 2^64 - 1 westwards.
    const auto west = [] { return ListBytes(3, 1).tagged(3, 2, u64_max).data(); };
    // The delta does not fit in int64_t itself, so the range applies to the sum and not to the
    // delta. From 0 the sum is out of range; from 2^63 - 1 it is exactly -2^63.
    const ListResult from_zero = read_list(west(), false, pt(0, 0));
    EXPECT_FALSE(from_zero.ok);
    EXPECT_EQ(from_zero.message, "OASIS point list at byte 1: coordinate overflow");
    const ListResult from_max = read_list(west(), false, pt(i64_max, 0));
    ASSERT_TRUE(from_max.ok) << from_max.message;
    EXPECT_EQ(from_max.points.back(), pt(i64_min, 0));
}

TEST(OasPointListRead, AddDeltaChecksBothCoordinates) {
    ErrorHandler error;
    Point result = pt(1, 1);
    // The last argument is the position that an error message reports; nothing is read here.
    ASSERT_TRUE(add_delta(pt(-5, 7), OasDelta{5, -7}, result, error, 9));
    EXPECT_EQ(result, pt(0, 0));
    EXPECT_FALSE(add_delta(pt(0, i64_max), OasDelta{0, 1}, result, error, 9));
    EXPECT_EQ(error.message, "OASIS point list at byte 9: coordinate overflow");
}

// ---------------------------------------------------------------------------
// Coordinates under xy-mode and translations

// The reader's own streams decode short fields straight from their window.
// Wherever the window ends (the source hands out `chunk` bytes at a time),
// a list must read exactly as through a plain stream: same points, same end
// position, and the validation sum over exactly the bytes consumed.
class OasPointListWindow : public testing::TestWithParam<uint64_t> {};

TEST_P(OasPointListWindow, ReadsAsThroughAPlainStream) {
    constexpr uint64_t long_k4 = uint64_t{1} << 59;  // the first magnitude of ten bytes in the one-integer form
    // Eight directions with four magnitudes, six general deltas and the hand-made one are 39,
    // which with the origin gives the 40 points checked below.
    ListBytes list(4, 8 * 4 + 6 + 1);
    // Shifting the direction by one leaves bit 0 clear, which marks the one-integer form. Opposite
    // directions cancel out, as do the pairs of general deltas further down, so the large
    // magnitudes do not run out of the coordinate range.
    for (uint8_t direction = 0; direction < 8; ++direction)
        for (uint64_t magnitude : {uint64_t{0}, uint64_t{5}, long_k4 - 1, long_k4})
            list.tagged(4, static_cast<uint8_t>(direction << 1), magnitude);
    const int64_t big = int64_t{1} << 60;  // nine bytes for x, eight for y
    for (auto [x, y] : {std::pair<int64_t, int64_t>{3, -2}, {-3, 2}, {-big, big}, {big, -big}, {big * 4, 1},
                        {-big * 4, -1}})
        list.g(x, y);
    std::vector<uint8_t> bytes = list.data();
    // A zero x with redundant groups past nine bytes, then y = -1.
    for (uint8_t b : {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x03}) bytes.push_back(b);
    bytes.push_back(0x7F);  // what follows the list stays unread

    // The plain stream gives the reference, so it must succeed before the comparison means
    // anything.
    const ListResult expected = read_list(bytes, false);
    ASSERT_TRUE(expected.ok) << expected.message;
    ASSERT_EQ(expected.points.size(), 40u);

    ByteSource file(bytes, GetParam());
    OasPhysicalInput input(file);
    ErrorHandler error;
    uint8_t lead = 0;
    ASSERT_TRUE(input.read_exact(&lead, 1, error, "lead"));
    Points points;
    ASSERT_TRUE(read_point_list(input, pt(0, 0), false, points, error, oas_max_points)) << error.message;
    EXPECT_EQ(points, expected.points);
    // The position stops short of the 0x7F even where the window already held it.
    EXPECT_EQ(input.position, bytes.size() - 1);
    input.settle();
    OasValidationAccumulator consumed{2, 0};
    // The sum covers the bytes consumed and leaves out the last one: a byte that was fetched but
    // not decoded must not be counted.
    consumed.update(bytes.data(), bytes.size() - 1);
    EXPECT_EQ(input.sum.value, consumed.value);
}

// Sums that reach the ends of the coordinate range are kept; one step past
// either end fails the list, whichever way the deltas arrive.
TEST_P(OasPointListWindow, SumsAtTheEdgesOfTheRangeReadAsThroughAPlainStream) {
    // Five steps from the upper end in x and five from the lower end in y, so a delta of (5, -5)
    // lands exactly on the corner.
    const Point origin = pt(i64_max - 5, i64_min + 5);
    // The second list goes one past the end in x, the fourth one past it in y after reaching the
    // corner in two steps. The third announces two deltas but carries three, and the surplus one
    // is not read.
    const std::vector<std::pair<std::vector<uint8_t>, bool>> lists = {
        {ListBytes(4, 2).g(5, -5).g(-3, 3).data(), true},
        {ListBytes(4, 2).g(5, -5).g(1, 0).data(), false},
        {ListBytes(4, 2).g(-5, 5).g(0, 0).g(0, 0).data(), true},
        {ListBytes(4, 3).g(2, -2).g(3, -3).g(0, -1).data(), false},
    };
    for (const auto& [bytes, fits] : lists) {
        const ListResult expected = read_list(bytes, false, origin);
        EXPECT_EQ(expected.ok, fits) << expected.message;
        if (!fits) EXPECT_EQ(expected.message, "OASIS point list at byte 1: coordinate overflow");

        ByteSource file(bytes, GetParam());
        OasPhysicalInput input(file);
        ErrorHandler error;
        uint8_t lead = 0;
        ASSERT_TRUE(input.read_exact(&lead, 1, error, "lead"));
        Points points;
        EXPECT_EQ(read_point_list(input, origin, false, points, error, oas_max_points), fits);
        EXPECT_EQ(error.message, expected.message);
        // Holds for the failing lists too: both readers keep the same points up to the failure.
        EXPECT_EQ(points, expected.points);
    }
}

// With 1 every byte comes in a window of its own, so each multi-byte integer is split; the last
// value leaves the list in one piece. The sizes between move the breaks to different places in the
// integers.
INSTANTIATE_TEST_SUITE_P(Chunks, OasPointListWindow, testing::Values(1, 2, 3, 7, 11, UINT64_MAX));

TEST(OasReadXy, NeedsADefinedXyModeEvenWithoutCoordinates) {
    ReaderFixture f({0x02});
    Point point = pt(1, 2);
    // The first mask says which coordinates are present, the next two are the bits for x and y.
    // With 0x00 neither is announced, yet the undefined mode fails before a byte is read.
    EXPECT_FALSE(f.reader.read_xy(f.file, 0x00, 0x10, 0x08, point));
    EXPECT_EQ(f.error.message, "undefined OASIS modal variable xy-mode");
    EXPECT_EQ(f.file.position, 0u);
}

TEST(OasReadXy, AbsoluteModeReplacesAndRelativeModeAddsOnlyAnnouncedCoordinates) {
    // As signed integers these are 10, -1, 10 and -3. Absolute mode sets x to 10 and then y to -1;
    // relative mode adds 10 and -3 and ends at (20, -4).
    ReaderFixture f({0x14, 0x03, 0x14, 0x07});
    Point point = pt(100, 200);
    f.reader.xy_mode.set(true);
    ASSERT_TRUE(f.reader.read_xy(f.file, 0x10, 0x10, 0x08, point));
    EXPECT_EQ(point, pt(10, 200));
    ASSERT_TRUE(f.reader.read_xy(f.file, 0x08, 0x10, 0x08, point));
    EXPECT_EQ(point, pt(10, -1));
    f.reader.xy_mode.set(false);
    ASSERT_TRUE(f.reader.read_xy(f.file, 0x18, 0x10, 0x08, point));
    EXPECT_EQ(point, pt(20, -4));
}

TEST(OasReadXy, RelativeOverflowFailsOnXAndLeavesYUnread) {
    ReaderFixture f({0x02, 0x02});
    f.reader.xy_mode.set(false);
    Point point = pt(i64_max, 0);
    EXPECT_FALSE(f.reader.read_xy(f.file, 0x18, 0x10, 0x08, point));
    EXPECT_EQ(f.error.message, "OASIS x coordinate exceeds the supported coordinate range");
    // x takes one byte and overflows on adding 1, so the y byte is still in the stream.
    EXPECT_EQ(f.file.position, 1u);
}

TEST(OasTranslate, ReaderTranslationKeepsThePointsBeforeAFailure) {
    ReaderFixture f;
    Points moved;
    ASSERT_TRUE(f.reader.translate_points({pt(0, 0), pt(-3, 4)}, 10, -10, moved));
    EXPECT_EQ(moved, (Points{pt(10, -10), pt(7, -6)}));
    // The output is emptied before use, as the points of the first call are gone. The second point
    // fails on y, so one moved point remains and the third is not tried.
    EXPECT_FALSE(f.reader.translate_points({pt(0, 0), pt(1, i64_min), pt(2, 2)}, 0, -1, moved));
    EXPECT_EQ(f.error.message, "OASIS translated y coordinate exceeds the supported coordinate range");
    EXPECT_EQ(moved, (Points{pt(0, -1)}));
}

TEST(OasTranslate, BuilderTranslationIsAllOrNothing) {
    Points output{pt(9, 9)};
    ErrorHandler error;
    ASSERT_TRUE(append_translated_points({pt(0, 0), pt(1, 1)}, output, error, 5, 6));
    EXPECT_EQ(output, (Points{pt(9, 9), pt(5, 6), pt(6, 7)}));
    // In contrast to translate_points() this appends to what is there. The point (0, 0) could be
    // moved, but since the next one overflows neither is added and the size stays at 3.
    EXPECT_FALSE(append_translated_points({pt(0, 0), pt(i64_max, 0)}, output, error, 1, 0));
    EXPECT_EQ(error.message, "layout translated x coordinate exceeds the supported coordinate range");
    EXPECT_EQ(output.size(), 3u);
}

TEST(OasTranslate, CheckedCoordinateAcceptsExactlyTheSigned64BitRange) {
    ErrorHandler error;
    int64_t value = 0;
    // The text passed in opens the error message, so callers name the coordinate they check.
    ASSERT_TRUE(checked_coordinate(error, cpp_int(i64_min), value, "OASIS circle x"));
    EXPECT_EQ(value, i64_min);
    EXPECT_FALSE(checked_coordinate(error, cpp_int(i64_max) + 1, value, "OASIS circle x"));
    EXPECT_EQ(error.message, "OASIS circle x exceeds the supported coordinate range");
}

// ---------------------------------------------------------------------------
// Writing point lists

TEST(OasRelativePoints, MakesTheListRelativeToItsFirstPoint) {
    ErrorHandler error;
    OasWriter writer;
    // The writer keeps a pointer to the handler, which therefore has to outlive its use; it is
    // pointed at a new one below so that the earlier error does not mix in.
    writer.error = &error;
    Points relative;
    ASSERT_TRUE(writer.relative_points({pt(5, 5), pt(8, 5), pt(5, 1)}, relative));
    EXPECT_EQ(relative, (Points{pt(0, 0), pt(3, 0), pt(0, -4)}));
    // Both points are valid, but their distance of 2^64 - 1 does not fit in a signed 64-bit
    // coordinate.
    EXPECT_FALSE(writer.relative_points({pt(i64_min, 0), pt(i64_max, 0)}, relative));
    EXPECT_EQ(error.message, "OASIS point-list delta exceeds the supported range");

    ErrorHandler empty_error;
    writer.error = &empty_error;
    EXPECT_FALSE(writer.relative_points({}, relative));
    EXPECT_EQ(empty_error.message, "OASIS point list has no origin");
}

TEST(OasPointListWrite, WritesTypeFourWithTheClosingEdgeImplied) {
    MemoryOutputStream out;
    ErrorHandler error;
    // The closing point repeats the origin and is dropped, so the count is 2. The edges are (5,
    // 0), or 5 * 16 = 0x50, and (-5, 5), direction 5, or 5 * 16 + 10 = 0x5A.
    ASSERT_TRUE(write_point_list(out, {pt(0, 0), pt(5, 0), pt(0, 5), pt(0, 0)}, true, error, oas_max_points));
    EXPECT_EQ(out.bytes, bytes_of({0x04, 0x02, 0x50, 0x5A}));

    MemoryOutputStream path;
    // A single point gives a count of 0. The origin itself is not written, so (7, 7) is not in the
    // bytes and a reader has to be told it.
    ASSERT_TRUE(write_point_list(path, {pt(7, 7)}, false, error, oas_max_points));
    EXPECT_EQ(path.bytes, bytes_of({0x04, 0x00}));
}

TEST(OasPointListWrite, WrittenListsReadBackAsTheSamePoints) {
    // The edges run east, north-east and north, then twice in no octangular direction, so both
    // forms of the general delta occur. The first point is (0, 0) because the list is read back
    // from that origin.
    const Points polygon{pt(0, 0), pt(1000, 0), pt(1500, 500), pt(1500, 1700), pt(-3, 1699), pt(i64_min / 2, -9)};
    MemoryOutputStream out;
    ErrorHandler error;
    ASSERT_TRUE(write_point_list(out, polygon, true, error, oas_max_points));
    ByteSource in(out.bytes);
    Points back;
    ASSERT_TRUE(read_point_list(in, pt(0, 0), true, back, error, oas_max_points)) << error.message;
    EXPECT_EQ(back, polygon);
    EXPECT_EQ(in.position, out.bytes.size());
}

TEST(OasPointListWrite, RefusesWhatCannotBeAList) {
    // Three points that end on the first have just two vertices, so the second case fails like the
    // third. In the last one three points exceed a bound of 2.
    const std::vector<std::tuple<Points, bool, uint64_t, std::string>> cases{
        {{}, false, oas_max_points, "missing origin point"},
        {{pt(0, 0), pt(5, 0), pt(0, 0)}, true, oas_max_points, "polygon has fewer than three vertices"},
        {{pt(0, 0), pt(5, 0)}, true, oas_max_points, "polygon has fewer than three vertices"},
        {{pt(0, 0), pt(1, 0), pt(2, 0)}, false, 2, "point count exceeds configured bound"},
    };
    for (const auto& [points, polygon, max_points, detail] : cases) {
        MemoryOutputStream out;
        const uint8_t lead = 0;
        ErrorHandler error;
        out.write_all(&lead, 1, error, "lead");
        EXPECT_FALSE(write_point_list(out, points, polygon, error, max_points));
        EXPECT_EQ(error.message, "OASIS point list at byte 1: " + detail);
        // Just the lead byte is there: a refused list leaves nothing half written in the stream.
        EXPECT_EQ(out.bytes.size(), 1u);
    }
}

TEST(OasRemoveRepeatedPoints, DropsRepeatsAndAClosingPoint) {
    // Only neighbours are compared, and the last point with the first. In the third case equal
    // points are apart and the ends differ, so nothing is removed; three equal points shrink to
    // one, not to none.
    const std::vector<std::pair<Points, Points>> cases{
        {{pt(0, 0), pt(0, 0), pt(1, 0), pt(1, 1), pt(0, 0)}, {pt(0, 0), pt(1, 0), pt(1, 1)}},
        {{pt(2, 2), pt(2, 2), pt(2, 2)}, {pt(2, 2)}},
        {{pt(0, 0), pt(1, 0), pt(0, 0), pt(1, 0)}, {pt(0, 0), pt(1, 0), pt(0, 0), pt(1, 0)}},
        {{}, {}},
    };
    // Taken by value, because remove_repeated_points() edits its argument in place and the table
    // is const.
    for (auto [points, expected] : cases) {
        remove_repeated_points(points);
        EXPECT_EQ(points, expected);
    }
}

}  // namespace
