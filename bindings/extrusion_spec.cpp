/*
 * Exposes the core ExtrusionSpec to Python with validated attributes. Heights arrive in user units
 * and are stored as database integers, and getters convert them back. Each wrapper gets a
 * specification when it is allocated, which is why spec_of can dereference without a test. Setters
 * parse into local values first, so a rejected value leaves the specification unchanged. Limits
 * must be known before a reference such as "top" can be resolved, which fixes the order in the
 * initialiser and in the limits setter.
 */
#include "extrusion_spec.h"

#include <cmath>

#include "conversions.h"
#include "layers.h"
#include "mask_spec.h"
#include "orvix.h"
#include "base/config_settings.h"
#include "base/deep_copy.h"
#include "technology/technology.h"

namespace {

const char* const LIMITS_ERROR = "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'.";
const char* const REFERENCE_ERROR =
    "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'.";
const char* const CLASSIFICATION_ERROR = "Argument 'classification' must be one of 'electrical' or 'optical'.";

// Relies on extrusion_spec_new having attached a specification; unlike a getter that reports a
// missing object, it has no error path.
lumo::ExtrusionSpec& spec_of(PyObject* self) { return *as_wrapper<ExtrusionSpecObject>(self)->object; }

// Python calls an attribute setter with a null value for "del obj.name". Each setter here starts
// with this test, because the code after it uses the value as an object. True means refused, with
// AttributeError set.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_AttributeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

// Two heights in database units (None refused).
bool parse_limits(PyObject* object, std::array<int64_t, 2>& limits) {
    // The pair is parsed as a 2D point whose x is the lower and y the upper height. The parser
    // returns by value, so failure shows only as a pending exception. The output is written after
    // both conversions have succeeded.
    const lumo::DoublePoint point = parse_vector2(object, "limits", true);
    if (PyErr_Occurred()) return false;
    lumo::IntPoint heights;
    if (!point_to_database(point, "limits", heights)) return false;
    limits = {heights.x, heights.y};
    return true;
}

// Compares database integers, not the floats given by the user. Equal limits are refused, and so
// are two different heights that convert to the same integer.
bool check_limits(const std::array<int64_t, 2>& limits) {
    if (limits[0] < limits[1]) return true;
    PyErr_SetString(PyExc_ValueError, LIMITS_ERROR);
    return false;
}

// "bottom", "top", "middle" or a height in user units, for the given limits.
bool parse_reference(PyObject* object, const lumo::ExtrusionSpec& spec, int64_t& reference) {
    // Words are matched exactly and in lower case, so "Top" is a ValueError. They resolve to a
    // height from the limits that spec holds at this moment, so the limits must be set before this
    // is called.
    if (PyUnicode_Check(object)) {
        std::string text;
        if (!python_to_utf8(object, text)) return false;
        if (text == "bottom") reference = spec.reference_for(lumo::ReferenceKind::Bottom);
        else if (text == "top") reference = spec.reference_for(lumo::ReferenceKind::Top);
        else if (text == "middle") reference = spec.reference_for(lumo::ReferenceKind::Middle);
        else {
            PyErr_SetString(PyExc_ValueError, REFERENCE_ERROR);
            return false;
        }
        return true;
    }
    const double x = PyFloat_AsDouble(object);
    // -1.0 is also a valid height, so it counts as a failure only together with a pending
    // exception.
    if (x == -1.0 && PyErr_Occurred()) return false;
    return length_to_database(x, "reference", reference);
}

bool parse_classification(const std::string& text, unsigned& classification) {
    if (text == "optical") classification = lumo::OpticalMedium;
    else if (text == "electrical") classification = lumo::ElectricalMedium;
    else {
        PyErr_SetString(PyExc_ValueError, CLASSIFICATION_ERROR);
        return false;
    }
    return true;
}

// Fills a new specification and attaches it as the last step, replacing the default one from
// extrusion_spec_new. A failed call leaves the wrapper with the specification it had.
int extrusion_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mask_spec", "medium", "limits", "sidewall_angle", "reference", nullptr};
    PyObject* mask_object = nullptr;
    PyObject* medium_object = nullptr;
    PyObject* limits_object = nullptr;
    double sidewall_angle = 0.0;
    PyObject* reference_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|dO:ExtrusionSpec", const_cast<char**>(keywords),
                                     &mask_object, &medium_object, &limits_object, &sidewall_angle,
                                     &reference_object))
        return -1;
    auto spec = std::make_shared<lumo::ExtrusionSpec>();
    // Comes first because both the default reference and the named ones are derived from the
    // limits.
    if (!parse_limits(limits_object, spec->limits) || !check_limits(spec->limits)) return -1;
    if (PyObject_TypeCheck(mask_object, &mask_spec_type)) {
        // The specification shares the core of the given MaskSpec instead of copying it, so later
        // changes to that core are seen here too.
        spec->mask_spec = as_wrapper<MaskSpecObject>(mask_object)->object;
    } else if (mask_object == Py_None) {
        spec->mask_spec = std::make_shared<lumo::MaskSpec>();
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec.");
        return -1;
    }
    spec->media = parse_media(medium_object, "medium");
    // parse_media returns its result by value, so the pending exception is the sign of failure.
    if (PyErr_Occurred()) return -1;
    spec->sidewall_angle = sidewall_angle;
    // The default is the upper limit, that is "top". For limits 0 and 2 an omitted reference is
    // the height 2 in database units.
    spec->reference = spec->limits[1];
    // The pointer is null only when the argument was left out. An explicit None reaches
    // parse_reference, where it is neither a string nor a number and raises TypeError.
    if (reference_object && !parse_reference(reference_object, *spec, spec->reference)) return -1;
    wrapper_set_object<ExtrusionSpecObject>(self, std::move(spec));
    return 0;
}

