// Adaptive sampling of path sections along one lateral line, the meeting
// points of neighbouring pieces and sections, and the joins of segment corners.
#include "path/PathSampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "geometry/Arcs.hpp"
#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "path/ArcSection.hpp"
#include "path/EvaluationMemo.hpp"
#include "path/PathSection.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

namespace {

constexpr double sqrt_2 = 1.4142135623730951;
constexpr double tiny = 1e-16;
// The chord test ends by itself once the step reaches the resolution of the
// parameter; this only guards against a pathological evaluation.
constexpr int max_halvings = 1100;

double tolerance_squared(int64_t t) {
    int64_t product;
    if (__builtin_mul_overflow(t, t, &product)) return static_cast<double>(t) * static_cast<double>(t);
    return static_cast<double>(product);
}

double squared_distance(const Point& a, const Point& b) {
    Vec2 d = point_difference(a, b);
    return d[0] * d[0] + d[1] * d[1];
}

double norm(const Vec2& v) { return std::hypot(v[0], v[1]); }

double cross(const Vec2& a, const Vec2& b) { return a[0] * b[1] - a[1] * b[0]; }

// Deviation of the midpoint m (then, when it passes, of the third point r)
// from the chord p-q.
template <typename Eval>
bool chord_error(Eval& eval, double u, double h, const Point& p, const Point& q, const Point& m, double bound,
                 double& e) {
    e = squared_line_distance(m, p, q);
    if (e <= bound) {
        Point r;
        Vec2 g;
        if (!eval(u + h / 3.0, r, g)) return false;
        e = squared_line_distance(r, p, q);
    }
    return true;
}

void append_sample(Contour& contour, PathSamples* samples, double parameter, const Point& p) {
    if (samples) {
        samples->parameters.push_back(parameter);
        samples->distances.push_back(samples->distances.empty() || contour.empty()
                                         ? 0.0
                                         : std::sqrt(squared_distance(p, contour.back())));
    }
    contour.push_back(p);
}

// The end parameter of a centre or spine line: its vertex comes from the next
// section or from the caller.
void append_end_parameter(const Contour& contour, PathSamples* samples, double u_end, const Point& end) {
    if (!samples) return;
    if (!samples->parameters.empty() && !contour.empty() &&
        (u_end <= samples->parameters.back() || contour.back() == end))
        return;
    samples->distances.push_back(samples->distances.empty() || contour.empty()
                                     ? 0.0
                                     : std::sqrt(squared_distance(end, contour.back())));
    samples->parameters.push_back(u_end);
}

std::string evaluation_limit_message(const Point& p) {
    return "Maximal number of path evaluations performed around " + user_point_text(p) +
           " before reaching desired tolerance.";
}

// The adaptive loop shared by curved sections and pieces of segment sections.
// `eval` evaluates on the grid at a local parameter, `base` turns a local
// parameter into the stored one, `start_fix` corrects the first chord.
// `bound` is the squared tolerance of the chord error.
struct StepLoop {
    double h_max;
    uint32_t max_evals;
    double base;
    bool correct_start;
    double bound;
    // Steps h in [sure_low, sure_high] from u >= 0 with u + h <= sure_end are
    // known to pass the chord test (certain_steps); an empty range by default.
    double sure_low = std::numeric_limits<double>::infinity();
    double sure_high = 0.0;
    double sure_end = 0.0;
};

template <typename Eval, typename StartFix>
bool run_steps(Eval& eval, const StepLoop& loop, double& u, double u_end, Point p, double& u_prev,
               StartFix&& start_fix, Contour& contour, PathSamples* samples, ErrorHandler& error) {
    const double bound = loop.bound;
    double h = loop.h_max;
    uint32_t count = 0;
    Point q, m;
    Vec2 g;
    // The end point of a step's first, halved try is where the step after it
    // usually puts its midpoint; evaluation is deterministic, so that point is
    // taken again instead of evaluated again.
    double spare_u = std::numeric_limits<double>::quiet_NaN();
    Point spare;
    auto point_at = [&](double x, Point& out) {
        if (x == spare_u) {
            out = spare;
            return true;
        }
        return eval(x, out, g);
    };
    // A step known to pass needs neither its midpoint nor its third point:
    // those only decide the test, and a passing step discards them.
    auto sure = [&](double step) {
        return step >= loop.sure_low && step <= loop.sure_high && u >= 0.0 && u + step <= loop.sure_end;
    };
    while (count < loop.max_evals && u < u_end) {
        h = std::min(h, loop.h_max);
        if (u + h > u_end) h = u_end - u;
        if (!point_at(u + h, q)) return false;
        double e = 0.0;
        if (!sure(h)) {
            if (!point_at(u + h / 2.0, m) || !chord_error(eval, u, h, p, q, m, bound, e)) return false;
        }
        if (e > bound) {
            spare_u = u + h;
            spare = q;
        }
        for (int halvings = 0; e > bound && halvings < max_halvings; ++halvings) {
            h /= 2.0;
            q = m;
            if (sure(h)) break;
            if (!eval(u + h / 2.0, m, g) || !chord_error(eval, u, h, p, q, m, bound, e)) return false;
        }
        append_sample(contour, samples, loop.base + u, p);
        if (loop.correct_start && u == 0.0 && h > 0.0) {
            if (!start_fix(u, h, q)) return false;
        }
        u_prev = u;
        u += h;
        h *= 2.0;
        p = q;
        ++count;
    }
    if (u < u_end) {
        error.error(evaluation_limit_message(p));
        return false;
    }
    return true;
}

// Meeting point of two lines evaluated by `ea` at p and `eb` at q: one tangent
// step for straight lines, otherwise damped tangent steps until the points
// agree within the tolerance.
template <typename EvalA, typename EvalB>
void meet(EvalA& ea, EvalB& eb, double& p, double& q, bool iterate, uint32_t limit, const char* what,
          int64_t tolerance, ErrorHandler& error) {
    Point a, b;
    Vec2 ga, gb;
    if (!ea(p, a, ga) || !eb(q, b, gb)) return;
    const double bound = tolerance_squared(tolerance);
    double previous = squared_distance(a, b);
    if (previous <= bound) return;
    const Point a0 = a, b0 = b;

    double step_a = 0.0, step_b = 0.0;
    auto steps = [&](const Point& pa, const Point& pb, const Vec2& da, const Vec2& db) {
        step_a = step_b = 0.0;
        double la = norm(da), lb = norm(db);
        if (!(la > tiny) || !(lb > tiny)) return;
        Vec2 ua = da * (1.0 / la), ub = db * (1.0 / lb);
        double gamma = cross(ua, ub);
        if (!(std::abs(gamma) >= tiny)) return;
        Vec2 d = point_difference(pb, pa);
        step_a = cross(d, ub) / gamma / la;
        step_b = cross(d, ua) / gamma / lb;
    };
    steps(a, b, ga, gb);
    if (!iterate) {
        p += step_a;
        q += step_b;
        return;
    }

    const double small = 1.0 / static_cast<double>(limit);
    // Each failed try halves the damping, so the solver settles long before
    // this; it bounds evaluations that never improve (NaN steps).
    const uint64_t hard_limit = 2 * uint64_t(limit) + 2200;
    double damping = 1.0;
    for (uint64_t n = 0;; ++n) {
        if ((n >= limit && std::abs(step_a * damping) <= small && std::abs(step_b * damping) <= small) ||
            n >= hard_limit) {
            error.error(std::string("Unable to find intersection between ") + what + " around " +
                        user_point_text(a0) + " and " + user_point_text(b0) + ".");
            return;
        }
        double cp = p + step_a * damping, cq = q + step_b * damping;
        if (!ea(cp, a, ga) || !eb(cq, b, gb)) return;
        double x = squared_distance(a, b);
        if (!(x < previous)) {
            damping /= 2.0;
            continue;
        }
        p = cp;
        q = cq;
        if (x < bound) return;
        steps(a, b, ga, gb);
        previous = x;
    }
}

}  // namespace

