#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "component/Component.hpp"
#include "component/ExpansionCount.hpp"
#include "component/InstancePlacement.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/Structure.hpp"
#include "geometry/Transform.hpp"
#include "object/DeepCopyMap.hpp"
#include "port/Port.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace {

enum class Side { inside, outside, crossing };

// Inclusive tests: a box that only touches the target from outside crosses it.
Side classify(const Bounds& b, const Bounds& t) {
    if (t.min[0] <= b.min[0] && b.max[0] <= t.max[0] && t.min[1] <= b.min[1] && b.max[1] <= t.max[1])
        return Side::inside;
    if (b.max[0] < t.min[0] || b.min[0] > t.max[0] || b.max[1] < t.min[1] || b.min[1] > t.max[1])
        return Side::outside;
    return Side::crossing;
}

bool inside(const Bounds& b, const Bounds& t) { return classify(b, t) == Side::inside; }

__int128 floor_div(__int128 a, __int128 b) {
    __int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

__int128 ceil_div(__int128 a, __int128 b) { return -floor_div(-a, b); }

// The structures flattening a component gives, counted per component.
uint64_t own_structures(const Component& component) { return component.structure_count(); }
using FlatCount = ExpansionCount<uint64_t (*)(const Component&)>;

// Columns (or rows) k in [0, count) whose extent [lo + k step, hi + k step]
// may meet [t0, t1]: an inclusive range, empty when first > last.
struct Span {
    __int128 first = 0;
    __int128 last = -1;
    uint64_t size() const { return last < first ? 0 : static_cast<uint64_t>(last - first + 1); }
};

// The k whose extent lies within [t0, t1].
Span within(__int128 lo, __int128 hi, __int128 step, uint32_t count, __int128 t0, __int128 t1) {
    Span span{0, static_cast<__int128>(count) - 1};
    // lo + k step >= t0 and hi + k step <= t1.
    if (step == 0) {
        if (lo < t0 || hi > t1) span.last = -1;
        return span;
    }
    __int128 a, b;
    if (step > 0) {
        a = ceil_div(t0 - lo, step);
        b = floor_div(t1 - hi, step);
    } else {
        a = ceil_div(t1 - hi, step);
        b = floor_div(t0 - lo, step);
    }
    span.first = std::max(span.first, a);
    span.last = std::min(span.last, b);
    return span;
}

Span meeting(__int128 lo, __int128 hi, __int128 step, uint32_t count, __int128 t0, __int128 t1) {
    Span span{0, static_cast<__int128>(count) - 1};
    // lo + k step <= t1 and hi + k step >= t0.
    if (step == 0) {
        if (lo > t1 || hi < t0) span.last = -1;
        return span;
    }
    __int128 a, b;
    if (step > 0) {
        a = ceil_div(t0 - hi, step);
        b = floor_div(t1 - lo, step);
    } else {
        a = ceil_div(t1 - lo, step);
        b = floor_div(t0 - hi, step);
    }
    span.first = std::max(span.first, a);
    span.last = std::min(span.last, b);
    return span;
}

// Instance boxes move with the instance offsets exactly under quarter turns
// without scaling, and otherwise up to the rounding of the placement, which
// this margin (database units) covers. Far from the origin the rounding
// grows and every instance is a candidate.
constexpr int64_t rounding_margin = 2;
constexpr __int128 exact_range = __int128(1) << 50;

// The repetition indices of an array crossing `box` whose instances may
// not lie outside it, in instance order; the rest would be dropped.
class ArrayCandidates {
public:
    ArrayCandidates(const Reference& reference, const Bounds& box, BoundsMemo& memo, HullMemo& hull_memo,
                    const Settings& settings, ErrorHandler& error)
        : columns_{0, static_cast<__int128>(reference.repetition.columns) - 1},
          rows_{0, static_cast<__int128>(reference.repetition.rows) - 1} {
        const Bounds first = reference.bounds(true, nullptr, 0, memo, hull_memo, settings, error);
        const int64_t m = exact_quarter_turns(reference.rotation, reference.scaling) >= 0 ? 0 : rounding_margin;
        const Repetition& repetition = reference.repetition;
        const __int128 reach[2] = {static_cast<__int128>(repetition.columns) * repetition.spacing[0],
                                   static_cast<__int128>(repetition.rows) * repetition.spacing[1]};
        for (int i = 0; i < 2; ++i) {
            const __int128 lo = first.min[i], hi = first.max[i];
            const __int128 span_lo = std::min<__int128>(lo, lo + reach[i]);
            const __int128 span_hi = std::max<__int128>(hi, hi + reach[i]);
            if (span_lo <= -exact_range || span_hi >= exact_range) return;
        }
        columns_ = meeting(first.min[0], first.max[0], repetition.spacing[0], repetition.columns,
                           __int128(box.min[0]) - m, __int128(box.max[0]) + m);
        rows_ = meeting(first.min[1], first.max[1], repetition.spacing[1], repetition.rows,
                        __int128(box.min[1]) - m, __int128(box.max[1]) + m);
        const Span inner_columns = within(first.min[0], first.max[0], repetition.spacing[0], repetition.columns,
                                          __int128(box.min[0]) + m, __int128(box.max[0]) - m);
        const Span inner_rows = within(first.min[1], first.max[1], repetition.spacing[1], repetition.rows,
                                       __int128(box.min[1]) + m, __int128(box.max[1]) - m);
        inside_ = saturated_product(inner_columns.size(), inner_rows.size());
    }

    uint64_t size() const { return saturated_product(columns_.size(), rows_.size()); }
    // At least as many as the candidates that cross the box: those not
    // surely inside it.
    uint64_t crossing() const { return size() - std::min(size(), inside_); }

    template <typename Visit>
    void for_each(uint32_t columns, Visit visit) const {
        for (__int128 row = rows_.first; row <= rows_.last; ++row)
            for (__int128 column = columns_.first; column <= columns_.last; ++column)
                visit(static_cast<uint64_t>(row * columns + column));
    }

private:
    Span columns_;
    Span rows_;
    uint64_t inside_ = 0;
};

// Flattening of references crossing the box that leaves out, from the
// start, what cutting the structures would remove anyway: placements and
// structures whose box, carried up to this component, lies outside. What it keeps is copied and
// placed level by level exactly as a full flattening would, in the same
// order, so the clipped result is the same.
class ClipFlattener {
public:
    ClipFlattener(const Bounds& box, const Settings& settings, ErrorHandler& error)
        : box_(box), settings_(settings), error_(error), whole_(own_structures) {}

    // Upper bound of the structures flattening one instance of `reference`
    // keeps (before cutting), saturated.
    uint64_t count(const Reference& reference) {
        if (!reference.component) return 0;
        struct Frame {
            const Component* component;
            const Reference* via;
            size_t next;
            uint64_t total;
        };
        std::vector<Frame> frames{{reference.component.get(), &reference, 0, 0}};
        frames.back().total = frames.back().component->structure_count();
        uint64_t result = 0;
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const auto& references = frame.component->references;
            if (frame.next < references.size()) {
                const auto& placed = references[frame.next++];
                if (!placed || !placed->component || placed->repetition.size() == 0) continue;
                const Side side = judge(*placed, frames);
                if (side == Side::outside) continue;
                if (side == Side::inside) {
                    frame.total = saturated_sum(frame.total, saturated_product(whole_.of(*placed->component, -1),
                                                                               placed->repetition.size()));
                    continue;
                }
                frames.push_back({placed->component.get(), placed.get(), 0, 0});
                frames.back().total = frames.back().component->structure_count();
                continue;
            }
            const Frame done = frame;
            frames.pop_back();
            if (frames.empty())
                result = done.total;
            else
                frames.back().total = saturated_sum(frames.back().total,
                                                    saturated_product(done.total, done.via->repetition.size()));
        }
        return result;
    }

    // Appends the kept copies of a single-instance `reference` to `out`.
    void flatten(const Reference& reference, StructureMap& out) {
        if (!reference.component || reference.repetition.size() == 0) return;
        struct Frame {
            const Component* component;
            const Reference* via;
            size_t next;
            StructureMap items;
        };
        std::vector<Frame> frames;
        auto enter = [&](const Component* component, const Reference* via) {
            frames.push_back({component, via, 0, {}});
            copy_own(*component, frames, frames.back().items);
        };
        enter(reference.component.get(), &reference);
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const auto& references = frame.component->references;
            if (frame.next < references.size()) {
                const auto& placed = references[frame.next++];
                if (!placed || !placed->component || placed->repetition.size() == 0) continue;
                if (judge(*placed, frames) != Side::outside)
                    enter(placed->component.get(), placed.get());
                continue;
            }
            Frame done = std::move(frame);
            frames.pop_back();
            place_instances(*done.via, std::move(done.items), frames.empty() ? out : frames.back().items,
                            settings_, error_);
        }
    }

