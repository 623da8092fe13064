// Lumped models in the core: S parameters through the port map and the
// stacking of the stamps of a component's references onto its nets.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "circuit/LumpedModel.hpp"
#include "circuit/NetlistMnaAssembly.hpp"
#include "circuit/SMatrix.hpp"
#include "component/Component.hpp"
#include "component/Netlist.hpp"
#include "component/Reference.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Port.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"

using namespace zelk;

namespace {

using Stamp = TerminalMatrix<MNAMatrixTag>;
using cd = std::complex<double>;

// A conductance between two terminals at every frequency.
std::shared_ptr<Stamp> conductance(const std::vector<double>& frequencies, double g, const std::string& a = "a",
                                   const std::string& b = "b") {
    // The nodal matrix of one resistor: g on the diagonal and -g off it. Each row sums to zero, so
    // equal voltages on both terminals drive no current.
    auto stamp = std::make_shared<Stamp>();
    stamp->frequencies = frequencies;
    // The names are enough for looking up a port's terminals, so the pointers stay null; a test
    // that checks terminal identity puts real ones in.
    stamp->terminals.emplace(a, nullptr);
    stamp->terminals.emplace(b, nullptr);
    const size_t n = frequencies.size();
    stamp->elements[{a, a}].assign(n, g);
    stamp->elements[{b, b}].assign(n, g);
    stamp->elements[{a, b}].assign(n, -g);
    stamp->elements[{b, a}].assign(n, -g);
    return stamp;
}

// Hands out a fixed stamp (or none, or an error) and counts the requests.
struct FixedLumpedModel : LumpedModel {
    // Handed out as the same shared object on each request, so references to one cell share it.
    // Null stands for a model that gives nothing back.
    std::shared_ptr<Stamp> stamp;
    // Empty means success. Otherwise the text is reported while the stamp is still returned, so a
    // caller that looked only at the pointer would miss the failure.
    std::string failure;
    // Mutable because mna_matrix is const. The count shows whether, and how often, the stamp was
    // asked for.
    mutable int calls = 0;
    std::shared_ptr<Stamp> mna_matrix(const Component&, const std::vector<double>&, bool, ModelKwargs,
                                      ErrorHandler& error) const override {
        ++calls;
        if (!failure.empty()) error.error(failure);
        return stamp;
    }
    // Storage plays no part in these tests, so the read and write overrides only return false or
    // null.
    bool write_qlf_body(std::ostream&, QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_qlf_body(QlfStream&, ErrorHandler&) const override { return nullptr; }
    bool write_json_body(nlohmann::json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_json_body(const nlohmann::json&, Store&, ErrorHandler&) const override {
        return nullptr;
    }
};

// A model that is not a LumpedModel and so has no stamp to offer; the assembly has to refuse a
// reference that uses it.
struct PlainModel : Model {
    std::shared_ptr<SMatrix> s_matrix(const Component&, const std::vector<double>&, bool, ModelKwargs,
                                      ErrorHandler&) const override {
        return nullptr;
    }
    bool write_qlf_body(std::ostream&, QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_qlf_body(QlfStream&, ErrorHandler&) const override { return nullptr; }
    bool write_json_body(nlohmann::json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_json_body(const nlohmann::json&, Store&, ErrorHandler&) const override {
        return nullptr;
    }
};

// The electrical_spec makes this an electrical port. The test that uses it compares the pointer,
// to see that the component's own port is passed on.
std::shared_ptr<Port> electrical_port() {
    auto spec = std::make_shared<PortSpec>();
    spec->electrical_spec = std::make_shared<ElectricalSpec>();
    return std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100);
}

std::shared_ptr<Terminal> pad() {
    return std::make_shared<Terminal>(Layer{1, 0}, std::make_shared<Rectangle>(Point{0, 0}, Point{10, 10}, 0.0));
}

// A component with terminals a and b, matching the default names of conductance. A null model
// leaves it without one, which the assembly treats differently from a model it cannot use.
std::shared_ptr<Component> cell(const std::string& name, std::shared_ptr<Model> model) {
    auto result = std::make_shared<Component>(name, nullptr);
    result->terminals["a"] = pad();
    result->terminals["b"] = pad();
    // The first flag covers optical sweeps and the second electrical ones, so the model is active
    // for both.
    if (model) result->set_model(std::move(model), "M", true, true);
    return result;
}

// Two points in the electrical range, so that results hold one value per frequency and not a
// single number.
const std::vector<double> sweep{1e9, 2e9};

}  // namespace

TEST(LumpedModel, NamesAndCallOrder) {
    FixedLumpedModel model;
    EXPECT_EQ(model.class_name(), "LumpedModel");
    EXPECT_TRUE(model.uses_port_map());  // also while the map is empty
    // The address of the model's own map is returned, so a caller sees later changes to it.
    EXPECT_EQ(model.lumped_port_map(), &model.port_map);
    Component component("c", nullptr);

    // No port map: refused before the stamp is asked for.
    ErrorHandler empty;
    // The stamp is set beforehand, so only the empty map can be the reason for the refusal. The
    // call count of 0 confirms the order of the checks.
    model.stamp = conductance(sweep, 0.02);
    EXPECT_EQ(model.s_matrix(component, sweep, false, nullptr, empty), nullptr);
    EXPECT_EQ(empty.message, "LumpedModel port_map is empty. Must specify terminal-to-port mapping.");
    EXPECT_EQ(model.calls, 0);

    // Signal terminal, reference terminal and complex impedance, here 50 ohm between a and b.
    model.port_map["P"] = {"a", "b", {50, 0}};
    // A null stamp without any reported error: s_matrix has to add its own message, or the caller
    // would get null with no reason.
    model.stamp = nullptr;
    ErrorHandler none;
    EXPECT_EQ(model.s_matrix(component, sweep, false, nullptr, none), nullptr);
    EXPECT_EQ(none.message, "LumpedModel::mna_matrix returned a null MNA matrix.");

    // The model's own error stands, even with a stamp in hand.
    model.stamp = conductance(sweep, 0.02);
    model.failure = "boom";
    ErrorHandler failed;
    EXPECT_EQ(model.s_matrix(component, sweep, false, nullptr, failed), nullptr);
    EXPECT_EQ(failed.message, "boom");

    // Conversion errors come through.
    model.failure.clear();
    // The stamp knows only a and b, so the lookup of c fails after the stamp was obtained.
    model.port_map["P"] = {"c", no_reference_terminal, {50, 0}};
    ErrorHandler unknown;
    EXPECT_EQ(model.s_matrix(component, sweep, false, nullptr, unknown), nullptr);
    EXPECT_EQ(unknown.message,
              "Port 'P' references signal terminal 'c' which does not exist in the MNA matrix. Available terminals: "
              "'a', 'b'");
}

TEST(LumpedModel, ConvertsThroughThePortMapAndSharesComponentPorts) {
    FixedLumpedModel model;
    // 25 ohm between the two ports, each referenced to ground at 50 ohm.
    model.stamp = conductance(sweep, 0.04);
    model.port_map["E0"] = {"a", no_reference_terminal, {50, 0}};
    model.port_map["E9"] = {"b", no_reference_terminal, {50, 0}};
    Component component("c", nullptr);
    auto port = electrical_port();
    // Only E0 exists on the component; E9 is known to the port map alone.
    component.ports["E0"] = port;

    ErrorHandler error;
    auto s = model.s_matrix(component, sweep, false, nullptr, error);
    ASSERT_TRUE(s) << error.message;
    EXPECT_EQ(s->frequencies, sweep);
    ASSERT_EQ(s->ports.size(), 2u);
    EXPECT_EQ(s->ports.at("E0"), port);  // the same object, not a copy
    // A mapped port without a counterpart on the component keeps its place in the result, with a
    // null pointer.
    EXPECT_EQ(s->ports.at("E9"), nullptr);
    // A series resistor R between two Z0 ports: S11 = R / (R + 2 Z0), S21 = 2 Z0 / (R + 2 Z0).
    for (size_t f = 0; f < sweep.size(); ++f) {
        // With R = 25 and Z0 = 50, S11 is 25 / 125 = 0.2 and S21 is 100 / 125 = 0.8. The
        // conductance is the same at both frequencies, and so are the results.
        EXPECT_NEAR(std::abs(s->elements.at({"E0@0", "E0@0"})[f] - cd(0.2, 0)), 0, 1e-12);
        EXPECT_NEAR(std::abs(s->elements.at({"E0@0", "E9@0"})[f] - cd(0.8, 0)), 0, 1e-12);
    }
    // One request covers the whole sweep, not one per frequency.
    EXPECT_EQ(model.calls, 1);
}

TEST(ComponentMnaAssembly, StacksReferenceStampsOnTheNets) {
    auto lumped = std::make_shared<FixedLumpedModel>();
    lumped->stamp = conductance(sweep, 0.01);
    auto res = cell("res", lumped);
    // Replaces the null pointers with the cell's real terminals, so the assembled matrix can be
    // checked for passing them on. The cell has to exist first.
    lumped->stamp->terminals = res->terminals;
    auto bare = cell("bare", nullptr);
    Component top("top", nullptr);
    top.terminals["in"] = pad();
    auto first = std::make_shared<Reference>(res);
    auto second = std::make_shared<Reference>(res, Point{100, 0});
    auto third = std::make_shared<Reference>(bare, Point{200, 0});
    top.references = {first, second, third};
    // A null reference stands for a node of the top component itself. The nets form a chain: in,
    // first, the middle node, second, out. The name out has no terminal on the component, and
    // third joins it without bringing a stamp.
    top.virtual_nets = {{{first, "b", 0, ""}, {second, "a", 0, ""}},
                        {{nullptr, "in", 0, ""}, {first, "a", 0, ""}},
                        {{nullptr, "out", 0, ""}, {second, "b", 0, ""}, {third, "a", 0, ""}}};

    ErrorHandler error;
    auto mna = assemble_component_mna(&top, sweep, false, nullptr, Settings{}, error);
    ASSERT_TRUE(mna) << error.message;
    // Both references share one cell, yet the stamp is requested once for each of them.
    EXPECT_EQ(lumped->calls, 2);
    // An inner node is named after a member of its net: reference index, separator, terminal. The
    // separator stands apart from the b because b is a hex digit and would be read as part of the
    // escape in a single literal.
    const std::string middle = std::string("0") + '\x1d' + "b";
    // The reference without a model adds no stamp, so its terminals are gone;
    // boundary nodes carry the component's own terminal (or none).
    std::vector<std::string> names;
    for (const auto& [name, terminal] : mna->terminals) names.push_back(name);
    // The digit 0 sorts before the letters, which puts the middle node first.
    EXPECT_EQ(names, (std::vector<std::string>{middle, "in", "out"}));
    EXPECT_EQ(mna->terminals.at("in"), top.terminals.at("in"));
    EXPECT_EQ(mna->terminals.at("out"), nullptr);
    EXPECT_EQ(mna->terminals.at(middle), res->terminals.at("b"));
    EXPECT_EQ(mna->frequencies, sweep);
    // Both stamps meet at the middle node, so their diagonal entries add up: 0.01 + 0.01 = 0.02.
    // The outer nodes touch one stamp each and keep 0.01.
    EXPECT_EQ(mna->elements.at({middle, middle}), (std::vector<cd>(2, 0.02)));
    EXPECT_EQ(mna->elements.at({"in", middle}), (std::vector<cd>(2, -0.01)));
    EXPECT_EQ(mna->elements.at({"out", "out"}), (std::vector<cd>(2, 0.01)));
    // No stamp touches both ends, so the pair has no entry at all, not an entry of zero.
    EXPECT_EQ(mna->elements.count({"in", "out"}), 0u);
}

TEST(ComponentMnaAssembly, RefusesReferencesItCannotStamp) {
    const std::string plain_message = "Reference 1 has no active lumped model for the frequency sweep.";
    const std::string null_message = "Reference 0 produced no MNA matrix.";
    // In the first round reference 0 stamps normally and the assembly reaches the plain model at
    // index 1. In the second, reference 0 returns null, and that is the error reported although
    // reference 1 would be refused too.
    for (const bool plain : {true, false}) {
        auto lumped = std::make_shared<FixedLumpedModel>();
        lumped->stamp = plain ? conductance(sweep, 0.01) : nullptr;
        Component top("top", nullptr);
        top.references = {std::make_shared<Reference>(cell("res", lumped)),
                          std::make_shared<Reference>(cell("other", std::make_shared<PlainModel>()))};
        ErrorHandler error;
        EXPECT_EQ(assemble_component_mna(&top, sweep, false, nullptr, Settings{}, error), nullptr);
        EXPECT_EQ(error.message, plain ? plain_message : null_message);
    }

    // An optical sweep asks for the optical model, here absent: no stamps.
    auto lumped = std::make_shared<FixedLumpedModel>();
    auto component = cell("res", nullptr);
    // With the optical flag off, the model is active for electrical sweeps only.
    component->set_model(lumped, "M", false, true);
    Component top("top", nullptr);
    top.references = {std::make_shared<Reference>(component)};
    ErrorHandler optical;
    // At 2e14 Hz the sweep is optical. A reference with no model active there is passed over, and
    // an empty matrix comes back without an error.
    auto mna = assemble_component_mna(&top, {2e14}, false, nullptr, Settings{}, optical);
    ASSERT_TRUE(mna) << optical.message;
    EXPECT_TRUE(mna->elements.empty());
    EXPECT_EQ(lumped->calls, 0);

    ErrorHandler null;
    EXPECT_EQ(assemble_component_mna(nullptr, sweep, false, nullptr, Settings{}, null), nullptr);
    EXPECT_EQ(null.message, "assemble_component_mna called with a null component.");
}

TEST(ComponentMnaAssembly, NetlistConnections) {
    // A terminal that belongs to the instance itself: no port name, and the port flag off.
    const auto plain = [](uint64_t instance, const std::string& name) {
        return InstanceTerminal{instance, name, {}, false};
    };
    const std::string gs(1, mna_group_separator);
    Netlist netlist;
    netlist.instances.resize(2);
    // One list of terminal names per instance, in the order of the instances; the two counts have
    // to agree.
    const std::vector<std::vector<std::string>> terminals{{"a", "b"}, {"a", "b"}};
    // A port's terminal never joins: the net keeps its two plain members.
    netlist.nets = {{plain(0, "b"), InstanceTerminal{1, "core", "P", true}, plain(1, "a")}, {plain(0, "a")}};
    // The second member is a port's terminal, so terminal b of instance 1 has nothing left to join
    // and keeps a node of its own.
    netlist.virtual_nets = {{plain(1, "b"), InstanceTerminal{1, "b", "P", true}}};
    // Gives this terminal the outside name in, which replaces the name built from instance and
    // terminal.
    netlist.terminals[plain(0, "a")] = "in";
    // A port's terminal is passed over here too: no node called skipped appears in the expected
    // map.
    netlist.terminals[InstanceTerminal{1, "core", "P", true}] = "skipped";
    MnaNodeMap nodes;
    MnaAliasMap aliases;
    ErrorHandler error;
    ASSERT_TRUE(resolve_netlist_mna_nodes(netlist, terminals, nodes, aliases, error)) << error.message;
    // Terminals 0 b and 1 a share a node named after the first of them. The outside name also gets
    // an entry of its own under boundary_instance.
    const MnaNodeMap expected{{{0, "a"}, "in"},
                              {{0, "b"}, "0" + gs + "b"},
                              {{1, "a"}, "0" + gs + "b"},
                              {{1, "b"}, "1" + gs + "b"},
                              {{boundary_instance, "in"}, "in"}};
    EXPECT_EQ(nodes, expected);

    // Takes the netlist by value and uses a fresh handler each time, so one refused case cannot
    // affect the next.
    const auto fails = [&](Netlist broken, const std::vector<std::vector<std::string>>& lists) {
        ErrorHandler failed;
        MnaNodeMap unused;
        EXPECT_FALSE(resolve_netlist_mna_nodes(broken, lists, unused, aliases, failed));
        return failed.message;
    };
    EXPECT_EQ(fails(netlist, {{"a", "b"}}), "Cannot resolve terminals for an invalid netlist instance list.");
    Netlist empty_name = netlist;
    // The empty name is not in the instance's list either, so the message shows that emptiness is
    // checked before the lookup.
    empty_name.nets = {{plain(0, "a"), plain(1, "")}};
    EXPECT_EQ(fails(empty_name, terminals), "A net contains an empty terminal name.");
    Netlist duplicate = netlist;
    // The repeated terminal is not next to its twin, so the check has to look at the whole net and
    // not just at neighbours.
    duplicate.virtual_nets = {{plain(0, "a"), plain(1, "a"), plain(0, "a")}};
    EXPECT_EQ(fails(duplicate, terminals), "A net contains a duplicate terminal.");
    Netlist unknown = netlist;
    unknown.nets = {{plain(0, "a"), plain(1, "x")}};
    EXPECT_EQ(fails(unknown, terminals), "A net references terminal 'x' on reference 1, which has no such terminal.");
}
