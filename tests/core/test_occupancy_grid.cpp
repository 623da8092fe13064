// The raster request's occupancy grid, geometry scan conversion and packet,
// on small scenes built by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "viewport/OccupancyGrid.hpp"
#include "viewport/RasterPacket.hpp"

using namespace zelk;

namespace {

// A viewport of `pixels` × `pixels` showing [0, pixels] µm each way, the
// content the whole viewport, so grid cell k covers [k/2 - 1, k/2 - 0.5) µm.
RasterRequest unit_request(uint32_t pixels, double dpr = 1) {
    RasterRequest r;
    r.world_origin = {0, 0};
    r.world_end = {double(pixels), double(pixels)};
    r.world_per_pixel = {1, 1};
    r.cells_per_world = {2, 2};
    // The raster adds a border one pixel wide around the content, which is why raster_width is
    // pixels + 2. With two cells per pixel, an 8-pixel view gives a grid 20 cells wide.
    r.raster_min = {-1, -1};
    r.raster_max = {pixels + 1.0, pixels + 1.0};
    // The stroke box reaches further out than the raster by this margin. At dpr 1 it is 0.6875, so
    // for 8 pixels the box runs from -1.6875 to 9.6875.
    const double m = std::max(0.5, dpr) * 0.5 + 0.1875;
    r.stroke_min = {-1 - m, -1 - m};
    r.stroke_max = {pixels + 1 + m, pixels + 1 + m};
    r.dpr = dpr;
    r.raster_width = r.raster_height = pixels + 2;
    r.content_width = r.content_height = pixels;
    return r;
}

// Appends to the scene, with layer numbers counting up from 0. Tests that need other colours or
// numbers overwrite the entries afterwards.
void set_layers(ViewportScene& scene, uint64_t layers, std::array<uint8_t, 4> color = {200, 100, 50, 255}) {
    for (uint64_t k = 0; k < layers; ++k) {
        ViewportLayer layer;
        layer.layer = static_cast<uint32_t>(k);
        layer.color = color;
        layer.pattern = 0;
        scene.layers.push_back(layer);
    }
}

// One triangulated rectangle (µm) as geometry 0 on layer 0.
void add_rectangle(ViewportScene& scene, double x0, double y0, double x1, double y1) {
    // The table sizes are read before anything is pushed, so the indices stay right when the scene
    // already holds other geometry.
    const uint64_t v = scene.mesh_vertex_table().size(), t = scene.triangle_table().size(),
                   e = scene.edge_table().size();
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}})
        scene.mesh_vertex_table().push_back({x * 1e5, y * 1e5});
    // Both triangles start at corner v and share the diagonal from v to v + 2. That diagonal is
    // left out of the edge table, so it is not part of the outline.
    scene.triangle_table().push_back({v, v + 1, v + 2});
    scene.triangle_table().push_back({v, v + 2, v + 3});
    // The modulo closes the ring: k = 3 joins the last corner to the first.
    for (uint64_t k = 0; k < 4; ++k) scene.edge_table().push_back({v + k, v + (k + 1) % 4});
    ViewportGeometry g;
    // Bounds are whole numbers of 1e-5 µm. Rounding is needed because a product such as 1.1 * 1e5
    // can land a hair off 110000, and a plain cast would cut off a value just below it.
    g.bounds = {std::llround(x0 * 1e5), std::llround(y0 * 1e5), std::llround(x1 * 1e5), std::llround(y1 * 1e5)};
    // Ranges are a first index and a count, not a first and last index.
    g.mesh_vertex_range = {v, 4};
    g.triangle_range = {t, 2};
    g.edge_range = {e, 4};
    scene.geometry.push_back(g);
}

// Rows start on a word boundary and the lowest bit is the leftmost cell: with x = 35 the cell is
// bit 3 of the row's second word.
bool bit(const std::vector<uint32_t>& bits, const OccupancyGrid& grid, uint64_t x, uint64_t y) {
    return bits[y * grid.words_per_row + x / 32] >> (x % 32) & 1;
}

