/*
 * Defines the Python type for a 3D port that carries a Gaussian beam. Construction scales the
 * lengths to database units, settles the waist position and stores a GaussianMode in a Port3D,
 * which the attributes then edit in place. The field evaluation reads points, frequencies and
 * permittivities into C++ vectors, computes on a private copy of the port with the interpreter
 * lock released, and converts the results to arrays once the lock is held again. The plane
 * description uses the same frequency and medium checks, because the beam's extent depends on
 * both. Waist position and waist distance are two views of one stored value.
 */
#include <cmath>
#include <limits>

#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/parsed_core.h"
#include "bindings/design/port3d.h"
#include "bindings/design/port_orvix.h"
#include "design/port3d.h"

namespace lumo::py {

namespace {

// Used by the constructor and by the WaistRadius setter, so the limit reads the same in both
// places.
const char* const RADIUS_ERROR = "Argument 'waist_radius' must be positive.";
// Likewise shared by the constructor and the Tolerance setter.
const char* const TOLERANCE_ERROR = "Argument 'field_tolerance' must be strictly between 0 and 1.";

// Validates the arguments and attaches the finished port to `self` last, so an error returns -1
// before `self` is touched. The '$' in the format makes 'waist_distance' keyword-only.
int gaussian_port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *center_object = nullptr, *vector_object = nullptr;
    // NaN marks an argument that was not given, since 0 is a valid position and a valid distance.
    // A NaN passed by the caller therefore counts as omitted.
    const double absent = std::numeric_limits<double>::quiet_NaN();
    double waist_radius = 0, waist_position = absent, polarization_angle = 0, field_tolerance = 1e-3;
    double waist_distance = absent;
    if (!parse_arguments(args, kwargs, "OOd|ddd$d:GaussianPort", {"center", "input_vector", "waist_radius",
                         "waist_position", "polarization_angle", "field_tolerance", "waist_distance"}, &center_object,
                         &vector_object, &waist_radius, &waist_position, &polarization_angle, &field_tolerance,
                         &waist_distance))
        return -1;
    IntPoint3 center;
    DoubleVector3 vector;
    if (!parse_center3(center_object, center) || !parse_input_vector(vector_object, vector)) return -1;
    const double radius = waist_radius * double(DATABASE_UNIT);
    // Written as a negated comparison so that NaN, for which `radius > 0` is false, is refused
    // along with zero and negative radii.
    if (!(radius > 0)) return fail_with(PyExc_ValueError, RADIUS_ERROR).status();
    double position = 0;
    // Giving both is an error even when they describe the same waist, so neither has to take
    // precedence.
    if (!std::isnan(waist_position) && !std::isnan(waist_distance))
        return fail_with(PyExc_RuntimeError,
                         "Only one of 'waist_position' and 'waist_distance' must be specified.").status();
    // With neither argument the position stays 0 and the waist lies at the port center. A position
    // is only scaled: 2 becomes 200000 at 1e5 units per user unit. A distance also needs the input
    // vector, which is why the vector is parsed earlier.
    if (!std::isnan(waist_position)) position = waist_position * double(DATABASE_UNIT);
    else if (!std::isnan(waist_distance)) position = GaussianMode::position_for_distance(waist_distance * double(DATABASE_UNIT), vector);
    // Both ends are excluded, and the negated form refuses NaN as well.
    if (!(field_tolerance > 0 && field_tolerance < 1)) return fail_with(PyExc_ValueError, TOLERANCE_ERROR).status();
    auto mode = std::make_shared<GaussianMode>(radius, position, polarization_angle, field_tolerance);
    wrapper_set_object(self, std::make_shared<Port3D>(center, vector, std::move(mode), geometry_context()));
    return 0;
}

// Unlike the fiber version this takes frequencies and a medium, and returns five entries, with no
// extrusion length.
PyObject* gaussian_port_axis_aligned_properties(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *frequencies_object = nullptr, *medium = nullptr;
    const Port3D* port = parsed_core<Port3D>(self, args, kwargs, "O|O:_axis_aligned_properties", {"frequencies",
                                             "medium"}, &frequencies_object, &medium);
    if (!port) return nullptr;
    std::vector<double> frequencies, permittivities;
    // The order matters: the permittivities are read against the frequencies, and the last check
    // needs both lists. Evaluation stops at the first failure. `medium` is null when omitted and
    // is handed on as such.
    if (!read_frequencies(frequencies_object, frequencies) || !read_permittivities(medium, frequencies, permittivities) ||
        !check_beam_arguments(frequencies, permittivities))
        return nullptr;
    const Port3DAxisProperties p = port->axis_aligned_properties(frequencies, permittivities);
    // The properties come in database units; 1e-5 brings them back to user units. The angles are
    // passed through unscaled.
    PyRef center(vector3_to_array({p.center[0] * 1e-5, p.center[1] * 1e-5, p.center[2] * 1e-5}));
    if (!center) return nullptr;
    PyRef size(vector3_to_array({p.size[0] * 1e-5, p.size[1] * 1e-5, p.size[2] * 1e-5}));
    if (!size) return nullptr;
    // The added zero turns the single direction char into the string that the 's' format expects.
    const char direction[2] = {p.direction, 0};
    return Py_BuildValue("(OOsdd)", center.get(), size.get(), direction, p.angle_theta, p.angle_phi);
}

// A coordinate argument of `fields`: one value or many, in database units.
bool read_coordinates(PyObject* object, const char* name, std::vector<double>& out) {
    out = parse_scalar_or_doubles(object, name, true);
    // An empty vector alone would not tell a failed conversion from an empty sequence, so the
    // pending error is tested first.
    if (PyErr_Occurred()) return false;
    // gaussian_port_fields reads element 0 of a coordinate list and takes the point count from
    // these sizes, so an empty list must not get through.
    if (out.empty()) return fail_with_format(PyExc_RuntimeError, "Argument '%s' cannot be empty.", name);
    for (double& value : out) value *= double(DATABASE_UNIT);
    return true;
}

// Evaluates the beam at a list of points for a list of frequencies. Coordinates of one value are
// repeated to match the longer ones, so a line or plane can be given without filling constant
// arrays.
PyObject* gaussian_port_fields(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *x_object = nullptr, *y_object = nullptr, *z_object = nullptr, *frequency_object = nullptr;
    PyObject* medium = nullptr;
    const Port3D* port = parsed_core<Port3D>(self, args, kwargs, "OOOO|O:fields", {"x", "y", "z", "frequency",
                                             "medium"}, &x_object, &y_object, &z_object, &frequency_object, &medium);
    if (!port) return nullptr;
    std::vector<double> x, y, z;
    if (!read_coordinates(x_object, "x", x) || !read_coordinates(y_object, "y", y) ||
        !read_coordinates(z_object, "z", z))
        return nullptr;
    // The count is the first size that is not 1, or the size of z when x and y are both single.
    // Sizes 1, 50, 1 give 50 and three single values give 1; sizes 3, 50, 1 give 3, and y then
    // fails the check below.
    const std::size_t count = x.size() != 1 ? x.size() : y.size() != 1 ? y.size() : z.size();
    bool same_size = true;
    for (const std::vector<double>* values : {&x, &y, &z})
        if (values->size() != 1 && values->size() != count) same_size = false;
    std::vector<double> frequencies = parse_scalar_or_doubles(frequency_object, "frequencies", true);
    if (!same_size) {
        // The frequencies have been parsed by now and may have left an error. A size mismatch
        // takes precedence, so that error is dropped.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Arguments 'x', 'y', and 'z' must have the same size.");
        return nullptr;
    }
    // With the sizes accepted, an error from the frequency conversion is reported here.
    if (PyErr_Occurred()) return nullptr;
    if (frequencies.empty()) return fail_with(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
    std::vector<double> permittivities;
    if (!read_permittivities(medium, frequencies, permittivities) || !check_beam_arguments(frequencies, permittivities))
        return nullptr;

    // Single values are read at index 0 for every point. With x = {0, 1, 2}, y = {5} and z = {0}
    // the points are (0, 5, 0), (1, 5, 0) and (2, 5, 0), before scaling to database units.
    std::vector<DoubleVector3> points(count);
    for (std::size_t i = 0; i < count; i++)
        points[i] = {x[x.size() == 1 ? 0 : i], y[y.size() == 1 ? 0 : i], z[z.size() == 1 ? 0 : i]};
    // One row per point and one column per frequency: 200 points at 3 frequencies give an array of
    // shape (200, 3).
    npy_intp dims[2] = {npy_intp(count), npy_intp(frequencies.size())};
    // PyArray_SimpleNew leaves the memory uninitialised, so the evaluation has to write every
    // element before the array is returned.
    PyRef amplitudes(PyArray_SimpleNew(2, dims, NPY_CDOUBLE));
    if (!amplitudes) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    // std::complex<double> has the layout of two consecutive doubles, as NPY_CDOUBLE does, so the
    // results go straight into the array without a second buffer.
    auto* out = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(amplitudes.get())));
    // A copy of the port, so that the evaluation reads nothing Python code can change meanwhile.
    const std::shared_ptr<Port3D> fixed = make_shared_port3d_copy(*port);
    GaussianFields fields;
    // Nothing in the lambda may use the Python API while the lock is released. It works on local
    // vectors, the copied port and the buffer of an array that Python code has not yet received.
    without_interpreter_lock([&] { fields = fixed->gaussian_fields(points, frequencies, permittivities, out); });
    // A conversion runs only if the one before it succeeded, so none starts with an error pending.
    // The last handle is thus null after any failure, and a single test covers all four.
    PyRef electric_coefficients(doubles_to_array(fields.electric_coefficients));
    PyRef magnetic_coefficients(electric_coefficients ? doubles_to_array(fields.magnetic_coefficients) : nullptr);
    PyRef electric(magnetic_coefficients ? vector3_to_array(fields.electric) : nullptr);
    PyRef magnetic(electric ? vector3_to_array(fields.magnetic) : nullptr);
    if (!magnetic) return nullptr;
    // PyTuple_Pack adds its own references, and the PyRefs drop theirs when the function returns.
    return PyTuple_Pack(5, amplitudes.get(), electric_coefficients.get(), magnetic_coefficients.get(), electric.get(),
                        magnetic.get());
}

