#pragma once
// Route components and routers for the optical router's tests: a path
// waveguide spec, 90-degree and 45-degree bends drawn as paths, a
// cross-shaped crossing and S bends made on request, all in database units.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "geometry/Rectangle.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

namespace zelk::routing_test {

inline const Settings settings;
inline constexpr Layer core_layer{1, 0};
inline constexpr int64_t um = 100000;

inline std::shared_ptr<PortSpec> waveguide_spec(int64_t width = um / 2, Layer layer = core_layer) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = 4 * width;
    spec->set_limits(-um, um);
    spec->path_profiles.emplace("core", PathProfile{width, 0, layer});
    return spec;
}

inline std::shared_ptr<Port> port(Point center, double direction, const std::shared_ptr<PortSpec>& spec,
                                  bool inverted = false) {
    return std::make_shared<Port>(center, direction, 0, spec, true, inverted, settings.grid);
}

inline std::shared_ptr<Path> path_from(Point origin, int64_t width) {
    return std::make_shared<Path>(origin, width, 0, Vec2{0, 0}, std::array<bool, 2>{false, false}, true,
                                  settings.grid);
}

// A left-turning 90-degree bend of `radius`: enters at (0, 0) heading east,
// leaves at (radius, radius) heading north. Port names "a" (in), "b" (out).
inline std::shared_ptr<Component> bend90(int64_t radius, const std::shared_ptr<PortSpec>& spec = waveguide_spec(),
                                         Layer layer = core_layer) {
    auto c = std::make_shared<Component>("bend90", nullptr);
    auto p = path_from({0, 0}, spec->path_profiles.begin()->second.width);
    ErrorHandler error;
    p->turn(radius, 0, 1000, nullptr, nullptr, 90, 0.0, settings, error);
    c->structures[layer].push_back(p);
    c->ports["a"] = port({0, 0}, 0, spec);
    c->ports["b"] = port({radius, radius}, 270, spec);
    return c;
}

// A left-turning 45-degree bend: enters at (0, 0) heading east, leaves
// heading north-east at the end of a 45-degree arc of `radius`.
inline std::shared_ptr<Component> bend45(int64_t radius, const std::shared_ptr<PortSpec>& spec = waveguide_spec(),
                                         Layer layer = core_layer) {
    auto c = std::make_shared<Component>("bend45", nullptr);
    auto p = path_from({0, 0}, spec->path_profiles.begin()->second.width);
    ErrorHandler error;
    p->turn(radius, 0, 1000, nullptr, nullptr, 45, 0.0, settings, error);
    c->structures[layer].push_back(p);
    c->ports["a"] = port({0, 0}, 0, spec);
    c->ports["b"] = port(p->end_position(), 225, spec);
    return c;
}

// Two crossed arms of half length `arm`, centred on (cx, cy); ports "w",
// "e", "s", "n".
inline std::shared_ptr<Component> crossing(int64_t arm, const std::shared_ptr<PortSpec>& spec = waveguide_spec(),
                                           Point centre = {0, 0}, Layer layer = core_layer) {
    auto c = std::make_shared<Component>("crossing", nullptr);
    const int64_t w = spec->path_profiles.begin()->second.width;
    c->structures[layer].push_back(std::make_shared<Rectangle>(centre, Point{2 * arm, w}, 0));
    c->structures[layer].push_back(std::make_shared<Rectangle>(centre, Point{w, 2 * arm}, 0));
    c->ports["w"] = port({centre[0] - arm, centre[1]}, 0, spec);
    c->ports["e"] = port({centre[0] + arm, centre[1]}, 180, spec);
    c->ports["s"] = port({centre[0], centre[1] - arm}, 90, spec);
    c->ports["n"] = port({centre[0], centre[1] + arm}, 270, spec);
    return c;
}

// An S bend of `length` shifting by `offset` to the left: ports "in" at (0,
// 0) facing west and "out" at (length, offset).
inline std::shared_ptr<Component> s_bend(int64_t length, int64_t offset,
                                         const std::shared_ptr<PortSpec>& spec = waveguide_spec(),
                                         Layer layer = core_layer) {
    auto c = std::make_shared<Component>("s_bend", nullptr);
    auto p = path_from({0, 0}, spec->path_profiles.begin()->second.width);
    ErrorHandler error;
    p->s_bend({length, offset}, false, Vec2{1, 0}, 0, 0.0, 1000, nullptr, nullptr, settings, error);
    c->structures[layer].push_back(p);
    c->ports["in"] = port({0, 0}, 0, spec);
    c->ports["out"] = port({length, offset}, 180, spec);
    return c;
}

// S bends by lateral offset, as long as two radii (longer for small
// offsets is not needed here); counts its calls by offset.
struct SBendSupply {
    int64_t radius;
    std::shared_ptr<PortSpec> spec = waveguide_spec();
    std::map<int64_t, int> calls;

    SBendSource source() {
        return [this](int64_t offset) {
            ++calls[offset];
            return s_bend(2 * radius, offset, spec);
        };
    }
};

inline SBendFactory s_bend_factory(const std::shared_ptr<PortSpec>& spec = waveguide_spec()) {
    return [spec](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        return s_bend(length, offset, spec);
    };
}

// Router settings with room for the cases of the tests.
struct RouterSetup {
    std::shared_ptr<Component> bend = bend90(5 * um);
    std::shared_ptr<Component> bend45_component;
    std::shared_ptr<Component> crossing_component;
    SBendSource s_bend_source;
    double length_cost = 1;
    double bend90_cost = 10;
    double bend45_cost = 5;
    double crossing_cost = 20;
    double proximity_cost = 0;
    int64_t proximity_radius = 0;
    double crossing_proximity_cost = 0;
    int64_t grid_size = um;
    int64_t max_iterations = 1000000;
    std::vector<Layer> collision_layers;
    int64_t collision_offset = 0;
    int64_t bounds_margin = -1;
    bool allow_s_bends = false;
    Settings config = settings;

    std::unique_ptr<OpticalRouter> make(ErrorHandler& error) const {
        return std::make_unique<OpticalRouter>(bend, bend45_component, crossing_component, s_bend_source, length_cost,
                                               bend90_cost, bend45_cost, crossing_cost, proximity_cost,
                                               proximity_radius, crossing_proximity_cost, grid_size, max_iterations,
                                               collision_layers, collision_offset, bounds_margin, allow_s_bends,
                                               config, error);
    }
};

// A port at a grid point, with the route leaving it in `travel` degrees.
inline Port leaving(int64_t x, int64_t y, double travel, const std::shared_ptr<PortSpec>& spec = waveguide_spec()) {
    return Port({x, y}, travel + 180, 0, spec, true, false, settings.grid);
}
// A port at a grid point that the route enters travelling in `travel`
// degrees.
inline Port arriving(int64_t x, int64_t y, double travel, const std::shared_ptr<PortSpec>& spec = waveguide_spec()) {
    return Port({x, y}, travel, 0, spec, true, false, settings.grid);
}

}  // namespace zelk::routing_test
