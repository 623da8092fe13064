#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/NetlistKeys.hpp"
#include "geometry/Box.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class Structure;

// Net members in extraction order: the root's own terminals (ordinal
// boundary_instance) first, then by reference, instance and names.
bool operator<(const ExtractedTerminal& a, const ExtractedTerminal& b);

// One conductor area, or one device-marker area, in root coordinates.
struct ConductorPiece {
    Layer layer;
    Polygon polygon;
    Bounds bounds{};
    // Exactly its bounding rectangle: contact decided from bounds alone.
    bool is_box = false;
};

// A terminal whose net is wanted, in root coordinates.
struct TerminalProbe {
    Layer layer;
    Polygon polygon;
    Bounds bounds{};
    bool is_box = false;
    // Zero area: tested as the single point `center`.
    bool is_point = false;
    Point center{0, 0};
    ExtractedTerminal member;
};

// A net's conductor pieces carry their layer as the tag: layer number in the
// low word, datatype in the high one.
constexpr uint64_t conductor_tag(const Layer& layer) noexcept {
    return uint64_t{layer.layer} | (uint64_t{layer.datatype} << 32);
}
constexpr Layer tag_layer(uint64_t tag) noexcept {
    return {static_cast<uint32_t>(tag), static_cast<uint32_t>(tag >> 32)};
}

// One level of placement below the root: p -> translation + R M s p.
struct PlacementTransform {
    Point translation{0, 0};
    double rotation = 0;
    double scaling = 1;
    bool x_reflection = false;
};

// A structure converted once per extraction, in its own coordinates.
struct CachedPolygon {
    Polygon polygon;
    // Every vertex divisible by the grid.
    bool on_grid = false;
    bool has_area = false;
};

// What one extraction's walk shares between its levels.
struct ConnectivityWalkState {
    Settings settings;
    std::unordered_set<const Component*> path;
    std::unordered_map<const Structure*, CachedPolygon> polygons;
    // Root first; empty while the root itself is visited.
    std::vector<PlacementTransform> transforms;
    // Placements visited so far, against runaway arrays.
    uint64_t visits = 0;
};

// The structure's polygon and flags, from the memo when `use_cache`; false
// when the conversion records an error.
bool cached_structure_polygon(const Structure& structure, ConnectivityWalkState& state, bool use_cache,
                              CachedPolygon& out, ErrorHandler& error);

// Maps the polygon from the visited level to the root. Grid-aligned
// quarter-turn chains fold into one exact transform.
void apply_transform_chain(const std::vector<PlacementTransform>& chain, bool on_grid, const Settings& settings,
                           Polygon& polygon, ErrorHandler& error);

// No holes and four vertices at the four corners of `bounds`.
bool is_box_polygon(const Polygon& polygon, const Bounds& bounds);

// A conductor piece (or device marker) from a structure of non-zero area.
void append_conductor_shape(const Layer& layer, const Structure& structure, ConnectivityWalkState& state,
                            std::vector<ConductorPiece>& out, ErrorHandler& error);
// A terminal probe; zero-area structures become point probes.
void append_terminal_shape(const Layer& layer, const Structure& structure, ExtractedTerminal member,
                           ConnectivityWalkState& state, bool use_cache, std::vector<TerminalProbe>& out,
                           ErrorHandler& error);

}  // namespace zelk
