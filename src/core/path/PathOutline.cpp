// Lateral lines of a whole path and its outline polygon.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "geometry/Arcs.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Transform.hpp"
#include "path/Path.hpp"
#include "object/ParallelWork.hpp"
#include "path/PathSampling.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

namespace {

int64_t add_saturated(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t truncated(double value) {
    if (!(std::abs(value) < 9.2e18)) return std::isnan(value) ? 0 : (value > 0 ? INT64_MAX : INT64_MIN);
    return static_cast<int64_t>(value);
}

Point rounded(const Vec2& v) { return {round_to_int64(v[0]), round_to_int64(v[1])}; }

// An end of a piece with the corners of layout elements (element_joins): its
// cap is rounded as the element's edges are, and extended from the edges'
// ends on the grid where the piece lies along an axis or a diagonal
// (SegmentPathSection::element_snaps_edges); the shifts lead there from the
// ends `first` and `second`. A straight end (constant profiles) that is
// extended keeps only its extended corners: an element extends its end
// pieces and draws them flush, and the unextended corners, rounded to the
// grid, would bend its straight sides by part of a step.
struct ElementEnd {
    bool element = false;
    bool straight = false;
    std::array<Vec2, 2> shifts{};

    bool flush(const Contour& cap, bool round) const { return straight && !round && cap.size() == 4; }
};

ElementEnd element_end(const PathSection& section, bool start, const Vec2& first, const Vec2& second,
                       int64_t grid) {
    ElementEnd end;
    if (section.variant != PathSection::segment) return end;
    const auto& segment = static_cast<const SegmentPathSection&>(section);
    end.element = segment.element_joins;
    end.straight = end.element && segment.width->variant == PathInterpolator::constant &&
                   segment.offset->variant == PathInterpolator::constant;
    if (!segment.element_snaps_edges(start ? 0 : segment.vertices.size() - 2)) return end;
    for (int k = 0; k < 2; ++k) {
        const Vec2& x = k == 0 ? first : second;
        const Point corner = SegmentPathSection::element_point_on_grid(x, grid);
        end.shifts[k] = Vec2{static_cast<double>(corner[0]), static_cast<double>(corner[1])} - x;
    }
    return end;
}

Contour joined(const std::vector<Contour>& parts) {
    size_t total = 0;
    for (const Contour& part : parts) total += part.size();
    Contour contour;
    contour.reserve(total);
    for (const Contour& part : parts) contour.insert(contour.end(), part.begin(), part.end());
    return contour;
}

void snap_and_clean(Contour& points, int64_t grid) {
    for (Point& p : points) p = {snap_to_grid(p[0], grid), snap_to_grid(p[1], grid)};
    remove_repeated_points(points);
}

// Cap across the path end between `first` and `second`: half a circle round
// the outside, a rectangle extended by `extension` widths along `direction`,
// or the straight edge. At the end of an element's piece (ElementEnd) the
// corners are rounded as its edges are and the extended ones start from the
// shifted ends. The half circle of a path of no length keeps its middle
// point however few the tolerance asks for: its two ends alone cover nothing.
Contour end_cap(const Vec2& first, const Vec2& second, bool round, double extension, const Vec2& direction,
                const Settings& settings, const ElementEnd& element = {}, bool no_length = false) {
    Contour cap;
    const auto& shifts = element.shifts;
    auto rounded = [&](const Vec2& v) {
        return element.element ? SegmentPathSection::element_point_on_grid(v, settings.grid) : zelk::rounded(v);
    };
    const Vec2 across = first - second;
    const double m = std::hypot(across[0], across[1]);
    if (round) {
        const double alpha = std::atan2(across[1], across[0]);
        cap = arc_points(m / 2.0, alpha, alpha + std::numbers::pi, (first + second) * 0.5, settings.tolerance,
                         no_length ? 3 : 2);
    } else if (extension != 0.0 && m > 0.0) {
        const Vec2 v = scaled_to_length(direction, extension * m);
        cap = {rounded(first), rounded(first + shifts[0] + v), rounded(second + shifts[1] + v), rounded(second)};
    } else {
        cap = {rounded(first), rounded(second)};
    }
    snap_and_clean(cap, settings.grid);
    return cap;
}

}  // namespace

void Path::side_vertices(Contour& contour, bool add_end, const Settings& settings, ErrorHandler& error,
                         double width_fraction, double offset_factor, size_t run_sections) const {
    Extra& caches = this->caches(settings);
    // Samples are kept for the spine and the centre line only.
    std::vector<PathSamples>* samples = nullptr;
    if (width_fraction == 0.0 && offset_factor == 0.0)
        samples = &caches.spine_samples;
    else if (width_fraction == 0.0 && offset_factor == 1.0)
        samples = &caches.center_samples;
    const size_t n = path_sections_.size();
    if (samples) samples->assign(n, PathSamples{});
    auto samples_of = [&](size_t i) { return samples ? &(*samples)[i] : nullptr; };

    if (n == 0) {
        if (add_end) {
            double d = static_cast<double>(end_width_) * width_fraction +
                       static_cast<double>(end_offset_) * offset_factor;
            contour.push_back({end_position_[0], add_saturated(end_position_[1], truncated(d))});
        }
        return;
    }

    size_t kept = 0;
    if (!samples && width_fraction != 0.0 && run_sections > 0 && n / 2 >= run_sections && sections_read_only() &&
        side_in_runs(contour, settings, error, width_fraction, offset_factor, run_sections)) {
        if (error.has_error()) return;
        kept = n - 1;
    } else {
        double start = 0.0;
        for (size_t i = 1; i < n; ++i) {
            PathSection& a = *path_sections_[kept];
            PathSection& b = *path_sections_[i];
            double u_a = a.size, u_b = 0.0;
            join_sections(a, u_a, b, u_b, settings, error, width_fraction, offset_factor);
            if (error.has_error()) return;
            // A section that ends before the joint is swallowed by the corner.
            if (!(u_b < b.size)) continue;
            if (u_a > start) {
                a.discretise(contour, kept == 0, kept == n - 1, samples_of(kept), settings, error, start, u_a,
                             width_fraction, offset_factor);
                if (error.has_error()) return;
            }
            start = u_b;
            kept = i;
        }
        PathSection& last = *path_sections_[kept];
        last.discretise(contour, kept == 0, kept == n - 1, samples_of(kept), settings, error, start, last.size,
                        width_fraction, offset_factor);
        if (error.has_error()) return;
    }
    PathSection& tail = *path_sections_[kept];

    if (samples) {
        double total = 0.0;
        for (PathSamples& entry : *samples)
            for (double& d : entry.distances) {
                total += d;
                d = total;
            }
    }
    if (add_end) {
        Point end;
        Vec2 g;
        double w, o;
        tail.evaluate_on_grid(tail.size, width_fraction, offset_factor, end, g, w, o, nullptr, settings.grid, error);
        if (error.has_error()) return;
        contour.push_back(end);
    }
}

namespace {

using Sections = std::vector<std::shared_ptr<PathSection>>;

// Shoelace sum of a chain of points about an origin: the cross products of
// consecutive points, twice the signed area the chain's edges add to a closed
// contour. Exact while every point lies within 2^52 of the origin in either
// axis, where each term stays below 2^105 and fewer than 2^20 of them sum
// within 128 bits; beyond that the sum is dropped.
struct ChainArea {
    __int128 sum = 0;
    bool exact = true;

