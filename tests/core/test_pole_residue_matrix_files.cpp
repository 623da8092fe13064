// Design-file records and JSON forms of pole-residue matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "circuit/PoleResidueMatrix.hpp"
#include "circuit/PoleResidueMatrixFiles.hpp"
#include "files_support.hpp"
#include "object/Properties.hpp"
#include "port/PortMode.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

std::shared_ptr<Port> planar_port() {
    auto spec = std::make_shared<PortSpec>();
    spec->num_modes = 1;
    spec->width = 1000;
    spec->path_profiles.emplace("core", PathProfile{1000, 0, {1, 0}});
    return std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100);
}

std::shared_ptr<Port3D> gaussian_port() {
    return std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{0, 0, 1},
                                    std::make_shared<GaussianMode>(250000, -300, 15, 0.01), Settings{});
}

std::shared_ptr<PoleResidueMatrix> sample(const std::shared_ptr<Port>& shared) {
    auto matrix = std::make_shared<PoleResidueMatrix>(1e-13);
    matrix->poles = {{-1e13, 2e13}, {-1e13, -2e13}};
    matrix->residues[{"A@0", "A@0"}] = {{0.5, -0.25}, {0.5, 0.25}, {1e-300, 0}};
    matrix->residues[{"A@0", "G@0"}] = {{-0.0, 1}, {0, -1}, {0.1, 0}};
    matrix->delays[{"A@0", "G@0"}] = 2e-12;
    matrix->delays[{"X", "Y"}] = 0;  // names no element: kept all the same
    matrix->ports["A"] = shared;
    matrix->ports["bare"] = nullptr;
    matrix->ports_3d["G"] = gaussian_port();
    matrix->ports_3d["loose"] = nullptr;
    return matrix;
}

// The record's bytes after its head (type byte and properties reference).
std::string record_body(const std::shared_ptr<PoleResidueMatrix>& matrix) {
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string bytes = qlf_file([&](QlfStream& s) { offset = s.store_object(matrix, true, error); }, error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(static_cast<uint8_t>(bytes.at(offset)), 28);
    EXPECT_EQ(bytes.at(offset + 1), 0);
    return bytes.substr(offset + 2);
}

std::string f64(double value) {
    std::ostringstream out;
    write_f64(out, value);
    return out.str();
}

std::shared_ptr<PoleResidueMatrix> read_json(Store& store, const char* text, ErrorHandler& error) {
    return json_read(store, json::parse(text), error, static_cast<PoleResidueMatrix*>(nullptr));
}

}  // namespace

TEST(PoleResidueMatrixFiles, RecordLayout) {
    const std::string scaling = "\x18\x2d\x44\x54\xfb\x21\x19\x40";
    EXPECT_EQ(f64(PoleResidueMatrix::default_frequency_scaling), scaling);
    // Five zero counts, then the scaling.
    EXPECT_EQ(record_body(std::make_shared<PoleResidueMatrix>()).substr(0, 13), std::string(5, '\0') + scaling);

    auto one = std::make_shared<PoleResidueMatrix>();
    one->poles = {-1.0};
    one->residues[{"P0@0", "P0@0"}] = {0.5, 0.0};
    const std::string expected = std::string("\x01", 1) + f64(-1) + f64(0) + "\x01" + "\x04P0@0" + "\x04P0@0" +
                                 f64(0.5) + std::string(24, '\0') + std::string(3, '\0') + scaling;
    EXPECT_EQ(record_body(one).substr(0, expected.size()), expected);
}

