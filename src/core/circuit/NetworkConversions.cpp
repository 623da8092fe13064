// S <-> Y and S <-> Z conversions: element lookups once per call, then dense
// work per frequency on buffers sized once per call.
#include "circuit/NetworkConversions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "circuit/SplitComplexLu.hpp"
#include "port/PortMode.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;

enum class Kind { z_to_s, y_to_s, s_to_y, s_to_z };

// Per frequency R = L M A^-1 B with the diagonal factors L and B:
//   z_to_s: A = Z + Zr,       M = Z - Zr,     L = F^-1,    B = F
//   y_to_s: A = I + Zr Y,     M = I - Zr Y,   L = F^-1,    B = F
//   s_to_y: A = I + S,        M = I - S,      L = Zr^-1 F, B = F^-1
//   s_to_z: A = I - S,        M = I + S,      L = F,       B = F^-1 Zr
// M A^-1 comes from one factorisation of A and a solve from the right, so no
// dense product is needed.
class ConversionKernel {
public:
    ConversionKernel(Kind kind, const std::vector<Complex>& impedances)
        : kind_(kind),
          n_(impedances.size()),
          z_(impedances),
          left_(n_),
          right_(n_),
          lu_(n_),
          m_re_(n_ * n_),
          m_im_(n_ * n_) {
        for (size_t i = 0; i < n_; ++i) {
            const Complex z = impedances[i];
            const double root = std::sqrt(z.real());
            switch (kind_) {
                case Kind::z_to_s:
                case Kind::y_to_s:
                    left_[i] = 1.0 / root;
                    right_[i] = root;
                    break;
                case Kind::s_to_y:
                    left_[i] = root / z;
                    right_[i] = 1.0 / root;
                    break;
                case Kind::s_to_z:
                    left_[i] = root;
                    right_[i] = Complex(z.real() / root, z.imag() / root);
                    break;
            }
        }
    }

    // R from the dense input D of one frequency, both column-major n x n
    // with entry i at values[i * stride], R replacing D; false when R holds a
    // value that is not finite: the only sign of a singular system (a zero
    // pivot divides by zero in the solve).
    bool run(Complex* values, size_t stride) {
        const size_t n = n_;
        for (size_t i = 0; i < n * n; ++i) {
            m_re_[i] = values[i * stride].real();
            m_im_[i] = values[i * stride].imag();
        }
        form_system();
        lu_.factor();
        lu_.solve_from_right(m_re_.data(), m_im_.data());
        bool finite = true;
        for (size_t c = 0; c < n; ++c) {
            for (size_t r = 0; r < n; ++r) {
                const size_t i = c * n + r;
                const Complex value = left_[r] * Complex(m_re_[i], m_im_[i]) * right_[c];
                finite &= std::isfinite(value.real()) && std::isfinite(value.imag());
                values[i * stride] = value;
            }
        }
        return finite;
    }

private:
    // A from the input, and the input turned into M in place.
    void form_system() {
        const size_t n = n_, size = n * n;
        double *m_re = m_re_.data(), *m_im = m_im_.data(), *a_re = lu_.re(), *a_im = lu_.im();
        if (kind_ == Kind::y_to_s)
            for (size_t c = 0; c < n; ++c)
                for (size_t r = 0; r < n; ++r) {
                    const size_t i = c * n + r;
                    const Complex value = z_[r] * Complex(m_re[i], m_im[i]);
                    m_re[i] = value.real();
                    m_im[i] = value.imag();
                }
        switch (kind_) {
            case Kind::z_to_s:
                for (size_t i = 0; i < size; ++i) {
                    a_re[i] = m_re[i];
                    a_im[i] = m_im[i];
                }
                for (size_t i = 0; i < n; ++i) {
                    a_re[i * n + i] += z_[i].real();
                    a_im[i * n + i] += z_[i].imag();
                    m_re[i * n + i] -= z_[i].real();
                    m_im[i * n + i] -= z_[i].imag();
                }
                break;
            case Kind::y_to_s:
            case Kind::s_to_y:
                for (size_t i = 0; i < size; ++i) {
                    a_re[i] = m_re[i];
                    a_im[i] = m_im[i];
                    m_re[i] = -m_re[i];
                    m_im[i] = -m_im[i];
                }
                for (size_t i = 0; i < n; ++i) {
                    a_re[i * n + i] += 1.0;
                    m_re[i * n + i] += 1.0;
                }
                break;
            case Kind::s_to_z:
                for (size_t i = 0; i < size; ++i) {
                    a_re[i] = -m_re[i];
                    a_im[i] = -m_im[i];
                }
                for (size_t i = 0; i < n; ++i) {
                    a_re[i * n + i] += 1.0;
                    m_re[i * n + i] += 1.0;
                }
                break;
        }
    }

