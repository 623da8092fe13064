// Sidecar files of viewport scenes: implicit rectangles (which layout files
// do not produce yet), corner codes, chunk lookups and concurrent first
// reads, which Python cannot reach one by one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "technology/Technology.hpp"
#include "viewport/GeometryMeshCursor.hpp"
#include "viewport/ViewportCache.hpp"
#include "viewport/ViewportSidecarFormat.hpp"
#include "viewport/ViewportSidecarMapping.hpp"
#include "viewport/ViewportSidecarReader.hpp"
#include "viewport/ViewportSidecarWriter.hpp"

using namespace zelk;

namespace {

// Ring corners 0 1 2 3, mesh corners 0 1 2 3, triangles (0 1 2) (0 2 3),
// edges k to k + 1.
uint64_t standard_code() {
    // The code packs corner numbers of two bits each, 44 bits in all. The ring takes bits 0 to 7
    // and the mesh corners bits 8 to 15, so 0 1 2 3 gives 0xe4 in each of these two bytes.
    uint64_t code = 0;
    for (uint64_t k = 0; k < 4; ++k) code |= k << (2 * k) | k << (8 + 2 * k);
    const uint64_t triangles[2][3] = {{0, 1, 2}, {0, 2, 3}};
    // Each triangle takes six bits, the first from bit 16 and the second from bit 22. Corners (0 1
    // 2) pack to 0x24 and (0 2 3) to 0x38.
    for (int t = 0; t < 2; ++t)
        for (int v = 0; v < 3; ++v) code |= triangles[t][v] << (16 + 6 * t + 2 * v);
    // Each edge takes four bits from bit 28 on, the start corner in the low two and the end corner
    // in the high two. The modulo closes the outline: edge 3, in bits 40 to 43, runs from corner 3
    // back to 0.
    for (uint64_t k = 0; k < 4; ++k) code |= k << (28 + 4 * k) | ((k + 1) % 4) << (30 + 4 * k);
    return code;
}

// Appends a rectangle (implicit or stored) or a triangle to cell 0.
void add_geometry(ViewportScene& scene, bool implicit, bool triangle, std::array<int64_t, 4> box,
                  uint64_t code = standard_code()) {
    // The tables are filled for implicit rectangles too, so the scene in memory holds the full
    // expansion that a scene read back is compared with.
    ViewportGeometry g;
    g.cell = 0;
    g.layer = triangle ? 1 : 0;
    g.source_type = triangle ? 2 : 0;
    g.bounds = box;
    g.implicit = implicit;
    // Stored shapes carry code 0; their corners are taken in plain order below.
    g.packed_corner_code = implicit ? code : 0;
    // A value that differs for each geometry, so records swapped or shifted by a round trip would
    // show.
    g.trailing_value = scene.geometry.size() + 7;
    // The starts must be taken before anything is appended. Each range is a first index and a
    // count, here for the entries pushed below.
    g.coordinate_range.first = scene.coordinate_count();
    // Each geometry adds one ring, so the ring's index is the geometry's own index.
    g.ring_range = {scene.geometry.size(), 1};
    g.mesh_vertex_range.first = scene.mesh_vertex_count();
    g.triangle_range.first = scene.triangle_count();
    g.edge_range.first = scene.edge_count();
    // Triangles and edges name mesh vertices by their index in the whole scene, hence this base is
    // added to each corner number.
    const uint64_t mesh = g.mesh_vertex_range.first;
    const int corners = triangle ? 3 : 4;
    for (int k = 0; k < corners; ++k) {
        // An implicit rectangle takes its ring and mesh corners from separate bytes of the code.
        // Triangle and edge entries below keep the standard order whatever the code says, so a
        // code with other triangle or edge bits needs other entries here.
        const auto c = box_corner(box, implicit ? (code >> (2 * k)) & 3 : k);
        scene.coordinate_table().push_back(c);
        const auto m = box_corner(box, implicit ? (code >> (8 + 2 * k)) & 3 : k);
        scene.mesh_vertex_table().push_back({static_cast<double>(m[0]), static_cast<double>(m[1])});
        scene.edge_table().push_back({mesh + k, mesh + (k + 1) % corners});
    }
    // A ring end is the scene-wide coordinate count after the ring's corners, one past its last:
    // two rectangles give 4 and 8.
    scene.ring_end_table().push_back(scene.coordinate_count());
    scene.triangle_table().push_back({mesh, mesh + 1, mesh + 2});
    if (!triangle) scene.triangle_table().push_back({mesh, mesh + 2, mesh + 3});
    g.coordinate_range.second = corners;
    g.mesh_vertex_range.second = corners;
    g.triangle_range.second = triangle ? 1 : 2;
    g.edge_range.second = corners;
    scene.geometry.push_back(g);
}

// Call this once, after the last add_geometry: cell 0 takes its range from the geometry count at
// this moment, and the derived tables are built from what the scene holds then.
void finish(ViewportScene& scene) {
    ViewportCell& cell = scene.cells[0];
    cell.geometry_range = {0, scene.geometry.size()};
    // A cell without geometry keeps the bounds it started with, marked as not valid.
    cell.bounds_valid = !scene.geometry.empty();
    for (const ViewportGeometry& g : scene.geometry) {
        cell.bounds = {std::min(cell.bounds[0], g.bounds[0]), std::min(cell.bounds[1], g.bounds[1]),
                       std::max(cell.bounds[2], g.bounds[2]), std::max(cell.bounds[3], g.bounds[3])};
    }
    scene.assign_geometry_slots();
    scene.build_pick_grids();
    scene.build_distinct_layer_lists();
    scene.summarise_hierarchy();
}

// One cell and two layers are the least that add_geometry needs: it puts rectangles on layer 0 and
// triangles on layer 1.
std::shared_ptr<ViewportScene> empty_scene() {
    auto scene = std::make_shared<ViewportScene>();
    scene->cells.resize(1);
    scene->cells[0].name = "TOP";
    scene->layers.resize(2);
    scene->layers[1].layer = 2;
    return scene;
}

// Gives each test its own folder with a small source file, and the identity of that file, which
// both the writer and the reader take.
class ViewportSidecarFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // processes out of each other's folders.
        folder = std::filesystem::temp_directory_path() /
                 ("viewport-sidecar-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "layout.gds") << "layout";
        // A fatal failure here makes the framework skip the test body, so no test runs with an
        // unset identity.
        ASSERT_TRUE(viewport_source_identity((folder / "layout.gds").native(), identity));
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The scene written and read back.
    std::shared_ptr<ViewportScene> round_trip(const ViewportScene& scene) {
        // The path is the same for each call, so a second round trip in one test replaces the file
        // of the first. A failed write or a refused file gives null, which callers must check
        // before use.
        const auto path = folder / "scene.qlvs";
        if (!write_viewport_sidecar(scene, path, identity, std::nullopt, 42)) return nullptr;
        return read_viewport_sidecar(ViewportSidecarMapping::open(path.native()), identity, std::nullopt, 42);
    }

    std::filesystem::path folder;
    ViewportSourceIdentity identity;
};

}  // namespace