// Counts whole words, including the unused bits past the grid's width, so a stray mark in the
// padding would also spoil an expected count.
uint64_t count_bits(const std::vector<uint32_t>& bits) {
    uint64_t n = 0;
    for (uint32_t w : bits) n += __builtin_popcount(w);
    return n;
}

// A view box in µm so large that no geometry in these tests is culled by it.
const std::array<double, 4> everywhere = {-1e9, -1e9, 1e9, 1e9};

TEST(OccupancyGrid, SegmentsOutsideOrOfZeroLength) {
    ViewportScene scene;
    set_layers(scene, 1);
    const RasterRequest request = unit_request(8);
    OccupancyGrid grid(scene, nullptr, request, 0, {});
    LayerPlane* plane = grid.plane_for_layer(0);
    ASSERT_NE(plane, nullptr);
    // Eight content pixels and two border pixels make ten, at two cells each. Twenty bits fit in
    // one 32-bit word.
    EXPECT_EQ(grid.width, 20u);
    EXPECT_EQ(grid.words_per_row, 1u);
    // Far beyond the grid: nothing, and no failure.
    EXPECT_TRUE(grid.draw_segment(*plane, -50, -50, -40, -60));
    EXPECT_EQ(count_bits(plane->edge_bits), 0u);
    // A point on a cell corner marks the cells whose centres lie within r.
    EXPECT_TRUE(grid.draw_segment(*plane, 2, 2, 2, 2));
    EXPECT_EQ(count_bits(plane->edge_bits), 4u);
    // Cells 5 and 6 have their centres at 1.75 and 2.25, about 0.35 from the point (2, 2). The
    // next centres out are about 0.79 away, beyond the stroke's reach.
    for (uint64_t x : {5, 6})
        for (uint64_t y : {5, 6}) EXPECT_TRUE(bit(plane->edge_bits, grid, x, y));
    // Drawing it again costs marked bits but sets nothing new.
    const uint64_t marked = grid.budget.marked_bits;
    EXPECT_TRUE(grid.draw_segment(*plane, 2, 2, 2, 2));
    EXPECT_EQ(grid.budget.marked_bits, marked + 4);
    EXPECT_EQ(grid.budget.flags, 0u);
}

TEST(OccupancyGrid, PlaneLimitAndNonFiniteSegments) {
    ViewportScene scene;
    // Two layers more than the 128 planes a grid may hold, so layer 128 does exist in the scene
    // and the plane limit alone turns it down.
    set_layers(scene, 130);
    const RasterRequest request = unit_request(4);
    OccupancyGrid grid(scene, nullptr, request, 1, {});
    for (uint64_t k = 0; k < 128; ++k) ASSERT_NE(grid.plane_for_layer(k), nullptr);
    // Asking again returns the plane made before. It sits at index 5 because the planes were
    // requested in layer order.
    EXPECT_EQ(grid.plane_for_layer(5), &grid.planes[5]);
    EXPECT_EQ(grid.budget.flags, 0u);
    EXPECT_EQ(grid.plane_for_layer(128), nullptr);
    EXPECT_EQ(grid.budget.flags, RasterBudget::resource);

    // A fresh grid is needed because the first one already carries the resource flag, which would
    // hide whether the NaN sets it.
    OccupancyGrid other(scene, nullptr, request, 1, {});
    LayerPlane* plane = other.plane_for_layer(0);
    EXPECT_FALSE(other.draw_segment(*plane, 0, 0, std::nan(""), 1));
    EXPECT_EQ(other.budget.flags, RasterBudget::resource);
    // The scene has no layer at this index, so the caller gets null and must check for it.
    EXPECT_EQ(other.plane_for_layer(999), nullptr);
}

