// JSON forms and design-file records of 3D ports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "files_support.hpp"
#include "geometry/Rectangle.hpp"
#include "medium_support.hpp"
#include "object/Properties.hpp"
#include "port/Port3D.hpp"
#include "port/Port3DFiles.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

using Vec3 = std::array<double, 3>;
using Center = std::array<int64_t, 3>;

// The centre defaults to multiples of 50, which snapping leaves alone, so a port written and read
// back under default settings can be compared exactly.
std::shared_ptr<Port3D> gaussian_port(Center c = {100, 200, 300}) {
    return std::make_shared<Port3D>(c, Vec3{0, 0.6, 0.8}, std::make_shared<GaussianMode>(250000, -300, 15, 0.01),
                                    Settings{});
}

// The mode fields get values other than their defaults, and the limits are asymmetric, so that a
// field lost or swapped in a round trip breaks the comparison.
std::shared_ptr<Port3D> fiber_port(std::vector<FiberMode::Entry> entries) {
    auto mode = std::make_shared<FiberMode>();
    mode->size = {300000, 200000};
    mode->extrusion_limits = {-100000, 50000};
    mode->target_neff = 1.45;
    mode->modes = 2;
    mode->added_modes = 3;
    mode->polarization = 1;
    mode->cross_section = std::move(entries);
    return std::make_shared<Port3D>(Center{0, 0, 100}, Vec3{1, 0, 0}, mode, Settings{});
}

std::shared_ptr<Rectangle> rectangle() { return std::make_shared<Rectangle>(Point{0, 0}, Point{400, 200}, 0.0); }

// Writes the part of a record that comes before the mode: type byte, property count, three centre
// integers and three input components, here a valid unit vector along z. The caller must append
// the mode kind and its fields, so a damaged mode can be tested behind an intact head.
std::string head(uint8_t type) {
    std::ostringstream out;
    write_u8(out, type);
    write_varint(out, 0);  // no properties
    for (int i = 0; i < 3; ++i) write_signed_varint(out, 0);
    for (double v : {0.0, 0.0, 1.0}) write_f64(out, v);
    return out.str();
}

// Wraps the raw bytes in a file and loads them as a port. A refused record gives a null pointer,
// with the reason in the error handler.
std::shared_ptr<Port3D> load_record(const std::string& record, uint8_t type, ErrorHandler& error) {
    return qlf_load<Port3D>(file_with_record(record, type), 26, error);
}

}  // namespace

TEST(Port3DFiles, JsonFormsReadBackEqual) {
    MediumPrototypeScope media;
    ErrorHandler error;
    auto gaussian = gaussian_port();
    // Properties are attached to one port only, and they are compared separately from the port
    // below.
    gaussian->properties() = std::make_shared<Properties>();
    gaussian->properties()->entries["k"] = {PropertyValue(int64_t{3})};
    auto fiber = fiber_port({{rectangle(), fake_medium("si")}});
    Store collect(error);
    const json g = json_write(collect, *gaussian, error);
    // JSON holds the numeric type and raw lengths: the waist is 2.5e5 here, not the 2.5 of the
    // text form, and the centre is in integers. Polarization is the exception and is stored by
    // name.
    EXPECT_EQ(g.at("type"), 22);
    EXPECT_EQ(g.at("waist_radius"), 2.5e5);
    EXPECT_EQ(g.at("center"), json::array({100, 200, 300}));
    const json f = json_write(collect, *fiber, error);
    EXPECT_EQ(f.at("polarization"), "TE");
    EXPECT_EQ(f.at("cross_section").size(), 1u);
    // An entry is a pair of structure and medium, in that order, so index 1 is the medium with its
    // own type number.
    EXPECT_EQ(f.at("cross_section")[0][1].at("type"), 6);
    ASSERT_TRUE(error.ok()) << error.message;

    auto back = store_round_trip(error, gaussian, fiber);
    ASSERT_EQ(back.size(), 2u) << error.message;
    auto g_back = std::dynamic_pointer_cast<Port3D>(back[0]);
    auto f_back = std::dynamic_pointer_cast<Port3D>(back[1]);
    ASSERT_TRUE(g_back && f_back);
    EXPECT_TRUE(*g_back == *gaussian);
    EXPECT_TRUE(g_back->properties() && *g_back->properties() == *gaussian->properties());
    EXPECT_TRUE(*f_back == *fiber);
    EXPECT_EQ(f_back->type(), TypeId::FiberPort);
}

