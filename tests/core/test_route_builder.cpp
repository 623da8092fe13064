// The route builder's pieces without a binding of their own: names, shifts,
// port checks, copies that keep crossings shared, crossing insertion, the
// reconstruction of routes into route components with its messages, and
// the difference-based collision test.
#include <gtest/gtest.h>

#include "routing/BatchRouter.hpp"
#include "routing/RouteBuilder.hpp"
#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

namespace {

// A straight along x of the displacement's length, ports "a" and "b".
std::shared_ptr<Component> straight(int64_t length) {
    // The rectangle is centred at half the length, so the piece spans x = 0 to x = length. Port
    // directions point into the piece, 0 at the origin and 180 at the far end, so a neighbour's
    // port meeting "a" has to face 180.
    auto c = std::make_shared<Component>("straight", nullptr);
    c->structures[core_layer].push_back(std::make_shared<Rectangle>(Point{length / 2, 0}, Point{length, um / 2}, 0));
    c->ports["a"] = port({0, 0}, 0, waveguide_spec());
    c->ports["b"] = port({length, 0}, 180, waveguide_spec());
    return c;
}

// The straight factory turns a displacement into a piece along x of its rounded length: (3, 4) and
// (5, 0) both give 5. The direction is lost here, so turning the piece is left to its placement.
RouteBuilder builder() {
    RouteBuilder b;
    b.straight_factory = [](const Vector<int64_t, 2>& d, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        return straight(static_cast<int64_t>(std::llround(std::hypot(double(d[0]), double(d[1])))));
    };
    b.s_bend_factory = s_bend_factory();
    b.collision_layers = {core_layer};
    b.settings = settings;
    return b;
}

// The source port faces back along the travel direction and the target port forward: travel 0
// gives 180 and 0, the opposites of a straight's own ends. The two end markers are the fewest
// sections a route may have, and the builder has to fill the distance between them.
OpticalRouterResult straight_result(uint64_t key, Point from, Point to, double travel) {
    OpticalRouterResult r;
    r.success = true;
    r.net_key = key;
    r.source_port = Port(from, travel + 180, 0, waveguide_spec(), true, false, settings.grid);
    r.target_port = Port(to, travel, 0, waveguide_spec(), true, false, settings.grid);
    r.sections = {marker_section(from, static_cast<int32_t>(travel)), marker_section(to, static_cast<int32_t>(travel))};
    return r;
}

}  // namespace

TEST(RouteBuilder, NamesShiftsAndPortChecks) {
    // An index of 0 or below adds no suffix, so the first piece of a divided route has the same
    // name as an undivided one. The third key is the largest 64-bit value and must print unsigned.
    EXPECT_EQ(route_component_name(7, -1), "route_auto_7");
    EXPECT_EQ(route_component_name(7, 0), "route_auto_7");
    EXPECT_EQ(route_component_name(18446744073709551615ull, 2), "route_auto_18446744073709551615_2");
    // The shift goes to the right of the travel direction: heading 0 moves towards -y, heading 90
    // towards +x. An oblique heading such as 45 gives no shift.
    EXPECT_EQ(lateral_shift(0, 5), (Vector<int64_t, 2>{0, -5}));
    EXPECT_EQ(lateral_shift(90, 5), (Vector<int64_t, 2>{5, 0}));
    EXPECT_EQ(lateral_shift(180, 5), (Vector<int64_t, 2>{0, 5}));
    EXPECT_EQ(lateral_shift(270, 5), (Vector<int64_t, 2>{-5, 0}));
    EXPECT_EQ(lateral_shift(45, 5), (Vector<int64_t, 2>{0, 0}));
    ErrorHandler error;
    // Ports connect when their centres coincide and their directions are opposite. The message
    // prints micrometres, so a centre at x = um reads as 1.
    EXPECT_TRUE(check_ports_connected(*port({0, 0}, 0, waveguide_spec()), *port({0, 0}, 180, waveguide_spec()), error));
    EXPECT_FALSE(check_ports_connected(*port({0, 0}, 0, waveguide_spec()), *port({um, 0}, 180, waveguide_spec()), error));
    EXPECT_EQ(error.message, "Ports at (0, 0) and (1, 0) are not connected.");
}

