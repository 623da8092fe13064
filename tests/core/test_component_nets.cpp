// Declared connections and nets: instance numbering, adding, listing and
// removing by reference or instance, resolution with its warnings, member
// terminals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

std::shared_ptr<Component> component(const std::string& name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

// The profile "a" is 1000 wide on layer 1/0, and MemberTerminalsInTheParentFrame later asks for it
// by that name. Varying only the number of modes gives ports that differ in nothing else, so a
// refused connection between P0 and P1 can be put down to the mode count.
std::shared_ptr<Port> port(uint32_t modes) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = 1000;
    spec->num_modes = modes;
    spec->path_profiles.emplace("a", PathProfile{1000, 0, {1, 0}});
    return std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100);
}

// top places A (2 x 1 array of MMI), a reference without a component, then
// B (one MMI). MMI has ports P0 (1 mode), P1 (2 modes) and the 3D port F.
struct Placed {
    // mmi must be declared before a and b: members are initialized in declaration order, and the
    // initializers of both references read it.
    std::shared_ptr<Component> mmi = component("MMI"), top = component("top");
    std::shared_ptr<Reference> a = std::make_shared<Reference>(mmi, Point{0, 0}, 0, 1, false,
                                                               Repetition{2, 1, {10000, 0}});
    // Standing between a and b, this reference would shift b to number 3 if it were counted. With
    // it skipped, a takes instances 0 and 1 and b takes 2.
    std::shared_ptr<Reference> none = std::make_shared<Reference>();
    std::shared_ptr<Reference> b = std::make_shared<Reference>(mmi, Point{0, 50000});
    Placed() {
        mmi->set_port(port(1), "P0");
        mmi->set_port(port(2), "P1");
        mmi->set_port3d(std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{1, 0, 0},
                                                 std::make_shared<GaussianMode>(250000), Settings{}),
                        "F");
        mmi->add_terminal(std::make_shared<Terminal>(Layer{1, 0}, std::make_shared<Rectangle>(
                                                                      Point{0, 0}, Point{100, 100}, 0.0)),
                          "T", false, {1, 0});
        top->references = {a, none, b};
    }
};

using Ends = std::vector<std::pair<Component::InstanceEnd, Component::InstanceEnd>>;

}  // namespace

// The listing functions and InstanceNumbering must agree on the numbers, since connections and
// nets are addressed by them.
TEST(VirtualConnections, InstanceNumberingSkipsReferencesWithoutComponent) {
    Placed p;
    InstanceMap map;
    InstanceList list;
    p.top->get_instance_maps(map, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (InstanceKey{p.a, 0}));
    EXPECT_EQ(list[1], (InstanceKey{p.a, 1}));
    EXPECT_EQ(list[2], (InstanceKey{p.b, 0}));
    EXPECT_EQ(map.at({p.a, 1}), 1u);
    EXPECT_EQ(map.at({p.b, 0}), 2u);

    // The same reference stored twice keeps the numbers of its first place.
    p.top->references.push_back(p.a);
    // The list of references is now a, none, b, a, which gives numbers 0 and 1, then 2, then 3 and
    // 4. Looking up a's repetition 1 yields its first number, 1, while number 4 still leads back
    // to the same reference and repetition.
    InstanceNumbering numbering(*p.top);
    EXPECT_EQ(numbering.size(), 5u);
    EXPECT_EQ(numbering.find(p.a.get(), 1), 1u);
    EXPECT_EQ(numbering.at(4), (InstanceKey{p.a, 1}));
    // Numbers run from 0 to 4, so 5 is past the end. Reference b has a single repetition, so its
    // index 1 has no number either.
    EXPECT_FALSE(numbering.at(5));
    EXPECT_FALSE(numbering.find(p.b.get(), 1));
}

