/*
 * Implements the five profile kinds that give a width or an offset as a function of t, and the
 * comparison between them. The virtual methods carry the work: evaluate yields the value and its
 * derivative by t, scale and add change a profile in place, and clone makes a separate object. A
 * slice owns another profile and forwards changes to it, remapping just the parameter and the
 * derivative. A parametric profile finds its result entries once, at construction, and each valid
 * evaluation overwrites those entries in its own expression.
 */
#include "path/PathInterpolator.hpp"

#include <cmath>
#include <limits>

#include "object/Units.hpp"

namespace zelk {

namespace {

// Absolute, not relative. From 0.5 upwards neighbouring doubles lie more than 1e-16 apart, so for
// such values the test amounts to exact equality.
constexpr double equal_tolerance = 1e-16;

// NaN is close to nothing, itself included, and two equal infinities also fail because their
// difference is NaN.
bool close(double a, double b) { return std::abs(a - b) < equal_tolerance; }

// A value that would cross zero stops at zero; zero itself moves freely.
double shifted(double x, double delta, bool clamp) {
    double y = x + delta;
    // With the clamp, 5 shifted by -8 gives 0, while 0 shifted by -8 gives -8. A clamped shift
    // cannot be undone: adding 8 to that 0 gives 8, not 5.
    if (clamp && x != 0.0 && y != 0.0 && ((x > 0.0) != (y > 0.0))) return 0.0;
    return y;
}

// Truncation toward zero of a value that may have left the 64-bit range.
int64_t truncated(double value) {
    // NaN fails both range comparisons below, and casting it to an integer is undefined, so it is
    // handled first.
    if (std::isnan(value)) return 0;
    // As a double this literal rounds up to 2^63, one more than the largest int64_t. Hence the
    // test uses >=, as 2^63 itself must not reach the cast; -2^63 is exactly the smallest int64_t.
    constexpr double limit = 9223372036854775807.0;
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    if (value <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace

PathInterpolator::~PathInterpolator() = default;

// --- Constant ---------------------------------------------------------------

std::shared_ptr<PathInterpolator> ConstantPathInterpolator::clone() const {
    // The copy loses the fraction: 2.7 becomes 2 and -2.7 becomes -2, so a clone need not equal
    // its source after scale or add.
    return std::make_shared<ConstantPathInterpolator>(truncated(value));
}

void ConstantPathInterpolator::scale(double factor) { value *= factor; }

void ConstantPathInterpolator::add(double delta, bool clamp) { value = shifted(value, delta, clamp); }

bool ConstantPathInterpolator::constant_value(double& out) const {
    out = value;
    return true;
}

void ConstantPathInterpolator::evaluate(double, double& out, double& derivative, ErrorHandler&) {
    out = value;
    derivative = 0.0;
}

// --- Linear -----------------------------------------------------------------

std::shared_ptr<PathInterpolator> LinearPathInterpolator::clone() const {
    return std::make_shared<LinearPathInterpolator>(values[0], values[1]);
}

void LinearPathInterpolator::scale(double factor) {
    values[0] *= factor;
    values[1] *= factor;
}

void LinearPathInterpolator::add(double delta, bool clamp) {
    // Each end is clamped by itself, so the slope can change: 10 and 2 shifted by -5 become 5 and
    // 0.
    values[0] = shifted(values[0], delta, clamp);
    values[1] = shifted(values[1], delta, clamp);
}

bool LinearPathInterpolator::constant_value(double& out) const {
    // Written even when the result is false: ends 2 and 6 give 4 with false, so the return value
    // must be checked before the number is used.
    out = (values[0] + values[1]) * 0.5;
    return close(values[0], values[1]);
}

void LinearPathInterpolator::evaluate(double t, double& out, double& derivative, ErrorHandler&) {
    derivative = values[1] - values[0];
    out = values[0] + derivative * t;
}

// --- Smooth -----------------------------------------------------------------

std::shared_ptr<PathInterpolator> SmoothPathInterpolator::clone() const {
    return std::make_shared<SmoothPathInterpolator>(values[0], values[1]);
}

void SmoothPathInterpolator::scale(double factor) {
    values[0] *= factor;
    values[1] *= factor;
}

void SmoothPathInterpolator::add(double delta, bool clamp) {
    values[0] = shifted(values[0], delta, clamp);
    values[1] = shifted(values[1], delta, clamp);
}

bool SmoothPathInterpolator::constant_value(double& out) const {
    out = (values[0] + values[1]) * 0.5;
    return close(values[0], values[1]);
}

void SmoothPathInterpolator::evaluate(double t, double& out, double& derivative, ErrorHandler&) {
    double d = values[1] - values[0];
    // For values 0 and 8 at t = 0.25 this gives 8 * 0.0625 * 2.5 = 1.25, where a linear profile
    // gives 2; the derivative there is 9.
    out = values[0] + d * t * t * (3.0 - 2.0 * t);
    derivative = 6.0 * d * t * (1.0 - t);
}

// --- Parametric -------------------------------------------------------------

ParametricPathInterpolator::ParametricPathInterpolator(const Expression& expression_, double scaling_,
                                                       double offset_)
    : PathInterpolator(parametric, 5), expression(expression_), scaling(scaling_), offset(offset_) {
    bind();
}

ParametricPathInterpolator::ParametricPathInterpolator(const ParametricPathInterpolator& other)
    : PathInterpolator(other), expression(other.expression), scaling(other.scaling), offset(other.offset) {
    // The initialiser list leaves out the validity flag and the indices, so without this call a
    // copy would keep the defaults and count as invalid.
    bind();
}

void ParametricPathInterpolator::bind() noexcept {
    const size_t n = expression.entries.size();
    // With 5 entries the value is at index 3 and the derivative at 4. The check comes before the
    // subtractions because n is unsigned and n - 2 would wrap for fewer than two entries.
    valid = n >= 2 && expression.parameter_count == 1;
    value_index_ = valid ? n - 2 : 0;
    derivative_index_ = valid ? n - 1 : 0;
}

std::shared_ptr<PathInterpolator> ParametricPathInterpolator::clone() const {
    return std::make_shared<ParametricPathInterpolator>(*this);
}

void ParametricPathInterpolator::scale(double factor) {
    // The result is entry * scaling + offset, so both terms need the factor for the whole profile
    // to scale.
    scaling *= factor;
    offset *= factor;
}

void ParametricPathInterpolator::add(double delta, bool) { offset += delta; }

// Never reports a constant, even for an expression that does not vary, and leaves the output
// unset.
bool ParametricPathInterpolator::constant_value(double&) const { return false; }

void ParametricPathInterpolator::evaluate(double t, double& out, double& derivative, ErrorHandler& error) {
    // An invalid expression leaves both outputs untouched, so callers must check the error before
    // reading them.
    if (!valid) {
        error.error("Invalid parametric interpolator expression.");
        return;
    }
    expression.evaluate(t);
    // The expression works in user units and is converted here; offset is already in database
    // units and is added afterwards. Being constant, it drops out of the derivative.
    out = expression.entries[value_index_].value * user_to_database * scaling + offset;
    derivative = expression.entries[derivative_index_].value * user_to_database * scaling;
}

// --- Slice ------------------------------------------------------------------

SlicePathInterpolator::SlicePathInterpolator(const PathInterpolator& base_, double start, double end)
    : PathInterpolator(slice, base_.min_evals), base(base_.clone()), limits{start, end} {}

std::shared_ptr<PathInterpolator> SlicePathInterpolator::clone() const {
    // The constructor clones the base again, so the copies share no state, and a constant base is
    // truncated on the way.
    return std::make_shared<SlicePathInterpolator>(*base, limits[0], limits[1]);
}

// Changes only the owned clone, not the profile the slice was taken from. The limits are
// parameters, not values, and stay as they are.
void SlicePathInterpolator::scale(double factor) { base->scale(factor); }

void SlicePathInterpolator::add(double delta, bool clamp) { base->add(delta, clamp); }

// Answers for the whole base, so a slice over a flat stretch of a varying profile is still
// reported as varying.
bool SlicePathInterpolator::constant_value(double& out) const { return base->constant_value(out); }

void SlicePathInterpolator::evaluate(double t, double& out, double& derivative, ErrorHandler& error) {
    // Limits 0.25 and 0.75 map t = 0.5 to 0.5 and t = 1 to 0.75.
    double s = (1.0 - t) * limits[0] + t * limits[1];
    base->evaluate(s, out, derivative, error);
    // Chain rule: with those limits the base is crossed at half speed, so its derivative is
    // halved. Reversed limits flip the sign.
    derivative *= limits[1] - limits[0];
}

// --- Equality ---------------------------------------------------------------

bool expressions_equal(const Expression& a, const Expression& b) { return &a == &b || a == b; }

bool interpolators_equal(const PathInterpolator& a, const PathInterpolator& b) {
    if (&a == &b) return true;
    // Kinds are not compared by shape: a constant 3 differs from a linear profile from 3 to 3. The
    // casts below rely on the variant matching the class.
    if (a.variant != b.variant) return false;
    switch (a.variant) {
        case PathInterpolator::constant:
            return close(static_cast<const ConstantPathInterpolator&>(a).value,
                         static_cast<const ConstantPathInterpolator&>(b).value);
        case PathInterpolator::linear: {
            const auto& p = static_cast<const LinearPathInterpolator&>(a);
            const auto& q = static_cast<const LinearPathInterpolator&>(b);
            return close(p.values[0], q.values[0]) && close(p.values[1], q.values[1]);
        }
        case PathInterpolator::smooth: {
            const auto& p = static_cast<const SmoothPathInterpolator&>(a);
            const auto& q = static_cast<const SmoothPathInterpolator&>(b);
            return close(p.values[0], q.values[0]) && close(p.values[1], q.values[1]);
        }
        case PathInterpolator::parametric: {
            const auto& p = static_cast<const ParametricPathInterpolator&>(a);
            const auto& q = static_cast<const ParametricPathInterpolator&>(b);
            return expressions_equal(p.expression, q.expression) && close(p.scaling, q.scaling) &&
                   close(p.offset, q.offset);
        }
        case PathInterpolator::slice: {
            const auto& p = static_cast<const SlicePathInterpolator&>(a);
            const auto& q = static_cast<const SlicePathInterpolator&>(b);
            // Compares how the slices are built, not the curves they yield; the recursion ends at
            // the first base that is not a slice.
            return close(p.limits[0], q.limits[0]) && close(p.limits[1], q.limits[1]) &&
                   interpolators_equal(*p.base, *q.base);
        }
        default: return false;
    }
}

}  // namespace zelk
