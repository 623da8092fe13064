#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "object/Expression.hpp"
#include "path/PathSection.hpp"

namespace zelk {

// Section traced by user expressions over u in [0, 1]: the last four entries
// are x, y, dx/du and dy/du in user units. The curve is placed by its own
// similarity transform, so path transforms never touch the expressions.
class ParametricPathSection : public PathSection {
public:
    ParametricPathSection(const Expression& expression_, bool x_reflection_, uint32_t min_evals_,
                          uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                          std::shared_ptr<PathInterpolator> offset_, const Vec2& origin_, double rotation_,
                          double scaling_);
    ParametricPathSection(const ParametricPathSection& other);

    std::shared_ptr<PathSection> clone(int64_t tolerance) const override;
    void transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                   int64_t tolerance) override;
    std::string repr() const override;
    void spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler& error) override;

    // Index of the first of the four curve entries in the own copy.
    size_t first_value_index() const noexcept { return first_value_index_; }

    Expression expression;
    Vec2 origin;      // database units
    double rotation;  // degrees
    double scaling;
    bool x_reflection;
    bool valid = false;

private:
    void bind() noexcept;

    size_t first_value_index_ = 0;
};

}  // namespace zelk
