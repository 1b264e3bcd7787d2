/*
 * Exposes the module-wide configuration to Python as the attributes of one type, and gives C++
 * code access to the same values. Most attributes read and write a ConfigSettings member held in
 * the module state: a table entry leads to setting_get or setting_set, which go through a
 * converter. The tool settings instead live in the Python module lumora._config, reached by name
 * through get_config_setting and set_config_setting. The attribute accessors ignore the object
 * they are called on, so all state is global. The last functions turn a configuration read from an
 * LMX stream or JSON into a Python dict.
 */
#include "bindings/base/config.h"

#include <cmath>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/config_rules.h"
#include "base/config_settings.h"
#include "bindings/base/attributes.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/plain_type.h"
#include "bindings/base/py_native.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/technology/technology.h"
#include "storage/config_record.h"
#include "storage/lmx_stream.h"
#include "verification/engine.h"

namespace lumo::py {

namespace {

const char* const NOT_INSTANTIABLE =
    "The config class cannot be instantiated. Use 'lumora.config' to control the module configuration.";

// Python deletes an attribute by calling its setter with a null value. Returns true when that
// happened, with TypeError set, so callers must stop there and report failure. Setters run this
// first because the type checks that follow would dereference the null pointer.
bool refuse_delete(PyObject* value) {
    if (value) return false;
    PyErr_SetString(PyExc_TypeError, "Configuration attributes cannot be deleted.");
    return true;
}

// Gives the Python object behind a stored dictionary; callers wrap the result in a PyRef, so it
// counts as an owned reference. A null shared pointer also ends in the RuntimeError, since
// dynamic_cast of null yields null.
PyObject* held_dict(const std::shared_ptr<Native>& native) {
    auto* py_native = dynamic_cast<PyNative*>(native.get());
    if (!py_native) return fail_with(PyExc_RuntimeError, "Missing base object.");
    return py_native->object(true);
}

// Settings as attributes: a member of the configuration and a converter (see attributes.h) whose messages
// the setter gives.
template <auto Member, class Converter>
PyObject* setting_get(PyObject*) {
    return Converter::get(settings().*Member);
}

// Instantiated once per attribute, so the member, its converter and the name passed for messages
// are all fixed at compile time and the table needs no per-attribute function.
template <auto Member, class Converter, AttributeName Name>
bool setting_set(PyObject*, PyObject* value) {
    // The converter works on a copy, and the setting is replaced only after it succeeds. A refused
    // value therefore leaves the previous configuration in place, whatever the converter did to
    // its output before failing.
    auto converted = settings().*Member;
    if (!Converter::set(value, Name.text, converted)) return false;
    settings().*Member = std::move(converted);
    return true;
}

// A number (any float Python converts), configuration deletions refused.
bool setting_float(PyObject* value, double& out) {
    if (refuse_delete(value)) return false;
    out = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, and only the error
    // indicator tells them apart. Assigning -1.0 to svg_label_scaling thus gets past this check
    // and on to its rule, while a string stops here with Python's own TypeError.
    return !(out == -1.0 && PyErr_Occurred());
}

// A number kept through a rule of the configuration (see config_rules.h): lengths read in user units.
template <class T, bool (*Rule)(double, T&, ErrorHandler&)>
struct Ruled {
    static PyObject* get(T value) {
        // The stored type selects the conversion: int64_t members hold lengths in database units
        // and are converted back to user units, while double members are plain factors returned as
        // they are. A new int64_t setting that is not a length must not use this template.
        if constexpr (std::is_same_v<T, int64_t>) return PyFloat_FromDouble(from_database(value));
        else return PyFloat_FromDouble(value);
    }
    static bool set(PyObject* value, const char*, T& out) {
        double x = 0.0;
        if (!setting_float(value, x)) return false;
        ErrorHandler error;
        T kept{};
        const bool ok = Rule(x, kept, error);
        // raise_errors comes first in the condition so that the messages collected by the rule are
        // handled even when the rule returned false. Either sign of trouble rejects the value, and
        // out is written only past this point.
        if (raise_errors(error) || !ok) return false;
        out = kept;
        return true;
    }
};

using Grid = Ruled<int64_t, grid_setting>;
using Tolerance = Ruled<int64_t, tolerance_setting>;
using MeshRefinement = Ruled<double, mesh_refinement_setting>;
using LabelScaling = Ruled<double, label_scaling_setting>;

// Goes through technology_from_python with no object instead of reading the member directly. A
// null result is passed on to Python as a failed read.
PyObject* get_default_technology(PyObject*) {
    std::shared_ptr<Technology> technology = technology_from_python(nullptr);
    if (!technology) return nullptr;
    return to_python(std::move(technology));
}

bool set_default_technology(PyObject*, PyObject* value) {
    if (refuse_deletion(value, "default_technology")) return false;
    // Instances of subclasses pass this check, but None does not, so the default cannot be cleared
    // from Python through this attribute. It has to precede shared_core_of, which is told the type
    // and not asked to find it out.
    if (!PyObject_TypeCheck(value, &python_type<Technology>()))
        return fail_with(PyExc_TypeError, "The default technology must be an instance of the Technology class.");
    settings().default_technology = shared_core_of<Technology>(value);
    return true;
}

// The default dictionaries (exact dicts), held as given.
template <const char* Message>
struct HeldDict {
    // Reading returns the held dictionary itself, so changes that a user makes in place, such as
    // adding a key, take effect without assigning the attribute again.
    static PyObject* get(const std::shared_ptr<Native>& native) { return held_dict(native); }
    static bool set(PyObject* value, const char*, std::shared_ptr<Native>& out) {
        if (refuse_delete(value)) return false;
        // The exact check also turns away subclasses of dict such as OrderedDict or defaultdict.
        if (!PyDict_CheckExact(value)) return fail_with(PyExc_RuntimeError, Message);
        out = make_py_native(value);
        return true;
    }
};

// Named arrays are needed because a string literal cannot be a template argument of type const
// char*; these have static storage and can. The same holds for the setting names below.
constexpr char TIME_STEPPERS_NOT_DICT[] = "'default_time_steppers' must be a dictionary.";
constexpr char KWARGS_NOT_DICT[] = "'default_kwargs' must be a dictionary.";

// An integer limit on reference depth, stored without a range check because negative values carry
// a meaning of their own.
struct Depth {
    static PyObject* get(int64_t depth) { return PyLong_FromLongLong(depth); }
    static bool set(PyObject* value, const char*, int64_t& out) {
        if (refuse_delete(value)) return false;
        const long long depth = PyLong_AsLongLong(value);
        // Since -1 is a valid depth (no limit), the error indicator has to be consulted as well.
        // An integer too large for 64 bits gives -1 with OverflowError set and is refused.
        if (depth == -1 && PyErr_Occurred()) return false;
        out = depth;
        return true;
    }
};

// SVG switches: True or False only.
struct Switch {
    static PyObject* get(bool flag) { return PyBool_FromLong(flag); }
    static bool set(PyObject* value, const char*, bool& out) {
        if (refuse_delete(value)) return false;
        // Compares identity, not truth: 1, 0 or a NumPy boolean is refused even though it would
        // compare equal to True or False.
        if (value != Py_True && value != Py_False) return fail_with(PyExc_RuntimeError, "Expected 'True' or 'False'.");
        out = value == Py_True;
        return true;
    }
};

// Tool settings kept by lumora._config, by name.
constexpr char USE_LOCAL_MODE_SOLVER[] = "use_local_mode_solver";
// These strings are the keys handed to lumora._config, so they must match the names known there.
// config_repr repeats two of them as literals, which have to change together with these.
constexpr char COMPILE_CIRCUIT_TIME_STEPPERS[] = "compile_circuit_time_steppers";
constexpr char KLAYOUT_EXECUTABLE[] = "klayout_executable";
constexpr char CALIBRE_EXECUTABLE[] = "calibre_executable";
constexpr char DEFAULT_DRC_LVS_ENGINE[] = "default_drc_lvs_engine";

template <const char* Name>
PyObject* get_setting(PyObject*) {
    return get_config_setting(Name);
}

// Switch::set serves only as a check here; flag is discarded and the original Python object is
// what gets stored. Because of the short circuit, a refused value never reaches lumora._config.
template <const char* Name>
bool set_bool_setting(PyObject*, PyObject* value) {
    bool flag = false;
    return Switch::set(value, Name, flag) && set_config_setting(Name, value) == 0;
}

// Checks the type only: a string is passed on without looking whether such a file exists. None is
// accepted and stands for unset.
template <const char* Name>
bool set_executable(PyObject*, PyObject* value) {
    if (refuse_delete(value)) return false;
    if (value != Py_None && !PyUnicode_Check(value)) return fail_with(PyExc_TypeError, "Expected a string or 'None'.");
    return set_config_setting(Name, value) == 0;
}

// An engine name is parsed to validate it at assignment, so that a misspelling raises ValueError
// here and not when a check is run. The parsed engine is dropped and the name is stored as the
// user wrote it; None skips the parsing.
template <const char* Name>
bool set_engine(PyObject*, PyObject* value) {
    if (refuse_delete(value)) return false;
    if (value != Py_None) {
        if (!PyUnicode_Check(value)) return fail_with(PyExc_TypeError, "Expected an engine name or 'None'.");
        std::string name;
        if (!python_to_utf8(value, name)) return false;
        VerificationEngine engine;
        ErrorHandler error;
        if (!parse_verification_engine(name, engine, error)) return fail_with(PyExc_ValueError, error.message.c_str());
    }
    return set_config_setting(Name, value) == 0;
}

// Reads a tool setting as a C++ bool by Python's truth rules, so None counts as false. The return
// value reports success, not the setting: on false a Python error is pending and truth is
// untouched.
bool setting_truth(const char* name, bool& truth) {
    PyRef value(get_config_setting(name));
    if (!value) return false;
    const int result = PyObject_IsTrue(value.get());
    if (result < 0) return false;
    truth = result == 1;
    return true;
}

// Accepts null so that a failed held_dict can be passed straight in: it returns false and the
// error already set stays pending for the caller.
bool str_of(PyObject* object, std::string& text) {
    PyRef str(object ? PyObject_Str(object) : nullptr);
    return str && python_to_utf8(str.get(), text);
}

// Serves as both repr and str. The texts that need Python calls are gathered first, each failure
// ending the call with its error pending, and config_text then combines them with the plain
// settings.
PyObject* config_repr(PyObject*) {
    ConfigTexts texts{technology_short_text()};
    PyRef steppers(held_dict(settings().default_time_steppers));
    if (!str_of(steppers.get(), texts.time_steppers)) return nullptr;
    PyRef kwargs(held_dict(settings().default_kwargs));
    if (!str_of(kwargs.get(), texts.kwargs)) return nullptr;
    if (!setting_truth("use_local_mode_solver", texts.local_mode_solver)) return nullptr;
    if (!setting_truth("compile_circuit_time_steppers", texts.compile_time_steppers)) return nullptr;
    return utf8_to_python(config_text(settings(), texts));
}

// Refuses every construction from Python, whatever the arguments. Allocation itself is left to
// PyType_GenericNew, so the refusal happens only once the new object is initialized.
int config_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError, NOT_INSTANTIABLE);
    return -1;
}

