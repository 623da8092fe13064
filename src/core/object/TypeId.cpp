/*
 * Maps type ids to names and back through one table, where an id is simply an index.
 */
#include "object/TypeId.hpp"

#include <array>

namespace zelk {

namespace {
// Entry order must follow the TypeId numbering: index 12 is "Rectangle". A name out of place would
// silently shift both lookups.
constexpr std::array<std::string_view, type_id_count> names = {
    "Void",          "Store",        "Properties",         "RandomVariable", "Expression",
    "Native",        "Medium",       "LayerSpec",          "MaskSpec",       "ExtrusionSpec",
    "PortSpec",      "Technology",   "Rectangle",          "Circle",         "Polygon",
    "Path",          "Polyhedron",   "Extruded",           "ConstructiveSolid", "Label",
    "Port",          "FiberPort",    "GaussianPort",       "Terminal",       "Model",
    "Reference",     "Component",    "SMatrix",            "PoleResidueMatrix", "TimeDomainModel",
    "TimeSeries",    "TimeStepper",  "Interpolator",       "ZMatrix",        "YMatrix",
    "MNAMatrix",     "PathLengthMatching",
};
}  // namespace

std::string type_name(uint8_t id) {
    if (id >= type_id_count) return {};
    return std::string(names[id]);
}

uint8_t type_id(std::string_view name) {
    for (uint8_t i = 0; i < type_id_count; ++i)
        if (names[i] == name) return i;
    // The same value as a match on "Void", so callers can't tell the two apart from the result.
    return 0;
}

}  // namespace zelk
