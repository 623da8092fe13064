/*
 * Reads and writes OASIS PROPERTY records and puts the final texts in place once the name tables
 * are complete. While reading, parse_property collects values for the pending record, with strings
 * held as placeholders because their table entries may come later in the file.
 * finish_oasis_properties then checks the references, replaces the placeholders, merges CELLNAME
 * properties into their cells and hands the result to the sink, so it must run after the last
 * record. Writing goes the other way: write_oasis_properties sorts the names and emits a record
 * for each value through write_oasis_property, which needs the writer's name and string numbers to
 * be assigned beforehand.
 */
#include "layout/OasProperties.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>

#include "layout/LayoutContext.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasNames.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasReaderState.hpp"
#include "layout/OasWriterState.hpp"

namespace zelk::layout {

namespace {

// One limit, 16777216, used both for the number of PROPERTY records and for the total of their
// values.
constexpr uint64_t property_bound = uint64_t{1} << 24;

// Both ends are included, and an empty text passes. The cast matters because char may be signed:
// the byte 0xC3 would otherwise compare as a negative number.
bool bytes_in_range(const std::string& text, unsigned char low, unsigned char high) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= low && byte <= high;
    });
}

// One property value into `value`; false after recording a message without
// record context.
bool read_property_value(OasReader& reader, InputStream& stream, PropertyScalar& value) {
    ErrorHandler& error = *reader.error;
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error, "OASIS property value type")) return false;
    // Types 0 to 7 are reals, 8 and 9 integers, 10 to 12 strings in place and 13 to 15 references
    // to the PROPSTRING table. The tests below go through them in that order, so the last part
    // handles references only.
    if (type > 15) {
        error.error("property value type exceeds 15");
        return false;
    }
    // The layouts are those of read_real, read here with messages that name the property. The sign
    // of the odd types is left until after the switch.
    if (type <= 7) {
        cpp_int numerator = 0;
        cpp_int denominator = 1;
        uint64_t first = 0;
        switch (type) {
            case 0:
            case 1:
                if (!read_unsigned(stream, first, error, "OASIS property integer real")) return false;
                numerator = first;
                break;
            case 2:
            case 3:
                if (!read_unsigned(stream, first, error, "OASIS property reciprocal real")) return false;
                if (first == 0) {
                    error.error("OASIS property reciprocal has a zero denominator");
                    return false;
                }
                numerator = 1;
                denominator = first;
                break;
            case 4:
            case 5: {
                uint64_t second = 0;
                if (!read_unsigned(stream, first, error, "OASIS property ratio numerator") ||
                    !read_unsigned(stream, second, error, "OASIS property ratio denominator"))
                    return false;
                if (second == 0) {
                    error.error("OASIS property ratio has a zero denominator");
                    return false;
                }
                numerator = first;
                denominator = second;
                break;
            }
            default: {
                const unsigned size = type == 6 ? 4 : 8;
                // Taken after the type number, so a refused infinity or NaN is reported at its
                // first IEEE byte.
                const uint64_t position = stream.position;
                uint8_t bytes[8] = {};
                if (!stream.read_exact(bytes, size, error,
                                       type == 6 ? "OASIS property float" : "OASIS property double"))
                    return false;
                uint64_t bits = 0;
                for (unsigned i = size; i-- > 0;) bits = (bits << 8) | bytes[i];
                Rational exact;
                if (!ieee_bits_to_rational(bits, type == 6 ? 8 : 11, type == 6 ? 23 : 52, exact, error, position))
                    return false;
                numerator = exact.numerator;
                denominator = exact.denominator;
            }
        }
        // Type 7 is odd as well but is left out, because its IEEE bits have already supplied the
        // sign.
        if (type == 1 || type == 3 || type == 5) numerator = -numerator;
        Rational exact;
        if (!make_rational(numerator, denominator, exact, error, "OASIS property real")) return false;
        // Properties keep reals as double, so this is where exactness ends: 1/3 arrives as a ratio
        // and is stored rounded.
        const double result = oas_rational_to_double(exact);
        if (!std::isfinite(result)) {
            error.error("OASIS property real is not finite in the supported representation");
            return false;
        }
        value = result;
        return true;
    }
    if (type == 8) {
        uint64_t number = 0;
        if (!read_unsigned(stream, number, error, "OASIS unsigned property value")) return false;
        // Integers are kept as int64_t. A larger unsigned value is refused, since the cast would
        // turn it into a negative one.
        if (number > static_cast<uint64_t>(INT64_MAX)) {
            error.error("unsigned property value exceeds INT64_MAX");
            return false;
        }
        value = static_cast<int64_t>(number);
        return true;
    }
    if (type == 9) {
        int64_t number = 0;
        if (!read_signed(stream, number, error, "OASIS signed property value")) return false;
        value = number;
        return true;
    }
    if (type <= 12) {
        // Indexed by type - 10: type 10 is an a-string, 11 a b-string and 12 an n-string, and
        // read_string applies the rules of that kind.
        static constexpr char kinds[] = {'a', 'b', 'n'};
        std::string text;
        if (!reader.read_string(stream, kinds[type - 10], text, "OASIS property string")) return false;
        // A string given in place also becomes a placeholder, so finish_oasis_properties can treat
        // it like one that came by reference.
        value = reader.property_string_placeholder(text);
        return true;
    }
    uint64_t number = 0;
    if (!read_unsigned(stream, number, error, "OASIS PROPSTRING reference")) return false;
    // Recorded even when the entry is already known, because the check of its characters against
    // the reference type waits until the table is complete.
    reader.propstring_references.emplace_back(number, static_cast<uint8_t>(type));
    // A known entry shares the placeholder of its text. An unknown one may still be defined later
    // in the file, and if it is not, finish_oasis_properties refuses the file.
    if (auto it = reader.propstring_table.entries.find(number); it != reader.propstring_table.entries.end())
        value = reader.property_string_placeholder(it->second);
    else
        value = reader.name_for_reference(reader.propstring_table, number);
    return true;
}

