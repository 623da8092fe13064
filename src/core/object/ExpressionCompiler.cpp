/*
 * Compiles arithmetic text into a flat postfix program and runs that program on a small stack of
 * doubles. The parser reads one token ahead and descends through one method per precedence level,
 * emitting each operator after its operands and folding those whose operands are all constants.
 * Variables are compiled to addresses, so a program sees their current values at every run and
 * they must outlive it. The parser bounds the stack depth, which lets evaluation run without
 * checks.
 */
#include "object/ExpressionCompiler.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace zelk {

namespace {

using Op = ExpressionProgram::Op;
using Instruction = ExpressionProgram::Instruction;

constexpr double constant_e = 2.718281828459045;
constexpr double constant_pi = 3.141592653589793;

double fn_abs(double a) { return std::fabs(a); }
double fn_acos(double a) { return std::acos(a); }
double fn_asin(double a) { return std::asin(a); }
double fn_atan(double a) { return std::atan(a); }
double fn_ceil(double a) { return std::ceil(a); }
double fn_cos(double a) { return std::cos(a); }
double fn_cosh(double a) { return std::cosh(a); }
double fn_exp(double a) { return std::exp(a); }
double fn_floor(double a) { return std::floor(a); }
double fn_ln(double a) { return std::log(a); }
double fn_log10(double a) { return std::log10(a); }
double fn_sin(double a) { return std::sin(a); }
double fn_sinh(double a) { return std::sinh(a); }
double fn_sqrt(double a) { return std::sqrt(a); }
double fn_tan(double a) { return std::tan(a); }
double fn_tanh(double a) { return std::tanh(a); }

// Truth means greater than zero, and the result is one of the operands, not 0 or 1: and(2, 3) is
// 3, and(-1, 3) is -1. Both operands have been computed by the time this runs.
double fn_and(double a, double b) { return a > 0 ? b : a; }
double fn_or(double a, double b) { return a > 0 ? a : b; }
double fn_atan2(double a, double b) { return std::atan2(a, b); }
// A comparison with NaN is false, so the first operand is returned: max(1, NaN) is 1, but max(NaN,
// 1) is NaN.
double fn_max(double a, double b) { return a < b ? b : a; }
double fn_min(double a, double b) { return a < b ? a : b; }
double fn_pow(double a, double b) { return std::pow(a, b); }

struct FunctionInfo {
    std::string_view name;
    int arity;
    ExpressionProgram::Function1 f1;
    ExpressionProgram::Function2 f2;
};

// Both "ln" and "log" are the natural logarithm. "if" has no function pointer because the parser
// turns it into a select instruction.
constexpr FunctionInfo function_table[] = {
    {"abs", 1, fn_abs, nullptr},     {"acos", 1, fn_acos, nullptr},   {"and", 2, nullptr, fn_and},
    {"asin", 1, fn_asin, nullptr},   {"atan2", 2, nullptr, fn_atan2}, {"atan", 1, fn_atan, nullptr},
    {"ceil", 1, fn_ceil, nullptr},   {"cos", 1, fn_cos, nullptr},     {"cosh", 1, fn_cosh, nullptr},
    {"exp", 1, fn_exp, nullptr},     {"floor", 1, fn_floor, nullptr}, {"if", 3, nullptr, nullptr},
    {"ln", 1, fn_ln, nullptr},       {"log", 1, fn_ln, nullptr},      {"log10", 1, fn_log10, nullptr},
    {"max", 2, nullptr, fn_max},     {"min", 2, nullptr, fn_min},     {"or", 2, nullptr, fn_or},
    {"pow", 2, nullptr, fn_pow},     {"sin", 1, fn_sin, nullptr},     {"sinh", 1, fn_sinh, nullptr},
    {"sqrt", 1, fn_sqrt, nullptr},   {"tan", 1, fn_tan, nullptr},     {"tanh", 1, fn_tanh, nullptr},
};

const FunctionInfo* find_function(std::string_view name) {
    for (const auto& f : function_table)
        if (f.name == name) return &f;
    return nullptr;
}

// These tests cover ASCII alone and, unlike the <cctype> functions, don't depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Number parsing independent of the process locale.
double parse_number(const std::string& text) {
    // Created on the first call and kept for the life of the process. If it can't be made, the
    // fallback below reads the decimal point of the current locale.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale) return strtod_l(text.c_str(), nullptr, c_locale);
    return std::strtod(text.c_str(), nullptr);
}

// Result of one operator or function on its operands (a[0] is the deepest).
inline double apply(const Instruction& in, const double* a) noexcept {
    // Used for folding constants while parsing. Each case must agree with the one in evaluate(),
    // or an expression would change its value depending on whether its operands are constants.
    switch (in.op) {
        case Op::negate: return -a[0];
        case Op::add: return a[0] + a[1];
        case Op::subtract: return a[0] - a[1];
        case Op::multiply: return a[0] * a[1];
        case Op::divide: return a[0] / a[1];
        case Op::modulo: return std::fmod(a[0], a[1]);
        case Op::power: return std::pow(a[0], a[1]);
        case Op::call1: return in.function1(a[0]);
        case Op::call2: return in.function2(a[0], a[1]);
        case Op::select: return a[0] > 0 ? a[1] : a[2];
        default: return 0;
    }
}

// Number of values an instruction takes from the stack. Each instruction leaves one, so the depth
// changes by 1 minus this count; both depth calculations in the parser rely on it.
inline int operand_count(Op op) noexcept {
    switch (op) {
        case Op::constant:
        case Op::variable: return 0;
        case Op::negate:
        case Op::call1: return 1;
        case Op::select: return 3;
        default: return 2;
    }
}

}  // namespace