TEST(ViewportSidecarFormat, RectangleCodes) {
    const uint64_t standard = standard_code();
    // Twelve bits from bit 16, two triangles of three corners. The variants below clear just the
    // field they replace, so a refusal can only come from that field.
    const uint64_t triangle_bits = uint64_t{0xfff} << 16;
    // Triangles (0 1 2) and (0 1 3) share the side {0, 1}.
    const uint64_t side_shared = (standard & ~triangle_bits) | (uint64_t{0} << 16 | uint64_t{1} << 18 |
                                                                uint64_t{2} << 20 | uint64_t{0} << 22 |
                                                                uint64_t{1} << 24 | uint64_t{3} << 26);
    // Triangles (1 2 3) and (3 0 1) share the diagonal {1, 3}.
    const uint64_t other_diagonal = (standard & ~triangle_bits) | (uint64_t{1} << 16 | uint64_t{2} << 18 |
                                                                   uint64_t{3} << 20 | uint64_t{3} << 22 |
                                                                   uint64_t{0} << 24 | uint64_t{1} << 26);
    // Ring corners 0 2 1 3: a crossing outline.
    const uint64_t crossed_ring = (standard & ~uint64_t{0xff}) | (0 | 2 << 2 | 1 << 4 | 3 << 6);
    // Two edges on the same side.
    const uint64_t doubled_edge = (standard & ~(uint64_t{0xf} << 40)) | (uint64_t{0} << 40 | uint64_t{1} << 42);
    // Bit 44 is the first one past the last edge, so setting it alone spoils a good code. Flipping
    // bit 8 turns mesh corner 0 into 1, which mesh vertex 1 already uses.
    const struct {
        uint64_t code;
        bool valid;
    } cases[] = {
        {standard, true},         {other_diagonal, true},         {side_shared, false},
        {crossed_ring, false},    {doubled_edge, false},          {standard | uint64_t{1} << 44, false},
        {standard ^ (1u << 8), false},  // two mesh vertices on one corner
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_rectangle_code(c.code), c.valid) << std::hex << c.code;
}

