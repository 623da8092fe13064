/*
 * Turns layer specifications into SVG text: CSS rules for each layer, and hatch pattern elements
 * for the layers whose pattern is 2 or more. The rules refer to the patterns by id, and both sides
 * build that id from the same class name, so the two texts belong in one document and should be
 * made from the same layers and light_page value. Each writer walks the map and appends to one
 * string, with numbers going through a helper that ignores the locale. Entries without a
 * specification are skipped in both.
 */
#include "technology/SvgLayerStyles.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "technology/Technology.hpp"

namespace zelk {

namespace {

// Fixed notation, independent of the locale.
void append_fixed(std::string& out, double value, int decimals) {
    // The largest double has 309 digits before the point, so with a sign, the point and the 3 or 6
    // decimals used here the text always fits. A much larger decimals value would need a bigger
    // buffer.
    std::array<char, 400> buffer;
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
                                decimals);
    out.append(buffer.data(), result.ptr);
}

// Layer 1 with datatype 0 and the prefix "layer_" gives "layer_1_0". Style rules and pattern ids
// both rely on this spelling.
std::string layer_class(const char* prefix, const Layer& layer) {
    return prefix + std::to_string(layer.layer) + '_' + std::to_string(layer.datatype);
}

Color outline_color(const LayerSpec& spec, bool light_page) {
    return light_page ? svg_stroke_color(spec.color) : spec.color;
}

// Pattern values 3, 5, ..., 15 are the dense variants of the hatches.
bool is_dense(LayerPattern pattern) { return pattern >= 3 && pattern <= 15 && pattern % 2 == 1; }

// Appends the shapes of one square tile to the output. It keeps references to the output string
// and the colour text, so both must outlive it.
class PatternWriter {
public:
    PatternWriter(std::string& out, double tile, const std::string& color, double width)
        : out_(out), tile_(tile), half_(tile / 2), color_(color), width_(width) {}

    void falling() {
        // The diagonal through two opposite corners. The two lines after it only touch the other
        // corners: with a tile of 5, the second runs from (7.5, 2.5) to (2.5, 7.5) through (5, 5).
        // They supply the part of the stroke's width that neighbouring tiles cut off, without
        // which the hatch would show notches at the seams.
        line(tile_, 0, 0, tile_);
        line(tile_ + half_, half_, half_, tile_ + half_);
        line(half_, -half_, -half_, half_);
    }
    void rising() {
        line(0, 0, tile_, tile_);
        line(-half_, half_, half_, tile_ + half_);
        line(half_, -half_, tile_ + half_, half_);
    }
    void vertical() { line(half_, 0, half_, tile_); }
    void horizontal() { line(0, half_, tile_, half_); }
    void dot() {
        out_ += "<circle cx=\"";
        append_fixed(out_, half_, 6);
        out_ += "\" cy=\"";
        append_fixed(out_, half_, 6);
        out_ += "\" r=\"";
        // The stroke width serves as the radius here, so a dot is two stroke widths across.
        append_fixed(out_, width_, 6);
        out_ += "\" style=\"stroke:none;fill:" + color_ + ";fill-opacity:1.0\" />";
    }

private:
    void coordinate(const char* name, double value) {
        out_ += name;
        out_ += "=\"";
        // Also true for negative zero, which would otherwise be written with a minus sign.
        if (value == 0.0)
            out_ += '0';
        else
            append_fixed(out_, value, 6);
        out_ += '"';
    }
    void line(double x1, double y1, double x2, double y2) {
        out_ += "<line";
        coordinate(" x1", x1);
        coordinate(" y1", y1);
        coordinate(" x2", x2);
        coordinate(" y2", y2);
        out_ += " style=\"stroke:" + color_ + ";stroke-width:";
        append_fixed(out_, width_, 6);
        out_ += "\" />";
    }

    std::string& out_;
    double tile_, half_;
    const std::string& color_;
    double width_;
};

}  // namespace

std::string svg_color_text(const Color& color) {
    static constexpr char digits[] = "0123456789abcdef";
    // Filled with '#' so that the first character is already right; the loop overwrites the other
    // six. A channel of 10 becomes "0a".
    std::string text(7, '#');
    for (size_t i = 0; i < 3; ++i) {
        text[1 + 2 * i] = digits[color[i] >> 4];
        text[2 + 2 * i] = digits[color[i] & 0x0F];
    }
    return text;
}

