#pragma once

// The S matrix of an MNA matrix seen through a port map: every port terminated by its reference
// impedance and excited in turn, the node voltages solved at every frequency.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "circuit/lumped_model.h"

namespace lumo {

class MNAMatrix;
class SMatrix;

// By port name.
using PortMap = std::map<std::string, PortMapEntry>;

// 'a', 'b' (or "(none)").
std::string quoted_name_list(const std::vector<std::string>& names);

// Every element names two terminals of the matrix and holds one value per frequency.
bool check_mna_stamps(const MNAMatrix& matrix, const std::string& label, ErrorHandler& error);
// A differential entry (one given with a reference terminal, `differential`) names two distinct terminals:
// a refused value "A differential port_map entry must use distinct signal and reference terminals.".
bool check_port_map_entry(const PortMapEntry& entry, bool differential, ErrorHandler& error);
// Every entry whose reference is not ground passes check_port_map_entry, and every port's signal terminal
// and (unless ground) reference terminal are among `names`.
bool check_port_map_terminals(const PortMap& port_map, const std::vector<std::string>& names, ErrorHandler& error);

// The S matrix (ports in name order, single mode 0), or empty after reporting an error. A system whose
// solution does not satisfy it (inconsistent or not finite) is reported as singular; consistent floating
// circuits seen only by differential ports convert.
std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<MNAMatrix>& matrix, const PortMap& port_map,
                                         ErrorHandler& error);

}  // namespace lumo
