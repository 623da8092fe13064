/*
 * Implements comparison, copying, reflection and text output for the two kinds of port mode, plus
 * the beam and plane geometry each kind needs. Equality and matching first compare the kind, then
 * cast and hand over to one helper per kind, so a rule changed in a helper affects both. Deep
 * copies and reflections of a fiber mode pass its structures through a DeepCopyMap, which keeps a
 * structure shared by several entries shared in the result. For a beam, field() is the base model,
 * and transverse_extents() calls it to find where a tilted plane leaves the beam.
 */
#include "port/PortMode.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_set>

#include "geometry/StructureDispatch.hpp"
#include "geometry/Transform.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace {

constexpr double eps16 = 1e-16;
constexpr double degree = std::numbers::pi / 180;

// The tolerance is absolute, not relative: from a magnitude of 0.5 upward neighbouring doubles are
// already more than 1e-16 apart, so only identical values pass. A NaN on either side gives false.
bool close(double a, double b) { return std::fabs(a - b) < eps16; }

bool gaussian_matches(const GaussianMode& a, const GaussianMode& b) {
    return close(a.waist_radius, b.waist_radius) && close(a.waist_position, b.waist_position) &&
           is_multiple_of(a.polarization_angle, b.polarization_angle, 360);
}

// Two nulls match through the pointer test, and a null against a medium does not. The pointer test
// also skips the deeper comparison for a shared medium.
bool same_medium(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b) {
    if (a == b) return true;
    return a && b && a->equals(*b);
}

bool same_structure(const std::shared_ptr<Structure>& a, const std::shared_ptr<Structure>& b) {
    if (a == b) return true;
    return a && b && structures_equal(*a, *b);
}

// Entries are compared pairwise by position, so the same shapes in another order do not match. The
// length test comes first because the loop indexes both vectors with the bound of the first.
bool fiber_matches(const FiberMode& a, const FiberMode& b, bool with_limits) {
    if (a.cross_section.size() != b.cross_section.size() || a.size != b.size) return false;
    if (with_limits && a.extrusion_limits != b.extrusion_limits) return false;
    if (a.modes != b.modes || a.added_modes != b.added_modes || a.polarization != b.polarization ||
        !close(a.target_neff, b.target_neff))
        return false;
    for (size_t i = 0; i < a.cross_section.size(); ++i) {
        if (!same_structure(a.cross_section[i].first, b.cross_section[i].first) ||
            !same_medium(a.cross_section[i].second, b.cross_section[i].second))
            return false;
    }
    return true;
}

std::shared_ptr<Structure> copy_structure(const std::shared_ptr<Structure>& structure, DeepCopyMap& memo) {
    return memo.copy(structure, [&](const Structure& s) { return s.copy(memo.settings); });
}

}  // namespace

bool PortMode::matches(const PortMode& a, const PortMode& b) {
    if (&a == &b) return true;
    // The kind test has to come before the static_casts, which are valid only when both objects
    // have the same class.
    if (a.kind() != b.kind()) return false;
    if (a.kind() == Kind::gaussian)
        return gaussian_matches(static_cast<const GaussianMode&>(a), static_cast<const GaussianMode&>(b));
    return fiber_matches(static_cast<const FiberMode&>(a), static_cast<const FiberMode&>(b), false);
}

bool operator==(const PortMode& a, const PortMode& b) {
    if (&a == &b) return true;
    if (a.kind() != b.kind()) return false;
    if (a.kind() == PortMode::Kind::gaussian) {
        const auto& p = static_cast<const GaussianMode&>(a);
        const auto& q = static_cast<const GaussianMode&>(b);
        return gaussian_matches(p, q) && close(p.field_tolerance, q.field_tolerance);
    }
    return fiber_matches(static_cast<const FiberMode&>(a), static_cast<const FiberMode&>(b), true);
}

// ---------------------------------------------------------------------------
// Gaussian beam

std::shared_ptr<PortMode> GaussianMode::reflected(const Settings&, ErrorHandler&) const {
    // Applying this twice restores the starting values: a waist at 500 with angle 30 becomes -500
    // and -30, then 500 and 30 again.
    return std::make_shared<GaussianMode>(waist_radius, -waist_position, -polarization_angle, field_tolerance);
}

