/*
 * Turns ports and port specifications into keyword dictionaries for Orvix classes and calls those
 * classes through the Python C API. The port exports check the wrapped object, parse the
 * arguments, take the port's axis-aligned plane and build Orvix objects from it; the mode exports
 * also share one mode specification builder. The mode solver export additionally extrudes the
 * port's profiles into solids and chooses a grid, while the impedance export maps 2D voltage and
 * current paths onto the port plane. A failed step leaves by a null or false return, and owned
 * references sit in PyRef so that early returns release them.
 */
#include "bindings/design/port_orvix.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/guard.h"
#include "bindings/base/wrapper.h"
#include "bindings/solid/structure3d.h"
#include "bindings/technology/orvix.h"
#include "bindings/technology/port_spec.h"
#include "bindings/technology/technology.h"
#include "design/component.h"
#include "design/port.h"
#include "geometry/path.h"
#include "solid/component_extrusion.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

const char* const INVALID_OBJECT = "Invalid object.";

}  // namespace

// Takes ownership of keywords, so callers pass a fresh dictionary and must not release it
// themselves. A null dictionary means that building it failed with a Python exception already set;
// returning null here lets callers nest Py_BuildValue in the call without a check of their own.
PyObject* orvix_call(PyObject* callable, PyObject* keywords) {
    PyRef kwargs(keywords);
    if (!kwargs) return nullptr;
    return PyObject_Call(callable, module_state().orvix.empty_tuple, kwargs.get());
}

namespace {

// The result is a plain pointer into the wrapper's shared object, so it stays valid only while
// self keeps that object. Null comes back with RuntimeError set.
const Port* checked_port(PyObject* self) {
    const Port* port = static_cast<const Port*>(reinterpret_cast<Wrapper*>(self)->object.get());
    if (!port) PyErr_SetString(PyExc_RuntimeError, INVALID_OBJECT);
    return port;
}

// The cross-section check of the mode exports.
bool check_cross_section(const Port& port) {
    if (port.spec && port.spec->limits[0] != port.spec->limits[1]) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "Port specification must have different lower and upper 'limits' to represent a 2D "
                    "cross-section. Mode solving for 1D ports is not supported.");
    return false;
}

}  // namespace

