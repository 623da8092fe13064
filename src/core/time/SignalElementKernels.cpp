// Signal-processing element kernels: "differential", "integral",
// "expression" and "filter".
#include <algorithm>

#include "object/Expression.hpp"
#include "time/ElementKernelSupport.hpp"
#include "time/TimeDomainModel.hpp"

namespace zelk::element {

namespace {

// Scales the difference between x and an older sample. With s[1] above 1 the difference spans two
// updates, s[3] holding the sample in between: inputs 1, 4, 9 end with (9 - 1) * s[0], otherwise
// with (9 - 4) * s[0].
int64_t differential(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex*) {
    const double x = in[0].real();
    out[0] = 0.0;
    out[1] = (x - s[2]) * s[0];
    if (update) {
        if (s[1] > 1) {
            s[2] = s[3];
            s[3] = x;
        } else {
            s[2] = x;
        }
    }
    return 0;
}

std::string differential_layout(const NativeStepLayout& layout) {
    std::string problem = key_count_problem("differential", layout.keys, 2);
    return problem.empty() ? length_problem("differential", layout, 4, 0) : problem;
}

// Adds s[0] * x to the stored y. The reset input is compared with its value at the last update, so
// changes count, not levels: mode 0 reacts to a fall, 1 to a rise and other modes to both, when
// the change exceeds s[4].
int64_t integral(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex*) {
    const bool reset_port = flag(s[6]);
    const double x = in[0].real();
    double y = s[0] * x + s[7];
    if (reset_port) {
        const double d = in[2].real() - s[8];
        const double mode = std::trunc(s[5]);
        bool reset;
        if (mode == 0)
            reset = -d > s[4];
        else if (mode == 1)
            reset = d > s[4];
        else
            reset = d > s[4] || -d > s[4];
        if (reset) y = s[1];
    }
    y = y >= s[2] ? y : s[2];  // a not-a-number y becomes the lower limit
    y = std::min(y, s[3]);
    out[0] = 0.0;
    out[1] = y;
    if (reset_port) out[2] = 0.0;
    if (update) {
        // Storing the limited value prevents wind-up: at an upper limit of 10, 9.5 + 2 is kept as
        // 10, and a following -1 gives 9 at once.
        s[7] = y;
        s[8] = reset_port ? in[2].real() : 0.0;
    }
    return 0;
}

std::string integral_layout(const NativeStepLayout& layout) {
    std::string problem = length_problem("integral", layout, 9, 0);
    if (!problem.empty()) return problem;
    return key_count_problem("integral", layout.keys, flag(layout.state[6]) ? 3 : 2);
}

// The Expression lists its m parameters first and the results after them, and s is scratch for the
// parameter values. The kernel keeps no state of its own between steps, so update is not looked
// at.
int64_t expression(const Complex* in, Complex* out, int64_t, bool, bool, void* context, double* s, Complex*) {
    auto* table = static_cast<Expression*>(context);
    const size_t m = static_cast<size_t>(table->parameter_count);
    for (size_t i = 0; i < m; ++i) s[i] = in[i].real();
    if (!table->evaluate_values(s, m)) return 1;
    const size_t outputs = table->entries.size() - m;
    for (size_t j = 0; j < outputs; ++j) out[j] = table->entries[m + j].value;
    // Three parameters and five entries give two results, so out[2] is filled with 0.
    for (size_t j = outputs; j < m; ++j) out[j] = 0.0;
    return 0;
}

size_t expression_keys(const Expression& table) {
    const size_t m = static_cast<size_t>(table.parameter_count);
    return std::max(m, table.entries.size() - m);
}

std::string expression_layout(const NativeStepLayout& layout) {
    if (layout.context_kind != NativeContextKind::expression) return context_problem("expression", "an Expression");
    const auto& table = *static_cast<const Expression*>(layout.context);
    // Without this check entries.size() - m would wrap around, being unsigned.
    if (table.entries.size() < table.parameter_count) return context_problem("expression", "a complete Expression");
    std::string problem = key_count_problem("expression", layout.keys, expression_keys(table));
    return problem.empty() ? length_problem("expression", layout, static_cast<size_t>(table.parameter_count), 0)
                           : problem;
}

int64_t filter(const Complex* in, Complex* out, int64_t time_index, bool update, bool shutdown, void* context,
               double* s, Complex* c) {
    const int64_t mode = rounded(s[0]);
    if (mode == 0) {
        const size_t n = static_cast<size_t>(rounded(s[5]));
        // With one row the cutoff is fixed, stored just after its abscissa.
        double cutoff = s[10 + n];
        if (n > 1) cutoff = table_value(s + 10, n, flag(s[6]), s[2] * in[2].real());
        // The share of the old output kept per step. The cap at 1 makes a negative cutoff act like
        // 0, which holds the output still instead of letting it grow.
        const double a = std::min(1.0, std::exp(-2.0 * M_PI * cutoff * s[3]));
        const double y = (1.0 - a) * in[0].real() + a * s[4];
        out[0] = 0.0;
        out[1] = s[1] * y;
        out[2] = 0.0;
        if (update) s[4] = y;
        return 0;
    }
    if (mode == 1) {
        const size_t nb = static_cast<size_t>(rounded(s[7]));
        const size_t na = static_cast<size_t>(rounded(s[8]));
        const double* b = s + 10;
        const double* a = s + 10 + nb;  // a[0] is the first feedback coefficient
        double* xh = s + 10 + nb + na;
        double* yh = xh + (nb > 0 ? nb - 1 : 0);
        const double x = in[0].real();
        // Direct-form recursive filter: b weights x and its nb - 1 predecessors, a the last na
        // outputs, with an implied leading 1. The gain s[1] stays out of the stored history.
        double y = b[0] * x;
        for (size_t j = 1; j < nb; ++j) y += b[j] * xh[j - 1];
        for (size_t k = 0; k < na; ++k) y -= a[k] * yh[k];
        out[0] = 0.0;
        out[1] = s[1] * y;
        if (update) {
            // Shifts from the oldest end, so no sample is overwritten before it has moved.
            for (size_t j = nb > 1 ? nb - 2 : 0; j > 0; --j) xh[j] = xh[j - 1];
            if (nb > 1) xh[0] = x;
            for (size_t k = na > 0 ? na - 1 : 0; k > 0; --k) yh[k] = yh[k - 1];
            if (na > 0) yh[0] = y;
        }
        return 0;
    }
    const size_t n = static_cast<size_t>(rounded(s[9]));
    // The model may order its keys differently: the first n entries from s[10] pick the input for
    // each model key, the next n pick the model result for each output. The first half of c
    // carries inputs, the second results.
    for (size_t j = 0; j < n; ++j) c[j] = in[rounded(s[10 + j])];
    const int64_t result =
        TimeDomainModel::native_step(c, c + n, time_index, update, shutdown, context, nullptr, nullptr);
    if (result != 0) return result;
    for (size_t j = 0; j < n; ++j) out[j] = c[n + rounded(s[10 + n + j])];
    out[1] *= s[1];
    return 0;
}

std::string filter_layout(const NativeStepLayout& layout) {
    const char* name = "filter";
    std::string problem = length_problem(name, layout, 10, 0);
    if (!problem.empty()) return problem;
    const double* s = layout.state;
    // No mode matches -1, so a state[0] that is not finite ends in the rejection below.
    const int64_t mode = std::isfinite(s[0]) ? rounded(s[0]) : -1;
    size_t n = 0;
    if (mode == 0) {
        if (!read_count(s[5], 1, n)) return count_problem(name, 5, 1);
        problem = key_count_problem(name, layout.keys, 3);
        return problem.empty() ? length_problem(name, layout, 10 + 2 * n, 0) : problem;
    }
    if (mode == 1) {
        size_t nb = 0, na = 0;
        if (!read_count(s[7], 1, nb)) return count_problem(name, 7, 1);
        if (!read_count(s[8], 0, na)) return count_problem(name, 8, 0);
        problem = key_count_problem(name, layout.keys, 2);
        // Three b and two a coefficients take 10 + 3 + 2 + 2 + 2 = 19 values, the last four being
        // history.
        return problem.empty() ? length_problem(name, layout, 10 + nb + na + nb - 1 + na, 0) : problem;
    }
    if (mode != 2) return "Native step 'filter' needs state[0] to be a mode of 0, 1 or 2.";
    if (layout.context_kind != NativeContextKind::time_domain_model)
        return context_problem(name, "a TimeDomainModel");
    // At least two keys, because the kernel scales out[1].
    if (!read_count(s[9], 2, n)) return count_problem(name, 9, 2);
    problem = key_count_problem(name, layout.keys, n);
    if (problem.empty()) problem = length_problem(name, layout, 10 + 2 * n, 2 * n);
    if (!problem.empty()) return problem;
    if (static_cast<const TimeDomainModel*>(layout.context)->keys().size() != n)
        return "Native step 'filter' needs a TimeDomainModel of " + std::to_string(n) + " keys.";
    // Covers both maps, as the kernel indexes with them unchecked.
    for (size_t j = 0; j < 2 * n; ++j) {
        size_t index = 0;
        if (!read_count(s[10 + j], 0, index) || index >= n)
            return "Native step 'filter' needs state[" + std::to_string(10 + j) + "] to be a key index below " +
                   std::to_string(n) + ".";
    }
    return {};
}

const NativeStepKernelRegistrar rows[] = {
    NativeStepKernelRegistrar({"differential", differential, differential_layout, 0}),
    NativeStepKernelRegistrar({"integral", integral, integral_layout, 1}),
    NativeStepKernelRegistrar({"expression", expression, expression_layout, 2}),
    NativeStepKernelRegistrar({"filter", filter, filter_layout, 13}),
};

}  // namespace

}  // namespace zelk::element
