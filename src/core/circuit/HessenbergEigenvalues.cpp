#include "circuit/HessenbergEigenvalues.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Householder>

#include "object/WorkMeter.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;
using Index = Eigen::Index;

constexpr double ulp = std::numeric_limits<double>::epsilon();
constexpr double safe_minimum = std::numeric_limits<double>::min();
constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();

double magnitude(double v) { return std::fabs(v); }
// The cheap modulus |Re| + |Im| of the deflation and shift tests.
double magnitude(Complex v) { return std::fabs(v.real()) + std::fabs(v.imag()); }

// Diagonal similarity by powers of two (exact) until every row and column
// have comparable norms: the rounding of the reduction and the iteration is
// relative to the norm of the matrix, which a few large rows (a model whose
// terms cancel) would otherwise dominate. Norms include the diagonal, which
// the scaling keeps, so that a large diagonal does not invite scalings that
// only hurt.
template <typename Matrix>
bool balance(Matrix& a, WorkMeter& meter) {
    const Index n = a.rows();
    const double low = safe_minimum / ulp * 2, high = 1 / low;
    for (int sweep = 0; sweep < 200; ++sweep) {
        bool changed = false;
        for (Index i = 0; i < n; ++i) {
            double c = a.col(i).stableNorm(), r = a.row(i).stableNorm();
            if (c == 0 || r == 0 || !std::isfinite(c) || !std::isfinite(r)) continue;
            const double sum = c + r;
            double f = 1;
            while (c < r / 2 && std::max(f, c) < high && r > low) {
                f *= 2;
                c *= 2;
                r /= 2;
            }
            while (c / 2 >= r && r < high && std::min(f, c) > low) {
                f /= 2;
                c /= 2;
                r *= 2;
            }
            if (c + r >= 0.95 * sum) continue;
            a.col(i) *= f;
            a.row(i) /= f;
            changed = true;
        }
        if (!meter.add(uint64_t(n) * uint64_t(n))) return false;
        if (!changed) break;
    }
    return true;
}

// Householder reduction to upper Hessenberg form, the entries below the
// subdiagonal cleared. Blocked: the reflectors of a panel of columns are
// found one column at a time, each after the panel's earlier reflectors are
// applied to its column alone, and the rest of the matrix is updated once
// per panel by matrix products. Q = I - V T V^H (T upper triangular) is the
// product of a panel's reflectors and Y = A V T the product the right-hand
// update needs, so that the update is A <- (I - V T^H V^H) (A - Y V^H); one
// pass over the matrix per column (for A v) instead of three.
template <typename Matrix>
bool reduce_to_hessenberg(Matrix& a, WorkMeter& meter) {
    using Scalar = typename Matrix::Scalar;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const Index n = a.rows();
    constexpr Index panel = 32;
    Matrix V(n, panel), T(panel, panel), Y(n, panel), work;
    Vector column(n), product(panel);
    for (Index k = 0; k + 2 < n; k += panel) {
        const Index width = std::min(panel, n - 2 - k);
        V.setZero();
        T.setZero();
        for (Index i = 0; i < width; ++i) {
            const Index c = k + i;
            if (i > 0) {
                // Column c of (I - V T^H V^H) (A - Y V^H), earlier reflectors only.
                a.col(c).noalias() -= Y.leftCols(i) * V.row(c).head(i).adjoint();
                const auto v = V.block(k + 1, 0, n - k - 1, i);
                product.head(i).noalias() = v.adjoint() * a.col(c).tail(n - k - 1);
                product.head(i) = T.topLeftCorner(i, i).adjoint().template triangularView<Eigen::Lower>() *
                                  product.head(i);
                a.col(c).tail(n - k - 1).noalias() -= v * product.head(i);
            }
            // The reflector that clears the column below its subdiagonal.
            const Index rest = n - c - 1;
            Scalar tau;
            double beta;
            a.col(c).tail(rest).makeHouseholderInPlace(tau, beta);
            V(c + 1, i) = Scalar(1);
            V.col(i).segment(c + 2, rest - 1) = a.col(c).tail(rest - 1);
            a(c + 1, c) = beta;
            a.col(c).tail(rest - 1).setZero();
            // The reflector I - tau v v^H clears the column from the left, so
            // Q gathers I - t v v^H with t = conj(tau). Y(:, i) = t (A v - Y V^H v),
            // T(:, i) = -t T V^H v, with A the matrix at the start of the
            // panel, which v (zero above row c + 1) reads only where it has
            // not changed.
            const Scalar t = Eigen::numext::conj(tau);
            const auto v = V.col(i).tail(rest);
            column.noalias() = a.rightCols(rest) * v;
            if (i > 0) {
                product.head(i).noalias() = V.block(c + 1, 0, rest, i).adjoint() * v;
                column.noalias() -= Y.leftCols(i) * product.head(i);
                T.col(i).head(i).noalias() =
                    T.topLeftCorner(i, i).template triangularView<Eigen::Upper>() * product.head(i);
                T.col(i).head(i) *= -t;
            }
            T(i, i) = t;
            Y.col(i) = t * column;
            if (!meter.add(uint64_t(n) * uint64_t(rest))) return false;
        }
        // The rest of the matrix: A <- A - Y V^H on the columns after the
        // panel, then the reflectors from the left on its rows below k.
        const Index after = n - k - width;
        if (after > 0) {
            a.rightCols(after).noalias() -= Y.leftCols(width) * V.bottomRows(after).leftCols(width).adjoint();
            const auto v = V.block(k + 1, 0, n - k - 1, width);
            auto rows = a.block(k + 1, k + width, n - k - 1, after);
            work.noalias() = v.adjoint() * rows;
            work = T.topLeftCorner(width, width).adjoint().template triangularView<Eigen::Lower>() * work;
            rows.noalias() -= v * work;
            if (!meter.add(uint64_t(n) * uint64_t(after) * uint64_t(width))) return false;
        }
    }
    return true;
}

