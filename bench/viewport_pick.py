"""Viewport picks of lumora against a KLayout lookup on the same layouts and points.

lumora answers `_ViewportScene.pick(x, y)` (the topmost visible geometry under the point, exact against its
triangles); KLayout runs a `RecursiveShapeIterator` over a point-sized region of the same layout (written by
lumora as GDSII) on every layer and tests the candidate polygons for the point, stopping at the first hit.
10,000 random points over the layout's bounds (the same for both); the table counts the points where hit or
miss differ (expected only for points within a database unit of an edge, which KLayout rounds onto the grid).
Layouts as in bench/viewport_query.py.
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from viewport_query import array, chip, flat  # noqa: E402


def run(name, component, points):
    from lumora.extension import _ViewportScene
    import klayout.db as db

    scene = _ViewportScene.from_component(component)
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    rng = random.Random(len(name))
    xy = [(rng.uniform(x0, x1), rng.uniform(y0, y1)) for _ in range(points)]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "layout.gds")
        component.write_gds(path)
        layout = db.Layout()
        layout.read(path)
    top = layout.top_cell()
    layers = list(layout.layer_indexes())
    dbu = layout.dbu

    def lookup(x, y):
        p = db.Point(round(x / dbu), round(y / dbu))
        box = db.Box(p.x - 1, p.y - 1, p.x + 1, p.y + 1)
        for layer in layers:
            it = db.RecursiveShapeIterator(layout, top, layer, box, True)
            while not it.at_end():
                if it.shape().polygon.transformed(it.trans()).inside(p):
                    return True
                it.next()
        return False

    start = time.perf_counter()
    ours = [scene.pick(x, y) is not None for x, y in xy]
    t_ours = (time.perf_counter() - start) / points
    start = time.perf_counter()
    theirs = [lookup(x, y) for x, y in xy]
    t_theirs = (time.perf_counter() - start) / points
    disagree = sum(a != b for a, b in zip(ours, theirs))
    print(f"| {name} | {t_ours * 1e3:.4f} | {t_theirs * 1e3:.4f} | {t_ours / t_theirs:.3f} | {sum(ours)} | "
          f"{disagree} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, nargs="*", default=[10000])
    parser.add_argument("--flat", type=int, nargs="*", default=[100000])
    parser.add_argument("--array", type=int, default=1000)
    parser.add_argument("--points", type=int, default=10000)
    args = parser.parse_args()
    import lumora as lm
    lm.config.default_technology = lm.basic_technology()
    print("| layout | pick (ms) | klayout lookup (ms) | ratio | hits | disagreements (edge points) |")
    print("|---|---:|---:|---:|---:|---:|")
    for n in args.cells:
        run(f"chip of {n} cells in 8 x 8 arrays", chip(n), args.points)
    for n in args.flat:
        run(f"flat layout of {n} rectangles", flat(n), args.points)
    if args.array:
        run(f"{args.array} x {args.array} array", array(args.array), args.points)


if __name__ == "__main__":
    sys.exit(main())
