#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "object/ErrorHandler.hpp"
#include "technology/LayerTable.hpp"
#include "technology/MaskExpression.hpp"

namespace zelk {

// Parser of the mask-expression language, e.g. "('SLAB' - 'WG') * (9, 10)"
// or "((1, 0) + (2, 0))**-0.1@(0, 2)": layers as (layer, datatype) pairs or
// quoted names of `layers`, "()" for the bounds, the operators ^ (weakest),
// + and -, *, prefix -, and the suffixes ** (dilation, µm) and @ (translation
// by an (x, y) pair in µm).
//
// Construction parses the whole text in time linear in its length. A text
// that is not an expression leaves one message in `error`: the position of
// the first character not consumed (1-based, in bytes), or the layer name
// that could not be resolved. Parentheses nest at most MaskSpec::max_depth
// deep, and the mask an expression describes is at most that deep; both are
// reported with the position message. Numbers are read independently of the
// locale; one that is not finite or not within the length range is refused.
class MaskExpressionParser {
public:
    // `layers` may be null: a quoted name is then an error.
    MaskExpressionParser(std::string_view text, const LayerTable* layers);
    ~MaskExpressionParser();
    MaskExpressionParser(const MaskExpressionParser&) = delete;
    MaskExpressionParser& operator=(const MaskExpressionParser&) = delete;

    // The expression built; evaluate it only when `error` holds no error.
    const MaskExpression* root() const { return root_.get(); }

    ErrorHandler error;

private:
    using Node = std::unique_ptr<MaskExpression>;

    Node xor_term(size_t& p);
    Node sum_term(size_t& p);
    Node product_term(size_t& p);
    Node unary_term(size_t& p);
    Node operand(size_t& p);
    Node primary(size_t& p);

    void skip_space(size_t& p) const;
    bool token(char c, size_t& p) const;
    bool integer(size_t& p, uint32_t& value);
    bool number(size_t& p, double& value);
    bool plain_number(size_t& p, double& value);
    bool pair(size_t& p, double& x, double& y);
    bool quoted_name(size_t& p, std::string& name) const;
    // Records the position message for the 0-based offset and stops the parse.
    void fail_at(size_t offset);
    // A node whose mask would nest too deep fails the parse at `offset`.
    bool within_depth(size_t depth, size_t offset);

    std::string_view text_;
    const LayerTable* layers_;
    Node root_;
    size_t nesting_ = 0;
    bool stopped_ = false;
};

// Parses and evaluates a mask expression; null with the parse error recorded.
std::shared_ptr<MaskSpec> parse_mask_expression(std::string_view text, const LayerTable* layers,
                                                ErrorHandler& error);

}  // namespace zelk
