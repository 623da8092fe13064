/*
 * Writes a list of components to an OASIS file in two stages: everything that can be refused is
 * looked for first, then the bytes are produced. The checking stage also fills the cell index and
 * the number maps for texts, property names and property strings. The writing stage looks records
 * up in these, so it must run second and the maps must not change in between. Both stages share
 * one OasWriter, which also holds the grid, the modal variables, the table offsets and the running
 * CBLOCK total. Cell bodies are assembled in memory and go out in pieces or as one CBLOCK per
 * cell; the name tables and the END record follow the last cell.
 */
#include "layout/OasWriter.hpp"

#include <cmath>
#include <limits>

#include "component/Reference.hpp"
#include "geometry/Label.hpp"
#include "geometry/OutlinePrefetch.hpp"
#include "geometry/Structure.hpp"
#include "layout/ArrayRuns.hpp"
#include "layout/OasBodyCompressor.hpp"
#include "layout/LayoutContext.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasDeltas.hpp"
#include "layout/OasGeometryWriter.hpp"
#include "layout/OasInput.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasProperties.hpp"
#include "layout/Rational.hpp"
#include "object/ParallelWork.hpp"
#include "object/Prefetch.hpp"
#include "object/Units.hpp"

namespace zelk::layout {

namespace {

// The array holds a terminating zero that is not part of the file, which is why write_oasis writes
// one byte less than its size.
constexpr char magic[] = "%SEMI-OASIS\r\n";

// Packs both numbers into one key, layer in the low half and datatype in the high half. Layer 5
// with datatype 2 gives 2 * 2^32 + 5 = 8589934597; write_text takes the halves apart again in the
// same way.
uint64_t layer_key(const Layer& layer) { return uint64_t{layer.layer} | (uint64_t{layer.datatype} << 32); }

bool is_reserved(std::string_view name, std::initializer_list<std::string_view> reserved) {
    for (std::string_view r : reserved)
        if (name == r) return true;
    return false;
}

// The 0 is a placeholder: check_and_number hands out the real numbers once everything is
// collected. Looking the key up first means a std::string is built only for a key that is new.
void collect(OasNumberMap& map, std::string_view key) {
    if (map.find(key) == map.end()) map.emplace(std::string(key), 0);
}

// check_oasis_properties, leaving out the reserved names of the context.
bool check_properties_except(OasWriter& writer, const Properties* properties, OasNumberMap& names,
                             OasNumberMap& strings, std::initializer_list<std::string_view> reserved) {
    if (!properties) return true;
    for (const auto& [name, values] : properties->entries) {
        // A reserved name is passed over whole: the name is not checked, and neither it nor its
        // strings get a number here.
        if (is_reserved(name, reserved)) continue;
        if (!check_oasis_name(*writer.error, name, "OASIS property name")) return false;
        collect(names, name);
        for (const PropertyValue& value : values) {
            // Strings get a number whether they stand alone or inside a list. Values of other
            // kinds need no entry in the string table.
            if (const auto* bytes = std::get_if<std::string>(&value.value())) {
                collect(strings, *bytes);
            } else if (const auto* list = std::get_if<PropertyValue::List>(&value.value())) {
                for (const PropertyScalar& item : *list)
                    if (const auto* item_bytes = std::get_if<std::string>(&item)) collect(strings, *item_bytes);
            }
        }
    }
    return true;
}

// Unlike check_oasis_name this lets spaces (0x20) and the empty text pass. The bytes are read as
// unsigned, so those from 0x80 up fall above the range.
bool check_text(ErrorHandler& error, const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) {
            error.error("OASIS text contains characters outside the OASIS a-string range");
            return false;
        }
    return true;
}

// False for infinities and also for NaN, since a comparison with NaN is false.
bool finite(double value) { return std::fabs(value) <= std::numeric_limits<double>::max(); }

// Whether every run of one axis of an array reads back: its ends and step.
bool runs_read_back(int64_t origin, int64_t spacing, const ArrayRuns& runs, int64_t grid) {
    // The step matters only when there is more than one instance, so a lone instance may have any
    // spacing. Within a run the positions are evenly spaced, so testing its first and last
    // instance covers those between. The arithmetic is 128 bits wide because the last position can
    // lie outside 64 bits, which is what is being looked for.
    const __int128 step = runs.run_step(spacing, grid);
    if (runs.count > 1 && !oasis_steps_read_back(step, grid)) return false;
    for (uint64_t j = 0; j < runs.runs(); ++j) {
        const __int128 first = ArrayRuns::run_origin(origin, spacing, j, grid);
        if (!oasis_steps_read_back(first, grid) || !oasis_steps_read_back(first + static_cast<__int128>(runs.run_count(j) - 1) * step, grid))
            return false;
    }
    return true;
}

// NaN fails here as well, because scaling > 0.0 is false for it. A zero or negative magnification
// is refused, not turned into a reflection.
bool transform_fits(const Reference& reference) {
    return reference.scaling > 0.0 && finite(reference.scaling) && finite(reference.rotation);
}

// The grid is tested first so that the rounding below works with a positive grid. Each coordinate
// is rounded to its nearest grid step and must survive the way back to database units.
bool check_label_range(OasWriter& writer, const Label& label) {
    ErrorHandler& error = *writer.error;
    if (writer.grid < 1) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    if (oasis_steps_read_back(nearest_grid_step(label.origin[0], writer.grid), writer.grid) &&
        oasis_steps_read_back(nearest_grid_step(label.origin[1], writer.grid), writer.grid))
        return true;
    error.error(oasis_out_of_range);
    return false;
}

// What write_placement would refuse, and positions the reader would.
bool check_placement(OasWriter& writer, const Reference& reference) {
    ErrorHandler& error = *writer.error;
    const uint64_t columns = reference.repetition.columns, rows = reference.repetition.rows;
    // A placement without instances or without a target passes whatever its transform says,
    // because write_placement writes nothing for it.
    if (columns == 0 || rows == 0 || !reference.component) return true;
    if (columns * rows > oas_max_placement_instances) {
        error.error("OASIS repetition exceeds the configured instance bound");
        return false;
    }
    if (!transform_fits(reference)) {
        error.error("OASIS placement transform must have positive finite magnification and finite rotation");
        return false;
    }
    const int64_t grid = writer.grid;
    if (grid < 1) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    const Point& origin = reference.origin;
    const Point& spacing = reference.repetition.spacing;
    // Instances within 2^61 of zero on a grid below 2^60 are written, steps
    // included, within 2^63 by any runs: the common case needs no division.
    auto near = [](__int128 v) { return v >= -(__int128{1} << 61) && v <= (__int128{1} << 61); };
    // Only the first and the last instance of each axis are looked at, as the others lie between
    // them. With origin 5, spacing 10 and 3 columns those are 5 and 5 + 2 * 10 = 25. Failing this
    // test refuses nothing yet; it only leads to the exact test below.
    if (grid < (int64_t{1} << 60) && near(origin[0]) && near(origin[1]) &&
        near(origin[0] + static_cast<__int128>(columns - 1) * spacing[0]) &&
        near(origin[1] + static_cast<__int128>(rows - 1) * spacing[1]))
        return true;
    // The exact test plans the runs with the same arguments as write_placement, so what is tested
    // here are the positions and steps that will be written. The two plans must stay alike, since
    // write_placement narrows the results to 64 bits without a test of its own.
    if (runs_read_back(origin[0], spacing[0], ArrayRuns::plan(origin[0], spacing[0], columns, grid), grid) &&
        runs_read_back(origin[1], spacing[1], ArrayRuns::plan(origin[1], spacing[1], rows, grid), grid))
        return true;
    error.error(oasis_out_of_range);
    return false;
}

// What check_and_number refuses of one placement; collects its property
// names and strings.
bool check_reference(OasWriter& writer, const Reference& reference) {
    // Properties go first, so their names and strings are collected even if the placement itself
    // is then refused. A caller that sees a refusal therefore has maps that are only partly
    // filled.
    return check_oasis_properties(writer, reference.properties().get(), writer.property_name_numbers,
                                  writer.property_string_numbers) &&
           check_placement(writer, reference);
}

// Everything that is refused before the file exists; fills the cell index and
// the three number maps. With `references_checked` the placements passed
// check_reference already.
bool check_and_number(OasWriter& writer, bool references_checked) {
    ErrorHandler& error = *writer.error;
    const auto& list = *writer.export_list;
    writer.cell_index.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const Component& component = *list[i];
        if (!check_oasis_name(error, component.name, "OASIS cell name")) return false;
        // The position in the export list is the cell's number throughout the file: write_oasis
        // uses it in the CELL and CELLNAME records, and write_placement finds it through this
        // index.
        writer.cell_index.emplace(&component, i);
        // The three names are left out only for the properties of the cell itself. The same names
        // on a structure, label or placement go through the full check.
        if (!check_properties_except(writer, component.properties().get(), writer.property_name_numbers,
                                     writer.property_string_numbers,
                                     {"S_CELL_OFFSET", "S_BOUNDING_BOX", library_context_property_name}))
            return false;
        // An interruption also returns false, but without reporting an error; write_oasis_file
        // adds that report. Null structures are passed over, as they are when writing.
        for (const auto& [layer, items] : component.structures)
            for (const auto& structure : items)
                if (writer.stop() || (structure && !check_oasis_properties(writer, structure->properties().get(),
                                                                           writer.property_name_numbers,
                                                                           writer.property_string_numbers)))
                    return false;
        for (const auto& [layer, items] : component.labels)
            for (const auto& label : items) {
                if (writer.stop()) return false;
                if (!label) continue;
                if (!check_text(error, label->text) ||
                    !check_oasis_properties(writer, label->properties().get(), writer.property_name_numbers,
                                            writer.property_string_numbers) ||
                    !check_label_range(writer, *label))
                    return false;
                collect(writer.text_numbers, label->text);
            }
        // In this case check_reference has already collected the names and strings of the
        // placements into the same maps, so skipping them loses no entry.
        if (references_checked) continue;
        for (const auto& reference : component.references)
            if (writer.stop() || (reference && !check_reference(writer, *reference))) return false;
    }
    // These properties may include the context that with_library_context adds, so that function
    // has to run before this one; otherwise its strings would have no number.
    if (!check_properties_except(writer, writer.library_properties.get(), writer.property_name_numbers,
                                 writer.property_string_numbers,
                                 {"S_TOP_CELL", "S_BOUNDING_BOXES_AVAILABLE", "S_MAX_SIGNED_INTEGER_WIDTH",
                                  "S_MAX_UNSIGNED_INTEGER_WIDTH", "S_MAX_STRING_LENGTH", "S_POLYGON_MAX_VERTICES",
                                  "S_PATH_MAX_VERTICES"}))
        return false;
    // Numbers run from 0 in the iteration order of each map, so three texts become 0, 1 and 2.
    // This has to follow all collecting: an entry added later would keep its placeholder 0 and
    // clash with the first one.
    for (OasNumberMap* map : {&writer.text_numbers, &writer.property_name_numbers, &writer.property_string_numbers}) {
        uint64_t number = 0;
        for (auto& entry : *map) entry.second = number++;
    }
    return true;
}

