// Module functions of the network matrices.

#include "bindings/circuit/functions.h"

#include "circuit/touchstone.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/s_matrix.h"
#include "design/time_stepper.h"

namespace lumo::py {

namespace {

// Reads Touchstone files into numpy arrays and registers Python subclasses of Model and
// TimeStepper. load_snp_function turns the path argument into a plain string, has the core fill a
// table from that file and returns the table's data as two arrays. The two registration functions
// differ only in the base type and the module state's registry that they pass to register_classes.
// The method table at the end exposes these functions to Python.
PyObject* load_snp_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PathArg path;
    if (!parse_arguments(args, kwargs, "O&:load_snp", {"filename"}, PyUnicode_FSConverter, &path.bytes))
        return nullptr;
    // Held as a std::string so that the reader touches no Python object while the interpreter lock
    // is released.
    const std::string filename = path.text();
    TouchstoneTable table;
    without_interpreter_lock([&] { read_touchstone(filename, table, error); });
    // The failure stays in `error` for the caller that supplied it; no Python exception is set
    // here.
    if (!error.ok()) return nullptr;
    const auto n = Py_ssize_t(table.num_ports);
    // A 2-port file with 201 frequencies gives the shape (201, 2, 2).
    const Py_ssize_t dims[3] = {Py_ssize_t(table.frequencies.size()), n, n};
    // A failed `f` leaves `s` null as well, so the one test below covers both.
    PyRef f(doubles_to_array(table.frequencies));
    PyRef s(f ? adopt_complex_array(std::move(table.data), 3, dims) : nullptr);
    if (!s) return nullptr;
    // PyTuple_Pack takes its own references; those held by `s` and `f` are dropped on return.
    return PyTuple_Pack(2, s.get(), f.get());
}

PyObject* register_model_class_function(PyObject*, PyObject* args) {
    return register_classes(args, &python_type<Model>(), module_state().model_registry, "Model");
}

PyObject* register_time_stepper_class_function(PyObject*, PyObject* args) {
    return register_classes(args, &python_type<TimeStepper>(), module_state().time_stepper_registry, "TimeStepper");
}

}  // namespace

LUMORA_FUNCTION_TABLE(circuit_functions,
    LUMORA_METHOD("load_snp", load_snp_function,
                  "load_snp(filename)\n--\n\nLoad a Touchstone file.\n\nArgs:\n    filename (str or PathLike): "
                  "Touchstone file (versions 1 and 2, S parameters).\n\nReturns:\n    tuple[ndarray, ndarray]: S "
                  "array of shape (frequencies, ports, ports), element [f, i, j] being the response at port i+1 to "
                  "an excitation at port j+1, and the frequencies in Hz."),
    LUMORA_METHOD("register_model_class", register_model_class_function,
                  "register_model_class(*model_classes)\n--\n\nRegister model classes so that stored models of "
                  "these classes can be loaded.\n\nArgs:\n    *model_classes: Subclasses of Model."),
    LUMORA_METHOD("register_time_stepper_class", register_time_stepper_class_function,
                  "register_time_stepper_class(*time_stepper_classes)\n--\n\nRegister time stepper classes so that "
                  "stored time steppers of these classes can be loaded.\n\nArgs:\n    *time_stepper_classes: "
                  "Subclasses of TimeStepper."))

}  // namespace lumo::py
