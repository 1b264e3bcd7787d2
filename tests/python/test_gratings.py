import math

import numpy
import pytest

import lumora as lm


def teeth(structures):
    """(centre x, width, height) of each rectangle."""
    assert all(type(s) is lm.Rectangle for s in structures)
    return [(round(s.center[0], 9), round(s.size[0], 9), round(s.size[1], 9)) for s in structures]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 3, 2), {}, [(0.75, 0.5, 2), (1.75, 0.5, 2), (2.75, 0.5, 2)]),
        ((1, 3, 2), {"fill_factor": "0.2 + 0.6*u"}, [(0.9, 0.2, 2), (1.75, 0.5, 2), (2.6, 0.8, 2)]),
        ((1, 3, 2), {"fill_factor": 0.3}, [(0.85, 0.3, 2), (1.85, 0.3, 2), (2.85, 0.3, 2)]),
        ((1, 3, 2), {"fill_factor": numpy.float32(0.25)}, [(0.875, 0.25, 2), (1.875, 0.25, 2), (2.875, 0.25, 2)]),
        ((1, 3, 2), {"fill_factor": lm.Expression("x", ("a", "0.3 + 0.4*x"))},
         [(0.85, 0.3, 2), (1.75, 0.5, 2), (2.65, 0.7, 2)]),
        ((1, 3, 2), {"fill_factor": lm.Expression("x", [("k", 2), "x / k"])},
         [(1.875, 0.25, 2), (2.75, 0.5, 2)]),
        # A given Expression without named entries is its parameter itself.
        ((1, 3, 2), {"fill_factor": lm.Expression("u", [])}, [(1.75, 0.5, 2), (2.5, 1, 2)]),
        ((1, 1, 2), {"fill_factor": "u"}, []),
        ((1, 3, 0), {}, []),
        ((1, 0, 2), {"taper_length": 5}, None),
    ],
)
def test_grating(args, kwargs, expected):
    result = lm.grating(*args, **kwargs)
    if expected is None:
        assert len(result) == 1 and type(result[0]) is lm.Polygon
    else:
        assert teeth(result) == expected


def test_grating_taper():
    result = lm.grating(1, 3, 2, taper_length=5)
    assert numpy.array_equal(result[0].vertices, [(0, 0), (5, -1), (5, 1)])
    assert teeth(result[1:]) == [(5.75, 0.5, 2), (6.75, 0.5, 2), (7.75, 0.5, 2)]
    assert lm.grating(1, 3, -2, taper_length=5) == []
    wide = lm.grating(1, 2, 2, taper_length=5, taper_width=1)
    assert numpy.array_equal(wide[0].vertices, [(0, -0.5), (5, -1), (5, 1), (0, 0.5)])


def test_grating_copies_the_expression():
    expression = lm.Expression("u", ("a", "0.5"))
    lm.grating(1, 3, 2, fill_factor=expression)
    assert expression.expressions == [("a", "0.5")] and expression(0) == 0.5


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"fill_factor": None}, TypeError, "^'fill_factor' cannot be 'None'\\.$"),
        ({"fill_factor": [0.5]}, TypeError, "must be real number, not list"),
        ({"fill_factor": "0.2 +* u"}, RuntimeError, "^Compilation error near position"),
        ({"fill_factor": "\ud800"}, UnicodeEncodeError, "surrogates"),
        ({"fill_factor": lm.Expression(["u", "v"], "u + v")}, RuntimeError,
         "^Expression 'fill_factor' must have a single parameter\\.$"),
        ({"fill_factor": lm.Expression([], [("k", 0.5)])}, RuntimeError,
         "^Expression 'fill_factor' must have a single parameter\\.$"),
        ({"fill_factor": lm.Expression.__new__(lm.Expression)}, RuntimeError, "^Invalid object\\.$"),
        ({"period": float("nan")}, ValueError, "^'period' must be finite\\.$"),
        ({"num_periods": 2.5}, TypeError, "integer"),
    ],
)
def test_grating_errors(kwargs, error, message):
    arguments = {"period": 1, "num_periods": 3, "width": 2, **kwargs}
    with pytest.raises(error, match=message):
        lm.grating(**arguments)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (([1, 2], 0.5, 2), {}, [(1.25, 0.5, 2), (3.75, 0.5, 2)]),
        ((1, [0.5, -0.2, 0.5], 2), {}, [(1.25, 0.5, 2), (3.55, 0.5, 2)]),
        ((numpy.array([1.0, 1.0]), (0.5,), -2), {}, [(1.25, 0.5, 2), (2.75, 0.5, 2)]),
        ((1, 0.5, 0), {}, [(1.25, 0.5, 0)]),
    ],
)
def test_apodized_grating(args, kwargs, expected):
    assert teeth(lm.apodized_grating(*args, **kwargs)) == expected


