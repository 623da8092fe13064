// Islands by union-find over the candidate pairs of an R-tree.
#include "component/ElectricalExtraction.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <sstream>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "component/ConnectivityWalk.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Intersects.hpp"

namespace zelk {

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using IndexPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using IndexBox = bg::model::box<IndexPoint>;
using IndexValue = std::pair<IndexBox, size_t>;
using SpatialIndex = bgi::rtree<IndexValue, bgi::rstar<16, 4, 4, 32>>;

IndexBox index_box(const Bounds& bounds) {
    return {IndexPoint(static_cast<double>(bounds.min[0]), static_cast<double>(bounds.min[1])),
            IndexPoint(static_cast<double>(bounds.max[0]), static_cast<double>(bounds.max[1]))};
}

// Doubles round large coordinates, so a box query may miss boxes that touch
// exactly at a far coordinate; widening by one unit of the last place keeps
// every touching candidate, and the exact test below sorts them out.
IndexBox query_box(const Bounds& bounds) {
    auto down = [](int64_t v) { return std::nextafter(static_cast<double>(v), -INFINITY); };
    auto up = [](int64_t v) { return std::nextafter(static_cast<double>(v), INFINITY); };
    return {IndexPoint(down(bounds.min[0]), down(bounds.min[1])), IndexPoint(up(bounds.max[0]), up(bounds.max[1]))};
}

SpatialIndex build_index(const std::vector<ConductorPiece>& pieces) {
    std::vector<IndexValue> values;
    values.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) values.emplace_back(index_box(pieces[i].bounds), i);
    return SpatialIndex(values.begin(), values.end());
}

// Closed intervals on both axes: shared edges and corners count.
bool bounds_touch(const Bounds& a, const Bounds& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

bool any_contact(const Polygon& a, bool a_box, const Polygon& b, bool b_box) {
    return (a_box && b_box) || polygons_intersect(a, b);
}

// Contact with a positive overlapping area.
bool overlap_contact(const ConductorPiece& a, const ConductorPiece& b, int64_t grid) {
    const int64_t width = std::min(a.bounds.max[0], b.bounds.max[0]) - std::max(a.bounds.min[0], b.bounds.min[0]);
    const int64_t height = std::min(a.bounds.max[1], b.bounds.max[1]) - std::max(a.bounds.min[1], b.bounds.min[1]);
    if (width <= 0 || height <= 0) return false;
    if (a.is_box && b.is_box) return true;
    for (const Polygon& part : boolean_polygons({a.polygon}, {b.polygon}, boolean_intersection, grid)) {
        const Int128 area = part.area();
        if (!area.is_zero() && !area.negative()) return true;
    }
    return false;
}

size_t find_root(std::vector<size_t>& parent, size_t i) {
    size_t root = i;
    while (parent[root] != root) root = parent[root];
    while (parent[i] != root) {
        const size_t next = parent[i];
        parent[i] = root;
        i = next;
    }
    return root;
}

void device_conflict(const LayerSet& conductive, const LayerSet& devices, ErrorHandler& error) {
    for (const Layer& layer : devices) {
        if (!conductive.contains(layer)) continue;
        std::ostringstream text;
        text << "Layer " << layer
             << " is both conductive and a device layer. A device marker removes the conductor beneath it, so it "
                "cannot be a conductor itself.";
        error.error(text.str());
        return;
    }
}

}  // namespace

void cut_device_markers(std::vector<ConductorPiece>& pieces, const std::vector<ConductorPiece>& markers,
                        const std::vector<TerminalProbe>& probes, const Settings& settings, ErrorHandler& error) {
    const SpatialIndex index = build_index(markers);
    std::vector<ConductorPiece> result;
    result.reserve(pieces.size());
    std::vector<IndexValue> hits;
    for (ConductorPiece& piece : pieces) {
        hits.clear();
        index.query(bgi::intersects(query_box(piece.bounds)), std::back_inserter(hits));
        std::vector<Polygon> cut;
        for (const auto& [box, m] : hits)
            if (bounds_touch(markers[m].bounds, piece.bounds)) cut.push_back(markers[m].polygon);
        if (cut.empty()) {
            result.push_back(std::move(piece));
            continue;
        }
        std::vector<Polygon> kept;
        for (const TerminalProbe& probe : probes)
            if (!probe.is_point && probe.layer == piece.layer && bounds_touch(probe.bounds, piece.bounds))
                kept.push_back(probe.polygon);
        if (!kept.empty()) cut = boolean_polygons(cut, kept, boolean_difference, settings.grid);
        for (Polygon& fragment : boolean_polygons({piece.polygon}, cut, boolean_difference, settings.grid)) {
            const Int128 area = fragment.area();
            if (area.is_zero() || area.negative()) continue;
            ConductorPiece& part = result.emplace_back();
            part.layer = piece.layer;
            part.bounds = fragment.bounds();
            part.is_box = is_box_polygon(fragment, part.bounds);
            part.polygon = std::move(fragment);
        }
    }
    if (error.ok()) pieces = std::move(result);
}

