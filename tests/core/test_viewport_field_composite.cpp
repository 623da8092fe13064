// The composite image of a direct field against a brute-force area average
// of the per-sample colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "viewport/ViewportFieldComposite.hpp"

using namespace zelk;

namespace {

// Payload split into header and pixels. The box holds min x, min y, max x and max y in user units,
// and the pixels are r, g, b, a bytes, row by row without padding.
struct Image {
    double box[4];
    uint32_t width, height, format, stride;
    std::vector<uint8_t> pixels;
};

Image parse(const std::vector<uint8_t>& payload) {
    Image out{};
    EXPECT_GE(payload.size(), 48u);
    std::memcpy(out.box, payload.data(), 32);
    std::memcpy(&out.width, payload.data() + 32, 4);
    std::memcpy(&out.height, payload.data() + 36, 4);
    std::memcpy(&out.format, payload.data() + 40, 4);
    std::memcpy(&out.stride, payload.data() + 44, 4);
    EXPECT_EQ(payload.size(), 48u + 4ull * out.width * out.height);
    out.pixels.assign(payload.begin() + 48, payload.end());
    return out;
}

// A scene with `colors.size()` layer records and a field of the given size
// over (0, 0)–(width, height) user units, samples random in 0..3.
struct Fixture {
    ViewportScene scene;
    ViewportDirectField field;

    Fixture(uint32_t width, uint32_t height, const std::vector<std::array<uint8_t, 4>>& colors, unsigned seed = 3) {
        for (const auto& c : colors) {
            ViewportLayer layer;
            layer.color = c;
            scene.layers.push_back(layer);
        }
        field.width = width;
        field.height = height;
        // One user unit is 100000 database units, so a sample covers a square of one user unit and
        // sample coordinates equal user coordinates. The tests pass window limits straight to
        // expected() because of this.
        field.bounds = {0, 0, int64_t{width} * 100000, int64_t{height} * 100000};
        for (uint32_t l = 0; l < colors.size(); ++l) field.plane_layers.push_back(l);
        // Two fixtures of the same size and layer count get the same samples from the fixed seed,
        // which HiddenLayersAndOpacity needs to compare two payloads.
        std::mt19937 random(seed);
        field.samples.resize(field.sample_count());
        for (float& s : field.samples) s = static_cast<float>(random() % 4);
    }

    // Colour (premultiplied r, g, b, a) of source sample (row k, column m),
    // with the opacity written as a power.
    std::array<double, 4> color(uint32_t k, uint32_t m, const std::vector<bool>& hidden) const {
        std::array<double, 4> c{0, 0, 0, 0};
        for (size_t j = 0; j < field.plane_layers.size(); ++j) {
            const uint32_t layer = field.plane_layers[j];
            // A list shorter than the layer count leaves the rest visible: {false, true} hides
            // layer 1 of three, and the default empty list hides nothing.
            if (layer < hidden.size() && hidden[layer]) continue;
            // Samples lie plane by plane, then row by row: plane 1, row 2, column 3 of an 8 × 4
            // field is 32 + 16 + 3 = 51.
            const double s = field.samples[j * field.width * field.height + k * field.width + m];
            const auto& rgba = scene.layers[layer].color;
            const double a = rgba[3] / 255.0;
            // At alpha 128 a sample of 2 lets (127/255)^2 through, so the opacity is 0.752.
            // Samples at or below zero draw nothing, and an opaque layer covers fully at any
            // positive sample, even 0.5.
            const double o = (s <= 0 || a <= 0) ? 0 : (a >= 1 ? 1 : 1 - std::pow(1 - a, s));
            for (int ch = 0; ch < 3; ++ch) c[ch] = rgba[ch] / 255.0 * o + c[ch] * (1 - o);
            c[3] = o + (1 - o) * c[3];
        }
        return c;
    }

