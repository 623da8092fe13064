// Netlist keys, descriptions and the dangling-terminal report; netlist
// construction fed with extracted nets: port terminals, boundary terminals,
// declared nets and their errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "component/NetlistBuild.hpp"
#include "component/NetlistCache.hpp"
#include "component/PortConnectivitySummary.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Port.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

constexpr uint64_t B = boundary_instance;

InstanceTerminal plain(uint64_t instance, const std::string& name) { return {instance, name, {}, false}; }
// The port comes before the terminal name in the arguments, while the struct stores the name
// first.
InstanceTerminal of_port(uint64_t instance, const std::string& port, const std::string& name) {
    return {instance, name, port, true};
}

TEST(NetlistKeys, OrdersAndEquality) {
    // Instances are compared as numbers and come first: 2 goes before 10 although "z" sorts after
    // "a". The next two lines show the port name deciding next and the last number only on a tie.
    EXPECT_LT((InstancePort{2, "z", 1}), (InstancePort{10, "a", 1}));
    EXPECT_LT((InstancePort{2, "a", 1}), (InstancePort{2, "ab", 0}));
    EXPECT_LT((InstancePort{2, "a", 1}), (InstancePort{2, "a", 2}));
    // Plain before port terminals, the boundary after every instance.
    EXPECT_LT(plain(B, "A"), of_port(0, "P", "A"));
    EXPECT_LT(plain(3, "Z"), plain(B, "A"));
    EXPECT_LT(of_port(1, "P", "A"), of_port(1, "Q", "A"));
    // The port name of a plain terminal takes no part.
    EXPECT_EQ((InstanceTerminal{1, "T", "X", false}), plain(1, "T"));
    // Terminals that compare equal must also hash equal, or a hashed container would hold both
    // forms of the same terminal. The hash therefore has to skip the unused port name too.
    EXPECT_EQ(InstanceTerminalHash{}(InstanceTerminal{1, "T", "X", false}), InstanceTerminalHash{}(plain(1, "T")));
    EXPECT_FALSE(plain(1, "T") < (InstanceTerminal{1, "T", "X", false}));
    EXPECT_NE(of_port(1, "P", "T"), of_port(1, "Q", "T"));
}

TEST(NetlistKeys, PointHash) {
    constexpr uint64_t K = 0x517cc1b727220a95ull;
    EXPECT_EQ(PointKeyHash{}(Point{0, 0}), hash_combine(K, 0));
    // The order of the coordinates must enter the hash; otherwise points mirrored across the
    // diagonal would all collide.
    EXPECT_NE(PointKeyHash{}(Point{1, 2}), PointKeyHash{}(Point{2, 1}));
    EXPECT_NE(PointKeyHash{}(std::array<int64_t, 3>{1, 2, 3}), PointKeyHash{}(std::array<int64_t, 3>{3, 2, 1}));
}

TEST(NetlistKeys, WiredPortTerminals) {
    InstancePortNameSet wired;
    // The set is only added to, so its contents build up over the calls. A net that stays within
    // one port wires nothing.
    collect_wired_port_terminals({of_port(3, "P", "a"), of_port(3, "P", "b")}, wired);
    EXPECT_TRUE(wired.empty());
    // Two ports of the same instance, with no other member in the net, do not count as wired
    // either.
    collect_wired_port_terminals({of_port(3, "P", "a"), of_port(3, "Q", "b")}, wired);
    EXPECT_TRUE(wired.empty());
    // The plain terminal makes the difference: with it in the net, port P counts as wired even
    // though T belongs to the same instance.
    collect_wired_port_terminals({of_port(3, "P", "a"), of_port(3, "P", "b"), plain(3, "T")}, wired);
    EXPECT_EQ(wired, (InstancePortNameSet{{3, "P"}}));
    // A net between port terminals of two instances wires the ports on both sides. In the next
    // call, the boundary terminal is enough to wire R.
    collect_wired_port_terminals({of_port(1, "P", "a"), of_port(2, "Q", "a")}, wired);
    collect_wired_port_terminals({of_port(4, "R", "a"), plain(B, "OUT")}, wired);
    EXPECT_EQ(wired, (InstancePortNameSet{{1, "P"}, {2, "Q"}, {3, "P"}, {4, "R"}}));
}

