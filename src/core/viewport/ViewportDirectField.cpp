/*
 * Counts, for a top cell that holds heavy geometry and no placements, how many record boxes cover
 * each cell of a per-layer grid, and keeps the counts in a cache file beside the sidecar. Loading
 * first tries to map and check an existing file; failing that, it builds the counts from the
 * scene's records, writes them out and swaps the in-memory copy for the mapped file. The layout
 * function ties the two ways together: the builder takes its grid from it, and the reader
 * recomputes it to judge a stored file, so a change there also makes older files be rejected.
 */
#include "viewport/ViewportDirectField.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "object/ReplacingFile.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportSidecarMapping.hpp"

namespace zelk {

namespace {

constexpr uint64_t saturated = std::numeric_limits<uint64_t>::max();
constexpr uint32_t byte_order_mark = 0x01020304;
constexpr uint32_t no_plane = std::numeric_limits<uint32_t>::max();
// Passing either limit makes a cell heavy. The byte limit catches cells of many tiny records: at
// 40 bytes for a record without vertices, 838861 records exceed it while the vertex sum is still
// 0.
constexpr uint64_t heavy_vertices = 1000000;
constexpr uint64_t heavy_bytes = 33554432;

// Sums and products clamp at the maximum instead of wrapping, so an enormous total still compares
// as above a limit and not as a small number.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > saturated - b ? saturated : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? saturated : out;
}

// The put functions store the least significant byte first whatever the host's order, so
// 0x01020304 becomes 04 03 02 01; the get functions undo exactly this.
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
void put_u64(uint8_t* p, uint64_t v) {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}
uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

// The 112 header bytes plus 16 for each plane's entry: 3 planes give 16 * 10 = 160. The 7 stands
// for direct_field_header_size / 16 and must change with it.
uint64_t data_offset_for(uint64_t planes) { return 16 * (planes + 7); }

// Counters over a plain table, or 32-bit counters kept in the bytes of the
// float samples themselves so that the build needs no second table.
template <typename Counter>
struct CounterTable {
    std::vector<Counter> values;
    Counter load(uint64_t i) const { return values[i]; }
    void store(uint64_t i, Counter v) { values[i] = v; }
};

// Goes through memcpy because the storage holds floats, and reading it through an int32_t pointer
// would break the aliasing rules. Counter i occupies the same four bytes as sample i. The pointer
// is borrowed, so the sample vector must not reallocate while this is in use.
struct SampleCounters {
    uint8_t* bytes;
    int32_t load(uint64_t i) const {
        int32_t v;
        std::memcpy(&v, bytes + 4 * i, 4);
        return v;
    }
    void store(uint64_t i, int32_t v) { std::memcpy(bytes + 4 * i, &v, 4); }
};

// Adds the difference entries of every record of the cell, then turns them
// into counts: the inclusive two-dimensional prefix sum of each plane.
// Stops early, the counts unfinished, once `interrupt` stops the build.
template <typename Counters>
void count_records(const ViewportScene& scene, const ViewportCell& cell, const std::vector<uint32_t>& plane_of,
                   const ViewportDirectField& field, Counters& counts, InterruptCheck* interrupt) {
    const uint64_t w = field.width, h = field.height;
    const uint64_t plane_size = w * h;
    const auto add = [&counts](uint64_t i, int d) { counts.store(i, counts.load(i) + d); };
    // The chunks of a sidecar's records are checked side by side a slice at
    // a time, so that the caller is asked between slices too.
    constexpr uint64_t slice = uint64_t{1} << 18;
    const uint64_t n = cell.geometry_range.second;
    for (uint64_t k = 0; k < n; ++k) {
        if (k % slice == 0) scene.validate_geometry_chunks(cell.geometry_range.first + k, std::min(slice, n - k));
        if (interrupt && interrupt->poll()) return;
        const ViewportGeometry record = scene.geometry_record(cell.geometry_range.first + k);
        if (!scene.ok()) return;
        // A record on a layer without a plane adds nothing.
        if (record.layer >= plane_of.size() || plane_of[record.layer] == no_plane) continue;
        uint32_t c0, c1, r0, r1;
        direct_field_cell_range(record.bounds[0], record.bounds[2], field.bounds[0], field.bounds[2], field.width,
                                c0, c1);
        direct_field_cell_range(record.bounds[1], record.bounds[3], field.bounds[1], field.bounds[3], field.height,
                                r0, r1);
        // A box without width or height that lies exactly on a grid line covers no cell, and is
        // left out here.
        if (c0 >= c1 || r0 >= r1) continue;
        const uint64_t base = plane_of[record.layer] * plane_size;
        // Four corner entries stand for the whole box, so a record costs the same however many
        // cells it covers. In a grid 4 wide, a box over columns 1 and 2 of row 0 puts +1 at (row
        // 0, column 1), -1 at (0, 3), -1 at (1, 1) and +1 at (1, 3); the prefix sum turns row 0
        // into 0 1 1 0 and row 1 back into zeros.
        add(base + r0 * w + c0, 1);
        // An end equal to the grid's width or height has nothing to cancel beyond it. Writing the
        // entry anyway would land in the next row or the next plane.
        if (c1 < w) add(base + r0 * w + c1, -1);
        if (r1 < h) add(base + r1 * w + c0, -1);
        if (c1 < w && r1 < h) add(base + r1 * w + c1, 1);
    }
    // Works in place because rows and columns are visited in ascending order: the left, upper and
    // upper-left neighbours are already finished counts, while the current slot still holds its
    // difference entry. The upper-left count is part of both other neighbours and is subtracted
    // once.
    for (uint64_t p = 0; p < field.plane_layers.size(); ++p)
        for (uint64_t r = 0; r < h; ++r) {
            const uint64_t row = p * plane_size + r * w;
            for (uint64_t c = 0; c < w; ++c) {
                auto v = counts.load(row + c);
                if (c > 0) v += counts.load(row + c - 1);
                if (r > 0) {
                    v += counts.load(row + c - w);
                    if (c > 0) v -= counts.load(row + c - w - 1);
                }
                counts.store(row + c, v);
            }
        }
}

void fill_samples(const ViewportScene& scene, const ViewportCell& cell, const std::vector<uint32_t>& plane_of,
                  ViewportDirectField& field, InterruptCheck* interrupt) {
    const uint64_t count = field.sample_count();
    // Every count is at most the record count: 32-bit running sums suffice
    // while three times that stays below 2^31.
    if (cell.geometry_range.second < (uint64_t{1} << 29)) {
        field.samples.assign(count, 0.0f);  // zero bits: counters at 0
        SampleCounters counts{reinterpret_cast<uint8_t*>(field.samples.data())};
        count_records(scene, cell, plane_of, field, counts, interrupt);
        // Each slot's counter is read before its float is written over the same four bytes, so no
        // slot is needed after it has changed meaning. Counts above 2^24 may round to the nearest
        // float.
        for (uint64_t i = 0; i < count; ++i) field.samples[i] = static_cast<float>(counts.load(i));
        return;
    }
    CounterTable<int64_t> counts{std::vector<int64_t>(count, 0)};
    count_records(scene, cell, plane_of, field, counts, interrupt);
    field.samples.resize(count);
    for (uint64_t i = 0; i < count; ++i) field.samples[i] = static_cast<float>(counts.values[i]);
}

}  // namespace

