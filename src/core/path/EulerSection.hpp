#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "path/PathSection.hpp"

namespace zelk {

// Symmetric bend over u in [0, 1]: an Euler spiral from zero curvature, a
// circular middle part and the mirrored spiral; euler_fraction is the share of
// the turn made of spirals. The shape is built in normalised units (the
// standard clothoid) starting at the origin towards +x and turning left, then
// scaled, rotated to the start direction and mirrored for clockwise bends.
class EulerPathSection : public PathSection {
public:
    // From the stored members (readers, clone), then derived.
    EulerPathSection(int64_t radius_eff_, uint32_t min_evals_, uint32_t max_evals_,
                     std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                     const Vec2& endpoint_delta_, const Vec2& origin_, double initial_angle_, double final_angle_,
                     double euler_fraction_, ErrorHandler& error);
    // Starting at `origin_` and ending exactly at `endpoint`.
    EulerPathSection(const Point& endpoint, const Point& origin_, int64_t radius_eff_, double initial_angle_,
                     double final_angle_, double euler_fraction_, uint32_t min_evals_, uint32_t max_evals_,
                     std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                     ErrorHandler& error);
    // Starting at `origin_`, ending where the geometry leads.
    EulerPathSection(const Point& origin_, int64_t radius_eff_, double initial_angle_, double final_angle_,
                     double euler_fraction_, uint32_t min_evals_, uint32_t max_evals_,
                     std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                     ErrorHandler& error);

    std::shared_ptr<PathSection> clone(int64_t tolerance) const override;
    void transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                   int64_t tolerance) override;
    std::string repr() const override;
    void spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler& error) override;

    // Computes the derived members from the stored ones; a turn too large for
    // the fraction is reported and the bend becomes circular (fraction 0).
    // False when that happened or no bend can be built at all.
    bool derive(ErrorHandler& error);

    // Stored members.
    Vec2 endpoint_delta{0.0, 0.0};
    Vec2 origin{0.0, 0.0};
    int64_t radius_eff;
    double initial_angle;  // degrees
    double final_angle;    // degrees; the bend turns by final - initial
    double euler_fraction;
    // Derived members; normalised units unless noted.
    Vec2 arc_start{0.0, 0.0};
    Vec2 arc_middle{0.0, 0.0};
    double scale_factor = 1.0;  // normalised units to database units
    double arc_radius = 0.0;
    double normalized_length = 0.0;
    double clothoid_length = 0.0;
    double clothoid_angle = 0.0;  // radians
    Vec2 start_direction{0.0, 1.0};  // sine, cosine
    double half_turn_offset = 0.0;   // degrees
    bool clockwise = false;
};

}  // namespace zelk
