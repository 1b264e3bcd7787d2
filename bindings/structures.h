/*
 * Gives the planar structure types one binding layer: their objects share a single wrapper layout,
 * so the same C functions can serve as methods and attributes of more than one type. A type's own
 * file pastes the table macros below into its method and attribute tables, then enters its type
 * object in `structure_types` under its structure kind. The shared functions receive a bare `self`
 * and reach the core structure through the common layout. Calls that need the concrete class use
 * `structure_of`, which relies on the caller to name the right one.
 */
#pragma once

// Planar structure types (Rectangle, Circle, Polygon, Path): one wrapper layout holding a shared
// lumo::Structure, and the methods and attributes they share.

#include "conversions.h"
#include "wrapper.h"
#include "geometry/structure.h"

namespace lumo {
// Forward declarations are enough here because the prototypes below name these classes only inside
// shared pointers, vectors and references. A file that reads members, or instantiates
// `structure_of` with one of them, needs the full class definition.
class Circle;
class Polygon;
class Rectangle;
}

using StructureObject = PyWrapper<lumo::Structure>;

// The Python type of each structure kind, filled in by the type's own file (see REGISTER_STRUCTURE_TYPE).
extern PyTypeObject* structure_types[4];

// The comma expression stores the address and then yields true, so the assignment runs as the
// initialiser of a file-local constant when the library is loaded. The order between source files
// is unspecified, so no other static initialiser may rely on the table being filled. `kind` is
// used directly as an index and must lie in 0..3. `type` must be a plain identifier, since it is
// pasted into the constant's name: `circle_type` gives `circle_type_registered`.
#define REGISTER_STRUCTURE_TYPE(kind, type)                                                        \
    [[maybe_unused]] static const bool type##_registered = (structure_types[kind] = &type, true)

// The core structure of a Rectangle, Circle, Polygon or Path object; empty (no error) for others.
std::shared_ptr<lumo::Structure> structure_from_python(PyObject* object);
// The object of a structure (cached wrapper or a new one); RuntimeError for an unknown kind.
PyObject* structure_to_python(std::shared_ptr<lumo::Structure> structure);
// A new list of the structures' objects, in order.
PyObject* structures_to_list(const std::vector<std::shared_ptr<lumo::Structure>>& structures);

// Neither the Python type nor the structure kind is checked: `self` must be one of the planar
// structure objects, its pointer must be set, and T must be the class it really holds, otherwise
// the behaviour is undefined. The result refers to the structure inside the wrapper, so changes
// through it are seen by everyone sharing that structure, and it must not outlive the last owner.
template <class T>
T& structure_of(PyObject* self) {
    return static_cast<T&>(*reinterpret_cast<StructureObject*>(self)->object);
}

// User lengths to database units, llround(value * 100000). ValueError "'%s' must be finite." for NaN and

PyObject* rectangle_to_python(std::shared_ptr<lumo::Rectangle> rectangle);
// These are type objects rather than pointers to them, so their addresses are already valid during
// static initialisation, when REGISTER_STRUCTURE_TYPE takes them.
extern PyTypeObject rectangle_type;
PyObject* circle_to_python(std::shared_ptr<lumo::Circle> circle);
extern PyTypeObject circle_type;
PyObject* polygon_to_python(std::shared_ptr<lumo::Polygon> polygon);
// A new list of new Polygon objects, one per polygon.
PyObject* polygons_to_list(const std::vector<lumo::Polygon>& polygons);
extern PyTypeObject polygon_type;

// Appends the polygons of one operand (a planar structure) for the geometry functions.
void parse_polygons(PyObject* object, const char* name, std::vector<std::shared_ptr<lumo::Polygon>>& polygons);