TEST(NetlistKeys, Diagnostics) {
    PortConnectivitySummary summary;
    ErrorHandler source, destination;
    source.warning("A");
    source.warning("B");
    // Warnings of a source without errors move into the summary as messages that cannot be
    // suppressed, and the destination's own warnings stay empty.
    EXPECT_TRUE(collect_diagnostics(source, summary, destination));
    ASSERT_EQ(summary.messages.size(), 2u);
    EXPECT_EQ(summary.messages[1].text, "B");
    EXPECT_FALSE(summary.messages[0].suppressible);
    EXPECT_TRUE(destination.warnings.empty());
    ErrorHandler failed;
    failed.error("M");
    // The destination already holds an error. The failed source must neither replace it with "M"
    // nor add to the two messages collected before.
    destination.error("first");
    EXPECT_FALSE(collect_diagnostics(failed, summary, destination));
    EXPECT_EQ(destination.message, "first");
    EXPECT_EQ(summary.messages.size(), 2u);
}

// Instances 0 and 1 place "X", instance 2 places "Y".
Netlist three_instances() {
    auto x = std::make_shared<Component>("X", nullptr);
    auto y = std::make_shared<Component>("Y", nullptr);
    Netlist netlist;
    netlist.instances.emplace_back(x);
    netlist.instances.emplace_back(x);
    netlist.instances.emplace_back(y);
    return netlist;
}

std::vector<std::string> dangling(const Netlist& netlist) {
    // Uses a fresh handler, because the report adds nothing to one that has already failed.
    ErrorHandler error;
    netlist.report_dangling_terminals(error);
    return error.warnings;
}

TEST(DanglingTerminals, Reports) {
    Netlist netlist = three_instances();
    netlist.nets = {{plain(2, "VDD")}};
    EXPECT_EQ(dangling(netlist), std::vector<std::string>{
                                     "Terminal 'VDD' from reference to 'Y' is dangling: it forms a net with no other "
                                     "terminal."});
    // Several dangling terminals share one message, listed in key order and not in net order:
    // instance 0, instance 1, then the boundary. The lone port terminal "core" is left out.
    netlist.nets = {{plain(B, "OUT")}, {plain(1, "A")}, {plain(0, "B")}, {of_port(0, "P", "core")}};
    EXPECT_EQ(dangling(netlist),
              std::vector<std::string>{"These terminals are dangling, each forming a net with no other terminal: 'B' "
                                       "from reference to 'X', 'A' from reference to 'X', 'OUT' from the component "
                                       "boundary."});
}

TEST(DanglingTerminals, JoinedTerminalsAreNot) {
    Netlist netlist = three_instances();
    // Four nets of one member each, and each is excused for a different reason: a declared net, a
    // key of the terminal table, a value of that table, and being a port terminal.
    netlist.nets = {{plain(0, "A")}, {plain(1, "A")}, {plain(B, "OUT")}, {of_port(2, "P", "core")}};
    netlist.virtual_nets = {{plain(0, "A"), plain(2, "Z")}};  // joined by a declared net
    netlist.terminals.emplace(plain(1, "A"), "EXPOSED");      // a key of the table
    netlist.terminals.emplace(plain(2, "Z"), "OUT");          // OUT is a value of it
    EXPECT_TRUE(dangling(netlist).empty());
    ErrorHandler failed;
    failed.error("earlier");
    // LOOSE would be reported on its own, so the empty warning list below shows that the earlier
    // error stopped the report.
    netlist.nets.push_back({plain(2, "LOOSE")});
    netlist.report_dangling_terminals(failed);
    EXPECT_TRUE(failed.warnings.empty());
}

