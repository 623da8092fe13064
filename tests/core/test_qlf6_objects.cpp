// Objects of older design files: the dispatcher that decodes each record
// once and shares it, the loads of the stream, and the component, reference,
// model, technology, spec, port, terminal, medium, solid and matrix
// records with the places where the stored version changes them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "component/ReferenceFiles.hpp"
#include "geometry/StructureDispatch.hpp"
#include "qlf6_support.hpp"
#include "solid/Structure3DDispatch.hpp"
#include "technology/MediumFiles.hpp"
#include "time/TimeDomainModel.hpp"

using namespace zelk;

namespace {

// GoogleTest builds a new fixture object for each test, so the prototypes exist for the whole test
// body and their read counters start afresh per test. Within one test they are shared by every
// reader it opens, which is why a loop that counts reads has to reset them itself.
class Qlf6Objects : public ::testing::Test {
protected:
    OlderPrototypes prototypes;
};

// Walks the list in order and returns the first match. Callers have to check the result before
// using it, since an unknown name gives null.
std::shared_ptr<Component> named(const std::vector<std::shared_ptr<Component>>& components, const std::string& name) {
    for (const auto& c : components)
        if (c->name == name) return c;
    return nullptr;
}

// A minimal technology record (no entries, no media present) of `version`
// (3 or more: earlier ones always store a medium).
Qlf6Bytes bare_technology(uint16_t version, const std::string& name = "T") {
    // This expectation is not fatal: a call with version 1 or 2 marks the test as failed but still
    // builds the record, in a layout those versions do not use.
    EXPECT_GE(version, 3);
    Qlf6Bytes p;
    // After the name and version string come four zero counts, the last being the connected layer
    // pairs that exist from version 3 on. The closing zero byte is the media presence byte, so no
    // medium offset follows it.
    p.str(name).str("1").varint(0).varint(0).varint(0).varint(0).u8(0);
    p.append(parametric_bytes(OlderParametricData()));
    p.append(trailer(version));
    return p;
}

// A component record around `middle` (ports to references, as given) with
// no parametric data.
Qlf6Bytes component_record(uint16_t version, const std::string& name, uint64_t technology, const Qlf6Bytes& middle) {
    Qlf6Bytes p;
    // The technology is stored as the offset of its record, so that record has to be added to the
    // file first. Everything that differs between component tests sits in `middle`, which must
    // hold the fields in exactly the order the reader takes them.
    p.str(name).varint(technology).append(middle).append(parametric_bytes(OlderParametricData())).append(trailer(version));
    return p;
}

// Empty ports, 3D ports, terminals, ignored count, models and names, then
// the groups and references given.
Qlf6Bytes empty_head(uint16_t version) {
    Qlf6Bytes p;
    // The fourth count stands alone, with no entries belonging to it. Callers go on with three
    // more counts: layer groups, a second list that these tests leave empty, and references.
    p.varint(0).varint(0).varint(0).varint(0).varint(0).str("");
    // Version 3 added the second model name, the electrical one. Writing it for version 2 would
    // shift every later field, as the record has no field markers to recover by.
    if (version >= 3) p.str("");
    return p;
}

// A reference record placing `component` with the connection entries given.
Qlf6Bytes reference_record(uint16_t version, uint64_t component, const Qlf6Bytes& connections) {
    Qlf6Bytes p;
    // The zero byte after `connections` is the marker that ends the connection list. Callers
    // therefore pass bare entries without a terminator, and empty bytes give a reference without
    // virtual connections.
    p.u8(0).varint(component).svarint(0).svarint(0).append(connections).u8(0);
    p.append(kwargs_bytes(OlderKwargs())).append(trailer(version));
    return p;
}

}  // namespace

// Writes the same small design in each stored version and reads it back, checking first that
// values agree and then that objects are shared. All loads go through one reader per version, so
// later calls can be compared by pointer with the earlier ones.
TEST_F(Qlf6Objects, DesignOfEveryVersion) {
    for (uint16_t version = 1; version <= 6; ++version) {
        const OlderDesign design = older_design(version);
        ErrorHandler error;
        auto reader = qlf6_reader(design.bytes, error);
        ASSERT_FALSE(error.has_error()) << version << " " << error.message;

        // With false the load takes every component in the file table, including the child, which
        // is not marked as explicit. The order of the result is not relied on; the two are picked
        // out by name.
        auto all = reader->load_components(false, error);
        ASSERT_EQ(all.size(), 2u) << version << " " << error.message;
        auto top = named(all, "top");
        auto child = named(all, "child");
        // Both pointers are dereferenced right below, so a missing component has to stop the test
        // here.
        ASSERT_TRUE(top && child);
        EXPECT_EQ(*child, *design.child) << version;
        EXPECT_EQ(*top, *design.top) << version;
        EXPECT_FALSE(error.has_error()) << version << " " << error.message;

        // Each record is one object, shared by every reference to it.
        ASSERT_EQ(top->references.size(), 3u);
        // This compares pointers, not contents: three references to one record must lead to the
        // one decoded child. Equal copies would pass the value checks above and fail here.
        for (const auto& reference : top->references) EXPECT_EQ(reference->component, child);
        EXPECT_EQ(top->technology, child->technology);
        // The fiber port's cross section and the child's layout name the same structure record, so
        // both must hold the same object even though they are reached through different records.
        EXPECT_EQ(child->ports3d.at("F")->fiber_mode()->cross_section[0].first, child->structures.at({1, 0})[0]);
        EXPECT_EQ(top->virtual_connections[1].second.reference, top->references[0]);

        // With true the load keeps to entries marked explicit, which leaves the top component. It
        // must be the very object of the first load, taken from the cache and not decoded again.
        auto explicit_only = reader->load_components(true, error);
        ASSERT_EQ(explicit_only.size(), 1u);
        EXPECT_EQ(explicit_only[0], top);
        EXPECT_EQ(reader->load_components_named("child", error), std::vector<std::shared_ptr<Component>>{child});
        auto technologies = reader->load_technologies(false, error);
        ASSERT_EQ(technologies.size(), 1u);
        EXPECT_EQ(technologies[0], top->technology);
        EXPECT_EQ(*technologies[0], *design.technology) << version;
        // A technology is looked up by name and version string together. A version that is not in
        // the table gives an empty list and no error, which the check after the next line
        // confirms.
        EXPECT_EQ(reader->load_technologies_named("Demo", "1.0", error), technologies);
        EXPECT_TRUE(reader->load_technologies_named("Demo", "2.0", error).empty());
        EXPECT_FALSE(error.has_error()) << error.message;

        // Properties travel in version 6 only.
        EXPECT_EQ(static_cast<bool>(top->properties()), version == 6);
        // The properties are dereferenced inside, and in versions 1 to 5 they are null, so the
        // guard is needed.
        if (version == 6) {
            EXPECT_EQ(*top->properties(), *design.top->properties());
            EXPECT_EQ(*top->references[2]->properties(), *design.top->references[2]->properties());
            EXPECT_EQ(*child->models.at("circuit")->properties(), *design.child->models.at("circuit")->properties());
            EXPECT_EQ(*child->ports.at("P1")->properties(), *design.child->ports.at("P1")->properties());
        }
        // The terminal's structure does not join the layout.
        EXPECT_EQ(child->structures.count({10, 0}), 0u);
    }
}