TEST(VirtualConnections, AddListAndRemoveByInstance) {
    Placed p;
    ErrorHandler error;
    // Valid numbers are 0 to 2. One number out of range refuses the whole connection: the call
    // returns false, adds one warning and stores nothing.
    EXPECT_FALSE(p.top->add_virtual_connection_by_instance(0, "P0", 5, "P0", error));
    EXPECT_EQ(error.warnings,
              (std::vector<std::string>{
                  "Virtual connection between instances 0 and 5 is invalid for component with 3 valid instances."}));
    EXPECT_TRUE(p.top->virtual_connections.empty());

    // Number 1 is stored as reference a with repetition index 1 and number 2 as reference b, so
    // what is kept is the reference and not the number.
    EXPECT_TRUE(p.top->add_virtual_connection_by_instance(1, "P0", 2, "P1", error));
    const auto& added = p.top->virtual_connections.at(0);
    EXPECT_EQ(added.first.reference, p.a);
    EXPECT_EQ(added.first.repetition_index, 1u);
    EXPECT_EQ(added.second.reference, p.b);
    // A stale end (a reference not placed here) is left out of the listing.
    auto stale = std::make_shared<Reference>(p.mmi);
    p.top->add_virtual_connection({stale, "P0", 0}, {p.b, "P0", 0});
    EXPECT_EQ(p.top->virtual_connections_by_instance(), (Ends{{{1, "P0"}, {2, "P1"}}}));

    // The first call fails because 3 is past the last instance, the second because no stored
    // connection ends at P0 of instance 0. The third matches the second end of the 1 to 2
    // connection, as either end may be named. The connection with the stale end is what remains.
    EXPECT_FALSE(p.top->remove_virtual_connection_by_instance(3, "P0"));
    EXPECT_FALSE(p.top->remove_virtual_connection_by_instance(0, "P0"));
    EXPECT_TRUE(p.top->remove_virtual_connection_by_instance(2, "P1"));
    EXPECT_EQ(p.top->virtual_connections.size(), 1u);
    EXPECT_EQ(error.warnings.size(), 1u);
}

TEST(VirtualConnections, RemovingAnEndRemovesEveryConnectionWithIt) {
    Placed p;
    // b0 is the first end of the first connection below and the second end of the third. The
    // second connection uses port P1 of the same instance, so it has to survive.
    ReferencePort b0{p.b, "P0", 0};
    p.top->add_virtual_connection(b0, {p.a, "P0", 0});
    p.top->add_virtual_connection({p.a, "P0", 1}, {p.b, "P1", 0});
    p.top->add_virtual_connection({p.a, "P1", 1}, b0);
    p.top->add_virtual_connection({p.a, "P1", 0}, {p.a, "P0", 0});
    // Equal content is not the same reference.
    EXPECT_FALSE(p.top->remove_virtual_connection({std::make_shared<Reference>(*p.b), "P0", 0}));
    EXPECT_TRUE(p.top->remove_virtual_connection(b0));
    EXPECT_FALSE(p.top->remove_virtual_connection(b0));
    ASSERT_EQ(p.top->virtual_connections.size(), 2u);
    // The survivors are the second and fourth connections in their stored order, which is why the
    // first ends read P0 and then P1.
    EXPECT_EQ(p.top->virtual_connections[0].first.port_name, "P0");
    EXPECT_EQ(p.top->virtual_connections[1].first.port_name, "P1");
}

