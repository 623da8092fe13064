#pragma once
#include <bit>
#include <cmath>
#include <cstdint>

#include "geometry/Vector.hpp"

namespace zelk {

// The cosine and sine of an angle, and the unit normal of a gradient, as the
// path evaluations compute them.
inline void cos_sin(double t, double& c, double& s) noexcept {
    c = std::cos(t);
    s = std::sin(t);
}

// The gradient turned a quarter counter-clockwise and scaled to unit length;
// left as it is when (nearly) zero.
inline Vec2 unit_normal(const Vec2& d) noexcept {
    const double length = std::hypot(d[0], d[1]);
    Vec2 normal{-d[1], d[0]};
    if (!(length < 1e-16)) normal *= 1.0 / length;
    return normal;
}

// The parts of an arc's point that do not depend on where it lies, with the
// unit normal of its gradient, for the parameters a thread met last, by their
// exact bits. A layout's bends repeat a few radii and directions, so sampling
// one bend after another evaluates the same parameters again; the library
// calls cost most of an evaluation. Each entry is what computing gives, so a
// value taken from here is the one computing it would give.
class EvaluationMemo {
public:
    // This thread's memo, made on its first call; null when it cannot be
    // made, and the caller computes without one (to the same results).
    static EvaluationMemo* local() noexcept;

    // One parameter of an arc: the parts of its point and gradient that
    // depend on its shape only, and the unit normal of the gradient.
    struct ArcEntry {
        uint64_t key;
        uint64_t shape;
        Vec2 point;
        Vec2 gradient;
        Vec2 normal;
    };

    // A key for the arcs of these radii, parametric span and rotation, bit for
    // bit: at one parameter they share those parts. Keys are never 0 and
    // never given to two shapes.
    uint64_t arc_shape(const Vec2& radius, double span, double rotation_cos, double rotation_sin) noexcept;

    // The entry of t on the arcs of `shape`; `parts(point, gradient)`
    // computes the parts at t when they are not kept.
    template <typename Parts>
    const ArcEntry& arc_angle(double t, uint64_t shape, Parts&& parts) noexcept {
        const uint64_t key = std::bit_cast<uint64_t>(t);
        ArcEntry& entry = arcs_[slot(key ^ shape)];
        if (entry.key != key || entry.shape != shape) {
            entry.key = key;
            entry.shape = shape;
            parts(entry.point, entry.gradient);
            entry.normal = unit_normal(entry.gradient);
        }
        return entry;
    }

private:
    // A few bend kinds of a layout meet hundreds of parameters each: with
    // fewer slots they evict each other, with more the table leaves the
    // processor's second-level cache.
    static constexpr int arc_bits = 12;
    static size_t slot(uint64_t key) noexcept {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - arc_bits));
    }

    struct Shape {
        uint64_t radius_x, radius_y, span, rotation_cos, rotation_sin;
        uint64_t key;
    };
    static constexpr size_t recent_shapes = 8;

    // Shape 0 is never given: these match nothing.
    ArcEntry arcs_[size_t(1) << arc_bits]{};
    Shape shapes_[recent_shapes]{};
    uint64_t next_shape_ = 1;
};

}  // namespace zelk
