#include "layout/BuilderSupport.hpp"
#include "layout/CompactZelkBuilder.hpp"

namespace zelk::layout {

std::string CompactZelkBuilder::make_unique_name(const std::string& name, size_t index) {
    return take_unique_name(name, index, cell_index_by_unique_name, duplicate_counts);
}

uint64_t CompactZelkBuilder::begin_cell(const std::string& name) {
    const size_t index = cells.size();
    last_list = nullptr;
    std::string unique = make_unique_name(name, index);
    std::shared_ptr<Component> component;
    if (auto waiting = forward_components.find(name);
        waiting != forward_components.end() && !cell_index_by_name.contains(name)) {
        component = std::move(waiting->second);
        forward_components.erase(waiting);
        last_forward_name = UINT32_MAX;
        component->name = unique;
    } else {
        component = std::make_shared<Component>(unique, technology);
    }
    CellRecord& record = cells.emplace_back();
    record.name = name;
    record.unique_name = std::move(unique);
    record.component = std::move(component);
    cell_index_by_name.try_emplace(name, index);
    return index;
}

std::shared_ptr<Component> CompactZelkBuilder::find_placed_cell(const std::string& name,
                                                                const CellSelection& selected) {
    auto it = cell_index_by_name.find(name);
    if (it != cell_index_by_name.end() && selected.contains(it->second)) return cells[it->second].component;
    add_note("cell '" + name + "' missing in layout");
    return nullptr;
}

}  // namespace zelk::layout
