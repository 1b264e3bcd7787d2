/*
 * Builds the Python Reference type: construction, placement, bounding box attributes, array
 * settings, update dictionaries, lookup by name, and the tables that tie these to the type.
 * reference_init installs a core Reference in the wrapper, and the later calls fetch that object
 * and read it or change it in place. Failures either set the Python error at once or are collected
 * in an ErrorHandler, which is tested before a result is used. The five update dictionaries are
 * addressed by position, so the name arrays, the constructor arguments and the template indices
 * must keep one order.
 */
#include <limits>

#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/subscript_mapping.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/update_kwargs.h"
#include "bindings/design/component.h"
#include "bindings/design/conversions.h"
#include "bindings/design/copies.h"
#include "bindings/design/hierarchy_docs.h"
#include "bindings/design/parsed_core.h"
#include "bindings/design/reference_queries.h"
#include "bindings/design/reference_update.h"
#include "bindings/design/query.h"
#include "bindings/geometry/placement_methods.h"
#include "bindings/geometry/structure.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"

namespace lumo::py {

namespace {

// Gives the core object behind the wrapper, or null when there is none, so callers test the result
// before using it. The pointer is borrowed; the wrapper keeps the ownership.
Reference* reference_of(PyObject* self) { return initialised_core<Reference>(self); }

// An optional point argument in database units ((0, 0) when absent or None).
bool optional_point(PyObject* object, const char* name, IntPoint& out) {
    // The output is reset first, so an omitted or None argument yields (0, 0) whatever the
    // caller's variable held. reference_init relies on this for points it has not set.
    out = {0, 0};
    if (!object || object == Py_None) return true;
    const DoublePoint point = parse_vector2(object, name, false);
    // parse_vector2 returns a point even when it fails, so the Python error indicator is the sign
    // of failure here. It is tested before the conversion to database units, which reports its own
    // failure through its result.
    if (PyErr_Occurred()) return false;
    return point_to_database(point, name, out);
}

// The five update dictionaries in the order of PyUpdateKwargs.
constexpr const char* UPDATE_NAMES[PyUpdateKwargs::COUNT] = {"technology_updates", "component_updates",
                                                              "model_updates", "s_matrix_kwargs",
                                                              "time_stepper_kwargs"};
// The setters' names, as their messages spell them.
constexpr const char* UPDATE_SETTER_NAMES[PyUpdateKwargs::COUNT] = {"technology_upadtes", "component_upadtes",
                                                                     "model_upadtes", "s_matrix_kwargs",
                                                                     "time_stepper_kwargs"};

// Checks the arguments before it builds the core object, which goes into the wrapper as the last
// step. A failed call therefore returns -1 and leaves the wrapper's object as it was, also when
// __init__ is called again on a live reference.
int reference_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* component_object = nullptr;
    PyObject* origin_object = nullptr;
    PyObject* spacing_object = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0, columns = 1, rows = 1;
    // The braces null the five pointers and the parser leaves omitted arguments untouched, so null
    // means not given and the type check below skips it. An explicit None is not a dictionary and
    // is refused.
    std::array<PyObject*, PyUpdateKwargs::COUNT> dicts{};
    // The format string, the keyword list and the output pointers run in parallel: O for the
    // component, then after the bar O, d, d, p, i, i and six more O for the spacing and the five
    // dictionaries. A new argument must enter all three at the same position, or values land in
    // variables of the wrong type.
    if (!parse_arguments(args, kwargs, "O|OddpiiOOOOOO:Reference", {"component", "origin", "rotation", "scaling",
                         "x_reflection", "columns", "rows", "spacing", "technology_updates", "component_updates",
                         "model_updates", "s_matrix_kwargs", "time_stepper_kwargs"}, &component_object, &origin_object,
                         &rotation, &scaling, &x_reflection, &columns, &rows, &spacing_object, &dicts[0], &dicts[1],
                         &dicts[2], &dicts[3], &dicts[4]))
        return -1;
    std::shared_ptr<Component> component = component_from_python(component_object);
    if (!PyObject_TypeCheck(component_object, &python_type<Component>()))
        return fail_with(PyExc_TypeError, "Argument 'component' must be a Component instance.").status();
    IntPoint origin, spacing;
    if (!optional_point(origin_object, "origin", origin) || !optional_point(spacing_object, "spacing", spacing))
        return -1;
    // Tested while the counts are still signed: the cast to uint32_t below would turn -1 into
    // 4294967295 columns. Zero passes this test.
    if (columns < 0 || rows < 0)
        return fail_with(PyExc_ValueError, "Number of columns and rows may not be negative.").status();
    for (std::size_t i = 0; i < PyUpdateKwargs::COUNT; i++)
        if (dicts[i] && !PyDict_Check(dicts[i]))
            return fail_with_format(PyExc_TypeError,
                                    "Value assigned to '%s' must be a dictionary.", UPDATE_NAMES[i]).status();
    auto reference = std::make_shared<Reference>(std::move(component), origin, rotation, scaling, x_reflection != 0,
                                                 Repetition{uint32_t(columns), uint32_t(rows), spacing});
    reference->update_kwargs = std::make_shared<PyUpdateKwargs>(dicts);
    wrapper_set_object(self, std::move(reference));
    return 0;
}

// Copies.

using ReferenceCopy = HierarchyCopy<Reference, "Error copying reference.">;

// Transforms.

bool reference_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The initial values describe the identity: no shift, no turn, scale 1 and no mirroring. The
    // parser does not touch the variable of an omitted argument, so transform() without arguments
    // hands the identity to the core.
    PointArg translation{"translation", {0, 0}, true};
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    Reference* reference = parsed_core<Reference>(self, args, kwargs, "|O&ddp:transform", {"translation", "rotation",
                                                  "scaling", "x_reflection"}, point_arg, &translation, &rotation,
                                                  &scaling, &x_reflection);
    if (!reference) return false;
    reference->transform(translation.value, rotation, scaling, x_reflection != 0);
    return true;
}

