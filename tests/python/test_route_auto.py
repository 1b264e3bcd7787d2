import copy
import math
import pathlib
import time
import warnings

import pytest
import shapely

import lumora
from _assertions import raises_exactly
from _limits import run_limited
from _routes import LAYER, WIDTH, strip

RADIUS = 5.0
OFFSET = 0.5

ROUTE_KEYS = ["total_nets", "successful_nets", "failed_nets", "total_crossings", "total_cost", "worst_net_cost",
              "route_all_time_us", "prepare_time_us", "initial_route_time_us", "reroute_time_us", "cleanup_time_us",
              "routes"]
NET_KEYS = ["net_key", "success", "failure_message", "iterations", "num_crossings", "num_bends_90", "num_bends_45",
            "total_cost", "route_time_us", "setup_time_us", "search_time_us", "reconstruct_time_us", "graph_nodes",
            "queue_pushes", "max_queue_size", "stale_queue_pops", "dominated_candidates", "crossing_limit_candidates",
            "candidates_generated", "candidates_accepted", "candidate_straight", "candidate_long_straight",
            "candidate_bend90", "candidate_bend45", "candidate_crossing", "candidate_s_bend", "accepted_straight",
            "accepted_long_straight", "accepted_bend90", "accepted_bend45", "accepted_crossing", "accepted_s_bend",
            "blocking_nets", "violating_nets", "failure_rule"]

FAILURE_RULES = {"", "port_congestion", "iteration_limit", "access_regions", "first_come", "crossing_limit", "obstacles",
                 "other"}


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology", RuntimeWarning)
        yield


def section(name, end, end_direction, path):
    c = lumora.Component(name)
    c.add(LAYER, path)
    c.add_port(lumora.Port((0, 0), 0, strip()))
    c.add_port(lumora.Port(end, end_direction, strip()))
    return c


def straight(endpoint, port_spec=None, **kwargs):
    x, y = endpoint
    c = section("straight", (x, y), 0, lumora.Path((0, 0), WIDTH).segment((x, y)))
    c.ports["P0"].input_direction = math.degrees(math.atan2(y, x))
    c.ports["P1"].input_direction = math.degrees(math.atan2(y, x)) + 180
    return c


def s_bend(length, offset, port_spec=None, **kwargs):
    return section("s_bend", (length, offset), 180, lumora.Path((0, 0), WIDTH).s_bend((length, offset)))


def bend90():
    return section("bend", (RADIUS, RADIUS), 270, lumora.Path((0, 0), WIDTH).turn(90, RADIUS))


def device(name, port_direction):
    """A block with one port at the origin; the block lies behind the port."""
    c = lumora.Component(name)
    x0 = -10 if port_direction == 180 else 0
    c.add(LAYER, lumora.Rectangle((x0, -2), (x0 + 10, 2)))
    c.add_port(lumora.Port((0, 0), port_direction, strip()))
    return c


def layout(length=100.0, dy=0.0):
    top = lumora.Component("top")
    a = lumora.Reference(device("left", 180), (0, 0))
    b = lumora.Reference(device("right", 0), (length, dy))
    top.add_reference(a)
    top.add_reference(b)
    return top, [((a, "P0", 0), (b, "P0", 0))]


def arguments(component, nets, **changes):
    values = dict(component=component, nets=nets, bend=bend90(), bend45=None, crossing=None, straight_fn=straight,
                  straight_kwargs={}, s_bend_fn=s_bend, s_bend_kwargs={}, route_spec=strip(), obstacles=[],
                  max_crossings=-1, net_reorder=False, radius=RADIUS, grid_size=1.0, max_iterations=200000,
                  straight_cost=1.0, bend90_cost=10.0, bend45_cost=10.0, crossing_cost=5.0, proximity_cost=0.0,
                  proximity_distance=0, crossing_clearance_cost=0.0, collision_layers=[LAYER],
                  collision_offset=OFFSET, inner_model=None, search_margin=-1.0, max_reroute_rounds=0,
                  reroute_history_cost=0.0, allow_s_bends=True, refine_routes=False, show_progress=False,
                  matching=None)
    values.update(changes)
    return list(values.values())


def route_auto(component=None, nets=None, **changes):
    if component is None:
        component, nets = layout()
    return lumora._route_auto(*arguments(component, nets, **changes))


def check_statistics(stats):
    assert list(stats) == ROUTE_KEYS + (["matching"] if "matching" in stats else [])
    routes = stats["routes"]
    assert stats["successful_nets"] + stats["failed_nets"] == stats["total_nets"] == len(routes)
    assert [r["net_key"] for r in routes] == list(range(len(routes)))
    for r in routes:
        assert list(r) == NET_KEYS
        assert r["candidates_generated"] == sum(r[k] for k in NET_KEYS if k.startswith("candidate_"))
        assert r["candidates_accepted"] == sum(r[k] for k in NET_KEYS if k.startswith("accepted_"))
        assert r["candidate_long_straight"] == r["accepted_long_straight"] == 0
        assert (r["failure_message"] == "") == r["success"]
        assert (r["failure_rule"] == "") == r["success"]
        assert r["failure_rule"] in FAILURE_RULES


def measure_length(component):
    return lumora._route_length(component, LAYER, None)


def route_outline(component):
    """The union of the route components' polygons on LAYER, as placed in `component`."""
    shapes = []
    for reference in component.references:
        if reference.component.name.startswith("route_auto_"):
            for structure in reference.get_structures(LAYER):
                shapes.append(shapely.Polygon(structure.to_polygon().vertices))
    return shapely.union_all(shapes)