// These records are loaded directly by kind and offset, without a component that leads to them.
// The kind picks the decoder and the template argument the type of pointer returned.
TEST_F(Qlf6Objects, MatricesAndSolidsOfEveryVersion) {
    for (uint16_t version = 1; version <= 6; ++version) {
        const OlderDesign design = older_design(version);
        ErrorHandler error;
        auto reader = qlf6_reader(design.bytes, error);
        auto s = reader->load<SMatrix>(Qlf6Stream::smatrix_kind, design.s_matrix_offset, error);
        ASSERT_TRUE(s) << version << " " << error.message;
        EXPECT_EQ(*s, *design.s_matrix);
        // The entry must exist with a null port: at() would throw if the name were missing from
        // the map.
        EXPECT_FALSE(s->ports.at("none"));
        auto prm = reader->load<PoleResidueMatrix>(Qlf6Stream::pole_residue_matrix_kind, design.pole_residue_offset,
                                                   error);
        ASSERT_TRUE(prm) << version << " " << error.message;
        EXPECT_EQ(*prm, *design.pole_residue);
        // The expected design is built for the same version, so its delays are those that version
        // can store; version 5, for one, has no delay table.
        EXPECT_EQ(prm->delays, design.pole_residue->delays) << version;
        // Constructive solids compare their members by identity: compare the
        // members here.
        auto solid = std::dynamic_pointer_cast<ConstructiveSolid>(
            reader->load<Structure3D>(Qlf6Stream::structure3d_kind, design.solid_offset, error));
        ASSERT_TRUE(solid) << version << " " << error.message;
        const auto& expected = static_cast<const ConstructiveSolid&>(*design.solid);
        EXPECT_EQ(solid->operation, expected.operation);
        EXPECT_EQ(*solid->medium, *expected.medium);
        // The sizes are asserted because the lines below dereference begin() of each operand set,
        // which is not allowed on an empty one.
        ASSERT_EQ(solid->operand1().size(), 1u);
        ASSERT_EQ(solid->operand2().size(), 1u);
        EXPECT_TRUE(structures3d_equal(**solid->operand1().begin(), **expected.operand1().begin()));
        EXPECT_TRUE(structures3d_equal(**solid->operand2().begin(), **expected.operand2().begin()));
        EXPECT_EQ(static_cast<bool>(solid->properties()), version == 6);
        EXPECT_FALSE(error.has_error()) << error.message;
    }
}

// Checks that two requests for one record give one object, then runs through the ways a request is
// refused. The refusals reuse the reader that has already cached the label, so some of them are
// judged against a cached object and others against the file.
TEST_F(Qlf6Objects, DispatcherSharesAndRefuses) {
    Qlf6File file(6);
    auto label = std::make_shared<Label>("x", Point{0, 0});
    const uint64_t at_label = file.label(label);
    // A port whose spec reference names the label record.
    Qlf6Bytes port;
    // The record itself is well formed; what is wrong is that the offset in the place of the port
    // spec leads to a label. The failure thus arises while the port is being decoded and has to
    // travel out to the caller.
    port.u8(0).svarint(0).svarint(0).f64(0.0).varint(at_label).append(trailer(6));
    const uint64_t at_port = file.add(Qlf6Stream::port_kind, port);
    // A time-domain model record whose matrix reference names the label.
    Qlf6Bytes model;
    model.varint(at_label).f64(1e-12).append(trailer(6));
    const uint64_t at_model = file.add(Qlf6Stream::time_domain_model_kind, model);
    const std::string bytes = file.bytes();

    ErrorHandler error;
    auto reader = qlf6_reader(bytes, error);
    auto first = reader->load<Label>(Qlf6Stream::label_kind, at_label, error);
    auto second = reader->load_object(Qlf6Stream::label_kind, at_label, error);
    ASSERT_TRUE(first);
    // The typed and untyped loads are compared by address, which shows that both go through the
    // same cache entry.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_FALSE(error.has_error());

    // `what` is printed when a case fails, as the messages are mostly the same and would not tell
    // the cases apart.
    struct Case {
        const char* what;
        uint8_t kind;
        uint64_t offset;
        const char* message;
    };
    // bytes.size() is the first offset past the end, the nearest one with nothing to read. Kinds 0
    // and 20 are asked for at the cached label and still give "Unrecognized" and not "Unexpected",
    // so the kind value is judged ahead of the mismatch with the cached object.
    const Case cases[] = {
        {"a reference to a record of another kind", Qlf6Stream::port_kind, at_port,
         "Unexpected object type: invalid or corrupted file."},
        {"a cached object of another kind", Qlf6Stream::port_kind, at_label,
         "Unexpected object type: invalid or corrupted file."},
        {"an offset inside the header", Qlf6Stream::label_kind, 12, "Unexpected object type: invalid or corrupted file."},
        {"an offset beyond the data", Qlf6Stream::label_kind, bytes.size(),
         "Unexpected object type: invalid or corrupted file."},
        {"a component not in the table", Qlf6Stream::component_kind, at_label,
         "Unexpected object type: invalid or corrupted file."},
        {"kind 0", 0, at_label, "Unrecognized object type: invalid or corrupted file."},
        {"kind 20", 20, at_label, "Unrecognized object type: invalid or corrupted file."},
        {"a time-domain model over a label", Qlf6Stream::time_domain_model_kind, at_model,
         "Unexpected object type: invalid or corrupted file."},
    };
    for (const Case& c : cases) {
        // A new handler per case keeps the message of one refusal from being taken for that of the
        // next.
        ErrorHandler case_error;
        EXPECT_FALSE(reader->load_object(c.kind, c.offset, case_error)) << c.what;
        EXPECT_EQ(case_error.message, c.message) << c.what;
    }
    // Loading goes on after closing.
    reader->close(error);
    // The result is the same pointer as before and not just an equal label, so closing the reader
    // leaves its cache in place.
    EXPECT_EQ(reader->load<Label>(Qlf6Stream::label_kind, at_label, error), first);
}

