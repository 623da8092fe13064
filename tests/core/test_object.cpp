/*
 * Exercises the object layer's small parts in isolation: type names, error collection, object ids,
 * deep copying and the JSON form of raw bytes. Properties serves as the sample object wherever
 * something has to be copied. The copy tests hand DeepCopyMap a callback that makes the copy, and
 * the map decides whether that callback runs. The byte tests send data out through the store's
 * text and back, so a mistake in either direction shows as a changed string.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "object/BaseType.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ErrorHandler.hpp"
#include "files/StoredBytes.hpp"
#include "object/Properties.hpp"
#include "object/TypeId.hpp"

using namespace zelk;

TEST(TypeId, NamesRoundTrip) {
    // Two ids sharing a name would fail here, since the name can lead back to one id at most. The
    // uint8_t counter also needs type_id_count to stay at 255 or below, or the loop would not end.
    for (uint8_t id = 0; id < type_id_count; ++id) EXPECT_EQ(type_id(type_name(id)), id);
    EXPECT_EQ(type_name(uint8_t(37)), "");
    EXPECT_EQ(type_id("component"), 0);
    EXPECT_EQ(type_name(TypeId::PathLengthMatching), "PathLengthMatching");
}

// Level 1 means warnings only and level 2 an error. The message belongs to the first report of the
// highest level reached, so "first" replaces "w1" but "second" does not replace "first".
TEST(ErrorHandler, FirstErrorWinsAndWarningsDeduplicate) {
    ErrorHandler e;
    e.warning("w1");
    e.warning("w1");
    e.warning("w2");
    EXPECT_EQ(e.level, 1);
    EXPECT_EQ(e.message, "w1");
    EXPECT_EQ(e.warnings.size(), 2u);
    e.error("first");
    e.error("second");
    e.warning("w3");
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.message, "first");
    // Still w1 and w2: a warning that arrives after an error is not listed.
    EXPECT_EQ(e.warnings.size(), 2u);
}

TEST(BaseType, IdentifierIsVersion4AndCopiesGetNewOnes) {
    Properties a;
    a.entries["x"].push_back(PropertyValue(int64_t{1}));
    BaseType obj(TypeId::Rectangle);
    obj.set_properties(Properties::clone(a));
    const Uuid& id = obj.ensure_id();
    // The version sits in the high half of byte 6, and the top two bits of byte 8 must be 10,
    // giving 0x80 to 0xBF there.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
    std::string text = obj.id_text();
    // 32 hex digits and four hyphens.
    EXPECT_EQ(text.size(), 36u);
    Uuid parsed;
    ASSERT_TRUE(uuid_from_string(text, parsed));
    EXPECT_EQ(parsed, id);

    BaseType copy(obj);
    // Checked before id_text, because asking for the text gives the copy an id of its own.
    EXPECT_FALSE(copy.has_id());
    EXPECT_NE(copy.id_text(), text);
    ASSERT_TRUE(copy.properties());
    // Different pointers with equal contents show a deep copy: changing one object's entries
    // leaves the other's alone.
    EXPECT_NE(copy.properties().get(), obj.properties().get());
    EXPECT_EQ(*copy.properties(), *obj.properties());
}

TEST(BaseType, UuidParsingForms) {
    Uuid out{};
    const char* good[] = {"0123456789abcdef0123456789ABCDEF", "{01234567-89ab-cdef-0123-456789abcdef}",
                          "01234567-89ab-cdef-0123-456789abcdef"};
    for (const char* t : good) EXPECT_TRUE(uuid_from_string(t, out)) << t;
    // In order: empty, 31 digits, second hyphen left out, brace not closed, one character too
    // many, and a letter that is no hex digit.
    const char* bad[] = {"", "0123456789abcdef0123456789abcde", "01234567-89abcdef-0123-456789abcdef",
                         "{0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdefX",
                         "g123456789abcdef0123456789abcdef"};
    for (const char* t : bad) EXPECT_FALSE(uuid_from_string(t, out)) << t;
}

TEST(DeepCopyMap, PartsCopiedThroughTheSameMap) {
    // A copy whose parts go through the same memo, enough of them to grow it,
    // and a part that leads back to the object being copied.
    auto properties_of = [](int64_t value) {
        auto p = std::make_shared<Properties>();
        p->entries["n"] = {PropertyValue(value)};
        return p;
    };
    auto root = properties_of(0);
    std::vector<std::shared_ptr<Properties>> parts;
    // Values 1 to 100 differ from part to part, so a copy filed under the wrong source shows up as
    // unequal.
    for (int i = 0; i < 100; ++i) parts.push_back(properties_of(i + 1));
    DeepCopyMap map;
    std::vector<std::shared_ptr<Properties>> copied_parts;
    // Starts non-null, so the null expected later can only have come from the nested call.
    std::shared_ptr<Properties> reentered = properties_of(-1);
    auto copy = map.copy(root, [&](const Properties& source) {
        for (const auto& part : parts)
            copied_parts.push_back(map.copy(part, [](const Properties& p) { return Properties::clone(p); }));
        // The root's own copy is still under way here. The map answers null rather than running
        // the callback, which is what keeps a cycle from recursing without end.
        reentered = map.copy(root, [](const Properties& p) { return Properties::clone(p); });
        return Properties::clone(source);
    });
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, *root);
    EXPECT_FALSE(reentered);
    // The callback returns null, so getting the first copy back proves that the map used its
    // remembered entry.
    EXPECT_EQ(map.copy(root, [](const Properties&) -> std::shared_ptr<Properties> { return nullptr; }), copy);
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(*copied_parts[i], *parts[i]);
        EXPECT_EQ(map.copy(parts[i], [](const Properties&) -> std::shared_ptr<Properties> { return nullptr; }),
                  copied_parts[i]);
    }
}

TEST(DeepCopyMap, ForeignMemoHearsOfCopiesWithAPythonSide) {
    // Keeps raw addresses, so the sources and copies must outlive the comparisons below.
    struct Recorder : DeepCopyMap::ForeignMemo {
        std::vector<std::pair<const BaseType*, const BaseType*>> copies;
        void copied(const BaseType& source, const std::shared_ptr<BaseType>& copy) noexcept override {
            copies.emplace_back(&source, copy.get());
        }
    };
    auto recorder = std::make_shared<Recorder>();
    DeepCopyMap map(recorder);
    EXPECT_EQ(map.foreign_memo(), recorder.get());
    auto bound = std::make_shared<Properties>();
    auto unbound = std::make_shared<Properties>();
    // Any non-null address gives the object a Python side for this test.
    int python_object = 0;
    bound->set_python_object(&python_object);
    auto clone = [](const Properties& p) { return Properties::clone(p); };
    auto copy = map.copy(bound, clone);
    map.copy(bound, clone);  // found in the map: heard of once
    map.copy(unbound, clone);
    ASSERT_EQ(recorder->copies.size(), 1u);
    EXPECT_EQ(recorder->copies[0].first, bound.get());
    EXPECT_EQ(recorder->copies[0].second, copy.get());
    EXPECT_FALSE(DeepCopyMap().foreign_memo());
}

TEST(StoredBytes, EveryByteStringSurvivesTheStoreText) {
    using json = nlohmann::json;
    // The utf8 flag sets two expectations: what is_valid_utf8 returns, and whether the stored form
    // is a plain JSON string.
    struct Case {
        std::string bytes;
        bool utf8;
    };
    // The string holding a NUL passes its length, 10, since the constructor would otherwise stop
    // at the NUL after three bytes.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {std::string("nul\0inside", 10), true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // two, three and four bytes
        {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", true},  // around the surrogates; U+10FFFF
        {"\xff\xfe", false},
        {"\x80", false},                  // a continuation byte alone
        {"a\xc3", false},                 // cut two-byte sequence
        {"\xe2\x82", false},             // cut three-byte sequence
        {"\xf0\x9f\x98", false},        // cut four-byte sequence
        {"\xe2\x82x", false},            // sequence broken by ASCII
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x80\xaf", false},        // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},   // overlong, four bytes
        {"\xed\xa0\x80", false},        // a lone surrogate, encoded
        {"\xed\xbf\xbf", false},        // the last surrogate
        {"\xf4\x90\x80\x80", false},   // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.utf8) << ::testing::PrintToString(c.bytes);
        const json form = stored_bytes_to_json(c.bytes);
        EXPECT_EQ(form.is_string(), c.utf8);
        EXPECT_EQ(stored_bytes_from_json(json::parse(store_dump(form))), c.bytes);
    }
    // Bytes that are not UTF-8 become an object holding base64: ff fe splits into the six-bit
    // groups 63, 63 and 56, which read "//4", plus one "=" of padding.
    EXPECT_EQ(stored_bytes_to_json("\xff\xfe"), json::parse(R"({"bytes":"//4="})"));

    // Malformed forms throw instead of yielding an empty string: a wrong JSON type, a missing
    // "bytes" key, and "*", which is outside the base64 alphabet.
    EXPECT_THROW(stored_bytes_from_json(json(5)), json::type_error);
    EXPECT_THROW(stored_bytes_from_json(json::object()), json::out_of_range);
    EXPECT_THROW(stored_bytes_from_json(json::parse(R"({"bytes":5})")), json::type_error);
    EXPECT_THROW(stored_bytes_from_json(json::parse(R"({"bytes":"a*b"})")), std::runtime_error);
}
