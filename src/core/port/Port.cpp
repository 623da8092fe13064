/*
 * Keeps a planar port on the design grid, moves and copies it, decides whether two ports fit, and
 * turns it into terminals, paths, an axis-aligned plane, a content key or SVG. The input
 * direction, in degrees and not reduced modulo 360, chooses the snapping steps, so it has to be
 * final before snap_center runs. The spec may be null, and ports made by transformed or reversed
 * share it with their source. The inverted flag mirrors the offsets of the profiles across the
 * port, so a reflection toggles the flag and leaves the shared spec alone.
 */
#include "port/Port.hpp"

#include <cmath>
#include <cstring>
#include <iomanip>

#include "files/QlfStream.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/Transform.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "object/Utilities.hpp"
#include "path/Path.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpecFiles.hpp"

namespace zelk {

namespace {

constexpr double pi = 3.141592653589793;

// Appends the value's bytes in memory order, so keys compare only between machines with the same
// byte order. T must be trivially copyable; the calls name T explicitly, which fixes how many
// bytes a field takes.
template <typename T>
void append_raw(std::string& key, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key.append(bytes, sizeof(T));
}

// The offset lies along the port's local y axis and turns with the port. At direction 90 an offset
// of 100 turns from (0, 100) to (-100, 0), left of the center; an inverted port puts it on the
// right. A negative width counts by its size.
std::shared_ptr<Terminal> profile_terminal(const Port& port, const PathProfile& profile) {
    const Point across{0, port.inverted ? -profile.offset : profile.offset};
    const Point middle = transform_point(across, port.center, port.input_direction, 1.0, false);
    const int64_t length = profile.width < 0 ? -profile.width : profile.width;
    return std::make_shared<Terminal>(profile.layer,
                                      std::make_shared<Rectangle>(middle, Point{0, length}, port.input_direction));
}

double user(int64_t value) { return to_user_units(value); }

// Equal modulo 360 within the periodic test's tolerance.
bool same_direction(double a, double b) { return is_multiple_of(a, b, 360.0); }

}  // namespace

Port::Port(const Point& center_, double input_direction_, int64_t bend_radius_, std::shared_ptr<PortSpec> spec_,
           bool extended_, bool inverted_, int64_t grid)
    : BaseType(TypeId::Port),
      center(center_),
      input_direction(input_direction_),
      bend_radius(bend_radius_),
      spec(std::move(spec_)),
      extended(extended_),
      inverted(inverted_) {
    // Must follow the initializers, since the steps depend on input_direction.
    snap_center(grid);
}

// A grid of 10 gives {10, 5} at direction 0 or 180, {5, 10} at 90 or 270 and {5, 5} at 30.
std::array<int64_t, 2> Port::snap_steps(double direction, int64_t grid) noexcept {
    const int64_t half = grid / 2;
    if (is_multiple_of(direction, 0.0, 180.0)) return {grid, half};
    if (is_multiple_of(direction, 90.0, 180.0)) return {half, grid};
    return {half, half};
}

int64_t Port::snap(int64_t value, int64_t step) noexcept {
    // Also keeps a zero step, the half of a grid below 2, away from the division.
    if (step <= 1) return value;
    // floor((value + step / 2) / step) * step, wide so that no value overflows
    // on the way; a multiple beyond the range falls back by one step.
    const __int128 shifted = static_cast<__int128>(value) + step / 2;
    __int128 q = shifted / step;
    // Division truncates toward zero, so a negative remainder needs one step down: with step 5, -8
    // is shifted to -6, the quotient -1 drops to -2 and the result is -10.
    if (shifted % step != 0 && shifted < 0) --q;
    __int128 result = q * step;
    if (result > INT64_MAX) result -= step;
    if (result < INT64_MIN) result += step;
    return static_cast<int64_t>(result);
}

void Port::snap_center(int64_t grid) noexcept {
    const auto steps = snap_steps(input_direction, grid);
    center = {snap(center[0], steps[0]), snap(center[1], steps[1])};
}

// Reflection comes before rotation: direction 30, reflected and turned by 90, becomes -30 + 90 =
// 60. The bend radius changes sign because the sign tells the side of the bend, as to_svg draws
// it.
void Port::transform(const Point& translation, bool x_reflection, double rotation, double magnification,
                     int64_t grid) {
    if (x_reflection) {
        inverted = !inverted;
        input_direction = -input_direction;
        bend_radius = -bend_radius;
    }
    input_direction += rotation;
    center = transform_point(center, translation, rotation, magnification, x_reflection);
    // The rotation can change which axis takes the full grid, so snapping waits for the new
    // direction.
    snap_center(grid);
}

// Finds direction and flag as transform does, but leaves the snapping to the constructor. A radius
// of 1000 with reflection and magnification 2.5 becomes -2500.
Port Port::transformed(const Point& translation, bool x_reflection, double rotation, double magnification,
                       int64_t grid) const {
    const double radius = static_cast<double>(x_reflection ? -bend_radius : bend_radius) * magnification;
    Port result(transform_point(center, translation, rotation, magnification, x_reflection),
                x_reflection ? rotation - input_direction : input_direction + rotation, round_to_int64(radius), spec,
                extended, inverted != x_reflection, grid);
    return result;
}

// A half turn keeps the axis, so the snapping steps stay valid. It also flips the local y axis;
// toggling the flag cancels that, and without it the offsets of an asymmetric spec would land on
// the other side.
std::shared_ptr<Port> Port::reversed() const {
    auto result = std::make_shared<Port>(*this);
    result->input_direction += 180.0;
    result->inverted = !result->inverted;
    return result;
}

std::shared_ptr<Port> Port::copy(const std::shared_ptr<Port>& source, DeepCopyMap& memo) {
    return memo.copy(source, [&memo](const Port& port) {
        std::shared_ptr<PortSpec> spec = port.spec ? PortSpec::copy(port.spec, memo) : nullptr;
        auto result = std::make_shared<Port>(port.center, port.input_direction, port.bend_radius, std::move(spec),
                                             port.extended, port.inverted, memo.settings.grid);
        // The constructor takes no properties, so they are carried over separately.
        result->copy_properties(port);
        return result;
    });
}

std::shared_ptr<Terminal> Port::terminal(const std::string& name) const {
    if (!spec) return nullptr;
    auto found = spec->path_profiles.find(name);
    return found == spec->path_profiles.end() ? nullptr : profile_terminal(*this, found->second);
}

std::map<std::string, std::shared_ptr<Terminal>> Port::terminals() const {
    std::map<std::string, std::shared_ptr<Terminal>> result;
    if (!spec || !spec->has_named_profiles()) return result;
    // The end hint saves a search when keys arrive in ascending order; a wrong hint would only
    // cost time.
    for (const auto& [key, profile] : spec->path_profiles) result.emplace_hint(result.end(), key, profile_terminal(*this, profile));
    return result;
}

std::vector<std::pair<Layer, std::shared_ptr<Path>>> Port::extension_paths(int64_t length, int64_t grid,
                                                                            ErrorHandler& error) const {
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> result;
    if (!spec) return result;
    const double theta = input_direction;
    // For direction 100, quarter is 1 and off_axis is 10 degrees.
    const double quarter = std::round(theta / 90.0);
    const double off_axis = std::fabs(quarter * 90.0 - theta);
    const double radians = theta / 180.0 * pi;
    // At 90 degrees the cosine comes out near 6e-17 instead of 0; rounding the product gives an x
    // offset of 0 for ordinary lengths, so the path stays on its axis.
    const Point end{center[0] + round_to_int64(static_cast<double>(length) * std::cos(radians)),
                    center[1] + round_to_int64(static_cast<double>(length) * std::sin(radians))};
    // Outward paths of an asymmetric spec see it mirrored.
    const int64_t sign = (!spec->is_symmetric() && inverted != (length < 0)) ? -1 : 1;
    const int64_t half = grid / 2;
    const Point start{snap(center[0], half), snap(center[1], half)};
    result.reserve(spec->path_profiles.size());
    // The cap is counted in path widths: grid 10 and width 500 give 0.02. Testing for a positive
    // width also keeps the division defined.
    for (const auto& [key, profile] : spec->path_profiles) {
        // An off-axis path starts a grid unit early, so that its snapped end
        // leaves no gap at the port.
        const double cap =
            off_axis >= 1e-16 && profile.width > 0 ? static_cast<double>(grid) / static_cast<double>(profile.width) : 0.0;
        // The offset is negated when exactly one of inverted and a negative length holds: an
        // asymmetric spec on a port that is not inverted keeps its offsets for length 100 and
        // mirrors them for -100.
        auto path = std::make_shared<Path>(start, profile.width, sign * profile.offset, Vec2{cap, 0.0},
                                           std::array<bool, 2>{false, false}, false, grid);
        path->set_end_position(start);
        // The loop does not stop on an error, so the caller has to look at `error` before relying
        // on the paths.
        path->segment_to(end, false, false, 0, -1.0, 10000, nullptr, nullptr, error);
        result.emplace_back(profile.layer, std::move(path));
    }
    return result;
}

AxisAlignedProperties Port::axis_aligned_properties() const {
    AxisAlignedProperties result;
    const int64_t lo = spec ? spec->limits[0] : 0;
    const int64_t hi = spec ? spec->limits[1] : 0;
    const int64_t width = spec ? spec->width : 0;
    result.center = {center[0], center[1], (lo + hi + 1) / 2};
    const double radians = input_direction / 180.0 * pi;
    const double s = std::sin(radians), c = std::cos(radians);
    // The margin sends 45 degrees to the x axis whatever the last bits of sine and cosine are.
    result.axis = std::fabs(c) + 1e-8 < std::fabs(s) ? 1 : 0;
    const double along = result.axis == 0 ? c : s;
    result.direction = along > 0 ? '+' : '-';
    // The signed tilt from the nearest half axis: direction 100 is nearest +y and gives 10, and
    // 190 is nearest -x and gives 190 - 180 = 10.
    double alpha = input_direction - 90.0 * static_cast<double>(result.axis + (result.direction == '-' ? 2 : 0));
    // Into (-180, 180] from above, [-180, 180) from below, in one exact step:
    // stepping by 360 never ends once a step is below the spacing of doubles.
    if (alpha > 180.0 || alpha < -180.0) {
        alpha = std::fmod(alpha, 360.0);
        if (alpha > 180.0)
            alpha -= 360.0;
        else if (alpha < -180.0)
            alpha += 360.0;
    }
    // An axis-aligned plane must be wider to span a tilted port: width 500 at a tilt of 10 gives
    // 508. The tilt stays within about 45 degrees, so the cosine does not come near 0.
    const int64_t across = round_to_int64(static_cast<double>(width) / std::cos(alpha / 180.0 * pi));
    result.size = {0, 0, hi >= lo ? hi - lo : lo - hi};
    result.size[result.axis == 0 ? 1 : 0] = across;
    result.theta = std::fabs(alpha);
    // For a '+' direction, a positive tilt leans from x toward +y, giving 0, or from y toward -x,
    // giving 180; a negative tilt swaps the two.
    result.phi = (result.axis == 0) != (alpha >= 0) ? 180.0 : 0.0;
    return result;
}

bool Port::operator==(const Port& other) const {
    if (this == &other) return true;
    if (center != other.center || bend_radius != other.bend_radius || extended != other.extended ||
        inverted != other.inverted || !same_direction(input_direction, other.input_direction))
        return false;
    // Two ports without a spec are equal; otherwise the specs are compared by content, not by
    // address.
    if (!spec || !other.spec) return !spec && !other.spec;
    return *spec == *other.spec;
}

// Both specs must be non-null, which the callers check first. With fitting flags the specs are
// compared as they stand. Otherwise a symmetric spec may still match directly, and the last
// attempt is against the other's inverted spec.
bool Port::profiles_fit(const Port& other, bool flags_fit) const {
    if ((flags_fit || spec->is_symmetric()) && spec->profile_matches(*other.spec)) return true;
    if (flags_fit) return false;
    return spec->profile_matches(*other.spec->inverted());
}

bool Port::matches(const Port& other) const {
    if (this != &other && center != other.center) return false;
    if (!spec || !other.spec || is_electrical() != other.is_electrical()) return false;
    if (!same_direction(input_direction, other.input_direction)) return false;
    return profiles_fit(other, inverted == other.inverted);
}

bool Port::is_connected_to(const Port& other) const {
    if (this != &other && center != other.center) return false;
    if (!spec || !other.spec || is_electrical() != other.is_electrical()) return false;
    // Directions 0 and 180 face each other, since 0 - 180 = -180 equals 180 modulo 360.
    if (!same_direction(input_direction - 180.0, other.input_direction)) return false;
    // Facing ports have opposite local y axes, so different flags put the offsets on the same
    // side, as reversed does.
    return profiles_fit(other, inverted != other.inverted);
}

// Applies the flag rule of is_connected_to without looking at place or direction.
bool Port::can_connect_to(const Port& other) const {
    if (!spec || !other.spec || is_electrical() != other.is_electrical()) return false;
    if (inverted != other.inverted) return spec->profile_matches(*other.spec);
    return spec->profile_matches(*other.spec->inverted());
}

// After a false return the key is half written and the spec already has its table entry, so
// neither can be used further. Directions enter bit for bit: 0 and 360 are equal to operator== but
// give different keys.
bool Port::append_content_key(std::string& key, ContentKeyTable& table) const {
    key.push_back(static_cast<char>(type_id()));
    append_raw<int64_t>(key, center[0]);
    append_raw<int64_t>(key, center[1]);
    append_raw<double>(key, input_direction);
    append_raw<int64_t>(key, bend_radius);
    key.push_back(static_cast<char>(extended));
    key.push_back(static_cast<char>(inverted));
    key.push_back(static_cast<char>(spec ? 1 : 0));
    if (!spec) return true;
    // The index is the table size before insertion, so entries count up from 0. The table is keyed
    // by address, so a spec must stay alive as long as the table is in use.
    auto [entry, first] = table.emplace(spec.get(), static_cast<uint64_t>(table.size()));
    append_raw<uint64_t>(key, entry->second);
    if (!first) return true;
    ErrorHandler local;
    const std::string bytes = qlf_content_bytes(spec, false, false, local);
    if (local.has_error()) return false;
    // The length marks where the spec's bytes end, so data appended later cannot be taken for part
    // of them.
    append_raw<uint64_t>(key, static_cast<uint64_t>(bytes.size()));
    key += bytes;
    return true;
}

std::string Port::str(bool repr) const {
    TextStream out;
    if (repr) {
        out << "Port(center=(" << user(center[0]) << ", " << user(center[1]) << "), input_direction=" << input_direction
            << ", spec=" << (spec ? spec->str(true) : std::string("None")) << ", extended=" << (extended ? "True" : "False")
            << ", inverted=" << (inverted ? "True" : "False") << ", bend_radius=" << user(bend_radius) << ')';
    } else {
        out << "Port at (" << user(center[0]) << ", " << user(center[1]) << ") at " << input_direction
            << " deg with spec \"" << (spec ? spec->description : std::string()) << '"';
    }
    return out.str();
}

std::string Port::to_svg(const std::string& name, bool own, const PortSvgSettings& display) const {
    if (own ? !display.ports : !display.reference_ports) return {};
    TextStream out;
    out << std::fixed << std::setprecision(6);
    const double x = user(center[0]), y = user(center[1]);
    const double h = user(spec ? spec->width : 0) * 0.5;
    out << "<g transform=\"translate(" << x << ' ' << y << ") rotate(" << input_direction << ")\">";
    if (own) {
        out << "<path class=\"port\" d=\"M 0," << -h << " V " << h << "\" /><use href=\"#port-symbol\" />";
        // The sign of the radius picks the end of the port line, +h or -h in the rotated frame.
        if (bend_radius != 0)
            out << "<g transform=\"translate(0 " << (bend_radius > 0 ? h : -h)
                << ")\"><use href=\"#port-bend-symbol\" /></g>";
        out << "</g>";
    } else {
        out << "<use href=\"#ref-port-symbol\" /></g>";
    }
    if (name.empty() || !(own ? display.port_names : display.reference_port_names)) return out.str();
    const double q = std::fabs(display.label_scaling);
    const bool scaled = !(q == 1.0);
    if (scaled) out << "<g transform=\"scale(" << q << ")\">";
    // The quadrant of the direction, its remainder taking the dividend's sign.
    int k = static_cast<int>(std::fmod(std::trunc(input_direction / 90.0), 4.0));
    // Truncation sends -30 to 0, which becomes 3, the quadrant of 330; -100 gives -1 and becomes
    // 2, as 260 does.
    if (input_direction < 0) k += 3;
    static const char* const anchors[] = {
        "text-anchor=\"start\" dominant-baseline=\"text-after-edge\"",
        "text-anchor=\"end\" dominant-baseline=\"text-after-edge\"",
        "text-anchor=\"end\" dominant-baseline=\"text-before-edge\"",
        "text-anchor=\"start\" dominant-baseline=\"text-before-edge\"",
    };
    // The rotated group is closed by now, so the text does not turn with the port.
    out << "<text class=\"label\" " << anchors[((k % 4) + 4) % 4] << " x=\"" << x << "\" y=\"" << -y << "\">";
    write_xml_escaped(out, name);
    out << "</text>";
    if (scaled) out << "</g>";
    return out.str();
}

}  // namespace zelk
