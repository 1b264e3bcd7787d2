#include <cmath>
#include <cstdint>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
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

const char* const POLARIZATION_ERROR = "Argument 'polarization' must be '', 'TE', 'TM', or None.";

// The core of a FiberPort object.
FiberMode* fiber_mode_of(PyObject* self) {
    Port3D* port = port3d_of(self);
    return port ? static_cast<FiberMode*>(port->mode.get()) : nullptr;
}

// Two lengths in database units (rounded).
bool parse_length_pair(PyObject* object, const char* name, IntPoint& out) {
    const DoublePoint value = parse_vector2(object, name, true);
    if (PyErr_Occurred()) return false;
    return point_to_database(value, name, out);
}

bool parse_cross_section(PyObject* object, std::vector<CrossSectionItem>& out) {
    if (!PySequence_Check(object) || PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'cross_section' must be a sequence of '(structure, medium)' tuples.");
        return false;
    }
    PyRef items(PySequence_Tuple(object));
    if (!items) return false;
    std::vector<CrossSectionItem> result;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    result.reserve(std::size_t(count));
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PySequence_Check(item) || PyUnicode_Check(item) || PySequence_Size(item) != 2) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd]' must be a sequence with '(structure, medium)'.",
                         i);
            return false;
        }
        PyRef structure_object(PySequence_GetItem(item, 0));
        if (!structure_object) return false;
        std::shared_ptr<Structure> structure = structure_from_python(structure_object.get());
        if (!structure) {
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

bool parse_polarization_object(PyObject* object, Polarization& out) {
    out = Polarization::None;
    if (!object || object == Py_None) return true;
    std::string text;
    if (!python_to_utf8(object, text)) return false;
    if (!parse_polarization(text, out)) {
        PyErr_SetString(PyExc_ValueError, POLARIZATION_ERROR);
        return false;
    }
    return true;
}

int fiber_port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"center",       "input_vector",  "size",        "extrusion_limits",
                                     "cross_section", "num_modes",    "polarization", "target_neff",
                                     "added_solver_modes", nullptr};
    PyObject *center_object = nullptr, *vector_object = nullptr, *size_object = nullptr, *limits_object = nullptr;
    PyObject *section_object = nullptr, *neff_object = nullptr;
    int num_modes = 1, added_solver_modes = 0;
    const char* polarization_text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OizOi:FiberPort", const_cast<char**>(keywords),
                                     &center_object, &vector_object, &size_object, &limits_object, &section_object,
                                     &num_modes, &polarization_text, &neff_object, &added_solver_modes))
        return -1;
    double target_neff = 0.0;
    if (neff_object && neff_object != Py_None) {
        target_neff = PyFloat_AsDouble(neff_object);
        if (target_neff == -1.0 && PyErr_Occurred()) return -1;
    }
    IntPoint3 center;
    DoubleVector3 vector;
    if (!parse_center3(center_object, center) || !parse_input_vector(vector_object, vector)) return -1;
    IntPoint size, limits;
    if (!parse_length_pair(size_object, "size", size)) return -1;
    size = {std::abs(size.x), std::abs(size.y)};
    if (!parse_length_pair(limits_object, "extrusion_limits", limits)) return -1;
    if (limits.x >= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "The lower 'extrusion_limit' must be negative to guarantee that the cross-section structures "
                        "are present in the port plane.");
        return -1;
    }
    if (limits.y <= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "The upper 'extrusion_limit' must be positive to guarantee that the cross-section structures "
                        "are present in the port plane.");
        return -1;
    }
    if (num_modes < 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_modes' must be positive.");
        return -1;
    }
    if (added_solver_modes < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.");
        return -1;
    }
    Polarization polarization = Polarization::None;
    if (polarization_text && !parse_polarization(polarization_text, polarization)) {
        PyErr_SetString(PyExc_ValueError, POLARIZATION_ERROR);
        return -1;
    }
    auto mode = make_fiber_mode(size, limits, target_neff, uint32_t(num_modes), uint32_t(added_solver_modes),
                                polarization);
    if (section_object && !parse_cross_section(section_object, mode->cross_section)) return -1;
    wrapper_set_object(self, std::make_shared<Port3D>(center, vector, std::move(mode), geometry_context()));
    return 0;
}

PyObject* fiber_port_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

PyObject* fiber_port_richcompare(PyObject* self, PyObject* other, int op) {
    return port3d_richcompare(self, other, op, &python_type<FiberPort>());
}

