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


@pytest.mark.parametrize(
    "args, kwargs, radius, center, inner, sector",
    [
        ((10, (-3, 4)), {}, 10.0, (-3, 4), 0.0, (0, 0)),
        ((), {"radius": (10, 8), "inner_radius": (8, 6)}, (10, 8), (0, 0), (8, 6), (0, 0)),
        ((9,), {"inner_radius": 6, "sector": (180, 0)}, 9.0, (0, 0), 6.0, (0, 180)),
        ((1,), {"center": 1 + 2j}, 1.0, (1, 2), 0.0, (0, 0)),
        ((1,), {"center": None, "inner_radius": None, "sector": None}, 1.0, (0, 0), 0.0, (0, 0)),
        ((np.array([2, 1]),), {"center": np.array([0.5, -1.5])}, (2, 1), (0.5, -1.5), 0.0, (0, 0)),
        ((np.float32(2.5),), {"sector": np.array([-90.0, 45.0])}, 2.5, (0, 0), 0.0, (-90, 45)),
        ((np.int64(3),), {"sector": 30 + 60j}, 3.0, (0, 0), 0.0, (30, 60)),
        ((0.000012345,), {}, 0.00001, (0, 0), 0.0, (0, 0)),  # rounded to the database unit
        ((2,), {"inner_radius": (1, -1)}, 2.0, (0, 0), (1, -1), (0, 0)),
    ],
)
def test_constructor(args, kwargs, radius, center, inner, sector):
    c = lm.Circle(*args, **kwargs)
    for value, expected in ((c.radius, radius), (c.inner_radius, inner)):
        if isinstance(expected, float):
            assert isinstance(value, float) and value == pytest.approx(expected, abs=1e-12)
        else:
            assert_pair(value, expected)
    assert_pair(c.center, center)
    assert_pair(c.sector, sector)
    assert c.rotation == 0.0 and c.min_evals == 0


def test_constructor_keywords_and_defaults():
    c = lm.Circle(radius=2, center=(1, 1), inner_radius=1, sector=(0, 90), rotation=30, min_evals=40)
    assert (c.rotation, c.min_evals) == (30.0, 40)
    assert isinstance(c.min_evals, int) and isinstance(c.rotation, float)
    assert lm.Circle(1, min_evals=-5).min_evals == 0
    assert lm.Circle(1, (0, 0), None, (0, 0), 0, 2**31 - 1).min_evals == 2**31 - 1


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None,), {}, TypeError, "'radius' cannot be 'None'."),
        ((0,), {}, ValueError, "Inner radius larger or equal to outer radius."),
        ((-1,), {}, ValueError, "Inner radius larger or equal to outer radius."),
        (((1, 0),), {}, ValueError, "Inner radius larger or equal to outer radius."),
        ((5,), {"inner_radius": 5}, ValueError, "Inner radius larger or equal to outer radius."),
        (((5, 2),), {"inner_radius": (4, 2)}, ValueError, "Inner radius larger or equal to outer radius."),
        ((1j,), {}, RuntimeError, "Unable to get value from 'radius'."),
        (([1, 2, 3],), {}, TypeError, "'radius' must be a sequence of 2 numbers."),
        ((np.zeros(3),), {}, TypeError, "'radius' must be a sequence of 2 numbers."),
        ((object(),), {}, TypeError, "'radius' must be a sequence of 2 numbers."),
        (((1, "x"),), {}, RuntimeError, "Error parsing item 'radius[1]'."),
        ((np.zeros((2, 2)),), {}, RuntimeError, "Error parsing item 'radius[0]'."),
        ((1,), {"center": 5}, TypeError, "'center' must be a sequence of 2 numbers."),
        ((1,), {"center": ("a", 0)}, RuntimeError, "Error parsing item 'center[0]'."),
        ((1,), {"inner_radius": 1j}, RuntimeError, "Unable to get value from 'inner_radius'."),
        ((1,), {"inner_radius": (0.5,)}, TypeError, "'inner_radius' must be a sequence of 2 numbers."),
        ((1,), {"sector": (0, 1, 2)}, TypeError, "'sector' must be a sequence of 2 numbers."),
        ((1,), {"sector": (0, None)}, RuntimeError, "Error parsing item 'sector[1]'."),
        ((NAN,), {}, ValueError, "'radius' must be finite."),
        ((INF,), {}, ValueError, "'radius' must be finite."),
        (((1, -INF),), {}, ValueError, "'radius' must be finite."),
        ((1e300,), {}, ValueError, "'radius' is out of range."),
        ((1,), {"center": (NAN, 0)}, ValueError, "'center' must be finite."),
        ((1,), {"center": complex(0, INF)}, ValueError, "'center' must be finite."),
        ((1,), {"center": (1e14, 0)}, ValueError, "'center' is out of range."),
        ((1,), {"inner_radius": NAN}, ValueError, "'inner_radius' must be finite."),
        ((1,), {"sector": (0, INF)}, ValueError, "'sector' must be finite."),
        ((1,), {"rotation": NAN}, ValueError, "'rotation' must be finite."),
        ((1,), {"rotation": -INF}, ValueError, "'rotation' must be finite."),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        lm.Circle(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((), {}, TypeError),
        ((1,), {"rotation": "x"}, TypeError),
        ((1,), {"rotation": None}, TypeError),
        ((1,), {"min_evals": 1.5}, TypeError),
        ((1,), {"min_evals": None}, TypeError),
        ((1,), {"min_evals": 2**31}, OverflowError),
        ((1,), {"bad": 1}, TypeError),
        ((1, 2, 3, 4, 5, 6, 7), {}, TypeError),
    ],
)
def test_constructor_parser_errors(args, kwargs, error):
    with pytest.raises(error):
        lm.Circle(*args, **kwargs)


