#include "geometry/Boolean.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <tuple>

#include <boost/polygon/polygon.hpp>
#include <clipper2/clipper.h>

#include "geometry/BooleanScan.hpp"
#include "geometry/BoxTree.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Offset.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/WindowClip.hpp"
#include "object/ParallelWork.hpp"

namespace zelk {

namespace bp = boost::polygon;

namespace {

// One operand polygon as the scan reads it, without a copy.
struct OperandView {
    const Contour* outer;
    const std::vector<Contour>* holes;
};
using Operand = std::vector<OperandView>;

// The points of a contour as the library's points of coordinate type T.
template <typename T>
class LibraryPoints {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = bp::point_data<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    LibraryPoints() = default;
    explicit LibraryPoints(const Point* p) : p_(p) {}
    value_type operator*() const { return value_type(static_cast<T>((*p_)[0]), static_cast<T>((*p_)[1])); }
    LibraryPoints& operator++() {
        ++p_;
        return *this;
    }
    LibraryPoints operator++(int) {
        LibraryPoints before = *this;
        ++p_;
        return before;
    }
    bool operator==(const LibraryPoints&) const = default;

private:
    const Point* p_ = nullptr;
};

// A contour seen by the library as a polygon, so that it is inserted without
// a copy of its points.
template <typename T>
struct ContourPolygon {
    using coordinate_type = T;
    using iterator_type = LibraryPoints<T>;
    using point_type = bp::point_data<T>;

    const Contour* contour;
    iterator_type begin() const { return iterator_type(contour->data()); }
    iterator_type end() const { return iterator_type(contour->data() + contour->size()); }
    std::size_t size() const { return contour->size(); }
};

}  // namespace
}  // namespace zelk

template <typename T>
struct boost::polygon::geometry_concept<zelk::ContourPolygon<T>> {
    using type = polygon_concept;
};

