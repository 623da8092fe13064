// Technology: text forms, equality, shallow and deep copies, the exchange of
// contents behind a parametric update, connections, the layer-name view and
// both stored forms (with fake media and parametric data; the Python bridges
// are tested from Python).
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "config_guard.hpp"
#include "files_support.hpp"
#include "medium_support.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "parametric_support.hpp"
#include "technology_support.hpp"
#include "technology/LayerSpecFiles.hpp"
#include "technology/TechnologyFiles.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Builds a set with a single integer entry, so two sets can be told apart by value, and a second
// call with the same number gives an equal but separate object.
std::shared_ptr<Properties> tagged(int64_t value) {
    auto p = std::make_shared<Properties>();
    p->entries["tag"] = {PropertyValue(value)};
    return p;
}

// Specifications start out not conductive. The copy, swap and connection tests rely on this when
// they watch the flag change on one object and not on another.
std::shared_ptr<LayerSpec> layer_spec(uint32_t layer, const std::string& description) {
    return std::make_shared<LayerSpec>(Layer{layer, 0}, description, LayerColor{1, 2, 3, 4}, 3, false, false, 0, 0);
}

// The width enters twice, as the port's own width and halved in the core path profile: 50000 gives
// a profile of 25000. Two ports made with different widths therefore differ in both places.
std::shared_ptr<PortSpec> port_spec(int64_t width) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = "strip";
    spec->width = width;
    spec->set_limits(-1000, 2000);
    spec->path_profiles.emplace("core", PathProfile{width / 2, 0, {1, 0}});
    return spec;
}

// The limits run from 0 to upper, and the medium is given for the optical slot alone. Each call
// makes its own mask object, so the copy and swap tests can check the identity of the mask apart
// from that of the specification.
std::shared_ptr<ExtrusionSpec> extrusion(int64_t upper, double angle = 0) {
    auto mask = std::make_shared<MaskSpec>(MaskOperation::Difference, std::vector<MaskSpec>{MaskSpec(Layer{1, 0})},
                                           std::vector<MaskSpec>{MaskSpec(Layer{2, 0})});
    return std::make_shared<ExtrusionSpec>(Media{fake_medium("si"), nullptr}, std::array<int64_t, 2>{0, upper}, angle,
                                           0, std::move(mask));
}

// Two layers, one sharing its specification under a second name, two
// extrusion specifications (one of them twice), a port, a connection, an
// optical background medium, parametric data and properties.
std::shared_ptr<Technology> sample() {
    auto t = std::make_shared<Technology>();
    t->name = "Demo";
    t->version = "1.0";
    t->layers["core"] = layer_spec(1, "Core");
    t->layers["slab"] = layer_spec(2, "Slab");
    // The same pointer under a second name, not an equal copy. The deep copy and the qlf round
    // trip must bring it back as one object with two names.
    t->layers["wg"] = t->layers["core"];
    t->extrusion_specs = {extrusion(22000), extrusion(30000, 5)};
    // The list now has three entries but two distinct objects, the first and the last being the
    // same one. Tests that need unshared entries pop the last one first.
    t->extrusion_specs.push_back(t->extrusion_specs[0]);
    t->ports["strip"] = port_spec(50000);
    t->connected_layers.insert({Layer{1, 0}, Layer{2, 0}});
    t->background_media = {fake_medium("sio2"), nullptr};
    t->parametric_data = std::make_shared<FakeParametricData>("demo", 3);
    t->set_properties(tagged(1));
    return t;
}

// Reads as the store does: a thrown exception becomes the error.
std::shared_ptr<Technology> read_json(const json& value, std::string& message) {
    ErrorHandler error;
    Store store(error);
    std::shared_ptr<Technology> result;
    try {
        // The typed null pointer carries no object; its type selects the reader for Technology.
        result = json_read(store, value, error, static_cast<Technology*>(nullptr));
    } catch (const std::exception& e) {
        // Exceptions of the JSON library and errors reported through the handler end up in the
        // same message, so the tables of refused forms can compare both kinds in one way.
        error.error(e.what());
    }
    message = error.message;
    return result;
}

// The form is dumped to text and parsed again, so the tests compare what a stored document would
// hold and not the in-memory value that json_write returns.
json written_json(const Technology& technology) {
    ErrorHandler error;
    Store store(error);
    json form = json_write(store, technology, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return json::parse(store_dump(form));
}

// Serves two purposes: it is the exact form expected of a default technology, and a readable
// starting point from which other tests change or remove one key at a time.
const json empty_form = json::parse(R"({"background_media": {"electrical": null, "optical": null},
    "connected_layers": [], "extrusion_specs": [], "layers": [], "name": "", "parametric_data": null,
    "ports": [], "properties": null, "type": 11, "type_version": "0.0", "version": ""})");

}  // namespace