def test_repeated_init_replaces_the_circle():
    c = lm.Circle(1)
    c.properties["a"] = 1
    c.__init__(2, center=(1, 0))
    assert c.radius == 2.0
    assert_pair(c.center, (1, 0))
    with pytest.raises(ValueError):
        c.__init__(1, inner_radius=3)
    assert c.radius == 2.0  # a failed initialisation keeps the circle


def test_made_without_init_is_usable():
    c = lm.Circle.__new__(lm.Circle)
    assert c.radius == 0.0 and c.area() == 0.0
    assert repr(c) == "Circle(radius=(0, 0), inner_radius=(0, 0), center=(0, 0), sector=(0, 0), rotation=0, min_evals=0)"


def test_text_forms():
    c = lm.Circle((10, 8), (-3, 4), inner_radius=(1 / 3, 0.25), sector=(180, 0), rotation=12.5, min_evals=7)
    assert repr(c) == (
        "Circle(radius=(10, 8), inner_radius=(0.33333, 0.25), center=(-3, 4), sector=(0, 180), rotation=12.5, "
        "min_evals=7)"
    )
    assert str(c) == "Circle at (-3, 4)"
    assert repr(lm.Circle(1e-5)) == (
        "Circle(radius=(1e-05, 1e-05), inner_radius=(0, 0), center=(0, 0), sector=(0, 0), rotation=0, min_evals=0)"
    )


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("radius", 3, 3.0),
        ("radius", (3, 2), (3, 2)),
        ("radius", np.array([4.0, 2.5]), (4, 2.5)),
        ("inner_radius", 0.5, 0.5),
        ("inner_radius", (0.5, 0.25), (0.5, 0.25)),
        ("inner_radius", -1, -1.0),
        ("center", (1, -2), (1, -2)),
        ("center", 1 - 2j, (1, -2)),
        ("center", np.array([1, 2], dtype=np.int32), (1, 2)),
        ("sector", (90, 0), (0, 90)),
        ("sector", [-30, 30], (-30, 30)),
        ("rotation", 45, 45.0),
        ("rotation", np.float64(-10.5), -10.5),
        ("min_evals", 64, 64),
        ("min_evals", -3, 0),
        ("min_evals", np.int64(5), 5),
        ("x_mid", 2, 2.0),
        ("y_mid", -0.5, -0.5),
    ],
)
def test_setters(name, value, expected):
    c = lm.Circle(2, center=(1, 1))
    setattr(c, name, value)
    result = getattr(c, name)
    if isinstance(expected, tuple):
        assert_pair(result, expected)
    else:
        assert type(result) is type(expected) and result == expected


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("radius", None, TypeError, "'radius' cannot be 'None'."),
        ("radius", 1, ValueError, "Inner radius larger or equal to outer radius."),
        ("radius", (3, 0.5), ValueError, "Inner radius larger or equal to outer radius."),
        ("radius", 1j, RuntimeError, "Unable to get value from 'radius'."),
        ("radius", (1, 2, 3), TypeError, "'radius' must be a sequence of 2 numbers."),
        ("radius", NAN, ValueError, "'radius' must be finite."),
        ("inner_radius", None, TypeError, "'inner_radius' cannot be 'None'."),
        ("inner_radius", 2, ValueError, "Inner radius larger or equal to outer radius."),
        ("inner_radius", ("a", 0), RuntimeError, "Error parsing item 'inner_radius[0]'."),
        ("inner_radius", INF, ValueError, "'inner_radius' must be finite."),
        ("center", None, TypeError, "'center' cannot be 'None'."),
        ("center", ["a", 1], RuntimeError, "Error parsing item 'center[0]'."),
        ("center", 3, TypeError, "'center' must be a sequence of 2 numbers."),
        ("center", (0, NAN), ValueError, "'center' must be finite."),
        ("sector", None, TypeError, "'sector' cannot be 'None'."),
        ("sector", "abc", TypeError, "'sector' must be a sequence of 2 numbers."),
        ("sector", (NAN, 0), ValueError, "'sector' must be finite."),
        ("rotation", "x", TypeError, "'rotation' must be a number."),
        ("rotation", None, TypeError, "'rotation' must be a number."),
        ("rotation", INF, ValueError, "'rotation' must be finite."),
        ("min_evals", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
        ("min_evals", 2**31, OverflowError, "signed integer is greater than maximum"),
        ("min_evals", -(2**31) - 1, OverflowError, "signed integer is less than minimum"),
        ("x_mid", "a", TypeError, "'x_mid' must be a number."),
        ("y_mid", None, TypeError, "'y_mid' must be a number."),
        ("x_mid", NAN, ValueError, "'x_mid' must be finite."),
        ("y_mid", 1e300, ValueError, "'y_mid' is out of range."),
    ],
)
def test_setter_errors_leave_the_circle_unchanged(name, value, error, message):
    c = lm.Circle((2, 1.5), center=(1, 1), inner_radius=(1, 0.5), sector=(10, 20), rotation=5, min_evals=3)
    before = repr(c)
    with pytest.raises(error) as info:
        setattr(c, name, value)
    assert str(info.value) == message
    assert repr(c) == before