namespace zelk {

namespace {

// The library repeats the closing vertex at both ends; our contours close
// implicitly.
template <typename Range>
Contour from_library_contour(const Range& points) {
    Contour contour;
    auto it = points.begin();
    auto end = points.end();
    if (it == end) return contour;
    ++it;
    contour.reserve(static_cast<size_t>(std::distance(it, end)));
    for (; it != end; ++it) contour.push_back(Point{it->x(), it->y()});
    return contour;
}

// The polygon library crashes once coordinate differences pass 2^32; beyond
// this magnitude the operands go to the clipping library instead. It works up
// to its limit of 2^61 (farther coordinates are clamped to it), placing new
// crossing points in double precision, so exactly only below about 2^53.
// Within the narrow range every coordinate difference and every sum of two
// coordinates fits 32 bits, so the library computes the same on them as on
// 64-bit coordinates, with half the memory traffic.
constexpr int64_t exact_range = int64_t(1) << 31;
constexpr int64_t wide_range = int64_t(1) << 61;
static_assert(boolean_narrow_range <= (int64_t(1) << 30));

template <typename Visit>
void for_each_contour(const Operand& operand, Visit&& visit) {
    for (const OperandView& polygon : operand) {
        visit(*polygon.outer, true);
        for (const Contour& hole : *polygon.holes) visit(hole, false);
    }
}

// Runs part(begin, end) over blocks of `count` polygons, on several threads
// when there are many: the passes over every vertex before the scans would
// otherwise hold the other threads up. Each pass gives the same in any order.
constexpr size_t polygon_block = 512;

template <typename Part>
void over_polygon_blocks(size_t count, Part&& part) {
    const size_t blocks = (count + polygon_block - 1) / polygon_block;
    // Parts index their block's slot, which an empty operand does not have.
    if (blocks == 0) return;
    if (blocks < 2) {
        part(size_t(0), count);
        return;
    }
    run_in_parallel(blocks, [&](size_t b) { part(b * polygon_block, std::min(count, (b + 1) * polygon_block)); });
}

int64_t largest_coordinate(const Operand& operand) {
    std::vector<int64_t> largest((operand.size() + polygon_block - 1) / polygon_block, 0);
    over_polygon_blocks(operand.size(), [&](size_t begin, size_t end) {
        int64_t& block = largest[begin / polygon_block];
        auto visit = [&](const Contour& contour) {
            for (const Point& p : contour) {
                // Negating would overflow for the smallest value; it is far out anyway.
                int64_t x = p[0] == INT64_MIN ? INT64_MAX : std::abs(p[0]);
                int64_t y = p[1] == INT64_MIN ? INT64_MAX : std::abs(p[1]);
                block = std::max({block, x, y});
            }
        };
        for (size_t i = begin; i < end; ++i) {
            visit(*operand[i].outer);
            for (const Contour& hole : *operand[i].holes) visit(hole);
        }
    });
    return largest.empty() ? 0 : *std::max_element(largest.begin(), largest.end());
}

// Orients every contour so that its winding, counted in its own orientation,
// adds for an outer contour and subtracts for a hole; the positive fill rule
// then gives the same set as the polygon library's insertion.
void append_wide_path(const Contour& points, bool is_outer, Clipper2Lib::Paths64& paths) {
    Contour contour;
    contour.reserve(points.size());
    for (const Point& p : points)
        contour.push_back(Point{std::clamp(p[0], -wide_range, wide_range), std::clamp(p[1], -wide_range, wide_range)});
    int sign = polygon_area(contour).sign();
    if (is_outer ? sign <= 0 : sign > 0) std::reverse(contour.begin(), contour.end());
    Clipper2Lib::Path64& path = paths.emplace_back();
    path.reserve(contour.size());
    for (const Point& p : contour) path.emplace_back(p[0], p[1]);
}

Clipper2Lib::Paths64 wide_paths(const Operand& operand) {
    Clipper2Lib::Paths64 paths;
    for_each_contour(operand, [&](const Contour& contour, bool outer) { append_wide_path(contour, outer, paths); });
    return paths;
}

std::vector<Polygon> wide_boolean(const Operand& first, const Operand& second, int operation, int64_t grid) {
    static constexpr Clipper2Lib::ClipType types[] = {Clipper2Lib::ClipType::Union, Clipper2Lib::ClipType::Intersection,
                                                      Clipper2Lib::ClipType::Difference, Clipper2Lib::ClipType::Xor};
    Clipper2Lib::Clipper64 clipper;
    clipper.AddSubject(wide_paths(first));
    clipper.AddClip(wide_paths(second));
    Clipper2Lib::PolyTree64 tree;
    Clipper2Lib::Paths64 open;
    std::vector<Polygon> result;
    if (!clipper.Execute(types[operation], Clipper2Lib::FillRule::Positive, tree, open)) return result;
    for (const auto& child : tree) append_tree_polygons(*child, result, grid);
    return result;
}

size_t vertex_count(const OperandView& polygon) {
    size_t n = polygon.outer->size();
    for (const Contour& hole : *polygon.holes) n += hole.size();
    return n;
}

template <typename T>
void insert_operand(bp::polygon_set_data<T>& set, const Operand& operand) {
    size_t edges = 0;
    for (const OperandView& polygon : operand) edges += vertex_count(polygon);
    set.reserve(edges);
    // Outer contour, then its holes: the edge order of inserting the polygon
    // with its holes, which the scan's sorting depends on.
    for_each_contour(operand, [&](const Contour& contour, bool outer) { set.insert(ContourPolygon<T>{&contour}, !outer); });
}

// One scan of the library's boolean. Its operator form hands the already
// clean output to a fresh set marked dirty, which runs a second full scan
// before forming polygons without changing the result. Codes of the library:
// or, and, xor, not.
template <typename T>
std::vector<bp::polygon_with_holes_data<T>> library_boolean(const Operand& first, const Operand& second,
                                                            int operation, bool threads) {
    static constexpr int library_operations[] = {0, 1, 3, 2};
    bp::polygon_set_data<T> a, b;
    insert_operand(a, first);
    insert_operand(b, second);
    std::vector<bp::polygon_with_holes_data<T>> pieces;
    BooleanScan<T>::run(pieces, a, b, library_operations[operation], threads);
    return pieces;
}

// The library closes its polygons in scan order: by the greatest vertex, x
// first. Pieces of operands apart from each other interleave by this key.
using PieceKey = std::pair<int64_t, int64_t>;

template <typename T>
PieceKey piece_key(const bp::polygon_with_holes_data<T>& piece) {
    PieceKey key{INT64_MIN, INT64_MIN};
    for (const bp::point_data<T>& p : piece) key = std::max(key, PieceKey{p.x(), p.y()});
    return key;
}

// Finishes one piece of the library's output; false when it was dropped.
template <typename T>
bool append_piece(const bp::polygon_with_holes_data<T>& piece, std::vector<Polygon>& result, int64_t grid) {
    std::vector<Contour> holes;
    holes.reserve(piece.size_holes());
    for (auto hole = piece.begin_holes(); hole != piece.end_holes(); ++hole)
        holes.push_back(from_library_contour(*hole));
    const size_t before = result.size();
    append_result_polygon(from_library_contour(piece), std::move(holes), result, grid);
    return result.size() > before;
}

// The pieces of one scan, finished; with keys, the scan order key of each kept piece.
template <typename T>
void finished_boolean(const Operand& first, const Operand& second, int operation, int64_t grid, bool threads,
                      std::vector<Polygon>& output, std::vector<PieceKey>* keys) {
    std::vector<bp::polygon_with_holes_data<T>> pieces = library_boolean<T>(first, second, operation, threads);
    output.reserve(output.size() + pieces.size());
    if (keys) keys->reserve(pieces.size());
    for (const auto& piece : pieces)
        if (append_piece(piece, output, grid) && keys) keys->push_back(piece_key(piece));
}

// `threads`: whether the scan may use further threads (not when it is
// itself one of several running at once).
void scan_boolean(const Operand& first, const Operand& second, int operation, int64_t grid, bool narrow,
                  bool threads, std::vector<Polygon>& output, std::vector<PieceKey>* keys) {
    if (narrow)
        finished_boolean<int32_t>(first, second, operation, grid, threads, output, keys);
    else
        finished_boolean<int64_t>(first, second, operation, grid, threads, output, keys);
}

Bounds box_of(const OperandView& polygon) {
    Bounds box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
    auto scan = [&](const Contour& contour) {
        for (const Point& p : contour) {
            box.min[0] = std::min(box.min[0], p[0]);
            box.min[1] = std::min(box.min[1], p[1]);
            box.max[0] = std::max(box.max[0], p[0]);
            box.max[1] = std::max(box.max[1], p[1]);
        }
    };
    scan(*polygon.outer);
    for (const Contour& hole : *polygon.holes) scan(hole);
    return box;
}

// Operands of one group, in their input order. A group marked `alone` is
// first-operand polygons the second operand covers (or misses) wholly: it
// is the union of its first operands.
struct Cluster {
    Operand first, second;
    size_t vertices = 0;
    bool alone = false;
};

// Splits the operands into groups whose boxes keep at least two units apart,
// so no crossing point or its rounding reaches from one group to another:
// the connected sets of boxes that touch or keep one unit apart. Each group
// grows from one operand by searches of a tree that hides what they find, so
// every box is reported once however densely the boxes lie, in regions of
// any shape; the searches follow the tree's order, which keeps the nodes
// they read in the cache.
// `groups`, when given, receives the group of each operand, first then second.
// `operand_boxes`, when given, receives the box of each operand.
std::vector<Cluster> cluster_operands(const Operand& first, const Operand& second,
                                      std::vector<size_t>* groups = nullptr,
                                      std::vector<Bounds>* operand_boxes = nullptr) {
    const size_t n = first.size() + second.size();
    auto polygon_at = [&](size_t i) -> const OperandView& { return i < first.size() ? first[i] : second[i - first.size()]; };
    std::vector<Bounds> boxes(n);
    over_polygon_blocks(n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) boxes[i] = box_of(polygon_at(i));
    });
    BoxTree tree(boxes);

