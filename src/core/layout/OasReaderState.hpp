#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geometry/Vector.hpp"
#include "layout/EventSink.hpp"
#include "layout/OasInput.hpp"
#include "layout/Rational.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"

namespace zelk::layout {

// Identity of one record in messages.
struct OasRecordContext {
    // 35 when the id itself could not be read.
    uint64_t record_id = 0;
    // File offset of the record, or of its CBLOCK record inside a CBLOCK.
    uint64_t position = 0;
    bool in_cblock = false;
    // Offset within the decompressed payload; equal to position outside.
    uint64_t decompressed_position = 0;
    uint64_t cblock_position = 0;
};

// "PAD", "START", ..., "CBLOCK"; "UNKNOWN" for other ids.
std::string_view oas_record_name(uint64_t record_id);

// "<source>: <record name> record <id> at byte <position>[ (CBLOCK at byte
// <q>, decompressed byte <d>)]: <detail>", recorded when no error is yet.
void report_record_error(ErrorHandler& error, std::string_view source, const OasRecordContext& context,
                         std::string_view detail);
// "undefined OASIS modal variable <name>", recorded when no error is yet.
void report_undefined_modal(ErrorHandler& error, std::string_view name);

// "<source>: <record name> record <id> at byte <position>[ (CBLOCK at byte
// <q>, decompressed byte <d>)]: <detail>".
std::string record_message(std::string_view source, const OasRecordContext& context, std::string_view detail);

// A modal variable of the reader.
template <typename T>
struct OasModal {
    bool defined = false;
    // Some record of the file set the value; a reset leaves it in place.
    bool held = false;
    T value{};

    void set(T next) {
        value = std::move(next);
        defined = true;
        held = true;
    }
    // As set, copying into the value's own storage (a string keeps its buffer).
    void assign(const T& next) {
        value = next;
        defined = true;
        held = true;
    }
    // Undefined, as at a CELL or name record. The value stays for the files
    // that go on using it.
    void reset() { defined = false; }
};

// A note of the read, kept once per kind with its first record and the
// number of times it applied.
struct OasNote {
    std::string key;
    std::string message;
    uint64_t count = 0;
};

// What a name table accepted against the rule that each number and each
// value appear once: a kind (empty when nothing) and its detail.
struct OasNameNote {
    std::string kind;
    std::string detail;
};

// One of the reader's name tables (CELLNAME, TEXTSTRING, PROPNAME,
// PROPSTRING, XNAME).
struct OasNameTable {
    std::string table_name;
    // A value may be given to one reference number only.
    bool unique_values = false;
    // 0 before the first record, 1 implicit, 2 explicit numbering.
    int32_t numbering_mode = 0;
    // Records accepted so far; also the next implicit reference number.
    uint64_t record_count = 0;
    std::unordered_map<uint64_t, std::string> entries;
    std::unordered_map<std::string, uint64_t> numbers_by_value;
    // Placeholder handed out for a number before its entry was known.
    std::unordered_map<uint64_t, std::string> placeholders;
    // Some value was given a second number.
    bool shared_values = false;

    // A number given again with its own value is a repeat, ignored; a value
    // given a second number has both, which stand for the one value. Either
    // is told in `note`.
    bool insert(bool implicit, uint64_t number, std::string value,
                std::unordered_map<std::string, std::string>& resolution, ErrorHandler& error, OasNameNote& note);
    // End-of-file check: every placeholder found its entry.
    bool check_resolved(ErrorHandler& error);
};

// One CELL record, in file order.
struct OasCellEntry {
    uint64_t cell = 0;
    // The name as read: a name from the file or a placeholder.
    std::string name;
    std::shared_ptr<Properties> properties;
    uint64_t sequence = 0;
    // The CELLNAME reference of a CELL record by number.
    bool by_reference = false;
    uint64_t reference = 0;
};

// Properties that followed one CELLNAME record.
struct OasCellnameProperties {
    std::string name;
    std::shared_ptr<Properties> properties;
    uint64_t sequence = 0;
};

// Strict-mode flag and offset of one name table, as read from START or END.
struct OasTableOffset {
    uint64_t strict = 0;
    uint64_t offset = 0;
};

// Hands a pending record to its destination with the properties that
// followed it (empty when none did). It holds copies of everything it needs.
using OasEmitter = std::function<bool(const std::shared_ptr<Properties>&)>;

// An area record waiting for the properties that may follow it, held
// without type erasure: area records are the bulk of most files, and a
// captured emitter would cost each one an allocation.
struct OasPendingArea {
    uint64_t cell = 0;
    bool is_box = false;
    Layer layer;
    std::vector<Point> vertices;
    detail::LayoutRepetition repetition;
    uint64_t position = 0;
};

// State of one OASIS read: one reader reads one file once.
class OasReader {
public:
    // `grid` (database units per grid step) is only compared with the unit.
    OasReader(InputStream& file, std::string source_name, std::shared_ptr<Properties>& library_properties,
              detail::EventSink& sink, ErrorHandler& error, int64_t grid);
    OasReader(const OasReader&) = delete;
    OasReader& operator=(const OasReader&) = delete;

