import copy

import numpy as np
import pytest

import lumora as lm

NAN = float("nan")
INF = float("inf")


def assert_pair(value, expected):
    assert isinstance(value, np.ndarray)
    assert value.dtype == np.float64 and value.shape == (2,)
    assert value.tolist() == pytest.approx(list(expected), abs=1e-12)


def corner_set(polygon):
    return sorted((round(x, 9), round(y, 9)) for x, y in polygon.vertices.tolist())


@pytest.mark.parametrize(
    "args, kwargs, center, size",
    [
        (((0, 0), (2, 1)), {}, (1, 0.5), (2, 1)),
        (((2, 1), (0, 0)), {}, (1, 0.5), (2, 1)),
        (((0, 1), (2, 0)), {}, (1, 0.5), (2, 1)),
        ((), {"center": (1, 0.5), "size": (2, 1)}, (1, 0.5), (2, 1)),
        ((), {"corner1": (0, 0), "size": (-2, 1)}, (1, 0.5), (2, 1)),
        ((), {"corner2": (2, 1), "size": (2, 1)}, (1, 0.5), (2, 1)),
        ((), {"corner2": (2, 1), "size": (2, 1), "center": (50, 50)}, (1, 0.5), (2, 1)),
        ((), {"corner1": (0, 0), "corner2": (2, 1), "center": (50, 50)}, (1, 0.5), (2, 1)),
        ((), {"corner1": (1, 1)}, (0, 0), (2, 2)),
        ((), {"corner1": (0, 0), "center": (1, 0.5)}, (1, 0.5), (2, 1)),
        ((), {"corner2": (2, 1), "center": (1, 0.5)}, (1, 0.5), (2, 1)),
        ((), {"size": (4, 2)}, (0, 0), (4, 2)),
        ((0j, 2 + 1j), {}, (1, 0.5), (2, 1)),
        ((np.array([0, 0]), np.array([2.0, 1.0])), {}, (1, 0.5), (2, 1)),
        ((), {"center": np.array([1, 0.5], dtype=np.float32), "size": [np.int64(2), 1]}, (1, 0.5), (2, 1)),
        # An odd size in database units: the first corner lies one unit further from the centre, and the centre
        # of the corners is truncated toward zero.
        ((), {"center": (0, 0), "size": (3e-5, 1)}, (0, 0), (3e-5, 1)),
        ((), {"center": (1e-5, 0), "size": (3e-5, 1)}, (0, 0), (3e-5, 1)),
    ],
)
def test_constructor(args, kwargs, center, size):
    r = lm.Rectangle(*args, **kwargs)
    assert_pair(r.center, center)
    assert_pair(r.size, size)
    assert r.rotation == 0.0 and isinstance(r.rotation, float)


def test_constructor_rotation_and_equivalent_forms():
    r = lm.Rectangle((0, 0), (2, 1), rotation=30)
    assert r.rotation == 30.0
    assert r == lm.Rectangle(center=(1, 0.5), size=(2, 1), rotation=30)
    assert lm.Rectangle(corner1=(-1, -1), corner2=(1, 1), center=None, size=None, rotation=0) == lm.Rectangle(size=(2, 2))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'."),
        ({"center": (5, 5)}, ValueError, "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'."),
        ({"corner1": None, "size": None}, ValueError, "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'."),
        ({"corner1": 5}, TypeError, "'corner1' must be a sequence of 2 numbers."),
        ({"corner1": (0, 0), "corner2": (1, 2, 3)}, TypeError, "'corner2' must be a sequence of 2 numbers."),
        ({"corner1": (0, 0), "corner2": "ab"}, RuntimeError, "Error parsing item 'corner2[0]'."),
        ({"size": (1, None)}, RuntimeError, "Error parsing item 'size[1]'."),
        ({"size": (1, 1), "center": object()}, TypeError, "'center' must be a sequence of 2 numbers."),
        ({"size": np.zeros((2, 2))}, RuntimeError, "Error parsing item 'size[0]'."),
        ({"size": np.zeros(3)}, TypeError, "'size' must be a sequence of 2 numbers."),
        ({"corner1": (NAN, 0)}, ValueError, "'corner1' must be finite."),
        ({"corner1": (0, 0), "corner2": complex(INF, 1)}, ValueError, "'corner2' must be finite."),
        ({"size": (1, 1), "center": (0, -INF)}, ValueError, "'center' must be finite."),
        ({"size": (NAN, 1)}, ValueError, "'size' must be finite."),
        ({"size": (1e300, 1)}, ValueError, "'size' is out of range."),
        ({"size": (1, 1), "rotation": NAN}, ValueError, "'rotation' must be finite."),
        ({"corner1": (9e13, 0), "size": (9e13, 1)}, ValueError, "Rectangle corners are out of range."),
        ({"corner1": (-9e13, 0), "center": (9e13, 0)}, ValueError, "Rectangle corners are out of range."),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        lm.Rectangle(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {"size": (1, 1), "rotation": "x"}), ((), {"size": (1, 1), "rotation": None}), ((), {"bad": 1}),
     ((1, 2, 3, 4, 5, 6), {})],
)
def test_constructor_parser_errors(args, kwargs):
    with pytest.raises(TypeError):
        lm.Rectangle(*args, **kwargs)


