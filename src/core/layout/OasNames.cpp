/*
 * Reads the name-table, CELL, TEXT and PLACEMENT records of an OASIS stream. A record may refer to
 * a name by number before the table entry arrives. `name_for_reference` then hands out a
 * placeholder, `insert` maps it to the real name in `resolution` once the entry is read, and
 * `check_resolved` finds the numbers that never got one. Records are left pending after parsing,
 * so that properties that follow can still be attached. Fields absent from a record come from the
 * modal variables, which name and CELL records reset.
 */
#include "layout/OasNames.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layout/OasPrimitives.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasReaderState.hpp"

namespace zelk::layout {

namespace {

// Limits the records of one table to 16,777,216. Ignored repeats count too, because the count is
// raised before the lookup.
constexpr uint64_t table_entry_bound = uint64_t{1} << 24;

// The standard's info-byte bits of TEXT and PLACEMENT.
constexpr uint8_t bit0 = 0x01, bit1 = 0x02, bit2 = 0x04, bit3 = 0x08, bit4 = 0x10, bit5 = 0x20, bit6 = 0x40,
                  bit7 = 0x80;

}  // namespace

// The leading NUL byte sets a placeholder apart from printable names. Table "T", counter 3 and
// number 7 give a text that ends in "T_3_7".
std::string oas_name_placeholder(const std::string& table, uint64_t counter, uint64_t number) {
    std::string text(1, '\0');
    text += "ZELPHANE_OAS_";
    text += table;
    text += '_';
    text += std::to_string(counter);
    text += '_';
    text += std::to_string(number);
    return text;
}

// Divides in long double and narrows once at the end. The result may be infinite or NaN for huge
// operands, so callers test it with isfinite.
double oas_rational_to_double(const Rational& value) {
    const long double numerator = value.numerator.convert_to<long double>();
    const long double denominator = value.denominator.convert_to<long double>();
    return static_cast<double>(numerator / denominator);
}

bool OasNameTable::insert(bool implicit, uint64_t number, std::string value,
                          std::unordered_map<std::string, std::string>& resolution, ErrorHandler& error,
                          OasNameNote& note) {
    // The first record fixes the numbering of the table, 1 for implicit and 2 for explicit; 0
    // means no record so far. Mixing is refused, since implicit numbers are derived from the
    // record count and could collide with explicit ones.
    const int32_t mode = implicit ? 1 : 2;
    if (numbering_mode != 0 && numbering_mode != mode) {
        error.error(table_name + " table mixes implicit and explicit records");
        return false;
    }
    numbering_mode = mode;
    if (++record_count > table_entry_bound) {
        error.error(table_name + " table exceeds the configured entry bound");
        return false;
    }
    // A repeat with the same value succeeds and leaves only a note, while a different value for a
    // known number is an error.
    if (auto it = entries.find(number); it != entries.end()) {
        if (it->second != value) {
            error.error(table_name + " table repeats reference " + std::to_string(number));
            return false;
        }
        note = {"repeat", table_name + " table repeats reference " + std::to_string(number) +
                              " with the same value; the repeat is ignored"};
        return true;
    }
    if (unique_values) {
        // Keeps the first number seen for a value. A second number with that value is accepted but
        // sets `shared_values`, which makes `check_shared_cell_names` do its work.
        auto [it, added] = numbers_by_value.try_emplace(value, number);
        if (!added) {
            shared_values = true;
            note = {"shared", table_name + " table gives '" + value + "' the references " +
                                  std::to_string(it->second) + " and " + std::to_string(number) +
                                  "; both stand for it"};
        }
    }
    // Has to precede the emplace, which moves `value` away.
    if (auto it = placeholders.find(number); it != placeholders.end()) resolution[it->second] = value;
    entries.emplace(number, std::move(value));
    return true;
}

bool OasNameTable::check_resolved(ErrorHandler& error) {
    // Report the lowest missing number, so that the message does not depend
    // on the hash order.
    bool missing = false;
    // The maximum is itself a possible reference number, so `missing` and not this value tells
    // whether something was found.
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    for (const auto& entry : placeholders) {
        if (!entries.contains(entry.first)) {
            missing = true;
            lowest = std::min(lowest, entry.first);
        }
    }
    if (!missing) return true;
    error.error(table_name + " reference " + std::to_string(lowest) + " has no name-table entry");
    return false;
}

const std::string& OasReader::name_for_reference(OasNameTable& table, uint64_t number) {
    // Once a number has a placeholder every use carries it, so that finish
    // renames all of them together.
    if (auto it = table.placeholders.find(number); it != table.placeholders.end()) return it->second;
    if (auto it = table.entries.find(number); it != table.entries.end()) return it->second;
    // If reference 5 is used before its entry, it gets a placeholder here and keeps it even after
    // the entry is read. Had the entry come first, its name would be returned directly. The
    // counter belongs to the reader, so placeholders of different tables take different counters.
    return table.placeholders.emplace(number, oas_name_placeholder(table.table_name, placeholder_counter++, number))
        .first->second;
}

// Positions fall back to 0, whereas the other fields lose their value, so that the first record
// needing one must supply it. The xy mode starts as true but counts as defined only inside a cell.
void OasReader::reset_modal_variables(bool in_cell_now) {
    xy_mode.reset();
    xy_mode.value = true;
    xy_mode.defined = in_cell_now;
    placement_cell.reset();
    placement_x = 0;
    placement_y = 0;
    text_string.reset();
    textlayer.reset();
    texttype.reset();
    text_x = 0;
    text_y = 0;
    geometry_x = 0;
    geometry_y = 0;
    layer.reset();
    datatype.reset();
    geometry_w.reset();
    geometry_h.reset();
    polygon_point_list.reset();
    path_halfwidth.reset();
    path_point_list.reset();
    path_start_extension.reset();
    path_end_extension.reset();
    ctrapezoid_type.reset();
    circle_radius.reset();
    repetition.reset();
    last_property_name.reset();
    last_value_list.reset();
}

// Two CELLNAME references may share a name as long as at most one of them has a CELL record. If
// references 2 and 5 both name 'A' and both have a CELL, this fails. Two CELL records with the
// same reference are not reported here. Names go through `resolution` first, so a placeholder and
// the real name compare as equal; the map must therefore be filled before the call.
bool OasReader::check_shared_cell_names() {
    if (!cellname_table.shared_values) return true;
    std::unordered_map<std::string, uint64_t> references;
    for (const OasCellEntry& cell : cells) {
        if (!cell.by_reference) continue;
        auto named = resolution.find(cell.name);
        const std::string& name = named == resolution.end() ? cell.name : named->second;
        auto [it, added] = references.try_emplace(name, cell.reference);
        if (!added && it->second != cell.reference) {
            report_record_error(*error, source_name, end_context,
                                "CELL records of CELLNAME references " + std::to_string(it->second) + " and " +
                                    std::to_string(cell.reference) + " share the name '" + name + "'");
            return false;
        }
    }
    return true;
}

// Type 0 has no bound, types 1 to 3 have one and type 4 has two. The bounds are not kept, but they
// must be read to bring the stream to the next field. For type 4, bounds 7 and 7 pass while 7 and
// 3 fail.
bool OasReader::read_layername_interval(InputStream& stream) {
    uint64_t type = 0;
    if (!read_unsigned(stream, type, *error, "OASIS LAYERNAME interval type")) return false;
    if (type > 4) {
        error->error("OASIS LAYERNAME interval type exceeds 4");
        return false;
    }
    if (type == 0) return true;
    uint64_t lower = 0;
    if (!read_unsigned(stream, lower, *error, "OASIS LAYERNAME interval bound")) return false;
    if (type != 4) return true;
    uint64_t upper = 0;
    if (!read_unsigned(stream, upper, *error, "OASIS LAYERNAME interval bound")) return false;
    if (upper < lower) {
        error->error("OASIS LAYERNAME bounded interval is reversed");
        return false;
    }
    return true;
}

bool OasReader::parse_name(InputStream& stream, const OasRecordContext& context) {
    if (!flush_pending()) return false;
    // A name record ends the current cell: a TEXT or PLACEMENT after it is refused until the next
    // CELL. The pending record is flushed before this state changes.
    in_cell = false;
    reset_modal_variables(false);

    auto fail = [&] {
        report_with_context(context);
        return false;
    };
    // Properties after these records cannot be kept anywhere.
    auto ignore_properties = [this](const std::shared_ptr<Properties>& properties) {
        if (properties) ++ignored_properties;
        return true;
    };
    const uint64_t id = context.record_id;

    if (id >= 3 && id <= 10) {
        OasNameTable* tables[] = {&cellname_table, &textstring_table, &propname_table, &propstring_table};
        static constexpr char kinds[] = {'n', 'a', 'n', 'b'};
        // The ids come in pairs, implicit first: 3 and 4 give index 0, 9 and 10 give index 3. Id 7
        // is thus the implicit form of the third table, `propname_table`.
        const size_t index = (id - 3) / 2;
        OasNameTable& table = *tables[index];
        const bool implicit = id % 2 == 1;
        std::string value;
        if (!read_string(stream, kinds[index], value, "OASIS " + table.table_name + " string")) return fail();
        // An implicit record takes the count of records before it, so numbers run 0, 1, 2 and so
        // on. This must be read before `insert` raises the count.
        uint64_t number = table.record_count;
        if (!implicit && !read_unsigned(stream, number, *error, "OASIS name reference")) return fail();
        OasNameNote accepted;
        if (id <= 4) {
            // `value` is copied here, unlike for the other tables, because the pending closure
            // below still needs the name.
            if (!table.insert(implicit, number, value, resolution, *error, accepted)) return fail();
            if (!accepted.kind.empty()) note(table.table_name + " " + accepted.kind, context, accepted.detail);
            // CELL records draw from the same counter, so the sequence numbers order both kinds as
            // they stand in the file.
            const uint64_t sequence = sequence_counter++;
            return make_pending(context, [this, name = std::move(value),
                                          sequence](const std::shared_ptr<Properties>& properties) {
                cellname_properties.push_back(OasCellnameProperties{name, properties, sequence});
                return true;
            });
        }
        if (!table.insert(implicit, number, std::move(value), resolution, *error, accepted)) return fail();
        if (!accepted.kind.empty()) note(table.table_name + " " + accepted.kind, context, accepted.detail);
        return make_pending(context, ignore_properties);
    }

    if (id == 11 || id == 12) {
        std::string name;
        if (!read_string(stream, 'n', name, "OASIS LAYERNAME string") || !read_layername_interval(stream) ||
            !read_layername_interval(stream))
            return fail();
        sink->add_note("LAYERNAME metadata was ignored");
        return make_pending(context, ignore_properties);
    }

    // XNAME (30, 31).
    uint64_t attribute = 0;
    std::string text;
    if (!read_unsigned(stream, attribute, *error, "OASIS XNAME attribute") ||
        !read_string(stream, 'b', text, "OASIS XNAME string"))
        return fail();
    uint64_t number = xname_table.record_count;
    if (id == 31 && !read_unsigned(stream, number, *error, "OASIS XNAME reference")) return fail();
    // Attribute and text form one key, so that `insert` compares both at once. The NUL keeps them
    // apart: without it, attribute 1 with "23" and attribute 12 with "3" would both read "123".
    std::string key = std::to_string(attribute);
    key += '\0';
    key += text;
    OasNameNote accepted;
    if (!xname_table.insert(id == 30, number, std::move(key), resolution, *error, accepted)) return fail();
    if (!accepted.kind.empty()) note("XNAME " + accepted.kind, context, accepted.detail);
    sink->add_note("XNAME metadata was ignored");
    return make_pending(context, ignore_properties);
}

// Id 13 names the cell by reference and the other form by a string. The name given to the sink may
// therefore still be a placeholder.
bool OasReader::parse_cell(InputStream& stream, const OasRecordContext& context) {
    if (!flush_pending()) return false;
    reset_modal_variables(true);
    std::string name;
    uint64_t number = 0;
    if (context.record_id == 13) {
        if (!read_unsigned(stream, number, *error, "OASIS CELL reference")) {
            report_with_context(context);
            return false;
        }
        name = name_for_reference(cellname_table, number);
    } else if (!read_string(stream, 'n', name, "OASIS CELL name")) {
        report_with_context(context);
        return false;
    }
    current_cell = sink->begin_cell(name);
    // The closure below holds an index and not a pointer, since later push_backs may move the
    // elements of `cells`.
    const size_t index = cells.size();
    cells.push_back(
        OasCellEntry{current_cell, std::move(name), nullptr, sequence_counter++, context.record_id == 13, number});
    in_cell = true;
    return make_pending(context, [this, index](const std::shared_ptr<Properties>& properties) {
        cells[index].properties = properties;
        return true;
    });
}

// The info byte tells which fields follow, and they must be read in the order used here. With
// 0x43, bits 6, 1 and 0 are set: a literal string, a layer and a text type follow, but no
// repetition.
bool OasReader::parse_text(InputStream& stream, const OasRecordContext& context) {
    if (!in_cell) {
        report_record_error(*error, source_name, context, "TEXT appears outside a cell");
        return false;
    }
    auto fail = [&] {
        report_with_context(context);
        return false;
    };
    uint8_t info = 0;
    if (!detail::read_oas_exact_byte(stream, info, *error, "OASIS info byte")) return fail();
    if (info & bit7) {
        report_record_error(*error, source_name, context, "TEXT has a reserved info bit set");
        return false;
    }
    // Bit 6 announces a string and bit 5 makes it a reference number. Without bit 6 the last text
    // string is used again, and bit 5 is not looked at.
    if (info & bit6) {
        std::string text;
        if (info & bit5) {
            uint64_t number = 0;
            if (!read_unsigned(stream, number, *error, "OASIS TEXTSTRING reference")) return fail();
            text = name_for_reference(textstring_table, number);
        } else if (!read_string(stream, 'a', text, "OASIS text string")) {
            return fail();
        }
        text_string.set(std::move(text));
    } else if (!require_modal(context, text_string, "text-string")) {
        return false;
    }
    uint32_t value = 0;
    if (info & bit0) {
        if (!read_uint32(stream, value, "OASIS text layer")) return fail();
        textlayer.set(value);
    }
    if (info & bit1) {
        if (!read_uint32(stream, value, "OASIS text type")) return fail();
        texttype.set(value);
    }
    // Checked after the optional fields, so a value from this record counts as well as one left by
    // an earlier TEXT.
    if (!require_modal(context, textlayer, "textlayer", true) || !require_modal(context, texttype, "texttype", true))
        return false;
    // The point starts at the last text position and is stored back, so the next TEXT continues
    // from here. Placements keep a position of their own.
    Point point{{text_x, text_y}};
    const bool read = read_xy(stream, info, bit4, bit3, point);
    text_x = point[0];
    text_y = point[1];
    if (!read) return fail();
    detail::LayoutRepetition repeat;
    if ((info & bit2) && !read_repetition(stream, repeat)) return fail();

    // The values are captured by copy: the modal variables may have changed by the time the
    // closure runs with the properties.
    return make_pending(context, [this, cell = current_cell, layer_pair = Layer{textlayer.value, texttype.value},
                                  point, repeat = std::move(repeat), text = text_string.value,
                                  position = context.position](const std::shared_ptr<Properties>& properties) {
        const std::vector<Point> points{point};
        return sink->add_label(cell, layer_pair, points, text, 8, 0.0, 1.0, false, repeat, properties, position);
    });
}

bool OasReader::parse_placement(InputStream& stream, const OasRecordContext& context) {
    if (!in_cell) {
        report_record_error(*error, source_name, context, "PLACEMENT appears outside a cell");
        return false;
    }
    auto fail = [&] {
        report_with_context(context);
        return false;
    };
    uint8_t info = 0;
    if (!detail::read_oas_exact_byte(stream, info, *error, "OASIS info byte")) return fail();
    // Bit 7 announces a cell and bit 6 makes it a reference number. Without bit 7 the cell of the
    // previous placement is used again.
    if (info & bit7) {
        if (info & bit6) {
            uint64_t number = 0;
            if (!read_unsigned(stream, number, *error, "OASIS placement cell reference")) return fail();
            placement_cell.assign(name_for_reference(cellname_table, number));
        } else {
            std::string name;
            if (!read_string(stream, 'n', name, "OASIS placement cell name")) return fail();
            placement_cell.set(std::move(name));
        }
    } else if (!require_modal(context, placement_cell, "placement-cell")) {
        return false;
    }

    // Magnification and angle are not modal: a placement that leaves them out gets 1 and 0,
    // whatever the one before it had.
    double magnification = 1.0;
    double rotation = 0.0;
    if (context.record_id == 17) {
        // In record 17 bits 1 and 2 hold the number of quarter turns: an info byte of 0x06 gives
        // 3, hence 270 degrees. In the other form the same bits announce real numbers in the
        // stream, magnification before angle.
        rotation = ((info >> 1) & 3) * 90.0;
    } else {
        Rational value;
        if (info & bit2) {
            if (!read_real(stream, value, *error)) return fail();
            magnification = oas_rational_to_double(value);
            if (value.numerator <= 0 || !std::isfinite(magnification)) {
                report_record_error(*error, source_name, context,
                                    "placement magnification must be positive and finite");
                return false;
            }
        }
        if (info & bit1) {
            if (!read_real(stream, value, *error)) return fail();
            rotation = oas_rational_to_double(value);
            // Negative angles and those beyond 360 pass unchanged.
            if (!std::isfinite(rotation)) {
                report_record_error(*error, source_name, context, "placement angle must be finite");
                return false;
            }
        }
    }

    Point origin{{placement_x, placement_y}};
    const bool read = read_xy(stream, info, bit5, bit4, origin);
    placement_x = origin[0];
    placement_y = origin[1];
    if (!read) return fail();
    detail::LayoutRepetition repeat;
    if ((info & bit3) && !read_repetition(stream, repeat)) return fail();

    // Every field has been read by now, so a record that fails to parse never gets its values into
    // `pending_placement`.
    if (!make_pending_placement(context)) return false;
    // Filled in place, so that its name reuses the buffer of the one before.
    detail::PlacementEvent& event = pending_placement;
    event.cell = current_cell;
    event.name = placement_cell.value;
    event.origin = origin;
    event.repetition = std::move(repeat);
    event.rotation = rotation;
    event.magnification = magnification;
    event.x_reflection = (info & bit0) != 0;
    event.source_kind = detail::PlacementEvent::oasis_placement;
    // The event is reused, so the properties of the placement before it must be dropped.
    event.properties.reset();
    event.position = context.position;
    return true;
}

}  // namespace zelk::layout
