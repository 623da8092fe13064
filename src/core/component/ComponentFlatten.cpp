#include <algorithm>
#include <limits>
#include <new>

#include "component/Component.hpp"
#include "component/ExpansionCount.hpp"
#include "component/InstancePlacement.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"
#include "object/HeldList.hpp"
#include "object/Prefetch.hpp"

namespace zelk {

namespace {

// Every instance's translation in instance order, into a buffer reused from
// reference to reference. False when one leaves the 64-bit range; it is
// saturated then.
bool instance_translations(const Reference& reference, std::vector<Point>& out) {
    constexpr __int128 low = std::numeric_limits<int64_t>::min();
    constexpr __int128 high = std::numeric_limits<int64_t>::max();
    const Repetition& repetition = reference.repetition;
    out.clear();
    if (repetition.size() > out.max_size()) throw std::bad_alloc();
    out.reserve(static_cast<size_t>(repetition.size()));
    bool fits = true;
    auto clamped = [&](__int128 value) {
        if (value < low || value > high) {
            fits = false;
            value = value < low ? low : high;
        }
        return static_cast<int64_t>(value);
    };
    for (uint32_t row = 0; row < repetition.rows; ++row) {
        const int64_t y = clamped(reference.origin[1] + static_cast<__int128>(row) * repetition.spacing[1]);
        for (uint32_t column = 0; column < repetition.columns; ++column)
            out.push_back(
                {clamped(reference.origin[0] + static_cast<__int128>(column) * repetition.spacing[0]), y});
    }
    return fits;
}

// A placed tree's content in its own frame, with the lists of this
// component that receive each of its layers. Gathered once for a run of
// references to the same component: cells are mostly many placements of a
// few components.
template <typename T>
struct Gathered {
    std::map<Layer, std::vector<std::shared_ptr<T>>> items;
    std::vector<std::vector<std::shared_ptr<T>>*> targets;

    void aim(std::map<Layer, std::vector<std::shared_ptr<T>>>& into) {
        targets.clear();
        for (auto& entry : items) targets.push_back(&into[entry.first]);
    }

    // Per layer: item by item, each carried to every instance: `copy(item)`
    // for each, then `move(copy, translation)`. With `last`, no later
    // reference uses these items: one nobody else holds is moved into place
    // for its last instance instead of being copied once more.
    template <typename Copy, typename Move>
    void place(const std::vector<Point>& translations, bool last, Copy copy, Move move) {
        size_t k = 0;
        for (auto& [layer, list] : items) {
            auto& target = *targets[k++];
            const size_t needed = target.size() + list.size() * translations.size();
            if (needed > target.capacity()) target.reserve(std::max(needed, 2 * target.capacity()));
            for (auto& item : list) {
                if (!item) continue;
                const bool take = last && item.use_count() == 1;
                for (size_t i = 0; i < translations.size(); ++i) {
                    std::shared_ptr<T> placed = take && i + 1 == translations.size() ? std::move(item) : copy(*item);
                    move(*placed, translations[i]);
                    target.push_back(std::move(placed));
                }
            }
        }
    }
};

// Whether a reference places something: flatten passes over the others.
bool places(const std::shared_ptr<Reference>& reference) {
    return reference && reference->component && reference->repetition.size() != 0;
}

// Whether every instance's translation stays in the 64-bit range: exactly
// when the corner instances' do.
bool translations_fit(const Reference& reference) {
    ErrorHandler range;
    for (const Point& corner : reference.repetition.corner_offsets()) {
        instance_translation(reference.origin, corner, range);
        if (range.has_error()) return false;
    }
    return true;
}

}  // namespace

void Component::flatten(const Settings& settings, ErrorHandler& error) {
    // The walk below has no depth limit: a cycle would never end.
    if (!require_acyclic(error)) return;
    // Counted per component first: a result too large to hold is refused
    // with the component as it was, and an array of a component that gives
    // nothing is never listed instance by instance.
    ExpansionCount structure_counts([](const Component& c) { return c.structure_count(); });
    ExpansionCount label_counts([](const Component& c) { return c.label_count(); });
    uint64_t total = 0;
    for (size_t i = 0; i < references.size(); ++i) {
        prefetch_placement(references, i);
        const auto& reference = references[i];
        if (!reference || !reference->component) continue;
        const Component& placed = *reference->component;
        const uint64_t each = saturated_sum(structure_counts.of(placed, -1), label_counts.of(placed, -1));
        total = saturated_sum(total, saturated_product(each, reference->repetition.size()));
    }
    if (!check_expansion(name, total, "structures and labels", error)) return;
    const ComponentNameSet no_skip;
    const Component* gathered_from = nullptr;
    Gathered<Structure> placed_structures;
    Gathered<Label> placed_labels;
    std::vector<Point> translations;
    for (size_t index = 0; index < references.size(); ++index) {
        prefetch_placement(references, index);
        const auto& reference = references[index];
        if (!places(reference)) continue;
        const Component* placed = reference->component.get();
        if (placed != gathered_from) {
            placed_structures.items.clear();
            placed_labels.items.clear();
            placed->get_structures_by_layer(placed_structures.items, -1, no_skip, settings, error);
            placed->get_labels_by_layer(placed_labels.items, -1, no_skip, error);
            placed_structures.aim(structures);
            placed_labels.aim(labels);
            gathered_from = placed;
        }
        if (structure_counts.of(*placed, -1) == 0 && label_counts.of(*placed, -1) == 0) {
            if (!translations_fit(*reference)) error.error("Reference origin out of range.");
            continue;
        }
        if (!instance_translations(*reference, translations)) error.error("Reference origin out of range.");
        // The gathered items serve the run of references to one component.
        size_t next = index + 1;
        while (next < references.size() && !places(references[next])) ++next;
        const bool last = next == references.size() || references[next]->component.get() != placed;
        const Reference& r = *reference;
        placed_structures.place(
            translations, last, [&](const Structure& item) { return item.copy(settings); },
            [&](Structure& item, const Point& translation) {
                item.transform(translation, r.rotation, r.scaling, r.x_reflection, settings, error);
            });
        placed_labels.place(
            translations, last, [](const Label& item) { return std::make_shared<Label>(item); },
            [&](Label& item, const Point& translation) {
                item.transform(translation, r.rotation, r.scaling, r.x_reflection);
            });
        if (last) gathered_from = nullptr;
    }
    release_placements(references);
    virtual_connections.clear();
    virtual_nets.clear();
}

std::vector<Reference> Component::expand_instances(InstanceMap& map) const {
    // Held: each instance's keyword arguments are built in Python, whose code
    // may change the references.
    const HeldList<Reference> held(references);
    uint64_t count = 0;
    for (const auto& reference : held.items()) {
        if (!reference || !reference->component) continue;
        const uint64_t size = reference->repetition.size();
        if (size > UINT64_MAX - count) throw std::bad_alloc();
        count += size;
    }
    std::vector<Reference> result;
    if (count > result.max_size()) throw std::bad_alloc();
    result.reserve(static_cast<size_t>(count));
    map.reserve(static_cast<size_t>(count));
    for (const auto& reference : held.items()) {
        if (!reference || !reference->component) continue;
        const uint64_t first = result.size();
        reference->append_repetitions(result);
        for (uint64_t k = 0; first + k < result.size(); ++k) map.emplace(InstanceKey{reference, k}, first + k);
    }
    return result;
}

}  // namespace zelk
