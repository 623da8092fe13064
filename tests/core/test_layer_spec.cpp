// Layer specifications: default colours and patterns, text forms, equality
// and the stored forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "technology/LayerSpec.hpp"
#include "technology/LayerSpecFiles.hpp"
#include "technology_support.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Returned by value, so a test may change fields on its own copy. Pattern 5 is the one printed as
// "//", and both minimums are 0, which counts as none set.
LayerSpec core_spec() {
    return LayerSpec({1, 0}, "Core", {0xff, 0x19, 0x19, 0x18}, 5, false, false, 0, 0);
}

// The null pointer carries no object; its type alone picks the LayerSpec overload. A record of
// another type comes back as a null pointer with a message in error, while malformed fields throw
// through this helper.
std::shared_ptr<LayerSpec> read_json(const json& value, ErrorHandler& error) {
    Store store(error);
    return json_read(store, value, error, static_cast<LayerSpec*>(nullptr));
}

}  // namespace

TEST(LayerSpec, DefaultColors) {
    struct Case {
        Layer layer;
        int index;
        LayerColor color;
    };
    // Index -1 takes the colour from the layer alone. With an index given the layer still sets the
    // shade: index 8 is 0x8c grey on layer 1 and 0xcc grey on layer 2. The last layers lie above
    // the signed 32-bit range.
    const Case cases[] = {
        {{1, 0}, -1, {0xff, 0x19, 0x19, 0x18}},          {{2, 0}, -1, {0xe1, 0xdd, 0xb8, 0x18}},
        {{3, 0}, -1, {0x4c, 0x00, 0x99, 0x18}},          {{4, 0}, -1, {0x8c, 0xba, 0x5e, 0x18}},
        {{5, 0}, -1, {0xff, 0xcc, 0x99, 0x18}},          {{10, 1}, -1, {0xff, 0x99, 0x99, 0x18}},
        {{1, 0}, 0, {0x19, 0x8c, 0xff, 0x18}},           {{2, 0}, 8, {0xcc, 0xcc, 0xcc, 0x18}},
        {{1, 0}, 8, {0x8c, 0x8c, 0x8c, 0x18}},           {{2147483648u, 1}, -1, {0x0a, 0x0a, 0x0f, 0x18}},
        {{4294967295u, 0}, -1, {0x0c, 0x0f, 0x0a, 0x18}},
    };
    for (const Case& c : cases) EXPECT_EQ(default_layer_color(c.layer, c.index), c.color) << c.layer.layer;
}

TEST(LayerSpec, DefaultPatternsAndNames) {
    // These values fit a remainder by 14 plus 2: 16 % 14 + 2 = 4 and 14 % 14 + 2 = 2. Layer {3, 3}
    // gives 2 and not 8, so layer and datatype are not simply added.
    EXPECT_EQ(default_layer_pattern({1, 0}), 3u);
    EXPECT_EQ(default_layer_pattern({5, 0}), 7u);
    EXPECT_EQ(default_layer_pattern({16, 0}), 4u);
    EXPECT_EQ(default_layer_pattern({3, 3}), 2u);
    EXPECT_EQ(default_layer_pattern({0, 14}), 2u);
    EXPECT_EQ(default_layer_pattern({0, 4294967295u}), 4294967295u % 14 + 2);
    for (LayerPattern p = 0; p < layer_pattern_count; ++p)
        EXPECT_EQ(layer_pattern_from_name(layer_pattern_name(p)), p);
    EXPECT_EQ(layer_pattern_name(3), "\\\\");
    // An index beyond the named patterns gives an empty name, and an empty name gives no index
    // back, so it cannot be mistaken for pattern 0.
    EXPECT_EQ(layer_pattern_name(16), "");
    EXPECT_FALSE(layer_pattern_from_name(""));
    EXPECT_EQ(basic_color_index("grey"), 8);
    EXPECT_FALSE(basic_color_index("Blue"));
}