// Zero stands for an unknown name, which is unambiguous because every function in the table takes
// at least one argument.
int expression_function_arity(std::string_view name) {
    const FunctionInfo* f = find_function(name);
    return f ? f->arity : 0;
}

double ExpressionProgram::evaluate() const noexcept {
    // A program that was never compiled gives NaN instead of reading an empty stack.
    if (code_.empty()) return std::numeric_limits<double>::quiet_NaN();
    // Needs no bounds checks, since push() refuses code that would go deeper than this array.
    double stack[expression_max_stack];
    size_t sp = 0;
    for (const Instruction& in : code_) {
        switch (in.op) {
            case Op::constant: stack[sp++] = in.constant; break;
            case Op::variable: stack[sp++] = *in.variable; break;
            case Op::negate: stack[sp - 1] = -stack[sp - 1]; break;
            case Op::call1: stack[sp - 1] = in.function1(stack[sp - 1]); break;
            case Op::add: --sp; stack[sp - 1] += stack[sp]; break;
            // The right operand is on top: for 7 - 2 the stack holds 7, 2, and after the decrement
            // stack[sp - 1] is 7 and stack[sp] is 2.
            case Op::subtract: --sp; stack[sp - 1] -= stack[sp]; break;
            case Op::multiply: --sp; stack[sp - 1] *= stack[sp]; break;
            case Op::divide: --sp; stack[sp - 1] /= stack[sp]; break;
            case Op::modulo: --sp; stack[sp - 1] = std::fmod(stack[sp - 1], stack[sp]); break;
            case Op::power: --sp; stack[sp - 1] = std::pow(stack[sp - 1], stack[sp]); break;
            case Op::call2: --sp; stack[sp - 1] = in.function2(stack[sp - 1], stack[sp]); break;
            case Op::select:
                // The condition and both branches are already on the stack. With these three alone
                // sp falls from 3 to 1, so slot 0 is the condition and slots 1 and 2 are the
                // branches; the chosen one overwrites the condition.
                sp -= 2;
                stack[sp - 1] = stack[sp - 1] > 0 ? stack[sp] : stack[sp + 1];
                break;
        }
    }
    return stack[0];
}

// Single-use recursive descent parser. From loosest to tightest the levels are the comma list, +
// and -, then * / %, then ^, then signs, and last numbers, names and parentheses. A method expects
// the current token to be the first of its construct and leaves the first token after it. Errors
// don't throw: fail() makes the input look finished, and the callers unwind.
class ExpressionParser {
public:
    ExpressionParser(std::string_view text, const std::vector<CompilerVariable>& variables)
        : text_(text), variables_(variables) {}

    bool run(ExpressionProgram& program, CompileError& error) {
        next_token();
        parse_list();
        // The list ends at the first token it can't use, so anything left over, such as the ")" in
        // "1)", is an error.
        if (!failed_ && kind_ != Kind::end) fail("unexpected token " + quoted_token());
        if (failed_) {
            error.position = error_position_;
            error.detail = std::move(detail_);
            return false;
        }
        // The stack the final (folded) code needs.
        size_t depth = 0, max_depth = 0;
        // Replayed because folding may have removed pushes that depth_ counted. For "2 * u" the
        // depth goes 1, 2, 1, so the maximum is 2; "2 * 3" is folded to one constant and needs 1.
        for (const Instruction& in : code_) {
            int n = operand_count(in.op);
            depth = depth - n + 1;
            if (depth > max_depth) max_depth = depth;
        }
        // The program is written on success alone, so a failed compile leaves the caller's program
        // as it was.
        program.code_ = std::move(code_);
        program.code_.shrink_to_fit();
        program.max_stack_ = max_depth;
        error = CompileError{};
        return true;
    }

private:
    enum class Kind { end, number, identifier, op };

