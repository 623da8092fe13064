#pragma once
// Reads one geometry's mesh vertices, triangles and edges; from a sidecar
// scene it checks the geometry's windows into the mesh sections once instead
// of finding the owner of every entry.
#include <cstdint>

#include "viewport/ViewportScene.hpp"

namespace zelk {

class GeometryMeshCursor {
public:
    GeometryMeshCursor(const ViewportScene& scene, uint64_t g);

    // False (nothing written) when the index is outside the geometry's
    // range, or when the entry cannot be read (the scene has failed then).
    bool vertex(uint64_t index, ViewportMeshVertex& out);
    bool triangle(uint64_t index, ViewportTriangle& out);
    bool edge(uint64_t index, ViewportEdge& out);

    const ViewportGeometry& record() const noexcept { return record_; }
    bool valid() const noexcept { return valid_; }

private:
    // Stored position of entry `index` of flat table `table` (2, 3 or 4).
    bool stored_position(int table, uint64_t index, uint64_t& position);

    const ViewportScene& scene_;
    ViewportGeometry record_;
    uint64_t ordinal_ = 0;
    bool sidecar_ = false;
    bool valid_ = true;
    // Window bases of the mesh vertex, triangle and edge sections, checked on
    // first use.
    uint64_t base_[3] = {0, 0, 0};
    bool checked_[3] = {false, false, false};
};

}  // namespace zelk
