// Value, structure and path records of older design files: expressions, mask
// and layer specs, labels, the four planar-structure forms, paths
// with their sections and profiles, and where the stored version changes
// what is read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "files/ExpressionFiles.hpp"
#include "geometry/StructureDispatch.hpp"
#include "path/PathFiles.hpp"
#include "qlf6_support.hpp"
#include "technology/LayerSpecFiles.hpp"
#include "technology/MaskSpecFiles.hpp"

using namespace zelk;

namespace {

// A reader at the payload `bytes`, stored in a file of `version`; a byte
// 0x5A follows them, to see where reading stopped.
std::shared_ptr<Qlf6Stream> reader_at(const Qlf6Bytes& bytes, uint16_t version = 6,
                                      const Settings& settings = {}) {
    // The file is built with the payload as one record, parsed from its start so that version and
    // settings take effect, and only then positioned at the payload. Callers can then run a single
    // read function on hand-made bytes.
    Qlf6File file(version);
    Qlf6Bytes raw = bytes;
    // The sentinel goes into a copy, so the caller's payload stays as it was and can be embedded
    // in a larger record later, as the path test does with its section bytes.
    raw.u8(0x5A);
    const uint64_t at = file.add(raw);
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error, settings);
    EXPECT_FALSE(error.has_error()) << error.message;
    // Opening the file moves the read position, so the seek has to come after it; `at` is the
    // offset of the payload's first byte.
    reader->stream->seekg(static_cast<std::streamoff>(at));
    return reader;
}

// Consumes the sentinel byte, so it gives a true answer once per reader and belongs after the read
// under test. A read that takes one byte too few or too many makes it false, and `good()` rules
// out a match on a failed input.
bool at_sentinel(Qlf6Stream& reader) { return reader.read_u8() == 0x5A && reader.good(); }

// Values are appended under their name, so a name given twice would collect two values in one
// entry instead of replacing the first.
std::shared_ptr<Properties> properties_of(std::initializer_list<std::pair<const char*, PropertyValue>> items) {
    auto properties = std::make_shared<Properties>();
    for (const auto& [name, value] : items) properties->entries[name].push_back(value);
    return properties;
}

// Builds the expected expression: parameters first, then the rows in the order given. A row with
// empty text is a constant that takes its third field, as "k" with 0.5 does. Compile errors end in
// a local handler that is not looked at, so rows passed here have to compile.
Expression expression(std::vector<std::string> parameters, std::vector<std::tuple<const char*, const char*, double>> rows) {
    Expression e(parameters);
    for (const auto& [name, text, value] : rows) e.add_expression(name, text, value);
    ErrorHandler error;
    e.compile(error);
    return e;
}

}  // namespace

TEST(Qlf6Values, Expression) {
    Qlf6Bytes bytes;
    // Layout: the parameter count and names, then the row count and, per row, its name, text and
    // value. Here that is one parameter and two rows.
    bytes.varint(1).str("u").varint(2).str("a").str("2 * u").f64(0.0).str("k").str("").f64(0.5);
    auto reader = reader_at(bytes);
    ErrorHandler error;
    auto read = read_qlf6_expression(*reader, error);
    ASSERT_TRUE(read);
    EXPECT_FALSE(error.has_error()) << error.message;
    EXPECT_TRUE(at_sentinel(*reader));
    EXPECT_EQ(read->parameter_count, 1u);
    // Parameters share the entry list with the rows and come first: "u", "a", "k" make 3 entries,
    // and "u" has an empty text.
    ASSERT_EQ(read->entries.size(), 3u);
    EXPECT_EQ(read->entries[0].name, "u");
    EXPECT_EQ(read->entries[0].text, "");
    EXPECT_EQ(*read, expression({"u"}, {{"a", "2 * u", 0.0}, {"k", "", 0.5}}));
    EXPECT_TRUE(read->evaluate(3.0));
    // Entry 1 is "a", so with u = 3 its value is 2 * 3 = 6.
    EXPECT_EQ(*read->value_at(1), 6.0);

    // A text that does not compile is reported and the expression kept.
    Qlf6Bytes bad;
    // The product lacks its right operand, which makes the text readable as a string but not as a
    // formula. The record itself is well formed.
    bad.varint(1).str("u").varint(1).str("a").str("2 *").f64(0.0);
    ErrorHandler compile_error;
    // The reader is a temporary shared pointer; it lives until the end of this full expression,
    // which is long enough for the read, since the result does not refer to it.
    auto kept = read_qlf6_expression(*reader_at(bad), compile_error);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->entries.size(), 2u);
    // `rfind` with start 0 can match only at the beginning, so this tests the prefix and leaves
    // the reported position open.
    EXPECT_EQ(compile_error.message.rfind("Compilation error near position", 0), 0u) << compile_error.message;

    // Counts the input cannot hold give nothing and fail the input.
    for (int which = 0; which < 2; ++which) {
        // The first round puts 2^60 in the parameter count, the second gives zero parameters and
        // puts it in the row count, so both counts are tried. No memory could hold that many
        // entries, hence the reader has to give up on the input instead of making room first.
        Qlf6Bytes huge;
        if (which == 0) huge.varint(uint64_t{1} << 60);
        else huge.varint(0).varint(uint64_t{1} << 60);
        auto failing = reader_at(huge);
        ErrorHandler ignored;
        EXPECT_FALSE(read_qlf6_expression(*failing, ignored)) << which;
        // The handler is ignored on purpose: what callers can rely on here is the null result
        // together with the failed stream.
        EXPECT_FALSE(failing->good());
    }
}