    // Every image pixel: the area-weighted mean of the source colours over
    // its footprint [x0 + i·dx, …] in sample coordinates.
    std::vector<uint8_t> expected(double x0, double x1, double y0, double y1, uint32_t w, uint32_t h,
                                  const std::vector<bool>& hidden = {}) const {
        // A range of 1.5 to 5.5 in five pixels gives dx = 0.8: the first pixel spans 1.5 to 2.3
        // and takes 0.5 of column 1 and 0.3 of column 2.
        const double dx = (x1 - x0) / w, dy = (y1 - y0) / h;
        std::vector<uint8_t> out;
        for (uint32_t oy = 0; oy < h; ++oy)
            for (uint32_t ox = 0; ox < w; ++ox) {
                std::array<double, 4> sum{0, 0, 0, 0};
                const double px0 = x0 + ox * dx, px1 = x0 + (ox + 1) * dx;
                const double py0 = y0 + oy * dy, py1 = y0 + (oy + 1) * dy;
                for (uint32_t k = 0; k < field.height; ++k)
                    for (uint32_t m = 0; m < field.width; ++m) {
                        const double ow = std::min<double>(px1, m + 1) - std::max<double>(px0, m);
                        const double oh = std::min<double>(py1, k + 1) - std::max<double>(py0, k);
                        // This must come before the product: with no overlap on either axis, two
                        // negative lengths would multiply to a positive weight.
                        if (ow <= 0 || oh <= 0) continue;
                        const auto c = color(k, m, hidden);
                        // Colours are averaged, not samples, because opacity is not linear in the
                        // sample. At alpha 128, samples 0 and 2 average to an opacity of 0.376,
                        // while their mean sample of 1 would give 0.502.
                        for (int ch = 0; ch < 4; ++ch) sum[ch] += c[ch] * ow * oh;
                    }
                for (int ch = 0; ch < 4; ++ch)
                    out.push_back(static_cast<uint8_t>(std::clamp<long>(std::lround(sum[ch] / (dx * dy) * 255), 0, 255)));
            }
        return out;
    }

    bool run(const FloatBox& window, double vw, double vh, std::vector<uint8_t>& payload,
             const std::vector<bool>& hidden = {}, uint64_t packet_bytes = 176) const {
        return direct_field_composite_image(scene, field, window, vw, vh, hidden, packet_bytes, payload);
    }
};

const std::vector<std::array<uint8_t, 4>> three_colors = {{255, 0, 0, 128}, {0, 200, 40, 255}, {10, 20, 250, 60}};

}  // namespace

