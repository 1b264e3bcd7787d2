// Module functions of the technology area: the example technology, frequency classification and the
// mesh-refinement helpers of the package.

#include <climits>
#include <cmath>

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

struct LengthKeyword {
    const char* name;
    double value;
    bool may_be_zero;
};

// Rows of the checked lengths in their order: positive (or not negative), finite and within Z_INF; NaN
// and overflowing values fail their row.
bool check_lengths(const std::vector<LengthKeyword>& lengths) {
    for (const auto& length : lengths) {
        const bool sign_ok = length.may_be_zero ? length.value >= 0 : length.value > 0;
        if (sign_ok && length.value <= LENGTH_LIMIT) continue;
        PyErr_Format(PyExc_ValueError, length.may_be_zero ? "'%s' may not be negative." : "'%s' must be positive.",
                     length.name);
        return false;
    }
    return true;
}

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

PyObject* basic_technology_body(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* media_objects[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    double core_thickness = 0.22, slab_thickness = 0.07, metal_thickness = 0.5, metal_separation = 1.5,
           clad_thickness = 1.5, box_thickness = 2.0, port_z_gap = 1.0;
    PyObject* layer_objects[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    double strip_width = 0.5, rib_width = 0.4, clad_width = 1.0, cpw_width = 3.6, cpw_gap = 1.0,
           min_metal_width = 2.0, min_metal_spacing = 1.0, mask_dilation = 0.0, sidewall_angle = 0.0;
    int core_fill = 0;
    double deviations[6] = {0.002, 0.005, 0.05, 0.05, 0.005, 2.0};
    int use_parametric_cache = 0;
    const KeywordArg keywords[] = {
        {"core_medium", object_arg, &media_objects[0]},       {"clad_medium", object_arg, &media_objects[1]},
        {"trench_medium", object_arg, &media_objects[2]},     {"metal_medium", object_arg, &media_objects[3]},
        {"top_medium", object_arg, &media_objects[4]},        {"substrate_medium", object_arg, &media_objects[5]},
        {"core_thickness", double_arg, &core_thickness},      {"slab_thickness", double_arg, &slab_thickness},
        {"metal_thickness", double_arg, &metal_thickness},    {"metal_separation", double_arg, &metal_separation},
        {"clad_thickness", double_arg, &clad_thickness},      {"box_thickness", double_arg, &box_thickness},
        {"port_z_gap", double_arg, &port_z_gap},              {"core_layer", object_arg, &layer_objects[0]},
        {"slab_layer", object_arg, &layer_objects[1]},        {"clad_layer", object_arg, &layer_objects[2]},
        {"trench_layer", object_arg, &layer_objects[3]},      {"metal_layer", object_arg, &layer_objects[4]},
        {"strip_width", double_arg, &strip_width},            {"rib_width", double_arg, &rib_width},
        {"clad_width", double_arg, &clad_width},              {"cpw_width", double_arg, &cpw_width},
        {"cpw_gap", double_arg, &cpw_gap},                    {"min_metal_width", double_arg, &min_metal_width},
        {"min_metal_spacing", double_arg, &min_metal_spacing}, {"mask_dilation", double_arg, &mask_dilation},
        {"sidewall_angle", double_arg, &sidewall_angle},      {"core_fill", truth_arg, &core_fill},
        {"core_thickness_stdev", double_arg, &deviations[0]}, {"slab_thickness_stdev", double_arg, &deviations[1]},
        {"clad_thickness_stdev", double_arg, &deviations[2]}, {"box_thickness_stdev", double_arg, &deviations[3]},
        {"mask_dilation_stdev", double_arg, &deviations[4]},  {"sidewall_angle_stdev", double_arg, &deviations[5]},
        {"use_parametric_cache", truth_arg, &use_parametric_cache}};
    // Native callers pass no arguments at all and take every default.
    if ((args || kwargs) &&
        !parse_keyword_table(args ? args : module_state().orvix.empty_tuple, kwargs, "basic_technology", keywords))
        return nullptr;
    if (use_parametric_cache &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "Basic technology never uses parametric cache.", 1) < 0)
        return nullptr;

    if (!check_lengths({{"core_thickness", core_thickness, false},
                        {"slab_thickness", slab_thickness, false},
                        {"metal_thickness", metal_thickness, true},
                        {"metal_separation", metal_separation, true},
                        {"clad_thickness", clad_thickness, false},
                        {"box_thickness", box_thickness, false},
                        {"port_z_gap", port_z_gap, false},
                        {"strip_width", strip_width, false},
                        {"rib_width", rib_width, false},
                        {"clad_width", clad_width, false},
                        {"cpw_width", cpw_width, false},
                        {"cpw_gap", cpw_gap, false},
                        {"min_metal_width", min_metal_width, true},
                        {"min_metal_spacing", min_metal_spacing, true}}))
        return nullptr;
    int64_t dilation = 0;
    if (!length_to_database(mask_dilation, "mask_dilation", dilation)) return nullptr;
    if (!check_finite(sidewall_angle, "sidewall_angle")) return nullptr;
    static const char* const deviation_names[6] = {"core_thickness_stdev", "slab_thickness_stdev",
                                                   "clad_thickness_stdev", "box_thickness_stdev",
                                                   "mask_dilation_stdev",  "sidewall_angle_stdev"};
    for (int i = 0; i < 6; i++)
        if (!check_finite(deviations[i], deviation_names[i])) return nullptr;

    static const Layer default_layers[5] = {{2, 0}, {3, 0}, {1, 0}, {4, 0}, {5, 0}};
    static const char* const layer_names[5] = {"core_layer", "slab_layer", "clad_layer", "trench_layer",
                                               "metal_layer"};
    Layer layers[5];
    for (int i = 0; i < 5; i++) {
        layers[i] = default_layers[i];
        if (!layer_objects[i]) continue;
        layers[i] = parse_layer_for_technology(layer_objects[i], layer_names[i]);
        if (PyErr_Occurred()) return nullptr;
    }

    // Media in the order core, clad, trench, metal, top, substrate.
    static const char* const media_names[6] = {"core_medium", "clad_medium",  "trench_medium",
                                               "metal_medium", "top_medium",  "substrate_medium"};
    const auto given = [&](int i) { return media_objects[i] && media_objects[i] != Py_None; };
    Media media[6];
    const OrvixApi& orvix = module_state().orvix;
    for (int i = 0; i < 6; i++) {
        PyRef optical, electrical;
        if (!given(i)) {
            switch (i) {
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
                    Py_XINCREF(orvix.default_medium);
                    Py_XINCREF(orvix.default_medium);
                    optical = PyRef(orvix.default_medium);
                    electrical = PyRef(orvix.default_medium);
                    break;
                case 3:
                    optical = PyRef(library_model("Cu", COPPER_VARIANT));
                    Py_XINCREF(orvix.pec);
                    electrical = PyRef(optical ? orvix.pec : nullptr);
                    break;
            }
        }
        if (!resolve_media(media_objects[i], media_names[i], optical.get(), electrical.get(), media[i])) return nullptr;
    }

    PyRef stored(PyDict_New());
    if (!stored) return nullptr;
    for (int i = 0; i < 6; i++)
        if (!set_item(stored.get(), media_names[i], media_to_python(media[i]))) return nullptr;
    const std::pair<const char*, double> thicknesses[7] = {
        {"core_thickness", core_thickness}, {"slab_thickness", slab_thickness},     {"metal_thickness", metal_thickness},
        {"metal_separation", metal_separation}, {"clad_thickness", clad_thickness}, {"box_thickness", box_thickness},
        {"port_z_gap", port_z_gap}};
    for (const auto& [key, value] : thicknesses)
        if (!set_item(stored.get(), key, PyFloat_FromDouble(value))) return nullptr;
    for (int i = 0; i < 5; i++)
        if (!set_item(stored.get(), layer_names[i], layer_to_tuple(layers[i]))) return nullptr;
    const std::pair<const char*, double> rest[9] = {
        {"strip_width", strip_width},         {"rib_width", rib_width},
        {"clad_width", clad_width},           {"cpw_width", cpw_width},
        {"cpw_gap", cpw_gap},                 {"min_metal_width", min_metal_width},
        {"min_metal_spacing", min_metal_spacing}, {"mask_dilation", mask_dilation},
        {"sidewall_angle", sidewall_angle}};
    for (const auto& [key, value] : rest)
        if (!set_item(stored.get(), key, PyFloat_FromDouble(value))) return nullptr;
    if (!set_item(stored.get(), "core_fill", PyBool_FromLong(core_fill))) return nullptr;
    for (int i = 0; i < 6; i++)
        if (!set_item(stored.get(), deviation_names[i], PyFloat_FromDouble(deviations[i]))) return nullptr;

    BasicTechnologyParameters p;
    p.core_media = media[0];
    p.clad_media = media[1];
    p.trench_media = media[2];
    p.metal_media = media[3];
    p.top_media = media[4];
    p.substrate_media = media[5];
    p.core_thickness = to_database(core_thickness);
    p.slab_thickness = to_database(slab_thickness);
    p.metal_thickness = to_database(metal_thickness);
    p.metal_separation = to_database(metal_separation);
    p.clad_thickness = to_database(clad_thickness);
    p.box_thickness = to_database(box_thickness);
    p.port_z_gap = to_database(port_z_gap);
    p.core_layer = layers[0];
    p.slab_layer = layers[1];
    p.clad_layer = layers[2];
    p.trench_layer = layers[3];
    p.metal_layer = layers[4];
    p.strip_width = to_database(strip_width);
    p.rib_width = to_database(rib_width);
    p.clad_width = to_database(clad_width);
    p.cpw_width = to_database(cpw_width);
    p.cpw_gap = to_database(cpw_gap);
    p.min_metal_width = to_database(min_metal_width);
    p.min_metal_spacing = to_database(min_metal_spacing);
    p.mask_dilation = dilation;
    p.sidewall_angle = sidewall_angle;
    p.core_fill = core_fill != 0;
    auto technology = std::make_shared<Technology>(make_basic_technology(p));

    // Random variables of the thicknesses, the dilation and the angle.
    const std::pair<const char*, double> variables[6] = {
        {"core_thickness", core_thickness}, {"slab_thickness", slab_thickness}, {"clad_thickness", clad_thickness},
        {"box_thickness", box_thickness},   {"mask_dilation", mask_dilation},   {"sidewall_angle", sidewall_angle}};
    PyRef list(PyList_New(6));
    if (!list) return nullptr;
    for (int i = 0; i < 6; i++) {
        auto variable = make_py_random_variable();
        variable->name = PyUnicode_FromString(variables[i].first);
        if (!variable->name || !variable->set_value_stdev(variables[i].second, deviations[i])) return nullptr;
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
    static const char* keywords[] = {"frequencies", nullptr};
    PyObject* object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:frequency_classification", const_cast<char**>(keywords),
                                     &object))
        return nullptr;
    const std::vector<double> frequencies = parse_scalar_or_doubles(object, "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString(frequencies_are_electrical(frequencies) ? "electrical" : "optical");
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
    if (!refinement_argument(args, r)) return nullptr;
    const double m = 6.0 > r ? 6.0 : r;
    const double scale = 1.0 / (0.4 * m - 1.0) + 1.1;
    return PyFloat_FromDouble(1.2 > scale ? 1.2 : scale);
}

PyObject* layer_steps_from_refinement_function(PyObject*, PyObject* args) {
    double r = 0.0;
    if (!refinement_argument(args, r)) return nullptr;
    const double x = (r - 4.0) * 0.09;
    const double squared = std::trunc(x * x);
    // 2 * trunc(x²) + 2 as a 32-bit count; None when it does not fit (NaN included).
    if (!(squared >= 0.0 && 2.0 * squared + 2.0 <= double(INT32_MAX))) Py_RETURN_NONE;
    const int32_t steps = 2 * static_cast<int32_t>(squared) + 2;
    return PyLong_FromLong(steps);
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
    std::string classification;
    if (!python_to_utf8(PyTuple_GET_ITEM(args, 2), classification)) return nullptr;
    if (classification != "electrical" && classification != "optical")
        return fail_with(PyExc_ValueError, "Argument 2 must be 'optical' or 'electrical'.");
    return module_state().orvix.layer_refinement_spec(core_of<ExtrusionSpec>(spec), int32_t(steps),
                                                      classification == "electrical" ? ElectricalMedium : OpticalMedium);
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