// The low end is rounded down and the high end up, so a partly covered cell counts as covered.
// With [0, 10] cut into 4 cells, [3, 6] gives 12 / 10 = 1 and 24 / 10 rounded up = 3, hence cells
// 1 and 2. A high end on a grid line does not reach into the next cell: [3, 5] gives only cell 1.
// An equal min and max would divide by zero, which the layout rules out by refusing empty bounds.
void direct_field_cell_range(int64_t lo, int64_t hi, int64_t min, int64_t max, uint32_t n, uint32_t& first,
                             uint32_t& end) {
    using wide = unsigned __int128;
    // The span between two int64_t values can need 64 unsigned bits, and multiplying by a 32-bit n
    // can need 96, so the subtraction and the product are both done in 128 bits.
    const wide d = static_cast<wide>(static_cast<__int128>(max) - min);
    const wide a = static_cast<wide>(static_cast<__int128>(lo) - min) * n;
    const wide b = static_cast<wide>(static_cast<__int128>(hi) - min) * n;
    const wide f = a / d;
    const wide e = b / d + (b % d != 0 ? 1 : 0);
    // Clamping to n - 1 keeps a box that starts at max in the last cell instead of one past it.
    first = static_cast<uint32_t>(std::min<wide>(f, n - 1));
    end = static_cast<uint32_t>(std::min<wide>(e, n));
    if (lo < hi && first >= end) end = first + 1;
}

