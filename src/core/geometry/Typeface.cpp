/*
 * Parses compact glyph outlines into polygons at start-up and lays strings out with them. A static
 * loader fills the two shared tables through build_typefaces, which hands each outline to
 * parse_glyph; text then copies the stored polygons and transforms the copies, leaving the tables
 * untouched. Its pen moves by displacements that have already been scaled, mirrored and rotated,
 * so lines of text follow the requested direction.
 */
#include "geometry/Typeface.hpp"

#include <cstdlib>
#include <limits>

#include "geometry/GlyphOutlines.hpp"
#include "geometry/Transform.hpp"

namespace zelk {

namespace {

// Design units per outline number: the pair "8 72" becomes the point (10000, 90000).
constexpr int64_t outline_step = 1250;

// Reads "x y x y / x y ... ; ..." in outline steps.
std::vector<Polygon> parse_glyph(const char* source, int64_t grid) {
    std::vector<Polygon> polygons;
    std::vector<Contour> contours(1);
    const char* p = source;
    // The first contour is the outer boundary and the rest are its holes. The list is then reset
    // to one empty contour, because the parsing loop appends to contours.back().
    auto finish_polygon = [&] {
        Contour outer = std::move(contours.front());
        contours.erase(contours.begin());
        polygons.emplace_back(std::move(outer), std::move(contours), grid);
        contours.assign(1, Contour{});
    };
    while (*p) {
        if (*p == ' ') {
            ++p;
        } else if (*p == '/') {
            contours.emplace_back();
            ++p;
        } else if (*p == ';') {
            finish_polygon();
            ++p;
        } else {
            char* end = nullptr;
            const long x = std::strtol(p, &end, 10);
            const long y = std::strtol(end, &end, 10);
            contours.back().push_back(Point{{x * outline_step, y * outline_step}});
            p = end;
        }
    }
    // The last polygon has no ';' after it, so it is closed here; a trailing ';' would add another
    // polygon with an empty outline.
    finish_polygon();
    return polygons;
}

}  // namespace

// The tables come before their loader among the start-up data.
__attribute__((init_priority(102))) std::array<Typeface, 2> typefaces;

namespace {
struct TypefaceLoader {
    TypefaceLoader() { build_typefaces(Settings{}.grid); }
};
__attribute__((init_priority(103))) TypefaceLoader typeface_loader;
}  // namespace

void build_typefaces(int64_t grid) {
    for (int face = 0; face < 2; ++face) {
        Typeface& typeface = typefaces[face];
        typeface.letter_spacing = 14000;
        typeface.line_height = 110000;
        // Clearing first lets a repeated call replace the glyphs instead of appending, which would
        // break the indexing by code minus 33.
        typeface.glyphs.clear();
        typeface.glyphs.reserve(glyph_count);
        for (const GlyphOutline& outline : glyph_outlines)
            typeface.glyphs.push_back(parse_glyph(face == 1 && outline.holes ? outline.holes : outline.open, grid));
    }
}

std::vector<std::shared_ptr<Polygon>> text(const Typeface& typeface, std::string_view text, int64_t origin_x,
                                           int64_t origin_y, bool x_reflection, double rotation, double size,
                                           const Settings& settings, ErrorHandler& error) {
    const Point zero{{0, 0}};
    // Transforms about zero, so the result is a pure displacement that can be added to the pen.
    auto t = [&](int64_t x, int64_t y) { return transform_point(Point{{x, y}}, zero, rotation, size, x_reflection); };
    // The advances saturate at the 64-bit limits, so the pen runs in 128 bits
    // and is checked only where a glyph is placed.
    struct Wide {
        __int128 x, y;
    };
    auto wide = [](const Point& p) { return Wide{p[0], p[1]}; };
    const Wide space = wide(t(4 * typeface.letter_spacing, 0));
    const Wide line = wide(t(0, typeface.line_height));
    const Wide origin{origin_x, origin_y};
    // Computed from the origin, not the pen, so each new line returns to the starting column
    // whatever was written before.
    auto line_start = [&](int64_t lines) { return Wide{origin.x - line.x * lines, origin.y - line.y * lines}; };

    std::vector<std::shared_ptr<Polygon>> result;
    Wide pen = origin;
    int64_t lines = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case 9:
                // A tab is a fixed advance of four spaces, not a jump to a tab stop.
                pen = {pen.x + space.x * 4, pen.y + space.y * 4};
                break;
            case 10:
                ++lines;
                pen = line_start(lines);
                break;
            case 11:
            case 12:
                lines += 4;
                pen = line_start(lines);
                break;
            case 13:
                // The line count stays, so following glyphs are laid over the current line.
                pen = line_start(lines);
                break;
            case 32:
                pen = {pen.x + space.x, pen.y + space.y};
                break;
            default: {
                if (b < 33 || b > 126 || static_cast<size_t>(b - 33) >= typeface.glyphs.size()) {
                    error.warning(
                        "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.");
                    break;
                }
                constexpr __int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
                if (pen.x < low || pen.x > high || pen.y < low || pen.y > high) {
                    error.error("Polygon coordinates exceed the representable range.");
                    // Glyphs placed so far are still returned.
                    return result;
                }
                const Point at{{static_cast<int64_t>(pen.x), static_cast<int64_t>(pen.y)}};
                int64_t width = 0;
                for (const Polygon& glyph : typeface.glyphs[b - 33]) {
                    auto polygon = std::make_shared<Polygon>(glyph);
                    // Measured before the transform, since the width must be in design units: the
                    // advance below applies size and rotation itself. The widest polygon of the
                    // glyph counts, and a glyph without polygons advances by the letter spacing
                    // alone.
                    width = std::max(width, polygon->bounds().max[0]);
                    polygon->transform(at, rotation, size, x_reflection, settings, error);
                    result.push_back(std::move(polygon));
                }
                const Wide advance = wide(t(width + typeface.letter_spacing, 0));
                pen = {pen.x + advance.x, pen.y + advance.y};
            }
        }
    }
    return result;
}

}  // namespace zelk
