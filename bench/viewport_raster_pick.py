"""Viewport raster tiles and picks of lumora against KLayout on the same layouts, views and points.

Rasters: lumora answers `_ViewportScene.raster` for a 256 x 256 tile (the whole viewport) in each display
mode; KLayout draws the same view of the same layout (written by lumora as GDSII and loaded into a headless
`lay.LayoutView`, all hierarchy levels shown) with `get_pixels(256, 256)`. One tile at zoom-out and 20 random
square zooms (zoom 10^-3 to 1, the same boxes for both). Before a time counts both must show content at
zoom-out (lumora: an image, or a limit status where the whole layout is more than one tile may take, as the
1000 x 1000 array of sub-pixel instances: two traversal steps each); the agreement column is the share of pixels that both draw or both leave empty (lumora filled mode;
KLayout with solid fills: any colour but the black background), over all views. Outlines of 1 to 2 device
pixels (lumora) against KLayout's one-pixel frames make edge pixels differ.

Times are the best of `--repeat` passes for both systems (for the random zooms, passes over all 20 views, so that
no view is drawn twice in a row).

Picks: 10,000 random points over the layout's bounds, `_ViewportScene.pick` against a KLayout
`RecursiveShapeIterator` over a point-sized region (bench/viewport_pick.py); hit or miss must agree but for
points within a database unit of an edge.

Huge inputs: an n x n array of one small cell (n = 5000, 25,000,000 instances) drawn whole in one 512 x 512
tile, which must end within 1 s with a limit status.

Dense arrays: a 254-byte GDSII file of one AREF whose COLROW of -1 and -32768 is read as 65,535 x 32,768
elements of a 1 x 1 user-unit square at steps of 20 and 30 database units (1e-5 user units), and two 32,767 x
32,767 lattices that are not axis-aligned (steps (20, 10) and (-15, 30); (20, 10) and (30, 14)), millions of
elements deep at the probe. Each in its own process under a 4 GiB address-space limit: lumora's `pick` and
`query` of a 1e-5 user-unit view half a database unit inside an element deep in the array; KLayout reads the
file, looks the point up as above (first hit) and collects the shapes touching the view up to 200,000 (the
query's instance budget). The pick must hit the element that the lattice gives (the last holding the point)
and KLayout must find a hit too; the query's represented count must equal the number of elements meeting the
view, counted row by row from the lattice.

Layouts as in bench/viewport_query.py.
"""

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from viewport_query import array, chip, flat  # noqa: E402
import viewport_pick  # noqa: E402

SIZE = 256
MODES = ("outline", "filled", "hatched")


def square_views(bounds, count, seed):
    (x0, y0), (x1, y1) = bounds
    side = max(x1 - x0, y1 - y0)
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    boxes = [(cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2)]
    rng = random.Random(seed)
    for _ in range(count):
        w = side * 10 ** rng.uniform(-3, 0)
        px, py = rng.uniform(x0, x1), rng.uniform(y0, y1)
        boxes.append((px - w / 2, py - w / 2, px + w / 2, py + w / 2))
    return boxes


def raster(scene, box, mode, size=SIZE):
    return scene.raster(*box, generation=0, content_width=size, content_height=size, viewport_width=size,
                        viewport_height=size, viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0,
                        display_mode=mode, max_depth=0, hidden_layers=None)


def status(packet):
    return struct.unpack_from("<I", packet, 56 + 68)[0]


def drawn_mask(packet):
    """Per tile pixel (rows from the top, as KLayout's image) whether it has alpha; None without an image."""
    if status(packet) != 1:
        return None
    width, height = struct.unpack_from("<II", packet, 56 + 32)
    data = packet[136:]
    return [[data[4 * (j * width + i) + 3] != 0 for i in range(1, width - 1)] for j in range(height - 2, 0, -1)]


