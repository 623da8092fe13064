#pragma once
#include <cstddef>
#include <vector>

#include <Eigen/Dense>

#include "circuit/TerminalMatrix.hpp"

namespace zelk {

// The dense form at frequency index k from a table of
// TerminalMatrix::dense_elements over n names: zero where a pair has no
// element. `dense` is resized only when its shape differs, so a caller
// reusing it across frequencies allocates once.
inline void fill_dense_form(const std::vector<const TerminalValues*>& table, Eigen::Index n, size_t k,
                            Eigen::MatrixXcd& dense) {
    if (dense.rows() != n || dense.cols() != n) dense.resize(n, n);
    std::complex<double>* out = dense.data();
    for (size_t i = 0; i < table.size(); ++i) out[i] = table[i] ? (*table[i])[k] : std::complex<double>();
}

}  // namespace zelk