// A lattice of columns x rows instances, `sx` and `sy` grid steps apart.
bool write_repetition(OasWriter& writer, OutputStream& body, uint64_t columns, uint64_t rows, int64_t sx,
                      int64_t sy) {
    // Needs at least two instances in all. Counts are stored less 2, so for a single instance the
    // subtraction below would wrap around to a huge number; write_placement_record calls this only
    // for repeated placements.
    ErrorHandler& error = *writer.error;
    if (columns >= 2 && rows >= 2) {
        // Type 1 stores both spacings unsigned, so it serves only if neither is negative.
        // Otherwise type 8 stores them as signed deltas along the two axes. Five columns and three
        // rows are written as 3 and 1 in either form.
        if (sx >= 0 && sy >= 0)
            return write_unsigned(body, 1, error, "OASIS rectangular repetition type") &&
                   write_unsigned(body, columns - 2, error, "OASIS repetition columns") &&
                   write_unsigned(body, rows - 2, error, "OASIS repetition rows") &&
                   write_unsigned(body, static_cast<uint64_t>(sx), error, "OASIS repetition x-space") &&
                   write_unsigned(body, static_cast<uint64_t>(sy), error, "OASIS repetition y-space");
        return write_unsigned(body, 8, error, "OASIS regular repetition type") &&
               write_unsigned(body, columns - 2, error, "OASIS repetition columns") &&
               write_unsigned(body, rows - 2, error, "OASIS repetition rows") &&
               write_gdelta(body, OasDelta{sx, 0}, error) && write_gdelta(body, OasDelta{0, sy}, error);
    }
    // One of the two counts is 1: a line of instances.
    const bool along_x = rows == 1;
    const uint64_t dimension = (along_x ? columns : rows) - 2;
    // Spacing along the axis with a single instance is ignored, whatever its value. Four columns
    // in one row with sx = 10 become type 2, dimension 2 and space 10.
    const int64_t space = along_x ? sx : sy;
    if (space >= 0)
        return write_unsigned(body, along_x ? 2 : 3, error, "OASIS uniform repetition type") &&
               write_unsigned(body, dimension, error, "OASIS repetition dimension") &&
               write_unsigned(body, static_cast<uint64_t>(space), error, "OASIS repetition space");
    // A negative spacing needs a form with a signed delta. Four columns in one row with sx = -10
    // become type 9, dimension 2 and the delta (-10, 0).
    return write_unsigned(body, 9, error, "OASIS linear repetition type") &&
           write_unsigned(body, dimension, error, "OASIS repetition dimension") &&
           write_gdelta(body, along_x ? OasDelta{sx, 0} : OasDelta{0, sy}, error);
}

