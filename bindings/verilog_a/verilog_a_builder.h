#pragma once

#include <memory>
#include <vector>

#include "bindings/base/frame.h"
#include "verilog_a/builder.h"

namespace lumo::py {

// The _VerilogABuilder type (placed after _ViewportScene in the module): the package's emitters write into the
// shared builder of an export through it. It has no constructor reachable from Python.
extern PyTypeObject verilog_a_builder_type;

// A new _VerilogABuilder sharing `builder`, whose signals are made by `signal_class`; null with the Python
// error set.
PyObject* new_verilog_a_builder(const std::shared_ptr<VerilogABuilder>& builder, PyObject* signal_class);

// Signals cross as objects with the str attributes `real` and `imag` (None or "" for a real signal).
bool verilog_a_signal_from_python(PyObject* object, VerilogASignal& signal);
// TypeError `message` for a non-sequence.
bool verilog_a_signals_from_python(PyObject* object, std::vector<VerilogASignal>& signals,
                                   const char* message = "Signals must be a sequence.");
PyObject* verilog_a_signal_to_python(PyObject* signal_class, const VerilogASignal& signal);
PyObject* verilog_a_signals_to_python(PyObject* signal_class, const std::vector<VerilogASignal>& signals);

}  // namespace lumo::py
