#include "solid/Polyhedron.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include "object/Units.hpp"

namespace zelk {

namespace {

// Closedness by pairing: every directed edge (u, v) with u != v must meet
// exactly one (v, u) and no copy of itself; a loop (u, u), which cancels
// itself, must simply not repeat. That is the outcome of counting +1 for
// (u, v) and -1 for (v, u) in a map and asking for 3T entries, all zero. The
// edges are sorted instead of hashed: sorting streams through memory, while
// a table of millions of edges would miss the cache on every access.

// LSD radix sort of keys below 2^bits, 11 bits a pass; passes in which all
// keys share their digit are skipped.
void radix_sort(std::vector<uint64_t>& keys, std::vector<uint64_t>& buffer, unsigned bits) {
    constexpr unsigned digit_bits = 11;
    constexpr size_t radix = size_t{1} << digit_bits;
    const unsigned passes = (bits + digit_bits - 1) / digit_bits;
    std::vector<std::array<size_t, radix>> counts(passes);
    for (auto& c : counts) c.fill(0);
    for (uint64_t key : keys)
        for (unsigned p = 0; p < passes; ++p) ++counts[p][(key >> (p * digit_bits)) & (radix - 1)];
    buffer.resize(keys.size());
    for (unsigned p = 0; p < passes; ++p) {
        auto& count = counts[p];
        if (std::find(count.begin(), count.end(), keys.size()) != count.end()) continue;
        size_t offset = 0;
        for (size_t& c : count) offset += std::exchange(c, offset);
        const unsigned shift = p * digit_bits;
        for (uint64_t key : keys) buffer[count[(key >> shift) & (radix - 1)]++] = key;
        keys.swap(buffer);
    }
}

// Sorted loops: none may repeat.
template <typename T>
bool loops_distinct(std::vector<T>& loops) {
    std::sort(loops.begin(), loops.end());
    return std::adjacent_find(loops.begin(), loops.end()) == loops.end();
}

// Indices below 2^31: an edge packs into one word as (low index, high index,
// direction), so an edge and its reverse sort next to each other, the
// forward one first.
bool closed_packed(const std::vector<Triangle>& triangles, unsigned index_bits) {
    std::vector<uint64_t> keys;
    std::vector<uint64_t> loops;
    keys.reserve(3 * triangles.size());
    for (const Triangle& t : triangles) {
        for (int i = 0; i < 3; ++i) {
            const uint64_t u = t[static_cast<size_t>(i)];
            const uint64_t v = t[static_cast<size_t>((i + 1) % 3)];
            if (u == v) {
                loops.push_back(u);
                continue;
            }
            const uint64_t low = u < v ? u : v;
            const uint64_t high = u < v ? v : u;
            keys.push_back(low << (index_bits + 1) | high << 1 | (u > v ? 1 : 0));
        }
    }
    if (keys.size() % 2 || !loops_distinct(loops)) return false;
    std::vector<uint64_t> buffer;
    radix_sort(keys, buffer, 2 * index_bits + 1);
    for (size_t i = 0; i < keys.size(); i += 2)
        if ((keys[i] & 1) || keys[i + 1] != keys[i] + 1) return false;
    return true;
}

// Any indices: the same pairing on triples.
bool closed_wide(const std::vector<Triangle>& triangles) {
    using Edge = std::tuple<uint64_t, uint64_t, bool>;
    std::vector<Edge> edges;
    std::vector<uint64_t> loops;
    edges.reserve(3 * triangles.size());
    for (const Triangle& t : triangles) {
        for (int i = 0; i < 3; ++i) {
            const uint64_t u = t[static_cast<size_t>(i)];
            const uint64_t v = t[static_cast<size_t>((i + 1) % 3)];
            if (u == v)
                loops.push_back(u);
            else
                edges.emplace_back(std::min(u, v), std::max(u, v), u > v);
        }
    }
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
    uint64_t all = 0;
    for (const Triangle& t : triangles) all |= t[0] | t[1] | t[2];
    if (all < (uint64_t{1} << 31)) return closed_packed(triangles, static_cast<unsigned>(std::bit_width(all)));
    return closed_wide(triangles);
}

bool Polyhedron::operator==(const Polyhedron& other) const {
    if (this == &other) return true;
    return media_equal(medium, other.medium) && vertices == other.vertices && triangles == other.triangles;
}

std::string Polyhedron::str(bool repr) const {
    std::ostringstream out;
    if (!repr) {
        out << "Polyhedron with " << vertices.size() << " vertices and " << triangles.size() << " triangles";
        return out.str();
    }
    out << "Polyhedron(vertices=[";
    for (size_t i = 0; i < vertices.size(); ++i) {
        const Point3& p = vertices[i];
        out << (i ? ", (" : "(") << static_cast<double>(p[0]) * database_to_user << ", "
            << static_cast<double>(p[1]) * database_to_user << ", " << static_cast<double>(p[2]) * database_to_user
            << ")";
    }
    out << "], triangles=[";
    for (size_t i = 0; i < triangles.size(); ++i) {
        const Triangle& t = triangles[i];
        out << (i ? ", (" : "(") << t[0] << ", " << t[1] << ", " << t[2] << ")";
    }
    out << "], medium=" << (medium ? medium->str(true) : std::string("None")) << ")";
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

bool Polyhedron::print_ply(std::ostream& out) const {
    out << "ply\nformat ascii 1.0\nelement vertex " << vertices.size()
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << triangles.size()
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const Point3& p : vertices)
        out << static_cast<double>(p[0]) / user_to_database << ' ' << static_cast<double>(p[1]) / user_to_database
            << ' ' << static_cast<double>(p[2]) / user_to_database << '\n';
    for (const Triangle& t : triangles) out << "3 " << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
    return out.good();
}

bool Polyhedron::write_ply(std::string& filename) const {
    if (filename.empty()) {
        std::ostringstream name;
        name << "polyhedron_" << static_cast<const void*>(this) << ".ply";
        filename = name.str();
    }
    std::ofstream file(std::filesystem::path(filename), std::ios::out | std::ios::trunc);
    if (!file.is_open()) return false;
    return print_ply(file);
}

}  // namespace zelk