TEST(Qlf6Values, MaskSpecs) {
    // Flags 3, a layer mask, dilation 0x05 (-2), translation 0x04 0x06 (2, 3),
    // layer 0x02 0x00 (1, 0).
    Qlf6Bytes layer;
    // The length 7 is given because the last byte is zero, where a plain C string would end.
    // Signed numbers keep the sign in the lowest bit and the magnitude above it: 0x05 is 2 * 2 +
    // 1, hence -2, where zigzag coding would give -3.
    layer.raw(std::string("\x03\x01\x05\x04\x06\x02\x00", 7));
    ErrorHandler error;
    auto reader = reader_at(layer);
    MaskSpec expected(Layer{1, 0});
    expected.dilation = -2;
    expected.translation = {2, 3};
    EXPECT_EQ(read_qlf6_mask_spec(*reader, error), expected);
    EXPECT_TRUE(at_sentinel(*reader));

    // A tree in its simplified form reads back equal.
    MaskSpec a(Layer{1, 0}), b(Layer{2, 0}), c(Layer{3, 5});
    b.dilation = 50;
    c.translation = {-100, 40};
    MaskSpec inner(MaskOperation::Intersection, {a, b}, {});
    MaskSpec tree(MaskOperation::Difference, {inner}, {c}, -20, {7, 0});
    // The reader simplifies operation nodes as it goes, so the expected tree is brought to that
    // form before it is written; otherwise the comparison could fail on shape alone.
    tree.simplify();
    Qlf6Bytes tree_bytes;
    Qlf6File::put_mask(tree_bytes, tree);
    reader = reader_at(tree_bytes);
    EXPECT_EQ(read_qlf6_mask_spec(*reader, error), tree);
    EXPECT_TRUE(at_sentinel(*reader));
    EXPECT_FALSE(error.has_error()) << error.message;

    // Each operation node is simplified once read: a union of one element
    // absorbs it.
    Qlf6Bytes single;
    // An operation node is flags, kind 0, the operation, then two counted operand lists. Flags 0
    // leave out dilation and translation. This one holds `a` in the first list, and the closing
    // `varint(0)` is the empty second list.
    single.u8(0).u8(0).u8(0).varint(1);
    Qlf6File::put_mask(single, a);
    single.varint(0);
    EXPECT_EQ(read_qlf6_mask_spec(*reader_at(single), error), a);

    // An operation above 3 is reported; its operands are read and it reads
    // as a union.
    Qlf6Bytes operation;
    // The byte 7 stands where the operation is expected. Both operands and the empty second list
    // still follow, and they have to be consumed for the sentinel to come next.
    operation.u8(0).u8(0).u8(7).varint(2);
    Qlf6File::put_mask(operation, a);
    Qlf6File::put_mask(operation, c);
    operation.varint(0);
    ErrorHandler operation_error;
    reader = reader_at(operation);
    // The expected union is simplified as well, because the node read with the fallback operation
    // goes through the same simplification.
    MaskSpec united(MaskOperation::Union, {a, c}, {});
    united.simplify();
    EXPECT_EQ(read_qlf6_mask_spec(*reader, operation_error), united);
    EXPECT_TRUE(at_sentinel(*reader));
    EXPECT_EQ(operation_error.message, "Unexpected MaskSpec operation: invalid or corrupted file.");

    // A kind above 1 gives the empty mask; nothing after the translation is read.
    Qlf6Bytes kind;
    // Flags 3 announce dilation and translation, so 5, 1 and 2 are consumed although the kind is
    // unknown. The sentinel directly after them shows that neither a layer nor operand lists were
    // tried.
    kind.u8(3).u8(2).svarint(5).svarint(1).svarint(2);
    ErrorHandler kind_error;
    reader = reader_at(kind);
    EXPECT_EQ(read_qlf6_mask_spec(*reader, kind_error), MaskSpec());
    EXPECT_TRUE(at_sentinel(*reader));
    EXPECT_EQ(kind_error.message, "Unexpected MaskSpec type: invalid or corrupted file.");
}