TEST(Descriptions, PortsAndTerminals) {
    auto x = std::make_shared<Component>("X", nullptr);
    auto spec = std::make_shared<PortSpec>();
    spec->path_profiles.emplace("core", PathProfile{50000, 0, {1, 0}});
    x->set_port(std::make_shared<Port>(Point{150000, 0}, 0.0, 0, spec, false, false, 100), "P");
    Netlist netlist;
    // The origin adds to the port's centre: 100000 + 150000 = 250000, and 0 - 250000 = -250000. At
    // 100000 units to one printed unit this gives (2.5, -2.5).
    netlist.instances.emplace_back(x, Point{100000, -250000});
    std::ostringstream out;
    describe_instance_port(out, netlist, {0, "P", 1}, Settings{});
    out << '|';
    // A port the component does not have is described without a position, as there is no centre to
    // take one from.
    describe_instance_port(out, netlist, {0, "missing", 1}, Settings{});
    out << '|';
    describe_instance_terminal(out, netlist, of_port(0, "P", "core"));
    out << '|';
    // The netlist has a single instance, so index 7 has no reference to name and the description
    // falls back to the bare terminal name.
    describe_instance_terminal(out, netlist, plain(7, "T"));
    EXPECT_EQ(out.str(),
              "'P' at (2.5, -2.5) from reference to 'X'|'missing' from reference to 'X'|'core' of port 'P' from "
              "reference to 'X'|'T'");

    Component top("top", nullptr);
    // Extraction terminals count the references of the component, not the instances of a netlist.
    // Here too an index past the end, 5, gives the bare name.
    top.references.push_back(std::make_shared<Reference>(x));
    std::ostringstream text;
    describe_extraction_terminal(text, top, {B, "T", 0, ""});
    text << '|';
    describe_extraction_terminal(text, top, {0, "core", 0, "P"});
    text << '|';
    describe_extraction_terminal(text, top, {5, "T", 0, ""});
    EXPECT_EQ(text.str(), "'T' from component 'top'|'core' of port 'P' from reference to 'X'|'T'");
}

TEST(NetlistInstances, ReferencesWithoutComponentGiveNone) {
    auto cell = std::make_shared<Component>("cell", nullptr);
    Component top("top", nullptr);
    // The 2 by 3 repetition expands to six instances, numbered 0 to 5. The far corner is one step
    // of 100 in x and two of 1000 in y, at (100, 2000).
    auto array = std::make_shared<Reference>(cell, Point{0, 0}, 0, 1, false, Repetition{2, 3, {100, 1000}});
    auto last = std::make_shared<Reference>(cell, Point{-500, 0});
    top.references = {array, std::make_shared<Reference>(), nullptr, last};
    // The reference without a component and the null one take no number, so "last" becomes
    // instance 6. Repetition index 5 of the array becomes instance 0 + 5.
    top.virtual_nets = {{{last, "T", 0, ""}, {array, "T", 5, ""}}};
    ErrorHandler error;
    const Netlist netlist = get_netlist(top, error, true, true, {}, nullptr, Settings{});
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(netlist.instances.size(), 7u);
    EXPECT_EQ(netlist.instances[5].origin, (Point{100, 2000}));
    EXPECT_EQ(netlist.instances[6].origin, (Point{-500, 0}));
    // Expanded instances must not carry the array's repetition, or each of them would stand for
    // six placements again.
    for (const Reference& instance : netlist.instances) EXPECT_EQ(instance.repetition.size(), 1u);
    EXPECT_EQ(netlist.virtual_nets, (std::vector<InstanceNet>{{plain(6, "T"), plain(5, "T")}}));
}

// --- Netlists fed with extracted nets

std::shared_ptr<Terminal> pad(int64_t x, int64_t y, const Layer& layer = {1, 0}) {
    // The rectangle is given by its centre, so the offset of 50 makes (x, y) the lower left corner
    // of a 100 by 100 pad.
    return std::make_shared<Terminal>(layer, std::make_shared<Rectangle>(Point{x + 50, y + 50}, Point{100, 100}, 0.0));
}

