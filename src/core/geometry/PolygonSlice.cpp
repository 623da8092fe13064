/*
 * Cuts a polygon with an axis-parallel line and returns the stretches inside it.
 * contour_cross_section walks one closed contour, sorts its crossings into rising and falling ones
 * and pairs them into intervals. Polygon::slice does this for the outer contour, then for each
 * hole, and subtracts the hole's intervals from the result. The pairing depends on the contour's
 * orientation, so normalize has to run first.
 */
#include "geometry/PolygonSlice.hpp"

#include <algorithm>

#include "geometry/Polygon.hpp"
#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"

namespace zelk {

namespace {

int side_of(__int128 r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

// Only reports; the caller still pairs whatever crossings it has.
void record_inconsistency(const Contour& contour, ErrorHandler& error) {
    TextStream out;
    out << "Inconsistency detected in cross-section results for polygonal ring ";
    write_user_points(out, contour);
    error.error(out.str());
}

}  // namespace

std::vector<Interval> contour_cross_section(const Contour& contour, int axis, int64_t position, bool clockwise,
                                            ErrorHandler& error) {
    std::vector<Interval> result;
    const size_t n = contour.size();
    if (n <= 2 || (axis != 0 && axis != 1)) return result;
    const int other = 1 - axis;

    std::vector<int64_t> rising, falling;
    // Distances from the line need 65 bits near the 64-bit limits.
    auto dist = [&](const Point& p) { return __int128(p[axis]) - position; };
    // Every vertex is v1 exactly once, starting with the last one, so each edge is seen once as v0
    // to v1 while v2 shows where the path goes next.
    for (size_t k = 0; k < n; ++k) {
        const Point& v0 = contour[(k + n - 2) % n];
        const Point& v1 = contour[(k + n - 1) % n];
        const Point& v2 = contour[k];
        __int128 r0 = dist(v0), r1 = dist(v1);
        int s0 = side_of(r0), s1 = side_of(r1);
        if (s1 != 0) {
            if (s0 != 0 && s0 != s1) {
                // Linear interpolation; the signs differ, so r1 - r0 is never zero. Distances -2
                // and 6 with other coordinates 0 and 8 give 2.
                double f = 1.0 / static_cast<double>(r1 - r0);
                double d0 = static_cast<double>(r0), d1 = static_cast<double>(r1);
                int64_t at = round_to_int64(d1 * f * static_cast<double>(v0[other]) -
                                            d0 * f * static_cast<double>(v1[other]));
                (s0 < 0 ? rising : falling).push_back(at);
            }
            continue;
        }
        // V1 on the line: count each passage once, also along the line or where it only
        // touches. Swapping the axes mirrors the plane, so the order tests flip with it;
        // otherwise edges lying on a line y = c would drop out of an outer contour's section.
        int s2 = side_of(dist(v2));
        int64_t o0 = v0[other], o1 = v1[other], o2 = v2[other];
        auto not_after = [axis](int64_t a, int64_t b) { return axis == 0 ? a <= b : a >= b; };
        // For the counter-clockwise square (0,0) (10,0) (10,10) (0,10) cut at x = 0, vertex (0,10)
        // arrives from the right and goes down the line, adding 10 to falling; (0,0) then leaves
        // to the right, adding 0 to rising. The result is the interval 0 to 10.
        if (s0 < 0) {
            if (s2 > 0 || (s2 == 0 && not_after(o1, o2))) rising.push_back(o1);
        } else if (s0 == 0) {
            if (s2 > 0 && not_after(o1, o0)) rising.push_back(o1);
            else if (s2 < 0 && not_after(o0, o1)) falling.push_back(o1);
        } else {
            if (s2 < 0 || (s2 == 0 && not_after(o2, o1))) falling.push_back(o1);
        }
    }

    bool reported = false;
    if (rising.size() != falling.size()) {
        record_inconsistency(contour, error);
        reported = true;
    }
    // A counter-clockwise contour has its inside on the left. Moving toward +x, left is +y, so a
    // rising crossing opens an interval; moving toward +y, left is -x, so it closes one. A
    // clockwise contour reverses both.
    bool rising_starts = (axis == 0) != clockwise;
    std::vector<int64_t>& starts = rising_starts ? rising : falling;
    std::vector<int64_t>& ends = rising_starts ? falling : rising;
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());

    result.reserve(std::min(starts.size(), ends.size()));
    size_t i = 0, j = 0;
    while (i < starts.size() && j < ends.size()) {
        // An end before the first open start has no partner and is skipped, with at most one error
        // per contour.
        if (ends[j] < starts[i]) {
            if (!reported) {
                record_inconsistency(contour, error);
                reported = true;
            }
            while (j < ends.size() && ends[j] < starts[i]) ++j;
            if (j == ends.size()) break;
        }
        int64_t s = starts[i], e = ends[j];
        // Mere touches, where start equals end, are dropped. Intervals that meet are joined: 0 to
        // 5 and 5 to 9 become 0 to 9. The ends are sorted, so joining never shortens an interval.
        if (s < e) {
            if (!result.empty() && result.back().second >= s) result.back().second = e;
            else result.emplace_back(s, e);
        }
        ++i;
        ++j;
    }
    return result;
}

// Not const in effect: normalize may change the polygon, and when it fails the result is empty.
std::vector<Interval> Polygon::slice(int axis, int64_t position, const Settings& settings, ErrorHandler& error) {
    std::vector<Interval> result;
    if (axis != 0 && axis != 1) return result;
    if (!normalize(settings.grid)) return result;
    Bounds b = bounds();
    if (position < b.min[axis] || position > b.max[axis]) return result;
    result = contour_cross_section(outer_, axis, position, false, error);
    if (result.empty()) return result;
    for (const Contour& hole : holes()) {
        for (const Interval& cut : contour_cross_section(hole, axis, position, true, error)) {
            // A cut is subtracted only from a span that holds it completely; otherwise it is
            // passed over.
            auto it = std::find_if(result.begin(), result.end(), [&](const Interval& span) {
                return span.first <= cut.first && cut.second <= span.second;
            });
            if (it == result.end()) continue;
            if (cut.first == it->first && cut.second == it->second) {
                result.erase(it);
            } else if (cut.first == it->first) {
                it->first = cut.second;
            } else {
                // The old end is saved before it is overwritten, and `it` is not used after
                // emplace_back, which may reallocate. Cutting 40 to 60 from 0 to 100 leaves 0 to
                // 40 and appends 60 to 100, so the spans need not stay in ascending order.
                int64_t end = it->second;
                it->second = cut.first;
                if (cut.second < end) result.emplace_back(cut.second, end);
            }
        }
    }
    return result;
}

}  // namespace zelk
