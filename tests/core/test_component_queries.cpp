// Tree queries of components and references: ports per instance, collectors
// with depth and skip sets, bounds and hulls, slice profiles; deep chains,
// cycles and the largest arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "component/ExpansionCount.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/Transform.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// Grid 1: small test shapes keep their corners when made polygons.
const Settings settings{1, 500};
constexpr Layer L1{1, 0}, L2{2, 0}, L3{3, 0};

std::shared_ptr<Component> component(const std::string& name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

std::shared_ptr<Rectangle> rect(Point center, Point size) { return std::make_shared<Rectangle>(center, size, 0.0); }

// Returns the stored reference itself, so a test can change the placement afterwards, as
// LargestArrayInConstantTime does with the rotation. The parent shares ownership of the child
// through it.
std::shared_ptr<Reference> place(const std::shared_ptr<Component>& parent, const std::shared_ptr<Component>& child,
                                 Point origin = {0, 0}, double rotation = 0, Repetition repetition = {}) {
    auto reference = std::make_shared<Reference>(child, origin, rotation, 1, false, repetition);
    parent->references.push_back(reference);
    return reference;
}

std::shared_ptr<Port> port(Point center, double direction, int64_t width) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = width;
    return std::make_shared<Port>(center, direction, 0, spec, false, false, 100);
}

// The structure must be a Rectangle, since the result of the cast is used unchecked.
Point center_of(const std::shared_ptr<Structure>& s) { return std::dynamic_pointer_cast<Rectangle>(s)->center(); }

std::vector<Point> centers(const std::vector<std::shared_ptr<Structure>>& items) {
    std::vector<Point> result;
    for (const auto& s : items) result.push_back(center_of(s));
    return result;
}

Bounds box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y1}}; }

