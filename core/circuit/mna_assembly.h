#pragma once

// The MNA matrix of a circuit: the stamps of its instances added onto the nodes of a node map, each
// further boundary name of a node shorted to it by a zero-volt branch.

#include <memory>
#include <vector>

#include "base/error_handler.h"
#include "circuit/terminal_resolution.h"

namespace lumo {

class MNAMatrix;

// "I", the alias name and the group separator: the branch-current variable of an alias.
std::string branch_current_name(const std::string& alias);

// One matrix per instance (all on one frequency grid); every terminal of instance i must be in the node
// map as (i, terminal). Nodes that no element names are left out. Empty after reporting an error.
std::shared_ptr<MNAMatrix> assemble_mna(const std::vector<std::shared_ptr<MNAMatrix>>& matrices,
                                        const NodeMap& node_map, const BoundaryAliases& aliases, ErrorHandler& error);

// The same over nets of the matrices' own terminals and of boundary names: resolve_net_terminals over the
// terminal names of each matrix into `node_map` (the node of every member), then assemble_mna. Empty after
// reporting an error; `node_map` is left as it was when the nets are refused.
std::shared_ptr<MNAMatrix> assemble_mna_nets(const std::vector<std::shared_ptr<MNAMatrix>>& matrices,
                                             const std::vector<Net>& nets, NodeMap& node_map, ErrorHandler& error);

}  // namespace lumo
