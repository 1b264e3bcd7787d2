import numpy
import pytest

import lumora
from lumora import SMatrix, YMatrix, ZMatrix
from _assertions import raises_exactly

network = pytest.importorskip("skrf.network")

NAMES = ["a", "b", "c"]
COUNT = 4


def random_array(seed):
    rng = numpy.random.default_rng(seed)
    return rng.normal(size=(COUNT, 3, 3)) + 1j * rng.normal(size=(COUNT, 3, 3))


def terminal_matrix(kind, array):
    elements = {(a, b): array[:, i, j] for i, a in enumerate(NAMES) for j, b in enumerate(NAMES)}
    return kind(numpy.linspace(1e9, 4e9, COUNT), elements)


def s_matrix(array, names=NAMES):
    elements = {(f"{b}@0", f"{a}@0"): array[:, i, j] for i, a in enumerate(names) for j, b in enumerate(names)}
    return SMatrix(numpy.linspace(1e9, 4e9, COUNT), elements)


def terminal_array(matrix):
    return numpy.stack([numpy.stack([matrix[a, b] for b in NAMES], axis=-1) for a in NAMES], axis=-2)


def s_array(matrix):
    return numpy.stack([numpy.stack([matrix[f"{b}@0", f"{a}@0"] for b in NAMES], axis=-1) for a in NAMES], axis=-2)


# Reference impedances as given and as skrf's z0 (one per port, in name order).
REAL_IMPEDANCES = [
    (None, [50, 50, 50]),
    (75, [75, 75, 75]),
    ({"a": 20, "b": 30.0, "c": 40, "unused": 0}, [20, 30, 40]),
]


@pytest.mark.parametrize("impedances, z0", REAL_IMPEDANCES)
def test_real_impedances_against_skrf(impedances, z0):
    z0 = numpy.array(z0, dtype=float)
    kwargs = {} if impedances is None else {"impedances": impedances}
    z = random_array(1) * 40
    y = random_array(2) / 40
    s = random_array(3) * 0.3

    numpy.testing.assert_allclose(s_array(lumora.z_to_s_matrix(terminal_matrix(ZMatrix, z), **kwargs)),
                                  network.z2s(z, z0), rtol=1e-10, atol=1e-12)
    numpy.testing.assert_allclose(s_array(lumora.y_to_s_matrix(terminal_matrix(YMatrix, y), **kwargs)),
                                  network.y2s(y, z0), rtol=1e-10, atol=1e-12)
    numpy.testing.assert_allclose(terminal_array(lumora.s_to_z_matrix(s_matrix(s), **kwargs)),
                                  network.s2z(s, z0), rtol=1e-10, atol=1e-10)
    numpy.testing.assert_allclose(terminal_array(lumora.s_to_y_matrix(s_matrix(s), **kwargs)),
                                  network.s2y(s, z0), rtol=1e-10, atol=1e-12)


def test_complex_impedances_and_round_trips():
    impedances = {"a": 50 - 20j, "b": 1 - 50j, "c": 30 + 5j}
    zr = numpy.array([impedances[name] for name in NAMES])
    f = numpy.diag(numpy.sqrt(zr.real))
    f_inverse = numpy.diag(1 / numpy.sqrt(zr.real))
    z = random_array(4) * 40
    s = lumora.z_to_s_matrix(terminal_matrix(ZMatrix, z), impedances)
    expected = f_inverse @ (z - numpy.diag(zr)) @ numpy.linalg.inv(z + numpy.diag(zr)) @ f
    numpy.testing.assert_allclose(s_array(s), expected, rtol=1e-12, atol=1e-12)
    assert s.ports == {name: None for name in NAMES}

    back = lumora.s_to_z_matrix(s, impedances)
    numpy.testing.assert_allclose(terminal_array(back), z, rtol=1e-12, atol=1e-12)
    assert back.terminals == {name: None for name in NAMES}
    y = random_array(5) / 40
    there = lumora.y_to_s_matrix(terminal_matrix(YMatrix, y), impedances)
    numpy.testing.assert_allclose(terminal_array(lumora.s_to_y_matrix(there, impedances)), y, rtol=1e-12, atol=1e-12)


def test_zero_matrices():
    zero = numpy.zeros((COUNT, 3, 3))
    identity = numpy.broadcast_to(numpy.eye(3), (COUNT, 3, 3))
    assert numpy.array_equal(s_array(lumora.z_to_s_matrix(terminal_matrix(ZMatrix, zero))), -identity)
    assert numpy.array_equal(s_array(lumora.y_to_s_matrix(terminal_matrix(YMatrix, zero))), identity)
    numpy.testing.assert_allclose(terminal_array(lumora.s_to_z_matrix(s_matrix(zero), {"a": 1, "b": 2, "c": 3})),
                                  identity * [1, 2, 3], atol=1e-15)
    numpy.testing.assert_allclose(terminal_array(lumora.s_to_y_matrix(s_matrix(zero))), identity / 50, atol=1e-15)
    empty = lumora.s_to_z_matrix(SMatrix([], {("p@0", "p@0"): []}))
    assert empty.terminals == {"p": None} and len(empty["p", "p"]) == 0