    // The whole file: every sink call and the end-of-file checks.
    bool read_file();
    // Records until END (top level) or the end of the payload (in a CBLOCK).
    bool dispatch_records(InputStream& stream, bool in_cblock, uint64_t cblock_position);
    bool read_table_offsets(InputStream& stream);

    // Record readers; the record id has been read.
    bool parse_name(InputStream& stream, const OasRecordContext& context);
    bool parse_cell(InputStream& stream, const OasRecordContext& context);
    bool parse_placement(InputStream& stream, const OasRecordContext& context);
    bool parse_text(InputStream& stream, const OasRecordContext& context);
    bool parse_rectangle(InputStream& stream, const OasRecordContext& context);
    bool parse_polygon(InputStream& stream, const OasRecordContext& context);
    bool parse_path(InputStream& stream, const OasRecordContext& context);
    bool parse_circle(InputStream& stream, const OasRecordContext& context);
    bool parse_trapezoid(InputStream& stream, const OasRecordContext& context);
    bool parse_ctrapezoid(InputStream& stream, const OasRecordContext& context);
    bool parse_property(InputStream& stream, const OasRecordContext& context);
    bool parse_cblock(InputStream& stream, const OasRecordContext& context);

    // Repetitions; `repetition` holds the single-instance value on entry.
    bool read_repetition(InputStream& stream, detail::LayoutRepetition& repetition);
    // Names.
    // The name of reference `number`, or its placeholder (made when new);
    // valid while the table lives.
    const std::string& name_for_reference(OasNameTable& table, uint64_t number);
    bool read_layername_interval(InputStream& stream);
    // End of file: two CELL records through two references of one shared
    // name are refused, as nothing tells one cell defined twice from two
    // cells with one name.
    bool check_shared_cell_names();
    void reset_modal_variables(bool in_cell);
    std::string property_string_placeholder(const std::string& value);

    // Primitives that use the reader's state (OasPrimitives.cpp).
    bool read_uint32(InputStream& stream, uint32_t& value, std::string_view context);
    // kind 'n' n-string, 'a' a-string, anything else b-string.
    bool read_string(InputStream& stream, char kind, std::string& text, std::string_view context);

    // Coordinates (OasDeltas.cpp). `x_bit` and `y_bit` are masks of the info
    // byte; unannounced coordinates keep their modal value.
    bool read_xy(InputStream& stream, uint8_t info, uint8_t x_bit, uint8_t y_bit, Point& point);
    bool translate_points(const std::vector<Point>& points, int64_t dx, int64_t dy, std::vector<Point>& result);

    // Pending record and record context (OasReaderState.cpp).
    bool flush_pending();
    bool make_pending(const OasRecordContext& context, OasEmitter emitter);
    // The record before is handed on; the caller then fills `pending_placement`.
    bool make_pending_placement(const OasRecordContext& context);
    // An area of the current cell and geometry layer, handed to the sink's
    // add_area when it stops pending.
    // `vertices` is swapped with the buffer of the area before, so that the
    // two buffers serve every area of the file.
    bool make_pending_area(const OasRecordContext& context, bool is_box, std::vector<Point>& vertices,
                           detail::LayoutRepetition&& repetition);
    // Records the current message again with the record's context.
    void report_with_context(const OasRecordContext& context);

    // A note for the sink at the end of the read; `key` tells its kinds apart.
    void note(std::string_view key, const OasRecordContext& context, std::string_view detail);
    // The notes into the sink, each with its count of occurrences.
    void flush_notes();
    // A modal variable the record needs. Undefined, it stands with a note
    // when a record set it before a CELL or name record undefined it (its
    // earlier value) or, with `zero_default`, when no record set it (0);
    // otherwise the record fails with "undefined OASIS modal variable <name>".
    template <typename T>
    bool require_modal(const OasRecordContext& context, OasModal<T>& modal, std::string_view name,
                       bool zero_default = false) {
        if (modal.defined) return true;
        if (!accept_undefined(context, name, modal.held, zero_default)) return false;
        modal.defined = true;
        return true;
    }
    bool accept_undefined(const OasRecordContext& context, std::string_view name, bool held, bool zero_default);

