#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "component/Component.hpp"
#include "component/InstancePlacement.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Envelope.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Structure.hpp"
#include "geometry/Transform.hpp"
#include "object/FlatMap.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace {

constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();

// Memo entries keep "nothing measured" apart from a real box at the origin:
// a placed component that contributes nothing under the options must add
// nothing to its parent. The public calls turn it into the zero box.
constexpr Bounds nothing{{highest, highest}, {lowest, lowest}};

bool is_nothing(const Bounds& box) { return box.max[0] < box.min[0] || box.max[1] < box.min[1]; }

Bounds public_box(const Bounds& box) { return is_nothing(box) ? Bounds{} : box; }

void widen(Bounds& box, const Point& p) {
    box.min[0] = std::min(box.min[0], p[0]);
    box.min[1] = std::min(box.min[1], p[1]);
    box.max[0] = std::max(box.max[0], p[0]);
    box.max[1] = std::max(box.max[1], p[1]);
}

void widen(Bounds& box, const Bounds& other) {
    if (is_nothing(other)) return;
    widen(box, other.min);
    widen(box, other.max);
}

// The box one structure adds. A path's outline may have no vertices (zero
// width, or all points equal): it marks no place then, where its zero box
// would pull the bounds to the origin.
Bounds structure_box(const Structure& structure, const Settings& settings, ErrorHandler& error) {
    if (structure.kind() != Structure::Kind::Path) return structure.bounds(settings, error);
    Bounds box;
    return static_cast<const Path&>(structure).outline_bounds(box, settings, error) ? box : nothing;
}

// Structures and references each live in a heap block of their own, and a
// walk over a freshly loaded layout finds few of them cached: the ones a few
// places ahead are fetched while one is measured.
constexpr size_t fetch_ahead = 8;

void fetch(const void* object) {
    if (!object) return;
    __builtin_prefetch(object);
    __builtin_prefetch(static_cast<const char*>(object) + 64);
}

// A polygon's first box reads its vertices: fetched once the polygon itself
// is cached, some items after it was asked for.
void fetch_vertices(const Structure* structure) {
    if (!structure || structure->kind() != Structure::Kind::Polygon) return;
    __builtin_prefetch(static_cast<const Polygon*>(structure)->vertices().data());
}

bool quarter_turn(double rotation) {
    const double turns = std::nearbyint(rotation / 90);
    return std::fabs(turns * 90 - rotation) < 1e-16;
}

int64_t clamped(__int128 value) {
    return static_cast<int64_t>(std::clamp<__int128>(value, lowest, highest));
}

// The box of `placed` carried by a unit-scaled placement turned by a whole
// number of quarter turns (`quarter` of them, 0 to 3): the transform rule's
// exact branch applied to the corners, without building them.
Bounds quarter_box(const Bounds& placed, const Point& t, int quarter, bool reflect) {
    const __int128 x0 = placed.min[0], x1 = placed.max[0];
    const __int128 y0 = reflect ? -__int128(placed.max[1]) : __int128(placed.min[1]);
    const __int128 y1 = reflect ? -__int128(placed.min[1]) : __int128(placed.max[1]);
    const __int128 tx = t[0], ty = t[1];
    __int128 lo[2], hi[2];
    switch (quarter) {
        case 0: lo[0] = tx + x0; hi[0] = tx + x1; lo[1] = ty + y0; hi[1] = ty + y1; break;
        case 1: lo[0] = tx - y1; hi[0] = tx - y0; lo[1] = ty + x0; hi[1] = ty + x1; break;
        case 2: lo[0] = tx - x1; hi[0] = tx - x0; lo[1] = ty - y1; hi[1] = ty - y0; break;
        default: lo[0] = tx + y0; hi[0] = tx + y1; lo[1] = ty - x1; hi[1] = ty - x0; break;
    }
    return {{clamped(lo[0]), clamped(lo[1])}, {clamped(hi[0]), clamped(hi[1])}};
}

