// Islands by a search over the contacts of pieces whose bounds touch.
#include "component/ElectricalExtraction.hpp"

#include <algorithm>
#include <map>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "component/ConnectivityWalk.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/BoxTree.hpp"
#include "geometry/Intersects.hpp"
#include "object/TextStream.hpp"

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
    // Moves by one representable step, which adapts to the magnitude: a tiny fraction near 1000,
    // but 2 units just above 2^53.
    auto down = [](int64_t v) { return std::nextafter(static_cast<double>(v), -INFINITY); };
    auto up = [](int64_t v) { return std::nextafter(static_cast<double>(v), INFINITY); };
    return {IndexPoint(down(bounds.min[0]), down(bounds.min[1])), IndexPoint(up(bounds.max[0]), up(bounds.max[1]))};
}

// Each entry carries the piece's position in the vector, so the vector must not be reordered while
// the index is in use.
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

// Callers must have established that the bounds touch. Two boxes fill their bounds exactly, so
// they are then in contact without a polygon test.
bool any_contact(const Polygon& a, bool a_box, const Polygon& b, bool b_box) {
    return (a_box && b_box) || polygons_intersect(a, b);
}

// Contact with a positive overlapping area.
bool overlap_contact(const ConductorPiece& a, const ConductorPiece& b, int64_t grid) {
    // Intervals 0..10 and 8..20 overlap by 2, while 0..10 and 10..20 give 0 and count as mere
    // abutment.
    const int64_t width = std::min(a.bounds.max[0], b.bounds.max[0]) - std::max(a.bounds.min[0], b.bounds.min[0]);
    const int64_t height = std::min(a.bounds.max[1], b.bounds.max[1]) - std::max(a.bounds.min[1], b.bounds.min[1]);
    if (width <= 0 || height <= 0) return false;
    if (a.is_box && b.is_box) return true;
    // Overlapping bounds prove nothing for other shapes, so the real intersection must contain a
    // part of positive area.
    for (const Polygon& part : boolean_polygons({a.polygon}, {b.polygon}, boolean_intersection, grid)) {
        const Int128 area = part.area();
        if (!area.is_zero() && !area.negative()) return true;
    }
    return false;
}

std::vector<Bounds> piece_bounds(const std::vector<ConductorPiece>& pieces) {
    std::vector<Bounds> bounds(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) bounds[i] = pieces[i].bounds;
    return bounds;
}

// Whether two conductor pieces whose bounds touch are joined.
bool in_contact(const ConductorPiece& a, const ConductorPiece& b, const LayerPairSet& pairs,
                const ExtractionOptions& options, int64_t grid) {
    // On one layer a shared edge or corner is enough, whatever connect_by_abutment says. That
    // option only matters between different layers.
    if (a.layer == b.layer) return any_contact(a.polygon, a.is_box, b.polygon, b.is_box);
    if (!layer_pair_connected(pairs, a.layer, b.layer)) return false;
    if (options.connect_by_abutment) return any_contact(a.polygon, a.is_box, b.polygon, b.is_box);
    return overlap_contact(a, b, grid);
}

// Whether a probe on the piece's layer, whose bounds touch the piece's, lies
// on it.
bool probe_touches(const TerminalProbe& probe, const ConductorPiece& piece) {
    if (!probe.is_point) return any_contact(probe.polygon, probe.is_box, piece.polygon, piece.is_box);
    // Trouble in the point test stays in this local handler and does not fail the extraction.
    ErrorHandler ignored;
    return piece.bounds.contains(probe.center) && piece.polygon.contains(probe.center, false, ignored);
}

// The probes of one layer: their numbers, and a tree of their bounds in
// that order.
struct LayerProbes {
    std::vector<size_t> members;
    BoxTree tree;
};

// Reports the first conflicting layer only, then stops.
void device_conflict(const LayerSet& conductive, const LayerSet& devices, ErrorHandler& error) {
    for (const Layer& layer : devices) {
        if (!conductive.contains(layer)) continue;
        TextStream text;
        text << "Layer " << layer
             << " is both conductive and a device layer. A device marker removes the conductor beneath it, so it "
                "cannot be a conductor itself.";
        error.error(text.str());
        return;
    }
}

}  // namespace