// A length kept in database units as a float.
struct FloatLength {
    // Inverse of the scaling in `set`, so a stored 520000 reads as 5.2 at 1e5 units per user unit.
    static PyObject* get(double value) { return PyFloat_FromDouble(value / double(DATABASE_UNIT)); }
    static bool set(PyObject* value, const char* name, double& out) {
        // The value is parsed in user units and scaled afterwards; a failed parse returns before
        // the scaling.
        if (!Float::set(value, name, out)) return false;
        out *= double(DATABASE_UNIT);
        return true;
    }
};

// Adds the range check to FloatLength and inherits its getter. `set` is static and hides the base
// version, so the attribute table has to name this type for the check to run.
struct WaistRadius : FloatLength {
    static bool set(PyObject* value, const char* name, double& out) {
        if (!FloatLength::set(value, name, out)) return false;
        // The comparison is also false for NaN. `out` already holds the refused value at this
        // point, so it is meaningful only when the result is true.
        if (out > 0) return true;
        PyErr_SetString(PyExc_ValueError, RADIUS_ERROR);
        return false;
    }
};

// A plain number without length scaling, held to the same open interval as in gaussian_port_init.
struct Tolerance : Float {
    static bool set(PyObject* value, const char* name, double& out) {
        if (!Float::set(value, name, out)) return false;
        if (out > 0 && out < 1) return true;
        PyErr_SetString(PyExc_ValueError, TOLERANCE_ERROR);
        return false;
    }
};

