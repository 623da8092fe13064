// Components: text forms, counts and emptiness, removal by identity, ports,
// terminals, models, and the walks over deep and cyclic hierarchies.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/Model.hpp"
#include "component/Component.hpp"
#include "geometry/Label.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "port/Terminal.hpp"
#include "technology/ElectricalSpec.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// Every call makes a technology of its own, so no two components in these tests share one.
std::shared_ptr<Component> component(const std::string& name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

// Equal arguments give equal but separate objects, which the tests on removal by identity depend
// on.
std::shared_ptr<Rectangle> rectangle(int64_t x = 0) {
    return std::make_shared<Rectangle>(Point{x, 0}, Point{100, 100}, 0.0);
}

// Appends a placement and returns it, so that a test can recognise it later by pointer. `child`
// may be null, which gives a reference that places nothing. A reference owns its component, so a
// test that closes a cycle has to clear a reference list before it ends, or the components keep
// each other alive.
std::shared_ptr<Reference> place(const std::shared_ptr<Component>& parent, const std::shared_ptr<Component>& child) {
    auto reference = std::make_shared<Reference>(child);
    parent->references.push_back(reference);
    return reference;
}

// An electrical spec, even a default one, is what makes the port count as electrical; without it
// the port is named and counted as an optical one.
std::shared_ptr<Port> port(bool electrical) {
    auto spec = std::make_shared<PortSpec>();
    if (electrical) spec->electrical_spec = std::make_shared<ElectricalSpec>();
    return std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100);
}

std::shared_ptr<Port3D> port3d() {
    return std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{1, 0, 0},
                                    std::make_shared<GaussianMode>(250000), Settings{});
}

// The terminal's own layer is always {1, 0}. The layer that receives its structure is a separate
// argument of add_terminal, and the two may differ.
std::shared_ptr<Terminal> terminal() { return std::make_shared<Terminal>(Layer{1, 0}, rectangle()); }

// A net member without a reference stands for a terminal of the component itself, not for one of a
// placed child.
VirtualNetMember boundary(const std::string& name) { return {nullptr, name, 0, ""}; }

