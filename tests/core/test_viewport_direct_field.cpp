// Direct fields of heavy flat top cells: their layout, their samples against
// a brute-force count, and their ".qlvl" cache files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "layout_support.hpp"
#include "viewport/ViewportDirectField.hpp"
#include "viewport/ViewportScene.hpp"

using namespace zelk;
using zelk::layout::ScratchDirectory;

namespace {

// Bounds are min x, min y, max x, max y. The default counts are those of a rectangle and weigh 2 ·
// 3 + 4 · 2 = 14 vertices; a test makes a scene heavy by raising the edges of one record.
struct Record {
    uint64_t layer;
    std::array<int64_t, 4> bounds;
    uint64_t triangles = 2;
    uint64_t edges = 4;
};

// A scene whose top cell 0 holds `records` and places nothing; a second,
// empty cell keeps the top cell from being the only one.
std::shared_ptr<ViewportScene> flat_scene(uint64_t layer_count, const std::vector<Record>& records) {
    // No triangle or edge is stored: the ranges start at 0 and serve only as counts. The layers
    // are default ones too, so only their number matters.
    auto scene = std::make_shared<ViewportScene>();
    scene->layers.resize(layer_count);
    scene->cells.resize(2);
    scene->cells[0].geometry_range = {0, records.size()};
    scene->cells[1].geometry_range = {records.size(), 0};
    for (const Record& r : records) {
        ViewportGeometry g;
        g.cell = 0;
        g.layer = r.layer;
        g.bounds = r.bounds;
        g.triangle_range = {0, r.triangles};
        g.edge_range = {0, r.edges};
        scene->geometry.push_back(g);
    }
    return scene;
}

// Grid cells covered by [lo, hi] on [min, max] cut in n, from the overlap of
// the open cell interval with the record, exact in 128-bit integers.
bool covers(int64_t lo, int64_t hi, int64_t min, int64_t max, uint32_t n, uint32_t c) {
    using wide = __int128;
    // Scaling by n instead of dividing keeps the test exact: cell c becomes the interval from c ·
    // d to (c + 1) · d. For [3, 4] on [0, 10] in 4 cells, a = 12, b = 16 and d = 10, so only cell
    // 1, from 10 to 20, overlaps.
    const wide d = wide{max} - min, a = (wide{lo} - min) * n, b = (wide{hi} - min) * n;
    // Has to come first: a record at max starts where the last cell ends, so the open-interval
    // tests below would give it no cell at all.
    if (lo == max) return c == n - 1;  // a record on the far edge counts in the last cell
    // A point on an inner boundary covers nothing. For 5 on [0, 10] in 4 cells, a = 20 is the end
    // of cell 1 and the start of cell 2, and both comparisons are strict.
    if (lo == hi) return wide{c} * d < a && a < wide{c + 1} * d;
    return wide{c} * d < b && a < wide{c + 1} * d;
}

// Expected samples: every record adds 1 to every cell it covers.
std::vector<double> brute_force_samples(const ViewportScene& scene, const ViewportDirectField& field) {
    // Held in 64 bits so that the index plane · w · h + r · w + c is computed without 32-bit
    // overflow.
    const uint64_t w = field.width, h = field.height;
    std::vector<double> out(field.sample_count(), 0);
    for (const ViewportGeometry& g : scene.geometry) {
        // The search has no end test, so each record's layer must be in plane_layers, as it is
        // when the field was built from the same scene.
        uint64_t plane = 0;
        while (field.plane_layers[plane] != g.layer) ++plane;
        // A record covers a full block of cells, so columns and rows can be tested apart: w + h
        // tests for a record instead of w · h.
        std::vector<uint32_t> columns, rows;
        for (uint32_t c = 0; c < w; ++c)
            if (covers(g.bounds[0], g.bounds[2], field.bounds[0], field.bounds[2], field.width, c))
                columns.push_back(c);
        for (uint32_t r = 0; r < h; ++r)
            if (covers(g.bounds[1], g.bounds[3], field.bounds[1], field.bounds[3], field.height, r))
                rows.push_back(r);
        for (uint32_t r : rows)
            for (uint32_t c : columns) out[plane * w * h + r * w + c] += 1;
    }
    return out;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    // trunc drops the old content, so a shorter byte list really leaves a shorter file, which the
    // truncation cases rely on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the bytes out because an offset need not be aligned for T. The value is read in the byte
// order of the machine.
template <typename T>
T field_at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// 64-bit FNV-1a over the bytes from `from` to the end: xor first, then multiply, with wrap-around
// in unsigned arithmetic.
uint64_t fnv(const std::vector<uint8_t>& bytes, size_t from) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = from; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// Renews the checksum stored at 32 to 39. It covers byte 40 up to the end, so a change before 32
// is not part of it.
void reseal(std::vector<uint8_t>& bytes) {
    const uint64_t h = fnv(bytes, 40);
    std::memcpy(bytes.data() + 32, &h, 8);
}

// A heavy two-plane scene (layers 0 and 2 of 3), 4000 wide and `dy` tall:
// a grid of 1024 columns and 1024 · dy / 4000 rows.
std::shared_ptr<ViewportScene> cache_scene(int64_t dy = 1000) {
    // The first record brings 1000000 vertices, which alone is too light for a field; the five
    // rectangles add 5 · 14 = 70 and lift the scene over that mark. They include a flat line, a
    // record in the far corner and one lying wholly on the right edge.
    std::vector<Record> records = {{0, {0, 0, 4000, dy}, 0, 500000},     {2, {1000, dy / 4, 1003, dy / 4}},
                                   {2, {3999, dy - 1, 4000, dy}},        {0, {17, 3, 2222, dy * 64 / 100}},
                                   {2, {0, 0, 1, 1}},                    {0, {4000, 0, 4000, dy}}};
    return flat_scene(3, records);
}

}  // namespace

// The longer side gets ceil(sqrt(vertices)) cells but at least 1024, and the other side follows
// the shape of the bounds, rounded: 2000000 vertices give 1415, and half of that gives 708. The
// tall case has a root of 1001, raised to 1024, and 1024 / 3 gives 341. Seven layers would want
// 2646 a side but are held at 1851, which is 7 · 1851² = 23983407 samples; 1852 would make
// 24009328.
TEST(ViewportDirectField, LayoutSizes) {
    struct Case {
        const char* name;
        uint64_t layers;
        uint64_t vertices;
        int64_t dx, dy;
        bool exists;
        uint32_t width, height;
    };
    const Case cases[] = {
        {"one layer square", 1, 4000000, 1000, 1000, true, 2000, 2000},
        {"seven layers square", 7, 7000000, 1000, 1000, true, 1851, 1851},
        {"three layers wide", 3, 2000000, 2000, 1000, true, 1415, 708},
        {"one layer tall", 1, 1000001, 1000, 3000, true, 341, 1024},
        {"light", 1, 1000000, 1000, 1000, false, 0, 0},
        {"flat in x", 1, 4000000, 0, 1000, false, 0, 0},
        {"flat in y", 2, 4000000, 1000, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Record> records;
        // One record per layer carries the vertices: 2 per edge.
        for (uint64_t l = 0; l < c.layers; ++l)
            records.push_back({l, {0, 0, c.dx, c.dy}, 0, (c.vertices / c.layers) / 2});
        // What the even split loses goes to the first record: 2000000 over 3 layers gives 333333
        // edges each, or 1999998 vertices, so one edge is added.
        records[0].edges += (c.vertices - (c.vertices / c.layers / 2) * 2 * c.layers) / 2;
        // Edges give an even number of vertices. Trading one edge for a triangle adds 3 - 2 = 1,
        // which turns 1000000 into the odd 1000001.
        if (c.vertices % 2) records[0].triangles = 1, records[0].edges -= 1;
        auto scene = flat_scene(c.layers, records);
        ViewportDirectFieldLayout layout;
        ASSERT_EQ(scene->direct_field_layout(layout), c.exists);
        if (!c.exists) continue;
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, c.height);
        EXPECT_EQ(layout.plane_layers.size(), c.layers);
        EXPECT_EQ(layout.bounds, (std::array<int64_t, 4>{0, 0, c.dx, c.dy}));
    }
}

TEST(ViewportDirectField, NoFieldForCellsThatPlaceOrHoldNothing) {
    auto scene = flat_scene(1, {{0, {0, 0, 10, 10}, 0, 3000000}});
    ViewportDirectFieldLayout layout;
    ASSERT_TRUE(scene->direct_field_layout(layout));
    // The count of 1 is enough to rule the field out; no placement has to exist behind it.
    scene->cells[0].placement_range = {0, 1};
    EXPECT_FALSE(scene->direct_field_layout(layout));
    scene->build_direct_field();
    EXPECT_FALSE(scene->direct_field);
    // The placements are taken back first, so that the next refusal can only come from the empty
    // geometry range.
    scene->cells[0].placement_range = {0, 0};
    scene->cells[0].geometry_range = {0, 0};
    EXPECT_FALSE(scene->direct_field_layout(layout));
    // A record on a layer the scene does not have.
    auto stray = flat_scene(1, {{0, {0, 0, 10, 10}, 0, 3000000}, {1, {0, 0, 1, 1}}});
    EXPECT_FALSE(stray->direct_field_layout(layout));
}

// The result is the half-open range from first to end, and first equals end when nothing is
// covered. In the last case lo lies 2^63 above min, which is just past the middle of a span of
// 2^64 - 1, so the record starts in cell 1280 of 2560.
TEST(ViewportDirectField, CellRanges) {
    struct Case {
        int64_t lo, hi, min, max;
        uint32_t n, first, end;
    };
    const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
    const Case cases[] = {
        {10, 10, 0, 10, 4, 3, 4},     // on the max edge: last cell
        {3, 4, 0, 10, 4, 1, 2},       // inside one cell
        {5, 5, 0, 10, 4, 2, 2},       // a point on a cell boundary covers nothing
        {0, 10, 0, 10, 4, 0, 4},      // everything
        {5, 10, 0, 10, 4, 2, 4},      // from a boundary
        {small, big, small, big, 2560, 0, 2560},
        {0, 1, small, big, 2560, 1280, 1281},  // products beyond 64 bits
    };
    for (const Case& c : cases) {
        // Start values that no case expects, so an output left unwritten shows up.
        uint32_t first = 99, end = 99;
        direct_field_cell_range(c.lo, c.hi, c.min, c.max, c.n, first, end);
        EXPECT_EQ(first, c.first) << c.lo << " " << c.hi;
        EXPECT_EQ(end, c.end) << c.lo << " " << c.hi;
    }
    // The fixed seed repeats the same 2000 cases in each run.
    std::mt19937_64 random(7);
    for (int k = 0; k < 2000; ++k) {
        const int64_t span = static_cast<int64_t>(random() % 5000 + 1);
        const int64_t min = static_cast<int64_t>(random() % 100000) - 50000;
        // With up to 40 cells on a span that may be as short as 1, some cells are narrower than
        // one unit, so a record of length 1 can cover several.
        const uint32_t n = static_cast<uint32_t>(random() % 40 + 1);
        int64_t lo = min + static_cast<int64_t>(random() % (span + 1));
        int64_t hi = min + static_cast<int64_t>(random() % (span + 1));
        // The range function is called with lo <= hi; equal values stay in as points.
        if (lo > hi) std::swap(lo, hi);
        uint32_t first, end;
        direct_field_cell_range(lo, hi, min, min + span, n, first, end);
        // Compares membership cell by cell, so an empty range may be given by any pair with first
        // equal to end.
        for (uint32_t c = 0; c < n; ++c)
            ASSERT_EQ(c >= first && c < end, covers(lo, hi, min, min + span, n, c))
                << lo << " " << hi << " " << min << " " << span << " " << n << " " << c;
    }
}

TEST(ViewportDirectField, SamplesCountCoveringRecords) {
    std::mt19937_64 random(11);
    std::vector<Record> records = {{1, {-5000, -2000, 5000, 3000}, 0, 1500000},  // heavy, the whole box
                                   {3, {5000, 3000, 5000, 3000}},                // the far corner point
                                   {3, {-5000, -2000, -5000, -2000}},            // the near corner: nothing
                                   {1, {0, 0, 1, 1}},
                                   {1, {0, 0, 1, 1}}};
    for (int k = 0; k < 400; ++k) {
        const int64_t x = static_cast<int64_t>(random() % 10000) - 5000;
        const int64_t y = static_cast<int64_t>(random() % 5000) - 2000;
        // One record in ten may be large, the others span few cells. A width or height of 0 occurs
        // as well and gives lines and points.
        const int64_t w = static_cast<int64_t>(random() % (k % 10 == 0 ? 4000 : 40));
        const int64_t h = static_cast<int64_t>(random() % (k % 10 == 0 ? 3000 : 30));
        // Layers 2 and 4 stay without records, so plane numbers and layer numbers differ: layer 3
        // is plane 2.
        const uint64_t layer = std::array<uint64_t, 3>{0, 1, 3}[random() % 3];
        // Clipped to the heavy record's box, so the bounds of the field are known in advance.
        records.push_back({layer, {x, y, std::min<int64_t>(x + w, 5000), std::min<int64_t>(y + h, 3000)}});
    }
    auto scene = flat_scene(5, records);
    scene->build_direct_field();
    ASSERT_TRUE(scene->direct_field);
    const ViewportDirectField& field = *scene->direct_field;
    EXPECT_EQ(field.plane_layers, (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(field.bounds, (std::array<int64_t, 4>{-5000, -2000, 5000, 3000}));
    // The heavy record has 3000000 vertices and the other 404 have 14 each, which makes 3005656.
    EXPECT_EQ(field.width, 1734u);  // ceil(sqrt(3,005,656)), two to one
    EXPECT_EQ(field.height, 867u);
    EXPECT_EQ(field.sample_count(), field.samples.size());
    EXPECT_TRUE(field.mapped_samples == nullptr);
    const std::vector<double> expected = brute_force_samples(*scene, field);
    // Counts the differences among some 4.5 million samples and reports them once, instead of
    // failing for each sample.
    uint64_t mismatches = 0;
    for (uint64_t i = 0; i < expected.size(); ++i) mismatches += field.sample(i) != expected[i];
    EXPECT_EQ(mismatches, 0u);
    const uint64_t plane = uint64_t{field.width} * field.height;
    // The far corner point counts once, in the last cell of layer 3's plane.
    EXPECT_EQ(field.sample(2 * plane + plane - 1), expected[2 * plane + plane - 1]);
    // A lower bound only, since a random record may reach the corner as well.
    EXPECT_GE(field.sample(2 * plane + plane - 1), 1.0f);
    // Two equal records overlap: 1 from the heavy one + 2.
    uint32_t c0, c1, r0, r1;
    // The records from 0 to 1 begin in column 5000 · 1734 / 10000 = 867 and in row 346, as 2000 ·
    // 867 / 5000 = 346.8. The sample is looked up in plane 1, which is layer 1.
    direct_field_cell_range(0, 1, -5000, 5000, field.width, c0, c1);
    direct_field_cell_range(0, 1, -2000, 3000, field.height, r0, r1);
    EXPECT_GE(field.sample(plane + uint64_t{r0} * field.width + c0), 3.0f);
    EXPECT_EQ(scene->direct_field_path, "");
    EXPECT_FALSE(scene->direct_field_cache_hit);
}

TEST(ViewportDirectField, CacheFileLayoutAndReuse) {
    ScratchDirectory dir("vp_direct_field_reuse");
    // Only the name is used: the .qlvs file itself is not created, and the cache file gets the
    // same stem beside it.
    const std::string sidecar = (dir.path / "abc.qlvs").string();
    const std::filesystem::path file = dir.path / "abc.qlvl";
    auto scene = cache_scene();
    scene->load_direct_field(sidecar, 0x1122334455667788ull);
    ASSERT_TRUE(scene->direct_field);
    EXPECT_EQ(scene->direct_field_path, file.string());
    EXPECT_FALSE(scene->direct_field_cache_hit);
    // Even the load that had to build the field ends up reading its samples from the mapped file
    // and keeps no copy in memory.
    EXPECT_TRUE(scene->direct_field->mapped_samples != nullptr);
    EXPECT_TRUE(scene->direct_field->samples.empty());

    auto memory = cache_scene();
    memory->build_direct_field();
    ASSERT_TRUE(memory->direct_field);
    const ViewportDirectField& built = *memory->direct_field;
    ASSERT_EQ(built.width, 1024u);
    ASSERT_EQ(built.height, 256u);

    const std::vector<uint8_t> bytes = read_bytes(file);
    const uint64_t planes = 2, count = 2 * 1024 * 256;
    // 112 bytes of header, 16 for each plane's directory entry and 4 for each float. With two
    // planes the samples start at 144.
    ASSERT_EQ(bytes.size(), 112 + 16 * planes + 4 * count);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QLVL");
    EXPECT_EQ(field_at<uint16_t>(bytes, 4), 1);
    EXPECT_EQ(field_at<uint16_t>(bytes, 6), 1);
    // The value 0x01020304 with its lowest byte first, which fixes the byte order of the file.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12)), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(field_at<uint32_t>(bytes, 12), 112u);
    EXPECT_EQ(field_at<uint64_t>(bytes, 16), bytes.size());
    EXPECT_EQ(field_at<uint64_t>(bytes, 24), 0x1122334455667788ull);
    EXPECT_EQ(field_at<uint64_t>(bytes, 32), fnv(bytes, 40));
    EXPECT_EQ(field_at<uint64_t>(bytes, 40), 0u);
    EXPECT_EQ(field_at<int64_t>(bytes, 48), 0);
    EXPECT_EQ(field_at<int64_t>(bytes, 64), 4000);
    EXPECT_EQ(field_at<int64_t>(bytes, 72), 1000);
    EXPECT_EQ(field_at<uint32_t>(bytes, 80), 1024u);
    EXPECT_EQ(field_at<uint32_t>(bytes, 84), 256u);
    EXPECT_EQ(field_at<uint32_t>(bytes, 88), planes);
    EXPECT_EQ(field_at<uint32_t>(bytes, 92), 1u);
    EXPECT_EQ(field_at<uint64_t>(bytes, 96), 112u);
    // Where the samples start: 16 · (2 + 7) = 144, the same as 112 + 2 · 16.
    EXPECT_EQ(field_at<uint64_t>(bytes, 104), 16 * (planes + 7));
    EXPECT_EQ(field_at<uint32_t>(bytes, 112), 0u);
    EXPECT_EQ(field_at<uint32_t>(bytes, 116), 0u);
    // A directory entry holds the layer, a zero word and the 64-bit position of the plane. The
    // second plane follows the first directly, 1024 · 256 floats later.
    EXPECT_EQ(field_at<uint64_t>(bytes, 120), 144u);
    EXPECT_EQ(field_at<uint32_t>(bytes, 128), 2u);
    EXPECT_EQ(field_at<uint64_t>(bytes, 136), 144u + 4 * 1024 * 256);
    uint64_t mismatches = 0;
    // Checks the file bytes and the mapped samples against a field built in memory, which is then
    // checked against the brute-force count.
    for (uint64_t i = 0; i < count; ++i)
        mismatches += field_at<float>(bytes, 144 + 4 * i) != built.sample(i) ||
                      scene->direct_field->sample(i) != built.sample(i);
    EXPECT_EQ(mismatches, 0u);
    const std::vector<double> expected = brute_force_samples(*memory, built);
    for (uint64_t i = 0; i < count; ++i) mismatches += built.sample(i) != expected[i];
    EXPECT_EQ(mismatches, 0u);

    struct stat before {};
    // Equal bytes could not tell a reused file from one replaced by the same content, so the inode
    // is compared as well.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    auto again = cache_scene();
    again->load_direct_field(sidecar, 0x1122334455667788ull);
    ASSERT_TRUE(again->direct_field);
    EXPECT_TRUE(again->direct_field_cache_hit);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // reused, not written again
    EXPECT_EQ(read_bytes(file), bytes);
    // Nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

TEST(ViewportDirectField, DamagedOrStaleFilesAreRebuilt) {
    ScratchDirectory dir("vp_direct_field_damage");
    const std::string sidecar = (dir.path / "s.qlvs").string();
    const std::filesystem::path file = dir.path / "s.qlvl";
    const uint64_t key = 42;
    // A height of 16 gives 1024 · 16 / 4000, rounded to 4 rows, and a file of 32912 bytes. That
    // keeps the many rebuilds below cheap.
    cache_scene(16)->load_direct_field(sidecar, key);
    const std::vector<uint8_t> good = read_bytes(file);
    ASSERT_FALSE(good.empty());

    // Reuse of `bytes` by a fresh scene: whether it was a hit, and the file
    // must be whole again afterwards.
    const auto load = [&](const std::vector<uint8_t>& bytes, uint64_t with_key = 42,
                          std::shared_ptr<ViewportScene> scene = nullptr) {
        write_bytes(file, bytes);
        // A fresh scene unless one is passed in, so that no field from an earlier load takes part.
        if (!scene) scene = cache_scene(16);
        scene->load_direct_field(sidecar, with_key);
        EXPECT_TRUE(scene->direct_field);
        EXPECT_EQ(scene->direct_field_path, file.string());
        return scene->direct_field_cache_hit;
    };

    // Any flipped byte of the header and directory, and samples here and there.
    std::vector<size_t> positions;
    for (size_t i = 0; i < 144 + 16; ++i) positions.push_back(i);
    // 997 leaves a remainder of 1 when divided by 4, so successive positions go through all four
    // bytes of a float.
    for (size_t i = 160; i < good.size(); i += 997) positions.push_back(i);
    positions.push_back(good.size() - 1);
    for (size_t i : positions) {
        std::vector<uint8_t> bytes = good;
        // Flips a single bit, so the byte is sure to differ from the good one.
        bytes[i] ^= 0x10;
        EXPECT_FALSE(load(bytes)) << "byte " << i;
        // Holds because a rebuild gives the same bytes each time, the checksum included.
        ASSERT_EQ(read_bytes(file), good) << "byte " << i;
    }
    // Truncated, extended, foreign.
    for (size_t size : {size_t{0}, size_t{1}, size_t{111}, size_t{112}, size_t{143}, good.size() - 1}) {
        EXPECT_FALSE(load(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(size))))
            << size;
        ASSERT_EQ(read_bytes(file), good);
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(load(longer));
    EXPECT_FALSE(load(std::vector<uint8_t>(good.size(), 0x5a)));

    // Resealed files whose checksum is right but whose content is not.
    struct Edit {
        const char* name;
        size_t offset;
        std::vector<uint8_t> value;
        bool reused;
    };
    auto f32 = [](float v) {
        std::vector<uint8_t> out(4);
        std::memcpy(out.data(), &v, 4);
        return out;
    };
    // Column 100 of row 0 in the sparse plane of layer 2 (4 rows a plane).
    ASSERT_EQ(good.size(), 144u + 2 * 4 * 1024 * 4);
    // Second plane, 400 bytes or 100 floats in. Column 100 starts near x = 391, and no record of
    // layer 2 lies there, so the sample is 0.
    const size_t zero_sample = 144 + 4 * 1024 * 4 + 400;
    ASSERT_EQ(field_at<float>(good, zero_sample), 0.0f);
    // All offsets are 40 or more, inside the part that the checksum covers. The width 1024 is
    // 0x400, so its second byte, at 81, goes from 4 to 8 and the width reads 2048. Negative zero
    // is accepted because it compares equal to zero.
    const Edit edits[] = {
        {"negative sample", 200, f32(-1.0f), false},
        {"NaN sample", 204, f32(std::nanf("")), false},
        {"infinite sample", 208, f32(INFINITY), false},
        {"negative zero", zero_sample, f32(-0.0f), true},
        {"other top cell", 40, {1}, false},
        {"other layer of a plane", 128, {1}, false},
        {"data offset", 104, {145}, false},
        {"reserved word", 116, {1}, false},
        {"constant", 92, {2}, false},
        {"width", 81, {8}, false},
        {"height", 84, {8}, false},
    };
    for (const Edit& e : edits) {
        std::vector<uint8_t> bytes = good;
        std::copy(e.value.begin(), e.value.end(), bytes.begin() + static_cast<ptrdiff_t>(e.offset));
        // Without the new checksum each edit would be refused for that alone, and the checks on
        // the content would not be reached.
        reseal(bytes);
        EXPECT_EQ(load(bytes), e.reused) << e.name;
        // A reused file keeps its edited bytes, so only a refused one must be back to the good
        // content.
        if (!e.reused) EXPECT_EQ(read_bytes(file), good) << e.name;
    }

    // Stale: another sidecar key, another top cell, fewer layers than planes.
    EXPECT_FALSE(load(good, key + 1));
    EXPECT_EQ(field_at<uint64_t>(read_bytes(file), 24), key + 1);
    write_bytes(file, good);
    auto other_top = cache_scene(16);
    // The heavy geometry range moves to cell 1 unchanged, so the field is the same and only the
    // number of the top cell differs from the file.
    other_top->cells[1] = other_top->cells[0];
    other_top->cells[0].geometry_range = {0, 0};
    other_top->top_cell = 1;
    EXPECT_FALSE(load(good, key, other_top));
    EXPECT_EQ(field_at<uint64_t>(read_bytes(file), 40), 1u);
    // 3 + 2 · 500000 = 1000003 vertices keep this scene just heavy enough for a field with its
    // single layer.
    auto fewer = flat_scene(1, {{0, {0, 0, 4000, 16}, 1, 500000}});
    fewer->load_direct_field(sidecar, key);
    ASSERT_TRUE(fewer->direct_field);
    EXPECT_FALSE(fewer->direct_field_cache_hit);
    EXPECT_EQ(field_at<uint32_t>(read_bytes(file), 88), 1u);
}

TEST(ViewportDirectField, WriteFailuresKeepTheFieldInMemory) {
    ScratchDirectory dir("vp_direct_field_fail");
    auto scene = cache_scene();
    // The parent directory does not exist and is not created. The load still has to deliver the
    // field, from memory and with an empty path.
    scene->load_direct_field((dir.path / "missing" / "x.qlvs").string(), 1);
    ASSERT_TRUE(scene->direct_field);
    EXPECT_TRUE(scene->direct_field->mapped_samples == nullptr);
    EXPECT_EQ(scene->direct_field_path, "");
    EXPECT_FALSE(scene->direct_field_cache_hit);

    // A link at the target is neither followed nor replaced: the cache does
    // not trust it, and the field stays in memory.
    const std::filesystem::path victim = dir.path / "victim";
    write_bytes(victim, {1, 2, 3});
    std::filesystem::create_symlink(victim, dir.path / "x.qlvl");
    scene->load_direct_field((dir.path / "x.qlvs").string(), 1);
    ASSERT_TRUE(scene->direct_field);
    EXPECT_TRUE(scene->direct_field->mapped_samples == nullptr);
    EXPECT_EQ(scene->direct_field_path, "");
    // Following the link would have changed these three bytes.
    EXPECT_EQ(read_bytes(victim), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path / "x.qlvl"));

    // A directory in the target's place stays; the field stays in memory.
    std::filesystem::create_directory(dir.path / "d.qlvl");
    auto beside_directory = cache_scene();
    beside_directory->load_direct_field((dir.path / "d.qlvs").string(), 1);
    ASSERT_TRUE(beside_directory->direct_field);
    EXPECT_TRUE(beside_directory->direct_field->mapped_samples == nullptr);
    EXPECT_EQ(beside_directory->direct_field_path, "");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "d.qlvl"));

    // A field whose sample list does not match its shape is not written.
    ViewportDirectField wrong = *scene->direct_field;
    // Both the pointer and the mapping are cleared, so the sample list is the only source left: 3
    // floats for a shape that needs 2 · 1024 · 256 = 524288.
    wrong.mapped_samples = nullptr;
    wrong.mapping.reset();
    wrong.samples.assign(3, 0.0f);
    EXPECT_FALSE(write_direct_field((dir.path / "wrong.qlvl").string(), 1, wrong));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "wrong.qlvl"));
    // The victim, the link and the directory d.qlvl. A failed write must leave no partial file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 3);
}
