"""What lumora does with planar shapes: shapes on the grid, booleans, offsets, envelopes and triangulation."""

import numpy

import lumora as lm


def main():
    print(f"lumora {lm.__version__}\n")
    print(lm.config, "\n")

    # Shapes live on a 1 nm grid; lengths are in micrometres.
    ring = lm.Circle(radius=5, inner_radius=4, center=(0, 0))
    bus = lm.Rectangle(center=(0, -5.75), size=(14, 0.5))
    taper = lm.Polygon([(7, -6), (10, -5.9), (10, -5.6), (7, -5.5)])
    label = lm.Label("ring", origin=(0, 0), anchor="O")
    print(repr(ring))
    print(repr(bus))
    print(repr(taper))
    print(repr(label), "\n")

    # Exact integer booleans and offsets.
    device = lm.boolean([ring, bus], taper, "+")
    print(f"union: {len(device)} polygons, area {sum(p.area() for p in device):.4f} µm²")
    gap = lm.boolean(ring, lm.offset(bus, 0.6), "*")
    print(f"ring inside the bus clearance: {sum(p.area() for p in gap):.4f} µm²")
    cladding = lm.offset(device, 2, round_joins=True)
    print(f"cladding: {len(cladding)} polygon(s), area {sum(p.area() for p in cladding):.4f} µm²")
    print(f"bus and ring touch: {lm.intersects(bus, ring)}")
    hull = lm.envelope([ring, bus, taper], offset=0.5)
    print(f"envelope: {len(hull.vertices)} vertices, bounds {[b.tolist() for b in hull.bounds()]}\n")

    # Grid arithmetic.
    print("snap_to_grid([0.0015, -0.0015]) =", lm.snap_to_grid([0.0015, -0.0015]))
    print("s_bend_length(5, radius=10) =", lm.s_bend_length(5, 10), "\n")

    # Triangulation of a polygon with a hole.
    outer = numpy.array([(0, 0), (4, 0), (4, 4), (0, 4)], dtype=float)
    hole = numpy.array([(1, 1), (1, 3), (3, 3), (3, 1)], dtype=float)
    triangles = lm.extension._triangulate(numpy.concatenate([outer, hole]), [4, 8])
    print(f"triangulated square with a hole: {len(triangles)} triangles")

    # Properties travel with the objects.
    ring.properties["role"] = "resonator"
    ring.add_gds_property(1, "ring")
    print(repr(ring.properties))


if __name__ == "__main__":
    main()
