import copy
import warnings

import numpy
import pytest
import scipy.interpolate

from lumora import Interpolator
from _assertions import raises_exactly


def test_examples():
    f = Interpolator([0, 1, 2], [-1, 1, 1])
    result = f([0, 1.5])
    assert result.dtype == numpy.float64 and result.tolist() == [-1, 1]
    assert f(0.5) == 0.0 and type(f(0.5)) is float
    assert f(x=numpy.float64(2)) == 1.0 and f(numpy.array(1.0)) == 1.0
    assert f([0.5]).shape == (1,)
    assert repr(f) == ('Interpolator(x=[0, 1, 2], y=[-1, 1, 1], method="linear", coords="real_imag", '
                       'extrapolation="extrapolate", parameter_names=())')

    two = Interpolator([0, 1, 2], [[-1, 1, 1], [0, -1, -2]])
    assert str(two) == "Interpolator for 2 values with 3 samples"
    assert two([0.5, 1, 3]).tolist() == [[0, 1, 1], [-0.5, -1, -3]]
    assert two(0.5).tolist() == [0, -0.5]
    clamped = Interpolator([0, 1, 2], [[-1, 1, 1], [0, -1, -2]], extrapolation="constant")
    assert clamped([0.5, 1, 3]).tolist() == [[0, 1, 1], [-0.5, -1, -2]]

    plane = Interpolator([[0, 0], [1, -1], [2, 0]], [10, 20, 30], parameter_names=["a", "b"])
    assert plane([0.5, -0.5]) == 15.0
    assert plane([[0, 0], [1.5, 0]]).tolist() == [10, 25]
    assert repr(plane).endswith('parameter_names=("a", "b"))')
    assert str(plane) == "Interpolator for 1 value with 3 samples and 2 parameters"
    assert plane.x.tolist() == [[0, 0], [1, -1], [2, 0]]

    descending = Interpolator([2, 1, 0], [7, 8, 9])
    assert descending.x.tolist() == [0, 1, 2] and descending.y.tolist() == [9, 8, 7]
    for given, grid in ((2, [1.6, 2, 2.4]), (0, [0, 0.5, 1]), (-1, [-1.2, -1, -0.8]), (1e-17, [0, 0.5, 1])):
        single = Interpolator([given], [5])
        numpy.testing.assert_allclose(single.x, grid, rtol=1e-15)
        assert single.y.tolist() == [5, 5, 5]
    assert Interpolator([[0], [1], [2]], [-1, 1, 1]) == f

    complex_value = Interpolator([0, 1, 2], [1, 2j, 3])
    assert complex_value.y.dtype == numpy.complex128
    assert complex_value(0) == 1 + 0j and type(complex_value(0)) is complex
    assert complex_value([0, 1]).dtype == numpy.complex128
    wound = Interpolator([0, 1], [numpy.exp(3j), 3 * numpy.exp(-3j)], coords="mag_phase")
    assert abs(wound(0.5)) == pytest.approx(2) and numpy.angle(wound(0.5)) == pytest.approx(numpy.pi)
    mixed = Interpolator([0, 1], [[1, 3], [1j, 1]], coords="mag_phase")
    assert mixed([0.5]).tolist() == [[2], [pytest.approx(numpy.sqrt(0.5) * (1 + 1j))]]
    assert mixed(0.5)[0] == 2


def test_linear_against_numpy():
    rng = numpy.random.default_rng(3)
    grid = numpy.sort(rng.uniform(-5, 5, 40))
    values = rng.normal(size=(2, 40)) + 1j * rng.normal(size=(2, 40))
    f = Interpolator(grid, values)
    inside = rng.uniform(grid[0], grid[-1], 100)
    result = f(inside)
    for k in range(2):
        expected = numpy.interp(inside, grid, values[k].real) + 1j * numpy.interp(inside, grid, values[k].imag)
        numpy.testing.assert_allclose(result[k], expected, rtol=1e-13, atol=1e-14)
    outside = numpy.array([grid[0] - 2, grid[-1] + 3])
    ends = [(grid[0], grid[1]), (grid[-2], grid[-1])]
    for q, (a, b) in zip(outside, ends):
        ia, ib = numpy.searchsorted(grid, [a, b])
        line = values[0, ia] + (values[0, ib] - values[0, ia]) * (q - a) / (b - a)
        assert f(q)[0] == pytest.approx(line, rel=1e-12)
    clamped = Interpolator(grid, values[0], extrapolation="constant")
    assert clamped(outside).tolist() == [values[0, 0], values[0, -1]]

    # Magnitude and unwrapped phase, each interpolated linearly.
    polar = Interpolator(grid, values[0], coords="mag_phase")
    phase = numpy.unwrap(numpy.angle(values[0]))
    expected = numpy.interp(inside, grid, abs(values[0])) * numpy.exp(1j * numpy.interp(inside, grid, phase))
    numpy.testing.assert_allclose(polar(inside), expected, rtol=1e-12)