def test_apodized_grating_taper():
    result = lm.apodized_grating(1, 0.5, 2, taper_length=3, taper_width=0.5)
    assert numpy.array_equal(result[0].vertices, [(0, -0.25), (3, -1), (3, 1), (0, 0.25)])
    assert teeth(result[1:]) == [(4.25, 0.5, 2)]
    triangle = lm.apodized_grating(1, 0.5, 2, 3)
    assert numpy.array_equal(triangle[0].vertices, [(0, 0), (3, -1), (3, 1)])


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([], 0.5, 2), RuntimeError, "^Length of teeth spacings must be > 0\\.$"),
        ((1, [], 2), RuntimeError, "^Length of teeth widths must be > 0\\.$"),
        (([], None, 2), TypeError, "^'teeth_widths' cannot be 'None'\\.$"),
        ((None, [], 2), TypeError, "^'teeth_gaps' cannot be 'None'\\.$"),
        (("ab", 0.5, 2), TypeError, "^'teeth_gaps' must be a sequence of numbers\\.$"),
        (([1, 1j], 0.5, 2), RuntimeError, "^Expected real values\\. 'teeth_gaps\\[1\\]' is complex\\.$"),
        ((1, [0.5, float("nan")], 2), ValueError, "^'teeth_widths' must be finite\\.$"),
    ],
)
def test_apodized_grating_errors(args, error, message):
    with pytest.raises(error, match=message):
        lm.apodized_grating(*args)


def sectors(structures):
    assert all(type(s) is lm.Circle for s in structures)
    return [(s.inner_radius, s.radius, tuple(s.sector), tuple(s.center)) for s in structures]


def test_focused_grating():
    result = lm.focused_grating(1.55, 0.6, 0, 10, 3, angle=30)
    expected = [(round(i * 0.6, 5), round((i + 0.5) * 0.6, 5), (-15, 15), (0, 0)) for i in range(17, 23)]
    assert sectors(result) == expected

    by_width = lm.focused_grating(1.55, 0.6, 0, 10, 3, width=4)
    assert by_width[0].sector[1] == pytest.approx(math.degrees(math.asin(2 / 10.5)), abs=1e-12)
    assert all(tuple(s.sector) == (-90, 90) for s in lm.focused_grating(1.55, 0.6, 0, 10, 3, width=30))

    single = lm.focused_grating(1.55, 0.6, 0, 10, 0, angle=30, fill_factor="0.2 + 0.6*u")
    assert sectors(single) == [(10.2, 10.32, (-15, 15), (0, 0))]
    # A negative fill factor puts the tooth before its ellipse index.
    before = lm.focused_grating(1.55, 0.6, 0, 10, 0, angle=30, fill_factor=-0.5)
    assert sectors(before) == [(9.9, 10.2, (-15, 15), (0, 0))]

    # With n_sin the outer ellipse of tooth i has a focus at the origin and meets the x axis at (i + 0.5) * period;
    # the circle's centre is the mean of the inner and outer ellipse centres.
    n = 1.55 / 0.6 + 0.3
    a, o = 1.55 / n, 0.3 / n
    t = 1 - o * o
    tilted = lm.focused_grating(1.55, 0.6, 0.3, 10, 1, angle=30)
    for i, tooth in zip(range(17, 19), tilted):
        rx, ry = tooth.radius
        assert (rx, ry) == pytest.approx(((i + 0.5) * a / t, (i + 0.5) * a / math.sqrt(t)), abs=1e-5)
        assert math.sqrt(rx * rx - ry * ry) + rx == pytest.approx((i + 0.5) * 0.6, abs=1e-4)
        assert tooth.center[0] == pytest.approx((i + 0.25) * a / t * o, abs=1e-5)


