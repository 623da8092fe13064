// The density image of a query: placements far below a pixel painted with
// their cell's colour and an opacity from the covered area and the cell's
// fill density.
#include <algorithm>
#include <cmath>

#include "object/Units.hpp"
#include "viewport/ViewportAtlas.hpp"
#include "viewport/ViewportPlacementWindow.hpp"
#include "viewport/ViewportQueryState.hpp"

namespace zelk {

namespace {

constexpr uint32_t max_density_side = 256;
constexpr double axis_tolerance = 3.552713678800501e-15;  // 2^-48

// An inverted box, with max below min on an axis, has that side taken as 0, so the area never goes
// negative.
long double box_area(const FloatBox& b) {
    return static_cast<long double>(std::max(0.0, b.max[0] - b.min[0])) *
           static_cast<long double>(std::max(0.0, b.max[1] - b.min[1]));
}

// Summed overlap of [p0, p1] with the n copies [s + k t, s + k t + e].
long double copy_coverage(long double p0, long double p1, long double s, long double t, uint64_t n,
                          long double e) {
    if (e <= 0 || p1 <= p0 || n == 0) return 0;
    // A negative step is turned round by starting from the last copy: s = 10, t = -2, n = 3
    // becomes s = 6, t = 2, the same copies at 6, 8 and 10. The index bounds below divide by t and
    // need it positive.
    if (t < 0) {
        s += t * static_cast<long double>(n - 1);
        t = -t;
    }
    // With no step the copies coincide, so one overlap is counted n times; this also keeps the
    // divisions below from dividing by zero.
    if (t == 0)
        return static_cast<long double>(n) * std::max<long double>(0, std::min(p1, s + e) - std::max(p0, s));
    // Indices of the last and first copy that truly overlap the interval; copies that only touch
    // it are left out. For s = 0, t = 2, e = 1 and [3, 6], hi = 3 - 1 = 2 and lo = 1 + 1 = 2: only
    // [4, 5] counts, since [2, 3] merely touches 3.
    long double hi = std::ceil((p1 - s) / t) - 1;
    long double lo = std::floor((p0 - e - s) / t) + 1;
    if (hi < 0 || lo >= static_cast<long double>(n) || hi < lo) return 0;
    // The bounds are still floating point here, so they are limited to 0..n-1 before the count is
    // converted to an integer.
    lo = std::max<long double>(lo, 0);
    hi = std::min<long double>(hi, static_cast<long double>(n - 1));
    const uint64_t count = static_cast<uint64_t>(hi - lo) + 1;
    const long double start = s + lo * t;
    // One copy [a, a + e] overlaps [p0, p1] by r(p1 - a) - r(p0 - a) - r(p1 - a - e) + r(p0 - a -
    // e), where r(x) is max(0, x). Summing the four ramps separately avoids a loop over the
    // copies.
    const long double total = ramp_sum(count, p1, start, t) - ramp_sum(count, p0, start, t) -
                              ramp_sum(count, p1, start + e, t) + ramp_sum(count, p0, start + e, t);
    // Near-equal sums cancel, so rounding can leave a tiny negative total.
    return total > 0 ? total : 0;
}

// The lower limit of 1/255 keeps a very small placement visible. It also turns a zero overlap into
// 1/255, so the caller must rule that out first.
double pixel_coverage(double cov_x, double cov_y, double density, double pixel_area) {
    return std::min(1.0, std::max(1.0 / 255, cov_x * cov_y * density / pixel_area));
}

// b / 255 for every byte b, as the division gives it.
constexpr std::array<double, 256> byte_fractions = [] {
    std::array<double, 256> out{};
    for (int k = 0; k < 256; ++k) out[k] = k / 255.0;
    return out;
}();

// lround of v, clamped to a byte; branch-free so that pixel rows vectorise.
inline uint8_t round_byte(double v) {
    v = std::min(std::max(v, 0.0), 255.0);
    const int whole = static_cast<int>(v);
    return static_cast<uint8_t>(whole + (v - whole >= 0.5));
}

// One blend of a row's bytes, each with its channel value (1 for alpha) and
// opacity; an opacity of 0 keeps a byte. The sums stay within [0, 255 + ulp],
// so rounding needs no clamp. Built for AVX2 too where the machine has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void blend_row(uint8_t* __restrict row, const double* __restrict channel, const double* __restrict opacity,
               uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) {
        const double a = opacity[i];
        // Standard "over" blending, scaled back to a byte: a byte of 100 with channel 1 and
        // opacity 0.2 gives 51 + 80 = 131. With opacity 0 the byte is divided and multiplied by
        // 255, and rounding restores it.
        const double v = (channel[i] * a + row[i] * ((1 - a) * (1.0 / 255))) * 255;
        const int whole = static_cast<int>(v);
        row[i] = static_cast<uint8_t>(whole + (v - whole >= 0.5));
    }
}