// --- Small operations --------------------------------------------------------

Vec2 scaled_to_length(const Vec2& v, double length) noexcept {
    double n = norm(v);
    if (n < tiny) return v;
    return v * (length / n);
}

Point rounded_to_length(const Vec2& v, double length) noexcept {
    Vec2 s = scaled_to_length(v, length);
    return {round_to_int64(s[0]), round_to_int64(s[1])};
}

double vector_length(const Point& v) noexcept {
    return std::hypot(static_cast<double>(v[0]), static_cast<double>(v[1]));
}

void remove_repeated_points(Contour& contour) { remove_repeated_vertices(contour); }

std::string user_point_text(const Point& p) {
    TextStream out;
    out << Vec2{to_user_units(p[0]), to_user_units(p[1])};
    return out.str();
}

namespace {

// Length of the difference of two rounded directions, rounded.
int64_t direction_mismatch(const Point& a, const Point& b) {
    Vec2 d = point_difference(a, b);
    return round_to_int64(norm(d));
}

}  // namespace

// --- First and last chord ------------------------------------------------------

void PathSection::guarantee_start_gradient(Contour& contour, const Vec2& start_gradient, PathSamples* samples,
                                           const Settings& settings, ErrorHandler& error, double u1,
                                           double offset_factor) {
    if (contour.empty()) return;
    const Point p0 = contour.back();
    const int64_t grid = settings.grid;
    double w = 0.0, dw = 0.0;
    width->evaluate(0.0, w, dw, error);
    if (error.has_error()) return;
    const Point s0 = rounded_to_length(start_gradient, w);
    Point p1;
    Vec2 g;
    double ww, oo;
    evaluate_on_grid(u1, 0.0, offset_factor, p1, g, ww, oo, nullptr, grid, error);
    if (error.has_error()) return;
    if (direction_mismatch(rounded_to_length(point_difference(p1, p0), w), s0) < grid) return;

    double fraction = 1.0;
    for (uint32_t tries = 0; tries < max_evals / 10; ++tries) {
        fraction /= 2.0;
        double u = u1 * fraction;
        Point p;
        evaluate_on_grid(u, 0.0, offset_factor, p, g, ww, oo, nullptr, grid, error);
        if (error.has_error()) return;
        if (direction_mismatch(rounded_to_length(point_difference(p, p0), w), s0) < grid) {
            append_sample(contour, samples, u, p);
            return;
        }
    }
    error.warning("Unable to guarantee starting gradient at " + user_point_text(p0) + ".");
}

