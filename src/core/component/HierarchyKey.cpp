#include "component/HierarchyKey.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/Component.hpp"
#include "files/QlfStream.hpp"
#include "geometry/StructureDispatch.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Port3DFiles.hpp"
#include "port/PortFiles.hpp"
#include "port/Terminal.hpp"
#include "port/TerminalFiles.hpp"
#include "technology/LayerSpec.hpp"
#include "technology/Technology.hpp"

namespace zelk {

void append_u64(std::string& key, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    key.append(bytes, 8);
}

void append_string(std::string& key, const std::string& text) {
    append_u64(key, text.size());
    key += text;
}

void append_layer(std::string& key, const Layer& layer) {
    append_u64(key, layer.layer);
    append_u64(key, layer.datatype);
}

namespace {

void append_double(std::string& key, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    append_u64(key, bits);
}

void append_flag(std::string& key, bool value) { key.push_back(value ? '\1' : '\0'); }

void append_address(std::string& key, const void* address) {
    append_u64(key, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
}

// The object's own key, or its design-file bytes when it has none.
template <typename T>
bool append_object_key(std::string& key, const std::shared_ptr<T>& object, ContentKeyTable& table) {
    append_flag(key, static_cast<bool>(object));
    if (!object) return true;
    const size_t mark = key.size();
    if (object->append_content_key(key, table)) return true;
    key.resize(mark);
    ErrorHandler local;
    const std::string bytes = qlf_content_bytes(object, false, false, local);
    if (local.has_error()) return false;
    append_string(key, bytes);
    return true;
}

template <typename Map>
bool append_named_keys(std::string& key, const Map& items, ContentKeyTable& table) {
    append_u64(key, items.size());
    for (const auto& [name, item] : items) {
        append_string(key, name);
        if (!append_object_key(key, item, table)) return false;
    }
    return true;
}

class KeyBuilder {
public:
    KeyBuilder(std::string& key, bool include_structures) : key_(key), include_structures_(include_structures) {}

    // Iterative, so the depth of the hierarchy costs no stack.
    bool run(const Component& root) {
        if (!enter(root)) return false;
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            const auto& references = frame.component->references;
            if (frame.next == references.size()) {
                path_.erase(frame.component);
                const uint64_t ordinal = ordinals_.size();
                ordinals_.emplace(frame.component, ordinal);
                stack_.pop_back();
                continue;
            }
            const std::shared_ptr<Reference> reference = references[frame.next++];
            append_flag(key_, static_cast<bool>(reference));
            if (!reference) continue;
            append_address(key_, reference.get());
            append_u64(key_, static_cast<uint64_t>(reference->origin[0]));
            append_u64(key_, static_cast<uint64_t>(reference->origin[1]));
            append_double(key_, reference->rotation);
            append_double(key_, reference->scaling);
            append_flag(key_, reference->x_reflection);
            append_u64(key_, reference->repetition.columns);
            append_u64(key_, reference->repetition.rows);
            append_u64(key_, static_cast<uint64_t>(reference->repetition.spacing[0]));
            append_u64(key_, static_cast<uint64_t>(reference->repetition.spacing[1]));
            // Held to the end: keys of 3D ports run Python code (their media
            // write themselves), during which another thread may drop the
            // last owner of a component on the way, and the addresses of
            // the components entered stand in the key.
            std::shared_ptr<const Component> placed = reference->component;
            append_flag(key_, static_cast<bool>(placed));
            if (placed && !enter(*placed)) return false;
            if (placed) kept_.push_back(std::move(placed));
        }
        return true;
    }

private:
    struct Frame {
        const Component* component;
        size_t next;
    };

    bool enter(const Component& component) {
        if (auto found = ordinals_.find(&component); found != ordinals_.end()) {
            key_.push_back('\1');
            append_u64(key_, found->second);
            return true;
        }
        if (!path_.insert(&component).second) return false;
        key_.push_back('\0');
        append_address(key_, &component);
        append_string(key_, component.name);
        // Whether the active electrical model stands for the terminals.
        const auto model = component.active_model(true);
        append_flag(key_, model && model->uses_port_map());
        if (include_structures_) {
            append_u64(key_, component.structures.size());
            for (const auto& [layer, list] : component.structures) {
                append_layer(key_, layer);
                append_u64(key_, list.size());
                for (const auto& structure : list)
                    if (!append_object_key(key_, structure, table_)) return false;
            }
        }
        // Held: the 3D ports' keys run Python code, during which another
        // thread may change the component.
        const std::map<std::string, std::shared_ptr<Port3D>> ports3d = component.ports3d;
        if (!append_named_keys(key_, component.terminals, table_) ||
            !append_named_keys(key_, component.ports, table_) || !append_named_keys(key_, ports3d, table_))
            return false;
        append_u64(key_, component.references.size());
        stack_.push_back({&component, 0});
        return true;
    }

    std::string& key_;
    bool include_structures_;
    std::unordered_map<const Component*, uint64_t> ordinals_;
    std::unordered_set<const Component*> path_;
    std::vector<Frame> stack_;
    std::vector<std::shared_ptr<const Component>> kept_;
    ContentKeyTable table_;
};

void append_layer_set(std::string& key, const std::vector<Layer>& layers) {
    append_u64(key, layers.size());
    for (const Layer& layer : layers) append_layer(key, layer);
}

}  // namespace

bool connectivity_cache_key(const Component& component, std::string& key, bool include_structures,
                            const Settings& settings) {
    append_address(key, &component);
    append_u64(key, static_cast<uint64_t>(settings.grid));
    append_u64(key, static_cast<uint64_t>(settings.tolerance));
    if (const auto& technology = component.technology) {
        std::set<Layer> conductive, devices;
        for (const auto& [name, spec] : technology->layers) {
            if (!spec) continue;
            if (spec->conductive) conductive.insert(spec->layer);
            if (spec->device_marker) devices.insert(spec->layer);
        }
        append_layer_set(key, {conductive.begin(), conductive.end()});
        append_layer_set(key, {devices.begin(), devices.end()});
        append_u64(key, technology->connected_layers.size());
        for (const auto& [first, second] : technology->connected_layers) {
            append_layer(key, first);
            append_layer(key, second);
        }
    } else {
        for (int i = 0; i < 3; ++i) append_u64(key, 0);
    }
    return KeyBuilder(key, include_structures).run(component);
}

NetlistCacheKey hierarchy_cache_key(const Component& component, bool include_structures, const Settings& settings) {
    NetlistCacheKey result;
    result.usable = connectivity_cache_key(component, result.bytes, include_structures, settings);
    return result;
}

}  // namespace zelk
