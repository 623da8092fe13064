// Arrays of the allocator on both sides of its large-block size.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "object/LargePageAllocator.hpp"

using namespace zelk;

TEST(LargePageAllocator, ContentsKeptAcrossTheLargeBlockSize) {
    std::vector<uint64_t, LargePageAllocator<uint64_t>> values;
    // Grown past 2 MiB element by element, then given back below it.
    const size_t large = 3 * (size_t{1} << 21) / sizeof(uint64_t);
    for (uint64_t i = 0; i < large; ++i) values.push_back(i * 7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % (uintptr_t{1} << 21), 0u);
    for (uint64_t i = 0; i < large; i += 4099) ASSERT_EQ(values[i], i * 7);
    values.resize(1000);
    values.shrink_to_fit();
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(values[i], i * 7);

    for (size_t count : {size_t{10}, large}) {
        auto array = make_large_page_array<uint32_t>(count);
        std::iota(array.get(), array.get() + count, 5u);
        EXPECT_EQ(array[count - 1], count + 4);
    }
}