ExtractionResult extract_electrical_connectivity(const Component& component, const ExtractionOptions& options,
                                                 const Settings& settings, ErrorHandler& error,
                                                 bool collect_conductors) {
    ExtractionResult result;
    const LayerSet conductive = resolve_conductive_layers(component, options);
    const LayerPairSet pairs = resolve_connected_pairs(component, options, conductive);
    if (conductive.empty()) return result;
    const LayerSet devices = resolve_device_layers(component, options);
    if (error.ok()) device_conflict(conductive, devices, error);
    if (error.has_error()) return result;

    std::vector<ConductorPiece> pieces, markers;
    std::vector<TerminalProbe> probes;
    {
        ConnectivityWalkState state;
        state.settings = settings;
        walk_conductor_hierarchy(component, conductive, devices, options, state, pieces, markers, probes, error);
    }
    if (error.has_error()) return result;
    if (!markers.empty()) {
        cut_device_markers(pieces, markers, probes, settings, error);
        if (error.has_error()) return result;
    }

    // Islands: each represented by its lowest piece index.
    const SpatialIndex index = build_index(pieces);
    std::vector<size_t> parent(pieces.size());
    std::iota(parent.begin(), parent.end(), size_t{0});
    std::vector<IndexValue> hits;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const ConductorPiece& a = pieces[i];
        hits.clear();
        index.query(bgi::intersects(query_box(a.bounds)), std::back_inserter(hits));
        for (const auto& [box, j] : hits) {
            if (j <= i) continue;
            size_t root_a = find_root(parent, i), root_b = find_root(parent, j);
            if (root_a == root_b) continue;
            const ConductorPiece& b = pieces[j];
            if (!bounds_touch(a.bounds, b.bounds)) continue;
            bool contact;
            if (a.layer == b.layer) {
                contact = any_contact(a.polygon, a.is_box, b.polygon, b.is_box);
            } else if (!layer_pair_connected(pairs, a.layer, b.layer)) {
                contact = false;
            } else if (options.connect_by_abutment) {
                contact = any_contact(a.polygon, a.is_box, b.polygon, b.is_box);
            } else {
                contact = overlap_contact(a, b, settings.grid);
            }
            if (!contact) continue;
            if (root_a > root_b) std::swap(root_a, root_b);
            parent[root_b] = root_a;
        }
    }

    std::map<size_t, std::vector<ExtractedTerminal>> island_terminals;
    std::vector<ExtractedTerminal> dangling;
    std::vector<size_t> roots;
    for (const TerminalProbe& probe : probes) {
        hits.clear();
        index.query(bgi::intersects(query_box(probe.bounds)), std::back_inserter(hits));
        roots.clear();
        for (const auto& [box, j] : hits) {
            const ConductorPiece& piece = pieces[j];
            if (piece.layer != probe.layer || !bounds_touch(piece.bounds, probe.bounds)) continue;
            bool touches;
            if (probe.is_point) {
                ErrorHandler ignored;
                touches = piece.bounds.contains(probe.center) && piece.polygon.contains(probe.center, false, ignored);
            } else {
                touches = any_contact(probe.polygon, probe.is_box, piece.polygon, piece.is_box);
            }
            if (touches) roots.push_back(find_root(parent, j));
        }
        std::sort(roots.begin(), roots.end());
        roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
        if (roots.size() == 1) {
            island_terminals[roots.front()].push_back(probe.member);
        } else if (roots.empty()) {
            if (probe.member.port.empty()) dangling.push_back(probe.member);
        } else {
            error.warning("Terminal probe '" + probe.member.terminal +
                          "' touches multiple disconnected conductor islands and will be ignored.");
        }
    }

    struct Net {
        std::vector<ExtractedTerminal> members;
        std::vector<TaggedPolygon> conductor;
    };
    std::vector<Net> nets;
    nets.reserve(island_terminals.size() + dangling.size());
    std::map<size_t, size_t> net_of_root;
    for (auto& [root, members] : island_terminals) {
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        net_of_root.emplace(root, nets.size());
        nets.push_back({std::move(members), {}});
    }
    if (collect_conductors)
        for (size_t i = 0; i < pieces.size(); ++i)
            if (auto net = net_of_root.find(find_root(parent, i)); net != net_of_root.end())
                nets[net->second].conductor.push_back({conductor_tag(pieces[i].layer), pieces[i].polygon});
    for (ExtractedTerminal& member : dangling) nets.push_back({{std::move(member)}, {}});
    std::stable_sort(nets.begin(), nets.end(),
              [](const Net& a, const Net& b) { return a.members.front() < b.members.front(); });
    result.net_terminals.reserve(nets.size());
    if (collect_conductors) result.net_conductors.reserve(nets.size());
    for (Net& net : nets) {
        result.net_terminals.push_back(std::move(net.members));
        if (collect_conductors) result.net_conductors.push_back(std::move(net.conductor));
    }
    return result;
}

}  // namespace zelk
