// Fitting pole-residue matrices to sampled S matrices.
#include "circuit/PoleResidueFit.hpp"

#include <cmath>
#include <string>

#include "circuit/VectorFit.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk {

namespace {

// Checks the input of a pole-residue fit, takes known delays out of the samples and hands them to
// the vector fitting routines. `pole_residue_fit` turns its three run-time flags into one of the
// eight instantiations of `fit`, which does the work. Inside `fit`, `result` is written after the
// last check has passed, so an early return leaves the caller's matrix as it was. `initial_poles`
// is a separate step that a caller can run beforehand to obtain starting poles.
constexpr double pi = 3.141592653589793;

std::string element_text(const SMatrixKey& key) {
    return "S[('" + key.first + "', '" + key.second + "')]";
}

bool finite(const std::complex<double>& value) { return std::isfinite(value.real()) && std::isfinite(value.imag()); }

template <bool Real, bool Feedthrough, bool Stable>
double fit(const SMatrix& data, const ComplexVector& starting_poles, uint64_t max_iterations, double tolerance,
           uint64_t max_stale_iterations, const std::map<SMatrixKey, double>& delays, PoleResidueMatrix& result,
           ErrorHandler& error, InterruptCheck* interrupt) {
    const uint64_t M = data.frequencies.size(), N = starting_poles.size();
    // The first limit is M - 2, and the complex form tightens it further. For M = 10 the real form
    // allows 8 poles, the complex form min(8, 4) = 4 with feedthrough and min(8, 5) = 5 without.
    // The guards on small M keep the unsigned subtraction from wrapping around.
    uint64_t bound = M < 2 ? 0 : M - 2;
    if constexpr (!Real) bound = std::min(bound, Feedthrough ? (M == 0 ? 0 : (M - 1) / 2) : M / 2);
    // With M = 2 the bound is 0, so a fit without poles still passes; one frequency or none is
    // refused whatever N is.
    if (M <= 1 || N > bound) {
        error.error("The number of poles (" + std::to_string(N) + ") must be at most " + std::to_string(bound) +
                    " for " + std::to_string(M) + " frequencies.");
        return -1.0;
    }
    // Non-finite input would come back as a model of NaN passed off as a fit.
    for (double f : data.frequencies) {
        if (!std::isfinite(f)) {
            error.error("Frequencies of a pole-residue fit must be finite.");
            return -1.0;
        }
    }
    for (const auto& p : starting_poles) {
        if (!finite(p)) {
            error.error("Initial poles of a pole-residue fit must be finite.");
            return -1.0;
        }
    }

    std::vector<ComplexVector> samples;
    std::vector<const SMatrixKey*> keys;
    samples.reserve(data.elements.size());
    keys.reserve(data.elements.size());
    for (const auto& [key, values] : data.elements) {
        // This must come before the delay loop below, which indexes the values up to M - 1.
        if (values.size() != M) {
            error.error("Number of values for " + element_text(key) + " (" + std::to_string(values.size()) +
                        ") does not match number of frequencies (" + std::to_string(M) + ").");
            return -1.0;
        }
        for (const auto& v : values) {
            if (!finite(v)) {
                error.error("Values of " + element_text(key) + " must be finite.");
                return -1.0;
            }
        }
        // The samples are copied because the delay is removed in place while `data` stays const.
        ComplexVector& out = samples.emplace_back(values);
        if (auto found = delays.find(key); found != delays.end()) {
            const double d = found->second;
            if (!std::isfinite(d)) {
                error.error("Delay of " + element_text(key) + " must be finite.");
                return -1.0;
            }
            // Multiplies by exp(-i 2 pi f d), the inverse of the factor
            // `PoleResidueMatrix::evaluate` applies. For d = 1e-12 and f = 2.5e11 the phase is
            // -pi/2, so the sample is turned by -i here and by +i on evaluation.
            for (uint64_t k = 0; k < M; ++k)
                out[k] *= std::exp(std::complex<double>(0.0, (((-d) + (-d)) * pi) * data.frequencies[k]));
        }
        // `keys[i]` belongs to `samples[i]`; the pointers refer to keys inside `data`, which has
        // to stay unchanged until the residues are stored.
        keys.push_back(&key);
    }

    VectorFitResult record =
        Real ? vector_fit_real<Feedthrough, Stable>(data.frequencies, samples, starting_poles, max_iterations,
                                                    max_stale_iterations, tolerance, interrupt)
             : vector_fit_complex<Feedthrough, Stable>(data.frequencies, samples, starting_poles, max_iterations,
                                                       max_stale_iterations, tolerance, interrupt);
    if (interrupt && interrupt->report(error, "The pole-residue fit")) return -1.0;
    // A non-finite error from finite data is numerical breakdown (overflow),
    // not a fit.
    if (!(record.rms_error >= 0.0) || std::isinf(record.rms_error)) {
        error.error("Vector fit failed.");
        return -1.0;
    }
    result.delays = delays;
    result.frequency_scaling = record.frequency_scaling;
    result.poles = std::move(record.poles);
    result.residues.clear();
    // Relies on the residues coming back in the order of `samples`, and so of `keys`.
    for (size_t i = 0; i < keys.size(); ++i) result.residues.emplace(*keys[i], std::move(record.residues[i]));
    return record.rms_error;
}

}  // namespace

void initial_poles(bool real, const std::vector<double>& frequencies, uint64_t real_count, ComplexVector& poles,
                   double loss_factor) {
    if (real)
        initial_pole_guess<true>(frequencies, true, real_count, poles, loss_factor);
    else
        initial_pole_guess<false>(frequencies, false, real_count, poles, loss_factor);
}

double pole_residue_fit(bool real, bool feedthrough, bool stable, const SMatrix& data,
                        const ComplexVector& starting_poles, uint64_t max_iterations, double tolerance,
                        uint64_t max_stale_iterations, const std::map<SMatrixKey, double>& delays,
                        PoleResidueMatrix& result, ErrorHandler& error, InterruptCheck* interrupt) {
    // The lambda has no arguments from which the flags could be deduced, hence the explicit
    // `operator()` calls below.
    const auto run = [&]<bool R, bool F, bool S>() {
        return fit<R, F, S>(data, starting_poles, max_iterations, tolerance, max_stale_iterations, delays, result,
                            error, interrupt);
    };
    if (real) {
        if (feedthrough) return stable ? run.template operator()<true, true, true>() : run.template operator()<true, true, false>();
        return stable ? run.template operator()<true, false, true>() : run.template operator()<true, false, false>();
    }
    if (feedthrough) return stable ? run.template operator()<false, true, true>() : run.template operator()<false, true, false>();
    return stable ? run.template operator()<false, false, true>() : run.template operator()<false, false, false>();
}

}  // namespace zelk
