// Copies of components and references through one memo (sharing and cycles
// kept), the copying export walk, content equality through the hierarchy,
// and the transformed component of one reference instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "geometry/Label.hpp"
#include "geometry/Rectangle.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "object/UpdateKwargs.hpp"
#include "port/Port.hpp"
#include "port/Terminal.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// Default settings for the whole file: the port helper takes its grid from here, and the
// transformed component tests pass the object on unchanged.
const Settings settings;

// Copies itself unless `broken`; a comparison with a `faulty` model records
// an error.
struct CopyModel : Model {
    // Only this number takes part in comparisons. The two flags below steer the failures and are
    // carried along by a copy, because the copy constructor copies all members.
    int value = 0;
    bool broken = false;
    bool faulty = false;
    std::shared_ptr<SMatrix> s_matrix(const Component&, const std::vector<double>&, bool, ModelKwargs,
                                      ErrorHandler&) const override {
        return nullptr;
    }
    // Null stands for a failed copy. The memo is not touched here, so a model held by two
    // components stays one object only if the caller records the copy it gets.
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override {
        return broken ? nullptr : std::make_shared<CopyModel>(*this);
    }
    // The flag is looked up on both sides, so the error is raised whichever model is asked. The
    // result still depends on value alone: a faulty model with an equal value records the error
    // and returns true. A model of another type casts to null and compares unequal.
    bool equals(const std::shared_ptr<Model>& other, ErrorHandler& error) const override {
        auto o = std::dynamic_pointer_cast<CopyModel>(other);
        if (faulty || (o && o->faulty)) error.error("cannot compare");
        return o && o->value == value;
    }
    bool write_qlf_body(std::ostream&, QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_qlf_body(QlfStream&, ErrorHandler&) const override { return nullptr; }
    bool write_json_body(nlohmann::json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_json_body(const nlohmann::json&, Store&, ErrorHandler&) const override {
        return nullptr;
    }
};

// Plays the same part for the arguments of a reference as the model above does for components: a
// null copy means failure, and equality looks at value only.
struct CopyKwargs : UpdateKwargs {
    int value = 0;
    bool broken = false;
    std::shared_ptr<UpdateKwargs> copy(bool, DeepCopyMap&) const override {
        return broken ? nullptr : std::make_shared<CopyKwargs>(*this);
    }
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        auto o = std::dynamic_pointer_cast<CopyKwargs>(other);
        return o && o->value == value;
    }
    // The instance index is ignored; each call hands out a fresh object with equal content.
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t) const override { return std::make_shared<CopyKwargs>(*this); }
};

// Every call creates a new object, so two calls with the same name give technologies that are
// equal in content but not in identity.
std::shared_ptr<Technology> technology(const std::string& name = "tech") {
    auto t = std::make_shared<Technology>();
    t->name = name;
    return t;
}

// The default argument is evaluated anew on each call: component("a") and component("b") do not
// share a technology. Pass one pointer, as Sample does, where sharing matters.
std::shared_ptr<Component> component(const std::string& name, std::shared_ptr<Technology> tech = technology()) {
    return std::make_shared<Component>(name, std::move(tech));
}

// The box is centered at (x, 0) and otherwise always alike, so two boxes differ in content exactly
// when their x differs.
std::shared_ptr<Rectangle> box(int64_t x) { return std::make_shared<Rectangle>(Point{x, 0}, Point{1000, 2000}, 0); }

// Each port gets its own spec object, so two ports from this helper can only be equal by content.
// The center is the one thing callers vary.
std::shared_ptr<Port> port(Point center) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = 50000;
    return std::make_shared<Port>(center, 0, 0, spec, true, false, settings.grid);
}

std::shared_ptr<Properties> properties_with(int64_t value) {
    auto properties = std::make_shared<Properties>();
    properties->entries["n"] = {PropertyValue(value)};
    return properties;
}

