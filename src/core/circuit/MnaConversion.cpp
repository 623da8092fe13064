/*
 * Computes scattering parameters by solving a loaded nodal system at each frequency, with one
 * right-hand side per port. What does not depend on frequency comes first: the checks, the index
 * of each terminal, the port loads and the drive columns. The frequency loop then fills the
 * matrix, factors it, solves it and turns node voltages into waves, reusing the same buffers.
 * Partial pivoting is tried first, and solve_into covers the matrices whose pivots are too small
 * for it. Ports, right-hand sides and result elements are numbered in the iteration order of the
 * port map.
 */
#include "circuit/MnaConversion.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "circuit/SplitComplexLu.hpp"

namespace zelk {

namespace {

using Values = std::vector<std::complex<double>>;

// The first name of an element key gives the row, the second the column. `values` points into the
// stamp, which must live as long as the entries.
struct StampEntry {
    Eigen::Index row;
    Eigen::Index column;
    const Values* values;
};

// The complete-pivoting LU solve of `lu` for `rhs` into `x`, leaving the
// unknowns beyond the rank at 0, through the caller's buffer `work` so that
// the frequency loop allocates nothing.
void solve_into(const Eigen::FullPivLU<Eigen::MatrixXcd>& lu, const Eigen::MatrixXcd& rhs, Eigen::MatrixXcd& work,
                Eigen::MatrixXcd& x) {
    const Eigen::Index rank = lu.rank();
    if (rank == 0) {
        x.setZero();
        return;
    }
    const Eigen::Index n = lu.rows();
    // The factorisation is P A Q = L U, so the right side is permuted by P first and the solution
    // by Q last.
    work.noalias() = lu.permutationP() * rhs;
    lu.matrixLU().topLeftCorner(n, n).triangularView<Eigen::UnitLower>().solveInPlace(work);
    lu.matrixLU().topLeftCorner(rank, rank).triangularView<Eigen::Upper>().solveInPlace(work.topRows(rank));
    const auto& columns = lu.permutationQ().indices();
    // Step i solved for the unknown that pivoting moved to place i: with column indices (2, 0, 1)
    // and rank 2, row 0 of `work` goes to unknown 2, row 1 to unknown 0, and unknown 1 is set to
    // 0.
    for (Eigen::Index i = 0; i < rank; ++i) x.row(columns.coeff(i)) = work.row(i);
    for (Eigen::Index i = rank; i < n; ++i) x.row(columns.coeff(i)).setZero();
}

}  // namespace

bool validate_mna_stamps(const TerminalMatrix<MNAMatrixTag>& stamp, const std::string& label, ErrorHandler& error) {
    const size_t count = stamp.frequencies.size();
    for (const auto& [key, values] : stamp.elements) {
        if (!stamp.terminals.contains(key.first) || !stamp.terminals.contains(key.second)) {
            error.error(label + " has a stamp on an unregistered terminal ('" + key.first + "', '" + key.second +
                        "').");
            return false;
        }
        // The conversion indexes the values by frequency without a bounds check and relies on
        // this.
        if (values.size() != count) {
            error.error(label + " MNA element ('" + key.first + "', '" + key.second + "') has " +
                        std::to_string(values.size()) + " values for " + std::to_string(count) + " frequencies.");
            return false;
        }
    }
    return true;
}

std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<TerminalMatrix<MNAMatrixTag>>& stamp,
                                         const LumpedPortMap& ports, ErrorHandler& error) {
    if (!stamp) {
        error.error("MNA matrix is null.");
        return nullptr;
    }
    if (ports.empty()) {
        error.error("Port map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    const std::vector<std::string> terminals = stamp->sorted_terminal_names();
    if (terminals.empty()) {
        error.error("MNA matrix has no terminals.");
        return nullptr;
    }
    if (!validate_mna_stamps(*stamp, "MNA matrix", error)) return nullptr;
    std::unordered_map<std::string_view, Eigen::Index> index;
    for (size_t i = 0; i < terminals.size(); ++i) index.emplace(terminals[i], static_cast<Eigen::Index>(i));
    if (!validate_port_map(ports, terminals, error)) return nullptr;
    for (const auto& [name, port] : ports) {
        // The square root of the real part divides the voltages later, so zero is refused too. A
        // NaN passes this comparison and is caught through `drive_finite` at the first frequency.
        if (port.impedance.real() <= 0) {
            error.error("Reference impedance for port '" + name + "' must have a positive real part.");
            return nullptr;
        }
    }

    auto result = std::make_shared<SMatrix>();
    result->frequencies = stamp->frequencies;
    std::vector<const std::string*> names;
    names.reserve(ports.size());
    for (const auto& [name, port] : ports) {
        result->ports.emplace(name, nullptr);
        names.push_back(&name);
    }

    // Stamp elements resolved once: validation has shown both names known.
    std::vector<StampEntry> entries;
    entries.reserve(stamp->elements.size());
    for (const auto& [key, values] : stamp->elements)
        entries.push_back({index.at(key.first), index.at(key.second), &values});

    const size_t frequency_count = stamp->frequencies.size();
    const Eigen::Index n = static_cast<Eigen::Index>(terminals.size());
    const Eigen::Index port_count = static_cast<Eigen::Index>(ports.size());
    std::vector<Values*> outputs(ports.size() * ports.size());
    for (Eigen::Index c = 0; c < port_count; ++c)
        for (Eigen::Index r = 0; r < port_count; ++r) {
            // c is the driven port and r the observed one. The addresses taken here are written
            // through in the frequency loop, so no element may be moved or removed before it ends.
            Values& values = result->elements[{*names[c] + "@0", *names[r] + "@0"}];
            values.assign(frequency_count, {0.0, 0.0});
            outputs[static_cast<size_t>(r + c * port_count)] = &values;
        }

    // What one port adds to the system, worked out once as it is the same at each frequency.
    struct PortTerms {
        Eigen::Index signal;
        Eigen::Index reference;  // -1: ground
        double root;             // sqrt(Re z)
        std::complex<double> admittance;
    };
    std::vector<PortTerms> terms;
    terms.reserve(ports.size());
    Eigen::MatrixXcd drive = Eigen::MatrixXcd::Zero(n, port_count);
    for (const auto& [name, port] : ports) {
        const Eigen::Index k = static_cast<Eigen::Index>(terms.size());
        PortTerms term{index.at(port.signal_terminal),
                       port.ground_referenced() ? Eigen::Index(-1) : index.at(port.reference_terminal),
                       std::sqrt(port.impedance.real()), 1.0 / port.impedance};
        // This is the Norton form of a source of 2 sqrt(Re z) behind z, which makes the incident
        // wave 1. For z = 4 the root is 2 and the current 2 * 2 / 4 = 1.
        const std::complex<double> current = 2.0 * term.root / port.impedance;
        drive(term.signal, k) = current;
        if (term.reference >= 0) drive(term.reference, k) = -current;
        terms.push_back(term);
    }

    const bool drive_finite = drive.allFinite();
    const size_t size = static_cast<size_t>(n), columns = static_cast<size_t>(port_count);
    SplitComplexLu factors(size);
    // The augmented matrix at frequency f, into the split form of `factors`.
    const auto fill = [&](size_t f) {
        double *a_re = factors.re(), *a_im = factors.im();
        // The storage still holds the factors of the previous solve, and cells without a stamp
        // must read as zero.
        std::fill_n(a_re, size * size, 0.0);
        std::fill_n(a_im, size * size, 0.0);
        for (const StampEntry& entry : entries) {
            const size_t i = static_cast<size_t>(entry.column) * size + static_cast<size_t>(entry.row);
            // Assignment is enough because each (row, column) pair occurs once among the elements;
            // the port terms that follow may share cells and are added.
            a_re[i] = (*entry.values)[f].real();
            a_im[i] = (*entry.values)[f].imag();
        }
        const auto add = [&](Eigen::Index row, Eigen::Index column, std::complex<double> value) {
            const size_t i = static_cast<size_t>(column) * size + static_cast<size_t>(row);
            a_re[i] += value.real();
            a_im[i] += value.imag();
        };
        for (const PortTerms& term : terms) {
            add(term.signal, term.signal, term.admittance);
            // A grounded port loads its signal node alone, since ground has no row in the matrix.
            if (term.reference < 0) continue;
            add(term.reference, term.reference, term.admittance);
            add(term.signal, term.reference, -term.admittance);
            add(term.reference, term.signal, -term.admittance);
        }
    };
    const auto all_finite = [](const double* values, size_t count) {
        bool finite = true;
        for (size_t i = 0; i < count; ++i) finite &= std::isfinite(values[i]);
        return finite;
    };
    std::vector<double> drive_re(size * columns), drive_im(size * columns);
    for (size_t i = 0; i < size * columns; ++i) {
        drive_re[i] = drive.data()[i].real();
        drive_im[i] = drive.data()[i].imag();
    }
    std::vector<double> x_re(size * columns), x_im(size * columns);
    Eigen::MatrixXcd dense(n, n);
    Eigen::MatrixXcd work(n, port_count);
    Eigen::MatrixXcd voltages(n, port_count);
    Eigen::FullPivLU<Eigen::MatrixXcd> lu(n, n);
    const double rank_threshold = static_cast<double>(n) * std::numeric_limits<double>::epsilon();
    for (size_t f = 0; f < frequency_count; ++f) {
        fill(f);
        // The pivot search passes over a value that is not a number, and the
        // solve would then hide it behind a zero: refuse it before solving.
        bool finite = drive_finite && all_finite(factors.re(), size * size) && all_finite(factors.im(), size * size);
        if (finite) {
            // Partial pivoting, in place, is several times faster and agrees
            // with complete pivoting to rounding while no pivot falls below
            // the rank threshold; otherwise complete pivoting decides the rank
            // and leaves the free unknowns at 0.
            factors.factor();
            if (factors.pivots_above(rank_threshold)) {
                // The solve replaces the right side with the solution, so it needs a fresh copy of
                // the drive each time.
                std::copy(drive_re.begin(), drive_re.end(), x_re.begin());
                std::copy(drive_im.begin(), drive_im.end(), x_im.begin());
                factors.solve(x_re.data(), x_im.data(), columns);
            } else {
                // factor() has overwritten the matrix, so it is filled again. Both layouts run
                // column by column, which lets the copy use one flat index.
                fill(f);
                for (size_t i = 0; i < size * size; ++i)
                    dense.data()[i] = std::complex<double>(factors.re()[i], factors.im()[i]);
                lu.compute(dense);
                solve_into(lu, drive, work, voltages);
                for (size_t i = 0; i < size * columns; ++i) {
                    x_re[i] = voltages.data()[i].real();
                    x_im[i] = voltages.data()[i].imag();
                }
            }
            // Finite input can still overflow in the solve, so the solution is tested as well.
            finite = all_finite(x_re.data(), x_re.size()) && all_finite(x_im.data(), x_im.size());
        }
        // One failing frequency ends the whole call; no partly filled result is returned.
        if (!finite) {
            error.error("Singular augmented MNA matrix at frequency index " + std::to_string(f) +
                        ". Check stamp consistency and port reference definitions.");
            return nullptr;
        }
        // Column m of the solution holds the node voltages with port m driven.
        for (size_t m = 0; m < columns; ++m) {
            for (size_t k = 0; k < columns; ++k) {
                const PortTerms& term = terms[k];
                const size_t signal = m * size + static_cast<size_t>(term.signal);
                std::complex<double> voltage(x_re[signal], x_im[signal]);
                if (term.reference >= 0) {
                    const size_t reference = m * size + static_cast<size_t>(term.reference);
                    voltage -= std::complex<double>(x_re[reference], x_im[reference]);
                }
                // The wave leaving port k is V / sqrt(Re z), less the incident 1 at the driven
                // port. With z = 4 and a drive current of 1, an open node sits at 4 and gives 4 /
                // 2 - 1 = 1; a matched one sits at 2 and gives 0.
                std::complex<double> wave(voltage.real() / term.root, voltage.imag() / term.root);
                if (k == m) wave -= 1.0;
                (*outputs[k + m * columns])[f] = wave;
            }
        }
    }
    return result;
}

}  // namespace zelk
