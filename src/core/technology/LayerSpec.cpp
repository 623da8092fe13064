/*
 * Translates pattern and colour names, derives a default display style from layer numbers, and
 * gives layer descriptions their text, comparison, swap and copy. The defaults depend on their
 * arguments alone, so a layer gets the same style each time. Pattern numbers are positions in the
 * name table and basic colour indices are positions in the hue table, which ties the lookups, the
 * printed text and the default colour to the order of those tables.
 */
#include "technology/LayerSpec.hpp"

#include <bit>
#include <cmath>
#include <iomanip>
#include <locale>
#include <utility>

#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

// The position is the pattern's number, so reordering the entries would change the meaning of
// stored patterns. Backslashes are escaped: entry 2 is one backslash, entry 3 is two.
constexpr std::string_view pattern_names[layer_pattern_count] = {
    "solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx", "+", "++", ".", ":"};

// Hue of each basic colour in sixths of a turn, as single-precision bit
// patterns; -1 is grey.
constexpr uint32_t basic_hue_bits[9] = {0x40600000, 0x00000000, 0x3f6aaaab, 0x40900000, 0x3fc00000,
                                        0x3f000000, 0x403aaaab, 0x40aaaaab, 0xbf800000};

struct ColorName {
    std::string_view name;
    int index;
};
// Each index is also a position in basic_hue_bits; both spellings of grey lead to the last entry.
constexpr ColorName color_names[] = {{"blue", 0},  {"red", 1},  {"yellow", 2}, {"purple", 3}, {"green", 4},
                                     {"orange", 5}, {"cyan", 6}, {"magenta", 7}, {"gray", 8},   {"grey", 8}};

uint8_t color_byte(float channel, float m) {
    // Scaling by 256 and truncating turns 0.5 into 128. A channel of 1.0 gives 256, which no byte
    // holds, so the limits are applied before the cast, whose result would otherwise be undefined.
    float w = static_cast<float>(static_cast<double>(static_cast<float>(static_cast<double>(channel) + m)) * 256.0);
    if (w < 0.0f) return 0;
    if (w >= 256.0f) return 255;
    return static_cast<uint8_t>(w);
}

}  // namespace

std::string_view layer_pattern_name(LayerPattern pattern) {
    return pattern < layer_pattern_count ? pattern_names[pattern] : std::string_view();
}

std::optional<LayerPattern> layer_pattern_from_name(std::string_view name) {
    // A linear search with exact, case-sensitive comparison; an empty name matches nothing.
    for (LayerPattern i = 0; i < layer_pattern_count; ++i)
        if (pattern_names[i] == name) return i;
    return std::nullopt;
}

std::optional<int> basic_color_index(std::string_view name) {
    for (const ColorName& entry : color_names)
        if (entry.name == name) return entry.index;
    return std::nullopt;
}

// HLS to RGB with the precisions of the original rule: hue, saturation and the
// intermediate values are single precision, the products double.
LayerColor default_layer_color(const Layer& layer, int index) {
    // The remainder keeps the position inside the nine hues: index -1 on layer 10 picks entry 1,
    // and index 9 wraps to entry 0.
    const uint32_t table_index = (index >= 0 ? static_cast<uint32_t>(index) : layer.layer) % 9;
    const float h = std::bit_cast<float>(basic_hue_bits[table_index]);
    const int32_t sum = static_cast<int32_t>(layer.layer + layer.datatype);
    // The remainders choose among three lightness steps and two saturations. Layer 3 with datatype
    // 2 sums to 5, so a is 2 and b is 1, giving lightness 0.80 and saturation 1.0.
    const int32_t a = sum % 3;
    const int32_t b = sum % 2;
    const float l = static_cast<float>(a * 0.25 + 0.30000001192092896);
    const float s = h < 0.0f ? 0.0f : static_cast<float>(static_cast<float>(static_cast<float>(b) * 0.6f) + 0.4f);
    // The spread between the strongest and weakest channel: lightness 0.55 at full saturation
    // gives 0.9, and it shrinks toward black and white.
    const float c = static_cast<float>(static_cast<double>(s) * (1.0 - std::fabs(1.0 - 2.0 * static_cast<double>(l))));
    const float hm = std::fmod(h, 2.0f);
    const float x = static_cast<float>((1.0 - std::fabs(1.0 - static_cast<double>(hm))) * static_cast<double>(c));
    float r = 0, g = 0, bl = 0;
    // Grey, with its negative hue, also lands here, but its zero saturation makes c and x zero.
    // Index 8 on layer 1, datatype 0 has lightness 0.55, so each channel becomes 0.55 * 256,
    // truncated to 140.
    if (h < 1.0f) {
        r = c, g = x;
    } else if (h < 2.0f) {
        r = x, g = c;
    } else if (h < 3.0f) {
        g = c, bl = x;
    } else if (h < 4.0f) {
        g = x, bl = c;
    } else if (h < 5.0f) {
        r = x, bl = c;
    } else {
        r = c, bl = x;
    }
    // Lifts the channels so that their extremes lie evenly around the lightness: 0.55 - 0.45 puts
    // them between 0.1 and 1.0.
    const float m = static_cast<float>(static_cast<double>(l) - static_cast<double>(c) * 0.5);
    return {color_byte(r, m), color_byte(g, m), color_byte(bl, m), 24};
}

