"""Native stream files (write_lmx, load_lmx, one-cell load_component) against pickle and msgpack of the same
data as plain Python, on the same inputs in the same run.

The layout: 100 cells of 1000 polygons (8 to 64 vertices each, on the 1 nm grid), placed by references
from a top cell. The peers store the same data as plain Python: a dict of cells, each a list of vertex
lists (lists of (x, y) tuples), and the top cell's references as (cell name, x, y) tuples. Every step runs
in its own process; its peak memory is the growth of ru_maxrss over the step. Every load is checked
against the data (polygon and vertex counts, coordinate sums) before its time counts.
"""

import argparse
import json
import os
import pickle
import resource
import struct
import subprocess
import sys
import tempfile
import time

import numpy

CELLS = 100
POLYGONS = 1000
GRID = 1e-3


def one_cell(cells):
    """The cell that the one-cell load picks."""
    return f"cell{cells * 37 // 100}"


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def layout_data(cells, polygons):
    """The plain form: {"cells": {name: [vertex list, ...]}, "top": [(name, x, y), ...]}."""
    rng = numpy.random.default_rng(45)
    data = {"cells": {}, "top": []}
    for c in range(cells):
        cell = []
        centres = rng.uniform(0, 500, size=(polygons, 2))
        for k in range(polygons):
            sides = int(rng.integers(8, 65))
            angles = numpy.sort(rng.uniform(0, 2 * numpy.pi, sides))
            radii = rng.uniform(0.5, 2, sides)
            points = centres[k] + numpy.column_stack((radii * numpy.cos(angles), radii * numpy.sin(angles)))
            points = numpy.round(points / GRID) * GRID
            # Points that snap together are one vertex (as a polygon keeps them).
            keep = numpy.any(points != numpy.roll(points, 1, axis=0), axis=1)
            cell.append([(float(x), float(y)) for x, y in points[keep]])
        name = f"cell{c}"
        data["cells"][name] = cell
        data["top"].append((name, float(600 * (c % 10)), float(600 * (c // 10))))
    return data


def checksum(cells):
    """(polygons, vertices, sum of x, sum of y) of {name: [vertex list]} (vertex lists as arrays or lists)."""
    count = vertices = 0
    sx = sy = 0.0
    for polygons in cells.values():
        for p in polygons:
            a = numpy.asarray(p, dtype=float)
            count += 1
            vertices += len(a)
            sx += a[:, 0].sum()
            sy += a[:, 1].sum()
    return [count, vertices, round(sx, 3), round(sy, 3)]


def lumora_layout(data):
    import lumora

    technology = lumora.Technology("T", "1", {}, [], {}, {})
    top = lumora.Component("top", technology)
    for name, x, y in data["top"]:
        cell = lumora.Component(name, technology)
        cell.add((1, 0), *[lumora.Polygon(p) for p in data["cells"][name]])
        top.add_reference(lumora.Reference(cell, (x, y)))
    return top


def lumora_cells(components):
    cells = {}
    for c in components:
        if c.name != "top":
            cells[c.name] = [p.vertices for p in c.get_structures((1, 0))]
    return cells


def timed(function):
    before = rss_mb()
    start = time.perf_counter()
    result = function()
    elapsed = time.perf_counter() - start
    return result, elapsed, max(0.0, rss_mb() - before)


def run_step(step, path, cells, polygons):
    """One step in this process; prints its JSON result."""
    out = {}
    if step in ("lumora write", "pickle write", "msgpack write"):
        data = layout_data(cells, polygons)
        if step == "lumora write":
            import lumora

            top = lumora_layout(data)
            _, out["time"], out["memory"] = timed(lambda: lumora.write_lmx(path, top))
        elif step == "pickle write":
            def write():
                with open(path, "wb") as f:
                    pickle.dump(data, f, protocol=5)
            _, out["time"], out["memory"] = timed(write)
        else:
            import msgpack

            def write():
                with open(path, "wb") as f:
                    f.write(msgpack.packb(data))
            _, out["time"], out["memory"] = timed(write)
        out["size"] = os.path.getsize(path)
    elif step == "lumora load":
        import lumora

        loaded, out["time"], out["memory"] = timed(lambda: lumora.load_lmx(path, only_explicit=False))
        out["check"] = checksum(lumora_cells(loaded["components"]))
    elif step == "lumora one cell":
        import lumora

        def load():
            return lumora.LmxStream(path).load_component(one_cell(cells))
        loaded, out["time"], out["memory"] = timed(load)
        out["check"] = checksum(lumora_cells(loaded))
    elif step == "pickle load":
        def load():
            with open(path, "rb") as f:
                return pickle.load(f)
        loaded, out["time"], out["memory"] = timed(load)
        out["check"] = checksum(loaded["cells"])
        out["one"] = checksum({"one": loaded["cells"][one_cell(cells)]})
    elif step == "msgpack load":
        import msgpack

        def load():
            with open(path, "rb") as f:
                return msgpack.unpackb(f.read())
        loaded, out["time"], out["memory"] = timed(load)
        out["check"] = checksum(loaded["cells"])
    elif step == "content repr":
        import lumora.extension as extension

        values = list(range(1_000_000))
        best = {"lumora": float("inf"), "pickle": float("inf")}
        for _ in range(5):
            start = time.perf_counter()
            key = extension._content_repr(values)
            best["lumora"] = min(best["lumora"], time.perf_counter() - start)
            start = time.perf_counter()
            pickle.dumps(values, protocol=5)
            best["pickle"] = min(best["pickle"], time.perf_counter() - start)
        out.update(best)
        out["size"] = len(key)
    elif step == "versions":
        import msgpack

        import lumora

        out = {"lumora": lumora.__version__, "msgpack": ".".join(map(str, msgpack.version))}
    elif step == "hostile count":
        import lumora

        # A value declaring 2^40 list items in a 20-byte record, and the file around it.
        record = (b"\x05\x00\x0a" + b"\xff" + (1 << 40).to_bytes(8, "little") + bytes(20))[:20]
        config = b"\xc8\x00" + b"\xd0\x07" + struct.pack("<d", 20.0) + b"\x00\x1a\x1a"
        body = b"\x05\x00\x08\x00" + record
        tail = (b"\x00\x24" + bytes(36) + b"\x02\x1a\x05\x1e\x05" + b"\x01\x1e\x05" + bytes([len(config)])
                + config)
        size = 26 + len(body) + len(tail)
        with open(path, "wb") as f:
            f.write(b"KADOLMX\x00\x07\x00" + struct.pack("<QQ", size, 26 + len(body)) + body + tail)

        def load():
            try:
                lumora.load_full_lmx(path, set_config=False)
                return "value"
            except RuntimeError:
                return "RuntimeError"
        out["outcome"], out["time"], out["memory"] = timed(load)
    print(json.dumps(out))


def spawn(step, path, cells, polygons):
    command = [sys.executable, __file__, "--step", step, "--path", path, "--cells", str(cells),
               "--polygons", str(polygons)]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def best_of(repeat, step, path, cells, polygons):
    results = [spawn(step, path, cells, polygons) for _ in range(repeat)]
    best = min(results, key=lambda r: r["time"])
    best["memory"] = min(r["memory"] for r in results)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--step", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--cells", type=int, default=CELLS)
    parser.add_argument("--polygons", type=int, default=POLYGONS)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if args.step:
        run_step(args.step, args.path, args.cells, args.polygons)
        return

    # Nothing heavy is imported here: a child's ru_maxrss starts from its parent's size at the time it starts.
    directory = tempfile.mkdtemp(prefix="lumora_storage_bench_")
    paths = {name: os.path.join(directory, f"layout.{name}") for name in ("lumora", "pickle", "msgpack")}
    r = {}
    for library in paths:
        r[f"{library} write"] = best_of(args.repeat, f"{library} write", paths[library], args.cells, args.polygons)
    for library in paths:
        r[f"{library} load"] = best_of(args.repeat, f"{library} load", paths[library], args.cells, args.polygons)
    r["lumora one cell"] = best_of(args.repeat, "lumora one cell", paths["lumora"], args.cells, args.polygons)
    r["content repr"] = spawn("content repr", paths["lumora"], args.cells, args.polygons)
    r["hostile count"] = spawn("hostile count", os.path.join(directory, "hostile.lmx"), 0, 0)

    if os.environ.get("STORAGE_BENCH_RAW"):
        print(json.dumps(r, indent=1))
    expected = r["pickle load"]["check"]
    for name in ("lumora load", "msgpack load"):
        if r[name]["check"] != expected:
            raise SystemExit(f"{name} gives {r[name]['check']}, pickle {expected}")
    if r["lumora one cell"]["check"] != r["pickle load"]["one"]:
        raise SystemExit(f"one cell gives {r['lumora one cell']['check']}, pickle {r['pickle load']['one']}")
    if r["hostile count"]["outcome"] != "RuntimeError":
        raise SystemExit(f"hostile file gave {r['hostile count']['outcome']}")

    versions = spawn("versions", "", 0, 0)
    print(f"{args.cells} cells of {args.polygons} polygons ({expected[1]} vertices); best of {args.repeat}, each "
          f"step in its own process; lumora {versions['lumora']}, msgpack {versions['msgpack']}, "
          f"Python {sys.version.split()[0]}")
    print()
    print("| step | lumora (s) | pickle (s) | msgpack (s) | ratio to the faster peer | lumora memory (MB) | "
          "pickle memory (MB) | msgpack memory (MB) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for step in ("write", "load"):
        times = {lib: r[f"{lib} {step}"]["time"] for lib in paths}
        memory = {lib: r[f"{lib} {step}"]["memory"] for lib in paths}
        print(f"| {step} | {times['lumora']:.3f} | {times['pickle']:.3f} | {times['msgpack']:.3f} | "
              f"{times['lumora'] / min(times['pickle'], times['msgpack']):.2f} | {memory['lumora']:.0f} | "
              f"{memory['pickle']:.0f} | {memory['msgpack']:.0f} |")
    one = r["lumora one cell"]
    print(f"| load_component, one cell | {one['time']:.4f} | | | {one['time'] / r['lumora load']['time']:.3f} of "
          f"load_lmx | {one['memory']:.0f} | | |")
    print()
    sizes = {lib: r[f"{lib} write"]["size"] for lib in paths}
    print(f"File size: lumora {sizes['lumora'] / 1e6:.1f} MB, pickle {sizes['pickle'] / 1e6:.1f} MB, msgpack "
          f"{sizes['msgpack'] / 1e6:.1f} MB (ratio to the smaller peer "
          f"{sizes['lumora'] / min(sizes['pickle'], sizes['msgpack']):.2f}).")
    c = r["content repr"]
    print(f"_content_repr of 10^6 ints: {c['lumora']:.4f} s, pickle.dumps {c['pickle']:.4f} s "
          f"(ratio {c['lumora'] / c['pickle']:.2f}).")
    h = r["hostile count"]
    print(f"A 20-byte record declaring 2^40 items: {h['outcome']} after {h['time'] * 1e3:.2f} ms, "
          f"memory growth {h['memory']:.1f} MB.")
    for path in list(paths.values()) + [os.path.join(directory, "hostile.lmx")]:
        if os.path.exists(path):
            os.remove(path)
    os.rmdir(directory)


if __name__ == "__main__":
    main()
