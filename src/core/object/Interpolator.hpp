#pragma once
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Samples of one dependent variable: one complex value per sample point, and
// whether the variable is real (imaginary parts then 0 and ignored).
struct InterpolatorValues {
    std::vector<std::complex<double>> values;
    bool real = true;
};

// Sampled function of P parameters with D dependent variables (type id 32).
// Below N is the number of samples.
//
// The real-sample cache is filled on first use by a const call; callers that
// share one Interpolator between threads must fill it first (call
// real_samples() once) or serialise their calls. Changing the samples or the
// coordinate code after the cache was filled requires clear_cache().
class Interpolator : public BaseType {
public:
    enum Method : uint8_t { linear = 0, barycentric = 1, cubicspline = 2, pchip = 3, akima = 4, makima = 5 };
    enum Coords : uint8_t { real_imag = 0, mag_phase = 1 };
    enum Extrapolation : uint8_t { extrapolate = 0, constant = 1 };

    using RealMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // No samples; all codes 0 (linear, real_imag, extrapolate).
    Interpolator();
    // The copy has the same samples, variables, names, settings and
    // scalar_value, a deep copy of the properties, a new identifier on first
    // use and no Python link.
    Interpolator(const Interpolator& other);
    Interpolator& operator=(const Interpolator& other);
    ~Interpolator() override;

    std::shared_ptr<Interpolator> copy() const { return std::make_shared<Interpolator>(*this); }

    size_t parameter_count() const noexcept { return static_cast<size_t>(x.rows()); }
    size_t sample_count() const noexcept { return static_cast<size_t>(x.cols()); }
    size_t value_count() const noexcept { return y.size(); }

    // Real columns per sample: one per real variable, two per complex one.
    size_t real_width() const noexcept;

    // N rows of real_width() values: a real variable gives its value, a
    // complex one (re, im) in real_imag or (|v|, arg v) in mag_phase, the
    // phase unwrapped along the samples when P == 1. Computed on first use.
    const RealMatrix& real_samples() const;
    void clear_cache() noexcept;

    // One-parameter linear interpolation at `count` query points into `out`
    // (count rows of real_width() values, row-major). With N < 2 every row is
    // the first sample's row; with constant extrapolation the queries are
    // clamped to [x₀, x_{N−1}]; otherwise the end intervals extrapolate. The
    // samples must be ascending. Returns false, writing nothing, when P ≠ 1 or
    // N = 0.
    bool interpolate_linear(const double* query, size_t count, double* out) const;

    // Repr: Interpolator(x=[…], y=[…], method="linear", coords="real_imag",
    // extrapolation="extrapolate", parameter_names=(…)); str: "Interpolator
    // for D value(s) with N sample(s)[ and P parameters]".
    std::string str(bool repr) const override;

    // Core equality: the three codes, x shape and elements, the sample values
    // (count, real flags, elements) and the parameter names. scalar_value,
    // properties and identifiers take no part; NaN compares unequal (an
    // object still equals itself).
    bool operator==(const Interpolator& other) const;
    bool operator!=(const Interpolator& other) const { return !(*this == other); }

    // Empty text when the samples are consistent (x P×N with P ≥ 1 when
    // N > 0, each variable N values, names empty or P long, codes in range,
    // scalar_value only with D == 1); otherwise a description of the first
    // inconsistency.
    std::string shape_error() const;

    // P rows by N columns, column-major: x.data() reads as N points of P values.
    Eigen::MatrixXd x;
    std::vector<InterpolatorValues> y;
    std::vector<std::string> parameter_names;
    uint8_t method = linear;
    uint8_t coords = real_imag;
    uint8_t extrapolation = extrapolate;
    bool scalar_value = false;

private:
    mutable RealMatrix real_samples_;
    mutable bool cached_ = false;
};

// Names of the codes as the Python type spells them; empty for unknown codes.
std::string_view interpolator_method_name(uint8_t code);
std::string_view interpolator_coords_name(uint8_t code);
std::string_view interpolator_extrapolation_name(uint8_t code);
// Inverse: exact, case-sensitive; -1 for unknown names.
int interpolator_method_code(std::string_view name);
int interpolator_coords_code(std::string_view name);
int interpolator_extrapolation_code(std::string_view name);

}  // namespace zelk