// Removes the marker areas from the conductor pieces, whatever the piece's layer, but spares the
// ground under terminals. One piece can become several: a strip from 0 to 100 with a marker at
// 40..60 leaves 0..40 and 50..100 if a terminal on its layer covers 50..60. Piece numbers change,
// so this has to run before islands are numbered.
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
        // The index answers in rounded, widened coordinates, so candidates are checked again with
        // the exact integers.
        for (const auto& [box, m] : hits)
            if (bounds_touch(markers[m].bounds, piece.bounds)) cut.push_back(markers[m].polygon);
        if (cut.empty()) {
            result.push_back(std::move(piece));
            continue;
        }
        std::vector<Polygon> kept;
        // Only probes with an area on the piece's own layer protect it. A point probe has no area
        // to subtract from the markers.
        for (const TerminalProbe& probe : probes)
            if (!probe.is_point && probe.layer == piece.layer && bounds_touch(probe.bounds, piece.bounds))
                kept.push_back(probe.polygon);
        if (!kept.empty()) cut = boolean_polygons(cut, kept, boolean_difference, settings.grid);
        for (Polygon& fragment : boolean_polygons({piece.polygon}, cut, boolean_difference, settings.grid)) {
            const Int128 area = fragment.area();
            // Fragments without positive area are dropped, and a piece cut away completely leaves
            // nothing in the result.
            if (area.is_zero() || area.negative()) continue;
            ConductorPiece& part = result.emplace_back();
            part.layer = piece.layer;
            part.bounds = fragment.bounds();
            // Recomputed for each fragment, as cutting can turn a box into another shape or the
            // reverse.
            part.is_box = is_box_polygon(fragment, part.bounds);
            part.polygon = std::move(fragment);
        }
    }
    if (error.ok()) pieces = std::move(result);
}