// Text without an entry is already final and comes back as it is. The lookup is done once, and its
// result is not looked up again.
std::string resolved(const std::unordered_map<std::string, std::string>& resolution, const std::string& text) {
    auto it = resolution.find(text);
    return it == resolution.end() ? text : it->second;
}

// Appends copies of every value of `source` to `target`, name by name.
void merge_properties(Properties& target, const Properties& source) {
    for (const auto& [name, values] : source.entries) {
        // Values are added behind those already there, so the order of two merges decides the
        // order of the values.
        auto& list = target.entries[name];
        list.insert(list.end(), values.begin(), values.end());
    }
}

// More than one value under either name counts as a duplicate, even if the values are equal.
bool has_duplicate_cell_metadata(const Properties& properties) {
    for (const char* name : {"S_CELL_OFFSET", "S_BOUNDING_BOX"}) {
        auto it = properties.entries.find(name);
        if (it != properties.entries.end() && it->second.size() > 1) return true;
    }
    return false;
}

}  // namespace

// Equal texts share one placeholder. Two maps are kept in step: string_placeholders leads from
// text to placeholder, and `resolution` leads back. Reading "abc" twice gives one entry in each
// and uses one number of the counter.
std::string OasReader::property_string_placeholder(const std::string& value) {
    auto [it, added] = string_placeholders.try_emplace(value);
    if (added) {
        // The leading NUL is built as a one-character string, since a literal that began with it
        // would be taken as empty.
        it->second = std::string(1, '\0') + "ZELPHANE_OAS_PROPERTY_STRING_" + std::to_string(placeholder_counter++);
        resolution[it->second] = value;
    }
    return it->second;
}

