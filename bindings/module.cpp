// Module start-up: numpy, prototypes, the module object, its types, attributes and registries.

#include <vector>

#include "config.h"
#include "expression.h"
#include "extrusion_spec.h"
#include "functions.h"
#include "iterator.h"
#include "label.h"
#include "layer_spec.h"
#include "mask_spec.h"
#include "numpy_api.h"
#include "orvix.h"
#include "py_native.h"
#include "structures.h"
#include "base/config_settings.h"
#include "geometry/text.h"
#include "storage/lmx_stream.h"
#include "wrapper.h"

// Starts false and is set by on_interpreter_exit.
bool interpreter_finalizing = false;
// Filled by import_package_helpers, which leaves either a complete set of owned references or
// nulls.
PackageHelpers package_helpers;
PyObject* config_object = nullptr;
// Each registry pointer owns a reference besides the one held by the module attribute. Rebinding
// the attribute from Python therefore does not free the dict, and C++ code keeps using the
// original one.
PyObject* model_registry = nullptr;
PyObject* time_stepper_registry = nullptr;
PyObject* component_registry = nullptr;
PyObject* technology_registry = nullptr;
PyObject* re_pattern_type = nullptr;
PyObject* re_compile = nullptr;

// Turns the collected errors into Python state: level 2 or higher raises RuntimeError, level 1
// issues the warnings. Returns true whenever an exception is set, including one already pending
// before the call, and the caller must then return its failure value.
bool raise_error_handler(const lumo::ErrorHandler& error) {
    if (error.level >= 2) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
    } else if (error.level == 1) {
        // PyErr_WarnEx returns a negative value when the warning filters turn warnings into
        // exceptions. The loop stops there, so that no further warning is issued with an exception
        // pending.
        for (const auto& warning : error.warnings)
            if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) break;
    }
    return PyErr_Occurred() != nullptr;
}

// Looks up the Python-side helpers in the package by name. It is all or nothing: if one name is
// missing, no helper stays set and the first lookup error is raised.
bool import_package_helpers() {
    PyRef module(PyImport_ImportModule("lumora"));
    if (!module) return false;
    struct Slot {
        const char* name;
        PyObject** target;
    } slots[] = {
        {"_Tree", &package_helpers.tree},
        {"LayerTable", &package_helpers.layer_table},
        {"ExtrusionTable", &package_helpers.extrusion_table},
        {"PortSpecTable", &package_helpers.port_spec_table},
        {"_technology_html", &package_helpers.technology_html},
        {"_orvix_from_bytes", &package_helpers.orvix_from_bytes},
        {"_orvix_to_bytes", &package_helpers.orvix_to_bytes},
        {"_orvix_to_str", &package_helpers.orvix_to_str},
    };
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    bool complete = true;
    for (auto& slot : slots) {
        *slot.target = PyObject_GetAttrString(module.get(), slot.name);
        if (!*slot.target) {
            // Fetching the first error also clears it, so the remaining lookups run without a
            // pending exception. Later errors are discarded. The loop goes on so that each target
            // is assigned before the cleanup below.
            if (complete) PyErr_Fetch(&type, &value, &traceback);
            else PyErr_Clear();
            complete = false;
        }
    }
    if (complete) return true;
    for (auto& slot : slots) Py_CLEAR(*slot.target);
    PyErr_Restore(type, value, traceback);
    return false;
}

