#pragma once

// Models that describe a component by a frequency-dependent MNA matrix and a map from its ports to the
// matrix's terminals, and the name of the ground terminal those maps use.

#include <complex>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "design/model.h"

namespace lumo {

class MNAMatrix;

// The one-byte name 0xFF of the ground node; it never occurs in UTF-8 text.
const std::string& ground_terminal_name();
bool is_ground_terminal(std::string_view name);

struct PortMapEntry {
    std::string signal_terminal;
    // The ground terminal name for a ground-referenced port.
    std::string reference_terminal;
    std::complex<double> impedance;

    bool operator==(const PortMapEntry& other) const = default;
};

// Puts the component's ports into an S matrix reduced through a port map, in place of the ports of the
// same names.
void attach_component_ports(SMatrix& s_matrix, const std::map<std::string, PortMapEntry>& port_map,
                            const Component& component);

class LumpedModel : public Model {
public:
    // By port name.
    std::map<std::string, PortMapEntry> port_map;

    LumpedModel() = default;
    ~LumpedModel() override { port_map.clear(); }

    std::string class_name() const override { return "LumpedModel"; }
    std::shared_ptr<TimeStepper> default_time_stepper() const override { return nullptr; }
    bool has_port_map() const override { return true; }

    // The MNA matrix of a component at frequencies (Hz); empty after an error. The base has none.
    virtual std::shared_ptr<MNAMatrix> mna_matrix(const std::shared_ptr<Component>& component,
                                                  const std::vector<double>& frequencies, bool show_progress,
                                                  ScriptObject* model_kwargs, ErrorHandler& error);
    // The MNA matrix reduced through the port map, with the component's ports attached.
    std::shared_ptr<SMatrix> s_matrix(const std::shared_ptr<Component>& component,
                                      const std::vector<double>& frequencies, bool show_progress, ScriptObject* model_kwargs,
                                      ErrorHandler& error) override;
};

}  // namespace lumo
