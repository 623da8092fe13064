// Temporary files of compacting layout import: creation and removal, the
// external sort and the file-based lattice pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "layout/BuilderSupport.hpp"
#include "layout/CompactionPass.hpp"
#include "layout/ExternalSort.hpp"
#include "layout/SpillFiles.hpp"
#include "layout_support.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace zelk::layout {
// It stands in the record's own namespace so that argument-dependent lookup finds it from inside
// std::vector's comparison and the gtest macros.
bool operator==(const OriginRecord& a, const OriginRecord& b) { return a.x == b.x && a.y == b.y; }
}  // namespace zelk::layout

namespace {

// Sees directory entries only. A file that is open but has no name does not show up here, which is
// why the tests pair this with files_held_in.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> result;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) result.push_back(entry.path());
    return result;
}

// Writes the records as raw bytes and rewinds, so the file is ready to be read from its first
// record. With the default directory the file does not count towards files_held_in of a test's
// scratch directory.
template <typename Record>
SpillFile file_of(const std::vector<Record>& records, const std::string& dir = "") {
    SpillFile file = make_spill_file(dir);
    EXPECT_TRUE(file);
    // An empty vector's data() may be null, which fwrite must not be handed.
    if (!records.empty()) EXPECT_EQ(std::fwrite(records.data(), sizeof(Record), records.size(), file.get()), records.size());
    EXPECT_TRUE(rewind_spill_file(file.get()));
    return file;
}

// Reads from the current position until a read fails, so the caller has to rewind a file it has
// just written. Afterwards the position is at the end.
template <typename Record>
std::vector<Record> records_of(std::FILE* file) {
    std::vector<Record> result;
    Record r;
    while (read_record(file, r)) result.push_back(r);
    return result;
}

}  // namespace

// Both ways of making a file in a directory: unnamed from the start, and the
// fresh name removed at once of systems without that.
class SpillFileWays : public ::testing::TestWithParam<bool> {};

// The parameter picks the way of creation, and both ways must end in the same state: open files
// that the directory does not list.
TEST_P(SpillFileWays, FilesInADirectoryHaveNoNameAndArePrivate) {
    ScratchDirectory dir("zelk_spill_named");
    SpillFile first = make_spill_file(dir.path.string(), GetParam());
    SpillFile second = make_spill_file(dir.path.string(), GetParam());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Nothing is left to remove if the process ends now, however it ends.
    EXPECT_TRUE(files_in(dir.path).empty());
    // Both files are still held open by this process, although the listing above is empty.
    EXPECT_EQ(files_held_in(dir.path), 2u);
    for (std::FILE* file : {first.get(), second.get()}) {
        struct stat info {};
        ASSERT_EQ(::fstat(::fileno(file), &info), 0);
        // A link count of 0 shows that no directory entry is left anywhere, not just in this
        // directory. The system frees the storage when the last descriptor closes.
        EXPECT_EQ(info.st_nlink, 0u);
        // The mask keeps the permission bits; 0600 gives access to the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Usable for update: write, rewind, read back.
    ASSERT_TRUE(write_record(first.get(), OriginRecord{3, -4}));
    // A stream open for update needs a repositioning between a write and a following read, and
    // here the read must also start at the first record.
    ASSERT_TRUE(rewind_spill_file(first.get()));
    OriginRecord back{};
    ASSERT_TRUE(read_record(first.get(), back));
    EXPECT_EQ(back, (OriginRecord{3, -4}));

    // Resetting the handle closes the stream, and for a file without a name that is all the
    // cleanup there is.
    first.reset();
    EXPECT_EQ(files_held_in(dir.path), 1u);
    second.reset();
    EXPECT_EQ(files_held_in(dir.path), 0u);
    EXPECT_TRUE(files_in(dir.path).empty());
}

TEST_P(SpillFileWays, NoneWhenTheDirectoryIsMissing) {
    ScratchDirectory dir("zelk_spill_missing");
    // Cleared first so that the ENOENT checked below can only have been set by this attempt.
    errno = 0;
    EXPECT_FALSE(make_spill_file((dir.path / "absent").string(), GetParam()));
    EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Ways, SpillFileWays, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "unnamed" : "named_then_removed"); });

