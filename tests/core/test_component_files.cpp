// Design-file records of components and references, and the JSON forms'
// failures that need hand-made update kwargs or parametric data.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/Component.hpp"
#include "component/ComponentFiles.hpp"
#include "component/ReferenceFiles.hpp"
#include "config_guard.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Label.hpp"
#include "geometry/Rectangle.hpp"
#include "object/Config.hpp"
#include "object/Properties.hpp"
#include "object/UpdateKwargs.hpp"
#include "parametric_support.hpp"
#include "technology_support.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "port/Terminal.hpp"
#include "technology/Technology.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Default settings; the ports below take their grid from here.
const Settings settings;

// Update kwargs holding one number, stored in both forms; a negative number
// reads back as nothing without a report, `fail` makes writes fail.
struct StoredKwargs : UpdateKwargs {
    int64_t value = 0;
    bool fail = false;
    explicit StoredKwargs(int64_t value = 0) : value(value) {}
    // The value and the fail flag are both copied; the deep-copy arguments have no effect because
    // nothing is shared.
    std::shared_ptr<UpdateKwargs> copy(bool, DeepCopyMap&) const override {
        return std::make_shared<StoredKwargs>(*this);
    }
    // The cast gives null for a null pointer or another type, so both compare as different. The
    // fail flag is left out of the comparison.
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        auto o = std::dynamic_pointer_cast<StoredKwargs>(other);
        return o && o->value == value;
    }
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t) const override {
        return std::make_shared<StoredKwargs>(*this);
    }
    // The number is written even when the call then reports failure, and no message is recorded.
    // The caller has to go by the return value and supply the message itself.
    bool write_json(json& out, Store&, ErrorHandler&) const override {
        out = {{"value", value}};
        return !fail;
    }
    // A missing "value" key makes at() throw, while a negative number gives a null result with the
    // error handler left untouched.
    std::shared_ptr<UpdateKwargs> read_json(const json& in, Store&, ErrorHandler&) const override {
        int64_t v = in.at("value").get<int64_t>();
        return v < 0 ? nullptr : std::make_shared<StoredKwargs>(v);
    }
    // The signed form lets a negative number be written without trouble, so that the failure comes
    // up on reading.
    bool write_qlf(std::ostream& out, QlfStream&, ErrorHandler&) const override {
        write_signed_varint(out, value);
        return !fail;
    }
    std::shared_ptr<UpdateKwargs> read_qlf(QlfStream& stream, ErrorHandler&) const override {
        int64_t v = read_signed_varint(stream);
        return v < 0 ? nullptr : std::make_shared<StoredKwargs>(v);
    }
};

class ComponentFiles : public ::testing::Test {
protected:
    // Readers create update kwargs through this prototype, so it has to be in place before a test
    // loads anything.
    void SetUp() override { config.update_kwargs_prototype = std::make_shared<StoredKwargs>(); }
    void TearDown() override { config.update_kwargs_prototype = previous_kwargs_; }

    ParametricPrototypeScope parametric_;
    // This initializer runs when the fixture is constructed, before SetUp replaces the prototype,
    // so TearDown can put the earlier one back.
    std::shared_ptr<UpdateKwargs> previous_kwargs_ = config.update_kwargs_prototype;
};

// Each call returns a separate object, so two specifications of equal width can still be told
// apart by pointer.
std::shared_ptr<PortSpec> spec_of(int64_t width) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = width;
    return spec;
}

std::shared_ptr<Technology> technology() {
    auto t = std::make_shared<Technology>();
    t->name = "tech";
    t->ports["strip"] = spec_of(150000);
    return t;
}

std::shared_ptr<Rectangle> box(int64_t x) { return std::make_shared<Rectangle>(Point{x, 0}, Point{1000, 2000}, 0); }

