import math
import random
import warnings
from fractions import Fraction

import numpy
import pytest

import lumora
from _assertions import raises_exactly


def dbu(value):
    """User units to database units: the exact product rounded half away from zero."""
    exact = Fraction(value) * 100000
    whole = math.floor(abs(exact) + Fraction(1, 2))
    return whole if exact >= 0 else -whole


def reference_path(center1, center2, start_axis, end_axis, waypoints):
    """The walk written out from its description: (vertices in user units, skipped vertices)."""
    c1 = [dbu(center1[0]), dbu(center1[1])]
    c2 = [dbu(center2[0]), dbu(center2[1])]
    t = -1 if start_axis < 0 else min(start_axis, 1)
    u = -1 if end_axis < 0 else min(end_axis, 1)
    scalar = all(not isinstance(w, (tuple, list)) for w in waypoints)
    if scalar:
        values = [dbu(v) for v in waypoints]
        if t < 0 and u < 0:
            t = 1 if (c1[0] == c2[0] if not values else c1[1] == values[0]) else 0
        corners = []
        if t >= 0:
            q, k = list(c1), t
            for v in values:
                q[k] = v
                corners.append(list(q))
                k = 1 - k
            q[k] = c2[k]
            corners.append(list(q))
        else:
            q, k = list(c2), u
            for v in reversed(values):
                q[k] = v
                corners.append(list(q))
                k = 1 - k
            q[k] = c1[k]
            corners.append(list(q))
            corners.reverse()
    else:
        corners = [[dbu(x), dbu(y)] for x, y in waypoints]

    skipped = []

    def walk(path, corners, k):
        p = list(path[-1])
        s = 0
        for corner in corners:
            o = 1 - k
            if p[k] != corner[k]:
                d = 1 if p[k] < corner[k] else -1
                if d == -s and p[o] != corner[o]:
                    p[o] = corner[o]
                    path.append(list(p))
                    p[k] = corner[k]
                    path.append(list(p))
                    s = d
                elif d == -s:
                    skipped.append(tuple(path[-1]))
                    p[k] = corner[k]
                    path[-1] = list(p)
                    previous = path[-2][k]
                    s = (p[k] > previous) - (p[k] < previous)
                else:
                    p[k] = corner[k]
                    if len(path) == 1:
                        path.append(list(p))
                    else:
                        path[-1] = list(p)
                    s = d
            if p[o] != corner[o]:
                s = 1 if p[o] < corner[o] else -1
                p[o] = corner[o]
                path.append(list(p))
                k = o

    if t >= 0 or u < 0:
        path = [c1]
        if u >= 0:
            last = corners[-1] if corners else c1
            m = list(c2)
            total = last[u] + c2[u]
            m[u] = abs(total) // 2 * (1 if total >= 0 else -1)
            corners.append(m)
        corners.append(c2)
        walk(path, corners, t if t >= 0 else (1 if c1[0] == corners[0][0] else 0))
    else:
        path = [c2]
        corners.reverse()
        corners.append(c1)
        walk(path, corners, u)
        path.reverse()
    return [[x / 100000, y / 100000] for x, y in path], skipped


