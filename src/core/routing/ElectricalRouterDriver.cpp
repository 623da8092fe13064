// The routing driver: every net routed by the path search, group after
// group, over passes that raise the cost of crowded and disputed tracks
// until the routes keep apart; conflicts reported or nets left out, routes
// straightened and checked against the obstacles.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "geometry/ContourMetrics.hpp"
#include "geometry/Intersects.hpp"
#include "geometry/PointInPolygon.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "routing/ElectricalRouter.hpp"
#include "routing/TrackIndex.hpp"

namespace zelk {

namespace {

// The sum is formed in 64 bits and capped, so a counter raised over many passes stays at the
// largest value instead of wrapping to a negative one.
void saturating_add(int32_t& counter, int64_t amount) {
    counter = int32_t(std::min<int64_t>(int64_t(counter) + amount, std::numeric_limits<int32_t>::max()));
}

int64_t clock_nanoseconds() {
    return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
}

std::string user_point(int64_t x, int64_t y) {
    TextStream out;
    out << "(" << to_user_units(double(x)) << ", " << to_user_units(double(y)) << ")";
    return out.str();
}

// Join mode: endpoints of one group on touching own metal form one class
// for the call; while a group is routed, classes joined by routed nets lend
// their metal to later nets as conductors.
struct JoinClasses {
    // Endpoints are numbered 2 * i for the source of net i and 2 * i + 1 for its target. This
    // holds the class of each endpoint as given by own metal alone; it stays fixed once prepare
    // has run.
    std::vector<uint64_t> call_root;
    // The own metal of each class, with its layer, stored at the class root. It is the state that
    // reset returns to.
    std::vector<std::vector<std::pair<int64_t, Polygon>>> call_pool;
    // Links between the call's classes made by routes of the current pass. Only entries at call
    // roots matter, which is why root goes through call_root first.
    std::vector<uint64_t> pass_parent;
    std::vector<std::vector<std::pair<int64_t, Polygon>>> pass_pool;
    // For each class, the nets whose routes have joined it in this pass. An empty list means that
    // the class has no more than its own metal.
    std::vector<std::vector<uint64_t>> joined;

    void prepare(const std::vector<ElectricalNet>& nets, const std::vector<uint64_t>& groups) {
        const size_t count = 2 * nets.size();
        // Pointers into the caller's nets, which outlive this method; the polygons are copied
        // once, into call_pool. Only metal on the endpoint's layer that contains the endpoint
        // counts as its metal.
        std::vector<std::vector<std::pair<int64_t, const Polygon*>>> metal(count);
        for (size_t e = 0; e < count; ++e) {
            const ElectricalNet& net = nets[e / 2];
            const Point& at = e % 2 ? net.target : net.source;
            const int64_t layer = e % 2 ? net.target_layer : net.source_layer;
            for (const auto& [index, polygon] : net.own_metal)
                if (index == layer && point_in_polygon(at, polygon.vertices())) metal[e].push_back({index, &polygon});
        }
        std::vector<uint64_t> parent(count);
        std::iota(parent.begin(), parent.end(), uint64_t(0));
        // Pairs of endpoints of one group found by a sweep over the boxes of
        // their metal.
        struct Entry {
            Bounds box;
            uint64_t endpoint;
            int64_t layer;
            const Polygon* polygon;
        };
        std::vector<Entry> entries;
        for (size_t e = 0; e < count; ++e)
            for (const auto& [layer, polygon] : metal[e])
                entries.push_back(Entry{bounding_box(polygon->vertices()), e, layer, polygon});
        // Sorting by left edge lets the inner loop stop early. For an entry from x 0 to 50, the
        // first later entry that starts at 60 ends the scan, as those after it start no further
        // left.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.box.min[0] < b.box.min[0]; });
        for (size_t a = 0; a < entries.size(); ++a)
            for (size_t b = a + 1; b < entries.size() && entries[b].box.min[0] <= entries[a].box.max[0]; ++b) {
                const Entry& ea = entries[a];
                const Entry& eb = entries[b];
                if (ea.layer != eb.layer || groups[ea.endpoint / 2] != groups[eb.endpoint / 2]) continue;
                if (ea.box.min[1] > eb.box.max[1] || eb.box.min[1] > ea.box.max[1]) continue;
                // Endpoints already in one class need no polygon test, which is the costly part of
                // the sweep.
                if (disjoint_set_root(parent, ea.endpoint) == disjoint_set_root(parent, eb.endpoint)) continue;
                if (polygons_intersect(*ea.polygon, *eb.polygon)) disjoint_set_union(parent, ea.endpoint, eb.endpoint);
            }
        call_root.resize(count);
        call_pool.assign(count, {});
        for (size_t e = 0; e < count; ++e) {
            call_root[e] = disjoint_set_root(parent, e);
            // Metal that holds several endpoints of a class is stored once for each of them; the
            // pool is a plain list, not a merged shape.
            for (const auto& [layer, polygon] : metal[e]) call_pool[call_root[e]].push_back({layer, *polygon});
        }
        pass_parent.resize(count);
        std::iota(pass_parent.begin(), pass_parent.end(), uint64_t(0));
        pass_pool.assign(count, {});
        joined.assign(count, {});
    }

