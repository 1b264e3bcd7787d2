import copy

import numpy
import pytest

import lumora
from lumora import Port, PortSpec, SMatrix
from _assertions import raises_exactly


class UnsizedKey:
    """A hashable sequence whose length fails: element keys refuse it as any other key."""

    def __len__(self):
        raise ZeroDivisionError("no length")

    def __getitem__(self, index):
        return "a"


def two_port(frequencies=(1e14, 2e14)):
    n = len(frequencies)
    return SMatrix(frequencies, {("A@0", "B@0"): numpy.arange(n) * 1j + 1, ("B@0", "A@0"): numpy.ones(n) * 0.5})


def spec(modes=1):
    return PortSpec("wg", 0.5, (-0.2, 0.3), num_modes=modes, path_profiles={"core": (0.5, 0, (1, 0))})


def test_texts():
    empty = SMatrix([], {})
    assert repr(empty) == "SMatrix(frequencies=[], elements={}, ports={})"
    assert str(empty) == "S matrix with 0 ports"
    s = SMatrix([1.234567891e14, 0.5, 50, 1e-5], {("P0@0", "P1@0"): [0, 1j, -2 - 1j, 3]})
    assert repr(s) == (
        "SMatrix(frequencies=[1.23457e+14, 0.5, 50, 1e-05], elements={('P0@0', 'P1@0'): [0j, 1j, -2-1j, 3+0j]}, "
        "ports={'P0': None, 'P1': None})"
    )
    assert str(s) == "S matrix with 2 ports"
    port = Port((1, 2), 90, spec())
    with_port = SMatrix([1e14], {("A@0", "A@0"): [0.5]}, {"A": port})
    assert repr(with_port).endswith(f"ports={{'A': {port!r}}})")
    assert str(SMatrix([1e14], {("A", "A"): [1]})) == "S matrix with 1 ports"


