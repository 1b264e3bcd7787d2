"""Times lumora's geometry functions and peer libraries (shapely, gdstk, KLayout) on the same inputs, in the
same run; every peer must agree with lumora on the result before its time counts."""

import argparse
import math
import time

import numpy

import lumora as lm
from timing import best_time

try:
    import shapely
    from shapely import Polygon as PeerPolygon
except ImportError:  # the table then leaves the peer's column empty
    shapely = None
try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

PEERS = ("shapely", "gdstk", "klayout")
# KLayout works on integer database units; 1 nm, the default grid.
KLAYOUT_DBU = 0.001


def best_time_fresh(setup, function, repeat):
    """Like best_time, with new inputs from setup() for every run (for peers that cache results)."""
    best = math.inf
    result = None
    for _ in range(repeat):
        inputs = setup()
        start = time.perf_counter()
        result = function(*inputs)
        best = min(best, time.perf_counter() - start)
    return best, result


def regular_ring(cx, cy, radius, sides, phase=0.0):
    angles = phase + numpy.arange(sides) * (2 * numpy.pi / sides)
    return numpy.column_stack((cx + radius * numpy.cos(angles), cy + radius * numpy.sin(angles)))


def random_rings(count, sides, seed):
    """Shapes scattered so that about half of them overlap a neighbour."""
    rng = numpy.random.default_rng(seed)
    extent = math.sqrt(count) * 1.6
    centres = rng.uniform(0, extent, size=(count, 2))
    radii = rng.uniform(0.4, 0.9, size=count)
    rings = []
    for (cx, cy), r in zip(centres, radii):
        if sides == 4:
            rings.append(numpy.array([(cx - r, cy - r), (cx + r, cy - r), (cx + r, cy + r), (cx - r, cy + r)]))
        else:
            rings.append(regular_ring(cx, cy, r, sides, rng.uniform(0, 1)))
    # Snap to the default grid so both sides see the same coordinates.
    return [numpy.round(ring, 3) for ring in rings]


def area_of(polygons):
    return sum(p.area() for p in polygons)


def klayout_region(rings):
    region = kdb.Region()
    for ring in rings:
        points = [kdb.Point(int(round(x / KLAYOUT_DBU)), int(round(y / KLAYOUT_DBU))) for x, y in ring]
        region.insert(kdb.Polygon(points))
    return region


def klayout_area(region):
    return region.area() * KLAYOUT_DBU * KLAYOUT_DBU


def boolean_cases(counts, repeat):
    rows = []
    for sides, label in ((4, "squares"), (64, "64-gons")):
        for count in counts:
            rings = random_rings(count, sides, seed=count + sides)
            ours = [lm.Polygon(r) for r in rings]
            half = len(ours) // 2
            t_union, union = best_time(lambda: lm.boolean(ours, [], "+"), repeat)
            t_xor, xor = best_time(lambda: lm.boolean(ours[:half], ours[half:], "^"), repeat)
            peers_union, peers_xor = {}, {}
            if shapely is not None:
                theirs = [PeerPolygon(r) for r in rings]
                peers_union["shapely"] = timed_area(lambda: shapely.union_all(theirs), repeat, lambda g: g.area)
                peers_xor["shapely"] = timed_area(
                    lambda: shapely.symmetric_difference(shapely.union_all(theirs[:half]),
                                                         shapely.union_all(theirs[half:])), repeat, lambda g: g.area)
            if gdstk is not None:
                theirs = [gdstk.Polygon(r) for r in rings]
                peers_union["gdstk"] = timed_area(lambda: gdstk.boolean(theirs, [], "or", precision=1e-3), repeat,
                                                  lambda ps: sum(p.area() for p in ps))
                peers_xor["gdstk"] = timed_area(
                    lambda: gdstk.boolean(theirs[:half], theirs[half:], "xor", precision=1e-3), repeat,
                    lambda ps: sum(p.area() for p in ps))
            if kdb is not None:
                # Regions keep their merged form once computed: every run starts from new regions, and the
                # area is taken inside the timing so that lazy evaluation is counted.
                elapsed, area = best_time_fresh(lambda: (klayout_region(rings),),
                                                lambda r: klayout_area(r.merged()), repeat)
                peers_union["klayout"] = (elapsed, area)
                elapsed, area = best_time_fresh(lambda: (klayout_region(rings[:half]), klayout_region(rings[half:])),
                                                lambda a, b: klayout_area(a ^ b), repeat)
                peers_xor["klayout"] = (elapsed, area)
            # New vertices (crossings of slanted edges) are snapped to the 1 nm grid on lumora's side.
            tolerance = 1e-6 if sides == 4 else 1e-5
            rows.append(row(f"union of {count:g} {label}", t_union, area_of(union), peers_union, tolerance))
            rows.append(row(f"xor of {count:g} {label}", t_xor, area_of(xor), peers_xor, tolerance))
    return rows


