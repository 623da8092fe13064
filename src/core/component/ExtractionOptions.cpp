#include "component/ExtractionOptions.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "object/TextStream.hpp"
#include "technology/Technology.hpp"

namespace zelk {

std::optional<LayerPair> ordered_layer_pair(const Layer& a, const Layer& b) noexcept {
    if (a == b) return std::nullopt;
    return a < b ? LayerPair{a, b} : LayerPair{b, a};
}

namespace {

// The options' pairs when given, else the technology's.
LayerPairSet selected_pairs(const Component& component, const ExtractionOptions& options) {
    if (options.connected_layers) return *options.connected_layers;
    LayerPairSet pairs;
    if (component.technology)
        for (const auto& pair : component.technology->connected_layers) pairs.insert(pair);
    return pairs;
}

}  // namespace

LayerSet resolve_conductive_layers(const Component& component, const ExtractionOptions& options) {
    LayerSet result;
    if (options.conductive_layers) {
        result = *options.conductive_layers;
    } else if (component.technology) {
        result = component.technology->flagged_layers(&LayerSpec::conductive);
        for (const auto& [a, b] : selected_pairs(component, options)) {
            result.insert(a);
            result.insert(b);
        }
    }
    for (const Layer& layer : options.excluded_layers) result.erase(layer);
    return result;
}

LayerSet resolve_device_layers(const Component& component, const ExtractionOptions& options) {
    if (options.device_layers) return *options.device_layers;
    if (component.technology) return component.technology->flagged_layers(&LayerSpec::device_marker);
    return {};
}

LayerPairSet resolve_connected_pairs(const Component& component, const ExtractionOptions& options,
                                     const LayerSet& conductive) {
    LayerPairSet result;
    for (const auto& [a, b] : selected_pairs(component, options)) {
        if (!conductive.contains(a) || !conductive.contains(b)) continue;
        const auto pair = ordered_layer_pair(a, b);
        if (!pair || options.excluded_layer_connections.contains(*pair)) continue;
        result.insert(*pair);
    }
    return result;
}

bool layer_pair_connected(const LayerPairSet& pairs, const Layer& a, const Layer& b) {
    const auto pair = ordered_layer_pair(a, b);
    return pair && pairs.contains(*pair);
}

namespace {

void append_word(std::string& key, uint64_t value) {
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_layers(std::string& key, const LayerSet& layers) {
    append_word(key, layers.size());
    for (const Layer& layer : layers) {
        append_word(key, layer.layer);
        append_word(key, layer.datatype);
    }
}

void append_pairs(std::string& key, const LayerPairSet& pairs) {
    append_word(key, pairs.size());
    for (const auto& [a, b] : pairs) {
        append_word(key, a.layer);
        append_word(key, a.datatype);
        append_word(key, b.layer);
        append_word(key, b.datatype);
    }
}

void append_components(std::string& key, const DependencyMap& components) {
    std::vector<uintptr_t> addresses;
    addresses.reserve(components.size());
    for (const auto& [address, component] : components) addresses.push_back(reinterpret_cast<uintptr_t>(address));
    std::sort(addresses.begin(), addresses.end());
    append_word(key, addresses.size());
    for (uintptr_t address : addresses) append_word(key, address);
}

}  // namespace

void append_extraction_options_key(std::string& key, const ExtractionOptions& options) {
    key.push_back(options.conductive_layers ? 1 : 0);
    if (options.conductive_layers) append_layers(key, *options.conductive_layers);
    key.push_back(options.connected_layers ? 1 : 0);
    if (options.connected_layers) append_pairs(key, *options.connected_layers);
    key.push_back(options.device_layers ? 1 : 0);
    if (options.device_layers) append_layers(key, *options.device_layers);
    append_layers(key, options.excluded_layers);
    append_pairs(key, options.excluded_layer_connections);
    key.push_back(options.connect_by_abutment ? 1 : 0);
    append_components(key, options.black_boxes);
    append_components(key, options.conductive_components);
}

void check_layer_declarations(const Component& component, const ExtractionOptions& options, ErrorHandler& error) {
    if (options.conductive_layers || error.has_error()) return;
    static const char* none_message =
        "Electrical connectivity extraction found no conductive layers. Declare them in 'LayerSpec.conductive' or "
        "pass 'conductive_layers' explicitly.";
    if (!component.technology) {
        error.warning(none_message);
        return;
    }
    const LayerSet declared = component.technology->flagged_layers(&LayerSpec::conductive);
    LayerSet undeclared;
    for (const auto& [a, b] : selected_pairs(component, options)) {
        if (!declared.contains(a)) undeclared.insert(a);
        if (!declared.contains(b)) undeclared.insert(b);
    }
    if (!undeclared.empty()) {
        TextStream text;
        text << "Connected layer pairs use undeclared conductive layer" << (undeclared.size() > 1 ? "s " : " ");
        bool first = true;
        for (const Layer& layer : undeclared) {
            text << (first ? "" : ", ") << layer;
            first = false;
        }
        text << ", which extraction treats as conductive. Declare them in 'LayerSpec.conductive'.";
        error.warning(text.str());
    } else if (declared.empty()) {
        error.warning(none_message);
    }
}

}  // namespace zelk