// One placement record at (x, y) grid steps, repeated as a lattice of
// columns x rows instances `sx` and `sy` grid steps apart.
bool write_placement_record(OasWriter& writer, OutputStream& body, const Reference& reference, uint64_t number,
                            int64_t x, int64_t y, uint64_t columns, uint64_t rows, int64_t sx, int64_t sy) {
    ErrorHandler& error = *writer.error;
    const double magnification = reference.scaling, rotation = reference.rotation;
    const bool repeated = columns * rows >= 2;

    // The info byte tells the reader which fields follow, so each bit set here must match a field
    // written below. A mirrored, repeated placement that names its cell and is turned by 90
    // degrees gets 0x30 | 0x08 | 0x01 | 0xC0 | 0x02 = 0xFB.
    uint8_t info = 0x30;  // X and Y
    if (repeated) info |= 0x08;
    if (reference.x_reflection) info |= 0x01;
    // The result is kept because two places depend on it: the info bits here and the number
    // written after them. When it is false the record leaves the cell out and the reader goes on
    // with the one it used last.
    const bool explicit_cell = writer.placement_cell.update(number);
    if (explicit_cell) info |= 0xC0;

    // Multiples of 90 degrees without magnification fit into two bits of the shorter record 17. A
    // rotation of 45 rounds to one quarter, misses 90 by 45 and so needs record 18, as does a
    // right angle combined with a magnification other than 1.
    const double quarters = std::round(rotation / 90.0);
    const bool manhattan = magnification == 1.0 && std::fabs(quarters * 90.0 - rotation) < 1e-16;
    uint64_t id = 17;
    if (manhattan) {
        // The quarters are reduced before the conversion to int, which could not hold the count
        // for a huge rotation. fmod keeps the sign, hence the added 4: -90 degrees gives -1 and
        // becomes 3, while 450 gives 5 and becomes 1.
        const double turn = std::fmod(quarters, 4.0);
        info |= static_cast<uint8_t>(static_cast<int>(turn < 0 ? turn + 4.0 : turn) << 1);
    } else {
        // In record 18 the bits 0x04 and 0x02 say that a magnification and an angle follow; in
        // record 17 the same two bits hold the quarter turns. A magnification of 1 or a rotation
        // of 0 is left out.
        id = 18;
        if (magnification != 1.0) info |= 0x04;
        if (rotation != 0.0) info |= 0x02;
    }
    const bool plain = id == 17;
    if (!write_unsigned(body, id, error, plain ? "OASIS PLACEMENT record" : "OASIS transformed PLACEMENT record") ||
        !detail::write_oas_bytes(body, &info, 1, error,
                                 detail::OasContext{plain ? "OASIS PLACEMENT info" : "OASIS transformed PLACEMENT info"}) ||
        (explicit_cell && !write_unsigned(body, number, error, "OASIS placement CELLNAME reference")))
        return false;
    // The magnification comes before the angle, and both come between the cell number and the
    // position. The order of the fields is fixed by the format, as the reader has only the info
    // byte to go by.
    if (!plain && (((info & 0x04) && !writer.write_double_real(body, "OASIS placement magnification", magnification)) ||
                   ((info & 0x02) && !writer.write_double_real(body, "OASIS placement angle", rotation))))
        return false;
    // The properties come after the complete record because PROPERTY records belong to the record
    // they follow.
    return writer.write_xy(body, x, y, "OASIS placement position") &&
           (!repeated || write_repetition(writer, body, columns, rows, sx, sy)) &&
           write_oasis_properties(writer, body, reference.properties().get(), OasPropertyContext::element);
}