TEST(OccupancyGrid, MarkPutsAPointInItsHalfPixelCell) {
    ViewportScene scene;
    set_layers(scene, 1);
    RasterRequest request = unit_request(8);
    request.pixel_x = 1;  // content starts at viewport column 1
    OccupancyGrid grid(scene, nullptr, request, 1, {});
    LayerPlane* plane = grid.plane_for_layer(0);
    // x = 1.5 pixels: raster column 1 - 1 + 1 = 1, right half: bit column 3.
    ASSERT_TRUE(grid.mark(*plane, false, true, 1.5, 0.2));
    // Row by the same reckoning: y = 0.2 falls in viewport row 0, raster row 1, first half, so bit
    // row 2.
    EXPECT_TRUE(bit(plane->edge_bits, grid, 3, 2));
    EXPECT_EQ(count_bits(plane->fill_bits), 0u);
    // Outside the raster: ignored.
    EXPECT_TRUE(grid.mark(*plane, true, true, -5, 0.2));
    EXPECT_EQ(count_bits(plane->edge_bits), 1u);
    // A NaN is a failure and raises a flag, unlike a finite point outside the raster, which is
    // skipped and still returns true.
    EXPECT_FALSE(grid.mark(*plane, true, true, std::nan(""), 0));
    EXPECT_EQ(grid.budget.flags, RasterBudget::resource);
}

TEST(OccupancyGrid, MarkedBitsCapStopsNewMarksOnly) {
    ViewportScene scene;
    set_layers(scene, 1);
    const RasterRequest request = unit_request(4);
    OccupancyGrid grid(scene, nullptr, request, 1, {});
    LayerPlane* plane = grid.plane_for_layer(0);
    ASSERT_TRUE(grid.mark_cell(plane->fill_bits, 1, 1));
    // Sets the counter straight to the limit instead of making that many marks.
    grid.budget.marked_bits = RasterBudget::mark_limit;
    // This bit is already set, so the call succeeds even at the cap. The next call needs a new bit
    // and is refused.
    EXPECT_TRUE(grid.mark_cell(plane->fill_bits, 1, 1));
    EXPECT_EQ(grid.budget.flags, 0u);
    EXPECT_FALSE(grid.mark_cell(plane->fill_bits, 2, 1));
    EXPECT_EQ(grid.budget.flags, RasterBudget::mark_cap);
}

// The rectangle is x0, y0, x1, y1 in µm. Fill counts are exact, while the edge count is a lower
// bound.
struct GeometryCase {
    const char* name;
    uint32_t mode;
    std::array<double, 4> rectangle;
    uint64_t fill_cells;
    uint64_t edge_cells_at_least;
};