TEST(Technology, TextForms) {
    Technology t;
    // The short form falls back to a fixed phrase when the name is empty. The version is appended
    // after a space when there is one, so an unnamed technology with version "2" reads "Unnamed
    // technology 2" and a bare name has no trailing space.
    EXPECT_EQ(t.str(false), "Unnamed technology");
    EXPECT_EQ(t.str(true),
              "Technology(name=\"\", version=\"\", layers={}, extrusion_specs=[], ports={}, connected_layers={}, "
              "background_medium={})");
    t.version = "2";
    EXPECT_EQ(t.str(false), "Unnamed technology 2");
    t.name = "A";
    t.version.clear();
    EXPECT_EQ(t.str(false), "A");

    auto s = sample();
    // Dropping the second name and the repeated extrusion leaves each specification in the
    // expected text once.
    s->layers.erase("wg");
    s->extrusion_specs.pop_back();
    // The first connection is asked for as (2, 0), (1, 0) but is printed as ((1, 0), (2, 0)),
    // since connection() puts the lower layer first. The second one is given in order by hand.
    s->connected_layers = {*Technology::connection(Layer{2, 0}, Layer{1, 0}), {Layer{1, 0}, Layer{7, 3}}};
    EXPECT_EQ(s->str(false), "Demo 1.0");
    EXPECT_EQ(s->str(true), "Technology(name=\"Demo\", version=\"1.0\", layers={\"core\": " +
                                s->layers["core"]->str(true) + ", \"slab\": " + s->layers["slab"]->str(true) +
                                "}, extrusion_specs=[" + s->extrusion_specs[0]->str(true) + ", " +
                                s->extrusion_specs[1]->str(true) + "], ports={\"strip\": " + s->ports["strip"]->str(true) +
                                "}, connected_layers={((1, 0), (2, 0)), ((1, 0), (7, 3))}, "
                                "background_medium=Fake(sio2))");
}

TEST(Technology, EqualityComparesContent) {
    const auto base = sample();
    // Identity, properties, the pda_id and layer-specification properties
    // take no part.
    {
        auto other = sample();
        other->pda_id = "x";
        other->set_properties(nullptr);
        other->layers["slab"]->set_properties(tagged(9));
        // Properties of extrusion specifications are left out of the comparison too, not just
        // those of layers.
        other->extrusion_specs[1]->set_properties(tagged(9));
        // Sidewall angles closer than 1e-16 count as equal.
        other->extrusion_specs[0]->sidewall_angle = 1e-17;
        // Both directions are checked here and below, since a comparison that walks the entries of
        // one side could miss what the other side has in addition.
        EXPECT_TRUE(*base == *other);
        EXPECT_TRUE(*other == *base);
    }
    // Each row alters one aspect of a new sample. Swapping the first two extrusions turns upper
    // limits 22000, 30000, 22000 into 30000, 22000, 22000, so order counts; dropping the last one
    // removes a repeated entry, so the number counts as well. An angle of 5 + 2e-15 is a different
    // double from 5 and lies beyond the 1e-16 allowance. In the last row the parametric data fails
    // to compare, which must make the technologies unequal.
    const std::vector<std::pair<const char*, std::function<void(Technology&)>>> changes = {
        {"name", [](Technology& t) { t.name = "Other"; }},
        {"version", [](Technology& t) { t.version = "1.1"; }},
        {"layer name", [](Technology& t) { t.layers["zz"] = t.layers["slab"]; t.layers.erase("slab"); }},
        {"layer removed", [](Technology& t) { t.layers.erase("slab"); }},
        {"layer content", [](Technology& t) { t.layers["slab"]->conductive = true; }},
        {"layer minimum", [](Technology& t) { t.layers["slab"]->min_spacing = 1; }},
        {"port content", [](Technology& t) { t.ports["strip"]->width += 2; }},
        {"extrusion order", [](Technology& t) { std::swap(t.extrusion_specs[0], t.extrusion_specs[1]); }},
        {"extrusion removed", [](Technology& t) { t.extrusion_specs.pop_back(); }},
        {"sidewall angle", [](Technology& t) { t.extrusion_specs[1]->sidewall_angle = 5 + 2e-15; }},
        {"extrusion mask", [](Technology& t) { t.extrusion_specs[1]->mask_spec->dilation = 1; }},
        {"extrusion medium", [](Technology& t) { t.extrusion_specs[1]->media.optical = fake_medium("sin"); }},
        {"port name", [](Technology& t) { t.ports["rib"] = t.ports["strip"]; t.ports.erase("strip"); }},
        {"connection", [](Technology& t) { t.connected_layers.clear(); }},
        {"medium", [](Technology& t) { t.background_media.optical = fake_medium("air"); }},
        {"electrical medium", [](Technology& t) { t.background_media.electrical = fake_medium("sio2"); }},
        {"parametric value", [](Technology& t) { static_cast<FakeParametricData&>(*t.parametric_data).value = 4; }},
        {"no parametric data", [](Technology& t) { t.parametric_data.reset(); }},
        {"failed comparison", [](Technology& t) { static_cast<FakeParametricData&>(*t.parametric_data).fail = true; }},
    };
    for (const auto& [what, change] : changes) {
        // A new sample per row keeps the changes from adding up and leaves the base untouched.
        auto other = sample();
        change(*other);
        EXPECT_FALSE(*base == *other) << what;
        EXPECT_FALSE(*other == *base) << what;
    }
}

