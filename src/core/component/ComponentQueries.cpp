#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "component/Component.hpp"
#include "component/ExpansionCount.hpp"
#include "component/InstancePlacement.hpp"
#include "component/RecentComponents.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Structure.hpp"
#include "object/DeepCopyMap.hpp"

namespace zelk {

namespace {

template <typename T>
void append(std::vector<T>& out, std::vector<T>&& items) {
    if (out.empty()) {
        out = std::move(items);
        return;
    }
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

template <typename T>
void append(std::map<Layer, std::vector<T>>& out, std::map<Layer, std::vector<T>>&& items) {
    for (auto& [layer, list] : items) append(out[layer], std::move(list));
}

// Entries of `layer` in a component's structures or labels.
template <typename T>
uint64_t layer_count(const std::map<Layer, std::vector<T>>& lists, const Layer& layer) {
    auto found = lists.find(layer);
    return found == lists.end() ? 0 : found->second.size();
}

// Room for `count` items in all; a count past what fits is left to the
// appends to refuse.
template <typename T>
void reserve_exactly(std::vector<T>& items, uint64_t count) {
    if (count <= items.max_size()) items.reserve(static_cast<size_t>(count));
}

template <typename T>
constexpr bool is_layer_map = false;
template <typename T>
constexpr bool is_layer_map<std::map<Layer, std::vector<T>>> = true;

// The layers of the entries a tree reaches, per component and depth left
// (as ExpansionCount counts), without recursion: a gathered layer map has a
// key for each, an empty list's too, also where the tree gives no items and
// is not walked. `map_of(component)` is the component's map.
template <typename MapOf>
class ReachedLayers {
public:
    ReachedLayers(MapOf map_of, const ComponentNameSet& skip) : map_of_(std::move(map_of)), skip_(skip) {}

    const std::vector<Layer>& of(const Component& root, int32_t depth) {
        const ExpansionKey key{&root, depth < 0 ? -1 : depth};
        if (auto found = layers_.find(key); found != layers_.end()) return found->second;
        struct Frame {
            ExpansionKey key;
            size_t next;
            std::vector<Layer> layers;
            // A run of references to one component adds its layers once.
            const Component* last = nullptr;
        };
        std::vector<Frame> stack;
        auto push = [&](const ExpansionKey& pushed) {
            stack.push_back({pushed, 0, {}, nullptr});
            if (skip_.count(pushed.component->name)) return;
            for (const auto& entry : map_of_(*pushed.component)) stack.back().layers.push_back(entry.first);
        };
        push(key);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const auto& references = frame.key.component->references;
            if (frame.key.depth != 0 && frame.next < references.size()) {
                prefetch_placement(references, frame.next);
                const auto& reference = references[frame.next];
                if (!reference || !reference->component || reference->repetition.size() == 0 ||
                    reference->component.get() == frame.last) {
                    ++frame.next;
                    continue;
                }
                const ExpansionKey child{reference->component.get(), frame.key.depth < 0 ? -1 : frame.key.depth - 1};
                auto found = layers_.find(child);
                if (found == layers_.end()) {
                    // Collected first; this reference is taken up again after.
                    push(child);
                    continue;
                }
                frame.layers.insert(frame.layers.end(), found->second.begin(), found->second.end());
                frame.last = child.component;
                ++frame.next;
                continue;
            }
            std::sort(frame.layers.begin(), frame.layers.end());
            frame.layers.erase(std::unique(frame.layers.begin(), frame.layers.end()), frame.layers.end());
            layers_.emplace(frame.key, std::move(frame.layers));
            stack.pop_back();
        }
        return layers_.at(key);
    }

private:
    MapOf map_of_;
    const ComponentNameSet& skip_;
    std::unordered_map<ExpansionKey, std::vector<Layer>, ExpansionKeyHash> layers_;
};

// The components a root places, each once in the order of its first
// placement, with the instances its placements make in all. One pass over
// the root's references (of which a top cell may hold millions) then serves
// the cycle check, the counts and the layers reached, each of which would
// otherwise pass over them again.
struct PlacedComponents {
    struct Entry {
        const Component* component;
        uint64_t instances;
    };
    std::vector<Entry> entries;
    // Some placed component places others, or the root places itself: only
    // then can the hierarchy hold a cycle.
    bool deeper = false;
};

PlacedComponents placed_components(const Component& root) {
    PlacedComponents placed;
    RecentComponents<size_t> recent;
    std::unordered_map<const Component*, size_t> index;
    const Component* last = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < root.references.size(); ++i) {
        prefetch_placement(root.references, i);
        const auto& reference = root.references[i];
        if (!reference || !reference->component) continue;
        const Component* component = reference->component.get();
        if (component != last) {
            if (const size_t* known = recent.find(component)) {
                at = *known;
            } else {
                auto [found, added] = index.try_emplace(component, placed.entries.size());
                if (added) {
                    placed.entries.push_back({component, 0});
                    placed.deeper = placed.deeper || component == &root || !component->references.empty();
                }
                at = recent.put(component, found->second);
            }
            last = component;
        }
        uint64_t& instances = placed.entries[at].instances;
        instances = saturated_sum(instances, reference->repetition.size());
    }
    return placed;
}

// `own` plus what each placed component expands to through `below` levels,
// once per instance, saturated: the root's expansion count.
template <typename Own>
uint64_t count_placed(const PlacedComponents& placed, uint64_t own, int32_t below, ExpansionCount<Own>& counts) {
    uint64_t total = own;
    for (const auto& entry : placed.entries)
        if (entry.instances != 0)
            total = saturated_sum(total, saturated_product(counts.of(*entry.component, below), entry.instances));
    return total;
}

// The layers of a layer map gathered from `root`, sorted: its own (unless
// skipped) and those the walks below the components it places reach.
template <typename MapOf>
std::vector<Layer> root_layers(const Component& root, const PlacedComponents& placed, int32_t below,
                               const ComponentNameSet& skip, const MapOf& map_of, ReachedLayers<MapOf>& reached) {
    std::vector<Layer> layers;
    if (!skip.count(root.name))
        for (const auto& entry : map_of(root)) layers.push_back(entry.first);
    for (const auto& entry : placed.entries) {
        if (entry.instances == 0) continue;
        const auto& reached_layers = reached.of(*entry.component, below);
        layers.insert(layers.end(), reached_layers.begin(), reached_layers.end());
    }
    std::sort(layers.begin(), layers.end());
    layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
    return layers;
}

// What a caller gathering several lists of one tree has found already: that
// the tree is acyclic, and how many items the root expands to (when set).
struct KnownTree {
    bool acyclic = false;
    std::optional<uint64_t> count;
};

// The component half of every tree query, without recursion: each frame
// collects one component's own items, its references' walks are pushed on
// top, and a finished walk is carried through its reference into the frame
// below. `own(component, items, placed)` adds the component's own items;
// `placed` is true in every frame but the root's: those items are copied
// for each instance when placed, so the originals may be listed as they are
// (placement copies what others hold). `own_count(component)` tells how
// many items `own` gives: the whole
// count is bounded before anything is copied, and placements that give
// nothing are not walked, so a deep hierarchy of shared cells holding
// nothing costs per cell, not per instance. For a layer map, `map_of` gives
// a component's map (see ReachedLayers). Without a depth limit the hierarchy
// must be acyclic. `place_own(component, reference, items)`, when given (for
// a list, not a layer map), places the own items of a component with nothing
// below it to walk at every instance of `reference` straight into `items`,
// as placing its frame would. `known` saves the walks that find out what
// the caller knows.
template <typename Container, typename OwnCount, typename MapOf, typename Own, typename PlaceOwn = std::nullptr_t>
void collect_tree(const Component& root, int32_t depth, const ComponentNameSet& skip, Container& out,
                  const char* items, const Settings& settings, ErrorHandler& error, OwnCount own_count,
                  MapOf map_of, Own own, PlaceOwn place_own = nullptr, const KnownTree& known = {}) {
    static_assert(std::is_null_pointer_v<PlaceOwn> || !is_layer_map<Container>);
    const bool needs_placed = !(known.acyclic && known.count) || is_layer_map<Container>;
    const PlacedComponents placed = depth == 0 || !needs_placed ? PlacedComponents{} : placed_components(root);
    if (depth < 0 && !known.acyclic && placed.deeper && !root.require_acyclic(error)) return;
    auto counted = [&](const Component& component) -> uint64_t {
        return skip.empty() || !skip.count(component.name) ? own_count(component) : 0;
    };
    const int32_t below_root = depth < 0 ? -1 : depth - 1;
    ExpansionCount counts(counted);
    const uint64_t total = known.count ? *known.count : count_placed(placed, counted(root), below_root, counts);
    if (!check_expansion(root.name, total, items, error)) return;
    ReachedLayers reached(map_of, skip);
    struct Frame {
        const Component* component;
        const Reference* via;
        int32_t depth;
        size_t next;
        Container items;
    };
    std::vector<Frame> frames;
    auto enter = [&](const Component* component, const Reference* via, int32_t frame_depth) {
        frames.push_back({component, via, frame_depth, 0, {}});
        if (!skip.count(component->name)) own(*component, frames.back().items, via != nullptr);
    };
    enter(&root, nullptr, depth);
    // The root's lists hold the whole result: sized once, exactly, rather
    // than grown while every placement appends to them.
    if constexpr (is_layer_map<Container>) {
        const std::vector<Layer> layers = root_layers(root, placed, below_root, skip, map_of, reached);
        if (layers.size() == 1) {
            reserve_exactly(frames.back().items[layers.front()], total);
        } else {
            for (const Layer& layer : layers) {
                auto on_layer = [&](const Component& component) -> uint64_t {
                    return skip.empty() || !skip.count(component.name) ? layer_count(map_of(component), layer) : 0;
                };
                ExpansionCount layer_counts(on_layer);
                reserve_exactly(frames.back().items[layer],
                                count_placed(placed, on_layer(root), below_root, layer_counts));
            }
        }
    } else {
        reserve_exactly(frames.back().items, total);
    }
    while (!frames.empty()) {
        Frame& frame = frames.back();
        const auto& references = frame.component->references;
        if (frame.depth != 0 && frame.next < references.size()) {
            const auto& reference = references[frame.next++];
            if (!reference || !reference->component || reference->repetition.size() == 0) continue;
            const int32_t below = frame.depth < 0 ? -1 : frame.depth - 1;
            if constexpr (!std::is_null_pointer_v<PlaceOwn>) {
                const Component& placed = *reference->component;
                if (below == 0 || placed.references.empty()) {
                    if (skip.empty() || !skip.count(placed.name)) place_own(placed, *reference, frame.items);
                    continue;
                }
            }
            if (counts.of(*reference->component, below) != 0) {
                enter(reference->component.get(), reference.get(), below);
            } else if constexpr (is_layer_map<Container>) {
                for (const Layer& layer : reached.of(*reference->component, below)) frame.items[layer];
            }
            continue;
        }
        Frame done = std::move(frame);
        frames.pop_back();
        if (frames.empty())
            append(out, std::move(done.items));
        else
            place_instances(*done.via, std::move(done.items), frames.back().items, settings, error);
    }
}

// A component's own items, as they are, for a frame whose items are placed:
// shared with the component, placement copies each of them.
template <typename T>
void borrow(const std::vector<std::shared_ptr<T>>& list, std::vector<std::shared_ptr<T>>& items) {
    items.reserve(items.size() + list.size());
    for (const auto& item : list)
        if (item) items.push_back(item);
}

std::shared_ptr<Structure> copy_structure(const std::shared_ptr<Structure>& structure, DeepCopyMap& memo,
                                          const Settings& settings) {
    return memo.copy(structure, [&](const Structure& s) { return s.copy(settings); });
}

std::shared_ptr<Label> copy_label(const std::shared_ptr<Label>& label, DeepCopyMap& memo) {
    return memo.copy(label, [](const Label& l) { return std::make_shared<Label>(l); });
}

}  // namespace

