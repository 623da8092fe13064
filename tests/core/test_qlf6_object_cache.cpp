// The object cache of the older design-file reader: an entry per offset met,
// found again however many there are and whatever their spacing.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "files/Qlf6ObjectCache.hpp"

using namespace zelk;

TEST(Qlf6ObjectCache, EntriesByOffset) {
    Qlf6ObjectCache cache;
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.find(26), Qlf6ObjectCache::npos);
    EXPECT_THROW(cache.at(26), std::out_of_range);

    const size_t first = cache.position(100);
    EXPECT_EQ(cache.entry(first).kind, 0);
    EXPECT_FALSE(cache.entry(first).object);
    cache.entry(first).kind = 13;
    cache.entry(first).object = std::make_shared<int>(7);
    // The same offset is the same entry; a table entry for it changes nothing.
    EXPECT_EQ(cache.position(100), first);
    cache.try_emplace(100, {nullptr, 3, true, false});
    EXPECT_EQ(cache.at(100).kind, 13);
    EXPECT_FALSE(cache.at(100).explicit_entry);
    cache.try_emplace(200, {nullptr, 3, true, false});
    EXPECT_EQ(cache.at(200).kind, 3);
    EXPECT_TRUE(cache.at(200).explicit_entry);
    EXPECT_EQ(cache.size(), 2u);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.find(100), Qlf6ObjectCache::npos);
    EXPECT_EQ(cache.position(100), 0u);
}

TEST(Qlf6ObjectCache, ManyOffsetsOfEverySpacing) {
    // Consecutive bytes, a record every 22 bytes, powers of two apart (which
    // a hash taking low bits would pile onto one slot) and random offsets.
    std::vector<uint64_t> offsets;
    for (uint64_t i = 0; i < 20000; ++i) offsets.push_back(26 + i);
    for (uint64_t i = 0; i < 20000; ++i) offsets.push_back(1000000 + 22 * i);
    for (uint64_t i = 1; i < 20000; ++i) offsets.push_back(i << 22);
    std::mt19937_64 random(5);
    for (int i = 0; i < 20000; ++i) offsets.push_back(random() >> 1);

    Qlf6ObjectCache cache;
    std::vector<size_t> positions;
    for (uint64_t offset : offsets) {
        const size_t at = cache.position(offset);
        if (cache.entry(at).kind == 0) cache.entry(at).kind = static_cast<uint8_t>(offset % 19 + 1);
        positions.push_back(at);
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        ASSERT_EQ(cache.find(offsets[i]), positions[i]) << offsets[i];
        EXPECT_EQ(cache.at(offsets[i]).kind, offsets[i] % 19 + 1);
    }
    EXPECT_EQ(cache.find(25), Qlf6ObjectCache::npos);
}
