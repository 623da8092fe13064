// The nets' own metal: listed per layer for the clearance allowance, grown
// by the spacing into placed metal, and turned into ownership of the tracks
// and junctions it touches; and the corridor restriction for bundles.
#include <algorithm>
#include <cmath>

#include "geometry/ContourMetrics.hpp"
#include "geometry/Offset.hpp"
#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

// Turns the polygons each net brings along into data the path search reads: per-layer lists, the
// owners of each track and one owner value per junction. claim_own_metal works from tracks,
// neighbours, crossings and step_vias, so the track graph must be built before it runs. It raises
// graph_version_, which makes find_path pack its copy of the steps again. set_clearance_multiple
// separately fills usable, the per-track mask that find_path checks before entering a track.
int64_t ceil_to_int(double value) { return static_cast<int64_t>(std::ceil(value)); }

Contour box_contour(const Bounds& b) {
    return Contour{{b.min[0], b.min[1]}, {b.max[0], b.min[1]}, {b.max[0], b.max[1]}, {b.min[0], b.max[1]}};
}

Bounds grown_box(const Bounds& b, int64_t d) {
    return Bounds{{b.min[0] - d, b.min[1] - d}, {b.max[0] + d, b.max[1] + d}};
}

}  // namespace

// Fills three parallel arrays from scratch: within a layer, the same index gives the polygon, its
// box and its owner, so the three pushes must stay together.
void ElectricalRouter::collect_own_metal(const std::vector<ElectricalNet>& nets) {
    const size_t layers = mesh->rules.size();
    own_metal.assign(layers, {});
    own_metal_boxes.assign(layers, {});
    own_metal_owners.assign(layers, {});
    for (size_t i = 0; i < nets.size(); ++i) {
        // A net past the end of net_ids falls back to its own index: with ids {7, 9}, a third net
        // gets owner 2.
        const uint64_t owner = i < net_ids.size() ? net_ids[i] : i;
        for (const auto& [layer, polygon] : nets[i].own_metal) {
            if (layer < 0 || uint64_t(layer) >= layers) continue;
            own_metal[size_t(layer)].push_back(polygon);
            own_metal_boxes[size_t(layer)].push_back(bounding_box(polygon.vertices()));
            own_metal_owners[size_t(layer)].push_back(owner);
        }
    }
}

