#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "layout/LayoutStream.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasReaderState.hpp"
#include "layout/OasWriterState.hpp"
#include "oas_support.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

std::vector<uint8_t> repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

Rational ratio(const cpp_int& numerator, const cpp_int& denominator = 1) { return Rational{numerator, denominator}; }

cpp_int pow2(unsigned n) { return cpp_int(1) << n; }

// A writer state over a memory stream.
struct WriterFixture {
    WriterFixture() {
        writer.output = &out;
        writer.error = &error;
    }
    MemoryOutputStream out;
    ErrorHandler error;
    OasWriter writer;
};

// ---------------------------------------------------------------------------
// Integers

struct TaggedCase {
    uint64_t value;
    unsigned k;
    uint8_t tag;
    std::vector<uint8_t> bytes;
};

class OasTaggedInteger : public testing::TestWithParam<TaggedCase> {};

TEST_P(OasTaggedInteger, EncodesInTheFewestBytesAndReadsBack) {
    const TaggedCase& c = GetParam();
    MemoryOutputStream out;
    ErrorHandler error;
    ASSERT_TRUE(write_tagged_unsigned(out, c.value, c.k, c.tag, error, "OASIS field"));
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(out.bytes_written, c.bytes.size());

    ByteSource in(c.bytes);
    uint8_t tag = 0xEE;
    uint64_t value = 0;
    ASSERT_TRUE(read_tagged_unsigned(in, c.k, tag, value, error, "OASIS field"));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(in.position, c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, OasTaggedInteger,
    testing::Values(TaggedCase{0, 0, 0, {0x00}}, TaggedCase{127, 0, 0, {0x7F}}, TaggedCase{128, 0, 0, {0x80, 0x01}},
                    TaggedCase{16383, 0, 0, {0xFF, 0x7F}}, TaggedCase{16384, 0, 0, {0x80, 0x80, 0x01}},
                    TaggedCase{u64_max, 0, 0, concat(repeat(0xFF, 9), {0x01})},
                    TaggedCase{5, 2, 3, {0x17}}, TaggedCase{0, 4, 14, {0x0E}}, TaggedCase{8, 4, 2, {0x82, 0x01}},
                    TaggedCase{u64_max, 4, 15, concat(repeat(0xFF, 9), {0x1F})}, TaggedCase{1, 1, 1, {0x03}}));

struct SignedCase {
    int64_t value;
    std::vector<uint8_t> bytes;
};

class OasSignedInteger : public testing::TestWithParam<SignedCase> {};

TEST_P(OasSignedInteger, EncodesSignAndMagnitudeAndReadsBack) {
    const SignedCase& c = GetParam();
    MemoryOutputStream out;
    ErrorHandler error;
    ASSERT_TRUE(write_signed(out, c.value, error, "OASIS x"));
    EXPECT_EQ(out.bytes, c.bytes);
    ByteSource in(c.bytes);
    int64_t value = 0;
    ASSERT_TRUE(read_signed(in, value, error, "OASIS x"));
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, OasSignedInteger,
    testing::Values(SignedCase{0, {0x00}}, SignedCase{1, {0x02}}, SignedCase{-1, {0x03}}, SignedCase{63, {0x7E}},
                    SignedCase{-64, {0x81, 0x01}},
                    SignedCase{std::numeric_limits<int64_t>::min(), concat(concat({0x81}, repeat(0x80, 8)), {0x02})},
                    SignedCase{std::numeric_limits<int64_t>::max(), concat(concat({0xFE}, repeat(0xFF, 8)), {0x01})}));

TEST(OasIntegerRead, RedundantZeroGroupsAreAcceptedUpToTheEncodingBound) {
    // 0x85, 1022 continuation bytes of zero, then 0x00: 1024 bytes for 5.
    ByteSource in(concat(concat({0x85}, repeat(0x80, 1022)), {0x00, 0x07}));
    ErrorHandler error;
    uint64_t value = 0;
    ASSERT_TRUE(read_unsigned(in, value, error, "OASIS count"));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(in.position, 1024u);
}

TEST(OasIntegerRead, AnEncodingStillContinuingAtTheBoundFailsWithoutReadingFurther) {
    ByteSource in(concat(concat({0x85}, repeat(0x80, 1023)), {0x00}));
    ErrorHandler error;
    uint64_t value = 0;
    EXPECT_FALSE(read_unsigned(in, value, error, "OASIS count"));
    EXPECT_EQ(error.message, "OASIS count at byte 0: integer encoding exceeds configured bound");
    EXPECT_EQ(in.position, 1024u);
}

struct IntegerFailure {
    const char* name;
    std::vector<uint8_t> bytes;
    bool is_signed;
    std::string message;
};

class OasIntegerFailure : public testing::TestWithParam<IntegerFailure> {};

TEST_P(OasIntegerFailure, ReportsWhereTheIntegerBegan) {
    const IntegerFailure& c = GetParam();
    // One valid integer first, so that positions are not trivially zero.
    ByteSource in(concat({0x01}, c.bytes));
    ErrorHandler error;
    uint64_t first = 0;
    ASSERT_TRUE(read_unsigned(in, first, error, "OASIS first"));
    bool ok;
    if (c.is_signed) {
        int64_t value = 0;
        ok = read_signed(in, value, error, "OASIS value");
    } else {
        uint64_t value = 0;
        ok = read_unsigned(in, value, error, "OASIS value");
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.level, ErrorHandler::error_level);
    EXPECT_EQ(error.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OasIntegerFailure,
    testing::Values(
        IntegerFailure{"TenthGroupAboveOne", concat(repeat(0xFF, 9), {0x02}), false,
                       "OASIS value at byte 1: integer overflow"},
        IntegerFailure{"NonZeroGroupBeyond64Bits", concat(repeat(0x80, 10), {0x01}), false,
                       "OASIS value at byte 1: integer overflow"},
        IntegerFailure{"EmptyInput", {}, false, "OASIS value at byte 1: truncated input"},
        IntegerFailure{"CutAfterAContinuation", {0x80, 0x80}, false, "OASIS value at byte 1: truncated input"},
        IntegerFailure{"PositiveTwoTo63", concat(concat({0x80}, repeat(0x80, 8)), {0x02}), true,
                       "OASIS value at byte 1: positive value exceeds int64 range"},
        IntegerFailure{"NegativeBeyondTwoTo63", concat(concat({0x83}, repeat(0x80, 8)), {0x02}), true,
                       "OASIS value at byte 1: negative value exceeds int64 range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasIntegerRead, NegativeZeroReadsAsZero) {
    ByteSource in({0x01});
    ErrorHandler error;
    int64_t value = 7;
    ASSERT_TRUE(read_signed(in, value, error, "OASIS x"));
    EXPECT_EQ(value, 0);
}

TEST(OasIntegerRead, Uint32FieldsRefuseWiderValuesByContext) {
    ReaderFixture f;
    uint32_t value = 0;
    ByteSource fits({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    ASSERT_TRUE(f.reader.read_uint32(fits, value, "OASIS geometry layer"));
    EXPECT_EQ(value, 4294967295u);
    ByteSource wider({0x80, 0x80, 0x80, 0x80, 0x10});
    EXPECT_FALSE(f.reader.read_uint32(wider, value, "OASIS geometry layer"));
    EXPECT_EQ(f.error.message, "OASIS geometry layer exceeds uint32 range");
}

// ---------------------------------------------------------------------------
// Strings

struct StringCase {
    const char* name;
    char kind;
    std::string text;
    std::string message;  // empty when accepted
    // An n-string with bytes outside its set, read as given with a note.
    bool noted = false;
};

class OasStringRead : public testing::TestWithParam<StringCase> {};

TEST_P(OasStringRead, ChecksTheCharacterClassOfEachKind) {
    const StringCase& c = GetParam();
    std::vector<uint8_t> data{static_cast<uint8_t>(c.text.size())};
    data.insert(data.end(), c.text.begin(), c.text.end());
    ReaderFixture f;
    ByteSource in(data);
    std::string text = "previous";
    const bool ok = f.reader.read_string(in, c.kind, text, "OASIS name");
    if (c.message.empty()) {
        ASSERT_TRUE(ok) << f.error.message;
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(f.reader.notes.size(), c.noted ? 1u : 0u);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.error.message, c.message);
        EXPECT_EQ(text, "previous");
    }
    // Bytes count toward the file's total even when the check fails.
    EXPECT_EQ(f.reader.string_byte_count, c.text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OasStringRead,
    testing::Values(StringCase{"EmptyN", 'n', "", "OASIS name is an empty n-string"},
                    StringCase{"EmptyA", 'a', "", ""}, StringCase{"EmptyB", 'b', "", ""},
                    StringCase{"NBounds", 'n', "!~", ""},
                    StringCase{"SpaceInN", 'n', "A B", "", true},
                    StringCase{"SpaceInA", 'a', "A B", ""},
                    StringCase{"DeleteInN", 'n', "A\x7F", "", true},
                    StringCase{"Utf8InN", 'n', "\xC2\xB5m", "", true},
                    StringCase{"TabInN", 'n', "A\tB", "", true},
                    StringCase{"NulInN", 'n', std::string("A\0B", 3), "OASIS name contains an invalid character"},
                    StringCase{"DeleteInA", 'a', "A\x7F", "OASIS name contains an invalid character"},
                    StringCase{"ControlInA", 'a', "\x1F", "OASIS name contains an invalid character"},
                    StringCase{"AnyByteInB", 'b', std::string("\x00\xFF\x7F", 3), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasStringRead, LengthAtTheBoundIsReadAndOneMoreIsRefusedBeforeItsBytes) {
    const std::vector<uint8_t> at_bound{0x80, 0x80, 0x80, 0x20};  // 2^26 = 67108864
    {
        ReaderFixture f;
        PatternSource in(at_bound, 67108864, 'q');
        std::string text;
        ASSERT_TRUE(f.reader.read_string(in, 'n', text, "OASIS CELLNAME string")) << f.error.message;
        EXPECT_EQ(text.size(), 67108864u);
        EXPECT_EQ(text.back(), 'q');
    }
    ReaderFixture f;
    PatternSource in({0x81, 0x80, 0x80, 0x20}, 67108865, 'q');
    std::string text;
    EXPECT_FALSE(f.reader.read_string(in, 'n', text, "OASIS CELLNAME string"));
    EXPECT_EQ(f.error.message, "OASIS CELLNAME string at byte 0: length exceeds configured bound");
    EXPECT_EQ(in.position, 4u);
}

TEST(OasStringRead, TheFileTotalIsBoundedAndAFailingStringLeavesTheCounter) {
    ReaderFixture f;
    f.reader.string_byte_count = oas_max_total_string_bytes - 3;
    ByteSource in({0x04, 'a', 'b', 'c', 'd', 0x03, 'a', 'b', 'c'});
    std::string text;
    EXPECT_FALSE(f.reader.read_string(in, 'a', text, "OASIS TEXT string"));
    EXPECT_EQ(f.error.message, "OASIS strings exceed the configured aggregate byte bound");
    EXPECT_EQ(f.reader.string_byte_count, oas_max_total_string_bytes - 3);
    EXPECT_EQ(in.position, 5u);  // the bytes were read first

    f.error = ErrorHandler{};
    ASSERT_TRUE(f.reader.read_string(in, 'a', text, "OASIS TEXT string"));
    EXPECT_EQ(f.reader.string_byte_count, oas_max_total_string_bytes);
}

TEST(OasStringRead, ShortBytesAreTruncationAtTheStartOfTheBytes) {
    ReaderFixture f;
    ByteSource in({0x05, 'a', 'b'});
    std::string text;
    EXPECT_FALSE(f.reader.read_string(in, 'b', text, "OASIS XNAME string"));
    EXPECT_EQ(f.error.message, "OASIS XNAME string at byte 1: truncated input");
}

TEST(OasStringWrite, WritesLengthAndBytesAndRefusesOversizedText) {
    WriterFixture w;
    ASSERT_TRUE(w.writer.write_string(w.out, "1.0", "OASIS version"));
    ASSERT_TRUE(w.writer.write_string(w.out, "", "OASIS version"));
    EXPECT_EQ(w.out.bytes, bytes_of({0x03, '1', '.', '0', 0x00}));

    const std::string huge(oas_max_string_bytes + 1, 'x');
    EXPECT_FALSE(w.writer.write_string(w.out, huge, "OASIS CELLNAME string"));
    EXPECT_EQ(w.error.message, "OASIS CELLNAME string exceeds the configured size bound");
    EXPECT_EQ(w.out.bytes.size(), 5u);
}

TEST(OasNameTableWrite, WritesEntriesInByteOrderAndRecordsWhereTheTableBegan) {
    WriterFixture w;
    const uint8_t lead = 0xAA;
    ASSERT_TRUE(w.out.write_all(&lead, 1, w.error, "lead"));
    w.writer.table_offsets[oas_propname_table] = 77;
    ASSERT_TRUE(w.writer.write_name_table({}, 8, oas_propname_table, "OASIS PROPNAME"));
    EXPECT_EQ(w.writer.table_offsets[oas_propname_table], 77u);
    EXPECT_EQ(w.out.bytes.size(), 1u);

    OasNumberMap table{{"B", 1}, {"A", 0}, {"\xC3\xA9", 2}};
    ASSERT_TRUE(w.writer.write_name_table(table, 6, oas_textstring_table, "OASIS TEXTSTRING"));
    EXPECT_EQ(w.writer.table_offsets[oas_textstring_table], 1u);
    EXPECT_EQ(w.out.bytes, bytes_of({0xAA, 0x06, 0x01, 'A', 0x00, 0x06, 0x01, 'B', 0x01, 0x06, 0x02, 0xC3, 0xA9, 0x02}));
}

TEST(OasNameTableWrite, RefusesAnOversizedNameWithTheTableContext) {
    WriterFixture w;
    OasNumberMap table{{std::string(oas_max_string_bytes + 1, 'p'), 0}};
    EXPECT_FALSE(w.writer.write_name_table(table, 8, oas_propname_table, "OASIS PROPNAME"));
    EXPECT_EQ(w.error.message, "OASIS PROPNAME string exceeds the configured size bound");
}

TEST(OasFieldWrite, LayerAndDatatypeFollowTheSelectionBits) {
    const uint64_t packed = 5u | (uint64_t{7} << 32);
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> cases{
        {0, {}}, {1, {0x05}}, {2, {0x07}}, {3, {0x05, 0x07}}};
    for (const auto& [selection, expected] : cases) {
        WriterFixture w;
        ASSERT_TRUE(w.writer.write_layer_datatype(w.out, selection, packed));
        EXPECT_EQ(w.out.bytes, expected) << int(selection);
    }
    WriterFixture w;
    ASSERT_TRUE(w.writer.write_layer_datatype(w.out, 3, 0xFFFFFFFFu));
    EXPECT_EQ(w.out.bytes, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}));
}

TEST(OasFieldWrite, FailedWritesNameTheFieldAndKeepTheFirstError) {
    RecordingOutput out;
    out.fail = true;
    ErrorHandler error;
    OasWriter writer;
    writer.error = &error;
    EXPECT_FALSE(writer.write_xy(out, 3, -4, "OASIS text position"));
    EXPECT_EQ(error.message, "OASIS text position x at byte 0: write failed");
    EXPECT_FALSE(write_unsigned(out, 1, error, "OASIS later"));
    EXPECT_EQ(error.message, "OASIS text position x at byte 0: write failed");

    // A stream that reports its own failure keeps its message.
    RecordingOutput reporting;
    reporting.fail = true;
    reporting.report = true;
    ErrorHandler own;
    EXPECT_FALSE(write_signed(reporting, 1, own, "OASIS y"));
    EXPECT_EQ(own.message, "sink refused");
}

TEST(OasFieldWrite, CoordinatePairsCarryBothValues) {
    WriterFixture w;
    ASSERT_TRUE(w.writer.write_xy(w.out, 3, -4, "OASIS circle position"));
    EXPECT_EQ(w.out.bytes, bytes_of({0x06, 0x09}));
}

// ---------------------------------------------------------------------------
// Reals

struct RealReadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    cpp_int numerator;
    cpp_int denominator;
};

class OasRealRead : public testing::TestWithParam<RealReadCase> {};

TEST_P(OasRealRead, GivesTheExactValueInLowestTerms) {
    const RealReadCase& c = GetParam();
    ByteSource in(c.bytes);
    ErrorHandler error;
    Rational value{99, 7};
    ASSERT_TRUE(read_real(in, value, error)) << error.message;
    EXPECT_EQ(value.numerator, c.numerator);
    EXPECT_EQ(value.denominator, c.denominator);
    EXPECT_EQ(in.position, c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, OasRealRead,
    testing::Values(
        RealReadCase{"Integer", {0x00, 0x05}, 5, 1}, RealReadCase{"NegativeZero", {0x01, 0x00}, 0, 1},
        RealReadCase{"NegativeInteger", {0x01, 0x05}, -5, 1}, RealReadCase{"Reciprocal", {0x02, 0x04}, 1, 4},
        RealReadCase{"NegativeReciprocal", {0x03, 0x07}, -1, 7}, RealReadCase{"Ratio", {0x04, 0x06, 0x04}, 3, 2},
        RealReadCase{"NegativeRatio", {0x05, 0x03, 0x09}, -1, 3},
        RealReadCase{"Float", {0x06, 0x00, 0x00, 0xC0, 0x3F}, 3, 2},
        RealReadCase{"FloatNegativeZero", {0x06, 0x00, 0x00, 0x00, 0x80}, 0, 1},
        RealReadCase{"FloatSmallestSubnormal", {0x06, 0x01, 0x00, 0x00, 0x00}, 1, pow2(149)},
        RealReadCase{"DoubleTenth", {0x07, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F},
                     cpp_int(3602879701896397ll), pow2(55)},
        RealReadCase{"DoubleMinusOne", {0x07, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, -1, 1},
        RealReadCase{"DoubleSmallestSubnormal", {0x07, 0x01, 0, 0, 0, 0, 0, 0, 0}, 1, pow2(1074)},
        RealReadCase{"DoubleLargest", {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x7F},
                     (pow2(53) - 1) * pow2(971), 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RealFailure {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
};

class OasRealReadFailure : public testing::TestWithParam<RealFailure> {};

TEST_P(OasRealReadFailure, NamesTheReal) {
    const RealFailure& c = GetParam();
    ByteSource in(concat({0x00}, c.bytes));
    ErrorHandler error;
    uint64_t lead = 0;
    ASSERT_TRUE(read_unsigned(in, lead, error, "lead"));
    Rational value;
    EXPECT_FALSE(read_real(in, value, error));
    EXPECT_EQ(error.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OasRealReadFailure,
    testing::Values(
        RealFailure{"TypeEight", {0x08}, "OASIS real at byte 1: invalid real type"},
        RealFailure{"ZeroReciprocal", {0x02, 0x00}, "OASIS real at byte 1: zero reciprocal denominator"},
        RealFailure{"ZeroRatio", {0x05, 0x01, 0x00}, "OASIS real at byte 1: zero ratio denominator"},
        RealFailure{"FloatInfinity", {0x06, 0x00, 0x00, 0x80, 0x7F}, "OASIS real at byte 1: nonfinite IEEE value"},
        RealFailure{"DoubleNaN", {0x07, 0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F}, "OASIS real at byte 1: nonfinite IEEE value"},
        RealFailure{"ShortDouble", {0x07, 0x00, 0x00}, "OASIS double real at byte 2: truncated input"},
        RealFailure{"MissingType", {}, "OASIS real type at byte 1: truncated input"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RealWriteCase {
    const char* name;
    cpp_int numerator;
    cpp_int denominator;
    unsigned type;
    std::vector<uint8_t> bytes;  // empty: refused with `message`
    std::string message;
};

class OasRealWrite : public testing::TestWithParam<RealWriteCase> {};

TEST_P(OasRealWrite, WritesOnlyWhatTheTypeCarriesExactly) {
    const RealWriteCase& c = GetParam();
    MemoryOutputStream out;
    const uint8_t lead = 0;
    ErrorHandler error;
    ASSERT_TRUE(out.write_all(&lead, 1, error, "lead"));
    const bool ok = write_real(out, ratio(c.numerator, c.denominator), c.type, error);
    if (c.message.empty()) {
        ASSERT_TRUE(ok) << error.message;
        EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin() + 1, out.bytes.end()), c.bytes);
        // What was written reads back as the same value.
        ByteSource in(c.bytes);
        Rational back;
        ASSERT_TRUE(read_real(in, back, error));
        EXPECT_EQ(back, ratio(c.numerator, c.denominator));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.message, c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, OasRealWrite,
    testing::Values(
        RealWriteCase{"Integer", 5, 1, 0, {0x00, 0x05}, ""},
        RealWriteCase{"LargestInteger", cpp_int(u64_max), 1, 0, concat({0x00}, concat(repeat(0xFF, 9), {0x01})), ""},
        RealWriteCase{"ZeroAsNegativeInteger", 0, 1, 1, {0x01, 0x00}, ""},
        RealWriteCase{"NegativeInteger", -7, 1, 1, {0x01, 0x07}, ""},
        RealWriteCase{"Reciprocal", 1, 4, 2, {0x02, 0x04}, ""},
        RealWriteCase{"NegativeReciprocal", -1, 7, 3, {0x03, 0x07}, ""},
        RealWriteCase{"Ratio", 3, 2, 4, {0x04, 0x03, 0x02}, ""},
        RealWriteCase{"NegativeRatio", -1, 3, 5, {0x05, 0x01, 0x03}, ""},
        RealWriteCase{"Float", 3, 2, 6, {0x06, 0x00, 0x00, 0xC0, 0x3F}, ""},
        RealWriteCase{"FloatLargest", (pow2(24) - 1) * pow2(104), 1, 6, {0x06, 0xFF, 0xFF, 0x7F, 0x7F}, ""},
        RealWriteCase{"FloatSmallestSubnormal", 1, pow2(149), 6, {0x06, 0x01, 0x00, 0x00, 0x00}, ""},
        RealWriteCase{"DoubleZero", 0, 1, 7, concat({0x07}, repeat(0x00, 8)), ""},
        RealWriteCase{"DoubleMinusOne", -1, 1, 7, {0x07, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, ""},
        RealWriteCase{"DoubleSmallestNormal", 1, pow2(1022), 7, {0x07, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, ""},
        RealWriteCase{"DoubleSmallestSubnormal", 1, pow2(1074), 7, {0x07, 0x01, 0, 0, 0, 0, 0, 0, 0}, ""},
        RealWriteCase{"DoubleLargestSubnormal", pow2(52) - 1, pow2(1074), 7,
                      {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, ""},
        RealWriteCase{"TypeEight", 1, 1, 8, {}, "OASIS real at byte 1: invalid real type"},
        RealWriteCase{"ZeroDenominator", 1, 0, 0, {}, "OASIS real at byte 1: invalid rational denominator"},
        RealWriteCase{"NegativeDenominator", 1, -2, 7, {}, "OASIS real at byte 1: invalid rational denominator"},
        RealWriteCase{"PositiveAsNegativeInteger", 5, 1, 1, {},
                      "OASIS real at byte 1: value does not match integer real type"},
        RealWriteCase{"FractionAsInteger", 1, 2, 0, {}, "OASIS real at byte 1: value does not match integer real type"},
        RealWriteCase{"IntegerBeyond64Bits", pow2(64), 1, 0, {},
                      "OASIS real at byte 1: value does not match integer real type"},
        RealWriteCase{"NotAReciprocal", 2, 3, 2, {},
                      "OASIS real at byte 1: value does not match reciprocal real type"},
        RealWriteCase{"NegativeAsRatio", -1, 3, 4, {}, "OASIS real at byte 1: value does not match ratio real type"},
        RealWriteCase{"RatioDenominatorBeyond64Bits", 1, pow2(64), 4, {},
                      "OASIS real at byte 1: value does not match ratio real type"},
        RealWriteCase{"ThirdAsDouble", 1, 3, 7, {}, "OASIS real at byte 1: value is not exactly representable as IEEE"},
        RealWriteCase{"DoubleOverflow", pow2(1024), 1, 7, {}, "OASIS real at byte 1: IEEE overflow"},
        RealWriteCase{"BelowSmallestSubnormal", 1, pow2(1075), 7, {},
                      "OASIS real at byte 1: value is not exactly representable as IEEE"},
        RealWriteCase{"FloatOverflow", pow2(128), 1, 6, {}, "OASIS real at byte 1: IEEE overflow"},
        RealWriteCase{"TooManyBitsForFloat", pow2(24) + 1, 1, 6, {},
                      "OASIS real at byte 1: value is not exactly representable as IEEE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasDoubleReal, WritesTheBitsOfTheDoubleAndReadsBackExactly) {
    for (double v : {0.1, -2.5, 1e300, 5e-324, -1.7976931348623157e308, 2.2250738585072014e-308, 1.0 / 3.0}) {
        WriterFixture w;
        ASSERT_TRUE(w.writer.write_double_real(w.out, "OASIS placement angle", v)) << w.error.message;
        ASSERT_EQ(w.out.bytes.size(), 9u);
        EXPECT_EQ(w.out.bytes[0], 7);
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | w.out.bytes[1 + i];
        EXPECT_EQ(bits, std::bit_cast<uint64_t>(v)) << v;
        ByteSource in(w.out.bytes);
        Rational back;
        ASSERT_TRUE(read_real(in, back, w.error));
        EXPECT_EQ(rational_to_double(back), v);
    }
}

TEST(OasDoubleReal, NegativeZeroIsWrittenAsZeroAndNonFiniteValuesAreRefused) {
    WriterFixture w;
    ASSERT_TRUE(w.writer.write_double_real(w.out, "OASIS placement angle", -0.0));
    EXPECT_EQ(w.out.bytes, concat({0x07}, repeat(0x00, 8)));
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        WriterFixture f;
        EXPECT_FALSE(f.writer.write_double_real(f.out, "OASIS placement magnification", bad));
        EXPECT_EQ(f.error.message, "OASIS placement magnification must be finite");
        EXPECT_TRUE(f.out.bytes.empty());
    }
}

TEST(OasIeeeBits, ConversionsAgreeWithTheHardwareAcrossTheRange) {
    // Every double below round-trips bit for bit through the exact value.
    const std::vector<double> values{1.0, -0.75, 3.141592653589793, 6.02214076e23, 1e-310, -4.9e-324, 1.5e308};
    for (double v : values) {
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        ErrorHandler error;
        Rational exact;
        ASSERT_TRUE(ieee_bits_to_rational(bits, 11, 52, exact, error, 0));
        uint64_t again = 0;
        ASSERT_TRUE(rational_to_ieee_bits(exact, 11, 52, again, error, 0)) << error.message;
        EXPECT_EQ(again, bits) << v;
    }
    for (float v : {1.0f, -0.1f, 3.4e38f, 1e-45f, 1.17549435e-38f}) {
        const uint64_t bits = std::bit_cast<uint32_t>(v);
        ErrorHandler error;
        Rational exact;
        ASSERT_TRUE(ieee_bits_to_rational(bits, 8, 23, exact, error, 0));
        EXPECT_EQ(rational_to_double(exact), static_cast<double>(v));
        uint64_t again = 0;
        ASSERT_TRUE(rational_to_ieee_bits(exact, 8, 23, again, error, 0));
        EXPECT_EQ(again, bits) << v;
    }
}

TEST(OasIeeeBits, FitsUnsigned64CoversExactlyTheUnsignedRange) {
    EXPECT_TRUE(fits_unsigned_64(0));
    EXPECT_TRUE(fits_unsigned_64(cpp_int(u64_max)));
    EXPECT_FALSE(fits_unsigned_64(pow2(64)));
    EXPECT_FALSE(fits_unsigned_64(-1));
}

}  // namespace
