/*
 * Implements the methods and attributes that the Python structure types share, on top of
 * lumo::Structure. A call finds the C++ object behind `self`, converts lengths from user units to
 * integer database units (100000 to one), runs the operation with an ErrorHandler and turns a
 * collected error into a Python exception. Queries convert the result back to user units, while
 * the changing methods alter the structure in place and return `self`. The table of Python types
 * links the two sides, and must be filled before structures can be wrapped or recognized.
 */
#include "structures.h"

#include <cmath>

#include <boost/multiprecision/cpp_int.hpp>

#include "conversions.h"
#include "geometry/polygon.h"

// Indexed by the structure's kind, so the order of the types must follow the kind values. A slot
// is null until its type is entered, and both lookups below allow for that.
PyTypeObject* structure_types[4] = {nullptr, nullptr, nullptr, nullptr};

namespace {

// Returns a borrowed pointer. The local shared pointer ends here, but the Python object keeps its
// own, so the result is valid while `self` is alive. Null comes with the exception set, and
// callers just return.
lumo::Structure* self_structure(PyObject* self) {
    auto structure = structure_from_python(self);
    if (!structure) PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
    return structure.get();
}

PyObject* return_self(PyObject* self, const lumo::ErrorHandler& error) {
    // The error is raised before `self` gets its new reference, so a failure leaks nothing.
    // Returning `self` is what lets calls be chained in Python.
    if (raise_error_handler(error)) return nullptr;
    Py_INCREF(self);
    return self;
}

// A vector argument in database units; `out` is kept when absent (or None when allowed).
bool parse_length_vector(PyObject* object, const char* name, bool none_allowed, lumo::IntPoint& out) {
    // An absent argument succeeds without touching `out`, so the caller's initial value serves as
    // the default. None is treated the same way only when allowed; otherwise it goes to the vector
    // parser like any other object.
    if (!object || (object == Py_None && none_allowed)) return true;
    const lumo::DoublePoint point = parse_vector2(object, name, true);
    // The parser returns a point in any case, so a failure shows only as a pending exception.
    if (PyErr_Occurred()) return false;
    return point_to_database(point, name, out);
}

// Exact conversion of a 128-bit area to the nearest double.
double int128_to_double(lumo::Int128 value) {
    const bool negative = value < 0;
    // The sign is removed in unsigned arithmetic, because negating the lowest 128-bit value as a
    // signed number would overflow.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
    // The two 64-bit halves are joined exactly, so rounding happens once, in the final conversion.
    // For 2^64 + 5 the high half is 1 and the low half 5; the shift and addition restore the full
    // number.
    boost::multiprecision::cpp_int big = static_cast<uint64_t>(magnitude >> 64);
    big <<= 64;
    big += static_cast<uint64_t>(magnitude);
    const double result = big.convert_to<double>();
    return negative ? -result : result;
}

}  // namespace

std::shared_ptr<lumo::Structure> structure_from_python(PyObject* object) {
    if (!object) return nullptr;
    // Subclasses defined in Python are accepted as well. No exception is set when nothing matches,
    // so callers raise one that suits their own argument.
    for (PyTypeObject* type : structure_types)
        if (type && PyObject_TypeCheck(object, type)) return reinterpret_cast<StructureObject*>(object)->object;
    return nullptr;
}

PyObject* structure_to_python(std::shared_ptr<lumo::Structure> structure) {
    // The kind is checked against the last valid index before it is used to read the table.
    if (!structure || structure->kind > lumo::PathKind || !structure_types[structure->kind]) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
        return nullptr;
    }
    // Read before the call below, where `structure` is moved from: the order in which arguments
    // are evaluated is not fixed.
    PyTypeObject* type = structure_types[structure->kind];
    return wrap_object<StructureObject>(std::move(structure), type);
}

PyObject* polygon_to_python(std::shared_ptr<lumo::Polygon> polygon) { return structure_to_python(std::move(polygon)); }

