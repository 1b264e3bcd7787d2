import copy
import math

import numpy as np
import orvix
import pytest

import lumora as lm
from lumora import Circle, FiberPort, GaussianPort, Label, Port, PortSpec
from _assertions import raises_exactly, wakeups_during
import _limits as limits

C0 = 2.99792458e14  # µm/s
ETA0 = 376.73031366685353
LOWER = ("The lower 'extrusion_limit' must be negative to guarantee that the cross-section structures are present "
         "in the port plane.")
UPPER = ("The upper 'extrusion_limit' must be positive to guarantee that the cross-section structures are present "
         "in the port plane.")
POLARIZATION = "Argument 'polarization' must be '', 'TE', 'TM', or None."


def fiber(**kwargs):
    return FiberPort((0, 0, 0), (1, 0, 0), (10, 10), (-1, 1), **kwargs)


def test_fiber_port_construction():
    port = fiber()
    assert repr(port) == ('FiberPort((0, 0, 0), (1, 0, 0), size=(10, 10), extrusion_limits=(-1, 1), '
                          'cross_section=[], num_modes=1, added_solver_modes=0, target_neff=0, polarization="")')
    assert str(port) == "FiberPort at (0, 0, 0)"
    assert (port.cross_section, port.num_modes, port.added_solver_modes) == ([], 1, 0)
    assert (port.polarization, port.target_neff, port.classification) == ("", None, "optical")
    np.testing.assert_array_equal(port.size, [10, 10])
    np.testing.assert_array_equal(port.extrusion_limits, [-1, 1])
    full = FiberPort((1, 2, 3), (0, 0, 2), 3 + 4j, (-2, 5), num_modes=2, polarization="te", target_neff=1.45,
                     added_solver_modes=1)
    np.testing.assert_array_equal(full.size, [3, 4])
    np.testing.assert_array_equal(full.input_vector, [0, 0, 1])
    np.testing.assert_array_equal(full.center, [1, 2, 3])
    assert (full.num_modes, full.added_solver_modes, full.polarization, full.target_neff) == (2, 1, "TE", 1.45)
    # The constructor keeps absolute sizes; the attribute keeps what it is given.
    port = FiberPort((0, 0, 0), (1, 0, 0), (-2, 3), (-1, 1))
    np.testing.assert_array_equal(port.size, [2, 3])
    port.size = (-2, 3)
    np.testing.assert_array_equal(port.size, [-2, 3])
    port.extrusion_limits = (0, 1)
    np.testing.assert_array_equal(port.extrusion_limits, [0, 1])


@pytest.mark.parametrize("args, kwargs, error, message", [
    (((0, 0), (1, 0, 0), (1, 1), (-1, 1)), {}, TypeError, "'center' must be a sequence of 3 numbers."),
    ((None, (1, 0, 0), (1, 1), (-1, 1)), {}, TypeError, "'center' cannot be 'None'."),
    (((0, "a", 0), (1, 0, 0), (1, 1), (-1, 1)), {}, RuntimeError, "Error parsing item 'center[1]'."),
    (((0, 0, 0), (0, 0, 1e-17), (1, 1), (-1, 1)), {}, ValueError,
     "Argument 'input_vector' must have non-negligible length."),
    (((0, 0, 0), (1, 0, 0), None, (-1, 1)), {}, TypeError, "'size' cannot be 'None'."),
    (((0, 0, 0), (1, 0, 0), (1, 1, 1), (-1, 1)), {}, TypeError, "'size' must be a sequence of 2 numbers."),
    (((0, 0, 0), (1, 0, 0), (1, "x"), (-1, 1)), {}, RuntimeError, "Error parsing item 'size[1]'."),
    (((0, 0, 0), (1, 0, 0), (1, 1), (0, 1)), {}, ValueError, LOWER),
    (((0, 0, 0), (1, 0, 0), (1, 1), (-1, 0)), {}, ValueError, UPPER),
    (((0, 0, 0), (1, 0, 0), (1, 1), (-1, 1)), {"num_modes": 0}, ValueError, "Argument 'num_modes' must be positive."),
    (((0, 0, 0), (1, 0, 0), (1, 1), (-1, 1)), {"added_solver_modes": -1}, ValueError,
     "Argument 'added_solver_modes' cannot be negative."),
    (((0, 0, 0), (1, 0, 0), (1, 1), (-1, 1)), {"polarization": "x"}, ValueError, POLARIZATION),
    (((0, 0, 0), (1, 0, 0), (1, 1), (-1, 1)), {"cross_section": 5}, TypeError,
     "Argument 'cross_section' must be a sequence of '(structure, medium)' tuples."),
    (((0, 0, 0), (1, 0, 0), (1, 1), (-1, 1)), {"cross_section": [(Circle(1),)]}, TypeError,
     "Argument 'cross_section[0]' must be a sequence with '(structure, medium)'."),
    (((0, 0, 0), (1, 0, 0), (1, 1), (-1, 1)), {"cross_section": [(Circle(1), 1), (Label("a"), 1)]}, TypeError,
     "Argument 'cross_section[1][0]' must be a 2D structure."),
])
def test_fiber_port_constructor_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        FiberPort(*args, **kwargs)


