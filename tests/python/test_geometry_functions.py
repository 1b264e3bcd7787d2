import random
from fractions import Fraction
from math import gcd

import numpy
import pytest

import lumora as lm

extension = lm.extension
OPERAND_ERROR = "'{}' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."


def square(x, y, side=2.0):
    h = side / 2
    return lm.Polygon([(x - h, y - h), (x + h, y - h), (x + h, y + h), (x - h, y + h)])


def total_area(polygons):
    return sum(p.area() for p in polygons)


A = [square(0, 0), square(5, 0)]
B = [square(1, 1), lm.Polygon([(4, -3), (6, -3), (5, 3)])]


@pytest.mark.parametrize("a, b", [(A, B), (square(0, 0), square(0.5, 0.25, 1.5)), (A, [])])
def test_boolean_area_identities(a, b):
    union = total_area(lm.boolean(a, b, "+"))
    intersection = total_area(lm.boolean(a, b, "*"))
    a_only = total_area(lm.boolean(a, [], "+"))
    b_only = total_area(lm.boolean(b, [], "+"))
    assert a_only + b_only == pytest.approx(union + intersection)
    xor = total_area(lm.boolean(a, b, "^"))
    assert xor == pytest.approx(total_area(lm.boolean(a, b, "-")) + total_area(lm.boolean(b, a, "-")))
    assert xor == pytest.approx(union - intersection)


def test_boolean_with_empty_operand():
    assert total_area(lm.boolean(A, [], "-")) == pytest.approx(8)
    assert lm.boolean(A, [], "*") == []
    assert lm.boolean([], [], "+") == []
    result = lm.boolean(square(0, 0), square(0, 0), "+")
    assert len(result) == 1 and type(result[0]) is lm.Polygon


@pytest.mark.parametrize("operation", ["**", "", "x", "+-"])
def test_boolean_operation_checked_first(operation):
    with pytest.raises(ValueError, match=r"^Argument 'operation' must be one of '\+', '\*', '-', or '\^'.$"):
        lm.boolean(5, None, operation)


@pytest.mark.parametrize(
    "operand1, operand2, message",
    [
        (None, A, "'operand1' cannot be 'None'."),
        (A, None, "'operand2' cannot be 'None'."),
        (5, A, OPERAND_ERROR.format("operand1")),
        (A, [A[0], 3], OPERAND_ERROR.format("operand2")),
        ([A], A, OPERAND_ERROR.format("operand1")),
        ("ab", A, OPERAND_ERROR.format("operand1")),
    ],
)
def test_operand_errors(operand1, operand2, message):
    with pytest.raises(TypeError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        lm.boolean(operand1, operand2, "+")


def test_operands_are_not_modified():
    a = square(0, 0)
    lm.boolean(a, square(1, 0), "+")
    assert a == square(0, 0)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (square(0, 0), square(2, 0), True),
        (square(0, 0), square(3, 0), False),
        (square(0, 0), square(2, 2), True),
        ([square(0, 0)], [], False),
        ([], [square(0, 0)], False),
        (lm.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], [[(1, 1), (3, 1), (3, 3), (1, 3)]]), square(2, 2, 1), False),
        ([square(10, 10), square(0, 0)], [square(0.5, 0.5, 0.1)], True),
    ],
)
def test_intersects(a, b, expected):
    assert lm.intersects(a, b) is expected


def _cross(o, a, b):
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def _segments_meet(a, b, c, d):
    """Exact test of closed segments by their parameters as fractions."""
    r = (b[0] - a[0], b[1] - a[1])
    s = (d[0] - c[0], d[1] - c[1])
    q = (c[0] - a[0], c[1] - a[1])
    den = r[0] * s[1] - r[1] * s[0]
    if den != 0:
        t = Fraction(q[0] * s[1] - q[1] * s[0], den)
        u = Fraction(q[0] * r[1] - q[1] * r[0], den)
        return 0 <= t <= 1 and 0 <= u <= 1
    if q[0] * r[1] - q[1] * r[0] != 0 or _cross(c, d, a) != 0:
        return False
    # Collinear (or degenerate): the projections on both axes overlap.
    return all(max(min(a[k], b[k]), min(c[k], d[k])) <= min(max(a[k], b[k]), max(c[k], d[k])) for k in (0, 1))


