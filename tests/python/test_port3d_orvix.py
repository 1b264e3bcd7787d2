import math

import numpy as np
import orvix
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
    ]
    for call, error, message in cases:
        with raises_exactly(error, message):
            call()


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
