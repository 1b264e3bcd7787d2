import math

import warnings

import numpy as np
import orvix
import orvix.plugins.mode
import pytest

import lumora
from lumora import Circle, FiberPort, GaussianPort
from _assertions import raises_exactly


def fiber(vector=(1, 0, 0), **kwargs):
    return FiberPort((1, 2, 3), vector, (10, 8), (-1, 20), **kwargs)


def test_fiber_source_and_monitor():
    port = fiber(num_modes=2, added_solver_modes=1, polarization="TM", target_neff=1.44)
    source = port.to_orvix_source(np.array([1.9e14, 2.1e14]), mode_index=1, name="s")
    assert isinstance(source, orvix.ModeSource)
    spec = source.mode_spec
    assert isinstance(spec, orvix.ModeSpec)
    assert (spec.num_modes, spec.target_neff, spec.precision, spec.group_index_step) == (3, 1.44, "double", False)
    assert (spec.angle_theta, spec.angle_phi, spec.angle_rotation) == (0, 0, False)
    assert spec.sort_spec == orvix.ModeSortSpec(filter_key="TM_fraction", filter_reference=0.5)
    assert source.center == pytest.approx((1, 2, 3)) and source.size == pytest.approx((0, 10, 8))
    assert (source.direction, source.mode_index, source.name) == ("+", 1, "s")
    assert source.source_time == orvix.GaussianPulse(fmin=1.9e14, fmax=2.1e14)
    assert source.num_freqs == math.trunc(1 + 5 * (1 - 1 / (8 * 0.1 + 1)))
    freqs = [2e14]
    monitor = fiber((0, -1, 0), target_neff=1.5).to_orvix_monitor(freqs, "m")
    assert isinstance(monitor, orvix.ModeMonitor) and monitor.freqs is freqs
    assert (monitor.name, monitor.store_fields_direction) == ("m", "-")
    assert monitor.mode_spec.sort_spec == orvix.ModeSortSpec()
    assert monitor.size == pytest.approx((10, 0, 8))


def test_fiber_default_target_index():
    core = orvix.Medium(permittivity=1.46**2)
    technology = lumora.Technology("t", "1", {}, [], {}, orvix.Medium(permittivity=1))
    port = fiber(cross_section=[(Circle(2), core)])
    spec = port.to_orvix_monitor([2e14], "m", technology=technology).mode_spec
    assert spec.target_neff == pytest.approx(1.46)
    with raises_exactly(TypeError, "Argument 'technology' must be a Technology instance or None."):
        port.to_orvix_monitor([2e14], "m", technology=3)


@pytest.mark.parametrize("vector, rotation", [
    ((math.cos(0.3), 0, math.sin(0.3)), True),
    ((math.cos(0.3), math.sin(0.3), 0), True),
    ((1, 0.2, 0.3), False),
    ((1, 0, 0), False),
])
def test_fiber_angle_rotation(vector, rotation):
    spec = fiber(vector, target_neff=1.5).to_orvix_monitor([2e14], "m", True).mode_spec
    assert spec.angle_rotation is rotation
    assert fiber(vector, target_neff=1.5).to_orvix_monitor([2e14], "m").mode_spec.angle_rotation is False


def test_fiber_export_errors():
    port = fiber(num_modes=2, added_solver_modes=1, target_neff=1.5)
    cases = [
        (lambda: port.to_orvix_source([2e14], mode_index=2), ValueError, "Argument 'mode_index' out of range 0 - 1."),
        (lambda: port.to_orvix_source([2e14], mode_index=-1), ValueError, "Argument 'mode_index' out of range 0 - 1."),
        (lambda: port.to_orvix_source([]), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda: port.to_orvix_monitor([], "m"), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda: port.to_orvix_source(None), TypeError, "'frequencies' cannot be 'None'."),
        (lambda: port.to_orvix_source([2e14, 0]), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_mode_solver([]), ValueError, "At least 1 frequency value required."),
        (lambda: port.to_orvix_mode_solver([0.0]), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_mode_solver([-2e14], technology=3), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_mode_solver([2e14], technology=3), TypeError,
         "Argument 'technology' must be a Technology instance or None."),
    ]
    for call, error, message in cases:
        with raises_exactly(error, message):
            call()


LOWER = ("FiberPort lower extrusion limit is too high to build an axis aligned mode solver. Structures might be "
         "partially missing from the mode solving plane.")
UPPER = ("FiberPort upper extrusion limit is too small to build an axis aligned mode solver. Structures might be "
         "partially missing from the mode solving plane.")


