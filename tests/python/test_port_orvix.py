import math

import numpy as np
import orvix
import orvix.plugins.mode
import pytest

from lumora import ExtrusionSpec, MaskSpec, Port, PortSpec, Technology
from _assertions import raises_exactly

ONE_D = ("Port specification must have different lower and upper 'limits' to represent a 2D cross-section. "
         "Mode solving for 1D ports is not supported.")
NO_PATHS = ("At least one of 'voltage_path' or 'current_path' must be specified in the electrical PortSpec to "
            "export an impedance calculator. Fully automatic impedance calculation will be available in a "
            "future release.")


def optical(**kwargs):
    return PortSpec("wg", 0.5, (0, 0.3), num_modes=2, target_neff=2.2, path_profiles={"core": (0.5, 0, (1, 0))},
                    **kwargs)


def electrical(voltage_path, current_path):
    return PortSpec("e", 2, (0, 1), path_profiles={"signal": (1, 0, (5, 0))}, voltage_path=voltage_path,
                    current_path=current_path)


@pytest.mark.parametrize("direction, radius, bend_radius, pml", [
    (0, 0, None, (0, 0)), (0, 2, -2.0, (12, 12)), (90, 2, 2.0, (12, 12)), (180, 2, 2.0, (12, 12)),
    (270, 2, -2.0, (12, 12)),
])
def test_mode_spec_bend(direction, radius, bend_radius, pml):
    port = Port((1, 2), direction, optical(polarization="te"), bend_radius=radius)
    source = port.to_orvix_source([2e14], mode_index=1, name="s")
    spec = source.mode_spec
    assert isinstance(source, orvix.ModeSource) and isinstance(spec, orvix.ModeSpec)
    assert (spec.bend_radius, spec.num_pml, spec.bend_axis) == (bend_radius, pml, 1)
    assert spec.sort_spec == orvix.ModeSortSpec(filter_key="TE_fraction", filter_reference=0.5)
    assert (spec.num_modes, spec.target_neff, spec.precision, spec.group_index_step) == (2, 2.2, "double", False)
    assert (source.mode_index, source.name) == (1, "s")
    assert source.direction == ("+" if direction in (0, 90) else "-")


def test_source_and_monitor_values():
    port = Port((1, 2), 0, optical())
    source = port.to_orvix_source(np.array([1.9e14, 2.1e14]))
    assert source.center == pytest.approx((1, 2, 0.15)) and source.size == pytest.approx((0, 0.5, 0.3))
    assert source.source_time == orvix.GaussianPulse(fmin=1.9e14, fmax=2.1e14)
    assert source.num_freqs == math.trunc(1 + 5 * (1 - 1 / (8 * 0.1 + 1))) and source.name is None
    assert source.mode_spec.sort_spec == orvix.ModeSortSpec()
    # A narrow band is widened to 2 % around its centre.
    narrow = port.to_orvix_source([2e14]).source_time
    assert (narrow.fmin, narrow.fmax) == pytest.approx((1.98e14, 2.02e14))
    freqs = [2e14, 2.1e14]
    monitor = port.to_orvix_monitor(freqs, "m")
    assert isinstance(monitor, orvix.ModeMonitor) and monitor.freqs is freqs
    assert (monitor.name, monitor.store_fields_direction) == ("m", "+")
    # Angle rotation only for a tilted port.
    assert not Port((0, 0), 0, optical()).to_orvix_monitor([2e14], "m", True).mode_spec.angle_rotation
    tilted = Port((0, 0), 30, optical()).to_orvix_monitor([2e14], "m", True).mode_spec
    assert tilted.angle_rotation and tilted.angle_theta == pytest.approx(math.radians(30))