TEST_F(ViewportSidecarFiles, ImplicitRectanglesReadAsStoredOnes) {
    auto scene = empty_scene();
    // These four take mesh vertices 0 to 15. The triangle then takes 16 to 18, the next rectangle
    // 19 to 22 and the last one 23 to 26, so implicit and stored entries alternate.
    for (int k = 0; k < 4; ++k) add_geometry(*scene, true, false, {10 * k, 0, 10 * k + 5, 3});
    add_geometry(*scene, false, true, {0, 10, 4, 14});
    add_geometry(*scene, true, false, {-7, -9, -1, -2});
    add_geometry(*scene, false, false, {50, 50, 60, 70});
    finish(*scene);
    auto read = round_trip(*scene);
    ASSERT_TRUE(read);
    const auto& tables = read->mapped_tables();
    // Only the implicit rectangles count, four and then one. The last shape is a rectangle too but
    // is stored in full.
    EXPECT_EQ(tables.rectangle_count, 5u);
    EXPECT_EQ(tables.stored[2], 7u);  // the triangle's 3 and the last rectangle's 4
    ASSERT_EQ(read->mesh_vertex_count(), scene->mesh_vertex_count());
    // Mesh vertex 16, the first of the fifth geometry, is stored record 0.
    EXPECT_EQ(read->mesh_vertex(16), (ViewportMeshVertex{0, 10}));
    // Ranges must come back in scene-wide numbers even though the file leaves out the implicit
    // entries. Vertex 23 starts the last geometry but is stored record 3, as 20 of the 23 before
    // it are implicit.
    for (uint64_t g = 0; g < scene->geometry_count(); ++g) {
        const ViewportGeometry a = scene->geometry_record(g), b = read->geometry_record(g);
        EXPECT_EQ(a.bounds, b.bounds);
        EXPECT_EQ(a.implicit, b.implicit);
        EXPECT_EQ(a.packed_corner_code, b.packed_corner_code);
        EXPECT_EQ(a.coordinate_range, b.coordinate_range);
        EXPECT_EQ(a.mesh_vertex_range, b.mesh_vertex_range);
        EXPECT_EQ(a.triangle_range, b.triangle_range);
        EXPECT_EQ(a.edge_range, b.edge_range);
        EXPECT_EQ(a.trailing_value, b.trailing_value);
    }
    for (uint64_t i = 0; i < scene->coordinate_count(); ++i) EXPECT_EQ(read->coordinate(i), scene->coordinate(i)) << i;
    for (uint64_t i = 0; i < scene->ring_end_count(); ++i) EXPECT_EQ(read->ring_end(i), scene->ring_end(i)) << i;
    for (uint64_t i = 0; i < scene->mesh_vertex_count(); ++i)
        EXPECT_EQ(read->mesh_vertex(i), scene->mesh_vertex(i)) << i;
    for (uint64_t i = 0; i < scene->triangle_count(); ++i) EXPECT_EQ(read->triangle(i), scene->triangle(i)) << i;
    for (uint64_t i = 0; i < scene->edge_count(); ++i) EXPECT_EQ(read->edge(i), scene->edge(i)) << i;
    for (uint64_t e = 0; e < scene->bucket_entries.size(); ++e)
        EXPECT_EQ(read->grid_bucket_entry(e).geometry, scene->grid_bucket_entry(e).geometry);
    EXPECT_EQ(read->mesh_vertices(), scene->mesh_vertices());
    // The cursor of each geometry reads what the accessors read.
    for (uint64_t g = 0; g < scene->geometry_count(); ++g) {
        // The expected values come from the scene in memory for both sources, so the cursor is
        // tested over plain tables and over the mapped file alike.
        for (const ViewportScene* source : {scene.get(), read.get()}) {
            GeometryMeshCursor cursor(*source, g);
            const ViewportGeometry r = scene->geometry_record(g);
            ViewportMeshVertex v;
            ViewportTriangle t;
            ViewportEdge e;
            for (uint64_t i = r.mesh_vertex_range.first; i < r.mesh_vertex_range.first + r.mesh_vertex_range.second; ++i)
                EXPECT_TRUE(cursor.vertex(i, v) && v == scene->mesh_vertex(i)) << g << " " << i;
            for (uint64_t i = r.triangle_range.first; i < r.triangle_range.first + r.triangle_range.second; ++i)
                EXPECT_TRUE(cursor.triangle(i, t) && t == scene->triangle(i)) << g << " " << i;
            for (uint64_t i = r.edge_range.first; i < r.edge_range.first + r.edge_range.second; ++i)
                EXPECT_TRUE(cursor.edge(i, e) && e == scene->edge(i)) << g << " " << i;
            // Another geometry's entries are refused.
            EXPECT_FALSE(cursor.vertex(r.mesh_vertex_range.first + r.mesh_vertex_range.second, v));
        }
    }
    // This must come before the read past the end, because that read fails the scene for good.
    EXPECT_TRUE(read->ok());
    // An index at the count fails the scene.
    EXPECT_EQ(read->mesh_vertex(read->mesh_vertex_count()), (ViewportMeshVertex{0, 0}));
    // The bad index gave a zero vertex and no exception, so a caller learns of the failure only by
    // asking the scene.
    EXPECT_FALSE(read->ok());
}