    // A view of the caller's text, as are the tokens cut from it; the text must stay alive while
    // the parser runs.
    std::string_view text_;
    const std::vector<CompilerVariable>& variables_;
    size_t position_ = 0;
    // Offset of the current token, from which fail() derives the reported position.
    size_t token_start_ = 0;
    Kind kind_ = Kind::end;
    char op_ = 0;
    std::string_view token_text_;
    double number_ = 0;

    std::vector<Instruction> code_;
    size_t depth_ = 0;  // logical stack depth of the code emitted so far
    // Open function calls and parentheses around the current token, changed through Nest.
    size_t nesting_ = 0;

    bool failed_ = false;
    size_t error_position_ = 0;
    std::string detail_;

    // Keeps the first failure, since unwinding callers may fail again with less useful messages.
    // Positions count bytes from 1, so an error at the first byte is reported as 1. Setting the
    // token to end makes every is_op() test false, which stops the parsing loops.
    void fail(std::string detail) {
        if (!failed_) {
            failed_ = true;
            error_position_ = token_start_ + 1;
            detail_ = std::move(detail);
        }
        kind_ = Kind::end;
        op_ = 0;
        token_text_ = {};
    }

    bool is_op(char c) const { return kind_ == Kind::op && op_ == c; }

    std::string quoted_token() const { return "'" + std::string(token_text_) + "'"; }

    void next_token() {
        // Reading on would replace the end token that fail() has set.
        if (failed_) return;
        while (position_ < text_.size() && is_space(text_[position_])) ++position_;
        token_start_ = position_;
        token_text_ = {};
        op_ = 0;
        if (position_ >= text_.size()) {
            kind_ = Kind::end;
            return;
        }
        char c = text_[position_];
        if (is_digit(c) || c == '.') {
            read_number();
        } else if (is_letter(c)) {
            // A name starts with a letter and goes on with letters, digits or underscores, so "_a"
            // is rejected while "a_1" is one token.
            size_t p = position_ + 1;
            while (p < text_.size() && (is_letter(text_[p]) || is_digit(text_[p]) || text_[p] == '_')) ++p;
            kind_ = Kind::identifier;
            token_text_ = text_.substr(position_, p - position_);
            position_ = p;
        } else if (std::string_view("+-*/%^(),").find(c) != std::string_view::npos) {
            kind_ = Kind::op;
            op_ = c;
            token_text_ = text_.substr(position_, 1);
            ++position_;
        } else {
            // The byte with its UTF-8 continuation bytes.
            size_t p = position_ + 1;
            while (p < text_.size() && (static_cast<unsigned char>(text_[p]) & 0xC0) == 0x80) ++p;
            std::string character(text_.substr(position_, p - position_));
            fail("unsupported character '" + character + "'");
        }
    }

