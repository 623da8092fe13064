// The composite step of a query over a flat top cell too heavy to send
// inline: the image when the field allows one, else one density box over
// the field with section 2 written again.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "viewport/ViewportDirectField.hpp"
#include "viewport/ViewportQuery.hpp"
#include "viewport_support.hpp"

using namespace zelk;

namespace {

// One cell of 600000 edges (1.2 million inline vertices) on layer (2, 0)
// over (0, 0)–(10, 5), with its direct field.
void heavy_flat_scene(ViewportScene& scene) {
    empty_scene(scene, 1);
    scene.top_cell = 0;
    scene.cell_grids.resize(1);
    scene.distinct_layers = {{1}};
    scene.cells[0].bounds = {0, 0, 1000000, 500000};
    scene.cells[0].bounds_valid = true;
    add_geometry(scene, 0, 1, 0, 600000, {0, 0, 1000000, 500000});
    scene.build_direct_field();
}

struct Section {
    uint64_t offset, length;
};

Section section(const std::vector<uint8_t>& packet, int index) {
    const size_t entry = 32 + 24 * index;
    return {read_le(packet, entry + 8, 8), read_le(packet, entry + 16, 8)};
}

float read_f32(const std::vector<uint8_t>& bytes, size_t offset) {
    const auto bits = static_cast<uint32_t>(read_le(bytes, offset, 4));
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

ViewportQueryArguments arguments() {
    ViewportQueryArguments a;
    a.x0 = -1, a.y0 = -1, a.x1 = 11, a.y1 = 6;
    a.viewport_width = 120, a.viewport_height = 70, a.min_cell_pixels = 1;
    return a;
}

}  // namespace

TEST(ViewportQueryComposite, ImageOfTheField) {
    ViewportScene scene;
    heavy_flat_scene(scene);
    ASSERT_TRUE(scene.direct_field);
    ErrorHandler error;
    const std::vector<uint8_t> packet = viewport_query(scene, arguments(), error);
    ASSERT_FALSE(packet.empty()) << error.message;
    EXPECT_EQ(read_le(packet, 10, 2), 8u);  // composite image, no density box
    const Section image = section(packet, 5);
    ASSERT_GT(image.length, 48u);
    // 100 × 50 of the 120 × 70 pixels cover the field.
    EXPECT_EQ(read_le(packet, image.offset + 32, 4), 100u);
    EXPECT_EQ(read_le(packet, image.offset + 36, 4), 50u);
    EXPECT_EQ(image.length, 48u + 4 * 100 * 50);
    // An opaque layer over every sample: each pixel has its colour.
    const std::array<uint8_t, 4> colour = scene.layers[1].color;
    for (uint64_t p = 0; p < 100 * 50; ++p)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(packet[image.offset + 48 + 4 * p + k], colour[k]) << p;
}

TEST(ViewportQueryComposite, FallbackIsOneDensityBoxOverTheField) {
    ViewportScene scene;
    heavy_flat_scene(scene);
    ASSERT_TRUE(scene.direct_field);
    // A field without samples cannot give an image.
    auto empty = std::make_shared<ViewportDirectField>(*scene.direct_field);
    empty->width = 0;
    scene.direct_field = empty;
    ErrorHandler error;
    const std::vector<uint8_t> packet = viewport_query(scene, arguments(), error);
    ASSERT_FALSE(packet.empty()) << error.message;
    EXPECT_EQ(read_le(packet, 10, 2), 1u);  // a density box, no image
    EXPECT_EQ(section(packet, 5).length, 0u);
    const Section result = section(packet, 0);
    ASSERT_EQ(result.length, 32u + 40u);
    EXPECT_EQ(read_le(packet, result.offset + 8, 4), 1u);  // one proxy
    const size_t proxy = result.offset + 32;
    EXPECT_EQ(read_le(packet, proxy, 4), 0u);      // the top cell
    EXPECT_EQ(read_le(packet, proxy + 4, 4), 0u);  // its own geometry
    // The field's box (0, 0)–(10, 5) from the window origin (-1, -1).
    const float expected[4] = {1, 1, 10, 5};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(read_f32(packet, proxy + 8 + 4 * k), expected[k]);
    for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(read_f32(packet, proxy + 24 + 4 * k), scene.layers[1].color[k] / 255.0f);
    // No inline item of the flat cell.
    EXPECT_EQ(read_le(packet, section(packet, 1).offset + 8, 4), 0u);
}
