"""Compact layout import benchmark: peak memory and time of load_layout(compact=True) on GDSII files far
larger than its memory budget, next to gdstk's read_gds and KLayout's Layout.read of the same files.

Files (written directly as GDSII bytes, 1 nm database unit, 64 bytes per rectangle):
- grid: 4096 x 4096 identical rectangles at pitch (5, 7) um, flat in one cell (about 1.07 GB; --grid sets
  the side, 2048 gives 268 MB);
- distinct: 1000 different rectangles, each repeated on its own 128 x 128 lattice (about 1.05 GB).
Every load runs in a fresh process; its memory is the growth of the process's peak resident size (VmHWM)
over the call. Before a time counts, each reader must find the same number of rectangles (lumora's
references expanded) and the same total area.

Then the irregular hierarchical layout of bench/layout.py (1e6 polygons in 100 cells, nothing to recover),
as GDSII (written by gdstk) and OASIS (written by lumora): the compact import against the plain load of
the same file, median of three fresh processes each. Both must give the same per-layer counts and areas
with references expanded, and the same placed copies of every cell of the file.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy

BUDGET_MIB = 100

RECORD = numpy.dtype([("head", "S20"), ("xy", ">i4", (10,)), ("tail", "S4")])
assert RECORD.itemsize == 64
HEAD = (struct.pack(">HBB", 4, 8, 0) + struct.pack(">HBBh", 6, 13, 2, 1) + struct.pack(">HBBh", 6, 14, 2, 0) +
        struct.pack(">HBB", 44, 16, 3))
TAIL = struct.pack(">HBB", 4, 17, 0)


def record(kind, data_type, payload=b""):
    return struct.pack(">HBB", len(payload) + 4, kind, data_type) + payload


def real8(value):
    """The 8-byte real of a power of ten (exact enough for unit records)."""
    exponent = 0
    mantissa = value
    while mantissa >= 1:
        mantissa /= 16
        exponent += 1
    while mantissa < 1 / 16:
        mantissa *= 16
        exponent -= 1
    return bytes([exponent + 64]) + int(round(mantissa * 2**56)).to_bytes(7, "big")


def library_head(cell):
    name = cell.encode() + b"\0" * (len(cell) % 2)
    return (record(0, 2, struct.pack(">h", 600)) + record(1, 2, bytes(24)) + record(2, 6, b"LIB\0") +
            record(3, 5, real8(1e-3) + real8(1e-9)) + record(5, 2, bytes(24)) + record(6, 6, name))


def rectangles(xs, ys, width, height):
    """Records of rectangles with lower-left corners at every (x, y) of the two arrays."""
    out = numpy.empty(len(xs), RECORD)
    out["head"] = HEAD
    out["tail"] = TAIL
    xy = out["xy"]
    x1, y1 = xs + width, ys + height
    for k, (px, py) in enumerate([(xs, ys), (x1, ys), (x1, y1), (xs, y1), (xs, ys)]):
        xy[:, 2 * k] = px
        xy[:, 2 * k + 1] = py
    return out.tobytes()


def write_grid(path, n=4096):
    with open(path, "wb") as file:
        file.write(library_head("TOP"))
        xs = numpy.arange(n, dtype=numpy.int64) * 5000
        for j in range(n):
            file.write(rectangles(xs, numpy.full(n, 7000 * j), 1000, 2000))
        file.write(record(7, 0) + record(4, 0))
    return n * n, n * n * 1.0 * 2.0


def write_distinct(path, shapes=1000, n=128):
    area = 0.0
    with open(path, "wb") as file:
        file.write(library_head("TOP"))
        i, j = numpy.meshgrid(numpy.arange(n), numpy.arange(n))
        i, j = i.ravel().astype(numpy.int64), j.ravel().astype(numpy.int64)
        for k in range(shapes):
            width = 1000 + 2 * k
            file.write(rectangles(k * 700_000 + 5000 * i, 7000 * j, width, 1000))
            area += n * n * width * 1000 / 1e6
        file.write(record(7, 0) + record(4, 0))
    return shapes * n * n, area


CHILD = r"""
import json, sys, time
path, peer = sys.argv[1], sys.argv[2]
if peer == "lumora":
    import lumora as lm
    lm.config.default_technology = lm.basic_technology()
elif peer == "gdstk":
    import gdstk
else:
    import klayout.db as kdb
def high_water():
    # ru_maxrss would keep the parent's size across fork and exec; the peak of this image does not.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = high_water()
start = time.perf_counter()
if peer == "lumora":
    loaded = lm.load_layout(path, compact=True, temp_dir=sys.argv[3])