@pytest.mark.parametrize(
    "name, error",
    [
        ("radius", TypeError),
        ("inner_radius", TypeError),
        ("center", TypeError),
        ("sector", TypeError),
        ("rotation", TypeError),
        ("min_evals", TypeError),
    ],
)
def test_deleting_attributes_raises(name, error):
    c = lm.Circle(2, inner_radius=1)
    with pytest.raises(error):
        delattr(c, name)
    assert c.radius == 2.0 and c.inner_radius == 1.0


def test_mid_attributes_follow_the_centre_not_the_bounds():
    c = lm.Circle(2, center=(1, -1), sector=(0, 90))
    assert (c.x_mid, c.y_mid) == (1.0, -1.0)
    c.y_mid = 3
    assert_pair(c.center, (1, 3))
    assert_pair(c.bounds()[0], (1, 3))


@pytest.mark.parametrize(
    "tolerance, kwargs, vertices, holes",
    [
        (0.005, {"radius": 10}, 99, []),
        (0.005, {"radius": 1}, 31, []),
        (0.001, {"radius": 10}, 222, []),
        (0.005, {"radius": 10, "inner_radius": 5}, 99, [70]),
        (0.005, {"radius": 10, "sector": (0, 180)}, 51, []),
        (0.005, {"radius": 10, "min_evals": 150}, 150, []),
        (0.005, {"radius": 10, "inner_radius": 5, "min_evals": 150}, 150, [150]),
        (0.005, {"radius": 0.003}, 3, []),
    ],
)
def test_outline_follows_the_tolerance(tolerance, kwargs, vertices, holes):
    lm.config.grid = 0.00004
    lm.config.tolerance = tolerance
    p = lm.Circle(**kwargs).to_polygon()
    assert isinstance(p, lm.Polygon)
    assert p.vertices.shape == (vertices, 2) and p.vertices.dtype == np.float64
    assert [h.shape[0] for h in p.holes] == holes


