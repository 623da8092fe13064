/*
 * Gathers the origins of each compaction group into regular lattices and emits the others one by
 * one. finish_compaction walks the selected cells and their groups, runs find_lattices along x and
 * then along y, and passes lattices and leftovers on as references or shapes; a shared mask of
 * used origins keeps one from being emitted twice. write_lattice_origins applies the same size
 * rule to a run record repeated over rows, and logs the origins it covers to a file. With a spill
 * file, finish_spilled_compaction takes over the whole job.
 */
#include <algorithm>
#include <limits>

#include "layout/BuilderSupport.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/CompactionPass.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/LayoutShapes.hpp"

namespace zelk::layout {

namespace {

// Two or more equally spaced origins on one line: `start` is the first position along the run
// axis, `line` the fixed position across it, and `members` holds indices into the origins.
struct RowRun {
    int64_t start;
    int64_t line;
    int64_t step;
    std::vector<uint32_t> members;
};

// One detection pass over the unused origins: runs of constant positive step
// along the run axis, stacked where equal runs lie on equally spaced lines.
// Accepted lattices are appended and their members marked used.
void find_lattices(const std::vector<Point>& origins, std::vector<bool>& used, std::vector<Lattice>& lattices,
                   bool along_y) {
    const int a = along_y ? 1 : 0;  // run axis
    const int b = 1 - a;            // line axis
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < origins.size(); ++i)
        if (!used[i]) order.push_back(i);
    // Brings origins of one line together, in rising order along the run axis, so that a run is a
    // stretch of neighbours.
    std::sort(order.begin(), order.end(), [&](uint32_t p, uint32_t q) {
        if (origins[p][b] != origins[q][b]) return origins[p][b] < origins[q][b];
        return origins[p][a] < origins[q][a];
    });

    std::vector<RowRun> runs;
    for (size_t line_start = 0; line_start < order.size();) {
        size_t line_end = line_start + 1;
        while (line_end < order.size() && origins[order[line_end]][b] == origins[order[line_start]][b]) ++line_end;
        for (size_t s = line_start; s + 1 < line_end;) {
            int64_t step;
            // A duplicate origin gives no positive step; the first of the two stays out of this
            // pass's runs and the search goes on from the second.
            if (!checked_positive_difference(origins[order[s + 1]][a], origins[order[s]][a], step)) {
                ++s;
                continue;
            }
            // The first two origins set the step, so checking starts at the third. The 128-bit
            // difference cannot overflow for far apart coordinates.
            size_t e = s + 2;
            while (e < line_end && __int128{origins[order[e]][a]} - origins[order[e - 1]][a] == step) ++e;
            runs.push_back(RowRun{origins[order[s]][a], origins[order[s]][b], step,
                                  std::vector<uint32_t>(order.begin() + s, order.begin() + e)});
            // The next run starts after this one, so runs share no member: positions 0, 10, 20,
            // 25, 30 give the runs 0, 10, 20 and 25, 30.
            s = e;
        }
        line_start = line_end;
    }

    // Puts runs that differ only in their line side by side, by rising line, since the stacking
    // below compares neighbours only.
    std::sort(runs.begin(), runs.end(), [](const RowRun& p, const RowRun& q) {
        if (p.start != q.start) return p.start < q.start;
        if (p.members.size() != q.members.size()) return p.members.size() < q.members.size();
        if (p.step != q.step) return p.step < q.step;
        return p.line < q.line;
    });
    auto equal_runs = [](const RowRun& p, const RowRun& q) {
        return p.start == q.start && p.members.size() == q.members.size() && p.step == q.step;
    };

    for (size_t r = 0; r < runs.size();) {
        size_t end = r + 1;
        int64_t pitch = 0;
        if (end < runs.size() && equal_runs(runs[r], runs[end]) &&
            checked_positive_difference(runs[end].line, runs[r].line, pitch)) {
            ++end;
            while (end < runs.size() && equal_runs(runs[r], runs[end]) &&
                   __int128{runs[end].line} - runs[end - 1].line == pitch)
                ++end;
        }
        const uint64_t n = runs[r].members.size();
        const uint64_t m = end - r;
        // A lattice needs at least four origins: 2 by 2 passes, as does a single run of four with
        // pitch 0, while a single run of three stays unused.
        if (n * m > 3) {
            Lattice lattice;
            if (!along_y) {
                lattice = Lattice{runs[r].start, runs[r].line, static_cast<uint32_t>(n), static_cast<uint32_t>(m),
                                  runs[r].step, pitch};
            } else {
                // The runs go along y here, so their length becomes the row count and the stack
                // height the column count, and step and pitch change places.
                lattice = Lattice{runs[r].line, runs[r].start, static_cast<uint32_t>(m), static_cast<uint32_t>(n),
                                  pitch, runs[r].step};
            }
            // When the span does not fit, the members stay unmarked, so they are still emitted, by
            // the second pass or singly.
            if (lattice_span_fits(lattice.columns, lattice.rows, lattice.spacing_x, lattice.spacing_y)) {
                lattices.push_back(lattice);
                for (size_t k = r; k < end; ++k)
                    for (uint32_t member : runs[k].members) used[member] = true;
            }
        }
        r = end;
    }
}

}  // namespace