void ElectricalRouter::claim_own_metal(const std::vector<ElectricalNet>& nets) {
    track_owners.assign(tracks.size(), {});
    placed_metal.clear();
    const size_t layers = mesh->rules.size();
    for (size_t i = 0; i < nets.size(); ++i) {
        const uint64_t owner = i < net_ids.size() ? net_ids[i] : i;
        for (const auto& [layer, polygon] : nets[i].own_metal) {
            if (layer < 0 || uint64_t(layer) >= layers) continue;
            const int64_t s = mesh->rules[size_t(layer)].spacing;
            const Bounds b = bounding_box(polygon.vertices());
            std::vector<Polygon> grown = offset_polygons({polygon}, s, false, settings);
            PlacedMetal metal;
            metal.owner = uint32_t(owner);
            metal.layer = uint64_t(layer);
            metal.box = grown_box(b, s);
            // The box alone stands for the metal when the grown shape is one outline without holes
            // and each vertex sits on a box corner. Metal 0..100 by 0..60 with spacing 10 has the
            // box -10..110 by -10..70; a vertex at (-10, 0) would make it keep its polygons.
            bool exact_box = grown.size() == 1 && grown[0].holes().empty();
            if (exact_box)
                for (const Point& p : grown[0].vertices())
                    if ((p[0] != metal.box.min[0] && p[0] != metal.box.max[0]) ||
                        (p[1] != metal.box.min[1] && p[1] != metal.box.max[1]))
                        exact_box = false;
            if (!exact_box) metal.polygons = std::move(grown);
            placed_metal.push_back(std::move(metal));
        }
    }
    // Sized and reset before the early return below, so that even without placed metal the lists
    // match neighbours and hold no owners from an earlier call.
    junction_owners.resize(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) junction_owners[t].assign(neighbours[t].size(), no_owner);
    ++graph_version_;
    if (placed_metal.empty()) return;

    // The margin covers the widest junction footprint built below, so one candidate list serves
    // both a track and its junctions. Width 100 on grid 5 gives 50 * 1.414 = 70.7, rounded up to
    // 75.
    const int64_t grid = settings.grid;
    int64_t margin = 0;
    for (const RoutingRule& rule : mesh->rules)
        margin = std::max(margin, grid * ceil_to_int(double(rule.width / 2) * sqrt2 / double(grid)));
    for (const ViaSpec& via : vias) margin = std::max({margin, via.footprint_x, via.footprint_y});

    // Placed metal swept by its minimum x, so each track reads only the
    // records near it.
    std::vector<size_t> order(placed_metal.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return placed_metal[a].box.min[0] < placed_metal[b].box.min[0]; });
    // With widest 50 and a region starting at 200, a record starting at 149 ends by 199, so the
    // search may begin at 150.
    int64_t widest = 0;
    for (const PlacedMetal& metal : placed_metal) widest = std::max(widest, metal.box.max[0] - metal.box.min[0]);

    std::vector<size_t> candidates;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const RoutingTrack& track = tracks[t];
        const Bounds region = grown_box(track.box(), margin);
        candidates.clear();
        // Records whose minimum x lies within the widest record left of the region.
        auto first = std::lower_bound(order.begin(), order.end(), region.min[0] - widest,
                                      [&](size_t i, int64_t v) { return placed_metal[i].box.min[0] < v; });
        for (auto it = first; it != order.end() && placed_metal[*it].box.min[0] < region.max[0]; ++it)
            if (boxes_overlap(placed_metal[*it].box, region)) candidates.push_back(*it);
        // Back to the order of placed_metal, so owners are appended in net order rather than by
        // position.
        std::sort(candidates.begin(), candidates.end());
        if (candidates.empty()) continue;

        const int64_t r = mesh->rules[track.layer].width / 2;
        const Contour outline = track.diagonal()
                                    ? [&] {
                                          const Outline o = segment_outline(track.start(), track.end(), r);
                                          return Contour(o.begin(), o.end());
                                      }()
                                    : box_contour(track.box());
        for (size_t c : candidates) {
            const PlacedMetal& metal = placed_metal[c];
            if (metal.layer != track.layer || !track_near_box(track, r, metal.box, grid)) continue;
            // Keeps each owner once per track and spares the costlier outline test.
            if (std::find(track_owners[t].begin(), track_owners[t].end(), metal.owner) != track_owners[t].end())
                continue;
            if (metal.hits(outline, settings)) track_owners[t].push_back(metal.owner);
        }
        for (size_t j = 0; j < neighbours[t].size(); ++j) {
            const uint64_t u = neighbours[t][j];
            const int64_t v = step_vias[t][j];
            // A step that neither changes layer through a via nor turns keeps no_owner.
            if (v == -1 && tracks[u].kind == track.kind) continue;
            const Point& at = crossings[t][j];
            const bool diagonal_step = track.diagonal() || tracks[u].diagonal();
            std::vector<std::pair<uint64_t, Bounds>> footprints;
            for (const RoutingTrack* side : {&track, static_cast<const RoutingTrack*>(&tracks[u])}) {
                const int64_t half = mesh->rules[side->layer].width / 2;
                // A junction touching a diagonal track gets a larger square: for width 100 on grid
                // 5, 75 to each side instead of 50.
                const int64_t q = diagonal_step ? grid * ceil_to_int(double(half) * sqrt2 / double(grid)) : half;
                footprints.push_back({side->layer, Bounds{{at[0] - q, at[1] - q}, {at[0] + q, at[1] + q}}});
            }
            if (v != -1)
                for (size_t k = 0; k < layers; ++k)
                    if ((vias[size_t(v)].metal >> (k % 32)) & 1u) footprints.push_back({k, vias[size_t(v)].footprint(at)});
            // Starts at -1 for no hit, takes the id of the first metal hit, and falls to -2 once a
            // second owner appears: 7 then 7 stays 7, 7 then 9 gives -2. No id is negative here,
            // so -2 sticks. Stored unsigned, it becomes 4294967294, which matches neither net, and
            // find_path refuses the step to both.
            int64_t owner = -1;
            for (const auto& [layer, box] : footprints) {
                for (size_t c : candidates) {
                    const PlacedMetal& metal = placed_metal[c];
                    if (metal.layer != layer || !boxes_overlap(metal.box, box)) continue;
                    if (!metal.hits(box_contour(box), settings)) continue;
                    owner = owner == -1 || owner == int64_t(metal.owner) ? int64_t(metal.owner) : -2;
                }
            }
            junction_owners[t][j] = uint32_t(owner);
        }
    }
}

// A multiple of zero or less leaves usable empty, which find_path reads as no restriction.
// Otherwise the mask is indexed by track and holds only for the present tracks.
void ElectricalRouter::set_clearance_multiple(int32_t multiple) {
    usable.clear();
    if (multiple <= 0) return;
    usable.assign(tracks.size(), false);
    for (size_t t = 0; t < tracks.size(); ++t) {
        const RoutingTrack& track = tracks[t];
        const int64_t w = mesh->rules[track.layer].width, s = mesh->rules[track.layer].spacing;
        if (!track.diagonal()) {
            // Room on each side of the centre line for that many further lanes, out to the edge of
            // the last: width 100, spacing 50 and multiple 2 give 2 * 150 + 50 = 350.
            const int64_t half = (w + s) * multiple + w / 2;
            Bounds corridor = track.box();
            // Only the axis across the track is widened; along it the corridor keeps the extent of
            // the track's box.
            const size_t cross = track.kind == 0 ? 1 : 0;
            corridor.min[cross] = track.offset - half;
            corridor.max[cross] = track.offset + half;
            usable[t] = box_clear(corridor, track.layer);
        } else {
            // Rounded up per step, before multiplying, so the error never narrows the band: width
            // 100, spacing 50 and grid 5 give 113.1, hence 114, and multiple 2 asks for 456 rather
            // than 452.5.
            const int64_t step = ceil_to_int(double(w + s + 2 * settings.grid) * sqrt2 * 0.5);
            usable[t] = diagonal_band_clear(track, 2 * int64_t(multiple) * step);
        }
    }
}

}  // namespace zelk