bool read_frequencies(PyObject* object, std::vector<double>& frequencies) {
    if (!parse_doubles(object, "frequencies", frequencies)) return false;
    if (frequencies.empty()) return fail_with(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
    return true;
}

// std::remainder rounds the quotient to the nearest integer, so the result is signed and lies
// within half a step of zero, which is why its absolute value is compared. 270 with step 90 gives
// 0 and passes; 359 with step 360 gives -1 and fails. The tolerance is so small that in practice
// only exact multiples pass.
bool is_multiple(double angle, double step) {
    const double r = std::remainder(angle, step);
    return std::fabs(r) <= 1e-16;
}

// Any polarization other than TE or TM passes an empty dictionary, which leaves the sorting
// specification at the defaults of its class.
PyObject* mode_sort_spec(Polarization polarization) {
    if (polarization == Polarization::TE)
        return orvix_call(module_state().orvix.mode_sort_spec,
                          Py_BuildValue("{s:s,s:d}", "filter_key", "TE_fraction", "filter_reference", 0.5));
    if (polarization == Polarization::TM)
        return orvix_call(module_state().orvix.mode_sort_spec,
                          Py_BuildValue("{s:s,s:d}", "filter_key", "TM_fraction", "filter_reference", 0.5));
    return orvix_call(module_state().orvix.mode_sort_spec, PyDict_New());
}

namespace {

// Fills p as well as returning the specification, so callers get the plane and the angles from one
// computation. They should read p only after a non-null result. The port must have a
// specification, because it is dereferenced without a test.
PyObject* port_mode_spec(const Port& port, const std::vector<double>& frequencies, PyObject* technology,
                         bool group_index, bool use_angle_rotation, AxisAlignedProperties& p) {
    p = port.axis_aligned_properties();
    const double neff = effective_target_neff(*port.spec, frequencies, technology);
    // effective_target_neff returns a plain double, so the Python error indicator is the only sign
    // of failure. Without this check the later calls would run with an exception pending.
    if (PyErr_Occurred()) return nullptr;
    PyRef sort(mode_sort_spec(port.spec->polarization));
    if (!sort) return nullptr;
    PyRef bend_radius;
    int pml = 0;
    if (port.bend_radius == 0) {
        bend_radius = PyRef(Py_NewRef(Py_None));
    } else {
        // Only bent ports get absorbing layers, 12 on both transverse axes; straight ports pass
        // None as the radius and 0 layers.
        pml = 12;
        // The sign depends on the facing: it is flipped for +x and -y and kept for -x and +y. A
        // radius of 1000000 units becomes -10.0 on a port facing +x and 10.0 on one facing -x.
        const bool negate = (p.axis == 0 && p.direction == '+') || (p.axis == 1 && p.direction == '-');
        bend_radius = PyRef(PyFloat_FromDouble((negate ? -port.bend_radius : port.bend_radius) * 1e-5));
        if (!bend_radius) return nullptr;
    }
    // Rotation is requested only if the caller allows it, the port is really tilted in theta, and
    // phi is a multiple of 90 degrees. With theta 10 and phi 90 it is on; with theta 0 or 360, or
    // with phi 45, it stays off.
    const bool angle_rotation =
        use_angle_rotation && !is_multiple(p.angle_theta, 360.0) && is_multiple(p.angle_phi, 90.0);
    const double to_radians = std::numbers::pi / 180.0;
    // The solver is asked for the port's modes plus the added ones, whereas the mode index of a
    // source is checked against the port's own modes alone. The cast matters because the "k"
    // format reads an unsigned long from the variable arguments.
    return orvix_call(
        module_state().orvix.mode_spec,
        Py_BuildValue("{s:k,s:d,s:O,s:d,s:d,s:i,s:O,s:(ii),s:O,s:O,s:s}", "num_modes",
                      (unsigned long)(port.spec->num_modes + port.spec->added_solver_modes), "target_neff", neff,
                      "sort_spec", sort.get(), "angle_theta", p.angle_theta * to_radians, "angle_phi",
                      p.angle_phi * to_radians, "bend_axis", 1, "bend_radius", bend_radius.get(), "num_pml", pml, pml,
                      "group_index_step", group_index ? Py_True : Py_False, "angle_rotation",
                      angle_rotation ? Py_True : Py_False, "precision", "double"));
}

// One integration path of the electrical specification: axis-aligned box or custom contour.
struct PathFrame {
    AxisAlignedProperties p;
    // Index of the horizontal axis that lies in the port plane: 1 for a port along x, 0 for one
    // along y.
    int lateral = 1;
    // Factor from the path's horizontal coordinate to the lateral axis. Its magnitude is
    // 1/cos(theta), and it is negative where the path runs against the axis.
    double s = 1;
    // Lateral coordinate of the port center, already scaled by 1e-5, which is added after s is
    // applied.
    double cl = 0;
};

struct PathBounds {
    int64_t umin, umax, zmin, zmax;
};

// Path x is the horizontal coordinate in the port plane and path y is the height. The path must
// not be empty, since the first point seeds all four bounds.
PathBounds bounds_of(const std::vector<IntPoint>& path) {
    PathBounds b{path[0].x, path[0].x, path[0].y, path[0].y};
    for (const IntPoint& point : path) {
        b.umin = std::min(b.umin, point.x);
        b.umax = std::max(b.umax, point.x);
        b.zmin = std::min(b.zmin, point.y);
        b.zmax = std::max(b.zmax, point.y);
    }
    return b;
}

// Center and size 3-tuples of an axis-aligned integral.
bool aligned_box(const PathFrame& frame, const PathBounds& b, PyRef& center, PyRef& size) {
    // A negative s swaps the two ends, so they are sorted before the size is taken. With s = -1,
    // cl = 0 and bounds 100000 and 300000, the ends are -1 and -3, giving center -2 and size 2
    // rather than -2.
    const double u0 = b.umin * 1e-5 * frame.s + frame.cl, u1 = b.umax * 1e-5 * frame.s + frame.cl;
    const double lo = std::min(u0, u1), hi = std::max(u0, u1);
    double c[3], z[3];
    // The three assignments fill the whole array only if axis is 0 or 1 and lateral is the other
    // of the two. The size along axis is zero, so the box is flat in the port plane.
    c[frame.p.axis] = frame.p.center[frame.p.axis] * 1e-5;
    c[frame.lateral] = (lo + hi) / 2;
    c[2] = (b.zmin + b.zmax) * 1e-5 / 2;
    z[frame.p.axis] = 0;
    z[frame.lateral] = hi - lo;
    z[2] = (b.zmax - b.zmin) * 1e-5;
    center = PyRef(Py_BuildValue("(ddd)", c[0], c[1], c[2]));
    size = PyRef(Py_BuildValue("(ddd)", z[0], z[1], z[2]));
    return center && size;
}

// Sends the vertices as (lateral, height) pairs, with the port's coordinate along its axis as a
// separate position. No sign is passed, so the order of the vertices carries the orientation and
// must be kept.
PyObject* custom_path(PyObject* integral, const PathFrame& frame, const std::vector<IntPoint>& path, bool close) {
    std::vector<DoublePoint> points;
    points.reserve(path.size() + 1);
    for (const IntPoint& point : path) points.push_back({point.x * 1e-5 * frame.s + frame.cl, point.y * 1e-5});
    // The closing vertex is added only when the path does not already end where it starts;
    // otherwise the contour would contain an edge of zero length. A triangle given as 3 points is
    // sent as 4.
    if (close && path.back() != path.front()) points.push_back(points.front());
    PyRef vertices(points_to_array(points));
    if (!vertices) return nullptr;
    return orvix_call(integral, Py_BuildValue("{s:i,s:d,s:O}", "axis", int(frame.p.axis), "position",
                                          frame.p.center[frame.p.axis] * 1e-5, "vertices", vertices.get()));
}

}  // namespace

// The signature followed by "--" and a blank line is the form from which CPython extracts a text
// signature. It has to agree with the keyword names, order and defaults used in parse_mode_export.
const char* const MODE_SOURCE_DOC =
    "to_orvix_source(self, frequencies, mode_index=0, name=None, use_angle_rotation=False, "
    "technology=None)\n--\n\nMode source at this port.\n\nArgs:\n    frequencies (Sequence[float]): "
    "Frequencies of the source bandwidth.\n    mode_index (int): Index of the injected mode.\n"
    "    name (str | None): Source name.\n    use_angle_rotation (bool): Rotate the mode instead of "
    "tilting the mode plane.\n    technology (Technology | None): Technology for the target index.\n\n"
    "Returns:\n    orvix.ModeSource: The source.";

const char* const MODE_MONITOR_DOC =
    "to_orvix_monitor(self, frequencies, name, use_angle_rotation=False, technology=None)\n--\n\n"
    "Mode monitor at this port.\n\nArgs:\n    frequencies (Sequence[float]): Monitor frequencies.\n"
    "    name (str): Monitor name.\n    use_angle_rotation (bool): Rotate the mode instead of tilting "
    "the mode plane.\n    technology (Technology | None): Technology for the target index.\n\n"
    "Returns:\n    orvix.ModeMonitor: The monitor.";

// Everything after "|" in the format is optional, so a source needs only the frequencies while a
// monitor needs a name too. The format letters, the keyword list and the output pointers must stay
// in the same order.
bool parse_mode_export(PyObject* args, PyObject* kwargs, bool source, ModeExportArguments& a) {
    if (source)
        return parse_arguments(args, kwargs, "O|iOpO:to_orvix_source",
                               {"frequencies", "mode_index", "name", "use_angle_rotation", "technology"},
                               &a.frequencies_object, &a.mode_index, &a.name, &a.use_angle_rotation, &a.technology);
    return parse_arguments(args, kwargs, "OO|pO:to_orvix_monitor",
                           {"frequencies", "name", "use_angle_rotation", "technology"}, &a.frequencies_object, &a.name,
                           &a.use_angle_rotation, &a.technology);
}

bool check_mode_index(int mode_index, long num_modes) {
    if (mode_index >= 0 && mode_index < num_modes) return true;
    PyErr_Format(PyExc_ValueError, "Argument 'mode_index' out of range 0 - %ld.", num_modes - 1);
    return false;
}

// Center and size are expected in integer database units held as doubles and are scaled by 1e-5
// here. mode_solver_export differs: it takes values that are already scaled.
PyObject* mode_export(const ModeExportArguments& a, bool source, PyObject* mode_spec,
                      const std::array<double, 3>& center_values, const std::array<double, 3>& size_values,
                      char direction_sign) {
    long count = 0;
    PyRef source_time;
    if (source) {
        // The call also writes count, which is passed on below as num_freqs, so it has to come
        // before the source is built. A monitor skips it and hands over the caller's own
        // frequencies object.
        source_time = PyRef(module_state().orvix.gaussian_pulse(a.frequencies, count));
        if (!source_time) return nullptr;
    }
    PyRef center(Py_BuildValue("(ddd)", center_values[0] * 1e-5, center_values[1] * 1e-5, center_values[2] * 1e-5));
    PyRef size(Py_BuildValue("(ddd)", size_values[0] * 1e-5, size_values[1] * 1e-5, size_values[2] * 1e-5));
    if (!center || !size) return nullptr;
    // The "s" format reads a C string, so the single direction character needs a terminating zero.
    const char direction[2] = {direction_sign, 0};
    if (source)
        return orvix_call(module_state().orvix.mode_source,
                          Py_BuildValue("{s:O,s:O,s:O,s:O,s:s,s:i,s:l,s:O}", "mode_spec", mode_spec, "source_time",
                                        source_time.get(), "center", center.get(), "size", size.get(), "direction",
                                        direction, "mode_index", a.mode_index, "num_freqs", count, "name", a.name));
    return orvix_call(module_state().orvix.mode_monitor,
                      Py_BuildValue("{s:O,s:O,s:s,s:O,s:O,s:O}", "freqs", a.frequencies_object, "mode_spec",
                                    mode_spec, "store_fields_direction", direction, "center", center.get(), "size",
                                    size.get(), "name", a.name));
}

namespace {

// The mode source or monitor of a planar port.
PyObject* port_mode_export(PyObject* self, PyObject* args, PyObject* kwargs, bool source) {
    const Port* port = checked_port(self);
    if (!port || !check_cross_section(*port)) return nullptr;
    ModeExportArguments a;
    // The name is a required argument for a monitor, so parsing is sure to replace this null
    // before the export reads it.
    if (!source) a.name = nullptr;
    if (!parse_mode_export(args, kwargs, source, a) || !read_frequencies(a.frequencies_object, a.frequencies))
        return nullptr;
    // Only the modes of the port itself can be injected: with num_modes 2 the index may be 0 or 1,
    // even if the solver computes additional modes.
    if (source && !check_mode_index(a.mode_index, int(port->spec->num_modes))) return nullptr;
    AxisAlignedProperties p;
    PyRef mode_spec(port_mode_spec(*port, a.frequencies, a.technology, false, a.use_angle_rotation != 0, p));
    if (!mode_spec) return nullptr;
    // Converts the type but not the scale, because mode_export applies the 1e-5 factor itself.
    const auto to_doubles = [](const std::array<int64_t, 3>& v) {
        return std::array<double, 3>{double(v[0]), double(v[1]), double(v[2])};
    };
    return mode_export(a, source, mode_spec.get(), to_doubles(p.center), to_doubles(p.size), p.direction);
}

}  // namespace

PyObject* port_to_orvix_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port_mode_export(self, args, kwargs, true);
}

