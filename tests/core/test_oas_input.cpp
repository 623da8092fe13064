/*
 * Tests the OASIS reading path: checksums over raw file bytes, inflation of CBLOCK payloads, and
 * the compression that produces them. In most CBLOCK tests a generated payload passes through
 * compress_cblock by way of deflated, is wrapped in a ByteSource, and is pulled back out of an
 * OasCblockInput by inflate_all, so writer and reader are checked against each other. Two
 * parameterized suites cover good round trips and bad streams, and single tests handle cases that
 * need special setup. Exact error texts are compared, so rewording a message breaks tests here.
 * Tests share no mutable state.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "layout/LayoutStream.hpp"
#include "layout/OasInput.hpp"
#include "layout/OasWriterState.hpp"
#include "oas_support.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

std::vector<uint8_t> text_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Deterministic and compressible: the sequence repeats every 1757 bytes (7 * 251), because adding
// 1757 to i leaves i * i unchanged modulo 251 and raises i / 7 by exactly 251. That distance fits
// in DEFLATE's 32 KiB window, so longer payloads shrink well.
std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * i + i / 7) % 251);
    return out;
}

// The same seed gives the same bytes on each run. Such data hardly compresses, so the compressed
// stream stays about as long as the payload and exercises the input side as much as the output
// side.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(generator());
    return out;
}

std::vector<uint8_t> deflated(const std::vector<uint8_t>& payload, uint8_t level = 6) {
    ErrorHandler error;
    OasWriter writer;
    writer.error = &error;
    writer.compression_level = level;
    std::vector<uint8_t> out;
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value. After a failure the caller still receives whatever is in out.
    EXPECT_TRUE(compress_cblock(writer, payload, out)) << error.message;
    return out;
}

// Offset handed to each OasCblockInput purely for its messages; it need not match a position in
// the test's ByteSource. cblock_message spells the same 40 out as text, so the two must change
// together.
constexpr uint64_t cblock_at = 40;

std::string cblock_message(const std::string& detail) {
    return "chip.oas: CBLOCK record 34 at byte 40: " + detail;
}

// Reads the whole payload in pieces of `piece` bytes; the result holds what
// arrived and whether every read succeeded.
struct Inflated {
    bool ok = true;
    std::vector<uint8_t> bytes;
};

// A declared size of 0 skips the loop and leaves only the closing read. Bytes from a failing read
// are dropped, so the result holds the output of successful reads only. The piece must be at least
// 1, because a zero-sized read returns a count of 0 and would look like the end.
Inflated inflate_all(OasCblockInput& input, ErrorHandler& error, uint64_t piece, uint64_t declared) {
    Inflated result;
    std::vector<uint8_t> buffer(piece);
    while (result.bytes.size() < declared) {
        uint64_t count = 0;
        if (!input.read(buffer.data(), piece, count, error)) {
            result.ok = false;
            return result;
        }
        // An early end leaves the loop without marking a failure, so callers that care about the
        // content compare bytes as well as ok.
        if (count == 0) break;
        result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(count));
    }
    // One more read must see the end of the stream with every count matched.
    uint64_t count = 0;
    result.ok = input.read(buffer.data(), piece, count, error) && count == 0;
    return result;
}

// ---------------------------------------------------------------------------
// Validation accumulators

TEST(OasValidation, Crc32MatchesTheStandardCheckValueInAnyPieces) {
    // 0xCBF43926 is the published CRC-32 check value for these nine digits. Scheme 1 selects the
    // CRC, and the running value starts at 0.
    const auto digits = text_bytes("123456789");
    OasValidationAccumulator whole{1, 0};
    whole.update(digits.data(), digits.size());
    EXPECT_EQ(whole.value, 0xCBF43926u);
    OasValidationAccumulator pieces{1, 0};
    pieces.update(digits.data(), 4);
    // An empty update between two pieces must leave the running value alone.
    pieces.update(digits.data() + 4, 0);
    pieces.update(digits.data() + 4, 5);
    EXPECT_EQ(pieces.value, 0xCBF43926u);
}

TEST(OasValidation, ByteSumWrapsAndOtherSchemesDoNothing) {
    const auto bytes = bytes_of({0x20, 0xFF});
    OasValidationAccumulator sum{2, 0xFFFFFFF0u};
    sum.update(bytes.data(), bytes.size());
    // 0xFFFFFFF0 + 0x20 + 0xFF is 0x10000010F, which wraps to 0x10F in 32 bits.
    EXPECT_EQ(sum.value, 0x10Fu);
    OasValidationAccumulator none{0, 7};
    none.update(bytes.data(), bytes.size());
    EXPECT_EQ(none.value, 7u);
}

TEST(OasPhysicalInput, EveryByteIsAccumulatedOnceWhetherPeekedOrRead) {
    ByteSource file(text_bytes("123456789"), 2);
    OasPhysicalInput input(file);
    ErrorHandler error;
    uint8_t buffer[9];
    uint64_t count = 0;
    ASSERT_TRUE(input.peek(buffer, 1, count, error));
    ASSERT_TRUE(input.read_some(buffer, 4, count, error));
    ASSERT_TRUE(input.peek(buffer, 3, count, error));
    // read_some may return fewer than the 4 bytes asked for, so the remainder is worked out from
    // position instead of being fixed at 5. Counting the peeked '1' twice would give a sum of 526
    // instead of 477.
    ASSERT_TRUE(input.read_exact(buffer, 9 - input.position, error, "rest"));
    EXPECT_EQ(input.position, 9u);
    EXPECT_EQ(input.crc.value, 0xCBF43926u);
    EXPECT_EQ(input.sum.value, 477u);  // '1' + ... + '9'
}

TEST(OasPhysicalInput, AFailedSourceReadAccumulatesNothing) {
    ByteSource file(text_bytes("123456789"));
    // Makes the very first source read fail, so both accumulators must still hold their starting
    // value of 0.
    file.fail_after = 0;
    OasPhysicalInput input(file);
    ErrorHandler error;
    uint8_t buffer[4];
    uint64_t count = 0;
    EXPECT_FALSE(input.read_some(buffer, 4, count, error));
    EXPECT_EQ(error.message, "source failed");
    EXPECT_EQ(input.crc.value, 0u);
    EXPECT_EQ(input.sum.value, 0u);
}

// ---------------------------------------------------------------------------
// CBLOCK payloads

struct RoundTrip {
    const char* name;
    std::vector<uint8_t> payload;
    uint8_t level;
    // Capacity of each read call, independent of how the input is chunked.
    uint64_t piece;
};

class OasCblockRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(OasCblockRoundTrip, InflatesExactlyTheDeclaredBytesAndTakesOnlyTheDeclaredPayload) {
    const RoundTrip& c = GetParam();
    const auto compressed = deflated(c.payload, c.level);
    // The trailing bytes stand for whatever follows the record. The final position check proves
    // that the reader did not run ahead into them.
    ByteSource file(concat(compressed, text_bytes("TAIL")));
    ErrorHandler error;
    OasCblockInput input(file, compressed.size(), c.payload.size(), "chip.oas", cblock_at, error);
    const Inflated result = inflate_all(input, error, c.piece, c.payload.size());
    ASSERT_TRUE(result.ok) << error.message;
    EXPECT_EQ(result.bytes, c.payload);
    EXPECT_TRUE(input.ended);
    EXPECT_EQ(file.position, compressed.size());
    EXPECT_EQ(error.level, 0);
}

// Read sizes go from 1 byte to more than the whole payload: 7-byte reads split 100000 bytes into
// over 14000 calls, while a 1 << 20 buffer exceeds it. The empty payload still needs a nonzero
// piece for the closing read. Names become part of the gtest test name, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Payloads, OasCblockRoundTrip,
    testing::Values(RoundTrip{"Empty", {}, 1, 64}, RoundTrip{"OneByte", {0x2A}, 9, 1},
                    RoundTrip{"PatternedFieldSized", patterned(100000), 1, 7},
                    RoundTrip{"PatternedLargeReads", patterned(100000), 9, 1 << 20},
                    RoundTrip{"RandomAcrossManyInputChunks", random_bytes(300000, 3), 6, 4096},
                    RoundTrip{"RandomOneRead", random_bytes(70000, 4), 1, 70000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasCblockInput, ReadExactWorksOverThePayload) {
    const auto payload = patterned(5000);
    const auto compressed = deflated(payload);
    ByteSource file(compressed);
    ErrorHandler error;
    OasCblockInput input(file, compressed.size(), payload.size(), "chip.oas", cblock_at, error);
    std::vector<uint8_t> head(1000), rest(4000);
    ASSERT_TRUE(input.read_exact(head.data(), head.size(), error, "head"));
    ASSERT_TRUE(input.read_exact(rest.data(), rest.size(), error, "rest"));
    EXPECT_EQ(concat(head, rest), payload);
    EXPECT_EQ(input.position, 5000u);
    uint8_t more = 0;
    // Position counts inflated bytes, so the message says byte 5000 although the compressed source
    // is shorter and the record is said to start at 40.
    EXPECT_FALSE(input.read_exact(&more, 1, error, "OASIS record id"));
    EXPECT_EQ(error.message, "OASIS record id at byte 5000: truncated input");
}

struct Hostile {
    const char* name;
    std::vector<uint8_t> file;
    uint64_t compressed_size;
    uint64_t declared_size;
    // Only the part after the fixed file, record and offset prefix that cblock_message adds.
    std::string detail;
};

// The stream itself is valid and yields 3000 bytes; only the declaration is off. An offset of -1
// declares 2999 and +1 declares 3001.
Hostile declared_mismatch(const char* name, int64_t declared_offset, const std::string& detail) {
    const auto payload = patterned(3000);
    const auto compressed = deflated(payload);
    return Hostile{name, compressed, compressed.size(), static_cast<uint64_t>(3000 + declared_offset), detail};
}

class OasCblockHostile : public testing::TestWithParam<Hostile> {};

TEST_P(OasCblockHostile, FailsWithTheCblockContextAndStaysDead) {
    const Hostile& c = GetParam();
    ByteSource file(c.file);
    ErrorHandler error;
    OasCblockInput input(file, c.compressed_size, c.declared_size, "chip.oas", cblock_at, error);
    const Inflated result = inflate_all(input, error, 512, c.declared_size);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(error.message, cblock_message(c.detail));
    EXPECT_TRUE(input.failed);

    uint8_t buffer[16];
    uint64_t count = 99;
    // A fresh handler shows that reads after the failure report false with a count of 0 but record
    // no second error. The cause is available only from the handler passed to the failing read.
    ErrorHandler later;
    EXPECT_FALSE(input.read(buffer, sizeof buffer, count, later));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(later.level, 0);
}

// The lambdas are called on the spot because their cases need the compressed size after building
// the stream. In the garbage case, the low three bits of 0xFF announce a final block of the
// reserved type.
INSTANTIATE_TEST_SUITE_P(
    Cases, OasCblockHostile,
    testing::Values(
        Hostile{"NoCompressedBytes", {}, 0, 5, "invalid raw DEFLATE stream"},
        Hostile{"Garbage", {0xFF, 0xFF, 0xFF, 0xFF}, 4, 10, "invalid raw DEFLATE stream"},
        declared_mismatch("MoreOutputThanDeclared", -1, "decompressed byte count exceeds the declared count"),
        declared_mismatch("LessOutputThanDeclared", 1, "decompressed byte count does not match the declared count"),
        [] {
            const auto compressed = deflated(patterned(3000));
            // The three extra bytes are included in the compressed count, so they belong to the
            // payload and are left over once the stream ends.
            return Hostile{"BytesAfterTheStream", concat(compressed, {1, 2, 3}), compressed.size() + 3, 3000,
                           "raw DEFLATE stream has extra compressed payload"};
        }(),
        [] {
            // With 0 declared, the closing read in inflate_all is the one that meets the
            // unexpected output.
            const auto compressed = deflated(patterned(10));
            return Hostile{"OutputFromAnEmptyDeclaration", compressed, compressed.size(), 0,
                           "decompressed byte count exceeds the declared count"};
        }()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OasCblockInput, BytesInflatedBeforeAFaultArriveBeforeTheFailure) {
    // A flushed stream that goes on with a final block of the reserved type.
    const auto payload = patterned(5000);
    z_stream deflater{};
    // Negative window bits select raw DEFLATE without a zlib header or trailer, the form a CBLOCK
    // holds.
    ASSERT_EQ(deflateInit2(&deflater, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> compressed(deflateBound(&deflater, payload.size()) + 16);
    deflater.next_in = const_cast<Bytef*>(payload.data());
    deflater.avail_in = static_cast<uInt>(payload.size());
    deflater.next_out = compressed.data();
    deflater.avail_out = static_cast<uInt>(compressed.size());
    // A sync flush emits all pending output and ends on a byte boundary without a final block. The
    // bytes appended below are therefore read as the header of a new block.
    ASSERT_EQ(deflate(&deflater, Z_SYNC_FLUSH), Z_OK);
    compressed.resize(compressed.size() - deflater.avail_out);
    deflateEnd(&deflater);
    compressed.push_back(0xFF);
    compressed.push_back(0xFF);

    ByteSource file(compressed);
    ErrorHandler error;
    // Declares 6000, more than the 5000 available, so the fault is met before the declared count
    // can be exceeded.
    OasCblockInput input(file, compressed.size(), 6000, "chip.oas", cblock_at, error);
    const Inflated result = inflate_all(input, error, 512, 6000);
    EXPECT_FALSE(result.ok);
    // inflate_all discards the output of a failed read, so equality requires the last good bytes
    // to arrive in a successful read, with the fault reported by a later one. Nine 512-byte reads
    // cover 4608 bytes, leaving 392 that must not be lost.
    EXPECT_EQ(result.bytes, payload);
    EXPECT_EQ(error.message, cblock_message("invalid raw DEFLATE stream"));
    EXPECT_TRUE(input.failed);
}

TEST(OasCblockInput, ACompressedCountBeyondTheFileIsTruncationWhereTheChunkBegan) {
    const auto compressed = deflated(random_bytes(40000, 9));
    // Keeps the last chunk partly filled. With an exact multiple, the chunk's start and the end of
    // the data would be the same offset, and the message could not show which one is reported.
    ASSERT_NE(compressed.size() % oas_cblock_input_chunk, 0u);
    ByteSource file(concat(text_bytes("lead..."), compressed));
    ErrorHandler error;
    uint8_t lead[7];
    ASSERT_TRUE(file.read_exact(lead, 7, error, "lead"));
    OasCblockInput input(file, compressed.size() + 100, 40000, "chip.oas", cblock_at, error);
    EXPECT_FALSE(inflate_all(input, error, 4096, 40000).ok);
    // The offset is a position in the source, so it includes the 7 lead bytes. As an illustration,
    // a chunk of 1000 and a stream of 40025 bytes would give 7 + 40 * 1000 = 40007.
    const uint64_t chunk_start = 7 + compressed.size() / oas_cblock_input_chunk * oas_cblock_input_chunk;
    EXPECT_EQ(error.message,
              "OASIS CBLOCK compressed payload at byte " + std::to_string(chunk_start) + ": truncated input");
    EXPECT_TRUE(input.failed);
}

TEST(OasCblockInput, EveryCutOfTheCompressedStreamFailsCleanly) {
    const auto payload = patterned(2000);
    const auto compressed = deflated(payload, 9);
    size_t truncated = 0, invalid = 0;
    for (size_t cut = 0; cut < compressed.size(); ++cut) {
        const std::vector<uint8_t> part(compressed.begin(), compressed.begin() + static_cast<long>(cut));
        ByteSource file(part);
        ErrorHandler error;
        // The cut is also the compressed count, so the source is never short; it is the DEFLATE
        // stream that stops early. The loop excludes the full length, which would succeed.
        OasCblockInput input(file, cut, payload.size(), "chip.oas", cblock_at, error);
        EXPECT_FALSE(inflate_all(input, error, 16, payload.size()).ok) << cut;
        // Which message a given cut produces depends on how far zlib got, so either is accepted,
        // and the counters only require that both occur.
        if (error.message == cblock_message("truncated raw DEFLATE stream")) {
            ++truncated;
        } else {
            EXPECT_EQ(error.message, cblock_message("invalid raw DEFLATE stream")) << cut;
            ++invalid;
        }
    }
    // Cuts whose last bytes yield nothing, and cuts that leave zlib stuck.
    EXPECT_GT(truncated, 0u);
    EXPECT_GT(invalid, 0u);
}

TEST(OasCblockInput, ABombStopsAtTheFirstByteBeyondTheDeclaredCount) {
    const std::vector<uint8_t> zeros(16 << 20, 0);
    const auto compressed = deflated(zeros, 9);
    ASSERT_LT(compressed.size(), 100000u);
    ByteSource file(compressed);
    ErrorHandler error;
    const uint64_t declared = 1 << 20;
    OasCblockInput input(file, compressed.size(), declared, "chip.oas", cblock_at, error);
    // UINT64_MAX keeps the loop from stopping at the declared size, so only the input's own check
    // can end it. At 4096 bytes a read, 256 full reads reach exactly 1 << 20, and the next one
    // must fail.
    const Inflated result = inflate_all(input, error, 4096, UINT64_MAX);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(error.message, cblock_message("decompressed byte count exceeds the declared count"));
    EXPECT_EQ(result.bytes.size(), declared);
    // Only the read that crossed the count produced anything beyond it.
    EXPECT_LE(input.delivered, declared + 4096);
}

TEST(OasCblockInput, EndedStreamsKeepAnsweringEndAndZeroSizedReadsTouchNothing) {
    const auto compressed = deflated(text_bytes("abc"));
    ByteSource file(compressed);
    ErrorHandler error;
    OasCblockInput input(file, compressed.size(), 3, "chip.oas", cblock_at, error);
    uint8_t buffer[8];
    uint64_t count = 5;
    // A zero-capacity read succeeds with a count of 0 before any source byte is taken. A count of
    // 0 therefore means the end only when room was offered.
    ASSERT_TRUE(input.read(buffer, 0, count, error));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file.position, 0u);
    ASSERT_TRUE(input.read(buffer, 8, count, error));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(input.ended);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(input.read(buffer, 8, count, error));
        EXPECT_EQ(count, 0u);
    }
}

TEST(OasCblockInput, ThePhysicalInputValidatesTheCompressedBytes) {
    const auto compressed = deflated(patterned(20000));
    ByteSource file(compressed);
    OasPhysicalInput physical(file);
    ErrorHandler error;
    OasCblockInput input(physical, compressed.size(), 20000, "chip.oas", cblock_at, error);
    ASSERT_TRUE(inflate_all(input, error, 1000, 20000).ok) << error.message;
    // The checksum covers the bytes as stored, not the inflated ones. Equality also shows that
    // inflating to the end pulled each compressed byte through the physical input.
    EXPECT_EQ(physical.crc.value, crc32(0, compressed.data(), static_cast<uInt>(compressed.size())));
}

TEST(OasCblockInput, FailuresKeepAnEarlierError) {
    ByteSource file({});
    ErrorHandler error;
    // The first recorded error wins. The empty stream still fails the read and sets failed, but
    // its own message must not replace this one.
    error.error("earlier");
    OasCblockInput input(file, 0, 5, "chip.oas", cblock_at, error);
    uint8_t buffer[4];
    uint64_t count = 0;
    EXPECT_FALSE(input.read(buffer, 4, count, error));
    EXPECT_EQ(error.message, "earlier");
    EXPECT_TRUE(input.failed);
}

// ---------------------------------------------------------------------------
// Compression for the writer

TEST(OasCompressCblock, AnEmptyBodyIsACompleteEmptyStream) {
    const auto compressed = deflated({}, 1);
    // Even an empty body needs a final DEFLATE block. Zero compressed bytes would be rejected as
    // an invalid stream, as the NoCompressedBytes case shows.
    EXPECT_FALSE(compressed.empty());
    ByteSource file(compressed);
    ErrorHandler error;
    OasCblockInput input(file, compressed.size(), 0, "chip.oas", cblock_at, error);
    uint8_t buffer[4];
    uint64_t count = 9;
    ASSERT_TRUE(input.read(buffer, 4, count, error)) << error.message;
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(input.ended);
}

TEST(OasCompressCblock, HigherLevelsDoNotGrowARepetitiveBody) {
    const auto body = patterned(200000);
    const auto fast = deflated(body, 1);
    const auto small = deflated(body, 9);
    EXPECT_LE(small.size(), fast.size());
    // The 1757-byte repeat lets even level 1 bring 200000 bytes below 50000.
    EXPECT_LT(fast.size(), body.size() / 4);
}

TEST(OasCompressCblock, AnUnusableLevelIsReportedAsASetUpFailure) {
    ErrorHandler error;
    OasWriter writer;
    writer.error = &error;
    // Outside zlib's range of -1 to 9, so initialization is refused before any data is compressed.
    // The contents of out after the failure are not checked.
    writer.compression_level = 42;
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(compress_cblock(writer, patterned(10), out));
    EXPECT_EQ(error.message, "Unable to initialize OASIS CBLOCK compression");
}

}  // namespace
