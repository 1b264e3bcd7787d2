#pragma once

// The refusals of the arguments of the network functions and matrix types as a caller gives them: the
// joining of instance S matrices, the MNA assembly and conversion, the conversions between S, Z and Y
// matrices with their reference impedances, port maps, the ports, terminals and elements of new matrices
// and the port lists of Touchstone files. The bindings test the types of the given values in their own
// order and raise what these compose; the rules on the values themselves live with the core entries
// (check_join_arguments, net_member_fault, check_port_map_entry, SMatrix::add_element).

#include <string>

#include "base/error_handler.h"

namespace lumo {

enum class NetworkArgument {
    // _connect_s_matrices(s_dict, connections, num_instances): the argument count (a runtime error), the
    // dict, its keys ((instance, port), (instance, port)), a key's ends and its values, the connections
    // (also the nets of _assemble_mna), one connection ((instance, port, modes), (instance, port, modes)),
    // an end and the instance count.
    JoinArgumentCount,
    JoinElements,
    JoinElementKey,
    JoinElementKeyEnd,
    JoinElementValues,
    Connections,
    JoinConnection,
    JoinConnectionEnd,
    JoinInstanceCount,
    // _assemble_mna(matrices, connections): the matrices, one of them, one net, one member (index, terminal
    // name) and a member's terminal name.
    AssemblyMatrices,
    AssemblyMatrix,
    AssemblyNet,
    AssemblyNetMember,
    AssemblyTerminalName,
    // The matrix arguments of _mna_to_s and the conversions: 'mna', 's_matrix' (of the conversions to Z
    // and Y, and of the fits, which read its values), 'y_matrix' and 'z_matrix'.
    MnaMatrix,
    SMatrixArgument,
    SMatrixValues,
    YMatrixArgument,
    ZMatrixArgument,
    // 'impedances': a dict key, a dict value, any other object.
    ImpedanceName,
    ImpedanceValue,
    Impedances,
    // 'port_map': the dict, a key, a value, its signal terminal, a differential entry's reference given as
    // None, a reference of another type, and the impedance.
    PortMapDict,
    PortMapName,
    PortMapValue,
    PortMapSignal,
    PortMapNoReference,
    PortMapReference,
    PortMapImpedance,
    // SMatrix(frequencies, elements, ports) and the fitted matrices: an element key, the elements, the
    // ports, a port name and a port (the subject names it).
    PortElementKey,
    PortElements,
    Ports,
    PortName,
    PortValue,
    // YMatrix, ZMatrix and MNAMatrix(frequencies, elements, terminals): the same for terminals.
    TerminalElementKey,
    TerminalElements,
    Terminals,
    TerminalName,
    TerminalValue,
    // SMatrix.load_snp(filename, ports): the list, its length that cannot be taken (a runtime error) and
    // an item (the subject is its index).
    TouchstonePortList,
    TouchstonePortCount,
    TouchstonePort,
};

// The message of an argument ("'port_map' must be a dict."); `subject` is the port or terminal name, or the
// index, of PortValue, TerminalValue and TouchstonePort ("'ports[P1]' must be a port instance or None.")
// and unused otherwise.
std::string network_argument_message(NetworkArgument argument, const std::string& subject = {});

// Refuses an argument with its message, a value of the wrong type but for the two runtime errors named
// above. Returns false.
bool refuse_network_argument(NetworkArgument argument, ErrorHandler& error, const std::string& subject = {});

}  // namespace lumo
