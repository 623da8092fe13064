// JSON trees that are dropped without asking for memory, and values that stay
// whole with their owner when there is no memory to place them (allocations
// are made to fail on other threads by the test program's replacement of
// operator new, as when memory has run out).
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "allocation_meter.hpp"
#include "object/JsonTree.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Objects holding arrays holding objects, `levels` deep.
JsonTree nested(int levels) {
    JsonTree node = json::object();
    json_set(node, "name", "leaf");
    json_set(node, "values", json::array({1, 2.5, "three"}));
    for (int level = 0; level < levels; ++level) {
        JsonTree parent = json::object();
        json_set(parent, "level", level);
        json_set(parent, "items", json_array(json_copy(node), std::move(node)));
        node = std::move(parent);
    }
    return node;
}

// Runs `body` on a thread of its own on which every allocation fails; true
// when it ended in std::bad_alloc.
template <typename Body>
bool short_of_memory(Body body) {
    bool failed = false;
    const FailingAllocations failing_elsewhere;
    std::thread([&] {
        try {
            body();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }).join();
    return failed;
}

}  // namespace

TEST(JsonTree, TreesAreDroppedAndReplacedWithoutAllocating) {
    std::optional<json> plain(nested(5));
    std::optional<JsonTree> tree(nested(5));
    JsonTree replaced = nested(5), replacement = nested(3);
    {
        // What the library's own destructor does: the meter sees it.
        const AllocationMeter meter;
        plain.reset();
        EXPECT_GT(meter.peak(), 0u);
    }
    const AllocationMeter meter;
    tree.reset();
    replaced = std::move(replacement);
    EXPECT_EQ(meter.peak(), 0u);
    EXPECT_EQ(replaced, nested(3));
}

TEST(JsonTree, AFailureUnwindingThroughTreesEndsInBadAlloc) {
    if (!can_fail_allocations()) GTEST_SKIP() << "allocations cannot be made to fail here";
    std::optional<JsonTree> tree(nested(6));
    // The member cannot be made: the tree is dropped as the failure unwinds,
    // where the library's destructor would end the process.
    EXPECT_TRUE(short_of_memory([&] {
        JsonTree held = std::move(*tree);
        json_set(held, "more", 1);
    }));
}

TEST(JsonTree, ValuesThatCannotBePlacedStayWholeWithTheCaller) {
    if (!can_fail_allocations()) GTEST_SKIP() << "allocations cannot be made to fail here";
    const JsonTree expected = nested(4);
    JsonTree value = json_copy(expected);
    JsonTree object = json::object();
    JsonTree array = json::array();
    EXPECT_TRUE(short_of_memory([&] { json_set(object, "member", std::move(value)); }));
    EXPECT_TRUE(short_of_memory([&] { json_append(array, std::move(value)); }));
    EXPECT_TRUE(short_of_memory([&] { (void)json_array(std::move(value), 1); }));
    EXPECT_TRUE(object.empty() && array.empty());
    EXPECT_EQ(value, expected);
}

TEST(JsonTree, CopiesAndConversionsGiveTheValueItself) {
    const JsonTree tree = nested(2);
    // The library's conversions of other types would take a tree for an
    // array of its members or for text.
    const json converted = tree;
    EXPECT_EQ(converted, static_cast<const json&>(tree));
    JsonTree copy = json_copy(tree);
    EXPECT_EQ(copy, tree);
    json_set(copy.at("items").at(0), "level", -1);
    EXPECT_NE(copy, tree);
    EXPECT_EQ(tree.at("items").at(0).at("level"), 0);
}
