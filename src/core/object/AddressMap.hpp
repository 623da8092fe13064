#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zelk {

// Map from object addresses to values, for the walks over a hierarchy that
// note something per component. Open addressing with linear probing in one
// array, whose first slots live inside the map: most hierarchies hold a
// handful of components, and a node-based map allocates for every entry.
// Keys are never null and entries are never removed. A value pointer or
// reference stays valid until the next insertion of a new key.
template <typename Key, typename Value, size_t inline_slots = 16>
class AddressMap {
    static_assert(inline_slots >= 2 && (inline_slots & (inline_slots - 1)) == 0, "a power of two");

public:
    AddressMap() = default;
    // The slots may live inside the map: it stays where it was made.
    AddressMap(const AddressMap&) = delete;
    AddressMap& operator=(const AddressMap&) = delete;

    size_t size() const noexcept { return size_; }

    Value* find(const Key* key) noexcept {
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (!slots_[i].key) return nullptr;
        }
    }
    const Value* find(const Key* key) const noexcept { return const_cast<AddressMap*>(this)->find(key); }

    // The value of `key`, made (value-initialised) when missing; whether it
    // was made.
    std::pair<Value*, bool> try_emplace(const Key* key) {
        if (Value* found = find(key)) return {found, false};
        // At most half full, so every probe meets an empty slot soon.
        if (2 * (size_ + 1) > mask_ + 1) grow();
        size_t i = home(key);
        while (slots_[i].key) i = (i + 1) & mask_;
        slots_[i].key = key;
        ++size_;
        return {&slots_[i].value, true};
    }

    Value& operator[](const Key* key) { return *try_emplace(key).first; }

    // f(key, value) for every entry, in no particular order.
    template <typename F>
    void for_each(F f) const {
        for (size_t i = 0; i <= mask_; ++i)
            if (slots_[i].key) f(slots_[i].key, slots_[i].value);
    }

private:
    struct Slot {
        const Key* key = nullptr;
        Value value{};
    };

    size_t home(const Key* key) const noexcept {
        // Fibonacci hashing of the address: its low bits are alignment.
        const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
        return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    void grow() {
        std::vector<Slot> larger((mask_ + 1) * 2);
        const size_t larger_mask = larger.size() - 1;
        for (size_t i = 0; i <= mask_; ++i) {
            if (!slots_[i].key) continue;
            const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slots_[i].key));
            size_t j = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & larger_mask;
            while (larger[j].key) j = (j + 1) & larger_mask;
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

}  // namespace zelk
