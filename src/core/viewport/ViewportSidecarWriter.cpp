#include "viewport/ViewportSidecarWriter.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "object/ReplacingFile.hpp"
#include "viewport/ViewportSidecarFormat.hpp"

namespace zelk {

using namespace sidecar;

namespace {

struct Descriptor {
    uint32_t kind = 0;
    uint32_t part = 0;
    uint64_t byte_offset = 0;
    uint64_t byte_size = 0;
    uint64_t first_record = 0;
    uint64_t record_count = 0;
    std::array<uint64_t, 6> start{};
    std::array<uint64_t, 6> end{};
    uint64_t hash = 0;
};

using Counters = std::array<uint64_t, 6>;

// Cuts one record section (or part) into chunks while it is written.
class Chunker {
public:
    Chunker(SidecarWriter& writer, std::vector<Descriptor>& out, uint32_t kind, uint32_t part, uint64_t first_record,
            uint64_t byte_offset)
        : writer_(writer), out_(out), size_(record_size(kind, part)), capacity_(chunk_capacity(kind, part)) {
        current_.kind = kind;
        current_.part = part;
        next_record_ = first_record;
        next_offset_ = byte_offset;
    }

    void before(const Counters& counters) {
        if (open_ && current_.record_count == capacity_) close();
        if (open_) return;
        current_.byte_offset = next_offset_;
        current_.first_record = next_record_;
        current_.record_count = 0;
        current_.start = current_.end = counters;
        writer_.chunk = {fnv_basis, true};
        open_ = true;
    }
    void after(const Counters& counters) {
        ++current_.record_count;
        current_.end = counters;
    }
    void finish() {
        if (open_) close();
    }

private:
    void close() {
        writer_.chunk.enabled = false;
        current_.byte_size = current_.record_count * size_;
        current_.hash = writer_.chunk.hash;
        out_.push_back(current_);
        next_record_ += current_.record_count;
        next_offset_ += current_.byte_size;
        open_ = false;
    }

