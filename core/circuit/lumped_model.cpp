/*
 * Converts a component's MNA matrix to an S matrix through the model's port map and hands the
 * component's own ports to the result. The base class refuses mna_matrix, so s_matrix works only
 * for a derived model that overrides it. s_matrix checks its inputs, calls that override, reduces
 * the matrix with mna_to_s_matrix and attaches the ports last.
 */
#include "circuit/lumped_model.h"

#include "circuit/mna_to_s.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"
#include "design/component.h"

namespace lumo {

const std::string& ground_terminal_name() {
    static const std::string name(1, '\xFF');
    return name;
}

bool is_ground_terminal(std::string_view name) { return name == ground_terminal_name(); }

void attach_component_ports(SMatrix& s_matrix, const std::map<std::string, PortMapEntry>& port_map,
                            const Component& component) {
    for (const auto& [name, entry] : port_map) {
        const auto port = component.ports.find(name);
        const auto target = s_matrix.ports.find(name);
        // A name that is missing from the component or from the S matrix is skipped without an
        // error, so that port keeps whatever entry it had.
        if (port != component.ports.end() && target != s_matrix.ports.end()) target->second = port->second;
    }
}

std::shared_ptr<MNAMatrix> LumpedModel::mna_matrix(const std::shared_ptr<Component>&, const std::vector<double>&, bool,
                                                   ScriptObject*, ErrorHandler& error) {
    error.set_error("Model type '" + class_name() + "' is not supported.");
    return nullptr;
}

std::shared_ptr<SMatrix> LumpedModel::s_matrix(const std::shared_ptr<Component>& component,
                                               const std::vector<double>& frequencies, bool show_progress,
                                               ScriptObject* model_kwargs, ErrorHandler& error) {
    if (!component) {
        error.set_error("LumpedModel::s_matrix called with null component.");
        return nullptr;
    }
    if (port_map.empty()) {
        error.set_error("LumpedModel port_map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    const std::shared_ptr<MNAMatrix> mna = mna_matrix(component, frequencies, show_progress, model_kwargs, error);
    // Testing the error state before the pointer keeps the override's own message; the generic
    // text below is used only when a null matrix came back with no error set.
    if (!error.ok()) return nullptr;
    if (!mna) {
        error.set_error("LumpedModel::mna_matrix returned a null MNA matrix.");
        return nullptr;
    }
    std::shared_ptr<SMatrix> result = mna_to_s_matrix(mna, port_map, error);
    if (result) attach_component_ports(*result, port_map, *component);
    return result;
}

}  // namespace lumo
