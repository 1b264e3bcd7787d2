#pragma once

// State of the extension module: registries, the config object and the Python objects it uses. It lives
// in the module object; module_state() finds it (the interpreter lock must be held).

#include <vector>

#include "base/config_settings.h"
#include "bindings/base/frame.h"
#include "bindings/base/orvix_api.h"

namespace lumo::py {

// Objects of the Python package `lumora`, fetched on first use by import_package_helpers.
struct PackageHelpers {
    PyObject* tree = nullptr;
    PyObject* layer_table = nullptr;
    PyObject* extrusion_table = nullptr;
    PyObject* port_spec_table = nullptr;
    PyObject* technology_html = nullptr;
    PyObject* orvix_from_bytes = nullptr;
    PyObject* orvix_to_bytes = nullptr;
    PyObject* orvix_to_str = nullptr;
};

struct ModuleState {
    // The configuration the `config` object shows and changes.
    ConfigSettings config;
    PyObject* config_object = nullptr;
    PyObject* model_registry = nullptr;
    PyObject* time_stepper_registry = nullptr;
    PyObject* component_registry = nullptr;
    PyObject* technology_registry = nullptr;
    PyObject* re_pattern_type = nullptr;
    PyObject* re_compile = nullptr;
    PackageHelpers package_helpers;
    // The sister simulation package, filled once at start-up.
    OrvixApi orvix;
    // Worker threads of polygon-set operations and path outlines (0: every core the process may use), and
    // whether polygon-set operands are split into groups that do not interact.
    unsigned geometry_threads = 0;
    bool geometry_partition = true;
    // Interned keys of the dicts module functions return, by slot (bindings/base/result_keys.h).
    std::vector<PyObject*> result_keys;
};

PyModuleDef& module_definition();

// The state of the loaded module; null before the module is created.
ModuleState* find_module_state();
inline ModuleState& module_state() { return *find_module_state(); }

// Fills the package helpers; false with the Python error of the first missing one (then none is kept).
bool import_package_helpers();

}  // namespace lumo::py