def test_repeated_init_and_made_without_init():
    r = lm.Rectangle(size=(1, 1))
    r.__init__((0, 0), (4, 2))
    assert_pair(r.size, (4, 2))
    with pytest.raises(ValueError):
        r.__init__()
    assert_pair(r.size, (4, 2))
    empty = lm.Rectangle.__new__(lm.Rectangle)
    assert repr(empty) == "Rectangle(center=(0, 0), size=(0, 0), rotation=0)"
    assert empty.area() == 0.0


def test_text_forms():
    r = lm.Rectangle(center=(-1, 1 / 3), size=(2, 2e-5), rotation=-45.5)
    assert repr(r) == "Rectangle(center=(-1, 0.33333), size=(2, 2e-05), rotation=-45.5)"
    assert str(r) == "Rectangle at (-1, 0.33333)"


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("center", (3, -1), (3, -1)),
        ("center", 3 - 1j, (3, -1)),
        ("center", np.array([3, -1], dtype=np.int8), (3, -1)),
        ("size", (-3, 4), (3, 4)),
        ("size", 5 + 6j, (5, 6)),
        ("rotation", 90, 90.0),
        ("rotation", np.float32(12.5), 12.5),
        ("x_mid", -2, -2.0),
        ("y_mid", 0.25, 0.25),
    ],
)
def test_setters(name, value, expected):
    r = lm.Rectangle((0, 0), (2, 1))
    setattr(r, name, value)
    result = getattr(r, name)
    if isinstance(expected, tuple):
        assert_pair(result, expected)
    else:
        assert type(result) is float and result == expected


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("center", None, TypeError, "'center' cannot be 'None'."),
        ("center", ["a", 1], RuntimeError, "Error parsing item 'center[0]'."),
        ("center", 1, TypeError, "'center' must be a sequence of 2 numbers."),
        ("center", (NAN, 1), ValueError, "'center' must be finite."),
        ("size", None, TypeError, "'size' cannot be 'None'."),
        ("size", (1, 2, 3), TypeError, "'size' must be a sequence of 2 numbers."),
        ("size", (1, INF), ValueError, "'size' must be finite."),
        ("size", (1e15, 1), ValueError, "'size' is out of range."),
        ("rotation", "x", TypeError, "'rotation' must be a number."),
        ("rotation", None, TypeError, "'rotation' must be a number."),
        ("rotation", NAN, ValueError, "'rotation' must be finite."),
        ("x_mid", "a", TypeError, "'x_mid' must be a number."),
        ("y_mid", INF, ValueError, "'y_mid' must be finite."),
    ],
)
def test_setter_errors_leave_the_rectangle_unchanged(name, value, error, message):
    r = lm.Rectangle((0, 0), (2, 1), rotation=10)
    before = repr(r)
    with pytest.raises(error) as info:
        setattr(r, name, value)
    assert str(info.value) == message
    assert repr(r) == before


@pytest.mark.parametrize("name, error", [("center", TypeError), ("size", TypeError), ("rotation", TypeError)])
def test_deleting_attributes_raises(name, error):
    r = lm.Rectangle((0, 0), (2, 1))
    with pytest.raises(error):
        delattr(r, name)
    assert repr(r) == "Rectangle(center=(1, 0.5), size=(2, 1), rotation=0)"


@pytest.mark.parametrize("rotation", [0, 90, 180, 270, -90, 450, 3600 + 270])
def test_quarter_turns_keep_exact_corners(rotation):
    r = lm.Rectangle(center=(1, 2), size=(4, 2), rotation=rotation)
    turned = rotation % 180 == 90
    half = (1, 2) if turned else (2, 1)
    expected = sorted((1 + sx * half[0], 2 + sy * half[1]) for sx in (-1, 1) for sy in (-1, 1))
    polygon = r.to_polygon()
    assert isinstance(polygon, lm.Polygon)
    assert polygon.vertices.shape == (4, 2) and polygon.vertices.dtype == np.float64
    assert corner_set(polygon) == expected
    assert polygon.area() == 8.0
    low, high = r.bounds()
    assert_pair(low, (1 - half[0], 2 - half[1]))
    assert_pair(high, (1 + half[0], 2 + half[1]))