TEST(RouteBuilder, CopiesKeepCrossingsShared) {
    std::vector<OpticalRouterResult> results = {straight_result(0, {0, 0}, {10 * um, 0}, 0),
                                                straight_result(1, {5 * um, -5 * um}, {5 * um, 5 * um}, 90)};
    // One Reference object goes into both nets, at the point where their lines meet. Pointer
    // identity is what marks the two sections as the same crossing.
    auto shared = std::make_shared<Reference>(crossing(um), Point{5 * um, 0});
    results[0].sections.insert(results[0].sections.begin() + 1, RouteSection{shared, PathEventKind::crossing, 1});
    results[1].sections.insert(results[1].sections.begin() + 1, RouteSection{shared, PathEventKind::crossing, 1});
    const auto copies = copy_routing_results(results);
    // Copying each result by itself would give each net its own crossing. The copies therefore
    // share one new Reference, different from the original, while the component behind it is not
    // duplicated.
    EXPECT_NE(copies[0].sections[1].reference, shared);
    EXPECT_EQ(copies[0].sections[1].reference, copies[1].sections[1].reference);
    EXPECT_EQ(copies[0].sections[1].reference->component, shared->component);
    // Moving the copied crossing must leave the original in place, otherwise work on the copies
    // would alter the results they came from.
    copies[0].sections[1].reference->origin[0] += 1;
    EXPECT_EQ(shared->origin[0], 5 * um);
}

TEST(RouteBuilder, CrossingInsertion) {
    // A router places the crossing; net 1 crosses the marked route of net 0.
    RouterSetup setup;
    // The pointer is kept in the setup because the loop over the top references below recognises
    // the crossing by comparing against it.
    setup.crossing_component = crossing(3 * um);
    ErrorHandler error;
    auto router = setup.make(error);
    OpticalRouterResult a, b;
    const Port a0 = leaving(0, 0, 0), a1 = arriving(40 * um, 0, 0);
    router->search(a, a0, a1, a0, a1, {}, -1, true, {});
    ASSERT_TRUE(a.success);
    // The key and the end ports are filled in by hand after the search: the built components are
    // named after the key, and a result without its end ports is refused by the builder.
    a.net_key = 0;
    a.source_port = a0;
    a.target_port = a1;
    // Net 0 has to be marked between the two searches, since the second one is expected to cross
    // it. The direct lines between the ports meet at (20 µm, 0).
    router->mark_route_path(a.path, true, 0);
    const Port b0 = leaving(20 * um, -20 * um, 90), b1 = arriving(20 * um, 20 * um, 90);
    router->search(b, b0, b1, b0, b1, {}, -1, true, {});
    ASSERT_TRUE(b.success) << b.failure_message;
    ASSERT_EQ(b.num_crossings, 1);
    b.net_key = 1;
    b.source_port = b0;
    b.target_port = b1;
    std::vector<OpticalRouterResult> results = {a, b};
    // Net 0 was searched before net 1 existed, so its sections know nothing of the crossing.
    // Insertion adds it there, between the two end sections, and raises the crossing count from 0
    // to 1.
    ASSERT_TRUE(insert_route_crossings(results, router->port_names, settings, error)) << error.message;
    EXPECT_EQ(results[0].num_crossings, 1);
    ASSERT_EQ(results[0].sections.size(), 3u);
    EXPECT_EQ(results[0].sections[1].kind, PathEventKind::crossing);
    EXPECT_EQ(results[0].sections[1].value, 0);
    const RouteSection* in_b = nullptr;
    for (const auto& s : results[1].sections)
        if (s.kind == PathEventKind::crossing) in_b = &s;
    ASSERT_NE(in_b, nullptr);
    EXPECT_EQ(results[0].sections[1].reference, in_b->reference);

    // Both built (the builder inserts the crossing itself): the crossing once
    // in the component, each route in two pieces.
    RouteBuilder build = builder();
    Component top("top", nullptr);
    // Starts again from a and b, which were copied into the earlier vector and so still have the
    // section lists the searches gave them.
    std::vector<OpticalRouterResult> fresh = {a, b};
    build.build_routes(top, fresh, router->port_names, error, false);
    ASSERT_FALSE(error.has_error()) << error.message;
    int crossings = 0;
    std::vector<std::string> names;
    for (const auto& r : top.references) {
        if (r->component == setup.crossing_component) ++crossings;
        else names.push_back(r->component->name);
    }
    EXPECT_EQ(crossings, 1);
    // The crossing divides each net in two. The first piece carries the plain name and the second
    // the suffix _1, with the pieces of net 0 placed before those of net 1.
    EXPECT_EQ(names, (std::vector<std::string>{"route_auto_0", "route_auto_0_1", "route_auto_1", "route_auto_1_1"}));
    EXPECT_EQ(top.ports.size(), 4u);

    // A crossing whose centre lies on no gap of the crossed route (that net
    // was routed again elsewhere): dropped from the route that placed it,
    // which then runs straight through.
    std::vector<OpticalRouterResult> moved = {a, b};
    const size_t sections = moved[1].sections.size();
    const int32_t crossed = moved[1].num_crossings;
    for (auto& s : moved[1].sections)
        if (s.kind == PathEventKind::crossing) {
            // Copying a result copies only the pointer to its crossing, so the Reference is
            // replaced by a copy before it is moved. Shifting it in place would also move the
            // crossing of b, which is used again below.
            s.reference = std::make_shared<Reference>(*s.reference);
            // Net 1 runs along y, so the shift keeps the crossing on its own line but takes it 7
            // µm away from net 0, which runs along y = 0.
            s.reference->origin[1] += 7 * um;
        }
    ErrorHandler lost;
    // Dropping a crossing counts as success: no error is set, the net that placed it loses one
    // section and one crossing, and the other net stays as it was.
    EXPECT_TRUE(insert_route_crossings(moved, router->port_names, settings, lost));
    EXPECT_FALSE(lost.has_error()) << lost.message;
    EXPECT_EQ(moved[1].sections.size(), sections - 1);
    EXPECT_EQ(moved[1].num_crossings, crossed - 1);
    EXPECT_EQ(moved[0].sections.size(), a.sections.size());
    EXPECT_EQ(moved[0].num_crossings, 0);

    // Port names the crossing does not have: neither the insertion walk nor
    // the reconstruction finds its way through it.
    RouteNames renamed = router->port_names;
    for (size_t i = 6; i < 10; ++i) renamed[i] = "none";
    std::vector<OpticalRouterResult> unnamed = {a, b};
    ErrorHandler walk;
    EXPECT_FALSE(insert_route_crossings(unnamed, renamed, settings, walk));
    EXPECT_EQ(walk.message, "Invalid route crossing insertion path.");
    ErrorHandler entry;
    Component other("other", nullptr);
    // Net 1 already carries its crossing from the search, so building it directly skips the
    // insertion and meets the unknown port names in the reconstruction, which has a message of its
    // own.
    EXPECT_FALSE(build.build_route(other, b, renamed, entry));
    EXPECT_EQ(entry.message, "Invalid connection to crossing.");
}

