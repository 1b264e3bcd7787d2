import math
import pathlib
from fractions import Fraction
import sys

import numpy as np
import pytest

import lumora as lm
from _assertions import raises_exactly

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import match_reference as ref  # noqa: E402


def grid():
    return lm.config.grid


def fan(sources, goals, axis=1, source=0.0, goal=100.0):
    """Nets (source, goal) of a fan running along y (axis 1) or x (axis 0) from `source` to `goal`."""
    if axis == 1:
        return [((s, source), (g, goal)) for s, g in zip(sources, goals)]
    return [((source, s), (goal, g)) for s, g in zip(sources, goals)]


def same(result, expected):
    """Equal dicts or tuples, floats within a few ulps."""
    if isinstance(expected, dict):
        assert result.keys() == expected.keys()
        for key in expected:
            same(result[key], expected[key])
    elif isinstance(expected, tuple):
        assert isinstance(result, tuple) and len(result) == len(expected)
        for a, b in zip(result, expected):
            same(a, b)
    elif isinstance(expected, float):
        assert result == pytest.approx(expected, rel=1e-12, abs=1e-12)
    else:
        assert result == expected


def test_documented_examples():
    assert lm._match_resolve_targets([10, 12], None, None) == (12.0, 12.0)
    assert lm._match_resolve_targets([10, 12], 20, [1, 2]) == (19.0, 18.0)
    assert lm._match_corners("trombone", (0, 0), (100, 0), 50, 20, 10, 0, 1, 0) == (
        (0, 0), (40, 0), (40, 10), (60, 10), (60, 0), (100, 0))
    assert lm._match_insert("staircase", "delta", 3, 1, 10, 5, 1) == 12.0
    assert lm._match_insert("trombone", "depth", 1, 1, 10, 5, 1) == 10.0
    assert lm._match_census_plan([10, 10], [4, 4], 10, 5, 1, 0.001) == {
        "handled": True, "notes": "bend_count K=4 T=10", "bend_count": 4, "target": 10.0, "added_bends": (0, 0)}
    assert lm._match_ride_bus(fan([0, 10], [5, 15]), 0, 5, 10, 5) is None
    plan = lm._match_ride_bus(fan([0, 10, 20], [5, 15, 25]), 0, 5, 10, 5)
    assert plan["handled"] and plan["notes"] == ""
    assert plan["target"] == pytest.approx(157.05, abs=1e-12)
    assert plan["rides"] == pytest.approx((31.025, 41.025, 51.025), abs=1e-12)
    assert plan["source_risers"] == (20.0, 13.5, 7.0)
    assert plan["goal_risers"] == (80.0, 86.5, 93.0)
    assert (plan["axis"], plan["source"], plan["goal"]) == (1, 0.0, 100.0)
    assert plan["source_levels"] == (0.0, 10.0, 20.0) and plan["goal_levels"] == (5.0, 15.0, 25.0)


def test_staircase_depths_follow_the_grid():
    lm.config.grid = 0.001
    points = lm._match_corners("staircase", (0, 0), (100, 0), 50, 20, 1.0004, 0, 1, 0)
    assert [y for _, y in points] == [0, 0, 1.0, 1.0, 2.001, 2.001, 0, 0]


CORNER_CASES = [
    # kind, from, to, centre, width, depth, axis, count, gap
    ("trombone", (0, 0), (100, 0), 50, 20, 10, 0, 1, 0),
    ("trombone", (0, 0), (100, 0), 50, 20, 10, 0, 0, 3),
    ("trombone", (0, 0), (100, 0), 50, 20, 10, 0, -2, 3),
    ("trombone", (0, 0), (100, 10), 50, 20, 10, 0, 1, 0),  # slanted leg
    ("trombone", (3, 2), (-97, 17.5), -40.3, 33.3, -4.4, 0, 3, 1.7),  # backwards, slanted, several with gaps
    ("trombone", (5, 100), (5, 0), 50, 20, -6, 1, 2, 4),
    ("trombone", (0, 0), (0, 300), 150, 100, 1 / 3, 1, 7, 2.5),  # running depths on the grid
    ("trombone", (0, 0), (1e-10, 50), 25, 10, 5, 0, 1, 0),  # no extent along the axis
    ("staircase", (0, 0), (100, 0), 50, 20, 1.0004, 0, 9, 9),
    ("staircase", (0, 100), (0, 0), 50, 20, 3, 1, 1, 0),
    ("staircase", (0, 0), (80, -8), 41.2, 17, -2.345, 0, 1, 0),
]