def test_rotation_by_quarter_turns_is_exact():
    r = lm.Rectangle((0, 0), (3, 1))
    for _ in range(4):
        r.rotate(90, center=(1, 1))
    assert_pair(r.center, (1.5, 0.5))
    assert corner_set(r.to_polygon()) == [(0, 0), (0, 1), (3, 0), (3, 1)]
    assert r.rotation == 360.0


def test_other_rotations_go_through_the_polygon():
    r = lm.Rectangle(center=(0, 0), size=(2, 2), rotation=45)
    low, high = r.bounds()
    assert high[0] == pytest.approx(2**0.5, abs=1e-3)
    assert_pair(low, -high)
    assert r.area() == 4.0
    assert r.perimeter() == 8.0
    assert r.to_polygon().area() == pytest.approx(4.0, rel=1e-3)


def test_measures_and_bound_attributes():
    r = lm.Rectangle((0, 0), (2, 1))
    assert r.area() == 2.0 and r.perimeter() == 6.0
    assert (r.x_min, r.y_min, r.x_max, r.y_max) == (0.0, 0.0, 2.0, 1.0)
    assert (r.x_mid, r.y_mid) == (1.0, 0.5)
    r.x_max = 5
    r.y_min = -1
    assert_pair(r.center, (4, -0.5))
    assert_pair(r.size, (2, 1))
    r.x_mid = 0
    assert_pair(r.center, (0, -0.5))


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ({"size": (1, 1), "rotation": 45}, {"size": (1, 1), "rotation": 225}, True),
        ({"size": (2, 1), "rotation": 10}, {"size": (2, 1), "rotation": -170}, True),
        ({"size": (2, 1)}, {"size": (1, 2), "rotation": 90}, False),
        ({"size": (2, 1)}, {"size": (2, 1), "rotation": 90}, False),
        ({"size": (2, 1)}, {"size": (2, 1), "center": (1e-5, 0)}, False),
        ({"size": (2, 1)}, {"size": (2, 1.00001)}, False),
    ],
)
def test_equality(a, b, equal):
    first, second = lm.Rectangle(**a), lm.Rectangle(**b)
    assert (first == second) is equal
    assert (first != second) is (not equal)


def test_comparison_with_other_types():
    r = lm.Rectangle(size=(1, 1))
    assert r.__eq__(lm.Circle(1)) is NotImplemented
    assert (r == r.to_polygon()) is False
    with pytest.raises(TypeError):
        r < r
    with pytest.raises(TypeError):
        hash(r)


@pytest.mark.parametrize("make_copy", [lambda r: r.copy(), copy.copy, copy.deepcopy])
def test_copies_are_equal_and_independent(make_copy):
    r = lm.Rectangle((0, 0), (2, 1), rotation=15)
    r.properties["k"] = 2
    d = make_copy(r)
    assert type(d) is lm.Rectangle and d is not r and d == r
    d.properties["k"] = 3
    d.size = (5, 5)
    assert r.properties["k"] == 2
    assert_pair(r.size, (2, 1))


def test_transform():
    r = lm.Rectangle(center=(1, 2), size=(2, 1), rotation=20)
    assert r.transform(translation=(5, 0), rotation=90, scaling=2, x_reflection=True) is r
    assert_pair(r.center, (9, 2))
    assert_pair(r.size, (4, 2))
    assert r.rotation == 70.0
    assert r.mirror(axis_endpoint=(0, 1)) is r
    assert_pair(r.center, (-9, 2))
    assert r.rotation == 110.0


def test_negative_scaling_turns_the_rectangle():
    scaled = lm.Rectangle(center=(1, 2), size=(2, 1), rotation=30)
    turned = scaled.copy()
    scaled.scale(-1)
    turned.rotate(180)
    assert scaled == turned
    assert corner_set(scaled.to_polygon()) == corner_set(turned.to_polygon())


@pytest.mark.parametrize(
    "kwargs, element",
    [
        (
            {"corner1": (0, 0), "corner2": (2, 1)},
            '<rect class="" x="0.000000" y="0.000000" width="2.000000" height="1.000000" />',
        ),
        (
            {"size": (2, 1), "rotation": 30},
            '<rect class="" x="-1.000000" y="-0.500000" width="2.000000" height="1.000000" '
            'transform="translate(0.000000 0.000000) rotate(30.000000) translate(-0.000000 -0.000000)" />',
        ),
    ],
)
def test_repr_svg_element(kwargs, element):
    assert element in lm.Rectangle(**kwargs)._repr_svg_()
