#pragma once

#include "bindings/base/frame.h"

namespace lumo::py {

// Port exports to the sister simulation package: a mode source, a mode monitor and, for electrical
// ports, an impedance calculator.
PyObject* port_to_orvix_source(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_to_orvix_monitor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_to_orvix_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs);
// PortSpec.to_orvix_impedance_calculator: the export of a port at the origin facing +x.
PyObject* port_spec_to_orvix_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace lumo::py
