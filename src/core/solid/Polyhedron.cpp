#include "solid/Polyhedron.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <istream>
#include <string>
#include <tuple>
#include <utility>

#include "object/ReplacingFile.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

// Closedness by pairing: every directed edge (u, v) with u != v must meet
// exactly one (v, u) and no copy of itself; a loop (u, u), which cancels
// itself, must simply not repeat. That is the outcome of counting +1 for
// (u, v) and -1 for (v, u) in a map and asking for 3T entries, all zero.
// Rather than hashing millions of edges (a cache miss on every access), the
// edges are grouped by their lower vertex with a counting sort; each group is
// small, and sorted it must hold its edges in forward and reverse pairs.

// Sorted loops: none may repeat.
template <typename T>
bool loops_distinct(std::vector<T>& loops) {
    std::sort(loops.begin(), loops.end());
    return std::adjacent_find(loops.begin(), loops.end()) == loops.end();
}

template <typename F>
void for_each_edge(const std::vector<Triangle>& triangles, F&& f) {
    for (const Triangle& t : triangles) {
        f(t[0], t[1]);
        f(t[1], t[2]);
        f(t[2], t[0]);
    }
}

// Indices below `bound` (at most 2^31): each edge is kept in the group of its
// lower vertex as (higher vertex, direction) in one 32-bit word, so an edge
// and its reverse sort next to each other, the forward one first.
bool closed_grouped(const std::vector<Triangle>& triangles, size_t bound) {
    std::vector<uint32_t> start(bound + 1, 0);
    std::vector<uint64_t> loops;
    for_each_edge(triangles, [&](uint64_t u, uint64_t v) {
        if (u == v)
            loops.push_back(u);
        else
            ++start[std::min(u, v)];
    });
    if (!loops_distinct(loops)) return false;
    uint32_t total = 0;
    for (uint32_t& s : start) s = total += s;
    // Filled from the back of each group, which leaves start[i] at the
    // group's front.
    std::vector<uint32_t> edges(total);
    for_each_edge(triangles, [&](uint64_t u, uint64_t v) {
        if (u == v) return;
        const uint64_t low = std::min(u, v);
        edges[--start[low]] = static_cast<uint32_t>(std::max(u, v) << 1 | (u > v ? 1 : 0));
    });
    start[bound] = total;
    for (size_t group = 0; group < bound; ++group) {
        uint32_t* first = edges.data() + start[group];
        uint32_t* last = edges.data() + start[group + 1];
        if ((last - first) % 2) return false;
        if (last - first <= 16) {
            for (uint32_t* i = first + 1; i < last; ++i) {
                const uint32_t value = *i;
                uint32_t* j = i;
                for (; j > first && j[-1] > value; --j) *j = j[-1];
                *j = value;
            }
        } else {
            std::sort(first, last);
        }
        for (uint32_t* i = first; i < last; i += 2)
            if ((i[0] & 1) || i[1] != i[0] + 1) return false;
    }
    return true;
}

// Any indices: the same pairing, sorting all edges at once.
bool closed_wide(const std::vector<Triangle>& triangles) {
    using Edge = std::tuple<uint64_t, uint64_t, bool>;
    std::vector<Edge> edges;
    std::vector<uint64_t> loops;
    edges.reserve(3 * triangles.size());
    for_each_edge(triangles, [&](uint64_t u, uint64_t v) {
        if (u == v)
            loops.push_back(u);
        else
            edges.emplace_back(std::min(u, v), std::max(u, v), u > v);
    });
    if (edges.size() % 2 || !loops_distinct(loops)) return false;
    std::sort(edges.begin(), edges.end());
    for (size_t i = 0; i < edges.size(); i += 2) {
        const auto& [low, high, reverse] = edges[i];
        if (reverse || edges[i + 1] != Edge{low, high, true}) return false;
    }
    return true;
}

}  // namespace

bool Polyhedron::is_closed() const {
    const size_t count = triangles.size();
    if (count % 2) return false;
    if (count == 0) return true;
    uint64_t top = 0;
    for (const Triangle& t : triangles) top = std::max({top, t[0], t[1], t[2]});
    // Groups by vertex pay off while the vertices are not much sparser than
    // the edges.
    if (top < (uint64_t{1} << 31) && top < 16 * count + 1024 && count < (size_t{1} << 30)) return closed_grouped(triangles, top + 1);
    return closed_wide(triangles);
}

bool Polyhedron::operator==(const Polyhedron& other) const {
    if (this == &other) return true;
    return media_equal(medium, other.medium) && vertices == other.vertices && triangles == other.triangles;
}

std::string Polyhedron::str(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "Polyhedron with " << vertices.size() << " vertices and " << triangles.size() << " triangles";
        return out.str();
    }
    out << "Polyhedron(vertices=[";
    for (size_t i = 0; i < vertices.size(); ++i) {
        const Point3& p = vertices[i];
        out << (i ? ", (" : "(") << to_user_units(p[0]) << ", "
            << to_user_units(p[1]) << ", " << to_user_units(p[2])
            << ")";
    }
    out << "], triangles=[";
    for (size_t i = 0; i < triangles.size(); ++i) {
        const Triangle& t = triangles[i];
        out << (i ? ", (" : "(") << t[0] << ", " << t[1] << ", " << t[2] << ")";
    }
    // Held: its text comes from Python code, during which another thread may
    // set the solid's medium.
    const std::shared_ptr<Medium> held = medium;
    out << "], medium=" << (held ? held->str(true) : std::string("None")) << ")";
    return out.str();
}

std::shared_ptr<Structure3D> Polyhedron::copy(bool, DeepCopyMap& map) const {
    return copy_once<Polyhedron>(map, [](const Polyhedron& source) {
        auto made = std::make_shared<Polyhedron>(source.medium, source.vertices, source.triangles);
        made->copy_properties(source);
        return made;
    });
}

Bounds3 Polyhedron::bounds(ErrorHandler&) const {
    if (vertices.empty()) return Bounds3{};
    Bounds3 box{vertices.front(), vertices.front()};
    for (const Point3& p : vertices) {
        for (size_t i = 0; i < 3; ++i) {
            box.min[i] = std::min(box.min[i], p[i]);
            box.max[i] = std::max(box.max[i], p[i]);
        }
    }
    return box;
}

std::string triangle_index_error(const std::vector<Triangle>& triangles, size_t vertex_count) {
    for (size_t i = 0; i < triangles.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            if (triangles[i][k] >= vertex_count)
                return "Polyhedron index " + std::to_string(triangles[i][k]) + " in triangle " + std::to_string(i) +
                       " is beyond the " + std::to_string(vertex_count) + " vertices.";
    return {};
}

bool Polyhedron::print_ply(std::ostream& out) const {
    out << "ply\nformat ascii 1.0\nelement vertex " << vertices.size()
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << triangles.size()
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const Point3& p : vertices)
        out << to_user_units(p[0]) << ' ' << to_user_units(p[1]) << ' ' << to_user_units(p[2]) << '\n';
    for (const Triangle& t : triangles) out << "3 " << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
    return out.good();
}

bool Polyhedron::write_ply(std::string& filename, int* failure, InterruptCheck* interrupt) const {
    if (filename.empty()) {
        TextStream name;
        name << "polyhedron_" << static_cast<const void*>(this) << ".ply";
        filename = name.str();
    }
    ReplacingFile file{std::filesystem::path(filename)};
    // Without the commit an existing file stays as it was.
    const bool written = file.is_open() && print_ply(file.stream()) && file.commit(interrupt);
    if (!written && failure) *failure = file.error_code;
    return written;
}

}  // namespace zelk
