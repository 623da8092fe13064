// Measures along a path: evaluation at a path parameter, lengths, positions at
// distances, integration samples and profile-updated copies.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "geometry/Transform.hpp"
#include "path/ArcSection.hpp"
#include "path/Path.hpp"

namespace zelk {

namespace {

constexpr double tiny = 1e-16;

Vec2 unit(const Vec2& v) {
    double n = std::hypot(v[0], v[1]);
    return n < tiny ? v : Vec2{v[0] / n, v[1] / n};
}

bool changed(double previous, double current, double tolerance) {
    return tolerance > 0.0 &&
           std::abs(current - previous) > tolerance * std::max(std::abs(previous), std::abs(current));
}

}  // namespace

void Path::at(double u, Point& position, Vec2& gradient, int64_t& width, int64_t& offset, ErrorHandler& error) const {
    if (u >= 0.0 && !path_sections_.empty()) {
        double rest = u;
        for (const auto& section : path_sections_) {
            if (rest <= section->size) {
                double w = 0.0, o = 0.0;
                Point p{0, 0};
                Vec2 g{0.0, 0.0};
                section->evaluate_on_grid(rest, 0.0, 0.0, p, g, w, o, nullptr, error);
                if (error.has_error()) return;
                position = p;
                gradient = g;
                width = round_to_int64(w);
                offset = round_to_int64(o);
                return;
            }
            rest -= section->size;
        }
    } else if (path_sections_.empty() && u == 0.0) {
        position = end_position_;
        gradient = {0.0, 0.0};
        width = end_width_;
        offset = end_offset_;
        return;
    }
    std::ostringstream message;
    message << "Invalid path position: outside range [0, " << size() << "].";
    error.error(message.str());
}

double Path::length(bool include_offset, ErrorHandler& error) const {
    if (path_sections_.empty()) return 0.0;
    auto& cache = include_offset ? center_samples_ : spine_samples_;
    if (cache.empty()) {
        Contour ignored;
        side_vertices(ignored, true, error, 0.0, include_offset ? 1.0 : 0.0);
        if (error.has_error()) return -1.0;
    }
    double result = 0.0;
    for (const auto& entry : cache)
        if (!entry.distances.empty()) result = entry.distances.back();
    return result;
}

void Path::interpolate(const std::vector<double>& distances, bool include_offset, std::vector<Point>& positions,
                       std::vector<Vec2>& gradients, std::vector<int64_t>& widths, std::vector<int64_t>& offsets,
                       ErrorHandler& error) const {
    double total = length(include_offset, error);
    if (error.has_error()) return;
    size_t n = distances.size();
    positions.assign(n, Point{0, 0});
    gradients.assign(n, Vec2{0.0, 0.0});
    widths.assign(n, 0);
    offsets.assign(n, 0);
    if (total == 0.0) {
        for (size_t i = 0; i < n; ++i) {
            positions[i] = end_position_;
            gradients[i] = {1.0, 0.0};
            widths[i] = end_width_;
            offsets[i] = end_offset_;
        }
        return;
    }
    const auto& cache = include_offset ? center_samples_ : spine_samples_;
    double factor = include_offset ? 1.0 : 0.0;
    for (size_t i = 0; i < n; ++i) {
        double t = std::clamp(std::isnan(distances[i]) ? 0.0 : distances[i], 0.0, total);
        size_t s = 0;
        while (s < cache.size() && s < path_sections_.size() &&
               !(cache[s].distances.size() >= 2 && cache[s].distances.back() >= t))
            ++s;
        if (s >= cache.size() || s >= path_sections_.size()) {
            error.error("Unexpected error in distance parametrization.");
            return;
        }
        const auto& d = cache[s].distances;
        const auto& p = cache[s].parameters;
        // Interpolation search for d[k - 1] <= t <= d[k].
        size_t lo = 0, hi = d.size() - 1;
        while (hi - lo > 1) {
            double span = d[hi] - d[lo];
            size_t guess = span > 0.0 ? lo + static_cast<size_t>((t - d[lo]) / span * static_cast<double>(hi - lo))
                                      : lo + 1;
            guess = std::clamp(guess, lo + 1, hi - 1);
            if (d[guess] < t)
                lo = guess;
            else
                hi = guess;
        }
        double parameter = d[hi] == d[lo] ? p[lo] : ((t - d[lo]) * p[hi] + (d[hi] - t) * p[lo]) / (d[hi] - d[lo]);
        double w = 0.0, o = 0.0;
        Vec2 g{0.0, 0.0};
        path_sections_[s]->evaluate_on_grid(parameter, 0.0, factor, positions[i], g, w, o, nullptr, error);
        if (error.has_error()) return;
        gradients[i] = unit(g);
        widths[i] = round_to_int64(w);
        offsets[i] = round_to_int64(o);
    }
}

std::vector<PathIntegrationPoint> Path::integration_points(bool include_offset, ErrorHandler& error,
                                                           double width_rtol, double offset_rtol,
                                                           double curvature_rtol) const {
    std::vector<PathIntegrationPoint> records;
    double total = length(include_offset, error);
    if (error.has_error()) return records;
    if (total <= 0.0) {
        records.push_back({end_position_, {1.0, 0.0}, 0.0, static_cast<double>(end_width_),
                           static_cast<double>(end_offset_), 0.0});
        return records;
    }
    const auto& cache = include_offset ? center_samples_ : spine_samples_;
    double factor = include_offset ? 1.0 : 0.0;
    for (size_t s = 0; s < cache.size() && s < path_sections_.size(); ++s) {
        const auto& entry = cache[s];
        if (entry.parameters.empty()) continue;
        PathSection& section = *path_sections_[s];
        double w_const = 0.0, o_const = 0.0;
        bool constant = section.width->constant_value(w_const) && section.offset->constant_value(o_const);
        bool closed_form = false;
        double kappa = 0.0;
        if (constant && section.variant == PathSection::segment) {
            closed_form = true;
        } else if (constant && section.variant == PathSection::arc) {
            const auto& arc = static_cast<const ArcPathSection&>(section);
            if (std::abs(arc.radius[0] - arc.radius[1]) < tiny && std::abs(arc.endpoint_delta[0]) < tiny &&
                std::abs(arc.endpoint_delta[1]) < tiny) {
                closed_form = true;
                kappa = 1.0 / (arc.radius[0] - factor * o_const);
                if (!(arc.final_angle > arc.initial_angle)) kappa = -kappa;
            }
        }
        auto evaluate = [&](double t, double d, PathIntegrationPoint& out) {
            Vec2 g{0.0, 0.0};
            double w = 0.0, o = 0.0, c = 0.0;
            section.evaluate_on_grid(t, 0.0, factor, out.position, g, w, o, closed_form ? nullptr : &c, error);
            out.direction = unit(g);
            out.arc_length = d;
            out.width = closed_form ? w_const : w;
            out.offset = closed_form ? o_const : o;
            out.curvature = closed_form ? kappa : c;
            return !error.has_error();
        };
        if (closed_form) {
            for (size_t k = 0; k < entry.parameters.size(); ++k) {
                PathIntegrationPoint record{};
                if (!evaluate(entry.parameters[k], entry.distances[k], record)) return records;
                records.push_back(record);
            }
            continue;
        }
        PathIntegrationPoint last{};
        if (!evaluate(entry.parameters[0], entry.distances[0], last)) return records;
        records.push_back(last);
        double t_last = entry.parameters[0];
        for (size_t k = 1; k < entry.parameters.size(); ++k) {
            std::vector<std::pair<double, double>> stack{{entry.parameters[k], entry.distances[k]}};
            while (!stack.empty()) {
                auto [t, d] = stack.back();
                PathIntegrationPoint current{};
                if (!evaluate(t, d, current)) return records;
                bool too_large = changed(last.width, current.width, width_rtol) ||
                                 changed(last.offset, current.offset, offset_rtol) ||
                                 changed(last.curvature, current.curvature, curvature_rtol);
                if (too_large && static_cast<double>(section.max_evals) * (t - t_last) > section.size) {
                    stack.emplace_back((t_last + t) / 2.0, (last.arc_length + d) / 2.0);
                    continue;
                }
                records.push_back(current);
                last = current;
                t_last = t;
                stack.pop_back();
            }
        }
    }
    return records;
}

std::shared_ptr<Path> Path::updated_copy(int64_t width, int64_t offset, bool constant_width, bool constant_offset,
                                         bool relative, ErrorHandler& error) const {
    auto copy = std::make_shared<Path>(end_position_, end_width_, end_offset_, cap_extensions_, round_caps_,
                                       scale_profile_);
    Point start{0, 0};
    Vec2 gradient{0.0, 0.0};
    int64_t w0 = 0, o0 = 0;
    at(0.0, start, gradient, w0, o0, error);
    if (error.has_error()) return nullptr;
    double new_width = relative ? double(w0) + double(width) : double(width);
    double new_offset = relative ? double(o0) + double(offset) : double(offset);
    double width_shift = relative ? double(width) : double(width) - double(w0);
    double offset_shift = relative ? double(offset) : double(offset) - double(o0);
    for (const auto& section : path_sections_) {
        auto clone = section->clone();
        if (constant_width)
            clone->width = std::make_shared<ConstantPathInterpolator>(round_to_int64(new_width));
        else
            clone->width->add(width_shift, true);
        if (constant_offset)
            clone->offset = std::make_shared<ConstantPathInterpolator>(round_to_int64(new_offset));
        else
            clone->offset->add(offset_shift, false);
        copy->path_sections_.push_back(std::move(clone));
    }
    return copy;
}

}  // namespace zelk