// Only the last extension is replaced: "a.b.c" becomes "a.b.qlvl". Sidecars that differ in nothing
// but their extension therefore share one cache file, and the scene key tells their contents
// apart.
std::string direct_field_path_for(const std::string& sidecar_path) {
    return std::filesystem::path(sidecar_path).replace_extension(".qlvl").string();
}

// Returns false, leaving `layout` untouched, when the cell does not qualify: no records, any
// placements, totals at or below both limits, or bounds without area. The outcome must be
// repeatable for a given scene, since the reader compares a stored file with it field by field.
bool ViewportScene::direct_field_layout(ViewportDirectFieldLayout& layout) const {
    if (top_cell >= cells.size()) return false;
    const ViewportCell& cell = cells[top_cell];
    const uint64_t count = cell.geometry_range.second;
    if (count == 0 || static_cast<int64_t>(count) < 0 || cell.placement_range.second != 0) return false;
    uint64_t vertices = 0, bytes = 0;
    std::array<int64_t, 4> bounds{};
    std::vector<uint8_t> marked(layer_count(), 0);
    uint64_t triangles = 0, edges = 0;
    // A sidecar's manifest holds the sums and bounds: its records stay
    // unread (and unchecked) until something draws them.
    const bool summarised = sidecar_cell_summary(top_cell, bounds, triangles, edges);
    if (summarised) {
        // Same weights as in the record loop: 3 vertices per triangle and 2 per edge, then 40
        // bytes per record and 20 per vertex. One record with 100 triangles and 50 edges counts as
        // 400 vertices and 8040 bytes. Both ways must agree, or a scene's grid would depend on how
        // it was opened.
        vertices = add_sat(mul_sat(3, triangles), mul_sat(2, edges));
        bytes = add_sat(mul_sat(40, count), mul_sat(20, vertices));
        for (uint64_t layer : distinct_layers[top_cell]) {
            if (layer >= marked.size() || layer > 0xFFFFFFFFull) return false;
            marked[layer] = 1;
        }
    }
    for (uint64_t k = 0; k < count && !summarised; ++k) {
        const ViewportGeometry record = geometry_record(cell.geometry_range.first + k);
        if (!ok()) return false;
        const uint64_t v =
            add_sat(mul_sat(3, record.triangle_range.second), mul_sat(2, record.edge_range.second));
        vertices = add_sat(vertices, v);
        bytes = add_sat(bytes, add_sat(40, mul_sat(20, v)));
        if (k == 0) {
            bounds = record.bounds;
        } else {
            bounds[0] = std::min(bounds[0], record.bounds[0]);
            bounds[1] = std::min(bounds[1], record.bounds[1]);
            bounds[2] = std::max(bounds[2], record.bounds[2]);
            bounds[3] = std::max(bounds[3], record.bounds[3]);
        }
        if (record.layer >= marked.size() || record.layer > 0xFFFFFFFFull) return false;
        marked[record.layer] = 1;
    }
    if (vertices <= heavy_vertices && bytes <= heavy_bytes) return false;
    std::vector<uint32_t> planes;
    // Walking the marks in index order gives ascending, distinct planes, the order in which the
    // file's plane entries are written and checked.
    for (uint64_t l = 0; l < marked.size(); ++l)
        if (marked[l]) planes.push_back(static_cast<uint32_t>(l));
    if (!(bounds[0] < bounds[2] && bounds[1] < bounds[3]) || planes.empty()) return false;

    const long double dx = static_cast<long double>(static_cast<__int128>(bounds[2]) - bounds[0]);
    const long double dy = static_cast<long double>(static_cast<__int128>(bounds[3]) - bounds[1]);
    const bool long_x = dx >= dy;
    const long double ratio = long_x ? dy / dx : dx / dy;
    // The shorter side follows the bounds' proportions but never drops to 0, so even a very thin
    // cell keeps one row or column.
    const auto short_side = [&](uint64_t l) {
        return static_cast<uint64_t>(std::max<long long>(1, std::llround(static_cast<long double>(l) * ratio)));
    };
    const uint64_t plane_count = planes.size();
    const auto fits = [&](uint64_t l) {
        return mul_sat(mul_sat(plane_count, l), short_side(l)) <= direct_field_max_samples;
    };
    // The longer side aims at the square root of the vertex count, kept within 1024 and
    // direct_field_max_side: 4000000 vertices ask for 2000.
    const uint64_t a = std::clamp<uint64_t>(
        static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<long double>(vertices)))), 1024, direct_field_max_side);
    // Bisects for the largest side up to `a` whose planes together stay within
    // direct_field_max_samples. For 4 square planes and a = 2560, the result is 2449, as 4 * 2449
    // * 2449 = 23990404 while 2450 gives 24010000.
    uint64_t lo = 1, hi = a, side = 1;
    for (;;) {
        // Rounded up so that `mid` exceeds `lo` whenever lo < hi. Rounded down, the step lo = mid
        // could repeat forever with hi = lo + 1.
        const uint64_t mid = lo + (hi + 1 - lo) / 2;
        if (fits(mid)) {
            if (mid >= hi) {
                side = mid;
                break;
            }
            lo = mid;
        } else {
            hi = mid - 1;
            if (lo >= hi) {
                side = lo;
                break;
            }
        }
    }
    const uint64_t other = short_side(side);
    const uint64_t width = long_x ? side : other, height = long_x ? other : side;
    // The search falls back to side 1 without having found it to fit, so a plane count that alone
    // exceeds the limit is turned away here.
    if (mul_sat(mul_sat(plane_count, width), height) > direct_field_max_samples) return false;
    layout.bounds = bounds;
    layout.plane_layers = std::move(planes);
    layout.width = static_cast<uint32_t>(width);
    layout.height = static_cast<uint32_t>(height);
    return true;
}

