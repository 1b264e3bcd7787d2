import warnings

import numpy as np
import pytest

import lumora
from _assertions import raises_exactly
from _geometric_matching import RADIUS, Group, ell, straight, through


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def assert_clear(group, min_gap=0.0):
    """No route overlaps another (nor comes closer than min_gap when given)."""
    for clearance in [0.0] + ([min_gap / 2] if min_gap > 0 else []):
        obstacles, routes = lumora._route_collisions(group.routes, [], None, clearance)
        assert routes == [], f"routes collide at clearance {clearance}"


# ---- the main path ----

def test_routes_at_their_targets_are_left_alone():
    group = Group([straight((0, 0), (10, 0)), straight((0, 20), (10, 20))])
    before = group.snapshot()
    result = group.match([10.0, 10.0])
    assert result == {"handled": True, "notes": "ok", "targets": [10.0, 10.0], "added_bends": [0, 0],
                      "bend_census": [{}, {}], "changed": [False, False]}
    assert group.calls["stub"] == group.calls["apply"] == group.calls["revert"] == 0
    assert group.snapshot() == before
    assert Group([]).match([]) == {"handled": True, "notes": "ok", "targets": [], "added_bends": [],
                                   "bend_census": [], "changed": []}


@pytest.mark.parametrize("needed", [[10.0, 12.0], [40.0, 90.0, 150.0], [200.0, 30.0]])
def test_parallel_straights_are_lengthened(needed):
    routes = [straight((0, 60 * i), (400, 60 * i)) for i in range(len(needed))]
    group = Group(routes)
    targets = [length + extra for length, extra in zip(group.lengths(), needed)]
    result = group.match(targets, min_gap=1.0)
    assert result["handled"], result["notes"]
    assert result["changed"] == [True] * len(needed)
    assert group.lengths() == pytest.approx(targets, abs=1e-3)
    assert result["targets"] == pytest.approx(targets)
    # Every detour adds bends: a trombone four, a bump (S-bends up and down) none.
    for added, census in zip(result["added_bends"], result["bend_census"]):
        assert added in (0, 4) and census
    assert_clear(group, min_gap=1.0)


def test_neighbouring_routes_get_nested_detours():
    # Close parallel straights form one cluster: one window, detours nested without touching.
    routes = [straight((0, 12 * i), (500, 12 * i)) for i in range(4)]
    group = Group(routes)
    targets = [length + extra for length, extra in zip(group.lengths(), [60, 80, 100, 120])]
    result = group.match(targets, spacing=2.0)
    assert result["handled"], result["notes"]
    assert "cluster[4]" in result["notes"]
    assert group.lengths() == pytest.approx(targets, abs=1e-3)
    assert_clear(group)


def test_l_shaped_routes_are_lengthened():
    routes = [ell((0, 30 * i), (305 - 30 * i, 400)) for i in range(3)]
    group = Group(routes)
    targets = [length + 50 for length in group.lengths()]
    result = group.match(targets)
    assert result["handled"], result["notes"]
    assert group.lengths() == pytest.approx(targets, abs=1e-3)
    assert_clear(group)


def test_a_route_longer_than_its_target_reverts_the_group():
    group = Group([straight((0, 0), (300, 0)), straight((0, 100), (300, 100))])
    before = group.snapshot()
    result = group.match([250.0, 340.0])
    assert not result["handled"]
    assert result["notes"].startswith("r0: target below current length")
    assert result["notes"].endswith("REVERTED (group incomplete)")
    assert result["changed"] == [False, False] and result["added_bends"] == [0, 0]
    assert group.snapshot() == before


def test_a_u_turn_is_shifted_when_no_straight_can_hold_a_detour():
    # The legs are too short for a detour cell at this spacing; the parametric route is rebuilt instead.
    route = through((0, 0), 0, (0, 40), 0, [(60, 20)])
    group = Group([route])
    length = group.lengths()[0]
    result = group.match([length + 30], parametric=[1], spacing=60.0)
    assert result["handled"], result["notes"]
    assert result["notes"] == "r0: u-shift"
    assert result["added_bends"] == [0] and result["changed"] == [True]
    assert group.lengths()[0] == pytest.approx(length + 30, abs=1e-3)
    # Without the parametric flag the route stays as it is.
    group.revert(0)
    result = group.match([length + 30], spacing=60.0)
    assert not result["handled"] and result["notes"] == "r0: unmatched; REVERTED (group incomplete)"
    assert group.lengths()[0] == pytest.approx(length)


