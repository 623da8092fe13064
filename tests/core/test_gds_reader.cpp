/*
 * Builds GDSII streams byte by byte, runs read_gdsii over them, and checks the events, notes and
 * errors that come out. GdsBytes assembles records and hands back their offsets, so a test can
 * predict the exact position a message must name. Read performs one complete read in its
 * constructor and keeps the error handler, the library properties and a RecordingSink for
 * inspection. Table-driven suites cover tolerated defects, which become notes while the read
 * succeeds, and fatal ones, which end it with one positioned message. The last suite turns the
 * recorded events into sorted text lines and compares them with descriptions that a Python script
 * writes next to its GDSII files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "layout/EventSink.hpp"
#include "layout/GdsReader.hpp"
#include "layout/GdsRecord.hpp"
#include "layout/GdsiiRecoveryNotes.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/Rational.hpp"
#include "layout_support.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using namespace zelk::layout;
namespace gr = zelk::layout::gds;

namespace {

// These are the raw bits of GDSII eight-byte reals, not IEEE doubles: one sign bit, a seven-bit
// power of 16 biased by 64, then a 56-bit fraction. They go into GdsBytes::real unchanged, so
// tests control each bit the reader decodes.
constexpr uint64_t real_1e_3 = 0x3E4189374BC6A7F0ull;
constexpr uint64_t real_1e_9 = 0x3944B82FA09B5A53ull;
constexpr uint64_t real_1e_8 = 0x3A2AF31DC4611874ull;
constexpr uint64_t real_5e_10 = 0x39225C17D04DAD29ull;
constexpr uint64_t real_1e_10 = 0x386DF37F675EF6EBull;
// Worked through: the exponent byte 0x41 means 16^(65 - 64) = 16 and the fraction starts with
// 0x10, which is 16/256, so the value is 16 * 1/16 = 1.
constexpr uint64_t real_1 = 0x4110000000000000ull;
constexpr uint64_t real_2 = 0x4120000000000000ull;
// The exponent byte 0x42 gives 16^2 = 256 and the fraction 0x2D is 45/256, so the product is
// exactly 45. The fraction 0x5A of the next constant gives exactly 90 the same way, which lets
// tests compare angles with EXPECT_EQ.
constexpr uint64_t real_45 = 0x422D000000000000ull;
constexpr uint64_t real_90 = 0x425A000000000000ull;
constexpr uint64_t real_minus_1 = 0xC110000000000000ull;
// Only the sign bit is set and the fraction is zero, so the value is zero although the word is
// not. It shows that the units check works on the decoded value and not on the bits.
constexpr uint64_t real_negative_zero = 0x8000000000000000ull;
// The first hex digit of the fraction is 0, which a normalized nonzero GDSII real does not have.
// The reader refuses to decode it with "unnormalized mantissa" instead of taking it as 1/16.
constexpr uint64_t real_unnormalized = 0x4101000000000000ull;

// The name given to the reader in most tests and the prefix of the messages they expect. message()
// and header_error() build on it, so expectation and read stay in step.
const std::string file_name = "t.gds";

// Assembles GDSII records; every append returns the record's offset.
struct GdsBytes {
    // The stream so far. Offsets returned by the append methods are positions in this vector, so
    // they hold only while nothing is inserted before them.
    std::vector<uint8_t> bytes;
    // One entry per appended record, in ascending offset order. Only raw() fills it: an object
    // whose bytes are assigned directly has an empty list, which is enough for Read because that
    // uses the bytes alone.
    std::vector<std::pair<uint64_t, uint8_t>> records;  // offset, code

    // The length is written as given and is not checked against the payload, which is what lets
    // tests produce records of length 5 or 2. Length, code and type form the four-byte header,
    // with the length big-endian. The other append methods end up here, so offsets are taken in
    // one place.
    uint64_t raw(uint16_t length, uint8_t code, uint8_t type, const std::vector<uint8_t>& payload) {
        const uint64_t at = bytes.size();
        records.emplace_back(at, code);
        bytes.push_back(uint8_t(length >> 8));
        bytes.push_back(uint8_t(length));
        bytes.push_back(code);
        bytes.push_back(type);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return at;
    }
    // The length field counts the four header bytes too and has 16 bits, so a payload may hold at
    // most 65531 bytes before the cast wraps. The largest one used here, 8191 points of 8 bytes,
    // gives 65528 + 4 = 65532 and still fits.
    uint64_t record(uint8_t code, uint8_t type, const std::vector<uint8_t>& payload = {}) {
        return raw(uint16_t(payload.size() + 4), code, type, payload);
    }
    uint64_t empty(uint8_t code) { return record(code, gr::NO_DATA); }
    // Values are reduced modulo 65536 and stored high byte first, so callers may write a field as
    // signed or unsigned: -32768 and 0x8000 produce the same two bytes. The type parameter marks
    // the same payload as a bit array, which PRESENTATION and STRANS need.
    uint64_t i16(uint8_t code, std::vector<int> values, uint8_t type = gr::INT16) {
        std::vector<uint8_t> p;
        for (int v : values) {
            p.push_back(uint8_t(uint16_t(v) >> 8));
            p.push_back(uint8_t(v));
        }
        return record(code, type, p);
    }
    // Taking int64_t lets callers pass both -2147483648 and 0x80000001 without a narrowing error.
    // Each value is then cut to its low 32 bits and written from the highest byte down.
    uint64_t i32(uint8_t code, std::vector<int64_t> values, uint8_t type = gr::INT32) {
        std::vector<uint8_t> p;
        for (int64_t v : values)
            for (int shift = 24; shift >= 0; shift -= 8) p.push_back(uint8_t(uint32_t(v) >> shift));
        return record(code, type, p);
    }
    // Record lengths must be even, so a text of odd length gets one NUL: "LIB" takes four payload
    // bytes. A text of even length is stored without a terminator. Passing another type keeps the
    // characters but labels them as something other than ASCII.
    uint64_t str(uint8_t code, const std::string& text, uint8_t type = gr::ASCII) {
        std::vector<uint8_t> p(text.begin(), text.end());
        if (p.size() % 2 != 0) p.push_back(0);
        return record(code, type, p);
    }
    // Takes encoded words rather than doubles, so negative zero and unnormalized values can be
    // written as well. Several words in one record serve both UNITS, which needs two, and the
    // cases where a transform record has one too many.
    uint64_t real(uint8_t code, std::vector<uint64_t> words) {
        std::vector<uint8_t> p;
        for (uint64_t w : words)
            for (int shift = 56; shift >= 0; shift -= 8) p.push_back(uint8_t(w >> shift));
        return record(code, gr::REAL8, p);
    }
    // Interleaves x and y as the XY record stores them. One call makes one record, so a point list
    // that is to span records takes several calls in a row. The point count is not limited here:
    // more than 8191 points would overflow the record length.
    uint64_t xy(std::vector<std::pair<int64_t, int64_t>> points) {
        std::vector<int64_t> values;
        for (auto [x, y] : points) {
            values.push_back(x);
            values.push_back(y);
        }
        return i32(gr::XY, values);
    }

    // The metre value is the first parameter, although the record stores the user unit first.
    // Called on an empty object, it puts HEADER at byte 0 (6 bytes), BGNLIB at 6 (28 bytes),
    // LIBNAME at 34 (8 bytes) and UNITS at 42, the offset the units error cases rely on.
    uint64_t library(uint64_t metres = real_1e_9, uint64_t user = real_1e_3) {
        const uint64_t at = i16(gr::HEADER, {600});
        i16(gr::BGNLIB, std::vector<int>(12, 1));
        str(gr::LIBNAME, "LIB");
        real(gr::UNITS, {user, metres});
        return at;
    }
    // BGNSTR must carry twelve two-byte integers or the reader rejects it. The offset returned is
    // that of STRNAME, not of BGNSTR. The structure stays open until an ENDSTR is written, by
    // finish() or by the test itself.
    uint64_t structure(const std::string& name) {
        i16(gr::BGNSTR, std::vector<int>(12, 1));
        return str(gr::STRNAME, name);
    }
    // A closed unit square on layer 1/0.
    uint64_t boundary() {
        // The returned offset is that of the BOUNDARY record, since the reader reports a failed
        // element under its start record. The last point repeats the first, without which the
        // element would fail as not closed.
        const uint64_t at = empty(gr::BOUNDARY);
        i16(gr::LAYER, {1});
        i16(gr::DATATYPE, {0});
        xy({{0, 0}, {10, 0}, {10, 10}, {0, 0}});
        empty(gr::ENDEL);
        return at;
    }
    // A TEXT element start with layer 4/5 and one point; the caller adds the rest and ENDEL.
    uint64_t text_start() {
        // Returns the offset of TEXT for the notes that refer to the whole element. XY is the last
        // record written, so a further xy() directly after the call continues the same coordinate
        // run instead of counting as a late XY.
        const uint64_t at = empty(gr::TEXT);
        i16(gr::LAYER, {4});
        i16(gr::TEXTTYPE, {5});
        xy({{3, -4}});
        return at;
    }
    // Expects exactly one structure to be open and no element. A library without structures must
    // write ENDLIB alone, because ENDSTR is not valid at library level.
    void finish() {
        empty(gr::ENDSTR);
        empty(gr::ENDLIB);
    }
};

// Spells out the expected text by hand instead of calling format_gdsii_message, so a change in the
// reader's format makes the tests fail. For example ("BGNLIB", 0, "library", "expected HEADER")
// gives "t.gds: BGNLIB record at byte 0 in library: expected HEADER". An empty place drops the "
// in" part, while an empty text still leaves the final ": ".
std::string message(const char* record, uint64_t at, std::string_view where, std::string_view what) {
    std::string text = file_name + ": " + record + " record at byte " + std::to_string(at);
    if (!where.empty()) text += " in " + std::string(where);
    return text + ": " + std::string(what);
}

// What one add_area call delivered. The cell is the handle returned by begin_cell, position is the
// byte offset of the element's start record, and properties is null when the element had none.
// Points are stored without the repeated closing point, as the reader passes them.
struct Area {
    uint64_t cell;
    bool is_box;
    Layer layer;
    std::vector<Point> points;
    detail::LayoutRepetition repetition;
    std::shared_ptr<Properties> properties;
    uint64_t position;
};
// What one add_path call delivered. The width is a magnitude; the sign of the WIDTH record
// survives only in width_scales, which is false for a negative width. The extensions carry a
// meaning of their own only with path type 4 and are 0 when the file gives none.
struct PathEvent {
    uint64_t cell;
    Layer layer;
    std::vector<Point> points;
    int64_t width;
    bool width_scales;
    uint32_t path_type;
    int64_t begin_extension, end_extension;
    detail::LayoutRepetition repetition;
    std::shared_ptr<Properties> properties;
    uint64_t position;
};
// What one add_label call delivered. One event may hold several points, which stand for as many
// labels with the same text. The anchor packs two fields, horizontal in anchor % 4 and vertical in
// anchor / 4, which describe() takes apart again.
struct LabelEvent {
    uint64_t cell;
    Layer layer;
    std::vector<Point> points;
    std::string text;
    uint32_t anchor;
    double rotation, magnification;
    bool x_reflection;
    detail::LayoutRepetition repetition;
    std::shared_ptr<Properties> properties;
    uint64_t position;
};

// Keeps every event; can refuse the units or the n-th element.
class RecordingSink : public detail::EventSink {
public:
    // The handler must be the one passed to read_gdsii, since a refusal message written here has
    // to be visible to the reader. It is held by reference and must outlive the sink.
    explicit RecordingSink(ErrorHandler& error) : error_(error) {}

    // Records the scale before answering, so a test that refuses the units can still see that they
    // were offered, and how often.
    bool set_units(const Rational& scale) override {
        log.push_back("units");
        units.push_back(scale);
        return accept_units;
    }
    // Handles start at 101 because the size is taken after the push: the first cell gets 100 + 1.
    // The offset keeps a handle distinct from an index into cells; describe() subtracts 101 to get
    // back. Repeated names get separate handles.
    uint64_t begin_cell(const std::string& name) override {
        log.push_back("cell");
        cells.push_back(name);
        return 100 + cells.size();
    }
    // Moves the points out of the reader's vector, as the non-const reference permits, so the
    // reader must not count on its contents after the call. The event is stored before the result
    // is decided, which is why a refused element still appears in areas.
    bool add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                  const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                  uint64_t position) override {
        log.push_back("area");
        areas.push_back({cell, is_box, layer, std::move(points), repetition, properties, position});
        return element_result();
    }
    // Only logs the call. It bypasses element_result(), so a circle would not count towards
    // refuse_element; a circle in the log of a GDSII read would show up as a mismatch.
    bool add_circle(uint64_t, Layer, Point, int64_t, const detail::LayoutRepetition&,
                    const std::shared_ptr<Properties>&, uint64_t) override {
        log.push_back("circle");
        return true;
    }
    // The points arrive as a const reference and are copied, unlike in add_area. The result goes
    // through the same counter as areas, labels and placements, so refuse_element counts elements
    // across these kinds.
    bool add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width, bool width_scales,
                  uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                  const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                  uint64_t position) override {
        log.push_back("path");
        paths.push_back({cell, layer, points, width, width_scales, path_type, begin_extension, end_extension,
                         repetition, properties, position});
        return element_result();
    }
    bool add_label(uint64_t cell, Layer layer, const std::vector<Point>& points, const std::string& text,
                   uint32_t anchor, double rotation, double magnification, bool x_reflection,
                   const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                   uint64_t position) override {
        log.push_back("label");
        labels.push_back({cell, layer, points, text, anchor, rotation, magnification, x_reflection, repetition,
                          properties, position});
        return element_result();
    }
    // The event is moved into the list whole, which leaves the caller's object in a moved-from
    // state. Nothing may be read from the parameter after that line.
    bool add_placement(detail::PlacementEvent& placement) override {
        log.push_back("placement");
        placements.push_back(std::move(placement));
        return element_result();
    }
    void set_cell_properties(uint64_t, std::shared_ptr<Properties>&) override { log.push_back("cell properties"); }
    void finish(const std::unordered_map<std::string, std::string>&) override { log.push_back("finish"); }
    // Logs the question and denies any cycle. The log expected for a successful read contains
    // neither this entry nor "finish" nor "cell properties", so a reader that started to make
    // these calls would be noticed there.
    bool has_reference_cycle() override {
        log.push_back("cycle");
        return false;
    }

    // The answer of set_units. False must stop the read before the first cell.
    bool accept_units = true;
    // Element events counted from 1; that one is refused as configured.
    int refuse_element = 0;
    // The return value for the refused element. True together with a message covers a sink that
    // reports an error but claims success; the read must fail in that case too.
    bool refusal_result = false;
    // Passed to the error handler when the chosen element is refused. While it is empty the
    // handler is left alone and the sink refuses silently.
    std::string refusal_message;

    // The names of the calls in the order they came, across all kinds of event. The typed lists
    // below keep the details but cannot show how areas, paths and labels followed one another. The
    // notes that tests read from the sink are not declared here; they belong to the base class.
    std::vector<std::string> log;
    std::vector<Rational> units;
    std::vector<std::string> cells;
    std::vector<Area> areas;
    std::vector<PathEvent> paths;
    std::vector<LabelEvent> labels;
    std::vector<detail::PlacementEvent> placements;

private:
    // The count is raised before the comparison, so elements are numbered from 1 and the default
    // refuse_element of 0 refuses none. With 2 the first element passes, the second reports the
    // message if there is one and returns refusal_result, and later ones would pass again.
    bool element_result() {
        if (++elements_ != refuse_element) return true;
        if (!refusal_message.empty()) error_.error(refusal_message);
        return refusal_result;
    }

    ErrorHandler& error_;
    int elements_ = 0;
};

// One read of a byte fixture.
struct Read {
    // Declared ahead of the sink because the sink keeps a reference to it: members are constructed
    // in this order and destroyed in the reverse one, so the handler exists for the sink's whole
    // life.
    ErrorHandler error;
    RecordingSink sink{error};
    // Passed to the reader as the library's properties and filled with one entry before the read,
    // so a test can tell whether the reader replaced them.
    std::shared_ptr<Properties> library = std::make_shared<Properties>();
    bool ok = false;

    // The whole read happens in the constructor; afterwards the object is only inspected. The
    // chunk is handed to the byte source, and a small value makes records straddle source reads. A
    // failed read does not throw but leaves ok false, so a test has to check ok before it trusts
    // the events.
    explicit Read(const GdsBytes& fixture, int64_t grid = 100, size_t chunk = 1 << 20,
                  const std::function<void(RecordingSink&)>& setup = {}) {
        // A marker entry. After a successful read the entries must be empty, while a read whose
        // units were refused must leave it in place.
        library->entries["kept"] = {PropertyValue(int64_t{1})};
        // Runs before the reader starts, since the sink's answers to set_units and to the first
        // element must be configured by then.
        if (setup) setup(sink);
        ByteSource input(fixture.bytes, chunk);
        ok = read_gdsii(input, file_name, library, sink, error, grid);
    }
};

std::vector<Point> pts(std::vector<std::pair<int64_t, int64_t>> list) {
    std::vector<Point> result;
    for (auto [x, y] : list) result.push_back(Point{{x, y}});
    return result;
}

// The repetition of an element that stands once. Counts and divisors are 1 rather than 0, so code
// that divides a step by its divisor also works here and gets the zero step. No explicit offsets
// are listed.
void expect_single(const detail::LayoutRepetition& r) {
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.columns, 1u);
    EXPECT_EQ(r.rows, 1u);
    EXPECT_EQ(r.column_step, (Point{{0, 0}}));
    EXPECT_EQ(r.row_step, (Point{{0, 0}}));
    EXPECT_EQ(r.column_divisor, 1u);
    EXPECT_EQ(r.row_divisor, 1u);
    EXPECT_TRUE(r.exact_lattice);
    EXPECT_TRUE(r.offsets.empty());
}

// The S_GDS_PROPERTY list as "attr=value" texts, in stored order.
std::vector<std::string> gds_properties(const std::shared_ptr<Properties>& properties) {
    // Both a null pointer and a missing property name give an empty list, so a comparison treats
    // "no properties object" and "no GDS properties" alike. Tests that care about the difference
    // check the pointer itself.
    std::vector<std::string> result;
    if (!properties) return result;
    auto it = properties->entries.find(gds_property_name);
    if (it == properties->entries.end()) return result;
    for (const PropertyValue& value : it->second) {
        // Each value has to be a list of an integer attribute and a string. Any other shape makes
        // std::get or at throw, which fails the test instead of being skipped. The string is taken
        // with its trailing NUL, so attribute 1 with "EF" becomes "1=EF" followed by a zero byte.
        const auto& list = std::get<PropertyValue::List>(value.value());
        result.push_back(std::to_string(std::get<int64_t>(list.at(0))) + "=" + std::get<std::string>(list.at(1)));
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Recovery notes

TEST(GdsiiRecoveryNotes, FirstOccurrenceIsKeptAndEveryOneCounted) {
    // Three calls with different records and places but the same text fall into one entry, so the
    // text alone is the key. The entry counts 3 and keeps the record at byte 100, which is the
    // position a final note names.
    GdsiiRecoveryNotes notes;
    notes.add({gr::PROPATTR, gr::INT16, 100}, "current element", "note");
    notes.add({gr::STRING, gr::ASCII, 200}, "TEXT", "note");
    notes.add({gr::ENDEL, gr::NO_DATA, 300}, "element", "note");
    ASSERT_EQ(notes.entries().size(), 1u);
    const auto& entry = notes.entries().begin()->second;
    EXPECT_EQ(entry.count, 3u);
    EXPECT_EQ(entry.first_record, (GdsiiRecordRef{gr::PROPATTR, gr::INT16, 100}));
    EXPECT_EQ(entry.first_where, "current element");
}

TEST(GdsiiRecoveryNotes, TextsAreOrderedByUnsignedBytesWithPrefixesFirst) {
    GdsiiRecoveryNotes notes;
    // The bytes of the accented letter start with 0xC3 = 195. Compared as unsigned they come after
    // "b" (98); compared as signed chars they would be negative and come first, and the order of
    // notes would depend on the platform. "a" precedes "ab" because a prefix sorts first.
    for (const char* text : {"b", "\xc3\xa9", "ab", "a", "B"}) notes.add({}, "", text);
    std::vector<std::string> order;
    for (const auto& [text, entry] : notes.entries()) order.emplace_back(text);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

// ---------------------------------------------------------------------------
// Small functions

TEST(GdsReaderText, RecordNamesCoverEveryStandardCodeAndHexBeyond) {
    // Samples from the table including its edges: 59 is the last code with a name, and 60 is the
    // first to be printed in hex, as 0x3c.
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "HEADER"},     {4, "ENDLIB"},   {16, "XY"},       {20, "TEXTNODE"}, {23, "PRESENTATION"},
        {24, "SPACING"},   {29, "UINTEGER"}, {30, "USTRING"},  {36, "STYPTABLE"}, {37, "STRTYPE"},
        {42, "NODETYPE"},  {45, "BOX"},      {53, "RESERVED"}, {59, "LIBSECUR"}, {60, "0x3c"},
        {255, "0xff"},
    };
    for (auto [code, name] : cases) EXPECT_EQ(gdsii_record_name(uint8_t(code)), name) << code;
    // rfind with position 0 can only match at the start of the text, so npos means that the name
    // does not begin with "0x". The loop thus requires a real name for each code from 0 to 59.
    for (int code = 0; code < 60; ++code) EXPECT_EQ(gdsii_record_name(uint8_t(code)).rfind("0x", 0), std::string::npos);
}

TEST(GdsReaderText, StringsLoseOneTrailingNulOnly) {
    // Of two trailing NULs one is removed and one stays, so the result has three bytes. The
    // expected strings are built with an explicit length because a plain literal would end at its
    // first NUL. A NUL in the middle is kept, and a lone NUL becomes the empty string.
    EXPECT_EQ(gdsii_string({'A', 'B', 0, 0}), std::string("AB\0", 3));
    EXPECT_EQ(gdsii_string({'A', 0, 'B', 'C'}), std::string("A\0BC", 4));
    EXPECT_EQ(gdsii_string({}), "");
    EXPECT_EQ(gdsii_string({0}), "");
}

TEST(GdsReaderText, MessagesNameFileRecordOffsetAndPlace) {
    EXPECT_EQ(format_gdsii_message("chip.gds", {gr::BOUNDARY, 0, 1234}, "area element", "polygon is not closed"),
              "chip.gds: BOUNDARY record at byte 1234 in area element: polygon is not closed");
    // Two fallbacks at once: code 60 has no name and appears as 0x3c, and an empty place leaves
    // out the " in" part.
    EXPECT_EQ(format_gdsii_message("chip.gds", {60, 2, 7}, "", "x"), "chip.gds: 0x3c record at byte 7: x");

    ErrorHandler error;
    // A warning is already stored when the first error arrives. The error must replace it, but the
    // second error must not replace the first, so the message that survives names the record where
    // reading went wrong first.
    error.warning("earlier warning");
    report_gdsii_error(error, "a.gds", {gr::XY, 3, 8}, "current element", "first");
    report_gdsii_error(error, "a.gds", {gr::XY, 3, 9}, "current element", "second");
    EXPECT_EQ(error.level, ErrorHandler::error_level);
    EXPECT_EQ(error.message, "a.gds: XY record at byte 8 in current element: first");
}

// ---------------------------------------------------------------------------
// Events

TEST(GdsReader, EveryElementKindReachesTheSinkInFileUnits) {
    GdsBytes b;
    b.library();
    b.structure("TOP");
    const uint64_t boundary = b.empty(gr::BOUNDARY);
    // The largest two-byte layer and, in the next line, a four-byte datatype above 2^31. Both must
    // arrive as unsigned numbers, 65535 and 0x80000001, and not as negative ones.
    b.i16(gr::LAYER, {65535});
    b.i32(gr::DATATYPE, {int64_t{0x80000001}});
    // The ring is split over two adjacent XY records, with the closing point alone in the second.
    // The reader joins them into four points and drops the repeated one, so three reach the sink.
    // The middle point holds both extremes of a 32-bit coordinate.
    b.xy({{-5, -5}, {2147483647, -2147483648LL}, {7, 9}});
    b.xy({{-5, -5}});
    b.empty(gr::ENDEL);
    const uint64_t box = b.empty(gr::BOX);
    b.i16(gr::LAYER, {2});
    b.i16(gr::BOXTYPE, {3});
    b.xy({{0, 0}, {0, 4}, {6, 4}, {6, 0}, {0, 0}});
    b.empty(gr::ENDEL);
    const uint64_t path = b.empty(gr::PATH);
    b.i16(gr::LAYER, {3});
    b.i16(gr::DATATYPE, {1});
    // Type 4 is the path type that takes explicit extensions, and it needs both. A negative
    // extension is valid and passes unchanged. The width of -2000 must come out as 2000 with
    // width_scales false.
    b.i16(gr::PATHTYPE, {4});
    b.i32(gr::WIDTH, {-2000});
    b.i32(gr::BGNEXTN, {-5});
    b.i32(gr::ENDEXTN, {7});
    b.xy({{0, 0}, {100, 0}});
    b.empty(gr::ENDEL);
    const uint64_t text = b.empty(gr::TEXT);
    b.i16(gr::LAYER, {4});
    b.i16(gr::TEXTTYPE, {5});
    // The low four bits 0110 are the anchor: horizontal 2 and vertical 1, together 6. Both this
    // record and STRANS are written as bit arrays, the type they need to pass without a note.
    b.i16(gr::PRESENTATION, {0x0006}, gr::BIT_ARRAY);
    b.i16(gr::STRANS, {0x8000}, gr::BIT_ARRAY);
    b.real(gr::MAG, {real_2});
    b.real(gr::ANGLE, {real_45});
    b.xy({{3, -4}});
    b.str(gr::STRING, "hello");
    b.empty(gr::ENDEL);
    // NODE and TEXTNODE have no counterpart among the sink's calls. They arrive as labels with an
    // empty text and default transform, and unlike a TEXT without STRING they must not cause a
    // note.
    const uint64_t node = b.empty(gr::NODE);
    b.i16(gr::LAYER, {6});
    b.i16(gr::NODETYPE, {7});
    b.xy({{1, 1}, {2, 2}});
    b.empty(gr::ENDEL);
    const uint64_t textnode = b.empty(gr::TEXTNODE);
    b.i16(gr::LAYER, {8});
    b.i16(gr::NODETYPE, {9});
    b.xy({{5, 5}});
    b.empty(gr::ENDEL);
    b.empty(gr::ENDSTR);
    // The name has two NULs and loses one, so the cell is expected as three bytes, "SB" and a zero
    // byte. The length argument keeps both in the string passed in.
    b.structure(std::string("SB\0\0", 4));
    const uint64_t sref = b.empty(gr::SREF);
    b.str(gr::SNAME, "TOP");
    // 0x8000 is the reflection; 0x0004 and 0x0002 ask for absolute magnification and rotation. The
    // reader applies the first and only notes the other two, so the placement still carries its
    // magnification of 2 and its rotation of 90.
    b.i16(gr::STRANS, {0x8006}, gr::BIT_ARRAY);
    b.real(gr::MAG, {real_2});
    b.real(gr::ANGLE, {real_90});
    b.xy({{-30, 40}});
    b.empty(gr::ENDEL);
    const uint64_t aref = b.empty(gr::AREF);
    // No structure of this name exists in the stream. The reader passes the name on as text and
    // does not resolve it.
    b.str(gr::SNAME, "ELSEWHERE");
    b.i16(gr::COLROW, {3, 2});
    // The three points are the origin, the far end of the columns and the far end of the rows.
    // Less the origin they give (300, 0) for three columns and (0, 100) for two rows, which means
    // a pitch of 100 and 50.
    b.xy({{10, 20}, {310, 20}, {10, 120}});
    b.empty(gr::ENDEL);
    b.finish();

    Read r(b);
    ASSERT_TRUE(r.ok) << r.error.message;
    // The exact order of calls: units before the first cell, each cell before its elements,
    // elements in file order. The three labels are the TEXT, the NODE and the TEXTNODE.
    EXPECT_EQ(r.sink.log, (std::vector<std::string>{"units", "cell", "area", "area", "path", "label", "label", "label",
                                                    "cell", "placement", "placement"}));
    EXPECT_EQ(r.sink.cells, (std::vector<std::string>{"TOP", std::string("SB\0", 3)}));
    // The absolute flags of the SREF are the only note.
    EXPECT_EQ(r.sink.notes, (std::vector<std::string>{"absolute GDSII magnification/rotation flags were ignored"}));
    // A successful read replaces the library's properties, so the entry set by Read is gone while
    // the object itself remains.
    EXPECT_TRUE(r.library && r.library->entries.empty());

    ASSERT_EQ(r.sink.areas.size(), 2u);
    const Area& a = r.sink.areas[0];
    EXPECT_EQ(a.cell, 101u);
    EXPECT_FALSE(a.is_box);
    EXPECT_EQ(a.layer, (Layer{65535, 0x80000001u}));
    EXPECT_EQ(a.points, pts({{-5, -5}, {2147483647, -2147483648LL}, {7, 9}}));
    EXPECT_EQ(a.position, boundary);
    EXPECT_EQ(a.properties, nullptr);
    expect_single(a.repetition);
    const Area& bx = r.sink.areas[1];
    EXPECT_TRUE(bx.is_box);
    EXPECT_EQ(bx.layer, (Layer{2, 3}));
    EXPECT_EQ(bx.points, pts({{0, 0}, {0, 4}, {6, 4}, {6, 0}}));
    EXPECT_EQ(bx.position, box);

    ASSERT_EQ(r.sink.paths.size(), 1u);
    const PathEvent& p = r.sink.paths[0];
    EXPECT_EQ(p.cell, 101u);
    EXPECT_EQ(p.layer, (Layer{3, 1}));
    EXPECT_EQ(p.points, pts({{0, 0}, {100, 0}}));
    EXPECT_EQ(p.width, 2000);
    EXPECT_FALSE(p.width_scales);
    EXPECT_EQ(p.path_type, 4u);
    EXPECT_EQ(p.begin_extension, -5);
    EXPECT_EQ(p.end_extension, 7);
    EXPECT_EQ(p.position, path);
    expect_single(p.repetition);

    ASSERT_EQ(r.sink.labels.size(), 3u);
    const LabelEvent& t = r.sink.labels[0];
    EXPECT_EQ(t.layer, (Layer{4, 5}));
    EXPECT_EQ(t.points, pts({{3, -4}}));
    EXPECT_EQ(t.text, "hello");
    EXPECT_EQ(t.anchor, 6u);
    EXPECT_EQ(t.rotation, 45.0);
    EXPECT_EQ(t.magnification, 2.0);
    EXPECT_TRUE(t.x_reflection);
    EXPECT_EQ(t.position, text);
    expect_single(t.repetition);
    // Indexes 1 and 2 are the labels made from NODE and TEXTNODE. Their defaults matter: a
    // magnification of 0 instead of 1 would make them vanish in code that scales by it.
    for (size_t i : {1, 2}) {
        const LabelEvent& n = r.sink.labels[i];
        EXPECT_EQ(n.text, "");
        EXPECT_EQ(n.anchor, 0u);
        EXPECT_EQ(n.rotation, 0.0);
        EXPECT_EQ(n.magnification, 1.0);
        EXPECT_FALSE(n.x_reflection);
    }
    EXPECT_EQ(r.sink.labels[1].layer, (Layer{6, 7}));
    EXPECT_EQ(r.sink.labels[1].points, pts({{1, 1}, {2, 2}}));
    EXPECT_EQ(r.sink.labels[1].position, node);
    EXPECT_EQ(r.sink.labels[2].layer, (Layer{8, 9}));
    EXPECT_EQ(r.sink.labels[2].position, textnode);

    ASSERT_EQ(r.sink.placements.size(), 2u);
    const detail::PlacementEvent& s = r.sink.placements[0];
    EXPECT_EQ(s.cell, 102u);
    EXPECT_EQ(s.name, "TOP");
    EXPECT_EQ(s.origin, (Point{{-30, 40}}));
    EXPECT_EQ(s.rotation, 90.0);
    EXPECT_EQ(s.magnification, 2.0);
    EXPECT_TRUE(s.x_reflection);
    EXPECT_EQ(s.source_kind, 0u);
    EXPECT_EQ(s.position, sref);
    expect_single(s.repetition);
    const detail::PlacementEvent& ar = r.sink.placements[1];
    EXPECT_EQ(ar.name, "ELSEWHERE");
    EXPECT_EQ(ar.origin, (Point{{10, 20}}));
    EXPECT_EQ(ar.source_kind, 1u);
    EXPECT_EQ(ar.position, aref);
    EXPECT_EQ(ar.rotation, 0.0);
    EXPECT_EQ(ar.magnification, 1.0);
    EXPECT_FALSE(ar.x_reflection);
    EXPECT_EQ(ar.repetition.kind, 1u);
    EXPECT_EQ(ar.repetition.columns, 3u);
    EXPECT_EQ(ar.repetition.rows, 2u);
    // The step is the full span of the array, 310 - 10 = 300, and the divisor beside it holds the
    // column count 3. The pitch of 100 is left as a fraction, so spans that do not divide evenly
    // lose nothing.
    EXPECT_EQ(ar.repetition.column_step, (Point{{300, 0}}));
    EXPECT_EQ(ar.repetition.row_step, (Point{{0, 100}}));
    EXPECT_EQ(ar.repetition.column_divisor, 3u);
    EXPECT_EQ(ar.repetition.row_divisor, 2u);
    EXPECT_TRUE(ar.repetition.exact_lattice);
}

TEST(GdsReader, ArrayLatticeIsExactOnlyForQuarterTurns) {
    // The same array is read at 90 and at 45 degrees. After a quarter turn, integer steps are
    // still integers, so the lattice counts as exact; at 45 degrees the rotated steps need
    // irrational factors, so it must not.
    for (auto [angle, exact] : {std::pair{real_90, true}, std::pair{real_45, false}}) {
        GdsBytes b;
        b.library();
        b.structure("A");
        b.empty(gr::AREF);
        b.str(gr::SNAME, "B");
        // 65535 is the largest count a two-byte field holds and must be read as unsigned. The row
        // span 2147483647 is 65535 * 32768 + 32767, so dividing it in the reader would leave a
        // remainder; the test expects the undivided span.
        b.i16(gr::COLROW, {65535, 65535});
        b.real(gr::ANGLE, {angle});
        b.xy({{0, 0}, {-2147483648LL, 0}, {0, 2147483647}});
        b.empty(gr::ENDEL);
        b.finish();
        Read r(b);
        ASSERT_TRUE(r.ok) << r.error.message;
        ASSERT_EQ(r.sink.placements.size(), 1u);
        const auto& rep = r.sink.placements[0].repetition;
        EXPECT_EQ(rep.exact_lattice, exact);
        // Huge counts and full-range corners pass through undivided.
        EXPECT_EQ(rep.columns, 65535u);
        EXPECT_EQ(rep.column_divisor, 65535u);
        EXPECT_EQ(rep.column_step, (Point{{-2147483648LL, 0}}));
        EXPECT_EQ(rep.row_step, (Point{{0, 2147483647}}));
    }
}

TEST(GdsReader, PathWidthsKeepMagnitudeAndSign) {
    // The width is optional so that a case can omit the WIDTH record altogether, which has to
    // behave like a width of 0. The path type varies along with it to show that the type passes
    // through unchanged.
    struct Case {
        std::optional<int64_t> width;
        int64_t expected;
        bool scales;
        int path_type;
    };
    // A negative width is absolute: its magnitude is delivered and width_scales is false. Zero, a
    // missing record and positive widths scale. The case -2147483648 needs a 64-bit result,
    // because its magnitude 2147483648 is one more than a 32-bit signed integer holds.
    for (const Case& c : {Case{-2000, 2000, false, 0}, Case{0, 0, true, 1}, Case{std::nullopt, 0, true, 2},
                          Case{-2147483648LL, 2147483648LL, false, 0}, Case{2147483647, 2147483647, true, 0}}) {
        GdsBytes b;
        b.library();
        b.structure("A");
        b.empty(gr::PATH);
        b.i16(gr::LAYER, {1});
        b.i16(gr::DATATYPE, {0});
        if (c.width) b.i32(gr::WIDTH, {*c.width});
        b.i16(gr::PATHTYPE, {c.path_type});
        // A single point is enough for a path here; the reader leaves judging such a path to the
        // sink.
        b.xy({{0, 0}});
        b.empty(gr::ENDEL);
        b.finish();
        Read r(b);
        ASSERT_TRUE(r.ok) << r.error.message;
        ASSERT_EQ(r.sink.paths.size(), 1u);
        EXPECT_EQ(r.sink.paths[0].width, c.expected);
        EXPECT_EQ(r.sink.paths[0].width_scales, c.scales);
        EXPECT_EQ(r.sink.paths[0].path_type, uint32_t(c.path_type));
        EXPECT_EQ(r.sink.paths[0].begin_extension, 0);
    }
}

TEST(GdsReader, AreaPointListsAcrossXyRecords) {
    GdsBytes b;
    b.library();
    b.structure("A");
    // Two adjacent XY records make one list; a one-point boundary is passed on.
    b.empty(gr::BOUNDARY);
    b.i16(gr::LAYER, {1});
    b.i16(gr::DATATYPE, {0});
    std::vector<std::pair<int64_t, int64_t>> many;
    // 8191 points fill one XY record to the limit the reader allows. With the two points of the
    // next record the list has 8193 entries, and dropping the closing (0, 0) leaves 8192. Index
    // 8190 is thus the last point of the first record and 8191 the first of the second.
    for (int i = 0; i < 8191; ++i) many.emplace_back(i, -i);
    b.xy(many);
    b.xy({{5, 6}, {0, 0}});
    b.empty(gr::ENDEL);
    b.empty(gr::BOUNDARY);
    b.i16(gr::LAYER, {1});
    b.i16(gr::DATATYPE, {0});
    // With one point the first and the last are the same, so the ring counts as closed, yet the
    // point must not be dropped as a repeated one: the sink gets a list of one.
    b.xy({{4, 4}});
    b.empty(gr::ENDEL);
    b.finish();
    Read r(b);
    ASSERT_TRUE(r.ok) << r.error.message;
    ASSERT_EQ(r.sink.areas.size(), 2u);
    ASSERT_EQ(r.sink.areas[0].points.size(), 8192u);
    EXPECT_EQ(r.sink.areas[0].points[8190], (Point{{8190, -8190}}));
    EXPECT_EQ(r.sink.areas[0].points[8191], (Point{{5, 6}}));
    EXPECT_EQ(r.sink.areas[1].points, pts({{4, 4}}));
}

// A file's records are read in place from its buffer where they lie whole in
// it: names, texts, point lists and property values read as from any other
// source, also for records that straddle two of its blocks.
TEST(GdsReader, FilesReadAsAnyOtherSource) {
    GdsBytes b;
    b.library();
    b.structure("CELL_A");
    b.empty(gr::BOUNDARY);
    b.i16(gr::LAYER, {1});
    b.i16(gr::DATATYPE, {0});
    std::vector<std::pair<int64_t, int64_t>> many;
    // The multiplication scatters y between -500 and 499, so a point read from a wrong offset is
    // likely to differ from the expected one. With the closing point added, the XY record takes
    // 8001 * 8 + 4 = 64012 bytes, close to the limit.
    for (int i = 0; i < 8000; ++i) many.emplace_back(i, (i * 7919) % 1000 - 500);
    many.push_back(many.front());
    b.xy(many);
    b.i16(gr::PROPATTR, {4});
    b.str(gr::PROPVALUE, "value");
    b.empty(gr::ENDEL);
    b.text_start();
    b.str(gr::STRING, "label text");
    b.empty(gr::ENDEL);
    b.empty(gr::SREF);
    b.str(gr::SNAME, "CELL_A");
    b.xy({{7, 8}});
    b.i16(gr::PROPATTR, {9});
    b.str(gr::PROPVALUE, "ref");
    b.empty(gr::ENDEL);
    b.finish();
    // Enough copies of the cell that records fall across the file's blocks,
    // and a few megabytes whatever the block size.
    const auto start = std::find_if(b.records.begin(), b.records.end(),
                                    [](const auto& record) { return record.second == gr::BGNSTR; });
    ASSERT_NE(start, b.records.end());
    // The stream is cut into three parts: the library records before the first BGNSTR, one
    // complete structure, and the final ENDLIB, which has no payload and so is exactly four bytes
    // long.
    const size_t header = start->first, footer = b.bytes.size() - 4;
    std::vector<uint8_t> bytes(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(header));
    std::vector<uint8_t> cell(b.bytes.begin() + static_cast<std::ptrdiff_t>(header),
                              b.bytes.begin() + static_cast<std::ptrdiff_t>(footer));
    // At least three blocks of the file stream, so that records cross block edges, and at least 3
    // MiB in case the block is small. One copy of the cell is a little over 64,000 bytes, so this
    // means about fifty copies or more, well above the 20 checked below.
    const uint64_t least = std::max<uint64_t>(3 * FileInputStream::block_size, uint64_t{3} << 20);
    for (size_t copies = 0; bytes.size() < least; ++copies)
        bytes.insert(bytes.end(), cell.begin(), cell.end());
    // The ENDLIB removed with the footer goes back on. Without it the read would end in a
    // truncated record header. The copied structures share one name, which the reader accepts, and
    // each arrives as a cell of its own.
    bytes.insert(bytes.end(), b.bytes.end() - 4, b.bytes.end());
    GdsBytes whole;
    whole.bytes = bytes;

    // The reference is the same stream read from memory, and it must succeed first, since the file
    // read is only compared with it. The two agree only if reading from the file's buffer loses
    // nothing.
    Read expected(whole);
    ASSERT_TRUE(expected.ok) << expected.error.message;
    ScratchDirectory dir("zelk_gds_in_place");
    const auto path = dir.path / "in_place.gds";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. A named stream would still be open, perhaps with unwritten data, when
    // FileInputStream opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    ErrorHandler error;
    RecordingSink sink(error);
    std::shared_ptr<Properties> library = std::make_shared<Properties>();
    FileInputStream input(path, error);
    ASSERT_TRUE(read_gdsii(input, file_name, library, sink, error, 100)) << error.message;
    EXPECT_EQ(sink.cells, expected.sink.cells);
    ASSERT_EQ(sink.areas.size(), expected.sink.areas.size());
    // Guards against an empty comparison: two reads that deliver nothing would also be equal. It
    // also confirms that the repeated cells were all there to be read.
    ASSERT_GT(sink.areas.size(), 20u);
    for (size_t i = 0; i < sink.areas.size(); ++i) {
        EXPECT_EQ(sink.areas[i].points, expected.sink.areas[i].points) << i;
        EXPECT_EQ(gds_properties(sink.areas[i].properties), gds_properties(expected.sink.areas[i].properties)) << i;
    }
    using namespace std::string_literals;
    // The element-wise comparison above only shows that both reads agree; this one pins the actual
    // value. "value" has five characters, so the record holds one padding NUL, and that NUL stays
    // in the property.
    EXPECT_EQ(gds_properties(sink.areas.back().properties), (std::vector<std::string>{"4=value\0"s}));
    ASSERT_EQ(sink.labels.size(), expected.sink.labels.size());
    for (size_t i = 0; i < sink.labels.size(); ++i) EXPECT_EQ(sink.labels[i].text, "label text") << i;
    ASSERT_EQ(sink.placements.size(), expected.sink.placements.size());
    for (size_t i = 0; i < sink.placements.size(); ++i) {
        EXPECT_EQ(sink.placements[i].name, "CELL_A") << i;
        EXPECT_EQ(gds_properties(sink.placements[i].properties), (std::vector<std::string>{"9=ref\0"s})) << i;
    }
}

// Attribute 1 is written first and again third. The earlier value is removed and the later one
// takes its own place in the sequence, so the order before reversal is 2, 1, 65535, 3. Had
// attribute 1 kept its first place, it would be listed last instead of 2.
TEST(GdsReader, PropertiesKeepTheLastValuePerAttributeInReverseOrder) {
    GdsBytes b;
    b.library();
    b.structure("A");
    b.empty(gr::BOUNDARY);
    b.i16(gr::LAYER, {1});
    b.i16(gr::DATATYPE, {0});
    b.xy({{0, 0}});
    b.i16(gr::PROPATTR, {1});
    b.str(gr::PROPVALUE, "AB");
    b.i16(gr::PROPATTR, {2});
    b.str(gr::PROPVALUE, "CD");
    b.i16(gr::PROPATTR, {1});
    b.str(gr::PROPVALUE, "EF");
    b.i16(gr::PROPATTR, {65535});
    b.str(gr::PROPVALUE, "odd");  // padded with a NUL already
    b.i16(gr::PROPATTR, {3});
    // An empty value still yields a stored string with one NUL, as the texts of even length do.
    // Stored values thus end in exactly one NUL whether or not the record was padded.
    b.str(gr::PROPVALUE, "");
    b.empty(gr::ENDEL);
    b.empty(gr::SREF);
    b.str(gr::SNAME, "A");
    b.xy({{0, 0}});
    b.i16(gr::PROPATTR, {5});
    b.str(gr::PROPVALUE, "ref");
    b.empty(gr::ENDEL);
    b.finish();
    Read r(b);
    ASSERT_TRUE(r.ok) << r.error.message;
    ASSERT_EQ(r.sink.areas.size(), 1u);
    using namespace std::string_literals;
    EXPECT_EQ(gds_properties(r.sink.areas[0].properties),
              (std::vector<std::string>{"3=\0"s, "65535=odd\0"s, "1=EF\0"s, "2=CD\0"s}));
    ASSERT_EQ(r.sink.placements.size(), 1u);
    EXPECT_EQ(gds_properties(r.sink.placements[0].properties), (std::vector<std::string>{"5=ref\0"s}));
    EXPECT_TRUE(r.sink.notes.empty());
}

// ---------------------------------------------------------------------------
// Units

TEST(GdsReader, UnitScaleIsExactAndAcceptedOnce) {
    // A library without structures still announces its units.
    GdsBytes b;
    b.library();
    // SPACING is a record the reader skips at library level. ENDLIB is written directly because
    // finish() would put an ENDSTR before it without an open structure.
    b.i16(gr::SPACING, {0});
    b.empty(gr::ENDLIB);
    Read r(b);
    ASSERT_TRUE(r.ok) << r.error.message;
    ASSERT_EQ(r.sink.units.size(), 1u);
    // The metre value is m / 2^56 * 16^(0x39 - 64) = m / 2^84.
    const cpp_int mantissa = real_1e_9 & ((uint64_t{1} << 56) - 1);
    Rational expected;
    ASSERT_TRUE(make_rational(mantissa * cpp_int(100000000000ll), cpp_int(1) << 84, expected, r.error, "test"));
    EXPECT_EQ(r.sink.units[0], expected);
    // The stored real only approximates 10^-9, so its exact scale is not the whole number 100. A
    // denominator of 1 would mean that the reader had rounded, and the comparison as double then
    // shows how close to 100 it lies.
    EXPECT_NE(r.sink.units[0].denominator, 1);
    EXPECT_NEAR(rational_to_double(r.sink.units[0]), 100.0, 1e-10);
}

// One database unit in metres with one grid, and whether the pair must cause the snapping note.
// The name becomes part of the test's name, so it is limited to letters, digits and underscores.
struct GridCase {
    const char* name;
    uint64_t metres;
    int64_t grid;
    bool note;
};

class GdsReaderGrid : public testing::TestWithParam<GridCase> {};

// Whichever grid is set, the read succeeds and the area arrives: a unit that does not fit the grid
// costs one note and is no error. The note comes once per file, not per vertex.
TEST_P(GdsReaderGrid, UnitsTheGridCannotHoldAddOneNote) {
    const GridCase& c = GetParam();
    GdsBytes b;
    b.library(c.metres);
    b.structure("A");
    b.boundary();
    b.finish();
    Read r(b, c.grid);
    ASSERT_TRUE(r.ok) << r.error.message;
    const std::vector<std::string> expected =
        c.note ? std::vector<std::string>{"current config.grid does not exactly support the GDSII database unit; "
                                          "polygon vertices are snapped to config.grid"}
               : std::vector<std::string>{};
    EXPECT_EQ(r.sink.notes, expected);
    EXPECT_EQ(r.sink.areas.size(), 1u);
}

// The scale is the unit times 10^11, and it should be a multiple of the grid. 10^-9 gives 100,
// which fits a grid of 100 or 50 but not 3; half a nanometre gives 50 and misses a grid of 100.
// The encoded nanometre is not exactly 10^-9, yet it must pass without a note, so tiny rounding
// errors are tolerated. A grid of 0 also gives the note.
INSTANTIATE_TEST_SUITE_P(
    Units, GdsReaderGrid,
    testing::Values(GridCase{"nanometre", real_1e_9, 100, false}, GridCase{"ten_nanometres", real_1e_8, 100, false},
                    GridCase{"half_nanometre", real_5e_10, 100, true},
                    GridCase{"tenth_nanometre", real_1e_10, 100, true},
                    GridCase{"nanometre_on_grid_50", real_1e_9, 50, false},
                    GridCase{"nanometre_on_grid_3", real_1e_9, 3, true},
                    GridCase{"exact_unit_on_grid_1", real_1, 1, false},
                    GridCase{"unusable_grid", real_1e_9, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdsReader, RefusedUnitsStopTheReadWithoutAMessage) {
    GdsBytes b;
    b.library();
    b.structure("A");
    b.finish();
    // The sink says no without writing a message. The reader must not invent one, so the handler
    // stays at level 0 and only ok shows the failure. The structure in the stream is not reached,
    // as the log with its single entry shows.
    Read r(b, 100, 1 << 20, [](RecordingSink& s) { s.accept_units = false; });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.level, 0);
    EXPECT_EQ(r.sink.log, (std::vector<std::string>{"units"}));
    // The library properties change only once the units were accepted.
    EXPECT_EQ(r.library->entries.count("kept"), 1u);
}

// ---------------------------------------------------------------------------
// Tolerated defects

struct NoteCase {
    const char* name;
    // Writes one TEXT element (ENDEL included) and returns the notes expected.
    std::function<std::vector<std::string>(GdsBytes&)> write;
    // The label expected: text, anchor, rotation, magnification, reflection, point count; none when skipped.
    std::optional<std::tuple<std::string, uint32_t, double, double, bool, size_t>> label;
};

// Has no state of its own; it exists so that the suite can take NoteCase values as parameters.
class GdsReaderLabelNotes : public testing::TestWithParam<NoteCase> {};

TEST_P(GdsReaderLabelNotes, LabelDefectsAreNotedAndTheRestIsKept) {
    const NoteCase& c = GetParam();
    GdsBytes b;
    b.library();
    b.structure("A");
    // Writes into the open structure, so it must run after structure() and before finish(). It
    // returns the notes because their byte offsets are known only once the records are written.
    const std::vector<std::string> notes = c.write(b);
    b.finish();
    Read r(b);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_EQ(r.error.level, 0);
    EXPECT_EQ(r.sink.notes, notes);
    // A case without a label expects the element to be dropped: the read still succeeds and the
    // note remains, but add_label is not called.
    if (!c.label) {
        EXPECT_TRUE(r.sink.labels.empty());
        return;
    }
    ASSERT_EQ(r.sink.labels.size(), 1u);
    const LabelEvent& l = r.sink.labels[0];
    const auto& [text, anchor, rotation, magnification, reflection, count] = *c.label;
    EXPECT_EQ(l.text, text);
    EXPECT_EQ(l.anchor, anchor);
    EXPECT_EQ(l.rotation, rotation);
    EXPECT_EQ(l.magnification, magnification);
    EXPECT_EQ(l.x_reflection, reflection);
    EXPECT_EQ(l.points.size(), count);
}

// Wraps a single message as the full list of notes, which also asserts that no other note was
// added.
std::vector<std::string> text_note(const char* record, uint64_t at, const char* where, const char* what) {
    return {message(record, at, where, what)};
}

INSTANTIATE_TEST_SUITE_P(
    Notes, GdsReaderLabelNotes,
    testing::Values(
        NoteCase{"no_string",
                 [](GdsBytes& b) {
                     const uint64_t at = b.text_start();
                     b.empty(gr::ENDEL);
                     return text_note("TEXT", at, "TEXT", "element without a STRING was kept empty");
                 },
                 std::tuple{"", 0u, 0.0, 1.0, false, 1u}},
        NoteCase{"no_layer_skipped",
                 [](GdsBytes& b) {
                     // TEXT without a LAYER. For a boundary this would be fatal, but a label is
                     // skipped with a note, and the note refers to the start record because the
                     // lack shows only at the end of the element.
                     const uint64_t at = b.empty(gr::TEXT);
                     b.i16(gr::TEXTTYPE, {5});
                     b.xy({{0, 0}});
                     b.str(gr::STRING, "x");
                     b.empty(gr::ENDEL);
                     return text_note("TEXT", at, "element", "label without a layer, type, or position was skipped");
                 },
                 std::nullopt},
        NoteCase{"node_without_points_skipped",
                 [](GdsBytes& b) {
                     const uint64_t at = b.empty(gr::NODE);
                     b.i16(gr::LAYER, {1});
                     b.i16(gr::NODETYPE, {0});
                     b.empty(gr::ENDEL);
                     return text_note("NODE", at, "element", "label without a layer, type, or position was skipped");
                 },
                 std::nullopt},
        NoteCase{"several_points",
                 [](GdsBytes& b) {
                     // text_start() ends with an XY record, so this one is adjacent and adds a
                     // second point. The sink gets one event with two points, not two events.
                     const uint64_t at = b.text_start();
                     b.xy({{1, 1}});
                     b.str(gr::STRING, "x");
                     b.empty(gr::ENDEL);
                     return text_note("TEXT", at, "TEXT", "element with several points became one label per point");
                 },
                 std::tuple{"x", 0u, 0.0, 1.0, false, 2u}},
        NoteCase{"presentation_clamped",
                 [](GdsBytes& b) {
                     b.text_start();
                     // The low four bits 1111 put 3 into both the horizontal and the vertical
                     // subfield, where only 0 to 2 are valid. The label is kept with anchor 0.
                     const uint64_t at = b.i16(gr::PRESENTATION, {0x000F}, gr::BIT_ARRAY);
                     b.str(gr::STRING, "x");
                     b.empty(gr::ENDEL);
                     return text_note("PRESENTATION", at, "TEXT",
                                      "out-of-range presentation anchor subfield was clamped");
                 },
                 std::tuple{"x", 0u, 0.0, 1.0, false, 1u}},
        NoteCase{"presentation_font_ignored",
                 [](GdsBytes& b) {
                     b.text_start();
                     // 0x39 is 11 1001 in binary. The upper two bits select a font and are dropped
                     // without a note; the lower four give 9, which is vertical 2 and horizontal
                     // 1.
                     b.i16(gr::PRESENTATION, {0x0039}, gr::BIT_ARRAY);
                     b.str(gr::STRING, "x");
                     b.empty(gr::ENDEL);
                     return std::vector<std::string>{};
                 },
                 std::tuple{"x", 9u, 0.0, 1.0, false, 1u}},
        NoteCase{"presentation_not_bit_array",
                 [](GdsBytes& b) {
                     b.text_start();
                     // The payload is right but the record is marked as a plain integer. The
                     // reader notes the type and uses the value anyway, so the anchor is 4.
                     const uint64_t at = b.i16(gr::PRESENTATION, {0x0004});
                     b.str(gr::STRING, "x");
                     b.empty(gr::ENDEL);
                     return text_note("PRESENTATION", at, "TEXT", "PRESENTATION record is not a bit array");
                 },
                 std::tuple{"x", 4u, 0.0, 1.0, false, 1u}},
        NoteCase{"presentation_twice_and_wrong_size",
                 [](GdsBytes& b) {
                     b.text_start();
                     // The first record wins with anchor 1. The second is a duplicate and the
                     // third has two values instead of one; both give the same note text, so they
                     // share one note that counts 2 and names the offset of the second.
                     b.i16(gr::PRESENTATION, {0x0001}, gr::BIT_ARRAY);
                     const uint64_t at = b.i16(gr::PRESENTATION, {0x0002}, gr::BIT_ARRAY);
                     b.i16(gr::PRESENTATION, {0, 0});
                     b.str(gr::STRING, "x");
                     b.empty(gr::ENDEL);
                     return std::vector<std::string>{
                         message("PRESENTATION", at, "TEXT", "unusable PRESENTATION record was ignored") +
                         " (2 occurrences)"};
                 },
                 std::tuple{"x", 1u, 0.0, 1.0, false, 1u}},
        NoteCase{"strans_not_bit_array_still_used",
                 [](GdsBytes& b) {
                     // The STRANS note stands before the TEXT note because notes are sorted by
                     // their text after the position, and "S" sorts before the "e" of "element",
                     // not because of the order in the file. The value 0x8000 is still used, so
                     // the label is reflected.
                     const uint64_t start = b.text_start();
                     const uint64_t at = b.i16(gr::STRANS, {-32768});
                     b.empty(gr::ENDEL);
                     return std::vector<std::string>{
                         message("STRANS", at, "TEXT", "STRANS record is not a bit array"),
                         message("TEXT", start, "TEXT", "element without a STRING was kept empty")};
                 },
                 std::tuple{"", 0u, 0.0, 1.0, true, 1u}},
        NoteCase{"strans_twice",
                 [](GdsBytes& b) {
                     b.text_start();
                     b.str(gr::STRING, "x");
                     // The first STRANS carries no flags and still counts as given. The second
                     // one, with the reflection bit, is ignored, so the label stays unreflected.
                     b.i16(gr::STRANS, {0}, gr::BIT_ARRAY);
                     const uint64_t at = b.i16(gr::STRANS, {-32768}, gr::BIT_ARRAY);
                     b.empty(gr::ENDEL);
                     return text_note("STRANS", at, "TEXT", "unusable STRANS record was ignored");
                 },
                 std::tuple{"x", 0u, 0.0, 1.0, false, 1u}},
        NoteCase{"nonpositive_magnification",
                 [](GdsBytes& b) {
                     b.text_start();
                     b.str(gr::STRING, "x");
                     // Zero and -1 are both rejected under one note text, so the note counts 2 and
                     // points to the zero. The label falls back to magnification 1. In a reference
                     // the same values end the read.
                     const uint64_t zero = b.real(gr::MAG, {0});
                     b.real(gr::MAG, {real_minus_1});
                     b.empty(gr::ENDEL);
                     return std::vector<std::string>{
                         message("MAG", zero, "TEXT", "nonpositive magnification was ignored") + " (2 occurrences)"};
                 },
                 std::tuple{"x", 0u, 0.0, 1.0, false, 1u}},
        NoteCase{"undecodable_and_unusable_transforms",
                 [](GdsBytes& b) {
                     b.text_start();
                     b.str(gr::STRING, "x");
                     // An angle that cannot be decoded does not use up the element's one ANGLE, so
                     // the 90 that follows is accepted. The 45 is then a duplicate, and it shares
                     // its note with the MAG of two reals, hence two occurrences. The
                     // magnification stays 1.
                     const uint64_t bad = b.real(gr::ANGLE, {real_unnormalized});
                     b.real(gr::ANGLE, {real_90});
                     const uint64_t twice = b.real(gr::ANGLE, {real_45});
                     b.real(gr::MAG, {real_2, real_2});
                     b.empty(gr::ENDEL);
                     return std::vector<std::string>{
                         message("ANGLE", bad, "TEXT", "undecodable transform record was ignored"),
                         message("ANGLE", twice, "TEXT", "unusable transform record was ignored") +
                             " (2 occurrences)"};
                 },
                 std::tuple{"x", 0u, 90.0, 1.0, false, 1u}},
        NoteCase{"strings",
                 [](GdsBytes& b) {
                     b.text_start();
                     // Readable characters under a wrong data type are noted and used, so the text
                     // is "ab". That also makes the next STRING a duplicate, which is dropped.
                     const uint64_t wrong_type = b.str(gr::STRING, "ab", gr::INT16);
                     const uint64_t twice = b.str(gr::STRING, "cd");
                     // Path records mean nothing to a TEXT and pass silently.
                     b.i32(gr::WIDTH, {5});
                     b.i16(gr::PATHTYPE, {9});
                     b.empty(gr::ENDEL);
                     return std::vector<std::string>{
                         message("STRING", wrong_type, "TEXT", "STRING record is not an ASCII string"),
                         message("STRING", twice, "TEXT", "duplicate STRING record was ignored")};
                 },
                 std::tuple{"ab", 0u, 0.0, 1.0, false, 1u}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdsReader, NotesAreCountedSortedAndGivenAfterTheLibrary) {
    GdsBytes b;
    b.i16(gr::HEADER, {600});
    b.i16(gr::BGNLIB, std::vector<int>(12, 0));
    // Records that do not affect geometry are placed at four levels: between BGNLIB and LIBNAME,
    // between LIBNAME and UNITS, after UNITS, and inside the structure. They must neither break
    // the required order of the library records nor end the read.
    b.i16(gr::LIBDIRSIZE, {1});
    b.str(gr::LIBNAME, "L");
    b.i16(gr::FORMAT, {0});
    b.real(gr::UNITS, {real_1e_3, real_1e_9});
    b.i16(gr::SPACING, {0});
    b.structure("A");
    b.i16(gr::SPACING, {0});
    uint64_t first_width = 0;
    for (int i = 0; i < 5; ++i) {
        b.empty(gr::BOUNDARY);
        b.i16(gr::LAYER, {1});
        // WIDTH in a BOUNDARY repeats in five elements. Only the first offset is kept, since the
        // note names the first occurrence and adds the count.
        const uint64_t at = b.i32(gr::WIDTH, {5});
        if (i == 0) first_width = at;
        b.i16(gr::DATATYPE, {0});
        b.xy({{0, 0}});
        b.i16(gr::ELFLAGS, {0});
        b.empty(gr::ENDEL);
    }
    b.empty(gr::BOUNDARY);
    b.i16(gr::LAYER, {1});
    b.i16(gr::DATATYPE, {0});
    b.xy({{0, 0}});
    // From here on this one boundary collects the records that are foreign to it, each with its
    // own note text. The area is still delivered, which is why six areas are expected.
    const uint64_t pathtype = b.i16(gr::PATHTYPE, {0});
    const uint64_t strans = b.i16(gr::STRANS, {0x0004}, gr::BIT_ARRAY);
    const uint64_t mag = b.real(gr::MAG, {real_2});
    const uint64_t string = b.str(gr::STRING, "s");
    const uint64_t presentation = b.i16(gr::PRESENTATION, {1}, gr::BIT_ARRAY);
    // The attribute has the wrong integer size and is ignored, so no attribute is pending when the
    // PROPVALUE comes, and that is unusable in turn. The valid PROPATTR 2 after it gets no value
    // before ENDEL, so that note names the ENDEL record.
    const uint64_t bad_attr = b.i32(gr::PROPATTR, {1});
    const uint64_t bad_value = b.str(gr::PROPVALUE, "lonely");
    b.i16(gr::PROPATTR, {2});
    const uint64_t endel = b.empty(gr::ENDEL);
    b.empty(gr::SREF);
    b.str(gr::SNAME, "A");
    b.i16(gr::PROPATTR, {3});
    // Attribute 3 still waits for its value when attribute 4 arrives. The 3 is dropped, and the
    // note names the second PROPATTR, the record at which the lack shows. Only 4 ends up in the
    // properties.
    const uint64_t second_attr = b.i16(gr::PROPATTR, {4});
    b.str(gr::PROPVALUE, "four");
    // The absolute rotation bit in a reference triggers the summary note. The 0x0004 in the
    // boundary above does not, as STRANS there is ignored as a whole.
    b.i16(gr::STRANS, {0x0002}, gr::BIT_ARRAY);
    b.xy({{0, 0}});
    b.empty(gr::ENDEL);
    b.empty(gr::ENDSTR);
    b.empty(gr::ENDLIB);

    Read r(b);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_EQ(r.error.level, 0);
    EXPECT_EQ(r.sink.areas.size(), 6u);
    ASSERT_EQ(r.sink.placements.size(), 1u);
    using namespace std::string_literals;
    EXPECT_EQ(gds_properties(r.sink.placements[0].properties), (std::vector<std::string>{"4=four\0"s}));
    // The two summaries come first: the absolute flags, then the neutral records with their counts
    // in ascending record code. The positioned notes follow, ordered by the bytes of their text
    // without the position, which puts the texts starting with a capital before "transform" and
    // "unusable".
    EXPECT_EQ(r.sink.notes,
              (std::vector<std::string>{
                  "absolute GDSII magnification/rotation flags were ignored",
                  "ignored geometry-neutral GDSII records: SPACING=2 ELFLAGS=5 FORMAT=1 LIBDIRSIZE=1",
                  message("PATHTYPE", pathtype, "element", "PATHTYPE record outside PATH was ignored"),
                  message("PROPATTR", second_attr, "current element", "PROPATTR not followed by PROPVALUE was dropped"),
                  message("ENDEL", endel, "current element", "PROPATTR without a PROPVALUE was dropped"),
                  message("STRANS", strans, "element", "STRANS record outside a reference or TEXT was ignored"),
                  message("STRING", string, "element", "STRING record outside TEXT was ignored"),
                  message("WIDTH", first_width, "element", "WIDTH record outside PATH was ignored") +
                      " (5 occurrences)",
                  message("MAG", mag, "element", "transform record outside a reference or TEXT was ignored"),
                  message("PRESENTATION", presentation, "TEXT", "unusable PRESENTATION record was ignored"),
                  message("PROPATTR", bad_attr, "current element", "unusable PROPATTR record was ignored"),
                  message("PROPVALUE", bad_value, "current element", "unusable PROPVALUE record was ignored"),
              }));
}

TEST(GdsReader, ZeroPaddingAfterTheLibraryPassesAndAFurtherLibraryIsNoted) {
    GdsBytes first;
    first.library();
    first.structure("A");
    first.boundary();
    first.finish();
    // The offset just after ENDLIB, from which the scanned range is counted. The first library
    // takes 160 bytes here, well inside its first tape block.
    const size_t end = first.bytes.size();
    GdsBytes further;
    further.library();
    further.structure("B");
    further.boundary();
    further.finish();
    // Rounds up to the next multiple of 2048: for an end of 160, (160 + 2047) / 2048 is 1, so the
    // block ends at 2048. An end already on a boundary would stay where it is.
    const size_t block_end = (end + 2047) / 2048 * 2048;

    // What follows ENDLIB, and the offset of the byte the note names (0:
    // no note). Only the two tape blocks after ENDLIB are looked at.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> append;
        size_t noted;
    };
    // The returned function copies both the count and the tail, because it is stored in the table
    // and called after these parameters are gone. It first grows the stream with zeros and then
    // appends the tail.
    auto zeros_then = [&](size_t zeros, const std::vector<uint8_t>& tail) {
        return [=](std::vector<uint8_t>& bytes) {
            bytes.resize(bytes.size() + zeros, 0);
            bytes.insert(bytes.end(), tail.begin(), tail.end());
        };
    };
    // The scan covers 4096 bytes after ENDLIB. A byte at end + 4095 is therefore the last to be
    // noticed, and one at end + 4096 the first to go unseen. Zero can stand for "no note" because
    // a noted offset lies past the first library and is never 0.
    const std::vector<Case> cases = {
        {"zeros far past the tape blocks", zeros_then(100000, {}), 0},
        // The HEADER's length field begins with a zero byte.
        {"a library right after", zeros_then(0, further.bytes), end + 1},
        {"a library after the tape block", zeros_then(block_end - end, further.bytes), block_end + 1},
        {"the last byte looked at", zeros_then(4095, {7}), end + 4095},
        {"the first byte not looked at", zeros_then(4096, {7, 7}), 0},
        {"a library beyond the tape blocks", zeros_then(5000, further.bytes), 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = first.bytes;
        c.append(bytes);
        // Small source reads put the scan's chunk edges everywhere.
        for (size_t chunk : {size_t{3}, size_t{4096}, size_t{1} << 20}) {
            ErrorHandler error;
            RecordingSink sink(error);
            auto library = std::make_shared<Properties>();
            ByteSource input(bytes, chunk);
            ASSERT_TRUE(read_gdsii(input, file_name, library, sink, error, 100)) << c.name << ": " << error.message;
            // Only the cell of the first library may arrive, even where a complete second library
            // follows directly.
            EXPECT_EQ(sink.cells, (std::vector<std::string>{"A"})) << c.name;
            const std::vector<std::string> expected =
                c.noted ? std::vector<std::string>{"t.gds: nonzero trailing tape data at byte " +
                                                   std::to_string(c.noted) +
                                                   " was ignored; only the first library was read"}
                        : std::vector<std::string>{};
            EXPECT_EQ(sink.notes, expected) << c.name << ", chunk " << chunk;
            // The reader must stop fetching at the end of the second block. This keeps the cost
            // small for a file with a long tail and must hold whatever size the source reads in.
            EXPECT_LE(input.position, end + 4096) << c.name << ", chunk " << chunk;
        }
    }
}

// ---------------------------------------------------------------------------
// Errors

struct ErrorCase {
    const char* name;
    // Writes a file that fails and returns the message expected.
    std::function<std::string(GdsBytes&)> write;
};

class GdsReaderErrors : public testing::TestWithParam<ErrorCase> {};

// The message is compared whole, so file, record, offset, place and text must all match. No
// finish() is added: most cases end with the faulty record, so a reader that overlooked it would
// fail later with a truncated header and a different message.
TEST_P(GdsReaderErrors, DefectsEndTheReadWithAPositionedMessage) {
    GdsBytes b;
    const std::string expected = GetParam().write(b);
    Read r(b);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.level, ErrorHandler::error_level);
    EXPECT_EQ(r.error.message, expected);
}

// A structure "A" is open and an element of `code` has begun at the returned offset.
uint64_t open_element(GdsBytes& b, uint8_t code) {
    // The library and structure take 96 bytes in front of the element, and the offset returned
    // accounts for them. Neither the element nor the structure is closed, so the caller decides
    // how the stream goes on.
    b.library();
    b.structure("A");
    return b.empty(code);
}

// For defects that one record shows by itself. The body writes the records and returns the offset
// of the faulty one, after which the stream ends. The error must therefore be raised at that
// record, before ENDEL is looked for.
std::string in_element(GdsBytes& b, uint8_t code, const std::function<uint64_t(GdsBytes&)>& body, const char* record,
                       const char* where, const char* what) {
    open_element(b, code);
    return message(record, body(b), where, what);
}

// For defects that show only when the element is complete, such as a missing field or an open
// ring. ENDEL is written here, the check runs on it, and the message names the element's start
// record instead of the last one read.
std::string at_start(GdsBytes& b, uint8_t code, const std::function<void(GdsBytes&)>& body, const char* where,
                     const char* what) {
    const uint64_t start = open_element(b, code);
    body(b);
    b.empty(gr::ENDEL);
    return message(gdsii_record_name(code).c_str(), start, where, what);
}

// The two tags that area and path elements need, so that a case can lack or break something else.
// A BOX has to pass BOXTYPE, since DATATYPE would be rejected there.
void layer_type(GdsBytes& b, uint8_t type_code = gr::DATATYPE) {
    b.i16(gr::LAYER, {1});
    b.i16(type_code, {0});
}

// Errors in the four header bytes have their own form, without a record name or place: when the
// header cannot be read or is invalid, the code in it cannot be relied on.
std::string header_error(uint64_t at, const char* what) {
    return file_name + ": GDSII record header at byte " + std::to_string(at) + ": " + what;
}

// These cases follow the order of the file format: the opening records, the library level, the
// structure level, and last the bare record framing.
INSTANTIATE_TEST_SUITE_P(
    Framing, GdsReaderErrors,
    testing::Values(
        ErrorCase{"empty_file", [](GdsBytes&) { return header_error(0, "truncated input"); }},
        ErrorCase{"expected_header",
                  [](GdsBytes& b) {
                      b.i16(gr::BGNLIB, std::vector<int>(12, 0));
                      return message("BGNLIB", 0, "library", "expected HEADER");
                  }},
        ErrorCase{"header_of_wrong_size",
                  [](GdsBytes& b) {
                      // The record is written while the arguments of message() are evaluated, and
                      // its offset goes straight into the expected text. HEADER must hold exactly
                      // one integer; two are rejected as if the record were missing.
                      return message("HEADER", b.i16(gr::HEADER, {600, 0}), "library", "expected HEADER");
                  }},
        ErrorCase{"expected_bgnlib",
                  [](GdsBytes& b) {
                      b.i16(gr::HEADER, {600});
                      return message("LIBNAME", b.str(gr::LIBNAME, "L"), "library", "expected BGNLIB");
                  }},
        ErrorCase{"short_bgnlib",
                  [](GdsBytes& b) {
                      b.i16(gr::HEADER, {600});
                      return message("BGNLIB", b.i16(gr::BGNLIB, std::vector<int>(11, 0)), "library",
                                     "expected BGNLIB");
                  }},
        ErrorCase{"expected_libname",
                  [](GdsBytes& b) {
                      b.i16(gr::HEADER, {600});
                      b.i16(gr::BGNLIB, std::vector<int>(12, 0));
                      // SRFNAME is allowed between BGNLIB and LIBNAME and is passed over. The
                      // error must therefore name the UNITS record after it, the first one that
                      // does not fit. MASK plays the same part before UNITS further down.
                      b.i16(gr::SRFNAME, {0});
                      return message("UNITS", b.real(gr::UNITS, {real_1e_3, real_1e_9}), "library",
                                     "expected LIBNAME");
                  }},
        ErrorCase{"libname_not_a_string",
                  [](GdsBytes& b) {
                      b.i16(gr::HEADER, {600});
                      b.i16(gr::BGNLIB, std::vector<int>(12, 0));
                      return message("LIBNAME", b.i16(gr::LIBNAME, {1}), "library", "expected LIBNAME");
                  }},
        ErrorCase{"expected_units",
                  [](GdsBytes& b) {
                      b.i16(gr::HEADER, {600});
                      b.i16(gr::BGNLIB, std::vector<int>(12, 0));
                      b.str(gr::LIBNAME, "L");
                      b.i16(gr::MASK, {0});
                      return message("BGNSTR", b.i16(gr::BGNSTR, std::vector<int>(12, 0)), "library",
                                     "expected UNITS");
                  }},
        ErrorCase{"units_of_wrong_size",
                  [](GdsBytes& b) {
                      b.i16(gr::HEADER, {600});
                      b.i16(gr::BGNLIB, std::vector<int>(12, 0));
                      b.str(gr::LIBNAME, "L");
                      return message("UNITS", b.real(gr::UNITS, {real_1e_3}), "library", "expected UNITS");
                  }},
        ErrorCase{"invalid_bgnstr",
                  [](GdsBytes& b) {
                      b.library();
                      return message("BGNSTR", b.i16(gr::BGNSTR, {1, 2}), "library", "invalid BGNSTR");
                  }},
        ErrorCase{"invalid_endlib",
                  [](GdsBytes& b) {
                      b.library();
                      return message("ENDLIB", b.i16(gr::ENDLIB, {0}), "library", "invalid ENDLIB");
                  }},
        ErrorCase{"element_in_library",
                  [](GdsBytes& b) {
                      b.library();
                      return message("BOUNDARY", b.empty(gr::BOUNDARY), "library/cell", "unexpected library record");
                  }},
        ErrorCase{"unknown_code_in_library",
                  [](GdsBytes& b) {
                      b.library();
                      return message("0x3c", b.empty(60), "library/cell", "unexpected library record");
                  }},
        ErrorCase{"expected_strname",
                  [](GdsBytes& b) {
                      b.library();
                      b.i16(gr::BGNSTR, std::vector<int>(12, 0));
                      return message("BOUNDARY", b.empty(gr::BOUNDARY), "structure", "expected STRNAME");
                  }},
        ErrorCase{"strname_not_a_string",
                  [](GdsBytes& b) {
                      b.library();
                      b.i16(gr::BGNSTR, std::vector<int>(12, 0));
                      return message("STRNAME", b.i32(gr::STRNAME, {1}), "structure", "expected STRNAME");
                  }},
        ErrorCase{"invalid_endstr",
                  [](GdsBytes& b) {
                      b.library();
                      b.structure("A");
                      return message("ENDSTR", b.i16(gr::ENDSTR, {0}), "structure", "invalid ENDSTR");
                  }},
        ErrorCase{"element_start_with_payload",
                  [](GdsBytes& b) {
                      b.library();
                      b.structure("A");
                      return message("PATH", b.i16(gr::PATH, {0}), "structure",
                                     "element-start record must have no payload");
                  }},
        ErrorCase{"element_record_outside_element",
                  [](GdsBytes& b) {
                      b.library();
                      b.structure("A");
                      return message("LAYER", b.i16(gr::LAYER, {1}), "library/cell",
                                     "unexpected or geometry-bearing record");
                  }},
        ErrorCase{"endlib_inside_structure",
                  [](GdsBytes& b) {
                      b.library();
                      b.structure("A");
                      return message("ENDLIB", b.empty(gr::ENDLIB), "library/cell",
                                     "unexpected or geometry-bearing record");
                  }},
        ErrorCase{"missing_endlib",
                  [](GdsBytes& b) {
                      b.library();
                      b.structure("A");
                      b.empty(gr::ENDSTR);
                      // After ENDSTR the reader wants another record, finds no bytes and reports
                      // the header it could not read. Its offset is the length of the file,
                      // because the next record would have begun there.
                      return header_error(b.bytes.size(), "truncated input");
                  }},
        ErrorCase{"odd_record_length",
                  [](GdsBytes& b) {
                      b.library();
                      // Calls raw() because record() derives a correct length. The 5 is above the
                      // minimum of 4 but odd, and record lengths must be even; the next case uses
                      // 2, which is even but shorter than the header.
                      return header_error(b.raw(5, gr::BGNSTR, gr::INT16, {0, 0}), "invalid record length");
                  }},
        ErrorCase{"record_length_below_header",
                  [](GdsBytes& b) {
                      b.library();
                      return header_error(b.raw(2, gr::BGNSTR, gr::INT16, {}), "invalid record length");
                  }},
        ErrorCase{"unknown_data_type",
                  [](GdsBytes& b) {
                      b.library();
                      return header_error(b.record(gr::BGNSTR, 7, {0, 0}), "invalid data type or payload size");
                  }},
        ErrorCase{"xy_payload_not_of_whole_integers",
                  [](GdsBytes& b) {
                      open_element(b, gr::BOUNDARY);
                      // Six bytes make an even, valid record length but one and a half 32-bit
                      // integers. This is caught while framing, so the message is about the header
                      // and not about XY.
                      return header_error(b.record(gr::XY, gr::INT32, {0, 0, 0, 0, 0, 0}),
                                          "invalid data type or payload size");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    UnitsRecord, GdsReaderErrors,
    testing::Values(
        ErrorCase{"zero_metres",
                  [](GdsBytes& b) {
                      b.library(0);
                      // UNITS starts at 6 + 28 + 8 = 42 bytes, after HEADER, BGNLIB and the padded
                      // LIBNAME. A change to the records written by library() moves this number.
                      return message("UNITS", 42, "library UNITS", "units must be positive");
                  }},
        ErrorCase{"negative_user_unit",
                  [](GdsBytes& b) {
                      b.library(real_1e_9, real_minus_1);
                      return message("UNITS", 42, "library UNITS", "units must be positive");
                  }},
        ErrorCase{"signed_zero_user_unit",
                  [](GdsBytes& b) {
                      b.library(real_negative_zero);
                      return message("UNITS", 42, "library UNITS", "units must be positive");
                  }},
        ErrorCase{"unnormalized_user_unit",
                  [](GdsBytes& b) {
                      b.library(real_1e_9, real_unnormalized);
                      // The byte 0 in the inner message counts from the start of the record's
                      // payload, and the user unit is the first real there. The outer part gives
                      // the position in the file.
                      return message("UNITS", 42, "library UNITS", "GDSII real at byte 0: unnormalized mantissa");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// These defects are detected while the element is being read. The place in the message depends on
// the record and not on the element it stands in: a BGNEXTN inside a BOUNDARY is reported in
// "PATH".
INSTANTIATE_TEST_SUITE_P(
    ElementRecords, GdsReaderErrors,
    testing::Values(
        ErrorCase{"late_xy",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY,
                          [](GdsBytes& e) {
                              // A PROPATTR between two XY records ends the coordinate run, so the
                              // second XY is an error even though its point would be valid.
                              // Directly adjacent records would have been joined.
                              e.xy({{0, 0}});
                              e.i16(gr::PROPATTR, {1});
                              return e.xy({{0, 0}});
                          },
                          "XY", "current element", "late XY record is not adjacent to the coordinate sequence");
                  }},
        // The type and layer records between coordinate records close the
        // run as any other record does.
        ErrorCase{"late_xy_after_type",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY,
                          [](GdsBytes& e) {
                              e.xy({{0, 0}});
                              e.i16(gr::DATATYPE, {1});
                              return e.xy({{0, 0}});
                          },
                          "XY", "current element", "late XY record is not adjacent to the coordinate sequence");
                  }},
        ErrorCase{"late_xy_after_layer",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::PATH,
                          [](GdsBytes& e) {
                              e.xy({{0, 0}, {5, 0}});
                              e.i16(gr::LAYER, {1});
                              return e.xy({{9, 0}});
                          },
                          "XY", "current element", "late XY record is not adjacent to the coordinate sequence");
                  }},
        ErrorCase{"xy_odd_integer_count",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::PATH, [](GdsBytes& e) { return e.i32(gr::XY, {1, 2, 3}); }, "XY", "current element",
                          "XY must contain 1 to 8191 complete coordinate pairs");
                  }},
        ErrorCase{"xy_empty",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::PATH, [](GdsBytes& e) { return e.record(gr::XY, gr::INT32); }, "XY",
                          "current element", "XY must contain 1 to 8191 complete coordinate pairs");
                  }},
        ErrorCase{"xy_of_short_integers",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::PATH, [](GdsBytes& e) { return e.i16(gr::XY, {0, 0, 0, 0}); }, "XY",
                          "current element", "XY must contain 1 to 8191 complete coordinate pairs");
                  }},
        ErrorCase{"layer_as_bit_array",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY, [](GdsBytes& e) { return e.i16(gr::LAYER, {1}, gr::BIT_ARRAY); }, "LAYER",
                          "current element", "tag record must use a 2-byte or 4-byte integer");
                  }},
        ErrorCase{"datatype_of_two_integers",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::SREF, [](GdsBytes& e) { return e.i32(gr::DATATYPE, {1, 2}); }, "DATATYPE",
                          "current element", "tag record must use a 2-byte or 4-byte integer");
                  }},
        ErrorCase{"duplicate_layer",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::TEXT,
                          [](GdsBytes& e) {
                              e.i16(gr::LAYER, {1});
                              // The second LAYER has the same value in the four-byte form. Neither
                              // the equal value nor the other width makes it acceptable.
                              return e.i32(gr::LAYER, {1});
                          },
                          "LAYER", "current element", "duplicate LAYER");
                  }},
        ErrorCase{"foreign_type_record",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY, [](GdsBytes& e) { return e.i16(gr::TEXTTYPE, {1}); }, "TEXTTYPE",
                          "current element", "unexpected or duplicate element type record");
                  }},
        ErrorCase{"datatype_in_box",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOX, [](GdsBytes& e) { return e.i16(gr::DATATYPE, {1}); }, "DATATYPE",
                          "current element", "unexpected or duplicate element type record");
                  }},
        ErrorCase{"second_nodetype",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::TEXTNODE,
                          [](GdsBytes& e) {
                              e.i16(gr::NODETYPE, {1});
                              return e.i16(gr::NODETYPE, {1});
                          },
                          "NODETYPE", "current element", "unexpected or duplicate element type record");
                  }},
        ErrorCase{"width_of_short_integer",
                  [](GdsBytes& b) {
                      // Two short integers fill the same four bytes as the one long integer WIDTH
                      // needs. The record fails because of its data type, so a check of the
                      // payload size alone would miss it.
                      return in_element(
                          b, gr::PATH, [](GdsBytes& e) { return e.i16(gr::WIDTH, {1, 2}); }, "WIDTH", "PATH",
                          "invalid WIDTH");
                  }},
        ErrorCase{"second_width",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::PATH,
                          [](GdsBytes& e) {
                              e.i32(gr::WIDTH, {1});
                              return e.i32(gr::WIDTH, {1});
                          },
                          "WIDTH", "PATH", "invalid WIDTH");
                  }},
        ErrorCase{"pathtype_of_long_integer",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::PATH, [](GdsBytes& e) { return e.i32(gr::PATHTYPE, {0}); }, "PATHTYPE", "PATH",
                          "invalid PATHTYPE");
                  }},
        ErrorCase{"pathtype_3",
                  [](GdsBytes& b) {
                      // The record itself is well formed, so the message speaks of an unsupported
                      // type and not of an invalid PATHTYPE. Types 0, 1, 2 and 4 are accepted in
                      // the tests above.
                      return in_element(
                          b, gr::PATH, [](GdsBytes& e) { return e.i16(gr::PATHTYPE, {3}); }, "PATHTYPE", "PATH",
                          "unsupported PATHTYPE");
                  }},
        ErrorCase{"extension_outside_path",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY, [](GdsBytes& e) { return e.i32(gr::BGNEXTN, {1}); }, "BGNEXTN", "PATH",
                          "invalid path extension");
                  }},
        ErrorCase{"second_end_extension",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::PATH,
                          [](GdsBytes& e) {
                              e.i32(gr::ENDEXTN, {1});
                              return e.i32(gr::ENDEXTN, {1});
                          },
                          "ENDEXTN", "PATH", "invalid path extension");
                  }},
        ErrorCase{"sname_outside_reference",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::TEXT, [](GdsBytes& e) { return e.str(gr::SNAME, "A"); }, "SNAME", "reference",
                          "invalid SNAME");
                  }},
        ErrorCase{"second_sname",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::AREF,
                          [](GdsBytes& e) {
                              e.str(gr::SNAME, "A");
                              return e.str(gr::SNAME, "B");
                          },
                          "SNAME", "reference", "invalid SNAME");
                  }},
        ErrorCase{"colrow_in_sref",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::SREF, [](GdsBytes& e) { return e.i16(gr::COLROW, {1, 1}); }, "COLROW", "AREF",
                          "invalid COLROW");
                  }},
        ErrorCase{"colrow_zero_columns",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::AREF, [](GdsBytes& e) { return e.i16(gr::COLROW, {0, 2}); }, "COLROW", "AREF",
                          "columns and rows must be positive");
                  }},
        ErrorCase{"colrow_zero_rows",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::AREF, [](GdsBytes& e) { return e.i16(gr::COLROW, {2, 0}); }, "COLROW", "AREF",
                          "columns and rows must be positive");
                  }},
        ErrorCase{"strans_not_bit_array_in_reference",
                  [](GdsBytes& b) {
                      // A STRANS that is not marked as a bit array is only noted in a TEXT but
                      // ends the read in a reference, where a misread transform would move
                      // geometry. The same split holds for MAG and ANGLE in the cases that follow.
                      return in_element(
                          b, gr::SREF, [](GdsBytes& e) { return e.i16(gr::STRANS, {0}); }, "STRANS", "transform",
                          "invalid STRANS");
                  }},
        ErrorCase{"mag_of_two_reals_in_reference",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::AREF, [](GdsBytes& e) { return e.real(gr::MAG, {real_1, real_1}); }, "MAG",
                          "transform", "invalid real transform");
                  }},
        ErrorCase{"second_angle_in_reference",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::SREF,
                          [](GdsBytes& e) {
                              e.real(gr::ANGLE, {real_90});
                              return e.real(gr::ANGLE, {real_90});
                          },
                          "ANGLE", "transform", "invalid real transform");
                  }},
        ErrorCase{"undecodable_angle_in_reference",
                  [](GdsBytes& b) {
                      // In a TEXT this angle is skipped with a note. Here the decoder's own
                      // message is passed on, with byte 0 again counted inside the record.
                      return in_element(
                          b, gr::SREF, [](GdsBytes& e) { return e.real(gr::ANGLE, {real_unnormalized}); }, "ANGLE",
                          "transform", "GDSII real at byte 0: unnormalized mantissa");
                  }},
        ErrorCase{"zero_magnification",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::SREF, [](GdsBytes& e) { return e.real(gr::MAG, {0}); }, "MAG", "transform",
                          "magnification must be positive");
                  }},
        ErrorCase{"negative_magnification",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::AREF, [](GdsBytes& e) { return e.real(gr::MAG, {real_minus_1}); }, "MAG",
                          "transform", "magnification must be positive");
                  }},
        ErrorCase{"unknown_code_in_element",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY, [](GdsBytes& e) { return e.i16(60, {0}); }, "0x3c", "current element",
                          "unknown or invalid geometry-bearing record");
                  }},
        ErrorCase{"element_start_in_element",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY, [](GdsBytes& e) { return e.empty(gr::PATH); }, "PATH", "current element",
                          "unknown or invalid geometry-bearing record");
                  }},
        ErrorCase{"endstr_in_element",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::TEXT, [](GdsBytes& e) { return e.empty(gr::ENDSTR); }, "ENDSTR", "current element",
                          "unknown or invalid geometry-bearing record");
                  }},
        ErrorCase{"invalid_endel",
                  [](GdsBytes& b) {
                      return in_element(
                          b, gr::BOUNDARY, [](GdsBytes& e) { return e.i16(gr::ENDEL, {0}); }, "ENDEL",
                          "current element", "invalid ENDEL");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// These elements consist of valid records and fail as a whole at ENDEL. Missing fields are
// reported in "element", while checks of the contents name the kind of element they belong to.
INSTANTIATE_TEST_SUITE_P(
    ElementChecks, GdsReaderErrors,
    testing::Values(
        ErrorCase{"sref_without_name",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::SREF, [](GdsBytes& e) { e.xy({{0, 0}}); }, "element",
                          "missing required element field");
                  }},
        ErrorCase{"sref_without_points",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::SREF, [](GdsBytes& e) { e.str(gr::SNAME, "A"); }, "element",
                          "missing required element field");
                  }},
        ErrorCase{"aref_without_colrow",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::AREF,
                          [](GdsBytes& e) {
                              e.str(gr::SNAME, "A");
                              // Three control points are what an AREF needs, so COLROW is the only
                              // thing missing and the error cannot come from the point count.
                              e.xy({{0, 0}, {1, 0}, {0, 1}});
                          },
                          "element", "missing required element field");
                  }},
        ErrorCase{"boundary_without_type",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::BOUNDARY,
                          [](GdsBytes& e) {
                              e.i16(gr::LAYER, {1});
                              e.xy({{0, 0}});
                          },
                          "element", "missing required element field");
                  }},
        ErrorCase{"box_without_layer",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::BOX,
                          [](GdsBytes& e) {
                              e.i16(gr::BOXTYPE, {1});
                              e.xy({{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}});
                          },
                          "element", "missing required element field");
                  }},
        ErrorCase{"path_without_points",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::PATH, [](GdsBytes& e) { layer_type(e); }, "element",
                          "missing required element field");
                  }},
        ErrorCase{"sref_with_two_points",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::SREF,
                          [](GdsBytes& e) {
                              e.str(gr::SNAME, "A");
                              e.xy({{0, 0}, {1, 1}});
                          },
                          "element", "element must contain exactly 1 point");
                  }},
        ErrorCase{"aref_with_two_points",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::AREF,
                          [](GdsBytes& e) {
                              e.str(gr::SNAME, "A");
                              e.i16(gr::COLROW, {1, 1});
                              e.xy({{0, 0}, {1, 1}});
                          },
                          "AREF", "AREF must contain exactly 3 control points");
                  }},
        ErrorCase{"open_boundary",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::BOUNDARY,
                          [](GdsBytes& e) {
                              layer_type(e);
                              // The last point (0, 1) differs from the first in y alone, so
                              // comparing only x would take the ring as closed.
                              e.xy({{0, 0}, {5, 0}, {5, 5}, {0, 1}});
                          },
                          "area element", "polygon is not closed");
                  }},
        ErrorCase{"open_box",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::BOX,
                          [](GdsBytes& e) {
                              layer_type(e, gr::BOXTYPE);
                              // Four distinct corners without the closing point. Closure is
                              // checked before the number of points, so this is reported as an
                              // open polygon; the next case closes its ring with only four points
                              // and then gets the message about the count.
                              e.xy({{0, 0}, {0, 1}, {1, 1}, {1, 0}});
                          },
                          "area element", "polygon is not closed");
                  }},
        ErrorCase{"closed_box_of_four_points",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::BOX,
                          [](GdsBytes& e) {
                              layer_type(e, gr::BOXTYPE);
                              e.xy({{0, 0}, {0, 1}, {1, 1}, {0, 0}});
                          },
                          "BOX", "BOX must contain 5 points");
                  }},
        ErrorCase{"pathtype_4_without_end_extension",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::PATH,
                          [](GdsBytes& e) {
                              layer_type(e);
                              e.i16(gr::PATHTYPE, {4});
                              // Only the begin extension is given. Type 4 needs both, and a
                              // missing one is not assumed to be 0. Conversely, the next two cases
                              // show that a single extension is an error with type 2 or without a
                              // PATHTYPE.
                              e.i32(gr::BGNEXTN, {1});
                              e.xy({{0, 0}});
                          },
                          "PATH", "PATHTYPE 4 requires BGNEXTN and ENDEXTN");
                  }},
        ErrorCase{"extension_with_pathtype_2",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::PATH,
                          [](GdsBytes& e) {
                              layer_type(e);
                              e.i16(gr::PATHTYPE, {2});
                              e.i32(gr::ENDEXTN, {1});
                              e.xy({{0, 0}});
                          },
                          "PATH", "path extensions require PATHTYPE 4");
                  }},
        ErrorCase{"extension_without_pathtype",
                  [](GdsBytes& b) {
                      return at_start(
                          b, gr::PATH,
                          [](GdsBytes& e) {
                              layer_type(e);
                              e.i32(gr::BGNEXTN, {1});
                              e.xy({{0, 0}});
                          },
                          "PATH", "path extensions require PATHTYPE 4");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdsReader, RefusedElementsAreReportedWithTheElementRecord) {
    struct Case {
        bool result;
        std::string message;
        std::string what;
    };
    // Three ways to refuse: false with a message, false without one, and true although an error
    // was reported. All must fail the read. In the second case the expected text simply ends after
    // "element conversion: ".
    for (const Case& c : {Case{false, "layout area too small", "layout area too small"}, Case{false, "", ""},
                          Case{true, "vertex out of range", "vertex out of range"}}) {
        GdsBytes b;
        b.library();
        b.structure("A");
        b.boundary();
        // Identical boundaries surround this one, so only the offset tells which element was
        // refused. It must be the second, matching refuse_element = 2.
        const uint64_t second = b.boundary();
        b.boundary();
        b.finish();
        Read r(b, 100, 1 << 20, [&](RecordingSink& s) {
            s.refuse_element = 2;
            s.refusal_result = c.result;
            s.refusal_message = c.message;
        });
        EXPECT_FALSE(r.ok);
        // The sink has already put its plain text into the handler. The final message must still
        // carry the file, record and offset around that text, so the reader adds the position
        // afterwards.
        EXPECT_EQ(r.error.message, message("BOUNDARY", second, "element conversion", c.what));
        // The refused area is among the two, as the sink stores an event before it refuses. The
        // third boundary must not arrive.
        EXPECT_EQ(r.sink.areas.size(), 2u);
        EXPECT_TRUE(r.sink.notes.empty());
    }
}

TEST(GdsReader, FileEndingAnywhereNamesTheRecordItEndsIn) {
    GdsBytes b;
    b.library();
    b.structure("A");
    b.boundary();
    b.empty(gr::PATH);
    layer_type(b);
    b.i32(gr::WIDTH, {10});
    b.xy({{0, 0}, {0, 100}});
    b.empty(gr::ENDEL);
    b.text_start();
    b.str(gr::STRING, "abc");
    b.real(gr::MAG, {real_2});
    b.i16(gr::PROPATTR, {1});
    b.str(gr::PROPVALUE, "v");
    b.empty(gr::ENDEL);
    b.empty(gr::AREF);
    b.str(gr::SNAME, "A");
    b.i16(gr::COLROW, {2, 2});
    b.xy({{0, 0}, {2, 0}, {0, 2}});
    b.empty(gr::ENDEL);
    b.finish();
    {
        // The complete stream has to be read without error first. Only then does a failure below
        // prove that the cut, and nothing else in the stream, caused it.
        Read whole(b);
        ASSERT_TRUE(whole.ok) << whole.error.message;
    }
    size_t record = 0;
    // Tries each length from 0 to one byte short of the whole. The record index only moves
    // forward, to the last record that starts at or before the cut, so a cut right on a boundary
    // counts as the missing header of the next record.
    for (size_t cut = 0; cut < b.bytes.size(); ++cut) {
        while (record + 1 < b.records.size() && b.records[record + 1].first <= cut) ++record;
        const auto [start, code] = b.records[record];
        GdsBytes part;
        part.bytes.assign(b.bytes.begin(), b.bytes.begin() + cut);
        // Source reads of 7 bytes do not line up with the records, so headers and payloads are
        // also split between reads. The message must not depend on that.
        Read r(part, 100, 7);
        ASSERT_FALSE(r.ok) << cut;
        std::ostringstream expected;
        // With fewer than four bytes of the record present, its header is incomplete; otherwise
        // the payload is. A cut at 3 expects a header error at byte 0, and a cut at 5 expects
        // record 0x0 with its payload at byte 4. The code is converted to int because a uint8_t
        // would be printed as a character.
        if (cut - start < 4)
            expected << file_name << ": GDSII record header at byte " << start << ": truncated input";
        else
            expected << file_name << ": GDSII record 0x" << std::hex << int(code) << std::dec << " payload at byte "
                     << start + 4 << ": truncated input";
        ASSERT_EQ(r.error.message, expected.str()) << cut;
        EXPECT_TRUE(r.sink.notes.empty());
    }
}

TEST(GdsReader, CorruptedBytesGiveAResultOrAPositionedError) {
    GdsBytes b;
    b.library();
    b.structure("A");
    b.boundary();
    b.empty(gr::PATH);
    layer_type(b);
    b.i16(gr::PATHTYPE, {4});
    b.i32(gr::BGNEXTN, {1});
    b.i32(gr::ENDEXTN, {2});
    b.xy({{0, 0}, {0, 100}});
    b.empty(gr::ENDEL);
    b.text_start();
    b.i16(gr::PRESENTATION, {5}, gr::BIT_ARRAY);
    b.i16(gr::STRANS, {0}, gr::BIT_ARRAY);
    b.real(gr::ANGLE, {real_90});
    b.str(gr::STRING, "abc");
    b.i16(gr::PROPATTR, {1});
    b.str(gr::PROPVALUE, "v");
    b.empty(gr::ENDEL);
    b.empty(gr::AREF);
    b.str(gr::SNAME, "A");
    b.i16(gr::COLROW, {2, 2});
    b.real(gr::MAG, {real_2});
    b.xy({{0, 0}, {2, 0}, {0, 2}});
    b.empty(gr::ENDEL);
    b.finish();
    // One byte is changed at a time, to 0, to 0xff, and with its lowest or highest bit flipped.
    // Some of these equal the original byte and leave the stream intact, which is harmless because
    // success is an accepted outcome.
    for (size_t at = 0; at < b.bytes.size(); ++at) {
        const uint8_t original = b.bytes[at];
        for (uint8_t value : {uint8_t(0), uint8_t(0xff), uint8_t(original ^ 1), uint8_t(original ^ 0x80)}) {
            GdsBytes changed = b;
            changed.bytes[at] = value;
            Read r(changed);
            // The test fixes no particular result but requires the two outcomes to be consistent:
            // success leaves no error in the handler, and failure leaves one that starts with the
            // file name. A crash or a silent failure would break it.
            if (r.ok) {
                EXPECT_LT(r.error.level, ErrorHandler::error_level) << at;
            } else {
                EXPECT_EQ(r.error.level, ErrorHandler::error_level) << at;
                EXPECT_EQ(r.error.message.rfind(file_name + ": ", 0), 0u) << at << ": " << r.error.message;
            }
        }
    }
}

TEST(GdsReader, SourceFailuresGainTheFileNameOnce) {
    GdsBytes b;
    b.library();
    // The second name occurs in the source's own message already.
    for (const auto& [name, expected] : {std::pair<std::string, std::string>{"t.gds", "t.gds: source failed"},
                                         std::pair<std::string, std::string>{"source", "source failed"}}) {
        ErrorHandler error;
        RecordingSink sink(error);
        // A null library pointer is passed on purpose or by default construction, and the read
        // still gets as far as the units.
        std::shared_ptr<Properties> library;
        ByteSource input(b.bytes);
        // The source fails at the end of the bytes instead of reporting the end of input, so its
        // own message must come through rather than "truncated input". The units had been read
        // completely by then, hence the one entry in units.
        input.fail_after = b.bytes.size();
        EXPECT_FALSE(read_gdsii(input, name, library, sink, error, 100));
        EXPECT_EQ(error.message, expected);
        EXPECT_EQ(sink.units.size(), 1u);
    }
}

// ---------------------------------------------------------------------------
// Files written by other layout libraries

namespace {

// Two writers may start the same polygon at different vertices and go round it in opposite
// directions, so rings are compared in one chosen form. For (10, 0), (10, 10), (0, 0) the two
// candidates from (0, 0) continue with (10, 0) or with (10, 10), and the first is smaller. The
// points are taken by value because the second pass reverses them.
std::string ring(std::vector<Point> points) {
    // The ring from its smallest vertex, in the direction that reads smaller.
    auto key = [](const Point& p) { return std::pair{p[0], p[1]}; };
    std::vector<Point> best;
    for (int direction = 0; direction < 2; ++direction) {
        if (direction == 1) std::reverse(points.begin(), points.end());
        // Finds the first vertex with the smallest x, then y, and the next two lines rotate the
        // list to begin there. If that vertex occurs twice, the first occurrence in the current
        // direction is used. An empty list gives index 0 and ends as an empty text.
        const size_t start = std::min_element(points.begin(), points.end(),
                                              [&](const Point& a, const Point& c) { return key(a) < key(c); }) -
                             points.begin();
        std::vector<Point> rotated(points.begin() + start, points.end());
        rotated.insert(rotated.end(), points.begin(), points.begin() + start);
        auto less = [&](const std::vector<Point>& a, const std::vector<Point>& c) {
            return std::lexicographical_compare(a.begin(), a.end(), c.begin(), c.end(),
                                                [&](const Point& u, const Point& v) { return key(u) < key(v); });
        };
        if (best.empty() || less(rotated, best)) best = rotated;
    }
    std::string text;
    for (const Point& p : best) text += " " + std::to_string(p[0]) + "," + std::to_string(p[1]);
    return text;
}

// Unlike ring(), this keeps the order and the start: a path has two ends, and its extensions
// belong to a particular one.
std::string point_list(const std::vector<Point>& points) {
    std::string text;
    for (const Point& p : points) text += " " + std::to_string(p[0]) + "," + std::to_string(p[1]);
    return text;
}

// The items are sorted, so the reversed order in which the reader stores properties does not
// matter for the comparison. Attribute 1 with "EF" and attribute 2 with "CD" become "
// props=1:EF,2:CD".
std::string props_text(const std::shared_ptr<Properties>& properties) {
    std::vector<std::string> items = gds_properties(properties);
    if (items.empty()) return "";
    std::sort(items.begin(), items.end());
    std::string text = " props=";
    for (size_t i = 0; i < items.size(); ++i) {
        std::string item = items[i];
        // Stored values carry the terminating NUL of the record.
        if (!item.empty() && item.back() == '\0') item.pop_back();
        // Replaces the first "=", which gds_properties() puts right after the attribute number, so
        // a "=" inside the value is left alone and find cannot fail.
        item[item.find('=')] = ':';
        text += (i ? "," : "") + item;
    }
    return text;
}

// Six significant digits without trailing zeros: 90.0 becomes "90". Angles that differ only in the
// last bits after conversion between formats thus give the same text.
std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

std::string layer_text(Layer layer) { return std::to_string(layer.layer) + "/" + std::to_string(layer.datatype); }

// The events in the line format of the peer fixture's description.
std::vector<std::string> describe(const RecordingSink& sink) {
    std::vector<std::string> lines;
    // Turns a handle back into the cell's name; 101 is the first one begin_cell hands out. at()
    // throws on a handle the sink did not issue, instead of reading past the list.
    auto cell = [&](uint64_t handle) { return sink.cells.at(handle - 101); };
    for (const std::string& name : sink.cells) lines.push_back("cell " + name);
    for (const Area& a : sink.areas)
        lines.push_back("area " + cell(a.cell) + " " + layer_text(a.layer) + ring(a.points) + props_text(a.properties));
    for (const PathEvent& p : sink.paths) {
        // Translates the path type into explicit lengths: the stored extensions for type 4, none
        // for type 0, and half the width for the others. A width of 2000 with type 1 gives 1000 at
        // each end and "round=1" to tell it from type 2.
        const int64_t begin = p.path_type == 4 ? p.begin_extension : p.path_type == 0 ? 0 : p.width / 2;
        const int64_t end = p.path_type == 4 ? p.end_extension : p.path_type == 0 ? 0 : p.width / 2;
        lines.push_back("path " + cell(p.cell) + " " + layer_text(p.layer) + " w=" + std::to_string(p.width) +
                        " ext=" + std::to_string(begin) + "," + std::to_string(end) +
                        " round=" + std::to_string(int(p.path_type == 1)) + point_list(p.points) +
                        props_text(p.properties));
    }
    // Writes one line per point, since one event with several points stands for several labels. An
    // anchor of 6 is shown as h=2 v=1.
    for (const LabelEvent& l : sink.labels)
        for (const Point& at : l.points)
            lines.push_back("label " + cell(l.cell) + " " + layer_text(l.layer) + " \"" + l.text +
                            "\" h=" + std::to_string(l.anchor % 4) + " v=" + std::to_string(l.anchor / 4) +
                            " rot=" + number(l.rotation) + " refl=" + std::to_string(int(l.x_reflection)) + " " +
                            std::to_string(at[0]) + "," + std::to_string(at[1]) + props_text(l.properties));
    for (const detail::PlacementEvent& p : sink.placements) {
        const auto& rep = p.repetition;
        std::vector<std::string> axes;
        // Turns each full span back into a pitch: 300 over three columns gives "100,0*3". The two
        // checks require the division to be exact, as a rounded pitch could match the description
        // by chance. A single placement gives "0,0*1" for both axes.
        for (auto [step, count] : {std::pair{rep.column_step, rep.columns}, std::pair{rep.row_step, rep.rows}}) {
            EXPECT_EQ(step[0] % count, 0);
            EXPECT_EQ(step[1] % count, 0);
            axes.push_back(std::to_string(step[0] / count) + "," + std::to_string(step[1] / count) + "*" +
                           std::to_string(count));
        }
        // Rows and columns may be swapped between writers, so the two axes are put in a fixed
        // order. The numbers are parsed because a text comparison would put "100,0" before "20,0".
        std::sort(axes.begin(), axes.end(), [](const std::string& a, const std::string& c) {
            // Numeric order of (x, y), as the description sorts them.
            long ax, ay, cx, cy;
            std::sscanf(a.c_str(), "%ld,%ld", &ax, &ay);
            std::sscanf(c.c_str(), "%ld,%ld", &cx, &cy);
            return std::pair{ax, ay} < std::pair{cx, cy};
        });
        lines.push_back("ref " + cell(p.cell) + " " + p.name + " " + std::to_string(p.origin[0]) + "," +
                        std::to_string(p.origin[1]) + " rot=" + number(p.rotation) + " mag=" +
                        number(p.magnification) + " refl=" + std::to_string(int(p.x_reflection)) + " " + axes[0] +
                        " " + axes[1] + props_text(p.properties));
    }
    // The lines are sorted because the events were collected by kind and not in file order; the
    // description is sorted likewise in file_lines(). Order within the file is therefore not
    // compared here, but repeated lines still have to match in number.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened yields an empty vector, on which the read then fails.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Skips empty lines and sorts the rest with the same comparison as describe(), so the two lists
// can be compared as they are.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

// The generated files are shared by the tests of this suite through static members, so the script
// runs once and not once per parameter.
class GdsReaderPeers : public testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        directory_ = std::make_unique<ScratchDirectory>("zelk_gds_peers");
        // The script is located relative to this source file through __FILE__, so the source tree
        // has to be present where the tests run.
        const std::filesystem::path script =
            std::filesystem::path(__FILE__).parent_path() / "fixtures" / "gds_peers.py";
        // The paths are quoted so that spaces in them do not split the arguments. The script's
        // output is discarded, as it would otherwise clutter the log where Python or a package is
        // absent.
        const std::string command =
            "python3 \"" + script.string() + "\" \"" + directory_->path.string() + "\" >/dev/null 2>&1";
        // A failing command is only remembered. The tests then skip themselves instead of failing,
        // so a machine without these tools can still run the suite.
        generated_ = std::system(command.c_str()) == 0;
    }
    // Gives up the scratch directory when the last test of the suite is done. Without this it
    // would live until static objects are destroyed at program exit.
    static void TearDownTestSuite() { directory_.reset(); }

    static inline std::unique_ptr<ScratchDirectory> directory_;
    static inline bool generated_ = false;
};

TEST_P(GdsReaderPeers, EventsMatchWhatThePeerWrote) {
    // Both file names follow from the parameter: "gdstk" stands for gdstk.gds and gdstk.txt. Each
    // file is checked for separately, so one peer can be skipped while the other runs.
    const std::filesystem::path gds = directory_->path / (std::string(GetParam()) + ".gds");
    const std::filesystem::path text = directory_->path / (std::string(GetParam()) + ".txt");
    if (!generated_ || !std::filesystem::exists(gds) || !std::filesystem::exists(text))
        GTEST_SKIP() << "python3 with " << GetParam() << " and klayout is not available";
    GdsBytes fixture;
    // Assigns the bytes directly, so the list of record offsets stays empty. That is enough here
    // because Read uses only the bytes.
    fixture.bytes = file_bytes(gds);
    Read r(fixture);
    ASSERT_TRUE(r.ok) << r.error.message;
    // Nanometre units on the default grid: no notes.
    EXPECT_TRUE(r.sink.notes.empty()) << r.sink.notes.front();
    ASSERT_EQ(r.sink.units.size(), 1u);
    // Written by another library, the encoded unit may differ in its last bits, so the scale is
    // compared with a tolerance and not for equality as in the unit test above.
    EXPECT_NEAR(rational_to_double(r.sink.units[0]), 100.0, 1e-9);
    // Compares complete sorted lists, so a missing, extra or altered element makes the test fail,
    // and the output shows both lists.
    EXPECT_EQ(describe(r.sink), file_lines(text));
}

INSTANTIATE_TEST_SUITE_P(Peers, GdsReaderPeers, testing::Values("gdstk", "klayout"),
                         [](const auto& info) { return std::string(info.param); });