std::string GaussianMode::str() const {
    TextStream out;
    out << "waist_radius=" << to_user_units(waist_radius) << ", waist_position=" << to_user_units(waist_position)
        << ", polarization_angle=" << polarization_angle << ", field_tolerance=" << field_tolerance;
    return out.str();
}

// Gaussian beam with amplitude 1 at the waist centre. The radius w grows with the distance d from
// the waist: at d = zr it is waist_radius times the square root of 2. The waist radius, frequency
// and permittivity must be positive, since zr is a divisor.
std::complex<double> GaussianMode::field(double radial, double axial, double frequency, double permittivity) const {
    const double k = 2 * std::numbers::pi * frequency * std::sqrt(permittivity) / c0;
    const double zr = 0.5 * k * waist_radius * waist_radius;
    const double d = axial - waist_position;
    const double w = waist_radius * std::sqrt(1 + (d / zr) * (d / zr));
    const double ratio = radial / w;
    // The curvature is written as d / (d * d + zr * zr), which is 0 at the waist, where the radius
    // of curvature itself would be infinite. The last arctangent cancels the one before it at
    // axial 0, so the phase is zero at the origin wherever the waist lies.
    const double phase =
        k * (axial + 0.5 * radial * radial * d / (d * d + zr * zr)) - std::atan(d / zr) - std::atan(waist_position / zr);
    return std::polar(waist_radius / w * std::exp(-ratio * ratio), phase);
}

std::pair<double, double> GaussianMode::normalization(double permittivity) const {
    const double impedance = z0 / std::sqrt(permittivity);
    // Follows from the power of a Gaussian beam, pi * waist_radius^2 * E^2 / (4 * impedance), set
    // to 1 and solved for E.
    const double electric = 2 / waist_radius * std::sqrt(impedance / std::numbers::pi);
    return {electric, electric / impedance};
}

// Takes the largest footprint over the frequencies. Entries beyond the shorter span are ignored,
// and empty spans give {0, 0}.
std::pair<double, double> GaussianMode::transverse_extents(std::span<const double> frequencies,
                                                           std::span<const double> permittivities, double theta,
                                                           double phi) const {
    double e0 = 0, e1 = 0;
    const double t = theta * degree;
    const double cos_phi = std::fabs(std::cos(phi * degree));
    const double sin_phi = std::fabs(std::sin(phi * degree));
    const size_t count = std::min(frequencies.size(), permittivities.size());
    for (size_t i = 0; i < count; ++i) {
        const double k = 2 * std::numbers::pi * frequencies[i] * std::sqrt(permittivities[i]) / c0;
        const double zr = 0.5 * k * waist_radius * waist_radius;
        const double w = waist_radius * std::sqrt(1 + (waist_position / zr) * (waist_position / zr));
        // Solves exp(-(a / w)^2) = field_tolerance for a, so the tolerance must lie above 0 and
        // not exceed 1. With 1e-3, a is about 2.63 w.
        double a = w * std::sqrt(-std::log(field_tolerance));
        // The half-width across the tilt direction keeps this value, while the walk below may
        // enlarge a.
        const double b = a;
        if (std::tan(t) > eps16) {
            // The reference is the on-axis amplitude where the beam meets the plane, not the one
            // at the waist.
            const double threshold = std::abs(field(0, 0, frequencies[i], permittivities[i])) * field_tolerance;
            double radial = a * std::cos(t);
            double axial = a * std::sin(t);
            // The tilted plane cuts the beam farther out than its radius; a
            // bounded walk, since the field of a sane beam falls off.
            for (int step = 0; step < 4096 && std::abs(field(radial, axial, frequencies[i], permittivities[i])) > threshold;
                 ++step) {
                // Scaling the three by the same factor keeps the sample point on the tilted plane
                // at distance a from the origin. The result can overshoot the true crossing by up
                // to 20 percent.
                radial *= 1.2;
                axial *= 1.2;
                a *= 1.2;
            }
        }
        // Bounding box of a 2a by 2b rectangle turned by phi: at 0 degrees the extents are 2a and
        // 2b, at 90 degrees they swap.
        e0 = std::max(e0, 2 * (a * cos_phi + b * sin_phi));
        e1 = std::max(e1, 2 * (a * sin_phi + b * cos_phi));
    }
    return {e0, e1};
}

