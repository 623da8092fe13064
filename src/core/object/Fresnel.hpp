#pragma once

namespace zelk {

// Normalised Fresnel integrals C(x) = ∫₀ˣ cos(π t²/2) dt and
// S(x) = ∫₀ˣ sin(π t²/2) dt, with the sine and cosine of π x²/2.
struct FresnelValues {
    double c = 0.0;
    double s = 0.0;
    double sin_value = 0.0;  // sin(π x² / 2)
    double cos_value = 1.0;  // cos(π x² / 2)
};

// |x| <= 1.6: the power series in x⁴ (C = x (1 − 0.24674011 x⁴ + …),
// S = x³ (0.5235987756 − …)); otherwise C = 0.5 + f sin − g cos and
// S = 0.5 − f cos − g sin with the auxiliary functions f and g from the
// continued fraction of the complementary error function (the asymptotic form
// with its corrections in 1/x² summed to convergence). Odd in x. The angle
// π x²/2 is reduced exactly, so the sine and cosine stay accurate for large x.
// Accuracy about 1e-15 absolute. Cannot fail: NaN gives NaN; ±∞ gives C and S
// of ±0.5 with NaN sine and cosine.
FresnelValues fresnel_integrals(double x);

}  // namespace zelk
