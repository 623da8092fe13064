#pragma once
// Sampled interpolators as Verilog-A analog functions: linear ones as a
// binary search over their segments, barycentric ones and cubic splines of
// at most three samples as the polynomial through all samples.
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "object/Interpolator.hpp"
#include "veriloga/VerilogABuilder.hpp"

namespace zelk {

// Adds the function of the real part (and of the imaginary part when the
// values are complex) and gives their calls on `argument` in `output`.
// 0 done, 1 a kind the export cannot write (nothing added), 2 invalid data
// or an error recorded.
int emit_interpolator(VerilogABuilder& builder, const Interpolator& interpolator, const std::string& argument,
                      const std::string& name, VerilogASignal& output, ErrorHandler& error);

}  // namespace zelk