bool OasReader::parse_property(InputStream& stream, const OasRecordContext& context) {
    // Two ways to fail: `refuse` reports a message made here, while `fail` adds the record's
    // context to an error that a reading function has already recorded. A failed require_modal
    // needs neither and returns false directly.
    auto refuse = [&](std::string_view detail) {
        report_record_error(*error, source_name, context, detail);
        return false;
    };
    auto fail = [&] {
        report_with_context(context);
        return false;
    };
    // A property belongs to the record before it, so without a pending one it has no owner. The
    // count is raised before it is compared, which lets exactly 16777216 records through.
    if (!pending) return refuse("PROPERTY has no associable preceding record");
    if (++property_record_count > property_bound) return refuse("property count exceeds the configured bound");

    std::string name;
    PropertyValue::List values;
    // Record 29 has no content of its own: it repeats the last name and the last values, and both
    // must have been set before.
    if (context.record_id == 29) {
        if (!require_modal(context, last_property_name, "last-property-name") ||
            !require_modal(context, last_value_list, "last-value-list"))
            return false;
        name = last_property_name.value;
        values = last_value_list.value;
    } else {
        // In the info byte, 0x04 says that the name is given here, 0x02 that it is given by
        // number, 0x08 that the last values are used again, and the upper four bits hold the value
        // count. 0x26 thus means a name by number followed by two values.
        uint8_t info = 0;
        if (!detail::read_oas_exact_byte(stream, info, *error, "OASIS info byte")) return fail();
        if (info & 0x04) {
            if (info & 0x02) {
                uint64_t number = 0;
                if (!read_unsigned(stream, number, *error, "OASIS PROPNAME reference")) return fail();
                name = name_for_reference(propname_table, number);
            } else if (!read_string(stream, 'n', name, "OASIS property name")) {
                return fail();
            }
        } else if (!require_modal(context, last_property_name, "last-property-name")) {
            return false;
        } else {
            name = last_property_name.value;
        }
        if (info & 0x08) {
            // Such a record holds no count and no values, so the field has
            // nothing to say.
            if (info & 0xF0)
                note("value reuse count", context, "PROPERTY value reuse has a nonzero UUUU field, which is ignored");
            if (!require_modal(context, last_value_list, "last-value-list")) return false;
            values = last_value_list.value;
        } else {
            uint64_t count = info >> 4;
            // 15 is an escape: the real count follows as an integer of its own. Counts from 0 to
            // 14 fit in the byte.
            if (count == 15 && !read_unsigned(stream, count, *error, "OASIS property value count")) return fail();
            // Compared with what is left of the bound instead of adding first. The total stays
            // within the bound, so the subtraction cannot wrap, while a sum with a huge count
            // could.
            if (count > property_bound - property_value_total)
                return refuse("property values exceed the configured bound");
            // A hostile count must not size memory before its values exist.
            values.reserve(std::min<uint64_t>(count, 4096));
            for (uint64_t i = 0; i < count; ++i) {
                PropertyScalar value;
                if (!read_property_value(*this, stream, value)) return fail();
                values.push_back(std::move(value));
            }
        }
        // Set only when the whole record has been read, so the next record can refer to this name
        // and these values. Record 29 leaves both as they are.
        last_property_name.set(name);
        last_value_list.set(values);
    }
    // Reused lists did not pass the count check above. Without this one, short records repeating a
    // long list could multiply the stored values past the bound.
    if (values.size() > property_bound - property_value_total)
        return refuse("property values exceed the configured bound");
    property_value_total += values.size();

    // The set is created with the first property. created_sets shares ownership, which keeps the
    // raw pointer used as a key in pending_entries valid until the end of the file.
    if (!pending_properties) {
        pending_properties = std::make_shared<Properties>();
        created_sets.push_back(pending_properties);
    }
    // A single value is stored bare and any other number as a list, so a record without values
    // becomes an empty list.
    PropertyValue value = values.size() == 1 ? PropertyValue(values.front()) : PropertyValue(std::move(values));
    // The value is stored twice: in file order as the source for the later rebuild, and in the set
    // itself, still with placeholders. The copy has to come before the move in the next statement.
    pending_entries[pending_properties.get()].emplace_back(name, value);
    pending_properties->entries[name].push_back(std::move(value));
    return true;
}

