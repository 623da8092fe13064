/*
 * Works out boxes in database units and converts each to µm as the last step. Both entry points
 * rely on component_bounds for the boxes of one component in its own coordinates; the container
 * version then places them through each reference. Errors travel through the shared handler, which
 * the container version consults before it adds a reference's boxes to the result.
 */
#include "matching/ObstacleBoxes.hpp"

#include <algorithm>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "geometry/Structure.hpp"
#include "geometry/Transform.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

BoxUm user_box(const Bounds& b) {
    return {{{to_user_units(static_cast<double>(b.min[0])), to_user_units(static_cast<double>(b.min[1]))}},
            {{to_user_units(static_cast<double>(b.max[0])), to_user_units(static_cast<double>(b.max[1]))}}};
}

// The box around the placed corners of `b` (database units).
Bounds placed_bounds(const Bounds& b, const Reference& reference, const Point& translation) {
    // Starts inverted, so the first corner sets both the minimum and the maximum.
    Bounds out{{{INT64_MAX, INT64_MAX}}, {{INT64_MIN, INT64_MIN}}};
    // All four corners are needed once a rotation is involved. Turned by 45°, the min and max
    // corners of a square at the origin land on one vertical line, and a box from those two alone
    // would have no width.
    for (const Point& corner : {b.min, b.max, Point{{b.min[0], b.max[1]}}, Point{{b.max[0], b.min[1]}}}) {
        const Point p =
            transform_point(corner, translation, reference.rotation, reference.scaling, reference.x_reflection);
        out.min[0] = std::min(out.min[0], p[0]), out.min[1] = std::min(out.min[1], p[1]);
        out.max[0] = std::max(out.max[0], p[0]), out.max[1] = std::max(out.max[1], p[1]);
    }
    return out;
}

std::vector<Bounds> component_bounds(const Component& component, const Settings& settings, ErrorHandler& error) {
    std::vector<Bounds> boxes;
    StructureMap structures;
    component.get_structures_by_layer(structures, 0, ComponentNameSet{}, settings, error);
    if (error.has_error()) return boxes;
    for (const auto& [layer, list] : structures)
        for (const auto& structure : list) {
            if (!structure) continue;
            const Bounds b = structure->bounds(settings, error);
            if (error.has_error()) return boxes;
            boxes.push_back(b);
        }
    // A component without own structures may still hold geometry through its references, so its
    // whole bounds stand in. If that fails, the list stays empty and the error is left with the
    // caller.
    if (boxes.empty()) {
        BoundsMemo memo;
        HullMemo hull_memo;
        const Bounds b = component.grid_bounds(false, false, nullptr, memo, hull_memo, settings, error);
        if (!error.has_error()) boxes.push_back(b);
    }
    return boxes;
}

}  // namespace

std::vector<BoxUm> component_obstacle_boxes(const Component& component, const Settings& settings,
                                            ErrorHandler& error) {
    std::vector<BoxUm> boxes;
    for (const Bounds& b : component_bounds(component, settings, error)) boxes.push_back(user_box(b));
    return boxes;
}

std::vector<BoxUm> container_obstacle_boxes(const Component& container,
                                            const std::vector<std::shared_ptr<Component>>& routes,
                                            const Settings& settings, ErrorHandler& error) {
    std::vector<BoxUm> boxes;
    for (const auto& reference : container.references) {
        if (!reference || !reference->component) continue;
        const Component& occupant = *reference->component;
        // Routes are recognised by identity, not by equal content, so a separate component with
        // the same shape still counts as an obstacle.
        if (std::any_of(routes.begin(), routes.end(), [&](const auto& r) { return r.get() == &occupant; }))
            continue;
        // An occupant that holds a route further down is skipped as a whole; otherwise the route's
        // own geometry would block its insert.
        const DependencyMap below = occupant.dependencies();
        if (std::any_of(routes.begin(), routes.end(), [&](const auto& r) { return below.count(r.get()) != 0; }))
            continue;
        const std::vector<Bounds> own = component_bounds(occupant, settings, error);
        if (error.has_error()) return boxes;
        const uint64_t instances = reference->instance_count();
        // Keeps a large array from flooding the list: 1024 instances still get their own boxes,
        // 1025 get a single one, which also covers the gaps between them.
        if (instances > max_instance_boxes) {
            BoundsMemo memo;
            HullMemo hull_memo;
            const Bounds all = reference->bounds(false, nullptr, -1, memo, hull_memo, settings, error);
            if (error.has_error()) return boxes;
            boxes.push_back(user_box(all));
            continue;
        }
        // Collected apart from the result, so an error at a later instance leaves no boxes of a
        // half-finished reference behind.
        std::vector<BoxUm> placed;
        for (uint64_t i = 0; i < instances; ++i) {
            const Point offset = reference->repetition.offset(i, error);
            if (error.has_error()) return boxes;
            Point translation;
            // A sum that overflows is pinned to the end of the range. Overflow needs both terms to
            // have the same sign, so the offset's sign alone tells which end.
            for (size_t k = 0; k < 2; ++k)
                if (__builtin_add_overflow(reference->origin[k], offset[k], &translation[k]))
                    translation[k] = offset[k] > 0 ? INT64_MAX : INT64_MIN;
            for (const Bounds& b : own) placed.push_back(user_box(placed_bounds(b, *reference, translation)));
        }
        boxes.insert(boxes.end(), placed.begin(), placed.end());
    }
    return boxes;
}

}  // namespace zelk
