// Module functions of the technology area: the example technology, frequency classification and the
// mesh-refinement helpers of the package.

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>

#include "bindings/base/converters.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/random_variable.h"
#include "bindings/technology/layers.h"
#include "bindings/technology/orvix.h"
#include "bindings/technology/technology.h"

namespace lumo::py {

namespace {

// Lengths of the example technology stay within Z_INF, so that its sums fit in database units.
constexpr double LENGTH_LIMIT = double(BASIC_TECHNOLOGY_ZINF) / double(DATABASE_UNIT);

// Default variants of the sister package's material library.
constexpr const char* SILICON_VARIANT = "Li1993_293K";
constexpr const char* OXIDE_VARIANT = "Palik_Lossless";
constexpr const char* COPPER_VARIANT = "Rakic1998BB";

// A medium keyword: given (not None) it is parsed; otherwise the optical and electrical defaults,
// each a model object (borrowed or new) wrapped separately.
bool resolve_media(PyObject* given, const char* name, PyObject* optical, PyObject* electrical, Media& media) {
    if (given && given != Py_None) {
        media = parse_media(given, name);
        return !PyErr_Occurred();
    }
    if (!optical || !electrical) return fail_unless_raised(PyExc_RuntimeError, "Missing base model.");
    media[OpticalMedium] = make_orvix_base_model(optical);
    media[ElectricalMedium] = make_orvix_base_model(electrical);
    return true;
}

// The library entry; a missing entry or none gives "Missing base model." in place of the package's error.
PyObject* library_model(const char* material, const char* variant) {
    PyObject* model = module_state().orvix.material_library_item(material, variant);
    if (model && model != Py_None) return model;
    Py_XDECREF(model);
    if (model || PyErr_ExceptionMatches(PyExc_LookupError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
    }
    return nullptr;
}

PyObject* permittivity_model(double permittivity) {
    PyObject* model = module_state().orvix.make_medium(permittivity);
    if (!model) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
    }
    return model;
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

using Parameters = BasicTechnologyParameters;

// One keyword of basic_technology: what it is, the parameter it sets and its holder (a number keeps its
// default until the argument replaces it).
struct Keyword {
    enum Kind { Medium, Length, LengthOrZero, Dilation, Float, Flag, LayerName } kind;
    const char* name;
    double number = 0.0;
    int64_t Parameters::*length = nullptr;
    Layer Parameters::*layer = nullptr;
    Media Parameters::*media = nullptr;
    PyObject* object = nullptr;
    int flag = 0;
};

Keyword medium(const char* name, Media Parameters::*member) { return {Keyword::Medium, name, 0, {}, {}, member}; }
Keyword layer(const char* name, Layer Parameters::*member) { return {Keyword::LayerName, name, 0, {}, member}; }

// Media given (parsed) or the defaults of the library, in the order core, clad, trench, metal, top, substrate.
bool resolve_medium(int index, const Keyword& keyword, Media& media) {
    const OrvixApi& orvix = module_state().orvix;
    PyRef optical, electrical;
    if (!keyword.object || keyword.object == Py_None) {
        switch (index) {
            case 0:
            case 5:
                optical = PyRef(library_model("cSi", SILICON_VARIANT));
                electrical = PyRef(optical ? permittivity_model(12.3) : nullptr);
                break;
            case 1:
                optical = PyRef(library_model("SiO2", OXIDE_VARIANT));
                electrical = PyRef(optical ? permittivity_model(4.2) : nullptr);
                break;
            case 2:
            case 4:
                optical = PyRef(Py_XNewRef(orvix.default_medium));
                electrical = PyRef(Py_XNewRef(orvix.default_medium));
                break;
            case 3:
                optical = PyRef(library_model("Cu", COPPER_VARIANT));
                electrical = PyRef(optical ? Py_XNewRef(orvix.pec) : nullptr);
                break;
        }
    }
    return resolve_media(keyword.object, keyword.name, optical.get(), electrical.get(), media);
}

PyObject* basic_technology_body(PyObject*, PyObject* args, PyObject* kwargs) {
    using K = Keyword;
    Keyword rows[] = {
        medium("core_medium", &Parameters::core_media), medium("clad_medium", &Parameters::clad_media),
        medium("trench_medium", &Parameters::trench_media), medium("metal_medium", &Parameters::metal_media),
        medium("top_medium", &Parameters::top_media), medium("substrate_medium", &Parameters::substrate_media),
        {K::Length, "core_thickness", 0.22, &Parameters::core_thickness},
        {K::Length, "slab_thickness", 0.07, &Parameters::slab_thickness},
        {K::LengthOrZero, "metal_thickness", 0.5, &Parameters::metal_thickness},
        {K::LengthOrZero, "metal_separation", 1.5, &Parameters::metal_separation},
        {K::Length, "clad_thickness", 1.5, &Parameters::clad_thickness},
        {K::Length, "box_thickness", 2.0, &Parameters::box_thickness},
        {K::Length, "port_z_gap", 1.0, &Parameters::port_z_gap},
        layer("core_layer", &Parameters::core_layer), layer("slab_layer", &Parameters::slab_layer),
        layer("clad_layer", &Parameters::clad_layer), layer("trench_layer", &Parameters::trench_layer),
        layer("metal_layer", &Parameters::metal_layer),
        {K::Length, "strip_width", 0.5, &Parameters::strip_width},
        {K::Length, "rib_width", 0.4, &Parameters::rib_width},
        {K::Length, "clad_width", 1.0, &Parameters::clad_width},
        {K::Length, "cpw_width", 3.6, &Parameters::cpw_width},
        {K::Length, "cpw_gap", 1.0, &Parameters::cpw_gap},
        {K::LengthOrZero, "min_metal_width", 2.0, &Parameters::min_metal_width},
        {K::LengthOrZero, "min_metal_spacing", 1.0, &Parameters::min_metal_spacing},
        {K::Dilation, "mask_dilation", 0.0, &Parameters::mask_dilation},
        {K::Float, "sidewall_angle", 0.0},
        {K::Flag, "core_fill"},
        {K::Float, "core_thickness_stdev", 0.002},
        {K::Float, "slab_thickness_stdev", 0.005},
        {K::Float, "clad_thickness_stdev", 0.05},
        {K::Float, "box_thickness_stdev", 0.05},
        {K::Float, "mask_dilation_stdev", 0.005},
        {K::Float, "sidewall_angle_stdev", 2.0},
        {K::Flag, "use_parametric_cache"},
    };
    constexpr std::size_t N = std::size(rows);
    KeywordArg keywords[N];
    for (std::size_t i = 0; i < N; i++) {
        Keyword& row = rows[i];
        if (row.kind == K::Medium || row.kind == K::LayerName) keywords[i] = {row.name, object_arg, &row.object};
        else if (row.kind == K::Flag) keywords[i] = {row.name, truth_arg, &row.flag};
        else keywords[i] = {row.name, double_arg, &row.number};
    }
    // Native callers pass no arguments at all and take every default.
    if ((args || kwargs) &&
        !parse_keyword_table(args ? args : module_state().orvix.empty_tuple, kwargs, "basic_technology", keywords))
        return nullptr;
    const auto row_of = [&](std::string_view name) -> const Keyword& {
        return *std::find_if(rows, rows + N, [&](const Keyword& row) { return row.name == name; });
    };
    if (rows[N - 1].flag && PyErr_WarnEx(PyExc_RuntimeWarning, "Basic technology never uses parametric cache.", 1) < 0)
        return nullptr;

    // Lengths: positive (or not negative), finite and within Z_INF, so that the example's sums fit in
    // database units; NaN and overflowing values fail their row. Then the dilation, the angle and the
    // deviations; then layers; then media.
    Parameters p;
    for (const Keyword& row : rows) {
        if (row.kind == K::Length || row.kind == K::LengthOrZero) {
            const bool sign_ok = row.kind == K::LengthOrZero ? row.number >= 0 : row.number > 0;
            const char* rule = row.kind == K::LengthOrZero ? "'%s' may not be negative." : "'%s' must be positive.";
            if (!sign_ok || !(row.number <= LENGTH_LIMIT)) return fail_with_format(PyExc_ValueError, rule, row.name);
            p.*row.length = to_database(row.number);
        } else if (row.kind == K::Dilation && !length_to_database(row.number, row.name, p.*row.length)) {
            return nullptr;
        } else if (row.kind == K::Float && !check_finite(row.number, row.name)) {
            return nullptr;
        }
    }
    for (const Keyword& row : rows) {
        if (row.kind != K::LayerName || !row.object) continue;
        p.*row.layer = parse_layer_for_technology(row.object, row.name);
        if (PyErr_Occurred()) return nullptr;
    }
    int media_index = 0;
    for (const Keyword& row : rows)
        if (row.kind == K::Medium && !resolve_medium(media_index++, row, p.*row.media)) return nullptr;
    p.sidewall_angle = row_of("sidewall_angle").number;
    p.core_fill = row_of("core_fill").flag != 0;

    // The arguments as the parametric data keeps them: every keyword but the cache flag, in order.
    PyRef stored(PyDict_New());
    if (!stored) return nullptr;
    for (std::size_t i = 0; i + 1 < N; i++) {
        const Keyword& row = rows[i];
        PyObject* value = row.kind == K::Medium      ? media_to_python(p.*row.media)
                          : row.kind == K::LayerName ? layer_to_tuple(p.*row.layer)
                          : row.kind == K::Flag      ? PyBool_FromLong(row.flag)
                                                     : PyFloat_FromDouble(row.number);
        if (!set_item(stored.get(), row.name, value)) return nullptr;
    }
    auto technology = std::make_shared<Technology>(make_basic_technology(p));

    // Random variables of the thicknesses, the dilation and the angle.
    static const char* const variables[6] = {"core_thickness", "slab_thickness", "clad_thickness",
                                             "box_thickness",  "mask_dilation",  "sidewall_angle"};
    PyRef list(PyList_New(6));
    if (!list) return nullptr;
    for (int i = 0; i < 6; i++) {
        auto variable = make_py_random_variable();
        variable->name = PyUnicode_FromString(variables[i]);
        const double deviation = row_of(std::string(variables[i]) + "_stdev").number;
        if (!variable->name || !variable->set_value_stdev(row_of(variables[i]).number, deviation)) return nullptr;
        PyObject* item = random_variable_to_python(std::move(variable));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    PyRef function(PyUnicode_FromString("lumora.basic_technology"));
    if (!function) return nullptr;
    technology->parametric_data = std::make_shared<PyParametricData>(function.get(), stored.get(), list.get());
    return to_python(std::move(technology));
}

PyObject* basic_technology_function(PyObject* module, PyObject* args, PyObject* kwargs) {
    return basic_technology_body(module, args, kwargs);
}

PyObject* frequency_classification_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "O:frequency_classification", {"frequencies"}, &object)) return nullptr;
    const std::vector<double> frequencies = parse_scalar_or_doubles(object, "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString(classification_name(frequencies_are_electrical(frequencies)));
}

// The single positional argument as a float; RuntimeError "Expected 1 positional argument." otherwise.
bool refinement_argument(PyObject* args, double& r) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1)
        return fail_with(PyExc_RuntimeError, "Expected 1 positional argument.");
    r = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 0));
    return !(r == -1.0 && PyErr_Occurred());
}