def test_outline_is_kept_until_the_circle_changes():
    c = lm.Circle(10, (-3, 4))
    first = c.to_polygon().vertices
    assert first.shape == (99, 2)
    assert_pair(first[0], (7, 4))
    lm.config.tolerance = 0.001
    assert c.to_polygon().vertices.shape == (99, 2)
    c.rotation = 0  # any change makes a new outline at the tolerance now in force
    assert c.to_polygon().vertices.shape == (222, 2)
    c.min_evals = 300
    assert c.to_polygon().vertices.shape == (300, 2)


def test_outline_carries_properties():
    c = lm.Circle(1)
    c.properties["name"] = "disc"
    p = c.to_polygon()
    assert p.properties["name"] == b"disc"
    p.properties["name"] = "other"
    assert c.properties["name"] == b"disc"


@pytest.mark.parametrize(
    "kwargs, area, perimeter",
    [
        ({"radius": 10}, 314.1592653589, 62.83185),
        ({"radius": 10, "sector": (0, 180)}, 157.0796326794, 51.41593),
        ({"radius": 10, "inner_radius": 5}, 235.6194490192, 94.24778),
        # A negative inner radius makes no hole, in the measures as in the outline.
        ({"radius": 10, "inner_radius": -5}, 314.1592653589, 62.83185),
        ({"radius": 10, "inner_radius": (-5, 3)}, 314.1592653589, 62.83185),
    ],
)
def test_measures(kwargs, area, perimeter):
    c = lm.Circle(**kwargs)
    assert c.area() == pytest.approx(area, abs=1e-12)
    assert c.perimeter() == pytest.approx(perimeter, abs=1e-12)
    outline = c.to_polygon()
    assert outline.area() == pytest.approx(area, rel=1e-3)
    assert outline.perimeter() == pytest.approx(perimeter, rel=1e-3)


@pytest.mark.parametrize(
    "kwargs, low, high",
    [
        ({"radius": 10, "center": (-3, 4)}, (-13, -6), (7, 14)),
        ({"radius": (2, 1)}, (-2, -1), (2, 1)),
        ({"radius": (2, 1), "rotation": 90}, (-1, -2), (1, 2)),
        ({"radius": (2, 1), "rotation": -270}, (-1, -2), (1, 2)),
        ({"radius": 2, "sector": (0, 90)}, (0, 0), (2, 2)),
    ],
)
def test_bounds(kwargs, low, high):
    c = lm.Circle(**kwargs)
    bounds = c.bounds()
    assert isinstance(bounds, tuple) and len(bounds) == 2
    assert_pair(bounds[0], low)
    assert_pair(bounds[1], high)
    assert (c.x_min, c.y_min, c.x_max, c.y_max) == pytest.approx(low + high)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ({"radius": 1}, {"radius": 1, "rotation": 33}, True),
        ({"radius": 1}, {"radius": 1, "min_evals": 64}, True),
        ({"radius": 1}, {"radius": 1.00001}, False),
        ({"radius": 1}, {"radius": 1, "center": (0, 1e-5)}, False),
        ({"radius": 1}, {"radius": 1, "inner_radius": 0.5}, False),
        # Full ellipses: the rotation counts, up to half turns.
        ({"radius": (2, 1)}, {"radius": (2, 1), "rotation": 90}, False),
        ({"radius": (2, 1), "rotation": 10}, {"radius": (2, 1), "rotation": 190}, True),
        ({"radius": (2, 1)}, {"radius": (1, 2), "rotation": 90}, False),
        ({"radius": 2, "inner_radius": (1, 0.5)}, {"radius": 2, "inner_radius": (1, 0.5), "rotation": 90}, False),
        ({"radius": 1, "sector": (0, 90)}, {"radius": 1, "sector": (0, 90), "rotation": 180}, False),
        ({"radius": 1, "sector": (0, 90)}, {"radius": 1, "sector": (90, 0), "rotation": 360}, True),
        ({"radius": 1, "sector": (0, 90)}, {"radius": 1, "sector": (0, 91)}, False),
    ],
)
def test_equality(a, b, equal):
    first, second = lm.Circle(**a), lm.Circle(**b)
    assert (first == second) is equal
    assert (first != second) is (not equal)
    assert (second == first) is equal


def test_comparison_with_other_types():
    c = lm.Circle(1)
    square = lm.Polygon([(0, 0), (1, 0), (1, 1), (0, 1)])
    assert c.__eq__(square) is NotImplemented
    assert (c == square) is False and (c != square) is True
    assert c != 1
    with pytest.raises(TypeError):
        c < lm.Circle(2)
    with pytest.raises(TypeError):
        hash(c)


