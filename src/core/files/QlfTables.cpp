#include "files/QlfTables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace zelk {

namespace {

uint64_t load_be64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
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

// Sorts records packed as offset << 8 | type by offset, stably, and returns
// where the sorted run lies: `keys` or `scratch`. Large listings go by radix,
// in digits of up to 11 bits (whose counts stay in the first-level cache), as
// many as the largest offset has: three for files below 8 GiB.
const uint64_t* sort_listing(std::vector<uint64_t>& keys, std::unique_ptr<uint64_t[]>& scratch) {
    const size_t count = keys.size();
    if (count < 4096) {
        std::stable_sort(keys.begin(), keys.end(), [](uint64_t a, uint64_t b) { return (a >> 8) < (b >> 8); });
        return keys.data();
    }
    uint64_t largest = 0;
    for (uint64_t key : keys) largest = std::max(largest, key);
    const int bits = std::bit_width(largest >> 8);
    if (bits == 0) return keys.data();
    const int passes = (bits + 10) / 11;
    const int digit = (bits + passes - 1) / passes;
    const uint64_t mask = (uint64_t{1} << digit) - 1;
    scratch = std::make_unique_for_overwrite<uint64_t[]>(count);
    std::vector<size_t> next(size_t{1} << digit);
    uint64_t* from = keys.data();
    uint64_t* to = scratch.get();
    for (int shift = 8; shift < 8 + bits; shift += digit) {
        std::fill(next.begin(), next.end(), 0);
        for (size_t i = 0; i < count; ++i) ++next[(from[i] >> shift) & mask];
        size_t start = 0;
        for (size_t& n : next) start += std::exchange(n, start);
        for (size_t i = 0; i < count; ++i) to[next[(from[i] >> shift) & mask]++] = from[i];
        std::swap(from, to);
    }
    return from;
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
    if (2 * (entries_.size() + 1) > index_.size()) grow(index_.size() * 2);
    const size_t slot = slot_of(id);
    if (index_[slot] != 0) {
        const size_t position = position_at(slot);
        value_type& existing = entries_[position];
        if (existing.second.type != 0) return {position, false};
        existing.second = entry;
        ++live_;
        ++first_bytes_[id[0]];
        return {position, true};
    }
    if (entries_.size() >= std::numeric_limits<uint32_t>::max())
        throw std::length_error("Too many objects for one qlf stream.");
    entries_.emplace_back(id, entry);
    index_[slot] = slot_value(id, entries_.size() - 1);
    ++live_;
    ++first_bytes_[id[0]];
    return {entries_.size() - 1, true};
}

void QlfIdentifierTable::remove(size_t position) {
    value_type& entry = entries_[position];
    if (entry.second.type == 0) return;
    entry.second = QlfObjectEntry{};
    --live_;
    --first_bytes_[entry.first[0]];
}

void QlfIdentifierTable::reserve(size_t more) {
    const size_t wanted = entries_.size() + more;
    // A power of two, as step-by-step growth would leave it: the few objects
    // stored after a component's parts (its configuration at close) then fit
    // without moving every entry; and doubled at least, so that many small
    // reservations stay linear.
    if (wanted > entries_.capacity()) entries_.reserve(std::max(std::bit_ceil(wanted), 2 * entries_.capacity()));
    if (2 * wanted > index_.size()) grow(std::bit_ceil(2 * wanted));
}

void QlfIdentifierTable::grow(size_t slots) {
    std::vector<uint64_t, LargePageAllocator<uint64_t>> larger(std::max<size_t>(64, slots), 0);
    index_.swap(larger);
    const size_t mask = index_.size() - 1;
    for (size_t position = 0; position < entries_.size(); ++position) {
        size_t slot = identifier_hash(entries_[position].first) & mask;
        while (index_[slot] != 0) slot = (slot + 1) & mask;
        index_[slot] = slot_value(entries_[position].first, position);
    }
}

namespace {

// An entry with its identifier as two big-endian halves, which compare like
// the bytes compared as unsigned; no initialisers, so that the arrays below
// are not written before they are filled.
struct KeyedEntry {
    uint64_t high, low, offset;
    uint8_t type;
};

// An entry keyed by the first half of its identifier only, with offset << 8 |
// type: half the bytes to move, and enough for random identifiers, whose
// first halves all differ.
struct HalfKeyedEntry {
    uint64_t high, packed;
};

// Sorts a part whose first bytes are equal, its entries given by `entry`,
// by the second byte into `scratch` (a pass that stays in the caches), then
// each run of one second byte.
template <typename Keyed, typename Entry, typename Less>
void sort_part(Entry entry, size_t size, Keyed* scratch, Less less) {
    size_t inner[257] = {};
    for (size_t i = 0; i < size; ++i) ++inner[((entry(i).high >> 48) & 0xFF) + 1];
    for (size_t c = 1; c < 257; ++c) inner[c] += inner[c - 1];
    size_t next[256];
    std::copy(inner, inner + 256, next);
    for (size_t i = 0; i < size; ++i) {
        const Keyed keyed = entry(i);
        scratch[next[(keyed.high >> 48) & 0xFF]++] = keyed;
    }
    // Runs are short (random identifiers leave a few entries per run): an
    // insertion sort without the set-up of a general sort.
    for (size_t c = 0; c < 256; ++c) {
        Keyed* const first = scratch + inner[c];
        Keyed* const last = scratch + inner[c + 1];
        if (last - first > 32) {
            std::sort(first, last, less);
            continue;
        }
        for (Keyed* i = first + 1; i < last; ++i) {
            const Keyed value = *i;
            Keyed* j = i;
            for (; j > first && less(value, j[-1]); --j) *j = j[-1];
            *j = value;
        }
    }
}

}  // namespace

bool QlfIdentifierTable::take_sorted_by_halves(CallRef<void(size_t)> counted,
                                               CallRef<void(const QlfObjectEntry*, size_t)> visit) {
    size_t outer[257];
    outer[0] = 0;
    for (size_t b = 0; b < 256; ++b) outer[b + 1] = outer[b] + first_bytes_[b];
    const size_t count = outer[256];
    // The index is not needed any more: its slots, at least two per entry,
    // take the entries to sort as pairs of words (first half, offset << 8 |
    // type), and then the sorted offsets and types at the front, over parts
    // already sorted and the one in the scratch.
    if (index_.size() < 2 * count) return false;
    uint64_t* const keyed = index_.data();
    uint64_t offsets = 0;
    bool complete = true;
    {
        size_t next[256];
        std::copy(outer, outer + 256, next);
        for (const value_type& entry : entries_) {
            if (entry.second.type == 0) continue;
            if (entry.second.offset == 0) {
                // Left by a write that did not finish: the parts would have holes.
                complete = false;
                break;
            }
            offsets |= entry.second.offset;
            uint64_t* const place = keyed + 2 * next[entry.first[0]]++;
            place[0] = load_be64(entry.first.data());
            place[1] = entry.second.offset << 8 | entry.second.type;
        }
    }
    if (!complete || offsets >> 56) return false;
    size_t largest = 0;
    for (size_t b = 0; b < 256; ++b) largest = std::max(largest, outer[b + 1] - outer[b]);
    auto scratch = std::make_unique_for_overwrite<HalfKeyedEntry[]>(largest);
    auto less = [](const HalfKeyedEntry& a, const HalfKeyedEntry& b) { return a.high < b.high; };
    // Sorted whole before anything is handed on, so that two equal halves
    // can still send the table to the sort by whole identifiers.
    for (size_t b = 0; b < 256; ++b) {
        const size_t size = outer[b + 1] - outer[b];
        const uint64_t* const part = keyed + 2 * outer[b];
        sort_part([&](size_t i) { return HalfKeyedEntry{part[2 * i], part[2 * i + 1]}; }, size, scratch.get(), less);
        for (size_t i = 1; i < size; ++i)
            if (scratch[i].high == scratch[i - 1].high) return false;
        for (size_t i = 0; i < size; ++i) keyed[outer[b] + i] = scratch[i].packed;
    }
    scratch.reset();
    // The entries go; the sorted words stay in the index's block until
    // they are handed on.
    decltype(entries_)().swap(entries_);
    counted(count);
    constexpr size_t chunk = 4096;
    std::vector<QlfObjectEntry> run(std::min(count, chunk));
    for (size_t start = 0; start < count; start += chunk) {
        const size_t size = std::min(chunk, count - start);
        for (size_t i = 0; i < size; ++i) {
            const uint64_t packed = keyed[start + i];
            run[i] = {packed >> 8, static_cast<uint8_t>(packed & 0xFF)};
        }
        visit(run.data(), size);
    }
    clear();
    return true;
}

void QlfIdentifierTable::take_sorted(CallRef<void(size_t)> counted, CallRef<void(const QlfObjectEntry*, size_t)> visit) {
    using Keyed = KeyedEntry;
    auto less = [](const Keyed& a, const Keyed& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; };
    auto listed = [](const value_type& entry) { return entry.second.type != 0 && entry.second.offset != 0; };
    auto keyed = [](const value_type& entry) {
        return Keyed{load_be64(entry.first.data()), load_be64(entry.first.data() + 8), entry.second.offset,
                     entry.second.type};
    };

    if (live_ >= (size_t{1} << 16) && take_sorted_by_halves(counted, visit)) return;
    // The index is not needed any more.
    index_.clear();
    index_.shrink_to_fit();
    // Identifiers are mostly random: a counting pass by the first byte
    // straight from the entries (256 output streams, kind to the caches),
    // then one by the second byte within each part (which fits in them)
    // leave short runs, handed on from the cache as they are sorted.
    size_t outer[257] = {};
    for (const value_type& entry : entries_)
        if (listed(entry)) ++outer[entry.first[0] + 1];
    for (size_t b = 1; b < 257; ++b) outer[b] += outer[b - 1];
    const size_t count = outer[256];
    counted(count);
    if (count < (size_t{1} << 16)) {
        // Parts by the first byte, each sorted on its own: short sorts.
        auto sorted = std::make_unique_for_overwrite<Keyed[]>(count);
        {
            size_t next[256];
            std::copy(outer, outer + 256, next);
            for (const value_type& entry : entries_)
                if (listed(entry)) sorted[next[entry.first[0]]++] = keyed(entry);
        }
        clear();
        for (size_t b = 0; b < 256; ++b) std::sort(sorted.get() + outer[b], sorted.get() + outer[b + 1], less);
        std::vector<QlfObjectEntry> run(count);
        for (size_t i = 0; i < count; ++i) run[i] = {sorted[i].offset, sorted[i].type};
        visit(run.data(), count);
        return;
    }
    // Identifiers set by hand may share their first halves.
    auto bucketed = make_large_page_array<Keyed>(count);
    {
        size_t next[256];
        std::copy(outer, outer + 256, next);
        for (const value_type& entry : entries_)
            if (listed(entry)) bucketed[next[entry.first[0]]++] = keyed(entry);
    }
    clear();
    size_t largest = 0;
    for (size_t b = 0; b < 256; ++b) largest = std::max(largest, outer[b + 1] - outer[b]);
    auto scratch = std::make_unique_for_overwrite<Keyed[]>(largest);
    std::vector<QlfObjectEntry> run(largest);
    for (size_t b = 0; b < 256; ++b) {
        const size_t size = outer[b + 1] - outer[b];
        sort_part([part = bucketed.get() + outer[b]](size_t i) { return part[i]; }, size, scratch.get(), less);
        for (size_t i = 0; i < size; ++i) run[i] = {scratch[i].offset, scratch[i].type};
        if (size > 0) visit(run.data(), size);
    }
}

void QlfIdentifierTable::clear() noexcept {
    entries_.clear();
    entries_.shrink_to_fit();
    index_.clear();
    index_.shrink_to_fit();
    live_ = 0;
    first_bytes_.fill(0);
}

// ---------------------------------------------------------------------------
// QlfOffsetIndex

void QlfOffsetIndex::start_listing(size_t count) {
    clear();
    listing_.reserve(count);
}

void QlfOffsetIndex::finish_listing() {
    std::unique_ptr<uint64_t[]> scratch;
    const uint64_t* sorted = sort_listing(listing_, scratch);
    const size_t count = listing_.size();
    // Of a run of one offset, the last entry is the later listing.
    const auto kept = [&](size_t i) {
        return (sorted[i] >> 8) != 0 && (i + 1 == count || (sorted[i + 1] >> 8) != (sorted[i] >> 8));
    };
    entries_.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (kept(i)) entries_.push_back(Entry{nullptr, sorted[i] >> 8, sorted[i] & 0xFF});
    decltype(listing_)().swap(listing_);
    build_directory();

    std::stable_sort(wide_.begin(), wide_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t last = 0;
    for (size_t i = 0; i < wide_.size(); ++i) {
        if (i + 1 < wide_.size() && wide_[i + 1].first == wide_[i].first) continue;
        wide_[last++] = std::move(wide_[i]);
    }
    wide_.resize(last);
}

void QlfOffsetIndex::build_directory() {
    if (entries_.empty() || entries_.size() >= std::numeric_limits<uint32_t>::max()) return;
    // About one range per two entries.
    const uint64_t largest = entries_.back().offset;
    directory_shift_ = std::max(static_cast<int>(std::bit_width(largest)) -
                                    static_cast<int>(std::bit_width(entries_.size())) + 1,
                                0);
    directory_.resize(static_cast<size_t>(largest >> directory_shift_) + 2);
    size_t position = 0;
    for (size_t k = 0; k < directory_.size(); ++k) {
        while (position < entries_.size() && (entries_[position].offset >> directory_shift_) < k) ++position;
        directory_[k] = static_cast<uint32_t>(position);
    }
}

const QlfOffsetIndex::Entry* QlfOffsetIndex::find(uint64_t offset) const {
    if (offset >= wide_offset) {
        auto found = std::lower_bound(wide_.begin(), wide_.end(), offset,
                                      [](const auto& entry, uint64_t value) { return entry.first < value; });
        return found != wide_.end() && found->first == offset ? &found->second : nullptr;
    }
    const size_t count = entries_.size();
    for (size_t i = hint_; i < count && i < hint_ + 2; ++i) {
        if (entries_[i].offset == offset) {
            hint_ = i + 1;
            return &entries_[i];
        }
    }
    auto first = entries_.begin(), last = entries_.end();
    if (!directory_.empty()) {
        const uint64_t k = offset >> directory_shift_;
        if (k + 1 >= directory_.size()) return nullptr;
        first = entries_.begin() + directory_[k];
        last = entries_.begin() + directory_[k + 1];
    }
    auto found = std::lower_bound(first, last, offset,
                                  [](const Entry& entry, uint64_t value) { return entry.offset < value; });
    if (found == last || found->offset != offset) return nullptr;
    hint_ = static_cast<size_t>(found - entries_.begin()) + 1;
    return &*found;
}

void QlfOffsetIndex::clear() noexcept {
    decltype(entries_)().swap(entries_);
    decltype(wide_)().swap(wide_);
    decltype(listing_)().swap(listing_);
    decltype(directory_)().swap(directory_);
    directory_shift_ = 0;
    hint_ = 0;
}

}  // namespace zelk
