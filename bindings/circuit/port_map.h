#pragma once

// Port maps of lumped models in their Python form: {port: (signal, impedance)} for ground-referenced
// ports and {port: (signal, reference, impedance)} for differential ones.

#include "circuit/mna_to_s.h"
#include "circuit/network_arguments.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// Raises the refusal of a network argument composed by the core and gives the failure value.
Failure refused(NetworkArgument argument, const std::string& subject = {});

// UTF-8 text of a str up to its first NUL character, as every terminal name read from Python; false with
// TypeError for other objects.
bool terminal_text(PyObject* object, std::string& text);

// A number as a complex value (Python's complex conversion); false, with no Python error left, for objects
// that do not convert.
bool python_complex(PyObject* object, std::complex<double>& value);

// Fills `port_map` from a dict (None leaves it unchanged); false with TypeError or ValueError set. Items
// stored before a failing one stay: callers fill a fresh map and install it on success.
bool parse_port_map(PyObject* object, PortMap& port_map);

// (signal, impedance) or (signal, reference, impedance); the impedance a float when its imaginary part
// is 0.
PyObject* port_map_entry_to_python(const PortMapEntry& entry);

}  // namespace lumo::py