PyObject* port_to_orvix_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port_mode_export(self, args, kwargs, false);
}

bool parse_mode_solver(PyObject* args, PyObject* kwargs, ModeSolverArguments& a) {
    return parse_arguments(args, kwargs, "O|OpOp:to_orvix_mode_solver",
                           {"frequencies", "mesh_refinement", "group_index", "technology", "use_angle_rotation"},
                           &a.frequencies_object, &a.refinement_object, &a.group_index, &a.technology_object,
                           &a.use_angle_rotation);
}

// Turns the parsed objects into values, filling max_frequency, refinement and technology for the
// solver exports. These fields are complete only if it returns true.
bool read_mode_solver_values(ModeSolverArguments& a) {
    if (!parse_doubles(a.frequencies_object, "frequencies", a.frequencies)) return false;
    if (a.frequencies.empty()) return fail_with(PyExc_ValueError, "At least 1 frequency value required.");
    // A frequency that is not positive has no wavelength to size the grid with.
    for (const double f : a.frequencies)
        if (!(f > 0)) return fail_with(PyExc_ValueError, "Frequencies must be positive.");
    if (a.refinement_object == Py_None) {
        a.refinement = settings().default_mesh_refinement;
    } else {
        a.refinement = PyFloat_AsDouble(a.refinement_object);
        // -1.0 is both a possible value and the error result of PyFloat_AsDouble, so only a
        // pending exception tells them apart.
        if (a.refinement == -1.0 && PyErr_Occurred()) return false;
    }
    // Starting from 0 is enough because the loop above has rejected every value that is not
    // positive, NaN included. The highest frequency gives the shortest wavelength, which is the
    // one that sets the grid.
    a.max_frequency = 0;
    for (const double f : a.frequencies) a.max_frequency = std::max(a.max_frequency, f);
    a.technology = technology_from_python(a.technology_object);
    return a.technology != nullptr;
}