    // Scans the longest valid number and leaves the rest for the next token. Signs aren't part of
    // it; parse_power() handles them. Both decimal and hexadecimal forms are read, with an
    // optional fraction and exponent: "0x1.8p1" is 1.5 times 2, or 3.
    void read_number() {
        const size_t n = text_.size();
        const size_t start = position_;
        size_t p = start;
        bool done = false;
        if (text_[p] == '0' && p + 1 < n && (text_[p + 1] == 'x' || text_[p + 1] == 'X')) {
            size_t q = p + 2, int_digits = 0, frac_digits = 0;
            while (q < n && is_hex_digit(text_[q])) ++q, ++int_digits;
            if (q < n && text_[q] == '.') {
                size_t r = q + 1;
                while (r < n && is_hex_digit(text_[r])) ++r, ++frac_digits;
                if (int_digits > 0 || frac_digits > 0) q = r;
            }
            // With no digit after "0x" the hexadecimal reading is given up, and the decimal branch
            // reads just the "0", leaving "x" as a name.
            if (int_digits > 0 || frac_digits > 0) {
                if (q < n && (text_[q] == 'p' || text_[q] == 'P')) {
                    size_t r = q + 1;
                    if (r < n && (text_[r] == '+' || text_[r] == '-')) ++r;
                    if (r < n && is_digit(text_[r])) {
                        while (r < n && is_digit(text_[r])) ++r;
                        q = r;
                    }
                }
                p = q;
                done = true;
            }
        }
        if (!done) {
            size_t int_digits = 0, frac_digits = 0;
            while (p < n && is_digit(text_[p])) ++p, ++int_digits;
            if (p < n && text_[p] == '.') {
                ++p;
                while (p < n && is_digit(text_[p])) ++p, ++frac_digits;
            }
            // Reached with a lone ".", as one digit on either side of the point is enough: "1."
            // and ".5" are both numbers.
            if (int_digits == 0 && frac_digits == 0) {
                fail("invalid number");
                return;
            }
            if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
                size_t r = p + 1;
                if (r < n && (text_[r] == '+' || text_[r] == '-')) ++r;
                // An exponent counts only if it has digits: "2e3" is 2000, but "2e" gives the
                // number 2 followed by the name "e".
                if (r < n && is_digit(text_[r])) {
                    while (r < n && is_digit(text_[r])) ++r;
                    p = r;
                }
            }
        }
        kind_ = Kind::number;
        token_text_ = text_.substr(start, p - start);
        // Copied to a string because the view into the text has no terminating null, which the
        // conversion needs.
        number_ = parse_number(std::string(token_text_));
        position_ = p;
    }

    void expect(char c) {
        if (is_op(c)) {
            next_token();
        } else {
            fail(std::string("expected '") + c + "'");
        }
    }

    // Code emission with constant folding and stack-depth accounting.
    void push(const Instruction& in) {
        if (failed_) return;
        // Counts the operands waiting on the stack. The check is needed here alone, because no
        // other instruction makes the stack deeper.
        if (depth_ + 1 > expression_max_stack) {
            fail("expression too complex");
            return;
        }
        ++depth_;
        code_.push_back(in);
    }
    void push_constant(double value) {
        Instruction in;
        in.op = Op::constant;
        in.constant = value;
        push(in);
    }
    // Adds an instruction whose operands have been emitted, or replaces both by the result when
    // the operands are constants. For "2 * 3" the code holds 2, 3 and ends up holding 6.
    void emit(const Instruction& in) {
        if (failed_) return;
        const size_t n = static_cast<size_t>(operand_count(in.op));
        // Done before folding, as the result takes one slot either way; this is why the folded
        // constant is appended directly and not through push(), which would count it again.
        depth_ = depth_ - n + 1;
        if (code_.size() >= n) {
            bool constants = true;
            // If the last n instructions are all constants, they are the n operands. In "u * 2 *
            // 3" the second product follows a multiply and a 3, so it isn't folded.
            for (size_t i = code_.size() - n; i < code_.size(); ++i)
                if (code_[i].op != Op::constant) constants = false;
            if (constants) {
                double args[3];
                for (size_t i = 0; i < n; ++i) args[i] = code_[code_.size() - n + i].constant;
                double value = apply(in, args);
                code_.resize(code_.size() - n);
                Instruction folded;
                folded.op = Op::constant;
                folded.constant = value;
                code_.push_back(folded);
                return;
            }
        }
        code_.push_back(in);
    }
    void emit_op(Op op) {
        Instruction in;
        in.op = op;
        in.constant = 0;
        emit(in);
    }

    // Nesting guard of parse_base.
    struct Nest {
        // Tied to scope so that the count is restored on each of the early returns in
        // parse_base().
        explicit Nest(ExpressionParser& p) : parser(p) { ++parser.nesting_; }
        ~Nest() { --parser.nesting_; }
        ExpressionParser& parser;
    };

    void parse_list() {
        // Remembers the state before the first element, so that dropping an element also drops its
        // stack slot: "(1, 2)" leaves just the 2.
        size_t start = code_.size();
        size_t depth = depth_;
        parse_expr();
        while (!failed_ && is_op(',')) {
            // Only the last element gives the value; the others are checked only.
            code_.resize(start);
            depth_ = depth;
            next_token();
            parse_expr();
        }
    }

    void parse_expr() {
        parse_term();
        while (!failed_ && (is_op('+') || is_op('-'))) {
            // Taken before next_token(), which overwrites op_. Emitting inside the loop groups
            // from the left: 8 - 3 - 2 is (8 - 3) - 2, or 3.
            Op op = op_ == '+' ? Op::add : Op::subtract;
            next_token();
            parse_term();
            emit_op(op);
        }
    }

    void parse_term() {
        parse_factor();
        while (!failed_ && (is_op('*') || is_op('/') || is_op('%'))) {
            Op op = op_ == '*' ? Op::multiply : op_ == '/' ? Op::divide : Op::modulo;
            next_token();
            parse_factor();
            emit_op(op);
        }
    }

    // Powers group from the right, so every operand is pushed before the first power is emitted: 2
    // ^ 3 ^ 2 holds 2, 3, 2, then 2, 9, then 512. A long chain therefore uses one stack slot per
    // operand.
    void parse_factor() {
        bool first_negative = parse_power();
        size_t count = 0;
        while (!failed_ && is_op('^')) {
            next_token();
            // An exponent's sign is applied at once, so 2 ^ -1 is 0.5.
            if (parse_power()) emit_op(Op::negate);
            ++count;
        }
        // Operands o0 … om are on the stack: fold from the right.
        for (size_t i = 0; i < count; ++i) emit_op(Op::power);
        // The leading sign comes after the powers, so -2 ^ 2 is -4 and not 4.
        if (first_negative) emit_op(Op::negate);
    }

    // Returns the sign flag; the sign is not applied here.
    bool parse_power() {
        bool negative = false;
        while (!failed_ && (is_op('+') || is_op('-'))) {
            // Signs may repeat and cancel out in pairs: "--3" is 3.
            if (op_ == '-') negative = !negative;
            next_token();
        }
        parse_base();
        return negative;
    }

    // Entered before the argument of a function or a parenthesised list.
    bool deeper() {
        // Limits the parser's recursion, and with it the native call stack, because only function
        // arguments and parentheses lead back into deeper levels.
        if (nesting_ >= expression_max_nesting) {
            fail("expression nested too deeply");
            return false;
        }
        return true;
    }

    void parse_base() {
        if (failed_) return;
        switch (kind_) {
            case Kind::number:
                push_constant(number_);
                next_token();
                return;
            case Kind::identifier: {
                // Kept aside because next_token() clears token_text_.
                std::string_view name = token_text_;
                // Variables are looked up before constants and functions, so one named "pi" or
                // "sin" hides the built-in. Among equal names the first in the list wins.
                for (const CompilerVariable& v : variables_) {
                    if (v.name == name) {
                        Instruction in;
                        in.op = Op::variable;
                        // The address is stored, not the value, so the instruction isn't a
                        // constant and operations on it aren't folded.
                        in.variable = v.value;
                        push(in);
                        next_token();
                        return;
                    }
                }
                if (name == "e" || name == "pi") {
                    double value = name == "e" ? constant_e : constant_pi;
                    next_token();
                    // Empty parentheses are optional: "pi" and "pi()" mean the same.
                    if (is_op('(')) {
                        next_token();
                        expect(')');
                    }
                    push_constant(value);
                    return;
                }
                if (const FunctionInfo* f = find_function(name)) {
                    if (!deeper()) return;
                    Nest nest(*this);
                    next_token();
                    if (f->arity == 1) {
                        // One-argument functions take a signed operand and don't need parentheses.
                        // The operand stops before "^", so "sin u ^ 2" squares the sine. With
                        // parentheses, as in "sin(u)", the call and the parentheses each count as
                        // a nesting level.
                        if (parse_power()) emit_op(Op::negate);
                        Instruction in;
                        in.op = Op::call1;
                        in.function1 = f->f1;
                        emit(in);
                        return;
                    }
                    expect('(');
                    parse_expr();
                    // Exactly arity - 1 commas are required. A missing or surplus argument makes
                    // one of the expect() calls fail, and the remaining steps then do nothing.
                    for (int i = 1; i < f->arity; ++i) {
                        expect(',');
                        parse_expr();
                    }
                    expect(')');
                    Instruction in;
                    if (f->arity == 3) {
                        // Both branches are compiled and computed; the condition merely picks
                        // which result is kept.
                        in.op = Op::select;
                        in.constant = 0;
                    } else {
                        in.op = Op::call2;
                        in.function2 = f->f2;
                    }
                    emit(in);
                    return;
                }
                fail("unknown identifier '" + std::string(name) + "'");
                return;
            }
            case Kind::op:
                if (op_ == '(') {
                    if (!deeper()) return;
                    Nest nest(*this);
                    next_token();
                    parse_list();
                    expect(')');
                    return;
                }
                fail("unexpected token " + quoted_token());
                return;
            case Kind::end:
                // An operand was needed but the text ended, as in an empty text or after "1 +",
                // where the reported position is 4, one past the last byte.
                fail("unexpected token ''");
                return;
        }
    }
};

bool compile_expression(std::string_view text, const std::vector<CompilerVariable>& variables,
                        ExpressionProgram& program, CompileError& error) {
    ExpressionParser parser(text, variables);
    return parser.run(program, error);
}

}  // namespace zelk