// Hands on what `held` recorded, as if it had been recorded in `to`.
void hand_on(ErrorHandler& held, ErrorHandler& to) {
    for (std::string& text : held.warnings) to.warning(std::move(text));
    if (!held.has_error()) return;
    if (held.out_of_memory)
        to.memory_error(std::move(held.message));
    else if (held.raised)
        to.raised_error(std::move(held.message));
    else
        to.error(std::move(held.message));
}

Point saturated_sum(const Point& a, const Point& b) {
    ErrorHandler ignored;
    return instance_translation(a, b, ignored);
}

// One query's walk state over the memos. Every component is finished after
// the components it places (an explicit post-order), so each level reads its
// placed components' entries from the memos instead of recursing into them.
// The walk that orders them also finds dependency cycles, before anything is
// finished: the bounds need no walk of their own to rule cycles out.
class Measure {
public:
    Measure(bool include_labels, const LayerFilter* layers, BoundsMemo& boxes, HullMemo& hulls,
            const Settings& settings, ErrorHandler& error)
        : include_labels_(include_labels), layers_(layers), boxes_(boxes), hulls_(hulls), settings_(settings),
          error_(error) {}

    // The component whose ports, 3D ports and terminals count.
    const Component* ports_of = nullptr;

    // Whether a walk met a component that places itself; its measure is
    // nothing then, and nothing was finished by that walk.
    bool cyclic() const noexcept { return cyclic_; }

    Bounds component_box(const Component& root) {
        if (box_ready(root)) return boxes_.at({&root, -1});
        ErrorHandler held;
        if (finish_leaf_placer(root, held)) return boxes_.at({&root, -1});
        // What the components finished by the try reported comes before
        // anything the walk finishes, and goes with a cycle the walk finds:
        // then nothing counts as measured.
        bool handed = false;
        if (!post_order(
                &root, [&](const Component* c) { return box_ready(*c); },
                [&](const Component* c) {
                    if (!handed) hand_on(held, *report_);
                    handed = true;
                    finish_box(*c);
                }))
            return nothing;
        return boxes_.at({&root, -1});
    }

    const std::vector<Point>& component_hull(const Component& root) {
        static const std::vector<Point> no_hull;
        if (!post_order(
                &root, [&](const Component* c) { return hulls_.count({c, -1}) != 0; },
                [&](const Component* c) { finish_hull(*c); }))
            return no_hull;
        return hulls_.at({&root, -1});
    }

    // Remembered for later queries unless asked for inside a component's
    // walk, where each reference is measured once.
    Bounds reference_box(const Reference& reference, int64_t index, bool remember = true) {
        if (remember)
            if (const Bounds* found = boxes_.find({&reference, index})) return *found;
        Bounds box = nothing;
        const Component* placed = reference.component.get();
        if (placed && reference.repetition.size() != 0 && !is_empty(*placed))
            box = placed_reference_box(reference, index, nullptr);
        if (remember && !cyclic_) boxes_[{&reference, index}] = box;
        return box;
    }

