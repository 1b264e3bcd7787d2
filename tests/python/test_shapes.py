import numpy
import pytest

import lumora as lm


def kinds(structures):
    return [type(s).__name__ for s in structures]


@pytest.mark.parametrize(
    "args, vertices",
    [
        ((2, 4), None),  # arm length equals the half width
        ((1, 0.00001), None),  # half width 0 in database units
        ((-1, 0.2), None),
        ((10, 2), [(-10, -1), (-1, -1), (-1, -10), (1, -10), (1, -1), (10, -1), (10, 1), (1, 1), (1, 10), (-1, 10),
                   (-1, 1), (-10, 1)]),
    ],
)
def test_cross(args, vertices):
    result = lm.cross(*args)
    if vertices is None:
        assert result is None
    else:
        assert type(result) is lm.Polygon and numpy.array_equal(result.vertices, vertices)


@pytest.mark.parametrize(
    "length, widths, vertices",
    [
        (10, 0.5, [(0, -0.25), (10, -0.25), (10, 0.25), (0, 0.25)]),
        (10, (0, 1), [(0, 0), (10, -0.5), (10, 0.5)]),
        (10, numpy.array([1.0, 0.0]), [(0, -0.5), (10, 0), (0, 0.5)]),
        (10, 1 + 2j, [(0, -0.5), (10, -1), (10, 1), (0, 0.5)]),
        (10, numpy.float32(2), [(0, -1), (10, -1), (10, 1), (0, 1)]),
        (10, 0, None),
        (0, 1, None),
        (10, (-1, 1), None),
    ],
)
def test_linear_taper(length, widths, vertices):
    result = lm.linear_taper(length, widths)
    if vertices is None:
        assert result is None
    else:
        assert numpy.array_equal(result.vertices, vertices)


@pytest.mark.parametrize(
    "widths, error, message",
    [
        (None, TypeError, "^'widths' cannot be 'None'\\.$"),
        ([1, 2, 3], TypeError, "^'widths' must be a sequence of 2 numbers\\.$"),
        ("a", TypeError, "^'widths' must be a sequence of 2 numbers\\.$"),
        ([1, "a"], RuntimeError, "^Error parsing item 'widths\\[1\\]'\\.$"),
        ((1, float("nan")), ValueError, "^'widths' must be finite\\.$"),
    ],
)
def test_linear_taper_errors(widths, error, message):
    with pytest.raises(error, match=message):
        lm.linear_taper(10, widths)


def marker_lengths(markers):
    """(x, length) of each marker, whatever its kind."""
    return [(round(m.x_mid, 9), round(m.y_max - m.y_min, 9)) for m in markers]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [(10 * i, 2 if i in (0, 10) else 1.5 if i == 5 else 1) for i in range(11)]),
        ({"medium_marker_steps": 0, "major_marker_steps": 0}, [(10 * i, 1) for i in range(11)]),
        ({"num_markers": 0}, []),
        ({"major_marker_length": -1}, [(10 * i, 1.5 if i == 5 else 1) for i in range(1, 10)]),
        ({"minor_marker_length": -1}, []),
        ({"minor_marker_length": -1, "medium_marker_length": 1.5, "major_marker_length": 2},
         [(0, 2), (50, 1.5), (100, 2)]),
        ({"num_markers": 4, "major_marker_steps": 3, "medium_marker_steps": 2}, [(0, 2), (10, 1), (20, 1.5), (30, 2)]),
    ],
)
@pytest.mark.parametrize("triangular", [False, True])
def test_ruler(kwargs, expected, triangular):
    arguments = {"unit": 10, "minor_marker_length": 1, "marker_width": 0.5, **kwargs}
    markers = lm.ruler(**arguments, triangular_marker=triangular)
    assert kinds(markers) == ["Polygon" if triangular else "Rectangle"] * len(expected)
    assert marker_lengths(markers) == expected
    for marker in markers:
        assert marker.y_min == 0 and marker.x_max - marker.x_min == 0.5


def test_vernier_scale():
    main, secondary = lm.vernier_scale(10, 5, 1)
    assert kinds(main) == kinds(secondary) == ["Rectangle"] * 11
    assert [m.x_mid for m in main] == [10 * k for k in range(11)]
    assert [m.x_mid for m in secondary] == [9 * k for k in range(11)]
    assert (main[0].y_min, main[0].y_max, secondary[0].y_min, secondary[0].y_max) == (0, 5, -5, 0)

    # A negative gap makes the scales overlap; triangles point at the gap.
    main, secondary = lm.vernier_scale(10, 5, 1, gap=-2, triangular_marker=True)
    assert main[0].vertices.tolist() == [[0, -1], [0.5, 4], [-0.5, 4]]
    assert secondary[1].vertices.tolist() == [[9, 1], [8.5, -4], [9.5, -4]]

    assert lm.vernier_scale(10, 5, 1, divider=1) == ([], [])
    assert lm.vernier_scale(unit=10, marker_length=5, marker_width=1, divider=5)[1][5].x_mid == 40


def rectangle_rows(structures):
    return [(tuple(s.center), tuple(s.size)) for s in structures]


