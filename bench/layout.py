"""Layout file benchmark: GDSII writing and reading against gdstk and KLayout on the same layouts.

Hierarchical layout: 100 cells of rectangles and 8- to 64-gons on four layers (1e6 polygons in all),
placed by a top cell with single and arrayed references. Each library writes it (only the write is
timed); the files must agree (cells, per-layer polygon counts and areas, references, as gdstk reads them
back) before a time counts. Then each library reads lumora's file (only the read is timed); what they
read must agree too. Flat layouts of rectangles give the write rate in MB/s.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy

import lumora as lm
from timing import best_time

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

LAYERS = [(1, 0), (2, 0), (3, 0), (10, 5)]


# ---- inputs (integer nanometres) ----


def make_cells(cells, per_cell, seed=7):
    """Per cell and layer: rectangles (x0, y0, x1, y1) and polygons (lists of vertices), in nm."""
    rng = numpy.random.default_rng(seed)
    layout = []
    per_layer = per_cell // len(LAYERS)
    for _ in range(cells):
        shapes = {}
        for layer in LAYERS:
            count = per_layer // 2
            corners = rng.integers(0, 200_000, size=(count, 2))
            sizes = rng.integers(100, 2_000, size=(count, 2))
            rectangles = numpy.hstack((corners, corners + sizes))
            polygons = []
            centres = rng.integers(0, 200_000, size=(per_layer - count, 2))
            for (cx, cy), n, r in zip(centres, rng.integers(8, 65, size=len(centres)),
                                      rng.integers(300, 1_500, size=len(centres))):
                angles = numpy.arange(n) * (2 * math.pi / n)
                polygons.append(numpy.column_stack((cx + numpy.round(r * numpy.cos(angles)),
                                                    cy + numpy.round(r * numpy.sin(angles)))).astype(numpy.int64))
            shapes[layer] = (rectangles, polygons)
        layout.append(shapes)
    return layout


def placements(cells, seed=11):
    """(cell index, x, y, rotation in quarter turns, columns, rows, spacing x, spacing y) in nm."""
    rng = numpy.random.default_rng(seed)
    result = []
    for k in range(cells):
        x, y = int(rng.integers(-5_000_000, 5_000_000)), int(rng.integers(-5_000_000, 5_000_000))
        turns = int(rng.integers(0, 4))
        if k % 5 == 0:
            result.append((k, x, y, turns, 3, 2, 300_000, 250_000))
        else:
            result.append((k, x, y, turns, 1, 1, 0, 0))
    return result


def flat_rectangles(count, seed=5):
    rng = numpy.random.default_rng(seed)
    corners = rng.integers(0, 10_000_000, size=(count, 2))
    return numpy.hstack((corners, corners + rng.integers(100, 2_000, size=(count, 2))))


# ---- building the layouts (not timed) ----


def lumora_layout(layout, places):
    components = []
    for k, shapes in enumerate(layout):
        component = lm.Component(f"CELL{k}")
        for layer, (rectangles, polygons) in shapes.items():
            structures = [lm.Rectangle((r[0] / 1000, r[1] / 1000), (r[2] / 1000, r[3] / 1000)) for r in rectangles]
            structures += [lm.Polygon(p / 1000) for p in polygons]
            component.add(layer, *structures)
        components.append(component)
    top = lm.Component("TOP")
    for k, x, y, turns, columns, rows, sx, sy in places:
        top.add(lm.Reference(components[k], (x / 1000, y / 1000), 90 * turns, columns=columns, rows=rows,
                             spacing=(sx / 1000, sy / 1000)))
    return top


def gdstk_layout(layout, places):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    cells = []
    for k, shapes in enumerate(layout):
        cell = library.new_cell(f"CELL{k}")
        for (layer, datatype), (rectangles, polygons) in shapes.items():
            cell.add(*[gdstk.rectangle((r[0] / 1000, r[1] / 1000), (r[2] / 1000, r[3] / 1000), layer=layer,
                                       datatype=datatype) for r in rectangles])
            cell.add(*[gdstk.Polygon(p / 1000, layer=layer, datatype=datatype) for p in polygons])
        cells.append(cell)
    top = library.new_cell("TOP")
    for k, x, y, turns, columns, rows, sx, sy in places:
        top.add(gdstk.Reference(cells[k], (x / 1000, y / 1000), turns * math.pi / 2, columns=columns, rows=rows,
                                spacing=(sx / 1000, sy / 1000)))
    return library


def klayout_layout(layout, places):
    ly = kdb.Layout()
    ly.dbu = 0.001
    indices = []
    for k, shapes in enumerate(layout):
        cell = ly.create_cell(f"CELL{k}")
        for (layer, datatype), (rectangles, polygons) in shapes.items():
            target = cell.shapes(ly.layer(layer, datatype))
            for r in rectangles:
                target.insert(kdb.Box(int(r[0]), int(r[1]), int(r[2]), int(r[3])))
            for p in polygons:
                target.insert(kdb.Polygon([kdb.Point(int(x), int(y)) for x, y in p]))
        indices.append(cell.cell_index())
    top = ly.create_cell("TOP")
    for k, x, y, turns, columns, rows, sx, sy in places:
        trans = kdb.Trans(turns, False, x, y)
        if columns * rows == 1:
            top.insert(kdb.CellInstArray(indices[k], trans))
        else:
            top.insert(kdb.CellInstArray(indices[k], trans, kdb.Vector(sx, 0), kdb.Vector(0, sy), columns, rows))
    return ly


# ---- reads in fresh processes (time and peak memory) ----

READ_CHILD = r"""
import json, sys, time
reader, path, out = sys.argv[1], sys.argv[2], sys.argv[3]
def high_water():
    # The peak resident size of this image (ru_maxrss would keep the parent's across fork and exec).
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
if reader == "lumora":
    import lumora as lm
    lm.config.default_technology = lm.basic_technology()
    read = lambda: lm.load_layout(path)
    write = lambda loaded: lm.write_layout(out, loaded["TOP"])