def best(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def run_rasters(name, component, repeat):
    from lumora.extension import _ViewportScene
    import klayout.db as db
    import klayout.lay as lay

    scene = _ViewportScene.from_component(component)
    boxes = square_views(scene.metadata()["bounds"], 20, seed=len(name))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "layout.gds")
        component.write_gds(path)
        view = lay.LayoutView()
        view.load_layout(path, True)
        view.max_hier()
        view.add_missing_layers()
        # Solid fills on a black background, so that drawn and empty pixels can be told apart.
        view.set_config("background-color", "#000000")
        layers = view.begin_layers()
        while not layers.at_end():
            layers.current().dither_pattern = 0
            layers.next()

        def draw(b):
            view.zoom_box(db.DBox(*b))
            return view.get_pixels(SIZE, SIZE)

        image = draw(boxes[0])
        background = 0xFF000000
        tiles = {mode: raster(scene, boxes[0], mode) for mode in MODES}
        statuses = {status(p) for p in tiles.values()}
        # An image, or a limit status (never an empty tile) where the layout is too large for one tile.
        assert 3 not in statuses and len(statuses) == 1, statuses
        assert any(image.pixel(x, y) != background for x in range(SIZE) for y in range(SIZE))

        agree = total = 0
        for b in boxes:
            theirs = draw(b)
            ours = drawn_mask(raster(scene, b, "filled"))
            for y in range(SIZE):
                for x in range(SIZE):
                    mine = ours[y][x] if ours else False
                    agree += mine == (theirs.pixel(x, y) != background)
                    total += 1

        zoom_out = {mode: best(lambda: raster(scene, boxes[0], mode), repeat) for mode in MODES}
        zoom_out_k = best(lambda: draw(boxes[0]), repeat)
        zooms = {mode: best(lambda: [raster(scene, b, mode) for b in boxes[1:]], repeat) / 20 for mode in MODES}
        zooms_k = best(lambda: [draw(b) for b in boxes[1:]], repeat) / 20
    slowest = max(list(zoom_out.values()) + list(zooms.values()))
    print(f"| {name} | " + " | ".join(f"{zoom_out[m] * 1e3:.2f}" for m in MODES) + f" | {zoom_out_k * 1e3:.2f} | "
          + " | ".join(f"{zooms[m] * 1e3:.2f}" for m in MODES) + f" | {zooms_k * 1e3:.2f} | "
          f"{max(zoom_out.values()) / zoom_out_k:.3f} | {max(zooms.values()) / zooms_k:.3f} | "
          f"{slowest * 1e3:.2f} | {100 * agree / total:.1f} | {statuses.pop()} |", flush=True)


def run_huge(n):
    from lumora.extension import _ViewportScene

    scene = _ViewportScene.from_component(array(n))
    box = square_views(scene.metadata()["bounds"], 0, 0)[0]
    for mode in MODES:
        start = time.perf_counter()
        packet = raster(scene, box, mode, 512)
        elapsed = time.perf_counter() - start
        assert status(packet) not in (1, 3) and elapsed < 1, (status(packet), elapsed)
        print(f"| {n} x {n} array, 512 x 512 {mode} | {elapsed * 1e3:.1f} | {status(packet)} | "
              f"{struct.unpack_from('<Q', packet, 56 + 72)[0]} |", flush=True)


def gds_record(kind, data_type, payload=b""):
    return struct.pack(">HBB", 4 + len(payload), kind, data_type) + payload


def gds_real8(value):
    exponent, mantissa = 64, value
    while mantissa >= 1:
        mantissa, exponent = mantissa / 16, exponent + 1
    while mantissa < 1 / 16:
        mantissa, exponent = mantissa * 16, exponent - 1
    return bytes([exponent]) + int(round(mantissa * 2**56)).to_bytes(7, "big")


