/*
 * Sorts fixed-size records that may not fit in memory: the input is read in chunks, each chunk is
 * sorted and written as a run to a spill file, and runs are merged in pairs until one is left. The
 * three public functions differ in their order and in how a chunk is sorted, and share one
 * template for the rest. Runs are rewound before they are handed on, since a merge reads its
 * inputs from their current position. A failure is recorded in the error handler and gives an
 * empty handle.
 */
#include "layout/ExternalSort.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace zelk::layout {

namespace {

// Records per buffer. A merge holds three buffers, one for each input and one for the output,
// whatever the length of the runs.
constexpr size_t merge_block = 4096;

// Reads one sorted run block by block.
template <typename Record>
class RunReader {
public:
    // File, handler and label are only referenced and must outlive the reader. `current` gives a
    // record of the run only after `advance` has returned true.
    RunReader(std::FILE* file, ErrorHandler& errors, const std::string& label)
        : file_(file), errors_(errors), label_(label), block_(std::make_unique<Record[]>(merge_block)) {}

    // Moves to the next record; false at the end or on a read error.
    bool advance() {
        // Both numbers start at 0, so the first call compares 1 with 0 and goes on to load the
        // first block, where the position is set back to 0.
        if (++position_ < filled_) return true;
        filled_ = std::fread(block_.get(), sizeof(Record), merge_block, file_);
        position_ = 0;
        // A partly filled block is still handed out. The end of the run and a read error are told
        // apart only when a load brings nothing.
        if (filled_ == 0 && std::ferror(file_)) errors_.error(label_ + ": unable to read sorted run");
        return filled_ > 0;
    }
    const Record& current() const { return block_[position_]; }

private:
    std::FILE* file_;
    ErrorHandler& errors_;
    const std::string& label_;
    std::unique_ptr<Record[]> block_;
    size_t filled_ = 0;
    size_t position_ = 0;
};

// Merges two sorted, rewound runs into a new one that is rewound as well. The inputs stay open:
// closing them is left to the caller.
template <typename Record, typename Less>
SpillFile merge_runs(std::FILE* first, std::FILE* second, const Less& less, ErrorHandler& errors,
                     const std::string& label, const std::string& temp_dir) {
    SpillFile output = make_spill_file(temp_dir);
    if (!output) {
        errors.error(label + ": unable to create merge output");
        return {};
    }
    RunReader<Record> a(first, errors, label), b(second, errors, label);
    bool has_a = a.advance();
    bool has_b = b.advance();
    // `advance` returns false at the end of a run and on a failed read alike, so the handler has
    // to be asked; otherwise an unreadable run would pass for a finished one. An error recorded
    // before the call ends the merge here too.
    if (errors.has_error()) return {};
    auto block = std::make_unique<Record[]>(merge_block);
    size_t filled = 0;
    auto write_block = [&] {
        if (filled > 0 && std::fwrite(block.get(), sizeof(Record), filled, output.get()) != filled) {
            errors.error(label + ": unable to write merge output");
            return false;
        }
        filled = 0;
        return true;
    };
    while (has_a || has_b) {
        // On a tie `less` is false and the record of the first run goes out first. Once one run is
        // used up, the other is taken without a comparison.
        const bool take_b = has_b && (!has_a || less(b.current(), a.current()));
        block[filled++] = take_b ? b.current() : a.current();
        if (filled == merge_block && !write_block()) return {};
        if (take_b)
            has_b = b.advance();
        else
            has_a = a.advance();
        if (errors.has_error()) return {};
    }
    // Writes the last, partly filled block. It is empty when the record count is a multiple of the
    // block size, and then nothing is written.
    if (!write_block()) return {};
    if (!rewind_spill_file(output.get())) {
        errors.error(label + ": unable to rewind merge output");
        return {};
    }
    return output;
}

// Sign bit flipped: unsigned order is the signed order.
uint64_t unsigned_order(int64_t value) { return static_cast<uint64_t>(value) ^ (uint64_t{1} << 63); }

// Orders by `less`: (major, minor). Records of equal keys are equal records, so any
// sort gives this order: a few runs already in order are merged, others go
// a byte at a time, least significant first, skipping bytes all records
// share (positions are few bytes wide: few passes, no comparison to guess).
template <bool along_y, typename Less>
void radix_sort_origins(std::vector<OriginRecord>& records, const Less& less) {
    const size_t n = records.size();
    // The leading key has to be the one that `less` compares first, x with `along_y` and y
    // without, or chunks sorted by bytes would not fit the merges that follow.
    auto major = [](const OriginRecord& r) { return unsigned_order(along_y ? r.x : r.y); };
    auto minor = [](const OriginRecord& r) { return unsigned_order(along_y ? r.y : r.x); };
    // A few dozen records are not worth the counts.
    if (n < 64) {
        std::sort(records.begin(), records.end(), less);
        return;
    }
    // A few runs in order (lattices written one after another) are merged.
    constexpr size_t most_runs = 16;
    // Start indexes of the ascending runs. The scan gives up at the 17th, one more than is merged,
    // so a chunk without order leaves it early.
    std::vector<size_t> bounds{0};
    for (size_t k = 1; k < n && bounds.size() <= most_runs; ++k)
        if (less(records[k], records[k - 1])) bounds.push_back(k);
    if (bounds.size() == 1) return;
    std::vector<OriginRecord> scratch(n);
    if (bounds.size() <= most_runs) {
        // The end of the last run is added as a bound, so k runs have k + 1 bounds and two bounds
        // mean that one run is left.
        bounds.push_back(n);
        while (bounds.size() > 2) {
            std::vector<size_t> merged{0};
            for (size_t r = 0; r + 1 < bounds.size(); r += 2) {
                // A last run without a partner gets an empty second range and is copied, since the
                // swap below would lose it otherwise. Bounds {0, 30, 50, 90} merge 0-30 with
                // 30-50, copy 50-90 and become {0, 50, 90}.
                const size_t end = r + 2 < bounds.size() ? bounds[r + 2] : bounds[r + 1];
                std::merge(records.begin() + bounds[r], records.begin() + bounds[r + 1],
                           records.begin() + bounds[r + 1], records.begin() + end, scratch.begin() + bounds[r], less);
                merged.push_back(end);
            }
            records.swap(scratch);
            bounds.swap(merged);
        }
        return;
    }
    // One table per key byte, 0 to 7 for the minor key and 8 to 15 for the major one. Moving
    // records does not change the counts, so a single pass serves all digits.
    std::vector<std::array<size_t, 256>> counts(16);
    for (const OriginRecord& r : records) {
        const uint64_t low = minor(r), high = major(r);
        for (int d = 0; d < 8; ++d) {
            ++counts[d][(low >> (8 * d)) & 0xFF];
            ++counts[8 + d][(high >> (8 * d)) & 0xFF];
        }
    }
    for (int digit = 0; digit < 16; ++digit) {
        const bool high = digit >= 8;
        const int shift = 8 * (digit % 8);
        auto byte = [&](const OriginRecord& r) { return ((high ? major(r) : minor(r)) >> shift) & 0xFF; };
        std::array<size_t, 256>& next = counts[digit];
        if (next[byte(records[0])] == n) continue;
        size_t start = 0;
        // Turns the counts into start positions: 2, 0, 3 become 0, 2, 2.
        for (size_t& count : next) start += std::exchange(count, start);
        // Records with the same byte keep their present order. The passes over higher bytes rely
        // on this to preserve what the lower bytes have sorted.
        for (const OriginRecord& r : records) scratch[next[byte(r)]++] = r;
        records.swap(scratch);
    }
}

// `count` decides how much is read: a shorter input is an error and records past it are ignored.
// `chunk_records` must be above 0, as an empty chunk would not bring `remaining` down.
template <typename Record, typename Less, typename SortChunk>
SpillFile sort_records(std::FILE* input, uint64_t count, const std::string& label, const Less& less,
                       const SortChunk& sort_chunk, const std::string& temp_dir, ErrorHandler& errors,
                       uint64_t chunk_records) {
    if (!rewind_spill_file(input)) {
        errors.error(label + ": unable to rewind input");
        return {};
    }
    // levels[i] holds a run standing for 2^i chunks; all close on any exit.
    std::array<SpillFile, 64> levels;
    for (uint64_t remaining = count; remaining > 0;) {
        const size_t c = static_cast<size_t>(std::min<uint64_t>(remaining, chunk_records));
        std::vector<Record> buffer(c);
        if (std::fread(buffer.data(), sizeof(Record), c, input) != c) {
            errors.error(label + ": unable to read sort input");
            return {};
        }
        sort_chunk(buffer);
        SpillFile run = make_spill_file(temp_dir);
        if (!run || std::fwrite(buffer.data(), sizeof(Record), c, run.get()) != c || !rewind_spill_file(run.get())) {
            errors.error(label + ": unable to create sorted run");
            return {};
        }
        // Swapping with an empty vector gives the chunk's memory back before the merges allocate
        // their buffers; clearing it would keep the capacity.
        std::vector<Record>().swap(buffer);
        size_t level = 0;
        // Works like adding 1 to a binary number. After three chunks levels 0 and 1 are taken; the
        // fourth merges with level 0, then with level 1, and the result is stored in level 2.
        for (; level < levels.size() && levels[level]; ++level) {
            SpillFile merged = merge_runs<Record>(levels[level].get(), run.get(), less, errors, label, temp_dir);
            levels[level].reset();
            run.reset();
            if (!merged) return {};
            run = std::move(merged);
        }
        if (level == levels.size()) {
            errors.error(label + ": sort input exceeds supported record count");
            return {};
        }
        levels[level] = std::move(run);
        remaining -= c;
    }
    SpillFile result;
    // Goes from the runs of few chunks to those of many, so short runs are merged first and the
    // longest one is rewritten at most once more.
    for (SpillFile& level : levels) {
        if (!level) continue;
        if (!result) {
            result = std::move(level);
            continue;
        }
        SpillFile merged = merge_runs<Record>(result.get(), level.get(), less, errors, label, temp_dir);
        result.reset();
        level.reset();
        if (!merged) return {};
        result = std::move(merged);
    }
    // With a count of 0 no level was filled. The caller still gets a file, because an empty handle
    // means failure.
    if (!result) {
        result = make_spill_file(temp_dir);
        if (!result) errors.error(label + ": unable to create empty sort output");
    }
    return result;
}

}  // namespace