elif peer == "gdstk":
    loaded = gdstk.read_gds(path)
else:
    loaded = kdb.Layout()
    loaded.read(path)
elapsed = time.perf_counter() - start
peak = high_water()
count, area, detail = 0, 0.0, ""
if peer == "lumora":
    def walk(component, copies):
        global count, area
        for structures in component.structures.values():
            count += copies * len(structures)
            area += copies * sum(s.area() for s in structures)
        for r in component.references:
            walk(r.component, copies * r.columns * r.rows)
    walk(loaded["TOP"], 1)
    detail = ", ".join(f"{r.columns} x {r.rows} reference" for r in loaded["TOP"].references[:3])
elif peer == "gdstk":
    cell = [c for c in loaded.cells if c.name == "TOP"][0]
    count = len(cell.polygons)
    area = sum(p.area() for p in cell.polygons)
else:
    cell = loaded.cell("TOP")
    shapes = cell.shapes(loaded.layer(1, 0))
    count = shapes.size()
    area = sum(s.dbox.area() for s in shapes.each())
print(json.dumps({"time": elapsed, "rss": (peak - before) / 1024, "count": count, "area": area,
                  "detail": detail}))
"""


IRREGULAR_CHILD = r"""
import json, resource, sys, time
import lumora as lm
lm.config.default_technology = lm.basic_technology()
path, mode, temp_dir = sys.argv[1], sys.argv[2], sys.argv[3]
def high_water():
    # ru_maxrss would keep the parent's size across fork and exec; the peak of this image does not.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = high_water()
start = time.perf_counter()
loaded = lm.load_layout(path, compact=mode == "compact", temp_dir=temp_dir)
elapsed = time.perf_counter() - start
peak = high_water()
layers, placed = {}, {}
stack = [(loaded["TOP"], 1)]
while stack:
    component, copies = stack.pop()
    for layer, structures in component.structures.items():
        entry = layers.setdefault(str(tuple(layer)), [0, 0.0])
        entry[0] += copies * len(structures)
        entry[1] += copies * sum(s.area() for s in structures)
    for r in component.references:
        n = copies * r.columns * r.rows
        if not r.component.name.startswith("_LUMORA_COMPACT_"):
            placed[r.component.name] = placed.get(r.component.name, 0) + n
        stack.append((r.component, n))
synthetic = sum(name.startswith("_LUMORA_COMPACT_") for name in loaded)
print(json.dumps({"time": elapsed, "rss": (peak - before) / 1024, "layers": layers, "placed": placed,
                  "synthetic": synthetic}))