void PathSection::guarantee_end_gradient(Contour& contour, PathSamples* samples, const Settings& settings,
                                         ErrorHandler& error, double u_prev, double offset_factor) {
    if (contour.empty()) return;
    const int64_t grid = settings.grid;
    double w = 0.0, dw = 0.0;
    width->evaluate(1.0, w, dw, error);
    if (error.has_error()) return;
    Point e;
    Vec2 ge;
    double ww, oo;
    evaluate_on_grid(size, 0.0, offset_factor, e, ge, ww, oo, nullptr, grid, error);
    if (error.has_error()) return;
    const Point se = rounded_to_length(ge, w);
    const Point last = contour.back();

    if (e == last) {
        if (contour.size() < 2) return;
        const Point before = contour[contour.size() - 2];
        if (direction_mismatch(rounded_to_length(point_difference(last, before), w), se) < grid) return;
        Point back = rounded_to_length(ge, static_cast<double>(settings.tolerance) * sqrt_2);
        Point inserted{static_cast<int64_t>(static_cast<__int128>(last[0]) - back[0]),
                       static_cast<int64_t>(static_cast<__int128>(last[1]) - back[1])};
        contour.insert(contour.end() - 1, inserted);
        return;
    }
    if (direction_mismatch(rounded_to_length(point_difference(e, last), w), se) < grid) return;
    double fraction = 1.0;
    for (uint32_t tries = 0; tries < max_evals / 10; ++tries) {
        fraction /= 2.0;
        double u = (1.0 - fraction) * size + fraction * u_prev;
        Point p;
        Vec2 g;
        evaluate_on_grid(u, 0.0, offset_factor, p, g, ww, oo, nullptr, grid, error);
        if (error.has_error()) return;
        if (direction_mismatch(rounded_to_length(point_difference(e, p), w), se) < grid) {
            append_sample(contour, samples, u, p);
            return;
        }
    }
    error.warning("Unable to guarantee end gradient at " + user_point_text(e) + ".");
}

// --- Curved sections -----------------------------------------------------------

namespace {

// Steps of a circular arc with constant profiles that pass the chord test
// whatever the rounding, as [low, high] for steps inside [0, end].
//
// Between parameters u and u + h the exact lateral line turns by
// D = |span| h on a circle of radius at most R + |c|, plus a term linear in
// u. At the fraction l of the step (1/2 for the midpoint, 1/3 for the third
// point) it lies within l (1 - l) / 2 D^2 (R + |c|) <= D^2 (R + |c|) / 8 of
// the same fraction of the chord; the linear term cancels. Each evaluated
// point is off its exact place by at most `slack` (rounding, snapping,
// floating-point error), so its distance from the line through the other two
// is below that bound plus 2 slack. Below the tolerance the test passes.
// The chord itself is at least (2 / pi) (R - |c|) D - h |delta| long, which
// keeps its rounded ends apart: two equal ends would fail the test.
struct SureSteps {
    double low = std::numeric_limits<double>::infinity();
    double high = 0.0;
    double end = 0.0;
};

SureSteps certain_steps(const ArcPathSection& bend, double lateral, int64_t snap_step, int64_t tolerance) {
    SureSteps none;
    if (bend.radius[0] != bend.radius[1]) return none;
    const double span = std::abs(bend.parametric_angles[1] - bend.parametric_angles[0]);
    const double radius = bend.radius[0], c = std::abs(lateral);
    const double delta = std::abs(bend.endpoint_delta[0]) + std::abs(bend.endpoint_delta[1]);
    const double magnitude = std::abs(bend.center[0]) + std::abs(bend.center[1]) + radius + c + delta;
    if (!(span > 0.0 && span < 1e3 && radius > c && radius * span > 1e-3 && magnitude < 0x1p50)) return none;
    const double rounding = 0.5 + (snap_step > 1 ? (static_cast<double>(snap_step) + 1.0) / 2.0 : 0.0);
    const double slack = sqrt_2 * rounding + 1e-9 * (magnitude + 1.0);
    const double room = static_cast<double>(tolerance) * (1.0 - 1e-9) - 2.0 * slack - 1.0;
    if (!(room > 0.0)) return none;
    // Turns of at most one radian keep the chord bound above valid.
    const double turn_high = std::min(1.0, std::sqrt(8.0 * room / (radius + c)));
    const double chord_per_step = 2.0 / std::numbers::pi * (radius - c) * span - delta;
    if (!(chord_per_step > 0.0)) return none;
    SureSteps sure;
    sure.low = (2.0 * slack + 1.0) / chord_per_step;
    sure.high = turn_high / span;
    sure.end = bend.size;
    return sure;
}

// The sampling of a curved section with its evaluation on the grid `eval`.
template <typename Eval>
void discretise_curve(PathSection& section, Eval& eval, Contour& contour, bool first, bool last,
                      PathSamples* samples, const Settings& settings, ErrorHandler& error, double u_start,
                      double u_end, double width_fraction, double offset_factor, const SureSteps& sure = {}) {
    Point p;
    Vec2 g0;
    if (!eval(u_start, p, g0)) return;

    const uint32_t max_evals = section.max_evals;
    const StepLoop loop{section.size / static_cast<double>(static_cast<uint32_t>(section.min_evals - 1)),
                        max_evals,
                        0.0,
                        first && width_fraction == 0.0,
                        tolerance_squared(settings.tolerance),
                        sure.low,
                        sure.high,
                        sure.end};
    auto start_fix = [&](double& u, double& h, Point& q) {
        const Point p0 = contour.back();
        if (q != p0) {
            section.guarantee_start_gradient(contour, g0, samples, settings, error, u + h, offset_factor);
            return !error.has_error();
        }
        // The first step did not leave the start vertex: put the second
        // vertex on the start direction instead.
        Point shift = rounded_to_length(g0, static_cast<double>(settings.tolerance) * sqrt_2);
        const Point target{static_cast<int64_t>(static_cast<__int128>(p0[0]) + shift[0]),
                           static_cast<int64_t>(static_cast<__int128>(p0[1]) + shift[1])};
        if (max_evals >= 10) {
            int64_t best = round_to_int64(norm(point_difference(target, p0)));
            for (uint32_t tries = 0; tries < max_evals / 10; ++tries) {
                double u_try = u + h;
                Point x;
                Vec2 g;
                if (!eval(u_try, x, g)) return false;
                int64_t d = round_to_int64(norm(point_difference(target, x)));
                if (d < best) {
                    best = d;
                    u = u_try;
                } else if (u_try != u) {
                    break;
                } else {
                    h *= 2.0;
                }
            }
        }
        q = target;
        return true;
    };

    double u = u_start, u_prev = 1.0;
    if (!run_steps(eval, loop, u, u_end, p, u_prev, start_fix, contour, samples, error)) return;

    if (width_fraction == 0.0 && last && u_end == section.size && section.size > u_prev) {
        section.guarantee_end_gradient(contour, samples, settings, error, u_prev, offset_factor);
        if (error.has_error()) return;
    }
    if (width_fraction != 0.0) return;
    Point e;
    if (!eval(u_end, e, g0)) return;
    append_end_parameter(contour, samples, u_end, e);
}

}  // namespace

