// The PortSpec type: optical and electrical port descriptions.

#include "bindings/technology/port_spec.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/deep_copy.h"
#include "base/interpolator.h"
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/port_orvix.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/layers.h"
#include "bindings/technology/orvix.h"
#include "bindings/technology/technology.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "technology/spec_checks.h"

namespace lumo::py {

namespace {

// Gives a reference to the core object inside the wrapper, not a copy, so writes through it change
// the Python object. Code that may run Python while reading a container of the spec should copy
// that container first.
PortSpec& spec_of(PyObject* self) { return core_of<PortSpec>(self); }

// Instances of Python subclasses are accepted as well.
bool is_port_spec(PyObject* object) { return PyObject_TypeCheck(object, &python_type<PortSpec>()); }

// Converts a pair in user units to database units and sorts it, so limits[0] <= limits[1]
// whichever way it was given: (0.5, -0.2) is stored as -0.2 to 0.5. The output is written only on
// success.
bool parse_limits(PyObject* object, std::array<int64_t, 2>& limits) {
    const DoublePoint values = parse_vector2(object, "limits", true);
    // The pair comes back by value, so a pending exception is the only sign of failure. None may
    // be pending on entry, or good input would be refused.
    if (PyErr_Occurred()) return false;
    IntPoint point;
    if (!point_to_database(values, "limits", point)) return false;
    limits = {std::min(point.x, point.y), std::max(point.x, point.y)};
    return true;
}

// Reads a point list in user units and converts it to database units; the name appears in the
// error messages. As in parse_limits, failure of the first step shows only as a pending exception.
bool parse_path(PyObject* object, const char* name, std::vector<IntPoint>& path) {
    const std::vector<DoublePoint> points = parse_points(object, name, true);
    if (PyErr_Occurred()) return false;
    return points_to_database(points, name, path);
}

// A point list, or the outline of a planar structure without holes.
bool parse_current_path(PyObject* object, std::vector<IntPoint>& path) {
    if (std::shared_ptr<Structure> structure = structure_from_python(object)) {
        ErrorHandler error;
        Polygon outline = structure->to_polygon(geometry_context(), error);
        if (raise_errors(error)) return false;
        // The path is one vertex list, which can describe the outer outline but no hole, so a
        // structure with holes is refused and not cut down to its outline.
        if (!outline.holes.empty())
            return fail_with(PyExc_RuntimeError, "Structures used as current paths cannot contain holes.");
        path = std::move(outline.vertices);
        return true;
    }
    return parse_path(object, "current_path", path);
}

// Reads and checks the arguments into locals and hands the wrapper a new core object only at the
// very end. A failed call, including a repeated __init__ on a live object, therefore leaves the
// spec it held untouched. Returns 0, or -1 with the Python error pending.
int port_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* description = nullptr;
    double width = 0.0;
    PyObject* limits_object = nullptr;
    int num_modes = 1;
    const char* polarization_text = nullptr;
    PyObject* target_object = nullptr;
    PyObject* profiles_object = nullptr;
    int added_solver_modes = 0;
    PyObject* voltage_object = nullptr;
    PyObject* current_object = nullptr;
    double default_radius = 0.0;
    PyObject* impedance_object = nullptr;
    // Only description, width and limits are required. The "z" code lets polarization be None,
    // which arrives as a null pointer just like an omitted argument.
    if (!parse_arguments(args, kwargs, "sdO|izOOiOOdO:PortSpec", {"description", "width", "limits", "num_modes",
                         "polarization", "target_neff", "path_profiles", "added_solver_modes", "voltage_path",
                         "current_path", "default_radius", "impedance"}, &description, &width, &limits_object,
                         &num_modes, &polarization_text, &target_object, &profiles_object, &added_solver_modes,
                         &voltage_object, &current_object, &default_radius, &impedance_object))
        return -1;

    // Read like the attribute: None gives 0 (the default).
    double target_neff = 0.0;
    if (target_object && !FloatOrNone::set(target_object, "target_neff", target_neff)) return -1;
    ErrorHandler refused;
    int64_t width_value = 0, radius_value = 0;
    if (!port_spec_lengths(width, default_radius, width_value, radius_value, refused)) return fail_from(refused).status();
    std::array<int64_t, 2> limits{};
    if (!parse_limits(limits_object, limits)) return -1;
    Polarization polarization = Polarization::None;
    // The counts are checked while still signed; the casts to uint32_t further down would turn a
    // negative number into a huge one.
    if (!port_spec_modes(num_modes, added_solver_modes, polarization_text, polarization, refused))
        return fail_from(refused).status();
    PathProfileMap profiles;
    // Here None means no profiles, whereas the path_profiles attribute refuses None.
    if (!parse_path_profiles(profiles_object, false, profiles)) return -1;