// The steps depend on their order: references are checked first, then property sets and cell names
// get their final texts, then CELLNAME properties are matched by those names, and last the sink
// receives everything.
bool finish_oasis_properties(OasReader& reader) {
    ErrorHandler& error = *reader.error;
    auto refuse = [&](std::string_view detail) {
        report_record_error(error, reader.source_name, reader.end_context, detail);
        return false;
    };

    for (const auto& [number, type] : reader.propstring_references) {
        auto it = reader.propstring_table.entries.find(number);
        if (it == reader.propstring_table.entries.end())
            return refuse("PROPSTRING reference " + std::to_string(number) + " has no name-table entry");
        const std::string& text = it->second;
        // An inline n-string is refused when empty, and a reference used as one is held to the
        // same rule.
        if (type == 15 && text.empty()) return refuse("PROPSTRING used as an n-string is empty");
        // As n-string fields, an n-string reference takes any byte but NUL.
        const bool valid = type == 13   ? bytes_in_range(text, 0x20, 0x7E)
                           : type == 15 ? text.find('\0') == std::string::npos
                                        : true;
        // Type 13 allows printable ASCII with spaces, type 15 anything but NUL, and type 14 is not
        // restricted.
        if (!valid) return refuse("PROPSTRING contains invalid characters for its reference type");
        if (type == 15 && !bytes_in_range(text, 0x21, 0x7E))
            reader.note("PROPSTRING n-string", reader.end_context,
                        "PROPSTRING '" + text + "' used as an n-string holds characters outside the n-string set "
                        "and is read as given");
    }

    const auto& resolution = reader.resolution;
    for (const std::shared_ptr<Properties>& set : reader.created_sets) {
        auto it = reader.pending_entries.find(set.get());
        if (it == reader.pending_entries.end()) continue;
        // The set is rebuilt from the recorded pairs instead of being renamed in place, because
        // different keys may resolve to one name. A name given once in full and once by a number
        // defined later ends up as one entry, with its values in file order.
        set->entries.clear();
        for (auto& [name, value] : it->second) {
            // Strings occur at two depths only, as the value itself or as an element of a list,
            // since list elements are scalars. Numbers pass through unchanged.
            auto& variant = value.value();
            if (auto* text = std::get_if<std::string>(&variant)) {
                *text = resolved(resolution, *text);
            } else if (auto* list = std::get_if<PropertyValue::List>(&variant)) {
                for (PropertyScalar& element : *list)
                    if (auto* item = std::get_if<std::string>(&element)) *item = resolved(resolution, *item);
            }
            set->entries[resolved(resolution, name)].push_back(std::move(value));
        }
    }
    // The values have been moved out, and the keys are bare pointers with no further use.
    reader.pending_entries.clear();

    // Must come before the index below, which holds views into these names. From then on neither
    // the names nor the cell vector may change until the matching is done.
    for (OasCellEntry& cell : reader.cells) cell.name = resolved(resolution, cell.name);

    // The cells by name, each name's cells in file order: one lookup per
    // CELLNAME record rather than a walk over every cell.
    std::vector<std::pair<std::string_view, size_t>> cells_by_name;
    if (!reader.cellname_properties.empty()) {
        cells_by_name.reserve(reader.cells.size());
        for (size_t i = 0; i < reader.cells.size(); ++i) cells_by_name.emplace_back(reader.cells[i].name, i);
        // Pairs sort by name and then by index, which keeps cells of equal name in file order.
        std::sort(cells_by_name.begin(), cells_by_name.end());
    }
    for (OasCellnameProperties& entry : reader.cellname_properties) {
        entry.name = resolved(resolution, entry.name);
        // Checked for each CELLNAME entry, even when no cell carries its name.
        if (entry.properties && has_duplicate_cell_metadata(*entry.properties))
            return refuse("CELLNAME has duplicate S_CELL_OFFSET or S_BOUNDING_BOX properties");
        // Index 0 makes this the smallest pair with that name, so lower_bound lands on its first
        // cell, and the loop runs until the name changes.
        const std::pair<std::string_view, size_t> first{entry.name, 0};
        for (auto it = std::lower_bound(cells_by_name.begin(), cells_by_name.end(), first);
             it != cells_by_name.end() && it->first == entry.name; ++it) {
            OasCellEntry& cell = reader.cells[it->second];
            // Values keep the order of the file. If the CELLNAME came first, with value 1, and the
            // cell later, with value 2, the list is 1, 2. Since merging only appends, that order
            // needs a new set. In the opposite case the CELLNAME's values are added behind the
            // cell's own, giving 2, 1.
            if (entry.sequence < cell.sequence) {
                auto merged = std::make_shared<Properties>();
                if (entry.properties) merge_properties(*merged, *entry.properties);
                if (cell.properties) merge_properties(*merged, *cell.properties);
                cell.properties = std::move(merged);
            } else if (entry.properties && !entry.properties->entries.empty()) {
                // Created only when there is something to add, so in this branch a cell without
                // properties stays without a set.
                if (!cell.properties) cell.properties = std::make_shared<Properties>();
                merge_properties(*cell.properties, *entry.properties);
            }
        }
    }

    // Runs after all entries are merged, since several CELLNAME records may add to one cell. Cells
    // without properties are passed on too, with a null pointer.
    for (OasCellEntry& cell : reader.cells) reader.sink->set_cell_properties(cell.cell, cell.properties);
    reader.sink->finish(reader.resolution);
    // One note for the whole file, however many were ignored.
    if (reader.ignored_properties != 0) reader.sink->add_note("unsupported name-table property metadata was ignored");
    return true;
}