// Covers two ways in which a reference can lead to a component that must not load: the component
// is missing from the file table, or it is still being decoded when the reference asks for it. The
// two give different messages.
TEST_F(Qlf6Objects, ComponentsOutsideTheTableAndSelfReferences) {
    const uint16_t version = 6;
    Qlf6File file(version);
    const uint64_t tech = file.add(Qlf6Stream::technology_kind, bare_technology(version));
    // add() writes a record and returns its offset; this second step lists it in the file table,
    // which the loads by name and the loads of everything go by.
    file.technology(tech, "T", "1");
    // A component listed nowhere, and a reference that places it.
    Qlf6Bytes groups;
    groups.append(empty_head(version)).varint(0).varint(0).varint(0);
    // No file.component() call follows for this offset, and that omission is what the test needs:
    // the record is sound but has no table entry.
    const uint64_t hidden = file.add(Qlf6Stream::component_kind, component_record(version, "hidden", tech, groups));
    // The empty braces become empty bytes, so this reference has no virtual connections.
    const uint64_t placing = file.add(Qlf6Stream::reference_kind, reference_record(version, hidden, {}));
    Qlf6Bytes uses;
    uses.append(empty_head(version)).varint(0).varint(0).varint(1).varint(placing);
    const uint64_t parent = file.add(Qlf6Stream::component_kind, component_record(version, "parent", tech, uses));
    file.component(parent, "parent");

    // A component that places itself: its reference comes before it, naming
    // the offset where the component will stand (found by trying, since the
    // offset's own length moves it).
    const uint64_t self_reference_at = file.next();
    // The start value is a guess known to be too low, so the loop below runs at least once.
    uint64_t loop_component = self_reference_at;
    // The component begins after the reference's kind byte and its record. If the reference stands
    // at 100 and its record takes 30 bytes, the guess becomes 131; should 131 need one byte more,
    // the next guess is 132, and the loop ends once the length no longer changes. The length does
    // not shrink as the offset grows, so the guesses settle.
    while (self_reference_at + 1 + reference_record(version, loop_component, {}).size() != loop_component)
        loop_component = self_reference_at + 1 + reference_record(version, loop_component, {}).size();
    file.add(Qlf6Stream::reference_kind, reference_record(version, loop_component, {}));
    Qlf6Bytes loop_uses;
    loop_uses.append(empty_head(version)).varint(0).varint(0).varint(1).varint(self_reference_at);
    // Asserts that the record landed at the computed offset. If it did not, the reference would
    // name some other byte and the load would fail for a different reason than the self-reference.
    ASSERT_EQ(file.add(Qlf6Stream::component_kind, component_record(version, "loop", tech, loop_uses)), loop_component);
    file.component(loop_component, "loop");

    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    ASSERT_FALSE(error.has_error()) << error.message;
    // The parent is listed and sound, but the component it places is not in the table. That
    // failure inside the reference makes the parent fail as well, and the result is an empty list.
    EXPECT_TRUE(reader->load_components_named("parent", error).empty());
    EXPECT_EQ(error.message, "Object not found in file table: invalid or corrupted file.");
    ErrorHandler loop_error;
    EXPECT_TRUE(reader->load_components_named("loop", loop_error).empty());
    EXPECT_EQ(loop_error.message, "Self-referencing object: invalid or corrupted file.");
    // The loads go on past a component that does not load.
    ErrorHandler all_error;
    // Both listed components fail here, one for each reason, so the list is empty although the
    // table has two entries.
    EXPECT_TRUE(reader->load_components(false, all_error).empty());
    EXPECT_TRUE(all_error.has_error());
    // The handler already holds an error from the components, and the technology is still
    // returned: an earlier error does not stop a later load.
    EXPECT_EQ(reader->load_technologies(false, all_error).size(), 1u);
}

// Connections are stored inside the references and gathered into one list on the component that
// places them. The test checks which end belongs to which reference, the order of the list, and
// that two references naming each other are refused.
TEST_F(Qlf6Objects, VirtualConnectionsBetweenReferences) {
    const uint16_t version = 5;
    Qlf6File file(version);
    Qlf6Bytes tech_bytes = bare_technology(version);
    const uint64_t tech = file.add(Qlf6Stream::technology_kind, tech_bytes);
    file.technology(tech, "T", "1");
    Qlf6Bytes head;
    head.append(empty_head(version)).varint(0).varint(0).varint(0);
    const uint64_t child = file.add(Qlf6Stream::component_kind, component_record(version, "c", tech, head));
    file.component(child, "c", false);
    // r1: marker 2 (both ends on r1); a zero marker ends the list.
    Qlf6Bytes c1;
    // An entry is a marker, then port name and repetition index of the first end, then the same
    // for the second. Here port "a" at repetition 1 is joined to port "b" at repetition 2 of the
    // same reference.
    c1.u8(2).str("a").varint(1).str("b").varint(2);
    const uint64_t r1 = file.add(Qlf6Stream::reference_kind, reference_record(version, child, c1));
    // r2: marker 1 to r1, then marker 7 (any nonzero: both ends on r2).
    Qlf6Bytes c2;
    // Marker 1 is followed by the offset of the other reference, which holds the second end; the
    // first end stays on the reference being read. So "x" at repetition 0 is on r2 and "y" at
    // repetition 3 is on r1.
    c2.u8(1).varint(r1).str("x").varint(0).str("y").varint(3).u8(7).str("p").varint(0).str("q").varint(0);
    const uint64_t r2 = file.add(Qlf6Stream::reference_kind, reference_record(version, child, c2));
    Qlf6Bytes uses;
    // The references are listed as r1, r2, and this order fixes both the indices in `references`
    // and the order in which their connections are joined into one list.
    uses.append(empty_head(version)).varint(0).varint(0).varint(2).varint(r1).varint(r2);
    const uint64_t top = file.add(Qlf6Stream::component_kind, component_record(version, "top", tech, uses));
    file.component(top, "top");

    // Two references naming each other with marker 1.
    const uint64_t a_at = file.next();
    Qlf6Bytes a_connection;
    // The offset of b has to be written before b exists, so a fixed distance of 200 bytes is
    // chosen and a is padded to fill it.
    a_connection.u8(1).varint(a_at + 200).str("").varint(0).str("").varint(0);
    Qlf6Bytes a = reference_record(version, child, a_connection);
    a.data.resize(200, '\0');  // pad so that b starts at a_at + 200 (the kind byte counts too)
    // This leaves 199 bytes of record, which with the kind byte make 200. The padding comes after
    // the trailer, so it lies behind the fields the reader decodes. The unpadded record must be
    // shorter than this, or the resize would cut into it.
    a.data.pop_back();
    file.add(Qlf6Stream::reference_kind, a);
    // If b started anywhere else, a would name a wrong offset and the load would fail for that
    // reason and not for the cycle.
    ASSERT_EQ(file.next(), a_at + 200);
    Qlf6Bytes b_connection;
    b_connection.u8(1).varint(a_at).str("").varint(0).str("").varint(0);
    file.add(Qlf6Stream::reference_kind, reference_record(version, child, b_connection));

    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    auto loaded = reader->load_components_named("top", error);
    ASSERT_EQ(loaded.size(), 1u) << error.message;
    const auto& c = *loaded[0];
    // One connection comes from r1 and two from r2, in that order.
    ASSERT_EQ(c.virtual_connections.size(), 3u);
    const auto& refs = c.references;
    EXPECT_EQ(c.virtual_connections[0].first.reference, refs[0]);
    EXPECT_EQ(c.virtual_connections[0].second.reference, refs[0]);
    EXPECT_EQ(c.virtual_connections[0].first.port_name, "a");
    EXPECT_EQ(c.virtual_connections[0].second.repetition_index, 2u);
    EXPECT_EQ(c.virtual_connections[1].first.reference, refs[1]);
    EXPECT_EQ(c.virtual_connections[1].second.reference, refs[0]);
    EXPECT_EQ(c.virtual_connections[1].second.repetition_index, 3u);
    EXPECT_EQ(c.virtual_connections[2].second.reference, refs[1]);
    EXPECT_EQ(c.virtual_connections[2].second.port_name, "q");
    // A reference with flags 0: defaults.
    EXPECT_EQ(refs[0]->rotation, 0.0);
    EXPECT_EQ(refs[0]->scaling, 1.0);
    EXPECT_FALSE(refs[0]->x_reflection);
    EXPECT_EQ(refs[0]->repetition, Repetition{});
    EXPECT_FALSE(error.has_error()) << error.message;

    ErrorHandler loop_error;
    // Loading a asks for b, and b asks for a again while a is still being decoded. The request is
    // refused instead of recursing without end, and the refusal makes both fail.
    EXPECT_FALSE(reader->load<Qlf6Reference>(Qlf6Stream::reference_kind, a_at, loop_error));
    EXPECT_EQ(loop_error.message, "Self-referencing object: invalid or corrupted file.");

    // The reader's own references to its records go when it does: nothing
    // keeps the decoded objects alive in a cycle.
    std::weak_ptr<Reference> watch = refs[0];
    // The test's own owner has to go first; while it lives, the weak pointer could not expire
    // whatever the reader does.
    loaded.clear();
    // Dropping the reader drops its cache, the last owner of the component. `c` and `refs` point
    // into that component and must not be used from here on.
    reader.reset();
    EXPECT_TRUE(watch.expired());
}

