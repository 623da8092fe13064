#include <algorithm>
#include <cmath>
#include <numbers>

#include "component/Component.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/Structure.hpp"
#include "geometry/Transform.hpp"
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

// Columns (or rows) k in [0, count) whose extent [lo + k step, hi + k step]
// may meet [t0, t1]: an inclusive range, empty when first > last.
struct Span {
    __int128 first = 0;
    __int128 last = -1;
    uint64_t size() const { return last < first ? 0 : static_cast<uint64_t>(last - first + 1); }
};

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

// Instance boxes move with the instance offsets up to the rounding of
// rotated placements, which this margin (database units) covers. Far from
// the origin the rounding grows and every instance is a candidate.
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
                           __int128(box.min[0]) - rounding_margin, __int128(box.max[0]) + rounding_margin);
        rows_ = meeting(first.min[1], first.max[1], repetition.spacing[1], repetition.rows,
                        __int128(box.min[1]) - rounding_margin, __int128(box.max[1]) + rounding_margin);
    }

    uint64_t size() const {
        const unsigned __int128 total = static_cast<unsigned __int128>(columns_.size()) * rows_.size();
        return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
    }

    template <typename Visit>
    void for_each(uint32_t columns, Visit visit) const {
        for (__int128 row = rows_.first; row <= rows_.last; ++row)
            for (__int128 column = columns_.first; column <= columns_.last; ++column)
                visit(static_cast<uint64_t>(row * columns + column));
    }

private:
    Span columns_;
    Span rows_;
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
    // and the count is settled before anything changes.
    uint64_t expanded = 0;
    for (const auto& reference : references) {
        if (!reference || reference->instance_count() <= 1) continue;
        if (classify(reference_box(*reference), box) != Side::crossing) continue;
        const uint64_t count = ArrayCandidates(*reference, box, memo, hull_memo, settings, error).size();
        if (count > clip_instance_limit - expanded) {
            static_assert(clip_instance_limit == 16777216);
            error.error("Clipping would split arrays into more than 16777216 single references.");
            return;
        }
        expanded += count;
    }

    // 1. References, the appended instances judged in turn.
    std::vector<std::shared_ptr<Reference>> walk = references;
    std::vector<std::shared_ptr<Reference>> kept;
    std::vector<std::shared_ptr<Reference>> dropped;
    const ComponentNameSet no_skip;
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
                reference->get_all_structures(structures, -1, no_skip, settings, error);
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
