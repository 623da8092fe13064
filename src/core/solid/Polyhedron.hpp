#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "solid/Structure3D.hpp"

namespace zelk {

class InterruptCheck;

using Triangle = Vector<uint64_t, 3>;

// A triangulated closed surface: each triangle's index order gives its
// outward normal counter-clockwise. The class itself neither checks indices
// against the vertex list nor reads a vertex through one; whoever builds a
// polyhedron from outside data refuses stray indices with
// triangle_index_error.
class Polyhedron : public Structure3D {
public:
    Polyhedron(std::shared_ptr<Medium> medium, std::vector<Point3> vertices, std::vector<Triangle> triangles) noexcept
        : Structure3D(TypeId::Polyhedron, Kind::Polyhedron, std::move(medium)),
          vertices(std::move(vertices)),
          triangles(std::move(triangles)) {}

    // Every edge used once in each direction and no directed edge twice.
    bool is_closed() const;

    // Equal media (the same one, or equal by their own equality), then the
    // same vertices and triangles in the same order.
    bool operator==(const Polyhedron& other) const;

    std::string str(bool repr) const override;
    std::shared_ptr<Structure3D> copy(bool deep, DeepCopyMap& map) const override;
    // Over all vertices, used or not; six zeros without vertices.
    Bounds3 bounds(ErrorHandler& error) const override;

    // ASCII PLY; true when the stream is still good afterwards.
    bool print_ply(std::ostream& out) const;
    // An empty name becomes "polyhedron_<address>.ply" and is handed back.
    // False when any write fails (with the failure's errno value in
    // `failure` when given); an existing file is then left as it was. A
    // file written in place of a FIFO or device is handed over with
    // `interrupt` (as ReplacingFile::commit takes it); an interruption gives
    // EINTR, with the interruption recorded in `interrupt`.
    bool write_ply(std::string& filename, int* failure = nullptr, InterruptCheck* interrupt = nullptr) const;

    std::vector<Point3> vertices;
    std::vector<Triangle> triangles;
};

// Empty when every index of `triangles` names one of `vertex_count`
// vertices; otherwise a message naming the first index that does not.
std::string triangle_index_error(const std::vector<Triangle>& triangles, size_t vertex_count);

}  // namespace zelk