// An empty directory argument is a valid request and still gives a writable file.
TEST(SpillFiles, AnonymousWithoutDirectory) {
    SpillFile anonymous = make_spill_file("");
    ASSERT_TRUE(anonymous);
    EXPECT_TRUE(write_record(anonymous.get(), OriginRecord{1, 2}));
}

// Mirrored positive and negative values make every record distinct, so a lost, repeated or shifted
// block would show in the comparison.
TEST(SpillFiles, CopyMovesWholeBlocksAndReportsShortSources) {
    std::vector<OriginRecord> records(10000);
    for (size_t i = 0; i < records.size(); ++i) records[i] = {static_cast<int64_t>(i), -static_cast<int64_t>(i)};
    SpillFile source = file_of(records);
    SpillFile copy = make_spill_file("");
    ErrorHandler errors;
    ASSERT_TRUE(copy_spill_origins(source.get(), records.size(), copy.get(), errors, "ctx"));
    ASSERT_TRUE(rewind_spill_file(copy.get()));
    EXPECT_EQ(records_of<OriginRecord>(copy.get()), records);

    // Asking for more than the source holds copies the full blocks before.
    ASSERT_TRUE(rewind_spill_file(source.get()));
    SpillFile partial = make_spill_file("");
    // The source holds 10000 records. After 8192 of them 1808 are left where 4097 more are wanted,
    // so the copy fails there and writes nothing of the incomplete block.
    EXPECT_FALSE(copy_spill_origins(source.get(), 12289, partial.get(), errors, "compact leftovers"));
    EXPECT_EQ(errors.message, "compact leftovers: unable to copy temporary origins");
    ASSERT_TRUE(rewind_spill_file(partial.get()));
    EXPECT_EQ(records_of<OriginRecord>(partial.get()).size(), 8192u);

    ErrorHandler none;
    // Copying nothing succeeds even though the failed copy has left the source at its end.
    EXPECT_TRUE(copy_spill_origins(source.get(), 0, partial.get(), none, "ctx"));
}

// --- external sort ----------------------------------------------------------

class ExternalSortSizes : public ::testing::TestWithParam<uint64_t> {};

// Uses a chunk of 5 records so that small inputs already need runs and merging: 97 records make 20
// runs, the last with 2 records.
TEST_P(ExternalSortSizes, SortsAcrossChunksAndLeavesOnlyTheResult) {
    constexpr uint64_t chunk = 5;
    const uint64_t n = GetParam();
    ScratchDirectory dir("zelk_spill_sort");
    std::mt19937_64 random(n);
    std::vector<OriginRecord> records(n);
    // x takes 7 values and y takes 5, so there are 35 positions, and 97 records are bound to
    // contain equal ones. The sort must keep these duplicates.
    for (auto& r : records)
        r = {static_cast<int64_t>(random() % 7) - 3, static_cast<int64_t>(random() % 5) - 2};
    // Made outside the scratch directory, so the counts below cover the files of the sort alone.
    SpillFile input = file_of(records);
    // The input's position does not matter.
    std::fseek(input.get(), 0, SEEK_END);
    ErrorHandler errors;
    SpillFile sorted = sort_origin_records(input.get(), n, false, "compact origin sort", dir.path.string(), errors, chunk);
    ASSERT_TRUE(sorted) << errors.message;
    // The one file still held is the result; the runs must have been closed by now. An empty input
    // also yields a file, not a null handle.
    EXPECT_EQ(files_held_in(dir.path), 1u);
    auto expected = records;
    // Equal records cannot be told apart, so it does not matter that std::sort is not stable.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    EXPECT_EQ(records_of<OriginRecord>(sorted.get()), expected);
    sorted.reset();
    EXPECT_EQ(files_held_in(dir.path), 0u);
}

// Empty, one chunk, one chunk and a record, three chunks, many carries.
INSTANTIATE_TEST_SUITE_P(Counts, ExternalSortSizes, ::testing::Values(0, 5, 6, 15, 97));