def test_fiber_port_attributes():
    circle = Circle(2)
    medium = orvix.Medium(permittivity=2.1)
    port = fiber(cross_section=[(circle, 1.5), (circle, medium)])
    section = port.cross_section
    assert section[0][0] is circle and section[0][1] == 1.5 and section[1][1] is medium
    port.polarization = "tm"
    assert port.polarization == "TM"
    port.polarization = None
    assert port.polarization == ""
    port.target_neff = 1.5
    assert port.target_neff == 1.5
    port.target_neff = 0
    assert port.target_neff is None
    port.num_modes = 3
    port.added_solver_modes = 0
    cases = [
        ("num_modes", 0, ValueError, "Value out of range."),
        ("added_solver_modes", -1, ValueError, "Value out of range."),
        ("polarization", "x", ValueError, POLARIZATION),
        ("center", None, TypeError, "'center' cannot be 'None'."),
        ("input_vector", (0, 0, 0), ValueError, "Argument 'input_vector' must have non-negligible length."),
        ("size", None, TypeError, "'size' cannot be 'None'."),
        ("cross_section", [(1, 2)], TypeError, "Argument 'cross_section[0][0]' must be a 2D structure."),
    ]
    for name, value, error, message in cases:
        before = repr(port)
        with raises_exactly(error, message):
            setattr(port, name, value)
        assert repr(port) == before, name
    port.cross_section = []
    assert port.cross_section == [] and port.num_modes == 3
    port.input_vector = (0, 3, 4)
    np.testing.assert_allclose(port.input_vector, [0, 0.6, 0.8])


def test_centre_snaps_to_half_the_grid():
    grid = lm.config.grid
    port = GaussianPort((0.75 * grid, 0.25 * grid, -0.25 * grid), (0, 0, 1), 5)
    np.testing.assert_allclose(port.center, [grid, 0.5 * grid, 0])
    port.center = (0.75 * grid, -0.26 * grid, 0)
    np.testing.assert_allclose(port.center, [grid, -0.5 * grid, 0])


def test_comparisons_copies_and_reflection():
    circle = Circle(1, (0.5, 0))
    port = fiber(cross_section=[(circle, 1.5)])
    gaussian = GaussianPort((0, 0, 0), (1, 0, 0), 5)
    assert port.matches(port.copy()) and port == port.copy() and port != fiber()
    assert not port.matches(gaussian) and not gaussian.matches(port)
    assert not Port((0, 0), 0, PortSpec("s", 1, (0, 1))).matches(port)
    for method in (port.matches, gaussian.is_connected_to):
        with raises_exactly(TypeError, "Argument 'port' must be an instance of one of the port classes."):
            method(3)
    assert (port == 3) is False and port.__eq__(gaussian) is NotImplemented
    with pytest.raises(TypeError):
        port < port  # noqa: B015

    assert copy.copy(port).cross_section[0][0] is circle
    deep = copy.deepcopy(port)
    assert deep.cross_section[0][0] is not circle and deep.cross_section[0][0] == circle and deep == port
    assert port.copy(True).cross_section[0][0] is not circle

    mirrored = port.reflected()
    np.testing.assert_array_equal(mirrored.input_vector, [-1, 0, 0])
    assert mirrored.cross_section[0][0].center[0] == -0.5 and circle.center[0] == 0.5
    assert mirrored.is_connected_to(port) and port.is_connected_to(mirrored)
    assert not port.is_connected_to(port)
    beam = GaussianPort((0, 0, 0), (0, 0, 1), 5, 3, 20)
    assert beam.is_connected_to(GaussianPort((0, 0, 0), (0, 0, -1), 5, -3, -20))
    assert not beam.is_connected_to(GaussianPort((0, 0, 0), (0, 0, -1), 5, 3, -20))
    assert beam.reflected().reflected().matches(beam)


