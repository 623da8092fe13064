/*
 * Wraps drawn elements into a complete SVG document and derives outline colours from fills.
 * svg_document takes its view box from svg_view_box and sizes every stroke, font and symbol from
 * the height of that box. The drawing keeps y pointing up inside a flipped group, which is why the
 * view box is computed from negated y values.
 */
#include "geometry/SvgDocument.hpp"
#include "object/TextStream.hpp"

#include <algorithm>
#include <cmath>

namespace zelk {

std::array<double, 4> svg_view_box(const Box<double, 2>& bounds) {
    double w = bounds.max[0] - bounds.min[0];
    double h = bounds.max[1] - bounds.min[1];
    // The margin follows the larger side and is the same all round. Bounds (0,0) to (100,40) give
    // m = 5 and the view box -5, -45, 110, 50.
    double m = std::max(w, h) * 0.05;
    return {bounds.min[0] - m, -bounds.max[1] - m, w + 2 * m, h + 2 * m};
}

// The body, style and definitions are inserted as they are, so the caller must pass valid, already
// escaped markup.
std::string svg_document(std::string_view body, const Box<double, 2>& bounds, std::string_view style,
                         std::string_view defs, double scale) {
    // The picture is 10 * scale rem high and shows vb[3] units, so the unit u below is always 0.1
    // rem on screen. A box height of 50 at scale 1 gives u = 0.5.
    std::array<double, 4> vb = svg_view_box(bounds);
    // Every stroke and symbol size is a multiple of this, so lines keep their
    // apparent width whatever the size of the drawing.
    double u = 0.01 * vb[3] / scale;

    // The caller's style follows the built-in rules and so wins over those of equal specificity.
    // Labels are flipped once more to undo the group's mirroring of text.
    TextStream out;
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(6);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\""
        << " height=\"" << 10 * scale << "rem\" viewBox=\"" << vb[0] << ' ' << vb[1] << ' ' << vb[2] << ' '
        << vb[3]
        << "\"><style>path{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" << u
        << ";}rect{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" << u
        << ";}circle{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" << u
        << ";}ellipse{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" << u
        << ";}.reference{fill:none;stroke:#221f20;stroke-width:" << 0.7 * u
        << ";}.label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:" << 8 * u
        << "px;}.terminal{fill:none;stroke:#805080;stroke-width:" << u << ";}.dashed{stroke-dasharray:" << 5 * u
        << "," << 3 * u << ";}.port{fill:none;stroke:#805080;stroke-width:" << 2 * u
        << ";}.virtual-connection{fill:none;stroke:#907090;stroke-width:" << 1.5 * u << ";}" << style
        << "</style><defs><path id=\"port-symbol\" class=\"port\" d=\"M 0," << -4 * u << " L " << 6 * u
        << ",0 0," << 4 * u
        << "\" /><path id=\"ref-port-symbol\" class=\"port\" style=\"stroke-opacity:0.33;\" d=\"M 0," << -3 * u
        << " C " << 4 * u << "," << -3 * u << ' ' << 4 * u << "," << 3 * u << " 0," << 3 * u
        << "\" /><circle id=\"port-bend-symbol\" style=\"stroke-width:0;stroke:none;fill:#805080;fill-opacity:1;\" "
           "cx=\"0\" cy=\"0\" r=\""
        << 1.8 * u
        << "\" /><circle id=\"connection-symbol\" style=\"stroke-width:0;stroke:none;fill:#907090;fill-opacity:1;\" "
           "cx=\"0\" cy=\"0\" r=\""
        << 2.1 * u << "\" />" << defs << "</defs><g transform=\"scale(1 -1)\">" << body << "</g></svg>";
    return out.str();
}

Color svg_stroke_color(const Color& fill) {
    double r = fill[0] / 255.0, g = fill[1] / 255.0, b = fill[2] / 255.0;
    // Brightness up to 0.5 leaves the fill unchanged and from 0.9 on scales it by 0.45, with a
    // smooth step between. Brightness 0.7 gives l = 0.5 and a factor of 0.725; white becomes 115
    // in each channel.
    double l = (0.299 * r + 0.587 * g + 0.114 * b - 0.5) / 0.4;
    // 0.45 itself, not 1 - 0.55: the two differ in the last bit, which moves
    // exact halves (a channel of 50 gives 22.5) to the other side.
    double f = l <= 0 ? 1.0 : (l < 1 ? 1.0 - 0.55 * l * l * (3 - 2 * l) : 0.45);
    // Starting from a copy carries the alpha over, as the loop touches only the three colour
    // channels.
    Color result = fill;
    for (int i = 0; i < 3; ++i)
        result[i] = static_cast<uint8_t>(std::clamp(std::round(fill[i] / 255.0 * f * 255.0), 0.0, 255.0));
    return result;
}

}  // namespace zelk