// Whether the subdiagonal entry (k, k - 1) of the Hessenberg matrix h can be
// taken as 0: negligible beside its diagonal neighbours, by the conservative
// test of Ahues and Tisseur that keeps small eigenvalues accurate.
template <typename Matrix>
bool negligible_subdiagonal(const Matrix& h, Index k, Index first, double small) {
    const double sub = magnitude(h(k, k - 1));
    if (sub <= small) return true;
    double test = magnitude(h(k - 1, k - 1)) + magnitude(h(k, k));
    if (test == 0) {
        if (k - 2 >= first) test += magnitude(h(k - 1, k - 2));
        if (k + 1 < h.rows()) test += magnitude(h(k + 1, k));
    }
    if (!(sub <= ulp * test)) return false;
    const double super = magnitude(h(k - 1, k));
    const double ab = std::max(sub, super), ba = std::min(sub, super);
    const double diagonal = magnitude(h(k, k)), difference = magnitude(h(k - 1, k - 1) - h(k, k));
    const double aa = std::max(diagonal, difference), bb = std::min(diagonal, difference);
    const double s = aa + ab;
    return ba * (ab / s) <= std::max(small, ulp * (bb * (aa / s)));
}

// The start of the unreduced block that ends at row `last`: the row after
// the last negligible subdiagonal entry (set to 0), or `first`.
template <typename Matrix>
Index block_start(Matrix& h, Index first, Index last, double small) {
    for (Index k = last; k > first; --k)
        if (negligible_subdiagonal(h, k, first, small)) {
            h(k, k - 1) = 0;
            return k;
        }
    return first;
}

// Complex Givens rotation G = [c s; -conj(s) c], c real, with G [x; y] = [r; 0].
void rotation(Complex x, Complex y, double& c, Complex& s, Complex& r) {
    if (y == Complex(0)) {
        c = 1;
        s = 0;
        r = x;
        return;
    }
    const double ax = std::abs(x), ay = std::abs(y);
    if (ax == 0) {
        c = 0;
        s = std::conj(y) / ay;
        r = ay;
        return;
    }
    const double norm = std::hypot(ax, ay);
    const Complex phase = x / ax;
    c = ax / norm;
    s = phase * std::conj(y) / norm;
    r = phase * norm;
}