def test_an_obstacle_over_every_window_leaves_the_group_unmatched():
    group = Group([straight((0, 0), (200, 0))])
    before = group.snapshot()
    wall = [lumora.Rectangle((-10, -300), (210, -5)), lumora.Rectangle((-10, 5), (210, 300))]
    result = group.match([group.lengths()[0] + 40], obstacles=wall)
    assert not result["handled"]
    assert result["notes"].endswith("REVERTED (group incomplete)")
    assert group.snapshot() == before


def test_devices_of_the_container_are_obstacles_where_they_are_placed():
    # The device's own frame puts it away from the route; placed and rotated it covers both sides.
    device = lumora.Component("device")
    device.add((2, 0), lumora.Rectangle((0, 5), (300, 400)))
    route = straight((0, 0), (200, 0))
    host = lumora.Component("host")
    host.add_reference(lumora.Reference(route))
    for origin, rotation in [((-50, 0), 0), ((250, 0), 180)]:
        host.add_reference(lumora.Reference(device, origin, rotation))
    group = Group([route])
    result = group.match([group.lengths()[0] + 40], container=host)
    assert not result["handled"]
    # Placed away from the route, the same device does not block it.
    host = lumora.Component("host")
    host.add_reference(lumora.Reference(route))
    host.add_reference(lumora.Reference(device, (0, 1000)))
    result = group.match([group.lengths()[0] + 40], container=host)
    assert result["handled"], result["notes"]


def test_equal_added_raises_every_target():
    group = Group([straight((0, 0), (400, 0)), straight((0, 100), (400, 100))])
    lengths = group.lengths()
    result = group.match([lengths[0] + 20, lengths[1] + 30], bends=1)
    raised = [lengths[0] + 20 + 2.35 * RADIUS + 3, lengths[1] + 30 + 2.35 * RADIUS + 3]
    assert result["targets"] == pytest.approx(raised)
    assert result["handled"], result["notes"]
    assert group.lengths() == pytest.approx(raised, abs=1e-3)


@pytest.mark.parametrize("ends, notes", [
    # Three ends on two parallel lines: an ordered fan, matched by a bus ride.
    ([600, 600, 600], "ride_bus T=923.47 up=3 down=0"),
    # Two routes are no fan: census inserts (a trombone each) to the census's own target.
    ([600, 560], "bend_count K=4 T=621.42; r0: +4 bends (trombone); r1: +4 bends (trombone)"),
])
def test_equal_bends_give_every_route_the_same_census(ends, notes):
    group = Group([straight((0, 80 * i), (end, 80 * i)) for i, end in enumerate(ends)])
    lengths = group.lengths()
    result = group.match([lengths[0] + 30] + lengths[1:], bends=2, spacing=5.0)
    assert result["handled"]
    assert result["notes"] == notes
    assert result["bend_census"] == [{"bend90_r5": 4}] * len(ends)
    assert result["added_bends"] == [4] * len(ends) and result["changed"] == [True] * len(ends)
    assert group.lengths() == pytest.approx(result["targets"], abs=1e-3)
    assert len(set(result["targets"])) == 1
    assert_clear(group)


def test_bends_other_than_one_or_two_are_the_free_policy():
    group = Group([straight((0, 0), (10, 0))])
    assert group.match([10.0], bends=7)["notes"] == "ok"
    assert group.match([10.0], bends=-1)["notes"] == "ok"
    assert group.match([10.0], bends=2)["notes"] == "bend_count K=0 T=10.00"


# ---- callables ----

def test_a_raising_measure_propagates_after_the_undo():
    group = Group([straight((0, 0), (300, 0)), straight((0, 100), (300, 100))])
    before = group.snapshot()
    targets = [length + 50 for length in group.lengths()]
    measured = group.measure

    def measure(component):
        if group.calls["apply"] >= 2:
            raise ZeroDivisionError("measure failed")
        return measured(component)

    group.measure = measure
    with raises_exactly(ZeroDivisionError, "measure failed"):
        group.match(targets)
    assert group.snapshot() == before
    # The engine stops at the first exception: no callable runs after it but the reverter.
    calls = dict(group.calls)
    assert calls["apply"] == 2


