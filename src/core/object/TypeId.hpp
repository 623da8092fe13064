#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

// Type identity of every core object. The numbering is part of the design-file
// and JSON store formats and must never change.
enum class TypeId : uint8_t {
    Void = 0,
    Store = 1,
    Properties = 2,
    RandomVariable = 3,
    Expression = 4,
    Native = 5,
    Medium = 6,
    LayerSpec = 7,
    MaskSpec = 8,
    ExtrusionSpec = 9,
    PortSpec = 10,
    Technology = 11,
    Rectangle = 12,
    Circle = 13,
    Polygon = 14,
    Path = 15,
    Polyhedron = 16,
    Extruded = 17,
    ConstructiveSolid = 18,
    Label = 19,
    Port = 20,
    FiberPort = 21,
    GaussianPort = 22,
    Terminal = 23,
    Model = 24,
    Reference = 25,
    Component = 26,
    SMatrix = 27,
    PoleResidueMatrix = 28,
    TimeDomainModel = 29,
    TimeSeries = 30,
    TimeStepper = 31,
    Interpolator = 32,
    ZMatrix = 33,
    YMatrix = 34,
    MNAMatrix = 35,
    PathLengthMatching = 36,
};

constexpr uint8_t type_id_count = 37;

// Name of a type id; empty for ids outside the table.
std::string type_name(uint8_t id);
inline std::string type_name(TypeId id) { return type_name(static_cast<uint8_t>(id)); }

// Inverse of type_name: exact, case-sensitive; unknown names give 0 (Void).
uint8_t type_id(std::string_view name);

}  // namespace zelk