// Single-shift QR iteration of a complex Hessenberg matrix, applied to the
// unreduced block only.
EigenvalueOutcome complex_iteration(Eigen::MatrixXcd& h, std::vector<Complex>& values, WorkMeter& meter) {
    const Index n = h.rows();
    const double small = safe_minimum * (double(n) / ulp);
    const Index limit = 30 * std::max<Index>(10, n);
    values.assign(size_t(n), Complex(0));
    Index last = n - 1;
    while (last >= 0) {
        Index start = last;
        for (Index its = 0;; ++its) {
            start = block_start(h, 0, last, small);
            if (start == last) break;
            if (its == limit) return EigenvalueOutcome::not_converged;
            Complex shift;
            if (its > 0 && its % 20 == 0) {
                shift = h(last, last) + 0.75 * magnitude(h(last, last - 1));
            } else if (its > 0 && its % 10 == 0) {
                shift = h(start, start) + 0.75 * magnitude(h(start + 1, start));
            } else {
                // Wilkinson's shift: the eigenvalue of the trailing 2 x 2 block
                // nearer to its last diagonal entry.
                shift = h(last, last);
                const Complex u = std::sqrt(h(last - 1, last)) * std::sqrt(h(last, last - 1));
                double s = magnitude(u);
                if (s != 0) {
                    const Complex x = 0.5 * (h(last - 1, last - 1) - shift);
                    const double sx = magnitude(x);
                    s = std::max(s, sx);
                    Complex y = s * std::sqrt((x / s) * (x / s) + (u / s) * (u / s));
                    if (sx > 0 && ((x / sx).real() * y.real() + (x / sx).imag() * y.imag()) < 0) y = -y;
                    shift -= u * (u / (x + y));
                }
            }
            Complex x = h(start, start) - shift, y = h(start + 1, start);
            for (Index k = start; k < last; ++k) {
                if (k > start) {
                    x = h(k, k - 1);
                    y = h(k + 1, k - 1);
                }
                double c;
                Complex s, r;
                rotation(x, y, c, s, r);
                if (k > start) {
                    h(k, k - 1) = r;
                    h(k + 1, k - 1) = 0;
                }
                // In real arithmetic: the library's complex product checks
                // for infinite parts on every call.
                const double sr = s.real(), si = s.imag();
                for (Index j = k; j <= last; ++j) {
                    double* pair = reinterpret_cast<double*>(&h(k, j));
                    const double ar = pair[0], ai = pair[1], br = pair[2], bi = pair[3];
                    pair[0] = c * ar + sr * br - si * bi;
                    pair[1] = c * ai + sr * bi + si * br;
                    pair[2] = c * br - sr * ar - si * ai;
                    pair[3] = c * bi - sr * ai + si * ar;
                }
                const Index bottom = std::min(k + 2, last);
                double* left = reinterpret_cast<double*>(&h(0, k));
                double* right = reinterpret_cast<double*>(&h(0, k + 1));
                for (Index i = 2 * start; i <= 2 * bottom; i += 2) {
                    const double ar = left[i], ai = left[i + 1], br = right[i], bi = right[i + 1];
                    left[i] = c * ar + sr * br + si * bi;
                    left[i + 1] = c * ai + sr * bi - si * br;
                    right[i] = c * br - sr * ar + si * ai;
                    right[i + 1] = c * bi - sr * ai - si * ar;
                }
            }
            const uint64_t size = uint64_t(last - start + 1);
            if (!meter.add(size * size)) return EigenvalueOutcome::interrupted;
        }
        values[size_t(last)] = h(last, last);
        --last;
    }
    return EigenvalueOutcome::converged;
}

// The eigenvalues of the real 2 x 2 matrix [a b; c d]: a complex pair exactly
// conjugate, or two real values computed without cancellation.
void pair_eigenvalues(double a, double b, double c, double d, Complex& first, Complex& second) {
    const double p = 0.5 * (a - d);
    const double bc_max = std::max(std::fabs(b), std::fabs(c));
    const double bc_min = std::min(std::fabs(b), std::fabs(c)) * std::copysign(1.0, b) * std::copysign(1.0, c);
    const double scale = std::max(std::fabs(p), bc_max);
    if (scale == 0) {
        first = second = d;
        return;
    }
    const double z = p / scale * p + bc_max / scale * bc_min;
    if (z >= 0) {
        const double root = p + std::copysign(std::sqrt(scale) * std::sqrt(z), p);
        first = d + root;
        second = root != 0 ? d - bc_max / root * bc_min : d;
        return;
    }
    const double imaginary = std::sqrt(scale) * std::sqrt(-z);
    first = Complex(d + p, imaginary);
    second = Complex(d + p, -imaginary);
}

// The Householder reflector I - tau [1; v] [1; v]^T that maps [alpha; x] (x
// of one or two entries) to [beta; 0]; v overwrites x and beta alpha.
double reflector(double& alpha, double* x, int count) {
    double norm = 0;
    for (int i = 0; i < count; ++i) norm = std::hypot(norm, x[i]);
    if (norm == 0) return 0;
    const double beta = -std::copysign(std::hypot(alpha, norm), alpha);
    const double tau = (beta - alpha) / beta;
    const double factor = 1 / (alpha - beta);
    for (int i = 0; i < count; ++i) x[i] *= factor;
    alpha = beta;
    return tau;
}