TEST_F(ViewportSidecarFiles, FlatRectanglesLeaveTheFlatSectionsEmpty) {
    auto scene = empty_scene();
    for (int k = 0; k < 3; ++k) add_geometry(*scene, true, false, {k, 0, k + 1, 1});
    finish(*scene);
    auto read = round_trip(*scene);
    ASSERT_TRUE(read);
    // The five counts are coordinates, ring ends, mesh vertices, triangles and edges. No entry of
    // any kind is stored, while the totals still count three rectangles in full, such as 3 * 4 =
    // 12 coordinates.
    EXPECT_EQ(read->mapped_tables().stored, (std::array<uint64_t, 5>{0, 0, 0, 0, 0}));
    EXPECT_EQ(read->mapped_tables().totals, (std::array<uint64_t, 5>{12, 3, 12, 6, 12}));
    // Coordinate 5 is corner 1 of the second rectangle, whose box is {1, 0, 2, 1}: largest x,
    // smallest y.
    EXPECT_EQ(read->coordinate(5), (ViewportCoordinate{2, 0}));
    // Edge 11 is the last edge of the third rectangle. Its mesh vertices start at 8, so corner 3
    // to corner 0 becomes 11 to 8.
    EXPECT_EQ(read->edge(11), (ViewportEdge{11, 8}));
}

