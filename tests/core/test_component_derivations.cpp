// Edge normals of port detection, the dilation test that sends a mask to the
// flat extrusion, and the paths of extrusion that the bindings cannot reach
// (a component without technology).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentExtrusion.hpp"
#include "component/PortDetection.hpp"
#include "geometry/Rectangle.hpp"
#include "mask_support.hpp"
#include "port/Port.hpp"
#include "solid/Structure3D.hpp"
#include "technology/ExtrusionSpec.hpp"

using namespace zelk;
using namespace zelk::masks;

namespace {

// An edge from start to end and the normal expected for it, in degrees.
struct AngleCase {
    Point start, end;
    double angle;
};

class EdgeNormal : public testing::TestWithParam<AngleCase> {};

TEST_P(EdgeNormal, IsTheEdgeTurnedLeft) {
    DetectionEdge edge{GetParam().start, GetParam().end};
    // A new edge carries a marker value instead of an angle; the first call to edge_normal_angle
    // replaces it with the result, which the last check reads back.
    EXPECT_EQ(edge.angle, DetectionEdge::unset_angle);
    EXPECT_DOUBLE_EQ(edge_normal_angle(edge), GetParam().angle);
    EXPECT_DOUBLE_EQ(edge.angle, GetParam().angle);
}

// The normal is the direction of the edge plus 90: (10, 0) to (0, 0) runs at 180 and gives 270.
// Results are not brought into 0 to 360, as the direction -135 of (-10, -10) gives -45. An edge of
// length zero yields 180.
INSTANTIATE_TEST_SUITE_P(Cases, EdgeNormal,
                         testing::Values(AngleCase{{0, 0}, {10, 0}, 90.0}, AngleCase{{10, 0}, {0, 0}, 270.0},
                                         AngleCase{{0, 0}, {0, 10}, 180.0}, AngleCase{{0, 10}, {0, 0}, 0.0},
                                         AngleCase{{0, 0}, {10, 10}, 135.0}, AngleCase{{0, 0}, {10, -10}, 45.0},
                                         AngleCase{{0, 0}, {-10, -10}, -45.0}, AngleCase{{5, 5}, {5, 5}, 180.0}));

TEST(EdgeNormalCache, SecondCallKeepsTheFirstAnswer) {
    DetectionEdge edge{{0, 0}, {10, 0}};
    ASSERT_EQ(edge_normal_angle(edge), 90.0);
    // Computed afresh, this edge would give 270. The stored 90 wins, so the end points must be
    // final before the first call.
    edge.end = {-10, 0};
    EXPECT_EQ(edge_normal_angle(edge), 90.0);
}

TEST(OperationDilation, OnlyBooleanNodesCount) {
    EXPECT_FALSE(node(Union, {layer(1), layer(2)}).has_operation_dilation());
    EXPECT_TRUE(node(Union, {layer(1), layer(2)}, {}, 1).has_operation_dilation());
    EXPECT_FALSE(layer(1, 0, 5).has_operation_dilation());
    // Dilations on the layers do not count, not even below a boolean node.
    EXPECT_FALSE(node(Difference, {layer(1, 0, 5)}, {layer(2, 0, -3)}).has_operation_dilation());
    // The dilated union sits two levels down among the second operands, and its value is negative:
    // the search must cover both operand lists and accept either sign.
    EXPECT_TRUE(node(Intersection, {layer(3)}, {node(Difference, {layer(1)}, {node(Union, {layer(1), layer(2)}, {}, -2)})})
                    .has_operation_dilation());
    EXPECT_FALSE(MaskSpec().has_operation_dilation());
}

const Settings settings{100, 500};

// The core profile is 50000 wide, the same as the strips from y = -25000 to 25000 in the tests
// below, so their ends can match this spec.
std::shared_ptr<PortSpec> strip_spec() {
    auto spec = std::make_shared<PortSpec>();
    spec->width = 150000;
    spec->path_profiles["core"] = PathProfile{50000, 0, Layer{1, 0}};
    return spec;
}

TEST(ComponentDerivations, WorkWithoutTechnology) {
    Component c("c", nullptr);
    c.structures[Layer{1, 0}].push_back(std::make_shared<Rectangle>(Bounds{{0, -25000}, {1000000, 25000}}, 0.0));
    c.add_port(std::make_shared<Port>(Point{0, 0}, 0.0, 0, strip_spec(), true, false, settings.grid));

    ErrorHandler error;
    std::vector<std::shared_ptr<ExtrusionSpec>> used;
    // Without a technology there is nothing to extrude: the result and the list of used specs stay
    // empty, and no error is raised.
    EXPECT_TRUE(extrude_component(c, 1000, 0, 500, 0, used, settings, error).empty());
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(error.level, ErrorHandler::none);

    std::vector<std::shared_ptr<Port>> ports;
    const Bounds everything{{INT64_MIN, INT64_MIN}, {INT64_MAX, INT64_MAX}};
    // Both ends of the strip fit, but the one at x = 0 already has a port and is left out. That
    // port holds a different spec object than the one passed here, so the match does not depend on
    // identity.
    detect_ports(c, {strip_spec()}, everything, true, ports, 10.0, settings, error);
    ASSERT_EQ(ports.size(), 1u) << "the port at x = 0 is known";
    EXPECT_EQ(ports[0]->center, (Point{1000000, 0}));
    // The direction points from the right end back into the strip.
    EXPECT_DOUBLE_EQ(ports[0]->input_direction, 180.0);
}

TEST(ComponentDerivations, SharedOutputIsSortedAsAWhole) {
    Component c("c", nullptr);
    c.structures[Layer{1, 0}].push_back(std::make_shared<Rectangle>(Bounds{{0, -25000}, {1000000, 25000}}, 0.0));
    const auto spec = strip_spec();
    std::vector<std::shared_ptr<Port>> ports;
    ErrorHandler error;
    // The two regions meet at x = 500000 and each holds one end of the strip. This call finds the
    // end at 1000000, the next one the end at 0.
    detect_ports(c, {spec}, Bounds{{500000, -100000}, {2000000, 100000}}, true, ports, 10.0, settings, error);
    detect_ports(c, {spec}, Bounds{{-100000, -100000}, {500000, 100000}}, true, ports, 10.0, settings, error);
    ASSERT_EQ(ports.size(), 2u);
    // The later find comes first, so a call sorts the ports already in the vector together with
    // its own. Do not rely on positions from an earlier call.
    EXPECT_EQ(ports[0]->center[0], 0);
    EXPECT_EQ(ports[1]->center[0], 1000000);
}

}  // namespace
