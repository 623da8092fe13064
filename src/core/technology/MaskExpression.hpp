#pragma once
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "geometry/Layer.hpp"
#include "technology/MaskSpec.hpp"

namespace zelk {

// A node of a parsed mask expression; evaluate() builds the mask it stands
// for (lengths in µm are rounded to database units).
class MaskExpression {
public:
    virtual ~MaskExpression();
    virtual MaskSpec evaluate() const = 0;

    // Bounds on the nesting of the mask that evaluate() returns and of its
    // union terms (one less for a union, whose terms are its operands).
    size_t depth = 1;
    size_t term_depth = 1;
};

// "()": the component bounds.
class BoundsExpression : public MaskExpression {
public:
    MaskSpec evaluate() const override;
};

class LayerExpression : public MaskExpression {
public:
    explicit LayerExpression(const Layer& layer_) : layer(layer_) {}
    MaskSpec evaluate() const override;

    Layer layer;
};

// child ** amount
class DilationExpression : public MaskExpression {
public:
    DilationExpression(std::unique_ptr<MaskExpression> child_, double amount_);
    MaskSpec evaluate() const override;

    std::unique_ptr<MaskExpression> child;
    double amount;
};

// child @ (x, y)
class TranslationExpression : public MaskExpression {
public:
    TranslationExpression(std::unique_ptr<MaskExpression> child_, double x_, double y_);
    MaskSpec evaluate() const override;

    std::unique_ptr<MaskExpression> child;
    double x, y;
};

// A left-associated chain of one precedence level: first, then each
// (operation, operand) applied in order, so a - b + c is (a - b) + c.
class OperationExpression : public MaskExpression {
public:
    explicit OperationExpression(std::unique_ptr<MaskExpression> first_) : first(std::move(first_)) {}
    MaskSpec evaluate() const override;

    std::unique_ptr<MaskExpression> first;
    std::vector<std::pair<MaskOperation, std::unique_ptr<MaskExpression>>> rest;
};

}  // namespace zelk
