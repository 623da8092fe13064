#pragma once
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace zelk {

// Element values keyed by (input, output) port numbers, in one open-addressed
// array: a lookup is one probe sequence over adjacent slots, with no node
// per entry to chase. The values are not owned; `owned` tells the user
// whose they are.
class ElementTable {
public:
    using Complex = std::complex<double>;

    struct Slot {
        uint64_t key;
        const Complex* values;
        bool owned;
    };

    static uint64_t key(uint32_t input, uint32_t output) { return (uint64_t(input) << 32) | output; }
    static uint32_t input_of(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
    static uint32_t output_of(uint64_t key) { return static_cast<uint32_t>(key); }

    // Room for `count` entries without growing.
    void reserve(size_t count);

    Slot* find(uint64_t key);

    // The slot of `key`, added with `values` when absent (then true). The
    // pointer holds until the next insertion or erasure.
    std::pair<Slot*, bool> try_emplace(uint64_t key, const Complex* values);

    void erase(Slot* slot);

    size_t size() const { return size_; }

    template <typename F>
    void for_each(F&& visit) const {
        for (const Slot& slot : slots_)
            if (slot.key != empty) visit(slot);
    }

private:
    static constexpr uint64_t empty = UINT64_MAX;  // port numbers stay below UINT32_MAX

    size_t home(uint64_t key) const { return (key * 0x9e3779b97f4a7c15ULL) >> shift_; }
    void rehash(size_t capacity);

    std::vector<Slot> slots_;
    size_t size_ = 0;
    unsigned shift_ = 64;
};

}  // namespace zelk