TEST(Qlf6Values, MaskNestingBound) {
    // A chain of intersections (kept by simplification) around one layer.
    auto chain = [](int levels) {
        // Builds `levels` nested masks: levels - 1 operation nodes around one layer mask, so
        // `chain(1)` is the bare layer.
        Qlf6Bytes bytes;
        // Opens the nodes from the outside in: each one announces a single operand in its first
        // list, and that operand is whatever bytes come next.
        for (int i = 1; i < levels; ++i) bytes.u8(0).u8(0).u8(1).varint(1);
        Qlf6File::put_mask(bytes, MaskSpec(Layer{1, 0}));
        // Supplies the empty second list for each opened node. These zeros can only come after the
        // innermost mask, because a node's second list follows its whole first list.
        for (int i = 1; i < levels; ++i) bytes.varint(0);
        return bytes;
    };
    ErrorHandler error;
    // 999 intersections and the layer make 1000 levels, the deepest chain accepted. One level more
    // is refused below, so the two reads pin the bound from both sides.
    auto deepest = read_qlf6_mask_spec(*reader_at(chain(1000)), error);
    EXPECT_FALSE(error.has_error()) << error.message;
    EXPECT_EQ(deepest.depth(), 1000u);
    auto reader = reader_at(chain(1001));
    read_qlf6_mask_spec(*reader, error);
    EXPECT_EQ(error.message, "Nesting too deep: invalid or corrupted file.");
    // The report alone would leave the stream usable in the middle of a record, so the input is
    // failed as well.
    EXPECT_FALSE(reader->good());
}

TEST(Qlf6Values, LayerMaskAndLabelRecords) {
    OlderPrototypes prototypes;
    Qlf6File file;
    // The byte 0xff cannot occur in UTF-8, so the description has to come back byte for byte,
    // without any conversion.
    auto layer = std::make_shared<LayerSpec>(Layer{3, 7}, "Metal \xff", LayerColor{1, 2, 3, 4}, 5, false, false, 0, 0);
    layer->set_properties(properties_of({{"k", PropertyValue(int64_t{3})}}));
    auto mask = std::make_shared<MaskSpec>(Layer{4, 1});
    mask->set_properties(properties_of({{"m", PropertyValue(std::string("x"))}}));
    // One label leaves everything after the origin at its default and has no properties; the other
    // sets them all. Together they cover fields that are left out and fields that are stored.
    auto plain = std::make_shared<Label>("plain", Point{100, -200});
    auto full = std::make_shared<Label>("full", Point{-5, 6}, Label::SE, 45.0, 2.5, true);
    full->set_properties(properties_of({{"l", PropertyValue(0.5)}}));
    const uint64_t at_layer = file.layer_spec(layer), at_mask = file.mask_spec(mask);
    const uint64_t at_plain = file.label(plain), at_full = file.label(full);
    Qlf6Bytes empty;
    // A first byte of 1 marks the record as empty; nothing else follows it.
    empty.u8(1);
    const uint64_t at_empty = file.add(Qlf6Stream::layer_spec_kind, empty);
    // Taken once all records are in, since the offsets collected above refer to positions in this
    // finished file.
    const std::string bytes = file.bytes();

    ErrorHandler error;
    auto reader = qlf6_reader(bytes, error);
    auto read_layer = reader->load<LayerSpec>(Qlf6Stream::layer_spec_kind, at_layer, error);
    ASSERT_TRUE(read_layer) << error.message;
    EXPECT_EQ(*read_layer, *layer);
    EXPECT_EQ(read_layer->description, layer->description);
    EXPECT_EQ(*read_layer->properties(), *layer->properties());
    auto read_mask = reader->load<MaskSpec>(Qlf6Stream::mask_spec_kind, at_mask, error);
    ASSERT_TRUE(read_mask);
    EXPECT_EQ(*read_mask, *mask);
    EXPECT_EQ(*read_mask->properties(), *mask->properties());
    for (auto [offset, label] : {std::pair{at_plain, plain}, std::pair{at_full, full}}) {
        auto read = reader->load<Label>(Qlf6Stream::label_kind, offset, error);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *label);
        EXPECT_EQ(read->anchor, label->anchor);
        // Compares presence only: a label written without properties has to come back with a null
        // pointer, not with an empty set.
        EXPECT_EQ(static_cast<bool>(read->properties()), static_cast<bool>(label->properties()));
    }
    // A layer spec record marked empty holds none and says nothing.
    EXPECT_FALSE(reader->load<LayerSpec>(Qlf6Stream::layer_spec_kind, at_empty, error));
    EXPECT_FALSE(error.has_error()) << error.message;
    auto direct = reader_at(empty);
    // The null pointer carries no object; its type selects the overload. The same form picks the
    // record type in the direct reads below.
    EXPECT_FALSE(qlf6_read(*direct, error, static_cast<LayerSpec*>(nullptr)));
    EXPECT_TRUE(at_sentinel(*direct));

    // Flags 0: defaults everywhere but the text and origin.
    Qlf6Bytes bare;
    // Flags, text and origin are the record's own data here; `trailer(6)` adds what a version 6
    // record ends with.
    bare.u8(0).str("t").svarint(10).svarint(-20).append(trailer(6));
    auto label = qlf6_read(*reader_at(bare), error, static_cast<Label*>(nullptr));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->rotation, 0.0);
    EXPECT_EQ(label->scaling, 1.0);
    EXPECT_EQ(label->anchor, Label::NW);
    EXPECT_FALSE(label->x_reflection);
    EXPECT_EQ(label->origin, (Point{10, -20}));
}

