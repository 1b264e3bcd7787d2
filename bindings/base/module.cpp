// Module start-up: numpy, the script hooks, the module object and its state, types, attributes and functions.

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "base/config_settings.h"
#include "base/script_hooks.h"
#include "bindings/base/config.h"
#include "bindings/base/iterator.h"
#include "bindings/base/module_state.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/py_native.h"
#include "bindings/base/python_holder.h"
#include "bindings/base/result_keys.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/functions.h"
#include "bindings/circuit/lumped_model.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/update_kwargs.h"
#include "bindings/circuit/random_variable.h"
#include "bindings/geometry/functions.h"
#include "bindings/layout/layout_functions.h"
#include "bindings/routing/functions.h"
#include "bindings/storage/lmx6_values.h"
#include "bindings/storage/storage_functions.h"
#include "bindings/technology/orvix.h"
#include "bindings/technology/technology.h"
#include "bindings/timedomain/circuit_kernel.h"
#include "bindings/timedomain/native_step.h"
#include "bindings/timedomain/time_series.h"
#include "bindings/verification/verification_functions.h"
#include "bindings/verilog_a/verilog_a_builder.h"
#include "bindings/viewport/viewport_scene.h"
#include "geometry/text.h"
#include "storage/lmx6_stream.h"
#include "storage/lmx_stream.h"
#include "timedomain/time_series.h"

namespace lumo::py {

namespace {

// Drops the Python references the state holds as raw pointers. Py_CLEAR nulls each pointer before
// releasing it, so a second run finds nothing left to release. The two dicts held in config are
// not touched here; they go with ~ModuleState.
void clear_state(ModuleState& state) {
    Py_CLEAR(state.config_object);
    Py_CLEAR(state.model_registry);
    Py_CLEAR(state.time_stepper_registry);
    Py_CLEAR(state.component_registry);
    Py_CLEAR(state.technology_registry);
    Py_CLEAR(state.re_pattern_type);
    Py_CLEAR(state.re_compile);
    PackageHelpers& helpers = state.package_helpers;
    // Loops over the addresses of the fields, so that the fields themselves become null and not
    // copies of them.
    for (PyObject** slot : {&helpers.tree, &helpers.layer_table, &helpers.extrusion_table, &helpers.port_spec_table,
                            &helpers.technology_html, &helpers.orvix_from_bytes, &helpers.orvix_to_bytes,
                            &helpers.orvix_to_str})
        Py_CLEAR(*slot);
    state.orvix.clear();
    for (PyObject*& key : state.result_keys) Py_CLEAR(key);
}

int module_clear(PyObject* module) {
    if (auto* state = static_cast<ModuleState*>(PyModule_GetState(module))) clear_state(*state);
    return 0;
}

void module_free(void* module) {
    // The references go first, because ~ModuleState does not release raw PyObject pointers. The
    // destructor is called by hand since the state was built with placement new in memory that
    // Python owns.
    module_clear(static_cast<PyObject*>(module));
    if (auto* state = static_cast<ModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)))) state->~ModuleState();
    // The kept series blocks back to the heap (a series that outlives the module may keep one again).
    drop_row_copy();
    series_blocks_release();
}

// Python calls this once the interpreter is already torn down, so it may only set a flag and must
// not use the Python API.
void on_interpreter_exit() { interpreter_finalizing = true; }

