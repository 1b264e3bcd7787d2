// Exports of the 3D ports to the sister simulation package: mode sources and monitors of fiber ports,
// Gaussian beam sources and overlap monitors of Gaussian ports.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "bindings/base/module_state.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/converters.h"
#include "bindings/design/port3d.h"
#include "bindings/design/port_orvix.h"
#include "bindings/solid/structure3d.h"
#include "bindings/technology/port_spec.h"
#include "bindings/technology/technology.h"
#include "design/port3d.h"
#include "solid/extruded.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// Multiplying by it turns degrees into radians; dividing by it, as fiber_structures does, turns
// radians into degrees.
constexpr double TO_RADIANS = std::numbers::pi / 180.0;

// Scales database units to user units: 150000 becomes 1.5.
PyObject* user_triple(const std::array<double, 3>& values) {
    return Py_BuildValue("(ddd)", values[0] * 1e-5, values[1] * 1e-5, values[2] * 1e-5);
}

// The stored target index, or the largest index of the background and the cross-section media.
double fiber_target_neff(const FiberMode& mode, const std::vector<double>& frequencies, PyObject* technology) {
    // Zero stands for a target that was not set; any other stored value wins, and the technology
    // isn't looked up at all.
    if (mode.target_neff != 0.0) return mode.target_neff;
    const std::shared_ptr<Technology> t = technology_from_python(technology);
    // The returned 0.0 is no usable index here: the caller must check for a pending Python error.
    if (!t) return 0.0;
    const unsigned classification = frequencies_are_electrical(frequencies) ? ElectricalMedium : OpticalMedium;
    std::vector<std::shared_ptr<Medium>> media;
    // The background is optional and depends on whether the frequencies are electrical or optical;
    // without one, the cross-section media alone decide.
    if (auto background = t->background_media.get(classification)) media.push_back(std::move(background));
    for (const CrossSectionItem& item : mode.cross_section) media.push_back(item.medium);
    return max_refractive_index(media, frequencies);
}

// Builds the mode specification and also fills p with the port's plane. Callers read centre, size
// and direction from p afterwards, so this has to run before they do.
PyObject* fiber_mode_spec(const Port3D& port, const std::vector<double>& frequencies, PyObject* technology,
                          bool group_index, bool use_angle_rotation, Port3DAxisProperties& p) {
    const auto& mode = static_cast<const FiberMode&>(*port.mode);
    p = port.axis_aligned_properties({}, {});
    const double neff = fiber_target_neff(mode, frequencies, technology);
    if (PyErr_Occurred()) return nullptr;
    PyRef sort(mode_sort_spec(mode.polarization));
    if (!sort) return nullptr;
    // Rotation is used only on request, when the direction is tilted and the tilt lies in a
    // coordinate plane. A theta of 10 with phi 90 qualifies; theta 10 with phi 30 doesn't, nor
    // does theta 0.
    const bool angle_rotation =
        use_angle_rotation && !is_multiple(p.angle_theta, 360.0) && is_multiple(p.angle_phi, 90.0);
    // The solver is asked for the port's modes plus the extra solver modes, so 2 and 1 give 3. The
    // cast matters because 'k' reads an unsigned long from the variable arguments. Angles change
    // from degrees to radians here.
    return orvix_call(module_state().orvix.mode_spec,
                      Py_BuildValue("{s:k,s:d,s:O,s:d,s:d,s:O,s:O,s:s}", "num_modes",
                                    (unsigned long)(mode.mode_count) + mode.solver_mode_count, "target_neff", neff,
                                    "sort_spec", sort.get(), "angle_theta", p.angle_theta * TO_RADIANS, "angle_phi",
                                    p.angle_phi * TO_RADIANS, "group_index_step", group_index ? Py_True : Py_False,
                                    "angle_rotation", angle_rotation ? Py_True : Py_False, "precision", "double"));
}

// The plane of a Gaussian port for the frequencies and medium, and the beam's common keywords.
struct BeamPlane {
    // Kept after the plane is computed because the source export also builds its pulse from them.
    std::vector<double> frequencies;
    Port3DAxisProperties p;
    PyRef center, size;
    // Waist values are in user units and the polarization angle is in radians, ready for the
    // export calls.
    double waist_radius = 0, waist_distance = 0, pol_angle = 0;
};

