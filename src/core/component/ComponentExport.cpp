/*
 * Gives components non-empty, unique names and builds file names from plain characters before a
 * layout is written. The naming rule sits in unique_component_name, whose memory is a UsedNameMap;
 * set_unique_names and prepare_export_names each start with an empty map and pass it through their
 * whole run. The first renames the caller's components in place. The second tries the caller's
 * components as they are and otherwise falls back to copies, which it renames instead.
 */
#include "component/ComponentExport.hpp"

#include <unordered_set>

#include "object/DeepCopyMap.hpp"

namespace zelk {

std::string export_file_name(const std::string& name) {
    std::string result;
    result.reserve(name.size() + 4);
    for (char c : name) {
        // The cast comes first because char may be signed: a UTF-8 byte such as 0xC3 would then be
        // negative. As 195 it is above 126 and is dropped.
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code > 126 || c == '/' || c == ':' || c == '\\') continue;
        result.push_back(c);
    }
    if (result.empty()) result = "component";
    result += ".gds";
    return result;
}

std::string unique_component_name(const Component& component, UsedNameMap& used) {
    const std::string candidate = component.name.empty() ? std::string("C_0") : component.name;
    auto [entry, inserted] = used.owners.emplace(candidate, &component);
    // A component reached twice meets its own entry and keeps its name, so shared children are not
    // renamed on a second visit.
    if (inserted || entry->second == &component) return candidate;
    const std::string base = component.name.empty() ? std::string("C") : component.name;
    uint64_t& suffix = used.next_suffix[base];
    if (suffix == 0) suffix = 1;
    // With three components named A, the first keeps A, the second takes A_1 and leaves the suffix
    // at 2, and the third takes A_2 at once. If another component already owns A_1, the emplace
    // fails and the loop moves on.
    for (;; ++suffix) {
        std::string name = base + "_" + std::to_string(suffix);
        if (used.owners.emplace(name, &component).second) {
            ++suffix;
            return name;
        }
    }
}

std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components) {
    std::vector<std::shared_ptr<Component>> renamed;
    UsedNameMap used;
    auto visit = [&](const std::shared_ptr<Component>& component) {
        std::string name = unique_component_name(*component, used);
        if (name == component->name) return;
        component->name = std::move(name);
        renamed.push_back(component);
    };
    for (const auto& component : components) {
        if (!component) continue;
        visit(component);
        for (const auto& [address, placed] : component->dependencies()) visit(placed);
    }
    return renamed;
}

namespace {

bool names_usable(const std::vector<std::shared_ptr<Component>>& list) {
    std::unordered_set<std::string_view> names;
    names.reserve(list.size());
    for (const auto& component : list)
        if (component->name.empty() || !names.insert(component->name).second) return false;
    return true;
}

}  // namespace

bool prepare_export_names(const std::vector<const Component*>& tops, std::vector<std::shared_ptr<Component>>& list,
                          ExportSeenMap& seen, const PreExportFunction& pre_export, ErrorHandler& error,
                          ExportPlacementVisitor visitor, bool* as_is) {
    if (as_is) *as_is = false;
    if (!pre_export) {
        for (const Component* top : tops) collect_export_components(top, list, seen, visitor);
        if (names_usable(list)) {
            if (as_is) *as_is = true;
            return true;
        }
        // The first walk listed the caller's own components; both containers must be emptied or
        // these would mix with the copies collected below.
        list.clear();
        seen.clear();
    }
    DeepCopyMap memo;
    for (const Component* top : tops)
        if (!collect_export_copies(top, list, seen, memo, pre_export)) return false;

    UsedNameMap used;
    std::vector<std::string> renamed;
    for (const auto& copy : list) {
        std::string name = unique_component_name(*copy, used);
        if (name == copy->name) continue;
        copy->name = name;
        renamed.push_back(std::move(name));
    }
    if (!renamed.empty() && !error.has_error()) {
        std::string text =
            "The following components have been renamed in the layout because all names must be non-empty and "
            "unique: '";
        for (size_t i = 0; i < renamed.size(); ++i) {
            if (i) text += "', '";
            text += renamed[i];
        }
        text += "'.";
        error.warning(std::move(text));
    }
    return true;
}

}  // namespace zelk
