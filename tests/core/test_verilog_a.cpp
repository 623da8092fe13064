// Verilog-A generation parts that Python cannot reach with the inputs they
// guard against: text primitives, port identifiers, the module writer with
// a stand-in emission, expression texts the expression compiler refuses,
// pole-residue matrices and interpolators the Python types never hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "veriloga/VerilogAExpression.hpp"
#include "veriloga/VerilogAInterpolator.hpp"
#include "veriloga/VerilogAModule.hpp"
#include "veriloga/VerilogAPoleResidue.hpp"
#include "veriloga/VerilogASignal.hpp"
#include "veriloga/VerilogAText.hpp"

namespace zelk {
namespace {

// Declared in the unnamed namespace, where the plain name nan means this constant and hides the C
// library function of that name.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(VerilogAText, Numbers) {
    struct Case {
        double value;
        const char* text;
    };
    // The format has 17 digits after the point, one more than a double needs to be read back
    // exactly. That is why 0.1 ends in 06: the digits show the stored value, not the decimal that
    // was typed.
    const Case cases[] = {{0.5, "5.00000000000000000e-01"},  {1, "1.00000000000000000e+00"},
                          {0, "0.00000000000000000e+00"},    {-2, "-2.00000000000000000e+00"},
                          {1e-300, "1.00000000000000003e-300"}, {0.1, "1.00000000000000006e-01"}};
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(verilog_a_number(c.value, error), c.text);
        EXPECT_TRUE(error.ok());
    }
    ErrorHandler error;
    // A non-finite value still yields a usable text, "0.0", so callers have to look at the error
    // and not at the result.
    EXPECT_EQ(verilog_a_number(nan, error), "0.0");
    EXPECT_EQ(verilog_a_number(-inf, error), "0.0");
    // The message of the first failure stays although -inf failed after nan. Testing the second
    // message takes a fresh handler.
    EXPECT_EQ(error.message, "Cannot emit non-finite numeric value nan.");
    ErrorHandler second;
    verilog_a_number(-inf, second);
    EXPECT_EQ(second.message, "Cannot emit non-finite numeric value -inf.");
}

TEST(VerilogAText, Tables) {
    EXPECT_EQ(verilog_a_efield_header.size(), 17u);
    EXPECT_EQ(verilog_a_function_arity.size(), 24u);
    EXPECT_EQ(verilog_a_reserved_words.front(), ' ');
    EXPECT_EQ(verilog_a_reserved_words.back(), ' ');
    size_t words = 0;
    // Counts blanks, not words. With one blank before, between and after the words, 158 blanks
    // enclose 157 words.
    for (char c : verilog_a_reserved_words) words += c == ' ';
    EXPECT_EQ(words, 158u);
    // Blanks on both sides make the search match whole words, which is why the table has to begin
    // and end with one. "model" has to stay usable as a name.
    EXPECT_EQ(verilog_a_reserved_words.find(" model "), std::string::npos);
}