TEST_F(ViewportSidecarFiles, DamagedRectanglesFailTheirChunk) {
    const struct {
        std::array<int64_t, 4> box;
        uint64_t code;
    } cases[] = {
        {{0, 0, 0, 5}, standard_code()},                  // no width
        {{0, 0, 5, 5}, standard_code() | uint64_t{1} << 50},  // code out of range
    };
    for (const auto& c : cases) {
        auto scene = empty_scene();
        add_geometry(*scene, true, false, {0, 0, 1, 1});
        add_geometry(*scene, true, false, c.box, c.code);
        finish(*scene);
        auto read = round_trip(*scene);
        // The writer stores the bad record and opening the file accepts it, since record contents
        // are checked only when their chunk is first read.
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->ok());
        // Record 0 is sound, but it shares a chunk with the damaged record 1, and the check covers
        // the chunk as a whole.
        read->geometry_record(0);
        EXPECT_FALSE(read->ok());
        ErrorHandler error;
        EXPECT_FALSE(read->status(error));
        EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
    }
}

TEST_F(ViewportSidecarFiles, ChunkLookups) {
    auto scene = empty_scene();
    add_geometry(*scene, false, false, {0, 0, 1, 1});
    finish(*scene);
    // A scene built in memory has nothing to check.
    EXPECT_TRUE(scene->validate_chunk(0, 0, 0));
    EXPECT_TRUE(scene->validate_chunk(5, 0, 99));
    auto read = round_trip(*scene);
    ASSERT_TRUE(read);
    // Numbers 0 and 17 are simply refused: the lookup returns false but leaves the scene usable,
    // as the ok() below shows.
    EXPECT_FALSE(read->validate_chunk(0, 0, 0));
    EXPECT_FALSE(read->validate_chunk(17, 0, 0));
    EXPECT_TRUE(read->ok());
    EXPECT_TRUE(read->validate_chunk(5, 0, 0));
    EXPECT_TRUE(read->validate_chunk(15, 2, 0));
    // A part that does not match the chunk fails the scene.
    EXPECT_FALSE(read->validate_chunk(15, 1, 1));
    EXPECT_FALSE(read->ok());
    // The same lookup succeeded a moment ago. Once the scene has failed, even chunks that passed
    // their check are refused.
    EXPECT_FALSE(read->validate_chunk(5, 0, 0));
}

