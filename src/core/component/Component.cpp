#include "component/Component.hpp"

#include <algorithm>
#include <new>
#include <sstream>

#include "component/RecentComponents.hpp"
#include "object/FlatMap.hpp"
#include "object/Prefetch.hpp"
#include "technology/Technology.hpp"

namespace zelk {

void release_placements(std::vector<std::shared_ptr<Reference>>& placements) noexcept {
    std::vector<std::shared_ptr<Reference>> pending;
    pending.swap(placements);
    while (!pending.empty()) {
        prefetch_behind(pending, pending.size() - 1);
        std::shared_ptr<Reference> reference = std::move(pending.back());
        pending.pop_back();
        if (reference.use_count() == 1 && reference->component && reference->component.use_count() == 1) {
            auto& below = reference->component->references;
            try {
                pending.reserve(pending.size() + below.size());
                for (auto& item : below) pending.push_back(std::move(item));
                below.clear();
            } catch (const std::bad_alloc&) {
                // Without room for the work list the rest is released by
                // the destructors themselves.
            }
        }
    }
}

Component::~Component() { release_placements(references); }

std::string Component::id_text() const { return pda_id.empty() ? BaseType::id_text() : pda_id; }

std::string Component::str(bool repr) const {
    if (repr) {
        std::string result = "Component(name=\"" + name + "\", technology=";
        result += technology ? technology->str(true) : std::string("None");
        result += ')';
        return result;
    }
    return name.empty() ? std::string("Unnamed Component") : "Component \"" + name + '"';
}

uint64_t Component::structure_count() const noexcept {
    uint64_t count = 0;
    for (const auto& [layer, items] : structures) count += items.size();
    return count;
}

uint64_t Component::label_count() const noexcept {
    uint64_t count = 0;
    for (const auto& [layer, items] : labels) count += items.size();
    return count;
}

bool Component::is_empty(bool include_ports) const {
    if (include_ports && (!ports.empty() || !ports3d.empty() || !terminals.empty())) return false;
    auto holds_items = [](const Component& c) {
        for (const auto& [layer, items] : c.structures)
            if (!items.empty()) return true;
        for (const auto& [layer, items] : c.labels)
            if (!items.empty()) return true;
        return false;
    };
    // Settled by this component alone when it holds items or places nothing.
    if (holds_items(*this)) return false;
    if (references.empty()) return true;
    // A component reached again adds nothing: had it held geometry, the
    // first visit would have answered already.
    AddressMap<Component, bool> seen;
    seen[this] = true;
    std::vector<const Component*> pending{this};
    while (!pending.empty()) {
        const Component* current = pending.back();
        pending.pop_back();
        if (current != this && holds_items(*current)) return false;
        for (const auto& reference : current->references)
            if (reference && reference->component && seen.try_emplace(reference->component.get()).second)
                pending.push_back(reference->component.get());
    }
    return true;
}

DependencyMap Component::dependencies() const {
    DependencyMap result;
    result.max_load_factor(1.0);
    std::vector<const Component*> pending{this};
    while (!pending.empty()) {
        const Component* current = pending.back();
        pending.pop_back();
        for (const auto& reference : current->references) {
            if (!reference || !reference->component) continue;
            if (result.emplace(reference->component.get(), reference->component).second)
                pending.push_back(reference->component.get());
        }
    }
    return result;
}

std::vector<std::shared_ptr<Component>> Component::sorted_dependencies() const {
    // Depth-first pre-order first, so that equal names keep a reproducible order.
    std::vector<std::shared_ptr<Component>> result;
    std::unordered_set<const Component*> seen;
    std::vector<std::shared_ptr<Component>> pending;
    auto push_placed = [&](const Component* c) {
        for (auto it = c->references.rbegin(); it != c->references.rend(); ++it)
            if (*it && (*it)->component) pending.push_back((*it)->component);
    };
    push_placed(this);
    while (!pending.empty()) {
        std::shared_ptr<Component> current = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(current.get()).second) continue;
        push_placed(current.get());
        result.push_back(std::move(current));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a->name < b->name; });
    return result;
}

