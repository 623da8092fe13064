#include "component/SvgOrder.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "port/Port.hpp"
#include "port/Port3D.hpp"

namespace zelk {

bool vector_less(const Vec2& a, const Vec2& b) noexcept {
    if (a[0] < b[0]) return true;
    return a[0] == b[0] && a[1] < b[1];
}

bool point_list_less(const std::vector<Vec2>& a, const std::vector<Vec2>& b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (vector_less(a[i], b[i])) return true;
        if (vector_less(b[i], a[i])) return false;
    }
    return a.size() < b.size();
}

int NetMemberKey::compare(const NetMemberKey& a, const NetMemberKey& b) noexcept {
    const auto ra = reinterpret_cast<uintptr_t>(a.reference), rb = reinterpret_cast<uintptr_t>(b.reference);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (a.repetition_index != b.repetition_index) return a.repetition_index < b.repetition_index ? -1 : 1;
    if (int c = a.terminal_name.compare(b.terminal_name); c != 0) return c < 0 ? -1 : 1;
    if (int c = a.port_name.compare(b.port_name); c != 0) return c < 0 ? -1 : 1;
    return 0;
}

bool port_center_less(const std::shared_ptr<Port>& a, const std::shared_ptr<Port>& b) noexcept {
    const Point& p = a->center;
    const Point& q = b->center;
    return p[0] < q[0] || (p[0] == q[0] && p[1] < q[1]);
}

bool port3d_center_less(const std::shared_ptr<Port3D>& a, const std::shared_ptr<Port3D>& b) noexcept {
    return a->center < b->center;
}

void update_nearest_pairs(const std::vector<std::vector<Vec2>>& groups, const std::vector<bool>& in_tree,
                          std::vector<double>& best_distance, std::vector<std::pair<Vec2, Vec2>>& best_pair,
                          size_t added) {
    const std::vector<Vec2>& from = groups[added];
    if (from.empty()) return;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i == added || in_tree[i] || groups[i].empty()) continue;
        for (const Vec2& p : from)
            for (const Vec2& q : groups[i]) {
                const double d = std::sqrt((q[1] - p[1]) * (q[1] - p[1]) + (q[0] - p[0]) * (q[0] - p[0]));
                if (d < best_distance[i]) {
                    best_distance[i] = d;
                    best_pair[i] = {p, q};
                }
            }
    }
}

}  // namespace zelk
