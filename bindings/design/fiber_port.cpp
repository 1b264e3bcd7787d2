/*
 * Defines the Python type for a 3D port whose mode is described by a cross-section extruded along
 * the input direction. Construction turns the arguments into a FiberMode and wraps it in a Port3D;
 * the attributes later read and write that same mode through ModeField, and the 'cross_section'
 * setter reuses the constructor's parser. Lengths are whole database units inside and user units
 * in Python, so they are converted at both edges. The parsers return false on failure, which the
 * constructor passes on to Python as -1. The method and attribute tables tie these functions to
 * their Python names.
 */
#include <cmath>
#include <cstdint>

#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/port3d.h"
#include "bindings/design/port_orvix.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/orvix.h"
#include "design/port3d.h"
#include "geometry/structure.h"

namespace lumo::py {

namespace {

// Shared by the constructor and the attribute setter, so that both refuse a bad value with the
// same text.
const char* const POLARIZATION_ERROR = "Argument 'polarization' must be '', 'TE', 'TM', or None.";

// Two lengths in database units (rounded).
bool parse_length_pair(PyObject* object, const char* name, IntPoint& out) {
    // The parsed value carries no failure flag, so the pending Python error is the test. This
    // needs a call with no error already set, or a good pair would be refused.
    const DoublePoint value = parse_vector2(object, name, true);
    if (PyErr_Occurred()) return false;
    return point_to_database(value, name, out);
}

// Converts a Python sequence of pairs to cross-section items. The items gather in a local vector
// that replaces `out` at the end, so a bad entry halfway through leaves `out` as it was.
bool parse_cross_section(PyObject* object, std::vector<CrossSectionItem>& out) {
    // A str also passes PySequence_Check, so it is excluded by name; otherwise its characters
    // would be taken for items.
    if (!PySequence_Check(object) || PyUnicode_Check(object))
        return fail_with(PyExc_TypeError,
                         "Argument 'cross_section' must be a sequence of '(structure, medium)' tuples.");
    // Fixes the items in a tuple first. The conversions below can run Python code, and a list
    // changed by that code could make the count and the borrowed item pointers stale.
    PyRef items(PySequence_Tuple(object));
    if (!items) return false;
    std::vector<CrossSectionItem> result;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    result.reserve(std::size_t(count));
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PySequence_Check(item) || PyUnicode_Check(item) || PySequence_Size(item) != 2) {
            // PySequence_Size returns -1 with an error set when `__len__` fails. Clearing it lets
            // one message cover a wrong type, a wrong length and a failing length.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd]' must be a sequence with '(structure, medium)'.",
                         i);
            return false;
        }
        PyRef structure_object(PySequence_GetItem(item, 0));
        if (!structure_object) return false;
        std::shared_ptr<Structure> structure = structure_from_python(structure_object.get());
        if (!structure) {
            // An error raised by the conversion itself is kept. The generic TypeError is for an
            // object that was turned down without one.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd][0]' must be a 2D structure.", i);
            return false;
        }
        PyRef medium_object(PySequence_GetItem(item, 1));
        if (!medium_object) return false;
        result.push_back({std::move(structure), make_orvix_base_model(medium_object.get())});
    }
    out = std::move(result);
    return true;
}

// Reads the polarization for the attribute setter, where it arrives as an object; the constructor
// gets its text straight from the argument parser. `out` is reset first, so None, a null object
// and a failed parse leave Polarization::None in it.
bool parse_polarization_object(PyObject* object, Polarization& out) {
    out = Polarization::None;
    if (!object || object == Py_None) return true;
    std::string text;
    if (!python_to_utf8(object, text)) return false;
    if (!parse_polarization(text, out)) return fail_with(PyExc_ValueError, POLARIZATION_ERROR);
    return true;
}