    OasPhysicalInput physical_input;
    // Shared by the CBLOCKs, which cannot nest.
    OasInflater inflater;
    std::string source_name;
    std::shared_ptr<Properties>* library_properties = nullptr;
    detail::EventSink* sink = nullptr;
    ErrorHandler* error = nullptr;
    int64_t grid = 0;
    // Handed to the CBLOCK inputs; null: never stops.
    InterruptCheck* interrupt = nullptr;
    // Database units per file unit; 0/1 until START.
    Rational scale{0, 1};

    // Modal variables. xy-mode: `defined`, and `value` true when absolute.
    OasModal<bool> xy_mode;
    OasModal<std::string> placement_cell;
    int64_t placement_x = 0;
    int64_t placement_y = 0;
    OasModal<std::string> text_string;
    OasModal<uint32_t> textlayer;
    OasModal<uint32_t> texttype;
    int64_t text_x = 0;
    int64_t text_y = 0;
    int64_t geometry_x = 0;
    int64_t geometry_y = 0;
    OasModal<uint32_t> layer;
    OasModal<uint32_t> datatype;
    OasModal<uint64_t> geometry_w;
    OasModal<uint64_t> geometry_h;
    OasModal<std::vector<Point>> polygon_point_list;
    OasModal<uint64_t> path_halfwidth;
    OasModal<std::vector<Point>> path_point_list;
    // Storage for the next point list read, so that lists do not allocate.
    std::vector<Point> point_scratch;
    // Vertices of the area being read (see make_pending_area).
    std::vector<Point> area_scratch;
    OasModal<int64_t> path_start_extension;
    OasModal<int64_t> path_end_extension;
    OasModal<uint64_t> ctrapezoid_type;
    OasModal<uint64_t> circle_radius;
    OasModal<detail::LayoutRepetition> repetition;
    OasModal<std::string> last_property_name;
    OasModal<PropertyValue::List> last_value_list;

    // Pending record.
    bool pending = false;
    OasRecordContext pending_context;
    std::shared_ptr<Properties> pending_properties;
    OasEmitter pending_emitter;
    // The pending record is `pending_area` or `pending_placement` rather than
    // the emitter: the commonest records go without an emitter of their own.
    bool pending_is_area = false;
    OasPendingArea pending_area;
    bool pending_is_placement = false;
    detail::PlacementEvent pending_placement;

    OasRecordContext end_context;
    // The record being read, for the notes of the fields it reads.
    OasRecordContext record;

    OasNameTable cellname_table;
    OasNameTable textstring_table;
    OasNameTable propname_table;
    OasNameTable propstring_table;
    OasNameTable xname_table;
    // Placeholder to the value it stands for; handed to `finish`.
    std::unordered_map<std::string, std::string> resolution;

    std::vector<OasCellEntry> cells;
    std::vector<OasCellnameProperties> cellname_properties;
    // Every property set this reader made, alive until the reader ends.
    std::vector<std::shared_ptr<Properties>> created_sets;
    // What was added to each set, in order, for the rebuild at the end.
    std::unordered_map<const Properties*, std::vector<std::pair<std::string, PropertyValue>>> pending_entries;
    // Reference number and value type of every PROPSTRING-referencing value.
    std::vector<std::pair<uint64_t, uint8_t>> propstring_references;
    // One placeholder per distinct property string value.
    std::unordered_map<std::string, std::string> string_placeholders;

    // CELLNAME, TEXTSTRING, PROPNAME, PROPSTRING, LAYERNAME, XNAME.
    std::array<OasTableOffset, 6> table_offsets{};

    uint64_t placeholder_counter = 0;
    uint64_t string_byte_count = 0;
    uint64_t property_record_count = 0;
    uint64_t property_value_total = 0;
    uint64_t cblock_total = 0;
    uint64_t sequence_counter = 0;
    uint64_t current_cell = 0;
    bool in_cell = false;
    bool tables_in_end = false;
    bool end_seen = false;
    uint64_t ignored_properties = 0;
    // Few kinds, so a list searched in order suffices.
    std::vector<OasNote> notes;
};

}  // namespace zelk::layout