// The waist position as a signed distance along the dominant axis of the input vector (user units).
struct WaistDistance {
    using Value = double;
    // Takes the whole port rather than one field, because the distance depends on the input vector
    // and is worked out at each read. The unchecked cast relies on the port holding a
    // GaussianMode, as gaussian_port_init provides.
    static double get(const Port3D& port, ErrorHandler&) {
        return static_cast<const GaussianMode&>(*port.mode).waist_distance(port.input_vector) / double(DATABASE_UNIT);
    }
    // Stores the matching waist position and not the distance itself. A later read therefore uses
    // the input vector the port has at that time.
    static bool set(Port3D& port, double distance, const char*, ErrorHandler&) {
        static_cast<GaussianMode&>(*port.mode).waist_position =
            GaussianMode::position_for_distance(distance * double(DATABASE_UNIT), port.input_vector);
        return true;
    }
};

using Radius = ModeField<GaussianMode, &GaussianMode::waist_radius>;
using Position = ModeField<GaussianMode, &GaussianMode::waist_position>;
using Angle = ModeField<GaussianMode, &GaussianMode::polarization_angle>;
using FieldTolerance = ModeField<GaussianMode, &GaussianMode::field_tolerance>;

// The signature texts show 'medium=1.0', while the functions here receive a null object when it is
// omitted and leave that case to read_permittivities.
PyMethodDef gaussian_port_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_DEEP_FLAG_COPY_METHODS(port3d_copy_of,
                                  "copy(self, deep=False)\n--\n\nCreate a copy of this port.\n\nArgs:\n    deep "
                                  "(bool): Accepted for symmetry with the other ports (a Gaussian port holds no shared "
                                  "objects).\n\nReturns:\n    GaussianPort: New copy."),
    LUMORA_PORT3D_PAIRING_METHODS(GaussianPort, "beam", "the same beam seen from the other side"),
    LUMORA_METHOD("reflected", port3d_reflected,
                  "reflected(self)\n--\n\nThe port facing the opposite direction, with the beam seen from the other "
                  "side.\n\nReturns:\n    GaussianPort: New port."),
    LUMORA_METHOD("_axis_aligned_properties", gaussian_port_axis_aligned_properties,
                  "_axis_aligned_properties(self, frequencies, medium=1.0)\n--\n\nAxis-aligned description of the "
                  "port plane, large enough for the beam at every frequency.\n\nArgs:\n    frequencies "
                  "(Sequence[float]): Frequencies.\n    medium (float | Sequence[float] | orvix.Medium): Permittivity "
                  "of the medium.\n\nReturns:\n    tuple[ndarray, ndarray, str, float, float]: Center, size, direction "
                  "('+' or '-'), polar and azimuthal angles (in degrees)."),
    LUMORA_METHOD("fields", gaussian_port_fields,
                  "fields(self, x, y, z, frequency, medium=1.0)\n--\n\nGaussian beam fields of this port.\n\nArgs:\n"
                  "    x (float | Sequence[float]): X coordinates.\n    y (float | Sequence[float]): Y coordinates.\n"
                  "    z (float | Sequence[float]): Z coordinates.\n    frequency (float | Sequence[float]): "
                  "Frequencies.\n    medium (float | Sequence[float] | orvix.Medium): Permittivity of the medium.\n\n"
                  "Returns:\n    tuple[ndarray, ndarray, ndarray, ndarray, ndarray]: Complex amplitudes (points by "
                  "frequencies), electric and magnetic normalisation coefficients per frequency, and the electric and "
                  "magnetic polarization vectors."),
    LUMORA_METHOD("to_orvix_source", gaussian_port_to_orvix_source,
                  "to_orvix_source(self, frequencies, name=None, medium=1.0)\n--\n\nGaussian beam source at this "
                  "port.\n\nArgs:\n    frequencies (Sequence[float]): Frequencies of the source bandwidth.\n    name "
                  "(str | None): Source name.\n    medium (float | Sequence[float] | orvix.Medium): Permittivity of "
                  "the medium.\n\nReturns:\n    orvix.GaussianBeam: The source."),
    LUMORA_METHOD("to_orvix_monitor", gaussian_port_to_orvix_monitor,
                  "to_orvix_monitor(self, frequencies, name, medium=1.0)\n--\n\nGaussian overlap monitor at this "
                  "port.\n\nArgs:\n    frequencies (Sequence[float]): Monitor frequencies.\n    name (str): Monitor "
                  "name.\n    medium (float | Sequence[float] | orvix.Medium): Permittivity of the medium.\n\n"
                  "Returns:\n    orvix.GaussianOverlapMonitor: The monitor."),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_WAIST_RADIUS "Beam waist radius."
