#pragma once
#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

class DeepCopyMap;
class Path;
class Terminal;

// A port seen as an axis-aligned source or monitor plane (database units,
// degrees).
struct AxisAlignedProperties {
    std::array<int64_t, 3> center{};
    std::array<int64_t, 3> size{};
    int64_t axis = 0;  // 0: x, 1: y
    double theta = 0.0;
    double phi = 0.0;
    char direction = '+';
};

// What the picture of a component shows of its ports; the bindings fill it
// from the configuration.
struct PortSvgSettings {
    bool ports = true;
    bool port_names = true;
    bool reference_ports = false;
    bool reference_port_names = false;
    double label_scaling = -1.0;
};

// Planar port (type id 20): where a waveguide or a line enters a component.
// The center lies on the design grid: along the port's axis on the full grid,
// across it on half the grid.
class Port : public BaseType {
public:
    // Snaps the center with `grid` (database units, at least 2).
    Port(const Point& center, double input_direction, int64_t bend_radius, std::shared_ptr<PortSpec> spec,
         bool extended, bool inverted, int64_t grid);
    // Shares the port specification, deep-copies the properties; no snapping.
    Port(const Port& other) = default;
    Port(Port&&) noexcept = default;
    Port& operator=(const Port&) = delete;

    // Snapping steps of the center for this direction: {x step, y step}.
    static std::array<int64_t, 2> snap_steps(double input_direction, int64_t grid) noexcept;
    // The nearest multiple of `step` (> 0); exact halves go up.
    static int64_t snap(int64_t value, int64_t step) noexcept;
    void snap_center(int64_t grid) noexcept;

    // In place; the bend radius keeps its magnitude.
    void transform(const Point& translation, bool x_reflection, double rotation, double magnification, int64_t grid);
    // A new port without properties; the bend radius scales.
    Port transformed(const Point& translation, bool x_reflection, double rotation, double magnification,
                     int64_t grid) const;
    // The mating port: same place, facing the other way, inverted toggled.
    std::shared_ptr<Port> reversed() const;
    // The copy of `source` in this deep copy, spec included; snapped with the
    // memo's grid.
    static std::shared_ptr<Port> copy(const std::shared_ptr<Port>& source, DeepCopyMap& memo);

    // The terminal of the profile named `name`: a zero-width segment across
    // the port, as long as the profile is wide, at its offset (negated when
    // inverted). Null when the port specification has no such profile.
    std::shared_ptr<Terminal> terminal(const std::string& name) const;
    // One terminal per named profile, in name order; none for unnamed
    // profiles.
    std::map<std::string, std::shared_ptr<Terminal>> terminals() const;

    // One path per profile, from the center `length` along the input
    // direction (negative: outward).
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> extension_paths(int64_t length, int64_t grid,
                                                                         ErrorHandler& error) const;
    AxisAlignedProperties axis_aligned_properties() const;

    bool is_electrical() const noexcept { return spec && spec->is_electrical(); }
    // Equal centers, bend radii, flags and specs, directions equal modulo 360.
    bool operator==(const Port& other) const;
    // Same place, direction and cross-section (bend radius and extension
    // ignored).
    bool matches(const Port& other) const;
    // Facing each other at the same place with fitting cross-sections.
    bool is_connected_to(const Port& other) const;
    // Whether the cross-sections fit, wherever the ports are.
    bool can_connect_to(const Port& other) const;

    bool append_content_key(std::string& key, ContentKeyTable& table) const override;
    std::string str(bool repr) const override;
    // The SVG fragment of the port named `name`; `own` for a port of the drawn
    // component, false for one of its references.
    std::string to_svg(const std::string& name, bool own, const PortSvgSettings& display) const;

    Point center{};
    double input_direction = 0.0;
    int64_t bend_radius = 0;
    std::shared_ptr<PortSpec> spec;
    bool extended = true;
    bool inverted = false;

private:
    // Whether the cross-sections fit with the other's inverted or not.
    bool profiles_fit(const Port& other, bool flags_fit) const;
};

}  // namespace zelk