// top places mid twice (the second time as a 2 x 1 array) and mid places
// leaf; mid and leaf share one model and every component one technology.
struct Sample {
    // Must stay declared ahead of the components. Default member initializers run in declaration
    // order, and all three components below take this pointer.
    std::shared_ptr<Technology> tech = technology();
    std::shared_ptr<Component> top = component("top", tech), mid = component("mid", tech),
                               leaf = component("leaf", tech);
    std::shared_ptr<CopyModel> shared_model = std::make_shared<CopyModel>();
    // Stored at two positions of one layer in top, to show that a copy keeps both positions on one
    // object. The port below does the same under two names.
    std::shared_ptr<Rectangle> twice = box(0);
    std::shared_ptr<Port> two_names = port({0, 0});

    // Placement runs top -> mid -> leaf, with two references from top to mid. A copy without a
    // memo would therefore meet mid and leaf twice. The two references of top are kept in locals
    // because connections and nets point at these very objects.
    Sample() {
        leaf->structures[{1, 0}].push_back(box(500));
        leaf->ports["P"] = port({100, 0});
        leaf->models["m"] = shared_model;
        mid->references.push_back(std::make_shared<Reference>(leaf, Point{0, 300}));
        mid->models["m"] = shared_model;
        mid->labels[{3, 0}].push_back(std::make_shared<Label>("mid", Point{0, 0}));

        auto r1 = std::make_shared<Reference>(mid, Point{0, 0});
        // The 2 x 1 array has the instance indices 0 and 1, so ends on r2 may use index 1, while
        // r1 has only index 0.
        auto r2 = std::make_shared<Reference>(mid, Point{1000000, 0}, 90, 1, false, Repetition{2, 1, {200000, 0}});
        // Only r2 carries update kwargs; the tests reach them through references[1].
        r2->update_kwargs = std::make_shared<CopyKwargs>();
        top->references = {r1, r2};
        top->structures[{1, 0}] = {twice, box(700), twice};
        top->structures[{2, 0}] = {box(900)};
        top->labels[{3, 0}].push_back(std::make_shared<Label>("top", Point{100, 100}));
        top->ports["A"] = two_names;
        top->ports["B"] = two_names;
        top->terminals["T"] = std::make_shared<Terminal>(Layer{4, 0}, box(0));
        // The value 1 sets this model apart from the shared one, which keeps 0.
        auto own = std::make_shared<CopyModel>();
        own->value = 1;
        // The flags make it the active optical model but not the active electrical one. The
        // equality test relies on that when it sets the electrical name and expects a difference.
        top->set_model(own, "own", true, false);
        top->virtual_connections.push_back({{r1, "P", 0}, {r2, "P", 1}});
        top->virtual_connections.push_back({{r2, "P", 0}, {r1, "P", 0}});
        // A net member without a reference names a terminal of top itself. A copy has to keep that
        // null instead of looking for a copied reference.
        top->virtual_nets.push_back({{r1, "t", 0, "P"}, {nullptr, "T", 0, ""}});
        top->virtual_nets.push_back({{r2, "t", 1, "P"}, {r1, "u", 0, "P"}});
        top->set_properties(properties_with(7));
        // Set so that the tests can see it dropped: a copy starts with an empty pda_id and still
        // compares equal.
        top->pda_id = "pda";
    }
};

}  // namespace

TEST(ComponentCopy, ShallowCopyPlacesTheSameComponents) {
    Sample s;
    DeepCopyMap memo;
    // Both flags are off: the parts that top owns are copied, while mid and the technology stay
    // the original objects.
    auto copy = s.top->copy(false, false, memo);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, "top");
    EXPECT_TRUE(copy->pda_id.empty());
    // The copy gets an identity of its own, so the id must not be used to tell whether two
    // components have equal content.
    EXPECT_NE(copy->id_text(), s.top->id_text());
    EXPECT_EQ(copy->technology, s.tech);
    ASSERT_TRUE(copy->properties());
    EXPECT_NE(copy->properties(), s.top->properties());

    ASSERT_EQ(copy->references.size(), 2u);
    // The reference objects are new but place the original mid, and they compare equal to their
    // sources.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(copy->references[i], s.top->references[i]);
        EXPECT_EQ(copy->references[i]->component, s.mid);
        EXPECT_TRUE(*copy->references[i] == *s.top->references[i]);
    }
    // The update kwargs of a copy are its own, even in a shallow copy.
    EXPECT_NE(copy->references[1]->update_kwargs, s.top->references[1]->update_kwargs);

    const auto& layer = copy->structures.at({1, 0});
    ASSERT_EQ(layer.size(), 3u);
    EXPECT_NE(layer[0], s.twice);
    EXPECT_EQ(layer[0], layer[2]);  // one object stored twice stays one object
    // Sharing is kept across map keys too: both names lead to one new port, not to two equal ones.
    EXPECT_EQ(copy->ports.at("A"), copy->ports.at("B"));
    EXPECT_NE(copy->ports.at("A"), s.two_names);
    EXPECT_NE(copy->terminals.at("T"), s.top->terminals.at("T"));
    EXPECT_NE(copy->models.at("own"), s.top->models.at("own"));
    EXPECT_EQ(copy->active_optical_model_name, "own");

    // Connection ends and net members follow the references' copies.
    EXPECT_EQ(copy->virtual_connections[0].first.reference, copy->references[0]);
    EXPECT_EQ(copy->virtual_connections[0].second.reference, copy->references[1]);
    EXPECT_EQ(copy->virtual_nets[0][0].reference, copy->references[0]);
    EXPECT_FALSE(copy->virtual_nets[0][1].reference);
    // Holds although the id and pda_id differ, because neither counts as content.
    EXPECT_TRUE(*copy == *s.top);
}