PyObject* fiber_port_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port3d_matches(self, args, kwargs, &python_type<FiberPort>());
}

PyObject* fiber_port_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return port3d_is_connected_to(self, args, kwargs, &python_type<FiberPort>(), error);
}

PyObject* fiber_port_axis_aligned_properties(PyObject* self) {
    const Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    const Port3DAxisProperties p = port->axis_aligned_properties({}, {});
    PyRef center(vector3_to_array({p.center[0] * 1e-5, p.center[1] * 1e-5, p.center[2] * 1e-5}));
    if (!center) return nullptr;
    PyRef size(vector3_to_array({p.size[0] * 1e-5, p.size[1] * 1e-5, p.size[2] * 1e-5}));
    if (!size) return nullptr;
    const char direction[2] = {p.direction, 0};
    return Py_BuildValue("(OOsddd)", center.get(), size.get(), direction, p.angle_theta, p.angle_phi,
                         from_database(p.min_extrusion_length));
}

template <IntPoint FiberMode::*Field>
PyObject* get_pair(PyObject* self) {
    const FiberMode* mode = fiber_mode_of(self);
    return mode ? vector2_to_array(to_user_point(mode->*Field)) : nullptr;
}

template <IntPoint FiberMode::*Field>
bool set_pair(PyObject* self, PyObject* value) {
    const char* name = Field == &FiberMode::size ? "size" : "extrusion_limits";
    FiberMode* mode = fiber_mode_of(self);
    if (!mode || refuse_deletion(value, name)) return false;
    IntPoint pair;
    if (!parse_length_pair(value, name, pair)) return false;
    mode->*Field = pair;
    return true;
}

PyObject* get_cross_section(PyObject* self) {
    const FiberMode* mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    PyRef list(PyList_New(Py_ssize_t(mode->cross_section.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < mode->cross_section.size(); i++) {
        const CrossSectionItem& item = mode->cross_section[i];
        PyRef structure(structure_to_python(item.structure));
        if (!structure) return nullptr;
        auto* orvix = dynamic_cast<const OrvixBaseModel*>(item.medium.get());
        PyRef medium(orvix ? orvix->model(true) : nullptr);
        if (!medium) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
            return nullptr;
        }
        PyObject* pair = PyTuple_Pack(2, structure.get(), medium.get());
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), pair);
    }
    return list.release();
}

bool set_cross_section(PyObject* self, PyObject* value) {
    FiberMode* mode = fiber_mode_of(self);
    if (!mode || refuse_deletion(value, "cross_section")) return false;
    return parse_cross_section(value, mode->cross_section);
}

template <uint32_t FiberMode::*Field>
PyObject* get_count(PyObject* self) {
    const FiberMode* mode = fiber_mode_of(self);
    return mode ? PyLong_FromUnsignedLong(mode->*Field) : nullptr;
}

template <uint32_t FiberMode::*Field>
bool set_count(PyObject* self, PyObject* value) {
    const bool modes = Field == &FiberMode::mode_count;
    FiberMode* mode = fiber_mode_of(self);
    if (!mode || refuse_deletion(value, modes ? "num_modes" : "added_solver_modes")) return false;
    const long count = PyLong_AsLong(value);
    if (count == -1 && PyErr_Occurred()) return false;
    if (count < (modes ? 1 : 0) || count > long(UINT32_MAX)) {
        PyErr_SetString(PyExc_ValueError, "Value out of range.");
        return false;
    }
    mode->*Field = uint32_t(count);
    return true;
}

PyObject* get_polarization(PyObject* self) {
    const FiberMode* mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    switch (mode->polarization) {
        case Polarization::TE: return PyUnicode_FromString("TE");
        case Polarization::TM: return PyUnicode_FromString("TM");
        default: return PyUnicode_FromString("");
    }
}

bool set_polarization(PyObject* self, PyObject* value) {
    FiberMode* mode = fiber_mode_of(self);
    if (!mode || refuse_deletion(value, "polarization")) return false;
    Polarization polarization;
    if (!parse_polarization_object(value, polarization)) return false;
    mode->polarization = polarization;
    return true;
}

PyObject* get_target_neff(PyObject* self) {
    const FiberMode* mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    if (mode->target_neff == 0.0) Py_RETURN_NONE;
    return PyFloat_FromDouble(mode->target_neff);
}

