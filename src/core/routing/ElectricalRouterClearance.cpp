// Whether metal may be put somewhere: boxes, via sites and diagonal bands
// against the obstacles (with the allowance for own metal), placed metal of
// other nets, the tracks a route end may attach to and what blocks an end.
#include <algorithm>
#include <cmath>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Intersects.hpp"
#include "geometry/Offset.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

int64_t ceil_to_int(double value) { return static_cast<int64_t>(std::ceil(value)); }

Contour box_contour(const Bounds& b) {
    return Contour{{b.min[0], b.min[1]}, {b.max[0], b.min[1]}, {b.max[0], b.max[1]}, {b.min[0], b.max[1]}};
}

// Rounds each corner to the grid before building the polygon, because the OnGrid constructor is
// told the points already lie there.
Polygon snapped_polygon(const Contour& contour, int64_t grid) {
    Contour snapped;
    snapped.reserve(contour.size());
    for (const Point& p : contour) snapped.push_back(Point{round_to_grid(p[0], grid), round_to_grid(p[1], grid)});
    normalize_contour(snapped);
    return Polygon(std::move(snapped), grid, Polygon::OnGrid{});
}

}  // namespace

bool PlacedMetal::hits(const Contour& contour, const Settings& settings) const {
    // Metal without polygons is known by its box alone, so a caller that has found the boxes
    // overlapping gets a hit.
    if (polygons.empty()) return true;
    const Polygon shape = snapped_polygon(contour, settings.grid);
    for (const Polygon& polygon : polygons)
        if (polygons_intersect(shape, polygon)) return true;
    return false;
}

bool ElectricalRouter::box_clear(const Bounds& box, uint64_t layer) const {
    // One unit less than the spacing, so an obstacle exactly at the spacing passes. With spacing
    // 10 and a box ending at x = 100, the keep box ends at 109: an obstacle starting at 110 is
    // clear and one starting at 108 is hit.
    const int64_t f = mesh->rules[layer].spacing - 1;
    const Bounds keep{{box.min[0] - f, box.min[1] - f}, {box.max[0] + f, box.max[1] + f}};
    const bool proper = keep.min[0] < keep.max[0] && keep.min[1] < keep.max[1];
    std::vector<int32_t> candidates;
    obstacle_candidates(layer, box, candidates);
    bool hit = false;
    Polygon keep_polygon;
    bool built = false, failed = false;
    for (int32_t i : candidates) {
        // A keep box without area cannot be tested as a polygon, so a single candidate is enough
        // to count as a hit.
        if (!proper) {
            hit = true;
            break;
        }
        // Built at the first candidate and reused for the rest, so a box with no obstacle near
        // costs no polygon. A failed build counts as a hit.
        if (!built) {
            ErrorHandler local;
            keep_polygon = box_polygon(keep, settings, local);
            failed = local.has_error();
            built = true;
        }
        if (failed || polygons_intersect(keep_polygon, mesh->obstacles[layer][size_t(i)])) {
            hit = true;
            break;
        }
    }
    // A hit is not final: a box that lies partly or wholly on own metal gets a second test.
    return !hit || clear_beside_own_metal(box, layer);
}

// Cuts the own metal out of the box and tests just what is left, since metal laid over own metal
// brings nothing closer to an obstacle. False means that no allowance applies, which is also the
// answer when no own metal overlaps the box.
bool ElectricalRouter::clear_beside_own_metal(const Bounds& box, uint64_t layer) const {
    if (layer >= own_metal.size()) return false;
    std::vector<Polygon> covering;
    for (size_t i = 0; i < own_metal[layer].size(); ++i)
        if (boxes_overlap(own_metal_boxes[layer][i], box)) covering.push_back(own_metal[layer][i]);
    if (covering.empty()) return false;
    ErrorHandler local;
    std::vector<Polygon> plain{box_polygon(box, settings, local)};
    if (local.has_error()) return false;
    const std::vector<Polygon> rest = boolean_polygons(plain, covering, boolean_difference, settings.grid);
    // The box lies wholly on own metal, so it adds no new metal and passes whatever is near.
    if (rest.empty()) return true;
    // The remaining pieces must keep the same distance as in box_clear. If own metal covers x 0 to
    // 60 of a box from 0 to 100, the piece from 60 to 100 is tested, with spacing 10, from 51 to
    // 109.
    const std::vector<Polygon> grown = offset_polygons(rest, mesh->rules[layer].spacing - 1, false, settings);
    std::vector<int32_t> candidates;
    for (const Polygon& piece : grown) {
        obstacle_candidates(layer, bounding_box(piece.vertices()), candidates);
        for (int32_t i : candidates)
            if (polygons_intersect(piece, mesh->obstacles[layer][size_t(i)])) return false;
    }
    return true;
}

