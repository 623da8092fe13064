/*
 * Rebuilds a viewport scene from a mapped sidecar, or returns null when the file is malformed or
 * was made for another source, top cell or layer digest. read_viewport_sidecar checks the header,
 * directory and checksum, then the identity, and then decodes the small sections into vectors.
 * read_manifest comes after those, since it tests its figures against the cells and layers already
 * read. The large record sections are not decoded here: the scene gets pointers into the mapping,
 * plus chunk descriptors that carry the hashes. viewport_source_identity supplies the file facts
 * that the identity section is compared with.
 */
#include "viewport/ViewportSidecarReader.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "viewport/ViewportFinishing.hpp"
#include "viewport/ViewportSidecarFormat.hpp"
#include "viewport/ViewportSidecarMapping.hpp"

namespace zelk {

using namespace sidecar;

namespace {

// Bounds of one section inside the mapping. It owns nothing, so the mapping must outlive it; each
// call of reader() starts again at the first byte.
struct View {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    RecordReader reader() const { return {data, size, 0}; }
};

bool finite(uint64_t bits) { return std::isfinite(std::bit_cast<double>(bits)); }

bool read_cells(RecordReader r, ViewportScene& scene) {
    uint64_t count;
    // A cell with an empty name takes 152 bytes: 8 for the name length, 32 for the box, 16 for the
    // flag and slot, 80 for five ranges and 16 for two counts. Bounding the count this way also
    // bounds the reserve below.
    if (!r.read_count(count, 152)) return false;
    scene.cells.reserve(static_cast<size_t>(count));
    for (uint64_t c = 0; c < count; ++c) {
        ViewportCell cell;
        uint64_t valid, slot;
        if (!r.read_string(cell.name) || !r.read_box(cell.bounds) || !r.read_u64(valid) || valid > 1 ||
            !r.read_u64(slot) || static_cast<int64_t>(slot) < -1)
            return false;
        cell.bounds_valid = valid != 0;
        // This stored slot is provisional: read_viewport_sidecar assigns every slot anew once the
        // manifest figures are known.
        cell.geometry_slot = static_cast<int64_t>(slot);
        ViewportRange* ranges[5] = {&cell.geometry_range, &cell.placement_range, &cell.label_range,
                                    &cell.port_range, &cell.connection_range};
        for (ViewportRange* range : ranges)
            if (!r.read_u64(range->first) || !r.read_u64(range->second)) return false;
        if (!r.read_u64(cell.effective_geometry_count) || !r.read_u64(cell.effective_instance_count)) return false;
        scene.cells.push_back(std::move(cell));
    }
    // Bytes left over after the last record make the section invalid, as in the other section
    // readers.
    return r.at_end();
}

bool read_layers(RecordReader r, ViewportScene& scene) {
    uint64_t count;
    // 28 is a lower bound made of three 4-byte words and two string lengths; the color bytes come
    // on top. It limits the reserve, while the reads below do the exact checking.
    if (!r.read_count(count, 28)) return false;
    scene.layers.reserve(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) {
        ViewportLayer layer;
        if (!r.read_u32(layer.layer) || !r.read_u32(layer.datatype) || !r.read_string(layer.name) ||
            !r.read_string(layer.description))
            return false;
        for (uint8_t& component : layer.color)
            if (!r.read_u8(component)) return false;
        if (!r.read_u32(layer.pattern) || layer.pattern > 15) return false;
        scene.layers.push_back(std::move(layer));
    }
    return r.at_end();
}

bool read_labels(RecordReader r, ViewportScene& scene) {
    uint64_t count;
    if (!r.read_count(count, 72)) return false;
    scene.labels.reserve(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) {
        ViewportLabel label;
        uint64_t rotation, magnification;
        uint32_t reflection;
        // Accepted anchors are 0-2, 4-6 and 8-10. The excluded 3 and 7 are the values up to 10
        // whose two low bits are both set.
        if (!r.read_u64(label.cell) || !r.read_u64(label.layer) || !r.read_string(label.text) ||
            !r.read_pair(label.origin) || !r.read_u64(rotation) || !r.read_u64(magnification) ||
            !finite(rotation) || !finite(magnification) || !r.read_u32(label.anchor) ||
            label.anchor > 10 || label.anchor == 3 || label.anchor == 7 || !r.read_u32(reflection) ||
            reflection > 1 || !r.read_u64(label.trailing_value))
            return false;
        label.rotation = std::bit_cast<double>(rotation);
        label.magnification = std::bit_cast<double>(magnification);
        label.x_reflection = reflection != 0;
        scene.labels.push_back(std::move(label));
    }
    return r.at_end();
}

bool read_ports(RecordReader r, ViewportScene& scene) {
    uint64_t count;
    if (!r.read_count(count, 88)) return false;
    scene.ports.reserve(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) {
        ViewportPort port;
        uint32_t flags;
        uint64_t words[8];
        if (!r.read_u64(port.cell) || !r.read_string(port.name) || !r.read_u32(port.kind) || port.kind > 2 ||
            !r.read_u32(flags) || flags > 7)
            return false;
        for (uint64_t& word : words)
            if (!r.read_u64(word)) return false;
        // Words 0-2 are the center, 3-5 the input vector as raw doubles, 6 the bend radius and 7
        // the width. Only the doubles need a test, as every bit pattern is a valid integer.
        for (int i = 0; i < 3; ++i) {
            port.center[i] = static_cast<int64_t>(words[i]);
            if (!finite(words[3 + i])) return false;
            port.input_vector[i] = std::bit_cast<double>(words[3 + i]);
        }
        port.bend_radius = static_cast<int64_t>(words[6]);
        port.width = static_cast<int64_t>(words[7]);
        port.electrical = flags & 1u;
        port.extended = flags & 2u;
        port.inverted = flags & 4u;
        scene.ports.push_back(std::move(port));
    }
    return r.at_end();
}

// Per-cell figures the manifest adds to section 3.
struct CellSummary {
    uint64_t triangles = 0;
    uint64_t edges = 0;
    uint64_t layer_runs = 0;
};

// Reads the manifest in its stored order: header, one summary per cell, the layer lists, then the
// chunk descriptors. Running sums prove that the pieces of each table lie end to end and add up to
// the header totals. It returns false at the first mismatch and may then leave the output
// arguments partly filled, so the caller must drop them.
bool read_manifest(const View (&sections)[17], const std::shared_ptr<ViewportSidecarMapping>& mapping,
                   ViewportScene& scene, ViewportScene::MappedTables& tables,
                   std::shared_ptr<ViewportSceneValidation>& validation, std::vector<CellSummary>& summaries) {
    RecordReader r = sections[manifest].reader();
    if (r.size < manifest_header_size || std::memcmp(r.data, "QLVM", 4) != 0) return false;
    r.position = 4;
    uint16_t version, second;
    uint32_t reserved, header, summary, descriptor;
    if (!r.read_u16(version) || !r.read_u16(second) || version != 1 || second != 1 || !r.read_u32(reserved) ||
        reserved != 0 || !r.read_u32(header) || !r.read_u32(summary) || !r.read_u32(descriptor) ||
        header != manifest_header_size || summary != cell_summary_size || descriptor != chunk_descriptor_size)
        return false;
    // The 19 counts are, in order: chunks, cells, list entries, geometry records, placements, five
    // pairs of total and stored entries, repetition offsets, bucket heads, bucket entries and
    // implicit rectangles. With the 24 bytes before them they fill the 176-byte header.
    uint64_t counts[19];
    for (uint64_t& count : counts)
        if (!r.read_u64(count)) return false;
    const uint64_t chunk_count = counts[0], cell_count = counts[1], list_total = counts[2];
    tables.geometry_count = counts[3];
    tables.placement_count = counts[4];
    for (int t = 0; t < 5; ++t) {
        tables.totals[t] = counts[5 + 2 * t];
        tables.stored[t] = counts[6 + 2 * t];
    }
    tables.repetition_offset_count = counts[15];
    tables.bucket_head_count = counts[16];
    tables.bucket_entry_count = counts[17];
    const uint64_t R = tables.rectangle_count = counts[18];
    // A rectangle ordinal has 31 bits in the geometry flags word, hence the limit on R. It also
    // keeps the products in the next loop far from overflow.
    if (cell_count != scene.cells.size() || R > 0x7fffffffu || R > tables.geometry_count) return false;
    for (int t = 0; t < 5; ++t) {
        // Implicit rectangles count in a table's total but take no stored entries. With 10 of
        // them, a coordinate total of 100 must come with 60 stored. Testing skipped against the
        // total first keeps the subtraction from wrapping.
        const uint64_t skipped = implicit_entries[t] * R;
        if (skipped > tables.totals[t] || tables.stored[t] != tables.totals[t] - skipped) return false;
    }
    uint64_t expected = 0, part;
    // The section must have exactly the size its counts imply. For 2 cells, 3 list entries and 1
    // chunk that is 176 + 272 + 24 + 144 = 616 bytes. Each step checks for overflow, and the match
    // bounds the reserves below by the real file size.
    if (__builtin_mul_overflow(cell_count, cell_summary_size, &expected) ||
        __builtin_add_overflow(expected, manifest_header_size, &expected) ||
        __builtin_mul_overflow(list_total, uint64_t{8}, &part) || __builtin_add_overflow(expected, part, &expected) ||
        __builtin_mul_overflow(chunk_count, chunk_descriptor_size, &part) ||
        __builtin_add_overflow(expected, part, &expected) || expected != r.size)
        return false;

    validation = std::make_shared<ViewportSceneValidation>();
    validation->depths.reserve(static_cast<size_t>(cell_count));
    scene.cell_grids.reserve(static_cast<size_t>(cell_count));
    summaries.reserve(static_cast<size_t>(cell_count));
    // The layer lists are stored after all the summaries, so each cell's range is kept here until
    // the second pass.
    std::vector<ViewportRange> lists;
    lists.reserve(static_cast<size_t>(cell_count));
    uint64_t list_sum = 0, bucket_sum = 0, entry_sum = 0, depth_max = 0;
    for (uint64_t c = 0; c < cell_count; ++c) {
        const uint64_t geometry_count = scene.cells[c].geometry_range.second;
        std::array<int64_t, 4> bounds;
        uint32_t flag, zero;
        uint64_t depth, first_list, list_count;
        CellSummary s;
        ViewportCellGrid grid;
        // The flag must agree with whether the cell has geometry of its own. Depth stays below the
        // cell count because a path that repeats no cell has at most cell_count - 1 steps.
        if (!r.read_box(bounds) || !r.read_u32(flag) || flag > 1 || flag != (geometry_count != 0 ? 1u : 0u) ||
            !r.read_u32(zero) || zero != 0 || !r.read_u64(depth) || depth >= cell_count || !r.read_u64(s.triangles) ||
            !r.read_u64(s.edges) || !r.read_u64(s.layer_runs) || !r.read_u64(first_list) ||
            !r.read_u64(list_count) || !r.read_u32(grid.columns) || !r.read_u32(grid.rows) ||
            !r.read_u64(grid.first_bucket) || !r.read_u64(grid.bucket_count) || !r.read_u64(grid.first_entry) ||
            !r.read_u64(grid.entry_count) || !r.read_u64(grid.overflow_head))
            return false;
        if (flag && (bounds[0] > bounds[2] || bounds[1] > bounds[3])) return false;
        // Each list starts where the previous cell's ended, which rules out gaps and overlaps. The
        // remaining space is found by subtraction, after the start is known to be in range, so
        // huge counts cannot wrap.
        if (first_list != list_sum || first_list > list_total || list_count > list_total - first_list) return false;
        // Distinct layers cannot outnumber layer runs, nor runs the geometry records. Five records
        // on layers 2, 2, 7, 2, 2 give two layers, three runs and five records.
        if ((list_count == 0) != (geometry_count == 0) || list_count > s.layer_runs || s.layer_runs > geometry_count)
            return false;
        // Grids are packed end to end like the lists. Widening columns before multiplying matters:
        // 70000 by 70000 is 4900000000, which does not fit in 32 bits. A cell has buckets exactly
        // when it has layers.
        if (grid.first_bucket != bucket_sum || grid.first_entry != entry_sum ||
            uint64_t{grid.columns} * grid.rows != grid.bucket_count || (grid.bucket_count == 0) != (list_count == 0))
            return false;
        if (grid.first_bucket > tables.bucket_head_count ||
            grid.bucket_count > tables.bucket_head_count - grid.first_bucket ||
            grid.first_entry > tables.bucket_entry_count ||
            grid.entry_count > tables.bucket_entry_count - grid.first_entry)
            return false;
        // viewport_no_index stands for no overflow chain. Any other head must fall inside this
        // cell's own entries, so a cell without entries can have no head.
        if (grid.overflow_head != viewport_no_index &&
            (grid.overflow_head < grid.first_entry || grid.overflow_head - grid.first_entry >= grid.entry_count))
            return false;
        list_sum += list_count;
        bucket_sum += grid.bucket_count;
        entry_sum += grid.entry_count;
        scene.cell_grids.push_back(grid);
        validation->depths.push_back(depth);
        validation->geometry_bounds.push_back(bounds);
        validation->triangle_totals.push_back(s.triangles);
        validation->edge_totals.push_back(s.edges);
        depth_max = std::max(depth_max, depth);
        summaries.push_back(s);
        lists.push_back({first_list, list_count});
    }
    // The checks above stop tables from running over; these equalities also reject entries that no
    // cell claims.
    if (list_sum != list_total || bucket_sum != tables.bucket_head_count || entry_sum != tables.bucket_entry_count)
        return false;
    scene.hierarchy_depth = depth_max;

    scene.distinct_layers.resize(static_cast<size_t>(cell_count));
    for (uint64_t c = 0; c < cell_count; ++c) {
        std::vector<uint64_t>& list = scene.distinct_layers[c];
        list.reserve(static_cast<size_t>(lists[c].second));
        for (uint64_t k = 0; k < lists[c].second; ++k) {
            uint64_t layer;
            // A layer number must index the layers already read and may appear once per cell.
            if (!r.read_u64(layer) || layer >= scene.layers.size() ||
                std::find(list.begin(), list.end(), layer) != list.end())
                return false;
            list.push_back(layer);
        }
    }

    validation->chunks.reserve(static_cast<size_t>(chunk_count));
    // Indexed by section kind, these hold where the next chunk must begin. Both parts of
    // pick_grids share one pair, so record numbers continue from the first part into the second.
    uint64_t running_offset[17] = {}, running_record[17] = {};
    uint32_t last_kind = 0, last_part = 0;
    std::array<uint64_t, 6> geometry_end{};
    uint64_t placement_end = 0;
    for (uint64_t k = 0; k < chunk_count; ++k) {
        auto chunk = std::make_unique<SidecarChunk>();
        if (!r.read_u32(chunk->kind) || !r.read_u32(chunk->part) || !r.read_u64(chunk->byte_offset) ||
            !r.read_u64(chunk->byte_size) || !r.read_u64(chunk->first_record) || !r.read_u64(chunk->record_count))
            return false;
        for (uint64_t& v : chunk->start)
            if (!r.read_u64(v)) return false;
        for (uint64_t& v : chunk->end)
            if (!r.read_u64(v)) return false;
        if (!r.read_u64(chunk->hash)) return false;
        const uint32_t kind = chunk->kind, part = chunk->part;
        const uint64_t size = record_size(kind, part);
        // A zero record size rejects sections that are not chunked and parts that do not exist.
        // The range test on kind must come before it indexes the 17-element arrays below.
        if (kind < 1 || kind > 16 || size == 0 || chunk->record_count < 1 || chunk->byte_size < 1 ||
            chunk->byte_size > chunk_limit)
            return false;
        // Descriptors are sorted by kind and then part. Equal neighbours are allowed because a
        // large section spans several chunks.
        if (kind < last_kind || (kind == last_kind && part < last_part)) return false;
        last_kind = kind;
        last_part = part;
        uint64_t bytes;
        // A chunk holds whole records. For geometry the limit allows 29127 records of 144 bytes,
        // or 4194288 bytes, which leaves 16 bytes of the 4 MiB unused.
        if (__builtin_mul_overflow(size, chunk->record_count, &bytes) || bytes != chunk->byte_size) return false;
        if (chunk->byte_offset != running_offset[kind] || chunk->first_record != running_record[kind]) return false;
        const View& section = sections[kind];
        // This check has to precede the pointer arithmetic that sets chunk->data.
        if (chunk->byte_offset > section.size || chunk->byte_size > section.size - chunk->byte_offset) return false;
        // Bucket entries follow the heads, which take 8 bytes each: with 100 heads, a part 2 chunk
        // starts no earlier than byte 800 and record 100.
        if (kind == pick_grids && part == 2 &&
            (chunk->byte_offset < 8 * tables.bucket_head_count || chunk->first_record < tables.bucket_head_count))
            return false;
        if (kind == geometry) {
            // The six cursors chain from chunk to chunk, so the state in which a chunk begins is
            // known without decoding the ones before it. None may run backwards.
            if (chunk->start != geometry_end) return false;
            for (int i = 0; i < 6; ++i)
                if (chunk->end[i] < chunk->start[i]) return false;
            geometry_end = chunk->end;
        } else if (kind == placements) {
            // Placements use the first cursor alone, to track repetition offsets; the other five
            // must stay zero.
            if (chunk->start[0] != placement_end || chunk->end[0] < chunk->start[0]) return false;
            for (int i = 1; i < 6; ++i)
                if (chunk->start[i] != 0 || chunk->end[i] != 0) return false;
            placement_end = chunk->end[0];
        } else {
            for (int i = 0; i < 6; ++i)
                if (chunk->start[i] != 0 || chunk->end[i] != 0) return false;
        }
        chunk->data = section.data + chunk->byte_offset;
        running_offset[kind] += chunk->byte_size;
        running_record[kind] += chunk->record_count;
        // The raw pointer is taken before the move empties chunk. It stays valid because the
        // descriptor lives on the heap and validation->chunks owns it.
        validation->by_kind[kind].push_back(chunk.get());
        validation->chunks.push_back(std::move(chunk));
    }
    if (!r.at_end()) return false;
    // Cursor 0 counts implicit rectangles and cursors 1-5 follow the five flat tables, using
    // totals rather than stored counts. The last geometry chunk must end on these figures.
    const std::array<uint64_t, 6> totals = {R,
                                            tables.totals[0],
                                            tables.totals[1],
                                            tables.totals[2],
                                            tables.totals[3],
                                            tables.totals[4]};
    if (geometry_end != totals || placement_end != tables.repetition_offset_count) return false;
    const uint64_t records[17] = {0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  tables.geometry_count,
                                  tables.placement_count,
                                  0,
                                  0,
                                  tables.stored[0],
                                  tables.stored[1],
                                  tables.stored[2],
                                  tables.stored[3],
                                  tables.stored[4],
                                  tables.repetition_offset_count,
                                  tables.bucket_head_count + tables.bucket_entry_count,
                                  0};
    // Every chunked section must be covered to its last byte and record, so no part of it lacks a
    // hash. An empty section passes with no chunks, as both sides are zero.
    for (uint32_t kind : {5u, 6u, 9u, 10u, 11u, 12u, 13u, 14u, 15u})
        if (running_offset[kind] != sections[kind].size || running_record[kind] != records[kind]) return false;

    tables.geometry = sections[geometry].data;
    tables.placements = sections[placements].data;
    // This relies on the section numbers 9 to 13 running in the same order as the tables:
    // coordinates, ring ends, mesh vertices, triangles, edges.
    for (int t = 0; t < 5; ++t) tables.flat[t] = sections[coordinates + t].data;
    tables.repetition_offsets = sections[repetition_offsets].data;
    tables.bucket_heads = sections[pick_grids].data;
    tables.bucket_entries = sections[pick_grids].data + 8 * tables.bucket_head_count;
    (void)mapping;
    return true;
}

}  // namespace

// Gathers the facts that tie a sidecar to its source file. Links are resolved first, so different
// names for one file give the same path. The identity is written after the last check, so a
// failure leaves it unchanged.
bool viewport_source_identity(const std::string& path, ViewportSourceIdentity& identity) {
    std::error_code code;
    const std::filesystem::path canonical = std::filesystem::canonical(path, code);
    if (code) return false;
    if (!std::filesystem::is_regular_file(canonical, code) || code) return false;
    const uintmax_t size = std::filesystem::file_size(canonical, code);
    if (code) return false;
    const auto time = std::filesystem::last_write_time(canonical, code);
    if (code) return false;
    identity.canonical_path = canonical.native();
    // The count is in nanoseconds from the file clock's own epoch, so it is fit for comparing with
    // a value obtained the same way, not for showing as a calendar date.
    identity.file_size = size;
    identity.last_write_time =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    return true;
}

std::shared_ptr<ViewportScene> read_viewport_sidecar(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                     const ViewportSourceIdentity& identity,
                                                     const std::optional<std::string>& top_cell,
                                                     uint64_t layer_digest) {
    if (!mapping) return nullptr;
    const uint8_t* data = mapping->data();
    const uint64_t size = mapping->size();
    // The size test comes first because the loads after it read header bytes. The final comparison
    // makes sure the whole directory can be read before the loop below does so.
    if (size < header_size || std::memcmp(data, "QLVS", 4) != 0 || load_u16(data + 4) != 1 ||
        load_u16(data + 6) != scene_revision || load_u32(data + 8) != 0x01020304u || load_u32(data + 12) != section_count ||
        load_u64(data + 16) != header_size || load_u64(data + 24) != size || size < directory_end)
        return nullptr;
    const uint64_t checksum = load_u64(data + 32);

    // Indexed by section number 1 to 16; slot 0 stays empty.
    View sections[17];
    uint64_t offset = directory_end;
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint8_t* entry = data + header_size + 24 * i;
        // Directory entries are 24 bytes, so 16 of them run from byte 40 to 424. Each section must
        // begin where the last one ended: 100 bytes at 424 put the next at 524. As offset never
        // exceeds size, the subtraction in the test cannot wrap.
        const uint64_t section_offset = load_u64(entry + 8), section_size = load_u64(entry + 16);
        if (load_u32(entry) != i + 1 || load_u32(entry + 4) != 0 || section_offset != offset ||
            section_size > size - offset)
            return nullptr;
        sections[i + 1] = {data + offset, section_size};
        offset += section_size;
    }
    if (offset != size) return nullptr;

