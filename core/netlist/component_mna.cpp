#include "netlist/component_mna.h"

#include "circuit/lumped_model.h"
#include "circuit/mna_assembly.h"
#include "circuit/terminal_matrix.h"
#include "design/component.h"
#include "design/reference.h"
#include "netlist/connectivity.h"
#include "technology/medium.h"

namespace lumo {

bool resolve_netlist_terminals(const Netlist& netlist, const std::vector<std::vector<std::string>>& instance_terminals,
                               NodeMap& node_map, BoundaryAliases& aliases, ErrorHandler& error) {
    if (instance_terminals.size() != netlist.instances.size()) {
        error.set_error("Cannot resolve terminals for an invalid netlist instance list.");
        return false;
    }
    std::vector<Net> nets;
    for (const auto* candidates : {&netlist.nets, &netlist.virtual_nets}) {
        for (const auto& candidate : *candidates) {
            if (candidate.size() < 2) continue;
            Net net;
            for (const InstanceTerminal& member : candidate) {
                if (member.from_port) continue;
                if (member.terminal.empty()) {
                    error.set_error("A net contains an empty terminal name.");
                    return false;
                }
                NetMember kept{uint64_t(member.instance), member.terminal};
                for (const NetMember& earlier : net) {
                    if (earlier == kept) {
                        error.set_error("A net contains a duplicate terminal.");
                        return false;
                    }
                }
                net.push_back(std::move(kept));
            }
            if (net.size() >= 2) nets.push_back(std::move(net));
        }
    }
    for (const auto& [member, name] : netlist.terminals) {
        if (member.from_port) continue;
        nets.push_back({{uint64_t(member.instance), member.terminal}, {BOUNDARY_INDEX, name}});
    }
    return resolve_net_terminals(nets, instance_terminals, node_map, aliases, error);
}

std::shared_ptr<MNAMatrix> assemble_component_mna(const std::shared_ptr<Component>& component,
                                                  const std::vector<double>& frequencies, ScriptObject* kwargs,
                                                  const GeometryContext& context, ErrorHandler& error) {
    if (!component) {
        error.set_error("assemble_component_mna called with a null component.");
        return nullptr;
    }
    Netlist netlist;
    get_netlist(*component, netlist, error, false, true, ConnectivityOptions(), context, nullptr);
    if (!error.ok()) return nullptr;
    if (!netlist.connections.empty() || !netlist.butt_couplings.empty() || !netlist.virtual_connections.empty()) {
        error.set_error("Component '" + component->name +
                        "' contains physical, butt-coupled, or virtual wave port connections that cannot be assembled "
                        "into one MNA block.");
        return nullptr;
    }
    const int classification = frequencies_are_electrical(frequencies) ? 1 : 0;
    std::vector<std::shared_ptr<MNAMatrix>> matrices;
    std::vector<std::vector<std::string>> instance_terminals;
    matrices.reserve(netlist.instances.size());
    instance_terminals.reserve(netlist.instances.size());
    for (std::size_t i = 0; i < netlist.instances.size(); i++) {
        const std::shared_ptr<Component>& placed = netlist.instances[i].component;
        std::shared_ptr<Model> model = placed ? placed->active_model(classification) : nullptr;
        std::shared_ptr<MNAMatrix> matrix;
        if (auto lumped = std::dynamic_pointer_cast<LumpedModel>(model)) {
            matrix = lumped->mna_matrix(placed, frequencies, false, kwargs, error);
            if (!error.ok()) return nullptr;
            if (!matrix) {
                error.set_error("Reference " + std::to_string(i) + " produced no MNA matrix.");
                return nullptr;
            }
        } else if (model) {
            error.set_error("Reference " + std::to_string(i) + " has no active lumped model for the frequency sweep.");
            return nullptr;
        } else {
            matrix = make_mna_matrix();
            matrix->frequencies = frequencies;
            if (placed) matrix->terminals = placed->terminals;
        }
        instance_terminals.push_back(matrix->terminal_names());
        matrices.push_back(std::move(matrix));
    }
    NodeMap node_map;
    BoundaryAliases aliases;
    if (!resolve_netlist_terminals(netlist, instance_terminals, node_map, aliases, error)) return nullptr;
    std::shared_ptr<MNAMatrix> result = assemble_mna(matrices, node_map, aliases, error);
    if (!result) return nullptr;
    for (const auto& [member, node] : node_map) {
        if (member.instance_index != BOUNDARY_INDEX) continue;
        auto slot = result->terminals.find(node);
        if (slot == result->terminals.end()) continue;
        auto own = component->terminals.find(member.terminal_name);
        slot->second = own == component->terminals.end() ? nullptr : own->second;
    }
    return result;
}

}  // namespace lumo
