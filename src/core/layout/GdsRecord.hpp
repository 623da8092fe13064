#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "geometry/Transform.hpp"
#include "geometry/Vector.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/Rational.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk {
class Component;
class Polygon;
class Properties;
}  // namespace zelk

namespace zelk::layout {

// Record codes of the GDSII stream format.
namespace gds {
enum RecordType : uint8_t {
    HEADER = 0x00, BGNLIB = 0x01, LIBNAME = 0x02, UNITS = 0x03, ENDLIB = 0x04, BGNSTR = 0x05,
    STRNAME = 0x06, ENDSTR = 0x07, BOUNDARY = 0x08, PATH = 0x09, SREF = 0x0A, AREF = 0x0B,
    TEXT = 0x0C, LAYER = 0x0D, DATATYPE = 0x0E, WIDTH = 0x0F, XY = 0x10, ENDEL = 0x11,
    SNAME = 0x12, COLROW = 0x13, TEXTNODE = 0x14, NODE = 0x15, TEXTTYPE = 0x16, PRESENTATION = 0x17,
    SPACING = 0x18, STRING = 0x19, STRANS = 0x1A, MAG = 0x1B, ANGLE = 0x1C, UINTEGER = 0x1D,
    USTRING = 0x1E, REFLIBS = 0x1F, FONTS = 0x20, PATHTYPE = 0x21, GENERATIONS = 0x22, ATTRTABLE = 0x23,
    STYPTABLE = 0x24, STRTYPE = 0x25, ELFLAGS = 0x26, ELKEY = 0x27, LINKTYPE = 0x28, LINKKEYS = 0x29,
    NODETYPE = 0x2A, PROPATTR = 0x2B, PROPVALUE = 0x2C, BOX = 0x2D, BOXTYPE = 0x2E, PLEX = 0x2F,
    BGNEXTN = 0x30, ENDEXTN = 0x31, TAPENUM = 0x32, TAPECODE = 0x33, STRCLASS = 0x34, RESERVED = 0x35,
    FORMAT = 0x36, MASK = 0x37, ENDMASKS = 0x38, LIBDIRSIZE = 0x39, SRFNAME = 0x3A, LIBSECUR = 0x3B,
};
enum DataType : uint8_t {
    NO_DATA = 0, BIT_ARRAY = 1, INT16 = 2, INT32 = 3, REAL4 = 4, REAL8 = 5, ASCII = 6,
};
}  // namespace gds

// One record as read, reused from record to record.
struct GdsRecord {
    // Total length from the header, header included.
    uint16_t length = 0;
    uint8_t record_type = 0;
    uint8_t data_type = 0;
    // Offset of the header's first byte.
    uint64_t position = 0;
    // The length - 4 payload bytes: `data` and `size`, which point into the
    // input's own buffer when the record lay whole in it (valid until the
    // input is read again), else at `payload`.
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> payload;
};

// Whether a payload size suits the data type: its bits outside the type's
// mask clear and at least the type's least size (no data: none; a bit array:
// two bytes; integers and reals: whole items; strings: any). By table, as
// the record loop meets every type in turn.
inline bool gds_payload_fits(uint8_t data_type, unsigned payload) noexcept {
    static constexpr uint16_t mask[7] = {0xFFFF, 0xFFFD, 0, 3, 3, 7, 0};
    static constexpr uint16_t least[7] = {0, 2, 0, 0, 0, 0, 0};
    return data_type < 7 && (payload & mask[data_type]) == 0 && payload >= least[data_type];
}

// Reads and checks a record header: "GDSII record header at byte <n>: ..."
// for a short file, a bad length or a data type that does not fit the length.
bool read_gds_record_header(InputStream& input, GdsRecord& record, ErrorHandler& error);
// read_gds_record for a record not wholly in the input's buffer, and for
// every report.
bool read_gds_record_checked(InputStream& input, GdsRecord& record, ErrorHandler& error);
// Header and payload; a payload cut short reports
// "GDSII record 0x<type> payload at byte <n>: truncated input" alone.
// A sound record wholly in the source's buffer is taken from there in one
// step, inline: the loop over a file's records calls this once per record,
// and the checked route's locals would cost every call a frame.
inline bool read_gds_record(InputStream& input, GdsRecord& record, ErrorHandler& error) {
    if (const uint8_t* header = input.buffered_bytes(4)) {
        const unsigned length = (unsigned{header[0]} << 8) | header[1];
        // Both codes in locals, so that they are stored together: the
        // reader loads them as one pair next.
        const uint8_t record_type = header[2], data_type = header[3];
        const uint8_t* bytes = nullptr;
        if (length >= 4 && (length & 1) == 0 && gds_payload_fits(data_type, length - 4u) &&
            (bytes = input.buffered_bytes(length)) != nullptr) {
            record.length = static_cast<uint16_t>(length);
            record.record_type = record_type;
            record.data_type = data_type;
            record.position = input.position;
            // Read in place: the XY payloads of long polygons are most of a file.
            record.data = bytes + 4;
            record.size = length - 4u;
            input.consume_buffered(length);
            return true;
        }
    }
    return read_gds_record_checked(input, record, error);
}

// The correctly rounded GDSII real of an exact value as a 64-bit word (bit 63
// sign, bits 56..62 excess-64 exponent of 16, bits 0..55 fraction).
bool ratio_to_gds_real(const Rational& value, uint64_t& word, ErrorHandler& error);
// The exact value of a GDSII real word (the 8 bytes read big-endian).
bool gds_real_to_ratio(uint64_t word, Rational& value, ErrorHandler& error);
// The double nearest to a GDSII real word, as rational_to_double of its exact
// value gives it; false, with nothing recorded, where gds_real_to_ratio fails.
bool gds_real_to_double(uint64_t word, double& value) noexcept;
// a / b rounded to nearest, halves up, for a >= 0 and b > 0.
cpp_int divide_rounded(const cpp_int& a, const cpp_int& b);

// State of one GDSII export: records are assembled big-endian in a 64 KiB
// buffer that reaches the stream in buffer-sized writes. Coordinates are
// database units, written as multiples of the grid.
class GdsWriter {
public:
    static constexpr uint64_t buffer_size = 65536;
    // Points per XY record (the record length is 16 bits).
    static constexpr uint64_t max_xy_points = 8191;
    // Longest payload a record can carry (records have even lengths).
    static constexpr uint64_t max_payload = 65530;

