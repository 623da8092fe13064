// Damaged older design files: counts no file can hold, nesting beyond the
// bounds, records that refer to themselves, and truncated, resized and
// byte-corrupted files of every version. The reader reports and goes on; it
// never allocates much beyond the size of its input, loops without end or
// crashes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "allocation_meter.hpp"
#include "qlf6_support.hpp"

using namespace zelk;

namespace {

constexpr uint64_t huge = uint64_t{1} << 60;
const char* const input_error = "File input error.";

class Qlf6Corrupt : public ::testing::Test {
protected:
    OlderPrototypes prototypes;
};

// Loads everything a file lists, and the objects at `extra` offsets.
void load_everything(Qlf6Stream& reader, const std::vector<std::pair<uint8_t, uint64_t>>& extra, ErrorHandler& error) {
    reader.load_components(false, error);
    reader.load_technologies(false, error);
    for (auto [kind, offset] : extra) reader.load_object(kind, offset, error);
}

}  // namespace

TEST_F(Qlf6Corrupt, CountsBeyondTheInput) {
    // Each case: a record kind and its payload, with one count of 2^60 (or a
    // string length of 2^32 - 1) that the rest of the file cannot hold.
    using Build = std::function<Qlf6Bytes(uint64_t medium, uint64_t technology)>;
    auto path_head = [] {
        Qlf6Bytes p;
        p.u8(3).u8(0).svarint(0).svarint(0).svarint(0).svarint(0);
        return p;
    };
    auto technology_head = [] {
        Qlf6Bytes p;
        p.str("T").str("1");
        return p;
    };
    auto component_head = [](uint64_t technology) {
        Qlf6Bytes p;
        p.str("c").varint(technology);
        return p;
    };
    auto label = [] {
        Qlf6Bytes p;
        p.u8(0).str("x").svarint(0).svarint(0);
        return p;
    };
    struct Case {
        const char* what;
        uint8_t kind;
        Build build;
    };
    const Case cases[] = {
        {"label text", Qlf6Stream::label_kind, [](uint64_t, uint64_t) { return Qlf6Bytes().u8(0).varint(0xFFFFFFFFull); }},
        {"polygon points", Qlf6Stream::structure_kind, [](uint64_t, uint64_t) { return Qlf6Bytes().u8(2).u8(0).varint(huge); }},
        {"polygon holes", Qlf6Stream::structure_kind,
         [](uint64_t, uint64_t) { return Qlf6Bytes().u8(2).u8(0).varint(0).varint(huge); }},
        {"path sections", Qlf6Stream::structure_kind, [&](uint64_t, uint64_t) { return path_head().varint(huge); }},
        {"expression names", Qlf6Stream::structure_kind,
         [&](uint64_t, uint64_t) { return path_head().varint(1).u8(0).varint(0).varint(10).u8(3).varint(huge); }},
        {"expression entries", Qlf6Stream::structure_kind,
         [&](uint64_t, uint64_t) {
             return path_head().varint(1).u8(0).varint(0).varint(10).u8(3).varint(0).varint(huge);
         }},
        {"segment points", Qlf6Stream::structure_kind,
         [&](uint64_t, uint64_t) {
             return path_head().varint(1).u8(0).varint(0).varint(10).u8(0).f64(1).u8(0).f64(0).varint(huge);
         }},
        {"mask operands", Qlf6Stream::mask_spec_kind, [](uint64_t, uint64_t) { return Qlf6Bytes().u8(0).u8(0).u8(0).varint(huge); }},
        {"mask second operands", Qlf6Stream::mask_spec_kind,
         [](uint64_t, uint64_t) { return Qlf6Bytes().u8(0).u8(0).u8(0).varint(0).varint(huge); }},
        {"properties", Qlf6Stream::label_kind, [&](uint64_t, uint64_t) { return label().str("").str("").varint(huge); }},
        {"property values", Qlf6Stream::label_kind,
         [&](uint64_t, uint64_t) { return label().str("").str("").varint(1).str("p").varint(huge); }},
        {"property list", Qlf6Stream::label_kind,
         [&](uint64_t, uint64_t) { return label().str("").str("").varint(1).str("p").varint(1).u8(4).varint(huge); }},
        {"trailer text", Qlf6Stream::label_kind, [&](uint64_t, uint64_t) { return label().varint(0xFFFFFFFFull); }},
        {"medium bytes", Qlf6Stream::medium_kind, [](uint64_t, uint64_t) { return Qlf6Bytes().varint(huge); }},
        {"technology layers", Qlf6Stream::technology_kind, [&](uint64_t, uint64_t) { return technology_head().varint(huge); }},
        {"technology extrusions", Qlf6Stream::technology_kind,
         [&](uint64_t, uint64_t) { return technology_head().varint(0).varint(huge); }},
        {"technology ports", Qlf6Stream::technology_kind,
         [&](uint64_t, uint64_t) { return technology_head().varint(0).varint(0).varint(huge); }},
        {"technology connections", Qlf6Stream::technology_kind,
         [&](uint64_t, uint64_t) { return technology_head().varint(0).varint(0).varint(0).varint(huge); }},
        {"port profiles", Qlf6Stream::port_spec_kind,
         [](uint64_t, uint64_t) {
             return Qlf6Bytes().u8(0).str("").svarint(1).svarint(0).svarint(0).varint(1).u8(0).f64(0).varint(huge);
         }},
        {"electrical path", Qlf6Stream::electrical_spec_kind, [](uint64_t, uint64_t) { return Qlf6Bytes().varint(huge); }},
        {"component ports", Qlf6Stream::component_kind,
         [&](uint64_t, uint64_t t) { return component_head(t).varint(huge); }},
        {"component 3D ports", Qlf6Stream::component_kind,
         [&](uint64_t, uint64_t t) { return component_head(t).varint(0).varint(huge); }},
        {"component terminals", Qlf6Stream::component_kind,
         [&](uint64_t, uint64_t t) { return component_head(t).varint(0).varint(0).varint(huge); }},
        {"component models", Qlf6Stream::component_kind,
         [&](uint64_t, uint64_t t) { return component_head(t).varint(0).varint(0).varint(0).varint(huge).varint(huge); }},
        {"structure groups", Qlf6Stream::component_kind,
         [&](uint64_t, uint64_t t) {
             return component_head(t).varint(0).varint(0).varint(0).varint(0).varint(0).str("").str("").varint(huge);
         }},
        {"group members", Qlf6Stream::component_kind,
         [&](uint64_t, uint64_t t) {
             return component_head(t).varint(0).varint(0).varint(0).varint(0).varint(0).str("").str("").varint(1).layer(
                 {1, 0}).varint(huge);
         }},
        {"references", Qlf6Stream::component_kind,
         [&](uint64_t, uint64_t t) {
             return component_head(t).varint(0).varint(0).varint(0).varint(0).varint(0).str("").str("").varint(0).varint(
                 0).varint(huge);
         }},
        {"fiber cross-section", Qlf6Stream::port3d_kind,
         [](uint64_t, uint64_t) {
             return Qlf6Bytes().u8(0).svarint(0).svarint(0).svarint(0).f64(1).f64(0).f64(0).u8(1).svarint(1).svarint(
                 1).svarint(0).svarint(1).f64(0).varint(1).varint(0).u8(0).varint(huge);
         }},
        {"polyhedron vertices", Qlf6Stream::structure3d_kind,
         [](uint64_t m, uint64_t) { return Qlf6Bytes().u8(0).varint(m).u8(0).varint(huge); }},
        {"polyhedron triangles", Qlf6Stream::structure3d_kind,
         [](uint64_t m, uint64_t) { return Qlf6Bytes().u8(0).varint(m).u8(0).varint(0).varint(huge); }},
        {"constructive operands", Qlf6Stream::structure3d_kind,
         [](uint64_t m, uint64_t) { return Qlf6Bytes().u8(2).varint(m).u8(0).varint(huge); }},
        {"S frequencies", Qlf6Stream::smatrix_kind, [](uint64_t, uint64_t) { return Qlf6Bytes().varint(huge); }},
        {"S elements", Qlf6Stream::smatrix_kind,
         [](uint64_t, uint64_t) { return Qlf6Bytes().varint(1).f64(1).varint(huge); }},
        {"S ports", Qlf6Stream::smatrix_kind,
         [](uint64_t, uint64_t) { return Qlf6Bytes().varint(0).varint(0).varint(huge); }},
        {"S 3D ports", Qlf6Stream::smatrix_kind,
         [](uint64_t, uint64_t) { return Qlf6Bytes().varint(0).varint(0).varint(0).varint(huge); }},
        {"poles", Qlf6Stream::pole_residue_matrix_kind, [](uint64_t, uint64_t) { return Qlf6Bytes().varint(huge); }},
        {"residues", Qlf6Stream::pole_residue_matrix_kind,
         [](uint64_t, uint64_t) { return Qlf6Bytes().varint(0).varint(huge); }},
        {"delays", Qlf6Stream::pole_residue_matrix_kind,
         [](uint64_t, uint64_t) { return Qlf6Bytes().varint(0).varint(0).varint(huge); }},
    };
    for (const Case& c : cases) {
        Qlf6File file(6);
        const uint64_t medium = file.medium(std::make_shared<FakeMedium>("m"));
        Qlf6Bytes technology;
        technology.str("T").str("1").varint(0).varint(0).varint(0).varint(0).u8(0);
        technology.append(parametric_bytes(OlderParametricData())).append(trailer(6));
        const uint64_t at_technology = file.add(Qlf6Stream::technology_kind, technology);
        file.technology(at_technology, "T", "1");
        const uint64_t at = file.add(c.kind, c.build(medium, at_technology));
        if (c.kind == Qlf6Stream::technology_kind) file.technology(at, "bad", "1");
        if (c.kind == Qlf6Stream::component_kind) file.component(at, "bad");
        const std::string bytes = file.bytes();

        ErrorHandler error;
        auto reader = qlf6_reader(bytes, error);
        ASSERT_FALSE(error.has_error()) << c.what << " " << error.message;
        std::shared_ptr<BaseType> object;
        uint64_t peak = 0;
        {
            AllocationMeter meter;
            if (c.kind == Qlf6Stream::electrical_spec_kind)
                EXPECT_FALSE(reader->load<ElectricalSpec>(c.kind, at, error)) << c.what;
            else
                object = reader->load_object(c.kind, at, error);
            peak = meter.peak();
        }
        EXPECT_FALSE(object) << c.what;
        EXPECT_EQ(error.message, input_error) << c.what;
        EXPECT_LT(peak, 64u * 1024) << c.what;
        // The stream goes on: a sound record still loads.
        ErrorHandler after;
        EXPECT_TRUE(reader->load<Technology>(Qlf6Stream::technology_kind, at_technology, after)) << c.what;
    }
}

