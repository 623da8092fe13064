#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "geometry/Box.hpp"

namespace zelk {

// Red, green, blue, alpha.
using Color = std::array<uint8_t, 4>;

// x, y, width and height of the document's view box for the given bounds in
// user units (y flipped, 5 % margin).
std::array<double, 4> svg_view_box(const Box<double, 2>& bounds);

// Complete SVG document around `body` (elements drawn y-up in user units): the
// shared style sheet and symbols scaled to the drawing, the caller's extra
// style and definitions, and a group flipping the y axis.
std::string svg_document(std::string_view body, const Box<double, 2>& bounds, std::string_view style,
                         std::string_view defs, double scale);

// Outline colour for a layer with the given fill: light fills get darker.
Color svg_stroke_color(const Color& fill);

}  // namespace zelk