    // The checksum covers the directory and the small sections, not the 40-byte header that holds
    // it. Large sections are covered indirectly: their chunk hashes sit in the manifest, section
    // 16, which is hashed here.
    uint64_t hash = viewport_fnv1a(data + header_size, directory_end - header_size);
    for (uint32_t kind : {1u, 2u, 3u, 4u, 7u, 8u, 16u})
        hash = viewport_fnv1a(sections[kind].data, sections[kind].size, hash);
    if (hash != checksum) return nullptr;

    // The qualifier is needed because the parameter named identity hides the section constant.
    RecordReader r = sections[sidecar::identity].reader();
    std::string path, requested, top_name;
    uint64_t file_size, time, flag, digest;
    if (!r.read_string(path) || !r.read_u64(file_size) || !r.read_u64(time) || !r.read_u64(flag) || flag > 1 ||
        !r.read_string(requested) || !r.read_string(top_name) || !r.read_u64(digest) || !r.at_end())
        return nullptr;
    // Any difference makes the sidecar stale. The flag tells a scene requested without a top cell
    // from one requested with an empty name, since both give an empty string here.
    if (path != identity.canonical_path || file_size != identity.file_size ||
        static_cast<int64_t>(time) != identity.last_write_time || (flag != 0) != top_cell.has_value() ||
        requested != top_cell.value_or(std::string()) || digest != layer_digest)
        return nullptr;

