/*
 * Holds a chain of sections together with the end state from which the next one starts, and
 * answers questions about the chain as a whole. The setters and append_section empty the caches
 * before changing anything; cached data is reached through caches, which makes the side block on
 * demand and discards results from other settings. The layout-writer queries inspect profiles and
 * joints without sampling the outline, whereas is_empty does build it.
 */
#include "path/Path.hpp"

#include <cmath>

#include "geometry/Transform.hpp"
#include "path/PathSampling.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

namespace {

// Neighbouring doubles of magnitude 0.5 or more differ by over 1e-16, so for them this demands
// equal values; slack exists only for smaller ones.
constexpr double equal_tolerance = 1e-16;

// Whether a path element through the section's vertices draws its corners
// as the section does. An element mitres turns of up to a right angle, cuts
// sharper ones half the width beyond the vertex and squares off a turn
// straight back; the tests are those of the sampler.
bool element_draws_corners(const SegmentPathSection& section) {
    if (section.round_joins) return section.vertices.size() <= 2;
    if (section.element_joins) return true;
    const Contour& v = section.vertices;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        const Vec2 e1 = point_difference(v[i], v[i - 1]);
        const Vec2 e2 = point_difference(v[i + 1], v[i]);
        const double c = e1[0] * e2[1] - e1[1] * e2[0];
        const double dot = e1[0] * e2[0] + e1[1] * e2[1];
        // A turn straight back must be let through before the next test, which would refuse it as
        // sharper than a right angle.
        if (c == 0.0 && dot < 0.0) continue;
        if (dot < 0.0) return false;
        const double limit = section.bevel_join_limit;
        // The tangent of half the turning angle grows with the mitre: a right angle gives 1, so
        // under a limit of 0.5 the section bevels where an element would mitre. A negative limit
        // switches the test off.
        if (limit >= 0.0 && std::tan(std::abs(std::atan2(c, dot)) / 2.0) > limit) return false;
    }
    return true;
}

}  // namespace

int64_t snap_to_half_grid(int64_t value, int64_t grid) noexcept { return snap_to_grid(value, grid / 2); }

Point snap_to_half_grid(const Point& point, int64_t grid) noexcept {
    return {snap_to_half_grid(point[0], grid), snap_to_half_grid(point[1], grid)};
}

Path::Path(const Point& origin, int64_t width, int64_t offset, const Vec2& cap_extensions,
           const std::array<bool, 2>& round_caps, bool scale_profile, int64_t grid)
    : Structure(TypeId::Path, Kind::Path),
      round_caps_(round_caps),
      scale_profile_(scale_profile),
      end_position_(snap_to_half_grid(origin, grid)),
      end_width_(width),
      end_offset_(offset),
      cap_extensions_(cap_extensions) {}

Path::Path(const Path& other, const Settings& settings)
    : Structure(TypeId::Path, Kind::Path),
      round_caps_(other.round_caps_),
      scale_profile_(other.scale_profile_),
      end_position_(snap_to_half_grid(other.end_position_, settings.grid)),
      end_width_(other.end_width_),
      end_offset_(other.end_offset_),
      cap_extensions_(other.cap_extensions_) {
    path_sections_.reserve(other.path_sections_.size());
    // Cloned, not shared, so that transforming the copy leaves the source's sections alone.
    for (const auto& section : other.path_sections_) path_sections_.push_back(section->clone(settings.tolerance));
    copy_properties(other);
}

Path::~Path() = default;

std::shared_ptr<Structure> Path::copy(const Settings& settings) const {
    return std::make_shared<Path>(*this, settings);
}

bool Path::operator==(const Path& other) const {
    if (this == &other) return true;
    if (end_position_ != other.end_position_ || end_width_ != other.end_width_ || end_offset_ != other.end_offset_)
        return false;
    if (round_caps_ != other.round_caps_ || scale_profile_ != other.scale_profile_) return false;
    if (path_sections_.size() != other.path_sections_.size()) return false;
    // Negated so that a NaN extension compares unequal.
    if (!(std::abs(cap_extensions_[0] - other.cap_extensions_[0]) <= equal_tolerance) ||
        !(std::abs(cap_extensions_[1] - other.cap_extensions_[1]) <= equal_tolerance))
        return false;
    for (size_t i = 0; i < path_sections_.size(); ++i)
        if (!sections_equal(*path_sections_[i], *other.path_sections_[i])) return false;
    return true;
}

