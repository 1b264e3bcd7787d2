/*
 * Connects Python calls on planar shapes to the core structure held by the wrapper, and turns core
 * results back into Python objects. Functions that take self fetch the structure with
 * structure_of; the editing ones pass it to a variant taking Structure&, so a structure held
 * elsewhere gets the same argument handling. Edits happen in place, inside a callback that
 * receives the parsed arguments. Core failures are recorded in the caller's ErrorHandler, which
 * must be checked as well as the return value. Setting a bound or centre reads the bounding box,
 * computes the distance to the target and translates the whole structure by it.
 */
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/geometry/structure.h"
#include "bindings/geometry/transform_arguments.h"

#include <cmath>

#include "geometry/exact.h"
#include "geometry/polygon.h"

namespace lumo::py {

std::shared_ptr<Structure> structure_from_python(PyObject* object) { return family_object<Structure>(object); }

PyObject* structure_to_python(std::shared_ptr<Structure> structure) {
    // A null structure takes the same path as an unregistered type_id: both leave type null and
    // end in the RuntimeError below, so structure is not dereferenced when empty.
    PyTypeObject* type = structure ? registered_python_type(structure->type_id) : nullptr;
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
        return nullptr;
    }
    return wrap_object(std::move(structure), type);
}

PyObject* structures_to_list(const std::vector<std::shared_ptr<Structure>>& structures) {
    return list_of(structures,
                   [](const std::shared_ptr<Structure>& structure) { return structure_to_python(structure); });
}

PyObject* polygons_to_list(const std::vector<Polygon>& polygons) {
    // Each polygon is copied into its own shared_ptr, so the Python objects stay valid after the
    // vector is gone, and editing one does not change the vector's element.
    return list_of(polygons,
                   [](const Polygon& polygon) { return structure_to_python(std::make_shared<Polygon>(polygon)); });
}

PyObject* structure_copy(PyObject* self) { return structure_to_python(structure_of(self).clone(geometry_context())); }

// The memo argument is ignored and the copy is made by clone, exactly as for a shallow copy.
PyObject* structure_deepcopy(PyObject* self, PyObject*, PyObject*) { return structure_copy(self); }

PyObject* structure_area(PyObject* self, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    const double area = int128_to_double(structure_of(self).area(context, error)) / 1e10;
    return PyFloat_FromDouble(area);
}

PyObject* structure_perimeter(PyObject* self, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    return PyFloat_FromDouble(from_database(structure_of(self).perimeter(context, error)));
}

PyObject* box_to_python(const DoubleBox& box) {
    PyRef low(vector2_to_array(box.min));
    if (!low) return nullptr;
    PyRef high(vector2_to_array(box.max));
    if (!high) return nullptr;
    // PyTuple_Pack takes its own references to both arrays, so low and high still release theirs
    // on return.
    return PyTuple_Pack(2, low.get(), high.get());
}

PyObject* structure_bounds(PyObject* self, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    const DoubleBox box = to_user_box(structure_of(self).bounds(context, error));
    // The box has no meaning after a failed call, so the error is checked before any Python object
    // is built.
    if (!error.ok()) return nullptr;
    return box_to_python(box);
}

PyObject* structure_to_polygon(PyObject* self, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    auto polygon = std::make_shared<Polygon>(structure_of(self).to_polygon(context, error));
    if (!error.ok()) return nullptr;
    return structure_to_python(std::move(polygon));
}

bool structure_transform(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return transform_structure(structure_of(self), args, kwargs, error);
}

bool transform_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    return with_transform_arguments(args, kwargs, [&](const IntPoint& translation, double rotation, double scaling,
                                                      bool x_reflection) {
        // The callback returns nothing, so a failure of the transformation itself reaches the
        // caller through error.
        structure.transform(translation, rotation, scaling, x_reflection, context, error);
    });
}

bool structure_translate(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return translate_structure(structure_of(self), args, kwargs, error);
}

bool translate_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    return with_translation(args, kwargs,
                            [&](const IntPoint& translation) { structure.translate(translation, context, error); });
}

bool rotate_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // In the format, the part before the bar is required and the part after it optional: rotation
    // must be given, center may be omitted. The name after the colon appears in Python's argument
    // errors.
    return with_number_and_center(args, kwargs, "O&|O&:rotate", {"rotation", 0.0},
                                  [&](double rotation, const IntPoint& center) {
                                      structure.rotate(rotation, center, geometry_context(), error);
                                  });
}

bool scale_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return with_number_and_center(args, kwargs, "O&|O&:scale", {"scaling", 1.0},
                                  [&](double scaling, const IntPoint& center) {
                                      structure.scale(scaling, center, geometry_context(), error);
                                  });
}