TEST_F(Qlf6Corrupt, DeepHierarchies) {
    // A chain of components, each placing the next: two records per level.
    auto chain = [](int levels) {
        Qlf6File file(6);
        Qlf6Bytes technology;
        technology.str("T").str("1").varint(0).varint(0).varint(0).varint(0).u8(0);
        technology.append(parametric_bytes(OlderParametricData())).append(trailer(6));
        const uint64_t at_technology = file.add(Qlf6Stream::technology_kind, technology);
        file.technology(at_technology, "T", "1");
        uint64_t placed = 0;
        for (int i = levels - 1; i >= 0; --i) {
            uint64_t reference = 0;
            if (placed) {
                Qlf6Bytes r;
                r.u8(0).varint(placed).svarint(0).svarint(0).u8(0).append(kwargs_bytes(OlderKwargs())).append(trailer(6));
                reference = file.add(Qlf6Stream::reference_kind, r);
            }
            Qlf6Bytes c;
            c.str("c" + std::to_string(i)).varint(at_technology).varint(0).varint(0).varint(0).varint(0).varint(0);
            c.str("").str("").varint(0).varint(0);
            if (reference) c.varint(1).varint(reference);
            else c.varint(0);
            c.append(parametric_bytes(OlderParametricData())).append(trailer(6));
            placed = file.add(Qlf6Stream::component_kind, c);
            file.component(placed, "c" + std::to_string(i), i == 0);
        }
        return file.bytes();
    };
    ErrorHandler error;
    auto reader = qlf6_reader(chain(500), error);
    auto top = reader->load_components(true, error);
    ASSERT_EQ(top.size(), 1u) << error.message;
    int depth = 1;
    for (auto c = top[0]; !c->references.empty(); c = c->references[0]->component) ++depth;
    EXPECT_EQ(depth, 500);

    ErrorHandler deep_error;
    auto deeper = qlf6_reader(chain(501), deep_error);
    EXPECT_TRUE(deeper->load_components(true, deep_error).empty());
    EXPECT_EQ(deep_error.message, "Nesting too deep: invalid or corrupted file.");
}

