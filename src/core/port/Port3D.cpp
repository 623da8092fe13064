/*
 * Holds a point and a direction in space together with a fiber or Gaussian mode, and derives from
 * them placement, matching, the axis-aligned plane, polarization vectors and beam amplitudes. The
 * kind of the mode fixes the port's type at construction and set_mode refuses the other kind, so
 * the two cannot drift apart; mode_ is never null. Projections onto the beam axis take
 * input_vector as a unit vector and do not divide by its length. Construction snaps the center,
 * whereas transform leaves it unsnapped.
 */
#include "port/Port3D.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <numbers>
#include <vector>

#include "geometry/Transform.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ParallelWork.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "object/Utilities.hpp"

namespace zelk {

namespace {

constexpr double eps16 = 1e-16;
constexpr double to_degrees = 180 / std::numbers::pi;

// A null mode counts as fiber, in step with the constructor, which then makes a FiberMode.
TypeId type_of(const PortMode* mode) {
    return mode && mode->kind() == PortMode::Kind::gaussian ? TypeId::GaussianPort : TypeId::FiberPort;
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The tolerance is below the spacing of doubles from 0.5 up, so components of that size must be
// identical, while one near zero may be 6e-17 in one vector and 0 in the other.
bool vectors_close(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz) < eps16;
}

// Dominant axis (ties to the lower one) and the two other components in
// ascending axis order.
int dominant_axis(const std::array<double, 3>& v) {
    // Signs are ignored: (0.6, 0, -0.8) gives 2.
    const double ax = std::fabs(v[0]), ay = std::fabs(v[1]), az = std::fabs(v[2]);
    if (ay > ax) return az > ay ? 2 : 1;
    return az > ax ? 2 : 0;
}

}  // namespace

// The base is initialized before mode_, so type_of reads the pointer before it is moved from.
Port3D::Port3D(const std::array<int64_t, 3>& center, const std::array<double, 3>& input_vector,
               std::shared_ptr<PortMode> mode, const Settings& settings)
    : BaseType(type_of(mode.get())),
      center(snapped(center, settings)),
      input_vector(normalized(input_vector)),
      mode_(mode ? std::move(mode) : std::make_shared<FiberMode>()) {}

// The center is taken as it is, without a new snap, so a copy of a transformed port stays exactly
// where its source is.
Port3D::Port3D(const Port3D& other)
    : BaseType(other), center(other.center), input_vector(other.input_vector), mode_(other.mode_->copy()) {}

// The type was set once at construction, and a mode of the other kind would contradict it. A
// refusal keeps the old mode. After a success, raw pointers from gaussian_mode or fiber_mode last
// only while something else holds the old mode.
bool Port3D::set_mode(std::shared_ptr<PortMode> mode) noexcept {
    if (!mode || type_of(mode.get()) != type()) return false;
    mode_ = std::move(mode);
    return true;
}

// The cast is unchecked and relies on kind() naming the real class. The port keeps ownership.
GaussianMode* Port3D::gaussian_mode() const noexcept {
    return mode_->kind() == PortMode::Kind::gaussian ? static_cast<GaussianMode*>(mode_.get()) : nullptr;
}

FiberMode* Port3D::fiber_mode() const noexcept {
    return mode_->kind() == PortMode::Kind::fiber ? static_cast<FiberMode*>(mode_.get()) : nullptr;
}

std::array<int64_t, 3> Port3D::snapped(const std::array<int64_t, 3>& center, const Settings& settings) {
    // A grid of 10 gives a step of 5; for a grid of 2 the half would be 1, and the lower bound
    // makes it 2.
    const int64_t step = std::max<int64_t>(settings.grid / 2, 2);
    return {snap_to_grid(center[0], step), snap_to_grid(center[1], step), snap_to_grid(center[2], step)};
}

std::array<double, 3> Port3D::normalized(const std::array<double, 3>& v) {
    // hypot: components near the double range keep a finite length.
    const double length = std::hypot(v[0], v[1], v[2]);
    // The negated test also catches a NaN length. A zero vector comes back unchanged instead of
    // being divided by 0.
    if (!(length >= eps16)) return v;
    // Dividing a unit vector again moves its last bits, and copies, reflections
    // and stored forms all come back through here: they must compare equal.
    if (std::fabs(length - 1) <= 4 * std::numeric_limits<double>::epsilon()) return v;
    return {v[0] / length, v[1] / length, v[2] / length};
}

std::shared_ptr<Port3D> Port3D::copy(const std::shared_ptr<Port3D>& source, DeepCopyMap& memo) {
    return memo.copy(source, [&](const Port3D& port) {
        auto made = std::make_shared<Port3D>(port.center, port.input_vector, port.mode_->clone(memo), memo.settings);
        // The constructor takes no properties, so the copy would have none without this.
        made->copy_properties(port);
        return made;
    });
}

void Port3D::transform(const std::array<int64_t, 2>& translation, bool x_reflection, double rotation,
                       double scaling) {
    const Point moved =
        transform_point(Point{center[0], center[1]}, Point{translation[0], translation[1]}, rotation, scaling, x_reflection);
    // Zero translation and unit scale keep the vector's length, whatever the scaling of the
    // center. A rotation of 90 takes (0.6, 0, 0.8) to (0, 0.6, 0.8).
    const Vec2 turned = transform_vector(Vec2{input_vector[0], input_vector[1]}, Vec2{0, 0}, rotation, 1, x_reflection);
    center[0] = moved[0];
    center[1] = moved[1];
    input_vector[0] = turned[0];
    input_vector[1] = turned[1];
}

std::shared_ptr<Port3D> Port3D::transformed(const Port3D& source, const std::array<int64_t, 2>& translation,
                                            bool x_reflection, double rotation, double scaling) {
    auto made = std::make_shared<Port3D>(source);
    made->transform(translation, x_reflection, rotation, scaling);
    return made;
}

// The constructor snaps the center again with these settings. A port is returned even when
// reflecting the mode reports an error, so the caller has to check `error`.
std::shared_ptr<Port3D> Port3D::reflected(const Settings& settings, ErrorHandler& error) const {
    return std::make_shared<Port3D>(center, std::array{-input_vector[0], -input_vector[1], -input_vector[2]},
                                    mode_->reflected(settings, error), settings);
}

// Ports connect when this one matches the other turned around: a vector (0, 0, -1) on the other is
// compared here as (0, 0, 1).
bool Port3D::is_connected_to(const Port3D& other, const Settings& settings, ErrorHandler& error) const {
    return matches(*other.reflected(settings, error));
}

// Differs from operator== only in the last test, which asks PortMode::matches instead of mode
// equality.
bool Port3D::matches(const Port3D& other) const {
    if (this == &other) return true;
    return center == other.center && vectors_close(input_vector, other.input_vector) &&
           PortMode::matches(*mode_, *other.mode_);
}

bool Port3D::operator==(const Port3D& other) const {
    if (this == &other) return true;
    return center == other.center && vectors_close(input_vector, other.input_vector) && *mode_ == *other.mode_;
}

AxisAlignedProperties3D Port3D::axis_aligned_properties(std::span<const double> frequencies,
                                                        std::span<const double> permittivities) const {
    AxisAlignedProperties3D result;
    const auto& v = input_vector;
    for (int i = 0; i < 3; ++i) result.center[i] = static_cast<double>(center[i]);
    const int axis = dominant_axis(v);
    result.axis = static_cast<uint64_t>(axis);
    const double d = v[axis];
    const double p = v[axis == 0 ? 1 : 0];
    const double q = v[axis == 2 ? 1 : 2];
    result.direction = d > 0 ? '+' : '-';
    // Along an axis the azimuth is undefined, so both angles keep their zeros.
    if (std::sqrt(p * p + q * q) >= eps16) {
        // Rounding can leave |d| slightly above 1, where acos would return NaN.
        result.theta = std::acos(std::min(1.0, std::fabs(d))) * to_degrees;
        // For d < 0 the half turn gives the azimuth of the opposite vector, the one toward the
        // positive axis. (0.6, 0, -0.8) has axis 2, theta about 36.87 and phi 0 + 180 = 180.
        result.phi = std::atan2(q, p) * to_degrees + (d < 0 ? 180 : 0);
    }
    if (const FiberMode* fiber = fiber_mode()) {
        auto [size, length] = fiber->axis_aligned_size(v, axis);
        result.size = size;
        result.extrusion_length = length;
    } else {
        // The extents depend on theta and phi, so both must be final here. The unchecked pointer
        // relies on fiber and Gaussian being the only kinds.
        auto [e0, e1] = gaussian_mode()->transverse_extents(frequencies, permittivities, result.theta, result.phi);
        // Ascending axis order, so the extent measured along the axis of phi
        // lands on that axis for every dominant axis.
        result.size[axis == 0 ? 1 : 0] = e0;
        result.size[axis == 2 ? 1 : 2] = e1;
    }
    return result;
}

std::pair<double, double> Port3D::beam_coordinates(double x, double y, double z) const {
    const std::array<double, 3> d{x - static_cast<double>(center[0]), y - static_cast<double>(center[1]),
                                  z - static_cast<double>(center[2])};
    // With the center at the origin and the vector (0, 0, 1), the point (3, 4, 5) has axial 5 and
    // rest 50 - 25 = 25, so its radial distance is 5.
    const double axial = dot(d, input_vector);
    const double rest = dot(d, d) - axial * axial;
    // For a point on the axis, rounding can make rest slightly negative, and its square root would
    // be NaN.
    return {rest > 0 ? std::sqrt(rest) : 0.0, axial};
}

std::array<double, 3> Port3D::reference_polarization() const {
    // Only axis and theta are used, and neither depends on the frequencies, so empty spans are
    // enough.
    const AxisAlignedProperties3D plane = axis_aligned_properties({}, {});
    if (plane.theta == 0) return plane.axis == 0 ? std::array{0.0, 1.0, 0.0} : std::array{1.0, 0.0, 0.0};
    std::array<double, 3> e{};
    e[plane.axis] = 1;
    const double along = dot(e, input_vector);
    // Takes the part along the beam out of the dominant axis vector, leaving a transverse one. For
    // (0.6, 0, 0.8), along is 0.8, e becomes (-0.48, 0, 0.36) and normalizes to (-0.8, 0, 0.6).
    for (int i = 0; i < 3; ++i) e[i] -= along * input_vector[i];
    return normalized(e);
}

std::pair<std::array<double, 3>, std::array<double, 3>> Port3D::polarization_vectors() const {
    std::array<double, 3> e = reference_polarization();
    const GaussianMode* gaussian = gaussian_mode();
    const double angle = gaussian ? gaussian->polarization_angle : 0.0;
    const auto& v = input_vector;
    if (angle != 0) {
        const double a = angle * std::numbers::pi / 180;
        const double c = std::cos(a), s = std::sin(a);
        // Axis-angle rotation of e about v; both products are taken first because the loop
        // overwrites e. With v along z, e along x and 90 degrees, e turns to y and the magnetic
        // vector, v cross e, is -x.
        const auto vxe = cross(v, e);
        const double ve = dot(v, e);
        for (int i = 0; i < 3; ++i) e[i] = e[i] * c + vxe[i] * s + v[i] * ve * (1 - c);
    }
    return {e, cross(v, e)};
}

std::string Port3D::str(bool repr) const {
    TextStream out;
    out << (mode_->kind() == PortMode::Kind::gaussian ? "GaussianPort" : "FiberPort");
    out << (repr ? "((" : " at (") << to_user_units(center[0]) << ", " << to_user_units(center[1]) << ", "
        << to_user_units(center[2]) << ')';
    if (!repr) return out.str();
    out << ", (" << input_vector[0] << ", " << input_vector[1] << ", " << input_vector[2] << "), ";
    // Held: a fiber mode's text runs Python code, which may give the port
    // another mode.
    const std::shared_ptr<PortMode> mode = mode_;
    out << mode->str() << ')';
    return out.str();
}

std::string Port3D::svg(const std::string& name, bool own, double label_scaling) const {
    TextStream out;
    out << std::fixed << std::setprecision(6);
    const double x = to_user_units(center[0]);
    const double y = to_user_units(center[1]);
    // Only the horizontal part of the vector turns the symbol; (0, 0, 1) gives atan2(0, 0) = 0.
    const double a = std::atan2(input_vector[1], input_vector[0]) * to_degrees;
    out << "<g transform=\"translate(" << x << ' ' << y << ") rotate(" << a << ")\">";
    if (!own) {
        out << "<use href=\"#ref-port-symbol\" /></g>";
        return out.str();
    }
    out << "<use href=\"#port-symbol\" /></g>";
    if (name.empty()) return out.str();
    const double scale = std::fabs(label_scaling);
    if (scale != 1) out << "<g transform=\"scale(" << scale << ")\">";
    int k = static_cast<int>(static_cast<long long>(a / 90) % 4);
    // An angle of -120 truncates to -1 and becomes 2, the quadrant of 240.
    if (a < 0) k += 3;
    static constexpr const char* anchors[] = {
        "text-anchor=\"start\" dominant-baseline=\"text-after-edge\"",
        "text-anchor=\"end\" dominant-baseline=\"text-after-edge\"",
        "text-anchor=\"end\" dominant-baseline=\"text-before-edge\"",
        "text-anchor=\"start\" dominant-baseline=\"text-before-edge\"",
    };
    out << "<text class=\"label\" " << anchors[((k % 4) + 4) % 4] << " x=\"" << x << "\" y=\"" << -y << "\">";
    write_xml_escaped(out, name);
    out << "</text>";
    if (scale != 1) out << "</g>";
    return out.str();
}

void gaussian_amplitudes(const Port3D& port, std::span<const double> x, std::span<const double> y,
                         std::span<const double> z, size_t points, std::span<const double> frequencies,
                         std::span<const double> permittivities, std::complex<double>* out) {
    const GaussianMode* mode = port.gaussian_mode();
    const size_t count = frequencies.size();
    // Returns with `out` untouched when the port is not Gaussian or there is nothing to compute.
    if (!mode || count == 0 || points == 0) return;
    // Per frequency: wave number, Rayleigh range and the phase offset that
    // makes the phase 0 at the port centre.
    struct Beam {
        double k, zr2, inv_zr, offset;
    };
    std::vector<Beam> beams(count);
    const double w0 = mode->waist_radius;
    const double zw = mode->waist_position;
    for (size_t f = 0; f < count; ++f) {
        // Each frequency needs its own permittivity entry. Frequency and waist radius must be
        // nonzero, since zr is a divisor below.
        const double k = 2 * std::numbers::pi * frequencies[f] * std::sqrt(permittivities[f]) / GaussianMode::c0;
        const double zr = 0.5 * k * w0 * w0;
        // At the port center axial is 0 and d is -zw, so -atan(ratio) equals atan(zw / zr) and
        // subtracting the offset leaves 0.
        beams[f] = {k, zr * zr, 1 / zr, std::atan(zw / zr)};
    }
    const double cx = static_cast<double>(port.center[0]);
    const double cy = static_cast<double>(port.center[1]);
    const double cz = static_cast<double>(port.center[2]);
    const auto& v = port.input_vector;
    // A stride of 0 makes a single coordinate serve all points; otherwise the span must hold
    // `points` values.
    const size_t sx = x.size() == 1 ? 0 : 1, sy = y.size() == 1 ? 0 : 1, sz = z.size() == 1 ? 0 : 1;

    // Each call writes only the rows from begin to end and reads shared data, so blocks need no
    // lock. It captures locals by reference, so all blocks must finish before the function
    // returns.
    auto block = [&](size_t begin, size_t end) {
        for (size_t n = begin; n < end; ++n) {
            const double dx = x[n * sx] - cx, dy = y[n * sy] - cy, dz = z[n * sz] - cz;
            const double axial = dx * v[0] + dy * v[1] + dz * v[2];
            const double rest = dx * dx + dy * dy + dz * dz - axial * axial;
            const double r2 = rest > 0 ? rest : 0.0;
            const double d = axial - zw;
            std::complex<double>* row = out + n * count;
            for (size_t f = 0; f < count; ++f) {
                const Beam& b = beams[f];
                const double ratio = d * b.inv_zr;
                const double spread = 1 + ratio * ratio;  // (w / w0)^2
                // On the axis this is 1 at the waist and, one Rayleigh range away where spread is
                // 2, about 0.707.
                const double magnitude = std::exp(-r2 / (w0 * w0 * spread)) / std::sqrt(spread);
                // The middle term is r2 / (2R) with the wavefront radius R = d + zr2 / d,
                // rearranged so that d = 0 at the waist needs no division by zero.
                const double phase = b.k * (axial + 0.5 * r2 * d / (d * d + b.zr2)) - std::atan(ratio) - b.offset;
                row[f] = {magnitude * std::cos(phase), magnitude * std::sin(phase)};
            }
        }
    };
    // Blocks large enough that a thread's start-up is paid back.
    constexpr size_t values_per_block = size_t{1} << 16;
    // With 100 frequencies a block takes 655 points, so 10000 points make 16 blocks, the last with
    // 175. The lower bound of 1 covers more frequencies than values_per_block.
    const size_t per_block = std::max<size_t>(1, values_per_block / count);
    const size_t blocks = (points + per_block - 1) / per_block;
    if (blocks == 1) {
        block(0, points);
        return;
    }
    run_in_parallel(blocks, [&](size_t i) { block(i * per_block, std::min(points, (i + 1) * per_block)); });
}

}  // namespace zelk
