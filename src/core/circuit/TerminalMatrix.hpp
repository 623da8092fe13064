#pragma once
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/TypeId.hpp"
#include "port/Terminal.hpp"

namespace zelk {

// The three kinds of terminal matrix differ only in these constants.
struct YMatrixTag {
    static constexpr TypeId type_id = TypeId::YMatrix;
    static constexpr const char* class_name = "YMatrix";
    static constexpr const char* label = "Y matrix";
};
struct ZMatrixTag {
    static constexpr TypeId type_id = TypeId::ZMatrix;
    static constexpr const char* class_name = "ZMatrix";
    static constexpr const char* label = "Z matrix";
};
struct MNAMatrixTag {
    static constexpr TypeId type_id = TypeId::MNAMatrix;
    static constexpr const char* class_name = "MNAMatrix";
    static constexpr const char* label = "MNA matrix";
};

// Row terminal, column terminal.
using TerminalKey = std::pair<std::string, std::string>;
using TerminalValues = std::vector<std::complex<double>>;

// A frequency-sampled square matrix whose rows and columns are named
// terminals. Sparse: a pair without an element is zero at every frequency.
// Producers fill the fields directly and keep one value per frequency in
// every element and every element name in `terminals`; check() tells whether
// a matrix from elsewhere does.
template <typename Tag>
class TerminalMatrix : public BaseType {
public:
    using tag_type = Tag;

    TerminalMatrix() noexcept : BaseType(Tag::type_id) {}
    // Shares the terminal objects; a fresh identifier, no Python object.
    TerminalMatrix(const TerminalMatrix& other) = default;
    TerminalMatrix& operator=(const TerminalMatrix&) = delete;

    std::shared_ptr<TerminalMatrix> copy() const { return std::make_shared<TerminalMatrix>(*this); }

    // Full: "YMatrix(frequencies=[...], elements={...}, terminals={...})";
    // short: "Y matrix with N terminals".
    std::string str(bool full) const override;

    // Exact values, equal terminal objects (both absent, the same, or equal
    // layer and structure). Properties and identity take no part.
    bool operator==(const TerminalMatrix& other) const;
    bool operator!=(const TerminalMatrix& other) const { return !(*this == other); }

    // Every terminal name in byte order: the row and column order of every
    // dense form.
    std::vector<std::string> sorted_terminal_names() const;

    // For each (row, column) of the dense form over `names`, column-major, the
    // element's values or null where the pair has no element. Resolved once,
    // reused for every frequency index.
    std::vector<const TerminalValues*> dense_elements(const std::vector<std::string>& names) const;

    // Averages every off-diagonal element with its transposed one, copying an
    // element onto a missing transposed position.
    void force_symmetric();

    // False with an error when an element's value count differs from the
    // frequency count or an element names a terminal the matrix lacks.
    bool check(ErrorHandler& error) const;

    std::map<TerminalKey, TerminalValues> elements;
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    std::vector<double> frequencies;
};

extern template class TerminalMatrix<YMatrixTag>;
extern template class TerminalMatrix<ZMatrixTag>;
extern template class TerminalMatrix<MNAMatrixTag>;

using YMatrix = TerminalMatrix<YMatrixTag>;
using ZMatrix = TerminalMatrix<ZMatrixTag>;
using MNAMatrix = TerminalMatrix<MNAMatrixTag>;

// Inverse at every frequency; null with an error naming the first singular
// frequency index, or for a matrix without terminals.
std::shared_ptr<ZMatrix> y_to_z_matrix(const YMatrix& y_matrix, ErrorHandler& error);
std::shared_ptr<YMatrix> z_to_y_matrix(const ZMatrix& z_matrix, ErrorHandler& error);

}  // namespace zelk
