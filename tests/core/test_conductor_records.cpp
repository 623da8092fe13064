// Shape records of the electrical extraction: transform chains folded or
// applied level by level, rectangle recognition, the order of net members
// and the effective layer sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "component/ConductorRecords.hpp"
#include "component/ExtractionOptions.hpp"
#include "component/Component.hpp"
#include "component/ElectricalExtraction.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Terminal.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// The legs differ in length (300 along x, 200 along y, both 100 thick), so the shape coincides
// with none of its own turns or mirror images. A wrong angle or a lost reflection therefore shows
// in the bounds or in the corners.
Polygon l_shape(int64_t offset) {
    return Polygon({{offset, 0}, {offset + 300, 0}, {offset + 300, 100}, {offset + 100, 100}, {offset + 100, 200},
                    {offset, 200}},
                   {}, 100);
}

// Serves as the yardstick for apply_transform_chain: each entry is applied in full before the next
// one, with nothing folded.
Polygon level_by_level(const std::vector<PlacementTransform>& chain, Polygon polygon) {
    const Settings settings;
    ErrorHandler error;
    // The chain is listed from the outermost level to the innermost, so it is walked backwards:
    // for {A, B} the polygon goes through B first, then A. Transforms do not commute, so the
    // forward order would land elsewhere.
    for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry)
        polygon.transform(entry->translation, entry->rotation, entry->scaling, entry->x_reflection, settings, error);
    return polygon;
}

}  // namespace

TEST(ConductorRecords, FoldedQuarterTurnChainsMatchLevelByLevel) {
    const Settings settings;
    // Each angle is a multiple of 90 and each scaling is 1. The angles -90 and 450 lie outside 0
    // to 360, and the reflections sit on the inner level, on both ends and on the outer level,
    // since a reflection changes the sense of the turns folded with it.
    const std::vector<std::vector<PlacementTransform>> chains = {
        {{{1000, -200}, 90, 1, false}, {{300, 500}, 180, 1, true}},
        {{{0, 0}, -90, 1, true}, {{200, 100}, 90, 1, false}, {{-700, 400}, 270, 1, true}},
        {{{100, 0}, 0, 1, true}, {{0, 300}, 450, 1, false}},
    };
    for (const auto& chain : chains) {
        Polygon folded = l_shape(100);
        ErrorHandler error;
        apply_transform_chain(chain, true, settings, folded, error);
        ASSERT_TRUE(error.ok());
        const Polygon expected = level_by_level(chain, l_shape(100));
        // Bounds, area and corners are compared instead of the polygons themselves, so the folded
        // outline is free to start at another vertex or run the other way round.
        EXPECT_EQ(folded.bounds(), expected.bounds());
        EXPECT_EQ(folded.area(), expected.area());
        ErrorHandler ignored;
        // The expected corners lie on the outline of the folded polygon, so this holds only if
        // contains counts boundary points as inside.
        for (const Point& p : expected.vertices()) EXPECT_TRUE(folded.contains(p, false, ignored));
    }
}

TEST(ConductorRecords, OffGridOrTurnedChainsApplyEachLevel) {
    const Settings settings;
    // 45 degrees and a translation off the grid cannot fold.
    const std::vector<PlacementTransform> chain = {{{1000, 0}, 45, 1, false}, {{50, 0}, 90, 1, false}};
    Polygon polygon = l_shape(0);
    ErrorHandler error;
    apply_transform_chain(chain, true, settings, polygon, error);
    // Compared with == this time: a chain that is not folded has to pass through the same
    // transforms in the same order, and so end with the same rounded vertices.
    EXPECT_EQ(polygon, level_by_level(chain, l_shape(0)));
    Polygon unchanged = l_shape(0);
    // An empty chain is the identity and leaves the polygon as it was.
    apply_transform_chain({}, true, settings, unchanged, error);
    EXPECT_EQ(unchanged, l_shape(0));
}

