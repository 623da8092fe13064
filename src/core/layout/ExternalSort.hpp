#pragma once
// Sorting of spill files larger than memory: sorted chunks written as runs,
// merged two at a time through a binary counter so that every record is
// rewritten about log2(chunks) times.
#include <cstdint>
#include <cstdio>
#include <vector>
#include <string>

#include "layout/SpillFiles.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk::layout {

// Records per chunk of each instance: 16 MiB (less than a record short of it
// for the 24-byte records).
inline constexpr uint64_t spill_sort_chunk = 699050;
inline constexpr uint64_t origin_sort_chunk = 1048576;
inline constexpr uint64_t row_run_sort_chunk = 524288;

// Each sort orders the `count` records of `input` (its position does not
// matter; the caller keeps it) into a new spill file, rewound. Messages start
// with the sort's label. On failure the result is empty, the error recorded,
// and no spill file of the sort is left behind. `chunk` is the number of
// records sorted in memory at a time.
// Spill records by representative group (the group itself when the table
// is empty), then y, then x.
SpillFile sort_spill_records(std::FILE* input, uint64_t count, const std::vector<uint64_t>& representatives,
                             const std::string& temp_dir, ErrorHandler& errors, uint64_t chunk = spill_sort_chunk);
// Across the axis, then along it: (y, x), or (x, y) with `along_y`.
SpillFile sort_origin_records(std::FILE* input, uint64_t count, bool along_y, const std::string& label,
                              const std::string& temp_dir, ErrorHandler& errors, uint64_t chunk = origin_sort_chunk);
SpillFile sort_row_run_records(std::FILE* input, uint64_t count, const std::string& temp_dir, ErrorHandler& errors,
                               uint64_t chunk = row_run_sort_chunk);

}  // namespace zelk::layout
