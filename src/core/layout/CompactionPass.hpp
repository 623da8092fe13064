#pragma once
// Lattice search on origins held in spill files, one axis at a time.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "layout/LayoutImportRecords.hpp"
#include "layout/SpillFiles.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk::layout {

// Receives each lattice found in a group; false aborts the compaction.
using LatticeSink = std::function<bool(const Lattice&)>;

// Hands the stack of `rows` equal runs, the first being `run` and the others
// `pitch` apart across the run axis, to the sink as a lattice when it has at
// least 4 instances and its span fits, and writes the position of every
// instance it covers to `coverage` (counted in `covered`). `along_y` makes
// the run axis y instead of x.
bool write_lattice_origins(const RowRunRecord& run, uint64_t rows, int64_t pitch, bool along_y,
                           const LatticeSink& sink, std::FILE* coverage, uint64_t& covered, ErrorHandler& errors);

// One pass over the `count` origins of `input`: runs of constant step along
// the run axis (x, or y with `along_y`), stacked into lattices for the sink;
// the origins no lattice covers go to `leftovers` (rewound, `leftover_count`
// records). The input stays with the caller; `input_sorted` says it is
// already ordered across, then along the run axis.
bool compact_origin_pass(std::FILE* input, uint64_t count, bool along_y, bool input_sorted, const LatticeSink& sink,
                         SpillFile& leftovers, uint64_t& leftover_count, ErrorHandler& errors,
                         const std::string& temp_dir);

}  // namespace zelk::layout