LayerPattern default_layer_pattern(const Layer& layer) {
    // Subtracts the smaller from the larger because the numbers are unsigned and would wrap
    // otherwise.
    const uint32_t difference = layer.layer > layer.datatype ? layer.layer - layer.datatype
                                                             : layer.datatype - layer.layer;
    // Yields 2 to 15, past solid and hollow: a difference of 1 gives 3, and 14 comes round to 2.
    return difference % 14 + 2;
}

LayerSpec::LayerSpec(const Layer& layer_, std::string description_, const LayerColor& color_,
                     LayerPattern pattern_, bool conductive_, bool device_marker_, int64_t min_width_,
                     int64_t min_spacing_)
    : BaseType(TypeId::LayerSpec),
      layer(layer_),
      description(std::move(description_)),
      color(color_),
      pattern(pattern_),
      conductive(conductive_),
      device_marker(device_marker_),
      min_width(min_width_),
      min_spacing(min_spacing_) {}

LayerSpec::~LayerSpec() = default;

std::string LayerSpec::str(bool repr) const {
    TextStream out;
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "LayerSpec " << layer;
        return out.str();
    }
    out << "LayerSpec(layer=" << layer << ", description=\"" << description << "\", color=\"#" << std::hex
        << std::setfill('0');
    // The cast prints a number instead of a character, and the width is set each time because it
    // lasts for one output only. Bytes 255, 0, 10, 24 come out as ff000a18.
    for (uint8_t byte : color) out << std::setw(2) << static_cast<unsigned>(byte);
    out << std::dec << "\", pattern=\"" << layer_pattern_name(pattern)
        << "\", conductive=" << (conductive ? "True" : "False")
        << ", device_marker=" << (device_marker ? "True" : "False");
    // Zero and negative minimums mean none and are left out of the text.
    if (min_width > 0) out << ", min_width=" << to_user_units(min_width);
    if (min_spacing > 0) out << ", min_spacing=" << to_user_units(min_spacing);
    out << ')';
    return out.str();
}

bool LayerSpec::operator==(const LayerSpec& other) const {
    return this == &other ||
           (layer == other.layer && color == other.color && pattern == other.pattern &&
            description == other.description && conductive == other.conductive &&
            device_marker == other.device_marker && min_width == other.min_width &&
            min_spacing == other.min_spacing);
}

void LayerSpec::swap_contents(LayerSpec& other) noexcept {
    using std::swap;
    // A new data member has to be added here and in operator== by hand; the defaulted copy
    // constructor picks it up by itself.
    swap(layer, other.layer);
    swap(description, other.description);
    swap(color, other.color);
    swap(pattern, other.pattern);
    swap(conductive, other.conductive);
    swap(device_marker, other.device_marker);
    swap(min_width, other.min_width);
    swap(min_spacing, other.min_spacing);
    properties().swap(other.properties());
}

std::shared_ptr<LayerSpec> copy_layer_spec(const std::shared_ptr<LayerSpec>& source, DeepCopyMap& memo) {
    return memo.copy(source, [](const LayerSpec& spec) { return std::make_shared<LayerSpec>(spec); });
}

}  // namespace zelk