bool write_placement(OasWriter& writer, OutputStream& body, const Reference& reference) {
    ErrorHandler& error = *writer.error;
    const uint64_t columns = reference.repetition.columns, rows = reference.repetition.rows;
    // An empty placement names no cell: nothing to write, as in the cycle
    // search and the checks.
    if (columns == 0 || rows == 0 || !reference.component) return true;
    // Finding a cell's number takes two steps: from the placed component to the one exported for
    // it, then from that to its place in the list. The result is remembered under the placed
    // component, so repeated placements of it can skip both.
    const uint64_t* known = writer.placed_numbers.find(reference.component.get());
    if (!known) {
        auto prepared = writer.prepared_map->find(reference.component.get());
        if (prepared == writer.prepared_map->end()) {
            error.error("OASIS reference target was not prepared for export");
            return false;
        }
        auto indexed = writer.cell_index.find(prepared->second.get());
        if (indexed == writer.cell_index.end()) {
            error.error("OASIS reference target is missing from the cell table");
            return false;
        }
        known = &writer.placed_numbers.put(reference.component.get(), indexed->second);
    }
    const uint64_t number = *known;
    if (!transform_fits(reference)) {
        error.error("OASIS placement transform must have positive finite magnification and finite rotation");
        return false;
    }
    if (writer.grid < 1) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    // Checked before the file was opened: every position and step below
    // fits 64 bits.
    const int64_t grid = writer.grid;
    const Point& origin = reference.origin;
    const Point& spacing = reference.repetition.spacing;
    // One array can need several runs along an axis, each with its own start on the grid but all
    // with the same step. Every pair of runs gives one record: 2 runs along x and 3 along y make 6
    // PLACEMENT records, each carrying the properties of the reference again.
    const ArrayRuns along_x = ArrayRuns::plan(origin[0], spacing[0], columns, grid);
    const ArrayRuns along_y = ArrayRuns::plan(origin[1], spacing[1], rows, grid);
    const auto sx = static_cast<int64_t>(along_x.run_step(spacing[0], grid));
    const auto sy = static_cast<int64_t>(along_y.run_step(spacing[1], grid));
    for (uint64_t j = 0; j < along_y.runs(); ++j) {
        const auto y = static_cast<int64_t>(ArrayRuns::run_origin(origin[1], spacing[1], j, grid));
        for (uint64_t i = 0; i < along_x.runs(); ++i) {
            const auto x = static_cast<int64_t>(ArrayRuns::run_origin(origin[0], spacing[0], i, grid));
            if (!write_placement_record(writer, body, reference, number, x, y, along_x.run_count(i),
                                        along_y.run_count(j), sx, sy))
                return false;
        }
    }
    return true;
}

bool write_text(OasWriter& writer, OutputStream& body, const Label& label, uint64_t key) {
    ErrorHandler& error = *writer.error;
    // The number was given out by check_and_number. A text that did not pass through it is
    // reported as an error and not written in some other form.
    auto found = writer.text_numbers.find(label.text);
    if (found == writer.text_numbers.end()) {
        error.error("OASIS text is missing from its table");
        return false;
    }
    int64_t x, y;
    if (!coordinate_to_oasis_grid(error, label.origin[0], x, writer.grid) ||
        !coordinate_to_oasis_grid(error, label.origin[1], y, writer.grid))
        return false;
    const uint64_t number = found->second;
    // Undoes layer_key: the low half is the text layer and the high half the text type, so
    // 8589934597 gives layer 5 and type 2.
    const auto text_layer = static_cast<uint32_t>(key), text_type = static_cast<uint32_t>(key >> 32);
    // The position bits are set for each text; the string number, layer and type go in only when
    // their modal variables ask for it. The byte is thus 0x18 with none of the three and 0x7B with
    // all of them.
    uint8_t info = 0x18;
    const bool write_number = writer.text_string.update(number);
    const bool write_layer = writer.textlayer.update(text_layer);
    const bool write_type = writer.texttype.update(text_type);
    if (write_number) info |= 0x60;
    if (write_layer) info |= 0x01;
    if (write_type) info |= 0x02;
    return write_unsigned(body, 19, error, "OASIS TEXT record") &&
           detail::write_oas_bytes(body, &info, 1, error, detail::OasContext{"OASIS TEXT info"}) &&
           (!write_number || write_unsigned(body, number, error, "OASIS TEXTSTRING reference")) &&
           (!write_layer || write_unsigned(body, text_layer, error, "OASIS text layer")) &&
           (!write_type || write_unsigned(body, text_type, error, "OASIS text type")) &&
           writer.write_xy(body, x, y, "OASIS text position") &&
           write_oasis_properties(writer, body, label.properties().get(), OasPropertyContext::element);
}