@pytest.mark.parametrize("case", CORNER_CASES)
@pytest.mark.parametrize("grid_size", [0.001, 0.005, 0.1])
def test_corners_equal_the_reference(case, grid_size):
    lm.config.grid = grid_size
    assert lm._match_corners(*case) == ref.corners(*case, grid=grid())


@pytest.mark.parametrize("kind", ["trombone", "staircase"])
@pytest.mark.parametrize("count", [-1, 0, 1, 3])
@pytest.mark.parametrize("geometry", [(10, 5, 1), (12.3, 4, 1.5), (7, 2.5, 2.2)])
@pytest.mark.parametrize("value", [-4.0, 0.0, 3.0, 41.7])
def test_inserts_equal_the_reference(kind, count, geometry, value):
    for quantity in ("depth", "delta"):
        assert lm._match_insert(kind, quantity, value, count, *geometry) == ref.insert(
            kind, quantity, value, count, *geometry)


@pytest.mark.parametrize("lengths, target, offsets", [
    ([10, 12, 11], None, None),
    ([10, 12], None, [5, 0]),
    ([10, 12], 20, [1, 2]),
    ([10, 12], [30, 31], None),
    (np.array([3.5, 1.25, 8.0]), np.array([2.0, 4.0, 9.0]), np.array([0.5, 0.5, -1.0])),
    ([], None, None),
    ([7], [3], [1]),
])
def test_targets_equal_the_reference(lengths, target, offsets):
    assert lm._match_resolve_targets(lengths, target, offsets) == ref.resolve_targets(lengths, target, offsets)


CENSUS_CASES = [
    ([10, 10], [4, 4], 0.001),
    ([10, 12], [4, 4], 0.001),
    ([40, 10], [4, 0], 0.1),
    ([40, 10], [4, 0], 0.01),
    ([10, 10], [2, 0], 0.001),
    ([1, 1], [3, 2], 0.001),
    ([], [], 0.001),
    ([10, 10, 10, 10], [12, 10, 4, 2], 0.001),  # no rung fits
    ([5.5, 7.25, 3.0, 9.75, 6.0], [6, 2, 8, 4, 0], 0.01),  # a ladder of counts
    ([100.0, 100.0004, 99.9995], [8, 8, 8], 0.001),  # all within tolerance on the first rung
    ([3.0, 2.0, 1.0], [-2, 0, 2], 0.001),
]


@pytest.mark.parametrize("lengths, bends, tolerance", CENSUS_CASES)
@pytest.mark.parametrize("geometry", [(10, 5, 1), (12.3, 4, 1.5)])
def test_census_equals_the_reference(lengths, bends, tolerance, geometry):
    same(lm._match_census_plan(lengths, bends, *geometry, tolerance),
         ref.census_plan(lengths, bends, *geometry, tolerance))


@pytest.mark.parametrize("form", [tuple, np.array, lambda values: [np.asarray(v)[()] for v in values]])
@pytest.mark.parametrize("lengths, bends, tolerance", CENSUS_CASES + [
    ([1.0, 2.0, 3.0], [4, 1 << 70, 4], 0.001),  # a count beyond 64 bits
    ([1.0, 2.0, 3.0], [4, 4, -(1 << 40)], 0.001),  # a count beyond 32 bits
])
def test_census_reads_every_sequence_form_alike(form, lengths, bends, tolerance):
    def outcome(*args):
        try:
            return lm._match_census_plan(*args)
        except (ValueError, RuntimeError) as error:
            return type(error), str(error)

    floats = [float(v) for v in lengths]
    assert outcome(form(floats), form(bends), 10, 5, 1, tolerance) == outcome(floats, bends, 10, 5, 1, tolerance)