@pytest.mark.parametrize("make_copy", [lambda c: c.copy(), copy.copy, copy.deepcopy, lambda c: c.__deepcopy__({})])
def test_copies_are_equal_and_independent(make_copy):
    c = lm.Circle((2, 1), (1, 1), inner_radius=(1, 0.5), sector=(0, 90), rotation=30, min_evals=17)
    c.properties["k"] = [1, 2.5]
    d = make_copy(c)
    assert type(d) is lm.Circle and d is not c
    assert d == c and repr(d) == repr(c)
    assert list(d.properties["k"]) == [1, 2.5]
    d.properties["k"] = 3
    d.translate((1, 0))
    assert list(c.properties["k"]) == [1, 2.5]
    assert_pair(c.center, (1, 1))
    assert d._id != c._id


def test_transform_methods_return_self_and_chain():
    c = lm.Circle(1, (2, 0), sector=(0, 90))
    assert c.rotate(90, center=(1, 0)) is c
    assert_pair(c.center, (1, 1))
    assert c.rotation == 90.0
    assert c.translate(1 + 2j).scale(2, center=(2, 3)) is c
    assert_pair(c.center, (2, 3))
    assert c.radius == 2.0
    assert c.mirror() is c
    assert_pair(c.center, (2, -3))
    assert_pair(c.sector, (-90, 0))
    assert c.rotation == -90.0
    c.mirror(axis_endpoint=(1, 1), axis_origin=(1, 1))
    assert_pair(c.center, (2, -3))


def test_transform_with_reflection():
    c = lm.Circle((2, 1), (1, 1), inner_radius=(1, 0.5), sector=(10, 50), rotation=20)
    assert c.transform(translation=(5, 0), rotation=90, scaling=2, x_reflection=True) is c
    assert_pair(c.center, (7, 2))
    assert_pair(c.radius, (4, 2))
    assert_pair(c.inner_radius, (2, 1))
    assert_pair(c.sector, (-50, -10))
    assert c.rotation == 70.0
    c.transform(translation=None)
    assert_pair(c.center, (7, 2))


def test_negative_scaling_turns_the_circle():
    scaled = lm.Circle((3, 1), (1, 2), sector=(0, 120), rotation=30)
    turned = scaled.copy()
    scaled.scale(-1)
    turned.rotate(180)
    assert scaled == turned
    assert_pair(scaled.radius, (3, 1))
    assert scaled.to_polygon() == turned.to_polygon()


@pytest.mark.parametrize(
    "method, args",
    [("translate", ()), ("rotate", ()), ("rotate", ("x",)), ("scale", ()), ("transform", (0, "x")), ("copy", (1,))],
)
def test_method_parser_errors(method, args):
    with pytest.raises(TypeError):
        getattr(lm.Circle(1), method)(*args)


def test_bound_setters_move_the_circle():
    c = lm.Circle(2, (0, 0))
    c.x_min = 1
    assert_pair(c.center, (3, 0))
    c.y_max = 10
    assert_pair(c.center, (3, 8))
    assert c.radius == 2.0
    with pytest.raises(TypeError, match=r"^'x_max' must be a number\.$"):
        c.x_max = "a"
    with pytest.raises(ValueError, match=r"^'y_min' must be finite\.$"):
        c.y_min = NAN
    assert_pair(c.center, (3, 8))


@pytest.mark.parametrize(
    "kwargs, element",
    [
        ({"radius": 1, "center": (1, 0)}, '<circle class="" cx="1.000000" cy="0.000000" r="1.000000" />'),
        ({"radius": (2, 1)}, '<ellipse class="" cx="0.000000" cy="0.000000" rx="2.000000" ry="1.000000" />'),
        (
            {"radius": 1, "rotation": 30},
            '<circle class="" cx="0.000000" cy="0.000000" r="1.000000" transform="translate(0.000000 0.000000) '
            'rotate(30.000000) translate(-0.000000 -0.000000)" />',
        ),
        ({"radius": 1, "inner_radius": 0.5}, '<path class="" d="M 1.000000,0.000000 '),
        ({"radius": 1, "sector": (0, 90)}, '<path class="" d="M 1.000000,0.000000 '),
    ],
)
def test_repr_svg_element(kwargs, element):
    assert element in lm.Circle(**kwargs)._repr_svg_()
