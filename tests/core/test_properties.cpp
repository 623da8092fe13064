// Properties: text forms, equality and the JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/PropertiesFiles.hpp"
#include "files/Store.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

using List = PropertyValue::List;

Properties make(std::initializer_list<std::pair<std::string, std::vector<PropertyValue>>> entries) {
    Properties p;
    for (const auto& [name, values] : entries) p.entries.emplace(name, values);
    return p;
}

PropertyValue read_value(const std::string& text) {
    PropertyValue v;
    from_json(json::parse(text), v);
    return v;
}

struct StoreFixture {
    std::shared_ptr<std::iostream> stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    Store store{stream, 1, error};

    std::shared_ptr<Properties> read(const json& value) {
        return json_read(store, value, error, static_cast<Properties*>(nullptr));
    }
};

}  // namespace

TEST(PropertiesText, ReprAndStr) {
    struct Case {
        std::vector<PropertyValue> values;
        std::string repr;
    };
    const Case cases[] = {
        {{PropertyValue(int64_t{1})}, "Properties(**{\"k\": 1})"},
        {{PropertyValue(0.1)}, "Properties(**{\"k\": 0.1})"},
        {{PropertyValue(2.0)}, "Properties(**{\"k\": 2})"},
        {{PropertyValue(1e20)}, "Properties(**{\"k\": 1e+20})"},
        {{PropertyValue(std::string("text"))}, "Properties(**{\"k\": b\"text\"})"},
        {{PropertyValue(std::string("a\"b\\c\n\xe9"))}, "Properties(**{\"k\": b\"a\\\"b\\\\c\\x0a\\xe9\"})"},
        {{}, "Properties(**{\"k\": []})"},
        {{PropertyValue(int64_t{1}), PropertyValue(int64_t{2})}, "Properties(**{\"k\": [1, 2]})"},
        {{PropertyValue(int64_t{1}), PropertyValue(List{int64_t{2}, int64_t{3}})},
         "Properties(**{\"k\": [1, [2, 3]]})"},
        {{PropertyValue(List{int64_t{2}, 1.5, std::string("x")})}, "Properties(**{\"k\": [2, 1.5, b\"x\"]})"},
    };
    for (const auto& c : cases) {
        Properties p;
        p.entries["k"] = c.values;
        EXPECT_EQ(p.str(true), c.repr);
        EXPECT_EQ(p.str(false), "Properties with 1 value");
    }
    Properties empty;
    EXPECT_EQ(empty.str(true), "Properties()");
    EXPECT_EQ(empty.str(false), "Properties with 0 values");
    Properties escaped_name;
    escaped_name.entries["n\"\x01"].push_back(PropertyValue(int64_t{-4}));
    escaped_name.entries["m"] = {};
    EXPECT_EQ(escaped_name.str(false), "Properties with 2 values");
    const std::string repr = escaped_name.str(true);
    EXPECT_NE(repr.find("\"n\\\"\\x01\": -4"), std::string::npos) << repr;
}

TEST(PropertiesEquality, ValueRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        PropertyValue a, b;
        bool equal;
    };
    const Case cases[] = {
        {PropertyValue(nan), PropertyValue(nan), false},
        {PropertyValue(0.0), PropertyValue(-0.0), true},
        {PropertyValue(int64_t{2}), PropertyValue(2.0), false},
        {PropertyValue(std::string("a")), PropertyValue(std::string("a")), true},
        {PropertyValue(List{int64_t{1}, 0.0}), PropertyValue(List{int64_t{1}, -0.0}), true},
        {PropertyValue(List{nan}), PropertyValue(List{nan}), false},
        {PropertyValue(List{int64_t{1}}), PropertyValue(List{int64_t{1}, int64_t{1}}), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Properties a, b;
        a.entries["x"].push_back(cases[i].a);
        b.entries["x"].push_back(cases[i].b);
        EXPECT_EQ(a == b, cases[i].equal) << "case " << i;
    }
    // Entry order plays no part.
    Properties p, q;
    for (int i = 0; i < 50; ++i) p.entries["n" + std::to_string(i)].push_back(PropertyValue(int64_t{i}));
    for (int i = 49; i >= 0; --i) q.entries["n" + std::to_string(i)].push_back(PropertyValue(int64_t{i}));
    EXPECT_TRUE(p == q);
    q.entries["n0"].push_back(PropertyValue(int64_t{0}));
    EXPECT_FALSE(p == q);
}