    std::vector<size_t> slot(n, SIZE_MAX);
    std::vector<Cluster> clusters;
    std::vector<size_t> reached;
    for (size_t p = 0; p < n; ++p) {
        const size_t start = tree.entry_in_order(p);
        if (!tree.shown(start)) continue;
        tree.hide(start);
        reached.assign(1, start);
        // Boxes of the group found so far and not yet searched around.
        for (size_t k = 0; k < reached.size(); ++k) {
            const Bounds& b = boxes[reached[k]];
            // Operand coordinates lie within the exact range: one unit more cannot overflow.
            const Bounds around{{b.min[0] - 1, b.min[1] - 1}, {b.max[0] + 1, b.max[1] + 1}};
            tree.query(around, [&](size_t j) {
                tree.hide(j);
                reached.push_back(j);
            });
        }
        const size_t group = clusters.size();
        for (size_t i : reached) slot[i] = group;
        clusters.emplace_back();
    }
    // Each group's operands in input order.
    for (size_t i = 0; i < n; ++i) {
        Cluster& c = clusters[slot[i]];
        (i < first.size() ? c.first : c.second).push_back(polygon_at(i));
        c.vertices += vertex_count(polygon_at(i));
    }
    if (groups) *groups = std::move(slot);
    if (operand_boxes) *operand_boxes = std::move(boxes);
    return clusters;
}

