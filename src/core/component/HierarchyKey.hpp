#pragma once
#include <string>

#include "component/NetlistCache.hpp"
#include "geometry/Layer.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;

// Appends the content key of `component` and its whole hierarchy (identity
// and content of every component, port, terminal and reference, structures
// only when asked, the grid, tolerance and the technology's connectivity
// layers). False, with the bytes incomplete, on a reference cycle or when an
// object's content cannot be written.
bool connectivity_cache_key(const Component& component, std::string& key, bool include_structures,
                            const Settings& settings);

// The key as the caches take it.
NetlistCacheKey hierarchy_cache_key(const Component& component, bool include_structures, const Settings& settings);

// Little-endian key primitives.
void append_u64(std::string& key, uint64_t value);
void append_string(std::string& key, const std::string& text);
void append_layer(std::string& key, const Layer& layer);

}  // namespace zelk
