// Module functions of the technology area: the example technology, frequency classification and the
// mesh-refinement helpers of the package.

#include <array>
#include <climits>
#include <optional>

#include "bindings/base/converters.h"
#include "bindings/base/module_state.h"
#include "bindings/base/result_keys.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/random_variable.h"
#include "bindings/technology/layers.h"
#include "bindings/technology/orvix.h"
#include "bindings/technology/technology.h"
#include "technology/basic_technology.h"

namespace lumo::py {

namespace {

// The library entry; a missing entry or none gives "Missing base model." in place of the package's error.
PyObject* library_model(const char* material, const char* variant) {
    // The returned model is a new reference that the caller must release. A lookup yielding None
    // counts as no model at all.
    PyObject* model = module_state().orvix.material_library_item(material, variant);
    if (model && model != Py_None) return model;
    Py_XDECREF(model);
    // After the release, model serves only as a flag: non-null means the lookup gave None and left
    // no exception. A null result is rewritten only when a LookupError (KeyError included) is
    // pending; other exceptions reach the caller unchanged.
    if (model || PyErr_ExceptionMatches(PyExc_LookupError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
    }
    return nullptr;
}

// Returns a new reference, or null with an exception set. Unlike library_model, it replaces
// whatever exception make_medium raised.
PyObject* permittivity_model(double permittivity) {
    PyObject* model = module_state().orvix.make_medium(permittivity);
    if (!model) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
    }
    return model;
}

using Parameters = BasicTechnologyParameters;
using Keyword = BasicTechnologyKeyword;

// The strings every call makes again, interned once in the module state: the stored arguments' keys (every
// keyword but the cache flag, in order), the random variables' names and the function's name.
constexpr std::size_t STORED_KEYWORDS = BASIC_TECHNOLOGY_KEYWORDS - 1;
// Offsets into one flat string table: argument keys first, then variable names, then the function
// name. With the 35 keywords listed in the doc string, keys take slots 0 to 33 and the first
// variable name sits at 34. Dropping one keyword for the cache flag works only while that flag is
// the last row of the keyword table.
constexpr std::size_t VARIABLE_NAMES = STORED_KEYWORDS;
constexpr std::size_t FUNCTION_NAME = VARIABLE_NAMES + BASIC_TECHNOLOGY_VARIABLES;
constexpr std::size_t BASIC_TECHNOLOGY_STRINGS = FUNCTION_NAME + 1;

// Runs during static initialisation, so the slot range is fixed before any call asks for the
// strings. The size reserved here has to equal the count passed to result_keys below.
const std::size_t basic_technology_slots = reserve_result_keys(BASIC_TECHNOLOGY_STRINGS);

// Gives the interned strings in the order of the offsets above, or null on failure, which callers
// must check before indexing.
PyObject* const* basic_technology_strings() {
    // Built on the first call and kept for the life of the process. The array holds only pointers
    // into the keyword and variable tables, not copies of the text.
    static const std::array<const char*, BASIC_TECHNOLOGY_STRINGS> names = [] {
        std::array<const char*, BASIC_TECHNOLOGY_STRINGS> all{};
        for (std::size_t i = 0; i < STORED_KEYWORDS; i++) all[i] = basic_technology_keywords()[i].name;
        for (std::size_t i = 0; i < BASIC_TECHNOLOGY_VARIABLES; i++)
            all[VARIABLE_NAMES + i] = basic_technology_variables()[i].name;
        all[FUNCTION_NAME] = "lumora.basic_technology";
        return all;
    }();
    return result_keys(basic_technology_slots, names.data(), names.size());
}

// A medium keyword: given (not None) it is parsed; otherwise the keyword's library defaults, each a model
// object wrapped separately.
bool resolve_medium(const Keyword& row, PyObject* given, Media& media) {
    if (given && given != Py_None) {
        // parse_media returns its result by value, so a failure shows only through the pending
        // Python exception.
        media = parse_media(given, row.name);
        return !PyErr_Occurred();
    }
    const OrvixApi& orvix = module_state().orvix;
    const BasicMediumDefault& library = row.medium_default;
    // A row without a material name falls back to the default medium for its optical model.
    PyRef optical(library.material ? library_model(library.material, library.variant)
                                   : Py_XNewRef(orvix.default_medium));
    // The electrical default is chosen in order: a positive permittivity makes a new medium, else
    // a conductor gets the perfect conductor, else the default medium. When the optical model
    // failed, nothing is created, so no Python call runs with an exception pending.
    PyRef electrical(!optical                  ? nullptr
                     : library.permittivity > 0 ? permittivity_model(library.permittivity)
                                                : Py_XNewRef(library.conductor ? orvix.pec : orvix.default_medium));
    // Py_XNewRef passes a null pointer through without raising, so this exit can be reached with
    // no exception set.
    if (!optical || !electrical) return fail_unless_raised(PyExc_RuntimeError, "Missing base model.");
    media[OpticalMedium] = make_orvix_base_model(optical.get());
    media[ElectricalMedium] = make_orvix_base_model(electrical.get());
    return true;
}

// Parses the keywords into per-row arrays, fills the parameters from them, builds the technology,
// then attaches a record of the arguments and random variables. The keyword table drives every
// step, so index i means the same keyword in rows, numbers, objects, flags and, cache flag aside,
// the stored keys.
PyObject* basic_technology_body(PyObject*, PyObject* args, PyObject* kwargs) {
    using K = Keyword;
    const auto& rows = basic_technology_keywords();
    constexpr std::size_t N = BASIC_TECHNOLOGY_KEYWORDS;
    // What each keyword holds: a number (its default until given), an object or a flag.
    double numbers[N];
    // A null entry means the keyword was not given, which later selects its default.
    PyObject* objects[N] = {};
    int flags[N] = {};
    KeywordArg keywords[N];
    for (std::size_t i = 0; i < N; i++) {
        const Keyword& row = rows[i];
        numbers[i] = row.number;
        if (row.kind == K::Medium || row.kind == K::LayerName) keywords[i] = {row.name, object_arg, &objects[i]};
        else if (row.kind == K::Flag) keywords[i] = {row.name, truth_arg, &flags[i]};
        else keywords[i] = {row.name, double_arg, &numbers[i]};
    }
    // Native callers pass no arguments at all and take every default.
    if ((args || kwargs) &&
        !parse_keyword_table(args ? args : module_state().orvix.empty_tuple, kwargs, "basic_technology", keywords))
        return nullptr;
    // The last row is the cache flag. Setting it only warns, but when the warning filters turn
    // warnings into errors, PyErr_WarnEx returns a negative value and the call fails.
    if (flags[N - 1] && PyErr_WarnEx(PyExc_RuntimeWarning, "Basic technology never uses parametric cache.", 1) < 0)
        return nullptr;

    // Numbers (lengths, the dilation, the angle and the deviations), then layers, then media.
    Parameters p;
    // Collects the reason a number was refused; fail_from turns it into the Python error. Since
    // numbers are checked first, a call with both a bad number and a bad medium reports the
    // number.
    ErrorHandler refused;
    for (std::size_t i = 0; i < N; i++)
        if (!set_basic_technology_number(rows[i], numbers[i], p, refused)) return fail_from(refused);
    for (std::size_t i = 0; i < N; i++) {
        // Only an omitted layer keeps the default already in p; any object that was passed goes to
        // the parser.
        if (rows[i].kind != K::LayerName || !objects[i]) continue;
        p.*rows[i].layer = parse_layer_for_technology(objects[i], rows[i].name);
        if (PyErr_Occurred()) return nullptr;
    }
    for (std::size_t i = 0; i < N; i++)
        if (rows[i].kind == K::Medium && !resolve_medium(rows[i], objects[i], p.*rows[i].media)) return nullptr;
    // The positions are looked up by name once and reused by later calls.
    static const std::size_t angle = basic_technology_keyword_index("sidewall_angle");
    static const std::size_t fill = basic_technology_keyword_index("core_fill");
    p.sidewall_angle = numbers[angle];
    p.core_fill = flags[fill] != 0;

    // The arguments as the parametric data keeps them: every keyword but the cache flag, in order.
    PyObject* const* strings = basic_technology_strings();
    // Null strings and a failed allocation both leave stored empty, so one check covers them.
    // Presizing spares the dictionary from growing while it is filled.
    PyRef stored(strings ? _PyDict_NewPresized(Py_ssize_t(STORED_KEYWORDS)) : nullptr);
    if (!stored) return nullptr;
    for (std::size_t i = 0; i < STORED_KEYWORDS; i++) {
        const Keyword& row = rows[i];
        // Media and layers are read back from p, so the record holds the resolved values even for
        // keywords left out. Numbers come from the parsed array: an integer 1 is stored as 1.0,
        // and an omitted core_thickness as its default.
        PyRef value(row.kind == K::Medium      ? media_to_python(p.*row.media)
                    : row.kind == K::LayerName ? layer_to_tuple(p.*row.layer)
                    : row.kind == K::Flag      ? PyBool_FromLong(flags[i])
                                               : PyFloat_FromDouble(numbers[i]));
        // PyDict_SetItem takes its own reference, so value can release its one at the end of each
        // pass.
        if (!value || PyDict_SetItem(stored.get(), strings[i], value.get()) < 0) return nullptr;
    }
    auto technology = std::make_shared<Technology>(make_basic_technology(p));

    // Random variables of the thicknesses, the dilation and the angle.
    const auto& variables = basic_technology_variables();
    // v.value and v.deviation are positions in numbers, so each variable pairs a parsed value with
    // its parsed deviation. The name's index comes from the address of v within the table: the
    // third entry gives 2, hence slot VARIABLE_NAMES + 2. This needs list_of to pass the table's
    // own elements by reference, not copies.
    PyRef list(list_of(variables, [&](const BasicTechnologyVariable& v) -> PyObject* {
        auto variable = make_py_random_variable();
        variable->name = Py_NewRef(strings[VARIABLE_NAMES + std::size_t(&v - variables.data())]);
        if (!variable->set_value_stdev(numbers[v.value], numbers[v.deviation])) return nullptr;
        return random_variable_to_python(std::move(variable));
    }));
    if (!list) return nullptr;
    // Must come before the return, which moves the technology pointer away.
    technology->parametric_data =
        std::make_shared<PyParametricData>(strings[FUNCTION_NAME], stored.get(), list.get());
    return to_python(std::move(technology));
}

PyObject* frequency_classification_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "O:frequency_classification", {"frequencies"}, &object)) return nullptr;
    // The result is a plain vector, so the error check that follows is the only way to tell a
    // failed parse from a valid one.
    const std::vector<double> frequencies = parse_scalar_or_doubles(object, "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString(classification_name(frequencies_are_electrical(frequencies)));
}

