#pragma once
// Complex signal arithmetic on Verilog-A expression texts.
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "veriloga/VerilogABuilder.hpp"

namespace zelk {

// (A)*cos(P) + i (A)*sin(P).
VerilogASignal polar_signal(const std::string& amplitude, const std::string& phase);
// The imaginary text negated; a real signal stays real.
VerilogASignal conjugate_signal(const VerilogASignal& signal);
// The product written out, always complex.
VerilogASignal multiply_dynamic(const VerilogASignal& a, const VerilogASignal& b);
// The product with the constant cr + i ci, zero parts left out.
VerilogASignal multiply_signal(const VerilogASignal& signal, ErrorHandler& error, double factor_real,
                               double factor_imag);
// Terms in parentheses joined by " + ", "0.0" terms left out; "0.0" for none.
std::string sum_terms(const std::vector<std::string>& terms);
// Complex as soon as one signal is.
VerilogASignal sum_signals(const std::vector<VerilogASignal>& signals);

}  // namespace zelk
