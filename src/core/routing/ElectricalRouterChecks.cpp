// The metal of routes, their collisions with obstacles, the separation check
// between nets of different groups and the grouping of nets by own metal.
// Pairs are found through boxes swept by their minimum x; the exact
// computation runs only on pairs whose boxes meet.
#include <algorithm>
#include <numeric>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Intersects.hpp"
#include "geometry/Offset.hpp"
#include "path/Path.hpp"
#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

// Lowest corner above the highest, so widening it by a first box yields exactly that box. It also
// stands for a list without polygons.
constexpr Bounds empty_box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};

void widen(Bounds& box, const Bounds& other) {
    box.min[0] = std::min(box.min[0], other.min[0]);
    box.min[1] = std::min(box.min[1], other.min[1]);
    box.max[0] = std::max(box.max[0], other.max[0]);
    box.max[1] = std::max(box.max[1], other.max[1]);
}

Bounds list_box(const std::vector<Polygon>& polygons) {
    Bounds box = empty_box;
    for (const Polygon& p : polygons) widen(box, bounding_box(p.vertices()));
    return box;
}

// Testing x is enough, because empty_box is inverted on both axes.
bool is_empty_box(const Bounds& box) { return box.min[0] > box.max[0]; }

// The outline of one point list at `width`: flat ends, corners joined with
// a limit of 1.1.
Polygon draw_points(const std::vector<Point>& points, int64_t width, const Settings& settings, ErrorHandler& error) {
    // The start is snapped to half the grid while later points are passed on as they are: on grid
    // 10, x = 13 becomes 15. A grid of 1 halves to 0, hence the lower limit of 1. The list must
    // hold at least one point.
    const int64_t half_grid = std::max<int64_t>(settings.grid / 2, 1);
    const Point origin{round_to_grid(points[0][0], half_grid), round_to_grid(points[0][1], half_grid)};
    Path path(origin, width, 0, Vec2{0, 0}, std::array<bool, 2>{false, false}, true, settings.grid);
    for (size_t i = 1; i < points.size(); ++i) {
        // The first failing segment ends the drawing with an empty polygon, so the caller has to
        // look at the error before using the result.
        path.segment_to(points[i], false, false, 0, 1.1, 10000, {}, {}, error);
        if (error.has_error()) return {};
    }
    return path.to_polygon(settings, error);
}

}  // namespace

std::vector<std::vector<Polygon>> ElectricalRouter::route_polygons(const ElectricalRouteResult& route,
                                                                   ErrorHandler& error) const {
    const size_t layers = mesh->rules.size();
    std::vector<std::vector<Polygon>> result(layers);
    for (size_t i = 0; i < route.paths.size() && i < route.path_layers.size(); ++i) {
        const uint64_t layer = uint64_t(route.path_layers[i]);
        // A path of one point has no outline, and a negative layer turns into a huge index; both
        // are skipped without an error.
        if (route.paths[i].size() < 2 || layer >= layers) continue;
        // Each path gets its own handler. With a shared one, an earlier failure would still be set
        // and the paths drawn after it would be dropped as well.
        ErrorHandler local;
        Polygon outline = draw_points(route.paths[i], mesh->rules[layer].width, settings, local);
        if (local.has_error()) {
            error.error(local.message);
            continue;
        }
        result[layer].push_back(std::move(outline));
    }
    // Vias are metal on every layer of their metal set.
    for (const ViaPlacement& placed : route.vias) {
        if (placed.via < 0 || size_t(placed.via) >= vias.size()) continue;
        const ViaSpec& via = vias[size_t(placed.via)];
        // The metal set has 32 bits, and shifting by 32 or more is undefined, so the loop stops
        // there. A set of binary 101 puts footprints on layers 0 and 2.
        for (size_t layer = 0; layer < layers && layer < 32; ++layer) {
            if (!((via.metal >> layer) & 1u)) continue;
            ErrorHandler local;
            Polygon footprint = box_polygon(via.footprint(placed.position), settings, local);
            if (!local.has_error() && !footprint.vertices().empty()) result[layer].push_back(std::move(footprint));
        }
    }
    return result;
}