// Memos start empty on each call. Their keys, as PlacedComponentsAreReadFromTheMemo shows, are a
// component's address and a number, with no place for the ports, labels or layers options. Reused
// entries would also be stale after a test has added shapes between two calls.
Bounds bounds_of(const Component& c, bool ports = false, bool labels = true, const LayerFilter* layers = nullptr) {
    BoundsMemo memo;
    HullMemo hulls;
    ErrorHandler error;
    Bounds result = c.grid_bounds(ports, labels, layers, memo, hulls, settings, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return result;
}

// Uses a new memo per call for the same reason as bounds_of, and likewise fails the test if the
// query reports an error.
std::vector<Point> hull_of(const Component& c, bool labels = true) {
    HullMemo hulls;
    ErrorHandler error;
    auto result = c.convex_hull(labels, nullptr, hulls, settings, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return result;
}

// top places mid at (0, 10000); mid places a 2 x 1 array of leaf at (1000, 0)
// with spacing (0, 500); leaf holds two rectangles on L1.
struct Tree {
    std::shared_ptr<Component> top = component("top"), mid = component("mid"), leaf = component("leaf");
    Tree() {
        top->structures[L1].push_back(rect({0, 0}, {10, 10}));
        mid->structures[L2].push_back(rect({0, 0}, {20, 20}));
        mid->structures[L3];  // a layer key with an empty list
        leaf->structures[L1].push_back(rect({0, 0}, {10, 10}));
        leaf->structures[L1].push_back(rect({100, 0}, {10, 10}));
        leaf->labels[L1].push_back(std::make_shared<Label>("a", Point{7, 0}));
        // Seen from top, the two leaf instances have their origins at (1000, 10000) and (1000,
        // 10500), so leaf's rectangles are centered at x 1000 and 1100 on each of these heights.
        // The counts and centers expected by the tests follow from this.
        place(top, mid, {0, 10000});
        place(mid, leaf, {1000, 0}, 0, {1, 2, {0, 500}});
    }
};

}  // namespace

TEST(ReferenceContents, PortsPerInstanceInInstanceOrder) {
    auto c = component("c");
    c->set_port(port({1000, 0}, 0, 200), "P1");
    c->set_port3d(std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{1, 0, 0},
                                           std::make_shared<GaussianMode>(250000), settings),
                  "F");
    c->add_terminal(std::make_shared<Terminal>(L1, rect({0, 0}, {10, 10})), "T", false, L1);
    ErrorHandler error;

    // Three columns and two rows. The column index runs fastest, so instance 2 is shifted by
    // (20000, 0) and instance 3 by (0, 20000), and P1 at (1000, 0) shows up at (21000, 0) and then
    // at (1000, 20000).
    Reference array(c, {0, 0}, 0, 1, false, {3, 2, {10000, 20000}});
    std::vector<Point> got;
    for (const auto& p : array.get_ports("P1", settings, error)) got.push_back(p->center);
    EXPECT_EQ(got, (std::vector<Point>{{1000, 0}, {11000, 0}, {21000, 0}, {1000, 20000}, {11000, 20000},
                                       {21000, 20000}}));
    // A 3D port is not a planar port, and the other way round.
    EXPECT_TRUE(array.get_ports("F", settings, error).empty());
    EXPECT_EQ(array.get_ports_3d("F", error).size(), 6u);
    EXPECT_TRUE(array.get_ports_3d("P1", error).empty());
    EXPECT_EQ(array.get_terminals("T", settings, error).size(), 6u);
    EXPECT_TRUE(array.get_ports("missing", settings, error).empty());

    // The spacing stays in the parent's frame under a turn; a mirror flips
    // the inversion.
    Reference turned(c, {0, 0}, 90, 1, true, {2, 1, {10000, 0}});
    auto ports = turned.get_ports("P1", settings, error);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]->center, (Point{0, 1000}));
    EXPECT_EQ(ports[1]->center, (Point{10000, 1000}));
    EXPECT_EQ(ports[1]->input_direction, 90);
    EXPECT_TRUE(ports[1]->inverted);
    // Transformed ports are copies: the component's own port keeps its inversion.
    EXPECT_FALSE(c->ports.at("P1")->inverted);

    auto all = array.get_all_ports(settings, error);
    // The map has one entry per port name, not per instance, and the 3D port F is absent from it.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first, "P1");
    EXPECT_EQ(array.get_all_terminals(settings, error).at("T").size(), 6u);
    // Zero columns mean zero instances. The map is then empty, rather than holding P1 with an
    // empty list.
    EXPECT_TRUE(Reference(c, {0, 0}, 0, 1, false, {0, 4, {}}).get_all_ports(settings, error).empty());
    EXPECT_TRUE(Reference().get_ports("P1", settings, error).empty());
    // Unknown names, ports of the other kind, empty arrays and a missing component all give empty
    // results without an error.
    EXPECT_TRUE(error.ok());
}

TEST(TreeQueries, DepthLimitsAndInstanceOrder) {
    Tree t;
    ErrorHandler error;
    std::vector<std::shared_ptr<Structure>> items;
    // Depth 0 takes the component's own structures, and each further level of placements needs one
    // more. Leaf is two levels below top, so its rectangles are missing at depths 0 and 1.
    t.top->get_structures(items, L1, 0, {}, settings, error);
    EXPECT_EQ(centers(items), (std::vector<Point>{{0, 0}}));
    items.clear();
    t.top->get_structures(items, L1, 1, {}, settings, error);
    EXPECT_EQ(items.size(), 1u);  // mid holds nothing on L1
    items.clear();
    // Grouped by structure: each rectangle at both instances.
    t.top->get_structures(items, L1, -1, {}, settings, error);
    EXPECT_EQ(centers(items),
              (std::vector<Point>{{0, 0}, {1000, 10000}, {1000, 10500}, {1100, 10000}, {1100, 10500}}));

    // With false as the first argument the layer is not used as a filter: one polygon from top,
    // one from mid and 2 x 2 from leaf make 6. Top comes first, then mid, then leaf, so index 2 is
    // leaf's first rectangle around (1000, 10000).
    std::vector<Polygon> polygons = t.top->get_polygons(false, {}, -1, {}, settings, error);
    EXPECT_EQ(polygons.size(), 6u);
    EXPECT_EQ(t.top->get_polygons(true, L2, -1, {}, settings, error).size(), 1u);
    EXPECT_TRUE(t.top->get_polygons(true, {9, 9}, -1, {}, settings, error).empty());
    EXPECT_EQ(polygons[2].bounds(), box(995, 9995, 1005, 10005));  // after mid's own

    std::vector<std::shared_ptr<Label>> labels;
    t.top->get_labels(labels, L1, -1, {}, error);
    ASSERT_EQ(labels.size(), 2u);
    // Leaf's label at (7, 0) moves with the second instance: 7 + 1000 in x and 10000 + 500 in y.
    EXPECT_EQ(labels[1]->origin, (Point{1007, 10500}));

    // The reference half: the placed tree carried to every instance.
    items.clear();
    // For a reference, depth 0 already covers the structures of the component it places. The
    // centers are in mid's frame, so the 10000 from the placement in top does not appear.
    t.mid->references[0]->get_structures(items, L1, 0, {}, settings, error);
    EXPECT_EQ(centers(items), (std::vector<Point>{{1000, 0}, {1000, 500}, {1100, 0}, {1100, 500}}));
    EXPECT_TRUE(error.ok());

    // Results are copies.
    std::dynamic_pointer_cast<Rectangle>(items[3])->translate({1, 1}, settings, error);
    labels[1]->translate({1, 1});
    EXPECT_EQ(center_of(t.leaf->structures[L1][1]), (Point{100, 0}));
    EXPECT_EQ(t.leaf->labels[L1][0]->origin, (Point{7, 0}));
}

