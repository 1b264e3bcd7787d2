"""Opening GDSII files as viewport scenes against KLayout's Layout.read and gdstk.read_gds on the same files.

Files (written by gdstk): a flat cell of N rectangles and 8-gons (half each), a 1000 x 1000 AREF of a
50-polygon cell and a 10^4-deep chain of cells. Each step runs in its own process, which reports its time
and peak resident memory: the first open (read, staged on disk, published to a fresh cache), the open that
hits the cache, the first and a second query after a hit, KLayout's read and gdstk's read. Cell counts and
top-cell bounds must agree with KLayout's in every round. A file that opens in about a millisecond is timed
in several rounds of all steps (the cache emptied before each; the peers run after ours in even rounds and
before ours in odd ones): times are medians, memory the largest.
    python3 bench/viewport_open.py [N ...]      (default 1000000; 10000000 needs about 10 GB of scratch disk)
"""

import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import gdstk
import numpy

# Rounds of the AREF file, whose first open and KLayout read take about a millisecond each.
AREF_ROUNDS = 15

STEP = r"""
import json, resource, sys, time
kind, path, cache = sys.argv[1:4]
if kind in ("first", "hit", "query"):
    from lumora.extension import _ViewportScene
elif kind == "klayout":
    import klayout.db as kdb
else:
    import gdstk
start = time.perf_counter()
result = {}
if kind in ("first", "hit", "query"):
    scene = _ViewportScene.open(path, cache_dir=cache)
    meta = scene.metadata()
    result["open"] = time.perf_counter() - start
    result["facts"] = [meta["cell_count"], [list(p) for p in meta["bounds"]], meta["cache_hit"]]
    if kind == "query":
        (x0, y0), (x1, y1) = meta["bounds"]
        for name in ("cold", "warm"):
            t = time.perf_counter()
            scene.query(x0, y0, x1, y1, viewport_width=1000, viewport_height=1000)
            result[name] = time.perf_counter() - t
elif kind == "klayout":
    layout = kdb.Layout()
    layout.read(path)
    result["open"] = time.perf_counter() - start
    b = layout.top_cell().dbbox()
    result["facts"] = [layout.cells(), [[b.left, b.bottom], [b.right, b.top]]]
else:
    library = gdstk.read_gds(path)
    result["open"] = time.perf_counter() - start
# Peak resident memory of this process image: ru_maxrss would also count the parent's peak, which Linux
# carries over the exec.
try:
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
except (OSError, StopIteration):
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result["rss_mb"] = peak / 1024
print(json.dumps(result))
"""


def flat(path, n):
    rng = numpy.random.default_rng(7)
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = lib.new_cell("FLAT")
    side = math.sqrt(n) * 4.0
    xy = rng.uniform(0, side, size=(n, 2))
    for k, (x, y) in enumerate(xy):
        if k % 2:
            cell.add(gdstk.rectangle((x, y), (x + 1.5, y + 0.8), layer=1 + k % 3))
        else:
            angles = numpy.arange(8) * (math.pi / 4)
            cell.add(gdstk.Polygon(numpy.column_stack((x + numpy.cos(angles), y + numpy.sin(angles))), layer=4))
    lib.write_gds(path)


def array(path):
    rng = numpy.random.default_rng(8)
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    unit = lib.new_cell("UNIT")
    for k in range(50):
        x, y = rng.uniform(0, 9, size=2)
        unit.add(gdstk.rectangle((x, y), (x + 0.5, y + 0.3), layer=1) if k % 2 else
                 gdstk.regular_polygon((x, y), 0.4, 6, layer=2))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(unit, (0, 0), columns=1000, rows=1000, spacing=(10, 10)))
    lib.write_gds(path)


def chain(path, depth=10000):
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    previous = lib.new_cell("C0")
    previous.add(gdstk.rectangle((0, 0), (1, 1)))
    for k in range(1, depth):
        cell = lib.new_cell(f"C{k}")
        cell.add(gdstk.Reference(previous, (0.01, 0)))
        previous = cell
    lib.write_gds(path)


def step(kind, path, cache):
    # The step's error output goes to a file: a pipe would wake this process whenever the step writes to it
    # (the default technology's warning does, during the open) and let it take the step's processor.
    with tempfile.TemporaryFile(mode="w+") as errors:
        run = subprocess.run([sys.executable, "-c", STEP, kind, path, cache], stdout=subprocess.PIPE,
                             stderr=errors, text=True)
        if run.returncode != 0:
            errors.seek(0)
            raise RuntimeError(errors.read()[-2000:])
    return json.loads(run.stdout.strip().splitlines()[-1])


