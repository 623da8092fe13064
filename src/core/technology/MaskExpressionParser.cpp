/*
 * Recursive-descent parsing of mask text into expression nodes, all of it done in the constructor.
 * Each precedence level calls the next tighter one, from xor_term() down to primary(), which goes
 * back to xor_term() for a parenthesised group. A null result without stopped_ leaves the caller's
 * position in place, so another reading can be tried from there. Once stopped_ is set, the
 * position message is recorded and every level gives up. parse_mask_expression() evaluates the
 * tree only after a parse without errors.
 */
#include "technology/MaskExpressionParser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "object/Units.hpp"

namespace zelk {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

MaskExpressionParser::MaskExpressionParser(std::string_view text, const LayerTable* layers)
    : text_(text), layers_(layers) {
    size_t p = 0;
    skip_space(p);
    if (p == text_.size()) {
        root_ = std::make_unique<BoundsExpression>();
        return;
    }
    const size_t start = p;
    root_ = xor_term(p);
    if (stopped_) return;
    // With no term read, the report points at the first character that is not blank, otherwise at
    // the first one left over. In "(1, 0) ^" the ^ has no right side and stays unread, so the
    // position given is 8.
    size_t end = root_ ? p : start;
    skip_space(end);
    if (!root_ || end != text_.size()) fail_at(end);
}

MaskExpressionParser::~MaskExpressionParser() = default;

void MaskExpressionParser::fail_at(size_t offset) {
    error.error("Failed parsing expression <" + std::string(text_) + "> at position " + std::to_string(offset + 1) +
                ".");
    stopped_ = true;
}

// Callers test the depth before they build the node and pass the offset of the operator that would
// add the level, so the message points at that operator.
bool MaskExpressionParser::within_depth(size_t depth, size_t offset) {
    if (depth <= MaskSpec::max_depth) return true;
    fail_at(offset);
    return false;
}

void MaskExpressionParser::skip_space(size_t& p) const {
    while (p < text_.size() && is_space(text_[p])) ++p;
}

bool MaskExpressionParser::token(char c, size_t& p) const {
    size_t q = p;
    skip_space(q);
    if (q >= text_.size() || text_[q] != c) return false;
    p = q + 1;
    return true;
}

bool MaskExpressionParser::integer(size_t& p, uint32_t& value) {
    size_t q = p;
    skip_space(q);
    const size_t start = q;
    uint64_t accumulated = 0;
    while (q < text_.size() && text_[q] >= '0' && text_[q] <= '9') {
        // The cap keeps the next multiplication by ten from wrapping, yet lies far above
        // UINT32_MAX, so a digit run of any length is still recognised as too large.
        accumulated = std::min<uint64_t>(accumulated * 10 + static_cast<uint64_t>(text_[q] - '0'), UINT64_MAX / 16);
        ++q;
    }
    if (q == start) return false;
    // A layer pair with numbers beyond 32 bits cannot be read in any other way.
    if (accumulated > UINT32_MAX) {
        fail_at(start);
        return false;
    }
    value = static_cast<uint32_t>(accumulated);
    p = q;
    return true;
}

bool MaskExpressionParser::plain_number(size_t& p, double& value) {
    size_t q = p;
    skip_space(q);
    const size_t start = q;
    if (q < text_.size() && text_[q] == '+') {
        ++q;
        // from_chars accepts a leading minus but no plus, so the plus is skipped by hand; without
        // this test "+-1" would be read as -1.
        if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) return false;
    }
    const char* first = text_.data() + q;
    const char* last = text_.data() + text_.size();
    double parsed = 0;
    auto [end, code] = std::from_chars(first, last, parsed, std::chars_format::general);
    // No number starts here, so the caller may try another reading. A value out of range, or a
    // parsed "inf", goes on to the refusal below.
    if (code == std::errc::invalid_argument) return false;
    // A number that is read but cannot be a length: no other reading exists.
    if (code != std::errc() || !std::isfinite(parsed) ||
        !(std::fabs(parsed * user_to_database) <= static_cast<double>(MaskSpec::max_length))) {
        fail_at(start);
        return false;
    }
    value = parsed;
    p = static_cast<size_t>(end - text_.data());
    return true;
}

bool MaskExpressionParser::number(size_t& p, double& value) {
    size_t q = p;
    if (token('(', q)) {
        double inner = 0;
        if (!plain_number(q, inner) || !token(')', q)) return false;
        value = inner;
        p = q;
        return true;
    }
    return plain_number(p, value);
}