PyObject* auto_scale_from_refinement_function(PyObject*, PyObject* args) {
    double r = 0.0;
    return refinement_argument(args, r) ? PyFloat_FromDouble(auto_scale_from_refinement(r)) : nullptr;
}

PyObject* layer_steps_from_refinement_function(PyObject*, PyObject* args) {
    double r = 0.0;
    if (!refinement_argument(args, r)) return nullptr;
    const std::optional<int32_t> steps = layer_steps_from_refinement(r);
    if (!steps) Py_RETURN_NONE;
    return PyLong_FromLong(*steps);
}

PyObject* make_layer_refinement_spec_function(PyObject*, PyObject* args) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 3)
        return fail_with(PyExc_RuntimeError, "Expected 3 positional arguments.");
    PyObject* spec = PyTuple_GET_ITEM(args, 0);
    if (!PyObject_TypeCheck(spec, &python_type<ExtrusionSpec>()))
        return fail_with(PyExc_TypeError, "Argument 0 must be an ExtrusionSpec instance.");
    const long steps = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
    if (steps == -1 && PyErr_Occurred()) return nullptr;
    if (steps < INT32_MIN || steps > INT32_MAX)
        return fail_with(PyExc_OverflowError, "Python int too large to convert to C int");
    std::string text;
    unsigned classification = OpticalMedium;
    if (!python_to_utf8(PyTuple_GET_ITEM(args, 2), text)) return nullptr;
    if (!parse_classification_name(text, classification))
        return fail_with(PyExc_ValueError, "Argument 2 must be 'optical' or 'electrical'.");
    return module_state().orvix.layer_refinement_spec(core_of<ExtrusionSpec>(spec), int32_t(steps), classification);
}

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

const PyMethodDef functions[] = {
    LUMORA_METHOD("basic_technology", basic_technology_function, basic_technology_doc),
    LUMORA_METHOD("frequency_classification", frequency_classification_function, frequency_classification_doc),
    LUMORA_METHOD("_auto_scale_from_refinement", auto_scale_from_refinement_function, auto_scale_doc),
    LUMORA_METHOD("_layer_steps_from_refinement", layer_steps_from_refinement_function, layer_steps_doc),
    LUMORA_METHOD("_make_layer_refinement_spec", make_layer_refinement_spec_function, layer_refinement_doc),
};

}  // namespace

std::span<const PyMethodDef> technology_functions() { return functions; }

PyObject* make_default_basic_technology() {
    return guarded([]() -> PyObject* { return basic_technology_body(nullptr, nullptr, nullptr); },
                   static_cast<PyObject*>(nullptr));
}

}  // namespace lumo::py
