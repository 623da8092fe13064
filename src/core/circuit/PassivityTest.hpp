#pragma once
#include <complex>
#include <cstdint>
#include <vector>

namespace zelk {

class InterruptCheck;

// The matrices of a pole-residue model H(s) = D + sum_j M_j / (s - p_j),
// s = -i h f: N + 1 dense complex rows x columns matrices, column-major, one
// after another, M_0 .. M_(N-1) then the constant term D.
struct PoleMatrices {
    uint64_t rows = 0;
    uint64_t columns = 0;
    std::vector<std::complex<double>> values;

    uint64_t count() const { return rows * columns == 0 ? 0 : values.size() / (rows * columns); }
    std::complex<double>* matrix(uint64_t j) { return values.data() + j * rows * columns; }
    const std::complex<double>* matrix(uint64_t j) const { return values.data() + j * rows * columns; }
    // Entry (r, c) of matrix j.
    std::complex<double>& at(uint64_t j, uint64_t r, uint64_t c) { return values[(j * columns + c) * rows + r]; }
    std::complex<double> at(uint64_t j, uint64_t r, uint64_t c) const { return values[(j * columns + c) * rows + r]; }
};

// The matrices of a residue grid: cell r * columns + c holds the N + 1 values
// (residues in pole order, then the constant term) of the element with input
// index c and output index r. Every cell must hold N + 1 values.
PoleMatrices pole_matrices(uint64_t pole_count, const std::vector<std::vector<std::complex<double>>>& grid,
                           uint64_t columns, uint64_t rows);

// True when no singular value of the model reaches 1 at any real frequency;
// decided from the Hamiltonian of its realisation, once the peaks of its
// resonances (ResponseSampler::resonance_peaks) stay below 1. A model with a
// value that is not finite, or whose eigenvalues do not converge, is not
// passive. False as well when `interrupt` asks to stop (it is asked between
// samples and between steps of the eigenvalue solve).
bool check_passivity(const std::vector<std::complex<double>>& poles,
                     const std::vector<std::vector<std::complex<double>>>& grid, uint64_t columns, uint64_t rows,
                     double frequency_scaling, InterruptCheck* interrupt = nullptr);

// The 2 N columns eigenvalues of the model's Hamiltonian, by decreasing
// imaginary part, then decreasing real part. False, with the list cleared,
// when the constant term has a singular value of exactly 1 (the Hamiltonian
// does not exist; such a model is not passive), the eigenvalues do not
// converge or `interrupt` asks to stop.
bool hamiltonian_eigenvalues(const std::vector<std::complex<double>>& poles, const PoleMatrices& matrices,
                             std::vector<std::complex<double>>& eigenvalues, InterruptCheck* interrupt = nullptr);

// Counts singular values of at least 1 at the constant term and at the middle
// of every band between consecutive eigenvalues. `crossings` receives the
// frequencies (hertz) where the count changes, `counts` the count of every
// band between them, both ends included. Returns the sum of `counts`: 0
// exactly when the model is passive.
uint64_t passivity_bands(const std::vector<std::complex<double>>& poles, const PoleMatrices& matrices,
                         const std::vector<std::complex<double>>& eigenvalues, std::vector<double>& crossings,
                         std::vector<uint64_t>& counts, double frequency_scaling);

}  // namespace zelk
