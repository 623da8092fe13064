#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {
class Properties;
}

namespace zelk::layout {

struct Rational;

namespace detail {

// How often an element or placement occurs. Steps are in file units; the true
// lattice steps are column_step / column_divisor and row_step / row_divisor
// (a GDSII array states the whole extent of the array).
struct LayoutRepetition {
    enum Kind : uint32_t { single = 0, lattice = 1, explicit_offsets = 2 };

    // The 32-bit members together: every kept placement holds one of these.
    uint32_t kind = single;
    uint32_t columns = 1;
    uint32_t rows = 1;
    uint32_t column_divisor = 1;
    uint32_t row_divisor = 1;
    // False only for a GDSII array whose rotation is not a quarter turn.
    bool exact_lattice = true;
    Point column_step{{0, 0}};
    Point row_step{{0, 0}};
    // Kind 2: the displacement of every instance, the first being (0, 0).
    std::vector<Point> offsets;
};

// A placement of a cell, in file units.
struct PlacementEvent {
    enum SourceKind : uint32_t { gdsii_single = 0, gdsii_array = 1, oasis_placement = 2 };

    // Handle of the containing cell.
    uint64_t cell = 0;
    // Name of the placed cell, or a placeholder that `finish` maps.
    std::string name;
    Point origin{{0, 0}};
    LayoutRepetition repetition;
    // Degrees, counterclockwise; applied after reflection and magnification.
    double rotation = 0.0;
    double magnification = 1.0;
    // Reflection across the x axis, applied first.
    bool x_reflection = false;
    uint32_t source_kind = gdsii_single;
    std::shared_ptr<Properties> properties;
    // Byte offset of the placement record.
    uint64_t position = 0;
};

// What a reader learnt of an area's points while decoding them, so that a
// sink taking it need not pass over them again.
struct AreaSummary {
    // The factor the points were multiplied by (the sink's area_point_scale).
    int64_t scale = 1;
    // Box of the points, before that factor.
    Point low{{0, 0}};
    Point high{{0, 0}};
    // Twice the signed area of the ring, before that factor.
    __int128 doubled_area = 0;
    // Whether the ring repeats a vertex: two in a row, or the last on the first.
    bool repeats = false;
};

// Receiver of the layout readers' events. All geometry is in file units; the
// scale to database units arrives once, first, through set_units. Calling
// order: set_units; per cell begin_cell and then its elements in file order;
// GDSII: set_cell_properties for the cells that context information names;
// OASIS: set_cell_properties for every cell, finish, has_reference_cycle.
// A sink that refuses an event records the error in its own handler and
// returns false.
class EventSink {
public:
    EventSink() = default;
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;
    virtual ~EventSink();

    // Database units per file unit, positive and in lowest terms. False when
    // the sink cannot use the scale.
    virtual bool set_units(const Rational& scale) = 0;
    // Opens a cell (names may repeat) and returns its handle.
    virtual uint64_t begin_cell(const std::string& name) = 0;
    // A filled area; `points` are its vertices without a closing repeat and
    // may be moved out.
    virtual bool add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                          const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                          uint64_t position) = 0;
    // The factor a reader may multiply the points of a filled area by while
    // decoding them, for add_decoded_area: every 32-bit value times it must
    // be exact for the sink. 1 keeps file units.
    virtual int64_t area_point_scale() const { return 1; }
    // A filled area of one occurrence, not a box, whose points come with
    // what the reader learnt of them; without its own, the sink takes them
    // through add_area.
    virtual bool add_decoded_area(uint64_t cell, Layer layer, std::vector<Point>& points, const AreaSummary& summary,
                                  const std::shared_ptr<Properties>& properties, uint64_t position);
    virtual bool add_circle(uint64_t cell, Layer layer, Point center, int64_t radius,
                            const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                            uint64_t position) = 0;
    // `width` is the full, non-negative width; `width_scales` false is an
    // absolute width. Path types: 0 flush, 1 round, 2 half-width extensions,
    // 4 explicit extensions.
    virtual bool add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width,
                          bool width_scales, uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                          const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                          uint64_t position) = 0;
    // One label per point. Anchor: horizontal (0 left, 1 center, 2 right)
    // plus four times vertical (0 top, 1 middle, 2 bottom).
    virtual bool add_label(uint64_t cell, Layer layer, const std::vector<Point>& points, const std::string& text,
                           uint32_t anchor, double rotation, double magnification, bool x_reflection,
                           const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                           uint64_t position) = 0;
    // The name and properties may be moved out.
    virtual bool add_placement(PlacementEvent& placement) = 0;
    // The properties may be moved out. A cell given properties twice keeps
    // both.
    virtual void set_cell_properties(uint64_t cell, std::shared_ptr<Properties>& properties) = 0;
    // End of input; maps placeholder names to final cell names.
    virtual void finish(const std::unordered_map<std::string, std::string>& renames) = 0;
    virtual bool has_reference_cycle() = 0;

    // Tolerated defects; each distinct text once, in the order first given.
    void add_note(std::string text);
    // All notes joined with "; " as one warning, unless an error is recorded.
    void flush_notes(ErrorHandler& error) const;

    std::vector<std::string> notes;
    std::unordered_set<std::string> note_set;
    // While a reader runs: the bytes of the file it has consumed so far (a
    // CBLOCK's payload as stored), for sinks whose work grows with what the
    // file holds; null otherwise.
    const uint64_t* bytes_read = nullptr;
};

// Points the sink's bytes_read at a reader's count for the scope.
class BytesReadScope {
public:
    BytesReadScope(EventSink& sink, const uint64_t& count) : sink_(sink), before_(sink.bytes_read) {
        sink.bytes_read = &count;
    }
    ~BytesReadScope() { sink_.bytes_read = before_; }
    BytesReadScope(const BytesReadScope&) = delete;
    BytesReadScope& operator=(const BytesReadScope&) = delete;

private:
    EventSink& sink_;
    const uint64_t* before_;
};

}  // namespace detail
}  // namespace zelk::layout