// Bit i of the via's metal mask stands for layer i, and one blocked layer rules out the site.
// Layers from 32 up are not looked at.
bool ElectricalRouter::via_site_clear(int64_t x, int64_t y, const ViaSpec& via) const {
    const Bounds footprint = via.footprint(Point{x, y});
    for (size_t i = 0; i < mesh->rules.size() && i < 32; ++i)
        if ((via.metal >> i) & 1u)
            if (!box_clear(footprint, i)) return false;
    return true;
}

bool ElectricalRouter::diagonal_band_clear(const RoutingTrack& track, int64_t clearance) const {
    const int64_t g = settings.grid;
    const int64_t w = mesh->rules[track.layer].width, s = mesh->rules[track.layer].spacing;
    // Half the band's width as a step on both axes, rounded up to the grid. With grid 5, width
    // 100, spacing 100 and no clearance, 160 / sqrt2 is 113.1, which becomes 115; the step (115,
    // -115) is about 162.6 long and so covers the 160 needed. A clearance C adds C / 2 per axis, a
    // sideways shift of C / sqrt2.
    const int64_t d = g * ceil_to_int((double(w / 2 + s + 2 * g) / sqrt2 + double(clearance) * 0.5) / double(g));
    // The band also runs past both track ends, by the spacing and two grid steps but without the
    // half width.
    const int64_t e = g * ceil_to_int((double(s + 2 * g) / sqrt2) / double(g));
    const Point along = track.kind == 2 ? Point{e, e} : Point{e, -e};
    const Point across = track.kind == 2 ? Point{d, -d} : Point{d, d};
    const Point a = track.start(), b = track.end();
    const Contour band{a - along + across, b + along + across, b + along - across, a - along - across};
    Bounds region{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
    for (const Point& p : band) {
        region.min[0] = std::min(region.min[0], p[0]);
        region.min[1] = std::min(region.min[1], p[1]);
        region.max[0] = std::max(region.max[0], p[0]);
        region.max[1] = std::max(region.max[1], p[1]);
    }
    std::vector<int32_t> candidates;
    obstacle_candidates(track.layer, region, candidates);
    if (candidates.empty()) return true;
    const Polygon polygon = snapped_polygon(band, g);
    for (int32_t i : candidates)
        if (polygons_intersect(polygon, mesh->obstacles[track.layer][size_t(i)])) return false;
    return true;
}

// Returns the indexes, in ascending order, of the usable tracks on this layer that a route end at
// the point can reach. Straight tracks may lie off the point if the metal joining them is clear;
// diagonal ones must pass through it.
std::vector<uint64_t> ElectricalRouter::tracks_at(int64_t x, int64_t y, uint64_t layer) const {
    std::vector<uint64_t> found;
    const int64_t width = mesh->rules[layer].width;
    const int64_t half = width / 2;
    const int64_t reach = width + mesh->rules[layer].spacing;
    // Only tracks whose box, grown by the largest reach, holds the point can
    // take it; the index gives them without a scan of every track.
    ElectricalSearchScratch& scratch = search_;
    // The index is kept between calls and rebuilt when graph_version_ differs, so a change to the
    // tracks has to come with a new version. One index serves all layers, hence the largest
    // margin; the layer's own reach is tested below.
    if (!scratch.point_index || scratch.point_index_version != graph_version_) {
        int64_t margin = 0;
        for (const RoutingRule& rule : mesh->rules) margin = std::max(margin, rule.width + rule.spacing);
        scratch.point_index = std::make_unique<TrackIndex>(tracks, mesh->bounds, margin);
        scratch.point_index_version = graph_version_;
    }
    std::vector<uint64_t>& candidates = scratch.near_point;
    candidates.clear();
    scratch.point_index->query(Bounds{{x, y}, {x, y}}, [&](size_t t) { candidates.push_back(t); });
    std::sort(candidates.begin(), candidates.end());
    for (uint64_t i : candidates) {
        const RoutingTrack& t = tracks[i];
        if (t.layer != layer || !track_usable(i)) continue;
        if (t.diagonal()) {
            if (attach_mode < 0 && t.offset == t.line_of(Point{x, y}) && t.x0 <= x && x <= t.x1 && t.y0 <= y &&
                y <= t.y1)
                found.push_back(i);
            continue;
        }
        // A negative mode takes any straight track. Mode 0 takes tracks of kind 1 and higher modes
        // those of kind 0, in both cases only with the point on the track's centre line.
        const bool eligible = attach_mode < 0 || (attach_mode == 0 && t.kind == 1 && x == t.offset) ||
                              (attach_mode > 0 && t.kind == 0 && y == t.offset);
        if (!eligible) continue;
        const size_t along = t.kind == 0 ? 0 : 1, cross = 1 - along;
        const Point p{x, y};
        const Bounds box = t.box();
        if (p[along] < box.min[along] || p[along] > box.max[along]) continue;
        const int64_t q = p[cross];
        if (std::abs(t.offset - q) > reach) continue;
        Bounds stub{{x - half, y - half}, {x + half, y + half}};
        // The stub is the metal from the point across to the track, half a width beyond both. With
        // width 20, a kind 0 track at y = 100 and a point at y = 130, it covers y 90 to 140.
        stub.min[cross] = std::min(t.offset, q) - half;
        stub.max[cross] = std::max(t.offset, q) + half;
        if (!box_clear(stub, layer)) continue;
        const Contour contour = box_contour(stub);
        bool blocked = false;
        for (const PlacedMetal& metal : placed_metal) {
            if (uint64_t(metal.owner) == current_id || metal.layer != layer || !boxes_overlap(metal.box, stub))
                continue;
            if (metal.hits(contour, settings)) {
                blocked = true;
                break;
            }
        }
        if (!blocked) found.push_back(i);
    }
    return found;
}

// Names the nearest obstacle or foreign metal within the search box, for use in a message. The
// text stays empty when nothing is found.
std::string ElectricalRouter::describe_blocker(int64_t x, int64_t y, uint64_t layer) const {
    const int64_t s = mesh->rules[layer].spacing;
    const int64_t c = mesh->rules[layer].width + 2 * s;
    const Bounds search{{x - c, y - c}, {x + c, y + c}};
    int64_t best = c + 1;
    std::string text;
    auto consider = [&](const Bounds& grown, const std::string& name) {
        // The stored boxes include the spacing, so it is taken off to report and measure the metal
        // itself.
        const Bounds plain{{grown.min[0] + s, grown.min[1] + s}, {grown.max[0] - s, grown.max[1] - s}};
        // The gap on an axis is zero when the point lies within the box's range there, and the
        // larger gap counts. For x = 100 and a box from 130 to 200 level with the point, the
        // distance is 30.
        const int64_t gx = std::max<int64_t>({plain.min[0] - x, x - plain.max[0], 0});
        const int64_t gy = std::max<int64_t>({plain.min[1] - y, y - plain.max[1], 0});
        const int64_t distance = std::max(gx, gy);
        // On equal distance the first one found stays, so obstacles win over the metal of nets.
        if (distance >= best) return;
        best = distance;
        TextStream out;
        out << name << " at (" << to_user_units(double(plain.min[0])) << ", " << to_user_units(double(plain.min[1]))
            << ") to (" << to_user_units(double(plain.max[0])) << ", " << to_user_units(double(plain.max[1])) << ")";
        text = out.str();
    };
    std::vector<int32_t> candidates;
    obstacle_candidates(layer, search, candidates);
    for (int32_t i : candidates) consider(mesh->obstacle_boxes[layer][size_t(i)], "the obstacle");
    for (const PlacedMetal& metal : placed_metal) {
        if (uint64_t(metal.owner) == current_id || metal.layer != layer || !boxes_overlap(metal.box, search)) continue;
        consider(metal.box, "net " + std::to_string(metal.owner) + "'s metal");
    }
    return text;
}

}  // namespace zelk
