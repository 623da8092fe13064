// The optical router's construction: bend and crossing validation and
// normalisation, component stamps with their port walks and shapes, step
// shapes, collision rasters, section cells and route footprints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "routing/StraightRelation.hpp"
#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

namespace {

// A two-port component with only ports: (name, centre, input direction).
std::shared_ptr<Component> two_ports(Point a, double da, Point b, double db, int64_t grid = 2) {
    auto c = std::make_shared<Component>("ports", nullptr);
    c->ports["a"] = std::make_shared<Port>(a, da, 0, waveguide_spec(), true, false, grid);
    c->ports["b"] = std::make_shared<Port>(b, db, 0, waveguide_spec(), true, false, grid);
    return c;
}

std::shared_ptr<Component> four_ports(Point w, Point e, Point s, Point n, double dw = 0, double de = 180,
                                      double ds = 90, double dn = 270) {
    auto c = std::make_shared<Component>("crossing", nullptr);
    const auto spec = waveguide_spec();
    c->ports["w"] = std::make_shared<Port>(w, dw, 0, spec, true, false, 2);
    c->ports["e"] = std::make_shared<Port>(e, de, 0, spec, true, false, 2);
    c->ports["s"] = std::make_shared<Port>(s, ds, 0, spec, true, false, 2);
    c->ports["n"] = std::make_shared<Port>(n, dn, 0, spec, true, false, 2);
    return c;
}

std::set<std::pair<int, int>> cell_set(const std::vector<Cell>& cells) {
    std::set<std::pair<int, int>> out;
    for (const Cell& c : cells) out.insert({c[0], c[1]});
    return out;
}

}  // namespace

TEST(OpticalRouterConstruction, ComponentErrors) {
    const struct {
        std::shared_ptr<Component> bend, bend45, crossing;
        const char* message;
    } cases[] = {
        {nullptr, nullptr, nullptr, "90° bend must be provided."},
        {std::make_shared<Component>("empty", nullptr), nullptr, nullptr,
         "90° bend is expected to have 2 waveguide ports."},
        {two_ports({0, 0}, 44.9999, {10, 10}, 270), nullptr, nullptr, "Bend ports bend must be axis- or 45° aligned."},
        {two_ports({0, 0}, 45, {10, 10}, 135), nullptr, nullptr, "Ports in 90° bend must be axis-aligned."},
        {two_ports({0, 0}, 0, {10, 0}, 180), nullptr, nullptr, "Ports in 90° bend must have orthogonal directions."},
        {bend90(5 * um), two_ports({0, 0}, 0, {10, 10}, 270), nullptr,
         "Ports in 45° bend must have relative input directions of 135°."},
        {bend90(5 * um), nullptr, two_ports({0, 0}, 0, {10, 0}, 180), "Crossing is expected to have 4 waveguide ports."},
        {bend90(5 * um), nullptr, four_ports({-10, 0}, {10, 0}, {0, -10}, {0, 10}, 45),
         "Crossing ports must be axis-aligned."},
        {bend90(5 * um), nullptr, four_ports({-10, 0}, {10, 0}, {0, -10}, {0, 10}, 0, 180, 0, 270),
         "Crossing must have 2 horizontal and 2 vertical ports."},
        {bend90(5 * um), nullptr, four_ports({-10, 0}, {10, 0}, {0, -8}, {0, 8}),
         "Crossing must have symmetrically placed ports around the center."},
        {bend90(5 * um), nullptr, four_ports({-10, 0}, {10, 0}, {2, -10}, {2, 10}),
         "Crossing must have symmetrically placed ports around the center."},
    };
    for (const auto& c : cases) {
        RouterSetup setup;
        setup.bend = c.bend;
        setup.bend45_component = c.bend45;
        setup.crossing_component = c.crossing;
        setup.crossing_proximity_cost = 1;
        setup.proximity_cost = 1;
        setup.proximity_radius = 2;
        ErrorHandler error;
        auto router = setup.make(error);
        EXPECT_TRUE(error.has_error()) << c.message;
        EXPECT_EQ(error.message, c.message);
        // A stop leaves the halo radii unset.
        EXPECT_EQ(router->occupancy.halo_radius, 0) << c.message;
    }
}