TEST(Technology, ShallowCopySharesSpecifications) {
    auto source = sample();
    source->pda_id = "pda";
    Technology copy(*source);
    EXPECT_TRUE(copy == *source);
    EXPECT_EQ(copy.pda_id, "pda");
    // The copy is an object of its own with its own identifier, although its pda_id is carried
    // over. Compare the deep copy, which drops the pda_id.
    EXPECT_NE(copy.ensure_id(), source->ensure_id());
    EXPECT_EQ(copy.layers["core"], source->layers["core"]);
    EXPECT_EQ(copy.ports["strip"], source->ports["strip"]);
    EXPECT_EQ(copy.extrusion_specs, source->extrusion_specs);
    EXPECT_EQ(copy.background_media.optical, source->background_media.optical);
    ASSERT_TRUE(copy.properties());
    // Properties are the exception to sharing: the copy has a separate set with equal content, so
    // changing the tags of one technology does not reach the other.
    EXPECT_NE(copy.properties(), source->properties());
    EXPECT_EQ(*copy.properties(), *source->properties());
    // A new record on the same data.
    auto data = std::dynamic_pointer_cast<FakeParametricData>(copy.parametric_data);
    ASSERT_TRUE(data);
    EXPECT_NE(copy.parametric_data, source->parametric_data);
    // The fake data records which kind of copy produced it; here it must be the shallow kind.
    EXPECT_FALSE(data->deep);
}

TEST(Technology, DeepCopyCopiesEverythingOnce) {
    auto source = sample();
    source->pda_id = "pda";
    DeepCopyMap memo;
    // The memo maps each source object to its copy. It is what makes a second request return the
    // same technology, and what lets specifications used twice inside the source stay single
    // objects in the copy.
    auto copy = Technology::copy(source, memo);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == *source);
    EXPECT_EQ(Technology::copy(source, memo), copy) << "one copy per memo";
    // A deep copy starts without the source's pda_id, which is also the key a stored technology is
    // filed under.
    EXPECT_TRUE(copy->pda_id.empty());
    EXPECT_NE(copy->layers["core"], source->layers["core"]);
    EXPECT_EQ(copy->layers["core"], copy->layers["wg"]) << "shared specifications stay shared";
    EXPECT_NE(copy->ports["strip"], source->ports["strip"]);
    ASSERT_EQ(copy->extrusion_specs.size(), 3u);
    EXPECT_NE(copy->extrusion_specs[0], source->extrusion_specs[0]);
    EXPECT_NE(copy->extrusion_specs[0]->mask_spec, source->extrusion_specs[0]->mask_spec);
    // Positions 0 and 2 held one object in the source, so they must hold one object in the copy.
    EXPECT_EQ(copy->extrusion_specs[0], copy->extrusion_specs[2]);
    EXPECT_NE(copy->background_media.optical, source->background_media.optical);
    EXPECT_TRUE(std::dynamic_pointer_cast<FakeParametricData>(copy->parametric_data)->deep);
    ASSERT_TRUE(copy->properties());
    EXPECT_NE(copy->properties(), source->properties());
    // A write to the copy that leaves the source alone confirms that the layer specification is
    // really separate.
    copy->layers["core"]->conductive = true;
    EXPECT_FALSE(source->layers["core"]->conductive);

    // A part that cannot be copied fails the copy and leaves no entry, so a
    // later attempt with the same memo copies afresh.
    auto failing = sample();
    // The reference stays on the data inside the source, so the failure can be switched off and
    // the same source tried again with the same memo.
    auto& data = static_cast<FakeParametricData&>(*failing->parametric_data);
    data.fail = true;
    DeepCopyMap other;
    // Failure shows as a null result, not as an exception.
    EXPECT_FALSE(Technology::copy(failing, other));
    data.fail = false;
    EXPECT_TRUE(Technology::copy(failing, other));

    auto mute = fake_medium("m");
    mute->fail_copy = true;
    failing->background_media.electrical = mute;
    // A new memo is needed: the previous one already holds a finished copy of this source and
    // would return it without copying the medium that is meant to fail.
    DeepCopyMap third;
    EXPECT_FALSE(Technology::copy(failing, third));
}

