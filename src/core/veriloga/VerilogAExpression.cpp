/*
 * Translates TinyExpr texts into Verilog-A texts in a single pass, building strings directly
 * instead of a syntax tree. translate_expression walks the parameter table in order and keeps a
 * map from names to finished texts, so an entry can refer to the inputs and to earlier entries
 * only. For each text entry an ExpressionTranslator runs a recursive descent over one token of
 * look-ahead: next_token replaces the current token, and the parse methods consume tokens and
 * return text. A failure records one message and turns the current token into the end token, which
 * makes the loops stop and the calls unwind.
 */
#include "veriloga/VerilogAExpression.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "veriloga/VerilogAText.hpp"

namespace zelk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_operator(char c) {
    // The view stops before the literal's terminating NUL, so a NUL byte in the text is no
    // operator and is reported as unsupported.
    for (char op : std::string_view("+-*/%^(),"))
        if (c == op) return true;
    return false;
}

// Numbers read the same whatever locale the process runs in.
double parse_c_number(const std::string& text) {
    // Created on the first call and kept for the life of the process, since building a locale for
    // each number would be wasteful.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// Digits from `i` on; the position after them.
size_t skip_digits(std::string_view text, size_t i, bool (*digit)(char)) {
    while (i < text.size() && digit(text[i])) ++i;
    return i;
}

// The end of an exponent at `i` (letter, sign, digits), or `i` when there is
// none.
size_t scan_exponent(std::string_view text, size_t i, char lower, char upper) {
    if (i >= text.size() || (text[i] != lower && text[i] != upper)) return i;
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t k = skip_digits(text, j, is_digit);
    // Without a digit after the letter and sign nothing is consumed: "2e+" reads as the number 2,
    // and the "e" starts the next token.
    return k > j ? k : i;
}

}  // namespace

ExpressionTranslator::ExpressionTranslator(std::string_view text, const std::map<std::string, std::string>& symbols,
                                           VerilogABuilder& builder, const std::string& name,
                                           const std::string& parameter, ErrorHandler& errors)
    : text_(text), symbols_(symbols), builder_(builder), name_(name), parameter_(parameter), errors_(errors) {}

// Finds the end of the number at `start` without converting it, or returns `start` when there is
// none. The caller guarantees that `start` lies inside the text.
size_t ExpressionTranslator::scan_number(size_t start) const {
    std::string_view t = text_;
    // Hexadecimal form, for example "0x1.8p1", which is 1.5 * 2 = 3. When no hex digit follows the
    // prefix, control drops to the decimal scan, which takes just the "0" and leaves the "x" as an
    // identifier.
    if (t[start] == '0' && start + 1 < t.size() && (t[start + 1] == 'x' || t[start + 1] == 'X')) {
        size_t i = start + 2;
        size_t whole = skip_digits(t, i, is_hex_digit);
        size_t end = whole;
        bool mantissa = whole > i;
        if (end < t.size() && t[end] == '.') {
            size_t fraction = skip_digits(t, end + 1, is_hex_digit);
            // The point belongs to the number when digits stand on at least one side of it, so
            // "0x1." and "0x.8" both pass.
            if (mantissa || fraction > end + 1) {
                mantissa = true;
                end = fraction;
            }
        }
        // The exponent of a hex number follows "p", because "e" is itself a hex digit; its own
        // digits are decimal.
        if (mantissa) return scan_exponent(t, end, 'p', 'P');
    }
    size_t whole = skip_digits(t, start, is_digit);
    size_t end = whole;
    bool digits = whole > start;
    if (end < t.size() && t[end] == '.') {
        size_t fraction = skip_digits(t, end + 1, is_digit);
        if (!digits && fraction == end + 1) return start;  // a lone point
        digits = true;
        end = fraction;
    }
    if (!digits) return start;
    return scan_exponent(t, end, 'e', 'E');
}