def _inside_ring(p, ring):
    """Even-odd test of a point on no edge, by the exact crossings of a ray towards +x."""
    inside = False
    for a, b in zip(ring, ring[1:] + ring[:1]):
        if (a[1] > p[1]) != (b[1] > p[1]):
            x = a[0] + Fraction((p[1] - a[1]) * (b[0] - a[0]), b[1] - a[1])
            inside ^= p[0] < x
    return inside


def _rings(polygon):
    return [[(round(x * 100000), round(y * 100000)) for x, y in ring] for ring in (polygon.vertices, *polygon.holes)]


def _exact_intersects(a, b):
    ra, rb = _rings(a), _rings(b)
    edges = lambda rings: [(r[i], r[(i + 1) % len(r)]) for r in rings for i in range(len(r))]
    if any(_segments_meet(*e, *f) for e in edges(ra) for f in edges(rb)):
        return True
    inside = lambda p, rings: _inside_ring(p, rings[0]) and not any(_inside_ring(p, h) for h in rings[1:])
    return inside(ra[0][0], rb) or inside(rb[0][0], ra)


def _near_touching_pairs(scale, rng):
    """Pairs of triangles, and of a holed square and a triangle in its hole, whose answer rests on the sign of
    a product of coordinate differences about `scale` (database units): a vertex of one on an edge of the
    other (every third pair) or a grid step or two off it."""
    def polygon(outer, *holes):
        micrometres = lambda ring: [(GRID * x / 100000, GRID * y / 100000) for x, y in ring]
        return lm.Polygon(micrometres(outer), [micrometres(hole) for hole in holes])

    def grazing(p0, p1, away, exact, reach):
        # A triangle with a vertex on or near the middle part of edge p0-p1, reaching away from `away`.
        dx, dy = p1[0] - p0[0], p1[1] - p0[1]
        if exact:
            g = gcd(dx, dy)
            k = rng.randrange(g // 5, 4 * g // 5)
            q = (p0[0] + dx // g * k, p0[1] + dy // g * k)
        else:
            t = Fraction(rng.randrange(200, 800), 1000)
            q = (round(p0[0] + dx * t) + rng.randint(-2, 2), round(p0[1] + dy * t) + rng.randint(-2, 2))
        nx, ny = -dy, dx
        if nx * (away[0] - p0[0]) + ny * (away[1] - p0[1]) > 0:
            nx, ny = -nx, -ny
        f = Fraction(rng.randrange(1, 10), 20) * reach
        return [q, (round(q[0] + nx * f + dx * f), round(q[1] + ny * f + dy * f)),
                (round(q[0] + nx * f - dx * f), round(q[1] + ny * f - dy * f))]

    scale //= GRID
    unit = scale // 2000
    pairs = []
    for i in range(30):
        exact = i % 3 == 0
        p = [(rng.randrange(scale), rng.randrange(scale)) for _ in range(3)]
        if exact:
            # An edge with many lattice points along it.
            p[1] = (p[0][0] + rng.randrange(1, 1000) * unit, p[0][1] + rng.randrange(-1000, 1000) * unit)
        if _cross(*p) != 0:
            pairs.append((polygon(p), polygon(grazing(p[0], p[1], p[2], exact, 1))))
    # Polygons with holes are made through the boolean engine, which refuses these beyond about 1e10.
    side = min(scale, 10**10 // GRID)
    unit = side // 2000
    for i in range(10):
        exact = i % 3 == 0
        square = [(0, 0), (side, 0), (side, side), (0, side)]
        hole = [(side // 4, side // 4 + rng.randrange(250) * unit), (3 * side // 4, side // 4),
                (3 * side // 4, 3 * side // 4), (side // 4, 3 * side // 4)]
        inner = grazing(hole[0], hole[1], (-side, -side), exact, Fraction(1, 5))
        pairs.append((polygon(square, hole), polygon(inner)))
    return pairs


# The smallest grid (database units); every coordinate below is a multiple of it.
GRID = 4
# Disjoint triangles that the predicate, its products wrapped, found to intersect.
WRAPPED = [
    ([(-23911616558260, -6884406904284), (93121708536208, 99536774694812), (91704556125732, 74797893811956)],
     [(19975880352160, 33023536195372), (-22693853340076, 44078036902736), (-14299902765896, 76577519980560)]),
    ([(-98337740012832, 90462620380288), (-11777773614444, -58351973891028), (-29434709092584, -99571471868648)],
     [(-56615836208808, 18733985941512), (44154016317704, 12133754057972), (11236873511548, 27483642659144)]),
]


@pytest.mark.parametrize("scale", [10**7, 10**9, 10**10, 10**12])
def test_intersects_is_exact_at_large_coordinates(scale):
    # Products of coordinate differences of this size overflowed 64 bits in the predicate, wrapping into
    # wrong answers.
    lm.config.grid = GRID / 100000
    rng = random.Random(scale)
    pairs = _near_touching_pairs(scale, rng)
    pairs += [tuple(lm.Polygon([(x / 100000, y / 100000) for x, y in ring]) for ring in pair) for pair in WRAPPED]
    expected = [_exact_intersects(a, b) for a, b in pairs]
    assert 4 < sum(expected) < len(pairs) - 4
    assert [lm.intersects(a, b) for a, b in pairs] == expected
    assert [lm.intersects(b, a) for a, b in pairs] == expected


def test_heal():
    union = lm.heal([square(0, 0), square(1, 0)], 0)
    assert len(union) == 1 and union[0].area() == pytest.approx(6)
    # A sliver narrower than the feature size disappears; a wide part stays within the tolerance bound.
    sliver = lm.Polygon([(0, 0), (10, 0), (10, 0.01), (0, 0.01)])
    healed = lm.heal([square(0, 0), sliver], 0.1)
    assert total_area(healed) == pytest.approx(4, abs=0.01)
    with pytest.raises(ValueError):
        lm.heal(square(0, 0), float("nan"))


def test_triangulate():
    unit = numpy.array([(0, 0), (1, 0), (1, 1), (0, 1)], dtype=float)
    triangles = extension._triangulate(unit, [4])
    assert triangles.shape == (2, 3, 2) and triangles.dtype == numpy.float64
    with_hole = numpy.array([(0, 0), (4, 0), (4, 4), (0, 4), (1, 1), (1, 3), (3, 3), (3, 1)], dtype=float)
    triangles = extension._triangulate(with_hole, numpy.array([4, 8]))
    x, y = triangles[..., 0], triangles[..., 1]
    areas = 0.5 * ((x[:, 1] - x[:, 0]) * (y[:, 2] - y[:, 0]) - (x[:, 2] - x[:, 0]) * (y[:, 1] - y[:, 0]))
    assert (areas > 0).all() and areas.sum() == pytest.approx(12)


@pytest.mark.parametrize(
    "vertices, ring_ends, error, message",
    [
        ([(0, 0), (1, 0), (1, 1), (0, 1)], [3], RuntimeError, "Ring ends must terminate at the vertex count."),
        (numpy.zeros((4, 3)), [4], ValueError, "'vertices' must have shape (N, 2)."),
        ([(0, 0), (1, 0), (1, 1), (0, 1)], [[4]], ValueError, "'ring_ends' must be one-dimensional."),
        ([(0, 0), (1, 1), (2, 2)], [3], RuntimeError, "Triangulation rings must have nonzero area."),
        ([(0, 0), (1, 0), (float("nan"), 1)], [3], RuntimeError, "Triangulation vertices must be finite."),
        ("abc", [3], ValueError, None),
    ],
)
def test_triangulate_errors(vertices, ring_ends, error, message):
    with pytest.raises(error) as info:
        extension._triangulate(vertices, ring_ends)
    if message:
        assert str(info.value) == message


def test_pack_rectangles():
    result = extension._pack_rectangles([(0.1, 0.1)], "bl", (0, 0), 0, 0, False, False)
    assert len(result) == 1
    index, position, rotated = result[0]
    assert index == 0 and position.tolist() == [0.0, 0.0] and rotated is False
    sizes = [(0.3, 0.1), (0.2, 0.2), (0.1, 0.4), (0.25, 0.05)]
    for method in ("blsf", "bssf", "baf", "bl", "cp"):
        placed = extension._pack_rectangles(sizes, method, (10, 10), 1.0, 1.1, False, True)
        assert sorted(i for i, _, _ in placed) == [0, 1, 2, 3]
        boxes = []
        for i, corner, turned in placed:
            w, h = sizes[i][::-1] if turned else sizes[i]
            boxes.append((corner[0], corner[1], corner[0] + w, corner[1] + h))
        for j, a in enumerate(boxes):
            for b in boxes[j + 1:]:
                assert a[2] <= b[0] + 1e-9 or b[2] <= a[0] + 1e-9 or a[3] <= b[1] + 1e-9 or b[3] <= a[1] + 1e-9


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([(0.1, 0.1)], "bl", (0, 0), 0, 0, False), RuntimeError, "Expected 7 positional arguments."),
        (([(0.1, 0.1)], "BL", (0, 0), 0, 0, False, False), TypeError,
         "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'."),
        (([(0.1, 0.1)], b"bl", (0, 0), 0, 0, False, False), TypeError,
         "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'."),
        ((None, "bl", (0, 0), 0, 0, False, False), TypeError, "'sizes' cannot be 'None'."),
        (([(0.1, 0.1)], "bl", (0, 0, 0), 0, 0, False, False), TypeError, "'max_size' must be a sequence of 2 numbers."),
        (([(0.1, 0.1)], "bl", (0, 0), "x", 0, False, False), TypeError, None),
    ],
)
def test_pack_rectangles_errors(args, error, message):
    with pytest.raises(error) as info:
        extension._pack_rectangles(*args)
    if message:
        assert str(info.value) == message


CROSS = [lm.Rectangle(center=(0, 0), size=(11, 2)), lm.Rectangle(center=(0, 0), size=(2, 11))]


def extent(polygons):
    lows = numpy.array([p.bounds()[0] for p in polygons])
    highs = numpy.array([p.bounds()[1] for p in polygons])
    return (*lows.min(axis=0), *highs.max(axis=0))


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (-6.5, -6.5, 6.5, 6.5)),
        ({"trim_x_min": True}, (-5.5, -6.5, 6.5, 6.5)),
        ({"trim_x_max": True, "trim_y_min": True}, (-6.5, -5.5, 5.5, 6.5)),
    ],
)
def test_offset_trimming(kwargs, expected):
    result = lm.offset(CROSS, 1, **kwargs)
    assert extent(result) == pytest.approx(expected)