private:
    // Each level rounds and snaps to the grid on its own.
    template <typename Frames>
    int64_t margin(const Frames& frames) const {
        return static_cast<int64_t>(frames.size() + 1) * (settings_.grid + 4);
    }

    // A box of a component `frames` reaches, carried through every placement
    // of the chain (all instances of each) into this component's frame.
    template <typename Frames>
    Bounds carried(Bounds box, const Frames& frames) {
        for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
            const Reference& via = *frame->via;
            Bounds result{{highest, highest}, {lowest, lowest}};
            for (const Point& corner : via.repetition.corner_offsets()) {
                const Point translation = instance_translation(via.origin, corner, ignored_);
                const Point corners[4] = {box.min, {box.max[0], box.min[1]}, box.max, {box.min[0], box.max[1]}};
                for (const Point& p : corners) {
                    const Point q = transform_point(p, translation, via.rotation, via.scaling, via.x_reflection);
                    for (int i = 0; i < 2; ++i) {
                        result.min[i] = std::min(result.min[i], q[i]);
                        result.max[i] = std::max(result.max[i], q[i]);
                    }
                }
            }
            box = result;
        }
        return box;
    }

    // Where a box of the component `frames` reaches lies, with the margin
    // for rounding: outside or inside only when surely so.
    template <typename Frames>
    Side side_of(const Bounds& box, const Frames& frames) {
        const Bounds b = carried(box, frames);
        const __int128 m = margin(frames);
        const __int128 lo[2] = {__int128(b.min[0]) - m, __int128(b.min[1]) - m};
        const __int128 hi[2] = {__int128(b.max[0]) + m, __int128(b.max[1]) + m};
        bool inside = true;
        for (int i = 0; i < 2; ++i) {
            if (hi[i] < box_.min[i] || lo[i] > box_.max[i]) return Side::outside;
            inside = inside && box_.min[i] <= lo[i] && hi[i] <= box_.max[i];
        }
        return inside ? Side::inside : Side::crossing;
    }

    // A placement inside the last component of `frames`.
    template <typename Frames>
    Side judge(const Reference& placed, const Frames& frames) {
        if (whole_.of(*placed.component, -1) == 0) return Side::outside;
        return side_of(placed.bounds(false, nullptr, -1, memo_, hull_memo_, settings_, error_), frames);
    }

    template <typename Frames>
    void copy_own(const Component& component, const Frames& frames, StructureMap& items) {
        DeepCopyMap memo;
        memo.settings = settings_;
        for (const auto& [key, list] : component.structures) {
            auto& target = items[key];
            for (const auto& structure : list) {
                if (!structure) continue;
                if (side_of(structure->bounds(settings_, error_), frames) == Side::outside) continue;
                target.push_back(memo.copy(structure, [&](const Structure& s) { return s.copy(settings_); }));
            }
        }
    }

    static constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    static constexpr int64_t highest = std::numeric_limits<int64_t>::max();

    Bounds box_;
    const Settings& settings_;
    ErrorHandler& error_;
    ErrorHandler ignored_;
    BoundsMemo memo_;
    HullMemo hull_memo_;
    FlatCount whole_;
};

