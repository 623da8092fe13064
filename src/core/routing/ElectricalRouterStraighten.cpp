// Straightening of finished routes: a window of four points slides along
// each path and is replaced by one corner where the shorter run still keeps
// clear of the obstacles and of the metal of other groups.
#include <algorithm>
#include <set>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Offset.hpp"
#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

// Sorts a segment by which coordinate expression stays constant along it: y for 0, x for 1, x - y
// for 2, x + y for 3, and 4 for a slope that fits none. From (0,0) to (5,-5) gives 3. Two equal
// points give 0, because the y test comes first.
int direction_class(const Point& p, const Point& q) {
    if (p[1] == q[1]) return 0;
    if (p[0] == q[0]) return 1;
    if (q[0] - p[0] == q[1] - p[1]) return 2;
    if (q[0] - p[0] == p[1] - q[1]) return 3;
    return 4;
}

// Gives the constant that tells apart the parallel lines of one class, so class and value together
// fix a line. Class 4 would fall into the default branch and get a meaningless value, so callers
// must sort it out first.
int64_t line_value(int c, const Point& p) {
    switch (c) {
        case 0: return p[1];
        case 1: return p[0];
        case 2: return p[0] - p[1];
        default: return p[0] + p[1];
    }
}

// The meeting point of the line of class t with value a and the line of
// class u with value b; false when it is no integer point.
bool meet(int t, int64_t a, int u, int64_t b, Point& out) {
    // Each line as (coefficient of x, coefficient of y, value).
    auto row = [](int c, int64_t v) -> std::array<int64_t, 3> {
        switch (c) {
            case 0: return {0, 1, v};
            case 1: return {1, 0, v};
            case 2: return {1, -1, v};
            default: return {1, 1, v};
        }
    };
    const auto r = row(t, a), s = row(u, b);
    // Cramer's rule on the two rows. The 128-bit type keeps the sums of two large coordinates from
    // overflowing before the division.
    const __int128 det = __int128(r[0]) * s[1] - __int128(r[1]) * s[0];
    // A zero determinant means two lines of the same class, which are parallel or identical and
    // have no single meeting point.
    if (det == 0) return false;
    const __int128 nx = __int128(r[2]) * s[1] - __int128(r[1]) * s[2];
    const __int128 ny = __int128(r[0]) * s[2] - __int128(r[2]) * s[0];
    // Only the two diagonal classes together give a determinant of 2, so only they can miss the
    // integer points: x - y = 0 and x + y = 5 give nx = 5, which 2 does not divide.
    if (nx % det != 0 || ny % det != 0) return false;
    out = Point{int64_t(nx / det), int64_t(ny / det)};
    return true;
}

double polyline_length(const std::vector<Point>& points) {
    if (points.size() < 2) return 0;
    const auto [axis, diagonal] = polyline_lengths(points);
    // Axis and diagonal parts come back separately and the diagonal part is scaled here: 10 and 5
    // make about 17.07.
    return double(axis) + double(diagonal) * sqrt2;
}

// Metal of the other nets by layer, swept by minimum x.
struct MetalIndex {
    struct Entry {
        Bounds box;
        size_t net;
        // Points into the metal table passed to build(), so an entry is valid only until that
        // net's polygons are replaced.
        const Polygon* polygon;
    };
    std::vector<Entry> entries;
    // Largest box width in the index. A search by minimum x must start this far to the left, or it
    // would miss a wide box that begins before the searched range and reaches into it.
    int64_t widest = 0;

    void build(const std::vector<std::vector<std::vector<Polygon>>>& metal, size_t layer) {
        entries.clear();
        widest = 0;
        for (size_t j = 0; j < metal.size(); ++j)
            if (layer < metal[j].size())
                for (const Polygon& p : metal[j][layer]) {
                    const Bounds box = bounding_box(p.vertices());
                    entries.push_back(Entry{box, j, &p});
                    widest = std::max(widest, box.max[0] - box.min[0]);
                }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.box.min[0] < b.box.min[0]; });
    }
};

}  // namespace