// One blend of `color` with opacity `a` (already limited to [1/255, 1]).
inline void blend_bytes(uint8_t* p, const std::array<uint8_t, 4>& color, double a) {
    const double keep = 1 - a;
    // The image starts as all zeros, so a first blend stores colour times opacity beside that
    // opacity: the pixels hold premultiplied colour.
    for (int k = 0; k < 3; ++k) p[k] = round_byte((byte_fractions[color[k]] * a + byte_fractions[p[k]] * keep) * 255);
    p[3] = round_byte((byte_fractions[p[3]] * keep + a) * 255);
}

// The opacity of `color` at `coverage`, or 0 for none.
inline double opacity(const std::array<uint8_t, 4>& color, double coverage) {
    // The colour's own alpha scales the coverage. Alpha 51 at coverage 0.01 gives 0.002, which is
    // raised to 1/255; only a product of exactly 0 means nothing is drawn.
    const double a = std::clamp(color[3] * coverage / 255, 0.0, 1.0);
    return a == 0 ? 0 : std::max(a, 1.0 / 255);
}

}  // namespace

// Both paint methods call this first, so the image is allocated only when something is to be
// painted. Its size stays fixed afterwards because a non-empty pixel buffer marks it as prepared.
bool ViewportQueryState::prepare_density() {
    if (!density_pixels.empty()) return true;
    // The comparisons are written negated so that a NaN extent or viewport is refused along with
    // zero and negative ones.
    if (has_hidden_layers || !(window.max[0] - window.min[0] > 0) || !(window.max[1] - window.min[1] > 0) ||
        !(viewport_width > 0) || !(viewport_height > 0))
        return false;
    double w = viewport_width, h = viewport_height;
    const double largest = std::max(w, h);
    // Both sides shrink by one factor to keep the aspect ratio: 1024 x 512 becomes 256 x 128.
    if (largest > max_density_side) {
        w *= max_density_side / largest;
        h *= max_density_side / largest;
    }
    // Rounding up keeps a fractional last pixel, and the lower limit keeps a very thin viewport at
    // one pixel. The upper limit must hold even after rounding errors, because
    // paint_density_lattice uses fixed arrays of max_density_side entries.
    density_width = static_cast<uint32_t>(std::clamp(std::ceil(w), 1.0, double{max_density_side}));
    density_height = static_cast<uint32_t>(std::clamp(std::ceil(h), 1.0, double{max_density_side}));
    density_pixels.assign(uint64_t{density_width} * density_height * 4, 0);
    return true;
}

// The column and row are not checked here and must lie inside the prepared image. density_present
// is set only once a pixel is really blended.
void ViewportQueryState::blend_pixel(uint32_t column, uint32_t row, const std::array<uint8_t, 4>& color,
                                     double coverage) {
    const double a = opacity(color, coverage);
    if (a == 0) return;
    blend_bytes(&density_pixels[4 * (uint64_t{row} * density_width + column)], color, a);
    density_present = true;
}