@pytest.mark.parametrize(
    "frequencies, elements, ports, error, message",
    [
        (None, {}, None, TypeError, "'frequencies' cannot be 'None'."),
        (5, {}, None, TypeError, "'frequencies' must be a sequence of numbers."),
        ([1j], {}, None, RuntimeError, "Expected real values. 'frequencies[0]' is complex."),
        ([1, numpy.ones(2)], {}, None, RuntimeError, "Cannot convert array 'frequencies[1]' to number."),
        ([1, "x"], {}, None, RuntimeError, "Error parsing item 'frequencies[1]'."),
        ([1], {}, [], TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        ([1], {}, {1: None}, TypeError, "Keys in 'ports' must be strings."),
        ([1], {}, {"P": 3}, TypeError, "'ports[P]' must be a port instance or None."),
        # The name in the message ends at a NUL character.
        ([1], {}, {"P\0Q": 3}, TypeError, "'ports[P]' must be a port instance or None."),
        ([1], [], None, TypeError, "Argument 'elements' must be a mapping of port tuples to value arrays."),
        ([1], {"abc": [1]}, None, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ([1], {("a", 1): [1]}, None, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ([1], {UnsizedKey(): [1]}, None, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ([1], {}, {"P": Port.__new__(Port)}, TypeError, "'ports[P]' must be a port instance or None."),
        ([1], {}, {"P": lumora.GaussianPort.__new__(lumora.GaussianPort)}, TypeError,
         "'ports[P]' must be a port instance or None."),
        ([1], {("a", "b"): None}, None, TypeError, "'elements['a', 'b']' cannot be 'None'."),
        ([1], {("a", "b"): 1}, None, TypeError, "'elements['a', 'b']' must be a sequence of numbers."),
        ([1], {("a", "b"): [numpy.ones(1)]}, None, RuntimeError,
         "Cannot convert array 'elements['a', 'b'][0]' to complex number."),
        ([1], {("a", "b"): ["x"]}, None, RuntimeError, "Error parsing item 'elements['a', 'b'][0]'."),
        ([1], {("P0@0", "P1@0"): [1, 2]}, None, ValueError,
         "elements['P0@0', 'P1@0'] has length 2, but 'frequencies' has length 1: same size expected."),
    ],
)
def test_constructor_errors(frequencies, elements, ports, error, message):
    with raises_exactly(error, message):
        SMatrix(frequencies, elements, ports)


def test_failed_init_keeps_matrix():
    s = two_port()
    before = repr(s)
    with pytest.raises(ValueError):
        s.__init__([1], {("a", "b"): [1, 2]})
    assert repr(s) == before
    s.__init__([3], {("x", "y"): [1]})
    assert s.frequencies.tolist() == [3]


@pytest.mark.parametrize(
    "key, name",
    [(("", "P1@0"), ""), (("P0@0", ""), ""), (("@0", "P0@0"), "@0"), (("X@0", ""), "X"), (("P0@0", "Y@1"), "Y")],
)
def test_element_of_an_unknown_port_is_a_key_error(key, name):
    s = SMatrix(frequencies=[1e14], elements={("P0@0", "P1@0"): [1j]})
    with pytest.raises(KeyError) as info:
        s[key]
    assert info.value.args[0] == f"'{name}' is not a valid port name."


def test_construction_and_queries():
    s = SMatrix(numpy.array([1e14]), {("P0@0", "P1@0"): [1j], "ab": [2], ("a", "b"): [3]})
    assert s.ports == {"P0": None, "P1": None, "a": None, "b": None}
    # A text of two characters is a pair; the first dict key naming an element keeps its values.
    assert s[("a", "b")].tolist() == [2]
    assert s["ab"].tolist() == [2]
    assert s["P0@0", "P1@0"].dtype == numpy.complex128
    assert s[("P1@0", "P0@0")].tolist() == [0]
    with pytest.raises(KeyError) as info:
        s[("X@0", "P0@0")]
    assert info.value.args[0] == "'X' is not a valid port name."
    with pytest.raises(KeyError) as info:
        s[("P0@0", "Y@1")]
    assert info.value.args[0] == "'Y' is not a valid port name."
    with raises_exactly(TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."):
        s["P0@0"]
    elements = s.elements
    assert list(elements) == [("P0@0", "P1@0"), ("a", "b")]
    elements[("a", "b")][0] = 7
    assert s["ab"].tolist() == [2]

    port = Port((0, 0), 0, spec(2))
    explicit = SMatrix([1e14, 2.99792458e14, 0], {("P@1", "P@0"): [1, 2, 3]}, {"P": port})
    assert explicit.ports["P"] is port
    assert explicit.wavelengths.tolist() == [2.99792458, 1.0, numpy.inf]
    assert explicit.frequencies.tolist() == [1e14, 2.99792458e14, 0]


def test_equality_and_copies():
    s = two_port()
    assert s == s.copy() == copy.copy(s) == copy.deepcopy(s)
    assert s.copy() is not s
    assert (s != s.copy()) is False
    assert (s == 1) is False
    with pytest.raises(TypeError):
        s < s
    delayed = s.copy().apply_time_delay(1e-15)
    assert delayed != s
    assert s.copy().apply_time_delay(0) == s
    # Ports compare by content; a name-only port differs from a set one.
    a = SMatrix([1], {("P@0", "P@0"): [1]}, {"P": Port((0, 0), 0, spec())})
    b = SMatrix([1], {("P@0", "P@0"): [1]}, {"P": Port((0, 0), 0, spec())})
    assert a == b
    assert a != SMatrix([1], {("P@0", "P@0"): [1]})
    port = a.ports["P"]
    assert a.copy().ports["P"] is port
    with pytest.raises(TypeError):
        hash(s)


def test_uninitialized_object():
    s = SMatrix.__new__(SMatrix)
    calls = [repr, str, lambda x: x.frequencies, lambda x: x.wavelengths, lambda x: x.elements, lambda x: x.ports,
             lambda x: x.copy(), lambda x: copy.deepcopy(x), lambda x: x[("a", "b")], lambda x: x == two_port(),
             lambda x: x.force_symmetric(), lambda x: x.estimate_delays(), lambda x: x.estimate_phase(),
             lambda x: x.apply_time_delay(1), lambda x: x.write_snp("unused.s2p"), lambda x: x.properties]
    for call in calls:
        with pytest.raises(RuntimeError):
            call(s)


def test_force_symmetric_and_time_delay():
    rng = numpy.random.default_rng(1)
    values = {(f"P{i}@0", f"P{j}@0"): rng.normal(size=3) + 1j * rng.normal(size=3) for i in range(3) for j in range(3)
              if (i, j) != (2, 0)}
    s = SMatrix([1e9, 2e9, 3e9], values)
    assert s.force_symmetric() is s
    for (a, b), v in values.items():
        expected = (v + values[(b, a)]) / 2 if (b, a) in values else v
        assert numpy.array_equal(s[(a, b)], expected)
        assert numpy.array_equal(s[(b, a)], expected)

    frequencies = numpy.array([1e9, 2e9, 5e9])
    s = SMatrix(frequencies, values := {("A", "B"): rng.normal(size=3) + 1j})
    assert s.apply_time_delay(1e-10) is s
    numpy.testing.assert_allclose(s[("A", "B")], values[("A", "B")] * numpy.exp(2j * numpy.pi * frequencies * 1e-10),
                                  rtol=1e-15)
    s = SMatrix([1e9], {("A", "B"): [1 + 2j]}).apply_time_delay(0.5e-9)
    numpy.testing.assert_allclose(s[("A", "B")], [-1 - 2j], atol=1e-15)


def delayed(frequencies, delay, amplitude=None):
    frequencies = numpy.asarray(frequencies, dtype=float)
    a = numpy.ones(len(frequencies)) if amplitude is None else amplitude(frequencies)
    return SMatrix(frequencies, {("A", "B"): a * numpy.exp(2j * numpy.pi * frequencies * delay)})


def test_estimate_delays():
    d = 2e-12
    positive = numpy.linspace(1e10, 2e10, 11)
    assert delayed(positive, d).estimate_delays() == pytest.approx({("A", "B"): d}, rel=1e-12)
    assert delayed(positive, d).estimate_delays(lossless=True) == pytest.approx({("A", "B"): d}, rel=1e-12)
    assert delayed([-2e10, -1e10, 1e10, 2e10], d).estimate_delays() == pytest.approx({("A", "B"): d / 2})
    assert delayed(positive, -d).estimate_delays() == {("A", "B"): 0.0}
    for few in ([1e10], [], [3e10, 3e10]):
        result = delayed(few, d).estimate_delays(lossless=True)
        assert numpy.isnan(result[("A", "B")])
    lossy = delayed(positive, d, lambda f: numpy.exp(-f / 1e10))
    plain = lossy.estimate_delays()[("A", "B")]
    lossless = lossy.estimate_delays(True)[("A", "B")]
    assert 0 <= lossless < plain


def mps_phase(f, a):
    """The minimum-phase-shift phase of one curve, written out from its formula."""
    n = len(f)
    if n < 2:
        return numpy.zeros(n)
    s = numpy.log(a[1:] / a[:-1]) / numpy.log(f[1:] / f[:-1])
    phi = numpy.zeros(n)
    for i in range(n - 1):
        total = 0.0
        for j in range(n - 1):
            if j != i:
                c = abs(numpy.log((f[j] + f[j + 1]) / (2 * f[i]))) * 0.5
                total += numpy.log(numpy.cosh(c) / numpy.sinh(c)) * (s[j] - s[i]) / numpy.pi * numpy.log(f[j + 1] / f[j])
        phi[i] = -numpy.pi / 2 * s[i] - total
    phi[-1] = phi[-2]
    return phi


def test_estimate_phase_and_minimum_phase_delays():
    frequencies = numpy.array([3e9, -1e9, 0, 1e9, -3e9, 2e9, -2e9, 5e9])
    rng = numpy.random.default_rng(7)
    values = (0.5 + rng.random(8)) * numpy.exp(1j * rng.normal(size=8))
    s = SMatrix(frequencies, {("A", "B"): values})
    result = s.estimate_phase()
    assert result is not s and numpy.array_equal(s[("A", "B")], values)

    expected = values.copy()
    for side in (-1, 1):
        index = numpy.array([i for i in numpy.argsort(frequencies) if side * frequencies[i] > 0])
        if side < 0:
            index = index[::-1]
        f, a = frequencies[index], numpy.abs(values[index])
        phi = mps_phase(f, a)
        theta = numpy.angle(values[index[0]]) - side * phi[0]
        expected[index] = a * numpy.exp(1j * (theta + side * phi))
    numpy.testing.assert_allclose(result[("A", "B")], expected, rtol=1e-12)
    assert result[("A", "B")][2] == values[2]

    # The lossless delay subtracts the minimum-phase change over the curve.
    positive = numpy.linspace(1e10, 2e10, 6)
    amplitude = numpy.exp(-positive / 5e9)
    lossy = delayed(positive, 3e-12, lambda f: numpy.exp(-f / 5e9))
    phi = mps_phase(positive, amplitude)
    span = (positive[-1] - positive[0]) * 2 * numpy.pi
    expected_lossless = max(0, 3e-12 - max(0, (phi[-1] - phi[0]) / span))
    assert lossy.estimate_delays(True)[("A", "B")] == pytest.approx(expected_lossless, rel=1e-9)
