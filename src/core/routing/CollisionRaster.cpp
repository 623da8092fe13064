// Geometry to grid cells: the collision polygons of placed route sections,
// their rasters, obstacle registration and the cells of the section that
// joins two ports.
#include <algorithm>
#include <climits>

#include "component/Component.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/StraightRelation.hpp"

namespace zelk {

namespace {

// Grows a DBU box by a point, saturating nothing: points come from int64
// coordinates.
void extend(Bounds& box, const Point& p) {
    box.min[0] = std::min(box.min[0], p[0]);
    box.min[1] = std::min(box.min[1], p[1]);
    box.max[0] = std::max(box.max[0], p[0]);
    box.max[1] = std::max(box.max[1], p[1]);
}

// Inverted on purpose: the first point passed to extend becomes both minimum and maximum, so (5,
// 7) gives a box from (5, 7) to (5, 7).
constexpr Bounds empty_bounds{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};

// Adds in 128 bits so that large coordinates do not overflow; the half is cut towards zero, so -3
// and 0 give -1.
int64_t halved_sum(int64_t a, int64_t b) {
    return static_cast<int64_t>((static_cast<__int128>(a) + b) / 2);
}

// Each word holds 64 cells, lowest bit first: cell 70 is bit 6 of word 1.
void set_bit(CellRaster& raster, int64_t n) { raster[static_cast<size_t>(n >> 6)] |= uint64_t(1) << (n & 63); }

}  // namespace

// Without collision layers one call collects the polygons unfiltered. With them the layers are
// gathered in turn, and polygons that overlap across layers are kept as they are, since the raster
// merges them.
std::vector<Polygon> OpticalRouter::collision_polygons(const Reference& reference, ErrorHandler& error) const {
    if (collision_layers.empty()) return reference.get_polygons(false, Layer{}, -1, ComponentNameSet{}, settings, error);
    std::vector<Polygon> result;
    for (const Layer& layer : collision_layers) {
        std::vector<Polygon> part = reference.get_polygons(true, layer, -1, ComponentNameSet{}, settings, error);
        result.insert(result.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return result;
}

// Bits run along x first, then y, relative to the box minimum. An empty box gives an empty raster
// without an error and an oversized one gives it with an error, so callers check before reading
// bits.
CellRaster OpticalRouter::rasterise(const std::vector<Polygon>& polygons, const CellBox& box,
                                    ErrorHandler& error) const {
    // Widened before subtracting, as the span of two 32-bit cell numbers may not fit in 32 bits.
    const int64_t width = int64_t(box.max[0]) - box.min[0] + 1;
    const int64_t height = int64_t(box.max[1]) - box.min[1] + 1;
    if (width <= 0 || height <= 0) return {};
    // The extents are tested before the product is formed, which keeps the multiplication within
    // range.
    if (width > max_raster_extent || height > max_raster_extent || width * height > max_raster_cells) {
        error.error("Geometry spans too many routing grid cells (" + std::to_string(width) + " by " +
                    std::to_string(height) + ").");
        return {};
    }
    // Rounded up to whole words: 65 cells take two.
    CellRaster raster(static_cast<size_t>((width * height + 63) / 64), 0);
    if (polygons.empty()) return raster;

    // Strips are 2 * h wide, which for an odd grid size is one less than a cell: a grid of 5 gives
    // h 2 and strips of 4.
    const int64_t h = grid_size / 2;
    std::vector<Bounds> boxes;
    boxes.reserve(polygons.size());
    for (const Polygon& polygon : polygons) boxes.push_back(polygon.bounds());

    // Strips across the box: one boolean intersection per row (axis 1) or
    // column (axis 0). The covered range of a strip runs from the leftmost to
    // the rightmost vertex of its pieces.
    const auto pass = [&](int axis) {
        const int across = 1 - axis;
        const int64_t lo_cell = box.min[across], hi_cell = box.max[across];
        const int64_t strip_centre = halved_sum(cell_to_dbu(lo_cell), cell_to_dbu(hi_cell));
        // From the first to the last cell centre plus h at either end: cells 0 to 3 on a grid of
        // 10 give 30 + 10 = 40.
        const int64_t strip_length = (hi_cell - lo_cell) * grid_size + 2 * h;
        std::vector<Polygon> near;
        std::vector<size_t> near_index;
        for (int64_t line = box.min[axis]; line <= box.max[axis]; ++line) {
            // Leaves the raster partly filled, so it is meaningful only when the handler holds no
            // error afterwards.
            if (error.has_error()) return;
            const int64_t c = cell_to_dbu(line);
            // Polygons away from the strip add nothing to its pieces.
            near_index.clear();
            // Bounds are widened by one settings.grid on both sides, so a polygon that just
            // touches the strip still goes to the exact intersection.
            for (size_t i = 0; i < polygons.size(); ++i)
                if (boxes[i].max[axis] >= c - h - settings.grid && boxes[i].min[axis] <= c + h + settings.grid)
                    near_index.push_back(i);
            if (near_index.empty()) continue;
            // The polygons are copied only when some were left out; otherwise the full list is
            // used directly.
            if (near_index.size() < polygons.size()) {
                near.clear();
                for (size_t i : near_index) near.push_back(polygons[i]);
            }
            const std::vector<Polygon>& operand = near_index.size() < polygons.size() ? near : polygons;
            Point centre, size;
            centre[axis] = c;
            centre[across] = strip_centre;
            size[axis] = 2 * h;
            size[across] = strip_length;
            const Polygon strip = Rectangle(centre, size, 0).to_polygon(settings, error);
            const std::vector<Polygon> pieces = boolean_polygons(operand, {strip}, boolean_intersection, settings.grid);
            if (pieces.empty()) continue;
            // Only the extremes over all pieces are kept, so gaps are filled: pieces in cells 2
            // and 9 of a row mark everything from 2 to 9.
            int64_t lo = INT64_MAX, hi = INT64_MIN;
            for (const Polygon& piece : pieces) {
                for (const Point& p : piece.vertices()) {
                    lo = std::min(lo, p[across]);
                    hi = std::max(hi, p[across]);
                }
            }
            // Vertices on the edge of the box can fall into a cell just outside it; the clamp
            // keeps the bit index within the raster.
            const int64_t first = std::max<int64_t>(lo_cell, cell_of(lo));
            const int64_t last = std::min<int64_t>(hi_cell, cell_of(hi));
            for (int64_t k = first; k <= last; ++k) {
                // In the row pass k runs along x, in the column pass along y.
                const int64_t x = axis == 1 ? k : line, y = axis == 1 ? line : k;
                set_bit(raster, (y - box.min[1]) * width + (x - box.min[0]));
            }
        }
    };
    // Both passes only set bits, so a cell covered by either one counts and their order does not
    // matter.
    pass(1);
    pass(0);
    return raster;
}

// The box comes from the polygon itself. Nothing is registered after an error, because the raster
// would then be empty or incomplete and not match the box.
void OpticalRouter::add_obstacle(const Polygon& polygon, ErrorHandler& error) {
    const Bounds b = polygon.bounds(settings, error);
    if (error.has_error()) return;
    const CellBox box = box_to_cells(b.min[0], b.min[1], b.max[0], b.max[1]);
    const CellRaster raster = rasterise({polygon}, box, error);
    if (error.has_error()) return;
    occupancy.add_obstacle_cells(box, raster);
}

// Lists the cells under the collision polygons, then those of the port centres. A port cell
// already covered appears twice and is counted twice. Errors stay local: a failure returns 0 with
// the list empty.
int64_t OpticalRouter::section_cells(const Reference& reference, std::vector<Cell>& cells) const {
    cells.clear();
    ErrorHandler local;
    const auto ports = reference.get_all_ports(settings, local);
    Bounds box = empty_bounds;
    for (const auto& [name, instances] : ports)
        if (!instances.empty()) extend(box, instances.front()->center);
    const std::vector<Polygon> polygons = collision_polygons(reference, local);
    if (local.has_error()) return 0;
    for (const Polygon& polygon : polygons) {
        const Bounds b = polygon.bounds();
        extend(box, b.min);
        extend(box, b.max);
    }
    // A section without collision polygons still yields its port cells below.
    if (!polygons.empty()) {
        const CellBox cell_box = box_to_cells(box.min[0], box.min[1], box.max[0], box.max[1]);
        const CellRaster raster = rasterise(polygons, cell_box, local);
        if (local.has_error()) return 0;
        const int64_t width = int64_t(cell_box.max[0]) - cell_box.min[0] + 1;
        const int64_t height = int64_t(cell_box.max[1]) - cell_box.min[1] + 1;
        // Turns a bit number back into a cell: with width 5, bit 12 lies 2 cells right of and 2
        // above the box minimum.
        for (int64_t n = 0; n < width * height; ++n)
            if (raster[static_cast<size_t>(n >> 6)] >> (n & 63) & 1)
                cells.push_back({static_cast<int32_t>(cell_box.min[0] + n % width),
                                 static_cast<int32_t>(cell_box.min[1] + n / width)});
    }
    for (const auto& [name, instances] : ports)
        for (const auto& port : instances) cells.push_back(point_to_cell(port->center));
    return static_cast<int64_t>(cells.size());
}

// Returns 0 with no cells whenever the ports cannot be joined: q is not ahead of p, no S-bend can
// be made, or the bend misses q.
int64_t OpticalRouter::cells_between_ports(const Port& p, const Port& q, const SBendFactory& s_bend_factory,
                                           std::vector<Cell>& cells) const {
    cells.clear();
    const StraightRelation relation = straight_relation(p, q);
    if (!relation.valid || relation.along <= 0) return 0;
    if (relation.lateral == 0) {
        // Walks cell by cell with both ends included: from (3, 2) to (7, 2) n is 4 and five cells
        // result. Ports sharing a cell give n 0, a zero step and that single cell.
        const Cell a = point_to_cell(p.center), b = point_to_cell(q.center);
        const int64_t dx = int64_t(b[0]) - a[0], dy = int64_t(b[1]) - a[1];
        const int64_t n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
        const Cell step{dx > 0 ? 1 : (dx < 0 ? -1 : 0), dy > 0 ? 1 : (dy < 0 ? -1 : 0)};
        // A straight longer than the key range is no stub of any route.
        if (n > max_raster_extent) return 0;
        cells.reserve(static_cast<size_t>(n + 1));
        for (int64_t j = 0; j <= n; ++j)
            cells.push_back({static_cast<int32_t>(a[0] + j * step[0]), static_cast<int32_t>(a[1] + j * step[1])});
        return n + 1;
    }
    // Calling an empty std::function would throw, so a missing factory counts as no connection.
    if (!s_bend_factory) return 0;
    ErrorHandler local;
    const std::shared_ptr<Component> s_bend = s_bend_factory(relation.along, relation.lateral, p.spec, local);
    // Exactly two ports are required, since one is attached to p and the other has to meet q.
    if (local.has_error() || !s_bend || s_bend->ports.size() != 2) return 0;
    Reference reference(s_bend);
    const std::string& first = s_bend->ports.begin()->first;
    const std::string& second = std::next(s_bend->ports.begin())->first;
    if (!reference.connect(first, p, 0, settings, local) || local.has_error()) return 0;
    const auto instances = reference.get_ports(second, settings, local);
    // The bend is built from the offsets alone, so its far end is checked against q before any
    // cells are taken from it.
    if (instances.size() != 1 || !instances.front()->is_connected_to(q)) return 0;
    return section_cells(reference, cells);
}

}  // namespace zelk