TEST(TreeQueries, SkipSetsAndLayerEntries) {
    Tree t;
    ErrorHandler error;
    // Gives each layer with its number of structures in the map's iteration order. The comparisons
    // below therefore depend on that order being by layer.
    auto layers = [&](const ComponentNameSet& skip) {
        StructureMap map;
        t.top->get_structures_by_layer(map, -1, skip, settings, error);
        std::vector<std::pair<Layer, size_t>> result;
        for (const auto& [layer, items] : map) result.emplace_back(layer, items.size());
        return result;
    };
    using Counts = std::vector<std::pair<Layer, size_t>>;
    // An empty layer list still gives its entry.
    EXPECT_EQ(layers({}), (Counts{{L1, 5}, {L2, 1}, {L3, 0}}));
    // A skipped component gives no entries, but what it places still does.
    EXPECT_EQ(layers({"mid"}), (Counts{{L1, 5}}));
    // With both names skipped only top's own rectangle is left. In the check before, skipping mid
    // alone removed L2 and L3 but kept the four rectangles of leaf that are reached through it.
    EXPECT_EQ(layers({"mid", "leaf"}), (Counts{{L1, 1}}));

    // Every component of a skipped name is left out.
    auto other = component("leaf");
    other->structures[L2].push_back(rect({0, 0}, {10, 10}));
    // The skip set compares names and not objects: this second component called leaf loses its L2
    // rectangle too, and the one L2 entry that remains is mid's.
    place(t.top, other);
    EXPECT_EQ(layers({"leaf"}), (Counts{{L1, 1}, {L2, 1}, {L3, 0}}));

    LabelMap labels;
    t.top->get_labels_by_layer(labels, -1, {"top"}, error);
    // The component the query starts from can be skipped as well; both label copies from leaf are
    // still found below it.
    EXPECT_EQ(labels.at(L1).size(), 2u);
    EXPECT_TRUE(error.ok());
}

