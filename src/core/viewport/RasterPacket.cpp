/*
 * Turns the finished bit planes into a packet holding an RGBA image, or just a header with a
 * status when there is nothing to show or a budget flag is set. Planes are blended in layer order
 * into an image at grid resolution, which is then averaged two by two down to raster pixels.
 * Image, payload and packet are charged to the grid's budget, so each is released together with
 * its charge. If the full packet does not fit, a header-only one is tried before an error is
 * reported.
 */
#include "viewport/RasterPacket.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "viewport/ViewportPacket.hpp"

namespace zelk {

namespace {

// Must equal what write_raster_payload_header emits: four doubles, ten 32-bit fields and one
// 64-bit count, 32 + 40 + 8 = 80.
constexpr uint64_t payload_header_size = 80;
constexpr uint64_t packet_header_size = 56;

// The argument's type sets how many bytes are written, so changing the type of a field at a call
// site changes the packet layout.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // little-endian host
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Taking the maximum first keeps the unsigned subtraction from wrapping: with an allowance of 80,
// capacity 50 costs 0 and capacity 200 costs 120.
uint64_t free_charge(uint64_t capacity, uint64_t allowance) { return std::max(capacity, allowance) - allowance; }

// A payload vector dropped with its charge.
void release_payload(RasterBudget& budget, std::vector<uint8_t>& payload) {
    // The charge depends on the capacity, so it is returned before the swap. Swapping with an
    // empty vector frees the memory, which clear() would keep.
    budget.uncharge(free_charge(payload.capacity(), payload_header_size));
    std::vector<uint8_t>().swap(payload);
}

// From 2^52 on a double has no fractional bits and is its own floor.
double floor_of(double v) { return std::fabs(v) < 4503599627370496.0 ? std::floor(v) : v; }

// Falls smoothly from 1 at `lo` to 0 at `lo + band`, passing 0.5 halfway.
double smooth_coverage(double d, double lo, double band) {
    const double t = std::clamp((d - lo) / band, 0.0, 1.0);
    return 1 - t * t * (3 - 2 * t);
}

double stripe(double s, double period, double line) {
    const double d = std::fabs(s - floor_of(s) - 0.5) * period;
    const double lo = line * 0.5 - 0.75;
    return smooth_coverage(d, lo, (line * 0.5 + 0.75) - lo);
}

// Straight integer source-over of (r, g, b) at alpha `a` onto `cell`.
void blend(uint8_t* cell, const uint8_t* color, uint32_t a) {
    // Colours come out scaled by alpha: 200 at alpha 77 on an empty cell becomes 60 with alpha 77.
    // That form lets the later two-by-two average treat colour and alpha alike.
    for (int k = 0; k < 3; ++k)
        cell[k] = static_cast<uint8_t>(std::min<uint32_t>(255, (color[k] * a + 127) / 255 +
                                                                   (cell[k] * (255 - a) + 127) / 255));
    cell[3] = static_cast<uint8_t>(std::min<uint32_t>(255, a + (cell[3] * (255 - a) + 127) / 255));
}

// Whether the plane shows anything under the display mode.
bool plane_draws(const OccupancyGrid& grid, const LayerPlane& plane) {
    // Set bits do not guarantee a visible pixel, since alpha or pattern coverage may still be
    // zero; build_raster_packet checks the finished image again.
    const uint32_t pattern = grid.scene->layers[plane.layer_index].pattern;
    const bool fill = grid.display_mode == 1 || (grid.display_mode == 2 && pattern != 1);
    for (uint64_t w = 0; w < grid.words_per_plane; ++w)
        if (plane.edge_bits[w] || (fill && plane.fill_bits[w])) return true;
    return false;
}

// Draws one plane over what is already in the image, so the caller's plane order decides what ends
// up on top.
void composite(OccupancyGrid& grid, const LayerPlane& plane, std::vector<uint8_t>& image) {
    const ViewportLayer& layer = grid.scene->layers[plane.layer_index];
    const uint8_t* color = layer.color.data();
    // The exponent lifts faint colours: alpha 128 gives a filled alpha of 207 and a pattern alpha
    // of 135. Alpha 0 stays 0 and skips the fill, yet edges are still drawn opaque.
    const double power = std::pow(color[3] / 255.0, 0.3);
    const uint32_t filled_alpha = static_cast<uint32_t>(std::clamp(std::lround(255 * power), 0L, 255L));
    const uint32_t pattern_alpha =
        layer.pattern == 0 ? 77 : static_cast<uint32_t>(std::clamp(std::lround(power * 255 * 0.65), 0L, 255L));
    const uint32_t mode = grid.display_mode;
    const bool fill = mode == 1 || (mode == 2 && layer.pattern != 1);
    const uint8_t edge_color[4] = {color[0], color[1], color[2], 255};
    for (uint64_t y = 0; y < grid.height; ++y)
        for (uint64_t w = 0; w < grid.words_per_row; ++w) {
            const uint64_t at = y * grid.words_per_row + w;
            const uint32_t fw = fill ? plane.fill_bits[at] : 0, ew = plane.edge_bits[at];
            uint32_t any = fw | ew;
            // Visits the set bits from low to high, so empty stretches cost nothing. The first bit
            // at or past the width is row padding, and all later ones are too, hence the break.
            while (any) {
                const int b = __builtin_ctz(any);
                any &= any - 1;
                const uint64_t x = 32 * w + b;
                if (x >= grid.width) break;
                uint8_t* cell = image.data() + 4 * (y * grid.width + x);
                if (fw >> b & 1) {
                    uint32_t alpha = filled_alpha;
                    // Halving x and y gives the four cells of a raster pixel the same coverage, so
                    // the pattern is smoothed by its own ramp and not by the averaging.
                    if (mode == 2)
                        alpha = static_cast<uint32_t>(std::lround(
                            pattern_alpha * raster_pattern_coverage(layer.pattern, *grid.request, layer.layer,
                                                                    layer.datatype, x / 2, y / 2)));
                    if (alpha) blend(cell, color, alpha);
                }
                // Runs after the fill and replaces the cell outright, including lower layers.
                if (ew >> b & 1) std::memcpy(cell, edge_color, 4);
            }
        }
}

}  // namespace

// The level is set before the text is copied, so the failure is still reported when memory runs
// out; only the message is lost.
void set_error(ErrorHandler& error, const std::string& text) {
    error.level = ErrorHandler::error_level;
    try {
        error.message = text;
    } catch (const std::bad_alloc&) {
        error.message.clear();
    }
}

// Checks the limit twice: first for the requested capacity, before allocating, then for the
// capacity the vector really got, which may be larger.
bool RasterBudget::reserve(std::vector<uint8_t>& bytes, uint64_t capacity, uint64_t allowance) {
    const uint64_t old_capacity = bytes.capacity();
    const uint64_t old_charge = free_charge(old_capacity, allowance);
    if (charged_bytes > byte_limit) {
        flags |= resource;
        return false;
    }
    // The comparisons on the left guard the unsigned subtractions on the right. A new vector
    // asking for 1080 bytes with an allowance of 80 needs 1000 free.
    if (capacity > allowance && capacity > old_capacity && (capacity - allowance) - old_charge > byte_limit - charged_bytes) {
        flags |= resource;
        return false;
    }
    if (capacity > old_capacity) {
        if (capacity > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            flags |= resource;
            return false;
        }
        try {
            bytes.reserve(capacity);
        } catch (const std::exception&) {
            flags |= resource;
            return false;
        }
    }
    const uint64_t new_charge = free_charge(bytes.capacity(), allowance);
    // The vector is dropped along with its old charge, so after a failure here its former contents
    // are gone.
    if (new_charge - old_charge > byte_limit - charged_bytes) {
        std::vector<uint8_t>().swap(bytes);
        uncharge(old_charge);
        flags |= resource;
        return false;
    }
    charged_bytes += new_charge - old_charge;
    return true;
}

double raster_pattern_coverage(uint32_t kind, const RasterRequest& request, uint32_t layer, uint32_t datatype,
                               uint64_t i, uint64_t j) {
    if (kind == 0) return 1;
    // Kind 0 is solid and kind 1 empty. Kinds 2 to 15 form pairs of one shape, the odd member at
    // 0.6 of the period: kind 5 gives (5 - 2) / 2 = 1, the u - v stripes, drawn denser.
    if (kind == 1 || kind > 15) return 0;
    const double base = 16 * request.dpr;
    const double period = kind % 2 ? base * 0.6 : base;
    const double line = std::max(base / 10, 1.0);
    // Shifts the pattern by layer and datatype so that stacked layers of one kind tend not to
    // coincide. Layer 1, datatype 0 moves by 7/17 of a period in u and 11/19 in v. Widening to 64
    // bits first avoids a 32-bit wrap.
    const uint64_t phase_u = (7 * uint64_t{layer} + 13 * uint64_t{datatype}) % 17;
    const uint64_t phase_v = (11 * uint64_t{layer} + 3 * uint64_t{datatype}) % 19;
    // Adding the request's pixel offset ties the pattern to that position and not to the raster's
    // own corner.
    const double u = request.pixel_x + static_cast<double>(i) - 0.5 - static_cast<double>(phase_u) * period / 17;
    const double v = request.pixel_y + static_cast<double>(j) - 0.5 - static_cast<double>(phase_v) * period / 19;
    switch ((kind - 2) / 2) {
        case 0: return stripe((u + v) / period, period, line);
        case 1: return stripe((u - v) / period, period, line);
        case 2: return stripe(u / period, period, line);
        case 3: return stripe(v / period, period, line);
        case 4: return std::max(stripe((u - v) / period, period, line), stripe((u + v) / period, period, line));
        case 5: return std::max(stripe(v / period, period, line), stripe(u / period, period, line));
        default: {
            // Dots: distance from the middle of a period-sized tile, with `line` as the radius at
            // half coverage.
            const double fu = u / period - floor_of(u / period) - 0.5;
            const double fv = v / period - floor_of(v / period) - 0.5;
            const double r = std::sqrt(fu * fu + fv * fv) * period;
            const double lo = line - 0.75;
            return smooth_coverage(r, lo, (line + 0.75) - lo);
        }
    }
}

// Field order is the format. The status sits at byte 68, where build_raster_packet may overwrite
// it.
void write_raster_payload_header(std::vector<uint8_t>& payload, const RasterRequest& request, uint32_t display_mode,
                                 uint32_t status, uint64_t work_count) {
    put(payload, request.raster_min[0]);
    put(payload, request.raster_min[1]);
    put(payload, request.raster_max[0]);
    put(payload, request.raster_max[1]);
    put(payload, request.raster_width);
    put(payload, request.raster_height);
    put(payload, request.raster_width * 4);
    put(payload, uint32_t{1});
    put(payload, uint32_t{1});
    put(payload, uint32_t{1});
    put(payload, request.content_width);
    put(payload, request.content_height);
    put(payload, display_mode);
    put(payload, status);
    put(payload, work_count);
}

// The allowance covers both headers, so a packet with a capacity of up to 136 bytes adds no charge
// and can be built on a spent budget.
bool write_raster_packet_header(OccupancyGrid& grid, const std::vector<uint8_t>& payload, uint64_t generation,
                                std::vector<uint8_t>& out) {
    return write_raster_packet(payload, generation, out, [&](std::vector<uint8_t>& bytes, uint64_t total) {
        return grid.budget.reserve(bytes, total, payload_header_size + packet_header_size);
    });
}

// Status 1 carries pixels, 3 means nothing visible, and other values are the budget's flags. An
// empty result comes with `error` set.
std::vector<uint8_t> build_raster_packet(OccupancyGrid& grid, uint64_t generation, ErrorHandler& error) {
    RasterBudget& budget = grid.budget;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> packet;

    auto assemble = [&]() -> std::vector<uint8_t> {
        if (write_raster_packet_header(grid, payload, generation, packet)) return std::move(packet);
        // The pixels are given up to make room for a header-only packet. The flags are read after
        // the failed attempt, so they include what it raised.
        release_payload(budget, payload);
        const uint32_t flags = budget.flags;
        if (budget.reserve(payload, payload_header_size, payload_header_size)) {
            write_raster_payload_header(payload, *grid.request, grid.display_mode, flags, budget.work_count);
            packet.clear();
            if (write_raster_packet_header(grid, payload, generation, packet)) return std::move(packet);
        }
        set_error(error, "Unable to allocate the viewport raster packet.");
        return {};
    };
    auto status_packet = [&](uint32_t status) -> std::vector<uint8_t> {
        release_payload(budget, payload);
        if (!budget.reserve(payload, payload_header_size, payload_header_size)) {
            set_error(error, "Unable to allocate the viewport raster section header.");
            return {};
        }
        write_raster_payload_header(payload, *grid.request, grid.display_mode, status, budget.work_count);
        return assemble();
    };

    // A flagged walk stopped early, so its partial planes are never shown.
    if (budget.flags) return status_packet(budget.flags);
    bool drawable = false;
    if (grid.words_per_plane)
        for (uint64_t k = 0; k < grid.plane_count && !drawable; ++k) drawable = plane_draws(grid, grid.planes[k]);
    if (!drawable) return status_packet(3);

    const uint64_t image_bytes = grid.width * grid.height * 4;
    // The first test keeps the unsigned subtraction from wrapping. The image is charged before it
    // is allocated, and each later failure path returns that charge.
    if (budget.charged_bytes > RasterBudget::byte_limit ||
        RasterBudget::byte_limit - budget.charged_bytes < image_bytes) {
        budget.flags = RasterBudget::resource;
        return status_packet(RasterBudget::resource);
    }
    budget.charged_bytes += image_bytes;
    std::vector<uint8_t> image;
    try {
        image.assign(image_bytes, 0);
    } catch (const std::exception&) {
        budget.uncharge(image_bytes);
        budget.flags |= RasterBudget::resource;
        return status_packet(budget.flags);
    }
    const RasterRequest& request = *grid.request;
    const uint64_t raster_bytes = uint64_t{request.raster_width} * request.raster_height * 4;
    // Reserved in full before any pixel is written, so the inserts below do not reallocate and the
    // charge stays exact.
    if (!budget.reserve(payload, raster_bytes + payload_header_size, payload_header_size)) {
        std::vector<uint8_t>().swap(image);
        budget.uncharge(image_bytes);
        return status_packet(budget.flags);
    }
    // Planes stand in order of first use, but blending depends on order. Sorting moves them, so
    // pointers from plane_for_layer no longer match their layers afterwards.
    std::sort(grid.planes.begin(), grid.planes.begin() + grid.plane_count,
              [](const LayerPlane& a, const LayerPlane& b) { return a.layer_index < b.layer_index; });
    for (uint64_t k = 0; k < grid.plane_count; ++k) composite(grid, grid.planes[k], image);

    write_raster_payload_header(payload, request, grid.display_mode, 1, budget.work_count);
    bool visible = false;
    const uint64_t row = grid.width * 4;
    for (uint64_t j = 0; j < request.raster_height; ++j) {
        // Raster row j averages grid rows 2j and 2j + 1, and pixel i the cells at bytes 8i and 8i
        // + 4. The grid must therefore be twice the raster in both directions. Adding 2 rounds:
        // one opaque cell of four gives (255 + 2) / 4 = 64.
        const uint8_t* top = image.data() + 2 * j * row;
        const uint8_t* bottom = top + row;
        for (uint64_t i = 0; i < request.raster_width; ++i) {
            uint8_t pixel[4];
            for (int c = 0; c < 4; ++c)
                pixel[c] = static_cast<uint8_t>(
                    (top[8 * i + c] + top[8 * i + 4 + c] + bottom[8 * i + c] + bottom[8 * i + 4 + c] + 2) / 4);
            visible = visible || pixel[3] != 0;
            payload.insert(payload.end(), pixel, pixel + 4);
        }
    }
    if (!visible) {
        // Cuts the pixels off and patches the status in place; 68 is four doubles plus the nine
        // 32-bit fields before it.
        payload.resize(payload_header_size);
        const uint32_t status = 3;
        std::memcpy(payload.data() + 68, &status, 4);
    }
    // Freed before assembling, so the packet's own copy can use the budget the image held.
    std::vector<uint8_t>().swap(image);
    budget.uncharge(image_bytes);
    return assemble();
}

}  // namespace zelk
