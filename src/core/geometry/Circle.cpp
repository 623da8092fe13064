#include "geometry/Circle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/Arcs.hpp"
#include "geometry/SvgDocument.hpp"
#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

constexpr double pi = 3.141592653589793;
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();
constexpr const char* out_of_range_message = "Circle coordinates exceed the representable range.";

template <typename T>
void append_raw(std::string& key, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key.append(bytes, sizeof(T));
}

double radians(double degrees) { return degrees / 180.0 * pi; }

Vec2 sorted_sector(const Vec2& sector) {
    return {std::min(sector[0], sector[1]), std::max(sector[0], sector[1])};
}

int64_t clamp_wide(__int128 value) {
    return value > int64_max ? int64_max : value < int64_min ? int64_min : static_cast<int64_t>(value);
}

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int64_t truncate_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return int64_max;
    if (value < -9223372036854775808.0) return int64_min;
    return static_cast<int64_t>(value);
}

// Magnitude truncated toward zero, sign of the double kept.
Int128 area_from_double(double value) {
    if (std::isnan(value)) return Int128();
    double magnitude = std::fabs(value);
    // 2^128: the largest magnitude the exact area holds.
    constexpr double limit = 340282366920938463463374607431768211456.0;
    Int128::Magnitude m = magnitude >= limit ? Int128::max_magnitude : static_cast<Int128::Magnitude>(magnitude);
    return Int128(m, value < 0.0);
}

// Number of quarter turns when the rotation is a whole number of them.
bool quarter_turns(double rotation, long long& k) {
    double turns = rotation / 90.0;
    // llround is undefined beyond this (and for NaN).
    if (!(std::fabs(turns) < 4.0e18)) return false;
    k = std::llround(turns);
    return std::fabs(static_cast<double>(k) * 90.0 - rotation) < 1e-16;
}

}  // namespace

Circle::Circle(const Point& center, const Point& radius, const Point& inner_radius, const Vec2& sector,
               double rotation, uint32_t min_evals)
    : Structure(TypeId::Circle, Kind::Circle),
      radius_(radius),
      inner_radius_(inner_radius),
      center_(center),
      sector_(sorted_sector(sector)),
      rotation_(rotation),
      min_evals_(min_evals) {}

void Circle::set_center(const Point& center) noexcept {
    center_ = center;
    clear_cache();
}

void Circle::set_radius(const Point& radius) noexcept {
    radius_ = radius;
    clear_cache();
}

void Circle::set_inner_radius(const Point& inner_radius) noexcept {
    inner_radius_ = inner_radius;
    clear_cache();
}

void Circle::set_sector(const Vec2& sector) noexcept {
    sector_ = sorted_sector(sector);
    clear_cache();
}

void Circle::set_rotation(double rotation) noexcept {
    rotation_ = rotation;
    clear_cache();
}

void Circle::set_min_evals(uint32_t min_evals) noexcept {
    min_evals_ = min_evals;
    clear_cache();
}

bool Circle::is_ring() const noexcept { return std::min(inner_radius_[0], inner_radius_[1]) >= 1; }

bool Circle::operator==(const Circle& other) const {
    if (this == &other) return true;
    constexpr double angle_tolerance = 1e-16;
    if (center_ != other.center_ || radius_ != other.radius_ || inner_radius_ != other.inner_radius_ ||
        !(std::abs(sector_[0] - other.sector_[0]) < angle_tolerance) ||
        !(std::abs(sector_[1] - other.sector_[1]) < angle_tolerance))
        return false;
    // A full shape looks the same whatever its rotation.
    if (std::abs(sector_[0] - sector_[1]) < angle_tolerance) return true;
    return is_multiple_of(rotation_, other.rotation_, 360.0);
}

bool Circle::is_circular() const noexcept {
    return radius_[0] == radius_[1] && inner_radius_[0] == inner_radius_[1];
}