std::vector<Polygon> Component::get_polygons(bool single_layer, const Layer& layer, int32_t depth,
                                             const ComponentNameSet& skip, const Settings& settings,
                                             ErrorHandler& error) const {
    std::vector<Polygon> result;
    auto convert = [&](const std::vector<std::shared_ptr<Structure>>& items, std::vector<Polygon>& out) {
        for (const auto& structure : items)
            if (structure) out.push_back(structure->to_polygon(settings, error));
    };
    auto count = [&](const Component& c) {
        return single_layer ? layer_count(c.structures, layer) : c.structure_count();
    };
    collect_tree(*this, depth, skip, result, "structures", settings, error, count, nullptr,
                 [&](const Component& c, std::vector<Polygon>& out, bool) {
        if (!single_layer) {
            for (const auto& [key, items] : c.structures) convert(items, out);
        } else if (auto found = c.structures.find(layer); found != c.structures.end()) {
            convert(found->second, out);
        }
    });
    return result;
}

namespace {

// The structures of one layer of a tree; `memo` copies the root's own, so a
// structure the root holds twice is copied once over several calls.
void structures_on_layer(const Component& root, const Layer& layer, int32_t depth, const ComponentNameSet& skip,
                         std::vector<std::shared_ptr<Structure>>& out, DeepCopyMap& memo, const Settings& settings,
                         ErrorHandler& error, const KnownTree& known = {}) {
    auto count = [&](const Component& c) { return layer_count(c.structures, layer); };
    collect_tree(root, depth, skip, out, "structures", settings, error, count, nullptr,
                 [&](const Component& c, std::vector<std::shared_ptr<Structure>>& items, bool placed) {
                     auto found = c.structures.find(layer);
                     if (found == c.structures.end()) return;
                     if (placed) return borrow(found->second, items);
                     for (const auto& structure : found->second)
                         if (structure) items.push_back(copy_structure(structure, memo, settings));
                 },
                 [&](const Component& c, const Reference& via, std::vector<std::shared_ptr<Structure>>& items) {
                     auto found = c.structures.find(layer);
                     if (found != c.structures.end())
                         place_borrowed_instances(via, found->second, items, settings, error);
                 },
                 known);
}

}  // namespace