def test_mmi():
    result = lm.mmi(10, 4, 2, 1, 0.5)
    assert kinds(result) == ["Rectangle"] * 5
    assert rectangle_rows(result) == [
        ((0, 0), (10, 4)), ((-5.5, -1), (1, 0.5)), ((-5.5, 1), (1, 0.5)), ((5.5, -1), (1, 0.5)), ((5.5, 1), (1, 0.5))]

    s = 1.33333
    assert [tuple(r.center) for r in lm.mmi(10, 4, (1, 3), 1, 0.5)[1:]] == [(-5.5, 0), (5.5, -s), (5.5, 0), (5.5, s)]

    tapered = lm.mmi(10, 4, 2, 1, 0.5, tapered_width=1)
    assert kinds(tapered) == ["Rectangle"] + ["Polygon"] * 4
    assert tapered[1].vertices.tolist() == [[-6, -1.25], [-5, -1.5], [-5, -0.5], [-6, -0.75]]
    assert tapered[3].vertices.tolist() == [[6, -0.75], [5, -0.5], [5, -1.5], [6, -1.25]]
    assert all(p.area() == pytest.approx(0.75) for p in tapered[1:])

    assert len(lm.mmi(10, 4, (2, 0), 1, 0.5)) == 3
    assert rectangle_rows(lm.mmi(0, 4, 2, 1, 0.5)) == [
        ((-0.5, -1), (1, 0.5)), ((-0.5, 1), (1, 0.5)), ((0.5, -1), (1, 0.5)), ((0.5, 1), (1, 0.5))]
    assert rectangle_rows(lm.mmi(10, 4, 2, 1, 0.5, port_separation=0)) == rectangle_rows(result)
    separated = lm.mmi(10, 4, 2, 1, 0.5, port_separation=(1, 2))
    assert [r.center[1] for r in separated[1:]] == [-0.5, 0.5, -1, 1]
    # Per-side port lengths and widths; the first centre of an odd separation rounds toward zero.
    sides = lm.mmi(10, 4, [1, 2], (1, 2), [0.5, 0.25], port_separation=0.00003)
    assert rectangle_rows(sides[1:]) == [((-5.5, 0), (1, 0.5)), ((6, -0.00001), (2, 0.25)), ((6, 0.00002), (2, 0.25))]
    assert lm.mmi(0, 0, 0, 1, 1) == []


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((10, 4, 2.5, 1, 0.5), {}, RuntimeError, "^Unable to get value from 'num_ports'\\.$"),
        ((10, 4, None, 1, 0.5), {}, TypeError, "^'num_ports' cannot be 'None'\\.$"),
        ((10, 4, (1, 2.5), 1, 0.5), {}, RuntimeError, "^Error parsing item 'num_ports\\[1\\]'\\.$"),
        ((10, 4, (1, 2, 3), 1, 0.5), {}, TypeError, "^'num_ports' must be a sequence of 2 numbers\\.$"),
        ((10, 4, 2, None, 0.5), {}, TypeError, "^'port_length' cannot be 'None'\\.$"),
        ((10, 4, 2, 1, "x"), {}, TypeError, "^'port_width' must be a sequence of 2 numbers\\.$"),
        ((10, 4, 2, 1, 0.5), {"tapered_width": [1, None]}, RuntimeError, "^Error parsing item 'tapered_width\\[1\\]'"),
        ((10, 4, 2, 1, 0.5), {"port_separation": [1]}, TypeError, "^'port_separation' must be a sequence of 2"),
        ((10, float("inf"), 2, 1, 0.5), {}, ValueError, "^'width' must be finite\\.$"),
        ((10, 4, 2, 1), {}, TypeError, "mmi"),
    ],
)
def test_mmi_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        lm.mmi(*args, **kwargs)


def test_mmi_port_count_forms():
    assert len(lm.mmi(10, 4, 1 + 2j, 1, 0.5)) == 4
    assert len(lm.mmi(10, 4, numpy.array([2, 1]), 1, 0.5)) == 4
    assert len(lm.mmi(10, 4, numpy.int64(3), 1, 0.5)) == 7


@pytest.mark.parametrize(
    "function, args, message",
    [
        (lm.cross, (float("nan"), 1), "^'arm_length' must be finite\\.$"),
        (lm.linear_taper, (float("inf"), 1), "^'length' must be finite\\.$"),
        (lm.ruler, (10, 1, 0.5, 11, 5, float("nan")), "^'medium_marker_length' must be finite\\.$"),
        (lm.ruler, (1e300, 1, 0.5), "^'unit' is out of range\\.$"),
        # Positions past the coordinate range: wrapped around, or a marker left at the origin.
        (lm.ruler, (4e13, 1, 0.5, 5, 0, 0, 0), "^'unit' is out of range\\.$"),
        (lm.ruler, (46116860184273.8, 1, 0.5, 3, 0, 0, 0), "^'unit' is out of range\\.$"),
        (lm.vernier_scale, (4e13, 5, 1, 3), "^'unit' is out of range\\.$"),
        (lm.vernier_scale, (10, 5, 1, 10, float("-inf")), "^'gap' must be finite\\.$"),
    ],
)
def test_lengths_must_be_finite(function, args, message):
    with pytest.raises(ValueError, match=message):
        function(*args)


@pytest.mark.parametrize(
    "function, signature",
    [
        (lm.cross, "(arm_length, arm_width)"),
        (lm.linear_taper, "(length, widths)"),
        (lm.ruler, "(unit, minor_marker_length, marker_width, num_markers=11, medium_marker_steps=5, "
                   "medium_marker_length=0, major_marker_steps=10, major_marker_length=0, triangular_marker=False)"),
        (lm.vernier_scale, "(unit, marker_length, marker_width, divider=10, gap=0, triangular_marker=False)"),
        (lm.mmi, "(length, width, num_ports, port_length, port_width, tapered_width=None, port_separation=None)"),
    ],
)
def test_signatures(function, signature):
    assert function.__text_signature__ == signature