def _moved(lengths, n):
    lengths.resize(50 * n, refcheck=False)
    lengths.resize(n, refcheck=False)
    lengths.fill(1.0)


@pytest.mark.parametrize("change, same_size", [
    (lambda lengths, n: lengths.fill(1.0), True),
    (_moved, True),  # the data moves
    (lambda lengths, n: lengths.resize(2 * n, refcheck=False), False),
    (lambda lengths, n: lengths.resize(n // 2, refcheck=False), False),
])
def test_census_lengths_changed_while_counts_read(change, same_size):
    n = 1000
    lengths = np.full(n, 7.0)

    class Late:
        """A bend count whose reading changes the lengths array."""

        def __index__(self):
            change(lengths, n)
            return 4

    bends = [Late()] + [4] * (n - 1)
    if same_size:
        assert lm._match_census_plan(lengths, bends, 10, 5, 1, 1.0) == lm._match_census_plan(
            [1.0] * n, [4] * n, 10, 5, 1, 1.0)
    else:
        with raises_exactly(ValueError, "'lengths' and 'bend_counts' must have the same size."):
            lm._match_census_plan(lengths, bends, 10, 5, 1, 1.0)


@pytest.mark.parametrize("bends", [
    [300, 292, 240, 4, 0] * 40,  # added 0, 8, 60 (made once per call), 296 and 300 (made per net)
    [300] + [240] * 300,
    [300, 0],
])
def test_census_added_bends_hold_their_references(bends):
    lengths = [1e5 if b == 300 else 10.0 for b in bends]
    added = [300 - b for b in bends]
    values = sorted(set(added))

    def references():
        return [sys.getrefcount(v) for v in values]

    references()
    before = references()
    results = [lm._match_census_plan(lengths, bends, 10, 5, 1, 1.0) for _ in range(5)]
    right = [result["added_bends"] == tuple(added) for result in results]
    held = references()
    del results
    after = references()
    assert right == [True] * 5
    assert after == before
    # Small ints are shared objects: each use holds a reference (they are immortal, uncounted, from 3.12).
    shared = 0 if sys.version_info >= (3, 12) else 5
    assert [h - a for h, a in zip(held, after)] == [shared * added.count(v) if v <= 256 else 0 for v in values]


RIDE_CASES = [
    (fan([0, 10, 20], [5, 15, 25]), 0, 5),
    (fan([0, 10, 20], [5, 15, 25]), 300, 0),  # requested target kept; gap 0 means 5
    (fan([20, 10, 0], [25, 15, 5]), 0, 2),  # nets out of order
    (fan([0, 10, 20], [-5, 5, 15]), 0, 5),  # a down fan
    (fan([0, 10, 20], [-5, 5, 15], axis=0, source=-30, goal=90), 0, 5),  # along x
    (fan([0.0013, 10.0071, 20.0049], [5.1, 15.35, 25.61]), 11.1, 3),  # off-grid: the target is tuned
    (fan([0, 6, 10], [1, 5, 11]), 0, 5),  # up and down nets share a band
    (fan([0, 30, 40], [-20, 50, 60]), 0, 5),  # up nets above down nets
    (fan([0, 10, 20], [5, 15, 25], goal=30), 0, 5),  # the x budget is exhausted
    (fan([0, 10, 20], [25, 15, 5]), 0, 5),  # crossing: no fan
    (fan([0, 10, 20], [5, 15, 25], source=100, goal=0), 0, 5),  # reversed: no fan
    ([((0, 0), (50, 100)), ((10, 0.5), (60, 100)), ((20, 0), (70, 100))], 0, 5),  # spread sources: no fan
]


@pytest.mark.parametrize("nets, target, gap", RIDE_CASES)
@pytest.mark.parametrize("geometry", [(10, 5, 1.0), (15.7, 5, 1.4), (10, 5, -1.0)])
@pytest.mark.parametrize("grid_size", [0.001, 0.1])
def test_ride_bus_equals_the_reference(nets, target, gap, geometry, grid_size):
    lm.config.grid = grid_size
    same(lm._match_ride_bus(nets, target, gap, *geometry), ref.ride_bus(nets, target, gap, *geometry, grid=grid()))


HALF_UNIT = 0.000005  # half a database unit (μm)


def exact_units(value):
    """value in database units: the exact value of the float rounded, halves away from zero."""
    scaled = Fraction(value) * ref.UNIT
    whole = math.floor(scaled)
    return whole + 1 if scaled - whole > Fraction(1, 2) or (scaled - whole == Fraction(1, 2) and scaled > 0) else whole


@pytest.mark.parametrize("offset", [HALF_UNIT, -HALF_UNIT, 3 * HALF_UNIT, 0.0000049999, -0.0000050001, -0.0,
                                    4.6e10, -4.6e10 + HALF_UNIT])
@pytest.mark.parametrize("where", ["level", "along", "both", "every"])
def test_ride_bus_rounds_points_exactly(offset, where):
    """Each coordinate is rounded from its exact value, also when only one coordinate of a point lies near a
    half-way point or beyond 2^52 units (4.6e10 μm); the plan then equals the reference's on the rounded
    points. (The reference rounds the floating product: 10.000005 * 1e5 is 1000000.5 there, while the exact
    value lies below the half-way point.)"""
    lm.config.grid = 0.001
    nets = [list(map(list, net)) for net in fan([0, 10, 20, 30], [5, 15, 25, 35])]
    if where in ("level", "both"):
        nets[1][0][0] += offset
    if where in ("along", "both"):
        nets[1][0][1] += offset
    if where == "every":
        nets = [[[x + offset, y], [u + offset, v]] for (x, y), (u, v) in nets]
    nets = [(tuple(a), tuple(b)) for a, b in nets]
    rounded = [tuple(tuple(exact_units(c) / ref.UNIT for c in point) for point in net) for net in nets]
    plan = lm._match_ride_bus(nets, 0, 5, 10, 5)
    expected = ref.ride_bus(rounded, 0, 5, 10, 5, grid=grid())
    if where != "every" and abs(offset) > 1:  # one source far off the others' line or order: no fan
        assert plan is None and expected is None
        return
    assert plan is not None and expected is not None
    same(plan, expected)
    assert plan["source_levels"] == tuple(net[0][0] for net in rounded)
    assert plan["goal_levels"] == tuple(net[1][0] for net in rounded)


def test_ride_bus_notes():
    plan = lm._match_ride_bus(fan([0, 6, 10], [1, 5, 11]), 0, 5, 10, 5)
    assert not plan["handled"] and plan["notes"] == "ride_bus: up/down groups share a transverse band"
    assert plan["rides"] == () and plan["target"] == 0.0
    plan = lm._match_ride_bus(fan([0, 10, 20], [5, 15, 25], goal=30), 0, 5, 10, 5)
    assert plan["notes"] == "ride_bus: x budget exhausted (riser blocks overlap)"
    assert plan["target"] > 0 and plan["rides"] == plan["source_risers"] == plan["goal_risers"] == ()
    # Points as complex numbers and lists.
    assert lm._match_ride_bus([(complex(0, 0), [5, 100]), (complex(10, 0), (15, 100)), ((20, 0), 25 + 100j)],
                              0, 5, 10, 5)["handled"]


def many_nets(count, seed, kind):
    """A fan of count nets along y with jittered levels: all up, all down, or up nets above down nets, in
    a shuffled order or in the order of their sources."""
    rng = np.random.default_rng(seed)
    sources = np.cumsum(rng.uniform(3, 9, size=count))
    shift = {"up": 40.0, "down": -40.0, "split": 0.0}[kind]
    goals = sources + shift + rng.uniform(-1, 1, size=count)
    if kind == "split":
        goals = np.where(np.arange(count) < count // 2, sources - 2, sources + 2)
    nets = fan(sources.round(4).tolist(), goals.round(3).tolist(), goal=2000.0)
    return [nets[i] for i in rng.permutation(count)] if seed % 2 else nets


@pytest.mark.parametrize("kind", ["up", "down", "split"])
@pytest.mark.parametrize("seed", [1, 2, 3, 4])
@pytest.mark.parametrize("grid_size", [0.001, 0.005])
def test_ride_bus_of_many_nets_equals_the_reference(kind, seed, grid_size):
    lm.config.grid = grid_size
    nets = many_nets(60 + seed, seed, kind)
    plan = lm._match_ride_bus(nets, 0, 4, 10, 5)
    assert plan["handled"]
    same(plan, ref.ride_bus(nets, 0, 4, 10, 5, grid=grid()))


def test_ride_bus_nets_changed_while_read():
    nets = fan([0, 10, 20], [5, 15, 25])
    expected = lm._match_ride_bus(nets, 0, 5, 10, 5)

    class Emptying:
        """A point whose reading empties the list of nets."""

        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index > 1:
                raise IndexError(index)
            nets.clear()
            return (0.0, 0.0)[index]

    nets[0] = (Emptying(), nets[0][1])
    assert lm._match_ride_bus(nets, 0, 5, 10, 5) == expected


@pytest.mark.parametrize("function, args, error, message", [
    (lm._match_resolve_targets, ([10, 12, 11], [1, 2], None), ValueError,
     "Matching targets must be a single value or one value per net."),
    (lm._match_resolve_targets, ([10, 12], [1, 2, 3], None), ValueError,
     "Matching targets must be a single value or one value per net."),
    (lm._match_resolve_targets, ([10, 12], None, [1, 2, 3]), ValueError,
     "Matching offsets must have one value per net."),
    (lm._match_resolve_targets, (None, None, None), TypeError, "'lengths' cannot be 'None'."),
    (lm._match_resolve_targets, (3, None, None), TypeError, "'lengths' must be a sequence of numbers."),
    (lm._match_resolve_targets, ([1, np.ones(2)], None, None), RuntimeError, "Cannot convert array 'lengths[1]' to number."),
    (lm._match_resolve_targets, ([1, 2j], None, None), RuntimeError, "Expected real values. 'lengths[1]' is complex."),
    (lm._match_resolve_targets, ([1], ["a"], None), RuntimeError, "Error parsing item 'target[0]'."),
    (lm._match_corners, ("trombone", (0, 0), (1, 0), 0, 1, 1, 2, 1, 0), ValueError, "Argument 'axis' must be 0 or 1."),
    (lm._match_corners, ("zigzag", (0, 0), (1, 0), 0, 1, 1, 2, 1, 0), ValueError, "Argument 'axis' must be 0 or 1."),
    (lm._match_corners, ("zigzag", (0, 0), (1, 0), 0, 1, 1, 0, 1, 0), ValueError,
     "Argument 'kind' must be 'trombone' or 'staircase'."),
    (lm._match_corners, ("trombone", (0, 0, 0), (1, 0), 0, 1, 1, 0, 1, 0), TypeError,
     "'from' must be a sequence of 2 numbers."),
    (lm._match_corners, ("trombone", (0, 0), None, 0, 1, 1, 0, 1, 0), TypeError, "'to' cannot be 'None'."),
    (lm._match_corners, ("trombone", (0, "a"), (1, 0), 0, 1, 1, 0, 1, 0), RuntimeError,
     "Error parsing item 'from[1]'."),
    (lm._match_corners, ("trombone", (0, math.nan), (1, 0), 0, 1, 1, 0, 1, 0), ValueError, "'from' must be finite."),
    (lm._match_corners, ("trombone", (0, 0), (math.inf, 0), 0, 1, 1, 0, 1, 0), ValueError, "'to' must be finite."),
    (lm._match_corners, ("trombone", (0, 0), (1, 0), math.nan, 1, 1, 0, 1, 0), ValueError,
     "Argument 'centre' must be finite."),
    (lm._match_corners, ("staircase", (0, 0), (1, 0), 0, 1, math.inf, 0, 1, 0), ValueError,
     "Argument 'depth' must be finite."),
    (lm._match_corners, ("trombone", (0, 0), (1, 0), 0, 1e300, 1, 0, 1, 0), ValueError,
     "Argument 'width' is out of range."),
    (lm._match_corners, ("trombone", (0, 0), (1, 0), 0, 1, 1, 0, 1 << 20, 0), ValueError,
     "Argument 'count' must be at most 65536."),
    (lm._match_insert, ("zigzag", "size", 1, 1, 10, 5, 1), ValueError,
     "Argument 'kind' must be 'trombone' or 'staircase'."),
    (lm._match_insert, ("trombone", "size", 1, 1, 10, 5, 1), ValueError,
     "Argument 'quantity' must be 'depth' or 'delta'."),
    (lm._match_census_plan, ([1, 2], [4], 10, 5, 1, 0.001), ValueError,
     "'lengths' and 'bend_counts' must have the same size."),
    (lm._match_census_plan, ([1], None, 10, 5, 1, 0.001), TypeError, "'bend_counts' cannot be 'None'."),
    (lm._match_census_plan, ([1], [2.5], 10, 5, 1, 0.001), RuntimeError, "Error parsing item 'bend_counts[0]'."),
    (lm._match_census_plan, ([1], [np.array([4])], 10, 5, 1, 0.001), RuntimeError,
     "Cannot convert array 'bend_counts[0]' to number."),
    (lm._match_census_plan, ([1], [1 << 40], 10, 5, 1, 0.001), ValueError, "'bend_counts[0]' is out of range."),
    (lm._match_ride_bus, (3, 0, 5, 10, 5), TypeError, "'nets' must be a sequence."),
    (lm._match_ride_bus, ([((0, 0), (1, 1)), ((0, math.nan), (1, 1))], 0, 5, 10, 5), ValueError,
     "'source' must be finite."),
    (lm._match_ride_bus, ([((0, 0), (1, 1)), 5], 0, 5, 10, 5), TypeError, "'nets[1]' must be a tuple (source, goal)."),
    (lm._match_ride_bus, ([((0, 0), (1, 1), (2, 2))], 0, 5, 10, 5), TypeError,
     "function takes exactly 2 arguments (3 given)"),
])
def test_argument_errors(function, args, error, message):
    with raises_exactly(error, message):
        function(*args)


def test_non_finite_lengths_do_not_crash():
    assert math.isnan(lm._match_insert("trombone", "depth", math.nan, 1, 10, 5, 1))
    assert math.isinf(lm._match_insert("staircase", "delta", math.inf, 1, 10, 5, 1))
    assert lm._match_insert("trombone", "depth", 100, 1, 10, 5, 0) == math.inf
    targets = lm._match_resolve_targets([math.nan, 1.0], None, None)
    assert len(targets) == 2
    census = lm._match_census_plan([math.nan, math.inf], [4, 4], 10, 5, 1, 0.001)
    assert isinstance(census["handled"], bool)
    plan = lm._match_ride_bus(fan([0, 10, 20], [5, 15, 25]), math.nan, math.inf, math.nan, 5, math.nan)
    assert isinstance(plan["handled"], bool)


def test_functions_are_positional_and_documented():
    for function in (lm._match_resolve_targets, lm._match_corners, lm._match_insert, lm._match_census_plan,
                     lm._match_ride_bus):
        assert function.__doc__ == "Internal use."
        assert function.__text_signature__ == "(*args)"
    with pytest.raises(TypeError):
        lm._match_insert(kind="trombone")