TEST(PropertiesJson, WrittenForm) {
    StoreFixture f;
    auto p = std::make_shared<Properties>();
    p->entries["a"] = {PropertyValue(int64_t{1}), PropertyValue(2.0), PropertyValue(std::string("s")),
                       PropertyValue(List{int64_t{3}, 0.5, std::string("t")})};
    EXPECT_EQ(store_dump(json_write(f.store, *p, f.error)),
              R"({"data":[{"name":"a","values":[{"value":1,"variant":"int64"},{"value":2.0,"variant":"double"},)"
              R"({"value":"s","variant":"string"},{"value":[{"value":3,"variant":"int64"},)"
              R"({"value":0.5,"variant":"double"},{"value":"t","variant":"string"}],"variant":"array"}]}],)"
              R"("type":2,"type_version":"0.0"})");
    EXPECT_EQ(store_dump(json_write(f.store, Properties(), f.error)),
              R"({"data":[],"type":2,"type_version":"0.0"})");
}

TEST(PropertiesJson, RoundTripKeepsKindsAndExtremes) {
    StoreFixture f;
    auto p = std::make_shared<Properties>();
    p->entries["ints"] = {PropertyValue(std::numeric_limits<int64_t>::max()),
                          PropertyValue(std::numeric_limits<int64_t>::min()), PropertyValue(int64_t{2})};
    p->entries["doubles"] = {PropertyValue(2.0), PropertyValue(-0.0), PropertyValue(1e-300)};
    p->entries["list"] = {PropertyValue(List{std::numeric_limits<int64_t>::min(), 2.0, std::string("\xc3\xa9")})};
    p->entries["none"] = {};
    json parsed = json::parse(store_dump(json_write(f.store, *p, f.error)));
    auto back = f.read(parsed);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *p);
    EXPECT_EQ(back->entries["doubles"][0].tag(), 1u);
    EXPECT_EQ(back->entries["ints"][2].tag(), 0u);
    EXPECT_TRUE(f.error.ok());

    // An empty set reads back as an empty set (not as no set).
    auto empty = f.read(json_write(f.store, Properties(), f.error));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST(PropertiesJson, ValueVariants) {
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* text;
        PropertyValue expected;
    };
    const Case cases[] = {
        {R"({"variant":"int64","value":3.9})", PropertyValue(int64_t{3})},
        {R"({"variant":"int64","value":-3.9})", PropertyValue(int64_t{-3})},
        {R"({"variant":"int64","value":1e300})", PropertyValue(max)},
        {R"({"variant":"int64","value":-1e300})", PropertyValue(min)},
        {R"({"variant":"int64","value":9223372036854775807})", PropertyValue(max)},
        {R"({"variant":"int64","value":-9223372036854775808})", PropertyValue(min)},
        {R"({"variant":"double","value":2})", PropertyValue(2.0)},
        {R"({"variant":"string","value":"x"})", PropertyValue(std::string("x"))},
        {R"({"variant":"array","value":[{"variant":"array","value":[]}]})", PropertyValue(List{int64_t{0}})},
        {R"({"variant":"array","value":[{"variant":"bool","value":true},{"variant":"double","value":1}]})",
         PropertyValue(List{int64_t{0}, 1.0})},
        {R"({"variant":"array","value":null})", PropertyValue(List{})},
        {R"({"variant":"array","value":{"b":{"variant":"int64","value":2},"a":{"variant":"int64","value":1}}})",
         PropertyValue(List{int64_t{1}, int64_t{2}})},
        {R"({"variant":"bool","value":true})", PropertyValue(int64_t{0})},
        {R"({"variant":"unknown"})", PropertyValue(int64_t{0})},
    };
    for (const auto& c : cases) EXPECT_TRUE(read_value(c.text) == c.expected) << c.text;
}

