// SVG rules and hatch patterns of technology layers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "technology/SvgLayerStyles.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// Only the layer pair, colour and pattern vary between tests; the remaining arguments are fixed.
std::shared_ptr<LayerSpec> layer_spec(Layer layer, LayerColor color, LayerPattern pattern) {
    return std::make_shared<LayerSpec>(layer, "", color, pattern, false, false, 0, 0);
}

// Two layers of the basic technology.
LayerSpecMap waveguide_layers() {
    // Both colours have alpha 0x18, which is 24 of 255. Entries are visited by name, so WG_CLAD
    // comes out before WG_CORE.
    return {{"WG_CLAD", layer_spec({1, 0}, {0x9d, 0xa6, 0xa2, 0x18}, 14)},
            {"WG_CORE", layer_spec({2, 0}, {0x6d, 0xb5, 0xdd, 0x18}, 4)}};
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A 10 × 10 µm component picture: view box height 11, unit 0.055.
const Box<double, 2> ten_by_ten{{0, 0}, {10, 10}};

}  // namespace

TEST(SvgLayerStyles, ColorText) {
    // The alpha value leaves no trace in the text, and each channel has two lower-case digits, so
    // 0x01 gives 01.
    EXPECT_EQ(svg_color_text({0x01, 0x0a, 0xff, 0x80}), "#010aff");
    EXPECT_EQ(svg_color_text({0, 0, 0, 0}), "#000000");
}

TEST(SvgLayerStyles, Rules) {
    LayerSpecMap layers = waveguide_layers();
    layers.erase("WG_CORE");
    // A hatched fill does not use the plain alpha share: 24 gives 0.492 here, but 24 / 255 = 0.094
    // for the solid fill in the table below.
    EXPECT_EQ(write_svg_layer_styles(layers, false),
              ".layer_1_0{stroke:#9da6a2;fill:url(#pat-layer_1_0);fill-opacity:0.492;}.label_1_0{fill:#9da6a2;}");
    // On a light page only the outline and the label darken.
    EXPECT_EQ(write_svg_layer_styles(layers, true),
              ".layer_1_0{stroke:#858d89;fill:url(#pat-layer_1_0);fill-opacity:0.492;}.label_1_0{fill:#858d89;}");
    EXPECT_EQ(write_svg_layer_styles(LayerSpecMap{}, true), "");

    struct Case {
        uint8_t alpha;
        LayerPattern pattern;
        const char* fill;
    } cases[] = {
        {0x18, 0, "fill:#f0f0f0;fill-opacity:0.094;"},
        {255, 0, "fill:#f0f0f0;fill-opacity:1.000;"},
        {0, 0, "fill:#f0f0f0;fill-opacity:0.000;"},
        {0, 3, "fill:url(#pat-layer_7_300);fill-opacity:0.000;"},
        {255, 16, "fill:url(#pat-layer_7_300);fill-opacity:1.000;"},
        {128, 1, "fill:none;"},
    };
    // Pattern 0 is a solid fill, 1 is no fill and the others refer to a pattern by id, even 16,
    // which draws nothing. The outline goes from 240 to 108, but 157 above went only to 133, so
    // darkening is not one fixed factor. The solid fill keeps #f0f0f0 on the light page.
    for (const Case& c : cases) {
        const std::string rules =
            write_svg_layer_styles({{"X", layer_spec({7, 300}, {240, 240, 240, c.alpha}, c.pattern)}}, true);
        EXPECT_EQ(rules, ".layer_7_300{stroke:#6c6c6c;" + std::string(c.fill) + "}.label_7_300{fill:#6c6c6c;}");
    }

    // Specifications of one layer pair are not merged; the rules go by name.
    const std::string twice = write_svg_layer_styles(
        {{"b", layer_spec({1, 0}, {0, 0, 0, 255}, 0)}, {"a", layer_spec({1, 0}, {255, 0, 0, 255}, 1)}}, false);
    // The entry named a comes first although it was listed second. Both rules have the same
    // selector, so in CSS the later one, from b, wins where they set the same property.
    EXPECT_EQ(twice,
              ".layer_1_0{stroke:#ff0000;fill:none;}.label_1_0{fill:#ff0000;}"
              ".layer_1_0{stroke:#000000;fill:#000000;fill-opacity:1.000;}.label_1_0{fill:#000000;}");
}