TEST(ViewportFieldComposite, ImagesMatchTheAreaAverage) {
    Fixture f(8, 4, three_colors);
    struct Case {
        const char* name;
        FloatBox window;
        double vw, vh;
        uint32_t w, h;
        double x0, x1, y0, y1;  // source range
        FloatBox covered;
    };
    // The expected size is held down by both the viewport pixels and the samples touched. In the
    // last case 4.75 units span 4.93 pixels and touch 5 columns, giving 5, while 2.6 units span
    // 3.61 pixels but touch 3 rows, giving 3.
    const Case cases[] = {
        {"one pixel a sample", {{0, 0}, {8, 4}}, 8, 4, 8, 4, 0, 8, 0, 4, {{0, 0}, {8, 4}}},
        {"two by two", {{0, 0}, {8, 4}}, 4, 2, 4, 2, 0, 8, 0, 4, {{0, 0}, {8, 4}}},
        {"inside, fractional", {{1.5, 0.5}, {5.5, 3.5}}, 400, 300, 5, 4, 1.5, 5.5, 0.5, 3.5, {{1.5, 0.5}, {5.5, 3.5}}},
        {"around the field", {{-8, -4}, {16, 8}}, 24, 12, 8, 4, 0, 8, 0, 4, {{0, 0}, {8, 4}}},
        {"overhanging, uneven", {{3.25, -1}, {10, 2.6}}, 7, 5, 5, 3, 3.25, 8, 0, 2.6, {{3.25, 0}, {8, 2.6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> payload;
        ASSERT_TRUE(f.run(c.window, c.vw, c.vh, payload));
        const Image image = parse(payload);
        EXPECT_EQ(image.width, c.w);
        EXPECT_EQ(image.height, c.h);
        EXPECT_EQ(image.format, 1u);
        EXPECT_EQ(image.stride, 4 * c.w);
        EXPECT_DOUBLE_EQ(image.box[0], c.covered.min[0]);
        EXPECT_DOUBLE_EQ(image.box[1], c.covered.min[1]);
        EXPECT_DOUBLE_EQ(image.box[2], c.covered.max[0]);
        EXPECT_DOUBLE_EQ(image.box[3], c.covered.max[1]);
        EXPECT_EQ(image.pixels, f.expected(c.x0, c.x1, c.y0, c.y1, c.w, c.h));
    }
}

TEST(ViewportFieldComposite, HiddenLayersAndOpacity) {
    Fixture f(8, 4, three_colors);
    std::vector<uint8_t> hidden_payload, zeroed_payload;
    const FloatBox window{{0, 0}, {8, 4}};
    ASSERT_TRUE(f.run(window, 8, 4, hidden_payload, {false, true}));
    EXPECT_EQ(parse(hidden_payload).pixels, f.expected(0, 8, 0, 4, 8, 4, {false, true}));
    Fixture zeroed(8, 4, three_colors);
    // Samples 32 to 63 are plane 1 of the 8 × 4 field. At zero its layer draws nothing, so the
    // payload, header included, must equal the one with layer 1 hidden.
    std::fill(zeroed.field.samples.begin() + 32, zeroed.field.samples.begin() + 64, 0.0f);
    ASSERT_TRUE(zeroed.run(window, 8, 4, zeroed_payload));
    EXPECT_EQ(hidden_payload, zeroed_payload);

    // Alpha 128 at sample 2: 1 - (127/255)^2; an opaque layer on top wins.
    Fixture one(1, 1, {{255, 255, 255, 128}, {0, 0, 0, 255}});
    one.field.samples = {2.0f, 0.0f};
    std::vector<uint8_t> payload;
    ASSERT_TRUE(one.run({{0, 0}, {1, 1}}, 1, 1, payload));
    // This is 191.75 rounded to 192, and since white is premultiplied the four channels are equal.
    const long a = std::lround((1 - (127.0 / 255) * (127.0 / 255)) * 255);
    EXPECT_EQ(parse(payload).pixels, (std::vector<uint8_t>{uint8_t(a), uint8_t(a), uint8_t(a), uint8_t(a)}));
    one.field.samples = {2.0f, 0.5f};
    ASSERT_TRUE(one.run({{0, 0}, {1, 1}}, 1, 1, payload));
    EXPECT_EQ(parse(payload).pixels, (std::vector<uint8_t>{0, 0, 0, 255}));
    // A negative sample has to count as empty, as the power alone would give 1 - (127/255)^-1 =
    // -1.008, a negative opacity.
    one.field.samples = {-1.0f, 0.0f};
    ASSERT_TRUE(one.run({{0, 0}, {1, 1}}, 1, 1, payload));
    EXPECT_EQ(parse(payload).pixels, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(ViewportFieldComposite, SizesAndBudget) {
    // At full size the pixels would take 12,582,912 bytes, three times the 4,194,304 that the
    // budget cases below allow for packet and payload together. The image comes back halved on
    // both axes.
    Fixture big(2048, 1536, {{255, 0, 0, 255}});
    std::vector<uint8_t> payload;
    ASSERT_TRUE(big.run({{0, 0}, {2048, 1536}}, 2048, 1536, payload));
    Image image = parse(payload);
    EXPECT_EQ(image.width, 1024u);
    EXPECT_EQ(image.height, 768u);
    // A region of 3 × 3 samples in a 100 × 100 viewport.
    ASSERT_TRUE(big.run({{10, 20}, {13, 23}}, 100, 100, payload));
    image = parse(payload);
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 3u);

    struct Budget {
        uint64_t packet_bytes;
        bool made;
        uint64_t pixels;
    };
    Fixture f(8, 4, three_colors);
    // The first case fits to the byte: 4194252 + 48 for the header + 4 for one pixel = 4194304.
    // One more packet byte leaves no room for a pixel, so no image is made. The pixel counts are
    // upper bounds.
    for (const Budget& b : {Budget{4194252, true, 1}, Budget{4194253, false, 0}, Budget{4194304 - 48 - 4 * 10, true, 10},
                            Budget{176, true, 32}}) {
        SCOPED_TRACE(b.packet_bytes);
        ASSERT_EQ(f.run({{0, 0}, {8, 4}}, 8, 4, payload, {}, b.packet_bytes), b.made);
        if (!b.made) {
            EXPECT_TRUE(payload.empty());
            continue;
        }
        image = parse(payload);
        EXPECT_LE(uint64_t{image.width} * image.height, b.pixels);
        EXPECT_LE(b.packet_bytes + payload.size(), 4194304u);
        EXPECT_EQ(image.pixels, f.expected(0, 8, 0, 4, image.width, image.height));
    }
}

TEST(ViewportFieldComposite, NoImageWithoutOverlapOrViewport) {
    Fixture f(8, 4, three_colors);
    // Filled beforehand, so the first refused case shows that a failure clears old content.
    std::vector<uint8_t> payload{1, 2, 3};
    const double inf = INFINITY, nan = NAN;
    struct Case {
        FloatBox window;
        double vw, vh;
    };
    // The window starting at x = 8 merely touches the field's edge and shares no area with it. NaN
    // needs a case of its own because it compares false with everything, so a plain vw <= 0 test
    // would let it pass.
    for (const Case& c : {Case{{{9, 0}, {12, 4}}, 8, 4}, Case{{{8, 0}, {12, 4}}, 8, 4}, Case{{{0, 0}, {8, 4}}, 0, 4},
                          Case{{{0, 0}, {8, 4}}, 8, -1}, Case{{{0, 0}, {8, 4}}, nan, 4},
                          Case{{{0, 0}, {8, 4}}, inf, 4}, Case{{{0, 0}, {0, 4}}, 8, 4},
                          Case{{{-inf, 0}, {8, 4}}, 8, 4}}) {
        EXPECT_FALSE(f.run(c.window, c.vw, c.vh, payload));
        EXPECT_TRUE(payload.empty());
    }
}

TEST(ViewportFieldComposite, FollowsABuiltField) {
    // A heavy flat top cell: one record over everything, two small ones.
    ViewportScene scene;
    for (const auto& c : three_colors) {
        ViewportLayer layer;
        layer.color = c;
        scene.layers.push_back(layer);
    }
    scene.cells.resize(1);
    scene.cells[0].geometry_range = {0, 3};
    // The field's 1024 × 256 samples over 409600 × 102400 units make 400 units a sample both ways.
    // The third box is 300 high and so fills just part of a sample row.
    const std::array<int64_t, 4> boxes[3] = {{0, 0, 409600, 102400}, {1000, 1000, 50000, 2000}, {400, 0, 409600, 300}};
    // No record uses layer 1, so the field has two planes, for layers 0 and 2. The colour lookup
    // in the loop below depends on that mapping.
    const uint64_t layers[3] = {0, 2, 2};
    for (int k = 0; k < 3; ++k) {
        ViewportGeometry g;
        g.layer = layers[k];
        g.bounds = boxes[k];
        g.edge_range = {0, k == 0 ? 500000u : 4u};
        scene.geometry.push_back(g);
    }
    scene.build_direct_field();
    ASSERT_TRUE(scene.direct_field);
    const ViewportDirectField& field = *scene.direct_field;
    ASSERT_EQ(field.width, 1024u);
    ASSERT_EQ(field.height, 256u);
    std::vector<uint8_t> payload;
    // One pixel a sample, so each pixel can be checked against a single sample without averaging.
    ASSERT_TRUE(direct_field_composite_image(scene, field, {{0, 0}, {4.096, 1.024}}, 1024, 256, {}, 176, payload));
    const Image image = parse(payload);
    ASSERT_EQ(image.width, 1024u);
    ASSERT_EQ(image.height, 256u);
    uint64_t mismatches = 0, covered = 0;
    const uint64_t plane = 1024 * 256;
    for (uint32_t k = 0; k < 256; ++k)
        for (uint32_t m = 0; m < 1024; ++m) {
            const uint64_t i = uint64_t{k} * 1024 + m;
            std::array<double, 4> c{0, 0, 0, 0};
            for (int j = 0; j < 2; ++j) {
                const double s = field.sample(j * plane + i);
                const auto& rgba = three_colors[j == 0 ? 0 : 2];
                const double o = s > 0 ? 1 - std::pow(1 - rgba[3] / 255.0, s) : 0;
                for (int ch = 0; ch < 3; ++ch) c[ch] = rgba[ch] / 255.0 * o + c[ch] * (1 - o);
                c[3] = o + (1 - o) * c[3];
            }
            covered += field.sample(plane + i) > 0;
            for (int ch = 0; ch < 4; ++ch)
                mismatches += image.pixels[4 * i + ch] != static_cast<uint8_t>(std::lround(c[ch] * 255));
        }
    EXPECT_EQ(mismatches, 0u);
    // The two small boxes touch 1023 samples in row 0 and 123 × 3 = 369 further up, 1392 together.
    // More than 1024 therefore takes both records, not just the long one.
    EXPECT_GT(covered, 1024u);  // the second layer shows somewhere
}