// Margin kept between a second-operand edge's box and a group's box for the
// group to count as untouched: crossing points elsewhere on the edge move it
// by less than a unit.
constexpr int64_t mask_margin = 4;

// Whether the segment a-b passes within mask_margin of the box, given
// that its own box does: a long slanted edge has a box over many groups it
// keeps away from. Else all four corners of the grown box lie strictly on
// one side of the segment's line.
bool segment_near_box(const Point& a, const Point& b, const Bounds& box) {
    const int64_t xs[] = {box.min[0] - mask_margin, box.max[0] + mask_margin};
    const int64_t ys[] = {box.min[1] - mask_margin, box.max[1] + mask_margin};
    int below = 0, above = 0;
    for (int64_t x : xs)
        for (int64_t y : ys) {
            const __int128 side = static_cast<__int128>(b[0] - a[0]) * (y - a[1]) -
                                  static_cast<__int128>(x - a[0]) * (b[1] - a[1]);
            below += side < 0;
            above += side > 0;
        }
    return below < 4 && above < 4;
}

// For an intersection or a difference: the first operand split into its
// groups, each group that no edge of the second operand comes near decided
// whole (kept as the union of its polygons, or dropped), and the groups
// the second operand's edges reach left with the second operand for the
// scan. A large mask over many small shapes otherwise makes one group of
// them all. False where it does not apply or would not pay: a
// second-operand contour has no area (its side of a point is then unclear),
// or deciding would read the second operand too often.
bool split_by_second_edges(const Operand& first, const Operand& second, int operation, std::vector<Cluster>& out,
                           Operand& reached_first) {
    if ((operation != boolean_intersection && operation != boolean_difference) || second.empty() || first.size() < 2)
        return false;
    size_t second_vertices = 0;
    for (const OperandView& p : second) {
        if (area_sign(*p.outer) == 0) return false;
        for (const Contour& hole : *p.holes)
            if (area_sign(hole) == 0) return false;
        second_vertices += vertex_count(p);
    }
    std::vector<size_t> group_of;
    std::vector<Bounds> first_boxes;
    std::vector<Cluster> groups = cluster_operands(first, {}, &group_of, &first_boxes);
    if (groups.size() < 2) return false;
    std::vector<Bounds> boxes(groups.size(), Bounds{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}});
    for (size_t p = 0; p < first.size(); ++p) {
        Bounds& box = boxes[group_of[p]];
        const Bounds& b = first_boxes[p];
        for (int i = 0; i < 2; ++i) {
            box.min[i] = std::min(box.min[i], b.min[i]);
            box.max[i] = std::max(box.max[i], b.max[i]);
        }
    }
    // Groups near an edge are hidden as they are found. Long slanted edges
    // over a dense field meet many groups they keep away from: past a
    // bound on such meetings the split is given up.
    BoxTree tree(boxes);
    size_t reached = 0, meetings = 0;
    const size_t meeting_limit = 16 * (groups.size() + second_vertices);
    for_each_contour(second, [&](const Contour& contour, bool) {
        const size_t n = contour.size();
        for (size_t i = 0; i < n && reached < groups.size() && meetings <= meeting_limit; ++i) {
            const Point& a = contour[i];
            const Point& b = contour[i + 1 == n ? 0 : i + 1];
            const Bounds around{{std::min(a[0], b[0]) - mask_margin, std::min(a[1], b[1]) - mask_margin},
                                {std::max(a[0], b[0]) + mask_margin, std::max(a[1], b[1]) + mask_margin}};
            tree.query(around, [&](size_t g) {
                ++meetings;
                if (!segment_near_box(a, b, boxes[g])) return;
                tree.hide(g);
                ++reached;
            });
        }
    });
    if (meetings > meeting_limit) return false;
    if (reached == groups.size()) {
        // Nothing to decide; the caller may still give the groups windows.
        reached_first = first;
        return true;
    }

    // Side of the second operand of each untouched group, by one of its
    // points: only polygons whose box holds the point can wind about it.
    std::vector<Bounds> second_boxes(second.size());
    for (size_t j = 0; j < second.size(); ++j) second_boxes[j] = box_of(second[j]);
    BoxTree second_tree(second_boxes);
    size_t budget = 8 * second_vertices + 64 * groups.size();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!tree.shown(g)) continue;
        const Point p = groups[g].first.front().outer->front();
        int total = 0;
        bool over = false;
        second_tree.query(Bounds{p, p}, [&](size_t j) {
            const OperandView& mask = second[j];
            const size_t cost = vertex_count(mask);
            if (cost > budget) {
                over = true;
                return;
            }
            budget -= cost;
            total += winding_number(p, *mask.outer) * area_sign(*mask.outer);
            for (const Contour& hole : *mask.holes) total -= winding_number(p, hole) * area_sign(hole);
        });
        if (over) return false;
        const bool inside = total > 0;
        if (inside == (operation == boolean_intersection)) {
            groups[g].alone = true;
            out.push_back(std::move(groups[g]));
        }
    }
    // The scan's order of equal vertices follows the input order.
    for (size_t i = 0; i < first.size(); ++i)
        if (!tree.shown(group_of[i])) reached_first.push_back(first[i]);
    return true;
}