def test_focused_grating_input_taper():
    result = lm.focused_grating(1.55, 0.6, 0, 10, 3, angle=30, input_width=0.5)
    assert [type(s).__name__ for s in result] == ["Polygon"] + ["Circle"] * 6
    vertices = result[0].vertices.tolist()
    top = vertices.index([0, 0.25])
    assert vertices[top + 1] == [0, -0.25]
    radii = numpy.hypot(*result[0].vertices[result[0].vertices[:, 0] > 0].T)
    assert numpy.allclose(radii, 16.5 * 0.6, atol=1e-3)
    assert type(lm.focused_grating(1.55, 0.6, 0, 0.1, 3, angle=30, input_width=0.5)[0]) is lm.Circle

    one_point = lm.focused_grating(1.55, 0.6, 0, 10, 3, angle=30, input_width=0)[0].vertices
    assert (one_point[:, 0] == 0).sum() == 1


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1.55, 0.6, 0, 10, 3), {}, ValueError, "^One of 'width' and 'angle' must be defined\\.$"),
        ((1.55, 0.6, 0, 10, 3), {"width": 1, "angle": 30}, ValueError,
         "^Only one of 'width' and 'angle' can be defined\\.$"),
        # The width/angle choice comes before every other check.
        ((-1, 0.6, 0, -10, 3), {"fill_factor": None}, ValueError, "^One of 'width' and 'angle'"),
        ((1.55, 0.6, 0, 10, 3), {"angle": "30"}, TypeError, "must be real number"),
        ((1.55, 0.6, 0, 10, 3), {"angle": 30, "fill_factor": None}, TypeError, "^'fill_factor' cannot be 'None'"),
        ((0, 0.6, 0, 10, 3), {"angle": 30}, RuntimeError, "^'wavelength' must be positive\\.$"),
        ((1.55, 0, 0, 10, 3), {"angle": 30}, RuntimeError, "^'period' must be positive\\.$"),
        ((1.55, 0.6, 0, -1, 3), {"angle": 30}, RuntimeError, "^'focal_length' must be non-negative\\.$"),
        ((1.55, 0.6, 0, 10, -3), {"angle": 30}, RuntimeError, "^'grating_length' must be non-negative\\.$"),
        ((1.55, 0.6, 0, 10, 3), {"width": 0}, RuntimeError, "^'width' and 'angle' must be positive\\.$"),
        ((1.55, 0.6, 0, 10, 3), {"angle": 30, "input_width": -1}, RuntimeError,
         "^'input_width' must be non-negative\\.$"),
        ((1.55, 0.6, 0, 10, 3), {"angle": 30, "fill_factor": lm.Expression(["a", "b"], [])}, RuntimeError,
         "^Expression 'fill_factor' must have a single parameter\\.$"),
        ((1.55, 0.6, -2, 10, 3), {"angle": 30}, RuntimeError,
         "^'n_sin' must be smaller than the effective index\\.$"),
        ((1.2, 0.6, -2, 10, 3), {"angle": 30}, RuntimeError,
         "^'n_sin' must be smaller than the effective index\\.$"),
        ((1.55, 0.6, float("nan"), 10, 3), {"angle": 30}, ValueError, "^'n_sin' must be finite\\.$"),
        ((1.55, 0.6, 0, 10, 3), {"angle": float("inf")}, ValueError, "^'angle' must be finite\\.$"),
    ],
)
def test_focused_grating_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        lm.focused_grating(*args, **kwargs)


