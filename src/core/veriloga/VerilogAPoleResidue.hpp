#pragma once
// Pole-residue models as Verilog-A state equations: one set of complex
// integrator states per driven input, weighted by the residues per element.
#include <complex>
#include <string>
#include <vector>

#include "circuit/PoleResidueMatrix.hpp"
#include "object/ErrorHandler.hpp"
#include "veriloga/VerilogABuilder.hpp"

namespace zelk {

// "('A', 'B')" for the element from key A to key B.
std::string element_key_text(const SMatrixKey& key);
// |z| at most 1e-9; NaN never.
bool is_negligible(std::complex<double> z);

// One output signal per key (complex where `output_kinds` is set, real for
// an electrical output); false with the first error recorded. The matrix is
// checked before anything is added to the builder.
bool emit_pole_residue(VerilogABuilder& builder, const std::vector<VerilogASignal>& inputs,
                       const std::vector<std::string>& keys, const PoleResidueMatrix& matrix,
                       const std::vector<bool>& output_kinds, const std::string& name, const std::string* carrier,
                       std::vector<VerilogASignal>& outputs, ErrorHandler& error);

}  // namespace zelk