def run(*args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vertices = lumora._manhatan_path(*args)
    return vertices, [str(w.message) for w in caught]


@pytest.mark.parametrize("args, expected", [
    (((0, 0), (10, 5), -1, -1, []), [(0, 0), (10, 0), (10, 5)]),
    (((0, 0), (0, 5), -1, -1, []), [(0, 0), (0, 5)]),
    (((0, 0), (10, 5), 1, -1, [3]), [(0, 0), (0, 3), (10, 3), (10, 5)]),
    (((0, 0), (10, 5), 1, 0, []), [(0, 0), (0, 5), (10, 5)]),
    # Axis 7 acts as 1, -3 as free.
    (((0, 0), (10, 5), 7, -1, [3]), [(0, 0), (0, 3), (10, 3), (10, 5)]),
    (((0, 0), (10, 5), -3, -1, []), [(0, 0), (10, 0), (10, 5)]),
    # Points after the scalar reading fails; complex centres.
    # A segment that reaches a waypoint's coordinate is extended past it.
    ((0j, 10 + 5j, -1, -1, [(4, 2), (6, 4)]), [(0, 0), (4, 0), (4, 4), (10, 4), (10, 5)]),
    # Free start, fixed end: walked from the end.
    (((0, 0), (10, 5), -1, 1, numpy.array([[4.0, 2.0]])), [(0, 0), (0, 2), (10, 2), (10, 5)]),
])
def test_examples(args, expected):
    vertices, caught = run(*args)
    assert caught == []
    assert vertices.dtype == numpy.float64 and vertices.tolist() == [list(v) for v in expected]


def test_doubling_back_vertices_are_skipped_with_a_warning():
    vertices, caught = run((0, 0), (10, 0), 0, -1, [5, 0, 2])
    assert caught == ["Skipped point (5, 0) from route"]
    assert vertices.tolist() == [[0, 0], [10, 0]]


def test_equal_to_the_walk_on_random_cases():
    rng = random.Random(50)
    checked = warned = 0
    for _ in range(3000):
        def coordinate():
            return rng.choice([rng.randint(-5, 5), round(rng.uniform(-20, 20), 3)])

        center1 = (coordinate(), coordinate())
        center2 = (coordinate(), coordinate())
        if rng.random() < 0.5:
            waypoints = [coordinate() for _ in range(rng.randint(0, 5))]
        else:
            waypoints = [(coordinate(), coordinate()) for _ in range(rng.randint(1, 4))]
        start_axis, end_axis = rng.choice([-2, -1, 0, 1, 3]), rng.choice([-1, 0, 1, 2])
        expected, skipped = reference_path(center1, center2, start_axis, end_axis, waypoints)
        vertices, caught = run(center1, center2, start_axis, end_axis, waypoints)
        assert vertices.tolist() == expected, (center1, center2, start_axis, end_axis, waypoints)
        assert caught == ["Skipped point (%g, %g) from route" % (x / 100000, y / 100000) for x, y in skipped]
        checked += 1
        warned += bool(skipped)
    assert warned > 50, "the cases reach the skipping branch"


def test_warning_as_error_ends_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with raises_exactly(RuntimeWarning, "Skipped point (5, 0) from route"):
            lumora._manhatan_path((0, 0), (10, 0), 0, -1, [5, 0, 2])


@pytest.mark.parametrize("args, error, message", [
    (((0, 0), (1, 1), 0, 0), RuntimeError, "Expected 5 arguments."),
    (((0, 0), (1, 1), 0, 0, [], 1), RuntimeError, "Expected 5 arguments."),
    ((None, (1, 1), 0, 0, []), TypeError, "'center1' cannot be 'None'."),
    (((0, 0), (1, 2, 3), 0, 0, []), TypeError, "'center2' must be a sequence of 2 numbers."),
    (((0, 0), (1, 1), 0.5, 0, []), TypeError, "'float' object cannot be interpreted as an integer"),
    (((0, 0), (1, 1), 0, 2**40, []), OverflowError, "signed integer is greater than maximum"),
    (((0, 0), (1, 1), 0, 0, 5), TypeError, "'waypoints' must be a sequence."),
    (((0, 0), (1, 1), 0, 0, [(1, 2, 3)]), RuntimeError, "Error parsing item 'waypoints[0]'."),
    # Fixed: these reached the integer rounding.
    (((math.nan, 0), (1, 1), 0, 0, []), ValueError, "'center1' must be finite."),
    (((0, 0), (1e15, 1), 0, 0, []), ValueError, "'center2' is out of range."),
    (((0, 0), (1, 1), 0, 0, [1, math.inf]), ValueError, "'waypoints' must be finite."),
    (((0, 0), (1, 1), 0, 0, [(1, -1e300)]), ValueError, "'waypoints' is out of range."),
])
def test_errors(args, error, message):
    with raises_exactly(error, message):
        lumora._manhatan_path(*args)


def test_halfway_corner_of_the_largest_coordinates():
    big = 9e13
    vertices, _ = run((big, 0), (big - 1, big), 1, 0, [])
    assert vertices.tolist() == [[big, 0], [big, big], [big - 1, big]]