TEST(OpticalRouterConstruction, BendNormalisation) {
    const struct {
        double d0, d1;
        bool mirrored;
        double rotation;
    } cases[] = {
        {0, 270, false, 0},
        {0, 90, true, 0},
        {90, 180, true, 90},
        {180, 90, false, -180},
        {-90, 0, true, -90},
        {360, 270, false, -360},
    };
    for (const auto& c : cases) {
        RouterSetup setup;
        setup.bend = two_ports({0, 0}, c.d0, {1000, 1000}, c.d1);
        setup.config.grid = 2;
        ErrorHandler error;
        auto router = setup.make(error);
        ASSERT_FALSE(error.has_error()) << error.message;
        const Reference& r = router->bend_stamp.reference;
        EXPECT_EQ(r.x_reflection, c.mirrored) << c.d0 << " " << c.d1;
        EXPECT_DOUBLE_EQ(r.rotation, c.rotation) << c.d0 << " " << c.d1;
        // Canonical: enters heading east, leaves heading north, corner at
        // the origin.
        ErrorHandler local;
        const auto p0 = r.get_ports("a", setup.config, local).front();
        const auto p1 = r.get_ports("b", setup.config, local).front();
        EXPECT_EQ(snap_direction(p0->input_direction).direction, 0);
        EXPECT_EQ(snap_direction(p1->input_direction).direction, 270);
        EXPECT_EQ(p0->center[1], 0);
        EXPECT_EQ(p1->center[0], 0);
        EXPECT_EQ(router->bend_size, 1000);
    }
}

TEST(OpticalRouterConstruction, FortyFiveAndCrossing) {
    RouterSetup setup;
    setup.bend45_component = bend45(5 * um);
    setup.crossing_component = crossing(3 * um, waveguide_spec(), {7 * um, -2 * um});
    setup.crossing_proximity_cost = 1;
    setup.collision_offset = -50;
    ErrorHandler error;
    auto router = setup.make(error);
    ASSERT_FALSE(error.has_error()) << error.message;
    EXPECT_TRUE(router->allow_diagonal);
    EXPECT_EQ(router->collision_offset, 0);
    EXPECT_EQ(router->port_names[6], "w");
    EXPECT_EQ(router->port_names[7], "e");
    EXPECT_EQ(router->port_names[8], "s");
    EXPECT_EQ(router->port_names[9], "n");
    // Centred: ports three cells either side of the origin.
    const auto& pc = router->crossing_stamp.port_cells;
    EXPECT_EQ(pc[0], (Cell{-3, 0}));
    EXPECT_EQ(pc[1], (Cell{3, 0}));
    EXPECT_EQ(pc[2], (Cell{0, -3}));
    EXPECT_EQ(pc[3], (Cell{0, 3}));
    EXPECT_EQ(router->occupancy.axis_halo_radius,
              std::max(router->crossing_stamp.size[0], router->crossing_stamp.size[1]));
    EXPECT_EQ(router->occupancy.halo_radius, 0);
    // Passes: from each entry port straight through, crossing the other arm.
    const CrossingPass& east = router->crossing_passes[0];
    EXPECT_EQ(east.pass_shape.exit, (Cell{6, 0}));
    EXPECT_EQ(east.line.cells.size(), 6u);
    EXPECT_EQ(east.centre, (Cell{3, 0}));
    EXPECT_EQ(east.crossed_kind, 2);
    EXPECT_EQ(east.crossed_mask, 4);
    const CrossingPass& north = router->crossing_passes[1];
    EXPECT_EQ(north.pass_shape.exit, (Cell{0, 6}));
    EXPECT_EQ(north.crossed_mask, 1);
    for (size_t i = 0; i < east.pass_shape.cells.size(); ++i)
        EXPECT_EQ(east.centre_line[i] != 0, east.pass_shape.cells[i][0] + pc[0][0] == 0);

    // No crossing: the axis halo stays off whatever its cost.
    RouterSetup plain;
    plain.crossing_proximity_cost = 5;
    plain.proximity_cost = 0;
    plain.proximity_radius = 3;
    auto bare = plain.make(error);
    EXPECT_TRUE(bare->crossing_stamp.empty());
    EXPECT_EQ(bare->occupancy.axis_halo_radius, 0);
    EXPECT_EQ(bare->occupancy.halo_radius, 0);
    EXPECT_FALSE(bare->allow_diagonal);
}

