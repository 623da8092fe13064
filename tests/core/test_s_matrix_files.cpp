// Design-file records and JSON forms of S matrices.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "circuit/SMatrix.hpp"
#include "circuit/SMatrixFiles.hpp"
#include "files_support.hpp"
#include "object/Properties.hpp"
#include "port/PortMode.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

std::shared_ptr<Port> planar_port(uint32_t modes) {
    auto spec = std::make_shared<PortSpec>();
    spec->num_modes = modes;
    spec->width = 1000;
    spec->path_profiles.emplace("core", PathProfile{1000, 0, {1, 0}});
    return std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100);
}

std::shared_ptr<Port3D> gaussian_port() {
    return std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{0, 0, 1},
                                    std::make_shared<GaussianMode>(250000, -300, 15, 0.01), Settings{});
}

// The port comes from the caller so that two matrices can hold the same object. Each map also gets
// a name without a port, and the elements carry -0.0 and 1e-300, which a lossy number format would
// not keep. Both elements have two values because the writer refuses lengths that differ from the
// frequency count.
std::shared_ptr<SMatrix> sample(const std::shared_ptr<Port>& shared) {
    auto matrix = std::make_shared<SMatrix>();
    matrix->frequencies = {1e14, 2e14};
    matrix->elements[{"A@0", "A@1"}] = {{0.5, -0.25}, {1e-300, 3}};
    matrix->elements[{"G@0", "A@0"}] = {{-0.0, 1}, {2, 0}};
    matrix->ports["A"] = shared;
    matrix->ports["bare"] = nullptr;
    matrix->ports_3d["G"] = gaussian_port();
    matrix->ports_3d["loose"] = nullptr;
    return matrix;
}

// Record bytes of an S matrix body after the head (type 27, no properties).
std::string record(uint64_t frequencies, uint64_t elements, const std::string& rest = {}) {
    std::ostringstream out;
    write_u8(out, 27);
    write_varint(out, 0);
    write_varint(out, frequencies);
    // At most two values are written whatever count the record claims, so an absurd count costs no
    // memory here and leaves the record too short. The element count below is likewise only a
    // claim; the elements themselves come from rest.
    for (uint64_t i = 0; i < std::min<uint64_t>(frequencies, 2); ++i) write_f64(out, 1.0 + i);
    write_varint(out, elements);
    out << rest;
    return out.str();
}

}  // namespace