// Density is own coverage plus the area of the placed children times their density, over the
// cell's box area. With area 100, own part 10 and 20 elements of area 2 at density 0.5, it is (10
// + 20) / 100 = 0.3. The walk keeps its own stack, so a deep hierarchy does not deepen the call
// stack. A negative memo entry means not yet computed.
double ViewportQueryState::cell_density(uint64_t cell) {
    if (!scene->ok() || cell >= scene->cell_count()) return 0;
    if (cell_densities[cell] >= 0) return cell_densities[cell];
    struct Frame {
        uint64_t cell;
        long double area, sum;
        uint64_t next, end;
        long double pending;  // elements × element area of the child awaited, or -1
        uint64_t child;
    };
    std::vector<Frame> stack;
    double result = 0;
    // Starts a cell; false with `result` set when it is decided at once.
    auto begin = [&](uint64_t c) -> bool {
        if (cell_densities[c] >= 0) {
            result = cell_densities[c];
            return false;
        }
        // A cell met again while its own density is open counts as empty.
        cell_densities[c] = 0;
        const ViewportCell& record = scene->cells[c];
        result = 0;
        if (!record.bounds_valid) return false;
        const long double area = box_area(box_from_grid(record.bounds));
        // A box without area, such as a single straight line, counts as solid and avoids a
        // division by zero.
        if (area == 0) {
            cell_densities[c] = result = 1;
            return false;
        }
        const long double sum = area * cell_dominant_layer(*scene, record).coverage;
        if (!scene->ok()) return false;
        stack.push_back({c, area, sum, record.placement_range.first,
                         record.placement_range.first + record.placement_range.second, -1, 0});
        return true;
    };
    auto end_with = [&](double value, bool store) {
        if (store) cell_densities[stack.back().cell] = value;
        result = value;
        stack.pop_back();
    };
    if (!begin(cell)) return result;
    while (!stack.empty()) {
        Frame& top = stack.back();
        // The child awaited has finished, either at once in begin or after its own frame was
        // popped, and left its density in `result`.
        if (top.pending >= 0) {
            top.sum += top.pending * result;
            top.pending = -1;
            // The cell is already full, so its remaining placements cannot change the answer and
            // are skipped.
            if (top.sum >= top.area) {
                end_with(1, true);
                continue;
            }
        }
        // Overlapping children are counted more than once, hence the limit to 1.
        if (top.next >= top.end) {
            end_with(static_cast<double>(std::clamp<long double>(top.sum / top.area, 0, 1)), true);
            continue;
        }
        const ViewportPlacement p = scene->placement_record(top.next++);
        if (!scene->ok() || p.child >= scene->cell_count()) {
            end_with(0, false);
            continue;
        }
        const ViewportCell& child = scene->cells[p.child];
        if (!child.bounds_valid) continue;
        const long double element =
            box_area(transform_box_bounds(box_from_grid(child.bounds), placement_transform(p)));
        // Set this before begin: starting the child may grow the stack and leave `top` dangling,
        // so nothing may use `top` after that call.
        top.pending = static_cast<long double>(p.instance_count()) * element;
        begin(p.child);
    }
    return result;
}