    std::shared_ptr<ElectricalSpec> electrical;
    const auto given = [](PyObject* o) { return o && o != Py_None; };
    // Any one of the three arguments makes the spec electrical, even an empty sequence:
    // voltage_path=[] is enough. With none of them the pointer stays null, and the attributes
    // below treat that as optical.
    if (given(voltage_object) || given(current_object) || given(impedance_object)) {
        electrical = make_electrical_spec();
        if (given(voltage_object) && !parse_path(voltage_object, "voltage_path", electrical->voltage_path)) return -1;
        if (given(current_object) && !parse_current_path(current_object, electrical->current_path)) return -1;
        // No test for a given value is needed, because parse_impedance takes null and None as no
        // impedance. The mode count must be settled by now, since the impedance is built for it.
        if (!parse_impedance(impedance_object, uint32_t(num_modes), electrical->impedance)) return -1;
    }
    wrapper_set_object(self, std::make_shared<PortSpec>(description, width_value, limits, radius_value,
                                                        uint32_t(num_modes), uint32_t(added_solver_modes),
                                                        polarization, target_neff, std::move(profiles),
                                                        std::move(electrical)));
    return 0;
}

// Objects made without their initialiser hold an empty port spec.
PyObject* port_spec_new(PyTypeObject* type, PyObject*, PyObject*) {
    // A subclass whose __init__ never calls the base one still gets a core object, so the methods
    // can use spec_of without a null check.
    PyObject* self = wrapper_alloc(type);
    if (self) wrapper_set_object(self, std::make_shared<PortSpec>(0, std::array<int64_t, 2>{0, 0}));
    return self;
}

// Converts a copy: the tuples made may run Python code that changes the port's profile map.
PyObject* profiles_to_list(PathProfileMap profiles) {
    // Only the profiles are listed, in the map's order; their names are dropped.
    return list_of(profiles, [](const auto& entry) { return path_profile_to_tuple(entry.second); });
}

// Attributes.

using Width = SignedLength<Sign::positive, "Argument 'width' must be positive.">;
using Radius = SignedLength<Sign::not_negative, "Argument 'default_radius' cannot be negative.">;

using ModeCount = Count<1, INT_MAX>;
using SolverModeCount = Count<0, INT_MAX>;

// The mode count; an impedance follows it.
using NumModes = SetterField<&PortSpec::num_modes, &PortSpec::set_num_modes>;

// "TE", "TM" or "" (None sets no filter).
struct PolarizationName {
    static PyObject* get(Polarization polarization) { return PyUnicode_FromString(polarization_name(polarization)); }
    static bool set(PyObject* value, const char* name, Polarization& out) {
        // Python calls a setter with a null value for "del spec.polarization", so deletion is
        // refused before the value is looked at.
        if (refuse_deletion(value, name)) return false;
        Polarization polarization = Polarization::None;
        if (value != Py_None) {
            std::string text;
            // A value that is not a string, text that cannot be converted and an unknown name all
            // end in the same ValueError. Clearing first drops whatever error the conversion left.
            if (!PyUnicode_Check(value) || !python_to_utf8(value, text) || !parse_polarization(text, polarization)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError, POLARIZATION_REFUSAL);
                return false;
            }
        }
        // Assigned only after the checks, so a refused value keeps the old filter. None arrives
        // here as Polarization::None.
        out = polarization;
        return true;
    }
};

// Path profiles, read as a dict when named and a list otherwise.
struct Profiles : Field<&PortSpec::path_profiles> {
    // Hands over the whole spec in place of the map, because ProfileTable also has to ask whether
    // the profiles are named.
    static const PortSpec& get(const PortSpec& spec, ErrorHandler&) { return spec; }
};