TEST(SMatrixFiles, RecordsKeepEveryEntryAndShareWrittenPorts) {
    ErrorHandler error;
    auto shared = planar_port(2);
    auto first = sample(shared);
    auto second = sample(shared);
    second->set_properties(std::make_shared<Properties>());
    // Only the second matrix has properties, so the pair covers records with and without them.
    second->properties()->entries["note"] = {PropertyValue(std::string("x"))};
    uint64_t offsets[2] = {};
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(first, true, error);
            offsets[1] = s.store_object(second, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // One reader serves both loads. The port comparison at the end is between pointers, so it
    // holds only if both matrices receive the same loaded object.
    auto reader = qlf_reader(bytes, error);
    auto a = reader->load_object<SMatrix>(offsets[0], true, "SMatrix", error);
    auto b = reader->load_object<SMatrix>(offsets[1], true, "SMatrix", error);
    ASSERT_TRUE(a && b && error.ok()) << error.message;
    EXPECT_TRUE(*a == *first);
    // Equality does not tell in which map a name without a port is kept, so the text form and the
    // map lookups are compared as well.
    EXPECT_EQ(a->str(true), first->str(true));
    // Each entry stays in the map it was written from.
    EXPECT_TRUE(a->ports.contains("bare") && a->ports_3d.contains("loose"));
    // One record for the port both matrices hold.
    EXPECT_EQ(a->ports.at("A"), b->ports.at("A"));
    ASSERT_TRUE(b->properties());
    EXPECT_EQ(b->properties()->str(true), second->properties()->str(true));
}

TEST(SMatrixFiles, EmptyMatrixRoundTrips) {
    ErrorHandler error;
    auto empty = std::make_shared<SMatrix>();
    // Zero counts throughout are a valid record and must not be mistaken for a damaged one.
    auto back = qlf_round_trip(empty, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->str(true), "SMatrix(frequencies=[], elements={}, ports={})");
}

TEST(SMatrixFiles, WriterRefusesElementsOfTheWrongLength) {
    ErrorHandler error;
    auto matrix = std::make_shared<SMatrix>();
    matrix->frequencies = {1, 2};
    matrix->elements[{"a", "b"}] = {1.0};
    qlf_file([&](QlfStream& s) { s.store_object(matrix, true, error); }, error);
    // Writing reports the mismatch through the handler, naming the element and both counts.
    EXPECT_EQ(error.message, "Element ('a', 'b') has 1 values, but there are 2 frequencies.");
}

TEST(SMatrixFiles, DamagedRecordsAreRefusedWithoutHugeAllocations) {
    const std::string message = "Truncated or corrupted SMatrix record in qlf stream.";
    std::ostringstream one_element;
    write_string(one_element, "a");
    write_string(one_element, "b");
    // Each record claims more than its bytes can hold, and the reader must notice before reserving
    // space: 2^60 doubles alone would need 2^63 bytes. The third claims four elements but holds
    // the labels of one, without values. In the last, zero frequencies and elements leave no data
    // in between, so the extra byte lands where the port count is read.
    const std::string cases[] = {
        record(uint64_t{1} << 60, 0),           // absurd frequency count
        record(2, uint64_t{1} << 60),           // absurd element count
        record(2, 4, one_element.str()),        // more elements than bytes left
        record(0, 0) + std::string(1, '\x7f'),  // absurd port count
    };
    for (const std::string& bytes : cases) {
        ErrorHandler error;
        auto matrix = qlf_load<SMatrix>(file_with_record(bytes, 27), 26, error);
        // The loop variable is a reference into the array, so the pointer difference is the index
        // of the failing case. A copy would make it meaningless.
        EXPECT_FALSE(matrix) << &bytes - cases;
        EXPECT_EQ(error.message, message);
    }
}

TEST(SMatrixFiles, JsonFormReadsBackEqual) {
    ErrorHandler error;
    Store store(error);
    auto matrix = sample(planar_port(1));
    json form = json_write(store, *matrix, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(form.at("type"), 27);
    EXPECT_EQ(form.at("type_version"), "0.0");
    // Elements are a list of pairs, the two labels and then the values, with a complex number
    // written as its real and imaginary parts.
    EXPECT_EQ(form.at("elements").at(0), json::parse(R"([["A@0", "A@1"], [[0.5, -0.25], [1e-300, 3.0]]])"));
    // Planar entries are written before 3D ones, so the nameless-port entry bare at index 1
    // precedes G.
    EXPECT_EQ(form.at("ports").at(1), json::parse(R"(["bare", null])"));
    EXPECT_TRUE(form.at("properties").is_null());
    // The null pointer is never read for a matrix; its type tells json_read what to build.
    auto back = json_read(store, form, error, static_cast<SMatrix*>(nullptr));
    ASSERT_TRUE(back && error.ok()) << error.message;
    // Names without a port come back in one table, which compares equal.
    EXPECT_TRUE(*back == *matrix);
    // This name was in ports_3d before. A null item does not say which kind of port was missing,
    // so the reader puts it into the planar map.
    EXPECT_TRUE(back->ports.contains("loose"));
}

TEST(SMatrixFiles, JsonReaderRules) {
    ErrorHandler error;
    Store store(error);
    SMatrix empty;
    json form = json_write(store, empty, error);
    // The JSON library keeps object keys sorted, so the text does not depend on the order in which
    // the fields are written.
    EXPECT_EQ(form.dump(), R"({"elements":[],"frequencies":[],"ports":[],"properties":null,"type":27,"type_version":"0.0"})");

    // An element without values writes null and reads back empty.
    empty.elements[{"x", "y"}] = {};
    auto back = json_read(store, json_write(store, empty, error), error, static_cast<SMatrix*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(back->elements.at({"x", "y"}).empty());

    // Repeated element items append; the total must match the frequencies.
    json twice = json::parse(R"({"type": 27, "frequencies": [1, 2], "ports": [], "properties": null,
        "elements": [[["a", "b"], [[1, 0]]], [["a", "b"], [[2, 0]]]]})");
    back = json_read(store, twice, error, static_cast<SMatrix*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    // The length check has to wait until the last item is read: each item alone has one value
    // against two frequencies, and only together do they match.
    EXPECT_EQ(back->elements.at({"a", "b"}), (ComplexVector{1.0, 2.0}));

    struct Case {
        const char* form;
        const char* message;
    } refused[] = {
        {R"({"type": 27, "frequencies": [1, 2], "ports": [], "properties": null,
            "elements": [[["a", "b"], [[1, 0]]]]})",
         "Element ('a', 'b') has 1 values, but there are 2 frequencies."},
        {R"({"type": 27, "frequencies": [], "ports": [], "properties": null,
            "elements": [[["a", "b"], [[1, 0], [1, 0], [1, 0]]]]})",
         "Element ('a', 'b') has 3 values, but there are 0 frequencies."},
        {R"({"type": 28})", "Expected type 'SMatrix', found 'PoleResidueMatrix'."},
    };
    // The last form has no key besides the type and still yields a message, so the type must be
    // checked before the other fields are looked up. Each case gets its own handler because an
    // earlier message would hide the result.
    for (const Case& c : refused) {
        ErrorHandler fresh;
        EXPECT_FALSE(json_read(store, json::parse(c.form), fresh, static_cast<SMatrix*>(nullptr)));
        EXPECT_EQ(fresh.message, c.message);
    }

    ErrorHandler quiet;
    json missing = json::parse(R"({"type": 27, "frequencies": [], "elements": []})");
    // A form with missing keys or values of the wrong JSON type throws instead of reporting
    // through the handler, so callers have to be ready for both kinds of failure.
    EXPECT_THROW(json_read(store, missing, quiet, static_cast<SMatrix*>(nullptr)), json::exception);
    json bad_label = json::parse(R"({"type": 27, "frequencies": [], "ports": [], "properties": null,
        "elements": [[["a", 3], null]]})");
    EXPECT_THROW(json_read(store, bad_label, quiet, static_cast<SMatrix*>(nullptr)), json::exception);
}

