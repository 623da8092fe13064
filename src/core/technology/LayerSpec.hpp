#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "geometry/Layer.hpp"
#include "object/BaseType.hpp"

namespace zelk {

class DeepCopyMap;

// Hatch pattern of a layer: 0 "solid", 1 "hollow", then pairs of a wide and a
// dense variant (2 "\", 3 "\\", ..., 14 ".", 15 ":"). A stored value above 15
// is kept as read; it has no name and draws no hatch.
using LayerPattern = uint32_t;
inline constexpr LayerPattern layer_pattern_count = 16;

// The name of a pattern; empty for a value outside the table.
std::string_view layer_pattern_name(LayerPattern pattern);
// The pattern of a name, matched exactly.
std::optional<LayerPattern> layer_pattern_from_name(std::string_view name);

// Display colour bytes: red, green, blue, alpha.
using LayerColor = std::array<uint8_t, 4>;

// Basic colour index of a name ("blue" 0, "red" 1, "yellow" 2, "purple" 3,
// "green" 4, "orange" 5, "cyan" 6, "magenta" 7, "gray"/"grey" 8).
std::optional<int> basic_color_index(std::string_view name);

// The colour a layer gets when none is given: a hue from the basic colour
// `index` (0 to 8), or from the layer number when the index is negative; the
// lightness and saturation from layer + datatype. Alpha is 24.
LayerColor default_layer_color(const Layer& layer, int index);
// The hatch pattern a layer gets when none is given; never solid or hollow.
LayerPattern default_layer_pattern(const Layer& layer);

// Description of one layer of a technology: display style, electrical role
// and process minimums (database units; 0 or less means none).
class LayerSpec : public BaseType {
public:
    LayerSpec() : BaseType(TypeId::LayerSpec) {}
    LayerSpec(const Layer& layer, std::string description, const LayerColor& color, LayerPattern pattern,
              bool conductive, bool device_marker, int64_t min_width, int64_t min_spacing);
    LayerSpec(const LayerSpec&) = default;
    ~LayerSpec() override;

    std::string str(bool repr) const override;
    // Values only; properties and identity take no part.
    bool operator==(const LayerSpec& other) const;
    // Exchanges values and properties; identity and the Python link stay.
    void swap_contents(LayerSpec& other) noexcept;

    Layer layer;
    std::string description;
    LayerColor color{0, 0, 0, 0};
    LayerPattern pattern = 0;
    bool conductive = false;
    bool device_marker = false;
    int64_t min_width = 0;
    int64_t min_spacing = 0;
};

// Layer specifications of a technology by name, in name order (byte by byte);
// lookups take string views.
using LayerSpecMap = std::map<std::string, std::shared_ptr<LayerSpec>, std::less<>>;

// The copy of `source` within one deep copy: made once, then shared.
std::shared_ptr<LayerSpec> copy_layer_spec(const std::shared_ptr<LayerSpec>& source, DeepCopyMap& memo);

}  // namespace zelk
