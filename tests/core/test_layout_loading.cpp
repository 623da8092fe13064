// Layout format detection and reading a file into a caller's sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "layout/EventSink.hpp"
#include "layout/LayoutLoading.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/Rational.hpp"

namespace zelk::layout {
namespace {

// Serves a byte string, at most `chunk` bytes per read, so that peeking has
// to gather its bytes over several reads.
class BytesInput : public InputStream {
public:
    // chunk must be at least 1: with 0 each read would report zero bytes, which here is also how
    // the end of the input looks.
    BytesInput(std::string bytes, uint64_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}

    // Serves the smallest of the requested size, the chunk limit and what is left. next_ never
    // passes bytes_.size(), so the subtraction cannot wrap. At the end count becomes 0 while the
    // result stays true: running out of bytes is reported through the count, not as a failure.
    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler&) override {
        count = std::min({size, chunk_, static_cast<uint64_t>(bytes_.size() - next_)});
        std::memcpy(buffer, bytes_.data() + next_, count);
        next_ += count;
        return true;
    }

private:
    std::string bytes_;
    uint64_t chunk_;
    // Moves forward only. Bytes taken while peeking cannot be fetched from here a second time, so
    // the inherited part of the stream has to keep them for the next reader.
    size_t next_ = 0;
};

// One input with its expected outcome. An empty message stands for success; otherwise
// detect_format must return false with exactly this text.
struct Detection {
    std::string bytes;
    uint32_t format;
    std::string message;
};

class DetectFormat : public testing::TestWithParam<Detection> {};

TEST_P(DetectFormat, DecidesByTheFirstBytesOnlyAndConsumesNone) {
    const Detection& expected = GetParam();
    // A chunk of 1 hands out one byte per read, so a signature needs several reads; 4096 is longer
    // than any sample, so one read can deliver the whole input.
    for (uint64_t chunk : {1, 4096}) {
        BytesInput input(expected.bytes, chunk);
        ErrorHandler error;
        // Starts at 99 so that the comparison shows whether the output was written. The refused
        // inputs expect unknown_format, hence a false result must not leave the caller's old value
        // in place.
        uint32_t format = 99;
        EXPECT_EQ(detect_format(input, format, error), expected.message.empty());
        EXPECT_EQ(format, expected.format);
        EXPECT_EQ(error.message, expected.message);
        // Peeked bytes do not count as consumed. The reader errors tested further down quote byte
        // positions, which would be shifted if detection advanced the position.
        EXPECT_EQ(input.position, 0u);
        // The reader that follows sees the file from its first byte.
        std::string again(expected.bytes.size(), '\0');
        // The empty sample has nothing to read back, so only its detection result is checked.
        if (!again.empty()) {
            ASSERT_TRUE(input.read_exact(again.data(), again.size(), error, "again"));
            EXPECT_EQ(again, expected.bytes);
        }
    }
}

const std::string magic("%SEMI-OASIS\r\n", 13);
// The length is given because the first byte is zero: built from the bare literal, the string
// would end there and be empty.
const std::string gds_header("\x00\x06\x00\x02", 4);

// The short inputs mark where each signature is decided. A non-empty beginning of the OASIS magic,
// even 12 of its 13 bytes, is called truncated, but three of the four GDSII bytes, a lone 0x1F and
// an empty file are merely unrecognized. The version text "1.0" is appended apart from "\x03",
// since a hex escape would swallow the digit 1 that follows it.
INSTANTIATE_TEST_SUITE_P(
    Signatures, DetectFormat,
    testing::Values(Detection{gds_header + std::string("\x02\x58", 2), gdsii_format, ""},
                    Detection{gds_header, gdsii_format, ""},
                    Detection{magic, oasis_format, ""},
                    Detection{magic + "\x01\x03" + "1.0", oasis_format, ""},
                    Detection{"", unknown_format, "layout format at byte 0: unrecognized content signature"},
                    Detection{"%", unknown_format, "layout format at byte 0: truncated OASIS magic"},
                    Detection{"%SEMI", unknown_format, "layout format at byte 0: truncated OASIS magic"},
                    Detection{magic.substr(0, 12), unknown_format, "layout format at byte 0: truncated OASIS magic"},
                    Detection{"%SEMI-OASIS\n\r", unknown_format,
                              "layout format at byte 0: unrecognized content signature"},
                    Detection{std::string("\x00\x06\x00", 3), unknown_format,
                              "layout format at byte 0: unrecognized content signature"},
                    Detection{"\x1F\x8B", unknown_format, "layout format at byte 0: gzip input is not supported yet"},
                    Detection{std::string("\x1F\x8B\x08\x00", 4) + gds_header, unknown_format,
                              "layout format at byte 0: gzip input is not supported yet"},
                    Detection{"\x1F", unknown_format, "layout format at byte 0: unrecognized content signature"},
                    Detection{std::string("\x00\x06\x00\x03", 4), unknown_format,
                              "layout format at byte 0: unrecognized content signature"}));

// --- Reading into a caller's sink

std::string record(uint8_t code, uint8_t data_type, const std::string& payload = {}) {
    // The stored length covers the four header bytes too and goes high byte first. A payload of
    // int16s({600}) has 2 bytes, so the record is 00 06 00 02 02 58, the same bytes as the first
    // detection sample. Nothing is padded here: callers pass payloads of even length, which is why
    // the one-letter names carry a trailing zero byte.
    const size_t length = payload.size() + 4;
    std::string bytes{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF), static_cast<char>(code),
                      static_cast<char>(data_type)};
    return bytes + payload;
}