TEST(Qlf6Values, PlanarStructureForms) {
    Qlf6File file(6, 5);  // the file's grid is not the one polygons snap to
    auto rectangle = std::make_shared<Rectangle>(Point{100, -300}, Point{400, 250}, 30.0);
    // The two circles differ in their last four arguments, nonzero in the first and zero in the
    // second, so the round trip covers both cases.
    auto circle = std::make_shared<Circle>(Point{0, 50}, Point{1000, 800}, Point{200, 100}, Vec2{10.0, 80.0}, 15.0, 64);
    auto ring = std::make_shared<Circle>(Point{-7, 9}, Point{300, 300}, Point{0, 0}, Vec2{0.0, 0.0}, 0.0, 0);
    // All coordinates are multiples of 500, so snapping to a grid that divides 500 leaves them
    // alone and the polygon can be compared exactly.
    auto polygon = std::make_shared<Polygon>(Contour{{0, 0}, {2000, 0}, {2000, 1500}, {0, 1500}},
                                             std::vector<Contour>{{{500, 500}, {500, 1000}, {1000, 1000}}}, 100);
    polygon->set_properties(properties_of({{"p", PropertyValue(int64_t{-1})}}));
    std::vector<std::shared_ptr<Structure>> shapes{rectangle, circle, ring, polygon};
    std::vector<uint64_t> offsets;
    // The offsets are collected in the order of `shapes`, so index i names the same shape in both
    // lists.
    for (const auto& shape : shapes) offsets.push_back(file.structure(shape));
    const std::string bytes = file.bytes();
    ErrorHandler error;
    auto reader = qlf6_reader(bytes, error);
    for (size_t i = 0; i < shapes.size(); ++i) {
        // Loaded through the common base: the record itself says which form it holds, and the
        // comparison fails if another one is built.
        auto read = reader->load<Structure>(Qlf6Stream::structure_kind, offsets[i], error);
        ASSERT_TRUE(read) << i << " " << error.message;
        EXPECT_TRUE(structures_equal(*read, *shapes[i])) << i;
    }
    EXPECT_EQ(*reader->load<Structure>(Qlf6Stream::structure_kind, offsets[3], error)->properties(),
              *polygon->properties());

    // The rectangle keeps the magnitudes of its size; the circle orders its
    // sector.
    Qlf6Bytes negative;
    // Read as a `Rectangle`, the payload starts at the flags; the byte that tells the forms apart
    // is read only by the `Structure` overload. The stored size (-300, 200) becomes (300, 200).
    negative.u8(0).svarint(0).svarint(0).svarint(-300).svarint(200).append(trailer(6));
    auto read_rectangle = qlf6_read(*reader_at(negative), error, static_cast<Rectangle*>(nullptr));
    EXPECT_EQ(read_rectangle->size(), (Point{300, 200}));
    Qlf6Bytes sector;
    // Flag 2 announces the sector pair. It is stored as (90, 30) and has to come back in ascending
    // order.
    sector.u8(2).svarint(100).svarint(100).svarint(0).svarint(0).dpoint({90.0, 30.0}).append(trailer(6));
    auto read_circle = qlf6_read(*reader_at(sector), error, static_cast<Circle*>(nullptr));
    EXPECT_EQ(read_circle->sector(), (Vec2{30.0, 90.0}));
    EXPECT_FALSE(error.has_error()) << error.message;
}

