/*
 * Implements a rectangle kept as center, full size and rotation in degrees, from which corners,
 * bounds, sections and SVG are derived on demand. Rotations by whole quarter turns are handled
 * with integer arithmetic on the half extents; for other angles, bounds and slice go through
 * to_polygon. Sums that may leave the 64-bit range are formed in 128 bits and then saturated, with
 * a flag that methods reporting it turn into a single error at their end. Sizes given to the
 * constructors or the setter are stored as magnitudes.
 */
#include "geometry/Rectangle.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>

#include "geometry/Polygon.hpp"
#include "geometry/SvgDocument.hpp"
#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

constexpr const char* out_of_range_message = "Rectangle coordinates exceed the representable range.";
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

// Sets `clamped` but never clears it, so one flag can collect the outcome of several calls and
// must start as false.
int64_t saturate(__int128 value, bool& clamped) {
    if (value > int64_max) {
        clamped = true;
        return int64_max;
    }
    if (value < int64_min) {
        clamped = true;
        return int64_min;
    }
    return static_cast<int64_t>(value);
}

// |INT64_MIN| does not fit; the largest magnitude stands in for it.
int64_t magnitude(int64_t value) {
    if (value == int64_min) return int64_max;
    return value < 0 ? -value : value;
}

// Whole quarter turns of the rotation when it is one; an odd count swaps the
// roles of width and height in the fast paths.
bool quarter_turns(double rotation, long long& turns) {
    // 270 gives 3 turns and true; 89.9 rounds to 1 turn but misses by 0.1 and gives false. `turns`
    // may thus be written even when the result is false.
    double q = rotation / 90.0;
    // llround is undefined beyond this (and for NaN).
    if (!(std::fabs(q) < 4.0e18)) return false;
    turns = std::llround(q);
    // Practically an exact test, since doubles near 90 lie about 1.4e-14 apart.
    return std::fabs(static_cast<double>(turns) * 90.0 - rotation) < 1e-16;
}

// Copies the value's bytes as they lie in memory, so the key depends on the machine's byte order
// and tells 0.0 from -0.0.
template <typename T>
void append_raw(std::string& key, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key.append(bytes, sizeof(T));
}

Vec2 user_units(const Point& p) { return {to_user_units(p[0]), to_user_units(p[1])}; }

}  // namespace

Rectangle::Rectangle(const Point& center, const Point& size, double rotation)
    : Structure(TypeId::Rectangle, Kind::Rectangle),
      center_(center),
      size_{magnitude(size[0]), magnitude(size[1])},
      rotation_(rotation) {}

// Accepts corners in either order. The midpoint is truncated toward zero: 0 to 5 gives center 2
// and size 5. The sum is formed in 128 bits because two large coordinates may overflow 64.
Rectangle::Rectangle(const Bounds& box, double rotation)
    : Structure(TypeId::Rectangle, Kind::Rectangle), center_{0, 0}, size_{0, 0}, rotation_(rotation) {
    bool clamped = false;
    for (int i = 0; i < 2; ++i) {
        __int128 lo = box.min[i], hi = box.max[i];
        center_[i] = static_cast<int64_t>((lo + hi) / 2);
        size_[i] = saturate(hi > lo ? hi - lo : lo - hi, clamped);
    }
}

void Rectangle::set_size(const Point& size) noexcept { size_ = {magnitude(size[0]), magnitude(size[1])}; }

// Rotations are compared with a period of 180 degrees, as a half turn maps the rectangle onto
// itself. Sizes must match in order, so a 10 by 4 rectangle differs from a 4 by 10 one turned by
// 90 degrees.
bool Rectangle::operator==(const Rectangle& other) const {
    if (this == &other) return true;
    return center_ == other.center_ && size_ == other.size_ && is_multiple_of(rotation_, other.rotation_, 180.0);
}

