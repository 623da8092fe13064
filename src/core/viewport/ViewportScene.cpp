/*
 * Serves single records of a scene by index, from the scene's own vectors or, once `mapped_` is
 * set, through the sidecar readers. An index outside a vector gives a fixed fallback and calls
 * `mark_failed`, which changes state only in a mapped scene, so an in-memory scene stays ok. The
 * atomic `failed_` flag is shared by the const readers, and `status` turns it into a recorded
 * error. Callers therefore read first and ask `status` afterwards, since a fallback record looks
 * like an ordinary one.
 */
#include "viewport/ViewportScene.hpp"

#include <cmath>
#include <limits>

#include "technology/LayerSpec.hpp"
#include "viewport/ViewportDirectField.hpp"
#include "viewport/ViewportSidecarMapping.hpp"

namespace zelk {

namespace {

constexpr const char* failed_message = "Viewport scene sidecar validation failed.";

// Counts capacity rather than size, so reserved but unused room is included; memory that elements
// own themselves is not.
template <typename T>
uint64_t allocated_bytes(const std::vector<T>& table) {
    return static_cast<uint64_t>(table.capacity()) * sizeof(T);
}

// Rounded half away from zero into the signed 64-bit range, or false.
bool round_to_int64(double value, int64_t& out) {
    // NaN and infinities must leave here, because converting them to an integer is undefined.
    if (!std::isfinite(value)) return false;
    const double rounded = std::round(value);
    // The largest int64, 2^63 - 1, has no exact double and would round up to 2^63. Hence the
    // uneven test: -2^63 itself fits, +2^63 does not.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (rounded < -limit || rounded >= limit) return false;
    out = static_cast<int64_t>(rounded);
    return true;
}

}  // namespace

const char* viewport_pattern_name(uint32_t pattern) {
    // The pattern names are literals, so the view ends in a terminating zero.
    return pattern < layer_pattern_count ? layer_pattern_name(pattern).data() : "";
}

const char* viewport_anchor_name(uint32_t anchor) {
    // Indexed by the enum value, which skips 3 and 7; the empty strings hold those places so that
    // 4 still gives "W" and 8 gives "SW".
    static const char* const names[] = {"NW", "N", "NE", "", "W", "O", "E", "", "SW", "S", "SE"};
    return anchor <= 10 ? names[anchor] : "";
}

const char* viewport_source_type_name(uint32_t type) {
    static const char* const names[] = {"rectangle", "circle", "polygon", "path"};
    return type <= 3 ? names[type] : "unknown";
}

const char* viewport_port_kind_name(uint32_t kind) {
    static const char* const names[] = {"planar", "gaussian", "fiber"};
    return kind <= 2 ? names[kind] : "unknown";
}

ViewportGeometry ViewportScene::geometry_record(uint64_t g) const {
    // The mapped case must come first: `geometry` is not the source of records there, so its size
    // says nothing about which indices are valid.
    if (mapped_) return sidecar_geometry(g);
    if (g < geometry.size()) return geometry[g];
    mark_failed();
    return {};
}

ViewportPlacement ViewportScene::placement_record(uint64_t p) const {
    if (mapped_) return sidecar_placement(p);
    if (p < placements_.size()) return placements_[p];
    mark_failed();
    return {};
}

ViewportCoordinate ViewportScene::repetition_offset(uint64_t k) const {
    if (mapped_) return sidecar_repetition_offset(k);
    if (k < repetition_offsets.size()) return repetition_offsets[k];
    mark_failed();
    return {};
}

ViewportCoordinate ViewportScene::coordinate(uint64_t i) const {
    if (mapped_) return sidecar_coordinate(i);
    if (i < coordinates_.size()) return coordinates_[i];
    mark_failed();
    return {};
}

uint64_t ViewportScene::ring_end(uint64_t i) const {
    if (mapped_) return sidecar_ring_end(i);
    if (i < ring_ends_.size()) return ring_ends_[i];
    mark_failed();
    return 0;
}

ViewportMeshVertex ViewportScene::mesh_vertex(uint64_t i) const {
    if (mapped_) return sidecar_mesh_vertex(i);
    if (i < mesh_vertices_.size()) return mesh_vertices_[i];
    mark_failed();
    return {};
}

ViewportTriangle ViewportScene::triangle(uint64_t t) const {
    if (mapped_) return sidecar_triangle(t);
    if (t < triangles_.size()) return triangles_[t];
    mark_failed();
    return {};
}

ViewportEdge ViewportScene::edge(uint64_t e) const {
    if (mapped_) return sidecar_edge(e);
    if (e < edges_.size()) return edges_[e];
    mark_failed();
    return {};
}

ViewportCellGrid ViewportScene::cell_grid(uint64_t c) const {
    // No mapped branch here: the grids are read from the `cell_grids` vector in both kinds of
    // scene. Both tables are checked because their sizes are separate until `check_consistency`
    // has compared them.
    if (c < cells.size() && c < cell_grids.size()) return cell_grids[c];
    mark_failed();
    return {};
}

uint64_t ViewportScene::grid_bucket_head(uint64_t b) const {
    if (mapped_) return sidecar_bucket_head(b);
    if (b < bucket_heads.size()) return bucket_heads[b];
    mark_failed();
    // The fallback is the end-of-chain value, as 0 would be a usable entry index.
    return viewport_no_index;
}

ViewportGridEntry ViewportScene::grid_bucket_entry(uint64_t e) const {
    if (mapped_) return sidecar_bucket_entry(e);
    if (e < bucket_entries.size()) return bucket_entries[e];
    mark_failed();
    return {};
}

// `column` and `row` count only for a regular array, `k` only for an explicit list. When the
// result is false, `out` may already hold a new x, so it must not be used.
bool ViewportScene::repetition_point(const ViewportPlacement& placement, uint32_t column, uint32_t row, uint64_t k,
                                     std::array<int64_t, 2>& out) const {
    if (!placement.explicit_offsets) {
        if (column >= placement.columns || row >= placement.rows) {
            mark_failed();
            return false;
        }
        // Rounding comes once, after the full sum, so errors don't grow along the array: with base
        // 0 and a column step of 10.5, column 2 lands on 21, whereas adding rounded steps of 11
        // would give 22. Regrouping the terms can change the last bit and so the rounded point.
        const double x = (column * placement.column_vector[0] + placement.base_point[0]) +
                         row * placement.row_vector[0];
        const double y = (column * placement.column_vector[1] + placement.base_point[1]) +
                         row * placement.row_vector[1];
        if (!round_to_int64(x, out[0]) || !round_to_int64(y, out[1])) {
            mark_failed();
            return false;
        }
        return true;
    }
    // The second test catches wraparound of the unsigned sum, which would otherwise turn a huge
    // first offset into a small index.
    if (k >= placement.explicit_offset_count || placement.first_explicit_offset + k < k) {
        mark_failed();
        return false;
    }
    const ViewportCoordinate offset = repetition_offset(placement.first_explicit_offset + k);
    // `ok()` is asked after the read because a failed sidecar read returns a fallback offset that
    // would otherwise pass as a real one.
    if (!ok() || __builtin_add_overflow(placement.origin[0], offset[0], &out[0]) ||
        __builtin_add_overflow(placement.origin[1], offset[1], &out[1])) {
        mark_failed();
        return false;
    }
    return true;
}

// Failure is sticky: nothing here clears the flag. The file check runs only while a mapped scene
// is still ok, and covers the sidecar mapping and the direct field's own mapping if there is one.
// An error already in the handler is kept.
bool ViewportScene::status(ErrorHandler& error) const {
    // Parts read before may be read again from the files (their pages are
    // given back after the open): a shrunk file fails the scene first.
    if (mapped_ && ok() && ((mapping_ && !mapping_->unchanged()) ||
                            (direct_field && direct_field->mapping && !direct_field->mapping->unchanged())))
        failed_.store(true, std::memory_order_release);
    if (ok()) return true;
    if (!error.has_error()) error.error(failed_message);
    return false;
}

// Requires each of the five record tables to be split among the cells in cell order, without gaps
// or overlaps. With 5 geometry records and two cells, ranges (0, 3) and (3, 2) pass; (0, 3) and
// (4, 1) fail at the second cell, whose first index should be 3.
bool ViewportScene::check_consistency(const std::string& expected) const {
    if (cells.empty() || top_cell >= cells.size() || cells[top_cell].name != expected) return false;
    if (cell_grids.size() != cells.size() || distinct_layers.size() != cells.size()) return false;
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    // Same order as `ranges` below; the two arrays are matched by position.
    const uint64_t totals[5] = {geometry_count(), placement_count(), label_count(), port_count(),
                                connection_count()};
    for (uint64_t c = 0; c < cells.size(); ++c) {
        const ViewportCell& cell = cells[c];
        const ViewportRange ranges[5] = {cell.geometry_range, cell.placement_range, cell.label_range,
                                         cell.port_range, cell.connection_range};
        // Comparing the count with what remains after `first` avoids an overflow in first + count.
        // This must precede the label and port loops, which index their tables with these ranges
        // unchecked.
        for (int k = 0; k < 5; ++k)
            if (ranges[k].first != sums[k] || ranges[k].first > totals[k] ||
                ranges[k].second > totals[k] - ranges[k].first)
                return false;
        for (uint64_t i = 0; i < cell.label_range.second; ++i) {
            const ViewportLabel& label = labels[cell.label_range.first + i];
            if (label.cell != c || label.layer >= layers.size()) return false;
        }
        for (uint64_t i = 0; i < cell.port_range.second; ++i) {
            const ViewportPort& port = ports[cell.port_range.first + i];
            if (port.cell != c || port.kind > 2) return false;
            // Written as a negated comparison so that NaN, for which every comparison is false, is
            // refused along with the infinities.
            for (double v : port.input_vector)
                if (!(std::fabs(v) <= std::numeric_limits<double>::max())) return false;
        }
        for (int k = 0; k < 5; ++k) sums[k] += ranges[k].second;
    }
    // Catches records left over after the last cell's range, which would belong to no cell.
    for (int k = 0; k < 5; ++k)
        if (sums[k] != totals[k]) return false;
    return true;
}

// Counts heap tables only. In a mapped scene this still includes flat tables that were filled on
// demand, so the figure can grow after a whole-table call, while `cell_grids` is left out.
uint64_t ViewportScene::retained_geometry_bytes() const noexcept {
    return allocated_bytes(geometry) + allocated_bytes(coordinates_) + allocated_bytes(ring_ends_) +
           allocated_bytes(mesh_vertices_) + allocated_bytes(triangles_) + allocated_bytes(edges_) +
           allocated_bytes(bucket_heads) + allocated_bytes(bucket_entries) +
           (mapped_ ? 0 : allocated_bytes(cell_grids));
}

uint64_t ViewportScene::retained_placement_bytes() const noexcept {
    return allocated_bytes(placements_) + allocated_bytes(repetition_offsets);
}

}  // namespace zelk