TEST(ComponentCopy, DeepCopyCopiesEachComponentOnce) {
    for (bool copy_technology : {false, true}) {
        // Sample and memo are made anew in each round. A memo that already knew top would hand
        // back the earlier copy, made with the other technology setting.
        Sample s;
        DeepCopyMap memo;
        auto copy = s.top->copy(true, copy_technology, memo);
        ASSERT_TRUE(copy);
        auto mid = copy->references[0]->component;
        EXPECT_NE(mid, s.mid);
        EXPECT_EQ(copy->references[1]->component, mid);  // placed twice, copied once
        auto leaf = mid->references[0]->component;
        EXPECT_NE(leaf, s.leaf);
        EXPECT_EQ(leaf->name, "leaf");
        // The two holders are different components, so the memo has to reach through the whole
        // hierarchy, not just through one component.
        EXPECT_EQ(mid->models.at("m"), leaf->models.at("m"));  // a shared model stays shared
        EXPECT_NE(mid->models.at("m"), s.shared_model);
        if (copy_technology) {
            EXPECT_NE(copy->technology, s.tech);
            // One technology copy serves all three components, just as one original did.
            EXPECT_EQ(mid->technology, copy->technology);
            EXPECT_EQ(leaf->technology, copy->technology);
        } else {
            EXPECT_EQ(leaf->technology, s.tech);
        }
        // With a copied technology the pointers differ, so this equality rests on the content of
        // the technologies.
        EXPECT_TRUE(*copy == *s.top);
        EXPECT_TRUE(*mid == *s.mid);
    }
}

TEST(ComponentCopy, CyclesAreKeptAndDepthCostsNoStack) {
    auto self = component("self");
    // A reference owns its component through a shared pointer, so this component keeps itself
    // alive until its references are cleared.
    self->references.push_back(std::make_shared<Reference>(self));
    auto a = component("a"), b = component("b");
    a->references.push_back(std::make_shared<Reference>(b));
    b->references.push_back(std::make_shared<Reference>(a));
    DeepCopyMap memo;
    auto self_copy = self->copy(true, false, memo);
    ASSERT_TRUE(self_copy);
    // The back reference must lead to the copy, not to the original and not to a second copy. The
    // same holds below for the loop through two components.
    EXPECT_EQ(self_copy->references[0]->component, self_copy);
    auto a_copy = a->copy(true, false, memo);
    ASSERT_TRUE(a_copy);
    auto b_copy = a_copy->references[0]->component;
    EXPECT_NE(b_copy, b);
    EXPECT_EQ(b_copy->references[0]->component, a_copy);
    // Break the cycles so that the components can be released.
    for (const auto& c : {self, a, self_copy, a_copy}) c->references.clear();

    auto top = component("0");
    auto bottom = top;
    // Adds 99999 components below "0", so names run to "99999" and the chain is 100000 deep. One
    // call frame per level in the copy or in the comparison could exhaust the stack here.
    // Releasing the chain at the end of the test passes the same depth.
    for (int i = 1; i < 100000; ++i) {
        auto next = component(std::to_string(i));
        bottom->references.push_back(std::make_shared<Reference>(next));
        bottom = next;
    }
    // The only structure sits in the lowest component, so a comparison has to go all the way down
    // to see it change.
    bottom->structures[{1, 0}].push_back(box(0));
    DeepCopyMap chain_memo;
    auto chain = top->copy(true, false, chain_memo);
    ASSERT_TRUE(chain);
    EXPECT_TRUE(*chain == *top);
    auto last = chain;
    while (!last->references.empty()) last = last->references[0]->component;
    EXPECT_EQ(last->name, "99999");
    // Moves the copied box from (0, 0) to (1, 0). The original keeps its place, so the comparison
    // from the top must now fail.
    static_cast<Rectangle&>(*last->structures.at({1, 0})[0]).set_center({1, 0});
    EXPECT_FALSE(*chain == *top);
}