// The order of the module's functions (its method table); the areas define them in tables of their own.
constexpr std::string_view FUNCTION_ORDER[] = {
    "basic_technology", "write_layout", "load_layout", "orvix_structures_from_layout", "find_top_level",
    "set_unique_names", "snap_to_grid", "grid_floor", "grid_ceil", "s_bend_length", "boolean", "intersects",
    "offset", "heal", "envelope", "register_model_class", "register_time_stepper_class", "z_to_s_matrix",
    "s_to_z_matrix", "y_to_s_matrix", "s_to_y_matrix", "y_to_z_matrix", "z_to_y_matrix", "write_lmx", "load_lmx",
    "load_full_lmx", "load_snp", "s_matrix", "pole_residue_fit", "text", "linear_taper", "mmi", "grating",
    "apodized_grating", "focused_grating", "apodized_focused_grating", "cross", "vernier_scale", "ruler",
    "frequency_classification", "_electrical_mesh", "_electrical_route", "_route", "_route_auto", "_route_length",
    "_route_collisions", "_match_geometry", "_match_resolve_targets", "_match_corners", "_match_insert",
    "_match_census_plan", "_match_ride_bus", "_manhatan_path", "_connect_s_matrices", "_auto_scale_from_refinement",
    "_layer_steps_from_refinement", "_make_layer_refinement_spec", "_pack_rectangles", "_triangulate", "_prbs7",
    "_prbs15", "_prbs31", "_assemble_component_mna", "_mna_to_s", "_assemble_mna", "_lmx6_from_bytes",
    "_content_repr", "_native_step_call", "_native_entry", "_clear_netlist_caches", "_netlist_cache_sizes",
    "_set_netlist_cache_capacity", "_dependencies", "_export", "drc_check", "lvs_check", "load_drc_results",
    "load_lvs_results", "_find_klayout", "_find_calibre", "_klayout_version", "_import", "_store_type",
};

// Module functions of every area, in the module's order (a function missing from it last).
std::vector<PyMethodDef>& module_methods() {
    // Built on the first call and kept for the life of the process: the module definition and the
    // function objects made from it point into this vector, so it must not change afterwards.
    static std::vector<PyMethodDef> methods = [] {
        std::vector<PyMethodDef> all;
        for (const auto& table : {grid_functions(), geometry_functions(), text_functions(), shape_functions(),
                                   grating_functions(), mark_functions(), technology_functions(),
                                   internal_geometry_functions(), circuit_functions(), network_functions(),
                                   monte_carlo_functions(), netlist_functions(), fitting_functions(),
                                   layout_functions(), manhattan_route_functions(), manhattan_path_functions(),
                                   route_query_functions(), route_auto_functions(), match_functions(),
                                   electrical_route_functions(), verification_functions(), timedomain_functions(),
                                   storage_functions(), store_functions()})
            all.insert(all.end(), table.begin(), table.end());
        // The rank of a method is its index in FUNCTION_ORDER: "write_layout" gives 1,
        // "load_layout" 2. An unlisted name gives the length of the table, which ranks it behind
        // every listed one.
        const auto position = [](const PyMethodDef& method) {
            const auto* found = std::find(std::begin(FUNCTION_ORDER), std::end(FUNCTION_ORDER), method.ml_name);
            return found - std::begin(FUNCTION_ORDER);
        };
        // Stable, so unlisted functions, which share one rank, keep the order in which the tables
        // were joined above.
        std::stable_sort(all.begin(), all.end(),
                         [&](const PyMethodDef& a, const PyMethodDef& b) { return position(a) < position(b); });
        // Goes in after the sort, because Python reads the table only up to this entry.
        all.push_back(LUMORA_TABLE_END);
        return all;
    }();
    return methods;
}