@pytest.mark.parametrize(
    "method, make",
    [
        ("barycentric", lambda x, t: scipy.interpolate.BarycentricInterpolator(x, t, axis=0)),
        ("cubicspline", lambda x, t: scipy.interpolate.CubicSpline(x, t, axis=0, extrapolate=True)),
        ("pchip", lambda x, t: scipy.interpolate.PchipInterpolator(x, t, axis=0, extrapolate=True)),
        ("akima", lambda x, t: scipy.interpolate.Akima1DInterpolator(x, t, axis=0, method="akima", extrapolate=True)),
        ("makima", lambda x, t: scipy.interpolate.Akima1DInterpolator(x, t, axis=0, method="makima", extrapolate=True)),
    ],
)
def test_methods_against_scipy(method, make):
    rng = numpy.random.default_rng(5)
    grid = numpy.linspace(0, 3, 9)
    real = rng.normal(size=9)
    cplx = rng.normal(size=9) + 1j * rng.normal(size=9)
    table = numpy.column_stack((real, cplx.real, cplx.imag))
    peer = make(grid, table)
    queries = numpy.linspace(-0.5, 3.5, 17)
    f = Interpolator(grid, [real, cplx], method=method)
    expected = peer(queries)
    result = f(queries)
    numpy.testing.assert_array_equal(result[0], expected[:, 0])
    numpy.testing.assert_array_equal(result[1], expected[:, 1] + 1j * expected[:, 2])
    clamped = Interpolator(grid, real, method=method, extrapolation="constant")
    peer = make(grid, real[:, None])
    numpy.testing.assert_array_equal(clamped(queries), peer(numpy.clip(queries, 0, 3))[:, 0])
    assert clamped(10.0) == peer(3.0)[0]


def test_two_parameters_against_scipy():
    rng = numpy.random.default_rng(9)
    points = rng.uniform(0, 1, (30, 2))
    values = rng.normal(size=30)
    f = Interpolator(points, values)
    queries = rng.uniform(0.2, 0.8, (10, 2))
    numpy.testing.assert_array_equal(f(queries), scipy.interpolate.LinearNDInterpolator(points, values)(queries))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with raises_exactly(RuntimeWarning, "Constant extrapolation is only supported for single-parameter "
                                            "interpolation."):
            Interpolator(points, values, extrapolation="constant")
    with pytest.warns(RuntimeWarning, match="Constant extrapolation"):
        assert Interpolator(points, values, extrapolation="constant").extrapolation == "extrapolate"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([0, 1], [1, 2]), {"method": "cubic"}, ValueError, "Invalid method"),
        (([0, 1], [1, 2]), {"coords": "polar"}, ValueError, "Invalid coords"),
        (([0, 1], [1, 2]), {"extrapolation": "none"}, ValueError, "Invalid extrapolation"),
        ((5, [1]), {}, TypeError, "'x' must be a sequence."),
        (([], []), {}, RuntimeError, "Independent variable 'x' cannot be empty."),
        (([[], [1]], [1, 2]), {}, RuntimeError, "Independent variable 'x' must have at least 1 dimension."),
        (([[0, 1], [1]], [1, 2]), {}, RuntimeError, "All samples in 'x' must have the same dimension."),
        (([[0, 1], [1, "a"]], [1, 2]), {}, RuntimeError, "Error parsing item 'x[i][1]'."),
        (([0, 1], [1, 2, 3]), {}, RuntimeError, "'x' and 'y' must have the same length."),
        (([0, 1], 5), {}, TypeError, "'y' must be a sequence."),
        (([0, 1], [[1, 2], [1]]), {}, RuntimeError, "Each 'y' value sequence must have the same size as 'x'."),
        (([0, 1], [[1, 2], [1, "a"]]), {}, RuntimeError, "Error parsing item 'y[1]'."),
        (([0, 1], [1, 2]), {"parameter_names": 5}, TypeError, "'parameter_names' must be a sequence or None."),
        (([0, 1], [1, 2]), {"parameter_names": ["a", "b"]}, ValueError,
         "'parameter_names' length (2) must match the number of parameters (1)."),
        (([0, 1], [1, 2]), {"parameter_names": [1]}, TypeError, "All items in 'parameter_names' must be strings."),
        (([[0, 0], [1, 1], [0, 1]], [1, 2, 3]), {"method": "cubicspline"}, ValueError,
         "Multidimensional interpolation is only available with 'linear' method."),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        Interpolator(*args, **kwargs)