// Versions 2 and 3 stand on either side of a layout change: version 3 adds the connected layers
// and the media presence byte to the technology, and the electrical model name to the component.
TEST_F(Qlf6Objects, ComponentRecordFields) {
    for (uint16_t version : {2, 3}) {
        Qlf6File file(version);
        auto silicon = std::make_shared<FakeMedium>("si");
        Qlf6Bytes tech_bytes;
        tech_bytes.str("T").str("1").varint(0).varint(0).varint(0);
        // Presence 1 announces an optical medium alone. The medium offset that follows is the same
        // in both versions; version 2 has it without any announcement.
        if (version >= 3) tech_bytes.varint(0).u8(1);
        tech_bytes.varint(file.medium(silicon)).append(parametric_bytes(OlderParametricData())).append(trailer(version));
        const uint64_t tech = file.add(Qlf6Stream::technology_kind, tech_bytes);
        file.technology(tech, "T", "1");
        auto a = std::make_shared<Rectangle>(Point{0, 0}, Point{10, 10}, 0.0);
        auto b = std::make_shared<Rectangle>(Point{5, 0}, Point{10, 10}, 0.0);
        const uint64_t at_a = file.structure(a), at_b = file.structure(b);
        Qlf6Bytes middle;
        // 12345 is the count that the reader must pass over: no entries follow it. If it were
        // taken as a length, the reader would consume the models and names as entries and fail.
        middle.varint(0).varint(0).varint(0).varint(12345).varint(0).str("opt");
        if (version >= 3) middle.str("elec");
        // Two groups of one layer append; a group of none makes no entry.
        middle.varint(3).layer({1, 0}).varint(1).varint(at_a).layer({4, 4}).varint(0).layer({1, 0}).varint(1).varint(at_b);
        // These are the two remaining lists of the component, both empty, the last being its
        // references.
        middle.varint(0).varint(0);
        const uint64_t at = file.add(Qlf6Stream::component_kind, component_record(version, "c", tech, middle));
        file.component(at, "c");
        ErrorHandler error;
        auto reader = qlf6_reader(file.bytes(), error);
        auto loaded = reader->load_components(true, error);
        ASSERT_EQ(loaded.size(), 1u) << version << " " << error.message;
        const Component& c = *loaded[0];
        EXPECT_EQ(c.active_optical_model_name, "opt");
        EXPECT_EQ(c.active_electrical_model_name, version >= 3 ? "elec" : "");
        // Three groups were stored and one layer remains: {4, 4} had no members and leaves no key,
        // and the two groups of {1, 0} were joined in stored order. That is why b is at index 1
        // below.
        ASSERT_EQ(c.structures.size(), 1u);
        ASSERT_EQ(c.structures.at({1, 0}).size(), 2u);
        EXPECT_TRUE(structures_equal(*c.structures.at({1, 0})[1], *b));
        // The technology's single medium reference (versions 1 and 2) is the optical one.
        ASSERT_TRUE(c.technology->background_media.optical);
        EXPECT_EQ(*c.technology->background_media.optical, *silicon);
        EXPECT_FALSE(c.technology->background_media.electrical);
    }
}

// Two components differ in nothing but the model record they name. Both fail to load, one silently
// and one with a message, and the difference is what the test checks.
TEST_F(Qlf6Objects, ModelRecords) {
    const uint16_t version = 6;
    Qlf6File file(version);
    const uint64_t tech = file.add(Qlf6Stream::technology_kind, bare_technology(version));
    file.technology(tech, "T", "1");
    Qlf6Bytes absent;
    // The leading byte 1 is the whole record: nothing after it is read, so no class name or
    // trailer is needed.
    absent.u8(1);
    const uint64_t at_absent = file.add(Qlf6Stream::model_kind, absent);
    Qlf6Bytes unregistered;
    unregistered.u8(0).str("unregistered").str("").append(parametric_bytes(OlderParametricData())).append(trailer(6));
    const uint64_t at_unregistered = file.add(Qlf6Stream::model_kind, unregistered);
    for (auto [name, model] : {std::pair{"absent", at_absent}, std::pair{"unregistered", at_unregistered}}) {
        Qlf6Bytes middle;
        // Of the five counts, the last is the number of models, here one, stored as its name and
        // the offset of its record. The two empty strings after it are the active model names.
        middle.varint(0).varint(0).varint(0).varint(0).varint(1).str("m").varint(model).str("").str("");
        middle.varint(0).varint(0).varint(0);
        // The inner add() runs first and returns the offset that is then listed under the
        // component's name.
        file.component(file.add(Qlf6Stream::component_kind, component_record(version, name, tech, middle)), name);
    }
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    // A model marked absent makes its component vanish without a report.
    EXPECT_TRUE(reader->load_components_named("absent", error).empty());
    // This has to stand before the next load, which sets a message in the same handler.
    EXPECT_FALSE(error.has_error()) << error.message;
    EXPECT_TRUE(reader->load_components_named("unregistered", error).empty());
    EXPECT_EQ(error.message, "Model class 'unregistered' not found in register.");
}

