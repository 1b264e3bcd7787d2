/*
 * Holds the behaviour the two 3D port wrappers share; where the classes must be told apart, the
 * Python type is passed in. Parsers turn Python sequences into vectors, with centres further
 * converted to integer database units, and attribute setters build on them. Both pairing tests go
 * through port_and_other, which parses, unwraps and sorts the other port into same class, other
 * port class or no port at all. Core errors are collected in an ErrorHandler, either a local one
 * raised before returning or the caller's.
 */
#include "bindings/design/port3d.h"

#include <cmath>

#include "base/deep_copy.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/technology/layers.h"

namespace lumo::py {

Port3D* port3d_of(PyObject* self) { return initialised_core<Port3D>(self); }

bool parse_vector3(PyObject* object, const char* name, DoubleVector3& out) {
    if (!object || object == Py_None) return fail_with_format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    // A str is refused by name because three characters would otherwise count as a sequence of
    // three.
    if (!PySequence_Check(object) || PyUnicode_Check(object) || PySequence_Size(object) != 3) {
        // PySequence_Size returns -1 with an error of its own when it fails, which also lands
        // here; that error is cleared so the TypeError takes its place.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, std::size_t(3));
        return false;
    }
    double values[3];
    for (Py_ssize_t i = 0; i < 3; i++) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return false;
        values[i] = PyFloat_AsDouble(item.get());
        // -1.0 is both a valid number and the failure value of PyFloat_AsDouble, so only a pending
        // error decides. For (0, "a", 1) the failing index is 1.
        if (values[i] == -1.0 && PyErr_Occurred()) return item_parse_failure(name, std::size_t(i));
    }
    out = {values[0], values[1], values[2]};
    return true;
}

// Stops at the first coordinate that can't be converted, so out may be partly written on failure;
// callers should pass a local.
bool parse_center3(PyObject* object, IntPoint3& out) {
    DoubleVector3 center;
    return parse_vector3(object, "center", center) && length_to_database(center.x, "center", out.x) &&
           length_to_database(center.y, "center", out.y) && length_to_database(center.z, "center", out.z);
}

bool parse_input_vector(PyObject* object, DoubleVector3& out) {
    DoubleVector3 vector;
    if (!parse_vector3(object, "input_vector", vector)) return false;
    // A NaN length is refused too.
    if (!(std::sqrt(vector.x * vector.x + vector.y * vector.y + vector.z * vector.z) >= 1e-16))
        return fail_with(PyExc_ValueError, "Argument 'input_vector' must have non-negligible length.");
    // The length is kept as given: (0, 0, 2) stays (0, 0, 2) here, and Direction3::set is what
    // normalises it.
    out = vector;
    return true;
}

// Decides between False and TypeError in the pairing tests, so the planar Port counts as well.
bool is_port_object(PyObject* object) {
    for (unsigned type_id : {unsigned(PortType), unsigned(FiberPortType), unsigned(GaussianPortType)})
        if (PyObject_TypeCheck(object, registered_python_type(type_id))) return true;
    return false;
}

// The frequencies are passed as a fresh copy, leaving the caller's list untouched. Failure shows
// only as a pending error, and out may have been overwritten by then.
bool read_permittivities(PyObject* medium, const std::vector<double>& frequencies, std::vector<double>& out) {
    out = parse_permittivity(medium, std::vector<double>(frequencies));
    return !PyErr_Occurred();
}

// The tests are written as !(x > 0) so that NaN is refused along with zero and negative values.
// Empty lists pass.
bool check_beam_arguments(const std::vector<double>& frequencies, const std::vector<double>& permittivities) {
    for (double frequency : frequencies)
        if (!(frequency > 0)) return fail_with(PyExc_ValueError, "Frequencies must be positive.");
    for (double permittivity : permittivities)
        if (!(permittivity > 0)) return fail_with(PyExc_ValueError, "Permittivities must be positive.");
    return true;
}

PyObject* vector3_to_array(const DoubleVector3& value) { return doubles_to_array({value.x, value.y, value.z}); }