PyObject* structures_to_list(const std::vector<std::shared_ptr<lumo::Structure>>& structures) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(structures.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < structures.size(); i++) {
        // The Python object shares ownership of the structure, so a change made through it is seen
        // by the other owners.
        PyObject* item = structure_to_python(structures[i]);
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to the item. After an early return the
        // remaining slots are null, which the list's cleanup accepts.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* polygons_to_list(const std::vector<lumo::Polygon>& polygons) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(polygons.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < polygons.size(); i++) {
        // Each polygon is copied, so the Python objects are independent of the vector passed in.
        PyObject* item = polygon_to_python(std::make_shared<lumo::Polygon>(polygons[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Adds one polygon to those already in the vector. There is no return value: callers learn of a
// failure from the pending exception, and the vector is then unchanged.
void parse_polygons(PyObject* object, const char* name, std::vector<std::shared_ptr<lumo::Polygon>>& polygons) {
    auto structure = structure_from_python(object);
    if (!structure) {
        PyErr_Format(PyExc_TypeError,
                     "'%s' must be an instance of Polygon, Path, Reference, Component, or an iterable of those.", name);
        return;
    }
    lumo::ErrorHandler error;
    auto polygon = std::make_shared<lumo::Polygon>(structure->to_polygon(error));
    if (!raise_error_handler(error)) polygons.push_back(std::move(polygon));
}

PyObject* structure_copy(PyObject* self, PyObject*) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    // The clone gets a wrapper of its own, so changes to the copy do not reach the original.
    return structure_to_python(structure->clone());
}

// The memo argument is ignored; a deep copy is the same clone as a shallow one.
PyObject* structure_deepcopy(PyObject* self, PyObject*, PyObject*) { return structure_copy(self, nullptr); }

PyObject* structure_area(PyObject* self, PyObject*) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::ErrorHandler error;
    // An area scales with the square of the length unit, 100000 * 100000 = 1e10. A square of side
    // 100000 units has an area of 1e10, returned as 1.0.
    const double area = int128_to_double(structure->area(error)) / 1e10;
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(area);
}

PyObject* structure_perimeter(PyObject* self, PyObject*) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::ErrorHandler error;
    const double perimeter = double(structure->perimeter(error)) / 100000.0;
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(perimeter);
}

PyObject* structure_bounds(PyObject* self, PyObject*) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::ErrorHandler error;
    // The box is converted before the error check, but it is not used when the check raises.
    const lumo::DoubleBox box = to_user_box(structure->bounds(error));
    if (raise_error_handler(error)) return nullptr;
    PyRef low(vector2_to_array(box.min));
    if (!low) return nullptr;
    PyRef high(vector2_to_array(box.max));
    if (!high) return nullptr;
    return PyTuple_Pack(2, low.get(), high.get());
}

PyObject* structure_to_polygon(PyObject* self, PyObject*) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::ErrorHandler error;
    auto polygon = std::make_shared<lumo::Polygon>(structure->to_polygon(error));
    if (raise_error_handler(error)) return nullptr;
    return polygon_to_python(std::move(polygon));
}

PyObject* structure_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
    PyObject* translation_object = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oddp:transform", const_cast<char**>(keywords),
                                     &translation_object, &rotation, &scaling, &x_reflection))
        return nullptr;
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::IntPoint translation{0, 0};
    // All arguments are checked before the structure is touched, so a bad one leaves it as it was.
    // Omitting the translation or passing None keeps (0, 0).
    if (!parse_length_vector(translation_object, "translation", true, translation)) return nullptr;
    // Infinity and NaN are valid Python floats and pass the argument parser, so they have to be
    // stopped here.
    if (!check_finite(rotation, "rotation") || !check_finite(scaling, "scaling")) return nullptr;
    lumo::ErrorHandler error;
    structure->transform(translation, rotation, scaling, x_reflection != 0, error);
    return return_self(self, error);
}

PyObject* structure_translate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", nullptr};
    PyObject* translation_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:translate", const_cast<char**>(keywords), &translation_object))
        return nullptr;
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::IntPoint translation{0, 0};
    // Unlike in transform, None does not stand for a zero vector here.
    if (!parse_length_vector(translation_object, "translation", false, translation)) return nullptr;
    lumo::ErrorHandler error;
    structure->translate(translation, error);
    return return_self(self, error);
}

namespace {

// rotate(rotation, center) and scale(scaling, center): a finite number and an optional centre.
PyObject* about_center(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* number_name,
                       double number, void (lumo::Structure::*operation)(double, const lumo::IntPoint&,
                                                                         lumo::ErrorHandler&)) {
    // Built anew on each call, not static as elsewhere, because the first keyword differs between
    // rotate and scale. The same name appears in the message for a number that is not finite.
    const char* keywords[] = {number_name, "center", nullptr};
    PyObject* center_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &number, &center_object))
        return nullptr;
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    // The default centre is the origin, not the middle of the structure.
    lumo::IntPoint center{0, 0};
    if (!parse_length_vector(center_object, "center", true, center)) return nullptr;
    if (!check_finite(number, number_name)) return nullptr;
    lumo::ErrorHandler error;
    (structure->*operation)(number, center, error);
    return return_self(self, error);
}

}  // namespace

PyObject* structure_rotate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return about_center(self, args, kwargs, "d|O:rotate", "rotation", 0.0, &lumo::Structure::rotate);
}

PyObject* structure_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
    return about_center(self, args, kwargs, "d|O:scale", "scaling", 1.0, &lumo::Structure::scale);
}

PyObject* structure_mirror(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
    PyObject* end_object = nullptr;
    PyObject* origin_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:mirror", const_cast<char**>(keywords), &end_object,
                                     &origin_object))
        return nullptr;
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    // Without arguments the axis runs through the origin along x, so the mirroring flips the sign
    // of y. Either point can be given alone, and the other keeps its default.
    lumo::IntPoint end{lumo::DATABASE_UNIT, 0}, origin{0, 0};
    if (!parse_length_vector(end_object, "axis_endpoint", false, end)) return nullptr;
    if (!parse_length_vector(origin_object, "axis_origin", false, origin)) return nullptr;
    lumo::ErrorHandler error;
    structure->mirror(end, origin, error);
    return return_self(self, error);
}