SpillFile sort_spill_records(std::FILE* input, uint64_t count, const std::vector<uint64_t>& representatives,
                             const std::string& temp_dir, ErrorHandler& errors, uint64_t chunk) {
    // A group beyond the table stands for itself: with representatives {0, 0, 2}, group 1 sorts as
    // 0 and group 5 as 5. The records keep their own group number.
    auto group = [&](const SpillRecord& r) {
        return representatives.empty() || r.group >= representatives.size() ? r.group : representatives[r.group];
    };
    // Records of different groups with one representative and the same position compare equal, so
    // their order among themselves is not fixed.
    auto less = [&](const SpillRecord& p, const SpillRecord& q) {
        const uint64_t gp = group(p), gq = group(q);
        if (gp != gq) return gp < gq;
        if (p.y != q.y) return p.y < q.y;
        return p.x < q.x;
    };
    return sort_records<SpillRecord>(
        input, count, "compact spill sort", less,
        [&](std::vector<SpillRecord>& records) { std::sort(records.begin(), records.end(), less); }, temp_dir, errors,
        chunk);
}

SpillFile sort_origin_records(std::FILE* input, uint64_t count, bool along_y, const std::string& label,
                              const std::string& temp_dir, ErrorHandler& errors, uint64_t chunk) {
    // Used for the merges and for small or nearly sorted chunks, while other chunks are sorted by
    // key bytes, so both must describe the same order.
    auto less = [along_y](const OriginRecord& p, const OriginRecord& q) {
        if (along_y) return p.x != q.x ? p.x < q.x : p.y < q.y;
        return p.y != q.y ? p.y < q.y : p.x < q.x;
    };
    return sort_records<OriginRecord>(
        input, count, label, less,
        [&](std::vector<OriginRecord>& records) {
            along_y ? radix_sort_origins<true>(records, less) : radix_sort_origins<false>(records, less);
        },
        temp_dir, errors, chunk);
}

SpillFile sort_row_run_records(std::FILE* input, uint64_t count, const std::string& temp_dir, ErrorHandler& errors,
                               uint64_t chunk) {
    // The line comes last, so runs that agree in start, count and step end up next to each other,
    // ordered by line.
    auto less = [](const RowRunRecord& p, const RowRunRecord& q) {
        if (p.start != q.start) return p.start < q.start;
        if (p.count != q.count) return p.count < q.count;
        if (p.step != q.step) return p.step < q.step;
        return p.line < q.line;
    };
    return sort_records<RowRunRecord>(
        input, count, "compact row-run sort", less,
        [&](std::vector<RowRunRecord>& records) { std::sort(records.begin(), records.end(), less); }, temp_dir, errors,
        chunk);
}

}  // namespace zelk::layout
