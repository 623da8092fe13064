#include "verification/SpiceSchematicWriter.hpp"

#include <cmath>

#include "component/ExtractionOptions.hpp"
#include "component/NetlistBuild.hpp"
#include "object/JsonTree.hpp"
#include "object/ParametricData.hpp"
#include "object/Units.hpp"
#include "verification/Verification.hpp"

namespace zelk {

uint64_t NetUnion::find(const Key& key) {
    auto [it, inserted] = ids.try_emplace(key, parent.size());
    if (inserted) parent.push_back(it->second);
    uint64_t id = it->second;
    while (parent[id] != id) {
        parent[id] = parent[parent[id]];
        id = parent[id];
    }
    return id;
}

void NetUnion::unite(const Key& a, const Key& b) {
    const uint64_t root_a = find(a);
    const uint64_t root_b = find(b);
    parent[root_a] = root_b;
}

const std::string& NetUnion::net_name(const Key& key) {
    const uint64_t root = find(key);
    std::string& name = names[root];
    if (!name.empty()) return name;
    if (key.first == -1) {
        name = key.second;
        return name;
    }
    for (;;) {
        std::string candidate = "N" + std::to_string(++counter);
        if (!used.count(candidate)) {
            name = std::move(candidate);
            return name;
        }
    }
}

bool is_route_component(const Component& component) {
    if (!component.parametric_data) return false;
    return component.parametric_data->function_name().rfind("zelphane.parametric.route", 0) == 0;
}

std::vector<std::string> pin_names(const Component& component) {
    std::vector<std::string> names;
    names.reserve(component.ports.size() + component.terminals.size());
    for (const auto& entry : component.ports) names.push_back(entry.first);
    for (const auto& entry : component.terminals) names.push_back(entry.first);
    return names;
}

bool check_spice_name(const std::string& name, const std::string& context, ErrorHandler& error) {
    bool good = !name.empty() && name[0] != '*' && name[0] != ';' &&
                name.find_first_of(std::string(" \t\n\r\f\v=\"'", 10)) == std::string::npos;
    if (good) return true;
    error.error(context +
                " cannot be written to a SPICE schematic: names must be non-empty, without whitespace, '=', '\"' or "
                "\"'\", and must not start with '*' or ';'.");
    return false;
}

namespace {

bool plain_spice_name(const std::string& name) {
    static const std::string punctuation = "_.:,!+$/&\\#[]|<>";
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && punctuation.find(c) == std::string::npos) return false;
    }
    return true;
}

double reduce_rotation(double rotation) { return std::fmod(std::fmod(rotation, 360.0) + 360.0, 360.0); }

JsonTree placement_of(const Reference& reference) {
    JsonTree placement = nlohmann::json::object();
    json_set(placement, "x", round9(static_cast<double>(reference.origin[0]) / user_to_database));
    json_set(placement, "y", round9(static_cast<double>(reference.origin[1]) / user_to_database));
    json_set(placement, "rotation", round9(reduce_rotation(reference.rotation)));
    json_set(placement, "mirror", reference.x_reflection);
    json_set(placement, "scale", round9(reference.scaling));
    return placement;
}

}  // namespace

