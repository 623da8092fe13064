#pragma once
#include <memory>
#include <string>

#include "component/LumpedPort.hpp"
#include "circuit/SMatrix.hpp"
#include "circuit/TerminalMatrix.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Every element of `stamp` names two registered terminals and holds one value
// per frequency; the first element (in key order) that fails is reported,
// its message led by `label`.
bool validate_mna_stamps(const TerminalMatrix<MNAMatrixTag>& stamp, const std::string& label, ErrorHandler& error);

// Pseudo-wave S parameters of the ports of `ports` at their reference
// impedances: every port is terminated by its impedance and driven in turn,
// and the augmented nodal system is solved at each frequency. Elements
// (input "name@0", output "name@0") for every ordered pair of ports, no port
// objects. Null on failure.
std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<TerminalMatrix<MNAMatrixTag>>& stamp,
                                         const LumpedPortMap& ports, ErrorHandler& error);

}  // namespace zelk