// Shared methods.
PyObject* structure_copy(PyObject* self, PyObject*);
// Python's `copy.deepcopy` passes its memo dictionary to `__deepcopy__`, so this function has to
// accept arguments where `structure_copy` takes none.
PyObject* structure_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs);
// The unnamed second parameter is required by the METH_NOARGS calling convention, under which
// Python passes null for it.
PyObject* structure_area(PyObject* self, PyObject*);
PyObject* structure_perimeter(PyObject* self, PyObject*);
PyObject* structure_bounds(PyObject* self, PyObject*);
PyObject* structure_to_polygon(PyObject* self, PyObject*);
// The transformation methods are documented to return the object itself. A method result is a
// reference the caller will release, so returning `self` requires taking an extra reference first.
PyObject* structure_transform(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_translate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_rotate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_scale(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_mirror(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_repr_svg(PyObject* self, PyObject*);

// A number for an attribute setter, in database units: AttributeError for a deletion, TypeError
// "'name' must be a number." for a non-number, ValueError for values without a database value.
bool attribute_length(PyObject* value, const char* name, int64_t& out);

// Shared attributes: x_min, y_min, x_max, y_max (closure 0..3) and x_mid, y_mid (closure 0..1).
PyObject* structure_get_bound(PyObject* self, void* closure);
// Python calls a setter with a null `value` when the attribute is deleted, and expects 0 for
// success or -1 with an exception set. `attribute_length` covers the deletion case along with the
// number conversion.
int structure_set_bound(PyObject* self, PyObject* value, void* closure);
PyObject* structure_get_mid(PyObject* self, void* closure);
int structure_set_mid(PyObject* self, PyObject* value, void* closure);

// A keyword function has three parameters while the table field is declared for two, hence the
// cast; going through `void (*)()` keeps compilers from warning about the mismatch. The two flags
// make Python call it with all three arguments, so a two-parameter function must not be entered
// this way. A null `doc` leaves the method without a docstring.
#define LUMORA_KEYWORD_METHOD(name, function, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_VARARGS | METH_KEYWORDS, doc}

// Method entries of the shared methods, documented for the type named by `TYPE` (e.g. "Circle") and
// with `VECTOR` the documented type of translation and center.
#define LUMORA_STRUCTURE_COPY_METHODS(TYPE)                                                                   \
    {"copy", structure_copy, METH_NOARGS,                                                                    \
     "copy(self)\n--\n\nCreate a copy of this structure.\n\nReturns:\n    " TYPE ": New copy."},           \
    {"__copy__", structure_copy, METH_NOARGS, nullptr},                                                      \
    LUMORA_KEYWORD_METHOD("__deepcopy__", structure_deepcopy, nullptr)

// Python splits a docstring that starts with the method's name and a parenthesised signature
// ending in `--` and a blank line: the first part becomes the text signature, the rest the visible
// help. Keep that prefix intact when editing these texts.
#define LUMORA_STRUCTURE_MEASURE_METHODS(TYPE)                                                                \
    {"area", structure_area, METH_NOARGS, "area(self)\n--\n\nStructure area.\n\nReturns:\n    float: Area."}, \
    {"perimeter", structure_perimeter, METH_NOARGS,                                                          \
     "perimeter(self)\n--\n\nStructure perimeter.\n\nReturns:\n    float: Perimeter."},                      \
    {"bounds", structure_bounds, METH_NOARGS,                                                                \
     "bounds(self)\n--\n\nCalculate the structure bounds\n\nReturns:\n    tuple[ndarray, ndarray]: "        \
     "The lower-left and upper-right corners of the bounding box of the structure: "                        \
     "``((min_x, min_y), (max_x, max_y))``."},                                                               \
    {"to_polygon", structure_to_polygon, METH_NOARGS,                                                        \
     "to_polygon(self)\n--\n\nCreate a Polygon from this structure.\n\nReturns:\n    Polygon: New polygon."}

// TYPE and VECTOR must be string literals, because they are joined to the neighbouring literals at
// compile time. The composition documented for `transform` reads from the inside out: with scaling
// 2, x_reflection and translation (0, 5), the point (1, 1) goes to (2, 2), then (2, -2), then (2,
// 3). Changing that order changes the result.
#define LUMORA_STRUCTURE_TRANSFORM_METHODS(TYPE, VECTOR)                                                      \
    LUMORA_KEYWORD_METHOD(                                                                                    \
        "transform", structure_transform,                                                                     \
        "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"             \
        "Apply a transformation to this structure: ``translate(rotate(mirror(scale(self))))``.\n\n"          \
        "Args:\n    translation (" VECTOR "): Translation vector.\n"                                         \
        "    rotation (float): Rotation angle (in degrees).\n    scaling (float): Magnification factor.\n"     \
        "    x_reflection (bool): Mirror across the horizontal axis.\n\nReturns:\n    " TYPE ": This object."), \
    LUMORA_KEYWORD_METHOD("translate", structure_translate,                                                   \
                          "translate(self, translation)\n--\n\nTranslate this structure.\n\n"                 \
                          "Args:\n    translation (" VECTOR "): Translation vector.\n\n"                      \
                          "Returns:\n    " TYPE ": This object."),                                            \
    LUMORA_KEYWORD_METHOD("rotate", structure_rotate,                                                         \
                          "rotate(self, rotation,  center=(0, 0))\n--\n\nRotate this structure.\n\n"         \
                          "Args:\n    rotation (float): Rotation angle (in degrees).\n"                       \
                          "    center (" VECTOR "): Center of rotation.\n\nReturns:\n    " TYPE                \
                          ": This object."),                                                                   \
    LUMORA_KEYWORD_METHOD("scale", structure_scale,                                                           \
                          "scale(self, scaling, center=(0, 0))\n--\n\nScale this structure.\n\n"             \
                          "Args:\n    scaling (float): Magnification factor.\n"                               \
                          "    center (" VECTOR "): Center of scaling.\n\nReturns:\n    " TYPE                 \
                          ": This object."),                                                                   \
    LUMORA_KEYWORD_METHOD("mirror", structure_mirror,                                                         \
                          "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\n"                   \
                          "Mirror this structure.\n\n"                                                        \
                          "Args:\n    axis_endpoint (Sequence[float] | complex): Mirror axis endpoint.\n"     \
                          "    axis_origin (Sequence[float] | complex): Mirror axis origin.\n\n"              \
                          "Returns:\n    " TYPE ": This object.")

// Jupyter and IPython look up `_repr_svg_` by this exact name to draw an object in a notebook, so
// the method cannot be renamed freely.
#define LUMORA_STRUCTURE_SVG_METHOD                                                                            \
    {"_repr_svg_", structure_repr_svg, METH_NOARGS,                                                          \
     "_repr_svg_(self)\n--\n\nReturn an SVG representation of this structure.\n\nReturns:\n    str: SVG "    \
     "representation."}

// The closure carries a small integer in a pointer and is never dereferenced. Its lowest bit is
// the axis (0 for x, 1 for y) and the next bit selects the upper bound, so 2 means x_max and 3
// means y_max. The numbers must stay in step with the getter and setter.
#define LUMORA_STRUCTURE_BOUND_GETSET                                                                          \
    {"x_min", structure_get_bound, structure_set_bound, "float: Lower bound in the x axis.",                 \
     reinterpret_cast<void*>(0)},                                                                             \
    {"y_min", structure_get_bound, structure_set_bound, "float: Lower bound in the y axis.",                 \
     reinterpret_cast<void*>(1)},                                                                             \
    {"x_max", structure_get_bound, structure_set_bound, "float: Upper bound in the x axis.",                 \
     reinterpret_cast<void*>(2)},                                                                             \
    {"y_max", structure_get_bound, structure_set_bound, "float: Upper bound in the y axis.",                 \
     reinterpret_cast<void*>(3)}

// Here the closure is the axis alone, 0 for x and 1 for y, so it cannot be exchanged with the
// closure of the bound attributes.
#define LUMORA_STRUCTURE_MID_GETSET                                                                            \
    {"x_mid", structure_get_mid, structure_set_mid, "float: Center of the bounding box in the x axis.",      \
     reinterpret_cast<void*>(0)},                                                                             \
    {"y_mid", structure_get_mid, structure_set_mid, "float: Center of the bounding box in the y axis.",      \
     reinterpret_cast<void*>(1)}