TEST(Port3DFiles, JsonReaderRules) {
    MediumPrototypeScope media;
    ErrorHandler error;
    Store collect(error);
    json f = json_write(collect, *fiber_port({}), error);
    EXPECT_EQ(f.at("cross_section"), json::array());

    // null cross-section, lower-case polarization, off-grid centre snapped
    // on the reader's grid.
    f["cross_section"] = nullptr;
    // Names are case sensitive: "TE" stands for 1, but "te" is not recognised and reads as 0, no
    // polarization, without an error.
    f["polarization"] = "te";
    f["center"] = json::array({26, -25, 0});
    collect.settings.grid = 100;
    // The null pointer carries no object; its type alone selects the reader for ports. The grid of
    // 100 gives steps of 50, so 26 becomes 50 and -25, a tie, goes up to 0.
    auto read = json_read(collect, f, error, static_cast<Port3D*>(nullptr));
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(read->fiber_mode()->cross_section.empty());
    EXPECT_EQ(read->fiber_mode()->polarization, 0);
    EXPECT_EQ(read->center, (Center{50, 0, 0}));

    json port = f;
    // Number 20 belongs to the 2D port type, so the reader must reject it by type before it looks
    // at the other fields, which are still those of a valid fiber port.
    port["type"] = 20;
    EXPECT_FALSE(json_read(collect, port, error, static_cast<Port3D*>(nullptr)));
    EXPECT_EQ(error.message, "Expected type 'FiberPort' or 'GaussianPort', found 'Port'.");

    json missing = f;
    missing.erase("center");
    // A fresh handler is needed because the earlier one already holds the type error. A missing
    // key is signalled by an exception from the JSON library and leaves the handler clean.
    ErrorHandler quiet;
    EXPECT_THROW(json_read(collect, missing, quiet, static_cast<Port3D*>(nullptr)), json::exception);
    EXPECT_TRUE(quiet.ok());
}

TEST(Port3DFiles, JsonReaderRefusesValuesTheBindingsCannotMake) {
    MediumPrototypeScope media;
    ErrorHandler error;
    Store collect(error);
    const json g = json_write(collect, *gaussian_port(), error);
    const json f = json_write(collect, *fiber_port({{rectangle(), fake_medium("si")}}), error);
    // A case replaces one key in a valid document. The base pointers refer to the two documents
    // above, which must outlive the list.
    struct Case {
        const json* base;
        const char* key;
        json value;
    };
    // The values sit on or beyond the limits: a zero vector, an infinite component, a zero waist,
    // a tolerance of exactly 1, no modes, counts and sizes that are too large, and cross-section
    // pairs with a null or a medium in place of the structure.
    const std::vector<Case> cases = {
        {&g, "input_vector", json::array({0, 0, 0})},
        {&g, "input_vector", json::array({0, "inf", 1})},
        {&g, "waist_radius", 0.0},
        {&g, "field_tolerance", 1.0},
        {&f, "num_modes", 0},
        {&f, "added_solver_modes", int64_t{1} << 33},
        {&f, "size", json::array({int64_t{1} << 62, 0})},
        {&f, "cross_section", json::array({json::array({nullptr, f["cross_section"][0][1]})})},
        {&f, "cross_section", json::array({json::array({f["cross_section"][0][1], f["cross_section"][0][1]})})},
    };
    for (const Case& c : cases) {
        // Working on a copy keeps the changes of one case out of the next, so the altered key is
        // the only cause of refusal.
        json value = *c.base;
        value[c.key] = c.value;
        ErrorHandler report;
        std::shared_ptr<Port3D> read;
        try {
            read = json_read(collect, value, report, static_cast<Port3D*>(nullptr));
        } catch (const std::exception& e) {
            // The reader may refuse either by throwing or by reporting. Turning exceptions into
            // reports lets the checks below accept both, while a silent null still fails.
            report.error(e.what());
        }
        EXPECT_FALSE(read) << c.key << " " << c.value.dump();
        EXPECT_TRUE(report.has_error()) << c.key << " " << c.value.dump();
    }
}