TEST(ComponentCopy, FailingPartsGiveNoCopy) {
    // One failure for each kind of part: a model of top itself, the model shared by mid and leaf,
    // the update kwargs of a reference, and a reference that places no component.
    const std::function<void(Sample&)> breaks[] = {
        [](Sample& s) { std::static_pointer_cast<CopyModel>(s.top->models.at("own"))->broken = true; },
        [](Sample& s) { s.shared_model->broken = true; },  // deep below
        [](Sample& s) { std::static_pointer_cast<CopyKwargs>(s.top->references[1]->update_kwargs.shared())->broken = true; },
        [](Sample& s) { s.top->references.push_back(std::make_shared<Reference>()); },
    };
    for (const auto& make_broken : breaks) {
        // Each break alters the sample itself, so every case needs a new one.
        Sample s;
        make_broken(s);
        DeepCopyMap memo;
        // The failure travels up from any depth and the result is null, never a copy with the
        // broken part left out.
        EXPECT_FALSE(s.top->copy(true, false, memo));
    }
}

TEST(ComponentCopy, EndsOnReferencesCopiedNowhereAreLeftEmpty) {
    auto c = component("c");
    auto inside = std::make_shared<Reference>(component("x"));
    // Used as a connection end but not added to c->references, so copying c never makes a copy of
    // it.
    auto outside = std::make_shared<Reference>(component("y"));
    c->references.push_back(inside);
    c->virtual_connections.push_back({{inside, "P", 0}, {outside, "P", 0}});
    DeepCopyMap memo;
    auto copy = c->copy(false, false, memo);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->virtual_connections[0].first.reference, copy->references[0]);
    // The end becomes null. Keeping the original pointer would tie the copy to a reference that it
    // does not hold.
    EXPECT_FALSE(copy->virtual_connections[0].second.reference);
}

TEST(ReferenceCopy, OneCopyPerMemo) {
    Sample s;
    auto r1 = s.top->references[0], r2 = s.top->references[1];
    DeepCopyMap memo;
    auto shallow = r2->copy(false, false, memo);
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->component, s.mid);
    // Asking again with the same memo returns the first copy, not another equal one. Use a new
    // memo to get an independent copy.
    EXPECT_EQ(r2->copy(false, false, memo), shallow);
    EXPECT_TRUE(*shallow == *r2);

    DeepCopyMap deep_memo;
    // The references are copied by separate calls, yet both place mid. The shared memo joins them
    // on one copied mid.
    auto d1 = r1->copy(true, false, deep_memo), d2 = r2->copy(true, false, deep_memo);
    ASSERT_TRUE(d1 && d2);
    EXPECT_NE(d1->component, s.mid);
    EXPECT_EQ(d1->component, d2->component);
    EXPECT_TRUE(*d2 == *r2);  // the placed copy compares by content

    DeepCopyMap empty_memo;
    // A reference without a component cannot be copied by itself either; this is the same failure
    // that makes a whole component copy fail.
    EXPECT_FALSE(Reference().copy(true, false, empty_memo));
}

