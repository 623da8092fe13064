#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zelk {

// The records of an older design file met so far, by offset: each with its
// decoded object (shared by every later request), its older kind code and
// its table flag. Entries lie in one array in the order first asked for,
// found through an open-addressing index of their positions, so that a file
// of millions of small records costs no allocation per record. Inserting may
// move the entries: callers keep a position, not a reference, across a call
// that can insert (a nested record decode).
class Qlf6ObjectCache {
public:
    struct Entry {
        std::shared_ptr<void> object;  // empty until decoded
        uint8_t kind = 0;
        bool explicit_entry = false;
        bool loading = false;  // its record is being decoded further up
    };
    static constexpr size_t npos = static_cast<size_t>(-1);
    // Positions are kept in 32 bits.
    static constexpr size_t max_size = 0xFFFFFFFEu;

    // The position of the offset's entry, adding an empty one (kind 0) when
    // there is none; npos when the cache holds max_size entries already.
    size_t position(uint64_t offset);
    // The offset's position, or npos.
    size_t find(uint64_t offset) const;
    // Adds `entry` unless the offset has one already (which then stays).
    void try_emplace(uint64_t offset, Entry entry);

    Entry& entry(size_t position) { return entries_[position].second; }
    const Entry& entry(size_t position) const { return entries_[position].second; }
    // std::out_of_range for an offset not met.
    const Entry& at(uint64_t offset) const;

    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept;

private:
    size_t slot_of(uint64_t offset) const noexcept;
    void grow(size_t count);

    std::vector<std::pair<uint64_t, Entry>> entries_;
    // Position + 1 of an entry, 0 for a free slot; a power of two long, at
    // most half full.
    std::vector<uint32_t> slots_;
    unsigned shift_ = 64;
};

}  // namespace zelk
