/*
 * Walks a route's references, going down into nested parametric routes, to count its bends or sort
 * them by kind and size, and picks the bend that stands for a group of routes. The count works on
 * pieces chained from port to port and gives 0 when there is no chain; the census reads each
 * reference by itself and needs none. Both recursive walks start at depth 0 and stop contributing
 * past the same nesting limit.
 */
#include "matching/BendCensus.hpp"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "matching/RoutePieces.hpp"
#include "object/ParametricData.hpp"

namespace zelk {

namespace {

// Nesting deeper than this (a placement cycle) counts no further.
constexpr int max_nesting = 64;

bool parametric_route_piece(const Component& component) {
    return !component.references.empty() && component.ports.size() == 2 && component.ports3d.empty() &&
           component.parametric_data && !component.parametric_data->function_name().empty();
}

int32_t count_bends(const Component& route, const Settings& settings, int depth) {
    if (depth > max_nesting) return 0;
    std::vector<RoutePiece> pieces;
    if (!route_pieces(route, pieces, settings)) return 0;
    int64_t count = 0;
    for (const RoutePiece& piece : pieces) {
        if (PieceGeometry(piece).turning()) ++count;
        const Component& placed = *piece.reference->component;
        if (parametric_route_piece(placed)) count += count_bends(placed, settings, depth + 1);
    }
    // The sum is kept in 64 bits and clamped here, so large nested counts stop at INT32_MAX
    // instead of wrapping negative.
    return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
}

std::string bend_key(const PieceGeometry& g) {
    char key[64];
    // An S-bend with dx 10 and dy 1.5 becomes "s_bend_dy1.5". As %g keeps six significant digits,
    // sizes that differ only beyond those share one key.
    std::snprintf(key, sizeof key, g.opposed() ? "s_bend_dy%g" : "bend90_r%g", std::min(g.dx, g.dy));
    return key;
}

void census_of(const Component& route, const Settings& settings, BendCensus& census, int depth) {
    if (depth > max_nesting) return;
    for (const auto& reference : route.references) {
        if (!reference || !reference->component) continue;
        const Component& placed = *reference->component;
        if (!placed.references.empty()) {
            // A two-port component that has references but is no parametric route falls through
            // and is judged as one piece by its ports.
            if (placed.ports.size() != 2) continue;
            if (parametric_route_piece(placed)) {
                BendCensus inner;
                census_of(placed, settings, inner, depth + 1);
                // Merging by key keeps one entry per kind: an outer bend90_r10 count of 1 and an
                // inner count of 2 become 3.
                for (const BendCensusEntry& entry : inner) census_add(census, entry.key, entry.count);
                continue;
            }
        }
        if (placed.ports.size() != 2 || !placed.ports3d.empty()) continue;
        RoutePiece piece;
        auto names = placed.ports.begin();
        // The first two port names in container order serve as entry and exit; a reference whose
        // port cannot be resolved is left out of the census.
        if (!reference_port(*reference, names->first, piece.entry, settings) ||
            !reference_port(*reference, std::next(names)->first, piece.exit, settings))
            continue;
        const PieceGeometry g(piece);
        if (g.displaced()) census_add(census, bend_key(g), 1);
    }
}

}  // namespace

int32_t count_route_bends(const Component& route, const Settings& settings) { return count_bends(route, settings, 0); }

BendCensus route_bend_census(const Component& route, const Settings& settings) {
    BendCensus census;
    census_of(route, settings, census, 0);
    return census;
}

void census_add(BendCensus& census, const std::string& key, int32_t count) {
    for (BendCensusEntry& entry : census)
        if (entry.key == key) {
            entry.count += count;
            return;
        }
    census.push_back({key, count});
}

BendModel reference_bend(const std::vector<std::shared_ptr<Component>>& routes, const RouteMeasure& measure,
                         double index_x, double index_y, double radius, const Settings& settings) {
    for (const auto& route : routes) {
        if (!route) continue;
        std::vector<RoutePiece> pieces;
        if (!route_pieces(*route, pieces, settings)) continue;
        for (const RoutePiece& piece : pieces) {
            const PieceGeometry g(piece);
            if (!g.turning()) continue;
            return BendModel{measure(piece.reference->component), (g.dx + g.dy) / 2, index_x, index_y, -1};
        }
    }
    // With both indices 1 and radius 10 the estimate is 10 * pi / 2, about 15.708.
    return BendModel{(index_x + index_y) / 2 * std::numbers::pi * radius / 2, radius, index_x, index_y, -1};
}

}  // namespace zelk