// Drops the previous field first and publishes the new one only when it is complete. A null
// `direct_field` afterwards means that the cell did not qualify, the scene failed or the build was
// stopped.
void ViewportScene::build_direct_field(InterruptCheck* interrupt) {
    direct_field.reset();
    direct_field_path.clear();
    direct_field_cache_hit = false;
    ViewportDirectFieldLayout layout;
    if (!direct_field_layout(layout)) return;
    auto field = std::make_shared<ViewportDirectField>();
    field->top_cell = top_cell;
    field->bounds = layout.bounds;
    field->width = layout.width;
    field->height = layout.height;
    field->plane_layers = std::move(layout.plane_layers);
    // The inverse of plane_layers, from layer index to plane number, so that each record finds its
    // plane without a search.
    std::vector<uint32_t> plane_of(layer_count(), no_plane);
    for (uint32_t p = 0; p < field->plane_layers.size(); ++p) plane_of[field->plane_layers[p]] = p;
    fill_samples(*this, cells[top_cell], plane_of, *field, interrupt);
    // The counting loop returns early without a result code, so a failed scene or a stopped build
    // has to be noticed here before half-finished counts are shared.
    if (!ok() || field->samples.size() != field->sample_count() || (interrupt && interrupt->stopped())) return;
    direct_field = std::move(field);
}

