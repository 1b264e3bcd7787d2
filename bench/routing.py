"""Route queries and the grid router of lumora against shapely, KLayout's module, gdstk and gdsfactory on the
same inputs.

Collisions: parallel route components (one strip polygon each: a rectangle, or a notched strip of eight
vertices) and rectangle obstacles spread over the band of the largest case; each library finds where
the routes grown by the clearance (mitred) overlap the obstacles. Obstacles do not overlap each other and grown routes do not reach their neighbours, so
that the areas of all results agree before a time counts. lumora answers the whole question of
_route_collisions (route pairs included, here none).

Lengths: one component holding 10^4 paths (a straight, a 90-degree arc and a straight each) measured by
_route_length, against the same paths as gdstk FlexPaths whose spine lengths are summed in Python.

Grid router: one net across an L x L um square (L = 100, 300, 1000) with one wall (10 um wide over the middle 60 %
of the height), grid 1 um, routed by _route_auto and by gdsfactory's route_astar (resolution 1, the wall's layer
avoided, Euler bends; its default clearance of 8 um); both routes are measured and must succeed with lengths within
25 % of each other before a time counts. A plain grid A* in C++ (bench/grid_astar_bench.cpp: 4-connected,
Manhattan heuristic, binary heap, no footprints) runs on the router's own occupancy bitmap next to the router's
search called from C++ on the same geometry.

Matching: _match_census_plan and _match_ride_bus on groups of 4 to 4096 nets against the plain Python
re-implementation in bench/match_reference.py (numpy-vectorised where it can be), both given the same inputs
(Python lists; for the census also numpy arrays); the result dicts must agree before a time counts. A time is the processor time of one call, from a
loop of calls lasting at least MATCH_SECONDS.

Geometric matching: groups of 4 to 64 finished route components 20 µm apart (straights, or nested L shapes),
route i needing 12 + 188 i / (n - 1) µm more, built by _route from Python section makers; _match_geometry
against the plain Python serpentine inserter of bench/serpentine_reference.py (same routes, same measure, stub
maker and waypoint applier; depth by secant steps, collisions by shapely). Both must match every route within the
tolerance, and lumora's routes must not collide (_route_collisions at clearance 0 and at half the gap), before a
time counts; measure calls per route are counted for both. Both sides run in one process, taking samples of about
80 ms of calls on fresh groups in turns; each reports the median of its samples (bench/match_geometry_bench.py).

Routed-group matching: groups of 4 to 64 nets routed by _route_auto (a parallel bundle and a fan) matched inside
the call, against the same routes matched by _match_geometry after building (bench/route_matching_bench.py).

Every case runs in a fresh process pinned to one core (the one idle longest over a moment before it starts);
times are processor times (the machine is shared, so wall times count the waits for a core), the best of
--repeat runs unless a case says otherwise.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy

from timing import quietest_cpu

GRID = 1e-3  # µm
PITCH = 2.0  # route spacing, µm
ROUTE_LENGTH = 200.0
ROUTE_WIDTH = 0.5
CLEARANCE = 0.5
OBSTACLES = 1000
MAX_ROUTES = 1000
PATHS = 10000
ARC_RADIUS = 5.0
TOLERANCE = 0.005  # µm, lumora's default curve tolerance
MATCH_SIZES = (4, 16, 64, 256, 1024, 4096)
MATCH_SECONDS = 0.2
BEND = (10.0, 5.0, 1.0)  # bend length, bend radius, straight index


def route_rings(count, notched):
    """The outline of each route: a strip, or a strip with a notch 0.2 high in its upper side."""
    rings = []
    for k in range(count):
        y0, y1 = k * PITCH, k * PITCH + ROUTE_WIDTH
        if notched:
            a, b = ROUTE_LENGTH * 0.4, ROUTE_LENGTH * 0.6
            rings.append([(0.0, y0), (ROUTE_LENGTH, y0), (ROUTE_LENGTH, y1), (b, y1), (b, y1 + 0.2), (a, y1 + 0.2),
                          (a, y1), (0.0, y1)])
        else:
            rings.append([(0.0, y0), (ROUTE_LENGTH, y0), (ROUTE_LENGTH, y1), (0.0, y1)])
    return rings


def geometric_bench():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import match_geometry_bench

    return match_geometry_bench


def route_matching_bench():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import route_matching_bench

    return route_matching_bench


def obstacle_boxes(seed=50):
    """Rectangles on a jittered grid over the band of the largest case; no two overlap."""
    rng = numpy.random.default_rng(seed)
    columns = 20
    rows = OBSTACLES // columns
    cell_x, cell_y = ROUTE_LENGTH / columns, MAX_ROUTES * PITCH / rows
    boxes = []
    for i in range(OBSTACLES):
        cx, cy = (i % columns) * cell_x, (i // columns) * cell_y
        w, h = rng.uniform(0.5, 3.0), rng.uniform(0.3, 1.9)
        x, y = cx + rng.uniform(0, cell_x - w), cy + rng.uniform(0, cell_y - h)
        boxes.append(tuple(round(v / GRID) * GRID for v in (x, y, x + w, y + h)))
    return boxes


def path_specs(count=PATHS, seed=7):
    """Start point, first straight length and last straight length of each path."""
    rng = numpy.random.default_rng(seed)
    starts = numpy.round(rng.uniform(0, 5000, size=(count, 2)) / GRID) * GRID
    lengths = numpy.round(rng.uniform(1, 50, size=(count, 2)) / GRID) * GRID
    return [(tuple(s), a, b) for s, (a, b) in zip(starts, lengths)]


def collisions_case(library, routes, notched):
    rings = route_rings(routes, notched)
    boxes = obstacle_boxes()
    if library == "lumora":
        import lumora

        components = []
        for k, ring in enumerate(rings):
            c = lumora.Component(f"route{k}")
            c.add((1, 0), lumora.Polygon(ring))
            components.append(c)
        obstacles = [lumora.Rectangle((x0, y0), (x1, y1)) for x0, y0, x1, y1 in boxes]

        def run():
            return lumora._route_collisions(components, obstacles, None, CLEARANCE)

        def area(result):
            assert result[1] == []
            return sum(abs(p.area()) for p in result[0])

        return (lambda: run), area
    if library == "shapely":
        import shapely

        def setup():
            grown_inputs = shapely.polygons(rings)
            obstacles = shapely.box(*numpy.array(boxes).T)

            def run():
                tree = shapely.STRtree(obstacles)
                grown = shapely.buffer(grown_inputs, CLEARANCE, join_style="mitre", mitre_limit=5.0)
                route_index, obstacle_index = tree.query(grown)
                return shapely.intersection(grown[route_index], obstacles[obstacle_index])

            return run

        return setup, lambda result: float(shapely.area(result).sum())
    import klayout.db as db

    def dbu(v):
        return int(round(v / GRID))

    def setup():
        routes_region = db.Region()
        for ring in rings:
            routes_region.insert(db.Polygon([db.Point(dbu(x), dbu(y)) for x, y in ring]))
        obstacle_region = db.Region()
        for x0, y0, x1, y1 in boxes:
            obstacle_region.insert(db.Box(dbu(x0), dbu(y0), dbu(x1), dbu(y1)))
        d = dbu(CLEARANCE)
        return lambda: routes_region.sized(d, d, 5) & obstacle_region

    return setup, lambda result: result.area() * GRID * GRID


def length_case(library):
    specs = path_specs()
    quarter = ARC_RADIUS * math.pi / 2
    expected = sum(a + quarter + b for _, a, b in specs)
    if library == "lumora":
        import lumora

        component = lumora.Component("paths")
        for start, a, b in specs:
            path = lumora.Path(start, ROUTE_WIDTH).segment((a, 0), relative=True).turn(90, ARC_RADIUS)
            component.add((1, 0), path.segment((0, b), relative=True))
        return (lambda: (lambda: lumora._route_length(component, (1, 0), None))), lambda result: result, expected
    import gdstk

    def setup():
        paths = []
        for start, a, b in specs:
            path = gdstk.FlexPath(start, ROUTE_WIDTH, tolerance=TOLERANCE)
            path.segment((a, 0), relative=True).turn(ARC_RADIUS, math.pi / 2).segment((0, b), relative=True)
            paths.append(path)

        def run():
            total = 0.0
            for path in paths:
                spine = path.spine()
                total += float(numpy.hypot(*numpy.diff(spine, axis=0).T).sum())
            return total

        return run

    return setup, lambda result: result, expected


WALL_LAYER = (2, 0)
GRID_RADIUS = 5.0


def grid_case(library, size):
    """The net and wall of one grid case; returns a setup giving the call and a measure of its result."""
    wall = (size / 2 - 5, 0.2 * size, size / 2 + 5, 0.8 * size)
    if library == "lumora":
        import lumora

        spec = lumora.PortSpec("wg", 0.5, (-1, 1), path_profiles={"core": (0.5, 0, (1, 0))})

        def section(name, end, end_direction, path):
            c = lumora.Component(name)
            c.add((1, 0), path)
            c.add_port(lumora.Port((0, 0), 0, spec))
            c.add_port(lumora.Port(end, end_direction, spec))
            return c

        def straight(endpoint, **kwargs):
            c = section("straight", endpoint, 180, lumora.Path((0, 0), 0.5).segment(endpoint))
            angle = math.degrees(math.atan2(endpoint[1], endpoint[0]))
            c.ports["P0"].input_direction, c.ports["P1"].input_direction = angle, angle + 180
            return c

        def s_bend(length, offset, **kwargs):
            return section("s_bend", (length, offset), 180, lumora.Path((0, 0), 0.5).s_bend((length, offset)))

        def device(direction):
            c = lumora.Component("device")
            x0 = -10 if direction == 180 else 0
            c.add((1, 0), lumora.Rectangle((x0, -1), (x0 + 10, 1)))
            c.add_port(lumora.Port((0, 0), direction, spec))
            return c

        bend = section("bend", (GRID_RADIUS, GRID_RADIUS), 270,
                       lumora.Path((0, 0), 0.5).turn(90, GRID_RADIUS))

        def setup():
            top = lumora.Component("top")
            a = lumora.Reference(device(180), (0, size / 2))
            b = lumora.Reference(device(0), (size, size / 2))
            top.add_reference(a)
            top.add_reference(b)
            obstacles = [lumora.Rectangle(wall[:2], wall[2:])]
            arguments = [top, [((a, "P0", 0), (b, "P0", 0))], bend, None, None, straight, {}, s_bend, {}, spec,
                         obstacles, 0, False, GRID_RADIUS, 1.0, 10 ** 9, 1.0, 20.0, 20.0, 20.0, 0.0, 0, 0.0,
                         [(1, 0)], 0.0, None, -1.0, 0, 0.0, False, False, False, None]

            def run():
                stats = lumora._route_auto(*arguments)
                routes = [r.component for r in top.references if r.component.name.startswith("route_auto_")]
                return stats["routes"][0], sum(lumora._route_length(c, (1, 0), None) for c in routes)

            return run

        def measure(result):
            net, length = result
            return {"success": net["success"], "iterations": net["iterations"], "graph_nodes": net["graph_nodes"],
                    "search_time": net["search_time_us"] * 1e-6, "length": length}

        return setup, measure
    import logging

    import gdsfactory as gf

    logging.disable(logging.CRITICAL)
    gf.gpdk.PDK.activate()

    def setup():
        c = gf.Component()
        s1 = c << gf.components.straight(length=10)
        s2 = c << gf.components.straight(length=10)
        s1.move((-10, size / 2))
        s2.move((size, size / 2))
        c.add_polygon([(wall[0], wall[1]), (wall[2], wall[1]), (wall[2], wall[3]), (wall[0], wall[3])],
                      layer=WALL_LAYER)

        def run():
            try:
                route = gf.routing.route_astar(c, s1.ports["o2"], s2.ports["o1"], resolution=1,
                                               avoid_layers=[WALL_LAYER], bend="bend_euler")
            except RuntimeError:
                return None
            return route.length * c.kcl.dbu

        return run

    def measure(length):
        return {"success": length is not None, "length": length}

    return setup, measure


def census_inputs(count, seed=53):
    """Measured lengths and even bend counts of a group: the census climbs a few rungs of its ladder."""
    rng = numpy.random.default_rng(seed + count)
    lengths = [float(v) for v in numpy.round(rng.uniform(100, 140, size=count) / GRID) * GRID]
    bends = [int(v) for v in rng.choice([0, 4, 8], size=count)]
    return lengths, bends


def ride_inputs(count, seed=53):
    """An ordered fan along y: sources on y = 0 and goals on one line beyond the risers of every lane."""
    rng = numpy.random.default_rng(seed + count)
    pitch = 10.0
    run = 2 * (BEND[1] + 2 + count * 6.5) + 100
    jitter = numpy.round(rng.uniform(0, 2, size=(count, 2)) / GRID) * GRID
    shift = 37.0 if count % 2 else -37.0
    return [((i * pitch + float(a), 0.0), (i * pitch + shift + float(b), run)) for i, (a, b) in enumerate(jitter)]


def match_case(kind, library, count):
    import lumora

    if library == "lumora":
        census, ride = lumora._match_census_plan, lumora._match_ride_bus
    else:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import match_reference

        census = match_reference.census_plan
        grid = lumora.config.grid

        def ride(*args):
            return match_reference.ride_bus(*args, grid=grid)

    if kind.startswith("census"):
        lengths, bends = census_inputs(count)
        if kind.endswith("arrays"):
            lengths, bends = numpy.array(lengths), numpy.array(bends)
        return lambda: census(lengths, bends, *BEND, 0.001)
    nets = ride_inputs(count)
    return lambda: ride(nets, 0.0, 5.0, *BEND)


def run_match_case(args):
    call = match_case(args.kind.split("-", 1)[1], args.library, args.routes)
    result = call()
    best = math.inf
    for _ in range(args.repeat):
        calls = 0
        start = time.process_time()
        while True:
            call()
            calls += 1
            spent = time.process_time() - start
            if spent >= MATCH_SECONDS:
                break
        best = min(best, spent / calls)
    print(json.dumps({"time": best, "value": result}))


def same_result(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_result(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same_result(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return abs(a - b) <= 1e-9 * max(1.0, abs(a))
    return a == b


def match_table(repeat):
    print("\n| question | nets | lumora (µs) | Python reference (µs) | speed-up |")
    print("|---|---:|---:|---:|---:|")
    names = {"match-census": "_match_census_plan, lists", "match-census-arrays": "_match_census_plan, arrays",
             "match-ride": "_match_ride_bus"}
    for kind in names:
        times = {}
        for count in MATCH_SIZES:
            results = {library: spawn(kind, library, count, repeat) for library in ("lumora", "python")}
            if not same_result(results["lumora"]["value"], results["python"]["value"]):
                raise SystemExit(f"{kind}, {count} nets: results differ: {results}")
            if kind == "match-ride" and not results["lumora"]["value"]["handled"]:
                raise SystemExit(f"{kind}, {count} nets: the plan failed: {results['lumora']['value']['notes']}")
            times[count] = results["lumora"]["time"]
            print(f"| {names[kind]} | {count} | {results['lumora']['time'] * 1e6:.2f} | "
                  f"{results['python']['time'] * 1e6:.1f} | {results['python']['time'] / results['lumora']['time']:.0f}x |",
                  flush=True)
        steps = ", ".join(f"{times[b] / times[a]:.1f}x" for a, b in zip(MATCH_SIZES, MATCH_SIZES[1:]))
        print(f"\nlumora's {kind} time per 4x more nets: {steps}")


BUS_PORT_PITCH = 1.9  # µm, below the routing pitch (collision offset 0.5 on grid 1: 2 cells)
REVERSED_PITCH = 10.0  # µm: room for a crossing (6 µm) between neighbours
BUS_RADIUS = 10.0
BUS_SIZES = (8, 32, 128)
BUS_ROUNDS = 5
REVERSED_TIMEOUT = 600  # s of wall time per reversed bus case


def bus_geometry(count, reverse):
    """Source ports on the +x face of one block, target ports on the -x face of another, shifted up so that
    every net turns twice (parallel), or in reversed order straight across (reversed)."""
    if reverse:
        span = (count - 1) * REVERSED_PITCH
        return REVERSED_PITCH, span, span + 60.0, 0.0
    span = (count - 1) * BUS_PORT_PITCH
    return BUS_PORT_PITCH, span, 2 * count + 60.0, 2 * span + 40.0


def bus_case(library, count, reverse=False, reorder=False, crossings=0, rounds=BUS_ROUNDS):
    pitch, span, length, shift = bus_geometry(count, reverse)
    targets = [count - 1 - i if reverse else i for i in range(count)]
    if library == "lumora":
        import lumora

        spec = lumora.PortSpec("wg", 0.5, (-1, 1), path_profiles={"core": (0.5, 0, (1, 0))})

        def section(name, end, end_direction, path):
            c = lumora.Component(name)
            c.add((1, 0), path)
            c.add_port(lumora.Port((0, 0), 0, spec))
            c.add_port(lumora.Port(end, end_direction, spec))
            return c

        def straight(endpoint, **kwargs):
            c = section("straight", endpoint, 180, lumora.Path((0, 0), 0.5).segment(endpoint))
            angle = math.degrees(math.atan2(endpoint[1], endpoint[0]))
            c.ports["P0"].input_direction, c.ports["P1"].input_direction = angle, angle + 180
            return c

        def s_bend(length, offset, **kwargs):
            return section("s_bend", (length, offset), 180, lumora.Path((0, 0), 0.5).s_bend((length, offset)))

        bend = section("bend", (BUS_RADIUS, BUS_RADIUS), 270, lumora.Path((0, 0), 0.5).turn(90, BUS_RADIUS))
        crossing = lumora.Component("crossing")
        crossing.add((1, 0), lumora.Rectangle((-3, -0.25), (3, 0.25)), lumora.Rectangle((-0.25, -3), (0.25, 3)))
        for center, direction in [((-3, 0), 0), ((3, 0), 180), ((0, -3), 90), ((0, 3), 270)]:
            crossing.add_port(lumora.Port(center, direction, spec))

        def block(direction):
            c = lumora.Component("block")
            x0 = -10 if direction == 180 else 0
            c.add((1, 0), lumora.Rectangle((x0, -1), (x0 + 10, span + 1)))
            for i in range(count):
                c.add_port(lumora.Port((0, i * pitch), direction, spec), f"P{i}")
            return c

        def setup():
            top = lumora.Component("top")
            a = lumora.Reference(block(180), (0, 0))
            b = lumora.Reference(block(0), (length, shift))
            top.add_reference(a)
            top.add_reference(b)
            nets = [((a, f"P{i}", 0), (b, f"P{targets[i]}", 0)) for i in range(count)]
            arguments = [top, nets, bend, None, crossing if crossings else None, straight, {}, s_bend, {}, spec, [],
                         crossings, reorder, BUS_RADIUS, 1.0, 10 ** 6, 1.0, 20.0, 20.0, 5.0, 0.0, 0, 0.0, [(1, 0)],
                         0.5, None, -1.0, rounds, 1.0, True, False, False, None]

            def run():
                stats = lumora._route_auto(*arguments)
                pieces = [r.component for r in top.references if r.component.name.startswith("route_auto_")]
                return stats, sum(lumora._route_length(c, (1, 0), None) for c in pieces)

            return run

        def measure(result):
            stats, total = result
            rules = {}
            for r in stats["routes"]:
                if not r["success"]:
                    rules[r["failure_rule"]] = rules.get(r["failure_rule"], 0) + 1
            return {"failed": stats["failed_nets"], "length": total, "crossings": stats["total_crossings"],
                    "reroute_time": stats["reroute_time_us"] * 1e-6, "rules": rules}

        return setup, measure
    import logging

    import gdsfactory as gf

    logging.disable(logging.CRITICAL)
    gf.gpdk.PDK.activate()

    def setup():
        c = gf.Component()
        left = gf.Component()
        right = gf.Component()
        for k, (block, direction, x0) in enumerate(((left, 0, -10), (right, 180, 0))):
            block.add_polygon([(x0, -1), (x0 + 10, -1), (x0 + 10, span + 1), (x0, span + 1)], layer=(1, 0))
            for i in range(count):
                block.add_port(f"p{i}", center=(0, i * pitch), width=0.5, orientation=direction,
                               layer=(1, 0))
        a = c << left
        b = c << right
        b.move((length, shift))
        ports1 = [a.ports[f"p{i}"] for i in range(count)]
        ports2 = [b.ports[f"p{targets[i]}"] for i in range(count)]
        xs = gf.cross_section.strip(width=0.5, radius=BUS_RADIUS)

        def run():
            try:
                routes = gf.routing.route_bundle(c, ports1, ports2, cross_section=xs, separation=2.0, bend="bend_circular",
                                                 on_collision=None)
            except Exception:
                return None
            return sum(r.length for r in routes) * c.kcl.dbu

        return run

    def measure(length):
        return {"failed": None if length is None else 0, "length": length}

    return setup, measure


def run_case(args):
    # One core, the quietest: every library runs single-threaded.
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {quietest_cpu(os.sched_getaffinity(0))})
    if args.kind.startswith("geometric-"):
        geometric_bench().run_case(args)
        return
    if args.kind.startswith("routed-"):
        route_matching_bench().run_case(args)
        return
    if args.kind == "grid":
        setup, measure = grid_case(args.library, args.routes)
        best, result = math.inf, None
        for _ in range(args.repeat):
            compute = setup()
            start = time.process_time()
            result = compute()
            best = min(best, time.process_time() - start)
        print(json.dumps(dict(measure(result), time=best)))
        return
    if args.kind.startswith("bus"):
        options = json.loads(args.options)
        setup, measure = bus_case(args.library, args.routes, **options)
        best, result = math.inf, None
        for _ in range(args.repeat):
            compute = setup()
            start = time.process_time()
            result = compute()
            best = min(best, time.process_time() - start)
        print(json.dumps(dict(measure(result), time=best)))
        return
    if args.kind.startswith("match-"):
        run_match_case(args)
        return
    if args.kind == "collisions":
        setup, measure = collisions_case(args.library, args.routes, args.notched)
        expected = None
    else:
        setup, measure, expected = length_case(args.library)
    best = math.inf
    result = None
    for _ in range(args.repeat):
        compute = setup()
        start = time.process_time()
        result = compute()
        best = min(best, time.process_time() - start)
    print(json.dumps({"time": best, "value": measure(result), "expected": expected}))


def spawn(kind, library, routes, repeat, notched=False, options=None, timeout=None):
    command = [sys.executable, __file__, "--case", "--kind", kind, "--library", library, "--routes", str(routes),
               "--repeat", str(repeat)] + (["--notched"] if notched else [])
    if options is not None:
        command += ["--options", json.dumps(options)]
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    output = subprocess.run(command, check=True, capture_output=True, text=True, env=environment,
                            timeout=timeout).stdout
    return json.loads(output.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--case", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--kind")
    parser.add_argument("--library")
    parser.add_argument("--routes", type=int, default=0)
    parser.add_argument("--notched", action="store_true")
    parser.add_argument("--geometric", action="store_true", help="run only the geometric matching table")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--grid-only", action="store_true", help="only the grid router cases")
    parser.add_argument("--astar", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                         "dev", "grid_astar_bench"),
                        help="the grid A* baseline executable")
    parser.add_argument("--matching", action="store_true", help="run only the matching table")
    parser.add_argument("--bus-only", action="store_true", help="only the bus cases")
    parser.add_argument("--parallel-buses", action="store_true", help="only the parallel buses against route_bundle")
    parser.add_argument("--route-matching", action="store_true", help="only the routed-group matching table")
    parser.add_argument("--options", default="{}", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        run_case(args)
        return
    if args.geometric:
        geometric_bench().table(args.repeat, spawn)
        return
    if args.matching:
        match_table(args.repeat)
        return
    if args.bus_only or args.parallel_buses:
        buses(args)
        return
    if args.route_matching:
        route_matching_bench().table(args.repeat, spawn)
        return
    if not args.grid_only:
        queries(args)
    grid(args)
    if not args.grid_only:
        buses(args)


def buses(args):
    print(f"\nbuses: N nets, port pitch {BUS_PORT_PITCH} um (routing pitch 2 um), radius {BUS_RADIUS} um, grid 1 um; "
          f"processor times in seconds, best of {args.repeat}")
    print("| N | lumora | lumora, net_reorder | route_bundle | route_bundle / lumora | failed nets (plain / reorder) "
          "| rule of each failed net | total length | route_bundle length |")
    print("|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    times = {}
    for count in BUS_SIZES:
        repeat = args.repeat if count <= 32 else 1
        plain = spawn("bus", "lumora", count, repeat, options={})
        ordered = spawn("bus", "lumora", count, repeat, options={"reorder": True})
        peer = spawn("bus", "gdsfactory", count, repeat)
        for result in (plain, ordered):
            # Every net is routed or names the rule that stopped it.
            if sum(result["rules"].values()) != result["failed"] or "" in result["rules"]:
                raise SystemExit(f"bus N={count}: failed nets without a rule: {result['rules']}")
        ratio = "-"
        if peer["length"] is not None and not plain["failed"]:
            if abs(plain["length"] - peer["length"]) > 0.25 * peer["length"]:
                raise SystemExit(f"bus N={count}: total lengths {plain['length']} and {peer['length']} disagree")
            ratio = f"{peer['time'] / plain['time']:.2f}x"
        times[count] = plain["time"]
        peer_length = f"{peer['length']:.0f}" if peer["length"] is not None else "failed"
        rules = ", ".join(f"{rule} {n}" for rule, n in sorted(plain["rules"].items())) or "-"
        print(f"| {count} | {plain['time']:.3f} | {ordered['time']:.3f} | {peer['time']:.3f} | {ratio} | "
              f"{plain['failed']} / {ordered['failed']} | {rules} | {plain['length']:.0f} | {peer_length} |",
              flush=True)
    steps = ", ".join(f"{times[b] / times[a]:.1f}x" for a, b in zip(BUS_SIZES, BUS_SIZES[1:]))
    print(f"\nlumora's time per 4x more nets: {steps}")
    if not args.parallel_buses:
        reversed_buses()


def reversed_buses():
    print(f"\nreversed buses (every pair of nets crosses once), port pitch {REVERSED_PITCH} um; no peer")
    print("| N | max_crossings | rounds | time | reroute time | failed nets | crossings | rule of each failed net |")
    print("|---:|---:|---:|---:|---:|---:|---:|---|")
    for count in (8, 32, 128):
        for crossings, rounds in ((-1, 0), (-1, BUS_ROUNDS), (0, 0), (0, BUS_ROUNDS)):
            if count == 128 and crossings == 0:
                continue
            try:
                result = spawn("bus", "lumora", count, 1, timeout=REVERSED_TIMEOUT,
                               options={"reverse": True, "crossings": crossings, "rounds": rounds})
            except subprocess.TimeoutExpired:
                print(f"| {count} | {crossings} | {rounds} | not finished in {REVERSED_TIMEOUT} s (wall) | | | | |",
                      flush=True)
                continue
            rules = ", ".join(f"{rule} {n}" for rule, n in sorted(result["rules"].items())) or "-"
            print(f"| {count} | {crossings} | {rounds} | {result['time']:.3f} | {result['reroute_time']:.3f} | "
                  f"{result['failed']} | {result['crossings']} | {rules} |", flush=True)


def grid(args):
    print(f"\ngrid router: one net across L x L um with one wall, grid 1 um; processor times in seconds, best of "
          f"{args.repeat}")
    print("| L | lumora _route_auto | search | iterations | graph_nodes | route_astar | ratio | C++ search | "
          "plain A* | A* iterations | A* nodes | search / A* |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size in (100, 300, 1000):
        ours = spawn("grid", "lumora", size, args.repeat)
        peer = spawn("grid", "gdsfactory", size, 1 if size > 300 else args.repeat)
        if not ours["success"]:
            raise SystemExit(f"grid L={size}: lumora found no route")
        ratio = "-"
        if peer["success"]:
            if abs(ours["length"] - peer["length"]) > 0.25 * peer["length"]:
                raise SystemExit(f"grid L={size}: route lengths {ours['length']} and {peer['length']} disagree")
            ratio = f"{peer['time'] / ours['time']:.1f}x"
        baseline = json.loads(subprocess.run([args.astar, str(size), str(args.repeat)], check=True, capture_output=True,
                                             text=True).stdout.strip().splitlines()[-1])
        if not baseline["astar_success"] or not baseline["router_success"]:
            raise SystemExit(f"grid L={size}: the C++ searches failed")
        # Arcs cut the corners of the grid's shortest path by (2 - pi / 2) r each.
        if ours["length"] < 0.9 * baseline["astar_length"]:
            raise SystemExit(f"grid L={size}: route much shorter than the grid shortest path")
        peer_time = f"{peer['time']:.3f}" if peer["success"] else f"failed ({peer['time']:.1f})"
        print(f"| {size} | {ours['time']:.4f} | {ours['search_time']:.4f} | {ours['iterations']} | "
              f"{ours['graph_nodes']} | {peer_time} | {ratio} | {baseline['router_time']:.4f} | "
              f"{baseline['astar_time']:.4f} | {baseline['astar_iterations']} | {baseline['astar_nodes']} | "
              f"{baseline['router_time'] / baseline['astar_time']:.0f}x |", flush=True)


def queries(args):
    print(f"one core per case; best of {args.repeat}; processor times in seconds")
    print("| question | lumora | shapely | klayout | gdstk | ratio to the faster peer |")
    print("|---|---:|---:|---:|---:|---:|")
    growth = {}
    for notched in (False, True):
        shape = "notched strips" if notched else "strips"
        for routes in (100, 1000):
            results = {library: spawn("collisions", library, routes, args.repeat, notched)
                       for library in ("lumora", "shapely", "klayout")}
            reference = results["lumora"]["value"]
            for name, value in results.items():
                if abs(value["value"] - reference) > 1e-6 * reference:
                    raise SystemExit(f"collisions, {shape}, {routes} routes: {name} area {value['value']} differs "
                                     f"from {reference}")
            best = min(results["shapely"]["time"], results["klayout"]["time"])
            growth[(shape, routes)] = results["lumora"]["time"]
            print(f"| _route_collisions, {routes} {shape}, {OBSTACLES} obstacles | {results['lumora']['time']:.4f} | "
                  f"{results['shapely']['time']:.4f} | {results['klayout']['time']:.4f} | - | "
                  f"{results['lumora']['time'] / best:.2f} |", flush=True)
    results = {library: spawn("length", library, 0, args.repeat) for library in ("lumora", "gdstk")}
    for name, value in results.items():
        # Arcs are polylines within the curve tolerance in both libraries.
        if abs(value["value"] - value["expected"]) > 1e-4 * value["expected"]:
            raise SystemExit(f"length: {name} total {value['value']} differs from {value['expected']}")
    print(f"| _route_length, {PATHS} paths | {results['lumora']['time']:.4f} | - | - | "
          f"{results['gdstk']['time']:.4f} | {results['lumora']['time'] / results['gdstk']['time']:.2f} |")
    for shape in ("strips", "notched strips"):
        print(f"\nlumora's collision time from 100 to 1000 {shape}: "
              f"{growth[(shape, 1000)] / growth[(shape, 100)]:.1f}x", end="")
    print()
    match_table(args.repeat)
    geometric_bench().table(args.repeat, spawn)
    route_matching_bench().table(args.repeat, spawn)


if __name__ == "__main__":
    main()