TEST(ExportCopies, ShallowCopiesInDepthFirstOrder) {
    auto a = component("A"), b = component("B"), c = component("C");
    // B is reachable from A directly and through C, so it is met twice during the walk.
    a->references = {std::make_shared<Reference>(b), std::make_shared<Reference>(c)};
    c->references = {std::make_shared<Reference>(b)};

    std::vector<std::string> handed;
    // Called once for each new copy. Returning true lets the walk go on.
    auto record = [&](const std::shared_ptr<Component>& copy) {
        handed.push_back(copy->name);
        return true;
    };
    std::vector<std::shared_ptr<Component>> list;
    // Keyed by the original component and holding its copy; this is what keeps B from being handed
    // out a second time when C leads to it.
    std::unordered_map<const Component*, std::shared_ptr<Component>> seen;
    DeepCopyMap memo;
    ASSERT_TRUE(collect_export_copies(a.get(), list, seen, memo, record));
    ASSERT_EQ(list.size(), 3u);
    // A comes before its children and B before C, following the order of A's references. The
    // second way to B adds nothing.
    EXPECT_EQ(handed, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(seen.at(a.get()), list[0]);
    EXPECT_NE(list[0], a);
    EXPECT_EQ(list[0]->references[1]->component, c);  // shallow: the originals stay placed

    // The walk follows the copy as the function left it, and stops at a false.
    auto prune = [](const std::shared_ptr<Component>& copy) {
        // Drops the last reference of A's copy, the one to C, before the walk goes on. Only A and
        // B are then reached, which gives the 2 below. The original a keeps both references, so
        // the next walk starts from the full graph.
        if (!copy->references.empty()) copy->references.pop_back();
        return true;
    };
    std::vector<std::shared_ptr<Component>> pruned;
    std::unordered_map<const Component*, std::shared_ptr<Component>> pruned_seen;
    DeepCopyMap pruned_memo;
    ASSERT_TRUE(collect_export_copies(a.get(), pruned, pruned_seen, pruned_memo, prune));
    EXPECT_EQ(pruned.size(), 2u);

    // Accepts A and refuses B, the second component reached, so C is never visited.
    auto refuse_b = [](const std::shared_ptr<Component>& copy) { return copy->name != "B"; };
    std::vector<std::shared_ptr<Component>> stopped;
    std::unordered_map<const Component*, std::shared_ptr<Component>> stopped_seen;
    DeepCopyMap stopped_memo;
    EXPECT_FALSE(collect_export_copies(a.get(), stopped, stopped_seen, stopped_memo, refuse_b));
    // Only A is listed: a refused copy enters neither the list nor the map of seen components.
    EXPECT_EQ(stopped.size(), 1u);
    EXPECT_FALSE(stopped_seen.count(b.get()));
}

TEST(ComponentEquality, CopyEqualsUntilTheContentDiffers) {
    struct Case {
        const char* what;
        std::function<void(Component&)> change;
        bool equal;
    };
    // Each case edits a fresh deep copy and states whether it still equals the original. Order
    // matters for structures and references but not for connections, nets or their members. A
    // technology missing on one side is accepted, a different one is not. Setting the first
    // connection's second index from 1 to 0 makes it a duplicate of the other connection, so a
    // check that every end pair of the copy exists in the original would not notice it.
    const Case cases[] = {
        {"properties and pda_id", [](Component& c) { c.set_properties(properties_with(8)); c.pda_id = "x"; }, true},
        {"connections reordered, ends swapped",
         [](Component& c) {
             std::reverse(c.virtual_connections.begin(), c.virtual_connections.end());
             // After the reversal, entry 0 is the former second connection; its ends turn from r2,
             // r1 into r1, r2.
             std::swap(c.virtual_connections[0].first, c.virtual_connections[0].second);
         },
         true},
        {"nets and members reordered, member repeated",
         [](Component& c) {
             std::reverse(c.virtual_nets.begin(), c.virtual_nets.end());
             std::reverse(c.virtual_nets[0].begin(), c.virtual_nets[0].end());
             // The net that was second now reads r1 "u", r2 "t", r1 "u". A repeated member adds
             // nothing to a net, so it still equals the original pair.
             c.virtual_nets[0].push_back(c.virtual_nets[0][0]);
         },
         true},
        {"net member port name", [](Component& c) { c.virtual_nets[1][0].port_name = "Q"; }, false},
        {"connection end instance", [](Component& c) { c.virtual_connections[0].second.repetition_index = 0; }, false},
        {"connection end reference",
         [](Component& c) { c.virtual_connections[0].first.reference = c.references[1]; },
         false},
        {"structure order", [](Component& c) { std::swap(c.structures[{1, 0}][0], c.structures[{1, 0}][1]); }, false},
        {"reference order", [](Component& c) { std::swap(c.references[0], c.references[1]); }, false},
        {"placement", [](Component& c) { c.references[0]->origin = {1, 0}; }, false},
        {"update kwargs", [](Component& c) { c.references[1]->update_kwargs.reset(); }, false},
        {"deep structure",
         [](Component& c) {
             // Goes two levels down to leaf, where the box moves from x = 500 to 0. The copy must
             // be deep, or this would edit the sample used by the later cases.
             auto leaf = c.references[0]->component->references[0]->component;
             static_cast<Rectangle&>(*leaf->structures[{1, 0}][0]).set_center({0, 0});
         },
         false},
        {"name", [](Component& c) { c.name = "other"; }, false},
        {"label", [](Component& c) { c.labels[{3, 0}][0]->text = "other"; }, false},
        {"port", [](Component& c) { c.ports["A"] = port({200, 0}); }, false},
        {"terminal", [](Component& c) { c.terminals.clear(); }, false},
        {"model", [](Component& c) { std::static_pointer_cast<CopyModel>(c.models["own"])->value = 2; }, false},
        {"active model", [](Component& c) { c.active_electrical_model_name = "own"; }, false},
        {"technology", [](Component& c) { c.technology = technology("other"); }, false},
        {"technology absent", [](Component& c) { c.technology.reset(); }, true},
        {"model comparison error",
         [](Component& c) { std::static_pointer_cast<CopyModel>(c.models["own"])->faulty = true; },
         false},
    };
    Sample s;
    for (const auto& c : cases) {
        DeepCopyMap memo;
        auto copy = s.top->copy(true, false, memo);
        // Equality before the change is checked first, so that a later difference can come only
        // from the change.
        ASSERT_TRUE(copy && *copy == *s.top);
        c.change(*copy);
        ErrorHandler error;
        // Compared in both directions, since a part that is missing or extra on one side could go
        // unnoticed when only the other side is walked.
        EXPECT_EQ(copy->equals(*s.top, error), c.equal) << c.what;
        EXPECT_EQ(s.top->equals(*copy, error), c.equal) << c.what;
        EXPECT_EQ(error.level, ErrorHandler::none) << c.what;  // model errors are not reported
    }
}

TEST(ComponentEquality, CyclesGiveAnError) {
    auto a = component("a"), b = component("b");
    // The components place each other, so neither comparison nor any other walk down the hierarchy
    // reaches an end.
    a->references.push_back(std::make_shared<Reference>(b));
    b->references.push_back(std::make_shared<Reference>(a));
    DeepCopyMap memo;
    auto copy = a->copy(true, false, memo);
    ASSERT_TRUE(copy);
    ErrorHandler error;
    EXPECT_FALSE(a->equals(*copy, error));
    // Two distinct cyclic components compare unequal, and the message names the component that
    // leads back to itself.
    EXPECT_EQ(error.message, "Dependency cycle found: component 'a' places itself.");
    // A component equals itself even with a cycle; the error concerns only the comparison of
    // different objects.
    EXPECT_TRUE(*a == *a);
    // The operator takes no error handler, so a cycle shows here as plain inequality. Call equals
    // to learn the reason.
    EXPECT_FALSE(Reference(a) == Reference(copy));
    ErrorHandler reference_error;
    EXPECT_FALSE(Reference(a).equals(Reference(copy), reference_error));
    EXPECT_EQ(reference_error.message, "Dependency cycle found: component 'a' places itself.");
    // The list is built in full before the first clear, so the copy of b can still be reached
    // through copy->references[0].
    for (const auto& c : {a, b, copy, copy->references[0]->component}) c->references.clear();
}

TEST(TransformedComponent, OneInstanceInTheParentFrame) {
    auto placed = component("placed");
    auto inner = component("inner");
    placed->structures[{1, 0}].push_back(box(0));
    placed->labels[{2, 0}].push_back(std::make_shared<Label>("l", Point{100000, 0}));
    // One port under two names: transforming it once per name would move it twice.
    auto p = port({100000, 0});
    placed->ports["A"] = p;
    placed->ports["B"] = p;
    placed->terminals["T"] = std::make_shared<Terminal>(Layer{4, 0}, box(0));
    auto model = std::make_shared<CopyModel>();
    placed->set_model(model, "m", true, false);
    // Has its own rotation of 30 and the instances 0 and 1, so the test can follow both a combined
    // rotation and the range of connection indices.
    auto nested = std::make_shared<Reference>(inner, Point{100000, 0}, 30, 1, false, Repetition{2, 1, {1000, 0}});
    placed->references.push_back(nested);
    placed->virtual_connections.push_back({{nested, "P", 0}, {nested, "P", 1}});
    placed->virtual_connections.push_back({{nested, "P", 0}, {nested, "P", 2}});  // no such instance
    placed->virtual_nets.push_back({{nested, "t", 0, ""}, {nullptr, "T", 0, ""}});

    // Turns by 90 and places two instances 1000000 apart along x. The offset between instances is
    // not turned: instance 1 lies at (1000000, 0).
    Reference r(placed, {0, 0}, 90, 1, false, Repetition{2, 1, {1000000, 0}});
    ErrorHandler error;
    auto t = r.transformed_component("t", 1, settings, error);
    ASSERT_TRUE(t) << error.message;
    EXPECT_EQ(error.level, ErrorHandler::none);
    EXPECT_EQ(t->name, "t");
    EXPECT_EQ(t->technology, placed->technology);
    EXPECT_EQ(static_cast<Rectangle&>(*t->structures.at({1, 0})[0]).center(), (Point{1000000, 0}));
    // The turn takes (100000, 0) to (0, 100000), and the offset of instance 1 then adds 1000000 to
    // x. The nested reference and the port follow the same path.
    EXPECT_EQ(t->labels.at({2, 0})[0]->origin, (Point{1000000, 100000}));
    ASSERT_EQ(t->references.size(), 1u);
    EXPECT_EQ(t->references[0]->component, inner);
    EXPECT_EQ(t->references[0]->origin, (Point{1000000, 100000}));
    // The nested 30 plus the 90 of the outer reference.
    EXPECT_EQ(t->references[0]->rotation, 120);
    EXPECT_EQ(t->ports.at("A"), t->ports.at("B"));  // one copy, moved once
    EXPECT_EQ(t->ports.at("A")->center, (Point{1000000, 100000}));
    // The port in the placed component must not move; the transformation works on the copy.
    EXPECT_EQ(p->center, (Point{100000, 0}));
    // Models are passed on as the same object, unlike structures and ports, so a change to the
    // model shows in both components.
    EXPECT_EQ(t->models.at("m"), model);
    EXPECT_EQ(t->active_optical_model_name, "m");
    // Terminals and nets are not carried over, even though the placed component has both.
    EXPECT_TRUE(t->terminals.empty());
    EXPECT_TRUE(t->virtual_nets.empty());
    // Of the two connections only the one ending on instance 1 is kept. Index 2 lies outside the 2
    // x 1 array, and that connection is dropped without an error.
    ASSERT_EQ(t->virtual_connections.size(), 1u);
    EXPECT_EQ(t->virtual_connections[0].first.reference, t->references[0]);
    EXPECT_EQ(t->virtual_connections[0].second.repetition_index, 1u);

    ErrorHandler index_error;
    // Indices start at 0, so two instances allow 0 and 1, and 2 is the first one refused.
    EXPECT_FALSE(r.transformed_component("t", 2, settings, index_error));
    EXPECT_EQ(index_error.message, "Index larger than the maximum repetition index");
    ErrorHandler missing;
    EXPECT_FALSE(Reference().transformed_component("t", 0, settings, missing));
    EXPECT_EQ(missing.message, "Reference is missing a component.");

    // One level only: a component placing itself is no trouble.
    auto self = component("self");
    self->references.push_back(std::make_shared<Reference>(self, Point{10, 0}));
    ErrorHandler self_error;
    auto flat = Reference(self).transformed_component("flat", 0, settings, self_error);
    ASSERT_TRUE(flat);
    // The reference still places self, not the new component, so the result does not itself become
    // part of a cycle.
    EXPECT_EQ(flat->references[0]->component, self);
    self->references.clear();
}