// Where a cell body goes while it is assembled: straight to the file when it
// is not compressed, else to the compressor, a piece at a time.
struct BodySink {
    // Owns neither the file nor the compressor; both must outlive it. One sink serves all cells of
    // a file, with write_oasis setting the count back for each.
    OutputStream& output;
    OasBodyCompressor* compressor;  // null at compression level 0
    // Bytes of the current body passed on so far.
    uint64_t passed_on = 0;
};

// Passes a full piece of the body on, so that it is written or compressed
// while the rest is assembled.
bool pass_on(OasWriter& writer, BodySink& sink, MemoryOutputStream& body) {
    // Called after each element, so a piece ends between elements and can exceed the piece size by
    // up to the last element written. A smaller body simply stays in memory and is left to
    // write_body.
    if (body.bytes.size() < OasBodyCompressor::piece_size) return true;
    sink.passed_on += body.bytes.size();
    if (!sink.compressor) {
        if (!sink.output.write_all(body.bytes.data(), body.bytes.size(), *writer.error, "OASIS cell body"))
            return false;
        body.bytes.clear();
        return true;
    }
    // The compressor is handed the vector itself, and nothing on this path clears it here. The
    // body goes on growing in the same vector, so bytes left in it would be passed on a second
    // time.
    return sink.compressor->add(body.bytes, *writer.error);
}

bool write_cell_body(OasWriter& writer, BodySink& sink, MemoryOutputStream& body, const Component& component,
                     const Settings& settings) {
    // The cell's own properties must come before its first element, since later they would belong
    // to that element. The elements then follow as structures, placements and labels.
    if (!write_oasis_properties(writer, body, component.properties().get(), OasPropertyContext::cell)) return false;
    for (const auto& [layer, items] : component.structures) {
        const uint64_t key = layer_key(layer);
        for (size_t s = 0; s < items.size(); ++s) {
            prefetch_outlines_ahead(items, s);
            // The interruption is looked for before each element, so a long cell can be left
            // midway. Null entries write nothing, and the body is offered to the sink only after
            // an element is complete.
            if (writer.stop() || (items[s] && (!write_oasis_structure(writer, body, *items[s], key, settings) ||
                                               !pass_on(writer, sink, body))))
                return false;
        }
    }
    const auto& references = component.references;
    for (size_t r = 0; r < references.size(); ++r) {
        prefetch_ahead(references, r);
        if (writer.stop() ||
            (references[r] && (!write_placement(writer, body, *references[r]) || !pass_on(writer, sink, body))))
            return false;
    }
    for (const auto& [layer, items] : component.labels) {
        const uint64_t key = layer_key(layer);
        for (const auto& label : items)
            if (writer.stop() || (label && (!write_text(writer, body, *label, key) || !pass_on(writer, sink, body))))
                return false;
    }
    return true;
}

// The rest of the body as it is, or the whole body in one CBLOCK.
bool write_body(OasWriter& writer, BodySink& sink, const std::vector<uint8_t>& bytes,
                std::vector<uint8_t>& compressed) {
    ErrorHandler& error = *writer.error;
    OutputStream& output = sink.output;
    if (!sink.compressor) return bytes.empty() || output.write_all(bytes.data(), bytes.size(), error, "OASIS cell body");
    // A cell without any content gets no CBLOCK. An empty rest alone does not mean that: if the
    // last element filled a piece exactly to its end, the rest is empty but the compressor still
    // has to be finished.
    if (bytes.empty() && sink.passed_on == 0) return true;
    uint64_t size = 0;
    if (!sink.compressor->finish(bytes, compressed, size, error, writer.interrupt)) return false;
    // The bound covers the uncompressed and compressed bytes of all cells together. It is tested
    // by subtraction, which cannot wrap because the total stays within the bound. With a bound of
    // 100, a total of 40, size 50 and packed 20, the size fits into the 60 left, but 20 exceeds
    // the remaining 10 and the export is refused.
    const uint64_t total = writer.cblock_total, packed = compressed.size();
    if (size > oas_max_cblock_total - total || packed > oas_max_cblock_total - total - size) {
        error.error("OASIS CBLOCK exceeds the configured work bound");
        return false;
    }
    writer.cblock_total += size + packed;
    // Both sizes stand in front of the data, so the compressed body must be complete in memory
    // before the record can begin.
    return write_unsigned(output, 34, error, "OASIS CBLOCK record") &&
           write_unsigned(output, 0, error, "OASIS compression type") &&
           write_unsigned(output, size, error, "OASIS uncompressed size") &&
           write_unsigned(output, packed, error, "OASIS compressed size") &&
           output.write_all(compressed.data(), packed, error, "OASIS CBLOCK data");
}