TEST(LayerSpec, TextForms) {
    LayerSpec spec = core_spec();
    EXPECT_EQ(spec.str(true), "LayerSpec(layer=(1, 0), description=\"Core\", color=\"#ff191918\", pattern=\"//\", "
                              "conductive=False, device_marker=False)");
    EXPECT_EQ(spec.str(false), "LayerSpec (1, 0)");
    spec.conductive = true;
    // Minimums are stored in units of 1/100000: 200000 prints as 2 and 25000 as 0.25. At 0 they
    // are left out of the text, as the first string shows.
    spec.min_width = 200000;
    spec.min_spacing = 25000;
    spec.pattern = 16;
    spec.color = {0, 1, 2, 3};
    EXPECT_EQ(spec.str(true), "LayerSpec(layer=(1, 0), description=\"Core\", color=\"#00010203\", pattern=\"\", "
                              "conductive=True, device_marker=False, min_width=2, min_spacing=0.25)");
}

TEST(LayerSpec, EqualityAndCopies) {
    LayerSpec a = core_spec(), b = core_spec();
    // Properties take no part in equality, so b still equals a with an entry added. Tests that
    // care about them must compare the property sets separately.
    b.set_properties(std::make_shared<Properties>());
    b.properties()->entries["x"] = {PropertyValue(int64_t{1})};
    EXPECT_TRUE(a == b);
    b.min_width = -5;  // no minimum either way, but stored differently
    EXPECT_FALSE(a == b);
    b.min_width = 0;
    // The fourth colour byte counts in the comparison too.
    b.color[3] = 0;
    EXPECT_FALSE(a == b);

    auto source = std::make_shared<LayerSpec>(b);
    DeepCopyMap memo;
    auto copy = copy_layer_spec(source, memo);
    // The memo maps a source to its copy, so a second call with the same memo returns the first
    // copy. The properties are copied deeply: another object with equal content.
    EXPECT_EQ(copy_layer_spec(source, memo), copy);
    EXPECT_TRUE(*copy == *source);
    ASSERT_TRUE(copy->properties());
    EXPECT_NE(copy->properties(), source->properties());
    EXPECT_TRUE(*copy->properties() == *source->properties());
}

