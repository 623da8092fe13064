/*
 * Searches for a bin that holds all given sizes: pack_rectangles starts from their total area,
 * runs pack_pass on a bin and enlarges it until everything is placed or both maxima are passed.
 * Each pass uses a fresh RectanglePacker, fed in input order or left to pick the best remaining
 * size, and maps placements back to input indices. Inside the packer, score_rect chooses a corner
 * of a free rectangle, then place_rect splits the free list, prunes it and records the used
 * rectangle with its edges. The splits collect their pieces in new_free_, which pruning empties
 * again. Sides must be at least 1, since height 0 stands for "no position".
 */
#include "geometry/RectanglePacking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk {

namespace {

constexpr int64_t unbounded = std::numeric_limits<int64_t>::max();
constexpr double two_pow_63 = 9223372036854775808.0;
// Smaller growth factors would make the number of trial bins unbounded in
// practice (the bin sides would stop changing between trials); at this one a
// bin grows from 1 to the 64-bit range in about 44,000 trials.
constexpr double minimum_growth = 1.001;

// Borders are inclusive, so equal rectangles contain each other; this is what removes duplicates
// from the free list.
bool contains(const PackRect& outer, const PackRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Keeps wide scores usable in the 64-bit score fields: a leftover area of 2^80 becomes the largest
// int64_t.
int64_t clamp_to_int64(__int128 value) {
    if (value > unbounded) return unbounded;
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Calls consider(free rectangle, width, height) for every free rectangle the
// size fits, upright before turned.
template <typename Consider>
void for_each_fit(const std::vector<PackRect>& free, int64_t width, int64_t height, bool rotation,
                  Consider&& consider) {
    for (const PackRect& f : free) {
        if (f.width >= width && f.height >= height) consider(f, width, height);
        // For a square this repeats the upright try with the same scores, and the strict
        // comparisons of the callers then keep the upright one.
        if (rotation && f.width >= height && f.height >= width) consider(f, height, width);
    }
}

// Takes the candidate when nothing was found yet or its scores are strictly
// better, so the earlier of two equal candidates stays.
void consider_scores(PackCandidate& best, const PackRect& f, int64_t width, int64_t height, int64_t score1,
                     int64_t score2) {
    // The height test accepts the first fit whatever its scores; with score comparisons alone, one
    // whose scores both equal the initial maximum would be refused.
    if (best.rect.height == 0 || score1 < best.score1 || (score1 == best.score1 && score2 < best.score2)) {
        best.rect = {f.x, f.y, width, height};
        best.score1 = score1;
        best.score2 = score2;
    }
}

// A side of a trial bin: the rounded double, or the maximum when it is beyond
// it (NaN and sides past the 64-bit range included).
int64_t bin_side(double value, int64_t maximum) {
    // Adding a half and truncating rounds to nearest: 10.4 gives 10, 10.5 gives 11. The negated
    // test below is also true for NaN, and it keeps out values whose conversion to int64_t would
    // be undefined.
    const double rounded = value + 0.5;
    if (!(rounded < two_pow_63)) return maximum;
    return std::min(maximum, static_cast<int64_t>(rounded));
}

}  // namespace

// [0, 5] and [3, 9] share 2. Intervals that only touch, such as [0, 5] and [5, 9], pass the first
// test and still give 0.
int64_t common_interval_length(int64_t a1, int64_t a2, int64_t b1, int64_t b2) {
    if (a2 < b1 || b2 < a1) return 0;
    return std::min(a2, b2) - std::max(a1, b1);
}

RectanglePacker::RectanglePacker(int64_t width, int64_t height, bool allow_rotation)
    : bin_width_(width), bin_height_(height), allow_rotation_(allow_rotation) {
    // The bin starts as a single free rectangle with its corner at the origin; all later free
    // rectangles are pieces of it, so their far edges never exceed the bin's sides.
    free_.push_back({0, 0, width, height});
}

PackCandidate RectanglePacker::find_position_bottom_left(int64_t width, int64_t height) const {
    PackCandidate best;
    for_each_fit(free_, width, height, allow_rotation_, [&](const PackRect& f, int64_t w, int64_t h) {
        // Scores by the top edge after placing, then by the smaller x. A height of 3 ends at 7 in
        // a free rectangle with y = 4 and at 4 in one with y = 1, so the second wins.
        consider_scores(best, f, w, h, f.y + h, f.x);
    });
    return best;
}

PackCandidate RectanglePacker::find_position_best_short_side_fit(int64_t width, int64_t height) const {
    PackCandidate best;
    for_each_fit(free_, width, height, allow_rotation_, [&](const PackRect& f, int64_t w, int64_t h) {
        const int64_t dx = f.width - w;
        const int64_t dy = f.height - h;
        // The leftovers are never negative, as for_each_fit has checked the fit. A 7 by 5 size in
        // a 10 by 6 space leaves 3 and 1, giving the scores 1, then 3.
        consider_scores(best, f, w, h, std::min(dx, dy), std::max(dx, dy));
    });
    return best;
}

PackCandidate RectanglePacker::find_position_best_long_side_fit(int64_t width, int64_t height) const {
    PackCandidate best;
    for_each_fit(free_, width, height, allow_rotation_, [&](const PackRect& f, int64_t w, int64_t h) {
        const int64_t dx = f.width - w;
        const int64_t dy = f.height - h;
        // Same leftovers with the priorities exchanged: 7 by 5 in 10 by 6 scores 3, then 1.
        consider_scores(best, f, w, h, std::max(dx, dy), std::min(dx, dy));
    });
    return best;
}

PackCandidate RectanglePacker::find_position_best_area_fit(int64_t width, int64_t height) const {
    PackCandidate best;
    // Leftover areas of two 64-bit products need the 128-bit range.
    __int128 best_area = std::numeric_limits<__int128>::max();
    for_each_fit(free_, width, height, allow_rotation_, [&](const PackRect& f, int64_t w, int64_t h) {
        const __int128 area = __int128(f.width) * f.height - __int128(w) * h;
        const int64_t short_side = std::min(f.width - w, f.height - h);
        // Compares the full area, not the clamped score1, under which two huge leftovers would
        // look equal. Turning a size leaves the area unchanged, so the short side decides: 5 by 3
        // in 10 by 6 leaves 45 either way, but a short side of 3 upright and 1 turned, so the
        // turned one wins.
        if (best.rect.height == 0 || area < best_area || (area == best_area && short_side < best.score2)) {
            best.rect = {f.x, f.y, w, h};
            best_area = area;
            best.score1 = clamp_to_int64(area);
            best.score2 = short_side;
        }
    });
    return best;
}

PackCandidate RectanglePacker::find_position_contact_point(int64_t width, int64_t height) const {
    PackCandidate best;
    // Starts below zero so that a position with no contact at all can still be taken.
    int64_t best_score = -1;
    for_each_fit(free_, width, height, allow_rotation_, [&](const PackRect& f, int64_t w, int64_t h) {
        const int64_t score = contact_point_score(f.x, f.y, w, h);
        if (score > best_score) {
            best.rect = {f.x, f.y, w, h};
            best_score = score;
        }
    });
    best.score1 = best_score;
    return best;
}

int64_t RectanglePacker::contact_point_score(int64_t x, int64_t y, int64_t width, int64_t height) const {
    // Sides of rectangles near the 64-bit range can sum past it.
    __int128 score = 0;
    // Touching either border adds the side once, even when the rectangle spans the bin: 10 by 3 at
    // the origin of a 10 by 10 bin scores 3 + 10 = 13.
    if (x == 0 || x + width == bin_width_) score += height;
    if (y == 0 || y + height == bin_height_) score += width;
    // A used rectangle cannot have its left edge at x + width and its right
    // edge at x at once (nor the same for y), so each counts at most once
    // per direction, as a scan over all of them would count it.
    const auto along_y = [&](const EdgeIndex& index, int64_t key) {
        if (const auto found = index.find(key); found != index.end())
            for (const size_t i : found->second)
                score += common_interval_length(used_[i].y, used_[i].y + used_[i].height, y, y + height);
    };
    const auto along_x = [&](const EdgeIndex& index, int64_t key) {
        if (const auto found = index.find(key); found != index.end())
            for (const size_t i : found->second)
                score += common_interval_length(used_[i].x, used_[i].x + used_[i].width, x, x + width);
    };
    // A neighbor on the right has its left edge at x + width, one on the left its right edge at x;
    // the same goes for y below. With 4 by 3 used at the origin of a 10 by 10 bin, 4 by 2 at (4,
    // 0) gets 4 from the bottom border and 2 from that neighbor, 6 in all.
    along_y(left_edges_, x + width);
    along_y(right_edges_, x);
    along_x(bottom_edges_, y + height);
    along_x(top_edges_, y);
    return clamp_to_int64(score);
}

// Brings the five rules to one convention, smaller is better, which insert_all relies on to
// compare different sizes.
PackCandidate RectanglePacker::score_rect(int64_t width, int64_t height, PackingMethod method) const {
    PackCandidate candidate;
    switch (method) {
        case PackingMethod::best_short_side_fit:
            candidate = find_position_best_short_side_fit(width, height);
            break;
        case PackingMethod::best_long_side_fit:
            candidate = find_position_best_long_side_fit(width, height);
            break;
        case PackingMethod::best_area_fit:
            candidate = find_position_best_area_fit(width, height);
            break;
        case PackingMethod::bottom_left:
            candidate = find_position_bottom_left(width, height);
            break;
        case PackingMethod::contact_point:
            candidate = find_position_contact_point(width, height);
            // More contact is better, so the sign is turned: 7 becomes -7 and beats -5. The rule
            // has no second score, so equal contacts are left to the order of the sizes.
            candidate.score1 = -candidate.score1;
            candidate.score2 = unbounded;
            break;
    }
    // Needed above all for the contact rule, where a size that fits nowhere would otherwise carry
    // the score 1, from -(-1).
    if (candidate.rect.height == 0) candidate.score1 = candidate.score2 = unbounded;
    return candidate;
}

PackRect RectanglePacker::insert(int64_t width, int64_t height, PackingMethod method) {
    const PackRect rect = score_rect(width, height, method).rect;
    if (rect.height != 0) place_rect(rect);
    return rect;
}

std::vector<PackRect> RectanglePacker::insert_all(std::vector<Point>& sizes, PackingMethod method) {
    std::vector<PackRect> placed;
    placed.reserve(sizes.size());
    while (!sizes.empty()) {
        PackCandidate best;
        size_t best_index = 0;
        // Every remaining size is scored again in each round, because the last placement changed
        // the free list. The work therefore grows at least with the square of the number of sizes.
        for (size_t i = 0; i < sizes.size(); ++i) {
            const PackCandidate candidate = score_rect(sizes[i][0], sizes[i][1], method);
            if (candidate.rect.height == 0) continue;
            if (best.rect.height == 0 || candidate.score1 < best.score1 ||
                (candidate.score1 == best.score1 && candidate.score2 < best.score2)) {
                best = candidate;
                best_index = i;
            }
        }
        // Nothing left fits, and the free space only shrinks, so further rounds are pointless. The
        // sizes not placed stay in the caller's vector.
        if (best.rect.height == 0) break;
        place_rect(best.rect);
        placed.push_back(best.rect);
        // Fills the gap with the last size instead of shifting the rest. This reorders the
        // remaining sizes, so neither their order nor that of the result follows the input.
        sizes[best_index] = sizes.back();
        sizes.pop_back();
    }
    return placed;
}

void RectanglePacker::place_rect(const PackRect& rect) {
    for (size_t i = 0; i < free_.size();) {
        if (split_free_node(free_[i], rect)) {
            // The last free rectangle moves into slot i without having been tested, so i must not
            // advance here.
            free_[i] = free_.back();
            free_.pop_back();
        } else {
            ++i;
        }
    }
    // Has to wait until the loop is done: the pieces of all splits are compared with the free
    // rectangles that survived it.
    prune_free_list();
    // The edge indexes hold positions in used_, which only grows, so they stay valid when the
    // vector reallocates.
    const size_t index = used_.size();
    used_.push_back(rect);
    left_edges_[rect.x].push_back(index);
    right_edges_[rect.x + rect.width].push_back(index);
    bottom_edges_[rect.y].push_back(index);
    top_edges_[rect.y + rect.height].push_back(index);
}

bool RectanglePacker::split_free_node(const PackRect& free_rect, const PackRect& placed) {
    // Copies: the free rectangle may be an element of a list that changes.
    const PackRect f = free_rect;
    const PackRect p = placed;
    // Rectangles that merely share an edge do not overlap, and the free one is then kept whole.
    if (p.x >= f.x + f.width || p.x + p.width <= f.x || p.y >= f.y + f.height || p.y + p.height <= f.y)
        return false;
    // Marks where the pieces of earlier splits end. Pieces of the same split never contain one
    // another, so only the older ones need comparing.
    new_free_count_ = new_free_.size();
    // The pieces take the full width or height of the free rectangle and so may overlap each
    // other. Placing 4 by 3 at the origin of a free 10 by 10 leaves 10 by 7 at (0, 3) and 6 by 10
    // at (4, 0).
    if (p.x < f.x + f.width && p.x + p.width > f.x) {
        if (p.y > f.y && p.y < f.y + f.height) insert_new_free_rectangle({f.x, f.y, f.width, p.y - f.y});
        if (p.y + p.height < f.y + f.height)
            insert_new_free_rectangle({f.x, p.y + p.height, f.width, f.y + f.height - (p.y + p.height)});
    }
    if (p.y < f.y + f.height && p.y + p.height > f.y) {
        if (p.x > f.x && p.x < f.x + f.width) insert_new_free_rectangle({f.x, f.y, p.x - f.x, f.height});
        if (p.x + p.width < f.x + f.width)
            insert_new_free_rectangle({p.x + p.width, f.y, f.x + f.width - (p.x + p.width), f.height});
    }
    return true;
}

void RectanglePacker::insert_new_free_rectangle(const PackRect& rect) {
    for (size_t i = 0; i < new_free_count_;) {
        if (contains(new_free_[i], rect)) return;
        if (contains(rect, new_free_[i])) {
            // Keeps the rectangles of the current split behind the older ones.
            --new_free_count_;
            // With A, B, C older and D from this split, removing A moves C into its slot and D
            // into C's, giving C, B, D with two older entries left.
            new_free_[i] = new_free_[new_free_count_];
            new_free_[new_free_count_] = new_free_.back();
            new_free_.pop_back();
        } else {
            ++i;
        }
    }
    new_free_.push_back(rect);
}

// Only new pieces are tested against the surviving free rectangles. The reverse cannot occur: a
// piece containing a survivor would mean that the rectangle it was cut from contained it too.
void RectanglePacker::prune_free_list() {
    for (const PackRect& f : free_) {
        for (size_t j = 0; j < new_free_.size();) {
            if (contains(f, new_free_[j])) {
                new_free_[j] = new_free_.back();
                new_free_.pop_back();
            } else {
                ++j;
            }
        }
    }
    free_.insert(free_.end(), new_free_.begin(), new_free_.end());
    // The next placement must start with no pieces, or old ones would enter the free list a second
    // time.
    new_free_.clear();
}

namespace {

std::vector<PackedRectangle> pack_pass(const std::vector<Point>& sizes, PackingMethod method, int64_t width,
                                       int64_t height, bool in_order, bool allow_rotation) {
    std::vector<PackedRectangle> result;
    result.reserve(sizes.size());
    RectanglePacker packer(width, height, allow_rotation);
    if (in_order) {
        // A size that does not fit gets no entry, and the later ones are still tried, so the index
        // has to be stored with each placement.
        for (size_t i = 0; i < sizes.size(); ++i) {
            const int64_t w = sizes[i][0];
            const int64_t h = sizes[i][1];
            const PackRect placed = packer.insert(w, h, method);
            // Upright is tested first, so a square is never reported as rotated. A failed insert
            // returns sides of 0, which match neither test as sizes are positive.
            if (placed.width == w && placed.height == h)
                result.push_back({i, placed.x, placed.y, false});
            else if (allow_rotation && placed.width == h && placed.height == w)
                result.push_back({i, placed.x, placed.y, true});
        }
        return result;
    }
    // insert_all removes what it places, so it gets a copy, and the input stays available for
    // finding the indices.
    std::vector<Point> remaining = sizes;
    const std::vector<PackRect> placed = packer.insert_all(remaining, method);
    // Equal sizes are matched in input order; a matched entry is cleared.
    std::vector<Point> unmatched = sizes;
    for (const PackRect& p : placed) {
        for (size_t j = 0; j < unmatched.size(); ++j) {
            if (unmatched[j][0] == p.width && unmatched[j][1] == p.height) {
                result.push_back({j, p.x, p.y, false});
                unmatched[j] = {0, 0};
                break;
            }
            // The flag follows from the matched input, not from the try that won: with inputs 4 by
            // 2 and 2 by 4, a placed 2 by 4 is matched to the first and reported as rotated.
            if (allow_rotation && unmatched[j][0] == p.height && unmatched[j][1] == p.width) {
                result.push_back({j, p.x, p.y, true});
                // Placed sides are at least 1, so a cleared entry can never match again.
                unmatched[j] = {0, 0};
                break;
            }
        }
    }
    return result;
}

}  // namespace

std::vector<PackedRectangle> pack_rectangles(const std::vector<Point>& sizes, PackingMethod method,
                                             int64_t max_width, int64_t max_height, bool in_order, double aspect,
                                             double growth, bool allow_rotation, ErrorHandler& error) {
    if (max_width < 1) max_width = unbounded;
    if (max_height < 1) max_height = unbounded;
    // Uses the maxima after their replacement above: 200 by 100 gives 2, and two unbounded sides
    // give 1.
    if (aspect <= 0) aspect = static_cast<double>(max_width) / static_cast<double>(max_height);
    if (growth <= 1) growth = 1.1;
    if (growth < minimum_growth) growth = minimum_growth;
    if (sizes.empty()) return {};

    // Products of two 64-bit sides fit; the sum saturates instead of wrapping.
    unsigned __int128 area = 0;
    for (const Point& size : sizes) {
        if (size[0] < 1 || size[1] < 1) {
            error.error("Sizes must all be positive for packing.");
            return {};
        }
        const unsigned __int128 product = static_cast<unsigned __int128>(size[0]) * static_cast<uint64_t>(size[1]);
        // An unsigned sum smaller than one of its terms has wrapped; the total then stays at the
        // largest value.
        area = area + product < area ? ~static_cast<unsigned __int128>(0) : area + product;
    }
    const double total = static_cast<double>(area);
    // The sides multiply to the total and have the ratio `aspect`: a total of 200 at aspect 2
    // gives 20 by 10.
    double width = std::sqrt(aspect * total);
    double height = std::sqrt(total / aspect);
    if (width < 1) {
        // Raises a side below 1 to 1 and keeps the aspect, not the area: a total of 4 at aspect
        // 0.01 gives 0.2 by 20, which becomes 1 by 100. The other side must be divided before this
        // one is reset.
        height = height / width;
        width = 1;
    } else if (height < 1) {
        width = width / height;
        height = 1;
    }

    std::vector<PackedRectangle> result;
    // No bin side is negative, so the first pass always runs.
    int64_t last_width = -1;
    int64_t last_height = -1;
    for (;;) {
        // Rounding and limiting apply to the bin only, while width and height keep growing as
        // doubles. Growth too small to show at once therefore adds up: 10 times 1.001 still rounds
        // to 10.
        const int64_t bin_width = bin_side(width, max_width);
        const int64_t bin_height = bin_side(height, max_height);
        // A bin of the same sides packs the same way: its pass is skipped.
        if (bin_width != last_width || bin_height != last_height) {
            result = pack_pass(sizes, method, bin_width, bin_height, in_order, allow_rotation);
            if (result.size() == sizes.size()) return result;
            last_width = bin_width;
            last_height = bin_height;
        }
        width *= growth;
        height *= growth;
        // Goes on while either side is within its maximum, with the other held at its limit: for
        // maxima 100 by 50, sides of 120 and 45 give a 100 by 45 bin. Once both are past, the
        // result of the last pass is returned, possibly with fewer entries than sizes.
        if (!(width <= static_cast<double>(max_width) || height <= static_cast<double>(max_height))) return result;
    }
}

}  // namespace zelk