// Uses up the caller's reference to value in every case: PyModule_AddObject steals it only on
// success, so a failure releases it here. A null value counts as a failed creation, which lets
// callers pass the result of a call such as PyFloat_FromDouble unchecked.
bool add_object(PyObject* module, const char* name, PyObject* value) {
    if (!value) return false;
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

// A new dict kept in the state and added to the module.
bool add_registry(PyObject* module, const char* name, PyObject*& slot) {
    PyObject* dict = PyDict_New();
    if (!dict) return false;
    // The reference from PyDict_New belongs to the state, the extra one to the module. If adding
    // fails, the state still owns its share, and clear_state is what releases it.
    slot = dict;
    Py_INCREF(dict);
    return add_object(module, name, dict);
}

std::shared_ptr<Native> new_dict_native() {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    return make_py_native(dict.get());
}

// Returns -1 at the first step that fails, without undoing the earlier ones. The state must
// already be constructed and registered with PyState_AddModule, so that module_state() works
// during these steps.
int populate_module(PyObject* module, ModuleState& state) {
    // Every key slot, reserved by static initialisers: the vector never reallocates after this.
    state.result_keys.resize(reserve_result_keys(0), nullptr);
    if (PyModule_AddStringConstant(module, "__version__", "2.0.0") < 0) return -1;

    // The types in the module's order: the registered ones in registry order, the others placed among them.
    if (!add_registered_types(module, {{GaussianPortType, "_Iterator", &iterator_type},
                                       {TerminalType, "_CircuitKernel", &circuit_kernel_type},
                                       {MNAMatrixType, "LumpedModel", &python_type<LumpedModel>()},
                                       {MNAMatrixType, "_ViewportScene", &viewport_scene_type},
                                       {MNAMatrixType, "_VerilogABuilder", &verilog_a_builder_type},
                                       {PathLengthMatchingType, "LmxStream", &lmx_stream_type()}}))
        return -1;
    // config_type has to be ready before it is used below, as PyType_Ready fills in the slots a
    // type inherits.
    if (!ready_lumped_model_runner() || PyType_Ready(&config_type) < 0) return -1;

    state.config_object = config_type.tp_alloc(&config_type, 0);
    if (!state.config_object) return -1;
    // add_object uses up one reference; the other stays with the state's own pointer.
    Py_INCREF(state.config_object);
    if (!add_object(module, "config", state.config_object)) return -1;

    auto steppers = new_dict_native();
    if (!steppers) return -1;
    state.config.default_time_steppers = std::move(steppers);
    auto kwargs = new_dict_native();
    if (!kwargs) return -1;
    state.config.default_kwargs = std::move(kwargs);

    // Py_False is a shared object and add_object consumes a reference, so one is taken first.
    Py_INCREF(Py_False);
    if (!add_object(module, "_local_orvix_solver", Py_False)) return -1;
    if (!add_object(module, "Z_MAX", PyFloat_FromDouble(1e7))) return -1;
    // Z_INF is an ordinary finite float, twice Z_MAX, and not a floating-point infinity.
    if (!add_object(module, "Z_INF", PyFloat_FromDouble(2e7))) return -1;

    if (!add_registry(module, "_model_registry", state.model_registry)) return -1;
    if (!add_registry(module, "_time_stepper_registry", state.time_stepper_registry)) return -1;
    if (!add_registry(module, "_component_registry", state.component_registry)) return -1;
    // Pre-filled with the basic technology builder.
    if (!add_registry(module, "_technology_registry", state.technology_registry)) return -1;
    // Found on the module itself, since PyModule_Create2 has already added the functions of the
    // method table. The dict takes its own reference to the builder.
    PyRef builder(PyObject_GetAttrString(module, "basic_technology"));
    if (!builder || PyDict_SetItemString(state.technology_registry, "lumora.basic_technology", builder.get()) < 0)
        return -1;

    PyRef re(PyImport_ImportModule("re"));
    if (!re) return -1;
    state.re_pattern_type = PyObject_GetAttrString(re.get(), "Pattern");
    state.re_compile = PyObject_GetAttrString(re.get(), "compile");
    if (!state.re_pattern_type || !state.re_compile) return -1;

    // The || stops at the first failure, so prepare_basic_technology runs only once import_orvix
    // has succeeded.
    if (!state.orvix.import_orvix() || !prepare_basic_technology()) return -1;
    return 0;
}

}  // namespace

// The single definition through which PyState_FindModule looks up the module. Python sets aside
// sizeof(ModuleState) bytes for the state but runs no constructor; PyInit_extension does that, and
// also fills in the method table left null here.
PyModuleDef& module_definition() {
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        "lumora.extension",
        "Design, simulation and verification of optical components.",
        sizeof(ModuleState),
        nullptr,
        nullptr,
        nullptr,
        module_clear,
        module_free,
    };
    return definition;
}

ModuleState* find_module_state() {
    PyObject* module = PyState_FindModule(&module_definition());
    return module ? static_cast<ModuleState*>(PyModule_GetState(module)) : nullptr;
}