def test_source_and_monitor_errors():
    flat = Port((0, 0), 0, PortSpec("f", 1, (0.2, 0.2), path_profiles={"core": (1, 0, (1, 0))}))
    for method in (flat.to_orvix_source, flat.to_orvix_monitor, flat.to_orvix_mode_solver):
        with raises_exactly(RuntimeError, ONE_D):
            method()
    port = Port((0, 0), 0, optical())
    cases = [
        (lambda: port.to_orvix_source([]), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda: port.to_orvix_monitor([], "m"), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda: port.to_orvix_source(None), TypeError, "'frequencies' cannot be 'None'."),
        (lambda: port.to_orvix_source([1j]), RuntimeError, "Expected real values. 'frequencies[0]' is complex."),
        (lambda: port.to_orvix_source([2e14], mode_index=2), ValueError, "Argument 'mode_index' out of range 0 - 1."),
        (lambda: port.to_orvix_source([2e14], mode_index=-1), ValueError,
         "Argument 'mode_index' out of range 0 - 1."),
        (lambda: port.to_orvix_source([2e14, 0]), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_source([-1]), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_mode_solver([]), ValueError, "At least 1 frequency value required."),
        # No wavelength: refused before the grid or the other arguments are looked at.
        (lambda: port.to_orvix_mode_solver([0.0]), ValueError, "Frequencies must be positive."),
        (lambda: port.to_orvix_mode_solver([2e14, -1e14], "x", technology=3), ValueError,
         "Frequencies must be positive."),
        (lambda: port.to_orvix_mode_solver([2e14], "x"), TypeError, "must be real number, not str"),
        (lambda: port.to_orvix_mode_solver([2e14], technology=3), TypeError,
         "Argument 'technology' must be a Technology instance or None."),
    ]
    for call, error, message in cases:
        with raises_exactly(error, message):
            call()


def test_impedance_calculator_paths():
    straight = electrical([(-1, 0), (1, 0)], [(-1, -1), (1, -1), (1, 1), (-1, 1)])
    calculator = Port((3, 0), 0, straight).to_orvix_impedance_calculator(snap_to_grid=False)
    assert isinstance(calculator, orvix.ImpedanceCalculator)
    voltage, current = calculator.voltage_integral, calculator.current_integral
    assert isinstance(voltage, orvix.AxisAlignedVoltageIntegral) and voltage.sign == "+"
    assert voltage.center == pytest.approx((3, 0, 0)) and voltage.size == pytest.approx((0, 2, 0))
    assert voltage.extrapolate_to_endpoints is True and voltage.snap_path_to_grid is False
    assert isinstance(current, orvix.AxisAlignedCurrentIntegral) and current.sign == "+"
    assert current.size == pytest.approx((0, 2, 2)) and current.snap_contour_to_grid is False

    reversed_paths = electrical([(1, 0), (-1, 0)], [(-1, 1), (1, 1), (1, -1), (-1, -1)])
    calculator = Port((0, 0), 0, reversed_paths).to_orvix_impedance_calculator()
    assert (calculator.voltage_integral.sign, calculator.current_integral.sign) == ("-", "-")

    custom = electrical([(-1, 0), (1, 0.5)], [(0, 0), (2, 0), (2, 1), (0.5, 2)])
    calculator = Port((0, 0), 90, custom).to_orvix_impedance_calculator()
    voltage, current = calculator.voltage_integral, calculator.current_integral
    assert isinstance(voltage, orvix.Custom2DVoltageIntegral) and voltage.axis == 1
    assert isinstance(current, orvix.Custom2DCurrentIntegral) and current.vertices.shape == (5, 2)
    # Facing +y the lateral coordinate is mirrored.
    np.testing.assert_allclose(voltage.vertices, [[1, 0], [-1, 0.5]])
    np.testing.assert_allclose(current.vertices[-1], current.vertices[0])


def test_impedance_calculator_errors():
    with raises_exactly(TypeError, "Only electrical ports can export an impedance calculator."):
        Port((0, 0), 0, optical()).to_orvix_impedance_calculator(1, 2, 3)
    with raises_exactly(RuntimeError, NO_PATHS):
        Port((0, 0), 0, electrical([(0, 0)], [(0, 0), (1, 1)])).to_orvix_impedance_calculator()
    with pytest.warns(RuntimeWarning, match="^Voltage integral path must have at least 2 vertices to be valid.$"):
        calculator = Port((0, 0), 0, electrical([(0, 0)], [(0, 0), (1, 0), (0, 1)])).to_orvix_impedance_calculator()
    assert calculator.voltage_integral is None
    assert isinstance(calculator.current_integral, orvix.Custom2DCurrentIntegral)
    with pytest.warns(RuntimeWarning, match="^Current integral path must have at least 3 vertices to be valid.$"):
        calculator = Port((0, 0), 0, electrical([(0, 0), (0, 1)], [(0, 0)])).to_orvix_impedance_calculator()
    assert calculator.current_integral is None


def test_port_spec_impedance_calculator():
    spec = electrical([(-1, 0), (1, 0)], [])
    calculator = spec.to_orvix_impedance_calculator(False)
    assert calculator == Port((0, 0), 0, spec).to_orvix_impedance_calculator(False)
    assert calculator.voltage_integral.extrapolate_to_endpoints is False and calculator.current_integral is None
    with raises_exactly(TypeError, "Only electrical ports can export an impedance calculator."):
        optical().to_orvix_impedance_calculator()