namespace {

// Only sets a flag, because functions registered with Py_AtExit run when the interpreter is
// already shut down and must not call the Python API.
void on_interpreter_exit() { interpreter_finalizing = true; }

struct RegisteredType {
    const char* attribute;
    PyTypeObject* type;
};

// Registered types in their order of registration.
const std::vector<RegisteredType>& registered_types() {
    static const std::vector<RegisteredType> types = {
        {"Circle", &circle_type},
        {"Expression", &expression_type},
        {"ExtrusionSpec", &extrusion_spec_type},
        {"_Iterator", &iterator_type},
        {"Label", &label_type},
        {"LayerSpec", &layer_spec_type},
        {"MaskSpec", &mask_spec_type},
        {"Polygon", &polygon_type},
        {"Properties", &properties_type},
        {"Rectangle", &rectangle_type},
    };
    return types;
}

// The table is static because the module definition keeps a raw pointer to its data. It must not
// grow after start-up, since a reallocation would leave that pointer dangling. The last entry must
// remain the null one that ends the table.
std::vector<PyMethodDef>& module_methods() {
// The documentation name is pasted from the function name: boolean_function needs a
// boolean_function_doc. The cast through void (*)() changes the pointer type for the table, and
// the METH_KEYWORDS flag makes Python call it with its true three-argument signature.
#define LUMORA_FUNCTION(python_name, function) \
    {python_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), \
     METH_VARARGS | METH_KEYWORDS, function##_doc}
#define LUMORA_POSITIONAL_FUNCTION(python_name, function) \
    {python_name, function, METH_VARARGS, function##_doc}
    static std::vector<PyMethodDef> methods = {
        LUMORA_FUNCTION("snap_to_grid", snap_to_grid_function),
        LUMORA_FUNCTION("grid_floor", grid_floor_function),
        LUMORA_FUNCTION("grid_ceil", grid_ceil_function),
        LUMORA_FUNCTION("s_bend_length", s_bend_length_function),
        LUMORA_FUNCTION("boolean", boolean_function),
        LUMORA_FUNCTION("intersects", intersects_function),
        LUMORA_FUNCTION("offset", offset_function),
        LUMORA_FUNCTION("heal", heal_function),
        LUMORA_FUNCTION("envelope", envelope_function),
        LUMORA_FUNCTION("text", text_function),
        LUMORA_FUNCTION("linear_taper", linear_taper_function),
        LUMORA_FUNCTION("mmi", mmi_function),
        LUMORA_FUNCTION("grating", grating_function),
        LUMORA_FUNCTION("apodized_grating", apodized_grating_function),
        LUMORA_FUNCTION("focused_grating", focused_grating_function),
        LUMORA_FUNCTION("apodized_focused_grating", apodized_focused_grating_function),
        LUMORA_FUNCTION("cross", cross_function),
        LUMORA_FUNCTION("vernier_scale", vernier_scale_function),
        LUMORA_FUNCTION("ruler", ruler_function),
        LUMORA_POSITIONAL_FUNCTION("_pack_rectangles", pack_rectangles_function),
        LUMORA_POSITIONAL_FUNCTION("_triangulate", triangulate_function),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// The size of -1 says that the module keeps its state in globals and does not support
// sub-interpreters. The method table is null here and is filled in by PyInit_extension.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "lumora.extension",
    "Design, simulation and verification of optical components.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Consumes the reference to value whether it succeeds or fails; PyModule_AddObject alone takes it
// only on success. A null value counts as failure, so a call that creates the object can be passed
// directly.
bool add_object(PyObject* module, const char* name, PyObject* value) {
    if (!value) return false;
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

bool add_registry(PyObject* module, const char* name, PyObject*& slot) {
    PyObject* dict = PyDict_New();
    if (!dict) return false;
    slot = dict;
    // The dict needs two references, one for the slot and one that the module takes over. On
    // failure both are dropped and the slot is reset to null.
    Py_INCREF(dict);
    if (PyModule_AddObject(module, name, dict) < 0) {
        Py_DECREF(dict);
        Py_DECREF(dict);
        slot = nullptr;
        return false;
    }
    return true;
}

// Returns null with a Python exception set when the dict cannot be created.
std::shared_ptr<lumo::Native> new_dict_native() {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    return make_py_native(dict.get());
}

// Returns -1 with a Python exception set at the first failure; PyInit_extension then releases the
// module and the import fails.
int populate_module(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__version__", "2.0.0") < 0) return -1;

    for (const auto& entry : registered_types()) {
        if (PyType_Ready(entry.type) < 0) return -1;
        // The type objects are static, but the module takes over a reference to each, so one is
        // added first and taken back if the insertion fails.
        Py_INCREF(entry.type);
        if (PyModule_AddObject(module, entry.attribute, reinterpret_cast<PyObject*>(entry.type)) < 0) {
            Py_DECREF(entry.type);
            return -1;
        }
    }
    // The configuration type is made ready but not added to the module, which exposes just the
    // instance below.
    if (PyType_Ready(&config_type) < 0) return -1;

    config_object = config_type.tp_alloc(&config_type, 0);
    if (!config_object) return -1;
    // tp_alloc gave one reference, which config_object keeps; this second one goes to the module.
    Py_INCREF(config_object);
    if (!add_object(module, "config", config_object)) return -1;

    auto steppers = new_dict_native();
    if (!steppers) return -1;
    lumo::config.default_time_steppers = std::move(steppers);
    auto kwargs = new_dict_native();
    if (!kwargs) return -1;
    lumo::config.default_kwargs = std::move(kwargs);

    // add_object consumes a reference, so the shared False object needs one of its own.
    Py_INCREF(Py_False);
    if (!add_object(module, "_local_orvix_solver", Py_False)) return -1;
    if (!add_object(module, "Z_MAX", PyFloat_FromDouble(1e7))) return -1;
    if (!add_object(module, "Z_INF", PyFloat_FromDouble(2e7))) return -1;

    if (!add_registry(module, "_model_registry", model_registry)) return -1;
    if (!add_registry(module, "_time_stepper_registry", time_stepper_registry)) return -1;
    if (!add_registry(module, "_component_registry", component_registry)) return -1;
    // Pre-filled with the basic technology builder once the module has one.
    PyRef technologies(PyDict_New());
    if (!technologies) return -1;
    PyRef builder(PyObject_GetAttrString(module, "basic_technology"));
    if (builder) {
        if (PyDict_SetItemString(technologies.get(), "lumora.basic_technology", builder.get()) < 0) return -1;
    } else {
        // A module without the builder is accepted: the lookup error is cleared and the registry
        // starts empty.
        PyErr_Clear();
    }
    technology_registry = technologies.get();
    // The global pointer gets its own reference here, while release() below hands the original one
    // to the module.
    Py_INCREF(technology_registry);
    if (!add_object(module, "_technology_registry", technologies.release())) return -1;

    PyRef re(PyImport_ImportModule("re"));
    if (!re) return -1;
    re_pattern_type = PyObject_GetAttrString(re.get(), "Pattern");
    re_compile = PyObject_GetAttrString(re.get(), "compile");
    if (!re_pattern_type || !re_compile) return -1;

    if (!orvix_api.import_orvix()) return -1;
    return 0;
}

}  // namespace

// Runs once on import. The prototypes are set before the module is populated, because
// populate_module already creates native wrappers for the configuration defaults.
PyMODINIT_FUNC PyInit_extension() {
    if (Py_AtExit(on_interpreter_exit) < 0) return nullptr;
    if (!import_numpy()) return nullptr;

    lumo::native_prototype = std::make_shared<PyNative>();
    orvix_model_prototype = std::make_shared<OrvixBaseModel>();
    // One object serves as both prototypes, so the two pointers share it.
    lumo::medium_prototype = orvix_model_prototype;
    // The typefaces of polygonal text are built now, before any call can lay out text.
    lumo::builtin_typefaces();

    // Loads datetime; the capsule itself is not needed and a failure is ignored.
    PyCapsule_Import("datetime.datetime_CAPI", 0);
    PyErr_Clear();

    // Must come before the module is created, since PyModule_Create2 reads the method table at
    // that point.
    module_definition.m_methods = module_methods().data();
    PyObject* module = PyModule_Create2(&module_definition, 1013);
    if (!module) return nullptr;
    if (populate_module(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
