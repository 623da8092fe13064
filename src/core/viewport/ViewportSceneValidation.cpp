// Scenes read from a sidecar: record accessors over the mapping and the
// lazy per-chunk validation behind them.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "object/ParallelWork.hpp"
#include "viewport/ViewportSidecarFormat.hpp"
#include "viewport/ViewportSidecarMapping.hpp"

namespace zelk {

using namespace sidecar;

namespace {

// A chunk starts as unchecked, one thread moves it to checking, and that thread ends it as valid
// or failed. Nothing leaves an end state, so a chunk is hashed and checked at most once.
constexpr uint8_t unchecked = 0, checking = 1, valid = 2, failed = 3;
// Indexed by table number: 0 coordinates, 1 ring ends, 2 mesh vertices, 3 triangles, 4 edges.
// flat_range, tables_.flat, tables_.totals, tables_.stored and implicit_entries are indexed by the
// same numbers, so a change of order has to reach them all.
constexpr uint32_t flat_kinds[5] = {sidecar::coordinates, sidecar::ring_ends, sidecar::mesh_vertices, sidecar::triangles, sidecar::edges};

ViewportRange flat_range(const ViewportGeometry& record, int table) {
    switch (table) {
        case 0: return record.coordinate_range;
        case 1: return record.ring_range;
        case 2: return record.mesh_vertex_range;
        case 3: return record.triangle_range;
        default: return record.edge_range;
    }
}

// The first index in [0, n) whose `end(i)` exceeds `value`, or n.
template <typename End>
uint64_t first_ending_after(uint64_t n, uint64_t value, End&& end) {
    // The search needs end(i) to be non-decreasing. An index with an empty range is passed over:
    // with ends 4, 4, 9 and value 4, the result is 2, the first index whose end is above 4.
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (end(mid) > value)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// A regular array corner in extended precision, rounded into int64.
bool corner_fits(const ViewportPlacement& p, uint32_t c, uint32_t r) {
    const long double x = (static_cast<long double>(p.base_point[0]) + c * static_cast<long double>(p.column_vector[0])) +
                          r * static_cast<long double>(p.row_vector[0]);
    const long double y = (static_cast<long double>(p.base_point[1]) + c * static_cast<long double>(p.column_vector[1])) +
                          r * static_cast<long double>(p.row_vector[1]);
    for (long double v : {x, y}) {
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // rejected along with infinity.
        if (!(std::fabs(v) <= std::numeric_limits<long double>::max())) return false;
        const long double rounded = std::roundl(v);
        if (rounded < -9223372036854775808.0L || rounded > 9223372036854775807.0L) return false;
    }
    return true;
}

}  // namespace

// The members are assigned without a lock, so this has to finish before other threads use the
// scene. Holding the shared mapping keeps the file bytes alive for as long as the scene reads
// them.
void ViewportScene::attach_sidecar(std::shared_ptr<ViewportSidecarMapping> mapping,
                                   std::shared_ptr<ViewportSceneValidation> validation, const MappedTables& tables) {
    mapping_ = std::move(mapping);
    validation_ = std::move(validation);
    tables_ = tables;
    mapped_ = true;
}

// Gate in front of reads of mapped records. It finds the chunk holding the record, and the first
// caller checks the whole chunk while later callers wait for the verdict or reuse it. A failure in
// one chunk sets failed_ for the whole scene, not just for the record asked for.
bool ViewportScene::validate_chunk(uint32_t kind, uint32_t part, uint64_t index) const {
    if (!validation_) return true;
    for (;;) {
        if (!ok()) return false;
        if (kind < 1 || kind > 16) return false;
        uint64_t table_index = index;
        // Both parts of the pick grids share one list and one numbering: bucket heads come first,
        // entries follow. With 100 heads, entry 5 is looked up as record 105.
        if (kind == sidecar::pick_grids && part == 2 && __builtin_add_overflow(index, tables_.bucket_head_count, &table_index)) {
            mark_failed();
            return false;
        }
        const std::vector<SidecarChunk*>& list = validation_->by_kind[kind];
        // The list must be sorted by first_record. The chunk wanted is the one before the first
        // that starts past the index: with starts 0, 50, 100 and index 50, upper_bound stops at
        // 100 and the step back gives the chunk at 50.
        const auto after = std::upper_bound(list.begin(), list.end(), table_index,
                                            [](uint64_t i, const SidecarChunk* c) { return i < c->first_record; });
        if (after == list.begin()) {
            mark_failed();
            return false;
        }
        SidecarChunk& chunk = **(after - 1);
        // The chunk found may belong to the other part or end before the index, when the chunks
        // leave a gap. The subtraction cannot wrap, because the search guarantees first_record <=
        // table_index.
        if (chunk.part != part || table_index - chunk.first_record >= chunk.record_count) {
            mark_failed();
            return false;
        }
        uint8_t state = chunk.state.load(std::memory_order_acquire);
        // Waiting here cannot deadlock. A check in progress only waits for geometry chunks, whose
        // own check waits for nothing, or for the chunk just before it in the same table, so no
        // cycle of waiting threads can form.
        while (state == checking) {
            sched_yield();
            state = chunk.state.load(std::memory_order_acquire);
        }
        // This chunk is good, but another one may have failed in the meantime, hence ok() instead
        // of plain true.
        if (state == valid) return ok();
        if (state == failed) return false;
        uint8_t expected = unchecked;
        // Only one thread can win the exchange. The others, and a spurious loser there is none of
        // with the strong form, go round again and wait in the loop above.
        if (!chunk.state.compare_exchange_strong(expected, checking)) continue;
        bool passed = false;
        // The order of the conditions matters: check_chunk comes last, so it only interprets bytes
        // whose hash has already matched.
        try {
            // A file shrunk since the open cannot be read past its new end.
            passed = mapping_->unchanged() && viewport_fnv1a(chunk.data, chunk.byte_size) == chunk.hash &&
                     check_chunk(chunk);
        } catch (...) {
            passed = false;  // waiting threads need an end state
        }
        if (!passed) {
            // failed_ is set before the chunk state is released, so a thread that reads the failed
            // state with acquire also sees the scene-wide failure.
            failed_.store(true, std::memory_order_release);
            chunk.state.store(failed, std::memory_order_release);
            return false;
        }
        chunk.state.store(valid, std::memory_order_release);
        return ok();
    }
}

// Checks the chunks covering geometries [first, first + count) ahead of use, on several threads.
// The results are dropped on purpose of nothing being returned: a failure stays recorded in the
// scene, and later reads through validate_chunk see it.
void ViewportScene::validate_geometry_chunks(uint64_t first, uint64_t count) const {
    if (!validation_ || count == 0) return;
    const std::vector<SidecarChunk*>& list = validation_->by_kind[sidecar::geometry];
    const auto begin = std::upper_bound(list.begin(), list.end(), first,
                                        [](uint64_t i, const SidecarChunk* c) { return i < c->first_record; });
    const auto end = std::lower_bound(list.begin(), list.end(), first + count,
                                      [](const SidecarChunk* c, uint64_t i) { return c->first_record < i; });
    // Step back to the chunk that contains `first`, as it may start earlier. With chunks starting
    // at 0, 100, 200 and a request for 150 to 249, this picks the chunks at 100 and 200.
    const auto from = begin == list.begin() ? begin : begin - 1;
    // A single chunk gains nothing from parallel work and is left to the lazy check on first read.
    if (end - from < 2) return;
    run_in_parallel(static_cast<size_t>(end - from), [&](size_t k) {
        validate_chunk(sidecar::geometry, 0, from[static_cast<ptrdiff_t>(k)]->first_record);
    });
}

// Reads one geometry record of 144 bytes. The index is tested before the pointer is formed, and
// the chunk is validated before its bytes are decoded. On false, the outputs must not be used.
bool ViewportScene::stored_geometry(uint64_t g, ViewportGeometry& record, uint32_t& flags) const {
    if (g >= tables_.geometry_count) {
        mark_failed();
        return false;
    }
    if (!validate_chunk(sidecar::geometry, 0, g)) return false;
    if (!decode_stored_geometry(tables_.geometry + 144 * g, record, flags)) {
        mark_failed();
        return false;
    }
    return true;
}

// Finds the geometry whose range in a flat table holds logical index i. Logical indices count the
// entries of implicit rectangles, which are not stored; `ordinal` receives the number of implicit
// rectangles before the owner, which locate_flat needs to get from logical to stored positions.
bool ViewportScene::logical_owner(int table, uint64_t i, ViewportGeometry& record, uint64_t& ordinal) const {
    uint64_t lo = 0, hi = tables_.geometry_count;
    while (lo < hi && ok()) {
        const uint64_t mid = lo + (hi - lo) / 2;
        uint32_t flags;
        if (!stored_geometry(mid, record, flags)) return false;
        const ViewportRange range = flat_range(record, table);
        // A range outside the table total ends the search with false. The test subtracts instead
        // of adding first and second, so huge values cannot wrap.
        if (range.first > tables_.totals[table] || tables_.totals[table] - range.first < range.second) break;
        if (i < range.first)
            hi = mid;
        else if (i - range.first >= range.second)
            lo = mid + 1;
        else {
            // Bit 0 of the flags marks an implicit rectangle, the bits above count the implicit
            // ones before this record. Flags of 5 mean an implicit rectangle with two others
            // before it.
            ordinal = flags >> 1;
            return true;
        }
    }
    return false;
}

// The inverse direction of logical_owner: finds the geometry that owns stored entry s. With
// `search` it starts from a binary search, otherwise it walks on from the g passed in, so a caller
// going through ascending entries pays for one search only.
bool ViewportScene::owner_of_stored(int table, uint64_t s, uint64_t& g, ViewportGeometry& owner, uint64_t& ordinal,
                                    bool search) const {
    const uint64_t k = implicit_entries[table];
    // One past the stored entries of geometry j, or 0 when it cannot be read.
    auto stored_end = [&](uint64_t j, ViewportGeometry& record, uint64_t& o) -> uint64_t {
        uint32_t flags;
        // An unreadable geometry yields the largest value, which stops the walk instead of letting
        // it run over the rest of the table. The ok() tests below then turn it into false.
        if (!stored_geometry(j, record, flags)) return std::numeric_limits<uint64_t>::max();
        o = flags >> 1;
        const ViewportRange range = flat_range(record, table);
        // An implicit rectangle stores nothing, so its end equals its start and both search and
        // walk step over it. The stored start is the logical start less k entries for each
        // implicit rectangle before: with k = 4, logical 7 and one rectangle before, it is 3.
        if (record.implicit) return range.first >= k * o ? range.first - k * o : 0;
        if (range.first < k * o) return 0;
        return range.first - k * o + range.second;
    };
    ViewportGeometry record;
    uint64_t o = 0;
    if (search) g = first_ending_after(tables_.geometry_count, s, [&](uint64_t j) { return stored_end(j, record, o); });
    while (g < tables_.geometry_count && stored_end(g, record, o) <= s) ++g;
    if (!ok() || g >= tables_.geometry_count) return false;
    stored_end(g, owner, ordinal);
    const ViewportRange range = flat_range(owner, table);
    // The walk guarantees only that the owner ends after s; this confirms that it also starts at
    // or before s and really has stored entries.
    return ok() && !owner.implicit && range.first - k * ordinal <= s;
}

// Checks the records of one chunk against each other and against the cell, layer and grid tables.
// It may validate other chunks on the way, but only geometry chunks or the preceding chunk of its
// own table; validate_chunk relies on that when it waits.
bool ViewportScene::check_chunk(const SidecarChunk& chunk) const {
    const uint64_t cell_total = cells.size();
    // The cell whose range `of` holds index i.
    auto cell_of = [&](uint64_t i, auto of) -> uint64_t {
        // Cell ranges must ascend for this search. An index that falls between two ranges finds
        // the later cell, and the test on `first` below turns that into viewport_no_index.
        const uint64_t c = first_ending_after(cell_total, i, [&](uint64_t j) {
            const ViewportRange r = of(cells[j]);
            return r.first + r.second;
        });
        return c < cell_total && of(cells[c]).first <= i ? c : viewport_no_index;
    };
    switch (chunk.kind) {
        case sidecar::geometry: {
            // Running totals: slot 0 counts implicit rectangles, slots 1 to 5 hold the next free
            // logical index of each flat table. Starting from chunk.start lets a geometry chunk be
            // checked without reading the ones before it, and the comparison with chunk.end closes
            // the run.
            std::array<uint64_t, 6> run = chunk.start;
            for (uint64_t j = 0; j < chunk.record_count; ++j) {
                const uint64_t g = chunk.first_record + j;
                ViewportGeometry r;
                uint32_t flags;
                if (!decode_stored_geometry(chunk.data + 144 * j, r, flags)) return false;
                const uint64_t c = cell_of(g, [](const ViewportCell& cell) { return cell.geometry_range; });
                if (c == viewport_no_index || c != r.cell || r.layer >= layers.size() || c >= distinct_layers.size())
                    return false;
                const auto& list = distinct_layers[c];
                if (std::find(list.begin(), list.end(), r.layer) == list.end()) return false;
                if (r.bounds[0] > r.bounds[2] || r.bounds[1] > r.bounds[3]) return false;
                // The count is stored shifted left by one in 32 bits, so it may not exceed 31
                // bits. An implicit record with two before it must carry (2 << 1) | 1 = 5.
                if (run[0] > 0x7fffffffu ||
                    flags != static_cast<uint32_t>((run[0] << 1) | (r.implicit ? 1u : 0u)))
                    return false;
                const ViewportRange ranges[5] = {r.coordinate_range, r.ring_range, r.mesh_vertex_range,
                                                 r.triangle_range, r.edge_range};
                for (int t = 0; t < 5; ++t) {
                    // Each range must start where the previous one ended. Without gaps or overlaps
                    // the ends never decrease, which the binary searches over geometries depend
                    // on.
                    if (ranges[t].first != run[t + 1]) return false;
                    if (ranges[t].first > tables_.totals[t] || ranges[t].second > tables_.totals[t] - ranges[t].first)
                        return false;
                }
                if (r.implicit) {
                    // An implicit rectangle must have a real area and the fixed shape its
                    // generated entries assume: one ring, four mesh vertices, two triangles, four
                    // edges. Ordinary geometries may have bounds of zero width or height.
                    if (!(r.bounds[0] < r.bounds[2] && r.bounds[1] < r.bounds[3]) || r.ring_range.second != 1 ||
                        r.mesh_vertex_range.second != 4 || r.triangle_range.second != 2 ||
                        r.edge_range.second != 4 || !is_valid_rectangle_code(r.packed_corner_code))
                        return false;
                    ++run[0];
                }
                // Entries of implicit rectangles are added too, because these ranges are logical.
                for (int t = 0; t < 5; ++t) run[t + 1] += ranges[t].second;
            }
            return run == chunk.end;
        }
        case sidecar::placements: {
            uint64_t offset = chunk.start[0];
            for (uint64_t j = 0; j < chunk.record_count; ++j) {
                const uint64_t p = chunk.first_record + j;
                ViewportPlacement r;
                if (!decode_stored_placement(chunk.data + 160 * j, r)) return false;
                const uint64_t c = cell_of(p, [](const ViewportCell& cell) { return cell.placement_range; });
                if (c == viewport_no_index || c != r.parent || r.child >= cell_total) return false;
                // Depth must strictly grow from parent to child, so following placements can never
                // lead back to the same cell.
                if (validation_->depths[r.parent] >= validation_->depths[r.child]) return false;
                // The negated form also refuses NaN.
                if (!(r.magnification > 0)) return false;
                if (r.first_explicit_offset != offset) return false;
                // Explicit offsets are laid out as a single row, with one column for each offset.
                // Their slices of the offset table follow one another, which `offset` tracks
                // across the records.
                if (r.explicit_offsets) {
                    const uint64_t total = tables_.repetition_offset_count;
                    if (r.columns != r.explicit_offset_count || r.rows != 1 || offset > total ||
                        r.explicit_offset_count > total - offset)
                        return false;
                    offset += r.explicit_offset_count;
                } else {
                    if (r.explicit_offset_count != 0) return false;
                    // An array without columns or rows places nothing.
                    if (r.columns == 0 || r.rows == 0) continue;
                    // Positions are linear in column and row, so the extremes lie at the four
                    // corners and the inner positions need no test. A 3 by 2 array tests columns 0
                    // and 2 with rows 0 and 1.
                    const uint32_t cs[2] = {0, r.columns - 1}, rs[2] = {0, r.rows - 1};
                    for (uint32_t column : cs)
                        for (uint32_t row : rs)
                            if (!corner_fits(r, column, row)) return false;
                }
            }
            return offset == chunk.end[0];
        }
        case sidecar::mesh_vertices:
            // Two doubles per vertex, hence twice the record count.
            for (uint64_t j = 0; j < 2 * chunk.record_count; ++j)
                if (!std::isfinite(load_f64(chunk.data + 8 * j))) return false;
            return true;
        case sidecar::ring_ends: {
            uint64_t g = 0;
            for (uint64_t j = 0; j < chunk.record_count; ++j) {
                const uint64_t s = chunk.first_record + j;
                const uint64_t v = load_u64(chunk.data + 8 * j);
                ViewportGeometry owner;
                uint64_t ordinal;
                // Only the first record of the chunk searches for its owner; later ones continue
                // from g.
                if (!owner_of_stored(1, s, g, owner, ordinal, j == 0) || owner.ring_range.second < 1) return false;
                // Each implicit rectangle before the owner adds exactly one ring that is not
                // stored, so the ordinal itself is the shift from stored to logical.
                const uint64_t logical = s + ordinal;
                const uint64_t coordinate_end = owner.coordinate_range.first + owner.coordinate_range.second;
                uint64_t previous;
                // A ring starts where the previous one ended, or at the start of the geometry's
                // coordinates if it is the first. When the previous end lies in the preceding
                // chunk, that chunk is validated before it is read.
                if (logical == owner.ring_range.first)
                    previous = owner.coordinate_range.first;
                else if (j > 0)
                    previous = load_u64(chunk.data + 8 * (j - 1));
                else if (s > 0 && validate_chunk(sidecar::ring_ends, 0, s - 1))
                    previous = load_u64(tables_.flat[1] + 8 * (s - 1));
                else
                    return false;
                // Strictly rising ends rule out empty rings. For coordinates 10 to 19, ring ends
                // of 15 and 20 pass: 10 < 15, 15 < 20, and the last one equals the coordinate end.
                if (!(previous < v && v <= coordinate_end)) return false;
                if (logical == owner.ring_range.first + owner.ring_range.second - 1 && v != coordinate_end)
                    return false;
            }
            return true;
        }
        case sidecar::triangles:
        case sidecar::edges: {
            const int table = chunk.kind == sidecar::triangles ? 3 : 4;
            const uint64_t width = chunk.kind == sidecar::triangles ? 3 : 2;
            uint64_t g = 0;
            for (uint64_t j = 0; j < chunk.record_count; ++j) {
                const uint64_t s = chunk.first_record + j;
                ViewportGeometry owner;
                uint64_t ordinal;
                if (!owner_of_stored(table, s, g, owner, ordinal, j == 0)) return false;
                const ViewportRange mesh = owner.mesh_vertex_range;
                if (mesh.second < 1) return false;
                for (uint64_t v = 0; v < width; ++v) {
                    const uint64_t index = load_u64(chunk.data + 8 * (width * j + v));
                    // Stored indices are logical positions in the whole mesh vertex table, and
                    // each must stay within the vertices of its own geometry.
                    if (index < mesh.first || index - mesh.first >= mesh.second) return false;
                }
            }
            return true;
        }
        case sidecar::pick_grids: {
            auto grid_of = [&](uint64_t i, bool buckets) -> uint64_t {
                const uint64_t c = first_ending_after(cell_grids.size(), i, [&](uint64_t j) {
                    const ViewportCellGrid& grid = cell_grids[j];
                    return buckets ? grid.first_bucket + grid.bucket_count : grid.first_entry + grid.entry_count;
                });
                if (c >= cell_grids.size()) return viewport_no_index;
                const ViewportCellGrid& grid = cell_grids[c];
                return (buckets ? grid.first_bucket : grid.first_entry) <= i ? c : viewport_no_index;
            };
            const uint64_t heads = tables_.bucket_head_count;
            for (uint64_t j = 0; j < chunk.record_count; ++j) {
                if (chunk.part == 1) {
                    const uint64_t b = chunk.first_record + j;
                    const uint64_t head = load_u64(chunk.data + 8 * j);
                    const uint64_t c = grid_of(b, true);
                    if (c == viewport_no_index) return false;
                    const ViewportCellGrid& grid = cell_grids[c];
                    // viewport_no_index is accepted as a head; any other head must name an entry
                    // of the same grid, so a lookup cannot stray into another cell.
                    if (head != viewport_no_index && (head < grid.first_entry || head - grid.first_entry >= grid.entry_count))
                        return false;
                    continue;
                }
                // Undo the shift validate_chunk applies: entry records are numbered after all
                // bucket heads.
                const uint64_t e = chunk.first_record - heads + j;
                const uint64_t g = load_u64(chunk.data + 16 * j), next = load_u64(chunk.data + 16 * j + 8);
                const uint64_t c = grid_of(e, false);
                if (c == viewport_no_index || c >= cell_total) return false;
                const ViewportCellGrid& grid = cell_grids[c];
                const ViewportRange range = cells[c].geometry_range;
                if (g < range.first || g - range.first >= range.second) return false;
                // A link may only point to an earlier entry of the same grid. Each step along a
                // chain therefore goes down, and the chain has to end.
                if (next != viewport_no_index && (next < grid.first_entry || next >= e)) return false;
                if (e == grid.first_entry) {
                    if (g != range.first) return false;
                } else {
                    uint64_t before;
                    if (j > 0)
                        before = load_u64(chunk.data + 16 * (j - 1));
                    else if (validate_chunk(sidecar::pick_grids, 2, e - 1))
                        before = load_u64(tables_.bucket_entries + 16 * (e - 1));
                    else
                        return false;
                    // Entries start at the cell's first geometry, rise by at most one per step and
                    // finish at its last, so no geometry is left out of the grid. For geometries 5
                    // to 7, the sequence 5, 5, 6, 7 passes and 5, 7 does not.
                    if (g > before + 1) return false;
                }
                if (e == grid.first_entry + grid.entry_count - 1 && g + 1 != range.first + range.second) return false;
            }
            return true;
        }
        default: return true;  // coordinates and repetition offsets: the hash alone
    }
}

// A failed read returns a default record; callers tell it from real data by the scene's failure
// state. The other record accessors below follow the same pattern.
ViewportGeometry ViewportScene::sidecar_geometry(uint64_t g) const {
    ViewportGeometry record;
    uint32_t flags;
    if (!stored_geometry(g, record, flags)) return {};
    return record;
}

ViewportPlacement ViewportScene::sidecar_placement(uint64_t p) const {
    ViewportPlacement record;
    if (p >= tables_.placement_count) {
        mark_failed();
        return {};
    }
    if (!validate_chunk(sidecar::placements, 0, p)) return {};
    if (!decode_stored_placement(tables_.placements + 160 * p, record)) {
        mark_failed();
        return {};
    }
    return record;
}

ViewportCoordinate ViewportScene::sidecar_repetition_offset(uint64_t k) const {
    if (k >= tables_.repetition_offset_count) {
        mark_failed();
        return {};
    }
    if (!validate_chunk(sidecar::repetition_offsets, 0, k)) return {};
    const uint8_t* p = tables_.repetition_offsets + 16 * k;
    return {load_i64(p), load_i64(p + 8)};
}

// Turns logical index i into a place to read from. Returns 1 with `stored` set for an entry in the
// file, 2 with `owner` and `k` set for entry k of an implicit rectangle, and 0 on failure.
int ViewportScene::locate_flat(int table, uint64_t i, uint64_t& stored, ViewportGeometry& owner, uint64_t& k) const {
    if (i >= tables_.totals[table]) {
        mark_failed();
        return 0;
    }
    uint64_t ordinal = 0;
    // Without implicit rectangles, logical and stored indices are the same, and the search over
    // geometries is saved. `owner` stays unset then, so only result 2 may use it.
    if (tables_.rectangle_count == 0) {
        stored = i;
    } else {
        if (!logical_owner(table, i, owner, ordinal)) {
            mark_failed();
            return 0;
        }
        if (owner.implicit) {
            k = i - flat_range(owner, table).first;
            if (k >= implicit_entries[table]) {
                mark_failed();
                return 0;
            }
            return 2;
        }
        // Drop the entries that implicit rectangles before the owner only pretend to have. With 4
        // entries each and two rectangles before, logical 20 is stored entry 12.
        const uint64_t skipped = implicit_entries[table] * ordinal;
        if (i < skipped) {
            mark_failed();
            return 0;
        }
        stored = i - skipped;
    }
    if (stored >= tables_.stored[table]) {
        mark_failed();
        return 0;
    }
    return validate_chunk(flat_kinds[table], 0, stored) ? 1 : 0;
}

ViewportCoordinate ViewportScene::sidecar_coordinate(uint64_t i) const {
    uint64_t stored = 0, k = 0;
    ViewportGeometry owner;
    switch (locate_flat(0, i, stored, owner, k)) {
        case 1: return {load_i64(tables_.flat[0] + 16 * stored), load_i64(tables_.flat[0] + 16 * stored + 8)};
        case 2: return rectangle_coordinate(owner.bounds, owner.packed_corner_code, k);
        default: return {};
    }
}

uint64_t ViewportScene::sidecar_ring_end(uint64_t i) const {
    uint64_t stored = 0, k = 0;
    ViewportGeometry owner;
    switch (locate_flat(1, i, stored, owner, k)) {
        case 1: return load_u64(tables_.flat[1] + 8 * stored);
        // The single ring of an implicit rectangle ends after its four coordinates, given as a
        // logical index like the stored ends.
        case 2: return owner.coordinate_range.first + 4;
        default: return 0;
    }
}

ViewportMeshVertex ViewportScene::sidecar_mesh_vertex(uint64_t i) const {
    uint64_t stored = 0, k = 0;
    ViewportGeometry owner;
    switch (locate_flat(2, i, stored, owner, k)) {
        case 1: return {load_f64(tables_.flat[2] + 16 * stored), load_f64(tables_.flat[2] + 16 * stored + 8)};
        case 2: {
            const auto corner = rectangle_mesh_corner(owner.bounds, owner.packed_corner_code, k);
            return {static_cast<double>(corner[0]), static_cast<double>(corner[1])};
        }
        default: return {};
    }
}

ViewportTriangle ViewportScene::sidecar_triangle(uint64_t t) const {
    uint64_t stored = 0, k = 0;
    ViewportGeometry owner;
    switch (locate_flat(3, t, stored, owner, k)) {
        case 1: {
            const uint8_t* p = tables_.flat[3] + 24 * stored;
            return {load_u64(p), load_u64(p + 8), load_u64(p + 16)};
        }
        case 2: {
            const uint64_t base = owner.mesh_vertex_range.first, code = owner.packed_corner_code;
            ViewportTriangle out;
            // The helper numbers the corners within the rectangle; adding the base gives indices
            // into the whole mesh vertex table, the form stored triangles already have.
            for (uint64_t v = 0; v < 3; ++v) out[v] = base + rectangle_triangle_vertex(code, k, v);
            return out;
        }
        default: return {};
    }
}

ViewportEdge ViewportScene::sidecar_edge(uint64_t e) const {
    uint64_t stored = 0, k = 0;
    ViewportGeometry owner;
    switch (locate_flat(4, e, stored, owner, k)) {
        case 1: return {load_u64(tables_.flat[4] + 16 * stored), load_u64(tables_.flat[4] + 16 * stored + 8)};
        case 2: {
            const uint64_t base = owner.mesh_vertex_range.first, code = owner.packed_corner_code;
            const auto ends = rectangle_edge(code, k);
            return {base + ends[0], base + ends[1]};
        }
        default: return {};
    }
}

// Failure gives viewport_no_index, the same value a stored head may hold, so only the scene's
// failure state tells them apart.
uint64_t ViewportScene::sidecar_bucket_head(uint64_t b) const {
    if (b >= tables_.bucket_head_count) {
        mark_failed();
        return viewport_no_index;
    }
    if (!validate_chunk(sidecar::pick_grids, 1, b)) return viewport_no_index;
    return load_u64(tables_.bucket_heads + 8 * b);
}

ViewportGridEntry ViewportScene::sidecar_bucket_entry(uint64_t e) const {
    if (e >= tables_.bucket_entry_count) {
        mark_failed();
        return {};
    }
    if (!validate_chunk(sidecar::pick_grids, 2, e)) return {};
    const uint8_t* p = tables_.bucket_entries + 16 * e;
    return {load_u64(p), load_u64(p + 8)};
}

// Builds a full in-memory table the first time it is asked for on a mapped scene; other scenes get
// their vector back without locking. The mutex is held during the whole fill and is not recursive,
// so `read` must not call back into this function.
template <typename T, typename Read>
const std::vector<T>& ViewportScene::filled(std::vector<T>& table, uint64_t count, Read&& read) const {
    if (!mapped_) return table;
    std::lock_guard<std::mutex> lock(fill_mutex_);
    if (table.empty() && count > 0) {
        // Tested in 64 bits, before the cast to size_t could cut the count short.
        if (count > table.max_size()) throw std::length_error("vector::reserve");
        table.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) table.push_back(read(i));
    }
    return table;
}

// This and the five accessors after it copy the whole table out of the mapping on first use, which
// also validates each chunk they read. Reading single records avoids that cost.
const std::vector<ViewportPlacement>& ViewportScene::placements() const {
    return filled(placements_, placement_count(), [&](uint64_t i) { return placement_record(i); });
}

const std::vector<ViewportCoordinate>& ViewportScene::coordinates() const {
    return filled(coordinates_, coordinate_count(), [&](uint64_t i) { return coordinate(i); });
}

const std::vector<uint64_t>& ViewportScene::ring_ends() const {
    return filled(ring_ends_, ring_end_count(), [&](uint64_t i) { return ring_end(i); });
}

const std::vector<ViewportMeshVertex>& ViewportScene::mesh_vertices() const {
    return filled(mesh_vertices_, mesh_vertex_count(), [&](uint64_t i) { return mesh_vertex(i); });
}

const std::vector<ViewportTriangle>& ViewportScene::triangles() const {
    return filled(triangles_, triangle_count(), [&](uint64_t i) { return triangle(i); });
}

const std::vector<ViewportEdge>& ViewportScene::edges() const {
    return filled(edges_, edge_count(), [&](uint64_t i) { return edge(i); });
}

// Answers from per-cell totals held by the validation object, without touching geometry chunks. On
// false the outputs are left as they were.
bool ViewportScene::sidecar_cell_summary(uint64_t c, std::array<int64_t, 4>& bounds, uint64_t& triangles,
                                         uint64_t& edges) const {
    if (!validation_ || c >= validation_->geometry_bounds.size()) return false;
    bounds = validation_->geometry_bounds[c];
    triangles = validation_->triangle_totals[c];
    edges = validation_->edge_totals[c];
    return true;
}

// Counts stored entries only, so an implicit rectangle costs just its 144-byte record: ten of
// them, with no grids, make 1440 bytes.
uint64_t ViewportScene::mapped_geometry_bytes() const noexcept {
    if (!mapped_) return 0;
    const uint64_t sizes[5] = {16, 8, 16, 24, 16};
    uint64_t total = 144 * tables_.geometry_count + 8 * tables_.bucket_head_count + 16 * tables_.bucket_entry_count;
    for (int t = 0; t < 5; ++t) total += sizes[t] * tables_.stored[t];
    return total;
}

// Two placements with three repetition offsets give 2 * 160 + 3 * 16 = 368 bytes.
uint64_t ViewportScene::mapped_placement_bytes() const noexcept {
    return mapped_ ? 160 * tables_.placement_count + 16 * tables_.repetition_offset_count : 0;
}

}  // namespace zelk