def dense_gds(columns, rows, column_step, row_step, colrow):
    """One AREF of a 100000 x 100000 square at the origin; database unit 1e-5 user units (1e-11 m)."""
    side = 100000
    square = struct.pack(">10i", 0, 0, side, 0, side, side, 0, side, 0, 0)
    corner = lambda n, step: (n * step[0], n * step[1])  # noqa: E731
    return b"".join([
        gds_record(0x00, 2, struct.pack(">h", 600)), gds_record(0x01, 2, bytes(24)), gds_record(0x02, 6, b"LB"),
        gds_record(0x03, 5, gds_real8(1e-5) + gds_real8(1e-11)),
        gds_record(0x05, 2, bytes(24)), gds_record(0x06, 6, b"A\0"), gds_record(0x08, 0),
        gds_record(0x0D, 2, struct.pack(">h", 1)), gds_record(0x0E, 2, struct.pack(">h", 0)),
        gds_record(0x10, 3, square), gds_record(0x11, 0), gds_record(0x07, 0),
        gds_record(0x05, 2, bytes(24)), gds_record(0x06, 6, b"T\0"), gds_record(0x0B, 0),
        gds_record(0x12, 6, b"A\0"), gds_record(0x13, 2, struct.pack(">hh", *colrow)),
        gds_record(0x10, 3, struct.pack(">6i", 0, 0, *corner(columns, column_step), *corner(rows, row_step))),
        gds_record(0x11, 0), gds_record(0x07, 0), gds_record(0x04, 0)])


DENSE = [
    ("65535 x 32768, axis-aligned (COLROW -1, -32768)", 65535, 32768, (20, 0), (0, 30), (-1, -32768)),
    ("32767 x 32767, skewed", 32767, 32767, (20, 10), (-15, 30), (32767, 32767)),
    ("32767 x 32767, sheared", 32767, 32767, (20, 10), (30, 14), (32767, 32767)),
]

DENSE_STEP = r"""
import json, math, resource, struct, sys, time
kind, path, x, y = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
out = {}
try:
    if kind == "lumora":
        import lumora as lm
        lm.config.default_technology = lm.basic_technology()
        from lumora.extension import _ViewportScene
        scene = _ViewportScene.open(path, cache_dir="")
        start = time.perf_counter()
        hit = scene.pick(x, y)
        out["pick"] = time.perf_counter() - start
        out["hit"] = hit and hit["repetition_path"]
        start = time.perf_counter()
        packet = scene.query(x, y, x + 1e-5, y + 1e-5)
        out["query"] = time.perf_counter() - start
        for k in range(6):
            ident, _, offset, _ = struct.unpack_from("<IIQQ", packet, 32 + 24 * k)
            if ident == 2:
                out["represented"] = struct.unpack_from("<I", packet, offset + 12)[0]
    else:
        import klayout.db as db
        layout = db.Layout()
        layout.read(path)
        top, layer = layout.top_cell(), layout.layer(1, 0)
        p = db.Point(round(x / layout.dbu), round(y / layout.dbu))
        start = time.perf_counter()
        it = db.RecursiveShapeIterator(layout, top, layer, db.Box(p.x - 1, p.y - 1, p.x + 1, p.y + 1), True)
        found = False
        while not it.at_end() and not found:
            found = it.shape().polygon.transformed(it.trans()).inside(p)
            it.next()
        out["pick"] = time.perf_counter() - start
        out["hit"] = found
        start = time.perf_counter()
        # The view's database-unit cells (a box of one unit finds nothing in such arrays).
        view = db.Box(math.floor(x / layout.dbu), math.floor(y / layout.dbu), math.ceil((x + 1e-5) / layout.dbu),
                      math.ceil((y + 1e-5) / layout.dbu))
        it = db.RecursiveShapeIterator(layout, top, layer, view, True)
        count = 0
        while not it.at_end() and count < 200000:
            count += 1
            it.next()
        out["query"] = time.perf_counter() - start
        out["collected"] = count
except MemoryError:
    out["error"] = "MemoryError"
print(json.dumps(out))
"""