TEST(LayerSpec, JsonForm) {
    ErrorHandler error;
    Store store(error);
    const LayerSpec spec = core_spec();
    const json written = json_write(store, spec, error);
    // The whole text is compared, so key order matters: alphabetical, the default of the JSON
    // library. Flags are written as 0 or 1, the pattern by name and absent properties as null.
    EXPECT_EQ(store_dump(written),
              R"({"color":[255,25,25,24],"conductive":0,"description":"Core","device_marker":0,"layer":[1,0],)"
              R"("min_spacing":0,"min_width":0,"pattern":"//","properties":null,"type":7,"type_version":"0.0"})");
    auto read = read_json(written, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(*read == spec);

    LayerSpec odd = spec;
    // Pattern 200 has no name, so JSON stores "solid" and reads it back as 0. A negative minimum
    // does survive here, unlike in the binary record.
    odd.pattern = 200;
    odd.device_marker = true;
    odd.min_spacing = -3;
    // The byte 0xff cannot occur in UTF-8, so the description is stored as an object with base64
    // bytes instead of a JSON string, and must come back byte for byte.
    odd.description = "\xc3\xa9\"\\\xff";
    const json odd_json = json::parse(store_dump(json_write(store, odd, error)));
    EXPECT_EQ(odd_json["pattern"], "solid");
    EXPECT_EQ(odd_json["description"], json::parse(R"({"bytes":"w6kiXP8="})"));
    read = read_json(odd_json, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pattern, 0u);
    EXPECT_TRUE(read->device_marker);
    EXPECT_EQ(read->min_spacing, -3);
    EXPECT_EQ(read->description, odd.description);
}

TEST(LayerSpec, JsonReading) {
    // Numbers are converted leniently here: 4.9 becomes 4, 2.7 becomes 2, true becomes 1 and type
    // 7.0 counts as 7. The flags and minimums are absent, which is allowed.
    const json good = json::parse(R"({"color":[1,2,3,4.9],"description":"d","layer":[2.7,true],"pattern":"xx",)"
                                  R"("properties":null,"type":7.0})");
    ErrorHandler error;
    auto read = read_json(good, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->layer, (Layer{2, 1}));
    EXPECT_EQ(read->color, (LayerColor{1, 2, 3, 4}));
    EXPECT_EQ(read->pattern, 11u);
    EXPECT_FALSE(read->conductive);

    // An unknown pattern is no error but falls back to 0, whatever its JSON type. Names are
    // case-sensitive: "xx" is pattern 11, "XX" is none.
    for (const json& pattern : {json("XX"), json(5), json(nullptr)}) {
        json value = good;
        value["pattern"] = pattern;
        ErrorHandler e;
        ASSERT_TRUE(read_json(value, e));
        EXPECT_EQ(read_json(value, e)->pattern, 0u) << pattern;
    }

    ErrorHandler wrong;
    json other = good;
    other["type"] = 8;
    EXPECT_FALSE(read_json(other, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'LayerSpec', found 'MaskSpec'.");

    // Each a clear exception, never a silently changed value.
    struct Bad {
        const char* key;
        json value;
        const char* message;
    };
    // Flags are stricter than layer numbers and refuse true. 4294967296 is 2^32, one past the
    // largest layer number, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit minimum.
    const Bad cases[] = {
        {"conductive", true, "Expected integer 0 or 1."},
        {"device_marker", 2, "Expected integer 0 or 1."},
        {"color", json::array({300, 0, 0, 0}), "Color component out of range."},
        {"color", json::array({-1, 0, 0, 0}), "Color component out of range."},
        {"layer", json::array({-1, 0}), "Layer number out of range."},
        {"layer", json::array({1, 4294967296ull}), "Layer number out of range."},
        {"min_width", 1e300, "Minimum width out of range."},
        {"min_spacing", 18446744073709551615ull, "Minimum spacing out of range."},
    };
    for (const Bad& c : cases) {
        json value = good;
        value[c.key] = c.value;
        ErrorHandler e;
        try {
            read_json(value, e);
            // Reached when nothing was thrown; without it a value accepted by mistake would pass
            // the test.
            ADD_FAILURE() << c.key << " " << c.value;
        } catch (const std::exception& ex) {
            EXPECT_STREQ(ex.what(), c.message) << c.key;
        }
    }
    // These keys are required. The flags and minimums are not listed, since the good record
    // already lacks them.
    for (const char* key : {"layer", "description", "color", "pattern", "properties", "type"}) {
        json value = good;
        value.erase(key);
        ErrorHandler e;
        EXPECT_THROW(read_json(value, e), json::out_of_range) << key;
    }
    for (auto [key, value] : {std::pair{"description", json(3)}, std::pair{"layer", json("x")},
                              std::pair{"min_width", json(false)}, std::pair{"type", json("7")}}) {
        json bad = good;
        bad[key] = value;
        ErrorHandler e;
        EXPECT_THROW(read_json(bad, e), json::type_error) << key;
    }
    ErrorHandler e;
    EXPECT_THROW(read_json(json::array(), e), json::type_error);
    json short_color = good;
    short_color["color"] = json::array({1, 2, 3});
    EXPECT_THROW(read_json(short_color, e), json::out_of_range);
}

TEST(LayerSpec, QlfRecord) {
    auto spec = std::make_shared<LayerSpec>(core_spec());
    // After the leading 7 come the flags byte, layer and datatype, the description's length and
    // bytes, the four colour bytes and the pattern. Unset minimums take no space.
    EXPECT_EQ(qlf_record_bytes(spec),
              bytes_of({7, 0x00, 0x01, 0x00, 0x04, 'C', 'o', 'r', 'e', 0xff, 0x19, 0x19, 0x18, 0x05}));

    spec->conductive = spec->device_marker = true;
    spec->min_width = 200000;
    spec->min_spacing = -7;  // no minimum: not written
    spec->pattern = 200;
    spec->layer = {4294967295u, 3};
    spec->set_properties(std::make_shared<Properties>());
    spec->properties()->entries["p"] = {PropertyValue(2.5)};
    ErrorHandler error;
    auto read = qlf_round_trip(spec, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->min_spacing, 0);
    // The record dropped the negative minimum, so it is put back before comparing; the equality
    // then covers the other fields, pattern 200 included.
    read->min_spacing = -7;
    EXPECT_TRUE(*read == *spec);
    ASSERT_TRUE(read->properties());
    EXPECT_TRUE(*read->properties() == *spec->properties());
}

TEST(LayerSpec, OlderQlfVersions) {
    const LayerSpec head = core_spec();
    const std::string body = bytes_of({0x0f, 0x00, 0x01, 0x01, 'D', 1, 2, 3, 4, 6});
    // Version 0: no flags byte, no minimums.
    ErrorHandler error;
    // Dropping the first byte removes the flags, 0x0f, which version 0 does not have; the rest of
    // the layout is shared with version 1.
    auto v0 = qlf_load<LayerSpec>(qlf_record_file(head, 0, body.substr(1)), first_record, error);
    ASSERT_TRUE(v0) << error.message;
    EXPECT_EQ(v0->layer, (Layer{0, 1}));
    EXPECT_EQ(v0->description, "D");
    EXPECT_EQ(v0->color, (LayerColor{1, 2, 3, 4}));
    EXPECT_EQ(v0->pattern, 6u);
    EXPECT_FALSE(v0->conductive);
    // Version 1: flags, but no minimums even when the flags announce them.
    auto v1 = qlf_load<LayerSpec>(qlf_record_file(head, 1, body), first_record, error);
    ASSERT_TRUE(v1) << error.message;
    EXPECT_TRUE(v1->conductive && v1->device_marker);
    EXPECT_EQ(v1->min_width, 0);
    // Version 3 is newer than the reader.
    ErrorHandler newer;
    EXPECT_FALSE(qlf_load<LayerSpec>(qlf_record_file(head, 3, body), first_record, newer));
    EXPECT_EQ(newer.message, "Expected type 'LayerSpec <= 2' , found 'LayerSpec == 3'.");
}

TEST(LayerSpec, CorruptQlfRecords) {
    const LayerSpec head = core_spec();
    const std::string tail = bytes_of({0x01, 'D', 1, 2, 3, 4, 6});
    // A layer number beyond 32 bits; a description longer than the file.
    for (const std::string& body : {bytes_of({0x00, 0xff, 0, 0, 0, 0, 1, 0, 0, 0, 0x00}) + tail,
                                    bytes_of({0x00, 0x01, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})}) {
        ErrorHandler error;
        EXPECT_FALSE(qlf_load<LayerSpec>(qlf_record_file(head, 2, body), first_record, error));
        EXPECT_EQ(error.message, "Truncated or corrupted LayerSpec record in qlf stream.");
    }
    // Any byte of a file changed: a record read back or an error, never a crash.
    auto spec = std::make_shared<LayerSpec>(core_spec());
    spec->min_width = 123456;
    uint64_t offset = 0;
    ErrorHandler written;
    const std::string file = qlf_file([&](QlfStream& s) { offset = s.store_object(spec, true, written); }, written);
    ASSERT_TRUE(written.ok()) << written.message;
    // Starts at the record's own offset, so bytes before it stay intact. A changed byte may still
    // give a valid record; the rule is that a null result comes with an error.
    for (size_t at = offset; at < file.size(); ++at) {
        for (int value : {0x00, 0x0f, 0x7f, 0xfe, 0xff}) {
            std::string corrupt = file;
            corrupt[at] = static_cast<char>(value);
            ErrorHandler error;
            if (!qlf_load<LayerSpec>(corrupt, offset, error)) EXPECT_TRUE(error.has_error()) << at;
        }
    }
}
