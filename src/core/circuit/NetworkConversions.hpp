#pragma once
#include <memory>
#include <string>
#include <vector>

#include "circuit/ReferenceImpedances.hpp"
#include "circuit/SMatrix.hpp"
#include "circuit/TerminalMatrix.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Conversions between scattering matrices (travelling waves, one complex
// reference impedance per port) and nodal admittance or impedance matrices,
// frequency by frequency:
//   S = F^-1 (Z - Zr) (Z + Zr)^-1 F,  F = diag(sqrt(Re Zr)),
// and its exact inverses. Each returns null with the error recorded when the
// input is null or empty, an impedance is missing or not passive, an S matrix
// port has several modes, or the system is singular at some frequency.
std::shared_ptr<SMatrix> z_to_s_matrix(const std::shared_ptr<TerminalMatrix<ZMatrixTag>>& z_matrix,
                                       const ImpedanceMap& impedances, ErrorHandler& error);
std::shared_ptr<SMatrix> y_to_s_matrix(const std::shared_ptr<TerminalMatrix<YMatrixTag>>& y_matrix,
                                       const ImpedanceMap& impedances, ErrorHandler& error);
std::shared_ptr<TerminalMatrix<YMatrixTag>> s_to_y_matrix(const std::shared_ptr<SMatrix>& s_matrix,
                                                          const ImpedanceMap& impedances, ErrorHandler& error);
std::shared_ptr<TerminalMatrix<ZMatrixTag>> s_to_z_matrix(const std::shared_ptr<SMatrix>& s_matrix,
                                                          const ImpedanceMap& impedances, ErrorHandler& error);

// The port names a conversion from `s_matrix` works over, in row order;
// empty when it has no ports or a port with several modes, which the
// conversions refuse. Never lists the modes of a multi-mode port.
std::vector<std::string> s_matrix_port_names(const SMatrix& s_matrix);

}  // namespace zelk
