// Assets packet limits, atlas recipe plans and the nonresident edge layer on
// small synthetic scenes: the cases a layout file cannot reach cheaply.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "viewport/ViewportAssets.hpp"
#include "viewport/ViewportAtlas.hpp"
#include "viewport/ViewportEdgeLayer.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport_support.hpp"

using namespace zelk;

namespace {

// Returns the flags as a plain vector, so a test can compare all cells in one EXPECT. On the way
// each cell's proxy flag must equal its recipe flag, so a plan in which the two differ fails in
// any test that calls this helper.
std::vector<uint8_t> ready_flags(const AtlasRecipePlan& plan) {
    std::vector<uint8_t> out;
    for (const auto& cell : plan.cells) {
        EXPECT_EQ(cell.recipe_ready, cell.proxy_ready);
        out.push_back(cell.recipe_ready);
    }
    return out;
}

}  // namespace

// In these cases readiness depends on the children: a cell is ready when it has at most 4096
// placements and the cells it places are ready too, while cell 0, the top, is ready only when it
// places nothing. Cells on a cycle are not ready, nor is one that leads to them. In "cycle" 0
// places 1, 1 places 2 and 2 places 1, so only cell 3, which stands apart, is ready.
TEST(ViewportAtlas, RecipeReadiness) {
    struct Case {
        const char* name;
        uint64_t cells;
        std::vector<std::vector<uint64_t>> children;  // per cell
        std::vector<uint8_t> ready;
    };
    // Both lists place only the empty cell 4, so the count alone makes the difference for cell 2:
    // 4096 is accepted, 4097 is not.
    const std::vector<uint64_t> many(4097, 4), most(4096, 4);
    const Case cases[] = {
        {"nothing placed", 3, {{}, {}, {}}, {1, 1, 1}},
        {"top never", 3, {{1}, {2}, {}}, {0, 1, 1}},
        {"4097 placements", 5, {{1, 2}, {}, many, {}, {}}, {0, 1, 0, 1, 1}},
        {"4096 placements", 5, {{1, 2}, {}, most, {}, {}}, {0, 1, 1, 1, 1}},
        {"parent of an excluded cell", 5, {{3}, {}, many, {2}, {}}, {0, 1, 0, 0, 1}},
        {"cycle", 4, {{1}, {2}, {1}, {}}, {0, 0, 0, 1}},
        {"shared empty child", 4, {{1, 2}, {3}, {3}, {}}, {0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        ViewportScene scene;
        empty_scene(scene, c.cells);
        for (uint64_t k = 0; k < c.cells; ++k) add_placements(scene, k, c.children[k]);
        const AtlasRecipePlan plan = atlas_recipe_plan(scene);
        EXPECT_EQ(ready_flags(plan), c.ready) << c.name;
        // Running total of the plan's placements. A cell that is not ready adds nothing but still
        // holds the current total, so the ranges follow each other in cell order without gaps. In
        // "4096 placements" cells 0 and 1 have first 0 and count 0, cell 2 has 0 and 4096, and
        // cells 3 and 4 start at 4096.
        uint64_t first = 0;
        for (uint64_t k = 0; k < c.cells; ++k) {
            EXPECT_EQ(plan.cells[k].first, first) << c.name;
            const uint64_t count = c.ready[k] ? c.children[k].size() : 0;
            EXPECT_EQ(plan.cells[k].count, count) << c.name;
            // The plan holds indices into the scene's placements and keeps a cell's own order.
            for (uint64_t i = 0; i < count; ++i)
                EXPECT_EQ(plan.placements[first + i], scene.cells[k].placement_range.first + i);
            first += count;
        }
        EXPECT_EQ(plan.placements.size(), first);
    }
}

TEST(ViewportAtlas, BudgetsStopLaterCells) {
    // Top places cells 1 … 17, each placing the empty cell 18 4096 times.
    ViewportScene scene;
    empty_scene(scene, 19);
    std::vector<uint64_t> middles;
    for (uint64_t k = 1; k <= 17; ++k) middles.push_back(k);
    add_placements(scene, 0, middles);
    // Each of these cells is just within the limit for one cell, so only the plan's total can turn
    // one down: 16 · 4096 = 65536 fits, 17 · 4096 = 69632 does not.
    for (uint64_t k = 1; k <= 17; ++k) add_placements(scene, k, std::vector<uint64_t>(4096, 18));
    const AtlasRecipePlan plan = atlas_recipe_plan(scene);
    std::vector<uint8_t> expected(19, 1);
    // Cell 17 is the one past the total, and the top has placements. Cell 18 needs none, so it
    // stays ready although it comes after the refused cell.
    expected[0] = expected[17] = 0;
    EXPECT_EQ(ready_flags(plan), expected);
    EXPECT_EQ(plan.placements.size(), 65536u);
}

TEST(ViewportAtlas, DominantLayer) {
    ViewportScene scene;
    empty_scene(scene, 4);
    // Equal areas on both layers: the smaller index wins.
    add_geometry(scene, 0, 1, 1, 0, {0, 0, 200000, 100000});
    add_geometry(scene, 0, 0, 1, 0, {0, 0, 100000, 200000});
    // Each box has an area of 2 · 10^10 and these bounds have 4 · 10^10, so the expected coverage
    // of 1.0 is that of both layers together, not the winner's half.
    scene.cells[0].bounds = {0, 0, 400000, 100000};
    scene.cells[0].bounds_valid = true;
    // Lines count one each and add no coverage.
    add_geometry(scene, 1, 1, 0, 1, {0, 0, 0, 500000});
    add_geometry(scene, 1, 1, 0, 1, {0, 0, 0, 500000});
    // The only box with an area in cell 1: 10 · 10 out of 100 · 100 gives the coverage of 0.01. It
    // also wins the layer, though the other one has two records.
    add_geometry(scene, 1, 0, 0, 1, {0, 0, 10, 10});
    scene.cells[1].bounds = {0, 0, 100, 100};
    scene.cells[1].bounds_valid = true;
    for (int k = 0; k < 300; ++k) add_geometry(scene, 2, k < 256 ? 1 : 0, 1, 0, {0, 0, 10 + k * 1000, 10});
    struct Case {
        uint64_t cell;
        int32_t layer;
        float coverage;
        bool truncated;
    };
    // Cell 2 holds indices 0 and 1 only, yet layer 2 is expected: the result gives the layer's
    // number in the scene, not its index. A cell without geometry gives -1 for layer and datatype.
    for (const Case& c : {Case{0, 1, 1.0f, false}, Case{1, 1, 0.01f, false}, Case{2, 2, 1.0f, true},
                          Case{3, -1, 0.0f, false}}) {
        const DominantLayer d = cell_dominant_layer(scene, scene.cells[c.cell]);
        EXPECT_EQ(d.layer, c.layer) << c.cell;
        EXPECT_EQ(d.datatype, c.layer < 0 ? -1 : 0);
        EXPECT_FLOAT_EQ(d.coverage, c.coverage) << c.cell;
        EXPECT_EQ(d.truncated, c.truncated);
    }
    // A slot lifts the 256 limit: all 300 count.
    scene.cells[2].geometry_slot = 0;
    EXPECT_FALSE(cell_dominant_layer(scene, scene.cells[2]).truncated);
}

TEST(ViewportAtlas, InlineOffsets) {
    struct Case {
        std::vector<uint64_t> lists;  // explicit offset counts of the recipe placements
        std::vector<uint32_t> modes;
        uint64_t inline_total;
    };
    // Mode 1 marks a list carried in the section, mode 2 one that is left out. 4096 offsets are
    // still carried, 4097 are not. In the last case no list is too long by itself, but 16 · 4000 =
    // 64000 offsets are already carried and the 17th list would make 68000.
    const Case cases[] = {
        {{4096}, {1}, 4096},
        {{4097}, {2}, 0},
        {std::vector<uint64_t>(17, 4000), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 64000},
    };
    for (const Case& c : cases) {
        // Top places cell 1, which places the empty cell 2 by explicit lists.
        ViewportScene scene;
        empty_scene(scene, 3);
        add_placements(scene, 0, {1});
        add_placements(scene, 1, std::vector<uint64_t>(c.lists.size(), 2));
        for (size_t i = 0; i < c.lists.size(); ++i) {
            // Placement 0 belongs to the top, which was filled first, so those of cell 1 start at
            // 1.
            ViewportPlacement& p = scene.placement_table()[1 + i];
            p.explicit_offsets = true;
            p.origin = {100000, 0};
            p.first_explicit_offset = scene.repetition_offsets.size();
            p.explicit_offset_count = c.lists[i];
            for (uint64_t k = 0; k < c.lists[i]; ++k)
                scene.repetition_offsets.push_back({int64_t(k) * 100000, int64_t(i) * 50000});
        }
        ErrorHandler error;
        const std::vector<uint8_t> payload = atlas_section(scene, error);
        ASSERT_TRUE(error.ok()) << error.message;
        const uint64_t p = read_le(payload, 4, 4), o = read_le(payload, 8, 4);
        // Only the placements of cell 1 are in the section: the top has a placement and so is not
        // ready.
        ASSERT_EQ(p, c.lists.size());
        EXPECT_EQ(o, c.inline_total);
        // The size pins the layout: 40 bytes of header, 72 for each of the 3 cells, 112 for a
        // placement and 16 for an inline offset, which is two doubles.
        ASSERT_EQ(payload.size(), 40 + 72 * 3 + 112 * p + 16 * o);
        uint64_t first_inline = 0;
        for (size_t i = 0; i < p; ++i) {
            const size_t at = 40 + 72 * 3 + 112 * i;
            EXPECT_EQ(read_le(payload, at + 4, 4), 1u);
            EXPECT_EQ(read_le(payload, at + 8, 4), c.modes[i]);
            EXPECT_EQ(read_le(payload, at + 12, 4), first_inline);
            // A list in mode 2 has 0 at +16 but keeps its full length at +20, and it leaves
            // first_inline where it was.
            const uint64_t carried = c.modes[i] == 1 ? c.lists[i] : 0;
            EXPECT_EQ(read_le(payload, at + 16, 4), carried);
            EXPECT_EQ(read_le(payload, at + 20, 4), c.lists[i]);
            double origin_x;
            std::memcpy(&origin_x, payload.data() + at + 64, 8);
            EXPECT_EQ(origin_x, 1.0);
            first_inline += carried;
        }
        // The last inline offset of the first list: (count - 1, 0) micrometres.
        double x, y;
        const size_t last = 40 + 72 * 3 + 112 * p + 16 * (c.modes[0] == 1 ? c.lists[0] - 1 : 0);
        // Without inline offsets `last` is the end of the payload, so there is nothing to read.
        if (o) {
            std::memcpy(&x, payload.data() + last, 8);
            std::memcpy(&y, payload.data() + last + 8, 8);
            EXPECT_EQ(x, double(c.lists[0] - 1));
            EXPECT_EQ(y, 0.0);
        }
    }
}

TEST(ViewportEdgeLayer, Limits) {
    // Cells: 0 top with a slot, 1 with 65536 edges, 2 with 65537, 3 with one
    // edge on a layer of datatype 2^31 while resident, 4 unbounded.
    ViewportScene scene;
    empty_scene(scene, 5);
    scene.layers.push_back({7, 0x80000000u});
    add_geometry(scene, 0, 0, 1, 3);
    scene.cells[0].geometry_slot = 0;
    // 65535 + 0 + 1 edges meet the limit for one cell exactly. The record in the middle is on
    // another layer but has no edges.
    add_geometry(scene, 1, 0, 0, 65535);
    add_geometry(scene, 1, 1, 0, 0);
    add_geometry(scene, 1, 0, 0, 1);
    add_geometry(scene, 2, 1, 0, 65537);
    add_geometry(scene, 3, 2, 0, 1);
    scene.cells[3].geometry_slot = 1;
    add_geometry(scene, 4, 1, 0, 2);
    for (uint64_t c : {1, 2, 3}) {
        scene.cells[c].bounds = {-200000, 0, 400000, 100000};
        scene.cells[c].bounds_valid = true;
    }
    ErrorHandler error;
    const std::vector<uint8_t> payload = nonresident_edge_layer(scene, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(read_le(payload, 0, 4), 2u);
    ASSERT_EQ(read_le(payload, 4, 4), 2u);
    ASSERT_EQ(read_le(payload, 8, 4), 65538u);
    // The cells start at 32, the runs at 112 and the edges at 160. Of the 65538 edges 65536 are
    // from cell 1 and 2 from cell 4; cell 2, one edge over the limit, is left out whole and
    // without an error.
    ASSERT_EQ(payload.size(), 32 + 40 * 2 + 24 * 2 + 16 * 65538u);
    EXPECT_EQ(read_le(payload, 32, 4), 1u);
    EXPECT_EQ(read_le(payload, 72, 4), 4u);
    // One run for cell 1: the empty geometry between does not split it.
    EXPECT_EQ(read_le(payload, 32 + 12, 4), 1u);
    EXPECT_EQ(read_le(payload, 32 + 80 + 12, 4), 65536u);
    float edge[4];
    std::memcpy(edge, payload.data() + 32 + 80 + 48, 16);
    // Cell 1 is centred on (1, 0.5); cell 4 on (0, 0).
    EXPECT_EQ(edge[0], -1.0f);
    EXPECT_EQ(edge[1], -0.5f);
    EXPECT_EQ(edge[2], 0.0f);
    // Edge 65536 is the first of cell 4. An edge from x = 0 to x = 1 reads -1 to 0 around the
    // centre of cell 1, but stays 0 to 1 here.
    std::memcpy(edge, payload.data() + 32 + 80 + 48 + 16 * 65536, 16);
    EXPECT_EQ(edge[0], 0.0f);
    EXPECT_EQ(edge[2], 1.0f);

    // Without its slot cell 3 joins the layer, and its datatype is one more than a signed 32-bit
    // number holds. Unlike too many edges in a cell, this fails the whole section.
    scene.cells[3].geometry_slot = -1;
    ErrorHandler failed;
    EXPECT_TRUE(nonresident_edge_layer(scene, failed).empty());
    EXPECT_EQ(failed.message, "Viewport nonresident edge layer exceeds the packet limit.");
}

TEST(ViewportEdgeLayer, GeometryTotalEndsTheScan) {
    // 16 cells of 1048575 geometries in all; the next cell would pass the
    // total and stops the scan, though the one after it would fit.
    ViewportScene scene;
    empty_scene(scene, 18);
    // 15 · 65536 + 65535 = 1048575. Only the first record of a cell has an edge, so the edge count
    // stays at 16 and cannot be what ends the scan.
    for (uint64_t c = 0; c < 16; ++c)
        for (int k = 0; k < (c == 15 ? 65535 : 65536); ++k) add_geometry(scene, c, 0, 0, k == 0 ? 1 : 0);
    add_geometry(scene, 16, 0, 0, 1);
    add_geometry(scene, 16, 0, 0, 1);
    add_geometry(scene, 17, 0, 0, 1);
    ErrorHandler error;
    const std::vector<uint8_t> payload = nonresident_edge_layer(scene, error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(read_le(payload, 0, 4), 16u);
    EXPECT_EQ(read_le(payload, 8, 4), 16u);
}

TEST(ViewportAssets, SectionSizeLimit) {
    // With S = 2 slots, 2 vertices an edge and R = 2 runs, 629141 edges take 12 + 2 · 64 + 629141
    // · 40 + 4 + 2 · 20 = 25165824 bytes, exactly 24 MiB. One more edge adds 40 bytes and must
    // fail. The second cell has no edges, yet its slot and run count.
    for (uint64_t edges : {629141ull, 629142ull}) {
        ViewportScene scene;
        empty_scene(scene, 2);
        add_geometry(scene, 0, 0, 0, edges);
        add_geometry(scene, 1, 1, 0, 0);
        scene.cells[0].geometry_slot = 0;
        scene.cells[1].geometry_slot = 1;
        ErrorHandler error;
        const std::vector<uint8_t> packet = viewport_assets(scene, 1, error);
        if (edges == 629141) {
            ASSERT_TRUE(error.ok()) << error.message;
            EXPECT_EQ(read_le(packet, 32 + 16, 8), 25165824u);
        } else {
            EXPECT_TRUE(packet.empty());
            EXPECT_EQ(error.message, "Viewport asset packet is too large.");
        }
    }
}

TEST(ViewportAssets, RecordLimits) {
    struct Case {
        const char* message;
        // Each change breaks one thing in a fresh copy of the same scene; the last one breaks
        // nothing and shows that the scene itself passes.
        void (*change)(ViewportScene&);
    };
    // 4294967296 is 2^32, the first value that 32 bits cannot hold. The label range fails by its
    // start alone, since its count is 0. The bytes C0 80 are an overlong form of NUL, which UTF-8
    // forbids.
    const Case cases[] = {
        {"Viewport connection definition ID exceeds the packet limit.",
         [](ViewportScene& s) {
             ViewportConnection c;
             c.definition_id = 4294967296ull;
             s.connections.push_back(c);
         }},
        {"Viewport layer exceeds the packet limit.", [](ViewportScene& s) { s.layers[0].layer = 0x80000000u; }},
        {"Viewport overlay cell range exceeds the packet limit.",
         [](ViewportScene& s) { s.cells[1].label_range = {4294967296ull, 0}; }},
        {"Viewport overlay string is not valid UTF-8.", [](ViewportScene& s) { s.cells[1].name = "\xc0\x80"; }},
        {"Viewport scene sidecar validation failed.", [](ViewportScene& s) { s.geometry[0].layer = 9; }},
        {"", [](ViewportScene&) {}},
    };
    for (const Case& c : cases) {
        ViewportScene scene;
        empty_scene(scene, 2);
        add_geometry(scene, 0, 0, 2, 4);
        scene.cells[0].geometry_slot = 0;
        c.change(scene);
        ErrorHandler error;
        const std::vector<uint8_t> packet = viewport_assets(scene, 0, error);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(packet.empty(), c.message[0] != 0) << c.message;
        if (!packet.empty()) {
            // One slot, 2 triangles and 4 edges: S 1, T 6, E 8, R 1, 380 bytes.
            EXPECT_EQ(read_le(packet, 32 + 16, 8), 380u);
            const size_t a = read_le(packet, 32 + 8, 8);
            EXPECT_EQ(read_le(packet, a, 4), 1u);
            EXPECT_EQ(read_le(packet, a + 4, 4), 6u);
            EXPECT_EQ(read_le(packet, a + 8, 4), 8u);
            // Three counts of 4 bytes, one slot of 64 and 14 vertices of 20 put the run count at
            // 356. The single run fills the last 20 bytes, so its fields are read back from the
            // end.
            EXPECT_EQ(read_le(packet, a + 12 + 64 + 20 * 14, 4), 1u);
            EXPECT_EQ(read_le(packet, a + 380 - 16, 4), 1u);
            EXPECT_EQ(read_le(packet, a + 380 - 8, 4), 6u);
            EXPECT_EQ(read_le(packet, a + 380 - 4, 4), 8u);
        }
    }
}

TEST(ViewportAssets, Utf8) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The valid cases end with U+10FFFF, the highest code point. The others are overlong forms,
    // the surrogate U+D800, the first value past U+10FFFF, a lone continuation byte, cut
    // sequences, a five-byte form and a lead byte followed by a plain character.
    const Case cases[] = {
        {"", true},          {"plain", true},        {"\xc3\xa9", true},       {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true}, {"\xf4\x8f\xbf\xbf", true}, {"\xc0\x80", false},   {"\xe0\x80\x80", false},
        {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false}, {"\x80", false},     {"\xc3", false},
        {"\xe2\x82", false},        {"\xf8\x88\x80\x80\x80", false}, {"\xc3\x28", false},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
    OverlayStringTable table;
    ErrorHandler error;
    for (const char* text : {"a", "", "a", "b", ""}) EXPECT_TRUE(table.intern(text, error));
    // Repeated strings share one entry and indices follow the first appearance, so the empty
    // string is a real entry at 1. The byte total counts "a" and "b" once, without terminators.
    EXPECT_EQ(table.strings().size(), 3u);
    EXPECT_EQ(table.index_of(""), 1u);
    EXPECT_EQ(table.total_bytes(), 2u);
}