// Checks and converts the arguments in order and attaches the port to `self` as the last step, so
// a refused argument returns -1 before `self` is touched.
int fiber_port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *center_object = nullptr, *vector_object = nullptr, *size_object = nullptr, *limits_object = nullptr;
    PyObject *section_object = nullptr, *neff_object = nullptr;
    int num_modes = 1, added_solver_modes = 0;
    const char* polarization_text = nullptr;
    if (!parse_arguments(args, kwargs, "OOOO|OizOi:FiberPort", {"center", "input_vector", "size", "extrusion_limits",
                         "cross_section", "num_modes", "polarization", "target_neff", "added_solver_modes"},
                         &center_object, &vector_object, &size_object, &limits_object, &section_object, &num_modes,
                         &polarization_text, &neff_object, &added_solver_modes))
        return -1;
    // Read like the attribute: None gives 0 (the default).
    double target_neff = 0.0;
    // The pointer stays null when the argument is omitted, and the setter is then skipped.
    if (neff_object && !FloatOrNone::set(neff_object, "target_neff", target_neff)) return -1;
    IntPoint3 center;
    DoubleVector3 vector;
    if (!parse_center3(center_object, center) || !parse_input_vector(vector_object, vector)) return -1;
    IntPoint size, limits;
    if (!parse_length_pair(size_object, "size", size)) return -1;
    // Signs are dropped, so a size of (-10, 5) gives the same rectangle as (10, 5).
    size = {std::abs(size.x), std::abs(size.y)};
    if (!parse_length_pair(limits_object, "extrusion_limits", limits)) return -1;
    // The test runs on the rounded database value. With 1e5 units per user unit, the inverse of
    // the 1e-5 used below, a lower limit of -0.000004 becomes -0.4, rounds to 0 and is refused,
    // while -1 becomes -100000 and passes.
    if (limits.x >= 0)
        return fail_with(PyExc_ValueError,
                         "The lower 'extrusion_limit' must be negative to guarantee that the cross-section "
                         "structures are present in the port plane.").status();
    // Together with the check above this puts 0, the port plane, strictly inside the extrusion
    // range.
    if (limits.y <= 0)
        return fail_with(PyExc_ValueError,
                         "The upper 'extrusion_limit' must be positive to guarantee that the cross-section "
                         "structures are present in the port plane.").status();
    // Both counts are checked while still signed. The casts to uint32_t below would turn -1 into
    // 4294967295.
    if (num_modes < 1) return fail_with(PyExc_ValueError, "Argument 'num_modes' must be positive.").status();
    if (added_solver_modes < 0)
        return fail_with(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.").status();
    Polarization polarization = Polarization::None;
    // The 'z' format gives a null pointer for None, so None and an omitted argument both keep
    // Polarization::None.
    if (polarization_text && !parse_polarization(polarization_text, polarization))
        return fail_with(PyExc_ValueError, POLARIZATION_ERROR).status();
    auto mode = make_fiber_mode(size, limits, target_neff, uint32_t(num_modes), uint32_t(added_solver_modes),
                                polarization);
    // Fills the new mode in place while nothing else refers to it. An omitted argument skips the
    // parse, but an explicit None reaches it and raises the TypeError for non-sequences.
    if (section_object && !parse_cross_section(section_object, mode->cross_section)) return -1;
    wrapper_set_object(self, std::make_shared<Port3D>(center, vector, std::move(mode), geometry_context()));
    return 0;
}

// The two empty lists stand where a Gaussian port passes frequencies and permittivities. The
// result has six entries, one more than the Gaussian version: the minimal extrusion length comes
// last.
PyObject* fiber_port_axis_aligned_properties(const Port3D& port) {
    const Port3DAxisProperties p = port.axis_aligned_properties({}, {});
    PyRef center(vector3_to_array({p.center[0] * 1e-5, p.center[1] * 1e-5, p.center[2] * 1e-5}));
    if (!center) return nullptr;
    PyRef size(vector3_to_array({p.size[0] * 1e-5, p.size[1] * 1e-5, p.size[2] * 1e-5}));
    if (!size) return nullptr;
    // The direction is a single char, and the 's' format needs a terminated string, hence the
    // added zero.
    const char direction[2] = {p.direction, 0};
    // The 'O' format takes its own references, so the PyRefs can still release theirs on return.
    return Py_BuildValue("(OOsddd)", center.get(), size.get(), direction, p.angle_theta, p.angle_phi,
                         from_database(p.min_extrusion_length));
}