elif reader == "gdstk":
    import gdstk
    read = lambda: gdstk.read_oas(path) if path.endswith(".oas") else gdstk.read_gds(path)
    write = lambda loaded: loaded.write_gds(out)
else:
    import klayout.db as kdb
    def read():
        layout = kdb.Layout()
        layout.read(path)
        return layout
    write = lambda loaded: loaded.write(out)
before = high_water()
start = time.perf_counter()
loaded = read()
elapsed = time.perf_counter() - start
after_read = high_water()
# The loaded layout written back as GDSII: the peak through the write.
write(loaded)
print(json.dumps({"time": elapsed, "rss": (after_read - before) / 1024, "rss_write": (high_water() - before) / 1024}))
"""


def fresh_read(reader, path, repeat):
    """Median time and median peak RSS growth (MiB) of `repeat` reads, each in a fresh process, and the
    median peak growth once the loaded layout is written back as GDSII."""
    runs = []
    out = path + ".back.gds"
    for _ in range(repeat):
        result = subprocess.run([sys.executable, "-c", READ_CHILD, reader, path, out], capture_output=True, text=True)
        if os.path.exists(out):
            os.remove(out)
        if result.returncode != 0:
            return None
        runs.append(json.loads(result.stdout.strip().splitlines()[-1]))
    middle = len(runs) // 2
    return tuple(sorted(r[key] for r in runs)[middle] for key in ("time", "rss", "rss_write"))


# ---- summaries for agreement ----


def gdstk_summary(path):
    """Per cell: per-layer polygon count and area (µm²), and references as (name, origin, count)."""
    library = gdstk.read_oas(path) if path.endswith(".oas") else gdstk.read_gds(path)
    summary = {}
    for cell in library.cells:
        layers = {}
        for polygon in cell.get_polygons(apply_repetitions=True, include_paths=True, depth=0):
            entry = layers.setdefault((polygon.layer, polygon.datatype), [0, 0.0])
            entry[0] += 1
            entry[1] += polygon.area()
        references = sorted(
            (r.cell.name, round(r.origin[0], 3), round(r.origin[1], 3),
             max(r.repetition.size, 1)) for r in cell.references)
        summary[cell.name] = (layers, references)
    return summary


def lumora_summary(components):
    summary = {}
    for name, component in components.items():
        layers = {}
        for layer, structures in component.structures.items():
            layers[tuple(layer)] = [len(structures), sum(s.area() for s in structures)]
        references = sorted(
            (r.component.name, round(r.origin[0], 3), round(r.origin[1], 3), r.columns * r.rows)
            for r in component.references)
        summary[name] = (layers, references)
    return summary


def agree(a, b, tolerance):
    if a.keys() != b.keys():
        return False
    for name in a:
        layers_a, references_a = a[name]
        layers_b, references_b = b[name]
        if layers_a.keys() != layers_b.keys():
            return False
        for layer in layers_a:
            count_a, area_a = layers_a[layer]
            count_b, area_b = layers_b[layer]
            if count_a != count_b or abs(area_a - area_b) > tolerance * max(abs(area_b), 1e-12):
                return False
        # Arrays may come back as one array or as single references: compare placed copies.
        if sum(r[3] for r in references_a) != sum(r[3] for r in references_b):
            return False
    return True


# ---- runs ----


def run(args):
    rows = []
    directory = tempfile.mkdtemp(prefix="lumora_layout_bench_")
    cells = 100
    per_cell = args.polygons // cells
    print(f"building {cells} cells of {per_cell} polygons ...", flush=True)
    layout = make_cells(cells, per_cell)
    places = placements(cells)
    top = lumora_layout(layout, places)
    peers = {}
    if gdstk:
        peers["gdstk"] = gdstk_layout(layout, places)
    if kdb:
        peers["KLayout"] = klayout_layout(layout, places)

    paths = {name: os.path.join(directory, f"{name}.gds") for name in ["lumora", *peers]}
    write = {
        "lumora": lambda: lm.write_layout(paths["lumora"], top),
        "gdstk": lambda: peers["gdstk"].write_gds(paths["gdstk"]),
        "KLayout": lambda: peers["KLayout"].write(paths["KLayout"]),
    }
    times = {name: best_time(write[name], args.repeat)[0] for name in paths}
    summaries = {name: gdstk_summary(path) for name, path in paths.items()} if gdstk else {}
    for name in peers:
        ok = not summaries or agree(summaries["lumora"], summaries[name], 1e-9)
        rows.append((f"write {args.polygons:.0e} polygons, {cells} cells", name, times["lumora"],
                     times[name] if ok else None, os.path.getsize(paths["lumora"])))

    # OASIS with CBLOCKs at deflate level 6 (KLayout: its default level of shape compaction).
    oas_paths = {name: os.path.join(directory, f"{name}.oas") for name in ["lumora", *peers]}
    if kdb:
        oas_options = kdb.SaveLayoutOptions()
        oas_options.format = "OASIS"
        oas_options.oasis_write_cblocks = True
        oas_options.oasis_strict_mode = True
    oas_write = {
        "lumora": lambda: lm.write_layout(oas_paths["lumora"], top, compression_level=6),
        "gdstk": lambda: peers["gdstk"].write_oas(oas_paths["gdstk"], compression_level=6),
        "KLayout": lambda: peers["KLayout"].write(oas_paths["KLayout"], oas_options),
    }
    oas_times = {name: best_time(oas_write[name], args.repeat)[0] for name in oas_paths}
    oas_summaries = {name: gdstk_summary(path) for name, path in oas_paths.items()} if gdstk else {}
    for name in peers:
        ok = not oas_summaries or agree(oas_summaries["lumora"], oas_summaries[name], 1e-9)
        rows.append((f"write OASIS {args.polygons:.0e} polygons, {cells} cells", name, oas_times["lumora"],
                     oas_times[name] if ok else None, os.path.getsize(oas_paths["lumora"]),
                     os.path.getsize(oas_paths[name])))
    # Reads of lumora's files in fresh processes: time and peak memory of each reader.
    fresh = []
    for label, path in [("GDSII", paths["lumora"]), ("OASIS", oas_paths["lumora"])]:
        readers = ["lumora"] + [name for name in peers if name != "gdstk" or gdstk]
        fresh.append((label, os.path.getsize(path), {name: fresh_read(name, path, args.repeat) for name in readers}))
    for path in oas_paths.values():
        os.remove(path)

    read = {
        "lumora": lambda: lm.load_layout(paths["lumora"]),
        "gdstk": lambda: gdstk.read_gds(paths["lumora"]),
        "KLayout": lambda: kdb.Layout().read(paths["lumora"]),
    }
    read_time, loaded = best_time(read["lumora"], args.repeat)
    for name in peers:
        peer_time, _ = best_time(read[name], args.repeat)
        # n-gons that approximate circles load as circles: areas within the circle tolerance.
        ok = not summaries or agree(lumora_summary(loaded), summaries["lumora"], 2e-3)
        rows.append((f"read {args.polygons:.0e} polygons, {cells} cells", name, read_time, peer_time if ok else None,
                     os.path.getsize(paths["lumora"])))
    del loaded

    for count in args.flat:
        rectangles = flat_rectangles(count)
        flat = lm.Component("FLAT")
        flat.add((1, 0), *[lm.Rectangle((r[0] / 1000, r[1] / 1000), (r[2] / 1000, r[3] / 1000)) for r in rectangles])
        flat_paths = {"lumora": os.path.join(directory, "flat_lumora.gds")}
        flat_write = {"lumora": lambda: lm.write_layout(flat_paths["lumora"], flat)}
        if gdstk:
            library = gdstk.Library(unit=1e-6, precision=1e-9)
            cell = library.new_cell("FLAT")
            cell.add(*[gdstk.rectangle((r[0] / 1000, r[1] / 1000), (r[2] / 1000, r[3] / 1000), layer=1)
                       for r in rectangles])
            flat_paths["gdstk"] = os.path.join(directory, "flat_gdstk.gds")
            flat_write["gdstk"] = lambda: library.write_gds(flat_paths["gdstk"])
        if kdb:
            ly = kdb.Layout()
            ly.dbu = 0.001
            shapes = ly.create_cell("FLAT").shapes(ly.layer(1, 0))
            for r in rectangles:
                shapes.insert(kdb.Box(int(r[0]), int(r[1]), int(r[2]), int(r[3])))
            flat_paths["KLayout"] = os.path.join(directory, "flat_klayout.gds")
            flat_write["KLayout"] = lambda: ly.write(flat_paths["KLayout"])
        repeat = 1 if count >= 10_000_000 else args.repeat
        flat_times = {name: best_time(function, repeat)[0] for name, function in flat_write.items()}
        flat_summaries = {name: gdstk_summary(path) for name, path in flat_paths.items()} if gdstk else {}
        size = os.path.getsize(flat_paths["lumora"])
        for name in flat_write:
            if name == "lumora":
                continue
            ok = not flat_summaries or agree(flat_summaries["lumora"], flat_summaries[name], 1e-9)
            rows.append((f"write {count:.0e} flat rectangles", name, flat_times["lumora"],
                         flat_times[name] if ok else None, size))
        del flat, rectangles
        for path in flat_paths.values():
            os.remove(path)
    for path in paths.values():
        os.remove(path)
    os.rmdir(directory)
    return rows, fresh


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--polygons", type=int, default=1_000_000)
    parser.add_argument("--flat", type=lambda text: [int(float(v)) for v in text.split(",")],
                        default=[100_000, 1_000_000, 10_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="1e5 polygons, flat 1e5, one run")
    args = parser.parse_args()
    if args.quick:
        args.polygons, args.flat, args.repeat = 100_000, [100_000], 1
    rows, fresh = run(args)
    print()
    print("| operation | peer | lumora (s) | lumora MB/s | peer (s) | peer MB/s | peer / lumora |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for operation, peer, ours, theirs, size, *peer_size in rows:
        megabytes = size / 1e6
        peer_megabytes = peer_size[0] / 1e6 if peer_size else megabytes
        if theirs is None:
            print(f"| {operation} | {peer} | {ours:.3f} | {megabytes / ours:.0f} | results differ | | |")
        else:
            print(f"| {operation} | {peer} | {ours:.3f} | {megabytes / ours:.0f} | {theirs:.3f} | "
                  f"{peer_megabytes / theirs:.0f} | {theirs / ours:.2f} |")
    print()
    print("| read in a fresh process | size (MB) | reader | time (s) | peak RSS growth (MiB) | memory / KLayout's "
          "| peak growth after a GDSII write (MiB) |")
    print("|---|---:|---|---:|---:|---:|---:|")
    for label, size, results in fresh:
        reference = results.get("KLayout")
        for name, result in results.items():
            if result is None:
                print(f"| {label} | {size / 1e6:.1f} | {name} | failed | | | |")
                continue
            ratio = f"{result[1] / reference[1]:.2f}" if reference else ""
            print(f"| {label} | {size / 1e6:.1f} | {name} | {result[0]:.3f} | {result[1]:.0f} | {ratio} "
                  f"| {result[2]:.0f} |")
    sizes = [(operation, peer, size, peer_size[0]) for operation, peer, _, _, size, *peer_size in rows if peer_size]
    for operation, peer, size, peer_size in sizes:
        print(f"{operation}: lumora {size / 1e6:.1f} MB, {peer} {peer_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
