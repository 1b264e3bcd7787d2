"""Polygon-set operations of lumora against shapely, gdstk and KLayout's module on the same inputs.

Every case runs in a fresh process (so peak memory belongs to that case alone); results must agree on
area before a time counts. Single-thread cases pin the process to one core (the quietest at its start), so
every library runs single-threaded; the all-core column is lumora with every core.
"""

import argparse
import ctypes
import gc
import json
import math
import os
import subprocess
import sys
import time

import numpy

from timing import quietest_cpu

GRID = 1e-3  # µm; inputs are snapped to it and every library works on it
LIBRARIES = ("lumora", "shapely", "gdstk", "klayout")
ROWS = {
    "union of squares": ("union", 4),
    "union of 64-gons": ("union", 64),
    "intersection of squares": ("intersection", 4),
    "intersection of 64-gons": ("intersection", 64),
    "intersection of dense 64-gons": ("intersection", 64),
    "offset with round joins": ("round", 4),
    "offset with mitred joins": ("mitre", 4),
    "self-intersecting polygon and a square": ("self", 0),
    "construction of 64-gons": ("construct", 64),
}
# Shapes per unit of area: the spread of the dense rows is about half that of the others.
DENSE = {"intersection of dense 64-gons": 1.0}
OFFSET = 0.05
TOLERANCE = 0.005  # arc tolerance of round joins, µm (lumora's default)


def random_rings(count, sides, seed, spread=2.8):
    """Squares or regular polygons, placed so that about half of them overlap a neighbour (at the
    default spread; at 1.0 each shape overlaps several)."""
    rng = numpy.random.default_rng(seed)
    extent = math.sqrt(count) * spread
    centres = rng.uniform(0, extent, size=(count, 2))
    radii = rng.uniform(0.4, 0.9, size=count)
    if sides == 4:
        corners = numpy.array([(-1, -1), (1, -1), (1, 1), (-1, 1)], dtype=float)
        rings = centres[:, None, :] + radii[:, None, None] * corners[None, :, :]
    else:
        angles = rng.uniform(0, 1, size=(count, 1)) + numpy.arange(sides)[None, :] * (2 * math.pi / sides)
        rings = centres[:, None, :] + radii[:, None, None] * numpy.stack((numpy.cos(angles), numpy.sin(angles)), -1)
    return numpy.round(rings / GRID) * GRID