TEST(SvgLayerStyles, PatternsOfTheWorkedExample) {
    // The unit is 11 / 100 / 2 = 0.055 and the tile five units, 0.275. The shift depends on the
    // layer pair: for 1/0 it is 7 / 17 and 11 / 19 of a tile, or 0.113235 and 0.159211. For 2/0,
    // 14 / 17 gives 0.226471, and 22 wraps to 3, so 3 / 19 gives 0.043421. The two extra lines
    // fill the corners, so stripes continue across tile edges.
    const std::string patterns = write_svg_layer_patterns(waveguide_layers(), ten_by_ten, false, 2);
    EXPECT_EQ(patterns,
              "<pattern id=\"pat-layer_1_0\" patternUnits=\"userSpaceOnUse\" width=\"0.275000\" height=\"0.275000\" "
              "patternTransform=\"translate(0.113235,0.159211)\">"
              "<circle cx=\"0.137500\" cy=\"0.137500\" r=\"0.027500\" "
              "style=\"stroke:none;fill:#9da6a2;fill-opacity:1.0\" /></pattern>"
              "<pattern id=\"pat-layer_2_0\" patternUnits=\"userSpaceOnUse\" width=\"0.275000\" height=\"0.275000\" "
              "patternTransform=\"translate(0.226471,0.043421)\">"
              "<line x1=\"0\" y1=\"0\" x2=\"0.275000\" y2=\"0.275000\" style=\"stroke:#6db5dd;stroke-width:0.027500\" />"
              "<line x1=\"-0.137500\" y1=\"0.137500\" x2=\"0.137500\" y2=\"0.412500\" "
              "style=\"stroke:#6db5dd;stroke-width:0.027500\" />"
              "<line x1=\"0.137500\" y1=\"-0.137500\" x2=\"0.412500\" y2=\"0.137500\" "
              "style=\"stroke:#6db5dd;stroke-width:0.027500\" /></pattern>");
    // On a light page hatches take the darkened colour, never the layer's.
    const std::string light = write_svg_layer_patterns(waveguide_layers(), ten_by_ten, true, 2);
    EXPECT_EQ(count(light, "#9da6a2") + count(light, "#6db5dd"), 0u);
    EXPECT_EQ(count(light, "fill:#858d89;"), 1u);
}