TEST_F(Qlf6Corrupt, ValuesReachingBackAndTooDeep) {
    // Parametric data whose value names the component that holds it, one
    // that names the technology (shared), and lists nested past the bound.
    Qlf6File file(6);
    Qlf6Bytes technology;
    technology.str("T").str("1").varint(0).varint(0).varint(0).varint(0).u8(0);
    technology.append(parametric_bytes(OlderParametricData())).append(trailer(6));
    const uint64_t at_technology = file.add(Qlf6Stream::technology_kind, technology);
    file.technology(at_technology, "T", "1");
    auto component = [&](const std::string& name, const Qlf6Bytes& values) {
        Qlf6Bytes c;
        c.str(name).varint(at_technology).varint(0).varint(0).varint(0).varint(0).varint(0).str("").str("");
        c.varint(0).varint(0).varint(0).append(values).append(trailer(6));
        return c;
    };
    const uint64_t self = file.next();
    Qlf6Bytes self_values;
    put_value(self_values, TestValue::reference(Qlf6Stream::component_kind, self));
    self_values.u8(0).u8(0);
    file.add(Qlf6Stream::component_kind, component("self", self_values));
    file.component(self, "self");
    Qlf6Bytes shared;
    put_value(shared, TestValue::reference(Qlf6Stream::technology_kind, at_technology));
    shared.u8(0).u8(0);
    file.component(file.add(Qlf6Stream::component_kind, component("shared", shared)), "shared");
    auto nested = [](int levels) {
        Qlf6Bytes v;
        for (int i = 1; i < levels; ++i) v.u8(TestValue::list).varint(1);
        v.u8(0);
        return v.u8(0).u8(0);
    };
    file.component(file.add(Qlf6Stream::component_kind, component("deep", nested(1000))), "deep");
    file.component(file.add(Qlf6Stream::component_kind, component("deeper", nested(1001))), "deeper");

    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    ASSERT_FALSE(error.has_error()) << error.message;
    EXPECT_TRUE(reader->load_components_named("self", error).empty());
    EXPECT_EQ(error.message, "Self-referencing object: invalid or corrupted file.");

    ErrorHandler shared_error;
    auto loaded = reader->load_components_named("shared", shared_error);
    ASSERT_EQ(loaded.size(), 1u) << shared_error.message;
    auto data = std::dynamic_pointer_cast<OlderParametricData>(loaded[0]->parametric_data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->function.object, loaded[0]->technology);

    ErrorHandler deep_error;
    EXPECT_EQ(reader->load_components_named("deep", deep_error).size(), 1u) << deep_error.message;
    EXPECT_TRUE(reader->load_components_named("deeper", deep_error).empty());
    EXPECT_EQ(deep_error.message, "Nesting too deep: invalid or corrupted file.");
}