bool MaskExpressionParser::pair(size_t& p, double& x, double& y) {
    size_t q = p;
    double a = 0, b = 0;
    if (!token('(', q) || !number(q, a) || !token(',', q) || !number(q, b) || !token(')', q)) return false;
    x = a, y = b;
    p = q;
    return true;
}

bool MaskExpressionParser::quoted_name(size_t& p, std::string& name) const {
    size_t q = p;
    skip_space(q);
    if (q >= text_.size() || (text_[q] != '\'' && text_[q] != '"')) return false;
    const char quote = text_[q];
    for (size_t i = q + 1; i < text_.size(); ++i) {
        // A backslash hides the next byte from the quote test, so an escaped quote does not end
        // the name. The backslash itself stays in the name, which is looked up as written.
        if (text_[i] == '\\') {
            ++i;
            continue;
        }
        if (text_[i] == quote) {
            name.assign(text_.substr(q + 1, i - q - 1));
            p = i + 1;
            return true;
        }
    }
    return false;
}

MaskExpressionParser::Node MaskExpressionParser::xor_term(size_t& p) {
    Node first = sum_term(p);
    if (!first) return nullptr;
    std::unique_ptr<OperationExpression> chain;
    size_t depth = first->depth;
    while (true) {
        size_t q = p;
        if (!token('^', q)) break;
        const size_t at = q - 1;
        Node next = sum_term(q);
        if (stopped_) return nullptr;
        // An operator without a right side is not consumed: p still stands before it, and the text
        // from there on is left to the caller.
        if (!next) break;
        // Each ^ takes the whole chain so far as one operand, so every step adds a level: a ^ b ^
        // c on plain layers has depth 2, then 3. The first step uses term_depth because a union on
        // the left is spread into its terms.
        depth = 1 + std::max(chain ? depth : first->term_depth, next->term_depth);
        if (!within_depth(depth, at)) return nullptr;
        if (!chain) chain = std::make_unique<OperationExpression>(std::move(first));
        chain->rest.emplace_back(MaskOperation::SymmetricDifference, std::move(next));
        p = q;
    }
    if (!chain) return first;
    chain->depth = chain->term_depth = depth;
    return chain;
}

MaskExpressionParser::Node MaskExpressionParser::sum_term(size_t& p) {
    Node first = product_term(p);
    if (!first) return nullptr;
    std::unique_ptr<OperationExpression> chain;
    // A run of one operator nests once: a union flattens its terms, and a
    // difference collects further subtrahends in its second list.
    size_t depth = first->depth, term_depth = first->term_depth, run_base = 0, run_deepest = 0;
    bool in_run = false;
    MaskOperation run_operation = MaskOperation::Union;
    while (true) {
        size_t q = p;
        MaskOperation operation;
        if (token('+', q))
            operation = MaskOperation::Union;
        else if (token('-', q))
            operation = MaskOperation::Difference;
        else
            break;
        const size_t at = q - 1;
        Node next = product_term(q);
        if (stopped_) return nullptr;
        if (!next) break;
        // A change of operator starts a new run on top of what is built so far. With plain layers
        // a - b has depth 2; + c raises it to 3, and a further + d leaves it at 3 because it joins
        // the same list.
        if (!in_run || operation != run_operation) {
            run_base = term_depth;
            run_deepest = 0;
            run_operation = operation;
            in_run = true;
        }
        run_deepest = std::max(run_deepest, next->term_depth);
        depth = 1 + std::max(run_base, run_deepest);
        term_depth = operation == MaskOperation::Union ? depth - 1 : depth;
        if (!within_depth(depth, at)) return nullptr;
        if (!chain) chain = std::make_unique<OperationExpression>(std::move(first));
        chain->rest.emplace_back(operation, std::move(next));
        p = q;
    }
    if (!chain) return first;
    chain->depth = depth;
    chain->term_depth = term_depth;
    return chain;
}

MaskExpressionParser::Node MaskExpressionParser::product_term(size_t& p) {
    Node first = unary_term(p);
    if (!first) return nullptr;
    std::unique_ptr<OperationExpression> chain;
    size_t depth = first->depth;
    while (true) {
        size_t q = p;
        // A complete ** suffix has already been taken by operand(). One that is left over fails
        // here, since its second * starts no term, and ends up reported as unread text.
        if (!token('*', q)) break;
        const size_t at = q - 1;
        Node next = unary_term(q);
        if (stopped_) return nullptr;
        if (!next) break;
        depth = 1 + std::max(chain ? depth : first->term_depth, next->term_depth);
        if (!within_depth(depth, at)) return nullptr;
        if (!chain) chain = std::make_unique<OperationExpression>(std::move(first));
        chain->rest.emplace_back(MaskOperation::Intersection, std::move(next));
        p = q;
    }
    if (!chain) return first;
    chain->depth = chain->term_depth = depth;
    return chain;
}