// Converts between the profile map and its Python form. Named profiles read as a dict from name to
// tuple and unnamed ones as a list, and the setter accepts either shape through
// parse_path_profiles.
struct ProfileTable {
    static PyObject* get(const PortSpec& spec) {
        if (!spec.has_named_profiles()) return profiles_to_list(spec.path_profiles);
        const PathProfileMap profiles = spec.path_profiles;  // the conversions may run Python code that changes it
        return map_to_dict(profiles, [](const std::string& name) { return utf8_to_python(name); },
                           path_profile_to_tuple);
    }
    static bool set(PyObject* value, const char* name, PathProfileMap& out) {
        // Parsing fills a local map that replaces the target only when each item was accepted, so
        // one bad profile leaves the old set whole.
        PathProfileMap profiles;
        if (refuse_deletion(value, name) || !parse_path_profiles(value, true, profiles)) return false;
        out = std::move(profiles);
        return true;
    }
};

// A member of the electrical part: an optical spec refuses a new value (RuntimeError).
struct ElectricalOnly {
    // Has to pass before a setter of the derived structs runs, since those dereference
    // electrical_spec without a test of their own.
    static bool ready(const PortSpec& spec, const char* name) {
        if (spec.electrical_spec) return true;
        PyErr_Format(PyExc_RuntimeError, "'%s' can only be set on electrical port specs.", name);
        return false;
    }
};

// A path of the electrical part (None for an optical spec).
template <std::vector<IntPoint> ElectricalSpec::*Member>
struct ElectricalPath : ElectricalOnly {
    using Value = std::vector<IntPoint>;
    // Points into the electrical part, or is null for an optical spec. The pointer is for
    // immediate conversion and must not be kept.
    static const Value* get(const PortSpec& spec, ErrorHandler&) {
        return spec.electrical_spec ? &(*spec.electrical_spec.*Member) : nullptr;
    }
    static bool set(PortSpec& spec, Value path, const char*, ErrorHandler&) {
        *spec.electrical_spec.*Member = std::move(path);
        return true;
    }
};

// A point list only: the outline of a structure is taken by the constructor's current path alone.
struct PathPoints {
    // Null becomes None, while an empty path still becomes an array. A result of None therefore
    // marks an optical spec, not an electrical one whose path was left out.
    static PyObject* get(const std::vector<IntPoint>* path) {
        if (!path) Py_RETURN_NONE;
        return grid_points_to_array(*path);
    }
    static bool set(PyObject* value, const char* name, std::vector<IntPoint>& out) {
        return parse_path(value, name, out);
    }
};

// The impedance of the electrical part (None for an optical spec or none), fitted to the mode count.
struct Impedance : ElectricalOnly {
    using Value = PyObject*;
    // Returns a shared pointer, so the interpolator stays alive even if the spec's impedance is
    // replaced while the result is in use.
    static std::shared_ptr<Interpolator> get(const PortSpec& spec, ErrorHandler&) {
        return spec.electrical_spec ? spec.electrical_spec->impedance : nullptr;
    }
    // Takes the raw Python object because fitting it needs spec.num_modes, which a plain value
    // converter does not see. Parsing into a local keeps the old impedance on failure. None
    // removes the impedance but leaves the spec electrical.
    static bool set(PortSpec& spec, PyObject* value, const char*, ErrorHandler&) {
        std::shared_ptr<Interpolator> impedance;
        if (!parse_impedance(value, spec.num_modes, impedance)) return false;
        spec.electrical_spec->impedance = std::move(impedance);
        return true;
    }
};

struct ImpedanceObject : Object, ObjectOrNone {};

// Methods.

PyObject* port_spec_symmetric(PyObject* self) { return PyBool_FromLong(spec_of(self).symmetric()); }

// A symmetric spec returns the very same Python object, so a later change through the result also
// changes the original. Otherwise the result is an independent new spec.
PyObject* port_spec_inverted(PyObject* self) {
    const PortSpec& spec = spec_of(self);
    if (spec.symmetric()) {
        Py_INCREF(self);
        return self;
    }
    return to_python(std::make_shared<PortSpec>(spec.inverted()));
}

