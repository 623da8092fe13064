#include <algorithm>
#include <cerrno>
#include <cstring>

#include "layout/CompactZelkBuilder.hpp"
#include "layout/CompactionPass.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/ExternalSort.hpp"

namespace zelk::layout {

namespace {

// Instance (i, j) of a kept lattice; in range, as its maker checked.
OriginRecord lattice_instance(const OriginLattice& lattice, uint32_t i, uint32_t j) {
    return OriginRecord{
        static_cast<int64_t>(lattice.origin[0] + __int128{i} * lattice.column_step[0] +
                             __int128{j} * lattice.row_step[0]),
        static_cast<int64_t>(lattice.origin[1] + __int128{i} * lattice.column_step[1] +
                             __int128{j} * lattice.row_step[1])};
}

// Writes the instances of `lattice` but its first. The pass sorts them by
// (y, x); a lattice along the axes goes in that order, so that the sort
// merges whole lattices.
bool write_lattice_instances(const OriginLattice& lattice, std::FILE* file) {
    auto write = [&](uint32_t i, uint32_t j) {
        return (i == 0 && j == 0) || write_record(file, lattice_instance(lattice, i, j));
    };
    const bool columns_along_x = lattice.column_step[1] == 0 && lattice.row_step[0] == 0;
    const bool columns_along_y = lattice.column_step[0] == 0 && lattice.row_step[1] == 0;
    if (!columns_along_x && !columns_along_y) {
        for (uint32_t i = 0; i < lattice.columns; ++i)
            for (uint32_t j = 0; j < lattice.rows; ++j)
                if (!write(i, j)) return false;
        return true;
    }
    // Index k of `count` steps by k (or backwards when the step is negative).
    auto index = [](uint32_t k, uint32_t count, int64_t step) { return step < 0 ? count - 1 - k : k; };
    if (columns_along_x) {
        for (uint32_t b = 0; b < lattice.rows; ++b)
            for (uint32_t a = 0; a < lattice.columns; ++a)
                if (!write(index(a, lattice.columns, lattice.column_step[0]), index(b, lattice.rows, lattice.row_step[1])))
                    return false;
        return true;
    }
    for (uint32_t b = 0; b < lattice.columns; ++b)
        for (uint32_t a = 0; a < lattice.rows; ++a)
            if (!write(index(b, lattice.columns, lattice.column_step[1]), index(a, lattice.rows, lattice.row_step[0])))
                return false;
    return true;
}

// What the two compaction passes make of a group holding exactly the
// instances of `lattice`, when that is the one lattice `found` without
// leftovers: instances on an axis-parallel grid, each direction either of at
// least two instances, or of one with at least four along the other.
bool whole_lattice(const OriginLattice& lattice, Lattice& found) {
    // The generators along x and y, whichever order the lattice has them in.
    uint64_t along[2] = {1, 1};
    int64_t step[2] = {0, 0};
    auto take = [&](const Point& generator, uint32_t count) {
        if (count == 1) return true;
        const int axis = generator[1] == 0 ? 0 : generator[0] == 0 ? 1 : -1;
        if (axis < 0 || generator[axis] == 0 || along[axis] != 1) return false;
        along[axis] = count;
        step[axis] = generator[axis];
        return true;
    };
    if (!take(lattice.column_step, lattice.columns) || !take(lattice.row_step, lattice.rows)) return false;
    Point low = lattice.origin;
    for (int axis = 0; axis < 2; ++axis) {
        const __int128 span = __int128{step[axis]} * static_cast<int64_t>(along[axis] - 1);
        if (span < 0) low[axis] = static_cast<int64_t>(low[axis] + span);
        if (step[axis] == std::numeric_limits<int64_t>::min()) return false;
        step[axis] = step[axis] < 0 ? -step[axis] : step[axis];
    }
    const auto columns = static_cast<uint32_t>(along[0]), rows = static_cast<uint32_t>(along[1]);
    if (columns >= 2 && rows >= 2)
        found = Lattice{low[0], low[1], columns, rows, step[0], step[1]};
    else if (columns >= 4)
        found = Lattice{low[0], low[1], columns, 1, step[0], 0};
    else if (rows >= 4)
        found = Lattice{low[0], low[1], 1, rows, 0, step[1]};
    else
        return false;
    return lattice_span_fits(found.columns, found.rows, found.spacing_x, found.spacing_y);
}

}  // namespace

bool CompactZelkBuilder::start_spilling() {
    spill_file = make_spill_file(temp_dir);
    if (!spill_file) {
        errors->error(std::string("Unable to create compact-layout spill file: ") + std::strerror(errno));
        return false;
    }
    for (size_t index = 0; index < groups.size(); ++index) {
        for (const Point& p : groups[index].origins) {
            if (!write_record(spill_file.get(), SpillRecord{index, p[0], p[1]})) {
                errors->error("Unable to write compact-layout spill file");
                return false;
            }
            ++spill_record_count;
        }
        std::vector<Point>().swap(groups[index].origins);
    }
    buffered_origin_bytes = 0;
    return true;
}

bool CompactZelkBuilder::add_origin_lattice(const OriginLattice& lattice) {
    const uint64_t count = lattice.count();
    // Small lattices are not worth keeping (and keep every kept one's group
    // above the few origins that skip the passes).
    constexpr uint64_t smallest_kept = 64;
    if (count < smallest_kept || (!spill_file && count <= (origin_budget_bytes - buffered_origin_bytes) / 16)) {
        // As the instances would have come one by one.
        for (uint32_t i = 0; i < lattice.columns; ++i)
            for (uint32_t j = 0; j < lattice.rows; ++j) {
                if (i == 0 && j == 0) continue;
                const OriginRecord o = lattice_instance(lattice, i, j);
                if (!add_origin(lattice.group, o.x, o.y)) return false;
            }
        return true;
    }
    // The spilled compaction depends only on which origins a group holds,
    // not on their order, so the lattice needs no records of its own.
    if (!spill_file && !start_spilling()) return false;
    group_origin_counts[lattice.group] += count;
    origin_lattices.push_back(lattice);
    return true;
}

bool CompactZelkBuilder::finish_spilled_compaction(const CellSelection& selected) {
    SpillFile sorted = sort_spill_records(spill_file.get(), spill_record_count, group_representative, temp_dir, *errors);
    spill_file.reset();
    if (!sorted) return false;
    // Kept lattices in the order of the groups they joined.
    std::stable_sort(origin_lattices.begin(), origin_lattices.end(),
                     [&](const OriginLattice& a, const OriginLattice& b) {
                         return representative(a.group) < representative(b.group);
                     });
    auto next_lattice = origin_lattices.begin();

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
        const auto lattices_begin = next_lattice;
        uint64_t lattice_count = 0;
        for (; next_lattice != origin_lattices.end() && representative(next_lattice->group) == g; ++next_lattice)
            lattice_count += next_lattice->count();
        const uint64_t records = n - lattice_count;

        // Records of groups that are not built are read and checked only.
        auto skip_group = [&] {
            for (uint64_t k = 0; k < records; ++k) {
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

        auto enter_cell = [&] {
            if (c == current_cell) return true;
            if (current_cell != no_cell && !flush_composite_lattices(current_cell, collection)) return false;
            current_cell = c;
            return true;
        };

        // A shape group of one lattice whole (its first instance the one
        // record) needs no passes: they would find the lattice itself.
        SpillRecord first_record{};
        uint64_t records_read = 0;
        if (next_lattice - lattices_begin == 1 && records == 1 && placement_key == nullptr) {
            if (!read_record(sorted.get(), first_record) || representative(first_record.group) != g) {
                errors->error("invalid compact spill group ordering");
                return false;
            }
            records_read = 1;
            Lattice found;
            if (first_record.x == lattices_begin->origin[0] && first_record.y == lattices_begin->origin[1] &&
                whole_lattice(*lattices_begin, found)) {
                if (!enter_cell() || !add_composite_lattice(c, g, found, collection)) return false;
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
        for (uint64_t k = 0; k < records; ++k) {
            SpillRecord record = first_record;
            if (k >= records_read && (!read_record(sorted.get(), record) || representative(record.group) != g)) {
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
        for (auto lattice = lattices_begin; lattice != next_lattice; ++lattice) {
            ordered = false;
            if (!write_lattice_instances(*lattice, group_file.get())) {
                errors->error("compact group: unable to write temporary origin");
                return false;
            }
        }

        if (!enter_cell()) return false;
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
