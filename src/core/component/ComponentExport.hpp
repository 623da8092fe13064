#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "component/Component.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Source component -> the component written in its place (itself or its
// shallow copy); writers find the cells that references name through it.
using ExportSeenMap = std::unordered_map<const Component*, std::shared_ptr<Component>>;

// Names given out in one run of the unique-name rule, with their owners.
struct UsedNameMap {
    std::unordered_map<std::string, const Component*> owners;
    // Per base name, the suffix below which every base_i is known taken, so a
    // run over many equally named components stays linear.
    std::unordered_map<std::string, uint64_t> next_suffix;
};

// The component name stripped to printable ASCII without '/', ':' and '\',
// "component" when nothing is left, with ".gds" appended.
std::string export_file_name(const std::string& name);

// The name `component` gets in this run: its own when free or already its
// own, else "<name>_<i>" (base "C" for an empty name) with the first free i.
// Records the name given.
std::string unique_component_name(const Component& component, UsedNameMap& used);

// Renames the given components and everything they place so that names are
// non-empty and unique; returns the renamed ones, in renaming order.
std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components);

// Lists the trees of `tops` for a layout writer, parents first. The caller's
// components are listed themselves when no pre-export function is given and
// their names are already non-empty and unique; otherwise shallow copies are
// listed, handed to `pre_export` and renamed where needed, with a warning
// naming the new names. False when a copy or a pre-export call fails.
// `visitor` goes to the walk over the caller's components; `as_is` (may be
// null) tells whether they are the ones listed.
bool prepare_export_names(const std::vector<const Component*>& tops, std::vector<std::shared_ptr<Component>>& list,
                          ExportSeenMap& seen, const PreExportFunction& pre_export, ErrorHandler& error,
                          ExportPlacementVisitor visitor = {}, bool* as_is = nullptr);

}  // namespace zelk