// The single positional argument as a float; RuntimeError "Expected 1 positional argument." otherwise.
bool refinement_argument(PyObject* args, double& r) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1)
        return fail_with(PyExc_RuntimeError, "Expected 1 positional argument.");
    r = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 0));
    // -1.0 is both a legal argument and the error return of PyFloat_AsDouble, so only a pending
    // exception makes it a failure; passing -1 succeeds with r = -1.0.
    return !(r == -1.0 && PyErr_Occurred());
}

PyObject* auto_scale_from_refinement_function(PyObject*, PyObject* args) {
    double r = 0.0;
    return refinement_argument(args, r) ? PyFloat_FromDouble(auto_scale_from_refinement(r)) : nullptr;
}

PyObject* layer_steps_from_refinement_function(PyObject*, PyObject* args) {
    double r = 0.0;
    if (!refinement_argument(args, r)) return nullptr;
    // An empty optional becomes None in Python, which is a normal result and not an error.
    const std::optional<int32_t> steps = layer_steps_from_refinement(r);
    if (!steps) Py_RETURN_NONE;
    return PyLong_FromLong(*steps);
}

PyObject* make_layer_refinement_spec_function(PyObject*, PyObject* args) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 3)
        return fail_with(PyExc_RuntimeError, "Expected 3 positional arguments.");
    PyObject* spec = PyTuple_GET_ITEM(args, 0);
    // Accepts subclasses too. The check has to precede core_of, which treats the object as an
    // ExtrusionSpec wrapper.
    if (!PyObject_TypeCheck(spec, &python_type<ExtrusionSpec>()))
        return fail_with(PyExc_TypeError, "Argument 0 must be an ExtrusionSpec instance.");
    const long steps = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
    if (steps == -1 && PyErr_Occurred()) return nullptr;
    // Where long has 64 bits, 2147483648 passes PyLong_AsLong and is stopped here, before the cast
    // to int32_t could change it. Where long has 32 bits, PyLong_AsLong has already raised the
    // OverflowError.
    if (steps < INT32_MIN || steps > INT32_MAX)
        return fail_with(PyExc_OverflowError, "Python int too large to convert to C int");
    std::string text;
    unsigned classification = OpticalMedium;
    if (!python_to_utf8(PyTuple_GET_ITEM(args, 2), text)) return nullptr;
    if (!parse_classification_name(text, classification))
        return fail_with(PyExc_ValueError, "Argument 2 must be 'optical' or 'electrical'.");
    return module_state().orvix.layer_refinement_spec(core_of<ExtrusionSpec>(spec), int32_t(steps), classification);
}

