#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Contour.hpp"

namespace zelk {

// Shrinks one boolean operand to what matters inside a window: every edge
// whose box misses the window is dropped, and each run of dropped edges is
// replaced by a detour through the corners of its contour's box that winds
// around the window as the run did. Inside the window every winding number
// stays the same and every kept edge stays as it was, so a boolean whose
// result lies inside the window gives the same polygons; the caller makes the
// window reach `window_margin` beyond where the other operand can matter.
//
// Detours and dropped edges lie outside the window. A kept edge reaching
// within `window_guard` of the window's border could still meet them, where
// the scan would have split it at a point that now is missing or new: such
// an operand is refused whole.
class WindowClip {
public:
    static constexpr int64_t window_margin = 64;
    static constexpr int64_t window_guard = 8;

    enum Fate : uint8_t { whole, dropped, replaced };

    explicit WindowClip(const Bounds& window);

    // Clips the contours of one operand. On success, fates[i] tells what
    // became of contours[i]; a replaced one's new points are in
    // replacements[i]. False when the operand must be taken as it is: a
    // contour winding around the window with no edge near it, or a kept
    // edge near a dropped edge or a detour.
    bool clip(const std::vector<const Contour*>& contours, std::vector<Fate>& fates,
              std::vector<Contour>& replacements);

    // Edges kept by the last successful clip, and edges given.
    size_t kept_edges() const { return kept_total_; }
    size_t given_edges() const { return given_total_; }

private:
    struct Segment {
        Point a, b;
    };

    bool keeps(const Point& a, const Point& b) const;
    bool near_border(const Point& a, const Point& b) const;
    int cell(const Point& p) const;
    // Whether `s` keeps clear of every kept edge near the border.
    bool clear_of_kept(const Segment& s) const;
    bool add_detour(const Point& from, const Point& to, int turn, const Bounds& box, bool far, Contour& out);

    Bounds window_;
    Bounds inner_;
    std::vector<uint8_t> kept_;
    std::vector<Segment> near_;
    Bounds near_box_{};
    size_t kept_total_ = 0;
    size_t given_total_ = 0;
    Contour detour_;
};

}  // namespace zelk
