// S <-> Y and S <-> Z conversions: element lookups once per call, then dense
// work per frequency on buffers sized once.
#include "circuit/NetworkConversions.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "circuit/TerminalDenseForm.hpp"
#include "port/PortMode.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;

enum class Kind { z_to_s, y_to_s, s_to_y, s_to_z };

// Per frequency R = L M A^-1 B with the diagonal factors L and B:
//   z_to_s: A = Z + Zr,       M = Z - Zr, L = F^-1, B = F
//   y_to_s: A = I + Zr Y,     M = I - Zr Y, L = F^-1, B = F
//   s_to_y: A = I + S,        M = I - S,  L = Zr^-1 F, B = F^-1
//   s_to_z: A = I - S,        M = I + S,  L = F,       B = F^-1 Zr
class ConversionKernel {
public:
    ConversionKernel(Kind kind, const std::vector<Complex>& impedances)
        : kind_(kind),
          n_(static_cast<Eigen::Index>(impedances.size())),
          z_(n_),
          left_(n_),
          right_(Eigen::MatrixXcd::Zero(n_, n_)),
          d_(n_, n_),
          a_(n_, n_),
          x_(n_, n_),
          r_(n_, n_),
          lu_(n_) {
        for (Eigen::Index i = 0; i < n_; ++i) {
            const Complex z = impedances[static_cast<size_t>(i)];
            const double root = std::sqrt(z.real());
            z_(i) = z;
            switch (kind_) {
                case Kind::z_to_s:
                case Kind::y_to_s:
                    left_(i) = 1.0 / root;
                    right_(i, i) = root;
                    break;
                case Kind::s_to_y:
                    left_(i) = root / z;
                    right_(i, i) = 1.0 / root;
                    break;
                case Kind::s_to_z:
                    left_(i) = root;
                    right_(i, i) = Complex(z.real() / root, z.imag() / root);
                    break;
            }
        }
    }

    // The dense input of one frequency, to be filled before run().
    Eigen::MatrixXcd& input() { return d_; }
    const Eigen::MatrixXcd& result() const { return r_; }

    // False when the result holds a value that is not finite: the only sign
    // of a singular system (a zero pivot divides by zero in the solve).
    bool run() {
        switch (kind_) {
            case Kind::z_to_s:
                a_ = d_;
                a_.diagonal() += z_;
                d_.diagonal() -= z_;
                break;
            case Kind::y_to_s:
                d_.array().colwise() *= z_.array();
                a_ = d_;
                a_.diagonal().array() += 1.0;
                d_ = -d_;
                d_.diagonal().array() += 1.0;
                break;
            case Kind::s_to_y:
                a_ = d_;
                a_.diagonal().array() += 1.0;
                d_ = -d_;
                d_.diagonal().array() += 1.0;
                break;
            case Kind::s_to_z:
                a_ = -d_;
                a_.diagonal().array() += 1.0;
                d_.diagonal().array() += 1.0;
                break;
        }
        lu_.compute(a_);
        x_ = lu_.solve(right_);
        r_.noalias() = d_ * x_;
        r_.array().colwise() *= left_.array();
        const double* values = reinterpret_cast<const double*>(r_.data());
        for (Eigen::Index i = 0; i < 2 * r_.size(); ++i)
            if (!std::isfinite(values[i])) return false;
        return true;
    }

private:
    Kind kind_;
    Eigen::Index n_;
    Eigen::VectorXcd z_, left_;
    Eigen::MatrixXcd right_, d_, a_, x_, r_;
    Eigen::PartialPivLU<Eigen::MatrixXcd> lu_;
};

struct KindText {
    const char* input;
    const char* prefix;
    const char* suffix;
};

