/*
 * Holds back each record until the properties that follow it are known, and builds the messages
 * and notes of an OASIS read. A make_pending call first hands on the record that was waiting,
 * through flush_pending, then marks the new one as an area, a placement or a general emitter.
 * Because a record goes out late, its own context is stored with it and used if handing it on
 * fails. Errors go to the shared ErrorHandler, where the first one recorded stays, while notes
 * gather in a list until flush_notes passes them to the sink.
 */
#include "layout/OasReaderState.hpp"

#include <string>

namespace zelk::layout {

std::string_view oas_record_name(uint64_t record_id) {
    static constexpr std::string_view names[] = {
        "PAD",        "START",      "END",        "CELLNAME",  "CELLNAME",  "TEXTSTRING",    "TEXTSTRING",
        "PROPNAME",   "PROPNAME",   "PROPSTRING", "PROPSTRING", "LAYERNAME", "LAYERNAME",     "CELL",
        "CELL",       "XYABSOLUTE", "XYRELATIVE", "PLACEMENT", "PLACEMENT", "TEXT",          "RECTANGLE",
        "POLYGON",    "PATH",       "TRAPEZOID",  "TRAPEZOID", "TRAPEZOID", "CTRAPEZOID",    "CIRCLE",
        "PROPERTY",   "LAST_PROPERTY", "XNAME",   "XNAME",     "XELEMENT",  "XGEOMETRY",     "CBLOCK",
    };
    // The table has 35 entries, so id 34 gives CBLOCK, while 35, used for an id that could not be
    // read, gives UNKNOWN instead of indexing past the end.
    return record_id < std::size(names) ? names[record_id] : std::string_view("UNKNOWN");
}

std::string record_message(std::string_view source, const OasRecordContext& context, std::string_view detail) {
    std::string text(source);
    text += ": ";
    text += oas_record_name(context.record_id);
    text += " record ";
    text += std::to_string(context.record_id);
    text += " at byte ";
    text += std::to_string(context.position);
    if (context.in_cblock) {
        text += " (CBLOCK at byte ";
        text += std::to_string(context.cblock_position);
        text += ", decompressed byte ";
        text += std::to_string(context.decompressed_position);
        text += ")";
    }
    text += ": ";
    text += detail;
    return text;
}

void report_record_error(ErrorHandler& error, std::string_view source, const OasRecordContext& context,
                         std::string_view detail) {
    if (error.level >= ErrorHandler::error_level) return;
    error.level = ErrorHandler::error_level;
    error.message = record_message(source, context, detail);
}

void report_undefined_modal(ErrorHandler& error, std::string_view name) {
    if (error.level >= ErrorHandler::error_level) return;
    error.level = ErrorHandler::error_level;
    error.message = "undefined OASIS modal variable " + std::string(name);
}

// The reader keeps the addresses of library_properties, sink and error, so all three must outlive
// it.
OasReader::OasReader(InputStream& file, std::string source_name, std::shared_ptr<Properties>& library_properties,
                     detail::EventSink& sink, ErrorHandler& error, int64_t grid)
    : physical_input(file),
      source_name(std::move(source_name)),
      library_properties(&library_properties),
      sink(&sink),
      error(&error),
      grid(grid) {
    cellname_table.table_name = "CELLNAME";
    cellname_table.unique_values = true;
    textstring_table.table_name = "TEXTSTRING";
    textstring_table.unique_values = true;
    propname_table.table_name = "PROPNAME";
    propname_table.unique_values = true;
    // PROPSTRING and XNAME leave unique_values at false, so the rule of one number per value is
    // not set for them.
    propstring_table.table_name = "PROPSTRING";
    xname_table.table_name = "XNAME";
}

void OasReader::report_with_context(const OasRecordContext& context) {
    // With only warnings recorded the message is a warning, not the failure.
    const bool has_text = error->level >= ErrorHandler::error_level && !error->message.empty();
    std::string detail = has_text ? std::move(error->message) : std::string("invalid record");
    // report_record_error does nothing while an error is already recorded, so the level has to
    // drop to none before the text can be recorded again with its context.
    error->level = ErrorHandler::none;
    error->message.clear();
    report_record_error(*error, source_name, context, detail);
}

void OasReader::note(std::string_view key, const OasRecordContext& context, std::string_view detail) {
    for (OasNote& entry : notes) {
        // Only the first occurrence of a key builds a message; later ones raise the count, and
        // their context and detail are dropped.
        if (entry.key == key) {
            ++entry.count;
            return;
        }
    }
    notes.push_back(OasNote{std::string(key), record_message(source_name, context, detail), 1});
}

void OasReader::flush_notes() {
    for (OasNote& entry : notes) {
        if (entry.count > 1) entry.message += " (" + std::to_string(entry.count) + " occurrences)";
        sink->add_note(std::move(entry.message));
    }
    notes.clear();
}

bool OasReader::accept_undefined(const OasRecordContext& context, std::string_view name, bool held,
                                 bool zero_default) {
    const std::string variable = "undefined OASIS modal variable " + std::string(name);
    // An earlier value wins over the zero default, since held is tested first. The two key
    // prefixes keep both cases apart as separate notes for the same variable.
    if (held) {
        note("kept " + std::string(name), context,
             variable + " keeps its value from before the last CELL or name record");
        return true;
    }
    if (zero_default) {
        note("zero " + std::string(name), context, variable + " reads as 0");
        return true;
    }
    report_undefined_modal(*error, name);
    report_with_context(context);
    return false;
}

bool OasReader::flush_pending() {
    if (!pending) return true;
    // The context and properties are taken over and the pending flag cleared before anything is
    // handed on, so a record that is refused is not sent again by a later flush.
    OasRecordContext context = pending_context;
    std::shared_ptr<Properties> properties = std::move(pending_properties);
    pending = false;
    pending_properties.reset();
    bool emitted = false;
    if (pending_is_area) {
        pending_is_area = false;
        OasPendingArea& area = pending_area;
        emitted = sink->add_area(area.cell, area.is_box, area.layer, area.vertices, area.repetition, properties,
                                 area.position);
    } else if (pending_is_placement) {
        pending_is_placement = false;
        pending_placement.properties = std::move(properties);
        emitted = sink->add_placement(pending_placement);
    } else {
        OasEmitter emitter = std::move(pending_emitter);
        pending_emitter = nullptr;
        emitted = emitter(properties);
    }
    if (!emitted) {
        // The failure belongs to the record that was waiting, not to the one being read now, hence
        // the saved context.
        report_with_context(context);
        return false;
    }
    return true;
}

bool OasReader::make_pending_area(const OasRecordContext& context, bool is_box, std::vector<Point>& vertices,
                                  detail::LayoutRepetition&& repetition) {
    const uint64_t cell = current_cell;
    const Layer area_layer{layer.value, datatype.value};
    // The flush must come before the fields below are filled: pending_area still holds the area
    // before, and swapping earlier would send that area out with the new corners.
    if (!flush_pending()) return false;
    pending = true;
    pending_context = context;
    pending_is_area = true;
    pending_area.cell = cell;
    pending_area.is_box = is_box;
    pending_area.layer = area_layer;
    pending_area.vertices.swap(vertices);
    pending_area.repetition = std::move(repetition);
    pending_area.position = context.position;
    return true;
}

bool OasReader::make_pending_placement(const OasRecordContext& context) {
    // The waiting record may itself be a placement stored in pending_placement, so it has to leave
    // before the caller overwrites that member.
    if (!flush_pending()) return false;
    pending = true;
    pending_context = context;
    pending_is_placement = true;
    return true;
}

bool OasReader::make_pending(const OasRecordContext& context, OasEmitter emitter) {
    if (!flush_pending()) return false;
    pending = true;
    pending_context = context;
    // No kind flag is set here; flush_pending clears the flag of the record it hands on, and with
    // both false it takes the emitter branch.
    pending_emitter = std::move(emitter);
    return true;
}

}  // namespace zelk::layout