TEST_F(ViewportSidecarFiles, RejectedFiles) {
    auto scene = empty_scene();
    add_geometry(*scene, false, false, {0, 0, 1, 1});
    finish(*scene);
    const auto path = folder / "scene.qlvs";
    ASSERT_TRUE(write_viewport_sidecar(*scene, path, identity, std::nullopt, 42));
    const auto mapping = ViewportSidecarMapping::open(path.native());
    // Shows that the mapping reads well with matching arguments, so each refusal below comes from
    // the one argument that was changed.
    EXPECT_TRUE(read_viewport_sidecar(mapping, identity, std::nullopt, 42));
    EXPECT_FALSE(read_viewport_sidecar(mapping, identity, std::nullopt, 43));
    // The only cell is called TOP, yet asking for it by name does not match a file written with no
    // name given.
    EXPECT_FALSE(read_viewport_sidecar(mapping, identity, std::string("TOP"), 42));
    ViewportSourceIdentity touched = identity;
    ++touched.last_write_time;
    EXPECT_FALSE(read_viewport_sidecar(mapping, touched, std::nullopt, 42));
    // A placement cycle fails the write before any file exists.
    auto cyclic = empty_scene();
    cyclic->cells.resize(2);
    // Cell 0 places cell 1 and cell 1 places cell 0, each with a single placement.
    for (uint64_t c = 0; c < 2; ++c) {
        ViewportPlacement p;
        p.parent = c;
        p.child = 1 - c;
        p.columns = p.rows = 1;
        cyclic->placement_table().push_back(p);
        cyclic->cells[c].placement_range = {c, 1};
    }
    // finish() is not run on this scene, so the lists with one entry per cell are sized by hand.
    cyclic->cell_grids.resize(2);
    cyclic->distinct_layers.resize(2);
    EXPECT_FALSE(write_viewport_sidecar(*cyclic, folder / "cycle.qlvs", identity, std::nullopt, 42));
    EXPECT_FALSE(std::filesystem::exists(folder / "cycle.qlvs"));
    // Just layout.gds and scene.qlvs remain, so neither write left a temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

// Pages past the end of a shrunk file cannot be read: the first read of a
// part after the file shrank fails the scene, and so does the next status.
TEST_F(ViewportSidecarFiles, ShrunkFileFailsTheScene) {
    auto scene = empty_scene();
    // The count is chosen for the size check below: 60000 records of 144 bytes make 8640000 bytes,
    // just over the 8388608 of 8 MiB. With fewer than 58255 shapes that check would fail.
    for (int k = 0; k < 60000; ++k) add_geometry(*scene, false, false, {k, 0, k + 2, 2});
    finish(*scene);
    const auto path = folder / "scene.qlvs";
    ASSERT_TRUE(write_viewport_sidecar(*scene, path, identity, std::nullopt, 42));
    // The first pass finds the loss through a read, the second through status() alone.
    for (bool by_status : {false, true}) {
        auto read = read_viewport_sidecar(ViewportSidecarMapping::open(path.native()), identity, std::nullopt, 42);
        ASSERT_TRUE(read);
        ASSERT_GT(read->mapped_tables().geometry_count * 144, uint64_t{8} << 20) << "several geometry chunks";
        // Reads the first chunk while the file is whole, so the later failure is not one of
        // opening or of the file's start.
        EXPECT_EQ(read->geometry_record(0).bounds, scene->geometry[0].bounds);
        EXPECT_TRUE(read->sidecar_mapping()->unchanged());
        const auto size = std::filesystem::file_size(path);
        std::filesystem::resize_file(path, size / 2);
        EXPECT_FALSE(read->sidecar_mapping()->unchanged());
        ErrorHandler error;
        if (!by_status) {
            // The last record's chunk lies past the new end.
            read->geometry_record(scene->geometry.size() - 1);
            EXPECT_FALSE(read->ok());
        }
        // In the second pass nothing was read since the file shrank, so status() has to notice the
        // change by itself.
        EXPECT_FALSE(read->status(error));
        EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
        // Growing the file back fills the lost half with zeros, so the sidecar is written anew for
        // the next pass.
        std::filesystem::resize_file(path, size);
        ASSERT_TRUE(write_viewport_sidecar(*scene, path, identity, std::nullopt, 42));
    }
}

TEST_F(ViewportSidecarFiles, ThreadsShareFirstReads) {
    auto scene = empty_scene();
    // The kinds take turns: implicit rectangle, stored rectangle, triangle. Neighbouring indices
    // therefore keep switching between computed and stored entries.
    for (int k = 0; k < 40000; ++k) add_geometry(*scene, k % 3 == 0, k % 3 == 2, {k, 0, k + 2, 2});
    finish(*scene);
    auto read = round_trip(*scene);
    ASSERT_TRUE(read);
    // The writer's pick grids are those the scene built in memory.
    ASSERT_GT(scene->cell_grids[0].bucket_count, 100u);
    EXPECT_EQ(read->cell_grid(0).bucket_count, scene->cell_grids[0].bucket_count);
    EXPECT_EQ(read->cell_grid(0).overflow_head, scene->cell_grids[0].overflow_head);
    EXPECT_EQ(read->cell_grid(0).entry_count, scene->bucket_entries.size());
    // A fatal check stops at the first difference, which avoids thousands of messages when the
    // tables are shifted.
    for (uint64_t b = 0; b < scene->bucket_heads.size(); ++b)
        ASSERT_EQ(read->grid_bucket_head(b), scene->bucket_heads[b]) << b;
    for (uint64_t e = 0; e < scene->bucket_entries.size(); ++e) {
        ASSERT_EQ(read->grid_bucket_entry(e).geometry, scene->bucket_entries[e].geometry) << e;
        ASSERT_EQ(read->grid_bucket_entry(e).next, scene->bucket_entries[e].next) << e;
    }
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the counters need no lock.
    std::vector<int> mismatches(8, 0);
    // All threads start at index 0 and so meet at the first chunks, then spread out: thread 0
    // visits each entry, thread 7 each eighth. This test has not asked for a vertex or an edge
    // before this point.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < scene->mesh_vertex_count(); i += 1 + t)
                mismatches[t] += read->mesh_vertex(i) != scene->mesh_vertex(i);
            for (uint64_t e = 0; e < scene->edge_count(); e += 1 + t) mismatches[t] += read->edge(e) != scene->edge(e);
        });
    // The threads hold references to locals of this test, and their counts may be read only after
    // the joins.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
    EXPECT_TRUE(read->ok());
}

