/*
 * Checks the GDSII record layer from single numbers up to whole records: conversion between the
 * format's 64-bit reals and exact rationals, conversion of coordinates to grid steps, and the
 * writing, buffering and reading of records. Expected bytes are put together by the small helpers
 * at the top, independently of the writer under test, and compared with what a memory stream
 * received. The writer holds output in a buffer, so a test has to flush it before looking at the
 * stream. Errors are compared by their exact text, so rewording a message means changing the
 * expectation here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "layout/GdsRecord.hpp"
#include "layout_support.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

using Bytes = std::vector<uint8_t>;

// 16^n as a shift by four bits per hex digit, so n must not be negative.
cpp_int pow16(int n) { return cpp_int(1) << (4 * n); }

// Uses EXPECT because the ASSERT macros only compile in functions returning void. A refused ratio
// marks the test as failed, but the caller still goes on with whatever r holds.
Rational exact(const cpp_int& num, const cpp_int& den) {
    Rational r;
    ErrorHandler error;
    EXPECT_TRUE(make_rational(num, den, r, error, "test"));
    return r;
}

// The casts keep the low 16 bits only, so a larger v is cut without notice.
Bytes be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
// The high half goes first, which keeps the whole word big-endian.
Bytes be64(uint64_t v) {
    Bytes out = be32(static_cast<uint32_t>(v >> 32));
    Bytes low = be32(static_cast<uint32_t>(v));
    out.insert(out.end(), low.begin(), low.end());
    return out;
}

// A record as the format lays it out: length, type, data type, payload.
Bytes record(uint8_t type, uint8_t data_type, const Bytes& payload) {
    // The length field counts its own four header bytes as well as the payload: a two-byte payload
    // gives 6. Payloads above 65531 bytes would wrap in be16.
    Bytes out = be16(static_cast<unsigned>(payload.size() + 4));
    out.push_back(type);
    out.push_back(data_type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A writer on a memory stream; bytes() flushes and returns all output.
struct MemoryWriter {
    explicit MemoryWriter(int64_t grid = 100) : writer(output, error, grid) {}
    Bytes bytes() {
        EXPECT_TRUE(writer.flush_buffer("test"));
        return output.bytes;
    }
    // The stream and the handler are declared before the writer because members are initialized in
    // declaration order and the constructor passes both to it.
    MemoryOutputStream output;
    ErrorHandler error;
    GdsWriter writer;
};

// ---------------------------------------------------------------------------
// Exact reals

struct WordCase {
    cpp_int num, den;
    // The sign is bit 63, the next seven bits are the exponent plus 64, and the low 56 bits are a
    // fraction: value = fraction / 2^56 * 16^(exponent - 64). For example 0x425A000000000000 has
    // exponent 0x42 - 64 = 2 and fraction 0x5A / 256, which gives 90.
    uint64_t word;
};

class GdsRealWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(GdsRealWords, EncodeToTheCorrectlyRoundedWord) {
    const WordCase& c = GetParam();
    // A non-zero start value, so the case whose answer is 0 passes only if the word is really
    // written.
    uint64_t word = 0x1234;
    ErrorHandler error;
    ASSERT_TRUE(ratio_to_gds_real(exact(c.num, c.den), word, error)) << error.message;
    EXPECT_EQ(word, c.word) << std::hex << word;
}

// The smallest magnitude is fraction 1/16 at exponent -64, hence 16^-65; the largest is (1 -
// 16^-14) * 16^63. The tie is 8 + 2^-53, a fraction of 2^55 + 1/2 units, which goes up to 2^55 +
// 1; rounding to even would have kept 2^55. The last case is 1 - 2^-57: its fraction rounds to
// 2^56, which no longer fits 56 bits, so it becomes 1/16 with the exponent raised by one, the word
// for 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdsRealWords,
    ::testing::Values(WordCase{0, 1, 0}, WordCase{1, 1, 0x4110000000000000ull}, WordCase{-1, 1, 0xC110000000000000ull},
                      WordCase{1, 2, 0x4080000000000000ull}, WordCase{1, 1000, 0x3E4189374BC6A7F0ull},
                      WordCase{1, 1000000000, 0x3944B82FA09B5A53ull}, WordCase{90, 1, 0x425A000000000000ull},
                      // the smallest and the largest magnitudes
                      WordCase{1, pow16(65), 0x0010000000000000ull},
                      WordCase{pow16(63) - pow16(49), 1, 0x7FFFFFFFFFFFFFFFull},
                      // a tie on the 56-bit fraction rounds away from zero
                      WordCase{(cpp_int(1) << 56) + 1, cpp_int(1) << 53, 0x4180000000000001ull},
                      WordCase{-((cpp_int(1) << 56) + 1), cpp_int(1) << 53, 0xC180000000000001ull},
                      // rounding carries into the next power of 16
                      WordCase{(cpp_int(1) << 57) - 1, cpp_int(1) << 57, 0x4110000000000000ull}));

struct RealErrorCase {
    cpp_int num, den;
    std::string message;
};

class GdsRealEncodingErrors : public ::testing::TestWithParam<RealErrorCase> {};

TEST_P(GdsRealEncodingErrors, ReportAtByteZero) {
    const RealErrorCase& c = GetParam();
    Rational value;  // set directly: make_rational would refuse some of these
    value.numerator = c.num;
    value.denominator = c.den;
    // A marker that must survive, since a refused value has to leave the caller's word untouched.
    uint64_t word = 0x77;
    ErrorHandler error;
    EXPECT_FALSE(ratio_to_gds_real(value, word, error));
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(word, 0x77u);
}

// 16^-66 is a sixteenth of the smallest magnitude, and 16^63 would need exponent 64, one more than
// seven bits can hold. 16^63 - 1 still has exponent 63, but its fraction rounds up to 1 and the
// carry pushes it out of range, which is reported with a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdsRealEncodingErrors,
    ::testing::Values(RealErrorCase{1, pow16(66), "GDSII real at byte 0: underflow"},
                      RealErrorCase{-1, pow16(66), "GDSII real at byte 0: underflow"},
                      RealErrorCase{pow16(63), 1, "GDSII real at byte 0: overflow"},
                      RealErrorCase{pow16(63) - 1, 1, "GDSII real at byte 0: value is outside the representable range"},
                      RealErrorCase{1, 0, "GDSII real at byte 0: invalid rational denominator"},
                      RealErrorCase{1, -3, "GDSII real at byte 0: invalid rational denominator"}));

TEST(GdsRealDecoding, CanonicalFormsAndRefusals) {
    ErrorHandler error;
    Rational value;
    ASSERT_TRUE(gds_real_to_ratio(0x4110000000000000ull, value, error));
    EXPECT_EQ(value, exact(1, 1));
    ASSERT_TRUE(gds_real_to_ratio(0, value, error));
    EXPECT_EQ(value, exact(0, 1));
    // The top byte 0xBE is the sign bit plus exponent 0x3E, that is -2, so the value is -mantissa
    // / 2^56 / 16^2 = -mantissa / 2^64.
    ASSERT_TRUE(gds_real_to_ratio(0xBE4189374BC6A7F0ull, value, error));
    EXPECT_EQ(value, exact(-cpp_int(0x4189374BC6A7F0ull), cpp_int(1) << 64));
    EXPECT_EQ(error.level, 0);

    // A zero mantissa means zero whatever the sign and exponent bits say, and such words are
    // accepted without any report.
    for (uint64_t zero : {0x8000000000000000ull, 0x4000000000000000ull, 0x4100000000000000ull}) {
        ASSERT_TRUE(gds_real_to_ratio(zero, value, error)) << std::hex << zero;
        EXPECT_EQ(value, exact(0, 1));
    }
    EXPECT_EQ(error.level, 0);

    // Both words have a non-zero mantissa whose leading hex digit is 0. The same value could be
    // written with a smaller exponent in the first, but not in the second, whose exponent is
    // already the lowest; both are refused alike.
    for (auto [word, message] : {std::pair{0x4101000000000000ull, "GDSII real at byte 0: unnormalized mantissa"},
                                 std::pair{0x000FFFFFFFFFFFFFull, "GDSII real at byte 0: unnormalized mantissa"}}) {
        ErrorHandler e;
        EXPECT_FALSE(gds_real_to_ratio(word, value, e));
        EXPECT_EQ(e.message, message) << std::hex << word;
    }
}

TEST(GdsRealRoundTrip, EveryNormalizedWordSurvivesDecodingAndEncoding) {
    std::mt19937_64 random(3);
    std::vector<uint64_t> words = {0x0010000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8010000000000000ull,
                                   0xFFFFFFFFFFFFFFFFull, 0x40F0000000000000ull};
    // Setting one of bits 52 to 55 makes the leading mantissa digit non-zero, so the word is
    // normalized while its sign and exponent stay random. Without it about one word in sixteen
    // would be refused.
    for (int i = 0; i < 5000; ++i) words.push_back(random() | (uint64_t{1} << (52 + random() % 4)));
    for (uint64_t word : words) {
        ErrorHandler error;
        Rational value;
        uint64_t back = 0;
        ASSERT_TRUE(gds_real_to_ratio(word, value, error)) << std::hex << word;
        ASSERT_TRUE(ratio_to_gds_real(value, back, error)) << std::hex << word;
        // Bit-for-bit equality can be asked for because a normalized word is the only normalized
        // form of its value. Zeros are left out of the list: 0x8000000000000000 decodes to plain 0
        // and would come back as 0.
        EXPECT_EQ(back, word);
    }
}

TEST(GdsRealToDouble, AgreesWithTheExactDecodingOnEveryWord) {
    // Ties and near-ties of the 56-bit mantissa, the exponent extremes, signs
    // and the zeros of every form; random words besides.
    std::mt19937_64 random(7);
    // A mantissa with a leading digit of 8 or more uses all 56 bits, three more than a double
    // holds, so the direct conversion has to round exactly as rational_to_double does.
    // 0x41F0000000000003 is such a word: its last three bits do not fit.
    std::vector<uint64_t> words = {0x0010000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8010000000000000ull,
                                   0xFFFFFFFFFFFFFFFFull, 0x425A000000000000ull, 0x4110000000000004ull,
                                   0x411000000000000Cull, 0x4110000000000005ull, 0x41F0000000000003ull,
                                   0xC1FFFFFFFFFFFFF8ull, 0x0000000000000000ull, 0x8000000000000000ull,
                                   0x4000000000000000ull, 0x7F00000000000000ull};
    for (int i = 0; i < 5000; ++i) words.push_back(random() | (uint64_t{1} << (52 + random() % 4)));
    for (uint64_t word : words) {
        ErrorHandler error;
        Rational value;
        ASSERT_TRUE(gds_real_to_ratio(word, value, error)) << std::hex << word;
        // A start value that shows up as a mismatch if the call reports success without storing a
        // result.
        double fast = -1.0;
        ASSERT_TRUE(gds_real_to_double(word, fast)) << std::hex << word;
        const double slow = rational_to_double(value);
        EXPECT_EQ(fast, slow) << std::hex << word;
        // Comparing with == treats 0.0 and -0.0 as equal, so the sign of a zero needs its own
        // check.
        EXPECT_EQ(std::signbit(fast), std::signbit(slow)) << std::hex << word;
    }
    // The direct conversion must refuse the unnormalized words that the exact one refuses. It
    // takes no error handler, so the return value is the only sign.
    for (uint64_t word : {0x4101000000000000ull, 0x000FFFFFFFFFFFFFull, 0xC10FFFFFFFFFFFFFull}) {
        double value = 0.0;
        EXPECT_FALSE(gds_real_to_double(word, value)) << std::hex << word;
    }
}

TEST(GdsRealRounding, EncodedValueIsWithinHalfAUnitOfTheFraction) {
    std::mt19937_64 random(5);
    for (int i = 0; i < 3000; ++i) {
        // The added 1 keeps numerator and denominator above zero, and the random shift spreads the
        // denominators over many sizes. Magnitudes stay between about 2^-64 and 2^128, far inside
        // the format's range, so encoding has to succeed.
        const cpp_int num = cpp_int(random()) * random() + 1;
        const cpp_int den = cpp_int(random() >> (random() % 64)) + 1;
        const Rational value = exact(i % 2 ? -num : num, den);
        ErrorHandler error;
        uint64_t word = 0;
        ASSERT_TRUE(ratio_to_gds_real(value, word, error)) << error.message;
        Rational decoded;
        ASSERT_TRUE(gds_real_to_ratio(word, decoded, error));
        // |value - decoded| <= ulp / 2, ulp = 16^(e - 64) / 2^56, all exact.
        const int e = static_cast<int>((word >> 56) & 0x7F) - 64;
        // Cross-multiplying keeps the difference exact: |a/b - c/d| = |ad - cb| / (bd).
        cpp_int diff_num = abs(value.numerator * decoded.denominator - decoded.numerator * value.denominator);
        cpp_int diff_den = value.denominator * decoded.denominator;
        // With the bias already taken off e, half a unit is 16^e / 2^57. Multiplying both sides by
        // 2^57 and by the common denominator leaves an integer comparison.
        cpp_int lhs = diff_num << 57;  // |diff| * 2^57 <= 16^e
        cpp_int rhs = diff_den;
        if (e >= 0) {
            rhs <<= static_cast<unsigned>(4 * e);
        } else {
            // A shift count cannot be negative, so for e < 0 the factor 16^-e goes to the left
            // side instead of dividing the right one.
            lhs <<= static_cast<unsigned>(-4 * e);
        }
        EXPECT_LE(lhs, rhs) << value.numerator << "/" << value.denominator;
    }
}

// The last case has a 160-bit numerator: (16^40 + 16^20) / (2 * 16^20) is 16^20 / 2 + 1/2, an
// exact half that must go up even beyond 64-bit sizes.
TEST(DivideRounded, HalvesGoUp) {
    EXPECT_EQ(divide_rounded(7, 2), 4);
    EXPECT_EQ(divide_rounded(5, 3), 2);
    EXPECT_EQ(divide_rounded(4, 3), 1);
    EXPECT_EQ(divide_rounded(0, 9), 0);
    EXPECT_EQ(divide_rounded(pow16(40) + pow16(20), pow16(20) * 2), pow16(20) / 2 + 1);
}

// ---------------------------------------------------------------------------
// Record writing

TEST(GdsWriterRecords, FixedSizeRecordsAreByteExact) {
    MemoryWriter m;
    GdsWriter& w = m.writer;
    ASSERT_TRUE(w.write_int16_record(gds::HEADER, 600, gds::INT16));
    ASSERT_TRUE(w.write_int16_record(gds::STRANS, 0x8000, gds::BIT_ARRAY));
    ASSERT_TRUE(w.write_int32_record(gds::WIDTH, -20));
    ASSERT_TRUE(w.write_empty_record(gds::ENDEL));
    // write_header only announces four payload bytes; the caller must then supply exactly that
    // many, here as two raw 16-bit pieces.
    ASSERT_TRUE(w.write_header(gds::COLROW, gds::INT16, 4));
    // write_raw16 takes bytes already in file order, so {0x01, 0x02} stands for 0x102 = 258 rows.
    // write_raw32 below takes an integer and does the ordering itself.
    const uint8_t columns[2] = {0x00, 0x03}, rows[2] = {0x01, 0x02};
    ASSERT_TRUE(w.write_raw16(columns, "GDSII array columns"));
    ASSERT_TRUE(w.write_raw16(rows, "GDSII array rows"));
    ASSERT_TRUE(w.write_header(gds::LAYER, gds::INT32, 4));
    ASSERT_TRUE(w.write_raw32(70000, "GDSII 32-bit record"));
    EXPECT_EQ(m.bytes(), concat({record(0x00, 2, be16(600)), record(0x1A, 1, be16(0x8000)),
                                 record(0x0F, 3, be32(static_cast<uint32_t>(-20))), record(0x11, 0, {}),
                                 record(0x13, 2, concat({be16(3), be16(0x102)})), record(0x0D, 3, be32(70000))}));
}

TEST(GdsWriterRecords, StringsArePaddedToEvenLength) {
    MemoryWriter m;
    ASSERT_TRUE(m.writer.write_string_record(gds::STRNAME, "abc"));
    // An empty string is already even in length, so the record is a bare header.
    ASSERT_TRUE(m.writer.write_string_record(gds::LIBNAME, ""));
    // The explicit length keeps the NUL in the string. Its two bytes need no padding, and the
    // record looks just like one for "a" padded with a NUL.
    ASSERT_TRUE(m.writer.write_string_record(gds::STRING, std::string("a\0", 2)));
    EXPECT_EQ(m.bytes(), concat({record(0x06, 6, {'a', 'b', 'c', 0}), record(0x02, 6, {}),
                                 record(0x19, 6, {'a', 0})}));
}

TEST(GdsWriterRecords, PayloadLengthLimit) {
    MemoryWriter m;
    // 65530 + 4 = 65534 = 0xFFFE, the largest even number the length field can hold.
    const std::string longest(65530, 'x');
    ASSERT_TRUE(m.writer.write_string_record(gds::STRING, longest));
    Bytes out = m.bytes();
    ASSERT_EQ(out.size(), 65534u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes({0xFF, 0xFE, 0x19, 0x06}));
    EXPECT_EQ(out.back(), 'x');

    MemoryWriter refused;
    // 65531 bytes are padded to 65532, and with the header that makes 65536, one more than 16 bits
    // can express. The refusal comes before any output, so no orphaned header is left behind.
    EXPECT_FALSE(refused.writer.write_string_record(gds::STRING, std::string(65531, 'x')));
    EXPECT_EQ(refused.error.message, "GDSII record payload exceeds the 16-bit record length");
    EXPECT_TRUE(refused.bytes().empty());

    // A header for a payload the caller appends has the same limit.
    MemoryWriter header;
    ASSERT_TRUE(header.writer.write_header(gds::PROPVALUE, gds::ASCII, 65530));
    // The refused header adds nothing to the output, which is why only the first one is found
    // below.
    EXPECT_FALSE(header.writer.write_header(gds::PROPVALUE, gds::ASCII, 65532));
    EXPECT_EQ(header.error.message, "GDSII record payload exceeds the 16-bit record length");
    EXPECT_EQ(header.bytes(), Bytes({0xFF, 0xFE, 0x2C, 0x06}));
}

TEST(GdsWriterRecords, RealsAreWrittenFromTheirExactValue) {
    MemoryWriter m;
    ASSERT_TRUE(m.writer.write_header(gds::UNITS, gds::REAL8, 16));
    ASSERT_TRUE(m.writer.write_real_value(exact(1, 1000)));
    ASSERT_TRUE(m.writer.write_real_value(exact(1, 1000000000)));
    // A double is taken at its exact binary value: the double nearest 1e-9
    // rounds to a different word than the exact 1e-9.
    ASSERT_TRUE(m.writer.write_real_record(gds::MAG, "GDSII magnification", 1e-9));
    // An exact rational has no negative zero, so -0.0 is written as the all-zero word.
    ASSERT_TRUE(m.writer.write_real_record(gds::ANGLE, "GDSII rotation", -0.0));
    EXPECT_EQ(m.bytes(), concat({record(0x03, 5, concat({be64(0x3E4189374BC6A7F0ull), be64(0x3944B82FA09B5A53ull)})),
                                 record(0x1B, 5, be64(0x3944B82FA09B5A54ull)), record(0x1C, 5, be64(0))}));
}

TEST(GdsWriterRecords, RealRecordRefusals) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        MemoryWriter m;
        EXPECT_FALSE(m.writer.write_real_record(gds::MAG, "GDSII magnification", bad));
        EXPECT_EQ(m.error.message, "GDSII magnification is not finite");
        // The value is checked before the header goes out; otherwise a header announcing eight
        // bytes would be left without them.
        EXPECT_TRUE(m.bytes().empty());
    }
    MemoryWriter m;
    // The largest representable magnitude is just under 16^63, about 7.2e75. 1e300 is finite, so
    // it passes the first check and is refused by the encoder with the encoder's message.
    EXPECT_FALSE(m.writer.write_real_record(gds::MAG, "GDSII magnification", 1e300));
    EXPECT_EQ(m.error.message, "GDSII real at byte 0: overflow");
}

struct TransformCase {
    bool reflect;
    double rotation, magnification;
    // What must have been written, also when the call fails: a failure can come after the first
    // record.
    std::vector<Bytes> records;
    std::string message;  // empty: succeeds
};

class GdsWriterTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(GdsWriterTransform, WritesOnlyWhatDiffersFromTheIdentity) {
    const TransformCase& c = GetParam();
    MemoryWriter m;
    const bool ok = m.writer.write_transform(c.reflect, c.rotation, c.magnification);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(m.error.message, c.message);
    Bytes expected;
    for (const Bytes& r : c.records) expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(m.bytes(), expected);
}

// NaN compares unequal to the identity values 0 and 1 and is not caught as a non-positive
// magnification, so it gets as far as the real record and is refused there, after the STRANS
// record has been written.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// A rotation or magnification other than the identity needs a STRANS record ahead of it, with zero
// flags if there is no reflection. A zero or negative magnification is refused before that record.
// For -450 the word has sign and exponent 0xC3, that is 3, and digits 0x1C2 = 450.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdsWriterTransform,
    ::testing::Values(
        TransformCase{false, 0, 1, {}, ""}, TransformCase{true, 0, 1, {record(0x1A, 1, be16(0x8000))}, ""},
        TransformCase{false, 90, 0.5,
                      {record(0x1A, 1, be16(0)), record(0x1B, 5, be64(0x4080000000000000ull)),
                       record(0x1C, 5, be64(0x425A000000000000ull))},
                      ""},
        // angles are written as given, not reduced
        TransformCase{true, -450, 1, {record(0x1A, 1, be16(0x8000)), record(0x1C, 5, be64(0xC31C200000000000ull))}, ""},
        TransformCase{false, 0, 0, {}, "GDSII magnification must be positive"},
        TransformCase{false, 0, -1, {}, "GDSII magnification must be positive"},
        TransformCase{false, nan_value, 1, {record(0x1A, 1, be16(0))}, "GDSII rotation is not finite"},
        TransformCase{false, 0, nan_value, {record(0x1A, 1, be16(0))}, "GDSII magnification is not finite"}));

// ---------------------------------------------------------------------------
// Grid conversion

struct GridCase {
    int64_t grid;
    int64_t value;
    int64_t want;  // or no result
    bool ok;
};

class GdsGridConversion : public ::testing::TestWithParam<GridCase> {};

// Each variant gets a fresh writer because the error text is compared too, and a report from one
// variant must not reach the next.
TEST_P(GdsGridConversion, AllVariantsRoundHalvesAwayFromZeroWithinInt32) {
    const GridCase& c = GetParam();
    const std::string range = "GDSII coordinate exceeds the 32-bit coordinate range";
    {
        MemoryWriter m(c.grid);
        int32_t result = 0;
        EXPECT_EQ(m.writer.to_grid(c.value, result), c.ok);
        if (c.ok) EXPECT_EQ(result, c.want);
        EXPECT_EQ(m.error.message, c.ok ? "" : range);
    }
    {
        MemoryWriter m(c.grid);
        int32_t result = 0;
        EXPECT_EQ(m.writer.to_grid(cpp_int(c.value), result), c.ok);
        if (c.ok) EXPECT_EQ(result, c.want);
        EXPECT_EQ(m.error.message, c.ok ? "" : range);
    }
    {
        MemoryWriter m(c.grid);
        int32_t result = 0;
        // The values in the table are far below 2^53, so the cast to double is exact and the same
        // results are expected. This variant names the quantity in its message.
        EXPECT_EQ(m.writer.to_grid(static_cast<double>(c.value), "GDSII path ending extension", result), c.ok);
        if (c.ok) EXPECT_EQ(result, c.want);
        EXPECT_EQ(m.error.message, c.ok ? "" : "GDSII path ending extension exceeds the 32-bit coordinate range");
    }
    {
        // write_xy converts both coordinates of every point the same way.
        MemoryWriter m(c.grid);
        // The y coordinate is the negated value. When x lands on -2147483648, y would be
        // 2147483648, which does not fit, so write_xy must fail although x alone converts.
        EXPECT_EQ(m.writer.write_xy({{{c.value, -c.value}}}, false), c.ok && c.want != int32_t{INT32_MIN});
        if (c.ok && c.want != INT32_MIN) {
            EXPECT_EQ(m.bytes(), record(0x10, 3, concat({be32(static_cast<uint32_t>(c.want)),
                                                         be32(static_cast<uint32_t>(-c.want))})));
        }
    }
}

// The range is checked after rounding: 214748364749 / 100 = 2147483647.49 rounds down and fits,
// while 214748364750 is a half that rounds to 2147483648 and is refused. Likewise -214748364850
// goes away from zero to -2147483649.
INSTANTIATE_TEST_SUITE_P(Cases, GdsGridConversion,
                         ::testing::Values(GridCase{100, 150, 2, true}, GridCase{100, -150, -2, true},
                                           GridCase{100, 149, 1, true}, GridCase{100, -149, -1, true},
                                           GridCase{100, 0, 0, true}, GridCase{5, 7, 1, true},
                                           GridCase{5, 8, 2, true}, GridCase{5, -8, -2, true},
                                           GridCase{1, 2147483647, 2147483647, true},
                                           GridCase{1, 2147483648, 0, false},
                                           GridCase{1, -2147483648, -2147483648, true},
                                           GridCase{1, -2147483649, 0, false},
                                           GridCase{100, 214748364749, 2147483647, true},
                                           GridCase{100, 214748364750, 0, false},
                                           GridCase{100, -214748364850, 0, false}));

TEST(GdsGridConversion, ExactIntegersBeyondSixtyFourBits) {
    MemoryWriter m(int64_t{1} << 40);
    int32_t result = 0;
    ASSERT_TRUE(m.writer.to_grid(cpp_int(1) << 70, result));
    EXPECT_EQ(result, 1 << 30);
    // -(2^70 + 2^39) / 2^40 = -(2^30 + 1/2), a half that goes away from zero to -2^30 - 1.
    ASSERT_TRUE(m.writer.to_grid(-((cpp_int(1) << 70) + (cpp_int(1) << 39)), result));
    EXPECT_EQ(result, -(1 << 30) - 1);
    // 2^71 / 2^40 = 2^31, one above the largest 32-bit value.
    EXPECT_FALSE(m.writer.to_grid(cpp_int(1) << 71, result));
    EXPECT_EQ(m.error.message, "GDSII coordinate exceeds the 32-bit coordinate range");
}

TEST(GdsGridConversion, NonPositiveGridAndNonFiniteDoublesAreRefused) {
    for (int64_t grid : {int64_t{0}, int64_t{-100}}) {
        MemoryWriter m(grid);
        int32_t result = 0;
        EXPECT_FALSE(m.writer.to_grid(int64_t{5}, result));
        EXPECT_EQ(m.error.message, "GDSII export requires a positive grid");
        MemoryWriter e(grid);
        EXPECT_FALSE(e.writer.to_grid(cpp_int(5), result));
        EXPECT_EQ(e.error.message, "GDSII export requires a positive grid");
        MemoryWriter d(grid);
        EXPECT_FALSE(d.writer.to_grid(5.0, "GDSII path beginning extension", result));
        EXPECT_EQ(d.error.message, "GDSII export requires a positive grid");
    }
    // Non-finite doubles have no message of their own here; they are reported as out of range.
    for (double bad : {nan_value, std::numeric_limits<double>::infinity()}) {
        MemoryWriter m;
        int32_t result = 0;
        EXPECT_FALSE(m.writer.to_grid(bad, "GDSII path beginning extension", result));
        EXPECT_EQ(m.error.message, "GDSII path beginning extension exceeds the 32-bit coordinate range");
    }
    MemoryWriter m;
    int32_t result = 0;
    // -250 / 100 = -2.5, rounded away from zero to -3.
    ASSERT_TRUE(m.writer.to_grid(-250.0, "GDSII path beginning extension", result));
    EXPECT_EQ(result, -3);
}

// ---------------------------------------------------------------------------
// XY records and buffering

TEST(GdsWriterXy, LongPointListsSplitIntoRecordsOf8191Points) {
    // One record holds at most 8191 points, since 4 + 8 * 8191 = 65532 = 0xFFFC and one more point
    // would pass 65535. Closing the list makes 8193 points, so the second record carries the point
    // with index 8191 and the repeated first point.
    std::vector<Point> points;
    for (int64_t i = 0; i < 8192; ++i) points.push_back({{i * 100, -i * 100}});
    MemoryWriter m;
    ASSERT_TRUE(m.writer.write_xy(points, true));
    // Closing an empty list must not try to repeat a first point that does not exist.
    ASSERT_TRUE(m.writer.write_xy({}, true));  // nothing at all
    const Bytes out = m.bytes();
    ASSERT_EQ(out.size(), 4u + 8u * 8191 + 4u + 8u * 2);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes({0xFF, 0xFC, 0x10, 0x03}));
    const size_t second = 4 + 8 * 8191;
    EXPECT_EQ(Bytes(out.begin() + second, out.end()),
              concat({record(0x10, 3, concat({be32(8191), be32(static_cast<uint32_t>(-8191)), be32(0), be32(0)}))}));
}

TEST(GdsWriterBuffering, StreamReceivesWholeBuffersAndRecordsMayStraddleThem) {
    RecordingOutput output;
    ErrorHandler error;
    GdsWriter writer(output, error, 1);
    Bytes expected;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(writer.write_int32_record(gds::WIDTH, i));
        Bytes r = record(0x0F, 3, be32(static_cast<uint32_t>(i)));
        expected.insert(expected.end(), r.begin(), r.end());
        ASSERT_TRUE(writer.write_string_record(gds::STRING, "abcde"));  // 10 bytes: records straddle buffers
        r = record(0x19, 6, {'a', 'b', 'c', 'd', 'e', 0});
        expected.insert(expected.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(writer.flush_buffer("GDSII library"));
    EXPECT_EQ(output.bytes, expected);
    // A piece (header, value, string bytes) is never split, so every write
    // but the last fills the buffer to within one piece.
    ASSERT_EQ(output.write_sizes.size(), (expected.size() + 65535) / 65536);
    // Each pass writes 8 + 10 = 18 bytes, so an offset that is not a multiple of 18 means a write
    // ended inside such a pair. The first 65520 bytes are 3640 pairs; the next WIDTH record and
    // string header reach 65532, where the five text bytes no longer fit, so the first write ends
    // 12 bytes into a pair.
    bool straddled = false;
    uint64_t offset = 0;
    for (size_t i = 0; i + 1 < output.write_sizes.size(); ++i) {
        // At most four bytes may stay unused, fewer than the five text bytes, the longest piece
        // needed here.
        EXPECT_GT(output.write_sizes[i], 65536u - 5);
        EXPECT_LE(output.write_sizes[i], 65536u);
        offset += output.write_sizes[i];
        straddled = straddled || offset % 18 != 0;
    }
    EXPECT_TRUE(straddled);
}

TEST(GdsWriterBuffering, FailedFlushNamesThePieceAboutToBeWritten) {
    RecordingOutput output;
    output.fail = true;
    ErrorHandler error;
    GdsWriter writer(output, error, 1);
    // 16383 records of four bytes make 65532, so all of them stay in the 65536-byte buffer and the
    // failing stream is not touched yet.
    for (int i = 0; i < 16383; ++i) ASSERT_TRUE(writer.write_empty_record(gds::ENDEL));
    // The XY header fills the buffer exactly; the x coordinate needs a flush.
    EXPECT_FALSE(writer.write_xy({{{1, 2}}}, false));
    EXPECT_EQ(error.message, "GDSII x coordinate at byte 0: write failed");
}

// ---------------------------------------------------------------------------
// Record reading

TEST(GdsRecordReading, ReadsWhatTheWriterWrote) {
    MemoryWriter m;
    ASSERT_TRUE(m.writer.write_int16_record(gds::HEADER, 600, gds::INT16));
    ASSERT_TRUE(m.writer.write_string_record(gds::LIBNAME, "LIB"));
    ASSERT_TRUE(m.writer.write_xy({{{100, 200}}, {{-300, 400}}}, true));
    ASSERT_TRUE(m.writer.write_empty_record(gds::ENDLIB));
    ByteSource input(m.bytes(), 5);  // short source reads must not matter

    struct Want {
        uint8_t type, data_type;
        // Offset of the record's first byte in the input, the sum of the lengths before it: 6,
        // then 6 + 8 = 14, then 14 + 28 = 42.
        uint64_t position;
        Bytes payload;
    };
    const std::vector<Want> wants = {
        {0x00, 2, 0, be16(600)},
        {0x02, 6, 6, {'L', 'I', 'B', 0}},
        {0x10, 3, 14, concat({be32(1), be32(2), be32(static_cast<uint32_t>(-3)), be32(4), be32(1), be32(2)})},
        {0x04, 0, 42, {}}};
    // One record object is reused for all reads, so each read must replace the earlier payload;
    // the empty last record would otherwise still show the coordinates.
    GdsRecord r;
    ErrorHandler error;
    for (const Want& want : wants) {
        ASSERT_TRUE(read_gds_record(input, r, error)) << error.message;
        EXPECT_EQ(r.record_type, want.type);
        EXPECT_EQ(r.data_type, want.data_type);
        EXPECT_EQ(r.position, want.position);
        EXPECT_EQ(r.length, want.payload.size() + 4);
        EXPECT_EQ(r.payload, want.payload);
    }
    // Even an end of input right after a complete record counts as truncation, so a reader has to
    // stop at ENDLIB instead of reading until nothing is left.
    EXPECT_FALSE(read_gds_record(input, r, error));
    EXPECT_EQ(error.message, "GDSII record header at byte 46: truncated input");
}

struct HeaderCase {
    Bytes header;
    std::string detail;  // empty: accepted
};

class GdsRecordHeaderChecks : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(GdsRecordHeaderChecks, ReportAtTheHeaderOffset) {
    const HeaderCase& c = GetParam();
    // The valid six-byte record in front moves the tested header to offset 6, so a reported
    // position of 0 would be noticed.
    Bytes data = concat({record(0x00, 2, be16(600)), c.header});
    data.resize(data.size() + 64, 0);  // payload room, so only the header decides
    ByteSource input(data);
    GdsRecord r;
    ErrorHandler error;
    ASSERT_TRUE(read_gds_record(input, r, error));
    const bool ok = read_gds_record_header(input, r, error);
    EXPECT_EQ(ok, c.detail.empty());
    EXPECT_EQ(error.message, c.detail.empty() ? "" : "GDSII record header at byte 6: " + c.detail);
    // The position must be set for refused headers too.
    EXPECT_EQ(r.position, 6u);
}

// Lengths must be even and at least 4. The payload must then suit the data type: empty for 0,
// exactly two bytes for 1, and whole elements of 2, 4, 4 and 8 bytes for types 2 to 5. Record type
// 0x00 passes with data type 4 as well as 2, so this step does not tie a record type to its usual
// data type. The last case announces far more payload than the input has and still passes, because
// only the header is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdsRecordHeaderChecks,
    ::testing::Values(HeaderCase{{0, 5, 0x10, 3}, "invalid record length"},
                      HeaderCase{{0, 2, 0x10, 3}, "invalid record length"},
                      HeaderCase{{0, 0, 0x11, 0}, "invalid record length"},
                      HeaderCase{{0, 8, 0x10, 7}, "invalid data type or payload size"},
                      HeaderCase{{0, 10, 0x10, 3}, "invalid data type or payload size"},
                      HeaderCase{{0, 10, 0x0D, 2}, ""}, HeaderCase{{0, 6, 0x11, 0}, "invalid data type or payload size"},
                      HeaderCase{{0, 4, 0x11, 0}, ""}, HeaderCase{{0, 8, 0x1A, 1}, "invalid data type or payload size"},
                      HeaderCase{{0, 6, 0x1A, 1}, ""}, HeaderCase{{0, 10, 0x00, 4}, "invalid data type or payload size"},
                      HeaderCase{{0, 8, 0x00, 4}, ""}, HeaderCase{{0, 16, 0x1B, 5}, "invalid data type or payload size"},
                      HeaderCase{{0, 20, 0x03, 5}, ""}, HeaderCase{{0, 6, 0x06, 6}, ""},
                      HeaderCase{{0xFF, 0xFE, 0x19, 6}, ""}));

TEST(GdsRecordReading, TruncatedPayloadReplacesTheWholeReport) {
    // The record type is printed in hex without a leading zero, hence "0xd" for 0x0D.
    for (auto [type, text] : {std::pair{uint8_t{0x10}, "0x10"}, std::pair{uint8_t{0x0D}, "0xd"}}) {
        Bytes data = concat({record(0x00, 2, be16(600)), record(type, 3, be32(1))});
        data.resize(data.size() - 2);  // cut inside the second payload
        ByteSource input(data);
        GdsRecord r;
        ErrorHandler error;
        // This warning must be gone afterwards: the truncation error replaces what the handler had
        // gathered instead of adding to it.
        error.warning("gathered before");
        ASSERT_TRUE(read_gds_record(input, r, error));
        EXPECT_FALSE(read_gds_record(input, r, error));
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, std::string("GDSII record ") + text + " payload at byte 10: truncated input");
        EXPECT_TRUE(error.warnings.empty());
    }
}

TEST(GdsRecordReading, SourceFailuresKeepTheirOwnReport) {
    ByteSource input(concat({record(0x00, 2, be16(600)), record(0x10, 3, be32(1))}));
    // The first record takes six bytes, so the source fails two bytes into the second header. Its
    // own message must remain and not be overwritten as truncated input.
    input.fail_after = 8;
    GdsRecord r;
    ErrorHandler error;
    ASSERT_TRUE(read_gds_record(input, r, error));
    EXPECT_FALSE(read_gds_record(input, r, error));
    EXPECT_EQ(error.message, "source failed");
}

}  // namespace