// An operand with what lies far outside a window left out; polygons nothing
// was taken from are still the caller's.
struct ClippedOperand {
    std::vector<Contour> replacements;
    std::vector<std::vector<Contour>> holes;
    Operand view;
};

// False, leaving `clipped` unused, when the operand cannot be clipped or
// would keep most of its edges.
bool clip_operand(const Operand& operand, const Bounds& window, ClippedOperand& clipped) {
    std::vector<const Contour*> contours;
    for_each_contour(operand, [&](const Contour& contour, bool) { contours.push_back(&contour); });
    WindowClip clip(window);
    std::vector<WindowClip::Fate> fates;
    if (!clip.clip(contours, fates, clipped.replacements)) return false;
    if (clip.kept_edges() * 4 > clip.given_edges() * 3) return false;

    // Reserved so that no view's holes move.
    clipped.holes.reserve(operand.size());
    clipped.view.reserve(operand.size());
    size_t at = 0;
    for (const OperandView& polygon : operand) {
        const size_t outer = at;
        const size_t hole_count = polygon.holes->size();
        at += 1 + hole_count;
        bool holes_changed = false, holes_kept = false;
        for (size_t h = 0; h < hole_count; ++h) {
            holes_changed = holes_changed || fates[outer + 1 + h] != WindowClip::whole;
            holes_kept = holes_kept || fates[outer + 1 + h] != WindowClip::dropped;
        }
        if (fates[outer] == WindowClip::dropped) {
            // A polygon cannot keep holes without its outer contour.
            if (holes_kept) return false;
            continue;
        }
        OperandView view{fates[outer] == WindowClip::whole ? polygon.outer : &clipped.replacements[outer],
                         polygon.holes};
        if (holes_changed) {
            std::vector<Contour>& holes = clipped.holes.emplace_back();
            for (size_t h = 0; h < hole_count; ++h) {
                const size_t i = outer + 1 + h;
                if (fates[i] == WindowClip::whole) holes.push_back((*polygon.holes)[h]);
                else if (fates[i] == WindowClip::replaced) holes.push_back(std::move(clipped.replacements[i]));
            }
            view.holes = &holes;
        }
        clipped.view.push_back(view);
    }
    return true;
}

// Second-operand polygons in a window, clipped to it (WindowClip), or the
// caller's where clipping does not apply.
struct Window {
    Operand near;
    ClippedOperand clipped;
    bool was_clipped = false;
    const Operand& view() const { return was_clipped ? clipped.view : near; }
};