TEST(VirtualConnections, ResolutionAndWarnings) {
    Placed p;
    // Neither reference is added to top, so both are unknown to its numbering although their
    // component is the one that top places.
    auto stale = std::make_shared<Reference>(p.mmi);
    auto stale_array = std::make_shared<Reference>(p.mmi, Point{0, 0}, 0, 1, false, Repetition{2, 1, {100, 0}});
    struct Case {
        VirtualConnection connection;
        bool resolves;
        std::string warning;
    };
    const std::vector<Case> cases{
        {{{p.a, "P0", 1}, {p.b, "P0", 0}}, true, ""},
        // A 3D port resolves with its mode's count.
        {{{p.a, "F", 0}, {p.b, "P0", 0}}, true, ""},
        {{{stale, "P0", 0}, {p.b, "P0", 0}}, false,
         "Virtual connection to reference to 'MMI' ignored (invalid reference)."},
        {{{stale_array, "P0", 1}, {p.b, "P0", 0}}, false,
         "Virtual connection to reference #1 to 'MMI' ignored (invalid reference)."},
        {{{nullptr, "P0", 0}, {p.b, "P0", 0}}, false,
         "Virtual connection to reference to '' ignored (invalid reference)."},
        // Only the first failing end is reported.
        {{{p.a, "nope", 1}, {stale, "P0", 0}}, false,
         "Virtual connection to reference #1 to 'MMI' at port 'nope' ignored (port not found)."},
        {{{p.a, "P0", 0}, {p.b, "P1", 0}}, false,
         "Virtual connection between reference #0 to 'MMI' at port 'P0' and reference to 'MMI' at port 'P1' "
         "ignored (ports with different numbers of modes)."},
    };
    // Both lookups are built once, before the loop. The loop appends connections but no
    // references, so the instance numbers stay valid throughout.
    InstanceNumbering numbering(*p.top);
    InstanceMap map;
    InstanceList list;
    p.top->get_instance_maps(map, list);
    for (const auto& k : cases) {
        // Fresh handlers in each round keep the warnings of one case out of the next, and two of
        // them allow the overloads to be compared message by message.
        ErrorHandler by_numbering, by_map;
        InstancePort first, second;
        EXPECT_EQ(resolve_connection(k.connection, numbering, first, second, true, by_numbering), k.resolves);
        EXPECT_EQ(resolve_connection(k.connection, map, first, second, true, by_map), k.resolves);
        EXPECT_EQ(by_numbering.warnings, by_map.warnings);
        auto expected = k.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.warning};
        EXPECT_EQ(by_numbering.warnings, expected);
        if (k.resolves) EXPECT_EQ(first.num_modes, second.num_modes);
        // Each case is also stored in top, whether it resolves or not, as input for the
        // invalid_virtual_connections check after the loop.
        p.top->virtual_connections.push_back(k.connection);
    }
    InstancePort first, second;
    ErrorHandler quiet;
    ASSERT_TRUE(resolve_connection(cases[0].connection, numbering, first, second, false, quiet));
    EXPECT_EQ(first.instance, 1u);
    EXPECT_EQ(second.instance, 2u);
    EXPECT_EQ(first.port_name, "P0");

    auto invalid = p.top->invalid_virtual_connections();
    // Of the seven stored cases the first two resolve, which leaves five in table order: the stale
    // reference comes first and the pair with different mode counts last.
    ASSERT_EQ(invalid.size(), 5u);
    EXPECT_EQ(invalid[0].first.reference, stale);
    EXPECT_EQ(invalid[4].second.port_name, "P1");
}

TEST(VirtualConnections, LargestArrayNumberedWithoutListing) {
    constexpr uint32_t n = std::numeric_limits<uint32_t>::max();
    Placed p;
    p.a->repetition = {n, n, {1, 1}};
    // The product must be widened before multiplying, as in 32 bits it would wrap to 1. In 64 bits
    // n * n is 18446744065119617025, which still fits, so a takes the numbers 0 to n * n - 1 and b
    // takes n * n itself.
    const uint64_t last = uint64_t{n} * n - 1;
    ErrorHandler error;
    EXPECT_TRUE(p.top->add_virtual_connection_by_instance(last, "P0", last + 1, "P0", error));
    EXPECT_EQ(p.top->virtual_connections[0].first.repetition_index, last);
    EXPECT_EQ(p.top->virtual_connections[0].second.reference, p.b);
    EXPECT_EQ(p.top->virtual_connections_by_instance(), (Ends{{{last, "P0"}, {last + 1, "P0"}}}));
    EXPECT_TRUE(p.top->invalid_virtual_connections().empty());
    InstanceMap map;
    InstanceList list;
    // Adding and listing connections has to compute numbers from the array size, whereas the maps
    // need one entry for each instance and cannot be allocated at this size.
    EXPECT_THROW(p.top->get_instance_maps(map, list), std::bad_alloc);
}