// The result's shape follows the number of profiles on the layer: none gives None, one gives a
// pair such as (0.5, 0.0), and several give two lists such as ([0.5, 2.0], [0.0, 1.0]). Callers
// have to handle all three. Values are in user units.
PyObject* port_spec_path_profile_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* layer_object = nullptr;
    PyObject* technology_object = nullptr;
    if (!parse_arguments(args, kwargs, "O|O:path_profile_for", {"layer", "technology"}, &layer_object,
                         &technology_object))
        return nullptr;
    // The technology comes first because a layer given by name is looked up in it. The shared
    // pointer keeps it alive while parse_layer uses the raw one.
    const std::shared_ptr<Technology> technology = technology_from_python(technology_object);
    if (!technology) return nullptr;
    Layer layer;
    if (!parse_layer(layer_object, technology.get(), "layer", layer)) return nullptr;
    const std::vector<PathProfile> profiles = spec_of(self).profiles_on(layer);
    if (profiles.empty()) Py_RETURN_NONE;
    if (profiles.size() == 1)
        return Py_BuildValue("(dd)", from_database(profiles[0].width), from_database(profiles[0].offset));
    // Passing the member as a parameter builds both lists from the same vector in the same order,
    // so index i in each describes one profile.
    const auto lengths = [&](int64_t PathProfile::*member) {
        return list_of(profiles, [&](const PathProfile& p) { return PyFloat_FromDouble(from_database(p.*member)); });
    };
    PyRef widths(lengths(&PathProfile::width));
    // The offsets are not built when the widths failed, which keeps the first error pending for
    // the return below.
    PyRef offsets(widths ? lengths(&PathProfile::offset) : nullptr);
    return offsets ? PyTuple_Pack(2, widths.get(), offsets.get()) : nullptr;
}

// Makes one path for each profile, all starting at the same origin and differing in width and
// lateral offset, and pairs each with its layer. Nothing is added to the spec.
PyObject* port_spec_get_paths(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* origin_object = nullptr;
    // The "p" code writes a C int of 0 or 1, so this cannot be declared bool.
    int scale_width = 1;
    if (!parse_arguments(args, kwargs, "O|p:get_paths", {"origin", "scale_width"}, &origin_object, &scale_width))
        return nullptr;
    const DoublePoint values = parse_vector2(origin_object, "origin", true);
    IntPoint origin;
    // The pending error is tested first so that a failed parse never reaches the unit conversion.
    if (PyErr_Occurred() || !point_to_database(values, "origin", origin)) return nullptr;
    const GeometryContext context = geometry_context();
    // Copied before the loop, since building tuples and wrappers may run Python code that replaces
    // the spec's profiles during the iteration.
    const PathProfileMap profiles = spec_of(self).path_profiles;
    return list_of(profiles, [&](const auto& entry) -> PyObject* {
        const PathProfile& profile = entry.second;
        PyRef layer(layer_to_tuple(profile.layer));
        PyRef path(to_python(make_path(origin, profile.width, profile.offset, context, {0.0, 0.0}, {false, false},
                                       scale_width != 0)));
        return layer && path ? PyTuple_Pack(2, layer.get(), path.get()) : nullptr;
    });
}

// Gives a list even for named profiles, where the path_profiles attribute gives a dict.
PyObject* port_spec_path_profiles_list(PyObject* self) { return profiles_to_list(spec_of(self).path_profiles); }

// Returns a borrowed pointer into the argument's core object, or null with a TypeError. It is
// valid while the argument keeps that object, which holds for the length of a method call.
PortSpec* other_spec(PyObject* object) {
    if (is_port_spec(object)) return &spec_of(object);
    PyErr_SetString(PyExc_TypeError, "'port_spec' must be a PortSpec instance.");
    return nullptr;
}

// Builds a new spec and changes neither operand. The offset is in user units and is converted
// before the core applies it.
PyObject* port_spec_combined_with(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* other_object = nullptr;
    double offset = 0.0;
    if (!parse_arguments(args, kwargs, "O|d:combined_with", {"port_spec", "offset"}, &other_object, &offset))
        return nullptr;
    const PortSpec* other = other_spec(other_object);
    int64_t offset_value = 0;
    // The type is tested before the offset is converted, so a wrong first argument is reported as
    // a TypeError whatever the offset is.
    if (!other || !length_to_database(offset, "offset", offset_value)) return nullptr;
    return to_python(std::make_shared<PortSpec>(spec_of(self).combined_with(*other, offset_value)));
}