def offset_cases(count, repeat):
    rows = []
    rings = random_rings(count, 4, seed=7)
    ours = [lm.Polygon(r) for r in rings]
    distance = 0.05
    for round_joins, label in ((True, "round"), (False, "mitred")):
        t_ours, result = best_time(lambda: lm.offset(ours, distance, round_joins=round_joins), repeat)
        peers = {}
        if shapely is not None:
            theirs = [PeerPolygon(r) for r in rings]
            style = "round" if round_joins else "mitre"
            # Segments per quarter circle chosen to match the configured tolerance.
            quad_segs = max(1, math.ceil(math.pi / 2 / (2 * math.acos(1 - lm.config.tolerance / distance))))
            peers["shapely"] = timed_area(
                lambda: shapely.union_all(shapely.buffer(theirs, distance, quad_segs=quad_segs, join_style=style,
                                                         mitre_limit=10.0)), repeat, lambda g: g.area)
        if gdstk is not None:
            theirs = [gdstk.Polygon(r) for r in rings]
            join = "round" if round_joins else "miter"
            peers["gdstk"] = timed_area(
                lambda: gdstk.offset(theirs, distance, join=join, tolerance=lm.config.tolerance, precision=1e-3),
                repeat, lambda ps: sum(p.area() for p in ps))
        if kdb is not None and not round_joins:
            peers["klayout"] = best_time_fresh(lambda: (klayout_region(rings),),
                                               lambda r: klayout_area(r.sized(int(round(distance / KLAYOUT_DBU)))),
                                               repeat)
        rows.append(row(f"offset ({label}) of {count:g} squares", t_ours, area_of(result), peers,
                        1e-3 if round_joins else 1e-6))
    return rows


def intersects_cases(count, repeat):
    """Two sets of squares side by side that touch only at one corner: every pair must be ruled out or found."""
    rows = []
    rings = random_rings(count, 4, seed=11)
    extent = max(float(r[:, 0].max()) for r in rings)
    shifted = [r + (extent + 1, 0) for r in rings]
    corner = numpy.array([(extent, -1.0), (extent + 1, -1.0), (extent + 1, 0.0), (extent, 0.0)])
    ours_a = [lm.Polygon(r) for r in rings] + [lm.Polygon(corner)]
    ours_b = [lm.Polygon(r) for r in shifted]
    t_ours, found = best_time(lambda: lm.intersects(ours_a, ours_b), repeat)
    t_apart, apart = best_time(lambda: lm.intersects(ours_a[:-1], ours_b), repeat)
    peers = {}
    if shapely is not None:
        # The peer's tree is built inside the timing, as lumora builds its index on every call.
        theirs_a = [PeerPolygon(r) for r in rings] + [PeerPolygon(corner)]
        theirs_b = [PeerPolygon(r) for r in shifted]
        peers["shapely"] = timed_area(
            lambda: len(shapely.STRtree(theirs_b).query(theirs_a, predicate="intersects")[0]) > 0, repeat, float)
    if kdb is not None:
        # Region.interacting selects the shapes that touch or overlap the other region's shapes.
        peers["klayout"] = best_time_fresh(lambda: (klayout_region(rings + [corner]), klayout_region(shifted)),
                                           lambda a, b: float(not a.interacting(b).is_empty()), repeat)
    rows.append(row(f"intersects, {count:g} against {count:g} squares", t_ours, float(found), peers, 0.0))
    assert not apart
    return rows