PyObject* structure_repr_svg(PyObject* self, PyObject*) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::ErrorHandler error;
    const std::string svg = structure->to_svg("", false, error);
    if (raise_error_handler(error)) return nullptr;
    return PyUnicode_FromStringAndSize(svg.data(), static_cast<Py_ssize_t>(svg.size()));
}

namespace {

// Indexed by the same number as bound_component, so the two orders must agree. Even numbers are x
// bounds and odd ones y bounds, which structure_set_bound relies on.
const char* const BOUND_NAMES[4] = {"x_min", "y_min", "x_max", "y_max"};
const char* const MID_NAMES[2] = {"x_mid", "y_mid"};

int64_t bound_component(const lumo::IntBox& box, std::intptr_t which) {
    switch (which) {
        case 0: return box.min.x;
        case 1: return box.min.y;
        case 2: return box.max.x;
        default: return box.max.y;
    }
}

}  // namespace

bool attribute_length(PyObject* value, const char* name, int64_t& out) {
    // Python calls a setter with a null value for `del obj.attribute`, so this case has to be
    // caught before the value is examined.
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "Attribute '%s' cannot be deleted.", name);
        return false;
    }
    // Tested first so that the message names the attribute; the float conversion alone would give
    // a general one.
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a number.", name);
        return false;
    }
    const double x = PyFloat_AsDouble(value);
    // -1.0 is also a legitimate length, so only a pending exception marks it as a failure.
    if (x == -1.0 && PyErr_Occurred()) return false;
    return length_to_database(x, name, out);
}


PyObject* structure_get_bound(PyObject* self, void* closure) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::ErrorHandler error;
    const lumo::IntBox box = structure->bounds(error);
    if (raise_error_handler(error)) return nullptr;
    // The closure is not a real pointer but carries the bound's number, 0 to 3, which lets one
    // getter serve four attributes.
    return PyFloat_FromDouble(double(bound_component(box, reinterpret_cast<std::intptr_t>(closure))) / 100000.0);
}

int structure_set_bound(PyObject* self, PyObject* value, void* closure) {
    const auto which = reinterpret_cast<std::intptr_t>(closure);
    int64_t target = 0;
    if (!attribute_length(value, BOUND_NAMES[which], target)) return -1;
    lumo::Structure* structure = self_structure(self);
    if (!structure) return -1;
    lumo::ErrorHandler error;
    const lumo::IntBox box = structure->bounds(error);
    if (raise_error_handler(error)) return -1;
    // Setting a bound moves the whole structure and keeps its size. With x from 200000 to 500000,
    // x_max = 6.0 gives the target 600000 and a delta of 100000, so x_min becomes 300000.
    const int64_t delta = target - bound_component(box, which);
    // An even number shifts along x and an odd one along y; the other coordinate stays put.
    const lumo::IntPoint offset = which % 2 == 0 ? lumo::IntPoint{delta, 0} : lumo::IntPoint{0, delta};
    structure->translate(offset, error);
    return raise_error_handler(error) ? -1 : 0;
}

PyObject* structure_get_mid(PyObject* self, void* closure) {
    lumo::Structure* structure = self_structure(self);
    if (!structure) return nullptr;
    lumo::ErrorHandler error;
    const lumo::IntBox box = structure->bounds(error);
    if (raise_error_handler(error)) return nullptr;
    const bool y = reinterpret_cast<std::intptr_t>(closure) == 1;
    // Added as doubles, because the sum of two 64-bit coordinates can overflow. Half units
    // survive: bounds of 0 and 5 give 2.5 units.
    const double sum = y ? double(box.min.y) + double(box.max.y) : double(box.min.x) + double(box.max.x);
    return PyFloat_FromDouble(sum * 0.5 / 100000.0);
}

int structure_set_mid(PyObject* self, PyObject* value, void* closure) {
    const bool y = reinterpret_cast<std::intptr_t>(closure) == 1;
    int64_t target = 0;
    if (!attribute_length(value, MID_NAMES[y ? 1 : 0], target)) return -1;
    lumo::Structure* structure = self_structure(self);
    if (!structure) return -1;
    lumo::ErrorHandler error;
    const lumo::IntBox box = structure->bounds(error);
    if (raise_error_handler(error)) return -1;
    // The sum is taken in 128 bits to avoid overflow. Integer division drops a half unit toward
    // zero: bounds 0 and 5 give 2, and -5 and 0 give -2. The structure thus always moves by whole
    // database units.
    const __int128 mid = y ? (static_cast<__int128>(box.min.y) + box.max.y) / 2
                           : (static_cast<__int128>(box.min.x) + box.max.x) / 2;
    const int64_t delta = static_cast<int64_t>(target - mid);
    structure->translate(y ? lumo::IntPoint{0, delta} : lumo::IntPoint{delta, 0}, error);
    return raise_error_handler(error) ? -1 : 0;
}
