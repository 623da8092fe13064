#pragma once
#include <memory>
#include <string>
#include <vector>

#include "circuit/MnaAssembly.hpp"
#include "component/Model.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
struct Netlist;

// Connections of an MNA assembly from a netlist: its nets of two or more
// members (port terminals left out) and one connection per boundary
// terminal; then resolved as resolve_mna_nodes does. `terminals` holds each
// netlist instance's sorted stamp terminals.
bool resolve_netlist_mna_nodes(const Netlist& netlist, const std::vector<std::vector<std::string>>& terminals,
                               MnaNodeMap& nodes, MnaAliasMap& aliases, ErrorHandler& error);

// The indefinite MNA matrix of `component`: the stamps of the active lumped
// models of its references (in instance order) stacked onto the nodes its
// netlist joins, boundary nodes named after its terminals. References
// without an active model of the sweep's class add their terminals only.
// The netlist is extracted with `settings`. Null on failure.
std::shared_ptr<TerminalMatrix<MNAMatrixTag>> assemble_component_mna(const Component* component,
                                                                     const std::vector<double>& frequencies,
                                                                     bool show_progress, ModelKwargs kwargs,
                                                                     const Settings& settings, ErrorHandler& error);

}  // namespace zelk