def timed_area(function, repeat, area):
    elapsed, result = best_time(function, repeat)
    return elapsed, area(result)


def perforated_polygon(vertex_count):
    """A large polygon with many square holes, about `vertex_count` vertices in all."""
    holes = max(1, vertex_count // 4 - 16)
    side = math.ceil(math.sqrt(holes))
    outer = regular_ring(side / 2, side / 2, side, 64)
    hole_rings = []
    for i in range(holes):
        x, y = i % side, i // side
        hole_rings.append(numpy.array([(x + 0.2, y + 0.2), (x + 0.2, y + 0.6), (x + 0.6, y + 0.6), (x + 0.6, y + 0.2)]))
    return outer, hole_rings


def triangulation_cases(sizes, repeat):
    rows = []
    for size in sizes:
        outer, holes = perforated_polygon(size)
        vertices = numpy.concatenate([outer] + holes)
        ring_ends = numpy.cumsum([len(outer)] + [len(h) for h in holes])
        expected = PeerPolygon(outer, holes).area if shapely else None
        t_ours, triangles = best_time(lambda: lm.extension._triangulate(vertices, ring_ends), repeat)
        x, y = triangles[..., 0], triangles[..., 1]
        ours = float(numpy.sum(0.5 * ((x[:, 1] - x[:, 0]) * (y[:, 2] - y[:, 0])
                                      - (x[:, 2] - x[:, 0]) * (y[:, 1] - y[:, 0]))))
        peers = {}
        if shapely is not None:
            polygon = PeerPolygon(outer, holes)
            peers["shapely"] = timed_area(lambda: shapely.constrained_delaunay_triangles(polygon), repeat,
                                          lambda g: g.area)
            assert abs(peers["shapely"][1] - expected) <= 1e-6 * expected
        rows.append(row(f"triangulation, {len(vertices):g} vertices, {len(holes)} holes", t_ours, ours, peers, 1e-9))
    return rows


def row(name, ours_time, ours_area, peers, tolerance):
    """A table row; every peer's result must agree with lumora's within the relative tolerance."""
    for peer, (_, peer_area_value) in peers.items():
        scale = max(abs(peer_area_value), 1e-30)
        if abs(ours_area - peer_area_value) > tolerance * scale:
            raise AssertionError(f"{name}: {peer} disagrees ({ours_area} vs {peer_area_value})")
    return name, ours_time, {peer: elapsed for peer, (elapsed, _) in peers.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller inputs, one repetition")
    args = parser.parse_args()
    repeat = 1 if args.quick else 3
    counts = (1000, 10000) if args.quick else (1000, 10000, 100000)
    rows = boolean_cases(counts, repeat)
    rows += offset_cases(1000 if args.quick else 10000, repeat)
    rows += intersects_cases(10000 if args.quick else 100000, repeat)
    rows += triangulation_cases((1000, 10000) if args.quick else (1000, 10000, 100000), repeat)
    modules = {"shapely": shapely, "gdstk": gdstk, "klayout": kdb}
    versions = {"shapely": getattr(shapely, "__version__", ""), "gdstk": getattr(gdstk, "__version__", ""),
                "klayout": getattr(kdb, "__version__", "")}
    header = " | ".join(f"{peer} {versions[peer]} (s) | ratio" for peer in PEERS if modules[peer] is not None)
    print(f"| operation | lumora (s) | {header} |")
    print("|---|---:|" + "---:|---:|" * sum(modules[peer] is not None for peer in PEERS))
    for name, ours, theirs in rows:
        cells = []
        for peer in PEERS:
            if modules[peer] is None:
                continue
            elapsed = theirs.get(peer)
            cells.append(f"{elapsed:.4f} | {ours / elapsed:.2f}" if elapsed else "- | -")
        print(f"| {name} | {ours:.4f} | " + " | ".join(cells) + " |")
    # The polygon-set workloads, each in a fresh process: ratios to the best peer, use of the cores and
    # peak memory against the leanest peer.
    import polygon_sets

    print()
    polygon_sets.main(["--sizes", ",".join(str(c) for c in counts), "--repeat", str(repeat)])


if __name__ == "__main__":
    main()