// Streams the header, the plane entries and the samples, then goes back to fill in the checksum,
// which is known only at the end. Samples are fetched through field.sample(), so a mapped field
// can be written as well as one held in memory.
bool write_direct_field(const std::string& target, uint64_t scene_key, const ViewportDirectField& field) {
    const uint64_t planes = field.plane_layers.size();
    const uint64_t count = field.sample_count();
    if (planes == 0 || (!field.mapped_samples && field.samples.size() != count)) return false;
    const uint64_t data_offset = data_offset_for(planes);
    const uint64_t file_size = data_offset + 4 * count;

    // The zero fill matters: the checksum slot at 32 stays empty until the end, and the unused
    // four bytes in each plane entry must be 0 for the reader to accept them.
    std::vector<uint8_t> head(data_offset, 0);
    std::memcpy(head.data(), "QLVL", 4);
    put_u16(&head[4], 1);
    put_u16(&head[6], 1);
    put_u32(&head[8], byte_order_mark);
    put_u32(&head[12], static_cast<uint32_t>(direct_field_header_size));
    put_u64(&head[16], file_size);
    put_u64(&head[24], scene_key);
    put_u64(&head[40], field.top_cell);
    for (int k = 0; k < 4; ++k) put_u64(&head[48 + 8 * k], static_cast<uint64_t>(field.bounds[k]));
    put_u32(&head[80], field.width);
    put_u32(&head[84], field.height);
    put_u32(&head[88], static_cast<uint32_t>(planes));
    put_u32(&head[92], 1);
    put_u64(&head[96], direct_field_header_size);
    put_u64(&head[104], data_offset);
    for (uint64_t p = 0; p < planes; ++p) {
        uint8_t* entry = &head[direct_field_header_size + 16 * p];
        put_u32(entry, field.plane_layers[p]);
        put_u64(entry + 8, data_offset + p * 4 * uint64_t{field.width} * field.height);
    }
    // Covers everything from byte 40 on. The file size, the key and the checksum itself lie before
    // that and are compared directly. Each sample block continues from the previous value, which
    // gives the same hash as the reader's single pass over the whole range.
    uint64_t checksum = viewport_fnv1a(head.data() + 40, head.size() - 40);

    // Private, as the sidecar it belongs to.
    ReplacingFile output(target, ReplacingFile::Private{});
    FILE* file = output.file();
    if (!file) return false;
    bool good = output.write(head.data(), head.size());
    std::vector<uint8_t> block;
    block.reserve(1 << 16);
    for (uint64_t i = 0; good && i < count;) {
        const uint64_t n = std::min<uint64_t>(count - i, (1 << 16) / 4);
        block.resize(4 * n);
        for (uint64_t j = 0; j < n; ++j) {
            uint32_t bits;
            const float value = field.sample(i + j);
            std::memcpy(&bits, &value, 4);
            put_u32(&block[4 * j], bits);
        }
        checksum = viewport_fnv1a(block.data(), block.size(), checksum);
        good = output.write(block.data(), block.size());
        i += n;
    }
    // The position equals the file's length only before the seek back to the checksum slot, so
    // this check has to come first.
    if (good) good = ::ftello(file) == static_cast<off_t>(file_size);
    uint8_t stored[8];
    put_u64(stored, checksum);
    if (good) good = ::fseeko(file, 32, SEEK_SET) == 0 && output.write(stored, 8);
    return good && output.commit();
}

