#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "layout/EventSink.hpp"
#include "layout/OasProperties.hpp"
#include "layout/OasWriterState.hpp"
#include "layout/Rational.hpp"
#include "layout_support.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

struct Writer {
    ErrorHandler error;
    OasWriter writer;
    RecordingOutput output;

    Writer() {
        writer.error = &error;
        writer.output = &output;
        uint64_t n = 0;
        for (const char* name : {"S_GDS_PROPERTY", "S_TOP_CELL", "S_BOUNDING_BOX", "a", "ab", "b", "many"})
            writer.property_name_numbers[name] = n++;
        writer.property_string_numbers["str"] = 7;
    }

    bool write(const Properties* properties, OasPropertyContext context) {
        return write_oasis_properties(writer, output, properties, context);
    }
};

// The records as (PROPNAME number, info byte) pairs; every value here is a
// one-byte unsigned, so records are easy to walk.
std::vector<std::pair<uint64_t, uint8_t>> record_heads(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<uint64_t, uint8_t>> heads;
    size_t i = 0;
    while (i < bytes.size()) {
        EXPECT_EQ(bytes[i], 28);
        const uint8_t info = bytes[i + 1];
        heads.emplace_back(bytes[i + 2], info);
        uint64_t count = info >> 4;
        i += 3;
        if (count == 15) count = bytes[i++];
        i += 2 * count;  // type 8 and a value below 128
    }
    return heads;
}

}  // namespace

TEST(OasPropertyWriter, NamesSortedReservedNamesDroppedAndEveryValueOneRecord) {
    Properties properties;
    properties.entries["b"] = {int64_t{1}};
    properties.entries["ab"] = {PropertyValue::List{int64_t{2}, int64_t{3}}, PropertyValue::List{}};
    properties.entries["a"] = {};
    properties.entries["S_TOP_CELL"] = {int64_t{4}};
    properties.entries["S_BOUNDING_BOX"] = {int64_t{5}};
    properties.entries["S_GDS_PROPERTY"] = {PropertyValue::List{int64_t{6}}};

    Writer library;
    ASSERT_TRUE(library.write(&properties, OasPropertyContext::library)) << library.error.message;
    // S_BOUNDING_BOX (2), S_GDS_PROPERTY (0, standard bit), a (3), ab (4)
    // twice, b (5).
    EXPECT_EQ(record_heads(library.output.bytes),
              (std::vector<std::pair<uint64_t, uint8_t>>{
                  {2, 0x16}, {0, 0x17}, {3, 0x06}, {4, 0x26}, {4, 0x06}, {5, 0x16}}));

    Writer cell;
    ASSERT_TRUE(cell.write(&properties, OasPropertyContext::cell));
    EXPECT_EQ(record_heads(cell.output.bytes).size(), 6u);
    EXPECT_EQ(record_heads(cell.output.bytes)[1], (std::pair<uint64_t, uint8_t>{1, 0x16}));

    Writer element;
    ASSERT_TRUE(element.write(&properties, OasPropertyContext::element));
    EXPECT_EQ(record_heads(element.output.bytes).size(), 7u);

    Writer empty;
    EXPECT_TRUE(empty.write(nullptr, OasPropertyContext::element));
    EXPECT_TRUE(empty.output.bytes.empty());
}

TEST(OasPropertyWriter, ValuesAreWrittenByKind) {
    Properties properties;
    PropertyValue::List many;
    for (int64_t i = 0; i < 15; ++i) many.emplace_back(i);
    properties.entries["many"] = {many};
    properties.entries["a"] = {int64_t{0}, int64_t{-3}, 0.5, std::string("str"), PropertyValue::List{int64_t{9}}};
    Writer w;
    ASSERT_TRUE(w.write(&properties, OasPropertyContext::element)) << w.error.message;
    std::vector<uint8_t> expected = {
        28, 0x16, 3, 8, 0,                                     // 0: unsigned
        28, 0x16, 3, 9, 0x07,                                  // -3: signed, sign bit
        28, 0x16, 3, 7, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F,          // 0.5 as a double
        28, 0x16, 3, 14, 7,                                    // string by PROPSTRING reference
        28, 0x16, 3, 8, 9,                                     // a one-element list: one value
        28, 0xF6, 6, 15};
    for (uint8_t i = 0; i < 15; ++i) {
        expected.push_back(8);
        expected.push_back(i);
    }
    EXPECT_EQ(w.output.bytes, expected);
}

TEST(OasPropertyWriter, UnnumberedNamesAndStringsAndBadValuesAreRefused) {
    struct Case {
        std::string name;
        PropertyValue value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing", int64_t{1}, "OASIS property name is missing from its table"},
        {"a", std::string("other"), "OASIS property string is missing from its table"},
        {"a", PropertyValue::List{int64_t{1}, std::string("other")}, "OASIS property string is missing from its table"},
        {"a", std::numeric_limits<double>::infinity(), "OASIS property real must be finite"},
    };
    for (const Case& c : cases) {
        Properties properties;
        properties.entries[c.name] = {c.value};
        Writer w;
        EXPECT_FALSE(w.write(&properties, OasPropertyContext::element));
        EXPECT_EQ(w.error.message, c.message);
    }
}