TEST(TreeQueries, CyclesGiveAnErrorWithoutDepthLimit) {
    Tree t;
    // Closes the loop mid to leaf to mid. Top is outside the loop, so the error names mid.
    place(t.leaf, t.mid);
    ErrorHandler error;
    std::vector<std::shared_ptr<Structure>> items;
    t.top->get_structures(items, L1, -1, {}, settings, error);
    // Top's own rectangle is not returned either: on a cycle the output stays as it was, with no
    // partial result.
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(error.message, "Dependency cycle found: component 'mid' places itself.");

    // A depth limit ends the walk: top, leaf (x2) at depth 2.
    ErrorHandler limited;
    t.top->get_structures(items, L1, 2, {}, settings, limited);
    // One rectangle of top plus four of leaf. The mid placed by leaf would be at depth 3, so the
    // limit ends the walk before it comes round again.
    EXPECT_EQ(items.size(), 5u);
    EXPECT_TRUE(limited.ok());

    ErrorHandler bounds_error, hull_error, reference_error;
    // Bounds and hulls have to report the same message, and their result is then the empty one.
    // The check through the reference starts one level lower and still meets the loop.
    EXPECT_EQ(t.top->bounds(false, true, settings, bounds_error), Bounds{});
    EXPECT_EQ(bounds_error.message, error.message);
    HullMemo hulls;
    EXPECT_TRUE(t.top->convex_hull(true, nullptr, hulls, settings, hull_error).empty());
    EXPECT_EQ(hull_error.message, error.message);
    BoundsMemo memo;
    t.top->references[0]->bounds(true, nullptr, -1, memo, hulls, settings, reference_error);
    EXPECT_EQ(reference_error.message, error.message);
    // Breaks the ownership loop. Mid and leaf hold each other through shared pointers, so neither
    // would be released when the test ends.
    t.leaf->references.clear();
}

TEST(TreeQueries, DeepChainStaysOffTheStack) {
    // A walk with one call frame per level would need 100000 nested frames, far more than the
    // queries should use.
    constexpr int depth = 100000;
    auto top = component("level 0");
    auto current = top;
    for (int i = 1; i < depth; ++i) {
        auto next = component("level " + std::to_string(i));
        // Every other level turned by 45 degrees and back, so both measures run.
        place(current, next, {100, 0}, i % 2 ? 45 : -45);
        current = next;
    }
    current->structures[L1].push_back(rect({0, 0}, {10, 10}));
    // Drops the extra owner of the last level, so the whole chain now hangs on top alone and is
    // also released through it at the end of the test.
    current.reset();
    ErrorHandler error;
    std::vector<std::shared_ptr<Structure>> items;
    top->get_structures(items, L1, -1, {}, settings, error);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(error.ok());
    // The top reference is turned by 45 degrees: its box bounds the hull.
    auto hull = hull_of(*top);
    ASSERT_FALSE(hull.empty());
    EXPECT_EQ(top->bounds(false, true, settings, error), bounding_box(hull));
    EXPECT_TRUE(error.ok());
}

TEST(TreeQueries, ExpansionCountedPerCellDepthAndBounded) {
    // Every level holds one rectangle and places the one below 1 + 3 times:
    // 1 + 4 + ... + 4^d items through d levels.
    auto cell = component("c0");
    cell->structures[L1].push_back(rect({0, 0}, {1, 1}));
    // Each component is placed by the next one, once singly and once as a 3 x 1 array. There are
    // just 71 components, but the number of expanded items grows by a factor of 4 per level, so
    // the count cannot be found by visiting instances.
    for (int i = 1; i <= 70; ++i) {
        auto parent = component("c" + std::to_string(i));
        parent->structures[L1].push_back(rect({0, 0}, {1, 1}));
        place(parent, cell);
        place(parent, cell, {0, 10}, 0, {3, 1, {2, 0}});
        cell = parent;
    }
    // The callback gives the component's own number of items, here 1 for each cell. Multiplying by
    // array sizes and summing over the levels is left to ExpansionCount.
    ExpansionCount count([](const Component& c) { return c.structure_count(); });
    EXPECT_EQ(count.of(*cell, 0), 1u);
    // Two levels give 1 + 4 + 16 = 21. For 20 levels the sum is (4^21 - 1) / 3, written below as
    // (2^42 - 1) / 3.
    EXPECT_EQ(count.of(*cell, 2), 21u);
    EXPECT_EQ(count.of(*cell, 20), ((uint64_t{1} << 42) - 1) / 3);
    // All 70 levels would need about 4^70 = 2^140 items, beyond 64 bits, so the count stops at the
    // maximum instead of wrapping to a small number that would pass the limit.
    EXPECT_EQ(count.of(*cell, -1), UINT64_MAX);

    ErrorHandler error;
    // The limit itself is allowed and one more is refused. The refusal is marked as out of memory,
    // so a caller can tell it from other errors.
    EXPECT_TRUE(check_expansion("c", expansion_limit, "structures", error));
    EXPECT_TRUE(error.ok());
    EXPECT_FALSE(check_expansion("c", expansion_limit + 1, "structures", error));
    EXPECT_TRUE(error.has_error() && error.out_of_memory);
    EXPECT_EQ(error.message, "Component 'c' expands to 134217729 structures, more than the limit of 134217728.");
    ErrorHandler saturated;
    EXPECT_FALSE(check_expansion("c", UINT64_MAX, "labels", saturated));
    // A count at the 64-bit maximum may be a saturated one and is thus just a lower bound, hence
    // "or more" in the text.
    EXPECT_EQ(saturated.message,
              "Component 'c' expands to 18446744073709551615 or more labels, more than the limit of 134217728.");
}