// Objects made without their initialiser hold a default specification over the bounds.
PyObject* extrusion_spec_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc<ExtrusionSpecObject>(type);
    if (!self) return nullptr;
    auto spec = std::make_shared<lumo::ExtrusionSpec>();
    // The same empty mask that the initialiser uses for None.
    spec->mask_spec = std::make_shared<lumo::MaskSpec>();
    wrapper_set_object<ExtrusionSpecObject>(self, std::move(spec));
    return self;
}

PyObject* extrusion_spec_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(self, &extrusion_spec_type) ||
        !PyObject_TypeCheck(other, &extrusion_spec_type))
        Py_RETURN_NOTIMPLEMENTED;
    // The comparison returns a plain bool and cannot report a failure itself, so the exception
    // state has to be checked before the result is used.
    const bool equal = spec_of(self) == spec_of(other);
    // Media compare through the sister package, which may fail.
    if (PyErr_Occurred()) return nullptr;
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// Used by copy(deep=True) and __deepcopy__. The map starts empty and ends with this call.
PyObject* deep_copy(PyObject* self) {
    lumo::DeepCopyMap map;
    return extrusion_spec_to_python(spec_of(self).copy(map));
}

// Used by copy() and __copy__. The mask is held by a shared pointer, so original and copy refer to
// the same MaskSpec: editing that mask shows in both, while assigning a new mask_spec to one
// leaves the other alone.
PyObject* shallow_copy(PyObject* self) {
    return extrusion_spec_to_python(std::make_shared<lumo::ExtrusionSpec>(spec_of(self)));
}

PyObject* extrusion_spec_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    // The "p" format accepts any object and stores its truth value as an int, so deep must be an
    // int and not a bool.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    return deep ? deep_copy(self) : shallow_copy(self);
}

PyObject* extrusion_spec_shallow_copy(PyObject* self, PyObject*) { return shallow_copy(self); }

// The memo that Python passes arrives in the ignored arguments; deep_copy works with its own map.
PyObject* extrusion_spec_deepcopy(PyObject* self, PyObject*, PyObject*) { return deep_copy(self); }

