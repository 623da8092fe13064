#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/ExpressionCompiler.hpp"

namespace zelk {

// One named entry of an expression table: an independent parameter (first P
// entries, empty text), a constant (empty text, fixed value) or an expression
// (text, compiled evaluator).
struct ExpressionEntry {
    ExpressionEntry() = default;
    ExpressionEntry(std::string name_, std::string text_, double value_)
        : name(std::move(name_)), text(std::move(text_)), value(value_) {}
    ExpressionEntry(ExpressionEntry&&) noexcept = default;
    ExpressionEntry& operator=(ExpressionEntry&&) noexcept = default;

    bool has_evaluator() const noexcept { return !evaluator.empty(); }

    std::string name;
    std::string text;
    double value = 0.0;
    // Compiled program; reads the values of earlier entries of the same table
    // by address, so the table must not be resized once compiled.
    ExpressionProgram evaluator;
};

// Ordered table of named arithmetic expressions over P independent
// parameters (type id 4). Entries may refer to the parameters and to entries
// before them, never to later ones; compiled entries are recomputed in table
// order by the evaluate operations.
//
// Not thread-safe: evaluation writes the values stored in the table.
class Expression : public BaseType {
public:
    // Empty table, P = 0, not compiled.
    Expression();
    // One parameter entry per name (empty text, value 0), P = the count.
    explicit Expression(const std::vector<std::string>& parameter_names);
    // Same P and entries (names, texts, values), compiled again when the
    // source is compiled; properties deep-copied; new identifier on first use;
    // no Python link.
    Expression(const Expression& other);
    Expression& operator=(const Expression& other);
    Expression(Expression&& other) noexcept;
    Expression& operator=(Expression&& other) noexcept;
    ~Expression() override;

    // Appends one entry without an evaluator; does nothing once compiled.
    void add_expression(std::string name, std::string text, double value = 0.0);

    // Sets the compiled flag and compiles, in table order, every entry with a
    // text and no evaluator against the entries before it. On the first
    // failure records "Compilation error near position N in expression
    // \"text\"." and returns false, leaving the later entries uncompiled.
    bool compile(ErrorHandler& error);

    // P == 1 only: sets the parameter and recomputes; false otherwise.
    bool evaluate(double x);
    // count == P only: sets the parameters and recomputes; false otherwise.
    bool evaluate_at(const std::vector<double>& values);
    bool evaluate_values(const double* values, size_t count);

    // Current values of the entries after the parameters.
    std::vector<double> expression_values() const;

    // Entry i's value, i modulo the entry count (-1 is the last); null when
    // the table is empty.
    double* value_at(int64_t i);
    const double* value_at(int64_t i) const;

    // Repr: Expression(parameter=u, expression=("unnamed_0", "2 * u"));
    // str: one "name = text-or-value" line per dependent entry.
    std::string str(bool repr) const override;

    // Table equality of the Python type: same P, entry count and parameter names;
    // each dependent pair has equal names and equal non-empty texts, or both
    // texts empty and equal values. Current values are not compared.
    bool operator==(const Expression& other) const;
    bool operator!=(const Expression& other) const { return !(*this == other); }

    std::vector<ExpressionEntry> entries;
    uint64_t parameter_count = 0;
    bool compiled = false;

private:
    void recompute() noexcept;
};

// Text of the compile failure message.
std::string expression_compile_message(size_t position, const std::string& text);

}  // namespace zelk