TEST(ComponentStamps, PortWalkCosts) {
    // Grid 20: a bend of radius 40 puts its ports on cell centres; 34 and 46
    // leave gaps charged as route length.
    const struct {
        int64_t radius;
        double walk_cost;
        Cell port0, port1;
    } cases[] = {{40, 0, {-2, 0}, {0, 2}}, {34, 0.6, {-2, 0}, {0, 2}}, {46, 1.4, {-3, 0}, {0, 3}}};
    for (const auto& c : cases) {
        RouterSetup setup;
        setup.bend = two_ports({0, 0}, 0, {c.radius, c.radius}, 270);
        setup.grid_size = 20;
        setup.length_cost = 2;
        setup.config.grid = 2;
        ErrorHandler error;
        auto router = setup.make(error);
        ASSERT_FALSE(error.has_error()) << error.message;
        EXPECT_NEAR(router->bend_stamp.cost, setup.bend90_cost + 2 * c.walk_cost, 1e-12) << c.radius;
        EXPECT_EQ(router->bend_stamp.port_cells[0], c.port0) << c.radius;
        EXPECT_EQ(router->bend_stamp.port_cells[1], c.port1) << c.radius;
        // Shape of the bend as normalised: anchored at port 0.
        const StampShape& shape = router->bend_stamp.shapes[1];
        EXPECT_EQ(shape.exit, c.port1 - c.port0);
        // Without polygons the cells are the port cells.
        EXPECT_EQ(cell_set(shape.cells), cell_set({Cell{0, 0}, c.port1 - c.port0}));
        // The mirror image turns right.
        EXPECT_EQ(router->bend_stamp.shapes[0].exit, (Cell{(c.port1 - c.port0)[0], -(c.port1 - c.port0)[1]}));
    }
}

TEST(ComponentStamps, BendFootprintFromPolygons) {
    RouterSetup setup;
    ErrorHandler error;
    auto router = setup.make(error);
    ASSERT_FALSE(error.has_error()) << error.message;
    const ComponentStamp<2>& stamp = router->bend_stamp;
    EXPECT_EQ(stamp.port_cells[0], (Cell{-5, 0}));
    EXPECT_EQ(stamp.port_cells[1], (Cell{0, 5}));
    // Only cells between the port cells pass the filter; the arc from (-5, 0)
    // to (0, 5) around (-5, 5) covers its corner cells.
    for (const Cell& c : stamp.cells) {
        EXPECT_GE(c[0], -5);
        EXPECT_LE(c[1], 5);
    }
    const auto cells = cell_set(stamp.cells);
    EXPECT_TRUE(cells.count({-4, 0}) && cells.count({0, 4}) && cells.count({-1, 2}));
    EXPECT_FALSE(cells.count({-4, 4}));
    // Every direction and turn has its shape, the same cells re-oriented.
    for (int32_t d = 0; d < 8; ++d) {
        for (int f = 0; f < 2; ++f) {
            const StampShape& shape = stamp.shapes[static_cast<size_t>(f + 2 * d)];
            EXPECT_EQ(shape.cells.size(), stamp.cells.size());
        }
    }
    // Travelling north, a left turn leaves heading west.
    EXPECT_EQ(stamp.shapes[1 + 2 * 2].exit, (Cell{-5, 5}));
    EXPECT_EQ(stamp.shapes[0 + 2 * 2].exit, (Cell{5, 5}));
}

TEST(ComponentStamps, StepShapes) {
    for (int64_t offset : {int64_t(0), int64_t(-30), um, 2 * um + 1}) {
        RouterSetup setup;
        setup.collision_offset = offset;
        ErrorHandler error;
        auto router = setup.make(error);
        ASSERT_FALSE(error.has_error()) << error.message;
        const int64_t r_axis = (std::max<int64_t>(offset, 0) + um - 1) / um;
        const auto r_diagonal =
            static_cast<int64_t>(std::ceil(static_cast<double>(std::max<int64_t>(offset, 0)) / (um * std::sqrt(2.0))));
        for (int32_t k = 0; k < 8; ++k) {
            const StampShape& shape = router->step_clearance_shapes[static_cast<size_t>(k)];
            const Cell v = direction_step(45 * k);
            EXPECT_EQ(shape.exit, v);
            const bool diagonal = k % 2 == 1;
            EXPECT_EQ(static_cast<int64_t>(shape.cells.size()), 2 * (diagonal ? r_diagonal : r_axis) + 1 + (diagonal ? 4 : 0))
                << offset << " " << k;
            EXPECT_EQ(router->step_shapes[static_cast<size_t>(k)].cells, std::vector<Cell>{v});
        }
    }
}

