/*
 * Feeds hand-encoded OASIS repetition fields to the reader's read_repetition and checks the
 * decoded value, the bytes consumed, the error text and the repetition the reader remembers. Bytes
 * builds a field, RepetitionRead decodes it, and expect_same compares the result with a value
 * built by lattice or offsets. Two parameterised suites hold the accepted and the refused fields,
 * and run each one through both input routes. The remaining tests cover how far a refused read
 * gets, instance counts, and the modal value, which lives in the reader, so that successive reads
 * on one RepetitionRead depend on their order.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "layout/OasInput.hpp"
#include "layout/OasReaderState.hpp"
#include "layout/OasRepetitions.hpp"
#include "oas_geometry_support.hpp"

using namespace zelk;
using namespace zelk::layout;
using namespace zelk::layout::oas_geometry_test;

namespace {

// Reads one repetition field directly, or through the reader's window, whose
// decoders take fields from memory once the first read has filled it.
struct RepetitionRead {
    // Outlives the single read: the modal repetition and the recorded error carry over from one
    // call of read to the next, which the modal tests rely on.
    GeometryReader r;
    detail::LayoutRepetition repetition;
    // Taken from the stream after a failed read as well, so a test can tell how far the reader got
    // before it refused.
    uint64_t consumed = 0;
    bool windowed = false;

    // Wraps the field in a new source on each call, so positions in messages and in consumed count
    // from the start of that field, even when the reader already holds state from an earlier one.
    bool read(const Bytes& field) {
        ByteSource input(field.data);
        OasPhysicalInput window(input);
        // The cast gives both branches the common type InputStream&; the window and the plain
        // source have no conversion to each other.
        InputStream& stream = windowed ? static_cast<InputStream&>(window) : input;
        // Clears the result of the previous call, so that a comparison after this read cannot pass
        // on old data.
        repetition = detail::LayoutRepetition{};
        const bool ok = r.reader.read_repetition(stream, repetition);
        consumed = stream.position;
        return ok;
    }
};

// Expected value for the types with regular spacing. lattice(3, 2, {{10, 0}}, {{0, 20}}) stands
// for x = 0, 10, 20 at y = 0 and again at y = 20. A single row or column is a lattice with rows =
// 1 and a zero row_step, whichever way its column_step points. Divisors and exact_lattice keep
// their defaults.
detail::LayoutRepetition lattice(uint32_t columns, uint32_t rows, Point column_step, Point row_step) {
    detail::LayoutRepetition r;
    r.kind = detail::LayoutRepetition::lattice;
    r.columns = columns;
    r.rows = rows;
    r.column_step = column_step;
    r.row_step = row_step;
    return r;
}

// Expected value for irregular spacing. The list holds absolute offsets with the origin first, not
// the gaps between neighbours, and columns and rows stay at their defaults, so expect_same also
// checks that the reader left those alone.
detail::LayoutRepetition offsets(std::vector<std::pair<int64_t, int64_t>> list) {
    detail::LayoutRepetition r;
    r.kind = detail::LayoutRepetition::explicit_offsets;
    r.offsets = pts(std::move(list));
    return r;
}

// Compares field by field, so one run shows each mismatch. The divisors and exact_lattice are held
// against constants rather than against expected: a decoded repetition has whole steps, whatever
// the type.
void expect_same(const detail::LayoutRepetition& actual, const detail::LayoutRepetition& expected) {
    EXPECT_EQ(actual.kind, expected.kind);
    EXPECT_EQ(actual.columns, expected.columns);
    EXPECT_EQ(actual.rows, expected.rows);
    EXPECT_EQ(actual.column_step, expected.column_step);
    EXPECT_EQ(actual.row_step, expected.row_step);
    EXPECT_EQ(actual.column_divisor, 1u);
    EXPECT_EQ(actual.row_divisor, 1u);
    EXPECT_TRUE(actual.exact_lattice);
    EXPECT_EQ(actual.offsets, expected.offsets);
}

struct RepetitionCase {
    std::string name;
    Bytes field;
    detail::LayoutRepetition expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the object's bytes.
void PrintTo(const RepetitionCase& c, std::ostream* out) { *out << c.name; }

class OasRepetitionTypes : public testing::TestWithParam<RepetitionCase> {};

TEST_P(OasRepetitionTypes, ReadsTheInstancesOfEveryType) {
    const RepetitionCase& c = GetParam();
    // A new reader for each route, so the modal value checked below cannot come from the other
    // pass.
    for (bool windowed : {false, true}) {
        SCOPED_TRACE(windowed ? "windowed" : "direct");
        RepetitionRead read;
        read.windowed = windowed;
        ASSERT_TRUE(read.read(c.field)) << read.r.error.message;
        // A decoder that stops early or reads past the field would leave the next record
        // misaligned, so the position has to match the field's length exactly.
        EXPECT_EQ(read.consumed, c.field.data.size());
        expect_same(read.repetition, c.expected);
        // The field becomes the modal repetition, offsets included.
        ASSERT_TRUE(read.r.reader.repetition.defined);
        expect_same(read.r.reader.repetition.value, c.expected);
    }
}

// A dimension is stored as the count less 2: u(1).u(0) in the matrix case means 3 columns by 2
// rows, and 4094 means 4096, whose square 16777216 is the largest expansion accepted. Offset lists
// store one gap fewer than there are instances, and the gaps add up: 5 and 7 give 0, 5, 12. Where
// a grid precedes them, it multiplies each gap, so grid 3 with gap 4 gives 12, and grid 0 puts all
// instances on the origin, even for a gap of UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    All, OasRepetitionTypes,
    testing::Values(
        RepetitionCase{"matrix", Bytes().u(1).u(1).u(0).u(10).u(20), lattice(3, 2, {{10, 0}}, {{0, 20}})},
        RepetitionCase{"matrix_at_the_expansion_bound", Bytes().u(1).u(4094).u(4094).u(1).u(2),
                       lattice(4096, 4096, {{1, 0}}, {{0, 2}})},
        RepetitionCase{"matrix_farthest_copy_just_fits", Bytes().u(1).u(0).u(0).u(two_62).u(two_62),
                       lattice(2, 2, {{int64_t{1} << 62, 0}}, {{0, int64_t{1} << 62}})},
        RepetitionCase{"row_at_the_dimension_bound", Bytes().u(2).u(16777214).u(5),
                       lattice(16777216, 1, {{5, 0}}, {{0, 0}})},
        // Only the matrix checks its farthest copy; 3 * 2^62 is left to the sink.
        RepetitionCase{"row_farthest_copy_unchecked", Bytes().u(2).u(2).u(two_62),
                       lattice(4, 1, {{int64_t{1} << 62, 0}}, {{0, 0}})},
        RepetitionCase{"column", Bytes().u(3).u(0).u(7), lattice(2, 1, {{0, 7}}, {{0, 0}})},
        RepetitionCase{"column_largest_space", Bytes().u(3).u(0).u(INT64_MAX),
                       lattice(2, 1, {{0, int64_max}}, {{0, 0}})},
        RepetitionCase{"row_offsets", Bytes().u(4).u(1).u(5).u(7), offsets({{0, 0}, {5, 0}, {12, 0}})},
        RepetitionCase{"row_offsets_on_a_grid", Bytes().u(5).u(0).u(3).u(4), offsets({{0, 0}, {12, 0}})},
        RepetitionCase{"row_offsets_on_grid_zero", Bytes().u(5).u(2).u(0).u(9).u(UINT64_MAX).u(1),
                       offsets({{0, 0}, {0, 0}, {0, 0}, {0, 0}})},
        RepetitionCase{"column_offsets", Bytes().u(6).u(1).u(9).u(0), offsets({{0, 0}, {0, 9}, {0, 9}})},
        RepetitionCase{"column_offsets_on_a_grid", Bytes().u(7).u(1).u(3).u(1).u(2),
                       offsets({{0, 0}, {0, 3}, {0, 9}})},
        RepetitionCase{"row_offsets_reach_the_largest_coordinate",
                       Bytes().u(4).u(1).u(INT64_MAX - 1).u(1), offsets({{0, 0}, {int64_max - 1, 0}, {int64_max, 0}})},
        RepetitionCase{"lattice_of_negative_steps", Bytes().u(8).u(0).u(1).g(3, -4).g(-5, 6),
                       lattice(2, 3, {{3, -4}}, {{-5, 6}})},
        RepetitionCase{"lattice_at_the_expansion_bound", Bytes().u(8).u(4094).u(4094).g_dir(4, 1).g_dir(5, 1),
                       lattice(4096, 4096, {{1, 1}}, {{-1, 1}})},
        RepetitionCase{"lattice_of_extreme_steps",
                       Bytes().u(8).u(0).u(0).g(minus_2_63, INT64_MAX).g(INT64_MAX, minus_2_63),
                       lattice(2, 2, {{int64_min, int64_max}}, {{int64_max, int64_min}})},
        RepetitionCase{"diagonal_vector", Bytes().u(9).u(1).g_dir(6, 7), lattice(3, 1, {{-7, -7}}, {{0, 0}})},
        // A step of -2^63 from the one-integer form.
        RepetitionCase{"vector_of_the_most_negative_step", Bytes().u(9).u(0).g_dir(3, two_63),
                       lattice(2, 1, {{0, int64_min}}, {{0, 0}})},
        // Offsets are running sums of the displacements.
        RepetitionCase{"free_offsets", Bytes().u(10).u(1).g(1, -1).g_dir(2, 3), offsets({{0, 0}, {1, -1}, {-2, -1}})},
        RepetitionCase{"free_offsets_back_from_the_edge", Bytes().u(10).u(1).g(minus_2_63, 0).g(1, two_63 - 1),
                       offsets({{0, 0}, {int64_min, 0}, {int64_min + 1, int64_max}})},
        RepetitionCase{"free_offsets_on_a_grid", Bytes().u(11).u(0).u(2).g(1, -1), offsets({{0, 0}, {2, -2}})},
        RepetitionCase{"free_offsets_on_grid_zero", Bytes().u(11).u(0).u(0).g(two_63, two_63),
                       offsets({{0, 0}, {0, 0}})}),
    [](const testing::TestParamInfo<RepetitionCase>& info) { return info.param.name; });

struct RepetitionErrorCase {
    std::string name;
    Bytes field;
    std::string message;
};

void PrintTo(const RepetitionErrorCase& c, std::ostream* out) { *out << c.name; }

class OasRepetitionErrors : public testing::TestWithParam<RepetitionErrorCase> {};

// Both routes must give the same text, including the byte position named in truncation messages,
// so the window may not report positions of its own. A refused field must also leave the fresh
// reader's modal repetition undefined.
TEST_P(OasRepetitionErrors, RefusesWithTheMessage) {
    const RepetitionErrorCase& c = GetParam();
    for (bool windowed : {false, true}) {
        SCOPED_TRACE(windowed ? "windowed" : "direct");
        RepetitionRead read;
        read.windowed = windowed;
        EXPECT_FALSE(read.read(c.field));
        EXPECT_EQ(read.r.error.message, c.message);
        EXPECT_FALSE(read.r.reader.repetition.defined);
    }
}

// Used by the types whose instances lie along one axis, 2 to 7. Types with two coordinates report
// the axis that failed through the x and y messages below.
const std::string offset_range = "OASIS repetition offset exceeds the supported coordinate range";
const std::string x_range = "OASIS repetition x offset exceeds the supported coordinate range";
const std::string y_range = "OASIS repetition y offset exceeds the supported coordinate range";
// Applies to one stored dimension: 16777214, meaning 16777216 instances, is the last one accepted,
// so 16777215 is refused.
const std::string dimension_bound = "OASIS repetition dimension exceeds the configured bound";
// Applies to the product of both dimensions, each of which may be in bounds on its own: 4097 *
// 4096 = 16781312 is refused, as is 16777216 * 2.
const std::string expansion_bound = "OASIS repetition expansion exceeds the configured bound";

// Several bound cases end right after the dimensions. If the bound were tested after the spaces or
// steps were read, they would fail with a truncation message instead. The UINT64_MAX dimension
// catches a bound tested on a sum that wrapped, since adding 2 in 64 bits gives 1. Range cases sit
// one past the edge: 2^32 * 2^31 and 2 * 2^62 both make 2^63, and a running y of -2^63 - 1 falls
// just below the smallest coordinate. The square of UINT64_MAX does not even fit a signed 128-bit
// product.
INSTANTIATE_TEST_SUITE_P(
    All, OasRepetitionErrors,
    testing::Values(
        RepetitionErrorCase{"type_12", Bytes().u(12).u(0).u(0), "OASIS repetition type exceeds 11"},
        RepetitionErrorCase{"type_beyond_64_bits", Bytes().wide(static_cast<unsigned __int128>(1) << 64),
                            "OASIS repetition type at byte 0: integer overflow"},
        RepetitionErrorCase{"row_beyond_the_dimension_bound", Bytes().u(2).u(16777215).u(1), dimension_bound},
        RepetitionErrorCase{"offsets_beyond_the_dimension_bound", Bytes().u(10).u(UINT64_MAX), dimension_bound},
        RepetitionErrorCase{"matrix_first_dimension", Bytes().u(1).u(16777215).u(0).u(1).u(1), dimension_bound},
        RepetitionErrorCase{"lattice_second_dimension", Bytes().u(8).u(0).u(16777215), dimension_bound},
        RepetitionErrorCase{"matrix_beyond_the_expansion_bound", Bytes().u(1).u(4095).u(4094).u(1).u(1),
                            expansion_bound},
        RepetitionErrorCase{"lattice_beyond_the_expansion_bound", Bytes().u(8).u(4094).u(4095), expansion_bound},
        RepetitionErrorCase{"long_narrow_matrix", Bytes().u(1).u(16777214).u(0), expansion_bound},
        RepetitionErrorCase{"row_space_of_2_63", Bytes().u(2).u(0).u(two_63), offset_range},
        RepetitionErrorCase{"column_space_of_2_64_less_1", Bytes().u(3).u(0).u(UINT64_MAX), offset_range},
        RepetitionErrorCase{"matrix_x_space", Bytes().u(1).u(0).u(0).u(two_63).u(0), x_range},
        RepetitionErrorCase{"matrix_y_space", Bytes().u(1).u(0).u(0).u(0).u(two_63), y_range},
        // Four columns: 3 * 2^62 leaves the range.
        RepetitionErrorCase{"matrix_farthest_column", Bytes().u(1).u(2).u(0).u(two_62).u(0), x_range},
        RepetitionErrorCase{"matrix_farthest_row", Bytes().u(1).u(0).u(2).u(0).u(two_62), y_range},
        RepetitionErrorCase{"row_offsets_sum", Bytes().u(4).u(1).u(two_62).u(two_62), offset_range},
        RepetitionErrorCase{"column_offsets_first_space", Bytes().u(6).u(0).u(two_63), offset_range},
        RepetitionErrorCase{"grid_times_space", Bytes().u(5).u(0).u(uint64_t{1} << 32).u(uint64_t{1} << 31),
                            offset_range},
        RepetitionErrorCase{"grid_times_space_beyond_64_bits", Bytes().u(7).u(0).u(UINT64_MAX).u(UINT64_MAX),
                            offset_range},
        RepetitionErrorCase{"lattice_first_step_x", Bytes().u(8).u(0).u(0).g(two_63, 0).g(0, 0), x_range},
        RepetitionErrorCase{"lattice_first_step_y", Bytes().u(8).u(0).u(0).g(0, minus_2_63 - 1),
                            y_range},
        RepetitionErrorCase{"lattice_second_step_y", Bytes().u(8).u(0).u(0).g(0, 0).g(0, two_63), y_range},
        RepetitionErrorCase{"vector_x", Bytes().u(9).u(0).g_dir(0, UINT64_MAX), x_range},
        RepetitionErrorCase{"vector_y", Bytes().u(9).u(0).g_dir(1, two_63), y_range},
        RepetitionErrorCase{"free_offsets_running_x", Bytes().u(10).u(1).g(INT64_MAX, 0).g(1, 0), x_range},
        RepetitionErrorCase{"free_offsets_running_y", Bytes().u(10).u(1).g(0, minus_2_63).g(0, -1), y_range},
        RepetitionErrorCase{"free_offsets_grid_product", Bytes().u(11).u(0).u(2).g(two_62, 0), x_range},
        RepetitionErrorCase{"free_offsets_grid_product_beyond_128_bits",
                            Bytes().u(11).u(1).u(UINT64_MAX).g(0, 0).g(0, -static_cast<__int128>(UINT64_MAX)),
                            y_range},
        RepetitionErrorCase{"free_offsets_later_displacement", Bytes().u(10).u(2).g(5, 5).g(-5, -5).g(0, two_63),
                            y_range},
        RepetitionErrorCase{"type_missing", Bytes(), "OASIS repetition type at byte 0: truncated input"},
        RepetitionErrorCase{"dimension_missing", Bytes().u(2), "OASIS repetition dimension at byte 1: truncated input"},
        RepetitionErrorCase{"x_space_missing", Bytes().u(1).u(0).u(0),
                            "OASIS repetition x-space at byte 3: truncated input"},
        RepetitionErrorCase{"y_space_missing", Bytes().u(1).u(0).u(0).u(5),
                            "OASIS repetition y-space at byte 4: truncated input"},
        RepetitionErrorCase{"space_missing", Bytes().u(4).u(1).u(5),
                            "OASIS repetition space at byte 3: truncated input"},
        RepetitionErrorCase{"grid_missing", Bytes().u(11).u(0), "OASIS repetition grid at byte 2: truncated input"},
        RepetitionErrorCase{"displacement_missing", Bytes().u(10).u(1).g(1, 1),
                            "OASIS general delta at byte 4: truncated input"}),
    [](const testing::TestParamInfo<RepetitionErrorCase>& info) { return info.param.name; });

TEST(OasRepetitionBounds, RefusalsComeBeforeTheFieldsTheyGuard) {
    // The type is refused before anything else is read, and the dimension
    // and expansion bounds before any space: nothing further is consumed.
    RepetitionRead read;
    EXPECT_FALSE(read.read(Bytes().u(12).u(0)));
    // One byte for the type; the dimension behind it stays unread.
    EXPECT_EQ(read.consumed, 1u);
    RepetitionRead dimension;
    EXPECT_FALSE(dimension.read(Bytes().u(4).u(16777215).u(1).u(1)));
    // The type takes one byte and 16777215, a 24-bit number, takes four at seven bits a byte.
    EXPECT_EQ(dimension.consumed, 5u);
    RepetitionRead expansion;
    EXPECT_FALSE(expansion.read(Bytes().u(1).u(4095).u(4094).u(1).u(1)));
    // One byte for the type and two for each 12-bit dimension; the expansion can be judged only
    // once both are known.
    EXPECT_EQ(expansion.consumed, 5u);
}

// Type 0 carries no data of its own, so it depends on what the same reader decoded before. A fresh
// reader has nothing to reuse and must refuse it.
TEST(OasRepetitionModal, TypeZeroReusesTheLastRepetition) {
    RepetitionRead read;
    EXPECT_FALSE(read.read(Bytes().u(0)));
    EXPECT_EQ(read.r.error.message, "undefined OASIS modal variable repetition");

    RepetitionRead reuse;
    // The second displacement (0, -3) is added to the first offset (4, 1), giving (4, -2).
    const detail::LayoutRepetition free = offsets({{0, 0}, {4, 1}, {4, -2}});
    ASSERT_TRUE(reuse.read(Bytes().u(10).u(1).g(4, 1).g(0, -3)));
    // Twice, because a reader that moved the offsets out of its modal value would pass the first
    // time and return an empty list the second.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reuse.read(Bytes().u(0)));
        EXPECT_EQ(reuse.consumed, 1u);
        expect_same(reuse.repetition, free);
    }
    // A later type replaces it, offsets released.
    ASSERT_TRUE(reuse.read(Bytes().u(2).u(0).u(3)));
    // Reads the replacement back through the modal value; the comparison includes the offsets, so
    // a list left over from type 10 would show.
    ASSERT_TRUE(reuse.read(Bytes().u(0)));
    expect_same(reuse.repetition, lattice(2, 1, {{3, 0}}, {{0, 0}}));
}

// The failing field is well formed up to its last sum: the first offset 2^62 is fine and the
// second reaches 2^63. A reader that built the new offsets directly in its modal value would have
// lost the column offsets by then.
TEST(OasRepetitionModal, AFailedRepetitionKeepsThePreviousOne) {
    RepetitionRead read;
    ASSERT_TRUE(read.read(Bytes().u(6).u(0).u(8)));
    EXPECT_FALSE(read.read(Bytes().u(4).u(1).u(two_62).u(two_62)));
    // Drops the recorded refusal, so the reuse below starts without an error from the earlier
    // read.
    read.r.error = ErrorHandler{};
    ASSERT_TRUE(read.read(Bytes().u(0)));
    expect_same(read.repetition, offsets({{0, 0}, {0, 8}}));
}

TEST(OasRepetitionModal, ANewTypeStartsFromTheSingleInstance) {
    // The output is reset before a type other than 0 is read: nothing of the
    // value the caller passed in survives.
    RepetitionRead read;
    ByteSource input(Bytes().u(3).u(0).u(7).data);
    detail::LayoutRepetition repetition = offsets({{0, 0}, {1, 1}});
    // Type 3 carries neither a row step nor a row count, so these stale values would survive if
    // the reader filled in just the fields it decodes. They must return to a zero step and one
    // row.
    repetition.row_step = Point{{9, 9}};
    repetition.rows = 5;
    ASSERT_TRUE(read.r.reader.read_repetition(input, repetition));
    expect_same(repetition, lattice(2, 1, {{0, 7}}, {{0, 0}}));
}

// A default repetition counts as one instance, a lattice as columns times rows, and an offset list
// as its length, with the origin already in it.
TEST(OasRepetitionCount, CountsInstancesOfEveryKind) {
    EXPECT_EQ(repetition_instance_count(detail::LayoutRepetition{}), 1u);
    EXPECT_EQ(repetition_instance_count(lattice(4096, 4096, {{1, 0}}, {{0, 1}})), 16777216u);
    EXPECT_EQ(repetition_instance_count(offsets({{0, 0}, {1, 0}, {2, 0}})), 3u);
}

}  // namespace