def self_intersecting_ring(vertices, seed=5):
    """A closed curve winding round its centre once per 3 vertices with random radii: many crossings, and
    every winding number is positive or zero, so all libraries' fill rules agree."""
    rng = numpy.random.default_rng(seed)
    turns = max(1, vertices // 3)
    angles = numpy.arange(vertices) * (2 * math.pi * turns / vertices) + rng.uniform(-0.2, 0.2, vertices)
    angles = numpy.sort(angles)
    radii = rng.uniform(20, 100, vertices)
    ring = numpy.column_stack((radii * numpy.cos(angles), radii * numpy.sin(angles)))
    return numpy.round(ring / GRID) * GRID


def inputs(row, size):
    kind, sides = ROWS[row]
    if kind == "self":
        square = numpy.array([(-30.0, -30.0), (60.0, -30.0), (60.0, 60.0), (-30.0, 60.0)])
        return kind, [self_intersecting_ring(size)], [square]
    rings = random_rings(size, sides, seed=size + sides, spread=DENSE.get(row, 2.8))
    if kind == "intersection":
        half = len(rings) // 2
        return kind, list(rings[:half]), list(rings[half:])
    return kind, list(rings), []


def round_segments():
    # Segments per quarter circle for the arc tolerance.
    return max(1, math.ceil(math.pi / 2 / (2 * math.acos(1 - TOLERANCE / OFFSET))))


def prepare(library, kind, a, b):
    """Returns a function that builds the library's inputs and gives the timed call, and one measuring the
    result's area. Inputs are built afresh for every repetition (untimed), so that nothing one run caches
    in them (KLayout keeps the merged form of a region) speeds up the next."""
    if library == "lumora":
        import lumora as lm

        area = lambda result: sum(p.area() for p in result)

        def setup():
            if kind == "construct":
                return lambda: [lm.Polygon(r) for r in a]
            pa, pb = [lm.Polygon(r) for r in a], [lm.Polygon(r) for r in b]
            if kind in ("union", "self"):
                return lambda: lm.boolean(pa, pb, "+")
            if kind == "intersection":
                return lambda: lm.boolean(pa, pb, "*")
            return lambda: lm.offset(pa, OFFSET, round_joins=kind == "round")

        return setup, area
    if library == "gdstk":
        import gdstk

        area = lambda result: sum(p.area() for p in result)

        def setup():
            if kind == "construct":
                return lambda: [gdstk.Polygon(r) for r in a]
            pa, pb = [gdstk.Polygon(r) for r in a], [gdstk.Polygon(r) for r in b]
            if kind in ("union", "self"):
                return lambda: gdstk.boolean(pa, pb, "or", precision=GRID)
            if kind == "intersection":
                return lambda: gdstk.boolean(pa, pb, "and", precision=GRID)
            join = "round" if kind == "round" else "miter"
            return lambda: gdstk.offset(pa, OFFSET, join=join, tolerance=TOLERANCE, precision=GRID, use_union=True)

        return setup, area
    if library == "klayout":
        import klayout.db as db

        def region(rings):
            r = db.Region()
            for ring in rings:
                r.insert(db.Polygon([db.Point(int(round(x / GRID)), int(round(y / GRID))) for x, y in ring]))
            return r

        area = lambda result: result.area() * GRID * GRID
        if kind == "construct":
            # Polygons one by one from their points, in database units.
            area = lambda result: sum(p.area() for p in result) * GRID * GRID
            return (lambda: lambda: [db.Polygon([db.Point(int(round(x / GRID)), int(round(y / GRID))) for x, y in ring])
                                     for ring in a]), area
        if kind == "round":
            return None, None  # no round joins: corners are cut, the outline differs
        d = int(round(OFFSET / GRID))

        def setup():
            ra, rb = region(a), region(b)
            if kind in ("union", "self"):
                return lambda: (ra + rb).merged()
            if kind == "intersection":
                return lambda: ra & rb
            # Sized polygons overlap; merged, they are the same product as the others' results.
            return lambda: ra.sized(d, d, 5).merged()

        return setup, area
    import shapely

    area = lambda result: result.area
    if kind == "self":
        return None, None  # a self-intersecting ring is not a valid input there
    if kind == "construct":
        # The vectorised constructor, all rings in one array.
        stacked = numpy.asarray(a)
        return (lambda: lambda: shapely.polygons(stacked)), lambda result: float(numpy.sum(shapely.area(result)))

    def setup():
        pa, pb = [shapely.Polygon(r) for r in a], [shapely.Polygon(r) for r in b]
        if kind == "union":
            return lambda: shapely.union_all(pa)
        if kind == "intersection":
            return lambda: shapely.intersection(shapely.union_all(pa), shapely.union_all(pb))
        style = "round" if kind == "round" else "mitre"
        return lambda: shapely.union_all(shapely.buffer(pa, OFFSET, quad_segs=round_segments(), join_style=style,
                                                        mitre_limit=5.0))

    return setup, area


def memory_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def release_free_memory():
    """Gives the allocator's free pages back to the system, so that the baseline is the memory in use: a
    heap left with freed pages (the temporaries of building the inputs) would otherwise take a library's
    first allocations without any growth of the resident size."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (AttributeError, OSError):
        pass


def run_case(args):
    if args.threads == 1:
        os.sched_setaffinity(0, {quietest_cpu(os.sched_getaffinity(0))})
    kind, a, b = inputs(args.row, args.size)
    setup, area = prepare(args.library, kind, a, b)
    if setup is None:
        print(json.dumps(None))
        return
    if args.library == "lumora":
        import lumora as lm

        lm.extension._polygon_set_options(threads=args.threads)
    best = math.inf
    cpu = 0.0
    peak = 0
    for repetition in range(args.repeat):
        result = None
        compute = setup()
        if repetition == 0:
            # Peak memory of the first run, above what the inputs took.
            release_free_memory()
            before = memory_kb("VmRSS:")
            try:
                with open("/proc/self/clear_refs", "w") as refs:
                    refs.write("5")
            except OSError:
                pass
        start, cpu_start = time.perf_counter(), time.process_time()
        result = compute()
        elapsed = time.perf_counter() - start
        if elapsed < best:
            best, cpu = elapsed, time.process_time() - cpu_start
        if repetition == 0:
            peak = memory_kb("VmHWM:") - before
        if repetition + 1 < args.repeat:
            del compute
    invalid = None
    if args.library == "lumora" and kind != "construct":
        try:
            import shapely

            invalid = sum(not shapely.Polygon(p.vertices, p.holes).is_valid for p in result)
        except ImportError:
            pass
    print(json.dumps({"time": best, "cpu": cpu, "area": area(result), "peak_mb": peak / 1024, "invalid": invalid}))


def spawn(row, size, library, threads, repeat):
    command = [sys.executable, __file__, "--case", "--row", row, "--size", str(size), "--library", library,
               "--threads", str(threads), "--repeat", str(repeat)]
    # numpy's BLAS threads (idle here) would otherwise spin beside the pinned case.
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    output = subprocess.run(command, check=True, capture_output=True, text=True, env=environment).stdout
    return json.loads(output.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--case", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--row")
    parser.add_argument("--size", type=int)
    parser.add_argument("--library")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", default="1000,10000,100000", help="shape counts")
    parser.add_argument("--self-sizes", default="1000,2000,4000", help="vertex counts of the self-intersecting row")
    parser.add_argument("--rows", default=",".join(ROWS), help="rows to run, comma separated")
    parser.add_argument("--peers", default=",".join(LIBRARIES[1:]), help="peer libraries to run, comma separated")
    args = parser.parse_args(argv)
    if args.case:
        run_case(args)
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; best of {args.repeat}; times in seconds; memory is the peak above the inputs, MB")
    header = ("| workload | n | lumora 1 thread | lumora all cores | shapely | gdstk | klayout | ratio 1 thread "
              "| ratio all cores | cpu / wall all cores | memory lumora | memory leanest peer | invalid |")
    print(header)
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in args.rows.split(","):
        row_sizes = [int(s) for s in args.self_sizes.split(",")] if ROWS[row][0] == "self" else sizes
        for size in row_sizes:
            results = {library: None for library in LIBRARIES}
            for library in ["lumora"] + args.peers.split(","):
                results[library] = spawn(row, size, library, 1, args.repeat)
            results["lumora all"] = spawn(row, size, "lumora", 0, args.repeat)
            reference = results["lumora"]["area"]
            # Crossings of slanted edges are rounded to the grid (exactly by lumora, gdstk and KLayout, not at
            # all by shapely), so curved inputs agree to less than integer inputs do.
            tolerance = {"round": 1e-3, "mitre": 1e-6}.get(ROWS[row][0], 1e-6 if ROWS[row][1] == 4 else 2e-5)
            for name, value in results.items():
                if value is not None and abs(value["area"] - reference) > tolerance * abs(reference):
                    raise SystemExit(f"{row}, {size}: {name} area {value['area']} differs from lumora's {reference}")
            peers = [results[p]["time"] for p in LIBRARIES[1:] if results[p] is not None]
            best = min(peers)
            cell = lambda name: "n/a" if results[name] is None else f"{results[name]['time']:.4f}"
            lean = min((p for p in LIBRARIES[1:] if results[p] is not None), key=lambda p: results[p]["peak_mb"])
            everything = results["lumora all"]
            print(f"| {row} | {size} | {cell('lumora')} | {cell('lumora all')} | {cell('shapely')} | {cell('gdstk')} "
                  f"| {cell('klayout')} | {results['lumora']['time'] / best:.2f} | "
                  f"{everything['time'] / best:.2f} | {everything['cpu'] / everything['time']:.1f} | "
                  f"{everything['peak_mb']:.0f} | {results[lean]['peak_mb']:.0f} ({lean}) "
                  f"| {results['lumora']['invalid']} |", flush=True)


if __name__ == "__main__":
    main()