bool structure_rotate(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return rotate_structure(structure_of(self), args, kwargs, error);
}

bool structure_scale(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return scale_structure(structure_of(self), args, kwargs, error);
}

bool structure_mirror(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return mirror_structure(structure_of(self), args, kwargs, error);
}

bool mirror_structure(Structure& structure, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    // The endpoint comes before the origin, matching the Python order axis_endpoint, axis_origin;
    // swapping them here would swap the defaults' meaning too.
    return with_mirror_axis(args, kwargs, false, [&](const IntPoint& end, const IntPoint& origin) {
        structure.mirror(end, origin, context, error);
    });
}

PyObject* structure_repr_svg(PyObject* self, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    const std::string svg = structure_of(self).to_svg("", false, context, error);
    if (!error.ok()) return nullptr;
    return utf8_to_python(svg);
}

PyObject* structure_richcompare(PyObject* self, PyObject* other, int op) {
    // Types must match exactly, so a Circle compared with a Polygon gives NotImplemented, as do
    // ordering operators. Python then falls back to its own handling, which for == and != is
    // identity.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    const bool equal = structure_of(self) == structure_of(other);
    // One comparison serves both operators: for != on unequal structures, op == Py_EQ is false and
    // equal is false, so the result is True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

namespace {

// Moves the structure along one axis by an exact 128-bit distance. A distance beyond the 64-bit range is
// taken in two steps, so a structure can cross the whole coordinate range; the steps are tried on a copy
// first, so that a move ending beyond the range changes nothing.
void move_along(Structure& structure, int axis, Int128 distance, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    auto step = [&](Structure& s, Int128 d, ErrorHandler& e) {
        const auto delta = static_cast<int64_t>(d);
        s.translate(axis == 0 ? IntPoint{delta, 0} : IntPoint{0, delta}, context, e);
        return e.ok();
    };
    bool overflow = false;
    // Only the overflow flag is used here; the clamped value is dropped because the full distance
    // is still needed for splitting.
    clamp_to_int64(distance, overflow);
    if (!overflow) {
        if (distance != 0) step(structure, distance, error);
        return;
    }
    // Division truncates toward zero and the second step takes the rest, so odd distances lose
    // nothing. Moving a bound from 6e18 to -6e18 gives -1.2e19, taken as two steps of -6e18.
    const Int128 half = distance / 2;
    const std::shared_ptr<Structure> trial = structure.clone(context);
    ErrorHandler trial_error;
    // The second step starts from where the first left the copy, and is skipped if the first
    // failed. Errors go to trial_error so that the message can be passed on while structure is
    // still untouched.
    if (!step(*trial, half, trial_error) || !step(*trial, distance - half, trial_error)) {
        error.set_error(trial_error.message);
        return;
    }
    if (step(structure, half, error)) step(structure, distance - half, error);
}

}  // namespace

int64_t structure_bound(const Structure& structure, int which, ErrorHandler& error) {
    const IntBox box = structure.bounds(geometry_context(), error);
    // A failure also returns 0, which is a possible bound too, so callers must look at error to
    // tell them apart.
    return error.ok() ? int64_t(box_side(box, BoxSide(which))) : 0;
}

bool move_structure_bound(Structure& structure, int which, int64_t target, ErrorHandler& error) {
    const IntBox box = structure.bounds(geometry_context(), error);
    if (!error.ok()) return false;
    // The remainder picks the axis: 0 and 2 are x, 1 and 3 are y. Widening target before
    // subtracting matters, since 9e18 minus -9e18 does not fit in 64 bits. A failed move is
    // reported through error alone; the return value is still true.
    move_along(structure, which % 2, Int128(target) - box_side(box, BoxSide(which)), error);
    return true;
}

double structure_mid(const Structure& structure, int axis, ErrorHandler& error) {
    const IntBox box = structure.bounds(geometry_context(), error);
    if (!error.ok()) return 0.0;
    // The sides are converted to double before adding, which avoids 64-bit overflow and keeps
    // halves: sides 1 and 4 give 2.5.
    return (axis == 1 ? double(box.min.y) + double(box.max.y) : double(box.min.x) + double(box.max.x)) * 0.5;
}

bool move_structure_mid(Structure& structure, int axis, int64_t target, ErrorHandler& error) {
    const IntBox box = structure.bounds(geometry_context(), error);
    if (!error.ok()) return false;
    // The centre is taken from box_side instead of structure_mid, whose double cannot represent
    // every integer beyond 2^53.
    move_along(structure, axis, Int128(target) - box_side(box, axis == 1 ? BoxSide::mid_y : BoxSide::mid_x), error);
    return true;
}

}  // namespace lumo::py