bool port_inside(const Port& port, const Bounds& box) {
    const double angle = port.input_direction / 180 * std::numbers::pi;
    const double half = 0.5 * static_cast<double>(port.spec ? port.spec->width : 0);
    const __int128 d[2] = {round_to_int64(-std::sin(angle) * half), round_to_int64(std::cos(angle) * half)};
    for (int sign : {1, -1}) {
        for (int i = 0; i < 2; ++i) {
            const __int128 end = static_cast<__int128>(port.center[i]) + sign * d[i];
            if (end < box.min[i] || end > box.max[i]) return false;
        }
    }
    return true;
}

}  // namespace

void Component::set_bounds(const Bounds& box, const Settings& settings, ErrorHandler& error) {
    // Flattening a crossing reference walks without a depth limit.
    if (!require_acyclic(error)) return;
    BoundsMemo memo;
    HullMemo hull_memo;
    auto reference_box = [&](const Reference& reference) {
        return reference.bounds(true, nullptr, -1, memo, hull_memo, settings, error);
    };

    // Arrays crossing the box are split only where their instances may stay,
    // and what splitting and flattening would make is bounded before
    // anything changes.
    uint64_t split = 0;
    uint64_t flattened = 0;
    ClipFlattener flattener(box, settings, error);
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        if (classify(reference_box(*reference), box) != Side::crossing) continue;
        // Judged over all instances at once, the count bounds each one's.
        uint64_t copies = flattener.count(*reference);
        if (reference->instance_count() > 1) {
            const ArrayCandidates candidates(*reference, box, memo, hull_memo, settings, error);
            split = saturated_sum(split, candidates.size());
            copies = saturated_product(copies, candidates.crossing());
        }
        flattened = saturated_sum(flattened, copies);
        static_assert(clip_expansion_limit == 16777216);
        if (split > clip_expansion_limit) {
            error.error("Clipping would split arrays into more than 16777216 single references.");
            return;
        }
        if (flattened > clip_expansion_limit) {
            error.error("Clipping would flatten more than 16777216 structures from references crossing the bounds.");
            return;
        }
    }

    // 1. References, the appended instances judged in turn.
    std::vector<std::shared_ptr<Reference>> walk = references;
    std::vector<std::shared_ptr<Reference>> kept;
    std::vector<std::shared_ptr<Reference>> dropped;
    for (size_t i = 0; i < walk.size(); ++i) {
        std::shared_ptr<Reference> reference = walk[i];
        if (!reference) continue;
        const Side side = classify(reference_box(*reference), box);
        if (side == Side::inside) {
            kept.push_back(std::move(reference));
            continue;
        }
        if (side == Side::crossing) {
            if (reference->instance_count() <= 1) {
                flattener.flatten(*reference, structures);
            } else {
                ArrayCandidates(*reference, box, memo, hull_memo, settings, error)
                    .for_each(reference->repetition.columns, [&](uint64_t index) {
                        walk.push_back(reference->get_repetition(index, error));
                    });
            }
        }
        dropped.push_back(std::move(reference));
    }
    release_placements(walk);
    references = std::move(kept);

    // 2 and 3. Connections and nets naming a reference not kept.
    AddressSet gone;
    gone.reserve(dropped.size());
    for (const auto& reference : dropped) gone.insert(reference.get());
    drop_reference_connections(gone);
    release_placements(dropped);

    // 4. Structures.
    const Polygon clip = Rectangle(box, 0).to_polygon(settings, error);
    for (auto layer = structures.begin(); layer != structures.end();) {
        std::vector<std::shared_ptr<Structure>> result;
        result.reserve(layer->second.size());
        for (auto& structure : layer->second) {
            if (!structure) continue;
            const Bounds bounds = structure->bounds(settings, error);
            const Side side = classify(bounds, box);
            if (side == Side::inside) {
                result.push_back(std::move(structure));
            } else if (side == Side::crossing) {
                const auto* rectangle = structure->kind() == Structure::Kind::Rectangle
                                            ? static_cast<const Rectangle*>(structure.get())
                                            : nullptr;
                if (rectangle && rectangle->rotation() == 0.0) {
                    const Bounds cut{{std::max(bounds.min[0], box.min[0]), std::max(bounds.min[1], box.min[1])},
                                     {std::min(bounds.max[0], box.max[0]), std::min(bounds.max[1], box.max[1])}};
                    // A box touched along an edge leaves nothing to keep.
                    if (cut.min[0] < cut.max[0] && cut.min[1] < cut.max[1])
                        result.push_back(std::make_shared<Rectangle>(cut, 0));
                } else {
                    const Polygon polygon = structure->to_polygon(settings, error);
                    for (Polygon& piece : boolean_structures(clip, polygon, boolean_intersection, settings.grid))
                        result.push_back(std::make_shared<Polygon>(std::move(piece)));
                }
            }
        }
        if (result.empty()) {
            layer = structures.erase(layer);
        } else {
            layer->second = std::move(result);
            ++layer;
        }
    }

    // 5. Labels, by their origin.
    for (auto layer = labels.begin(); layer != labels.end();) {
        std::erase_if(layer->second, [&](const std::shared_ptr<Label>& label) {
            return !label || !box.contains(label->origin);
        });
        layer = layer->second.empty() ? labels.erase(layer) : std::next(layer);
    }

    // 6. Planar ports, by both ends of their width segment.
    std::erase_if(ports, [&](const auto& entry) { return !entry.second || !port_inside(*entry.second, box); });

    // 7. Terminals, by the box of their structure.
    std::erase_if(terminals, [&](const auto& entry) {
        const auto& terminal = entry.second;
        return !terminal || !terminal->structure || !inside(terminal->structure->bounds(settings, error), box);
    });
}

}  // namespace zelk
