#include "object/Fresnel.hpp"

#include <cmath>
#include <complex>
#include <limits>

namespace zelk {

namespace {

constexpr double pi = 3.141592653589793;

// sin and cos of π x² / 2, with x² split exactly (x² = p + q) and the angle
// reduced modulo whole turns before the multiplication by π.
void sincos_half_pi_square(double x, double& sine, double& cosine) {
    double p = x * x;
    double q = std::fma(x, x, -p);
    // t = x²/2 modulo 2 (half-turns of π); fmod is exact.
    double t = std::fmod(p * 0.5, 2.0) + q * 0.5;
    // Nearest quarter turn k, remainder r in [-1/4, 1/4] (units of π).
    double k = std::nearbyint(t * 2.0);
    double r = t - k * 0.5;
    double sr = std::sin(pi * r), cr = std::cos(pi * r);
    switch (static_cast<long>(k) & 3) {
        case 0: sine = sr; cosine = cr; break;
        case 1: sine = cr; cosine = -sr; break;
        case 2: sine = -sr; cosine = -cr; break;
        default: sine = -cr; cosine = sr; break;
    }
}

}  // namespace

FresnelValues fresnel_integrals(double x) {
    FresnelValues v;
    if (std::isnan(x)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan, nan};
    }
    if (std::isinf(x)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {std::copysign(0.5, x), std::copysign(0.5, x), nan, nan};
    }
    sincos_half_pi_square(x, v.sin_value, v.cos_value);
    const double ax = std::fabs(x);
    if (ax <= 1.6) {
        // With z = (π/2) x² and a_k = x z^k / k!:
        // C = Σ_{k even} (−1)^{k/2} a_k / (2k + 1), S = Σ_{k odd} (−1)^{(k−1)/2} a_k / (2k + 1).
        const double z = 0.5 * pi * ax * ax;
        double term = ax;  // a_0
        double c = 0.0, s = 0.0;
        for (int k = 0; k < 60; ++k) {
            double contribution = term / (2 * k + 1);
            switch (k & 3) {
                case 0: c += contribution; break;
                case 1: s += contribution; break;
                case 2: c -= contribution; break;
                default: s -= contribution; break;
            }
            if (k > 2 && contribution < 1e-18 * ax) break;
            term *= z / (k + 1);
        }
        v.c = std::copysign(c, x);
        v.s = std::copysign(s, x);
        return v;
    }
    // g + i f = x H with H = 1 / (1 − iπx² − 1·2 / (5 − iπx² − 3·4 / (9 − iπx² − …))),
    // the even contraction of the continued fraction of erfc at w = √π (1 − i) x / 2,
    // evaluated by the modified Lentz method.
    using cd = std::complex<double>;
    const double tiny = 1e-300;
    const double pix2 = pi * ax * ax;
    cd b(1.0, -pix2);
    cd c = 1.0 / tiny;
    cd d = 1.0 / b;
    cd h = d;
    for (int n = 1, i = 0; i < 200; ++i, n += 2) {
        double a = -static_cast<double>(n) * (n + 1);
        b += 4.0;
        d = 1.0 / (a * d + b);
        c = b + a / c;
        cd delta = c * d;
        h *= delta;
        if (std::abs(delta - 1.0) < 1e-16) break;
    }
    h *= ax;
    const double g = h.real(), f = h.imag();
    const double c_value = 0.5 + f * v.sin_value - g * v.cos_value;
    const double s_value = 0.5 - f * v.cos_value - g * v.sin_value;
    v.c = std::copysign(c_value, x);
    v.s = std::copysign(s_value, x);
    return v;
}

}  // namespace zelk