TEST(RouteBuilder, ReconstructionMessages) {
    RouteBuilder build = builder();
    const RouteNames names{};
    Component top("top", nullptr);
    // Each case gets a fresh handler, so that a message can only come from the call just before
    // it.
    ErrorHandler e1;
    OpticalRouterResult short_route = straight_result(3, {0, 0}, {10 * um, 0}, 0);
    short_route.sections.pop_back();
    EXPECT_FALSE(build.build_route(top, short_route, names, e1));
    EXPECT_EQ(e1.message, "Invalid route: must have at least 2 sections.");
    ErrorHandler e2;
    OpticalRouterResult portless = straight_result(3, {0, 0}, {10 * um, 0}, 0);
    portless.target_port.reset();
    EXPECT_FALSE(build.build_route(top, portless, names, e2));
    EXPECT_EQ(e2.message, "Invalid route: missing endpoint ports.");

    Component section("s", nullptr);
    ErrorHandler e3;
    // Directions 180 and 90 are not opposite, so neither a straight nor an S-bend can join the
    // ports, whatever their positions.
    EXPECT_FALSE(build.connect_ports(section, *port({0, 0}, 180, waveguide_spec()),
                                     *port({0, 5 * um}, 90, waveguide_spec()), e3));
    EXPECT_EQ(e3.message, "Ports at (0, 0)(180°) and (0, 5)(90°) have non-supported input directions for direct "
                          "connection.");
    // Beside each other with no distance along: only the port check.
    ErrorHandler e3b;
    EXPECT_FALSE(build.connect_ports(section, *port({0, 0}, 180, waveguide_spec()),
                                     *port({0, 5 * um}, 0, waveguide_spec()), e3b));
    EXPECT_EQ(e3b.message, "Ports at (0, 0) and (0, 5) are not connected.");
    ErrorHandler e4;
    // A port facing 180 is continued by a piece heading east. The other port lies 5 µm to the
    // west, behind the start, so opposite directions alone are not enough.
    EXPECT_FALSE(build.connect_ports(section, *port({0, 0}, 180, waveguide_spec()),
                                     *port({-5 * um, 2 * um}, 0, waveguide_spec()), e4));
    EXPECT_EQ(e4.message, "Ports at (0, 0)(180°) and (-5, 2)(0°) cannot be connected.");
    RouteBuilder odd = builder();
    // The target lies 5 µm straight ahead, so this factory is called and its three-port component
    // reaches the port count check.
    odd.straight_factory = [](const Vector<int64_t, 2>&, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        auto c = std::make_shared<Component>("three", nullptr);
        for (const char* n : {"a", "b", "c"}) c->ports[n] = port({0, 0}, 0, waveguide_spec());
        return c;
    };
    ErrorHandler e5;
    EXPECT_FALSE(odd.connect_ports(section, *port({0, 0}, 180, waveguide_spec()),
                                   *port({5 * um, 0}, 0, waveguide_spec()), e5));
    EXPECT_EQ(e5.message, "Straight and S bends must have 2 ports for routing. Component 'three' has 3.");
    // None of the refusals above may leave a piece behind in the section.
    EXPECT_TRUE(section.references.empty());
    // Ports that already meet need nothing.
    ErrorHandler e6;
    EXPECT_TRUE(build.connect_ports(section, *port({0, 0}, 180, waveguide_spec()), *port({0, 0}, 0, waveguide_spec()),
                                    e6));
    EXPECT_TRUE(section.references.empty());

    // A straight route: one route component, its two ports and one straight.
    ErrorHandler e7;
    EXPECT_TRUE(build.build_route(top, straight_result(3, {0, 0}, {10 * um, 0}, 0), names, e7)) << e7.message;
    // Exactly one reference also shows that the two refused builds above added nothing to the same
    // component.
    ASSERT_EQ(top.references.size(), 1u);
    EXPECT_EQ(top.references[0]->component->name, "route_auto_3");
    EXPECT_EQ(top.references[0]->component->references.size(), 1u);
    EXPECT_EQ(top.references[0]->component->ports.size(), 2u);

    // Missing factories are reported before anything changes.
    RouteBuilder none;
    // With no routes at all the factories are still checked, the straight one first, so the S-bend
    // message appears only once a straight factory is set.
    std::vector<OpticalRouterResult> results;
    ErrorHandler e8, e9;
    none.build_routes(top, results, names, e8, true);
    EXPECT_EQ(e8.message, "Straight route section requires a straight factory.");
    none.straight_factory = build.straight_factory;
    none.build_routes(top, results, names, e9, true);
    EXPECT_EQ(e9.message, "S-bend route section requires an S-bend factory.");
}

