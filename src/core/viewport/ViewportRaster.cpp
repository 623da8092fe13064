/*
 * Renders one rectangle of a larger viewport into a packet of bytes. viewport_raster() rejects bad
 * arguments in turn, resolves visibility, has mapping() turn pixels into world coordinates, draws
 * the hierarchy into an OccupancyGrid and packs that grid. Every failure ends in an empty vector
 * with the reason in the ErrorHandler.
 */
#include "viewport/ViewportRaster.hpp"

#include <cmath>
#include <new>
#include <stdexcept>

#include "viewport/OccupancyGrid.hpp"
#include "viewport/RasterPacket.hpp"

namespace zelk {

namespace {

// Largest content side in pixels; with the border of one pixel on each side a raster is at most
// 514 wide or high.
constexpr uint64_t max_content = 512;
constexpr uint64_t max_viewport = 16384;
constexpr uint64_t max_depth_limit = 2147483647;

bool all_finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// The request record of checked arguments; the message of the first check
// that fails, or null.
const char* mapping(RasterRequest& r, uint64_t content_width, uint64_t content_height, uint64_t viewport_width,
                    uint64_t viewport_height, uint64_t px, uint64_t py, double x0, double y0, double x1, double y1,
                    double dpr) {
    // The scale comes from the whole viewport, not from the content rectangle, so all rectangles
    // of one viewport share it. With x from 0 to 500 over 1000 pixels, sx is 0.5; content of 200
    // pixels starting at pixel 100 then runs from 50 to 150.
    const double span_x = x1 - x0, span_y = y1 - y0;
    const double sx = span_x / static_cast<double>(viewport_width), sy = span_y / static_cast<double>(viewport_height);
    const double lead_x = static_cast<double>(px) * sx, lead_y = static_cast<double>(py) * sy;
    const double end_x = static_cast<double>(px + content_width) * sx;
    const double end_y = static_cast<double>(py + content_height) * sy;
    const double low_x = x0 + lead_x, low_y = y0 + lead_y, high_x = x0 + end_x, high_y = y0 + end_y;
    // Widens the area by one pixel on each side, matching the 2 added to the raster size below: 50
    // to 150 becomes 49.5 to 150.5.
    const double min_x = low_x - sx, min_y = low_y - sy, max_x = high_x + sx, max_y = high_y + sy;
    // Gives two cells per pixel on each axis; at 0.5 world units a pixel, that is 4 cells per
    // unit.
    const double cx = 2 / sx, cy = 2 / sy;
    // Stroke margin in pixels, with the DPR counted as at least 0.5: 0.4375 for a DPR of 0.25,
    // 0.6875 for 1 and 1.1875 for 2.
    const double m = std::max(0.5, dpr) * 0.5 + 0.1875;
    const double mx = m * sx, my = m * sy;
    // Finite bounds can still overflow here: from -1e308 to 1e308 the span is infinite.
    if (!all_finite({span_x, span_y, sx, sy, lead_x, lead_y, end_x, end_y, low_x, low_y, high_x, high_y, min_x, min_y,
                     max_x, max_y, cx, cy, mx, my}))
        return "Viewport raster transform exceeds the finite range.";
    // Rounding can collapse a tiny area far from the origin: near 1e17 doubles lie 16 apart, so
    // both edges may land on the same value.
    if (!(sx > 0 && sy > 0 && low_x < high_x && low_y < high_y && min_x < max_x && min_y < max_y && cx > 0 && cy > 0))
        return "Viewport raster transform is not ordered.";
    const double stroke_min_x = min_x - mx, stroke_min_y = min_y - my;
    const double stroke_max_x = max_x + mx, stroke_max_y = max_y + my;
    if (!all_finite({stroke_min_x, stroke_min_y, stroke_max_x, stroke_max_y}) || !(stroke_min_x < stroke_max_x) ||
        !(stroke_min_y < stroke_max_y))
        return "Viewport raster stroke transform exceeds the finite range.";
    // The request is written only after every check has passed, so a returned message leaves it
    // untouched.
    r.world_origin = {x0, y0};
    r.world_end = {x1, y1};
    r.raster_min = {min_x, min_y};
    r.raster_max = {max_x, max_y};
    r.stroke_min = {stroke_min_x, stroke_min_y};
    r.stroke_max = {stroke_max_x, stroke_max_y};
    r.world_per_pixel = {sx, sy};
    r.cells_per_world = {cx, cy};
    r.dpr = dpr;
    // These casts rely on the caller having limited the sizes and offsets beforehand.
    r.raster_width = static_cast<uint32_t>(content_width + 2);
    r.raster_height = static_cast<uint32_t>(content_height + 2);
    r.content_width = static_cast<uint32_t>(content_width);
    r.content_height = static_cast<uint32_t>(content_height);
    r.pixel_x = static_cast<uint32_t>(px);
    r.pixel_y = static_cast<uint32_t>(py);
    return nullptr;
}

}  // namespace

// The viewport width stands before the bounds and its height after the DPR. Numbers convert
// silently between these types, so check the order at each call.
std::vector<uint8_t> viewport_raster(const std::shared_ptr<const ViewportScene>& scene_pointer, uint64_t generation,
                                     uint64_t content_width, uint64_t content_height, uint64_t viewport_width,
                                     double x0, double y0, double x1, double y1, double effective_dpr,
                                     uint64_t viewport_height, uint64_t viewport_pixel_x, uint64_t viewport_pixel_y,
                                     uint32_t display_mode, uint64_t max_depth, const std::vector<Layer>& hidden_layers,
                                     const ViewportVisibilityRequest& hidden, ErrorHandler& error) {
    const ViewportScene& scene = *scene_pointer;
    if (!scene.status(error)) return {};
    if (!all_finite({x0, y0, x1, y1}) || !(x0 < x1) || !(y0 < y1)) {
        error.error("Viewport raster bounds must be finite and ordered.");
        return {};
    }
    // The offsets are compared with the viewport before the unsigned subtractions, which therefore
    // cannot wrap. For a viewport of 1000 and an offset of 900, content may be at most 100 wide.
    if (content_height < 1 || content_height > max_content || content_width < 1 || content_width > max_content ||
        viewport_height < 1 || viewport_height > max_viewport || viewport_width < 1 || viewport_width > max_viewport ||
        viewport_pixel_x > viewport_width || viewport_pixel_y > viewport_height ||
        viewport_width - viewport_pixel_x < content_width || viewport_height - viewport_pixel_y < content_height) {
        error.error("Viewport raster dimensions are outside the supported range.");
        return {};
    }
    if (!std::isfinite(effective_dpr) || !(effective_dpr > 0) || effective_dpr > 2) {
        error.error("Viewport raster DPR must be finite and in (0, 2].");
        return {};
    }
    if (display_mode > 2) {
        error.error("Viewport raster display mode is invalid.");
        return {};
    }
    if (max_depth > max_depth_limit) {
        error.error("Viewport raster depth exceeds the supported range.");
        return {};
    }
    if (hidden_layers.size() > OccupancyGrid::max_hidden_layers) {
        error.error("Viewport raster hidden layer count exceeds the supported range.");
        return {};
    }
    // Resolving visibility, drawing and packing all sit inside the try, so running out of memory
    // in any of them becomes a reported error.
    try {
        ViewportVisibility visibility;
        if (!scene.resolve_visibility(hidden, visibility, error)) return {};
        RasterRequest request;
        if (const char* message = mapping(request, content_width, content_height, viewport_width, viewport_height,
                                          viewport_pixel_x, viewport_pixel_y, x0, y0, x1, y1, effective_dpr)) {
            error.error(message);
            return {};
        }
        // `visibility` is declared earlier and so outlives the grid that receives its address.
        OccupancyGrid grid(scene, &visibility, request, display_mode, hidden_layers);
        grid.draw_hierarchy(max_depth);
        // Drawing returns no result, so a scene failure during it has to be picked up here, before
        // a packet is built from an incomplete grid.
        if (!scene.status(error)) return {};
        return build_raster_packet(grid, generation, error);
    } catch (const std::length_error&) {
        set_error(error, "Viewport raster allocation exceeds the native container limit.");
    } catch (const std::bad_alloc&) {
        set_error(error, "Unable to allocate viewport raster storage.");
        // Set only for a failed allocation, so callers can tell it from a size that the container
        // refuses.
        error.out_of_memory = true;
    }
    return {};
}

}  // namespace zelk