// The object is a bare PyObject header with no members to release, so freeing its memory is
// enough.
void config_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

#define LUMORA_SETTING(name, member, Converter, doc)                                                           \
    {                                                                                                          \
        name, &getter_entry<setting_get<&ConfigSettings::member, Converter>>,                                  \
            &setter_entry<setting_set<&ConfigSettings::member, Converter, name>>, doc, nullptr                 \
    }
// One identifier supplies both the Python name and the ConfigSettings member: SWITCH(svg_ports,
// ...) yields the attribute "svg_ports" bound to ConfigSettings::svg_ports. Renaming the member
// would therefore rename the public attribute too.
#define SWITCH(name, doc) LUMORA_SETTING(#name, name, Switch, doc)

// Python walks this table until the end marker, so new entries must go before it. The table must
// also outlive the type, which refers to it.
PyGetSetDef config_getset[] = {
    LUMORA_SETTING("grid", grid, Grid, "float: Grid for snapping vertices from 2D structures."),
    LUMORA_SETTING("tolerance", tolerance, Tolerance,
                   "float: Tolerance for geometry discretization (e.g. setting the number of straight segments "
                   "that make up a curve)."),
    LUMORA_ATTRIBUTE("default_technology", get_default_technology, set_default_technology,
                     "Technology: Default technology for new components."),
    LUMORA_SETTING("default_mesh_refinement", default_mesh_refinement, MeshRefinement,
                   "float: Default mesh refinement for Orvix grids."),
    LUMORA_SETTING("default_time_steppers", default_time_steppers, HeldDict<TIME_STEPPERS_NOT_DICT>,
                   "TimeStepper: Default time stepper for models without a time stepper."),
    LUMORA_SETTING("default_kwargs", default_kwargs, HeldDict<KWARGS_NOT_DICT>,
                   "dict[str, object]: Default kwargs for internal parametric components."),
    LUMORA_SETTING("svg_reference_depth", svg_reference_depth, Depth,
                   "int: Depth of references to display. References below this depth are shown as bounding "
                   "boxes. A negative value removes the limit."),
    SWITCH(svg_reference_names, "bool: Show reference names in svg representations."),
    SWITCH(svg_reference_ports, "bool: Show reference ports in svg representations."),
    SWITCH(svg_reference_port_names, "bool: Show reference port names in svg representations."),
    SWITCH(svg_reference_labels, "bool: Show reference labels in svg representations."),
    SWITCH(svg_ports, "bool: Show ports in svg representations."),
    SWITCH(svg_port_names, "bool: Show port names in svg representations."),
    SWITCH(svg_labels, "bool: Show labels in svg representations."),
    LUMORA_SETTING("svg_label_scaling", svg_label_scaling, LabelScaling,
                   "float: Scaling of labels in svg representations. Positive values scale proportionally to "
                   "the label's own scaling; negative values are used as absolute factors."),
    SWITCH(svg_virtual_connections,
           "bool: Show virtual connections in svg representations. Covers virtual port connections, drawn as a "
           "curve between the two ports, and virtual nets, drawn as a dashed chain visiting each terminal in the "
           "node."),
    LUMORA_ATTRIBUTE("use_local_mode_solver", get_setting<USE_LOCAL_MODE_SOLVER>,
                     set_bool_setting<USE_LOCAL_MODE_SOLVER>,
                     "bool: Flag controlling the use of Orvix's local ModeSolver instead of the remote one. Kept "
                     "by orvix's configuration manager as ``plugins.lumora.use_local_mode_solver``."),
    LUMORA_ATTRIBUTE("compile_circuit_time_steppers", get_setting<COMPILE_CIRCUIT_TIME_STEPPERS>,
                     set_bool_setting<COMPILE_CIRCUIT_TIME_STEPPERS>,
                     "bool: Compile circuit time steppers with numba when it is installed (optional extra "
                     "\"numba\"). Other circuit features are not affected. Kept as "
                     "``plugins.lumora.compile_circuit_time_steppers``."),
    LUMORA_ATTRIBUTE("klayout_executable", get_setting<KLAYOUT_EXECUTABLE>, set_executable<KLAYOUT_EXECUTABLE>,
                     "str | None: KLayout executable used by the DRC and LVS checks. When unset, ``PATH`` and "
                     "common install locations are searched. Kept as ``plugins.lumora.klayout_executable``."),
    LUMORA_ATTRIBUTE("calibre_executable", get_setting<CALIBRE_EXECUTABLE>, set_executable<CALIBRE_EXECUTABLE>,
                     "str | None: Calibre executable used by the DRC check. When unset, ``PATH``, then "
                     "``$CALIBRE_HOME/bin`` and ``$MGC_HOME/bin`` are searched. Kept as "
                     "``plugins.lumora.calibre_executable``."),
    LUMORA_ATTRIBUTE("default_drc_lvs_engine", get_setting<DEFAULT_DRC_LVS_ENGINE>,
                     set_engine<DEFAULT_DRC_LVS_ENGINE>,
                     "str | None: Engine used by the DRC and LVS checks when their engine argument is None: "
                     "\"klayout\" or \"calibre\". Calibre runs DRC only. When unset, the first engine found is "
                     "used (KLayout, then Calibre for DRC). Kept as ``plugins.lumora.default_drc_lvs_engine``."),
    LUMORA_ATTRIBUTES_END,
};