PyObject* port_spec_profile_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* other_object = nullptr;
    if (!parse_arguments(args, kwargs, "O:profile_matches", {"port_spec"}, &other_object)) return nullptr;
    // Called for its type check alone; the comparison then takes shared ownership of the other
    // spec through shared_core_of.
    if (!other_spec(other_object)) return nullptr;
    return PyBool_FromLong(spec_of(self).profile_matches(shared_core_of<PortSpec>(other_object)));
}

// Limits are integers in database units, so the exact comparison is meaningful: two user values
// that convert to the same grid value count as one height.
PyObject* port_spec_is_1d(PyObject* self) {
    const auto& limits = spec_of(self).limits;
    return PyBool_FromLong(limits[0] == limits[1]);
}

PyObject* port_spec_target_neff(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* frequencies_object = nullptr;
    PyObject* technology_object = nullptr;
    if (!parse_arguments(args, kwargs, "O|O:_target_neff", {"frequencies", "technology"}, &frequencies_object,
                         &technology_object))
        return nullptr;
    std::vector<double> frequencies;
    if (!parse_doubles(frequencies_object, "frequencies", frequencies)) return nullptr;
    // The value comes back as a plain double, and 0.0 is also what a failure returns, so the
    // pending exception is what decides.
    const double neff = effective_target_neff(spec_of(self), frequencies, technology_object);
    if (PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(neff);
}

// Python reads this table up to the empty last entry, so new methods go before LUMORA_TABLE_END.
// Docstrings open with the call signature and a "--" line, which CPython takes out and shows as
// the signature; changing an argument list means changing that line as well.
PyMethodDef port_spec_methods[] = {
    LUMORA_VALUE_COPY_METHODS(PortSpec,
                              "copy(self)\n--\n\nCreate a copy of this port specification.\n\nReturns:\n    PortSpec: "
                              "New copy."),
    LUMORA_METHOD("symmetric", port_spec_symmetric,
                  "symmetric(self)\n--\n\nCheck whether the path profiles are symmetric about the port axis.\n\n"
                  "Returns:\n    bool: Symmetry flag."),
    LUMORA_METHOD("inverted", port_spec_inverted,
                  "inverted(self)\n--\n\nThe port specification seen from the other side (path profile offsets "
                  "mirrored). A symmetric specification returns itself.\n\nReturns:\n    PortSpec: Inverted "
                  "specification."),
    LUMORA_METHOD("path_profile_for", port_spec_path_profile_for,
                  "path_profile_for(self, layer, technology=None)\n--\n\nPath profiles on a layer.\n\nArgs:\n"
                  "    layer (str | tuple[int, int]): Layer.\n    technology (Technology | None): Technology used to "
                  "resolve layer names.\n\nReturns:\n    None, (width, offset), or (list of widths, list of "
                  "offsets)."),
    LUMORA_METHOD("get_paths", port_spec_get_paths,
                  "get_paths(self, origin, scale_width=True)\n--\n\nPaths of the path profiles starting at an "
                  "origin, to be continued with path sections.\n\nArgs:\n    origin (Sequence[float]): Start "
                  "point.\n    scale_width (bool): Whether the widths and offsets scale with the path.\n\nReturns:\n"
                  "    list[tuple[tuple[int, int], Path]]: Layers and paths, one per path profile."),
    LUMORA_METHOD("path_profiles_list", port_spec_path_profiles_list,
                  "path_profiles_list(self)\n--\n\nPath profiles as a list of (width, offset, layer) tuples.\n\n"
                  "Returns:\n    list[tuple[float, float, tuple[int, int]]]: Path profiles."),
    LUMORA_METHOD("combined_with", port_spec_combined_with,
                  "combined_with(self, port_spec, offset=0)\n--\n\nA port specification with the path profiles of "
                  "both, those of the argument shifted laterally.\n\nArgs:\n    port_spec (PortSpec): Second "
                  "specification.\n    offset (float): Lateral offset of the second profiles.\n\nReturns:\n"
                  "    PortSpec: Combined specification."),
    LUMORA_METHOD("profile_matches", port_spec_profile_matches,
                  "profile_matches(self, port_spec)\n--\n\nCheck whether ports with both specifications fit "
                  "together.\n\nArgs:\n    port_spec (PortSpec): Other specification.\n\nReturns:\n    bool: "
                  "Matching flag."),
    LUMORA_METHOD("to_orvix_impedance_calculator", port_spec_to_orvix_impedance_calculator,
                  "to_orvix_impedance_calculator(self, extrapolate_to_endpoints=True, snap_to_grid=True)\n--\n\n"
                  "Impedance calculator from the integration paths of this electrical specification, for a port at "
                  "the origin facing +x.\n\nArgs:\n    extrapolate_to_endpoints (bool): Passed to the voltage "
                  "integral.\n    snap_to_grid (bool): Snap the integration paths to the simulation grid.\n\n"
                  "Returns:\n    orvix.ImpedanceCalculator: The calculator."),
    LUMORA_METHOD("to_orvix", port_spec_to_orvix,
                  "to_orvix" LUMORA_MODE_SOLVER_SIGNATURE
                  "Mode solver for this specification, for a port at the origin facing +x.\n\n"
                  LUMORA_MODE_SOLVER_LEADING_ARGS LUMORA_MODE_SOLVER_EXTRUSION_TECHNOLOGY
                  "\n" LUMORA_MODE_SOLVER_RETURNS),
    LUMORA_METHOD("_is_1D", port_spec_is_1d, nullptr),
    LUMORA_METHOD("_target_neff", port_spec_target_neff, nullptr),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_DESCRIPTION "Description."
// These have to stay string literals: the compiler joins them with the neighbouring literals in
// the attribute table and in PORT_SPEC_DOC, which a char pointer would not allow.
#define ABOUT_WIDTH "Port width."
#define ABOUT_LIMITS "Vertical port limits."
#define ABOUT_NUM_MODES "Number of modes."
#define ABOUT_ADDED_SOLVER_MODES "Modes computed by the mode solver in addition to num_modes."

// Most entries join two parts: an access, which reads or writes the core field, and a converter,
// which checks and translates the Python value. Fields with side conditions use LUMORA_ACCESS with
// one of the structs above, for example num_modes, which goes through set_num_modes so that the
// impedance follows the count.
PyGetSetDef port_spec_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ACCESS("classification", PortSpec, Accessor<&PortSpec::is_electrical>, Classification,
                           "str: Port classification: \"electrical\" or \"optical\" (read only)."),
    LUMORA_FIELD("description", PortSpec, description, Utf8, "str: " ABOUT_DESCRIPTION),
    LUMORA_FIELD("width", PortSpec, width, Width, "float: " ABOUT_WIDTH),
    LUMORA_FIELD("limits", PortSpec, limits, Undeletable<UserPair<true>>, "numpy.ndarray: " ABOUT_LIMITS),
    LUMORA_FIELD("default_radius", PortSpec, default_radius, Radius,
                 "float: Default bend radius for routes using this specification."),
    LUMORA_ACCESS("num_modes", PortSpec, NumModes, ModeCount, "int: " ABOUT_NUM_MODES),
    LUMORA_FIELD("added_solver_modes", PortSpec, added_solver_modes, SolverModeCount, "int: " ABOUT_ADDED_SOLVER_MODES),
    LUMORA_FIELD("polarization", PortSpec, polarization, PolarizationName,
                 "str: Mode polarization filter: \"TE\", \"TM\", or \"\"."),
    LUMORA_FIELD("target_neff", PortSpec, target_neff, FloatOrNone,
                 "float | None: Effective index that seeds the mode solver."),
    LUMORA_ACCESS("path_profiles", PortSpec, Profiles, ProfileTable,
                  "list | dict: Path profiles as (width, offset, layer) tuples, named or not."),
    LUMORA_ACCESS("voltage_path", PortSpec, ElectricalPath<&ElectricalSpec::voltage_path>, PathPoints,
                  "numpy.ndarray | None: Voltage integration path of an electrical specification."),
    LUMORA_ACCESS("current_path", PortSpec, ElectricalPath<&ElectricalSpec::current_path>, PathPoints,
                  "numpy.ndarray | None: Current integration contour of an electrical specification."),
    LUMORA_ACCESS("impedance", PortSpec, Impedance, ImpedanceObject,
                  "Interpolator | None: Characteristic impedance of an electrical specification."),
    LUMORA_ATTRIBUTES_END,
};

// The first line repeats the keywords and defaults that port_spec_init parses, and CPython shows
// it as the signature, so the two have to change together. The default None for target_neff is
// stored as 0.
const char* const PORT_SPEC_DOC =
    "PortSpec(description, width, limits, num_modes=1, polarization=None, target_neff=None, path_profiles=(), "
    "added_solver_modes=0, voltage_path=None, current_path=None, default_radius=0, impedance=None)\n--\n\n"
    "Port specification: the cross-section of a waveguide at a port.\n\n"
    "Args:\n"
    "    description (str): " ABOUT_DESCRIPTION "\n"
    "    width (float): " ABOUT_WIDTH "\n"
    "    limits (Sequence[float]): " ABOUT_LIMITS "\n"
    "    num_modes (int): " ABOUT_NUM_MODES "\n"
    "    polarization (str | None): \"TE\", \"TM\", or None.\n"
    "    target_neff (float | None): Effective index that seeds the mode solver; None derives it from the "
    "technology.\n"
    "    path_profiles (Sequence | dict): Path profiles (width, offset, layer), optionally named.\n"
    "    added_solver_modes (int): " ABOUT_ADDED_SOLVER_MODES "\n"
    "    voltage_path (Sequence | None): Voltage integration path; given (even empty) for electrical ports.\n"
    "    current_path (Sequence | Structure | None): Current integration contour.\n"
    "    default_radius (float): Default bend radius.\n"
    "    impedance (complex | Interpolator | None): Characteristic impedance.";

}  // namespace