TEST(SMatrixFiles, JsonPortItemsKeepOneEntryPerName) {
    ErrorHandler error;
    Store store(error);
    SMatrix source;
    source.ports["P"] = planar_port(1);
    source.ports_3d["G"] = gaussian_port();
    json form = json_write(store, source, error);
    // Items are pairs of name and port; index 1 takes the port's form so that it can be reused
    // under other names below.
    json planar = form.at("ports").at(0).at(1);
    json spatial = form.at("ports").at(1).at(1);
    // P: planar, then none, then 3D; G: 3D, then planar.
    form["ports"] = json::array({json::array({"P", planar}), json::array({"P", nullptr}), json::array({"P", spatial}),
                                 json::array({"G", spatial}), json::array({"G", planar})});
    auto back = json_read(store, form, error, static_cast<SMatrix*>(nullptr));
    ASSERT_TRUE(back && error.ok()) << error.message;
    // The last item for a name wins, even across the two maps. P ends as 3D and G as planar, so
    // each map holds one entry; if a replaced entry stayed behind in the other map, the sizes
    // would be 2.
    EXPECT_EQ(back->ports.size(), 1u);
    EXPECT_EQ(back->ports_3d.size(), 1u);
    EXPECT_TRUE(back->ports_3d.at("P") && back->ports.at("G"));
}