// Francis double-shift QR iteration of a real Hessenberg matrix, applied to
// the unreduced block only; 2 x 2 blocks that deflate give their pair.
EigenvalueOutcome real_iteration(Eigen::MatrixXd& h, std::vector<Complex>& values, WorkMeter& meter) {
    const Index n = h.rows();
    const double small = safe_minimum * (double(n) / ulp);
    const Index limit = 30 * std::max<Index>(10, n);
    values.assign(size_t(n), Complex(0));
    Index last = n - 1;
    while (last >= 0) {
        Index start = last;
        for (Index its = 0;; ++its) {
            start = block_start(h, 0, last, small);
            if (start >= last - 1) break;
            if (its == limit) return EigenvalueOutcome::not_converged;

            // The two shifts: the eigenvalues of the trailing 2 x 2 block (the
            // nearer real one twice when both are real), or exceptional ones
            // when the iteration stalls.
            double h11, h12, h21, h22;
            if (its > 0 && its % 20 == 0) {
                const double s = std::fabs(h(last, last - 1)) + std::fabs(h(last - 1, last - 2));
                h11 = 0.75 * s + h(last, last);
                h12 = -0.4375 * s;
                h21 = s;
                h22 = h11;
            } else if (its > 0 && its % 10 == 0) {
                const double s = std::fabs(h(start + 1, start)) + std::fabs(h(start + 2, start + 1));
                h11 = 0.75 * s + h(start, start);
                h12 = -0.4375 * s;
                h21 = s;
                h22 = h11;
            } else {
                h11 = h(last - 1, last - 1);
                h21 = h(last, last - 1);
                h12 = h(last - 1, last);
                h22 = h(last, last);
            }
            double re1 = 0, im1 = 0, re2 = 0, im2 = 0;
            const double s = std::fabs(h11) + std::fabs(h12) + std::fabs(h21) + std::fabs(h22);
            if (s != 0) {
                h11 /= s;
                h21 /= s;
                h12 /= s;
                h22 /= s;
                const double trace = (h11 + h22) / 2;
                const double det = (h11 - trace) * (h22 - trace) - h12 * h21;
                const double root = std::sqrt(std::fabs(det));
                if (det >= 0) {
                    re1 = re2 = trace * s;
                    im1 = root * s;
                    im2 = -im1;
                } else {
                    re1 = trace + root;
                    re2 = trace - root;
                    re1 = re2 = (std::fabs(re1 - h22) <= std::fabs(re2 - h22) ? re1 : re2) * s;
                }
            }

            // The first column of (H - s1)(H - s2), from the lowest row where
            // two consecutive small subdiagonal entries let the sweep start.
            double v[3];
            Index m = last - 2;
            for (;; --m) {
                double sub = h(m + 1, m);
                const double scale = std::fabs(h(m, m) - re2) + std::fabs(im2) + std::fabs(sub);
                sub /= scale;
                v[0] = sub * h(m, m + 1) + (h(m, m) - re1) * ((h(m, m) - re2) / scale) - im1 * (im2 / scale);
                v[1] = sub * (h(m, m) + h(m + 1, m + 1) - re1 - re2);
                v[2] = sub * h(m + 2, m + 1);
                const double total = std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2]);
                v[0] /= total;
                v[1] /= total;
                v[2] /= total;
                if (m == start) break;
                const double above = std::fabs(h(m, m - 1)) * (std::fabs(v[1]) + std::fabs(v[2]));
                const double beside =
                    std::fabs(v[0]) * (std::fabs(h(m - 1, m - 1)) + std::fabs(h(m, m)) + std::fabs(h(m + 1, m + 1)));
                if (above <= ulp * beside) break;
            }

            for (Index k = m; k < last; ++k) {
                const int count = int(std::min<Index>(3, last - k + 1));
                if (k > m)
                    for (int i = 0; i < count; ++i) v[i] = h(k + i, k - 1);
                const double t1 = reflector(v[0], v + 1, count - 1);
                if (k > m) {
                    h(k, k - 1) = v[0];
                    h(k + 1, k - 1) = 0;
                    if (k < last - 1) h(k + 2, k - 1) = 0;
                } else if (m > start) {
                    // Rather than negating it: stays right when v[1] and v[2] underflow.
                    h(k, k - 1) *= 1 - t1;
                }
                const double v2 = v[1], t2 = t1 * v2;
                if (count == 3) {
                    const double v3 = v[2], t3 = t1 * v3;
                    for (Index j = k; j <= last; ++j) {
                        const double sum = h(k, j) + v2 * h(k + 1, j) + v3 * h(k + 2, j);
                        h(k, j) -= sum * t1;
                        h(k + 1, j) -= sum * t2;
                        h(k + 2, j) -= sum * t3;
                    }
                    double* c0 = &h(0, k);
                    double* c1 = &h(0, k + 1);
                    double* c2 = &h(0, k + 2);
                    const Index bottom = std::min(k + 3, last);
                    for (Index i = start; i <= bottom; ++i) {
                        const double sum = c0[i] + v2 * c1[i] + v3 * c2[i];
                        c0[i] -= sum * t1;
                        c1[i] -= sum * t2;
                        c2[i] -= sum * t3;
                    }
                } else {
                    for (Index j = k; j <= last; ++j) {
                        const double sum = h(k, j) + v2 * h(k + 1, j);
                        h(k, j) -= sum * t1;
                        h(k + 1, j) -= sum * t2;
                    }
                    double* c0 = &h(0, k);
                    double* c1 = &h(0, k + 1);
                    for (Index i = start; i <= last; ++i) {
                        const double sum = c0[i] + v2 * c1[i];
                        c0[i] -= sum * t1;
                        c1[i] -= sum * t2;
                    }
                }
            }
            const uint64_t size = uint64_t(last - start + 1);
            if (!meter.add(size * size)) return EigenvalueOutcome::interrupted;
        }
        if (start == last) {
            values[size_t(last)] = h(last, last);
            --last;
        } else {
            pair_eigenvalues(h(last - 1, last - 1), h(last - 1, last), h(last, last - 1), h(last, last),
                             values[size_t(last - 1)], values[size_t(last)]);
            last -= 2;
        }
    }
    return EigenvalueOutcome::converged;
}

