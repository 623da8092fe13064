// Stored forms of PortSpec (type 10): the design-file record (layout, round
// trips with shared impedances, damaged records) and the JSON form of byte
// strings that are not UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "object/Interpolator.hpp"
#include "object/Properties.hpp"
#include "technology/PortSpecFiles.hpp"

using namespace zelk;

namespace {

std::shared_ptr<Interpolator> impedance_of(double ohms) {
    auto f = std::make_shared<Interpolator>();
    f->x.resize(1, 2);
    f->x << 0, 1;
    f->y = {InterpolatorValues{{{ohms, 0}, {ohms, 0}}, false}};
    return f;
}

std::shared_ptr<PortSpec> optical_spec() {
    auto spec = std::make_shared<PortSpec>();
    spec->description = "strip";
    spec->width = 150000;
    spec->set_limits(-50000, 75000);
    spec->target_neff = 2.5;
    spec->path_profiles.emplace(unnamed_profile_key(0), PathProfile{45000, 0, {1, 0}});
    spec->path_profiles.emplace(unnamed_profile_key(1), PathProfile{300000, -7, {1, 2}});
    return spec;
}

std::shared_ptr<PortSpec> electrical_spec(const std::shared_ptr<Interpolator>& impedance) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = "cpw";
    spec->width = 1000000;
    spec->set_limits(0, 100000);
    spec->default_radius = 500000;
    spec->num_modes = 2;
    spec->added_solver_modes = 3;
    spec->polarization = PortSpec::polarization_tm;
    spec->path_profiles.emplace("gnd", PathProfile{200000, -400000, {3, 0}});
    spec->path_profiles.emplace("", PathProfile{100000, 0, {3, 0}});
    spec->electrical_spec = std::make_shared<ElectricalSpec>();
    spec->electrical_spec->voltage_path = {{5, 5}, {7, 5}};
    spec->electrical_spec->current_path = {{-1, -1}, {1, -1}, {1, 1}};
    spec->electrical_spec->impedance = impedance;
    auto properties = std::make_shared<Properties>();
    properties->entries["n"] = {PropertyValue(int64_t{3})};
    spec->set_properties(properties);
    return spec;
}

// The record bytes after the head (file header and type byte) of a stream
// without index.
std::string record_body(const std::shared_ptr<PortSpec>& spec) {
    ErrorHandler error;
    std::string bytes = qlf_content_bytes(spec, false, false, error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(bytes[26], 10);
    return bytes.substr(27);
}

void write_profile(std::ostream& out, const std::string& key, int64_t width, int64_t offset, uint32_t layer,
                   uint32_t datatype) {
    write_string(out, key);
    write_signed_varint(out, width);
    write_signed_varint(out, offset);
    write_varint32(out, layer);
    write_varint32(out, datatype);
}

// Reads one record from `bytes` (type byte, properties reference 0, body)
// with the tables of an empty file.
class RecordReader {
public:
    RecordReader() {
        ErrorHandler error;
        file_ = qlf_file([](QlfStream&) {}, error);
        EXPECT_TRUE(error.ok()) << error.message;
    }
    std::shared_ptr<PortSpec> read(const std::string& body, ErrorHandler& error) {
        return read_record(std::string("\x0a\x00", 2) + body, error);
    }
    std::shared_ptr<PortSpec> read_record(const std::string& record, ErrorHandler& error) {
        QlfStream in(byte_stream(file_), AbstractQlfStream::read_mode, error);
        in.stream = byte_stream(record);
        in.input_size = record.size();
        return qlf_read(in, error, static_cast<PortSpec*>(nullptr));
    }

private:
    std::string file_;
};

}  // namespace

