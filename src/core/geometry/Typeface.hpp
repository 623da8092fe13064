#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// One vector typeface in design units (100000 to a cell of unit size).
struct Typeface {
    // Glyphs of the codes 33 to 126, indexed by code minus 33.
    std::vector<std::vector<Polygon>> glyphs;
    int64_t letter_spacing = 0;
    int64_t line_height = 0;
};

// Typeface 0 opens every counter with a cut; typeface 1 has real holes. Built
// once at start-up on the default grid and read only afterwards.
extern std::array<Typeface, 2> typefaces;

void build_typefaces(int64_t grid);

// Lays the bytes out from the origin (database units); each glyph polygon is
// scaled by `size`, mirrored, rotated (degrees), placed at the pen and snapped
// to the grid. Bytes that are neither printable nor spacing are skipped with a
// warning; a glyph whose pen has left the 64-bit range is an error that ends
// the layout.
std::vector<std::shared_ptr<Polygon>> text(const Typeface& typeface, std::string_view text, int64_t origin_x,
                                           int64_t origin_y, bool x_reflection, double rotation, double size,
                                           const Settings& settings, ErrorHandler& error);

}  // namespace zelk
