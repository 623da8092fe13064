#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace zelk {

// LU factorisation with partial pivoting of a small dense complex matrix and
// the solves built on it, for loops that factor one such matrix per
// frequency. The systems are small, so the factorisation is written out here
// rather than taken from a blocked routine whose set-up outweighs the work.
// Matrices are column-major, real and imaginary parts in separate arrays so
// that the column updates run on whole vectors of doubles; every buffer is
// sized by resize() and reused, so factor and solve allocate nothing.
class SplitComplexLu {
public:
    using Complex = std::complex<double>;

    explicit SplitComplexLu(size_t n = 0) { resize(n); }

    void resize(size_t n) {
        n_ = n;
        a_re_.assign(n * n, 0.0);
        a_im_.assign(n * n, 0.0);
        pivot_inverse_.assign(n, Complex());
        pivots_.assign(n, 0);
    }

    size_t size() const { return n_; }

    // The n x n matrix to factor; its factors after factor().
    double* re() { return a_re_.data(); }
    double* im() { return a_im_.data(); }

    // P A = L U in place (L unit lower), swapping rows k and pivots_[k] at
    // step k; the pivot of each column is its entry of largest |re| + |im| on
    // or below the diagonal. A zero pivot is kept: its reciprocal is not
    // finite and spreads into any solve. Updates by an exactly zero
    // multiplier are skipped, which leaves the values as they were and makes
    // sparse systems (nodal stamps) much cheaper.
    void factor() {
        const size_t n = n_;
        double *a_re = a_re_.data(), *a_im = a_im_.data();
        for (size_t k = 0; k < n; ++k) {
            double *column_re = a_re + k * n, *column_im = a_im + k * n;
            size_t pivot = k;
            double largest = std::fabs(column_re[k]) + std::fabs(column_im[k]);
            for (size_t i = k + 1; i < n; ++i) {
                const double size = std::fabs(column_re[i]) + std::fabs(column_im[i]);
                if (size > largest) {
                    largest = size;
                    pivot = i;
                }
            }
            pivots_[k] = pivot;
            if (pivot != k) {
                for (size_t j = 0; j < n; ++j) {
                    std::swap(a_re[j * n + k], a_re[j * n + pivot]);
                    std::swap(a_im[j * n + k], a_im[j * n + pivot]);
                }
            }
            const Complex inverse = reciprocal(column_re[k], column_im[k]);
            pivot_inverse_[k] = inverse;
            const size_t below = n - k - 1;
            scale(column_re + k + 1, column_im + k + 1, inverse, below);
            for (size_t j = k + 1; j < n; ++j) {
                const double f_re = a_re[j * n + k], f_im = a_im[j * n + k];
                if (f_re == 0.0 && f_im == 0.0) continue;
                subtract_scaled(a_re + j * n + k + 1, a_im + j * n + k + 1, column_re + k + 1, column_im + k + 1,
                                Complex(f_re, f_im), below);
            }
        }
    }

    // After factor(): whether every pivot magnitude exceeds the largest one
    // times `relative`; false as well when a pivot is not a number.
    bool pivots_above(double relative) const {
        const size_t n = n_;
        double largest = 0.0;
        for (size_t k = 0; k < n; ++k) largest = std::max(largest, std::hypot(a_re_[k * n + k], a_im_[k * n + k]));
        const double bound = largest * relative;
        for (size_t k = 0; k < n; ++k)
            if (!(std::hypot(a_re_[k * n + k], a_im_[k * n + k]) > bound)) return false;
        return true;
    }

