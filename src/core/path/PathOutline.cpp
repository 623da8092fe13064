// Lateral lines of a whole path and its outline polygon.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "geometry/Arcs.hpp"
#include "geometry/Transform.hpp"
#include "path/Path.hpp"
#include "object/ParallelWork.hpp"
#include "path/PathSampling.hpp"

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

void snap_and_clean(Contour& points, int64_t grid) {
    for (Point& p : points) p = {snap_to_grid(p[0], grid), snap_to_grid(p[1], grid)};
    remove_repeated_points(points);
}

// Cap across the path end between `first` and `second`: half a circle round
// the outside, a rectangle extended by `extension` widths along `direction`,
// or the straight edge.
Contour end_cap(const Vec2& first, const Vec2& second, bool round, double extension, const Vec2& direction,
                const Settings& settings) {
    Contour cap;
    const Vec2 across = first - second;
    const double m = std::hypot(across[0], across[1]);
    if (round) {
        const double alpha = std::atan2(across[1], across[0]);
        cap = arc_points(m / 2.0, alpha, alpha + std::numbers::pi, (first + second) * 0.5, settings.tolerance);
    } else if (extension != 0.0 && m > 0.0) {
        const Vec2 v = scaled_to_length(direction, extension * m);
        cap = {rounded(first), rounded(first + v), rounded(second + v), rounded(second)};
    } else {
        cap = {rounded(first), rounded(second)};
    }
    snap_and_clean(cap, settings.grid);
    return cap;
}

}  // namespace

void Path::side_vertices(Contour& contour, bool add_end, const Settings& settings, ErrorHandler& error,
                         double width_fraction, double offset_factor, size_t run_sections) const {
    use_settings(settings);
    // Samples are kept for the spine and the centre line only.
    std::vector<PathSamples>* samples = nullptr;
    if (width_fraction == 0.0 && offset_factor == 0.0)
        samples = &spine_samples_;
    else if (width_fraction == 0.0 && offset_factor == 1.0)
        samples = &center_samples_;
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

// One run of sections sampled along one lateral line, with its report.
struct SampledRun {
    Contour points;
    ErrorHandler report;
};

// A lateral line sampled in runs: where each section starts and ends after
// the joins, and the runs.
struct LineRuns {
    double width_fraction;
    std::vector<double> starts, ends;
    std::vector<SampledRun> runs;
};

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

// The runs of every line at once on several threads, each run joining its
// sections (and its ends to the neighbouring runs) before sampling them. A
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
    }
    std::vector<char> joined(runs * lines.size(), 1);
    run_in_parallel(joined.size(), [&](size_t k) {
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
        // Room for a bend's worth of vertices per section, against growing
        // the run point by point.
        run.points.reserve(run_vertices_guess * run_sections);
        sample_run(sections, line, r, run_sections, run.points, run.report, settings, offset_factor);
    });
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
            const Vec2 d = point_difference(run.points.front(), *last);
            again = !(d[0] * d[0] + d[1] * d[1] > close);
        }
        if (again) {
            // The line so far is read at its last vertex only.
            Contour after{*last};
            run.report = ErrorHandler{};
            sample_run(sections, line, r, run_sections, after, run.report, settings, offset_factor);
            run.points.assign(after.begin() + 1, after.end());
        }
        if (!run.points.empty()) last = run.points.back();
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
    LineRuns line{width_fraction, {}, {}, {}};
    if (!join_and_sample(path_sections_, {&line, 1}, run_sections, settings, offset_factor)) return false;
    settle_runs(path_sections_, line, contour.empty() ? std::nullopt : std::optional<Point>(contour.back()),
                run_sections, settings, offset_factor, error);
    contour.reserve(contour.size() + run_points(line));
    for (const SampledRun& run : line.runs) contour.insert(contour.end(), run.points.begin(), run.points.end());
    return true;
}

bool Path::outline_in_runs(Contour& outline, const Contour& start_cap, const Contour& finish_cap,
                           const Settings& settings, ErrorHandler& error) const {
    if (path_sections_.size() / 2 < side_run_sections || !sections_read_only()) return false;
    std::array<LineRuns, 2> lines{LineRuns{0.5, {}, {}, {}}, LineRuns{-0.5, {}, {}, {}}};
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
    const size_t left_size = run_points(left);
    outline.reserve(outline.size() + run_points(right) + finish_cap.size() + left_size + start_cap.size());
    for (const SampledRun& run : right.runs) outline.insert(outline.end(), run.points.begin(), run.points.end());
    outline.insert(outline.end(), finish_cap.begin(), finish_cap.end());
    size_t remaining = left_size;
    for (size_t r = left.runs.size(); r-- > 0;) {
        const Contour& points = left.runs[r].points;
        const size_t skip = remaining == points.size() ? 1 : 0;  // the line's first vertex
        if (points.size() > skip) outline.insert(outline.end(), points.rbegin(), points.rend() - skip);
        remaining -= points.size();
    }
    if (!start_cap.empty()) outline.insert(outline.end(), start_cap.begin(), start_cap.end() - 1);
    return true;
}