PyObject* extrusion_spec_mask_layers(PyObject* self, PyObject*) {
    PyRef result(PySet_New(nullptr));
    if (!result) return nullptr;
    for (const lumo::Layer& layer : spec_of(self).mask_layers()) {
        PyRef item(layer_to_tuple(layer));
        // PySet_Add takes its own reference, so item still releases the one it holds. Layers that
        // give equal tuples appear once in the result.
        if (!item || PySet_Add(result.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* extrusion_spec_get_medium_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"classification", nullptr};
    const char* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:get_medium", const_cast<char**>(keywords), &text))
        return nullptr;
    unsigned classification = 0;
    if (!parse_classification(text, classification)) return nullptr;
    const std::shared_ptr<lumo::Medium> medium = spec_of(self).media.get(classification);
    // The cast gives null both when there is no medium and when the medium is not an
    // OrvixBaseModel, so one test covers the two cases.
    auto* model = dynamic_cast<OrvixBaseModel*>(medium.get());
    if (!model) {
        PyErr_Format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", text);
        return nullptr;
    }
    return model->model(true);
}

PyObject* extrusion_spec_get_mask_spec(PyObject* self, void*) {
    const auto& mask = spec_of(self).mask_spec;
    if (!mask) Py_RETURN_NONE;
    return mask_spec_to_python(mask);
}

// Accepts more than the initialiser does: besides a MaskSpec, whose core is then shared, a layer
// is turned into a new mask made from that layer.
int extrusion_spec_set_mask_spec(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "mask_spec")) return -1;
    if (PyObject_TypeCheck(value, &mask_spec_type)) {
        spec_of(self).mask_spec = as_wrapper<MaskSpecObject>(value)->object;
        return 0;
    }
    // Reached for anything that is not a MaskSpec. The default technology is handed to the parser
    // for reading the layer.
    const lumo::Layer layer = parse_layer(value, lumo::config.default_technology.get(), "mask_spec", true);
    if (PyErr_Occurred()) {
        // Whatever the layer parser raised is dropped in favour of one TypeError that names both
        // accepted forms.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be either a layer tuple or an instance of MaskSpec.");
        return -1;
    }
    spec_of(self).mask_spec = std::make_shared<lumo::MaskSpec>(layer);
    return 0;
}

PyObject* extrusion_spec_get_medium(PyObject* self, void*) { return media_to_python(spec_of(self).media); }

int extrusion_spec_set_medium(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "medium")) return -1;
    // Parsed into a local so that the current media survive a failed conversion.
    lumo::Media media = parse_media(value, "medium");
    if (PyErr_Occurred()) return -1;
    spec_of(self).media = std::move(media);
    return 0;
}

PyObject* extrusion_spec_get_limits(PyObject* self, void*) {
    const auto& limits = spec_of(self).limits;
    return vector2_to_array(to_user_point({limits[0], limits[1]}));
}

int extrusion_spec_set_limits(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "limits")) return -1;
    std::array<int64_t, 2> limits{};
    if (!parse_limits(value, limits) || !check_limits(limits)) return -1;
    lumo::ExtrusionSpec& spec = spec_of(self);
    // The kind must be read while the old limits are in place. Only heights are stored, so with
    // limits 0 and 2 and reference 2 the kind is "top"; after changing the limits to 0 and 5
    // first, the height 2 would no longer match the upper limit.
    const lumo::ReferenceKind kind = spec.reference_kind();
    spec.limits = limits;
    // Moves a named reference along with its limit: in the example above the reference becomes 5
    // and still reads as "top".
    spec.reference = spec.reference_for(kind);
    return 0;
}

PyObject* extrusion_spec_get_sidewall_angle(PyObject* self, void*) {
    return PyFloat_FromDouble(spec_of(self).sidewall_angle);
}

int extrusion_spec_set_sidewall_angle(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "sidewall_angle")) return -1;
    const double angle = PyFloat_AsDouble(value);
    // An angle of -1 degree is valid, so the value alone does not signal an error.
    if (angle == -1.0 && PyErr_Occurred()) return -1;
    spec_of(self).sidewall_angle = angle;
    return 0;
}

PyObject* extrusion_spec_get_reference(PyObject* self, void*) {
    const lumo::ExtrusionSpec& spec = spec_of(self);
    // The word given by the user is not stored; the kind is worked out from the heights. A
    // reference set as a number equal to the upper limit therefore reads back as "top". Heights
    // that match no named position are returned in user units.
    switch (spec.reference_kind()) {
        case lumo::ReferenceKind::Bottom: return PyUnicode_FromString("bottom");
        case lumo::ReferenceKind::Top: return PyUnicode_FromString("top");
        case lumo::ReferenceKind::Middle: return PyUnicode_FromString("middle");
        case lumo::ReferenceKind::Explicit: break;
    }
    return PyFloat_FromDouble(lumo::from_database(spec.reference));
}

