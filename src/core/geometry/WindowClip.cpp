#include "geometry/WindowClip.hpp"

#include <algorithm>
#include <cstdlib>

namespace zelk {

namespace {

// Kept edges and what replaces the dropped ones keep this far apart, well
// beyond where the scan's rounding of crossings reaches.
constexpr int64_t clearance = WindowClip::window_guard / 2;
// Checking every replaced piece against many kept edges near the border
// would cost more than the clipping saves.
constexpr size_t most_near_edges = 4096;

using Wide = __int128;

int orientation(const Point& a, const Point& b, const Point& c) {
    const Wide cross = Wide(b[0] - a[0]) * Wide(c[1] - a[1]) - Wide(b[1] - a[1]) * Wide(c[0] - a[0]);
    return (cross > 0) - (cross < 0);
}

bool on_segment(const Point& a, const Point& b, const Point& p) {
    return std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= p[1] &&
           p[1] <= std::max(a[1], b[1]);
}

bool cross(const Point& a, const Point& b, const Point& c, const Point& d) {
    const int o1 = orientation(a, b, c), o2 = orientation(a, b, d);
    const int o3 = orientation(c, d, a), o4 = orientation(c, d, b);
    if (o1 != o2 && o3 != o4) return true;
    return (o1 == 0 && on_segment(a, b, c)) || (o2 == 0 && on_segment(a, b, d)) ||
           (o3 == 0 && on_segment(c, d, a)) || (o4 == 0 && on_segment(c, d, b));
}

// Whether p lies at least `clearance` from the segment a-b. Long double
// keeps the error far below a unit for coordinates within 2^31.
bool far_from(const Point& p, const Point& a, const Point& b) {
    const long double vx = static_cast<long double>(b[0] - a[0]), vy = static_cast<long double>(b[1] - a[1]);
    const long double wx = static_cast<long double>(p[0] - a[0]), wy = static_cast<long double>(p[1] - a[1]);
    const long double length = vx * vx + vy * vy;
    long double t = length > 0 ? (wx * vx + wy * vy) / length : 0;
    t = std::clamp<long double>(t, 0, 1);
    const long double dx = wx - t * vx, dy = wy - t * vy;
    return dx * dx + dy * dy >= static_cast<long double>(clearance * clearance);
}

Bounds box_of(const Point& a, const Point& b, int64_t grow) {
    return {{std::min(a[0], b[0]) - grow, std::min(a[1], b[1]) - grow},
            {std::max(a[0], b[0]) + grow, std::max(a[1], b[1]) + grow}};
}

bool overlap(const Bounds& a, const Bounds& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

// Two segments keep clear when they do not meet and each end keeps clear of
// the other segment; sharing one end, when the other ends keep clear.
bool apart(const Point& a, const Point& b, const Point& c, const Point& d) {
    const bool a_shared = a == c || a == d, b_shared = b == c || b == d;
    if (a_shared && b_shared) return false;
    if (a_shared || b_shared) {
        const Point& own = a_shared ? b : a;
        const Point& shared = a_shared ? a : b;
        const Point& other = c == shared ? d : c;
        return far_from(own, c, d) && far_from(other, a, b);
    }
    if (cross(a, b, c, d)) return false;
    return far_from(a, c, d) && far_from(b, c, d) && far_from(c, a, b) && far_from(d, a, b);
}

// Turns of a step from one cell around the window to another, in eighths;
// a dropped edge lies beside the window and moves at most two cells.
int turn_between(int from, int to) {
    int d = (to - from + 8) % 8;
    return d > 4 ? d - 8 : d;
}

Point corner_of(const Bounds& box, int cell) {
    switch (cell) {
        case 0: return {box.min[0], box.min[1]};
        case 2: return {box.max[0], box.min[1]};
        case 4: return {box.max[0], box.max[1]};
        default: return {box.min[0], box.max[1]};
    }
}

void push_point(Contour& out, const Point& p) {
    if (out.empty() || out.back() != p) out.push_back(p);
}

}  // namespace

WindowClip::WindowClip(const Bounds& window)
    : window_(window),
      inner_{{window.min[0] + window_guard, window.min[1] + window_guard},
             {window.max[0] - window_guard, window.max[1] - window_guard}} {}

bool WindowClip::keeps(const Point& a, const Point& b) const {
    return std::max(a[0], b[0]) >= window_.min[0] && std::min(a[0], b[0]) <= window_.max[0] &&
           std::max(a[1], b[1]) >= window_.min[1] && std::min(a[1], b[1]) <= window_.max[1];
}

bool WindowClip::near_border(const Point& a, const Point& b) const {
    return std::min(a[0], b[0]) < inner_.min[0] || std::max(a[0], b[0]) > inner_.max[0] ||
           std::min(a[1], b[1]) < inner_.min[1] || std::max(a[1], b[1]) > inner_.max[1];
}

// The eight cells around the window, counter-clockwise from the lower left;
// corners are even.
int WindowClip::cell(const Point& p) const {
    static constexpr int cells[3][3] = {{0, 1, 2}, {7, -1, 3}, {6, 5, 4}};
    const int cx = p[0] < window_.min[0] ? 0 : p[0] > window_.max[0] ? 2 : 1;
    const int cy = p[1] < window_.min[1] ? 0 : p[1] > window_.max[1] ? 2 : 1;
    return cells[cy][cx];
}

bool WindowClip::clear_of_kept(const Segment& s) const {
    if (near_.empty()) return true;
    const Bounds box = box_of(s.a, s.b, clearance);
    if (!overlap(box, near_box_)) return true;
    for (const Segment& k : near_)
        if (overlap(box, box_of(k.a, k.b, 0)) && !apart(k.a, k.b, s.a, s.b)) return false;
    return true;
}

// Walks the cells from the start's by `turn`, through the box corners of
// the corner cells passed; consecutive points share a side of the window,
// so the detour stays outside it. The short way runs from one end to the
// next corner (or straight to the other end); the far way first leaves the
// window's side for the box's, which keeps clear of kept edges reaching out
// of the window beside the ends.
bool WindowClip::add_detour(const Point& from, const Point& to, int turn, const Bounds& box, bool far,
                            Contour& out) {
    auto to_box_side = [&](const Point& p) -> Point {
        switch (cell(p)) {
            case 1: return {p[0], box.min[1]};
            case 3: return {box.max[0], p[1]};
            case 5: return {p[0], box.max[1]};
            case 7: return {box.min[0], p[1]};
            default: return corner_of(box, cell(p));
        }
    };
    detour_.clear();
    if (far) push_point(detour_, to_box_side(from));
    int at = cell(from);
    const int step = turn > 0 ? 1 : -1;
    for (int k = 0; k < std::abs(turn); ++k) {
        at = (at + step + 8) % 8;
        if (at % 2 == 0) push_point(detour_, corner_of(box, at));
    }
    if (far) push_point(detour_, to_box_side(to));
    Point previous = from;
    for (const Point& p : detour_) {
        if (p == previous) continue;
        if (!clear_of_kept({previous, p})) return false;
        previous = p;
    }
    if (previous != to && !clear_of_kept({previous, to})) return false;
    for (const Point& p : detour_)
        if (p != to) push_point(out, p);
    return true;
}

bool WindowClip::clip(const std::vector<const Contour*>& contours, std::vector<Fate>& fates,
                      std::vector<Contour>& replacements) {
    kept_total_ = given_total_ = 0;
    near_.clear();
    size_t edges = 0;
    for (const Contour* c : contours) edges += c->size();
    kept_.resize(edges);
    fates.assign(contours.size(), whole);
    replacements.resize(contours.size());

    size_t offset = 0;
    for (size_t ci = 0; ci < contours.size(); ++ci) {
        const Contour& c = *contours[ci];
        const size_t m = c.size();
        size_t kept = 0;
        for (size_t i = 0; i < m; ++i) {
            const Point& a = c[i];
            const Point& b = c[i + 1 == m ? 0 : i + 1];
            const bool k = keeps(a, b);
            kept_[offset + i] = k;
            if (!k) continue;
            ++kept;
            if (near_border(a, b)) near_.push_back({a, b});
        }
        if (m > 0 && kept < m) fates[ci] = kept == 0 ? dropped : replaced;
        kept_total_ += kept;
        given_total_ += m;
        offset += m;
    }
    if (near_.size() > most_near_edges) return false;
    near_box_ = {{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
    for (const Segment& s : near_) {
        const Bounds b = box_of(s.a, s.b, clearance);
        near_box_.min[0] = std::min(near_box_.min[0], b.min[0]);
        near_box_.min[1] = std::min(near_box_.min[1], b.min[1]);
        near_box_.max[0] = std::max(near_box_.max[0], b.max[0]);
        near_box_.max[1] = std::max(near_box_.max[1], b.max[1]);
    }

    offset = 0;
    for (size_t ci = 0; ci < contours.size(); ++ci) {
        const Contour& c = *contours[ci];
        const size_t m = c.size();
        const uint8_t* kept = kept_.data() + offset;
        offset += m;
        if (fates[ci] == whole) continue;
        auto next = [m](size_t i) { return i + 1 == m ? 0 : i + 1; };
        if (fates[ci] == dropped) {
            // Dropped whole only when it does not wind around the window.
            int turn = 0;
            for (size_t i = 0; i < m; ++i) {
                if (!clear_of_kept({c[i], c[next(i)]})) return false;
                turn += turn_between(cell(c[i]), cell(c[next(i)]));
            }
            if (turn != 0) return false;
            continue;
        }
        Bounds box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
        for (const Point& p : c) {
            box.min[0] = std::min(box.min[0], p[0]);
            box.min[1] = std::min(box.min[1], p[1]);
            box.max[0] = std::max(box.max[0], p[0]);
            box.max[1] = std::max(box.max[1], p[1]);
        }
        Contour& out = replacements[ci];
        out.clear();
        for (size_t i = 0; i < m; ++i) {
            const bool before = kept[i == 0 ? m - 1 : i - 1];
            if (before || kept[i]) push_point(out, c[i]);
            if (kept[i]) continue;
            if (!clear_of_kept({c[i], c[next(i)]})) return false;
            if (!before) continue;
            // A run of dropped edges starts here: its turn around the window.
            int turn = 0;
            size_t j = i;
            while (!kept[j]) {
                turn += turn_between(cell(c[j]), cell(c[next(j)]));
                j = next(j);
            }
            if (!add_detour(c[i], c[j], turn, box, false, out) && !add_detour(c[i], c[j], turn, box, true, out))
                return false;
        }
        if (out.size() > 1 && out.back() == out.front()) out.pop_back();
    }
    return true;
}

}  // namespace zelk
