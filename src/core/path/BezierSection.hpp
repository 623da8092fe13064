#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "geometry/Contour.hpp"
#include "path/PathSection.hpp"

namespace zelk {

// One Bezier curve of degree controls - 1 over u in [0, 1].
class BezierPathSection : public PathSection {
public:
    // At least two controls are needed for evaluation.
    BezierPathSection(Contour controls_, uint32_t min_evals_, uint32_t max_evals_,
                      std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_);

    std::shared_ptr<PathSection> clone(int64_t tolerance) const override;
    void transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                   int64_t tolerance) override;
    std::string repr() const override;
    void spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler& error) override;

    // Recomputes `derivative_controls` after `controls` changed; allocates
    // only when the number of controls changed (never for a transform).
    void update_derivative();

    Contour controls;
    // (n - 1) (controls[i + 1] - controls[i]); derived from `controls`.
    Contour derivative_controls;
};

}  // namespace zelk