"""


def irregular_files(directory, polygons):
    """The hierarchical layout of bench/layout.py as GDSII (by gdstk) and OASIS (by lumora)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import gdstk
    import lumora as lm
    from layout import gdstk_layout, make_cells, placements
    lm.config.default_technology = lm.basic_technology()

    cells = 100
    gds = os.path.join(directory, "irregular.gds")
    gdstk_layout(make_cells(cells, polygons // cells), placements(cells)).write_gds(gds)
    oas = os.path.join(directory, "irregular.oas")
    lm.write_layout(oas, lm.load_layout(gds, compact=False)["TOP"])
    return [("irregular GDSII", gds), ("irregular OASIS", oas)]


def measure_irregular(path, mode, temp_dir, repeat):
    runs = []
    for _ in range(repeat):
        result = subprocess.run([sys.executable, "-c", IRREGULAR_CHILD, path, mode, temp_dir], capture_output=True,
                                text=True)
        if result.returncode != 0:
            return {"error": result.stderr.strip().splitlines()[-1] if result.stderr else "failed"}
        runs.append(json.loads(result.stdout.strip().splitlines()[-1]))
    runs.sort(key=lambda run: run["time"])
    median = runs[len(runs) // 2]
    median["rss"] = sorted(run["rss"] for run in runs)[len(runs) // 2]
    return median


def same_summary(a, b):
    if a["layers"].keys() != b["layers"].keys() or a["placed"] != b["placed"]:
        return False
    return all(a["layers"][k][0] == b["layers"][k][0] and
               abs(a["layers"][k][1] - b["layers"][k][1]) <= 1e-9 * abs(b["layers"][k][1]) for k in a["layers"])


def run_irregular(directory, spill, polygons, repeat):
    print(f"irregular: {polygons} polygons in 100 cells", flush=True)
    rows = []
    for name, path in irregular_files(directory, polygons):
        plain = measure_irregular(path, "plain", spill, repeat)
        compact = measure_irregular(path, "compact", spill, repeat)
        if "error" in plain or "error" in compact:
            rows.append((name, plain.get("error", ""), compact.get("error", "")))
            continue
        agrees = same_summary(plain, compact)
        rows.append((name, os.path.getsize(path), plain, compact, agrees))
        os.remove(path)
    print()
    print("| file | size (MiB) | plain (s) | compact (s) | compact / plain | plain RSS (MiB) | compact RSS (MiB) "
          "| compact / plain | agree |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for row in rows:
        if len(row) == 3:
            print(f"| {row[0]} | failed: {row[1]} {row[2]} |")
            continue
        name, size, plain, compact, agrees = row
        print(f"| {name} | {size / 2**20:.0f} | {plain['time']:.3f} | {compact['time']:.3f} | "
              f"{compact['time'] / plain['time']:.2f} | {plain['rss']:.0f} | {compact['rss']:.0f} | "
              f"{compact['rss'] / max(plain['rss'], 1e-9):.2f} | {'yes' if agrees else 'NO'} "
              f"({compact['synthetic']} synthetic) |")


def measure(path, peer, temp_dir, repeat=1):
    runs = []
    for _ in range(repeat):
        result = subprocess.run([sys.executable, "-c", CHILD, path, peer, temp_dir], capture_output=True, text=True)
        if result.returncode != 0:
            return {"error": result.stderr.strip().splitlines()[-1] if result.stderr else "failed"}
        runs.append(json.loads(result.stdout.strip().splitlines()[-1]))
    runs.sort(key=lambda run: run["time"])
    return runs[len(runs) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--peers", default="gdstk,klayout", help="comma-separated peers to run (may be empty)")
    parser.add_argument("--quick", action="store_true", help="1024 x 1024 grid and 100 shapes of 64 x 64")
    parser.add_argument("--grid", type=int, help="rectangles per side of the grid (4096; 1024 with --quick)")
    parser.add_argument("--repeat-regular", type=int, default=1, help="fresh processes per regular load (median)")
    parser.add_argument("--only", choices=["regular", "irregular"], help="run one part only")
    parser.add_argument("--polygons", type=int, default=1_000_000, help="polygons of the irregular layout")
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per irregular load")
    args = parser.parse_args()
    if args.quick:
        args.polygons, args.repeat = 100_000, 1
    peers = ["lumora"] + [p for p in args.peers.split(",") if p]
    directory = tempfile.mkdtemp(prefix="lumora_compact_bench_")
    spill = os.path.join(directory, "spill")
    os.mkdir(spill)
    if args.only != "regular":
        run_irregular(directory, spill, args.polygons, args.repeat)
    if args.only == "irregular":
        os.rmdir(spill)
        os.rmdir(directory)
        return
    rows = []
    grid_side = args.grid or (1024 if args.quick else 4096)
    cases = [("grid", write_grid, {"n": grid_side}),
             ("distinct", write_distinct, {"shapes": 100, "n": 64} if args.quick else {})]
    for name, writer, options in cases:
        path = os.path.join(directory, f"{name}.gds")
        count, area = writer(path, **options)
        size = os.path.getsize(path)
        print(f"{name}: {count} rectangles, {size / 2**20:.0f} MiB", flush=True)
        for peer in peers:
            result = measure(path, peer, spill, args.repeat_regular)
            if "error" in result:
                rows.append((name, size, peer, None, None, result["error"]))
                continue
            agrees = result["count"] == count and abs(result["area"] - area) <= 1e-9 * area
            note = result["detail"] if peer == "lumora" else ""
            if peer == "lumora":
                # Past the budget every origin is spilled once: 24 bytes each.
                note += f"; spill file {24 * count / 2**20:.0f} MiB"
                note += "; within budget" if result["rss"] <= BUDGET_MIB else "; OVER BUDGET"
                assert not os.listdir(spill), "temporary files left behind"
            rows.append((name, size, peer, result["time"] if agrees else None, result["rss"],
                         note if agrees else f"results differ ({result['count']} rectangles)"))
        os.remove(path)
    os.rmdir(spill)
    os.rmdir(directory)
    print()
    print("| file | size (MiB) | reader | time (s) | peak RSS growth (MiB) | notes |")
    print("|---|---:|---|---:|---:|---|")
    for name, size, peer, seconds, rss, note in rows:
        time_text = f"{seconds:.2f}" if seconds is not None else "-"
        rss_text = f"{rss:.0f}" if rss is not None else "-"
        print(f"| {name} | {size / 2**20:.0f} | {peer} | {time_text} | {rss_text} | {note} |")


if __name__ == "__main__":
    main()
