"""Times path outlines against two layout libraries on the same inputs; outline areas must agree first.

Also checks that the path operations scale linearly: outlines over the number of sections, and chains of
single-point segment calls, which extend one section.
"""

import argparse
import math
import time

import numpy

import lumora as lm

try:
    import gdstk
except ImportError:  # the table then shows lumora alone
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

TOLERANCE = 0.005
WIDTH = 0.5


def best_time(function, repeat):
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def zigzag(count, seed=3):
    """A polyline advancing 2 along x per vertex with random y in [-1, 1], on the 1 nm grid."""
    rng = numpy.random.default_rng(seed)
    points = numpy.column_stack((2.0 * numpy.arange(count), rng.uniform(-1, 1, size=count)))
    return numpy.round(points, 3)


def lumora_outline(points):
    path = lm.Path(points[0], WIDTH).segment(points[1:])
    return path.to_polygon().area()


def gdstk_outline(points):
    path = gdstk.FlexPath(points, WIDTH, joins="natural", ends="flush", tolerance=TOLERANCE)
    return sum(p.area() for p in path.to_polygons())


def klayout_outline(points):
    path = kdb.DPath([kdb.DPoint(x, y) for x, y in points], WIDTH)
    return path.polygon().area()


def peer_rows(sizes, repeat):
    rows = []
    for count in sizes:
        points = zigzag(count)
        seconds, area = best_time(lambda: lumora_outline(points), repeat)
        row = [f"outline of a {count}-vertex polyline", seconds]
        for available, outline in ((gdstk, gdstk_outline), (kdb, klayout_outline)):
            if available is None:
                row.append(None)
                continue
            peer_seconds, peer_area = best_time(lambda: outline(points), repeat)
            assert abs(area - peer_area) <= 1e-3 * peer_area, (count, area, peer_area)
            row.append(peer_seconds)
        rows.append(row)
    return rows


def sections_path(count):
    """Chained pieces that each start a section (alternating join limits that never bevel)."""
    path = lm.Path((0, 0), WIDTH)
    for i, point in enumerate(zigzag(count + 1)[1:]):
        path.segment(point, join_limit=-1 - (i % 2))
    return path


def scaling_rows(base, repeat):
    rows = []
    small, large = sections_path(base), sections_path(4 * base)
    assert small.size == base and large.size == 4 * base
    t_small, _ = best_time(lambda: small.copy().to_polygon(), repeat)
    t_large, _ = best_time(lambda: large.copy().to_polygon(), repeat)
    rows.append((f"outline of {base} vs {4 * base} sections", t_small, t_large))

    def chain(count):
        path = lm.Path((0, 0), WIDTH)
        for point in zigzag(count + 1)[1:]:
            path.segment(point)
        return path

    points = 10 * base
    t_small, path = best_time(lambda: chain(points), repeat)
    assert path.size == points and len(path.spine()) == points + 1
    t_large, _ = best_time(lambda: chain(4 * points), repeat)
    rows.append((f"{points} vs {4 * points} single-point segment calls", t_small, t_large))
    return rows


def large_polyline(count, repeat):
    points = zigzag(count)
    path = lm.Path(points[0], WIDTH).segment(points[1:])
    first, polygon = best_time(lambda: path.copy().to_polygon(), repeat)
    path.to_polygon()
    cached, again = best_time(path.to_polygon, repeat)
    assert again.area() == polygon.area()
    length_time, length = best_time(lambda: path.copy().length(), repeat)
    expected = numpy.hypot(*numpy.diff(points, axis=0).T).sum()
    assert abs(length - expected) < 1e-6 * expected
    return first, cached, length_time


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller inputs, one run each")
    args = parser.parse_args()
    repeat = 1 if args.quick else 3
    lm.config.tolerance = TOLERANCE
    sizes = (1000, 10000) if args.quick else (1000, 10000, 100000)

    names = ["gdstk " + gdstk.__version__ if gdstk else "gdstk (missing)",
             "klayout " + kdb.__version__ if kdb and hasattr(kdb, "__version__") else "klayout"]
    print(f"| operation | lumora (s) | {names[0]} (s) | ratio | {names[1]} (s) | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, seconds, *peers in peer_rows(sizes, repeat):
        cells = []
        for peer in peers:
            cells += ["-", "-"] if peer is None else [f"{peer:.4f}", f"{seconds / peer:.2f}"]
        print(f"| {name} | {seconds:.4f} | " + " | ".join(cells) + " |")

    print()
    print("| scaling (4x input) | small (s) | large (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, small, large in scaling_rows(500 if args.quick else 2500, repeat):
        print(f"| {name} | {small:.4f} | {large:.4f} | {large / small:.2f} |")

    first, cached, length_time = large_polyline(100000, repeat)
    print()
    print(f"100000-vertex polyline: outline {first:.4f} s, cached outline {cached:.5f} s, length {length_time:.4f} s")


if __name__ == "__main__":
    main()