TEST(ComponentStamps, ShapeMasksMatchCells) {
    // Row and column bits of a shape hold exactly its cells, chunked past 64
    // columns or rows, and contains() answers from them as from the keys.
    const auto check = [](const std::vector<Cell>& cells, bool masks_expected) {
        StampShape shape;
        shape.cells = cells;
        shape.finish();
        SCOPED_TRACE(testing::Message() << cells.size() << " cells");
        ASSERT_EQ(!shape.row_masks.empty(), masks_expected);
        std::set<std::pair<int32_t, int32_t>> set;
        for (const Cell& c : cells) set.insert({c[0], c[1]});
        for (int32_t y = shape.min[1] - 1; y <= shape.max[1] + 1; ++y) {
            for (int32_t x = shape.min[0] - 1; x <= shape.max[0] + 1; ++x) {
                const bool in = set.count({x, y}) > 0;
                ASSERT_EQ(shape.contains({x, y}), in) << x << " " << y;
                if (!masks_expected || x < shape.min[0] || x > shape.max[0] || y < shape.min[1] || y > shape.max[1])
                    continue;
                const int32_t column = x - shape.min[0], row = y - shape.min[1];
                const uint64_t row_word =
                    shape.row_masks[static_cast<size_t>(row * shape.row_chunks + column / 64)];
                const uint64_t column_word =
                    shape.column_masks[static_cast<size_t>(column * shape.column_chunks + row / 64)];
                ASSERT_EQ(((row_word >> (column % 64)) & 1) != 0, in) << x << " " << y;
                ASSERT_EQ(((column_word >> (row % 64)) & 1) != 0, in) << x << " " << y;
            }
        }
        if (masks_expected)
            EXPECT_EQ(shape.by_columns, static_cast<int64_t>(shape.column_masks.size()) <
                                            static_cast<int64_t>(shape.row_masks.size()));
    };
    std::mt19937 random(3);
    for (const auto& [width, height] : {std::pair{5, 3}, std::pair{1, 141}, std::pair{190, 2}, std::pair{70, 130}}) {
        std::uniform_int_distribution<int32_t> x(-width / 2, width - 1 - width / 2), y(-40, height - 41);
        std::vector<Cell> cells;
        for (int i = 0; i < width * height / 2 + 1; ++i) cells.push_back({x(random), y(random)});
        cells.push_back(cells.front());
        check(cells, true);
    }
    // A long diagonal: a box of bits would dwarf its cells.
    std::vector<Cell> diagonal;
    for (int32_t i = 0; i < 300; ++i) diagonal.push_back({i, -i});
    check(diagonal, false);
    check({}, false);
}

TEST(ComponentStamps, CollisionLayersWarning) {
    RouterSetup setup;
    setup.collision_layers = {{9, 0}};
    setup.crossing_component = crossing(3 * um);
    ErrorHandler error;
    auto router = setup.make(error);
    EXPECT_FALSE(error.has_error());
    ASSERT_EQ(error.warnings.size(), 2u);
    EXPECT_EQ(error.warnings[0],
              "90° bend contains no polygons in the provided 'collision_layers'. Collisions cannot be calculated "
              "for this route section.");
    EXPECT_EQ(error.warnings[1].substr(0, 9), "Crossing ");
    // Only the port cells remain.
    EXPECT_EQ(router->bend_stamp.cells.size(), 2u);
}

TEST(CollisionRaster, SmallAndUShapedPolygons) {
    RouterSetup setup;
    setup.grid_size = 10 * 100;
    ErrorHandler error;
    auto router = setup.make(error);
    // A small polygon inside one cell marks that cell.
    const Polygon small = Rectangle({2100, 2900}, {200, 200}, 0).to_polygon(settings, error);
    CellRaster raster = router->rasterise({small}, {{0, 0}, {4, 4}}, error);
    ASSERT_FALSE(error.has_error());
    for (int y = 0; y <= 4; ++y)
        for (int x = 0; x <= 4; ++x)
            EXPECT_EQ((raster[0] >> (y * 5 + x)) & 1, (x == 2 && y == 3) ? 1u : 0u) << x << " " << y;
    // A U whose arms lie in one row: the row pass fills between the arms.
    const Polygon u(Contour{{0, 0}, {5000, 0}, {5000, 3000}, {4000, 3000}, {4000, 1000}, {1000, 1000}, {1000, 3000},
                            {0, 3000}},
                    {}, settings.grid);
    raster = router->rasterise({u}, {{0, 0}, {5, 3}}, error);
    ASSERT_FALSE(error.has_error());
    const auto bit = [&](int x, int y) { return (raster[0] >> (y * 6 + x)) & 1; };
    EXPECT_EQ(bit(2, 3), 1u);
    EXPECT_EQ(bit(3, 3), 1u);
    EXPECT_EQ(bit(2, 0), 1u);
    // An obstacle registers its raster as it is.
    router->add_obstacle(small, error);
    EXPECT_TRUE(router->occupancy.cell_state({2, 3}).obstacle);
    EXPECT_FALSE(router->occupancy.cell_state({2, 2}).obstacle);
    // Boxes far too large are refused, not allocated.
    router->rasterise({small}, {{-(1 << 29), -(1 << 29)}, {1 << 29, 1 << 29}}, error);
    EXPECT_TRUE(error.has_error());
}

