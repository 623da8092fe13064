// Positions, lengths and integration points along a path, and copies of a
// path with a new width and offset.
#include <algorithm>
#include <cmath>

#include "geometry/Transform.hpp"
#include "path/ArcSection.hpp"
#include "path/Path.hpp"
#include "path/PathSampling.hpp"

namespace zelk {

namespace {

// Absolute bound below which two arc radii count as equal and an endpoint delta as zero.
constexpr double tiny = 1e-16;

Vec2 unit(const Vec2& v) { return scaled_to_length(v, 1.0); }

// Whether the change from a to b is beyond the relative tolerance.
bool changed(double a, double b, double tolerance) {
    // A tolerance of zero or less turns the criterion off. With 0.01, going from 100 to 102 is a
    // change, since 2 > 1.02; a step from 0 to any non-zero value counts for every positive
    // tolerance below 1.
    return tolerance > 0.0 && std::abs(b - a) > tolerance * std::max(std::abs(a), std::abs(b));
}

}  // namespace

// The position u counts section parameters, not length. The walk subtracts the size of each
// section passed: with sizes 1 and 3, u = 2.5 lands at 1.5 in the second. A failure leaves the
// outputs untouched.
void Path::at(double u, Point& position, Vec2& gradient, int64_t& width, int64_t& offset, const Settings& settings,
              ErrorHandler& error) const {
    // NaN fails this comparison and the one for an empty path, so it ends in the range error.
    if (u >= 0.0 && !path_sections_.empty()) {
        for (const auto& section : path_sections_) {
            // A joint belongs to the section that ends there, so u = 1 in the example is the end
            // of the first section.
            if (u <= section->size) {
                // Evaluated into locals so that an error cannot leave the caller with half-written
                // results.
                Point p;
                Vec2 g;
                double w, o;
                section->evaluate_on_grid(u, 0.0, 0.0, p, g, w, o, nullptr, settings.grid, error);
                if (error.has_error()) return;
                position = p;
                gradient = g;
                width = round_to_int64(w);
                offset = round_to_int64(o);
                return;
            }
            u -= section->size;
        }
    } else if (path_sections_.empty() && u == 0.0) {
        // Without sections the path is a single point, where only u = 0 is valid; the zero
        // gradient says that it has no direction.
        position = end_position_;
        gradient = {0.0, 0.0};
        width = end_width_;
        offset = end_offset_;
        return;
    }
    error.error("Invalid path position: outside range [0, " + std::to_string(size()) + "].");
}

// The length comes from sampling the spine, or the offset centre line, and is the last distance
// recorded. Samples stay in the cache, where interpolate and integration_points read them after
// calling this. Returns -1 with an error set on failure.
double Path::length(bool include_offset, const Settings& settings, ErrorHandler& error) const {
    // Returns before the caches are requested, so callers must not read them for an empty path.
    if (path_sections_.empty()) return 0.0;
    Extra& caches = this->caches(settings);
    std::vector<PathSamples>& cache = include_offset ? caches.center_samples : caches.spine_samples;
    if (cache.empty()) {
        Contour line;
        // Called for the samples it leaves in the cache; the contour itself is dropped.
        side_vertices(line, true, settings, error, 0.0, include_offset ? 1.0 : 0.0);
        if (error.has_error()) {
            // Partial samples must not be served to a later query.
            cache.clear();
            return -1.0;
        }
    }
    // Distances run on from section to section, so the last one recorded is the total. The search
    // goes backwards because trailing entries may be empty.
    for (auto entry = cache.rbegin(); entry != cache.rend(); ++entry)
        if (!entry->distances.empty()) return entry->distances.back();
    return 0.0;
}

void Path::interpolate(const std::vector<double>& distances, bool include_offset, std::vector<Point>& positions,
                       std::vector<Vec2>& gradients, std::vector<int64_t>& widths, std::vector<int64_t>& offsets,
                       const Settings& settings, ErrorHandler& error) const {
    // Must come first: it fills the cache used below and gives the range for clamping.
    const double total = length(include_offset, settings, error);
    if (error.has_error()) return;
    const size_t n = distances.size();
    positions.assign(n, Point{0, 0});
    gradients.assign(n, Vec2{0.0, 0.0});
    widths.assign(n, 0);
    offsets.assign(n, 0);
    // Covers a path without sections too, and returns before the cache is touched. Every request
    // gets the end values, with a gradient along x instead of the zero that `at` gives.
    if (total == 0.0) {
        std::fill(positions.begin(), positions.end(), end_position_);
        std::fill(gradients.begin(), gradients.end(), Vec2{1.0, 0.0});
        std::fill(widths.begin(), widths.end(), end_width_);
        std::fill(offsets.begin(), offsets.end(), end_offset_);
        return;
    }
    const std::vector<PathSamples>& cache = include_offset ? extra_->center_samples : extra_->spine_samples;
    const double factor = include_offset ? 1.0 : 0.0;
    for (size_t i = 0; i < n; ++i) {
        double t = distances[i];
        if (!(t > 0.0)) t = 0.0;  // NaN too
        // With a total of 10, a request for 12 is answered at 10 and one for -3 at 0.
        if (t > total) t = total;
        // Picks the first section that reaches t, so a joint goes to the earlier one. Entries with
        // fewer than two samples cannot bracket a distance and are skipped.
        size_t s = 0;
        while (s < cache.size() && !(cache[s].distances.size() >= 2 && cache[s].distances.back() >= t)) ++s;
        if (s == cache.size()) {
            error.error("Unexpected error in distance parametrization.");
            return;
        }
        const std::vector<double>& d = cache[s].distances;
        const std::vector<double>& p = cache[s].parameters;
        size_t k = static_cast<size_t>(std::upper_bound(d.begin(), d.end(), t) - d.begin());
        // k is the last sample not beyond t, held back so that k + 1 exists. For distances 0, 4,
        // 10 and t = 10, upper_bound gives 3, k would be 2 and is cut to 1, and the interpolation
        // then yields exactly p[2].
        k = std::min(k == 0 ? 0 : k - 1, d.size() - 2);
        double parameter;
        // Prevents extrapolation before the first sample and a division by zero between samples at
        // equal distances.
        if (t <= d[k] || d[k] == d[k + 1])
            parameter = p[k];
        else
            parameter = ((t - d[k]) * p[k + 1] + (d[k + 1] - t) * p[k]) / (d[k + 1] - d[k]);
        Vec2 g;
        double w, o;
        path_sections_[s]->evaluate_on_grid(parameter, 0.0, factor, positions[i], g, w, o, nullptr, settings.grid,
                                            error);
        if (error.has_error()) return;
        // The raw gradient's length depends on the section's parametrisation; only its direction
        // is passed on.
        gradients[i] = unit(g);
        widths[i] = round_to_int64(w);
        offsets[i] = round_to_int64(o);
    }
}

// Starts from the cached length samples and adds points wherever width, offset or curvature
// changes too much between neighbours. Sections where all three are constant keep just their
// samples. Points come out in path order; on an error, those collected so far are returned.
std::vector<PathIntegrationPoint> Path::integration_points(bool include_offset, double width_rtol,
                                                           double offset_rtol, double curvature_rtol,
                                                           const Settings& settings, ErrorHandler& error) const {
    std::vector<PathIntegrationPoint> result;
    const double total = length(include_offset, settings, error);
    if (error.has_error()) return result;
    // A path without length still yields one point, at its end, with distance and curvature 0.
    if (total <= 0.0) {
        result.push_back({end_position_, {1.0, 0.0}, 0.0, static_cast<double>(end_width_),
                          static_cast<double>(end_offset_), 0.0});
        return result;
    }
    const std::vector<PathSamples>& cache = include_offset ? extra_->center_samples : extra_->spine_samples;
    const double factor = include_offset ? 1.0 : 0.0;
    struct Pending {
        double parameter, distance;
    };
    std::vector<Pending> stack;
    for (size_t s = 0; s < cache.size() && s < path_sections_.size(); ++s) {
        const PathSamples& entry = cache[s];
        if (entry.parameters.empty()) continue;
        PathSection& section = *path_sections_[s];
        const size_t count = std::min(entry.parameters.size(), entry.distances.size());
        double w0, o0;
        // The && skips the offset query when the width varies, so o0 may be read only when
        // `constant` is true.
        const bool constant = section.width->constant_value(w0) && section.offset->constant_value(o0);

        bool closed_form = false;
        double curvature = 0.0;
        if (constant && section.variant == PathSection::segment) {
            closed_form = true;
        } else if (constant && section.variant == PathSection::arc) {
            const auto& arc = static_cast<const ArcPathSection&>(section);
            // Only a circular arc has constant curvature: both radii must agree and the endpoint
            // correction must vanish.
            if (std::abs(arc.radius[0] - arc.radius[1]) < tiny && std::abs(arc.endpoint_delta[0]) < tiny &&
                std::abs(arc.endpoint_delta[1]) < tiny) {
                closed_form = true;
                curvature = 1.0 / (arc.radius[0] - factor * o0);
                // The sign carries the direction of turning: negative unless the angle increases.
                if (!(arc.final_angle > arc.initial_angle)) curvature = -curvature;
            }
        }
        Point position;
        Vec2 g;
        double w, o;
        // With nothing varying along the section, splitting would add no information, so each
        // cached sample becomes one point.
        if (closed_form) {
            for (size_t k = 0; k < count; ++k) {
                section.evaluate_on_grid(entry.parameters[k], 0.0, factor, position, g, w, o, nullptr, settings.grid,
                                         error);
                if (error.has_error()) return result;
                result.push_back({position, unit(g), entry.distances[k], w0, o0, curvature});
            }
            continue;
        }

        double c = 0.0;
        section.evaluate_on_grid(entry.parameters[0], 0.0, factor, position, g, w, o, &c, settings.grid, error);
        if (error.has_error()) return result;
        // Each section opens with its own first sample, without comparison to the section before;
        // a point repeated at a joint is not removed.
        result.push_back({position, unit(g), entry.distances[0], w, o, c});
        // The _a values describe the last accepted point, against which the next candidate is
        // judged.
        double t_a = entry.parameters[0], d_a = entry.distances[0];
        double w_a = w, o_a = o, c_a = c;
        for (size_t k = 1; k < count; ++k) {
            stack.clear();
            stack.push_back({entry.parameters[k], entry.distances[k]});
            // The top of the stack is the nearest candidate. If it differs too much, a midpoint
            // goes on top and is tried first. From 0 to 1 this may try 1, 0.5, then 0.25; once
            // 0.25 is accepted, 0.5 is judged again from there. Output therefore stays in order.
            while (!stack.empty()) {
                const Pending top = stack.back();
                section.evaluate_on_grid(top.parameter, 0.0, factor, position, g, w, o, &c, settings.grid, error);
                if (error.has_error()) return result;
                const bool too_large = changed(w_a, w, width_rtol) || changed(o_a, o, offset_rtol) ||
                                       changed(c_a, c, curvature_rtol);
                // The split stops at the section's smallest parameter step.
                if (too_large && static_cast<double>(section.max_evals) * (top.parameter - t_a) > section.size) {
                    // The distance is halved along with the parameter, not measured again, so it
                    // is an estimate between the two samples.
                    stack.push_back({(t_a + top.parameter) / 2.0, (d_a + top.distance) / 2.0});
                    continue;
                }
                result.push_back({position, unit(g), top.distance, w, o, c});
                t_a = top.parameter;
                d_a = top.distance;
                w_a = w;
                o_a = o;
                c_a = c;
                stack.pop_back();
            }
        }
    }
    return result;
}

// Builds a new path from clones of the sections, leaving this one unchanged. Width and offset are
// each either replaced by one constant or shifted as a whole, which keeps the variation along the
// path. Gives null when the start cannot be evaluated.
std::shared_ptr<Path> Path::updated_copy(int64_t width, int64_t offset, bool constant_width, bool constant_offset,
                                         bool relative, const Settings& settings, ErrorHandler& error) const {
    auto copy = std::make_shared<Path>(end_position_, end_width_, end_offset_, cap_extensions_, round_caps_,
                                       scale_profile_, settings.grid);
    Point p;
    Vec2 g;
    int64_t w0 = 0, o0 = 0;
    // The width and offset at the start are the reference from which the new values and the shifts
    // are derived.
    at(0.0, p, g, w0, o0, settings, error);
    if (error.has_error()) return nullptr;
    const double start_width = static_cast<double>(w0), start_offset = static_cast<double>(o0);
    const double new_width = relative ? start_width + static_cast<double>(width) : static_cast<double>(width);
    const double new_offset = relative ? start_offset + static_cast<double>(offset) : static_cast<double>(offset);
    // With a start width of 10 and an argument of 3, relative mode gives a new width of 13 and a
    // shift of 3; absolute mode gives 3 and -7, so a profile from 10 to 20 becomes 3 to 13.
    const double width_shift = relative ? static_cast<double>(width) : static_cast<double>(width) - start_width;
    const double offset_shift = relative ? static_cast<double>(offset) : static_cast<double>(offset) - start_offset;
    for (const auto& source : path_sections_) {
        auto section = source->clone(settings.tolerance);
        // A clone may share its constant profiles; `add` changes them in place.
        section->own_profiles();
        if (constant_width)
            section->width = std::make_shared<ConstantPathInterpolator>(round_to_int64(new_width));
        else
            section->width->add(width_shift, true);
        // Unlike the width, which stops at zero, an offset may change sides: 2 shifted by -5
        // becomes -3.
        if (constant_offset)
            section->offset = std::make_shared<ConstantPathInterpolator>(round_to_int64(new_offset));
        else
            section->offset->add(offset_shift, false);
        copy->append_section(std::move(section));
    }
    return copy;
}

}  // namespace zelk
