// Module functions of the process-wide netlist caches.

#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/functions.h"
#include "bindings/circuit/terminal_matrix.h"
#include "bindings/design/component.h"
#include "circuit/terminal_matrix.h"
#include "design/component.h"
#include "design/reference.h"
#include "netlist/component_mna.h"
#include "netlist/connectivity.h"

namespace lumo::py {

namespace {

PyObject* clear_netlist_caches_function(PyObject*) {
    lumo::clear_all_netlist_caches();
    Py_RETURN_NONE;
}

// Parses a 64-bit integer, so a value outside that range raises OverflowError. The same capacity
// is passed on for the netlist caches together.
PyObject* set_netlist_cache_capacity_function(PyObject*, PyObject* args) {
    long long capacity = 0;
    if (!PyArg_ParseTuple(args, "L:_set_netlist_cache_capacity", &capacity)) return nullptr;
    lumo::set_all_netlist_cache_capacities(int64_t(capacity));
    Py_RETURN_NONE;
}

// Returns a pair of integers, the connectivity count first and the port connectivity count second.
PyObject* netlist_cache_sizes_function(PyObject*) {
    const auto [connectivity, ports] = lumo::netlist_cache_sizes();
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(connectivity), static_cast<unsigned long long>(ports));
}

// Checks the arguments, keeps the Python objects of the referenced components alive, and leaves
// the assembly to the core function. Failures can arrive as a Python exception or in the error
// handler, and are sorted out at the end.
PyObject* assemble_component_mna_function(PyObject*, PyObject* args, ErrorHandler& error) {
    PyObject* component_object = nullptr;
    PyObject* frequencies_object = nullptr;
    PyObject* kwargs = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:_assemble_component_mna", &component_object, &frequencies_object, &kwargs))
        return nullptr;
    std::shared_ptr<lumo::Component> component = component_from_python(component_object);
    if (!component) return fail_with(PyExc_TypeError, "Argument 'component' must be a 'Component' instance.");
    // None and an omitted argument both become null, so the code below has one case for "no
    // arguments".
    if (kwargs == Py_None) kwargs = nullptr;
    // The exact check also refuses dict subclasses such as OrderedDict.
    if (kwargs && !PyDict_CheckExact(kwargs))
        return fail_with(PyExc_TypeError, "Argument 'kwargs' must be a dict or None.");
    std::vector<double> frequencies;
    if (!parse_doubles(frequencies_object, "frequencies", frequencies)) return nullptr;
    // The referenced components keep their Python objects while lumped models are asked.
    std::vector<PyRef> held;
    // One slot is reserved for each reference. Empty references and those without a component are
    // skipped, so fewer may be used. A component referenced several times is held once per
    // reference, and these are released when the function returns.
    held.reserve(component->references.size());
    for (const auto& reference : component->references) {
        if (!reference || !reference->component) continue;
        PyRef object(to_python(reference->component));
        if (!object) return nullptr;
        held.push_back(std::move(object));
    }
    auto result = lumo::assemble_component_mna(component, frequencies, script_handle(kwargs), geometry_context(), error);
    if (!result) {
        // Three cases reach this point. If neither the handler nor Python reports an error, a
        // general RuntimeError is raised, because returning null without an exception is itself an
        // error in Python. If the handler has an error, a pending Python exception is cleared so
        // that the handler's message takes precedence. A Python exception on its own is left as it
        // is.
        if (error.ok() && !PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "Failed to assemble the component MNA matrix.");
        else if (!error.ok())
            PyErr_Clear();
        return nullptr;
    }
    return mna_matrix_to_python(std::move(result));
}

const PyMethodDef functions[] = {
    LUMORA_METHOD("_assemble_component_mna", assemble_component_mna_function,
                  "_assemble_component_mna(component, frequencies, kwargs=None)\n--\n\nHelper for MNA assembly: "
                  "joins the terminals of sub-references carrying lumped models along the component's terminal "
                  "connections. Members are evaluated serially; CircuitModel (given a port map) is the concurrent "
                  "path."),
    LUMORA_METHOD("_clear_netlist_caches", clear_netlist_caches_function,
                  "_clear_netlist_caches()\n--\n\nClear the connectivity and port connectivity caches."),
    LUMORA_METHOD("_set_netlist_cache_capacity", set_netlist_cache_capacity_function,
                  "_set_netlist_cache_capacity(capacity)\n--\n\nSet the number of entries each netlist cache keeps "
                  "(0 or less: unbounded)."),
    LUMORA_METHOD("_netlist_cache_sizes", netlist_cache_sizes_function,
                  "_netlist_cache_sizes()\n--\n\nEntries of the connectivity and port connectivity caches."),
};

}  // namespace

// The table has no terminating null entry, so its length is known only from the span. The array is
// static, which keeps the returned span valid for the life of the process.
std::span<const PyMethodDef> netlist_functions() { return functions; }

}  // namespace lumo::py
