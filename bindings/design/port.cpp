/*
 * Gives Python the planar port class: construction, copies, terminals, pairing tests, exports and
 * attributes, all acting on a core Port held by the wrapper. Bodies here that take arguments parse
 * them before unwrapping self, so a bad argument is reported ahead of an uninitialised object.
 * Each converter signals failure with the Python error already set, and the caller passes it on at
 * once as null, false or -1. Lengths are in user units on the Python side and integer database
 * units in the core, so they are converted on the way in and out. The method and attribute tables
 * near the end bind these functions to the type defined last.
 */
#include "base/deep_copy.h"
#include "bindings/base/config.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/copies.h"
#include "bindings/design/parsed_core.h"
#include "bindings/design/port_orvix.h"
#include "bindings/technology/port_spec.h"
#include "bindings/technology/technology.h"
#include "design/port.h"
#include "design/terminal.h"
#include "technology/port_spec.h"

namespace lumo::py {

namespace {

// Null with the Python error for a wrapper whose initialiser never ran, so callers test the result
// before use.
Port* port_of(PyObject* self) { return initialised_core<Port>(self); }

// Subclasses of Port written in Python pass too. A pass says nothing about initialisation, so
// port_of is still needed afterwards.
bool is_port(PyObject* object) { return PyObject_TypeCheck(object, &python_type<Port>()); }

// An instance of the 3D port classes, once they are registered.
bool is_other_port(PyObject* object) {
    // The types are looked up by id at call time. An id not yet registered gives null and is
    // skipped, since the type check would read through the null pointer.
    for (unsigned type_id : {unsigned(FiberPortType), unsigned(GaussianPortType)}) {
        PyTypeObject* type = registered_python_type(type_id);
        if (type && PyObject_TypeCheck(object, type)) return true;
    }
    return false;
}

// A centre in database units under the name 'center'.
bool parse_center(PyObject* object, IntPoint& center) {
    // parse_vector2 returns the point itself, so the pending Python error is the sole sign of
    // failure. No older error may be pending when this is called.
    const DoublePoint point = parse_vector2(object, "center", true);
    if (PyErr_Occurred()) return false;
    return point_to_database(point, "center", center);
}

// A specification name of the default technology, or a PortSpec object.
std::shared_ptr<PortSpec> parse_spec(PyObject* object) {
    // Strings are tried first and looked up as they are; an unknown name is a ValueError, while an
    // argument of a wrong type is a TypeError further down.
    if (PyUnicode_Check(object)) {
        std::string name;
        if (!python_to_utf8(object, name)) return nullptr;
        std::shared_ptr<Technology> technology = technology_from_python(nullptr);
        if (!technology) return nullptr;
        auto it = technology->ports.find(name);
        if (it == technology->ports.end())
            return fail_with(PyExc_ValueError, "Port specification name not found in technology.");
        // No new specification is built for a name: what is returned is the technology's own
        // entry.
        return it->second;
    }
    // Here the core of the given Python object is returned, so the caller holds the same
    // specification as that object.
    if (PyObject_TypeCheck(object, &python_type<PortSpec>())) return shared_core_of<PortSpec>(object);
    PyErr_SetString(PyExc_TypeError, "Argument 'spec' must be a PortSpec instance or name.");
    return nullptr;
}

// The initialiser slot: 0 on success, -1 with the Python error. The wrapper is touched only in the
// last step, so a call that fails while parsing leaves self as it was, even when __init__ is
// called again on a finished port.
int port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* center_object = nullptr;
    FiniteArg direction{"input_direction"};
    PyObject* spec_object = nullptr;
    // These are int and not bool because the 'p' format writes a full int through the pointer. The
    // values set here are the defaults, kept when the optional arguments are left out.
    int extended = 1, inverted = 0;
    LengthArg bend_radius{"bend_radius"};
    // Each 'O&' takes two entries from the output list, a converter and its target, so finite_arg
    // and &direction belong together, as do length_arg and &bend_radius. The order of names,
    // format letters and outputs must stay the same.
    if (!parse_arguments(args, kwargs, "OO&O|ppO&:Port", {"center", "input_direction", "spec", "extended", "inverted",
                         "bend_radius"}, &center_object, finite_arg, &direction, &spec_object, &extended, &inverted,
                         length_arg, &bend_radius))
        return -1;
    IntPoint center;
    if (!parse_center(center_object, center)) return -1;
    std::shared_ptr<PortSpec> spec = parse_spec(spec_object);
    if (!spec) return -1;
    // The flags become real bools here, and the grid settings are read at the time of the call.
    // spec is moved from, so it can't be used after this statement.
    wrapper_set_object(self, std::make_shared<Port>(center, direction.value, bend_radius.value, std::move(spec),
                                                     extended != 0, inverted != 0, geometry_context()));
    return 0;
}

// With a name, gives that one terminal or None; without, a dict of them. The 'z' format turns None
// into a null name, so terminals(None) is the same as terminals(). Errors of the core queries go
// into the caller's handler and aren't raised in this body.
PyObject* port_terminals(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const char* name = nullptr;
    const Port* port = parsed_core<Port>(self, args, kwargs, "|z:terminals", {"name"}, &name);
    if (!port) return nullptr;
    const GeometryContext context = geometry_context();
    if (name) {
        std::shared_ptr<Terminal> terminal = port->terminal(name, context, error);
        if (!terminal) Py_RETURN_NONE;
        return to_python(std::move(terminal));
    }
    // The result is only searched by name below; the loop over the specification's profiles
    // decides the order of the dict.
    auto terminals = port->terminals(context, error);
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // In profile name order.
    for (const auto& [profile_name, profile] : port->spec->path_profiles) {
        auto it = terminals.find(profile_name);
        // A profile without a terminal gets no key, rather than a key with the value None.
        if (it == terminals.end()) continue;
        PyRef item(to_python(it->second));
        // PyDict_SetItemString takes its own reference, so item still drops its one at the end of
        // each pass. On failure the PyRef also frees the half-filled dict.
        if (!item || PyDict_SetItemString(dict.get(), profile_name.c_str(), item.get()) < 0) return nullptr;
    }
    return dict.release();
}

using PortTest = bool (Port::*)(const Port&) const;

// One body for the three pairing tests. The member function is a template argument because a
// Python method pointer has no room for an extra parameter, so each test needs a function of its
// own.
template <PortTest Test>
PyObject* port_test(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* other = nullptr;
    // The text after the colon is the method name Python puts in argument error messages, hence
    // one format per test.
    const char* format = Test == &Port::matches           ? "O:matches"
                         : Test == &Port::is_connected_to ? "O:is_connected_to"
                                                          : "O:can_connect_to";
    const Port* port = parsed_core<Port>(self, args, kwargs, format, {"port"}, &other);
    if (!port) return nullptr;
    // Three outcomes, in this order: a planar port is really tested, a 3D port gives False because
    // the kinds never pair, and anything else is a TypeError.
    if (is_port(other)) {
        const Port* other_port = port_of(other);
        // The argument can have the right type and still lack a core; the error is then already
        // set.
        if (!other_port) return nullptr;
        return PyBool_FromLong((port->*Test)(*other_port));
    }
    if (is_other_port(other)) Py_RETURN_FALSE;
    PyErr_SetString(PyExc_TypeError, "Argument 'port' must be an instance of one of the port classes.");
    return nullptr;
}

// Takes integer database units and converts each to user units, unlike the overload for
// DoubleVector3, which passes its values through unchanged.
PyObject* vector3_to_array(const std::array<int64_t, 3>& values) {
    return doubles_to_array({from_database(values[0]), from_database(values[1]), from_database(values[2])});
}

PyObject* port_axis_aligned_properties(const Port& port) {
    const AxisAlignedProperties properties = port.axis_aligned_properties();
    PyRef center(vector3_to_array(properties.center));
    if (!center) return nullptr;
    PyRef size(vector3_to_array(properties.size));
    if (!size) return nullptr;
    // The 's' format needs a null-terminated string, so the single character gets a terminator:
    // '+' becomes {'+', 0}.
    const char direction[2] = {properties.direction, 0};
    // 'O' adds references of its own for the tuple, so center and size can still release theirs on
    // return.
    return Py_BuildValue("(OOsdd)", center.get(), size.get(), direction, properties.angle_theta,
                         properties.angle_phi);
}

// The centre, snapped to the configured grid when set.
struct GridCenter : Field<&Port::center> {
    // Hides the plain store of Field while reading stays as inherited. It goes through set_center
    // with the current configuration, because a direct write to the member would skip the
    // snapping.
    static bool set(Port& port, IntPoint center, const char*, ErrorHandler&) {
        port.set_center(center, geometry_context());
        return true;
    }
};

// A PortSpec object, electrical for an electrical port only.
struct SpecObject {
    static PyObject* get(const std::shared_ptr<PortSpec>& spec) { return to_python(spec); }
    static bool set(PyObject* value, const char* name, std::shared_ptr<PortSpec>& out) {
        // Python passes a null value for 'del port.spec', so this has to come before the type
        // check, which would read through it. Unlike the constructor, the attribute takes no
        // specification name: a str is a TypeError here.
        if (refuse_deletion(value, name)) return false;
        if (!PyObject_TypeCheck(value, &python_type<PortSpec>()))
            return fail_with(PyExc_TypeError, "Argument 'spec' must be an instance of PortSpec.");
        out = shared_core_of<PortSpec>(value);
        return true;
    }
};

// The rule for an assigned specification: its kind must equal the port's present kind, so
// assignment can't turn an optical port into an electrical one or back. The message is chosen by
// the port's kind, as that is the side that stays.
bool same_kind(const Port& port, const std::shared_ptr<PortSpec>& spec) {
    if (spec->is_electrical() == port.is_electrical()) return true;
    PyErr_SetString(PyExc_TypeError, port.is_electrical() ? "'spec' must be an electrical port specification."
                                                          : "'spec' cannot be an electrical port specification.");
    return false;
}

using Spec = Ruled<Field<&Port::spec>, same_kind>;

// Python reads this table up to its end entry, which must stay last. The text before '--' in a
// docstring is the signature shown to users, so it has to agree with the format and defaults in
// the matching function.
PyMethodDef port_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_DEEP_FLAG_COPY_METHODS(copy_of_core<Port>,
                                  "copy(self, deep=False)\n--\n\nCreate a copy of this port.\n\nArgs:\n    deep "
                                  "(bool): If set, a deep copy is returned (the port specification is copied too).\n\n"
                                  "Returns:\n    Port: New copy."),
    LUMORA_METHOD("terminals", port_terminals,
                  "terminals(self, name=None)\n--\n\nTerminals of this port, one per named path profile of its "
                  "specification.\n\nArgs:\n    name (str | None): Name of the path profile whose terminal is "
                  "returned.\n\nReturns:\n    dict[str, Terminal] | Terminal | None: All terminals by name, or the "
                  "named terminal (None when the specification has no such profile)."),
    LUMORA_METHOD("matches", port_test<&Port::matches>,
                  "matches(self, port)\n--\n\nCheck whether this port is at the same place and direction as "
                  "another, with a compatible profile.\n\nArgs:\n    port (Port): Port to compare.\n\n"
                  "Returns:\n    bool: Whether the ports match."),
    LUMORA_METHOD("is_connected_to", port_test<&Port::is_connected_to>,
                  "is_connected_to(self, port)\n--\n\nCheck whether this port faces another at the same place with "
                  "a compatible profile.\n\nArgs:\n    port (Port): Port to test.\n\nReturns:\n    bool: Whether "
                  "the ports are connected."),
    LUMORA_METHOD("can_connect_to", port_test<&Port::can_connect_to>,
                  "can_connect_to(self, port)\n--\n\nCheck whether the profiles of this port and another allow a "
                  "connection, wherever the ports are.\n\nArgs:\n    port (Port): Port to test.\n\nReturns:\n    "
                  "bool: Whether the ports can be connected."),
    LUMORA_METHOD("_axis_aligned_properties", port_axis_aligned_properties,
                  "_axis_aligned_properties(self)\n--\n\nAxis-aligned description of the port plane.\n\n"
                  "Returns:\n    tuple[ndarray, ndarray, str, float, float]: Center, size, direction ('+' or '-'), "
                  "polar and azimuthal angles (in degrees)."),
    LUMORA_MODE_EXPORT_METHODS(port_to_orvix_source, port_to_orvix_monitor),
    LUMORA_METHOD("to_orvix_mode_solver", port_to_orvix_mode_solver,
                  "to_orvix_mode_solver" LUMORA_MODE_SOLVER_SIGNATURE
                  "Mode solver for the cross-section of this port.\n\n" LUMORA_MODE_SOLVER_LEADING_ARGS
                  LUMORA_MODE_SOLVER_EXTRUSION_TECHNOLOGY
                  "    use_angle_rotation (bool): Rotate the mode instead of tilting the mode plane.\n\n"
                  LUMORA_MODE_SOLVER_RETURNS),
    LUMORA_METHOD("to_orvix_impedance_calculator", port_to_orvix_impedance_calculator,
                  "to_orvix_impedance_calculator(self, extrapolate_to_endpoints=True, snap_to_grid=True)\n--\n\n"
                  "Impedance calculator from the integration paths of this electrical port.\n\nArgs:\n"
                  "    extrapolate_to_endpoints (bool): Passed to the voltage integral.\n    snap_to_grid (bool): "
                  "Snap the integration paths to the simulation grid.\n\nReturns:\n"
                  "    orvix.ImpedanceCalculator: The calculator."),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_CENTER "Port center."
// A macro because its uses paste it between string literals, which the compiler joins; a pointer
// constant could not be joined that way.
#define ABOUT_EXTENDED "Whether the port is extended in component extrusions."

// Rows with an Accessor read through a method of the port and can't be assigned. Plain field rows
// store the converted value directly, while center and spec have setters of their own for snapping
// and for the kind rule.
PyGetSetDef port_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ACCESS("classification", Port, Accessor<&Port::is_electrical>, Classification,
                           "str: Port classification: 'optical' or 'electrical'."),
    LUMORA_ACCESS("center", Port, GridCenter, Undeletable<UserPoint>, "ndarray: " ABOUT_CENTER),
    LUMORA_FIELD("input_direction", Port, input_direction, FiniteFloat,
                 "float: Direction in which power enters the component through the port (in degrees)."),
    LUMORA_READONLY_ACCESS("num_modes", Port, Accessor<&Port::num_modes>, Integer,
                           "int: Number of modes of the port specification."),
    LUMORA_READONLY_ACCESS("added_solver_modes", Port, Accessor<&Port::added_solver_modes>, Integer,
                           "int: Modes added to the mode solver besides the port modes."),
    LUMORA_ACCESS("spec", Port, Spec, SpecObject, "PortSpec: Port specification."),
    LUMORA_FIELD("extended", Port, extended, Truth, "bool: " ABOUT_EXTENDED),
    LUMORA_FIELD("inverted", Port, inverted, Truth,
                 "bool: Whether the port specification is used with negated path profile offsets."),
    LUMORA_FIELD("bend_radius", Port, bend_radius, UserLength,
                 "float: Bend radius at the port: positive for left turns, negative for right turns, 0 for "
                 "straight waveguides."),
    LUMORA_ATTRIBUTES_END,
};

// The defaults in the first line repeat those that port_init sets before parsing (extended 1,
// inverted 0), so the two must change together.
const char* const PORT_DOC =
    "Port(center, input_direction, spec, extended=True, inverted=False, bend_radius=0)\n--\n\n"
    "Planar port of a component.\n\n"
    "Args:\n"
    "    center (Sequence[float] | complex): " ABOUT_CENTER "\n"
    "    input_direction (float): Direction in which power enters the component (in degrees).\n"
    "    spec (str | PortSpec): Port specification or its name in the default technology.\n"
    "    extended (bool): " ABOUT_EXTENDED "\n"
    "    inverted (bool): Whether the specification is used with negated path profile offsets.\n"
    "    bend_radius (float): Bend radius at the port (0 for straight waveguides).\n\n"
    "Examples:\n"
    "    >>> port = lm.Port((1.5, 0), 180, spec)";

}  // namespace

// Creation and initialisation are separate slots, so Port.__new__(Port) yields an object that has
// no core yet; this is the state port_of reports.
LUMORA_WRAPPER_TYPE(Port, "lumora.Port", PORT_DOC, port_methods, port_getset, port_init, wrapper_new,
                    equality_richcompare<Port>)

}  // namespace lumo::py