// Records which requests reached it.
struct TestModel : Model {
    // Returned by class_name(), from which add_model() derives automatic names such as "Model" and
    // "Model1".
    std::string kind = "Model";
    // Mutable because the request methods that log here are const.
    mutable std::vector<std::string> calls;
    std::string class_name() const override { return kind; }
    // Returns null without reporting an error, so an error seen by a test comes from the
    // component's choice of model and not from here.
    std::shared_ptr<SMatrix> s_matrix(const Component& c, const std::vector<double>&, bool, ModelKwargs,
                                      ErrorHandler&) const override {
        calls.push_back("s_matrix " + c.name);
        return nullptr;
    }
    // The null result lets the tests see how the component itself reports a missing stepper.
    std::shared_ptr<TimeStepper> default_time_stepper(const Component& c, bool, ModelKwargs, ErrorHandler&, double,
                                                      double) const override {
        calls.push_back("time_stepper " + c.name);
        return nullptr;
    }
    bool write_qlf_body(std::ostream&, QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_qlf_body(QlfStream&, ErrorHandler&) const override { return nullptr; }
    bool write_json_body(nlohmann::json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_json_body(const nlohmann::json&, Store&, ErrorHandler&) const override {
        return nullptr;
    }
};

}  // namespace

TEST(Component, TextFormsAndIdentifier) {
    auto c = component("a \"b\"");
    // Quotes inside the name are put out as they are, without escaping, in the short form and in
    // the long one.
    EXPECT_EQ(c->str(false), "Component \"a \"b\"\"");
    EXPECT_EQ(c->str(true), "Component(name=\"a \"b\"\", technology=" + c->technology->str(true) + ")");
    EXPECT_EQ(component("")->str(false), "Unnamed Component");

    std::string uuid = c->id_text();
    // 36 characters are the usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    c->pda_id = "external";
    EXPECT_EQ(c->id_text(), "external");
    // A non-empty pda_id only covers the generated identifier. Once it is cleared the same text as
    // before must return, so the generated one is kept and not made anew.
    c->pda_id.clear();
    EXPECT_EQ(c->id_text(), uuid);
}

TEST(Component, CountsAndEmptiness) {
    auto top = component("top");
    EXPECT_TRUE(top->is_empty(true));

    top->structures[{1, 0}];  // a layer with an empty list
    top->models["m"] = std::make_shared<TestModel>();
    top->virtual_connections.push_back({});
    // An empty layer entry, a model and a virtual connection do not make a component non-empty,
    // even with ports included in the question.
    EXPECT_TRUE(top->is_empty(true));
    EXPECT_EQ(top->structure_count(), 0u);

    // One fresh component for each kind of port or terminal. The argument of is_empty() decides
    // whether they count, so the same component is empty with false and not empty with true.
    for (int kind = 0; kind < 3; ++kind) {
        auto c = component("ports");
        if (kind == 0) c->add_port(port(false));
        if (kind == 1) c->add_port3d(port3d());
        // With false the terminal's rectangle stays out of the layout; added to it, the rectangle
        // would be a structure and is_empty(false) would fail.
        if (kind == 2) c->add_terminal_auto(terminal(), false, {});
        EXPECT_TRUE(c->is_empty(false));
        EXPECT_FALSE(c->is_empty(true));
    }

    // Only empty components below, at any depth; ports of placed components
    // never count.
    auto middle = component("middle");
    auto bottom = component("bottom");
    bottom->add_port(port(false));
    place(top, middle);
    place(middle, bottom);
    // A reference without a component has to be passed over by the walk.
    place(top, nullptr);
    EXPECT_TRUE(top->is_empty(true));

    auto filled = component("filled");
    for (int i = 0; i < 10; ++i) filled->structures[{2, 0}].push_back(rectangle(i));
    filled->labels[{3, 0}].push_back(std::make_shared<Label>("x", Point{0, 0}));
    // The contents now lie three levels down, through middle and bottom, and must still be found
    // from the top.
    place(bottom, filled);
    EXPECT_FALSE(top->is_empty(false));
    // Counts cover a component's own structures only: 0 for the top although ten lie below it. The
    // ten share one layer, so structures are counted and not layers.
    EXPECT_EQ(top->structure_count(), 0u);
    EXPECT_EQ(filled->structure_count(), 10u);
    EXPECT_EQ(filled->label_count(), 1u);
}

TEST(Component, RemovingStructuresAndLabelsByIdentity) {
    auto c = component("c");
    // Listed twice on one layer and once on another, so the removals have repeated entries to deal
    // with.
    auto twice = rectangle(1);
    auto kept = rectangle(1);  // equal to `twice`, but another object
    c->structures[{1, 0}] = {twice, kept, twice};
    c->structures[{2, 0}] = {};
    c->structures[{3, 0}] = {};
    c->structures[{4, 0}] = {twice};

    // The object is not on this layer. The call still drops the layer's empty entry, but leaves
    // alone {3, 0}, which is just as empty, and {1, 0}, which does hold the object.
    c->remove_structures_on_layer({twice.get()}, {2, 0});
    EXPECT_FALSE(c->structures.count({2, 0}));
    EXPECT_TRUE(c->structures.count({3, 0}));
    EXPECT_EQ(c->structures.at({1, 0}).size(), 3u);

    // Both occurrences go, while the equal rectangle stays. The copy on {4, 0} is out of reach of
    // a call for one layer.
    c->remove_structures_on_layer({twice.get()}, {1, 0});
    EXPECT_EQ(c->structures.at({1, 0}), (std::vector<std::shared_ptr<Structure>>{kept}));
    EXPECT_TRUE(c->structures.count({4, 0}));

    // Without a layer the removal covers all of them: {4, 0} becomes empty and goes together with
    // {3, 0}, which leaves {1, 0} with `kept`.
    c->remove_structures({twice.get()});
    EXPECT_EQ(c->structures.size(), 1u);  // empty layers dropped, the kept one stays

    auto label = std::make_shared<Label>("x", Point{0, 0});
    c->labels[{5, 0}] = {label};
    c->labels[{6, 0}] = {};
    // Labels follow the same rule: {5, 0} is emptied by the removal, {6, 0} was empty before, and
    // both entries disappear.
    c->remove_labels({label.get()});
    EXPECT_TRUE(c->labels.empty());
}

TEST(Component, RemovingReferencesDropsTheirConnectionsAndNets) {
    auto c = component("c");
    auto child = component("child");
    // Three placements of one child, so only the reference pointer, and never the component, can
    // tell which connection belongs to which.
    auto a = place(c, child), b = place(c, child), d = place(c, child);
    auto stranger = std::make_shared<Reference>(child);  // declared, never placed
    // The first connection involves `a` and the third `stranger`; only the middle one, between b
    // and d, has both ends left after the removal.
    c->virtual_connections = {{{a, "P0", 0}, {b, "P0", 0}}, {{b, "P1", 0}, {d, "P1", 0}},
                              {{stranger, "P0", 0}, {d, "P0", 0}}};
    c->virtual_nets = {
        {{a, "T0", 0, ""}, {b, "T0", 0, ""}, {d, "T0", 0, ""}},  // loses one, stays
        {{a, "T1", 0, ""}, {b, "T1", 0, ""}},                    // left with one: dropped
        {boundary("A"), boundary("B")},                          // never touched
        {boundary("C")},                                         // single already: dropped
    };
    // A reference that was never placed may be passed as well: its connection is still dropped,
    // and the placed references keep their order.
    c->remove_references({a.get(), stranger.get()});
    EXPECT_EQ(c->references, (std::vector<std::shared_ptr<Reference>>{b, d}));
    ASSERT_EQ(c->virtual_connections.size(), 1u);
    EXPECT_EQ(c->virtual_connections[0].first.port_name, "P1");
    ASSERT_EQ(c->virtual_nets.size(), 2u);
    EXPECT_EQ(c->virtual_nets[0].size(), 2u);
    // The net of two boundary members moves up to index 1 once the net before it is gone.
    EXPECT_EQ(c->virtual_nets[1][0].terminal_name, "A");
}

TEST(Component, AutomaticPortNames) {
    auto c = component("c");
    // The prefix tells the kinds apart, E for electrical and P for the others, and each kind has
    // its own numbering: the second electrical port is E1 although P0 was added in between.
    EXPECT_EQ(c->add_port(port(true)), "E0");
    EXPECT_EQ(c->add_port(port(false)), "P0");
    EXPECT_EQ(c->add_port(port(true)), "E1");

    auto d = component("d");
    d->set_port(port(false), "P0");
    d->set_port(port(false), "P2");
    EXPECT_EQ(d->add_port(port(false)), "P3");  // free lower numbers are not reused
    // 3D ports live in a map of their own but draw on the same names. With P0, P2 and P3 planar
    // and P1 spatial, the count is 4 and the next automatic name is P4.
    d->set_port3d(port3d(), "P1");
    EXPECT_EQ(d->count_ports(false), 4u);
    EXPECT_EQ(d->add_port3d(port3d()), "P4");
    // None of these ports has an electrical spec, so asking for electrical ones gives zero.
    EXPECT_EQ(d->count_ports(true), 0u);

    // Storing under a 3D port's name evicts it from the other map.
    d->set_port(port(false), "P1");
    EXPECT_FALSE(d->ports3d.count("P1"));
    EXPECT_TRUE(d->ports.count("P1"));
}

TEST(Component, RenamingPortsExchangesNames) {
    auto c = component("c");
    auto planar = port(false), other = port(false);
    auto spatial = port3d();
    c->set_port(planar, "b");
    c->set_port(other, "x");
    c->set_port3d(spatial, "a");

    // Before the call "a" is the 3D port and "b" a planar one. Each port stays in the map of its
    // kind and only the names change places, so neither is overwritten.
    c->rename_port("a", "b");  // 3D onto planar: across the maps
    EXPECT_EQ(c->ports3d.at("b"), spatial);
    EXPECT_EQ(c->ports.at("a"), planar);
    EXPECT_FALSE(c->ports.count("b"));

    // "a" is the planar port since the last step and "x" is `other`; afterwards they have traded
    // names again.
    c->rename_port("a", "x");  // within one map: exchange
    EXPECT_EQ(c->ports.at("x"), planar);
    EXPECT_EQ(c->ports.at("a"), other);

    // A free target name is a plain move. The next two calls must change nothing: one has an
    // unknown source, the other the same name twice.
    c->rename_port("b", "free");
    c->rename_port("missing", "a");
    c->rename_port("x", "x");
    EXPECT_EQ(c->ports3d.at("free"), spatial);
    // Two planar ports and one 3D port, as at the start: no rename lost a port or moved one to the
    // other map.
    EXPECT_EQ(c->ports.size(), 2u);
    EXPECT_EQ(c->ports3d.size(), 1u);
}

TEST(Component, TerminalsWithTheirStructures) {
    auto c = component("c");
    auto existing = rectangle(5);
    c->structures[{1, 0}] = {existing};
    auto first = terminal();
    // The flag puts the terminal's structure on the layer passed last, behind the structures
    // already there.
    c->add_terminal(first, "T", true, {1, 0});
    c->add_terminal(first, "T", true, {1, 0});  // same again: one copy of its structure
    EXPECT_EQ(c->structures.at({1, 0}), (std::vector<std::shared_ptr<Structure>>{existing, first->structure}));

    auto second = terminal();
    // The new structure lands on {2, 0} although the terminal itself names {1, 0}: the argument
    // decides. The rectangle that was there before the terminals is not touched.
    c->add_terminal(second, "T", true, {2, 0});  // replacing takes the old structure out
    EXPECT_EQ(c->structures.at({1, 0}), (std::vector<std::shared_ptr<Structure>>{existing}));
    EXPECT_EQ(c->structures.at({2, 0}), (std::vector<std::shared_ptr<Structure>>{second->structure}));

    // With true the structure goes along with the terminal, and the layer entry it leaves empty is
    // dropped as well.
    c->remove_terminal("T", true);
    EXPECT_TRUE(c->terminals.empty());
    EXPECT_FALSE(c->structures.count({2, 0}));

    EXPECT_EQ(c->add_terminal_auto(terminal(), false, {}), "T0");
    c->terminals["T1"] = terminal();
    c->terminals.erase("T0");
    // T0 is free again but T1 is taken, and the next name is T2: as with ports, a lower number
    // that became free is not used again.
    EXPECT_EQ(c->add_terminal_auto(terminal(), false, {}), "T2");
    // A terminal without a structure adds nothing to the layout.
    c->add_terminal(std::make_shared<Terminal>(), "bare", true, {3, 0});
    // Not even an empty entry for the layer may appear.
    EXPECT_FALSE(c->structures.count({3, 0}));
}

TEST(Component, RenamingTerminalsRepairsNets) {
    auto c = component("c");
    auto ta = terminal(), tb = terminal();
    c->terminals = {{"A", ta}, {"B", tb}};
    auto nets = std::vector<std::vector<VirtualNetMember>>{{boundary("A"), boundary("B")}};
    // Works on two terminals that both exist, so the rename below is an exchange and the net has
    // to survive with both members.
    c->virtual_nets = nets;
    c->rename_terminal("A", "B");  // taken: exchange, nets untouched
    EXPECT_EQ(c->terminals.at("A"), tb);
    EXPECT_EQ(c->terminals.at("B"), ta);
    EXPECT_EQ(c->virtual_nets.size(), 1u);

    auto child = std::make_shared<Reference>(component("child"));
    // Now "B" is free, which makes the next call a true rename that the nets have to follow.
    c->terminals = {{"A", ta}};
    c->virtual_nets = {
        {boundary("A"), boundary("B")},                       // duplicate after the rename: dropped
        {boundary("A"), {child, "A", 0, ""}, boundary("C")},  // only the boundary member follows
        {boundary("D")},                                      // single: dropped by any rename
    };
    // The first net becomes B, B, which is one terminal named twice; a single member connects
    // nothing, so the net goes. The second keeps three members, and the child's terminal "A" is
    // left as it is because it belongs to another component.
    c->rename_terminal("A", "B");
    EXPECT_EQ(c->terminals.at("B"), ta);
    ASSERT_EQ(c->virtual_nets.size(), 1u);
    EXPECT_EQ(c->virtual_nets[0][0].terminal_name, "B");
    EXPECT_EQ(c->virtual_nets[0][1].terminal_name, "A");
}

TEST(Component, ModelNamesAndActiveModels) {
    auto c = component("c");
    auto m1 = std::make_shared<TestModel>(), m2 = std::make_shared<TestModel>(), m3 = std::make_shared<TestModel>();
    // The two flags make the model the active optical and the active electrical one. The first
    // automatic name is the class name alone; numbers start at 1 when it is taken.
    EXPECT_EQ(c->add_model(m1, true, false), "Model");
    EXPECT_EQ(c->add_model(m2, false, true), "Model1");
    // The argument picks the class: false for the optical model, true for the electrical one.
    EXPECT_EQ(c->active_model(false), m1);
    EXPECT_EQ(c->active_model(true), m2);

    // Afterwards m1 is "Model1" and m2 is "Model". The active electrical name already read
    // "Model1" and keeps that text, so both names now select m1.
    c->rename_model("Model", "Model1");  // exchange; the optical name follows its model
    EXPECT_EQ(c->active_optical_model_name, "Model1");
    EXPECT_EQ(c->active_electrical_model_name, "Model1");
    EXPECT_EQ(c->active_model(false), m1);
    EXPECT_EQ(c->models.at("Model"), m2);

    // Both active names pointed at this entry, so both are cleared and no model is active.
    c->remove_model("Model1");
    EXPECT_EQ(c->active_optical_model_name, "");
    EXPECT_EQ(c->active_electrical_model_name, "");
    EXPECT_FALSE(c->active_model(false));
    // "Model" still belongs to m2, so the first free name is "Model1", just given up.
    EXPECT_EQ(c->add_model(m3, false, false), "Model1");  // the search starts from the base again

    c->active_optical_model_name = "ghost";
    c->rename_model("ghost", "spirit");  // no such model, the active name still moves
    EXPECT_EQ(c->active_optical_model_name, "spirit");
    EXPECT_FALSE(c->active_model(false));
}

// Frequencies decide which active model a request goes to. The cases fix the behaviour on both
// sides: 6e12 Hz and an empty list go to the optical model, 1e9 Hz and a step equivalent to 1e12
// Hz to the electrical one.
TEST(Component, RequestsGoToTheActiveModelOfTheirClass) {
    auto c = component("cell");
    auto optical = std::make_shared<TestModel>(), electrical = std::make_shared<TestModel>();
    c->set_model(optical, "o", true, false);

    ErrorHandler error;
    c->s_matrix({2e14, 6e12}, false, nullptr, error);
    c->s_matrix({}, false, nullptr, error);
    EXPECT_TRUE(error.ok());
    // A handler of its own keeps this expected failure out of `error`, which has to be clean for
    // the next message check.
    ErrorHandler no_stepper;
    c->setup_time_stepper(false, nullptr, no_stepper, 1e-12, 2e14);
    EXPECT_EQ(no_stepper.message, "No default time stepper provided.");
    // Two matrix requests and one stepper request. The failed stepper call did reach the model;
    // the error arose from its null answer.
    EXPECT_EQ(optical->calls.size(), 3u);

    // One low frequency is enough here to make the request electrical although the other is
    // optical. There is no fallback to the optical model when the electrical one is missing.
    c->s_matrix({1e9, 2e14}, false, nullptr, error);
    EXPECT_EQ(error.message, "No active electrical model found in component 'cell'.");
    ErrorHandler stepper_error;
    c->setup_time_stepper(false, nullptr, stepper_error, 1e-12, 0);  // 1 / step = 1e12 Hz
    EXPECT_EQ(stepper_error.message, "No active electrical model found in component 'cell'.");

    c->set_model(electrical, "e", false, true);
    c->remove_model("o");
    ErrorHandler optical_error;
    c->s_matrix({2e14}, false, nullptr, optical_error);
    // An electrical model is active at this point, yet the optical request is refused. This
    // message names no class, unlike the electrical one.
    EXPECT_EQ(optical_error.message, "No active model found in component 'cell'.");
    c->s_matrix({1e9}, false, nullptr, error);
    // Exactly one entry: the optical request refused above never reached this model.
    EXPECT_EQ(electrical->calls, (std::vector<std::string>{"s_matrix cell"}));
}

TEST(ComponentHierarchy, DependenciesAndCycles) {
    auto a = component("a"), b = component("b"), c = component("c");
    EXPECT_TRUE(a->dependencies().empty());
    EXPECT_FALSE(a->detect_dependency_cycle());

    // a places c and b, c places b again: b listed once, in name order.
    place(a, c);
    place(a, b);
    place(c, b);
    place(c, nullptr);
    // The map is keyed by component address, which is why b, reachable by two routes, appears
    // once.
    auto deps = a->dependencies();
    EXPECT_EQ(deps.size(), 2u);
    EXPECT_EQ(deps.at(b.get()), b);
    // Sorted by name, so b comes before c although c was placed first.
    EXPECT_EQ(a->sorted_dependencies(), (std::vector<std::shared_ptr<Component>>{b, c}));
    EXPECT_FALSE(a->detect_dependency_cycle());
    std::vector<std::shared_ptr<Component>> list;
    std::unordered_map<const Component*, std::shared_ptr<Component>> seen;
    // The export list starts with the component itself and puts a parent before what it places, in
    // order of placement and not of name: a, c, b.
    collect_export_components(a.get(), list, seen);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].get(), a.get());
    EXPECT_EQ(list[1].get(), c.get());
    EXPECT_EQ(list[2].get(), b.get());

    // b places c: the first component on the cycle, depth-first, is c.
    place(b, c);
    // The walk goes from a to c to b and back to c, so c is the first component met again; a only
    // leads into the cycle and is not on it.
    EXPECT_EQ(a->detect_dependency_cycle(), c);
    ErrorHandler error;
    EXPECT_FALSE(a->require_acyclic(error));
    EXPECT_EQ(error.message, "Dependency cycle found: component 'c' places itself.");
    ErrorHandler fine;
    EXPECT_TRUE(component("alone")->require_acyclic(fine));
    EXPECT_TRUE(fine.ok());
    // The walk ends in spite of the cycle, and a is not among its own dependencies because nothing
    // places it.
    EXPECT_EQ(a->dependencies().size(), 2u);
    EXPECT_EQ(b->dependencies().size(), 2u);  // b reaches itself
    // Opens the cycle between b and c, which would otherwise own each other and never be released.
    b->references.clear();

    auto self = component("self");
    place(self, self);
    EXPECT_EQ(self->dependencies().at(self.get()), self);
    EXPECT_EQ(self->detect_dependency_cycle(), self);
    // Emptiness must also be settled for a component that contains itself, without going round
    // forever.
    EXPECT_TRUE(self->is_empty(true));
    self->references.clear();
}

