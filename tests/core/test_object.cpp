#include <gtest/gtest.h>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"
#include "object/TypeId.hpp"

using namespace zelk;

TEST(TypeId, NamesRoundTrip) {
    for (uint8_t id = 0; id < type_id_count; ++id) EXPECT_EQ(type_id(type_name(id)), id);
    EXPECT_EQ(type_name(uint8_t(37)), "");
    EXPECT_EQ(type_id("component"), 0);
    EXPECT_EQ(type_name(TypeId::PathLengthMatching), "PathLengthMatching");
}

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
    EXPECT_EQ(e.warnings.size(), 2u);
}

TEST(BaseType, IdentifierIsVersion4AndCopiesGetNewOnes) {
    Properties a;
    a.entries["x"].push_back(PropertyValue(int64_t{1}));
    BaseType obj(TypeId::Rectangle);
    obj.set_properties(Properties::clone(a));
    const Uuid& id = obj.ensure_id();
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
    std::string text = obj.id_text();
    EXPECT_EQ(text.size(), 36u);
    Uuid parsed;
    ASSERT_TRUE(uuid_from_string(text, parsed));
    EXPECT_EQ(parsed, id);

    BaseType copy(obj);
    EXPECT_FALSE(copy.has_id());
    EXPECT_NE(copy.id_text(), text);
    ASSERT_TRUE(copy.properties());
    EXPECT_NE(copy.properties().get(), obj.properties().get());
    EXPECT_EQ(*copy.properties(), *obj.properties());
}

TEST(BaseType, UuidParsingForms) {
    Uuid out{};
    const char* good[] = {"0123456789abcdef0123456789ABCDEF", "{01234567-89ab-cdef-0123-456789abcdef}",
                          "01234567-89ab-cdef-0123-456789abcdef"};
    for (const char* t : good) EXPECT_TRUE(uuid_from_string(t, out)) << t;
    const char* bad[] = {"", "0123456789abcdef0123456789abcde", "01234567-89abcdef-0123-456789abcdef",
                         "{0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdefX",
                         "g123456789abcdef0123456789abcdef"};
    for (const char* t : bad) EXPECT_FALSE(uuid_from_string(t, out)) << t;
}