// For an intersection or a difference whose first operand's groups the
// second operand's edges reach: each group scanned with only what of the
// second operand lies in a window around it. A mask crossing many
// waveguides otherwise joins them all in one scan whose scan line holds
// every one of them. The results lie inside their groups, which keep
// apart, and the window keeps every second-operand edge the group's scan
// would meet as it is, so each group gives its pieces of the one scan.
// False, leaving `out` empty, where it does not pay: fewer than two groups,
// or windows that together would read the second operand's edges too often
// or keep so much of it that the scans together would read far more edges
// than the one scan.
bool window_groups(const Operand& first, const Operand& second, std::vector<Cluster>& out,
                   std::deque<Window>& windows) {
    std::vector<Cluster> groups = cluster_operands(first, {});
    if (groups.size() < 2) return false;
    std::vector<Bounds> second_boxes(second.size());
    size_t second_vertices = 0;
    for (size_t j = 0; j < second.size(); ++j) {
        second_boxes[j] = box_of(second[j]);
        second_vertices += vertex_count(second[j]);
    }
    BoxTree tree(second_boxes);
    size_t first_vertices = 0;
    for (const Cluster& g : groups) first_vertices += g.vertices;
    // Each window reads the edges of the second-operand polygons reaching
    // into it, far cheaper per edge than the scan; past this budget the one
    // scan is cheaper.
    size_t budget = 32 * (first_vertices + second_vertices);
    const int64_t margin = WindowClip::window_margin;
    std::vector<Bounds> frames(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        Bounds box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
        for (const OperandView& p : groups[g].first) {
            const Bounds b = box_of(p);
            for (int i = 0; i < 2; ++i) {
                box.min[i] = std::min(box.min[i], b.min[i]);
                box.max[i] = std::max(box.max[i], b.max[i]);
            }
        }
        // Operand coordinates lie within the exact range: the margin cannot overflow.
        frames[g] = Bounds{{box.min[0] - margin, box.min[1] - margin}, {box.max[0] + margin, box.max[1] + margin}};
        Window& window = windows.emplace_back();
        std::vector<size_t> found;
        tree.query(frames[g], [&](size_t j) { found.push_back(j); });
        // Input order: the scan's order of equal vertices follows it.
        std::sort(found.begin(), found.end());
        for (size_t j : found) {
            const size_t cost = vertex_count(second[j]);
            if (cost > budget) return false;
            budget -= cost;
            window.near.push_back(second[j]);
        }
    }
    run_in_parallel(groups.size(), [&](size_t g) {
        Window& window = windows[g];
        if (!window.near.empty()) window.was_clipped = clip_operand(window.near, frames[g], window.clipped);
    });
    // Windows that keep much of the second operand would have the scans
    // read it many times over.
    size_t scanned = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        groups[g].second = windows[g].view();
        for (const OperandView& p : groups[g].second) groups[g].vertices += vertex_count(p);
        scanned += groups[g].vertices;
    }
    if (scanned > 2 * (first_vertices + second_vertices)) return false;
    std::move(groups.begin(), groups.end(), std::back_inserter(out));
    return true;
}

std::vector<Polygon> clustered_boolean(const Operand& first, const Operand& second, int operation, int64_t grid,
                                       bool narrow, size_t threshold, bool& done) {
    done = false;
    std::vector<Polygon> result;
    size_t total = 0;
    for (const Operand* operand : {&first, &second})
        for (const OperandView& p : *operand) total += vertex_count(p);
    if (total < threshold || first.size() + second.size() < 2) return result;
    std::vector<Cluster> decided;
    Operand reached_first;
    std::vector<Cluster> clusters;
    std::deque<Window> windows;
    const bool split = split_by_second_edges(first, second, operation, decided, reached_first);
    if (split) {
        if (!reached_first.empty() && !window_groups(reached_first, second, clusters, windows)) {
            windows.clear();
            clusters = cluster_operands(reached_first, second);
        }
        std::move(decided.begin(), decided.end(), std::back_inserter(clusters));
    } else {
        clusters = cluster_operands(first, second);
    }
    if (!split && clusters.size() < 2) return result;

    // A group with one operand only: intersections give nothing, and a
    // difference nothing where the first operand is missing.
    std::vector<size_t> work;
    for (size_t i = 0; i < clusters.size(); ++i) {
        const Cluster& c = clusters[i];
        if (c.alone) {
            work.push_back(i);
            continue;
        }
        if (operation == boolean_intersection && (c.first.empty() || c.second.empty())) continue;
        if (operation == boolean_difference && c.first.empty()) continue;
        work.push_back(i);
    }
    // Largest first, so the threads finish together.
    std::stable_sort(work.begin(), work.end(),
                     [&](size_t a, size_t b) { return clusters[a].vertices > clusters[b].vertices; });

    std::vector<std::vector<Polygon>> outputs(clusters.size());
    std::vector<std::vector<PieceKey>> keys(clusters.size());
    run_in_parallel(work.size(), [&](size_t k) {
        const Cluster& c = clusters[work[k]];
        scan_boolean(c.first, c.second, c.alone ? int(boolean_union) : operation, grid, narrow, work.size() == 1,
                     outputs[work[k]], &keys[work[k]]);
    });

    // Keys never tie across groups: their boxes are apart.
    std::vector<std::tuple<PieceKey, size_t, size_t>> merged;
    for (size_t c = 0; c < clusters.size(); ++c)
        for (size_t i = 0; i < keys[c].size(); ++i) merged.emplace_back(keys[c][i], c, i);
    std::sort(merged.begin(), merged.end());
    result.reserve(merged.size());
    for (const auto& [key, c, i] : merged) result.push_back(std::move(outputs[c][i]));
    done = true;
    return result;
}