// The text up to the "--" line is the signature CPython exposes for introspection. Its defaults
// are typed by hand, while the code takes them from the keyword table and the parameters, so a
// changed default must be edited in both places.
const char* const basic_technology_doc =
    "basic_technology(*, core_medium=None, clad_medium=None, trench_medium=None, metal_medium=None, "
    "top_medium=None, substrate_medium=None, core_thickness=0.22, slab_thickness=0.07, metal_thickness=0.5, "
    "metal_separation=1.5, clad_thickness=1.5, box_thickness=2.0, port_z_gap=1.0, core_layer=(2, 0), "
    "slab_layer=(3, 0), clad_layer=(1, 0), trench_layer=(4, 0), metal_layer=(5, 0), strip_width=0.5, "
    "rib_width=0.4, clad_width=1.0, cpw_width=3.6, cpw_gap=1.0, min_metal_width=2.0, min_metal_spacing=1.0, "
    "mask_dilation=0, sidewall_angle=0, core_fill=False, core_thickness_stdev=0.002, slab_thickness_stdev=0.005, "
    "clad_thickness_stdev=0.05, box_thickness_stdev=0.05, mask_dilation_stdev=0.005, sidewall_angle_stdev=2.0, "
    "use_parametric_cache=False)\n--\n\n"
    "Example silicon photonics technology: substrate, buried and top cladding, a core with a partially etched "
    "slab, one metal layer and a deep trench, with strip, rib and coplanar waveguide port specifications.\n\n"
    "Media are Orvix models, or dictionaries with 'optical' and 'electrical' models; lengths are in micrometres "
    "and angles in degrees. The *_stdev arguments are the standard deviations of the technology's random "
    "variables.\n\n"
    "Returns:\n    Technology: The basic technology.";