TEST(PortSpecQlf, RecordLayout) {
    auto spec = electrical_spec(nullptr);
    std::ostringstream expected;
    write_u8(expected, 0x0f);  // radius, added modes, polarization, electrical; no impedance
    write_string(expected, "cpw");
    write_signed_varint(expected, 1000000);
    write_signed_varint(expected, 0);
    write_signed_varint(expected, 100000);
    write_signed_varint(expected, 500000);
    write_varint32(expected, 2);
    write_varint32(expected, 3);
    write_u8(expected, 2);
    write_f64(expected, 0.0);
    write_varint(expected, 2);
    write_profile(expected, "", 100000, 0, 3, 0);
    write_profile(expected, "gnd", 200000, -400000, 3, 0);
    // Vertices as differences from the previous one, the first from (0, 0).
    expected << std::string("\x02\x0a\x0a\x04\x00", 5);
    write_varint(expected, 3);
    for (int64_t d : {-1, -1, 2, 0, 0, 2}) write_signed_varint(expected, d);
    EXPECT_EQ(record_body(spec), expected.str());

    // Optional fields are left out with their flags.
    std::ostringstream optical;
    write_u8(optical, 0);
    write_string(optical, "strip");
    for (int64_t v : {150000, -50000, 75000}) write_signed_varint(optical, v);
    write_varint32(optical, 1);
    write_f64(optical, 2.5);
    write_varint(optical, 2);
    write_profile(optical, unnamed_profile_key(0), 45000, 0, 1, 0);
    write_profile(optical, unnamed_profile_key(1), 300000, -7, 1, 2);
    EXPECT_EQ(record_body(optical_spec()), optical.str());
}