TEST(Qlf6Values, PolygonsSnapToTheReadersGrid) {
    struct Case {
        // `stored` is the contour as written, `read` what it becomes on a reader whose settings
        // have `grid`.
        Contour stored;
        int64_t grid;
        Contour read;
    };
    const Case cases[] = {
        // A closing point repeating the first is dropped.
        {{{0, 0}, {1000, 0}, {1000, 1000}, {0, 0}}, 100, {{0, 0}, {1000, 0}, {1000, 1000}}},
        // Halves go up: 150 to 200, -150 to -100, -151 to -200.
        {{{150, -150}, {1049, -151}, {150, 951}}, 100, {{200, -100}, {1000, -200}, {200, 1000}}},
        // Points that snap together are merged.
        {{{0, 0}, {20, 0}, {1000, 0}, {1000, 1000}}, 100, {{0, 0}, {1000, 0}, {1000, 1000}}},
        {{{3, 0}, {100, 2}, {100, 100}}, 5, {{5, 0}, {100, 0}, {100, 100}}},
        // All points on one: an empty contour.
        {{{10, 10}, {20, 20}, {-10, 0}}, 1000, {}},
    };
    // The rounding is floor((v + grid / 2) / grid) * grid. For grid 100, -150 gives floor(-100 /
    // 100) = -1 and so -100, while -151 gives floor(-101 / 100) = -2 and so -200. Merging of equal
    // neighbours is judged after this step: 20 snaps to 0 and joins the first point.
    for (const Case& c : cases) {
        Qlf6Bytes bytes;
        // Flags 0, the outer contour, a count of zero holes, then the trailer.
        bytes.u8(0).points(c.stored).varint(0).append(trailer(6));
        ErrorHandler error;
        Settings settings;
        // The grid comes from the reader's settings, not from the file, so the same stored bytes
        // can give different polygons.
        settings.grid = c.grid;
        auto reader = reader_at(bytes, 6, settings);
        auto polygon = qlf6_read(*reader, error, static_cast<Polygon*>(nullptr));
        // Holds for the collapsed case too: a polygon whose points all snap to one place is still
        // an object, with no vertices. Only a record marked empty, tested below, gives null.
        ASSERT_TRUE(polygon);
        EXPECT_EQ(polygon->vertices(), c.read) << c.grid;
        EXPECT_TRUE(at_sentinel(*reader));
    }
    // A polygon record marked empty holds none: one byte, no report.
    Qlf6Bytes empty;
    empty.u8(1);
    ErrorHandler error;
    auto reader = reader_at(empty);
    EXPECT_FALSE(qlf6_read(*reader, error, static_cast<Polygon*>(nullptr)));
    EXPECT_TRUE(at_sentinel(*reader));
    EXPECT_FALSE(error.has_error());

    // A structure kind above 3.
    Qlf6Bytes kind;
    // The `Structure` overload reads this byte first to choose the form; 0 to 3 are taken, so 4 is
    // the smallest unknown value.
    kind.u8(4);
    EXPECT_FALSE(qlf6_read(*reader_at(kind), error, static_cast<Structure*>(nullptr)));
    EXPECT_EQ(error.message, "Unexpected structure type: invalid or currupted file.");
}