    void add(const ChainArea& other) {
        sum += other.sum;
        exact = exact && other.exact;
    }
};

constexpr int64_t area_span = int64_t(1) << 52;
constexpr size_t area_points = size_t(1) << 20;

bool offset_from(const Point& p, const Point& origin, int64_t& dx, int64_t& dy) {
    return !__builtin_sub_overflow(p[0], origin[0], &dx) && !__builtin_sub_overflow(p[1], origin[1], &dy) &&
           dx > -area_span && dx < area_span && dy > -area_span && dy < area_span;
}

ChainArea chain_area(std::span<const Point> points, const Point& origin) {
    ChainArea area;
    int64_t px = 0, py = 0;
    if (points.empty()) return area;
    if (!offset_from(points[0], origin, px, py)) return {0, false};
    for (const Point& p : points.subspan(1)) {
        int64_t x, y;
        if (!offset_from(p, origin, x, y)) return {0, false};
        area.sum += static_cast<__int128>(px) * y - static_cast<__int128>(py) * x;
        px = x;
        py = y;
    }
    return area;
}

ChainArea edge_area(const Point& a, const Point& b, const Point& origin) {
    const Point edge[2] = {a, b};
    return chain_area(edge, origin);
}

// One run of sections sampled along one lateral line, with its report and,
// for an outline, the shoelace sum of its points.
struct SampledRun {
    Contour points;
    ErrorHandler report;
    ChainArea area;
};

// A lateral line sampled in runs: where each section starts and ends after
// the joins, and the runs. The runs of an outline's lines drop consecutive
// repeated points and sum their area about the origin, when there is one, on
// the threads that sample them; the line the outline takes backwards keeps
// its runs backwards.
struct LineRuns {
    double width_fraction;
    bool outline;
    bool backwards;
    std::optional<Point> area_origin;
    std::vector<double> starts, ends;
    std::vector<SampledRun> runs;