// A cell placing runs of leaf components is settled without a full walk; a
// self-placement among them, or a leaf that comes to place the cell, is
// still found.
TEST(ComponentHierarchy, CyclesAmongLeafPlacements) {
    auto top = component("top"), leaf = component("leaf"), other = component("other");
    // Repeated placements of one leaf are not a cycle; seeing a component twice is harmless unless
    // it lies on the current path.
    for (int i = 0; i < 3; ++i) place(top, leaf);
    place(top, nullptr);
    place(top, other);
    EXPECT_FALSE(top->detect_dependency_cycle());
    place(top, top);
    EXPECT_EQ(top->detect_dependency_cycle(), top);
    // Takes out the self-placement, which is the last reference added, and leaves the others as
    // they were.
    top->references.pop_back();
    // `other` was a leaf until now, so an answer remembered from the earlier check would miss the
    // cycle from top through other and back.
    place(other, top);
    EXPECT_EQ(top->detect_dependency_cycle(), top);
    // The leaf is placed by a component on the cycle but places nothing itself, so seen from there
    // no cycle exists.
    EXPECT_EQ(leaf->detect_dependency_cycle(), nullptr);
    other->references.clear();
    EXPECT_FALSE(top->detect_dependency_cycle());
}

// With 100000 levels, a walk that used a call frame for each level could exhaust the stack. Every
// operation here, including the release at the end, has to do without recursion along the chain.
TEST(ComponentHierarchy, DeepChainsAndCyclesStayOffTheStack) {
    constexpr int depth = 100000;
    auto top = component("level 0");
    auto current = top;
    for (int i = 1; i < depth; ++i) {
        auto next = component("level " + std::to_string(i));
        place(current, next);
        current = next;
    }
    auto bottom = current;
    // Leaves `top` and `bottom` as the only handles; each level between them is owned by the
    // reference of the one above.
    current.reset();
    // All levels except the top itself.
    EXPECT_EQ(top->dependencies().size(), size_t{depth - 1});
    EXPECT_FALSE(top->detect_dependency_cycle());
    EXPECT_TRUE(top->is_empty(false));
    // The label sits on the last level, so the answer changes only if the walk goes all the way
    // down.
    bottom->labels[{1, 0}].push_back(std::make_shared<Label>("x", Point{0, 0}));
    EXPECT_FALSE(top->is_empty(false));

    // Close the chain halfway down: the first component on the cycle is the
    // one the closing reference points to.
    auto middle = top->references[0]->component;
    // The line above reached level 1 and the loop takes 49998 more steps, so `middle` is level
    // 49999.
    for (int i = 2; i < depth / 2; ++i) middle = middle->references[0]->component;
    place(bottom, middle);
    EXPECT_EQ(top->detect_dependency_cycle(), middle);
    // The closed chain adds nothing: each level is listed once, and the top lies outside the
    // cycle.
    EXPECT_EQ(top->sorted_dependencies().size(), size_t{depth - 1});
    // The lower half would keep itself alive through the closing reference, so it is opened before
    // the handles go.
    bottom->references.clear();

    // These handles go first, since each would keep the part of the chain below it alive. The top
    // is then the last owner, and resetting it releases all levels in one go.
    bottom.reset();
    middle.reset();
    top.reset();  // released level by level
}