// Reads the next token into token_kind_, token_text_ and token_start_, overwriting the current
// one. Callers must copy what they still need of the old token first. At the end of the text it
// can be called repeatedly and keeps giving the end token.
void ExpressionTranslator::next_token() {
    while (position_ < text_.size() && is_space(text_[position_])) ++position_;
    token_start_ = position_;
    token_text_.clear();
    if (position_ >= text_.size()) {
        token_kind_ = end;
        return;
    }
    char c = text_[position_];
    if (is_digit(c) || c == '.') {
        size_t stop = scan_number(position_);
        if (stop == position_) {
            fail("invalid number");
            return;
        }
        token_kind_ = number;
        token_text_.assign(text_.substr(position_, stop - position_));
        position_ = stop;
    } else if (is_letter(c)) {
        // An underscore may follow the first letter but cannot start a name; a leading one ends up
        // as an unsupported character.
        size_t stop = position_ + 1;
        while (stop < text_.size() && (is_letter(text_[stop]) || is_digit(text_[stop]) || text_[stop] == '_')) ++stop;
        token_kind_ = identifier;
        token_text_.assign(text_.substr(position_, stop - position_));
        position_ = stop;
    } else if (is_operator(c)) {
        // An operator's kind is its own character code. The smallest is '%' with 37, so none
        // collides with the named kinds 0 to 2.
        token_kind_ = static_cast<unsigned char>(c);
        token_text_.assign(1, c);
        ++position_;
    } else {
        // Takes the UTF-8 continuation bytes along, so that the message quotes a whole character
        // and not a fragment of one.
        size_t stop = position_ + 1;
        while (stop < text_.size() && (static_cast<unsigned char>(text_[stop]) & 0xC0) == 0x80) ++stop;
        fail("unsupported character " + quote_for_message(text_.substr(position_, stop - position_)));
    }
}

// Only the first failure is reported; later ones are consequences of it. The end token matches no
// operator and no expected character, so the parser stops reading while partial texts travel up,
// and translate() drops them.
void ExpressionTranslator::fail(const std::string& detail) {
    if (!failed_)
        errors_.error("Unsupported TinyExpr syntax at position " + std::to_string(token_start_ + 1) + ": " + detail +
                      ".");
    failed_ = true;
    token_kind_ = end;
    token_text_.clear();
}

void ExpressionTranslator::expect(char c) {
    if (token_kind_ == static_cast<unsigned char>(c)) {
        next_token();
        return;
    }
    fail("expected " + quote_for_message(std::string(1, c)));
}

// Fails in the same way as fail(), but with a message that names the parameter instead of a
// position. Chains call it while they grow, before the joined text is built.
bool ExpressionTranslator::within_limit(size_t size) {
    if (size <= verilog_a_expression_max_bytes) return true;
    if (!failed_)
        errors_.error("Translated expression of " + quote_for_message(parameter_) + " exceeds " +
                      std::to_string(verilog_a_expression_max_bytes) + " bytes.");
    failed_ = true;
    token_kind_ = end;
    token_text_.clear();
    return false;
}

namespace {

// "((a) + (b)) - (c)": the operands of one precedence level, applied left to
// right with every operand parenthesised.
std::string left_associated(const std::string& first, const std::vector<std::pair<char, std::string>>& rest,
                            size_t size) {
    std::string result;
    result.reserve(size);
    // One opening parenthesis per later operand. For a - b + c there are two, giving "((a) - (b))
    // + (c)".
    result.append(rest.size(), '(');
    result += first;
    for (const auto& [op, operand] : rest) {
        result += ") ";
        result.push_back(op);
        result += " (";
        result += operand;
        result.push_back(')');
    }
    return result;
}

}  // namespace

std::string ExpressionTranslator::translate() {
    next_token();
    std::string result = parse_list();
    // The grammar stops at the first token it cannot use, so leftovers such as the second number
    // in "2 3" are caught here.
    if (!failed_ && token_kind_ != end) fail("unexpected token " + quote_for_message(token_text_));
    return failed_ ? std::string() : result;
}

// Earlier items are parsed and their text is dropped, but conditionals inside them have already
// gone through the builder.
std::string ExpressionTranslator::parse_list() {
    std::string result = parse_expr();
    while (token_kind_ == ',') {
        next_token();
        result = parse_expr();
    }
    return result;
}

// A left-associative chain a op b op c is written ((a) op (b)) op (c):
// all opening parentheses first, so the text is built once.
std::string ExpressionTranslator::parse_expr() {
    std::string first = parse_term();
    // A lone term is passed up untouched, without extra parentheses.
    if (token_kind_ != '+' && token_kind_ != '-') return first;
    std::vector<std::pair<char, std::string>> rest;
    size_t size = first.size();
    while (token_kind_ == '+' || token_kind_ == '-') {
        char op = static_cast<char>(token_kind_);
        next_token();
        rest.emplace_back(op, parse_term());
        // left_associated adds 7 bytes around each operand, so counting 8 keeps `size` an upper
        // bound that also serves as the reservation.
        size += rest.back().second.size() + 8;
        if (!within_limit(size)) return {};
    }
    const std::string result = left_associated(first, rest, size);
    return within_limit(result.size()) ? result : std::string();
}