TEST(VirtualNets, RemovingNetsAndMembers) {
    Placed p;
    const VirtualNetMember gnd{nullptr, "GND", 0, ""};
    const VirtualNetMember a0{p.a, "T", 0, ""}, a1{p.a, "T", 1, ""}, b{p.b, "T", 0, ""};
    // Differs from a0 in the last field alone, so a comparison that left out that field would
    // confuse the two.
    const VirtualNetMember a0_port{p.a, "T", 0, "P0"};
    using Nets = std::vector<std::vector<VirtualNetMember>>;
    auto sizes = [&] {
        std::vector<size_t> result;
        for (const auto& net : p.top->virtual_nets) result.push_back(net.size());
        return result;
    };

    // gnd is in the first two nets, and both go as a whole. The third, with a0 and b, is left,
    // hence the single size of 2.
    p.top->virtual_nets = Nets{{gnd, a0}, {b, a1, gnd}, {a0, b}};
    EXPECT_TRUE(p.top->remove_virtual_net(gnd));
    EXPECT_EQ(sizes(), (std::vector<size_t>{2}));
    EXPECT_FALSE(p.top->remove_virtual_net(gnd));
    // Identity, not equal content; a port terminal is another member.
    EXPECT_FALSE(p.top->remove_virtual_net({std::make_shared<Reference>(*p.a), "T", 0, ""}));
    EXPECT_FALSE(p.top->remove_virtual_net(a0_port));

    // Detaching: a two-member net goes, a three-member net keeps two.
    p.top->virtual_nets = Nets{{a0, b}, {gnd, a1, a0}, {a1, b}};
    // The first net would be left with b alone and is dropped, the second keeps gnd and a1, and
    // the third never held a0. The order of the remaining members is kept, so a1 is at position 1
    // of the first net.
    EXPECT_TRUE(p.top->remove_virtual_net_member(a0));
    EXPECT_EQ(sizes(), (std::vector<size_t>{2, 2}));
    EXPECT_EQ(p.top->virtual_nets[0][1].repetition_index, 1u);
    // A short stored net is dropped, though the member was not in it.
    p.top->virtual_nets.push_back({gnd});
    // The return value tells whether the member was found, not whether the nets changed: it is
    // false here even though the net with one member disappears.
    EXPECT_FALSE(p.top->remove_virtual_net_member(a0_port));
    EXPECT_EQ(sizes(), (std::vector<size_t>{2, 2}));

    EXPECT_FALSE(p.top->remove_virtual_net_by_instance(3, "T", ""));
    // Instance 1 is a1, which is in both remaining nets, so this one call empties the list.
    EXPECT_TRUE(p.top->remove_virtual_net_by_instance(1, "T", ""));
    EXPECT_TRUE(p.top->virtual_nets.empty());
}

TEST(VirtualNets, MemberTerminalsInTheParentFrame) {
    Placed p;
    Reference turned(p.mmi, {5000, 0}, 90, 1, false, {1, 2, {0, 3000}});
    Settings settings;
    ErrorHandler error;
    // Instance 1 is shifted by (0, 3000) in the parent's frame. The port lies at the component's
    // origin, so its terminal lands at (5000, 0) + (0, 3000) = (5000, 3000).
    auto terminal = net_member_terminal(turned, "P0", "a", 1, settings, error);
    ASSERT_TRUE(terminal);
    auto rectangle = std::dynamic_pointer_cast<Rectangle>(terminal->structure);
    ASSERT_TRUE(rectangle);
    // The profile's zero-width segment across the port, turned with it.
    EXPECT_EQ(rectangle->center(), (Point{5000, 3000}));
    // The size is given before rotation: 0 along the port's direction and the profile's 1000
    // across it, with the 90 degrees held separately.
    EXPECT_EQ(rectangle->size(), (Point{0, 1000}));
    EXPECT_EQ(rectangle->rotation(), 90.0);
    EXPECT_EQ(terminal->routing_layer, (Layer{1, 0}));

    EXPECT_FALSE(net_member_terminal(turned, "F", "a", 0, settings, error));   // 3D ports have no terminals
    EXPECT_FALSE(net_member_terminal(turned, "P0", "b", 0, settings, error));  // no such profile
    EXPECT_FALSE(net_member_terminal(turned, "P0", "a", 2, settings, error));  // past the array
    EXPECT_TRUE(net_member_terminal(turned, "", "T", 1, settings, error));
    EXPECT_FALSE(net_member_terminal(Reference(), "", "T", 0, settings, error));
    // A lookup that finds nothing is reported by the empty result alone; none of the failed calls
    // above sets an error.
    EXPECT_TRUE(error.ok());
}
