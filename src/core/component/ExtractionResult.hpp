#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "component/NetlistKeys.hpp"
#include "geometry/Polygon.hpp"

namespace zelk {

// A conductor shape of an extracted net; the tag is the extraction's own.
struct TaggedPolygon {
    uint64_t tag = 0;
    Polygon polygon;
};

// Electrical nets of a component hierarchy as found in its geometry.
struct ExtractionResult {
    std::vector<std::vector<ExtractedTerminal>> net_terminals;
    std::vector<std::vector<TaggedPolygon>> net_conductors;
    // Issued again to every caller that asks for warnings.
    std::vector<std::string> warnings;
};

}  // namespace zelk