namespace {

// The other port of a comparison: null (no error) for another port class, TypeError for a non-port.
const Port3D* other_port(PyObject* other, PyTypeObject* type, bool& refused) {
    refused = false;
    if (PyObject_TypeCheck(other, type)) return port3d_of(other);
    if (!is_port_object(other)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'port' must be an instance of one of the port classes.");
        refused = true;
    }
    return nullptr;
}

}  // namespace

// The shallow path copies the port alone. The deep path uses a map that lives for this one call,
// so a second deep copy starts afresh.
PyObject* port3d_copy_of(PyObject* self, bool deep) {
    const Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    if (!deep) return to_python(make_shared_port3d_copy(*port));
    DeepCopyMap map;
    return to_python(port->copy(map, geometry_context()));
}

PyObject* port3d_reflected(const Port3D& port, ErrorHandler& error) {
    return to_python(port.reversed(geometry_context(), error));
}

namespace {

// The port and the other port argument of a comparison method; false with the Python error. The other
// port is null (no error) for another port class.
bool port_and_other(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, PyTypeObject* type,
                    const Port3D*& port, const Port3D*& other_core) {
    PyObject* other = nullptr;
    if (!parse_arguments(args, kwargs, format, {"port"}, &other)) return false;
    port = port3d_of(self);
    if (!port) return false;
    bool refused = false;
    other_core = other_port(other, type, refused);
    // The pending error is tested rather than refused, because an uninitialised other port also
    // gives null with an error while refused stays false.
    return !PyErr_Occurred();
}

}  // namespace

PyObject* port3d_matches(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type) {
    const Port3D* port = nullptr;
    const Port3D* other_core = nullptr;
    if (!port_and_other(self, args, kwargs, "O:matches", type, port, other_core)) return nullptr;
    if (!other_core) Py_RETURN_FALSE;
    ErrorHandler error;
    const bool matching = port->matches(*other_core, error);
    // Collected errors are raised before any result is returned, since Python doesn't allow a
    // value together with a pending exception.
    if (raise_errors(error)) return nullptr;
    return PyBool_FromLong(matching);
}

PyObject* port3d_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type,
                                 ErrorHandler& error) {
    const Port3D* port = nullptr;
    const Port3D* other_core = nullptr;
    if (!port_and_other(self, args, kwargs, "O:is_connected_to", type, port, other_core)) return nullptr;
    if (!other_core) Py_RETURN_FALSE;
    return PyBool_FromLong(port->is_connected_to(*other_core, geometry_context(), error));
}

// NotImplemented lets Python try the other operand and then fall back to identity, so comparing a
// port with a number by == gives False instead of an error.
PyObject* port3d_richcompare(PyObject* self, PyObject* other, int op, PyTypeObject* type) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, type)) Py_RETURN_NOTIMPLEMENTED;
    const Port3D* a = port3d_of(self);
    const Port3D* b = a ? port3d_of(other) : nullptr;
    // One test covers both operands, because b is also null when a is.
    if (!b) return nullptr;
    ErrorHandler error;
    const bool equal = a->equals(*b, error);
    if (raise_errors(error)) return nullptr;
    // For != on unequal ports both sides are false, so the result is True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* GridCenter3::get(const IntPoint3& center) {
    return vector3_to_array({from_database(center.x), from_database(center.y), from_database(center.z)});
}

bool GridCenter3::set(PyObject* value, const char* name, IntPoint3& out) {
    IntPoint3 center;
    if (refuse_deletion(value, name) || !parse_center3(value, center)) return false;
    // Written only after the whole value has parsed, so a failed assignment keeps the old centre.
    // With a grid of 100 database units the snapping step is 50.
    out = snap_point3(center, geometry_context().grid / 2);
    return true;
}

bool Direction3::set(PyObject* value, const char* name, DoubleVector3& out) {
    DoubleVector3 vector;
    if (refuse_deletion(value, name) || !parse_input_vector(value, vector)) return false;
    // The length was checked above, so this never divides by zero: (0, 0, 2) is stored as (0, 0,
    // 1).
    out = normalized3(vector);
    return true;
}

}  // namespace lumo::py
