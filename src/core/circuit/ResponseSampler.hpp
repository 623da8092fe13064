#pragma once
// Samples of a pole-residue model H(s) = D + sum_j M_j / (s - p_j),
// s = -i h f, on the frequency axis: its response and largest singular
// value at a frequency, and the peak of that value at every resonance.
#include <complex>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "circuit/PassivityTest.hpp"

namespace zelk {

class InterruptCheck;

// The frequencies (hertz) at which resonance_peaks samples the resonance of
// every pole p with finite parts: -Im p / h and up to 128 |Re p| / h on either
// side, pole by pole.
void resonance_frequencies(const std::vector<std::complex<double>>& poles, double frequency_scaling,
                           std::vector<double>& frequencies);

class ResponseSampler {
public:
    // Reads `poles` and `matrices` at every call, so both must outlive the
    // sampler; they may change between calls (not their sizes).
    ResponseSampler(const std::vector<std::complex<double>>& poles, const PoleMatrices& matrices,
                    double frequency_scaling);

    // H at the frequency (hertz) into response(); each division scaled, so
    // that |s - p|^2 neither overflows nor underflows. False on a pole whose
    // matrix does not vanish: that term (left out of response()) is
    // infinite.
    bool evaluate(double frequency);
    // Or at any point s of the model's variable.
    bool evaluate_at(std::complex<double> s);
    const Eigen::MatrixXcd& response() const { return response_; }

    // The largest singular value at the frequency; infinite on a pole whose
    // matrix does not vanish, and when it is no number, which counts as a
    // violation wherever it is asked.
    double largest(double frequency);

    // For every pole p with finite parts, where the largest singular value
    // peaks around its resonance: sampled at -Im p / h and up to 128
    // |Re p| / h on either side, and the best sample refined between its
    // neighbours. A sharp resonance peaks there, in a band too narrow for
    // the rounding of the Hamiltonian's eigenvalues. The frequencies (hertz)
    // and values, pole by pole; false when `interrupt` asks to stop.
    bool resonance_peaks(std::vector<double>& frequencies, std::vector<double>& values,
                         InterruptCheck* interrupt = nullptr);

private:
    const std::vector<std::complex<double>>& poles_;
    const PoleMatrices& matrices_;
    double frequency_scaling_;
    Eigen::MatrixXcd response_, gram_;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver_;
};

}  // namespace zelk