// Entries found on both sides, by name or by position, keep their object and exchange content;
// entries found on one side move across as objects. Anyone holding a pointer to the "core" layer
// or "strip" port of the updated technology therefore sees the new values through it.
TEST(Technology, SwapContentsKeepsTheObjectsThatSurvive) {
    auto mine = sample();
    mine->pda_id = "mine";
    mine->layers["old"] = layer_spec(5, "Old");
    auto theirs = std::make_shared<Technology>();
    theirs->name = "Regenerated";
    theirs->layers["core"] = layer_spec(1, "New core");
    theirs->layers["core"]->conductive = true;
    theirs->layers["core"]->set_properties(tagged(5));
    theirs->layers["new"] = layer_spec(6, "New");
    theirs->extrusion_specs = {extrusion(44000)};
    theirs->extrusion_specs[0]->mask_spec->dilation = 7;
    theirs->ports["strip"] = port_spec(70000);
    theirs->ports["rib"] = port_spec(90000);
    theirs->connected_layers.insert({Layer{1, 0}, Layer{6, 0}});
    theirs->background_media = {nullptr, fake_medium("metal")};
    theirs->set_properties(tagged(2));

    // The pointers are taken before the swap, because afterwards the maps can no longer tell which
    // object stood where.
    const auto core = mine->layers["core"], old = mine->layers["old"], theirs_new = theirs->layers["new"];
    const auto strip = mine->ports["strip"], theirs_rib = theirs->ports["rib"];
    // This leaves two distinct specifications against one on the other side: position 0 has a
    // partner, position 1 is surplus.
    mine->extrusion_specs.pop_back();
    const auto first = mine->extrusion_specs[0], second = mine->extrusion_specs[1];
    const auto first_mask = first->mask_spec;
    const auto theirs_first = theirs->extrusion_specs[0];
    const auto mine_data = mine->parametric_data;
    // The identifier is read before the swap to show that it belongs to the object and not to the
    // exchanged contents. The pda_id stays behind in the same way.
    const Uuid mine_id = mine->ensure_id();
    mine->swap_contents(*theirs);

    EXPECT_EQ(mine->name, "Regenerated");
    EXPECT_EQ(theirs->name, "Demo");
    EXPECT_EQ(mine->pda_id, "mine");
    EXPECT_EQ(mine->ensure_id(), mine_id);
    // Same object as before, now with the description, flag and properties that came from the
    // other side.
    EXPECT_EQ(mine->layers.at("core"), core);
    EXPECT_EQ(core->description, "New core");
    EXPECT_TRUE(core->conductive);
    ASSERT_TRUE(core->properties());
    EXPECT_EQ(*core->properties(), *tagged(5));
    // No entry of this name existed here, so the other side's object itself is taken over.
    EXPECT_EQ(mine->layers.at("new"), theirs_new);
    EXPECT_FALSE(mine->layers.contains("old"));
    EXPECT_EQ(theirs->layers.at("old"), old);
    // The exchange goes both ways: the other side's "core" object now carries the earlier content,
    // so a second swap would have the old values to work from.
    EXPECT_EQ(theirs->layers.at("core")->description, "Core");
    EXPECT_EQ(mine->ports.at("strip"), strip);
    EXPECT_EQ(strip->width, 70000);
    EXPECT_EQ(mine->ports.at("rib"), theirs_rib);
    // Extrusion specifications by position, masks included; the surplus moves.
    EXPECT_EQ(mine->extrusion_specs, (std::vector{first}));
    // The upper limit went from 22000 to 44000 inside the same specification, and its mask
    // likewise kept its object while the dilation became 7.
    EXPECT_EQ(first->limits[1], 44000);
    EXPECT_EQ(first->mask_spec, first_mask);
    EXPECT_EQ(first_mask->dilation, 7);
    // The other side keeps its own first object, now with the limit 22000, and receives the
    // surplus second one behind it.
    EXPECT_EQ(theirs->extrusion_specs, (std::vector{theirs_first, second}));
    EXPECT_EQ(theirs_first->limits[1], 22000);
    EXPECT_EQ(theirs_first->mask_spec->dilation, 0);
    EXPECT_EQ(mine->connected_layers, (Technology::ConnectionSet{{Layer{1, 0}, Layer{6, 0}}}));
    // The optical medium went over and the electrical one came back, so an empty slot is exchanged
    // like a filled one.
    EXPECT_TRUE(mine->background_media.electrical && !mine->background_media.optical);
    EXPECT_FALSE(mine->parametric_data);
    // Parametric data changes hands as a whole object, unlike layers and ports, whose contents are
    // exchanged in place.
    EXPECT_EQ(theirs->parametric_data, mine_data);
    EXPECT_EQ(*mine->properties(), *tagged(2));
    EXPECT_EQ(*theirs->properties(), *tagged(1));
}

TEST(Technology, Connections) {
    // A layer cannot be connected to itself, so no connection is returned.
    EXPECT_FALSE(Technology::connection(Layer{2, 1}, Layer{2, 1}));
    // Pairs are ordered by the first layer number and then by the second: (2, 0) goes before (2,
    // 1), and below (1, 5) before (2, 0). One pair of layers thus has one form, whichever way it
    // was named.
    EXPECT_EQ(*Technology::connection(Layer{2, 1}, Layer{2, 0}), (Technology::Connection{{2, 0}, {2, 1}}));
    EXPECT_EQ(*Technology::connection(Layer{1, 5}, Layer{2, 0}), (Technology::Connection{{1, 5}, {2, 0}}));

    Technology t;
    t.layers["a"] = layer_spec(2, "a");
    t.layers["b"] = layer_spec(3, "b");
    // It describes layer (2, 0) like "a" does but is not registered, so adding a connection must
    // not touch it.
    auto outside = layer_spec(2, "not in the technology");
    // Layer (4, 0) has no specification here, yet the connection is recorded. Of the registered
    // layers, "a" on (2, 0) becomes conductive and "b" on (3, 0) does not.
    t.add_connection(*Technology::connection(Layer{4, 0}, Layer{2, 0}));
    // The reversed pair normalises to the one already present, so the set still holds one
    // connection.
    t.add_connection(*Technology::connection(Layer{2, 0}, Layer{4, 0}));
    EXPECT_EQ(t.connected_layers, (Technology::ConnectionSet{{Layer{2, 0}, Layer{4, 0}}}));
    EXPECT_TRUE(t.layers["a"]->conductive);
    EXPECT_FALSE(t.layers["b"]->conductive);
    EXPECT_FALSE(outside->conductive);
    // Removing a pair that was not connected does no harm. The call after it names the layers in
    // descending order and still finds the stored (2, 0), (4, 0).
    t.remove_connection(Layer{9, 0}, Layer{2, 0});
    t.remove_connection(Layer{4, 0}, Layer{2, 0});
    EXPECT_TRUE(t.connected_layers.empty());
    EXPECT_TRUE(t.layers["a"]->conductive) << "removal leaves the flags";
}

