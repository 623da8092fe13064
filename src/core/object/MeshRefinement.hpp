#pragma once
#include <cstdint>

namespace zelk {

// Mesh settings derived from a mesh refinement (grid steps per wavelength).

// The largest ratio between neighbouring grid steps: 1.8142857... up to a
// refinement of 6, falling to 1.2 at 27.5 and staying there. NaN stays NaN.
double refinement_scale_from_steps(double refinement);

// Grid steps across a metal layer: 2 near a refinement of 4, growing with
// the square of the distance from it. Saturates below the 64-bit limit; NaN
// gives 0 (no count).
int64_t refinement_layer_steps(double refinement);

}  // namespace zelk
