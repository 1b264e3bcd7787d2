"""Hierarchy geometry against gdstk (installed by scripts/setup.sh), on the same inputs in the same run.

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/hierarchy.py

Bounds of a 1000 x 1000 array reference (gdstk: `Reference.bounding_box`); bounds and hull of a binary
hierarchy 20 levels deep (2**20 leaves; gdstk: `Cell.bounding_box`); flattening a 300 x 300 array of a cell
of 10 rectangles (gdstk: `Cell.flatten`), time and peak memory growth; expanding a 1000 x 1000 array into
single references (`get_repetition`; no peer).
"""

import resource
import time
import warnings

import lumora as lm
from timing import best_time

try:
    import gdstk
except ImportError:
    gdstk = None

warnings.simplefilter("ignore", RuntimeWarning)


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def row(name, ours, theirs=None):
    ratio = f"{ours / theirs:.2f}" if theirs else ""
    theirs_text = f"{theirs:.6f}" if theirs is not None else ""
    print(f"| {name} | {ours:.6f} | {theirs_text} | {ratio} |")


def ten_rectangles_lumora():
    c = lm.Component("cell")
    c.add((1, 0), *[lm.Rectangle((i, 0), (i + 0.5, 0.5)) for i in range(10)])
    return c


def ten_rectangles_gdstk():
    c = gdstk.Cell("cell")
    for i in range(10):
        c.add(gdstk.rectangle((i, 0), (i + 0.5, 0.5), layer=1))
    return c


def main():
    print("| operation | lumora (s) | gdstk (s) | ratio |")
    print("|---|---:|---:|---:|")

    cell = ten_rectangles_lumora()
    top = lm.Component("top")
    reference = top.add_reference(lm.Reference(cell, columns=1000, rows=1000, spacing=(20, 20)))
    ours, box = best_time(lambda: top.bounds(), 20)
    theirs = None
    if gdstk:
        gcell = ten_rectangles_gdstk()
        gref = gdstk.Reference(gcell, columns=1000, rows=1000, spacing=(20, 20))
        theirs, gbox = best_time(gref.bounding_box, 20)
        assert all(abs(a - b) < 1e-9 for a, b in zip([*box[0], *box[1]], [*gbox[0], *gbox[1]]))
    row("bounds of a 1000 x 1000 array", ours, theirs)

    level = cell
    glevel = ten_rectangles_gdstk() if gdstk else None
    for i in range(20):
        nxt = lm.Component(f"l{i}")
        nxt.add_reference(lm.Reference(level, (0, 0)))
        nxt.add_reference(lm.Reference(level, (1, 0.5)))
        level = nxt
        if gdstk:
            gnext = gdstk.Cell(f"l{i}")
            gnext.add(gdstk.Reference(glevel, (0, 0)), gdstk.Reference(glevel, (1, 0.5)))
            glevel = gnext
    ours, box = best_time(lambda: level.bounds(), 5)
    theirs = None
    if gdstk:
        theirs, gbox = best_time(lambda: glevel.bounding_box(), 1)
        assert all(abs(a - b) < 1e-9 for a, b in zip([*box[0], *box[1]], [*gbox[0], *gbox[1]]))
    row("bounds of a 20-level binary hierarchy", ours, theirs)
    ours, hull = best_time(lambda: level.convex_hull(), 5)
    theirs = None
    if gdstk:
        theirs, ghull = best_time(lambda: glevel.convex_hull(), 1)
        assert len(ghull) == len(hull)
    row("hull of a 20-level binary hierarchy", ours, theirs)

    count = 300 * 300 * 10
    before = peak_kib()
    flat = lm.Component("flat")
    flat.add_reference(lm.Reference(ten_rectangles_lumora(), columns=300, rows=300, spacing=(20, 20)))
    start = time.perf_counter()
    flat.flatten()
    ours = time.perf_counter() - start
    ours_memory = peak_kib() - before
    assert flat.structure_count() == count
    theirs = theirs_memory = None
    if gdstk:
        before = peak_kib()
        gflat = gdstk.Cell("flat")
        gflat.add(gdstk.Reference(ten_rectangles_gdstk(), columns=300, rows=300, spacing=(20, 20)))
        start = time.perf_counter()
        gflat.flatten()
        theirs = time.perf_counter() - start
        theirs_memory = peak_kib() - before
        assert len(gflat.polygons) == count
    row("flatten a 300 x 300 array of 10 rectangles", ours, theirs)
    if theirs_memory:
        print(f"| peak memory growth of that flatten (MiB) | {ours_memory / 1024:.1f} | "
              f"{theirs_memory / 1024:.1f} | {ours_memory / max(theirs_memory, 1):.2f} |")

    big = lm.Reference(cell, columns=1000, rows=1000, spacing=(1, 1))
    ours, elements = best_time(big.get_repetition, 1)
    assert len(elements) == 10**6
    row("get_repetition of a 1000 x 1000 array", ours)


if __name__ == "__main__":
    main()