Bounds operand_box(const Operand& operand) {
    std::vector<Bounds> blocks((operand.size() + polygon_block - 1) / polygon_block,
                               Bounds{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}});
    over_polygon_blocks(operand.size(), [&](size_t begin, size_t end) {
        Bounds& box = blocks[begin / polygon_block];
        for (size_t i = begin; i < end; ++i) {
            const Bounds b = box_of(operand[i]);
            box.min[0] = std::min(box.min[0], b.min[0]);
            box.min[1] = std::min(box.min[1], b.min[1]);
            box.max[0] = std::max(box.max[0], b.max[0]);
            box.max[1] = std::max(box.max[1], b.max[1]);
        }
    });
    Bounds box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
    for (const Bounds& b : blocks) {
        box.min[0] = std::min(box.min[0], b.min[0]);
        box.min[1] = std::min(box.min[1], b.min[1]);
        box.max[0] = std::max(box.max[0], b.max[0]);
        box.max[1] = std::max(box.max[1], b.max[1]);
    }
    return box;
}

// An intersection lies inside the overlap of the operands' boxes, and a
// difference changes the first operand only where the second overlaps it:
// the edges far outside that overlap are left out of the scan.
void clip_to_overlap(const Operand& first, const Operand& second, int operation, size_t threshold,
                     ClippedOperand& clipped_first, ClippedOperand& clipped_second, bool& first_clipped,
                     bool& second_clipped) {
    first_clipped = second_clipped = false;
    if (operation != boolean_intersection && operation != boolean_difference) return;
    if (first.empty() || second.empty()) return;
    size_t total = 0;
    for (const Operand* operand : {&first, &second})
        for (const OperandView& p : *operand) total += vertex_count(p);
    if (total < threshold) return;
    const Bounds a = operand_box(first), b = operand_box(second);
    const Bounds overlap{{std::max(a.min[0], b.min[0]), std::max(a.min[1], b.min[1])},
                         {std::min(a.max[0], b.max[0]), std::min(a.max[1], b.max[1])}};
    if (overlap.min[0] > overlap.max[0] || overlap.min[1] > overlap.max[1]) return;
    // Operand coordinates lie within the exact range: the margin cannot overflow.
    const int64_t margin = WindowClip::window_margin;
    const Bounds window{{overlap.min[0] - margin, overlap.min[1] - margin},
                        {overlap.max[0] + margin, overlap.max[1] + margin}};
    if (operation == boolean_intersection) first_clipped = clip_operand(first, window, clipped_first);
    second_clipped = clip_operand(second, window, clipped_second);
}

