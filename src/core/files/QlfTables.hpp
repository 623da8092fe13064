#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "object/BaseType.hpp"
#include "object/CallRef.hpp"
#include "object/LargePageAllocator.hpp"

namespace zelk {

// Where the record of one object lies in a design file, and its type id.
struct QlfObjectEntry {
    uint64_t offset = 0;
    uint8_t type = 0;
};

// The objects a writing stream has entered, keyed by identifier. Files hold
// up to millions of records, so the entries lie in one array in the order
// they were entered (walked at close, sorted by identifier there) and are
// found through an open-addressing index of their positions: no allocation
// per entry and one cache line per lookup. A removed entry (a record refused
// while written) is marked with type 0; lookups pass over it and entering its
// identifier again takes its place.
class QlfIdentifierTable {
public:
    using value_type = std::pair<Uuid, QlfObjectEntry>;
    using iterator = std::vector<value_type, LargePageAllocator<value_type>>::iterator;
    using const_iterator = std::vector<value_type, LargePageAllocator<value_type>>::const_iterator;

    iterator find(const Uuid& id);
    const_iterator find(const Uuid& id) const;
    size_t count(const Uuid& id) const { return find(id) != end() ? 1 : 0; }
    // std::out_of_range for an identifier not entered.
    const QlfObjectEntry& at(const Uuid& id) const;
    // Entries not removed.
    size_t size() const noexcept { return live_; }
    bool empty() const noexcept { return live_ == 0; }
    // Every entry in the order entered, removed ones (type 0) included.
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    // The position of the entry of `id`, entered as `entry` (whose type must
    // not be 0) when missing or removed, and whether it was entered.
    // Positions stay valid until clear(); iterators do not.
    std::pair<size_t, bool> enter(const Uuid& id, const QlfObjectEntry& entry);
    // Room for `more` entries beyond those entered, so that a writer that
    // knows how many objects it is about to store spares the table its
    // step-by-step growth (and the index its rehashing).
    void reserve(size_t more);
    value_type& at_position(size_t position) { return entries_[position]; }
    // Asks the processor for the index slot of `id` ahead of its lookup.
    void prefetch(const Uuid& id) const noexcept;
    void remove(size_t position);

    // The entries not removed, with an offset, in ascending order of their
    // identifier bytes compared as unsigned: their count goes to `counted`,
    // then they go to `visit` in runs that follow one another. The table is
    // empty afterwards.
    void take_sorted(CallRef<void(size_t)> counted, CallRef<void(const QlfObjectEntry*, size_t)> visit);
    void clear() noexcept;

private:
    // The slot that holds `id`, or the free slot where it would go.
    size_t slot_of(const Uuid& id) const;
    // The position a slot holds; entries_.size() for a free slot.
    size_t position_at(size_t slot) const;
    static uint64_t slot_value(const Uuid& id, size_t position);
    // take_sorted's sort of a large table by the first halves of the
    // identifiers, its parts by first byte laid out from the counts of the
    // entries not removed; false, with nothing handed on and the entries
    // kept, when an entry has no offset yet, two first halves are equal or
    // an offset needs more than 56 bits.
    bool take_sorted_by_halves(CallRef<void(size_t)> counted, CallRef<void(const QlfObjectEntry*, size_t)> visit);
    // An index of at least `slots` slots (a power of two), rebuilt.
    void grow(size_t slots);

    std::vector<value_type, LargePageAllocator<value_type>> entries_;
    // Per slot: the high half of the identifier's hash, then position + 1 of
    // its entry; 0 marks a free slot.
    std::vector<uint64_t, LargePageAllocator<uint64_t>> index_;
    size_t live_ = 0;
    // Entries not removed, by the first byte of their identifier: the
    // sort's parts, counted as they come rather than in a pass of its own.
    std::array<size_t, 256> first_bytes_{};
};

// The records a reading stream lists, by offset: one array sorted by offset,
// each entry holding the listed type and, once loaded, the object. Files list
// up to millions of records in identifier order, so the listing is packed
// into one word per record and sorted by radix, and an entry takes 24 bytes.
// Loads of a component's parts ask for ascending offsets (records lie
// children first), so a lookup tries the entries after the last one found
// before it searches; the search starts from a directory of the first entry
// per range of offsets, so that it looks at a few entries only. Entries are
// neither added nor removed while objects load, so a reference to one stays
// valid through nested loads.
class QlfOffsetIndex {
public:
    struct Entry {
        std::shared_ptr<BaseType> object;
        // Offsets this wide lie beyond any readable file; they go to a side
        // list, whose entries keep 0 here.
        uint64_t offset : 56 = 0;
        uint64_t type : 8 = 0;  // 0 while the record is being loaded
    };

    // Lists the records: `start_listing` with their number, `list` for each
    // in the file's order, then `finish_listing`. Of an offset listed twice
    // the later type byte holds; offset 0, which names no record, is left out.
    void start_listing(size_t count);
    void list(uint64_t offset, uint8_t type) {
        if (offset >= wide_offset)
            wide_.emplace_back(offset, Entry{nullptr, 0, type});
        else
            listing_.push_back(offset << 8 | type);
    }
    void finish_listing();

    // The entry of an offset; null when it is not listed.
    const Entry* find(uint64_t offset) const;
    Entry* find(uint64_t offset) { return const_cast<Entry*>(std::as_const(*this).find(offset)); }
    // Every entry with its offset, in ascending order of offset.
    template <typename Visit>
    void visit(Visit&& visit) const {
        for (const Entry& entry : entries_) visit(uint64_t{entry.offset}, entry);
        for (const auto& [offset, entry] : wide_) visit(offset, entry);
    }
    size_t size() const noexcept { return entries_.size() + wide_.size(); }
    bool empty() const noexcept { return size() == 0; }
    void clear() noexcept;

private:
    static constexpr uint64_t wide_offset = uint64_t{1} << 56;

    void build_directory();

    // While listing: offset << 8 | type per record.
    std::vector<uint64_t> listing_;
    std::vector<Entry> entries_;
    // Offsets of 2^56 and more, with their entries, sorted by offset.
    std::vector<std::pair<uint64_t, Entry>> wide_;
    // directory_[k]: position of the first entry whose offset >>
    // directory_shift_ is k or more (empty when positions do not fit 32 bits).
    std::vector<uint32_t> directory_;
    int directory_shift_ = 0;
    mutable size_t hint_ = 0;
};

}  // namespace zelk