// Works in two passes: the first only counts pixels, so a refusal for lack of budget leaves the
// image untouched. Boxes are blended one after another, so overlapping boxes build up opacity.
bool ViewportQueryState::paint_density_boxes(uint64_t cell, const std::vector<FloatBox>& boxes) {
    if (!prepare_density()) return false;
    const uint32_t w = density_width, h = density_height;
    const double px = (window.max[0] - window.min[0]) / w, py = (window.max[1] - window.min[1]) / h;
    struct Span {
        uint32_t c0, c1, r0, r1;
    };
    auto span_of = [&](const FloatBox& b, Span& s) -> bool {
        const double x0 = std::max(window.min[0], b.min[0]), x1 = std::min(window.max[0], b.max[0]);
        const double y0 = std::max(window.min[1], b.min[1]), y1 = std::min(window.max[1], b.max[1]);
        if (!(x0 < x1) || !(y0 < y1)) return false;
        // The end is exclusive: with pixels of size 1 and a window starting at 0, a box from 2 to
        // 4 covers columns 2 and 3, not 4.
        const double c0 = std::floor((x0 - window.min[0]) / px), c1 = std::ceil((x1 - window.min[0]) / px) - 1;
        const double r0 = std::floor((y0 - window.min[1]) / py), r1 = std::ceil((y1 - window.min[1]) / py) - 1;
        s = {static_cast<uint32_t>(std::clamp(c0, 0.0, w - 1.0)), static_cast<uint32_t>(std::clamp(c1, 0.0, w - 1.0)),
             static_cast<uint32_t>(std::clamp(r0, 0.0, h - 1.0)), static_cast<uint32_t>(std::clamp(r1, 0.0, h - 1.0))};
        return s.c0 <= s.c1 && s.r0 <= s.r1;
    };
    uint64_t pixels = 0;
    for (const FloatBox& b : boxes) {
        Span s;
        if (!span_of(b, s)) continue;
        pixels += uint64_t{s.c1 - s.c0 + 1} * (s.r1 - s.r0 + 1);
        // Stopping inside the loop bounds the counting work too, however many boxes there are.
        if (pixels > density_work_budget) return false;
    }
    // density_work grows only after a check like this one, so it stays within the budget and the
    // subtraction cannot wrap.
    if (pixels > density_work_budget - density_work) return false;
    const int64_t layer = first_visible_layer(*scene, cell, hidden_layers, first_layer_memo);
    if (!scene->ok() || layer < 0 || static_cast<uint64_t>(layer) >= scene->layer_count()) return false;
    const std::array<uint8_t, 4> color = scene->layers[static_cast<uint64_t>(layer)].color;
    const double d = cell_density(cell);
    if (!scene->ok()) return false;
    for (const FloatBox& b : boxes) {
        Span s;
        if (!span_of(b, s)) continue;
        for (uint32_t r = s.r0; r <= s.r1; ++r) {
            // Height of the overlap between this pixel row and the box; edge pixels get only their
            // covered part.
            const double cov_y = std::max(0.0, std::min(window.min[1] + (r + 1) * py, b.max[1]) -
                                                   std::max(window.min[1] + r * py, b.min[1]));
            if (!(cov_y > 0)) continue;
            for (uint32_t c = s.c0; c <= s.c1; ++c) {
                const double cov_x = std::max(0.0, std::min(window.min[0] + (c + 1) * px, b.max[0]) -
                                                       std::max(window.min[0] + c * px, b.min[0]));
                if (cov_x > 0) blend_pixel(c, r, color, pixel_coverage(cov_x, cov_y, d, px * py));
            }
        }
    }
    density_work += pixels;
    return true;
}