    std::vector<Point> reference_hull(const Reference& reference, int64_t index) {
        if (!reference.component || reference.repetition.size() == 0) return {};
        if (auto found = hulls_.find({&reference, index}); found != hulls_.end()) return found->second;
        const std::vector<Point>& placed = component_hull(*reference.component);
        std::vector<Point> result;
        if (!placed.empty()) {
            if (index < 0) {
                std::vector<Point> gathered;
                for (const Point& corner : reference.repetition.corner_offsets()) {
                    Contour moved = transform_points(placed, saturated_sum(reference.origin, corner),
                                                     reference.rotation, reference.scaling, reference.x_reflection);
                    gathered.insert(gathered.end(), moved.begin(), moved.end());
                }
                result = convex_hull(gathered);
            } else {
                result = transform_points(placed, instance_offset(reference, index), reference.rotation,
                                          reference.scaling, reference.x_reflection);
            }
        }
        hulls_[{&reference, index}] = result;
        return result;
    }

private:
    // Finishes every component below `root` not ready yet, then `root`;
    // false, with nothing finished, when a component reached places itself.
    // Components already measured lie on no cycle: they were reached by
    // earlier walks of the same query, which met none.
    template <typename Ready, typename Finish>
    bool post_order(const Component* root, Ready ready, Finish finish) {
        if (ready(root)) return true;
        // A component that places only components placing nothing lies on
        // no cycle unless it places itself: the common two-level cell needs
        // no walk state. Its placed components are finished in the order the
        // walk would finish them.
        bool leaves_only = true;
        const Component* last = nullptr;
        for (const auto& reference : root->references) {
            const Component* placed = reference ? reference->component.get() : nullptr;
            if (!placed || placed == last) continue;
            last = placed;
            if (placed == root || !placed->references.empty()) {
                leaves_only = false;
                break;
            }
        }
        if (leaves_only) {
            last = nullptr;
            for (const auto& reference : root->references) {
                const Component* placed = reference ? reference->component.get() : nullptr;
                if (!placed || placed == last) continue;
                last = placed;
                if (!ready(placed)) finish(placed);
            }
            finish(root);
            return true;
        }
        // True while a component is open, false once it is left. The order
        // is finished only after the whole walk, so a cycle is found before
        // anything is measured.
        AddressMap<Component, bool, 8> open;
        open[root] = true;
        std::vector<const Component*> order;
        struct Frame {
            const Component* component;
            size_t next;
            // A run of references to one component is looked at once: after
            // the first it is left or still open.
            const Component* last;
        };
        std::vector<Frame> stack{{root, 0, nullptr}};
        while (!stack.empty()) {
            auto& [component, next, last] = stack.back();
            if (next < component->references.size()) {
                if (next + fetch_ahead < component->references.size())
                    fetch(component->references[next + fetch_ahead].get());
                const auto& reference = component->references[next++];
                const Component* placed = reference ? reference->component.get() : nullptr;
                if (!placed || placed == last) continue;
                last = placed;
                if (ready(placed)) continue;
                auto [state, entered] = open.try_emplace(placed);
                if (entered) {
                    *state = true;
                    stack.push_back({placed, 0, nullptr});
                } else if (*state) {
                    cyclic_ = true;
                    return false;
                }
                continue;
            }
            const Component* done = component;
            stack.pop_back();
            open[done] = false;
            order.push_back(done);
        }
        // Each component's object, then its first layer, is fetched while
        // the ones before it are finished.
        for (size_t k = 0; k < order.size(); ++k) {
            if (k + 2 < order.size()) __builtin_prefetch(&order[k + 2]->structures);
            if (k + 1 < order.size() && !order[k + 1]->structures.empty())
                fetch(&*order[k + 1]->structures.begin());
            finish(order[k]);
        }
        return true;
    }

    // What one query knows of a component, found by one lookup: a cell of
    // many references placing many components asks for it once per
    // reference. `empty` is Component::is_empty without ports (-1 while not
    // known); `box`, once `measured`, the component's entry in the memo.
    struct Known {
        int8_t empty = -1;
        bool measured = false;
        Bounds box{};
    };

    // Whether the component's emptiness is known and its box in the memo.
    bool box_ready(const Component& component) {
        Known* known = known_.find(&component);
        if (!known || known->empty < 0) return false;
        if (known->measured) return true;
        // Measured by an earlier query sharing the memo.
        const Bounds* found = boxes_.find({&component, -1});
        if (!found) return false;
        known->box = *found;
        known->measured = true;
        return true;
    }

    // A placed component's box: carried by every reference to it.
    Bounds placed_box(const Component& placed) {
        if (const Known* known = known_.find(&placed); known && known->measured) return known->box;
        const Bounds box = component_box(placed);
        if (!cyclic_) {
            Known& known = known_[&placed];
            known.box = box;
            known.measured = true;
        }
        return box;
    }

