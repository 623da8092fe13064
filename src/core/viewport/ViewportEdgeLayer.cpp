/*
 * Packs the edges of small cells that have no geometry slot into one byte packet: a 32-byte
 * header, then cell entries, runs of edges that share a layer, and the edge coordinates. Each cell
 * goes through two passes, one that tallies runs and checks limits from the records alone, and one
 * that reads the vertices and converts them. A cell is added whole or not at all, so the indices
 * between the three tables stay consistent. A scene error or an unusable layer abandons the whole
 * packet.
 */
#include "object/Units.hpp"
#include "viewport/ViewportEdgeLayer.hpp"

#include <cmath>
#include <limits>

#include "viewport/ViewportBytes.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk {

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();
constexpr double float_max = 3.4028234663852886e38;

// Written as six 32-bit values and two doubles, 40 bytes. first_run and first_edge index the
// packet's shared tables, not the cell's own.
struct CellEntry {
    uint32_t cell, first_run, run_count, first_edge, edge_count;
    double cx, cy;
};

struct Run {
    uint32_t layer, datatype, first_edge, edge_count, color;
};

// Converting a double beyond float's range to float is undefined, so values are tested while still
// doubles.
bool fits_float(double v) { return std::isfinite(v) && std::fabs(v) <= float_max; }

}  // namespace