TEST(PropertiesJson, MalformedValuesThrowLibraryErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"value":1})", "key 'variant' not found"},
        {R"({"variant":"int64"})", "key 'value' not found"},
        {R"({"variant":5,"value":1})", "type must be string, but is number"},
        {R"({"variant":"int64","value":"1"})", "type must be number, but is string"},
        {R"({"variant":"int64","value":true})", "type must be number, but is boolean"},
        {R"({"variant":"double","value":null})", "type must be number, but is null"},
        {R"({"variant":"string","value":1})", "type must be string, but is number"},
        {R"({"variant":"array","value":[1]})", "cannot use at() with number"},
        {R"({"variant":"array","value":{"variant":"string","value":"one"}})", "cannot use at() with string"},
        {R"([1])", "cannot use at() with array"},
    };
    for (const auto& c : cases) {
        try {
            read_value(c.text);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(PropertiesJson, SetReaderCases) {
    struct Case {
        const char* text;
        bool result;
        const char* message;  // recorded error, or thrown text when `throws`
        bool throws;
    };
    const Case cases[] = {
        {R"({"type":7,"data":[]})", false, "Expected type 'Properties', found 'LayerSpec'.", false},
        {R"({"type":40,"data":[]})", false, "Expected type 'Properties', found ''.", false},
        {R"({"type":2.9,"data":[]})", true, "", false},
        {R"({"type":258,"data":[]})", true, "", false},
        {R"({"type":2,"data":null})", true, "", false},
        {R"({"type":2})", false, "key 'data' not found", true},
        {R"({"data":[]})", false, "key 'type' not found", true},
        {R"({"type":"2","data":[]})", false, "type must be number, but is string", true},
        {R"({"type":true,"data":[]})", false, "type must be number, but is boolean", true},
        {R"({"type":2,"data":[{"name":1,"values":[]}]})", false, "type must be string, but is number", true},
        {R"({"type":2,"data":[{"name":"a"}]})", false, "key 'values' not found", true},
        {R"({"type":2,"data":[[1]]})", false, "cannot use at() with array", true},
        {R"([])", false, "cannot use at() with array", true},
    };
    for (const auto& c : cases) {
        StoreFixture f;
        try {
            auto p = f.read(json::parse(c.text));
            EXPECT_FALSE(c.throws) << c.text;
            EXPECT_EQ(bool(p), c.result) << c.text;
            EXPECT_EQ(f.error.message, c.message) << c.text;
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.throws) << c.text << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(PropertiesJson, DataAsObjectNullValuesAndDuplicateNames) {
    StoreFixture f;
    auto p = f.read(json::parse(R"({"type":2,"data":{
        "z":{"name":"first","values":null},
        "a":{"name":"dup","values":[{"variant":"int64","value":1}]},
        "b":{"name":"dup","values":[{"variant":"int64","value":2}]}}})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->entries.size(), 2u);
    EXPECT_TRUE(p->entries.at("first").empty());
    // Members are read in key order ("a" before "b"): the first one read wins.
    ASSERT_EQ(p->entries.at("dup").size(), 1u);
    EXPECT_TRUE(p->entries.at("dup")[0] == PropertyValue(int64_t{1}));
}

TEST(PropertiesJson, NonFiniteDoublesAreWrittenAsText) {
    StoreFixture f;
    const double inf = std::numeric_limits<double>::infinity();
    auto p = std::make_shared<Properties>();
    p->entries["x"] = {PropertyValue(std::numeric_limits<double>::quiet_NaN()), PropertyValue(inf),
                       PropertyValue(List{-inf, 1.5})};
    const std::string text = store_dump(json_write(f.store, *p, f.error));
    EXPECT_EQ(text, R"({"data":[{"name":"x","values":[{"value":"nan","variant":"double"},)"
                    R"({"value":"inf","variant":"double"},{"value":[{"value":"-inf","variant":"double"},)"
                    R"({"value":1.5,"variant":"double"}],"variant":"array"}]}],"type":2,"type_version":"0.0"})");
    auto back = f.read(json::parse(text));
    ASSERT_TRUE(back);
    const auto& values = back->entries.at("x");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(std::isnan(std::get<double>(values[0].value())));
    EXPECT_EQ(std::get<double>(values[1].value()), inf);
    EXPECT_TRUE(values[2] == PropertyValue(List{-inf, 1.5}));
    EXPECT_THROW(read_value(R"({"variant":"double","value":"Infinity"})"), std::runtime_error);
}

TEST(PropertiesJson, NamesAndTextsThatAreNotUtf8KeepTheirBytes) {
    StoreFixture f;
    auto p = std::make_shared<Properties>();
    p->entries["a\xff" "b"] = {PropertyValue(std::string("\xc3\xa9\xfe")),
                               PropertyValue(List{std::string("\xed\xa0\x80"), std::string("ok")})};
    auto plain = std::make_shared<Properties>();
    plain->entries["\xc3\xa9"] = {PropertyValue(std::string("\xc3\xa9"))};
    const std::string text = store_dump(json_write(f.store, *p, f.error));
    EXPECT_EQ(text, R"({"data":[{"name":{"bytes":"Yf9i"},"values":[{"value":{"bytes":"w6n+"},"variant":"string"},)"
                    R"({"value":[{"value":{"bytes":"7aCA"},"variant":"string"},{"value":"ok","variant":"string"}],)"
                    R"("variant":"array"}]}],"type":2,"type_version":"0.0"})");
    const std::string plain_text = store_dump(json_write(f.store, *plain, f.error));
    EXPECT_EQ(plain_text, "{\"data\":[{\"name\":\"\xc3\xa9\",\"values\":[{\"value\":\"\xc3\xa9\",\"variant\":\"string\"}]}],"
                          "\"type\":2,\"type_version\":\"0.0\"}");
    for (const auto& [source, written] : {std::pair{p, text}, std::pair{plain, plain_text}}) {
        auto back = f.read(json::parse(written));
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == *source) << written;
    }
    EXPECT_TRUE(f.error.ok()) << f.error.message;
}