bool SpiceSchematicWriter::write_component(const Component* c) {
    if (!written.insert(c).second) return true;
    for (const auto& reference : c->references) {
        if (!reference || !reference->component || is_route_component(*reference->component)) continue;
        auto found = prepared->find(reference->component.get());
        if (found == prepared->end()) {
            error->error("Component '" + reference->component->name + "' was not prepared for export.");
            return false;
        }
        if (!write_component(found->second.get())) return false;
    }

    const std::vector<std::string> pins = pin_names(*c);
    NetUnion nets;
    for (const std::string& pin : pins) {
        if (!check_spice_name(pin, "Port or terminal '" + pin + "' of component '" + c->name + "'", *error))
            return false;
        if (!nets.used.insert(to_upper(pin)).second) {
            error->error("Component '" + c->name + "' has ports or terminals named '" + pin +
                         "' that differ only in case.");
            return false;
        }
    }

    Netlist netlist;
    if (!c->references.empty()) {
        const ExtractionOptions options;
        const NetlistExtractor extractor = netlist_extractor(*c, options, *settings, false, cache_bypassed);
        netlist = get_netlist(*c, *error, false, true, extractor, cache_bypassed, *settings);
        if (error->has_error()) return false;
    }

    auto key = [](uint64_t instance, const std::string& name) {
        return NetUnion::Key{instance == boundary_instance ? -1 : static_cast<int64_t>(instance), name};
    };
    for (const auto* pairs : {&netlist.connections, &netlist.butt_couplings, &netlist.virtual_connections})
        for (const auto& [a, b] : *pairs) nets.unite(key(a.instance, a.port_name), key(b.instance, b.port_name));
    for (const auto& [port, name] : netlist.ports) nets.unite(key(port.instance, port.port_name), {-1, name});
    for (const auto& [terminal, name] : netlist.terminals)
        if (!terminal.from_port) nets.unite(key(terminal.instance, terminal.terminal), {-1, name});
    for (const auto* list : {&netlist.nets, &netlist.virtual_nets})
        for (const InstanceNet& net : *list) {
            const InstanceTerminal* first = nullptr;
            for (const InstanceTerminal& member : net) {
                if (member.from_port) continue;
                if (!first)
                    first = &member;
                else
                    nets.unite(key(first->instance, first->terminal), key(member.instance, member.terminal));
            }
        }
    for (size_t i = 0; i < netlist.instances.size(); ++i) {
        const Component* placed = netlist.instances[i].component.get();
        if (!placed || !is_route_component(*placed)) continue;
        const std::vector<std::string> route_pins = pin_names(*placed);
        for (size_t p = 1; p < route_pins.size(); ++p)
            nets.unite({static_cast<int64_t>(i), route_pins[0]}, {static_cast<int64_t>(i), route_pins[p]});
    }

    const bool quoted = !plain_spice_name(c->name);
    std::string header = ".SUBCKT " + (quoted ? "\"" + c->name + "\"" : c->name);
    for (const std::string& pin : pins) {
        header += ' ';
        header += nets.net_name({-1, pin});
    }
    std::string body;
    JsonTree info = nlohmann::json::array();
    for (size_t i = 0; i < netlist.instances.size(); ++i) {
        json_append(info, nullptr);
        const Reference& instance = netlist.instances[i];
        if (!instance.component || is_route_component(*instance.component)) continue;
        auto found = prepared->find(instance.component.get());
        if (found == prepared->end()) {
            error->error("Component '" + instance.component->name + "' was not prepared for export.");
            return false;
        }
        const Component& m = *found->second;
        const std::vector<std::string> placed_pins = pin_names(m);
        if (placed_pins.empty()) continue;
        JsonTree placement = placement_of(instance);
        info.back().swap(placement);
        body += 'X';
        body += std::to_string(i);
        for (const std::string& pin : placed_pins) {
            body += ' ';
            body += nets.net_name({static_cast<int64_t>(i), pin});
        }
        body += ' ';
        body += m.name;
        body += '\n';
    }
    if (pins.empty() && body.empty()) return true;
    if (!check_spice_name(c->name, "Component name '" + c->name + "'", *error)) return false;
    auto [entry, added] = cell_names.try_emplace(to_upper(c->name), c->name);
    if (entry->second != c->name) {
        error->error("Components '" + entry->second + "' and '" + c->name +
                     "' differ only in case, which SPICE schematics do not distinguish.");
        return false;
    }
    text += header;
    text += '\n';
    text += body;
    text += ".ENDS\n";
    json_set(*schematic_info, c->name, std::move(info));
    return true;
}

bool write_spice_schematic(const std::string& path, const std::vector<std::shared_ptr<Component>>& components,
                           const ExportSeenMap& prepared, nlohmann::json& schematic_info, bool* cache_bypassed,
                           const Settings& settings, ErrorHandler& error) {
    if (components.empty() || !components.front()) {
        error.error("No component to write as a SPICE schematic.");
        return false;
    }
    SpiceSchematicWriter writer;
    writer.prepared = &prepared;
    writer.error = &error;
    writer.schematic_info = &schematic_info;
    writer.cache_bypassed = cache_bypassed;
    writer.settings = &settings;
    if (!writer.write_component(components.front().get())) return false;
    int failure = 0;
    if (!write_text_file(path, writer.text, &failure)) {
        error.system_error(failure, "Unable to write '" + path + "'.");
        return false;
    }
    return true;
}

void add_schematic_placements(nlohmann::json& document, const nlohmann::json& schematic_info) {
    if (schematic_info.is_null() || ((schematic_info.is_object() || schematic_info.is_array()) &&
                                     schematic_info.empty()))
        return;
    if (!document.is_object() || !schematic_info.is_object()) return;
    auto schematic = document.find("schematic");
    if (schematic == document.end() || !schematic->is_object()) return;
    std::unordered_map<std::string, const nlohmann::json*> cells;
    for (const auto& [name, value] : schematic_info.items()) cells.try_emplace(to_upper(name), &value);
    auto circuits = schematic->find("circuits");
    if (circuits == schematic->end() || !circuits->is_array()) return;
    for (nlohmann::json& circuit : *circuits) {
        if (!circuit.is_object()) continue;
        auto name = circuit.find("name");
        if (name == circuit.end() || !name->is_string()) continue;
        auto cell = cells.find(to_upper(name->get<std::string>()));
        if (cell == cells.end() || !cell->second->is_array()) continue;
        const nlohmann::json& list = *cell->second;
        auto instances = circuit.find("subcircuits");
        if (instances == circuit.end() || !instances->is_array()) continue;
        for (nlohmann::json& instance : *instances) {
            if (!instance.is_object()) continue;
            auto instance_name = instance.find("name");
            if (instance_name == instance.end() || !instance_name->is_string()) continue;
            const std::string& digits = instance_name->get_ref<const std::string&>();
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            uint64_t index = 0;
            bool fits = true;
            for (char d : digits) {
                const uint64_t digit = static_cast<uint64_t>(d - '0');
                if (index > (UINT64_MAX - digit) / 10) {
                    fits = false;
                    break;
                }
                index = index * 10 + digit;
            }
            if (!fits || index >= list.size() || list[index].is_null()) continue;
            json_set(instance, "placement", json_copy(list[index]));
        }
    }
}

}  // namespace zelk