TEST(SvgLayerStyles, PatternShapesAndSizes) {
    // 20 × 2 µm at scale 1: view box height 4, unit 0.04.
    const Box<double, 2> wide{{-10, 0}, {10, 2}};
    // With a unit of 0.04 the tiles are five units, 0.2, or three units, 0.12. A diagonal hatch
    // needs three lines and a straight one a single line; crossed hatches double that to six and
    // two. Patterns 16 and 255 give an empty tile, so there is no first shape to look for.
    struct Case {
        LayerPattern pattern;
        const char* tile;
        size_t lines, circles;
        const char* first;  // the first shape's coordinates
    } cases[] = {
        {2, "0.200000", 3, 0, "x1=\"0.200000\" y1=\"0\" x2=\"0\" y2=\"0.200000\""},
        {3, "0.120000", 3, 0, "x1=\"0.120000\" y1=\"0\" x2=\"0\" y2=\"0.120000\""},
        {5, "0.120000", 3, 0, "x1=\"0\" y1=\"0\" x2=\"0.120000\" y2=\"0.120000\""},
        {6, "0.200000", 1, 0, "x1=\"0.100000\" y1=\"0\" x2=\"0.100000\" y2=\"0.200000\""},
        {9, "0.120000", 1, 0, "x1=\"0\" y1=\"0.060000\" x2=\"0.120000\" y2=\"0.060000\""},
        {10, "0.200000", 6, 0, "x1=\"0\" y1=\"0\" x2=\"0.200000\" y2=\"0.200000\""},
        {13, "0.120000", 2, 0, "x1=\"0.060000\" y1=\"0\" x2=\"0.060000\" y2=\"0.120000\""},
        {15, "0.120000", 0, 1, "cx=\"0.060000\" cy=\"0.060000\" r=\"0.020000\""},
        {16, "0.200000", 0, 0, nullptr},
        {255, "0.200000", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        const std::string text =
            write_svg_layer_patterns({{"L", layer_spec({0, 0}, {1, 2, 3, 4}, c.pattern)}}, wide, false, 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Layer 0/0 has a phase of zero, hence the zero translation.
        EXPECT_EQ(text.rfind("<pattern id=\"pat-layer_0_0\" patternUnits=\"userSpaceOnUse\" width=\"" +
                                 std::string(c.tile) + "\" height=\"" + c.tile +
                                 "\" patternTransform=\"translate(0.000000,0.000000)\">",
                             0),
                  0u)
            << c.pattern;
        EXPECT_EQ(count(text, "<line "), c.lines) << c.pattern;
        EXPECT_EQ(count(text, "<circle "), c.circles) << c.pattern;
        if (c.first) EXPECT_NE(text.find(c.first), std::string::npos) << c.pattern << ": " << text;
        EXPECT_EQ(text.substr(text.size() - 10), "</pattern>");
    }
    // Crossed: the rising lines, then the falling ones.
    const std::string crossed = write_svg_layer_patterns({{"L", layer_spec({0, 0}, {}, 11)}}, wide, false, 1);
    // Comparing positions fixes the order of the shapes. If the first text is missing, find
    // returns npos, the largest value, and the check fails too.
    EXPECT_LT(crossed.find("x1=\"0.180000\" y1=\"0.060000\" x2=\"0.060000\" y2=\"0.180000\""),
              crossed.find("x1=\"0.060000\" y1=\"-0.060000\" x2=\"-0.060000\" y2=\"0.060000\""));
    EXPECT_LT(crossed.find("x1=\"0.060000\" y1=\"-0.060000\" x2=\"0.180000\" y2=\"0.060000\""),
              crossed.find("x1=\"0.120000\" y1=\"0\" x2=\"0\" y2=\"0.120000\""));

    EXPECT_EQ(write_svg_layer_patterns(LayerSpecMap{}, wide, false, 1), "");
    // Solid and empty fills refer to no pattern in their rules, so none is written for them.
    EXPECT_EQ(write_svg_layer_patterns({{"s", layer_spec({1, 0}, {}, 0)}, {"h", layer_spec({2, 0}, {}, 1)}}, wide,
                                       true, 1),
              "");
}

TEST(SvgLayerStyles, PhasesWrapAt32Bits) {
    const Layer layer{0xFFFFFFFFu, 0xFFFFFFF0u};
    // The sum is reduced to 32 bits before the small modulus. For x this is 2^32 - 215, which
    // leaves 7 modulo 17; the full 64-bit sum would leave 9. The uint64_t operands keep the
    // products from wrapping earlier.
    const uint64_t x = (7 * uint64_t{layer.layer} + 13 * uint64_t{layer.datatype}) % (uint64_t{1} << 32) % 17;
    const uint64_t y = (11 * uint64_t{layer.layer} + 3 * uint64_t{layer.datatype}) % (uint64_t{1} << 32) % 19;
    // A flat picture 40 µm wide at scale 2: view box height 4, unit 0.02, tile 0.1.
    const std::string text = write_svg_layer_patterns({{"L", layer_spec(layer, {}, 2)}}, {{0, 0}, {40, 0}}, false, 2);
    char expected[64];
    std::snprintf(expected, sizeof expected, "translate(%.6f,%.6f)", x / 17.0 * 0.1, y / 19.0 * 0.1);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // The id has to print both numbers as unsigned; as signed 32-bit values they would appear as
    // -1 and -16.
    EXPECT_NE(text.find("pat-layer_4294967295_4294967280"), std::string::npos);
}

TEST(SvgLayerStyles, OfATechnology) {
    Technology technology;
    technology.layers = waveguide_layers();
    // The overloads for a whole technology have to give exactly what its layer map gives on its
    // own.
    EXPECT_EQ(write_svg_layer_styles(technology, true), write_svg_layer_styles(waveguide_layers(), true));
    EXPECT_EQ(write_svg_layer_patterns(technology, ten_by_ten, false, 2),
              write_svg_layer_patterns(waveguide_layers(), ten_by_ten, false, 2));
}