    // A reference's box, its placed component not empty; `placed` is that
    // component's box where the caller has it.
    Bounds placed_reference_box(const Reference& reference, int64_t index, const Bounds* placed) {
        if (quarter_turn(reference.rotation))
            return transformed_box(reference, placed ? *placed : placed_box(*reference.component), index);
        const std::vector<Point> hull = reference_hull(reference, index);
        return hull.empty() ? nothing : bounding_box(hull);
    }

    bool passes(const Layer& layer) const { return !layers_ || layers_->count(layer) != 0; }

    // Emptiness as Component::is_empty without ports, remembered per walk.
    bool is_empty(const Component& component) {
        Known& known = known_[&component];
        if (known.empty < 0) known.empty = component.is_empty(false) ? 1 : 0;
        return known.empty != 0;
    }

    Point instance_offset(const Reference& reference, int64_t index) {
        Point offset = index < 0 ? Point{0, 0} : reference.repetition.offset(static_cast<uint64_t>(index), *report_);
        return saturated_sum(reference.origin, offset);
    }

    Bounds transformed_box(const Reference& reference, const Bounds& placed, int64_t index) {
        if (is_nothing(placed)) return nothing;
        // Four corners in a reused buffer: a cell of many references measures
        // each without allocating.
        const int quarter = exact_quarter_turns(reference.rotation, reference.scaling);
        auto box_at = [&](const Point& translation) {
            if (quarter >= 0) return quarter_box(placed, translation, quarter, reference.x_reflection);
            corners_.assign({placed.min, {placed.max[0], placed.min[1]}, placed.max, {placed.min[0], placed.max[1]}});
            transform_points_in_place(corners_, translation, reference.rotation, reference.scaling,
                                      reference.x_reflection);
            return bounding_box(corners_);
        };
        if (index >= 0) return box_at(instance_offset(reference, index));
        if (reference.repetition.columns == 1 && reference.repetition.rows == 1) return box_at(reference.origin);
        Bounds box = nothing;
        std::array<Point, 4> corners;
        const size_t count = reference.repetition.corner_offsets(corners);
        for (size_t i = 0; i < count; ++i) widen(box, box_at(saturated_sum(reference.origin, corners[i])));
        return box;
    }

    void finish_box(const Component& component) {
        const bool measured = boxes_.find({&component, -1}) != nullptr;
        bool empty = true;
        Bounds box = nothing;
        measure_own(component, measured, empty, box);
        const auto& references = component.references;
        for (size_t i = 0; i < std::min(references.size(), fetch_ahead); ++i) fetch(references[i].get());
        for (size_t i = 0; i < references.size(); ++i) {
            if (i + fetch_ahead < references.size()) fetch(references[i + fetch_ahead].get());
            if (const Reference* reference = references[i].get(); reference && reference->component)
                measure_reference(*reference, measured, empty, box);
        }
        store_box(component, measured, empty, box);
    }

    // A cell whose references all place components that place nothing, each
    // turned by quarter turns (the common cell of devices), finished in one
    // pass over its references that finishes each placed component as it is
    // first reached: a cell of many references reads each once. The order
    // of the work is the walk's; what the placed components report is held
    // in `held` until the cell is known to be such a cell, and then handed
    // on. False, with the cell unfinished and `held` holding what the
    // components finished so far reported, for any other cell.
    bool finish_leaf_placer(const Component& component, ErrorHandler& held) {
        const bool measured = boxes_.find({&component, -1}) != nullptr;
        bool empty = true;
        Bounds box = nothing;
        ErrorHandler* const outer = std::exchange(report_, &held);
        const auto& references = component.references;
        for (size_t i = 0; i < std::min(references.size(), fetch_ahead); ++i) fetch(references[i].get());
        for (size_t i = 0; i < references.size(); ++i) {
            if (i + fetch_ahead < references.size()) fetch(references[i + fetch_ahead].get());
            const Reference* reference = references[i].get();
            if (!reference || !reference->component) continue;
            const Component& placed = *reference->component;
            if (&placed == &component || !placed.references.empty() || !quarter_turn(reference->rotation)) {
                report_ = outer;
                return false;
            }
            if (!box_ready(placed)) finish_box(placed);
            measure_reference(*reference, measured, empty, box);
        }
        report_ = outer;
        hand_on(held, *report_);
        measure_own(component, measured, empty, box);
        store_box(component, measured, empty, box);
        return true;
    }

