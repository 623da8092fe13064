#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class Structure;

// A net member: a terminal of the root (reference_ordinal -1) or of one
// instance of the root's reference at that index. `port` names the port whose
// profile terminal this is, empty for a terminal of the terminal map.
struct ExtractedTerminal {
    int64_t reference_ordinal = -1;
    std::string terminal;
    int64_t repetition = 0;
    std::string port;

    bool operator==(const ExtractedTerminal&) const = default;
};

// The root's own terminals first, then by reference, instance and names.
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

// A copy of one conductor piece, as reported per net.
struct ConductorShape {
    Layer layer;
    Polygon polygon;
};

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