// A dynamic_cast of a null pointer yields null, so a medium that is absent and one of another type
// both end in the same error.
PyObject* background_model(const Technology& technology, unsigned classification) {
    const auto* model = dynamic_cast<const OrvixBaseModel*>(technology.background_media.get(classification).get());
    if (!model) return fail_with(PyExc_RuntimeError, "Missing base model.");
    return model->model(true);
}

// Center and sizes must already be scaled, unlike in mode_export. The simulation and the mode
// plane share one center but have separate sizes, so the plane can be flat inside a domain with
// thickness.
PyObject* mode_solver_export(PyObject* structures, PyObject* medium, PyObject* grid_spec, bool periodic,
                             const std::array<double, 3>& center, const std::array<double, 3>& simulation_size,
                             const std::array<double, 3>& plane_size, PyObject* frequencies_object,
                             PyObject* mode_spec, char direction) {
    PyRef center_tuple(Py_BuildValue("(ddd)", center[0], center[1], center[2]));
    PyRef simulation_tuple(Py_BuildValue("(ddd)", simulation_size[0], simulation_size[1], simulation_size[2]));
    PyRef plane_tuple(Py_BuildValue("(ddd)", plane_size[0], plane_size[1], plane_size[2]));
    if (!center_tuple || !simulation_tuple || !plane_tuple) return nullptr;
    PyRef keywords(Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:d}", "structures", structures, "medium", medium,
                                 "grid_spec", grid_spec, "center", center_tuple.get(), "size",
                                 simulation_tuple.get(), "run_time", 1e-12));
    // The dictionary is kept in a PyRef instead of being built inside the call, so that the
    // boundary entry can be added first. PyDict_SetItemString takes its own reference, so the
    // shared boundary object stays owned by the module state.
    if (!keywords ||
        (periodic &&
         PyDict_SetItemString(keywords.get(), "boundary_spec", module_state().orvix.periodic_boundary) < 0))
        return nullptr;
    // release() gives the dictionary up to orvix_call, which frees it; passing get() instead would
    // release it twice.
    PyRef simulation(orvix_call(module_state().orvix.simulation, keywords.release()));
    if (!simulation) return nullptr;
    PyRef plane(orvix_call(module_state().orvix.box,
                           Py_BuildValue("{s:O,s:O}", "center", center_tuple.get(), "size", plane_tuple.get())));
    if (!plane) return nullptr;
    const char sign[2] = {direction, 0};
    return orvix_call(module_state().orvix.mode_solver,
                      Py_BuildValue("{s:O,s:O,s:O,s:O,s:s}", "simulation", simulation.get(), "plane", plane.get(),
                                    "freqs", frequencies_object, "mode_spec", mode_spec, "direction", sign));
}