// Works in phases: resolve the layers, walk the hierarchy, cut out device markers, group touching
// pieces into islands, assign probes to islands, then build and sort the nets. Each phase refers
// to pieces and probes by position, so neither vector may change once the islands are formed. An
// error found between the early phases returns the still empty result.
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
        // Scoped to the walk, so the memoized polygons are released before the contact search
        // begins.
        ConnectivityWalkState state;
        state.settings = settings;
        walk_conductor_hierarchy(component, conductive, devices, options, state, pieces, markers, probes, error);
    }
    if (error.has_error()) return result;
    if (!markers.empty()) {
        cut_device_markers(pieces, markers, probes, settings, error);
        if (error.has_error()) return result;
    }

    // Islands, each numbered by its lowest piece: a search from that piece
    // over the contacts. A piece leaves the tree once its island reaches it,
    // so pieces piled on one another are each met once, not once per pair.
    const size_t count = pieces.size();
    // Holds for each piece the lowest piece number of its island, which serves as the island's
    // identity from here on.
    std::vector<size_t> island(count);
    // Pieces island by island, each island's lowest piece first.
    std::vector<size_t> order;
    // Offsets into order. If piece 0 touches 2, 2 touches 3 and 1 stands alone, order becomes 0,
    // 2, 3, 1, the starts are 0, 3, 4 and the island numbers are 0, 1, 0, 0.
    std::vector<size_t> island_starts;
    order.reserve(count);
    {
        BoxTree tree(piece_bounds(pieces));
        for (size_t first = 0; first < count; ++first) {
            // A hidden piece already belongs to an earlier island. Taking the first one still
            // shown is what makes every island start with its lowest piece.
            if (!tree.shown(first)) continue;
            tree.hide(first);
            island[first] = first;
            island_starts.push_back(order.size());
            order.push_back(first);
            // The tail of order doubles as the search queue: contacts found below are appended,
            // and the loop ends when no piece of this island is left to expand.
            for (size_t next = order.size() - 1; next < order.size(); ++next) {
                const size_t i = order[next];
                tree.query(pieces[i].bounds, [&](size_t j) {
                    // The lower-numbered piece first, as the pairs were always tested.
                    const bool contact = i < j ? in_contact(pieces[i], pieces[j], pairs, options, settings.grid)
                                               : in_contact(pieces[j], pieces[i], pairs, options, settings.grid);
                    if (!contact) return;
                    tree.hide(j);
                    island[j] = first;
                    order.push_back(j);
                });
            }
        }
    }
    // A closing entry, so that island k always spans the starts k to k + 1, the last island
    // included.
    island_starts.push_back(order.size());

    // The islands each probe touches, island by island: the probes of each
    // layer in a tree of their own, where a probe the island has reached
    // already hides until the next island, so pieces piled over a probe test
    // it once.
    constexpr size_t no_island = SIZE_MAX;
    // The first island found touching each probe. The flag beside it is set when a second one
    // does.
    std::vector<size_t> probe_island(probes.size(), no_island);
    std::vector<uint8_t> probe_crosses(probes.size(), 0);
    if (!probes.empty()) {
        std::map<Layer, std::vector<size_t>> members_by_layer;
        for (size_t q = 0; q < probes.size(); ++q) members_by_layer[probes[q].layer].push_back(q);
        std::map<Layer, LayerProbes> by_layer;
        for (auto& [layer, members] : members_by_layer) {
            std::vector<Bounds> boxes(members.size());
            for (size_t k = 0; k < members.size(); ++k) boxes[k] = probes[members[k]].bounds;
            BoxTree tree(boxes);
            // Tree entry k stands for members[k], so both are built from the same order and stored
            // together.
            by_layer.emplace(layer, LayerProbes{std::move(members), std::move(tree)});
        }
        // Points at trees inside by_layer, which is not modified after this, so the pointers stay
        // valid.
        std::vector<std::pair<BoxTree*, size_t>> reached;
        // Islands are mostly on few layers: the last lookup is kept.
        const Layer* last_layer = nullptr;
        // The end iterator is remembered as well, so a run of pieces on a layer without probes
        // costs one lookup.
        auto last_probes = by_layer.end();
        for (size_t k = 0; k + 1 < island_starts.size(); ++k) {
            const size_t first = order[island_starts[k]];
            // A single piece meets each probe once anyway.
            const bool several = island_starts[k + 1] - island_starts[k] > 1;
            for (size_t next = island_starts[k]; next < island_starts[k + 1]; ++next) {
                const ConductorPiece& piece = pieces[order[next]];
                if (!last_layer || piece.layer != *last_layer) {
                    last_layer = &piece.layer;
                    last_probes = by_layer.find(piece.layer);
                }
                if (last_probes == by_layer.end()) continue;
                LayerProbes& local = last_probes->second;
                local.tree.query(piece.bounds, [&](size_t entry) {
                    const size_t q = local.members[entry];
                    if (!probe_touches(probes[q], piece)) return;
                    if (several) {
                        // Hiding limits a probe to one report per island. Without it, two pieces
                        // of the same island over one probe would look like two islands.
                        local.tree.hide(entry);
                        reached.emplace_back(&local.tree, entry);
                    }
                    // A second report can therefore only come from a different island.
                    if (probe_island[q] == no_island)
                        probe_island[q] = first;
                    else
                        probe_crosses[q] = 1;
                });
            }
            // Shown again before the next island is examined, otherwise a probe bridging two
            // islands would be credited to the first and never flagged.
            for (const auto& [tree, entry] : reached) tree->show(entry);
            reached.clear();
        }
    }

    std::map<size_t, std::vector<ExtractedTerminal>> island_terminals;
    std::vector<ExtractedTerminal> dangling;
    for (size_t q = 0; q < probes.size(); ++q) {
        const TerminalProbe& probe = probes[q];
        // A probe on several islands joins no net at all, as picking one would hide the ambiguity.
        if (probe_crosses[q]) {
            error.warning("Terminal probe '" + probe.member.terminal +
                          "' touches multiple disconnected conductor islands and will be ignored.");
        } else if (probe_island[q] != no_island) {
            island_terminals[probe_island[q]].push_back(probe.member);
        } else if (probe.member.port.empty()) {
            // A component's own terminal that meets no conductor still becomes a net with itself
            // as sole member, while port probes without contact are dropped.
            dangling.push_back(probe.member);
        }
    }

    struct Net {
        // Never empty: a net comes from an island with at least one probe or from one dangling
        // terminal. The sort below depends on it when it reads the front member.
        std::vector<ExtractedTerminal> members;
        std::vector<TaggedPolygon> conductor;
    };
    std::vector<Net> nets;
    nets.reserve(island_terminals.size() + dangling.size());
    std::map<size_t, size_t> net_of_root;
    // Islands that no probe was assigned to are absent from this map and so yield no net.
    for (auto& [root, members] : island_terminals) {
        // Sorting brings equal members together for unique and puts the smallest in front, where
        // it decides the net's place.
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        // Recorded before the push, while the size equals the new net's index. These indices hold
        // only until the nets are sorted, so conductors are attached before that.
        net_of_root.emplace(root, nets.size());
        nets.push_back({std::move(members), {}});
    }
    if (collect_conductors)
        for (size_t i = 0; i < pieces.size(); ++i)
            if (auto net = net_of_root.find(island[i]); net != net_of_root.end())
                nets[net->second].conductor.push_back({conductor_tag(pieces[i].layer), pieces[i].polygon});
    for (ExtractedTerminal& member : dangling) nets.push_back({{std::move(member)}, {}});
    // Orders nets by their smallest member, which puts those reaching the root's own terminals
    // first.
    std::stable_sort(nets.begin(), nets.end(),
              [](const Net& a, const Net& b) { return a.members.front() < b.members.front(); });
    result.net_terminals.reserve(nets.size());
    if (collect_conductors) result.net_conductors.reserve(nets.size());
    // Both lists are filled in the same pass, so entry n of net_conductors belongs to entry n of
    // net_terminals. Without collect_conductors the former stays empty.
    for (Net& net : nets) {
        result.net_terminals.push_back(std::move(net.members));
        if (collect_conductors) result.net_conductors.push_back(std::move(net.conductor));
    }
    return result;
}

}  // namespace zelk
