// Bundle routing: the centre member is routed along tracks with room for the
// whole bundle on either side, turning only inside a corridor away from the
// ends; every other member follows it at its offset and fans out to its own
// endpoints.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Offset.hpp"
#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// Kind of a segment: 0 horizontal, 1 vertical, 2 rising, 3 falling diagonal.
int segment_kind(const Point& p, const Point& q) {
    // Any segment that is neither horizontal nor vertical is taken to run at exactly 45 degrees,
    // so equal deltas mean rising and the rest falling. A zero-length segment counts as
    // horizontal.
    if (p[1] == q[1]) return 0;
    if (p[0] == q[0]) return 1;
    return (q[0] - p[0]) == (q[1] - p[1]) ? 2 : 3;
}

// The one number that fixes a line of the given kind; each point of the line gives the same value.
// A falling diagonal through (3, 5) gives 8, as does (4, 4) on the same line.
int64_t kind_line(int kind, const Point& p) {
    switch (kind) {
        case 0: return p[1];
        case 1: return p[0];
        case 2: return p[0] - p[1];
        default: return p[0] + p[1];
    }
}

// Where the shifted lines of two consecutive segments meet.
Point meet(int ka, int64_t ca, int kb, int64_t cb) {
    // Putting the smaller kind first leaves six pairs, coded as ka * 4 + kb: 1, 2, 3, 6, 7 and 11.
    // Two segments of one kind are parallel and have no meeting point, so the caller must not pass
    // them.
    if (ka > kb) {
        std::swap(ka, kb);
        std::swap(ca, cb);
    }
    switch (ka * 4 + kb) {
        case 1: return {cb, ca};                      // horizontal, vertical
        // With y = 10 and x - y = 5 the lines meet at (15, 10).
        case 2: return {cb + ca, ca};                 // horizontal, rising
        case 3: return {cb - ca, ca};                 // horizontal, falling
        case 6: return {ca, ca - cb};                 // vertical, rising
        case 7: return {ca, cb - ca};                 // vertical, falling
        // Solves x - y = ca and x + y = cb: 2 and 8 give (5, 3). An odd sum is halved towards
        // zero, so the point can lie half a unit off the true crossing.
        default: return {(cb + ca) / 2, (cb - ca) / 2};  // rising, falling
    }
}

}  // namespace