TEST_F(Qlf6Corrupt, DamagedFilesOfEveryVersion) {
    for (uint16_t version = 1; version <= 6; ++version) {
        const OlderDesign design = older_design(version);
        const std::vector<std::pair<uint8_t, uint64_t>> extra{
            {Qlf6Stream::smatrix_kind, design.s_matrix_offset},
            {Qlf6Stream::pole_residue_matrix_kind, design.pole_residue_offset},
            {Qlf6Stream::structure3d_kind, design.solid_offset}};
        const std::string& bytes = design.bytes;
        uint64_t table = 0;
        for (int i = 0; i < 8; ++i) table |= uint64_t(static_cast<uint8_t>(bytes[18 + i])) << (8 * i);
        // Allocation allowed: the sound file's, or well within a bound set by
        // the input's size.
        uint64_t sound_peak = 0;
        {
            AllocationMeter meter;
            ErrorHandler error;
            auto reader = qlf6_reader(bytes, error);
            load_everything(*reader, extra, error);
            ASSERT_FALSE(error.has_error()) << version << " " << error.message;
            sound_peak = meter.peak();
        }
        const uint64_t bound = std::max<uint64_t>(4 * sound_peak, 1024 * 1024);

        auto check = [&](const std::string& damaged, const std::string& what) {
            AllocationMeter meter;
            ErrorHandler error;
            auto reader = qlf6_reader(damaged, error);
            load_everything(*reader, extra, error);
            reader.reset();
            EXPECT_LE(meter.peak(), bound) << version << " " << what;
        };
        // Cut short (the stored size follows the cut, so only the content is missing).
        for (size_t size = 0; size < bytes.size(); ++size) {
            std::string cut = bytes.substr(0, size);
            if (size >= 18) Qlf6File::patch_u64(cut, 10, size);
            check(cut, "cut at " + std::to_string(size));
        }
        // Records cut short or grown by a byte: the tables move and keep
        // their (now wrong) offsets.
        for (size_t at = 26; at < table; at += 3) {
            std::string shorter = bytes.substr(0, at) + bytes.substr(at + 1);
            Qlf6File::patch_u64(shorter, 10, shorter.size());
            Qlf6File::patch_u64(shorter, 18, table - 1);
            check(shorter, "without byte " + std::to_string(at));
            std::string longer = bytes.substr(0, at) + '\x81' + bytes.substr(at);
            Qlf6File::patch_u64(longer, 10, longer.size());
            Qlf6File::patch_u64(longer, 18, table + 1);
            check(longer, "with a byte at " + std::to_string(at));
        }
        // Single bytes overwritten, the header's size and table fields aside.
        for (size_t at = 8; at < bytes.size(); ++at) {
            if (at >= 10 && at < 26) continue;
            for (char value : {'\xFF', '\x00', static_cast<char>(bytes[at] ^ 0x55)}) {
                std::string damaged = bytes;
                damaged[at] = value;
                check(damaged, "byte " + std::to_string(at));
            }
        }
    }
}