TEST_F(Qlf6Objects, TechnologyRecords) {
    // Connected layers: smaller layer first, each pair once, a pair naming
    // one layer twice dropped; two layer entries of one name keep the first,
    // though both records are decoded.
    const uint16_t version = 4;
    Qlf6File file(version);
    // The two specs differ in name and layer, so the test can tell which of them was kept under
    // the shared key.
    auto first = std::make_shared<LayerSpec>(Layer{1, 0}, "first", LayerColor{}, 0, false, false, 0, 0);
    auto second = std::make_shared<LayerSpec>(Layer{2, 0}, "second", LayerColor{}, 0, false, false, 0, 0);
    const uint64_t at_first = file.layer_spec(first), at_second = file.layer_spec(second);
    Qlf6Bytes p;
    p.str("T").str("1").varint(2).str("same").varint(at_first).str("same").varint(at_second).varint(0).varint(0);
    // The count is of pairs, not of layers: 4 pairs, 8 layers. Traced through: (2,0)-(1,0) is
    // turned into (1,0)-(2,0), the second pair repeats it, (3,1)-(3,1) is dropped, and (3,2)-(3,1)
    // is turned into (3,1)-(3,2). Two pairs remain.
    p.varint(4).layer({2, 0}).layer({1, 0}).layer({1, 0}).layer({2, 0}).layer({3, 1}).layer({3, 1});
    p.layer({3, 2}).layer({3, 1});
    p.u8(0).append(parametric_bytes(*parametric("tech", 1))).append(trailer(version));
    const uint64_t at = file.add(Qlf6Stream::technology_kind, p);
    file.technology(at, "T", "1");
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    auto technologies = reader->load_technologies(true, error);
    ASSERT_EQ(technologies.size(), 1u) << error.message;
    const Technology& t = *technologies[0];
    EXPECT_EQ(t.connected_layers, (Technology::ConnectionSet{{{1, 0}, {2, 0}}, {{3, 1}, {3, 2}}}));
    EXPECT_EQ(*t.layers.at("same"), *first);
    // The second spec is in no map of the technology, yet its cache entry holds an object, which
    // shows that its record was decoded. at() would throw if the offset had never been met.
    EXPECT_TRUE(reader->object_cache.at(at_second).object);
    EXPECT_FALSE(t.background_media.optical || t.background_media.electrical);
    ErrorHandler compare;
    EXPECT_TRUE(t.parametric_data->equals(parametric("tech", 1), compare));
}

// Tests the reading of the media pair by itself, at a given stream position and without a
// technology around it.
TEST_F(Qlf6Objects, MediaPairs) {
    auto optical = std::make_shared<FakeMedium>("opt"), electrical = std::make_shared<FakeMedium>("el");
    struct Case {
        uint16_t version;
        uint8_t presence;
        bool has_optical, has_electrical;
    };
    // Presence bit 1 stands for the optical medium and bit 2 for the electrical one; 0xFC sets all
    // the other bits and must count as neither. Version 2 has no presence byte, so its 0 is not
    // written and the optical medium is read regardless.
    const Case cases[] = {{2, 0, true, false}, {3, 0, false, false}, {3, 1, true, false},
                          {3, 2, false, true}, {6, 3, true, true},   {6, 0xFC, false, false}};
    for (const Case& c : cases) {
        Qlf6File file(c.version);
        const uint64_t o = file.medium(optical), e = file.medium(electrical);
        Qlf6Bytes pair;
        if (c.version >= 3) pair.u8(c.presence);
        if (c.has_optical) pair.varint(o);
        if (c.has_electrical) pair.varint(e);
        // A marker byte right behind the pair. Reading it at the end shows that exactly the pair
        // was consumed, no byte more or less.
        pair.u8(0x5A);
        // Added without a kind, the bytes stand bare in the file, so the returned offset is that
        // of the presence byte or, in version 2, of the medium offset.
        const uint64_t at = file.add(pair);
        ErrorHandler error;
        auto reader = qlf6_reader(file.bytes(), error);
        // The function reads from the current position instead of taking an offset, so the stream
        // has to be placed first.
        reader->stream->seekg(static_cast<std::streamoff>(at));
        // Starts with an optical medium already set. Where none is stored, as with presence 0, the
        // read has to clear it and not just leave the pair untouched.
        Media media{std::make_shared<FakeMedium>("old"), nullptr};
        ASSERT_TRUE(qlf6_read_media(*reader, media, error)) << c.version << " " << error.message;
        EXPECT_EQ(static_cast<bool>(media.optical), c.has_optical) << int(c.presence);
        EXPECT_EQ(static_cast<bool>(media.electrical), c.has_electrical) << int(c.presence);
        if (c.has_electrical) EXPECT_EQ(*media.electrical, *electrical);
        // Loading the media means reading records elsewhere in the file; the position still has to
        // end up just behind the pair.
        EXPECT_EQ(reader->read_u8(), 0x5A);
    }
}

// Versions 3 and 4 lie on either side of the change in how medium bytes are stored. The prototype
// counts its reads by form, which shows which of the two was used.
TEST_F(Qlf6Objects, MediumRecordsByVersion) {
    for (uint16_t version : {1, 3, 4, 6}) {
        Qlf6File file(version);
        const uint64_t at = file.medium(std::make_shared<FakeMedium>("bytes"));
        Qlf6Bytes corrupt;
        // This text stands where the medium's bytes belong, and the medium cannot be read from it.
        corrupt.str("corrupt");
        const uint64_t at_corrupt = file.add(Qlf6Stream::medium_kind, corrupt);
        ErrorHandler error;
        auto reader = qlf6_reader(file.bytes(), error);
        auto medium = reader->load<Medium>(Qlf6Stream::medium_kind, at, error);
        ASSERT_TRUE(medium);
        EXPECT_EQ(*medium, FakeMedium("bytes"));
        // Versions 1 to 3 hold the earlier byte form.
        EXPECT_EQ(prototypes.medium->legacy_reads, version <= 3 ? 1 : 0) << version;
        EXPECT_EQ(prototypes.medium->reads, version <= 3 ? 0 : 1) << version;
        // A medium that does not read is not kept: a second request reads it again.
        EXPECT_FALSE(reader->load<Medium>(Qlf6Stream::medium_kind, at_corrupt, error));
        EXPECT_EQ(error.message, "Error in object deserialization.");
        reader->load<Medium>(Qlf6Stream::medium_kind, at_corrupt, error);
        // One read for the good medium and one for each request of the corrupt one make 3. Were
        // the failure kept in the cache, the sum would be 2. Adding both counters makes the check
        // hold for either form.
        EXPECT_EQ(prototypes.medium->legacy_reads + prototypes.medium->reads, 3);
        // The prototype outlives this pass of the loop, so without the reset the counts of the
        // next version would start at 3.
        prototypes.medium->legacy_reads = prototypes.medium->reads = 0;
    }
}

