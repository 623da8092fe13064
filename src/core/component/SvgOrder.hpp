#pragma once
// Orders and the nearest-pair step that shape component pictures and the
// order of ports added from references; kept apart so their results stay the
// same whatever calls them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Vector.hpp"

namespace zelk {

class Port;
class Port3D;
class Reference;

// By x, then y; NaN compares false both ways.
bool vector_less(const Vec2& a, const Vec2& b) noexcept;
// Lexicographic with vector_less; a prefix comes first.
bool point_list_less(const std::vector<Vec2>& a, const std::vector<Vec2>& b) noexcept;

// One declared net member in the ordered sets of the picture code; a null
// reference for a member of the component itself.
struct NetMemberKey {
    std::string port_name;
    std::string terminal_name;
    uint64_t repetition_index = 0;
    const Reference* reference = nullptr;

    // Reference address, repetition index, terminal name, port name.
    static int compare(const NetMemberKey& a, const NetMemberKey& b) noexcept;
    friend bool operator<(const NetMemberKey& a, const NetMemberKey& b) noexcept { return compare(a, b) < 0; }
};

// By centre x, then y (then z), signed.
bool port_center_less(const std::shared_ptr<Port>& a, const std::shared_ptr<Port>& b) noexcept;
bool port3d_center_less(const std::shared_ptr<Port3D>& a, const std::shared_ptr<Port3D>& b) noexcept;

// One step of Prim's tree over groups of points: with group `added` just
// joined, every group outside the tree lowers its best distance and pair to
// the closest point pair between it and `added` (strictly closer only, so
// the first pair found wins ties).
void update_nearest_pairs(const std::vector<std::vector<Vec2>>& groups, const std::vector<bool>& in_tree,
                          std::vector<double>& best_distance, std::vector<std::pair<Vec2, Vec2>>& best_pair,
                          size_t added);

}  // namespace zelk
