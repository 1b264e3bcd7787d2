import numpy
import pytest

from lumora import MNAMatrix, SMatrix
from lumora.extension import _assemble_mna, _mna_to_s
from _assertions import raises_exactly

skrf = pytest.importorskip("skrf")
media = pytest.importorskip("skrf.media")

FREQUENCIES = numpy.array([1e9, 2e9, 5e9])
OMEGA = 2 * numpy.pi * FREQUENCIES


def series(y, a="a", b="b"):
    """MNA stamps of an admittance y (one value per frequency) between terminals a and b."""
    y = numpy.broadcast_to(y, FREQUENCIES.shape)
    return MNAMatrix(FREQUENCIES, {(a, a): y, (b, b): y, (a, b): -y, (b, a): -y})


def s_array(matrix, ports):
    return numpy.stack([numpy.stack([matrix[f"{i}@0", f"{o}@0"] for i in ports], axis=-1) for o in ports], axis=-2)


@pytest.mark.parametrize(
    "admittance, peer",
    [
        (numpy.full(3, 1 / 30), lambda m: m.resistor(30)),
        (1j * OMEGA * 2e-12, lambda m: m.capacitor(2e-12)),
        (1 / (1j * OMEGA * 3e-9), lambda m: m.inductor(3e-9)),
    ],
)
def test_series_elements_against_skrf(admittance, peer):
    medium = media.DefinedGammaZ0(skrf.Frequency.from_f(FREQUENCIES, unit="hz"), z0=50)
    s = _mna_to_s(series(admittance), {"P1": ("a", 50), "P2": ("b", 50.0)})
    assert isinstance(s, SMatrix) and set(s.ports) == {"P1", "P2"} and len(s.elements) == 4
    numpy.testing.assert_allclose(s_array(s, ["P1", "P2"]), peer(medium).s, rtol=1e-12, atol=1e-14)


def test_shunt_capacitor_as_two_ports_on_one_terminal():
    medium = media.DefinedGammaZ0(skrf.Frequency.from_f(FREQUENCIES, unit="hz"), z0=50)
    mna = MNAMatrix(FREQUENCIES, {("a", "a"): 1j * OMEGA * 1e-12})
    s = _mna_to_s(mna, {"P1": ("a", 50), "P2": ("a", 50)})
    numpy.testing.assert_allclose(s_array(s, ["P1", "P2"]), medium.shunt_capacitor(1e-12).s, rtol=1e-12)


def reference_s(elements, names, ports):
    """The conversion written out with numpy: terminated system A X = B, S = V / sqrt(Re z) - I."""
    n, p = len(names), len(ports)
    index = {name: i for i, name in enumerate(names)}
    s = numpy.zeros((len(FREQUENCIES), p, p), dtype=complex)
    for f in range(len(FREQUENCIES)):
        a = numpy.zeros((n, n), dtype=complex)
        for (u, v), values in elements.items():
            a[index[u], index[v]] += values[f]
        b = numpy.zeros((n, p), dtype=complex)
        for k, (signal, reference, z) in enumerate(ports):
            y, sk = 1 / z, index[signal]
            a[sk, sk] += y
            b[sk, k] = 2 * numpy.sqrt(z.real) / z
            if reference is not None:
                rk = index[reference]
                a[rk, rk] += y
                a[sk, rk] -= y
                a[rk, sk] -= y
                b[rk, k] = -b[sk, k]
        x = numpy.linalg.solve(a, b)
        for out, (signal, reference, z) in enumerate(ports):
            v = x[index[signal]] - (x[index[reference]] if reference is not None else 0)
            s[f, out] = v / numpy.sqrt(z.real)
        s[f] -= numpy.eye(p)
    return s