double largest_entry(const Eigen::MatrixXd& a) { return a.cwiseAbs().maxCoeff(); }
double largest_entry(const Eigen::MatrixXcd& a) {
    return std::max(a.real().cwiseAbs().maxCoeff(), a.imag().cwiseAbs().maxCoeff());
}

template <typename Matrix>
EigenvalueOutcome solve(Matrix& matrix, std::vector<Complex>& values, InterruptCheck* interrupt,
                        EigenvalueOutcome (*iterate)(Matrix&, std::vector<Complex>&, WorkMeter&)) {
    values.clear();
    if (!matrix.allFinite()) return EigenvalueOutcome::not_converged;
    // Squared norms of reflectors and of the balancing underflow below
    // entries of about 1e-154 and overflow above 1e154: a matrix far from 1
    // is scaled by a power of two (exactly) and its eigenvalues scaled back.
    int exponent = 0;
    if (matrix.size() > 0) {
        const double largest = largest_entry(matrix);
        if (largest > 0 && (largest < 1e-100 || largest > 1e100)) {
            exponent = std::ilogb(largest);
            // In two factors: 2^-exponent alone overflows for subnormal entries.
            matrix *= std::ldexp(1.0, -exponent / 2);
            matrix *= std::ldexp(1.0, exponent / 2 - exponent);
        }
    }
    WorkMeter meter(unlimited, interrupt);
    if (!balance(matrix, meter) || !reduce_to_hessenberg(matrix, meter)) return EigenvalueOutcome::interrupted;
    const EigenvalueOutcome outcome = iterate(matrix, values, meter);
    if (outcome != EigenvalueOutcome::converged) values.clear();
    if (exponent != 0)
        for (Complex& v : values) v = Complex(std::ldexp(v.real(), exponent), std::ldexp(v.imag(), exponent));
    return outcome;
}

}  // namespace

EigenvalueOutcome hessenberg_eigenvalues(Eigen::MatrixXcd& matrix, std::vector<Complex>& values,
                                         InterruptCheck* interrupt) {
    return solve(matrix, values, interrupt, complex_iteration);
}

EigenvalueOutcome hessenberg_eigenvalues(Eigen::MatrixXd& matrix, std::vector<Complex>& values,
                                         InterruptCheck* interrupt) {
    return solve(matrix, values, interrupt, real_iteration);
}

}  // namespace zelk
