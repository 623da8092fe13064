#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/Component.hpp"
#include "component/ComponentExport.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

// The nets of one subcircuit: a union-find over (instance index, pin name),
// the index -1 standing for the subcircuit's own pins.
struct NetUnion {
    using Key = std::pair<int64_t, std::string>;

    std::map<Key, uint64_t> ids;
    std::vector<uint64_t> parent;
    std::unordered_map<uint64_t, std::string> names;
    std::unordered_set<std::string> used;
    uint64_t counter = 0;

    uint64_t find(const Key& key);
    void unite(const Key& a, const Key& b);
    const std::string& net_name(const Key& key);
};

// The state of writing one SPICE schematic of a component hierarchy.
struct SpiceSchematicWriter {
    const ExportSeenMap* prepared = nullptr;
    ErrorHandler* error = nullptr;
    nlohmann::json* schematic_info = nullptr;
    bool* cache_bypassed = nullptr;
    const Settings* settings = nullptr;
    std::string text;
    std::unordered_set<const Component*> written;
    std::unordered_map<std::string, std::string> cell_names;

    bool write_component(const Component* component);
};

// Writes one subcircuit per component reached from the first of `components`
// and records each written instance's placement in `schematic_info`.
bool write_spice_schematic(const std::string& path, const std::vector<std::shared_ptr<Component>>& components,
                           const ExportSeenMap& prepared, nlohmann::json& schematic_info, bool* cache_bypassed,
                           const Settings& settings, ErrorHandler& error);

bool is_route_component(const Component& component);
std::vector<std::string> pin_names(const Component& component);
bool check_spice_name(const std::string& name, const std::string& context, ErrorHandler& error);

// Copies the placements of `schematic_info` into the schematic subcircuit
// instances of an LVS results document.
void add_schematic_placements(nlohmann::json& document, const nlohmann::json& schematic_info);

}  // namespace zelk
