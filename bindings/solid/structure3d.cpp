/*
 * Implements what the solid types share in Python: operators, copying, the medium attribute,
 * operand parsing and conversion to Orvix objects. Python objects are turned into core solids on
 * entry, the core does the work, and results are wrapped again by structure3d_to_python. Geometry
 * conversion is recursive: a solid is dispatched by kind, a constructive solid converts its
 * operand sets, and each set converts its members by the same dispatch. Failures are reported as
 * null or false with a Python error, or through the ErrorHandler that the caller supplied.
 */
#include "bindings/solid/structure3d.h"

#include "base/deep_copy.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/technology/orvix.h"
#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"

namespace lumo::py {

namespace {

// Raised when an object or core solid is not of a kind handled here, in copying, wrapping and
// geometry conversion.
const char* const UNRECOGNIZED = "Unrecognized 3D structure type.";
const char* const NOT_SOLIDS = "Operation can only be performed between 3D structures.";

// The medium's model object (borrowed), or null with RuntimeError "Missing base model.".
PyObject* model_of(const std::shared_ptr<Medium>& medium) {
    // The cast of a null pointer is null, so a solid without a medium and one with another kind of
    // medium end in the same error. As the result is borrowed, callers add a reference before
    // returning it or let Py_BuildValue add one.
    const auto* model = dynamic_cast<const OrvixBaseModel*>(medium.get());
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    return model->model(false);
}

PyObject* call_keywords(PyObject* callable, PyObject* keywords) { return call_orvix_keywords(callable, keywords); }

// Common body of the copy methods: unwraps the solid, lets the core copy it and wraps the result
// in a Python object.
PyObject* copy_of(PyObject* self, bool deep, ErrorHandler& error) {
    auto solid = structure3d_from_python(self);
    if (!solid) {
        PyErr_SetString(PyExc_RuntimeError, UNRECOGNIZED);
        return nullptr;
    }
    // A new map for each call, so nothing recorded during one copy carries over to the next.
    DeepCopyMap map;
    auto copied = solid->copy(deep, map, geometry_context(), error);
    if (!copied) return nullptr;
    return structure3d_to_python(copied);
}

// A Python integer (bool included) equal to 0.
bool is_integer_zero(PyObject* object) { return PyLong_Check(object) && PyObject_Not(object) == 1; }

// Common body of the operators. Python calls a number slot with the solid on either side, as in `5
// - solid`, so both operands have to be checked. A foreign operand raises at once instead of
// returning NotImplemented, so the other operand's type gets no chance to handle the operation.
PyObject* operate(PyObject* left, PyObject* right, SolidOperation operation) {
    auto a = structure3d_from_python(left);
    auto b = structure3d_from_python(right);
    if (!a || !b) {
        PyErr_SetString(PyExc_RuntimeError, NOT_SOLIDS);
        return nullptr;
    }
    // Comparing the operands' media may fail in the sister package.
    ErrorHandler error;
    const SolidOperatorResult result = combine_solids(a, b, operation, error);
    // Errors are raised before the result is looked at, as a failed comparison makes it
    // meaningless.
    if (raise_errors(error)) return nullptr;
    switch (result.kind) {
        // When the result equals an operand, that same Python object is returned with a new
        // reference rather than a copy.
        case SolidOperatorResult::Kind::Left: return Py_NewRef(left);
        case SolidOperatorResult::Kind::Right: return Py_NewRef(right);
        case SolidOperatorResult::Kind::None: Py_RETURN_NONE;
        case SolidOperatorResult::Kind::Created: return structure3d_to_python(result.created);
    }
    Py_RETURN_NONE;
}

PyObject* solid_add(PyObject* left, PyObject* right) {
    // Python's sum over solids starts from 0.
    if (is_integer_zero(right)) return Py_NewRef(left);
    // This side serves sum([a, b]): the first step is 0 + a and gives a itself, the second is a +
    // b and gives the union. For a single solid, sum returns that very object.
    if (is_integer_zero(left)) return Py_NewRef(right);
    return operate(left, right, SolidOperation::Union);
}

// Unlike addition, these operators have no shortcut for 0, so `solid - 0` raises the error for
// operands that are not solids.
PyObject* solid_subtract(PyObject* left, PyObject* right) { return operate(left, right, SolidOperation::Difference); }
PyObject* solid_multiply(PyObject* left, PyObject* right) { return operate(left, right, SolidOperation::Intersection); }
PyObject* solid_xor(PyObject* left, PyObject* right) {
    return operate(left, right, SolidOperation::SymmetricDifference);
}

// One static table for the solid types, which keep a pointer to it, so it must live as long as
// they do. Slots not set here stay null, and Python answers such operators, for example `/`, with
// TypeError.
PyNumberMethods solid_number = [] {
    PyNumberMethods n{};
    n.nb_add = LUMORA_SLOT(solid_add);
    n.nb_subtract = LUMORA_SLOT(solid_subtract);
    n.nb_multiply = LUMORA_SLOT(solid_multiply);
    n.nb_xor = LUMORA_SLOT(solid_xor);
    return n;
}();

// Names the operation for the Orvix clip call. A union gives null because it is expressed as a
// geometry group instead.
const char* clip_operation_name(SolidOperation operation) {
    switch (operation) {
        case SolidOperation::Intersection: return "intersection";
        case SolidOperation::Difference: return "difference";
        case SolidOperation::SymmetricDifference: return "symmetric_difference";
        default: return nullptr;
    }
}

// Chooses the simplest geometry for the operation: one operand alone if the other is empty, a clip
// operation for two operands that are not united, and otherwise one group of the members of both
// sets.
PyObject* constructive_geometry(const ConstructiveSolid& solid) {
    ErrorHandler error;
    const bool empty = solid.is_empty(geometry_context(), error);
    // The emptiness test can leave an error in the handler or directly in Python, so both places
    // are checked before `empty` is trusted.
    if (raise_errors(error) || PyErr_Occurred()) return nullptr;
    if (empty) {
        PyErr_SetString(PyExc_RuntimeError, "Empty ConstructiveSolid cannot be converted to a Orvix geometry.");
        return nullptr;
    }
    const bool first = !solid.operand1.empty();
    const bool second = !solid.operand2.empty();
    if (solid.operation != SolidOperation::Union && first) {
        // A - {} and A ^ {} are both A, so operand1 is converted without a clip operation.
        if (!second) return structure3d_set_to_orvix_geometry(solid.operand1);
        const char* name = clip_operation_name(solid.operation);
        if (!name) {
            PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure operation.");
            return nullptr;
        }
        PyRef a(structure3d_set_to_orvix_geometry(solid.operand1));
        if (!a) return nullptr;
        PyRef b(structure3d_set_to_orvix_geometry(solid.operand2));
        if (!b) return nullptr;
        // The "O" format adds references of its own, so `a` and `b` can be released at the end of
        // the scope.
        return call_keywords(module_state().orvix.clip_operation,
                             Py_BuildValue("{sssOsO}", "operation", name, "geometry_a", a.get(), "geometry_b", b.get()));
    }
    // Reached by a union, or by another operation whose first set is empty; {} ^ B, for example,
    // gives operand2 on the next line.
    if (!second) return structure3d_set_to_orvix_geometry(solid.operand1);
    if (!first) return structure3d_set_to_orvix_geometry(solid.operand2);
    // Works on a copy, so the solid's own operand set is not changed. Joining the sets first gives
    // a flat group: {a} united with {b, c} becomes one group of three, not a group inside a group.
    Structure3DSet all = solid.operand1;
    for (const auto& member : solid.operand2) all.insert(member);
    return structure3d_set_to_orvix_geometry(all);
}

}  // namespace

std::shared_ptr<Structure3D> structure3d_from_python(PyObject* object) { return family_object<Structure3D>(object); }

PyObject* structure3d_to_python(const std::shared_ptr<Structure3D>& solid) {
    // A null pointer is refused along with unknown types, so callers may pass on a lookup result
    // without testing it.
    if (!solid || !in_family<Structure3D>(solid->type_id)) {
        PyErr_SetString(PyExc_RuntimeError, UNRECOGNIZED);
        return nullptr;
    }
    return to_python(solid);
}

PyObject* structure3d_set_to_list(const Structure3DSet& set) {
    return list_of(set, [](const std::shared_ptr<Structure3D>& solid) { return structure3d_to_python(solid); });
}

PyObject* structure3d_to_orvix_geometry(const std::shared_ptr<Structure3D>& solid) {
    // Constructive solids can contain others, so this function can re-enter itself through their
    // operand sets. The guard turns very deep nesting into RecursionError instead of a stack
    // overflow. Every path after it must reach Py_LeaveRecursiveCall, which is why the cases use
    // break and not return.
    if (Py_EnterRecursiveCall(" while converting a 3D structure")) return nullptr;
    PyObject* result = nullptr;
    // The static casts are unchecked and rely on `kind` agreeing with the real class of the solid.
    switch (solid->kind) {
        case Structure3DKind::Polyhedron: result = polyhedron_to_orvix_geometry(static_cast<const Polyhedron&>(*solid)); break;
        case Structure3DKind::ConstructiveSolid:
            result = constructive_solid_to_orvix_geometry(static_cast<const ConstructiveSolid&>(*solid));
            break;
        case Structure3DKind::Extruded: result = extruded_to_orvix_geometry(static_cast<const Extruded&>(*solid)); break;
        default: PyErr_SetString(PyExc_RuntimeError, UNRECOGNIZED); break;
    }
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* structure3d_set_to_orvix_geometry(const Structure3DSet& set) {
    if (set.size() == 1) return structure3d_to_orvix_geometry(set[0]);
    // If one member cannot be converted, the whole list is given up and its error is passed on.
    PyRef geometries(list_of(set, structure3d_to_orvix_geometry));
    if (!geometries) return nullptr;
    return call_keywords(module_state().orvix.geometry_group, Py_BuildValue("{sO}", "geometries", geometries.get()));
}

PyObject* constructive_solid_to_orvix_geometry(const ConstructiveSolid& solid) { return constructive_geometry(solid); }

PyObject* call_orvix_keywords(PyObject* callable, PyObject* keywords) {
    // Takes over the caller's reference, so the dictionary is released on each path. Callers can
    // therefore nest Py_BuildValue in the call without testing its result.
    PyRef kwargs(keywords);
    if (!kwargs) return nullptr;
    // PyObject_Call needs a real tuple even when there are no positional arguments, hence the
    // shared empty one.
    return PyObject_Call(callable, module_state().orvix.empty_tuple, kwargs.get());
}

PyObject* make_orvix_structure(PyObject* geometry, const std::shared_ptr<Medium>& medium) {
    if (!geometry) return nullptr;
    PyObject* model = model_of(medium);
    if (!model) return nullptr;
    // `geometry` and `model` stay the caller's and the medium's: the dictionary holds references
    // of its own.
    return call_keywords(module_state().orvix.structure,
                         Py_BuildValue("{sOsO}", "geometry", geometry, "medium", model));
}

// Replaces the contents of `set`. On failure the set is left empty and a Python error is set, but
// a medium already taken stays in its slot.
bool parse_structure3d_operand(PyObject* object, const char* name, std::shared_ptr<Medium>* medium,
                               Structure3DSet& set) {
    set.clear();
    auto take_medium = [&](const std::shared_ptr<Structure3D>& solid) {
        // The slot is filled once: for solids with no model, model M1 and model M2 in that order,
        // it ends with the medium of M1. A slot that was filled before the call is kept.
        if (medium && !*medium && dynamic_cast<const OrvixBaseModel*>(solid->medium.get())) *medium = solid->medium;
    };
    // A single solid is tried first, so it need not be iterable; any other object must be.
    if (auto solid = structure3d_from_python(object)) {
        set.insert(solid);
        take_medium(solid);
        return true;
    }
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        // Only the TypeError of an object that cannot be iterated is reworded. Other errors, such
        // as an interruption in the object's own __iter__, are passed on as they are.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Argument '%s' must be either a 3D structure or an iterable of those.", name);
        }
        return false;
    }
    while (PyRef item{PyIter_Next(iterator.get())}) {
        auto solid = structure3d_from_python(item.get());
        if (!solid) {
            PyErr_Format(PyExc_TypeError, "All items in '%s' must be 3D structures.", name);
            set.clear();
            return false;
        }
        set.insert(solid);
        take_medium(solid);
    }
    // PyIter_Next returns null both at the end and on an error, so the loop alone cannot tell a
    // complete set from one cut short.
    if (PyErr_Occurred()) {
        set.clear();
        return false;
    }
    return true;
}