def test_call_errors():
    f = Interpolator([0, 1, 2], [1, 2, 3])
    for call in (lambda: f(), lambda: f(1, 2), lambda: f(y=1), lambda: f(1, x=2)):
        with raises_exactly(TypeError, "__call__() takes exactly one argument 'x'."):
            call()
    with raises_exactly(TypeError, "'x' must be a number or sequence."):
        f(object())
    with pytest.raises(TypeError):
        f(1j)
    cubic = Interpolator([0, 1, 2], [1, 2, 3], method="cubicspline")
    with raises_exactly(TypeError, "'x' must be a number or sequence."):
        cubic({1})
    plane = Interpolator([[0, 0], [1, 0], [0, 1]], [1, 2, 3])
    for query, error, message in [
        (5, TypeError, "'x' must be a sequence."),
        ([], RuntimeError, "'x' must be a non-empty sequence."),
        ([1, 2, 3], RuntimeError, "'x' must have length 2."),
        ([[1, 2, 3]], RuntimeError, "All items in 'x' must have length 2."),
    ]:
        with raises_exactly(error, message):
            plane(query)
    with pytest.raises(ValueError):
        plane([[0, 0], [1, 2, 3]])


def test_scipy_results_are_checked(monkeypatch):
    outputs = {
        "list": ([[1.0]], "Expected array output."),
        "int": (numpy.ones((1, 1), dtype=int), "Invalid output type. Expected 64-bit floats (double)."),
        "shape": (numpy.ones(3), "Invalid output. Expected dimension 2 and shape (1, 1), got dimension 1 and shape "
                                 "(3, -1)."),
    }
    for output, message in outputs.values():
        class Fake:
            def __init__(self, *args, **kwargs):
                pass

            def __call__(self, x, output=output):
                return output

        monkeypatch.setattr(scipy.interpolate, "PchipInterpolator", Fake)
        f = Interpolator([0, 1, 2], [1, 2, 3], method="pchip")
        with raises_exactly(RuntimeError, message):
            f(0.5)


def test_failed_reinitialisation_keeps_the_object():
    f = Interpolator([0, 1, 2], [1, 2, 3], method="pchip")
    with pytest.raises(ValueError):
        f.__init__([[0, 0], [1, 0], [0, 1]], [1, 2, 3], method="akima")
    assert f.method == "pchip" and f(0.5) == pytest.approx(1.5)
    with pytest.raises(ValueError):
        f.__init__([0, 1], [1, 2], coords="none")
    with pytest.raises(ValueError):
        f.__init__([0, 0], [1, 2], method="cubicspline")  # scipy refuses a repeated grid value
    assert f.method == "pchip" and f.x.tolist() == [0, 1, 2]
    f.__init__([0, 1], [5, 7])
    assert f.method == "linear" and f(0.5) == 6


def test_uninitialized_object():
    f = Interpolator.__new__(Interpolator)
    for call in (repr, str, lambda g: g(0), lambda g: g.x, lambda g: g.y, lambda g: g.method,
                 lambda g: g.parameter_names, lambda g: g.copy(), lambda g: copy.deepcopy(g),
                 lambda g: g == Interpolator([0, 1], [1, 2]), lambda g: setattr(g, "parameter_names", None)):
        with pytest.raises(RuntimeError):
            call(f)


def test_parameter_names_and_equality():
    f = Interpolator([[0, 0], [1, 0], [0, 1]], [1, 2, 3], parameter_names=("u", "v"))
    assert f.parameter_names == ("u", "v")
    for value, error in ((5, TypeError), (["a"], ValueError), (["a", 2], TypeError)):
        with pytest.raises(error):
            f.parameter_names = value
        assert f.parameter_names == ("u", "v")
    f.parameter_names = []
    assert f.parameter_names is None
    f.parameter_names = ["p", "q"]
    assert f.parameter_names == ("p", "q")
    f.parameter_names = None
    assert f.parameter_names is None
    with pytest.raises(TypeError):
        del f.parameter_names

    g = Interpolator([0, 1, 2], [1, 2, 3])
    assert g == g.copy() == copy.copy(g) == copy.deepcopy(g)
    assert g.copy() is not g and g != Interpolator([0, 1, 2], [1, 2, 4]) and (g == 5) is False and g != 5
    assert g != Interpolator([0, 1, 2], [1, 2, 3], method="pchip")
    # scipy refuses grids with NaN (the core compares them as unequal to their copies).
    with pytest.raises(ValueError):
        Interpolator([0, numpy.nan], [1, 2])
    with pytest.raises(TypeError):
        hash(g)
    with pytest.raises(TypeError):
        class Derived(Interpolator):
            pass
    with pytest.raises(TypeError):
        g < g
