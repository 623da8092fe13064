/*
 * Converts polygons to paths of the clipping library, runs unions and offsets on them, and turns
 * the resulting tree back into polygons with holes. Growing and shrinking go through run_offset,
 * healing through the three passes of heal_paths; both first test that the coordinates leave
 * enough room and otherwise give an empty result. The tree results all pass through
 * tree_to_polygons, which walks the nesting and finishes each polygon on the grid. No state
 * outlives a call, as each one builds its own library objects.
 */
#include "geometry/Offset.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <clipper2/clipper.h>

#include "geometry/Boolean.hpp"

namespace zelk {

namespace c2 = Clipper2Lib;

namespace {

// In multiples of the distance: at distance 100 a mitred corner may reach 500 from its vertex, and
// a sharper one is cut off. within_reach depends on this value, so raising it means raising the
// factor there.
constexpr double miter_limit = 5.0;
// Offsets beyond this reach leave the range the clipping library computes in
// safely (its own limit is 2^61, and mitres reach 5 distances out).
constexpr int64_t reach_limit = int64_t(1) << 60;
// Below this ratio of tolerance to distance round joins would need more than
// about 7e4 vertices per turn; huge distances get a proportionally coarser arc.
constexpr double minimal_relative_tolerance = 1e-9;

// Negating INT64_MIN would overflow, so it is mapped to INT64_MAX, which still fails the reach
// tests.
int64_t magnitude(int64_t v) { return v == INT64_MIN ? INT64_MAX : (v < 0 ? -v : v); }

int64_t largest_coordinate(const ClipperPaths& paths) {
    int64_t largest = 0;
    for (const ClipperPath& path : paths)
        for (const c2::Point64& p : path) largest = std::max({largest, magnitude(p.x), magnitude(p.y)});
    return largest;
}

// Whether offsetting these paths by `distance` stays inside the library's range.
bool within_reach(const ClipperPaths& paths, int64_t distance) {
    // The first test also protects the second. With d at most 2^57, 6 * d cannot overflow and the
    // bound stays at 2^58 or more. The factor 6 covers the 5 distances of a mitre plus one to
    // spare: a distance of 1000 admits coordinates up to 2^60 - 6000.
    int64_t d = magnitude(distance);
    if (d > reach_limit / 8) return false;
    return largest_coordinate(paths) <= reach_limit - 6 * d;
}

Contour to_contour(const c2::Path64& path) {
    Contour contour;
    contour.reserve(path.size());
    for (const c2::Point64& p : path) contour.push_back(Point{p.x, p.y});
    return contour;
}

void append_contour_path(const Contour& contour, ClipperPaths& paths) {
    ClipperPath& path = paths.emplace_back();
    path.reserve(contour.size());
    for (const Point& p : contour) path.emplace_back(p[0], p[1]);
}

void append_paths(const Polygon& polygon, ClipperPaths& paths) {
    append_contour_path(polygon.vertices(), paths);
    for (const Contour& hole : polygon.holes()) append_contour_path(hole, paths);
}

// Copies of one polygon (a cell placed many times at one spot) add nothing to
// the region, but their coinciding self-crossing offsets make the offsetter's
// final union grow with the fourth power of their number; only the first copy
// is kept, in input order.
class DistinctPolygons {
public:
    explicit DistinctPolygons(size_t count) { seen_.reserve(count); }

    // The set holds the polygon's address, not a copy, so the polygon must stay in place and
    // unchanged while this object is in use.
    bool first_time(const Polygon& polygon) { return seen_.insert(Key{&polygon, content_hash(polygon)}).second; }

private:
    // The hash is kept beside the pointer so that the contours are not walked again when the set
    // needs it.
    struct Key {
        const Polygon* polygon;
        size_t hash;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept { return key.hash; }
    };
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const {
            // Equal hashes do not prove equal polygons, so the contours decide. The address test
            // is a shortcut for one polygon listed repeatedly.
            return a.polygon == b.polygon ||
                   (a.polygon->vertices() == b.polygon->vertices() && a.polygon->holes() == b.polygon->holes());
        }
    };