// Changes the origin and nothing else, so rotation, scaling, reflection and repetition stay as
// they are. The translation is required, hence a PointArg without a default value.
bool reference_translate(PyObject* self, PyObject* args, PyObject* kwargs) {
    PointArg translation{"translation"};
    Reference* reference = parsed_core<Reference>(self, args, kwargs, "O&:translate", {"translation"}, point_arg,
                                                  &translation);
    if (!reference) return false;
    reference->origin = reference->origin + translation.value;
    return true;
}

// The O& in the format takes two entries of the argument list, the converter point_arg and the
// PointArg it fills. Without a center the core receives (0, 0), not the reference's own origin.
bool reference_rotate(PyObject* self, PyObject* args, PyObject* kwargs) {
    double rotation = 0.0;
    PointArg center{"center", {0, 0}, true};
    if (!parse_arguments(args, kwargs, "d|O&:rotate", {"rotation", "center"}, &rotation, point_arg, &center))
        return false;
    // Looked up after the parsing, so a bad argument is reported ahead of a missing core object.
    // The null test guards the call and also decides the return value.
    Reference* reference = reference_of(self);
    if (reference) reference->rotate(rotation, center.value);
    return reference != nullptr;
}

bool reference_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
    double scaling = 1.0;
    PointArg center{"center", {0, 0}, true};
    if (!parse_arguments(args, kwargs, "d|O&:scale", {"scaling", "center"}, &scaling, point_arg, &center)) return false;
    Reference* reference = reference_of(self);
    if (reference) reference->scale(scaling, center.value);
    return reference != nullptr;
}

// Passes the two points of the mirror axis to the core, the endpoint first. The defaults are
// independent of each other: with only axis_origin=(0, 2) given, the endpoint is still (1, 0) in
// user units and does not move along with the origin.
bool reference_mirror(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The default axis runs along x through (1, 0) in user units, as for the structures and labels.
    PointArg end{"axis_endpoint", {DATABASE_UNIT, 0}}, origin{"axis_origin", {0, 0}, true};
    if (!parse_arguments(args, kwargs, "|O&O&:mirror", {"axis_endpoint", "axis_origin"}, point_arg, &end, point_arg,
                         &origin))
        return false;
    Reference* reference = reference_of(self);
    if (reference) reference->mirror(end.value, origin.value);
    return reference != nullptr;
}

// Without an index, or with a negative one, the whole array comes back as a list; a negative index
// does not count from the end as it would in a Python list. Otherwise one new Reference is
// returned by itself.
PyObject* reference_get_repetition(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    long long index = -1;
    const Reference* reference = parsed_core<Reference>(self, args, kwargs, "|L:get_repetition", {"repetition_index"},
                                                        &index);
    if (!reference) return nullptr;
    if (index < 0) return references_to_list(reference->get_repetition());
    // The cast cannot wrap, because negative values have returned above. The core call yields an
    // element even when it reports an error, so the handler must be tested before the element is
    // handed to Python.
    auto element = std::make_shared<Reference>(reference->get_repetition_element(uint64_t(index), error));
    if (!error.ok()) return nullptr;
    return to_python(std::move(element));
}