// Cross-section structures and their media, as a list of (structure, medium) tuples.
struct CrossSection {
    // From a copy, which the conversions may not change.
    static PyObject* get(std::vector<CrossSectionItem> section) {
        // Builds one tuple per item; a null from the lambda reports a failed conversion with its
        // error set.
        return list_of(section, [](const CrossSectionItem& item) -> PyObject* {
            PyRef structure(structure_to_python(item.structure));
            if (!structure) return nullptr;
            // The cast gives null both for an empty medium and for one of another class. Either
            // way `medium` ends up null and the RuntimeError is raised, unless the model call has
            // already raised its own error.
            auto* orvix = dynamic_cast<const OrvixBaseModel*>(item.medium.get());
            PyRef medium(orvix ? orvix->model(true) : nullptr);
            if (!medium) return fail_unless_raised(PyExc_RuntimeError, "Missing base model.");
            return PyTuple_Pack(2, structure.get(), medium.get());
        });
    }
    // Python deletes an attribute by calling its setter with a null value. That case has to be
    // caught before the parser, which passes the object straight to PySequence_Check.
    static bool set(PyObject* value, const char* name, std::vector<CrossSectionItem>& out) {
        return !refuse_deletion(value, name) && parse_cross_section(value, out);
    }
};

// '', 'TE' or 'TM' (None for '').
struct FiberPolarization {
    static PyObject* get(Polarization polarization) { return PyUnicode_FromString(polarization_name(polarization)); }
    // Deletion is refused here because parse_polarization_object would accept the null value as
    // None and reset the filter.
    static bool set(PyObject* value, const char* name, Polarization& out) {
        return !refuse_deletion(value, name) && parse_polarization_object(value, out);
    }
};

using Size = ModeField<FiberMode, &FiberMode::size>;
using Limits = ModeField<FiberMode, &FiberMode::extrusion_limits>;
using Section = ModeField<FiberMode, &FiberMode::cross_section>;
using Modes = ModeField<FiberMode, &FiberMode::mode_count>;
using SolverModes = ModeField<FiberMode, &FiberMode::solver_mode_count>;
using PolarizationFilter = ModeField<FiberMode, &FiberMode::polarization>;
using TargetNeff = ModeField<FiberMode, &FiberMode::target_neff>;
using ModeCount = Count<1, long(UINT32_MAX)>;
using SolverModeCount = Count<0, long(UINT32_MAX)>;

// The text before '--' in a docstring is what Python shows as the signature, so it must be kept in
// step with the arguments by hand. The closing entry marks the end of the table.
PyMethodDef fiber_port_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_DEEP_FLAG_COPY_METHODS(port3d_copy_of,
                                  "copy(self, deep=False)\n--\n\nCreate a copy of this port.\n\nArgs:\n    deep "
                                  "(bool): If set, the cross-section structures are copied too.\n\nReturns:\n    "
                                  "FiberPort: New copy."),
    LUMORA_PORT3D_PAIRING_METHODS(FiberPort, "mode", "the mirrored cross-section"),
    LUMORA_METHOD("reflected", port3d_reflected,
                  "reflected(self)\n--\n\nThe port facing the opposite direction, with its cross-section mirrored.\n\n"
                  "Returns:\n    FiberPort: New port."),
    LUMORA_METHOD("_axis_aligned_properties", fiber_port_axis_aligned_properties,
                  "_axis_aligned_properties(self)\n--\n\nAxis-aligned description of the port plane.\n\nReturns:\n"
                  "    tuple[ndarray, ndarray, str, float, float, float]: Center, size, direction ('+' or '-'), polar "
                  "and azimuthal angles (in degrees) and the minimal extrusion length."),
    LUMORA_MODE_EXPORT_METHODS(fiber_port_to_orvix_source, fiber_port_to_orvix_monitor),
    LUMORA_METHOD("to_orvix_structures", fiber_port_to_orvix_structures,
                  "to_orvix_structures(self)\n--\n\nThe fiber waveguide: the cross-section extruded between the "
                  "extrusion limits\nalong the input direction, placed at the port.\n\nReturns:\n"
                  "    list[orvix.Structure]: One structure per cross-section item."),
    LUMORA_METHOD("to_orvix_mode_solver", fiber_port_to_orvix_mode_solver,
                  "to_orvix_mode_solver" LUMORA_MODE_SOLVER_SIGNATURE
                  "Mode solver for this fiber port.\n\n" LUMORA_MODE_SOLVER_LEADING_ARGS
                  "    technology (Technology | None): Technology for the background medium and\n"
                  "      the target index.\n"
                  "    use_angle_rotation (bool): Rotate the mode instead of tilting the mode plane.\n\n"
                  LUMORA_MODE_SOLVER_RETURNS),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_NUM_MODES "Number of modes of the port."
