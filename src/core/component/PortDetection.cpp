// Port detection: waveguide end faces found among the corner edges of the
// profile layers, confirmed profile by profile through an R-tree per layer.
#include "component/PortDetection.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "component/Component.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/PolygonContainment.hpp"
#include "geometry/Transform.hpp"
#include "port/Port.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

// Finds waveguide ends from single polygon edges. detect_ports gathers the corner edges that meet
// the bounds, once per layer, and puts an R-tree over them. For each specification an anchor
// profile turns edges of about its width into candidate ports, and profile_confirmed then strikes
// out those where some profile is not drawn. Both steps share the map of LayerEdges, which must
// hold the layers of all profiles before they start. Survivors join the caller's list, which has
// to be sorted by center before connected pairs are looked for.
double edge_normal_angle(DetectionEdge& edge) {
    if (edge.angle != DetectionEdge::unset_angle) return edge.angle;
    const int64_t dx = edge.end[0] - edge.start[0];
    const int64_t dy = edge.end[1] - edge.start[1];
    // Axis-parallel edges bypass atan2 so that their angles are exact: from (0, 350) to (0, -150),
    // dy is -500 and the angle 0. A zero-length edge gives 180.
    if (dx == 0)
        edge.angle = dy < 0 ? 0.0 : 180.0;
    else if (dy == 0)
        edge.angle = dx > 0 ? 90.0 : 270.0;
    else
        edge.angle = std::atan2(static_cast<double>(dx), -static_cast<double>(dy)) / std::numbers::pi * 180.0;
    return edge.angle;
}

namespace {

using IndexPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using IndexBox = bg::model::box<IndexPoint>;
using IndexValue = std::pair<IndexBox, size_t>;
using EdgeIndex = bgi::rtree<IndexValue, bgi::rstar<16, 4, 4, 32>>;

// The number in an index value is a position in `edges`, so that vector must not be reordered or
// shortened while the index is in use.
struct LayerEdges {
    std::vector<DetectionEdge> edges;
    EdgeIndex index;
};

IndexBox index_box(const Point& a, const Point& b) {
    return IndexBox(IndexPoint(static_cast<double>(std::min(a[0], b[0])), static_cast<double>(std::min(a[1], b[1]))),
                    IndexPoint(static_cast<double>(std::max(a[0], b[0])), static_cast<double>(std::max(a[1], b[1]))));
}

bool meets(const Bounds& box, const Point& a, const Point& b) {
    return std::max(a[0], b[0]) >= box.min[0] && std::min(a[0], b[0]) <= box.max[0] &&
           std::max(a[1], b[1]) >= box.min[1] && std::min(a[1], b[1]) <= box.max[1];
}

bool inside(const Bounds& box, const Point& p) {
    return p[0] >= box.min[0] && p[0] <= box.max[0] && p[1] >= box.min[1] && p[1] <= box.max[1];
}

// Integer half of a + b, truncated toward zero, without overflow.
int64_t half_sum(int64_t a, int64_t b) {
    return static_cast<int64_t>((static_cast<__int128>(a) + static_cast<__int128>(b)) / 2);
}

// fmod removes whole turns, since 270 and -90 mean the same direction: their difference of 360
// becomes 0.
bool angle_matches(double angle, double direction, double tolerance_degrees) {
    return std::fabs(std::fmod(angle - direction, 360.0)) < tolerance_degrees;
}

double angular_tolerance(int64_t width, const Settings& settings) {
    const double ratio = width > 0 ? 2.0 * static_cast<double>(settings.tolerance) / static_cast<double>(width) : 0.1;
    return std::asin(std::min(ratio, 0.1)) / std::numbers::pi * 180.0;
}

Point offset_point(const Point& c, double nx, double ny, double distance) {
    return {c[0] + round_to_int64(nx * distance), c[1] + round_to_int64(ny * distance)};
}

Point snapped(const Point& p, int64_t grid) { return {Port::snap(p[0], grid), Port::snap(p[1], grid)}; }

// An anchor must lie strictly within the port's width, so that its edge shows both ends and fixes
// the center. With a null result the specification yields no candidates.
const PathProfile* anchor_profile(const PortSpec& spec) {
    for (const auto& [key, profile] : spec.path_profiles)
        if (profile.width + 2 * std::abs(profile.offset) < spec.width) return &profile;
    return nullptr;
}

LayerEdges& collect_layer(const Component& component, const Layer& layer, const Bounds& bounds,
                          double minimal_turn_angle, std::unordered_map<Layer, LayerEdges>& layers,
                          const Settings& settings, ErrorHandler& error) {
    // A layer used by several profiles is read once; references into an unordered_map stay valid
    // while more layers are added.
    auto [it, fresh] = layers.try_emplace(layer);
    if (!fresh) return it->second;
    LayerEdges& entry = it->second;
    const std::vector<Polygon> polygons = component.get_polygons(true, layer, -1, {}, settings, error);
    std::vector<IndexValue> values;
    for (const Polygon& polygon : polygons) {
        for (const Edge& edge : polygon_corner_edges(polygon, true, minimal_turn_angle)) {
            if (!meets(bounds, edge.first, edge.second)) continue;
            values.emplace_back(index_box(edge.first, edge.second), entry.edges.size());
            entry.edges.push_back(DetectionEdge{edge.first, edge.second});
        }
    }
    entry.index = EdgeIndex(values.begin(), values.end());
    return entry;
}

// Multiplying y breaks the symmetry of the xor: without it (1, 2) and (2, 1) would collide, and
// points with x equal to y would hash to 0.
struct PointHash {
    size_t operator()(const Point& p) const noexcept {
        return std::hash<int64_t>()(p[0]) ^ (std::hash<int64_t>()(p[1]) * 0x9e3779b97f4a7c15ULL);
    }
};

// Candidates of one specification; distinct candidates only match at the same
// center, so the duplicate test looks at that center's candidates alone.
struct CandidateList {
    // `by_center` holds positions in this vector, which may therefore only grow while `add` is in
    // use.
    std::vector<std::shared_ptr<Port>> ports;
    std::unordered_map<Point, std::vector<size_t>, PointHash> by_center;

