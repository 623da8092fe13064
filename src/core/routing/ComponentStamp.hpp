#pragma once
// Grid footprints of the optical router's route components: the cells a
// component covers relative to an anchor cell, pre-oriented for every travel
// direction and turn, so that the search places a component by adding one
// cell vector.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/Reference.hpp"
#include "routing/RoutingGrid.hpp"

namespace zelk {

// Kind of a route section (stamps and routing results).
enum class PathEventKind : uint8_t { straight = 0, bend90 = 1, bend45 = 2, crossing = 3, s_bend = 4 };

// "Route section", "90° bend", "45° bend", "Crossing", "S bend"; "Route
// section" for any other value.
const char* path_event_label(PathEventKind kind) noexcept;

// A footprint relative to an anchor cell.
struct StampShape {
    // Where the route continues, relative to the anchor.
    Cell exit{};
    // Bounds of `cells`; (0, 0) both when there are none.
    Cell min{};
    Cell max{};
    std::vector<Cell> cells;
    // cell_sort_key of every cell, ascending, without duplicates: the
    // search's footprint tests bisect it.
    std::vector<uint64_t> sorted_keys;
    // The cells as bits: for each row from min y to max y, row_chunks words
    // of 64 columns from min x; and the same by columns. Empty when the box
    // is much larger than the cells (long diagonals), which are then tested
    // cell by cell.
    std::vector<uint64_t> row_masks;
    std::vector<uint64_t> column_masks;
    int32_t row_chunks = 0;
    int32_t column_chunks = 0;
    // Whether the columns take fewer words than the rows.
    bool by_columns = false;

    // Sets min, max, sorted_keys and the row masks from the cells.
    void finish();
    bool contains(const Cell& relative) const noexcept;
};

// The shape of a straight line to `v`: the cells after the start up to v.
StampShape line_shape(const Cell& v);

// A route component in canonical orientation with its footprints; N is its
// port count (2 for bends and S bends, 4 for the crossing).
template <size_t N>
struct ComponentStamp {
    // The component, placed in its canonical orientation and position.
    Reference reference;
    // Extent of the stamp's cell box, in cells; (0, 0) for no stamp.
    Cell size{};
    // Lowest corner of the cell box.
    Cell origin{};
    std::array<Cell, N> port_cells{};
    // Cells of the collision polygons (filtered), then the port cells.
    std::vector<Cell> cells;
    // The same for the polygons grown by the collision offset.
    std::vector<Cell> clearance_cells;
    // By travel direction and turn flag: index flag + 2 * direction index.
    std::array<StampShape, 16> shapes;
    std::array<StampShape, 16> clearance_shapes;
    double cost = 0;

    ComponentStamp() = default;
    ComponentStamp(const ComponentStamp&) = default;
    // References cannot be assigned: the placement and the shared component
    // are copied over.
    ComponentStamp& operator=(const ComponentStamp& other) {
        if (this == &other) return *this;
        reference.component = other.reference.component;
        reference.origin = other.reference.origin;
        reference.rotation = other.reference.rotation;
        reference.scaling = other.reference.scaling;
        reference.x_reflection = other.reference.x_reflection;
        reference.repetition = other.reference.repetition;
        reference.update_kwargs = other.reference.update_kwargs;
        size = other.size;
        origin = other.origin;
        port_cells = other.port_cells;
        cells = other.cells;
        clearance_cells = other.clearance_cells;
        shapes = other.shapes;
        clearance_shapes = other.clearance_shapes;
        cost = other.cost;
        return *this;
    }

    bool empty() const noexcept { return size[0] == 0 && size[1] == 0; }
};

// One straight pass through the crossing.
struct CrossingPass {
    // Exit port cell relative to the entry port cell; the crossing's
    // clearance cells without the entry cell.
    StampShape pass_shape;
    // The line from the entry to the exit port cell.
    StampShape line;
    // The crossing's centre relative to the entry port cell.
    Cell centre{};
    // Occupancy kind and kind bit of the route the pass crosses.
    uint8_t crossed_kind = 0;
    uint8_t crossed_mask = 0;
    // Per cell of pass_shape: the kind bits expected there, and whether the
    // cell lies on the crossing's centre line across the pass.
    std::vector<uint8_t> cell_masks;
    std::vector<uint8_t> centre_line;
};

}  // namespace zelk