// The port uses the very specification object held by the technology, not an equal one, so tests
// can check that sharing survives a round trip. The technology passed in must therefore have a
// "strip" entry.
std::shared_ptr<Component> leaf(const std::shared_ptr<Technology>& tech) {
    auto c = std::make_shared<Component>("leaf", tech);
    c->structures[{1, 0}].push_back(box(0));
    c->labels[{2, 0}].push_back(std::make_shared<Label>("L", Point{5, 5}));
    c->set_port(std::make_shared<Port>(Point{0, 0}, 180, 0, tech->ports["strip"], true, false, settings.grid), "P");
    c->terminals["T"] = std::make_shared<Terminal>(Layer{1, 0}, box(100));
    return c;
}

// Every kind of content a record holds, nets included.
std::shared_ptr<Component> rich(const std::shared_ptr<Technology>& tech) {
    auto child = leaf(tech);
    auto top = std::make_shared<Component>("top", tech);
    top->structures[{1, 0}] = {box(0), box(5000)};
    top->structures[{4, 2}];  // an entry with no structure
    top->labels[{2, 0}].push_back(std::make_shared<Label>("top", Point{1, 1}));
    // The direction 0.1 has no exact binary form, so a value that was rounded or shortened on the
    // way to the file would come back different.
    top->set_port(std::make_shared<Port>(Point{1000, 0}, 0.1, -500, tech->ports["strip"], true, true, settings.grid),
                  "P1");
    // This specification has the same width as "strip" but is an object of its own. A loader that
    // merged equal specifications would be caught by it.
    top->set_port(std::make_shared<Port>(Point{0, 1000}, 90, 0, spec_of(150000), false, false, settings.grid),
                  "P10");
    top->set_port3d(std::make_shared<Port3D>(std::array<int64_t, 3>{1, 2, 3}, std::array<double, 3>{1, 0, 0},
                                             std::make_shared<GaussianMode>(250000, 10, 5, 0.5), settings),
                    "G");
    top->terminals["VDD"] = std::make_shared<Terminal>(Layer{1, 0}, box(300));
    auto array = std::make_shared<Reference>(child, Point{100, 200}, 30, 2, true, Repetition{3, 2, {1000, 2000}});
    array->update_kwargs = std::make_shared<StoredKwargs>(7);
    auto single = std::make_shared<Reference>(child, Point{-4000, 0});
    top->references = {array, single};
    // Index 5 is the last of the six instances of the 3 by 2 array.
    top->virtual_connections.push_back({{array, "P", 5}, {single, "P", 0}});
    // The first member has no reference and names a terminal of the top component itself. The
    // second names a terminal of a placed component, and the third a port name along with instance
    // index 4, so each kind of member is stored.
    top->virtual_nets.push_back({{nullptr, "VDD", 0, ""}, {single, "T", 0, ""}, {array, "core", 4, "P"}});
    top->active_optical_model_name = "optical";
    top->parametric_data = std::make_shared<FakeParametricData>("cell", 3);
    auto properties = std::make_shared<Properties>();
    properties->entries["note"].push_back(PropertyValue(int64_t{1}));
    top->set_properties(properties);
    return top;
}

// The bytes of a file holding `object` and its offset.
struct Written {
    std::string bytes;
    uint64_t offset = 0;
};

// The offset is known only while the stream is open, so it is caught inside the callback. Failures
// go to the error handler, which callers check before they use the bytes.
template <typename T>
Written write_file(const std::shared_ptr<T>& object, ErrorHandler& error) {
    Written w;
    w.bytes = qlf_file([&](QlfStream& s) { w.offset = s.store_object(object, true, error); }, error);
    return w;
}

// The header keeps the file's size at byte 10 and the offset of the tables at byte 18, each as
// eight bytes. Tests that change the length of a file have to rewrite both.
uint64_t table_offset(const std::string& bytes) { return decode_u64(bytes.data() + 18); }

// The record of the object written last: from its offset to the tables.
std::string last_record(const Written& w) {
    // This holds just for the last object stored: its dependencies are written before it, and the
    // tables follow directly after it.
    return w.bytes.substr(w.offset, table_offset(w.bytes) - w.offset);
}

