// Y <-> Z: the dense form inverted at every frequency.
#include <cmath>

#include "circuit/TerminalDenseForm.hpp"
#include "circuit/TerminalMatrix.hpp"

namespace zelk {

namespace {

bool all_finite(const Eigen::MatrixXcd& matrix) {
    const std::complex<double>* data = matrix.data();
    for (Eigen::Index i = 0; i < matrix.size(); ++i)
        if (!std::isfinite(data[i].real()) || !std::isfinite(data[i].imag())) return false;
    return true;
}

template <typename To, typename From>
std::shared_ptr<To> invert(const From& input, ErrorHandler& error) {
    using FromTag = typename From::tag_type;
    const std::vector<std::string> names = input.sorted_terminal_names();
    if (names.empty()) {
        error.error(std::string(FromTag::label) + " has no terminals.");
        return nullptr;
    }
    if (!input.check(error)) return nullptr;

    auto output = std::make_shared<To>();
    output->frequencies = input.frequencies;
    output->terminals = input.terminals;
    const size_t count = input.frequencies.size();
    if (count == 0) return output;

    const Eigen::Index n = static_cast<Eigen::Index>(names.size());
    const std::vector<const TerminalValues*> table = input.dense_elements(names);
    // Output element of every (row, column), column-major like the dense form.
    std::vector<TerminalValues*> target(names.size() * names.size());
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index c = 0; c < n; ++c)
            target[static_cast<size_t>(c * n + r)] =
                &output->elements.try_emplace(TerminalKey(names[r], names[c]), count).first->second;

    Eigen::MatrixXcd dense(n, n), inverse(n, n);
    Eigen::PartialPivLU<Eigen::MatrixXcd> lu(n);
    for (size_t k = 0; k < count; ++k) {
        fill_dense_form(table, n, k, dense);
        lu.compute(dense);
        inverse = lu.inverse();
        // An exactly zero pivot shows only as infinities or NaNs.
        if (!all_finite(inverse)) {
            error.error(std::string(FromTag::label) + " is singular at frequency index " + std::to_string(k) +
                        ". Cannot invert. (Check for floating nodes or missing ground reference.)");
            return nullptr;
        }
        const std::complex<double>* data = inverse.data();
        for (size_t i = 0; i < target.size(); ++i) (*target[i])[k] = data[i];
    }
    return output;
}

}  // namespace

std::shared_ptr<ZMatrix> y_to_z_matrix(const YMatrix& y_matrix, ErrorHandler& error) {
    return invert<ZMatrix>(y_matrix, error);
}

std::shared_ptr<YMatrix> z_to_y_matrix(const ZMatrix& z_matrix, ErrorHandler& error) {
    return invert<YMatrix>(z_matrix, error);
}

}  // namespace zelk
