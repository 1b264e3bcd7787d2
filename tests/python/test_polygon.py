import copy
import warnings

import numpy
import pytest

import lumora as lm

SQUARE = [(0, 0), (1, 0), (1, 1), (0, 1)]
CREATED_INVALID = (
    "Created polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes "
    "are inside the exterior boundary."
)
SET_INVALID = (
    "Polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes are "
    "inside the exterior boundary."
)


@pytest.mark.parametrize(
    "vertices, expected",
    [
        ([(0, 0), (1, 0), (1, 1.5), (0, 1)], [[0, 0], [1, 0], [1, 1.5], [0, 1]]),
        ([(0, 1), (1, 1.5), (1, 0), (0, 0)], [[0, 1], [0, 0], [1, 0], [1, 1.5]]),
        ([0j, 1 + 0j, 1 + 1j, 1j], [[0, 0], [1, 0], [1, 1], [0, 1]]),
        (numpy.array(SQUARE, dtype=numpy.int64), SQUARE),
        (numpy.array(SQUARE, dtype=numpy.float32), SQUARE),
        ([(0, 0), (0.0000049, 0), (1, 0), (1, 1)], [[0, 0], [1, 0], [1, 1]]),
    ],
)
def test_construction_and_vertices(vertices, expected):
    p = lm.Polygon(vertices)
    result = p.vertices
    assert result.dtype == numpy.float64 and result.shape == (len(expected), 2)
    # Counter-clockwise, starting point free: compare as a rotated ring.
    expected = numpy.array(expected, dtype=float)
    shift = [i for i in range(len(expected)) if numpy.allclose(numpy.roll(expected, -i, axis=0), result)]
    assert shift, result


# Coordinates on and next to half-way points between database units.
AWKWARD = [(0.000005, 0.0), (1.000015, 0.0000149999), (10000.000005, 1.0), (0.5, 3.0000050000000001), (-0.000025, 2.5)]


@pytest.mark.parametrize(
    "form",
    [
        lambda pts: numpy.array(pts),
        lambda pts: numpy.asfortranarray(numpy.array(pts)),
        lambda pts: numpy.array(pts)[::-1][::-1],
        lambda pts: [list(p) for p in pts],
        lambda pts: tuple(tuple(p) for p in pts),
        lambda pts: [(numpy.float64(x), y) for x, y in pts],
        lambda pts: [(int(x) if x == int(x) else x, y) for x, y in pts],
    ],
)
def test_every_form_of_a_ring_gives_the_same_vertices(form):
    points = [(float(x), float(y)) for x, y in AWKWARD]
    # The reference reads every point as a small array, one by one.
    hole = [(0.500005, 1.000015), (0.6, 1.0), (0.5, 1.1)]
    reference = lm.Polygon([numpy.array(p) for p in points], holes=[[numpy.array(p) for p in hole]])
    polygon = lm.Polygon(form(points), holes=[form(hole)])
    assert polygon.vertices.tobytes() == reference.vertices.tobytes()
    assert polygon.holes[0].tobytes() == reference.holes[0].tobytes()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None,), {}, TypeError, "'vertices' cannot be 'None'."),
        ((5,), {}, TypeError, "'vertices' must be a sequence."),
        (([(0, 0), (1, 0), "x"],), {}, RuntimeError, "Error parsing item 'vertices[2]'."),
        ((numpy.zeros((4, 3)),), {}, RuntimeError, "Error parsing item 'vertices[0]'."),
        (([(0, 0), (1, 0), (float("nan"), 1)],), {}, ValueError, "'vertices' must be finite."),
        (([(0, 0), (1e20, 0), (0, 1)],), {}, ValueError, "'vertices' is out of range."),
        ((SQUARE,), {"holes": [[(0, 0), (float("inf"), 0), (0, 1)]]}, ValueError, "'holes' must be finite."),
        (([(0, 0), (1, 0), (2, 0)],), {}, RuntimeError, CREATED_INVALID),
        ((SQUARE,), {"holes": 5}, TypeError, "'holes' must be a sequence type object."),
        ((SQUARE,), {"holes": [None]}, RuntimeError, "Error parsing item 'holes[0]'."),
        ((SQUARE,), {"holes": [[(-1, -1), (2, -1), (2, 2), (-1, 2)]]}, RuntimeError, CREATED_INVALID),
        ((SQUARE,), {"holes": [[(0.5, -1), (0.6, -1), (0.6, 2), (0.5, 2)]]}, RuntimeError, CREATED_INVALID),
        ((), {}, TypeError, None),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        lm.Polygon(*args, **kwargs)
    if message:
        assert str(info.value) == message


def test_outside_holes_vanish():
    p = lm.Polygon(SQUARE, holes=[[(2, 2), (3, 2), (3, 3)]])
    assert p.holes == () and p.area() == 1


def test_holes_and_setters():
    frame = lm.Polygon([(-1, -2), (3, -2), (3, 2), (-1, 2)], holes=[[(0, -1), (1, -1), (0, 0)]])
    assert len(frame.holes) == 1
    assert frame.area() == pytest.approx(16 - 0.5)
    frame.holes = None
    assert frame.holes == ()
    assert frame.area() == pytest.approx(16)
    frame.holes = [numpy.array([(0, 0), (1, 0), (1, 1)])]
    assert frame.area() == pytest.approx(15.5)

    before = frame.vertices
    with pytest.raises(RuntimeError, match="^" + SET_INVALID + "$"):
        frame.vertices = [(0, 0), (1, 0)]
    numpy.testing.assert_array_equal(frame.vertices, before)  # a failed setter changes nothing
    with pytest.raises(RuntimeError, match="^" + SET_INVALID + "$"):
        frame.holes = [[(-5, -5), (5, -5), (5, 5), (-5, 5)]]
    assert len(frame.holes) == 1
    with pytest.raises(TypeError, match="^'vertices' cannot be 'None'.$"):
        frame.vertices = None
    with pytest.raises(RuntimeError, match=r"^Error parsing item 'holes\[0\]'.$"):
        frame.holes = [5]
    frame.vertices = [(-2, -2), (4, -2), (4, 4), (-2, 4)]
    assert frame.area() == pytest.approx(35.5)