bool Path::sides_sample_apart() const {
    return path_sections_.size() >= parallel_sides_sections && sections_read_only();
}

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
    // Each side reads the sections only, so on long paths whose evaluations
    // write nothing the left side is sampled on a second thread. Its report
    // is replayed first, as if the sides had run one after the other.
    std::optional<std::jthread> worker;
    ErrorHandler left_error;
    // Lines long enough to be sampled in runs keep every thread busy alone.
    if (sides_sample_apart() && path_sections_.size() / 2 < side_run_sections) {
        try {
            worker.emplace([&] { side_vertices(left, false, settings, left_error, 0.5, 1.0); });
        } catch (const std::system_error&) {
        }
    }
    if (!worker) {
        side_vertices(left, false, settings, error, 0.5, 1.0);
        if (error.has_error()) return false;
        side_vertices(right, false, settings, error, -0.5, 1.0);
        return !error.has_error();
    }
    ErrorHandler right_error;
    side_vertices(right, false, settings, right_error, -0.5, 1.0);
    worker.reset();
    for (ErrorHandler* side : {&left_error, &right_error}) {
        for (std::string& text : side->warnings) error.warning(std::move(text));
        if (side->has_error()) {
            error.error(std::move(side->message));
            return false;
        }
    }
    return true;
}

Polygon Path::to_polygon(const Settings& settings, ErrorHandler& error) const {
    use_settings(settings);
    if (polygon_cache_.vertices().empty()) {
        Vec2 l0, r0, gl, gr;
        double w, o;
        if (path_sections_.empty()) {
            const double x = static_cast<double>(end_position_[0]), y = static_cast<double>(end_position_[1]);
            const double half = static_cast<double>(end_width_) / 2.0, off = static_cast<double>(end_offset_);
            l0 = {x, y + half + off};
            r0 = {x, y - half + off};
            gl = gr = {1.0, 0.0};
        } else {
            PathSection& first = *path_sections_.front();
            first.evaluate(0.0, 0.5, 1.0, l0, gl, w, o, nullptr, error);
            first.evaluate(0.0, -0.5, 1.0, r0, gr, w, o, nullptr, error);
            if (error.has_error()) return polygon_cache_;
        }
        const Contour start_cap = end_cap(l0, r0, round_caps_[0], -cap_extensions_[0], gl + gr, settings);

        Vec2 l1 = l0, r1 = r0;
        if (!path_sections_.empty()) {
            PathSection& last = *path_sections_.back();
            last.evaluate(last.size, 0.5, 1.0, l1, gl, w, o, nullptr, error);
            last.evaluate(last.size, -0.5, 1.0, r1, gr, w, o, nullptr, error);
            if (error.has_error()) return polygon_cache_;
        }
        const Contour finish_cap = end_cap(r1, l1, round_caps_[1], cap_extensions_[1], gl + gr, settings);

        Contour outline;
        if (outline_in_runs(outline, start_cap, finish_cap, settings, error)) {
            if (error.has_error()) return polygon_cache_;
        } else {
            Contour left;
            if (!both_sides(left, outline, settings, error)) return polygon_cache_;
            outline.reserve(outline.size() + left.size() + start_cap.size() + finish_cap.size());
            outline.insert(outline.end(), finish_cap.begin(), finish_cap.end());
            for (size_t i = left.size(); i-- > 1;) outline.push_back(left[i]);
            if (!start_cap.empty()) outline.insert(outline.end(), start_cap.begin(), start_cap.end() - 1);
        }

        // Every line and cap is sampled on the grid already.
        Polygon polygon(std::move(outline), settings.grid, Polygon::OnGrid{});
        polygon_cache_ = std::move(polygon);
        polygon_written_ = true;
        if (!polygon_cache_.normalize(settings.grid)) polygon_cache_ = Polygon();
        if (polygon_cache_.vertices().empty()) return polygon_cache_;
    }
    polygon_cache_.copy_properties(*this);
    return polygon_cache_;
}

Int128 Path::area(const Settings& settings, ErrorHandler& error) const { return to_polygon(settings, error).area(); }

int64_t Path::perimeter(const Settings& settings, ErrorHandler& error) const {
    return to_polygon(settings, error).perimeter();
}

Bounds Path::bounds(const Settings& settings, ErrorHandler& error) const {
    return to_polygon(settings, error).bounds();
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