KindText text_of(Kind kind) {
    switch (kind) {
        case Kind::z_to_s:
            return {"Z matrix", "Singular matrix in z_to_s_matrix at frequency index ",
                    ": (Z + Zr) is not invertible. (Check for floating subcircuits.)"};
        case Kind::y_to_s:
            return {"Y matrix", "Singular matrix in y_to_s_matrix at frequency index ",
                    ": (I + Zr*Y) is not invertible. (Check for floating subcircuits.)"};
        case Kind::s_to_y:
            return {"S matrix", "Singular matrix in s_to_y_matrix at frequency index ",
                    ": (I + S) is not invertible. (Check for floating subcircuits.)"};
        case Kind::s_to_z:
            break;
    }
    return {"S matrix", "Singular matrix in s_to_z_matrix at frequency index ",
            ": (I - S) is not invertible. (Check for floating subcircuits.)"};
}

// Input and output value lists of every entry (r, c) at c * n + r, the
// column-major order of the dense form; input entries are null where the
// input holds no element.
struct EntryTables {
    std::vector<const ComplexVector*> input;
    std::vector<ComplexVector*> output;
};

// An S element with a value count other than the frequency count would be
// read past its end.
bool counts_match(const SMatrixKey& key, const ComplexVector& values, size_t frequencies, ErrorHandler& error) {
    if (values.size() == frequencies) return true;
    error.error("SMatrix element ('" + key.first + "', '" + key.second + "') has " + std::to_string(values.size()) +
                " values, but there are " + std::to_string(frequencies) + " frequencies.");
    return false;
}

// Fills the output values of every frequency; false with the singular
// message at the first frequency whose system has no finite solution.
bool convert(Kind kind, const std::vector<Complex>& impedances, size_t frequencies, const EntryTables& tables,
             ErrorHandler& error) {
    const size_t n = impedances.size();
    ConversionKernel kernel(kind, impedances);
    Eigen::MatrixXcd& dense = kernel.input();
    const Eigen::MatrixXcd& result = kernel.result();
    for (size_t k = 0; k < frequencies; ++k) {
        fill_dense_form(tables.input, static_cast<Eigen::Index>(n), k, dense);
        if (!kernel.run()) {
            const KindText text = text_of(kind);
            error.error(text.prefix + std::to_string(k) + text.suffix);
            return false;
        }
        const Complex* values = result.data();
        for (size_t i = 0; i < tables.output.size(); ++i) (*tables.output[i])[k] = values[i];
    }
    return true;
}

template <typename Tag>
std::shared_ptr<SMatrix> terminal_to_s(Kind kind, const std::shared_ptr<TerminalMatrix<Tag>>& input,
                                       const ImpedanceMap& impedance_map, ErrorHandler& error) {
    const char* label = text_of(kind).input;
    if (!input) {
        error.error(std::string(label) + " is null.");
        return nullptr;
    }
    const std::vector<std::string> names = input->sorted_terminal_names();
    if (names.empty()) {
        error.error(std::string(label) + " has no terminals.");
        return nullptr;
    }
    std::vector<Complex> impedances;
    if (!reference_impedances(names, impedance_map, impedances, error)) return nullptr;

    if (!input->check(error)) return nullptr;

    const size_t n = names.size(), frequencies = input->frequencies.size();
    EntryTables tables;
    tables.input = input->dense_elements(names);
    tables.output.assign(n * n, nullptr);
    auto output = std::make_shared<SMatrix>();
    output->frequencies = input->frequencies;
    std::vector<std::string> labels;
    labels.reserve(n);
    for (const std::string& name : names) {
        output->ports.try_emplace(name);
        labels.push_back(name + "@0");
    }
    // Input port c, output port r.
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
            tables.output[c * n + r] =
                &(output->elements[SMatrixKey{labels[c], labels[r]}] = ComplexVector(frequencies));
    if (!convert(kind, impedances, frequencies, tables, error)) return nullptr;
    return output;
}

