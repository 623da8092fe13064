#include <limits>
#include <unordered_map>
#include <vector>

#include "component/Reference.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/CoordinateScaling.hpp"

namespace zelk::layout {

namespace {

using ComponentMap = std::unordered_map<std::string, std::shared_ptr<Component>>;

void mark_reachable(const CompactZelkBuilder& builder, size_t index, CellSelection& selected) {
    // An explicit stack: placement chains in a file can be very deep.
    std::vector<size_t> pending{index};
    while (!pending.empty()) {
        const size_t i = pending.back();
        pending.pop_back();
        if (!selected.insert(i)) continue;
        auto follow = [&](const std::string& name) {
            auto it = builder.cell_index_by_name.find(name);
            if (it != builder.cell_index_by_name.end() && !selected.contains(it->second)) pending.push_back(it->second);
        };
        for (size_t p : builder.cells[i].placement_indices) follow(builder.name_of(builder.placements[p]));
        for (size_t target : builder.cells[i].placed_cells) follow(builder.cells[target].name);
        for (uint32_t name : builder.cells[i].forward_names) follow(builder.placement_names[name]);
        for (size_t g : builder.cells[i].group_indices)
            if (const auto* key = std::get_if<PlacementKey>(&builder.groups[g].key)) follow(key->name);
    }
}

enum class Outcome { placed, expand, failed };

// A lattice kept as one reference: its origin, and its counts and spacings
// along the reference's own axes.
struct ArrayPlan {
    Point origin;
    uint32_t columns = 1;
    uint32_t rows = 1;
    int64_t spacing_x = 0;
    int64_t spacing_y = 0;
};

// Whether every instance of a lattice lies a whole number of file units from
// the origin, at most integer_scale_limit from zero and with a product by
// integer_scale in range: then placement_coordinate gives (origin + i * column
// step + j * row step) * integer_scale for each, evenly spaced by
// construction. The corners decide: the values in between lie between theirs.
bool whole_scaled_lattice(const CompactZelkBuilder& builder, const PlacementRecord& p,
                          const detail::LayoutRepetition& r) {
    if (r.kind != detail::LayoutRepetition::lattice || builder.integer_scale == 0 || r.columns == 0 || r.rows == 0 ||
        r.column_divisor == 0 || r.row_divisor == 0)
        return false;
    const __int128 limit = builder.integer_scale_limit;
    for (int axis = 0; axis < 2; ++axis) {
        if (r.column_step[axis] % r.column_divisor != 0 || r.row_step[axis] % r.row_divisor != 0) return false;
        const __int128 column = r.column_step[axis] / r.column_divisor, row = r.row_step[axis] / r.row_divisor;
        for (const uint32_t i : {uint32_t{0}, r.columns - 1})
            for (const uint32_t j : {uint32_t{0}, r.rows - 1}) {
                const __int128 v = p.origin[axis] + column * i + row * j;
                if (v < -limit || v > limit) return false;
                const __int128 scaled = v * builder.integer_scale;
                if (scaled < std::numeric_limits<int64_t>::min() || scaled > std::numeric_limits<int64_t>::max())
                    return false;
            }
    }
    return true;
}

// `placed` with the plan of one reference for a lattice along the axes whose
// scaled instances are evenly spaced; `expand` when the lattice is not of
// that form.
Outcome plan_array(CompactZelkBuilder& builder, const PlacementRecord& p, ArrayPlan& plan) {
    const detail::LayoutRepetition& r = builder.repetition_of(p);
    if (!r.exact_lattice) return Outcome::expand;
    bool crossed;
    if (r.column_step[1] == 0 && r.row_step[0] == 0)
        crossed = false;
    else if (r.column_step[0] == 0 && r.row_step[1] == 0)
        crossed = true;
    else
        return Outcome::expand;
    const uint32_t columns = crossed ? r.rows : r.columns;
    const uint32_t rows = crossed ? r.columns : r.rows;
    // Instance k along the reference's x direction, and along its y direction.
    auto along_x = [&](uint32_t k, Point& out) {
        return crossed ? builder.placement_coordinate(p, 0, k, 0, out) : builder.placement_coordinate(p, k, 0, 0, out);
    };
    auto along_y = [&](uint32_t k, Point& out) {
        return crossed ? builder.placement_coordinate(p, k, 0, 0, out) : builder.placement_coordinate(p, 0, k, 0, out);
    };

    Point origin, instance;
    if (!builder.placement_coordinate(p, 0, 0, 0, origin)) return Outcome::failed;
    __int128 spacing_x = 0, spacing_y = 0;
    if (columns > 1) {
        if (!along_x(1, instance)) return Outcome::failed;
        spacing_x = __int128{instance[0]} - origin[0];
    }
    if (rows > 1) {
        if (!along_y(1, instance)) return Outcome::failed;
        spacing_y = __int128{instance[1]} - origin[1];
    }
    constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
    constexpr __int128 highest = std::numeric_limits<int64_t>::max();
    if (spacing_x < lowest || spacing_x > highest || spacing_y < lowest || spacing_y > highest) return Outcome::expand;
    // Otherwise every instance is computed and compared.
    const bool even = whole_scaled_lattice(builder, p, r);
    for (uint32_t k = 2; k < columns && !even; ++k) {
        if (!along_x(k, instance)) return Outcome::failed;
        if (instance[0] != origin[0] + spacing_x * k) return Outcome::expand;
    }
    for (uint32_t k = 2; k < rows && !even; ++k) {
        if (!along_y(k, instance)) return Outcome::failed;
        if (instance[1] != origin[1] + spacing_y * k) return Outcome::expand;
    }
    if (!lattice_span_fits(columns, rows, static_cast<int64_t>(spacing_x), static_cast<int64_t>(spacing_y)))
        return Outcome::expand;
    plan = ArrayPlan{origin, columns, rows, static_cast<int64_t>(spacing_x), static_cast<int64_t>(spacing_y)};
    return Outcome::placed;
}

// Whether the repetitions of the selected cells expand into at most the bound
// of single references, all together; false with an error (or, for the
// silent refusals of placement_coordinate, without one). It runs before any
// reference is made, so a refused file costs no memory.
bool expansion_within_bound(CompactZelkBuilder& builder, const CellSelection& selected) {
    uint64_t total = 0;
    for (size_t index : builder.repeated_placements) {
        const PlacementRecord& p = builder.placements[index];
        if (!selected.contains(p.cell)) continue;
        // The placed cell as find_placed_cell finds it, without its note.
        const auto target = builder.cell_index_by_name.find(builder.name_of(p));
        if (target == builder.cell_index_by_name.end() || !selected.contains(target->second)) continue;
        const detail::LayoutRepetition& r = builder.repetition_of(p);
        uint64_t instances = r.offsets.size();
        if (r.kind == detail::LayoutRepetition::lattice) {
            ArrayPlan plan;
            const Outcome outcome = plan_array(builder, p, plan);
            if (outcome == Outcome::failed) return false;
            if (outcome == Outcome::placed) continue;
            instances = uint64_t{r.columns} * r.rows;
        }
        if (instances > expanded_instance_bound - total) {
            builder.errors->error("layout expanded instance count exceeds configured bound");
            return false;
        }
        total += instances;
    }
    return true;
}

// The references of one kept placement; false with an error in the handler
// (or, for the silent refusals of placement_coordinate, without one). The
// expansions were counted against their bound before.
bool place(CompactZelkBuilder& builder, const PlacementRecord& p, Component& parent,
           const std::shared_ptr<Component>& target) {
    const detail::LayoutRepetition& r = builder.repetition_of(p);
    Point position;
    if (r.kind == 0) {
        if (!builder.placement_coordinate(p, 0, 0, 0, position)) return false;
        add_placement_reference(p, parent, target, position[0], position[1], 1, 1, 0, 0);
        return true;
    }
    if (r.kind == 2) {
        for (uint64_t k = 0; k < r.offsets.size(); ++k) {
            if (!builder.placement_coordinate(p, 0, 0, k, position)) return false;
            add_placement_reference(p, parent, target, position[0], position[1], 1, 1, 0, 0);
        }
        return true;
    }
    if (r.kind == 1) {
        ArrayPlan plan;
        const Outcome outcome = plan_array(builder, p, plan);
        if (outcome == Outcome::placed)
            add_placement_reference(p, parent, target, plan.origin[0], plan.origin[1], plan.columns, plan.rows,
                                    plan.spacing_x, plan.spacing_y);
        if (outcome != Outcome::expand) return outcome == Outcome::placed;
    }
    for (uint32_t i = 0; i < r.columns; ++i) {
        for (uint32_t j = 0; j < r.rows; ++j) {
            if (!builder.placement_coordinate(p, i, j, 0, position)) return false;
            add_placement_reference(p, parent, target, position[0], position[1], 1, 1, 0, 0);
        }
    }
    return true;
}

}  // namespace

ComponentMap build_components(CompactZelkBuilder& builder) {
    CellSelection selected;
    if (builder.cell_name_filter->empty()) {
        selected.take_all(builder.cells.size());
    } else {
        for (const std::string& name : *builder.cell_name_filter) {
            auto it = builder.cell_index_by_unique_name.find(name);
            if (it != builder.cell_index_by_unique_name.end() && it->second < builder.cells.size())
                mark_reachable(builder, it->second, selected);
        }
    }

    if (!expansion_within_bound(builder, selected)) return {};
    if (builder.compaction_enabled && !builder.finish_compaction(selected)) return {};

    // Cells in index order, so that messages and notes come in file order.
    // Each name is looked up once, at its first use: its note, when the cell
    // is missing, comes where it came first.
    std::vector<std::shared_ptr<Component>> targets(builder.placement_names.size());
    std::vector<bool> looked_up(builder.placement_names.size(), false);
    for (size_t i = 0; i < builder.cells.size(); ++i) {
        if (!selected.contains(i)) continue;
        Component& parent = *builder.cells[i].component;
        // References made before their cell was read come first in the file.
        // They hold the component made for their name, which the first cell
        // of the name took: only where the final name's cell is another, or
        // there is none, are they looked at one by one.
        std::unordered_map<const Component*, const std::shared_ptr<Component>*> moved;
        for (uint32_t name : builder.cells[i].forward_names) {
            if (!looked_up[name]) {
                looked_up[name] = true;
                targets[name] = builder.find_placed_cell(builder.placement_names[name], selected);
            }
            const Component* placeholder = builder.forward_placeholders[name];
            if (targets[name].get() != placeholder) moved.emplace(placeholder, &targets[name]);
        }
        if (!moved.empty()) {
            bool dropped = false;
            for (const std::shared_ptr<Reference>& reference : parent.references) {
                auto found = moved.find(reference->component.get());
                if (found == moved.end()) continue;
                reference->component = *found->second;
                dropped = dropped || !reference->component;
            }
            if (dropped)
                std::erase_if(parent.references, [](const auto& reference) { return !reference->component; });
        }
        // At least one reference per placement: the table grows once.
        parent.references.reserve(parent.references.size() + builder.cells[i].placement_indices.size());
        for (size_t index : builder.cells[i].placement_indices) {
            const PlacementRecord& p = builder.placements[index];
            if (!looked_up[p.name]) {
                looked_up[p.name] = true;
                targets[p.name] = builder.find_placed_cell(builder.name_of(p), selected);
            }
            const std::shared_ptr<Component>& target = targets[p.name];
            if (!target) continue;
            if (!place(builder, p, parent, target)) return {};
        }
    }

    if (builder.detect_cycles && builder.placements_form_cycle(&selected)) builder.add_note("reference cycle detected");

    ComponentMap result;
    for (size_t i = 0; i < builder.cells.size(); ++i)
        if (selected.contains(i)) result[builder.cells[i].unique_name] = builder.cells[i].component;
    for (const auto& [signature, composite] : builder.composite_cells) result[composite->name] = composite;
    builder.received = std::move(selected);
    return result;
}

}  // namespace zelk::layout
