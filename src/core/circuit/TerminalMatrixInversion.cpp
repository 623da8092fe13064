// Y <-> Z: the dense form inverted at every frequency.
#include <algorithm>
#include <cmath>
#include <complex>

#include "circuit/SplitComplexLu.hpp"
#include "circuit/TerminalMatrix.hpp"

namespace zelk {

namespace {

template <typename To, typename From>
std::shared_ptr<To> invert(const From& input, ErrorHandler& error) {
    using FromTag = typename From::tag_type;
    using Complex = std::complex<double>;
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

    const size_t n = names.size(), entries = n * n;
    const std::vector<const TerminalValues*> table = input.dense_elements(names);
    // Output element of every (row, column), column-major like the dense form.
    std::vector<TerminalValues*> target(entries);
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
            target[c * n + r] = &output->elements.try_emplace(TerminalKey(names[r], names[c]), count).first->second;

    // Values move between the element lists and the factorisation in blocks
    // of frequencies, entry i at the t-th frequency of a block at
    // i * block + t, so that each list is read and written in runs.
    const size_t block = std::clamp<size_t>(2048 / entries, 1, 256);
    std::vector<Complex> values(block * entries);
    SplitComplexLu lu(n);
    std::vector<double> inverse_re(entries), inverse_im(entries);
    for (size_t start = 0; start < count; start += block) {
        const size_t run = std::min(block, count - start);
        for (size_t i = 0; i < entries; ++i) {
            Complex* out = values.data() + i * block;
            if (const TerminalValues* in = table[i])
                std::copy_n(in->data() + start, run, out);
            else
                std::fill_n(out, run, Complex());
        }
        for (size_t t = 0; t < run; ++t) {
            Complex* dense = values.data() + t;
            double *a_re = lu.re(), *a_im = lu.im();
            for (size_t i = 0; i < entries; ++i) {
                a_re[i] = dense[i * block].real();
                a_im[i] = dense[i * block].imag();
            }
            lu.factor();
            std::fill(inverse_re.begin(), inverse_re.end(), 0.0);
            std::fill(inverse_im.begin(), inverse_im.end(), 0.0);
            for (size_t i = 0; i < n; ++i) inverse_re[i * n + i] = 1.0;
            lu.solve_from_right(inverse_re.data(), inverse_im.data());
            // An exactly zero pivot shows only as infinities or NaNs.
            bool finite = true;
            for (size_t i = 0; i < entries; ++i) {
                finite &= std::isfinite(inverse_re[i]) && std::isfinite(inverse_im[i]);
                dense[i * block] = Complex(inverse_re[i], inverse_im[i]);
            }
            if (!finite) {
                error.error(std::string(FromTag::label) + " is singular at frequency index " +
                            std::to_string(start + t) +
                            ". Cannot invert. (Check for floating nodes or missing ground reference.)");
                return nullptr;
            }
        }
        for (size_t i = 0; i < entries; ++i) std::copy_n(values.data() + i * block, run, target[i]->data() + start);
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