TEST(Port3DFiles, RecordsReadBackAndShareStructures) {
    MediumPrototypeScope media;
    ErrorHandler error;
    auto shared = rectangle();
    auto medium = fake_medium("si");
    // One rectangle is used twice in this port and once more in the next, to test sharing within a
    // record and between records.
    auto a = fiber_port({{shared, medium}, {shared, medium}});
    auto b = fiber_port({{shared, fake_medium("oxide")}});
    auto gaussian = gaussian_port();
    gaussian->center = {130, 0, 0};  // off the grid, as a hand-made port can be
    uint64_t offsets[3] = {};
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            // The offsets are filled in while the file is being written and are the only way the
            // reader below finds the three ports again.
            offsets[0] = s.store_object(a, true, error);
            offsets[1] = s.store_object(b, true, error);
            offsets[2] = s.store_object(gaussian, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The first setting is the grid of 200, which snaps centres in steps of 100. It differs from
    // the default so that the result shows which grid was applied.
    auto reader = qlf_reader(bytes, error, Settings{200, 500});
    auto a_back = reader->load_object<Port3D>(offsets[0], true, "Port", error);
    auto b_back = reader->load_object<Port3D>(offsets[1], true, "Port", error);
    auto g_back = reader->load_object<Port3D>(offsets[2], true, "Port", error);
    ASSERT_TRUE(a_back && b_back && g_back) << error.message;
    EXPECT_TRUE(*a_back == *a);
    EXPECT_TRUE(*b_back == *b);
    const auto& sa = a_back->fiber_mode()->cross_section;
    EXPECT_EQ(sa[0].first, sa[1].first);
    // The identity holds across two ports because both are loaded through the same reader, which
    // hands out one object per stored structure.
    EXPECT_EQ(sa[0].first, b_back->fiber_mode()->cross_section[0].first);
    EXPECT_EQ(sa[0].second, sa[1].second);
    // Snapped on the grid in force when reading.
    EXPECT_EQ(g_back->center, (Center{100, 0, 0}));
    EXPECT_EQ(g_back->type(), TypeId::GaussianPort);
}

// The type byte says 21, a fiber port, but the mode kind that follows is 0, Gaussian. The type of
// the loaded port follows its mode, so the byte in the head does not decide it.
TEST(Port3DFiles, ModeKindDecidesTheType) {
    ErrorHandler error;
    std::ostringstream record;
    record << head(21);
    write_u8(record, 0);
    for (double v : {250000.0, 0.0, 0.0, 0.001}) write_f64(record, v);
    auto port = load_record(record.str(), 21, error);
    ASSERT_TRUE(port) << error.message;
    EXPECT_EQ(port->type(), TypeId::GaussianPort);
}

TEST(Port3DFiles, DamagedRecordsAreRefused) {
    MediumPrototypeScope media;
    // Builds a fiber mode, kind 1, that ends with the pair count and has no pairs after it. Any
    // count above zero therefore promises data that the record does not contain.
    auto fiber_fields = [](uint64_t count) {
        std::ostringstream out;
        write_u8(out, 1);
        for (int i = 0; i < 4; ++i) write_signed_varint(out, 100 * (i % 2 ? 1 : -1));
        write_f64(out, 0);
        write_varint(out, 1);
        write_varint(out, 0);
        write_u8(out, 0);
        write_varint(out, count);
        return out.str();
    };
    // Only the radius and tolerance vary, at the first and last of the four doubles. The position
    // and angle stay zero, so a refusal points to one of the two.
    auto gaussian_fields = [](double radius, double tolerance) {
        std::ostringstream out;
        write_u8(out, 0);
        for (double v : {radius, 0.0, 0.0, tolerance}) write_f64(out, v);
        return out.str();
    };
    // Repeats the layout of head() with a chosen input vector, followed by mode fields that are
    // valid, so that the vector alone is at fault.
    auto with_input = [](Vec3 v, const std::string& fields) {
        std::ostringstream out;
        write_u8(out, 22);
        write_varint(out, 0);
        for (int i = 0; i < 3; ++i) write_signed_varint(out, 0);
        for (double x : v) write_f64(out, x);
        return out.str() + fields;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::string record;
        std::string message;
    };
    const std::string gaussian = gaussian_fields(250000, 0.001);
    // Each record breaks one rule and is well formed up to that point. Kind 5 is neither 0 nor 1,
    // and the tolerance case uses a radius of 1 so that the waist check passes first.
    const std::vector<Case> cases = {
        {"mode kind", head(22) + std::string(1, '\x05'), "Unexpected port mode type: invalid or currupted file."},
        {"pair count 2^58", head(21) + fiber_fields(uint64_t{1} << 58),
         "Truncated or corrupted FiberPort record in qlf stream."},
        {"zero waist", head(22) + gaussian_fields(0, 0.001), "GaussianPort waist radius must be positive."},
        {"tolerance", head(22) + gaussian_fields(1, 1), "GaussianPort field tolerance must be strictly between 0 and 1."},
        {"NaN input", with_input({nan, 0, 1}, gaussian), "3D port input vector must be finite."},
        {"zero input", with_input({0, 0, 0}, gaussian),
         "3D port input vector must have non-negligible length."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        // The type given to the file is taken from the first byte of the record, which keeps the
        // two in agreement and leaves the damage under test as the only reason to refuse.
        EXPECT_FALSE(load_record(c.record, static_cast<uint8_t>(c.record[0]), error)) << c.what;
        // Messages are compared character by character, so a change to their wording in the reader
        // has to be made here as well.
        EXPECT_EQ(error.message, c.message) << c.what;
    }
}