// Reads one (width, offset, layer) item into database units, with the label naming the item in
// errors. Fields are written as they are read, so after a failure the profile may be half filled
// and must be thrown away, as the callers here do with their locals.
bool parse_path_profile(PyObject* object, const char* label, PathProfile& profile) {
    if (!object || object == Py_None) return fail_with_format(PyExc_TypeError, "'%s' cannot be 'None'.", label);
    if (!PySequence_Check(object) || PySequence_Size(object) != 3) {
        // PySequence_Size may have raised an error of its own; clearing it leaves only the message
        // about the expected length.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of length 3.", label);
        return false;
    }
    // The tuple holds its own references, so a __float__ method that alters the original list
    // cannot free or swap the items still to be read.
    PyRef items(PySequence_Tuple(object));
    if (!items) return false;
    const double width = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), 0));
    // -1.0 is both the failure value and a possible input, so the pending error tells them apart.
    // A real -1.0 goes on and is refused by the sign check below.
    if (width == -1.0 && PyErr_Occurred()) return false;
    ErrorHandler refused;
    if (!checked_signed_length(width, label, true, "Width must be positive.", profile.width, refused))
        return fail_from(refused);
    const double offset = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), 1));
    if (offset == -1.0 && PyErr_Occurred()) return false;
    // The offset has no sign check: profiles may lie on either side of the port axis.
    if (!length_to_database(offset, label, profile.offset)) return false;
    // The layer is returned by value, so failure shows only as a pending exception, which the
    // return statement turns into false.
    profile.layer = parse_layer_for_technology(PyTuple_GET_ITEM(items.get(), 2), "");
    return !PyErr_Occurred();
}