namespace {

// A path with every section kind and every profile kind, as a file of
// `version` holds it: no evaluation limits before version 6 (then 10000),
// no parametric profile offset before version 5.
std::shared_ptr<Path> every_section_path(uint16_t version) {
    // Records before version 6 have no room for the limit, and reading them fills in 10000. The
    // expected path uses the same number so that it can be compared with what comes back.
    const uint32_t max_evals = version >= 6 ? 777 : 10000;
    auto path = std::make_shared<Path>(Point{0, 0}, 0, 0, Vec2{0.0, 0.0}, std::array<bool, 2>{false, false}, false,
                                       100);
    // Position, width and offset of the end are stored in the path record ahead of its sections.
    // They are all different here, so that two fields read in the wrong order would show.
    path->set_end_position({12000, -4000});
    path->set_end_width(500);
    path->set_end_offset(-30);
    path->set_cap_extensions({0.25, 1.5});
    path->set_round_caps({true, false});
    path->set_scale_profile(true);
    // A function instead of a shared object: each call makes a new profile, so no two sections
    // refer to the same constant.
    auto constant = [] { return std::make_shared<ConstantPathInterpolator>(300); };
    auto linear = std::make_shared<LinearPathInterpolator>(100.0, 200.0);
    auto smooth = std::make_shared<SmoothPathInterpolator>(-5.0, 5.0);
    // Row "g" is the derivative of row "v": 50 for 100 + 50 * t. The offset 40 is used from
    // version 5 on; older records cannot hold it, and it reads back as 0.
    auto profile = std::make_shared<ParametricPathInterpolator>(
        expression({"t"}, {{"v", "100 + 50 * t", 0.0}, {"g", "50", 0.0}}), 2.0, version >= 5 ? 40.0 : 0.0);
    // A slice of a slice of the linear profile, so that nested profile records are part of the
    // round trip.
    auto slice = std::make_shared<SlicePathInterpolator>(SlicePathInterpolator(*linear, 0.25, 0.75), 0.1, 0.9);
    ErrorHandler error;
    path->append_section(std::make_shared<SegmentPathSection>(Contour{{0, 0}, {1000, 0}, {1000, 500}}, 0.5, true, 0,
                                                              max_evals, constant(), linear));
    path->append_section(std::make_shared<ArcPathSection>(0, max_evals, smooth, constant(), Vec2{0.5, -0.25},
                                                          Vec2{1000.0, 800.0}, Vec2{0.0, 1000.0}, -90.0, 0.0, 10.0,
                                                          500));
    // This constructor can report an error, which is why one handler is carried through and
    // checked after the last section.
    path->append_section(std::make_shared<EulerPathSection>(5000, 0, max_evals, profile, constant(), Vec2{0.0, 0.0},
                                                            Vec2{2000.0, 1000.0}, 0.0, 90.0, 0.5, error));
    path->append_section(std::make_shared<BezierPathSection>(Contour{{0, 0}, {500, 500}, {1000, 0}}, 0, max_evals,
                                                             slice, constant()));
    // Rows "dx" and "dy" are the derivatives of "x" and "y": 1000 for 1000 * u, and 0 for the
    // constant 0.
    path->append_section(std::make_shared<ParametricPathSection>(
        expression({"u"}, {{"x", "1000 * u", 0.0}, {"y", "0", 0.0}, {"dx", "1000", 0.0}, {"dy", "0", 0.0}}), true, 0,
        max_evals, constant(), constant(), Vec2{3.0, 4.0}, 30.0, 1.5));
    EXPECT_FALSE(error.has_error()) << error.message;
    // Set for all versions, although the older ones lose them, so that the test can tell keeping
    // from dropping.
    path->set_properties(properties_of({{"path", PropertyValue(PropertyValue::List{int64_t{1}, 2.5})}}));
    return path;
}

}  // namespace

TEST(Qlf6Values, PathsOfEveryVersion) {
    for (uint16_t version = 1; version <= 6; ++version) {
        Qlf6File file(version);
        auto path = every_section_path(version);
        const uint64_t at = file.structure(path);
        ErrorHandler error;
        // The path is written and loaded as a general structure, so the cast also checks that the
        // right form was chosen.
        auto read = std::dynamic_pointer_cast<Path>(
            qlf6_load<Structure>(file.bytes(), Qlf6Stream::structure_kind, at, error));
        ASSERT_TRUE(read) << version << " " << error.message;
        // This passes for versions 1 to 5 although their properties are gone, which means path
        // equality does not cover properties. Their presence therefore needs the separate check at
        // the end of the loop.
        EXPECT_EQ(*read, *path) << version;
        ASSERT_EQ(read->sections().size(), 5u);
        for (const auto& section : read->sections()) EXPECT_EQ(section->max_evals, version >= 6 ? 777u : 10000u);
        EXPECT_EQ(read->scale_profile(), true);
        EXPECT_EQ(read->round_caps(), (std::array<bool, 2>{true, false}));
        EXPECT_EQ(read->cap_extensions(), (Vec2{0.25, 1.5}));
        // Properties are kept by version 6 only.
        EXPECT_EQ(static_cast<bool>(read->properties()), version == 6) << version;
    }

    // Flags 0: no cap extensions, no round caps.
    Qlf6Bytes bare;
    // In order: flags, end position (10, 20), end width 300, end offset 0 and a count of zero
    // sections. A path without sections is accepted.
    bare.u8(0).svarint(10).svarint(20).svarint(300).svarint(0).varint(0).append(trailer(6));
    ErrorHandler error;
    auto path = qlf6_read(*reader_at(bare), error, static_cast<Path*>(nullptr));
    ASSERT_TRUE(path);
    EXPECT_EQ(path->cap_extensions(), (Vec2{0.0, 0.0}));
    EXPECT_EQ(path->round_caps(), (std::array<bool, 2>{false, false}));
    EXPECT_EQ(path->end_position(), (Point{10, 20}));
    EXPECT_EQ(path->end_width(), 300);
}