// ---------------------------------------------------------------------------
// Fiber cross-section

std::shared_ptr<PortMode> FiberMode::clone(DeepCopyMap& memo) const {
    // The copy constructor shares the structures, and the loop then replaces each pointer with its
    // deep copy. The media pointers stay shared.
    auto made = std::make_shared<FiberMode>(*this);
    for (Entry& entry : made->cross_section) entry.first = copy_structure(entry.first, memo);
    return made;
}

std::shared_ptr<PortMode> FiberMode::reflected(const Settings& settings, ErrorHandler& error) const {
    auto made = std::make_shared<FiberMode>(*this);
    DeepCopyMap memo;
    memo.settings = settings;
    // Mirroring a structure twice would undo the reflection, so the set records the copies already
    // done. Two entries holding one structure get one copy from the memo, and only the first of
    // them mirrors it.
    std::unordered_set<const Structure*> mirrored;
    for (Entry& entry : made->cross_section) {
        entry.first = copy_structure(entry.first, memo);
        if (entry.first && mirrored.insert(entry.first.get()).second)
            entry.first->mirror(Point{0, 1}, Point{0, 0}, settings, error);
    }
    return made;
}

std::string FiberMode::str() const {
    // Everything read before the media's texts, which come from Python code
    // that may change the mode (or let another thread do so): the text is of
    // one state.
    TextStream head, tail;
    head << "size=(" << to_user_units(size[0]) << ", " << to_user_units(size[1]) << "), extrusion_limits=("
         << to_user_units(extrusion_limits[0]) << ", " << to_user_units(extrusion_limits[1]) << "), cross_section=[";
    tail << "], num_modes=" << modes << ", added_solver_modes=" << added_modes << ", target_neff=" << target_neff
         << ", polarization=\"" << polarization_name(polarization) << '"';
    // This copy holds its own references, so the loops stay valid even if a medium's text code
    // replaces the cross-section.
    const std::vector<Entry> entries = cross_section;
    std::vector<std::string> shapes;
    shapes.reserve(entries.size());
    for (const auto& [structure, medium] : entries) shapes.push_back(structure ? structure->str(true) : "None");
    std::string text = head.str();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ", ";
        const auto& medium = entries[i].second;
        text += '(' + shapes[i] + ", " + (medium ? medium->str(true) : std::string("None")) + ')';
    }
    return text + tail.str();
}

// The input must be a unit vector with a nonzero component along axis, which is a divisor.
// Example: v = (0.6, 0, -0.8), axis 2 and size (5, 8) give extents of (10, 5, 0) and a length of
// 6.
std::pair<std::array<double, 3>, int64_t> FiberMode::axis_aligned_size(const std::array<double, 3>& v,
                                                                        int axis) const {
    const double c = v[2];
    // The clamp keeps acos from returning NaN when rounding pushes the component slightly past 1.
    const double s = std::sin(std::acos(std::clamp(v[2], -1.0, 1.0)));
    const double psi = std::atan2(v[0], -v[1]);
    // eu and ew are unit vectors perpendicular to v and to each other. They span the mode-solving
    // plane, with eu horizontal.
    const std::array<double, 3> eu{std::cos(psi), std::sin(psi), 0};
    const std::array<double, 3> ew{-c * std::sin(psi), c * std::cos(psi), s};
    const double s0 = static_cast<double>(size[0]);
    const double s1 = static_cast<double>(size[1]);
    std::array<double, 3> q{}, p{};
    for (int i = 0; i < 3; ++i) {
        // q and p are the two diagonals of the plane. Full sizes are used, so their projections
        // are full extents rather than half ones.
        q[i] = s0 * eu[i] + s1 * ew[i];
        p[i] = s0 * eu[i] - s1 * ew[i];
    }
    // Distance to slide along v until the component along axis vanishes. The larger of the two
    // distances becomes the extrusion length.
    const double tq = q[axis] / v[axis];
    const double tp = p[axis] / v[axis];
    std::array<double, 3> result{};
    for (int i = 0; i < 3; ++i)
        result[i] = i == axis ? 0.0 : std::max(std::fabs(q[i] - tq * v[i]), std::fabs(p[i] - tp * v[i]));
    return {result, round_to_int64(std::max(std::fabs(tq), std::fabs(tp)))};
}

}  // namespace zelk
