/*
 * Resamples a stack of layer planes into one premultiplied RGBA image that fits the room left in a
 * packet. The window is cut against the field's box, the cut is expressed as a fractional range on
 * the sample axes, and the image size follows from the output size, the samples shown and the byte
 * budget. The planes are then blended sample by sample, and each blended colour is spread over the
 * image pixels it overlaps, weighted by area. Header and pixels are written last, so a refusal on
 * the way leaves the payload empty.
 */
#include "object/Units.hpp"
#include "viewport/ViewportFieldComposite.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelk {

namespace {

// Four f64 and four u32 make 4 · 8 + 4 · 4 = 48 bytes. The offsets written at the end of
// direct_field_composite_image have to fill exactly this much, since the pixels start right after
// it.
constexpr uint64_t image_header = 48;

// Where [q lo, q hi] cuts the field's sample axis [0, n] (field [f lo, f hi]
// in database units, `c` the covered interval in user units).
struct SourceRange {
    double first = 0, last = 0;
};

SourceRange source_range(double window_lo, double window_hi, double field_lo_user, double field_hi_user,
                         int64_t field_lo, int64_t field_hi, double covered_lo, double covered_hi, uint32_t n) {
    // The subtraction runs in 128 bits because bounds near opposite ends of int64 would overflow
    // it. The result is a divisor, so field_hi must lie above field_lo; the caller has checked
    // that.
    const long double span = static_cast<long double>(static_cast<__int128>(field_hi) - field_lo);
    const auto at = [&](double user) {
        const long double scaled = static_cast<long double>(user) * static_cast<long double>(user_to_database);
        // With the field on [0, 1000] and n = 10, a scaled position of 250 gives 2.5, the middle
        // of the third sample. The fraction is kept because a partly shown sample counts only by
        // the part shown.
        const long double v = (scaled - static_cast<long double>(field_lo)) * n / span;
        return static_cast<double>(std::clamp<long double>(v, 0.0L, static_cast<long double>(n)));
    };
    SourceRange out;
    // Where the window reaches the field's edge, the range ends at exactly 0 or n, so rounding in
    // the conversion cannot shave off part of an edge sample.
    out.first = field_lo_user >= window_lo ? 0.0 : at(covered_lo);
    out.last = window_hi >= field_hi_user ? static_cast<double>(n) : at(covered_hi);
    return out;
}

// Image pixels along one axis: min(the window's share of the output, the
// source samples shown).
uint32_t image_side(uint32_t output, double covered, double window, const SourceRange& range) {
    auto w = static_cast<uint32_t>(std::llround(output * covered / window));
    if (w == 0) w = 1;
    // Partly shown samples count whole here: [2.5, 4.2] touches samples 2 to 4, so ceil 5 minus
    // floor 2 allows 3 pixels.
    const double source = std::max(std::ceil(range.last) - std::floor(range.first), 1.0);
    const auto limit = static_cast<uint64_t>(source);  // at most 2560 + 1
    return static_cast<uint32_t>(std::min<uint64_t>(w, limit));
}

// Shifting the bit pattern gives little-endian bytes whatever the host's own byte order.
void put_f64(uint8_t* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(bits >> (8 * k));
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// The image rows (or columns) that the source interval [lo, hi] touches,
// image pixel i covering [first + i·step, first + (i + 1)·step].
std::pair<uint32_t, uint32_t> touched(double lo, double hi, double first, double step, uint32_t count) {
    const double a = std::floor((lo - first) / step);
    // The minus one keeps an interval that ends on a pixel boundary out of the next pixel: with
    // first 0 and step 2, [2, 4] gives a = 1 and b = 2 - 1 = 1.
    const double b = std::max(std::ceil((hi - first) / step) - 1, 0.0);
    const double top = count - 1.0;
    return {static_cast<uint32_t>(std::clamp(a, 0.0, top)), static_cast<uint32_t>(std::min(b, top))};
}

}  // namespace

bool direct_field_composite_image(const ViewportScene& scene, const ViewportDirectField& field,
                                  const FloatBox& window, double viewport_width, double viewport_height,
                                  const std::vector<bool>& hidden_layers, uint64_t packet_bytes,
                                  std::vector<uint8_t>& payload) {
    payload.clear();
    // Leaves room for the header and one 4-byte pixel. The constants are taken from the limit
    // rather than added to packet_bytes, where the sum could wrap. The pixel budget computed later
    // relies on this: it cannot wrap and is at least 1.
    if (packet_bytes > viewport_packet_limit - image_header - 4) return false;
    if (field.width == 0 || field.height == 0 || field.sample_count() == 0) return false;
    if (!(field.bounds[0] < field.bounds[2] && field.bounds[1] < field.bounds[3])) return false;

    const FloatBox fb = box_from_grid(field.bounds);
    const double qw = window.max[0] - window.min[0], qh = window.max[1] - window.min[1];
    const FloatBox covered{{std::max(fb.min[0], window.min[0]), std::max(fb.min[1], window.min[1])},
                           {std::min(fb.max[0], window.max[0]), std::min(fb.max[1], window.max[1])}};
    const double cw = covered.max[0] - covered.min[0], ch = covered.max[1] - covered.min[1];
    // Written as a negated conjunction so that a NaN, which fails every comparison, is refused
    // too.
    if (!(qw > 0 && qh > 0 && cw > 0 && ch > 0 && viewport_width > 0 && viewport_height > 0)) return false;
    // The request checks keep these finite; a stray infinity must not reach llround.
    if (!std::isfinite(qw) || !std::isfinite(qh) || !std::isfinite(viewport_width) ||
        !std::isfinite(viewport_height))
        return false;

    const uint32_t fw = field.width, fh = field.height;
    const SourceRange sx = source_range(window.min[0], window.max[0], fb.min[0], fb.max[0], field.bounds[0],
                                        field.bounds[2], covered.min[0], covered.max[0], fw);
    const SourceRange sy = source_range(window.min[1], window.max[1], fb.min[1], fb.max[1], field.bounds[1],
                                        field.bounds[3], covered.min[1], covered.max[1], fh);
    if (!(sx.first < sx.last && sy.first < sy.last)) return false;

    // Shrinks but never enlarges: a 2048 × 768 viewport gives s = 0.5 and an output of 1024 × 384.
    const double s = std::min({1.0, 1024 / viewport_width, 768 / viewport_height});
    auto ow = static_cast<uint32_t>(std::llround(viewport_width * s));
    auto oh = static_cast<uint32_t>(std::llround(viewport_height * s));
    if (ow == 0) ow = 1;
    if (oh == 0) oh = 1;
    uint64_t w = image_side(ow, cw, qw, sx), h = image_side(oh, ch, qh, sy);

    const uint64_t budget = (viewport_packet_limit - image_header - packet_bytes) / 4;
    if (w * h > budget) {
        // Scaling both sides by the square root keeps the aspect: 1000 × 1000 with a budget of
        // 250000 gives f = 0.5 and 500 × 500. Raising a side to 1 can leave the product too large,
        // as 1000 × 1 with a budget of 10 becomes 100 × 1; the loop then trims the longer side
        // down to 10 × 1.
        const double f = std::sqrt(static_cast<double>(budget) / static_cast<double>(w * h));
        w = std::max<uint64_t>(static_cast<uint64_t>(std::floor(static_cast<double>(w) * f)), 1);
        h = std::max<uint64_t>(static_cast<uint64_t>(std::floor(static_cast<double>(h) * f)), 1);
        while (w * h > budget) {
            if (w >= h && w > 1)
                --w;
            else if (h > 1)
                --h;
            else
                return false;
        }
    }

    // Per plane: colour, opacity base, and whether it is drawn.
    struct Plane {
        double r, g, b, alpha, log_clear;
        bool drawn;
    };
    // A hidden or unknown layer still gets an entry, because the position in this list also
    // selects the plane inside the field's samples.
    std::vector<Plane> planes;
    planes.reserve(field.plane_layers.size());
    for (uint32_t layer : field.plane_layers) {
        Plane p{0, 0, 0, 0, 0, false};
        if (layer < scene.layers.size() && !(layer < hidden_layers.size() && hidden_layers[layer])) {
            const auto& c = scene.layers[layer].color;
            p = {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0, std::log1p(-(c[3] / 255.0)), true};
            p.drawn = p.alpha > 0;
        }
        planes.push_back(p);
    }

    const double dx = (sx.last - sx.first) / static_cast<double>(w);
    const double dy = (sy.last - sy.first) / static_cast<double>(h);
    std::vector<double> sums(4 * w * h, 0.0);
    const auto row_first = static_cast<uint32_t>(std::min(std::floor(sy.first), fh - 1.0));
    const auto row_end = static_cast<uint32_t>(std::min(std::ceil(sy.last), static_cast<double>(fh)));
    const auto column_first = static_cast<uint32_t>(std::min(std::floor(sx.first), fw - 1.0));
    const auto column_end = static_cast<uint32_t>(std::min(std::ceil(sx.last), static_cast<double>(fw)));
    const uint64_t plane_size = uint64_t{fw} * fh;
    for (uint32_t k = row_first; k < row_end; ++k) {
        const double y0 = std::max<double>(k, sy.first), y1 = std::min<double>(k + 1.0, sy.last);
        const auto [oy0, oy1] = touched(y0, y1, sy.first, dy, static_cast<uint32_t>(h));
        for (uint32_t m = column_first; m < column_end; ++m) {
            double r = 0, g = 0, b = 0, a = 0;
            for (size_t j = 0; j < planes.size(); ++j) {
                const Plane& p = planes[j];
                if (!p.drawn) continue;
                const double sample = field.sample(j * plane_size + uint64_t{k} * fw + m);
                if (!(sample > 0)) continue;
                // The sample acts as an exponent on the clear share: o = 1 - (1 - alpha)^sample.
                // An alpha of 0.5 gives 0.5 for sample 1 and 0.75 for sample 2. The opaque case
                // bypasses the formula, as log_clear is minus infinity there.
                const double o = p.alpha >= 1 ? 1.0 : -std::expm1(sample * p.log_clear);
                // Later planes go over earlier ones. The colours carry their opacity already,
                // which is what lets them be summed by area below.
                r = p.r * o + r * (1 - o);
                g = p.g * o + g * (1 - o);
                b = p.b * o + b * (1 - o);
                a = o + (1 - o) * a;
            }
            if (r == 0 && g == 0 && b == 0 && a == 0) continue;
            const double x0 = std::max<double>(m, sx.first), x1 = std::min<double>(m + 1.0, sx.last);
            const auto [ox0, ox1] = touched(x0, x1, sx.first, dx, static_cast<uint32_t>(w));
            for (uint32_t oy = oy0; oy <= oy1; ++oy) {
                const double cy0 = sy.first + oy * dy, cy1 = sy.first + (oy + 1) * dy;
                const double height = std::max(0.0, std::min(y1, cy1) - std::max(y0, cy0));
                if (height == 0) continue;
                for (uint32_t ox = ox0; ox <= ox1; ++ox) {
                    const double cx0 = sx.first + ox * dx, cx1 = sx.first + (ox + 1) * dx;
                    // Overlap of the clipped sample with the pixel, in sample units. A pixel that
                    // touched() included only through rounding gets weight 0.
                    const double area = std::max(0.0, std::min(x1, cx1) - std::max(x0, cx0)) * height;
                    double* out = &sums[4 * (uint64_t{oy} * w + ox)];
                    out[0] += r * area;
                    out[1] += g * area;
                    out[2] += b * area;
                    out[3] += a * area;
                }
            }
        }
    }

    payload.resize(image_header + 4 * w * h);
    uint8_t* p = payload.data();
    put_f64(p, covered.min[0]);
    put_f64(p + 8, covered.min[1]);
    put_f64(p + 16, covered.max[0]);
    put_f64(p + 24, covered.max[1]);
    put_u32(p + 32, static_cast<uint32_t>(w));
    put_u32(p + 36, static_cast<uint32_t>(h));
    put_u32(p + 40, 1);
    put_u32(p + 44, static_cast<uint32_t>(4 * w));
    // Dividing by the whole pixel area turns the sums into averages, in which the skipped clear
    // samples count as zero. The clamp absorbs rounding that lands just outside 0 to 255.
    const double area = dx * dy;
    for (uint64_t i = 0; i < 4 * w * h; ++i)
        p[image_header + i] = static_cast<uint8_t>(std::clamp<long>(std::lround(sums[i] / area * 255), 0, 255));
    return true;
}

}  // namespace zelk
