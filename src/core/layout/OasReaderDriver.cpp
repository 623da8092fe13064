/*
 * Reads an OASIS file as one forward pass: magic and START, then a record loop up to END, then the
 * checks that need the whole file. The loop hands each record to a parser by its ID and calls
 * itself for the inflated content of a CBLOCK. The reader carries the shared state: pending
 * record, name tables, table offsets, END context and running CBLOCK total. A failing step records
 * its error and returns false, which ends the read; context and source name are added on the way
 * out where still missing.
 */
#include "layout/OasReaderDriver.hpp"

#include <cstring>

#include "layout/OasPrimitives.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasProperties.hpp"
#include "layout/OasReaderState.hpp"

namespace zelk::layout {

namespace {

constexpr char oasis_magic[] = "%SEMI-OASIS\r\n";
// Counts the 11 visible characters plus CR and LF; the literal's terminating null is left out of
// the comparison.
constexpr uint64_t magic_size = 13;
constexpr uint64_t end_padding_bound = 255;
constexpr uint64_t end_record_size = 256;
constexpr uint64_t cblock_bound = 536870912;

// Context for errors up to the end of START: record ID 1 at byte 13, directly after the magic.
constexpr OasRecordContext start_context{1, magic_size, false, 0, 0};

bool read_xy_mode_record(OasReader& reader, const OasRecordContext& context) {
    if (!reader.in_cell) {
        report_record_error(*reader.error, reader.source_name, context, "XY mode record appears outside a cell");
        return false;
    }
    // Nothing stays pending, so a PROPERTY record next has no owner.
    if (!reader.flush_pending()) return false;
    // ID 15 selects absolute coordinates, ID 16 relative ones.
    reader.xy_mode.set(context.record_id == 15);
    return true;
}

// Requires the END record to be the last 256 bytes of the file. The pending record is flushed
// while the cell is still open, and the context is stored on the reader because checks after the
// record loop report with it too.
bool read_end_record(OasReader& reader, InputStream& stream, const OasRecordContext& context) {
    reader.end_context = context;
    if (!reader.flush_pending()) return false;
    reader.in_cell = false;
    // For calls that have already recorded an error and only lack the record context; `refuse`
    // below records a new message.
    auto fail = [&] {
        reader.report_with_context(reader.end_context);
        return false;
    };
    auto refuse = [&](std::string_view detail) {
        report_record_error(*reader.error, reader.source_name, reader.end_context, detail);
        return false;
    };
    if (reader.tables_in_end && !reader.read_table_offsets(stream)) return fail();
    std::vector<uint8_t> padding;
    if (!read_length_prefixed(stream, padding, end_padding_bound, *reader.error, "OASIS END padding string")) return fail();
    uint64_t scheme = 0;
    if (!read_unsigned(stream, scheme, *reader.error, "OASIS validation scheme")) return fail();
    if (scheme > 2) return refuse("validation scheme exceeds 2");
    // The signature covers everything up to here, not itself.
    reader.physical_input.settle();
    // Scheme 1 compares the CRC, scheme 2 the byte sum; with scheme 0 the value goes unused. It is
    // copied before the signature is read, so those four bytes cannot enter it.
    const uint32_t expected = scheme == 1 ? reader.physical_input.crc.value : reader.physical_input.sum.value;
    uint32_t signature = 0;
    if (scheme != 0) {
        uint8_t bytes[4];
        if (!stream.read_exact(bytes, 4, *reader.error, "OASIS validation signature")) return fail();
        // Least significant byte first: 78 56 34 12 gives 0x12345678. Each byte is widened to
        // unsigned before its shift, since a promoted int would overflow for a top byte of 0x80 or
        // more.
        signature = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                    uint32_t{bytes[3]} << 24;
    }
    // Measured from the record ID byte through the signature, so the padding string has to make up
    // the difference. With scheme 0 there is no signature and the padding must be four bytes
    // longer than with the others.
    if (reader.physical_input.position - reader.end_context.position != end_record_size)
        return refuse("END record is not exactly 256 bytes");
    if (scheme != 0 && signature != expected) return refuse("validation signature mismatch");
    // Only here is the file's length known, so offsets read back in START are also checked now.
    // Zero is accepted as it is.
    for (const OasTableOffset& table : reader.table_offsets)
        if (table.offset != 0 && table.offset >= reader.physical_input.position)
            return refuse("table offset lies outside the file");
    uint8_t extra = 0;
    uint64_t count = 0;
    // Tries for one more byte; a count of zero confirms the end of the file.
    if (!reader.physical_input.read_some(&extra, 1, count, *reader.error)) return false;
    if (count != 0) return refuse("trailing bytes follow END");
    // Set only after every check has passed; it stops the record loop, and read_file requires it.
    reader.end_seen = true;
    return true;
}

}  // namespace

bool read_oasis(InputStream& file, const std::string& source_name, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, int64_t grid, InterruptCheck* interrupt) {
    OasReader reader(file, source_name, library_properties, sink, error, grid);
    // Must be set before read_file, because parse_cblock passes it on to each payload stream.
    reader.interrupt = interrupt;
    detail::BytesReadScope counted(sink, reader.physical_input.position);
    return reader.read_file();
}

// Runs once per file, from START or from END depending on the offset flag. Errors are recorded
// without a context; the caller adds its own.
bool OasReader::read_table_offsets(InputStream& stream) {
    for (OasTableOffset& table : table_offsets) {
        if (!read_unsigned(stream, table.strict, *error, "OASIS table strict-mode flag") ||
            !read_unsigned(stream, table.offset, *error, "OASIS table offset"))
            return false;
        if (table.strict > 1) {
            error->error("OASIS table strict-mode flag must be 0 or 1");
            return false;
        }
    }
    return true;
}

bool OasReader::read_file() {
    // Prefixes the source name unless the message already holds it: "read failed" from a.oas
    // becomes "a.oas: read failed".
    auto failure_exit = [this] {
        if (error->level >= ErrorHandler::error_level && !source_name.empty() &&
            error->message.find(source_name) == std::string::npos)
            error->message = source_name + ": " + error->message;
        return false;
    };
    auto start_failure = [&] {
        report_with_context(start_context);
        return failure_exit();
    };
    auto start_refusal = [&](std::string_view detail) {
        report_record_error(*error, source_name, start_context, detail);
        return failure_exit();
    };

    char magic[magic_size];
    if (!physical_input.read_exact(magic, magic_size, *error, "OASIS magic")) return start_failure();
    if (std::memcmp(magic, oasis_magic, magic_size) != 0) return start_refusal("invalid OASIS magic");
    uint64_t id = 0;
    if (!read_unsigned(physical_input, id, *error, "OASIS START record ID")) return start_failure();
    if (id != 1) {
        report_record_error(*error, source_name, OasRecordContext{id, magic_size, false, magic_size, 0},
                            "expected START as the first record");
        return failure_exit();
    }

    // START.
    std::string version;
    if (!read_string(physical_input, 'a', version, "OASIS version string")) return start_failure();
    if (version != "1.0") return start_refusal("unsupported OASIS version");
    Rational unit;
    if (!read_real(physical_input, unit, *error)) return start_failure();
    if (unit.numerator <= 0) return start_refusal("OASIS unit must be positive");
    if (!oasis_unit_scale(unit, scale, *error)) return start_failure();
    // A unit that does not fit the grid only yields a note; reading goes on.
    if (!unit_scale_fits_grid(scale, grid)) sink->add_note(unit_grid_note("OASIS"));
    uint64_t offset_flag = 0;
    if (!read_unsigned(physical_input, offset_flag, *error, "OASIS offset flag")) return start_failure();
    if (offset_flag > 1) return start_refusal("offset flag must be 0 or 1");
    // With flag 1 the offsets follow in END, and read_end_record reads them there.
    tables_in_end = offset_flag == 1;
    if (!tables_in_end && !read_table_offsets(physical_input)) return start_failure();
    if (!sink->set_units(scale)) return start_failure();
    reset_modal_variables(false);
    // Makes the library the owner of PROPERTY records that directly follow START.
    if (!make_pending(start_context, [this](const std::shared_ptr<Properties>& properties) {
            *library_properties = properties;
            return true;
        }))
        return failure_exit();

    if (!dispatch_records(physical_input, false, 0) || !end_seen) return failure_exit();

    // End of file; these messages carry the END context already.
    for (OasNameTable* table : {&cellname_table, &textstring_table, &propname_table, &propstring_table}) {
        if (!table->check_resolved(*error)) {
            report_with_context(end_context);
            return false;
        }
    }
    // Property completion relies on the name tables having passed the loop above.
    if (!check_shared_cell_names() || !finish_oasis_properties(*this)) return false;
    flush_notes();
    // Asked last, because finish_oasis_properties is what gives the sink its `finish` call with
    // the final names.
    if (sink->has_reference_cycle()) {
        report_record_error(*error, source_name, end_context, "reference cycle detected");
        return false;
    }
    return true;
}

// Serves both the file and a CBLOCK payload. For the file, success means END was accepted; for a
// payload, it means the bytes ran out between two records. Recursion stops at one level because a
// nested CBLOCK is refused.
bool OasReader::dispatch_records(InputStream& stream, bool in_cblock, uint64_t cblock_position) {
    while (!end_seen) {
        uint8_t next = 0;
        uint64_t available = 0;
        // Peeking first tells an end between records from a record cut short. ID 35, one past the
        // highest accepted, fills the context where no ID could be read.
        if (!detail::peek_oas_byte(stream, next, available, *error)) {
            if (error->message.find(source_name) == std::string::npos)
                report_with_context(OasRecordContext{35, in_cblock ? cblock_position : stream.position, in_cblock,
                                                     stream.position, cblock_position});
            return false;
        }
        if (available == 0) {
            if (in_cblock) return true;
            report_record_error(*error, source_name, OasRecordContext{2, stream.position, false, 0, 0},
                                "missing END record");
            return false;
        }

        const uint64_t start = stream.position;
        // Inside a CBLOCK, errors point to the block's place in the file and keep the payload
        // position separately: for a block at byte 4096 and a record at payload byte 10,
        // `position` is 4096 and `start` is 10.
        const uint64_t position = in_cblock ? cblock_position : start;
        uint64_t id = 0;
        if (!read_unsigned(stream, id, *error, "OASIS record ID")) {
            report_with_context(OasRecordContext{35, position, in_cblock, start, cblock_position});
            return false;
        }
        const OasRecordContext context{id, position, in_cblock, start, cblock_position};
        record = context;
        auto refuse = [&](std::string_view detail) {
            report_record_error(*error, source_name, context, detail);
            return false;
        };

        bool ok = true;
        switch (id) {
            // Padding is the ID alone. It flushes nothing, so a PROPERTY record after it still
            // reaches the same owner.
            case 0: break;
            case 1:
                ok = refuse(in_cblock ? "START is forbidden inside CBLOCK" : "START is not the first record");
                break;
            // read_end_record measures size, checksum and end of file on the physical input, which
            // only fits an END outside a CBLOCK.
            case 2: ok = in_cblock ? refuse("END is forbidden inside CBLOCK") : read_end_record(*this, stream, context); break;
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
            case 30:
            case 31: ok = parse_name(stream, context); break;
            case 13:
            case 14: ok = in_cblock ? refuse("CELL is forbidden inside CBLOCK") : parse_cell(stream, context); break;
            case 15:
            case 16: ok = read_xy_mode_record(*this, context); break;
            case 17:
            case 18: ok = parse_placement(stream, context); break;
            case 19: ok = parse_text(stream, context); break;
            case 20: ok = parse_rectangle(stream, context); break;
            case 21: ok = parse_polygon(stream, context); break;
            case 22: ok = parse_path(stream, context); break;
            case 23:
            case 24:
            case 25: ok = parse_trapezoid(stream, context); break;
            case 26: ok = parse_ctrapezoid(stream, context); break;
            case 27: ok = parse_circle(stream, context); break;
            case 28:
            case 29: ok = parse_property(stream, context); break;
            case 32: ok = refuse("XELEMENT is unsupported"); break;
            case 33: ok = refuse("XGEOMETRY is unsupported"); break;
            case 34: ok = in_cblock ? refuse("nested CBLOCK is forbidden") : parse_cblock(stream, context); break;
            default: ok = refuse("record ID exceeds 34");
        }
        if (!ok) return false;
    }
    return true;
}

bool OasReader::parse_cblock(InputStream& stream, const OasRecordContext& context) {
    uint64_t type = 0;
    uint64_t uncompressed = 0;
    uint64_t compressed = 0;
    if (!read_unsigned(stream, type, *error, "OASIS CBLOCK compression type") ||
        !read_unsigned(stream, uncompressed, *error, "OASIS CBLOCK uncompressed byte count") ||
        !read_unsigned(stream, compressed, *error, "OASIS CBLOCK compressed byte count")) {
        report_with_context(context);
        return false;
    }
    auto refuse = [&](std::string_view detail) {
        report_record_error(*error, source_name, context, detail);
        return false;
    };
    if (type != 0) return refuse("unsupported CBLOCK compression type");
    if (uncompressed == 0) return refuse("CBLOCK contains no decompressed records");
    // Compared in this form so that no sum can overflow.
    if (uncompressed > cblock_bound || compressed > cblock_bound || compressed > cblock_bound - cblock_total ||
        uncompressed > cblock_bound - compressed - cblock_total)
        return refuse("CBLOCK exceeds the configured byte/work bound");
    // Both declared sizes are charged before inflating starts, and the total runs over the whole
    // file, so many small blocks meet the same bound as one large one.
    cblock_total += uncompressed + compressed;
    // The payload borrows the reader's inflater; with nesting refused, one payload at a time uses
    // it.
    OasCblockInput payload(stream, compressed, uncompressed, source_name, context.position, *error, &inflater);
    payload.interrupt = interrupt;
    // The constructor has no return value, so its failure shows only in the error level.
    if (error->level >= ErrorHandler::error_level) return false;
    return dispatch_records(payload, true, context.position);
}

}  // namespace zelk::layout