std::vector<Polygon> boolean_operands(const Operand& first, const Operand& second, int operation, int64_t grid,
                                      size_t group_threshold, bool wide_scan, size_t clip_threshold) {
    std::vector<Polygon> result;
    if (operation < boolean_union || operation > boolean_xor) return result;

    const int64_t largest = std::max(largest_coordinate(first), largest_coordinate(second));
    if (largest > exact_range) return wide_boolean(first, second, operation, grid);
    const bool narrow = !wide_scan && largest < boolean_narrow_range;

    ClippedOperand clipped_first, clipped_second;
    bool first_clipped = false, second_clipped = false;
    clip_to_overlap(first, second, operation, clip_threshold, clipped_first, clipped_second, first_clipped,
                    second_clipped);
    const Operand& a = first_clipped ? clipped_first.view : first;
    const Operand& b = second_clipped ? clipped_second.view : second;

    bool done = false;
    result = clustered_boolean(a, b, operation, grid, narrow, group_threshold, done);
    if (done) return result;
    scan_boolean(a, b, operation, grid, narrow, true, result, nullptr);
    return result;
}

OperandView view_of(const Polygon& polygon) { return {&polygon.vertices(), &polygon.holes()}; }

template <typename Deref>
Operand views_of(const auto& polygons, Deref deref) {
    Operand operand;
    operand.reserve(polygons.size());
    for (const auto& item : polygons) operand.push_back(view_of(deref(item)));
    return operand;
}

}  // namespace

void append_result_polygon(Contour outer, std::vector<Contour> holes, std::vector<Polygon>& result, int64_t grid) {
    // The constructor snaps to the grid and drops repeated vertices.
    Polygon polygon(std::move(outer), std::move(holes), grid);
    const int outer_sign = area_sign(polygon.vertices());
    if (outer_sign == 0) return;
    bool reshape = outer_sign < 0;
    for (const Contour& hole : polygon.holes()) reshape = reshape || area_sign(hole) >= 0;
    if (!reshape) {
        result.push_back(std::move(polygon));
        return;
    }
    Contour fixed_outer = polygon.vertices();
    if (outer_sign < 0) std::reverse(fixed_outer.begin(), fixed_outer.end());
    std::vector<Contour> fixed_holes;
    for (const Contour& hole : polygon.holes()) {
        const int sign = area_sign(hole);
        if (sign == 0) continue;
        fixed_holes.push_back(hole);
        if (sign > 0) std::reverse(fixed_holes.back().begin(), fixed_holes.back().end());
    }
    // Already on the grid: snapping again changes nothing.
    result.emplace_back(std::move(fixed_outer), std::move(fixed_holes), grid);
}

std::vector<Polygon> boolean_polygons(const std::vector<Polygon>& first, const std::vector<Polygon>& second,
                                      int operation, int64_t grid, size_t group_threshold, bool wide_scan,
                                      size_t clip_threshold) {
    auto same = [](const Polygon& p) -> const Polygon& { return p; };
    return boolean_operands(views_of(first, same), views_of(second, same), operation, grid, group_threshold,
                            wide_scan, clip_threshold);
}

std::vector<Polygon> boolean_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& first,
                                            const std::vector<std::shared_ptr<Polygon>>& second, int operation,
                                            int64_t grid) {
    auto deref = [](const std::shared_ptr<Polygon>& p) -> const Polygon& { return *p; };
    return boolean_operands(views_of(first, deref), views_of(second, deref), operation, grid,
                            boolean_group_threshold, false,
                            boolean_clip_threshold);
}

BooleanOperands::BooleanOperands(const std::vector<std::shared_ptr<Polygon>>& first,
                                 const std::vector<std::shared_ptr<Polygon>>& second) {
    for (auto [from, to] : {std::pair{&first, &first_}, std::pair{&second, &second_}}) {
        to->reserve(from->size());
        for (const std::shared_ptr<Polygon>& p : *from) to->push_back({p->vertices(), p->holes()});
    }
}

BooleanOperands::~BooleanOperands() = default;

std::vector<Polygon> BooleanOperands::run(int operation, int64_t grid) const {
    auto views = [](const std::vector<Contours>& operand) {
        Operand out;
        out.reserve(operand.size());
        for (const Contours& c : operand) out.push_back({&c.outer, &c.holes});
        return out;
    };
    return boolean_operands(views(first_), views(second_), operation, grid, boolean_group_threshold, false,
                            boolean_clip_threshold);
}

std::vector<Polygon> boolean_structures(const Polygon& first, const Polygon& second, int operation, int64_t grid) {
    return boolean_operands({view_of(first)}, {view_of(second)}, operation, grid, boolean_group_threshold, false,
                            boolean_clip_threshold);
}

}  // namespace zelk