bool write_end(OasWriter& writer, OutputStream& output) {
    ErrorHandler& error = *writer.error;
    MemoryOutputStream end;
    if (!write_unsigned(end, 2, error, "OASIS END record")) return false;
    // The offsets must be final by now, so the tables have to be written before this record.
    for (uint64_t offset : writer.table_offsets)
        if (!write_unsigned(end, 1, error, "OASIS table strict-mode flag") ||
            !write_unsigned(end, offset, error, "OASIS table offset"))
            return false;
    // The padding's length takes one byte below 128 and two from 128 on.
    const uint64_t used = end.bytes.size();
    uint64_t padding = 256;
    // The record consists of the bytes used so far, the padding's length, the padding and one byte
    // for the validation scheme. For 13 used bytes the search gives 240: 13 + 2 + 240 + 1 = 256.
    // The value 256 remains if no length fits, as for 126 used bytes, where a padding of 127 gives
    // 255 bytes and one of 128 gives 257.
    for (uint64_t p = 0; p < 256; ++p)
        if ((p <= 127 && used + p == 254) || (p >= 128 && used + p == 253)) {
            padding = p;
            break;
        }
    if (padding == 256) {
        error.error("Unable to construct the 256-byte OASIS END record");
        return false;
    }
    static constexpr uint8_t zeros[256] = {};
    const bool assembled = write_unsigned(end, padding, error, "OASIS END padding length") &&
                           (padding == 0 || end.write_all(zeros, padding, error, "OASIS END padding")) &&
                           write_unsigned(end, 0, error, "OASIS validation scheme");
    if (!assembled || end.bytes.size() != oas_end_record_size) {
        error.error("OASIS END record is not exactly 256 bytes");
        return false;
    }
    return output.write_all(end.bytes.data(), end.bytes.size(), error, "OASIS END record");
}

}  // namespace

// Stricter than check_text: names must not be empty and a space is refused, so "TOP CELL" fails as
// a name but passes as a text. The context becomes the start of the message.
bool check_oasis_name(ErrorHandler& error, std::string_view name, std::string_view context) {
    if (name.empty()) {
        error.error(std::string(context) + " must not be empty");
        return false;
    }
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7E) {
            error.error(std::string(context) + " contains characters outside the OASIS n-string range");
            return false;
        }
    return true;
}

bool check_oasis_properties(OasWriter& writer, const Properties* properties, OasNumberMap& names,
                            OasNumberMap& strings) {
    return check_properties_except(writer, properties, names, strings, {});
}

namespace {

// Depth first without recursion (placement chains can be deeper than the
// stack). `next(component, position)` gives the target at `position` of the
// placements followed from `component`, null to pass one over, or reports
// the end with false.
template <typename Next>
bool search_cycle(const Component* component, const ExportSeenMap& prepared, OasVisitMap& visits,
                  const Component*& closing, const Next& next) {
    struct Frame {
        const Component* component;
        size_t position;
    };
    // This vector takes the place of the call stack. From bottom to top it holds the chain of
    // placements being followed, which are the components marked in_progress.
    std::vector<Frame> frames;
    // Returns true only when the component is already on the current chain, which closes a cycle.
    // If A places B and B places A, A is met again while in_progress and becomes `closing`. A
    // component that is done is not entered again, so one placed from two branches is no cycle and
    // is searched once.
    auto enter = [&](const Component* c) {
        OasVisit& visit = visits[c];
        if (visit == OasVisit::in_progress) {
            closing = c;
            return true;
        }
        if (visit == OasVisit::unvisited) {
            visit = OasVisit::in_progress;
            frames.push_back({c, 0});
        }
        return false;
    };
    if (enter(component)) return true;
    while (!frames.empty()) {
        // The reference holds only until enter pushes a frame, which can move the vector's
        // storage. The position is therefore advanced before the target is entered.
        Frame& frame = frames.back();
        const Component* target = nullptr;
        if (!next(frame.component, frame.position++, target)) {
            visits[frame.component] = OasVisit::done;
            frames.pop_back();
            continue;
        }
        if (!target) continue;
        // Placements still point to the components as given, while the file may hold copies of
        // them. The search goes on in the exported one; a target that is not in the map is
        // followed as it is.
        auto found = prepared.find(target);
        if (found != prepared.end()) target = found->second.get();
        if (enter(target)) return true;
    }
    return false;
}

// The components each component places, in the order of their first
// placements, without placements of no instance: what the cycle search
// follows. A later placement of a component follows it again after the
// search below it has finished, which changes nothing. Gathered on the walk
// that lists the components.
struct PlacedTargets {
    OasWriter* writer = nullptr;
    std::unordered_map<const Component*, std::vector<const Component*>> targets;
    const Component* placing = nullptr;
    // Points into the map's value for `placing`. This stays valid while the map grows, because an
    // unordered_map does not move its elements when it rehashes.
    std::vector<const Component*>* current = nullptr;
    // Where a target of the component being walked stands in its list.
    struct Listed {
        const Component* placing = nullptr;
        size_t position = 0;
    };
    RecentComponents<Listed> listed;

