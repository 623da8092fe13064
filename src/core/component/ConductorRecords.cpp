/*
 * Turns structures into polygons in root coordinates and stores them as conductor pieces or
 * terminal probes. Both append functions take the same path: convert the structure or fetch its
 * memoized polygon, map it through the placement chain in the walk state, then record bounds and a
 * box flag for later contact tests. The chain must already describe the visited level when they
 * are called. Memoized polygons stay in the structure's own coordinates, so one entry serves every
 * placement.
 */
#include "component/ConductorRecords.hpp"

#include <cmath>

#include "geometry/Structure.hpp"

namespace zelk {

bool operator<(const ExtractedTerminal& a, const ExtractedTerminal& b) {
    // Plus one, wrapping: the boundary's all-ones ordinal comes first.
    if (a.reference_ordinal != b.reference_ordinal) return a.reference_ordinal + 1 < b.reference_ordinal + 1;
    // Repetition ranks before the names, so the terminals of one placed instance stay next to each
    // other.
    if (a.repetition != b.repetition) return a.repetition < b.repetition;
    if (const int c = a.terminal.compare(b.terminal); c != 0) return c < 0;
    return a.port < b.port;
}

namespace {

// Needs a non-zero grid. Negative coordinates work, since a remainder is only compared with zero,
// and an empty contour passes.
bool contour_on_grid(const Contour& contour, int64_t grid) {
    for (const Point& p : contour)
        if (p[0] % grid != 0 || p[1] % grid != 0) return false;
    return true;
}

}  // namespace

bool cached_structure_polygon(const Structure& structure, ConnectivityWalkState& state, bool use_cache,
                              CachedPolygon& out, ErrorHandler& error) {
    if (use_cache) {
        if (auto found = state.polygons.find(&structure); found != state.polygons.end()) {
            out = found->second;
            return true;
        }
    }
    Polygon polygon = structure.to_polygon(state.settings, error);
    if (error.has_error()) return false;
    const int64_t grid = state.settings.grid;
    out.has_area = !polygon.area().is_zero();
    // The grid test comes first because it guards the division in contour_on_grid.
    out.on_grid = grid > 0 && contour_on_grid(polygon.vertices(), grid);
    if (out.on_grid)
        for (const Contour& hole : polygon.holes())
            if (!contour_on_grid(hole, grid)) {
                out.on_grid = false;
                break;
            }
    out.polygon = std::move(polygon);
    // Stores a copy, because the caller transforms its own polygon in place. The key is an
    // address, so structures must stay alive and unchanged while the state is in use.
    if (use_cache) state.polygons.try_emplace(&structure, out);
    return true;
}

void apply_transform_chain(const std::vector<PlacementTransform>& chain, bool on_grid, const Settings& settings,
                           Polygon& polygon, ErrorHandler& error) {
    if (chain.empty()) return;
    if (on_grid && settings.grid > 0) {
        // Accumulates p -> t + R M p from the root inwards. Two entries of translation (100, 0)
        // and (10, 0), each turned by 90 degrees, give t = (100, 0) with one turn, then (100, 10)
        // with two turns: a single move with 180 degrees.
        int64_t tx = 0, ty = 0, turns = 0;
        bool reflected = false, folded = true;
        for (const PlacementTransform& entry : chain) {
            const double g = std::llround(entry.rotation / 90.0);
            const bool qualifies = entry.scaling == 1.0 && std::fabs(entry.rotation - g * 90.0) <= 1e-16 &&
                                   entry.translation[0] % settings.grid == 0 &&
                                   entry.translation[1] % settings.grid == 0;
            // One entry that does not fit abandons the fold. The polygon is still untouched here,
            // so the stepwise path below starts from the original.
            if (!qualifies) {
                folded = false;
                break;
            }
            int64_t hx = entry.translation[0], hy = entry.translation[1];
            int64_t quarter = static_cast<int64_t>(g);
            // A reflection further out negates y and reverses the sense of rotation for everything
            // inside it.
            if (reflected) {
                hy = -hy;
                quarter = -quarter;
            }
            // Rotates the inner translation by the turns so far. The double remainder brings
            // negative counts into range: -1 becomes 3.
            switch (((turns % 4) + 4) % 4) {
                case 0: tx += hx, ty += hy; break;
                case 1: tx -= hy, ty += hx; break;
                case 2: tx -= hx, ty -= hy; break;
                default: tx += hy, ty -= hx; break;
            }
            reflected = reflected != entry.x_reflection;
            turns += quarter;
        }
        if (folded) {
            polygon.transform({tx, ty}, static_cast<double>(((turns % 4) + 4) % 4) * 90.0, 1.0, reflected, settings,
                              error);
            return;
        }
    }
    // The chain is stored root first, but the innermost placement has to act on the polygon first.
    for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry)
        polygon.transform(entry->translation, entry->rotation, entry->scaling, entry->x_reflection, settings, error);
}

