// Instance expansion: one single-instance reference per netlist instance,
// numbered as the instance maps number them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "geometry/Rectangle.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// Each call builds a Technology of its own, so two components made here never share one.
std::shared_ptr<Component> component(const std::string& name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

}  // namespace

TEST(ComponentExpandInstances, AgreesWithTheInstanceMaps) {
    auto leaf = component("leaf");
    auto top = component("top");
    // Three columns by two rows give six instances, and a rotation, a reflection and uneven
    // spacing make a field that is dropped or mixed up show.
    auto array = std::make_shared<Reference>(leaf, Point{100, 200}, 90.0, 1.0, true, Repetition{3, 2, {1000, -500}});
    auto empty = std::make_shared<Reference>();
    auto single = std::make_shared<Reference>(leaf, Point{-7, 9});
    // Stored twice: the second place keeps the numbers of the first.
    top->references = {array, empty, single, array};

    InstanceMap map;
    const std::vector<Reference> instances = top->expand_instances(map);
    InstanceMap expected_map;
    InstanceList expected_list;
    top->get_instance_maps(expected_map, expected_list);

    // The list counts each stored place, 6 + 0 + 1 + 6 = 13, while the map counts distinct keys:
    // six for the array and one for the single.
    ASSERT_EQ(instances.size(), 13u);
    EXPECT_EQ(map.size(), 7u);
    for (const auto& [key, position] : expected_map) {
        auto found = map.find(key);
        ASSERT_NE(found, map.end());
        EXPECT_EQ(found->second, position);
    }
    // Columns run fastest: k = 4 is column 1, row 1, so its origin is {1100, -300}. The steps
    // ignore the rotation and reflection.
    for (uint64_t k = 0; k < 6; ++k) {
        const Reference& instance = instances[k];
        EXPECT_EQ(instance.component, leaf);
        EXPECT_EQ(instance.repetition.size(), 1u);
        EXPECT_EQ(instance.origin, (Point{100 + 1000 * int64_t(k % 3), 200 - 500 * int64_t(k / 3)}));
        EXPECT_EQ(instance.rotation, 90.0);
        EXPECT_TRUE(instance.x_reflection);
        EXPECT_EQ(instances[k + 7].origin, instance.origin);
    }
    EXPECT_EQ(instances[6].origin, (Point{-7, 9}));
}

TEST(ComponentExpandInstances, NothingWithoutPlacedComponents) {
    auto top = component("top");
    // A reference without a component yields neither an instance nor a map entry.
    top->references = {std::make_shared<Reference>()};
    InstanceMap map;
    EXPECT_TRUE(top->expand_instances(map).empty());
    EXPECT_TRUE(map.empty());
}