    SidecarWriter& writer_;
    std::vector<Descriptor>& out_;
    uint64_t size_;
    uint64_t capacity_;
    Descriptor current_;
    uint64_t next_record_ = 0;
    uint64_t next_offset_ = 0;
    bool open_ = false;
};

struct CellFacts {
    std::array<int64_t, 4> bounds{};
    uint64_t depth = 0;
    uint64_t triangles = 0;
    uint64_t edges = 0;
    uint64_t layer_runs = 0;
};

// Longest placement path from a root per cell; false for an unknown child
// or a cycle.
bool cell_depths(const ViewportScene& scene, std::vector<uint64_t>& depth) {
    const uint64_t n = scene.cell_count();
    std::vector<uint64_t> parents(n, 0);
    for (uint64_t p = 0; p < scene.placement_count(); ++p) {
        const uint64_t child = scene.placement_record(p).child;
        if (child >= n) return false;
        ++parents[child];
    }
    depth.assign(n, 0);
    std::vector<uint64_t> queue;
    queue.reserve(n);
    for (uint64_t c = 0; c < n; ++c)
        if (parents[c] == 0) queue.push_back(c);
    for (size_t k = 0; k < queue.size(); ++k) {
        const uint64_t cell = queue[k];
        const ViewportRange range = scene.cells[cell].placement_range;
        for (uint64_t j = 0; j < range.second; ++j) {
            const uint64_t child = scene.placement_record(range.first + j).child;
            depth[child] = std::max(depth[child], depth[cell] + 1);
            if (--parents[child] == 0) queue.push_back(child);
        }
    }
    return queue.size() == n;
}

bool add(uint64_t& total, uint64_t value) { return !__builtin_add_overflow(total, value, &total); }

bool add_product(uint64_t& total, uint64_t a, uint64_t b) {
    uint64_t product;
    return !__builtin_mul_overflow(a, b, &product) && add(total, product);
}

uint64_t chunks_of(uint64_t records, uint32_t kind, uint32_t part) {
    const uint64_t capacity = chunk_capacity(kind, part);
    return records / capacity + (records % capacity != 0 ? 1 : 0);
}

}  // namespace

bool write_viewport_sidecar(const ViewportScene& scene, const std::filesystem::path& output,
                            const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t layer_digest) {
    const uint64_t cell_count = scene.cell_count();
    if (cell_count == 0 || scene.top_cell >= cell_count || scene.cell_grids.size() != cell_count ||
        scene.distinct_layers.size() != cell_count)
        return false;
    const uint64_t G = scene.geometry_count(), P = scene.placement_count(), K = scene.repetition_offset_count();
    const uint64_t H = scene.bucket_heads.size(), N = scene.bucket_entries.size();
    const uint64_t totals[5] = {scene.coordinate_count(), scene.ring_end_count(), scene.mesh_vertex_count(),
                                scene.triangle_count(), scene.edge_count()};

    // Per-cell facts and the implicit rectangles; every record has one ring.
    std::vector<CellFacts> facts(cell_count);
    uint64_t R = 0;
    for (uint64_t c = 0; c < cell_count; ++c) {
        const ViewportRange range = scene.cells[c].geometry_range;
        CellFacts& f = facts[c];
        for (uint64_t k = 0; k < range.second; ++k) {
            const uint64_t g = range.first + k;
            const ViewportGeometry record = scene.geometry_record(g);
            if (record.ring_range != ViewportRange{g, 1}) return false;
            if (k == 0) {
                f.bounds = record.bounds;
            } else {
                f.bounds = {std::min(f.bounds[0], record.bounds[0]), std::min(f.bounds[1], record.bounds[1]),
                            std::max(f.bounds[2], record.bounds[2]), std::max(f.bounds[3], record.bounds[3])};
            }
            if (!add(f.triangles, record.triangle_range.second) || !add(f.edges, record.edge_range.second))
                return false;
            if (k == 0 || scene.geometry_record(g - 1).layer != record.layer) ++f.layer_runs;
            if (record.implicit) ++R;
        }
    }
    if (totals[1] != G || R > 0x7fffffffu) return false;
    uint64_t stored[5];
    for (int t = 0; t < 5; ++t) {
        if (implicit_entries[t] * R > totals[t]) return false;
        stored[t] = totals[t] - implicit_entries[t] * R;
    }
    std::vector<uint64_t> depth;
    if (!cell_depths(scene, depth)) return false;
    uint64_t list_total = 0;
    for (const auto& list : scene.distinct_layers)
        if (!add(list_total, list.size())) return false;

    uint64_t chunk_count = chunks_of(G, geometry, 0) + chunks_of(P, placements, 0) +
                           chunks_of(K, repetition_offsets, 0) + chunks_of(H, pick_grids, 1) +
                           chunks_of(N, pick_grids, 2);
    for (int t = 0; t < 5; ++t) chunk_count += chunks_of(stored[t], coordinates + t, 0);

    // Section sizes, checked for overflow.
    uint64_t sizes[17] = {};
    const std::string requested = top_cell.value_or(std::string());
    const std::string& top_name = scene.cells[scene.top_cell].name;
    sizes[1] = 56;
    bool fits = add(sizes[1], identity.canonical_path.size()) && add(sizes[1], requested.size()) &&
                add(sizes[1], top_name.size());
    sizes[2] = 16;
    sizes[3] = 8;
    for (const ViewportCell& cell : scene.cells) fits = fits && add(sizes[3], 152) && add(sizes[3], cell.name.size());
    sizes[4] = 8;
    for (const ViewportLayer& layer : scene.layers)
        fits = fits && add(sizes[4], 32) && add(sizes[4], layer.name.size()) && add(sizes[4], layer.description.size());
    sizes[7] = 8;
    for (const ViewportLabel& label : scene.labels) fits = fits && add(sizes[7], 72) && add(sizes[7], label.text.size());
    sizes[8] = 8;
    for (const ViewportPort& port : scene.ports) fits = fits && add(sizes[8], 88) && add(sizes[8], port.name.size());
    fits = fits && add_product(sizes[5], G, 144) && add_product(sizes[6], P, 160) &&
           add_product(sizes[9], stored[0], 16) && add_product(sizes[10], stored[1], 8) &&
           add_product(sizes[11], stored[2], 16) && add_product(sizes[12], stored[3], 24) &&
           add_product(sizes[13], stored[4], 16) && add_product(sizes[14], K, 16) &&
           add_product(sizes[15], H, 8) && add_product(sizes[15], N, 16);
    sizes[16] = manifest_header_size;
    fits = fits && add_product(sizes[16], cell_count, cell_summary_size) && add_product(sizes[16], list_total, 8) &&
           add_product(sizes[16], chunk_count, chunk_descriptor_size);
    uint64_t file_size = directory_end;
    for (int k = 1; k <= 16; ++k) fits = fits && add(file_size, sizes[k]);
    if (!fits) return false;

    ReplacingFile file(output, ReplacingFile::Private{});
    if (!file.is_open()) return false;
    std::iostream& stream = file.stream();
    SidecarWriter w(stream);
    bool good = w.write_magic("QLVS") && w.write_u16(1) && w.write_u16(1) && w.write_u32(0x01020304u) &&
                w.write_u32(section_count) && w.write_u64(header_size) && w.write_u64(file_size) && w.write_u64(0);
    w.header.enabled = true;
    uint64_t offset = directory_end;
    for (uint32_t i = 0; i < section_count && good; ++i) {
        good = w.write_u32(i + 1) && w.write_u32(0) && w.write_u64(offset) && w.write_u64(sizes[i + 1]);
        offset += sizes[i + 1];
    }
    // Sections 1 to 4.
    good = good && w.write_string(identity.canonical_path) && w.write_u64(identity.file_size) &&
           w.write_i64(identity.last_write_time) && w.write_u64(top_cell ? 1 : 0) && w.write_string(requested) &&
           w.write_string(top_name) && w.write_u64(layer_digest);
    good = good && w.write_u64(scene.top_cell) && w.write_u64(scene.instance_count) && w.write_u64(cell_count);
    for (uint64_t c = 0; c < cell_count && good; ++c) {
        const ViewportCell& cell = scene.cells[c];
        good = w.write_string(cell.name) && w.write_box(cell.bounds) && w.write_u64(cell.bounds_valid ? 1 : 0) &&
               w.write_i64(cell.geometry_slot);
        for (const ViewportRange& range : {cell.geometry_range, cell.placement_range, cell.label_range,
                                           cell.port_range, cell.connection_range})
            good = good && w.write_pair(range.first, range.second);
        good = good && w.write_u64(cell.effective_geometry_count) && w.write_u64(cell.effective_instance_count);
    }
    good = good && w.write_u64(scene.layer_count());
    for (const ViewportLayer& layer : scene.layers) {
        good = good && w.write_u32(layer.layer) && w.write_u32(layer.datatype) && w.write_string(layer.name) &&
               w.write_string(layer.description) && w.write_bytes(layer.color.data(), 4) &&
               w.write_u32(layer.pattern);
    }
    w.header.enabled = false;

    std::vector<Descriptor> descriptors;
    descriptors.reserve(static_cast<size_t>(chunk_count));
    // Section 5.
    {
        Chunker chunker(w, descriptors, geometry, 0, 0, 0);
        Counters run{};
        for (uint64_t g = 0; g < G && good; ++g) {
            const ViewportGeometry r = scene.geometry_record(g);
            const ViewportRange ranges[5] = {r.coordinate_range, r.ring_range, r.mesh_vertex_range,
                                             r.triangle_range, r.edge_range};
            for (int t = 0; t < 5; ++t) good = good && ranges[t].first == run[t + 1];
            chunker.before(run);
            const uint32_t flags = static_cast<uint32_t>(run[0] << 1) | (r.implicit ? 1u : 0u);
            good = good && w.write_u64(r.cell) && w.write_u64(r.layer) && w.write_u32(r.source_type) &&
                   w.write_u32(flags) && w.write_box(r.bounds) && w.write_u64(r.coordinate_range.first) &&
                   w.write_u64(r.implicit ? r.packed_corner_code : r.coordinate_range.second);
            for (int t = 1; t < 5; ++t) good = good && w.write_pair(ranges[t].first, ranges[t].second);
            good = good && w.write_u64(r.trailing_value);
            if (r.implicit) ++run[0];
            for (int t = 0; t < 5; ++t) run[t + 1] += ranges[t].second;
            chunker.after(run);
        }
        chunker.finish();
    }
    // Section 6.
    {
        Chunker chunker(w, descriptors, placements, 0, 0, 0);
        uint64_t offsets = 0;
        for (uint64_t p = 0; p < P && good; ++p) {
            const ViewportPlacement r = scene.placement_record(p);
            chunker.before({offsets, 0, 0, 0, 0, 0});
            good = w.write_u64(r.parent) && w.write_u64(r.child) && w.write_pair(r.origin[0], r.origin[1]) &&
                   w.write_f64(r.rotation) && w.write_f64(r.magnification) && w.write_u64(r.x_reflection ? 1 : 0) &&
                   w.write_u32(r.columns) && w.write_u32(r.rows) && w.write_pair(r.spacing[0], r.spacing[1]) &&
                   w.write_u32(r.explicit_offsets ? 1 : 0) && w.write_u32(0) && w.write_f64(r.base_point[0]) &&
                   w.write_f64(r.base_point[1]) && w.write_f64(r.column_vector[0]) &&
                   w.write_f64(r.column_vector[1]) && w.write_f64(r.row_vector[0]) && w.write_f64(r.row_vector[1]) &&
                   w.write_u64(r.first_explicit_offset) && w.write_u64(r.explicit_offset_count) &&
                   w.write_u64(r.trailing_value);
            offsets += r.explicit_offset_count;
            chunker.after({offsets, 0, 0, 0, 0, 0});
        }
        chunker.finish();
    }
    // Sections 7 and 8.
    w.header.enabled = true;
    good = good && w.write_u64(scene.label_count());
    for (const ViewportLabel& l : scene.labels)
        good = good && w.write_u64(l.cell) && w.write_u64(l.layer) && w.write_string(l.text) &&
               w.write_pair(l.origin[0], l.origin[1]) && w.write_f64(l.rotation) && w.write_f64(l.magnification) &&
               w.write_u32(l.anchor) && w.write_u32(l.x_reflection ? 1 : 0) && w.write_u64(l.trailing_value);
    good = good && w.write_u64(scene.port_count());
    for (const ViewportPort& p : scene.ports) {
        const uint32_t flags = (p.electrical ? 1u : 0u) | (p.extended ? 2u : 0u) | (p.inverted ? 4u : 0u);
        good = good && w.write_u64(p.cell) && w.write_string(p.name) && w.write_u32(p.kind) && w.write_u32(flags);
        for (int64_t v : p.center) good = good && w.write_i64(v);
        for (double v : p.input_vector) good = good && w.write_f64(v);
        good = good && w.write_i64(p.bend_radius) && w.write_i64(p.width);
    }
    w.header.enabled = false;
    // Sections 9 to 13: the entries of every record that is no implicit
    // rectangle, in record order.
    const Counters zero{};
    for (int t = 0; t < 5 && good; ++t) {
        Chunker chunker(w, descriptors, coordinates + t, 0, 0, 0);
        for (uint64_t g = 0; g < G && good; ++g) {
            const ViewportGeometry r = scene.geometry_record(g);
            if (r.implicit) continue;
            const ViewportRange range = t == 0   ? r.coordinate_range
                                        : t == 1 ? r.ring_range
                                        : t == 2 ? r.mesh_vertex_range
                                        : t == 3 ? r.triangle_range
                                                 : r.edge_range;
            for (uint64_t i = range.first; i < range.first + range.second && good; ++i) {
                chunker.before(zero);
                switch (t) {
                    case 0: {
                        const ViewportCoordinate v = scene.coordinate(i);
                        good = w.write_pair(v[0], v[1]);
                        break;
                    }
                    case 1: good = w.write_u64(scene.ring_end(i)); break;
                    case 2: {
                        const ViewportMeshVertex v = scene.mesh_vertex(i);
                        good = w.write_f64(v[0]) && w.write_f64(v[1]);
                        break;
                    }
                    case 3: {
                        const ViewportTriangle v = scene.triangle(i);
                        good = w.write_u64(v[0]) && w.write_u64(v[1]) && w.write_u64(v[2]);
                        break;
                    }
                    default: {
                        const ViewportEdge v = scene.edge(i);
                        good = w.write_pair(v[0], v[1]);
                    }
                }
                chunker.after(zero);
            }
        }
        chunker.finish();
    }
    // Sections 14 and 15.
    {
        Chunker chunker(w, descriptors, repetition_offsets, 0, 0, 0);
        for (uint64_t k = 0; k < K && good; ++k) {
            chunker.before(zero);
            const ViewportCoordinate v = scene.repetition_offset(k);
            good = w.write_pair(v[0], v[1]);
            chunker.after(zero);
        }
        chunker.finish();
    }
    {
        Chunker heads(w, descriptors, pick_grids, 1, 0, 0);
        for (uint64_t b = 0; b < H && good; ++b) {
            heads.before(zero);
            good = w.write_u64(scene.grid_bucket_head(b));
            heads.after(zero);
        }
        heads.finish();
        Chunker entries(w, descriptors, pick_grids, 2, H, 8 * H);
        for (uint64_t e = 0; e < N && good; ++e) {
            entries.before(zero);
            const ViewportGridEntry v = scene.grid_bucket_entry(e);
            good = w.write_pair(v.geometry, v.next);
            entries.after(zero);
        }
        entries.finish();
    }
    if (!good || descriptors.size() != chunk_count || !scene.ok()) return false;

    // Section 16, the manifest.
    w.header.enabled = true;
    good = w.write_magic("QLVM") && w.write_u16(1) && w.write_u16(1) && w.write_u32(0) &&
           w.write_u32(manifest_header_size) && w.write_u32(cell_summary_size) && w.write_u32(chunk_descriptor_size) &&
           w.write_u64(chunk_count) && w.write_u64(cell_count) && w.write_u64(list_total) && w.write_u64(G) &&
           w.write_u64(P);
    for (int t = 0; t < 5; ++t) good = good && w.write_pair(totals[t], stored[t]);
    good = good && w.write_u64(K) && w.write_u64(H) && w.write_u64(N) && w.write_u64(R);
    uint64_t first_list = 0;
    for (uint64_t c = 0; c < cell_count && good; ++c) {
        const CellFacts& f = facts[c];
        const ViewportCellGrid& grid = scene.cell_grids[c];
        const uint64_t list_count = scene.distinct_layers[c].size();
        const bool has_geometry = scene.cells[c].geometry_range.second != 0;
        good = w.write_box(has_geometry ? f.bounds : std::array<int64_t, 4>{}) && w.write_u32(has_geometry ? 1 : 0) &&
               w.write_u32(0) && w.write_u64(depth[c]) && w.write_u64(f.triangles) && w.write_u64(f.edges) &&
               w.write_u64(f.layer_runs) && w.write_u64(first_list) && w.write_u64(list_count) &&
               w.write_u32(grid.columns) && w.write_u32(grid.rows) && w.write_pair(grid.first_bucket, grid.bucket_count) &&
               w.write_pair(grid.first_entry, grid.entry_count) && w.write_u64(grid.overflow_head);
        first_list += list_count;
    }
    for (const auto& list : scene.distinct_layers) {
        std::vector<uint64_t> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        for (uint64_t layer : sorted) good = good && w.write_u64(layer);
    }
    for (const Descriptor& d : descriptors) {
        good = good && w.write_u32(d.kind) && w.write_u32(d.part) && w.write_u64(d.byte_offset) &&
               w.write_u64(d.byte_size) && w.write_u64(d.first_record) && w.write_u64(d.record_count);
        for (uint64_t v : d.start) good = good && w.write_u64(v);
        for (uint64_t v : d.end) good = good && w.write_u64(v);
        good = good && w.write_u64(d.hash);
    }
    w.header.enabled = false;
    if (!good || !stream.good() || static_cast<uint64_t>(stream.tellp()) != file_size) return false;
    stream.seekp(32);
    if (!stream.good() || !w.write_u64(w.header.hash)) return false;
    return file.commit();
}

}  // namespace zelk
