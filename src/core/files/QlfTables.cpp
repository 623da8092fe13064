#include "files/QlfTables.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zelk {

namespace {

uint64_t load_be64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

bool same_identifier(const Uuid& a, const Uuid& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + 8, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + 8, 8);
    return a0 == b0 && a1 == b1;
}

// Identifiers are random, but one set by hand need not be: mix both halves.
size_t identifier_hash(const Uuid& id) {
    uint64_t h0 = 0, h1 = 0;
    std::memcpy(&h0, id.data(), 8);
    std::memcpy(&h1, id.data() + 8, 8);
    uint64_t h = h0 ^ (h1 * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<size_t>(h);
}

// Stable sort by offset for large tables: by 16-bit digits, as many as the
// largest offset has (two for files below 4 GiB).
void radix_sort_by_offset(std::vector<QlfObjectEntry>& listed) {
    uint64_t largest = 0;
    for (const auto& entry : listed) largest = std::max(largest, entry.offset);
    std::vector<QlfObjectEntry> scratch(listed.size());
    for (int shift = 0; shift < 64 && (largest >> shift) != 0; shift += 16) {
        std::vector<size_t> next(65536, 0);
        for (const auto& entry : listed) ++next[(entry.offset >> shift) & 0xFFFF];
        size_t start = 0;
        for (auto& count : next) start += std::exchange(count, start);
        for (const auto& entry : listed) scratch[next[(entry.offset >> shift) & 0xFFFF]++] = entry;
        listed.swap(scratch);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// QlfIdentifierTable

size_t QlfIdentifierTable::slot_of(const Uuid& id) const {
    const size_t mask = index_.size() - 1;
    const size_t hash = identifier_hash(id);
    const uint64_t tag = static_cast<uint64_t>(hash >> 32) << 32;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint64_t value = index_[slot];
        if (value == 0) return slot;
        // The entry itself is looked at only when the hash's tag matches.
        if ((value & ~uint64_t{0xFFFFFFFF}) == tag &&
            same_identifier(entries_[(value & 0xFFFFFFFF) - 1].first, id))
            return slot;
    }
}

void QlfIdentifierTable::prefetch(const Uuid& id) const noexcept {
    if (!index_.empty()) __builtin_prefetch(&index_[identifier_hash(id) & (index_.size() - 1)]);
}

size_t QlfIdentifierTable::position_at(size_t slot) const {
    const uint64_t value = index_[slot];
    return value == 0 ? entries_.size() : static_cast<size_t>(value & 0xFFFFFFFF) - 1;
}

uint64_t QlfIdentifierTable::slot_value(const Uuid& id, size_t position) {
    return static_cast<uint64_t>(identifier_hash(id) >> 32) << 32 | static_cast<uint64_t>(position + 1);
}

QlfIdentifierTable::iterator QlfIdentifierTable::find(const Uuid& id) {
    if (index_.empty()) return entries_.end();
    const size_t position = position_at(slot_of(id));
    if (position == entries_.size() || entries_[position].second.type == 0) return entries_.end();
    return entries_.begin() + static_cast<std::ptrdiff_t>(position);
}

QlfIdentifierTable::const_iterator QlfIdentifierTable::find(const Uuid& id) const {
    return const_cast<QlfIdentifierTable*>(this)->find(id);
}

const QlfObjectEntry& QlfIdentifierTable::at(const Uuid& id) const {
    auto found = find(id);
    if (found == end()) throw std::out_of_range("QlfIdentifierTable::at");
    return found->second;
}

std::pair<size_t, bool> QlfIdentifierTable::enter(const Uuid& id, const QlfObjectEntry& entry) {
    // At most half full, so a probe soon meets a free slot.
    if (2 * (entries_.size() + 1) > index_.size()) grow();
    const size_t slot = slot_of(id);
    if (index_[slot] != 0) {
        const size_t position = position_at(slot);
        value_type& existing = entries_[position];
        if (existing.second.type != 0) return {position, false};
        existing.second = entry;
        ++live_;
        return {position, true};
    }
    if (entries_.size() >= std::numeric_limits<uint32_t>::max())
        throw std::length_error("Too many objects for one qlf stream.");
    entries_.emplace_back(id, entry);
    index_[slot] = slot_value(id, entries_.size() - 1);
    ++live_;
    return {entries_.size() - 1, true};
}

void QlfIdentifierTable::remove(size_t position) {
    value_type& entry = entries_[position];
    if (entry.second.type == 0) return;
    entry.second = QlfObjectEntry{};
    --live_;
}

void QlfIdentifierTable::grow() {
    std::vector<uint64_t> larger(std::max<size_t>(64, index_.size() * 2), 0);
    index_.swap(larger);
    const size_t mask = index_.size() - 1;
    for (size_t position = 0; position < entries_.size(); ++position) {
        size_t slot = identifier_hash(entries_[position].first) & mask;
        while (index_[slot] != 0) slot = (slot + 1) & mask;
        index_[slot] = slot_value(entries_[position].first, position);
    }
}

std::vector<QlfIdentifierTable::value_type> QlfIdentifierTable::take_sorted() {
    std::vector<value_type> sorted = std::move(entries_);
    clear();
    std::erase_if(sorted, [](const value_type& entry) { return entry.second.type == 0 || entry.second.offset == 0; });
    // Big-endian halves compare like the bytes compared as unsigned.
    auto less = [](const value_type& a, const value_type& b) {
        const uint64_t a0 = load_be64(a.first.data()), b0 = load_be64(b.first.data());
        if (a0 != b0) return a0 < b0;
        return load_be64(a.first.data() + 8) < load_be64(b.first.data() + 8);
    };
    if (sorted.size() < (size_t{1} << 16)) {
        std::sort(sorted.begin(), sorted.end(), less);
        return sorted;
    }
    // Identifiers are mostly random: counting passes by the first byte over
    // the whole table (256 output streams, kind to the caches), then by the
    // second byte within each part (which fits in them) leave short runs.
    auto by_byte = [](const value_type* from, value_type* to, size_t count, size_t byte, size_t* starts) {
        std::fill(starts, starts + 257, 0);
        for (size_t i = 0; i < count; ++i) ++starts[from[i].first[byte] + 1];
        for (size_t i = 1; i < 257; ++i) starts[i] += starts[i - 1];
        size_t next[256];
        std::copy(starts, starts + 256, next);
        for (size_t i = 0; i < count; ++i) to[next[from[i].first[byte]]++] = from[i];
    };
    std::vector<value_type> bucketed(sorted.size());
    size_t outer[257];
    by_byte(sorted.data(), bucketed.data(), sorted.size(), 0, outer);
    for (size_t b = 0; b < 256; ++b) {
        value_type* part = bucketed.data() + outer[b];
        const size_t count = outer[b + 1] - outer[b];
        if (count <= 64) {
            std::sort(part, part + count, less);
            continue;
        }
        size_t inner[257];
        value_type* scratch = sorted.data() + outer[b];  // the same room, no longer needed
        by_byte(part, scratch, count, 1, inner);
        for (size_t c = 0; c < 256; ++c) std::sort(scratch + inner[c], scratch + inner[c + 1], less);
        std::copy(scratch, scratch + count, part);
    }
    return bucketed;
}

void QlfIdentifierTable::clear() noexcept {
    entries_.clear();
    entries_.shrink_to_fit();
    index_.clear();
    index_.shrink_to_fit();
    live_ = 0;
}

// ---------------------------------------------------------------------------
// QlfOffsetIndex

void QlfOffsetIndex::assign(std::vector<QlfObjectEntry> listed) {
    clear();
    // Stable, so that of an offset listed twice the later entry is last of
    // its run.
    if (listed.size() < 4096) {
        std::stable_sort(listed.begin(), listed.end(),
                         [](const QlfObjectEntry& a, const QlfObjectEntry& b) { return a.offset < b.offset; });
    } else {
        radix_sort_by_offset(listed);
    }

    size_t distinct = 0;
    for (size_t i = 0; i < listed.size(); ++i)
        if (listed[i].offset != 0 && (i + 1 == listed.size() || listed[i + 1].offset != listed[i].offset)) ++distinct;
    entries_.reserve(distinct);
    for (size_t i = 0; i < listed.size(); ++i)
        if (listed[i].offset != 0 && (i + 1 == listed.size() || listed[i + 1].offset != listed[i].offset))
            entries_.emplace_back(listed[i].offset, Entry{nullptr, listed[i].type});
}

size_t QlfOffsetIndex::position_of(uint64_t offset) const {
    const size_t count = entries_.size();
    for (size_t i = hint_; i < count && i < hint_ + 2; ++i) {
        if (entries_[i].first == offset) {
            hint_ = i + 1;
            return i;
        }
    }
    auto found = std::lower_bound(entries_.begin(), entries_.end(), offset,
                                  [](const value_type& entry, uint64_t value) { return entry.first < value; });
    if (found == entries_.end() || found->first != offset) return count;
    hint_ = static_cast<size_t>(found - entries_.begin()) + 1;
    return hint_ - 1;
}

const QlfOffsetIndex::Entry& QlfOffsetIndex::at(uint64_t offset) const {
    auto found = find(offset);
    if (found == end()) throw std::out_of_range("QlfOffsetIndex::at");
    return found->second;
}

void QlfOffsetIndex::clear() noexcept {
    entries_.clear();
    entries_.shrink_to_fit();
    hint_ = 0;
}

}  // namespace zelk