// The number of leading one bits in the first byte tells how many bytes follow: 0x05 stands alone,
// 0x80 has one leading one and takes 2 bytes, 0xC0 has two and takes 3. The cast to an unsigned
// byte matters because char may be signed, which would break the comparisons.
size_t varint_size(const std::string& bytes, size_t at) {
    const auto first = static_cast<uint8_t>(bytes[at]);
    if (first < 0x80) return 1;
    if (first == 0xFF) return 9;
    return 1 + static_cast<size_t>(std::countl_one(first));
}

std::shared_ptr<Component> load_component(const std::string& bytes, uint64_t offset, ErrorHandler& error) {
    return qlf_load<Component>(bytes, offset, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// Round trips

TEST_F(ComponentFiles, RichComponentRoundTrip) {
    auto top = rich(technology());
    ErrorHandler error;
    auto loaded = qlf_round_trip(top, error);
    ASSERT_TRUE(loaded) << error.message;
    // An entry without structures is not recreated.
    EXPECT_EQ(loaded->structures.count(Layer{4, 2}), 0u);
    // The source drops the empty entry too, or the comparison below would fail over something the
    // binary form does not keep.
    top->structures.erase(Layer{4, 2});
    EXPECT_TRUE(*loaded == *top);
    EXPECT_EQ(loaded->active_optical_model_name, "optical");
    ASSERT_TRUE(loaded->properties());
    EXPECT_EQ(loaded->properties()->entries.size(), 1u);
    // Shared objects stay shared: the placed component, the technology and its
    // specification, and the references named by connections and nets.
    const auto& refs = loaded->references;
    ASSERT_EQ(refs.size(), 2u);
    // These compare pointers, not contents: equal but separate copies would pass the equality
    // check above and fail here.
    EXPECT_EQ(refs[0]->component, refs[1]->component);
    EXPECT_EQ(refs[0]->component->technology, loaded->technology);
    EXPECT_EQ(loaded->ports.at("P1")->spec, loaded->technology->ports.at("strip"));
    EXPECT_NE(loaded->ports.at("P10")->spec, loaded->technology->ports.at("strip"));
    EXPECT_EQ(loaded->ports.at("P1")->input_direction, 0.1);
    EXPECT_EQ(loaded->virtual_connections[0].first.reference, refs[0]);
    EXPECT_EQ(loaded->virtual_connections[0].second.reference, refs[1]);
    ASSERT_EQ(loaded->virtual_nets.size(), 1u);
    EXPECT_EQ(loaded->virtual_nets[0][0].reference, nullptr);
    EXPECT_EQ(loaded->virtual_nets[0][2].reference, refs[0]);
    EXPECT_EQ(loaded->virtual_nets[0][2].port_name, "P");
    auto kwargs = std::dynamic_pointer_cast<StoredKwargs>(refs[0]->update_kwargs.shared());
    ASSERT_TRUE(kwargs);
    EXPECT_EQ(kwargs->value, 7);
    // A reference stored without update kwargs must come back without them rather than with a
    // default value.
    EXPECT_FALSE(refs[1]->update_kwargs);
}

TEST_F(ComponentFiles, EmptyComponentRecord) {
    auto tech = technology();
    auto c = std::make_shared<Component>("e", tech);
    ErrorHandler error;
    Written w = write_file(c, error);
    ASSERT_TRUE(error.ok()) << error.message;
    const std::string record = last_record(w);
    // Head, name, the technology's offset, four empty named lists, two empty
    // model names, empty layer maps, references, connections and nets, and
    // no parametric data.
    ASSERT_EQ(record.size(), 17u);
    EXPECT_EQ(record.substr(0, 4), bytes_of({26, 0, 1, 'e'}));
    // Byte 4 is passed over because it holds the technology's offset, which depends on where that
    // record landed.
    EXPECT_EQ(record.substr(5), std::string(12, '\0'));
    auto loaded = load_component(w.bytes, w.offset, error);
    ASSERT_TRUE(loaded) << error.message;
    EXPECT_TRUE(*loaded == *c);
}

TEST_F(ComponentFiles, ReferenceRecordFields) {
    auto child = std::make_shared<Component>("child", technology());
    // The flags tell which optional fields follow the component offset; a field at its default
    // sets no flag and takes no bytes.
    struct Case {
        Reference reference;
        std::string after_component;  // the bytes after the component offset
        uint8_t flags;
    };
    Reference mirrored(child, {0, 0}, 90, 1, true);
    // The expected bytes of the angle come from the writer's own primitive, so the case does not
    // spell out how a double is laid out.
    std::ostringstream ninety;
    write_f64(ninety, 90);
    // Signed numbers are stored as twice their magnitude, plus one if negative: -1 becomes 3, 5
    // becomes 10 and -5 becomes 11. Columns and rows are stored as they are. The mirrored case
    // sets two flag bits, but only the angle adds bytes, since the reflection is told by its flag
    // alone.
    const Case cases[] = {
        {Reference(child), "", 0},
        {mirrored, ninety.str(), 10},
        {Reference(child, {-1, 0}), bytes_of({3, 0}), 1},
        {Reference(child, {0, 0}, 0, 1, false, Repetition{3, 1, {5, -5}}), bytes_of({3, 1, 10, 11}), 16},
        {Reference(child, {0, 0}, 0, 1, false, Repetition{1, 1, {5, 5}}), "", 0},
    };
    for (const Case& c : cases) {
        auto reference = std::make_shared<Reference>(c.reference);
        ErrorHandler error;
        Written w = write_file(reference, error);
        ASSERT_TRUE(error.ok()) << error.message;
        const std::string record = last_record(w);
        // Stops here on a short record, because the flag byte at 2 and the fields from byte 4 on
        // are read next.
        ASSERT_GE(record.size(), 4u);
        EXPECT_EQ(static_cast<uint8_t>(record[2]), c.flags);
        EXPECT_EQ(record.substr(4), c.after_component) << int(c.flags);
        auto loaded = qlf_load<Reference>(w.bytes, w.offset, error);
        ASSERT_TRUE(loaded) << error.message;
        // A single instance loses its spacing.
        Reference expected = c.reference;
        // A 1 by 1 repetition writes nothing, so the loaded spacing is zero whatever the source
        // held, and the expected value is adjusted to match.
        if (expected.repetition.size() == 1) expected.repetition.spacing = {0, 0};
        EXPECT_TRUE(loaded->same_placement(expected));
        EXPECT_EQ(loaded->repetition.spacing, expected.repetition.spacing);
    }
}

TEST_F(ComponentFiles, OlderRecordWithoutNets) {
    auto tech = technology();
    auto child = leaf(tech);
    auto c = std::make_shared<Component>("old", tech);
    auto a = std::make_shared<Reference>(child), b = std::make_shared<Reference>(child, Point{5000, 0});
    c->references = {a, b};
    c->virtual_connections.push_back({{a, "P", 0}, {b, "P", 0}});
    ErrorHandler error;
    Written w = write_file(c, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Drop the net count (the byte before the parametric-data byte) and mark
    // the file's component records as version 0.
    std::string bytes = w.bytes;
    const uint64_t table = table_offset(bytes);
    // Makes sure that the two bytes about to be edited really are an empty net count and absent
    // parametric data.
    ASSERT_EQ(bytes.substr(table - 2, 2), std::string(2, '\0'));
    bytes.erase(table - 2, 1);
    // One byte is gone, so the size and the table offset in the header both move down by one. The
    // record's own offset stays valid, as the removed byte lies after its start.
    put_u64(bytes, 10, bytes.size());
    put_u64(bytes, 18, table - 1);
    const uint64_t versions = table - 1 + 2;  // after the properties offset 0 and the table size
    // Checks that the byte found is the current version, 1, before it is changed; a different
    // table layout would otherwise have an unrelated byte altered.
    ASSERT_EQ(static_cast<uint8_t>(bytes[versions + 25]), 1);
    bytes[versions + 25] = 0;
    auto loaded = load_component(bytes, w.offset, error);
    ASSERT_TRUE(loaded) << error.message;
    EXPECT_TRUE(loaded->virtual_nets.empty());
    ASSERT_EQ(loaded->virtual_connections.size(), 1u);
    EXPECT_EQ(loaded->virtual_connections[0].second.reference, loaded->references[1]);
}

TEST_F(ComponentFiles, DeepHierarchyRoundTripWithoutRecursion) {
    // Deeper than the loader follows nested loads: both sides walk the
    // placements with a stack of their own.
    auto tech = technology();
    // The chain starts with one component that places nothing, and each later one places the one
    // before it.
    std::vector<std::shared_ptr<Component>> cells{std::make_shared<Component>("c0", tech)};
    for (int i = 1; i < 3000; ++i) {
        cells.push_back(std::make_shared<Component>("c" + std::to_string(i), tech));
        // After the push_back, the last element is the new component itself, so the one before it
        // sits at size - 2.
        cells.back()->references.push_back(std::make_shared<Reference>(cells[cells.size() - 2]));
        // Extra placements reach back to the middle of the chain, as with component 7 placing
        // component 3. They give some components two parents, and i / 2 is always below i, so no
        // cycle can arise.
        if (i % 7 == 0) cells.back()->references.push_back(std::make_shared<Reference>(cells[i / 2]));
    }
    ErrorHandler error;
    auto loaded = qlf_round_trip(cells.back(), error);
    ASSERT_TRUE(loaded) << error.message;
    EXPECT_TRUE(*loaded == *cells.back());
}

TEST_F(ComponentFiles, CyclesAreRefusedByTheWriters) {
    auto tech = technology();
    auto a = std::make_shared<Component>("a", tech), b = std::make_shared<Component>("b", tech);
    // Each component places the other, so there is no order in which every dependency could be
    // stored first. Each message names the component that the writer was started on.
    a->references.push_back(std::make_shared<Reference>(b));
    b->references.push_back(std::make_shared<Reference>(a));
    ErrorHandler qlf_error;
    write_file(a, qlf_error);
    EXPECT_EQ(qlf_error.message, "Dependency cycle found: component 'a' places itself.");
    ErrorHandler json_error;
    store_round_trip(json_error, b);
    EXPECT_EQ(json_error.message, "Dependency cycle found: component 'b' places itself.");
    // The two components own each other through their references, so their memory would never be
    // released without breaking the loop. This has to wait until both writers have seen it.
    b->references.clear();
}

// ---------------------------------------------------------------------------
// Damaged records

TEST_F(ComponentFiles, DamagedRecordsGiveMessages) {
    auto top = rich(technology());
    ErrorHandler error;
    Written w = write_file(top, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Positions of the technology offset and the port count.
    size_t at = w.offset + 1;
    at += varint_size(w.bytes, at);                                   // properties offset
    // The name is a length followed by its characters; "top" takes 1 + 3 = 4 bytes.
    at += varint_size(w.bytes, at) + static_cast<uint8_t>(w.bytes[at]);  // short name
    const size_t technology_at = at, ports_at = at + varint_size(w.bytes, at);
    // Taken from the undamaged bytes. The changes below use it as a fixed position, which works
    // because each case starts from a fresh copy.
    const uint64_t table = table_offset(w.bytes);
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"technology offset 0",
         [&](std::string& b) { b.replace(technology_at, varint_size(b, technology_at), std::string(1, '\0')); },
         "Technology required, but no location provided. Invalid qlf file."},
        {"technology offset nowhere", [&](std::string& b) { b[technology_at] = 0x7F; },
         "Technology not found in data: unknown location 0x7f"},
        {"huge port count",
         [&](std::string& b) {
             // The leading 0xFF announces a nine-byte number in place of a one-byte count. The
             // file grows by 8 bytes, so its size and table offset are corrected; that way the
             // reader gets as far as the count instead of stumbling over the header.
             b.replace(ports_at, 1, bytes_of({0xFF, 0, 0, 0, 0, 0, 0, 0, 0x10}));
             put_u64(b, 10, b.size());
             put_u64(b, 18, table + 8);
         },
         "Truncated or corrupted Component record in qlf stream."},
        {"unknown version", [&](std::string& b) { b[table + 2 + 25] = 2; },
         "Expected type 'Component <= 1' , found 'Component == 2'."},
        {"unknown flag 4", [&](std::string& b) { b[table - 7] = 4; },
         "Truncated or corrupted Component record in qlf stream."},
        {"net member flag 2",
         [&](std::string& b) {
             // The net: count 1, members 3, then the first member's flag.
             const size_t net = b.rfind(bytes_of({1, 3, 0, 3, 'V', 'D', 'D'}), table);
             ASSERT_NE(net, std::string::npos);
             b[net + 2] = 2;
         },
         "Truncated or corrupted Component record in qlf stream."},
    };
    for (const Case& c : cases) {
        // Each change works on its own copy, so the damage from one case cannot reach the next.
        std::string bytes = w.bytes;
        c.change(bytes);
        ErrorHandler e;
        EXPECT_FALSE(load_component(bytes, w.offset, e)) << c.what;
        // A null message means that some error is required but its wording is left open.
        if (c.message) {
            EXPECT_EQ(e.message, c.message) << c.what;
        } else {
            EXPECT_TRUE(e.has_error()) << c.what;
        }
    }
}

TEST_F(ComponentFiles, EveryDamagedByteGivesAResultOrAMessage) {
    auto top = rich(technology());
    ErrorHandler error;
    Written w = write_file(top, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The loop covers just the top component's record; the records it depends on lie before its
    // offset and stay whole.
    const uint64_t end = table_offset(w.bytes);
    for (uint64_t at = w.offset; at < end; ++at) {
        // The values are chosen for how a number field starts: 0 and 1 are complete in one byte,
        // 0x80 makes the reader take one more byte, and 0xFF eight more.
        for (int value : {0x00, 0x01, 0x80, 0xFF}) {
            std::string bytes = w.bytes;
            bytes[at] = static_cast<char>(value);
            ErrorHandler e;
            std::shared_ptr<Component> loaded;
            EXPECT_NO_THROW(loaded = load_component(bytes, w.offset, e)) << at;
            // Exactly one outcome is accepted: an object with no error recorded, or no object with
            // an error. A null result without a message fails, and so does an object next to an
            // error.
            EXPECT_TRUE(loaded ? e.ok() : e.has_error()) << at << " " << value;
        }
    }
}

// A file's bytes are read in memory, where the loader takes some fields
// straight from them, and other streams through their buffer: a hierarchy
// with any one byte damaged loads the same, or fails with the same message,
// both ways.
TEST_F(ComponentFiles, EveryDamagedByteLoadsAlikeFromMemoryAndFromAStream) {
    auto tech = technology();
    auto top = rich(tech);
    auto outer = std::make_shared<Component>("outer", tech);
    // The same component is placed twice and one of its own children is placed here as well, so
    // the load meets records it has already read by another path.
    outer->references = {std::make_shared<Reference>(top, Point{0, 0}),
                         std::make_shared<Reference>(top->references[1]->component, Point{7, 7}),
                         std::make_shared<Reference>(top, Point{9, 0}, 90, 1, false, Repetition{2, 2, {50, 50}})};
    ErrorHandler error;
    Written w = write_file(outer, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("component_bytes_" + std::to_string(::getpid()))).string();
    // Byte 26 is the first after the header, whose last field fills bytes 18 to 25. Unlike the
    // test above, this one damages the tables and the dependencies too. The final step, one past
    // the end, changes nothing and compares the intact file once.
    for (uint64_t at = 26; at <= w.bytes.size(); ++at) {
        for (int value : {0x00, 0x01, 0x80, 0xFF}) {
            std::string bytes = w.bytes;
            if (at < bytes.size())
                bytes[at] = static_cast<char>(value);
            else if (value != 0)
                continue;
            ErrorHandler from_stream, from_memory;
            auto streamed = load_component(bytes, w.offset, from_stream);
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before it is opened for reading.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            QlfStream file(path, AbstractQlfStream::read_mode, from_memory);
            // Without this check the test could compare two loads through a stream and prove
            // nothing about the in-memory path.
            ASSERT_TRUE(file.memory_input());
            std::shared_ptr<Component> in_memory;
            // Opening the file may already fail on a damaged table. The load is then skipped, and
            // the message from opening is what gets compared.
            if (from_memory.ok()) in_memory = file.load_object<Component>(w.offset, true, "Object", from_memory);
            ASSERT_EQ(from_memory.message, from_stream.message) << at << " " << value;
            ASSERT_EQ(in_memory != nullptr, streamed != nullptr) << at << " " << value;
            // The check above has shown that both results are null or neither is, so both can be
            // dereferenced here.
            if (streamed) ASSERT_TRUE(*in_memory == *streamed) << at << " " << value;
        }
    }
    std::filesystem::remove(path);
}

TEST_F(ComponentFiles, DamagedReferenceRecords) {
    auto child = std::make_shared<Component>("child", technology());
    auto reference = std::make_shared<Reference>(child, Point{0, 0}, 0, 1, false, Repetition{3, 1, {5, 0}});
    ErrorHandler error;
    Written w = write_file(reference, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The flags are the third byte of the record, followed by one byte for the component's offset
    // and then by the columns, as no origin or angle is stored.
    const uint64_t flags_at = w.offset + 2;
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"unknown flag", [&](std::string& b) { b[flags_at] = static_cast<char>(0x40 | 16); },
         "Truncated or corrupted Reference record in qlf stream."},
        {"component offset 0", [&](std::string& b) { b[flags_at + 1] = 0; },
         "Component required, but no location provided. Invalid qlf file."},
        {"columns beyond 32 bits",
         [&](std::string& b) {
             std::ostringstream wide;
             // The low 32 bits of this number are 3, the true column count, so a reader that
             // simply cut the value down would load it without notice.
             write_varint(wide, (uint64_t{1} << 32) + 3);
             b.replace(flags_at + 2, 1, wide.str());
         },
         nullptr},
    };
    for (const Case& c : cases) {
        std::string bytes = w.bytes;
        c.change(bytes);
        ErrorHandler e;
        EXPECT_FALSE(qlf_load<Reference>(bytes, w.offset, e)) << c.what;
        // The last case leaves the wording open and asks just for an error.
        if (c.message)
            EXPECT_EQ(e.message, c.message) << c.what;
        else
            EXPECT_TRUE(e.has_error()) << c.what;
    }
}

// ---------------------------------------------------------------------------
// JSON failures of update kwargs, parametric data and nets

TEST_F(ComponentFiles, JsonWriterAndReaderFailures) {
    auto tech = technology();
    auto child = std::make_shared<Component>("child", tech);
    // Each block below spoils its tree in a different way, so each gets a new one; only the child
    // and the technology are shared between them.
    auto make = [&]() {
        auto top = std::make_shared<Component>("top", tech);
        auto reference = std::make_shared<Reference>(child);
        reference->update_kwargs = std::make_shared<StoredKwargs>(1);
        top->references.push_back(reference);
        return top;
    };
    {
        auto top = make();
        // The stored kwargs are known to be of this type, so a static cast is enough to reach the
        // flag.
        std::static_pointer_cast<StoredKwargs>(top->references[0]->update_kwargs.shared())->fail = true;
        ErrorHandler error;
        store_round_trip(error, top);
        EXPECT_EQ(error.message, "Error serializing reference update kwargs.");
    }
    {
        auto top = make();
        auto data = std::make_shared<FakeParametricData>("f", 1);
        data->fail = true;
        top->parametric_data = data;
        ErrorHandler error;
        store_round_trip(error, top);
        EXPECT_EQ(error.message, "Error serializing component parametric data.");
    }
    {
        auto top = make();
        // The reference is valid in itself and places the right child, but it was never added to
        // the component's own list, so a net cannot refer to it by position.
        top->virtual_nets.push_back({{std::make_shared<Reference>(child), "T", 0, ""}});
        ErrorHandler error;
        store_round_trip(error, top);
        EXPECT_EQ(error.message, "A net references a Reference that is not present in component 'top'.");
    }
    {
        auto top = make();
        // Writing -1 succeeds. On reading, the prototype returns null without a report, so the
        // message must come from the code that reads the reference.
        std::static_pointer_cast<StoredKwargs>(top->references[0]->update_kwargs.shared())->value = -1;
        ErrorHandler error;
        store_round_trip(error, top);
        EXPECT_EQ(error.message, "Error parsing reference's update kwargs.");
    }
    {
        auto top = make();
        // The fail flag is not set here, so writing goes through and the error expected is the one
        // from parsing.
        top->parametric_data = std::make_shared<FakeParametricData>("unreadable", 1);
        ErrorHandler error;
        store_round_trip(error, top);
        EXPECT_EQ(error.message, "Error parsing component parametric data.");
    }
    {
        auto top = make();
        // Removed after the tree is built, so writing still works through the kwargs object itself
        // and just the reader lacks a prototype. TearDown restores the earlier one.
        config.update_kwargs_prototype.reset();
        ErrorHandler error;
        store_round_trip(error, top);
        EXPECT_EQ(error.message, "Unable to read update kwargs: no update kwargs prototype is set.");
    }
}

TEST_F(ComponentFiles, JsonRoundTripOfTheRichComponent) {
    auto top = rich(technology());
    ErrorHandler error;
    auto content = store_round_trip(error, top);
    ASSERT_EQ(content.size(), 1u) << error.message;
    auto loaded = std::dynamic_pointer_cast<Component>(content[0]);
    ASSERT_TRUE(loaded);
    // Nothing is erased from the source first, unlike in the binary round trip, because the JSON
    // form keeps the empty layer entry.
    EXPECT_TRUE(*loaded == *top);
    // A JSON entry with an empty list stays as an entry.
    EXPECT_EQ(loaded->structures.count(Layer{4, 2}), 1u);
    EXPECT_EQ(loaded->ports.at("P1")->spec, loaded->technology->ports.at("strip"));
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(ComponentFiles, DefaultTechnologyStoredOnceWithComponents) {
    ConfigGuard guard;
    // The other defaults are cleared so that the technology is the one default this test deals
    // with.
    config.default_kwargs.reset();
    config.default_time_steppers.reset();
    auto tech = technology();
    // The same object is now both the configured default and the technology of two components,
    // three ways in which it could end up stored.
    config.default_technology = tech;
    auto a = std::make_shared<Component>("a", tech), b = std::make_shared<Component>("b", tech);
    ErrorHandler error;
    size_t technologies = 0;
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            // Both components go into one stream, so the second should refer to the technology
            // record already there.
            s.store_object(a, true, error);
            s.store_object(b, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = qlf_reader(bytes, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Entries are counted by their type rather than by pointer or name, so a second copy of the
    // technology at another offset would raise the count to 2.
    reader->loaded_objects.visit([&](uint64_t, const QlfOffsetIndex::Entry& entry) {
        if (entry.type == static_cast<uint8_t>(TypeId::Technology)) ++technologies;
    });
    EXPECT_EQ(technologies, 1u);
}
