#pragma once
// The on-disk form of a viewport scene (".qlvs"): a 40-byte header, a
// directory of 16 sections, small sections checked when the file is opened
// and large record sections cut into chunks of at most 4 MiB, each with its
// own FNV-1a-64 hash, checked on first use. Everything is little-endian and
// unpadded. The pieces here are shared by the writer, the reader and the
// lazy validation.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportSidecarMapping.hpp"

namespace zelk {

namespace sidecar {

inline constexpr uint64_t fnv_basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t header_size = 40;
// The header's second version field counts revisions of what a scene holds
// for one file: a sidecar of an earlier revision (circles fitted to
// outlines, say, a GDSII file's context information opened as a cell, or
// paths without width left out) is stale, and is built again.
inline constexpr uint16_t scene_revision = 4;
inline constexpr uint64_t directory_end = 424;
inline constexpr uint32_t section_count = 16;
inline constexpr uint64_t chunk_limit = 4194304;
inline constexpr uint64_t manifest_header_size = 176;
inline constexpr uint64_t cell_summary_size = 136;
inline constexpr uint64_t chunk_descriptor_size = 144;

enum Section : uint32_t {
    identity = 1,
    words = 2,
    cells = 3,
    layers = 4,
    geometry = 5,
    placements = 6,
    labels = 7,
    ports = 8,
    coordinates = 9,
    ring_ends = 10,
    mesh_vertices = 11,
    triangles = 12,
    edges = 13,
    repetition_offsets = 14,
    pick_grids = 15,
    manifest = 16,
};

// Record size of a chunked section and part; 0 for any other.
constexpr uint64_t record_size(uint32_t kind, uint32_t part) {
    if (kind == pick_grids) return part == 1 ? 8 : part == 2 ? 16 : 0;
    if (part != 0) return 0;
    switch (kind) {
        case geometry: return 144;
        case placements: return 160;
        case coordinates:
        case mesh_vertices:
        case edges:
        case repetition_offsets: return 16;
        case ring_ends: return 8;
        case triangles: return 24;
        default: return 0;
    }
}

// Records per full chunk.
constexpr uint64_t chunk_capacity(uint32_t kind, uint32_t part) { return chunk_limit / record_size(kind, part); }

// Entries an implicit rectangle stands for in each flat table.
inline constexpr uint64_t implicit_entries[5] = {4, 1, 4, 2, 4};

inline uint64_t load_u64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline uint32_t load_u32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline uint16_t load_u16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int64_t load_i64(const uint8_t* p) noexcept { return static_cast<int64_t>(load_u64(p)); }
inline double load_f64(const uint8_t* p) noexcept { return std::bit_cast<double>(load_u64(p)); }
inline void store_u64(uint8_t* p, uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void store_u32(uint8_t* p, uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

}  // namespace sidecar

// A bounded little-endian reader over one section.
struct RecordReader {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;

    uint64_t left() const noexcept { return size - position; }
    bool at_end() const noexcept { return position == size; }
    bool skip(uint64_t n) noexcept;
    bool read_u64(uint64_t& out) noexcept;
    bool read_u32(uint32_t& out) noexcept;
    bool read_u16(uint16_t& out) noexcept;
    bool read_u8(uint8_t& out) noexcept;
    bool read_pair(std::array<int64_t, 2>& out) noexcept;
    bool read_box(std::array<int64_t, 4>& out) noexcept;
    bool read_finite(double& out) noexcept;
    bool read_finite_pair(std::array<double, 2>& out) noexcept;
    // A u64 length, then that many bytes.
    bool read_string(std::string& out);
    // A u64 count that the bytes left can hold at `minimum` bytes a record.
    bool read_count(uint64_t& count, uint64_t minimum) noexcept;
};

// Writes little-endian words to a stream while two FNV-1a-64 accumulators,
// each switched on and off, absorb what is written: one for the header
// checksum, one for the open chunk.
class SidecarWriter {
public:
    explicit SidecarWriter(std::ostream& out) : out_(out) {}
    SidecarWriter(const SidecarWriter&) = delete;
    SidecarWriter& operator=(const SidecarWriter&) = delete;
    ~SidecarWriter() { flush(); }

    // Hands the buffered bytes to the stream; false on a stream error.
    bool flush();

    bool write_bytes(const void* data, uint64_t n);
    bool write_magic(const char* text) { return write_bytes(text, 4); }
    bool write_u8(uint8_t value) { return write_bytes(&value, 1); }
    bool write_u16(uint16_t value);
    bool write_u32(uint32_t value);
    bool write_u64(uint64_t value);
    bool write_i64(int64_t value) { return write_u64(static_cast<uint64_t>(value)); }
    bool write_f64(double value) { return write_u64(std::bit_cast<uint64_t>(value)); }
    bool write_string(const std::string& text);
    bool write_pair(uint64_t a, uint64_t b) { return write_u64(a) && write_u64(b); }
    bool write_box(const std::array<int64_t, 4>& box);

    struct Accumulator {
        uint64_t hash = sidecar::fnv_basis;
        bool enabled = false;
    };
    Accumulator header;
    Accumulator chunk;

private:
    std::ostream& out_;
    // Words are many and small: they reach the stream in blocks.
    std::vector<char> buffer_;
};

// One chunk of a record section as the manifest describes it.
struct SidecarChunkDescriptor {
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

// A chunk with its place in the mapping and its check state: 0 unchecked,
// 1 being checked by one thread, 2 valid, 3 failed.
struct SidecarChunk : SidecarChunkDescriptor {
    const uint8_t* data = nullptr;
    std::atomic<uint8_t> state{0};
};

// The lazy validation of one sidecar scene: every chunk, the chunks of each
// section kind in file order, and what the checks need besides the records.
struct ViewportSceneValidation {
    std::vector<std::unique_ptr<SidecarChunk>> chunks;
    std::array<std::vector<SidecarChunk*>, 17> by_kind;
    // Longest placement path from a root, per cell.
    std::vector<uint64_t> depths;
    // Per cell, from the manifest: bounds of its own geometry, triangle and
    // edge totals.
    std::vector<std::array<int64_t, 4>> geometry_bounds;
    std::vector<uint64_t> triangle_totals;
    std::vector<uint64_t> edge_totals;
};

// Decoders of stored records; false on any range error. `flags` receives the
// raw flags word (bit 0 implicit, bits 1-31 the rectangle ordinal).
bool decode_stored_geometry(const uint8_t* bytes, ViewportGeometry& record, uint32_t& flags);
bool decode_stored_placement(const uint8_t* bytes, ViewportPlacement& record);
// Whether a packed corner code of an implicit rectangle describes its ring,
// mesh vertices, two triangles and four edges consistently.
bool is_valid_rectangle_code(uint64_t code);
// Corner k (0 min/min, 1 max/min, 2 max/max, 3 min/max) of a box.
inline std::array<int64_t, 2> box_corner(const std::array<int64_t, 4>& box, uint64_t k) {
    return {(k == 1 || k == 2) ? box[2] : box[0], k >= 2 ? box[3] : box[1]};
}
// Entries of an implicit rectangle from its packed corner code: ring
// coordinate k and mesh vertex k are corners of its box; the vertices of
// triangle t and the ends of edge k are mesh-vertex numbers 0 to 3 counted
// from its first mesh vertex.
inline std::array<int64_t, 2> rectangle_coordinate(const std::array<int64_t, 4>& box, uint64_t code, uint64_t k) {
    return box_corner(box, (code >> (2 * k)) & 3u);
}
inline std::array<int64_t, 2> rectangle_mesh_corner(const std::array<int64_t, 4>& box, uint64_t code, uint64_t k) {
    return box_corner(box, (code >> (8 + 2 * k)) & 3u);
}
inline uint64_t rectangle_triangle_vertex(uint64_t code, uint64_t t, uint64_t v) {
    return (code >> (16 + 6 * t + 2 * v)) & 3u;
}
inline std::array<uint64_t, 2> rectangle_edge(uint64_t code, uint64_t k) {
    return {(code >> (28 + 4 * k)) & 3u, (code >> (30 + 4 * k)) & 3u};
}

}  // namespace zelk