// Attributes.

// A repetition count: an int in the C int range (OverflowError beyond), ValueError for a negative one.
struct RepetitionCount {
    static PyObject* get(uint32_t count) { return PyLong_FromUnsignedLong(count); }
    static bool set(PyObject* value, const char* name, uint32_t& out) {
        long number;
        if (!Long::set(value, name, number)) return false;
        // long has 64 bits on some platforms, so the int range needs its own test. 3000000000 is
        // an OverflowError, as it is for the constructor's i format, while -5 passes here and
        // becomes the ValueError below.
        if (number > std::numeric_limits<int32_t>::max() || number < std::numeric_limits<int32_t>::min())
            return fail_with(PyExc_OverflowError, "signed integer is greater than maximum");
        if (number < 0) return fail_with(PyExc_ValueError, "Value outside range.");
        out = uint32_t(number);
        return true;
    }
};

// The referenced component (None when there is none).
using ComponentObject = Instance<Component, "Argument 'component' must be a Component instance.">;

// Bounds attributes; setters move the origin only.
template <Reference::BoxSide Side>
struct BoxCoordinate {
    using Value = int64_t;
    // Side is fixed at compile time, so this one struct serves the six attributes from x_min to
    // y_mid in the table below. Getter and setter pass the same geometry context, which keeps the
    // box they refer to the same.
    static double get(const Reference& reference, ErrorHandler& error) {
        return reference.box_coordinate(Side, geometry_context(), error);
    }
    static bool set(Reference& reference, int64_t target, const char* name, ErrorHandler& error) {
        return reference.move_box_coordinate(Side, target, name, geometry_context(), error);
    }
};

// One of the update dictionaries, kept only when not empty (an empty dict is read for none).
template <std::size_t Index>
struct UpdateDict {
    using Value = PyRef;
    // Returns a borrowed pointer, or null when no holder exists or this entry is unset.
    // UpdateDictArg::get turns it into a reference that Python owns.
    static PyObject* get(const Reference& reference, ErrorHandler&) {
        auto* kwargs = dynamic_cast<PyUpdateKwargs*>(reference.update_kwargs.get());
        return kwargs ? kwargs->dicts[Index] : nullptr;
    }
    static bool set(Reference& reference, PyRef dict, const char*, ErrorHandler&) {
        auto* kwargs = dynamic_cast<PyUpdateKwargs*>(reference.update_kwargs.get());
        // The cast gives null for an empty pointer and for a holder of another type; in both cases
        // a fresh holder takes its place. The raw pointer is taken before the move and stays
        // valid, since the reference then owns the holder.
        if (!kwargs) {
            auto fresh = std::make_shared<PyUpdateKwargs>();
            kwargs = fresh.get();
            reference.update_kwargs = std::move(fresh);
        }
        // dict gives its own reference to the slot, so no extra count is taken. Py_XSETREF stores
        // the new pointer before it drops the old one, because freeing a dictionary can run Python
        // code that reads this slot again. A null dict clears the entry.
        Py_XSETREF(kwargs->dicts[Index], dict.release());
        return true;
    }
};

template <std::size_t Index>
struct UpdateDictArg {
    static PyObject* get(PyObject* dict) {
        // This new dictionary is not stored in the reference, so filling it in place changes
        // nothing there; a first entry has to be set by assigning a whole dictionary. A dictionary
        // that is already held is returned itself, and edits to it do reach the reference.
        if (!dict) return PyDict_New();
        Py_INCREF(dict);
        return dict;
    }
    static bool set(PyObject* value, const char*, PyRef& out) {
        if (refuse_deletion(value, UPDATE_NAMES[Index])) return false;
        out.reset(check_update_dict(value, UPDATE_SETTER_NAMES[Index]));
        // Null has two meanings here: with a Python error set the value was refused, without one
        // the dictionary was empty and the entry is to be cleared. The error indicator tells them
        // apart.
        return out || !PyErr_Occurred();
    }
};

using Columns = NestedField<&Reference::repetition, &Repetition::columns>;
using Rows = NestedField<&Reference::repetition, &Repetition::rows>;
using Spacing = NestedField<&Reference::repetition, &Repetition::spacing>;

// Mapping and comparison.