    Kind kind_;
    size_t n_;
    std::vector<Complex> z_, left_, right_;
    SplitComplexLu lu_;
    std::vector<double> m_re_, m_im_;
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

// Appends the output values of every frequency; false with the singular
// message at the first frequency whose system has no finite solution. Values
// move between the element lists and the kernel in blocks of frequencies, so
// that each list is read and written in runs instead of one value at a time.
bool convert(Kind kind, const std::vector<Complex>& impedances, size_t frequencies, const EntryTables& tables,
             ErrorHandler& error) {
    const size_t n = impedances.size(), entries = n * n;
    const size_t block = std::clamp<size_t>(2048 / entries, 1, 256);
    ConversionKernel kernel(kind, impedances);
    // Entry i at the t-th frequency of the block at i * block + t: each
    // element's run of values is contiguous.
    std::vector<Complex> values(block * entries);
    for (size_t start = 0; start < frequencies; start += block) {
        const size_t count = std::min(block, frequencies - start);
        for (size_t i = 0; i < entries; ++i) {
            Complex* run = values.data() + i * block;
            if (const ComplexVector* input = tables.input[i])
                std::copy_n(input->data() + start, count, run);
            else
                std::fill_n(run, count, Complex());
        }
        for (size_t t = 0; t < count; ++t) {
            if (!kernel.run(values.data() + t, block)) {
                const KindText text = text_of(kind);
                error.error(text.prefix + std::to_string(start + t) + text.suffix);
                return false;
            }
        }
        for (size_t i = 0; i < entries; ++i) {
            const Complex* run = values.data() + i * block;
            tables.output[i]->insert(tables.output[i]->end(), run, run + count);
        }
    }
    return true;
}

// An empty output element with room for every frequency.
ComplexVector& empty_element(ComplexVector& element, size_t frequencies) {
    element.clear();
    element.reserve(frequencies);
    return element;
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
                &empty_element(output->elements[SMatrixKey{labels[c], labels[r]}], frequencies);
    if (!convert(kind, impedances, frequencies, tables, error)) return nullptr;
    return output;
}

// Whether some port has two or more modes, found without listing the labels:
// a mode index read from an element key (or a port specification) may ask
// for billions of them. Counts as SMatrix::port_modes counts them.
bool has_multi_mode_port(const SMatrix& matrix) {
    std::unordered_set<std::string_view> named_only;
    for (const auto& [name, port] : matrix.ports) {
        if (!port)
            named_only.insert(name);
        else if (port->spec && port->spec->num_modes > 1)
            return true;
    }
    for (const auto& [name, port] : matrix.ports_3d) {
        if (!port)
            named_only.insert(name);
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
    // Two ports may still give one name: "x", and "x@3" whose port has no
    // modes and so the bare label "x@3".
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
            tables.output[c * n + r] = &empty_element(output->elements[{names[r], names[c]}], frequencies);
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

std::vector<std::string> s_matrix_port_names(const SMatrix& s_matrix) {
    if (has_multi_mode_port(s_matrix)) return {};
    const std::vector<std::string> labels = s_matrix.port_modes();
    std::vector<std::string> names = unique_port_names(labels);
    if (names.size() < labels.size()) return {};
    return names;
}

}  // namespace zelk
