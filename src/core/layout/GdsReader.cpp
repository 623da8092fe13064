/*
 * Reads a GDSII stream record by record and passes cells, shapes, labels and placements on to an
 * EventSink as soon as they are complete. A phase machine keeps the framing records in order from
 * HEADER to ENDLIB; while an element is open, its records gather in one reused GdsiiElement that
 * is checked, sent and reset at ENDEL. Defects that stop the read go to the ErrorHandler with the
 * record's type and byte position, while recoverable ones are collected and given to the sink as
 * notes after ENDLIB. Strings from the context cell are also held back until then, because the
 * cells they belong to come later in the file. The free functions at the end build the strings,
 * messages and property sets.
 */
#include "layout/GdsReader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "layout/EventSink.hpp"
#include "layout/GdsRecord.hpp"
#include "layout/LayoutContext.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/Rational.hpp"
#include "object/Properties.hpp"

namespace zelk::layout {

namespace {

using namespace gds;

// The index is the record type byte, so the order must not change: SREF stands at index 10, which
// is its code 0x0a. Codes from 60 up have no entry, and gdsii_record_name prints them in
// hexadecimal.
constexpr std::array<const char*, 60> record_names = {
    "HEADER",   "BGNLIB",    "LIBNAME",   "UNITS",       "ENDLIB",     "BGNSTR",   "STRNAME",  "ENDSTR",
    "BOUNDARY", "PATH",      "SREF",      "AREF",        "TEXT",       "LAYER",    "DATATYPE", "WIDTH",
    "XY",       "ENDEL",     "SNAME",     "COLROW",      "TEXTNODE",   "NODE",     "TEXTTYPE", "PRESENTATION",
    "SPACING",  "STRING",    "STRANS",    "MAG",         "ANGLE",      "UINTEGER", "USTRING",  "REFLIBS",
    "FONTS",    "PATHTYPE",  "GENERATIONS", "ATTRTABLE", "STYPTABLE",  "STRTYPE",  "ELFLAGS",  "ELKEY",
    "LINKTYPE", "LINKKEYS",  "NODETYPE",  "PROPATTR",    "PROPVALUE",  "BOX",      "BOXTYPE",  "PLEX",
    "BGNEXTN",  "ENDEXTN",   "TAPENUM",   "TAPECODE",    "STRCLASS",   "RESERVED", "FORMAT",   "MASK",
    "ENDMASKS", "LIBDIRSIZE", "SRFNAME",  "LIBSECUR",
};

// Records without geometric meaning, skipped and counted wherever structures
// and elements may hold them.
bool is_geometry_neutral(uint8_t code) {
    // A code listed here disappears from the result with no more than a count in a final note.
    // Anything that affects geometry has to fall to the default, so that the callers refuse the
    // file instead of reading it wrongly.
    switch (code) {
        case SPACING: case UINTEGER: case USTRING: case REFLIBS: case FONTS: case GENERATIONS: case ATTRTABLE:
        case STYPTABLE: case STRTYPE: case ELFLAGS: case ELKEY: case LINKTYPE: case LINKKEYS: case PLEX:
        case TAPENUM: case TAPECODE: case STRCLASS: case RESERVED: case FORMAT: case MASK: case ENDMASKS:
        case LIBDIRSIZE: case SRFNAME: case LIBSECUR:
            return true;
        default:
            return false;
    }
}

// Where-texts and note texts live as constants for the whole read: the
// recovery notes keep views of them.
constexpr std::string_view where_library = "library";
constexpr std::string_view where_units = "library UNITS";
constexpr std::string_view where_library_cell = "library/cell";
constexpr std::string_view where_structure = "structure";
constexpr std::string_view where_current = "current element";
constexpr std::string_view where_element = "element";
constexpr std::string_view where_path = "PATH";
constexpr std::string_view where_reference = "reference";
constexpr std::string_view where_aref = "AREF";
constexpr std::string_view where_transform = "transform";
constexpr std::string_view where_text = "TEXT";
constexpr std::string_view where_area = "area element";
constexpr std::string_view where_box = "BOX";
constexpr std::string_view where_conversion = "element conversion";
constexpr std::string_view where_context = "context cell";

constexpr std::string_view context_other_note = "element that carries no context information was ignored";
constexpr std::string_view context_missing_note = "context information for a cell the file does not hold was ignored";

constexpr const char* absolute_flags_note = "absolute GDSII magnification/rotation flags were ignored";

// The limit applies to the sum over all XY records of one element, not to a single record.
// 16777216 pairs of 8 bytes are 128 MiB of coordinates.
constexpr uint64_t max_element_points = uint64_t{1} << 24;

// Bytes after ENDLIB looked at for another library: two tape blocks.
constexpr size_t trailing_scan_bytes = 2 * 2048;

// Copies the values that identify a record, so the reference stays meaningful after the next read
// has overwritten the record itself.
GdsiiRecordRef ref_of(const GdsRecord& record) {
    return {record.record_type, record.data_type, record.position};
}

// GDSII stores numbers with the high byte first. Putting them together by shifts works on any host
// byte order and any alignment: the bytes 01 02 give 258.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]); }

// The bytes are widened before the shift. Left as plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// The coordinate pairs of an XY payload as a range, so that a point list
// takes them in at its end directly, without first filling that room with
// zeros.
class XyPairs {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Point;
    using difference_type = std::ptrdiff_t;
    using pointer = const Point*;
    using reference = Point;

    // Holds a bare pointer into the payload and owns nothing, so an iterator is usable only while
    // those bytes stay in place.
    explicit XyPairs(const uint8_t* bytes) : bytes_(bytes) {}
    // Decodes on access and returns the point by value, which is why the reference type above is
    // Point itself. The first four bytes are x, the next four y, both signed: FF FF FF FF reads as
    // -1.
    Point operator*() const {
        return Point{static_cast<int32_t>(be32(bytes_)), static_cast<int32_t>(be32(bytes_ + 4))};
    }
    Point operator[](difference_type k) const { return *(*this + k); }
    XyPairs& operator++() {
        bytes_ += 8;
        return *this;
    }
    XyPairs operator++(int) {
        XyPairs before = *this;
        bytes_ += 8;
        return before;
    }
    XyPairs& operator--() {
        bytes_ -= 8;
        return *this;
    }
    XyPairs& operator+=(difference_type k) {
        bytes_ += 8 * k;
        return *this;
    }
    XyPairs& operator-=(difference_type k) { return *this += -k; }
    friend XyPairs operator+(XyPairs a, difference_type k) { return a += k; }
    // Distance in pairs, not bytes: pointers 24 bytes apart are 3 points apart. Together with the
    // random access tag it lets a range insert learn the number of new points beforehand and make
    // room once.
    friend difference_type operator-(const XyPairs& a, const XyPairs& b) { return (a.bytes_ - b.bytes_) / 8; }
    friend bool operator==(const XyPairs& a, const XyPairs& b) { return a.bytes_ == b.bytes_; }
    friend bool operator<(const XyPairs& a, const XyPairs& b) { return a.bytes_ < b.bytes_; }

private:
    const uint8_t* bytes_;
};

// The repetition of something that stands once: one column, one row, no steps. The divisors are 1
// because a step is given as a span to be divided; send_element replaces these values for an AREF.
detail::LayoutRepetition single_repetition() {
    detail::LayoutRepetition repetition;
    repetition.kind = 0;
    repetition.columns = 1;
    repetition.rows = 1;
    repetition.column_step = {0, 0};
    repetition.row_step = {0, 0};
    repetition.column_divisor = 1;
    repetition.row_divisor = 1;
    repetition.exact_lattice = true;
    return repetition;
}

// Reads one stream once: nothing sets the phase, the notes or the counters back for a second run.
// The input, file name, property pointer, sink and error handler are held by reference and must
// outlive the object.
class GdsiiReader {
public:
    GdsiiReader(InputStream& input, const std::string& file_name, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, int64_t grid)
        : input_(input),
          file_name_(file_name),
          library_properties_(library_properties),
          sink_(sink),
          error_(error),
          grid_(grid) {}