std::vector<Polygon> ElectricalRouter::route_collisions(const ElectricalRouteResult& route, uint64_t id,
                                                        ErrorHandler& error) const {
    // Each piece of metal is first tested whole. Only if that finds something is the own metal cut
    // away and the test repeated, which spares the extra booleans for pieces that are clear.
    std::vector<Polygon> regions;
    const std::vector<std::vector<Polygon>> metal = route_polygons(route, error);
    if (error.has_error()) return {};
    std::vector<int32_t> near;
    for (size_t layer = 0; layer < metal.size(); ++layer) {
        const int64_t w = mesh->rules[layer].width, s = mesh->rules[layer].spacing;
        for (const Polygon& outline : metal[layer]) {
            Bounds search = bounding_box(outline.vertices());
            // The box must reach at least the spacing beyond the outline, or obstacles touched by
            // the grown outline would be missed; the width is added on top. Width 4 and spacing 6
            // turn 0..100 into -10..110.
            search = Bounds{{search.min[0] - w - s, search.min[1] - w - s}, {search.max[0] + w + s, search.max[1] + w + s}};
            mesh->boxes_near(layer, search, near);
            std::vector<Polygon> obstacles;
            for (int32_t k : near)
                if (boxes_overlap(mesh->obstacle_boxes[layer][size_t(k)], search))
                    obstacles.push_back(mesh->obstacles[layer][size_t(k)]);
            if (obstacles.empty()) continue;
            std::vector<Polygon> found = boolean_polygons(offset_polygons({outline}, s, false, settings), obstacles,
                                                          boolean_intersection, settings.grid);
            // No own metal may have been collected for this layer, in which case the first finding
            // stands.
            if (!found.empty() && layer < own_metal.size()) {
                std::vector<Polygon> own;
                for (size_t k = 0; k < own_metal[layer].size(); ++k)
                    if (own_metal_owners[layer][k] == id && boxes_overlap(own_metal_boxes[layer][k], search))
                        own.push_back(own_metal[layer][k]);
                if (!own.empty()) {
                    // The own metal is cut away before growing, so a part of the route outside its
                    // pad still keeps the full spacing. Growing first and cutting afterwards would
                    // also excuse obstacles too near to that part. Nothing left means the piece
                    // lies wholly on own metal and collides with nothing.
                    const std::vector<Polygon> rest =
                        boolean_polygons({outline}, own, boolean_difference, settings.grid);
                    found = rest.empty() ? std::vector<Polygon>{}
                                         : boolean_polygons(offset_polygons(rest, s, false, settings), obstacles,
                                                            boolean_intersection, settings.grid);
                }
            }
            // Regions are gathered piece by piece without merging, so an obstacle near both a path
            // and its via can appear more than once.
            regions.insert(regions.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }
    return regions;
}

bool ElectricalRouter::check_clearances(const std::vector<ElectricalNet>& nets,
                                        const std::vector<ElectricalRouteResult>& routes, ErrorHandler& error,
                                        std::vector<std::vector<std::vector<Polygon>>>& metal,
                                        std::vector<RouteConflict>& conflicts) const {
    conflicts.clear();
    metal.assign(nets.size(), {});
    const size_t layers = mesh->rules.size();
    const size_t n = nets.size();
    // Two views of each net: net_metal is everything others must stay away from, route and own
    // metal, while keep_out is only the route off its own metal, grown by the spacing.
    std::vector<std::vector<std::vector<Polygon>>> net_metal(n), keep_out(n);
    std::vector<std::vector<Bounds>> metal_box(n), keep_box(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<std::vector<Polygon>> r = route_polygons(routes[i], error);
        if (error.has_error()) return false;
        // The caller gets the route's polygons alone; the own metal is added to the second copy
        // only.
        metal[i] = r;
        net_metal[i] = r;
        for (const auto& [layer, polygon] : nets[i].own_metal)
            if (layer >= 0 && uint64_t(layer) < layers) net_metal[i][size_t(layer)].push_back(polygon);
        metal_box[i].assign(layers, empty_box);
        keep_box[i].assign(layers, empty_box);
        keep_out[i].assign(layers, {});
        // Own metal is looked up by group number, so a route lying on the metal of another net of
        // its group is treated as on its own. Without a group number the net's index is used.
        const uint64_t id = i < net_ids.size() ? net_ids[i] : i;
        for (size_t l = 0; l < layers; ++l) {
            metal_box[i][l] = list_box(net_metal[i][l]);
            // A net without a route on the layer gets no keep-out there, but its own metal is
            // already in net_metal and can still be hit by others.
            if (r[l].empty()) continue;
            const Bounds q = list_box(r[l]);
            std::vector<Polygon> own;
            if (l < own_metal.size())
                for (size_t k = 0; k < own_metal[l].size(); ++k)
                    if (own_metal_owners[l][k] == id && boxes_overlap(own_metal_boxes[l][k], q))
                        own.push_back(own_metal[l][k]);
            // Pads may stand closer together than the spacing, so the part of a route that lies on
            // them claims no room of its own.
            std::vector<Polygon> rest = own.empty() ? r[l] : boolean_polygons(r[l], own, boolean_difference, settings.grid);
            if (rest.empty()) continue;
            keep_out[i][l] = offset_polygons(rest, mesh->rules[l].spacing, false, settings);
            keep_box[i][l] = list_box(keep_out[i][l]);
        }
    }
    // Candidate pairs: nets whose keep-out or metal boxes meet on a layer.
    struct Entry {
        Bounds box;
        size_t net;
        size_t layer;
    };
    std::vector<Entry> entries;
    for (size_t i = 0; i < n; ++i)
        for (size_t l = 0; l < layers; ++l) {
            // One box covers both views, since a pair matters as soon as either net's keep-out
            // reaches the other's metal.
            Bounds box = metal_box[i][l];
            if (!is_empty_box(keep_box[i][l])) widen(box, keep_box[i][l]);
            if (!is_empty_box(box)) entries.push_back(Entry{box, i, l});
        }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.box.min[0] < b.box.min[0]; });
    std::vector<std::pair<size_t, size_t>> pairs;
    // Entries are sorted by their lowest x, so once one begins at or beyond the right edge of
    // entry a, no later one can overlap it and the inner loop ends.
    for (size_t a = 0; a < entries.size(); ++a)
        for (size_t b = a + 1; b < entries.size() && entries[b].box.min[0] < entries[a].box.max[0]; ++b) {
            const Entry& ea = entries[a];
            const Entry& eb = entries[b];
            if (ea.layer != eb.layer || ea.net == eb.net || !boxes_overlap(ea.box, eb.box)) continue;
            pairs.push_back({std::min(ea.net, eb.net), std::max(ea.net, eb.net)});
        }
    // A pair can turn up on several layers. Sorting and removing duplicates leaves it once, and
    // puts the conflicts in order of net index whatever order the sweep found them in.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    auto group_of = [&](size_t i) { return i < net_ids.size() ? net_ids[i] : i; };
    // Most pairs of routes near each other keep apart: the boolean, which
    // also places the conflict, runs only where some pieces may meet.
    auto may_meet = [](const std::vector<Polygon>& keep, const std::vector<Polygon>& metal) {
        for (const Polygon& p : keep)
            for (const Polygon& q : metal)
                if (polygon_fills_may_meet(p, q)) return true;
        return false;
    };
    for (const auto& [a, b] : pairs) {
        if (group_of(a) == group_of(b)) continue;
        // Both directions are needed because the two views differ: where the route of b passes too
        // near a pad of a, only the keep-out of b against the metal of a shows it.
        for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
            for (size_t l = 0; l < layers; ++l) {
                if (keep_out[first][l].empty() || net_metal[second][l].empty()) continue;
                if (!boxes_overlap(keep_box[first][l], metal_box[second][l])) continue;
                if (!may_meet(keep_out[first][l], net_metal[second][l])) continue;
                const std::vector<Polygon> x =
                    boolean_polygons(keep_out[first][l], net_metal[second][l], boolean_intersection, settings.grid);
                if (x.empty()) continue;
                // The position is the middle of the box around the first overlapping piece, which
                // for a bent piece may lie outside it. The sum is taken in 128 bits so that large
                // coordinates do not overflow.
                const Bounds box = bounding_box(x[0].vertices());
                conflicts.push_back(RouteConflict{first, second, int64_t((__int128(box.min[0]) + box.max[0]) / 2),
                                                  int64_t((__int128(box.min[1]) + box.max[1]) / 2)});
                // Leaves the layer loop only, so the opposite direction is still examined.
                break;
            }
        }
    }
    return true;
}

