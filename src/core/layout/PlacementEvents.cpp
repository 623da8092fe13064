#include "component/Reference.hpp"
#include "layout/CompactZelkBuilder.hpp"

namespace zelk::layout {

bool CompactZelkBuilder::add_placement(detail::PlacementEvent& placement) {
    if (!cell_exists(placement.cell)) return false;
    // Kept as a record: the placed cell may not have been read yet.
    cells[placement.cell].placement_indices.push_back(placements.size());
    placements.push_back(std::move(placement));
    return true;
}

void add_placement_reference(const PlacementRecord& placement, Component& parent, std::shared_ptr<Component> target,
                             int64_t x, int64_t y, uint32_t columns, uint32_t rows, int64_t spacing_x,
                             int64_t spacing_y) {
    auto reference = std::make_shared<Reference>(std::move(target), Point{x, y}, placement.rotation,
                                                 placement.magnification, placement.x_reflection,
                                                 Repetition{columns, rows, Point{spacing_x, spacing_y}});
    if (placement.properties) reference->set_properties(Properties::clone(*placement.properties));
    parent.references.push_back(std::move(reference));
}

}  // namespace zelk::layout
