#pragma once
// Small synthetic viewport scenes for the core tests, and a reader of the
// little-endian fields of their packets.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "viewport/ViewportScene.hpp"

namespace zelk {

inline uint64_t read_le(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes.at(offset + i)} << (8 * i);
    return value;
}

// A scene of `n` empty cells with two layers (1, 0) and (2, 0) and the three
// mesh vertices every geometry shares.
inline void empty_scene(ViewportScene& scene, uint64_t n) {
    scene.cells.resize(n);
    for (uint64_t c = 0; c < n; ++c) {
        scene.cells[c].name = "c" + std::to_string(c);
        scene.cells[c].geometry_slot = -1;
    }
    for (uint32_t l : {1u, 2u}) {
        ViewportLayer layer;
        layer.layer = l;
        layer.color = {uint8_t(10 * l), uint8_t(20 * l), uint8_t(30 * l), 255};
        scene.layers.push_back(layer);
    }
    scene.mesh_vertex_table() = {{0, 0}, {100000, 0}, {0, 100000}};
}

// Appends geometry of `cell` (cells must be filled in index order).
inline void add_geometry(ViewportScene& scene, uint64_t cell, uint64_t layer, uint64_t triangles, uint64_t edges,
                  std::array<int64_t, 4> bounds = {0, 0, 100000, 100000}) {
    ViewportGeometry g;
    g.cell = cell;
    g.layer = layer;
    g.bounds = bounds;
    g.triangle_range = {scene.triangle_table().size(), triangles};
    g.edge_range = {scene.edge_table().size(), edges};
    scene.triangle_table().insert(scene.triangle_table().end(), triangles, ViewportTriangle{0, 1, 2});
    scene.edge_table().insert(scene.edge_table().end(), edges, ViewportEdge{0, 1});
    ViewportRange& range = scene.cells[cell].geometry_range;
    if (range.second == 0) range.first = scene.geometry.size();
    ++range.second;
    scene.geometry.push_back(g);
}

// Placements of `parent` to each child in turn (parents in index order).
inline void add_placements(ViewportScene& scene, uint64_t parent, const std::vector<uint64_t>& children) {
    scene.cells[parent].placement_range = {scene.placement_table().size(), children.size()};
    for (uint64_t child : children) {
        ViewportPlacement p;
        p.parent = parent;
        p.child = child;
        p.columns = p.rows = 1;
        scene.placement_table().push_back(p);
    }
}

}  // namespace zelk