def test_one_straight_net():
    top, nets = layout(100.0)
    stats = route_auto(top, nets)
    check_statistics(stats)
    r = stats["routes"][0]
    assert r["success"] and r["num_bends_90"] == 0 and r["total_cost"] == pytest.approx(100)
    routes = [ref.component for ref in top.references if ref.component.name.startswith("route_auto_")]
    assert [c.name for c in routes] == ["route_auto_0"]
    assert len(routes[0].ports) == 2
    assert lumora._route_length(routes[0], LAYER, None) == pytest.approx(100)
    # The container gains the turned-around net ports.
    assert len(top.ports) == 2


def test_a_wall_is_routed_around_at_the_clearance():
    top, nets = layout(100.0)
    wall = lumora.Rectangle((45, -30), (55, 30))
    stats = route_auto(top, nets, obstacles=[wall])
    check_statistics(stats)
    r = stats["routes"][0]
    assert r["success"], r["failure_message"]
    assert r["num_bends_90"] >= 4 and r["num_bends_90"] % 2 == 0
    outline = route_outline(top)
    wall_shape = shapely.box(45, -30, 55, 30)
    assert outline.disjoint(wall_shape)
    assert outline.distance(wall_shape) >= OFFSET - 1e-6
    # One connected piece from port to port.
    assert outline.geom_type == "Polygon"
    for port in top.ports.values():
        assert outline.distance(shapely.Point(port.center)) < 1e-6


def test_an_enclosed_target_fails_with_a_diagnosis():
    top, nets = layout(100.0)
    walls = [lumora.Rectangle((85, -20), (125, -18)), lumora.Rectangle((85, 18), (125, 20)),
             lumora.Rectangle((85, -20), (87, 20)), lumora.Rectangle((123, -20), (125, 20))]
    stats = route_auto(top, nets, obstacles=walls)
    check_statistics(stats)
    r = stats["routes"][0]
    assert not r["success"]
    assert r["failure_message"].startswith("No path found after ")
    assert r["failure_message"].endswith(" iterations.")
    assert r["iterations"] > 0 and r["graph_nodes"] > 0 and top.references[-1].component.name == "right"
    assert r["failure_rule"] == "obstacles"

    stats = route_auto(*layout(100.0), max_iterations=0)
    r = stats["routes"][0]
    assert r["failure_message"] == "No path found after 0 iterations."
    assert r["queue_pushes"] == 1 and r["iterations"] == 0
    assert r["failure_rule"] == "iteration_limit"


def test_a_port_inside_an_obstacle_is_named():
    top, nets = layout(100.0)
    stats = route_auto(top, nets, obstacles=[lumora.Rectangle((95, -5), (115, 5))])
    message = stats["routes"][0]["failure_message"]
    assert message.startswith("No path found after ")
    assert " The target port near (100, 0) appears to be inside or too close to an obstacle." in message
    assert message.endswith("or set 'include_port_references_as_obstacles' to false.")


def test_caller_dictionaries_stay_unchanged_and_factories_must_make_components():
    straight_kwargs, s_bend_kwargs = {"a": 1}, {"b": 2}
    top, nets = layout(100.0, dy=2.0)
    route_auto(top, nets, straight_kwargs=straight_kwargs, s_bend_kwargs=s_bend_kwargs,
               straight_fn=lambda a, **kw: straight(**kw), s_bend_fn=lambda b, **kw: s_bend(**kw))
    assert straight_kwargs == {"a": 1} and s_bend_kwargs == {"b": 2}
    with raises_exactly(TypeError, "Route section factory must return a Component instance."):
        route_auto(*layout(100.0), straight_fn=lambda **kw: None)

    def failing(**kwargs):
        raise KeyError("made to fail")

    with pytest.raises(KeyError, match="made to fail"):
        route_auto(*layout(100.0, dy=2.0), s_bend_fn=failing)


def test_no_progress_output_within_the_first_second(capfd):
    route_auto(show_progress=True)
    assert capfd.readouterr().out == ""


def _net(reference, port="P0", index=0):
    return (reference, port, index)