TEST(OccupancyGrid, RasterizesRectanglesByCellCentres) {
    // The dots are 0.3 µm wide, under one pixel. Their centre, 1.25, falls in cell 4, which covers
    // 1 to 1.5. The sliver's rows span 1.05 to 1.2 and miss the nearest cell centre at 1.25, but
    // its length keeps it from being treated as a dot.
    const GeometryCase cases[] = {
        // Cells 4..7 each way have centres inside; the diagonal of the mesh
        // runs through cell centres and leaves none out.
        {"filled square", 1, {1, 1, 3, 3}, 16, 12},
        {"outline square", 0, {1, 1, 3, 3}, 0, 12},
        // Below a pixel: one dot at the half-pixel cell of the centre.
        {"filled dot", 1, {1.1, 1.1, 1.4, 1.4}, 1, 1},
        {"outline dot", 0, {1.1, 1.1, 1.4, 1.4}, 0, 1},
        // A sliver covering no cell centre still leaves one fill mark.
        {"sliver", 1, {1.05, 1.05, 5.95, 1.2}, 1, 1},
    };
    for (const GeometryCase& c : cases) {
        ViewportScene scene;
    set_layers(scene, 1);
        add_rectangle(scene, c.rectangle[0], c.rectangle[1], c.rectangle[2], c.rectangle[3]);
        const RasterRequest request = unit_request(8);
        OccupancyGrid grid(scene, nullptr, request, c.mode, {});
        ASSERT_TRUE(grid.rasterize_geometry(0, scene.geometry_record(0), AffineTransform{}, everywhere)) << c.name;
        // Rasterizing makes the layer's plane itself; no test code asked for one here.
        ASSERT_EQ(grid.plane_count, 1u) << c.name;
        EXPECT_EQ(count_bits(grid.planes[0].fill_bits), c.fill_cells) << c.name;
        EXPECT_GE(count_bits(grid.planes[0].edge_bits), c.edge_cells_at_least) << c.name;
        EXPECT_EQ(grid.budget.flags, 0u) << c.name;
    }
    ViewportScene scene;
    set_layers(scene, 1);
    add_rectangle(scene, 1, 1, 3, 3);
    const RasterRequest request = unit_request(8);
    OccupancyGrid grid(scene, nullptr, request, 1, {});
    ASSERT_TRUE(grid.rasterize_geometry(0, scene.geometry_record(0), AffineTransform{}, everywhere));
    // The count of 16 would also fit a block in the wrong place, so this checks the position cell
    // by cell.
    for (uint64_t y = 4; y < 8; ++y)
        for (uint64_t x = 4; x < 8; ++x) EXPECT_TRUE(bit(grid.planes[0].fill_bits, grid, x, y)) << x << " " << y;
}

TEST(OccupancyGrid, HiddenAndCulledGeometryIsSkipped) {
    ViewportScene scene;
    set_layers(scene, 1);
    // The layer stays at index 0 in the scene but is numbered 7/2. Hiding must therefore match the
    // layer and datatype pair, not the index.
    scene.layers[0].layer = 7;
    scene.layers[0].datatype = 2;
    add_rectangle(scene, 1, 1, 3, 3);
    const RasterRequest request = unit_request(8);
    OccupancyGrid hidden(scene, nullptr, request, 1, {{9, 9}, {7, 2}, {7, 2}});
    // 9/9 counts although the scene has no such layer, and the repeated 7/2 counts once, which
    // gives 2.
    EXPECT_EQ(hidden.hidden_layer_count, 2u);
    EXPECT_TRUE(hidden.any_layer_hidden);
    // Skipping is a success, so the result is true; the missing plane is what shows that nothing
    // was drawn.
    EXPECT_TRUE(hidden.rasterize_geometry(0, scene.geometry_record(0), AffineTransform{}, everywhere));
    EXPECT_EQ(hidden.plane_count, 0u);
    // The view box misses the geometry by a hair.
    OccupancyGrid culled(scene, nullptr, request, 1, {});
    // The box starts 1e-7 µm past the right edge at 3 µm. That is finer than the 1e-5 µm unit of
    // the bounds, so rounding the box to that unit would make the two touch and the geometry would
    // be kept.
    EXPECT_TRUE(culled.rasterize_geometry(0, scene.geometry_record(0), AffineTransform{}, {3.0000001, 0, 9, 9}));
    EXPECT_EQ(culled.plane_count, 0u);
}

// Lets the caller draw into a fresh grid, then packs it. An error is reported without stopping, so
// callers check the packet's size before reading fields.
std::vector<uint8_t> packet_of(ViewportScene& scene, const RasterRequest& request, uint32_t mode,
                               const std::function<void(OccupancyGrid&)>& draw) {
    OccupancyGrid grid(scene, nullptr, request, mode, {});
    draw(grid);
    ErrorHandler error;
    // The number 258 must come back at byte 16. It is 0x0102, so a field cut to one byte would
    // read 2.
    std::vector<uint8_t> packet = build_raster_packet(grid, 258, error);
    EXPECT_FALSE(error.has_error()) << error.message;
    return packet;
}