std::shared_ptr<Component> Component::detect_dependency_cycle() const {
    // A component that places only components placing nothing lies on no
    // cycle unless it places itself: the common two-level cell needs no walk.
    bool two_levels = true;
    const Component* last = nullptr;
    for (size_t i = 0; i < references.size(); ++i) {
        prefetch_ahead(references, i, [](const Reference& ahead) { prefetch_member(ahead.component); });
        const auto& reference = references[i];
        const Component* placed = reference ? reference->component.get() : nullptr;
        if (!placed || placed == last) continue;
        last = placed;
        if (placed == this || !placed->references.empty()) {
            two_levels = false;
            break;
        }
    }
    if (two_levels) return nullptr;
    // A component lies on a cycle when its strongly connected group has more
    // than one member or it places itself. Groups by Tarjan's algorithm, with
    // an explicit stack, over everything reachable from here.
    struct Node {
        uint64_t index = 0;
        uint64_t low = 0;
        bool on_stack = false;
        bool cyclic = false;
        std::shared_ptr<Component> self;
    };
    AddressMap<Component, Node, 8> nodes;
    std::vector<const Component*> group_stack;
    struct Frame {
        const Component* component;
        size_t next;
        // Repeated edges change nothing: a cell of many references to one
        // component looks it up once.
        const Component* last = nullptr;
    };
    std::vector<Frame> frames;
    uint64_t counter = 0;
    auto enter = [&](const Component* c) {
        Node& node = nodes[c];
        node.index = node.low = ++counter;
        node.on_stack = true;
        group_stack.push_back(c);
        frames.push_back({c, 0, nullptr});
    };
    enter(this);
    while (!frames.empty()) {
        Frame& frame = frames.back();
        const Component* current = frame.component;
        if (frame.next < current->references.size()) {
            const auto& reference = current->references[frame.next++];
            if (!reference || !reference->component) continue;
            const Component* target = reference->component.get();
            if (target == frame.last) continue;
            frame.last = target;
            if (target == current) nodes[current].cyclic = true;
            Node* found = nodes.find(target);
            if (!found) {
                enter(target);
                nodes[target].self = reference->component;
            } else {
                if (!found->self) found->self = reference->component;
                if (found->on_stack) {
                    Node& node = nodes[current];
                    node.low = std::min(node.low, found->index);
                }
            }
            continue;
        }
        frames.pop_back();
        Node& node = nodes[current];
        if (!frames.empty()) {
            Node& parent = nodes[frames.back().component];
            parent.low = std::min(parent.low, node.low);
        }
        if (node.low == node.index) {
            size_t start = group_stack.size();
            while (group_stack[--start] != current) {
            }
            bool group = group_stack.size() - start > 1;
            for (size_t i = start; i < group_stack.size(); ++i) {
                Node& member = nodes[group_stack[i]];
                member.on_stack = false;
                member.cyclic = member.cyclic || group;
            }
            group_stack.resize(start);
        }
    }
    // Only a cyclic hierarchy needs the second walk.
    bool any_cyclic = false;
    nodes.for_each([&](const Component*, const Node& node) { any_cyclic = any_cyclic || node.cyclic; });
    if (!any_cyclic) return nullptr;
    // The first cyclic component in depth-first pre-order over the
    // references; this one first, reached through a reference of its own
    // hierarchy when it lies on a cycle.
    std::unordered_set<const Component*> seen;
    std::vector<const Component*> pending{this};
    while (!pending.empty()) {
        const Component* current = pending.back();
        pending.pop_back();
        if (!seen.insert(current).second) continue;
        const Node& node = nodes[current];
        if (node.cyclic) return node.self;
        const auto& refs = current->references;
        for (auto it = refs.rbegin(); it != refs.rend(); ++it)
            if (*it && (*it)->component) pending.push_back((*it)->component.get());
    }
    return nullptr;
}

bool Component::require_acyclic(ErrorHandler& error) const {
    auto cyclic = detect_dependency_cycle();
    if (!cyclic) return true;
    error.error("Dependency cycle found: component '" + cyclic->name + "' places itself.");
    return false;
}

void collect_export_components(const Component* component, std::vector<std::shared_ptr<Component>>& list,
                               std::unordered_map<const Component*, std::shared_ptr<Component>>& seen,
                               ExportPlacementVisitor visitor) {
    std::vector<const Component*> pending{component};
    // What the placements of the cell being walked came to, per placed
    // component: listed already, or queued at a position. The queue is taken
    // from the back, so the first placement of a component (met last) is the
    // one that lists it; a later placement's entry would find it listed when
    // taken. So that entry is dropped: a cell placing a few components among
    // many references queues each once, and is looked up in `seen` once.
    struct Queued {
        uint64_t walk = 0;
        size_t position = 0;
    };
    constexpr size_t listed = SIZE_MAX;
    RecentComponents<Queued> queued;
    uint64_t walk = 0;
    while (!pending.empty()) {
        const Component* current = pending.back();
        pending.pop_back();
        if (!current || seen.count(current)) continue;
        // Non-owning: the caller keeps the hierarchy alive.
        std::shared_ptr<Component> handle(const_cast<Component*>(current), [](Component*) {});
        seen.emplace(current, handle);
        list.push_back(std::move(handle));
        const auto& refs = current->references;
        const Component* last = nullptr;
        ++walk;
        const size_t start = pending.size();
        size_t dropped = 0;
        for (size_t i = refs.size(); i-- > 0;) {
            const Component* placed = nullptr;
            if (visitor.visit) {
                prefetch_behind(refs, i);
                if (!refs[i]) continue;
                visitor.visit(visitor.context, *current, *refs[i]);
                placed = refs[i]->component.get();
            } else {
                prefetch_behind(refs, i, [](const Reference& behind) { prefetch_member(behind.component); });
                placed = refs[i] ? refs[i]->component.get() : nullptr;
            }
            if (!placed || placed == last) continue;
            last = placed;
            Queued* known = queued.find(placed);
            if (known && known->walk == walk) {
                if (known->position == listed) continue;
                pending[known->position] = nullptr;
                ++dropped;
                known->position = pending.size();
                pending.push_back(placed);
                continue;
            }
            if (seen.count(placed)) {
                queued.put(placed, {walk, listed});
                continue;
            }
            queued.put(placed, {walk, pending.size()});
            pending.push_back(placed);
        }
        if (dropped) pending.erase(std::remove(pending.begin() + std::ptrdiff_t(start), pending.end(), nullptr),
                                   pending.end());
    }
}

}  // namespace zelk
