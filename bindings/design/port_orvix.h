#pragma once

#include <array>
#include <memory>
#include <vector>

#include "bindings/base/frame.h"
#include "technology/medium.h"

namespace lumo {
class Technology;
}

namespace lumo::py {

// Helpers of the exports (planar and 3D ports).
// Calls a sister-package class or class method of the record (module_state().orvix) with no positional
// arguments and the keywords (reference stolen); new reference or null with the Python error.
PyObject* orvix_call(PyObject* callable, PyObject* keywords);
// The frequencies argument; RuntimeError "Argument 'frequencies' cannot be empty." for none.
bool read_frequencies(PyObject* object, std::vector<double>& frequencies);
// Whether an angle is a multiple of the step within 1e-16.
bool is_multiple(double angle, double step);
// The mode sort specification of a polarization.
PyObject* mode_sort_spec(Polarization polarization);

// The arguments of the mode source (frequencies, mode_index, name, use_angle_rotation, technology) and mode
// monitor (frequencies, name, use_angle_rotation, technology) exports.
struct ModeExportArguments {
    PyObject* frequencies_object = nullptr;
    std::vector<double> frequencies;
    int mode_index = 0;
    PyObject* name = Py_None;
    int use_angle_rotation = 0;
    PyObject* technology = Py_None;
};
// Parses the source's (source true) or the monitor's arguments; the frequencies stay unread.
bool parse_mode_export(PyObject* args, PyObject* kwargs, bool source, ModeExportArguments& arguments);
// The docstrings of the mode source and monitor exports (to_orvix_source and to_orvix_monitor of Port and
// FiberPort).
extern const char* const MODE_SOURCE_DOC;
extern const char* const MODE_MONITOR_DOC;
// ValueError "Argument 'mode_index' out of range 0 - N." for an index outside the mode count.
bool check_mode_index(int mode_index, long num_modes);
// The "ModeSource" (source true) or "ModeMonitor" at the plane (center and size in database units, direction
// '+' or '-') with the mode specification.
PyObject* mode_export(const ModeExportArguments& arguments, bool source, PyObject* mode_spec,
                      const std::array<double, 3>& center, const std::array<double, 3>& size, char direction);

// The arguments of the mode-solver exports of ports and fiber ports.
struct ModeSolverArguments {
    PyObject* frequencies_object = nullptr;
    PyObject* refinement_object = Py_None;
    int group_index = 0;
    PyObject* technology_object = Py_None;
    int use_angle_rotation = 0;
    std::vector<double> frequencies;
    double refinement = 0;
    double max_frequency = 0;
    std::shared_ptr<Technology> technology;
};
// Parses the call; the values stay unread.
bool parse_mode_solver(PyObject* args, PyObject* kwargs, ModeSolverArguments& arguments);
// Reads the frequencies (ValueError "At least 1 frequency value required." for none), the mesh refinement (the
// configured default for None) and the technology; false with the Python error.
bool read_mode_solver_values(ModeSolverArguments& arguments);
// The sister-package model of the technology's background medium for the classification (new reference);
// RuntimeError "Missing base model." when it holds none.
PyObject* background_model(const Technology& technology, unsigned classification);
// ModeSolver(simulation=Simulation(...), plane=Box(...), freqs, mode_spec, direction): the simulation of the
// structures in the background model with the grid specification (and the periodic boundaries when asked)
// at the center with the simulation size, the plane at the center with its size (user units).
PyObject* mode_solver_export(PyObject* structures, PyObject* medium, PyObject* grid_spec, bool periodic,
                             const std::array<double, 3>& center, const std::array<double, 3>& simulation_size,
                             const std::array<double, 3>& plane_size, PyObject* frequencies_object,
                             PyObject* mode_spec, char direction);

// Port exports to the sister simulation package: a mode source, a mode monitor, a mode solver of the port's
// cross-section and, for electrical ports, an impedance calculator.
PyObject* port_to_orvix_source(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_to_orvix_monitor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_to_orvix_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_to_orvix_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs);
// 3D port exports: mode sources and monitors of fiber ports, beam sources and overlap monitors of Gaussian
// ports.
PyObject* fiber_port_to_orvix_source(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fiber_port_to_orvix_monitor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fiber_port_to_orvix_structures(PyObject* self);
PyObject* fiber_port_to_orvix_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gaussian_port_to_orvix_source(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gaussian_port_to_orvix_monitor(PyObject* self, PyObject* args, PyObject* kwargs);
// PortSpec.to_orvix_impedance_calculator and PortSpec.to_orvix: the exports of a port at the origin facing +x.
PyObject* port_spec_to_orvix_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_spec_to_orvix(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace lumo::py

// The method entries of the mode source and monitor exports, for the functions `source` and `monitor`.
#define LUMORA_MODE_EXPORT_METHODS(source, monitor)                           \
    LUMORA_METHOD("to_orvix_source", source, ::lumo::py::MODE_SOURCE_DOC), \
        LUMORA_METHOD("to_orvix_monitor", monitor, ::lumo::py::MODE_MONITOR_DOC)

// Fragments of the mode-solver export docstrings (to_orvix_mode_solver of Port and FiberPort, to_orvix of
// PortSpec): the signature after the name, the first arguments, the technology of an extruded
// cross-section and the return value.
#define LUMORA_MODE_SOLVER_SIGNATURE \
    "(self, frequencies, mesh_refinement=None, group_index=False, technology=None, use_angle_rotation=False)\n--\n\n"
#define LUMORA_MODE_SOLVER_LEADING_ARGS                                                                       \
    "Args:\n    frequencies (Sequence[float]): Frequencies of the mode solver.\n"                            \
    "    mesh_refinement (float | None): Minimal steps per wavelength; None uses the configured\n      default.\n" \
    "    group_index (bool): Compute the group index as well.\n"
#define LUMORA_MODE_SOLVER_EXTRUSION_TECHNOLOGY                                                     \
    "    technology (Technology | None): Technology for the extrusion, the background\n      medium and " \
    "the target index.\n"
#define LUMORA_MODE_SOLVER_RETURNS "Returns:\n    orvix.plugins.mode.ModeSolver: The mode solver."