TEST(ConductorRecords, BoxRecognition) {
    const Polygon box({{0, 0}, {100, 0}, {100, 200}, {0, 200}}, {}, 1);
    EXPECT_TRUE(is_box_polygon(box, box.bounds()));
    // A square standing on its corner has four vertices too, but covers only 20000 of the 40000
    // units of its bounds.
    const Polygon turned({{100, 0}, {200, 100}, {100, 200}, {0, 100}}, {}, 1);
    EXPECT_FALSE(is_box_polygon(turned, turned.bounds()));
    EXPECT_FALSE(is_box_polygon(l_shape(0), l_shape(0).bounds()));
    // Zero height makes both the polygon's area and the area of its bounds 0, so comparing areas
    // alone would accept this as a box.
    const Polygon flat({{0, 0}, {100, 0}, {100, 0}, {0, 0}}, {}, 1);
    EXPECT_FALSE(is_box_polygon(flat, flat.bounds()));
    // The outer outline is a perfect box; the hole takes 10000 of its 90000 units, so the holes
    // have to be looked at as well.
    Polygon holed({{0, 0}, {300, 0}, {300, 300}, {0, 300}}, {{{100, 100}, {100, 200}, {200, 200}, {200, 100}}}, 1);
    EXPECT_FALSE(is_box_polygon(holed, holed.bounds()));
}

TEST(ConductorRecords, MemberOrderPutsOwnTerminalsFirst) {
    // The marker is unsigned and differs from 0, so by plain number it would sort after instance
    // 0. The ordering has to treat it specially to bring it to the front.
    constexpr uint64_t own = boundary_instance;
    std::vector<ExtractedTerminal> members = {
        {1, "a", 0, ""}, {0, "a", 1, ""}, {0, "a", 0, "p"}, {own, "b", 0, ""}, {0, "a", 0, ""}, {0, "B", 0, ""},
    };
    std::sort(members.begin(), members.end());
    // After the instance come the name, the index and the last string, in that order. Names
    // compare by character code, which puts "B" before "a".
    const std::vector<ExtractedTerminal> expected = {
        {own, "b", 0, ""}, {0, "B", 0, ""}, {0, "a", 0, ""}, {0, "a", 0, "p"}, {0, "a", 1, ""}, {1, "a", 0, ""},
    };
    EXPECT_EQ(members, expected);
}