bool set_target_neff(PyObject* self, PyObject* value) {
    FiberMode* mode = fiber_mode_of(self);
    if (!mode || refuse_deletion(value, "target_neff")) return false;
    double neff = 0.0;
    if (value != Py_None) {
        neff = PyFloat_AsDouble(value);
        if (neff == -1.0 && PyErr_Occurred()) return false;
    }
    mode->target_neff = neff;
    return true;
}

PyMethodDef fiber_port_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_METHOD("copy", port3d_copy,
                  "copy(self, deep=False)\n--\n\nCreate a copy of this port.\n\nArgs:\n    deep (bool): If set, the "
                  "cross-section structures are copied too.\n\nReturns:\n    FiberPort: New copy."),
    LUMORA_METHOD("__copy__", port3d_shallow_copy, nullptr),
    LUMORA_METHOD("__deepcopy__", port3d_deepcopy, nullptr),
    LUMORA_METHOD("matches", fiber_port_matches,
                  "matches(self, port)\n--\n\nCheck whether this port is at the same place and direction as another, "
                  "with the same mode.\n\nArgs:\n    port (FiberPort): Port to compare.\n\nReturns:\n    bool: "
                  "Whether the ports match."),
    LUMORA_METHOD("is_connected_to", fiber_port_is_connected_to,
                  "is_connected_to(self, port)\n--\n\nCheck whether this port faces another at the same place with "
                  "the mirrored cross-section.\n\nArgs:\n    port (FiberPort): Port to test.\n\nReturns:\n    bool: "
                  "Whether the ports are connected."),
    LUMORA_METHOD("reflected", port3d_reflected,
                  "reflected(self)\n--\n\nThe port facing the opposite direction, with its cross-section mirrored.\n\n"
                  "Returns:\n    FiberPort: New port."),
    LUMORA_METHOD("_axis_aligned_properties", fiber_port_axis_aligned_properties,
                  "_axis_aligned_properties(self)\n--\n\nAxis-aligned description of the port plane.\n\nReturns:\n"
                  "    tuple[ndarray, ndarray, str, float, float, float]: Center, size, direction ('+' or '-'), polar "
                  "and azimuthal angles (in degrees) and the minimal extrusion length."),
    LUMORA_METHOD("to_orvix_source", fiber_port_to_orvix_source,
                  "to_orvix_source(self, frequencies, mode_index=0, name=None, use_angle_rotation=False, "
                  "technology=None)\n--\n\nMode source at this port.\n\nArgs:\n    frequencies (Sequence[float]): "
                  "Frequencies of the source bandwidth.\n    mode_index (int): Index of the injected mode.\n"
                  "    name (str | None): Source name.\n    use_angle_rotation (bool): Rotate the mode instead of "
                  "tilting the mode plane.\n    technology (Technology | None): Technology for the target index.\n\n"
                  "Returns:\n    orvix.ModeSource: The source."),
    LUMORA_METHOD("to_orvix_monitor", fiber_port_to_orvix_monitor,
                  "to_orvix_monitor(self, frequencies, name, use_angle_rotation=False, technology=None)\n--\n\n"
                  "Mode monitor at this port.\n\nArgs:\n    frequencies (Sequence[float]): Monitor frequencies.\n"
                  "    name (str): Monitor name.\n    use_angle_rotation (bool): Rotate the mode instead of tilting "
                  "the mode plane.\n    technology (Technology | None): Technology for the target index.\n\n"
                  "Returns:\n    orvix.ModeMonitor: The monitor."),
    LUMORA_METHOD("to_orvix_structures", fiber_port_to_orvix_structures,
                  "to_orvix_structures(self)\n--\n\nThe fiber waveguide: the cross-section extruded between the "
                  "extrusion limits\nalong the input direction, placed at the port.\n\nReturns:\n"
                  "    list[orvix.Structure]: One structure per cross-section item."),
    LUMORA_METHOD("to_orvix_mode_solver", fiber_port_to_orvix_mode_solver,
                  "to_orvix_mode_solver(self, frequencies, mesh_refinement=None, group_index=False, technology=None, "
                  "use_angle_rotation=False)\n--\n\nMode solver for this fiber port.\n\nArgs:\n"
                  "    frequencies (Sequence[float]): Frequencies of the mode solver.\n"
                  "    mesh_refinement (float | None): Minimal steps per wavelength; None uses the "
                  "configured\n      default.\n    group_index (bool): Compute the group index as well.\n"
                  "    technology (Technology | None): Technology for the background medium and\n"
                  "      the target index.\n"
                  "    use_angle_rotation (bool): Rotate the mode instead of tilting the mode plane.\n\n"
                  "Returns:\n    orvix.plugins.mode.ModeSolver: The mode solver."),
    LUMORA_TABLE_END,
};

