// The OASIS writer driven directly, for what Python cannot reach: grids the
// configuration never holds, contours at the ends of the coordinate range and
// placement chains deeper than a recursive search could follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "geometry/Rectangle.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasGeometryWriter.hpp"
#include "layout/OasWriter.hpp"
#include "layout/OasWriterState.hpp"
#include "layout_support.hpp"

using namespace zelk;

namespace {

std::shared_ptr<Component> leaf(const std::string& name) {
    auto component = std::make_shared<Component>(name, nullptr);
    component->structures[Layer{1, 0}].push_back(std::make_shared<Rectangle>(Point{0, 0}, Point{1000, 1000}, 0.0));
    return component;
}

}  // namespace

TEST(OasWriter, GridsOutsideTheConfigurationFailAtTheUnit) {
    layout::ScratchDirectory directory("oas_grid");
    const std::pair<int64_t, std::string> cases[] = {
        {0, "OASIS unit at byte 0: zero denominator"},
        {-100, "OASIS real at byte 18: value does not match integer real type"},
    };
    for (const auto& [grid, message] : cases) {
        auto component = leaf("c");
        ErrorHandler error;
        Settings settings;
        settings.grid = grid;
        const auto path = directory.path / "grid.oas";
        EXPECT_FALSE(layout::write_oasis_file(path.string(), {component.get()}, true, 9, nullptr, nullptr, settings,
                                              error));
        EXPECT_EQ(error.message, message) << grid;
    }
}

TEST(OasWriter, ContoursAreWrittenWhateverTheirArea) {
    constexpr int64_t high = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<Point> contour;
        uint8_t record;
    };
    // Going twice round a square, a bow-tie on the corners of its box, lobes
    // that cancel and points on one line: all of them POLYGON records of their
    // points, none refused and none a rectangle. Only four corners taken
    // round the box are a RECTANGLE.
    const Case cases[] = {
        {{{0, 0}, {high, 0}, {high, high}, {0, high}, {0, 0}, {high, 0}, {high, high}, {0, high}}, 21},
        {{{0, 0}, {high, high}, {high, 0}, {0, high}}, 21},
        {{{0, 0}, {10, 0}, {5, 5}, {0, 10}, {10, 10}, {5, 5}}, 21},
        {{{0, 0}, {5, 0}, {10, 0}}, 21},
        {{{0, 0}, {5, 0}, {0, 5}}, 21},
        {{{0, high}, {0, 0}, {high, 0}, {high, high}}, 20},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ErrorHandler error;
        layout::OasWriter writer;
        writer.error = &error;
        layout::MemoryOutputStream body;
        EXPECT_TRUE(layout::write_oasis_contour(writer, body, cases[i].contour, 1, nullptr)) << error.message;
        ASSERT_FALSE(body.bytes.empty()) << i;
        EXPECT_EQ(static_cast<uint8_t>(body.bytes[0]), cases[i].record) << i;
    }
}

TEST(OasWriter, PolygonPointCountBound) {
    // One vertex too many; the list starts after the record id, the info
    // byte, the layer and the datatype.
    constexpr size_t bound = 16777216;
    std::vector<Point> stairs;
    stairs.reserve(bound + 2);
    for (int64_t i = 0; stairs.size() < bound; ++i) {
        stairs.push_back({i, i});
        stairs.push_back({i + 1, i});
    }
    stairs.push_back({0, static_cast<int64_t>(bound)});
    ErrorHandler error;
    layout::OasWriter writer;
    writer.error = &error;
    layout::MemoryOutputStream body;
    EXPECT_FALSE(layout::write_oasis_contour(writer, body, stairs, 1, nullptr));
    EXPECT_EQ(error.message, "OASIS point list at byte 4: point count exceeds configured bound");
}

TEST(OasWriter, DeepPlacementChainsAndTheirCycle) {
    // Each component places the next; a search on the call stack would run
    // out of it long before the end.
    constexpr size_t depth = 200000;
    std::vector<std::shared_ptr<Component>> chain;
    for (size_t i = 0; i < depth; ++i) chain.push_back(std::make_shared<Component>("c" + std::to_string(i), nullptr));
    for (size_t i = 0; i + 1 < depth; ++i) chain[i]->references.push_back(std::make_shared<Reference>(chain[i + 1]));
    ExportSeenMap prepared;
    for (const auto& c : chain) prepared.emplace(c.get(), c);

    layout::OasVisitMap visits;
    const Component* closing = nullptr;
    EXPECT_FALSE(layout::find_reference_cycle(chain[0].get(), prepared, visits, closing));

    // Closing the chain, and a placement of no instances that would close it
    // too but is not followed.
    auto back = std::make_shared<Reference>(chain[0]);
    back->repetition.columns = 0;
    chain.back()->references.push_back(back);
    visits.clear();
    EXPECT_FALSE(layout::find_reference_cycle(chain[0].get(), prepared, visits, closing));
    chain.back()->references.push_back(std::make_shared<Reference>(chain[depth / 2]));
    visits.clear();
    EXPECT_TRUE(layout::find_reference_cycle(chain[0].get(), prepared, visits, closing));
    EXPECT_EQ(closing, chain[depth / 2].get());
    for (auto& c : chain) c->references.clear();
}