TEST(Bounds, PortsLabelsAndLayerFilters) {
    auto c = component("c");
    EXPECT_EQ(bounds_of(*c, true), Bounds{});
    // The placement's origin must not count as a point: an empty component at (500, 500) leaves
    // the parent without bounds.
    place(c, component("empty"), {500, 500});
    EXPECT_EQ(bounds_of(*c, true), Bounds{});

    // A port contributes its width segment, for this component only.
    c->set_port(port({0, 0}, 0, 200000), "P");
    // The port points along x, so its segment of 200000 runs along y, from -100000 to 100000, and
    // has no extent in x.
    EXPECT_EQ(bounds_of(*c, true), box(0, -100000, 0, 100000));
    EXPECT_EQ(bounds_of(*c, false), Bounds{});
    auto parent = component("parent");
    place(parent, c, {1000, 0});
    c->structures[L1].push_back(rect({0, 0}, {10, 10}));
    // Ports are requested here, yet the box is just the rectangle around (1000, 0). Had the placed
    // component's port counted, the box would reach 100000 up and down.
    EXPECT_EQ(bounds_of(*parent, true), box(995, -5, 1005, 5));

    // Labels and filtered layers: a placed component that contributes
    // nothing under the options adds nothing.
    auto labelled = component("labelled");
    labelled->labels[L2].push_back(std::make_shared<Label>("x", Point{0, 0}));
    place(parent, labelled, {-7000, 9000});
    // The label counts as a single point at (-7000, 9000), which stretches the box to the left and
    // upwards from the rectangle.
    EXPECT_EQ(bounds_of(*parent), box(-7000, -5, 1005, 9000));
    EXPECT_EQ(bounds_of(*parent, false, false), box(995, -5, 1005, 5));
    LayerFilter only_l2{L2};
    // The rectangle is on L1 and drops out. The label on L2 remains, giving a box of zero size
    // that is nonetheless different from empty bounds.
    EXPECT_EQ(bounds_of(*parent, false, true, &only_l2), box(-7000, 9000, -7000, 9000));
    LayerFilter other{L3};
    EXPECT_EQ(bounds_of(*parent, true, true, &other), Bounds{});
    // A layer filter does not touch the component's own ports: no shape is on L3, but the port
    // segment stays.
    EXPECT_EQ(bounds_of(*c, true, true, &other), box(0, -100000, 0, 100000));
}