bool CompactZelkBuilder::finish_compaction(const CellSelection& selected) {
    if (spill_file) return finish_spilled_compaction(selected);
    std::vector<Lattice> lattices;
    std::vector<bool> used;
    // Cells in index order, so that composite name suffixes follow the file.
    for (uint64_t c = 0; c < cells.size(); ++c) {
        if (!selected.contains(c)) continue;
        CompositeCollection collection;
        for (size_t g : cells[c].group_indices) {
            CompactionGroup& group = groups[g];
            std::shared_ptr<Component> placed;
            if (const auto* key = std::get_if<PlacementKey>(&group.key)) {
                placed = find_placed_cell(key->name, selected);
                if (!placed) {
                    // Swapping with an empty vector gives the memory back, which clear() would
                    // not.
                    std::vector<Point>().swap(group.origins);
                    continue;
                }
                // Scaled in place before the search, so that lattice steps and leftover positions
                // both come out in scaled units.
                for (Point& p : group.origins)
                    if (!scale_coordinate(p[0], p[0], "GDSII SREF coordinate") ||
                        !scale_coordinate(p[1], p[1], "GDSII SREF coordinate"))
                        return false;
            }
            const std::vector<Point>& origins = group.origins;
            if (origins.empty()) continue;
            lattices.clear();
            used.assign(origins.size(), false);
            if (origins.size() >= 4) {
                find_lattices(origins, used, lattices, false);
                // Sees only what the first pass left. A single column of five origins has one per
                // line along x and thus no run there, but is one run along y.
                find_lattices(origins, used, lattices, true);
            }
            for (const Lattice& lattice : lattices) {
                if (const auto* key = std::get_if<PlacementKey>(&group.key))
                    add_group_reference(c, *key, placed, lattice);
                else if (!add_composite_lattice(c, g, lattice, collection))
                    return false;
            }
            for (size_t i = 0; i < origins.size(); ++i)
                if (!used[i] && !emit_leftover_origin(c, g, placed, origins[i][0], origins[i][1])) return false;
            std::vector<Point>().swap(group.origins);
        }
        // Composite lattices are collected over the groups of the cell, so this has to wait until
        // the last group is through.
        if (!flush_composite_lattices(c, collection)) return false;
    }
    return true;
}

// Emits one origin that no lattice took: a placement as a 1 by 1 lattice without spacing, a shape
// as a structure of its own. `placed` matters for placements only and is null for other groups.
bool CompactZelkBuilder::emit_leftover_origin(uint64_t cell, uint64_t group, const std::shared_ptr<Component>& placed,
                                              int64_t x, int64_t y) {
    const CompactionGroup& g = groups[group];
    if (const auto* key = std::get_if<PlacementKey>(&g.key)) {
        add_group_reference(cell, *key, placed, Lattice{x, y, 1, 1, 0, 0});
        return true;
    }
    if (const auto* shape = std::get_if<ShapeKey>(&g.key)) {
        std::shared_ptr<Structure> structure;
        // Grouped contours and their origins were snapped when they arrived,
        // and grouped copies moved by whole grid steps.
        if (!shape_to_structure(*shape, x, y, structure, true, settings.grid > 0 ? settings.grid : 1, *errors, true))
            return false;
        cells[cell].component->structures[shape->layer].push_back(std::move(structure));
        return true;
    }
    errors->error("invalid compact origin group");
    return false;
}

// Returns true both when a lattice was emitted and when the run is too small or its span does not
// fit; in the latter cases `covered` is unchanged and the origins remain to be emitted. False
// means a reported error or a refusing sink.
bool write_lattice_origins(const RowRunRecord& run, uint64_t rows, int64_t pitch, bool along_y,
                           const LatticeSink& sink, std::FILE* coverage, uint64_t& covered, ErrorHandler& errors) {
    const uint64_t n = run.count;
    const uint64_t m = rows;
    // (m + 3) / m is 4 / m rounded up, so this tests n * m < 4 without a product that could
    // overflow. For m = 3 it is 2: one origin per row is too few, two are enough. The zero test
    // must come first, as m divides.
    if (m == 0 || n < (m + 3) / m) return true;
    // The casts below would cut off larger counts without notice.
    if (n >> 32 != 0 || m >> 32 != 0) {
        errors.error("compact lattice dimensions exceed uint32 range");
        return false;
    }
    const Lattice lattice = along_y ? Lattice{run.line, run.start, static_cast<uint32_t>(m), static_cast<uint32_t>(n),
                                              pitch, run.step}
                                    : Lattice{run.start, run.line, static_cast<uint32_t>(n), static_cast<uint32_t>(m),
                                              run.step, pitch};
    if (!lattice_span_fits(lattice.columns, lattice.rows, lattice.spacing_x, lattice.spacing_y)) return true;
    if (!sink(lattice)) return false;
    constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
    constexpr __int128 highest = std::numeric_limits<int64_t>::max();
    for (uint64_t i = 0; i < m; ++i) {
        for (uint64_t j = 0; j < n; ++j) {
            // Computed in 128 bits, so that a position beyond int64_t is found by the range test
            // instead of wrapping.
            const __int128 along = run.start + __int128{run.step} * j;
            const __int128 across = run.line + __int128{pitch} * i;
            if (along < lowest || along > highest || across < lowest || across > highest) {
                errors.error("compact lattice coordinate exceeds range");
                return false;
            }
            const OriginRecord record = along_y
                                            ? OriginRecord{static_cast<int64_t>(across), static_cast<int64_t>(along)}
                                            : OriginRecord{static_cast<int64_t>(along), static_cast<int64_t>(across)};
            if (!write_record(coverage, record)) {
                errors.error("compact lattice: unable to write temporary origin");
                return false;
            }
            // Counted after a successful write, so it matches the records in the file.
            ++covered;
        }
    }
    return true;
}

}  // namespace zelk::layout
