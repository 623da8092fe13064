/*
 * Splits a set of origins into regular lattices, which go to a sink, and a file of the origins
 * that fit none. Sorted origins are first joined into evenly spaced runs along one axis, then
 * equal runs on evenly spaced lines are stacked into lattices. The origins used by lattices are
 * recorded in a coverage file, which is finally subtracted from the sorted input. Records are
 * streamed through temporary files, so each stage depends on the sort order and the record count
 * passed on by the one before.
 */
#include "layout/CompactionPass.hpp"

#include "layout/BuilderSupport.hpp"
#include "layout/ExternalSort.hpp"

namespace zelk::layout {

// The input must hold at least count records; with input_sorted set, they must already be grouped
// by line and ascending along the run axis. On failure the function returns false with leftovers
// empty and a count of 0, but the sink may already have received lattices.
bool compact_origin_pass(std::FILE* input, uint64_t count, bool along_y, bool input_sorted, const LatticeSink& sink,
                         SpillFile& leftovers, uint64_t& leftover_count, ErrorHandler& errors,
                         const std::string& temp_dir) {
    // Released before anything is read, so input must not be the file that leftovers owns.
    leftovers.reset();
    leftover_count = 0;
    // Position along the run axis and across it.
    auto along = [along_y](const OriginRecord& r) { return along_y ? r.y : r.x; };
    auto across = [along_y](const OriginRecord& r) { return along_y ? r.x : r.y; };

    // Owns the sorted copy for the whole function, because origins is only a plain pointer into it
    // and is read again during the subtraction.
    SpillFile sorted_input;
    std::FILE* origins = input;
    if (!input_sorted) {
        sorted_input = sort_origin_records(input, count, along_y, "compact origin sort", temp_dir, errors);
        if (!sorted_input) return false;
        origins = sorted_input.get();
    } else if (!rewind_spill_file(origins)) {
        errors.error("unable to rewind sorted compact origins");
        return false;
    }

    SpillFile row_runs = make_spill_file(temp_dir);
    if (!row_runs) {
        errors.error("unable to create compact row-run file");
        return false;
    }
    uint64_t run_count = 0;
    // A count of 0 means no run is open, so the first origin always starts one and last is not
    // consulted before it is set.
    RowRunRecord run{0, 0, 0, 0};
    auto close_run = [&] {
        // A lone origin is no run. It is dropped here without being covered, and so ends up in the
        // leftovers.
        if (run.count < 2) return true;
        if (!write_record(row_runs.get(), run)) {
            errors.error("unable to write compact row run");
            return false;
        }
        ++run_count;
        return true;
    };
    int64_t last = 0;
    for (uint64_t k = 0; k < count; ++k) {
        OriginRecord origin;
        if (!read_record(origins, origin)) {
            errors.error("unable to read sorted compact origins");
            return false;
        }
        int64_t distance = 0;
        // The second origin fixes the step and later ones must repeat it. Positions 0, 10, 20, 50,
        // 60 on one line give a run of three with step 10 and a run of two starting at 50. A
        // repeated position has no positive distance, so it starts a new run.
        if (run.count > 0 && across(origin) == run.line &&
            checked_positive_difference(along(origin), last, distance) && (run.count == 1 || distance == run.step)) {
            run.step = distance;
            ++run.count;
        } else {
            if (!close_run()) return false;
            run = RowRunRecord{along(origin), across(origin), 0, 1};
        }
        last = along(origin);
    }
    // The loop closes a run only when the next one begins, so the last is still open here.
    if (!close_run()) return false;

    SpillFile coverage = make_spill_file(temp_dir);
    if (!coverage) {
        errors.error("unable to create compact coverage file");
        return false;
    }
    uint64_t covered = 0;
    if (run_count > 0) {
        SpillFile sorted_runs = sort_row_run_records(row_runs.get(), run_count, temp_dir, errors);
        row_runs.reset();
        if (!sorted_runs) return false;
        RowRunRecord first{}, previous{};
        uint64_t rows = 0;
        int64_t pitch = 0;
        for (uint64_t k = 0; k < run_count; ++k) {
            RowRunRecord next;
            if (!read_record(sorted_runs.get(), next)) {
                errors.error("unable to read sorted compact row runs");
                return false;
            }
            int64_t distance = 0;
            if (rows > 0 && next.start == first.start && next.count == first.count && next.step == first.step &&
                checked_positive_difference(next.line, previous.line, distance) && (rows == 1 || distance == pitch)) {
                pitch = distance;
                ++rows;
            } else {
                if (rows > 0 &&
                    !write_lattice_origins(first, rows, pitch, along_y, sink, coverage.get(), covered, errors))
                    return false;
                first = next;
                rows = 1;
                // A pitch of 0 stands for a single row, whose spacing is still open; such a row is
                // passed on as well.
                pitch = 0;
            }
            previous = next;
        }
        if (rows > 0 && !write_lattice_origins(first, rows, pitch, along_y, sink, coverage.get(), covered, errors))
            return false;
    }
    // Matters when there were no runs; otherwise the file was already released after sorting.
    row_runs.reset();

    SpillFile result = make_spill_file(temp_dir);
    if (!result) {
        errors.error("unable to create compact leftover file");
        return false;
    }
    uint64_t kept = 0;
    // Nothing was covered, so every origin is a leftover and the subtraction can be skipped.
    if (covered == 0) {
        if (std::fseek(origins, 0, SEEK_SET) != 0) {
            errors.error("unable to rewind sorted compact origins");
            return false;
        }
        if (!copy_spill_origins(origins, count, result.get(), errors, "compact leftovers")) return false;
        kept = count;
    } else {
        // Coverage was written lattice by lattice. It needs the same order as the origins for the
        // single forward merge below.
        SpillFile sorted_coverage =
            sort_origin_records(coverage.get(), covered, along_y, "compact coverage sort", temp_dir, errors);
        if (!sorted_coverage) return false;
        if (!rewind_spill_file(origins)) {
            errors.error("unable to rewind sorted compact origins");
            return false;
        }
        OriginRecord cover;
        // Returns 1 when cover holds a new record, 0 at the end of the file and -1 on a read
        // error.
        auto next_cover = [&] {
            if (read_record(sorted_coverage.get(), cover)) return 1;
            if (std::ferror(sorted_coverage.get())) {
                errors.error("unable to read compact coverage");
                return -1;
            }
            return 0;
        };
        int has_cover = next_cover();
        if (has_cover < 0) return false;
        for (uint64_t k = 0; k < count; ++k) {
            OriginRecord origin;
            if (!read_record(origins, origin)) {
                errors.error("unable to read compact origins during coverage subtraction");
                return false;
            }
            // Each coverage record cancels one origin, so duplicates survive: origins 0, 0, 10 on
            // one line with coverage 0, 10 leave one 0.
            if (has_cover == 1 && origin.x == cover.x && origin.y == cover.y) {
                has_cover = next_cover();
                if (has_cover < 0) return false;
                continue;
            }
            if (!write_record(result.get(), origin)) {
                errors.error("compact leftovers: unable to write temporary origin");
                return false;
            }
            ++kept;
        }
        // An unmatched coverage record means the two files disagree in content or order, so the
        // leftovers cannot be relied on.
        if (has_cover == 1) {
            errors.error("compact coverage exceeds the source origin count");
            return false;
        }
    }
    coverage.reset();
    if (!rewind_spill_file(result.get())) {
        errors.error("unable to rewind compact leftovers");
        return false;
    }
    // The outputs are set only after every step has succeeded. The leftovers keep the sorted order
    // and the file is already rewound for reading.
    leftovers = std::move(result);
    leftover_count = kept;
    return true;
}

}  // namespace zelk::layout