TEST(VerilogAText, JoinAndQuote) {
    // A leading empty string brings no separator, while one in the middle leaves two separators
    // side by side.
    EXPECT_EQ(join_strings({"", "a", "b"}, ", "), "a, b");
    EXPECT_EQ(join_strings({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(join_strings({}, ", "), "");
    // Single quotes are the default. Double quotes are chosen when the text has a single quote and
    // no double one; with both present, single quotes are used and the inner ones escaped, as
    // Python's repr does.
    EXPECT_EQ(quote_for_message("it's"), "\"it's\"");
    EXPECT_EQ(quote_for_message("it's \"x\""), "'it\\'s \"x\"'");
    // Control characters and the backslash are escaped, but the bytes of a UTF-8 letter are passed
    // on as they are.
    EXPECT_EQ(quote_for_message(std::string("a\tb\x01\x7f\\")), "'a\\tb\\x01\\x7f\\\\'");
    EXPECT_EQ(quote_for_message("\xc3\xa9"), "'\xc3\xa9'");
}

TEST(VerilogAPorts, Identifiers) {
    struct Case {
        const char* key;
        const char* name;
        int64_t mode;
        const char* identifier;
    };
    // Name and mode come from the port's fields, even where the key disagrees: "P1@1" with mode 0
    // gives P1_0. The number behind '#' is added for "P1@0#2", but not for "#3", which lacks name
    // and mode, nor for "#x", which is no number. A mode in the key that is too large for an
    // integer must do no harm.
    const Case cases[] = {{"P1@0", "P1", 0, "P1_0"},      {"P1@0#2", "P1", 0, "P1_0_2"}, {"T1", "T1", 0, "T1_0"},
                          {"P1@1", "P1", 0, "P1_0"},      {"Q@0", "P1", 0, "P1_0"},      {"#3", "A", 2, "A_2"},
                          {"P@99999999999999999999", "P", 5, "P_5"}, {"P@0#x", "P", 0, "P_0"}};
    for (const Case& c : cases) {
        VerilogAPort port{c.key, c.name, c.mode, false, std::nullopt};
        EXPECT_EQ(verilog_a_port_identifier(port), c.identifier) << c.key;
    }
    EXPECT_TRUE(is_all_digits("0123"));
    // An empty text has no digit to object to, so it needs its own check to be refused.
    EXPECT_FALSE(is_all_digits(""));
    EXPECT_FALSE(is_all_digits("1a"));
}

// Emits what the ports give back, or runs a given action first.
VerilogAEmitFunction pass_through(std::vector<std::string>* carriers = nullptr) {
    // The lambda keeps the pointer itself, so the caller's vector has to outlive the write_module
    // call. Returning 0 reports success; other emissions in these tests return 1 to decline the
    // carrier form and 2 to fail.
    return [carriers](const std::shared_ptr<VerilogABuilder>&, const std::vector<VerilogASignal>& inputs,
                      const std::string* carrier, std::vector<VerilogASignal>& outputs) {
        // A null carrier is recorded as "none", which lets a test tell both which form was asked
        // for and how often.
        if (carriers) carriers->push_back(carrier ? *carrier : "none");
        outputs = inputs;
        return 0;
    };
}

// Options pass the check before they reach write_module. A failed EXPECT does not end the helper,
// so the options are returned even then and the calling test goes on.
VerilogAOptions checked(const char* convention, const char* backend = "spectre") {
    VerilogAOptions options;
    options.backend = backend;
    options.port_convention = convention;
    options.path_stem = "m";
    options.path_suffix = ".va";
    ErrorHandler error;
    EXPECT_TRUE(check_verilog_a_options(options, error)) << error.message;
    return options;
}

TEST(VerilogAModule, StatusOfTheEmissionAndCounts) {
    std::vector<VerilogAPort> ports = {{"P@0", "P", 0, true, std::nullopt}};
    VerilogAOptions options = checked("travelling_wave", "openvaf");
    ErrorHandler error;
    auto failing = [](const std::shared_ptr<VerilogABuilder>&, const std::vector<VerilogASignal>&,
                      const std::string*, std::vector<VerilogASignal>&) { return 2; };
    // A status of 2 gives an empty module and no message from write_module: reporting is left to
    // the emission. The handler is therefore still clean and can serve the next call.
    EXPECT_EQ(VerilogABuilder::write_module(options, ports, "S", failing, error, 0.0), "");
    EXPECT_TRUE(error.ok());
    auto none = [](const std::shared_ptr<VerilogABuilder>&, const std::vector<VerilogASignal>&, const std::string*,
                   std::vector<VerilogASignal>& outputs) {
        // Zero outputs for one port must be caught, although the emission itself reports success.
        outputs.clear();
        return 0;
    };
    EXPECT_EQ(VerilogABuilder::write_module(options, ports, "S", none, error, 0.0), "");
    EXPECT_EQ(error.message, "Time-stepper port metadata does not match its emitted outputs.");
    ErrorHandler infinite;
    // The last argument is written into the module as a number, so an infinite one fails even with
    // a good emission.
    EXPECT_EQ(VerilogABuilder::write_module(options, ports, "S", pass_through(), infinite, inf), "");
    EXPECT_EQ(infinite.message, "Cannot emit non-finite numeric value inf.");
}

TEST(VerilogAModule, ChannelFormAndFallbacks) {
    VerilogAOptions options = checked("gf_45spclo_npe");
    std::vector<VerilogAPort> optical = {{"P@0", "P", 0, true, std::nullopt}};
    std::vector<std::string> carriers;
    ErrorHandler error;
    std::string text = VerilogABuilder::write_module(options, optical, "S", pass_through(&carriers), error, 1e14);
    // Has to be an ASSERT: on an empty text, size() - 10 below would wrap around and substr would
    // throw.
    ASSERT_FALSE(text.empty()) << error.message;
    // With optical ports alone, the emission runs once and gets the carrier as an expression per
    // channel.
    EXPECT_EQ(carriers, std::vector<std::string>{"carrier_frequency_offset[channel]"});
    EXPECT_NE(text.find("    parameter integer channels=$cds_get_ch_freq_size() from [1:128];\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 10), "endmodule\n");

    // Declining the carrier form runs the emission again on a fresh builder.
    int calls = 0;
    auto declining = [&calls](const std::shared_ptr<VerilogABuilder>& builder,
                              const std::vector<VerilogASignal>& inputs, const std::string* carrier,
                              std::vector<VerilogASignal>& outputs) {
        ++calls;
        // Each run leaves a numbered trace in its builder. Finding attempt2 without attempt1 in
        // the module shows that nothing of the declined run was carried over.
        builder->declare("real attempt" + std::to_string(calls));
        // Declines as long as a carrier is passed. The second run gets a null one and succeeds,
        // hence two calls.
        if (carrier) return 1;
        outputs = inputs;
        return 0;
    };
    text = VerilogABuilder::write_module(options, optical, "S", declining, error, 1e14);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(text.find("attempt1"), std::string::npos);
    EXPECT_NE(text.find("    real attempt2;\n"), std::string::npos);

    // Without this, the record of the first module would still be in the vector, and the
    // comparison with a single "none" would fail.
    carriers.clear();
    // One port that is not optical is enough to rule out the channel form, so the emission gets no
    // carrier from the start.
    std::vector<VerilogAPort> mixed = {{"P@0", "P", 0, true, std::nullopt}, {"V", "V", 0, false, 50.0}};
    text = VerilogABuilder::write_module(options, mixed, "S", pass_through(&carriers), error, 1e14);
    EXPECT_EQ(carriers, std::vector<std::string>{"none"});
    EXPECT_NE(text.find("module m(P, V_0, gnd);"), std::string::npos);
}

TEST(VerilogAModule, FittedRangesAsGiven) {
    VerilogAOptions options = checked("gf_45spclo_npe");
    std::vector<VerilogAPort> optical = {{"P@0", "P", 0, true, std::nullopt}};
    auto fitting = [](const std::shared_ptr<VerilogABuilder>& builder, const std::vector<VerilogASignal>& inputs,
                      const std::string*, std::vector<VerilogASignal>& outputs) {
        // Ranges are combined by taking the larger lower and the smaller upper bound: 3e14 out of
        // 1e14 and 3e14, and 2e14 out of 2e14 and 4e14. The result is reversed here and is
        // expected in the text in that order.
        builder->fit_frequency_range(1e14, 2e14);
        builder->fit_frequency_range(3e14, 4e14);
        outputs = inputs;
        return 0;
    };
    ErrorHandler error;
    std::string text = VerilogABuilder::write_module(options, optical, "S", fitting, error, 1e14);
    // Ranges that do not overlap are written as they are.
    EXPECT_NE(text.find("// GF fitted frequency range: 3.00000000000000000e+14 to 2.00000000000000000e+14 Hz\n"),
              std::string::npos);
}

// Translates a text that must be refused and returns the message. The expression has one
// parameter, x, which is fed by the signal "vx". Outputs have to stay empty, so that a caller
// cannot pick up half a translation.
std::string translation_error(const std::string& text) {
    Expression expression(std::vector<std::string>{"x"});
    expression.add_expression("f", text);
    VerilogABuilder builder;
    std::vector<VerilogASignal> outputs;
    ErrorHandler error;
    EXPECT_FALSE(translate_expression(builder, expression, {{"vx", ""}}, "f", outputs, error)) << text;
    EXPECT_TRUE(outputs.empty());
    return error.message;
}

TEST(VerilogAExpression, SyntaxErrors) {
    const std::string prefix = "Unsupported TinyExpr syntax at position ";
    struct Case {
        std::string text;
        std::string message;
    };
    // Positions count bytes from 1 and name the token at which parsing stopped. In "max(1)" that
    // is the parenthesis at 6, where a second argument was due; in "1 % 2" it is the operand at 5,
    // not the operator. A text that ends too early is reported one past its end, as 3 for "(x". In
    // "1e" the 1 is a complete number and the e is left over.
    const Case cases[] = {
        {".", "1: invalid number."},
        {"x $ 1", "3: unsupported character '$'."},
        {"_x", "1: unsupported character '_'."},
        {"x \xc3\xa9", "3: unsupported character '\xc3\xa9'."},
        {std::string("x\0", 2), "2: unsupported character '\\x00'."},
        {"foo", "1: unknown identifier 'foo'."},
        {"max(1)", "6: expected ','."},
        {"1 2", "3: unexpected token '2'."},
        {"   ", "4: unexpected token ''."},
        {"1e", "2: unexpected token 'e'."},
        {"0x", "2: unexpected token 'x'."},
        {"(x", "3: expected ')'."},
        {"x +", "4: unexpected token ''."},
        {"x ^ ^", "5: unexpected token '^'."},
        {"1 % 2", "5: modulo operator is not supported."},
        {"1e999", "1: non-finite numbers are not supported."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translation_error(c.text), prefix + c.message) << c.text;
    }
    // The first level past the limit is named by its position.
    const size_t limit = verilog_a_expression_max_depth;
    // With a limit of 3, for example, this would be four parentheses on each side, and the fourth
    // opening one, at position 4, would be reported.
    const std::string parentheses = std::string(limit + 1, '(') + "x" + std::string(limit + 1, ')');
    EXPECT_EQ(translation_error(parentheses), prefix + std::to_string(limit + 1) + ": nesting too deep.");
    std::string deep;
    // A function applied without parentheses nests as well. Each "sin " takes four characters, so
    // the first one past the limit starts at 4 * limit + 1: with a limit of 3, at 13. The depth
    // beyond that must not matter.
    for (int i = 0; i < 100000; ++i) deep += "sin ";
    EXPECT_EQ(translation_error(deep + "x"), prefix + std::to_string(4 * limit + 1) + ": nesting too deep.");
}

TEST(VerilogAExpression, LaterReferencesAndCounts) {
    Expression expression(std::vector<std::string>{"x"});
    expression.add_expression("a", "b + 1");
    expression.add_expression("b", "2");
    VerilogABuilder builder;
    std::vector<VerilogASignal> outputs;
    ErrorHandler error;
    // An expression can refer to earlier ones only. Here "a" uses "b", which is added after it, so
    // the name is unknown at the first position of a's own text.
    EXPECT_FALSE(translate_expression(builder, expression, {{"vx", ""}}, "f", outputs, error));
    EXPECT_EQ(error.message, "Unsupported TinyExpr syntax at position 1: unknown identifier 'b'.");
    ErrorHandler count;
    // Filled with a known entry, to show that a call refused for its number of inputs leaves the
    // outputs alone.
    outputs = {{"kept", ""}};
    EXPECT_FALSE(translate_expression(builder, expression, {}, "f", outputs, count));
    EXPECT_EQ(count.message, "Expression parameters do not match the inputs.");
    EXPECT_EQ(outputs.size(), 1u);
}

TEST(VerilogAPoleResidue, MatricesPythonCannotHold) {
    PoleResidueMatrix matrix;
    matrix.poles = {{-1, 0}};
    // Three residues for one pole are refused; the lists set further down hold two.
    matrix.residues[{"a", "a"}] = {{1, 0}, {0, 0}, {0, 0}};
    VerilogABuilder builder;
    std::vector<VerilogASignal> outputs;
    ErrorHandler error;
    EXPECT_FALSE(emit_pole_residue(builder, {{"x", ""}}, {"a"}, matrix, {true}, "m", nullptr, outputs, error));
    EXPECT_EQ(error.message, "Pole-residue element ('a', 'a') has the wrong number of residues.");
    matrix.residues[{"a", "a"}] = {{1, 0}, {0, 0}};
    matrix.residues[{"a", "b"}] = {{1, 0}, {0, 0}};
    matrix.delays[{"a", "b"}] = 1.0;
    // The bad delay is set together with the bad scaling, and the scaling is reported first. Once
    // that is repaired, the next call reaches the delay and names the element at fault, not ('a',
    // 'b'), whose delay of 1.0 is fine.
    matrix.delays[{"a", "a"}] = -1.0;
    matrix.frequency_scaling = nan;
    ErrorHandler scaling;
    EXPECT_FALSE(emit_pole_residue(builder, {{"x", ""}}, {"a"}, matrix, {true}, "m", nullptr, outputs, scaling));
    EXPECT_EQ(scaling.message, "Pole-residue frequency_scaling must be finite and positive.");
    matrix.frequency_scaling = 1;
    ErrorHandler negative;
    EXPECT_FALSE(emit_pole_residue(builder, {{"x", ""}}, {"a"}, matrix, {true}, "m", nullptr, outputs, negative));
    EXPECT_EQ(negative.message, "Pole-residue delay for ('a', 'a') must be finite and non-negative.");
    // Checks come before any output: after three refusals, the shared builder still holds no
    // declaration and no equation.
    EXPECT_TRUE(builder.declarations.empty() && builder.equations.empty());
}

// Builds a one-dimensional interpolator without checking anything, so that lengths may differ and
// coordinates may repeat. Coordinates form one row with a column per sample: {0, 1, 1} becomes a 1
// by 3 matrix.
Interpolator sampled(std::vector<double> x, std::vector<std::complex<double>> y, uint8_t method) {
    Interpolator interpolator;
    interpolator.x = Eigen::Map<Eigen::MatrixXd>(x.data(), 1, static_cast<Eigen::Index>(x.size()));
    interpolator.y.push_back({std::move(y), false});
    interpolator.method = method;
    interpolator.scalar_value = true;
    return interpolator;
}

TEST(VerilogAInterpolator, SamplesPythonCannotHold) {
    // One sample gives nothing to interpolate between, so each of these methods has to yield a
    // constant. The function takes its input but ignores it, and the signal is still a call,
    // "f_re(a)".
    for (uint8_t method : {Interpolator::linear, Interpolator::barycentric, Interpolator::cubicspline}) {
        VerilogABuilder builder;
        VerilogASignal signal;
        ErrorHandler error;
        EXPECT_EQ(emit_interpolator(builder, sampled({3}, {{2, 0}}, method), "a", "f", signal, error), 0);
        ASSERT_EQ(builder.functions.size(), 1u);
        EXPECT_EQ(builder.functions[0],
                  "analog function real f_re;\n    input value;\n    real value;\n    begin\n"
                  "        f_re = 2.00000000000000000e+00;\n    end\nendfunction");
        EXPECT_EQ(signal.real, "f_re(a)");
    }
    struct Case {
        Interpolator interpolator;
        int status;
        const char* message;
    };
    // Status 2 stands for data that is wrong in itself, status 1 for a sound interpolator that
    // cannot be exported, as the pchip one. Both come with a message. The infinite sample passes
    // the length and order checks and fails when its number is written.
    Case cases[] = {
        {sampled({}, {}, Interpolator::linear), 2, "Interpolator coordinates and values must have equal non-zero length."},
        {sampled({0, 1}, {{1, 0}}, Interpolator::linear), 2,
         "Interpolator coordinates and values must have equal non-zero length."},
        {sampled({0, 1, 1}, {{1, 0}, {2, 0}, {3, 0}}, Interpolator::linear), 2,
         "Interpolator coordinates must be strictly increasing."},
        {sampled({0, 1}, {{1, 0}, {inf, 0}}, Interpolator::linear), 2, "Cannot emit non-finite numeric value inf."},
        {sampled({0, 1}, {{1, 0}, {2, 0}}, Interpolator::pchip), 1,
         "Verilog-A export supports only linear real_imag interpolators, barycentric ones, or cubic splines through "
         "at most three samples."},
    };
    for (Case& c : cases) {
        VerilogABuilder builder;
        VerilogASignal signal;
        ErrorHandler error;
        EXPECT_EQ(emit_interpolator(builder, c.interpolator, "a", "f", signal, error), c.status);
        EXPECT_EQ(error.message, c.message);
    }
    // The same samples with the linear method are sound, so the cleared flag alone has to cause
    // the refusal, with status 1.
    Interpolator unscalar = sampled({0, 1}, {{1, 0}, {2, 0}}, Interpolator::linear);
    unscalar.scalar_value = false;
    VerilogABuilder builder;
    VerilogASignal signal;
    ErrorHandler error;
    EXPECT_EQ(emit_interpolator(builder, unscalar, "a", "f", signal, error), 1);
    EXPECT_EQ(error.message, "Verilog-A export supports only one-dimensional interpolators.");
}

}  // namespace
}  // namespace zelk
