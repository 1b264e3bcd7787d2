#pragma once

// Planar structure types (Rectangle, Circle, Polygon, Path): the methods and attributes they share.
// Their wrappers hold a lumo::Structure of the registered kind.

#include <memory>
#include <vector>

#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "geometry/structure.h"

namespace lumo::py {

template <class T = Structure>
T& structure_of(PyObject* self) {
    return core_of<T>(self);
}

// The core structure of a Rectangle, Circle, Polygon or Path object; empty (no error) for others.
std::shared_ptr<Structure> structure_from_python(PyObject* object);
// The object of a structure (cached wrapper or a new one); RuntimeError for an unknown kind.
PyObject* structure_to_python(std::shared_ptr<Structure> structure);
// A new list of the structures' objects, in order.
PyObject* structures_to_list(const std::vector<std::shared_ptr<Structure>>& structures);
// A new list of new Polygon objects, one per polygon.
PyObject* polygons_to_list(const std::vector<Polygon>& polygons);

// Shared methods.
PyObject* structure_copy(PyObject* self);
PyObject* structure_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_area(PyObject* self, ErrorHandler& error);
PyObject* structure_perimeter(PyObject* self, ErrorHandler& error);
PyObject* structure_bounds(PyObject* self, ErrorHandler& error);
PyObject* structure_to_polygon(PyObject* self, ErrorHandler& error);
bool structure_transform(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool structure_translate(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool structure_rotate(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool structure_scale(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool structure_mirror(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* structure_repr_svg(PyObject* self, ErrorHandler& error);

// The bounds (x_min, y_min, x_max, y_max = 0..3) of a structure in database units, and their centre (x_mid,
// y_mid = 0..1) in database units, halves kept. Moving one moves the structure.
int64_t structure_bound(const Structure& structure, int which, ErrorHandler& error);
double structure_mid(const Structure& structure, int axis, ErrorHandler& error);
bool move_structure_bound(Structure& structure, int which, int64_t target, ErrorHandler& error);
bool move_structure_mid(Structure& structure, int axis, int64_t target, ErrorHandler& error);

// The structure of a structure wrapper.
inline Structure* own_structure(Structure& structure) { return &structure; }

// Accesses (see LUMORA_ACCESS) of one placement measure `Which` of the structure `Reach` gives for the object
// (null with a Python error when there is none): read by `Read`, moved to a target by `Move`.
template <auto Read, auto Move, int Which, auto Reach>
struct PlacementMeasure {
    using Value = int64_t;
    static constexpr bool may_fail = true;
    template <class T>
    static auto get(const T& object, ErrorHandler& error) {
        const Structure* structure = Reach(const_cast<T&>(object));
        return structure ? Read(*structure, Which, error) : decltype(Read(*structure, Which, error))(0);
    }
    template <class T>
    static bool set(T& object, int64_t target, const char*, ErrorHandler& error) {
        Structure* structure = Reach(object);
        return structure && Move(*structure, Which, target, error);
    }
};

// The bound and centre attributes.
template <int Which, auto Reach = own_structure>
using Bound = PlacementMeasure<structure_bound, move_structure_bound, Which, Reach>;
template <int Axis, auto Reach = own_structure>
using Mid = PlacementMeasure<structure_mid, move_structure_mid, Axis, Reach>;

// The shared operations on a given structure (the wrappers' own, or one held by another object such as a
// terminal), with the arguments and messages of the methods above.
bool transform_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool translate_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool rotate_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool scale_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool mirror_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error);

// The tuple (minimum, maximum) of two new 2-element float64 arrays.
PyObject* box_to_python(const DoubleBox& box);

// Equality of two objects of the same structure type (NotImplemented for other types).
PyObject* structure_richcompare(PyObject* self, PyObject* other, int op);

}  // namespace lumo::py

// Method entries of the shared methods, documented for the type named by `TYPE` (e.g. "Circle") and
// with `VECTOR` the documented type of translation and center.
#define LUMORA_STRUCTURE_COPY_METHODS(TYPE)                                                                     \
    LUMORA_METHOD("copy", ::lumo::py::structure_copy,                                                          \
                  "copy(self)\n--\n\nCreate a copy of this structure.\n\nReturns:\n    " TYPE ": New copy."),   \
        LUMORA_METHOD("__copy__", ::lumo::py::structure_copy, nullptr),                                         \
        LUMORA_METHOD("__deepcopy__", ::lumo::py::structure_deepcopy, nullptr)

#define LUMORA_STRUCTURE_MEASURE_METHODS(TYPE)                                                                  \
    LUMORA_METHOD("area", ::lumo::py::structure_area,                                                           \
                  "area(self)\n--\n\nStructure area.\n\nReturns:\n    float: Area."),                           \
        LUMORA_METHOD("perimeter", ::lumo::py::structure_perimeter,                                             \
                      "perimeter(self)\n--\n\nStructure perimeter.\n\nReturns:\n    float: Perimeter."),        \
        LUMORA_METHOD("bounds", ::lumo::py::structure_bounds,                                                   \
                      "bounds(self)\n--\n\nCalculate the structure bounds\n\nReturns:\n    tuple[ndarray, "     \
                      "ndarray]: The lower-left and upper-right corners of the bounding box of the structure: " \
                      "``((min_x, min_y), (max_x, max_y))``."),                                                 \
        LUMORA_METHOD("to_polygon", ::lumo::py::structure_to_polygon,                                           \
                      "to_polygon(self)\n--\n\nCreate a Polygon from this structure.\n\nReturns:\n    Polygon: "  \
                      "New polygon.")

#define LUMORA_STRUCTURE_TRANSFORM_METHODS(TYPE, VECTOR)                                                         \
    LUMORA_METHOD(                                                                                               \
        "transform", ::lumo::py::structure_transform,                                                            \
        "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"                \
        "Apply a transformation to this structure: ``translate(rotate(mirror(scale(self))))``.\n\n"             \
        "Args:\n    translation (" VECTOR "): Translation vector.\n"                                            \
        "    rotation (float): Rotation angle (in degrees).\n    scaling (float): Magnification factor.\n"        \
        "    x_reflection (bool): Mirror across the horizontal axis.\n\nReturns:\n    " TYPE ": This object."),    \
        LUMORA_METHOD("translate", ::lumo::py::structure_translate,                                              \
                      "translate(self, translation)\n--\n\nTranslate this structure.\n\n"                        \
                      "Args:\n    translation (" VECTOR "): Translation vector.\n\n"                             \
                      "Returns:\n    " TYPE ": This object."),                                                   \
        LUMORA_METHOD("rotate", ::lumo::py::structure_rotate,                                                    \
                      "rotate(self, rotation,  center=(0, 0))\n--\n\nRotate this structure.\n\n"                \
                      "Args:\n    rotation (float): Rotation angle (in degrees).\n"                              \
                      "    center (" VECTOR "): Center of rotation.\n\nReturns:\n    " TYPE ": This object."),    \
        LUMORA_METHOD("scale", ::lumo::py::structure_scale,                                                      \
                      "scale(self, scaling, center=(0, 0))\n--\n\nScale this structure.\n\n"                    \
                      "Args:\n    scaling (float): Magnification factor.\n"                                      \
                      "    center (" VECTOR "): Center of scaling.\n\nReturns:\n    " TYPE ": This object."),     \
        LUMORA_METHOD("mirror", ::lumo::py::structure_mirror,                                                    \
                      "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\n"                          \
                      "Mirror this structure.\n\n"                                                               \
                      "Args:\n    axis_endpoint (Sequence[float] | complex): Mirror axis endpoint.\n"            \
                      "    axis_origin (Sequence[float] | complex): Mirror axis origin.\n\n"                     \
                      "Returns:\n    " TYPE ": This object.")

#define LUMORA_STRUCTURE_SVG_METHOD                                                                              \
    LUMORA_METHOD("_repr_svg_", ::lumo::py::structure_repr_svg,                                                  \
                  "_repr_svg_(self)\n--\n\nReturn an SVG representation of this structure.\n\nReturns:\n    str: " \
                  "SVG representation.")

#define LUMORA_STRUCTURE_BOUND_ATTRIBUTES                                                                        \
    LUMORA_ACCESS("x_min", ::lumo::Structure, ::lumo::py::Bound<0>, ::lumo::py::NumberLength,                    \
                  "float: Lower bound in the x axis."),                                                          \
        LUMORA_ACCESS("y_min", ::lumo::Structure, ::lumo::py::Bound<1>, ::lumo::py::NumberLength,                \
                      "float: Lower bound in the y axis."),                                                      \
        LUMORA_ACCESS("x_max", ::lumo::Structure, ::lumo::py::Bound<2>, ::lumo::py::NumberLength,                \
                      "float: Upper bound in the x axis."),                                                      \
        LUMORA_ACCESS("y_max", ::lumo::Structure, ::lumo::py::Bound<3>, ::lumo::py::NumberLength,                \
                      "float: Upper bound in the y axis.")

#define LUMORA_STRUCTURE_MID_ATTRIBUTES                                                                          \
    LUMORA_ACCESS("x_mid", ::lumo::Structure, ::lumo::py::Mid<0>, ::lumo::py::NumberLength,                      \
                  "float: Center of the bounding box in the x axis."),                                           \
        LUMORA_ACCESS("y_mid", ::lumo::Structure, ::lumo::py::Mid<1>, ::lumo::py::NumberLength,                  \
                      "float: Center of the bounding box in the y axis.")
