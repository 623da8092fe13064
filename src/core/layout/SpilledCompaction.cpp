#include "layout/CompactZelkBuilder.hpp"
#include "layout/CompactionPass.hpp"
#include "layout/ExternalSort.hpp"

namespace zelk::layout {

bool CompactZelkBuilder::finish_spilled_compaction(const CellSelection& selected) {
    SpillFile sorted = sort_spill_records(spill_file.get(), spill_record_count, group_representative, temp_dir, *errors);
    spill_file.reset();
    if (!sorted) return false;

    const uint64_t no_cell = cells.size();
    std::vector<uint64_t> group_cell(groups.size(), no_cell);
    for (uint64_t c = 0; c < cells.size(); ++c)
        for (size_t g : cells[c].group_indices) group_cell[g] = c;

    CompositeCollection collection;
    uint64_t current_cell = no_cell;
    for (uint64_t g = 0; g < groups.size(); ++g) {
        const uint64_t n = group_origin_counts[g];
        const uint64_t c = group_cell[g];
        const auto* placement_key = std::get_if<PlacementKey>(&groups[g].key);

        // Records of groups that are not built are read and checked only.
        auto skip_group = [&] {
            for (uint64_t k = 0; k < n; ++k) {
                SpillRecord record;
                if (!read_record(sorted.get(), record) || representative(record.group) != g) {
                    errors->error("invalid compact spill group ordering");
                    return false;
                }
            }
            return true;
        };
        if (c == no_cell || !selected.contains(c)) {
            if (!skip_group()) return false;
            continue;
        }
        std::shared_ptr<Component> placed;
        if (placement_key != nullptr) {
            placed = find_placed_cell(placement_key->name, selected);
            if (!placed) {
                if (!skip_group()) return false;
                continue;
            }
        }

        SpillFile group_file = make_spill_file(temp_dir);
        if (!group_file) {
            errors->error("unable to create compact group file");
            return false;
        }
        bool ordered = true;
        int64_t previous_x = 0, previous_y = 0;
        for (uint64_t k = 0; k < n; ++k) {
            SpillRecord record;
            if (!read_record(sorted.get(), record) || representative(record.group) != g) {
                errors->error("invalid compact spill group ordering");
                return false;
            }
            OriginRecord origin{record.x, record.y};
            if (placement_key != nullptr && (!scale_coordinate(origin.x, origin.x, "GDSII SREF coordinate") ||
                                             !scale_coordinate(origin.y, origin.y, "GDSII SREF coordinate")))
                return false;
            if (k > 0 && (origin.y < previous_y || (origin.y == previous_y && origin.x < previous_x))) ordered = false;
            previous_x = origin.x;
            previous_y = origin.y;
            if (!write_record(group_file.get(), origin)) {
                errors->error("compact group: unable to write temporary origin");
                return false;
            }
        }

        if (c != current_cell) {
            if (current_cell != no_cell && !flush_composite_lattices(current_cell, collection)) return false;
            current_cell = c;
        }
        if (!rewind_spill_file(group_file.get())) {
            errors->error("unable to rewind compact group file");
            return false;
        }

        if (n <= 3) {
            for (uint64_t k = 0; k < n; ++k) {
                OriginRecord origin;
                if (!read_record(group_file.get(), origin)) {
                    errors->error("unable to read compact group");
                    return false;
                }
                if (!emit_leftover_origin(c, g, placed, origin.x, origin.y)) return false;
            }
            continue;
        }

        LatticeSink sink;
        if (placement_key != nullptr)
            sink = [&](const Lattice& lattice) {
                add_group_reference(c, *placement_key, placed, lattice);
                return true;
            };
        else
            sink = [&](const Lattice& lattice) { return add_composite_lattice(c, g, lattice, collection); };

        SpillFile rows_left, columns_left;
        uint64_t rows_left_count = 0, columns_left_count = 0;
        if (!compact_origin_pass(group_file.get(), n, false, ordered, sink, rows_left, rows_left_count, *errors,
                                 temp_dir))
            return false;
        group_file.reset();
        if (!compact_origin_pass(rows_left.get(), rows_left_count, true, false, sink, columns_left,
                                 columns_left_count, *errors, temp_dir))
            return false;
        rows_left.reset();
        for (uint64_t k = 0; k < columns_left_count; ++k) {
            OriginRecord origin;
            if (!read_record(columns_left.get(), origin)) {
                errors->error("unable to read compact leftovers");
                return false;
            }
            if (!emit_leftover_origin(c, g, placed, origin.x, origin.y)) return false;
        }
    }
    sorted.reset();
    return current_cell == no_cell || flush_composite_lattices(current_cell, collection);
}

}  // namespace zelk::layout