@pytest.mark.parametrize("vector, limits, warned, theta", [
    ((math.cos(math.radians(30)), 0, math.sin(math.radians(30))), (-0.1, 100), [LOWER], 60),
    ((math.cos(math.radians(30)), 0, -math.sin(math.radians(30))), (-100, 0.1), [UPPER], 120),
    ((1, 0, 0), (-20, 20), [], 90),
])
def test_fiber_structures(vector, limits, warned, theta):
    core, clad = orvix.Medium(permittivity=1.46**2), orvix.Medium(permittivity=1.44**2)
    port = FiberPort((1, 2, 3), vector, (10, 10), limits, cross_section=[(Circle(2), core), (Circle(4), clad)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        structures = port.to_orvix_structures()
    assert [str(w.message) for w in caught] == warned
    assert [type(s) for s in structures] == [orvix.Structure] * 2
    assert [s.medium for s in structures] == [core, clad]
    # Extruded along z, tilted about x, turned about z, then moved to the port centre.
    placed = structures[0].geometry
    assert placed.translation == pytest.approx((1, 2, 3))
    assert placed.geometry.rotation == (pytest.approx(math.pi / 2), 2)
    assert placed.geometry.geometry.rotation == (pytest.approx(math.radians(theta)), 0)
    assert placed.geometry.geometry.geometry.length == pytest.approx(limits[1] - limits[0])
    if warned:
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            with raises_exactly(RuntimeWarning, warned[0]):
                port.to_orvix_structures()


def test_fiber_mode_solver():
    core = orvix.Medium(permittivity=1.46**2)
    background = orvix.Medium(permittivity=1)
    technology = lumora.Technology("t", "1", {}, [], {}, background)
    port = FiberPort((1, 2, 3), (1, 0, 0), (10, 8), (-20, 20), cross_section=[(Circle(2), core)])
    freqs = [2e14]
    solver = port.to_orvix_mode_solver(freqs, 20, technology=technology)
    assert isinstance(solver, orvix.plugins.mode.ModeSolver) and solver.freqs is freqs and solver.direction == "+"
    assert solver.mode_spec.target_neff == pytest.approx(1.46)
    assert solver.plane.center == pytest.approx((1, 2, 3)) and solver.plane.size == pytest.approx((0, 10, 8))
    simulation = solver.simulation
    assert simulation.medium is background and simulation.run_time == 1e-12
    assert simulation.size == pytest.approx((9, 10, 8)) and simulation.center == pytest.approx((1, 2, 3))
    assert not hasattr(simulation, "boundary_spec")
    grid = simulation.grid_spec
    assert grid.wavelength == pytest.approx(1.49896229)
    assert grid.min_steps_per_wvl == grid.min_steps_per_sim_size == 20
    assert [s.medium for s in simulation.structures] == [core]


@pytest.mark.parametrize("vector, distance", [((0, 0, -1), 2), ((0, 0, 1), -2), ((-1, 0.2, 0), 2)])
def test_gaussian_source_and_monitor(vector, distance):
    port = GaussianPort((0, 0, 1), vector, 5, 2, 30)
    freqs = [2e14]
    monitor = port.to_orvix_monitor(freqs, "g")
    assert isinstance(monitor, orvix.GaussianOverlapMonitor)
    assert (monitor.name, monitor.freqs) == ("g", freqs) and monitor.freqs is freqs
    assert monitor.waist_distance == pytest.approx(distance) and monitor.waist_radius == 5
    assert monitor.pol_angle == pytest.approx(math.radians(30))
    center, size, direction, theta, phi = port._axis_aligned_properties(freqs)
    assert monitor.center == pytest.approx(tuple(center)) and monitor.size == pytest.approx(tuple(size))
    assert (monitor.angle_theta, monitor.angle_phi) == pytest.approx((math.radians(theta), math.radians(phi)))
    source = port.to_orvix_source(freqs, medium=2.25)
    assert isinstance(source, orvix.GaussianBeam) and source.name is None
    assert (source.direction, source.waist_distance, source.num_freqs) == (direction, pytest.approx(distance), 1)
    assert source.source_time == orvix.GaussianPulse(fmin=1.98e14, fmax=2.02e14)
    assert source.size == pytest.approx(tuple(port._axis_aligned_properties(freqs, 2.25)[1]))
    assert set(vars(source)) == {"source_time", "num_freqs", "center", "size", "direction", "angle_theta",
                                 "angle_phi", "pol_angle", "waist_radius", "waist_distance", "name"}


def test_gaussian_export_errors():
    port = GaussianPort((0, 0, 0), (0, 0, 1), 5)
    cases = [
        (lambda: port.to_orvix_source([]), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda: port.to_orvix_monitor([], "g"), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda: port.to_orvix_source([0]), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_monitor([-2e14], "g"), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_monitor([2e14], "g", 0), ValueError, "Permittivities must be positive."),
        (lambda: port.to_orvix_source([2e14, 3e14], "s", [1, 2, 3]), RuntimeError,
         "Arguments 'frequency' and 'medium' must have the same size."),
    ]
    for call, error, message in cases:
        with raises_exactly(error, message):
            call()
