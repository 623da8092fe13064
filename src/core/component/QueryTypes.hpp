#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"
#include "object/FlatMap.hpp"

namespace zelk {

class Label;
class Structure;

// Tree query results by layer, in (layer, datatype) order.
using StructureMap = std::map<Layer, std::vector<std::shared_ptr<Structure>>>;
using LabelMap = std::map<Layer, std::vector<std::shared_ptr<Label>>>;

// Component names whose own items a tree query leaves out.
using ComponentNameSet = std::unordered_set<std::string>;
// Layers a measure looks at; a null filter means every layer.
using LayerFilter = std::unordered_set<Layer>;

// (object address, repetition index); components use index -1, and so do
// references measured over all their instances.
using MeasureKey = std::pair<const void*, int64_t>;

struct MeasureKeyHash {
    size_t operator()(const MeasureKey& key) const noexcept {
        auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.first));
        return static_cast<size_t>(hash_combine(address, static_cast<uint64_t>(key.second)));
    }
};

// Per-query memos of the bounds and hull measures. They record no options:
// every entry of one memo is made with the same label flag and layer filter.
// The bounds memo of a small hierarchy holds its entries without allocating.
using BoundsMemo = FlatMap<MeasureKey, Bounds, 8, MeasureKeyHash>;
using HullMemo = std::unordered_map<MeasureKey, std::vector<Point>, MeasureKeyHash>;

// One crossing of a cut line: covered width and the offset of its middle from
// the segment's centre, in database units.
struct ProfileEntry {
    int64_t width = 0;
    int64_t offset = 0;
    Layer layer;

    bool operator==(const ProfileEntry&) const = default;
};

}  // namespace zelk
