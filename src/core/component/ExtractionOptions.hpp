#pragma once
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "component/Component.hpp"
#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Layers by number, then datatype.
using LayerSet = std::set<Layer>;
// Always the smaller layer first and never a layer with itself.
using LayerPair = std::pair<Layer, Layer>;
using LayerPairSet = std::set<LayerPair>;

// The caller's choices for one electrical extraction. Absent options fall
// back on the root component's technology.
struct ExtractionOptions {
    std::optional<LayerSet> conductive_layers;
    std::optional<LayerPairSet> connected_layers;
    std::optional<LayerSet> device_layers;
    LayerSet excluded_layers;
    LayerPairSet excluded_layer_connections;
    // Geometry on two connected layers that only shares an edge or a corner
    // connects; one layer always connects on any contact.
    bool connect_by_abutment = true;
    // Read only through their own terminals' structures.
    DependencyMap black_boxes;
    // Read in full although their model describes their terminals.
    DependencyMap conductive_components;
};

// The pair with the smaller layer first; none for a layer with itself.
std::optional<LayerPair> ordered_layer_pair(const Layer& a, const Layer& b) noexcept;

// The layers that conduct: the explicit set, else the technology's
// conductive layers plus both layers of every selected connected pair; minus
// the excluded layers.
LayerSet resolve_conductive_layers(const Component& component, const ExtractionOptions& options);
// The explicit device layers, else the technology's device-marker layers.
LayerSet resolve_device_layers(const Component& component, const ExtractionOptions& options);
// The connected pairs in effect: both layers conduct, not excluded.
LayerPairSet resolve_connected_pairs(const Component& component, const ExtractionOptions& options,
                                     const LayerSet& conductive);
// Whether the two layers (in either order) form a pair of the set.
bool layer_pair_connected(const LayerPairSet& pairs, const Layer& a, const Layer& b);

// Appends the options to an extraction cache key: injective over the
// options, independent of the order in which components were listed. The
// component identities make it valid within this process only.
void append_extraction_options_key(std::string& key, const ExtractionOptions& options);

// At most one warning about layers the technology does not declare
// conductive; only when the conductive layers are not given explicitly.
void check_layer_declarations(const Component& component, const ExtractionOptions& options, ErrorHandler& error);

}  // namespace zelk