namespace {

// The grid of the planar mode solver, refined inside the electrical layers for electrical ports.
PyObject* planar_grid_spec(std::vector<std::shared_ptr<ExtrusionSpec>> used, bool electrical_spec,
                           double wavelength, double m) {
    double max_scale = 1.4;
    PyRef refinements;
    if (electrical_spec) {
        // Drops the layers without an electrical medium by overwriting each with the last element.
        // The index does not advance after a removal, because the element moved in has not been
        // tested yet. The vector is a by-value copy, so the caller's list keeps its contents and
        // order.
        for (std::size_t i = 0; i < used.size();) {
            if (used[i]->media.get(ElectricalMedium)) {
                i++;
                continue;
            }
            used[i] = used.back();
            used.pop_back();
        }
        // Orders by lower minus upper limit, which puts the thickest layer first: limits 0 to 500
        // give -500 and sort before 0 to 200 with -200. Layers of equal thickness keep their
        // relative order.
        std::stable_sort(used.begin(), used.end(), [](const auto& a, const auto& b) {
            return a->limits[0] - a->limits[1] < b->limits[0] - b->limits[1];
        });
        // The step count grows with the square of the refinement and is always even. For m = 10,
        // 0.54 squared truncates to 0 and gives 2 steps; for m = 20, 1.44 squared is 2.07 and
        // gives 2 * 2 + 2 = 6.
        const double scaled = (m - 4) * 0.09;
        const auto steps = int32_t(2 * std::trunc(scaled * scaled) + 2);
        refinements = PyRef(PyTuple_New(Py_ssize_t(used.size())));
        if (!refinements) return nullptr;
        for (std::size_t i = 0; i < used.size(); i++) {
            PyObject* item = module_state().orvix.layer_refinement_spec(*used[i], steps, ElectricalMedium);
            if (!item) return nullptr;
            // PyTuple_SET_ITEM steals the reference, so item must not be released here. If a later
            // layer fails, freeing the tuple releases the items stored so far and skips the empty
            // slots.
            PyTuple_SET_ITEM(refinements.get(), Py_ssize_t(i), item);
        }
        // A finer grid gets a smaller growth ratio, never below 1.2: m = 6 gives about 1.81, m =
        // 20 about 1.24, and m = 30 would give 1.19 and is raised to 1.2. Clamping m to at least 6
        // keeps the divisor at 1.4 or more, away from its zero at m = 2.5.
        max_scale = std::max(1.2, 1 / (0.4 * std::max(6.0, m) - 1) + 1.1);
    } else {
        refinements = PyRef(PyTuple_New(0));
        if (!refinements) return nullptr;
    }
    return orvix_call(module_state().orvix.grid_spec_auto,
                      Py_BuildValue("{s:d,s:d,s:d,s:d,s:O}", "wavelength", wavelength, "max_scale", max_scale,
                                    "min_steps_per_wvl", m, "min_steps_per_sim_size", m, "layer_refinement_specs",
                                    refinements.get()));
}

}  // namespace