// Can be called again, as each slot's old reference is dropped before a new one is stored. The
// loop goes on past a missing name, but the result is all or nothing.
bool import_package_helpers() {
    PyRef module(PyImport_ImportModule("lumora"));
    if (!module) return false;
    PackageHelpers& helpers = module_state().package_helpers;
    struct Slot {
        const char* name;
        PyObject** target;
    } slots[] = {
        {"_Tree", &helpers.tree},
        {"LayerTable", &helpers.layer_table},
        {"ExtrusionTable", &helpers.extrusion_table},
        {"PortSpecTable", &helpers.port_spec_table},
        {"_technology_html", &helpers.technology_html},
        {"_orvix_from_bytes", &helpers.orvix_from_bytes},
        {"_orvix_to_bytes", &helpers.orvix_to_bytes},
        {"_orvix_to_str", &helpers.orvix_to_str},
    };
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    bool complete = true;
    for (auto& slot : slots) {
        Py_CLEAR(*slot.target);
        *slot.target = PyObject_GetAttrString(module.get(), slot.name);
        if (!*slot.target) {
            // Only the first error is kept. If LayerTable and PortSpecTable are both missing, the
            // caller sees the one for LayerTable; the later one is cleared so that the next lookup
            // does not start with an error set.
            if (complete)
                PyErr_Fetch(&type, &value, &traceback);
            else
                PyErr_Clear();
            complete = false;
        }
    }
    if (complete) return true;
    // Done before PyErr_Restore, since releasing objects can run Python code, which should not
    // start with an error pending.
    for (auto& slot : slots) Py_CLEAR(*slot.target);
    PyErr_Restore(type, value, traceback);
    return false;
}

}  // namespace lumo::py

// Sets up what the whole process shares (exit flag, numpy table, hooks, typefaces) and then
// creates the module, registers it, constructs its state and fills it. The last four steps depend
// on each other in that order. A null result tells Python that the import failed.
PyMODINIT_FUNC PyInit_extension() {
    using namespace lumo::py;
    if (Py_AtExit(on_interpreter_exit) < 0) return nullptr;
    if (!import_numpy()) return nullptr;

    // Installed once, before any other thread can read them.
    static const bool hooks_installed = [] {
        // This runs in the initialiser of a static, so if a later step fails and the import is
        // tried again, the hooks of the first attempt stay in place.
        lumo::install_script_hooks({
            .native = std::make_shared<PyNative>(),
            .medium = std::make_shared<OrvixBaseModel>(),
            .parametric_data = std::make_shared<PyParametricData>(),
            .update_kwargs = std::make_shared<PyUpdateKwargs>(),
            .random_variable = make_py_random_variable(),
            .model = std::make_shared<PyModel>(),
            .time_stepper = std::make_shared<PyTimeStepper>(),
            .lmx6_model_class = read_lmx6_python_model,
            .lmx6_parametric_data = read_lmx6_python_parametric_data,
            .lmx6_update_kwargs = read_lmx6_python_update_kwargs,
        });
        return true;
    }();
    (void)hooks_installed;
    // The typefaces of polygonal text are built now, before any call can lay out text.
    lumo::builtin_typefaces();

    // Loads datetime; the capsule itself is not needed and a failure is ignored.
    PyCapsule_Import("datetime.datetime_CAPI", 0);
    // An error left pending would make Python reject the module returned below.
    PyErr_Clear();

    PyModuleDef& definition = module_definition();
    // Must be set before PyModule_Create2, which reads the table to create the functions.
    definition.m_methods = module_methods().data();
    PyObject* module = PyModule_Create2(&definition, 1013);
    if (!module) return nullptr;
    // Makes the state reachable (module_state()) while the module is being filled in.
    if (PyState_AddModule(module, &definition) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // Without the constructor, defaults such as geometry_partition = true would be missing. It has
    // to run before populate_module, which resizes a vector and assigns shared pointers inside the
    // state.
    auto* state = new (PyModule_GetState(module)) ModuleState();
    if (populate_module(module, *state) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