def close(a, b):
    return all(abs(u - v) <= 1e-6 * max(1.0, abs(v)) for p, q in zip(a, b) for u, v in zip(p, q))


def measure(path, cache, rounds):
    """Every step `rounds` times, each round after a fresh cache; the agreement checks hold in every round.
    The order alternates: even rounds run ours first and the peers last, odd rounds the peers first. Our
    cache is emptied right before our first open either way. Returns the steps' results with median times
    and the largest peak memory, and the rounds."""
    samples = []
    for round_index in range(rounds):
        peers_first = round_index % 2 == 1
        if peers_first:
            gd = step("gdstk", path, cache)
            kl = step("klayout", path, cache)
        for entry in os.listdir(cache) if os.path.isdir(cache) else ():
            os.remove(os.path.join(cache, entry))
        first = step("first", path, cache)
        hit = step("hit", path, cache)
        query = step("query", path, cache)
        if not peers_first:
            kl = step("klayout", path, cache)
            gd = step("gdstk", path, cache)
        assert first["facts"][0] == kl["facts"][0], (first["facts"], kl["facts"])
        assert close(first["facts"][1], kl["facts"][1]), (first["facts"], kl["facts"])
        assert hit["facts"][2] and hit["facts"][:2] == first["facts"][:2]
        samples.append((first, hit, query, kl, gd))
    merged = []
    for results in zip(*samples):
        median = {key: statistics.median(r[key] for r in results) for key in ("open", "cold", "warm")
                  if key in results[0]}
        merged.append(dict(results[0], **median, rss_mb=max(r["rss_mb"] for r in results)))
    return merged, samples


def main():
    sizes = [int(float(arg)) for arg in sys.argv[1:]] or [1000000]
    rows = []
    spreads = []
    with tempfile.TemporaryDirectory() as tmp:
        cases = [(f"flat {n:.0e} polygons", lambda p, n=n: flat(p, n), 1) for n in sizes]
        cases += [("AREF 1000 x 1000 of 50 polygons", array, AREF_ROUNDS), ("chain of 10^4 cells", chain, 1)]
        for name, make, rounds in cases:
            path = os.path.join(tmp, "case.gds")
            make(path)
            cache = os.path.join(tmp, "cache")
            (first, hit, query, kl, gd), samples = measure(path, cache, rounds)
            peer = min(kl["open"], gd["open"])
            rows.append((name, os.path.getsize(path) / 1e6, first, hit, query, kl, gd, peer))
            if rounds > 1:
                spreads.append((name, samples, first, kl))
            for entry in os.listdir(cache):
                os.remove(os.path.join(cache, entry))
            os.remove(path)
    print("| file | size (MB) | first open (s) | first / KLayout | first open RSS (MB) | cache hit (ms) | "
          "faster peer / hit | first query cold / warm (ms) | KLayout read (s) | KLayout RSS (MB) | "
          "gdstk read (s) | gdstk RSS (MB) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, size, first, hit, query, kl, gd, peer in rows:
        print(f"| {name} | {size:.0f} | {first['open']:.2f} | {first['open'] / kl['open']:.2f} | "
              f"{first['rss_mb']:.0f} | {hit['open'] * 1000:.1f} | {peer / hit['open']:.0f} | "
              f"{query['cold'] * 1000:.1f} / {query['warm'] * 1000:.1f} | {kl['open']:.2f} | {kl['rss_mb']:.0f} | "
              f"{gd['open']:.2f} | {gd['rss_mb']:.0f} |")
    for name, samples, first, kl in spreads:
        ours = [s[0]["open"] * 1000 for s in samples]
        theirs = [s[3]["open"] * 1000 for s in samples]
        pairs = [a / b for a, b in zip(ours, theirs)]
        print(f"\n{name}: {len(samples)} rounds; first open median {first['open'] * 1000:.2f} ms "
              f"({min(ours):.2f}-{max(ours):.2f}), KLayout's read median {kl['open'] * 1000:.2f} ms "
              f"({min(theirs):.2f}-{max(theirs):.2f}); first / KLayout by round {min(pairs):.2f}-{max(pairs):.2f}, "
              f"median {statistics.median(pairs):.2f}")


if __name__ == "__main__":
    main()