// Accepts a dict of named profiles or an iterable of unnamed ones. Entries are added as they are
// parsed, so a failure can leave some behind; callers pass an empty local map and drop it on
// false. With refuse_none unset, null and None leave the map empty and succeed.
bool parse_path_profiles(PyObject* object, bool refuse_none, PathProfileMap& profiles) {
    if (!object || object == Py_None) {
        if (!refuse_none) return true;
        PyErr_SetString(PyExc_TypeError, "'path_profiles' cannot be 'None'.");
        return false;
    }
    if (PyDict_Check(object)) {
        // A snapshot: converting an item may run Python code that changes the dict.
        PyRef items(PyDict_Items(object));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            std::string name;
            if (!PyUnicode_Check(key)) return fail_with(PyExc_TypeError, "Keys in 'path_profiles' must be strings.");
            // The key is converted before its value because it serves as the label: a bad profile
            // under "core" is reported as 'core'.
            if (!python_to_utf8(key, name)) return false;
            PathProfile profile;
            if (!parse_path_profile(PyTuple_GET_ITEM(pair, 1), name.c_str(), profile)) return false;
            profiles.emplace(std::move(name), profile);
        }
        return true;
    }
    // The position gives both the error label and the generated name. The third item is reported
    // as path_profiles[2] and stored under unnamed_profile_name(2).
    std::size_t index = 0;
    return for_each_item(object, "Argument 'path_profiles' must be iterable.", [&](PyObject* item) {
        const std::string label = "path_profiles[" + std::to_string(index) + "]";
        PathProfile profile;
        if (!parse_path_profile(item, label.c_str(), profile)) return false;
        profiles.emplace(unnamed_profile_name(index++), profile);
        return true;
    });
}

