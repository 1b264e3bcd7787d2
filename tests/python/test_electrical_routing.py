"""_electrical_mesh and _electrical_route: mesh cells against a plain quadtree, argument and core messages,
and routes checked with shapely (octilinear runs on the database grid, endpoints, vias, clearances)."""

import subprocess
import sys
import textwrap
import warnings

import pytest
import shapely
from shapely.geometry import LineString, Point, Polygon, box

import lumora
from _assertions import raises_exactly

DBU = 100000


# ---- Mesh ----

def reference_mesh(rules, obstacles, targets, depth, component_box):
    """The quadtree written out plainly, in database units: squaring, refinement at obstacle edges down to
    the depth and at targets below twice the largest pitch, leaves in depth-first order."""
    db = lambda v: int(round(v * DBU))
    widths = [(db(w), db(s)) for _, w, s in rules]
    max_pitch = max([w + s for w, s in widths if w != 0], default=0)
    x0, y0, x1, y1 = [db(v) for v in component_box]
    for tx, ty in targets:
        x0, y0, x1, y1 = min(x0, db(tx)), min(y0, db(ty)), max(x1, db(tx)), max(y1, db(ty))
    raise_to = lambda v, step: -(-v // step) * step
    side = raise_to(max(x1 - x0, y1 - y0), 2**depth)
    d = depth
    while d < 24 and (side >> d) >= 2 * max_pitch:
        d += 1
        side = raise_to(side, 2**d)
    trunc = lambda a: int(a / 2) if a >= 0 else -int(-a / 2)
    cx, cy = trunc(x0 + x1), trunc(y0 + y1)
    bx0, by0 = cx - side // 2, cy - side // 2
    bounds = (bx0, by0, bx0 + side, by0 + side)
    boxes = []
    for layer, (w, s) in enumerate(widths):
        for ox0, oy0, ox1, oy1 in obstacles.get(layer, []):
            g = (db(ox0) - s, db(oy0) - s, db(ox1) + s, db(oy1) + s)
            if g[2] < bounds[0] or g[0] > bounds[2] or g[3] < bounds[1] or g[1] > bounds[3]:
                continue
            if w != 0:
                boxes.append(g)
    points = [(db(x), db(y)) for x, y in targets]
    cells = []

    def split(c, level):
        kept = [b for b in boxes if b[0] <= c[2] and b[2] >= c[0] and b[1] <= c[3] and b[3] >= c[1]]
        partly = any(not (b[0] <= c[0] and b[1] <= c[1] and b[2] >= c[2] and b[3] >= c[3]) for b in kept)
        target = any(c[0] <= x <= c[2] and c[1] <= y <= c[3] for x, y in points)
        if level < 24 and (level < depth or target) and c[2] - c[0] >= 2 * max_pitch and (partly or target):
            mx, my = trunc(c[0] + c[2]), trunc(c[1] + c[3])
            for child in ((c[0], c[1], mx, my), (mx, c[1], c[2], my), (c[0], my, mx, c[3]), (mx, my, c[2], c[3])):
                split(child, level + 1)
        else:
            cells.append({"bounds": ((c[0] / DBU, c[1] / DBU), (c[2] / DBU, c[3] / DBU)), "depth": level,
                          "target": target})

    split(bounds, 0)
    return cells


def mesh_component(obstacles, rules, outline=(0, 0, 10, 10)):
    c = lumora.Component("mesh")
    c.add((9, 0), lumora.Rectangle(outline[:2], outline[2:]))
    for layer, rectangles in obstacles.items():
        for r in rectangles:
            c.add(rules[layer][0], lumora.Rectangle(r[:2], r[2:]))
    return c


MESH_CASES = [
    # rules, obstacles per routing layer, targets, depth
    ([((1, 0), 0.1, 0.1)], {}, [(0, 0), (10, 10)], 0),
    ([((1, 0), 0.1, 0.1)], {0: [(2, 2, 4, 7)]}, [], 3),
    ([((1, 0), 0.2, 0.1), ((2, 0), 0.5, 0.3)], {0: [(2, 2, 4, 7)], 1: [(6, 1, 9, 3), (1, 8, 3, 9.5)]},
     [(5, 5), (-3, 12)], 4),
    ([((1, 0), 0.0, 0.1), ((2, 0), 0.3, 0.3)], {0: [(1, 1, 9, 9)]}, [(5, 5)], 2),
    ([((1, 0), 0.1, 0.05)], {0: [(3, 3, 3.5, 3.5), (3.5, 3.5, 7, 4)]}, [(3.2, 8)], 6),
]


@pytest.mark.parametrize("rules, obstacles, targets, depth", MESH_CASES)
def test_mesh_cells_equal_a_plain_quadtree(rules, obstacles, targets, depth):
    component = mesh_component(obstacles, rules)
    cells = lumora._electrical_mesh(component, rules, targets, depth)
    assert cells == reference_mesh(rules, obstacles, targets, depth, (0, 0, 10, 10))


def test_mesh_example_values():
    cells = lumora._electrical_mesh(mesh_component({}, []), [((1, 0), 0.1, 0.1)], [(0, 0), (10, 10)], 0)
    assert len(cells) == 28
    assert cells[0] == {"bounds": ((0.0, 0.0), (0.3125, 0.3125)), "depth": 5, "target": True}


@pytest.mark.parametrize("args, error, message", [
    (("x", [((1, 0), 1, 1)], [], 0), TypeError, "Argument 'component' must be a Component instance."),
    ((None, 5, [], 0), TypeError, "'rules' must be a sequence."),
    ((None, [((1, 0), 1, 1)], 5, 0), TypeError, "'targets' must be a sequence."),
    ((None, [((1, 0), 1, 1)], [], 25), RuntimeError, "Mesh depth must be between 0 and 24."),
    ((None, [], [], 0), RuntimeError, "Electrical routing requires at least one routing layer."),
    ((None, [((1, 0), -1, 1)], [], 0), RuntimeError, "Routing width may not be negative."),
    ((None, [((1, 0), 1, 1), ((1, 0), 2, 2)], [], 0), RuntimeError, "Each routing layer may carry only one rule."),
    ((None, [((1, 0), float("nan"), 1)], [], 0), ValueError, "Routing coordinates must be finite."),
    ((None, [((1, 0), 1, 1)], [(1e12, 0)], 0), ValueError, "Routing coordinates are out of range."),
])
def test_mesh_argument_messages(args, error, message):
    component = args[0] if args[0] is not None else mesh_component({}, [])
    with raises_exactly(error, message):
        lumora._electrical_mesh(component, *args[1:])


def test_functions_are_documented_as_internal():
    for function in (lumora._electrical_mesh, lumora._electrical_route):
        assert function.__doc__ == "Internal use."
        assert function.__text_signature__ == "(*args)"


# ---- Routing ----

RULES = [((1, 0), 1.0, 1.0), ((2, 0), 1.0, 1.0)]
VIAS = [([0, 1], [0, 1], 0.5, 0.5)]
BOUNDS = ((-20, -20), (120, 120))


def net(start, end, start_layer=0, end_layer=0, own=(), via_cost=0.0):
    return (start, start_layer, end, end_layer, list(own) if isinstance(own, (list, tuple)) else own, None, None,
            via_cost)


def route(nets, obstacles=((), ()), rules=RULES, vias=VIAS, bounds=BOUNDS, depth=4, iterations=8, bundle=0,
          diagonal=0, drop=0, join=0):
    """Obstacles are given as boxes (x0, y0, x1, y1) per routing layer."""
    structures = [[lumora.Rectangle(b[:2], b[2:]) for b in layer] for layer in obstacles]
    return lumora._electrical_route(rules, structures, vias, nets, bounds, depth, iterations, bundle, diagonal, drop,
                                    join)


def run_metal(points, width):
    if len(points) < 2:
        return Polygon()
    return LineString(points).buffer(width / 2, cap_style="flat", join_style="mitre", mitre_limit=10)


def route_metal(result, rules, vias):
    """Metal per routing layer of one routed net."""
    _, runs, via_list = result
    metal = [Polygon() for _ in rules]
    for layer, points in runs:
        metal[layer] = metal[layer].union(run_metal(points, rules[layer][1]))
    for (x, y), kind in via_list:
        _, layers, hx, hy = vias[kind]
        for layer in layers:
            metal[layer] = metal[layer].union(box(x - hx, y - hy, x + hx, y + hy))
    return metal


def check_route(result, start, start_layer, end, end_layer, rules, vias):
    _, runs, via_list = result
    assert runs, "a routed net has runs"
    for _, points in runs:
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            dx, dy = bx - ax, by - ay
            assert dx == 0 or dy == 0 or abs(abs(dx) - abs(dy)) < 1e-9, (points, "octilinear")
        for x, y in points:
            assert abs(x * DBU - round(x * DBU)) < 1e-6 and abs(y * DBU - round(y * DBU)) < 1e-6
    assert runs[0][0] == start_layer and runs[0][1][0] == pytest.approx(start)
    assert runs[-1][0] == end_layer and runs[-1][1][-1] == pytest.approx(end)
    assert len(via_list) == len(runs) - 1
    for k, ((x, y), kind) in enumerate(via_list):
        assert runs[k][1][-1] == pytest.approx((x, y)) and runs[k + 1][1][0] == pytest.approx((x, y))
        joined = set(vias[kind][0])
        assert {runs[k][0], runs[k + 1][0]} <= joined


def check_clearances(results, obstacles, rules, vias, groups=None):
    metal = [route_metal(r, rules, vias) if r is not None else None for r in results]
    for i, m in enumerate(metal):
        if m is None:
            continue
        for layer, (_, _, spacing) in enumerate(rules):
            grown = m[layer].buffer(spacing, join_style="mitre", mitre_limit=10)
            for o in obstacles[layer]:
                assert grown.intersection(box(*o)).area < 1e-9, (i, layer, o)
            for j, other in enumerate(metal):
                if other is None or j == i or results[i][0] == results[j][0]:
                    continue
                assert grown.intersection(other[layer]).area < 1e-9, (i, j, layer)


def length(result):
    return sum(LineString(points).length for _, points in result[1] if len(points) > 1)


def test_free_route_has_the_manhattan_length():
    [r] = route([net((0, 0), (100, 50))])
    check_route(r, (0, 0), 0, (100, 50), 0, RULES, VIAS)
    assert length(r) == pytest.approx(150)


def test_routes_around_obstacles_and_through_vias():
    obstacles = ([(40, -20, 60, 110)], [(-20, 40, 30, 60)])
    nets = [net((0, 0), (100, 100), 0, 0), net((0, 100), (100, 0), 1, 1)]
    results = route(nets, obstacles)
    for r, (start, sl, end, el, *_) in zip(results, nets):
        check_route(r, start, sl, end, el, RULES, VIAS)
    assert any(r[2] for r in results), "the walls force a via"
    check_clearances(results, obstacles, RULES, VIAS)


@pytest.mark.parametrize("diagonal", [0, 1])
def test_many_nets_keep_apart(diagonal):
    obstacles = ([(20, 20, 30, 80), (60, 0, 70, 50)], [(40, 60, 90, 70)])
    nets = [net((0, 10 * k), (100, 100 - 10 * k), k % 2, k % 2) for k in range(6)]
    results = route(nets, obstacles, diagonal=diagonal, iterations=12)
    for r, (start, sl, end, el, *_) in zip(results, nets):
        check_route(r, start, sl, end, el, RULES, VIAS)
    check_clearances(results, obstacles, RULES, VIAS)


@pytest.mark.parametrize("diagonal", [0, 1])
def test_two_passes_keep_crossing_nets_apart(diagonal):
    # Every pair of nets crosses: each net must keep clear of the ones routed before it in the same pass (in
    # the first pass, a net routed early may still cover the end of one routed later).
    nets = [net((0, 10 * k), (100, 80 - 10 * k)) for k in range(9)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = route(nets, iterations=2, diagonal=diagonal, drop=1)
    assert [str(w.message) for w in caught] == []
    for r, (start, sl, end, el, *_) in zip(results, nets):
        check_route(r, start, sl, end, el, RULES, VIAS)
    check_clearances(results, ((), ()), RULES, VIAS)


def test_own_metal_pad_inside_an_obstacle_is_cut_out():
    obstacles = ([(-5, -5, 5, 5)], [])
    pad = lumora.Rectangle((-1, -1), (1, 1))
    [r] = route([net((0, 0), (80, 30), own=[(0, pad)])], obstacles)
    check_route(r, (0, 0), 0, (80, 30), 0, RULES, VIAS)
    metal = route_metal(r, RULES, VIAS)[0].difference(box(-1, -1, 1, 1))
    assert metal.buffer(1.0, join_style="mitre").intersection(
        box(-5, -5, 5, 5).difference(box(-1, -1, 1, 1))).area < 1e-9


def test_bundle_members_are_translates():
    rules = [((1, 0), 5.0, 5.0)]
    nets = [net((10 * k, 0), (10 * k, 100)) for k in range(3)]
    results = route(nets, ([],), rules=rules, vias=[], bundle=1)
    assert results == [(k, [(0, [(10.0 * k, 0.0), (10.0 * k, 100.0)])], []) for k in range(3)]


@pytest.mark.parametrize("nets, message", [
    ([net((0, 0), (0, 100)), net((10, 0), (10, 90))],
     "A bundle's members must line up at each end, sharing one coordinate there."),
    ([net((0, 0), (0, 100)), net((10, 0), (20, 100))],
     "A bundle's members must be arranged the same way at both ends; these are ordered or spaced differently "
     "where they arrive."),
    ([net((0, 0), (0, 100)), net((12, 0), (12, 100))],
     "A bundle's members must be spaced a whole number of tracks apart."),
    ([net((0, 0), (0, 40)), net((10, 0), (10, 40)), net((20, 0), (20, 40))],
     "A bundle is too wide for how far it runs: its members need room to fan out at each end before the route "
     "may turn."),
    ([net((0, 0), (0, 100)), net((10, 0), (10, 100), 0, 1)],
     "Every member of a bundle must start and end on the same layers."),
])
def test_bundle_messages(nets, message):
    rules = [((1, 0), 5.0, 5.0), ((2, 0), 5.0, 5.0)]
    with raises_exactly(RuntimeError, message):
        route(nets, ([], []), rules=rules, vias=[], bundle=1)


WALL = [(-10, -10, 10, -8), (-10, 8, 10, 10), (-10, -10, -8, 10), (8, -10, 10, 10)]


def test_walled_off_net_is_dropped_with_a_warning():
    nets = [net((0, 0), (100, 0)), net((0, 50), (100, 50))]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = route(nets, (WALL, WALL), drop=1)
    assert results[0] is None and results[1] is not None
    assert [str(w.message)[:7] for w in caught] == ["Net 0: "]
    with raises_exactly(RuntimeError, "Net 0: No electrical route found between the given endpoints."):
        route(nets, (WALL, WALL))


def test_single_net_messages_carry_no_prefix():
    with raises_exactly(RuntimeError, "Routing endpoint (0, 0) cannot be reached: no track leaves it clear of the "
                                      "obstacle at (-1, -1) to (1, 1)."):
        route([net((0, 0), (100, 0))], ([(-1, -1, 1, 1)], []))


def _replace(index, value):
    args = [RULES, [[], []], VIAS, [net((0, 0), (10, 0))], BOUNDS, 4, 8, 0, 0, 0, 0]
    args[index] = value
    return args


@pytest.mark.parametrize("args, error, message", [
    (_replace(1, 5), TypeError, "'obstacles' must be a sequence."),
    (_replace(1, [[]]), ValueError, "'obstacles' must hold one entry per routing rule."),
    (_replace(2, 5), TypeError, "'vias' must be a sequence."),
    (_replace(2, [(0, [0], 1, 1)]), TypeError, "Via layers must be a sequence."),
    (_replace(2, [([0, 2], [0, 1], 1, 1)]), ValueError, "Via layer index is out of range."),
    (_replace(2, [([0, "a"], [0, 1], 1, 1)]), ValueError, "Via layer index is out of range."),
    (_replace(2, [([0, 1], [0], 1, 1)]), RuntimeError, "A via's metal layers must include the layers it joins."),
    (_replace(2, [([0, 1], [0, 1], -1, 1)]), RuntimeError, "Via footprint may not be negative."),
    (_replace(3, 5), TypeError, "'nets' must be a sequence."),
    (_replace(3, [net(None, (1, 1))]), TypeError, "'nets' cannot be 'None'."),
    (_replace(3, [net((0, 0), (1, 1), own=5)]), TypeError,
     "A net's own metal must be a sequence of (layer, structure) pairs."),
    (_replace(3, [net((0, 0), (1, 1), own=[(2, lumora.Rectangle((0, 0), (1, 1)))])]), ValueError,
     "A net's own metal names a layer out of range."),
    (_replace(3, [net((0, 0), (1, 1), own=[(0, "x")])]), TypeError, "A net's own metal must be given as structures."),
    (_replace(3, [((0, 0), 0, (1, 1), 0, [], 5, None, 0.0)]), TypeError,
     "Joinable conductor must be a sequence of (layer, polygon) pairs."),
    (_replace(3, [((0, 0), 0, (1, 1), 0, [], [((1, 0), "x")], None, 0.0)]), TypeError,
     "Joinable conductor must be given as polygons."),
    (_replace(3, [net((20, 0), (1, 1))]), RuntimeError, "Routing target (20, 0) lies outside the routing bounds."),
    (_replace(4, ((0, 0), (0, 10))), RuntimeError, "Electrical routing bounds must have positive area."),
    (_replace(4, ((0, 0), (float("inf"), 10))), ValueError, "Routing coordinates must be finite."),
    (_replace(4, ((0, 0), (1e11, 10))), ValueError, "Routing coordinates are out of range."),
    (_replace(5, 30), RuntimeError, "Mesh depth must be between 0 and 24."),
    (_replace(6, 0), RuntimeError, "Electrical routing needs at least one iteration."),
    (_replace(3, [net((0, 0), (10, 0), 2, 0)]), RuntimeError, "Routing layer index is out of range."),
])
def test_route_argument_messages(args, error, message):
    if message.startswith("Routing target"):
        args[4] = ((0, 0), (10, 10))
    with raises_exactly(error, message):
        lumora._electrical_route(*args)


def test_conductor_pairs_on_other_layers_are_ignored():
    conductor = [((2, 0), "not a structure")]
    [r] = route([((0, 0), 0, (50, 0), 0, [], conductor, None, 0.0)])
    assert r is not None


def test_no_nets_gives_an_empty_list_even_without_iterations():
    assert route([], iterations=0) == []


# ---- Hostile meshes ----

def run_isolated(code, timeout=120):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.strip()


def test_hostile_meshes_end_without_a_crash():
    out = run_isolated("""
        import lumora
        c = lumora.Component("c")
        c.add((1, 0), lumora.Rectangle((0, 0), (10, 10)))
        # Every width zero with a target: the refinement stops at the depth limit.
        cells = lumora._electrical_mesh(c, [((1, 0), 0, 0.1)], [(5, 5)], 3)
        print(max(cell["depth"] for cell in cells))
        for rules, targets in (([((1, 0), 1, 1)], [(-4.5e10, 4.5e10)]), ([((1, 0), float("nan"), 1)], [])):
            try:
                lumora._electrical_mesh(c, rules, targets, 3)
            except (ValueError, RuntimeError) as error:
                print(type(error).__name__, error)
        try:
            lumora._electrical_route([((1, 0), 1, 1)], [[]], [], [((0, 0), 0, (1, 1), 0, [], None, None, 0)],
                                     ((-9e13, -9e13), (9e13, 9e13)), 2, 1, 0, 0, 0, 0)
        except ValueError as error:
            print(error)
    """)
    lines = out.splitlines()
    assert lines[0] == "24"
    assert "Routing coordinates must be finite." in out
    assert lines[-1] == "Routing coordinates are out of range."
