#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"

namespace zelk {

// Width or offset profile over one path section, a function of the normalised
// section parameter t in [0, 1] with values in database units. Sections may
// share constant profiles (the paths of a loaded layout do); the in-place
// `scale` and `add` go through PathSection::own_profiles first, so they never
// reach another section.
class PathInterpolator {
public:
    enum Variant : int32_t { constant = 0, linear = 1, smooth = 2, parametric = 3, slice = 4 };

    PathInterpolator(int32_t variant_, uint32_t min_evals_) noexcept : variant(variant_), min_evals(min_evals_) {}
    PathInterpolator(const PathInterpolator&) = default;
    PathInterpolator& operator=(const PathInterpolator&) = default;
    virtual ~PathInterpolator();

    virtual std::shared_ptr<PathInterpolator> clone() const = 0;
    virtual void scale(double factor) = 0;
    // With `clamp`, a non-zero value that would cross zero becomes 0.
    virtual void add(double delta, bool clamp) = 0;
    // True, with the value, when the profile does not vary over the section.
    virtual bool constant_value(double& value) const = 0;
    // Parametric profiles write into their expression, hence not const.
    virtual void evaluate(double t, double& value, double& derivative, ErrorHandler& error) = 0;
    // Text form of the profile.
    virtual std::string repr() const = 0;

    int32_t variant;
    // Evaluations the profile asks of the sampler per natural point of its section.
    uint32_t min_evals;
};

class ConstantPathInterpolator : public PathInterpolator {
public:
    // Every construction goes through the integer value, so a value made
    // fractional by scale/add is truncated by clone and by the readers.
    explicit ConstantPathInterpolator(int64_t value_) noexcept
        : PathInterpolator(constant, 1), value(static_cast<double>(value_)) {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override;
    void add(double delta, bool clamp) override;
    bool constant_value(double& out) const override;
    void evaluate(double t, double& out, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;

    double value;
};

class LinearPathInterpolator : public PathInterpolator {
public:
    LinearPathInterpolator(double start, double end) noexcept : PathInterpolator(linear, 2), values{start, end} {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override;
    void add(double delta, bool clamp) override;
    bool constant_value(double& out) const override;
    void evaluate(double t, double& out, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;

    double values[2];
};

// Cubic between the two values with zero slope at both ends.
class SmoothPathInterpolator : public PathInterpolator {
public:
    SmoothPathInterpolator(double start, double end) noexcept : PathInterpolator(smooth, 5), values{start, end} {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override;
    void add(double delta, bool clamp) override;
    bool constant_value(double& out) const override;
    void evaluate(double t, double& out, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;

    double values[2];
};

// Profile given by an expression of one parameter whose last two entries are
// the value and its derivative in user units.
class ParametricPathInterpolator : public PathInterpolator {
public:
    ParametricPathInterpolator(const Expression& expression_, double scaling_, double offset_);
    ParametricPathInterpolator(const ParametricPathInterpolator& other);
    ParametricPathInterpolator& operator=(const ParametricPathInterpolator&) = delete;

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override;
    // Shifts `offset`; the clamp does not apply to an expression.
    void add(double delta, bool clamp) override;
    bool constant_value(double& out) const override;
    void evaluate(double t, double& out, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;

    // Entry indices of the value and its derivative in the own copy.
    size_t value_index() const noexcept { return value_index_; }
    size_t derivative_index() const noexcept { return derivative_index_; }

    Expression expression;
    double scaling;
    double offset;  // database units
    bool valid = false;

private:
    void bind() noexcept;

    size_t value_index_ = 0;
    size_t derivative_index_ = 0;
};

// The part of a base profile between two of its parameters, stretched over [0, 1].
class SlicePathInterpolator : public PathInterpolator {
public:
    // Keeps a clone of `base_`, never the object given.
    SlicePathInterpolator(const PathInterpolator& base_, double start, double end);

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override;
    void add(double delta, bool clamp) override;
    bool constant_value(double& out) const override;
    void evaluate(double t, double& out, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;

    std::shared_ptr<PathInterpolator> base;
    double limits[2];
};

// Same kind and values within 1e-16; an object always equals itself.
bool interpolators_equal(const PathInterpolator& a, const PathInterpolator& b);

// Equality of expressions as profiles and parametric sections compare them:
// names and texts, or exact values of plain numeric entries.
bool expressions_equal(const Expression& a, const Expression& b);

}  // namespace zelk