    auto scene = std::make_shared<ViewportScene>();
    RecordReader words = sections[sidecar::words].reader();
    if (!words.read_u64(scene->top_cell) || !words.read_u64(scene->instance_count) || !words.at_end()) return nullptr;
    if (!read_cells(sections[cells].reader(), *scene) || !read_layers(sections[layers].reader(), *scene) ||
        !read_labels(sections[labels].reader(), *scene) || !read_ports(sections[ports].reader(), *scene))
        return nullptr;

    ViewportScene::MappedTables tables;
    std::shared_ptr<ViewportSceneValidation> validation;
    std::vector<CellSummary> summaries;
    // Cells and layers have to be loaded by now: the manifest's cell count, geometry counts and
    // layer numbers are checked against them.
    if (!read_manifest(sections, mapping, *scene, tables, validation, summaries)) return nullptr;
    scene->attach_sidecar(mapping, validation, tables);
    if (!scene->check_consistency(top_name)) return nullptr;

    // Resident slots by the rule of scenes built in memory.
    uint64_t budget = viewport_resident_budget;
    int64_t slot = 0;
    // Slots are handed out in cell order while the shared budget lasts. A cell that does not fit
    // is passed over, and a cheaper one later may still get a slot, so slot numbers stay
    // consecutive.
    for (uint64_t c = 0; c < scene->cells.size(); ++c) {
        ViewportCell& cell = scene->cells[c];
        const CellSummary& s = summaries[c];
        const uint64_t n = cell.geometry_range.second, t = s.triangles, e = s.edges, l = s.layer_runs;
        cell.geometry_slot = -1;
        // The limit on t must be tested first: 60 * 139810 is 8388600, just under 8388608, so the
        // subtraction cannot wrap. With t at 100000, up to 59715 edges are accepted.
        if (n < 1 || n > 4096 || l < 1 || l > n || t > 139810 || e > (8388608 - 60 * t) / 40) continue;
        // For 100 triangles, 200 edges and 3 layer runs the cost is 6000 + 8000 + 48 + 68 = 14116.
        const uint64_t cost = 60 * t + 40 * e + 16 * l + 68;
        if (cost > budget) continue;
        budget -= cost;
        cell.geometry_slot = slot++;
    }
    return scene;
}

}  // namespace zelk
