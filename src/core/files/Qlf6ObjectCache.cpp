/*
 * Maps record offsets to positions in an append-only array through a hash index with linear
 * probing. Insertion walks from the offset's hashed slot to the first free one, and lookup follows
 * the same path. Growth rebuilds the index from the array, so positions stay valid, and since
 * single entries are not removed, probing needs no marks for deleted slots. The free slots kept in
 * the index are what ends a probe for an unknown offset.
 */
#include "files/Qlf6ObjectCache.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace zelk {

size_t Qlf6ObjectCache::slot_of(uint64_t offset) const noexcept {
    // Fibonacci hashing spreads the close, regular offsets of records.
    return static_cast<size_t>((offset * 0x9E3779B97F4A7C15ull) >> shift_);
}

void Qlf6ObjectCache::grow(size_t count) {
    // Nine entries ask for 18 slots, rounded up to 32; eight or fewer get the minimum of 16.
    const size_t wanted = std::bit_ceil(std::max<size_t>(16, 2 * count));
    if (wanted <= slots_.size()) return;
    slots_.assign(wanted, 0);
    // With 32 slots shift_ is 59, so slot_of keeps the top 5 bits and yields 0 to 31.
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(wanted));
    const size_t mask = wanted - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
        size_t slot = slot_of(entries_[i].first);
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<uint32_t>(i + 1);
    }
}

size_t Qlf6ObjectCache::find(uint64_t offset) const {
    // Has to come before slot_of: with no slots shift_ is 64, and shifting a 64-bit value that far
    // is undefined.
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t slot = slot_of(offset);; slot = (slot + 1) & mask) {
        const uint32_t held = slots_[slot];
        if (held == 0) return npos;
        if (entries_[held - 1].first == offset) return held - 1;
    }
}

size_t Qlf6ObjectCache::position(uint64_t offset) {
    if (2 * (entries_.size() + 1) > slots_.size()) {
        if (entries_.size() >= max_size) return find(offset);
        grow(entries_.size() + 1);
    }
    const size_t mask = slots_.size() - 1;
    size_t slot = slot_of(offset);
    for (; slots_[slot] != 0; slot = (slot + 1) & mask)
        if (entries_[slots_[slot] - 1].first == offset) return slots_[slot] - 1;
    entries_.emplace_back(offset, Entry{});
    // The entry is already in the array, so its size is the new position plus one, the form in
    // which slots hold it.
    slots_[slot] = static_cast<uint32_t>(entries_.size());
    return entries_.size() - 1;
}

void Qlf6ObjectCache::try_emplace(uint64_t offset, Entry entry) {
    const size_t before = entries_.size();
    const size_t at = position(offset);
    // position() appends only for an unknown offset, so a longer array means that the entry is new
    // and may be filled.
    if (at != npos && entries_.size() > before) entries_[at].second = std::move(entry);
}

const Qlf6ObjectCache::Entry& Qlf6ObjectCache::at(uint64_t offset) const {
    const size_t at = find(offset);
    if (at == npos) throw std::out_of_range("Qlf6ObjectCache::at");
    return entries_[at].second;
}

void Qlf6ObjectCache::clear() noexcept {
    entries_.clear();
    entries_.shrink_to_fit();
    slots_.clear();
    slots_.shrink_to_fit();
    shift_ = 64;
}

}  // namespace zelk