# ---------------------------------------------------------------------------------------------- mode solvers

CORE_MEDIUM = orvix.Medium(permittivity=12.0)
BOX_MEDIUM = orvix.Medium(permittivity=2.1)
METAL = orvix.Medium(permittivity=1.0, conductivity=1.0)
BACKGROUND = orvix.Medium(permittivity=1.0)


def solver_technology():
    # Two solids reach the port's span (0 to 0.22); a layer above it and a slab below it do not.
    return Technology("T", "1", {}, [
        ExtrusionSpec(MaskSpec((1, 0)), CORE_MEDIUM, (0, 0.22)),
        ExtrusionSpec(MaskSpec(), BOX_MEDIUM, (-1, 0)),
        ExtrusionSpec(MaskSpec((2, 0)), CORE_MEDIUM, (0.5, 0.7)),
        ExtrusionSpec(MaskSpec(), BOX_MEDIUM, (-3, -2)),
    ], {}, BACKGROUND)


def solver_spec():
    return PortSpec("wg", 2, (0, 0.22), path_profiles={"core": (0.5, 0, (1, 0)), "top": (0.5, 0, (2, 0))})


def test_mode_solver_of_an_optical_port():
    freqs = [2e14]
    solver = Port((0, 0), 0, solver_spec()).to_orvix_mode_solver(freqs, 20, group_index=True,
                                                                  technology=solver_technology())
    assert isinstance(solver, orvix.plugins.mode.ModeSolver)
    assert solver.freqs is freqs and solver.direction == "+"
    assert isinstance(solver.plane, orvix.Box)
    assert solver.plane.center == pytest.approx((0, 0, 0.11)) and solver.plane.size == pytest.approx((0, 2, 0.22))
    assert solver.mode_spec.group_index_step is True and solver.mode_spec.num_modes == 1
    simulation = solver.simulation
    assert isinstance(simulation, orvix.Simulation) and simulation.medium is BACKGROUND
    assert simulation.size == pytest.approx((0.11, 2, 0.22)) and simulation.center == pytest.approx((0, 0, 0.11))
    assert simulation.run_time == 1e-12
    assert simulation.boundary_spec == orvix.BoundarySpec.all_sides(orvix.Periodic())
    grid = simulation.grid_spec
    assert isinstance(grid, orvix.GridSpec)
    assert (grid.wavelength, grid.max_scale, grid.layer_refinement_specs) == (pytest.approx(1.49896229), 1.4, ())
    assert grid.min_steps_per_wvl == grid.min_steps_per_sim_size == 20
    assert all(type(s) is orvix.Structure for s in simulation.structures)
    assert [s.medium for s in simulation.structures] == [CORE_MEDIUM, BOX_MEDIUM]
    # The specification's export is the one of a port at the origin.
    same = solver_spec().to_orvix(freqs, 20, True, solver_technology())
    assert (same.plane, same.mode_spec, same.simulation.size) == (solver.plane, solver.mode_spec, simulation.size)
    assert len(same.simulation.structures) == 2 and same.freqs is freqs


@pytest.mark.parametrize("refinement", [20, 1e6])
def test_mode_solver_of_an_electrical_port(refinement):
    technology = Technology("T", "1", {}, [
        ExtrusionSpec(MaskSpec((1, 0)), {"optical": CORE_MEDIUM, "electrical": METAL}, (0, 1)),
        ExtrusionSpec(MaskSpec((2, 0)), CORE_MEDIUM, (0, 3), 10),
    ], {}, {"optical": BACKGROUND, "electrical": METAL})
    spec = PortSpec("e", 2, (0, 1), path_profiles={"signal": (1, 0, (1, 0)), "ground": (1, 0, (2, 0))},
                    voltage_path=[(-1, 0), (1, 0)])
    # A huge refinement makes the layer tolerance round to 0 units: the configured tolerance is used.
    solver = Port((0, 0), 0, spec).to_orvix_mode_solver([1e9], refinement, technology=technology)
    simulation = solver.simulation
    assert simulation.medium is METAL
    assert [s.medium for s in simulation.structures] == [METAL, CORE_MEDIUM]
    grid = simulation.grid_spec
    assert grid.wavelength == pytest.approx(299792.458)
    assert grid.max_scale == pytest.approx(max(1.2, 1 / (0.4 * max(6, refinement) - 1) + 1.1))
    # Thickest layer first.
    assert [r.bounds for r in grid.layer_refinement_specs] == [(0, 3), (0, 1)]