def test_returned_arrays_are_copies():
    p = lm.Polygon(SQUARE)
    v = p.vertices
    v[0] = (7, 7)
    assert p.vertices[0].tolist() != [7, 7]


def test_measures_and_bounds():
    p = lm.Polygon([(0, 1), (1, 2), (3, -1)])
    low, high = p.bounds()
    assert low.tolist() == [0, -1] and high.tolist() == [3, 2]
    assert low.dtype == numpy.float64 and low.shape == (2,)
    rect = lm.Polygon([(0, 0), (2, 0), (2, 1), (0, 1)])
    assert rect.area() == 2.0 and rect.perimeter() == 6.0
    assert (rect.x_min, rect.y_min, rect.x_max, rect.y_max, rect.x_mid, rect.y_mid) == (0, 0, 2, 1, 1, 0.5)
    rect.x_min = 0.5
    assert rect.x_min == 0.5 and rect.x_max == 2.5
    rect.x_min = 0.00004  # translations snap to the grid
    assert rect.x_min == 0
    rect.y_mid = 10
    assert (rect.y_min, rect.y_max) == (9.5, 10.5)
    for name in ("x_min", "y_max", "x_mid"):
        with pytest.raises(TypeError, match=f"^'{name}' must be a number.$"):
            setattr(rect, name, "a")


def test_copies_are_independent():
    p = lm.Polygon(SQUARE)
    p.properties["a"] = 1
    for make_copy in (p.copy, lambda: copy.copy(p), lambda: copy.deepcopy(p)):
        q = make_copy()
        assert q == p and q is not p and type(q) is lm.Polygon
        q.translate((1, 0))
        q.properties["a"] = 2
        assert q != p and p.properties["a"] == 1
    assert p.to_polygon() is not p and p.to_polygon() == p


@pytest.mark.parametrize(
    "method, kwargs, vertex, expected",
    [
        ("transform", {"translation": 1 + 2j}, (0, 0), (1, 2)),
        ("transform", {"translation": None}, (0, 0), (0, 0)),
        ("transform", {"rotation": 90}, (1, 0), (0, 1)),
        ("transform", {"scaling": 2, "x_reflection": True}, (1, 1), (2, -2)),
        ("rotate", {"rotation": 90, "center": (1, 0)}, (2, 0), (1, 1)),
        ("scale", {"scaling": 3, "center": (1, 1)}, (2, 1), (4, 1)),
        ("mirror", {}, (1, 1), (1, -1)),
        ("mirror", {"axis_endpoint": (0, 1)}, (1, 1), (-1, 1)),
        ("mirror", {"axis_endpoint": (1, 1), "axis_origin": (1, 1)}, (1, 1), (1, 1)),
        ("translate", {"translation": numpy.array([0.5, -0.5])}, (0, 0), (0.5, -0.5)),
    ],
)
def test_transforms(method, kwargs, vertex, expected):
    p = lm.Polygon([vertex, (vertex[0] + 0.25, vertex[1]), (vertex[0], vertex[1] + 0.25)])
    assert getattr(p, method)(**kwargs) is p
    assert any(numpy.allclose(v, expected) for v in p.vertices), p.vertices


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.fillet(float("inf")), ValueError, "'radius' must be finite."),
        (lambda p: p.fillet("a"), TypeError, None),
    ],
)
def test_transform_errors_leave_polygon(call, error, message):
    p = lm.Polygon(SQUARE)
    with pytest.raises(error) as info:
        call(p)
    if message:
        assert str(info.value) == message
    assert p == lm.Polygon(SQUARE)


def test_comparison_hash_and_text():
    p = lm.Polygon(SQUARE)
    assert p == lm.Polygon(SQUARE)
    assert p != lm.Polygon([(0, 0), (2, 0), (2, 2), (0, 2)])
    assert p.__eq__(5) is NotImplemented and not (p == 5)
    with pytest.raises(TypeError):
        hash(p)
    assert str(p) == "Polygon with 4 vertices and 0 holes"
    assert repr(p) == "Polygon(vertices=[(0, 0), (1, 0), (1, 1), (0, 1)], holes=[])"
    svg = p._repr_svg_()
    assert svg.startswith("<?xml") and svg.rstrip().endswith("</svg>") and "<path" in svg


def test_remove_collinear_and_fillet():
    p = lm.Polygon([(0, 0), (1, 0), (2, 0), (2, 2), (0, 2)])
    assert p.remove_collinear() is p
    assert len(p.vertices) == 4
    q = p.copy()
    for radius in (0, -1):
        assert q.fillet(radius) is q
        assert q == p
    q.fillet(0.5)
    assert len(q.vertices) > 4
    assert p.area() > q.area() > p.area() - 4 * 0.25


def test_grid_snapping_on_copy():
    p = lm.Polygon([(0, 0), (1.0004, 0), (1.0004, 1)])
    assert p.vertices[1, 0] == pytest.approx(1.0)
    lm.config.grid = 0.1
    assert p.copy().vertices[1, 0] == pytest.approx(1.0)
    assert lm.Polygon([(0, 0), (1.06, 0), (1.06, 1)]).vertices[1, 0] == pytest.approx(1.1)