@pytest.mark.parametrize("impedances, z0", [(None, 50), (75, 75), ({"a@x": 20, "b@": 30}, None)])
@pytest.mark.parametrize("convert", [lumora.s_to_z_matrix, lumora.s_to_y_matrix])
def test_port_names_with_an_at_sign_take_the_shared_impedance(convert, impedances, z0):
    # "a@x" and "b@" carry no mode number: the whole name is the terminal name.
    zero = SMatrix([1e9, 2e9], {("a@x", "a@x"): [0, 0], ("b@", "b@"): [0, 0]})
    result = convert(zero) if impedances is None else convert(zero, impedances)
    assert set(result.terminals) == {"a@x", "b@"}
    expected = {"a@x": 20, "b@": 30} if z0 is None else {"a@x": z0, "b@": z0}
    for name, z in expected.items():
        value = z if convert is lumora.s_to_z_matrix else 1 / z
        numpy.testing.assert_allclose(result[name, name], [value, value], rtol=1e-14)


def singular_at_1(kind, value):
    array = random_array(6) * 0.1
    array[1] = value * numpy.eye(3)
    return terminal_matrix(kind, array) if kind is not SMatrix else s_matrix(array)


@pytest.mark.parametrize(
    "function, matrix, message",
    [
        (lumora.z_to_s_matrix, singular_at_1(ZMatrix, -50),
         "Singular matrix in z_to_s_matrix at frequency index 1: (Z + Zr) is not invertible. "
         "(Check for floating subcircuits.)"),
        (lumora.y_to_s_matrix, singular_at_1(YMatrix, -1 / 50),
         "Singular matrix in y_to_s_matrix at frequency index 1: (I + Zr*Y) is not invertible. "
         "(Check for floating subcircuits.)"),
        (lumora.s_to_z_matrix, singular_at_1(SMatrix, 1),
         "Singular matrix in s_to_z_matrix at frequency index 1: (I - S) is not invertible. "
         "(Check for floating subcircuits.)"),
        (lumora.s_to_y_matrix, singular_at_1(SMatrix, -1),
         "Singular matrix in s_to_y_matrix at frequency index 1: (I + S) is not invertible. "
         "(Check for floating subcircuits.)"),
        (lumora.z_to_s_matrix, ZMatrix([1], {}), "Z matrix has no terminals."),
        (lumora.s_to_y_matrix, SMatrix([1], {}), "S matrix has no ports."),
        (lumora.s_to_z_matrix, SMatrix([1], {("p@0", "p@1"): [0]}),
         "S matrix has multi-mode ports; cannot convert to Z matrix."),
        (lumora.s_to_y_matrix, SMatrix([1], {("p@0", "p@1"): [0]}),
         "S matrix has multi-mode ports; cannot convert to Y matrix."),
    ],
)
def test_conversion_failures(function, matrix, message):
    with raises_exactly(RuntimeError, message):
        function(matrix)


def test_impedance_arguments():
    z = terminal_matrix(ZMatrix, random_array(7))
    s = s_matrix(random_array(8) * 0.1)
    with raises_exactly(RuntimeError, "Missing impedance for terminal 'b'."):
        lumora.z_to_s_matrix(z, {"a": 50, "c": 50})
    with raises_exactly(RuntimeError, "Reference impedance for terminal 'a' must have a positive real part."):
        lumora.s_to_y_matrix(s, 0)
    lumora.s_to_y_matrix(s, 1 - 50j)
    for impedances, message in [
        ({1: 50}, "'impedances' dict keys must be strings (terminal names)."),
        ({"a": "50"}, "'impedances' dict values must be numbers (float or complex)."),
        ("50", "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers."),
    ]:
        with raises_exactly(TypeError, message):
            lumora.s_to_z_matrix(s, impedances)


@pytest.mark.parametrize(
    "function, message",
    [
        (lumora.z_to_s_matrix, "'z_matrix' must be a ZMatrix instance."),
        (lumora.s_to_z_matrix, "'s_matrix' must be an SMatrix instance."),
        (lumora.y_to_s_matrix, "'y_matrix' must be a YMatrix instance."),
        (lumora.s_to_y_matrix, "'s_matrix' must be an SMatrix instance."),
        (lumora.y_to_z_matrix, "'y_matrix' must be a YMatrix instance."),
        (lumora.z_to_y_matrix, "'z_matrix' must be a ZMatrix instance."),
    ],
)
def test_type_checks(function, message):
    with raises_exactly(TypeError, message):
        function(lumora.MNAMatrix([], {}))


def test_many_frequencies():
    # Enough work to be split over worker threads: every frequency matches numpy, and the first singular
    # frequency is reported.
    count, ports = 2000, 12
    rng = numpy.random.default_rng(7)
    z = (rng.normal(size=(count, ports, ports)) + 1j * rng.normal(size=(count, ports, ports))) * 40
    names = [f"t{i:02d}" for i in range(ports)]
    frequencies = numpy.arange(1.0, count + 1)

    def z_matrix(array):
        return ZMatrix(frequencies, {(a, b): array[:, i, j] for i, a in enumerate(names) for j, b in enumerate(names)})

    s = lumora.z_to_s_matrix(z_matrix(z))
    result = numpy.stack([numpy.stack([s[f"{b}@0", f"{a}@0"] for b in names], axis=-1) for a in names], axis=-2)
    identity = numpy.eye(ports)
    numpy.testing.assert_allclose(result, network.z2s(z, 50), rtol=1e-9, atol=1e-11)
    back = lumora.s_to_z_matrix(s)
    numpy.testing.assert_allclose(numpy.stack([numpy.stack([back[a, b] for b in names], axis=-1) for a in names],
                                              axis=-2), z, rtol=1e-9, atol=1e-9)
    z[[1900, 700]] = -50 * identity
    with raises_exactly(RuntimeError, "Singular matrix in z_to_s_matrix at frequency index 700: (Z + Zr) is not "
                                      "invertible. (Check for floating subcircuits.)"):
        lumora.z_to_s_matrix(z_matrix(z))