const char* const frequency_classification_doc =
    "frequency_classification(frequencies)\n--\n\nClassify frequencies as electrical or optical.\n\n"
    "Args:\n    frequencies (float | Sequence[float]): Frequencies (Hz).\n\n"
    "Returns:\n    str: \"electrical\" when any frequency is below 6 THz, otherwise \"optical\".";

const char* const auto_scale_doc = "_auto_scale_from_refinement(refinement)\n--\n\nInternal use.";
const char* const layer_steps_doc = "_layer_steps_from_refinement(refinement)\n--\n\nInternal use.";
const char* const layer_refinement_doc =
    "_make_layer_refinement_spec(extrusion_spec, steps, classification)\n--\n\nInternal use.";

// There is no null entry at the end as in a usual PyMethodDef array: the table is handed out as a
// span, so its user must go by the size.
const PyMethodDef functions[] = {
    LUMORA_METHOD("basic_technology", basic_technology_body, basic_technology_doc),
    LUMORA_METHOD("frequency_classification", frequency_classification_function, frequency_classification_doc),
    LUMORA_METHOD("_auto_scale_from_refinement", auto_scale_from_refinement_function, auto_scale_doc),
    LUMORA_METHOD("_layer_steps_from_refinement", layer_steps_from_refinement_function, layer_steps_doc),
    LUMORA_METHOD("_make_layer_refinement_spec", make_layer_refinement_spec_function, layer_refinement_doc),
};

}  // namespace

std::span<const PyMethodDef> technology_functions() { return functions; }

bool prepare_basic_technology() { return basic_technology_strings() != nullptr; }

PyObject* make_default_basic_technology() {
    // With both argument pointers null the body skips parsing, so every keyword keeps its default.
    // The body is called directly here, not through the method table, so the call is wrapped in
    // guarded with null as the result to give on failure.
    return guarded([]() -> PyObject* { return basic_technology_body(nullptr, nullptr, nullptr); },
                   static_cast<PyObject*>(nullptr));
}

}  // namespace lumo::py
