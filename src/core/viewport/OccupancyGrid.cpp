/*
 * Rasterises points and line segments into bit planes, a fill and an edge plane per layer, at two
 * cells per raster pixel in each direction. A caller gets a plane from plane_for_layer and passes
 * it to draw_segment or mark, which both set bits through mark_cell. Memory, marks and distance
 * tests are charged to one shared budget before the work is done. The drawing methods return false
 * when a charge is refused or a value is not finite, whereas geometry outside the raster counts as
 * success.
 */
#include "viewport/OccupancyGrid.hpp"

#include <algorithm>
#include <cmath>

namespace zelk {

namespace {

constexpr double exact_floor_limit = 4503599627370496.0;  // 2^52

// From 2^52 up a double has no fractional part, so the value is already its own floor. NaN fails
// the comparison and is returned unchanged.
double floor_of(double v) { return std::fabs(v) < exact_floor_limit ? std::floor(v) : v; }

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

bool RasterBudget::charge(uint64_t bytes) noexcept {
    // Comparing with the remaining room avoids an overflowing sum: with a limit of 100 and 90
    // charged, a request for 20 exceeds 10 and is refused, leaving the total at 90.
    if (charged_bytes > byte_limit || bytes > byte_limit - charged_bytes) {
        flags |= resource;
        return false;
    }
    charged_bytes += bytes;
    return true;
}

OccupancyGrid::OccupancyGrid(const ViewportScene& scene_, const ViewportVisibility* visibility_,
                             const RasterRequest& request_, uint32_t display_mode_, const std::vector<Layer>& hidden)
    : scene(&scene_), visibility(visibility_), request(&request_), display_mode(display_mode_) {
    // layer_hidden does a binary search, so the copied layers must be sorted. Duplicates go before
    // the cap is applied, so that they take up no slots.
    std::vector<Layer> sorted(hidden);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    hidden_layer_count = std::min<uint64_t>(sorted.size(), max_hidden_layers);
    std::copy_n(sorted.begin(), hidden_layer_count, hidden_layers.begin());
    for (const ViewportLayer& layer : scene_.layers)
        if (layer_hidden(layer)) {
            any_layer_hidden = true;
            break;
        }
    width = 2 * uint64_t{request_.raster_width};
    height = 2 * uint64_t{request_.raster_height};
    // Rows start on a word boundary: a width of 33 cells needs two 32-bit words.
    words_per_row = (width + 31) / 32;
    words_per_plane = height * words_per_row;
}

bool OccupancyGrid::layer_hidden(const ViewportLayer& layer) const {
    const Layer key{layer.layer, layer.datatype};
    const Layer* end = hidden_layers.data() + hidden_layer_count;
    const Layer* at = std::lower_bound(hidden_layers.data(), end, key);
    return at != end && *at == key;
}

LayerPlane* OccupancyGrid::plane_for_layer(uint64_t layer) {
    for (uint64_t k = 0; k < plane_count; ++k)
        if (planes[k].layer_index == layer) return &planes[k];
    // The index check here is what lets draw_segment look up the plane's layer in the scene
    // without testing it again.
    if (plane_count == max_planes || layer >= scene->layer_count()) {
        budget.flags |= RasterBudget::resource;
        return nullptr;
    }
    // Four bytes per word for the fill plane and four for the edge plane.
    const uint64_t bytes = 8 * words_per_plane;
    if (!budget.charge(bytes)) return nullptr;
    LayerPlane& plane = planes[plane_count];
    try {
        plane.fill_bits.assign(words_per_plane, 0);
        plane.edge_bits.assign(words_per_plane, 0);
    } catch (const std::exception&) {
        // The first assign may have succeeded before the second threw. Swapping with an empty
        // vector gives the memory back, which clear would not, and so matches the uncharge below.
        std::vector<uint32_t>().swap(plane.fill_bits);
        std::vector<uint32_t>().swap(plane.edge_bits);
        budget.uncharge(bytes);
        budget.flags |= RasterBudget::resource;
        return nullptr;
    }
    plane.layer_index = layer;
    // Counting the plane only after both allocations leaves a failed slot free for the next call.
    ++plane_count;
    return &plane;
}

bool OccupancyGrid::mark_cell(std::vector<uint32_t>& bits, uint64_t x, uint64_t y) {
    uint32_t& word = bits[y * words_per_row + x / 32];
    const uint32_t bit = uint32_t{1} << (x % 32);
    if (word & bit) return true;
    // Only a newly set bit is charged here, and it is charged before the write, so a refused mark
    // leaves the cell clear.
    if (!budget.count(budget.marked_bits, RasterBudget::mark_limit, RasterBudget::mark_cap)) return false;
    word |= bit;
    return true;
}

bool OccupancyGrid::grid_point(double x, double y, double& gx, double& gy) const {
    gx = (x - request->raster_min[0]) * request->cells_per_world[0];
    gy = (y - request->raster_min[1]) * request->cells_per_world[1];
    return std::isfinite(gx) && std::isfinite(gy);
}

bool OccupancyGrid::draw_segment(LayerPlane& plane, double x0, double y0, double x1, double y1) {
    double a, b, c, d;
    grid_point(x0, y0, a, b);
    grid_point(x1, y1, c, d);
    const double dx = c - a, dy = d - b;
    // The stroke radius in cells, never below half a cell.
    const double r = std::max(0.5, request->dpr);
    if (!finite({a, b, c, d, dx, dy, r, a + r})) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    double t0 = 0, t1 = 1;
    // Clips the segment to [-r, size + r] along one axis; false when nothing
    // is left, with `bad` set for a value that is not finite.
    bool bad = false;
    // Solves p + t * dp for the two borders and narrows the interval t0 to t1. With p = -10, dp =
    // 20, r = 1 and size 100 the borders lie at t = 0.45 and 5.55, so the visible part runs from
    // 0.45 to 1.
    auto clip = [&](double p, double dp, double size) {
        // A segment that does not move along this axis is either inside the band for its whole
        // length or outside it; dividing by dp would fail.
        if (dp == 0) return p + r >= 0 && size + r - p >= 0;
        const double u = -(p + r) / dp, o = (size + r - p) / dp;
        if (!std::isfinite(u) || !std::isfinite(o)) {
            bad = true;
            return false;
        }
        if (dp > 0) {
            t0 = std::max(t0, u);
            t1 = std::min(t1, o);
        } else {
            t0 = std::max(t0, o);
            t1 = std::min(t1, u);
        }
        return t0 <= t1;
    };
    const bool inside = clip(a, dx, static_cast<double>(width)) && clip(b, dy, static_cast<double>(height));
    if (bad) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    if (!inside) return true;
    const double px0 = a + t0 * dx, py0 = b + t0 * dy, px1 = a + t1 * dx, py1 = b + t1 * dy;
    if (!finite({px0, py0, px1, py1})) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    uint64_t c0, c1, r0, r1;
    // The box of cells to test is widened by the radius plus 0.375, the largest sample shift that
    // can be chosen below.
    if (!pixel_span(width, c0, c1, std::min(px0, px1) - r - 0.375, std::max(px0, px1) + r + 0.375) ||
        !pixel_span(height, r0, r1, std::min(py0, py1) - r - 0.375, std::max(py0, py1) + r + 0.375))
        return true;
    const double ex = px1 - px0, ey = py1 - py0, l2 = ex * ex + ey * ey;
    if (!std::isfinite(l2)) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    double ox = 0, oy = 0;
    const uint32_t pattern = scene->layers[plane.layer_index].pattern;
    if ((display_mode == 1 || (display_mode == 2 && pattern != 1)) && l2 > 0) {
        // The shift grows from 0 at radius 1 to 0.25 at radius 2 and beyond. A segment running
        // exactly towards larger x or y gets half of that plus 0.25, so between 0.25 and 0.375.
        double f = std::min(1.0, std::max(0.0, r - 1)) * 0.25;
        if ((ex > 0 && ey == 0) || (ey > 0 && ex == 0)) f = f * 0.5 + 0.25;
        const double length = std::sqrt(l2);
        // Perpendicular to the segment with length f. It is added to the sample points, so the
        // stroke itself appears moved the opposite way.
        ox = -ey * f / length;
        oy = ex * f / length;
    }
    const double r2 = r * r;
    for (uint64_t y = r0; y <= r1; ++y)
        for (uint64_t x = c0; x <= c1; ++x) {
            const uint32_t word = plane.edge_bits[y * words_per_row + x / 32];
            if (word & (uint32_t{1} << (x % 32))) {
                // A cell that is already set skips the distance test but still costs a mark, so
                // strokes drawn over each other remain bounded by the budget.
                if (!budget.count(budget.marked_bits, RasterBudget::mark_limit, RasterBudget::mark_cap))
                    return false;
                continue;
            }
            if (!budget.count(budget.stroke_tests, RasterBudget::test_limit, RasterBudget::mark_cap)) return false;
            const double sx = x + 0.5 + ox, sy = y + 0.5 + oy;
            double qx = px0, qy = py0;
            if (l2 > 0) {
                // Projects the sample onto the segment and clamps to its ends, which gives round
                // caps. A segment of zero length keeps its start point as the nearest point and is
                // drawn as a disc.
                const double tau = std::clamp(((sx - px0) * ex + (sy - py0) * ey) / l2, 0.0, 1.0);
                qx = px0 + tau * ex;
                qy = py0 + tau * ey;
            }
            const double distance2 = (sx - qx) * (sx - qx) + (sy - qy) * (sy - qy);
            if (!std::isfinite(distance2)) {
                budget.flags |= RasterBudget::resource;
                return false;
            }
            if (r2 >= distance2 && !mark_cell(plane.edge_bits, x, y)) return false;
        }
    return true;
}

// Works from world_origin and world_per_pixel, while draw_segment uses raster_min and
// cells_per_world; both write to the same edge plane, so the two mappings have to agree for their
// marks to line up.
bool OccupancyGrid::mark(LayerPlane& plane, bool fill, bool edge, double x, double y) {
    const double gx = (x - request->world_origin[0]) / request->world_per_pixel[0];
    const double gy = (y - request->world_origin[1]) / request->world_per_pixel[1];
    if (!std::isfinite(gx) || !std::isfinite(gy)) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    const double fx = floor_of(gx), fy = floor_of(gy);
    // Column 0 is the pixel just before pixel_x. With gx = 10.7 and pixel_x = 10 the column is 1,
    // and the fraction 0.7 selects its second half, cell 3.
    const double column = fx - request->pixel_x + 1, row = fy - request->pixel_y + 1;
    // Tested while still in doubles, because converting a negative or too large double to an
    // unsigned integer is undefined.
    if (column < 0 || row < 0 || column >= request->raster_width || row >= request->raster_height) return true;
    const uint64_t k = 2 * static_cast<uint64_t>(column) + (2 * (gx - fx) >= 1 ? 1 : 0);
    const uint64_t r = 2 * static_cast<uint64_t>(row) + (2 * (gy - fy) >= 1 ? 1 : 0);
    if (fill && !mark_cell(plane.fill_bits, k, r)) return false;
    if (edge && !mark_cell(plane.edge_bits, k, r)) return false;
    return true;
}

}  // namespace zelk
