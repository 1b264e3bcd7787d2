"""Times lumora's geometry functions and a peer library on the same inputs; results must agree first."""

import argparse
import math
import time

import numpy

import lumora as lm

try:
    import shapely
    from shapely import Polygon as PeerPolygon
except ImportError:  # the table then shows lumora alone
    shapely = None


def best_time(function, repeat):
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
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


def peer_area(geometry):
    return geometry.area


def boolean_cases(counts, repeat):
    rows = []
    for sides, label in ((4, "squares"), (64, "64-gons")):
        for count in counts:
            rings = random_rings(count, sides, seed=count + sides)
            ours = [lm.Polygon(r) for r in rings]
            half = len(ours) // 2
            t_union, union = best_time(lambda: lm.boolean(ours, [], "+"), repeat)
            t_xor, xor = best_time(lambda: lm.boolean(ours[:half], ours[half:], "^"), repeat)
            peer_union = peer_xor = None
            if shapely is not None:
                theirs = [PeerPolygon(r) for r in rings]
                p_union_t, peer_union = best_time(lambda: shapely.union_all(theirs), repeat)
                p_xor_t, peer_xor = best_time(
                    lambda: shapely.symmetric_difference(shapely.union_all(theirs[:half]),
                                                         shapely.union_all(theirs[half:])), repeat)
            rows.append(row(f"union of {count:g} {label}", t_union, area_of(union),
                            p_union_t if shapely else None, peer_area(peer_union) if shapely else None, 1e-6))
            rows.append(row(f"xor of {count:g} {label}", t_xor, area_of(xor),
                            p_xor_t if shapely else None, peer_area(peer_xor) if shapely else None, 1e-6))
    return rows


def offset_cases(count, repeat):
    rows = []
    rings = random_rings(count, 4, seed=7)
    ours = [lm.Polygon(r) for r in rings]
    distance = 0.05
    for round_joins, label in ((True, "round"), (False, "mitred")):
        t_ours, result = best_time(lambda: lm.offset(ours, distance, round_joins=round_joins), repeat)
        peer_t = peer = None
        if shapely is not None:
            theirs = [PeerPolygon(r) for r in rings]
            style = "round" if round_joins else "mitre"
            # Segments per quarter circle chosen to match the configured tolerance.
            quad_segs = max(1, math.ceil(math.pi / 2 / (2 * math.acos(1 - lm.config.tolerance / distance))))
            peer_t, peer = best_time(
                lambda: shapely.union_all(shapely.buffer(theirs, distance, quad_segs=quad_segs, join_style=style,
                                                         mitre_limit=10.0)), repeat)
        rows.append(row(f"offset ({label}) of {count:g} squares", t_ours, area_of(result), peer_t,
                        peer_area(peer) if shapely else None, 1e-3 if round_joins else 1e-6))
    return rows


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
        peer_t = peer = None
        if shapely is not None:
            polygon = PeerPolygon(outer, holes)
            peer_t, result = best_time(lambda: shapely.constrained_delaunay_triangles(polygon), repeat)
            peer = result.area
            assert abs(peer - expected) <= 1e-6 * expected
        rows.append(row(f"triangulation, {len(vertices):g} vertices, {len(holes)} holes", t_ours, ours, peer_t,
                        peer, 1e-9))
    return rows


def row(name, ours_time, ours_area, peer_time, peer_area_value, tolerance):
    if peer_area_value is not None:
        scale = max(abs(peer_area_value), 1e-30)
        if abs(ours_area - peer_area_value) > tolerance * scale:
            raise AssertionError(f"{name}: areas differ ({ours_area} vs {peer_area_value})")
    return name, ours_time, peer_time


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller inputs, one repetition")
    args = parser.parse_args()
    repeat = 1 if args.quick else 3
    counts = (1000, 10000) if args.quick else (1000, 10000, 100000)
    rows = boolean_cases(counts, repeat)
    rows += offset_cases(1000 if args.quick else 10000, repeat)
    rows += triangulation_cases((1000, 10000) if args.quick else (1000, 10000, 100000), repeat)
    peer = "shapely " + shapely.__version__ if shapely else "no peer"
    print(f"| operation | lumora (s) | {peer} (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, ours, theirs in rows:
        ratio = f"{ours / theirs:.2f}" if theirs else "-"
        theirs_text = f"{theirs:.4f}" if theirs else "-"
        print(f"| {name} | {ours:.4f} | {theirs_text} | {ratio} |")


if __name__ == "__main__":
    main()