// A path without an outline has no place to mark: it adds nothing, where a
// zero box would pull the bounds to the origin, also through a placement.
TEST(Bounds, PathsWithoutAnOutlineAddNothing) {
    // Builds a path that starts at the origin. With no points given, the segment call is left out
    // and the path remains a bare starting point.
    auto path = [](int64_t width, const Contour& points) {
        auto p = std::make_shared<Path>(Point{0, 0}, width, 0, Vec2{0, 0}, std::array<bool, 2>{false, false}, false,
                                        1);
        ErrorHandler error;
        if (!points.empty()) p->segment(points, false, false, 0, 100, -1, nullptr, nullptr, error);
        EXPECT_TRUE(error.ok()) << error.message;
        return p;
    };
    const std::vector<std::pair<const char*, std::shared_ptr<Path>>> cases = {
        {"zero width", path(0, {{5000, 0}, {5000, 3000}})},
        {"one point", path(1000, {})},
        {"all points equal", path(1000, {{0, 0}, {0, 0}})},
    };
    for (const auto& [name, empty_path] : cases) {
        ErrorHandler error;
        // Confirms the premise first: if one of these paths did have an outline, the checks below
        // would no longer test the empty case.
        ASSERT_TRUE(empty_path->to_polygon(settings, error).vertices().empty()) << name;
        auto c = component("c");
        c->structures[L1].push_back(rect({100000, 100000}, {20, 10}));
        c->structures[L2].push_back(empty_path);
        // Exactly the rectangle, 100000 plus or minus 10 in x and 5 in y. A zero box from the path
        // would move the minimum to (0, 0).
        EXPECT_EQ(bounds_of(*c), box(99990, 99995, 100010, 100005)) << name;
        auto only_path = component("only_path");
        only_path->structures[L2].push_back(empty_path);
        EXPECT_EQ(bounds_of(*only_path), Bounds{}) << name;
        auto parent = component("parent");
        place(parent, c, {-5000, 0});
        place(parent, only_path, {-900000, -900000});
        // The box is moved by -5000 in x and nothing else. The component that holds just the path
        // sits at (-900000, -900000) and must not pull the minimum there.
        EXPECT_EQ(bounds_of(*parent), box(94990, 99995, 95010, 100005)) << name;
    }
}

TEST(Bounds, TurnedArraysAndSingleInstances) {
    auto c = component("c");
    // The rectangle covers (0, 0) to (10, 20). A quarter turn maps (x, y) to (-y, x), so one
    // instance covers (-20, 0) to (0, 10).
    c->structures[L1].push_back(rect({5, 10}, {10, 20}));
    Reference r(c, {0, 0}, 90, 1, false, {3, 1, {100, 0}});
    BoundsMemo memo;
    HullMemo hulls;
    ErrorHandler error;
    EXPECT_EQ(r.bounds(true, nullptr, 0, memo, hulls, settings, error), box(-20, 0, 0, 10));
    // Index 0 above measures the first instance, while -1 takes the whole array. The offsets 0,
    // 100 and 200 stay along x despite the turn, so the right edge moves from 0 to 200.
    EXPECT_EQ(r.bounds(true, nullptr, -1, memo, hulls, settings, error), box(-20, 0, 200, 10));
    EXPECT_EQ(r.convex_hull(true, nullptr, -1, hulls, settings, error).size(), 4u);

    // Out of range: an error, and the instance at offset (0, 0).
    Reference grid(c, {0, 0}, 0, 1, false, {2, 2, {100, 100}});
    EXPECT_EQ(grid.bounds(true, nullptr, 5, memo, hulls, settings, error), box(0, 0, 10, 20));
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");

    // A general angle bounds the turned hull, tighter than the turned box.
    auto triangle = component("triangle");
    triangle->structures[L1].push_back(
        std::make_shared<Polygon>(Contour{{0, 0}, {10000, 0}, {0, 10000}}, std::vector<Contour>{}, 1));
    Reference turned(triangle, {0, 0}, 45);
    ErrorHandler fine;
    // The corners (10000, 0) and (0, 10000) turn to (7071, 7071) and (-7071, 7071). Turning the
    // bounding box instead would include its corner (10000, 10000) and push the top to 14142.
    EXPECT_EQ(turned.bounds(true, nullptr, -1, memo, hulls, settings, fine), box(-7071, 0, 7071, 7071));
    EXPECT_TRUE(fine.ok());

    EXPECT_EQ(Reference(component("empty")).bounds(true, nullptr, -1, memo, hulls, settings, fine), Bounds{});
    // An array with no columns has no instances, so neither its bounds nor its hull contain
    // anything, although the component itself is not empty.
    EXPECT_EQ(Reference(c, {0, 0}, 0, 1, false, {0, 3, {}}).bounds(true, nullptr, -1, memo, hulls, settings, fine),
              Bounds{});
    EXPECT_TRUE(Reference(c, {0, 0}, 0, 1, false, {0, 3, {}}).convex_hull(true, nullptr, -1, hulls, settings, fine)
                    .empty());
}