std::vector<ElectricalRouteResult> ElectricalRouter::route_bundle(const std::vector<ElectricalNet>& nets,
                                                                  ErrorHandler& error) {
    const size_t n = nets.size();
    if (n == 0) return {};
    if (n == 1) return route(nets, 1, false, false, error);
    auto fail = [&](const char* message) {
        error.error(message);
        return std::vector<ElectricalRouteResult>{};
    };
    // Each member stands as its own group, numbered by its index in nets; the collision test below
    // passes the same index as the owner of the own metal.
    net_ids.resize(n);
    std::iota(net_ids.begin(), net_ids.end(), uint64_t(0));
    const size_t layers = mesh->rules.size();
    const int64_t layer = nets[0].source_layer;
    // A negative layer index becomes a huge unsigned number, so one comparison rejects both ends
    // of the range.
    if (uint64_t(layer) >= layers || uint64_t(nets[0].target_layer) >= layers)
        return fail("Routing layer index is out of range.");
    for (const ElectricalNet& net : nets)
        if (net.source_layer != layer || net.target_layer != nets[0].target_layer)
            return fail("Every member of a bundle must start and end on the same layers.");

    // True when all sources agree on the axis and all targets agree on it; the two common values
    // may differ from each other.
    auto all_share = [&](size_t axis) {
        return std::all_of(nets.begin(), nets.end(), [&](const ElectricalNet& net) {
            return net.source[axis] == nets[0].source[axis] && net.target[axis] == nets[0].target[axis];
        });
    };
    // The members lie side by side along spread and the bundle runs along the other axis, shared.
    // Sources at (0, 0), (10, 0) and (20, 0) with targets at y = 500 give spread 0 and shared 1.
    size_t spread;
    if (all_share(1))
        spread = 0;
    else if (all_share(0))
        spread = 1;
    else
        return fail("A bundle's members must line up at each end, sharing one coordinate there.");
    const size_t shared = 1 - spread;

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return nets[a].source[spread] < nets[b].source[spread]; });
    // With an even count the centre is the upper of the two middle members: of four, two lie below
    // it and one above.
    const ElectricalNet& centre = nets[order[n / 2]];
    const int64_t w = mesh->rules[size_t(layer)].width;
    const int64_t p = w + mesh->rules[size_t(layer)].spacing;
    if (p <= 0) return fail("A bundle's routing layer needs a positive width plus spacing.");
    // Signed distance of each member from the centre along spread, with k the largest such
    // distance in pitches. Width 4 and spacing 6 make p = 10, so offsets -20, -10, 0 and 10 give k
    // = 2.
    std::vector<int64_t> offsets(n);
    int64_t k = 0;
    for (size_t m = 0; m < n; ++m) {
        const int64_t o = nets[m].source[spread] - centre.source[spread];
        if (o != nets[m].target[spread] - centre.target[spread])
            return fail("A bundle's members must be arranged the same way at both ends; these are ordered or spaced "
                        "differently where they arrive.");
        // Whole multiples of the pitch keep the division d / p exact when the diagonal legs are
        // shifted below.
        if (o % p != 0) return fail("A bundle's members must be spaced a whole number of tracks apart.");
        offsets[m] = o;
        k = std::max(k, abs64(o) / p);
    }

    collect_own_metal(nets);
    std::vector<int64_t> xs, ys;
    for (const ElectricalNet& net : nets) {
        xs.push_back(net.source[0]), ys.push_back(net.source[1]);
        xs.push_back(net.target[0]), ys.push_back(net.target[1]);
    }
    build_tracks(xs, ys);
    if (too_many_tracks) {
        error.memory_error("The routing tracks would be more than the router can hold; use a coarser pitch or "
                           "smaller bounds.");
        return {};
    }
    // The centre is searched once, without negotiation, so owners, occupants and all congestion
    // counters start empty and nothing booked earlier can bend its path.
    track_owners.clear();
    occupants.clear();
    penalty_factor = 8;
    std::fill(usage.begin(), usage.end(), 0);
    std::fill(usage_history.begin(), usage_history.end(), 0);
    std::fill(crossing_usage.begin(), crossing_usage.end(), 0);
    std::fill(crossing_history.begin(), crossing_history.end(), 0);
    // The outermost member lies k pitches from the centre, so the centre's tracks need that much
    // extra room. The same k holds for both sides, even where one side has fewer members.
    set_clearance_multiple(int32_t(std::min<int64_t>(k, INT32_MAX)));

    const int64_t run = centre.target[shared] - centre.source[shared];
    // How far the members' own metal extends from its end point into the run. Metal behind the end
    // gives a negative value and leaves reach alone. With a source at 0, a positive run and a pad
    // from -5 to 5, the value is 5.
    int64_t reach = 0;
    for (const ElectricalNet& net : nets)
        for (const auto& [index, polygon] : net.own_metal) {
            const Bounds box = bounding_box(polygon.vertices());
            const int64_t middle = int64_t((__int128(box.min[shared]) + box.max[shared]) / 2);
            // Metal belongs to the end its middle is nearer to; a tie goes to the source.
            const bool at_target = abs64(middle - net.target[shared]) < abs64(middle - net.source[shared]);
            int64_t value;
            if (run >= 1)
                value = at_target ? net.target[shared] - box.min[shared] : box.max[shared] - net.source[shared];
            else
                value = at_target ? box.max[shared] - net.target[shared] : net.source[shared] - box.min[shared];
            reach = std::max(reach, value);
        }
    // Straight length kept at each end: past the own metal, then the half width of the bundle,
    // then one more pitch. Reach 5, k = 2 and p = 10 give 35, so the run must be longer than 70;
    // exactly 70 is refused. The sums use 128 bits so that large coordinates cannot overflow.
    const __int128 fan = __int128(reach) + __int128(k) * p + p;
    if (!(fan < 1 || 2 * fan < (run < 0 ? -__int128(run) : __int128(run))))
        return fail("A bundle is too wide for how far it runs: its members need room to fan out at each end before the "
                    "route may turn.");
    const int64_t l = int64_t(fan);

    // The search covers only the middle of the run, from l past the source to l before the target.
    // The straight ends are added to each member afterwards.
    ElectricalNet request = centre;
    request.source[shared] += run >= 1 ? l : -l;
    request.target[shared] += run >= 1 ? -l : l;
    turn_window = true;
    turn_axis = shared;
    // Turns stay a further k * p inside the shortened run. For a run from 0 to 200 with l = 35 and
    // k * p = 20, the search goes from 35 to 165 and may turn between 55 and 145.
    turn_low = std::min(request.source[shared], request.target[shared]) + k * p;
    turn_high = std::max(request.source[shared], request.target[shared]) - k * p;
    current_id = order[n / 2];
    std::vector<uint64_t> used;
    ElectricalRouteResult centre_route = find_path(request, used, error);
    // The window and the usable marks apply to this search only. They are dropped before the error
    // is looked at, so a failed search does not leave them set for later calls.
    turn_window = false;
    turn_low = turn_high = 0;
    usable.clear();
    if (error.has_error()) return {};

    const std::vector<Point>& first = centre_route.paths.front();
    const std::vector<Point>& last = centre_route.paths.back();
    const size_t across = spread == 0 ? 0 : 1;  // constant coordinate of a segment crossing the row
    // The first and last segments must keep the spread coordinate constant. The straight ends
    // added later continue them, and would otherwise meet them at a corner.
    if ((first.size() >= 2 && first[0][across] != first[1][across]) ||
        (last.size() >= 2 && last[last.size() - 2][across] != last.back()[across]))
        return fail("A bundle must leave and arrive across its members' row, but no track runs through the endpoints "
                    "for it to do that on.");
    // A right angle has a dot product of zero and passes; (10, 0) followed by (-10, 10) gives -100
    // and is refused.
    for (size_t i = 2; i < first.size(); ++i)
        if (!dot_non_negative(first[i - 1] - first[i - 2], first[i] - first[i - 1]))
            return fail("A bundle cannot turn back on itself: a hairpin leaves its members' corners no room.");
    // A member on the inside of a right angle turns up to k * p earlier than the centre. If the
    // centre goes up 15 and then right, a member 20 to its right would have its corner 5 below its
    // own start.
    if (first.size() >= 2 && k * p > 0) {
        auto extent = [](const Point& a, const Point& b) { return abs64(b[0] - a[0]) + abs64(b[1] - a[1]); };
        if (extent(first[0], first[1]) < k * p || extent(first[first.size() - 2], first.back()) < k * p)
            return fail("A bundle turns too soon after leaving its row: a run shorter than the bundle is wide cannot "
                        "carry every member around the corner.");
    }
    if (!centre_route.vias.empty())
        return fail("A bundle cannot change layer yet: offsetting its members around a via would move them along the "
                    "bundle rather than across it.");

    // Shift per axis that moves a diagonal leg sideways by at least one pitch plus two grid steps,
    // since a shift of (s, s) covers s times the root of two. A pitch of 10 on grid 1 gives 8.49,
    // rounded up to 9.
    const int64_t diagonal_step = int64_t(std::ceil(double(p + 2 * settings.grid) * sqrt2 * 0.5));
    std::vector<ElectricalRouteResult> results(n);
    for (size_t m = 0; m < n; ++m) {
        ElectricalRouteResult member = centre_route;
        // Turns the offset along spread into a distance to the left of the direction of travel,
        // which all the side vectors below use. For a bundle running up, a member 10 further along
        // x has d = -10 and is shifted by (10, 0).
        const int64_t d = ((run > 0) != (spread == 1)) ? -offsets[m] : offsets[m];
        for (size_t j = 0; j < member.paths.size(); ++j) {
            std::vector<Point>& points = member.paths[j];
            const std::vector<Point>& base = centre_route.paths[j];
            if (base.size() >= 2 && d != 0) {
                const size_t segments = base.size() - 1;
                std::vector<int> kinds(segments);
                std::vector<Point> side(segments);
                std::vector<int64_t> lines(segments);
                for (size_t i = 0; i < segments; ++i) {
                    const Point a = base[i], b = base[i + 1];
                    kinds[i] = segment_kind(a, b);
                    const int64_t s = (d / p) * diagonal_step;
                    switch (kinds[i]) {
                        case 0: side[i] = b[0] > a[0] ? Point{0, d} : Point{0, -d}; break;
                        case 1: side[i] = b[1] > a[1] ? Point{-d, 0} : Point{d, 0}; break;
                        default: {
                            const bool right = b[0] > a[0], up = b[1] > a[1];
                            side[i] = right && up ? Point{-s, s} : !right && !up ? Point{s, -s}
                                      : right      ? Point{s, s}
                                                   : Point{-s, -s};
                        }
                    }
                    // Any point of the shifted segment would give the same line, so its start
                    // serves.
                    lines[i] = kind_line(kinds[i], a + side[i]);
                }
                // The ends move with their own segment and each corner goes to where the two
                // shifted lines meet. If the centre goes up to (0, 100) and then right, d = -10
                // gives the lines x = 10 and y = 90, so the corner is (10, 90). Between segments
                // of one kind the joint is just shifted.
                std::vector<Point> shifted{base[0] + side[0]};
                for (size_t i = 1; i < segments; ++i)
                    shifted.push_back(kinds[i - 1] == kinds[i] ? base[i] + side[i]
                                                               : meet(kinds[i - 1], lines[i - 1], kinds[i], lines[i]));
                shifted.push_back(base.back() + side.back());
                if (diagonal) {
                    // Looks at the legs between two corners, leaving out the first and last.
                    // Shifting can shrink such a leg, or reverse it when both its corners turn the
                    // same way; it must keep its direction and measure at least the track width
                    // along its longer axis.
                    for (size_t i = 1; i + 2 < shifted.size(); ++i) {
                        const Point a = shifted[i + 1] - shifted[i];
                        const Point b = base[i + 1] - base[i];
                        if (!(__int128(a[0]) * b[0] + __int128(a[1]) * b[1] > 0) ||
                            std::max(abs64(a[0]), abs64(a[1])) < w)
                            return fail("A bundle's members cannot all follow a leg this short between turns at 45 "
                                        "degrees.");
                    }
                }
                points = std::move(shifted);
            }
            // Only the shared coordinate is replaced, so the added ends run straight from the
            // member's own source and to its own target.
            if (l > 0 && !points.empty()) {
                Point head = points.front(), tail = points.back();
                head[shared] = nets[m].source[shared];
                tail[shared] = nets[m].target[shared];
                points.insert(points.begin(), head);
                points.push_back(tail);
            }
            simplify_polyline(points);
        }
        // The member is tested with its own index, so what lies on its own metal is excused. A
        // failed test also returns no regions, so the error has to be asked for separately.
        if (!route_collisions(member, m, error).empty() || error.has_error()) {
            if (error.has_error()) return {};
            return fail("A bundle member runs into an obstacle the centre of the bundle cleared: its corner reaches "
                        "past the room the centre was checked for.");
        }
        results[m] = std::move(member);
    }

    // Members were tested against obstacles only, so they are now compared with one another, each
    // by its route together with its own metal.
    std::vector<std::vector<std::vector<Polygon>>> metal(n);
    for (size_t m = 0; m < n; ++m) {
        metal[m] = route_polygons(results[m], error);
        if (error.has_error()) return {};
        for (const auto& [index, polygon] : nets[m].own_metal)
            if (index >= 0 && uint64_t(index) < layers) metal[m][size_t(index)].push_back(polygon);
    }
    for (size_t m = 0; m < n; ++m)
        for (size_t li = 0; li < layers; ++li) {
            if (metal[m][li].empty()) continue;
            const std::vector<Polygon> grown = offset_polygons(metal[m][li], mesh->rules[li].spacing, false, settings);
            Bounds box = bounding_box(grown.empty() ? Contour{} : grown[0].vertices());
            for (const Polygon& g : grown) {
                const Bounds b = bounding_box(g.vertices());
                box = Bounds{{std::min(box.min[0], b.min[0]), std::min(box.min[1], b.min[1])},
                             {std::max(box.max[0], b.max[0]), std::max(box.max[1], b.max[1])}};
            }
            // Both sides hold a member's full metal, so growing one of them by the spacing is
            // enough and each pair is tested once. The box test keeps distant polygons out of the
            // exact intersection.
            for (size_t other = m + 1; other < n; ++other) {
                std::vector<Polygon> near;
                for (const Polygon& q : metal[other][li])
                    if (boxes_overlap(bounding_box(q.vertices()), box)) near.push_back(q);
                if (near.empty()) continue;
                if (!boolean_polygons(grown, near, boolean_intersection, settings.grid).empty())
                    return fail("A bundle's route runs over one of its own members' pads. The pads are kept out of the "
                                "mesh so they do not block the bundle, so a bundle cannot presently pass through the "
                                "row it starts from.");
            }
        }
    return results;
}

}  // namespace zelk