#undef SWITCH

// Returns a new reference, or null with a Python error set if the import, the lookup or the call
// fails. args must be a tuple. After the first import the module comes from Python's module cache,
// so repeated calls cost little.
PyObject* call_config_module(const char* function, PyObject* args) {
    PyRef module(PyImport_ImportModule("lumora._config"));
    if (!module) return nullptr;
    PyRef callable(PyObject_GetAttrString(module.get(), function));
    if (!callable) return nullptr;
    return PyObject_CallObject(callable.get(), args);
}

}  // namespace

std::string technology_short_text() {
    const auto& technology = settings().default_technology;
    return technology ? technology->str(false) : std::string("(unset)");
}

// Returns a reference to the live configuration, so writes through it are seen by all later
// readers.
ConfigSettings& settings() { return module_state().config; }

// Thread count and partition are not part of the user's configuration: they come from the module
// state and overwrite whatever the configuration's own context holds for them.
GeometryContext geometry_context() {
    const ModuleState& state = module_state();
    GeometryContext context = state.config.geometry();
    context.threads = state.geometry_threads;
    context.partition = state.geometry_partition;
    return context;
}

PyObject* get_config_setting(const char* name) {
    // The parentheses in the format matter: they build a one-element tuple, where a bare "s" would
    // build a string that cannot serve as an argument list.
    PyRef args(Py_BuildValue("(s)", name));
    if (!args) return nullptr;
    return call_config_module("get_setting", args.get());
}

