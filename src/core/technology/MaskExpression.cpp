/*
 * Turns a parsed expression tree into a MaskSpec by evaluating the children first and joining
 * their results through the MaskSpec factories. Evaluation only reads the nodes, so a tree can be
 * evaluated again. The constructors of the two suffix nodes also keep up the depth bounds on which
 * the parser relies when it limits nesting.
 */
#include "technology/MaskExpression.hpp"

#include <cmath>

#include "object/Units.hpp"
namespace zelk {

namespace {

// The parser has checked the range.
int64_t database_units(double value) { return static_cast<int64_t>(std::llround(value * user_to_database)); }

}  // namespace

MaskExpression::~MaskExpression() = default;

MaskSpec BoundsExpression::evaluate() const { return MaskSpec(); }

MaskSpec LayerExpression::evaluate() const { return MaskSpec(layer); }

DilationExpression::DilationExpression(std::unique_ptr<MaskExpression> child_, double amount_)
    : child(std::move(child_)), amount(amount_) {
    // Reads the member, because child_ has already been moved from; the child must not be null.
    // The extra level covers the case where dilated() has to wrap the child in a union, as it does
    // for amounts of opposite sign.
    depth = term_depth = child->depth + 1;
}

MaskSpec DilationExpression::evaluate() const { return MaskSpec::dilated(child->evaluate(), database_units(amount)); }

TranslationExpression::TranslationExpression(std::unique_ptr<MaskExpression> child_, double x_, double y_)
    : child(std::move(child_)), x(x_), y(y_) {
    depth = term_depth = child->depth + 1;
}

MaskSpec TranslationExpression::evaluate() const {
    return MaskSpec::translated(child->evaluate(), Point{database_units(x), database_units(y)});
}

MaskSpec OperationExpression::evaluate() const {
    MaskSpec result = first->evaluate();
    // A run of unions collects its terms in one list and is simplified once,
    // which gives what simplifying after every step gives.
    bool open_union = false;
    for (const auto& [operation, operand] : rest) {
        MaskSpec next = operand->evaluate();
        if (operation == MaskOperation::Union) {
            if (!open_union) {
                MaskSpec sum;
                MaskSpec::append_union_terms(std::move(result), sum.operand1);
                result = std::move(sum);
                open_union = true;
            }
            MaskSpec::append_union_terms(std::move(next), result.operand1);
            continue;
        }
        // The open list is reduced before another operation uses it: in a + a - b the terms [a, a]
        // first become the plain layer a, and b is subtracted from that.
        if (open_union) {
            result.simplify();
            open_union = false;
        }
        result = MaskSpec::combined(operation, std::move(result), std::move(next));
    }
    if (open_union) result.simplify();
    return result;
}

}  // namespace zelk
