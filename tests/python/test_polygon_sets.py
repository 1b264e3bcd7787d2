"""Polygon-set operations on random inputs: valid results on the grid, and the same geometry whether the
operands are split into groups or swept at once, on one thread or many."""

import math

import numpy
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lumora as lm

shapely = pytest.importorskip("shapely")
options = lm.extension._polygon_set_options

OPERATIONS = ("+", "*", "-", "^")


def regular(cx, cy, radius, sides, phase=0.0, stretch=1.0):
    angles = phase + numpy.arange(sides) * (2 * math.pi / sides)
    return lm.Polygon(numpy.column_stack((cx + stretch * radius * numpy.cos(angles), cy + radius * numpy.sin(angles))))


def rectangle(x, y, w, h):
    return lm.Polygon([(x, y), (x + w, y), (x + w, y + h), (x, y + h)])


shape = st.one_of(
    st.builds(regular, st.floats(0, 12), st.floats(0, 12), st.floats(0.3, 3), st.integers(3, 64),
              st.floats(0, 6.3), st.floats(0.3, 3)),
    st.builds(rectangle, st.floats(0, 12), st.floats(0, 12), st.floats(0.1, 4), st.floats(0.1, 4)),
)
shapes = st.lists(shape, max_size=12)


def twisted(cx, cy, vertices, seed, step=None):
    """A closed curve winding several times round its centre with random radii: many self-crossings. With
    `step`, the vertices lie on a lattice that coarse, so that many lie on other edges or repeat."""
    rng = numpy.random.default_rng(seed)
    angles = numpy.sort(numpy.arange(vertices) * (2 * math.pi * max(1, vertices // 8) / vertices)
                        + rng.uniform(-0.3, 0.3, vertices))
    radii = rng.uniform(0.5, 4, vertices)
    points = numpy.column_stack((cx + radii * numpy.cos(angles), cy + radii * numpy.sin(angles)))
    if step:
        points = numpy.round(points / step) * step
        points = points[numpy.any(points != numpy.roll(points, 1, axis=0), axis=1)]
    return lm.Polygon(points)


def assert_valid(polygons):
    grid = lm.config.grid
    for p in polygons:
        outline = shapely.Polygon(p.vertices, p.holes)
        assert outline.is_valid, shapely.is_valid_reason(outline)
        for ring in [p.vertices, *p.holes]:
            steps = numpy.asarray(ring) / grid
            assert numpy.allclose(steps, numpy.round(steps), rtol=0, atol=1e-6)


def assert_same_geometry(first, second):
    """Exactly the same point set: the symmetric difference, swept at once, is empty."""
    previous = options(partition=False)
    try:
        assert lm.boolean(first, second, "^") == []
    finally:
        options(*previous)


def compute(function, partition=True, threads=0):
    previous = options(threads=threads, partition=partition)
    try:
        return function()
    finally:
        options(*previous)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(shapes, shapes, st.sampled_from(OPERATIONS))
def test_booleans_partitioned_and_valid(a, b, operation):
    partitioned = compute(lambda: lm.boolean(a, b, operation))
    assert_valid(partitioned)
    plain = compute(lambda: lm.boolean(a, b, operation), partition=False)
    assert_same_geometry(partitioned, plain)
    # The same list on one thread as on many.
    single = compute(lambda: lm.boolean(a, b, operation), threads=1)
    assert [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in single] == \
           [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in partitioned]


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(shapes, st.sampled_from([0.05, 0.3, -0.1, 0]), st.booleans())
def test_offsets_partitioned_and_valid(a, distance, round_joins):
    partitioned = compute(lambda: lm.offset(a, distance, round_joins=round_joins))
    assert_valid(partitioned)
    assert_same_geometry(partitioned, compute(lambda: lm.offset(a, distance, round_joins=round_joins),
                                              partition=False))


def star(cx, cy, points, outer, inner):
    angles = numpy.arange(2 * points) * (math.pi / points)
    radii = numpy.where(numpy.arange(2 * points) % 2 == 0, outer, inner)
    return lm.Polygon(numpy.column_stack((cx + radii * numpy.cos(angles), cy + radii * numpy.sin(angles))))


@pytest.mark.parametrize("shapes, distance", [
    ([regular(0, 0, 3, 64)], 0.8),
    ([star(0, 0, 7, 4, 1.5)], 0.6),
    ([star(0, 0, 7, 4, 1.5)], -0.3),
    ([lm.Polygon([(0, 0), (8, 0), (8, 8), (0, 8)], holes=[[(2, 2), (2, 6), (6, 6), (6, 2)]])], 0.7),
    ([star(0, 0, 5, 3, 1), star(4, 1, 9, 3, 2), rectangle(-2, -6, 9, 1)], 0.4),
])
def test_round_offsets_follow_the_true_outline(shapes, distance):
    # Against shapely's buffer with very fine arcs: the outlines differ only by the chords of the arcs
    # (each at most 2.25 tolerances from its arc) and the grid.
    result = lm.offset(shapes, distance, round_joins=True)
    assert_valid(result)
    ours = shapely.union_all([shapely.Polygon(p.vertices, p.holes) for p in result])
    exact = shapely.union_all([shapely.Polygon(p.vertices, p.holes) for p in shapes]).buffer(distance, quad_segs=1024)
    gap = 2.25 * lm.config.tolerance + 2 * lm.config.grid
    assert shapely.difference(ours, exact.buffer(gap)).is_empty
    assert shapely.difference(exact, ours.buffer(gap)).is_empty
    assert shapely.symmetric_difference(ours, exact).area <= gap * exact.boundary.length


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(shapes, st.sampled_from([0.2, 0.7, -0.4]))
def test_healing_partitioned_and_valid(a, feature_size):
    partitioned = compute(lambda: lm.heal(a, feature_size))
    assert_valid(partitioned)
    assert_same_geometry(partitioned, compute(lambda: lm.heal(a, feature_size), partition=False))


@pytest.mark.parametrize("operation", OPERATIONS)
def test_many_curved_shapes_give_valid_results(operation):
    # Near-tangent circles: snapping engine results to the grid afterwards used to leave self-crossing
    # rings and two-point holes here.
    rng = numpy.random.default_rng(29)
    centres = rng.uniform(0, 60, size=(1200, 2))
    radii = rng.uniform(0.4, 0.9, size=1200)
    polygons = [regular(x, y, r, 64, phase) for (x, y), r, phase in zip(centres, radii, rng.uniform(0, 1, 1200))]
    result = lm.boolean(polygons[:600], polygons[600:], operation)
    assert_valid(result)
    assert_same_geometry(result, compute(lambda: lm.boolean(polygons[:600], polygons[600:], operation),
                                         partition=False))


def overlapping_gons():
    # 1200 overlapping 64-gons close together: one large group.
    rng = numpy.random.default_rng(31)
    centres = rng.uniform(0, 30, size=(1200, 2))
    radii = rng.uniform(0.4, 0.9, size=1200)
    polygons = [regular(x, y, r, 64, phase) for (x, y), r, phase in zip(centres, radii, rng.uniform(0, 1, 1200))]
    return polygons[:600], polygons[600:]


def triangles_ending_at_one_point():
    # Two triangles starting at x = 0 and x = 5 that end at the same rightmost vertex, the second above the
    # first, below rows of 64-gons that put a cut between the bands near x = 3.
    fill = [regular(x, 100 + 2 * row, 0.4, 64) for row in range(6) for x in numpy.arange(-97, 103, 1.0)]
    return ([lm.Polygon([(0, 0), (10, 0), (0, 5)])] + fill[::2],
            [lm.Polygon([(5, 3), (10, 0), (5, 4)])] + fill[1::2])


@pytest.mark.parametrize("operands", [overlapping_gons, triangles_ending_at_one_point])
@pytest.mark.parametrize("operation", ["*", "-", "^"])
def test_dense_sets_swept_in_bands_give_the_one_thread_list(operands, operation):
    # Swept in bands of x on several threads.
    a, b = operands()
    listed = lambda result: [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in result]
    for partition in (True, False):
        banded = compute(lambda: lm.boolean(a, b, operation), partition, threads=4)
        single = compute(lambda: lm.boolean(a, b, operation), partition, threads=1)
        assert listed(banded) == listed(single)
    assert_valid(banded)


@pytest.mark.parametrize("seed", [2, 10])
@pytest.mark.parametrize("operation", ["-", "^"])
def test_dense_bands_give_the_one_thread_list_where_left_out_rings_would_add_area(operation, seed):
    # Small 64-gons among a few large ones: past a band's window, the rings left out of its sweep leave
    # area the result does not have, which can join a polygon of the band to one from further left.
    rng = numpy.random.default_rng(seed)
    large_count, width = int(rng.integers(20, 200)), rng.uniform(20, 60)
    small = [regular(*rng.uniform(0, width, 2), rng.uniform(0.4, 0.9), 64, rng.uniform()) for _ in range(1500)]
    large = [regular(*rng.uniform(0, width, 2), rng.uniform(1.0, 4.0), 64, rng.uniform()) for _ in range(large_count)]
    listed = lambda result: [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in result]
    banded = compute(lambda: lm.boolean(small, large, operation), threads=8)
    single = compute(lambda: lm.boolean(small, large, operation), threads=1)
    assert listed(banded) == listed(single)


def covered_region(curve):
    """Faces of the noded curve with a winding number other than zero, united (shapely)."""
    ring = numpy.asarray(curve.vertices)
    faces = shapely.get_parts(shapely.polygonize(shapely.get_parts(
        shapely.unary_union(shapely.LineString(numpy.vstack([ring, ring[:1]]))))))
    return shapely.union_all([face for face in faces if winding_number(face.point_on_surface(), ring) != 0])


SHAPELY_OPERATIONS = {"+": shapely.union, "*": shapely.intersection, "-": shapely.difference,
                      "^": shapely.symmetric_difference}


@pytest.mark.parametrize("vertices, step", [(50, None), (400, None), (400, 0.05), (600, 0.02)])
def test_self_intersecting_input(vertices, step):
    # Each curve winds round its centre many times (every winding number positive or zero, so the
    # covered region is that of the nonzero rule); with 400 vertices the crossings far outnumber the edges.
    # On a coarse lattice, vertices lie on other edges and edges overlap. Few edges with many crossings
    # are shared out over the threads: the same list as on one thread.
    curve = twisted(0, 0, vertices, seed=vertices, step=step)
    other = twisted(1.5, 0.5, vertices, seed=vertices + 1, step=step)
    frame = lm.Polygon([(-1, -1), (4, -1), (4, 4), (-1, 4)], holes=[[(0, 0), (0, 2), (2, 2), (2, 0)]])
    expected_a = covered_region(curve)
    expected_b = shapely.union(covered_region(other), shapely.Polygon(frame.vertices, frame.holes))
    for operation in OPERATIONS:
        result = compute(lambda: lm.boolean(curve, [other, frame], operation), threads=4)
        assert_valid(result)
        single = compute(lambda: lm.boolean(curve, [other, frame], operation), threads=1)
        assert [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in result] == \
               [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in single]
        assert_same_geometry(result, compute(lambda: lm.boolean(curve, [other, frame], operation), partition=False))
        expected = SHAPELY_OPERATIONS[operation](expected_a, expected_b).area
        assert sum(p.area() for p in result) == pytest.approx(expected, rel=1e-3), operation


def winding_number(point, ring):
    d = ring - numpy.array([point.x, point.y])
    angles = numpy.arctan2(d[:, 1], d[:, 0])
    steps = numpy.diff(numpy.append(angles, angles[0]))
    return round(float(numpy.sum((steps + math.pi) % (2 * math.pi) - math.pi)) / (2 * math.pi))


def test_options_round_trip_and_check():
    previous = options(threads=3, partition=False)
    try:
        assert options() == (3, False)
        with pytest.raises(ValueError, match=r"^'threads' is out of range\.$"):
            options(threads=-1)
    finally:
        options(*previous)
    assert options() == previous