// Frequencies are read first because the permittivities are evaluated at them, and both are
// checked before the plane is computed from them. Any failure returns false with the Python error.
bool gaussian_plane(const Port3D& port, PyObject* frequencies_object, PyObject* medium, BeamPlane& plane) {
    std::vector<double> permittivities;
    if (!read_frequencies(frequencies_object, plane.frequencies) ||
        !read_permittivities(medium, plane.frequencies, permittivities) ||
        !check_beam_arguments(plane.frequencies, permittivities))
        return false;
    plane.p = port.axis_aligned_properties(plane.frequencies, permittivities);
    plane.center = PyRef(user_triple(plane.p.center));
    plane.size = PyRef(user_triple(plane.p.size));
    const auto& mode = static_cast<const GaussianMode&>(*port.mode);
    plane.waist_radius = mode.waist_radius * 1e-5;
    // The stored waist position is turned into a distance relative to the propagation direction,
    // so its sign depends on it: 200000 gives -2.0 for '+' and 2.0 for '-'.
    plane.waist_distance = (plane.p.direction == '+' ? -mode.waist_position : mode.waist_position) * 1e-5;
    plane.pol_angle = mode.polarization_angle * TO_RADIANS;
    // The triples are Python objects and may fail to be created; a null one means the error is
    // already set.
    return plane.center && plane.size;
}

}  // namespace

namespace {

// The mode source or monitor of a fiber port.
PyObject* fiber_mode_export(PyObject* self, PyObject* args, PyObject* kwargs, bool source) {
    ModeExportArguments a;
    // Done before parsing, so that a name given by the caller is not wiped out.
    if (!source) a.name = nullptr;
    if (!parse_mode_export(args, kwargs, source, a)) return nullptr;
    const Port3D* port = port3d_of(self);
    if (!port || !read_frequencies(a.frequencies_object, a.frequencies)) return nullptr;
    // Checked for sources only, against the port's own modes; the extra solver modes are not part
    // of num_modes.
    if (source && !check_mode_index(a.mode_index, long(port->num_modes()))) return nullptr;
    Port3DAxisProperties p;
    // No group index is requested for these exports; only the mode solver export lets the user ask
    // for it.
    PyRef mode_spec(fiber_mode_spec(*port, a.frequencies, a.technology, false, a.use_angle_rotation != 0, p));
    if (!mode_spec) return nullptr;
    return mode_export(a, source, mode_spec.get(), p.center, p.size, p.direction);
}

// The arguments of the Gaussian port exports and the beam plane; false with the Python error.
bool gaussian_export_arguments(PyObject* self, PyObject* args, PyObject* kwargs, bool source, PyObject*& name,
                               PyObject*& frequencies_object, BeamPlane& plane) {
    // Stays null when the argument is left out. All three objects are borrowed from args and
    // kwargs, so they are valid only while the calling method runs.
    PyObject* medium = nullptr;
    // The order of names is the same for both exports, but the monitor needs a name while the
    // source can do without one, so the bar in the format moves.
    if (!parse_arguments(args, kwargs, source ? "O|OO:to_orvix_source" : "OO|O:to_orvix_monitor", {"frequencies",
                         "name", "medium"}, &frequencies_object, &name, &medium))
        return false;
    const Port3D* port = port3d_of(self);
    return port && gaussian_plane(*port, frequencies_object, medium, plane);
}

}  // namespace

PyObject* fiber_port_to_orvix_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    return fiber_mode_export(self, args, kwargs, true);
}

PyObject* fiber_port_to_orvix_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    return fiber_mode_export(self, args, kwargs, false);
}

