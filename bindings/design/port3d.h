#pragma once

// What the 3D port types FiberPort and GaussianPort share: their core object, vector arguments, the copy,
// comparison and reflection methods, the common attributes, and the frequency and medium arguments.

#include <vector>

#include "bindings/base/attributes.h"
#include "bindings/base/frame.h"
#include "bindings/technology/port_spec.h"
#include "design/port3d.h"

namespace lumo::py {

// The core of an initialised object; RuntimeError "Invalid object." for an object whose initialiser
// never ran.
Port3D* port3d_of(PyObject* self);

// Three numbers: TypeError "'name' cannot be 'None'." for None or a missing value, TypeError "'name' must
// be a sequence of 3 numbers." for anything else, RuntimeError "Error parsing item 'name[i]'.".
bool parse_vector3(PyObject* object, const char* name, DoubleVector3& out);
// A centre in database units (rounded), not yet snapped.
bool parse_center3(PyObject* object, IntPoint3& out);
// An input vector; ValueError "Argument 'input_vector' must have non-negligible length." for a vector
// shorter than 1e-16.
bool parse_input_vector(PyObject* object, DoubleVector3& out);

// An instance of Port, FiberPort or GaussianPort.
bool is_port_object(PyObject* object);

// The medium argument as one relative permittivity per frequency.
bool read_permittivities(PyObject* medium, const std::vector<double>& frequencies, std::vector<double>& out);
// ValueError "Frequencies must be positive." and "Permittivities must be positive." for values that are not
// (they would give a beam without Rayleigh range).
bool check_beam_arguments(const std::vector<double>& frequencies, const std::vector<double>& permittivities);

// A new float array of three values.
PyObject* vector3_to_array(const DoubleVector3& value);

// Shared methods.
// A copy of the port, sharing its cross-section structures unless deep (see LUMORA_DEEP_FLAG_COPY_METHODS).
PyObject* port3d_copy_of(PyObject* self, bool deep);
PyObject* port3d_reflected(const Port3D& port, ErrorHandler& error);
// matches and is_connected_to against instances of `type`: False for the other port classes, TypeError
// for anything else.
PyObject* port3d_matches(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type);
PyObject* port3d_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type,
                                 ErrorHandler& error);
// == and != with instances of `type`; NotImplemented otherwise.
PyObject* port3d_richcompare(PyObject* self, PyObject* other, int op, PyTypeObject* type);
// The same with the type of Kind (FiberPort or GaussianPort), as that kind's method bodies and slot.
template <class Kind>
PyObject* port3d_matches_of(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port3d_matches(self, args, kwargs, &python_type<Kind>());
}
template <class Kind>
PyObject* port3d_is_connected_to_of(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return port3d_is_connected_to(self, args, kwargs, &python_type<Kind>(), error);
}
template <class Kind>
PyObject* port3d_richcompare_of(PyObject* self, PyObject* other, int op) {
    return port3d_richcompare(self, other, op, &python_type<Kind>());
}

// Shared attributes: 3D ports are optical.
using NeverElectrical = Constant<false>;

// A centre in user units, snapped to half the configured grid when set.
struct GridCenter3 {
    static PyObject* get(const IntPoint3& center);
    static bool set(PyObject* value, const char* name, IntPoint3& out);
};

// An input vector, normalised when set.
struct Direction3 {
    static PyObject* get(const DoubleVector3& vector) { return vector3_to_array(vector); }
    static bool set(PyObject* value, const char* name, DoubleVector3& out);
};

// A member of the port's mode, of the class the port type holds (see LUMORA_ACCESS).
template <class Mode, auto Member>
struct ModeField {
    using Value = typename member_value<decltype(Member)>::type;
    static const Value& get(const Port3D& port, ErrorHandler&) { return static_cast<const Mode&>(*port.mode).*Member; }
    static bool set(Port3D& port, Value value, const char*, ErrorHandler&) {
        static_cast<Mode&>(*port.mode).*Member = std::move(value);
        return true;
    }
};

}  // namespace lumo::py

// The attributes both 3D port types start with: properties, _id, classification, center and input_vector
// (the direction of the `entering` field: "mode" or "beam").
#define LUMORA_PORT3D_LEADING_ATTRIBUTES(entering)                                                               \
    LUMORA_BASE_ATTRIBUTES,                                                                                      \
        LUMORA_READONLY_ACCESS("classification", ::lumo::Port3D, ::lumo::py::NeverElectrical,                    \
                               ::lumo::py::Classification, "str: Port classification: 'optical'."),              \
        LUMORA_FIELD("center", ::lumo::Port3D, center, ::lumo::py::GridCenter3, "ndarray: Port center."),        \
        LUMORA_FIELD("input_vector", ::lumo::Port3D, input_vector, ::lumo::py::Direction3,                       \
                     "ndarray: Direction of the " entering " entering the component (unit length).")

// The constructor's docstring lines of the same two leading arguments.
#define LUMORA_PORT3D_LEADING_ARGS(entering)       \
    "    center (Sequence[float]): Port center.\n" \
    "    input_vector (Sequence[float]): Direction of the " entering " entering the component.\n"

// matches and is_connected_to of the 3D port type `Type`: a match has the same `same`, a connected port shows
// `facing`.
#define LUMORA_PORT3D_PAIRING_METHODS(Type, same, facing)                                                        \
    LUMORA_METHOD("matches", ::lumo::py::port3d_matches_of<::lumo::Type>,                                         \
                  "matches(self, port)\n--\n\nCheck whether this port is at the same place and direction as another, " \
                  "with the same " same ".\n\nArgs:\n    port (" #Type "): Port to compare.\n\nReturns:\n    bool: "   \
                  "Whether the ports match."),                                                                     \
        LUMORA_METHOD("is_connected_to", ::lumo::py::port3d_is_connected_to_of<::lumo::Type>,                    \
                      "is_connected_to(self, port)\n--\n\nCheck whether this port faces another at the same place " \
                      "with " facing ".\n\nArgs:\n    port (" #Type "): Port to test.\n\nReturns:\n    bool: "       \
                      "Whether the ports are connected.")