    static size_t content_hash(const Polygon& polygon) {
        uint64_t h = 0xcbf29ce484222325u;
        auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3u; };
        auto add = [&](const Contour& contour) {
            // Mixing in the size marks where a contour ends, so the same run of points split
            // differently between outline and holes feeds different values to the hash.
            mix(contour.size());
            for (const Point& p : contour) {
                mix(static_cast<uint64_t>(p[0]));
                mix(static_cast<uint64_t>(p[1]));
            }
        };
        add(polygon.vertices());
        for (const Contour& hole : polygon.holes()) add(hole);
        return static_cast<size_t>(h);
    }

    std::unordered_set<Key, KeyHash, KeyEqual> seen_;
};

std::vector<Polygon> tree_to_polygons(const c2::PolyTree64& tree, int64_t grid) {
    std::vector<Polygon> result;
    // The root of the tree has no contour of its own; its children are the outermost contours.
    for (const auto& child : tree) append_tree_polygons(*child, result, grid);
    return result;
}

std::vector<Polygon> run_offset(const ClipperPaths& paths, int64_t distance, bool round_joins,
                                const Settings& settings) {
    if (!within_reach(paths, distance)) return {};
    double delta = static_cast<double>(distance);
    // For a distance of 1e12 the floor is 1000 units and replaces a tolerance of 10; for 1e6 it is
    // 0.001 and the setting stands. Only round joins make use of the tolerance.
    double tolerance = std::max(static_cast<double>(settings.tolerance),
                                std::abs(delta) * minimal_relative_tolerance);
    c2::ClipperOffset offsetter(miter_limit, tolerance, false, false);
    offsetter.AddPaths(paths, round_joins ? c2::JoinType::Round : c2::JoinType::Miter, c2::EndType::Polygon);
    c2::PolyTree64 tree;
    offsetter.Execute(delta, tree);
    return tree_to_polygons(tree, settings.grid);
}

std::vector<Polygon> heal_paths(ClipperPaths paths, int64_t feature_size, int64_t grid) {
    // The passes reach at most |size| / 2 past the input, then come back.
    if (!within_reach(paths, feature_size)) return {};
    // The three distances sum to zero: size 10 gives -5, +10, -5. A strip 8 wide vanishes in the
    // first pass, and the second closes narrow gaps. Halving in floating point keeps odd sizes
    // balanced, 7 giving -3.5, +7, -3.5.
    double half = static_cast<double>(feature_size) * -0.5;
    c2::ClipperOffset offsetter(miter_limit, 0.0, false, false);
    for (double delta : {half, static_cast<double>(feature_size)}) {
        offsetter.AddPaths(paths, c2::JoinType::Miter, c2::EndType::Polygon);
        ClipperPaths next;
        offsetter.Execute(delta, next);
        // The offsetter keeps its paths after Execute. Without this the next pass would offset the
        // old contours together with the new ones.
        offsetter.Clear();
        paths = std::move(next);
    }
    // The last pass stands outside the loop because it needs a tree, which records which contour
    // is a hole of which; flat paths suffice between passes.
    offsetter.AddPaths(paths, c2::JoinType::Miter, c2::EndType::Polygon);
    c2::PolyTree64 tree;
    offsetter.Execute(half, tree);
    return tree_to_polygons(tree, grid);
}

}  // namespace

ClipperPaths polygons_to_paths(const std::vector<Polygon>& polygons) {
    ClipperPaths paths;
    size_t count = 0;
    for (const Polygon& p : polygons) count += 1 + p.holes().size();
    paths.reserve(count);
    for (const Polygon& p : polygons) append_paths(p, paths);
    return paths;
}

// The pointer is dereferenced unchecked and must be set.
void append_polygon_paths(const std::shared_ptr<Polygon>& polygon, ClipperPaths& paths) { append_paths(*polygon, paths); }

// Levels of the tree alternate between filled contours and holes, so each call handles two: the
// node with its holes, then a recursive call for each contour inside a hole.
void append_tree_polygons(const c2::PolyPath64& node, std::vector<Polygon>& result, int64_t grid) {
    Contour outer = to_contour(node.Polygon());
    std::vector<Contour> holes;
    holes.reserve(node.Count());
    for (const auto& hole : node) {
        holes.push_back(to_contour(hole->Polygon()));
        for (const auto& island : *hole) append_tree_polygons(*island, result, grid);
    }
    append_result_polygon(std::move(outer), std::move(holes), result, grid);
}