void PathSection::discretise(Contour& contour, bool first, bool last, PathSamples* samples,
                             const Settings& settings, ErrorHandler& error, double u_start, double u_end,
                             double width_fraction, double offset_factor) {
    const GridSnapper snap(width_fraction == 0.0 ? settings.grid / 2 : settings.grid);
    if (variant == arc && width->variant == PathInterpolator::constant &&
        offset->variant == PathInterpolator::constant) {
        // The common bend: evaluate_on_grid written out for an arc with
        // constant profiles, without a virtual call per sample.
        const ArcPathSection& bend = static_cast<const ArcPathSection&>(*this);
        double w, dw, o, d_o;
        width->evaluate(0.0, w, dw, error);
        offset->evaluate(0.0, o, d_o, error);
        const double width_slope = dw / size;
        const SureSteps sure = certain_steps(bend, offset_factor * o + width_fraction * w, snap.grid(),
                                             settings.tolerance);
        auto sample = [&](auto parts, auto normal_of) {
            auto eval = [&](double u, Point& p, Vec2& g) {
                double v = u, overshoot = 0.0;
                if (u < 0.0) {
                    v = 0.0;
                    overshoot = u;
                } else if (u > size) {
                    v = size;
                    overshoot = u - size;
                }
                Vec2 position;
                bend.arc_point(v, position, g, parts);
                place_on_line(position, g, width_fraction, offset_factor, w, width_slope, o, overshoot, normal_of);
                p = {snap(round_to_int64(position[0])), snap(round_to_int64(position[1]))};
                return true;
            };
            discretise_curve(*this, eval, contour, first, last, samples, settings, error, u_start, u_end,
                             width_fraction, offset_factor, sure);
        };
        // Chosen once per bend rather than tested per sample.
        if (EvaluationMemo* const memo = EvaluationMemo::local()) {
            const double span = bend.parametric_angles[1] - bend.parametric_angles[0];
            const uint64_t shape = memo->arc_shape(bend.radius, span, bend.rotation_cos, bend.rotation_sin);
            // The normal of the gradient just looked up.
            const Vec2* normal = nullptr;
            sample(
                [&](double t, double span_t, Vec2& point, Vec2& gradient) {
                    const EvaluationMemo::ArcEntry& entry = memo->arc_angle(
                        t, shape, [&](Vec2& ep, Vec2& eg) { bend.arc_parts(t, span_t, ep, eg); });
                    point = entry.point;
                    gradient = entry.gradient;
                    normal = &entry.normal;
                },
                [&normal](const Vec2&) { return *normal; });
        } else
            sample([&](double t, double span_t, Vec2& point, Vec2& gradient) { bend.arc_parts(t, span_t, point, gradient); },
                   [](const Vec2& d) { return unit_normal(d); });
        return;
    }
    double ww, oo;
    auto eval = [&](double u, Point& p, Vec2& g) {
        evaluate_on_grid(u, width_fraction, offset_factor, p, g, ww, oo, nullptr, settings.grid, error);
        return !error.has_error();
    };
    discretise_curve(*this, eval, contour, first, last, samples, settings, error, u_start, u_end, width_fraction,
                     offset_factor);
}