TEST(ViewportCache, KeysAndNames) {
    // Fixed values pin the key calculation, so a change to it shows here. No technology and a
    // default one must also give different keys.
    EXPECT_EQ(viewport_style_key(nullptr), 0xa8c7f832281a39c5ull);
    EXPECT_EQ(viewport_style_key(std::make_shared<Technology>()), 0x89cd31291d2aefa4ull);
    // No leading zeros: a small key gives a short name.
    EXPECT_EQ(viewport_sidecar_name(0x0abcull), "abc.qlvs");
    EXPECT_EQ(viewport_sidecar_name(0xfedcba9876543210ull), "fedcba9876543210.qlvs");
    ViewportSourceIdentity identity;
    identity.canonical_path = "/a/b.gds";
    const uint64_t plain = viewport_cache_key(identity, std::nullopt, 1);
    // No cell name and an empty one are different requests and must not share a file.
    EXPECT_NE(plain, viewport_cache_key(identity, std::string(), 1));
    EXPECT_NE(plain, viewport_cache_key(identity, std::nullopt, 2));
    // Size and time are checked when the sidecar is read, not named.
    identity.file_size = 7;
    identity.last_write_time = 9;
    EXPECT_EQ(plain, viewport_cache_key(identity, std::nullopt, 1));
    // An empty setting gives no folder at all, so callers must test the result before using it.
    EXPECT_FALSE(viewport_cache_directory(std::string()));
    EXPECT_EQ(*viewport_cache_directory(std::string("/x/y")), std::filesystem::path("/x/y"));
}

TEST(ViewportCache, FoldersReachedThroughLinks) {
    namespace fs = std::filesystem;
    const fs::path scratch = fs::temp_directory_path() / ("viewport_links_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(scratch);
    fs::create_directories(scratch / "real");
    fs::permissions(scratch / "real", fs::perms::owner_all);
    // A folder anyone may add to, as /tmp.
    fs::create_directory(scratch / "shared");
    // Set in a separate step because the mode given at creation is cut down by the process umask.
    fs::permissions(scratch / "shared", fs::perms::all | fs::perms::sticky_bit);
    // The temporary folder may itself be reached through a link, and the result is compared with a
    // fully resolved path.
    const fs::path real = fs::canonical(scratch / "real");
    fs::create_directory_symlink(scratch / "real", scratch / "shared" / "mine");
    // The link belongs to the user running the test, so it is followed even in a shared folder,
    // and the path returned is the real one.
    EXPECT_EQ(prepare_viewport_cache_directory(scratch / "shared" / "mine" / "cache"), real / "cache");
    // Only root may give a link to another user, so other users skip this part.
    if (::geteuid() == 0) {
        // Another user's link there leads nowhere, and nothing is made
        // through it.
        fs::create_directory_symlink(scratch / "real", scratch / "shared" / "planted");
        // lchown changes the owner of the link itself; chown would follow it and change the real
        // folder instead.
        ASSERT_EQ(::lchown((scratch / "shared" / "planted").c_str(), 54321, 54321), 0);
        EXPECT_FALSE(prepare_viewport_cache_directory(scratch / "shared" / "planted"));
        EXPECT_FALSE(prepare_viewport_cache_directory(scratch / "shared" / "planted" / "new"));
        EXPECT_FALSE(fs::exists(real / "new"));
    }
    fs::remove_all(scratch);
}
