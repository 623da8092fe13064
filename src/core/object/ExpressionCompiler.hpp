#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Compiler of the arithmetic-expression language of `zelk::Expression`
// (TinyExpr syntax). The grammar is the one the Verilog-A translator re-parses,
// so both agree on every accepted text:
//
//   list   = expr { "," expr }           value of the last expr
//   expr   = term { ("+" | "-") term }    left to right
//   term   = factor { ("*" | "/" | "%") factor }   left to right
//   factor = power { "^" power }          right to left: a^b^c = a^(b^c)
//   power  = { "+" | "-" } base           odd count of "-" negates
//   base   = number | variable | constant | function call | "(" list ")"
//
// - The sign of the first power of a factor applies to the whole "^" chain
//   (-2^2 = -4); the sign of a later power applies to that power alone
//   (2^-3 = 0.125; 2^-3^2 = 2^((-3)^2)).
// - A one-argument function takes a power, not a parenthesised list:
//   `sin x^2` = (sin x)^2, `sin -x` = sin(-x); `sin(1, 2)` is sin of the list
//   (1, 2), whose value is 2. Two- and three-argument functions take
//   "(" expr "," expr ["," expr] ")".
// - Names are looked up in this order: the variables (exact, case-sensitive,
//   first match wins), the constants `e` and `pi` (also as `e()` and
//   `pi()`), the functions. So a variable may shadow a constant or function.
// - Tokens: decimal numbers (digits [. digits] | . digits, then an optional
//   e/E exponent), hexadecimal numbers (0x mantissa with an optional p/P
//   power-of-two exponent), identifiers [A-Za-z][A-Za-z0-9_]*, and the nine
//   characters + - * / % ^ ( ) ,. White space is blank, tab, LF and CR. A
//   number too large for a double has the value infinity.
// - Semantics: IEEE double arithmetic; `a % b` is std::fmod(a, b) (sign of a,
//   NaN for b = 0); `^` and pow are std::pow; ln and log are the natural
//   logarithm; abs is fabs; max(a, b) = a < b ? b : a; min(a, b) = a < b ? a :
//   b; if(a, b, c) = b when a > 0 else c; and(a, b) = b when a > 0 else a;
//   or(a, b) = a when a > 0 else b (a NaN condition counts as not > 0). All
//   arguments are evaluated (there are no side effects).
//
// Errors carry the 1-based byte position of the token at which the parser
// stopped (the text length plus one at the end of the text), as the
// translator reports it, and a short detail text.
//
// The compiled program is postfix code evaluated over a fixed-size stack: no
// allocation and no recursion during evaluation. The parser's recursion depth
// (parentheses and function arguments) and the program's stack depth are
// bounded; exceeding either bound is a compile error.

// At most this many parentheses and function calls nested in one another.
inline constexpr size_t expression_max_nesting = 256;
// At most this many values pending on the evaluation stack.
inline constexpr size_t expression_max_stack = 512;

// A name visible to a compiled text and the address its value is read from at
// each evaluation. The address must stay valid while the program is used.
struct CompilerVariable {
    std::string_view name;
    const double* value = nullptr;
};

struct CompileError {
    size_t position = 0;  // 1-based byte position; 0 when there is no error
    std::string detail;
};

class ExpressionProgram {
public:
    enum class Op : uint8_t { constant, variable, negate, add, subtract, multiply, divide, modulo, power,
                              call1, call2, select };
    using Function1 = double (*)(double);
    using Function2 = double (*)(double, double);

    struct Instruction {
        Op op;
        union {
            double constant;
            const double* variable;
            Function1 function1;
            Function2 function2;
        };
    };

    ExpressionProgram() = default;
    ExpressionProgram(ExpressionProgram&&) noexcept = default;
    ExpressionProgram& operator=(ExpressionProgram&&) noexcept = default;
    // Programs hold addresses of their variables: they are rebuilt, never copied.
    ExpressionProgram(const ExpressionProgram&) = delete;
    ExpressionProgram& operator=(const ExpressionProgram&) = delete;

    bool empty() const noexcept { return code_.empty(); }
    // The value of the text at the current variable values; NaN when empty.
    double evaluate() const noexcept;

    const std::vector<Instruction>& code() const noexcept { return code_; }
    size_t max_stack() const noexcept { return max_stack_; }

private:
    friend class ExpressionParser;
    std::vector<Instruction> code_;
    size_t max_stack_ = 0;
};

// Compiles `text` against the variables. On success replaces `program` and
// returns true; on failure leaves `program` unchanged, fills `error` and
// returns false. Never throws except std::bad_alloc.
bool compile_expression(std::string_view text, const std::vector<CompilerVariable>& variables,
                        ExpressionProgram& program, CompileError& error);

// Number of arguments of a known function name, 0 when the name is not a
// function (the constants e and pi are not functions).
int expression_function_arity(std::string_view name);

}  // namespace zelk
