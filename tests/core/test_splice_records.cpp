// The geometry matcher's shared records and checks: obstacle boxes of
// components and containers, reverts, interruption, notes, and the collision
// and spacing re-checks.
#include <gtest/gtest.h>

#include "component/Reference.hpp"
#include "geometry/Rectangle.hpp"
#include "matching/ObstacleBoxes.hpp"
#include "matching/Recheck.hpp"
#include "matching/SpliceContext.hpp"
#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

namespace {

// Takes opposite corners in µm and converts them to the centre and size in integer units that
// Rectangle wants. Rounding, not truncating, keeps values such as 0.1 µm from landing one unit
// short.
std::shared_ptr<Rectangle> rect(double x0, double y0, double x1, double y1) {
    const Point centre{{std::llround((x0 + x1) / 2 * um), std::llround((y0 + y1) / 2 * um)}};
    const Point size{{std::llround((x1 - x0) * um), std::llround((y1 - y0) * um)}};
    return std::make_shared<Rectangle>(centre, size, 0.0);
}

// Shapes are appended to the list of their layer, so naming a layer twice puts both shapes in one
// list, in the order given.
std::shared_ptr<Component> block(std::vector<std::pair<Layer, std::shared_ptr<Rectangle>>> shapes) {
    auto c = std::make_shared<Component>("block", nullptr);
    for (auto& [layer, shape] : shapes) c->structures[layer].push_back(shape);
    return c;
}

BoxUm box(double x0, double y0, double x1, double y1) { return {{{x0, y0}}, {{x1, y1}}}; }

// A straight waveguide route drawn as one rectangle on the core layer.
std::shared_ptr<Component> wire(double x0, double y0, double x1, double y1) {
    return block({{core_layer, rect(x0, y0, x1, y1)}});
}

}  // namespace

TEST(ObstacleBoxes, OwnStructuresByLayerOrTheWholeBounds) {
    auto c = block({{Layer{2, 0}, rect(0, 0, 1, 1)}, {Layer{1, 0}, rect(5, 5, 6, 7)}, {Layer{2, 0}, rect(2, 2, 3, 3)}});
    ErrorHandler error;
    // The boxes come by layer first and then in order of insertion, so the shape on Layer{1, 0}
    // leads although it was added second.
    EXPECT_EQ(component_obstacle_boxes(*c, settings, error),
              (std::vector<BoxUm>{box(5, 5, 6, 7), box(0, 0, 1, 1), box(2, 2, 3, 3)}));
    auto holder = std::make_shared<Component>("holder", nullptr);
    holder->references.push_back(std::make_shared<Reference>(c, Point{{10 * um, 0}}));
    // A component without structures of its own gives one box over everything it refers to. The
    // bounds of c, 0 to 6 by 0 to 7, are moved by 10 in x.
    EXPECT_EQ(component_obstacle_boxes(*holder, settings, error), (std::vector<BoxUm>{box(10, 0, 16, 7)}));
    auto empty = std::make_shared<Component>("empty", nullptr);
    // An empty component still yields a box, of zero size at the origin, and not an empty list.
    EXPECT_EQ(component_obstacle_boxes(*empty, settings, error), (std::vector<BoxUm>{box(0, 0, 0, 0)}));
    EXPECT_TRUE(error.ok());
}

TEST(ObstacleBoxes, ContainerOccupantsOtherThanRoutes) {
    auto route = wire(0, 0, 50, 0.5);
    auto device = block({{core_layer, rect(0, 0, 4, 2)}});
    auto sub = std::make_shared<Component>("sub", nullptr);
    // This component holds nothing but a route, so it must add no box: routes are left out one
    // level down as well.
    sub->references.push_back(std::make_shared<Reference>(route));
    auto container = std::make_shared<Component>("top", nullptr);
    container->references = {std::make_shared<Reference>(route), std::make_shared<Reference>(device, Point{{100 * um, 0}}),
                             std::make_shared<Reference>(sub),
                             std::make_shared<Reference>(device, Point{{0, 20 * um}}, 90.0)};
    auto array = std::make_shared<Reference>(device, Point{{0, -50 * um}});
    array->repetition.columns = 2;
    array->repetition.rows = 1;
    array->repetition.spacing = {10 * um, 0};
    container->references.push_back(array);
    ErrorHandler error;
    // The boxes follow the order of the references. Turning the device by 90 degrees maps 0 to 4
    // by 0 to 2 onto -2 to 0 by 0 to 4, which the offset then lifts by 20. The small array gives
    // one box per column.
    EXPECT_EQ(container_obstacle_boxes(*container, {route}, settings, error),
              (std::vector<BoxUm>{box(100, 0, 104, 2), box(-2, 20, 0, 24), box(0, -50, 4, -48), box(10, -50, 14, -48)}));
    // A large array gives one box over all its instances.
    array->repetition.columns = 5000;
    // The container shares the array's reference, so the new column count takes effect without
    // adding it again.
    auto boxes = container_obstacle_boxes(*container, {route}, settings, error);
    ASSERT_EQ(boxes.size(), 3u);
    // The last column starts at 4999 * 10 = 49990 and the device is 4 wide, hence 49994.
    EXPECT_EQ(boxes[2], box(0, -50, 49994, -48));
    EXPECT_TRUE(error.ok());
}