std::string ExpressionTranslator::parse_term() {
    std::string first = parse_factor();
    if (token_kind_ != '*' && token_kind_ != '/' && token_kind_ != '%') return first;
    std::vector<std::pair<char, std::string>> rest;
    size_t size = first.size();
    while (token_kind_ == '*' || token_kind_ == '/' || token_kind_ == '%') {
        char op = static_cast<char>(token_kind_);
        next_token();
        // Refused before the right operand is read, so the message points at the token after the
        // '%'.
        if (op == '%') {
            fail("modulo operator is not supported");
            return {};
        }
        rest.emplace_back(op, parse_factor());
        size += rest.back().second.size() + 8;
        if (!within_limit(size)) return {};
    }
    const std::string result = left_associated(first, rest, size);
    return within_limit(result.size()) ? result : std::string();
}

// Powers group to the right, and a sign before the first operand applies to the whole chain: -a^b
// becomes "-(pow((a), (b)))". A sign before a later operand stays with that operand: a^-b becomes
// "pow((a), (-(b)))".
std::string ExpressionTranslator::parse_factor() {
    bool first_negative = false;
    std::vector<std::string> operands;
    operands.push_back(parse_power(first_negative));
    size_t size = operands.back().size();
    while (token_kind_ == '^') {
        next_token();
        bool negative = false;
        std::string operand = parse_power(negative);
        operands.push_back(negative ? "-(" + operand + ")" : std::move(operand));
        // Each further operand costs 11 bytes, 5 for "pow((", 4 for "), (" and 2 for "))"; 12
        // keeps the sum above the real length.
        size += operands.back().size() + 12;
        if (!within_limit(size)) return {};
    }
    std::string result;
    if (operands.size() == 1) {
        result = std::move(operands[0]);
    } else {
        // a^b^c is pow((a), (pow((b), (c)))).
        result.reserve(size + 4);
        for (size_t i = 0; i + 1 < operands.size(); ++i) {
            result += "pow((";
            result += operands[i];
            result += "), (";
        }
        result += operands.back();
        for (size_t i = 0; i + 1 < operands.size(); ++i) result += "))";
    }
    if (first_negative) result = "-(" + result + ")";
    return within_limit(result.size()) ? result : std::string();
}

// Folds a run of signs into one flag, so "--a" is not negative and "-+a" is. The text comes back
// unsigned, because the caller decides how far the sign reaches.
std::string ExpressionTranslator::parse_power(bool& negative) {
    negative = false;
    while (token_kind_ == '+' || token_kind_ == '-') {
        if (token_kind_ == '-') negative = !negative;
        next_token();
    }
    return parse_base();
}

