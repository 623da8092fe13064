/*
 * Writes a list of cells as a GDSII stream file, record by record through a buffered writer. An
 * export first checks what can be refused before the file is created: names, properties,
 * transforms, placement coordinates, cycles and context strings. It then writes the library
 * header, the optional context cell and each cell with its structures, labels and references, and
 * commits the output as its last step. Coordinates of structures are converted to grid steps only
 * as they are written, so these can still fail midway. The memo of real values and the cache of
 * target names are shared by all cells of one export. Failures travel upward as false.
 */
#include "layout/GdsFileWriter.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_map>

#include "component/RecentComponents.hpp"
#include "geometry/Label.hpp"
#include "geometry/Offset.hpp"
#include "geometry/OutlinePrefetch.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Structure.hpp"
#include "geometry/Triangulation.hpp"
#include "layout/ArrayRuns.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/GdsRecord.hpp"
#include "layout/LayoutContext.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/Rational.hpp"
#include "object/Prefetch.hpp"
#include "object/Properties.hpp"
#include "object/Units.hpp"
#include "path/Path.hpp"

namespace zelk::layout {

namespace {

constexpr char payload_too_long[] = "GDSII record payload exceeds the 16-bit record length";
constexpr char magnification_not_positive[] = "GDSII magnification must be positive";

// The layer is in the low half and the datatype in the high half: layer 5 with datatype 2 gives
// 0x200000005. `write_layer_pair` takes the halves apart again.
uint64_t layer_key(const Layer& layer) { return uint64_t{layer.layer} | (uint64_t{layer.datatype} << 32); }

// LAYER, DATATYPE or TEXTTYPE: a 2-byte value when it fits, else the full
// 32-bit value in a 4-byte integer record.
bool write_layer_number(GdsWriter& writer, uint8_t record_type, uint32_t value) {
    if (value <= 0xFFFF) return writer.write_int16_record(record_type, static_cast<uint16_t>(value), gds::INT16);
    // The cast keeps the 32 bits, so a number from 2^31 on is stored as a negative integer.
    return writer.write_int32_record(record_type, static_cast<int32_t>(value));
}

bool write_layer_pair(GdsWriter& writer, uint64_t key, uint8_t second_type) {
    return write_layer_number(writer, gds::LAYER, static_cast<uint32_t>(key)) &&
           write_layer_number(writer, second_type, static_cast<uint32_t>(key >> 32));
}

// The format fixes the order of the records: layer and datatype, then the points, then the
// properties, and ENDEL to close the element. The chain of `&&` writes them in this order and
// stops at the first failure.
bool write_boundary(GdsWriter& writer, const Contour& points, uint64_t key,
                    const std::shared_ptr<Properties>& properties) {
    return writer.write_empty_record(gds::BOUNDARY) && write_layer_pair(writer, key, gds::DATATYPE) &&
           writer.write_xy(points, true) && writer.write_properties(properties) &&
           writer.write_empty_record(gds::ENDEL);
}

bool write_dates(GdsWriter& writer, uint8_t record_type) {
    const std::tm& t = writer.export_time;
    // `tm_mon` counts from 0 and gets 1 added, while the year is written as `tm_year` has it,
    // counted from 1900: 2024 is written as 124.
    const int values[6] = {t.tm_year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    if (!writer.write_header(record_type, gds::INT16, 24)) return false;
    // The record holds two times of six 16-bit values, 2 * 6 * 2 = 24 bytes. Both passes write the
    // one export time, so the library and its cells carry the same dates.
    for (int pass = 0; pass < 2; ++pass)
        for (int value : values) {
            const auto v = static_cast<uint16_t>(value);
            // GDSII numbers are big-endian: the high byte goes first.
            const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
            if (!writer.write_raw16(bytes, "GDSII timestamp")) return false;
        }
    return true;
}

// The 8 bytes of the GDSII reals of the MAG and ANGLE values met so far:
// placements repeat a few angles and magnifications, and each exact
// conversion costs arbitrary-precision divisions.
class RealMemo {
public:
    RealMemo(ErrorHandler& error, int64_t grid) : scratch_(unused_, error, grid) {}

    // Converts a value only when it is not in the memo and then writes the record from the stored
    // bytes. A value that cannot be converted is not stored, so it fails again, with its message,
    // each time it comes up.
    bool write(GdsWriter& writer, uint8_t record_type, std::string_view name, double value) {
        auto& words = words_[record_type == gds::ANGLE ? 1 : 0];
        // The bits of the double are the key, so only the very same value matches; values that are
        // merely close are converted separately.
        const uint64_t key = std::bit_cast<uint64_t>(value);
        auto found = words.find(key);
        if (found == words.end()) {
            // The record is assembled in the scratch writer's buffer, which
            // never reaches its stream.
            scratch_.buffered = 0;
            if (!scratch_.write_real_record(record_type, name, value)) return false;
            std::array<uint8_t, 8> word;
            // Skips the 4-byte record header, which holds the length and the type, to reach the 8
            // bytes of the real.
            std::memcpy(word.data(), scratch_.buffer.get() + 4, 8);
            // Emptying the map when it is full bounds its memory. This happens before the new
            // value goes in, so `found` stays valid for the write below.
            if (words.size() >= capacity) words.clear();
            found = words.emplace(key, word).first;
        }
        return writer.write_header(record_type, gds::REAL8, 8) &&
               writer.write_bytes(found->second.data(), 8, "GDSII real value");
    }

private:
    static constexpr size_t capacity = 4096;
    // Has to be declared before `scratch_`, which is built on it, since members are initialized in
    // the order of their declaration.
    MemoryOutputStream unused_;
    GdsWriter scratch_;
    // Magnifications, then angles, by the bits of the double.
    std::unordered_map<uint64_t, std::array<uint8_t, 8>> words_[2];
};

// GdsWriter::write_transform with the reals taken from the memo.
bool write_transform(GdsWriter& writer, RealMemo& memo, bool x_reflection, double rotation, double magnification) {
    const bool identity_scale = magnification == 1.0;
    if ((rotation != 0.0 || !identity_scale) && magnification <= 0.0) {
        writer.error.error("GDSII magnification must be positive");
        return false;
    }
    // An identity transform is written as no record at all, which readers take as the default.
    if (rotation == 0.0 && identity_scale && !x_reflection) return true;
    // STRANS has to come before MAG and ANGLE, so it is written even when its bits are all zero.
    // The top bit, 0x8000, is the reflection flag.
    if (!writer.write_int16_record(gds::STRANS, x_reflection ? 0x8000 : 0, gds::BIT_ARRAY)) return false;
    if (!identity_scale && !memo.write(writer, gds::MAG, "GDSII magnification", magnification)) return false;
    return rotation == 0.0 || memo.write(writer, gds::ANGLE, "GDSII rotation", rotation);
}

// The message write_transform would give for these values, or null.
const char* transform_problem(double rotation, double magnification) {
    const bool identity_scale = magnification == 1.0;
    if ((rotation != 0.0 || !identity_scale) && magnification <= 0.0) return magnification_not_positive;
    // A NaN gets past the comparison above, as every ordered comparison with it is false, and is
    // caught here.
    if (!identity_scale && !std::isfinite(magnification)) return "GDSII magnification is not finite";
    if (rotation != 0.0 && !std::isfinite(rotation)) return "GDSII rotation is not finite";
    return nullptr;
}

// The message write_properties would give for these properties, or null.
const char* properties_problem(const std::shared_ptr<Properties>& properties) {
    // Must skip and accept the same entries as `write_properties`. If the two drift apart, an
    // export can fail with part of the file already written, or be refused for an entry that would
    // never be written.
    if (!properties) return nullptr;
    auto found = properties->entries.find(gds_property_name);
    if (found == properties->entries.end()) return nullptr;
    for (const PropertyValue& value : found->second) {
        const auto* list = std::get_if<PropertyValue::List>(&value.value());
        if (!list || list->size() < 2) continue;
        const auto* attribute = std::get_if<int64_t>(&(*list)[0]);
        const auto* bytes = std::get_if<std::string>(&(*list)[1]);
        if (!attribute || !bytes) continue;
        // The cast covers negative numbers as well: -1 becomes 2^64 - 1 and is above the range.
        if (static_cast<uint64_t>(*attribute) > 0xFFFF) return "GDSII property attribute exceeds the 16-bit unsigned range";
        // Odd values lose a final zero byte or gain one.
        const size_t written = bytes->size() % 2 == 0 ? bytes->size()
                               : bytes->back() == '\0' ? bytes->size() - 1
                                                       : bytes->size() + 1;
        if (written > GdsWriter::max_payload) return payload_too_long;
    }
    return nullptr;
}

// A reference's instance origin, exactly, in grid units.
bool instance_origin(GdsWriter& writer, const Point& origin, __int128 dx, __int128 dy, int32_t& x, int32_t& y) {
    // The offsets are 128 bits wide, so the sums are too: a count times a spacing can leave the
    // 64-bit range even when each of them fits.
    const __int128 vx = origin[0] + dx, vy = origin[1] + dy;
    constexpr __int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    auto convert = [&](__int128 v, int32_t& out) {
        // Nearly any real position takes this short way. Only a sum outside 64 bits is rebuilt
        // below as a `cpp_int` from its two halves, so that the conversion gets the exact value
        // and not a wrapped one.
        if (v >= low && v <= high) return writer.to_grid(static_cast<int64_t>(v), out);
        const bool negative = v < 0;
        // Negated as an unsigned number, which is defined for the lowest 128-bit value too.
        unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
        cpp_int exact = static_cast<uint64_t>(magnitude >> 64);
        exact <<= 64;
        exact += static_cast<uint64_t>(magnitude);
        if (negative) exact = -exact;
        return writer.to_grid(exact, out);
    };
    return convert(vx, x) && convert(vy, y);
}

// `values` holds x and y in turn, already in grid steps. Each point takes two 4-byte integers,
// hence 8 bytes per point.
bool write_origin_xy(GdsWriter& writer, const int32_t* values, size_t points) {
    if (!writer.write_header(gds::XY, gds::INT32, 8 * points)) return false;
    for (size_t i = 0; i < 2 * points; ++i)
        if (!writer.write_raw32(values[i], i % 2 ? "GDSII y coordinate" : "GDSII x coordinate")) return false;
    return true;
}

// One single placement, moved by (dx, dy) from the origin of the reference. Arrays at odd angles
// call this for each instance, with the full transform and the properties repeated every time.
bool write_sref(GdsWriter& writer, RealMemo& memo, const std::string& name, const Reference& reference,
                __int128 dx, __int128 dy) {
    int32_t xy[2];
    return writer.write_empty_record(gds::SREF) && writer.write_string_record(gds::SNAME, name) &&
           write_transform(writer, memo, reference.x_reflection, reference.rotation, reference.scaling) &&
           instance_origin(writer, reference.origin, dx, dy, xy[0], xy[1]) && write_origin_xy(writer, xy, 1) &&
           writer.write_properties(reference.properties()) && writer.write_empty_record(gds::ENDEL);
}

constexpr char out_of_range[] = "GDSII coordinate exceeds the 32-bit coordinate range";

bool fits_int32(__int128 steps) { return steps >= INT32_MIN && steps <= INT32_MAX; }

// Whether the reader places the instances of one axis of an AREF evenly in
// database units, and so keeps them one array: it takes the k-th instance
// k / count of the way to the far corner.
bool reads_evenly(int64_t origin, int64_t spacing, uint64_t count, int64_t grid) {
    // With grid 10, origin 0 and 4 instances, a spacing of 15 ends at 60, or 6 steps, and 60
    // divides by 4: even. A spacing of 13 ends at 52, rounded to 5 steps, and 50 does not divide
    // by 4. `count` must not be 0; `aref_axes` asks only for arrays above the instance bound.
    const __int128 extent = nearest_grid_step(origin + static_cast<__int128>(count) * spacing, grid) -
                            nearest_grid_step(origin, grid);
    return extent * grid % static_cast<__int128>(count) == 0;
}

// One axis of an array reference as AREF elements write it: one run to the
// exact far corner, rounded, or, where the array is split along the axis,
// interleaved runs of whole grid steps.
struct ArefAxis {
    // Origin and spacing are in database units, and `grid` is the number of these in one grid
    // step. `plan` has a meaning only while `split` is set.
    int64_t origin;
    int64_t spacing;
    uint64_t count;
    int64_t grid;
    bool split = false;
    ArrayRuns plan{};

    uint64_t runs() const { return split ? plan.runs() : 1; }
    uint64_t run_count(uint64_t j) const { return split ? plan.run_count(j) : count; }
    // Run j's first instance and far corner (one step past its last), in grid steps.
    void run_ends(uint64_t j, __int128& start, __int128& corner) const {
        if (!split) {
            // Both ends are rounded from their exact positions, so rounding does not add up over
            // the instances. With grid 10, 100 instances spaced 13 end at 130 steps, where a
            // spacing rounded first would end at 100.
            start = nearest_grid_step(origin, grid);
            corner = nearest_grid_step(origin + static_cast<__int128>(count) * spacing, grid);
            return;
        }
        start = ArrayRuns::run_origin(origin, spacing, j, grid);
        // The corner is a whole number of steps per instance away from the start, so dividing it
        // by the count leaves no remainder and the run reads back evenly.
        corner = start + static_cast<__int128>(run_count(j)) * plan.run_step(spacing, grid);
    }
};

// An array whose instances the reader cannot space evenly becomes one
// placement per instance there, up to a bound. Past the bound it is split
// along the uneven axes into runs of whole grid steps, which read back as
// arrays with every instance within one grid step of its place.
std::pair<ArefAxis, ArefAxis> aref_axes(const Reference& reference, int64_t grid) {
    const Repetition& r = reference.repetition;
    ArefAxis x{reference.origin[0], r.spacing[0], r.columns, grid};
    ArefAxis y{reference.origin[1], r.spacing[1], r.rows, grid};
    // Arrays up to the bound are never split. Above it each axis is judged by itself, so an array
    // can be split along x and stay whole along y.
    if (r.size() > expanded_instance_bound) {
        for (ArefAxis* axis : {&x, &y}) {
            axis->split = !reads_evenly(axis->origin, axis->spacing, axis->count, grid);
            if (axis->split) axis->plan = ArrayRuns::plan(axis->origin, axis->spacing, axis->count, grid);
        }
    }
    return {x, y};
}

// One AREF element: COLROW and the origin, far column and far row corners
// from `box` (x, y, far x, far y in grid steps); odd quarter turns swap the
// columns and rows the file counts.
bool write_aref_element(GdsWriter& writer, RealMemo& memo, const std::string& name, const Reference& reference,
                        bool odd, uint64_t columns, uint64_t rows, std::array<int32_t, 4> box) {
    const auto [x, y, far_x, far_y] = box;
    // The casts would cut counts above 65535. `write_reference` refuses such arrays before it gets
    // here.
    const auto c = static_cast<uint16_t>(odd ? rows : columns), r = static_cast<uint16_t>(odd ? columns : rows);
    // The three points are the origin, the end of the columns and the end of the rows. A box of
    // (0, 0, 40, 30) gives (0, 0), (40, 0), (0, 30); for odd quarter turns the last two points
    // trade places, in step with the swapped counts.
    const int32_t xy[6] = {x, y, odd ? x : far_x, odd ? far_y : y, odd ? far_x : x, odd ? y : far_y};
    const uint8_t c_bytes[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    const uint8_t r_bytes[2] = {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
    return writer.write_empty_record(gds::AREF) && writer.write_string_record(gds::SNAME, name) &&
           write_transform(writer, memo, reference.x_reflection, reference.rotation, reference.scaling) &&
           writer.write_header(gds::COLROW, gds::INT16, 4) && writer.write_raw16(c_bytes, "GDSII array columns") &&
           writer.write_raw16(r_bytes, "GDSII array rows") && write_origin_xy(writer, xy, 3) &&
           writer.write_properties(reference.properties()) && writer.write_empty_record(gds::ENDEL);
}

bool write_aref(GdsWriter& writer, RealMemo& memo, const std::string& name, const Reference& reference, bool odd,
                const ArefAxis& along_x, uint64_t i, const ArefAxis& along_y, uint64_t j) {
    __int128 x0, xc, y0, yc;
    along_x.run_ends(i, x0, xc);
    along_y.run_ends(j, y0, yc);
    // Checked on the wide values, before the casts below would wrap them.
    if (!fits_int32(x0) || !fits_int32(xc) || !fits_int32(y0) || !fits_int32(yc)) {
        writer.error.error(out_of_range);
        return false;
    }
    const int32_t x = static_cast<int32_t>(x0), y = static_cast<int32_t>(y0);
    const int32_t far_x = static_cast<int32_t>(xc), far_y = static_cast<int32_t>(yc);
    return write_aref_element(writer, memo, name, reference, odd, along_x.run_count(i), along_y.run_count(j),
                              {x, y, far_x, far_y});
}

// The names of the cells written for placed components, as the name map
// gives them.
using TargetNames = RecentComponents<const std::string*>;

bool write_reference(GdsWriter& writer, RealMemo& memo, TargetNames& names, const Reference& reference) {
    const Component* placed = reference.component.get();
    // A reference that places no component is passed over and does not fail the export.
    if (!placed) return true;
    // Asks the cache of recent components first and the full name map only on a miss.
    const std::string* const* known = names.find(placed);
    if (!known) {
        auto found = writer.name_map->find(placed);
        if (found == writer.name_map->end()) {
            writer.error.error("GDSII reference target was not prepared for export");
            return false;
        }
        // The name is that of the component the map gives, which need not be the placed one. Only
        // a pointer to it is cached, so the map and its cells must not change while the file is
        // written.
        known = &names.put(placed, &found->second->name);
    }
    const std::string& name = **known;
    const uint64_t columns = reference.repetition.columns, rows = reference.repetition.rows;
    // An array without columns or rows has no instances, so nothing is written for it.
    if (columns == 0 || rows == 0) return true;
    if (columns * rows == 1) return write_sref(writer, memo, name, reference, 0, 0);

    const __int128 sx = reference.repetition.spacing[0], sy = reference.repetition.spacing[1];
    // An array element is used only when the rotation is a multiple of 90 degrees, give or take
    // 1e-16. `placement_fits` and `export_problem` repeat this test and must take the same branch,
    // or they would check other points and limits than the ones written here.
    const double k = std::nearbyint(reference.rotation / 90.0);
    if (std::fabs(k * 90.0 - reference.rotation) < 1e-16) {
        // `fmod` keeps the sign, so -90 degrees gives k = -1 and a remainder of -1. Comparing with
        // 0 rather than with 1 covers both directions.
        const bool odd = std::fmod(k, 2.0) != 0.0;
        if ((odd ? rows : columns) > 0xFFFF || (odd ? columns : rows) > 0xFFFF) {
            writer.error.error("GDSII array reference exceeds 65535 columns or rows");
            return false;
        }
        if (reference.repetition.size() <= expanded_instance_bound) {
            // One element to the exact far corners, rounded.
            int32_t xy[6];
            // The far corner lies one spacing past the last instance, so the full count is
            // multiplied, in 128 bits. Of the six converted values the box takes the origin, the
            // far x and the far y; `xy[3]` and `xy[4]` only repeat the origin.
            const __int128 along_x = static_cast<__int128>(columns) * sx, along_y = static_cast<__int128>(rows) * sy;
            return instance_origin(writer, reference.origin, 0, 0, xy[0], xy[1]) &&
                   instance_origin(writer, reference.origin, along_x, 0, xy[2], xy[3]) &&
                   instance_origin(writer, reference.origin, 0, along_y, xy[4], xy[5]) &&
                   write_aref_element(writer, memo, name, reference, odd, columns, rows, {xy[0], xy[1], xy[2], xy[5]});
        }
        const auto [along_x, along_y] = aref_axes(reference, writer.grid);
        // Each run along y is combined with each run along x: 2 and 3 runs give 6 array elements.
        // Together they hold every instance exactly once.
        for (uint64_t j = 0; j < along_y.runs(); ++j)
            for (uint64_t i = 0; i < along_x.runs(); ++i)
                if (!write_aref(writer, memo, name, reference, odd, along_x, i, along_y, j)) return false;
        return true;
    }
    // Other angles: one placement per instance, rows outer.
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < columns; ++c)
            if (!write_sref(writer, memo, name, reference, static_cast<__int128>(c) * sx,
                            static_cast<__int128>(r) * sy))
                return false;
    return true;
}

bool write_label(GdsWriter& writer, RealMemo& memo, const Label& label, uint64_t key) {
    // The number behind the anchor goes into the file as the PRESENTATION bits, so renumbering the
    // anchors would change what readers see.
    const uint16_t presentation = static_cast<uint16_t>(label.anchor);
    return writer.write_empty_record(gds::TEXT) && write_layer_pair(writer, key, gds::TEXTTYPE) &&
           writer.write_int16_record(gds::PRESENTATION, presentation, gds::BIT_ARRAY) &&
           write_transform(writer, memo, label.x_reflection, label.rotation, label.scaling) &&
           writer.write_xy({label.origin}, false) && writer.write_string_record(gds::STRING, label.text) &&
           writer.write_properties(label.properties()) && writer.write_empty_record(gds::ENDEL);
}

// Whether the path can be a PATH element: equal caps at both ends, constant
// width, no offset and no segment joins that the element cannot draw.
bool path_fits_element(const Path& path) {
    const auto& caps = path.round_caps();
    return caps[0] == caps[1] && path.has_constant_width() && !path.has_offset() && path.is_plain_segment_path();
}

bool write_path_element(GdsWriter& writer, const Path& path, const Contour& points, uint64_t key) {
    // Type 4 carries its extensions as numbers and remains for ends that match no simpler type:
    // round caps give 1, extensions of half the width 2 and flush ends 0. Extensions of 0.5 at the
    // start and 0 at the end stay at 4.
    int16_t path_type = 4;
    const double s = path.cap_extensions()[0], e = path.cap_extensions()[1];
    const auto& caps = path.round_caps();
    // Only a path without width gets here with unlike ends, which draw
    // nothing either way.
    if (caps[0] != caps[1])
        path_type = 0;
    else if (caps[0])
        path_type = 1;
    else if (s == 0.5 && e == 0.5)
        path_type = 2;
    else if (s == 0.0 && e == 0.0)
        path_type = 0;

    const int64_t width = path.end_width();
    int32_t grid_width = 0;
    // The lowest 64-bit value has no positive counterpart in 64 bits, so it is negated as a
    // `cpp_int`; other widths are negated directly.
    const bool converted = width == std::numeric_limits<int64_t>::min()
                               ? writer.to_grid(-cpp_int(width), grid_width)
                               : writer.to_grid(width < 0 ? -width : width, grid_width);
    if (!converted) return false;
    // In GDSII a negative WIDTH is absolute: the magnification of a placement does not scale it. A
    // path that does not scale its profile is written that way.
    if (!path.scale_profile()) grid_width = -grid_width;

    int32_t begin = 0, end = 0;
    // Extensions are stored as factors of the width: 0.25 at a width of 1000 is 250 database
    // units. They are converted before the first record of the element is written.
    if (path_type == 4) {
        const double magnitude = std::fabs(static_cast<double>(width));
        if (!writer.to_grid(s * magnitude, "GDSII path beginning extension", begin) ||
            !writer.to_grid(e * magnitude, "GDSII path ending extension", end))
            return false;
    }
    if (!writer.write_empty_record(gds::PATH) || !write_layer_pair(writer, key, gds::DATATYPE) ||
        !writer.write_int16_record(gds::PATHTYPE, static_cast<uint16_t>(path_type), gds::INT16) ||
        !writer.write_int32_record(gds::WIDTH, grid_width))
        return false;
    // BGNEXTN and ENDEXTN go with type 4 alone; the other types imply their ends.
    if (path_type == 4 &&
        (!writer.write_int32_record(gds::BGNEXTN, begin) || !writer.write_int32_record(gds::ENDEXTN, end)))
        return false;
    return writer.write_xy(points, false) && writer.write_properties(path.properties()) &&
           writer.write_empty_record(gds::ENDEL);
}

// A path without width, or of no length with flush ends, has no outline: only
// an element keeps it. An element of no length holds its one point twice, as
// readers take no element of fewer points.
bool write_path(GdsWriter& writer, const Path& path, uint64_t key, const Settings& settings) {
    Contour points;
    // A first choice, not the final one. A path that comes out with a single point goes on to the
    // outline below and returns to an element only if that outline has fewer than three vertices.
    const bool element = path.has_zero_width() || (!writer.paths_to_polygons && path_fits_element(path));
    if (element) {
        path.side_vertices(points, true, settings, writer.error, 0.0, 1.0);
        if (writer.error.has_error()) return false;
        // Without any point there is nothing to draw, which counts as success.
        if (points.empty()) return true;
        if (points.size() > 1) return write_path_element(writer, path, points, key);
    }
    Polygon polygon = path.to_polygon(settings, writer.error);
    if (writer.error.has_error()) return false;
    // Reached with an outline too small for a boundary. Paths that an element could not draw, such
    // as those with an offset, skip this and go to `write_polygon`.
    if (polygon.vertices().size() < 3 && (element || path_fits_element(path))) {
        if (!element) {
            // Needed only when the first choice was a polygon; otherwise `points` was filled
            // above, and a second call is left out.
            path.side_vertices(points, true, settings, writer.error, 0.0, 1.0);
            if (writer.error.has_error()) return false;
        }
        if (points.size() == 1) {
            points.push_back(points.front());
            return write_path_element(writer, path, points, key);
        }
    }
    return writer.write_polygon(polygon, key);
}

bool write_structure(GdsWriter& writer, const Structure& structure, uint64_t key, const Settings& settings) {
    // A polygon already on the grid is its own conversion: no copy.
    if (structure.kind() == Structure::Kind::Polygon) {
        // The cast relies on `kind` naming the actual class. A polygon off the grid falls through
        // to the conversion at the end, like the other kinds that are not paths.
        const auto& polygon = static_cast<const Polygon&>(structure);
        if (polygon.on_grid(settings.grid)) return writer.write_polygon(polygon, key);
    }
    if (structure.kind() == Structure::Kind::Path)
        return write_path(writer, static_cast<const Path&>(structure), key, settings);
    Polygon polygon = structure.to_polygon(settings, writer.error);
    if (writer.error.has_error()) return false;
    return writer.write_polygon(polygon, key);
}

bool write_cell(GdsWriter& writer, RealMemo& memo, TargetNames& names, const Component& component,
                const Settings& settings) {
    // Opens the cell with its dates and name. Structures, labels and references follow in this
    // order, and ENDSTR closes the cell.
    if (!write_dates(writer, gds::BGNSTR) || !writer.write_string_record(gds::STRNAME, component.name)) return false;
    for (const auto& [layer, items] : component.structures) {
        const uint64_t key = layer_key(layer);
        for (size_t i = 0; i < items.size(); ++i) {
            prefetch_outlines_ahead(items, i);
            // The caller's wish to stop is looked for before each element. It returns false
            // without a message; `write_gdsii` adds one. Null elements are skipped.
            if (writer.stop() || (items[i] && !write_structure(writer, *items[i], key, settings))) return false;
        }
    }
    for (const auto& [layer, items] : component.labels) {
        const uint64_t key = layer_key(layer);
        for (const auto& label : items)
            if (writer.stop() || (label && !write_label(writer, memo, *label, key))) return false;
    }
    const auto& references = component.references;
    for (size_t i = 0; i < references.size(); ++i) {
        prefetch_ahead(references, i);
        if (writer.stop() || (references[i] && !write_reference(writer, memo, names, *references[i]))) return false;
    }
    return writer.write_empty_record(gds::ENDSTR);
}

// A placement cycle among the listed cells, found by an iterative
// depth-first walk over the cells that references name through `seen`;
// null when there is none.
const Component* find_cycle(const std::vector<std::shared_ptr<Component>>& list, const ExportSeenMap& seen) {
    // `open` marks the cells on the path being walked, so meeting one of them closes a cycle. If A
    // places B and B places A, both are open when the second reference is looked at, and A is
    // returned. Cells that are `done` are not entered again, so the references of a cell are gone
    // through once.
    enum State : uint8_t { fresh, open, done };
    std::unordered_map<const Component*, State> state;
    state.reserve(list.size());
    for (const auto& c : list) state.emplace(c.get(), fresh);
    struct Frame {
        const Component* component;
        // The reference to look at next, so that a cell goes on where it left off when the walk
        // returns from one it places.
        size_t next;
    };
    std::vector<Frame> frames;
    // The state of the cell each placed component stands for (null for
    // none): the map's entries stay where they are.
    RecentComponents<State*> states;
    for (const auto& root : list) {
        if (state[root.get()] != fresh) continue;
        state[root.get()] = open;
        frames.push_back({root.get(), 0});
        while (!frames.empty()) {
            // Refers into the stack itself. Pushing a frame below can move the stack, so `frame`
            // must not be used after that.
            Frame& frame = frames.back();
            const auto& references = frame.component->references;
            if (frame.next == references.size()) {
                state[frame.component] = done;
                frames.pop_back();
                continue;
            }
            prefetch_ahead(references, frame.next, [](const Reference& ahead) { prefetch_member(ahead.component); });
            const auto& reference = references[frame.next++];
            if (!reference || !reference->component) continue;
            const Component* placed = reference->component.get();
            State* const* known = states.find(placed);
            if (!known) {
                auto found = seen.find(placed);
                // For a cell outside the list, `state[...]` adds an entry with the value 0, which
                // is `fresh`, so such cells are walked as well.
                known = &states.put(placed, found == seen.end() ? nullptr : &state[found->second.get()]);
            }
            State* s = *known;
            // Placed components that the map does not know take no part in the search.
            if (!s) continue;
            if (*s == open) return seen.find(placed)->second.get();
            if (*s == fresh) {
                *s = open;
                // Walks the component the map gives, not the placed one, as it is the one whose
                // state was just set.
                frames.push_back({seen.find(placed)->second.get(), 0});
            }
        }
    }
    return nullptr;
}

// What can be refused before the file is created: everything but the
// coordinates of the geometry, which are only known once converted.
// Whether an exact coordinate, rounded to the grid, fits the file's range.
bool fits_grid(__int128 value, int64_t grid) {
    // Working on the magnitude makes rounding the same on both sides of zero, with halves going
    // away from it: at grid 10, 25 gives (25 + 5) / 10 = 3 steps and -25 gives -3.
    const auto magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    const unsigned __int128 steps = (magnitude + static_cast<uint64_t>(grid / 2)) / static_cast<uint64_t>(grid);
    // The range is not symmetric: -2^31 fits in 32 bits, while 2^31 does not.
    return steps <= (value < 0 ? 2147483648u : 2147483647u);
}

// Whether every point written for the placement fits: the origin and, for
// arrays, the far corners (the bounds of every instance position).
bool placement_fits(const Reference& reference, int64_t grid) {
    // Follows the branches of `write_reference`, so that the points tested are those the file will
    // hold. A change to how references are written has to be made here too.
    const __int128 ox = reference.origin[0], oy = reference.origin[1];
    const uint64_t columns = reference.repetition.columns, rows = reference.repetition.rows;
    if (!fits_grid(ox, grid) || !fits_grid(oy, grid)) return false;
    if (columns * rows == 1) return true;
    const double k = std::nearbyint(reference.rotation / 90.0);
    // Only this branch writes a corner past the last instance. Four columns spaced 15 reach 60 as
    // an array element but 45 as single placements.
    if (std::fabs(k * 90.0 - reference.rotation) < 1e-16) {
        // One array element reaches past its last instance, or each run does.
        if (reference.repetition.size() <= expanded_instance_bound)
            return fits_grid(ox + static_cast<__int128>(columns) * reference.repetition.spacing[0], grid) &&
                   fits_grid(oy + static_cast<__int128>(rows) * reference.repetition.spacing[1], grid);
        const auto [along_x, along_y] = aref_axes(reference, grid);
        // An element joins one run of x with one run of y, so testing the runs of each axis alone
        // covers every combination.
        for (const ArefAxis* axis : {&along_x, &along_y})
            for (uint64_t j = 0; j < axis->runs(); ++j) {
                __int128 start, corner;
                axis->run_ends(j, start, corner);
                if (!fits_int32(start) || !fits_int32(corner)) return false;
            }
        return true;
    }
    // Single placements stop at the last instance.
    return fits_grid(ox + static_cast<__int128>(columns - 1) * reference.repetition.spacing[0], grid) &&
           fits_grid(oy + static_cast<__int128>(rows - 1) * reference.repetition.spacing[1], grid);
}

// What export_problem gives once the caller asked the export to stop.
constexpr char export_interrupted[] = "interrupted";

// Returns a constant message or null and records nothing itself; the caller passes the message on.
// The walk visits the same elements as the writing does but converts no geometry.
const char* export_problem(const std::vector<std::shared_ptr<Component>>& list, const ExportSeenMap& seen,
                           const std::string& library_name, int64_t grid, InterruptCheck* interrupt) {
    if (library_name.size() > GdsWriter::max_payload) return payload_too_long;
    const auto stop = [interrupt] { return interrupt && interrupt->poll(); };
    // Remembers targets already found in the map, so a component placed many times in a row is not
    // looked up each time. Missing targets need no entry, as the first one ends the check.
    RecentComponents<bool> prepared;
    for (const auto& component : list) {
        if (component->name.size() > GdsWriter::max_payload) return payload_too_long;
        // Readers take that cell for context information, not for a cell.
        if (component->name == context_cell_name)
            return "GDSII cell name '$$$CONTEXT_INFO$$$' is reserved for context information";
        for (const auto& [layer, items] : component->structures)
            for (size_t i = 0; i < items.size(); ++i) {
                prefetch_ahead(items, i, [](const Structure& ahead) { prefetch_member(ahead.properties()); });
                if (stop()) return export_interrupted;
                if (items[i])
                    if (const char* problem = properties_problem(items[i]->properties())) return problem;
            }
        for (const auto& [layer, items] : component->labels)
            for (const auto& label : items) {
                if (stop()) return export_interrupted;
                if (!label) continue;
                if (label->text.size() > GdsWriter::max_payload) return payload_too_long;
                if (const char* problem = transform_problem(label->rotation, label->scaling)) return problem;
                if (!fits_grid(label->origin[0], grid) || !fits_grid(label->origin[1], grid)) return out_of_range;
                if (const char* problem = properties_problem(label->properties())) return problem;
            }
        const auto& references = component->references;
        for (size_t i = 0; i < references.size(); ++i) {
            prefetch_ahead(references, i);
            if (stop()) return export_interrupted;
            const auto& reference = references[i];
            if (!reference || !reference->component) continue;
            const Component* placed = reference->component.get();
            if (!prepared.find(placed)) {
                // Without an entry there would be no name to write into the element.
                if (!seen.count(placed)) return "GDSII reference target was not prepared for export";
                prepared.put(placed, true);
            }
            // An empty array is not written, so its transform, properties and corners cannot cause
            // trouble. Its target has been checked all the same.
            if (reference->repetition.size() == 0) continue;
            if (const char* problem = transform_problem(reference->rotation, reference->scaling)) return problem;
            if (const char* problem = properties_problem(reference->properties())) return problem;
            if (!placement_fits(*reference, grid)) return out_of_range;
            if (reference->repetition.size() > 1) {
                // The limit holds only for array elements, as single placements store no counts.
                // Both counts are tested, so it does not matter whether the turn swaps them.
                const double k = std::nearbyint(reference->rotation / 90.0);
                if (std::fabs(k * 90.0 - reference->rotation) < 1e-16 &&
                    (reference->repetition.columns > 0xFFFF || reference->repetition.rows > 0xFFFF))
                    return "GDSII array reference exceeds 65535 columns or rows";
            }
        }
    }
    return nullptr;
}

// Longer context strings go in pieces of this many bytes, as KLayout writes
// and joins them.
constexpr size_t context_piece_size = 32000;

// What the context cell cannot hold, or null: strings only, at most one per
// 16-bit attribute number.
const char* context_problem(const WrittenContext& context) {
    auto strings_problem = [](const std::vector<PropertyScalar>& strings) -> const char* {
        // Attribute numbers run from 0 to 65535, which makes room for 65536 strings.
        if (strings.size() > 0x10000) return "GDSII context information exceeds 65536 strings per cell";
        // `write_context_strings` takes each value out as a string, and `std::get` throws on any
        // other type, so this test has to come before the writing.
        for (const PropertyScalar& value : strings)
            if (!std::holds_alternative<std::string>(value)) return "GDSII context information must be byte strings";
        return nullptr;
    };
    if (const char* problem = strings_problem(context.library)) return problem;
    for (const auto& [index, strings] : context.cells)
        if (const char* problem = strings_problem(strings)) return problem;
    return nullptr;
}

// One string per attribute number, last first, as KLayout writes them; a
// string longer than a piece as its pieces "#<attribute>,<piece>:<bytes>",
// last first, all under its attribute.
bool write_context_strings(GdsWriter& writer, const std::vector<PropertyScalar>& strings) {
    std::string piece;
    // Counts down without the unsigned index running below 0: three strings give 2, 1, 0, and an
    // empty list gives no round at all.
    for (size_t i = strings.size(); i-- > 0;) {
        const std::string& text = std::get<std::string>(strings[i]);
        const auto attribute = static_cast<uint16_t>(i);
        if (text.size() <= context_piece_size) {
            if (!writer.write_int16_record(gds::PROPATTR, attribute, gds::INT16) ||
                !writer.write_string_record(gds::PROPVALUE, text))
                return false;
            continue;
        }
        // The number of pieces, rounded up. A text of 70000 bytes makes 69999 / 32000 + 1 = 3
        // pieces, and the first to be written is piece 2 with the last 6000 bytes.
        for (size_t k = (text.size() - 1) / context_piece_size + 1; k-- > 0;) {
            piece = "#" + std::to_string(attribute) + "," + std::to_string(k) + ":";
            // `append` stops at the end of the text, so the last piece may be shorter than the
            // others.
            piece.append(text, k * context_piece_size, context_piece_size);
            if (!writer.write_int16_record(gds::PROPATTR, attribute, gds::INT16) ||
                !writer.write_string_record(gds::PROPVALUE, piece))
                return false;
        }
    }
    return true;
}

// The cell KLayout reads context information from: a boundary of five zero
// points on layer 0/0 with the library's strings, and a placement at the
// origin with the strings of each cell that has its own.
bool write_context_cell(GdsWriter& writer, const std::vector<std::shared_ptr<Component>>& list,
                        const WrittenContext& context) {
    if (!write_dates(writer, gds::BGNSTR) || !writer.write_string_record(gds::STRNAME, context_cell_name))
        return false;
    // Serves as the five points of the boundary and as the origin of the placements.
    const int32_t zeros[10] = {};
    // A library without strings gets no boundary, but the cell can still hold placements.
    if (!context.library.empty() &&
        (!writer.write_empty_record(gds::BOUNDARY) || !write_layer_pair(writer, 0, gds::DATATYPE) ||
         !write_origin_xy(writer, zeros, 5) || !write_context_strings(writer, context.library) ||
         !writer.write_empty_record(gds::ENDEL)))
        return false;
    // `index` is a position in `list`, so the list must be the one the context was gathered from.
    for (const auto& [index, strings] : context.cells)
        if (!writer.write_empty_record(gds::SREF) || !writer.write_string_record(gds::SNAME, list[index]->name) ||
            !write_origin_xy(writer, zeros, 1) || !write_context_strings(writer, strings) ||
            !writer.write_empty_record(gds::ENDEL))
            return false;
    return writer.write_empty_record(gds::ENDSTR);
}

}  // namespace

// Writes a PROPATTR and a PROPVALUE record for each entry that is a list starting with an integer
// and a string. Other entries are skipped without a message, and no properties at all is a
// success. Callers put this right before ENDEL, where the format has properties.
bool GdsWriter::write_properties(const std::shared_ptr<Properties>& properties) {
    if (!properties) return true;
    auto found = properties->entries.find(gds_property_name);
    if (found == properties->entries.end()) return true;
    std::string bytes;
    for (const PropertyValue& value : found->second) {
        const auto* list = std::get_if<PropertyValue::List>(&value.value());
        if (!list || list->size() < 2) continue;
        const auto* attribute = std::get_if<int64_t>(&(*list)[0]);
        const auto* text = std::get_if<std::string>(&(*list)[1]);
        if (!attribute || !text) continue;
        if (static_cast<uint64_t>(*attribute) > 0xFFFF) {
            error.error("GDSII property attribute exceeds the 16-bit unsigned range");
            return false;
        }
        // Works on a copy, since the properties are shared and fitting the length must not change
        // them.
        bytes = *text;
        // Record payloads have an even length. A value of three letters gains a zero byte, while
        // an odd one that ends in a zero byte loses it. An empty value is even, so `back` is never
        // called on it.
        if (bytes.size() % 2) {
            if (bytes.back() == '\0')
                bytes.pop_back();
            else
                bytes.push_back('\0');
        }
        if (!write_int16_record(gds::PROPATTR, static_cast<uint16_t>(*attribute), gds::INT16)) return false;
        if (bytes.size() > max_payload) {
            error.error(payload_too_long);
            return false;
        }
        if (!write_header(gds::PROPVALUE, gds::ASCII, bytes.size()) ||
            !write_bytes(bytes.data(), bytes.size(), "GDSII property value"))
            return false;
    }
    return true;
}

// Writes the polygon as one boundary per triangle, each with the polygon's properties, so a
// property of the polygon appears as often as there are triangles.
bool GdsWriter::write_fractured_polygon(const Polygon& polygon, uint64_t key,
                                        const std::shared_ptr<Properties>& properties) {
    const Triangulation triangulation = triangulate_polygon(polygon, grid);
    // No triangles means that the shape would be missing from the file, so this is an error and
    // not an empty success.
    if (triangulation.triangles.empty()) {
        error.error("Unable to fracture polygon for GDSII export");
        return false;
    }
    Contour triangle(3);
    for (const auto& indices : triangulation.triangles) {
        for (int i = 0; i < 3; ++i) triangle[i] = triangulation.vertices[indices[i]];
        if (!write_boundary(*this, triangle, key, properties)) return false;
    }
    return true;
}

bool GdsWriter::write_polygon(const Polygon& polygon, uint64_t key) {
    // A negative limit becomes a huge number that no vertex count exceeds, which turns fracturing
    // off.
    const uint64_t limit = static_cast<uint64_t>(fracture_limit);
    // Limits up to 4 turn fracturing off too. With a limit of 200, a polygon of 200 vertices stays
    // whole and one of 201 is cut into triangles.
    auto needs_fracture = [&](size_t vertices) { return limit > 4 && limit < vertices; };
    const auto& properties = polygon.properties();
    if (polygon.holes().empty()) {
        if (needs_fracture(polygon.vertices().size())) return write_fractured_polygon(polygon, key, properties);
        // Too few vertices for an area: nothing is written, and that is not an error.
        if (polygon.vertices().size() < 3) return true;
        return write_boundary(*this, polygon.vertices(), key, properties);
    }
    // A boundary is a single outline and cannot hold holes, so the polygon is first put through a
    // merge. Pieces that still have holes afterwards are cut into triangles.
    const std::vector<Polygon> pieces = merge_polygons({polygon}, grid);
    if (pieces.empty()) {
        error.error("Unable to remove polygon holes for GDSII export");
        return false;
    }
    for (const Polygon& piece : pieces) {
        if (!piece.holes().empty() || needs_fracture(piece.vertices().size())) {
            if (!write_fractured_polygon(piece, key, properties)) return false;
        } else if (piece.vertices().size() >= 3) {
            // Pieces carry the properties of the polygon they came from, taken from the original
            // and not from the merge result.
            if (!write_boundary(*this, piece.vertices(), key, properties)) return false;
        }
    }
    return true;
}

bool write_gdsii_file(const std::string& path, const std::vector<const Component*>& components,
                      bool paths_to_polygons, int64_t fracture_limit, const std::string& library_name,
                      const PreExportFunction& pre_export, const Settings& settings, ErrorHandler& error,
                      InterruptCheck* interrupt) {
    // The list and the map live here until the writing is done, as the writer keeps only pointers
    // to them.
    std::vector<std::shared_ptr<Component>> list;
    ExportSeenMap seen;
    if (!prepare_export_names(components, list, seen, pre_export, error)) return false;
    return write_gdsii(path, list, seen, paths_to_polygons, fracture_limit, library_name, settings, error, interrupt);
}

bool write_gdsii(const std::string& path, const std::vector<std::shared_ptr<Component>>& list,
                 const ExportSeenMap& seen, bool paths_to_polygons, int64_t fracture_limit,
                 const std::string& library_name, const Settings& settings, ErrorHandler& error,
                 InterruptCheck* interrupt, bool with_context) {
    // Has to come first, as the checks below divide by the grid.
    if (settings.grid < 1) {
        error.error("GDSII export requires a positive grid");
        return false;
    }
    // Records an interruption, if that was what stopped the export; the
    // output is committed only at the end, so none leaves a file.
    const auto failed = [&] {
        if (interrupt) interrupt->report(error, "Writing '" + path + "'");
        return false;
    };
    if (const char* problem = export_problem(list, seen, library_name, settings.grid, interrupt)) {
        // Compares addresses, not text: `export_problem` returns this very array when it was
        // stopped. The interruption is then reported in place of the message.
        if (problem == export_interrupted) return failed();
        error.error(problem);
        return false;
    }
    // Looked for after the targets were checked, so every placed component has an entry in `seen`
    // by now and no part of the hierarchy is left out of the walk.
    if (const Component* cyclic = find_cycle(list, seen)) {
        error.error("Dependency cycle found: component '" + cyclic->name + "' places itself.");
        return false;
    }
    WrittenContext context;
    // Without `with_context` the context stays empty, passes the next check and leads to no
    // context cell.
    if (with_context && !gather_written_context(list, context, error)) return false;
    if (const char* problem = context_problem(context)) {
        error.error(problem);
        return false;
    }
    Rational user_unit, meter_unit;
    // A million micrometres to the metre.
    const cpp_int per_metre = cpp_int(database_per_user) * 1000000;
    // One grid step becomes the file's unit, given in user units and in metres. If a user unit had
    // 1000 database units, a grid of 5 would give 5/1000 and 5/10^9. Kept as exact fractions until
    // they are written.
    if (!make_rational(settings.grid, database_per_user, user_unit, error, "GDSII user unit") ||
        !make_rational(settings.grid, per_metre, meter_unit, error, "GDSII database unit"))
        return false;

    FileOutputStream output(path, error);
    if (!output.is_open()) return false;
    GdsWriter writer(output, error, settings.grid);
    // The list, the map and the interrupt are only pointed to and have to stay alive until the
    // commit.
    writer.components = &list;
    writer.name_map = &seen;
    writer.paths_to_polygons = paths_to_polygons;
    writer.fracture_limit = fracture_limit;
    writer.interrupt = interrupt;
    const std::time_t now = std::time(nullptr);
    // If the local time cannot be found, a zeroed time is used in place of whatever the call left
    // behind.
    if (!localtime_r(&now, &writer.export_time)) writer.export_time = std::tm{};

    // UNITS is one record of 16 bytes that holds both reals, so they follow a single header, the
    // user unit first and the metre second.
    if (!writer.write_int16_record(gds::HEADER, 600, gds::INT16) || !write_dates(writer, gds::BGNLIB) ||
        !writer.write_string_record(gds::LIBNAME, library_name) || !writer.write_header(gds::UNITS, gds::REAL8, 16) ||
        !writer.write_real_value(user_unit) || !writer.write_real_value(meter_unit))
        return false;
    if (!context.empty() && !write_context_cell(writer, list, context)) return false;
    // Created once for all cells, so an angle or a target met in one cell is found again in the
    // next.
    RealMemo memo(error, settings.grid);
    TargetNames names;
    for (const auto& component : list)
        if (!write_cell(writer, memo, names, *component, settings)) return failed();
    if (!writer.write_empty_record(gds::ENDLIB)) return false;
    // The last records, ENDLIB among them, may still be in the writer's buffer and must reach the
    // stream before it is committed.
    if (writer.buffered > 0 && !writer.flush_buffer("GDSII library")) return false;
    return output.commit(error, interrupt);
}

}  // namespace zelk::layout