std::vector<Polygon> merge_polygons(const std::vector<Polygon>& polygons, int64_t grid) {
    ClipperPaths paths = polygons_to_paths(polygons);
    c2::Clipper64 clipper;
    clipper.AddSubject(paths);
    c2::PolyTree64 tree;
    c2::Paths64 open;
    // A failed run leaves no partial tree behind, so the caller gets an empty result.
    if (!clipper.Execute(c2::ClipType::Union, c2::FillRule::EvenOdd, tree, open)) tree.Clear();
    clipper.Clear();
    return tree_to_polygons(tree, grid);
}

// One vertex out of range rejects the whole contour.
std::vector<Polygon> wound_region(const Contour& contour, int64_t grid) {
    ClipperPath path;
    path.reserve(contour.size());
    for (const Point& p : contour) {
        // Halving before std::abs keeps INT64_MIN defined, as its absolute value does not fit in
        // 64 bits.
        if (std::max(std::abs(p[0] / 2), std::abs(p[1] / 2)) > c2::MAX_COORD / 2) return {};
        path.emplace_back(p[0], p[1]);
    }
    c2::Clipper64 clipper;
    clipper.AddSubject(ClipperPaths{std::move(path)});
    c2::PolyTree64 tree;
    c2::Paths64 open;
    // Ground circled twice has winding number 2, which this rule keeps and the even-odd rule of
    // merge_polygons would drop. The two lobes of a figure eight, wound +1 and -1, are both kept.
    if (!clipper.Execute(c2::ClipType::Union, c2::FillRule::NonZero, tree, open)) tree.Clear();
    clipper.Clear();
    return tree_to_polygons(tree, grid);
}

std::vector<Polygon> offset_polygons(const std::vector<Polygon>& polygons, int64_t distance, bool round_joins,
                                     const Settings& settings) {
    auto unite = [&] { return boolean_polygons(polygons, {}, boolean_union, settings.grid); };
    if (distance == 0) return unite();
    // Squares spanning x 0 to 10 and 10 to 20, eroded by 1 separately, would leave 1 to 9 and 11
    // to 19. United first, they give 1 to 19. Growth needs no prior union, since the offsetter
    // unites its own output.
    ClipperPaths paths = polygons_to_paths(distance < 0 ? unite() : polygons);
    return run_offset(paths, distance, round_joins, settings);
}

std::vector<Polygon> offset_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t distance,
                                           bool round_joins, const Settings& settings) {
    auto unite = [&] { return boolean_polygon_ranges(polygons, {}, boolean_union, settings.grid); };
    if (distance == 0) return unite();
    ClipperPaths paths;
    if (distance < 0) {
        // Erode the merged region, so that shared edges open no gap.
        paths = polygons_to_paths(unite());
    } else {
        for (const auto& p : polygons) append_paths(*p, paths);
    }
    return run_offset(paths, distance, round_joins, settings);
}

// No union is needed beforehand. With size 10, squares spanning x 0 to 20 and 20 to 40 shrink to 5
// to 15 and 25 to 35, grow into one piece from -5 to 45, and come back as 0 to 40.
std::vector<Polygon> heal_polygons(const std::vector<Polygon>& polygons, int64_t feature_size, int64_t grid) {
    ClipperPaths paths;
    DistinctPolygons distinct(polygons.size());
    for (const Polygon& p : polygons)
        if (distinct.first_time(p)) append_paths(p, paths);
    return heal_paths(std::move(paths), feature_size, grid);
}

std::vector<Polygon> heal_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& polygons,
                                         int64_t feature_size, int64_t grid) {
    ClipperPaths paths;
    DistinctPolygons distinct(polygons.size());
    // Entries sharing one pointer count as copies too, and each pointer must be set.
    for (const auto& p : polygons)
        if (distinct.first_time(*p)) append_paths(*p, paths);
    return heal_paths(std::move(paths), feature_size, grid);
}

}  // namespace zelk