// --- Segment sections ----------------------------------------------------------

void SegmentPathSection::discretise_piece(Contour& contour, size_t piece, bool first, bool last,
                                          PathSamples* samples, double t_start, double t_end, double width_fraction,
                                          double offset_factor, const Settings& settings, ErrorHandler& error) {
    double ww, oo;
    auto eval = [&](double t, Point& p, Vec2& g) {
        evaluate_piece_on_grid(piece, t, width_fraction, offset_factor, p, g, ww, oo, nullptr, settings.grid, error);
        return !error.has_error();
    };
    Point p;
    Vec2 g0;
    if (!eval(t_start, p, g0)) return;
    const double base = static_cast<double>(piece);

    const bool straight = !(width_fraction != 0.0 && width->variant != PathInterpolator::constant) &&
                          !(offset_factor != 0.0 && offset->variant != PathInterpolator::constant);
    if (straight) {
        if (!contour.empty() && squared_distance(p, contour.back()) < tolerance_squared(settings.tolerance)) return;
        append_sample(contour, samples, base + t_start, p);
        return;
    }

    const uint32_t profile_evals = std::max(width->min_evals, offset->min_evals);
    const StepLoop loop{1.0 / static_cast<double>(profile_evals), max_evals, base,
                        first && piece == 0 && width_fraction == 0.0, tolerance_squared(settings.tolerance)};
    auto start_fix = [&](double& t, double& h, Point& q) {
        if (q == contour.back()) return true;
        guarantee_start_gradient(contour, g0, samples, settings, error, base + t + h, offset_factor);
        return !error.has_error();
    };
    double t = t_start, t_prev = 1.0;
    if (!run_steps(eval, loop, t, t_end, p, t_prev, start_fix, contour, samples, error)) return;
    if (width_fraction == 0.0 && last && piece + 2 == vertices.size() && t_end == 1.0 && t_prev < 1.0)
        guarantee_end_gradient(contour, samples, settings, error, base + t_prev, offset_factor);
}

void SegmentPathSection::join_segments(size_t vertex, double& p, double& q, const Settings& settings,
                                       ErrorHandler& error, double width_fraction, double offset_factor) {
    p = 1.0;
    q = 0.0;
    if (vertex == 0 || vertex + 1 >= vertices.size()) return;
    double ww, oo;
    auto ea = [&](double t, Point& x, Vec2& g) {
        evaluate_piece_on_grid(vertex - 1, t, width_fraction, offset_factor, x, g, ww, oo, nullptr, settings.grid,
                               error);
        return !error.has_error();
    };
    auto eb = [&](double t, Point& x, Vec2& g) {
        evaluate_piece_on_grid(vertex, t, width_fraction, offset_factor, x, g, ww, oo, nullptr, settings.grid, error);
        return !error.has_error();
    };
    const bool straight = (width_fraction == 0.0 || width->variant == PathInterpolator::constant) &&
                          (offset_factor == 0.0 || offset->variant == PathInterpolator::constant);
    meet(ea, eb, p, q, !straight, max_evals, "segments", settings.tolerance, error);
}

std::shared_ptr<SegmentPathSection> SegmentPathSection::element_drawn(int64_t grid) const {
    if (!element_joins || round_joins || vertices.size() < 3 || width->variant != PathInterpolator::constant ||
        offset->variant != PathInterpolator::constant)
        return nullptr;
    // A vertex within half a grid step of the line from the last vertex kept
    // to the next one, and between them, draws no corner of its own.
    const double bound = 0.5 * static_cast<double>(grid);
    auto drops = [&](const Point& kept, size_t i) {
        const Vec2 ab = point_difference(vertices[i], kept);
        const Vec2 bc = point_difference(vertices[i + 1], vertices[i]);
        const Vec2 ac = point_difference(vertices[i + 1], kept);
        if (!(ab[0] * bc[0] + ab[1] * bc[1] > 0.0)) return false;
        const double distance = std::abs(cross(ab, ac));
        // The length of ac lies between its larger coordinate and their sum:
        // a distance well beyond either bound is decided without it.
        const double x = std::abs(ac[0]), y = std::abs(ac[1]);
        if (distance > bound * (x + y) * (1.0 + 1e-9)) return false;
        if (distance < bound * std::max(x, y) * (1.0 - 1e-9)) return true;
        return distance <= bound * norm(ac);
    };
    // Most spines keep every vertex: they cost one pass and no copy.
    size_t first = 1;
    while (first + 1 < vertices.size() && !drops(vertices[first - 1], first)) ++first;
    if (first + 1 >= vertices.size()) return nullptr;
    Contour kept(vertices.begin(), vertices.begin() + static_cast<std::ptrdiff_t>(first));
    for (size_t i = first + 1; i + 1 < vertices.size(); ++i)
        if (!drops(kept.back(), i)) kept.push_back(vertices[i]);
    kept.push_back(vertices.back());
    auto drawn = std::make_shared<SegmentPathSection>(std::move(kept), bevel_join_limit, false, min_evals, max_evals,
                                                      width, offset);
    drawn->element_joins = true;
    return drawn;
}

