/*
 * Exposes the extrusion specification to Python as `lumora.ExtrusionSpec`. The constructor and the
 * attribute setters use the same converters for limits and reference, which turn user lengths into
 * integer database units and leave a Python exception behind on failure. Limits and reference
 * depend on each other, so the limits have to be in place before a reference is applied, and
 * changing them later recomputes it. `extrude` first turns its arguments into polygons while it
 * holds the interpreter lock, then works on a private copy of the specification with the lock
 * released, and finally wraps the solids in a list.
 */
#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/geometry/structure.h"
#include "bindings/solid/structure3d.h"
#include "bindings/technology/layers.h"
#include "bindings/technology/mask_spec.h"
#include "bindings/technology/orvix.h"
#include "geometry/polygon.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/spec_checks.h"

namespace lumo::py {

namespace {

const char* const REFERENCE_ERROR =
    "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'.";
ExtrusionSpec& spec_of(PyObject* self) { return core_of<ExtrusionSpec>(self); }

// Instances of Python subclasses pass as well. None does not, so the constructor tests for it
// separately.
bool is_mask_spec(PyObject* object) { return PyObject_TypeCheck(object, &python_type<MaskSpec>()); }

// The converted limits in increasing order.
bool ordered_limits(const PointArg& heights, std::array<int64_t, 2>& limits) {
    // `fail_from` is reached only when the limits were refused; it passes the collected error on
    // to Python, and its result becomes the result of this function.
    ErrorHandler refused;
    return extrusion_limits(heights.value, limits, refused) || fail_from(refused);
}

// A reference as given: a kind, or a height for an explicit one.
struct ReferenceArg {
    // `Reference::set` writes the height only for a number, so a name given to the constructor
    // reaches `set_reference` with the height still 0.
    ReferenceKind kind = ReferenceKind::Explicit;
    int64_t height = 0;
};

// "bottom", "top", "middle" or a height in user units; read back as the kind's name or the height.
struct Reference {
    static PyObject* get(const ExtrusionSpec& spec) {
        // A null name marks a reference that has no named kind, and the height itself is returned
        // instead.
        if (const char* name = reference_kind_name(spec.reference_kind())) return PyUnicode_FromString(name);
        return PyFloat_FromDouble(from_database(spec.reference));
    }
    static bool set(PyObject* value, const char* name, ReferenceArg& out) {
        if (refuse_deletion(value, name)) return false;
        // Text is matched against the kind names and nothing else: it does not fall through to the
        // number conversion below.
        if (PyUnicode_Check(value)) {
            std::string text;
            if (!python_to_utf8(value, text)) return false;
            return parse_reference_kind(text, out.kind) || fail_with(PyExc_ValueError, REFERENCE_ERROR);
        }
        const double x = PyFloat_AsDouble(value);
        // -1.0 is both a legal height and the failure value of PyFloat_AsDouble, so only the
        // pending exception tells the two apart.
        if (x == -1.0 && PyErr_Occurred()) return false;
        // The constructor passes in a value preset to Top. Without this assignment a number given
        // there would keep that kind and be treated as "top".
        out.kind = ReferenceKind::Explicit;
        return length_to_database(x, name, out.height);
    }
};

// The reference height for the specification's limits.
struct ReferenceHeight : Whole {
    using Value = ReferenceArg;
    // Nothing can fail here because the converter has already validated the value, so the name and
    // the error handler go unused. `set_reference` works with the limits the specification has at
    // this moment.
    static bool set(ExtrusionSpec& spec, ReferenceArg reference, const char*, ErrorHandler&) {
        spec.set_reference(reference.kind, reference.height);
        return true;
    }
};

// The new specification is built aside and installed as the last step. When an argument is
// refused, the object therefore keeps the specification it had before, also if `__init__` is
// called a second time.
int extrusion_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* mask_object = nullptr;
    PyObject* medium_object = nullptr;
    PointArg heights{"limits"};
    double sidewall_angle = 0.0;
    PyObject* reference_object = nullptr;
    // The three arguments before the bar are required. `O&` takes two entries of the pointer list,
    // the converter `point_arg` and its target `heights`, so the pointers must stay in exactly
    // this order. The limits are read as a point whose two coordinates are the two heights.
    if (!parse_arguments(args, kwargs, "OOO&|dO:ExtrusionSpec", {"mask_spec", "medium", "limits", "sidewall_angle",
                         "reference"}, &mask_object, &medium_object, point_arg, &heights, &sidewall_angle,
                         &reference_object))
        return -1;
    auto spec = std::make_shared<ExtrusionSpec>();
    if (!ordered_limits(heights, spec->limits)) return -1;
    if (is_mask_spec(mask_object)) {
        // The mask is shared with the Python object passed in, not copied, so later changes to
        // that mask also show in this specification.
        spec->mask_spec = shared_core_of<MaskSpec>(mask_object);
    } else if (mask_object == Py_None) {
        spec->mask_spec = std::make_shared<MaskSpec>();
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec.");
        return -1;
    }
    spec->media = parse_media(medium_object, "medium");
    // `parse_media` reports failure only through the pending Python exception, so this check has
    // to follow it directly.
    if (PyErr_Occurred()) return -1;
    spec->sidewall_angle = sidewall_angle;
    // This is the value for an omitted `reference`, and it must agree with the default shown in
    // the docstring signature.
    ReferenceArg reference{ReferenceKind::Top};
    if (reference_object && !Reference::set(reference_object, "reference", reference)) return -1;
    // Must come after the limits are stored, because a named kind stands for a height within them.
    spec->set_reference(reference.kind, reference.height);
    wrapper_set_object(self, std::move(spec));
    return 0;
}

// Objects made without their initialiser hold a default specification over the bounds.
PyObject* extrusion_spec_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc(type);
    if (!self) return nullptr;
    auto spec = std::make_shared<ExtrusionSpec>();
    // Guarantees a mask even when a subclass never calls the base initialiser, so methods such as
    // `mask_layers` do not meet a null pointer.
    spec->mask_spec = std::make_shared<MaskSpec>();
    wrapper_set_object(self, std::move(spec));
    return self;
}