def test_offset_modes():
    union = lm.offset(CROSS, 0)
    assert len(union) == 1 and union[0].area() == pytest.approx(22 + 22 - 4)
    shrunk = lm.offset(CROSS, -0.5, trim_x_min=True)
    assert extent(shrunk) == pytest.approx((-5, -5, 5, 5))
    mitred = lm.offset(square(0, 0), 1)
    rounded = lm.offset(square(0, 0), 1, round_joins=True)
    assert mitred[0].area() == pytest.approx(16)
    # Curves follow the tolerance: the area deficit is at most tolerance times the arc length.
    assert 0 <= 4 + 8 + numpy.pi - rounded[0].area() <= lm.config.tolerance * 2 * numpy.pi
    assert rounded[0].area() < mitred[0].area()
    with pytest.raises(ValueError, match="^'distance' must be finite.$"):
        lm.offset(square(0, 0), float("nan"))


def test_envelope_forms():
    box = lm.envelope(CROSS, 1, use_box=True, trim_x_max=True)
    assert type(box) is lm.Rectangle
    assert extent([box]) == pytest.approx((-6.5, -6.5, 5.5, 6.5))
    rounded_box = lm.envelope(CROSS, 1, use_box=True, round_joins=True)
    assert type(rounded_box) is lm.Polygon
    hull = lm.envelope(CROSS)
    assert type(hull) is lm.Polygon
    assert len(hull.vertices) == 8 and hull.area() == pytest.approx(121 - 4 * 0.5 * 4.5 * 4.5)
    grown = lm.envelope(CROSS, 0.5, trim_y_min=True)
    assert extent([grown]) == pytest.approx((-6, -5.5, 6, 6))
    assert lm.envelope(square(0, 0), 0, trim_x_min=True) == lm.envelope(square(0, 0))


@pytest.mark.parametrize(
    "operand, kwargs, error, message",
    [
        (5, {"offset": -1}, ValueError, "The envelope 'offset' cannot be negative."),
        ([], {}, RuntimeError, "No valid operands found."),
        (None, {}, TypeError, "'operand' cannot be 'None'."),
    ],
)
def test_envelope_errors(operand, kwargs, error, message):
    with pytest.raises(error, match="^" + message + "$"):
        lm.envelope(operand, **kwargs)


def test_mixed_operand_kinds():
    shapes = [lm.Rectangle(center=(0, 0), size=(2, 2)), lm.Circle(radius=1, center=(3, 0)), square(6, 0), lm.Label("x")]
    with pytest.raises(TypeError, match=r"^'operand1' must be an instance of Polygon"):
        lm.boolean(shapes, [], "+")
    result = lm.boolean(shapes[:3], [], "+")
    assert len(result) == 3
    assert 0 <= 8 + numpy.pi - total_area(result) <= lm.config.tolerance * 2 * numpy.pi