// Every field has a fixed width, 44 bytes in all, so no separators are needed. The kind comes
// first to keep other structures' keys apart.
bool Rectangle::append_content_key(std::string& key, ContentKeyTable&) const {
    append_raw<int32_t>(key, static_cast<int32_t>(kind()));
    append_raw<int64_t>(key, center_[0]);
    append_raw<int64_t>(key, center_[1]);
    append_raw<int64_t>(key, size_[0]);
    append_raw<int64_t>(key, size_[1]);
    append_raw<double>(key, rotation_);
    return true;
}

std::string Rectangle::str(bool repr) const {
    TextStream out;
    if (repr)
        out << "Rectangle(center=" << user_units(center_) << ", size=" << user_units(size_)
            << ", rotation=" << rotation_ << ')';
    else
        out << "Rectangle at " << user_units(center_);
    return out.str();
}

std::shared_ptr<Structure> Rectangle::copy(const Settings&) const {
    auto result = std::make_shared<Rectangle>(center_, size_, rotation_);
    // The constructor takes only geometry, so the properties have to be copied separately.
    result->copy_properties(*this);
    return result;
}

// `u` and `v` are the half axes along width and height, and the corners are the center plus or
// minus each of them.
Polygon Rectangle::to_polygon(const Settings& settings, ErrorHandler& error) const {
    Point u, v;
    long long turns = 0;
    bool clamped = false;
    if (quarter_turns(rotation_, turns)) {
        int64_t hw = size_[0] / 2, hh = size_[1] / 2;
        // An odd quarter turn lays the width along y: size 10 by 4 gives u = (-2,0) and v = (0,5),
        // a shape 4 wide and 10 tall.
        if (turns & 1) {
            u = {-hh, 0};
            v = {0, hw};
        } else {
            u = {hw, 0};
            v = {0, hh};
        }
    } else {
        double a = rotation_ / 180.0 * std::numbers::pi;
        double c = std::cos(a), s = std::sin(a);
        double hx = static_cast<double>(size_[0]) * 0.5, hy = static_cast<double>(size_[1]) * 0.5;
        // Both half axes are rounded before the corners are formed, so opposite corners stay
        // symmetric about the center unless they are clamped. Size 200 by 100 at 45 degrees gives
        // u = (71,71) and v = (-35,35).
        u = {round_to_int64(c * hx, clamped), round_to_int64(hx * s, clamped)};
        v = {round_to_int64(-s * hy, clamped), round_to_int64(c * hy, clamped)};
    }
    auto corner = [&](int su, int sv) -> Point {
        return {saturate(__int128(center_[0]) + su * __int128(u[0]) + sv * __int128(v[0]), clamped),
                saturate(__int128(center_[1]) + su * __int128(u[1]) + sv * __int128(v[1]), clamped)};
    };
    Polygon result(Contour{corner(1, 1), corner(-1, 1), corner(-1, -1), corner(1, -1)}, {}, settings.grid);
    if (clamped) error.error(out_of_range_message);
    // A degenerate rectangle still yields its (zero-area) polygon.
    result.normalize(settings.grid);
    result.copy_properties(*this);
    return result;
}

// Rotation does not change the area, so the stored size is enough.
Int128 Rectangle::area(const Settings&, ErrorHandler&) const { return Int128::product(size_[0], size_[1]); }

int64_t Rectangle::perimeter(const Settings&, ErrorHandler& error) const {
    bool clamped = false;
    // Twice the sum of two 64-bit sizes may not fit in 64 bits, hence the wider sum and the clamp.
    int64_t result = saturate(2 * (__int128(size_[0]) + size_[1]), clamped);
    if (clamped) error.error(out_of_range_message);
    return result;
}

Bounds Rectangle::bounds(const Settings& settings, ErrorHandler& error) const {
    long long turns = 0;
    if (!quarter_turns(rotation_, turns)) return to_polygon(settings, error).bounds();
    __int128 w = size_[0], h = size_[1];
    if (turns & 1) std::swap(w, h);
    // An odd extent puts its extra unit on the minimum side.
    bool clamped = false;
    // Width 5 around center 0 spans -3 to 2, which keeps the full extent of 5.
    Bounds result{{saturate(center_[0] - (w + 1) / 2, clamped), saturate(center_[1] - (h + 1) / 2, clamped)},
                  {saturate(center_[0] + w / 2, clamped), saturate(center_[1] + h / 2, clamped)}};
    if (clamped) error.error(out_of_range_message);
    return result;
}