// value must not be null, which is why the setters refuse deletion beforehand; to unset an entry,
// pass None. Returns 0, or -1 with a Python error set.
int set_config_setting(const char* name, PyObject* value) {
    PyRef args(Py_BuildValue("(sO)", name, value));
    if (!args) return -1;
    PyRef result(call_config_module("set_setting", args.get()));
    return result ? 0 : -1;
}

// Looks in the dictionary stored under the function's name first, then among the general entries.
// With {"a": 1, "f": {"a": 2}}, key "a" gives 2 for function "f" but 1 for "g" or for a null
// function. Returns a new reference; a stored None counts as found. If nothing is found, null
// comes with a RuntimeError only when required, so optional lookups must treat null as absent.
PyObject* get_default_kwarg(const char* key, const char* function, bool required) {
    PyObject* dict = settings().default_kwargs ? static_cast<PyNative*>(settings().default_kwargs.get())->held() : nullptr;
    if (dict && PyDict_Check(dict)) {
        if (function) {
            PyObject* inner = PyDict_GetItemString(dict, function);
            if (inner && PyDict_Check(inner)) {
                PyObject* value = PyDict_GetItemString(inner, key);
                if (value) {
                    // PyDict_GetItemString returns a borrowed reference, so the count is raised
                    // before handing the value to a caller who will release it.
                    Py_INCREF(value);
                    return value;
                }
            }
        }
        PyObject* value = PyDict_GetItemString(dict, key);
        if (value) {
            Py_INCREF(value);
            return value;
        }
    }
    if (!required) return nullptr;
    return fail_with(PyExc_RuntimeError, missing_default_kwarg(key, function).c_str());
}

