/*
 * Tests expression text from parsing to evaluated values, then a table of named expressions built
 * on that, and last the Fresnel integrals. compile_expression turns a text and a list of names
 * with addresses into an ExpressionProgram, whose evaluate reads the variables through those
 * addresses. Expression keeps its parameters first and added entries after them; the tests add
 * entries, compile, then evaluate, and a formula sees only what stands before it. Failures come
 * back as a position counted from 1 with a detail text, or as a message in an ErrorHandler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"
#include "object/ExpressionCompiler.hpp"
#include "object/Fresnel.hpp"
#include "object/Properties.hpp"

using namespace zelk;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double e_value = 2.718281828459045;

// list hands out the addresses of these members, so the object must outlive any program compiled
// from it. The values 1.5, 0.5 and -2 are exact in binary, so a case such as u*x+y gives exactly
// -1.25.
struct Variables {
    double u = 1.5, x = 0.5, y = -2.0, shadow_pi = 3.0, shadow_sin = 7.0;
    std::vector<CompilerVariable> list() const {
        return {{"u", &u}, {"x", &x}, {"y", &y}};
    }
};

// A failed compilation is recorded by EXPECT_TRUE, as ASSERT macros cannot be used in a function
// that returns a value. The NaN returned then equals nothing, so an equality check in the caller
// fails as well and no empty program is run.
double eval(const std::string& text, const std::vector<CompilerVariable>& variables) {
    ExpressionProgram program;
    CompileError error;
    bool ok = compile_expression(text, variables, program, error);
    EXPECT_TRUE(ok) << "text: \"" << text << "\" error at " << error.position << ": " << error.detail;
    // Reported positions start at 1, so 0 means that no error was set.
    EXPECT_EQ(error.position, 0u);
    return ok ? program.evaluate() : std::numeric_limits<double>::quiet_NaN();
}

// The counterpart of eval for texts that must be rejected. It also requires that a failed
// compilation leaves the program empty, so no half-built code can be evaluated.
CompileError compile_error(const std::string& text, const std::vector<CompilerVariable>& variables) {
    ExpressionProgram program;
    CompileError error;
    EXPECT_FALSE(compile_expression(text, variables, program, error)) << "text: \"" << text << "\"";
    EXPECT_TRUE(program.empty());
    return error;
}

// "((…(1)…))" with `depth` parentheses.
std::string parenthesised(size_t depth) {
    std::string text;
    text.append(depth, '(');
    text.push_back('1');
    text.append(depth, ')');
    return text;
}

struct ValueCase {
    const char* text;
    double expected;
};

}  // namespace

// A leading sign covers the whole power chain, but a sign inside an exponent binds to its number
// first: -2^2^3 is -(2^8) = -256, while 2^-3^2 raises 2 to (-3)^2 = 9 and gives 512.
TEST(ExpressionCompiler, Values) {
    Variables v;
    // A power after a one-argument function applies to the result, so "sin x^2" at x = 0.5 must
    // give sin(0.5) squared, not sin(0.25).
    const double sin_half = std::sin(0.5);
    // Only values above zero count as true, and "and" and "or" return one of their operands. "and"
    // gives the second if the first is positive, else the first, so and(-2, 5) is -2; "or" gives
    // the first if it is positive, else the second, so or(-1, 5) is 5. The remainder takes the
    // sign of the dividend, hence 7 % -3 is 1.
    const ValueCase cases[] = {
        // precedence and associativity
        {"1+2*3", 7},
        {"(1+2)*3", 9},
        {"10-4-3", 3},
        {"100/10/5", 2},
        {"2*3^2", 18},
        {"2^3*2", 16},
        {"2^3^2", 512},
        {"(2^3)^2", 64},
        {"1 - 2 + 3", 2},
        {"6 / 2 * 3", 9},
        // sign rule: a leading sign applies to the whole power chain
        {"-2^2", -4},
        {"-2^2^3", -256},
        {"2^-3", 0.125},
        {"-2^-2", -0.25},
        {"2^-3^2", 512},  // 2^((-3)^2)
        {"(-2)^2", 4},
        {"--2", 2},
        {"+-+2", -2},
        {"3 - -2", 5},
        {"2 * -u", -3},
        {"-u^2", -2.25},
        {"u^-1", 1 / 1.5},
        // modulo is fmod
        {"7 % 3", 1},
        {"-7 % 3", -1},
        {"7.5 % 2", 1.5},
        {"7 % -3", 1},
        {"2 * 7 % 4", 2},
        // comma lists have the value of the last element
        {"1, 2, 3", 3},
        {"(1, 2) * 3", 6},
        {"u, 2*u", 3},
        {"(1, (2, 4))", 4},
        // one-argument functions take a power
        {"sin x^2", sin_half * sin_half},
        {"sin(x)^2", sin_half * sin_half},
        {"sin x", sin_half},
        {"sin -x", -sin_half},
        {"sin(1, 2)", std::sin(2.0)},
        {"abs -2^2", 4},
        {"-sin x", -sin_half},
        {"sin sin x", std::sin(sin_half)},
        {"2 * cos 0 + 1", 3},
        // constants
        {"pi", pi},
        {"pi()", pi},
        {"e", e_value},
        {"e ( )", e_value},
        {"2*pi", 2 * pi},
        // functions
        {"abs(-3)", 3},
        {"acos 1", 0},
        {"asin 1", pi / 2},
        {"atan 1", pi / 4},
        {"atan2(1, 1)", pi / 4},
        {"atan2(y, x)", std::atan2(-2.0, 0.5)},
        {"ceil 1.2", 2},
        {"ceil -1.2", -1},
        {"floor -1.2", -2},
        {"cos 0", 1},
        {"cosh 0", 1},
        {"exp 0", 1},
        {"exp(1)", e_value},
        {"ln e", 1},
        {"log e", 1},
        {"log10 1000", 3},
        {"max(1, 2)", 2},
        {"max(2, 1)", 2},
        {"min(1, 2)", 1},
        {"min(u, y)", -2},
        {"pow(2, 10)", 1024},
        {"sinh 0", 0},
        {"sqrt 16", 4},
        {"sqrt(x^2 + y^2)", std::sqrt(4.25)},
        {"tan 0", 0},
        {"tanh 0", 0},
        {"if(1, 2, 3)", 2},
        {"if(0, 2, 3)", 3},
        {"if(-1, 2, 3)", 3},
        {"if(u - 1, 2, 3)", 2},
        {"and(1, 5)", 5},
        {"and(0, 5)", 0},
        {"and(-2, 5)", -2},
        {"or(1, 5)", 1},
        {"or(0, 5)", 5},
        {"or(-1, 5)", 5},
        // numbers
        {"0x10", 16},
        {"0X1F", 31},
        {"0x1p-2", 0.25},
        {"0x1.8p1", 3},
        {"0X.8P1", 1},
        {"0xAp+0", 10},
        {"0x1.", 1},
        {".5", 0.5},
        {"5.", 5},
        {"1e3", 1000},
        {"1E-3", 0.001},
        {"1.5e+2", 150},
        {"007", 7},
        // variables and white space
        {"2 * u", 3},
        {"\t1 +\n2\r", 3},
        {"u*x+y", -1.25},
    };
    // EXPECT_DOUBLE_EQ accepts a difference of four units in the last place, which leaves room for
    // rounding in cases such as "ln e" or "u^-1".
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(eval(c.text, v.list()), c.expected) << c.text;
}

// Overflow, division by zero and arguments outside a function's domain are results, not compile
// errors: eval demands that each of these texts compiles, and the infinity or NaN appears only in
// the value.
TEST(ExpressionCompiler, SpecialValues) {
    Variables v;
    EXPECT_EQ(eval("1e999", v.list()), std::numeric_limits<double>::infinity());
    EXPECT_EQ(eval("-1e999", v.list()), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(eval("1 % 0", v.list())));
    EXPECT_TRUE(std::isnan(eval("sqrt -1", v.list())));
    EXPECT_EQ(eval("1/0", v.list()), std::numeric_limits<double>::infinity());
    // A NaN condition counts as not positive.
    EXPECT_EQ(eval("if(sqrt -1, 1, 2)", v.list()), 2);
}

TEST(ExpressionCompiler, NameLookupOrder) {
    // The four values differ from each other and from the built-in constants, so each result shows
    // which binding was chosen.
    double p = 3.0, s = 7.0, first = 1.0, second = 2.0;
    // Variables shadow constants and functions; the first of equal names wins.
    std::vector<CompilerVariable> vars{{"pi", &p}, {"sin", &s}, {"a", &first}, {"a", &second}};
    EXPECT_EQ(eval("pi", vars), 3.0);
    // As a variable, sin stands alone; as a function, the same text would fail for want of an
    // operand.
    EXPECT_EQ(eval("sin", vars), 7.0);
    EXPECT_EQ(eval("a", vars), 1.0);
    // No variable is called e, so the lookup falls through to the constant.
    EXPECT_EQ(eval("e", vars), e_value);
    // Case-sensitive names.
    CompileError err = compile_error("PI", vars);
    EXPECT_EQ(err.position, 1u);
    EXPECT_EQ(err.detail, "unknown identifier 'PI'");
}

TEST(ExpressionCompiler, VariablesAreReadAtEvaluation) {
    double u = 1.0;
    std::vector<CompilerVariable> vars{{"u", &u}};
    ExpressionProgram program;
    CompileError error;
    // The constant term adds 0, so the result is u squared: 1 at first, then 9 once u is 3,
    // without compiling again.
    ASSERT_TRUE(compile_expression("u^2 + 2*pi*0", vars, program, error));
    EXPECT_EQ(program.evaluate(), 1.0);
    u = 3.0;
    EXPECT_EQ(program.evaluate(), 9.0);
    // Constant parts are folded into one value.
    ASSERT_TRUE(compile_expression("2 * (3 + 4) - sin 0", vars, program, error));
    // The program object is reused, and a size of 1 shows two things: the earlier code was
    // replaced rather than extended, and 2 * 7 - sin 0 was folded completely, function call
    // included.
    EXPECT_EQ(program.code().size(), 1u);
    EXPECT_EQ(program.evaluate(), 14.0);
}

// If the text ends too early, the position is one past the last character and the token is empty:
// "1 +" has three characters and reports 4.
struct ErrorCase {
    std::string text;
    size_t position;
    std::string detail;
};

TEST(ExpressionCompiler, Errors) {
    Variables v;
    // A number ends at its longest valid form and the rest is read as a name. "1e" is therefore 1
    // followed by e, with the error at 2, and "0xg" is 0 followed by xg. A character of several
    // bytes is reported whole, not by its first byte.
    const ErrorCase cases[] = {
        {"", 1, "unexpected token ''"},
        {"   ", 4, "unexpected token ''"},
        {"1 +", 4, "unexpected token ''"},
        {"(1+2", 5, "expected ')'"},
        {"((1)", 5, "expected ')'"},
        {"1+2)", 4, "unexpected token ')'"},
        {")", 1, "unexpected token ')'"},
        {"foo", 1, "unknown identifier 'foo'"},
        {"2*foo+1", 3, "unknown identifier 'foo'"},
        {"max(1)", 6, "expected ','"},
        {"max(1, 2", 9, "expected ')'"},
        {"pow(1,2,3)", 8, "expected ')'"},
        {"if(1,2)", 7, "expected ','"},
        {"max 1", 5, "expected '('"},
        {"sin", 4, "unexpected token ''"},
        {"sin()", 5, "unexpected token ')'"},
        {"1 2", 3, "unexpected token '2'"},
        {"u u", 3, "unexpected token 'u'"},
        {".", 1, "invalid number"},
        {"1 + .e3", 5, "invalid number"},
        {"x $ 1", 3, "unsupported character '$'"},
        {"_x", 1, "unsupported character '_'"},
        {"1\x01", 2, "unsupported character '\x01'"},
        {"2 * \xc3\xa9", 5, "unsupported character '\xc3\xa9'"},
        {"1e", 2, "unexpected token 'e'"},
        {"0x", 2, "unexpected token 'x'"},
        {"0xg", 2, "unexpected token 'xg'"},
        {"0x1p", 4, "unexpected token 'p'"},
        {"u(2)", 2, "unexpected token '('"},
        {"pi(", 4, "expected ')'"},
        {"pi(1)", 4, "expected ')'"},
        {"2^", 3, "unexpected token ''"},
        {"1,,2", 3, "unexpected token ','"},
        {"1 % ", 5, "unexpected token ''"},
        {"*2", 1, "unexpected token '*'"},
        {"2 ^ * 3", 5, "unexpected token '*'"},
        {"Sin(1)", 1, "unknown identifier 'Sin'"},
    };
    // Too few arguments are reported where a comma was due, as at the closing parenthesis of
    // max(1), position 6. Too many are reported where the parenthesis was due, as at the second
    // comma of pow(1,2,3), position 8.
    for (const auto& c : cases) {
        CompileError err = compile_error(c.text, v.list());
        EXPECT_EQ(err.position, c.position) << c.text;
        EXPECT_EQ(err.detail, c.detail) << c.text;
    }
}

TEST(ExpressionCompiler, NestingIsBounded) {
    Variables v;
    // Just inside the bound.
    const size_t ok_depth = expression_max_nesting;
    std::string text = parenthesised(ok_depth);
    EXPECT_EQ(eval(text, v.list()), 1.0);
    // One level deeper: the parenthesis that exceeds the bound is reported.
    text = parenthesised(ok_depth + 1);
    CompileError err = compile_error(text, v.list());
    // Each parenthesis takes one character, so the first one beyond the bound stands at ok_depth +
    // 1.
    EXPECT_EQ(err.position, ok_depth + 1);
    EXPECT_EQ(err.detail, "expression nested too deeply");
    // Hostile input: very deep nesting does not exhaust the native stack.
    text.assign(1000000, '(');
    text.push_back('1');
    err = compile_error(text, v.list());
    // These parentheses are never closed, yet the depth is reported and not a missing ')': parsing
    // stops at the bound, long before the end of the text.
    EXPECT_EQ(err.detail, "expression nested too deeply");
    std::string sines;
    for (int i = 0; i < 100000; ++i) sines += "sin ";
    err = compile_error(sines + "u", v.list());
    // A function without parentheses nests its operand too. Each "sin " takes four characters, so
    // the first one beyond the bound starts at 4 * expression_max_nesting + 1.
    EXPECT_EQ(err.position, 4 * expression_max_nesting + 1);
    EXPECT_EQ(err.detail, "expression nested too deeply");
    // Long flat forms are no nesting.
    text.assign(100001, '-');
    text.push_back('1');
    // An odd number of minus signs, 100001, leaves a single negation.
    EXPECT_EQ(eval(text, v.list()), -1.0);
    std::string sum = "u";
    for (int i = 0; i < 20000; ++i) sum += "+u";
    // One u and 20000 more add up to 1.5 * 20001 = 30001.5.
    EXPECT_DOUBLE_EQ(eval(sum, v.list()), 1.5 * 20001);
    std::string list = "1";
    for (int i = 0; i < 20000; ++i) list += ",u";
    EXPECT_EQ(eval(list, v.list()), 1.5);
}

TEST(ExpressionCompiler, StackDepthIsBounded) {
    Variables v;
    // A power chain keeps every operand on the stack until the end.
    std::string chain = "u";
    // The chain begins with one operand, so counting from 1 brings it to exactly
    // expression_max_stack operands, the largest number accepted.
    for (size_t i = 1; i < expression_max_stack; ++i) chain += "^u";
    ExpressionProgram program;
    CompileError error;
    ASSERT_TRUE(compile_expression(chain, v.list(), program, error)) << error.detail;
    EXPECT_EQ(program.max_stack(), expression_max_stack);
    chain += "^u";
    error = compile_error(chain, v.list());
    // Operands and operators take one character each, so operand n stands at 2n - 1. The first one
    // too many, n = expression_max_stack + 1, stands at 2 * expression_max_stack + 1.
    EXPECT_EQ(error.position, 2 * expression_max_stack + 1);
    EXPECT_EQ(error.detail, "expression too complex");
}

TEST(ExpressionCompiler, FunctionArity) {
    EXPECT_EQ(expression_function_arity("sin"), 1);
    EXPECT_EQ(expression_function_arity("log10"), 1);
    EXPECT_EQ(expression_function_arity("atan2"), 2);
    EXPECT_EQ(expression_function_arity("and"), 2);
    EXPECT_EQ(expression_function_arity("if"), 3);
    // The constant pi and an unknown name both give 0, so the arity alone cannot tell them apart.
    EXPECT_EQ(expression_function_arity("pi"), 0);
    EXPECT_EQ(expression_function_arity("foo"), 0);
}

// --- Expression -------------------------------------------------------------

TEST(Expression, NewAndParameters) {
    Expression empty;
    EXPECT_EQ(empty.type(), TypeId::Expression);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.parameter_count, 0u);
    EXPECT_FALSE(empty.compiled);
    // With no entries there is no count to wrap the index by, so the result is null; callers must
    // check for that before reading through the pointer.
    EXPECT_EQ(empty.value_at(-1), nullptr);

    Expression e({"x", "y"});
    // Parameters are ordinary entries at the front of the table, with an empty text and the value
    // 0. expression_values leaves them out, so it is empty until an expression is added.
    EXPECT_EQ(e.parameter_count, 2u);
    ASSERT_EQ(e.entries.size(), 2u);
    EXPECT_EQ(e.entries[1].name, "y");
    EXPECT_EQ(e.entries[1].text, "");
    EXPECT_EQ(e.entries[1].value, 0.0);
    EXPECT_TRUE(e.expression_values().empty());
}

TEST(Expression, DocExamples) {
    ErrorHandler error;
    Expression a({"u"});
    a.add_expression("unnamed_0", "2 * u");
    ASSERT_TRUE(a.compile(error));
    EXPECT_TRUE(a.evaluate(1.5));
    EXPECT_EQ(a.expression_values(), std::vector<double>({3.0}));

    Expression b({"u"});
    // An empty text with a number makes a constant entry.
    b.add_expression("a", "", 2);
    b.add_expression("b", "u^(a - 1)");
    b.add_expression("unnamed_2", "a * b");
    ASSERT_TRUE(b.compile(error));
    // With u = 3 and a = 2, b is 3^(2 - 1) = 3 and the last entry is 2 * 3 = 6.
    EXPECT_TRUE(b.evaluate_at({3}));
    EXPECT_EQ(b.expression_values(), std::vector<double>({2, 3, 6}));

    Expression c({"x", "y"});
    c.add_expression("unnamed_0", "sqrt(x^2 + y^2)");
    c.add_expression("unnamed_1", "atan2(y, x)");
    ASSERT_TRUE(c.compile(error));
    EXPECT_TRUE(c.evaluate_at({1, -1}));
    auto values = c.expression_values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_DOUBLE_EQ(values[0], std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(values[1], -pi / 4);
    // The three tables share one handler, so level 0 here means that none of them reported
    // anything.
    EXPECT_EQ(error.level, 0);
}

TEST(Expression, EvaluationSemantics) {
    ErrorHandler error;
    Expression e({"x", "y"});
    e.add_expression("s", "x + y");
    e.add_expression("k", "", 0.25);
    e.add_expression("t", "s * k");
    ASSERT_TRUE(e.compile(error));

    // evaluate(x) needs exactly one parameter.
    EXPECT_FALSE(e.evaluate(1.0));
    // Wrong count: nothing changes.
    EXPECT_FALSE(e.evaluate_at({1.0}));
    EXPECT_FALSE(e.evaluate_at({1.0, 2.0, 3.0}));
    EXPECT_EQ(e.entries[0].value, 0.0);
    // The constant k shows its value before any evaluation, while the formulas s and t still read
    // 0.
    EXPECT_EQ(e.expression_values(), std::vector<double>({0.0, 0.25, 0.0}));

    EXPECT_TRUE(e.evaluate_at({1.0, 3.0}));
    // s is 1 + 3 = 4 and t is 4 * 0.25 = 1: t uses the s of this same call, so entries must be
    // evaluated in the order they were added.
    EXPECT_EQ(e.expression_values(), std::vector<double>({4.0, 0.25, 1.0}));
    const double values[] = {2.0, 6.0};
    EXPECT_TRUE(e.evaluate_values(values, 2));
    EXPECT_EQ(e.expression_values(), std::vector<double>({8.0, 0.25, 2.0}));
    // The count is compared with the number of parameters before the values are used, so a short
    // array is refused.
    EXPECT_FALSE(e.evaluate_values(values, 1));

    // value_at: modulo the entry count, negative from the end.
    EXPECT_EQ(*e.value_at(-1), 2.0);
    EXPECT_EQ(*e.value_at(-2), 0.25);
    EXPECT_EQ(*e.value_at(0), 2.0);
    EXPECT_EQ(*e.value_at(5), 2.0);
    // The five entries are x, y, s, k, t. Index 6 wraps to 1, which is y; -4 is also 1; and -11
    // becomes -11 + 15 = 4, which is t.
    EXPECT_EQ(*e.value_at(6), 6.0);
    EXPECT_EQ(*e.value_at(-4), 6.0);
    EXPECT_EQ(*e.value_at(-11), 2.0);
    // x and t both hold 2 here, so only the address proves that -1 means the last entry. The
    // pointer leads into the entries themselves, not to a copy.
    EXPECT_EQ(e.value_at(-1), &e.entries.back().value);

    // Once compiled, add_expression adds nothing.
    e.add_expression("late", "1");
    EXPECT_EQ(e.entries.size(), 5u);

    Expression single({"u"});
    single.add_expression("a", "u + 1");
    single.add_expression("b", "a * 2");
    ASSERT_TRUE(single.compile(error));
    EXPECT_TRUE(single.evaluate(2.0));
    EXPECT_EQ(*single.value_at(-1), 6.0);
    EXPECT_EQ(*single.value_at(-2), 3.0);
}

TEST(Expression, NoParameters) {
    ErrorHandler error;
    Expression e(std::vector<std::string>{});
    e.add_expression("unnamed_0", "2");
    ASSERT_TRUE(e.compile(error));
    // No values for no parameters is a matching count, so the empty list succeeds, whereas
    // evaluate with one number is refused.
    EXPECT_TRUE(e.evaluate_at({}));
    EXPECT_EQ(e.expression_values(), std::vector<double>({2.0}));
    EXPECT_FALSE(e.evaluate(1.0));
}

TEST(Expression, CompileErrors) {
    {
        // Referring to a later entry.
        ErrorHandler error;
        Expression e({"u"});
        e.add_expression("b", "a * 2");
        e.add_expression("a", "3");
        EXPECT_FALSE(e.compile(error));
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, "Compilation error near position 1 in expression \"a * 2\".");
        // A failed compilation still marks the table as compiled. Work stops at the first bad
        // entry, so the entry "3" gets no evaluator although it would be valid alone.
        EXPECT_TRUE(e.compiled);
        EXPECT_FALSE(e.entries[1].has_evaluator());
        EXPECT_FALSE(e.entries[2].has_evaluator());
        // The table stays readable.
        EXPECT_EQ(e.entries[2].text, "3");
        // The result says that the number of values matched, not that the formulas compiled.
        EXPECT_TRUE(e.evaluate(1.0));
    }
    {
        // An entry does not see itself.
        ErrorHandler error;
        Expression e({"u"});
        e.add_expression("a", "u + a");
        EXPECT_FALSE(e.compile(error));
        EXPECT_EQ(error.message, "Compilation error near position 5 in expression \"u + a\".");
    }
    {
        // Wrong arity, unknown name, unbalanced parentheses, trailing garbage.
        const std::pair<std::string, size_t> cases[] = {
            {"max(u)", 6}, {"foo(u)", 1}, {"(u + 1", 7}, {"u + 1)", 6}, {"u 1", 3}, {"   ", 4}};
        for (const auto& [text, position] : cases) {
            ErrorHandler error;
            Expression e({"u"});
            e.add_expression("ok", "u");
            e.add_expression("bad", text);
            // This entry refers only to "ok" and is valid, so its missing evaluator shows that
            // nothing after the bad entry is compiled, while entries before it keep theirs.
            e.add_expression("after", "ok");
            EXPECT_FALSE(e.compile(error)) << text;
            EXPECT_EQ(error.message, expression_compile_message(position, text));
            EXPECT_TRUE(e.entries[1].has_evaluator());
            EXPECT_FALSE(e.entries[3].has_evaluator());
        }
    }
    {
        // The first error wins.
        ErrorHandler error;
        error.error("earlier");
        Expression e({"u"});
        e.add_expression("a", "v");
        EXPECT_FALSE(e.compile(error));
        // compile still returns false, but a message already in the handler is not overwritten.
        EXPECT_EQ(error.message, "earlier");
    }
}

TEST(Expression, ConstantsAndParametersAreVisible) {
    ErrorHandler error;
    Expression e({"u"});
    e.add_expression("k", "", 10);
    e.add_expression("k2", "k * u");
    e.add_expression("k", "", 99);  // a duplicate name: the first entry wins
    e.add_expression("r", "k");
    ASSERT_TRUE(e.compile(error));
    EXPECT_TRUE(e.evaluate(0.5));
    // With u = 0.5, k2 is 10 * 0.5 = 5. r reads the first k, 10, although the second k, 99, stands
    // closer to it.
    EXPECT_EQ(e.expression_values(), std::vector<double>({10, 5, 99, 10}));
}

TEST(Expression, CopyAndMove) {
    ErrorHandler error;
    Expression e({"u"});
    e.add_expression("a", "u * 3");
    e.add_expression("c", "", 1.5);
    ASSERT_TRUE(e.compile(error));
    e.properties() = std::make_shared<Properties>();
    e.properties()->entries["k"].push_back(PropertyValue(int64_t{3}));
    // Any non-null pointer would do here; it only has to be seen missing from the copy.
    e.set_python_object(&error);
    e.ensure_id();
    EXPECT_TRUE(e.evaluate(2.0));

    Expression copy(e);
    EXPECT_TRUE(copy.compiled);
    EXPECT_EQ(copy.parameter_count, 1u);
    ASSERT_EQ(copy.entries.size(), 3u);
    EXPECT_TRUE(copy.entries[1].has_evaluator());
    EXPECT_EQ(copy.entries[1].value, 6.0);  // values are copied
    // The source has a Python object and an id and the copy has neither, so equality must not
    // depend on them.
    EXPECT_EQ(copy, e);
    EXPECT_EQ(copy.python_object(), nullptr);
    EXPECT_FALSE(copy.has_id());
    ASSERT_TRUE(copy.properties());
    // Different pointers with equal contents mean the properties were duplicated, so editing one
    // table's properties does not change the other's.
    EXPECT_NE(copy.properties().get(), e.properties().get());
    EXPECT_EQ(*copy.properties(), *e.properties());
    // The copy reads its own parameters.
    EXPECT_TRUE(copy.evaluate(10.0));
    // Evaluators read parameters through addresses, so a copy needs them bound to its own entries.
    // Had they stayed bound to the source, where u is 2, this would give 6 instead of 30.
    EXPECT_EQ(copy.expression_values(), std::vector<double>({30.0, 1.5}));
    EXPECT_EQ(e.expression_values(), std::vector<double>({6.0, 1.5}));

    Expression assigned({"z"});
    assigned = e;
    // Assignment replaces the whole table, so the parameter z is gone and u has taken its place.
    EXPECT_EQ(assigned, e);
    EXPECT_TRUE(assigned.evaluate(1.0));
    EXPECT_EQ(assigned.expression_values(), std::vector<double>({3.0, 1.5}));

    Expression moved(std::move(copy));
    EXPECT_TRUE(moved.evaluate(4.0));
    // A move must also leave the formulas reading the new owner's parameter: 4 * 3 = 12 here, and
    // 5 * 3 = 15 after the move assignment.
    EXPECT_EQ(moved.expression_values(), std::vector<double>({12.0, 1.5}));
    Expression target;
    target = std::move(moved);
    EXPECT_TRUE(target.evaluate(5.0));
    EXPECT_EQ(target.expression_values(), std::vector<double>({15.0, 1.5}));

    // An uncompiled source gives an uncompiled copy.
    Expression open({"u"});
    open.add_expression("a", "u");
    Expression open_copy(open);
    EXPECT_FALSE(open_copy.compiled);
    open_copy.add_expression("b", "a");
    EXPECT_EQ(open_copy.entries.size(), 3u);
}

TEST(Expression, TextForms) {
    ErrorHandler error;
    Expression a({"u"});
    a.add_expression("unnamed_0", "2 * u");
    // A single parameter or expression is written without brackets; two or more are put in a list.
    EXPECT_EQ(a.str(true), "Expression(parameter=u, expression=(\"unnamed_0\", \"2 * u\"))");
    EXPECT_EQ(a.str(false), "unnamed_0 = 2 * u");

    Expression b({"x", "y"});
    b.add_expression("a", "", 2);
    b.add_expression("b", "x + y");
    b.add_expression("c", "", 1.0 / 3.0);
    EXPECT_EQ(b.str(true),
              "Expression(parameter=[x, y], expression=[(\"a\", 2), (\"b\", \"x + y\"), (\"c\", 0.333333)])");
    // Numbers are shown with six significant digits, so 1/3 cannot be recovered exactly from the
    // text.
    EXPECT_EQ(b.str(false), "a = 2\nb = x + y\nc = 0.333333");

    Expression c(std::vector<std::string>{});
    c.add_expression("k", "", 1e-7);
    EXPECT_EQ(c.str(true), "Expression(parameter=, expression=(\"k\", 1e-07))");
    EXPECT_EQ(c.str(false), "k = 1e-07");

    Expression d({"u"});
    EXPECT_EQ(d.str(true), "Expression(parameter=u, expression=)");
    // The short form lists expressions only, so a table holding just a parameter gives an empty
    // string.
    EXPECT_EQ(d.str(false), "");
}

TEST(Expression, Equality) {
    Expression a({"u"});
    a.add_expression("a", "2 * u");
    a.add_expression("k", "", 1.0);
    Expression b(a);
    EXPECT_EQ(a, b);
    b.entries[0].value = 5;  // parameter and computed values are not compared
    b.entries[1].value = 5;
    EXPECT_EQ(a, b);
    // Entry 2 is the constant k, whose value is part of the definition, unlike the values of the
    // parameter and the formula changed above.
    b.entries[2].value = 2;
    EXPECT_NE(a, b);
    Expression c(a);
    // Texts are compared as written, so different spacing is enough to make two tables unequal,
    // even if the formulas mean the same.
    c.entries[1].text = "2*u";
    EXPECT_NE(a, c);
    Expression d(a);
    d.entries[0].name = "v";
    EXPECT_NE(a, d);
    Expression nan_const({"u"});
    nan_const.add_expression("k", "", std::numeric_limits<double>::quiet_NaN());
    Expression nan_copy(nan_const);
    // NaN never equals itself, so a table with a NaN constant differs even from its own copy.
    EXPECT_NE(nan_const, nan_copy);
    Expression other_p({"u", "v"});
    EXPECT_NE(Expression({"u"}), other_p);
}

// --- Fresnel integrals -------------------------------------------------------

TEST(Fresnel, ReferenceValues) {
    // C(x), S(x) from mpmath (30 digits), equal to scipy.special.fresnel to 2e-16.
    struct Case {
        double x, c, s;
    };
    // 1.6 and 1.6000001 sit at the switch point tested further down, where a mismatch between the
    // two ways of computing would show.
    const Case cases[] = {
        {0.0, 0, 0},
        {1e-08, 1e-08, 5.235987755982989e-25},
        {0.1, 0.099997532627085078, 0.00052358954761221065},
        {0.5, 0.49234422587144638, 0.064732432859999273},
        {1.0, 0.77989340037682287, 0.43825914739035476},
        {1.2, 0.71543772292307339, 0.62340091854624968},
        {1.5, 0.44526117603982152, 0.69750496008209306},
        {1.6, 0.36546168344048763, 0.63888768350938085},
        {1.6000001, 0.36546161969810814, 0.63888760645804066},
        {1.7, 0.32382687600390025, 0.5491959403215686},
        {2.0, 0.48825340607534073, 0.34341567836369824},
        {2.5, 0.45741300964177706, 0.61918175581959289},
        {3.0, 0.60572078929768558, 0.49631299896737502},
        {4.5, 0.5260259150535388, 0.4342729750487036},
        {7.3, 0.5392680156584625, 0.51894732785814424},
        {10.0, 0.49989869420551575, 0.46816997858488224},
        {25.0, 0.51273238553977019, 0.49999351546947618},
        {100.0, 0.49999989867881789, 0.49681690114783755},
        {1234.5, 0.49990132696769768, 0.50023821791355494},
        {-0.7, -0.65965235190451033, -0.17213645786347742},
        {-2.2, -0.63628604490331953, -0.45570461212465707},
    };
    for (const auto& c : cases) {
        FresnelValues v = fresnel_integrals(c.x);
        // The tolerance is absolute, about nine steps of a double near 0.5. For tiny results such
        // as S(1e-08), about 5e-25, it only checks that the value is close to zero.
        EXPECT_NEAR(v.c, c.c, 1e-15) << c.x;
        EXPECT_NEAR(v.s, c.s, 1e-15) << c.x;
        // For large x the comparison itself is too coarse: at x = 100 the angle is about 15708,
        // where neighbouring doubles lie 1.8e-12 apart, more than the tolerance.
        if (std::fabs(c.x) < 30) {
            EXPECT_NEAR(v.sin_value, std::sin(pi * c.x * c.x / 2), 1e-12) << c.x;
            EXPECT_NEAR(v.cos_value, std::cos(pi * c.x * c.x / 2), 1e-12) << c.x;
        }
    }
    // Large arguments: the angle is reduced exactly. 1234.5²/2 = 761995.125,
    // so the angle is 1.125 π modulo whole turns.
    FresnelValues large = fresnel_integrals(1234.5);
    // 1.125 π is half a turn plus 0.125 π, and half a turn flips the sign of both sine and cosine.
    EXPECT_DOUBLE_EQ(large.sin_value, -std::sin(0.125 * pi));
    EXPECT_DOUBLE_EQ(large.cos_value, -std::cos(0.125 * pi));
}

TEST(Fresnel, SymmetryAndSpecialValues) {
    for (double x : {0.3, 1.1, 1.6, 1.61, 5.0}) {
        FresnelValues p = fresnel_integrals(x), m = fresnel_integrals(-x);
        // Both integrals are odd, while the angle depends on x squared, so sine and cosine are
        // even. Exact equality holds if only the sign differs between the two calls, on either
        // side of 1.6.
        EXPECT_EQ(p.c, -m.c);
        EXPECT_EQ(p.s, -m.s);
        EXPECT_EQ(p.sin_value, m.sin_value);
        EXPECT_EQ(p.cos_value, m.cos_value);
    }
    // Exact angles: π x²/2 at x = 1, 2 is π/2 and 2π.
    EXPECT_EQ(fresnel_integrals(1.0).sin_value, 1.0);
    EXPECT_EQ(fresnel_integrals(2.0).cos_value, 1.0);
    // The derivative of C is cos(π x²/2) across the switch point.
    const double h = 1e-6;
    for (double x : {1.599, 1.6, 1.601}) {
        double dc = (fresnel_integrals(x + h).c - fresnel_integrals(x - h).c) / (2 * h);
        double ds = (fresnel_integrals(x + h).s - fresnel_integrals(x - h).s) / (2 * h);
        EXPECT_NEAR(dc, fresnel_integrals(x).cos_value, 1e-8);
        EXPECT_NEAR(ds, fresnel_integrals(x).sin_value, 1e-8);
    }
    FresnelValues inf = fresnel_integrals(std::numeric_limits<double>::infinity());
    // Both integrals tend to 0.5. Sine and cosine are not checked here, since they have no limit
    // as the angle grows.
    EXPECT_EQ(inf.c, 0.5);
    EXPECT_EQ(inf.s, 0.5);
    EXPECT_TRUE(std::isnan(fresnel_integrals(std::numeric_limits<double>::quiet_NaN()).c));
    FresnelValues zero = fresnel_integrals(0.0);
    EXPECT_EQ(zero.sin_value, 0.0);
    EXPECT_EQ(zero.cos_value, 1.0);
}
