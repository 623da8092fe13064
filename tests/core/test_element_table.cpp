#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "circuit/ElementTable.hpp"

namespace zelk {
namespace {

// Random insertions and erasures on a table kept small, so that probe runs
// collide, wrap around the end and get shifted back by erasure; the table
// must agree with a map after every step.
TEST(ElementTable, AgreesWithMapUnderChurn) {
    std::mt19937_64 rng(11);
    std::vector<std::complex<double>> storage(64);
    ElementTable table;
    std::unordered_map<uint64_t, const std::complex<double>*> expected;
    for (int step = 0; step < 20000; ++step) {
        const uint64_t key = ElementTable::key(rng() % 8, rng() % 8);
        const std::complex<double>* values = &storage[rng() % storage.size()];
        if (rng() % 3 == 0) {
            ElementTable::Slot* slot = table.find(key);
            ASSERT_EQ(slot != nullptr, expected.contains(key));
            if (slot) {
                table.erase(slot);
                expected.erase(key);
            }
        } else {
            auto [slot, added] = table.try_emplace(key, values);
            auto [it, inserted] = expected.try_emplace(key, values);
            ASSERT_EQ(added, inserted);
            ASSERT_EQ(slot->values, it->second);
        }
        ASSERT_EQ(table.size(), expected.size());
        if (step % 97 == 0) {
            for (const auto& [k, v] : expected) {
                ElementTable::Slot* slot = table.find(k);
                ASSERT_NE(slot, nullptr);
                ASSERT_EQ(slot->values, v);
            }
            size_t visited = 0;
            table.for_each([&](const ElementTable::Slot& slot) {
                ++visited;
                ASSERT_TRUE(expected.contains(slot.key));
            });
            ASSERT_EQ(visited, expected.size());
        }
    }
}

}  // namespace
}  // namespace zelk