// Kept as a macro so that it can be joined with the literals around it in the table and the type's
// docstring.
#define ABOUT_FIELD_TOLERANCE "Relative field magnitude that bounds the port plane."

// The mode counts are read-only constants here, 1 and 0, under the names FiberPort uses for
// writable attributes, so code can read them from either port. Writing 'waist_position' or
// 'waist_distance' changes what the other one returns.
PyGetSetDef gaussian_port_getset[] = {
    LUMORA_PORT3D_LEADING_ATTRIBUTES("beam"),
    LUMORA_READONLY_ACCESS("num_modes", Port3D, Constant<1>, Integer, "int: Number of modes of the port (1)."),
    LUMORA_READONLY_ACCESS("added_solver_modes", Port3D, Constant<0>, Integer, "int: Modes added to the solver (0)."),
    LUMORA_ACCESS("waist_radius", Port3D, Radius, WaistRadius, "float: " ABOUT_WAIST_RADIUS),
    LUMORA_ACCESS("waist_position", Port3D, Position, FloatLength,
                  "float: Signed distance from the port center to the waist along the input vector (positive "
                  "in front of the port plane)."),
    LUMORA_ACCESS("waist_distance", Port3D, WaistDistance, Float,
                  "float: Distance from the waist to the port center along the dominant axis of the input "
                  "vector."),
    LUMORA_ACCESS("polarization_angle", Port3D, Angle, Float,
                  "float: Angle of the electric field from the polarization reference about the input vector "
                  "(in degrees)."),
    LUMORA_ACCESS("field_tolerance", Port3D, FieldTolerance, Tolerance, "float: " ABOUT_FIELD_TOLERANCE),
    LUMORA_ATTRIBUTES_END,
};