    // A run's first and last points along the line.
    const Point& first(const SampledRun& run) const { return backwards ? run.points.back() : run.points.front(); }
    const Point& last(const SampledRun& run) const { return backwards ? run.points.front() : run.points.back(); }
};

void finish_run(SampledRun& run, const LineRuns& line) {
    if (!line.outline) return;
    run.points.erase(std::unique(run.points.begin(), run.points.end()), run.points.end());
    if (line.area_origin)
        run.area = chain_area(run.points, *line.area_origin);
    else
        run.area.exact = false;
    if (line.backwards) {
        std::reverse(run.points.begin(), run.points.end());
        run.area.sum = -run.area.sum;
    }
}

constexpr size_t run_vertices_guess = 16;

std::pair<size_t, size_t> run_range(size_t r, size_t run_sections, size_t n) {
    return {r * run_sections, std::min(n, (r + 1) * run_sections)};
}

void sample_run(const Sections& sections, const LineRuns& line, size_t r, size_t run_sections, Contour& into,
                ErrorHandler& report, const Settings& settings, double offset_factor) {
    const size_t n = sections.size();
    auto [first, end] = run_range(r, run_sections, n);
    for (size_t i = first; i < end; ++i) {
        if (i + 1 < n && !(line.ends[i] > line.starts[i])) continue;
        sections[i]->discretise(into, i == 0, i + 1 == n, nullptr, settings, report, line.starts[i], line.ends[i],
                                line.width_fraction, offset_factor);
        if (report.has_error()) return;
    }
}

// The runs of every line, each joining its sections (and its ends to the
// neighbouring runs) before sampling them; at once on several threads where
// the path is long enough to pay for starting them (the runs' results do not
// depend on the thread that samples them). A
// corner that swallows a section or a failed join leaves the path to the
// loop of side_vertices, which reports the joins in its own order: false.
bool join_and_sample(const Sections& sections, std::span<LineRuns> lines, size_t run_sections,
                     const Settings& settings, double offset_factor) {
    const size_t n = sections.size();
    const size_t runs = (n + run_sections - 1) / run_sections;
    for (LineRuns& line : lines) {
        line.starts.assign(n, 0.0);
        line.ends.resize(n);
        line.ends[n - 1] = sections[n - 1]->size;
        line.runs.resize(runs);
        // Room for a bend's worth of vertices per section, against growing
        // the runs point by point. Taken here rather than on the sampling
        // threads: the runs outlive them in the outline cache, and memory
        // from other threads' heaps costs more to give back.
        for (SampledRun& run : line.runs) run.points.reserve(run_vertices_guess * run_sections);
    }
    std::vector<char> joined(runs * lines.size(), 1);
    auto sample = [&](size_t k) {
        LineRuns& line = lines[k / runs];
        const size_t r = k % runs;
        auto [first, end] = run_range(r, run_sections, n);
        // The joins with the neighbouring runs are found by both: a run
        // writes only the starts and ends of its own sections.
        for (size_t i = std::max<size_t>(first, 1); i <= std::min(end, n - 1); ++i) {
            PathSection& a = *sections[i - 1];
            PathSection& b = *sections[i];
            double u_a = a.size, u_b = 0.0;
            ErrorHandler report;
            join_sections(a, u_a, b, u_b, settings, report, line.width_fraction, offset_factor);
            if (report.level != ErrorHandler::none || !(u_b < b.size)) {
                joined[k] = 0;
                return;
            }
            if (i - 1 >= first) line.ends[i - 1] = u_a;
            if (i < end) line.starts[i] = u_b;
        }
        SampledRun& run = line.runs[r];
        sample_run(sections, line, r, run_sections, run.points, run.report, settings, offset_factor);
        finish_run(run, line);
    };
    if (n >= parallel_outline_sections)
        run_in_parallel(joined.size(), sample);
    else
        for (size_t k = 0; k < joined.size(); ++k) sample(k);
    return std::find(joined.begin(), joined.end(), 0) == joined.end();
}

// Replays the runs of one line in order, after `last` (the line so far), as
// sampling section after section would have made them; the reports go to
// `error` up to the first error, the runs after it are dropped.
//
// Off the centre line a section reads the line only where a straight piece
// starts: its first vertex is left out when it lies within the tolerance of
// the last one. A run that started on an empty line kept it; where it lies
// that close to the line so far, the run is sampled again after it.
void settle_runs(const Sections& sections, LineRuns& line, std::optional<Point> last, size_t run_sections,
                 const Settings& settings, double offset_factor, ErrorHandler& error) {
    const double close = 2.0 * static_cast<double>(settings.tolerance) * static_cast<double>(settings.tolerance);
    for (size_t r = 0; r < line.runs.size(); ++r) {
        SampledRun& run = line.runs[r];
        bool again = false;
        if (last && !run.points.empty()) {
            const Vec2 d = point_difference(line.first(run), *last);
            again = !(d[0] * d[0] + d[1] * d[1] > close);
        }
        if (again) {
            // The line so far is read at its last vertex only.
            Contour after{*last};
            run.report = ErrorHandler{};
            sample_run(sections, line, r, run_sections, after, run.report, settings, offset_factor);
            run.points.assign(after.begin() + 1, after.end());
            finish_run(run, line);
        }
        if (!run.points.empty()) last = line.last(run);
        for (std::string& text : run.report.warnings) error.warning(std::move(text));
        if (run.report.has_error()) {
            error.error(std::move(run.report.message));
            line.runs.resize(r + 1);
            return;
        }
    }
}

size_t run_points(const LineRuns& line) {
    size_t total = 0;
    for (const SampledRun& run : line.runs) total += run.points.size();
    return total;
}

}  // namespace

bool Path::side_in_runs(Contour& contour, const Settings& settings, ErrorHandler& error, double width_fraction,
                        double offset_factor, size_t run_sections) const {
    LineRuns line{width_fraction, false, false, std::nullopt, {}, {}, {}};
    if (!join_and_sample(path_sections_, {&line, 1}, run_sections, settings, offset_factor)) return false;
    settle_runs(path_sections_, line, contour.empty() ? std::nullopt : std::optional<Point>(contour.back()),
                run_sections, settings, offset_factor, error);
    contour.reserve(contour.size() + run_points(line));
    for (const SampledRun& run : line.runs) contour.insert(contour.end(), run.points.begin(), run.points.end());
    return true;
}

namespace {

// A piece of the outline: the points of a run (without its last point when
// `drop_last`) or of a cap, with their shoelace sum. A run's points hold no
// consecutive repeats.
struct OutlinePiece {
    Contour* run;
    std::span<const Point> points;
    bool drop_last;
    ChainArea area;
};

// The shoelace sum of the closed contour through the pieces in order, about
// the origin: dropping a point equal to its predecessor changes no term's sum,
// so the pieces' repeats do not matter.
ChainArea outline_area(std::span<const OutlinePiece> pieces, const std::optional<Point>& origin) {
    size_t total = 0;
    for (const OutlinePiece& piece : pieces) total += piece.points.size();
    ChainArea area;
    area.exact = origin && total < area_points;
    if (!area.exact) return area;
    const Point* first = nullptr;
    const Point* last = nullptr;
    for (const OutlinePiece& piece : pieces) {
        if (piece.points.empty()) continue;
        area.add(piece.area);
        if (last)
            area.add(edge_area(*last, piece.points.front(), *origin));
        else
            first = &piece.points.front();
        last = &piece.points.back();
    }
    if (first) area.add(edge_area(*last, *first, *origin));
    return area;
}

// The pieces as parts whose concatenation is what remove_repeated_vertices
// leaves of the pieces' points in order: the runs' points are moved, not
// copied.
std::vector<Contour> outline_parts(std::span<const OutlinePiece> pieces) {
    std::vector<Contour> parts;
    parts.reserve(pieces.size());
    const Point* last = nullptr;
    for (const OutlinePiece& piece : pieces) {
        Contour points;
        if (piece.run) {
            points = std::move(*piece.run);
            if (piece.drop_last && !points.empty()) points.pop_back();
            if (last && !points.empty() && points.front() == *last) points.erase(points.begin());
            // The cache keeps the part: a run of mostly straight sections
            // leaves most of its room unused.
            if (points.capacity() > 2 * points.size()) points.shrink_to_fit();
        } else {
            points.reserve(piece.points.size());
            for (const Point& p : piece.points)
                if ((points.empty() ? !last || *last != p : points.back() != p)) points.push_back(p);
        }
        if (points.empty()) continue;
        parts.push_back(std::move(points));
        last = &parts.back().back();
    }
    if (!parts.empty()) {
        const size_t total = [&] {
            size_t n = 0;
            for (const Contour& part : parts) n += part.size();
            return n;
        }();
        if (total >= 2 && parts.back().back() == parts.front().front()) {
            parts.back().pop_back();
            if (parts.back().empty()) parts.pop_back();
        }
    }
    return parts;
}

}  // namespace

bool Path::outline_in_runs(std::vector<Contour>& parts, std::optional<Int128>& outer_area, const Contour& start_cap,
                           const Contour& finish_cap, const Settings& settings, ErrorHandler& error) const {
    if (path_sections_.size() / 2 < side_run_sections || !sections_read_only()) return false;
    // Any point near the outline keeps the shoelace terms small.
    std::optional<Point> origin;
    if (!start_cap.empty())
        origin = start_cap.front();
    else if (!finish_cap.empty())
        origin = finish_cap.front();
    std::array<LineRuns, 2> lines{LineRuns{0.5, true, true, origin, {}, {}, {}},
                                  LineRuns{-0.5, true, false, origin, {}, {}, {}}};
    if (!join_and_sample(path_sections_, lines, side_run_sections, settings, 1.0)) return false;
    // The left line's report comes first, as when the lines are sampled one
    // after the other; an error there leaves the right one unread.
    LineRuns& left = lines[0];
    LineRuns& right = lines[1];
    settle_runs(path_sections_, left, std::nullopt, side_run_sections, settings, 1.0, error);
    if (error.has_error()) return true;
    settle_runs(path_sections_, right, std::nullopt, side_run_sections, settings, 1.0, error);
    if (error.has_error()) return true;

    // The right line, the finishing cap, the left line backwards without its
    // first vertex and the starting cap without its last.
    auto cap_area = [&](std::span<const Point> cap) { return origin ? chain_area(cap, *origin) : ChainArea{0, false}; };
    std::vector<OutlinePiece> pieces;
    pieces.reserve(right.runs.size() + left.runs.size() + 2);
    for (SampledRun& run : right.runs) pieces.push_back({&run.points, run.points, false, run.area});
    pieces.push_back({nullptr, finish_cap, false, cap_area(finish_cap)});
    // The left runs are kept backwards: the line's first vertex is the last
    // one of its first run with any.
    size_t line_start = 0;
    while (line_start < left.runs.size() && left.runs[line_start].points.empty()) ++line_start;
    for (size_t r = left.runs.size(); r-- > 0;) {
        SampledRun& run = left.runs[r];
        OutlinePiece piece{&run.points, run.points, r == line_start, run.area};
        if (piece.drop_last) {
            const size_t n = run.points.size();
            piece.points = piece.points.first(n - 1);
            if (n >= 2 && origin) {
                ChainArea dropped = edge_area(run.points[n - 2], run.points[n - 1], *origin);
                piece.area.sum -= dropped.sum;
                piece.area.exact = piece.area.exact && dropped.exact;
            }
        }
        pieces.push_back(piece);
    }
    if (!start_cap.empty()) {
        std::span<const Point> cap(start_cap.data(), start_cap.size() - 1);
        pieces.push_back({nullptr, cap, false, cap_area(cap)});
    }
    const ChainArea area = outline_area(pieces, origin);
    if (area.exact) {
        const __int128 sum = area.sum;
        const auto magnitude = static_cast<Int128::Magnitude>(sum < 0 ? -sum : sum);
        outer_area = Int128(magnitude >> 1, sum < 0);
    }
    parts = outline_parts(pieces);
    return true;
}

namespace {

struct OutlineScratch {
    Contour left, outline;
    bool busy = false;
};

thread_local OutlineScratch outline_scratch;

// The two lines of one outline, empty, in this thread's scratch unless an
// outline on this thread holds it already.
class ScratchLines {
public:
    ScratchLines()
        : taken_(!outline_scratch.busy),
          left(taken_ ? outline_scratch.left : own_left_),
          outline(taken_ ? outline_scratch.outline : own_outline_) {
        if (!taken_) return;
        outline_scratch.busy = true;
        left.clear();
        outline.clear();
    }
    ~ScratchLines() {
        if (!taken_) return;
        // A path of many points leaves its room to the next one only up to
        // a few bends' worth.
        constexpr size_t kept_points = size_t(1) << 14;
        if (left.capacity() > kept_points) Contour().swap(left);
        if (outline.capacity() > kept_points) Contour().swap(outline);
        outline_scratch.busy = false;
    }
    ScratchLines(const ScratchLines&) = delete;
    ScratchLines& operator=(const ScratchLines&) = delete;

private:
    bool taken_;
    Contour own_left_, own_outline_;

public:
    Contour& left;
    Contour& outline;
};

}  // namespace

bool Path::sections_read_only() const {
    auto pure = [](const PathInterpolator& profile) {
        return profile.variant == PathInterpolator::constant || profile.variant == PathInterpolator::linear ||
               profile.variant == PathInterpolator::smooth;
    };
    for (const auto& section : path_sections_)
        if ((section->variant != PathSection::segment && section->variant != PathSection::arc) ||
            !pure(*section->width) || !pure(*section->offset))
            return false;
    return true;
}

bool Path::both_sides(Contour& left, Contour& right, const Settings& settings, ErrorHandler& error) const {
    side_vertices(left, false, settings, error, 0.5, 1.0);
    if (error.has_error()) return false;
    side_vertices(right, false, settings, error, -0.5, 1.0);
    return !error.has_error();
}

const Path::Extra* Path::outline(const Settings& settings, ErrorHandler& error) const {
    Extra& caches = this->caches(settings);
    if (caches.outline_parts.empty() && path_sections_.empty() && round_caps_[0] && round_caps_[1] &&
        end_width_ != 0) {
        // A dot: its two round ends make one disc of its width, with the
        // vertex count of a circle of that size. Two half circles would each
        // count their points for half the turn, and at a radius near the
        // tolerance keep only their ends, which cover nothing.
        const Vec2 center{static_cast<double>(end_position_[0]),
                          static_cast<double>(end_position_[1]) + static_cast<double>(end_offset_)};
        Contour disc = circle_points(std::abs(static_cast<double>(end_width_)) / 2.0, center, settings.tolerance);
        for (Point& p : disc) p = {snap_to_grid(p[0], settings.grid), snap_to_grid(p[1], settings.grid)};
        remove_repeated_vertices(disc);
        const Int128 area = polygon_area(disc);
        if (area.is_zero()) return nullptr;
        caches.outline_parts.push_back(std::move(disc));
        caches.store_outline_area(area);
        return &caches;
    }
    if (caches.outline_parts.empty()) {
        Vec2 l0, r0, gl, gr;
        double w, o;
        ElementEnd start_end, finish_end;
        // The end sections as their edges are drawn (SegmentPathSection::element_drawn).
        std::shared_ptr<SegmentPathSection> drawn_first, drawn_last;
        auto drawn_end = [&](PathSection& section, std::shared_ptr<SegmentPathSection>& drawn) -> PathSection& {
            if (section.variant != PathSection::segment) return section;
            drawn = static_cast<SegmentPathSection&>(section).element_drawn(settings.grid);
            return drawn ? *drawn : section;
        };
        PathSection* drawn_start = nullptr;
        if (path_sections_.empty()) {
            const double x = static_cast<double>(end_position_[0]), y = static_cast<double>(end_position_[1]);
            const double half = static_cast<double>(end_width_) / 2.0, off = static_cast<double>(end_offset_);
            l0 = {x, y + half + off};
            r0 = {x, y - half + off};
            gl = gr = {1.0, 0.0};
        } else {
            PathSection& first = drawn_end(*path_sections_.front(), drawn_first);
            drawn_start = &first;
            first.evaluate(0.0, 0.5, 1.0, l0, gl, w, o, nullptr, error);
            first.evaluate(0.0, -0.5, 1.0, r0, gr, w, o, nullptr, error);
            if (error.has_error()) return nullptr;
            start_end = element_end(first, true, l0, r0, settings.grid);
        }
        const bool no_length = path_sections_.empty();
        const Contour start_cap =
            end_cap(l0, r0, round_caps_[0], -cap_extensions_[0], gl + gr, settings, start_end, no_length);

        Vec2 l1 = l0, r1 = r0;
        if (!path_sections_.empty()) {
            // A path of one section ends in the section it starts with.
            PathSection& last =
                path_sections_.size() == 1 ? *drawn_start : drawn_end(*path_sections_.back(), drawn_last);
            last.evaluate(last.size, 0.5, 1.0, l1, gl, w, o, nullptr, error);
            last.evaluate(last.size, -0.5, 1.0, r1, gr, w, o, nullptr, error);
            if (error.has_error()) return nullptr;
            finish_end = element_end(last, false, r1, l1, settings.grid);
        }
        const Contour finish_cap =
            end_cap(r1, l1, round_caps_[1], cap_extensions_[1], gl + gr, settings, finish_end, no_length);

        std::vector<Contour> parts;
        // Known when the runs summed it exactly.
        std::optional<Int128> outer_area;
        if (outline_in_runs(parts, outer_area, start_cap, finish_cap, settings, error)) {
            if (error.has_error()) return nullptr;
        } else {
            // The lines grow in this thread's scratch, which keeps its room
            // from one path to the next, and the outline is copied out at its
            // final size.
            ScratchLines lines;
            Contour& left = lines.left;
            Contour& outline = lines.outline;
            if (!both_sides(left, outline, settings, error)) return nullptr;
            // The right line starts with the start cap's last point.
            const bool flush_start = start_end.flush(start_cap, round_caps_[0]) && !outline.empty() &&
                                     outline.front() == start_cap.back();
            const bool flush_finish = finish_end.flush(finish_cap, round_caps_[1]);
            outline.reserve(outline.size() + left.size() + start_cap.size() + finish_cap.size());
            outline.insert(outline.end(), finish_cap.begin() + (flush_finish ? 1 : 0),
                           finish_cap.end() - (flush_finish ? 1 : 0));
            for (size_t i = left.size(); i-- > 1;) outline.push_back(left[i]);
            if (!start_cap.empty())
                outline.insert(outline.end(), start_cap.begin() + (flush_start ? 1 : 0), start_cap.end() - 1);
            if (flush_start) outline.erase(outline.begin());
            remove_repeated_vertices(outline);
            parts.emplace_back(outline.begin(), outline.end());
        }
        if (!outer_area) outer_area = parts.size() == 1 ? polygon_area(parts.front()) : polygon_area(joined(parts));
        // A flat outline is no polygon; it is sampled again when asked again.
        if (outer_area->is_zero()) return nullptr;
        caches.outline_parts = std::move(parts);
        caches.store_outline_area(*outer_area);
    }
    return &caches;
}

Polygon Path::to_polygon(const Settings& settings, ErrorHandler& error) const {
    const Extra* caches = outline(settings, error);
    if (!caches) return Polygon();
    // Every line and cap is sampled on the grid already, and the parts join
    // without repeated vertices.
    Polygon polygon(joined(caches->outline_parts), settings.grid, Polygon::Cleaned{});
    polygon.normalize(settings.grid, caches->outline_area());
    polygon.copy_properties(*this);
    return polygon;
}

bool Path::outline_bounds(Bounds& box, const Settings& settings, ErrorHandler& error) const {
    const Extra* caches = outline(settings, error);
    if (!caches) return false;
    // The box of the polygon to_polygon would join from the same parts.
    bool first = true;
    for (const Contour& part : caches->outline_parts) {
        if (part.empty()) continue;
        const Bounds part_box = bounding_box(part);
        if (first) {
            box = part_box;
            first = false;
            continue;
        }
        box.min[0] = std::min(box.min[0], part_box.min[0]);
        box.min[1] = std::min(box.min[1], part_box.min[1]);
        box.max[0] = std::max(box.max[0], part_box.max[0]);
        box.max[1] = std::max(box.max[1], part_box.max[1]);
    }
    return !first;
}

// Below this many paths starting threads costs more than it saves.
constexpr size_t parallel_outline_paths = 16;

PathOutlines path_outlines(std::span<const Path* const> paths, const Settings& settings) {
    const size_t n = paths.size();
    PathOutlines outlines;
    outlines.polygons.resize(n);
    outlines.reports.resize(n);
    outlines.failures.resize(n);
    outlines.built.assign(n, 0);
    // A path's caches are filled by the thread that builds its outline.
    std::unordered_set<const Path*> seen;
    std::vector<size_t> work;
    for (size_t i = 0; i < n; ++i) {
        const Path& path = *paths[i];
        if (path.sections().size() >= parallel_outline_sections || !path.sections_read_only() ||
            !seen.insert(&path).second)
            continue;
        outlines.built[i] = 1;
        work.push_back(i);
    }
    auto build = [&](size_t k) {
        const size_t i = work[k];
        try {
            outlines.polygons[i] = paths[i]->to_polygon(settings, outlines.reports[i]);
        } catch (...) {
            outlines.failures[i] = std::current_exception();
        }
    };
    if (work.size() < parallel_outline_paths)
        for (size_t k = 0; k < work.size(); ++k) build(k);
    else
        run_in_parallel(work.size(), build);
    return outlines;
}

Int128 Path::area(const Settings& settings, ErrorHandler& error) const { return to_polygon(settings, error).area(); }

int64_t Path::perimeter(const Settings& settings, ErrorHandler& error) const {
    return to_polygon(settings, error).perimeter();
}

Bounds Path::bounds(const Settings& settings, ErrorHandler& error) const {
    Bounds box{};
    return outline_bounds(box, settings, error) ? box : Bounds{};
}

std::vector<Interval> Path::slice(int axis, int64_t position, const Settings& settings, ErrorHandler& error) {
    Polygon outline = to_polygon(settings, error);
    return outline.slice(axis, position, settings, error);
}

std::string Path::svg(const std::string& class_name, bool fragment, const Settings& settings,
                      ErrorHandler& error) const {
    return to_polygon(settings, error).svg(class_name, fragment, settings, error);
}

}  // namespace zelk