// Accepts None, an Interpolator or a plain number. The result is null with true for no impedance,
// and false comes with a Python error.
bool parse_impedance(PyObject* object, uint32_t num_modes, std::shared_ptr<Interpolator>& impedance) {
    // Reset first, so neither the None case nor a failure leaves an earlier impedance in the
    // caller's pointer.
    impedance.reset();
    if (!object || object == Py_None) return true;
    if (PyObject_TypeCheck(object, &python_type<Interpolator>())) {
        ErrorHandler error;
        // The interpolator is fitted to the mode count; when that fails the result is null and the
        // collected reason becomes the Python error.
        impedance = impedance_for_modes(core_of<Interpolator>(object), num_modes, error);
        return impedance || fail_from(error);
    }
    // Real numbers work too: 50 is read as 50+0j and made into a constant impedance for the given
    // number of modes. As with floats, a real part of -1.0 means failure only when an error is
    // pending.
    const Py_complex z = PyComplex_AsCComplex(object);
    if (z.real == -1.0 && PyErr_Occurred()) return false;
    impedance = constant_impedance({z.real, z.imag}, num_modes);
    return true;
}

// Finds the largest real permittivity over the media, frequencies and diagonal entries and returns
// its square root: values of 2.25 and 12.25 give 3.5. Failure gives 0.0 with a Python error
// pending, which cannot be mistaken for a result because valid ones are at least 1.
double max_refractive_index(const std::vector<std::shared_ptr<Medium>>& media, const std::vector<double>& frequencies) {
    PyRef array(doubles_to_array(frequencies));
    if (!array) return 0.0;
    // Starting at 1 gives an empty media list the index 1. It also means that the negative real
    // permittivity of a metal never reaches the square root.
    double maximum = 1.0;
    for (const auto& medium : media) {
        auto* orvix = dynamic_cast<const OrvixBaseModel*>(medium.get());
        PyObject* model = orvix ? orvix->model(false) : nullptr;
        if (!model) {
            // A wrapper without an object has already set its error in model(), but a medium of
            // another kind has not, so the message is added only when none is pending.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
            return 0.0;
        }
        // One call covers all the frequencies. The result is iterated entry by entry, and the real
        // part of an entry may be a single number or an array.
        PyRef result(PyObject_CallMethod(model, "eps_diagonal_numerical", "O", array.get()));
        if (!result) return 0.0;
        PyRef iterator(PyObject_GetIter(result.get()));
        if (!iterator) return 0.0;
        while (PyRef entry{PyIter_Next(iterator.get())}) {
            PyRef real(PyObject_GetAttrString(entry.get(), "real"));
            if (!real) return 0.0;
            for (double value : parse_scalar_or_doubles(real.get(), "permittivity", true))
                if (value > maximum) maximum = value;
            if (PyErr_Occurred()) return 0.0;
        }
        // PyIter_Next returns null both at the end and on an exception, so the loop's normal exit
        // still needs this test.
        if (PyErr_Occurred()) return 0.0;
    }
    return std::sqrt(maximum);
}

double effective_target_neff(const PortSpec& spec, const std::vector<double>& frequencies, PyObject* technology) {
    if (spec.target_neff != 0.0) return spec.target_neff;
    const std::shared_ptr<Technology> t = technology_from_python(technology);
    if (!t) return 0.0;
    // The kind of media follows the frequencies asked for, not whether the spec itself is
    // electrical.
    const unsigned classification = frequencies_are_electrical(frequencies) ? ElectricalMedium : OpticalMedium;
    return max_refractive_index(t->media_across(spec.limits, classification), frequencies);
}

// Puts the documentation, the tables, the initialiser and the allocator above together as the
// Python type, so it has to follow their definitions.
LUMORA_WRAPPER_TYPE(PortSpec, "lumora.PortSpec", PORT_SPEC_DOC, port_spec_methods, port_spec_getset, port_spec_init,
                    port_spec_new, equality_richcompare<PortSpec>)

}  // namespace lumo::py
