/*
 * Builds Verilog-A expression texts for complex arithmetic: nothing is evaluated here, and operand
 * texts are wrapped in parentheses so that operators inside them cannot regroup. An empty
 * imaginary text marks a real signal, and the constant product and the sum keep that mark until
 * something imaginary enters. Both gather their terms in lists and leave the joining to sum_terms.
 */
#include "veriloga/VerilogASignal.hpp"

#include "veriloga/VerilogAText.hpp"

namespace zelk {

VerilogASignal polar_signal(const std::string& amplitude, const std::string& phase) {
    return {"(" + amplitude + ")*cos(" + phase + ")", "(" + amplitude + ")*sin(" + phase + ")"};
}

VerilogASignal conjugate_signal(const VerilogASignal& signal) {
    return {signal.real, signal.imag.empty() ? std::string() : "-(" + signal.imag + ")"};
}

VerilogASignal multiply_dynamic(const VerilogASignal& a, const VerilogASignal& b) {
    // A real operand gets an explicit zero, so x times u + i v becomes "(x)*(u) - (0.0)*(v)" with
    // imaginary text "(x)*(v) + (0.0)*(u)".
    const std::string ai = a.imag.empty() ? "0.0" : a.imag;
    const std::string bi = b.imag.empty() ? "0.0" : b.imag;
    return {"(" + a.real + ")*(" + b.real + ") - (" + ai + ")*(" + bi + ")",
            "(" + a.real + ")*(" + bi + ") + (" + ai + ")*(" + b.real + ")"};
}

VerilogASignal multiply_signal(const VerilogASignal& signal, ErrorHandler& error, double factor_real,
                               double factor_imag) {
    // A NaN part compares unequal to zero and so reaches the number error.
    bool has_real = !(factor_real == 0);
    bool has_imag = !(factor_imag == 0);
    bool complex_signal = signal.is_complex();
    std::vector<std::string> real_terms;
    std::vector<std::string> imag_terms;
    if (has_real) real_terms.push_back("(" + verilog_a_number(factor_real, error) + ")*(" + signal.real + ")");
    // The minus comes from i*i = -1: x + i y times 2i gives the real text -2 times y and the
    // imaginary text 2 times x.
    if (has_imag && complex_signal)
        real_terms.push_back("(" + verilog_a_number(-factor_imag, error) + ")*(" + signal.imag + ")");
    if (has_real && complex_signal)
        imag_terms.push_back("(" + verilog_a_number(factor_real, error) + ")*(" + signal.imag + ")");
    if (has_imag) imag_terms.push_back("(" + verilog_a_number(factor_imag, error) + ")*(" + signal.real + ")");
    VerilogASignal result;
    result.real = sum_terms(real_terms);
    // A complex signal times zero stays complex with "0.0" in both parts; a real signal times a
    // real constant keeps its empty imaginary text.
    if (complex_signal || has_imag) result.imag = sum_terms(imag_terms);
    return result;
}

std::string sum_terms(const std::vector<std::string>& terms) {
    std::string result;
    for (const std::string& term : terms) {
        // The match is on the exact text, so a product such as "(0.0)*(x)" is still written.
        if (term == "0.0") continue;
        if (!result.empty()) result += " + ";
        result.push_back('(');
        result += term;
        result.push_back(')');
    }
    return result.empty() ? std::string("0.0") : result;
}

VerilogASignal sum_signals(const std::vector<VerilogASignal>& signals) {
    std::vector<std::string> real_terms;
    std::vector<std::string> imag_terms;
    real_terms.reserve(signals.size());
    for (const VerilogASignal& signal : signals) {
        real_terms.push_back(signal.real);
        if (signal.is_complex()) imag_terms.push_back(signal.imag);
    }
    VerilogASignal result;
    result.real = sum_terms(real_terms);
    if (!imag_terms.empty()) result.imag = sum_terms(imag_terms);
    return result;
}

}  // namespace zelk