const Polygon& Circle::cached_polygon(const Settings& settings) const {
    if (!polygon_.vertices().empty() && polygon_settings_ == settings) return polygon_;
    const int64_t tolerance = settings.tolerance;
    Contour outer;
    std::vector<Contour> holes;
    if (!is_full()) {
        double a0 = radians(sector_[0]), a1 = radians(sector_[1]);
        outer = ellipse_arc_points(min_evals_, static_cast<double>(radius_[0]), static_cast<double>(radius_[1]),
                                   a0, a1, tolerance);
        if (is_ring()) {
            Contour inner = ellipse_arc_points(min_evals_, static_cast<double>(inner_radius_[0]),
                                               static_cast<double>(inner_radius_[1]), a1, a0, tolerance);
            outer.insert(outer.end(), inner.begin(), inner.end());
        } else {
            outer.push_back({0, 0});
        }
        transform_points_in_place(outer, center_, rotation_, 1.0, false);
    } else {
        outer = ellipse_points(radius_[0], radius_[1], min_evals_, false, tolerance);
        transform_points_in_place(outer, center_, rotation_, 1.0, false);
        if (is_ring()) {
            Contour hole = ellipse_points(inner_radius_[0], inner_radius_[1], min_evals_, true, tolerance);
            transform_points_in_place(hole, center_, rotation_, 1.0, false);
            holes.push_back(std::move(hole));
        }
    }
    // The polygon snaps to the grid and drops repeated vertices; it is not
    // normalised, so the contours keep the order built here.
    polygon_ = Polygon(std::move(outer), std::move(holes), settings.grid);
    polygon_settings_ = settings;
    return polygon_;
}

Polygon Circle::to_polygon(const Settings& settings, ErrorHandler&) const {
    Polygon result(cached_polygon(settings));
    result.copy_properties(*this);
    return result;
}

Int128 Circle::area(const Settings& settings, ErrorHandler&) const {
    double g = (static_cast<double>(radius_[0]) * static_cast<double>(radius_[1]) -
                static_cast<double>(inner_radius_[0]) * static_cast<double>(inner_radius_[1])) *
               pi;
    if (is_full()) return area_from_double(g);
    if (is_circular()) return area_from_double(g * (sector_[1] - sector_[0]) / 360.0);
    return cached_polygon(settings).area();
}

int64_t Circle::perimeter(const Settings& settings, ErrorHandler&) const {
    if (!is_circular()) return cached_polygon(settings).perimeter();
    double c = static_cast<double>(__int128(radius_[0]) + inner_radius_[0]) * 6.283185307179586;
    if (is_full()) return truncate_to_int64(c + 0.5);
    int64_t arcs = truncate_to_int64((sector_[1] - sector_[0]) * c / 360.0 + 0.5);
    return clamp_wide(__int128(arcs) + 2 * (__int128(radius_[0]) - inner_radius_[0]));
}

Bounds Circle::bounds(const Settings& settings, ErrorHandler&) const {
    long long k = 0;
    if (is_full() && quarter_turns(rotation_, k)) {
        Point half = (k % 2 != 0) ? Point{radius_[1], radius_[0]} : radius_;
        return {{clamp_wide(__int128(center_[0]) - half[0]), clamp_wide(__int128(center_[1]) - half[1])},
                {clamp_wide(__int128(center_[0]) + half[0]), clamp_wide(__int128(center_[1]) + half[1])}};
    }
    return cached_polygon(settings).bounds();
}

bool Circle::is_empty(const Settings&, ErrorHandler&) const { return radius_[0] == 0 || radius_[1] == 0; }

void Circle::transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                       const Settings&, ErrorHandler& error) {
    clear_cache();
    bool outside = false;
    center_ = transform_point(center_, translation, rotation, scaling, x_reflection, outside);
    bool fits = !outside;

    bool clamped = false;
    double factor = std::fabs(scaling);
    for (Point* p : {&radius_, &inner_radius_})
        for (int i = 0; i < 2; ++i) (*p)[i] = round_to_int64(static_cast<double>((*p)[i]) * factor, clamped);
    if (!fits || clamped) error.error(out_of_range_message);

    double f = x_reflection ? -1.0 : 1.0;
    sector_ = sorted_sector({f * sector_[0], f * sector_[1]});
    // A negative scaling is a half turn, which maps a full shape onto itself.
    if (scaling < 0.0 && sector_[0] != sector_[1]) {
        sector_[0] += 180.0;
        sector_[1] += 180.0;
    }
    rotation_ = f * rotation_ + rotation;
}