std::string ExpressionTranslator::parse_base() {
    // Every nested parenthesis or function argument passes through here again, so this one counter
    // bounds the whole recursion.
    if (depth_ >= verilog_a_expression_max_depth) {
        fail("nesting too deep");
        return {};
    }
    // The destructor lowers the depth on every return path below, including the failing ones.
    struct Depth {
        size_t& depth;
        explicit Depth(size_t& d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    } guard(depth_);

    if (token_kind_ == number) {
        double value = parse_c_number(token_text_);
        // next_token moves token_start_, so the start is kept and put back for the message to
        // point at the number itself.
        size_t start = token_start_;
        next_token();
        // An overflowing literal such as 1e999 is read as infinity and fails this comparison.
        if (std::fabs(value) <= std::numeric_limits<double>::max()) return verilog_a_number(value, errors_);
        token_start_ = start;
        fail("non-finite numbers are not supported");
        return {};
    }
    if (token_kind_ == identifier) {
        // Parameters are looked up first, so one named "e", "pi" or like a function hides the
        // built-in meaning. Its text is inserted bare; the operators around it add the
        // parentheses.
        auto symbol = symbols_.find(token_text_);
        if (symbol != symbols_.end()) {
            next_token();
            return symbol->second;
        }
        if (token_text_ == "e" || token_text_ == "pi") {
            double value = token_text_ == "e" ? 2.718281828459045 : 3.141592653589793;
            next_token();
            // Both "pi" and "pi()" are accepted.
            if (token_kind_ == '(') {
                next_token();
                expect(')');
            }
            return verilog_a_number(value, errors_);
        }
        auto function = verilog_a_function_arity.find(token_text_);
        if (function != verilog_a_function_arity.end()) {
            const std::string function_name = function->first;
            const int arity = function->second;
            next_token();
            std::vector<std::string> arguments;
            // A one-argument function binds tighter than '^' and needs no parentheses: "sin x^2"
            // is (sin x)^2. With "sin(a, b)" the parentheses hold a comma list, so the argument is
            // b.
            if (arity == 1) {
                bool negative = false;
                std::string argument = parse_power(negative);
                arguments.push_back(negative ? "-(" + argument + ")" : std::move(argument));
            } else {
                expect('(');
                for (int i = 0; i < arity; ++i) {
                    if (i) expect(',');
                    arguments.push_back(parse_expr());
                }
                expect(')');
            }
            // After a failure the argument texts may be empty or partial, so nothing must reach
            // the builder from here on.
            if (failed_) return {};
            std::string call = emit_call(function_name, arguments);
            return within_limit(call.size()) ? call : std::string();
        }
        fail("unknown identifier " + quote_for_message(token_text_));
        return {};
    }
    if (token_kind_ == '(') {
        next_token();
        // The parentheses themselves are dropped, since each enclosing operator or call writes its
        // own.
        std::string inner = parse_list();
        expect(')');
        return inner;
    }
    fail("unexpected token " + quote_for_message(token_text_));
    return {};
}

std::string ExpressionTranslator::emit_call(const std::string& function, std::vector<std::string>& arguments) {
    // A value counts as true when it is above zero. "and" gives the second argument if the first
    // is true, otherwise the first; "or" gives the first if it is true, otherwise the second. So
    // and(2, 3) is 3 and or(2, 3) is 2.
    if (function == "if" || function == "and" || function == "or") {
        const std::string condition = "(" + arguments[0] + ") > 0.0";
        const std::string base = name_ + "_condition";
        if (function == "if") return builder_.select(condition, arguments[1], arguments[2], base);
        if (function == "and") return builder_.select(condition, arguments[1], arguments[0], base);
        return builder_.select(condition, arguments[0], arguments[1], base);
    }
    // Rounds up by mirroring: for 1.2, floor(-1.2) is -2 and the result is 2.
    if (function == "ceil") return "-floor(-(" + arguments[0] + "))";
    // Verilog-A calls the natural logarithm ln and the decimal one log, so both names change.
    if (function == "log") return "ln(" + arguments[0] + ")";
    if (function == "log10") return "log(" + arguments[0] + ")";
    return function + "(" + join_strings(arguments, ", ") + ")";
}

bool translate_expression(VerilogABuilder& builder, const Expression& expression,
                          const std::vector<VerilogASignal>& inputs, const std::string& name,
                          std::vector<VerilogASignal>& outputs, ErrorHandler& error) {
    // The first k entries are the independent parameters. A negative count turns into a huge value
    // here and is refused by the comparison below.
    const size_t k = static_cast<size_t>(expression.parameter_count);
    if (k != inputs.size() || k > expression.entries.size()) {
        error.error("Expression parameters do not match the inputs.");
        return false;
    }
    std::map<std::string, std::string> symbols;
    // emplace keeps the first text for a repeated name, here and for the dependent entries below.
    for (size_t i = 0; i < k; ++i) symbols.emplace(expression.entries[i].name, inputs[i].real);
    outputs.clear();
    for (size_t i = k; i < expression.entries.size(); ++i) {
        const ExpressionEntry& entry = expression.entries[i];
        std::string result;
        if (!entry.text.empty()) {
            ExpressionTranslator translator(entry.text, symbols, builder, name, entry.name, error);
            result = translator.translate();
        } else {
            result = verilog_a_number(entry.value, error);
        }
        // Looks at the handler as a whole, so an error recorded before this call also stops the
        // loop, after its first entry.
        if (error.has_error()) return false;
        // The copy into the outputs must come before the text is moved into the symbol table. The
        // empty second text marks a signal without imaginary part.
        outputs.push_back({result, std::string()});
        symbols.emplace(entry.name, std::move(result));
    }
    return true;
}

}  // namespace zelk
