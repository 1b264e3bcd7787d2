"""Times path outlines against two layout libraries on the same inputs; outline areas must agree first.

Polylines against gdstk FlexPath and KLayout DPath; chains of turns and of S bends against gdstk FlexPath,
with lumora's outlines on its default threads and on one.
Also checks that the path operations scale linearly: outlines over the number of sections, and chains of
single-point segment calls, which extend one section.
"""

import argparse
import math
import os

# OpenBLAS's idle threads would compete with lumora's sampling threads (the peers work on one thread).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy  # noqa: E402

import lumora as lm  # noqa: E402
from timing import best_time  # noqa: E402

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


def steady_time(function, repeat):
    """best_time with more calls for short operations: at least `repeat`, and as many as fit in about 0.3 s
    (at most 50), so that the rows of small inputs are not one unlucky call on a loaded machine."""
    seconds, result = best_time(function, repeat)
    extra = min(50, int(0.3 / max(seconds, 1e-6))) - repeat
    if extra > 0:
        more, result = best_time(function, extra)
        seconds = min(seconds, more)
    return seconds, result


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
        seconds, area = steady_time(lambda: lumora_outline(points), repeat)
        row = [f"outline of a {count}-vertex polyline", seconds]
        for available, outline in ((gdstk, gdstk_outline), (kdb, klayout_outline)):
            if available is None:
                row.append(None)
                continue
            peer_seconds, peer_area = steady_time(lambda: outline(points), repeat)
            assert abs(area - peer_area) <= 1e-3 * peer_area, (count, area, peer_area)
            row.append(peer_seconds)
        rows.append(row)
    return rows


def turn_chain(count, seed=5):
    """Alternating left and right turns of 40 to 80 degrees with radii 5 to 50 (no self-overlap)."""
    rng = numpy.random.default_rng(seed)
    radii = numpy.round(rng.uniform(5, 50, size=count), 3)
    angles = numpy.round(rng.uniform(40, 80, size=count), 3) * numpy.where(numpy.arange(count) % 2 == 0, 1, -1)
    return list(zip(radii, angles))


def s_bend_chain(count, seed=6):
    """Relative S-bend displacements: 20 to 100 ahead, up or down 5 to 30."""
    rng = numpy.random.default_rng(seed)
    along = numpy.round(rng.uniform(20, 100, size=count), 3)
    across = numpy.round(rng.uniform(5, 30, size=count), 3) * numpy.where(rng.uniform(size=count) < 0.5, -1, 1)
    return list(zip(along, across))


def lumora_turns(turns):
    path = lm.Path((0, 0), WIDTH)
    for radius, angle in turns:
        path.turn(angle, radius=radius, euler_fraction=0)
    return path.area()


def gdstk_turns(turns):
    path = gdstk.FlexPath((0, 0), WIDTH, tolerance=TOLERANCE)
    for radius, angle in turns:
        path.turn(radius, math.radians(angle))
    return sum(p.area() for p in path.to_polygons())


def lumora_s_bends(bends, fraction):
    path = lm.Path((0, 0), WIDTH)
    for step in bends:
        path.s_bend(step, euler_fraction=fraction, relative=True)
    return path.area()


def gdstk_s_bends(bends):
    """The same S bends as two circular arcs each: radius along / (2 sin 2 theta), turns of 2 theta."""
    path = gdstk.FlexPath((0, 0), WIDTH, tolerance=TOLERANCE)
    for along, across in bends:
        theta = math.atan2(across, along)
        radius = along * 0.5 / abs(math.sin(2 * theta))
        path.turn(radius, 2 * theta)
        path.turn(radius, -2 * theta)
    return sum(p.area() for p in path.to_polygons())


def curve_rows(counts, repeat):
    rows = []
    for count in counts:
        turns, bends = turn_chain(count), s_bend_chain(count)
        cases = [
            (f"{count} chained turns", lambda: lumora_turns(turns), lambda: gdstk_turns(turns), True),
            (f"{count} circular S bends", lambda: lumora_s_bends(bends, 0), lambda: gdstk_s_bends(bends), True),
            # The peer has no Euler bends: its circular bends are the reference for time, not for area.
            (f"{count} Euler S bends (fraction 0.5)", lambda: lumora_s_bends(bends, 0.5),
             lambda: gdstk_s_bends(bends), False),
        ]
        for name, ours, peer, same_shape in cases:
            seconds, area = steady_time(ours, repeat)
            one_seconds, one_area = one_thread(lambda: steady_time(ours, repeat))
            assert one_area == area, (name, area, one_area)
            peer_seconds = None
            if gdstk is not None:
                peer_seconds, peer_area = steady_time(peer, repeat)
                tolerance = 1e-3 if same_shape else 5e-2
                assert abs(area - peer_area) <= tolerance * peer_area, (name, area, peer_area)
            rows.append((name, seconds, one_seconds, peer_seconds))
    return rows


def one_thread(run):
    """run() with lumora's geometry operations (path outlines among them) on one thread."""
    previous, _ = lm.extension._polygon_set_options(threads=1)
    try:
        return run()
    finally:
        lm.extension._polygon_set_options(threads=previous)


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
    print(f"| curves | lumora (s) | lumora, 1 thread (s) | {names[0]} (s) | ratio | ratio, 1 thread |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, seconds, one_seconds, peer in curve_rows((250, 1000) if args.quick else (250, 1000, 4000), repeat):
        cells = "- | - | -" if peer is None else f"{peer:.4f} | {seconds / peer:.2f} | {one_seconds / peer:.2f}"
        print(f"| {name} | {seconds:.4f} | {one_seconds:.4f} | {cells} |")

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