std::vector<uint64_t> group_nets_by_own_metal(const std::vector<ElectricalNet>& nets) {
    // A disjoint-set forest in which each net starts as its own root and touching metal merges two
    // trees.
    std::vector<uint64_t> parent(nets.size());
    std::iota(parent.begin(), parent.end(), uint64_t(0));
    std::vector<NetMetalBox> boxes;
    for (size_t i = 0; i < nets.size(); ++i)
        for (const auto& [layer, polygon] : nets[i].own_metal)
            boxes.push_back(NetMetalBox{i, uint64_t(layer), bounding_box(polygon.vertices()), &polygon});
    sort_metal_boxes(boxes);
    for (size_t a = 0; a < boxes.size(); ++a) {
        // The comparison includes equality, so boxes that merely share an edge still reach the
        // exact test. Stopping early relies on the boxes being in order of lowest x.
        for (size_t b = a + 1; b < boxes.size() && boxes[b].box.min[0] <= boxes[a].box.max[0]; ++b) {
            const NetMetalBox& ba = boxes[a];
            const NetMetalBox& bb = boxes[b];
            if (ba.layer != bb.layer || ba.box.min[1] > bb.box.max[1] || bb.box.min[1] > ba.box.max[1]) continue;
            // Nets already joined, directly or through others, need no further polygon test.
            if (disjoint_set_root(parent, ba.net) == disjoint_set_root(parent, bb.net)) continue;
            if (polygons_intersect(*ba.polygon, *bb.polygon)) disjoint_set_union(parent, ba.net, bb.net);
        }
    }
    // Replaces each parent by its root, so that nets of one group hold equal numbers. If net 0
    // touches net 2 and net 2 touches net 3, the result is 0, 1, 0, 0.
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = disjoint_set_root(parent, i);
    return parent;
}

}  // namespace zelk