void Component::get_structures(std::vector<std::shared_ptr<Structure>>& out, const Layer& layer, int32_t depth,
                               const ComponentNameSet& skip, const Settings& settings, ErrorHandler& error) const {
    DeepCopyMap memo;
    memo.settings = settings;
    structures_on_layer(*this, layer, depth, skip, out, memo, settings, error);
}

void Component::get_structures_by_layer(StructureMap& out, int32_t depth, const ComponentNameSet& skip,
                                        const Settings& settings, ErrorHandler& error) const {
    // Gathered a layer at a time, in the order of the tree as the map would
    // be: the copies of a layer are then made together and lie together on
    // the heap, as their lists hold them and release them. Made a reference
    // at a time, the copies of all layers interleave, and freeing one layer's
    // list after another scatters across the heap at several times the cost.
    const PlacedComponents placed = depth == 0 ? PlacedComponents{} : placed_components(*this);
    if (depth < 0 && placed.deeper && !require_acyclic(error)) return;
    const int32_t below = depth < 0 ? -1 : depth - 1;
    auto counted = [&](const Component& c) -> bool { return skip.empty() || !skip.count(c.name); };
    ExpansionCount counts([&](const Component& c) -> uint64_t { return counted(c) ? c.structure_count() : 0; });
    const uint64_t total = count_placed(placed, counted(*this) ? structure_count() : 0, below, counts);
    if (!check_expansion(name, total, "structures", error)) return;
    auto map_of = [](const Component& c) -> const StructureMap& { return c.structures; };
    ReachedLayers reached(map_of, skip);
    const std::vector<Layer> layers = root_layers(*this, placed, below, skip, map_of, reached);
    DeepCopyMap memo;
    memo.settings = settings;
    // The tree is checked once for all layers, and each layer's count comes
    // from the components the root places: no walk below repeats the pass
    // over the root's references.
    KnownTree known{true, total};
    for (const Layer& layer : layers) {
        if (layers.size() > 1) {
            ExpansionCount on_layer([&](const Component& c) -> uint64_t {
                return counted(c) ? layer_count(c.structures, layer) : 0;
            });
            known.count = count_placed(placed, counted(*this) ? layer_count(structures, layer) : 0, below, on_layer);
        }
        structures_on_layer(*this, layer, depth, skip, out[layer], memo, settings, error, known);
    }
}

