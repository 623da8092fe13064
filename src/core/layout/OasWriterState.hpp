#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "component/RecentComponents.hpp"
#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk {
class Component;
class Properties;
}  // namespace zelk

namespace zelk::layout {

class OutputStream;
struct OasDelta;

// Fixed limits of the OASIS writer; the reader accepts everything within them.
inline constexpr uint8_t oas_max_compression_level = 9;
inline constexpr uint64_t oas_max_placement_instances = 16777216;
inline constexpr uint64_t oas_max_cblock_total = 536870912;
inline constexpr uint64_t oas_max_string_bytes = 67108864;
inline constexpr uint64_t oas_max_points = 16777216;
inline constexpr uint64_t oas_end_record_size = 256;

// A modal variable of the writer: a field may be omitted only while the value
// it would carry is defined and equal.
template <typename T>
struct OasWriterModal {
    bool defined = false;
    T value{};

    // True when the field must be written; the variable then takes the value.
    bool update(const T& next) {
        if (defined && value == next) return false;
        defined = true;
        value = next;
        return true;
    }
    void reset() { defined = false; }
};

// Name tables order their keys by unsigned bytes, a name before its extensions.
struct OasByteOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using OasNumberMap = std::map<std::string, uint64_t, OasByteOrder>;

// Slots of the END record's table offsets.
enum OasTableSlot : size_t {
    oas_cellname_table = 0,
    oas_textstring_table = 1,
    oas_propname_table = 2,
    oas_propstring_table = 3,
    oas_layername_table = 4,
    oas_xname_table = 5,
};

// State of one OASIS export.
class OasWriter {
public:
    OutputStream* output = nullptr;
    const std::vector<std::shared_ptr<Component>>* export_list = nullptr;
    const std::unordered_map<const Component*, std::shared_ptr<Component>>* prepared_map = nullptr;
    bool paths_to_polygons = false;
    uint8_t compression_level = 0;
    std::shared_ptr<Properties> library_properties;
    ErrorHandler* error = nullptr;
    // Asked every few thousand records and while compression is waited
    // for; null: never stops.
    InterruptCheck* interrupt = nullptr;
    // Database units per grid step, taken from the caller's settings snapshot.
    int64_t grid = 100;

    // Whether the caller asked the export to stop (polled: cheap enough for
    // every record).
    bool stop() { return interrupt && interrupt->poll(); }

    OasWriterModal<uint32_t> layer;
    OasWriterModal<uint32_t> datatype;
    OasWriterModal<uint32_t> textlayer;
    OasWriterModal<uint32_t> texttype;
    OasWriterModal<uint64_t> text_string;
    OasWriterModal<uint64_t> placement_cell;

    std::unordered_map<const Component*, uint64_t> cell_index;
    // The cell numbers of the components placements name, as the prepared
    // map and the cell table give them.
    RecentComponents<uint64_t> placed_numbers;
    OasNumberMap text_numbers;
    OasNumberMap property_name_numbers;
    OasNumberMap property_string_numbers;

    std::array<uint64_t, 6> table_offsets{};
    uint64_t cblock_total = 0;

    // Point buffers of the geometry records, reused from one shape to the
    // next (OasGeometryWriter.cpp).
    std::vector<Point> contour_scratch;
    std::vector<Point> relative_scratch;

    // Every modal variable undefined, as at a CELL record.
    void reset_modal_variables();

    // Fields of records (OasPrimitives.cpp). They report to `error`.
    bool write_xy(OutputStream& stream, int64_t x, int64_t y, std::string_view context);
    // Selection bit 0 writes the layer (low 32 bits of `layer_datatype`),
    // bit 1 the datatype (high 32 bits).
    bool write_layer_datatype(OutputStream& stream, uint8_t selection, uint64_t layer_datatype);
    bool write_string(OutputStream& stream, std::string_view text, std::string_view context);
    // One name record per entry, in key order, into `output`; the start of a
    // non-empty table goes into table_offsets[slot].
    bool write_name_table(const OasNumberMap& table, uint64_t record_id, size_t slot, std::string_view context);
    // A finite double as real type 7 (negative zero as zero).
    bool write_double_real(OutputStream& stream, std::string_view context, double value);

    // Every point minus the first (OasDeltas.cpp).
    bool relative_points(const std::vector<Point>& points, std::vector<Point>& result);
};

// The nearest whole number of grid steps, halves away from zero.
bool coordinate_to_oasis_grid(ErrorHandler& error, int64_t coordinate, int64_t& value, int64_t grid);
// The same rounding for a grid known to be positive.
inline int64_t round_to_oasis_grid(int64_t coordinate, int64_t grid) {
    const int64_t q = coordinate / grid;
    const int64_t r = coordinate - q * grid;
    const int64_t half = grid / 2 + grid % 2;
    // With grid 1 the remainder is 0 and both tests fail, so q never overflows.
    if (r >= half) return q + 1;
    if (r <= -half) return q - 1;
    return q;
}
// Whether a position in grid steps reads back as a 64-bit coordinate in
// database units.
bool oasis_steps_read_back(__int128 steps, int64_t grid);
// Whether points from `low` to `high` grid steps (per axis) read back: each
// end, and the span between them, in 64-bit database units.
bool oasis_span_reads_back(const Point& low, const Point& high, int64_t grid);
// What the writers refuse for coordinates that would not read back.
inline constexpr char oasis_out_of_range[] = "OASIS coordinate exceeds the 64-bit coordinate range.";

// A length in database units as whole grid steps, refused beyond 64 bits with
// "<context> exceeds the OASIS coordinate range".
bool length_to_oasis_grid(ErrorHandler& error, int64_t& value, std::string_view context, double length,
                          int64_t grid);

}  // namespace zelk::layout