PyObject* reference_subscript(const Reference& reference, PyObject* key) {
    std::string name;
    if (!subscript_name(key, name)) return nullptr;
    // The mapping slot has no ErrorHandler parameter, so this function owns one and raises its
    // errors itself, unlike reference_get_repetition, which leaves them to its caller.
    ErrorHandler error;
    auto items = reference.named_items(name, geometry_context(), error);
    return raise_errors(error) ? nullptr : items_to_python(std::move(items));
}

constexpr auto reference_richcompare = equality_richcompare<Reference, SelfComparison::compare, ComponentComparison>;

// CPython reads the table up to the end marker, so new entries go before it. In each docstring
// written out here, the text up to the "--" line is the signature that Python's introspection
// shows; it is plain text, so it must be edited together with the keyword list and defaults that
// the function parses.
PyMethodDef reference_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_COPY_METHODS(ReferenceCopy::copy, ReferenceCopy::shallow, ReferenceCopy::deep,
                        "copy(self, deep=False, copy_technology=False)\n--\n\nCreate a copy of this reference.\n\n"
                        "Args:\n    deep (bool): If set, the referenced component is copied too.\n"
                        "    copy_technology (bool): If set (with ``deep``), the technology is copied too.\n\n"
                        "Returns:\n    Reference: New copy."),
    LUMORA_PLACEMENT_METHODS(reference, "Reference", "reference", "Sequence[float, float] | complex"),
    LUMORA_METHOD("get_repetition", reference_get_repetition,
                  "get_repetition(self, repetition_index=-1)\n--\n\nExpand an array reference into single "
                  "references.\n\nArgs:\n    repetition_index (int): Index of the element to return (row-major). "
                  "If negative, all elements are returned.\n\nReturns:\n    Reference | list[Reference]: New "
                  "references without repetition."),
    LUMORA_METHOD("get_structures", reference_get_structures,
                  "get_structures(self, layer=None, depth=-1)\n--\n\nCopies of the structures of the referenced "
                  "component, placed for every repetition.\n\nArgs:\n" LUMORA_LAYER_DEPTH_ARGS
                  "\n" LUMORA_BY_LAYER_RETURNS("Structures", "structures")),
    LUMORA_METHOD("get_labels", reference_get_labels,
                  "get_labels(self, layer=None, depth=-1)\n--\n\nCopies of the labels of the referenced "
                  "component, placed for every repetition.\n\nArgs:\n" LUMORA_LAYER_DEPTH_ARGS
                  "\n" LUMORA_BY_LAYER_RETURNS("Labels", "labels")),
    LUMORA_METHOD("bounds", reference_bounds,
                  "bounds(self, include_labels=True)\n--\n\nBounding box of this reference, all repetitions "
                  "included.\n\nArgs:\n" LUMORA_INCLUDE_LABELS_ARG "\n" LUMORA_CORNERS_RETURNS),
    LUMORA_METHOD("center", reference_center,
                  "center(self, include_labels=True)\n--\n\nCenter of the bounding box.\n\nArgs:\n"
                  LUMORA_INCLUDE_LABELS_ARG "\nReturns:\n    ndarray: Center."),
    LUMORA_METHOD("size", reference_size,
                  "size(self, include_labels=True)\n--\n\nSize of the bounding box.\n\nArgs:\n"
                  LUMORA_INCLUDE_LABELS_ARG "\nReturns:\n    ndarray: Width and height."),
    LUMORA_METHOD("convex_hull", reference_convex_hull,
                  "convex_hull(self, include_labels=True)\n--\n\nConvex hull of this reference, all repetitions "
                  "included.\n\nArgs:\n" LUMORA_INCLUDE_LABELS_ARG "\n" LUMORA_HULL_RETURNS),
    LUMORA_METHOD("get_ports", reference_get_ports,
                  "get_ports(self, port_name=None)\n--\n\nPorts of the referenced component, placed for every "
                  "repetition.\n\nArgs:\n    port_name (str | None): Port to return. If None, all ports.\n\n"
                  "Returns:\n    list | dict: Placed copies of the port, one per repetition, or a dict of such "
                  "lists by port name."),
    LUMORA_METHOD("get_terminals", reference_get_terminals,
                  "get_terminals(self, terminal_name=None)\n--\n\nTerminals of the referenced component, placed "
                  "for every repetition.\n\nArgs:\n    terminal_name (str | None): Terminal to return. If None, "
                  "all terminals.\n\nReturns:\n    list | dict: Placed copies of the terminal, one per "
                  "repetition, or a dict of such lists by terminal name."),
    LUMORA_METHOD("query", reference_query,
                  "query(self, *args)\n--\n\nFind ports and terminals below this reference, placed for every "
                  "repetition.\n\nArgs:\n    *args: Regular expressions matching names of referenced components, "
                  "then of ports and terminals; an integer after an expression selects one match; None lets the "
                  "following expressions match at any depth.\n\nReturns:\n    Port | Terminal | list: The single "
                  "match, or a list of placed copies."),
    LUMORA_METHOD("connect", reference_connect,
                  "connect(self, port_name, to_port, repetition_index=0)\n--\n\nMove and turn this reference so "
                  "that one of its ports meets another port.\n\nArgs:\n    port_name (str): Port of the "
                  "referenced component.\n    to_port (Port): Port to connect to.\n    repetition_index (int): "
                  "Repetition whose port is connected.\n\nReturns:\n    Reference: This reference."),
    LUMORA_METHOD("transformed_component", reference_transformed_component,
                  "transformed_component(self, name, repetition_index=0)\n--\n\nA new component holding one "
                  "repetition of this reference as placed in its parent.\n\nArgs:\n    name (str): Name of the "
                  "new component.\n    repetition_index (int): Repetition to use.\n\nReturns:\n    Component: "
                  "New component."),
    LUMORA_METHOD("update", reference_update,
                  "update(self, technology_updates={}, component_updates={}, model_updates={}, "
                  "chain_technology_updates=True, classification='optical')\n--\n\nRe-generate the parametric "
                  "technology, components and active model behind this reference.\n\nArgs:\n"
                  "    technology_updates (dict): Keyword arguments for the technology function.\n"
                  "    component_updates (dict): Keyword arguments for the component function.\n"
                  "    model_updates (dict): Keyword arguments for the active model, or a dictionary of them by "
                  "model name.\n    chain_technology_updates (bool): Also re-generate the components below that use "
                  "the updated technology.\n    classification (str): 'optical' or 'electrical' active model.\n\n"
                  "Returns:\n    list[tuple]: (object, previous keyword arguments) of every updated object."),
    LUMORA_METHOD("_repr_svg_", reference_repr_svg,
                  "_repr_svg_(self)\n--\n\nReturn an SVG representation of this reference.\n\nReturns:\n"
                  "    str: SVG representation."),
    LUMORA_TABLE_END,
};

