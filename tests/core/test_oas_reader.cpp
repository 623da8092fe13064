/*
 * Builds OASIS layout streams byte by byte, runs read_oasis on them and checks the events, notes
 * and error text that come back. The Oas helper encodes single fields, free functions turn them
 * into records, and oasis_file puts a header in front and an END record behind. read_bytes runs
 * the reader against a RecordingSink, which logs events in arrival order and keeps their values,
 * so tests compare vectors by index. Expected byte positions are sums of body_start and the
 * encoded sizes of earlier records, so a change to a record helper shifts them as well.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <unordered_map>
#include <vector>

#include "layout/CompactZelkBuilder.hpp"
#include "layout/EventSink.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasReaderDriver.hpp"
#include "layout/OasReaderState.hpp"
#include "layout/Rational.hpp"
#include "layout_support.hpp"
#include "object/Properties.hpp"
#include "object/Settings.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

// OASIS bytes by hand.
struct Oas {
    // Holds the encoded stream so far. Callers also work on it directly, for instance to cut off
    // the last byte of a payload or to append compressed data.
    std::vector<uint8_t> bytes;

    // Writes an unsigned integer in groups of 7 bits, lowest group first, with bit 7 set on each
    // group that has another after it. For example 300 becomes 0xAC 0x02: the low bits give 44
    // plus the continuation bit, and 300 >> 7 leaves 2.
    Oas& u(uint64_t value) {
        // The loop tests its condition at the end so that zero still yields one byte, 0x00.
        do {
            uint8_t group = value & 0x7F;
            value >>= 7;
            if (value != 0) group |= 0x80;
            bytes.push_back(group);
        } while (value != 0);
        return *this;
    }
    // Writes a signed integer with the sign in bit 0 of the first byte and six magnitude bits
    // above it; the rest goes out through u. For example -20 becomes the single byte 0x29, and 100
    // becomes 0xC8 0x01, because 100 is 36 + 1 * 64.
    Oas& s(int64_t value) {
        // Negating after the cast to unsigned keeps INT64_MIN defined: its magnitude 2^63 does not
        // fit an int64_t. One of the property value cases depends on this.
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        uint8_t first = static_cast<uint8_t>(((magnitude & 0x3F) << 1) | (value < 0 ? 1 : 0));
        magnitude >>= 6;
        if (magnitude != 0) first |= 0x80;
        bytes.push_back(first);
        // A magnitude below 64 is complete in the first byte. An extra zero group here would be
        // read as the start of the next field, since the first byte carries no continuation bit.
        if (magnitude != 0) u(magnitude);
        return *this;
    }
    // Appends bytes as they stand, mainly info bytes, whose bits tell the reader which fields
    // follow, and the images of IEEE numbers.
    Oas& b(std::initializer_list<uint8_t> raw) {
        bytes.insert(bytes.end(), raw);
        return *this;
    }
    // Writes the length in bytes and then the content, without a terminator. A NUL inside the text
    // survives if the view was built with an explicit length, which the invalid name cases rely
    // on.
    Oas& str(std::string_view text) {
        u(text.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Copies the other stream to the end, so records and whole bodies can be nested freely and a
    // shared one reused.
    Oas& add(const Oas& other) {
        bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
        return *this;
    }
    size_t size() const { return bytes.size(); }
};

// Records.
Oas cellname(std::string_view name) { return Oas().u(3).str(name); }
// Record 4 carries its reference number behind the name, while record 3 is numbered by its place
// in the table, starting at 0. One table must not mix the two kinds, so a body uses either
// cellname or cellname_at.
Oas cellname_at(std::string_view name, uint64_t number) { return Oas().u(4).str(name).u(number); }
// With a one-letter name this record takes 3 bytes, which is why so many expected positions read
// 37: 34 + 3.
Oas cell_named(std::string_view name) { return Oas().u(14).str(name); }
// Names the cell by reference number. The CELLNAME entry for it may come before or after this
// record, but must exist by the end of the file.
Oas cell_ref(uint64_t number) { return Oas().u(13).u(number); }
// TEXT with explicit string, layer, type and position.
Oas text(std::string_view value, uint32_t layer, uint32_t type, int64_t x, int64_t y) {
    // Info byte 0x5B announces an inline string, x, y, texttype and textlayer, without a
    // repetition. Setting bit 0x20 as well, which gives 0x7B, replaces the string by a reference
    // number. The fields must follow in just this order.
    return Oas().u(19).b({0x5B}).str(value).u(layer).u(type).s(x).s(y);
}
// PLACEMENT (17) by cell name at (x, y).
Oas place(std::string_view name, int64_t x, int64_t y, uint8_t extra_bits = 0) {
    // Bits 0x80, 0x20 and 0x10 announce a cell name, x and y. The caller's extra bits go into the
    // low nibble, where 0x06 holds the number of quarter turns: 3 gives 270 degrees.
    return Oas().u(17).b({static_cast<uint8_t>(0xB0 | extra_bits)}).str(name).s(x).s(y);
}
// Bit 0x40 on top of 0xB0 turns the cell name into a reference number.
Oas place_ref(uint64_t number, int64_t x, int64_t y) { return Oas().u(17).b({0xF0}).u(number).s(x).s(y); }
// PROPERTY with the name given inline and `values` already encoded.
Oas property(std::string_view name, unsigned count, const Oas& values) {
    // The upper nibble holds the value count, and 0x04 says that a name is given. The count must
    // stay below 15, because a nibble of 15 announces a separate count field, which this helper
    // does not write.
    return Oas().u(28).b({static_cast<uint8_t>(count << 4 | 0x04)}).str(name).add(values);
}
Oas property_ref(uint64_t number, unsigned count, const Oas& values) {
    // Bit 0x02 makes the name a PROPNAME reference number instead of a string. The limit on the
    // count is the same as in property.
    return Oas().u(28).b({static_cast<uint8_t>(count << 4 | 0x06)}).u(number).add(values);
}

// Settings for oasis_file. The defaults give a file that the reader accepts if the body is valid,
// and a test overrides just the field it wants to break.
struct FileOptions {
    // With 0 the twelve table fields are in the START record, with 1 they are in the END record.
    uint64_t offset_flag = 0;
    // 0 writes no signature, 1 a CRC32 and 2 a sum of bytes. The value is written as given, so 3
    // yields a file with a scheme the reader refuses.
    uint64_t scheme = 0;
    // Total length of the END record in bytes, signature included. The reader accepts 256 and
    // nothing else.
    int64_t end_size = 256;
    bool bad_signature = false;
};

// START takes 1 byte for its ID, 4 for the version string, 1 + 2 for the unit, 1 for the offset
// flag and 12 for the table fields, 21 in all. The constant holds for offset flag 0; with flag 1
// the table fields are absent and the body starts at byte 22.
constexpr uint64_t body_start = 34;  // magic (13) and START (21)

Oas start_record(uint64_t offset_flag) {
    Oas start;
    start.b({'%', 'S', 'E', 'M', 'I', '-', 'O', 'A', 'S', 'I', 'S', '\r', '\n'});
    // After the record ID come the version string, the unit as a real of type 0 with the value
    // 1000, and the offset flag. The unit counts grid steps per micrometre, so one file unit is a
    // nanometre.
    start.u(1).str("1.0").u(0).u(1000).u(offset_flag);
    // Six name tables with a strict flag and an offset each. All are zero, so no table position is
    // claimed.
    if (offset_flag == 0)
        for (int i = 0; i < 12; ++i) start.u(0);
    return start;
}

// Wraps the body between START and END. END is padded to the requested length first, and the
// signature comes last because it covers the bytes before it.
std::vector<uint8_t> oasis_file(const Oas& body, const FileOptions& options = {}) {
    Oas file = start_record(options.offset_flag);
    file.add(body);
    Oas end;
    end.u(2);
    if (options.offset_flag == 1)
        for (int i = 0; i < 12; ++i) end.u(0);
    // Counts what END holds besides the padding string and its length prefix: the bytes written so
    // far, one byte for the scheme and four for a signature if there is one.
    const int64_t fixed = static_cast<int64_t>(end.size()) + 1 + (options.scheme != 0 ? 4 : 0);
    // Assumes a length prefix of two bytes, which padding of more than 127 bytes needs. By default
    // fixed is 2, so the string gets 256 - 2 - 2 = 252 spaces, and 1 + 2 + 252 + 1 is 256 again.
    const int64_t pad_with_long_prefix = options.end_size - fixed - 2;
    const int64_t padding = pad_with_long_prefix > 127 ? pad_with_long_prefix : options.end_size - fixed - 1;
    end.str(std::string(static_cast<size_t>(padding), ' '));
    // The scheme has to be in the file before the signature is computed, since the signature
    // covers this byte too.
    end.u(options.scheme);
    file.add(end);
    if (options.scheme != 0) {
        uint32_t value = 0;
        if (options.scheme == 1) {
            // Zero is the start value zlib expects for a new CRC. The range runs from the first
            // magic byte up to and including the scheme byte.
            value = static_cast<uint32_t>(crc32(0, file.bytes.data(), static_cast<uInt>(file.size())));
        } else {
            // The sum wraps modulo 2^32 through the unsigned type.
            for (uint8_t byte : file.bytes) value += byte;
        }
        // Flipping a single bit is enough to make the signature wrong while its length stays four
        // bytes, so the size check on END still passes.
        if (options.bad_signature) value ^= 1;
        // The signature is stored with its lowest byte first, whichever byte order the host has.
        file.b({static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                static_cast<uint8_t>(value >> 24)});
    }
    return file.bytes;
}

// A CBLOCK record holding `payload` as raw DEFLATE.
Oas cblock(const Oas& payload, uint64_t type = 0) {
    z_stream stream{};
    // Negative window bits ask zlib for a raw DEFLATE stream without its header and trailer, the
    // form a CBLOCK holds.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The 64 spare bytes are for small payloads, which can grow under DEFLATE. The single deflate
    // call below needs room for the complete output.
    std::vector<uint8_t> out(payload.size() + 64);
    stream.next_in = const_cast<uint8_t*>(payload.bytes.data());
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd releases the stream, and the vector shrinks to the real
    // length because its size becomes a field of the record.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    Oas record;
    // The fields are the compression type, the size before compression and the size after it,
    // followed by the compressed bytes. A nonzero type changes just this field; the data stays
    // DEFLATE.
    record.u(34).u(type).u(payload.size()).u(out.size());
    record.bytes.insert(record.bytes.end(), out.begin(), out.end());
    return record;
}

// One add_label call as the sink received it. The text may still be a placeholder, to be looked up
// in the sink's renames after the read.
struct LabelEvent {
    uint64_t cell;
    Layer layer;
    Point point;
    std::string text;
    uint32_t anchor;
    double rotation, magnification;
    bool x_reflection;
    std::shared_ptr<Properties> properties;
    // Byte offset of the TEXT record in the file. For a label from inside a CBLOCK it is the
    // offset of the CBLOCK.
    uint64_t position;
};

// An area, circle (centre and radius) or path (points, width, extensions).
struct ShapeEvent {
    uint64_t cell;
    Layer layer;
    std::vector<Point> points;
    // Radius of a circle or full width of a path, so a halfwidth of 5 in the file shows up as 10.
    // It stays 0 for an area, as do the two extensions.
    int64_t size = 0;
    int64_t begin = 0;
    int64_t end = 0;
};

// Stands in for the layout builder: it stores what the reader reports and accepts it, apart from
// labels when refuse_labels is set. The notes the tests check are inherited from EventSink.
class RecordingSink : public detail::EventSink {
public:
    explicit RecordingSink(ErrorHandler& error) : error_(error) {}

    bool set_units(const Rational& value) override {
        log.push_back("units");
        scale = value;
        return true;
    }
    // Cell ids start at 10, so they differ from the indices into cells: the first cell gets 10,
    // the second 11. An event that carried an index instead of the returned id would be noticed.
    uint64_t begin_cell(const std::string& name) override {
        log.push_back("cell");
        cells.push_back(name);
        return 10 + cells.size() - 1;
    }
    // Copies the points and leaves the caller's vector as it was. The repetition and the position
    // are not recorded.
    bool add_area(uint64_t cell, bool, Layer layer, std::vector<Point>& points, const detail::LayoutRepetition&,
                  const std::shared_ptr<Properties>& properties, uint64_t) override {
        log.push_back("area");
        shapes.push_back({cell, layer, points});
        element_properties.push_back(properties);
        return true;
    }
    bool add_circle(uint64_t cell, Layer layer, Point center, int64_t radius, const detail::LayoutRepetition&,
                    const std::shared_ptr<Properties>& properties, uint64_t) override {
        log.push_back("circle");
        // A circle is stored as a shape with one point, its centre, and the radius as size.
        shapes.push_back({cell, layer, {center}, radius});
        element_properties.push_back(properties);
        return true;
    }
    bool add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width, bool, uint32_t,
                  int64_t begin, int64_t end, const detail::LayoutRepetition&,
                  const std::shared_ptr<Properties>& properties, uint64_t) override {
        log.push_back("path");
        // Keeps the width and both extensions, but drops the two flag arguments between them as
        // well as the repetition.
        shapes.push_back({cell, layer, points, width, begin, end});
        element_properties.push_back(properties);
        return true;
    }
    bool add_label(uint64_t cell, Layer layer, const std::vector<Point>& points, const std::string& value,
                   uint32_t anchor, double rotation, double magnification, bool x_reflection,
                   const detail::LayoutRepetition&, const std::shared_ptr<Properties>& properties,
                   uint64_t position) override {
        log.push_back("label");
        // Just the first point is kept. at() throws for an empty list, so a label without a
        // position would fail the test instead of being stored.
        labels.push_back(
            {cell, layer, points.at(0), value, anchor, rotation, magnification, x_reflection, properties, position});
        element_properties.push_back(properties);
        // A refusal consists of two parts: the detail goes to the error handler and the call
        // returns false. The reader then puts the file name and the record position in front of
        // the detail. The label has already been recorded at this point.
        if (refuse_labels) error_.error("label refused");
        return !refuse_labels;
    }
    bool add_placement(detail::PlacementEvent& placement) override {
        log.push_back("placement");
        placements.push_back(placement);
        element_properties.push_back(placement.properties);
        return true;
    }
    // Called after the elements, once per CELL record in the tests here. The pointer is null for a
    // cell without properties, and the entry is stored all the same.
    void set_cell_properties(uint64_t cell, std::shared_ptr<Properties>& properties) override {
        log.push_back("cell properties");
        cell_properties.emplace_back(cell, properties);
    }
    // Receives the map from placeholder to final name. Names used before their table entry was
    // known stay placeholders in the events recorded earlier, so tests check the events and this
    // map together.
    void finish(const std::unordered_map<std::string, std::string>& map) override {
        log.push_back("finish");
        renames = map;
    }
    // Answers with a preset value and looks at no placement. This tests how the reader handles the
    // answer, not the search for a cycle.
    bool has_reference_cycle() override {
        log.push_back("cycle test");
        return report_cycle;
    }

    std::vector<std::string> log;
    Rational scale;
    std::vector<std::string> cells;
    std::vector<LabelEvent> labels;
    std::vector<ShapeEvent> shapes;
    std::vector<detail::PlacementEvent> placements;
    // One entry per element of whatever kind, in arrival order. A rectangle, a placement and a
    // text in this order have indices 0, 1 and 2, although each is index 0 in its own vector.
    std::vector<std::shared_ptr<Properties>> element_properties;
    std::vector<std::pair<uint64_t, std::shared_ptr<Properties>>> cell_properties;
    std::unordered_map<std::string, std::string> renames;
    bool refuse_labels = false;
    bool report_cycle = false;

private:
    // A reference to the handler the reader writes to as well, so it must outlive the sink.
    ErrorHandler& error_;
};

// Everything one read leaves behind. The members depend on their order: error is declared before
// sink because the sink keeps a reference to it. Moving a Read would leave that reference pointing
// at the old object, hence the unique_ptr in read_bytes.
struct Read {
    ErrorHandler error;
    std::unique_ptr<RecordingSink> sink = std::make_unique<RecordingSink>(error);
    // Starts as an empty set instead of null, so a test can tell that the reader cleared it for a
    // file without library properties.
    std::shared_ptr<Properties> library = std::make_shared<Properties>();
    bool ok = false;

    std::string message() const { return error.message; }
};

// Reads a complete file into a fresh Read. A parse failure is not reported here, so callers must
// check ok before they rely on the events. The chunk value goes to ByteSource; with 1 a test
// exercises the smallest step.
std::unique_ptr<Read> read_bytes(const std::vector<uint8_t>& bytes, uint64_t chunk = UINT64_MAX,
                                 bool cycle = false) {
    auto result = std::make_unique<Read>();
    // Must be set before read_oasis runs, since the question about cycles comes during the call.
    result->sink->report_cycle = cycle;
    ByteSource source(bytes, chunk);
    result->ok = read_oasis(source, "t.oas", result->library, *result->sink, result->error, Settings{}.grid);
    return result;
}

// Builds the name the reader hands out for a reference it cannot resolve yet. It begins with a NUL
// byte, which names in a file may not contain, so it cannot collide with a real name. The string
// constructor with a count is needed because a literal beginning with NUL would convert to an
// empty string.
std::string placeholder(std::string_view rest) { return std::string(1, '\0') + "ZELPHANE_OAS_" + std::string(rest); }

// Treats a null set and a missing name alike and returns an empty list, so a comparison fails with
// a readable message instead of a crash. The reference points into the set and is valid as long as
// that set lives.
const std::vector<PropertyValue>& values_of(const std::shared_ptr<Properties>& set, const std::string& name) {
    static const std::vector<PropertyValue> none;
    if (!set) return none;
    auto it = set->entries.find(name);
    return it == set->entries.end() ? none : it->second;
}

}  // namespace

TEST(OasReaderNames, ReferencesBeforeTheirNameRecordsGetPlaceholdersResolvedAtTheEnd) {
    // CELL 7 and a placement of CELLNAME 1 and a TEXTSTRING 0 come before their
    // tables; a second use after the table still carries the first placeholder.
    Oas body;
    // Info byte 0x7B below makes the text string a reference. In the three placeholders expected
    // further down, the middle number runs 0, 1, 2 in order of first use and the last one is the
    // reference number, so CELLNAME 7 becomes CELLNAME_0_7.
    body.add(cell_ref(7))
        .add(place_ref(1, 0, 0))
        .add(Oas().u(19).b({0x7B}).u(0).u(1).u(2).s(5).s(6))
        .add(cellname_at("TOP", 7))
        .add(cellname_at("LEAF", 1))
        .add(Oas().u(6).str("hello").u(0))
        .add(cell_ref(7))
        .add(cell_named("LEAF"));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const auto& sink = *read->sink;
    const std::string top = placeholder("CELLNAME_0_7");
    const std::string leaf = placeholder("CELLNAME_1_1");
    const std::string hello = placeholder("TEXTSTRING_2_0");
    // LEAF is named directly by its CELL record and needs no placeholder, while the placement of
    // the same cell through reference 1 does. The map given to finish joins the two.
    EXPECT_EQ(sink.cells, (std::vector<std::string>{top, top, "LEAF"}));
    ASSERT_EQ(sink.placements.size(), 1u);
    EXPECT_EQ(sink.placements[0].name, leaf);
    EXPECT_EQ(sink.placements[0].source_kind, detail::PlacementEvent::oasis_placement);
    ASSERT_EQ(sink.labels.size(), 1u);
    EXPECT_EQ(sink.labels[0].text, hello);
    EXPECT_EQ(sink.renames, (std::unordered_map<std::string, std::string>{
                                {top, "TOP"}, {leaf, "LEAF"}, {hello, "hello"}}));
    // The sets of all three CELL records are delivered after the last element, then the renames,
    // and the question about cycles comes last, when the names are known.
    EXPECT_EQ(sink.log, (std::vector<std::string>{"units", "cell", "placement", "label", "cell", "cell",
                                                  "cell properties", "cell properties", "cell properties", "finish",
                                                  "cycle test"}));
}

TEST(OasReaderNames, TextAndPlacementEventsCarryTheirRecordValues) {
    Oas body;
    // In the record 18 below, info byte 0xB7 announces the name, x, y, a magnification, an angle
    // and reflection. The two numbers are reals of type 0, a plain whole number behind the type.
    body.add(cell_named("A"))
        .add(text("t", 3, 4, 10, -20))
        // Record 18 with magnification 2, angle 450 and reflection.
        .add(Oas().u(18).b({0xB7}).str("B").u(0).u(2).u(0).u(450).s(7).s(8))
        // Record 17 with rotation bits 3: 270 degrees.
        .add(place("B", 0, 0, 0x06))
        .add(cell_named("B"));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const auto& sink = *read->sink;
    ASSERT_EQ(sink.labels.size(), 1u);
    const LabelEvent& label = sink.labels[0];
    EXPECT_EQ(label.cell, 10u);
    EXPECT_EQ(label.layer, (Layer{3, 4}));
    EXPECT_EQ(label.point, (Point{{10, -20}}));
    EXPECT_EQ(label.anchor, 8u);
    EXPECT_EQ(label.rotation, 0.0);
    EXPECT_EQ(label.magnification, 1.0);
    EXPECT_FALSE(label.x_reflection);
    // The label event arrives when the next record begins, yet it must carry the offset of its own
    // record: 34 + 3 = 37.
    EXPECT_EQ(label.position, body_start + cell_named("A").size());
    ASSERT_EQ(sink.placements.size(), 2u);
    EXPECT_EQ(sink.placements[0].magnification, 2.0);
    // The angle is passed on as written and not reduced to 90.
    EXPECT_EQ(sink.placements[0].rotation, 450.0);
    EXPECT_TRUE(sink.placements[0].x_reflection);
    EXPECT_EQ(sink.placements[0].origin, (Point{{7, 8}}));
    EXPECT_EQ(sink.placements[1].rotation, 270.0);
    EXPECT_EQ(sink.placements[1].magnification, 1.0);
    EXPECT_EQ(sink.placements[1].repetition.kind, 0u);
    // The scale is 100000 divided by the unit of the file, here 100000 / 1000.
    EXPECT_EQ(sink.scale, (Rational{100, 1}));
}

// Texts and placements each have their own current position. After the switch to relative mode
// (record 16) the text moves from (9, 5) by (1, 1) to (10, 6). The placement starts at (0, 0),
// goes to (3, 3) and then by 4 in x alone to (7, 3), untouched by the texts.
TEST(OasReaderNames, ModalTextAndPlacementValuesCarryOverInsideACell) {
    Oas body;
    body.add(cell_named("A"))
        .add(text("t", 1, 2, 5, 5))
        // Only x given: string, layer, type and y come from the modal variables.
        .add(Oas().u(19).b({0x10}).s(9))
        .add(Oas().u(16))
        .add(Oas().u(19).b({0x18}).s(1).s(1))
        .add(place("B", 3, 3))
        .add(Oas().u(17).b({0x20}).s(4))
        .add(cell_named("B"));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const auto& labels = read->sink->labels;
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[1].point, (Point{{9, 5}}));
    EXPECT_EQ(labels[1].text, "t");
    EXPECT_EQ(labels[1].layer, (Layer{1, 2}));
    EXPECT_EQ(labels[2].point, (Point{{10, 6}}));
    const auto& placements = read->sink->placements;
    ASSERT_EQ(placements.size(), 2u);
    EXPECT_EQ(placements[1].name, "B");
    EXPECT_EQ(placements[1].origin, (Point{{7, 3}}));
}

TEST(OasReaderNames, NameRecordsEndTheCellAndMetadataRecordsBecomeNotes) {
    Oas body;
    // The LAYERNAME records use several interval types with one, two or no bounds. The reader has
    // to consume just the right number of fields to find the next record, even though it drops the
    // content.
    body.add(cell_named("A"))
        .add(Oas().u(11).str("L1").u(1).u(5).u(4).u(1).u(2))
        .add(Oas().u(12).str("L2").u(0).u(3).u(9))
        .add(Oas().u(30).u(7).str("abc"))
        .add(Oas().u(30).u(7).str("abc"))
        .add(Oas().u(9).str("same"))
        .add(Oas().u(9).str("same"))
        .add(Oas().u(5).str("x"))
        .add(property("p", 1, Oas().u(8).u(1)));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    // Two LAYERNAME and two XNAME records give one note each, and the repeated PROPSTRING gives
    // none. The last note comes from the property behind the TEXTSTRING record.
    EXPECT_EQ(read->sink->notes,
              (std::vector<std::string>{"LAYERNAME metadata was ignored", "XNAME metadata was ignored",
                                        "unsupported name-table property metadata was ignored"}));

    // The CELLNAME record closes cell A, so the text after it has no cell to go to.
    auto outside = read_bytes(oasis_file(Oas().add(cell_named("A")).add(cellname("A")).add(text("t", 1, 1, 0, 0))));
    EXPECT_FALSE(outside->ok);
    EXPECT_EQ(outside->message(), "t.oas: TEXT record 19 at byte " +
                                      std::to_string(body_start + cell_named("A").size() + cellname("A").size()) +
                                      ": TEXT appears outside a cell");
}

TEST(OasReaderNames, TableViolationsAndUnresolvedReferencesAreRefused) {
    struct Case {
        Oas body;
        std::string detail;
    };
    // Offset of the record after a one-letter CELLNAME: 34 + 3 = 37.
    const uint64_t second = body_start + cellname("A").size();
    // The cases cover three kinds of refusal. Table conflicts are reported at the offending
    // record, references without an entry at END, because the entry could still have followed, and
    // bad fields at their own record. The infinite angle also names the byte of the number: ID at
    // 37, info byte at 38, string at 39 and 40, real at 41.
    const std::vector<Case> cases = {
        {Oas().add(cellname("A")).add(cellname_at("B", 5)),
         "CELLNAME record 4 at byte " + std::to_string(second) + ": CELLNAME table mixes implicit and explicit records"},
        {Oas().u(6).str("a").u(5).u(6).str("b").u(5), "TEXTSTRING record 6 at byte " +
                                                          std::to_string(body_start + 4) +
                                                          ": TEXTSTRING table repeats reference 5"},
        {Oas().add(cell_named("A")).add(place_ref(3, 0, 0)),
         "END record 2 at byte " + std::to_string(body_start + cell_named("A").size() + place_ref(3, 0, 0).size()) +
             ": CELLNAME reference 3 has no name-table entry"},
        {Oas().add(cellname("")), "CELLNAME record 3 at byte 34: OASIS CELLNAME string is an empty n-string"},
        {Oas().u(11).str("L").u(5), "LAYERNAME record 11 at byte 34: OASIS LAYERNAME interval type exceeds 4"},
        {Oas().u(11).str("L").u(4).u(3).u(2),
         "LAYERNAME record 11 at byte 34: OASIS LAYERNAME bounded interval is reversed"},
        {Oas().add(cell_named("A")).add(Oas().u(19).b({0x80})),
         "TEXT record 19 at byte 37: TEXT has a reserved info bit set"},
        {Oas().add(cell_named("A")).add(Oas().u(19).b({0x00})),
         "TEXT record 19 at byte 37: undefined OASIS modal variable text-string"},
        {Oas().add(cell_named("A")).add(Oas().u(19).b({0x43}).str("t").u(uint64_t{1} << 32)),
         "TEXT record 19 at byte 37: OASIS text layer exceeds uint32 range"},
        {Oas().add(place("A", 0, 0)), "PLACEMENT record 17 at byte 34: PLACEMENT appears outside a cell"},
        {Oas().add(cell_named("A")).add(Oas().u(17).b({0x00})),
         "PLACEMENT record 17 at byte 37: undefined OASIS modal variable placement-cell"},
        {Oas().add(cell_named("A")).add(Oas().u(18).b({0x84}).str("B").u(0).u(0)),
         "PLACEMENT record 18 at byte 37: placement magnification must be positive and finite"},
        {Oas().add(cell_named("A")).add(Oas().u(18).b({0x84}).str("B").u(1).u(2)),
         "PLACEMENT record 18 at byte 37: placement magnification must be positive and finite"},
        {Oas().add(cell_named("A")).add(Oas().u(18).b({0x82}).str("B").u(7).b({0, 0, 0, 0, 0, 0, 0xF0, 0x7F})),
         "PLACEMENT record 18 at byte 37: OASIS real at byte 41: nonfinite IEEE value"},
        {Oas().add(cell_named("A")).add(Oas().u(16)).add(cellname("B")).add(Oas().u(19).b({0x18})),
         "TEXT record 19 at byte 41: TEXT appears outside a cell"},
    };
    for (const Case& c : cases) {
        auto read = read_bytes(oasis_file(c.body));
        EXPECT_FALSE(read->ok) << c.detail;
        EXPECT_EQ(read->message(), "t.oas: " + c.detail);
    }
}

// A property belongs to the latest START, CELL, name or element record. PAD and the borders of a
// CBLOCK do not break that link: "y" inside the block goes to the text before it, and "z" after
// the block goes to the last text inside.
TEST(OasReaderProperties, PropertiesAttachToTheRecordBeforeThemAcrossPadAndCblock) {
    Oas body;
    body.add(property("lib", 1, Oas().u(8).u(1)))
        .add(cell_named("A"))
        .add(property("cellp", 0, Oas()))
        .add(text("t", 1, 1, 0, 0))
        .u(0)  // PAD
        .add(property("x", 1, Oas().u(8).u(5)))
        .add(property("x", 2, Oas().u(4).u(3).u(2).u(0).u(2)))
        .add(text("u", 1, 1, 0, 0))
        .add(cblock(Oas().add(property("y", 1, Oas().u(9).s(-4))).add(text("v", 1, 1, 0, 0))))
        .add(property("z", 1, Oas().u(10).str("s p")));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const auto& sink = *read->sink;
    ASSERT_TRUE(read->library);
    EXPECT_EQ(values_of(read->library, "lib"), (std::vector<PropertyValue>{int64_t{1}}));
    ASSERT_EQ(sink.cell_properties.size(), 1u);
    // The number of values decides the shape: none gives an empty list, one gives the bare value
    // and two or more give a list.
    EXPECT_EQ(values_of(sink.cell_properties[0].second, "cellp"),
              (std::vector<PropertyValue>{PropertyValue::List{}}));
    ASSERT_EQ(sink.element_properties.size(), 3u);
    // Both records named "x" land in one entry, in file order. The second holds 3/2 as a ratio and
    // 2 as a whole number, hence the list of 1.5 and 2.0.
    EXPECT_EQ(values_of(sink.element_properties[0], "x"),
              (std::vector<PropertyValue>{int64_t{5}, PropertyValue::List{1.5, 2.0}}));
    EXPECT_EQ(values_of(sink.element_properties[1], "y"), (std::vector<PropertyValue>{int64_t{-4}}));
    EXPECT_EQ(values_of(sink.element_properties[2], "z"), (std::vector<PropertyValue>{std::string("s p")}));
    // Guards against a property leaking from one element to the next.
    EXPECT_EQ(sink.element_properties[2]->entries.size(), 1u);

    // No PROPERTY after START: the library slot is emptied.
    auto plain = read_bytes(oasis_file(Oas().add(cell_named("A"))));
    ASSERT_TRUE(plain->ok) << plain->message();
    EXPECT_FALSE(plain->library);
    // The cell is still reported, with a null set.
    EXPECT_FALSE(plain->sink->cell_properties.at(0).second);
}

TEST(OasReaderProperties, EveryValueTypeBecomesItsPropertyValue) {
    const double third = 1.0 / 3.0;
    // The bytes of both numbers are copied as they lie in memory, while the format wants the
    // lowest byte first, so these two cases need a little-endian host.
    uint8_t float_bytes[4];
    // This value is 5/32, exact in binary, so widening it from float to double changes nothing and
    // the comparison can be exact.
    const float f = 0.15625f;
    std::memcpy(float_bytes, &f, 4);
    uint8_t double_bytes[8];
    std::memcpy(double_bytes, &third, 8);
    struct Case {
        Oas value;
        PropertyValue expected;
    };
    // Types 0 to 7 are reals and become a double even when the number is whole. Types 8 and 9
    // become int64_t, 10 to 12 are inline strings, and 13 and 14 refer to the PROPSTRING table. A
    // negative zero compares equal to 0.0.
    const std::vector<Case> cases = {
        {Oas().u(0).u(3), 3.0},
        {Oas().u(1).u(3), -3.0},
        {Oas().u(1).u(0), 0.0},
        {Oas().u(2).u(4), 0.25},
        {Oas().u(3).u(4), -0.25},
        {Oas().u(4).u(1).u(3), third},
        {Oas().u(5).u(0).u(7), 0.0},
        {Oas().u(5).u(3).u(2), -1.5},
        {Oas().u(6).b({float_bytes[0], float_bytes[1], float_bytes[2], float_bytes[3]}), 0.15625},
        {Oas().u(7).b({double_bytes[0], double_bytes[1], double_bytes[2], double_bytes[3], double_bytes[4],
                       double_bytes[5], double_bytes[6], double_bytes[7]}),
         third},
        {Oas().u(8).u(uint64_t{INT64_MAX}), int64_t{INT64_MAX}},
        {Oas().u(9).s(INT64_MIN), int64_t{INT64_MIN}},
        {Oas().u(10).str("a b"), std::string("a b")},
        {Oas().u(11).str(std::string("\x01\xff", 2)), std::string("\x01\xff", 2)},
        {Oas().u(12).str("n"), std::string("n")},
        {Oas().u(13).u(0), std::string("a b")},
        {Oas().u(14).u(0), std::string("a b")},
    };
    for (const Case& c : cases) {
        Oas body;
        // The PROPSTRING comes first and gets reference 0, which the two reference cases use; the
        // other cases ignore it.
        body.add(Oas().u(9).str("a b")).add(cell_named("A")).add(property("v", 1, c.value));
        auto read = read_bytes(oasis_file(body));
        ASSERT_TRUE(read->ok) << read->message();
        EXPECT_EQ(values_of(read->sink->cell_properties.at(0).second, "v"), std::vector<PropertyValue>{c.expected})
            << c.expected;
    }
}

TEST(OasReaderProperties, NamesAndStringsDefinedLaterAreResolvedInEverySet) {
    // PROPNAME 4 and PROPSTRING 2 are used before their records; equal inline
    // strings share one placeholder.
    Oas body;
    // The first property has two values: PROPSTRING 2 by reference (type 14) and an inline string
    // (type 10). Its name and both values have to be replaced in the finished set, and the key of
    // the entry changes along with them.
    body.add(cell_named("A"))
        .add(text("t", 1, 1, 0, 0))
        .add(property_ref(4, 2, Oas().u(14).u(2).u(10).str("same")))
        .add(property("w", 1, Oas().u(10).str("same")))
        .add(Oas().u(8).str("width").u(4))
        .add(Oas().u(10).str("late").u(2));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const auto& set = read->sink->element_properties.at(0);
    EXPECT_EQ(values_of(set, "width"),
              (std::vector<PropertyValue>{PropertyValue::List{std::string("late"), std::string("same")}}));
    EXPECT_EQ(values_of(set, "w"), (std::vector<PropertyValue>{std::string("same")}));
    EXPECT_EQ(set->entries.size(), 2u);
    // One placeholder each for PROPNAME 4, PROPSTRING 2 and the shared
    // string; finish sees them all.
    EXPECT_EQ(read->sink->renames.size(), 3u);
    // The shared string is the third placeholder of this file, after PROPNAME 4 and PROPSTRING 2,
    // which is why its number is 2.
    EXPECT_EQ(read->sink->renames.at(placeholder("PROPERTY_STRING_2")), "same");
}

TEST(OasReaderProperties, ModalNameAndValueListAreReused) {
    Oas body;
    // Record 29 repeats name and values. In record 28, bit 0x08 asks for the last values, and a
    // missing 0x04 bit means the last name. The entries of "p" thus grow by one per record: the
    // pair three times, then the single 9.
    body.add(cell_named("A"))
        .add(property("p", 2, Oas().u(8).u(1).u(8).u(2)))
        .add(Oas().u(29))
        .add(Oas().u(28).b({0x08}))          // last name, reused values
        .add(Oas().u(28).b({0x10}).u(8).u(9));  // last name, one new value
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const PropertyValue pair = PropertyValue::List{int64_t{1}, int64_t{2}};
    EXPECT_EQ(values_of(read->sink->cell_properties.at(0).second, "p"),
              (std::vector<PropertyValue>{pair, pair, pair, int64_t{9}}));
}

// A property behind a CELLNAME record belongs to the cell of that name, wherever its CELL record
// is. The merged values follow the order in the file, so swapping the two blocks turns 1, 2 into
// 2, 1.
TEST(OasReaderProperties, CellnamePropertiesMergeIntoTheirCellsInFileOrder) {
    Oas after;
    after.add(cell_named("TOP"))
        .add(property("p", 1, Oas().u(8).u(1)))
        .add(cellname("TOP"))
        .add(property("p", 1, Oas().u(8).u(2)));
    Oas before;
    before.add(cellname("TOP"))
        .add(property("p", 1, Oas().u(8).u(2)))
        .add(cell_named("TOP"))
        .add(property("p", 1, Oas().u(8).u(1)));
    // CELLNAME first, then a cell by reference without properties of its own.
    Oas by_reference;
    by_reference.add(cellname("TOP")).add(property("q", 1, Oas().u(8).u(3))).add(cell_ref(0)).add(cellname("OTHER"));
    auto read_after = read_bytes(oasis_file(after));
    auto read_before = read_bytes(oasis_file(before));
    auto read_reference = read_bytes(oasis_file(by_reference));
    ASSERT_TRUE(read_after->ok && read_before->ok && read_reference->ok)
        << read_after->message() << read_before->message() << read_reference->message();
    EXPECT_EQ(values_of(read_after->sink->cell_properties.at(0).second, "p"),
              (std::vector<PropertyValue>{int64_t{1}, int64_t{2}}));
    EXPECT_EQ(values_of(read_before->sink->cell_properties.at(0).second, "p"),
              (std::vector<PropertyValue>{int64_t{2}, int64_t{1}}));
    EXPECT_EQ(values_of(read_reference->sink->cell_properties.at(0).second, "q"),
              (std::vector<PropertyValue>{int64_t{3}}));
    // OTHER has a name but no CELL record, so nothing is reported for it.
    EXPECT_EQ(read_reference->sink->cell_properties.size(), 1u);
}

TEST(OasReaderProperties, BadPropertiesAreRefusedWithTheirRecordOrTheEnd) {
    struct Case {
        Oas body;
        std::string detail;
        // Marks errors that can be found only once the tables are complete. Their message names
        // the END record, whose position the loop computes from the body size.
        bool at_end = false;
    };
    // Records after CELL "A" start at byte 37.
    auto in_cell = [](const Oas& records) { return Oas().add(cell_named("A")).add(records); };
    // In the first case the mode record 16 at byte 37 cuts the link to the cell, so the property
    // at byte 38 has no owner. With 0xF4 the count nibble is 15 and the real count follows the
    // name; here it is 2^24 + 1, and it is refused although no value follows.
    const std::vector<Case> cases = {
        {Oas().add(cell_named("A")).add(Oas().u(16)).add(property("p", 0, Oas())),
         "PROPERTY record 28 at byte 38: PROPERTY has no associable preceding record"},
        {in_cell(Oas().u(29)), "LAST_PROPERTY record 29 at byte 37: undefined OASIS modal variable last-property-name"},
        {in_cell(Oas().u(28).b({0x00})),
         "PROPERTY record 28 at byte 37: undefined OASIS modal variable last-property-name"},
        {in_cell(Oas().u(28).b({0x0C}).str("p")),
         "PROPERTY record 28 at byte 37: undefined OASIS modal variable last-value-list"},
        {in_cell(property("p", 1, Oas().u(16))), "PROPERTY record 28 at byte 37: property value type exceeds 15"},
        {in_cell(property("p", 1, Oas().u(3).u(0))),
         "PROPERTY record 28 at byte 37: OASIS property reciprocal has a zero denominator"},
        {in_cell(property("p", 1, Oas().u(4).u(1).u(0))),
         "PROPERTY record 28 at byte 37: OASIS property ratio has a zero denominator"},
        {in_cell(property("p", 1, Oas().u(8).u(uint64_t{1} << 63))),
         "PROPERTY record 28 at byte 37: unsigned property value exceeds INT64_MAX"},
        {in_cell(Oas().u(28).b({0xF4}).str("p").u((uint64_t{1} << 24) + 1)),
         "PROPERTY record 28 at byte 37: property values exceed the configured bound"},
        {in_cell(property("p", 1, Oas().u(12).str(std::string_view("a\0b", 3)))),
         "PROPERTY record 28 at byte 37: OASIS property string contains an invalid character"},
        {in_cell(property("p", 1, Oas().u(14).u(3))), "PROPSTRING reference 3 has no name-table entry", true},
        {Oas().add(Oas().u(9).str(std::string_view("a\0b", 3))).add(in_cell(property("p", 1, Oas().u(15).u(0)))),
         "PROPSTRING contains invalid characters for its reference type", true},
        {Oas().add(Oas().u(9).str("")).add(in_cell(property("p", 1, Oas().u(15).u(0)))),
         "PROPSTRING used as an n-string is empty", true},
        {Oas()
             .add(cellname("A"))
             .add(property("S_CELL_OFFSET", 1, Oas().u(8).u(1)))
             .add(property("S_CELL_OFFSET", 1, Oas().u(8).u(2))),
         "CELLNAME has duplicate S_CELL_OFFSET or S_BOUNDING_BOX properties", true},
    };
    for (const Case& c : cases) {
        auto read = read_bytes(oasis_file(c.body));
        const std::string expected =
            c.at_end ? "END record 2 at byte " + std::to_string(body_start + c.body.size()) + ": " + c.detail
                     : c.detail;
        EXPECT_FALSE(read->ok) << expected;
        EXPECT_EQ(read->message(), "t.oas: " + expected);
    }
    // A PROPSTRING with a space serves an a-string reference.
    auto accepted = read_bytes(oasis_file(Oas().add(Oas().u(9).str("a b")).add(in_cell(property("p", 1, Oas().u(13).u(0))))));
    EXPECT_TRUE(accepted->ok) << accepted->message();
}

TEST(OasReaderDriver, StartRecordDecidesScaleAndTableOffsets) {
    // Builds a file from the START fields alone, with no cell. The second argument goes into END
    // for offset flag 1.
    auto with_start = [](const Oas& start_fields, const Oas& end_tables = Oas()) {
        Oas file;
        file.b({'%', 'S', 'E', 'M', 'I', '-', 'O', 'A', 'S', 'I', 'S', '\r', '\n'}).u(1).add(start_fields);
        Oas end;
        end.u(2).add(end_tables);
        // Leaves room for the scheme byte and a length prefix of two bytes. With twelve table
        // fields in END this means 256 - 13 - 3 = 240 spaces.
        end.str(std::string(256 - end.size() - 1 - 2, ' ')).u(0);
        return file.add(end).bytes;
    };
    auto zeros = [](int n) {
        Oas o;
        for (int i = 0; i < n; ++i) o.u(0);
        return o;
    };
    auto thirds = read_bytes(with_start(Oas().str("1.0").u(0).u(3).u(0).add(zeros(12))));
    ASSERT_TRUE(thirds->ok) << thirds->message();
    // 100000 / 3 has no finite decimal form, so the scale stays a fraction and no rounding slips
    // in.
    EXPECT_EQ(thirds->sink->scale, (Rational{100000, 3}));
    auto in_end = read_bytes(with_start(Oas().str("1.0").u(0).u(1000).u(1), zeros(12)));
    ASSERT_TRUE(in_end->ok) << in_end->message();

    struct Case {
        std::vector<uint8_t> file;
        std::string message;
    };
    const std::string start = "t.oas: START record 1 at byte 13: ";
    // A unit of type 1 is negative, so 5 means -5 there. The table fields come in pairs of strict
    // flag and offset. Flags are checked in the record that holds them, while offsets are compared
    // with the file size at END.
    const std::vector<Case> cases = {
        {with_start(Oas().str("1.00").u(0).u(1000).u(0).add(zeros(12))), start + "unsupported OASIS version"},
        {with_start(Oas().str("1.0").u(0).u(0).u(0).add(zeros(12))), start + "OASIS unit must be positive"},
        {with_start(Oas().str("1.0").u(1).u(5).u(0).add(zeros(12))), start + "OASIS unit must be positive"},
        {with_start(Oas().str("1.0").u(0).u(1000).u(2)), start + "offset flag must be 0 or 1"},
        {with_start(Oas().str("1.0").u(0).u(1000).u(0).u(2).u(0).add(zeros(10))),
         start + "OASIS table strict-mode flag must be 0 or 1"},
        {with_start(Oas().str("1.0").u(0).u(1000).u(1), Oas().u(0).u(0).u(2).u(0).add(zeros(8))),
         "t.oas: END record 2 at byte 22: OASIS table strict-mode flag must be 0 or 1"},
        {with_start(Oas().str("1.0").u(0).u(1000).u(0).u(1).u(300).add(zeros(10))),
         "t.oas: END record 2 at byte 35: table offset lies outside the file"},
        // The file's size: 35 + 256.
        {with_start(Oas().str("1.0").u(0).u(1000).u(0).u(1).u(291).add(zeros(10))),
         "t.oas: END record 2 at byte 35: table offset lies outside the file"},
    };
    for (const Case& c : cases) {
        auto read = read_bytes(c.file);
        EXPECT_FALSE(read->ok) << c.message;
        EXPECT_EQ(read->message(), c.message);
    }
    // An offset pointing anywhere inside the file is accepted.
    auto inside = read_bytes(with_start(Oas().str("1.0").u(0).u(1000).u(0).u(1).u(290).add(zeros(10))));
    EXPECT_TRUE(inside->ok) << inside->message();
}

// A file unit the grid cannot hold is snapped to the grid with a note, as the
// GDSII reader does. The unit is given as a real of its own type.
TEST(OasReaderDriver, UnitsTheGridCannotHoldAddOneNote) {
    // Writes the unit as a real of type 7, the eight bytes of a double, to reach values that no
    // whole number can express.
    auto double_unit = [](double unit) {
        uint8_t bytes[8];
        std::memcpy(bytes, &unit, 8);
        Oas real;
        real.u(7);
        for (uint8_t b : bytes) real.b({b});
        return real;
    };
    struct Case {
        const char* name;
        Oas unit;
        int64_t grid;
        bool note;
    };
    // The expected notes follow from whether 100000 / unit is a whole multiple of the grid. With
    // grid 100, a unit of 500 gives 200 and needs no note, while 2000 gives 50 and does. With grid
    // 3, the 100 of a nanometre is no multiple, and grid 0 has no multiples to offer.
    const std::vector<Case> cases = {
        {"nanometre", Oas().u(0).u(1000), 100, false},
        {"half_nanometre", Oas().u(0).u(500), 100, false},
        {"tenth_nanometre", Oas().u(0).u(10000), 100, true},
        {"half_of_a_grid_step", Oas().u(0).u(2000), 100, true},
        {"thirds", Oas().u(0).u(3), 100, true},
        {"micrometre_on_grid_1", Oas().u(0).u(1), 1, false},
        {"nanometre_on_grid_3", Oas().u(0).u(1000), 3, true},
        // The double just below 1000 misses by one rounding step.
        {"nanometre_as_a_rounded_double", double_unit(std::nextafter(1000.0, 0.0)), 100, false},
        {"unusable_grid", Oas().u(0).u(1000), 0, true},
    };
    const std::vector<std::string> note = {
        "current config.grid does not exactly support the OASIS database unit; polygon vertices are snapped to "
        "config.grid"};
    for (const Case& c : cases) {
        Oas file;
        // start_record has a fixed unit, so the header is written out here. Offset flag 1 moves
        // the twelve table fields into END.
        file.b({'%', 'S', 'E', 'M', 'I', '-', 'O', 'A', 'S', 'I', 'S', '\r', '\n'}).u(1).str("1.0").add(c.unit).u(1);
        file.add(cell_named("A")).add(Oas().u(20).b({0x7B}).u(1).u(0).u(10).u(10).s(0).s(0));
        Oas end;
        end.u(2);
        for (int i = 0; i < 12; ++i) end.u(0);
        end.str(std::string(256 - end.size() - 1 - 2, ' ')).u(0);
        file.add(end);
        Read read;
        ByteSource source(file.bytes);
        read.ok = read_oasis(source, "t.oas", read.library, *read.sink, read.error, c.grid);
        ASSERT_TRUE(read.ok) << c.name << ": " << read.message();
        EXPECT_EQ(read.sink->notes, c.note ? note : std::vector<std::string>{}) << c.name;
        // The unit leads at most to a note; the rectangle must arrive in each case, even with a
        // grid of 0.
        EXPECT_EQ(std::count(read.sink->log.begin(), read.sink->log.end(), "area"), 1) << c.name;
    }
}

TEST(OasReaderDriver, MalformedFilesGiveTheirPositionedMessage) {
    const std::vector<uint8_t> good = oasis_file(Oas().add(cell_named("A")));
    // Offset of the END record, behind the 3 bytes of cell A.
    const uint64_t end = body_start + 3;
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    auto with_body = [&](const Oas& body) { return oasis_file(body); };
    auto appended = good;
    appended.push_back(0);
    auto bad_magic = good;
    // Replaces the carriage return at index 11 of the magic, the kind of damage a line-end
    // conversion does.
    bad_magic[11] = '\n';
    auto pad_first = start_record(0).bytes;
    // Byte 13 is the ID of the START record, so the file now opens with a PAD record.
    pad_first[13] = 0;
    // An END padding string of 256 bytes.
    Oas long_pad = start_record(0);
    long_pad.u(2).str(std::string(256, ' ')).u(0);

    struct Case {
        std::vector<uint8_t> file;
        std::string message;
    };
    // The cuts walk through the file: inside the magic, right behind it, just before END and
    // inside the padding. A string cut short is reported at its content (end + 3, after the ID and
    // two length bytes), one that is too long at its length field. The case with both a wrong size
    // and a wrong signature shows that the size is checked first.
    const std::vector<Case> cases = {
        {cut(5), "t.oas: START record 1 at byte 13: OASIS magic at byte 0: truncated input"},
        {cut(13), "t.oas: START record 1 at byte 13: OASIS START record ID at byte 13: truncated input"},
        {bad_magic, "t.oas: START record 1 at byte 13: invalid OASIS magic"},
        {pad_first, "t.oas: PAD record 0 at byte 13: expected START as the first record"},
        {cut(end), "t.oas: END record 2 at byte " + std::to_string(end) + ": missing END record"},
        {cut(end + 100), "t.oas: END record 2 at byte " + std::to_string(end) +
                             ": OASIS END padding string at byte " + std::to_string(end + 3) + ": truncated input"},
        {appended, "t.oas: END record 2 at byte " + std::to_string(end) + ": trailing bytes follow END"},
        {long_pad.bytes, "t.oas: END record 2 at byte 34: OASIS END padding string at byte 35: length exceeds "
                         "configured bound"},
        {with_body(Oas().u(35)), "t.oas: UNKNOWN record 35 at byte 34: record ID exceeds 34"},
        {with_body(Oas().u(1)),
         "t.oas: START record 1 at byte 34: START is not the first record"},
        {with_body(Oas().u(32)), "t.oas: XELEMENT record 32 at byte 34: XELEMENT is unsupported"},
        {with_body(Oas().u(33)), "t.oas: XGEOMETRY record 33 at byte 34: XGEOMETRY is unsupported"},
        {with_body(Oas().u(15)), "t.oas: XYABSOLUTE record 15 at byte 34: XY mode record appears outside a cell"},
        {oasis_file(Oas(), {.end_size = 255}), "t.oas: END record 2 at byte 34: END record is not exactly 256 bytes"},
        {oasis_file(Oas(), {.end_size = 257}), "t.oas: END record 2 at byte 34: END record is not exactly 256 bytes"},
        {oasis_file(Oas(), {.scheme = 1, .end_size = 257, .bad_signature = true}),
         "t.oas: END record 2 at byte 34: END record is not exactly 256 bytes"},
        {oasis_file(Oas(), {.scheme = 1, .bad_signature = true}),
         "t.oas: END record 2 at byte 34: validation signature mismatch"},
        {oasis_file(Oas(), {.scheme = 2, .bad_signature = true}),
         "t.oas: END record 2 at byte 34: validation signature mismatch"},
        {oasis_file(Oas(), {.scheme = 3}), "t.oas: END record 2 at byte 34: validation scheme exceeds 2"},
    };
    for (const Case& c : cases) {
        auto read = read_bytes(c.file);
        EXPECT_FALSE(read->ok) << c.message;
        EXPECT_EQ(read->message(), c.message);
    }
}

// A read one byte at a time must reach the same signature as the writer, which computed it over
// the complete buffer. Scheme 1 is the CRC, scheme 2 the sum.
TEST(OasReaderDriver, ValidationSignaturesCoverTheWholeFile) {
    const Oas body = Oas().add(cell_named("A")).add(text("t", 1, 1, 0, 0));
    for (uint64_t scheme : {1u, 2u}) {
        std::vector<uint8_t> file = oasis_file(body, {.scheme = scheme});
        auto read = read_bytes(file, 1);
        EXPECT_TRUE(read->ok) << read->message();
        // The text's x coordinate, changed: still a valid record.
        file[body_start + 3 + 6] ^= 0x02;
        auto changed = read_bytes(file);
        EXPECT_EQ(changed->message(), "t.oas: END record 2 at byte " + std::to_string(body_start + body.size()) +
                                          ": validation signature mismatch");
    }
}

TEST(OasReaderDriver, CblockPayloadsAreReadInPlaceWithTheirOwnPositions) {
    // Elements inside; the last stays pending after the CBLOCK.
    Oas body;
    // The property after the block goes to the last text inside it, so the reader may not hand
    // over that text when the block ends.
    body.add(cell_named("B")).add(cblock(Oas().add(text("t", 1, 1, 0, 0)).add(text("u", 2, 2, 0, 0))))
        .add(property("p", 1, Oas().u(8).u(1)));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    ASSERT_EQ(read->sink->labels.size(), 2u);
    // A record inside a block has no file offset of its own, so the offset of the CBLOCK stands in
    // for it.
    EXPECT_EQ(read->sink->labels[1].position, body_start + 3);
    EXPECT_EQ(values_of(read->sink->labels[1].properties, "p"), (std::vector<PropertyValue>{int64_t{1}}));

    const uint64_t q = body_start + 3;
    struct Case {
        Oas body;
        std::string message;
    };
    Oas cut_payload = Oas().add(text("t", 1, 1, 0, 0));
    // Drops the y coordinate, the last byte of the text record, before compression. The block
    // itself is intact and the payload ends too early.
    cut_payload.bytes.pop_back();
    // Errors inside a block name the offset of the CBLOCK and the offset in the decompressed data;
    // the text before the CELL record is 8 bytes long, hence byte 8. The last three cases are
    // refused on the sizes in the record alone, as no compressed data follows them. 536870912 is
    // 2^29.
    const std::vector<Case> cases = {
        {Oas().add(cell_named("B")).add(cblock(Oas().add(text("t", 1, 1, 0, 0)).add(cell_named("C")))),
         "t.oas: CELL record 14 at byte " + std::to_string(q) + " (CBLOCK at byte " + std::to_string(q) +
             ", decompressed byte 8): CELL is forbidden inside CBLOCK"},
        {Oas().add(cell_named("B")).add(cblock(Oas().u(2))),
         "t.oas: END record 2 at byte " + std::to_string(q) + " (CBLOCK at byte " + std::to_string(q) +
             ", decompressed byte 0): END is forbidden inside CBLOCK"},
        {Oas().add(cell_named("B")).add(cblock(Oas().u(1))),
         "t.oas: START record 1 at byte " + std::to_string(q) + " (CBLOCK at byte " + std::to_string(q) +
             ", decompressed byte 0): START is forbidden inside CBLOCK"},
        {Oas().add(cell_named("B")).add(cblock(cblock(Oas().u(0)))),
         "t.oas: CBLOCK record 34 at byte " + std::to_string(q) + " (CBLOCK at byte " + std::to_string(q) +
             ", decompressed byte 0): nested CBLOCK is forbidden"},
        {Oas().add(cell_named("B")).add(cblock(cut_payload)),
         "t.oas: TEXT record 19 at byte " + std::to_string(q) + " (CBLOCK at byte " + std::to_string(q) +
             ", decompressed byte 0): OASIS y coordinate at byte 7: truncated input"},
        {Oas().add(cell_named("B")).add(cblock(Oas().u(0), 1)),
         "t.oas: CBLOCK record 34 at byte " + std::to_string(q) + ": unsupported CBLOCK compression type"},
        {Oas().add(cell_named("B")).add(Oas().u(34).u(0).u(0).u(5)),
         "t.oas: CBLOCK record 34 at byte " + std::to_string(q) + ": CBLOCK contains no decompressed records"},
        {Oas().add(cell_named("B")).add(Oas().u(34).u(0).u(536870912).u(1)),
         "t.oas: CBLOCK record 34 at byte " + std::to_string(q) + ": CBLOCK exceeds the configured byte/work bound"},
        {Oas().add(cell_named("B")).add(Oas().u(34).u(0).u(1).u(536870912)),
         "t.oas: CBLOCK record 34 at byte " + std::to_string(q) + ": CBLOCK exceeds the configured byte/work bound"},
    };
    for (const Case& c : cases) {
        auto failed = read_bytes(oasis_file(c.body));
        EXPECT_FALSE(failed->ok) << c.message;
        EXPECT_EQ(failed->message(), c.message);
    }
}

TEST(OasReaderDriver, EndOfFileWorkAndSinkRefusalsNameTheirRecord) {
    const Oas body = Oas().add(cell_named("A")).add(place("A", 0, 0));
    auto cycle = read_bytes(oasis_file(body), UINT64_MAX, true);
    EXPECT_FALSE(cycle->ok);
    EXPECT_EQ(cycle->message(), "t.oas: END record 2 at byte " + std::to_string(body_start + body.size()) +
                                    ": reference cycle detected");
    // The question about cycles is the last event: finish comes before it and nothing after it.
    EXPECT_EQ(cycle->sink->log.back(), "cycle test");

    // The label is refused when the record after it starts: the message names
    // the TEXT record, not the one being read.
    auto result = std::make_unique<Read>();
    // The flag is set on the sink before the read, and read_bytes has no parameter for it, so this
    // case calls read_oasis itself.
    result->sink->refuse_labels = true;
    ByteSource source(oasis_file(Oas().add(cell_named("A")).add(text("t", 1, 1, 0, 0)).add(cell_named("B"))));
    EXPECT_FALSE(read_oasis(source, "", result->library, *result->sink, result->error, Settings{}.grid));
    // The file name is empty here, so the message begins with the separator.
    EXPECT_EQ(result->message(), ": TEXT record 19 at byte 37: label refused");
}

TEST(OasReaderProperties, GeometryRecordsTakeThePropertiesAfterThem) {
    // RECTANGLE 10 x 5 on layer 1 at (0, 0), with every field given.
    const Oas rectangle = Oas().u(20).b({0x7B}).u(1).u(0).u(10).u(5).s(0).s(0);
    Oas body;
    body.add(cell_named("A"))
        .add(rectangle)
        .u(0)
        .add(property("r", 1, Oas().u(8).u(1)))
        .add(rectangle)
        .add(cblock(Oas().add(property("c", 1, Oas().u(8).u(2))).add(rectangle)))
        .add(property("d", 1, Oas().u(8).u(3)));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const auto& sets = read->sink->element_properties;
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(values_of(sets[0], "r"), (std::vector<PropertyValue>{int64_t{1}}));
    EXPECT_EQ(values_of(sets[1], "c"), (std::vector<PropertyValue>{int64_t{2}}));
    EXPECT_EQ(values_of(sets[2], "d"), (std::vector<PropertyValue>{int64_t{3}}));

    Oas detached;
    detached.add(cell_named("A")).add(rectangle).u(16).add(property("r", 0, Oas()));
    auto refused = read_bytes(oasis_file(detached));
    // The mode record 16 is a single byte, so the property starts one byte behind the end of the
    // rectangle.
    EXPECT_EQ(refused->message(), "t.oas: PROPERTY record 28 at byte " +
                                      std::to_string(body_start + 3 + rectangle.size() + 1) +
                                      ": PROPERTY has no associable preceding record");
}

TEST(OasReaderDriver, EveryCorruptedByteGivesAResultOrAPositionedError) {
    // A little of everything, with names defined after use, with and without
    // a CRC, read into the import builder: no change of one byte may crash,
    // hang or give an error without its place.
    Oas body;
    // Reference 0 gets its name from a CELLNAME inside the CBLOCK and reference 1 from one behind
    // it. A name record is allowed in a block, unlike a CELL record. The property name and its
    // value are resolved by the last two records.
    body.add(cell_ref(0))
        .add(Oas().u(20).b({0x7B}).u(1).u(0).u(10).u(5).s(-3).s(4))
        .add(property_ref(0, 1, Oas().u(14).u(0)))
        .add(Oas().u(21).b({0x3B}).u(2).u(0).u(0).u(2).s(8).s(8).s(1).s(1))
        .add(place_ref(1, 5, 5))
        .add(text("t", 1, 2, 0, 0))
        .add(cblock(Oas().add(Oas().u(27).b({0x3B}).u(1).u(0).u(4).s(2).s(2)).add(cellname("TOP"))))
        .add(cell_named("LEAF"))
        .add(cellname("LEAF"))
        .add(Oas().u(7).str("pn"))
        .add(Oas().u(9).str("ps"));
    for (uint64_t scheme : {0u, 1u}) {
        const std::vector<uint8_t> file = oasis_file(body, {.scheme = scheme});
        {
            ErrorHandler error;
            std::unordered_set<Layer> layers;
            std::vector<std::string> names;
            // The builder takes the place of the recording sink, so damaged files also pass
            // through the code that builds cells. It keeps pointers to error, layers and names, so
            // these are declared before it.
            CompactZelkBuilder builder(nullptr, &layers, &names, false, true, &error, "", Settings{});
            ByteSource source(file);
            std::shared_ptr<Properties> library;
            // The unchanged file must be read without error, otherwise the loop below would test
            // nothing but one and the same failure.
            ASSERT_TRUE(read_oasis(source, "t.oas", library, builder, error, Settings{}.grid)) << error.message;
            ASSERT_EQ(builder.cells.size(), 2u);
            EXPECT_EQ(builder.cells[0].name, "TOP");
        }
        // Starts behind the 13 bytes of the magic. Padding bytes of END are included as well.
        for (size_t at = 13; at < file.size(); ++at) {
            // The three patterns change the lowest bit, the continuation bit of an integer and all
            // bits at once.
            for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                std::vector<uint8_t> changed = file;
                changed[at] ^= flip;
                ErrorHandler error;
                std::unordered_set<Layer> layers;
                std::vector<std::string> names;
                CompactZelkBuilder builder(nullptr, &layers, &names, false, true, &error, "", Settings{});
                ByteSource source(changed);
                std::shared_ptr<Properties> library;
                // A changed file may still be valid, for instance with another coordinate, so
                // success is accepted. Each attempt gets a new builder and a new error handler, so
                // nothing carries over.
                if (read_oasis(source, "t.oas", library, builder, error, Settings{}.grid)) continue;
                // A search backwards from index 0 can match at the start alone, so this checks the
                // prefix.
                EXPECT_EQ(error.message.rfind("t.oas: ", 0), 0u) << at << ": " << error.message;
                EXPECT_NE(error.message.find(" at byte "), std::string::npos) << at << ": " << error.message;
            }
        }
    }
}

namespace {

// RECTANGLE with every field given.
Oas full_rectangle(uint32_t layer, uint32_t datatype, uint64_t w, uint64_t h, int64_t x, int64_t y) {
    // Leaves no field to the modal variables, so the record produces no note and sets layer,
    // datatype, width, height and position for those after it.
    return Oas().u(20).b({0x7B}).u(layer).u(datatype).u(w).u(h).s(x).s(y);
}

std::string kept(std::string_view name) {
    return "undefined OASIS modal variable " + std::string(name) + " keeps its value from before the last CELL or "
           "name record";
}

std::string zero(std::string_view name) {
    return "undefined OASIS modal variable " + std::string(name) + " reads as 0";
}

// "t.oas: <record> record <id> at byte <position>: <detail>".
std::string at_record(std::string_view record, uint64_t id, uint64_t position, const std::string& detail) {
    // The name and the id must belong together; callers with a varying id take the name from
    // oas_record_name.
    return "t.oas: " + std::string(record) + " record " + std::to_string(id) + " at byte " +
           std::to_string(position) + ": " + detail;
}

}  // namespace

// A cell sets the modal variables, a CELL record undefines them and the next
// cell's record uses them anyway: some writers never repeat a value across
// cells. The value from before stands, with one note per variable at its
// first use.
TEST(OasReaderModal, VariablesUndefinedByACellRecordKeepTheirEarlierValues) {
    struct Case {
        const char* name;
        Oas first;   // records of cell A
        Oas second;  // the record of cell B that relies on them
        uint64_t id;
        std::vector<const char*> variables;
        // Checks the element built from the inherited values, apart from the notes, which the loop
        // compares for all cases alike.
        std::function<void(const RecordingSink&)> check;
    };
    // Sets each variable a path can inherit. The halfwidth is 5, and the extension code 0x0F says
    // that both extensions are given, 7 at the start and 3 at the end. Point list type 0 with a
    // single step of 100 makes a horizontal line.
    const Oas path_all = Oas().u(22).b({0xFB}).u(1).u(0).u(5).u(0x0F).s(7).s(3).u(0).u(1).s(100).s(0).s(0).s(0);
    // In each case the info byte of the second record leaves out the fields under test: 0x78 gives
    // width, height and position of a rectangle but no layer, 0x1B gives layer, datatype and
    // position but no size. The rectangle of 5 by 6 at (100, 100) then has its far corner at (105,
    // 106) on the layer of cell A.
    const std::vector<Case> cases = {
        {"rectangle_layer", full_rectangle(1, 2, 10, 20, 0, 0), Oas().u(20).b({0x78}).u(5).u(6).s(100).s(100), 20,
         {"layer", "datatype"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(sink.shapes.at(1).layer, (Layer{1, 2}));
             EXPECT_EQ(sink.shapes.at(1).points.at(2), (Point{{105, 106}}));
         }},
        {"rectangle_size", full_rectangle(1, 2, 10, 20, 0, 0), Oas().u(20).b({0x1B}).u(1).u(2).s(100).s(100), 20,
         {"geometry-w", "geometry-h"},
         [](const RecordingSink& sink) { EXPECT_EQ(sink.shapes.at(1).points.at(2), (Point{{110, 120}})); }},
        {"polygon_points", Oas().u(21).b({0x3B}).u(1).u(0).u(0).u(2).s(10).s(10).s(0).s(0),
         Oas().u(21).b({0x1B}).u(1).u(0).s(50).s(50), 21, {"polygon-point-list"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(sink.shapes.at(1).points,
                       (std::vector<Point>{{{50, 50}}, {{60, 50}}, {{60, 60}}, {{50, 60}}}));
         }},
        {"path", path_all, Oas().u(22).b({0x18}).s(0).s(50), 22,
         {"layer", "datatype", "path-halfwidth", "path-start-extension", "path-end-extension", "path-point-list"},
         [](const RecordingSink& sink) {
             const ShapeEvent& path = sink.shapes.at(1);
             EXPECT_EQ(path.layer, (Layer{1, 0}));
             // The list of steps is inherited, not the finished points, so the line starts at the
             // new position.
             EXPECT_EQ(path.points, (std::vector<Point>{{{0, 50}}, {{100, 50}}}));
             EXPECT_EQ(std::make_tuple(path.size, path.begin, path.end), std::make_tuple(10, 7, 3));
         }},
        {"circle", Oas().u(27).b({0x3B}).u(4).u(0).u(9).s(0).s(0), Oas().u(27).b({0x18}).s(30).s(40), 27,
         {"layer", "datatype", "circle-radius"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(sink.shapes.at(1).layer, (Layer{4, 0}));
             EXPECT_EQ(sink.shapes.at(1).size, 9);
         }},
        {"ctrapezoid", Oas().u(26).b({0xFB}).u(1).u(0).u(24).u(20).u(10).s(0).s(0),
         Oas().u(26).b({0x1B}).u(1).u(0).s(100).s(0), 26, {"ctrapezoid-type", "geometry-w", "geometry-h"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(sink.shapes.at(1).points,
                       (std::vector<Point>{{{100, 0}}, {{120, 0}}, {{120, 10}}, {{100, 10}}}));
         }},
        {"text", text("t", 1, 2, 0, 0), Oas().u(19).b({0x18}).s(5).s(5), 19, {"text-string", "textlayer", "texttype"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(sink.labels.at(1).text, "t");
             EXPECT_EQ(sink.labels.at(1).layer, (Layer{1, 2}));
             EXPECT_EQ(sink.labels.at(1).point, (Point{{5, 5}}));
         }},
        {"placement", place("C", 0, 0), Oas().u(17).b({0x30}).s(4).s(4), 17, {"placement-cell"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(sink.placements.at(1).name, "C");
             EXPECT_EQ(sink.placements.at(1).origin, (Point{{4, 4}}));
         }},
        {"repeated_property", Oas().add(full_rectangle(1, 0, 1, 1, 0, 0)).add(property("p", 1, Oas().u(8).u(1))),
         Oas().add(full_rectangle(1, 0, 1, 1, 5, 5)).u(29), 29, {"last-property-name", "last-value-list"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(values_of(sink.element_properties.at(1), "p"), std::vector<PropertyValue>{int64_t{1}});
         }},
        {"property_of_the_last_name", Oas().add(full_rectangle(1, 0, 1, 1, 0, 0)).add(property("p", 0, Oas())),
         Oas().add(full_rectangle(1, 0, 1, 1, 5, 5)).u(28).b({0x10}).u(8).u(9), 28, {"last-property-name"},
         [](const RecordingSink& sink) {
             EXPECT_EQ(values_of(sink.element_properties.at(1), "p"), std::vector<PropertyValue>{int64_t{9}});
         }},
    };
    for (const Case& c : cases) {
        Oas body;
        body.add(cell_named("A")).add(c.first).add(cell_named("B"));
        // The record that relies on the earlier values is the last one.
        const Oas& second = c.second;
        // For property cases the second part begins with a complete rectangle, and the note names
        // the property record behind it. That record is 1 byte long for id 29 and 4 bytes for id
        // 28, so its start is counted back from the end.
        const uint64_t position = body_start + body.size() + (c.id >= 28 ? second.size() - (c.id == 29 ? 1 : 4) : 0);
        body.add(second);
        auto read = read_bytes(oasis_file(body));
        ASSERT_TRUE(read->ok) << c.name << ": " << read->message();
        c.check(*read->sink);
        std::vector<std::string> expected;
        for (const char* variable : c.variables)
            expected.push_back(at_record(oas_record_name(c.id), c.id, position, kept(variable)));
        // Both lists are sorted before the comparison, so the order in which one record reports
        // its variables is left open.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> notes = read->sink->notes;
        std::sort(notes.begin(), notes.end());
        EXPECT_EQ(notes, expected) << c.name;
    }
}

// A layer, datatype, text layer, text type or path extension that no record
// of the file has set reads as 0, with a note: writers leave out such zeros.
// Sizes, point lists, names and the rest stay refused (see the geometry and
// name tests); so does a repetition of type 0 after a CELL record.
TEST(OasReaderModal, NumbersNeverSetReadAsZeroAndTheRestStaysRefused) {
    struct Case {
        const char* name;
        Oas record;
        uint64_t id;
        std::vector<const char*> variables;
        std::function<void(const RecordingSink&)> check;
    };
    const std::vector<Case> cases = {
        {"rectangle", Oas().u(20).b({0x78}).u(5).u(6).s(100).s(100), 20, {"layer", "datatype"},
         [](const RecordingSink& sink) { EXPECT_EQ(sink.shapes.at(0).layer, (Layer{0, 0})); }},
        {"datatype_only", Oas().u(20).b({0x79}).u(3).u(5).u(6).s(100).s(100), 20, {"datatype"},
         [](const RecordingSink& sink) { EXPECT_EQ(sink.shapes.at(0).layer, (Layer{3, 0})); }},
        {"path_extensions", Oas().u(22).b({0x7B}).u(1).u(0).u(5).u(0).u(1).s(100).s(0).s(0).s(0), 22,
         {"path-start-extension", "path-end-extension"},
         [](const RecordingSink& sink) {
             const ShapeEvent& path = sink.shapes.at(0);
             // The halfwidth of 5 is given and doubles to a width of 10; the two extensions are
             // the only fields missing.
             EXPECT_EQ(std::make_tuple(path.size, path.begin, path.end), std::make_tuple(10, 0, 0));
         }},
        // Code 0 of an extension scheme reuses the modal extension as well.
        {"path_scheme_code_0", Oas().u(22).b({0xFB}).u(1).u(0).u(5).u(0x0C).s(4).u(0).u(1).s(100).s(0).s(0), 22,
         {"path-end-extension"},
         [](const RecordingSink& sink) {
             const ShapeEvent& path = sink.shapes.at(0);
             // In code 0x0C the upper pair of bits says that the start extension is given, here 4,
             // and the lower pair is 0, so the end extension is taken from a variable that was not
             // set.
             EXPECT_EQ(std::make_tuple(path.begin, path.end), std::make_tuple(4, 0));
         }},
        {"text", Oas().u(19).b({0x58}).str("hi").s(0).s(0), 19, {"textlayer", "texttype"},
         [](const RecordingSink& sink) { EXPECT_EQ(sink.labels.at(0).layer, (Layer{0, 0})); }},
        {"text_type_only", Oas().u(19).b({0x59}).str("t").u(1).s(0).s(0), 19, {"texttype"},
         [](const RecordingSink& sink) { EXPECT_EQ(sink.labels.at(0).layer, (Layer{1, 0})); }},
    };
    for (const Case& c : cases) {
        auto read = read_bytes(oasis_file(Oas().add(cell_named("A")).add(c.record)));
        ASSERT_TRUE(read->ok) << c.name << ": " << read->message();
        c.check(*read->sink);
        std::vector<std::string> expected;
        for (const char* variable : c.variables)
            expected.push_back(at_record(oas_record_name(c.id), c.id, body_start + 3, zero(variable)));
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> notes = read->sink->notes;
        std::sort(notes.begin(), notes.end());
        EXPECT_EQ(notes, expected) << c.name;
    }

    // Bit 0x04 in 0x7F adds a repetition. Its fields are type 2, a count of 3 and a spacing of 10.
    // Type 0 in cell B means the previous repetition again, and for that the earlier value is not
    // kept: the read fails.
    const Oas repeated = Oas().u(20).b({0x7F}).u(1).u(0).u(2).u(2).s(0).s(0).u(2).u(3).u(10);
    Oas body;
    body.add(cell_named("A")).add(repeated).add(cell_named("B"));
    const uint64_t position = body_start + body.size();
    body.add(Oas().u(20).b({0x7F}).u(1).u(0).u(2).u(2).s(0).s(0).u(0));
    auto refused = read_bytes(oasis_file(body));
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->message(), at_record("RECTANGLE", 20, position, "undefined OASIS modal variable repetition"));

    // One note per variable however often it applies, naming its first use.
    const Oas sized = Oas().u(20).b({0x78}).u(5).u(6).s(0).s(0);
    Oas twice;
    twice.add(cell_named("A"));
    const uint64_t never_set = body_start + twice.size();
    // Info byte 0x7A gives everything but the layer, so the only note from this record is the one
    // for the layer.
    twice.add(Oas().u(20).b({0x7A}).u(0).u(5).u(6).s(0).s(0));
    twice.add(cell_named("B")).add(full_rectangle(1, 0, 1, 1, 0, 0)).add(cell_named("C"));
    // Cells C and D both rely on the values set in B. The note names the use in C, and its count
    // covers the one in D.
    const uint64_t carried = body_start + twice.size();
    twice.add(sized).add(cell_named("D")).add(sized);
    auto counted = read_bytes(oasis_file(twice));
    ASSERT_TRUE(counted->ok) << counted->message();
    EXPECT_EQ(counted->sink->notes,
              (std::vector<std::string>{at_record("RECTANGLE", 20, never_set, zero("layer")),
                                        at_record("RECTANGLE", 20, carried, kept("layer")) + " (2 occurrences)",
                                        at_record("RECTANGLE", 20, carried, kept("datatype")) + " (2 occurrences)"}));
}

// A PROPERTY record that reuses the last value list carries no values and no
// count, whatever its UUUU field says; a nonzero field is ignored with a note.
TEST(OasReaderProperties, ValueReuseIgnoresAValueCount) {
    Oas body;
    body.add(cell_named("A"))
        .add(full_rectangle(1, 0, 1, 1, 0, 0))
        .add(property("p", 2, Oas().u(8).u(1).u(8).u(2)))
        .add(full_rectangle(1, 0, 1, 1, 5, 0));
    const uint64_t first = body_start + body.size();
    // Bit 0x08 asks for the last value list. A reader that took the 15 in 0xF8 as a sign that a
    // count follows would swallow the ID of the next rectangle, so the fourth rectangle at x = 15
    // proves that the stream is still in step.
    body.add(Oas().u(28).b({0x3C}).str("q"))  // UUUU 3, the name given
        .add(full_rectangle(1, 0, 1, 1, 10, 0))
        .add(Oas().u(28).b({0xF8}))  // UUUU 15, the last name: still no count
        .add(full_rectangle(1, 0, 1, 1, 15, 0));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const PropertyValue pair = PropertyValue::List{int64_t{1}, int64_t{2}};
    const auto& sets = read->sink->element_properties;
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(values_of(sets[1], "q"), std::vector<PropertyValue>{pair});
    EXPECT_EQ(values_of(sets[2], "q"), std::vector<PropertyValue>{pair});
    // The fourth rectangle has no property after it, so its set is null.
    EXPECT_FALSE(sets[3]);
    EXPECT_EQ(read->sink->shapes.at(3).points.at(0), (Point{{15, 0}}));
    EXPECT_EQ(read->sink->notes,
              std::vector<std::string>{at_record("PROPERTY", 28, first,
                                                 "PROPERTY value reuse has a nonzero UUUU field, which is ignored") +
                                       " (2 occurrences)"});
}

// A name table entry given twice the same way, or one name under two
// references, has one meaning: the repeat is ignored and both references
// stand for the name, with a note. A reference given two names stays refused,
// and so do two cells defined through two references of one name, which
// could be one cell defined twice or two cells that share a name.
TEST(OasReaderNames, RepeatedAndSharedNamesAreReadWithANote) {
    {
        Oas body;
        body.add(cellname_at("A", 5));
        // Position of the repeated entry. The note names it and not the first one.
        const uint64_t repeat = body_start + body.size();
        body.add(cellname_at("A", 5)).add(cellname_at("T", 6));
        body.add(cell_ref(5)).add(full_rectangle(1, 0, 1, 1, 0, 0)).add(cell_ref(6)).add(place_ref(5, 0, 0));
        auto read = read_bytes(oasis_file(body));
        ASSERT_TRUE(read->ok) << read->message();
        EXPECT_EQ(read->sink->cells, (std::vector<std::string>{"A", "T"}));
        EXPECT_EQ(read->sink->placements.at(0).name, "A");
        EXPECT_EQ(read->sink->notes,
                  std::vector<std::string>{at_record("CELLNAME", 4, repeat,
                                                     "CELLNAME table repeats reference 5 with the same value; the "
                                                     "repeat is ignored")});
    }
    {
        // CELLNAME 1 names "A" again; the placement of 1 places the cell of 0.
        Oas body;
        body.add(cellname("A"));
        const uint64_t shared = body_start + body.size();
        body.add(cellname("A")).add(cellname("T")).add(Oas().u(5).str("t")).add(Oas().u(5).str("t"));
        body.add(Oas().u(7).str("p")).add(Oas().u(7).str("p"));
        body.add(cell_ref(0)).add(full_rectangle(1, 0, 1, 1, 0, 0)).add(cell_ref(2)).add(place_ref(1, 0, 0));
        // The text refers to the second entry for "t" and its property to the second entry for
        // "p", so both go through a shared name.
        body.add(Oas().u(19).b({0x7B}).u(1).u(1).u(2).s(5).s(6)).add(property_ref(1, 1, Oas().u(8).u(3)));
        auto read = read_bytes(oasis_file(body));
        ASSERT_TRUE(read->ok) << read->message();
        EXPECT_EQ(read->sink->cells, (std::vector<std::string>{"A", "T"}));
        EXPECT_EQ(read->sink->placements.at(0).name, "A");
        EXPECT_EQ(read->sink->labels.at(0).text, "t");
        // Index 2 because the rectangle and the placement came first.
        EXPECT_EQ(values_of(read->sink->element_properties.at(2), "p"), std::vector<PropertyValue>{int64_t{3}});
        // Start of the second TEXTSTRING record: the second and third CELLNAME records and the
        // first TEXTSTRING, 3 bytes each, lie between.
        const uint64_t text = shared + cellname("A").size() + cellname("T").size() + 3;
        // Start of the second PROPNAME record, behind one TEXTSTRING and one PROPNAME of 3 bytes
        // each.
        const uint64_t name = text + 6;
        EXPECT_EQ(read->sink->notes,
                  (std::vector<std::string>{
                      at_record("CELLNAME", 3, shared, "CELLNAME table gives 'A' the references 0 and 1; both "
                                                       "stand for it"),
                      at_record("TEXTSTRING", 5, text, "TEXTSTRING table gives 't' the references 0 and 1; both "
                                                       "stand for it"),
                      at_record("PROPNAME", 7, name, "PROPNAME table gives 'p' the references 0 and 1; both stand "
                                                     "for it")}));
    }
    struct Case {
        Oas body;
        std::string detail;
    };
    const Oas two_names = Oas().add(cellname_at("A", 5)).add(cellname_at("B", 5));
    Oas two_cells;
    two_cells.add(cellname("A")).add(cellname("A")).add(cell_ref(0)).add(cell_ref(1));
    // Both orders of the two cells give the same message at END. The reordered body consists of
    // the same records, so two_cells.size() fits it as well.
    const std::vector<Case> cases = {
        {two_names, "CELLNAME record 4 at byte " + std::to_string(body_start + cellname_at("A", 5).size()) +
                        ": CELLNAME table repeats reference 5"},
        {two_cells, "END record 2 at byte " + std::to_string(body_start + two_cells.size()) +
                        ": CELL records of CELLNAME references 0 and 1 share the name 'A'"},
        // The same with the CELL records first, named when the file ends.
        {Oas().add(cell_ref(0)).add(cell_ref(1)).add(cellname("A")).add(cellname("A")),
         "END record 2 at byte " + std::to_string(body_start + two_cells.size()) +
             ": CELL records of CELLNAME references 0 and 1 share the name 'A'"},
    };
    for (const Case& c : cases) {
        auto read = read_bytes(oasis_file(c.body));
        EXPECT_FALSE(read->ok) << c.detail;
        EXPECT_EQ(read->message(), "t.oas: " + c.detail);
    }
}

// Names with bytes outside the n-string set (spaces, tabs, UTF-8) are common
// in files of other tools and mean the bytes they hold: they are read as
// given, with one note. A NUL byte, which some readers take for the end of
// the name, and an empty name stay refused.
TEST(OasReaderNames, NamesOutsideTheNStringSetAreReadAsGiven) {
    Oas body;
    body.add(cellname("tab\tcell"));
    body.add(Oas().u(9).str("a b"));
    const uint64_t cell = body_start + body.size();
    body.add(cell_named("my cell"))
        .add(full_rectangle(1, 0, 1, 1, 0, 0))
        .add(property("p q", 1, Oas().u(12).str("x y")))
        .add(place("\xC2\xB5ring", 0, 0))
        .add(property("r", 1, Oas().u(15).u(0)))
        .add(cell_ref(0))
        .add(cell_named("\xC2\xB5ring"));
    auto read = read_bytes(oasis_file(body));
    ASSERT_TRUE(read->ok) << read->message();
    const auto& sink = *read->sink;
    EXPECT_EQ(sink.cells, (std::vector<std::string>{"my cell", "tab\tcell", "\xC2\xB5ring"}));
    EXPECT_EQ(sink.placements.at(0).name, "\xC2\xB5ring");
    EXPECT_EQ(values_of(sink.element_properties.at(0), "p q"), std::vector<PropertyValue>{std::string("x y")});
    EXPECT_EQ(values_of(sink.element_properties.at(1), "r"), std::vector<PropertyValue>{std::string("a b")});
    const uint64_t end = body_start + body.size();
    // The first note counts six names: the CELLNAME, the two cells given by name, the property
    // name, its inline string and the placement. The PROPSTRING gets its own note at END, because
    // its record alone does not tell that it will serve as an n-string.
    EXPECT_EQ(sink.notes,
              (std::vector<std::string>{
                  at_record("CELLNAME", 3, body_start,
                            "OASIS CELLNAME string 'tab\tcell' holds characters outside the n-string set and is read "
                            "as given") +
                      " (6 occurrences)",
                  at_record("END", 2, end,
                            "PROPSTRING 'a b' used as an n-string holds characters outside the n-string set and is "
                            "read as given")}));
    (void)cell;

    struct Case {
        Oas body;
        std::string detail;
    };
    // The views are built with an explicit length, otherwise they would end at the NUL and the
    // cases would test other names: "a" in the first and an empty one in the last.
    const std::vector<Case> cases = {
        {Oas().add(cell_named(std::string_view("a\0b", 3))),
         "CELL record 14 at byte 34: OASIS CELL name contains an invalid character"},
        {Oas().add(cell_named("")), "CELL record 14 at byte 34: OASIS CELL name is an empty n-string"},
        {Oas().add(cell_named("A")).add(place(std::string_view("\0", 1), 0, 0)),
         "PLACEMENT record 17 at byte 37: OASIS placement cell name contains an invalid character"},
    };
    for (const Case& c : cases) {
        auto refused = read_bytes(oasis_file(c.body));
        EXPECT_FALSE(refused->ok) << c.detail;
        EXPECT_EQ(refused->message(), "t.oas: " + c.detail);
    }
}