// An empty vector means that an error was reported. With no qualifying cell the result is still a
// 32-byte header with zero counts.
std::vector<uint8_t> nonresident_edge_layer(const ViewportScene& scene, ErrorHandler& error) {
    std::vector<CellEntry> cells;
    std::vector<Run> runs;
    std::vector<std::array<float, 4>> edges;
    // One cell's runs and edges, kept apart until the cell is accepted.
    std::vector<Run> cell_runs;
    std::vector<std::array<float, 4>> cell_edges;
    uint64_t total = 0;
    for (uint64_t c = 0; c < scene.cells.size(); ++c) {
        const ViewportCell& cell = scene.cells[c];
        const auto [first, n] = cell.geometry_range;
        if (n == 0 || n > edge_layer_cell_edge_limit || cell.geometry_slot >= 0 || c > u32_max) continue;
        // Stops at the first cell that would exceed the record budget, so later and smaller ones
        // are not tried. Cells dropped further down still count, as their records were read.
        if (total + n > edge_layer_geometry_limit) break;
        total += n;

        const uint64_t base = edges.size();
        cell_runs.clear();
        uint64_t sum = 0;
        uint64_t last_layer = viewport_no_index;
        bool dropped = false;
        for (uint64_t g = first; g < first + n; ++g) {
            const ViewportGeometry record = scene.geometry_record(g);
            if (!scene.status(error)) return {};
            if (record.layer >= scene.layers.size()) {
                error.error("Viewport nonresident edge layer index exceeds the packet limit.");
                return {};
            }
            const ViewportLayer& layer = scene.layers[record.layer];
            if (layer.layer >= 0x80000000u || layer.datatype >= 0x80000000u) {
                error.error("Viewport nonresident edge layer exceeds the packet limit.");
                return {};
            }
            const uint64_t k = record.edge_range.second;
            if (sum + k > edge_layer_cell_edge_limit) {
                dropped = true;
                break;
            }
            // A record without edges does not end a run. Layer 5 with 4 edges, layer 7 with none
            // and layer 5 with 2 give a single run of 6.
            if (k == 0) continue;
            if (last_layer == record.layer) {
                cell_runs.back().edge_count += static_cast<uint32_t>(k);
            } else {
                const uint32_t color = layer.color[0] | uint32_t{layer.color[1]} << 8 | uint32_t{layer.color[2]} << 16;
                cell_runs.push_back({layer.layer, layer.datatype, static_cast<uint32_t>(base + sum),
                                     static_cast<uint32_t>(k), color});
                last_layer = record.layer;
            }
            sum += k;
        }
        if (dropped || sum == 0 || cells.size() >= u32_max || runs.size() + cell_runs.size() > u32_max ||
            base + sum > u32_max)
            continue;
        // The packet's size if this cell were accepted: a first cell with 2 runs and 10 edges
        // needs 32 + 40 + 48 + 160 = 280 bytes. A cell that is too large is skipped, and a later
        // one may still fit.
        const uint64_t size = 32 + 40 * (cells.size() + 1) + 24 * (runs.size() + cell_runs.size()) + 16 * (base + sum);
        if (size > edge_layer_byte_limit) continue;

        const std::array<double, 2> center = cell.bounds_valid ? cell_center(cell) : std::array<double, 2>{0, 0};
        cell_edges.clear();
        for (uint64_t g = first; g < first + n && !dropped; ++g) {
            const ViewportGeometry record = scene.geometry_record(g);
            if (!scene.status(error)) return {};
            for (uint64_t e = 0; e < record.edge_range.second; ++e) {
                const ViewportEdge edge = scene.edge(record.edge_range.first + e);
                if (!scene.status(error)) return {};
                const ViewportMeshVertex v0 = scene.mesh_vertex(edge[0]);
                if (!scene.status(error)) return {};
                const ViewportMeshVertex v1 = scene.mesh_vertex(edge[1]);
                if (!scene.status(error)) return {};
                // The centre is subtracted in double precision before narrowing. Floats just above
                // 16777216 are 2 apart, so 16777217.5 could not be kept, whereas its offset 1.5
                // from that centre is exact.
                const double values[4] = {to_user_units(v0[0]) - center[0], to_user_units(v0[1]) - center[1],
                                          to_user_units(v1[0]) - center[0], to_user_units(v1[1]) - center[1]};
                if (!fits_float(values[0]) || !fits_float(values[1]) || !fits_float(values[2]) ||
                    !fits_float(values[3])) {
                    dropped = true;
                    break;
                }
                cell_edges.push_back({static_cast<float>(values[0]), static_cast<float>(values[1]),
                                      static_cast<float>(values[2]), static_cast<float>(values[3])});
            }
        }
        // The runs' offsets come from the first pass, so they hold only if the second pass
        // produced exactly that many edges.
        if (dropped || cell_edges.size() != sum) continue;
        // Must come before the runs are appended, because runs.size() is the index of this cell's
        // first run only until then.
        cells.push_back({static_cast<uint32_t>(c), static_cast<uint32_t>(runs.size()),
                         static_cast<uint32_t>(cell_runs.size()), static_cast<uint32_t>(base),
                         static_cast<uint32_t>(sum), center[0], center[1]});
        runs.insert(runs.end(), cell_runs.begin(), cell_runs.end());
        edges.insert(edges.end(), cell_edges.begin(), cell_edges.end());
    }

    std::vector<uint8_t> out;
    out.reserve(32 + 40 * cells.size() + 24 * runs.size() + 16 * edges.size());
    ViewportBytes w(out);
    // Three counts, the three entry sizes in bytes and two limits. The sizes must match what the
    // loops below write.
    w.u32(static_cast<uint32_t>(cells.size()));
    w.u32(static_cast<uint32_t>(runs.size()));
    w.u32(static_cast<uint32_t>(edges.size()));
    w.u32(40);
    w.u32(24);
    w.u32(16);
    w.u32(static_cast<uint32_t>(edge_layer_cell_edge_limit));
    w.u32(static_cast<uint32_t>(edge_layer_byte_limit));
    for (const CellEntry& entry : cells) {
        // The cell's index in the scene, since skipped cells make it differ from the position in
        // this table.
        w.u32(entry.cell);
        w.u32(1);
        w.u32(entry.first_run);
        w.u32(entry.run_count);
        w.u32(entry.first_edge);
        w.u32(entry.edge_count);
        w.f64(entry.cx);
        w.f64(entry.cy);
    }
    for (const Run& run : runs) {
        w.u32(run.layer);
        w.u32(run.datatype);
        w.u32(run.first_edge);
        w.u32(run.edge_count);
        w.u32(run.color);
        // Fills the run up to its stated 24 bytes.
        w.u32(0);
    }
    for (const auto& edge : edges)
        for (float v : edge) w.f32(v);
    return out;
}

}  // namespace zelk