@pytest.mark.parametrize("which", ["stub", "apply"])
def test_raising_callables_propagate(which):
    group = Group([straight((0, 0), (300, 0))])
    before = group.snapshot()

    def fail(*args):
        raise KeyError(which)

    setattr(group, which, fail)
    with pytest.raises(KeyError):
        group.match([group.lengths()[0] + 50])
    assert group.snapshot() == before


# ---- arguments ----

def test_straight_index_forms():
    group = Group([straight((0, 0), (10, 0))])
    for index in [1.5, (1.5, 1.6), np.float64(2.0)]:
        assert group.match([10.0], straight_index=index, insert_index=index)["handled"]
    for name in ["straight_index", "insert_index"]:
        with raises_exactly(TypeError, "A straight index must be a number or a pair of numbers (x, y)."):
            group.match([10.0], **{name: [1.5, 1.6]})
        with raises_exactly(TypeError, "A straight index must be a number or a pair of numbers (x, y)."):
            group.match([10.0], **{name: (1.5, "a")})


def test_the_straight_index_across_the_cell_divides_the_deficit():
    # With index 2 across a horizontal cell, a deficit of 0.0015 in objective units is 0.00075 of length:
    # within the tolerance, so the route counts as matched and nothing is changed.
    group = Group([straight((0, 0), (100, 0))])
    result = group.match([100.0015], straight_index=(1.0, 2.0))
    assert result["handled"] and result["changed"] == [False]
    assert group.calls["stub"] == 0


def _arguments(**changes):
    group = Group([straight((0, 0), (10, 0))])
    args = group.arguments([10.0])
    names = ["routes", "targets", "radius", "parametric", "container", "obstacles", "measure", "stub", "apply",
             "revert", "tolerance", "straight_index", "spacing", "bends", "insert_index", "min_gap"]
    for name, value in changes.items():
        args[names.index(name)] = value
    return args


@pytest.mark.parametrize("args, error, message", [
    (_arguments()[:15], RuntimeError, "Expected 16 arguments."),
    (_arguments() + [0], RuntimeError, "Expected 16 arguments."),
    (_arguments(routes=5), TypeError, "'routes' must be a sequence of components."),
    (_arguments(routes=[5]), TypeError, "Each route must be a Component instance."),
    (_arguments(targets=None), TypeError, "'targets' cannot be 'None'."),
    (_arguments(radius=None), TypeError, "'radius' cannot be 'None'."),
    (_arguments(parametric=None), TypeError, "'parametric' cannot be 'None'."),
    (_arguments(targets=[]), ValueError, "'targets' must have one value per route."),
    (_arguments(targets=[10.0, 12.0]), ValueError, "'targets' must have one value per route."),
    (_arguments(targets=[], bends=2), ValueError, "'targets' cannot be empty."),
    (_arguments(targets=[float("nan")]), ValueError, "'targets' must be finite."),
    (_arguments(tolerance="a"), TypeError, "must be real number, not str"),
    (_arguments(bends=1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    (_arguments(obstacles=[5]), TypeError,
     "Obstacles must be 2D structures, components, references, or sequences of those."),
    (_arguments(obstacles=lumora.Rectangle((0, 0), (1, 1))), TypeError, "'obstacles' must be a sequence."),
])
def test_argument_errors(args, error, message):
    with raises_exactly(error, message):
        lumora._match_geometry(*args)


def test_nested_obstacle_lists_count_for_collisions_only():
    # Blocks on both sides of the middle of the route: nested, they are no obstacle boxes, so the detour is
    # placed in the middle and collides; as direct items they keep the detour away from the middle.
    group = Group([straight((0, 0), (300, 0))])
    before = group.snapshot()
    blocks = [lumora.Rectangle((100, 1), (200, 200)), lumora.Rectangle((100, -200), (200, -1))]
    target = group.lengths()[0] + 40
    result = group.match([target], obstacles=[blocks])
    assert not result["handled"]
    assert "r0: REVERTED (collision)" in result["notes"]
    assert group.snapshot() == before
    result = group.match([target], obstacles=blocks)
    assert result["handled"], result["notes"]
    assert group.lengths()[0] == pytest.approx(target, abs=1e-3)
    obstacles, routes = lumora._route_collisions(group.routes, blocks, None, 0)
    assert obstacles == []