bool SegmentPathSection::element_snaps_edges(size_t piece) const {
    if (!element_joins || piece + 1 >= vertices.size() || width->variant != PathInterpolator::constant ||
        offset->variant != PathInterpolator::constant)
        return false;
    const Vec2 d = point_difference(vertices[piece + 1], vertices[piece]);
    return d[0] == 0.0 || d[1] == 0.0 || std::abs(d[0]) == std::abs(d[1]);
}

// A layout element measures its corners from the edges of its pieces as they
// are before any rounding, except that the edges of pieces along an axis or a
// diagonal start on the grid. Points on such an edge, unrounded.
Vec2 SegmentPathSection::element_edge_point(size_t piece, double t, double width_fraction, double offset_factor,
                                            int64_t grid, ErrorHandler& error) {
    Vec2 x{0.0, 0.0}, g;
    double ww, oo;
    if (!element_snaps_edges(piece)) {
        evaluate_piece(piece, t, width_fraction, offset_factor, x, g, ww, oo, nullptr, error);
        return x;
    }
    return snapped_edge_point(piece, t, width_fraction, offset_factor, grid, g, ww, oo, nullptr, error);
}

Vec2 SegmentPathSection::snapped_edge_point(size_t piece, double t, double width_fraction, double offset_factor,
                                            int64_t grid, Vec2& gradient, double& width_value,
                                            double& offset_value, double* curvature, ErrorHandler& error) {
    Vec2 x{0.0, 0.0};
    evaluate_piece(piece, 0.0, width_fraction, offset_factor, x, gradient, width_value, offset_value, curvature,
                   error);
    const Point start = element_point_on_grid(x, grid);
    return Vec2{static_cast<double>(start[0]), static_cast<double>(start[1])} +
           t * point_difference(vertices[piece + 1], vertices[piece]);
}

// Straight to the nearest grid point, halves away from zero, as an element's
// outline is rounded to its database unit: rounding to whole database units
// first would make ties of values just past them.
Point SegmentPathSection::element_point_on_grid(const Vec2& x, int64_t grid) {
    Point p;
    const double step = static_cast<double>(grid);
    for (int axis = 0; axis < 2; ++axis) {
        const double steps = std::round(x[axis] / step);
        p[axis] = std::abs(steps) * step < 0x1p62 ? static_cast<int64_t>(steps) * grid
                                                  : snap_to_grid(round_to_int64(x[axis]), grid);
    }
    return p;
}

// Where the edges of the pieces at vertex i meet, as a layout element draws
// the corner (element_edge_point), also setting p and q: on sharp corners a
// start point rounded before the edges are met would move the meeting point
// by many grid steps. Edges of changing profiles are met by join_segments.
Vec2 SegmentPathSection::element_meeting(size_t i, double& p, double& q, double width_fraction,
                                         double offset_factor, const Settings& settings, ErrorHandler& error) {
    Vec2 x{0.0, 0.0}, g;
    double ww, oo;
    if ((width_fraction != 0.0 && width->variant != PathInterpolator::constant) ||
        (offset_factor != 0.0 && offset->variant != PathInterpolator::constant)) {
        join_segments(i, p, q, settings, error, width_fraction, offset_factor);
        if (!error.has_error()) evaluate_piece(i, q, width_fraction, offset_factor, x, g, ww, oo, nullptr, error);
        return x;
    }
    const Vec2 a = element_edge_point(i - 1, 1.0, width_fraction, offset_factor, settings.grid, error);
    const Vec2 b = element_edge_point(i, 0.0, width_fraction, offset_factor, settings.grid, error);
    const Vec2 ga = point_difference(vertices[i], vertices[i - 1]);
    const Vec2 gb = point_difference(vertices[i + 1], vertices[i]);
    const double gamma = cross(ga, gb);
    p = 1.0;
    q = 0.0;
    if (!(std::abs(gamma) >= tiny * norm(ga) * norm(gb))) return b;
    const Vec2 d = b - a;
    const double step = cross(d, gb) / gamma;
    p += step;
    q = cross(d, ga) / gamma;
    return a + step * ga;
}