// Big-endian two's complement, as GDSII stores integers: 600 becomes 02 58. Bits above the lowest
// sixteen are dropped without notice.
std::string int16s(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes += {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
    return bytes;
}

// Same byte order with four bytes each: 3000 becomes 00 00 0B B8. The cast to unsigned keeps the
// shifts free of sign extension for negative values.
std::string int32s(std::initializer_list<int32_t> values) {
    std::string bytes;
    for (int32_t v : values)
        for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xFF);
    return bytes;
}

// A library in nanometre units: cell A with one triangle on (1, 0), cell B
// placing A, and a TEXT without a layer (a tolerated defect).
std::string small_library() {
    // 1e-3 and 1e-9 as 8-byte excess-64 reals.
    const std::string user("\x3E\x41\x89\x37\x4B\xC6\xA7\xF0", 8);
    const std::string meters("\x39\x44\xB8\x2F\xA0\x9B\x5A\x54", 8);
    // Twelve fields make two timestamps of six numbers each, the payload that both the library
    // start and every cell start carry.
    const std::string dates = int16s({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The order is that of the GDSII grammar: header, library start, name and units, then the
    // cells, then the library end. The triangle's XY record holds four points, the last repeating
    // the first to close it. The final record has no payload and so takes exactly the last four
    // bytes, which FileCutShortIsAPositionedReaderError relies on.
    return record(0x00, 2, int16s({600})) + record(0x01, 2, dates) + record(0x02, 6, "LB") +
           record(0x03, 5, user + meters) + record(0x05, 2, dates) + record(0x06, 6, std::string("A\0", 2)) + record(0x08, 0) +
           record(0x0D, 2, int16s({1})) + record(0x0E, 2, int16s({0})) +
           record(0x10, 3, int32s({0, 0, 3000, 0, 0, 2000, 0, 0})) + record(0x11, 0) + record(0x07, 0) +
           record(0x05, 2, dates) + record(0x06, 6, std::string("B\0", 2)) + record(0x0A, 0) + record(0x12, 6, std::string("A\0", 2)) +
           record(0x10, 3, int32s({5, 7})) + record(0x11, 0) + record(0x0C, 0) + record(0x16, 2, int16s({0})) +
           record(0x10, 3, int32s({0, 0})) + record(0x11, 0) + record(0x07, 0) + record(0x04, 0);
}

// Counts what it is given; refuses nothing.
class CountingSink : public detail::EventSink {
public:
    bool set_units(const Rational& scale) override {
        units = scale;
        return true;
    }
    // The result is the index of the name in cells, so the first cell gets 0 and the second 1.
    // Duplicate names would get separate entries.
    uint64_t begin_cell(const std::string& name) override {
        cells.push_back(name);
        return cells.size() - 1;
    }
    bool add_area(uint64_t, bool, Layer, std::vector<Point>& points, const detail::LayoutRepetition&,
                  const std::shared_ptr<Properties>&, uint64_t) override {
        // Only the number of points is kept, which is enough to tell whether a closing point was
        // passed on.
        area_points.push_back(points.size());
        return true;
    }
    bool add_circle(uint64_t, Layer, Point, int64_t, const detail::LayoutRepetition&,
                    const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_path(uint64_t, Layer, const std::vector<Point>&, int64_t, bool, uint32_t, int64_t, int64_t,
                  const detail::LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_label(uint64_t, Layer, const std::vector<Point>&, const std::string&, uint32_t, double, double, bool,
                   const detail::LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_placement(detail::PlacementEvent& placement) override {
        placed.push_back(placement.name);
        return true;
    }
    void set_cell_properties(uint64_t, std::shared_ptr<Properties>&) override {}
    // Nothing is resolved here, so placed keeps each name exactly as add_placement received it,
    // placeholders included.
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    bool has_reference_cycle() override { return false; }

    Rational units;
    std::vector<std::string> cells;
    std::vector<size_t> area_points;
    std::vector<std::string> placed;
};

class ReadLayout : public testing::Test {
protected:
    // The fixture's address in the name keeps fixtures alive at the same time apart. A second call
    // in one test overwrites the same file. The temporary stream is destroyed at the end of its
    // statement, so the bytes are flushed and the file closed before the path is returned. The
    // path is also stored, for TearDown and for the expected messages.
    std::filesystem::path write(const std::string& bytes) {
        path = std::filesystem::temp_directory_path() /
               ("zelk_read_layout_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".gds");
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    void TearDown() override { std::filesystem::remove(path); }

    std::filesystem::path path;
    CountingSink sink;
    std::shared_ptr<Properties> library_properties;
    ErrorHandler error;
};

TEST_F(ReadLayout, GdsiiReachesTheSinkAndItsNotesStayThere) {
    ASSERT_TRUE(read_layout(write(small_library()), sink, library_properties, Settings{}, error)) << error.message;
    // The nanometre is no exact GDSII real: the scale is within 2^-52 of 100.
    EXPECT_NEAR(rational_to_double(sink.units), 100.0, 1e-12);
    EXPECT_EQ(sink.cells, (std::vector<std::string>{"A", "B"}));
    // Three points from the four in the file: the repeated closing point must not reach the sink.
    EXPECT_EQ(sink.area_points, std::vector<size_t>{3});
    EXPECT_EQ(sink.placed, std::vector<std::string>{"A"});
    // A library without properties still yields an object, just one with no entries.
    ASSERT_TRUE(library_properties);
    EXPECT_TRUE(library_properties->entries.empty());
    // The caller flushes the notes: reading leaves the handler clean.
    EXPECT_EQ(sink.notes.size(), 1u);
    EXPECT_EQ(error.level, ErrorHandler::none);
    EXPECT_TRUE(error.warnings.empty());
}

TEST_F(ReadLayout, RefusalsAreReportedAndReadNothing) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    for (const Case& refused :
         {Case{std::string("\x1F\x8B\x08", 3), "layout format at byte 0: gzip input is not supported yet"},
          Case{"GDS", "layout format at byte 0: unrecognized content signature"}}) {
        // A handler of its own for each input, so that the compared message can only come from
        // this call and error stays unused for the missing file below.
        ErrorHandler fresh;
        EXPECT_FALSE(read_layout(write(refused.bytes), sink, library_properties, Settings{}, fresh));
        EXPECT_EQ(fresh.message, refused.message);
    }
    EXPECT_TRUE(sink.cells.empty());

    // write leaves an empty regular file, and the name is then appended as if that file were a
    // directory. Opening it therefore fails with ENOTDIR, not with the usual error for an absent
    // file.
    std::filesystem::path missing = write("") / "missing.gds";
    EXPECT_FALSE(read_layout(missing, sink, library_properties, Settings{}, error));
    EXPECT_EQ(error.message, "layout file " + missing.string() + " at byte 0: " + std::strerror(ENOTDIR));
}

// The same two cells as OASIS records, B first and placing A by a CELLNAME
// reference that the table after it defines.
std::string small_oasis() {
    // OASIS integers hold seven bits per byte, lowest group first: 0xE8 0x07 is 104 + 7 * 128 =
    // 1000. Signed ones keep the sign in the lowest bit, so 0x0A is +5 and 0x0E is +7.
    const std::vector<uint8_t> records = {
        1, 3, '1', '.', '0', 0, 0xE8, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // START, unit 1000
        14, 1, 'B', 17, 0xF0, 0, 0x0A, 0x0E,                                         // CELL B, PLACEMENT 0 at (5, 7)
        14, 1, 'A', 21, 0x3B, 1, 0, 0, 2, 0x04, 0x04, 0, 0,                           // CELL A, POLYGON
        3, 1, 'A',                                                                    // CELLNAME A = 0
        2, 0xFC, 0x01};                                                               // END, padding
    std::string bytes = magic + std::string(records.begin(), records.end());
    // The END record must be 256 bytes long: its ID, two bytes for the padding length 252, the 252
    // spaces and a closing zero for no validation, 1 + 2 + 252 + 1.
    return bytes + std::string(252, ' ') + std::string(1, '\0');
}

TEST_F(ReadLayout, OasisReachesTheSinkAndTheEmptyStartIsTheReadersError) {
    ASSERT_TRUE(read_layout(write(small_oasis()), sink, library_properties, Settings{}, error)) << error.message;
    // 1000 grid steps per micron is again the nanometre, but given as an integer, so the scale can
    // be compared exactly instead of within a tolerance.
    EXPECT_EQ(sink.units, (Rational{100, 1}));
    EXPECT_EQ(sink.cells, (std::vector<std::string>{"B", "A"}));
    ASSERT_EQ(sink.placed.size(), 1u);
    // CELLNAME comes after the placement, so the sink is handed a placeholder rather than "A". Its
    // leading zero byte is added separately because a literal starting with one would convert to
    // an empty string.
    EXPECT_EQ(sink.placed[0], std::string(1, '\0') + "ZELPHANE_OAS_CELLNAME_0_0");
    EXPECT_EQ(sink.area_points.size(), 1u);

    ErrorHandler fresh;
    // The magic alone passes detection, so the failure comes from the OASIS reader at byte 13,
    // right behind it, and its message starts with the file path, unlike the detection refusals.
    EXPECT_FALSE(read_layout(write(magic), sink, library_properties, Settings{}, fresh));
    EXPECT_EQ(fresh.message,
              path.string() + ": START record 1 at byte 13: OASIS START record ID at byte 13: truncated input");
}

TEST_F(ReadLayout, FileCutShortIsAPositionedReaderError) {
    const std::string bytes = small_library();
    // Dropping two bytes leaves half of the last record's header. The reported position is where
    // that header starts, size - 4, not size - 2 where the data ends.
    EXPECT_FALSE(read_layout(write(bytes.substr(0, bytes.size() - 2)), sink, library_properties, Settings{}, error));
    EXPECT_EQ(error.message,
              path.string() + ": GDSII record header at byte " + std::to_string(bytes.size() - 4) + ": truncated input");
}

}  // namespace
}  // namespace zelk::layout