// The defaults shown here repeat the initial values in gaussian_port_init and must be changed
// together with them. The bare '*' corresponds to the '$' in the argument format.
const char* const GAUSSIAN_PORT_DOC =
    "GaussianPort(center, input_vector, waist_radius, waist_position=0, polarization_angle=0, "
    "field_tolerance=1.0e-3, *, waist_distance=None)\n--\n\n"
    "Three-dimensional port of a Gaussian beam in a homogeneous medium, such as the beam of a grating or edge "
    "coupler.\n\n"
    "Args:\n"
    LUMORA_PORT3D_LEADING_ARGS("beam")
    "    waist_radius (float): " ABOUT_WAIST_RADIUS "\n"
    "    waist_position (float): Signed distance from the port center to the waist along the input vector.\n"
    "    polarization_angle (float): Angle of the electric field about the input vector (in degrees).\n"
    "    field_tolerance (float): " ABOUT_FIELD_TOLERANCE "\n"
    "    waist_distance (float): Distance from the waist to the port center along the dominant axis of the\n"
    "      input vector (instead of 'waist_position').\n\n"
    "Examples:\n"
    "    >>> port = lm.GaussianPort((0, 0, 1), (0, 0, -1), 5.2)";

}  // namespace

// Passes no extra type setup, whereas FiberPort adds Py_TPFLAGS_BASETYPE there to let Python code
// subclass it.
LUMORA_WRAPPER_TYPE(GaussianPort, "lumora.GaussianPort", GAUSSIAN_PORT_DOC, gaussian_port_methods, gaussian_port_getset,
                    gaussian_port_init, wrapper_new, port3d_richcompare_of<GaussianPort>)

}  // namespace lumo::py