// One side or middle of the reference's bounding box: x_min to y_mid.
#define REFERENCE_BOX_ATTRIBUTE(NAME, SIDE, WHAT)                                          \
    LUMORA_ACCESS(NAME, Reference, BoxCoordinate<Reference::BoxSide::SIDE>, NumberLength, \
                  "float: " WHAT " coordinate of the reference's bounding box.")

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_ROTATION "Rotation angle (in degrees)."
// These descriptions are macros and not constants because the compiler joins neighbouring strings
// only when they are literals: "float: " ABOUT_SCALING becomes one text in the attribute table,
// and the same words go into REFERENCE_DOC.
#define ABOUT_SCALING "Magnification factor."
#define ABOUT_X_REFLECTION "Mirror across the horizontal axis."
#define ABOUT_COLUMNS "Number of repetitions in the x direction."
#define ABOUT_ROWS "Number of repetitions in the y direction."
#define ABOUT_SPACING "Distance between columns and rows."
#define ABOUT_COMPONENT "Referenced component."
#define ABOUT_TECHNOLOGY_UPDATES "Updates applied to the referenced component's technology."
#define ABOUT_COMPONENT_UPDATES "Updates applied to the referenced component."
#define ABOUT_MODEL_UPDATES "Updates applied to the referenced component's active model."