// Unit-scaled quarter turns take the exact rule: the box is the bounding box
// of the transformed corners, saturating at the 64-bit edge.
TEST(Bounds, QuarterTurnsMatchTheTransformedCorners) {
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    auto c = component("c");
    c->structures[L1].push_back(std::make_shared<Polygon>(Contour{{-3, 7}, {11, 7}, {11, 20}, {-3, 20}},
                                                          std::vector<Contour>{}, 1));
    // The second origin lies close to the ends of the 64-bit range: the corner at x = 11 would
    // come to top + 3, and one turned to y = -20 would fall below the minimum. Both the box and
    // the corners must clamp there instead of overflowing.
    for (Point origin : {Point{5, -9}, Point{top - 8, -top + 4}}) {
        // Negative angles and full extra turns are included because -90, 450 and -720 have to give
        // the same boxes as 270, 90 and 0.
        for (double rotation : {0.0, 90.0, 180.0, 270.0, -90.0, 450.0, -720.0}) {
            for (bool reflect : {false, true}) {
                auto parent = component("p");
                parent->references.push_back(std::make_shared<Reference>(c, origin, rotation, 1, reflect));
                // The expected value comes from transforming the four corners one by one, which is
                // the result the box computation has to match exactly, without a tolerance.
                const Contour corners = transform_points({{-3, 7}, {11, 7}, {11, 20}, {-3, 20}}, origin, rotation,
                                                         1, reflect);
                EXPECT_EQ(bounds_of(*parent), bounding_box(corners)) << rotation << " " << reflect;
            }
        }
    }
}

TEST(Bounds, PlacedComponentsAreReadFromTheMemo) {
    auto child = component("child");
    child->structures[L1].push_back(rect({0, 0}, {10, 10}));
    auto parent = component("parent");
    place(parent, child, {1000, 0});
    place(parent, child, {-1000, 0}, 180);
    BoundsMemo memo;
    HullMemo hulls;
    ErrorHandler error;
    // A planted entry shows the child is measured through the memo.
    memo[{child.get(), -1}] = box(0, 0, 1, 1);
    EXPECT_EQ(parent->grid_bounds(false, true, nullptr, memo, hulls, settings, error), box(-1001, -1, 1001, 1));
    // The hull has its own memo. This triangle reaches 2 in x and y, which gives 1002 and -1002
    // and so cannot be mistaken for the planted box.
    hulls[{child.get(), -1}] = {{0, 0}, {2, 0}, {0, 2}};
    EXPECT_EQ(bounding_box(parent->convex_hull(true, nullptr, hulls, settings, error)), box(-1002, -2, 1002, 2));
}

TEST(Bounds, LargestArrayInConstantTime) {
    constexpr uint32_t n = std::numeric_limits<uint32_t>::max();
    auto c = component("c");
    c->structures[L1].push_back(rect({5, 5}, {10, 10}));
    auto parent = component("parent");
    auto array = place(parent, c, {0, 0}, 0, {n, n, {100, 200}});
    // Widened before multiplying, as 100 * (n - 1) does not fit in 32 bits. The last instance
    // starts here and adds the 10 of the rectangle.
    const int64_t last_x = int64_t{100} * (n - 1), last_y = int64_t{200} * (n - 1);
    EXPECT_EQ(bounds_of(*parent), box(0, 0, last_x + 10, last_y + 10));
    // A turn that is no multiple of 90 degrees needs the hull. The spacing is not turned with the
    // shape, so the last row still starts at last_y and the turned rectangle rises above it.
    array->rotation = 30;
    auto hull = hull_of(*parent);
    EXPECT_GE(hull.size(), 4u);
    EXPECT_GT(bounding_box(hull).max[1], last_y);

    // Gathering every instance is refused, before any is listed, as a memory
    // error naming the count.
    ErrorHandler error;
    std::vector<std::shared_ptr<Structure>> items;
    parent->get_structures(items, L1, -1, {}, settings, error);
    // The number in the message is n * n with one rectangle each. It is below the 64-bit maximum
    // and so is stated exactly, without "or more".
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(error.has_error() && error.out_of_memory);
    EXPECT_EQ(error.message,
              "Component 'parent' expands to 18446744065119617025 structures, more than the limit of 134217728.");
    c->set_port(port({0, 0}, 0, 200), "P");
    // The port query on the reference signals the same excess by throwing, not through the
    // handler, so callers have to be ready for both.
    EXPECT_THROW(array->get_ports("P", settings, error), std::bad_alloc);
}

