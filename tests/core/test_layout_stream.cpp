/*
 * Checks that the layout streams deliver bytes in order, count them, and turn a failure into a
 * message with the item or file and the byte offset. Input goes through peek, read_some and
 * read_exact, which share one lookahead: peek fills it without moving position, and the reads
 * drain it before turning to the source. In-memory sources with a chosen chunk size or failure
 * point pin this down first, then the file streams are held to the same behaviour in scratch
 * directories. Output goes through write_all, and a file stream changes its target path only at
 * commit. Errors gather in an ErrorHandler that keeps the first message, so a later failure is
 * checked with a fresh handler.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "layout/LayoutStream.hpp"
#include "layout_support.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

// Index 2 gives 15, index 36 gives 253 and index 37 wraps to 4. As 7 shares no factor with 256,
// the pattern repeats only after 256 bytes, so a dropped or doubled byte shows up in a comparison.
std::vector<uint8_t> iota_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}

// Replaces what the file held before. The stream closes when the function returns, so the bytes
// are in the file before a test opens it for reading.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Error reports

TEST(LayoutReportError, FormatsContextPositionAndDetailAndKeepsTheFirstError) {
    ErrorHandler error;
    // The warning comes first to show that an error still raises the level to 2 and leaves the
    // recorded warning alone.
    error.warning("earlier warning");
    report_error(error, 1234, "OASIS circle", "truncated input");
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, "OASIS circle at byte 1234: truncated input");
    report_error(error, 5, "later", "other");
    EXPECT_EQ(error.message, "OASIS circle at byte 1234: truncated input");
    EXPECT_EQ(error.warnings, std::vector<std::string>{"earlier warning"});
}

// ---------------------------------------------------------------------------
// Input streams

TEST(LayoutInputStream, ReadExactOfNothingDoesNotTouchTheSource) {
    ByteSource source({});
    ErrorHandler error;
    // A size of zero has to be settled before the source is asked: this source is empty, so a read
    // would end in a truncation error, and the null buffer must not be written.
    EXPECT_TRUE(source.read_exact(nullptr, 0, error, "item"));
    EXPECT_EQ(source.reads, 0u);
    EXPECT_EQ(error.level, 0);
}

TEST(LayoutInputStream, ReadExactGathersShortReadsAndReportsTruncationWhereTheItemBegan) {
    ByteSource source(iota_bytes(6), 1);  // one byte per source read
    ErrorHandler error;
    uint8_t head[2];
    // Two source reads are needed here, since each gives one byte. The values are 1 and 8.
    ASSERT_TRUE(source.read_exact(head, 2, error, "head"));
    EXPECT_EQ(head[1], 8);
    EXPECT_EQ(source.position, 2u);

    uint8_t item[10];
    // Four of the ten bytes exist. The message names byte 2, where position stood when the call
    // began, and not byte 6, where the data ran out.
    EXPECT_FALSE(source.read_exact(item, 10, error, "GDSII thing"));
    EXPECT_EQ(error.message, "GDSII thing at byte 2: truncated input");
    EXPECT_EQ(source.position, 6u);  // the 4 bytes that existed were consumed
    // Stream indices 2 to 5 hold 15, 22, 29 and 36: a failed read_exact still leaves the bytes it
    // got in the buffer.
    EXPECT_EQ(std::vector<uint8_t>(item, item + 4), std::vector<uint8_t>({15, 22, 29, 36}));
}

TEST(LayoutInputStream, PeekedBytesAreServedAgainAndPositionCountsOnlyDeliveries) {
    // At most 3 bytes come from one source read, so a peek of 5 has to gather several reads.
    ByteSource source(iota_bytes(20), 3);
    ErrorHandler error;
    uint8_t first[5], second[8], rest[20];
    uint64_t count = 0;

    ASSERT_TRUE(source.peek(first, 5, count, error));
    EXPECT_EQ(count, 5u);
    ASSERT_TRUE(source.peek(second, 8, count, error));  // extends the lookahead
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(std::vector<uint8_t>(second, second + 5), std::vector<uint8_t>(first, first + 5));
    EXPECT_EQ(source.position, 0u);

    // Partly consume the lookahead, peek again across what is left.
    ASSERT_TRUE(source.read_some(rest, 2, count, error));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(source.position, 2u);
    // Six of the eight peeked bytes are left, so two more come from the source and the window now
    // covers stream indices 2 to 9.
    ASSERT_TRUE(source.peek(second, 8, count, error));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(second[0], iota_bytes(20)[2]);

    // read_some empties the lookahead first, then reads once from the source.
    ASSERT_TRUE(source.read_some(rest, 20, count, error));
    EXPECT_EQ(count, 8u + 3u);  // 8 from the lookahead, one chunk of 3
    EXPECT_EQ(source.position, 13u);
    // A drained lookahead is emptied and its used count goes back to 0 with it, so the next peek
    // starts from a clean state.
    EXPECT_TRUE(source.lookahead.empty());
    EXPECT_EQ(source.lookahead_used, 0u);
    const std::vector<uint8_t> all = iota_bytes(20);
    // The read delivered eleven bytes, stream indices 2 to 12, with no gap where the lookahead
    // ended and the source took over.
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + 11), std::vector<uint8_t>(all.begin() + 2, all.begin() + 13));
}

TEST(LayoutInputStream, LargePeekReadsTheSourceInBoundedPieces) {
    ByteSource source(iota_bytes(10000));
    ErrorHandler error;
    std::vector<uint8_t> window(9000);
    uint64_t count = 0;
    // A window of 9000 bytes needs at least three requests, for example 4096, 4096 and 808, so a
    // huge peek never turns into one huge source read.
    ASSERT_TRUE(source.peek(window.data(), window.size(), count, error));
    EXPECT_EQ(count, 9000u);
    EXPECT_EQ(source.largest_request, 4096u);
    const std::vector<uint8_t> all = iota_bytes(10000);
    EXPECT_EQ(window, std::vector<uint8_t>(all.begin(), all.begin() + 9000));
}

TEST(LayoutInputStream, SourceFailuresPropagateAndKeepLookaheadDeliveriesCounted) {
    ByteSource source(iota_bytes(10));
    ErrorHandler error;
    uint8_t buffer[10];
    uint64_t count = 0;
    ASSERT_TRUE(source.peek(buffer, 4, count, error));
    // The source has already handed over its four good bytes to the lookahead, so the next request
    // to it fails.
    source.fail_after = 4;

    EXPECT_FALSE(source.peek(buffer, 6, count, error));
    EXPECT_EQ(error.message, "source failed");
    EXPECT_EQ(source.lookahead.size(), 4u);  // what was peeked before stays

    // The result is false although four bytes were delivered from the lookahead. Count and
    // position include them, so a caller can tell how much of the buffer is filled even after a
    // failure.
    EXPECT_FALSE(source.read_some(buffer, 10, count, error));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(source.position, 4u);

    // The old handler would keep its first message whatever this call reported.
    ErrorHandler fresh;
    EXPECT_FALSE(source.read_exact(buffer, 2, fresh, "item"));
    EXPECT_EQ(fresh.message, "source failed");  // not reported as truncation
}

TEST(LayoutFileInputStream, PeekBeyondTheEndThenReadTheSameBytes) {
    ScratchDirectory dir("layout_stream_peek");
    auto path = dir.path / "five.bin";
    write_file(path, {1, 2, 3, 4, 5});
    ErrorHandler error;
    FileInputStream input(path, error);
    ASSERT_TRUE(input.is_open());

    uint8_t peeked[13], read[13];
    uint64_t count = 0;
    // A peek past the end succeeds with a smaller count, so count, and not the result, tells how
    // many bytes are valid.
    ASSERT_TRUE(input.peek(peeked, 13, count, error));
    EXPECT_EQ(count, 5u);
    ASSERT_TRUE(input.read_some(read, 13, count, error));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(peeked, read, 5), 0);
    EXPECT_EQ(input.position, 5u);
    ASSERT_TRUE(input.read_some(read, 13, count, error));
    EXPECT_EQ(count, 0u);  // end of input is not an error
    EXPECT_EQ(error.level, 0);
}

TEST(LayoutFileInputStream, MixedReadsAcrossBlockBoundariesDeliverTheFileInOrder) {
    // Small items, a peek, and reads larger than a block, straddling the
    // block boundaries; the bytes differ along the whole file.
    ScratchDirectory dir("layout_stream_blocks");
    auto path = dir.path / "large.bin";
    const uint64_t block = FileInputStream::block_size;
    // Two and a half blocks plus 13 bytes, so that the file does not end on a block boundary.
    std::vector<uint8_t> bytes(2 * block + block / 2 + 13);
    // The fixed seed makes a failing run repeatable.
    std::mt19937 random(11);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    write_file(path, bytes);

    ErrorHandler error;
    FileInputStream input(path, error);
    ASSERT_TRUE(input.is_open());
    std::vector<uint8_t> got;
    // ASSERT_TRUE returns from the lambda only. The size of got is printed to show how far into
    // the file the failure came.
    auto take_exact = [&](uint64_t size) {
        std::vector<uint8_t> item(size);
        ASSERT_TRUE(input.read_exact(item.data(), size, error, "item")) << got.size();
        got.insert(got.end(), item.begin(), item.end());
    };
    take_exact(4);
    take_exact(block - 6);  // ends 2 bytes before the first block's end
    take_exact(4);          // straddles it
    uint8_t peeked[6];
    uint64_t count = 0;
    ASSERT_TRUE(input.peek(peeked, 6, count, error));
    ASSERT_EQ(count, 6u);
    EXPECT_EQ(std::memcmp(peeked, bytes.data() + got.size(), 6), 0);
    take_exact(3);
    // Three of the six peeked bytes are still waiting and must go out before the rest is taken
    // from the file.
    take_exact(block + 100);  // larger than a block, through the lookahead
    // read_some may deliver less than asked, so only count bytes are appended. The check for a
    // count above zero ends the loop if the file seems to stop early.
    while (got.size() < bytes.size()) {
        std::vector<uint8_t> item(4096);
        ASSERT_TRUE(input.read_some(item.data(), item.size(), count, error));
        ASSERT_GT(count, 0u);
        got.insert(got.end(), item.begin(), item.begin() + static_cast<std::ptrdiff_t>(count));
    }
    EXPECT_EQ(input.position, bytes.size());
    EXPECT_TRUE(got == bytes);
    uint8_t more;
    ASSERT_TRUE(input.read_some(&more, 1, count, error));
    EXPECT_EQ(count, 0u);
    // The same end of file that read_some answers with a count of 0 is an error for read_exact,
    // which has to deliver the full size.
    EXPECT_FALSE(input.read_exact(&more, 1, error, "item"));
    EXPECT_EQ(error.message, "item at byte " + std::to_string(bytes.size()) + ": truncated input");
}

TEST(LayoutFileInputStream, MissingFileRecordsOneErrorAtByteZero) {
    ScratchDirectory dir("layout_stream_missing");
    auto path = dir.path / "absent.gds";
    ErrorHandler error;
    FileInputStream input(path, error);
    EXPECT_FALSE(input.is_open());
    EXPECT_EQ(error.level, 2);
    // The text is built with strerror at run time, so it matches whatever wording the platform
    // uses for ENOENT.
    EXPECT_EQ(error.message, "layout file " + path.string() + " at byte 0: " + std::strerror(ENOENT));
    EXPECT_TRUE(error.warnings.empty());

    ErrorHandler second;
    uint8_t byte;
    // Starts at 7 so that the 0 below proves a failed read sets the count itself.
    uint64_t count = 7;
    EXPECT_FALSE(input.read(&byte, 1, count, second));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(second.message, "layout file " + path.string() + " at byte 0: file is not open");
}

TEST(LayoutFileInputStream, ReadFailureOfTheSystemIsReportedAtThePosition) {
    // A directory opens for reading on this platform but cannot be read.
    ScratchDirectory dir("layout_stream_dir");
    ErrorHandler error;
    FileInputStream input(dir.path, error);
    if (!input.is_open()) GTEST_SKIP() << "directories cannot be opened here";
    uint8_t byte;
    // The system's own error must win over the truncation message, even though no byte arrived.
    EXPECT_FALSE(input.read_exact(&byte, 1, error, "item"));
    EXPECT_EQ(error.message, "layout file " + dir.path.string() + " at byte 0: " + std::strerror(EISDIR));
}

// ---------------------------------------------------------------------------
// Output streams

TEST(LayoutOutputStream, WriteAllCountsBytesAndNamesSilentFailures) {
    RecordingOutput output;
    ErrorHandler error;
    const uint8_t bytes[] = {9, 8, 7};
    ASSERT_TRUE(output.write_all(bytes, 3, error, "first"));
    // A write of nothing succeeds and leaves the count at 3.
    ASSERT_TRUE(output.write_all(bytes, 0, error, "nothing"));
    EXPECT_EQ(output.bytes_written, 3u);

    // The sink now refuses without a message, so write_all has to supply one from the item name
    // and bytes_written. The refused bytes are not counted, which keeps 3 as the offset of the
    // failed item.
    output.fail = true;
    EXPECT_FALSE(output.write_all(bytes, 2, error, "GDSII x coordinate"));
    EXPECT_EQ(error.message, "GDSII x coordinate at byte 3: write failed");
    EXPECT_EQ(output.bytes_written, 3u);

    // A stream that reported its own failure keeps its message.
    ErrorHandler own;
    output.report = true;
    EXPECT_FALSE(output.write_all(bytes, 2, own, "GDSII x coordinate"));
    EXPECT_EQ(own.message, "sink refused");
}

TEST(LayoutOutputStream, MemoryStreamHoldsTheConcatenationOfAllWrites) {
    MemoryOutputStream output;
    ErrorHandler error;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 50; ++i) {
        // Lengths run 0, 13, 26 and so on, wrapping at 97 (i = 8 gives 7), and the fill value is
        // i, so a lost, doubled or reordered piece changes the result.
        std::vector<uint8_t> piece(static_cast<size_t>(i * 13 % 97), static_cast<uint8_t>(i));
        ASSERT_TRUE(output.write_all(piece.data(), piece.size(), error, "piece"));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(output.flush(error));
    EXPECT_EQ(output.bytes, expected);
    EXPECT_EQ(output.bytes_written, expected.size());
}

TEST(LayoutFileOutputStream, WritesFlushesAndReportsOpenFailures) {
    ScratchDirectory dir("layout_stream_out");
    auto path = dir.path / "out.bin";
    write_file(path, iota_bytes(100));  // replaced by the new stream's file at the commit
    ErrorHandler error;
    {
        FileOutputStream output(path, error);
        ASSERT_TRUE(output.is_open());
        const uint8_t bytes[] = {1, 2, 3};
        ASSERT_TRUE(output.write_all(bytes, 3, error, "bytes"));
        ASSERT_TRUE(output.flush(error));
        // The flush succeeded, yet the path still shows the old 100 bytes; the three new ones
        // appear there only after the commit.
        EXPECT_EQ(std::filesystem::file_size(path), 100u);
        ASSERT_TRUE(output.commit(error));
        EXPECT_EQ(std::filesystem::file_size(path), 3u);
    }
    EXPECT_EQ(error.level, 0);
    {
        // Never committed: the old file stays.
        FileOutputStream output(path, error);
        const uint8_t byte = 9;
        ASSERT_TRUE(output.write_all(&byte, 1, error, "byte"));
        ASSERT_TRUE(output.flush(error));
    }
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
    // One entry is left in the directory, so neither the committed nor the abandoned stream leaves
    // a working file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);

    // Missing parent directories are not created; opening fails with ENOENT.
    auto unreachable = dir.path / "no" / "such" / "dir.gds";
    FileOutputStream failed(unreachable, error);
    EXPECT_FALSE(failed.is_open());
    EXPECT_EQ(error.message, "layout file " + unreachable.string() + " at byte 0: " + std::strerror(ENOENT));

    ErrorHandler second;
    const uint8_t byte = 0;
    EXPECT_FALSE(failed.write_all(&byte, 1, second, "item"));
    EXPECT_EQ(second.message, "layout file " + unreachable.string() + " at byte 0: file is not open");
    ErrorHandler third;
    EXPECT_FALSE(failed.flush(third));
    EXPECT_EQ(third.message, "layout file " + unreachable.string() + " at byte 0: file is not open");
}

TEST(LayoutFileOutputStream, FullDeviceFailureCarriesTheSystemText) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ErrorHandler error;
    FileOutputStream output("/dev/full", error);
    ASSERT_TRUE(output.is_open());
    // 65536 bytes, the offset that the failed commit reports below.
    std::vector<uint8_t> bytes(1 << 16, 1);
    // The file is made aside and handed to the device whole, at the commit.
    ASSERT_TRUE(output.write_all(bytes.data(), bytes.size(), error, "item") && output.flush(error));
    EXPECT_FALSE(output.commit(error));
    EXPECT_EQ(error.message, "layout file /dev/full at byte 65536: " + std::string(std::strerror(ENOSPC)));
}

}  // namespace