TEST(Qlf6Values, SectionLimitsAndProfiles) {
    auto segment_bytes = [](uint16_t version, uint32_t min_evals, uint32_t max_evals) {
        Qlf6Bytes bytes;
        // A section record starts with its kind, 0 for a segment. Then come the limits, the width
        // profile, the offset profile and last the data of the kind itself: here the points, the
        // join limit and the round joins byte.
        bytes.u8(0);
        // The limits exist from version 6 on. Written into an older record they would be taken for
        // the start of the width profile and shift all that follows.
        if (version >= 6) bytes.varint(min_evals).varint(max_evals);
        bytes.u8(0).f64(100.0).u8(0).f64(0.0).points({{0, 0}, {1000, 0}}).f64(0.0).u8(0);
        return bytes;
    };
    const uint32_t natural = 2;  // two vertices times the constant profiles' one evaluation
    struct Case {
        uint16_t version;
        uint32_t stored_min, stored_max, min, max;
    };
    const Case cases[] = {
        {5, 0, 0, natural, 10000},  // no limits stored
        {6, 20000, 100, natural, 100},  // a minimum not below the maximum is dropped
        {6, 50, 100, 50, 100},
        {6, 1, 100, natural, 100},  // the default minimum wins
    };
    // The stored minimum counts only while it is below the stored maximum, and then the larger of
    // it and the natural one is used: 50 of 100 gives max(2, 50) = 50, 1 of 100 gives max(2, 1) =
    // 2, and 20000 of 100 is ignored, which leaves 2.
    for (const Case& c : cases) {
        // The payload and the file around it get the same version, because the reader decides by
        // the file's version whether limits are to be read.
        auto reader = reader_at(segment_bytes(c.version, c.stored_min, c.stored_max), c.version);
        ErrorHandler error;
        auto section = read_qlf6_path_section(*reader, error);
        ASSERT_TRUE(section);
        EXPECT_EQ(section->min_evals, c.min) << c.version << " " << c.stored_min;
        EXPECT_EQ(section->max_evals, c.max) << c.version << " " << c.stored_min;
        EXPECT_TRUE(at_sentinel(*reader));
    }

    // A constant profile keeps the whole part of its value.
    for (auto [stored, kept] : {std::pair{2.7, 2.0}, std::pair{-2.7, -2.0}}) {
        Qlf6Bytes bytes;
        // The value is cut toward zero, which the negative case settles: -2.7 becomes -2, where
        // rounding down would give -3.
        bytes.u8(0).f64(stored);
        ErrorHandler error;
        double value = 0;
        EXPECT_TRUE(read_qlf6_path_interpolator(*reader_at(bytes), error)->constant_value(value));
        EXPECT_EQ(value, kept);
    }
    // A parametric profile: an offset from version 5 on.
    for (uint16_t version : {4, 5}) {
        Qlf6Bytes bytes;
        // Kind 3, then a complete expression record with parameter "t" and rows "v" and "g", then
        // the scaling 3.
        bytes.u8(3).varint(1).str("t").varint(2).str("v").str("t").f64(0.0).str("g").str("1").f64(0.0).f64(3.0);
        if (version >= 5) bytes.f64(12.0);
        auto reader = reader_at(bytes, version);
        ErrorHandler error;
        auto profile = std::dynamic_pointer_cast<ParametricPathInterpolator>(read_qlf6_path_interpolator(*reader, error));
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->scaling, 3.0);
        EXPECT_EQ(profile->offset, version >= 5 ? 12.0 : 0.0);
        EXPECT_TRUE(profile->valid);
        // In version 4 the sentinel follows the scaling directly, so an attempt to read an offset
        // there would swallow it.
        EXPECT_TRUE(at_sentinel(*reader));
    }
    // A slice of a slice: each holds a base of its own.
    Qlf6Bytes slices;
    // Each slice writes its base before its own limits. The bytes therefore unwind from the
    // inside: two slice kinds, the linear profile from 0 to 10, then 0.2 and 0.8 for the inner
    // slice and 0.5 and 1.0 for the outer.
    slices.u8(4).u8(4).u8(1).f64(0.0).f64(10.0).f64(0.2).f64(0.8).f64(0.5).f64(1.0);
    ErrorHandler error;
    auto outer = std::dynamic_pointer_cast<SlicePathInterpolator>(read_qlf6_path_interpolator(*reader_at(slices), error));
    ASSERT_TRUE(outer);
    auto inner = std::dynamic_pointer_cast<SlicePathInterpolator>(outer->base);
    ASSERT_TRUE(inner);
    EXPECT_EQ(outer->limits[0], 0.5);
    EXPECT_EQ(inner->limits[1], 0.8);
    EXPECT_TRUE(interpolators_equal(*outer,
                                    SlicePathInterpolator(SlicePathInterpolator(LinearPathInterpolator(0.0, 10.0), 0.2, 0.8),
                                                          0.5, 1.0)));
    EXPECT_EQ(outer->min_evals, 2u);
    // Slices nested deeper than the bound.
    Qlf6Bytes deep;
    // 1001 slice kinds with one constant at the core. The limits are left out because the reader
    // has to stop on the way down, before it would come to them.
    for (int i = 0; i < 1001; ++i) deep.u8(4);
    deep.u8(0).f64(1.0);
    auto deep_reader = reader_at(deep);
    read_qlf6_path_interpolator(*deep_reader, error);
    EXPECT_EQ(error.message, "Nesting too deep: invalid or corrupted file.");
    EXPECT_FALSE(deep_reader->good());
    // An Euler radius keeps its whole part.
    Qlf6Bytes euler;
    // Kind 2 with limits 0 and 100, a constant width of 100 and a constant offset of 0; the
    // section's own data follow on the next line.
    euler.u8(2).varint(0).varint(100).u8(0).f64(100.0).u8(0).f64(0.0);
    euler.dpoint({0.0, 0.0}).dpoint({0.0, 0.0}).f64(1234.9).f64(0.0).f64(90.0).f64(0.5);
    ErrorHandler euler_error;
    auto section = std::dynamic_pointer_cast<EulerPathSection>(read_qlf6_path_section(*reader_at(euler), euler_error));
    ASSERT_TRUE(section);
    // The stored 1234.9 is cut, not rounded, so 1235 would be wrong.
    EXPECT_EQ(section->radius_eff, 1234);
}