namespace {

// Guards the unchecked cast to FiberMode in fiber_structures: a missing mode or one of another
// kind must be refused before that call.
bool is_fiber_port(const Port3D& port) {
    if (port.mode && port.mode->kind == PortModeKind::Fiber) return true;
    PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return false;
}

// The fiber's cross-section extruded between the extrusion limits along the input direction, placed at the
// port: one Structure per cross-section item.
PyObject* fiber_structures(const Port3D& port) {
    // The mode is held, and its cross-section copied, before any Python code (warnings, conversions) runs.
    const std::shared_ptr<const PortMode> held = port.mode;
    // A reference into the held mode, which therefore stays valid even if Python code run by a
    // warning gives the port another mode.
    const auto& mode = static_cast<const FiberMode&>(*held);
    const Port3DAxisProperties p = port.axis_aligned_properties({}, {});
    const int64_t length = p.min_extrusion_length;
    // The extrusion must reach at least length below and above the port to fill the mode plane.
    // With limits of -500 and 2000 and a length of 1000, only the lower side warns. The export
    // goes on after a warning unless the user's filters turn warnings into exceptions, in which
    // case the call returns -1.
    if (-mode.extrusion_limits.x < length &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "FiberPort lower extrusion limit is too high to build an axis aligned mode solver. Structures "
                     "might be partially missing from the mode solving plane.",
                     1) < 0)
        return nullptr;
    if (mode.extrusion_limits.y < length &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "FiberPort upper extrusion limit is too small to build an axis aligned mode solver. Structures "
                     "might be partially missing from the mode solving plane.",
                     1) < 0)
        return nullptr;
    DoubleVector3 v = port.input_vector;
    const double norm = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // The guard leaves a zero vector as it is instead of dividing by zero.
    if (norm > 0) v = {v.x / norm, v.y / norm, v.z / norm};
    // Rounding can leave v.z slightly beyond 1, where acos would give NaN, hence the clamp.
    const double theta = std::acos(std::clamp(v.z, -1.0, 1.0)) / TO_RADIANS;
    // The angles undo the order of the rotations below. Turning the Z axis by theta about X gives
    // (0, -sin theta, cos theta), and turning that by phi about Z gives (sin theta sin phi, -sin
    // theta cos phi, cos theta). So phi comes from x and -y: the direction (1, 0, 0) has theta 90
    // and phi 90.
    const double phi = std::atan2(v.x, -v.y) / TO_RADIANS;
    const std::array<double, 3> offset{port.center.x * 1e-5, port.center.y * 1e-5, port.center.z * 1e-5};
    const std::vector<CrossSectionItem> section = mode.cross_section;
    return list_of(section, [&](const CrossSectionItem& item) -> PyObject* {
        // Built around the origin along Z, with the extrusion limits measured from the port
        // centre.
        auto solid = std::make_shared<Extruded>(item.structure,
                                                std::array<int64_t, 2>{mode.extrusion_limits.x,
                                                                       mode.extrusion_limits.y},
                                                std::array<int64_t, 2>{0, 0}, ExtrusionAxis::Z, item.medium);
        PyRef geometry(structure3d_to_orvix_geometry(solid));
        if (!geometry) return nullptr;
        geometry = PyRef(orvix_rotated(geometry.get(), theta, 0));
        if (!geometry) return nullptr;
        geometry = PyRef(orvix_rotated(geometry.get(), phi, 2));
        if (!geometry) return nullptr;
        // The shift comes last because the rotations turn about the origin; moving first would
        // swing the fiber away from the port.
        geometry = PyRef(orvix_translated(geometry.get(), offset));
        return geometry ? make_orvix_structure(geometry.get(), item.medium) : nullptr;
    });
}

}  // namespace

PyObject* fiber_port_to_orvix_structures(PyObject* self) {
    const Port3D* port = port3d_of(self);
    if (!port || !is_fiber_port(*port)) return nullptr;
    return fiber_structures(*port);
}

