"""Viewport scenes of lumora against shapely 2 and KLayout's module on the same polygons.

lumora builds a whole scene from a component (`_ViewportScene.from_component`: records, outlines, fill
meshes, grid index, direct field); shapely triangulates the same polygons with
`constrained_delaunay_triangles`, KLayout reads them from a Layout into a Region and runs `Region.delaunay`
without refinement. Inputs are built before the clock starts. Every case runs in a fresh process (peak
memory belongs to it alone); the triangles' total area must agree before a time counts.

Rows: a flat cell of n mixed polygons (rectangles, convex polygons of 5 to 12 corners, L shapes and
squares with a square hole, each in its own cell of a square lattice so that none overlap) and a cell
placing a 20-polygon cell as a 1000 x 1000 array (the peers triangulate the 20 polygons, the work the
hierarchy leaves).
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy

GRID = 1e-3  # µm; lumora's default grid and KLayout's database unit
LIBRARIES = ("lumora", "shapely", "klayout")
PITCH = 10.0  # lattice spacing of the polygons, µm


def mixed_polygons(count, seed):
    """(outer ring, holes) pairs on the grid, one per lattice cell."""
    rng = numpy.random.default_rng(seed)
    side = math.ceil(math.sqrt(count))
    kinds = rng.integers(0, 4, size=count)
    polygons = []
    for i in range(count):
        x0, y0 = (i % side) * PITCH, (i // side) * PITCH
        w, h = rng.uniform(2, 8, size=2)
        kind = kinds[i]
        if kind == 0:
            outer, holes = [(0, 0), (w, 0), (w, h), (0, h)], []
        elif kind == 1:
            n = int(rng.integers(5, 13))
            # Corners at least a tenth of a step apart, so that snapping them keeps the outline simple.
            angles = (numpy.arange(n) + rng.uniform(0.1, 0.9, n)) * (2 * math.pi / n)
            outer = [(4 + 3.5 * math.cos(a), 4 + 3.5 * math.sin(a)) for a in angles]
            holes = []
        elif kind == 2:
            outer, holes = [(0, 0), (w, 0), (w, h / 3), (w / 3, h / 3), (w / 3, h), (0, h)], []
        else:
            outer = [(0, 0), (8, 0), (8, 8), (0, 8)]
            holes = [[(2, 2), (2, 2 + w / 2), (2 + h / 2, 2 + w / 2), (2 + h / 2, 2)]]
        snap = lambda ring: [(round((x0 + x) / GRID) * GRID, round((y0 + y) / GRID) * GRID) for x, y in ring]
        polygons.append((snap(outer), [snap(hole) for hole in holes]))
    return polygons


def inputs(row, size):
    """The polygons, and the array's columns and rows (0 for a flat cell)."""
    if row == "array":
        return mixed_polygons(20, seed=20), 1000
    return mixed_polygons(size, seed=size), 0


def prepare(library, polygons, array):
    """Builds the library's inputs (untimed); returns the timed call and a function giving the total
    triangle area of its result (per copy of the polygons)."""
    if library == "lumora":
        import lumora as lm
        from lumora.extension import _ViewportScene

        lm.config.default_technology = lm.basic_technology()
        cell = lm.Component("cell")
        cell.add((1, 0), *[lm.Polygon(outer, holes=holes) for outer, holes in polygons])
        top = cell
        if array:
            top = lm.Component("top")
            top.add_reference(lm.Reference(cell, columns=array, rows=array, spacing=(200, 200)))

        def area(scene):
            geometry = scene.geometry()
            v, t = geometry["mesh_vertices"], geometry["triangles"].astype(numpy.int64)
            a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
            cross = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
            return float(numpy.abs(cross).sum() / 2)

        return (lambda: _ViewportScene.from_component(top)), area
    if library == "shapely":
        import shapely

        geometries = numpy.array([shapely.Polygon(outer, holes) for outer, holes in polygons])
        return (lambda: shapely.constrained_delaunay_triangles(geometries)), (
            lambda result: float(shapely.area(result).sum()))
    import klayout.db as db

    layout = db.Layout()
    layout.dbu = GRID
    cell = layout.create_cell("cell")
    layer = layout.layer(1, 0)
    to_points = lambda ring: [db.Point(round(x / GRID), round(y / GRID)) for x, y in ring]
    for outer, holes in polygons:
        polygon = db.Polygon(to_points(outer))
        for hole in holes:
            polygon.insert_hole(to_points(hole))
        cell.shapes(layer).insert(polygon)
    if array:
        top = layout.create_cell("top")
        step = round(200 / GRID)
        top.insert(db.CellInstArray(cell.cell_index(), db.Trans(), db.Vector(step, 0), db.Vector(0, step),
                                    array, array))

    def compute():
        # The cell belongs to the layout, which must outlive it.
        return db.Region(layout.cell(cell.cell_index()).begin_shapes_rec(layer)).delaunay(0.0, 0.0)

    # Region.area() rounds each triangle's area to whole database units; twice the area is exact.
    return compute, lambda result: sum(p.area2() for p in result.each()) / 2 * GRID * GRID