// Prefix minus becomes the bounds minus the operand. It covers the operand's suffixes but not a
// product: -a**1 inverts the dilated a, while -a*b is (-a)*b. A second minus directly after the
// first is not accepted.
MaskExpressionParser::Node MaskExpressionParser::unary_term(size_t& p) {
    size_t q = p;
    if (!token('-', q)) return operand(p);
    const size_t at = q - 1;
    Node inner = operand(q);
    if (!inner) return nullptr;
    const size_t depth = inner->term_depth + 1;
    if (!within_depth(depth, at)) return nullptr;
    auto result = std::make_unique<OperationExpression>(std::make_unique<BoundsExpression>());
    result->rest.emplace_back(MaskOperation::Difference, std::move(inner));
    result->depth = result->term_depth = depth;
    p = q;
    return result;
}

// The primary is read once and its suffixes after it: a dilation first (then
// an optional translation), or an optional translation followed by an
// optional dilation. The suffix written first is the inner node.
MaskExpressionParser::Node MaskExpressionParser::operand(size_t& p) {
    size_t q = p;
    Node node = primary(q);
    if (!node) return nullptr;
    auto dilation = [&](size_t& r) -> bool {
        size_t s = r;
        if (!token('*', s)) return false;
        const size_t at = s - 1;
        double amount = 0;
        if (!token('*', s) || !number(s, amount)) return false;
        if (!within_depth(node->depth + 1, at)) return false;
        node = std::make_unique<DilationExpression>(std::move(node), amount);
        r = s;
        return true;
    };
    auto translation = [&](size_t& r) -> bool {
        size_t s = r;
        if (!token('@', s)) return false;
        const size_t at = s - 1;
        double x = 0, y = 0;
        if (!pair(s, x, y)) return false;
        if (!within_depth(node->depth + 1, at)) return false;
        node = std::make_unique<TranslationExpression>(std::move(node), x, y);
        r = s;
        return true;
    };
    // A false result can also mean that a number or depth check has stopped the parse, so stopped_
    // is tested before the other suffix is tried.
    if (dilation(q)) {
        if (!stopped_) translation(q);
    } else if (!stopped_ && translation(q)) {
        if (!stopped_) dilation(q);
    }
    if (stopped_) return nullptr;
    p = q;
    return node;
}

MaskExpressionParser::Node MaskExpressionParser::primary(size_t& p) {
    if (stopped_) return nullptr;
    size_t q = p;
    // A parenthesis can open the bounds, a layer pair or a group, tried in that order from the
    // same q. "(1, 0)" is layer 1, datatype 0; "((1, 0))" fails as a pair at its second
    // parenthesis and is read as a group.
    if (token('(', q)) {
        const size_t open = q - 1;
        size_t r = q;
        if (token(')', r)) {
            p = r;
            return std::make_unique<BoundsExpression>();
        }
        r = q;
        uint32_t layer = 0, datatype = 0;
        if (integer(r, layer) && token(',', r) && integer(r, datatype) && token(')', r)) {
            p = r;
            return std::make_unique<LayerExpression>(Layer{layer, datatype});
        }
        if (stopped_) return nullptr;
        // Counted apart from the mask depth: redundant parentheses add no node, so within_depth()
        // would not notice them while each one takes another round of recursion.
        if (nesting_ >= MaskSpec::max_depth) {
            fail_at(open);
            return nullptr;
        }
        r = q;
        ++nesting_;
        Node inner = xor_term(r);
        --nesting_;
        if (!inner || !token(')', r)) return nullptr;
        p = r;
        return inner;
    }
    std::string name;
    if (!quoted_name(q, name)) return nullptr;
    if (!layers_) {
        error.error("Technology must be provided to parse layer name '" + name + "'.");
        return nullptr;
    }
    const Layer* layer = layers_->find(name);
    if (!layer) {
        error.error("LayerSpec name '" + name + "' not found in technology '" + layers_->table_name() + "'.");
        return nullptr;
    }
    p = q;
    return std::make_unique<LayerExpression>(*layer);
}

std::shared_ptr<MaskSpec> parse_mask_expression(std::string_view text, const LayerTable* layers,
                                                ErrorHandler& error) {
    MaskExpressionParser parser(text, layers);
    // A root can exist beside an error, for instance when text is left over after a complete term,
    // so both are tested.
    if (parser.error.has_error() || !parser.root()) {
        error.error(parser.error.message);
        return nullptr;
    }
    return std::make_shared<MaskSpec>(parser.root()->evaluate());
}

}  // namespace zelk
