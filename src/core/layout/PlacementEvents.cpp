#include <bit>
#include <cerrno>
#include <cstring>

#include "component/Reference.hpp"
#include "layout/CompactionKeys.hpp"
#include "layout/CompactZelkBuilder.hpp"

namespace zelk::layout {

namespace {

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

bool CompactZelkBuilder::add_placement(detail::PlacementEvent& placement) {
    if (!cell_exists(placement.cell)) return false;
    CellRecord& cell = cells[placement.cell];
    if (!compaction_enabled || placement.repetition.kind != 0) {
        if (placement.repetition.kind != detail::LayoutRepetition::single) {
            if (placement.repetition.kind == detail::LayoutRepetition::explicit_offsets) {
                // Each offset becomes a reference of its own, and a file can
                // repeat one long list at little cost: the kept lists share
                // the bound of the expansion.
                const uint64_t count = placement.repetition.offsets.size();
                if (count > expanded_instance_bound - kept_offsets) {
                    errors->error("layout expanded instance count exceeds configured bound");
                    return false;
                }
                kept_offsets += count;
            }
            repeated_placements.push_back(placements.size());
        }
        if (place_at_once(cell, placement)) return true;
        // Kept as a record: the placed cell may not have been read yet.
        PlacementRecord record{placement.cell, placement.origin, placement.rotation, placement.magnification,
                               std::move(placement.properties), placement_name_index(placement.name),
                               PlacementRecord::single, placement.source_kind, placement.x_reflection};
        if (placement.repetition.kind != detail::LayoutRepetition::single) {
            record.repetition = static_cast<uint32_t>(placement_repetitions.size());
            placement_repetitions.push_back(std::move(placement.repetition));
        }
        cell.placement_indices.push_back(placements.size());
        placements.push_back(std::move(record));
        return true;
    }

    size_t g = cell.last_group;
    const PlacementKey* previous = g < groups.size() ? std::get_if<PlacementKey>(&groups[g].key) : nullptr;
    const bool fast = !placement.properties && previous != nullptr && !previous->properties &&
                      previous->name == placement.name && same_bits(previous->rotation, placement.rotation) &&
                      same_bits(previous->magnification, placement.magnification) &&
                      previous->x_reflection == placement.x_reflection;
    if (!fast) {
        std::string key = encode_placement_key(placement.name, placement.rotation, placement.magnification,
                                               placement.x_reflection, placement.properties);
        auto [it, made] = cell.group_index_by_key.try_emplace(std::move(key), groups.size());
        g = it->second;
        if (made) {
            groups.push_back(CompactionGroup{
                PlacementKey{std::move(placement.name), placement.rotation, placement.magnification,
                             placement.x_reflection, std::move(placement.properties)},
                {}});
            group_origin_counts.push_back(0);
            cell.group_indices.push_back(g);
        }
    }
    cell.last_group = g;
    return add_origin(g, placement.origin[0], placement.origin[1]);
}

bool CompactZelkBuilder::place_at_once(CellRecord& cell, detail::PlacementEvent& placement) {
    // Only where nothing can change between now and the build: no cell
    // filter (the build chooses the cells), a cell with no kept record yet
    // (so that references stay in file order), a position that scales
    // without a possible error (so that errors still come from the build, in
    // order) and, while names are not final, no properties (OASIS property
    // values are completed at the end of the read).
    if (placement.repetition.kind != detail::LayoutRepetition::single || !cell_name_filter->empty() ||
        !cell.placement_indices.empty() || integer_scale == 0 || (!names_final && placement.properties))
        return false;
    Point position;
    for (int axis = 0; axis < 2; ++axis) {
        const int64_t v = placement.origin[axis];
        if (-__int128{integer_scale_limit} > v || v > integer_scale_limit ||
            __builtin_mul_overflow(v, integer_scale, &position[axis]))
            return false;
    }
    // Placements of one cell tend to come together; a cell once found stays
    // the first of its name until finish.
    if (last_found_cell == SIZE_MAX || placement.name != last_found_name) {
        const auto target = cell_index_by_name.find(placement.name);
        if (target != cell_index_by_name.end()) {
            last_found_name = placement.name;
            last_found_cell = target->second;
        } else {
            last_found_cell = SIZE_MAX;
        }
    }
    const size_t target = last_found_cell;
    const bool read_before = target != SIZE_MAX;
    std::vector<std::shared_ptr<Reference>>& references = cell.component->references;
    std::shared_ptr<Component> placed;
    if (read_before) {
        placed = cells[target].component;
        if (cell.placed_cells.empty() || cell.placed_cells.back() != target) {
            if (placed_by.size() <= target) placed_by.resize(cells.size(), 0);
            if (placed_by[target] != placement.cell + 1) {
                placed_by[target] = placement.cell + 1;
                cell.placed_cells.push_back(target);
            }
        }
    } else {
        const uint32_t name = placement_name_index(placement.name);
        if (name != last_forward_name) {
            const std::string& text = placement_names[name];
            auto [waiting, made] = forward_components.try_emplace(text);
            if (made) waiting->second = std::make_shared<Component>(text, technology);
            last_forward = waiting->second;
            last_forward_name = name;
            if (forward_placeholders.size() <= name) {
                forward_placeholders.resize(placement_names.size(), nullptr);
                forward_named_by.resize(placement_names.size(), 0);
            }
            forward_placeholders[name] = last_forward.get();
        }
        if (forward_named_by[name] != placement.cell + 1) {
            forward_named_by[name] = placement.cell + 1;
            cell.forward_names.push_back(name);
        }
        placed = last_forward;
    }
    auto reference = std::make_shared<Reference>(std::move(placed), position, placement.rotation,
                                                 placement.magnification, placement.x_reflection,
                                                 Repetition{1, 1, Point{0, 0}});
    if (placement.properties) reference->set_properties(Properties::clone(*placement.properties));
    references.push_back(std::move(reference));
    return true;
}

uint32_t CompactZelkBuilder::placement_name_index(std::string& name) {
    // Placements of one cell tend to come together.
    if (!placement_names.empty() && placement_names.back() == name)
        return static_cast<uint32_t>(placement_names.size() - 1);
    auto [it, made] = placement_name_indices.try_emplace(name, static_cast<uint32_t>(placement_names.size()));
    if (made) placement_names.push_back(std::move(name));
    return it->second;
}

bool CompactZelkBuilder::add_shape_origin(uint64_t cell_index, ShapeKey&& key, Point origin) {
    CellRecord& cell = cells[cell_index];
    size_t g = cell.last_group;
    const ShapeKey* previous = g < groups.size() ? std::get_if<ShapeKey>(&groups[g].key) : nullptr;
    const bool fast = !key.properties && previous != nullptr && !previous->properties &&
                      previous->is_rectangle == key.is_rectangle && previous->is_circle == key.is_circle &&
                      previous->layer == key.layer && previous->contour == key.contour && previous->path == key.path;
    if (!fast) {
        auto [it, made] = cell.group_index_by_key.try_emplace(encode_shape_key(key), groups.size());
        g = it->second;
        if (made) {
            groups.push_back(CompactionGroup{std::move(key), {}});
            group_origin_counts.push_back(0);
            cell.group_indices.push_back(g);
        }
    }
    cell.last_group = g;
    return add_origin(g, origin[0], origin[1]);
}

bool CompactZelkBuilder::add_origin(uint64_t g, int64_t x, int64_t y) {
    ++group_origin_counts[g];
    if (!spill_file) {
        if (buffered_origin_bytes + 16 <= origin_budget_bytes) {
            groups[g].origins.push_back(Point{x, y});
            buffered_origin_bytes += 16;
            return true;
        }
        if (!start_spilling()) return false;
    }
    if (!write_record(spill_file.get(), SpillRecord{g, x, y})) {
        errors->error("Unable to write compact-layout spill file");
        return false;
    }
    ++spill_record_count;
    return true;
}

void add_placement_reference(const PlacementRecord& placement, Component& parent, std::shared_ptr<Component> target,
                             int64_t x, int64_t y, uint32_t columns, uint32_t rows, int64_t spacing_x,
                             int64_t spacing_y) {
    auto reference = std::make_shared<Reference>(std::move(target), Point{x, y}, placement.rotation,
                                                 placement.magnification, placement.x_reflection,
                                                 Repetition{columns, rows, Point{spacing_x, spacing_y}});
    if (placement.properties) reference->set_properties(Properties::clone(*placement.properties));
    parent.references.push_back(std::move(reference));
}

void CompactZelkBuilder::add_group_reference(uint64_t cell, const PlacementKey& key,
                                             const std::shared_ptr<Component>& placed, const Lattice& lattice) {
    auto reference = std::make_shared<Reference>(
        placed, Point{lattice.x, lattice.y}, key.rotation, key.magnification, key.x_reflection,
        Repetition{lattice.columns, lattice.rows, Point{lattice.spacing_x, lattice.spacing_y}});
    if (key.properties) reference->set_properties(Properties::clone(*key.properties));
    cells[cell].component->references.push_back(std::move(reference));
}

}  // namespace zelk::layout
