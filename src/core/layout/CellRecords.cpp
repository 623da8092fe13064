#include "layout/CompactZelkBuilder.hpp"

namespace zelk::layout {

std::string CompactZelkBuilder::make_unique_name(const std::string& name) {
    size_t& count = duplicate_counts[name];
    std::string unique = name;
    if (count != 0 || used_names.contains(name)) {
        do {
            ++count;
            unique = name + "_DUPLICATE_" + std::to_string(count);
        } while (used_names.contains(unique));
    }
    used_names.insert(unique);
    return unique;
}

uint64_t CompactZelkBuilder::begin_cell(const std::string& name) {
    const size_t index = cells.size();
    std::string unique = make_unique_name(name);
    auto component = std::make_shared<Component>(unique, technology);
    cells.push_back(CellRecord{name, unique, std::move(component), {}, {}, {}, SIZE_MAX});
    cell_index_by_name.try_emplace(name, index);
    cell_index_by_unique_name[std::move(unique)] = index;
    return index;
}

std::shared_ptr<Component> CompactZelkBuilder::find_placed_cell(const std::string& name,
                                                                const std::unordered_set<uint64_t>& selected) {
    auto it = cell_index_by_name.find(name);
    if (it != cell_index_by_name.end() && selected.contains(it->second)) return cells[it->second].component;
    add_note("cell '" + name + "' missing in layout");
    return nullptr;
}

}  // namespace zelk::layout