void Component::get_labels(std::vector<std::shared_ptr<Label>>& out, const Layer& layer, int32_t depth,
                           const ComponentNameSet& skip, ErrorHandler& error) const {
    auto count = [&](const Component& c) { return layer_count(c.labels, layer); };
    collect_tree(*this, depth, skip, out, "labels", Settings{}, error, count, nullptr,
                 [&](const Component& c, std::vector<std::shared_ptr<Label>>& items, bool placed) {
                     auto found = c.labels.find(layer);
                     if (found == c.labels.end()) return;
                     if (placed) return borrow(found->second, items);
                     DeepCopyMap memo;
                     for (const auto& label : found->second)
                         if (label) items.push_back(copy_label(label, memo));
                 });
}

void Component::get_labels_by_layer(LabelMap& out, int32_t depth, const ComponentNameSet& skip,
                                    ErrorHandler& error) const {
    auto count = [](const Component& c) { return c.label_count(); };
    auto map_of = [](const Component& c) -> const LabelMap& { return c.labels; };
    collect_tree(*this, depth, skip, out, "labels", Settings{}, error, count, map_of,
                 [&](const Component& c, LabelMap& items, bool placed) {
        if (placed) {
            for (const auto& [key, list] : c.labels) borrow(list, items[key]);
            return;
        }
        DeepCopyMap memo;
        for (const auto& [key, list] : c.labels) {
            auto& target = items[key];
            for (const auto& label : list)
                if (label) target.push_back(copy_label(label, memo));
        }
    });
}

std::vector<ProfileEntry> Component::slice_profile(int32_t axis, const Point& center, int64_t length, int32_t depth,
                                                   const Settings& settings, ErrorHandler& error) const {
    std::vector<ProfileEntry> result;
    if ((axis != 0 && axis != 1) || length < 0) return result;
    const int64_t position = center[axis];
    const __int128 middle = center[1 - axis];
    const __int128 half = length / 2;
    const __int128 lower = middle - half;
    const __int128 upper = middle + half;
    StructureMap structures;
    get_structures_by_layer(structures, depth, {}, settings, error);
    for (const auto& [layer, items] : structures) {
        for (const auto& structure : items) {
            for (const auto& [lo, hi] : structure->slice(axis, position, settings, error)) {
                if (lo > upper || hi < lower) continue;
                const __int128 a = std::max<__int128>(lo, lower);
                const __int128 b = std::min<__int128>(hi, upper);
                result.push_back({static_cast<int64_t>(b - a), static_cast<int64_t>((a + b) / 2 - middle), layer});
            }
        }
    }
    return result;
}

}  // namespace zelk