TEST(SectionCells, BetweenPorts) {
    RouterSetup setup;
    ErrorHandler error;
    auto router = setup.make(error);
    std::vector<Cell> cells;
    // Straight: from p's cell to q's cell, both included.
    EXPECT_EQ(router->cells_between_ports(leaving(0, 0, 0), arriving(5 * um, 0, 0), {}, cells), 6);
    EXPECT_EQ(cells.front(), (Cell{0, 0}));
    EXPECT_EQ(cells.back(), (Cell{5, 0}));
    // Behind, or no joining section: nothing.
    EXPECT_EQ(router->cells_between_ports(leaving(0, 0, 0), arriving(-5 * um, 0, 0), {}, cells), 0);
    EXPECT_EQ(router->cells_between_ports(leaving(0, 0, 0), arriving(5 * um, 0, 90), {}, cells), 0);
    EXPECT_EQ(router->cells_between_ports(leaving(0, 0, 0), arriving(10 * um, 2 * um, 0), {}, cells), 0);
    EXPECT_TRUE(cells.empty());
    // A lateral offset with an S-bend factory: the S bend's cells.
    EXPECT_GT(router->cells_between_ports(leaving(0, 0, 0), arriving(10 * um, 2 * um, 0), s_bend_factory(), cells),
              6);
    EXPECT_EQ(cells.back(), (Cell{10, 2}));
    // A factory whose S bend does not reach q.
    const SBendFactory short_one = [](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>&,
                                      ErrorHandler&) { return s_bend(length - um, offset); };
    EXPECT_EQ(router->cells_between_ports(leaving(0, 0, 0), arriving(10 * um, 2 * um, 0), short_one, cells), 0);
}