// Copies the bytes out instead of casting the pointer, which keeps the read valid at any
// alignment. The caller must make sure that at + sizeof(T) lies within the packet.
template <typename T>
T read(const std::vector<uint8_t>& bytes, size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

TEST(RasterPacket, OnePixelRasterLaysOutHeaderAndPixels) {
    ViewportScene scene;
    set_layers(scene, 1);
    // Covers the whole raster from -1 to 2, border included, so the centre pixel has no partly
    // covered cells.
    add_rectangle(scene, -1, -1, 2, 2);
    const RasterRequest request = unit_request(1);
    const std::vector<uint8_t> packet = packet_of(scene, request, 1, [&](OccupancyGrid& grid) {
        ASSERT_TRUE(grid.rasterize_geometry(0, scene.geometry_record(0), AffineTransform{}, everywhere));
    });
    // 56 bytes of header, 80 of raster fields, and 3 × 3 pixels of 4 bytes.
    ASSERT_EQ(packet.size(), 172u);
    EXPECT_EQ(std::memcmp(packet.data(), "QLLV", 4), 0);
    EXPECT_EQ(read<uint16_t>(packet, 4), 1);
    EXPECT_EQ(read<uint16_t>(packet, 8), 3);
    EXPECT_EQ(read<uint32_t>(packet, 12), 1u);
    EXPECT_EQ(read<uint64_t>(packet, 16), 258u);
    EXPECT_EQ(read<uint64_t>(packet, 24), 172u);
    EXPECT_EQ(read<uint32_t>(packet, 32), 11u);
    // The payload starts at byte 56 and is 116 bytes long, 80 of fields and 36 of pixels, which
    // ends at the total of 172.
    EXPECT_EQ(read<uint64_t>(packet, 40), 56u);
    EXPECT_EQ(read<uint64_t>(packet, 48), 116u);
    const size_t p = 56;
    // Four doubles open the payload: the raster's minimum x and y, then its maximum x and y.
    EXPECT_EQ(read<double>(packet, p), -1.0);
    EXPECT_EQ(read<double>(packet, p + 24), 2.0);
    EXPECT_EQ(read<uint32_t>(packet, p + 32), 3u);
    // Bytes per row: three pixels of four bytes, without padding.
    EXPECT_EQ(read<uint32_t>(packet, p + 40), 12u);
    for (size_t k : {44, 48, 52}) EXPECT_EQ(read<uint32_t>(packet, p + k), 1u);
    EXPECT_EQ(read<uint32_t>(packet, p + 56), 1u);
    // Mode at p + 64, then status at p + 68. Here the status is 1 and pixels follow the fields.
    EXPECT_EQ(read<uint32_t>(packet, p + 64), 1u);
    EXPECT_EQ(read<uint32_t>(packet, p + 68), 1u);
    EXPECT_GT(read<uint64_t>(packet, p + 72), 0u);
    // The centre pixel lies well inside the opaque fill: exactly its colour.
    const uint8_t* centre = packet.data() + p + 80 + 4 * (3 + 1);
    // Pixel (1, 1) is number 4 in a row-by-row raster three pixels wide, so it starts 16 bytes
    // into the pixel data.
    EXPECT_EQ(centre[0], 200);
    EXPECT_EQ(centre[1], 100);
    EXPECT_EQ(centre[2], 50);
    EXPECT_EQ(centre[3], 255);
}

TEST(RasterPacket, StatusPacketsCarryTheReason) {
    struct Case {
        const char* name;
        uint32_t mode;
        std::array<uint8_t, 4> color;
        uint32_t flags;
        uint32_t status;
    };
    // Status 3 stands for a raster with nothing to show: fill marks in outline mode, or a colour
    // with zero alpha. Budget flags are passed on as the status unchanged.
    const Case cases[] = {
        {"fill only in outline mode", 0, {1, 2, 3, 255}, 0, 3},
        {"transparent fill", 1, {1, 2, 3, 0}, 0, 3},
        {"budget flags", 1, {1, 2, 3, 255}, RasterBudget::mark_cap, RasterBudget::mark_cap},
    };
    for (const Case& c : cases) {
        ViewportScene scene;
    set_layers(scene, 1, c.color);
        const RasterRequest request = unit_request(4);
        const std::vector<uint8_t> packet = packet_of(scene, request, c.mode, [&](OccupancyGrid& grid) {
            LayerPlane* plane = grid.plane_for_layer(0);
            grid.mark_cell(plane->fill_bits, 3, 3);
            // Assigned after the mark, so that the packet builder sees exactly the flags of this
            // case.
            grid.budget.flags = c.flags;
        });
        // The header and the fields alone: a status packet carries no pixels.
        ASSERT_EQ(packet.size(), 56u + 80) << c.name;
        EXPECT_EQ(read<uint64_t>(packet, 48), 80u) << c.name;
        EXPECT_EQ(read<uint32_t>(packet, 56 + 64), c.mode) << c.name;
        EXPECT_EQ(read<uint32_t>(packet, 56 + 68), c.status) << c.name;
    }
    // A working image that does not fit the budget.
    ViewportScene scene;
    set_layers(scene, 1);
    const RasterRequest request = unit_request(4);
    const std::vector<uint8_t> packet = packet_of(scene, request, 1, [&](OccupancyGrid& grid) {
        grid.mark_cell(grid.plane_for_layer(0)->edge_bits, 3, 3);
        // Ten bytes remain, too few for an image of 6 × 6 pixels. The shortage is told through the
        // packet's status, while the ErrorHandler in packet_of stays without an error.
        grid.budget.charged_bytes = RasterBudget::byte_limit - 10;
    });
    ASSERT_EQ(packet.size(), 136u);
    EXPECT_EQ(read<uint32_t>(packet, 56 + 68), RasterBudget::resource);
}

TEST(RasterPacket, CompositingOrderAndBlending) {
    ViewportScene scene;
    set_layers(scene, 2);
    scene.layers[0].color = {10, 20, 30, 255};
    scene.layers[1].color = {90, 80, 70, 255};
    scene.layers[0].pattern = 0;
    const RasterRequest request = unit_request(2);
    const std::vector<uint8_t> packet = packet_of(scene, request, 1, [&](OccupancyGrid& grid) {
        // Layer 1's plane is made first; layer 0 still composites first.
        grid.mark_cell(grid.plane_for_layer(1)->edge_bits, 2, 2);
        // Both layers mark the edge cell (2, 2), so that cell shows which one ends up on top.
        grid.mark_cell(grid.plane_for_layer(0)->edge_bits, 2, 2);
        grid.mark_cell(grid.plane_for_layer(0)->fill_bits, 4, 2);
    });
    ASSERT_EQ(packet.size(), 56u + 80 + 4 * 16);
    const uint8_t* pixels = packet.data() + 56 + 80;
    // Pixel (1, 1): one edge cell of layer 1 and three empty ones.
    const uint8_t* a = pixels + 4 * (4 + 1);
    // Layer 1 wins the shared cell. One cell in four is covered and the added 2 rounds to nearest,
    // giving 92 / 4 = 23; had layer 0 won, the red would be 3.
    EXPECT_EQ(a[0], (90 + 2) / 4);
    EXPECT_EQ(a[3], (255 + 2) / 4);
    // Pixel (2, 1): one opaque fill cell of layer 0.
    const uint8_t* b = pixels + 4 * (4 + 2);
    // Cell (4, 2) is the first column of pixel 2 and the first row of pixel 1. Its colour is
    // averaged with three empty cells: 12 / 4 = 3 and 32 / 4 = 8.
    EXPECT_EQ(b[0], (10 + 2) / 4);
    EXPECT_EQ(b[2], (30 + 2) / 4);
}

}  // namespace
