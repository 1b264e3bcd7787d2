"""Viewport query frames of lumora against KLayout's headless LayoutView on the same layouts and views.

lumora answers `_ViewportScene.query` for a 1920 x 1080 frame with `min_cell_pixels` 1 (the packet a viewer
draws from); KLayout draws the same view of the same layout (written by lumora as GDSII and loaded into a
`lay.LayoutView`, all hierarchy levels shown) with `get_pixels(1920, 1080)`. One frame at zoom-out and 100
random zooms (the same boxes for both), plus `assets()` once. Before a time counts, both must show content
at zoom-out (lumora: represented instances > 0; KLayout: pixels other than the background). Thread scaling:
the same 100 frames on 1 and on 8 threads (the query releases the interpreter lock).

Rows: a chip of arrays of small cells (n distinct cells of 3 rectangles, each placed as an 8 x 8 array in a
square lattice), a flat layout of n rectangles, and a 1000 x 1000 array of one small cell. Flat layouts of
more than FLAT_OBJECTS rectangles (10^7 Python shapes do not fit in memory) are written as GDSII directly
from arrays and opened with `_ViewportScene.open` (in memory, no cache); the other rows are scenes of the
component, which is written as GDSII for KLayout.
"""

import argparse
import concurrent.futures
import os
import random
import struct
import sys
import tempfile
import time

WIDTH, HEIGHT = 1920, 1080
FLAT_OBJECTS = 2000000


def chip(cells):
    import lumora as lm
    top = lm.Component("chip")
    side = int(cells ** 0.5 + 0.999)
    for i in range(cells):
        c = lm.Component(f"c{i}")
        c.add((1 + i % 3, 0), lm.Rectangle((0, 0), (2, 1)), lm.Rectangle((0, 1.5), (1, 2.5)))
        c.add((2, 0), lm.Rectangle((1.5, 1.5), (2.5, 2.5)))
        top.add_reference(lm.Reference(c, (i % side * 40.0, i // side * 40.0), columns=8, rows=8, spacing=(4, 4)))
    return top


def flat(count):
    import lumora as lm
    top = lm.Component("flat")
    side = int(count ** 0.5 + 0.999)
    top.add((1, 0), *[lm.Rectangle((i % side * 2.0, i // side * 2.0), (i % side * 2.0 + 1, i // side * 2.0 + 1))
                      for i in range(count)])
    return top


def write_flat_gds(path, count):
    """The squares of flat(count) on layer (1, 0) as one GDSII cell (1 nm database unit)."""
    import numpy
    from compact import library_head, record, rectangles

    side = int(count ** 0.5 + 0.999)
    with open(path, "wb") as out:
        out.write(library_head("flat"))
        for first in range(0, count, 1 << 20):
            index = numpy.arange(first, min(count, first + (1 << 20)), dtype=numpy.int64)
            out.write(rectangles(index % side * 2000, index // side * 2000, 1000, 1000))
        out.write(record(7, 0) + record(4, 0))


def array(n):
    import lumora as lm
    cell = lm.Component("cell")
    cell.add((1, 0), lm.Rectangle((0, 0), (2, 1)), lm.Rectangle((0, 1.5), (1, 2.5)))
    top = lm.Component("array")
    top.add_reference(lm.Reference(cell, columns=n, rows=n, spacing=(4, 4)))
    return top


def views(bounds, count, seed):
    (x0, y0), (x1, y1) = bounds
    rng = random.Random(seed)
    boxes = [(x0, y0, x1, y1)]
    for _ in range(count):
        zoom = 10 ** rng.uniform(-4, 0)
        w = (x1 - x0) * zoom
        h = w * HEIGHT / WIDTH
        cx, cy = rng.uniform(x0, x1), rng.uniform(y0, y1)
        boxes.append((cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2))
    return boxes


def best(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def run(name, make, repeat, threads):
    """make(path) writes the layout as GDSII to path and gives its scene."""
    import klayout.db as db
    import klayout.lay as lay

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "layout.gds")
        scene = make(path)
        bounds = scene.metadata()["bounds"]
        boxes = views(bounds, 100, seed=len(name))
        query = lambda b: scene.query(*b, viewport_width=WIDTH, viewport_height=HEIGHT, min_cell_pixels=1)
        view = lay.LayoutView()
        view.load_layout(path, True)
        view.max_hier()
        view.add_missing_layers()

        def draw(b):
            view.zoom_box(db.DBox(*b))
            return view.get_pixels(WIDTH, HEIGHT)

        packet = query(boxes[0])
        represented = struct.unpack_from("<I", packet, 176 + 12)[0]
        image = draw(boxes[0])
        background = image.pixel(0, 0)
        drawn = any(image.pixel(x, y) != background for x in range(0, WIDTH, 7) for y in range(0, HEIGHT, 7))
        assert represented > 0 and drawn, (represented, drawn)

        zoom_out = best(lambda: query(boxes[0]), repeat)
        zoom_out_k = best(lambda: draw(boxes[0]), repeat)
        random_zooms = best(lambda: [query(b) for b in boxes[1:]], repeat) / 100
        random_zooms_k = best(lambda: [draw(b) for b in boxes[1:]], 1) / 100
    assets = best(scene.assets, repeat)
    # Scaling needs idle cores: 1-thread and 8-thread passes alternate, at least 5 of each; the median and
    # the range of the ratios are shown.
    ratios = []
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(query, boxes[1:threads + 1]))
        for _ in range(max(repeat, 5)):
            one = best(lambda: [query(b) for b in boxes[1:]], 1)
            many = best(lambda: list(pool.map(query, boxes[1:] * threads)), 1)
            ratios.append(threads * one / many)
    ratios.sort()
    scaling = f"{ratios[len(ratios) // 2]:.1f} ({ratios[0]:.1f}-{ratios[-1]:.1f})"
    print(f"| {name} | {zoom_out * 1e3:.2f} | {zoom_out_k * 1e3:.2f} | {zoom_out / zoom_out_k:.3f} | "
          f"{random_zooms * 1e3:.2f} | {random_zooms_k * 1e3:.2f} | {random_zooms / random_zooms_k:.3f} | "
          f"{assets * 1e3:.1f} | {scaling} | {len(packet)} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, nargs="*", default=[10000, 100000])
    parser.add_argument("--flat", type=int, nargs="*", default=[1000000])
    parser.add_argument("--array", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    import lumora as lm
    lm.config.default_technology = lm.basic_technology()
    print("| layout | query zoom-out (ms) | klayout zoom-out (ms) | ratio | query random zoom (ms) | "
          "klayout random zoom (ms) | ratio | assets (ms) | 8-thread speed-up, median (range) | "
          "zoom-out packet (bytes) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    from lumora.extension import _ViewportScene

    def of_component(build, n):
        def make(path):
            component = build(n)
            component.write_gds(path)
            return _ViewportScene.from_component(component)
        return make

    def flat_file(n):
        def make(path):
            write_flat_gds(path, n)
            return _ViewportScene.open(path, cache_dir="")
        return make

    for n in args.cells:
        run(f"chip of {n} cells in 8 x 8 arrays", of_component(chip, n), args.repeat, args.threads)
    for n in args.flat:
        if n > FLAT_OBJECTS:
            run(f"flat layout of {n} rectangles (GDSII)", flat_file(n), args.repeat, args.threads)
        else:
            run(f"flat layout of {n} rectangles", of_component(flat, n), args.repeat, args.threads)
    if args.array:
        run(f"{args.array} x {args.array} array", of_component(array, args.array), args.repeat, args.threads)


if __name__ == "__main__":
    sys.exit(main())