bool Rectangle::is_empty(const Settings&, ErrorHandler&) const { return size_[0] == 0 || size_[1] == 0; }

void Rectangle::transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                          const Settings&, ErrorHandler& error) {
    bool clamped = false;
    center_ = transform_point(center_, translation, rotation, scaling, x_reflection, clamped);
    // The sign of the scaling is dropped here so that sizes stay non-negative.
    double factor = std::fabs(scaling);
    size_ = {round_to_int64(static_cast<double>(size_[0]) * factor, clamped),
             round_to_int64(static_cast<double>(size_[1]) * factor, clamped)};
    // A negative scaling is a half turn, which maps the rectangle onto itself.
    rotation_ = (x_reflection ? -rotation_ : rotation_) + rotation;
    if (clamped) error.error(out_of_range_message);
}

void Rectangle::translate(const Point& translation, const Settings&, ErrorHandler& error) {
    bool clamped = false;
    center_ = {saturate(__int128(center_[0]) + translation[0], clamped),
               saturate(__int128(center_[1]) + translation[1], clamped)};
    if (clamped) error.error(out_of_range_message);
}

std::vector<Interval> Rectangle::slice(int axis, int64_t position, const Settings& settings, ErrorHandler& error) {
    if (axis != 0 && axis != 1) return {};
    long long turns = 0;
    if (!quarter_turns(rotation_, turns)) return to_polygon(settings, error).slice(axis, position, settings, error);
    const int other = 1 - axis;
    const bool swapped = turns & 1;
    // `across` is the half extent along the axis that `position` lies on, `along` the half length
    // of the section. Size 10 by 4 at the origin, cut at x = 5, gives across 5 and the interval -2
    // to 2, since the boundary counts as inside.
    const __int128 across = (swapped ? size_[other] : size_[axis]) / 2;
    const __int128 along = (swapped ? size_[axis] : size_[other]) / 2;
    // In 128 bits neither the difference nor its negation can overflow.
    __int128 d = __int128(position) - center_[axis];
    if (d < 0) d = -d;
    if (d > across) return {};
    bool clamped = false;
    return {{saturate(center_[other] - along, clamped), saturate(center_[other] + along, clamped)}};
}

std::string Rectangle::svg(const std::string& class_name, bool fragment, const Settings& settings,
                           ErrorHandler& error) const {
    const double cx = to_user_units(center_[0]), cy = to_user_units(center_[1]);
    const double w = to_user_units(size_[0]), h = to_user_units(size_[1]);
    TextStream out;
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(6);
    // SVG places a rect by its minimum corner, so half the size is taken off the center.
    out << "<rect class=\"" << class_name << "\" x=\"" << cx - w * 0.5 << "\" y=\"" << cy - 0.5 * h
        << "\" width=\"" << w << "\" height=\"" << h;
    // SVG applies the list from right to left: the center moves to the origin, the rotation
    // follows, and the center moves back. Without this the rectangle would turn about the
    // drawing's origin.
    if (rotation_ != 0.0)
        out << "\" transform=\"translate(" << cx << ' ' << cy << ") rotate(" << rotation_ << ") translate(" << -cx
            << ' ' << -cy << ')';
    out << "\" />";
    if (fragment) return out.str();
    // The bounds are needed only for the standalone document, so a fragment returns before they
    // are computed.
    Bounds b = bounds(settings, error);
    Box<double, 2> user{{to_user_units(b.min[0]), to_user_units(b.min[1])},
                        {to_user_units(b.max[0]), to_user_units(b.max[1])}};
    return svg_document(out.str(), user, "", "", 1.0);
}

}  // namespace zelk
