#pragma once
#include <cstdint>
#include <filesystem>
#include <unordered_set>

#include "geometry/Layer.hpp"
#include "object/Settings.hpp"

namespace zelk {
class InterruptCheck;
}

namespace zelk::layout {

// Counts what the element repetitions of a layout file expand to on the kept
// layers (`layers` empty: all), as a read without compaction counts them
// toward its expansion limit (each repetition at most `limit`), keeping
// nothing of the file. Stops as soon as the count reaches `limit` and sets
// `reached`. False when the file was neither read to its end nor the limit
// reached: the count then decides nothing.
// `interrupt` as read_layout takes it.
bool count_repetition_expansions(const std::filesystem::path& path, const std::unordered_set<Layer>& layers,
                                 uint64_t limit, const Settings& settings, bool& reached,
                                 InterruptCheck* interrupt = nullptr);

}  // namespace zelk::layout
