#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Triangulation.hpp"
#include "solid/Polyhedron.hpp"

namespace zelk {

// One region's solid over one joined interval of a sloped extrusion. Its
// vertices are the lower slice's points, then the upper slice's; its
// triangles the lower cap, the upper cap, then the walls.
struct ExtrusionLevelItem {
    std::shared_ptr<Polyhedron> polyhedron;
    int64_t bottom_vertex_count = 0;
    int64_t bottom_triangle_count = 0;
    // Lower plus upper cap.
    int64_t cap_triangle_count = 0;
};

// Joined intervals of one topology, bottom first, waiting to be emitted as
// one column per region.
struct ExtrusionStack {
    // One item per region on every level.
    std::vector<std::vector<ExtrusionLevelItem>> levels;
    // The triangulations of the slice at the column's top; only an interval
    // starting from this very list continues the column.
    std::shared_ptr<const std::vector<Triangulation>> top_triangulations;

    // Appends the column to `output` and empties the stack. Several levels
    // are merged into one polyhedron per region, without the inner caps and
    // the repeated slice vertices; when one merged polyhedron is not closed,
    // every level's own polyhedra are emitted instead.
    void flush(std::vector<std::shared_ptr<Structure3D>>& output);
};

}  // namespace zelk
