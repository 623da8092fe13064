// Declared nets in component pictures, grouped by the physical nets the
// picture is handed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "component/Component.hpp"
#include "component/SvgPicture.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Terminal.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Terminals A, B, C (rectangles by centre and size) centred at x = 0, 4 and 10 (user units) in one declared net.
std::shared_ptr<Component> netted() {
    auto c = std::make_shared<Component>("c", std::make_shared<Technology>());
    for (const auto& [name, x] : {std::pair<std::string, int64_t>{"A", 0}, {"B", 400000}, {"C", 1000000}})
        c->add_terminal(std::make_shared<Terminal>(
                            Layer{2, 0}, std::make_shared<Rectangle>(Point{x, 0}, Point{100000, 100000}, 0.0)),
                        name, false, Layer{});
    c->virtual_nets.push_back({{nullptr, "A", 0, ""}, {nullptr, "B", 0, ""}, {nullptr, "C", 0, ""}});
    return c;
}

std::string draw(const Component& c, const SvgNetMap& nets) {
    SvgPicture picture;
    picture.nets = [&](const Component&) { return nets; };
    ErrorHandler error;
    std::string svg = c.to_svg(picture, false, true, true, true, -1, false, Settings{}, error);
    EXPECT_FALSE(error.has_error());
    return svg;
}

TEST(ComponentSvg, DeclaredNetGroupsFollowPhysicalNets) {
    auto c = netted();
    const std::string symbol = "<use href=\"#connection-symbol\" />";
    // All on one net: only the symbols.
    std::string svg = draw(*c, {{{nullptr, 0, "A", ""}, 7}, {{nullptr, 0, "B", ""}, 7}, {{nullptr, 0, "C", ""}, 7}});
    EXPECT_EQ(count(svg, symbol), 3u);
    EXPECT_EQ(count(svg, "virtual-connection dashed"), 0u);
    // A and C share a net: the group {A, C} links to B at its nearest point.
    svg = draw(*c, {{{nullptr, 0, "A", ""}, 1}, {{nullptr, 0, "C", ""}, 1}, {{nullptr, 0, "B", ""}, 2}});
    EXPECT_NE(svg.find("d=\"M 0.000000,0.000000 L 4.000000,0.000000\" />"), std::string::npos) << svg;
    // No net known: every member is a group of its own.
    svg = draw(*c, {});
    EXPECT_NE(svg.find("d=\"M 0.000000,0.000000 L 4.000000,0.000000 M 4.000000,0.000000 L 10.000000,0.000000\""),
              std::string::npos);
}

TEST(ComponentSvg, PictureIdsCountTheKeysHeld) {
    SvgPicture picture;
    Component a("a", nullptr), b("b", nullptr);
    EXPECT_EQ(picture.id(&a, -1), "C0");
    picture.insert(&b, -1, "pda-b");
    EXPECT_EQ(picture.id(&a, 2), "C2");
    EXPECT_EQ(picture.id(&b, -1), "pda-b");
    picture.insert(&a, -1, "ignored");
    EXPECT_EQ(picture.id(&a, -1), "C0");
    EXPECT_EQ(picture.size(), 3u);
}

}  // namespace
