#include "circuit/MnaConversion.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace zelk {

namespace {

using Values = std::vector<std::complex<double>>;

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
    work.noalias() = lu.permutationP() * rhs;
    lu.matrixLU().topLeftCorner(n, n).triangularView<Eigen::UnitLower>().solveInPlace(work);
    lu.matrixLU().topLeftCorner(rank, rank).triangularView<Eigen::Upper>().solveInPlace(work.topRows(rank));
    const auto& columns = lu.permutationQ().indices();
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
            Values& values = result->elements[{*names[c] + "@0", *names[r] + "@0"}];
            values.assign(frequency_count, {0.0, 0.0});
            outputs[static_cast<size_t>(r + c * port_count)] = &values;
        }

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
        const std::complex<double> current = 2.0 * term.root / port.impedance;
        drive(term.signal, k) = current;
        if (term.reference >= 0) drive(term.reference, k) = -current;
        terms.push_back(term);
    }

    const bool drive_finite = drive.allFinite();
    const auto fill = [&](size_t f, Eigen::MatrixXcd& augmented) {
        augmented.setZero();
        for (const StampEntry& entry : entries) augmented(entry.row, entry.column) = (*entry.values)[f];
        for (const PortTerms& term : terms) {
            augmented(term.signal, term.signal) += term.admittance;
            if (term.reference < 0) continue;
            augmented(term.reference, term.reference) += term.admittance;
            augmented(term.signal, term.reference) -= term.admittance;
            augmented(term.reference, term.signal) -= term.admittance;
        }
    };
    Eigen::MatrixXcd factors(n, n);
    Eigen::Transpositions<Eigen::Dynamic, Eigen::Dynamic, int> swaps(n);
    Eigen::MatrixXcd work(n, port_count);
    Eigen::MatrixXcd voltages(n, port_count);
    Eigen::FullPivLU<Eigen::MatrixXcd> lu(n, n);
    const double rank_threshold = static_cast<double>(n) * std::numeric_limits<double>::epsilon();
    for (size_t f = 0; f < frequency_count; ++f) {
        fill(f, factors);
        // The pivot search passes over a value that is not a number, and the
        // solve would then hide it behind a zero: refuse it before solving.
        bool finite = drive_finite && factors.allFinite();
        if (finite) {
            // Partial pivoting, in place, is several times faster and agrees
            // with complete pivoting to rounding while no pivot falls below
            // the rank threshold; otherwise complete pivoting decides the rank
            // and leaves the free unknowns at 0.
            int swap_count = 0;
            Eigen::internal::partial_lu_inplace(factors, swaps, swap_count);
            const auto pivots = factors.diagonal().cwiseAbs();
            if (pivots.minCoeff() > pivots.maxCoeff() * rank_threshold) {
                voltages.noalias() = swaps * drive;
                factors.triangularView<Eigen::UnitLower>().solveInPlace(voltages);
                factors.triangularView<Eigen::Upper>().solveInPlace(voltages);
            } else {
                fill(f, factors);
                lu.compute(factors);
                solve_into(lu, drive, work, voltages);
            }
            finite = voltages.allFinite();
        }
        if (!finite) {
            error.error("Singular augmented MNA matrix at frequency index " + std::to_string(f) +
                        ". Check stamp consistency and port reference definitions.");
            return nullptr;
        }
        for (Eigen::Index m = 0; m < port_count; ++m) {
            for (Eigen::Index k = 0; k < port_count; ++k) {
                const PortTerms& term = terms[static_cast<size_t>(k)];
                std::complex<double> voltage = voltages(term.signal, m);
                if (term.reference >= 0) voltage -= voltages(term.reference, m);
                std::complex<double> wave(voltage.real() / term.root, voltage.imag() / term.root);
                if (k == m) wave -= 1.0;
                (*outputs[static_cast<size_t>(k + m * port_count)])[f] = wave;
            }
        }
    }
    return result;
}

}  // namespace zelk