TEST_F(Qlf6Corrupt, RecordsCutByTheEndOfTheFile) {
    // Records placed after the tables, where the file ends inside them: the
    // failure is the record's, whatever it was about to read.
    struct Case {
        const char* what;
        uint8_t kind;
        Qlf6Bytes payload;
    };
    Qlf6Bytes technology;
    technology.str("T").str("1").varint(0).varint(0).varint(0).varint(0).u8(0);  // parametric data missing
    Qlf6Bytes label;
    label.u8(6).str("text").svarint(1).svarint(2).f64(45.0);  // scaling and trailer missing
    Qlf6Bytes polygon;
    polygon.u8(2).u8(0).varint(3).svarint(1).svarint(1);  // two points missing
    const Case cases[] = {
        {"technology before its parametric data", Qlf6Stream::technology_kind, technology},
        {"label", Qlf6Stream::label_kind, label},
        {"polygon", Qlf6Stream::structure_kind, polygon},
    };
    for (const Case& c : cases) {
        Qlf6File file(6);
        if (c.kind == Qlf6Stream::technology_kind) file.technology(0, "T", "1");
        const uint64_t at = file.tail_offset();
        if (c.kind == Qlf6Stream::technology_kind) file.technology_entries[0].offset = at;
        ASSERT_EQ(file.tail_offset(), at) << c.what;
        file.tail.u8(c.kind).append(c.payload);
        ErrorHandler error;
        auto reader = qlf6_reader(file.bytes(), error);
        ASSERT_FALSE(error.has_error()) << c.what << " " << error.message;
        EXPECT_FALSE(reader->load_object(c.kind, at, error)) << c.what;
        EXPECT_EQ(error.message, input_error) << c.what;
        EXPECT_FALSE(reader->object_cache.at(at).object) << c.what;
    }
}