// "cell" has ports P0 (0, 0) and P1 (1000, 0) with profile terminal "core",
// and terminals T at (200, 0) and U at (400, 0). "top" places it at x = 0
// (reference 0, facing reference 1 at x = 1000).
struct Fed {
    std::shared_ptr<Component> cell = std::make_shared<Component>("cell", std::make_shared<Technology>());
    std::shared_ptr<Component> top = std::make_shared<Component>("top", std::make_shared<Technology>());
    Fed() {
        auto spec = std::make_shared<PortSpec>();
        spec->width = 1000;
        spec->path_profiles.emplace("core", PathProfile{500, 0, {1, 0}});
        cell->set_port(std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100), "P0");
        cell->set_port(std::make_shared<Port>(Point{1000, 0}, 180.0, 0, spec, false, false, 100), "P1");
        cell->terminals["T"] = pad(200, 0);
        cell->terminals["U"] = pad(400, 0);
        top->references.push_back(std::make_shared<Reference>(cell));
        // Shifting by 1000 puts this reference's P0 exactly on reference 0's P1. Their angles are
        // 0 and 180, so the two ports face each other and connect.
        top->references.push_back(std::make_shared<Reference>(cell, Point{1000, 0}));
    }

    Netlist build(ExtractionResult result, ErrorHandler& error, bool restrict_layers = false) {
        // Tests change the terminals and nets of their components between builds, so each build
        // starts without the entries of an earlier one.
        clear_netlist_caches();
        // The callback takes the nets from here in place of a real extraction. It hands on shared
        // ownership, so the netlist code may keep the result after the call.
        auto shared = std::make_shared<const ExtractionResult>(std::move(result));
        return get_netlist(
            *top, error, true, true,
            [&](NetlistExtraction& out, ErrorHandler&) {
                out.result = shared;
                // Layer (1, 0) is the default layer of pad and of the "core" profile; a terminal
                // on another layer lies off the conductors.
                out.conductive = {{1, 0}};
                out.restrict_to_conductive = restrict_layers;
                return true;
            },
            nullptr, Settings{});
    }
};

