/*
 * Adds one label per point and repetition offset to a cell, in scaled coordinates, or none when
 * the layer is filtered out.
 */
#include "geometry/Label.hpp"
#include "layout/CompactZelkBuilder.hpp"

namespace zelk::layout {

bool CompactZelkBuilder::add_label(uint64_t cell, Layer layer, const std::vector<Point>& points,
                                   const std::string& text, uint32_t anchor, double rotation, double magnification,
                                   bool x_reflection, const detail::LayoutRepetition& repetition,
                                   const std::shared_ptr<Properties>& properties, uint64_t) {
    if (!cell_exists(cell)) return false;
    // Noted before the layer filter, so properties on a dropped label count as well.
    if (properties) items_have_properties = true;
    // A filtered layer is no failure, so reading goes on.
    if (!keeps_layer(layer)) return true;

    std::vector<Point> expanded;
    if (repetition.kind != 0) {
        // Every position at the first offset, then every position at the next.
        if (!expand_repetition(points, repetition, false, [&](std::vector<Point>& moved) {
                expanded.insert(expanded.end(), moved.begin(), moved.end());
                return true;
            }))
            return false;
    }
    // Without a repetition the caller's points are used directly and nothing is copied.
    const std::vector<Point>& positions = repetition.kind != 0 ? expanded : points;

    std::vector<std::shared_ptr<Label>>* labels = nullptr;
    for (const Point& p : positions) {
        Point origin;
        if (!scale_coordinate(p[0], origin[0], "GDSII label coordinate") ||
            !scale_coordinate(p[1], origin[1], "GDSII label coordinate"))
            return false;
        auto label = std::make_shared<Label>(text, origin, static_cast<Label::Anchor>(anchor), rotation,
                                             magnification, x_reflection);
        label->set_properties(properties);
        // Looked up at the first label only: operator[] would otherwise create an empty layer
        // entry when there are no positions or the first coordinate fails to scale.
        if (labels == nullptr) labels = &cells[cell].component->labels[layer];
        labels->push_back(std::move(label));
    }
    return true;
}

}  // namespace zelk::layout