PyGetSetDef fiber_port_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ATTRIBUTE("classification", port3d_get_classification, "str: Port classification: 'optical'."),
    LUMORA_ATTRIBUTE("center", port3d_get_center, port3d_set_center, "ndarray: Port center."),
    LUMORA_ATTRIBUTE("input_vector", port3d_get_input_vector, port3d_set_input_vector,
                     "ndarray: Direction of the mode entering the component (unit length)."),
    LUMORA_ATTRIBUTE("size", get_pair<&FiberMode::size>, set_pair<&FiberMode::size>,
                     "ndarray: Width and height of the mode-solving rectangle in the cross-section plane."),
    LUMORA_ATTRIBUTE("extrusion_limits", get_pair<&FiberMode::extrusion_limits>,
                     set_pair<&FiberMode::extrusion_limits>,
                     "ndarray: Lower and upper extent of the extruded cross-section along the input vector."),
    LUMORA_ATTRIBUTE("cross_section", get_cross_section, set_cross_section,
                     "list[tuple[Structure, Medium]]: Cross-section structures and their media."),
    LUMORA_ATTRIBUTE("num_modes", get_count<&FiberMode::mode_count>, set_count<&FiberMode::mode_count>,
                     "int: Number of modes of the port."),
    LUMORA_ATTRIBUTE("added_solver_modes", get_count<&FiberMode::solver_mode_count>,
                     set_count<&FiberMode::solver_mode_count>,
                     "int: Modes added to the mode solver besides the port modes."),
    LUMORA_ATTRIBUTE("polarization", get_polarization, set_polarization,
                     "str: Polarization used to filter the modes: '', 'TE' or 'TM'."),
    LUMORA_ATTRIBUTE("target_neff", get_target_neff, set_target_neff,
                     "float | None: Target effective index for mode solving (None for the default)."),
    LUMORA_ATTRIBUTES_END,
};

const char* const FIBER_PORT_DOC =
    "FiberPort(center, input_vector, size, extrusion_limits, cross_section=(), num_modes=1, polarization=None, "
    "target_neff=None, added_solver_modes=0)\n--\n\n"
    "Three-dimensional port of a waveguide extruded from a planar cross-section, such as an optical fiber.\n\n"
    "Args:\n"
    "    center (Sequence[float]): Port center.\n"
    "    input_vector (Sequence[float]): Direction of the mode entering the component.\n"
    "    size (Sequence[float] | complex): Width and height of the mode-solving rectangle.\n"
    "    extrusion_limits (Sequence[float]): Lower (negative) and upper (positive) extent of the extruded\n"
    "      cross-section along the input vector, relative to the port plane.\n"
    "    cross_section (Sequence[tuple[Structure, Medium]]): Planar structures and their media, centred on the\n"
    "      origin of the cross-section plane.\n"
    "    num_modes (int): Number of modes of the port.\n"
    "    polarization (str | None): Polarization used to filter the modes: 'TE', 'TM' or None.\n"
    "    target_neff (float | None): Target effective index for mode solving.\n"
    "    added_solver_modes (int): Modes added to the mode solver besides the port modes.\n\n"
    "Examples:\n"
    "    >>> port = lm.FiberPort((0, 0, 1), (0, 0, -1), (10, 10), (-1, 10), [(lm.Circle(4.1), core)])";

}  // namespace

template <>
PyTypeObject& python_type<FiberPort>() {
    // A base type: Python code may subclass it.
    static PyTypeObject type = [] {
        PyTypeObject t = make_wrapper_type("lumora.FiberPort", FIBER_PORT_DOC, fiber_port_methods, fiber_port_getset,
                                           LUMORA_SLOT(fiber_port_init), LUMORA_SLOT(fiber_port_new),
                                           LUMORA_SLOT(fiber_port_richcompare));
        t.tp_flags |= Py_TPFLAGS_BASETYPE;
        return t;
    }();
    return type;
}

}  // namespace lumo::py