std::string write_svg_layer_styles(const LayerSpecMap& layers, bool light_page) {
    std::string out;
    for (const auto& [name, spec] : layers) {
        if (!spec) continue;
        const std::string structure = layer_class("layer_", spec->layer);
        const std::string outline = svg_color_text(outline_color(*spec, light_page));
        const double alpha = spec->color[3] / 255.0;
        out += '.' + structure + "{stroke:" + outline + ';';
        if (spec->pattern == 0) {
            out += "fill:" + svg_color_text(spec->color) + ";fill-opacity:";
            append_fixed(out, alpha, 3);
            out += ';';
        } else if (spec->pattern == 1) {
            out += "fill:none;";
        } else {
            out += "fill:url(#pat-" + structure + ");fill-opacity:";
            // The power lifts low opacities, since a hatch covers only part of the area: an alpha
            // of 51 is 0.2 and is written as 0.617. Values 0 and 1 stay as they are.
            append_fixed(out, std::pow(alpha, 0.3), 3);
            out += ';';
        }
        out += "}." + layer_class("label_", spec->layer) + "{fill:" + outline + ";}";
    }
    return out;
}

std::string write_svg_layer_patterns(const LayerSpecMap& layers, const Box<double, 2>& bounds, bool light_page,
                                     double scale) {
    // A hundredth of the view box's height at scale 1.
    const double unit = 0.01 * svg_view_box(bounds)[3] / scale;
    std::string out;
    for (const auto& [name, spec] : layers) {
        if (!spec || spec->pattern < 2) continue;
        // With a view box height of 200 and a scale of 2, the unit is 1, the tile 5 or, when
        // dense, 3, and the stroke 0.5.
        const double tile = (is_dense(spec->pattern) ? 3 : 5) * unit;
        // Phases that differ between layers, so stacked hatches do not run in step.
        const uint32_t l = spec->layer.layer, d = spec->layer.datatype;
        // The remainder keeps the shift below one tile. Layer 2 with datatype 1 gives 27 % 17 =
        // 10, so 10/17 of a tile across, and 25 % 19 = 6, so 6/19 down. Unsigned arithmetic keeps
        // large layer numbers well defined.
        const double tx = static_cast<double>((7u * l + 13u * d) % 17u) / 17 * tile;
        const double ty = static_cast<double>((11u * l + 3u * d) % 19u) / 19 * tile;
        const std::string color = svg_color_text(outline_color(*spec, light_page));

        out += "<pattern id=\"pat-" + layer_class("layer_", spec->layer) +
               "\" patternUnits=\"userSpaceOnUse\" width=\"";
        append_fixed(out, tile, 6);
        out += "\" height=\"";
        append_fixed(out, tile, 6);
        out += "\" patternTransform=\"translate(";
        append_fixed(out, tx, 6);
        out += ',';
        append_fixed(out, ty, 6);
        out += ")\">";
        PatternWriter shapes(out, tile, color, unit / 2);
        switch (spec->pattern) {
            case 2: case 3: shapes.falling(); break;
            case 4: case 5: shapes.rising(); break;
            case 6: case 7: shapes.vertical(); break;
            case 8: case 9: shapes.horizontal(); break;
            case 10: case 11: shapes.rising(); shapes.falling(); break;
            case 12: case 13: shapes.vertical(); shapes.horizontal(); break;
            case 14: case 15: shapes.dot(); break;
            // The empty pattern element is still written, so the url in the layer's style rule
            // finds its target.
            default: break;  // no hatch of its own
        }
        out += "</pattern>";
    }
    return out;
}

std::string write_svg_layer_styles(const Technology& technology, bool light_page) {
    return write_svg_layer_styles(technology.layers, light_page);
}

std::string write_svg_layer_patterns(const Technology& technology, const Box<double, 2>& bounds, bool light_page,
                                     double scale) {
    return write_svg_layer_patterns(technology.layers, bounds, light_page, scale);
}

}  // namespace zelk
