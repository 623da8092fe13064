/*
 * Reads mesh entries of one geometry by their scene-wide index. The constructor chooses the route:
 * without a mapped geometry table, or for an implicit record, the scene's own accessors answer;
 * otherwise stored_position turns the index into a row of the mapped section and the fields are
 * loaded from its bytes. All reads share valid_, and once it is false every later read returns
 * false.
 */
#include "viewport/GeometryMeshCursor.hpp"

#include "viewport/ViewportSidecarFormat.hpp"

namespace zelk {

using namespace sidecar;

GeometryMeshCursor::GeometryMeshCursor(const ViewportScene& scene, uint64_t g) : scene_(scene) {
    if (!scene.mapped_tables().geometry) {
        record_ = scene.geometry_record(g);
        valid_ = scene.ok() && g < scene.geometry_count();
        return;
    }
    uint32_t flags = 0;
    valid_ = scene.stored_geometry(g, record_, flags);
    // The lowest flag bit is not part of the ordinal and is shifted out.
    ordinal_ = flags >> 1;
    sidecar_ = valid_ && !record_.implicit;
}

bool GeometryMeshCursor::stored_position(int table, uint64_t index, uint64_t& position) {
    const ViewportRange range = table == 2 ? record_.mesh_vertex_range
                                : table == 3 ? record_.triangle_range
                                             : record_.edge_range;
    // Subtracting after the lower-bound test avoids forming first + second, which could overflow.
    if (!valid_ || index < range.first || index - range.first >= range.second) return false;
    const int w = table - 2;
    const ViewportScene::MappedTables& tables = scene_.mapped_tables();
    if (!checked_[w]) {
        const uint64_t factor = implicit_entries[table];
        // Equivalent to first < factor * ordinal_, but without a product that could overflow; it
        // also keeps the subtraction below from wrapping. With factor 4, ordinal 3 and first 20, 5
        // is not below 3 and the base is 20 - 12 = 8.
        if (range.first / factor < ordinal_) {
            valid_ = false;
        } else {
            base_[w] = range.first - factor * ordinal_;
            // The whole window must fit in the stored rows, so later calls need only the index
            // test above.
            valid_ = base_[w] <= tables.stored[table] && tables.stored[table] - base_[w] >= range.second;
        }
        if (!valid_) {
            scene_.mark_failed();
            return false;
        }
        checked_[w] = true;
    }
    position = base_[w] + (index - range.first);
    const uint32_t kinds[3] = {mesh_vertices, triangles, edges};
    // The window check is done once per table, but the chunk holding the row is validated on each
    // call.
    return scene_.validate_chunk(kinds[w], 0, position);
}

bool GeometryMeshCursor::vertex(uint64_t index, ViewportMeshVertex& out) {
    if (!sidecar_) {
        const ViewportRange range = record_.mesh_vertex_range;
        if (!valid_ || index < range.first || index - range.first >= range.second) return false;
        out = scene_.mesh_vertex(index);
        return scene_.ok();
    }
    uint64_t position;
    if (!stored_position(2, index, position)) return false;
    // A stored vertex is two 8-byte doubles, which gives the stride of 16; triangles use 24 bytes
    // for three 8-byte indices and edges 16 for two.
    const uint8_t* p = scene_.mapped_tables().flat[2] + 16 * position;
    out = {load_f64(p), load_f64(p + 8)};
    return true;
}

bool GeometryMeshCursor::triangle(uint64_t index, ViewportTriangle& out) {
    if (!sidecar_) {
        const ViewportRange range = record_.triangle_range;
        if (!valid_ || index < range.first || index - range.first >= range.second) return false;
        out = scene_.triangle(index);
        return scene_.ok();
    }
    uint64_t position;
    if (!stored_position(3, index, position)) return false;
    const uint8_t* p = scene_.mapped_tables().flat[3] + 24 * position;
    out = {load_u64(p), load_u64(p + 8), load_u64(p + 16)};
    return true;
}

bool GeometryMeshCursor::edge(uint64_t index, ViewportEdge& out) {
    if (!sidecar_) {
        const ViewportRange range = record_.edge_range;
        if (!valid_ || index < range.first || index - range.first >= range.second) return false;
        out = scene_.edge(index);
        return scene_.ok();
    }
    uint64_t position;
    if (!stored_position(4, index, position)) return false;
    const uint8_t* p = scene_.mapped_tables().flat[4] + 16 * position;
    out = {load_u64(p), load_u64(p + 8)};
    return true;
}

}  // namespace zelk
