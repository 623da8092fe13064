#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "component/ComponentMask.hpp"
#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class ExtrusionSpec;
class Rectangle;
class Structure;
class Structure3D;

using LayerStructureCache = std::unordered_map<Layer, std::vector<std::shared_ptr<Structure>>>;

// What every step of a direct mask extrusion shares within one call.
struct DirectExtrusionContext {
    const Component* component = nullptr;
    std::shared_ptr<Rectangle> bounds_face;
    const ExtrusionSpec* extrusion_spec = nullptr;
    int classification = 0;
    int64_t heal = 0;
    int64_t extrusion_tolerance = 0;
    LayerStructureCache* layer_structures = nullptr;
    MaskMemo* memo = nullptr;
};

// Solids of `mask` built without polygon booleans: one extruded solid per
// structure of a layer, one constructive solid per mask operation. Appended
// to `solids`; true when the mask counts as used.
bool extrude_mask_direct(const MaskSpec& mask, DirectExtrusionContext& context,
                         std::vector<std::shared_ptr<Structure3D>>& solids, const Settings& settings,
                         ErrorHandler& error);

// The solids of the component's tree for every extrusion specification of
// its technology, in technology order. Extended ports are prolonged by
// `port_extension` for the duration of the call (the component's layers are
// put back before it returns); the specifications that produced solids are
// appended to `used_extrusions`. Classification 0 is optical, 1 electrical.
std::vector<std::shared_ptr<Structure3D>> extrude_component(
    Component& component, int64_t port_extension, int64_t heal, int64_t extrusion_tolerance, int classification,
    std::vector<std::shared_ptr<ExtrusionSpec>>& used_extrusions, const Settings& settings, ErrorHandler& error);

}  // namespace zelk