// Limits, angle and reference become independent values, but the mask pointer is copied as a
// pointer: both specifications then refer to the same MaskSpec. Use the deep variant of `copy` to
// separate them.
PyObject* shallow_copy(PyObject* self) {
    return to_python(std::make_shared<ExtrusionSpec>(spec_of(self)));
}

PyObject* extrusion_spec_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The `p` format accepts any object, stores its truth value and writes an int, so this
    // variable must not become a bool.
    int deep = 0;
    if (!parse_arguments(args, kwargs, "|p:copy", {"deep"}, &deep)) return nullptr;
    return deep ? copied(spec_of(self)) : shallow_copy(self);
}

PyObject* extrusion_spec_shallow_copy(PyObject* self) { return shallow_copy(self); }

PyObject* extrusion_spec_mask_layers(PyObject* self) { return layers_to_set(spec_of(self).mask_layers()); }

PyObject* extrusion_spec_get_medium_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* text = nullptr;
    if (!parse_arguments(args, kwargs, "s:get_medium", {"classification"}, &text)) return nullptr;
    return medium_for_classification(spec_of(self).media, text);
}

// The keywords of extrude(): the tolerance in database units (0 for the configured one) and the
// classification index.
bool parse_extrude_keywords(PyObject* kwargs, int64_t& tolerance, unsigned& classification) {
    // Python passes null when the call has no keywords; the caller's preset defaults then stand.
    if (!kwargs) return true;
    // Counts the recognised names so that strangers can be detected at the end without listing
    // them. With `extrusion_tolerance` and `foo` given, `known` is 1 but the dictionary holds 2
    // entries, which raises the TypeError. A new keyword must increment this counter too.
    Py_ssize_t known = 0;
    if (PyObject* value = PyDict_GetItemString(kwargs, "extrusion_tolerance")) {
        known++;
        const double x = PyFloat_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) return false;
        if (!length_to_database(x, "extrusion_tolerance", tolerance)) return false;
    }
    if (PyObject* value = PyDict_GetItemString(kwargs, "classification")) {
        known++;
        if (!PyUnicode_Check(value)) return fail_with(PyExc_TypeError, "Argument 'classification' must be a string.");
        std::string text;
        if (!python_to_utf8(value, text) || !parse_classification(text, classification)) return false;
    }
    if (PyDict_Size(kwargs) != known)
        return fail_with(PyExc_TypeError,
                         "'extrude()' expects only 'extrusion_tolerance' and 'classification' keyword arguments.");
    return true;
}

// The polygon of a planar structure; false with the Python error (a warning made an error included).
bool append_structure_polygon(const Structure& structure, const GeometryContext& context,
                              std::vector<Polygon>& polygons) {
    // Reporting may issue Python warnings, so this must run with the interpreter lock held. The
    // polygon is added only once its conversion has passed.
    ErrorHandler conversion;
    Polygon polygon = structure.to_polygon(context, conversion);
    if (raise_errors(conversion)) return false;
    polygons.push_back(std::move(polygon));
    return true;
}