    void add(std::shared_ptr<Port> port) {
        std::vector<size_t>& same = by_center[port->center];
        for (size_t index : same)
            if (ports[index]->matches(*port)) return;
        same.push_back(ports.size());
        ports.push_back(std::move(port));
    }
};

// Whether `profile` of the candidate's specification is drawn at the port.
bool profile_confirmed(const Port& port, const PathProfile& profile, LayerEdges& layer,
                       std::vector<IndexValue>& found, const Settings& settings) {
    const PortSpec& spec = *port.spec;
    const double d = port.input_direction;
    const double radians = d / 180.0 * std::numbers::pi;
    // (nx, ny) runs along the port face, a quarter turn counter-clockwise from the input
    // direction: (0, 1) for direction 0. Positive offsets go that way.
    const double nx = -std::sin(radians);
    const double ny = std::cos(radians);
    const double w = static_cast<double>(profile.width);
    const double o = static_cast<double>(port.inverted ? -profile.offset : profile.offset);
    const int64_t grid = settings.grid;
    const Point& c = port.center;
    const Point half{round_to_int64(nx * static_cast<double>(spec.width) / 2.0),
                     round_to_int64(ny * static_cast<double>(spec.width) / 2.0)};
    found.clear();
    // For a slanted port this box is larger than the face, so the query only narrows the choice
    // and the tests below decide.
    layer.index.query(bgi::intersects(index_box({c[0] - half[0], c[1] - half[1]}, {c[0] + half[0], c[1] + half[1]})),
                      std::back_inserter(found));
    const double tolerance = angular_tolerance(profile.width, settings);
    const int64_t abs_offset = std::abs(port.inverted ? -profile.offset : profile.offset);

    // The whole profile lies within the port's width, so both ends of its edge must sit on the
    // expected grid points. Direction 0, center (0, 0), width 500 and offset 100 require an edge
    // from (0, 350) to (0, -150).
    if (profile.width + 2 * abs_offset < spec.width) {
        const Point p1 = snapped(offset_point(c, nx, ny, o + w / 2.0), grid);
        const Point p2 = snapped(offset_point(c, nx, ny, o - w / 2.0), grid);
        for (const IndexValue& value : found) {
            DetectionEdge& edge = layer.edges[value.second];
            if (edge.start == p1 && edge.end == p2 && angle_matches(edge_normal_angle(edge), d, tolerance)) return true;
        }
        return false;
    }
    // The profile spans the whole port, so the ends of its edge say nothing about the center. It
    // is enough that its start, end or middle lies less than half a grid step from the line of the
    // port face.
    if (spec.width <= profile.width - 2 * abs_offset) {
        const double cosd = std::cos(radians);
        const double sind = std::sin(radians);
        const auto distance = [&](const Point& p) {
            return std::fabs(static_cast<double>(p[0] - c[0]) * cosd + static_cast<double>(p[1] - c[1]) * sind);
        };
        for (const IndexValue& value : found) {
            DetectionEdge& edge = layer.edges[value.second];
            if (!angle_matches(edge_normal_angle(edge), d, tolerance)) continue;
            const Point mid{half_sum(edge.start[0], edge.end[0]), half_sum(edge.start[1], edge.end[1])};
            const double nearest = std::min({distance(edge.start), distance(edge.end), distance(mid)});
            if (2.0 * nearest < static_cast<double>(grid)) return true;
        }
        return false;
    }
    // At most one end of the profile falls strictly inside the port's width, and the end nearer
    // the center is checked. Port width 2000, profile width 3000 and offset 1000 give e = 1000 -
    // 1500 = -500, which is the edge's end; a negative offset selects its start. A zero offset is
    // taken by one of the cases above.
    const double e = o > 0 ? o - w / 2.0 : o + w / 2.0;
    const Point q = snapped(offset_point(c, nx, ny, e), grid);
    for (const IndexValue& value : found) {
        DetectionEdge& edge = layer.edges[value.second];
        if (!angle_matches(edge_normal_angle(edge), d, tolerance)) continue;
        if ((o > 0 ? edge.end : edge.start) == q) return true;
    }
    return false;
}

}  // namespace