// Positions as files hold them: narrow with many equal ones, across the
// whole range (the extremes and both signs), and already in order; each
// ordered along both axes, in one chunk and across several.
struct OriginSortCase {
    const char* name;
    // False orders by y and then x, so rows lie together; true orders by x and then y, for
    // columns.
    bool along_y;
    // The number of records sorted at a time. At 300, the 2000 records of an input make 7 runs to
    // merge.
    uint64_t chunk;
};

// gtest picks this up by name and prints the case's name in messages in place of the bytes of the
// struct.
void PrintTo(const OriginSortCase& c, std::ostream* os) { *os << c.name; }

class ExternalSortOrigins : public ::testing::TestWithParam<OriginSortCase> {};

TEST_P(ExternalSortOrigins, MatchesAComparisonSort) {
    const OriginSortCase& param = GetParam();
    std::mt19937_64 random(7);
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    std::vector<std::vector<OriginRecord>> inputs(3);
    for (int k = 0; k < 2000; ++k) {
        // 40 values of x times 9 of y give 360 positions for 2000 records, so many are equal.
        inputs[0].push_back({static_cast<int64_t>(random() % 40) - 20, static_cast<int64_t>(random() % 9) * 1000 - 300});
        // The distance from lowest to highest does not fit in int64_t, so an order worked out by
        // subtracting coordinates would break on these.
        const int64_t extremes[] = {lowest, highest, 0, -1, 1, lowest + 1, highest - 1};
        // Every 11th x and every 13th y is an extreme. As 11 and 7 share no factor, k % 7 goes
        // through all seven extremes: k = 0 takes the first and k = 11 the fifth.
        inputs[1].push_back({k % 11 == 0 ? extremes[k % 7] : static_cast<int64_t>(random()),
                             k % 13 == 0 ? extremes[(k / 13) % 7] : static_cast<int64_t>(random())});
    }
    // 40 lines of 50 records, generated in the order the sort should produce: the row counter
    // drives x when ordering along y and drives y otherwise.
    for (int64_t row = 0; row < 40; ++row)
        for (int64_t column = 0; column < 50; ++column)
            inputs[2].push_back(param.along_y ? OriginRecord{row * 700 - 9000, column * 300 + (1ll << 40)}
                                              : OriginRecord{column * 300 + (1ll << 40), row * 700 - 9000});
    for (const std::vector<OriginRecord>& records : inputs) {
        SpillFile input = file_of(records);
        ErrorHandler errors;
        SpillFile sorted = sort_origin_records(input.get(), records.size(), param.along_y, "compact origin sort", "",
                                               errors, param.chunk);
        ASSERT_TRUE(sorted) << errors.message;
        auto expected = records;
        // The reference order is spelled out for both axes. The second coordinate breaks ties, so
        // there is one correct sequence to compare with.
        std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
            if (param.along_y) return a.x != b.x ? a.x < b.x : a.y < b.y;
            return a.y != b.y ? a.y < b.y : a.x < b.x;
        });
        EXPECT_EQ(records_of<OriginRecord>(sorted.get()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ExternalSortOrigins,
                         ::testing::Values(OriginSortCase{"RowsOneChunk", false, origin_sort_chunk},
                                           OriginSortCase{"ColumnsOneChunk", true, origin_sort_chunk},
                                           OriginSortCase{"RowsChunked", false, 300},
                                           OriginSortCase{"ColumnsChunked", true, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExternalSort, ShortInputFailsWithoutLeavingRuns) {
    ScratchDirectory dir("zelk_spill_short");
    std::vector<OriginRecord> records(12, OriginRecord{1, 1});
    SpillFile input = file_of(records);
    ErrorHandler errors;
    // Asks for one record more than the 12 there are. Two chunks of 5 read well and the third
    // finds 2 of its 3, so the failure comes when earlier data has already been taken in and any
    // runs made from it have to go.
    EXPECT_FALSE(sort_origin_records(input.get(), 13, true, "compact coverage sort", dir.path.string(), errors, 5));
    EXPECT_EQ(errors.message, "compact coverage sort: unable to read sort input");
    EXPECT_EQ(files_held_in(dir.path), 0u);
}

TEST(ExternalSort, SpillRecordsFollowTheirRepresentativeGroup) {
    // The fields are group, x and y. Six records with a chunk of 4 make two runs, so the order has
    // to hold across the merge as well.
    const std::vector<SpillRecord> records{{2, 5, 0}, {0, 9, 1}, {1, 1, 0}, {0, -1, 1}, {2, 0, 0}, {1, 7, -3}};
    auto order = [&](const std::vector<uint64_t>& representatives) {
        SpillFile input = file_of(records);
        ErrorHandler errors;
        // representatives[g] is the group that g now belongs to. It only steers the order: the
        // records keep their own group number in the output.
        SpillFile sorted = sort_spill_records(input.get(), records.size(), representatives, "", errors, 4);
        EXPECT_TRUE(sorted) << errors.message;
        std::vector<std::tuple<uint64_t, int64_t, int64_t>> result;
        for (const SpillRecord& r : records_of<SpillRecord>(sorted.get())) result.emplace_back(r.group, r.x, r.y);
        return result;
    };
    using T = std::vector<std::tuple<uint64_t, int64_t, int64_t>>;
    // With no representatives each group stands for itself. Inside a group y decides before x, so
    // {1, 7, -3} precedes {1, 1, 0}.
    EXPECT_EQ(order({}), (T{{0, -1, 1}, {0, 9, 1}, {1, 7, -3}, {1, 1, 0}, {2, 0, 0}, {2, 5, 0}}));
    // Group 2 joined group 0: its records interleave by (y, x).
    EXPECT_EQ(order({0, 1, 0}), (T{{2, 0, 0}, {2, 5, 0}, {0, -1, 1}, {0, 9, 1}, {1, 7, -3}, {1, 1, 0}}));
}

TEST(ExternalSort, RowRunsOrderByStartCountStepLine) {
    const std::vector<RowRunRecord> runs{{0, 5, 10, 3}, {0, 1, 10, 3}, {-4, 0, 2, 9}, {0, 0, 1, 3}, {0, 0, 10, 2}};
    SpillFile input = file_of(runs);
    ErrorHandler errors;
    SpillFile sorted = sort_row_run_records(input.get(), runs.size(), "", errors, 2);
    ASSERT_TRUE(sorted);
    std::vector<std::tuple<int64_t, uint64_t, int64_t, int64_t>> got;
    for (const auto& r : records_of<RowRunRecord>(sorted.get())) got.emplace_back(r.start, r.count, r.step, r.line);
    EXPECT_EQ(got, (std::vector<std::tuple<int64_t, uint64_t, int64_t, int64_t>>{
                       {-4, 9, 2, 0}, {0, 2, 10, 0}, {0, 3, 1, 0}, {0, 3, 10, 1}, {0, 3, 10, 5}}));
}

// --- one compaction pass over a file --------------------------------------------

struct PassCase {
    const char* name;
    bool along_y;
    std::vector<OriginRecord> origins;
    // Each tuple is x, y, columns, rows, spacing_x and spacing_y. Columns times rows, summed over
    // the lattices, plus the leftovers must equal the number of origins.
    std::vector<std::tuple<int64_t, int64_t, uint32_t, uint32_t, int64_t, int64_t>> lattices;
    uint64_t leftovers;
};

class OriginPass : public ::testing::TestWithParam<PassCase> {};

// 2^62, a step that is itself representable, while three such steps, 3 * 2^62, are not.
constexpr int64_t far = int64_t{1} << 62;

// A lattice must cover at least four origins, so three in a row stay as they are. In greedy_runs
// the scan takes 0, 10, 20 at step 10 and then 25, 30, and never goes back to find 0, 10, 20, 30,
// so all five are left. In uneven_lines the pairs at y = 0 and 10 stack, but the next gap is 20,
// so the pair at y = 30 remains.
const PassCase pass_cases[] = {
    {"empty", false, {}, {}, 0},
    {"different_lines", false, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}, {}, 4},
    {"row_of_four", false, {{0, 0}, {10, 0}, {20, 0}, {30, 0}}, {{0, 0, 4, 1, 10, 0}}, 0},
    {"three_in_a_row", false, {{0, 0}, {10, 0}, {20, 0}}, {}, 3},
    {"square", false, {{0, 0}, {10, 0}, {0, 7}, {10, 7}}, {{0, 0, 2, 2, 10, 7}}, 0},
    {"uneven_lines",
     false,
     {{0, 0}, {5, 0}, {0, 10}, {5, 10}, {0, 30}, {5, 30}},
     {{0, 0, 2, 2, 5, 10}},
     2},
    {"greedy_runs", false, {{0, 0}, {10, 0}, {20, 0}, {25, 0}, {30, 0}}, {}, 5},
    {"four_equal", false, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {}, 4},
    // Pairs 2^63 apart on four lines would stack if the step were allowed.
    {"step_beyond_range",
     false,
     {{INT64_MIN, 0}, {0, 0}, {INT64_MIN, 1}, {0, 1}, {INT64_MIN, 2}, {0, 2}, {INT64_MIN, 3}, {0, 3}},
     {},
     8},
    {"far_corner_beyond_range", false, {{INT64_MIN, 0}, {-far, 0}, {0, 0}, {far, 0}}, {}, 4},
    {"column", true, {{3, 0}, {3, 5}, {3, 10}, {3, 15}, {9, 9}}, {{3, 0, 1, 4, 0, 5}}, 1},
};

TEST_P(OriginPass, FindsLatticesAndKeepsTheRest) {
    const PassCase& c = GetParam();
    ScratchDirectory dir("zelk_spill_pass");
    SpillFile input = file_of(c.origins, dir.path.string());
    std::vector<std::tuple<int64_t, int64_t, uint32_t, uint32_t, int64_t, int64_t>> found;
    // Returning true lets the pass go on; the refusal test below covers false.
    LatticeSink sink = [&](const Lattice& l) {
        found.emplace_back(l.x, l.y, l.columns, l.rows, l.spacing_x, l.spacing_y);
        return true;
    };
    ErrorHandler errors;
    SpillFile leftovers;
    // A wrong starting value, so that a pass that leaves nothing over has to write the 0 itself.
    uint64_t count = 99;
    ASSERT_TRUE(compact_origin_pass(input.get(), c.origins.size(), c.along_y, false, sink, leftovers, count, errors,
                                    dir.path.string()))
        << errors.message;
    EXPECT_EQ(found, c.lattices);
    EXPECT_EQ(count, c.leftovers);
    // Read without a rewind here, so the pass must hand the leftovers back positioned at their
    // first record.
    EXPECT_EQ(records_of<OriginRecord>(leftovers.get()).size(), c.leftovers);
    // Only the input and the leftovers remain.
    EXPECT_EQ(files_held_in(dir.path), 2u);
    EXPECT_TRUE(files_in(dir.path).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OriginPass, ::testing::ValuesIn(pass_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OriginPass, SinkRefusalFailsThePassAndRemovesItsFiles) {
    ScratchDirectory dir("zelk_spill_refuse");
    // Four evenly spaced origins form one lattice, which ensures that the sink is called at all.
    SpillFile input = file_of(std::vector<OriginRecord>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, dir.path.string());
    ErrorHandler errors;
    SpillFile leftovers;
    uint64_t count = 0;
    // The sink reports its own error, and the pass must return that message unchanged.
    LatticeSink refuse = [&](const Lattice&) {
        errors.error("refused");
        return false;
    };
    EXPECT_FALSE(compact_origin_pass(input.get(), 4, false, true, refuse, leftovers, count, errors, dir.path.string()));
    EXPECT_EQ(errors.message, "refused");
    EXPECT_FALSE(leftovers);
    // Only the input is left: the pass closes its sorted files and leftovers on failure too.
    EXPECT_EQ(files_held_in(dir.path), 1u);
}
