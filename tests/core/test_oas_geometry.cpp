/*
 * Feeds hand-built record bodies to a GeometryReader and compares the events its sink receives, or
 * the error it leaves, with literal expectations. Bodies are put together field by field with
 * Bytes, led by an info byte whose bits say which fields follow. record() reads one body and keeps
 * the event pending until flush_pending(), while after emit() the event is already at the sink.
 * Modal values live in the reader and carry over from one record to the next, so the order of the
 * records within a test matters, and a fresh reader starts without those values. Shapes, zero
 * defaults and refusals are run as parameter tables, the other rules as single tests.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "layout/OasReaderState.hpp"
#include "oas_geometry_support.hpp"

using namespace zelk;
using namespace zelk::layout;
using namespace zelk::layout::oas_geometry_test;

namespace {

// Info-byte bits shared by the geometry records.
constexpr uint8_t L = 0x01, D = 0x02, R = 0x04, Y = 0x08, X = 0x10;
// RECTANGLE, TRAPEZOID, CTRAPEZOID width and height; POLYGON and PATH point
// list; CIRCLE radius; PATH half-width.
constexpr uint8_t H = 0x20, P = 0x20, RADIUS = 0x20, W = 0x40;
// RECTANGLE square, PATH extension scheme, TRAPEZOID orientation, CTRAPEZOID type.
constexpr uint8_t S = 0x80, E = 0x80, O = 0x80, T = 0x80;

// Record ids, passed beside the body because the body starts at the info byte. The three trapezoid
// ids differ in the deltas they carry: 23 both, 24 the first, 25 the second.
constexpr uint64_t rectangle = 20, polygon = 21, path = 22, trapezoid_ab = 23, trapezoid_a = 24,
                   trapezoid_b = 25, ctrapezoid = 26, circle = 27;

// A record without a repetition comes out as kind 0 on a 1 x 1 grid with zero steps, and the
// offset list is empty rather than holding one {0, 0}. The checks are non-fatal, so a caller goes
// on after a mismatch.
void expect_single(const detail::LayoutRepetition& r) {
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.columns, 1u);
    EXPECT_EQ(r.rows, 1u);
    EXPECT_EQ(r.column_step, (Point{{0, 0}}));
    EXPECT_EQ(r.row_step, (Point{{0, 0}}));
    EXPECT_TRUE(r.offsets.empty());
}

// Twice the signed area: positive for counter-clockwise vertices.
__int128 twice_area(const std::vector<Point>& p) {
    // The product of two int64 coordinates needs up to 127 bits, so 64-bit sums would overflow for
    // the shape placed at the coordinate limit.
    __int128 sum = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const Point& a = p[i];
        // The modulo joins the last vertex to the first. An empty list skips the loop, so there is
        // no division by zero. For (0,0) (10,0) (10,5) (3,5) the terms are 0, 50, 35 and 0, giving
        // 85, twice the area of 42.5.
        const Point& b = p[(i + 1) % p.size()];
        sum += static_cast<__int128>(a[0]) * b[1] - static_cast<__int128>(b[0]) * a[1];
    }
    return sum;
}

// ---------------------------------------------------------------- RECTANGLE

TEST(OasRectangle, SquareThenModalReuse) {
    GeometryReader r;
    // Fields follow the info byte in a fixed order, whatever the order of the flags in the
    // expression: layer 1, datatype 2, side 5, x 10, y 20. With S set, the one width serves as the
    // height too, so H stays clear.
    ASSERT_TRUE(r.record(rectangle, Bytes().byte(S | W | X | Y | D | L).u(1).u(2).u(5).s(10).s(20)));
    EXPECT_EQ(r.unread, 0u);
    // The event waits for the properties that may follow.
    EXPECT_EQ(r.sink.events(), 0u);
    ASSERT_TRUE(r.reader.flush_pending());
    ASSERT_EQ(r.sink.areas.size(), 1u);
    const AreaEvent& square = r.sink.areas[0];
    EXPECT_EQ(square.cell, cell_handle);
    EXPECT_TRUE(square.is_box);
    EXPECT_EQ(square.layer, (Layer{1, 2}));
    EXPECT_EQ(square.points, pts({{10, 20}, {15, 20}, {15, 25}, {10, 25}}));
    EXPECT_EQ(square.position, record_position);
    // No properties were set before the flush, so the event carries a null pointer.
    EXPECT_FALSE(square.properties);
    expect_single(square.repetition);
    // The square stores its side as the modal height as well, which is what lets the next record
    // leave out both sizes.
    EXPECT_EQ(r.reader.geometry_h.value, 5u);

    // Only x is given: width, height, layer, datatype and y are reused.
    ASSERT_TRUE(r.emit(rectangle, Bytes().byte(X).s(-3)));
    ASSERT_EQ(r.sink.areas.size(), 2u);
    EXPECT_EQ(r.sink.areas[1].layer, (Layer{1, 2}));
    EXPECT_EQ(r.sink.areas[1].points, pts({{-3, 20}, {2, 20}, {2, 25}, {-3, 25}}));

    // A rectangle of its own width and height, in relative xy-mode.
    r.reader.xy_mode.set(false);
    // In relative mode the coordinates add to the modal ones: -3 + 3 = 0 and 20 - 25 = -5. A
    // height of 0 is accepted: the shape still has four corners, coinciding in pairs, and still
    // counts as a box.
    ASSERT_TRUE(r.emit(rectangle, Bytes().byte(W | H | X | Y).u(4).u(0).s(3).s(-25)));
    EXPECT_EQ(r.sink.areas[2].points, pts({{0, -5}, {4, -5}, {4, -5}, {0, -5}}));
    EXPECT_TRUE(r.sink.areas[2].is_box);
}

// The largest side that fits int64, set at the lowest coordinate, ends at int64_min + INT64_MAX =
// -1. The sum is in range although both operands are at their limits, so a range check must look
// at the resulting corner, not refuse large operands.
TEST(OasRectangle, ExtremeCornersFit) {
    GeometryReader r;
    ASSERT_TRUE(r.emit(rectangle, Bytes().byte(W | H | X | Y | D | L).u(0).u(0).u(INT64_MAX).u(INT64_MAX)
                                      .s(int64_min).s(int64_min)));
    EXPECT_EQ(r.sink.areas[0].points,
              pts({{int64_min, int64_min}, {-1, int64_min}, {-1, -1}, {int64_min, -1}}));
}

TEST(OasRectangle, FieldsReadBeforeAFailureStayModal) {
    GeometryReader r;
    // Layer 9 and width 3 are read, then the height turns out to be neither given nor modal. Each
    // value is stored as soon as it is read and is not rolled back when the record fails later.
    EXPECT_FALSE(r.record(rectangle, Bytes().byte(W | L).u(9).u(3)));
    EXPECT_EQ(r.error.message, record_message(rectangle, "undefined OASIS modal variable geometry-h"));
    EXPECT_EQ(r.reader.layer.value, 9u);
    EXPECT_EQ(r.reader.geometry_w.value, 3u);
    EXPECT_FALSE(r.reader.geometry_h.defined);
}

TEST(OasRectangle, SquareWithHeightIsRefusedBeforeItsFields) {
    GeometryReader r;
    // The contradiction is visible in the info byte alone, so the record stops there: the layer
    // byte is still unread and no modal value has changed.
    EXPECT_FALSE(r.record(rectangle, Bytes().byte(S | H | L).u(1)));
    EXPECT_EQ(r.error.message, record_message(rectangle, "square RECTANGLE explicitly supplies a height"));
    EXPECT_EQ(r.unread, 1u);
    EXPECT_FALSE(r.reader.layer.defined);
}

// ------------------------------------------------------------------ POLYGON

TEST(OasPolygon, PointListMovedToItsPositionAndReused) {
    GeometryReader r;
    // The point list comes before x and y and holds steps from an implied start at the origin.
    // Steps (10,0) and (0,5) give (0,0), (10,0), (10,5), which are then moved by (100,-50).
    ASSERT_TRUE(r.emit(polygon, Bytes().byte(P | X | Y | D | L).u(1).u(0).points({{10, 0}, {0, 5}}).s(100).s(-50)));
    EXPECT_EQ(r.unread, 0u);
    ASSERT_EQ(r.sink.areas.size(), 1u);
    EXPECT_FALSE(r.sink.areas[0].is_box);
    EXPECT_EQ(r.sink.areas[0].layer, (Layer{1, 0}));
    EXPECT_EQ(r.sink.areas[0].points, pts({{100, -50}, {110, -50}, {110, -45}}));

    // The modal list is kept unmoved, apart from the position. Had the moved corners been stored,
    // a new x of 0 would leave the shape at 100.
    ASSERT_TRUE(r.emit(polygon, Bytes().byte(X).s(0)));
    EXPECT_EQ(r.sink.areas[1].points, pts({{0, -50}, {10, -50}, {10, -45}}));

    // A Manhattan list gets its implicit closing corner.
    ASSERT_TRUE(r.emit(polygon, Bytes().byte(P).byte(0).u(2).s(10).s(5)));
    // Two steps, 10 along x and 5 along y, give three vertices, and the fourth follows from the
    // axis-parallel closing. Its position is the x of 0 and y of -50 left by the records before.
    EXPECT_EQ(r.sink.areas[2].points, pts({{0, -50}, {10, -50}, {10, -45}, {0, -45}}));
}

// --------------------------------------------------------------------- PATH

struct SchemeCase {
    std::string name;
    // Two 2-bit codes, the start in bits 2-3 and the end in bits 0-1. Code 0 keeps the modal
    // extension, 1 is flush (0), 2 is the half-width and 3 reads an explicit value. So 0x09 is
    // binary 10 01: half-width at the start, flush at the end.
    uint64_t scheme;
    // The explicit values, start before end, one for each code 3 in the scheme. A wrong number of
    // them would shift the point list that follows.
    Bytes extensions;
    // Follows from the resulting extensions, not from the codes: 0 when both are zero, 2 when both
    // equal the half-width, 4 for other pairs. Explicit values of 5 and 5 on a half-width of 5
    // therefore give 2.
    uint32_t path_type;
    // Signed lengths in coordinate units; a negative one, such as the -3 of a case below, is
    // passed on as it is.
    int64_t begin, end;
};

// GoogleTest finds PrintTo through the parameter's namespace and uses it when it reports a case.
// Without it the struct would be printed as raw bytes.
void PrintTo(const SchemeCase& c, std::ostream* out) { *out << c.name; }

// The fixture has no state of its own. Each case builds its own reader in the test body, so no
// modal value leaks from one case into the next.
class OasPathExtensions : public testing::TestWithParam<SchemeCase> {};

TEST_P(OasPathExtensions, SchemeGivesTypeAndExtensions) {
    const SchemeCase& c = GetParam();
    GeometryReader r;
    Bytes body;
    // The scheme comes after the half-width, the explicit extensions directly after the scheme,
    // and the point list after those. Layer is 1, datatype 3 and half-width 5.
    body.byte(E | W | P | X | Y | D | L).u(1).u(3).u(5).u(c.scheme).append(c.extensions);
    body.points({{10, 0}, {0, -4}}).s(3).s(4);
    ASSERT_TRUE(r.emit(path, body)) << r.error.message;
    EXPECT_EQ(r.unread, 0u);
    ASSERT_EQ(r.sink.paths.size(), 1u);
    const PathEvent& e = r.sink.paths[0];
    EXPECT_EQ(e.cell, cell_handle);
    EXPECT_EQ(e.layer, (Layer{1, 3}));
    EXPECT_EQ(e.points, pts({{3, 4}, {13, 4}, {13, 0}}));
    // The record holds half of the width, the event all of it: 2 x 5 = 10.
    EXPECT_EQ(e.width, 10);
    EXPECT_TRUE(e.width_scales);
    EXPECT_EQ(e.path_type, c.path_type);
    EXPECT_EQ(e.begin_extension, c.begin);
    EXPECT_EQ(e.end_extension, c.end);
    EXPECT_EQ(e.position, record_position);
    expect_single(e.repetition);
}

// The half-width is 5 throughout, so the expected extensions can be read off the codes: 0x0A gives
// 5 and 5, 0x0D with a value of 0 gives 0 and 0. The last case shows that an explicit extension
// may go down to int64_min. The lambda supplies the test names, which must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    All, OasPathExtensions,
    testing::Values(SchemeCase{"flush", 0x05, Bytes(), 0, 0, 0},
                    SchemeCase{"half_width", 0x0A, Bytes(), 2, 5, 5},
                    SchemeCase{"explicit_start", 0x0F, Bytes().s(5).s(0), 4, 5, 0},
                    SchemeCase{"explicit_equal_to_half_width", 0x0F, Bytes().s(5).s(5), 2, 5, 5},
                    SchemeCase{"explicit_negative", 0x0F, Bytes().s(-3).s(7), 4, -3, 7},
                    SchemeCase{"explicit_zero", 0x0D, Bytes().s(0), 0, 0, 0},
                    SchemeCase{"half_width_then_flush", 0x09, Bytes(), 4, 5, 0},
                    SchemeCase{"flush_then_explicit", 0x07, Bytes().s(int64_min), 4, 0, int64_min}),
    [](const testing::TestParamInfo<SchemeCase>& info) { return info.param.name; });

TEST(OasPath, ModalReuseOfEveryField) {
    GeometryReader r;
    // Sets every modal field of a path: layer 2, datatype 0, half-width 4, extensions -1 and 6,
    // one step of (0,8) and the position (1,1).
    ASSERT_TRUE(r.emit(path, Bytes().byte(E | W | P | X | Y | D | L).u(2).u(0).u(4).u(0x0F).s(-1).s(6)
                                 .points({{0, 8}}).s(1).s(1)));
    // Scheme code 0 reuses one extension and sets the other.
    ASSERT_TRUE(r.emit(path, Bytes().byte(E | X).u(0x01).s(-9)));
    // Without E no scheme is read and both extensions keep their last values. The end is therefore
    // the 0 set by the second record, not the 6 of the first.
    ASSERT_TRUE(r.emit(path, Bytes().byte(Y).s(7)));
    ASSERT_EQ(r.sink.paths.size(), 3u);
    EXPECT_EQ(r.sink.paths[1].points, pts({{-9, 1}, {-9, 9}}));
    EXPECT_EQ(r.sink.paths[1].begin_extension, -1);
    EXPECT_EQ(r.sink.paths[1].end_extension, 0);
    EXPECT_EQ(r.sink.paths[1].path_type, 4u);
    const PathEvent& last = r.sink.paths[2];
    EXPECT_EQ(last.layer, (Layer{2, 0}));
    EXPECT_EQ(last.points, pts({{-9, 7}, {-9, 15}}));
    EXPECT_EQ(last.width, 8);
    EXPECT_EQ(last.begin_extension, -1);
    EXPECT_EQ(last.end_extension, 0);
}

// A point list of `count` unit steps along x.
Bytes unit_steps(int count) {
    Bytes list;
    // The start point is implied, so the list yields one point more than its steps: 4095 steps
    // make 4096 points.
    list.byte(4).u(count);
    for (int i = 0; i < count; ++i) list.g_dir(0, 1);
    return list;
}

// A row-offset repetition of `count` instances, one unit apart.
Bytes unit_offsets(int count) {
    Bytes field;
    // The count is stored less 2, and the first instance at offset 0 is implied, so one gap fewer
    // than the count follows. For 4096 instances that is 4094 and then 4095 gaps of 1. The count
    // must be at least 2, or the subtraction goes negative.
    field.u(4).u(count - 2);
    for (int i = 1; i < count; ++i) field.u(1);
    return field;
}

TEST(OasPath, ExpandedPointBoundCountsOffsets) {
    GeometryReader r;
    // 4096 points on 4096 offsets is exactly 2^24 points; 4097 on 4096 is not.
    ASSERT_TRUE(r.emit(path, Bytes().byte(E | W | P | D | L | R).u(0).u(0).u(1).u(0x05).append(unit_steps(4095))
                                 .append(unit_offsets(4096))));
    // Both numbers are checked so that the case is known to sit exactly on the bound: 4096 x 4096
    // = 16,777,216.
    EXPECT_EQ(r.sink.paths[0].points.size(), 4096u);
    EXPECT_EQ(r.sink.paths[0].repetition.offsets.size(), 4096u);
    // Repetition code 0 reuses the 4096 offsets of the record before, so the new list alone
    // crosses the bound: 4097 x 4096 = 16,781,312. The refusal comes while the record is read,
    // before a flush.
    EXPECT_FALSE(r.record(path, Bytes().byte(P | R).append(unit_steps(4096)).u(0)));
    EXPECT_EQ(r.error.message, record_message(path, "expanded PATH point count exceeds the configured bound"));
}

TEST(OasPath, WidestHalfWidthAndExpandedPointBound) {
    GeometryReader r;
    ASSERT_TRUE(r.emit(path, Bytes().byte(E | W | P | D | L).u(0).u(0).u((uint64_t{1} << 62) - 1).u(0x05)
                                 .points({{1, 0}})));
    // A half-width of 2^62 - 1 doubles to 2^63 - 2, the largest even number in int64. One more is
    // refused, see width_beyond_range.
    EXPECT_EQ(r.sink.paths[0].width, INT64_MAX - 1);
    // 2 points on 4096 x 2048 instances: exactly 2^24 points.
    ASSERT_TRUE(r.emit(path, Bytes().byte(R).u(1).u(4094).u(2046).u(1).u(1)));
    // The grid also stores its dimensions less 2, so 4094 and 2046 stand for 4096 and 2048. With
    // two points for each instance that is 2 x 4096 x 2048 = 2^24.
    EXPECT_EQ(r.sink.paths[1].repetition.columns, 4096u);
    EXPECT_EQ(r.sink.paths[1].repetition.rows, 2048u);
    // Both dimensions are now 4096, so the two modal points expand to 2^25. The bound covers
    // points times instances, and neither factor is too large here by itself.
    EXPECT_FALSE(r.record(path, Bytes().byte(R).u(1).u(4094).u(4094).u(1).u(1)));
    EXPECT_EQ(r.error.message, record_message(path, "expanded PATH point count exceeds the configured bound"));
}

// ------------------------------------------------------------------- CIRCLE

TEST(OasCircle, RadiusPassesUncheckedAndIsReused) {
    GeometryReader r;
    ASSERT_TRUE(r.emit(circle, Bytes().byte(RADIUS | X | Y | D | L).u(4).u(5).u(two_63).s(5).s(-6)));
    EXPECT_EQ(r.unread, 0u);
    ASSERT_EQ(r.sink.circles.size(), 1u);
    const CircleEvent& c = r.sink.circles[0];
    EXPECT_EQ(c.cell, cell_handle);
    EXPECT_EQ(c.layer, (Layer{4, 5}));
    EXPECT_EQ(c.center, (Point{{5, -6}}));
    // The radius is handed on with its 64 bits unchanged, and 2^63 has the bit pattern of
    // int64_min. Rectangle and trapezoid sides of that size are refused instead.
    EXPECT_EQ(c.radius, int64_min);
    EXPECT_EQ(c.position, record_position);
    expect_single(c.repetition);

    ASSERT_TRUE(r.emit(circle, Bytes().byte(RADIUS | X).u(25).s(0)));
    // Only y is given: the radius of 25 and the x of 0 come from the record before, and the
    // explicit y replaces the modal -6.
    ASSERT_TRUE(r.emit(circle, Bytes().byte(Y).s(1)));
    EXPECT_EQ(r.sink.circles[2].center, (Point{{0, 1}}));
    EXPECT_EQ(r.sink.circles[2].radius, 25);
}

// ------------------------------------------------------ shared behaviour

TEST(OasGeometryRecords, RepetitionReusedAcrossElementKinds) {
    GeometryReader r;
    // Repetition code 10 is followed by the count less 2, so 1 means three instances. Each
    // displacement adds to the one before: (0,0), then (-4,3), then (-4,3) + (2,0) = (-2,3).
    ASSERT_TRUE(r.emit(polygon, Bytes().byte(P | R | D | L).u(0).u(0).points({{1, 0}, {0, 1}}).u(10).u(1)
                                    .g(-4, 3).g(2, 0)));
    // Code 0 takes over the modal repetition. It is shared by polygon, rectangle and circle,
    // unlike the point lists, where a path's list does not serve a polygon.
    ASSERT_TRUE(r.emit(rectangle, Bytes().byte(W | H | R).u(1).u(1).u(0)));
    ASSERT_TRUE(r.emit(circle, Bytes().byte(RADIUS | R).u(2).u(0)));
    const std::vector<Point> offsets = pts({{0, 0}, {-4, 3}, {-2, 3}});
    EXPECT_EQ(r.sink.areas[0].repetition.offsets, offsets);
    // The kind of the event is not the code in the record: code 10 arrives as kind 2, which keeps
    // its instances in the offset list.
    EXPECT_EQ(r.sink.areas[1].repetition.kind, 2u);
    EXPECT_EQ(r.sink.areas[1].repetition.offsets, offsets);
    EXPECT_EQ(r.sink.circles[0].repetition.offsets, offsets);
    // Without the repetition bit a record is a single instance again.
    ASSERT_TRUE(r.emit(rectangle, Bytes().byte(0)));
    // The stored repetition is not applied by itself. Reusing it takes the R bit together with
    // code 0.
    expect_single(r.sink.areas[2].repetition);
}

TEST(OasGeometryRecords, SinkRefusalsFailTheRecord) {
    GeometryReader quiet;
    quiet.sink.refuse = true;
    ASSERT_TRUE(quiet.record(rectangle, Bytes().byte(W | H | D | L).u(0).u(0).u(1).u(1)));
    // Reading succeeded, since the sink is first asked at the flush. Its refusal is still reported
    // in the context of the rectangle record, with a general text because the sink gave none.
    EXPECT_FALSE(quiet.reader.flush_pending());
    EXPECT_EQ(quiet.error.message, record_message(rectangle, "invalid record"));

    GeometryReader loud;
    loud.sink.refuse = true;
    loud.sink.refusal_message = "path not wanted";
    // An empty step list is enough here: the path then has just its implied start point, and
    // reading it succeeds.
    ASSERT_TRUE(loud.record(path, Bytes().byte(E | W | P | D | L).u(0).u(0).u(1).u(5).points({})));
    EXPECT_FALSE(loud.reader.flush_pending());
    // A message from the sink replaces the general text, while the record context stays around it.
    EXPECT_EQ(loud.error.message, record_message(path, "path not wanted"));
}

TEST(OasGeometryRecords, AreaPropertiesArePassedOn) {
    GeometryReader r;
    ASSERT_TRUE(r.record(polygon, Bytes().byte(P | D | L).u(0).u(0).points({{1, 0}, {0, 1}})));
    auto properties = std::make_shared<Properties>();
    // The properties have to be in place before the flush, as the event leaves with what is
    // pending at that moment.
    r.reader.pending_properties = properties;
    ASSERT_TRUE(r.reader.flush_pending());
    // Compares shared pointers, so the very same object must arrive; an equal copy would fail.
    EXPECT_EQ(r.sink.areas[0].properties, properties);
}

// Pairs a record id with the name used in its message. The three trapezoid ids share one name,
// which is why the id has to be a parameter too.
class OasGeometryOutsideCell : public testing::TestWithParam<std::pair<uint64_t, std::string>> {};

TEST_P(OasGeometryOutsideCell, RefusedBeforeTheInfoByte) {
    auto [id, name] = GetParam();
    GeometryReader r;
    r.reader.in_cell = false;
    // The body is one info byte, and it is still unread afterwards, so the cell check comes before
    // any input is taken.
    EXPECT_FALSE(r.record(id, Bytes().byte(0)));
    EXPECT_EQ(r.error.message, record_message(id, name + " appears outside a cell"));
    EXPECT_EQ(r.unread, 1u);
}

INSTANTIATE_TEST_SUITE_P(All, OasGeometryOutsideCell,
                         testing::Values(std::pair<uint64_t, std::string>{rectangle, "RECTANGLE"},
                                         std::pair<uint64_t, std::string>{polygon, "POLYGON"},
                                         std::pair<uint64_t, std::string>{path, "PATH"},
                                         std::pair<uint64_t, std::string>{trapezoid_ab, "TRAPEZOID"},
                                         std::pair<uint64_t, std::string>{trapezoid_a, "TRAPEZOID"},
                                         std::pair<uint64_t, std::string>{trapezoid_b, "TRAPEZOID"},
                                         std::pair<uint64_t, std::string>{ctrapezoid, "CTRAPEZOID"},
                                         std::pair<uint64_t, std::string>{circle, "CIRCLE"}));

TEST(OasGeometryRecords, PositionNeedsAnXyMode) {
    // Even a record that gives no coordinate needs the mode.
    GeometryReader r;
    // The helper starts with a mode set, as the tests that never touch it show, so the mode has to
    // be removed here to reach the error.
    r.reader.xy_mode.reset();
    EXPECT_FALSE(r.record(circle, Bytes().byte(RADIUS | D | L).u(0).u(0).u(3)));
    EXPECT_EQ(r.error.message, record_message(circle, "undefined OASIS modal variable xy-mode"));
}

TEST(OasGeometryRecords, CoordinateReadBeforeAFailureStaysModal) {
    GeometryReader r;
    r.reader.xy_mode.set(false);
    r.reader.geometry_x = 10;
    // The relative x is read and stored as 10 + 5 = 15, then the body ends where y should be. As
    // with layer and width, the modal x is not restored, so a record read after this one would
    // start from 15.
    EXPECT_FALSE(r.record(rectangle, Bytes().byte(W | H | X | Y | D | L).u(0).u(0).u(1).u(1).s(5)));
    EXPECT_EQ(r.reader.geometry_x, 15);
}

// ---------------------------------------------------------------- TRAPEZOID

struct TrapezoidCase {
    std::string name;
    uint64_t id;
    // Sets the O bit: the parallel sides are then vertical, and the deltas shift corners along y
    // instead of x.
    bool vertical;
    uint64_t w, h;
    // For horizontal parallel sides, a is the top left x less the bottom left x, and b the top
    // right x less the bottom right x. For vertical ones, a is the lower left y less the lower
    // right y, and b the upper left y less the upper right y. A delta that the record id does not
    // carry must be 0 here, because it is not written.
    int64_t a, b;
    int64_t x, y;
    // Corners in the order bottom left, bottom right, top right, top left. Coinciding corners are
    // listed twice, as the reader keeps them.
    std::vector<Point> expected;
    // Corners crossed on a parallel side or outside the box: the winding
    // may go either way.
    bool crossing = false;
};

Bytes trapezoid_body(const TrapezoidCase& c) {
    Bytes body;
    // Writes layer 6, datatype 7, width and height; the deltas come next and the position last.
    // Leaving out the delta an id does not carry matters, as a surplus value would be read as x.
    body.byte((c.vertical ? O : 0) | W | H | X | Y | D | L).u(6).u(7).u(c.w).u(c.h);
    if (c.id != trapezoid_b) body.s(c.a);
    if (c.id != trapezoid_a) body.s(c.b);
    return body.s(c.x).s(c.y);
}

void PrintTo(const TrapezoidCase& c, std::ostream* out) { *out << c.name; }

class OasTrapezoidShapes : public testing::TestWithParam<TrapezoidCase> {};

TEST_P(OasTrapezoidShapes, CornersCounterClockwise) {
    const TrapezoidCase& c = GetParam();
    GeometryReader r;
    ASSERT_TRUE(r.emit(c.id, trapezoid_body(c))) << r.error.message;
    EXPECT_EQ(r.unread, 0u);
    ASSERT_EQ(r.sink.areas.size(), 1u);
    const AreaEvent& e = r.sink.areas[0];
    EXPECT_FALSE(e.is_box);
    EXPECT_EQ(e.layer, (Layer{6, 7}));
    EXPECT_EQ(e.points, c.expected);
    // Zero is allowed for shapes that collapse to a line. Crossed outlines are left out since
    // their sum can be negative: the bow-tie of the unit box, (0,0) (1,2) (1,0) (0,1), gives -2 +
    // 1 = -1. Their corners are still compared exactly above.
    if (!c.crossing) EXPECT_GE(twice_area(e.points), 0);
    expect_single(e.repetition);
}

// The sign of a delta decides which corner moves, and it moves inwards from the box. With width
// 10, a = 3 puts the top left corner at 3, while a = -3 puts the bottom left one there. At
// (100,200), a = 2 and b = -3 give top corners at 102 and 107. A delta equal to the width makes
// two corners coincide, and the result keeps four points. The last case touches INT64_MAX in x and
// y without passing it.
INSTANTIATE_TEST_SUITE_P(
    All, OasTrapezoidShapes,
    testing::Values(
        TrapezoidCase{"a_only_leaning_right", trapezoid_a, false, 10, 5, 3, 0, 0, 0,
                      pts({{0, 0}, {10, 0}, {10, 5}, {3, 5}})},
        TrapezoidCase{"a_only_leaning_left", trapezoid_a, false, 10, 5, -3, 0, 0, 0,
                      pts({{3, 0}, {10, 0}, {10, 5}, {0, 5}})},
        TrapezoidCase{"full_width_delta_is_a_triangle", trapezoid_ab, false, 10, 5, 10, 0, 0, 0,
                      pts({{0, 0}, {10, 0}, {10, 5}, {10, 5}})},
        TrapezoidCase{"both_deltas_horizontal", trapezoid_ab, false, 10, 5, 2, -3, 100, 200,
                      pts({{100, 200}, {110, 200}, {107, 205}, {102, 205}})},
        TrapezoidCase{"both_deltas_shrink_the_base", trapezoid_ab, false, 10, 5, -2, 3, 0, 0,
                      pts({{2, 0}, {7, 0}, {10, 5}, {0, 5}})},
        TrapezoidCase{"b_only_vertical", trapezoid_b, true, 4, 10, 0, 2, 0, 0,
                      pts({{0, 0}, {4, 0}, {4, 8}, {0, 10}})},
        TrapezoidCase{"both_deltas_vertical", trapezoid_ab, true, 4, 10, -2, 3, 0, 0,
                      pts({{0, 0}, {4, 2}, {4, 7}, {0, 10}})},
        TrapezoidCase{"both_deltas_vertical_other_way", trapezoid_ab, true, 4, 10, 3, -4, -1, -1,
                      pts({{-1, 2}, {3, -1}, {3, 9}, {-1, 5}})},
        TrapezoidCase{"at_the_coordinate_limit", trapezoid_a, false, 10, 5, 0, 0, INT64_MAX - 10, INT64_MAX - 5,
                      pts({{INT64_MAX - 10, INT64_MAX - 5},
                           {INT64_MAX, INT64_MAX - 5},
                           {INT64_MAX, INT64_MAX},
                           {INT64_MAX - 10, INT64_MAX}})}),
    [](const testing::TestParamInfo<TrapezoidCase>& info) { return info.param.name; });

TEST(OasTrapezoid, ModalSizesKeptAndDeltasNot) {
    GeometryReader r;
    ASSERT_TRUE(r.emit(trapezoid_ab, Bytes().byte(W | H | D | L).u(0).u(0).u(10).u(5).s(2).s(-2)));
    // Only the deltas of the record itself count.
    ASSERT_TRUE(r.emit(trapezoid_b, Bytes().byte(X).s(1).s(20)));
    // Width 10 and height 5 carry over, but the first delta is 0 again rather than 2, so the left
    // side is upright. The new second delta of 1 takes the bottom right corner from 30 to 29.
    EXPECT_EQ(r.sink.areas[1].points, pts({{20, 0}, {29, 0}, {30, 5}, {20, 5}}));
}

// Deltas beyond the box, or corners of a parallel side that cross: the
// quadrilateral the deltas give, as writers store self-crossing ones (the
// last two as gdstk writes them).
INSTANTIATE_TEST_SUITE_P(
    Crossing, OasTrapezoidShapes,
    testing::Values(
        TrapezoidCase{"top_corners_cross", trapezoid_ab, false, 10, 5, 6, -6, 0, 0,
                      pts({{0, 0}, {10, 0}, {4, 5}, {6, 5}}), true},
        TrapezoidCase{"bottom_corners_cross", trapezoid_ab, false, 10, 5, -6, 6, 100, 200,
                      pts({{106, 200}, {104, 200}, {110, 205}, {100, 205}}), true},
        TrapezoidCase{"top_corners_swap", trapezoid_ab, false, 10, 5, 10, -10, 0, 0,
                      pts({{0, 0}, {10, 0}, {0, 5}, {10, 5}}), true},
        TrapezoidCase{"left_corners_cross", trapezoid_ab, true, 4, 10, 6, -5, 0, 0,
                      pts({{0, 6}, {4, 0}, {4, 10}, {0, 5}}), true},
        TrapezoidCase{"right_corners_cross", trapezoid_ab, true, 4, 10, -6, 5, 0, 0,
                      pts({{0, 0}, {4, 6}, {4, 5}, {0, 10}}), true},
        TrapezoidCase{"delta_beyond_the_width", trapezoid_a, false, 10, 5, 11, 0, 0, 0,
                      pts({{0, 0}, {10, 0}, {10, 5}, {11, 5}}), true},
        TrapezoidCase{"negative_delta_beyond_the_width", trapezoid_a, false, 10, 5, -11, 0, 0, 0,
                      pts({{11, 0}, {10, 0}, {10, 5}, {0, 5}}), true},
        TrapezoidCase{"delta_below_the_box", trapezoid_b, true, 4, 10, 0, -11, 0, 0,
                      pts({{0, 0}, {4, 0}, {4, 10}, {0, -1}}), true},
        TrapezoidCase{"vertical_bow_tie_of_unit_box", trapezoid_ab, true, 1, 1, -2, 1, 0, 0,
                      pts({{0, 0}, {1, 2}, {1, 0}, {0, 1}}), true},
        TrapezoidCase{"folded_line_of_zero_width", trapezoid_ab, true, 0, 1, 2, -1, 0, 0,
                      pts({{0, 2}, {0, 0}, {0, 1}, {0, 0}}), true}),
    [](const testing::TestParamInfo<TrapezoidCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- CTRAPEZOID

struct CtrapezoidCase {
    uint64_t type;
    Bytes sizes;  // The W and H fields the type takes.
    // Has to match the values in sizes. A bit without its value, or a value without its bit, would
    // shift the fields that follow.
    uint8_t size_bits;
    std::vector<Point> expected;
    // The area of the shape, from its definition.
    __int128 area;
};

// For the types that take both sides. W | H is an int, but as a constant that fits uint8_t it is
// accepted inside the braces; a run-time value would need a cast.
CtrapezoidCase full(uint64_t type, uint64_t w, uint64_t h, std::vector<Point> expected, __int128 area) {
    return {type, Bytes().u(w).u(h), W | H, std::move(expected), area};
}
// For the types whose height follows from the width, where an explicit height is refused.
CtrapezoidCase from_width(uint64_t type, uint64_t w, std::vector<Point> expected, __int128 area) {
    return {type, Bytes().u(w), W, std::move(expected), area};
}

// The table has no names, so the type number identifies a case here as it does in the generated
// test name.
void PrintTo(const CtrapezoidCase& c, std::ostream* out) { *out << "type " << c.type; }

class OasCtrapezoidShapes : public testing::TestWithParam<CtrapezoidCase> {};

TEST_P(OasCtrapezoidShapes, CornersOfEveryType) {
    const CtrapezoidCase& c = GetParam();
    GeometryReader r;
    Bytes body;
    // The type comes after layer and datatype and before the sizes, since it decides which sizes
    // may be given.
    body.byte(T | c.size_bits | X | Y | D | L).u(2).u(3).u(c.type).append(c.sizes).s(10).s(20);
    ASSERT_TRUE(r.emit(ctrapezoid, body)) << r.error.message;
    EXPECT_EQ(r.unread, 0u);
    ASSERT_EQ(r.sink.areas.size(), 1u);
    const AreaEvent& e = r.sink.areas[0];
    EXPECT_EQ(e.layer, (Layer{2, 3}));
    EXPECT_EQ(e.points, c.expected);
    // A check that does not depend on the listed corners: a slip copied into both the table and
    // the reader would still show here. Because the expected area is positive, equality also fixes
    // the winding as counter-clockwise.
    EXPECT_EQ(twice_area(e.points), 2 * c.area);
    EXPECT_EQ(e.is_box, c.type == 24 || c.type == 25);
    EXPECT_EQ(r.reader.ctrapezoid_type.value, c.type);
}

// Covers types 0 to 25 once each, at (10,20). Slanted sides run at 45 degrees, so the shorter side
// gives the cut: type 0 has its top right corner at 10 + 10 - 4 = 16, and type 8 has its own at y
// 20 + 10 - 4 = 26. Types 20 and 21 take a height and double it for the width, 22 and 23 take a
// width and double it for the height. Triangles come out with three points, not with a repeated
// corner.
INSTANTIATE_TEST_SUITE_P(
    All, OasCtrapezoidShapes,
    testing::Values(
        // Width 10 and height 4: a 40 box less one or two corners of 8.
        full(0, 10, 4, pts({{10, 20}, {20, 20}, {16, 24}, {10, 24}}), 32),
        full(1, 10, 4, pts({{10, 20}, {16, 20}, {20, 24}, {10, 24}}), 32),
        full(2, 10, 4, pts({{10, 20}, {20, 20}, {20, 24}, {14, 24}}), 32),
        full(3, 10, 4, pts({{14, 20}, {20, 20}, {20, 24}, {10, 24}}), 32),
        full(4, 10, 4, pts({{10, 20}, {20, 20}, {16, 24}, {14, 24}}), 24),
        full(5, 10, 4, pts({{14, 20}, {16, 20}, {20, 24}, {10, 24}}), 24),
        full(6, 10, 4, pts({{10, 20}, {16, 20}, {20, 24}, {14, 24}}), 24),
        full(7, 10, 4, pts({{14, 20}, {20, 20}, {16, 24}, {10, 24}}), 24),
        // Width 4 and height 10.
        full(8, 4, 10, pts({{10, 20}, {14, 20}, {14, 26}, {10, 30}}), 32),
        full(9, 4, 10, pts({{10, 20}, {14, 20}, {14, 30}, {10, 26}}), 32),
        full(10, 4, 10, pts({{10, 20}, {14, 24}, {14, 30}, {10, 30}}), 32),
        full(11, 4, 10, pts({{10, 24}, {14, 20}, {14, 30}, {10, 30}}), 32),
        full(12, 4, 10, pts({{10, 20}, {14, 24}, {14, 26}, {10, 30}}), 24),
        full(13, 4, 10, pts({{10, 24}, {14, 20}, {14, 30}, {10, 26}}), 24),
        full(14, 4, 10, pts({{10, 20}, {14, 24}, {14, 30}, {10, 26}}), 24),
        full(15, 4, 10, pts({{10, 24}, {14, 20}, {14, 26}, {10, 30}}), 24),
        // Right triangles of leg 4.
        from_width(16, 4, pts({{10, 20}, {14, 20}, {10, 24}}), 8),
        from_width(17, 4, pts({{10, 20}, {14, 24}, {10, 24}}), 8),
        from_width(18, 4, pts({{10, 20}, {14, 20}, {14, 24}}), 8),
        from_width(19, 4, pts({{14, 20}, {14, 24}, {10, 24}}), 8),
        // Isosceles triangles of height 3 on a base of 6, and of width 4 on a base of 8.
        CtrapezoidCase{20, Bytes().u(3), H, pts({{10, 20}, {16, 20}, {13, 23}}), 9},
        CtrapezoidCase{21, Bytes().u(3), H, pts({{13, 20}, {16, 23}, {10, 23}}), 9},
        from_width(22, 4, pts({{10, 20}, {14, 24}, {10, 28}}), 16),
        from_width(23, 4, pts({{14, 20}, {14, 28}, {10, 24}}), 16),
        full(24, 10, 4, pts({{10, 20}, {20, 20}, {20, 24}, {10, 24}}), 40),
        from_width(25, 4, pts({{10, 20}, {14, 20}, {14, 24}, {10, 24}}), 16)),
    [](const testing::TestParamInfo<CtrapezoidCase>& info) { return "type_" + std::to_string(info.param.type); });

TEST(OasCtrapezoid, DerivedSidesStayModal) {
    GeometryReader r;
    ASSERT_TRUE(r.emit(ctrapezoid, Bytes().byte(T | H | D | L).u(0).u(0).u(20).u(3)));
    EXPECT_EQ(r.sink.areas[0].points, pts({{0, 0}, {6, 0}, {3, 3}}));
    // The width was not in the record: it is 2 x 3, and it is stored like one that was read.
    EXPECT_EQ(r.reader.geometry_w.value, 6u);

    ASSERT_TRUE(r.emit(ctrapezoid, Bytes().byte(T | W).u(25).u(4)));
    EXPECT_EQ(r.sink.areas[1].points, pts({{0, 0}, {4, 0}, {4, 4}, {0, 4}}));
    EXPECT_TRUE(r.sink.areas[1].is_box);
    // For the square type the height is set to the width, replacing the 3 left by the triangle.
    EXPECT_EQ(r.reader.geometry_h.value, 4u);

    // The type is modal too; a plain rectangle then reuses the square's sides.
    ASSERT_TRUE(r.emit(ctrapezoid, Bytes().byte(X).s(1)));
    EXPECT_EQ(r.sink.areas[2].points, pts({{1, 0}, {5, 0}, {5, 4}, {1, 4}}));
    ASSERT_TRUE(r.emit(rectangle, Bytes().byte(0)));
    EXPECT_EQ(r.sink.areas[3].points, pts({{1, 0}, {5, 0}, {5, 4}, {1, 4}}));

    // Coinciding corners remain.
    ASSERT_TRUE(r.emit(ctrapezoid, Bytes().byte(T | W | H | X).u(4).u(6).u(3).s(0)));
    // Type 4 pulls both top corners in by the height: 0 + 3 and 6 - 3 meet at 3. The type keeps
    // its four points, unlike the triangle types.
    EXPECT_EQ(r.sink.areas[4].points, pts({{0, 0}, {6, 0}, {3, 3}, {3, 3}}));
}

// Sides that take corners outside the box or cross two of them give the
// quadrilateral of the type's corners all the same: bow-ties (those at once
// the short side cancel their lobes) and shapes gdstk writes for
// self-crossing outlines.
TEST(OasCtrapezoid, CornersOutsideTheBoxOrCrossing) {
    struct Case {
        uint64_t type, w, h;
        std::vector<Point> expected;
    };
    // The corner formulas run on without clamping to the box. Type 0 with width 3 and height 4 has
    // its top right corner at 3 - 4 = -1. Type 4 at 10 x 10 puts the top left corner at 10 and the
    // top right one at 0, so the two change places and the signed area is 0.
    const std::vector<Case> cases = {
        {0, 3, 4, pts({{0, 0}, {3, 0}, {-1, 4}, {0, 4}})},
        {2, 1, 2, pts({{0, 0}, {1, 0}, {1, 2}, {2, 2}})},
        {4, 5, 3, pts({{0, 0}, {5, 0}, {2, 3}, {3, 3}})},
        {4, 10, 10, pts({{0, 0}, {10, 0}, {0, 10}, {10, 10}})},
        {5, 6, 4, pts({{4, 0}, {2, 0}, {6, 4}, {0, 4}})},
        {10, 2, 1, pts({{0, 0}, {2, 2}, {2, 1}, {0, 1}})},
        {12, 3, 5, pts({{0, 0}, {3, 3}, {3, 2}, {0, 5}})},
        {12, 6, 6, pts({{0, 0}, {6, 6}, {6, 0}, {0, 6}})},
        {13, 4, 6, pts({{0, 4}, {4, 0}, {4, 6}, {0, 2}})},
        {15, 4, 3, pts({{0, 4}, {4, 0}, {4, -1}, {0, 3}})},
    };
    for (const Case& c : cases) {
        // A new reader for each case keeps the sizes apart and puts its event at index 0. A
        // refused case ends the whole test, while a wrong corner is reported and the loop goes on.
        GeometryReader r;
        ASSERT_TRUE(r.emit(ctrapezoid, Bytes().byte(T | W | H | D | L).u(0).u(0).u(c.type).u(c.w).u(c.h)))
            << c.type << ": " << r.error.message;
        ASSERT_EQ(r.sink.areas.size(), 1u);
        EXPECT_EQ(r.sink.areas[0].points, c.expected) << c.type << " " << c.w << "x" << c.h;
        EXPECT_FALSE(r.sink.areas[0].is_box);
    }
}

// ------------------------------------------------------- zeros for numbers

// A layer, datatype or path extension that no record set reads as 0; the
// notes that say so are the driver's (see the reader tests).
struct ZeroCase {
    std::string name;
    uint64_t id;
    Bytes body;
    // The layer and datatype expected in the event, with 0 for the one the body leaves out.
    Layer layer;
    // Expected extensions, compared for paths alone; area cases leave them at their defaults.
    int64_t begin = 0;
    int64_t end = 0;
};

void PrintTo(const ZeroCase& c, std::ostream* out) { *out << c.name; }

class OasGeometryZeros : public testing::TestWithParam<ZeroCase> {};

TEST_P(OasGeometryZeros, NumbersNeverSetReadAsZero) {
    const ZeroCase& c = GetParam();
    GeometryReader r;
    ASSERT_TRUE(r.emit(c.id, c.body)) << r.error.message;
    EXPECT_EQ(r.unread, 0u);
    // Paths arrive in a list of their own. The other branch expects an area, so a circle case
    // could not be added to the table without a branch for it.
    if (c.id == path) {
        ASSERT_EQ(r.sink.paths.size(), 1u);
        EXPECT_EQ(r.sink.paths[0].layer, c.layer);
        EXPECT_EQ(r.sink.paths[0].begin_extension, c.begin);
        EXPECT_EQ(r.sink.paths[0].end_extension, c.end);
    } else {
        ASSERT_EQ(r.sink.areas.size(), 1u);
        EXPECT_EQ(r.sink.areas[0].layer, c.layer);
    }
}

// A missing layer, datatype or extension falls back to 0, whereas a missing size or point list is
// an error, see the cases below. Scheme 0x03 has code 0 at the start and an explicit end, so a
// start never set gives 0 and 6; 0x0C is the reverse and gives 4 and 0.
INSTANTIATE_TEST_SUITE_P(
    Records, OasGeometryZeros,
    testing::Values(
        ZeroCase{"rectangle_without_layer", rectangle, Bytes().byte(W | H).u(1).u(1), Layer{0, 0}},
        ZeroCase{"rectangle_without_datatype", rectangle, Bytes().byte(W | H | L).u(4).u(1).u(1), Layer{4, 0}},
        ZeroCase{"polygon_without_layer", polygon, Bytes().byte(P).points({{1, 0}, {0, 1}}), Layer{0, 0}},
        ZeroCase{"ctrapezoid_without_layer", ctrapezoid, Bytes().byte(T | W).u(16).u(1), Layer{0, 0}},
        ZeroCase{"path_without_scheme", path, Bytes().byte(W | P | D | L).u(3).u(0).u(5).points({{1, 0}}),
                 Layer{3, 0}},
        ZeroCase{"start_code_0", path, Bytes().byte(E | W | P | D | L).u(3).u(0).u(5).u(0x03).s(6).points({{1, 0}}),
                 Layer{3, 0}, 0, 6},
        ZeroCase{"end_code_0", path, Bytes().byte(E | W | P | D | L).u(3).u(0).u(5).u(0x0C).s(4).points({{1, 0}}),
                 Layer{3, 0}, 4, 0}),
    [](const testing::TestParamInfo<ZeroCase>& info) { return info.param.name; });

// ------------------------------------------------------------------- errors

struct ErrorCase {
    std::string name;
    // Records read successfully first.
    std::vector<std::pair<uint64_t, Bytes>> before;
    uint64_t id;
    Bytes body;
    // The text without its context; record_message() adds that from the record id.
    std::string detail;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class OasGeometryErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(OasGeometryErrors, RefusedWithTheRecordContext) {
    const ErrorCase& c = GetParam();
    GeometryReader r;
    for (const auto& [id, body] : c.before) ASSERT_TRUE(r.emit(id, body)) << r.error.message;
    // Counted after the preparing records, whose events have already been delivered.
    const size_t events = r.sink.events();
    EXPECT_FALSE(r.record(c.id, c.body));
    EXPECT_EQ(r.error.message, record_message(c.id, c.detail));
    // Flushing after the failure would bring out a half-read record as an extra event. The count
    // has to stay the same, so a refused record leaves nothing pending.
    ASSERT_TRUE(r.reader.flush_pending());
    EXPECT_EQ(r.sink.events(), events);
}

// These two helpers hold wording shared by many cases, so a change of either message in the reader
// is followed here in one place.
std::string range(const std::string& field) { return field + " exceeds the supported coordinate range"; }
std::string undefined(const std::string& name) { return "undefined OASIS modal variable " + name; }

// Byte positions count from the start of the body, with the info byte at 0: after layer and
// datatype a missing width is at byte 3. The range cases go just past a limit: x = INT64_MAX - 1
// with width 2 ends one beyond INT64_MAX, and 2^32 is the first layer that does not fit uint32.
// Repetition code 0 fails here because no earlier record gave one to reuse.
INSTANTIATE_TEST_SUITE_P(
    Rectangle, OasGeometryErrors,
    testing::Values(
        ErrorCase{"no_info_byte", {}, rectangle, Bytes(), "OASIS info byte at byte 0: truncated input"},
        ErrorCase{"square_without_width", {}, rectangle, Bytes().byte(S | D | L).u(1).u(1), undefined("geometry-w")},
        ErrorCase{"no_width", {}, rectangle, Bytes().byte(H | D | L).u(0).u(0).u(1), undefined("geometry-w")},
        ErrorCase{"no_height", {}, rectangle, Bytes().byte(W | D | L).u(0).u(0).u(1), undefined("geometry-h")},
        ErrorCase{"layer_beyond_32_bits", {}, rectangle, Bytes().byte(L).u(uint64_t{1} << 32),
                  "OASIS geometry layer exceeds uint32 range"},
        ErrorCase{"datatype_beyond_32_bits", {}, rectangle, Bytes().byte(L | D).u(0).u(uint64_t{1} << 32),
                  "OASIS geometry datatype exceeds uint32 range"},
        ErrorCase{"width_cut_short", {}, rectangle, Bytes().byte(W | D | L).u(0).u(0),
                  "OASIS rectangle width at byte 3: truncated input"},
        ErrorCase{"height_cut_short", {}, rectangle, Bytes().byte(W | H).u(1),
                  "OASIS rectangle height at byte 2: truncated input"},
        ErrorCase{"x_cut_short", {}, rectangle, Bytes().byte(W | H | D | L | X).u(0).u(0).u(1).u(1),
                  "OASIS x coordinate at byte 5: truncated input"},
        ErrorCase{"width_of_2_63", {}, rectangle, Bytes().byte(W | H | D | L).u(0).u(0).u(two_63).u(1),
                  range("OASIS rectangle width")},
        ErrorCase{"height_of_2_63", {}, rectangle, Bytes().byte(W | H | D | L).u(0).u(0).u(1).u(two_63),
                  range("OASIS rectangle height")},
        ErrorCase{"right_side_beyond_range", {}, rectangle,
                  Bytes().byte(W | H | X | D | L).u(0).u(0).u(2).u(1).s(INT64_MAX - 1), range("OASIS rectangle x")},
        ErrorCase{"top_beyond_range", {}, rectangle,
                  Bytes().byte(W | H | Y | D | L).u(0).u(0).u(1).u(1).s(INT64_MAX), range("OASIS rectangle y")},
        ErrorCase{"repetition_type_12", {}, rectangle, Bytes().byte(W | H | D | L | R).u(0).u(0).u(1).u(1).u(12),
                  "OASIS repetition type exceeds 11"},
        ErrorCase{"repetition_never_given", {}, rectangle, Bytes().byte(W | H | D | L | R).u(0).u(0).u(1).u(1).u(0),
                  undefined("repetition")}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Bits 6 and 7 have no meaning for a polygon, and setting one is refused even when the rest of the
// body is valid. In the translation cases it is a later vertex that leaves the range: 1 +
// INT64_MAX in x, and -1 + int64_min in y, while the start vertex itself still fits.
INSTANTIATE_TEST_SUITE_P(
    Polygon, OasGeometryErrors,
    testing::Values(
        ErrorCase{"reserved_bit_6", {}, polygon, Bytes().byte(0x40), "POLYGON has reserved info bits set"},
        ErrorCase{"reserved_bit_7", {}, polygon, Bytes().byte(0x80 | P).points({{1, 0}, {0, 1}}),
                  "POLYGON has reserved info bits set"},
        ErrorCase{"no_point_list", {}, polygon, Bytes().byte(D | L).u(0).u(0), undefined("polygon-point-list")},
        ErrorCase{"bad_point_list_type", {}, polygon, Bytes().byte(P | D | L).u(0).u(0).byte(6).u(0),
                  "OASIS point list at byte 3: invalid point-list type"},
        // A path's point list is not a polygon's.
        ErrorCase{"list_of_another_record", {{path, Bytes().byte(E | W | P | D | L).u(0).u(0).u(1).u(5).points({})}},
                  polygon, Bytes().byte(0), undefined("polygon-point-list")},
        ErrorCase{"moved_beyond_range", {}, polygon,
                  Bytes().byte(P | X | D | L).u(0).u(0).points({{1, 0}, {0, 1}}).s(INT64_MAX),
                  range("OASIS translated x coordinate")},
        ErrorCase{"moved_beyond_range_in_y", {}, polygon,
                  Bytes().byte(P | Y | D | L).u(0).u(0).points({{0, -1}, {1, 0}}).s(int64_min),
                  range("OASIS translated y coordinate")}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A scheme of 16 sets bit 4, above the two codes. The half-width meets two separate limits: as an
// extension it must fit int64, so 2^63 fails under scheme 0x08, and doubled as the width it must
// fit too, so 2^62 fails even with flush ends.
INSTANTIATE_TEST_SUITE_P(
    Path, OasGeometryErrors,
    testing::Values(
        ErrorCase{"scheme_16", {}, path, Bytes().byte(E | W).u(5).u(16), "PATH extension scheme has reserved bits set"},
        ErrorCase{"no_half_width", {}, path, Bytes().byte(E | D | L).u(0).u(0).u(5), undefined("path-halfwidth")},
        ErrorCase{"start_extension_cut_short", {}, path, Bytes().byte(E | W).u(5).u(0x0C),
                  "OASIS path start extension at byte 3: truncated input"},
        ErrorCase{"end_extension_cut_short", {}, path, Bytes().byte(E | W).u(5).u(0x0F).s(1),
                  "OASIS path end extension at byte 4: truncated input"},
        ErrorCase{"half_width_extension_beyond_range", {}, path, Bytes().byte(E | W).u(two_63).u(0x08),
                  "PATH half-width exceeds the supported range"},
        ErrorCase{"width_beyond_range", {}, path,
                  Bytes().byte(E | W | P | D | L).u(0).u(0).u(uint64_t{1} << 62).u(0x05).points({{1, 0}}),
                  "PATH width exceeds the supported range"},
        ErrorCase{"no_point_list", {}, path, Bytes().byte(E | W | D | L).u(0).u(0).u(1).u(0x05),
                  undefined("path-point-list")}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Bits 6 and 7 are reserved for a circle as well. The second case also supplies a radius, so the
// refusal does not depend on the body being otherwise incomplete.
INSTANTIATE_TEST_SUITE_P(
    Circle, OasGeometryErrors,
    testing::Values(ErrorCase{"reserved_bit_7", {}, circle, Bytes().byte(0x80), "CIRCLE has reserved info bits set"},
                    ErrorCase{"reserved_bit_6", {}, circle, Bytes().byte(0x40 | RADIUS).u(1),
                              "CIRCLE has reserved info bits set"},
                    ErrorCase{"no_radius", {}, circle, Bytes().byte(D | L).u(0).u(0), undefined("circle-radius")},
                    ErrorCase{"radius_cut_short", {}, circle, Bytes().byte(RADIUS),
                              "OASIS circle radius at byte 1: truncated input"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// The corner is checked, not just the box. A second delta of 20 on width 10 puts the bottom right
// corner at 10 - 20 = -10 from x, which from int64_min + 5 is five below the range. The vertical
// case does the same in y with -20 on height 10. A delta of int64_min has no positive counterpart
// in int64, so the corner it moves lands at 2^63.
INSTANTIATE_TEST_SUITE_P(
    Trapezoid, OasGeometryErrors,
    testing::Values(
        ErrorCase{"most_negative_delta", {}, trapezoid_a,
                  Bytes().byte(W | H | D | L).u(0).u(0).u(INT64_MAX).u(1).s(int64_min), range("OASIS trapezoid x")},
        // Deltas beyond the box can take a corner below the coordinate range.
        ErrorCase{"corner_left_of_the_box_beyond_range", {}, trapezoid_b,
                  Bytes().byte(W | H | X | D | L).u(0).u(0).u(10).u(5).s(20).s(int64_min + 5),
                  range("OASIS trapezoid x")},
        ErrorCase{"corner_below_the_box_beyond_range", {}, trapezoid_b,
                  Bytes().byte(O | W | H | Y | D | L).u(0).u(0).u(4).u(10).s(-20).s(int64_min + 5),
                  range("OASIS trapezoid y")},
        ErrorCase{"no_height", {}, trapezoid_a, Bytes().byte(W | D | L).u(0).u(0).u(10).s(0), undefined("geometry-h")},
        ErrorCase{"delta_b_cut_short", {}, trapezoid_ab, Bytes().byte(W | H | D | L).u(0).u(0).u(10).u(5).s(1),
                  "OASIS 1-delta at byte 6: truncated input"},
        ErrorCase{"width_of_2_63", {}, trapezoid_a, Bytes().byte(W | H | D | L).u(0).u(0).u(two_63).u(1).s(0),
                  range("OASIS trapezoid width")},
        ErrorCase{"height_of_2_63", {}, trapezoid_a, Bytes().byte(W | H | D | L).u(0).u(0).u(1).u(two_63).s(0),
                  range("OASIS trapezoid height")},
        ErrorCase{"corner_beyond_range_in_x", {}, trapezoid_a,
                  Bytes().byte(W | H | X | D | L).u(0).u(0).u(10).u(5).s(0).s(INT64_MAX - 5),
                  range("OASIS trapezoid x")},
        ErrorCase{"corner_beyond_range_in_y", {}, trapezoid_b,
                  Bytes().byte(O | W | H | Y | D | L).u(0).u(0).u(4).u(10).s(0).s(INT64_MAX - 1),
                  range("OASIS trapezoid y")},
        ErrorCase{"repetition_type_12", {}, trapezoid_a, Bytes().byte(W | H | D | L | R).u(0).u(0).u(1).u(1).s(0).u(12),
                  "OASIS repetition type exceeds 11"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Doubling has two limits with different messages: 2 x 2^63 does not fit uint64 and overflows,
// while 2 x 2^62 = 2^63 fits uint64 but not a coordinate. A size that the type derives is refused
// when given, also when the type itself is modal. In twice_height_beyond_64_bits twice the height
// would wrap to 0 in 64 bits. Type 0 with width 1 and height 10 has a corner at 1 - 10 = -9 from
// x, four below the range from int64_min + 5.
INSTANTIATE_TEST_SUITE_P(
    Ctrapezoid, OasGeometryErrors,
    testing::Values(
        ErrorCase{"type_26", {}, ctrapezoid, Bytes().byte(T).u(26), "CTRAPEZOID type exceeds 25"},
        ErrorCase{"no_type", {}, ctrapezoid, Bytes().byte(W | H | D | L).u(0).u(0).u(1).u(1),
                  undefined("ctrapezoid-type")},
        ErrorCase{"type_cut_short", {}, ctrapezoid, Bytes().byte(T | L).u(0),
                  "OASIS CTRAPEZOID type at byte 2: truncated input"},
        ErrorCase{"triangle_with_height", {}, ctrapezoid, Bytes().byte(T | W | H).u(16).u(1).u(1),
                  "CTRAPEZOID type forbids an explicit height"},
        ErrorCase{"square_with_height", {}, ctrapezoid, Bytes().byte(T | H).u(25).u(1),
                  "CTRAPEZOID type forbids an explicit height"},
        ErrorCase{"modal_type_with_height", {{ctrapezoid, Bytes().byte(T | W | D | L).u(0).u(0).u(22).u(1)}},
                  ctrapezoid, Bytes().byte(H).u(1), "CTRAPEZOID type forbids an explicit height"},
        ErrorCase{"wide_triangle_with_width", {}, ctrapezoid, Bytes().byte(T | W | H).u(21).u(2).u(1),
                  "CTRAPEZOID type forbids an explicit width"},
        ErrorCase{"derived_width_overflows", {}, ctrapezoid, Bytes().byte(T | H | D | L).u(0).u(0).u(20).u(two_63),
                  "CTRAPEZOID derived width overflows"},
        ErrorCase{"derived_width_beyond_range", {}, ctrapezoid,
                  Bytes().byte(T | H | D | L).u(0).u(0).u(20).u(uint64_t{1} << 62), range("OASIS CTRAPEZOID width")},
        ErrorCase{"derived_height_overflows", {}, ctrapezoid, Bytes().byte(T | W | D | L).u(0).u(0).u(22).u(two_63),
                  "CTRAPEZOID derived height overflows"},
        ErrorCase{"derived_height_beyond_range", {}, ctrapezoid,
                  Bytes().byte(T | W | D | L).u(0).u(0).u(22).u(uint64_t{1} << 62), range("OASIS CTRAPEZOID height")},
        ErrorCase{"square_side_beyond_range", {}, ctrapezoid, Bytes().byte(T | W | D | L).u(0).u(0).u(25).u(two_63),
                  range("OASIS CTRAPEZOID width")},
        ErrorCase{"no_height_to_derive_from", {}, ctrapezoid, Bytes().byte(T | D | L).u(0).u(0).u(21),
                  undefined("geometry-h")},
        ErrorCase{"no_width_to_derive_from", {}, ctrapezoid, Bytes().byte(T | D | L).u(0).u(0).u(17),
                  undefined("geometry-w")},
        ErrorCase{"no_height", {}, ctrapezoid, Bytes().byte(T | W | D | L).u(0).u(0).u(24).u(1),
                  undefined("geometry-h")},
        ErrorCase{"twice_height_beyond_64_bits", {}, ctrapezoid,
                  Bytes().byte(T | W | H | D | L).u(0).u(0).u(5).u(UINT64_MAX).u(two_63),
                  range("OASIS CTRAPEZOID width")},
        ErrorCase{"height_beyond_range", {}, ctrapezoid, Bytes().byte(T | W | H | D | L).u(0).u(0).u(4).u(1).u(two_63),
                  range("OASIS CTRAPEZOID height")},
        ErrorCase{"twice_width_beyond_64_bits", {}, ctrapezoid,
                  Bytes().byte(T | W | H | D | L).u(0).u(0).u(13).u(two_63).u(UINT64_MAX),
                  range("OASIS CTRAPEZOID width")},
        // A height above the width takes a type-0 corner left of the box.
        ErrorCase{"corner_left_of_the_box_beyond_range", {}, ctrapezoid,
                  Bytes().byte(T | W | H | X | D | L).u(0).u(0).u(0).u(1).u(10).s(int64_min + 5),
                  range("OASIS CTRAPEZOID x")},
        ErrorCase{"corner_beyond_range_in_x", {}, ctrapezoid,
                  Bytes().byte(T | W | X | D | L).u(0).u(0).u(18).u(2).s(INT64_MAX - 1), range("OASIS CTRAPEZOID x")},
        ErrorCase{"corner_beyond_range_in_y", {}, ctrapezoid,
                  Bytes().byte(T | W | Y | D | L).u(0).u(0).u(22).u(2).s(INT64_MAX - 3), range("OASIS CTRAPEZOID y")}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

}  // namespace