    bool run();

private:
    // Up to units, a phase names the record that is awaited next. After that, library means
    // between cells, strname means a BGNSTR was read, and structure means inside a cell. An open
    // element is not a phase of its own; element_.kind tells that.
    enum class Phase { header, bgnlib, libname, units, library, strname, structure };

    // The result is false in all cases, so that a handler can report and leave in one statement.
    bool fail(const GdsiiRecordRef& record, std::string_view where, std::string_view what) {
        report_gdsii_error(error_, file_name_, record, where, what);
        return false;
    }
    // Blames the record just read. Where the defect belongs to the element as a whole, end_element
    // and send_element use the form above with the element's first record.
    bool fail(std::string_view where, std::string_view what) { return fail(ref_of(record_), where, what); }
    // Reading goes on after a note. The notes reach the sink in end_library, so a read that fails
    // earlier does not deliver them.
    void note(std::string_view where, std::string_view text) { notes_.add(ref_of(record_), where, text); }
    void note_on_start(std::string_view where, std::string_view text) {
        notes_.add(element_.start_record, where, text);
    }
    void count_ignored() { ++ignored_[record_.record_type]; }
    // Takes the recorded error's message and clears the error, so that the
    // reader's own report with the record context becomes the recorded one.
    std::string take_error() {
        // Text recorded below error level is dropped and the caller gets an empty string.
        std::string message = error_.level >= ErrorHandler::error_level ? std::move(error_.message) : std::string();
        error_.level = ErrorHandler::none;
        error_.message.clear();
        return message;
    }

    // A handler that returns bool ends the whole read with false. The void ones cannot stop it;
    // the record handlers among them turn unusable records into notes.
    bool framing_record();
    bool units_record();
    bool element_record();
    // The attribute keeps the compiler from merging this body into element_record, which would
    // bring the larger frame to the common records as well.
    [[gnu::noinline]] bool other_element_record();
    bool xy_record();
    bool tag_record(uint32_t& value, bool& set, bool duplicate_is_layer);
    bool strans_record();
    bool real_transform_record();
    void string_record();
    void presentation_record();
    void propattr_record();
    void propvalue_record();
    bool end_element();
    bool send_element();
    void context_element();
    void begin_cell(std::string name);
    void hand_over_context();
    bool end_library();

    InputStream& input_;
    const std::string& file_name_;
    std::shared_ptr<Properties>& library_properties_;
    detail::EventSink& sink_;
    ErrorHandler& error_;
    const int64_t grid_;

    Phase phase_ = Phase::header;
    // Overwritten by the next read in run(), so a handler has to copy whatever must last longer
    // than the record.
    GdsRecord record_;
    // One object serves all elements in turn. While its kind is none no element is open, and run()
    // sends records to framing_record.
    GdsiiElement element_;
    // The sink's handle of the cell being read. A context cell leaves the previous handle in
    // place, so in_context_ has to be tested before this is used.
    uint64_t cell_ = 0;
    // One counter for each value a one-byte record type can take, so the type can be used as index
    // without a range check.
    std::array<uint64_t, 256> ignored_{};
    GdsiiRecoveryNotes notes_;
    // The factor BOUNDARY points are decoded with, as the sink asked.
    int64_t area_scale_ = 1;