TEST(ConvexHull, GatheredPointsAndArrays) {
    auto c = component("c");
    c->labels[L1].push_back(std::make_shared<Label>("a", Point{0, 0}));
    c->labels[L1].push_back(std::make_shared<Label>("b", Point{10, 10}));
    c->labels[L1].push_back(std::make_shared<Label>("c", Point{10, 0}));
    // Up to three points come back as gathered.
    EXPECT_EQ(hull_of(*c), (std::vector<Point>{{0, 0}, {10, 10}, {10, 0}}));
    EXPECT_TRUE(hull_of(*c, false).empty());

    auto parent = component("parent");
    auto square = component("square");
    square->structures[L1].push_back(rect({0, 0}, {10, 10}));
    // The squares cover x from -5 to 5 and from 95 to 105. Of their eight corners the four inner
    // ones lie on the straight edges of the hull and are dropped.
    place(parent, square, {0, 0}, 0, {2, 1, {100, 0}});
    auto hull = hull_of(*parent);
    EXPECT_EQ(hull.size(), 4u);
    EXPECT_EQ(bounding_box(hull), box(-5, -5, 105, 5));
}

TEST(SliceProfile, CrossingsPerLayerAndStructure) {
    auto c = component("c");
    // L2 is filled before L1 on purpose for the check: the expected profiles list L1 first, so
    // entries are ordered by layer and, within a layer, by the order of the structures.
    c->structures[L2].push_back(rect({0, 0}, {100, 1000}));  // y -500 .. 500
    c->structures[L1].push_back(rect({0, 0}, {100, 1000}));
    c->structures[L1].push_back(rect({0, 200}, {100, 200}));  // y 100 .. 300, overlapping
    c->structures[L3].push_back(rect({5000, 0}, {100, 100}));  // off the line
    auto placed = component("placed");
    placed->structures[L3].push_back(rect({0, 0}, {10, 10}));
    place(c, placed, {0, 2000});
    using Profile = std::vector<ProfileEntry>;
    // Each expected entry holds the width of a crossing, the position of its middle relative to
    // the given center, and the layer. Overlapping structures give separate entries and are not
    // merged.
    struct Case {
        int32_t axis;
        Point center;
        int64_t length;
        int32_t depth;
        Profile expected;
    };
    const int64_t unlimited = std::numeric_limits<int64_t>::max();
    // Axis 0 cuts along y and axis 1 along x. Length 400 around y = 0 covers -200 to 200, so the
    // rectangle from 100 to 300 is cut to 100 to 200: width 100 at 150. Centered at y = -100 the
    // line ends at 100 and just touches it: width 0 at 100 - (-100) = 200.
    for (const auto& k : std::vector<Case>{
             {0, {0, 0}, unlimited, -1, {{1000, 0, L1}, {200, 200, L1}, {1000, 0, L2}, {10, 2000, L3}}},
             {0, {0, 0}, unlimited, 0, {{1000, 0, L1}, {200, 200, L1}, {1000, 0, L2}}},
             // Clipped by the length; touching an end gives width 0.
             {0, {0, 0}, 400, 0, {{400, 0, L1}, {100, 150, L1}, {400, 0, L2}}},
             {0, {0, -100}, 400, 0, {{400, 0, L1}, {0, 200, L1}, {400, 0, L2}}},
             {1, {0, 0}, 1000, 0, {{100, 0, L1}, {100, 0, L2}}},
             {0, {20000, 0}, unlimited, -1, {}},
             {2, {0, 0}, unlimited, -1, {}},
         }) {
        ErrorHandler error;
        EXPECT_EQ(c->slice_profile(k.axis, k.center, k.length, k.depth, settings, error), k.expected)
            << "axis " << k.axis << " at " << k.center << " length " << k.length;
        // A line that meets nothing, and an axis other than 0 or 1, give an empty profile and no
        // error.
        EXPECT_TRUE(error.ok());
    }
}