// Checks run from cheap to costly, and each one guards the next: the length before fixed offsets
// are read, the checksum before fields are used, the side limits before they are multiplied. Any
// mismatch gives null, which the loader answers by rebuilding.
std::shared_ptr<ViewportDirectField> read_direct_field(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                       uint64_t scene_key, const ViewportScene& scene) {
    if (!mapping) return nullptr;
    const uint8_t* data = mapping->data();
    const uint64_t size = mapping->size();
    if (size < direct_field_header_size || std::memcmp(data, "QLVL", 4) != 0 || get_u16(data + 4) != 1 ||
        get_u16(data + 6) != 1 || get_u32(data + 8) != byte_order_mark ||
        get_u32(data + 12) != direct_field_header_size)
        return nullptr;
    if (get_u64(data + 16) != size || get_u64(data + 24) != scene_key ||
        get_u64(data + 32) != viewport_fnv1a(data + 40, size - 40))
        return nullptr;
    const uint64_t top = get_u64(data + 40);
    std::array<int64_t, 4> bounds;
    for (int k = 0; k < 4; ++k) bounds[k] = static_cast<int64_t>(get_u64(data + 48 + 8 * k));
    const uint32_t width = get_u32(data + 80), height = get_u32(data + 84), planes = get_u32(data + 88);
    const uint64_t data_offset = get_u64(data + 104);
    if (get_u32(data + 92) != 1 || get_u64(data + 96) != direct_field_header_size ||
        data_offset != data_offset_for(planes))
        return nullptr;
    if (top != scene.top_cell || planes < 1 || width < 1 || width > direct_field_max_side || height < 1 ||
        height > direct_field_max_side || planes > scene.layer_count())
        return nullptr;
    const uint64_t plane_size = uint64_t{width} * height;
    const uint64_t count = plane_size * planes;  // below 2^55: no overflow
    if (count > direct_field_max_samples || data_offset + 4 * count != size) return nullptr;

    ViewportDirectFieldLayout layout;
    // A matching key is not enough: bounds, grid and layers must equal what this scene would get
    // now. Without a sidecar summary this reads every record of the top cell.
    if (!scene.direct_field_layout(layout) || layout.bounds != bounds || layout.width != width ||
        layout.height != height || layout.plane_layers.size() != planes)
        return nullptr;
    for (uint64_t j = 0; j < planes; ++j) {
        const uint8_t* entry = data + direct_field_header_size + 16 * j;
        if (get_u32(entry) != layout.plane_layers[j] || get_u32(entry + 4) != 0 ||
            get_u64(entry + 8) != data_offset + j * 4 * plane_size)
            return nullptr;
    }
    const uint8_t* samples = data + data_offset;
    for (uint64_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, samples + 4 * i, 4);
        // Counts are finite and not negative. NaN fails the first test, infinities too, and
        // negative values the second.
        if (!std::isfinite(value) || !(value >= 0)) return nullptr;
    }
    auto field = std::make_shared<ViewportDirectField>();
    field->top_cell = top;
    field->bounds = bounds;
    field->width = width;
    field->height = height;
    field->plane_layers = std::move(layout.plane_layers);
    // Samples stay in the mapping and `samples` stays empty, so the field shares ownership of the
    // mapping to keep this pointer valid.
    field->mapped_samples = samples;
    field->mapping = mapping;
    return field;
}

// An empty direct_field_path means that any field lives in memory; a path with
// direct_field_cache_hit false means that the file was written during this call. Exceptions end
// here, so a cache problem does not reach the caller.
void ViewportScene::load_direct_field(const std::string& sidecar_path, uint64_t scene_key,
                                      InterruptCheck* interrupt) noexcept {
    try {
        const std::string path = direct_field_path_for(sidecar_path);
        // A file the cache may not trust is neither read nor replaced.
        if (!usable_cache_file(path)) {
            build_direct_field(interrupt);
            return;
        }
        if (auto mapping = ViewportSidecarMapping::open(path)) {
            if (auto field = read_direct_field(mapping, scene_key, *this)) {
                direct_field = std::move(field);
                direct_field_path = path;
                direct_field_cache_hit = true;
                mapping->advise_unused();
                return;
            }
        }
        build_direct_field(interrupt);
        // A stopped build leaves no field and so writes no file. From here on each early return
        // keeps the in-memory field, with the path still empty from the build.
        if (!direct_field || !write_direct_field(path, scene_key, *direct_field)) return;
        auto mapping = ViewportSidecarMapping::open(path);
        if (!mapping) return;
        // The new file passes the same checks as an old one before it replaces the in-memory
        // counts.
        auto field = read_direct_field(mapping, scene_key, *this);
        if (!field) return;
        direct_field = std::move(field);
        direct_field_path = path;
        direct_field_cache_hit = false;
        mapping->advise_unused();
    } catch (...) {
        // A field that was already built stays in place when writing or mapping throws; only the
        // claims about a file are withdrawn.
        direct_field_path.clear();
        direct_field_cache_hit = false;
    }
}

}  // namespace zelk