def test_fiber_port_subclasses_pass_where_fiber_ports_do():
    # Python code may subclass FiberPort; an instance is a FiberPort to ports, components and S matrices.
    Sub = type("Sub", (FiberPort,), {"tag": "sub"})
    port = Sub((0, 0, 0), (1, 0, 0), (10, 10), (-1, 1))
    plain = fiber()
    assert isinstance(port, FiberPort) and port.tag == "sub" and port.classification == "optical"
    assert port == plain and plain == port and port.matches(plain) and plain.matches(port)
    assert port.is_connected_to(plain.reflected()) and plain.reflected().is_connected_to(port)
    assert not GaussianPort((0, 0, 0), (1, 0, 0), 5).matches(port)
    c = lm.Component("C")
    c.add_port(port, "F")
    assert c.ports["F"] is port
    s = lm.SMatrix([1e14], {("F@0", "F@0"): [0.5]}, {"F": port})
    assert s.ports["F"] is port
    copied = copy.deepcopy(port)
    assert type(copied) is FiberPort and copied == port


def test_gaussian_port_construction():
    port = GaussianPort((0, 0, 1), (0, 0, -1), 5)
    assert repr(port) == ("GaussianPort((0, 0, 1), (0, 0, -1), waist_radius=5, waist_position=0, "
                          "polarization_angle=0, field_tolerance=0.001)")
    assert (port.waist_position, port.polarization_angle, port.field_tolerance) == (0, 0, 0.001)
    assert (port.num_modes, port.added_solver_modes, port.classification) == (1, 0, "optical")
    down = GaussianPort((0, 0, 0), (0, 0, -1), 5, waist_distance=2)
    assert (down.waist_position, down.waist_distance) == (2, 2)
    along_x = GaussianPort((0, 0, 0), (1, 0, 0), 5, waist_distance=2)
    assert (along_x.waist_position, along_x.waist_distance) == (-2, 2)
    assert GaussianPort((0, 0, 0), (1, 0, 0), 5, math.nan).waist_position == 0
    # The distance follows the current input vector; the position stays.
    along_x.input_vector = (-1, 0, 0)
    assert (along_x.waist_position, along_x.waist_distance) == (-2, -2)
    along_x.waist_distance = 3
    assert along_x.waist_position == 3
    along_x.waist_radius = 2.5
    along_x.polarization_angle = 45
    along_x.field_tolerance = 0.5
    assert (along_x.waist_radius, along_x.polarization_angle, along_x.field_tolerance) == (2.5, 45, 0.5)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "Argument 'waist_radius' must be positive."),
    ((-1,), {}, ValueError, "Argument 'waist_radius' must be positive."),
    ((5, 1), {"waist_distance": 1}, RuntimeError, "Only one of 'waist_position' and 'waist_distance' must be specified."),
    ((5, 0, 0, 1.0), {}, ValueError, "Argument 'field_tolerance' must be strictly between 0 and 1."),
    ((5, 0, 0, 0.0), {}, ValueError, "Argument 'field_tolerance' must be strictly between 0 and 1."),
])
def test_gaussian_port_constructor_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        GaussianPort((0, 0, 0), (0, 0, 1), *args, **kwargs)


def test_gaussian_port_setter_errors():
    port = GaussianPort((0, 0, 0), (0, 0, 1), 5)
    for name, value, error, message in [
        ("waist_radius", 0, ValueError, "Argument 'waist_radius' must be positive."),
        ("field_tolerance", 1, ValueError, "Argument 'field_tolerance' must be strictly between 0 and 1."),
        ("waist_position", "a", TypeError, None),
        ("num_modes", 2, AttributeError, None),
    ]:
        before = repr(port)
        with pytest.raises(error, match=None if message is None else "^" + message.replace("(", r"\(")):
            setattr(port, name, value)
        assert repr(port) == before