TEST(ExtractionOptions, EffectiveLayerSets) {
    auto technology = std::make_shared<Technology>();
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = {1, 0};
    spec->conductive = true;
    technology->layers.emplace("M1", spec);
    auto marker = std::make_shared<LayerSpec>();
    marker->layer = {9, 0};
    marker->device_marker = true;
    technology->layers.emplace("DEV", marker);
    // Layers (2, 0) and (3, 0) have no LayerSpec. They become conductive only by appearing in a
    // connected pair, which the default options and the warning below both depend on.
    technology->connected_layers.insert({{1, 0}, {2, 0}});
    technology->connected_layers.insert({{2, 0}, {3, 0}});
    const Component component("c", technology);

    ExtractionOptions options;
    EXPECT_EQ(resolve_conductive_layers(component, options), (LayerSet{{1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(resolve_device_layers(component, options), (LayerSet{{9, 0}}));
    options.excluded_layers = {{3, 0}};
    const LayerSet conductive = resolve_conductive_layers(component, options);
    EXPECT_EQ(conductive, (LayerSet{{1, 0}, {2, 0}}));
    // A pair loses its connection with one of its layers.
    EXPECT_EQ(resolve_connected_pairs(component, options, conductive), (LayerPairSet{{{1, 0}, {2, 0}}}));
    // Excluding a connection removes the pair but leaves both layers conductive, unlike excluding
    // a layer, which takes its pairs along.
    options.excluded_layer_connections = {{{1, 0}, {2, 0}}};
    EXPECT_TRUE(resolve_connected_pairs(component, options, conductive).empty());
    // The lookup ignores the order of the two layers, while a layer does not count as connected to
    // itself through a pair that names it once.
    EXPECT_TRUE(layer_pair_connected({{{1, 0}, {2, 0}}}, {2, 0}, {1, 0}));
    EXPECT_FALSE(layer_pair_connected({{{1, 0}, {2, 0}}}, {1, 0}, {1, 0}));

    ExtractionOptions explicit_set;
    // A set given in the options replaces what the technology yields instead of adding to it.
    // Exclusions still apply afterwards, so excluding (5, 0) leaves nothing.
    explicit_set.conductive_layers = LayerSet{{5, 0}};
    EXPECT_EQ(resolve_conductive_layers(component, explicit_set), (LayerSet{{5, 0}}));
    explicit_set.excluded_layers = {{5, 0}};
    EXPECT_TRUE(resolve_conductive_layers(component, explicit_set).empty());

    ErrorHandler error;
    check_layer_declarations(component, ExtractionOptions{}, error);
    EXPECT_EQ(error.warnings, (std::vector<std::string>{
                                  "Connected layer pairs use undeclared conductive layers (2, 0), (3, 0), which "
                                  "extraction treats as conductive. Declare them in 'LayerSpec.conductive'."}));
    ErrorHandler silent;
    // With the conductive layers spelled out, undeclared layers in the technology's pairs no
    // longer matter and no warning is due.
    check_layer_declarations(component, explicit_set, silent);
    EXPECT_TRUE(silent.warnings.empty());
}

TEST(ExtractionOptions, CacheKeyTellsOptionsApart) {
    auto key = [](const ExtractionOptions& options) {
        std::string bytes;
        append_extraction_options_key(bytes, options);
        return bytes;
    };
    const auto a = std::make_shared<Component>("a", nullptr), b = std::make_shared<Component>("b", nullptr);
    ExtractionOptions first, second;
    first.black_boxes.emplace(a.get(), a);
    first.black_boxes.emplace(b.get(), b);
    // The same two black boxes go in the other way round. The key may not depend on insertion
    // order, or equal options would miss each other's cache entries.
    second.black_boxes.emplace(b.get(), b);
    second.black_boxes.emplace(a.get(), a);
    EXPECT_EQ(key(first), key(second));

    // Element 0 keeps the defaults and each other element changes one field, so the loops compare
    // 28 pairs. The empty sets in 2, 3 and 4 must differ from a set left unset, which means "take
    // it from the technology".
    std::vector<ExtractionOptions> variants(8);
    variants[1].connect_by_abutment = false;
    variants[2].conductive_layers = LayerSet{};
    variants[3].connected_layers = LayerPairSet{};
    variants[4].device_layers = LayerSet{};
    variants[5].excluded_layers = {{1, 0}};
    variants[6].black_boxes.emplace(a.get(), a);
    variants[7].conductive_components.emplace(a.get(), a);
    for (size_t i = 0; i < variants.size(); ++i)
        for (size_t j = i + 1; j < variants.size(); ++j) EXPECT_NE(key(variants[i]), key(variants[j])) << i << " " << j;
    // Moving a layer between sets changes the key.
    ExtractionOptions conductive, devices;
    // Both option objects hold one layer (1, 0) and one empty set. Without a length or separator
    // for each set, the two keys would run together into the same bytes.
    conductive.conductive_layers = LayerSet{{1, 0}};
    conductive.device_layers = LayerSet{};
    devices.conductive_layers = LayerSet{};
    devices.device_layers = LayerSet{{1, 0}};
    EXPECT_NE(key(conductive), key(devices));
}

TEST(ComponentExtraction, TerminalNetIndicesOnlyWithVirtualNets) {
    auto technology = std::make_shared<Technology>();
    auto metal = std::make_shared<LayerSpec>();
    metal->layer = {1, 0};
    metal->conductive = true;
    technology->layers.emplace("M1", metal);
    auto terminal = [](const Bounds& box) {
        return std::make_shared<Terminal>(Layer{1, 0}, std::make_shared<Rectangle>(box, 0));
    };
    auto child = std::make_shared<Component>("child", technology);
    child->add_terminal(terminal({{0, 0}, {100, 100}}), "t", false, {1, 0});
    Component top("top", technology);
    top.structures[{1, 0}].push_back(std::make_shared<Rectangle>(Bounds{{0, 0}, {1000, 100}}, 0));
    top.add_terminal(terminal({{900, 0}, {1000, 100}}), "own", false, {1, 0});
    auto array = std::make_shared<Reference>(child, Point{0, 0}, 0, 1, false, Repetition{2, 1, {5000, 0}});
    top.references.push_back(array);
    const Settings settings;
    // Without virtual nets the map stays empty, although the component has terminals and a
    // conductor that joins two of them.
    EXPECT_TRUE(top.terminal_net_indices(settings).empty());

    // The virtual net declares "own" and instance 1 connected, but adds no physical link: in the
    // expected map they keep the different indices 0 and 1. Instance 0 is listed too, though no
    // virtual net names it.
    top.virtual_nets.push_back({{nullptr, "own", 0, ""}, {array, "t", 1, ""}});
    const TerminalNetMap map = top.terminal_net_indices(settings);
    // The own terminal and instance 0 share the strip; instance 1 dangles.
    const TerminalNetMap expected = {
        {{nullptr, 0, "own", ""}, 0}, {{array.get(), 0, "t", ""}, 0}, {{array.get(), 1, "t", ""}, 1}};
    EXPECT_EQ(map, expected);
}

TEST(ComponentExtraction, MarkersCutStripsAndAmbiguousProbesWarn) {
    auto technology = std::make_shared<Technology>();
    Component top("top", technology);
    auto rectangle = [](const Bounds& box) { return std::make_shared<Rectangle>(box, 0); };
    auto terminal = [&](const Bounds& box) { return std::make_shared<Terminal>(Layer{1, 0}, rectangle(box)); };
    top.structures[{1, 0}].push_back(rectangle({{0, 0}, {2000, 200}}));
    // The marker covers the full height of the strip between x = 900 and 1100, so it would split
    // the strip if nothing protected the metal there.
    top.structures[{9, 0}].push_back(rectangle({{900, -100}, {1100, 300}}));
    top.add_terminal(terminal({{0, 0}, {100, 200}}), "a", false, {1, 0});
    top.add_terminal(terminal({{1900, 0}, {2000, 200}}), "b", false, {1, 0});
    // Spans the cut from one fragment to the other.
    top.add_terminal(terminal({{800, 0}, {1200, 100}}), "bridge", false, {1, 0});
    ExtractionOptions options;
    options.conductive_layers = LayerSet{{1, 0}};
    options.device_layers = LayerSet{{9, 0}};
    ErrorHandler error;
    const ExtractionResult cut = extract_electrical_connectivity(top, options, Settings{}, error, true);
    ASSERT_TRUE(error.ok());
    // The bridge keeps the conductor beneath it: the strip stays one piece,
    // notched above the bridge.
    ASSERT_EQ(cut.net_terminals.size(), 1u);
    EXPECT_EQ(cut.net_terminals[0].size(), 3u);
    ASSERT_EQ(cut.net_conductors[0].size(), 1u);
    // The marker overlaps the strip in 200 x 200 units. The bridge protects the lower 100 of that
    // height, so 200 x 100 is removed and 380000 of 400000 units remain.
    EXPECT_EQ(cut.net_conductors[0][0].polygon.area(), Int128(2000 * 200 - 200 * 100));

    // Without it, the marker cuts the strip in two; a probe across both
    // fragments is dropped with a warning.
    top.remove_terminal("bridge", false);
    options.conductive_layers = LayerSet{{1, 0}, {2, 0}};
    top.add_terminal(std::make_shared<Terminal>(Layer{2, 0}, rectangle({{0, 0}, {2000, 200}})), "bus", false,
                     {2, 0});
    // The two pieces on layer 2 leave a gap from 800 to 1200 that the "bus" terminal spans. A
    // terminal does not join conductors, so it touches two islands.
    top.structures[{2, 0}].push_back(rectangle({{0, 0}, {800, 200}}));
    top.structures[{2, 0}].push_back(rectangle({{1200, 0}, {2000, 200}}));
    ErrorHandler second;
    const ExtractionResult split = extract_electrical_connectivity(top, options, Settings{}, second, false);
    ASSERT_TRUE(second.ok());
    // Only "a" and "b" form nets. The two islands on layer 2 lost their one probe and add no entry
    // of their own.
    ASSERT_EQ(split.net_terminals.size(), 2u);
    EXPECT_EQ(split.net_terminals[0][0].terminal, "a");
    EXPECT_EQ(split.net_terminals[1][0].terminal, "b");
    // The last argument was false this time, so the conductors are not returned, while the nets
    // still are.
    EXPECT_TRUE(split.net_conductors.empty());
    EXPECT_EQ(second.warnings, (std::vector<std::string>{
                                   "Terminal probe 'bus' touches multiple disconnected conductor islands and will "
                                   "be ignored."}));
}