TEST(Technology, LayerNamesView) {
    auto t = sample();
    TechnologyLayers view(t);
    EXPECT_EQ(view.table_name(), "Demo");
    ASSERT_TRUE(view.find("slab"));
    EXPECT_EQ(*view.find("slab"), (Layer{2, 0}));
    // The name has to match in full; a leading part of "slab" finds nothing.
    EXPECT_FALSE(view.find("sla"));
    std::vector<std::string> names;
    view.for_each([&](const std::string& name, const Layer& layer) {
        names.push_back(name + std::to_string(layer.layer));
    });
    // Names come in alphabetical order, and a specification with two names is visited under each,
    // so layer 1 appears as both "core1" and "wg1".
    EXPECT_EQ(names, (std::vector<std::string>{"core1", "slab2", "wg1"}));
}

TEST(TechnologyJson, FormsAndRoundTrip) {
    EXPECT_EQ(written_json(Technology()), empty_form);

    MediumPrototypeScope media;
    ParametricPrototypeScope parametric;
    auto source = sample();
    source->pda_id = "pda-7";
    const json form = written_json(*source);
    // Layers are stored as an array of name and specification pairs in name order, with the whole
    // specification, type number included, placed inline.
    EXPECT_EQ(form["layers"][0][0], "core");
    EXPECT_EQ(form["layers"][0][1]["type"], 7);
    // The repeated extrusion specification takes a place of its own in the list, so the count and
    // the positions survive storage.
    ASSERT_EQ(form["extrusion_specs"].size(), 3u);
    EXPECT_EQ(form["extrusion_specs"][1]["type"], 9);
    EXPECT_EQ(form["connected_layers"], json::parse("[[[1, 0], [2, 0]]]"));
    EXPECT_EQ(form["parametric_data"], json::parse(R"({"function": "demo", "value": 3})"));

    ErrorHandler error;
    // Goes through a complete document, written and loaded again, and not just through json_write
    // and json_read.
    auto document = store_document([&](Store& store) { store.write(source, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(document.written.contains("pda-7")) << "the pda_id keys the stored technology";
    ASSERT_EQ(document.content.size(), 1u);
    auto back = std::dynamic_pointer_cast<Technology>(document.content[0]);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *source);
    // The pda_id is used as the key of the entry and is not put back on the object that is read.
    EXPECT_TRUE(back->pda_id.empty());
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *source->properties());

    auto failing = sample();
    static_cast<FakeParametricData&>(*failing->parametric_data).fail = true;
    Store store(error);
    // When a part fails, the whole form is null, so no half-written technology reaches the
    // document.
    EXPECT_TRUE(json_write(store, *failing, error).is_null());
    EXPECT_EQ(error.message, "Error serializing technology parametric data.");
}

TEST(TechnologyJson, Connections) {
    std::string message;
    // Takes the connections out of the empty form and puts the given pairs under the chosen key; a
    // null key leaves the form with neither spelling.
    auto with = [](const char* key, const char* pairs) {
        json form = empty_form;
        form.erase("connected_layers");
        if (key) form[key] = json::parse(pairs);
        return form;
    };
    auto t = read_json(with("connections", "[[[2, 1], [2, 0]], [[2, 0], [2, 1]]]"), message);
    ASSERT_TRUE(t) << message;
    // Two entries naming the same layers in opposite order become one ordered pair, which is then
    // written under "connected_layers" even though it was read from "connections".
    EXPECT_EQ(t->connected_layers, (Technology::ConnectionSet{{Layer{2, 0}, Layer{2, 1}}}));
    EXPECT_EQ(written_json(*t)["connected_layers"], json::parse("[[[2, 0], [2, 1]]]"));

    json both = with("connections", "[[[5, 0], [6, 0]]]");
    both["connected_layers"] = json::parse("[[[1, 0], [3, 0]]]");
    t = read_json(both, message);
    ASSERT_TRUE(t) << message;
    // With both keys present "connected_layers" wins and the other one is ignored.
    EXPECT_EQ(t->connected_layers, (Technology::ConnectionSet{{Layer{1, 0}, Layer{3, 0}}}));

    // A fraction cut to the other layer makes no connection.
    t = read_json(with("connected_layers", "[[[1, 0], [1.5, 0]]]"), message);
    ASSERT_TRUE(t) << message;
    // 1.5 is cut to 1, which makes the pair (1, 0), (1, 0). Unlike a pair written with equal
    // numbers, it is dropped without an error.
    EXPECT_TRUE(t->connected_layers.empty());

    // With neither key the message names "connections", the one tried last. 1 and 1.0 are equal as
    // numbers, so that pair is refused, and the valid pair before it does not save the form.
    // 4294967296 is one more than the largest 32-bit number, and -1 falls off the other end.
    const std::vector<std::pair<json, std::string>> refused = {
        {with(nullptr, ""), "[json.exception.out_of_range.403] key 'connections' not found"},
        {with("connected_layers", "[[[1, 0], [1, 0]]]"), "A layer connection cannot name the same layer twice."},
        {with("connected_layers", "[[[3, 0], [4, 0]], [[1, 0], [1.0, 0]]]"),
         "A layer connection cannot name the same layer twice."},
        {with("connected_layers", "[[[-1, 0], [4, 0]]]"), "Layer number out of range."},
        {with("connected_layers", "[[[1, 4294967296], [4, 0]]]"), "Layer number out of range."},
        {with("connected_layers", "[[[1, 0], [1e300, 0]]]"), "Layer number out of range."},
        {with("connected_layers", "[[[1, 0]]]"), "[json.exception.out_of_range.401] array index 1 is out of range"},
        {with("connected_layers", R"([[["a", 0], [1, 0]]])"),
         "[json.exception.type_error.302] type must be number, but is string"},
        {with("connected_layers", "{}"), "Technology member 'connected_layers' must be an array."},
    };
    for (const auto& [form, expected] : refused) {
        EXPECT_FALSE(read_json(form, message)) << form.dump();
        EXPECT_EQ(message, expected) << form.dump();
    }
}

TEST(TechnologyJson, ReadingRules) {
    MediumPrototypeScope media;
    ParametricPrototypeScope parametric;
    std::string message;

    json form = written_json(*sample());
    // Position 1 holds "slab", so this adds a second "core" entry with the content of another
    // layer.
    form["layers"].push_back(json::array({"core", form["layers"][1][1]}));
    auto t = read_json(form, message);
    ASSERT_TRUE(t) << message;
    EXPECT_EQ(t->layers.at("core")->description, "Core") << "the first entry of a name stays";

    json no_media = empty_form;
    no_media["background_media"] = json::parse(R"({"optical": null, "electrical": null})");
    t = read_json(no_media, message);
    ASSERT_TRUE(t) << message;
    EXPECT_EQ(t->background_media.count(), 0);

    // Applies one change to a copy of the empty form, so the message that comes back can be traced
    // to that change.
    auto changed = [](const std::function<void(json&)>& change) {
        json form = empty_form;
        change(form);
        return form;
    };
    // A known but wrong type number is reported with its class name, an unknown one with an empty
    // name. Containers of the wrong kind, a missing medium slot and an entry without its second
    // half must fail in the same orderly way. The function name "unreadable" makes the fake
    // parametric data fail to parse.
    const std::vector<std::pair<json, std::string>> refused = {
        {changed([](json& f) { f["type"] = 7; }), "Expected type 'Technology', found 'LayerSpec'."},
        {changed([](json& f) { f["type"] = 99; }), "Expected type 'Technology', found ''."},
        {changed([](json& f) { f["name"] = 5; }), "[json.exception.type_error.302] type must be string, but is number"},
        {changed([](json& f) { f["layers"] = json::object(); }),
         "Technology members 'layers', 'extrusion_specs' and 'ports' must be arrays."},
        {changed([](json& f) { f["background_media"].erase("electrical"); }),
         "[json.exception.out_of_range.403] key 'electrical' not found"},
        {changed([](json& f) { f["layers"] = json::parse(R"([["a", {"type": 8}]])"); }),
         "Expected type 'LayerSpec', found 'MaskSpec'."},
        {changed([](json& f) { f["ports"] = json::parse(R"([["a"]])"); }),
         "[json.exception.out_of_range.401] array index 1 is out of range"},
        {changed([](json& f) { f["parametric_data"] = {{"function", "unreadable"}, {"value", 0}}; }),
         "Error parsing technology parametric data."},
        {changed([](json& f) { f["properties"] = 5; }), "[json.exception.type_error.304] cannot use at() with number"},
    };
    for (const auto& [bad, expected] : refused) {
        EXPECT_FALSE(read_json(bad, message)) << bad.dump();
        EXPECT_EQ(message, expected) << bad.dump();
    }
    // Each of these keys must be present, even where null is a valid value. "connected_layers" is
    // not in the list because its absence leads to the "connections" key, which has its own test.
    for (const char* key : {"type", "name", "version", "background_media", "layers", "extrusion_specs", "ports",
                            "parametric_data", "properties"}) {
        json missing = empty_form;
        missing.erase(key);
        EXPECT_FALSE(read_json(missing, message)) << key;
        EXPECT_EQ(message, std::string("[json.exception.out_of_range.403] key '") + key + "' not found");
    }
}

namespace {

// A record of type 11 without index: name, version, then `tail`.
std::string technology_record(const std::string& tail) {
    // The bytes are put together by hand so that the tail can hold values the writer would not
    // produce. The version is empty, so the tail begins right after its zero length.
    std::ostringstream out;
    write_u8(out, 11);
    write_varint(out, 0);
    write_string(out, "T");
    write_string(out, "");
    return out.str() + tail;
}

// Values below 128 take a single byte, so a character such as 'a' can stand in the list after its
// length: {1, 'a'} is the stored string "a".
std::string varints(std::initializer_list<uint64_t> values) {
    std::ostringstream out;
    for (uint64_t v : values) write_varint(out, v);
    return out.str();
}

std::shared_ptr<Technology> load_record(const std::string& record, std::string& message) {
    ErrorHandler error;
    auto t = qlf_load<Technology>(file_with_record(record, 11), first_record, error);
    message = error.message;
    return t;
}

}  // namespace

TEST(TechnologyQlf, RoundTripSharesSpecifications) {
    MediumPrototypeScope media;
    ParametricPrototypeScope parametric;
    auto source = sample();
    source->pda_id = "pda";
    ErrorHandler error;
    auto back = qlf_round_trip(source, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *source);
    EXPECT_TRUE(back->pda_id.empty());
    // Both names refer to one record in the file, and the reader returns one object for it.
    EXPECT_EQ(back->layers.at("core"), back->layers.at("wg"));
    ASSERT_EQ(back->extrusion_specs.size(), 3u);
    EXPECT_EQ(back->extrusion_specs[0], back->extrusion_specs[2]);
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *source->properties());

    // The second pass stores the technology without its optional parts, which must come back
    // absent and not as empty objects.
    source->parametric_data.reset();
    source->background_media = {};
    back = qlf_round_trip(source, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *source);
    EXPECT_FALSE(back->parametric_data);
}

