#pragma once

// The MNA matrix of a component: its netlist's nets, declared nets and exported terminals resolved to
// nodes, and the MNA matrices of its instances' lumped models stamped onto them.

#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "circuit/terminal_resolution.h"


namespace lumo {

class Component;
class MNAMatrix;
struct Netlist;
struct ScriptObject;

// The netlist's nets and declared nets (port terminals left out) and its exported terminals as nets of
// instance terminals and boundary names, resolved against the instances' terminal names.
bool resolve_netlist_terminals(const Netlist& netlist, const std::vector<std::vector<std::string>>& instance_terminals,
                               NodeMap& node_map, BoundaryAliases& aliases, ErrorHandler& error);

// Empty after reporting an error. Lumped models are asked one instance after another.
std::shared_ptr<MNAMatrix> assemble_component_mna(const std::shared_ptr<Component>& component,
                                                  const std::vector<double>& frequencies, ScriptObject* kwargs,
                                                  const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
