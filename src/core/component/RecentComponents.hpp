#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zelk {

class Component;

// A value for each of the components a pass over placements met lately, by
// address. A cell places a few dozen components in any order among its
// thousands of references: each is looked up in the pass's maps once and
// found here after. Direct mapped, so one component may push out another
// of its slot, which is then looked up again: what is kept here must be
// what the look-up would give.
template <typename Value, size_t Slots = 256>
class RecentComponents {
    static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0);

public:
    // The value kept for `component`, or null.
    Value* find(const Component* component) noexcept {
        Slot& slot = slots_[index(component)];
        return slot.key == component && component ? &slot.value : nullptr;
    }

    Value& put(const Component* component, const Value& value) noexcept {
        Slot& slot = slots_[index(component)];
        slot.key = component;
        slot.value = value;
        return slot.value;
    }

private:
    struct Slot {
        const Component* key = nullptr;
        Value value{};
    };

    static size_t index(const Component* component) noexcept {
        constexpr int bits = std::bit_width(Slots) - 1;
        return static_cast<size_t>((reinterpret_cast<std::uintptr_t>(component) * 0x9E3779B97F4A7C15ull) >>
                                   (64 - bits));
    }

    std::array<Slot, Slots> slots_{};
};

}  // namespace zelk