bool write_oasis_properties(OasWriter& writer, OutputStream& output, const Properties* properties,
                            OasPropertyContext context) {
    // No properties is a success that writes nothing.
    if (properties == nullptr) return true;
    static constexpr std::string_view library_reserved[] = {
        "S_TOP_CELL",          "S_BOUNDING_BOXES_AVAILABLE", "S_MAX_SIGNED_INTEGER_WIDTH",
        "S_MAX_UNSIGNED_INTEGER_WIDTH", "S_MAX_STRING_LENGTH", "S_POLYGON_MAX_VERTICES",
        "S_PATH_MAX_VERTICES"};
    // The library's context on a cell goes into the file's properties.
    static constexpr std::string_view cell_reserved[] = {"S_CELL_OFFSET", "S_BOUNDING_BOX",
                                                         library_context_property_name};
    // Reserved names are skipped when writing, and the list depends on the context: S_CELL_OFFSET
    // is left out on a cell but written on the library. In other contexts no name is reserved.
    auto reserved = [&](const std::string& name) {
        if (context == OasPropertyContext::library)
            return std::find(std::begin(library_reserved), std::end(library_reserved), name) !=
                   std::end(library_reserved);
        if (context == OasPropertyContext::cell)
            return std::find(std::begin(cell_reserved), std::end(cell_reserved), name) != std::end(cell_reserved);
        return false;
    };

    // Pointers to the map's own keys, so that sorting copies no strings. Sorting makes the output
    // independent of the order in which the map is walked.
    std::vector<const std::string*> names;
    names.reserve(properties->entries.size());
    for (const auto& entry : properties->entries)
        if (!reserved(entry.first)) names.push_back(&entry.first);
    // Unsigned byte order, a name before its extensions.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
        return OasByteOrder{}(*a, *b);
    });

    std::vector<PropertyScalar> values;
    for (const std::string* name : names) {
        const std::vector<PropertyValue>& list = properties->entries.at(*name);
        // A name without any value still gets a record, with a count of 0, so that the name is not
        // lost.
        if (list.empty()) {
            values.clear();
            if (!write_oasis_property(writer, output, *name, values)) return false;
            continue;
        }
        // Each stored value becomes a record of its own: 5 followed by the list 1, 2 gives two
        // records, with one and two values. This matches parse_property, which adds one stored
        // value per record.
        for (const PropertyValue& value : list) {
            values.clear();
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, PropertyValue::List>)
                        values.assign(v.begin(), v.end());
                    else
                        values.emplace_back(v);
                },
                value.value());
            if (!write_oasis_property(writer, output, *name, values)) return false;
        }
    }
    return true;
}

bool write_oasis_property(OasWriter& writer, OutputStream& output, const std::string& name,
                          const std::vector<PropertyScalar>& values) {
    ErrorHandler& error = *writer.error;
    // Numbers come from a table filled beforehand. A name that is not in it cannot be written,
    // because this function refers to names by number only.
    auto name_it = writer.property_name_numbers.find(name);
    if (name_it == writer.property_name_numbers.end()) {
        error.error("OASIS property name is missing from its table");
        return false;
    }
    const uint64_t count = values.size();
    // 0x04 and 0x02 say that the name is given, by number. Three values give 0x36, and twenty give
    // 0xF6 with the count 20 written separately.
    uint8_t info = static_cast<uint8_t>((count <= 14 ? count : 15) << 4) | 0x04 | 0x02;
    // This one name also sets the lowest bit, so 0x36 becomes 0x37. parse_property does not look
    // at that bit.
    if (name == gds_property_name) info |= 0x01;
    // The order is the one parse_property reads: record id, info byte, name number, then the count
    // if it did not fit. The chain stops at the first failed write.
    if (!write_unsigned(output, 28, error, "OASIS PROPERTY record") ||
        !detail::write_oas_bytes(output, &info, 1, error, detail::OasContext{"OASIS PROPERTY info"}) ||
        !write_unsigned(output, name_it->second, error, "OASIS PROPNAME reference") ||
        (count >= 15 && !write_unsigned(output, count, error, "OASIS property value count")))
        return false;
    for (const PropertyScalar& value : values) {
        if (const auto* integer = std::get_if<int64_t>(&value)) {
            // The sign selects the type, 8 for zero and above and 9 below, so reading gives back
            // the same int64_t.
            if (*integer >= 0) {
                if (!write_unsigned(output, 8, error, "OASIS unsigned property type") ||
                    !write_unsigned(output, static_cast<uint64_t>(*integer), error, "OASIS unsigned property value"))
                    return false;
            } else if (!write_unsigned(output, 9, error, "OASIS signed property type") ||
                       !write_signed(output, *integer, error, "OASIS signed property value")) {
                return false;
            }
        } else if (const auto* real = std::get_if<double>(&value)) {
            // No type is written here, because write_double_real puts out its own type byte. It
            // refuses infinities and NaNs.
            if (!writer.write_double_real(output, "OASIS property real", *real)) return false;
        } else {
            auto string_it = writer.property_string_numbers.find(std::get<std::string>(value));
            if (string_it == writer.property_string_numbers.end()) {
                error.error("OASIS property string is missing from its table");
                return false;
            }
            // Type 14 is used for all strings, since it carries any bytes: finish_oasis_properties
            // does not restrict the characters of such a reference.
            if (!write_unsigned(output, 14, error, "OASIS binary property-string type") ||
                !write_unsigned(output, string_it->second, error, "OASIS PROPSTRING reference"))
                return false;
        }
    }
    return true;
}

}  // namespace zelk::layout
