#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "circuit/TerminalMatrix.hpp"
#include "component/NetlistKeys.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// A member whose index is boundary_instance (the netlists' own marker) names
// a boundary node of the assembled block rather than a terminal of an
// instance; it sorts after every instance.

// Joins instance terminals into global nodes and names the nodes: a node
// holding boundary members takes the smallest boundary name, any other one
// "<index>\x1d<terminal>" of its smallest member. The separator may not
// occur in boundary names, so the two kinds of name never meet.
inline constexpr char mna_group_separator = '\x1d';

// (instance index or boundary_instance, terminal name), ordered by index,
// then name in byte order.
using MnaMember = std::pair<uint64_t, std::string>;
// Members joined into one node.
using MnaConnection = std::vector<MnaMember>;
// Member -> global node name, for every instance terminal and every boundary
// member of the connections.
using MnaNodeMap = std::map<MnaMember, std::string>;
// Further boundary name of a node -> the boundary name that names it; the
// assembly keeps it as a node of its own, tied to that one.
using MnaAliasMap = std::map<std::string, std::string>;

// `terminals` holds each instance's sorted terminal names. Replaces `nodes`;
// adds to `aliases`.
bool resolve_mna_nodes(const std::vector<MnaConnection>& connections,
                       const std::vector<std::vector<std::string>>& terminals, MnaNodeMap& nodes,
                       MnaAliasMap& aliases, ErrorHandler& error);

// Adds every instance stamp onto the global nodes of `nodes`, ties each
// alias to its node by a zero-volt branch and keeps only the terminals that
// some element names. Null on failure.
std::shared_ptr<TerminalMatrix<MNAMatrixTag>> assemble_mna(
    const std::vector<std::shared_ptr<TerminalMatrix<MNAMatrixTag>>>& matrices, const MnaNodeMap& nodes,
    const MnaAliasMap& aliases, ErrorHandler& error);

}  // namespace zelk