PyObject* fiber_port_to_orvix_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    ModeSolverArguments a;
    if (!parse_mode_solver(args, kwargs, a)) return nullptr;
    const Port3D* port = port3d_of(self);
    // The remaining values are read only once the port is known to be a fiber port, and they fill
    // the fields of a that the references below point to.
    if (!port || !is_fiber_port(*port) || !read_mode_solver_values(a)) return nullptr;
    const std::vector<double>& frequencies = a.frequencies;
    const double m = a.refinement;
    const double fmax = a.max_frequency;
    const std::shared_ptr<Technology>& technology = a.technology;
    Port3DAxisProperties p;
    PyRef mode_spec(
        fiber_mode_spec(*port, frequencies, a.technology_object, a.group_index != 0, a.use_angle_rotation != 0, p));
    if (!mode_spec) return nullptr;
    PyRef structures(fiber_structures(*port));
    if (!structures) return nullptr;
    // The wavelength is the speed of light in micrometres per second over the highest frequency,
    // thus the shortest one, so the grid is fine enough for all frequencies: 2e14 gives about 1.5.
    // The refinement sets both minimum step counts.
    PyRef grid_spec(orvix_call(module_state().orvix.grid_spec_auto,
                               Py_BuildValue("{s:d,s:d,s:d}", "wavelength", 2.99792458e14 / fmax,
                                             "min_steps_per_wvl", m, "min_steps_per_sim_size", m)));
    if (!grid_spec) return nullptr;
    std::array<double, 3> center{}, size{};
    for (int i = 0; i < 3; i++) {
        center[i] = p.center[i] * 1e-5;
        size[i] = p.size[i] * 1e-5;
    }
    std::array<double, 3> simulation_size = size;
    // The mode plane is flat along its axis, so the simulation gets a thickness there: half the
    // sum, which is the mean of the two in-plane sizes. A size of (0, 4, 6) on axis 0 gives a
    // simulation of (5, 4, 6), while the plane itself keeps its size.
    simulation_size[p.axis] = (size[0] + size[1] + size[2]) / 2;
    const unsigned classification = frequencies_are_electrical(frequencies) ? ElectricalMedium : OpticalMedium;
    PyRef medium(background_model(*technology, classification));
    if (!medium) return nullptr;
    return mode_solver_export(structures.get(), medium.get(), grid_spec.get(), false, center, simulation_size, size,
                              a.frequencies_object, mode_spec.get(), p.direction);
}

PyObject* gaussian_port_to_orvix_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* frequencies_object = nullptr;
    // None and not null, because the name goes into Py_BuildValue even when the user gives none,
    // and 'O' fails on a null pointer.
    PyObject* name = Py_None;
    BeamPlane plane;
    if (!gaussian_export_arguments(self, args, kwargs, true, name, frequencies_object, plane)) return nullptr;
    long count = 0;
    // Sets count along with the pulse, so it must run before the keywords are built; count is then
    // passed on as num_freqs.
    PyRef source_time(module_state().orvix.gaussian_pulse(plane.frequencies, count));
    if (!source_time) return nullptr;
    const char direction[2] = {plane.p.direction, 0};
    return orvix_call(
        module_state().orvix.gaussian_beam,
        Py_BuildValue("{s:O,s:l,s:O,s:O,s:s,s:d,s:d,s:d,s:d,s:d,s:O}", "source_time", source_time.get(), "num_freqs",
                      count, "center", plane.center.get(), "size", plane.size.get(), "direction", direction,
                      "angle_theta", plane.p.angle_theta * TO_RADIANS, "angle_phi", plane.p.angle_phi * TO_RADIANS,
                      "pol_angle", plane.pol_angle, "waist_radius", plane.waist_radius, "waist_distance",
                      plane.waist_distance, "name", name));
}

PyObject* gaussian_port_to_orvix_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* frequencies_object = nullptr;
    // Null is fine as a start here: the monitor's format makes the name required, so parsing
    // either sets it or fails.
    PyObject* name = nullptr;
    BeamPlane plane;
    if (!gaussian_export_arguments(self, args, kwargs, false, name, frequencies_object, plane)) return nullptr;
    // The user's own frequencies object is passed on; the parsed list served to check it and to
    // compute the plane. No direction is passed, but the sign of waist_distance already depends on
    // it.
    return orvix_call(
        module_state().orvix.gaussian_overlap_monitor,
        Py_BuildValue("{s:O,s:O,s:O,s:O,s:d,s:d,s:d,s:d,s:d}", "name", name, "freqs", frequencies_object, "center",
                      plane.center.get(), "size", plane.size.get(), "angle_theta", plane.p.angle_theta * TO_RADIANS,
                      "angle_phi", plane.p.angle_phi * TO_RADIANS, "pol_angle", plane.pol_angle, "waist_radius",
                      plane.waist_radius, "waist_distance", plane.waist_distance));
}

}  // namespace lumo::py
