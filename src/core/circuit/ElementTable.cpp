// Open addressing with linear probing; erasure shifts the following run back
// so that no tombstones build up as joins remove elements.
#include "circuit/ElementTable.hpp"

#include <algorithm>
#include <bit>

namespace zelk {

void ElementTable::reserve(size_t count) {
    // At most half full, so that probe runs stay short.
    const size_t capacity = std::bit_ceil(std::max<size_t>(2 * count, 16));
    if (capacity > slots_.size()) rehash(capacity);
}

void ElementTable::rehash(size_t capacity) {
    std::vector<Slot> old(capacity, Slot{empty, nullptr, false});
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    const size_t mask = capacity - 1;
    for (const Slot& slot : old) {
        if (slot.key == empty) continue;
        size_t i = home(slot.key);
        while (slots_[i].key != empty) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

ElementTable::Slot* ElementTable::find(uint64_t key) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
        if (slots_[i].key == key) return &slots_[i];
        if (slots_[i].key == empty) return nullptr;
    }
}

std::pair<ElementTable::Slot*, bool> ElementTable::try_emplace(uint64_t key, const Complex* values) {
    if (2 * (size_ + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    for (; slots_[i].key != empty; i = (i + 1) & mask)
        if (slots_[i].key == key) return {&slots_[i], false};
    slots_[i] = Slot{key, values, false};
    ++size_;
    return {&slots_[i], true};
}

void ElementTable::erase(Slot* slot) {
    const size_t mask = slots_.size() - 1;
    size_t hole = static_cast<size_t>(slot - slots_.data());
    for (size_t i = (hole + 1) & mask; slots_[i].key != empty; i = (i + 1) & mask) {
        // An entry moves into the hole when the hole lies on its probe path,
        // that is between its home and its slot (cyclically).
        const size_t h = home(slots_[i].key);
        if (((i - h) & mask) >= ((i - hole) & mask)) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole] = Slot{empty, nullptr, false};
    --size_;
}

}  // namespace zelk