TEST(PoleResidueMatrixFiles, RecordsKeepEveryEntryAndShareWrittenPorts) {
    ErrorHandler error;
    auto shared = planar_port();
    auto first = sample(shared);
    auto second = sample(shared);
    second->set_properties(std::make_shared<Properties>());
    second->properties()->entries["note"] = {PropertyValue(std::string("x"))};
    uint64_t offsets[2] = {};
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(first, true, error);
            offsets[1] = s.store_object(second, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = qlf_reader(bytes, error);
    auto a = reader->load_object<PoleResidueMatrix>(offsets[0], true, "PoleResidueMatrix", error);
    auto b = reader->load_object<PoleResidueMatrix>(offsets[1], true, "PoleResidueMatrix", error);
    ASSERT_TRUE(a && b && error.ok()) << error.message;
    EXPECT_TRUE(*a == *first);
    // Delays take no part in the comparison; the text form shows them.
    EXPECT_EQ(a->str(true), first->str(true));
    EXPECT_EQ(a->delays, first->delays);
    EXPECT_TRUE(a->ports.contains("bare") && a->ports_3d.contains("loose"));
    EXPECT_EQ(a->ports.at("A"), b->ports.at("A"));
    ASSERT_TRUE(b->properties());
    EXPECT_EQ(b->properties()->str(true), second->properties()->str(true));
}

TEST(PoleResidueMatrixFiles, WriterRefusesElementsOfTheWrongLength) {
    ErrorHandler error;
    auto matrix = std::make_shared<PoleResidueMatrix>();
    matrix->poles = {-1.0};
    matrix->residues[{"a", "b"}] = {1.0};
    qlf_file([&](QlfStream& s) { s.store_object(matrix, true, error); }, error);
    EXPECT_EQ(error.message, "Element ('a', 'b') has 1 values, but there are 1 poles: 2 values expected.");
}

TEST(PoleResidueMatrixFiles, DamagedRecordsAreRefusedWithoutHugeAllocations) {
    auto head = [](uint64_t poles) {
        std::ostringstream out;
        write_u8(out, 28);
        write_varint(out, 0);
        write_varint(out, poles);
        for (uint64_t i = 0; i < std::min<uint64_t>(poles, 1); ++i) out << f64(-1) << f64(0);
        return out.str();
    };
    std::ostringstream element;
    write_string(element, "a");
    write_string(element, "b");
    const std::string truncated = "Truncated or corrupted PoleResidueMatrix record in qlf stream.";
    struct Case {
        std::string bytes;
        std::string message;
    } cases[] = {
        {head(uint64_t{1} << 60), truncated},                                   // absurd pole count
        {head(1) + "\x7f", truncated},                                          // absurd element count
        {head(1) + "\x03" + element.str(), truncated},                          // elements beyond the bytes
        {head(0) + std::string(1, '\0') + "\x7f", truncated},                   // absurd delay count
        {head(0) + std::string(1, '\0') + "\x01" + element.str() + f64(-1e-12) + std::string(2, '\0') + f64(1),
         "Delays cannot be negative (negative value in ('a', 'b'))."},
        {head(0) + std::string(1, '\0') + "\x01" + element.str() + f64(std::nan("")) + std::string(2, '\0') +
             f64(1),
         "Delays must be finite (non-finite value in ('a', 'b'))."},
        {head(0) + std::string(4, '\0') + f64(-std::numeric_limits<double>::infinity()),
         "Pole-residue matrix frequency scaling must be finite."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        auto matrix = qlf_load<PoleResidueMatrix>(file_with_record(c.bytes, 28), 26, error);
        EXPECT_FALSE(matrix) << &c - cases;
        EXPECT_EQ(error.message, c.message) << &c - cases;
    }
}

TEST(PoleResidueMatrixFiles, JsonForm) {
    ErrorHandler error;
    Store store(error);
    EXPECT_EQ(json_write(store, PoleResidueMatrix(), error).dump(),
              R"({"delays":[],"frequency_scaling":6.283185307179586,"poles":[],"ports":[],"properties":null,)"
              R"("residues":[],"type":28,"type_version":"0.0"})");

    auto matrix = sample(planar_port());
    json form = json_write(store, *matrix, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(form.at("poles"), json::parse("[[-1e13, 2e13], [-1e13, -2e13]]"));
    EXPECT_EQ(form.at("residues").at(1), json::parse(R"([["A@0", "G@0"], [[-0.0, 1.0], [0.0, -1.0], [0.1, 0.0]]])"));
    EXPECT_EQ(form.at("delays"), json::parse(R"([[["A@0", "G@0"], 2e-12], [["X", "Y"], 0.0]])"));
    // Planar entries first, then the 3D ones, each by name.
    const json& ports = form.at("ports");
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports.at(0).at(0), "A");
    EXPECT_EQ(ports.at(1), json::parse(R"(["bare", null])"));
    EXPECT_EQ(ports.at(2).at(0), "G");
    EXPECT_EQ(ports.at(2).at(1).at("type"), 22);
    EXPECT_EQ(ports.at(3), json::parse(R"(["loose", null])"));

    auto back = json_read(store, form, error, static_cast<PoleResidueMatrix*>(nullptr));
    ASSERT_TRUE(back && error.ok()) << error.message;
    EXPECT_TRUE(*back == *matrix);
    EXPECT_EQ(back->frequency_scaling, 1e-13);
    EXPECT_EQ(back->delays, matrix->delays);
    EXPECT_TRUE(back->ports_3d.at("G"));
    // A name without a port reads back into the planar map.
    EXPECT_TRUE(back->ports.contains("loose") && !back->ports.at("loose"));
}

TEST(PoleResidueMatrixFiles, JsonReaderRules) {
    ErrorHandler error;
    Store store(error);
    // A repeated key appends its values to the element; a repeated delay
    // keeps the last.
    auto back = read_json(store, R"({"type": 28, "frequency_scaling": 1, "poles": [[-1, 0]], "ports": [],
        "properties": null, "residues": [[["a", "b"], [[1, 0]]], [["a", "b"], [[2, 0]]]],
        "delays": [[["a", "b"], 1], [["a", "b"], 3]]})",
                          error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->residues.at({"a", "b"}), (ComplexVector{1.0, 2.0}));
    EXPECT_EQ(back->delays.at({"a", "b"}), 3.0);

    struct Case {
        const char* form;
        const char* message;
    } refused[] = {
        {R"({"type": 27})", "Expected type 'PoleResidueMatrix', found 'SMatrix'."},
        {R"({"type": 28, "frequency_scaling": 1, "poles": [[-1, 0]], "ports": [], "properties": null,
            "residues": [[["a", "b"], [[1, 0]]]], "delays": []})",
         "Element ('a', 'b') has 1 values, but there are 1 poles: 2 values expected."},
        {R"({"type": 28, "frequency_scaling": 1, "poles": [], "ports": [], "properties": null,
            "residues": [[["a", "b"], null]], "delays": []})",
         "Element ('a', 'b') has 0 values, but there are 0 poles: 1 values expected."},
        {R"({"type": 28, "frequency_scaling": 1, "poles": [], "ports": [], "properties": null,
            "residues": [], "delays": [[["a", "b"], -1]]})",
         "Delays cannot be negative (negative value in ('a', 'b'))."},
        // Null is what JSON makes of a non-finite number.
        {R"({"type": 28, "frequency_scaling": 1, "poles": [], "ports": [], "properties": null,
            "residues": [], "delays": [[["a", "b"], null]]})",
         "Delays must be finite (non-finite value in ('a', 'b'))."},
        {R"({"type": 28, "frequency_scaling": null, "poles": [], "ports": [], "properties": null,
            "residues": [], "delays": []})",
         "Pole-residue matrix frequency scaling must be finite."},
    };
    for (const Case& c : refused) {
        ErrorHandler fresh;
        EXPECT_FALSE(read_json(store, c.form, fresh));
        EXPECT_EQ(fresh.message, c.message);
    }

    // Structural faults throw the JSON library's errors; there is no default
    // scaling.
    const char* malformed[] = {
        R"({"type": 28, "poles": [], "ports": [], "properties": null, "residues": [], "delays": []})",
        R"({"type": 28, "frequency_scaling": 1, "poles": [[1]], "ports": [], "properties": null,
            "residues": [], "delays": []})",
        R"({"type": 28, "frequency_scaling": 1, "poles": [], "ports": [], "properties": null,
            "residues": [[["a", 3], null]], "delays": []})",
        R"([28])",
    };
    for (const char* form : malformed) {
        ErrorHandler quiet;
        EXPECT_THROW(read_json(store, form, quiet), json::exception) << form;
    }
}