// Works greedily: for each window it builds the one-corner replacements, takes the first in sorted
// order that path_fits accepts, and goes on until a full pass changes nothing. Routes are edited
// in place, so an error return leaves the replacements made so far.
void ElectricalRouter::straighten_routes(const std::vector<ElectricalNet>& nets,
                                         std::vector<ElectricalRouteResult>& routes, const std::vector<bool>& frozen,
                                         ErrorHandler& error) {
    const std::vector<uint64_t> groups = group_nets_by_own_metal(nets);
    const size_t layers = mesh->rules.size();
    auto net_metal = [&](size_t i) {
        std::vector<std::vector<Polygon>> m = route_polygons(routes[i], error);
        for (const auto& [layer, polygon] : nets[i].own_metal)
            if (layer >= 0 && uint64_t(layer) < layers) m[size_t(layer)].push_back(polygon);
        return m;
    };
    std::vector<std::vector<std::vector<Polygon>>> metal(nets.size());
    for (size_t i = 0; i < nets.size(); ++i) {
        metal[i] = net_metal(i);
        if (error.has_error()) return;
    }
    std::vector<MetalIndex> index(layers);
    // One flag per layer lets path_fits rebuild an index only when that layer is next asked for.
    std::vector<bool> stale(layers, true);

    // Tests the whole path as a route of its own, first against the obstacles, then against the
    // metal of other groups. It also returns false on an error, so the caller has to look at the
    // error handler to tell the two apart.
    auto path_fits = [&](const std::vector<Point>& points, size_t layer, size_t i) {
        ElectricalRouteResult single;
        single.paths.push_back(points);
        single.path_layers.push_back(int64_t(layer));
        if (!route_collisions(single, groups[i], error).empty() || error.has_error()) return false;
        const std::vector<std::vector<Polygon>> drawn = route_polygons(single, error);
        if (error.has_error()) return false;
        // The spacing is added to the candidate's side only, so the other nets' metal is compared
        // at its real size and any overlap means the gap is too small.
        const std::vector<Polygon> grown = offset_polygons(drawn[layer], mesh->rules[layer].spacing, false, settings);
        Bounds reach{points[0], points[0]};
        for (const Polygon& p : grown) {
            const Bounds b = bounding_box(p.vertices());
            reach.min[0] = std::min(reach.min[0], b.min[0]);
            reach.min[1] = std::min(reach.min[1], b.min[1]);
            reach.max[0] = std::max(reach.max[0], b.max[0]);
            reach.max[1] = std::max(reach.max[1], b.max[1]);
        }
        if (stale[layer]) {
            index[layer].build(metal, layer);
            stale[layer] = false;
        }
        const MetalIndex& near = index[layer];
        std::vector<const MetalIndex::Entry*> found;
        // With a widest box of 50 and a reach starting at x = 200, the search starts at 150: a box
        // beginning at 149 ends at 199 at the latest. The loop can stop at the first box starting
        // at or beyond the right side, since entries are sorted by minimum x.
        auto it = std::lower_bound(near.entries.begin(), near.entries.end(), reach.min[0] - near.widest,
                                   [](const MetalIndex::Entry& e, int64_t v) { return e.box.min[0] < v; });
        for (; it != near.entries.end() && it->box.min[0] < reach.max[0]; ++it)
            if (groups[it->net] != groups[i] && boxes_overlap(it->box, reach)) found.push_back(&*it);
        // In net order, then the order of each net's metal.
        std::stable_sort(found.begin(), found.end(),
                         [](const MetalIndex::Entry* a, const MetalIndex::Entry* b) { return a->net < b->net; });
        for (const MetalIndex::Entry* e : found)
            if (!boolean_polygons(grown, {*e->polygon}, boolean_intersection, settings.grid).empty()) return false;
        return true;
    };

    bool changed = true;
    // A shortened route can free room for a net already visited, so passes repeat until one makes
    // no change.
    while (changed) {
        changed = false;
        for (size_t i = 0; i < nets.size(); ++i) {
            // A frozen net keeps its route, but its metal still stands in the index and blocks
            // others. Nets beyond the end of the list count as not frozen.
            if (i < frozen.size() && frozen[i]) continue;
            for (size_t j = 0; j < routes[i].paths.size(); ++j) {
                const size_t layer = size_t(routes[i].path_layers[j]);
                size_t k = 0;
                while (routes[i].paths[j].size() >= 4) {
                    std::vector<Point>& points = routes[i].paths[j];
                    const Point p0 = points[k], p1 = points[k + 1], p2 = points[k + 2], p3 = points[k + 3];
                    const int classes[3] = {direction_class(p0, p1), direction_class(p1, p2), direction_class(p2, p3)};
                    const Point segments[3][2] = {{p0, p1}, {p1, p2}, {p2, p3}};
                    std::vector<RouteCandidate> candidates;
                    // The three segments often share classes, so the same pair (t, u) can come up
                    // more than once; the set lets each be tried once.
                    std::set<std::pair<int, int>> taken;
                    const double old_length = polyline_length(points);
                    for (int t : classes)
                        for (int u : classes) {
                            if (t == 4 || u == 4 || t == u || !taken.insert({t, u}).second) continue;
                            Point c;
                            // The new corner lies on the line of class t through p0 and the line
                            // of class u through p3. For (0,0), (10,0), (20,10), (30,10) the pair
                            // (0, 2) meets at (20,0).
                            if (!meet(t, line_value(t, p0), u, line_value(u, p3), c)) continue;
                            if (!mesh->bounds.contains(c)) continue;
                            int first = 0;
                            while (classes[first] != t) ++first;
                            int last = 2;
                            while (classes[last] != u) --last;
                            // The corner must lie forward of p0 along the segment that supplied t,
                            // and p3 forward of the corner along the one that supplied u. For
                            // (0,0), (10,0), (10,10), (-5,10) the corner (-5,0) is refused, as it
                            // leaves p0 backwards.
                            if (!dot_non_negative(c - p0, segments[first][1] - segments[first][0])) continue;
                            if (!dot_non_negative(p3 - c, segments[last][1] - segments[last][0])) continue;
                            std::vector<Point> candidate = points;
                            candidate[k + 1] = c;
                            candidate.erase(candidate.begin() + std::ptrdiff_t(k + 2));
                            simplify_polyline(candidate);
                            const double new_length = polyline_length(candidate);
                            // Equal length is accepted because the path still loses a point, which
                            // also keeps equal candidates from swapping back and forth.
                            if (!(old_length >= new_length)) continue;
                            // True when the replacement changes the direction in which the path
                            // leaves its first point or arrives at its last one; inner windows
                            // never set it.
                            const bool turns_end =
                                (k == 0 && t != classes[0]) || (k + 4 == points.size() && u != classes[2]);
                            candidates.push_back(RouteCandidate{new_length, turns_end, std::move(candidate)});
                        }
                    sort_route_candidates(candidates);
                    bool fitted = false;
                    for (RouteCandidate& candidate : candidates) {
                        if (path_fits(candidate.points, layer, i)) {
                            points = std::move(candidate.points);
                            fitted = true;
                            break;
                        }
                        if (error.has_error()) return;
                    }
                    if (error.has_error()) return;
                    if (fitted) {
                        metal[i] = net_metal(i);
                        if (error.has_error()) return;
                        // Replacing metal[i] invalidates the polygon pointers held for this net on
                        // every layer, so every index must be rebuilt before its next use.
                        std::fill(stale.begin(), stale.end(), true);
                        changed = true;
                        // The new corner may form a better window with earlier points, so the path
                        // is scanned again from its start. The loop condition rechecks that four
                        // points remain.
                        k = 0;
                        continue;
                    }
                    if (k + 4 < points.size())
                        ++k;
                    else
                        break;
                }
            }
        }
    }
}

}  // namespace zelk