void SegmentPathSection::discretise(Contour& contour, bool first, bool last, PathSamples* samples,
                                    const Settings& settings, ErrorHandler& error, double u_start, double u_end,
                                    double width_fraction, double offset_factor) {
    if (vertices.size() < 2) {
        error.error("Segment path section without the requested piece.");
        return;
    }
    if (!(u_start < u_end)) return;
    if (element_joins && width_fraction != 0.0 && u_start == 0.0 && u_end == size) {
        if (auto drawn = element_drawn(settings.grid)) {
            drawn->discretise(contour, first, last, samples, settings, error, 0.0, drawn->size, width_fraction,
                              offset_factor);
            return;
        }
    }
    size_t i0, i1;
    double t, t1;
    lookup(u_start, i0, t);
    lookup(u_end, i1, t1);

    // A corner whose meeting or cut point lies beyond the 64-bit range would
    // come out saturated, far from where it is: refused instead. Points
    // within one piece length of the vertex need no evaluation to know.
    auto reachable = [&](size_t vertex, size_t piece, double t) {
        if (t >= -1.0 && t <= 2.0) return true;
        Vec2 x, g;
        double ww, oo;
        evaluate_piece(piece, t, width_fraction, offset_factor, x, g, ww, oo, nullptr, error);
        if (error.has_error()) return false;
        if (std::abs(x[0]) < 0x1p63 && std::abs(x[1]) < 0x1p63) return true;
        error.error("Path join at " + user_point_text(vertices[vertex]) + " reaches beyond the coordinate range.");
        return false;
    };
    Contour join;
    for (size_t i = i0 + 1; i <= i1; ++i) {
        const Vec2 e1 = point_difference(vertices[i], vertices[i - 1]);
        const Vec2 e2 = point_difference(vertices[i + 1], vertices[i]);
        const double l1 = norm(e1), l2 = norm(e2);
        // A piece that turns straight back has no meeting point on either
        // side: both sides are outer corners, turning away from the line.
        const bool reverses = cross(e1, e2) == 0.0 && e1[0] * e2[0] + e1[1] * e2[1] < 0.0 && l1 > tiny && l2 > tiny;
        const double c = reverses ? -width_fraction : cross(e1, e2);
        const bool outer = (width_fraction > 0.0 && c < 0.0) || (width_fraction < 0.0 && c > 0.0);
        join.clear();
        double p = 1.0, q = 0.0;
        if (outer && reverses && !round_joins) {
            // Squared off half the width beyond the vertex, as the layout
            // readers draw it, whatever the miter or bevel limit.
            double w = 0.0, dw = 0.0;
            width->evaluate(static_cast<double>(i) / size, w, dw, error);
            if (error.has_error()) return;
            p += 0.5 * std::abs(w) / l1;
            q -= 0.5 * std::abs(w) / l2;
            if (!reachable(i, i - 1, p) || !reachable(i, i, q)) return;
            Point a, b;
            Vec2 g;
            double ww, oo;
            evaluate_piece_on_grid(i - 1, p, width_fraction, offset_factor, a, g, ww, oo, nullptr, settings.grid,
                                   error);
            evaluate_piece_on_grid(i, q, width_fraction, offset_factor, b, g, ww, oo, nullptr, settings.grid, error);
            if (error.has_error()) return;
            join = {a, b};
        } else if (outer && round_joins) {
            join_segments(i, p, q, settings, error, 0.0, offset_factor);
            if (error.has_error() || !reachable(i, i - 1, p) || !reachable(i, i, q)) return;
            Vec2 a, b, centre, g;
            double ww, oo;
            evaluate_piece(i - 1, p, width_fraction, offset_factor, a, g, ww, oo, nullptr, error);
            evaluate_piece(i, q, width_fraction, offset_factor, b, g, ww, oo, nullptr, error);
            evaluate_piece(i, q, 0.0, offset_factor, centre, g, ww, oo, nullptr, error);
            if (error.has_error()) return;
            const Vec2 ra = a - centre, rb = b - centre;
            double alpha = std::atan2(ra[1], ra[0]), beta = std::atan2(rb[1], rb[0]);
            if (c > 0.0 && beta < alpha) beta += 2.0 * std::numbers::pi;
            if (c <= 0.0 && beta > alpha) beta -= 2.0 * std::numbers::pi;
            join = arc_points(norm(ra), alpha, beta, centre, settings.tolerance);
            for (Point& x : join) x = {snap_to_grid(x[0], settings.grid), snap_to_grid(x[1], settings.grid)};
            remove_repeated_points(join);
        } else if (element_joins && !round_joins && width_fraction != 0.0 && l1 > tiny && l2 > tiny && c != 0.0) {
            // The corners of a layout element (element_joins). Its points go
            // in as the join, ending in a repeat of the last that stands for
            // the next piece's first point, the same point.
            double w = 0.0, dw = 0.0;
            width->evaluate(static_cast<double>(i) / size, w, dw, error);
            if (error.has_error()) return;
            const double reach = std::abs(width_fraction * w);
            if (outer && e1[0] * e2[0] + e1[1] * e2[1] < 0.0) {
                // Sharper than a right angle: cut where each edge runs half
                // the width past the vertex.
                p += reach / l1;
                q -= reach / l2;
                if (!reachable(i, i - 1, p) || !reachable(i, i, q)) return;
                const Vec2 a = element_edge_point(i - 1, p, width_fraction, offset_factor, settings.grid, error);
                const Vec2 b = element_edge_point(i, q, width_fraction, offset_factor, settings.grid, error);
                if (error.has_error()) return;
                join = {element_point_on_grid(a, settings.grid), element_point_on_grid(b, settings.grid),
                        element_point_on_grid(b, settings.grid)};
            } else {
                const Vec2 meeting = element_meeting(i, p, q, width_fraction, offset_factor, settings, error);
                if (error.has_error()) return;
                if (!outer && (!((1.0 - p) * l1 <= l1 + reach) || !(q * l2 <= l2 + reach))) {
                    // Inner edges that meet beyond a piece and half the width
                    // run to the vertex instead.
                    p = 1.0;
                    q = 0.0;
                    const Vec2 a = element_edge_point(i - 1, 1.0, width_fraction, offset_factor, settings.grid, error);
                    const Vec2 b = element_edge_point(i, 0.0, width_fraction, offset_factor, settings.grid, error);
                    const Vec2 vertex = element_edge_point(i, 0.0, 0.0, offset_factor, settings.grid, error);
                    if (error.has_error()) return;
                    join = {element_point_on_grid(a, settings.grid), element_point_on_grid(vertex, settings.grid),
                            element_point_on_grid(b, settings.grid), element_point_on_grid(b, settings.grid)};
                } else {
                    if (!reachable(i, i - 1, p) || !reachable(i, i, q)) return;
                    const Point x = element_point_on_grid(meeting, settings.grid);
                    join = {x, x};
                }
            }
        } else if (outer && bevel_join_limit >= 0.0 && l1 > tiny && l2 > tiny &&
                   std::tan(std::abs(std::atan2(c, e1[0] * e2[0] + e1[1] * e2[1])) / 2.0) > bevel_join_limit) {
            double w = 0.0, dw = 0.0;
            width->evaluate(static_cast<double>(i) / size, w, dw, error);
            if (error.has_error()) return;
            join_segments(i, p, q, settings, error, -width_fraction, offset_factor);
            if (error.has_error()) return;
            const double d = 2.0 * std::abs(width_fraction) * bevel_join_limit * w;
            p += d / l1;
            q -= d / l2;
            if (!reachable(i, i - 1, p) || !reachable(i, i, q)) return;
            Point a, b;
            Vec2 g;
            double ww, oo;
            evaluate_piece_on_grid(i - 1, p, width_fraction, offset_factor, a, g, ww, oo, nullptr, settings.grid,
                                   error);
            evaluate_piece_on_grid(i, q, width_fraction, offset_factor, b, g, ww, oo, nullptr, settings.grid, error);
            if (error.has_error()) return;
            join = {a, b};
        } else {
            join_segments(i, p, q, settings, error, width_fraction, offset_factor);
            if (error.has_error() || !reachable(i, i - 1, p) || !reachable(i, i, q)) return;
        }
        discretise_piece(contour, i - 1, first, last, samples, t, p, width_fraction, offset_factor, settings, error);
        if (error.has_error()) return;
        if (!join.empty()) contour.insert(contour.end(), join.begin(), join.end() - 1);
        t = q;
    }
    discretise_piece(contour, i1, first, last, samples, t, t1, width_fraction, offset_factor, settings, error);
    if (error.has_error() || width_fraction != 0.0) return;
    Point e;
    Vec2 g;
    double ww, oo;
    evaluate_piece_on_grid(i1, t1, 0.0, offset_factor, e, g, ww, oo, nullptr, settings.grid, error);
    if (error.has_error()) return;
    append_end_parameter(contour, samples, static_cast<double>(i1) + t1, e);
}