    // The walk goes through a component's placements last first: a target
    // met again moves to the end of the list, which is followed from there.
    static void visit(void* context, const Component& placing, const Reference& reference) {
        auto& self = *static_cast<PlacedTargets*>(context);
        // The check comes before any placement is passed over, because repeats of a target and
        // placements without instances can have properties of their own. After the first refusal
        // it stops, as check_and_number then goes through the placements again.
        if (!self.writer->error->has_error()) check_reference(*self.writer, reference);
        if (!reference.component || reference.repetition.columns == 0 || reference.repetition.rows == 0) return;
        if (&placing != self.placing) {
            self.placing = &placing;
            self.current = &self.targets[&placing];
        }
        const Component* target = reference.component.get();
        std::vector<const Component*>& list = *self.current;
        if (!list.empty() && list.back() == target) return;
        // For placements B, C, B the walk, last first, lists B, then C, then meets B again: its
        // old place becomes null and the list is null, C, B. Read from the end without the null
        // this is B, C, the order of first placements. A target the table does not find is listed
        // twice, which only costs another look.
        Listed* known = self.listed.find(target);
        if (known && known->placing == &placing)
            list[known->position] = nullptr;
        else
            known = &self.listed.put(target, {&placing, 0});
        known->position = list.size();
        list.push_back(target);
    }

    // The lists without the places their targets moved from.
    void settle() {
        // Moves the positions kept in `listed` out of step with the lists, so it may run only
        // after the walk has ended.
        for (auto& [component, list] : targets) list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    }
};

}  // namespace

// Follows the reference lists themselves. The visitor, if there is one, sees each non-null
// placement as it is reached, including those without instances or target, which the search then
// passes over. If a cycle is found, the placements after it are not visited and `visits` keeps
// unfinished marks.
bool find_reference_cycle(const Component* component, const ExportSeenMap& prepared, OasVisitMap& visits,
                          const Component*& closing, OasPlacementVisitor visitor) {
    // The target of the last placement followed from a component: once back
    // in its frame that target is done, so repeats of it need no look-up.
    std::unordered_map<const Component*, const Component*> last;
    const Component* last_component = nullptr;
    const Component** last_target = nullptr;
    return search_cycle(component, prepared, visits, closing,
                        [&](const Component* c, size_t position, const Component*& target) {
                            const auto& references = c->references;
                            if (position == references.size()) return false;
                            prefetch_ahead(references, position);
                            const auto& reference = references[position];
                            if (reference && visitor.visit) visitor.visit(visitor.context, *reference);
                            if (!reference || !reference->component || reference->repetition.columns == 0 ||
                                reference->repetition.rows == 0)
                                return true;
                            // The map is consulted only when the search changes to another
                            // component. A new entry starts as null, so the first target of a
                            // component does not count as a repeat.
                            if (c != last_component) {
                                last_component = c;
                                last_target = &last[c];
                            }
                            if (reference->component.get() == *last_target) return true;
                            *last_target = target = reference->component.get();
                            return true;
                        });
}

bool write_oasis(OasWriter& writer, OutputStream& output, const Settings& settings) {
    ErrorHandler& error = *writer.error;
    writer.output = &output;
    Rational unit;
    // The chain stops at the first failure, and its order is the order in the file; the unit must
    // also be computed before it is written. It is the number of grid steps per user unit, stored
    // as a whole number (type 0) if its denominator is 1 and as a ratio (type 4) otherwise: 200/1
    // takes the first form, 1000/3 the second.
    if (!output.write_all(magic, sizeof(magic) - 1, error, "OASIS magic") ||
        !write_unsigned(output, 1, error, "OASIS START record") ||
        !writer.write_string(output, "1.0", "OASIS version") ||
        !make_rational(database_per_user, writer.grid, unit, error, "OASIS unit") ||
        !write_real(output, unit, unit.denominator == 1 ? 0 : 4, error) ||
        !write_unsigned(output, 1, error, "OASIS offset-table flag") ||
        !write_oasis_properties(writer, output, writer.library_properties.get(), OasPropertyContext::library))
        return false;

    const auto& list = *writer.export_list;
    // Both buffers are shared by all cells, so the memory gained for a large cell serves the later
    // ones too.
    MemoryOutputStream body;
    std::vector<uint8_t> compressed;
    std::unique_ptr<OasBodyCompressor> compressor;
    if (writer.compression_level > 0)
        compressor = std::make_unique<OasBodyCompressor>(writer.compression_level, worker_threads() > 1);
    BodySink sink{output, compressor.get()};
    for (size_t i = 0; i < list.size(); ++i) {
        if (!write_unsigned(output, 13, error, "OASIS CELL record") ||
            !write_unsigned(output, i, error, "OASIS CELL reference"))
            return false;
        // A reader forgets its modal variables at each CELL record. Without this reset the first
        // element of a cell could leave out a layer or cell number that the reader no longer has.
        writer.reset_modal_variables();
        body.bytes.clear();
        body.bytes_written = 0;
        sink.passed_on = 0;
        if (!write_cell_body(writer, sink, body, *list[i], settings) ||
            !write_body(writer, sink, body.bytes, compressed))
            return false;
    }

    if (!list.empty()) {
        // The offset is the position of the first CELLNAME record, so it must be taken before the
        // loop writes one. With no cells there is no table and the entry is left alone.
        writer.table_offsets[oas_cellname_table] = output.bytes_written;
        for (size_t i = 0; i < list.size(); ++i)
            if (!write_unsigned(output, 4, error, "OASIS CELLNAME record") ||
                !writer.write_string(output, list[i]->name, "OASIS CELLNAME string") ||
                !write_unsigned(output, i, error, "OASIS CELLNAME reference"))
                return false;
    }
    // The cells above already refer to these strings by number; the tables give the numbers their
    // meaning. The END record has to come last because it lists where the tables begin.
    return writer.write_name_table(writer.text_numbers, 6, oas_textstring_table, "OASIS TEXTSTRING") &&
           writer.write_name_table(writer.property_name_numbers, 8, oas_propname_table, "OASIS PROPNAME") &&
           writer.write_name_table(writer.property_string_numbers, 10, oas_propstring_table, "OASIS PROPSTRING") &&
           write_end(writer, output);
}