PyObject* extrusion_spec_extrude(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int64_t tolerance = 0;
    unsigned classification = OpticalMedium;
    if (!parse_extrude_keywords(kwargs, tolerance, classification)) return nullptr;
    // Taken once, so the polygon conversions and the extrusion itself work with the same settings.
    const GeometryContext context = geometry_context();
    std::vector<Polygon> polygons;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        // An empty result carries no Python error, which is why trying the item as an iterator
        // next is possible.
        if (auto structure = structure_from_python(item)) {
            if (!append_structure_polygon(*structure, context, polygons)) return nullptr;
            continue;
        }
        // This asks for an iterator, not just an iterable. `extrude([a])` is refused with
        // "Argument 0 is not a planar structure.", while `extrude(*[a])` and `extrude(iter([a]))`
        // work.
        if (!PyIter_Check(item)) return fail_with_format(PyExc_TypeError, "Argument %zd is not a planar structure.", i);
        // `PyIter_Next` returns a new reference, which PyRef releases after each round. Elements
        // must be structures themselves; an iterator inside an iterator is refused.
        while (PyRef element{PyIter_Next(item)}) {
            auto structure = structure_from_python(element.get());
            if (!structure) return fail_with(PyExc_TypeError, "Object is not a planar structure.");
            if (!append_structure_polygon(*structure, context, polygons)) return nullptr;
        }
        // The loop ends with null both when the iterator is exhausted and when it raised, so the
        // exception has to be checked here.
        if (PyErr_Occurred()) return nullptr;
    }
    // A copy (sharing the media), so that another thread cannot change it while the lock is released.
    const ExtrusionSpec spec(spec_of(self));
    // The copy being checked was made after the iterators ran, since their Python code could still
    // have changed the object. On failure the message is in `error` and no Python exception is set
    // here, so the caller that supplied the handler has to raise it.
    if (!spec.check_range(error)) return nullptr;
    std::vector<std::shared_ptr<Structure3D>> solids;
    // Nothing inside the lambda may touch a Python object or raise a Python exception. It works on
    // local C++ values and collects failures in `error`, which is examined once the lock is held
    // again.
    without_interpreter_lock([&] { solids = spec.extrude(polygons, tolerance, classification, context, error); });
    if (!error.ok()) return nullptr;
    return list_of(solids, [](const std::shared_ptr<Structure3D>& solid) { return structure3d_to_python(solid); });
}

// A mask specification (shared) or a layer (a new single-layer specification).
struct MaskOrLayer : ObjectOrNone {
    static bool set(PyObject* value, const char* name, std::shared_ptr<MaskSpec>& out) {
        if (refuse_deletion(value, name)) return false;
        if (is_mask_spec(value)) {
            out = shared_core_of<MaskSpec>(value);
            return true;
        }
        const Layer layer = parse_layer_for_technology(value, name);
        // The layer is returned by value and cannot signal failure itself, so the pending
        // exception is the only sign. It is replaced whatever its type, because the parser's own
        // message would not mention that a MaskSpec is accepted too.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "Argument 'mask_spec' must be either a layer tuple or an instance of MaskSpec.");
            return false;
        }
        out = std::make_shared<MaskSpec>(layer);
        return true;
    }
};

// Lower and upper heights, the lower below the upper.
struct Heights {
    // The array holds converted user units, so writing to its elements does not reach the
    // specification; the whole attribute has to be assigned.
    static PyObject* get(const std::array<int64_t, 2>& limits) {
        return vector2_to_array(to_user_point({limits[0], limits[1]}));
    }
    static bool set(PyObject* value, const char* name, std::array<int64_t, 2>& out) {
        if (refuse_deletion(value, name)) return false;
        PointArg heights{name};
        // `point_arg` is the same converter the constructor hands to the argument parser, so both
        // accept the same inputs. `ordered_limits` runs only if it succeeded.
        return point_arg(value, &heights) && ordered_limits(heights, out);
    }
};

// The limits; a named reference height (top, middle, bottom) follows them.
struct Limits : Field<&ExtrusionSpec::limits> {
    static bool set(ExtrusionSpec& spec, std::array<int64_t, 2> limits, const char*, ErrorHandler&) {
        // The kind must be read before the limits are replaced and the height recomputed after. A
        // reference of "top" then moves from 2 to 5 when the limits change from (0, 2) to (0, 5),
        // instead of staying at the old height.
        const ReferenceKind kind = spec.reference_kind();
        spec.limits = limits;
        spec.reference = spec.reference_for(kind);
        return true;
    }
};