def lattice_rows(columns, rows, column_step, row_step, low, high):
    """Per row j, descending: (j, first, last) of the columns whose element origin lies in [low, high]."""
    (cx, cy), (rx, ry) = column_step, row_step
    for j in range(rows - 1, -1, -1):
        first, last = 0, columns - 1
        for c, at, lo, hi in ((cx, j * rx, low[0], high[0]), (cy, j * ry, low[1], high[1])):
            if c == 0:
                first, last = (first, last) if lo <= at <= hi else (1, 0)
                continue
            if c < 0:
                c, lo, hi, at = -c, -hi, -lo, -at
            first, last = max(first, -((at - lo) // c)), min(last, (hi - at) // c)
        if first <= last:
            yield j, first, last


def run_dense():
    with tempfile.TemporaryDirectory() as folder:
        for name, columns, rows, c, r, colrow in DENSE:
            path = os.path.join(folder, "dense.gds")
            with open(path, "wb") as out:
                out.write(dense_gds(columns, rows, c, r, colrow))
            i, j = 6000, 4000
            X, Y = i * c[0] + j * r[0], i * c[1] + j * r[1]
            x, y = (X + 0.5) / 1e5, (Y + 0.5) / 1e5
            results = {}
            for kind in ("lumora", "klayout"):
                run = subprocess.run([sys.executable, "-c", DENSE_STEP, kind, path, repr(x), repr(y)],
                                     capture_output=True, text=True, timeout=3600)
                if run.returncode != 0:
                    raise RuntimeError(run.stderr[-2000:])
                results[kind] = json.loads(run.stdout.strip().splitlines()[-1])
            ours, theirs = results["lumora"], results["klayout"]
            if "error" in ours:
                print(f"| {name} | {os.path.getsize(path)} | {ours['error']} | | | {theirs['pick'] * 1e3:.2f} | "
                      f"{theirs['query'] * 1e3:.1f} | |", flush=True)
                continue
            low, high = (X + 1 - 100000, Y + 1 - 100000), (X, Y)
            hit_j, _, hit_i = next(lattice_rows(columns, rows, c, r, low, high))
            meeting = sum(b - a + 1 for _, a, b in lattice_rows(columns, rows, c, r, low, (X + 1, Y + 1)))
            assert ours["hit"] == [hit_j * columns + hit_i] and theirs["hit"], (ours, theirs)
            assert ours["represented"] == meeting and theirs["collected"] == min(meeting, 200000), (ours, theirs)
            print(f"| {name} | {os.path.getsize(path)} | {ours['pick'] * 1e3:.3f} | {ours['query'] * 1e3:.1f} | "
                  f"{meeting} | {theirs['pick'] * 1e3:.3f} | {theirs['query'] * 1e3:.1f} | "
                  f"{ours['query'] / theirs['query']:.3f} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, nargs="*", default=[10000])
    parser.add_argument("--flat", type=int, nargs="*", default=[100000])
    parser.add_argument("--array", type=int, default=1000)
    parser.add_argument("--huge", type=int, default=5000)
    parser.add_argument("--points", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dense", type=int, default=1)
    args = parser.parse_args()
    import lumora as lm
    lm.config.default_technology = lm.basic_technology()
    layouts = [(f"chip of {n} cells in 8 x 8 arrays", lambda n=n: chip(n)) for n in args.cells]
    layouts += [(f"flat layout of {n} rectangles", lambda n=n: flat(n)) for n in args.flat]
    if args.array:
        layouts.append((f"{args.array} x {args.array} array", lambda: array(args.array)))
    built = [(name, make()) for name, make in layouts]

    print("Raster tiles, 256 x 256 (ms; ratio = slowest lumora mode / KLayout image):\n")
    print("| layout | outline zoom-out | filled zoom-out | hatched zoom-out | klayout zoom-out | outline random zoom | "
          "filled random zoom | hatched random zoom | klayout random zoom | ratio zoom-out | ratio random zoom | "
          "slowest tile | agreement (%) | zoom-out status |")
    print("|---|" + "---:|" * 13)
    for name, component in built:
        run_rasters(name, component, args.repeat)

    print("\nPicks, 10,000 points (ms per point; ratio = lumora / KLayout):\n")
    print("| layout | pick (ms) | klayout lookup (ms) | ratio | hits | disagreements (edge points) |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, component in built:
        viewport_pick.run(name, component, args.points)

    if args.huge:
        print("\nHuge input, whole layout in one tile:\n")
        print("| input | time (ms) | status | work count |")
        print("|---|---:|---:|---:|")
        run_huge(args.huge)

    if args.dense:
        print("\nDense arrays, pick and query of a 1e-5 view deep inside (ms; ratio = lumora query / KLayout's "
              "collection of 200,000 shapes):\n")
        print("| array | file (bytes) | pick | query | elements meeting the view | klayout lookup | "
              "klayout 200,000 shapes | ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        run_dense()


if __name__ == "__main__":
    sys.exit(main())