// Has to stay a macro: it is joined with neighbouring string literals, which a `const char*`
// constant does not allow.
#define ABOUT_ADDED_SOLVER_MODES "Modes added to the mode solver besides the port modes."

// These entries act on the port's current mode, not on stored constructor arguments. The lower
// bounds of the two counts, 1 and 0, match the checks in fiber_port_init.
PyGetSetDef fiber_port_getset[] = {
    LUMORA_PORT3D_LEADING_ATTRIBUTES("mode"),
    LUMORA_ACCESS("size", Port3D, Size, Undeletable<UserPoint>,
                  "ndarray: Width and height of the mode-solving rectangle in the cross-section plane."),
    LUMORA_ACCESS("extrusion_limits", Port3D, Limits, Undeletable<UserPoint>,
                  "ndarray: Lower and upper extent of the extruded cross-section along the input vector."),
    LUMORA_ACCESS("cross_section", Port3D, Section, CrossSection,
                  "list[tuple[Structure, Medium]]: Cross-section structures and their media."),
    LUMORA_ACCESS("num_modes", Port3D, Modes, ModeCount, "int: " ABOUT_NUM_MODES),
    LUMORA_ACCESS("added_solver_modes", Port3D, SolverModes, SolverModeCount, "int: " ABOUT_ADDED_SOLVER_MODES),
    LUMORA_ACCESS("polarization", Port3D, PolarizationFilter, FiberPolarization,
                  "str: Polarization used to filter the modes: '', 'TE' or 'TM'."),
    LUMORA_ACCESS("target_neff", Port3D, TargetNeff, FloatOrNone,
                  "float | None: Target effective index for mode solving (None for the default)."),
    LUMORA_ATTRIBUTES_END,
};

// The defaults in the signature repeat those set in fiber_port_init, so a change there needs the
// same change here. A 'target_neff' of None is held as 0.
const char* const FIBER_PORT_DOC =
    "FiberPort(center, input_vector, size, extrusion_limits, cross_section=(), num_modes=1, polarization=None, "
    "target_neff=None, added_solver_modes=0)\n--\n\n"
    "Three-dimensional port of a waveguide extruded from a planar cross-section, such as an optical fiber.\n\n"
    "Args:\n"
    LUMORA_PORT3D_LEADING_ARGS("mode")
    "    size (Sequence[float] | complex): Width and height of the mode-solving rectangle.\n"
    "    extrusion_limits (Sequence[float]): Lower (negative) and upper (positive) extent of the extruded\n"
    "      cross-section along the input vector, relative to the port plane.\n"
    "    cross_section (Sequence[tuple[Structure, Medium]]): Planar structures and their media, centred on the\n"
    "      origin of the cross-section plane.\n"
    "    num_modes (int): " ABOUT_NUM_MODES "\n"
    "    polarization (str | None): Polarization used to filter the modes: 'TE', 'TM' or None.\n"
    "    target_neff (float | None): Target effective index for mode solving.\n"
    "    added_solver_modes (int): " ABOUT_ADDED_SOLVER_MODES "\n\n"
    "Examples:\n"
    "    >>> port = lm.FiberPort((0, 0, 1), (0, 0, -1), (10, 10), (-1, 10), [(lm.Circle(4.1), core)])";

}  // namespace

// A base type: Python code may subclass it.
LUMORA_WRAPPER_TYPE(FiberPort, "lumora.FiberPort", FIBER_PORT_DOC, fiber_port_methods, fiber_port_getset,
                    fiber_port_init, wrapper_new, port3d_richcompare_of<FiberPort>,
                    [](PyTypeObject& t) { t.tp_flags |= Py_TPFLAGS_BASETYPE; })

}  // namespace lumo::py
