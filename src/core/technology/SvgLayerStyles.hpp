#pragma once
// The look of a technology's layers in SVG pictures: CSS rules for the groups
// of each layer's structures and labels, and hatch patterns for the layers
// drawn hatched. Picture writers put the rules in the document's style block
// and the patterns in its defs block.
#include <string>

#include "geometry/Box.hpp"
#include "geometry/SvgDocument.hpp"
#include "technology/LayerSpec.hpp"

namespace zelk {

class Technology;

// "#rrggbb" in lower-case hexadecimal; alpha is not written.
std::string svg_color_text(const Color& color);

// Rules of the classes layer_L_D (outline, then fill: solid with the layer's
// alpha as opacity, none when hollow, else its pattern) and label_L_D, over
// the layers in name order; empty without layers. On a light page outlines
// and labels take svg_stroke_color of the layer colour.
std::string write_svg_layer_styles(const LayerSpecMap& layers, bool light_page);

// One <pattern id="pat-layer_L_D"> per layer whose pattern is 2 or more, in
// name order; empty when no layer is hatched. Hatches are sized from the
// picture: `bounds` in user units and the drawing `scale` (positive) that the
// document is given, so they look alike on pictures of any size.
std::string write_svg_layer_patterns(const LayerSpecMap& layers, const Box<double, 2>& bounds, bool light_page,
                                     double scale);

// The same over a technology's layers.
std::string write_svg_layer_styles(const Technology& technology, bool light_page);
std::string write_svg_layer_patterns(const Technology& technology, const Box<double, 2>& bounds, bool light_page,
                                     double scale);

}  // namespace zelk