TEST(NetlistNets, PortTerminalsLeaveNetsOfConnectedPorts) {
    Fed fed;
    ErrorHandler error;
    // Reference 0's P1 meets reference 1's P0; reference 0's P0 is open.
    const Netlist netlist = fed.build({{{{0, "core", 0, "P1"}, {0, "core", 0, "P0"}, {1, "T", 0, ""}},
                                        {{0, "missing", 3, ""}}},
                                       {},
                                       {}},
                                      error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The second net names repetition 3 of a reference that is placed once. Its only member has no
    // instance, so the net itself disappears.
    ASSERT_EQ(netlist.nets.size(), 1u);  // the member of a missing instance goes
    // The member on P1 of instance 0 is dropped, because that port is already joined to its
    // neighbour. P0 is open, so its terminal stays in the net.
    EXPECT_EQ(netlist.nets[0], (InstanceNet{of_port(0, "P0", "core"), plain(1, "T")}));
    // P0 of instance 0 is wired through its terminal, so it is not reported;
    // the open P1 of instance 1 is.
    bool reported = false;
    // The open port is at 1000 from the reference plus 1000 within the cell. At 100000 units to
    // one printed unit, 2000 is shown as 0.02.
    for (const auto& warning : error.warnings) {
        EXPECT_EQ(warning.find("'P0' at (0, 0)"), std::string::npos) << warning;
        reported = reported || warning == "Port 'P1' at (0.02, 0) from reference to 'cell' is not connected and "
                                          "will be ignored.";
    }
    EXPECT_TRUE(reported);
}

TEST(NetlistNets, BoundaryTerminalsMapByGeometryFirst) {
    Fed fed;
    // Reference 1 starts at 1000 and U at 400 within it, so the pad at 1400 covers U exactly.
    fed.top->terminals["OUT"] = pad(1400, 0);  // lies on reference 1's U
    fed.top->terminals["SIDE"] = pad(5000, 0);
    ErrorHandler error;
    const Netlist netlist = fed.build(
        {{{{1, "T", 0, ""}, {1, "U", 0, ""}, {B, "OUT", 0, ""}}, {{B, "SIDE", 0, ""}}}, {}, {}}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(netlist.nets.size(), 2u);
    EXPECT_EQ(netlist.nets[0], (InstanceNet{plain(1, "T"), plain(1, "U"), plain(B, "OUT")}));
    ASSERT_EQ(netlist.terminals.size(), 1u);
    // T comes first in the same net, but OUT maps to U, because the position is tried before net
    // membership.
    EXPECT_EQ(netlist.terminals.at(plain(1, "U")), "OUT");
    // SIDE is alone in its net: no geometry warning, but it dangles.
    for (const auto& warning : error.warnings) EXPECT_EQ(warning.find("does not match"), std::string::npos);
    // The dangling report is the last warning of the build, hence back().
    EXPECT_EQ(error.warnings.back(),
              "Terminal 'SIDE' from the component boundary is dangling: it forms a net with no other terminal.");
}

TEST(NetlistNets, BoundaryTerminalOffTheConductorsIsSkippedWhenRestricted) {
    Fed fed;
    // The pad is on layer (2, 0), which the fed extraction does not list as conductive, and it is
    // far from every reference. Its centre (5050, 50) appears as (0.0505, 0.0005) in the message.
    fed.top->terminals["M2"] = pad(5000, 0, {2, 0});
    for (bool restricted : {false, true}) {
        ErrorHandler error;
        fed.build({}, error, restricted);
        bool warned = false;
        for (const auto& warning : error.warnings)
            warned = warned || warning == "Terminal 'M2' at (0.0505, 0.0005) from component 'top' does not match any "
                                          "reference terminals and will be ignored.";
        // The warning must appear exactly when the restriction is off; with it on, the terminal is
        // passed over in silence.
        EXPECT_EQ(warned, !restricted) << ::testing::PrintToString(error.warnings);
    }
}

TEST(NetlistNets, InvalidOrdinalEndsTheCall) {
    Fed fed;
    ErrorHandler error;
    // The second net names reference 2, but only 0 and 1 exist. Nets are taken in order, so the
    // first is kept, the second raises the error and the third, though valid, is never added.
    const Netlist netlist = fed.build({{{{1, "T", 0, ""}}, {{2, "T", 0, ""}}, {{0, "T", 0, ""}}}, {}, {}}, error);
    EXPECT_EQ(error.message, "Cached connectivity contains an invalid root reference ordinal.");
    EXPECT_EQ(netlist.nets.size(), 1u);
    EXPECT_EQ(netlist.instances.size(), 2u);
}

TEST(NetlistNets, FailedExtractionLeavesInstancesOnly) {
    Fed fed;
    ErrorHandler error;
    // Calls get_netlist directly, since the callback in Fed::build always succeeds. The instances
    // do not depend on the extraction, so they remain after it fails.
    const Netlist netlist = get_netlist(
        *fed.top, error, true, true,
        [](NetlistExtraction&, ErrorHandler& e) {
            e.error("no extraction");
            return false;
        },
        nullptr, Settings{});
    EXPECT_EQ(error.message, "no extraction");
    EXPECT_EQ(netlist.instances.size(), 2u);
    EXPECT_TRUE(netlist.connections.empty());
}

TEST(NetlistNets, DeclaredNetErrorsDropOnlyTheirNet) {
    Fed fed;
    // Places the same cell but is not in the list of references of "top". Membership goes by the
    // reference object, not by the component it places.
    auto outsider = std::make_shared<Reference>(fed.cell);
    const auto& a = fed.top->references[0];
    // The first two nets are wrong in different ways and the third is valid. A null reference
    // stands for the component boundary, which has no repetitions, so index 1 is refused there and
    // index 0 accepted.
    fed.top->virtual_nets = {
        {{a, "T", 0, ""}, {outsider, "T", 0, ""}},
        {{nullptr, "OUT", 1, ""}, {a, "U", 0, ""}},
        {{a, "core", 0, "P0"}, {nullptr, "OUT", 0, ""}},
    };
    for (size_t first : {0, 1}) {
        ErrorHandler error;
        auto nets = fed.top->virtual_nets;
        // Rotating by one puts the boundary error ahead of the outsider's. In both orders two nets
        // fail, and the message kept is that of the one met first.
        std::rotate(fed.top->virtual_nets.begin(), fed.top->virtual_nets.begin() + first, fed.top->virtual_nets.end());
        const Netlist netlist = fed.build({}, error);
        EXPECT_EQ(error.message, first == 0 ? "A net references a Reference that is not present in component 'top'."
                                            : "A component boundary terminal cannot have a repetition index.");
        // The valid net follows at least one faulty net in both orders, so an error must not end
        // the loop over declared nets.
        ASSERT_EQ(netlist.virtual_nets.size(), 1u);
        EXPECT_EQ(netlist.virtual_nets[0], (InstanceNet{of_port(0, "P0", "core"), plain(B, "OUT")}));
        // Puts the declared order back, so that each rotation counts from the same start.
        fed.top->virtual_nets = nets;
    }
}

}  // namespace