TEST(TechnologyQlf, DamagedRecordsAreRefused) {
    MediumPrototypeScope media;
    ParametricPrototypeScope parametric;
    auto source = sample();
    ErrorHandler error;
    uint64_t offset = 0;
    // Everything the technology refers to is stored ahead of it, so the cuts below fall inside its
    // own record and the parts it points to stay readable.
    const std::string file = qlf_file([&](QlfStream& s) { offset = s.store_object(source, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The technology's record is the last one, up to the object table.
    const uint64_t end = decode_u64(file.data() + 18);
    ASSERT_LT(offset, end);
    // Tries each shorter length, from no bytes of the record up to one byte less than the whole.
    // None may yield a technology, and each must report an error.
    for (uint64_t cut = offset; cut < end; ++cut) {
        ErrorHandler cut_error;
        // The reader opens the complete file first so that its header and object table load
        // normally. The stream is then exchanged for the shortened bytes, which puts the failure
        // in the reading of the record and not in the opening of the file.
        QlfStream in(byte_stream(file), AbstractQlfStream::read_mode, cut_error);
        ASSERT_TRUE(cut_error.ok()) << cut_error.message;
        in.stream = byte_stream(file.substr(0, cut));
        // The known size has to shrink along with the bytes, or the length limits would still be
        // those of the full file.
        in.input_size = cut;
        in.stream->seekg(static_cast<std::streamoff>(offset));
        EXPECT_FALSE(qlf_read(in, cut_error, static_cast<Technology*>(nullptr))) << cut;
        EXPECT_TRUE(cut_error.has_error()) << cut;
    }

    const std::string truncated = "Truncated or corrupted Technology record in qlf stream.";
    const std::string twice = "A layer connection cannot name the same layer twice.";
    // The six zeros are, in order, the number of layers, of extrusion specifications, of ports and
    // of connections, then the media flags and the flag for parametric data. The tails below
    // change one of these places at a time.
    const std::string empty_tail = varints({0, 0, 0, 0, 0, 0});
    std::string message;
    ASSERT_TRUE(load_record(technology_record(empty_tail), message)) << message;
    // Any non-zero flag byte announces parametric data.
    auto t = load_record(technology_record(varints({0, 0, 0, 0, 0, 2}) + varints({0, 6})), message);
    ASSERT_TRUE(t) << message;
    ASSERT_TRUE(t->parametric_data);
    // The first byte after the flag is a name length of zero, hence the empty function name.
    EXPECT_EQ(t->parametric_data->function_name(), "");

    // A count far beyond the bytes left is refused as a damaged record. 26 is 0x1a, the location
    // of the record itself; 0 means that no location was given; 999 is a location the file does
    // not have. The connection rows name layer (1, 0) twice and a layer number of 2^32. The 10 in
    // the last row is the length of "unreadable".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {varints({uint64_t{1} << 40}), truncated},                      // absurd layer count
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9), truncated},  // largest layer count
        {varints({1}) + varints({1, 'a', 26}), "LayerSpec at 0x1a is self-referencing. Invalid file."},
        {varints({1}) + varints({1, 'a', 0}), "LayerSpec required, but no location provided. Invalid qlf file."},
        {varints({1}) + varints({1, 'a', 999}), "LayerSpec not found in data: unknown location 0x3e7"},
        {varints({0, uint64_t{1} << 40}), truncated},                   // absurd extrusion count
        {varints({0, 1, 0}), "ExtrusionSpec required, but no location provided. Invalid qlf file."},
        {varints({0, 0, 0, uint64_t{1} << 40}), truncated},             // absurd connection count
        {varints({0, 0, 0, 1, 1, 0, 1, 0, 0, 0}), twice},
        {varints({0, 0, 0, 1, uint64_t{1} << 32, 0, 1, 0, 0, 0}), truncated},
        {varints({0, 0, 0, 0, 0x01}), "Medium required, but no location provided. Invalid qlf file."},
        {varints({0, 0, 0, 0, 0, 1}) + varints({10}) + "unreadable" + varints({0}),
         "Unable to read parametric data."},
    };
    for (const auto& [tail, expected] : refused) {
        EXPECT_FALSE(load_record(technology_record(tail), message)) << expected;
        EXPECT_EQ(message, expected);
    }
}

