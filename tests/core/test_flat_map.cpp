#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "component/QueryTypes.hpp"
#include "object/FlatMap.hpp"

using namespace zelk;

// Enough keys to leave the inline slots several times over: every value is
// kept through each growth, found again, and listed once.
TEST(FlatMap, KeepsEveryEntryThroughGrowth) {
    std::vector<int> objects(1000);
    AddressMap<int, std::shared_ptr<int>, 4> map;
    for (size_t i = 0; i < objects.size(); ++i) {
        auto [value, made] = map.try_emplace(&objects[i]);
        ASSERT_TRUE(made);
        ASSERT_FALSE(*value);
        *value = std::make_shared<int>(static_cast<int>(i));
        auto [again, made_again] = map.try_emplace(&objects[i]);
        EXPECT_FALSE(made_again);
        EXPECT_EQ(again, value);
    }
    EXPECT_EQ(map.size(), objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::shared_ptr<int>* found = map.find(&objects[i]);
        ASSERT_TRUE(found);
        EXPECT_EQ(**found, static_cast<int>(i));
    }
    int outside = 0;
    EXPECT_FALSE(map.find(&outside));
    std::map<const int*, int> listed;
    map.for_each([&](const int* key, const std::shared_ptr<int>& value) { listed[key] = *value; });
    ASSERT_EQ(listed.size(), objects.size());
    EXPECT_EQ(listed[&objects[999]], 999);
    map[&outside] = std::make_shared<int>(-1);
    EXPECT_EQ(*map[&outside], -1);
    EXPECT_EQ(map.size(), objects.size() + 1);
}

// Pair keys (an address and an instance index) of the bounds memo: the same
// address under different indices makes different entries.
TEST(FlatMap, PairKeysOfTheBoundsMemo) {
    std::vector<int> objects(40);
    BoundsMemo memo;
    for (size_t i = 0; i < objects.size(); ++i)
        for (int64_t index = -1; index < 3; ++index)
            memo[{&objects[i], index}] = Bounds{{int64_t(i), index}, {int64_t(i), index}};
    EXPECT_EQ(memo.size(), objects.size() * 4);
    EXPECT_EQ(memo.at({&objects[7], 2}).min, (Point{7, 2}));
    EXPECT_EQ(memo.at({&objects[39], -1}).max, (Point{39, -1}));
    EXPECT_FALSE(memo.find({&objects[7], 3}));
    EXPECT_THROW(memo.at({&objects[0], 5}), std::out_of_range);
}