def test_fields_values():
    w0, f = 5.0, 2e14
    port = GaussianPort((1, 2, 3), (0, 0, 1), w0)
    k = 2 * math.pi * f / C0
    rayleigh = k * w0 * w0 / 2
    amplitudes, e, h, ev, hv = port.fields([1, 1 + w0, 1], 2, [3, 3, 3 + rayleigh], f)
    assert amplitudes.shape == (3, 1) and amplitudes.dtype == complex
    assert amplitudes[0, 0] == pytest.approx(1, abs=1e-15)
    assert abs(amplitudes[1, 0]) == pytest.approx(math.exp(-1), abs=1e-15)
    assert abs(amplitudes[2, 0]) == pytest.approx(math.sqrt(0.5), abs=1e-12)
    # Plane-wave phase less the Gouy phase at the Rayleigh range.
    expected = k * rayleigh - math.pi / 4
    assert math.remainder(np.angle(amplitudes[2, 0]) - expected, 2 * math.pi) == pytest.approx(0, abs=1e-9)
    assert e.tolist() == pytest.approx([4.380265], abs=5e-7) and h.tolist() == pytest.approx([0.0116271], abs=5e-8)
    np.testing.assert_allclose(ev, [1, 0, 0])
    np.testing.assert_allclose(hv, [0, 1, 0])
    # Polarization turned about the input vector; a denser medium lowers the impedance.
    _, e2, h2, ev, hv = GaussianPort((0, 0, 0), (0, 0, 1), w0, polarization_angle=90).fields(0, 0, 0, [f, f], 2.25)
    np.testing.assert_allclose(ev, [0, 1, 0], atol=1e-15)
    np.testing.assert_allclose(hv, [-1, 0, 0], atol=1e-15)
    np.testing.assert_allclose(e2, 2 * math.sqrt(ETA0 / 1.5 / math.pi) / w0)
    np.testing.assert_allclose(h2, e2 * 1.5 / ETA0)


def test_fields_arguments():
    port = GaussianPort((0, 0, 0), (0, 0, 1), 5)
    assert port.fields([0, 1, 2], 0, 0, [2e14, 3e14])[0].shape == (3, 2)
    assert port.fields(0, np.zeros(4), 0, np.array([2e14]))[0].shape == (4, 1)
    a, *_ = port.fields(1, 0, 0, [2e14, 2e14, 2e14], [2.25])
    b, *_ = port.fields(1, 0, 0, [2e14, 2e14, 2e14], orvix.Medium(permittivity=2.25))
    c, *_ = port.fields(1, 0, 0, 2e14, 2.25)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a[:, :1], c)

    class NoReal:
        def eps_comp(self, i, j, f):
            return object()

    class Bad:
        real = "x"

        def eps_comp(self, i, j, f):
            return self

    cases = [
        (([0, 1, 2], [0, 1], 0, 2e14), RuntimeError, "Arguments 'x', 'y', and 'z' must have the same size."),
        (([0, 1, 2], [0, 1], 0, None), RuntimeError, "Arguments 'x', 'y', and 'z' must have the same size."),
        (([], 0, 0, 2e14), RuntimeError, "Argument 'x' cannot be empty."),
        ((0, 0, [], 2e14), RuntimeError, "Argument 'z' cannot be empty."),
        ((None, 0, 0, 2e14), TypeError, "'x' cannot be 'None'."),
        ((0, 0, 0, None), TypeError, "'frequencies' cannot be 'None'."),
        ((0, 0, 0, []), RuntimeError, "Argument 'frequencies' cannot be empty."),
        ((0, 0, 0, 1j), RuntimeError, "Unable to get value from 'frequencies'."),
        ((0, 0, 0, [2e14] * 3, [1, 2]), RuntimeError, "Arguments 'frequency' and 'medium' must have the same size."),
        ((0, 0, 0, [2e14] * 3, None), RuntimeError, "Arguments 'frequency' and 'medium' must have the same size."),
        ((0, 0, 0, 2e14, "air"), TypeError, "Unable to get 'eps_comp' from medium object. Argument 'medium' must be "
                                            "a float, float sequence, or a Orvix medium."),
        ((0, 0, 0, 2e14, NoReal()), AttributeError, "Unable to get 'real' part of epsilon component."),
        ((0, 0, 0, 2e14, Bad()), RuntimeError, "Unable to convert real part of epsilon component to float."),
        # Without a positive frequency and permittivity the beam has no Rayleigh range.
        ((0, 0, 0, [2e14, 0]), ValueError, "Frequencies must be positive."),
        ((0, 0, 0, -1), ValueError, "Frequencies must be positive."),
        ((0, 0, 0, 2e14, 0), ValueError, "Permittivities must be positive."),
        ((0, 0, 0, 2e14, orvix.Medium(permittivity=-3)), ValueError, "Permittivities must be positive."),
    ]
    for args, error, message in cases:
        with raises_exactly(error, message):
            port.fields(*args)


