/*
 * Turns the stacked levels of a sloped extrusion into finished solids. With more than one level,
 * flush builds a column for each region by gluing that region's polyhedra at their shared slices,
 * and emits the columns only if all of them are closed. The gluing relies on matching order: a
 * level's bottom vertices must be the previous level's top vertices, listed in the same sequence.
 * Afterwards the stack is empty and can start another column.
 */
#include "solid/ExtrusionStack.hpp"

#include <algorithm>
#include <utility>

namespace zelk {

namespace {

// The column of region `r`: level 0 keeps its bottom cap, the last level its
// top cap, and every upper level's bottom vertices are the previous level's
// top vertices, which were appended last.
std::shared_ptr<Polyhedron> merge_column(const std::vector<std::vector<ExtrusionLevelItem>>& levels, size_t r) {
    const size_t last = levels.size() - 1;
    // First pass: the sizes for the reserve calls. The clamps keep each count within its array and
    // caps at or above bottom_caps, so no unsigned subtraction wraps.
    size_t vertex_count = 0;
    size_t triangle_count = 0;
    for (size_t j = 0; j <= last; ++j) {
        const ExtrusionLevelItem& item = levels[j][r];
        const size_t vertices = item.polyhedron->vertices.size();
        const size_t triangles = item.polyhedron->triangles.size();
        const size_t bottom = std::min(static_cast<size_t>(item.bottom_vertex_count), vertices);
        const size_t bottom_caps = std::min(static_cast<size_t>(item.bottom_triangle_count), triangles);
        const size_t caps = std::clamp(static_cast<size_t>(item.cap_triangle_count), bottom_caps, triangles);
        vertex_count += j == 0 ? vertices : vertices - bottom;
        // For a box column of two levels, with 4 + 4 vertices and 2 + 2 + 8 triangles each, the
        // totals are 8 + 4 = 12 vertices and 10 + 10 = 20 triangles.
        if (j == 0)
            triangle_count += triangles - (caps - bottom_caps);
        else
            triangle_count += triangles - (j == last ? bottom_caps : caps);
    }

    const Polyhedron& base = *levels[0][r].polyhedron;
    auto merged = std::make_shared<Polyhedron>(base.medium, std::vector<Point3>(), std::vector<Triangle>());
    merged->copy_properties(base);
    std::vector<Point3>& vertices = merged->vertices;
    std::vector<Triangle>& triangles = merged->triangles;
    vertices.reserve(vertex_count);
    triangles.reserve(triangle_count);

    for (size_t j = 0; j <= last; ++j) {
        const ExtrusionLevelItem& item = levels[j][r];
        const Polyhedron& level = *item.polyhedron;
        const size_t bottom = std::min(static_cast<size_t>(item.bottom_vertex_count), level.vertices.size());
        const size_t bottom_caps = std::min(static_cast<size_t>(item.bottom_triangle_count), level.triangles.size());
        const size_t caps =
            std::clamp(static_cast<size_t>(item.cap_triangle_count), bottom_caps, level.triangles.size());
        if (j == 0) {
            vertices.insert(vertices.end(), level.vertices.begin(), level.vertices.end());
            for (size_t k = 0; k < level.triangles.size(); ++k)
                if (k < bottom_caps || k >= caps) triangles.push_back(level.triangles[k]);
            continue;
        }
        // Index i of this level becomes shift + i; its bottom vertices land
        // on the previous level's top.
        const uint64_t shift = vertices.size() - bottom;
        // In the box example 8 vertices are present and bottom is 4, so shift is 4: index 0
        // becomes 4, the first top vertex of level 0, and index 4 becomes 8, the first vertex
        // inserted here.
        vertices.insert(vertices.end(), level.vertices.begin() + static_cast<std::ptrdiff_t>(bottom),
                        level.vertices.end());
        // Starting at bottom_caps keeps the upper cap on the last level; elsewhere starting at
        // caps leaves just the walls.
        for (size_t k = j == last ? bottom_caps : caps; k < level.triangles.size(); ++k) {
            Triangle t = level.triangles[k];
            for (size_t c = 0; c < 3; ++c) t[c] += shift;
            triangles.push_back(t);
        }
    }
    return merged;
}

}  // namespace

void ExtrusionStack::flush(std::vector<std::shared_ptr<Structure3D>>& output) {
    if (levels.size() == 1) {
        for (const ExtrusionLevelItem& item : levels[0]) output.push_back(item.polyhedron);
    } else if (levels.size() > 1) {
        const size_t regions = levels[0].size();
        std::vector<std::shared_ptr<Structure3D>> merged;
        merged.reserve(regions);
        for (size_t r = 0; r < regions; ++r) {
            std::shared_ptr<Polyhedron> column = merge_column(levels, r);
            // One open column discards them all, so that no level is emitted both merged and by
            // itself.
            if (!column->is_closed()) {
                merged.clear();
                break;
            }
            merged.push_back(std::move(column));
        }
        if (merged.size() == regions) {
            output.insert(output.end(), merged.begin(), merged.end());
        } else {
            for (const auto& level : levels)
                for (const ExtrusionLevelItem& item : level) output.push_back(item.polyhedron);
        }
    }
    // Without this the next interval would be stacked on levels already emitted.
    levels.clear();
    top_triangulations.reset();
}

}  // namespace zelk