int extrusion_spec_set_reference(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "reference")) return -1;
    lumo::ExtrusionSpec& spec = spec_of(self);
    // A local receives the result, so spec.reference changes only after parsing has succeeded.
    int64_t reference = 0;
    if (!parse_reference(value, spec, reference)) return -1;
    spec.reference = reference;
    return 0;
}

// Table row for functions that also take keyword arguments. Their three-parameter signature
// differs from PyCFunction, so the pointer is cast by way of a generic function type; the two
// flags tell Python to call it with all three. A two-parameter function must not use this macro.
#define EXTRUSION_METHOD(name, function, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_VARARGS | METH_KEYWORDS, doc}

PyMethodDef extrusion_spec_methods[] = {
    EXTRUSION_METHOD("copy", extrusion_spec_copy,
                     "copy(self, deep=False)\n--\n\nCreate a copy of this extrusion specification.\n\n"
                     "Args:\n    deep (bool): Also copy the mask specification (media are always shared).\n\n"
                     "Returns:\n    ExtrusionSpec: New copy."),
    {"__copy__", extrusion_spec_shallow_copy, METH_NOARGS, nullptr},
    EXTRUSION_METHOD("__deepcopy__", extrusion_spec_deepcopy, nullptr),
    {"mask_layers", extrusion_spec_mask_layers, METH_NOARGS,
     "mask_layers(self)\n--\n\nLayers read by the mask specification.\n\nReturns:\n"
     "    set[tuple[int, int]]: Layers and datatypes."},
    EXTRUSION_METHOD("get_medium", extrusion_spec_get_medium_method,
                     "get_medium(self, classification)\n--\n\nMedium used for a frequency classification.\n\n"
                     "Args:\n    classification (Literal['optical', 'electrical']): Frequency classification; the\n"
                     "      electrical medium falls back to the optical one.\n\nReturns:\n    Medium: The medium."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef extrusion_spec_getset[] = {
    LUMORA_BASE_GETSET(ExtrusionSpecObject),
    {"mask_spec", extrusion_spec_get_mask_spec, extrusion_spec_set_mask_spec, "MaskSpec: Extruded mask.", nullptr},
    {"medium", extrusion_spec_get_medium, extrusion_spec_set_medium,
     "Medium | dict[str, Medium]: Medium of the extrusion, or media by classification.", nullptr},
    {"limits", extrusion_spec_get_limits, extrusion_spec_set_limits, "ndarray: Lower and upper extrusion limits.",
     nullptr},
    {"sidewall_angle", extrusion_spec_get_sidewall_angle, extrusion_spec_set_sidewall_angle,
     "float: Side-wall angle (in degrees).", nullptr},
    {"reference", extrusion_spec_get_reference, extrusion_spec_set_reference,
     "float | Literal['top', 'middle', 'bottom']: Height at which the cross-section equals the mask.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const EXTRUSION_SPEC_DOC =
    "ExtrusionSpec(mask_spec, medium, limits, sidewall_angle=0, reference=\"top\")\n--\n\n"
    "Extrusion specification: a mask extruded between two heights into a medium.\n\n"
    "Args:\n"
    "    mask_spec (MaskSpec | None): Extruded mask; None extrudes the bounds of the component.\n"
    "    medium (Medium | dict[str, Medium]): Medium, or media keyed by 'optical' and 'electrical'.\n"
    "    limits (Sequence[float, float]): Lower and upper extrusion limits.\n"
    "    sidewall_angle (float): Side-wall angle (in degrees); positive angles widen the extrusion below the\n"
    "      reference.\n"
    "    reference (float | Literal['top', 'middle', 'bottom']): Height at which the cross-section equals the\n"
    "      mask.";

}  // namespace

PyObject* extrusion_spec_to_python(std::shared_ptr<lumo::ExtrusionSpec> spec) {
    return wrap_object<ExtrusionSpecObject>(std::move(spec), &extrusion_spec_type);
}

// Defined last because it needs the tables and functions above. Code before this point only takes
// its address, for which the extern declaration in the header is enough.
PyTypeObject extrusion_spec_type = make_wrapper_type<ExtrusionSpecObject>(
    "lumora.ExtrusionSpec", EXTRUSION_SPEC_DOC, extrusion_spec_methods, extrusion_spec_getset, extrusion_spec_init,
    extrusion_spec_new, extrusion_spec_richcompare);