PyObject* port_to_orvix_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Holds a shared pointer rather than the raw one from checked_port, because the port is added
    // to a component below.
    auto port = std::static_pointer_cast<Port>(reinterpret_cast<Wrapper*>(self)->object);
    if (!port) return fail_with(PyExc_RuntimeError, INVALID_OBJECT);
    if (!check_cross_section(*port)) return nullptr;
    ModeSolverArguments a;
    if (!parse_mode_solver(args, kwargs, a) || !read_mode_solver_values(a)) return nullptr;
    const std::vector<double>& frequencies = a.frequencies;
    const double m = a.refinement;
    // The frequencies decide which media are used for the solids and the background, while the
    // grid refinement further down follows the port specification. The two tests are separate and
    // can give different answers.
    const bool electrical = frequencies_are_electrical(frequencies);
    const unsigned classification = electrical ? ElectricalMedium : OpticalMedium;
    const double fmax = a.max_frequency;
    const std::shared_ptr<Technology>& technology = a.technology;
    const GeometryContext& context = geometry_context();

    // The port alone in a component of the technology, with its profiles drawn over 4 widths.
    auto component = std::make_shared<Component>("ModeSolver", technology);
    component->add_port(port, component->new_port_name(port));
    const int64_t length = 4 * port->spec->width;
    ErrorHandler error;
    for (auto& [layer, path] : port->profile_paths(length, context, error))
        component->structures[layer].push_back(std::move(path));
    // Geometry errors are collected in the handler and do not stop the work by themselves, so each
    // stage is followed by a check before its results are used.
    if (raise_errors(error)) return nullptr;

    // Speed of light in micrometers per second, so the wavelength is in micrometers, the same unit
    // that the 1e-5 factor gives for coordinates. 2e14 Hz gives about 1.5.
    const double wavelength = 2.99792458e14 / fmax;
    const int64_t tolerance = technology->solver_extrusion_tolerance(electrical, wavelength, m, context.tolerance);
    std::vector<std::shared_ptr<ExtrusionSpec>> used;
    std::vector<std::shared_ptr<Structure3D>> solids =
        extrude_component(*component, length, 0, tolerance, classification, used, context, error);
    if (raise_errors(error)) return nullptr;
    // Only the solids that reach the port's vertical span.
    const int64_t zlo = std::min(port->spec->limits[0], port->spec->limits[1]);
    const int64_t zhi = std::max(port->spec->limits[0], port->spec->limits[1]);
    // Solids that merely touch the span are kept: for a span of 0 to 500, one starting at 500
    // stays and one starting at 501 goes. Errors from bounds cannot leave the lambda, so they are
    // checked once the loop is done.
    std::erase_if(solids, [&](const std::shared_ptr<Structure3D>& solid) {
        const IntBox3 bounds = solid->bounds(context, error);
        return bounds.min.z > zhi || bounds.max.z < zlo;
    });
    if (raise_errors(error)) return nullptr;
    PyRef structures(list_of(solids, [](const std::shared_ptr<Structure3D>& solid) {
        PyRef geometry(structure3d_to_orvix_geometry(solid));
        return make_orvix_structure(geometry.get(), solid->medium);
    }));
    if (!structures) return nullptr;

    AxisAlignedProperties p;
    PyRef mode_spec(
        port_mode_spec(*port, frequencies, a.technology_object, a.group_index != 0, a.use_angle_rotation != 0, p));
    if (!mode_spec) return nullptr;
    std::array<double, 3> center{}, size{};
    for (int i = 0; i < 3; i++) {
        center[i] = double(p.center[i]) * 1e-5;
        size[i] = double(p.size[i]) * 1e-5;
    }
    std::array<double, 3> simulation_size = size;
    // Gives the domain a depth along the port axis equal to half the sum of the sizes without the
    // largest. For a plane of (0, 4, 2) that is (6 - 4) / 2 = 1. The mode plane keeps the
    // unmodified size.
    simulation_size[p.axis] = (size[0] + size[1] + size[2] - std::max({size[0], size[1], size[2]})) / 2;
    PyRef grid_spec(planar_grid_spec(used, port->spec->is_electrical(), wavelength, m));
    if (!grid_spec) return nullptr;
    PyRef medium(background_model(*technology, classification));
    if (!medium) return nullptr;
    return mode_solver_export(structures.get(), medium.get(), grid_spec.get(), true, center, simulation_size, size,
                              a.frequencies_object, mode_spec.get(), p.direction);
}