    // The component's own structures and labels.
    void measure_own(const Component& component, bool measured, bool& empty, Bounds& box) {
        // The lists of all layers are found first and their first items
        // fetched together: a leaf cell holds a few items on each of a few
        // layers, which one list at a time would wait for in turn.
        lists_.clear();
        for (const auto& [layer, items] : component.structures) {
            if (items.empty()) continue;
            empty = false;
            if (measured || !passes(layer)) continue;
            __builtin_prefetch(items.data());
            lists_.push_back(&items);
        }
        for (const auto* items : lists_)
            for (size_t i = 0; i < std::min(items->size(), fetch_ahead); ++i) fetch((*items)[i].get());
        for (const auto* items : lists_) {
            const size_t count = items->size();
            for (size_t i = 0; i < count; ++i) {
                if (i + fetch_ahead < count) fetch((*items)[i + fetch_ahead].get());
                if (i + fetch_ahead / 2 < count) fetch_vertices((*items)[i + fetch_ahead / 2].get());
                if ((*items)[i]) widen(box, structure_box(*(*items)[i], settings_, *report_));
            }
        }
        for (const auto& [layer, items] : component.labels) {
            if (items.empty()) continue;
            empty = false;
            if (measured || !include_labels_ || !passes(layer)) continue;
            for (const auto& label : items)
                if (label) widen(box, label->origin);
        }
    }

    // One reference whose placed component is finished: one lookup tells
    // its emptiness and box, copied, since measuring the reference may add
    // entries.
    void measure_reference(const Reference& reference, bool measured, bool& empty, Bounds& box) {
        bool placed_empty;
        std::optional<Bounds> placed;
        if (const Known* known = known_.find(reference.component.get()); known && known->empty >= 0) {
            placed_empty = known->empty != 0;
            if (known->measured) placed = known->box;
        } else {
            placed_empty = is_empty(*reference.component);
        }
        if (placed_empty) return;
        empty = false;
        if (measured || reference.repetition.size() == 0) return;
        widen(box, placed_reference_box(reference, -1, placed ? &*placed : nullptr));
    }

    // Emptiness and, unless the memo holds it already, the box with the
    // ports of the component they count for.
    void store_box(const Component& component, bool measured, bool empty, Bounds box) {
        known_[&component].empty = empty ? 1 : 0;
        if (measured) return;
        if (&component == ports_of) {
            for (const auto& [name, port] : component.ports) {
                if (!port) continue;
                const double angle = port->input_direction / 180 * std::numbers::pi;
                const double half = 0.5 * static_cast<double>(port->spec ? port->spec->width : 0);
                const Point d{round_to_int64(-std::sin(angle) * half), round_to_int64(std::cos(angle) * half)};
                widen(box, saturated_sum(port->center, d));
                widen(box, saturated_sum(port->center, -d));
            }
            for (const auto& [name, port] : component.ports3d)
                if (port) widen(box, Point{port->center[0], port->center[1]});
            for (const auto& [name, terminal] : component.terminals)
                if (terminal && terminal->structure)
                    widen(box, structure_box(*terminal->structure, settings_, *report_));
        }
        boxes_[{&component, -1}] = box;
        Known& known = known_[&component];
        known.box = box;
        known.measured = true;
    }