TEST(SpliceRecords, RevertsAndRestores) {
    auto original = wire(0, 0, 10, 0.5);
    auto route = std::make_shared<Component>("route", nullptr);
    auto piece = std::make_shared<Reference>(original);
    auto replacement = wire(0, 0, 10, 5);
    // The replacement occurs twice, on both sides of a piece that has to survive the revert.
    route->references = {std::make_shared<Reference>(replacement), std::make_shared<Reference>(wire(10, 0, 20, 0.5)),
                         std::make_shared<Reference>(replacement)};
    SpliceEntry replaced;
    replaced.component = route;
    replaced.replacement = replacement;
    replaced.original_reference = piece;
    SpliceEntry rebuilt;
    // A rebuilt route has no single piece to put back, so it is handed to the restore callback by
    // its index.
    rebuilt.route_index = 7;
    rebuilt.rebuilt = true;
    std::vector<uint64_t> restored;
    SpliceContext context;
    context.restore = [&](uint64_t index) {
        restored.push_back(index);
        return true;
    };
    std::vector<SpliceEntry> entries;
    entries.push_back(replaced);
    entries.push_back(rebuilt);
    revert_all(entries, context);
    ASSERT_EQ(route->references.size(), 2u);
    // Both references to the replacement are gone, and the original is appended at the end, not
    // put back in the old position.
    EXPECT_EQ(route->references[1], piece);
    EXPECT_FALSE(entries[0].changed() || entries[1].changed());
    EXPECT_EQ(restored, std::vector<uint64_t>{7});
    // Reverting clears the entries' changed state, so a second call finds nothing to do and does
    // not call restore again.
    revert_all(entries, context);
    EXPECT_EQ(restored.size(), 1u);
}

TEST(SpliceRecords, InterruptionAndNotes) {
    SpliceContext context;
    ErrorHandler error;
    // With no callback set, the check counts as not interrupted.
    EXPECT_FALSE(check_interrupted(context, error));
    bool stop = false;
    // Captures stop by reference, so setting it later changes the answer of the same callback.
    context.interrupted = [&] { return stop; };
    EXPECT_FALSE(check_interrupted(context, error));
    error.warning("careful");
    stop = true;
    EXPECT_TRUE(check_interrupted(context, error));
    EXPECT_EQ(error.message, "Path-length matching was interrupted by its caller.");
    // The interruption is added as an error and leaves earlier warnings in place.
    EXPECT_EQ(error.warnings, std::vector<std::string>{"careful"});
    ErrorHandler earlier;
    earlier.error("first");
    // Still reports the interruption, but the first error is kept since it tells what went wrong.
    EXPECT_TRUE(check_interrupted(context, earlier));
    EXPECT_EQ(earlier.message, "first");
    EXPECT_EQ(join_notes({}), "");
    EXPECT_EQ(join_notes({"r0: u-shift"}), "r0: u-shift");
    EXPECT_EQ(join_notes({"a", "b", "c"}), "a; b; c");
}

TEST(Recheck, CollisionsAndSpacing) {
    SpliceContext context;
    ErrorHandler error;
    // The result has one flag per route, so without routes it is empty.
    EXPECT_TRUE(recheck_collisions(context, error, false, 0).empty());
    EXPECT_TRUE(recheck_spacing(context, error).empty());
    // Edges 3 µm apart; a third route touching the second along an edge.
    context.routes = {wire(0, 0, 50, 1), wire(0, 4, 50, 5), wire(0, 5, 50, 6)};
    // The second and third routes share the edge y = 5. Touching without overlapping is no
    // collision.
    EXPECT_EQ(recheck_collisions(context, error, false, 0), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(recheck_spacing(context, error), (std::vector<bool>{false, false, false}));
    context.min_gap = 10;
    EXPECT_EQ(recheck_spacing(context, error), (std::vector<bool>{true, true, true}));
    context.min_gap = 5.9;
    EXPECT_EQ(recheck_spacing(context, error), (std::vector<bool>{false, true, true}));
    // An obstacle over the first route: a collision, not a spacing fault.
    context.min_gap = 0;
    // Spans y from 0.5 to 2, so it overlaps the first route, which ends at 1, and stays clear of
    // the second, which starts at 4.
    context.obstacles.push_back(rect(10, 0.5, 12, 2)->to_polygon(settings, error));
    EXPECT_EQ(recheck_collisions(context, error, false, 0), (std::vector<bool>{true, false, false}));
    // With the third argument true the obstacles are left out and routes are checked against each
    // other only.
    EXPECT_EQ(recheck_collisions(context, error, true, 0), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(recheck_spacing(context, error), (std::vector<bool>{false, false, false}));
    // Geometry one level down counts; an overlap flags both routes.
    auto nested = std::make_shared<Component>("nested", nullptr);
    // Crosses the first route at x = 20 to 21 and ends at y = 3, below the second route. The
    // overlap is between two routes, so it is found although obstacles are left out.
    nested->references.push_back(std::make_shared<Reference>(wire(20, -3, 21, 3)));
    context.routes.push_back(nested);
    EXPECT_EQ(recheck_collisions(context, error, true, 0), (std::vector<bool>{true, false, false, true}));
    EXPECT_TRUE(error.ok());
}
