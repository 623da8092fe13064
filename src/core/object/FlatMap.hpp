#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelk {

// Map for the walks over a hierarchy that note something per component or
// placement. Open addressing with linear probing in one array, whose first
// slots live inside the map: most hierarchies hold a handful of components,
// and a node-based map allocates for every entry. The value-initialised key
// marks an empty slot and is never a key itself (keys hold object
// addresses). Entries are never removed. A value pointer or reference stays
// valid until the next insertion of a new key.
template <typename Key, typename Value, size_t inline_slots = 16, typename Hash = std::hash<Key>>
class FlatMap {
    static_assert(inline_slots >= 2 && (inline_slots & (inline_slots - 1)) == 0, "a power of two");

public:
    FlatMap() = default;
    // The slots may live inside the map: it stays where it was made.
    FlatMap(const FlatMap&) = delete;
    FlatMap& operator=(const FlatMap&) = delete;

    size_t size() const noexcept { return size_; }

    Value* find(const Key& key) noexcept {
        for (size_t i = home(key, mask_);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == Key{}) return nullptr;
        }
    }
    const Value* find(const Key& key) const noexcept { return const_cast<FlatMap*>(this)->find(key); }

    // std::out_of_range for a missing key.
    const Value& at(const Key& key) const {
        const Value* found = find(key);
        if (!found) throw std::out_of_range("FlatMap::at");
        return *found;
    }

    // The value of `key`, made (value-initialised) when missing; whether it
    // was made.
    std::pair<Value*, bool> try_emplace(const Key& key) {
        if (Value* found = find(key)) return {found, false};
        // At most half full, so every probe meets an empty slot soon.
        if (2 * (size_ + 1) > mask_ + 1) grow();
        size_t i = home(key, mask_);
        while (!(slots_[i].key == Key{})) i = (i + 1) & mask_;
        slots_[i].key = key;
        ++size_;
        return {&slots_[i].value, true};
    }

    Value& operator[](const Key& key) { return *try_emplace(key).first; }

    // f(key, value) for every entry, in no particular order.
    template <typename F>
    void for_each(F f) const {
        for (size_t i = 0; i <= mask_; ++i)
            if (!(slots_[i].key == Key{})) f(slots_[i].key, slots_[i].value);
    }

private:
    struct Slot {
        Key key{};
        Value value{};
    };

    static size_t home(const Key& key, size_t mask) noexcept {
        // Fibonacci hashing spreads hashes of addresses, whose low bits are
        // alignment, over the table.
        const auto bits = static_cast<uint64_t>(Hash{}(key));
        return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }

    void grow() {
        std::vector<Slot> larger((mask_ + 1) * 2);
        const size_t larger_mask = larger.size() - 1;
        for (size_t i = 0; i <= mask_; ++i) {
            if (slots_[i].key == Key{}) continue;
            size_t j = home(slots_[i].key, larger_mask);
            while (!(larger[j].key == Key{})) j = (j + 1) & larger_mask;
            larger[j].key = slots_[i].key;
            larger[j].value = std::move(slots_[i].value);
        }
        heap_ = std::move(larger);
        slots_ = heap_.data();
        mask_ = larger_mask;
    }

    std::array<Slot, inline_slots> inline_{};
    std::vector<Slot> heap_;
    Slot* slots_ = inline_.data();
    size_t mask_ = inline_slots - 1;
    size_t size_ = 0;
};

// Keyed by the address of an object of type T.
template <typename T, typename Value, size_t inline_slots = 16>
using AddressMap = FlatMap<const T*, Value, inline_slots>;

}  // namespace zelk