def test_gaussian_plane():
    port = GaussianPort((1, 2, 3), (0, 0, 1), 5)
    center, size, direction, theta, phi = port._axis_aligned_properties([2e14])
    np.testing.assert_allclose(center, [1, 2, 3])
    np.testing.assert_allclose(size, [26.2826, 26.2826, 0], atol=5e-5)
    assert (direction, theta, phi) == ("+", 0, 0)
    assert port._axis_aligned_properties([1e14, 2e14], [1, 2.25])[1][0] == pytest.approx(26.2826, abs=5e-5)
    # A tilted beam gets a longer plane along its tilt, also when the plane is normal to y.
    for vector, along, across in [((0.3, 0, 1), 0, 1), ((0.3, 1, 0), 0, 2), ((1, 0.3, 0), 1, 2)]:
        size = GaussianPort((0, 0, 0), vector, 5)._axis_aligned_properties([2e14])[1]
        assert size[along] > size[across] * 1.1 and size[across] == pytest.approx(26.2826, abs=5e-5)
    _, _, direction, theta, phi = GaussianPort((0, 0, 0), (-1, 0, 1), 5)._axis_aligned_properties([2e14])
    assert (direction, theta, phi) == ("-", pytest.approx(45), pytest.approx(270))
    for args, error, message in [
        (([],), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (([0],), ValueError, "Frequencies must be positive."),
        (([2e14], -1), ValueError, "Permittivities must be positive."),
    ]:
        with raises_exactly(error, message):
            port._axis_aligned_properties(*args)


def test_fiber_plane():
    port = FiberPort((0, 0, 0), (1, 0, 0), (10, 10), (-0.1, 100))
    center, size, direction, theta, phi, length = port._axis_aligned_properties()
    np.testing.assert_allclose(size, [0, 10, 10])
    assert (direction, theta, phi, length) == ("+", 0, 0, 0)
    angle = math.radians(30)
    tilted = FiberPort((0, 0, 0), (math.cos(angle), 0, math.sin(angle)), (10, 10), (-0.1, 100))
    _, size, _, theta, phi, length = tilted._axis_aligned_properties()
    assert length == pytest.approx(5.7735, abs=1e-5) and theta == pytest.approx(30) and phi == pytest.approx(90)
    np.testing.assert_allclose(size, [0, 10, 10 / math.cos(angle)], atol=1e-5)


def test_fields_are_vectorised_and_release_the_lock():
    port = GaussianPort((0, 0, 0), (0.2, 0.1, 1), 5, 1, 30)
    rng = np.random.default_rng(1)
    x, y, z = (rng.uniform(-20, 20, 200_000) for _ in range(3))
    frequencies = np.linspace(1.8e14, 2.2e14, 10)
    fields, inside, seconds = wakeups_during(lambda: port.fields(x, y, z, frequencies))
    amplitudes = fields[0]
    assert amplitudes.shape == (200_000, 10)
    np.testing.assert_allclose(amplitudes[12345], port.fields(x[12345], y[12345], z[12345], frequencies)[0][0])
    assert inside >= 5, (inside, seconds)
    # About 0.15 s here; a loop over the points through Python takes many seconds. The margin absorbs the
    # first touch of the large result arrays on a loaded machine.
    assert seconds < limits.seconds(2.0)
