#pragma once
#include <complex>
#include <cstdint>
#include <map>
#include <vector>

#include "circuit/PoleResidueMatrix.hpp"
#include "circuit/SMatrix.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class InterruptCheck;

// Starting poles (rad/s) for a fit of `real` form over the data frequencies:
// conjugate pairs on a logarithmic grid of the magnitudes, or single poles on
// a linear grid of the signed frequencies. `poles` is sized to the count.
void initial_poles(bool real, const std::vector<double>& frequencies, uint64_t real_count, ComplexVector& poles,
                   double loss_factor);

// Fits every element of `data` (delays in `delays` removed first) from the
// starting poles and stores poles, residues, scaling and a copy of `delays`
// into `result`, which is left untouched on failure. Returns the RMS error,
// or -1 after recording the reason in `error`. `interrupt` is asked between
// pieces of a few milliseconds of work: once the caller asks to stop, the fit
// ends as InterruptCheck::report records it.
double pole_residue_fit(bool real, bool feedthrough, bool stable, const SMatrix& data,
                        const ComplexVector& starting_poles, uint64_t max_iterations, double tolerance,
                        uint64_t max_stale_iterations, const std::map<SMatrixKey, double>& delays,
                        PoleResidueMatrix& result, ErrorHandler& error, InterruptCheck* interrupt = nullptr);

}  // namespace zelk