// LUMORA_METHOD is given functions with different parameter lists here, from `self` alone up to
// `extrude`, which also receives an error handler. The end marker must stay last, as Python reads
// the table until it meets it.
PyMethodDef extrusion_spec_methods[] = {
    LUMORA_COPY_METHODS(extrusion_spec_copy, extrusion_spec_shallow_copy, copied_ignoring_memo<ExtrusionSpec>,
                        "copy(self, deep=False)\n--\n\nCreate a copy of this extrusion specification.\n\n"
                        "Args:\n    deep (bool): Also copy the mask specification (media are always shared).\n\n"
                        "Returns:\n    ExtrusionSpec: New copy."),
    LUMORA_METHOD("extrude", extrusion_spec_extrude,
                  "extrude(self, *structures, extrusion_tolerance=0, classification=\"optical\")\n--\n\n"
                  "Extrude planar structures with this specification.\n\n"
                  "The mask specification is not taken into account: the given structures are extruded as they "
                  "are.\n\n"
                  "Args:\n    *structures (Rectangle | Circle | Polygon | Path | Iterator): Structures to extrude, "
                  "or\n      iterators over them.\n"
                  "    extrusion_tolerance (float): Height resolution of the angled side walls where the topology\n"
                  "      of the cross-section changes; not positive uses the configured tolerance.\n"
                  "    classification (Literal['optical', 'electrical']): Frequency classification selecting the\n"
                  "      medium.\n\n"
                  "Returns:\n    list[Extruded | Polyhedron]: Extruded solids for vertical walls, polyhedra for "
                  "angled ones."),
    LUMORA_METHOD("mask_layers", extrusion_spec_mask_layers,
                  "mask_layers(self)\n--\n\nLayers read by the mask specification.\n\nReturns:\n"
                  "    set[tuple[int, int]]: Layers and datatypes."),
    LUMORA_METHOD("get_medium", extrusion_spec_get_medium_method,
                  "get_medium(self, classification)\n--\n\nMedium used for a frequency classification.\n\n"
                  "Args:\n    classification (Literal['optical', 'electrical']): Frequency classification; the\n"
                  "      electrical medium falls back to the optical one.\n\nReturns:\n    Medium: The medium."),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_LIMITS "Lower and upper extrusion limits."

// LUMORA_FIELD pairs a member with its converter, whereas LUMORA_ACCESS names a custom accessor
// first and the converter second. Limits and reference need the second form because a plain
// assignment to the member would skip the step that keeps them consistent.
PyGetSetDef extrusion_spec_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD("mask_spec", ExtrusionSpec, mask_spec, MaskOrLayer, "MaskSpec: Extruded mask."),
    LUMORA_FIELD("medium", ExtrusionSpec, media, MediaArg,
                 "Medium | dict[str, Medium]: Medium of the extrusion, or media by classification."),
    LUMORA_ACCESS("limits", ExtrusionSpec, Limits, Heights, "ndarray: " ABOUT_LIMITS),
    LUMORA_FIELD("sidewall_angle", ExtrusionSpec, sidewall_angle, Float, "float: Side-wall angle (in degrees)."),
    LUMORA_ACCESS("reference", ExtrusionSpec, ReferenceHeight, Reference,
                  "float | Literal['top', 'middle', 'bottom']: Height at which the cross-section equals the mask."),
    LUMORA_ATTRIBUTES_END,
};

// The signature before `--` is what Python shows as the call signature, so its names, order and
// defaults have to follow the format and presets in `extrusion_spec_init`.
const char* const EXTRUSION_SPEC_DOC =
    "ExtrusionSpec(mask_spec, medium, limits, sidewall_angle=0, reference=\"top\")\n--\n\n"
    "Extrusion specification: a mask extruded between two heights into a medium.\n\n"
    "Args:\n"
    "    mask_spec (MaskSpec | None): Extruded mask; None extrudes the bounds of the component.\n"
    "    medium (Medium | dict[str, Medium]): Medium, or media keyed by 'optical' and 'electrical'.\n"
    "    limits (Sequence[float, float]): " ABOUT_LIMITS "\n"
    "    sidewall_angle (float): Side-wall angle (in degrees); positive angles widen the extrusion below the\n"
    "      reference.\n"
    "    reference (float | Literal['top', 'middle', 'bottom']): Height at which the cross-section equals the\n"
    "      mask.";

}  // namespace

// Python calls `extrusion_spec_new` first and `extrusion_spec_init` second, which replaces the
// default specification with the one built from the arguments.
LUMORA_WRAPPER_TYPE(ExtrusionSpec, "lumora.ExtrusionSpec", EXTRUSION_SPEC_DOC, extrusion_spec_methods,
                    extrusion_spec_getset, extrusion_spec_init, extrusion_spec_new, equality_richcompare<ExtrusionSpec>)

}  // namespace lumo::py