TEST_F(Qlf6Objects, SpecRecords) {
    // Extrusion spec with flags 0: no angle, the upper limit as
    // its reference.
    Qlf6File file(3);
    auto medium = std::make_shared<FakeMedium>("m");
    const uint64_t at_medium = file.medium(medium);
    const uint64_t at_mask = file.mask_spec(std::make_shared<MaskSpec>(Layer{1, 0}));
    Qlf6Bytes extrusion;
    // With flags 0 neither angle nor reference is stored. The limits -10 and 500 follow the
    // medium, and the reference is then taken from the second of them.
    extrusion.u8(0).u8(1).varint(at_medium).svarint(-10).svarint(500).varint(at_mask).append(trailer(3));
    const uint64_t at_extrusion = file.add(Qlf6Stream::extrusion_spec_kind, extrusion);
    // Port spec with flags 0; its profile names are stored (version 3).
    Qlf6Bytes spec;
    // The limits are written as 10, -10, the upper one first, and must come back in ascending
    // order. The polarization byte 2 reads as TM, and the last count announces two path profiles.
    spec.u8(0).str("d").svarint(400).svarint(10).svarint(-10).varint(4).u8(2).f64(0.0).varint(2);
    // From version 3 a profile is a name, a width, an offset and a layer. Here "b" is stored ahead
    // of "a", and the map finds each by its name.
    spec.str("b").svarint(10).svarint(0).layer({1, 0}).str("a").svarint(20).svarint(5).layer({2, 0});
    spec.append(trailer(3));
    const uint64_t at_spec = file.add(Qlf6Stream::port_spec_kind, spec);
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    auto e = reader->load<ExtrusionSpec>(Qlf6Stream::extrusion_spec_kind, at_extrusion, error);
    ASSERT_TRUE(e) << error.message;
    EXPECT_EQ(e->sidewall_angle, 0.0);
    EXPECT_EQ(e->reference, 500);
    EXPECT_EQ(e->limits, (std::array<int64_t, 2>{-10, 500}));
    auto p = reader->load<PortSpec>(Qlf6Stream::port_spec_kind, at_spec, error);
    ASSERT_TRUE(p) << error.message;
    // Flags 0 means that these optional fields are absent from the record, so they must come back
    // as zero or null.
    EXPECT_EQ(p->added_solver_modes, 0u);
    EXPECT_EQ(p->default_radius, 0);
    EXPECT_FALSE(p->electrical_spec);
    EXPECT_EQ(p->num_modes, 4u);
    EXPECT_EQ(p->polarization, PortSpec::polarization_tm);
    EXPECT_EQ(p->limits, (std::array<int64_t, 2>{-10, 10}));
    EXPECT_EQ(p->path_profiles, (PathProfileMap{{"a", {20, 5, {2, 0}}}, {"b", {10, 0, {1, 0}}}}));

    // Versions 1 and 2 name their profiles by position; a name met twice
    // keeps its first profile.
    Qlf6File older(1);
    Qlf6Bytes unnamed;
    unnamed.u8(0).str("").svarint(1).svarint(0).svarint(0).varint(1).u8(0).f64(0.0).varint(11);
    // Eleven profiles with widths 10 to 20 and no names. The position i becomes the name, so "T0"
    // has width 10 and "T10" has width 20; going past ten checks a name with two digits.
    for (int i = 0; i < 11; ++i) unnamed.svarint(10 + i).svarint(0).layer({1, 0});
    unnamed.append(trailer(1));
    const uint64_t at_unnamed = older.add(Qlf6Stream::port_spec_kind, unnamed);
    auto old_reader = qlf6_reader(older.bytes(), error);
    auto q = old_reader->load<PortSpec>(Qlf6Stream::port_spec_kind, at_unnamed, error);
    ASSERT_TRUE(q) << error.message;
    ASSERT_EQ(q->path_profiles.size(), 11u);
    EXPECT_EQ(q->path_profiles.at("T0").width, 10);
    EXPECT_EQ(q->path_profiles.at("T10").width, 20);
}

// A port's centre is rounded on reading, to the grid in the reader's settings and not to one kept
// in the file. The rounding differs by axis, depending on the port's direction.
TEST_F(Qlf6Objects, PortsSnapToTheReadersGrid) {
    struct Case {
        int64_t grid;
        Point stored;
        double direction;
        Point read;
    };
    // Along an axis-parallel direction the centre goes to the whole grid, across it to half the
    // grid: with grid 100 and direction 0, x 149 becomes 100 and y 149 becomes 150. At 45 degrees
    // both use the half grid. Ties go up, so -25 becomes 0 and 25 becomes 50. With grid 10 the
    // step across is 5, so -3 becomes -5.
    const Case cases[] = {
        {100, {149, 149}, 0.0, {100, 150}},
        {100, {149, 149}, 90.0, {150, 100}},
        {100, {149, 149}, 45.0, {150, 150}},
        {100, {-25, 25}, 45.0, {0, 50}},
        {100, {-26, 151}, 180.0, {0, 150}},
        // An odd half grid: nearest multiples, halves up.
        {10, {-3, 2}, 45.0, {-5, 0}},
        {10, {-8, 7}, 90.0, {-10, 10}},
    };
    for (const Case& c : cases) {
        Qlf6File file;
        auto spec = std::make_shared<PortSpec>();
        spec->width = 100;
        const uint64_t at_spec = file.port_spec(spec);
        Qlf6Bytes port;
        // Flags 0 leaves out the optional fields, which is why the bend radius and both booleans
        // are checked for their defaults below.
        port.u8(0).svarint(c.stored[0]).svarint(c.stored[1]).f64(c.direction).varint(at_spec).append(trailer(6));
        const uint64_t at = file.add(Qlf6Stream::port_kind, port);
        ErrorHandler error;
        Settings settings;
        settings.grid = c.grid;
        auto read = qlf6_load<Port>(file.bytes(), Qlf6Stream::port_kind, at, error, settings);
        ASSERT_TRUE(read) << error.message;
        EXPECT_EQ(read->center, c.read) << c.grid << " " << c.direction;
        EXPECT_EQ(read->bend_radius, 0);
        EXPECT_FALSE(read->extended || read->inverted);
    }
}