// An entry pairs access to a value in the core object with a converter to and from Python. For the
// update dictionaries both templates must carry the same index, from 0 for technology_updates to 4
// for time_stepper_kwargs; a mismatch would compile and name the wrong dictionary in messages. The
// end marker has to stay last.
PyGetSetDef reference_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD("origin", Reference, origin, Undeletable<UserPoint>, "ndarray: Reference origin."),
    LUMORA_FIELD("rotation", Reference, rotation, Float, "float: " ABOUT_ROTATION),
    LUMORA_FIELD("scaling", Reference, scaling, Float, "float: " ABOUT_SCALING),
    LUMORA_FIELD("x_reflection", Reference, x_reflection, Truth, "bool: " ABOUT_X_REFLECTION),
    LUMORA_ACCESS("columns", Reference, Columns, RepetitionCount, "int: " ABOUT_COLUMNS),
    LUMORA_ACCESS("rows", Reference, Rows, RepetitionCount, "int: " ABOUT_ROWS),
    LUMORA_ACCESS("spacing", Reference, Spacing, Undeletable<UserPoint>, "ndarray: " ABOUT_SPACING),
    LUMORA_FIELD("component", Reference, component, ComponentObject, "Component: " ABOUT_COMPONENT),
    LUMORA_READONLY_ACCESS("component_name", Reference, Accessor<&Reference::component_name>, Utf8,
                           "str: Name of the referenced component."),
    REFERENCE_BOX_ATTRIBUTE("x_min", min_x, "Minimal x"),
    REFERENCE_BOX_ATTRIBUTE("y_min", min_y, "Minimal y"),
    REFERENCE_BOX_ATTRIBUTE("x_max", max_x, "Maximal x"),
    REFERENCE_BOX_ATTRIBUTE("y_max", max_y, "Maximal y"),
    REFERENCE_BOX_ATTRIBUTE("x_mid", mid_x, "Center x"),
    REFERENCE_BOX_ATTRIBUTE("y_mid", mid_y, "Center y"),
    LUMORA_ACCESS("technology_updates", Reference, UpdateDict<0>, UpdateDictArg<0>, "dict: " ABOUT_TECHNOLOGY_UPDATES),
    LUMORA_ACCESS("component_updates", Reference, UpdateDict<1>, UpdateDictArg<1>, "dict: " ABOUT_COMPONENT_UPDATES),
    LUMORA_ACCESS("model_updates", Reference, UpdateDict<2>, UpdateDictArg<2>, "dict: " ABOUT_MODEL_UPDATES),
    LUMORA_ACCESS("s_matrix_kwargs", Reference, UpdateDict<3>, UpdateDictArg<3>,
                  "dict: Keyword arguments for the S matrix computation of the referenced component."),
    LUMORA_ACCESS("time_stepper_kwargs", Reference, UpdateDict<4>, UpdateDictArg<4>,
                  "dict: Keyword arguments for setting up the time stepper of the referenced component."),
    LUMORA_ATTRIBUTES_END,
};

// The defaults in the signature repeat the initial values in reference_init, such as scaling 1 and
// one column by one row, and have to change with them. The {} defaults stand for dictionaries that
// arrive there as null.
const char* const REFERENCE_DOC =
    "Reference(component, origin=(0, 0), rotation=0, scaling=1, x_reflection=False, columns=1, rows=1, "
    "spacing=(0, 0), technology_updates={}, component_updates={}, model_updates={}, s_matrix_kwargs={}, "
    "time_stepper_kwargs={})\n--\n\n"
    "Reference to a component placed inside another, possibly repeated in an array.\n\n"
    "The component is mirrored across the x axis (``x_reflection``), rotated, scaled and translated to the "
    "origin; array elements are then offset by ``(column * spacing[0], row * spacing[1])``.\n\n"
    "Args:\n"
    "    component (Component): " ABOUT_COMPONENT "\n"
    "    origin (Sequence[float, float] | complex): Placement origin.\n"
    "    rotation (float): " ABOUT_ROTATION "\n"
    "    scaling (float): " ABOUT_SCALING "\n"
    "    x_reflection (bool): " ABOUT_X_REFLECTION "\n"
    "    columns (int): " ABOUT_COLUMNS "\n"
    "    rows (int): " ABOUT_ROWS "\n"
    "    spacing (Sequence[float, float] | complex): " ABOUT_SPACING "\n"
    "    technology_updates (dict): " ABOUT_TECHNOLOGY_UPDATES "\n"
    "    component_updates (dict): " ABOUT_COMPONENT_UPDATES "\n"
    "    model_updates (dict): " ABOUT_MODEL_UPDATES "\n"
    "    s_matrix_kwargs (dict): Keyword arguments for the S matrix computation.\n"
    "    time_stepper_kwargs (dict): Keyword arguments for setting up the time stepper.";

}  // namespace

// Ties the tables and functions above to the Python type. The lambda fills the mapping slot of the
// type object, which is what makes reference[name] reach reference_subscript.
LUMORA_WRAPPER_TYPE(Reference, "lumora.Reference", REFERENCE_DOC, reference_methods, reference_getset, reference_init,
                    wrapper_new, reference_richcompare,
                    [](PyTypeObject& t) { t.tp_as_mapping = &subscript_mapping<reference_subscript>; })

}  // namespace lumo::py