TEST(TechnologyQlf, ReferenceToAnotherClass) {
    // A port entry that names the record a layer entry has loaded.
    auto layer = layer_spec(1, "a");
    // Supplies the header of the record; the body is written by hand below.
    Technology head;
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            // The layer is stored first, because its location is needed inside the record that
            // follows.
            const uint64_t layer_offset = s.store_object(layer, true, error);
            offset = s.store_record(
                head, true,
                [&](std::ostream& out) {
                    s.write_object_header(out, head, 0, error);
                    write_string(out, "T");
                    write_string(out, "");
                    // One layer "l" at the layer's location, no extrusions, one port "p" at the
                    // same location, then no connections, media or parametric data. Reading the
                    // layer entry loads a LayerSpec there, so the port entry finds an object of
                    // another class and the record is refused.
                    out << varints({1, 1, 'l', layer_offset, 0, 1, 1, 'p', layer_offset, 0, 0, 0});
                    return true;
                },
                error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_FALSE(qlf_load<Technology>(file, offset, error));
    EXPECT_EQ(error.message, "Truncated or corrupted Technology record in qlf stream.");
}

TEST(TechnologyQlf, FailedPartsLeaveNoRecord) {
    MediumPrototypeScope media;
    auto mute = fake_medium("m");
    mute->fail_write = true;
    auto failing_medium = sample();
    failing_medium->background_media.electrical = mute;
    auto failing_data = sample();
    static_cast<FakeParametricData&>(*failing_data->parametric_data).fail = true;
    // One technology fails in its electrical medium and the other in its parametric data, so both
    // kinds of nested writer are covered.
    for (const auto& technology : {failing_medium, failing_data}) {
        // A new handler per technology, so an error from the first cannot satisfy the check on the
        // second.
        ErrorHandler error;
        qlf_file(
            [&](QlfStream& stream) {
                // Zero stands for no location. The failed technology must not be listed among the
                // written objects either, or a later reference would count on a record that does
                // not exist.
                EXPECT_EQ(stream.store_object(technology, true, error), 0u);
                EXPECT_EQ(stream.written_objects.count(technology->ensure_id()), 0u);
            },
            error);
        EXPECT_TRUE(error.has_error());
    }
}

TEST(TechnologyFiles, ConfiguredDefaultTechnology) {
    ConfigGuard guard;
    MediumPrototypeScope media;
    auto technology = sample();
    // The fake reader for parametric data is not set up in this test, so the sample goes without
    // it.
    technology->parametric_data.reset();
    config.default_technology = technology;

    // The design file's configuration block refers to the technology's record.
    ErrorHandler error;
    // The callback stores nothing, so the technology's record can be in the file only because the
    // configuration refers to it.
    const std::string file = qlf_file([](QlfStream&) {}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = qlf_reader(file, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Wraps the raw configuration bytes in a stream so that the ordinary qlf reading helpers work
    // on them. Its size is set by hand, and closing it merely marks it as closed since there is
    // nothing to finish.
    struct BlockReader : AbstractQlfStream {
        explicit BlockReader(const std::string& bytes)
            : AbstractQlfStream(std::make_shared<std::stringstream>(bytes), read_mode) {
            input_size = bytes.size();
        }
        void close(ErrorHandler&) override { closed = true; }
    } block(reader->config_bytes);
    // The values have no names or offsets, so the ones ahead of the technology must be read in
    // this order and with these encodings to arrive at its location.
    read_signed_varint(block);  // grid
    read_signed_varint(block);  // tolerance
    block.read_f64();           // mesh refinement
    const uint64_t offset = read_varint(block);
    // Checked before the location is used, since a failed read would leave a meaningless number in
    // it.
    ASSERT_TRUE(block.good());
    auto loaded = reader->load_object<Technology>(offset, true, "Technology", error);
    ASSERT_TRUE(loaded) << error.message;
    EXPECT_TRUE(*loaded == *technology);

    // The store document's configuration names it by its identifier.
    technology->pda_id = "default-pda";
    // Again nothing is stored explicitly: the technology must enter the document through the
    // configuration alone, under its pda_id, and be readable by that key.
    auto document = store_document([](Store&) {}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(json::parse(document.text)["config"]["default_technology"], "default-pda");
    auto read = document.loaded->read<Technology>("default-pda", true, "Technology", error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(*read == *technology);
}