    // Undoes the joins of the last pass for one group, and must run before the group is routed
    // again. Classes never span groups, so the roots of the members are all that routing the group
    // could have changed. Two endpoints with the same root reset it twice, with the same outcome.
    void reset(const std::vector<uint64_t>& members) {
        for (uint64_t i : members)
            for (uint64_t e : {2 * i, 2 * i + 1}) {
                const uint64_t r = call_root[e];
                pass_parent[r] = r;
                pass_pool[r] = call_pool[r];
                joined[r].clear();
            }
    }

    uint64_t root(uint64_t e) { return disjoint_set_root(pass_parent, call_root[e]); }
};

}  // namespace

// Orders and groups the nets, builds the tracks, then runs up to the given number of passes and
// stops at the first without conflicts. If none is free of them, the best pass is either reported
// as an error or thinned out net by net, depending on allow_partial. Straightening and the
// obstacle check come last. An error gives an empty list; otherwise result i belongs to net i, and
// is empty for a net left out.
std::vector<ElectricalRouteResult> ElectricalRouter::route(const std::vector<ElectricalNet>& nets, int32_t iterations,
                                                           bool allow_partial, bool join_group_metal,
                                                           ErrorHandler& error) {
    const size_t n = nets.size();
    if (n == 0) return {};
    if (iterations < 1) {
        error.error("Electrical routing needs at least one iteration.");
        return {};
    }
    // The kept entry costs hold only while the passes route.
    struct KeptCosts {
        bool& current;
        // Runs on every way out of the method, early returns included, so no later search can rely
        // on costs that are out of date.
        ~KeptCosts() { current = false; }
    } kept_costs{track_costs_current_};
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t(0));
    // Nets with the longest distance between their ends go first, measured along the axes: from
    // (0, 0) to (30, -40) is 70. The 128-bit type keeps differences of extreme coordinates from
    // overflowing, and equal lengths keep the caller's order.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        auto length = [&](uint64_t i) {
            const __int128 dx = __int128(nets[i].target[0]) - nets[i].source[0];
            const __int128 dy = __int128(nets[i].target[1]) - nets[i].source[1];
            return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
        };
        return length(a) > length(b);
    });
    net_ids = group_nets_by_own_metal(nets);
    std::vector<uint64_t> group_order;
    // Group ids are used as indexes here and in the marks below, so they must be smaller than the
    // number of nets. A group takes its place in the order from its longest net, and its members
    // stay sorted by length.
    std::vector<std::vector<uint64_t>> members(n);
    for (uint64_t i : order) {
        const uint64_t g = net_ids[i];
        if (members[g].empty()) group_order.push_back(g);
        members[g].push_back(i);
    }

    collect_own_metal(nets);
    // The coordinates of all net ends go into the building of the tracks.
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
    claim_own_metal(nets);
    const size_t node_count = tracks.size();
    std::vector<Outline> outlines;
    // Indexed like the tracks and needed just for the claims of diagonal routing, so it is left
    // empty otherwise.
    if (diagonal) {
        outlines.reserve(node_count);
        for (const RoutingTrack& track : tracks) outlines.push_back(track_outline(track, mesh->rules[track.layer].width / 2));
    }
    // The histories last through all passes of this call, while the usage counts start again in
    // each pass. All are indexed by track and so can be sized only once the tracks are built.
    usage_history.assign(node_count, 0);
    crossing_history.assign(node_count, 0);
    occupants.assign(node_count, {});

    JoinClasses join;
    if (join_group_metal) join.prepare(nets, net_ids);
    // For each net, the nets whose metal its route relies on. It decides later who goes when a net
    // is dropped and whose shape must not change.
    std::vector<std::vector<uint64_t>> joined_nets(n), best_joined;

    // Stays set for the rest of the call: a net for which the search found no path is not tried
    // again in later passes.
    std::vector<bool> failed(n, false);
    std::vector<std::string> pending(n);
    std::vector<std::vector<uint64_t>> node_lists(n);
    // The group that last counted a track, or -1. It keeps a track used by several nets of a group
    // from being counted more than once.
    std::vector<int64_t> mark(node_count, -1);
    std::vector<ElectricalRouteResult> results(n), best_results;
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::pair<int64_t, int64_t>>> best_pairs;
    bool have_best = false;
    std::vector<std::vector<std::vector<Polygon>>> metal;
    std::vector<RouteConflict> conflicts;
    bool clean = false;

    // The widest margin over all layers and vias, so that one index can serve every claim.
    int64_t claim_margin = 0;
    for (const RoutingRule& rule : mesh->rules)
        claim_margin = std::max(claim_margin, rule.width + 2 * rule.spacing);
    for (const ViaSpec& via : vias) claim_margin = std::max({claim_margin, via.footprint_x, via.footprint_y});
    std::unique_ptr<TrackIndex> index;

    for (int32_t pass = 0; pass < iterations; ++pass) {
        if (interrupt.poll()) {
            interrupt.report(error, "Electrical routing");
            return {};
        }
        const int64_t pass_start = trace ? clock_nanoseconds() : 0;
        ElectricalPassRecord pass_record;
        // The factor doubles every second pass: 1, 1, 2, 2, 4, 4 and so on up to 32 in passes 10
        // and 11, then 64 from pass 12. Counting from pass 0, early passes therefore tolerate
        // sharing that later ones make dear.
        penalty_factor = pass < 12 ? int32_t(1) << (pass / 2) : 64;
        usage.assign(node_count, 0);
        crossing_usage.assign(node_count, 0);
        // All costs are computed afresh because the factor, the usage, the histories and the
        // claims have changed since the last pass. From here on, only the tracks touched by a
        // group are refreshed.
        refresh_track_costs();
        track_costs_current_ = true;
        for (uint64_t g : group_order) {
            // Clearance tests use this id to pass over placed metal of the group being routed.
            current_id = g;
            const bool joining = join_group_metal && members[g].size() > 1;
            if (joining) join.reset(members[g]);
            std::vector<uint64_t> group_nodes;
            for (uint64_t i : members[g]) {
                joined_nets[i].clear();
                if (failed[i]) continue;
                // The conductors added below depend on the routes of this pass, so they go into a
                // copy and not into the caller's net.
                ElectricalNet copy = nets[i];
                uint64_t s = 0, t = 0;
                if (joining) {
                    s = join.root(2 * i);
                    t = join.root(2 * i + 1);
                    if (s == t) {
                        // Already connected by the metal of the group.
                        results[i] = {};
                        node_lists[i].clear();
                        // The net has no route of its own, yet it depends on every net that joined
                        // this class, and falls with them if one is dropped.
                        joined_nets[i] = join.joined[s];
                        continue;
                    }
                    // Metal is lent only once a route has joined the class. Just the polygons on
                    // the layer of this end are passed on, and the nets that made the class are
                    // noted as ones this net relies on.
                    if (!join.joined[s].empty()) {
                        for (const auto& [layer, polygon] : join.pass_pool[s])
                            if (layer == copy.source_layer) copy.source_conductor.push_back(polygon);
                        joined_nets[i].insert(joined_nets[i].end(), join.joined[s].begin(), join.joined[s].end());
                    }
                    if (!join.joined[t].empty()) {
                        for (const auto& [layer, polygon] : join.pass_pool[t])
                            if (layer == copy.target_layer) copy.target_conductor.push_back(polygon);
                        joined_nets[i].insert(joined_nets[i].end(), join.joined[t].begin(), join.joined[t].end());
                    }
                }
                // A net without a path must not end the whole call, so its error is caught here
                // and dealt with after the pass.
                ErrorHandler local;
                const size_t records = trace ? trace->searches.size() : 0;
                const int64_t search_start = trace ? clock_nanoseconds() : 0;
                results[i] = find_path(copy, node_lists[i], local);
                if (interrupt.report(error, "Electrical routing")) return {};
                // The search may end without adding a record, and then the last one belongs to
                // another net and must not be overwritten.
                if (trace && trace->searches.size() > records) {
                    ElectricalSearchRecord& record = trace->searches.back();
                    record.pass = pass;
                    record.net = i;
                    record.nanoseconds = clock_nanoseconds() - search_start;
                    pass_record.search_nanoseconds += record.nanoseconds;
                    pass_record.labels += record.labels;
                    pass_record.expanded += record.expanded;
                    pass_record.steps += record.steps;
                }
                if (local.has_error()) {
                    failed[i] = true;
                    node_lists[i].clear();
                    pending[i] = local.message;
                    continue;
                }
                if (joining) {
                    const std::vector<std::vector<Polygon>> drawn = route_polygons(results[i], error);
                    if (error.has_error()) return {};
                    // Both values are roots, so one link merges the classes, and the smaller stays
                    // the root. If net 3 joins roots 6 and 7, pass_parent[7] becomes 6 and
                    // joined[6] gains net 3; an endpoint of class 7 then finds root 6 and the
                    // metal of both.
                    const uint64_t kept = std::min(s, t), other = std::max(s, t);
                    join.pass_parent[other] = kept;
                    auto& pool = join.pass_pool[kept];
                    pool.insert(pool.end(), join.pass_pool[other].begin(), join.pass_pool[other].end());
                    join.pass_pool[other].clear();
                    auto& list = join.joined[kept];
                    list.insert(list.end(), join.joined[other].begin(), join.joined[other].end());
                    list.push_back(i);
                    // The new route itself becomes metal that later nets of the group can end on.
                    for (size_t layer = 0; layer < drawn.size(); ++layer)
                        for (const Polygon& polygon : drawn[layer]) pool.push_back({int64_t(layer), polygon});
                }
                ++pass_record.routed;
                for (uint64_t node : node_lists[i])
                    if (mark[node] != int64_t(g)) {
                        group_nodes.push_back(node);
                        mark[node] = int64_t(g);
                    }
            }
            // Usage is added once the whole group is routed, so its nets do not pay for each
            // other's tracks. Each track counts one per group, and each track it crosses gets one
            // crossing.
            for (uint64_t node : group_nodes) {
                saturating_add(usage[node], 1);
                for (uint64_t m : crossers[node]) saturating_add(crossing_usage[m], 1);
                // Without this the group would take its own mark from this pass as already counted
                // in the next one, and its usage would be lost.
                mark[node] = -1;
            }
            // A separate loop, since a track's cost should be taken only after all counts of the
            // group are in, including crossings added by tracks later in the list.
            for (uint64_t node : group_nodes) {
                refresh_track_cost(node);
                for (uint64_t m : crossers[node]) refresh_track_cost(m);
            }
            current_id = ~uint64_t(0);
        }
        // The histories and claims change below, so the kept costs no longer hold until the next
        // pass refreshes them.
        track_costs_current_ = false;
        std::string joined;
        // With partial results allowed, each failed net becomes a warning; otherwise all messages
        // are gathered into one error that ends the call. Clearing the text means a net that stays
        // failed is reported once.
        for (size_t i = 0; i < n; ++i) {
            if (pending[i].empty()) continue;
            const std::string text = net_message(n, i, pending[i]);
            pending[i].clear();
            if (allow_partial) {
                if (!error.has_error()) error.warning(text);
            } else {
                joined += (joined.empty() ? "" : " ") + text;
            }
        }
        if (!joined.empty()) {
            error.error(joined);
            return {};
        }
        if (!check_clearances(nets, results, error, metal, conflicts)) return {};
        std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::pair<int64_t, int64_t>>> pairs;
        for (const RouteConflict& c : conflicts) {
            // The key puts the smaller net first, so conflicts (4, 2) and (2, 4) make one pair.
            // The place of the first conflict found stands for the pair.
            const std::pair<uint64_t, uint64_t> key{std::min(c.net, c.other_net), std::max(c.net, c.other_net)};
            if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; }))
                pairs.push_back({key, {c.x, c.y}});
        }
        // Records a pass when it ends, by either exit below.
        struct PassEnd {
            ElectricalRouteTrace* trace;
            ElectricalPassRecord& record;
            int64_t start;
            // The record is held by reference and outlives this object, so it can still be
            // completed here. The time covers the claims and histories too, when the pass gets
            // that far.
            ~PassEnd() {
                if (!trace) return;
                record.nanoseconds = clock_nanoseconds() - start;
                // An exception that left a destructor would end the program.
                try {
                    trace->passes.push_back(record);
                } catch (const std::bad_alloc&) {
                    // Short of memory the trace goes without this pass.
                }
            }
        };
        pass_record.pairs = pairs.size();
        pass_record.failed = uint64_t(std::count(failed.begin(), failed.end(), true));
        const PassEnd pass_end{trace, pass_record, pass_start};
        if (conflicts.empty()) {
            clean = true;
            break;
        }
        // Only a strictly smaller number of pairs replaces the best, so the earliest of equally
        // good passes is kept.
        if (!have_best || pairs.size() < best_pairs.size()) {
            have_best = true;
            best_pairs = pairs;
            best_results = results;
            best_joined = joined_nets;
        }
        // Claims, order and histories serve the next pass, so the last one skips them.
        if (pass + 1 >= iterations) break;

        // Claims: every node within the clearance of a net's metal.
        if (!index) index = std::make_unique<TrackIndex>(tracks, mesh->bounds, claim_margin);
        // Unlike the histories, claims describe the latest routes only and are rebuilt from
        // nothing.
        occupants.assign(node_count, {});
        // The index gives tracks of any layer near the region, so layer and shape are checked
        // again. With an outline the shapes themselves are compared, without one the track against
        // the box. A group is listed once per track, however many of its shapes come near.
        auto claim = [&](uint64_t layer, uint32_t group, const Bounds& region, const Outline* outline) {
            index->query(region, [&](size_t t) {
                const RoutingTrack& track = tracks[t];
                if (track.layer != layer) return;
                const bool hit = outline ? outlines_overlap(outlines[t], *outline)
                                         : track_near_box(track, mesh->rules[layer].width / 2, region, settings.grid);
                if (!hit) return;
                std::vector<uint32_t>& list = occupants[t];
                if (std::find(list.begin(), list.end(), group) == list.end()) list.push_back(group);
            });
        };
        for (size_t i = 0; i < n; ++i) {
            const uint32_t g = uint32_t(net_ids[i]);
            if (diagonal) {
                const ElectricalRouteResult& r = results[i];
                for (size_t p = 0; p < r.paths.size(); ++p) {
                    const uint64_t layer = uint64_t(r.path_layers[p]);
                    // The outline of a segment takes in half the route's width and the spacing:
                    // width 100 and spacing 60 give 110 to each side of the centre line.
                    const int64_t d = mesh->rules[layer].width / 2 + mesh->rules[layer].spacing;
                    for (size_t k = 1; k < r.paths[p].size(); ++k) {
                        const Outline o = segment_outline(r.paths[p][k - 1], r.paths[p][k], d);
                        Bounds region = bounding_box(std::span<const Point>(o.data(), o.size()));
                        claim(layer, g, region, &o);
                    }
                }
                for (const ViaPlacement& placed : r.vias) {
                    const ViaSpec& via = vias[size_t(placed.via)];
                    for (size_t layer = 0; layer < mesh->rules.size() && layer < 32; ++layer) {
                        if (!((via.metal >> layer) & 1u)) continue;
                        const int64_t s = mesh->rules[layer].spacing;
                        // The footprint values are used as half sizes, measured from the via's
                        // centre, and the layer's spacing is added around them.
                        const Bounds box{{placed.position[0] - via.footprint_x - s, placed.position[1] - via.footprint_y - s},
                                         {placed.position[0] + via.footprint_x + s, placed.position[1] + via.footprint_y + s}};
                        const Outline o{box.min, Point{box.max[0], box.min[1]}, box.max, Point{box.min[0], box.max[1]}};
                        claim(layer, g, box, &o);
                    }
                }
                for (const auto& [layer, polygon] : nets[i].own_metal) {
                    // Own metal may name a layer the mesh has no rules for; it is left out because
                    // the spacing could not be looked up.
                    if (layer < 0 || uint64_t(layer) >= mesh->rules.size()) continue;
                    const int64_t s = mesh->rules[size_t(layer)].spacing;
                    Bounds box = bounding_box(polygon.vertices());
                    box = Bounds{{box.min[0] - s, box.min[1] - s}, {box.max[0] + s, box.max[1] + s}};
                    const Outline o{box.min, Point{box.max[0], box.min[1]}, box.max, Point{box.min[0], box.max[1]}};
                    claim(uint64_t(layer), g, box, &o);
                }
            } else {
                // Here the polygons that check_clearances filled in for this pass are claimed by
                // their boxes, grown by the spacing.
                for (size_t layer = 0; layer < metal[i].size(); ++layer) {
                    const int64_t s = mesh->rules[layer].spacing;
                    for (const Polygon& polygon : metal[i][layer]) {
                        Bounds box = bounding_box(polygon.vertices());
                        box = Bounds{{box.min[0] - s, box.min[1] - s}, {box.max[0] + s, box.max[1] + s}};
                        claim(layer, g, box, nullptr);
                    }
                }
            }
        }
        // Groups in conflict first.
        std::vector<bool> marked(n, false);
        for (const auto& p : pairs) {
            marked[net_ids[p.first.first]] = true;
            marked[net_ids[p.first.second]] = true;
        }
        // The partition keeps the order within both parts. With groups 5, 2, 9, 7 and a conflict
        // between 9 and 7, the next order is 9, 7, 5, 2, so the disputed groups choose before the
        // others.
        std::stable_partition(group_order.begin(), group_order.end(), [&](uint64_t g) { return bool(marked[g]); });
        for (size_t t = 0; t < node_count; ++t) {
            // Only use beyond the first group counts: a track used by three groups gains 2, one
            // used by a single group gains nothing.
            if (usage[t] > 1) saturating_add(usage_history[t], int64_t(usage[t]) - 1);
            if (crossing_usage[t] > 1) saturating_add(crossing_history[t], int64_t(crossing_usage[t]) - 1);
        }
        // Two nets can be too close without sharing a track, and then the usage counts above may
        // not show it. In that case every track of both nets, and those crossing them, gets dearer
        // by one, which pushes the routes apart in later passes.
        for (const auto& p : pairs) {
            const auto& a = node_lists[p.first.first];
            const auto& b = node_lists[p.first.second];
            bool shared = false;
            for (uint64_t node : a)
                if (std::find(b.begin(), b.end(), node) != b.end()) {
                    shared = true;
                    break;
                }
            if (shared) continue;
            for (const auto* list : {&a, &b})
                for (uint64_t node : *list) {
                    saturating_add(usage_history[node], 1);
                    for (uint64_t m : crossers[node]) saturating_add(crossing_history[m], 1);
                }
        }
    }

    std::vector<bool> dropped(n, false);
    if (!clean) {
        if (!allow_partial) {
            TextStream text;
            text << "Electrical routing could not keep " << best_pairs.size() << " pair(s) of nets apart in its best of "
                 << iterations << " passes:";
            for (size_t k = 0; k < best_pairs.size(); ++k) {
                const auto& [key, at] = best_pairs[k];
                text << (k == 0 ? " nets " : "; nets ") << key.first << " and " << key.second << " near "
                     << user_point(at.first, at.second);
            }
            text << ".";
            error.error(text.str());
            return {};
        }
        // Later passes may have overwritten the results, so the best pass is put back. The joins
        // must come from the same pass, as they describe those very routes.
        results = best_results;
        joined_nets = best_joined;
        while (true) {
            // The check is repeated after each net left out, because its removal can settle
            // conflicts of other nets too.
            if (!check_clearances(nets, results, error, metal, conflicts)) return {};
            if (conflicts.empty()) break;
            std::vector<size_t> count(n, 0);
            for (const RouteConflict& c : conflicts) ++count[c.net];
            // The net with the most conflicts goes; on a tie, the one with the lowest number. As
            // there is at least one conflict, its count is above zero and the search for its first
            // conflict finds one.
            const size_t chosen = size_t(std::max_element(count.begin(), count.end()) - count.begin());
            const RouteConflict& first =
                *std::find_if(conflicts.begin(), conflicts.end(), [&](const RouteConflict& c) { return c.net == chosen; });
            TextStream text;
            text << "could not be kept apart from net " << first.other_net << " near " << user_point(first.x, first.y)
                 << " in the best of " << iterations << " passes.";
            if (!error.has_error()) error.warning(net_message(n, chosen, text.str()));
            results[chosen] = {};
            dropped[chosen] = true;
            // Nets that joined a dropped net's metal go with it.
            for (bool more = true; more;) {
                more = false;
                // The scan repeats until a round drops nobody, since a net dropped late in a round
                // may be one that a lower-numbered net joined.
                for (size_t y = 0; y < n; ++y) {
                    if (dropped[y]) continue;
                    const auto it = std::find_if(joined_nets[y].begin(), joined_nets[y].end(),
                                                 [&](uint64_t x) { return dropped[x]; });
                    if (it == joined_nets[y].end()) continue;
                    if (!error.has_error())
                        error.warning(net_message(n, y, "joined net " + std::to_string(*it) + ", which was left out."));
                    results[y] = {};
                    dropped[y] = true;
                    more = true;
                }
            }
        }
    }

    // Routes that others joined keep their shape.
    std::vector<bool> frozen(n, false);
    // Only joins of nets still present count, so a route that just a dropped net relied on is free
    // to be straightened.
    for (size_t i = 0; i < n; ++i)
        if (!dropped[i])
            for (uint64_t j : joined_nets[i]) frozen[j] = true;
    // Must come after the dropping, so that the routes are straightened for the final set of nets,
    // and before the obstacle check, which then sees the shapes that are returned.
    straighten_routes(nets, results, frozen, error);
    if (error.has_error()) return {};

    // Every finished route must keep clear of the obstacles.
    for (size_t i = 0; i < n; ++i) {
        // Any collision discards all routes, even when partial results are allowed.
        const std::vector<Polygon> hits = route_collisions(results[i], net_ids[i], error);
        if (error.has_error()) return {};
        if (!hits.empty()) {
            error.error("Electrical route collides with an obstacle its plan reported as clear. This is a routing-mesh "
                        "defect, not a layout one.");
            return {};
        }
    }
    return results;
}

}  // namespace zelk