void Path::set_end_position(const Point& position) noexcept {
    clear_caches();
    end_position_ = position;
}

void Path::set_end_width(int64_t width) noexcept {
    clear_caches();
    end_width_ = width;
}

void Path::set_end_offset(int64_t offset) noexcept {
    clear_caches();
    end_offset_ = offset;
}

void Path::set_cap_extensions(const Vec2& extensions) noexcept {
    clear_caches();
    cap_extensions_ = extensions;
}

void Path::set_round_caps(const std::array<bool, 2>& round_caps) noexcept {
    clear_caches();
    round_caps_ = round_caps;
}

void Path::set_scale_profile(bool scale_profile) noexcept {
    clear_caches();
    scale_profile_ = scale_profile;
}

void Path::append_section(std::shared_ptr<PathSection> section) {
    clear_caches();
    // Null is dropped because the loops over the sections dereference each one unchecked.
    if (section) path_sections_.push_back(std::move(section));
}

uint64_t Path::size() const noexcept {
    uint64_t total = 0;
    for (const auto& section : path_sections_) {
        // The running total is truncated after each section: sizes 1 and 2.5 give 3.
        double sum = static_cast<double>(total) + section->size;
        // A corrupt section size must not make the conversion undefined.
        if (!(sum >= 0.0)) sum = 0.0;
        // The literal rounds to 2^64, so a sum below it fits the cast; larger totals saturate.
        if (sum >= 18446744073709551615.0) return UINT64_MAX;
        total = static_cast<uint64_t>(sum);
    }
    return total;
}

void Path::clear_caches() const noexcept {
    if (!extra_) return;
    // The swap gives the outline's memory back, where clear would keep the capacity, as it may for
    // the samples below.
    if (!extra_->outline_parts.empty()) std::vector<Contour>().swap(extra_->outline_parts);
    extra_->spine_samples.clear();
    extra_->center_samples.clear();
}

Path::Extra& Path::caches(const Settings& settings) const {
    use_settings(settings);
    return *extra_;
}

void Path::use_settings(const Settings& settings) const {
    if (!extra_) extra_ = std::make_unique<Extra>();
    if (extra_->settings == settings) return;
    clear_caches();
    extra_->settings = settings;
}

bool Path::has_constant_width() const {
    if (path_sections_.empty()) return true;
    double first;
    if (!path_sections_.front()->width->constant_value(first)) return false;
    for (const auto& section : path_sections_) {
        double value;
        // Each section is compared with the first, not with its neighbour, so small differences
        // cannot add up.
        if (!section->width->constant_value(value) || !(std::abs(first - value) < equal_tolerance)) return false;
    }
    return true;
}

// The sections only have to agree on one width; that it is zero is read from end_width_, which
// append_section does not update.
bool Path::has_zero_width() const { return end_width_ == 0 && has_constant_width(); }

bool Path::has_offset() const {
    for (const auto& section : path_sections_) {
        double value;
        if (!section->offset->constant_value(value) || !(std::abs(value) < equal_tolerance)) return true;
    }
    return false;
}

bool Path::is_plain_segment_path() const {
    for (const auto& section : path_sections_)
        if (section->variant == PathSection::segment &&
            !element_draws_corners(static_cast<const SegmentPathSection&>(*section)))
            return false;
    // Sections meet as mitres, which an element draws alike up to a right
    // angle only.
    ErrorHandler error;
    // Compares the direction leaving one section with that entering the next: {1, 0} then {0, 1}
    // has product 0 and passes, {1, 0} then {-1, 1} has -1 and fails. A failed evaluation also
    // answers false, and its message stays in the local handler.
    for (size_t k = 1; k < path_sections_.size(); ++k) {
        Vec2 p, a, b;
        path_sections_[k - 1]->spine_point(path_sections_[k - 1]->size, p, a, error);
        path_sections_[k]->spine_point(0.0, p, b, error);
        if (error.has_error() || a[0] * b[0] + a[1] * b[1] < 0.0) return false;
    }
    return true;
}

bool Path::is_empty(const Settings& settings, ErrorHandler& error) const {
    Polygon outline = to_polygon(settings, error);
    if (outline.vertices().empty()) return true;
    // Vertices alone do not show that something is drawn, since a flat outline has zero area.
    return outline.area() == Int128(0);
}

}  // namespace zelk
