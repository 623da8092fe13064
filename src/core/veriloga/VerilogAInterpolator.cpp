/*
 * Writes a sampled one-dimensional interpolator as the text of Verilog-A analog functions.
 * emit_interpolator checks the kind and the data first, copies coordinates and values into plain
 * vectors, and then calls emit_interpolator_function for the real part and, if needed, the
 * imaginary part. That function registers its text with the builder and returns a call on the
 * argument. Linear data becomes nested if/else blocks with one line formula per segment; the other
 * methods become one polynomial in Horner form.
 */
#include "veriloga/VerilogAInterpolator.hpp"

#include <cmath>

#include "veriloga/VerilogAText.hpp"

namespace zelk {

namespace {

// What the real and the imaginary function have in common. It holds references, some of them to
// locals of emit_interpolator, so it must not outlive that call.
struct FunctionContext {
    VerilogABuilder& builder;
    const std::string& name;
    const std::string& argument;
    const std::vector<double>& xs;
    size_t count;
    bool polynomial;
    bool clamp;
    ErrorHandler& error;
};

void emit_linear_segments(size_t lo, size_t hi, const std::string& indent, const std::string& function,
                          const std::vector<double>& xs, const std::vector<double>& values,
                          std::vector<std::string>& lines, ErrorHandler& error) {
    // Segment i runs from sample i to i + 1, and `lo` and `hi` are both included. The division
    // relies on strictly increasing coordinates. The formula has no bounds of its own, so without
    // clamping the outer segments continue as straight lines.
    if (lo == hi) {
        double slope = (values[lo + 1] - values[lo]) / (xs[lo + 1] - xs[lo]);
        lines.push_back(indent + function + " = " + verilog_a_number(values[lo], error) + " + (" +
                        verilog_a_number(slope, error) + ")*(value - " + verilog_a_number(xs[lo], error) + ");");
        return;
    }
    // Rounding up keeps mid above lo, so both halves hold a segment and mid - 1 cannot wrap. For
    // segments 0 to 2, mid is 1: segment 0 goes left, 1 and 2 go right.
    size_t mid = (lo + hi + 1) / 2;
    const std::string inner = indent + "    ";
    lines.push_back(indent + "if (value < " + verilog_a_number(xs[mid], error) + ") begin");
    emit_linear_segments(lo, mid - 1, inner, function, xs, values, lines, error);
    lines.push_back(indent + "end else begin");
    emit_linear_segments(mid, hi, inner, function, xs, values, lines, error);
    lines.push_back(indent + "end");
}

// Monomial coefficients in u = (x - x0)/w of the polynomial through the
// samples (Newton's divided differences, then expanded).
std::vector<double> polynomial_coefficients(const std::vector<double>& xs, const std::vector<double>& values) {
    // Needs at least two samples, or w would be zero. Samples 0, 1, 4 at x = 0, 1, 2 give t = 0,
    // 0.5, 1, the divided differences 0, 2, 4 and finally the coefficients 0, 0, 4, that is 4*u^2,
    // lowest power first.
    const size_t n = xs.size();
    const double x0 = xs[0];
    const double w = xs[n - 1] - x0;
    std::vector<double> t(n);
    for (size_t j = 0; j < n; ++j) t[j] = (xs[j] - x0) / w;
    std::vector<double> a = values;
    // k runs downwards so that a[k - 1] still holds the value of the previous level when a[k]
    // needs it.
    for (size_t level = 1; level < n; ++level)
        for (size_t k = n - 1; k >= level; --k) a[k] = (a[k] - a[k - 1]) / (t[k] - t[k - level]);
    // Multiplies out the Newton form from the innermost factor (u - t[k]) to the outermost, in
    // place.
    for (size_t k = n - 1; k-- > 0;)
        for (size_t m = k; m + 1 < n; ++m) a[m] = a[m] - t[k] * a[m + 1];
    return a;
}

std::string emit_interpolator_function(const FunctionContext& context, const std::vector<double>& values,
                                       const char* suffix) {
    ErrorHandler& error = context.error;
    const std::string function = context.builder.unique(context.name + "_" + suffix);
    const size_t n = context.count;
    const std::vector<double>& xs = context.xs;
    std::vector<std::string> lines;
    lines.push_back("analog function real " + function + ";");
    lines.push_back("    input value;");
    lines.push_back("    real value;");
    // u is declared under the same condition as the branch that assigns it.
    if (context.polynomial && n > 1) lines.push_back("    real u;");
    lines.push_back("    begin");
    // A single sample is a constant whatever the method, and must be handled first because the
    // other branches need a second sample.
    if (n == 1) {
        lines.push_back("        " + function + " = " + verilog_a_number(values[0], error) + ";");
    } else if (context.polynomial) {
        const double x0 = xs[0];
        const double w = xs[n - 1] - x0;
        std::vector<double> c = polynomial_coefficients(xs, values);
        std::string argument = "value";
        // Limiting the argument is enough: outside the range the polynomial is evaluated at the
        // nearest end sample.
        if (context.clamp)
            argument = "min(max(value, " + verilog_a_number(x0, error) + "), " + verilog_a_number(xs[n - 1], error) +
                       ")";
        lines.push_back("        u = (" + argument + " - " + verilog_a_number(x0, error) + ")/" +
                        verilog_a_number(w, error) + ";");
        // Horner form from the highest coefficient inwards out; three samples give "c0 + u*(c1 +
        // u*(c2))".
        std::string h = verilog_a_number(c[n - 1], error);
        for (size_t i = n - 1; i-- > 0;) h = verilog_a_number(c[i], error) + " + u*(" + h + ")";
        lines.push_back("        " + function + " = " + h + ";");
    } else if (context.clamp) {
        // Both ends are settled before the search, so the segments below see only values strictly
        // inside the range.
        lines.push_back("        if (value <= " + verilog_a_number(xs[0], error) + ")");
        lines.push_back("            " + function + " = " + verilog_a_number(values[0], error) + ";");
        lines.push_back("        else if (value >= " + verilog_a_number(xs[n - 1], error) + ")");
        lines.push_back("            " + function + " = " + verilog_a_number(values[n - 1], error) + ";");
        lines.push_back("        else begin");
        emit_linear_segments(0, n - 2, "            ", function, xs, values, lines, error);
        lines.push_back("        end");
    } else {
        emit_linear_segments(0, n - 2, "        ", function, xs, values, lines, error);
    }
    lines.push_back("    end");
    lines.push_back("endfunction");
    // The function goes in as one text with line feeds; the module writer splits it again to
    // indent each line.
    context.builder.function(join_strings(lines, "\n"));
    return function + "(" + context.argument + ")";
}

}  // namespace

int emit_interpolator(VerilogABuilder& builder, const Interpolator& interpolator, const std::string& argument,
                      const std::string& name, VerilogASignal& output, ErrorHandler& error) {
    const size_t n = interpolator.sample_count();
    bool supported = interpolator.coords == Interpolator::real_imag &&
                     (interpolator.method == Interpolator::linear || interpolator.method == Interpolator::barycentric ||
                      (interpolator.method == Interpolator::cubicspline && n <= 3));
    if (!supported) {
        error.error(
            "Verilog-A export supports only linear real_imag interpolators, barycentric ones, or cubic splines "
            "through at most three samples.");
        return 1;
    }
    const bool polynomial = interpolator.method != Interpolator::linear;
    // An interpolator without samples has no coordinates to count.
    const size_t dimension = n == 0 && interpolator.parameter_count() == 0 ? 1 : interpolator.parameter_count();
    // An interpolator without samples and parameters passes as one-dimensional, so that it reaches
    // the length check below and gives 2 instead of 1.
    if (dimension != 1 || !interpolator.scalar_value || interpolator.y.empty()) {
        error.error("Verilog-A export supports only one-dimensional interpolators.");
        return 1;
    }
    const InterpolatorValues& component = interpolator.y[0];
    if (n == 0 || component.values.size() != n) {
        error.error("Interpolator coordinates and values must have equal non-zero length.");
        return 2;
    }
    std::vector<double> xs(n);
    std::vector<double> re(n);
    std::vector<double> im(n, 0.0);
    bool imaginary = false;
    for (size_t i = 0; i < n; ++i) {
        xs[i] = interpolator.x(0, static_cast<Eigen::Index>(i));
        // The negated comparison also refuses NaN coordinates, which a plain "less or equal" test
        // would let through.
        if (i > 0 && !(xs[i] > xs[i - 1])) {
            error.error("Interpolator coordinates must be strictly increasing.");
            return 2;
        }
        re[i] = component.values[i].real();
        if (!component.real) {
            im[i] = component.values[i].imag();
            // NaN counts as non-zero here, so it is not silently dropped with the imaginary part.
            if (!(im[i] == 0)) imaginary = true;
        }
    }
    FunctionContext context{builder, name,  argument, xs, n, polynomial, interpolator.extrapolation == Interpolator::constant,
                            error};
    output.real = emit_interpolator_function(context, re, "re");
    // Complex data whose imaginary parts are all zero gets no second function, and the empty text
    // marks the signal as real.
    output.imag = imaginary ? emit_interpolator_function(context, im, "im") : std::string();
    // Writing the numbers can record errors too, so 2 is possible here although the functions have
    // already been added.
    return error.has_error() ? 2 : 0;
}

}  // namespace zelk