PyObject* structure3d_copy(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int deep = 0;
    // The "p" format takes any object by its truth value, and leaving `deep` out gives a shallow
    // copy.
    if (!parse_arguments(args, kwargs, "|p:copy", {"deep"}, &deep)) return nullptr;
    return copy_of(self, deep != 0, error);
}

PyObject* structure3d_shallow_copy(PyObject* self, ErrorHandler& error) { return copy_of(self, false, error); }

// The memo dictionary that Python passes is not used; the DeepCopyMap made in copy_of does the
// bookkeeping for this solid.
PyObject* structure3d_deepcopy(PyObject* self, PyObject*, ErrorHandler& error) { return copy_of(self, true, error); }

PyObject* SolidMedium::get(const std::shared_ptr<Medium>& medium) {
    PyObject* model = model_of(medium);
    // model_of lends its reference, while an attribute getter must return one that the caller
    // owns.
    return model ? Py_NewRef(model) : nullptr;
}

bool SolidMedium::set(PyObject* value, const char*, std::shared_ptr<Medium>& out) {
    out = value ? make_orvix_base_model(value) : nullptr;
    return true;
}

// As the solid types share these slots, an expression mixing two of them, such as a Polyhedron
// plus an Extruded, runs the same function whichever comes first.
PyNumberMethods* structure3d_number_methods() { return &solid_number; }

}  // namespace lumo::py