// Cost depends on the image size, not the number of elements. It needs array steps parallel to the
// window's axes and returns false for others, with nothing painted.
bool ViewportQueryState::paint_density_lattice(uint64_t cell, const ViewportPlacement& placement,
                                               const AffineTransform& linear, const AffineTransform& parent,
                                               const FloatBox& summary_box, uint32_t j0, uint32_t j1, uint32_t i0,
                                               uint32_t i1) {
    if (!prepare_density()) return false;
    const uint32_t w = density_width, h = density_height;
    if (uint64_t{w} * h > density_work_budget - density_work) return false;
    const int64_t layer = first_visible_layer(*scene, cell, hidden_layers, first_layer_memo);
    if (!scene->ok() || layer < 0 || static_cast<uint64_t>(layer) >= scene->layer_count()) return false;
    const std::array<uint8_t, 4> color = scene->layers[static_cast<uint64_t>(layer)].color;
    std::array<double, 2> o;
    if (!element_origin(*scene, placement, j0, i0, o)) return false;
    const FloatBox first = transform_box_bounds(summary_box, element_transform(parent, linear, o));
    const auto& cv = placement.column_vector;
    const auto& rv = placement.row_vector;
    // The array's step vectors in world user units: the linear part of the parent is applied, but
    // not its translation, since these are differences.
    const double ux = (parent.m00 * cv[0] + parent.m01 * cv[1]) / user_to_database;
    const double uy = (parent.m10 * cv[0] + parent.m11 * cv[1]) / user_to_database;
    const double vx = (parent.m00 * rv[0] + parent.m01 * rv[1]) / user_to_database;
    const double vy = (parent.m10 * rv[0] + parent.m11 * rv[1]) / user_to_database;
    const double tol = axis_tolerance * std::max({1.0, std::fabs(ux), std::fabs(uy), std::fabs(vx), std::fabs(vy)});
    double step_x, step_y;
    uint64_t nx, ny;
    // Columns may run along x and rows along y, or the other way round after a quarter turn. In
    // the second case steps and counts swap together. A skewed array fails both tests, as its
    // coverage is not a product of an x part and a y part.
    if (std::fabs(uy) <= tol && std::fabs(vx) <= tol) {
        step_x = ux, step_y = vy, nx = uint64_t{j1} - j0 + 1, ny = uint64_t{i1} - i0 + 1;
    } else if (std::fabs(ux) <= tol && std::fabs(vy) <= tol) {
        step_x = vx, step_y = uy, nx = uint64_t{i1} - i0 + 1, ny = uint64_t{j1} - j0 + 1;
    } else {
        return false;
    }
    const double d = cell_density(cell);
    if (!scene->ok()) return false;
    const double px = (window.max[0] - window.min[0]) / w, py = (window.max[1] - window.min[1]) / h;
    const long double ex = std::max(0.0, first.max[0] - first.min[0]);
    const long double ey = std::max(0.0, first.max[1] - first.min[1]);
    // Coverage separates into a column factor and a row factor.
    double cover_x[max_density_side], cover_y[max_density_side];
    // Each entry sums the overlap of all copies along one axis. Three columns overlapping by 0.1
    // and two rows by 0.2 give 0.3 * 0.4 = 0.12, the same as six elements of 0.02.
    for (uint32_t c = 0; c < w; ++c)
        cover_x[c] = static_cast<double>(
            copy_coverage(window.min[0] + c * px, window.min[0] + (c + 1) * px, first.min[0], step_x, nx, ex));
    for (uint32_t r = 0; r < h; ++r)
        cover_y[r] = static_cast<double>(
            copy_coverage(window.min[1] + r * py, window.min[1] + (r + 1) * py, first.min[1], step_y, ny, ey));
    // The column factor takes the density and the pixel area, so that a
    // pixel costs no division; a row is then blended without branches (an
    // opacity of 0 leaves a pixel as it was).
    const double pixel_area = px * py;
    bool any_column = false;
    for (uint32_t c = 0; c < w; ++c) {
        cover_x[c] = cover_x[c] * d / pixel_area;
        any_column = any_column || cover_x[c] > 0;
    }
    // Nothing would show, yet this counts as painted rather than refused, and the work is charged
    // as usual.
    if (color[3] == 0 || !any_column) {
        density_work += uint64_t{w} * h;
        return true;
    }
    const double alpha = color[3] / 255.0;
    // Per byte of a row: the colour channel (1 for alpha) and the opacity of
    // its pixel; flat arrays keep the blend loop free of branches.
    double channel[4 * max_density_side], opacity[4 * max_density_side];
    for (uint32_t c = 0; c < w; ++c)
        for (int k = 0; k < 4; ++k) channel[4 * c + k] = k < 3 ? byte_fractions[color[k]] : 1.0;
    const uint32_t bytes = 4 * w;
    for (uint32_t r = 0; r < h; ++r) {
        const double cy = cover_y[r];
        if (!(cy > 0)) continue;
        for (uint32_t c = 0; c < w; ++c) {
            // The same limits as pixel_coverage and the opacity helper, whose name the local array
            // hides here. Columns without cover must get 0 explicitly, or the 1/255 minimum would
            // tint them.
            const double coverage = std::min(1.0, std::max(1.0 / 255, cover_x[c] * cy));
            const double a = cover_x[c] > 0 ? std::max(std::min(alpha * coverage, 1.0), 1.0 / 255) : 0.0;
            for (int k = 0; k < 4; ++k) opacity[4 * c + k] = a;
        }
        blend_row(&density_pixels[4 * uint64_t{r} * w], channel, opacity, bytes);
        density_present = true;
    }
    density_work += uint64_t{w} * h;
    return true;
}

}  // namespace zelk