void Circle::translate(const Point& translation, const Settings&, ErrorHandler& error) {
    clear_cache();
    bool overflow = false;
    for (int i = 0; i < 2; ++i) {
        int64_t sum;
        if (__builtin_add_overflow(center_[i], translation[i], &sum)) {
            overflow = true;
            sum = translation[i] > 0 ? int64_max : int64_min;
        }
        center_[i] = sum;
    }
    if (overflow) error.error(out_of_range_message);
}

std::vector<Interval> Circle::slice(int axis, int64_t position, const Settings& settings, ErrorHandler& error) {
    std::vector<Interval> result;
    if (axis != 0 && axis != 1) return result;
    if (!is_circular() || !is_full()) {
        // Slicing normalises the polygon; keep the cached contours as built.
        Polygon polygon(cached_polygon(settings));
        return polygon.slice(axis, position, settings, error);
    }
    __int128 offset = __int128(position) - center_[axis];
    __int128 d = offset < 0 ? -offset : offset;
    int64_t r = radius_[0], ri = inner_radius_[0];
    int64_t v = center_[1 - axis];
    if (r <= d) return result;
    double dd = static_cast<double>(d), rr = static_cast<double>(r);
    int64_t h = round_to_int64(std::sqrt(rr * rr - dd * dd));
    if (ri > d) {
        double rd = static_cast<double>(ri);
        int64_t hi = round_to_int64(std::sqrt(rd * rd - dd * dd));
        result.emplace_back(clamp_wide(__int128(v) - h), clamp_wide(__int128(v) - hi));
        result.emplace_back(clamp_wide(__int128(v) + hi), clamp_wide(__int128(v) + h));
    } else {
        result.emplace_back(clamp_wide(__int128(v) - h), clamp_wide(__int128(v) + h));
    }
    return result;
}

bool Circle::append_content_key(std::string& key, ContentKeyTable&) const {
    append_raw<int32_t>(key, static_cast<int32_t>(kind()));
    for (int64_t value : {radius_[0], radius_[1], inner_radius_[0], inner_radius_[1], center_[0], center_[1]})
        append_raw<int64_t>(key, value);
    append_raw<double>(key, sector_[0]);
    append_raw<double>(key, sector_[1]);
    append_raw<double>(key, rotation_);
    append_raw<uint32_t>(key, min_evals_);
    return true;
}

std::string Circle::str(bool repr) const {
    auto user = [](const Point& p) { return Vec2{to_user_units(p[0]), to_user_units(p[1])}; };
    TextStream out;
    if (!repr) {
        out << "Circle at " << user(center_);
        return out.str();
    }
    out << "Circle(radius=" << user(radius_) << ", inner_radius=" << user(inner_radius_)
        << ", center=" << user(center_) << ", sector=" << sector_ << ", rotation=" << rotation_
        << ", min_evals=" << min_evals_ << ')';
    return out.str();
}

std::shared_ptr<Structure> Circle::copy(const Settings&) const {
    auto result = std::make_shared<Circle>(center_, radius_, inner_radius_, sector_, rotation_, min_evals_);
    result->copy_properties(*this);
    return result;
}

std::string Circle::svg(const std::string& class_name, bool fragment, const Settings& settings,
                        ErrorHandler& error) const {
    if (is_ring() || !is_full()) return to_polygon(settings, error).svg(class_name, fragment, settings, error);
    double cx = to_user_units(center_[0]), cy = to_user_units(center_[1]);
    TextStream out;
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(6);
    if (radius_[0] == radius_[1]) {
        out << "<circle class=\"" << class_name << "\" cx=\"" << cx << "\" cy=\"" << cy << "\" r=\""
            << to_user_units(radius_[0]);
    } else {
        out << "<ellipse class=\"" << class_name << "\" cx=\"" << cx << "\" cy=\"" << cy << "\" rx=\""
            << to_user_units(radius_[0]) << "\" ry=\"" << to_user_units(radius_[1]);
    }
    if (rotation_ != 0.0) {
        out << "\" transform=\"translate(" << cx << ' ' << cy << ") rotate(" << rotation_ << ") translate(" << -cx
            << ' ' << -cy << ')';
    }
    out << "\" />";
    if (fragment) return out.str();
    Bounds b = bounds(settings, error);
    Box<double, 2> user{{to_user_units(b.min[0]), to_user_units(b.min[1])},
                        {to_user_units(b.max[0]), to_user_units(b.max[1])}};
    return svg_document(out.str(), user, "", "", 1.0);
}

}  // namespace zelk