void detect_ports(const Component& component, const std::vector<std::shared_ptr<PortSpec>>& specs,
                  const Bounds& bounds, bool skip_internal_connections, std::vector<std::shared_ptr<Port>>& ports,
                  double minimal_turn_angle, const Settings& settings, ErrorHandler& error) {
    // A specification listed twice is searched once.
    std::vector<const std::shared_ptr<PortSpec>*> order;
    std::unordered_set<const PortSpec*> seen;
    for (const auto& spec : specs)
        if (spec && seen.insert(spec.get()).second) order.push_back(&spec);

    std::unordered_map<Layer, LayerEdges> layers;
    for (const auto* spec : order)
        for (const auto& [key, profile] : (*spec)->path_profiles)
            collect_layer(component, profile.layer, bounds, minimal_turn_angle, layers, settings, error);
    // Stopping here leaves `ports` as the caller passed it.
    if (error.has_error()) return;

    const int64_t grid = settings.grid;
    std::vector<CandidateList> candidates(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const std::shared_ptr<PortSpec>& spec = *order[i];
        const PathProfile* anchor = anchor_profile(*spec);
        if (!anchor) continue;
        const bool symmetric = spec->is_symmetric();
        LayerEdges& layer = layers.at(anchor->layer);
        for (DetectionEdge& edge : layer.edges) {
            const double dx = static_cast<double>(edge.start[0] - edge.end[0]);
            const double dy = static_cast<double>(edge.start[1] - edge.end[1]);
            const double length = std::hypot(dx, dy);
            // A coarse width test; profile_confirmed makes the exact one. With a grid of 5 and a
            // width of 500, rounded lengths from 491 to 509 pass.
            if (std::abs(round_to_int64(length) - anchor->width) >= 2 * grid) continue;
            // Scales the vector from end to start down to the offset; a zero-length edge would
            // divide by zero.
            const double s = length < 1e-16 ? 1.0 : static_cast<double>(anchor->offset) / length;
            const Point mid{half_sum(edge.start[0], edge.end[0]), half_sum(edge.start[1], edge.end[1])};
            const Point shift{round_to_int64(dx * s), round_to_int64(dy * s)};
            const double angle = edge_normal_angle(edge);
            const auto consider = [&](const Point& center, bool inverted) {
                if (!inside(bounds, center)) return;
                candidates[i].add(std::make_shared<Port>(center, angle, 0, spec, true, inverted, grid));
            };
            // The middle of the edge lies off the center by the offset, so the shift is taken
            // back. The edge from (0, 350) to (0, -150) with offset 100 has its middle at (0, 100)
            // and gives center (0, 0), or (0, 200) when inverted.
            consider({mid[0] - shift[0], mid[1] - shift[1]}, false);
            if (!symmetric) consider({mid[0] + shift[0], mid[1] + shift[1]}, true);
        }
    }

    std::vector<IndexValue> found;
    for (size_t i = 0; i < order.size(); ++i) {
        // Erasing below moves ports to new positions, so the stored ones would no longer hold.
        candidates[i].by_center.clear();
        std::vector<std::shared_ptr<Port>>& list = candidates[i].ports;
        for (const auto& [key, profile] : (*order[i])->path_profiles) {
            if (list.empty()) break;
            LayerEdges& layer = layers.at(profile.layer);
            // A candidate must pass each profile, including the anchor, whose width was tested
            // only roughly so far.
            std::erase_if(list, [&](const std::shared_ptr<Port>& port) {
                return !profile_confirmed(*port, profile, layer, found, settings);
            });
        }
    }

    for (auto& list : candidates) {
        for (auto& port : list.ports) {
            // Ports equal to one of the component's are left out before pairing; those that merely
            // match one stay until the last step and can still cancel a connected partner.
            const bool present = std::any_of(component.ports.begin(), component.ports.end(), [&](const auto& entry) {
                return entry.second && (entry.second == port || *entry.second == *port);
            });
            if (!present) ports.push_back(std::move(port));
        }
    }

    // Stable: ports at one center keep the order they were found in.
    std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) {
        // Brings ports with the same center next to each other, which the pair search below
        // depends on.
        return a->center[0] != b->center[0] ? a->center[0] < b->center[0] : a->center[1] < b->center[1];
    });

    if (skip_internal_connections) {
        std::vector<bool> dropped(ports.size(), false);
        for (size_t i = 0; i < ports.size(); ++i) {
            if (dropped[i]) continue;
            // A port cancels at most one partner: of three ports at one center, all connected to
            // each other, the first two go and the third stays.
            for (size_t j = i + 1; j < ports.size() && ports[j]->center == ports[i]->center; ++j) {
                if (dropped[j] || !ports[i]->is_connected_to(*ports[j])) continue;
                dropped[i] = dropped[j] = true;
                break;
            }
        }
        size_t kept = 0;
        for (size_t i = 0; i < ports.size(); ++i)
            if (!dropped[i]) ports[kept++] = std::move(ports[i]);
        ports.resize(kept);
    }

    // This also removes matching ports that were in the list before the call.
    std::erase_if(ports, [&](const std::shared_ptr<Port>& port) {
        return std::any_of(component.ports.begin(), component.ports.end(),
                           [&](const auto& entry) { return entry.second && entry.second->matches(*port); });
    });
}

}  // namespace zelk