TEST(RouteBuilder, IntroducesCollision) {
    ErrorHandler error;
    // Arguments are centre and size. The obstacle's lower edge is at y = 9 µm, the far shape ends
    // at 0.5 and the near one at 7.5. The near gap of 1.5 µm is therefore too small for a
    // clearance of 2 µm, though the shapes do not touch.
    const auto rect = [&](Point c, Point s) { return Rectangle(c, s, 0).to_polygon(settings, error); };
    const std::vector<Polygon> obstacle = {rect({0, 10 * um}, {10 * um, 2 * um})};
    const std::vector<Polygon> far = {rect({0, 0}, {10 * um, um})};
    const std::vector<Polygon> near = {rect({0, 7 * um}, {10 * um, um})};
    EXPECT_FALSE(introduces_collision({}, far, obstacle, um, settings));
    EXPECT_TRUE(introduces_collision({}, near, obstacle, 2 * um, settings));
    // The first argument is the route before the change, the second the route after it. The old
    // shape was clear of the obstacle, so the collision is new and is reported.
    EXPECT_TRUE(introduces_collision(far, near, obstacle, 2 * um, settings));
    // An overlap the route already had is forgiven.
    EXPECT_FALSE(introduces_collision(near, near, obstacle, 2 * um, settings));
    EXPECT_FALSE(introduces_collision(near, far, obstacle, 2 * um, settings));
    EXPECT_FALSE(introduces_collision({}, {}, obstacle, 2 * um, settings));
}