// --- Neighbouring sections -----------------------------------------------------

void join_sections(PathSection& a, double& u_a, PathSection& b, double& u_b, const Settings& settings,
                   ErrorHandler& error, double width_fraction, double offset_factor) {
    double ww, oo;
    auto ea = [&](double u, Point& x, Vec2& g) {
        a.evaluate_on_grid(u, width_fraction, offset_factor, x, g, ww, oo, nullptr, settings.grid, error);
        return !error.has_error();
    };
    auto eb = [&](double u, Point& x, Vec2& g) {
        b.evaluate_on_grid(u, width_fraction, offset_factor, x, g, ww, oo, nullptr, settings.grid, error);
        return !error.has_error();
    };
    meet(ea, eb, u_a, u_b, true, std::max(a.max_evals, b.max_evals), "path sections", settings.tolerance, error);
    if (error.has_error()) return;
    // As at the corners of segments: a meeting point beyond the 64-bit range
    // is refused, not saturated. Inside a section every point is in range.
    for (auto [section, u] : {std::pair<PathSection*, double>{&a, u_a}, {&b, u_b}}) {
        if (u >= 0.0 && u <= section->size) continue;
        Vec2 x, g;
        section->evaluate(u, width_fraction, offset_factor, x, g, ww, oo, nullptr, error);
        if (error.has_error()) return;
        if (std::abs(x[0]) < 0x1p63 && std::abs(x[1]) < 0x1p63) continue;
        Point end;
        a.evaluate_on_grid(a.size, 0.0, offset_factor, end, g, ww, oo, nullptr, settings.grid, error);
        if (error.has_error()) return;
        error.error("Path join at " + user_point_text(end) + " reaches beyond the coordinate range.");
        return;
    }
}

}  // namespace zelk