    GdsWriter(OutputStream& output, ErrorHandler& error, int64_t grid);
    GdsWriter(const GdsWriter&) = delete;
    GdsWriter& operator=(const GdsWriter&) = delete;
    ~GdsWriter();

    bool write_empty_record(uint8_t record_type);
    // A header for a payload the caller appends; a payload longer than
    // max_payload is refused like a long string.
    bool write_header(uint8_t record_type, uint8_t data_type, uint64_t payload_length);
    // data_type is gds::BIT_ARRAY or gds::INT16.
    bool write_int16_record(uint8_t record_type, uint16_t value, uint8_t data_type);
    bool write_int32_record(uint8_t record_type, int32_t value);
    // Two bytes already in big-endian order.
    bool write_raw16(const uint8_t bytes[2], std::string_view context);
    bool write_raw32(int32_t value, std::string_view context);
    // Payload bytes with no header.
    bool write_bytes(const void* data, uint64_t size, std::string_view context);
    // An ASCII string record, padded with one zero byte to even length.
    bool write_string_record(uint8_t record_type, std::string_view bytes);
    // XY records of at most 8191 points each; `close` repeats the first point.
    bool write_xy(const std::vector<Point>& points, bool close);
    // The 8 bytes of the GDSII real nearest to `value`, no header.
    bool write_real_value(const Rational& value);
    // A REAL8 record holding the exact value of a finite double.
    bool write_real_record(uint8_t record_type, std::string_view name, double value);
    // STRANS, MAG and ANGLE as needed; nothing for the identity.
    bool write_transform(bool x_reflection, double rotation, double magnification);
    // Database units to grid units, nearest with halves away from zero,
    // within the signed 32-bit range.
    bool to_grid(int64_t value, int32_t& result) {
        // Inline for the common case: a valid grid and a result in range.
        if (grid >= 1 && grid_divider_.grid() == grid) {
            int64_t q = grid_divider_.quotient(value);
            const int64_t r = value - q * grid;
            const int64_t half = grid / 2 + (grid & 1);
            q += (r >= half) - (r <= -half);
            if (q >= INT32_MIN && q <= INT32_MAX) {
                result = static_cast<int32_t>(q);
                return true;
            }
        }
        return to_grid_checked(value, result);
    }
    bool to_grid(const cpp_int& value, int32_t& result);
    bool to_grid(double value, std::string_view name, int32_t& result);
    // Writes the buffered bytes to the stream.
    bool flush_buffer(std::string_view context);

    // Library writing; defined with the file writer.
    // layer_key: layer in the low 32 bits, datatype in the high 32 bits.
    bool write_polygon(const Polygon& polygon, uint64_t layer_key);
    bool write_fractured_polygon(const Polygon& polygon, uint64_t layer_key,
                                 const std::shared_ptr<Properties>& properties);
    bool write_properties(const std::shared_ptr<Properties>& properties);

    OutputStream& output;
    ErrorHandler& error;
    // Database units per grid step.
    int64_t grid;

    // Set by the file writer: what is exported and under which names.
    const std::vector<std::shared_ptr<Component>>* components = nullptr;
    const std::unordered_map<const Component*, std::shared_ptr<Component>>* name_map = nullptr;
    bool paths_to_polygons = true;
    // Compared as unsigned: negative values never fracture.
    int64_t fracture_limit = 0;
    std::tm export_time{};
    // Polled at every element; null: never stops.
    InterruptCheck* interrupt = nullptr;
    // Whether the caller asked the export to stop.
    bool stop() { return interrupt && interrupt->poll(); }

    std::unique_ptr<uint8_t[]> buffer;
    uint64_t buffered = 0;

private:
    // to_grid with its error reports.
    bool to_grid_checked(int64_t value, int32_t& result);
    // Divides by the grid without a division instruction: one per coordinate
    // written would dominate a large export.
    GridSnapper grid_divider_;

    // Makes room for `size` more bytes, flushing under `context` if needed.
    bool reserve(uint64_t size, std::string_view context);
    void put16(uint16_t value);
    void put32(uint32_t value);
};

}  // namespace zelk::layout