namespace {

// The file's "KLAYOUT_CONTEXT" property from the library context the written
// components hold, unless the given library properties have their own.
bool with_library_context(OasWriter& writer, const std::vector<std::shared_ptr<Component>>& list,
                          ErrorHandler& error) {
    const std::shared_ptr<Properties>& given = writer.library_properties;
    // A context the caller supplied wins, and nothing is gathered from the components.
    if (given && given->entries.contains(context_property_name)) return true;
    WrittenContext context;
    if (!gather_written_context(list, context, error)) return false;
    std::vector<PropertyScalar>& library = context.library;
    if (library.empty()) return true;
    // The caller may share the given properties, so the entry is added to a copy. A single string
    // is stored as a plain value and several as one list; with none the function has returned
    // above and no property is added.
    auto properties = given ? Properties::clone(*given) : std::make_shared<Properties>();
    properties->entries[context_property_name].push_back(
        library.size() == 1 ? PropertyValue(library.front()) : PropertyValue(PropertyValue::List(std::move(library))));
    writer.library_properties = std::move(properties);
    return true;
}

}  // namespace

bool write_oasis_file(const std::string& path, const std::vector<const Component*>& components,
                      bool paths_to_polygons, uint8_t compression_level,
                      std::shared_ptr<Properties> library_properties, const PreExportFunction& pre_export,
                      const Settings& settings, ErrorHandler& error, InterruptCheck* interrupt) {
    if (compression_level > oas_max_compression_level) {
        error.error("OASIS compression level must be between 0 and 9");
        return false;
    }
    OasWriter writer;
    writer.interrupt = interrupt;
    writer.paths_to_polygons = paths_to_polygons;
    writer.compression_level = compression_level;
    writer.library_properties = std::move(library_properties);
    // The grid has to be set before the components are listed, because the check of the placements
    // on that walk already reads it.
    writer.grid = settings.grid;

    // The placements are checked on a walk that reads them anyway: the one
    // that lists the components, or else the cycle search's. A cycle is
    // refused first, as before; any other refusal is found again by
    // check_and_number in its own order, so the message is the same.
    ErrorHandler quiet;
    writer.error = &quiet;
    PlacedTargets placed;
    placed.writer = &writer;
    std::vector<std::shared_ptr<Component>> list;
    ExportSeenMap prepared;
    bool as_is = false;
    // Two error handlers are at work here: failures of the listing itself go to the caller's,
    // while refused placements go to `quiet` through the writer and do not stop the walk.
    if (!prepare_export_names(components, list, prepared, pre_export, error, {&PlacedTargets::visit, &placed},
                              &as_is))
        return false;
    placed.settle();
    if (!with_library_context(writer, list, error)) return false;
    writer.export_list = &list;
    writer.prepared_map = &prepared;
    if (!as_is) {
        // Copies were listed: their placements are checked on the cycle search.
        quiet = ErrorHandler();
        writer.property_name_numbers.clear();
        writer.property_string_numbers.clear();
    }
    auto check = [](void* context, const Reference& reference) {
        auto& checking = *static_cast<OasWriter*>(context);
        if (!checking.error->has_error()) check_reference(checking, reference);
    };
    // A list of three targets is read at indexes 2, 1, 0 for the positions 0, 1, 2. A component
    // without a list places nothing and ends at once.
    auto follow = [&](const Component* c, size_t position, const Component*& target) {
        auto found = placed.targets.find(c);
        if (found == placed.targets.end() || position == found->second.size()) return false;
        // Gathered last first.
        target = found->second[found->second.size() - 1 - position];
        return true;
    };
    // The marks are shared by the searches from all listed components, so a part of the hierarchy
    // that one search has finished is not walked again by the next.
    OasVisitMap visits;
    visits.reserve(list.size());
    for (const auto& component : list) {
        const Component* closing = nullptr;
        if (as_is ? search_cycle(component.get(), prepared, visits, closing, follow)
                  : find_reference_cycle(component.get(), prepared, visits, closing, {check, &writer})) {
            error.error("OASIS export does not support reference cycles involving component '" + closing->name +
                        "'");
            return false;
        }
    }
    // From here on refusals reach the caller. The switch must come before check_and_number, which
    // would otherwise report into `quiet` and fail without a message.
    writer.error = &error;
    const bool references_checked = !quiet.has_error();
    // A refusal cut the collecting short, so the maps are incomplete. They are emptied, and
    // check_and_number goes through the placements itself, collecting everything and reporting the
    // first refusal in its order.
    if (!references_checked) {
        writer.property_name_numbers.clear();
        writer.property_string_numbers.clear();
    }
    // Records an interruption, if that was what stopped the export; the
    // output is committed only at the end, so none leaves a file.
    const auto failed = [&] {
        if (interrupt) interrupt->report(error, "Writing '" + path + "'");
        return false;
    };
    if (!check_and_number(writer, references_checked)) return failed();

    // Opening the file comes after all the checks, so an export they refuse does not get as far as
    // the path. The stream reports its own failure to open.
    FileOutputStream output(path, error);
    if (!output.is_open()) return false;
    if (!write_oasis(writer, output, settings)) return failed();
    return output.commit(error, interrupt);
}

}  // namespace zelk::layout