PyObject* port_to_orvix_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs) {
    const Port* port = checked_port(self);
    if (!port) return nullptr;
    if (!port->spec || !port->spec->electrical_spec)
        return fail_with(PyExc_TypeError, "Only electrical ports can export an impedance calculator.");
    PyObject* extrapolate = Py_True;
    PyObject* snap = Py_True;
    if (!parse_arguments(args, kwargs, "|OO:to_orvix_impedance_calculator", {"extrapolate_to_endpoints",
                         "snap_to_grid"}, &extrapolate, &snap))
        return nullptr;
    const ElectricalSpec& electrical = *port->spec->electrical_spec;
    PathFrame frame;
    frame.p = port->axis_aligned_properties();
    const AxisAlignedProperties& p = frame.p;
    frame.lateral = p.axis == 0 ? 1 : 0;
    // Path coordinates run along the port's own plane, so on a tilted port they are stretched to
    // reach the axis-aligned plane. At 60 degrees the factor is 2.
    frame.s = 1 / std::cos(p.angle_theta * std::numbers::pi / 180.0);
    // The path's horizontal coordinate points to the left of the port direction. That is the
    // positive lateral axis for +x and -y, and the negative one for -x and +y, where the factor
    // changes sign.
    if ((p.axis == 0 && p.direction == '-') || (p.axis == 1 && p.direction == '+')) frame.s = -frame.s;
    frame.cl = p.center[frame.lateral] * 1e-5;
    const std::vector<IntPoint>& voltage = electrical.voltage_path;
    const std::vector<IntPoint>& current = electrical.current_path;
    // One usable path is enough: the other integral is then passed as None. A path that is too
    // short next to a usable one only causes a warning below.
    if (voltage.size() < 2 && current.size() < 3)
        return fail_with(PyExc_RuntimeError,
                         "At least one of 'voltage_path' or 'current_path' must be specified in the electrical "
                         "PortSpec to export an impedance calculator. Fully automatic impedance calculation will be "
                         "available in a future release.");

    PyRef voltage_integral(Py_NewRef(Py_None));
    // PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
    // exception, and the export must then stop.
    if (voltage.size() == 1 &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "Voltage integral path must have at least 2 vertices to be valid.", 1) < 0)
        return nullptr;
    if (voltage.size() >= 2) {
        const PathBounds b = bounds_of(voltage);
        // A path with no extent in one direction is a straight horizontal or vertical line,
        // whatever its number of vertices, and fits the axis-aligned integral. Any other path goes
        // out vertex by vertex.
        if (b.umin == b.umax || b.zmin == b.zmax) {
            const IntPoint mid{(b.umin + b.umax) / 2, (b.zmin + b.zmax) / 2};
            const IntPoint& first = voltage.front();
            // The box loses the direction of the path, so it is recovered from the side of the
            // middle on which the first vertex lies. A horizontal path from x = 0 to 200000 has
            // its middle at 100000 and gives "+" on a port facing +x, but "-" facing -x, where the
            // path is mirrored.
            const bool first_below = first.x < mid.x || (first.x == mid.x && first.y < mid.y);
            const bool positive = first_below != ((p.axis == 0) == (p.direction == '-'));
            PyRef center, size;
            if (!aligned_box(frame, b, center, size)) return nullptr;
            voltage_integral = PyRef(orvix_call(
                module_state().orvix.axis_aligned_voltage_integral,
                Py_BuildValue("{s:O,s:O,s:s,s:O,s:O}", "center", center.get(), "size", size.get(), "sign",
                              positive ? "+" : "-", "extrapolate_to_endpoints", extrapolate, "snap_path_to_grid",
                              snap)));
        } else {
            voltage_integral =
                PyRef(custom_path(module_state().orvix.custom_2d_voltage_integral, frame, voltage, false));
        }
        if (!voltage_integral) return nullptr;
    }

    PyRef current_integral(Py_NewRef(Py_None));
    if ((current.size() == 1 || current.size() == 2) &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "Current integral path must have at least 3 vertices to be valid.", 1) < 0)
        return nullptr;
    if (current.size() >= 3) {
        const PathBounds b = bounds_of(current);
        // Twice the signed area, exactly (coordinates are far below 2^31 in practice; __int128 keeps it exact).
        __int128 twice = 0;
        // The shoelace sum wraps from the last vertex to the first, so open and closed vertex
        // lists give the same result: a repeated first vertex adds zero.
        for (std::size_t i = 0; i < current.size(); i++) {
            const IntPoint& a = current[i];
            const IntPoint& c = current[(i + 1) % current.size()];
            twice += __int128(a.x) * c.y - __int128(c.x) * a.y;
        }
        const __int128 box = __int128(b.umax - b.umin) * (b.zmax - b.zmin);
        // A simple contour that covers its whole bounding box is a rectangle. (0,0), (4,0), (4,2),
        // (0,2) sums to 16, twice the box area of 8, and is exported as a box; a triangle in the
        // same bounds sums to 8 and goes out as a custom path.
        if ((twice < 0 ? -twice : twice) == 2 * box) {
            // A positive area is a counterclockwise contour, which turns right-handed about the
            // port direction. The sign is therefore "+" when the port faces the positive axis, and
            // reversing either the contour or the port flips it.
            const bool positive = (twice > 0) == (p.direction == '+');
            PyRef center, size;
            if (!aligned_box(frame, b, center, size)) return nullptr;
            current_integral = PyRef(orvix_call(
                module_state().orvix.axis_aligned_current_integral,
                Py_BuildValue("{s:O,s:O,s:s,s:O}", "center", center.get(), "size", size.get(), "sign",
                              positive ? "+" : "-", "snap_contour_to_grid", snap)));
        } else {
            current_integral =
                PyRef(custom_path(module_state().orvix.custom_2d_current_integral, frame, current, true));
        }
        if (!current_integral) return nullptr;
    }
    return orvix_call(module_state().orvix.impedance_calculator,
                      Py_BuildValue("{s:O,s:O}", "voltage_integral", voltage_integral.get(), "current_integral",
                                    current_integral.get()));
}

