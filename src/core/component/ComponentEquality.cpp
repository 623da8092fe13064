/*
 * Decides whether two components, or two references, have equal contents. Component::equals walks
 * the hierarchy with a work list: same_level compares what a pair of components holds directly and
 * queues the pairs of components placed by their references. References of different components
 * are different objects, so connections and nets are matched by position in each reference list.
 * The order of references, and of structures and labels within a layer, counts; the order of
 * connections and nets does not.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "component/Component.hpp"
#include "component/HeldLevel.hpp"
#include "geometry/Label.hpp"
#include "geometry/StructureDispatch.hpp"
#include "geometry/Transform.hpp"
#include "object/ParametricData.hpp"
#include "object/UpdateKwargs.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"
#include "technology/Technology.hpp"

namespace zelk {

namespace {

// Where no reference of the component's list is named.
constexpr uint64_t no_position = std::numeric_limits<uint64_t>::max();

using PositionMap = std::unordered_map<const Reference*, uint64_t>;

// A reference stored twice takes its last position.
PositionMap positions(const Component& component) {
    // Null entries share one key, which does no harm because position() answers for a null
    // reference before looking here.
    PositionMap result;
    for (uint64_t i = 0; i < component.references.size(); ++i) result[component.references[i].get()] = i;
    return result;
}

// A null reference and one outside the list give the same answer, so two ends that name no listed
// reference agree on this point.
uint64_t position(const PositionMap& map, const std::shared_ptr<Reference>& reference) {
    if (!reference) return no_position;
    auto found = map.find(reference.get());
    return found == map.end() ? no_position : found->second;
}

// Both empty, or both present and equal.
template <typename T, typename Equal>
bool same_items(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b, Equal&& equal) {
    // `equal` runs only on two distinct, present objects; sharing one object settles the question
    // without it.
    if (!a || !b) return !a && !b;
    return a == b || equal(*a, *b);
}

// Walks both maps in step, so it relies on both iterating in key order, as std::map does. The size
// check must come first, because this form of std::equal reads as many entries from b as a has.
template <typename Map, typename Equal>
bool same_maps(const Map& a, const Map& b, Equal&& equal) {
    if (a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin(), [&](const auto& x, const auto& y) {
        return x.first == y.first && same_items(x.second, y.second, equal);
    });
}

// Items are compared index by index, so the same shapes stored in another order make the layers
// differ.
template <typename Layers, typename Equal>
bool same_layers(const Layers& a, const Layers& b, Equal&& equal) {
    if (a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin(), [&](const auto& x, const auto& y) {
        if (x.first != y.first || x.second.size() != y.second.size()) return false;
        return std::equal(x.second.begin(), x.second.end(), y.second.begin(),
                          [&](const auto& p, const auto& q) { return same_items(p, q, equal); });
    });
}

bool same_end(const ReferencePort& a, const PositionMap& map_a, const ReferencePort& b, const PositionMap& map_b) {
    return a.repetition_index == b.repetition_index && a.port_name == b.port_name &&
           position(map_a, a.reference) == position(map_b, b.reference);
}

// Connections as unordered collections, ends in either order, matched by
// the position of their references: a component equals its copy.
bool same_connections(const Component& a, const PositionMap& map_a, const Component& b, const PositionMap& map_b) {
    // Connections of b not matched yet. Each can be used once, so a connection stored twice in a
    // needs two equal ones in b.
    std::vector<const VirtualConnection*> left;
    left.reserve(b.virtual_connections.size());
    for (const auto& connection : b.virtual_connections) left.push_back(&connection);
    for (const auto& x : a.virtual_connections) {
        // Taking the first match is enough: candidates that equal x also equal each other, so the
        // choice cannot spoil a later match.
        auto found = std::find_if(left.begin(), left.end(), [&](const VirtualConnection* y) {
            return (same_end(x.first, map_a, y->first, map_b) && same_end(x.second, map_a, y->second, map_b)) ||
                   (same_end(x.first, map_a, y->second, map_b) && same_end(x.second, map_a, y->first, map_b));
        });
        if (found == left.end()) return false;
        left.erase(found);
    }
    // Leftovers in b are not looked for here; same_level has already compared the counts.
    return true;
}

using NetForm = std::vector<std::tuple<uint64_t, std::string, uint64_t, std::string>>;

// Members sorted, repeats merged; the port name counts, so members naming
// different ports' terminals stay apart.
NetForm net_form(const std::vector<VirtualNetMember>& net, const PositionMap& map) {
    // Members at positions 1, 0 and 1, the first and last being identical, become 0 and 1. Nets
    // with different member counts can therefore be equal.
    NetForm form;
    form.reserve(net.size());
    for (const auto& m : net)
        form.emplace_back(position(map, m.reference), m.terminal_name, m.repetition_index, m.port_name);
    std::sort(form.begin(), form.end());
    form.erase(std::unique(form.begin(), form.end()), form.end());
    return form;
}

// As with connections, each net of b is used once and the caller has compared the counts.
bool same_nets(const Component& a, const PositionMap& map_a, const Component& b, const PositionMap& map_b) {
    std::vector<NetForm> left;
    left.reserve(b.virtual_nets.size());
    for (const auto& net : b.virtual_nets) left.push_back(net_form(net, map_b));
    for (const auto& net : a.virtual_nets) {
        auto found = std::find(left.begin(), left.end(), net_form(net, map_a));
        if (found == left.end()) return false;
        left.erase(found);
    }
    return true;
}

using Pair = std::pair<const Component*, const Component*>;

// The two addresses are mixed unevenly because a plain exclusive or would give zero for every pair
// of equal pointers and the same value for a swapped pair.
struct PairHash {
    size_t operator()(const Pair& p) const noexcept {
        size_t seed = std::hash<const void*>()(p.first);
        return seed ^ (std::hash<const void*>()(p.second) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }
};

// A pair of placed components still to compare, held until compared.
using HeldPair = std::pair<std::shared_ptr<const Component>, std::shared_ptr<const Component>>;

// Everything of one level; the placed components of references whose
// placements agree go to `pending`.
bool same_level(const Component& a, const Component& b, ErrorHandler& scratch, std::vector<HeldPair>& pending) {
    // True means only that this level agrees; the caller must still compare the pairs added to
    // `pending`. On false, some pairs may already have been added.
    if (a.name != b.name) return false;
    if (a.structures.size() != b.structures.size() || a.labels.size() != b.labels.size() ||
        a.virtual_connections.size() != b.virtual_connections.size() ||
        a.virtual_nets.size() != b.virtual_nets.size())
        return false;
    if (a.active_optical_model_name != b.active_optical_model_name ||
        a.active_electrical_model_name != b.active_electrical_model_name)
        return false;
    // Everything compared without Python code first, then the rest.
    if (!same_layers(a.structures, b.structures, [](const Structure& x, const Structure& y) {
            return structures_equal(x, y);
        }))
        return false;
    if (!same_layers(a.labels, b.labels, [](const Label& x, const Label& y) { return x == y; })) return false;
    if (!same_maps(a.ports, b.ports, [](const Port& x, const Port& y) { return x == y; })) return false;
    if (!same_maps(a.terminals, b.terminals, [](const Terminal& x, const Terminal& y) { return x == y; }))
        return false;
    // Testing a alone is enough, since the counts were found equal above. The position maps are
    // built only when something needs them.
    if (!a.virtual_connections.empty() || !a.virtual_nets.empty()) {
        PositionMap map_a = positions(a), map_b = positions(b);
        if (!same_connections(a, map_a, b, map_b) || !same_nets(a, map_a, b, map_b)) return false;
    }

    const HeldLevel x_level(a), y_level(b);
    // The loops below index y_level by the size of x_level and advance both model iterators
    // together, so these sizes must agree first.
    if (x_level.references.size() != y_level.references.size() ||
        x_level.models.size() != y_level.models.size())
        return false;
    // Technologies are compared only when both sides have one, so a technology missing on one side
    // does not make the components differ.
    if (x_level.technology && y_level.technology && x_level.technology != y_level.technology &&
        !(*x_level.technology == *y_level.technology))
        return false;
    if (!same_maps(x_level.ports3d, y_level.ports3d, [](const Port3D& x, const Port3D& y) { return x == y; }))
        return false;

    // References pair up by index, in line with the positions used for connections and nets.
    for (size_t i = 0; i < x_level.references.size(); ++i) {
        const auto& x = x_level.references[i];
        const auto& y = y_level.references[i];
        if (!x || !y) {
            if (x || y) return false;
            continue;
        }
        if (!x->same_placement(*y)) return false;
        std::shared_ptr<const Component> x_placed = x->component, y_placed = y->component;
        // A component placed by both sides needs no comparison, and two references that place
        // nothing also agree here.
        if (x_placed == y_placed) continue;
        if (!x_placed || !y_placed) return false;
        pending.emplace_back(std::move(x_placed), std::move(y_placed));
    }

    for (auto x = x_level.models.begin(), y = y_level.models.begin(); x != x_level.models.end(); ++x, ++y) {
        if (x->first != y->first) return false;
        if (!x->second) {
            if (y->second) return false;
        } else if (x->second != y->second && !x->second->equals(y->second, scratch)) {
            return false;
        }
    }

    // Different pointers with the left one empty mean that only the right side has data, so the
    // components differ.
    if (x_level.parametric_data != y_level.parametric_data &&
        (!x_level.parametric_data || !x_level.parametric_data->equals(y_level.parametric_data, scratch)))
        return false;
    return true;
}

}  // namespace

// Compares identity, so here two separate models with the same contents are different.
bool Model::equals(const std::shared_ptr<Model>& other, ErrorHandler&) const { return other.get() == this; }

bool Component::equals(const Component& other, ErrorHandler& error) const {
    if (this == &other) return true;
    // Only this check receives the caller's handler. It comes after the identity test, so a
    // component equals itself without being checked for cycles.
    if (!require_acyclic(error) || !other.require_acyclic(error)) return false;
    // Failures of model and parametric-data comparisons only make the
    // components differ; their messages are dropped.
    ErrorHandler scratch;
    // Each pair of components is compared once, however many placements
    // lead to it, and without recursion.
    // The pairs compared are held to the end, so that no address in
    // `compared` is taken by another component meanwhile.
    std::unordered_set<Pair, PairHash> compared;
    std::vector<HeldPair> done;
    // `done` first serves as the queue for the top level, then is emptied to hold compared pairs.
    // The top pair is not held, so the caller must keep both components alive throughout.
    if (!same_level(*this, other, scratch, done)) return false;
    compared.insert({this, &other});
    std::vector<HeldPair> pending = std::move(done);
    done.clear();
    while (!pending.empty()) {
        HeldPair pair = std::move(pending.back());
        pending.pop_back();
        const Pair key{pair.first.get(), pair.second.get()};
        // Skipping a known pair is sound because a mismatch would already have returned false, and
        // its placed components are already queued. A thousand references placing the same two
        // components cost one comparison.
        if (key.first == key.second || !compared.insert(key).second) continue;
        if (!same_level(*pair.first, *pair.second, scratch, pending)) return false;
        // Moved only now, as same_level needs the pair's components until it returns.
        done.push_back(std::move(pair));
    }
    // A comparison that reported an error makes the result false even if it returned true.
    return !scratch.has_error();
}

// A failed cycle check also gives false and its message is lost; call equals to tell the cases
// apart.
bool Component::operator==(const Component& other) const {
    ErrorHandler scratch;
    return equals(other, scratch);
}

// Leaves out the placed component, which same_level queues and Reference::equals compares
// separately.
bool Reference::same_placement(const Reference& other) const {
    if (this == &other) return true;
    if (origin != other.origin || x_reflection != other.x_reflection) return false;
    // Negating the less-than makes a NaN difference count as unequal. For doubles of 0.5 and
    // above, neighbouring values are more than 1e-16 apart, so there the scalings must match
    // exactly.
    if (!(std::fabs(other.scaling - scaling) < 1e-16)) return false;
    if (repetition != other.repetition) return false;
    if (!is_multiple_of(rotation, other.rotation, 360)) return false;
    // Covers the same object on both sides and none on either; past this point an empty left side
    // means a difference.
    if (update_kwargs == other.update_kwargs) return true;
    return update_kwargs && update_kwargs->equals(other.update_kwargs);
}

bool Reference::equals(const Reference& other, ErrorHandler& error) const {
    if (this == &other) return true;
    if (!same_placement(other)) return false;
    // Also true when neither reference places a component. The hierarchy is walked only if the
    // placements agree and the components are two different objects.
    if (component == other.component) return true;
    return component && other.component && component->equals(*other.component, error);
}

}  // namespace zelk