// Whether some port has two or more modes, found without listing the labels:
// a mode index read from an element key (or a port specification) may ask
// for billions of them. Counts as SMatrix::port_modes counts them.
bool has_multi_mode_port(const SMatrix& matrix) {
    std::unordered_map<std::string_view, uint64_t> named_only;
    for (const auto& [name, port] : matrix.ports) {
        if (!port)
            named_only.emplace(name, 0);
        else if (port->spec && port->spec->num_modes > 1)
            return true;
    }
    for (const auto& [name, port] : matrix.ports_3d) {
        if (!port)
            named_only.emplace(name, 0);
        else if (port->mode() && port->mode()->num_modes() > 1)
            return true;
    }
    for (const auto& [key, values] : matrix.elements) {
        for (const std::string* label : {&key.first, &key.second}) {
            const PortModeLabel split = split_port_mode(*label);
            if (split.mode && *split.mode >= 1 && *split.mode < uint64_t{INT64_MAX} && named_only.contains(split.name))
                return true;
        }
    }
    return false;
}

template <typename Tag>
std::shared_ptr<TerminalMatrix<Tag>> s_to_terminal(Kind kind, const std::shared_ptr<SMatrix>& input,
                                                   const ImpedanceMap& impedance_map, ErrorHandler& error) {
    if (!input) {
        error.error("S matrix is null.");
        return nullptr;
    }
    const char* multi_mode = kind == Kind::s_to_y ? "S matrix has multi-mode ports; cannot convert to Y matrix."
                                                  : "S matrix has multi-mode ports; cannot convert to Z matrix.";
    if (input->ports.empty() && input->ports_3d.empty()) {
        error.error("S matrix has no ports.");
        return nullptr;
    }
    if (has_multi_mode_port(*input)) {
        error.error(multi_mode);
        return nullptr;
    }
    const std::vector<std::string> labels = input->port_modes();
    // Distinct ports may still share a port name ("x" and a bare "x@3").
    const std::vector<std::string> names = unique_port_names(labels);
    if (names.size() < labels.size()) {
        error.error(multi_mode);
        return nullptr;
    }
    std::vector<Complex> impedances;
    if (!reference_impedances(names, impedance_map, impedances, error)) return nullptr;

    const size_t n = names.size(), frequencies = input->frequencies.size();
    EntryTables tables;
    tables.input.assign(n * n, nullptr);
    tables.output.assign(n * n, nullptr);
    for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < n; ++c) {
            // Column c is the input port, row r the output port.
            auto it = input->elements.find(SMatrixKey{labels[c], labels[r]});
            if (it == input->elements.end()) continue;
            if (!counts_match(it->first, it->second, frequencies, error)) return nullptr;
            tables.input[c * n + r] = &it->second;
        }
    }
    auto output = std::make_shared<TerminalMatrix<Tag>>();
    output->frequencies = input->frequencies;
    for (const std::string& name : names) output->terminals.try_emplace(name);
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
            tables.output[c * n + r] = &(output->elements[{names[r], names[c]}] = ComplexVector(frequencies));
    if (!convert(kind, impedances, frequencies, tables, error)) return nullptr;
    return output;
}

}  // namespace

std::shared_ptr<SMatrix> z_to_s_matrix(const std::shared_ptr<TerminalMatrix<ZMatrixTag>>& z_matrix,
                                       const ImpedanceMap& impedances, ErrorHandler& error) {
    return terminal_to_s(Kind::z_to_s, z_matrix, impedances, error);
}

std::shared_ptr<SMatrix> y_to_s_matrix(const std::shared_ptr<TerminalMatrix<YMatrixTag>>& y_matrix,
                                       const ImpedanceMap& impedances, ErrorHandler& error) {
    return terminal_to_s(Kind::y_to_s, y_matrix, impedances, error);
}

std::shared_ptr<TerminalMatrix<YMatrixTag>> s_to_y_matrix(const std::shared_ptr<SMatrix>& s_matrix,
                                                          const ImpedanceMap& impedances, ErrorHandler& error) {
    return s_to_terminal<YMatrixTag>(Kind::s_to_y, s_matrix, impedances, error);
}

std::shared_ptr<TerminalMatrix<ZMatrixTag>> s_to_z_matrix(const std::shared_ptr<SMatrix>& s_matrix,
                                                          const ImpedanceMap& impedances, ErrorHandler& error) {
    return s_to_terminal<ZMatrixTag>(Kind::s_to_z, s_matrix, impedances, error);
}

}  // namespace zelk
