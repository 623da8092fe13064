#pragma once
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "component/Component.hpp"
#include "component/ExpansionLimit.hpp"
#include "object/Prefetch.hpp"

namespace zelk {

// A pass over references that reads which component each places and its
// repetition asks for those members of the references ahead of it.
inline void prefetch_placement(const std::vector<std::shared_ptr<Reference>>& references, size_t i) noexcept {
    prefetch_ahead(references, i, [](const Reference& ahead) {
        prefetch_member(ahead.component);
        prefetch_member(ahead.repetition);
        prefetch_member(ahead.repetition.spacing);
    });
}

// A component with the reference levels left to descend (-1: no limit).
struct ExpansionKey {
    const Component* component;
    int32_t depth;
    bool operator==(const ExpansionKey&) const = default;
};

struct ExpansionKeyHash {
    size_t operator()(const ExpansionKey& key) const noexcept {
        const size_t depth = static_cast<size_t>(key.depth) * 0x9e3779b97f4a7c15ULL;
        return std::hash<const Component*>()(key.component) ^ depth;
    }
};

// How many items expanding a component through `depth` reference levels
// (negative: no limit) makes, saturated: `own(component)` for every
// component reached, once per instance that places it. Each component is
// counted once per depth left and without recursion, so a deep hierarchy of
// shared cells costs per cell, not per instance. Without a depth limit the
// hierarchy must be acyclic.
template <typename Own>
class ExpansionCount {
public:
    explicit ExpansionCount(Own own) : own_(std::move(own)) {}

    uint64_t of(const Component& root, int32_t depth) {
        // A cell placing nothing is the common case: no memo needed.
        if (depth == 0 || root.references.empty()) return own_(root);
        const Key key{&root, depth < 0 ? -1 : depth};
        if (auto found = counts_.find(key); found != counts_.end()) return found->second;
        struct Frame {
            Key key;
            size_t next;
            uint64_t total;
            // Runs of references to one component (a cell's many placements
            // of a few devices) take its count once.
            const Component* last = nullptr;
            uint64_t last_count = 0;
        };
        std::vector<Frame> stack{{key, 0, own_(root)}};
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const auto& references = frame.key.component->references;
            if (frame.key.depth != 0 && frame.next < references.size()) {
                prefetch_placement(references, frame.next);
                const auto& reference = references[frame.next];
                if (!reference || !reference->component || reference->repetition.size() == 0) {
                    ++frame.next;
                    continue;
                }
                const Component& placed = *reference->component;
                const int32_t below = frame.key.depth < 0 ? -1 : frame.key.depth - 1;
                uint64_t count = 0;
                if (&placed == frame.last) {
                    count = frame.last_count;
                } else if (below == 0 || placed.references.empty()) {
                    count = own_(placed);
                } else if (auto found = counts_.find({&placed, below}); found != counts_.end()) {
                    count = found->second;
                } else {
                    // Counted first; this reference is taken up again after.
                    stack.push_back({{&placed, below}, 0, own_(placed)});
                    continue;
                }
                frame.last = &placed;
                frame.last_count = count;
                frame.total = saturated_sum(frame.total, saturated_product(count, reference->repetition.size()));
                ++frame.next;
                continue;
            }
            counts_.emplace(frame.key, frame.total);
            stack.pop_back();
        }
        return counts_.at(key);
    }

private:
    using Key = ExpansionKey;

    Own own_;
    std::unordered_map<Key, uint64_t, ExpansionKeyHash> counts_;
};

}  // namespace zelk