bool is_box_polygon(const Polygon& polygon, const Bounds& bounds) {
    if (!polygon.holes().empty() || polygon.vertices().size() != 4) return false;
    unsigned corners = 0;
    for (const Point& p : polygon.vertices()) {
        const bool low_x = p[0] == bounds.min[0], low_y = p[1] == bounds.min[1];
        if (!low_x && p[0] != bounds.max[0]) return false;
        if (!low_y && p[1] != bounds.max[1]) return false;
        // Each corner owns one bit, so 15 needs four different corners. A repeated vertex leaves a
        // bit unset, and bounds of zero width or height can never fill all four.
        corners |= 1u << ((low_x ? 1 : 0) + (low_y ? 2 : 0));
    }
    return corners == 15u;
}

void append_conductor_shape(const Layer& layer, const Structure& structure, ConnectivityWalkState& state,
                            std::vector<ConductorPiece>& out, ErrorHandler& error) {
    CachedPolygon cached;
    // The root is visited once: only placed structures can repeat.
    const bool repeats = !state.transforms.empty();
    // A zero-area structure adds no piece and records no error.
    if (!cached_structure_polygon(structure, state, repeats, cached, error) || !cached.has_area) return;
    apply_transform_chain(state.transforms, cached.on_grid, state.settings, cached.polygon, error);
    if (error.has_error()) return;
    ConductorPiece& piece = out.emplace_back();
    piece.layer = layer;
    piece.bounds = cached.polygon.bounds();
    piece.is_box = is_box_polygon(cached.polygon, piece.bounds);
    piece.polygon = std::move(cached.polygon);
}

void append_terminal_shape(const Layer& layer, const Structure& structure, ExtractedTerminal member,
                           ConnectivityWalkState& state, bool use_cache, std::vector<TerminalProbe>& out,
                           ErrorHandler& error) {
    CachedPolygon cached;
    if (!cached_structure_polygon(structure, state, use_cache && !state.transforms.empty(), cached, error)) return;
    apply_transform_chain(state.transforms, cached.on_grid, state.settings, cached.polygon, error);
    if (error.has_error()) return;
    TerminalProbe& probe = out.emplace_back();
    probe.layer = layer;
    probe.bounds = cached.polygon.bounds();
    probe.is_box = cached.has_area && is_box_polygon(cached.polygon, probe.bounds);
    probe.is_point = !cached.has_area;
    // Summed wide: bounds near the ends of the range must not overflow.
    auto middle = [](int64_t a, int64_t b) { return static_cast<int64_t>((__int128{a} + b) / 2); };
    // Halving truncates toward zero: 0 and 5 give 2, -5 and 0 give -2.
    probe.center = {middle(probe.bounds.min[0], probe.bounds.max[0]), middle(probe.bounds.min[1], probe.bounds.max[1])};
    probe.member = std::move(member);
    probe.polygon = std::move(cached.polygon);
}

}  // namespace zelk