def memory_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def run_case(args):
    if args.threads == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    polygons, array = inputs(args.row, args.size)
    compute, area = prepare(args.library, polygons, array)
    del polygons
    best, peak, tables, result = math.inf, 0, 0, None
    for repetition in range(args.repeat):
        result = None
        if repetition == 0:
            before = memory_kb("VmRSS:")
            try:
                with open("/proc/self/clear_refs", "w") as refs:
                    refs.write("5")
            except OSError:
                pass
        start = time.perf_counter()
        result = compute()
        best = min(best, time.perf_counter() - start)
        if repetition == 0:
            peak = memory_kb("VmHWM:") - before
    if args.library == "lumora":
        metadata = result.metadata()
        tables = (metadata["retained_geometry_bytes"] + metadata["retained_placement_bytes"] +
                  metadata["retained_direct_field_bytes"]) / 1024
    print(json.dumps({"time": best, "area": area(result), "peak_mb": peak / 1024, "tables_mb": tables / 1024}))


def spawn(row, size, library, threads, repeat):
    command = [sys.executable, __file__, "--case", "--row", row, "--size", str(size), "--library", library,
               "--threads", str(threads), "--repeat", str(repeat)]
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    output = subprocess.run(command, check=True, capture_output=True, text=True, env=environment).stdout
    return json.loads(output.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--case", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--row", default="flat")
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--library")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", default="100000,1000000", help="polygon counts of the flat rows")
    parser.add_argument("--quick", action="store_true", help="10 000 polygons once")
    args = parser.parse_args()
    if args.case:
        run_case(args)
        return
    if args.quick:
        args.sizes, args.repeat = "10000", 1
    cases = [("flat", int(s)) for s in args.sizes.split(",")] + [("array", 20)]
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; best of {args.repeat}; times in seconds; memory is the peak above the inputs, MB")
    print("| workload | lumora 1 thread | lumora all cores | shapely | klayout | ratio 1 thread | ratio all cores "
          "| memory lumora | scene tables | memory / tables |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row, size in cases:
        results = {library: spawn(row, size, library, 1, args.repeat) for library in LIBRARIES}
        results["lumora all"] = spawn(row, size, "lumora", 0, args.repeat)
        # lumora's scene counts every instance of an array once: its area is that of the cell.
        reference = results["shapely"]["area"]
        for name, value in results.items():
            if abs(value["area"] - reference) > 1e-9 * abs(reference):
                raise SystemExit(f"{row} {size}: {name} area {value['area']} differs from shapely's {reference}")
        best = min(results["shapely"]["time"], results["klayout"]["time"])
        lumora, everything = results["lumora"], results["lumora all"]
        label = f"flat cell, {size} polygons" if row == "flat" else "1000 x 1000 array of a 20-polygon cell"
        print(f"| {label} | {lumora['time']:.4f} | {everything['time']:.4f} | {results['shapely']['time']:.4f} "
              f"| {results['klayout']['time']:.4f} | {lumora['time'] / best:.2f} | {everything['time'] / best:.2f} "
              f"| {lumora['peak_mb']:.0f} | {lumora['tables_mb']:.0f} | {lumora['peak_mb'] / lumora['tables_mb']:.2f} |",
              flush=True)


if __name__ == "__main__":
    main()