def argument_cases():
    top, nets = layout()
    ref = nets[0][0][0]
    good = nets[0]
    # Assignments skip the constructor's checks.
    repeated = lumora.PathLengthMatching([])
    repeated.nets = (0, 0)
    return top, ref, good, [
        (dict(component=None), TypeError, "Argument 'component' must be a Component instance."),
        (dict(nets=5), TypeError, "'nets' must be a sequence."),
        (dict(nets=[[good[0], good[1]]]), TypeError, "'nets[0]' must be a tuple with 2 reference ports."),
        (dict(nets=[(good[0],)]), TypeError, "'nets[0]' must be a tuple with 2 reference ports."),
        (dict(nets=[good, good, (good[0], (ref, "P0", -1))]), ValueError, "'nets[2][1][2]' may not be negative."),
        (dict(nets=[((ref, "P0"), good[1])]), TypeError,
         "'nets[0][0]' must be a tuple with a Reference, port name, and repetition index."),
        (dict(nets=[((top, "P0", 0), good[1])]), TypeError, "'nets[0][0][0]' must be a Reference instance."),
        (dict(nets=[(good[0], (ref, 0, 0))]), TypeError, "'nets[0][1][1]' must be a port name string."),
        (dict(bend=None), TypeError, "Argument 'bend' must be a Component instance."),
        (dict(bend45=1), TypeError, "Argument 'bend45' must be None or a Component."),
        (dict(crossing=1), TypeError, "Argument 'crossing' must be None or a Component."),
        (dict(straight_fn=1), TypeError, "Argument 'straight_fn' must be callable."),
        (dict(straight_kwargs=[]), TypeError, "Argument 'straight_kwargs' must be a dictionary."),
        (dict(s_bend_fn=1), TypeError, "Argument 's_bend_fn' must be callable."),
        (dict(s_bend_kwargs=[]), TypeError, "Argument 's_bend_kwargs' must be a dictionary."),
        (dict(route_spec=None), TypeError, "Argument 'route_spec' must be a PortSpec instance."),
        (dict(collision_layers=3), TypeError, "'collision_layers' must be a sequence."),
        (dict(collision_offset=-0.001), ValueError, "Argument 'collision_offset' may not be negative."),
        (dict(obstacles=3), TypeError, "'obstacles' must be a sequence."),
        (dict(obstacles=[lumora.Rectangle((0, 50), (1, 51)), "x"]), TypeError,
         "'obstacles[1]' must be a 2D structure, Component, or Reference."),
        (dict(radius=0.000004), ValueError, "Argument 'radius' must be positive."),
        (dict(radius=math.nan), ValueError, "Argument 'radius' must be finite."),
        (dict(grid_size=0), ValueError, "Argument 'grid_size' must be positive."),
        (dict(grid_size=math.inf), ValueError, "Argument 'grid_size' must be finite."),
        (dict(bend90_cost=math.nan), ValueError, "Argument 'bend90_cost' must be finite."),
        (dict(proximity_cost=-math.inf), ValueError, "Argument 'proximity_cost' must be finite."),
        (dict(crossing_clearance_cost=math.nan), ValueError, "Argument 'crossing_clearance_cost' must be finite."),
        (dict(collision_offset=math.inf), ValueError, "Argument 'collision_offset' must be finite."),
        (dict(search_margin=math.nan), ValueError, "Argument 'search_margin' must be finite."),
        (dict(proximity_distance=2 ** 31 - 1), ValueError, "Argument 'proximity_distance' must be between 0 and 1024."),
        (dict(inner_model=1), TypeError, "Argument 'inner_model' must be None or a Model."),
        (dict(max_reroute_rounds=-1), ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
        (dict(reroute_history_cost=-1), ValueError, "Argument 'reroute_history_cost' may not be negative."),
        (dict(reroute_history_cost=math.nan), ValueError, "Argument 'reroute_history_cost' must be finite."),
        (dict(matching=3), TypeError, "'matching' must be a sequence."),
        (dict(matching=[(0, 1, 1.0, len)]), TypeError, "Matching groups must be 'PathLengthMatching' instances."),
        (dict(matching=[(0, lumora.PathLengthMatching([]), 1.0, 2)]), TypeError,
         "Matching group measures must be callable."),
        (dict(matching=[(0, lumora.PathLengthMatching([]), [1.0, 1.0], len)]), TypeError,
         "A straight index must be a number or a pair of numbers (x, y)."),
        (dict(matching=[(0, lumora.PathLengthMatching([7]), 1.0, measure_length)]), ValueError,
         "Net 7 in a matching group was not routed successfully."),
        (dict(matching=[(0, lumora.PathLengthMatching([], offsets=[1.0, 2.0]), 1.0, measure_length)]), RuntimeError,
         "Matching offsets must have one value per net."),
        (dict(matching=[(0, lumora.PathLengthMatching([], target=[1.0, 2.0]), 1.0, measure_length)]), RuntimeError,
         "Matching targets must be a single value or one value per net."),
        (dict(matching=[(0, repeated, 1.0, measure_length)]), RuntimeError, "Net index 0 repeated in 'nets'."),
    ]


def test_argument_messages():
    top, _, good, cases = argument_cases()
    for changes, error, message in cases:
        values = dict(component=top, nets=[good])
        values.update(changes)
        component, nets = values.pop("component"), values.pop("nets")
        before = len(top.references)
        with raises_exactly(error, message):
            lumora._route_auto(*arguments(component, nets, **values))
        # Nothing is added to the component by a refused call.
        assert len(top.references) == before, message


def test_argument_counts_and_conversions():
    for count in (32, 34):
        with raises_exactly(RuntimeError, "Expected 33 arguments."):
            lumora._route_auto(*range(count))
    # 5e-6 rounds to one database unit: a radius, even if no bend can be that small.
    stats = route_auto(radius=0.000005)
    assert stats["total_nets"] == 1
    with pytest.raises(OverflowError):
        route_auto(max_reroute_rounds=2 ** 31)
    with pytest.raises(OverflowError):
        route_auto(proximity_distance=2 ** 31)
    assert "matching" not in route_auto(matching=[])
    route_auto(collision_layers=[])


def test_template_messages_are_runtime_errors():
    def bend(ports):
        c = lumora.Component("bend")
        c.add(LAYER, lumora.Rectangle((0, 0), (5, 5)))
        for center, direction in ports:
            c.add_port(lumora.Port(center, direction, strip()))
        return c

    crossing = bend([((-5, 0), 0), ((7, 0), 180), ((0, -5), 90), ((0, 5), 270)])
    for changes, message in [
        (dict(bend=bend([((0, 0), 0)])), "90° bend is expected to have 2 waveguide ports."),
        (dict(bend=bend([((0, 0), 30), ((5, 5), 270)])), "Bend ports bend must be axis- or 45° aligned."),
        (dict(bend=bend([((0, 0), 0), ((5, 5), 0)])), "Ports in 90° bend must have orthogonal directions."),
        (dict(bend=bend([((0, 0), 0), ((5, 5), 225)])), "Ports in 90° bend must be axis-aligned."),
        (dict(bend45=bend([((0, 0), 0)])), "45° bend is expected to have 2 waveguide ports."),
        (dict(bend45=bend([((0, 0), 0), ((5, 5), 270)])),
         "Ports in 45° bend must have relative input directions of 135°."),
        (dict(crossing=bend([((0, 0), 0)])), "Crossing is expected to have 4 waveguide ports."),
        (dict(crossing=crossing), "Crossing must have symmetrically placed ports around the center."),
    ]:
        with raises_exactly(RuntimeError, message):
            route_auto(**changes)


def test_net_messages_are_runtime_errors():
    top, nets = layout()
    (a, _, _), (b, _, _) = nets[0]
    tilted = lumora.Component("tilted")
    tilted.add_port(lumora.Port((0, 0), 30, strip()))
    t = lumora.Reference(tilted, (0, 50))
    top.add_reference(t)
    for net_list, message in [
        ([nets[0], nets[0]], "Reference port may only appear in one routed net."),
        ([((a, "P0", 0), (a, "P0", 0))], "Reference port may only appear in one routed net."),
        ([((a, "P0", 1), (b, "P0", 0))], "Reference port repetition index is out of range."),
        ([((a, "X", 0), (b, "P0", 0))], "Reference port repetition index is out of range."),
        ([((t, "P0", 0), (b, "P0", 0))], "Optical routing currently requires axis-aligned source port orientations."),
        ([((a, "P0", 0), (t, "P0", 0))], "Optical routing currently requires axis-aligned target port orientations."),
    ]:
        with raises_exactly(RuntimeError, message):
            route_auto(top, net_list)


@pytest.mark.parametrize("obstacle, message", [
    # Beyond the cells a search can hold, and too many cells at once: errors, not allocations or hangs.
    (lumora.Rectangle((0, 0), (1e9, 1)), "Obstacle exceeds the routing grid range."),
    (lumora.Rectangle((0, 0), (1e5, 1e3)), "Obstacle covers too many routing grid cells."),
])
def test_huge_obstacles_are_refused(obstacle, message):
    with raises_exactly(RuntimeError, message):
        route_auto(obstacles=[obstacle])


def test_warnings_are_issued_once():
    empty = lumora.Component("empty")
    empty.add((9, 0), lumora.Rectangle((0, 0), (1, 1)))
    crossing = lumora.Component("crossing")
    for center, direction in [((-5, 0), 0), ((5, 0), 180), ((0, -5), 90), ((0, 5), 270)]:
        crossing.add_port(lumora.Port(center, direction, strip()))
    obstacles = [lumora.Rectangle((0, 40 + 2 * k), (1, 41 + 2 * k)) for k in range(5)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        route_auto(crossing=crossing, obstacles=obstacles)
    texts = [str(w.message) for w in caught if "Crossing contains no polygons" in str(w.message)]
    assert texts == ["Crossing contains no polygons in the provided 'collision_layers'. Collisions cannot be "
                     "calculated for this route section."]


# ---- buses of nets ----

def crossing_template():
    """A plus-shaped crossing with arms of 5 on LAYER and ports west, east, south, north."""
    c = lumora.Component("crossing")
    c.add(LAYER, lumora.Rectangle((-5, -WIDTH / 2), (5, WIDTH / 2)), lumora.Rectangle((-WIDTH / 2, -5), (WIDTH / 2, 5)))
    for center, direction in [((-5, 0), 0), ((5, 0), 180), ((0, -5), 90), ((0, 5), 270)]:
        c.add_port(lumora.Port(center, direction, strip()))
    return c


def bus(n, pitch=10.0, length=150.0, dy=0.0, reverse=False):
    """A block with n ports on its +x face and one with n ports on its -x face, `length` further right."""
    top = lumora.Component("top")
    blocks = []
    for name, direction, x0 in (("sources", 180, -10), ("targets", 0, 0)):
        c = lumora.Component(name)
        c.add(LAYER, lumora.Rectangle((x0, -5), (x0 + 10, (n - 1) * pitch + 5)))
        for i in range(n):
            c.add_port(lumora.Port((0, i * pitch), direction, strip()), f"P{i}")
        blocks.append(c)
    a = lumora.Reference(blocks[0], (0, 0))
    b = lumora.Reference(blocks[1], (length, dy))
    top.add_reference(a)
    top.add_reference(b)
    nets = [((a, f"P{i}", 0), (b, f"P{n - 1 - i if reverse else i}", 0)) for i in range(n)]
    return top, nets


def route_pieces(component):
    """Net key -> its route components (as placed references)."""
    pieces = {}
    for reference in component.references:
        name = reference.component.name
        if name.startswith("route_auto_"):
            pieces.setdefault(int(name.split("_")[2]), []).append(reference)
    return pieces


def net_shapes(pieces):
    shapes = {}
    for key, references in pieces.items():
        polygons = [shapely.Polygon(s.to_polygon().vertices) for r in references for s in r.get_structures(LAYER)]
        shapes[key] = shapely.union_all(polygons)
    return shapes


def assert_disjoint(shapes):
    keys = sorted(shapes)
    for i, a in enumerate(keys):
        for b in keys[i + 1:]:
            assert shapes[a].intersection(shapes[b]).area < 1e-9, (a, b)


def check_crossings(top, stats):
    """Each crossing placed once, apart from the others, and passed by two nets whose pieces end at it."""
    crossings = [r for r in top.references if r.component.name == "crossing"]
    assert stats["total_crossings"] == len(crossings)
    # A net's pieces end at the crossings it makes or passes: one piece more than those crossings.
    crossing_ports = [{tuple(round(v, 6) for v in p.center) for ports in r.get_ports().values() for p in ports}
                      for r in crossings]
    pieces = route_pieces(top)
    for key, references in pieces.items():
        ends = {tuple(round(v, 6) for v in p.center) for r in references for ports in r.get_ports().values()
                for p in ports}
        passed = sum(1 for c in crossing_ports if len(c & ends) == 2)
        assert len(references) == passed + 1, key
        assert all(len(r.component.ports) == 2 for r in references)
    assert sum(len(r) - 1 for r in pieces.values()) == 2 * len(crossings)
    assert_disjoint(net_shapes(pieces))
    assert_disjoint(net_shapes({i: [r] for i, r in enumerate(crossings)}))
    return len(crossings)


@pytest.mark.parametrize("net_reorder", [False, True])
def test_a_parallel_bus_is_routed_without_overlaps(net_reorder):
    top, nets = bus(8, dy=60.0)
    stats = route_auto(top, nets, net_reorder=net_reorder, max_reroute_rounds=3)
    check_statistics(stats)
    assert stats["successful_nets"] == 8, [r["failure_message"] for r in stats["routes"]]
    pieces = route_pieces(top)
    assert sorted(pieces) == list(range(8))
    assert_disjoint(net_shapes(pieces))
    components = [r.component for refs in pieces.values() for r in refs]
    assert lumora._route_collisions(components, [], [LAYER], 0) == ([], [])


def test_rounds_report_their_best_outcome():
    # 16 ports at 1.9 (routing pitch 2) turning twice with radius 10: the first pass fails one net, and the
    # rip-up round that follows would leave more nets failed (8 after one round, 6 after two): it stops once it
    # cannot do better.
    radius, n = 10.0, 16
    bend = section("bend", (radius, radius), 270, lumora.Path((0, 0), WIDTH).turn(90, radius))
    failed = {}
    for rounds in (0, 1, 2):
        top, nets = bus(n, pitch=1.9, length=2 * n + 60.0, dy=2 * (n - 1) * 1.9 + 40.0)
        stats = route_auto(top, nets, bend=bend, radius=radius, bend90_cost=20.0, max_reroute_rounds=rounds)
        check_statistics(stats)
        failed[rounds] = stats["failed_nets"]
        pieces = route_pieces(top)
        assert sorted(pieces) == [r["net_key"] for r in stats["routes"] if r["success"]]
        assert_disjoint(net_shapes(pieces))
    assert 0 < failed[0] < n
    assert failed[1] <= failed[0] and failed[2] <= failed[0], failed


def dense_bus(n):
    """n ports at 1.9 (routing pitch 2) turning twice with radius 10 (the bus of the routing benchmark), and the
    arguments that route it."""
    radius = 10.0
    bend = section("bend", (radius, radius), 270, lumora.Path((0, 0), WIDTH).turn(90, radius))
    top, nets = bus(n, pitch=1.9, length=2 * n + 60.0, dy=2 * (n - 1) * 1.9 + 40.0)
    return top, nets, dict(bend=bend, radius=radius, bend90_cost=20.0, max_iterations=10 ** 6)


def test_a_dense_bus_routes_each_net_or_names_its_rule():
    # Each net takes its cheapest route in turn, an S-bend into its target 20 cells left of where two bends would
    # turn, so the runs step left by the pitch while the reserved access regions of the sources above deepen
    # toward the middle of the side: from net 22 on every other net finds its way closed by those regions.
    top, nets, changes = dense_bus(32)
    start = time.process_time()
    stats = route_auto(top, nets, max_reroute_rounds=5, **changes)
    elapsed = time.process_time() - start
    check_statistics(stats)
    # Generous (a loaded machine): about 0.1 s here; each search used to visit the whole field, and every
    # rip-up round re-routed the bus (7 s).
    assert elapsed < 20.0
    failed = {r["net_key"]: r["failure_rule"] for r in stats["routes"] if not r["success"]}
    assert failed == {k: "access_regions" for k in (22, 24, 26, 28, 30)}
    assert sorted(route_pieces(top)) == sorted(set(range(32)) - set(failed))
    assert_disjoint(net_shapes(route_pieces(top)))


def test_the_guide_prints_what_it_shows(capsys):
    # The bus of the routing guide: its example runs and prints the failed nets and rules the guide shows.
    guide = pathlib.Path(__file__).resolve().parents[2] / "docs" / "optical_buses.md"
    text = guide.read_text(encoding="utf-8")
    code = text.split("```python\n")[1].split("```")[0]
    shown = text.split("```text\n")[1].split("```")[0]
    exec(compile(code, str(guide), "exec"), {"__name__": "guide"})
    assert capsys.readouterr().out == shown


def walled(x0, y0, x1, y1, w=5.0):
    """Four walls closing the box."""
    return [lumora.Rectangle((x0 - w, y0 - w), (x1 + w, y0)), lumora.Rectangle((x0 - w, y1), (x1 + w, y1 + w)),
            lumora.Rectangle((x0 - w, y0), (x0, y1)), lumora.Rectangle((x1, y0), (x1 + w, y1))]


def through_a_gap():
    # Two nets in a closed box whose only way across is a gap one route wide: the first takes it.
    top, nets = bus(2, pitch=10.0, length=150.0)
    walls = walled(-30, -25, 180, 35) + [lumora.Rectangle((70, -25), (80, 3)), lumora.Rectangle((70, 7), (80, 35))]
    return top, nets, dict(obstacles=walls)


def across_a_routed_net():
    # A net across a closed box, then one from below to above it: only a crossing gets through.
    top, nets = layout(100.0)
    ends = []
    for name, direction, y in (("below", 270, -30), ("above", 90, 30)):
        c = lumora.Component(name)
        c.add(LAYER, lumora.Rectangle((-2, -10 if direction == 270 else 0), (2, 0 if direction == 270 else 10)))
        c.add_port(lumora.Port((0, 0), direction, strip()))
        ends.append(lumora.Reference(c, (50, y)))
        top.add_reference(ends[-1])
    nets.append(((ends[0], "P0", 0), (ends[1], "P0", 0)))
    return top, nets, dict(obstacles=walled(-1.5, -32, 101.5, 32), crossing=crossing_template(), max_crossings=0)


@pytest.mark.parametrize("case, rule", [
    (through_a_gap, "first_come"),
    (across_a_routed_net, "crossing_limit"),
    (lambda: dense_bus(16), "access_regions"),
])
def test_a_net_closed_in_names_the_rule(case, rule):
    top, nets, changes = case()
    stats = route_auto(top, nets, **changes)
    check_statistics(stats)
    failed = [r for r in stats["routes"] if not r["success"]]
    assert failed and {r["failure_rule"] for r in failed} == {rule}, [r["failure_message"] for r in failed]


def test_a_reversed_bus_crosses_each_pair_once():
    top, nets = bus(4, pitch=20.0, length=200.0, reverse=True)
    crossing = crossing_template()
    stats = route_auto(top, nets, crossing=crossing, max_crossings=-1, max_reroute_rounds=4, crossing_cost=1.0)
    check_statistics(stats)
    assert stats["successful_nets"] == 4, [r["failure_message"] for r in stats["routes"]]
    assert check_crossings(top, stats) > 0

    top, nets = bus(4, pitch=20.0, length=200.0, reverse=True)
    stats = route_auto(top, nets, crossing=crossing, max_crossings=0, max_reroute_rounds=2, max_iterations=20000)
    assert stats["total_crossings"] == 0
    assert all(r["candidate_crossing"] == 0 for r in stats["routes"])


@pytest.mark.parametrize("pitch, rounds", [
    (10.0, 0),  # a net crosses another right beside a crossing that other net placed on its own run
    (12.0, 2),  # rip-up moves nets that registered routes cross
])
def test_crossings_stay_on_the_routes_they_cross(pitch, rounds):
    top, nets = bus(4, pitch=pitch, length=3 * pitch + 60.0, reverse=True)
    stats = route_auto(top, nets, crossing=crossing_template(), max_crossings=-1, max_iterations=20000,
                       max_reroute_rounds=rounds)
    check_statistics(stats)
    assert stats["successful_nets"] >= 2
    assert check_crossings(top, stats) > 0


def test_the_congestion_message_names_the_port_before_spreading():
    # Two ports 0.015 apart need 16 cells between them (offset 15, grid 1): the second moves beyond 2 * radius.
    top, nets = bus(2, pitch=0.015)
    a, b = nets[0][0][0], nets[0][1][0]
    a.origin = (1234.5678, 0)
    b.origin = (1384.5678, 0)
    stats = route_auto(top, nets, collision_offset=15.0)
    check_statistics(stats)
    assert stats["routes"][0]["success"]
    # Six significant digits of the port's place before spreading.
    assert stats["routes"][1]["failure_message"] == (
        "Port congestion avoidance for port P1 at (1234.57, 0.015) requires an offset larger than 2 * radius, "
        "which leads to access collisions. Please separate neighboring ports manually, decrease the collision "
        "offset, or increase the routing radius.")
    assert stats["routes"][1]["iterations"] == 0
    assert stats["routes"][1]["failure_rule"] == "port_congestion"


@pytest.mark.parametrize("refine, obstacles, s_bends", [
    (False, [], 2),
    # Both ends 0.3 off the grid row: the run slides onto the ports' row and both ends become straight.
    (True, [], 0),
])
def test_refinement_straightens_offset_ends(refine, obstacles, s_bends):
    top = lumora.Component("top")
    a = lumora.Reference(device("left", 180), (0, 0.3))
    b = lumora.Reference(device("right", 0), (100, 0.3))
    top.add_reference(a)
    top.add_reference(b)
    stats = route_auto(top, [((a, "P0", 0), (b, "P0", 0))], refine_routes=refine, obstacles=obstacles,
                       collision_offset=0.1)
    r = stats["routes"][0]
    assert r["success"] and r["num_bends_90"] == 0, r["failure_message"]
    (route,) = [ref.component for ref in top.references if ref.component.name.startswith("route_auto_")]
    assert sum(1 for ref in route.references if ref.component.name == "s_bend") == s_bends
    assert lumora._route_collisions([route], obstacles, [LAYER], 0.099) == ([], [])


HOSTILE = """
import math, sys, warnings
sys.path[:0] = {path!r}
warnings.simplefilter("ignore")
import lumora
from test_route_auto import arguments, bus, layout, route_auto
top, nets = {layout}
try:
    stats = lumora._route_auto(*arguments(top, nets, **{changes}))
    print("result", stats["successful_nets"])
except Exception as e:
    print("raised", type(e).__name__, e)
"""


@pytest.mark.parametrize("changes, layout_call", [
    ("dict(radius=math.nan)", "layout()"),
    ("dict(grid_size=math.inf)", "layout()"),
    ("dict(collision_offset=math.nan)", "layout()"),
    ("dict(search_margin=math.inf)", "layout()"),
    ("dict(straight_cost=math.nan, bend90_cost=math.inf)", "layout()"),
    ("dict(proximity_distance=2 ** 31 - 1)", "layout()"),
    ("dict(obstacles=[lumora.Rectangle((0, 50), (1e9, 51))])", "layout()"),
    ("dict(grid_size=1e-5, max_iterations=10 ** 9)", "layout()"),
    ("dict(max_reroute_rounds=2 ** 31 - 1, obstacles=[lumora.Rectangle((85, -20), (125, -18)), "
     "lumora.Rectangle((85, 18), (125, 20)), lumora.Rectangle((85, -20), (87, 20)), "
     "lumora.Rectangle((123, -20), (125, 20))])", "layout()"),
    ("dict(max_reroute_rounds=2 ** 31 - 1, max_crossings=0, max_iterations=20000)",
     "bus(4, pitch=20.0, length=200.0, reverse=True)"),
])
def test_hostile_values_end_in_bounded_time(changes, layout_call):
    import os
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    script = HOSTILE.format(path=[here] + sys.path, layout=layout_call, changes=changes)
    done = run_limited(script, 4 << 30, 60, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(("result", "raised")), done.stdout


# ---- matching groups ----

def separate_nets(lengths, pitch=40.0):
    """Straight nets side by side, net i from (0, i * pitch) to (lengths[i], i * pitch)."""
    top = lumora.Component("top")
    nets = []
    for i, length in enumerate(lengths):
        a = lumora.Reference(device("left", 180), (0, i * pitch))
        b = lumora.Reference(device("right", 0), (length, i * pitch))
        top.add_reference(a)
        top.add_reference(b)
        nets.append(((a, "P0", 0), (b, "P0", 0)))
    return top, nets


def built_lengths(component):
    """Net key -> the measured length of its route components, summed over its pieces."""
    return {key: sum(measure_length(r.component) for r in references)
            for key, references in sorted(route_pieces(component).items())}


def test_a_group_on_one_straight_net():
    top, nets = layout(100.0)
    stats = route_auto(top, nets, matching=[(0, lumora.PathLengthMatching([]), 1.0, measure_length)])
    assert list(stats) == ROUTE_KEYS + ["matching"]
    assert stats["matching"] == [{"engine": "router", "bend_census": [{}], "group": 0, "handled": True, "notes": "",
                                  "targets": [100.0], "lengths": [100.0], "residuals": [0.0], "added_bends": [0]}]
    assert list(stats["matching"][0]) == ["engine", "bend_census", "group", "handled", "notes", "targets", "lengths",
                                          "residuals", "added_bends"]


def walls_around(lengths, pitch=40.0, half=3.0):
    """Walls just above and below every net: no detour fits beside them."""
    walls = []
    for i, length in enumerate(lengths):
        y = i * pitch
        walls += [lumora.Rectangle((1, y + half), (length - 1, y + half + 2)),
                  lumora.Rectangle((1, y - half - 2), (length - 1, y - half))]
    return walls


@pytest.mark.parametrize("group, walls, handled, notes", [
    (dict(tolerance=0.01), False, True, ""),
    (dict(tolerance=0.01, min_gap=2.0), False, True, ""),
    (dict(tolerance=0.01, target=100.0), False, False,
     "r0: longer than its target; r1: longer than its target; r2: longer than its target"),
    (dict(tolerance=0.01), True, False, "r0: reverted (collision); r2: reverted (collision)"),
])
def test_three_nets_are_matched_or_left_as_routed(group, walls, handled, notes):
    lengths = (120.0, 160.0, 140.0)
    top, nets = separate_nets(lengths)
    obstacles = walls_around(lengths) if walls else []
    stats = route_auto(top, nets, obstacles=obstacles,
                       matching=[(5, lumora.PathLengthMatching([], **group), 1.0, measure_length)])
    check_statistics(stats)
    result = stats["matching"][0]
    assert (result["group"], result["handled"], result["notes"]) == (5, handled, notes)
    built = built_lengths(top)
    assert list(built.values()) == pytest.approx(result["lengths"], abs=1e-9)
    tolerance = 0.01
    if handled:
        assert max(result["lengths"]) - min(result["lengths"]) <= 2 * tolerance
        assert result["residuals"] == pytest.approx([abs(t - v) for t, v in zip(result["targets"], result["lengths"])])
        assert max(result["residuals"]) <= tolerance
        assert result["added_bends"] == [4, 0, 4]
        assert [r["num_bends_90"] for r in stats["routes"]] == [4, 0, 4]
        components = [r.component for refs in route_pieces(top).values() for r in refs]
        assert lumora._route_collisions(components, [], [LAYER], OFFSET) == ([], [])
    else:
        assert result["lengths"] == pytest.approx(lengths, abs=1e-9)
        assert result["added_bends"] == [0, 0, 0]
        assert [r["num_bends_90"] for r in stats["routes"]] == [0, 0, 0]


def test_a_later_group_sees_the_inserts_of_an_earlier_one():
    top, nets = separate_nets((120.0, 160.0, 140.0))
    calls = []

    def counting(component):
        calls.append(component.name)
        return measure_length(component)

    first = lumora.PathLengthMatching([0, 2], target=160.0, tolerance=0.01)
    second = lumora.PathLengthMatching([], tolerance=0.01)
    stats = route_auto(top, nets, matching=[(1, first, 1.0, counting), (2, second, 1.0, counting)])
    a, b = stats["matching"]
    assert a["handled"] and b["handled"]
    assert b["lengths"] == pytest.approx([160, 160, 160], abs=0.01)
    assert b["added_bends"] == [0, 0, 0] and b["bend_census"] == [{"bend": 4}, {}, {"bend": 4}]
    # The bend is measured once per group, however many bends the routes hold.
    assert calls.count("bend") == 2


def test_a_raising_measure_stops_the_call():
    calls = []

    def failing(component):
        calls.append(component.name)
        raise KeyError("no length")

    top, nets = separate_nets((120.0, 160.0))
    before = len(top.references)
    with pytest.raises(KeyError, match="no length"):
        route_auto(top, nets, matching=[(0, lumora.PathLengthMatching([]), 1.0, failing)])
    assert calls == ["bend"]
    assert len(top.references) == before

    # A measure that fails in a later group: nothing of the earlier group is built either.
    top, nets = separate_nets((120.0, 160.0))
    with pytest.raises(ZeroDivisionError):
        route_auto(top, nets, matching=[(0, lumora.PathLengthMatching([], tolerance=0.01), 1.0, measure_length),
                                        (1, lumora.PathLengthMatching([]), 1.0, lambda c: 1 / 0)])
    assert len(top.references) == before


def fan(n=3, pitch=20.0, rise=60.0, length=200.0):
    """Sources on one line, goals on a parallel line `rise` higher and `length` further, in the same order."""
    top = lumora.Component("top")
    nets = []
    for i in range(n):
        a = lumora.Reference(device("left", 180), (0, i * pitch))
        b = lumora.Reference(device("right", 0), (length, rise + i * pitch))
        top.add_reference(a)
        top.add_reference(b)
        nets.append(((a, "P0", 0), (b, "P0", 0)))
    return top, nets


@pytest.mark.parametrize("bends", ["equal", "equal_added", "free"])
def test_a_fan_is_matched_under_each_bend_contract(bends):
    top, nets = fan()
    stats = route_auto(top, nets, allow_s_bends=False,
                       matching=[(0, lumora.PathLengthMatching([], tolerance=0.01, bends=bends), 1.0, measure_length)])
    result = stats["matching"][0]
    assert result["handled"], result["notes"]
    assert list(built_lengths(top).values()) == pytest.approx(result["lengths"], abs=1e-9)
    assert max(result["residuals"]) <= 0.01
    assert [r["num_bends_90"] for r in stats["routes"]] == [census.get("bend", 0) for census in result["bend_census"]]
    if bends == "equal":
        # Riding the bus: every net rebuilt as an arm of four bends.
        assert result["bend_census"] == [{"bend": 4}] * 3
    elif bends == "equal_added":
        assert len(set(result["added_bends"])) == 1 and result["added_bends"][0] > 0
    components = [r.component for refs in route_pieces(top).values() for r in refs]
    assert lumora._route_collisions(components, [], [LAYER], OFFSET) == ([], [])


def test_a_crossed_net_is_lengthened_beside_the_crossing():
    def upright(name, direction):
        c = lumora.Component(name)
        y0 = -10 if direction == 270 else 0
        c.add(LAYER, lumora.Rectangle((-2, y0), (2, y0 + 10)))
        c.add_port(lumora.Port((0, 0), direction, strip()))
        return c

    top = lumora.Component("top")
    ends = [lumora.Reference(device("left", 180), (0, 0)), lumora.Reference(device("right", 0), (200, 0)),
            lumora.Reference(upright("bottom", 270), (100, -60)), lumora.Reference(upright("top", 90), (100, 60))]
    for reference in ends:
        top.add_reference(reference)
    nets = [((ends[0], "P0", 0), (ends[1], "P0", 0)), ((ends[2], "P0", 0), (ends[3], "P0", 0))]
    # The insert cannot sit on the crossing in the middle of net 0: the other net runs through there.
    stats = route_auto(top, nets, crossing=crossing_template(), max_crossings=-1, crossing_cost=1.0,
                       matching=[(0, lumora.PathLengthMatching([0], target=230.0, tolerance=0.01), 1.0,
                                  measure_length)])
    result = stats["matching"][0]
    assert stats["total_crossings"] == 1 and result["handled"], result["notes"]
    # The measure walks through the crossing (10 long), which the container holds apart from the pieces.
    assert built_lengths(top)[0] + 10 == pytest.approx(result["lengths"][0], abs=1e-9)
    assert result["lengths"][0] == pytest.approx(230.0, abs=0.01)
    assert_disjoint(net_shapes(route_pieces(top)))
