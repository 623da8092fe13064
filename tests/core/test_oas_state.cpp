/*
 * Checks the state that OASIS reading and writing share between records, without parsing a whole
 * file. Error reports are built from a record context, and the reader can wrap a primitive's
 * message in one afterwards. A decoded record waits in the reader as pending, with an emitter to
 * call later, until the next record or a flush releases it along with the properties gathered
 * meanwhile. On the writer side the tests cover modal fields, the order of name tables, and the
 * rounding of coordinates and lengths to grid steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "layout/OasReaderState.hpp"
#include "layout/OasWriterState.hpp"
#include "object/Properties.hpp"
#include "oas_support.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();

// Outside a CBLOCK the record's own position serves for both offsets, and the flag is false, so
// messages leave out the bracketed part.
OasRecordContext top_level(uint64_t id, uint64_t position) {
    return OasRecordContext{id, position, false, position, 0};
}

// Inside a CBLOCK the record has no file position of its own, so the block's position stands in
// for it, and decompressed counts from the start of the block's unpacked data.
OasRecordContext in_cblock(uint64_t id, uint64_t cblock, uint64_t decompressed) {
    return OasRecordContext{id, cblock, true, decompressed, cblock};
}

// ---------------------------------------------------------------------------
// Record context

class OasRecordNames : public testing::TestWithParam<std::pair<uint64_t, const char*>> {};

TEST_P(OasRecordNames, NameEveryRecordIdAndNothingElse) {
    EXPECT_EQ(oas_record_name(GetParam().first), GetParam().second);
}

// Ids 3 and 4 share one name. The id 2^40 must not be narrowed on the way: cut to 32 bits it would
// become 0 and be called PAD.
INSTANTIATE_TEST_SUITE_P(Ids, OasRecordNames,
                         testing::Values(std::pair<uint64_t, const char*>{0, "PAD"}, std::pair{2ull, "END"},
                                         std::pair{3ull, "CELLNAME"}, std::pair{4ull, "CELLNAME"},
                                         std::pair{12ull, "LAYERNAME"}, std::pair{14ull, "CELL"},
                                         std::pair{16ull, "XYRELATIVE"}, std::pair{18ull, "PLACEMENT"},
                                         std::pair{25ull, "TRAPEZOID"}, std::pair{26ull, "CTRAPEZOID"},
                                         std::pair{29ull, "LAST_PROPERTY"}, std::pair{31ull, "XNAME"},
                                         std::pair{33ull, "XGEOMETRY"}, std::pair{34ull, "CBLOCK"},
                                         std::pair{35ull, "UNKNOWN"}, std::pair{1ull << 40, "UNKNOWN"}));

TEST(OasRecordContext, MessagesNameTheSourceRecordAndPlace) {
    ErrorHandler error;
    report_record_error(error, "chip.oas", top_level(20, 57), "undefined OASIS modal variable layer");
    EXPECT_EQ(error.message, "chip.oas: RECTANGLE record 20 at byte 57: undefined OASIS modal variable layer");

    ErrorHandler nested;
    report_record_error(nested, "chip.oas", in_cblock(21, 100, 33), "point count exceeds configured bound");
    EXPECT_EQ(nested.message,
              "chip.oas: POLYGON record 21 at byte 100 (CBLOCK at byte 100, decompressed byte 33): point count "
              "exceeds configured bound");

    // With no source name the separator still appears, so the message begins with a colon.
    ErrorHandler unnamed;
    report_record_error(unnamed, "", top_level(35, 13), "invalid record");
    EXPECT_EQ(unnamed.message, ": UNKNOWN record 35 at byte 13: invalid record");
}

// A handler at warning level still accepts an error. Once it holds one, later reports are dropped,
// so the message names the first cause rather than what followed from it.
TEST(OasRecordContext, TheFirstErrorStaysAndWarningsDoNotBlockOne) {
    ErrorHandler error;
    error.warning("a note");
    report_undefined_modal(error, "circle-radius");
    EXPECT_EQ(error.level, ErrorHandler::error_level);
    EXPECT_EQ(error.message, "undefined OASIS modal variable circle-radius");
    report_record_error(error, "chip.oas", top_level(27, 9), "later");
    report_undefined_modal(error, "layer");
    EXPECT_EQ(error.message, "undefined OASIS modal variable circle-radius");
    EXPECT_EQ(error.warnings, std::vector<std::string>{"a note"});
}

TEST(OasRecordContext, ReWrapPrefixesThePrimitiveMessageAndKeepsWarnings) {
    // Seven bits a byte, lowest first: four empty groups and then 0x10 give 16 * 2^28 = 2^32, one
    // more than a uint32 holds.
    ReaderFixture f({0x80, 0x80, 0x80, 0x80, 0x10});
    f.error.warning("kept");
    uint32_t layer = 0;
    ASSERT_FALSE(f.reader.read_uint32(f.file, layer, "OASIS geometry layer"));
    // Unlike report_record_error, this replaces the message already recorded by a prefixed copy of
    // it, and leaves the warnings in place.
    f.reader.report_with_context(top_level(27, 5));
    EXPECT_EQ(f.error.message, "chip.oas: CIRCLE record 27 at byte 5: OASIS geometry layer exceeds uint32 range");
    EXPECT_EQ(f.error.level, ErrorHandler::error_level);
    EXPECT_EQ(f.error.warnings, std::vector<std::string>{"kept"});
}

// A warning is not a message to wrap: the text falls back to "invalid record" with or without one.
// A message that already carries a prefix gets another, so a failure met while unpacking a CBLOCK
// names both the record being read and the block.
TEST(OasRecordContext, ReWrapWithoutAMessageSaysInvalidRecordAndAlwaysPrefixes) {
    ReaderFixture f;
    f.reader.report_with_context(top_level(19, 8));
    EXPECT_EQ(f.error.message, "chip.oas: TEXT record 19 at byte 8: invalid record");

    ReaderFixture warned;
    warned.error.warning("a tolerated defect");
    warned.reader.report_with_context(top_level(19, 8));
    EXPECT_EQ(warned.error.message, "chip.oas: TEXT record 19 at byte 8: invalid record");
    EXPECT_EQ(warned.error.warnings, std::vector<std::string>{"a tolerated defect"});

    ReaderFixture g;
    g.error.error("chip.oas: CBLOCK record 34 at byte 40: invalid raw DEFLATE stream");
    g.reader.report_with_context(in_cblock(20, 40, 0));
    EXPECT_EQ(g.error.message,
              "chip.oas: RECTANGLE record 20 at byte 40 (CBLOCK at byte 40, decompressed byte 0): chip.oas: CBLOCK "
              "record 34 at byte 40: invalid raw DEFLATE stream");
}

// ---------------------------------------------------------------------------
// Pending record

// Destinations that note each call; a failing one may record a message first.
struct EmitterLog {
    // The lambda captures this, so the log must outlive any reader still holding the emitter. A
    // non-empty failure is written through failure_handler, which has to be set before the emitter
    // runs. The result is independent of the message, which allows a destination that fails
    // silently.
    OasEmitter emitter(std::string name, bool result = true, std::string failure = {}) {
        return [this, name, result, failure](const std::shared_ptr<Properties>& properties) {
            calls.push_back(name + (properties ? "+properties" : ""));
            if (!failure.empty()) failure_handler->error(failure);
            return result;
        };
    }

    std::vector<std::string> calls;
    ErrorHandler* failure_handler = nullptr;
};

TEST(OasPendingRecord, EachRecordReachesItsDestinationOnceWithTheFollowingProperties) {
    ReaderFixture f;
    EmitterLog log;
    // Flushing with nothing pending succeeds, so callers need not check first.
    ASSERT_TRUE(f.reader.flush_pending());
    // Stores the emitter without running it, since a record's properties follow the record in the
    // stream and are not known yet.
    ASSERT_TRUE(f.reader.make_pending(top_level(20, 30), log.emitter("rectangle")));
    EXPECT_TRUE(log.calls.empty());
    // What a PROPERTY record after it does.
    f.reader.pending_properties = std::make_shared<Properties>();
    // Queuing the polygon is what releases the rectangle, together with the properties set in
    // between.
    ASSERT_TRUE(f.reader.make_pending(top_level(21, 40), log.emitter("polygon")));
    EXPECT_EQ(log.calls, std::vector<std::string>{"rectangle+properties"});
    // The properties must be gone by now, or the polygon would receive the rectangle's.
    EXPECT_FALSE(f.reader.pending_properties);
    ASSERT_TRUE(f.reader.flush_pending());
    // The second flush finds nothing left; a record still held would be delivered twice.
    ASSERT_TRUE(f.reader.flush_pending());
    EXPECT_EQ(log.calls, (std::vector<std::string>{"rectangle+properties", "polygon"}));
    EXPECT_FALSE(f.reader.pending);
}

TEST(OasPendingRecord, AFailingDestinationIsReportedWithThePendingRecordsContext) {
    ReaderFixture f;
    EmitterLog log;
    log.failure_handler = &f.error;
    ASSERT_TRUE(f.reader.make_pending(top_level(19, 30), log.emitter("text", false, "sink refused")));
    // The text fails here, while the path is being queued. The error must carry the text's id and
    // position, not those of record 22, and the path is not kept: the later flush succeeds and the
    // log shows just the text.
    EXPECT_FALSE(f.reader.make_pending(top_level(22, 55), log.emitter("path")));
    EXPECT_EQ(f.error.message, "chip.oas: TEXT record 19 at byte 30: sink refused");
    EXPECT_FALSE(f.reader.pending);
    ASSERT_TRUE(f.reader.flush_pending());
    EXPECT_EQ(log.calls, std::vector<std::string>{"text"});

    ReaderFixture g;
    EmitterLog silent;
    ASSERT_TRUE(g.reader.make_pending(in_cblock(27, 70, 12), silent.emitter("circle", false)));
    // The destination fails without a message, so the report uses "invalid record" under the
    // context stored with the pending record, CBLOCK position included.
    EXPECT_FALSE(g.reader.flush_pending());
    EXPECT_EQ(g.error.message,
              "chip.oas: CIRCLE record 27 at byte 70 (CBLOCK at byte 70, decompressed byte 12): invalid record");
}

// ---------------------------------------------------------------------------
// Reader and writer state

TEST(OasReaderState, StartsEmptyWithItsFiveNameTables) {
    ReaderFixture f;
    const OasReader& r = f.reader;
    EXPECT_EQ(r.source_name, "chip.oas");
    EXPECT_EQ(r.library_properties, &f.library);
    EXPECT_EQ(r.scale, (Rational{0, 1}));
    EXPECT_FALSE(r.xy_mode.defined);
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.physical_input.crc.scheme, 1u);
    EXPECT_EQ(r.physical_input.sum.scheme, 2u);
    // Pairs each table with its expected name and its expected unique_values flag.
    const std::vector<std::pair<const OasNameTable*, std::pair<const char*, bool>>> tables{
        {&r.cellname_table, {"CELLNAME", true}},
        {&r.textstring_table, {"TEXTSTRING", true}},
        {&r.propname_table, {"PROPNAME", true}},
        {&r.propstring_table, {"PROPSTRING", false}},
        {&r.xname_table, {"XNAME", false}}};
    for (const auto& [table, expected] : tables) {
        EXPECT_EQ(table->table_name, expected.first);
        EXPECT_EQ(table->unique_values, expected.second) << expected.first;
        EXPECT_EQ(table->numbering_mode, 0);
    }
}

// update returns true when the value has to be written, and remembers it.
TEST(OasWriterState, ModalFieldsAreOmittedOnlyWhileDefinedAndEqual) {
    OasWriter writer;
    EXPECT_TRUE(writer.layer.update(3));
    EXPECT_FALSE(writer.layer.update(3));
    EXPECT_TRUE(writer.layer.update(4));
    // Zero must be written the first time even though it equals a zero-initialised value: whether
    // the field is defined decides, not the value alone.
    EXPECT_TRUE(writer.text_string.update(0));
    EXPECT_FALSE(writer.text_string.update(0));
    writer.placement_cell.update(9);
    writer.reset_modal_variables();
    for (auto* modal : {&writer.layer, &writer.datatype, &writer.textlayer, &writer.texttype})
        EXPECT_FALSE(modal->defined);
    EXPECT_FALSE(writer.text_string.defined);
    EXPECT_FALSE(writer.placement_cell.defined);
    // 4 was the layer's last value before the reset, so this is true only because the reset made
    // the field undefined.
    EXPECT_TRUE(writer.layer.update(4));
}

// Byte 0xE9 is -23 as a signed char and would then sort ahead of the letters. std::string compares
// bytes as unsigned, which puts it last, and a prefix such as "A" comes before "AB".
TEST(OasWriterState, NameTablesOrderByUnsignedBytes) {
    OasNumberMap table{{"a", 0}, {"B", 0}, {"AB", 0}, {"A", 0}, {"\xE9", 0}, {"\x7F", 0}, {"", 0}};
    std::vector<std::string> order;
    for (const auto& entry : table) order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<std::string>{"", "A", "AB", "B", "a", "\x7F", "\xE9"}));
}

// ---------------------------------------------------------------------------
// Grid quantisation

struct GridCase {
    int64_t grid;
    int64_t coordinate;
    int64_t steps;
};

class OasCoordinateGrid : public testing::TestWithParam<GridCase> {};

TEST_P(OasCoordinateGrid, RoundsToTheNearestStepWithHalvesAwayFromZero) {
    const GridCase& c = GetParam();
    ErrorHandler error;
    // No case expects 12345, so a call that returns true without storing a result is caught.
    int64_t steps = 12345;
    ASSERT_TRUE(coordinate_to_oasis_grid(error, c.coordinate, steps, c.grid));
    EXPECT_EQ(steps, c.steps);
}

// 150 on a grid of 100 is 1.5 steps and goes to 2, and -150 goes to -2. The extreme cases rule out
// shortcuts: adding half the grid to i64_max before dividing would overflow, and i64_min has no
// positive counterpart in 64 bits. With i64_max as the grid, 2^62 lies just above half a step and
// gives 1, while 2^62 - 1 lies just below and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, OasCoordinateGrid,
    testing::Values(GridCase{100, 150, 2}, GridCase{100, -150, -2}, GridCase{100, 149, 1}, GridCase{100, -149, -1},
                    GridCase{100, 0, 0}, GridCase{5, 7, 1}, GridCase{5, 8, 2}, GridCase{5, -8, -2},
                    GridCase{3, 4, 1}, GridCase{3, 5, 2}, GridCase{3, -5, -2}, GridCase{1, i64_max, i64_max},
                    GridCase{1, i64_min, i64_min}, GridCase{2, i64_max, int64_t{1} << 62},
                    GridCase{2, i64_min, -(int64_t{1} << 62)}, GridCase{100, i64_min, -92233720368547758},
                    GridCase{i64_max, i64_max / 2 + 1, 1}, GridCase{i64_max, i64_max / 2, 0}));

struct LengthCase {
    int64_t grid;
    double length;
    int64_t steps;
};

class OasLengthGrid : public testing::TestWithParam<LengthCase> {};

TEST_P(OasLengthGrid, DividesInExtendedPrecision) {
    const LengthCase& c = GetParam();
    ErrorHandler error;
    int64_t steps = 12345;
    ASSERT_TRUE(length_to_oasis_grid(error, steps, "OASIS path width", c.length, c.grid)) << error.message;
    EXPECT_EQ(steps, c.steps);
}

// 9007199254740991 / 3 is 3002399751580330.33. Doubles of that size are 0.5 apart, so a double
// quotient would become .5 and round to ...331. The last case, -2^63, is the lowest length that
// still fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, OasLengthGrid,
    testing::Values(LengthCase{100, 250.0, 3}, LengthCase{100, -250.0, -3}, LengthCase{100, 249.9, 2},
                    LengthCase{100, 0.0, 0}, LengthCase{100, -0.0, 0},
                    // In double precision the quotient rounds up to a half.
                    LengthCase{3, 9007199254740991.0, 3002399751580330},
                    LengthCase{1, -9223372036854775808.0, i64_min}));

TEST(OasGridQuantisation, RefusesANonPositiveGridAndLengthsBeyond64Bits) {
    for (int64_t grid : {int64_t{0}, int64_t{-5}}) {
        // One handler for each function: the first error stays, so a shared one would not show
        // whether the second call reported anything.
        ErrorHandler a, b;
        int64_t steps = 0;
        EXPECT_FALSE(coordinate_to_oasis_grid(a, 10, steps, grid));
        EXPECT_EQ(a.message, "OASIS export requires a positive grid");
        EXPECT_FALSE(length_to_oasis_grid(b, steps, "OASIS path width", 10.0, grid));
        EXPECT_EQ(b.message, "OASIS export requires a positive grid");
    }
    // 2^63 is one past the largest step count, although its negative is accepted above. NaN
    // compares false with everything, so a check written only as "too large or too small" would
    // let it through.
    for (double length : {1e30, -1e30, 9223372036854775808.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        ErrorHandler error;
        int64_t steps = 0;
        EXPECT_FALSE(length_to_oasis_grid(error, steps, "OASIS circle radius", length, 1)) << length;
        EXPECT_EQ(error.message, "OASIS circle radius exceeds the OASIS coordinate range");
    }
}

}  // namespace