TEST_F(Qlf6Objects, FiberAndGaussianPorts) {
    // Builds a 3D port record that may be broken at either of two places: the leading byte, or the
    // mode byte after the centre and the input vector.
    auto record = [](uint8_t leading, std::array<int64_t, 3> center, std::array<double, 3> vector, uint8_t mode) {
        Qlf6Bytes p;
        p.u8(leading);
        for (int64_t c : center) p.svarint(c);
        for (double v : vector) p.f64(v);
        p.u8(mode);
        // Only mode 0, the Gaussian one, is followed by these four values. For the unknown mode 2
        // nothing is written, as the reader has to stop at the mode byte.
        if (mode == 0) p.f64(2.5).f64(1.0).f64(45.0).f64(0.01);
        p.append(trailer(6));
        return p;
    };
    Qlf6File file;
    const uint64_t scaled = file.add(Qlf6Stream::port3d_kind, record(0, {26, 24, -26}, {0.0, 0.0, 2.0}, 0));
    const uint64_t zero = file.add(Qlf6Stream::port3d_kind, record(0, {0, 0, 0}, {0.0, 0.0, 0.0}, 0));
    const uint64_t bad_mode = file.add(Qlf6Stream::port3d_kind, record(0, {0, 0, 0}, {1.0, 0.0, 0.0}, 2));
    const uint64_t leading = file.add(Qlf6Stream::port3d_kind, record(1, {0, 0, 0}, {1.0, 0.0, 0.0}, 0));
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    auto port = reader->load<Port3D>(Qlf6Stream::port3d_kind, scaled, error);
    ASSERT_TRUE(port) << error.message;
    EXPECT_EQ(port->type(), TypeId::GaussianPort);
    // The stored vector (0, 0, 2) is scaled to length one. The zero vector checked further down
    // has no length to divide by and must come back as zeros, not as NaN.
    EXPECT_EQ(port->input_vector, (std::array<double, 3>{0.0, 0.0, 1.0}));
    // 26, 24 and -26 go to 50, 0 and -50: all three coordinates are rounded to steps of 50 here,
    // whatever the direction.
    EXPECT_EQ(port->center, (std::array<int64_t, 3>{50, 0, -50}));
    EXPECT_EQ(port->gaussian_mode()->polarization_angle, 45.0);
    EXPECT_EQ(reader->load<Port3D>(Qlf6Stream::port3d_kind, zero, error)->input_vector,
              (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_FALSE(reader->load<Port3D>(Qlf6Stream::port3d_kind, leading, error));
    // A leading byte of 1 gives null without a report. The check has to come before the load with
    // the bad mode, which writes into the same handler.
    EXPECT_FALSE(error.has_error());
    EXPECT_FALSE(reader->load<Port3D>(Qlf6Stream::port3d_kind, bad_mode, error));
    EXPECT_EQ(error.message, "Unexpected port mode type: invalid or currupted file.");
}

// All solids start with a type byte and a medium; what follows depends on the type. One file holds
// good and broken records side by side, so the solids can also be checked for sharing members.
TEST_F(Qlf6Objects, SolidRecords) {
    Qlf6File file;
    auto medium = std::make_shared<FakeMedium>("m");
    const uint64_t at_medium = file.medium(medium);
    // Vertex deltas (1, 0, 0), (0, 1, 0), (-1, 0, 0); triangle deltas
    // (0, 1, 2) and (0, 1, 1), the last 1 coded with its sign bit (0x03).
    Qlf6Bytes polyhedron;
    polyhedron.u8(0).varint(at_medium).u8(0).varint(3);
    // Each vertex is stored as its difference from the one before, the first from the origin:
    // (1,0,0), then plus (0,1,0) gives (1,1,0), then plus (-1,0,0) gives (0,1,0).
    polyhedron.svarint(1).svarint(0).svarint(0).svarint(0).svarint(1).svarint(0).svarint(-1).svarint(0).svarint(0);
    // Triangles are summed the same way, index by index: (0,1,2) plus (0,1,1) gives (0,2,3). The
    // last byte carries a sign bit, and the reader must take its size alone: applying the sign
    // would give 1 instead of 3.
    polyhedron.varint(2).varint(0).varint(1).varint(2).varint(0).varint(1).u8(0x03).append(trailer(6));
    const uint64_t at_polyhedron = file.add(Qlf6Stream::structure3d_kind, polyhedron);
    Qlf6Bytes leading;
    // The record ends at the leading byte 1, since the reader gives up there, without an error.
    leading.u8(0).varint(at_medium).u8(1);
    const uint64_t at_leading = file.add(Qlf6Stream::structure3d_kind, leading);
    const uint64_t at_face = file.structure(std::make_shared<Rectangle>(Point{0, 0}, Point{10, 10}, 0.0));
    Qlf6Bytes extruded;
    // The byte after the medium tells whether dilations are stored. With 0 there are none and both
    // read as 0; the last byte before the trailer is the axis.
    extruded.u8(1).varint(at_medium).u8(0).varint(at_face).svarint(0).svarint(100).u8(1).append(trailer(6));
    const uint64_t at_extruded = file.add(Qlf6Stream::structure3d_kind, extruded);
    Qlf6Bytes dilated;
    // With 1 the two dilations stand between the limits and the axis.
    dilated.u8(1).varint(at_medium).u8(1).varint(at_face).svarint(0).svarint(100).svarint(5).svarint(-5).u8(2);
    dilated.append(trailer(6));
    const uint64_t at_dilated = file.add(Qlf6Stream::structure3d_kind, dilated);
    // A constructive solid that lists one member twice in a set.
    Qlf6Bytes constructive;
    constructive.u8(2).varint(at_medium).u8(0).varint(2).varint(at_polyhedron).varint(at_polyhedron);
    // The second operand set has one member, and the operation byte 1 after it reads as an
    // intersection.
    constructive.varint(1).varint(at_extruded).u8(1).append(trailer(6));
    const uint64_t at_constructive = file.add(Qlf6Stream::structure3d_kind, constructive);
    Qlf6Bytes unknown;
    unknown.u8(3).varint(at_medium);
    const uint64_t at_unknown = file.add(Qlf6Stream::structure3d_kind, unknown);
    const uint64_t at_label = file.label(std::make_shared<Label>("l", Point{0, 0}));
    Qlf6Bytes bad_medium;
    // Type 3 is as unknown here as in the record above, but the medium is wrong too. The message
    // expected at the end is that of the medium, so the medium is loaded before the type is
    // judged.
    bad_medium.u8(3).varint(at_label);
    const uint64_t at_bad_medium = file.add(Qlf6Stream::structure3d_kind, bad_medium);

    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    auto p = std::dynamic_pointer_cast<Polyhedron>(reader->load<Structure3D>(Qlf6Stream::structure3d_kind, at_polyhedron, error));
    ASSERT_TRUE(p) << error.message;
    EXPECT_EQ(p->vertices, (std::vector<Point3>{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
    EXPECT_EQ(p->triangles, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(*p->medium, *medium);
    auto e = std::dynamic_pointer_cast<Extruded>(reader->load<Structure3D>(Qlf6Stream::structure3d_kind, at_extruded, error));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dilations, (std::array<int64_t, 2>{0, 0}));
    EXPECT_EQ(e->axis(), 1);
    auto d = std::dynamic_pointer_cast<Extruded>(reader->load<Structure3D>(Qlf6Stream::structure3d_kind, at_dilated, error));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dilations, (std::array<int64_t, 2>{5, -5}));
    // Both solids name one face record and share the decoded object.
    EXPECT_EQ(d->face, e->face);
    auto c = std::dynamic_pointer_cast<ConstructiveSolid>(
        reader->load<Structure3D>(Qlf6Stream::structure3d_kind, at_constructive, error));
    ASSERT_TRUE(c);
    // Two entries of the same offset give the same pointer, and the operand set holds it once.
    EXPECT_EQ(c->operand1().size(), 1u);
    EXPECT_EQ(*c->operand1().begin(), p);
    EXPECT_EQ(c->operation, ConstructiveSolid::Operation::Intersection);
    EXPECT_FALSE(reader->load<Structure3D>(Qlf6Stream::structure3d_kind, at_leading, error));
    EXPECT_FALSE(error.has_error()) << error.message;
    EXPECT_FALSE(reader->load<Structure3D>(Qlf6Stream::structure3d_kind, at_unknown, error));
    EXPECT_EQ(error.message, "Unexpected structure3d type: invalid or currupted file.");
    // When the medium does not load, its own reason stands.
    ErrorHandler medium_error;
    EXPECT_FALSE(reader->load<Structure3D>(Qlf6Stream::structure3d_kind, at_bad_medium, medium_error));
    EXPECT_EQ(medium_error.message, "Unexpected object type: invalid or corrupted file.");
}

// Uses hand-written records to pin down what happens to repeated keys, which a design written from
// real objects would not contain, as maps have no repeated keys. The rule is not the same for all
// tables.
TEST_F(Qlf6Objects, MatrixRecords) {
    // S matrix: no frequencies; a key pair given twice takes the later
    // values; a port name given twice keeps its first entry; presence 0
    // gives an entry without a port.
    Qlf6File file(5);
    auto spec = std::make_shared<PortSpec>();
    const uint64_t at_port = file.port(std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, true, false, 100));
    Qlf6Bytes s;
    // The number of values per key pair equals the number of frequencies. With none, each pair is
    // followed directly by the next one, and the element read back is an empty list.
    s.varint(0).varint(2).str("a").str("b").str("a").str("b");
    // The first "P" has presence 0 and so no offset; the second has a port. The first entry wins,
    // so the port read back is null although a port was stored.
    s.varint(2).str("P").u8(0).str("P").u8(1).varint(at_port).varint(0).append(trailer(5));
    const uint64_t at_s = file.add(Qlf6Stream::smatrix_kind, s);
    // Pole-residue matrix of version 5 (no delay table) with two poles.
    Qlf6Bytes prm;
    // Two poles, -1+2i and -1-2i, each stored as real and imaginary part, then one key pair of
    // residues.
    prm.varint(2).f64(-1.0).f64(2.0).f64(-1.0).f64(-2.0).varint(1).str("a").str("b");
    // A key pair has one value more than there are poles, so two poles need three: 0, 1-1i and
    // 2-2i. The count is not stored; with a wrong number of values here the later fields would be
    // misread.
    for (int i = 0; i < 3; ++i) prm.f64(i).f64(-i);
    prm.varint(0).varint(0).f64(1.5).append(trailer(5));
    const uint64_t at_prm = file.add(Qlf6Stream::pole_residue_matrix_kind, prm);
    Qlf6Bytes model;
    model.varint(at_prm).f64(0.25).append(trailer(5));
    const uint64_t at_model = file.add(Qlf6Stream::time_domain_model_kind, model);
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    auto read_s = reader->load<SMatrix>(Qlf6Stream::smatrix_kind, at_s, error);
    ASSERT_TRUE(read_s) << error.message;
    EXPECT_TRUE(read_s->frequencies.empty());
    EXPECT_EQ(read_s->elements.size(), 1u);
    EXPECT_TRUE(read_s->elements.at({"a", "b"}).empty());
    ASSERT_EQ(read_s->ports.size(), 1u);
    EXPECT_FALSE(read_s->ports.at("P"));
    auto read_prm = reader->load<PoleResidueMatrix>(Qlf6Stream::pole_residue_matrix_kind, at_prm, error);
    ASSERT_TRUE(read_prm) << error.message;
    // A time-domain model over that matrix shares it and starts at rest.
    auto read_model = reader->load<TimeDomainModel>(Qlf6Stream::time_domain_model_kind, at_model, error);
    ASSERT_TRUE(read_model) << error.message;
    EXPECT_EQ(read_model->pole_residue_matrix(), read_prm);
    EXPECT_EQ(read_model->time_step(), 0.25);
    EXPECT_TRUE(read_model->state_by_key().empty());
    EXPECT_EQ(read_prm->residues.at({"a", "b"}).size(), 3u);
    // The extra value after those of the two poles is kept at the end of the same list.
    EXPECT_EQ(read_prm->residues.at({"a", "b"})[2], (std::complex<double>{2.0, -2.0}));
    EXPECT_EQ(read_prm->frequency_scaling, 1.5);
    EXPECT_TRUE(read_prm->delays.empty());

    // Version 6 reads a delay table there: the first of a key pair stays;
    // a negative delay is refused.
    for (double second : {5e-12, -1e-12}) {
        Qlf6File six(6);
        Qlf6Bytes with_delays;
        // After zero poles and zero residue pairs comes the delay table with the same key pair
        // twice. The second value is the one that varies between the two passes.
        with_delays.varint(0).varint(0).varint(2).str("a").str("b").f64(1e-12).str("a").str("b").f64(second);
        with_delays.varint(0).varint(0).f64(1.0).append(trailer(6));
        const uint64_t at = six.add(Qlf6Stream::pole_residue_matrix_kind, with_delays);
        ErrorHandler delay_error;
        auto read = qlf6_load<PoleResidueMatrix>(six.bytes(), Qlf6Stream::pole_residue_matrix_kind, at, delay_error);
        // With 5e-12 the pair keeps its first delay, 1e-12. With -1e-12 the whole matrix is
        // refused, even though the repeated entry would have been dropped: the sign is checked for
        // every stored entry, not just for those kept.
        if (second > 0) {
            ASSERT_TRUE(read) << delay_error.message;
            EXPECT_EQ(read->delays.at({"a", "b"}), 1e-12);
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(delay_error.message, "Delays cannot be negative (negative value in ('a', 'b')).");
        }
    }
}