TEST(Qlf6Values, UnknownKindsInPaths) {
    // An unknown profile kind: reported, a constant 0, nothing more read.
    Qlf6Bytes profile;
    profile.u8(9);
    ErrorHandler error;
    auto reader = reader_at(profile);
    auto read = read_qlf6_path_interpolator(*reader, error);
    // Starts away from zero, so that the 0 checked below must have been written by the call.
    double value = -1;
    ASSERT_TRUE(read && read->constant_value(value));
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(error.message, "Unexpected PathInterpolator type: invalid or corrupted file.");
    EXPECT_TRUE(at_sentinel(*reader));

    // An unknown section kind: reported, a two-point segment with the
    // profiles read, nothing of the section's own data read.
    Qlf6Bytes section;
    // Kind 7 is unknown, but limits and profiles come ahead of the kind's own data and have the
    // same layout for all kinds, so they can still be read: limits 3 and 50, a constant width of
    // 200 and an offset from 1 to 2.
    section.u8(7).varint(3).varint(50).u8(0).f64(200.0).u8(1).f64(1.0).f64(2.0);
    ErrorHandler section_error;
    reader = reader_at(section);
    auto stand_in = std::dynamic_pointer_cast<SegmentPathSection>(read_qlf6_path_section(*reader, section_error));
    ASSERT_TRUE(stand_in);
    EXPECT_EQ(section_error.message, "Unexpected PathSection type: invalid or corrupted file.");
    EXPECT_TRUE(at_sentinel(*reader));
    EXPECT_EQ(stand_in->vertices, (Contour{{0, 0}, {1, 1}}));
    EXPECT_EQ(stand_in->bevel_join_limit, -1e-30);
    EXPECT_FALSE(stand_in->round_joins);
    // The stored maximum 50 was read but is not used; the segment returned has the default limit.
    // Its profiles, in contrast, are the stored ones.
    EXPECT_EQ(stand_in->max_evals, 10000u);
    EXPECT_TRUE(interpolators_equal(*stand_in->offset, LinearPathInterpolator(1.0, 2.0)));

    // A path holding it is dropped, as is any path read once the load has
    // an error, and a section of fewer than two points.
    Qlf6Bytes path;
    // Announces one section and embeds the bytes from above. The section read gives an object, not
    // null, so it is the reported error that makes the path disappear.
    path.u8(0).svarint(0).svarint(0).svarint(0).svarint(0).varint(1).append(section).append(trailer(6));
    ErrorHandler path_error;
    EXPECT_FALSE(qlf6_read(*reader_at(path), path_error, static_cast<Path*>(nullptr)));
    Qlf6Bytes clean;
    // The same record would load with a fresh handler, so the null result can only come from the
    // error that was there before.
    clean.u8(0).svarint(0).svarint(0).svarint(0).svarint(0).varint(0).append(trailer(6));
    ErrorHandler earlier;
    earlier.error("earlier");
    EXPECT_FALSE(qlf6_read(*reader_at(clean), earlier, static_cast<Path*>(nullptr)));
    Qlf6Bytes one_point;
    // A well-formed segment record except for its single vertex. Unlike the unknown kind, this
    // gives no section at all.
    one_point.u8(0).varint(0).varint(100).u8(0).f64(1.0).u8(0).f64(0.0).points({{5, 5}}).f64(0.0).u8(0);
    ErrorHandler short_error;
    EXPECT_FALSE(read_qlf6_path_section(*reader_at(one_point), short_error));
    EXPECT_EQ(short_error.message, "Path section with fewer than two points: invalid or corrupted file.");
}