    // M A^-1 in place of the n x n matrix M: with A = P^T L U, solve W U = M
    // column by column ascending, then V L = W descending, then undo the row
    // swaps of P as column swaps, last swap first.
    void solve_from_right(double* m_re, double* m_im) const {
        const size_t n = n_;
        const double *a_re = a_re_.data(), *a_im = a_im_.data();
        for (size_t j = 0; j < n; ++j) {
            for (size_t i = 0; i < j; ++i)
                subtract_scaled(m_re + j * n, m_im + j * n, m_re + i * n, m_im + i * n,
                                Complex(a_re[j * n + i], a_im[j * n + i]), n);
            scale(m_re + j * n, m_im + j * n, pivot_inverse_[j], n);
        }
        for (size_t j = n; j-- > 0;)
            for (size_t i = j + 1; i < n; ++i)
                subtract_scaled(m_re + j * n, m_im + j * n, m_re + i * n, m_im + i * n,
                                Complex(a_re[j * n + i], a_im[j * n + i]), n);
        for (size_t k = n; k-- > 0;) {
            if (pivots_[k] == k) continue;
            std::swap_ranges(m_re + k * n, m_re + (k + 1) * n, m_re + pivots_[k] * n);
            std::swap_ranges(m_im + k * n, m_im + (k + 1) * n, m_im + pivots_[k] * n);
        }
    }

    // A^-1 X in place of the n x `columns` matrix X: the row swaps of P, then
    // L and U by substitution, column by column. Zero entries of X (a sparse
    // right-hand side) skip their update.
    void solve(double* x_re, double* x_im, size_t columns) const {
        const size_t n = n_;
        const double *a_re = a_re_.data(), *a_im = a_im_.data();
        for (size_t k = 0; k < n; ++k) {
            if (pivots_[k] == k) continue;
            for (size_t c = 0; c < columns; ++c) {
                std::swap(x_re[c * n + k], x_re[c * n + pivots_[k]]);
                std::swap(x_im[c * n + k], x_im[c * n + pivots_[k]]);
            }
        }
        for (size_t c = 0; c < columns; ++c) {
            double *column_re = x_re + c * n, *column_im = x_im + c * n;
            for (size_t k = 0; k < n; ++k) {
                const double v_re = column_re[k], v_im = column_im[k];
                if (v_re == 0.0 && v_im == 0.0) continue;
                subtract_scaled(column_re + k + 1, column_im + k + 1, a_re + k * n + k + 1, a_im + k * n + k + 1,
                                Complex(v_re, v_im), n - k - 1);
            }
            for (size_t k = n; k-- > 0;) {
                const Complex value = Complex(column_re[k], column_im[k]) * pivot_inverse_[k];
                column_re[k] = value.real();
                column_im[k] = value.imag();
                if (value == Complex()) continue;
                subtract_scaled(column_re, column_im, a_re + k * n, a_im + k * n, value, k);
            }
        }
    }

    // target -= source * factor over `count` entries.
    static void subtract_scaled(double* __restrict target_re, double* __restrict target_im,
                                const double* __restrict source_re, const double* __restrict source_im,
                                Complex factor, size_t count) {
        const double f_re = factor.real(), f_im = factor.imag();
        for (size_t i = 0; i < count; ++i) {
            target_re[i] -= source_re[i] * f_re - source_im[i] * f_im;
            target_im[i] -= source_re[i] * f_im + source_im[i] * f_re;
        }
    }

    static void scale(double* __restrict re, double* __restrict im, Complex factor, size_t count) {
        const double f_re = factor.real(), f_im = factor.imag();
        for (size_t i = 0; i < count; ++i) {
            const double x = re[i], y = im[i];
            re[i] = x * f_re - y * f_im;
            im[i] = x * f_im + y * f_re;
        }
    }

    // 1 / (re + i im) by Smith's scaling, which neither overflows nor
    // underflows in the squared magnitude; 0 gives NaN parts.
    static Complex reciprocal(double re, double im) {
        if (std::fabs(re) >= std::fabs(im)) {
            const double ratio = im / re, denominator = re + im * ratio;
            return {1.0 / denominator, -ratio / denominator};
        }
        const double ratio = re / im, denominator = re * ratio + im;
        return {ratio / denominator, -1.0 / denominator};
    }

private:
    size_t n_ = 0;
    std::vector<double> a_re_, a_im_;
    std::vector<Complex> pivot_inverse_;
    std::vector<size_t> pivots_;
};

}  // namespace zelk
