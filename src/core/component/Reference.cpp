/*
 * Moves, turns, scales and mirrors a placed component and expands its repetition into single
 * references. Changes other than a plain translation go through `apply` on a Placement copy,
 * written back only on success, so a reported error leaves the reference as it was. Rotating,
 * scaling and mirroring first make the origin relative to their fixed point and let `apply` add
 * that point back as the translation. Coordinate sums are formed in 128 bits; the changing methods
 * refuse results beyond 64 bits, while the expansion of repetitions clamps them.
 */
#include "component/Reference.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "component/Component.hpp"
#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"
#include "object/UpdateKwargs.hpp"
#include "object/Units.hpp"
#include "port/Terminal.hpp"

namespace zelk {

namespace {

constexpr __int128 int64_low = std::numeric_limits<int64_t>::min();
constexpr __int128 int64_high = std::numeric_limits<int64_t>::max();

bool fits(__int128 value) { return value >= int64_low && value <= int64_high; }

// Clamps instead of failing, for callers that have no error handler to report to.
int64_t saturate(__int128 value) {
    return static_cast<int64_t>(value < int64_low ? int64_low : value > int64_high ? int64_high : value);
}

// a + b, false when it leaves the 64-bit range.
bool add_points(const Point& a, const Point& b, Point& out) {
    // Both sums are complete before `out` is written, so `out` may be the same object as `a`, as
    // it is in translate.
    __int128 x = static_cast<__int128>(a[0]) + b[0];
    __int128 y = static_cast<__int128>(a[1]) + b[1];
    if (!fits(x) || !fits(y)) return false;
    out = {static_cast<int64_t>(x), static_cast<int64_t>(y)};
    return true;
}

bool subtract_points(const Point& a, const Point& b, Point& out) {
    __int128 x = static_cast<__int128>(a[0]) - b[0];
    __int128 y = static_cast<__int128>(a[1]) - b[1];
    if (!fits(x) || !fits(y)) return false;
    out = {static_cast<int64_t>(x), static_cast<int64_t>(y)};
    return true;
}

constexpr const char* origin_range_error = "Reference origin out of range.";

// The placement members a transform changes, worked on as one value so that
// a failing step leaves the reference untouched.
struct Placement {
    Point origin;
    double rotation;
    double scaling;
    bool x_reflection;
};

// Maps the origin by reflecting y, then rotating and magnifying, then adding `t`. `p` is written
// only after the last check, so a false result leaves it unchanged.
bool apply(Placement& p, const Point& t, bool reflect, double angle, double magnification, ErrorHandler& error) {
    if (!std::isfinite(angle)) {
        error.error("Rotation must be a finite number.");
        return false;
    }
    if (!std::isfinite(magnification)) {
        error.error("Magnification must be a finite number.");
        return false;
    }
    const __int128 sigma = reflect ? -1 : 1;
    const __int128 x = p.origin[0];
    const __int128 y = p.origin[1];
    __int128 nx, ny;
    double new_scaling = p.scaling;
    double quarter_turns = angle / 90;
    // Beyond 2^62 quarter turns the angle has no fraction left to test.
    long long k = std::fabs(quarter_turns) < 4.6e18 ? std::llround(quarter_turns) : 0;
    // Quarter turns without magnification are done in integers and stay exact, even for
    // coordinates that a double cannot hold.
    if (magnification == 1.0 && std::fabs(quarter_turns) < 4.6e18 &&
        std::fabs(static_cast<double>(k) * 90 - angle) < 1e-16) {
        const __int128 yr = sigma * y;
        // The remainder keeps the sign of k, so -3 stands beside 1, -2 beside 2, and -1 falls to
        // the default together with 3. For k = 1 the point (20, 0) turns to (0, 20).
        switch (k % 4) {
            case 0:
                nx = t[0] + x;
                ny = t[1] + yr;
                break;
            case 1:
            case -3:
                nx = t[0] - yr;
                ny = t[1] + x;
                break;
            case 2:
            case -2:
                nx = t[0] - x;
                ny = t[1] - yr;
                break;
            default:
                nx = t[0] + yr;
                ny = t[1] - x;
                break;
        }
    } else {
        double radians = angle / 180 * std::numbers::pi;
        double c = std::cos(radians), s = std::sin(radians), sg = reflect ? -1.0 : 1.0;
        double fx = (c * static_cast<double>(p.origin[0]) - s * sg * static_cast<double>(p.origin[1])) * magnification;
        double fy = (s * static_cast<double>(p.origin[0]) + c * sg * static_cast<double>(p.origin[1])) * magnification;
        // Just under 2^63, so llround gets a value it can represent; the negated comparisons also
        // reject NaN.
        constexpr double limit = 9.223372036854775e18;
        if (!(std::fabs(fx) < limit) || !(std::fabs(fy) < limit)) {
            error.error(origin_range_error);
            return false;
        }
        nx = t[0] + static_cast<__int128>(std::llround(fx));
        ny = t[1] + static_cast<__int128>(std::llround(fy));
        new_scaling *= magnification;
        if (!std::isfinite(new_scaling)) {
            error.error("Magnification must be a finite number.");
            return false;
        }
    }
    // A reflection reverses the rotation already there: 30 degrees, reflected and turned by 90,
    // gives 60. The sum is not reduced, so 270 plus 90 stays 360.
    double new_rotation = (reflect ? -p.rotation : p.rotation) + angle;
    if (!std::isfinite(new_rotation)) {
        error.error("Rotation must be a finite number.");
        return false;
    }
    // The turned point and `t` can each fit while their sum does not.
    if (!fits(nx) || !fits(ny)) {
        error.error(origin_range_error);
        return false;
    }
    p.origin = {static_cast<int64_t>(nx), static_cast<int64_t>(ny)};
    p.scaling = new_scaling;
    p.rotation = new_rotation;
    // Unequal flags leave one reflection; two reflections cancel.
    p.x_reflection = p.x_reflection != reflect;
    return true;
}

void write_point(std::ostream& out, const Point& p) {
    out << '(' << to_user_units(p[0]) << ", " << to_user_units(p[1]) << ')';
}

}  // namespace

Reference::~Reference() {
    // A count of 1 means the component dies with this reference. Its own references are taken out
    // first, since destroying them inside the component's destructor would enter this destructor
    // again, one level of call stack for each level of the hierarchy.
    if (component && component.use_count() == 1) {
        std::vector<std::shared_ptr<Reference>> placed = std::move(component->references);
        component->references.clear();
        component.reset();
        release_placements(placed);
    }
}

void Reference::transform(const Point& translation, bool reflect, double angle, double magnification,
                          ErrorHandler& error) {
    Placement p{origin, rotation, scaling, x_reflection};
    if (!apply(p, translation, reflect, angle, magnification, error)) return;
    origin = p.origin;
    rotation = p.rotation;
    scaling = p.scaling;
    x_reflection = p.x_reflection;
}

void Reference::translate(const Point& translation, ErrorHandler& error) {
    if (!add_points(origin, translation, origin)) error.error(origin_range_error);
}

void Reference::rotate(double angle, const Point& center, ErrorHandler& error) {
    Placement p{origin, rotation, scaling, x_reflection};
    // With origin (30, 10), center (10, 10) and 90 degrees, the relative point (20, 0) turns to
    // (0, 20) and lands at (10, 30).
    if (!subtract_points(origin, center, p.origin)) {
        error.error(origin_range_error);
        return;
    }
    if (!apply(p, center, false, angle, 1, error)) return;
    // Scaling and reflection need no copying back, as a magnification of 1 without reflection
    // leaves them alone.
    origin = p.origin;
    rotation = p.rotation;
}

void Reference::scale(double magnification, const Point& center, ErrorHandler& error) {
    Placement p{origin, rotation, scaling, x_reflection};
    if (!subtract_points(origin, center, p.origin)) {
        error.error(origin_range_error);
        return;
    }
    // The angle of 0 keeps the rotation. With origin (30, 10), center (10, 10) and magnification
    // 2.5, (20, 0) grows to (50, 0) and lands at (60, 10).
    if (!apply(p, center, false, 0, magnification, error)) return;
    origin = p.origin;
    scaling = p.scaling;
}

void Reference::mirror(const Point& axis_end, const Point& axis_origin, ErrorHandler& error) {
    Point d;
    if (!subtract_points(axis_end, axis_origin, d)) {
        error.error(origin_range_error);
        return;
    }
    // Equal points define no axis; the call then changes nothing and reports no error.
    if (d[0] == 0 && d[1] == 0) return;
    Placement p{origin, rotation, scaling, x_reflection};
    if (!subtract_points(origin, axis_origin, p.origin)) {
        error.error(origin_range_error);
        return;
    }
    if (d[1] == 0) {
        if (!apply(p, axis_origin, true, 0, 1, error)) return;
    } else {
        double a = std::atan2(static_cast<double>(d[1]), static_cast<double>(d[0])) / std::numbers::pi * 180;
        // Turns the axis onto x, reflects there and turns back, so a rotation r ends as 2a - r.
        // For a vertical axis through (10, 0), a is 90: origin (30, 5) becomes (20, 5) relative to
        // it, then (5, -20), and ends at (-10, 5).
        if (!apply(p, {0, 0}, false, -a, 1, error) || !apply(p, axis_origin, true, a, 1, error)) return;
    }
    origin = p.origin;
    rotation = p.rotation;
    scaling = p.scaling;
    x_reflection = p.x_reflection;
}

bool Reference::operator==(const Reference& other) const {
    // Errors reported by the comparison stay in this local handler and do not reach the caller.
    ErrorHandler scratch;
    return equals(other, scratch);
}

std::string Reference::component_name() const { return component ? component->name : std::string(); }

bool Reference::is_empty() const { return !component || component->is_empty(false); }

std::string Reference::str(bool repr) const {
    TextStream out;
    if (repr) {
        out << "Reference(component=\"" << component_name() << "\", origin=";
        write_point(out, origin);
        out << ", rotation=" << rotation << ", scaling=" << scaling
            << ", x_reflection=" << (x_reflection ? "True" : "False") << ", repetition=" << repetition.str(true)
            << ')';
    } else {
        out << "Reference to \"" << component_name() << "\" at ";
        write_point(out, origin);
        if (repetition.size() != 1) out << " in a " << repetition.str(false);
    }
    return out.str();
}

Reference Reference::single_instance(uint64_t index, const Point& offset) const {
    // The repetition is not passed along, since the copy stands for one of its instances.
    Reference result(component, origin, rotation, scaling, x_reflection);
    result.origin = {saturate(static_cast<__int128>(origin[0]) + offset[0]),
                     saturate(static_cast<__int128>(origin[1]) + offset[1])};
    if (update_kwargs) result.update_kwargs = update_kwargs->for_instance(index);
    return result;
}

std::shared_ptr<Reference> Reference::get_repetition(uint64_t index, ErrorHandler& error) const {
    Point offset = repetition.offset(index, error);
    Point moved;
    // Overflow is reported, yet a reference with a clamped origin is still returned, so callers
    // must look at `error` and not at the pointer. `moved` serves for the test alone.
    if (!add_points(origin, offset, moved)) error.error(origin_range_error);
    return std::make_shared<Reference>(single_instance(index, offset));
}

std::vector<Reference> Reference::get_repetitions() const {
    std::vector<Reference> result;
    append_repetitions(result);
    return result;
}

void Reference::append_repetitions(std::vector<Reference>& out) const {
    uint64_t count = repetition.size();
    // Checked first because the addition in the reserve call could otherwise wrap around.
    if (count > out.max_size() - out.size()) throw std::bad_alloc();
    out.reserve(out.size() + count);
    uint64_t index = 0;
    // Instances are numbered row by row: with 2 rows of 3 columns, row 1 starts at index 3.
    for (uint32_t row = 0; row < repetition.rows; ++row) {
        int64_t y = saturate(static_cast<__int128>(row) * repetition.spacing[1]);
        for (uint32_t column = 0; column < repetition.columns; ++column)
            out.push_back(single_instance(index++, {saturate(static_cast<__int128>(column) * repetition.spacing[0]), y}));
    }
}

std::shared_ptr<Terminal> Reference::instance_terminal(const std::string& name, uint64_t index,
                                                       const Settings& settings, ErrorHandler& error) const {
    // A missing component, instance or name gives null without an error; a position out of range
    // gives null with one.
    if (!component || index >= repetition.size()) return nullptr;
    auto found = component->terminals.find(name);
    if (found == component->terminals.end() || !found->second) return nullptr;
    Point offset = repetition.offset(index, error);
    if (error.has_error()) return nullptr;
    Point translation;
    if (!add_points(origin, offset, translation)) {
        error.error(origin_range_error);
        return nullptr;
    }
    return found->second->transformed_copy(translation, x_reflection, rotation, scaling, settings, error);
}

}  // namespace zelk