namespace {

// PyDict_SetItemString takes its own reference and does not steal one, so the PyRef still has to
// drop the one created here.
bool set_float(PyObject* dict, const char* key, double value) {
    PyRef number(PyFloat_FromDouble(value));
    return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

bool set_held(PyObject* dict, const char* key, const std::shared_ptr<Native>& native) {
    PyRef value(held_dict(native));
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The restored values as the dict handed to Python; keys only for values that were present.
PyObject* config_values_to_dict(const ConfigValues& values) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Lengths leave in user units, as with the attributes. The keys are not all attribute names:
    // the refinement is stored as "mesh_refinement", not "default_mesh_refinement".
    if (values.has_grid && !set_float(dict.get(), "grid", from_database(values.grid))) return nullptr;
    if (values.has_tolerance && !set_float(dict.get(), "tolerance", from_database(values.tolerance)))
        return nullptr;
    if (values.has_mesh_refinement && !set_float(dict.get(), "mesh_refinement", values.mesh_refinement))
        return nullptr;
    if (values.has_technology) {
        // A technology that was present but null becomes None, which differs from a missing key.
        // None's count is raised by hand because PyRef will release whichever object it gets.
        PyRef technology(values.technology ? to_python(values.technology) : (Py_INCREF(Py_None), Py_None));
        if (!technology || PyDict_SetItemString(dict.get(), "default_technology", technology.get()) < 0) return nullptr;
    }
    if (values.has_time_steppers && !set_held(dict.get(), "default_time_steppers", values.time_steppers))
        return nullptr;
    if (values.has_kwargs && !set_held(dict.get(), "default_kwargs", values.kwargs)) return nullptr;
    return dict.release();
}

}  // namespace

// With install set, the reader is given the live settings; otherwise it gets null and the values
// reach the caller only through the returned dict. A null result can come from the reader, with
// details in error, or from building the dict, with a Python error set.
PyObject* read_lmx_config_dict(LmxStream& stream, bool install, ErrorHandler& error) {
    ConfigValues values;
    if (!read_lmx_config(stream, install ? &settings() : nullptr, values, error)) return nullptr;
    return config_values_to_dict(values);
}

PyObject* read_json_config_dict(const nlohmann::json& value, Store* store, bool install,
                                ErrorHandler& error) {
    ConfigValues values;
    // The JSON reader works on Native objects, so the test for a Python dictionary is passed in as
    // a callback. A missing peer counts as not a dictionary, and subclasses of dict are accepted
    // here, unlike in the attribute setters.
    auto is_dict = [](const Native& native) {
        return native.peer && PyDict_Check(python_of(native.peer));
    };
    if (!read_json_config(value, store, install ? &settings() : nullptr, is_dict, values, error)) return nullptr;
    return config_values_to_dict(values);
}

PyTypeObject config_type = make_plain_type(
    {.name = "lumora.Config",
     .doc = "Config()\n--\n\nGlobal configuration of the module.\n\n"
            "The global configuration is reached through the attribute ``config``; this class is not to be "
            "instantiated directly.",
     .size = sizeof(PyObject),
     .dealloc = config_dealloc,
     .repr = LUMORA_SLOT(config_repr),
     .str = LUMORA_SLOT(config_repr),
     .getset = config_getset,
     .init = config_init,
     .create = PyType_GenericNew});

}  // namespace lumo::py