TEST(RouteFootprints, SBendStampsAreMadeOncePerOffset) {
    SBendSupply supply{5 * um};
    RouterSetup setup;
    setup.s_bend_source = supply.source();
    ErrorHandler error;
    auto router = setup.make(error);
    const ComponentStamp<2>* a = router->s_bend_stamp(-3 * um);
    const ComponentStamp<2>* b = router->s_bend_stamp(3 * um);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(supply.calls.size(), 1u);
    EXPECT_EQ(supply.calls.at(3 * um), 1);
    EXPECT_EQ(router->port_names[4], "in");
    EXPECT_EQ(router->port_names[5], "out");
    EXPECT_EQ(a->port_cells[0], (Cell{0, 0}));
    EXPECT_EQ(a->port_cells[1], (Cell{10, 3}));
    // Cost of the spine drawn as a path: longer than the straight distance.
    EXPECT_GT(a->cost, 10);
    EXPECT_LT(a->cost, 11);
    EXPECT_EQ(router->s_bend_stamp(0), nullptr);

    // Right port below the left one: refused, and never asked again.
    int calls = 0;
    setup.s_bend_source = [&](int64_t offset) {
        ++calls;
        return s_bend(10 * um, -offset);
    };
    auto other = setup.make(error);
    EXPECT_EQ(other->s_bend_stamp(2 * um), nullptr);
    EXPECT_EQ(other->s_bend_stamp(-2 * um), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(other->failed_s_bend_offsets.count(2 * um));

    // Longer than the search may use (a huge radius): refused before its
    // stamp is made.
    setup.s_bend_source = [&](int64_t offset) {
        return s_bend((OpticalRouter::max_s_bend_cells + 1) * setup.grid_size, offset);
    };
    auto long_bends = setup.make(error);
    EXPECT_EQ(long_bends->s_bend_stamp(um), nullptr);
    EXPECT_TRUE(long_bends->failed_s_bend_offsets.count(um));
}

TEST(RouteFootprints, StepCellsAndMarking) {
    RouterSetup setup;
    setup.bend45_component = bend45(5 * um);
    setup.proximity_cost = 1;
    setup.proximity_radius = 2;
    ErrorHandler error;
    auto router = setup.make(error);
    ASSERT_FALSE(error.has_error()) << error.message;
    std::vector<Cell> cells;
    uint8_t kind = 9;
    router->step_cells({{0, 0}, 0}, {{5, 0}, 0}, cells, kind);
    EXPECT_EQ(cells, (std::vector<Cell>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
    EXPECT_EQ(kind, 0);
    router->step_cells({{0, 0}, 45}, {{3, 3}, 45}, cells, kind);
    EXPECT_EQ(cells, (std::vector<Cell>{{1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(kind, 1);
    // Same diagonal direction, not along it: nothing.
    router->step_cells({{0, 0}, 45}, {{3, 4}, 45}, cells, kind);
    EXPECT_TRUE(cells.empty());
    EXPECT_EQ(kind, 4);
    // A bend: its stamp's own cells, kind 4.
    router->step_cells({{0, 0}, 0}, {{5, 5}, 90}, cells, kind);
    EXPECT_EQ(cells.size(), router->bend_stamp.cells.size());
    EXPECT_EQ(kind, 4);

    // Marking then unmarking a path gives the store back as it was.
    const std::vector<PathEntry> path = {{{0, 0}, 0}, {{6, 0}, 0}, {{11, 5}, 90}, {{11, 12}, 90}};
    const int64_t marked = router->mark_route_path(path, true, 3);
    EXPECT_EQ(marked, 6 + static_cast<int64_t>(router->bend_stamp.cells.size()) + 7);
    EXPECT_EQ(router->occupancy.net_marks_at({3, 0}, 0, 3), 1u);
    EXPECT_EQ(router->occupancy.net_marks_at({11, 9}, 2, 3), 1u);
    EXPECT_EQ(router->occupancy.halo_at({3, 2}, 0), 1);
    EXPECT_EQ(router->mark_route_path(path, false, 3), marked);
    EXPECT_TRUE(router->occupancy.tiles.empty());

    // History: the straight cells under their direction, the bend's cells
    // under the direction the route leaves it.
    OpticalRouterResult result;
    result.path = {{{0, 0}, 0}, {{6, 0}, 0}, {{11, 5}, 90}};
    router->add_route_history(result, 1);
    EXPECT_EQ(router->occupancy.history_cost_at({3, 0}, 0, 1.0), 1.0);
    EXPECT_EQ(router->occupancy.history_cost_at({3, 0}, 90, 1.0), 0.0);
    router->step_cells(result.path[1], result.path[2], cells, kind);
    for (const Cell& c : cells) EXPECT_GE(router->occupancy.history_cost_at(c, 90, 1.0), 1.0);
    router->add_route_history(result, 0);
}

TEST(RouteFootprints, RouteStubs) {
    RouterSetup setup;
    ErrorHandler error;
    auto router = setup.make(error);
    OpticalRouterResult result;
    result.net_key = 4;
    // Device ports face into their devices: the route leaves the source and
    // enters the target heading east.
    result.source_port = Port({-3 * um, 0}, 180, 0, waveguide_spec(), true, false, settings.grid);
    result.target_port = Port({12 * um, 0}, 0, 0, waveguide_spec(), true, false, settings.grid);
    result.sections = {marker_section({0, 0}, 0), marker_section({9 * um, 0}, 0)};
    result.path = {{{0, 0}, 0}, {{9, 0}, 0}};
    // Source stub (-3..0) and target stub (9..12): four cells each.
    EXPECT_EQ(router->mark_route_stubs(result, true, {}), 8);
    EXPECT_EQ(router->occupancy.port_marks_at({-2, 0}, 0, 4), 1u);
    EXPECT_EQ(router->occupancy.net_marks_at({11, 0}, 0, 4), 1u);
    EXPECT_EQ(router->mark_route_stubs(result, false, {}), 8);
    EXPECT_TRUE(router->occupancy.tiles.empty());
    EXPECT_TRUE(router->occupancy.port_marks.empty());
    // The start marker on the source port: no source stub.
    result.sections.front() = marker_section({-3 * um, 0}, 0);
    EXPECT_EQ(router->mark_route_stubs(result, true, {}), 4);
    // A first section that is no marker: no stubs at all.
    result.sections.front().kind = PathEventKind::bend90;
    EXPECT_EQ(router->mark_route_stubs(result, true, {}), 0);
}
