import copy

import numpy
import pytest

import lumora
from lumora import MNAMatrix, Rectangle, Terminal, YMatrix, ZMatrix
from _assertions import raises_exactly

KINDS = [YMatrix, ZMatrix, MNAMatrix]


class UnsizedKey:
    """A hashable sequence whose length fails: terminal pairs pass the error on, element keys refuse it."""

    def __len__(self):
        raise ZeroDivisionError("no length")

    def __getitem__(self, index):
        return "a"


def test_texts():
    y = YMatrix([1e9], {("in", "in"): [0.02]})
    assert repr(y) == "YMatrix(frequencies=[1e+09], elements={('in', 'in'): [0.02+0j]}, terminals={'in': None})"
    assert str(y) == "Y matrix with 1 terminals"
    assert str(ZMatrix([], {})) == "Z matrix with 0 terminals"
    assert repr(MNAMatrix([], {})) == "MNAMatrix(frequencies=[], elements={}, terminals={})"


@pytest.mark.parametrize(
    "frequencies, elements, terminals, error, message",
    [
        (None, {}, None, TypeError, "'frequencies' cannot be 'None'."),
        ([1], {}, [], TypeError,
         "Argument 'terminals' must be a mapping of terminal names to terminal instances."),
        ([1], {}, {1: None}, TypeError, "Keys in 'terminals' must be strings."),
        ([1], {}, {"t": 5}, TypeError, "'terminals[t]' must be a Terminal instance or None."),
        ([1], None, None, TypeError, "Argument 'elements' must be a mapping of terminal tuples to value arrays."),
        ([1], {("a",): [1]}, None, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        ([1], {("a", 1): [1]}, None, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        ([1], {UnsizedKey(): [1]}, None, ZeroDivisionError, "no length"),
        # Terminal names end at their first NUL character.
        ([1, 2], {("a\0tail", "b"): [1]}, None, ValueError,
         "{kind} elements['a', 'b'] has length 1, but 'frequencies' has length 2: same size expected."),
        ([1], {("a", "b"): None}, None, TypeError, "'{kind} elements['a', 'b']' cannot be 'None'."),
        ([1], {("a", "b"): 3}, None, TypeError, "'{kind} elements['a', 'b']' must be a sequence of numbers."),
        ([1], {("a", "b"): [numpy.zeros(2)]}, None, RuntimeError,
         "Cannot convert array '{kind} elements['a', 'b'][0]' to complex number."),
        ([1], {("a", "b"): numpy.zeros((1, 1))}, None, RuntimeError,
         "Cannot convert array '{kind} elements['a', 'b'][0]' to complex number."),
        ([1], {("a", "b"): ["x"]}, None, RuntimeError, "Error parsing item '{kind} elements['a', 'b'][0]'."),
        ([1, 2], {("a", "b"): [1]}, None, ValueError,
         "{kind} elements['a', 'b'] has length 1, but 'frequencies' has length 2: same size expected."),
    ],
)
@pytest.mark.parametrize("kind", KINDS)
def test_constructor_errors(kind, frequencies, elements, terminals, error, message):
    with raises_exactly(error, message.format(kind=kind.__name__)):
        kind(frequencies, elements, terminals)


def test_failed_init_keeps_matrix():
    y = YMatrix([1], {("a", "a"): [2]})
    with pytest.raises(ValueError):
        y.__init__([1, 2], {("b", "b"): [1, 2], ("c", "c"): [1]})
    assert y == YMatrix([1], {("a", "a"): [2]})


@pytest.mark.parametrize(
    "key, name", [(("", "a"), ""), (("a", ""), ""), (("\0a", "a"), ""), (("x", ""), "x"), (("a", "y\0a"), "y")]
)
def test_element_of_an_unknown_terminal_is_a_key_error(key, name):
    y = YMatrix([1e9], {("a", "a"): [2]})
    with raises_exactly(KeyError, repr(f"'{name}' is not a valid terminal name.")):
        y[key]


def test_construction_and_queries():
    terminal = Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    y = YMatrix(
        numpy.array([0.0, 2e9]),
        {("a", "b"): numpy.array([1, 2]), ("b", "a"): [1j, 2], ("a", "b\0tail"): [5, 5]},
        {"t": terminal, "a": None},
    )
    assert list(y.terminals) == ["a", "b", "t"]
    assert y.terminals["t"] is terminal and y.terminals["a"] is None
    assert y.elements[("a", "b")].dtype == numpy.complex128
    assert list(y.elements[("a", "b")]) == [1, 2]  # "b\0tail" reads as "b": the first value stays
    assert list(y["ba"]) == [1j, 2]
    assert list(y[["b", "b"]]) == [0, 0]
    assert y.wavelengths[0] == numpy.inf and y.wavelengths[1] == pytest.approx(2.99792458e14 / 2e9)
    with raises_exactly(KeyError, "\"'x' is not a valid terminal name.\""):
        y["x", "y"]
    with raises_exactly(KeyError, "\"'y' is not a valid terminal name.\""):
        y["a", "y"]
    with raises_exactly(TypeError, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."):
        y["abc"]
    first = y.elements
    first[("b", "a")][0] = 7
    assert y.elements[("b", "a")][0] == 1j and y.elements is not first
    with pytest.raises(AttributeError):
        y.frequencies = [1]


def test_equality_copies_and_types():
    terminal = Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    args = ([1e9], {("a", "a"): [1]}, {"a": terminal})
    y, z = YMatrix(*args), ZMatrix(*args)
    assert y == YMatrix(*args) and not y != YMatrix(*args)
    assert y != z and not y == z and MNAMatrix(*args) != y
    for duplicate in (y.copy(), copy.copy(y), copy.deepcopy(y)):
        assert duplicate is not y and type(duplicate) is YMatrix and duplicate == y
        assert duplicate.terminals["a"] is terminal
    with pytest.raises(TypeError):
        y < y
    for kind in KINDS:
        with pytest.raises(TypeError):
            type("Sub", (kind,), {})


def test_force_symmetric():
    m = MNAMatrix([1], {("a", "b"): [1], ("b", "a"): [3], ("a", "d"): [2], ("a", "a"): [9]})
    assert m.force_symmetric() is m
    assert {key: value[0] for key, value in m.elements.items()} == {
        ("a", "a"): 9, ("a", "b"): 2, ("a", "d"): 2, ("b", "a"): 2, ("d", "a"): 2}


def test_inversion_against_numpy():
    rng = numpy.random.default_rng(3)
    names = ["n0", "n1", "n2", "n3"]
    values = rng.normal(size=(5, 4, 4)) + 1j * rng.normal(size=(5, 4, 4))
    values[:, 0, 3] = 0  # a pair left out of the input
    elements = {(a, b): values[:, i, j] for i, a in enumerate(names) for j, b in enumerate(names) if (i, j) != (0, 3)}
    y = YMatrix(numpy.arange(1, 6) * 1e9, elements)
    for z in (y.to_z_matrix(), lumora.y_to_z_matrix(y)):
        assert isinstance(z, ZMatrix) and len(z.elements) == 16
        expected = numpy.linalg.inv(values)
        for i, a in enumerate(names):
            for j, b in enumerate(names):
                numpy.testing.assert_allclose(z[a, b], expected[:, i, j], rtol=1e-12, atol=1e-12)
        back = lumora.z_to_y_matrix(z)
        assert isinstance(back, YMatrix)
        numpy.testing.assert_allclose(back["n1", "n2"], values[:, 1, 2], rtol=1e-12)


SINGULAR = "{words} is singular at frequency index {index}. Cannot invert. (Check for floating nodes or missing " \
           "ground reference.)"


@pytest.mark.parametrize(
    "elements, terminals, index",
    [
        ({("a", "a"): [0, 1]}, None, 0),
        ({("a", "a"): [1, 0]}, None, 1),
        ({("a", "a"): [1, 1]}, {"floating": None}, 0),
        ({}, {"a": None}, 0),
    ],
)
def test_singular_inversion(elements, terminals, index):
    y = YMatrix([1, 2], elements, terminals)
    with raises_exactly(RuntimeError, SINGULAR.format(words="Y matrix", index=index)):
        y.to_z_matrix()
    z = ZMatrix([1, 2], elements, terminals)
    with raises_exactly(RuntimeError, SINGULAR.format(words="Z matrix", index=index)):
        lumora.z_to_y_matrix(z)


def test_inversion_limits():
    with raises_exactly(RuntimeError, "Y matrix has no terminals."):
        YMatrix([1], {}).to_z_matrix()
    z = YMatrix([], {("a", "a"): []}).to_z_matrix()
    assert list(z.terminals) == ["a"] and z.elements == {} and len(z.frequencies) == 0
    assert not hasattr(MNAMatrix([], {}), "to_z_matrix")
    with raises_exactly(TypeError, "'y_matrix' must be a YMatrix instance."):
        lumora.y_to_z_matrix(ZMatrix([], {}))
    with raises_exactly(TypeError, "'z_matrix' must be a ZMatrix instance."):
        lumora.z_to_y_matrix(z_matrix=YMatrix([], {}))