namespace {

// Calls a port export on a port at the origin facing +x that carries the specification.
PyObject* export_on_origin_port(PyObject* self, PyObject* args, PyObject* kwargs,
                                PyObject* (*port_export)(PyObject*, PyObject*, PyObject*)) {
    auto spec = std::static_pointer_cast<PortSpec>(reinterpret_cast<Wrapper*>(self)->object);
    if (!spec) return fail_with(PyExc_RuntimeError, INVALID_OBJECT);
    // The port exists only for this call. The wrapper created next keeps it alive while the export
    // works with the pointer inside.
    auto port = std::make_shared<Port>(IntPoint{0, 0}, 0.0, 0, spec, true, false, geometry_context());
    PyRef object(to_python(port));
    if (!object) return nullptr;
    return port_export(object.get(), args, kwargs);
}

}  // namespace

// Accepts the same arguments as the port method and raises the same errors, since args and kwargs
// are forwarded unchanged.
PyObject* port_spec_to_orvix_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs) {
    return export_on_origin_port(self, args, kwargs, port_to_orvix_impedance_calculator);
}

// The result is a mode solver, so the specification must have distinct limits, as for the port
// method.
PyObject* port_spec_to_orvix(PyObject* self, PyObject* args, PyObject* kwargs) {
    return export_on_origin_port(self, args, kwargs, port_to_orvix_mode_solver);
}

}  // namespace lumo::py