    void finish_hull(const Component& component) {
        std::vector<Point> points;
        for (const auto& [layer, items] : component.structures) {
            if (!passes(layer)) continue;
            for (const auto& structure : items) {
                if (!structure) continue;
                const Polygon polygon = structure->to_polygon(settings_, *report_);
                const Contour& outer = polygon.vertices();
                points.insert(points.end(), outer.begin(), outer.end());
            }
        }
        if (include_labels_) {
            for (const auto& [layer, items] : component.labels) {
                if (!passes(layer)) continue;
                for (const auto& label : items)
                    if (label) points.push_back(label->origin);
            }
        }
        for (const auto& reference : component.references) {
            if (!reference) continue;
            std::vector<Point> placed = reference_hull(*reference, -1);
            points.insert(points.end(), placed.begin(), placed.end());
        }
        hulls_[{&component, -1}] = convex_hull(points);
    }

    Contour corners_;
    // finish_box's structure lists, kept for the next component.
    std::vector<const std::vector<std::shared_ptr<Structure>>*> lists_;
    bool cyclic_ = false;
    bool include_labels_;
    const LayerFilter* layers_;
    BoundsMemo& boxes_;
    HullMemo& hulls_;
    const Settings& settings_;
    ErrorHandler& error_;
    // Where measuring reports: error_, or what a try holds back.
    ErrorHandler* report_ = &error_;
    AddressMap<Component, Known, 8> known_;
};

}  // namespace

Bounds Component::grid_bounds(bool include_ports, bool include_labels, const LayerFilter* layers, BoundsMemo& memo,
                              HullMemo& hull_memo, const Settings& settings, ErrorHandler& error) const {
    if (const Bounds* found = memo.find({this, -1})) return public_box(*found);
    Measure measure(include_labels, layers, memo, hull_memo, settings, error);
    if (include_ports) measure.ports_of = this;
    const Bounds box = measure.component_box(*this);
    // The walk met a cycle before measuring anything: reported as the
    // cycle search words it.
    if (measure.cyclic()) {
        require_acyclic(error);
        return {};
    }
    return public_box(box);
}

Bounds Component::bounds(bool include_ports, bool include_labels, const Settings& settings,
                         ErrorHandler& error) const {
    BoundsMemo memo;
    HullMemo hull_memo;
    return grid_bounds(include_ports, include_labels, nullptr, memo, hull_memo, settings, error);
}

std::vector<Point> Component::convex_hull(bool include_labels, const LayerFilter* layers, HullMemo& memo,
                                          const Settings& settings, ErrorHandler& error) const {
    if (auto found = memo.find({this, -1}); found != memo.end()) return found->second;
    if (!require_acyclic(error)) return {};
    BoundsMemo unused;
    Measure measure(include_labels, layers, unused, memo, settings, error);
    return measure.component_hull(*this);
}

Bounds Reference::bounds(bool include_labels, const LayerFilter* layers, int64_t repetition_index, BoundsMemo& memo,
                         HullMemo& hull_memo, const Settings& settings, ErrorHandler& error) const {
    if (const Bounds* found = memo.find({this, repetition_index})) return public_box(*found);
    Measure measure(include_labels, layers, memo, hull_memo, settings, error);
    const Bounds box = measure.reference_box(*this, repetition_index);
    if (measure.cyclic()) {
        component->require_acyclic(error);
        return {};
    }
    return public_box(box);
}

std::vector<Point> Reference::convex_hull(bool include_labels, const LayerFilter* layers, int64_t repetition_index,
                                          HullMemo& hull_memo, const Settings& settings, ErrorHandler& error) const {
    if (!component || repetition.size() == 0) return {};
    if (auto found = hull_memo.find({this, repetition_index}); found != hull_memo.end()) return found->second;
    if (!component->require_acyclic(error)) return {};
    BoundsMemo unused;
    Measure measure(include_labels, layers, unused, hull_memo, settings, error);
    return measure.reference_hull(*this, repetition_index);
}

}  // namespace zelk