TEST(PortSpecQlf, RoundTripKeepsSharedImpedancesShared) {
    auto shared = impedance_of(50);
    shared->scalar_value = true;
    auto a = electrical_spec(shared);
    auto b = electrical_spec(shared);
    b->description = "other";
    b->polarization = 7;  // kept as read, though no name prints it
    auto c = optical_spec();
    c->default_radius = -5;  // never made by the bindings: not written

    ErrorHandler error;
    uint64_t offsets[3];
    const std::string file = qlf_file(
        [&](QlfStream& out) {
            offsets[0] = out.store_object(a, false, error);
            offsets[1] = out.store_object(b, false, error);
            offsets[2] = out.store_object(c, false, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto in = qlf_reader(file, error);
    auto ra = in->load_object<PortSpec>(offsets[0], true, "PortSpec", error);
    auto rb = in->load_object<PortSpec>(offsets[1], true, "PortSpec", error);
    auto rc = in->load_object<PortSpec>(offsets[2], true, "PortSpec", error);
    ASSERT_TRUE(ra && rb && rc) << error.message;
    EXPECT_TRUE(*ra == *a && *rb == *b);
    EXPECT_EQ(ra->description, "cpw");
    EXPECT_EQ(rb->polarization, 7);
    EXPECT_EQ(ra->electrical_spec->impedance, rb->electrical_spec->impedance);
    EXPECT_TRUE(ra->electrical_spec->impedance->scalar_value);
    ASSERT_TRUE(ra->properties());
    EXPECT_TRUE(*ra->properties() == *a->properties());
    EXPECT_EQ(rc->default_radius, 0);
    c->default_radius = 0;
    EXPECT_TRUE(*rc == *c);
    EXPECT_FALSE(rc->properties());
}

TEST(PortSpecQlf, DamagedRecordsAreRefused) {
    RecordReader reader;
    const std::string truncated = "Truncated or corrupted PortSpec record in qlf stream.";
    for (const auto& spec : {optical_spec(), electrical_spec(nullptr)}) {
        const std::string body = record_body(spec);
        {
            ErrorHandler error;
            auto back = reader.read(body, error);
            ASSERT_TRUE(back) << error.message;
            EXPECT_TRUE(*back == *spec);
        }
        for (size_t cut = 0; cut < body.size(); ++cut) {
            ErrorHandler error;
            EXPECT_FALSE(reader.read(body.substr(0, cut), error)) << cut;
            EXPECT_EQ(error.message, truncated) << cut;
        }
    }

    // Fields the bindings never produce, and counts the input cannot hold.
    auto head = [](uint8_t flags, int64_t width, uint64_t modes) {
        std::ostringstream out;
        write_u8(out, flags);
        write_string(out, "");
        write_signed_varint(out, width);
        write_signed_varint(out, 0);
        write_signed_varint(out, 0);
        write_varint(out, modes);
        write_f64(out, 0.0);
        return out.str();
    };
    auto with_count = [](std::string bytes, uint64_t count) {
        std::ostringstream out;
        write_varint(out, count);
        return bytes + out.str();
    };
    const int64_t too_long = PortSpec::max_length + 1;
    std::ostringstream nan_neff;
    write_u8(nan_neff, 0);
    write_string(nan_neff, "");
    for (int i = 0; i < 3; ++i) write_signed_varint(nan_neff, 1);
    write_varint(nan_neff, 1);
    write_f64(nan_neff, std::numeric_limits<double>::quiet_NaN());
    std::ostringstream big_layer;
    write_string(big_layer, "a");
    write_signed_varint(big_layer, 1);
    write_signed_varint(big_layer, 0);
    write_varint(big_layer, uint64_t{1} << 32);
    write_varint(big_layer, 0);
    std::ostringstream mixed;
    write_profile(mixed, "a", 1, 0, 0, 0);
    write_profile(mixed, unnamed_profile_key(0), 1, 0, 0, 0);
    {
        ErrorHandler error;
        EXPECT_TRUE(reader.read(with_count(head(0, 1, 1), 0), error)) << error.message;
    }
    const std::string cases[] = {
        with_count(head(0, 0, 1), 0),                                     // zero width
        with_count(head(0, -5, 1), 0),                                    // negative width
        with_count(head(0, too_long, 1), 0),                              // width out of range
        with_count(head(0, 1, 0), 0),                                     // no modes
        with_count(head(0, 1, uint64_t{1} << 32), 0),                     // modes beyond 32 bits
        with_count(head(0x20, 1, 1), 0),                                  // unknown flag
        with_count(head(0x10, 1, 1), 0),                                  // impedance of an optical spec
        with_count(nan_neff.str(), 0),                                    // non-finite target index
        with_count(head(0, 1, 1), std::numeric_limits<uint64_t>::max()),  // absurd profile count
        with_count(head(0, 1, 1), uint64_t{1} << 40),
        with_count(head(0, 1, 1), 1) + big_layer.str(),  // layer number beyond 32 bits
        with_count(head(0, 1, 1), 2) + mixed.str(),      // named and unnamed keys
        with_count(head(0x08, 1, 1), 0) + std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8),  // vertex count
    };
    for (const std::string& body : cases) {
        ErrorHandler error;
        EXPECT_FALSE(reader.read(body, error));
        EXPECT_EQ(error.message, truncated);
    }

    // Another record type is refused by the head reader.
    ErrorHandler error;
    EXPECT_FALSE(reader.read_record(std::string("\x0e\x00", 2) + record_body(optical_spec()), error));
    EXPECT_EQ(error.message, "Expected type 'PortSpec <= 0' , found 'Polygon == 0'.");
}

TEST(PortSpecQlf, MissingImpedanceRecord) {
    RecordReader reader;
    std::string body = record_body(electrical_spec(nullptr));
    body[0] = static_cast<char>(body[0] | 0x10);
    ErrorHandler error;
    EXPECT_FALSE(reader.read(body + std::string("\x7f", 1), error));
    EXPECT_EQ(error.message, "Interpolator not found in data: unknown location 0x7f");
}

TEST(PortSpecJson, ByteStringsThatAreNotText) {
    auto spec = optical_spec();
    spec->description = "\xff\xfe";
    spec->path_profiles.clear();
    spec->path_profiles.emplace("\xc3", PathProfile{1, 0, {1, 0}});
    ErrorHandler error;
    auto back = store_round_trip(error, spec);
    ASSERT_EQ(back.size(), 1u) << error.message;
    auto read = std::dynamic_pointer_cast<PortSpec>(back[0]);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == *spec);
    EXPECT_EQ(read->description, spec->description);

    // A name that begins like an unnamed key would change the kind.
    Store collect(error);
    nlohmann::json form = json_write(collect, *spec, error);
    form["path_profiles"][0]["name"] = nlohmann::json::parse(R"({"bytes": "/zA="})");
    try {
        json_read(collect, form, error, static_cast<PortSpec*>(nullptr));
        ADD_FAILURE() << "read a name that begins with 0xFF";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PortSpec profile names cannot begin with the byte 0xFF.");
    }
}