    // Context information: the cell that carries it is never opened on the
    // sink. Its boundary holds the library's strings, each of its SREFs the
    // strings of the cell it names, which go to that cell's handles once the
    // file is read (the context comes before the cells it names).
    struct CellContext {
        std::vector<std::string> strings;
        GdsiiRecordRef first_record;
        bool matched = false;
    };
    bool in_context_ = false;
    std::vector<std::string> library_context_;
    std::vector<CellContext> cell_contexts_;
    // Gives a cell name's place in cell_contexts_. An index stays valid when that vector grows,
    // which a pointer or reference would not.
    std::unordered_map<std::string, size_t> cell_context_index_;
    // The cells opened, names end to end, while context may still name them:
    // every cell until a context cell is read, then only those it names.
    std::string opened_names_;
    // Name i runs from the end of name i - 1, or from 0 for the first, to its own end, and its
    // handle has the same index. After cells TOP and A1 the text is "TOPA1" and the ends are 3 and
    // 5. The three lists must grow together.
    std::vector<size_t> opened_name_ends_;
    std::vector<uint64_t> opened_handles_;
    bool context_read_ = false;
};

bool GdsiiReader::run() {
    for (;;) {
        if (!read_gds_record(input_, record_, error_)) {
            // The record reader may report without naming the file. The name is put in front only
            // if the message does not hold it yet, so that it does not appear twice.
            if (error_.level >= ErrorHandler::error_level && error_.message.find(file_name_) == std::string::npos)
                error_.message = file_name_ + ": " + error_.message;
            return false;
        }
        // An open element takes all records until its ENDEL. ENDSTR and ENDLIB end up there too
        // and are refused as unknown element records, so neither a cell nor the library can end in
        // the middle of an element.
        if (element_.kind != GdsiiElement::none) {
            if (!element_record()) return false;
        } else {
            // ENDLIB is accepted only between cells. In all other phases it goes to
            // framing_record, which fails on it because it waits for something else.
            if (phase_ == Phase::library && record_.record_type == ENDLIB) {
                if (record_.data_type != NO_DATA || record_.size != 0)
                    return fail(where_library, "invalid ENDLIB");
                return end_library();
            }
            if (!framing_record()) return false;
        }
    }
}

// Takes one record outside an element, compares it with what the phase allows and moves the phase
// on when it matches. Code, data type and, where fixed, size must all agree. The contents of
// HEADER, BGNLIB, LIBNAME and BGNSTR are not used any further.
bool GdsiiReader::framing_record() {
    const uint8_t code = record_.record_type;
    const uint8_t type = record_.data_type;
    const size_t size = record_.size;
    switch (phase_) {
        case Phase::header:
            if (code != HEADER || type != INT16 || size != 2) return fail(where_library, "expected HEADER");
            phase_ = Phase::bgnlib;
            return true;
        case Phase::bgnlib:
            if (code != BGNLIB || type != INT16 || size != 24) return fail(where_library, "expected BGNLIB");
            phase_ = Phase::libname;
            return true;
        case Phase::libname:
            // The phase stays as it is, so these records may repeat in any order and LIBNAME is
            // still required after them.
            if (code == LIBDIRSIZE || code == SRFNAME || code == LIBSECUR) {
                count_ignored();
                return true;
            }
            if (code != LIBNAME || type != ASCII) return fail(where_library, "expected LIBNAME");
            phase_ = Phase::units;
            return true;
        case Phase::units:
            if (code == REFLIBS || code == FONTS || code == GENERATIONS || code == ATTRTABLE || code == FORMAT ||
                code == MASK || code == ENDMASKS) {
                count_ignored();
                return true;
            }
            if (code != UNITS || type != REAL8 || size != 16) return fail(where_library, "expected UNITS");
            // units_record moves the phase on itself, as its last step, once the sink has accepted
            // the scale.
            return units_record();
        case Phase::library:
            if (code == BGNSTR) {
                if (type != INT16 || size != 24) return fail(where_library, "invalid BGNSTR");
                phase_ = Phase::strname;
                return true;
            }
            if (is_geometry_neutral(code)) {
                count_ignored();
                return true;
            }
            return fail(where_library_cell, "unexpected library record");
        case Phase::strname:
            if (code != STRNAME || type != ASCII) return fail(where_structure, "expected STRNAME");
            // The cell opens here and not at BGNSTR, because its name decides whether it is handed
            // to the sink at all or is the context cell.
            begin_cell(gdsii_string(record_.data, record_.size));
            phase_ = Phase::structure;
            return true;
        case Phase::structure:
            switch (code) {
                case ENDSTR:
                    if (type != NO_DATA || size != 0) return fail(where_structure, "invalid ENDSTR");
                    // Cleared for ordinary cells too, where it has no effect. Without it, the
                    // cells after a context cell would have their elements taken for context.
                    in_context_ = false;
                    phase_ = Phase::library;
                    return true;
                case BOUNDARY: case PATH: case SREF: case AREF: case TEXT: case TEXTNODE: case NODE: case BOX:
                    if (type != NO_DATA || size != 0)
                        return fail(where_structure, "element-start record must have no payload");
                    // Kept now because defects found at ENDEL, such as a missing field, are
                    // reported at the byte where the element began.
                    element_.start_record = ref_of(record_);
                    // Setting the kind opens the element: from the next record on, run() calls
                    // element_record until reset() takes the kind back. All other fields are still
                    // at their defaults from construction or from the last reset.
                    element_.kind = code == BOUNDARY ? GdsiiElement::boundary
                                    : code == PATH   ? GdsiiElement::path
                                    : code == SREF   ? GdsiiElement::sref
                                    : code == AREF   ? GdsiiElement::aref
                                    : code == TEXT   ? GdsiiElement::text
                                    : code == NODE   ? GdsiiElement::node
                                    : code == BOX    ? GdsiiElement::box
                                                     : GdsiiElement::textnode;
                    return true;
                default:
                    if (is_geometry_neutral(code)) {
                        count_ignored();
                        return true;
                    }
                    return fail(where_library_cell, "unexpected or geometry-bearing record");
            }
    }
    // Not reached for any Phase value, since all cases above return.
    return false;
}

// The payload is two 8-byte reals. The first must decode and be positive but has no further use;
// the scale comes from the second alone, the size of a database unit in metres.
bool GdsiiReader::units_record() {
    const uint8_t* bytes = record_.data;
    Rational user_units, metres;
    // The second value is not decoded if the first fails, so the recorded message belongs to the
    // value that caused it.
    const bool decoded = gds_real_to_ratio(be64(bytes), user_units, error_) &&
                         gds_real_to_ratio(be64(bytes + 8), metres, error_);
    if (!decoded || user_units.numerator <= 0 || metres.numerator <= 0) {
        // Empty when both values were decoded and one is zero or negative, as no error was
        // recorded then; the reason is filled in below.
        std::string detail = take_error();
        if (detail.empty()) detail = "units must be positive";
        return fail(where_units, detail);
    }

    // Internal database units (1e-11 m) per file database unit.
    Rational scale;
    // A database unit of 1e-9 m, for instance, is 100 internal units. The ratio stays exact, so
    // units that do not divide evenly are not rounded here.
    if (!gdsii_unit_scale(metres, scale, error_)) return false;

    // A scale that does not fit the grid is worth a note to the sink but does not stop the read.
    if (!unit_scale_fits_grid(scale, grid_)) sink_.add_note(unit_grid_note("GDSII"));

    if (!sink_.set_units(scale)) return false;
    // Asked after set_units, when the sink already knows the file's scale.
    const int64_t area_scale = sink_.area_point_scale();
    // An answer outside 1 to 2147483647 falls back to 1, which leaves the file's coordinates as
    // they are. The factor really used travels with each boundary in its summary, so the sink need
    // not assume its own answer was taken.
    area_scale_ = area_scale >= 1 && area_scale <= std::numeric_limits<int32_t>::max() ? area_scale : 1;
    // hand_over_context writes through this pointer at ENDLIB without a null test. That holds
    // because the library phase, where ENDLIB is accepted, can be reached only through here.
    library_properties_ = std::make_shared<Properties>();
    phase_ = Phase::library;
    return true;
}

// The record that gives an element of the kind its type number.
uint8_t type_record_of(GdsiiElement::Kind kind) noexcept {
    // The default covers boundaries and paths but also references. A reference may therefore carry
    // LAYER and DATATYPE records; they are read, not required, and not passed on with the
    // placement.
    switch (kind) {
        case GdsiiElement::box: return BOXTYPE;
        case GdsiiElement::text: return TEXTTYPE;
        case GdsiiElement::node: case GdsiiElement::textnode: return NODETYPE;
        default: return DATATYPE;
    }
}

bool GdsiiReader::element_record() {
    // The records almost every element is made of, without the frame that
    // the handling of the others needs.
    const uint8_t code = record_.record_type;
    GdsiiElement& e = element_;
    // A pending PROPATTR has to meet its PROPVALUE in the very next record. That check is in
    // other_element_record, so this short way is closed while one is pending.
    if (!e.attribute_pending) {
        if (code == XY) return xy_record();
        const bool type = code == type_record_of(e.kind);
        if (code == LAYER || type || code == ENDEL) {
            // Any record other than XY ends the run of coordinates, and xy_record refuses a later
            // XY. XY, XY, ENDEL is fine; XY, LAYER, XY is not.
            if (e.points_seen) e.xy_run_closed = true;
            if (code == ENDEL) return end_element();
            return type ? tag_record(e.type_number, e.type_set, false) : tag_record(e.layer, e.layer_set, true);
        }
    }
    return other_element_record();
}

bool GdsiiReader::other_element_record() {
    const uint8_t code = record_.record_type;
    GdsiiElement& e = element_;
    if (code != XY && e.points_seen) e.xy_run_closed = true;
    // ENDEL is left out because end_element writes its own note for this case. A second PROPATTR
    // does come in here: the first is dropped with a note, then the new one is stored by its
    // handler.
    if (e.attribute_pending && code != PROPVALUE && code != ENDEL) {
        note(where_current, "PROPATTR not followed by PROPVALUE was dropped");
        e.attribute_pending = false;
        e.pending_attribute = 0;
    }

    const GdsiiElement::Kind kind = e.kind;
    const bool is_reference = kind == GdsiiElement::sref || kind == GdsiiElement::aref;
    const uint8_t type = record_.data_type;
    const size_t size = record_.size;
    const uint8_t* bytes = record_.data;

    switch (code) {
        // XY, LAYER and ENDEL come this way only when a PROPATTR was pending on arrival; otherwise
        // element_record has already dealt with them.
        case XY:
            return xy_record();
        case LAYER:
            return tag_record(e.layer, e.layer_set, true);
        case DATATYPE: case TEXTTYPE: case NODETYPE: case BOXTYPE: {
            // Each kind has exactly one type record: a BOXTYPE in a BOUNDARY fails here, as does a
            // DATATYPE in a TEXT.
            if (code != type_record_of(kind)) return fail(where_current, "unexpected or duplicate element type record");
            return tag_record(e.type_number, e.type_set, false);
        }
        case WIDTH:
            // WIDTH and PATHTYPE take effect in a PATH alone. A TEXT may carry them without a
            // note; for the other kinds the record is noted and ignored.
            if (kind == GdsiiElement::path) {
                if (type != INT32 || size != 4 || e.width_set) return fail(where_path, "invalid WIDTH");
                const uint32_t raw = be32(bytes);
                const bool negative = (raw >> 31) != 0;
                // Splits the number into size and sign. 0xFFFFFF9C, which is -100, becomes width
                // 100 with width_not_negative false. The subtraction is unsigned so that
                // 0x80000000 also has a result, 2147483648, which a signed 32-bit number could not
                // hold.
                e.width = negative ? uint32_t(0u - raw) : raw;
                e.width_not_negative = !negative;
                e.width_set = true;
            } else if (kind != GdsiiElement::text) {
                note(where_element, "WIDTH record outside PATH was ignored");
            }
            return true;
        case PATHTYPE:
            if (kind == GdsiiElement::path) {
                if (type != INT16 || size != 2 || e.path_type_set) return fail(where_path, "invalid PATHTYPE");
                const uint16_t value = be16(bytes);
                // Value 4 also makes the two extension records mandatory. end_element checks that,
                // since they may come before or after this record.
                if (value != 0 && value != 1 && value != 2 && value != 4)
                    return fail(where_path, "unsupported PATHTYPE");
                e.path_type = value;
                e.path_type_set = true;
            } else if (kind != GdsiiElement::text) {
                note(where_element, "PATHTYPE record outside PATH was ignored");
            }
            return true;
        case BGNEXTN: case ENDEXTN: {
            // One path for both records: the code selects the flag here and the matching field
            // below. The extension stays signed, so a negative one is kept.
            bool& set = code == BGNEXTN ? e.begin_extension_set : e.end_extension_set;
            if (kind != GdsiiElement::path || type != INT32 || size != 4 || set)
                return fail(where_path, "invalid path extension");
            (code == BGNEXTN ? e.begin_extension : e.end_extension) = static_cast<int32_t>(be32(bytes));
            set = true;
            return true;
        }
        case SNAME:
            if (!is_reference || type != ASCII || e.name_set) return fail(where_reference, "invalid SNAME");
            e.referenced_name = gdsii_string(record_.data, record_.size);
            e.name_set = true;
            return true;
        case COLROW:
            if (kind != GdsiiElement::aref || type != INT16 || size != 4 || e.array_set)
                return fail(where_aref, "invalid COLROW");
            e.columns = be16(bytes);
            e.rows = be16(bytes + 2);
            // Both counts become divisors of the lattice spans in send_element, so zero cannot be
            // let through. They are read as unsigned and reach up to 65535.
            if (e.columns == 0 || e.rows == 0) return fail(where_aref, "columns and rows must be positive");
            e.array_set = true;
            return true;
        case STRANS:
            return strans_record();
        case MAG: case ANGLE:
            return real_transform_record();
        case STRING:
            string_record();
            return true;
        case PRESENTATION:
            presentation_record();
            return true;
        case PROPATTR:
            propattr_record();
            return true;
        case PROPVALUE:
            propvalue_record();
            return true;
        case ENDEL:
            return end_element();
        default:
            if (is_geometry_neutral(code)) {
                count_ignored();
                return true;
            }
            return fail(where_current, "unknown or invalid geometry-bearing record");
    }
}

// Adds the pairs of one XY record to the element. Several records in a row form one coordinate
// list.
bool GdsiiReader::xy_record() {
    GdsiiElement& e = element_;
    if (e.xy_run_closed) return fail(where_current, "late XY record is not adjacent to the coordinate sequence");
    const size_t size = record_.size;
    // A size of 12 fails because it holds one and a half pairs, and an empty payload fails too.
    // After this check there is at least one pair, so points_seen implies a non-empty list;
    // end_element's front() and back() and send_element's first point rely on that.
    if (record_.data_type != INT32 || size < 8 || size % 8 != 0)
        return fail(where_current, "XY must contain 1 to 8191 complete coordinate pairs");
    const size_t count = size / 8;
    // Compared with the limit before any room is reserved, so a refused record costs no memory.
    const size_t total = e.points.size() + count;
    if (total > max_element_points) return fail(where_current, "logical XY count exceeds configured bound");
    // Usually one XY record per element: reserve exactly. Long runs of XY
    // records grow geometrically so that a large element is not copied once
    // per record.
    if (total > e.points.capacity()) e.points.reserve(std::max(total, 2 * e.points.capacity()));
    // Only boundary points are multiplied by area_scale_. xy_tally carries on across blocks and
    // records, so send_element can hand over the extent and area without another pass over the
    // points.
    if (e.kind == GdsiiElement::boundary) {
        // Decoded, scaled and measured in one pass over the payload, a block
        // at a time through room on the stack that the list then takes in
        // whole (growing the list first would fill it with zeros).
        std::array<Point, 256> block;
        // A payload of 600 pairs is taken in blocks of 256, 256 and 88.
        for (size_t done = 0; done < count;) {
            const size_t n = std::min(block.size(), count - done);
            decode_xy_pairs(record_.data + 8 * done, n, area_scale_, block.data(), e.xy_tally);
            e.points.insert(e.points.end(), block.data(), block.data() + n);
            done += n;
        }
    } else {
        // The other kinds keep the file's own database units, whatever factor the sink asked for.
        e.points.insert(e.points.end(), XyPairs(record_.data), XyPairs(record_.data + 8 * count));
    }
    e.points_seen = true;
    return true;
}

// Reads a layer or type number of either width. Both are unsigned, so a 2-byte FF FF gives 65535
// and not -1. The last argument merely selects the error text.
bool GdsiiReader::tag_record(uint32_t& value, bool& set, bool duplicate_is_layer) {
    const uint8_t type = record_.data_type;
    const size_t size = record_.size;
    if (type == INT16 && size == 2) {
        value = be16(record_.data);
    } else if (type == INT32 && size == 4) {
        value = be32(record_.data);
    } else {
        return fail(where_current, "tag record must use a 2-byte or 4-byte integer");
    }
    // The earlier value is already overwritten at this point, which does no harm because a
    // duplicate ends the read.
    if (set)
        return fail(where_current,
                    duplicate_is_layer ? "duplicate LAYER" : "unexpected or duplicate element type record");
    set = true;
    return true;
}

// Strict for references, where a bad record ends the read; lenient for TEXT, where it costs a
// note; ignored with a note elsewhere.
bool GdsiiReader::strans_record() {
    GdsiiElement& e = element_;
    const GdsiiElement::Kind kind = e.kind;
    const bool sized = record_.size == 2;
    if (kind == GdsiiElement::sref || kind == GdsiiElement::aref) {
        if (!sized || record_.data_type != BIT_ARRAY || e.strans_set) return fail(where_transform, "invalid STRANS");
    } else if (kind == GdsiiElement::text) {
        if (!sized || e.strans_set) {
            note(where_text, "unusable STRANS record was ignored");
            return true;
        }
        // In a TEXT a wrong data type alone does not spoil the record: two bytes are present and
        // are used as flags below.
        if (record_.data_type != BIT_ARRAY) note(where_text, "STRANS record is not a bit array");
    } else {
        note(where_element, "STRANS record outside a reference or TEXT was ignored");
        return true;
    }
    const uint16_t flags = be16(record_.data);
    // The top bit is the reflection. The two bits tested next ask for absolute magnification and
    // rotation; they change nothing in the element and lead to a note sent straight to the sink
    // instead of through notes_.
    e.x_reflection = (flags & 0x8000) != 0;
    if ((flags & 0x0006) != 0) sink_.add_note(absolute_flags_note);
    e.strans_set = true;
    return true;
}

// Handles MAG and ANGLE alike, with the reference below selecting the flag that belongs to the
// record. As in strans_record, a defect is fatal in a reference and a note in a TEXT.
bool GdsiiReader::real_transform_record() {
    GdsiiElement& e = element_;
    const GdsiiElement::Kind kind = e.kind;
    const bool is_mag = record_.record_type == MAG;
    bool& set = is_mag ? e.mag_set : e.angle_set;
    // A repeated record counts as malformed too, so in a TEXT the first usable value stays.
    const bool well_formed = record_.data_type == REAL8 && record_.size == 8 && !set;
    const bool is_reference = kind == GdsiiElement::sref || kind == GdsiiElement::aref;
    if (!is_reference && kind != GdsiiElement::text) {
        note(where_element, "transform record outside a reference or TEXT was ignored");
        return true;
    }
    if (!well_formed) {
        if (is_reference) return fail(where_transform, "invalid real transform");
        note(where_text, "unusable transform record was ignored");
        return true;
    }
    const uint64_t word = be64(record_.data);
    double value = 0.0;
    if (!gds_real_to_double(word, value)) {
        // The exact decoding says why.
        Rational exact;
        gds_real_to_ratio(word, exact, error_);
        // Clearing the error is needed for a TEXT as well. If it stayed recorded, send_element
        // would take it for a failed conversion and end the read.
        std::string detail = take_error();
        if (is_reference) return fail(where_transform, detail);
        note(where_text, "undecodable transform record was ignored");
        return true;
    }
    // Applies to MAG alone; an angle may be zero or negative. In a TEXT the flag stays unset here,
    // so a later valid MAG in the same element is still accepted.
    if (is_mag && value <= 0) {
        if (is_reference) return fail(where_transform, "magnification must be positive");
        note(where_text, "nonpositive magnification was ignored");
        return true;
    }
    (is_mag ? e.magnification : e.rotation) = value;
    set = true;
    return true;
}

void GdsiiReader::string_record() {
    GdsiiElement& e = element_;
    if (e.kind != GdsiiElement::text) {
        note(where_element, "STRING record outside TEXT was ignored");
        return;
    }
    // The first STRING is kept, unlike properties, where the last value of an attribute wins.
    if (e.text_set) {
        note(where_text, "duplicate STRING record was ignored");
        return;
    }
    // A mere remark: the bytes are used as text whatever the data type says.
    if (record_.data_type != ASCII) note(where_text, "STRING record is not an ASCII string");
    e.text_value = gdsii_string(record_.data, record_.size);
    e.text_set = true;
}

void GdsiiReader::presentation_record() {
    GdsiiElement& e = element_;
    // Only a TEXT anchors its label by it; elsewhere it is unusable.
    if (e.kind != GdsiiElement::text || record_.size != 2 || e.presentation_set) {
        note(where_text, "unusable PRESENTATION record was ignored");
        return;
    }
    if (record_.data_type != BIT_ARRAY) note(where_text, "PRESENTATION record is not a bit array");
    const uint16_t value = be16(record_.data);
    // Bits 0 and 1 are the horizontal anchor, bits 2 and 3 the vertical one, and higher bits are
    // not used. Value 5 gives 1 and 1 and is stored as 1 + 4 * 1 = 5. Value 14 gives 2 and 3; the
    // 3 is out of range and becomes 0, which leaves 2.
    uint32_t horizontal = value & 3u;
    uint32_t vertical = (value >> 2) & 3u;
    if (horizontal == 3 || vertical == 3) {
        note(where_text, "out-of-range presentation anchor subfield was clamped");
        if (horizontal == 3) horizontal = 0;
        if (vertical == 3) vertical = 0;
    }
    e.presentation = horizontal + 4 * vertical;
    e.presentation_set = true;
}

// Stores the number until the PROPVALUE that must follow. A malformed record leaves nothing
// pending, so the value after it is noted as unusable too.
void GdsiiReader::propattr_record() {
    GdsiiElement& e = element_;
    if (record_.data_type != INT16 || record_.size != 2) {
        note(where_current, "unusable PROPATTR record was ignored");
        return;
    }
    e.pending_attribute = be16(record_.data);
    e.attribute_pending = true;
}

void GdsiiReader::propvalue_record() {
    GdsiiElement& e = element_;
    if (!e.attribute_pending || record_.data_type != ASCII) {
        note(where_current, "unusable PROPVALUE record was ignored");
        e.attribute_pending = false;
        e.pending_attribute = 0;
        return;
    }
    std::string value(reinterpret_cast<const char*>(record_.data), record_.size);
    // Stored values end in a zero byte whether or not the file padded them: "ab" grows to three
    // bytes, while "abc" with its padding zero stays at four. An empty value becomes a single zero
    // byte. context_strings takes these zeros off again.
    if (value.empty() || value.back() != '\0') value.push_back('\0');
    e.property_pairs.emplace_back(static_cast<int64_t>(e.pending_attribute), std::move(value));
    e.attribute_pending = false;
    e.pending_attribute = 0;
}

// Checks what can be judged only once all records are in, since their order within the element is
// mostly free. Then the element is sent and the object reset for the next one.
bool GdsiiReader::end_element() {
    GdsiiElement& e = element_;
    if (record_.data_type != NO_DATA || record_.size != 0) return fail(where_current, "invalid ENDEL");
    if (e.attribute_pending) {
        note(where_current, "PROPATTR without a PROPVALUE was dropped");
        e.attribute_pending = false;
        e.pending_attribute = 0;
    }

    // A missing field has no record of its own to blame, so the checks below point at the start of
    // the element.
    const GdsiiRecordRef start = e.start_record;
    switch (e.kind) {
        case GdsiiElement::sref:
        case GdsiiElement::aref: {
            const bool is_aref = e.kind == GdsiiElement::aref;
            if (!e.name_set || !e.points_seen || (is_aref && !e.array_set))
                return fail(start, where_element, "missing required element field");
            // One XY pair places an SREF. An AREF needs three: the origin and the far ends of its
            // columns and rows.
            if (!is_aref && e.points.size() != 1)
                return fail(start, where_element, "element must contain exactly 1 point");
            if (is_aref && e.points.size() != 3)
                return fail(start, where_aref, "AREF must contain exactly 3 control points");
            break;
        }
        case GdsiiElement::text:
        case GdsiiElement::node:
        case GdsiiElement::textnode:
            if (!e.layer_set || !e.type_set || !e.points_seen) {
                note_on_start(where_element, "label without a layer, type, or position was skipped");
                // An incomplete label is left out with a note instead of ending the read. The
                // reset has to happen here because this return passes by the one at the end.
                e.reset();
                return true;
            }
            if (e.kind == GdsiiElement::text) {
                if (!e.text_set) note_on_start(where_text, "element without a STRING was kept empty");
                if (e.points.size() > 1)
                    note_on_start(where_text, "element with several points became one label per point");
            }
            break;
        default:
            if (!e.layer_set || !e.type_set || !e.points_seen)
                return fail(start, where_element, "missing required element field");
            if (e.kind == GdsiiElement::path) {
                // Type 4 and the extension records demand each other: either one without the other
                // is an error.
                const bool explicit_ends = e.path_type == 4;
                if (explicit_ends && (!e.begin_extension_set || !e.end_extension_set))
                    return fail(start, where_path, "PATHTYPE 4 requires BGNEXTN and ENDEXTN");
                if (!explicit_ends && (e.begin_extension_set || e.end_extension_set))
                    return fail(start, where_path, "path extensions require PATHTYPE 4");
            } else {
                // The last point must repeat the first. A list of a single point passes, its first
                // and last being the same one, which is why send_element tests the size before it
                // drops the closing point.
                if (e.points.front() != e.points.back()) return fail(start, where_area, "polygon is not closed");
                if (e.kind == GdsiiElement::box && e.points.size() != 5)
                    return fail(start, where_box, "BOX must contain 5 points");
            }
            break;
    }
    if (!send_element()) return false;
    e.reset();
    return true;
}

// Turns the finished element into one event for the sink. It relies on the checks in end_element,
// for example when it takes points[0] or the three points of an AREF.
bool GdsiiReader::send_element() {
    GdsiiElement& e = element_;
    // Comes before anything goes to the sink: a context cell has no handle there, and cell_ still
    // names an earlier cell.
    if (in_context_) {
        context_element();
        return true;
    }
    const std::shared_ptr<Properties> properties = gdsii_element_properties(e);
    const Layer layer{e.layer, e.type_number};
    const uint64_t position = e.start_record.position;
    bool accepted = false;
    switch (e.kind) {
        case GdsiiElement::boundary: {
            // The sink gets the outline without the repeated closing point, so a square of 5 pairs
            // arrives with 4 points. The tally was taken while decoding and still includes that
            // pair.
            if (e.points.size() > 1) e.points.pop_back();
            const XyTally& tally = e.xy_tally;
            detail::AreaSummary summary;
            summary.scale = area_scale_;
            summary.low = Point{tally.low[0], tally.low[1]};
            summary.high = Point{tally.high[0], tally.high[1]};
            // Closed: the pair after the last vertex is the first.
            summary.doubled_area = tally.doubled_area;
            summary.repeats = tally.repeats;
            accepted = sink_.add_decoded_area(cell_, layer, e.points, summary, properties, position);
            break;
        }
        case GdsiiElement::box:
            if (e.points.size() > 1) e.points.pop_back();
            accepted = sink_.add_area(cell_, true, layer, e.points, single_repetition(), properties, position);
            break;
        case GdsiiElement::path:
            accepted = sink_.add_path(cell_, layer, e.points, static_cast<int64_t>(e.width), e.width_not_negative,
                                      e.path_type, e.begin_extension, e.end_extension, single_repetition(),
                                      properties, position);
            break;
        case GdsiiElement::text:
            accepted = sink_.add_label(cell_, layer, e.points, e.text_value, e.presentation, e.rotation,
                                       e.magnification, e.x_reflection, single_repetition(), properties, position);
            break;
        case GdsiiElement::node:
        case GdsiiElement::textnode:
            // Nodes become labels without text, with neutral values for the anchor, rotation,
            // magnification and reflection.
            accepted = sink_.add_label(cell_, layer, e.points, std::string(), 0, 0.0, 1.0, false, single_repetition(),
                                       properties, position);
            break;
        case GdsiiElement::sref:
        case GdsiiElement::aref: {
            detail::PlacementEvent placement;
            placement.cell = cell_;
            // The name may be moved out because nothing reads it after this; reset() clears the
            // string before the next element.
            placement.name = std::move(e.referenced_name);
            placement.origin = e.points[0];
            placement.repetition = single_repetition();
            if (e.kind == GdsiiElement::aref) {
                detail::LayoutRepetition& lattice = placement.repetition;
                lattice.kind = 1;
                lattice.columns = e.columns;
                lattice.rows = e.rows;
                // The file gives the lattice's far corners, not the pitches.
                lattice.column_step = e.points[1] - e.points[0];
                lattice.row_step = e.points[2] - e.points[0];
                // The span is kept with its divisor instead of being divided here. 4 columns over
                // (400, 0) mean a pitch of 100, and 3 columns over (10, 0) keep their exact pitch
                // of 10/3, which whole units could not express.
                lattice.column_divisor = e.columns;
                lattice.row_divisor = e.rows;
                // True if the rotation is a multiple of 90 degrees. 90 rounds to one quarter turn
                // and leaves 0; 45 rounds up to one quarter turn and leaves 45, so it gives false.
                lattice.exact_lattice = std::fabs(std::round(e.rotation / 90.0) * 90.0 - e.rotation) < 1e-16;
            }
            placement.rotation = e.rotation;
            placement.magnification = e.magnification;
            placement.x_reflection = e.x_reflection;
            placement.source_kind = e.kind == GdsiiElement::aref ? 1 : 0;
            placement.properties = properties;
            placement.position = position;
            accepted = sink_.add_placement(placement);
            break;
        }
        // Does not occur, as an element is always open when this runs. It would leave accepted
        // false and end in the failure below.
        case GdsiiElement::none:
            break;
    }
    // The element has failed if the sink refuses it, and also if an error was recorded while the
    // sink reported success.
    if (!accepted || error_.level >= ErrorHandler::error_level) {
        const std::string message = take_error();
        return fail(e.start_record, where_conversion, message);
    }
    return true;
}

void GdsiiReader::begin_cell(std::string name) {
    // The context cell is kept from the sink altogether. No handle is made for it, and its
    // elements go to context_element.
    if (name == context_cell_name) {
        in_context_ = true;
        context_read_ = true;
        return;
    }
    cell_ = sink_.begin_cell(name);
    // Once context has been read, the names it holds are known, and a cell outside them needs no
    // entry. Cells opened earlier stay listed, since context that comes after them may still name
    // them.
    if (context_read_ && !cell_context_index_.contains(name)) return;
    opened_names_ += name;
    opened_name_ends_.push_back(opened_names_.size());
    opened_handles_.push_back(cell_);
}

// The piece number of a piece of a long context string, which KLayout
// writes as values "#<attribute>,<piece>:<bytes>" of its attribute; -1 for
// any other value.
int64_t context_piece(const std::string& text, int64_t attribute) {
    // Reads digits up to the expected end character and steps over it; -1 means there was no digit
    // or another character followed. Stopping after nine digits keeps the value small, and a tenth
    // digit then stands where the end character should be and gives -1.
    auto number = [&](size_t& at, char end) -> int64_t {
        const size_t from = at;
        int64_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - from < 9)
            value = value * 10 + (text[at++] - '0');
        if (at == from || at >= text.size() || text[at] != end) return -1;
        ++at;
        return value;
    };
    if (text.empty() || text[0] != '#') return -1;
    size_t at = 1;
    // For attribute 5, "#5,2:abc" is piece 2, while under attribute 6 the same text is an ordinary
    // value. A failed parse cannot match, because it yields -1 and attributes are read as
    // unsigned.
    if (number(at, ',') != attribute) return -1;
    return number(at, ':');
}

// The element's strings in attribute order, without the zero bytes that pad
// odd lengths. The pieces of a long string are joined in their order; of
// other values of one attribute, the last wins.
std::vector<std::string> context_strings(GdsiiElement& e) {
    for (auto& [attribute, text] : e.property_pairs)
        while (!text.empty() && text.back() == '\0') text.pop_back();
    // The sort must be stable: values of one attribute keep their file order, and the choice of
    // the last one below depends on it.
    std::stable_sort(e.property_pairs.begin(), e.property_pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> strings;
    std::vector<std::pair<int64_t, std::string*>> pieces;
    // Each turn takes one run of equal attributes, from i up to end, and yields one string. The
    // pointers in pieces stay valid because the pair list itself does not change size in this
    // loop.
    for (size_t i = 0, end = 0; i < e.property_pairs.size(); i = end) {
        const int64_t attribute = e.property_pairs[i].first;
        pieces.clear();
        for (end = i; end < e.property_pairs.size() && e.property_pairs[end].first == attribute; ++end)
            if (const int64_t piece = context_piece(e.property_pairs[end].second, attribute); piece >= 0)
                pieces.emplace_back(piece, &e.property_pairs[end].second);
        // If any value of the attribute is a piece, those that are not pieces are left out of the
        // result.
        if (pieces.empty()) {
            strings.push_back(std::move(e.property_pairs[end - 1].second));
            continue;
        }
        std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string& joined = strings.emplace_back();
        // The first colon closes the piece header, as context_piece let only digits and a comma
        // come before it; colons in the data are kept. "#7,1:lo" and "#7,0:hel" join to "hello".
        for (const auto& [piece, text] : pieces) joined.append(*text, text->find(':') + 1);
    }
    return strings;
}

void GdsiiReader::context_element() {
    GdsiiElement& e = element_;
    // The carrier of the library's strings is recognised by its shape: layer 0, type 0 and five
    // points at the origin. The factor applied to boundary points does not disturb this, as zero
    // stays zero.
    const bool zero_boundary =
        e.kind == GdsiiElement::boundary && e.layer == 0 && e.type_number == 0 && e.points.size() == 5 &&
        std::all_of(e.points.begin(), e.points.end(), [](const Point& p) { return p[0] == 0 && p[1] == 0; });
    if (zero_boundary) {
        for (std::string& text : context_strings(e)) library_context_.push_back(std::move(text));
        return;
    }
    if (e.kind != GdsiiElement::sref) {
        note_on_start(where_context, context_other_note);
        return;
    }
    // The current vector size is stored as the new name's index, and the push_back that follows
    // makes it valid, so the two must stay together. A second SREF to the same cell adds its
    // strings to the existing entry, which keeps its first record.
    auto [it, added] = cell_context_index_.try_emplace(e.referenced_name, cell_contexts_.size());
    if (added) cell_contexts_.push_back(CellContext{{}, e.start_record});
    for (std::string& text : context_strings(e)) cell_contexts_[it->second].strings.push_back(std::move(text));
}

// Attaches the collected strings once all cells are known: those of the library to its property
// set, those of a cell through the handle it was opened with.
void GdsiiReader::hand_over_context() {
    if (!library_context_.empty())
        library_properties_->entries[context_property_name].push_back(context_value(std::move(library_context_)));
    if (cell_contexts_.empty()) return;
    size_t begin = 0;
    for (size_t i = 0; i < opened_handles_.size(); ++i) {
        const std::string_view name(opened_names_.data() + begin, opened_name_ends_[i] - begin);
        begin = opened_name_ends_[i];
        auto found = cell_context_index_.find(std::string(name));
        // Cells opened before the context was read were listed without knowing whether it names
        // them, so a miss is normal here.
        if (found == cell_context_index_.end()) continue;
        CellContext& context = cell_contexts_[found->second];
        // Set before the test for strings: a cell that is named without any strings does exist in
        // the file and must not be reported as missing.
        context.matched = true;
        if (context.strings.empty()) continue;
        // Cells of one name each get their own set.
        auto properties = std::make_shared<Properties>();
        // The strings are not moved out, because another cell of the same name would need them
        // again.
        properties->entries[context_property_name].push_back(context_value(context.strings));
        sink_.set_cell_properties(opened_handles_[i], properties);
    }
    for (const CellContext& context : cell_contexts_)
        if (!context.matched) notes_.add(context.first_record, where_context, context_missing_note);
}

bool GdsiiReader::end_library() {
    // Has to come first: it may add notes about cells that are missing, and the notes are sent at
    // the end of this function.
    hand_over_context();
    // Tape blocking pads with zero bytes; anything else is a further library.
    // Only the padding a tape block can need is looked at: the rest of the
    // 2048-byte block ENDLIB ends in, and one whole block more, which holds
    // the HEADER of a library appended after a padded one (and the block of
    // zeros some writers add). Whatever lies beyond is left unread, so that
    // neither a hole in a sparse file nor an endless pipe of zeros is read
    // to its end.
    uint64_t offset = record_.position + 4;
    // The offset above is the first byte after ENDLIB, which is just its four-byte header since
    // run() demanded an empty payload.
    std::array<uint8_t, trailing_scan_bytes> chunk;
    uint64_t scanned = 0;
    while (scanned < chunk.size()) {
        uint64_t count = 0;
        // A read may deliver fewer bytes than asked for, so the loop goes on until the buffer is
        // full or a count of 0 marks the end of the input.
        if (!input_.read_some(chunk.data() + scanned, chunk.size() - scanned, count, error_)) return false;
        if (count == 0) break;
        const auto* begin = chunk.data() + scanned;
        const auto* end = begin + count;
        const auto* nonzero = std::find_if(begin, end, [](uint8_t b) { return b != 0; });
        if (nonzero != end) {
            // The distance is measured from the start of the buffer, so bytes from earlier turns
            // are included. With offset 1000 and the first nonzero byte at index 600, the note
            // says byte 1600.
            sink_.add_note(file_name_ + ": nonzero trailing tape data at byte " +
                           std::to_string(offset + static_cast<uint64_t>(nonzero - chunk.data())) +
                           " was ignored; only the first library was read");
            break;
        }
        scanned += count;
    }

    std::string summary;
    // Builds one line in order of record code, such as " PLEX=3 FORMAT=1". The leading space
    // separates the entries and also follows the colon of the note.
    for (size_t code = 0; code < ignored_.size(); ++code) {
        if (ignored_[code] == 0) continue;
        summary += ' ';
        summary += gdsii_record_name(static_cast<uint8_t>(code));
        summary += '=';
        summary += std::to_string(ignored_[code]);
    }
    if (!summary.empty()) sink_.add_note("ignored geometry-neutral GDSII records:" + summary);

    // Notes are gathered by text. One that came up five times is sent once, with the place of its
    // first record and "(5 occurrences)".
    for (const auto& [text, entry] : notes_.entries()) {
        std::string message = format_gdsii_message(file_name_, entry.first_record, entry.first_where, text);
        if (entry.count > 1) message += " (" + std::to_string(entry.count) + " occurrences)";
        sink_.add_note(std::move(message));
    }
    return true;
}

}  // namespace

// Closes the element: with the kind back at none, run() treats the next record as framing. The
// lists and strings are cleared one by one so that their memory can serve the next element; a
// further container in GdsiiElement would need its own clear here.
void GdsiiElement::reset() {
    // Copied from a constant: a fresh temporary is zeroed byte by byte and
    // then read back in wide words, which stalls once per element.
    static const GdsiiElementFields defaults;
    static_cast<GdsiiElementFields&>(*this) = defaults;
    points.clear();
    referenced_name.clear();
    text_value.clear();
    property_pairs.clear();
}

// Elements go to the sink as they close, so a false result can come after part of the library has
// been delivered.
bool read_gdsii(InputStream& input, const std::string& file_name, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, int64_t grid) {
    GdsiiReader reader(input, file_name, library_properties, sink, error, grid);
    // Needs a name to last until run() has returned; an unnamed temporary would end on this very
    // line.
    detail::BytesReadScope counted(sink, input.position);
    return reader.run();
}

// GDSII pads strings of odd length with a zero byte, and one such byte is removed: four bytes
// "ABC" plus zero give "ABC". Zeros further in are kept, and an empty payload gives an empty
// string.
std::string gdsii_string(const uint8_t* data, size_t size) {
    if (size > 0 && data[size - 1] == 0) --size;
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::string gdsii_string(const std::vector<uint8_t>& payload) { return gdsii_string(payload.data(), payload.size()); }

std::string gdsii_record_name(uint8_t record_type) {
    if (record_type < record_names.size()) return record_names[record_type];
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "0x";
    // A second digit is written from 16 up, so code 60, the first without a name, is shown as
    // 0x3c.
    if (record_type >= 16) name += digits[record_type >> 4];
    name += digits[record_type & 15];
    return name;
}

// Gives, for example, "top.gds: XY record at byte 1234 in current element: duplicate LAYER" for
// those arguments; with an empty place the "in" part is left out.
std::string format_gdsii_message(std::string_view file_name, const GdsiiRecordRef& record, std::string_view where,
                                 std::string_view what) {
    std::string text(file_name);
    text += ": ";
    text += gdsii_record_name(record.record_type);
    text += " record at byte ";
    text += std::to_string(record.position);
    if (!where.empty()) {
        text += " in ";
        text += where;
    }
    text += ": ";
    text += what;
    return text;
}

void report_gdsii_error(ErrorHandler& error, std::string_view file_name, const GdsiiRecordRef& record,
                        std::string_view where, std::string_view what) {
    // The first error is kept, as it is nearest to the cause. A caller that wants its own text
    // recorded has to clear the earlier one first.
    if (error.level >= ErrorHandler::error_level) return;
    error.error(format_gdsii_message(file_name, record, where, what));
}

std::shared_ptr<Properties> gdsii_element_properties(const GdsiiElement& element) {
    // An element without properties gets a null pointer and costs no allocation.
    if (element.property_pairs.empty()) return nullptr;
    auto properties = std::make_shared<Properties>();
    std::vector<PropertyValue>& list = properties->entries[gds_property_name];
    // The last value of an attribute wins; walking backwards meets it first.
    std::unordered_set<int64_t> taken;
    taken.reserve(element.property_pairs.size());
    for (auto it = element.property_pairs.rbegin(); it != element.property_pairs.rend(); ++it) {
        // The insert fails for an attribute already taken from a later pair. Pairs (1, a), (2, b),
        // (1, c) give the list (1, c), (2, b), so the result is in reverse file order.
        if (!taken.insert(it->first).second) continue;
        list.emplace_back(PropertyValue::List{PropertyScalar(it->first), PropertyScalar(it->second)});
    }
    return properties;
}

}  // namespace zelk::layout