def test_apodized_focused_grating():
    assert sectors(lm.apodized_focused_grating(0.3, 0.3, 2.8, 0, 10, angle=20)) == [(10, 10.3, (-10, 10), (0, 0))]
    two = lm.apodized_focused_grating([0.3, 0.4], 0.3, 2.8, 0, 10, angle=20)
    assert [(s.inner_radius, s.radius) for s in two] == [(10, 10.3), (10.7, 11)]
    skipped = lm.apodized_focused_grating(0.3, [0.3, -0.1, 0.3], 2.8, 0, 10, angle=20)
    assert [(s.inner_radius, s.radius) for s in skipped] == [(10, 10.3), (10.8, 11.1)]
    tapered = lm.apodized_focused_grating(0.3, 0.3, [2.8], 0, 10, angle=20, input_width=0.5)
    vertices = tapered[0].vertices.tolist()
    assert vertices[vertices.index([0, 0.25]) + 1] == [0, -0.25]
    assert numpy.allclose(numpy.hypot(*tapered[0].vertices[tapered[0].vertices[:, 0] > 0].T), 9.7, atol=1e-3)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((0.3, 0.3, [2.8, 0], 0, 10), {"angle": 20}, RuntimeError, "^'n_eff' must be a positive value\\.$"),
        (([], 0.3, 2.8, 0, 10), {"angle": 20}, RuntimeError, "^Length of teeth spacings must be > 0\\.$"),
        ((0.3, [], 2.8, 0, 10), {"angle": 20}, RuntimeError, "^Length of teeth widths must be > 0\\.$"),
        ((0.3, 0.3, [], 0, 10), {"angle": 20}, RuntimeError, "^Length of n_eff must be > 0\\.$"),
        ((0.3, None, 2.8, 0, 10), {"angle": 20}, TypeError, "^'teeth_widths' cannot be 'None'\\.$"),
        # Widths are converted before gaps.
        ((None, None, 2.8, 0, 10), {"angle": 20}, TypeError, "^'teeth_widths' cannot be 'None'\\.$"),
        ((0.3, 0.3, 2.8, 0, -10), {"angle": 20}, RuntimeError, "^'focal_length' must be non-negative\\.$"),
        ((0.3, 0.3, 2.8, 0, 10), {"width": -1}, RuntimeError, "^'width' and 'angle' must be positive\\.$"),
        ((0.3, 0.3, 2.8, 0, 10), {"angle": 20, "input_width": -1}, RuntimeError,
         "^'input_width' must be non-negative\\.$"),
        ((0.3, 0.3, [2.8, 1.5], 1.5, 10), {"angle": 20}, RuntimeError,
         "^'n_sin' must be smaller than the effective index\\.$"),
        ((None, 0.3, 2.8, 0, 10), {}, ValueError, "^One of 'width' and 'angle' must be defined\\.$"),
        ((0.3, [0.3, float("inf")], 2.8, 0, 10), {"angle": 20}, ValueError, "^'teeth_widths' must be finite\\.$"),
        ((0.3, 0.3, 2.8, 0), {"angle": 20}, TypeError, "apodized_focused_grating"),
    ],
)
def test_apodized_focused_grating_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        lm.apodized_focused_grating(*args, **kwargs)


@pytest.mark.parametrize(
    "function, signature",
    [
        (lm.grating, "(period, num_periods, width, fill_factor=0.5, taper_length=0, taper_width=0)"),
        (lm.apodized_grating, "(teeth_gaps, teeth_widths, width, taper_length, taper_width)"),
        (lm.focused_grating, "(wavelength, period, n_sin, focal_length, length, width=None, angle=None, "
                             "input_width=None, fill_factor=0.5)"),
        (lm.apodized_focused_grating, "(teeth_gaps, teeth_widths, n_eff, n_sin, focal_length, width=None, "
                                      "angle=None, input_width=None)"),
    ],
)
def test_signatures(function, signature):
    assert function.__text_signature__ == signature