def test_complex_ground_port_beside_differential_port():
    rng = numpy.random.default_rng(5)
    names = ["a", "b", "c"]
    elements = {(u, v): rng.normal(size=3) * 0.01 + 0.01j * rng.normal(size=3) for u in names for v in names}
    for name in names:
        elements[name, name] += 0.05
    mna = MNAMatrix(FREQUENCIES, elements)
    s = _mna_to_s(mna, {"G": ("a", 30 - 10j), "D": ("b", "c", 75 + 5j)})
    expected = reference_s(elements, names, [("b", "c", 75 + 5j), ("a", None, 30 - 10j)])
    numpy.testing.assert_allclose(s_array(s, ["D", "G"]), expected, rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("r, g", [(50.0, 1 / 50), (50.0, 0.003), (20.0, 0.2)])
def test_one_port_values(r, g):
    expected = (1 - r * g) / (1 + r * g)
    shunt = _mna_to_s(MNAMatrix(FREQUENCIES, {("n", "n"): [g] * 3}), {"P": ("n", r)})
    numpy.testing.assert_allclose(shunt["P@0", "P@0"], expected, atol=1e-15)
    # A floating series conductance seen by one differential port, beside an untouched terminal.
    floating = _mna_to_s(series(g), {"P": ("a", "b", r)})
    numpy.testing.assert_allclose(floating["P@0", "P@0"], expected, atol=1e-12)
    untouched = MNAMatrix(FREQUENCIES, {("n", "n"): [g] * 3}, {"spare": None})
    numpy.testing.assert_allclose(_mna_to_s(untouched, {"P": ("n", r)})["P@0", "P@0"], expected, atol=1e-15)


def test_two_ports_on_a_series_conductance():
    r, g = 50.0, 0.01
    s = _mna_to_s(series(g), {"P0": ("a", r), "P1": ("b", r)})
    numpy.testing.assert_allclose(s["P0@0", "P0@0"], 1 / (1 + 2 * r * g))
    numpy.testing.assert_allclose(s["P0@0", "P1@0"], 2 * r * g / (1 + 2 * r * g))
    numpy.testing.assert_allclose(s["P1@0", "P0@0"], 2 * r * g / (1 + 2 * r * g))


SINGULAR = "Singular augmented MNA matrix at frequency index {}. Check stamp consistency and port reference definitions."


def test_singular_systems():
    # -1/R at a port of reference R: no solution (not the finite value complete pivoting returns).
    cancelling = MNAMatrix(FREQUENCIES, {("n", "n"): [0.01, -0.02, 0.01]})
    with raises_exactly(RuntimeError, SINGULAR.format(1)):
        _mna_to_s(cancelling, {"P": ("n", 50)})
    with raises_exactly(RuntimeError, SINGULAR.format(0)):
        _mna_to_s(series(0.01), {"P": ("a", complex(numpy.nan, 0))})


def test_ladder_over_many_frequencies():
    # Enough work to be split over worker threads: a ladder of conductances with a shunt at every node beside
    # a decoupled terminal x. Results match a batched solve, and the first singular frequency is reported.
    count, nodes = 200, 40
    frequencies = numpy.linspace(1e8, 1e10, count)
    shunt = 2j * numpy.pi * frequencies * 1e-12
    a = numpy.zeros((count, nodes, nodes), dtype=complex)
    for i in range(nodes):
        a[:, i, i] += shunt
        if i + 1 < nodes:
            a[:, [i, i + 1], [i, i + 1]] += 0.1
            a[:, [i, i + 1], [i + 1, i]] -= 0.1
    names = [f"n{i:02d}" for i in range(nodes)]
    elements = {(names[u], names[v]): a[:, u, v] for u in range(nodes) for v in range(nodes) if a[0, u, v] != 0}
    x = numpy.full(count, 0.01)
    port_map = {"P1": (names[0], 50), "P2": (names[-1], 50), "P3": ("x", 50)}
    s = _mna_to_s(MNAMatrix(frequencies, {**elements, ("x", "x"): x}), port_map)
    a[:, 0, 0] += 1 / 50
    a[:, -1, -1] += 1 / 50
    b = numpy.zeros((nodes, 2), dtype=complex)
    b[0, 0] = b[-1, 1] = 2 * numpy.sqrt(50) / 50
    expected = numpy.linalg.solve(a, b)[:, [0, -1], :] / numpy.sqrt(50) - numpy.eye(2)
    numpy.testing.assert_allclose(s_array(s, ["P1", "P2"]), expected, rtol=1e-10, atol=1e-13)
    numpy.testing.assert_allclose(s["P3@0", "P3@0"], 1 / 3, rtol=1e-13)
    assert not numpy.any(s["P1@0", "P3@0"])
    x[[190, 70]] = -0.02
    with raises_exactly(RuntimeError, SINGULAR.format(70)):
        _mna_to_s(MNAMatrix(frequencies, {**elements, ("x", "x"): x}), port_map)


@pytest.mark.parametrize(
    "mna, port_map, message",
    [
        (series(1.0), {}, "Port map is empty. Must specify terminal-to-port mapping."),
        (series(1.0), None, "Port map is empty. Must specify terminal-to-port mapping."),
        (MNAMatrix(FREQUENCIES, {}), {"P": ("a", 50)}, "MNA matrix has no terminals."),
        (series(1.0), {"P": ("x", 50)},
         "Port 'P' references signal terminal 'x' which does not exist in the MNA matrix. Available terminals: "
         "'a', 'b'"),
        (series(1.0), {"P": ("a", "y", 50)},
         "Port 'P' references reference terminal 'y' which does not exist in the MNA matrix. Available terminals: "
         "'a', 'b'"),
        (series(1.0), {"P": ("a", 50), "Q": ("b", -5 + 1j)},
         "Reference impedance for port 'Q' must have a positive real part."),
        (series(1.0), {"P": ("a", 0)}, "Reference impedance for port 'P' must have a positive real part."),
    ],
)
def test_conversion_messages(mna, port_map, message):
    with raises_exactly(RuntimeError, message):
        _mna_to_s(mna, port_map)


def test_arguments_and_empty_frequencies():
    with raises_exactly(TypeError, "Argument 'mna' must be an 'MNAMatrix' instance."):
        _mna_to_s(SMatrix([], {}), {"P": ("a", 50)})
    s = _mna_to_s(MNAMatrix([], {("a", "a"): [], ("", ""): []}), {"P": ("a", 50), "Q": ("a", "", 1)})
    assert len(s.frequencies) == 0 and len(s["P@0", "Q@0"]) == 0
    for port_map, error, message in [
        ([], TypeError, "'port_map' must be a dict."),
        ({1: ("a", 50)}, TypeError, "'port_map' keys must be strings (port names)."),
        ({"P": ["a", 50]}, TypeError,
         "'port_map' values must be tuples of (signal_terminal, impedance) or (signal_terminal, reference_terminal, "
         "impedance)."),
        ({"P": ("a",)}, TypeError,
         "'port_map' values must be tuples of (signal_terminal, impedance) or (signal_terminal, reference_terminal, "
         "impedance)."),
        ({"P": (1, 50)}, TypeError, "'port_map' signal terminal must be a string."),
        ({"P": ("a", None, 50)}, TypeError, "Differential port_map entries must use a non-empty reference terminal "
                                            "string."),
        ({"P": ("a", 3, 50)}, TypeError, "'port_map' reference terminal must be a string or None."),
        ({"P": ("a", "50")}, TypeError, "'port_map' impedance must be a number (float or complex)."),
        ({"P": ("a", "a", 50)}, ValueError, "A differential port_map entry must use distinct signal and reference "
                                            "terminals."),
    ]:
        with raises_exactly(error, message):
            _mna_to_s(series(1.0), port_map)


GS = "\x1d"


def test_assembly_shares_nodes():
    first = MNAMatrix([1, 2], {(u, v): [1, 2] for u in "ab" for v in "ab"})
    second = MNAMatrix([1, 2], {(u, v): [10, 20] for u in "ab" for v in "ab"})
    mna, nodes = _assemble_mna([first, second], [[(0, "b"), (1, "a")]])
    assert nodes == {(0, "a"): f"0{GS}a", (0, "b"): f"0{GS}b", (1, "a"): f"0{GS}b", (1, "b"): f"1{GS}b"}
    assert list(mna.terminals) == [f"0{GS}a", f"0{GS}b", f"1{GS}b"]
    assert list(mna[f"0{GS}b", f"0{GS}b"]) == [11, 22]
    assert list(mna[f"0{GS}a", f"1{GS}b"]) == [0, 0]
    assert first.elements[("b", "b")][0] == 1  # inputs unchanged


def test_assembly_aliases_and_ports():
    load = MNAMatrix([1e9, 2e9], {("x", "x"): [1.0, 1.0]}, {"x": None, "unused": None})
    mna, nodes = _assemble_mna([load], [[(0, "x"), (None, "p"), (None, "q")]])
    assert list(mna.terminals) == [f"Iq{GS}", "p", "q"]
    assert nodes == {(0, "unused"): f"0{GS}unused", (0, "x"): "p", (None, "p"): "p", (None, "q"): "q"}
    assert list(mna["q", f"Iq{GS}"]) == [1, 1] and list(mna[f"Iq{GS}", "q"]) == [1, 1]
    assert list(mna["p", f"Iq{GS}"]) == [-1, -1] and list(mna[f"Iq{GS}", "p"]) == [-1, -1]
    s = _mna_to_s(mna, {"P": ("q", 50)})
    numpy.testing.assert_allclose(s["P@0", "P@0"], -49 / 51)
    # One boundary name in two connections joins them; a net of boundary members only stamps nothing.
    pieces = [MNAMatrix([1], {("a", "a"): [1]}), MNAMatrix([1], {("b", "b"): [2]})]
    mna, nodes = _assemble_mna(pieces, [[(0, "a"), (None, "out")], [(1, "b"), (None, "out")], [(None, "z")],
                                        [(1, "b")]])
    assert list(mna.terminals) == ["out"] and list(mna["out", "out"]) == [3]
    assert nodes[(None, "z")] == "z"
    empty, _ = _assemble_mna([MNAMatrix([], {("a", "a"): []})], [[(0, "a"), (None, "p"), (None, "q")]])
    assert list(empty.terminals) == [f"Iq{GS}", "p", "q"] and len(empty["p", f"Iq{GS}"]) == 0


def failing_iterable(items):
    """Yields the items, then raises."""
    yield from items
    raise ZeroDivisionError("iteration failed")


@pytest.mark.parametrize(
    "matrices, connections, error, message",
    [
        ([], [], RuntimeError, "Cannot assemble an MNA matrix from zero instances."),
        (5, [], TypeError, "Argument 'matrices' must be a sequence."),
        ([SMatrix([], {})], [], TypeError, "Argument 'matrices' must contain 'MNAMatrix' items."),
        ([MNAMatrix([1], {})], 5, TypeError, "Argument 'connections' must be a sequence."),
        ([MNAMatrix([1], {})], [5], TypeError, "Each connection must be a sequence."),
        ([MNAMatrix([1], {})], [[(0,)]], TypeError, "Each connection member must be a '(index, terminal_name)' "
                                                    "sequence."),
        ([MNAMatrix([1], {})], [[(0, 5)]], TypeError, "Terminal names must be strings."),
        ([MNAMatrix([1], {})], [[(1, "a")]], IndexError, "Connection refers to an invalid instance."),
        ([MNAMatrix([1], {})], [[(-1, "a")]], IndexError, "Connection refers to an invalid instance."),
        ([MNAMatrix([1], {})], [[(None, f"a{GS}b")]], ValueError,
         "A boundary terminal name may not contain the group separator control character (\\x1d)."),
        ([MNAMatrix([1], {("a", "a"): [1]})], [[(0, "b")]], RuntimeError,
         "A net references terminal 'b' on reference 0, which has no such terminal."),
        ([MNAMatrix([1, 2], {}), MNAMatrix([1, 3], {})], [], RuntimeError,
         "Instance 1 frequencies differ from instance 0; all instances must share a grid."),
        # Errors raised while iterating pass through unchanged.
        (failing_iterable([MNAMatrix([1], {})]), [], ZeroDivisionError, "iteration failed"),
        ([MNAMatrix([1], {})], failing_iterable([]), ZeroDivisionError, "iteration failed"),
        ([MNAMatrix([1], {("a", "a"): [1]})], [failing_iterable([(0, "a")])], ZeroDivisionError,
         "iteration failed"),
    ],
)
def test_assembly_messages(matrices, connections, error, message):
    with raises_exactly(error, message):
        _assemble_mna(matrices, connections)
