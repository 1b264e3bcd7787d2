"""Extrusion with angled walls (ExtrusionSpec.extrude) and extruded solids in the sister package
(Extruded.to_orvix), against trimesh's own extrusion of the same faces with vertical walls
(trimesh.creation.extrude_polygon, shapely polygons triangulated by mapbox-earcut).

Every result is validated in the same run before a time counts: the angled solids are closed meshes for
trimesh (watertight) whose volume equals the cross-section areas of shapely's mitred offsets integrated over
the height; the vertical-wall results have the faces' area times the height, as trimesh's meshes do.
"""

import argparse
import math
import os
import sys

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_time  # noqa: E402

import orvix  # noqa: E402
from orvix.components.geometry.polyslab import ComplexPolySlabBase  # noqa: E402
import shapely  # noqa: E402
import trimesh  # noqa: E402

import lumora  # noqa: E402

HEIGHT = 0.22
ANGLE = 10.0
MEDIUM = orvix.Medium(permittivity=2.0)


def check(condition, what):
    if not condition:
        sys.exit(f"results differ: {what}")


def rectangles(count):
    side = int(math.ceil(math.sqrt(count)))
    return [((i % side) * 3.0, (i // side) * 3.0, (i % side) * 3.0 + 2.0, (i // side) * 3.0 + 1.0 + 0.001 * (i % 7))
            for i in range(count)]


def holed_polygon(holes):
    side = int(math.ceil(math.sqrt(holes)))
    hole_rings = [[(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)]
                  for k in range(holes) for x, y in [(1 + 3 * (k % side), 1 + 3 * (k // side))]]
    size = 3 * side + 1
    return [(0, 0), (size, 0), (size, size), (0, size)], hole_rings


def integrated_volume(shape, angle, reference, samples=5):
    # The cross-section area is quadratic in the height while the topology stays the same: Simpson is exact.
    z = numpy.linspace(0, HEIGHT, samples)
    offsets = math.tan(math.radians(angle)) * (reference - z)
    areas = numpy.array([shape.buffer(o, join_style="mitre", mitre_limit=10).area for o in offsets])
    h = z[1] - z[0]
    return h / 3 * (areas[0] + areas[-1] + 4 * areas[1:-1:2].sum() + 2 * areas[2:-1:2].sum())


def validate_angled(solids, shape, what):
    volume = 0.0
    for solid in solids:
        mesh = trimesh.Trimesh(solid.vertices, solid.triangles, process=False)
        check(mesh.is_watertight, f"{what}: watertight")
        volume += mesh.volume
    expected = integrated_volume(shape, ANGLE, HEIGHT)
    check(abs(volume - expected) <= 2e-3 * expected, f"{what}: volume {volume} against {expected}")


def angled_rectangles_row(count, repeat):
    boxes = rectangles(count)
    faces = [lumora.Rectangle(corner1=(x0, y0), corner2=(x1, y1)) for x0, y0, x1, y1 in boxes]
    spec = lumora.ExtrusionSpec(None, MEDIUM, (0, HEIGHT), ANGLE)
    ours, solids = best_time(lambda: spec.extrude(*faces), repeat)
    check(len(solids) == count, "one solid per rectangle")
    validate_angled(solids, shapely.MultiPolygon([shapely.box(*b) for b in boxes]), "angled rectangles")
    return (f"ExtrusionSpec.extrude, {ANGLE:g}° walls, {count} rectangles (target < 2 s)", ours, None)


def angled_holes_row(holes, repeat):
    outer, hole_rings = holed_polygon(holes)
    face = lumora.Polygon(outer, hole_rings)
    spec = lumora.ExtrusionSpec(None, MEDIUM, (0, HEIGHT), ANGLE)
    ours, solids = best_time(lambda: spec.extrude(face), repeat)
    validate_angled(solids, shapely.Polygon(outer, hole_rings), "angled polygon with holes")
    return (f"ExtrusionSpec.extrude, {ANGLE:g}° walls, one polygon with {holes} holes (target < 1 s)", ours, None)


def vertical_rows(count, repeat):
    boxes = rectangles(count)
    faces = [lumora.Polygon([(x0, y0), (x1, y0), (x1, y1), (x0 + 1, y1), (x0 + 1, y0 + 0.5), (x0, y0 + 0.5)])
             for x0, y0, x1, y1 in boxes]
    shapes = [shapely.Polygon(face.vertices) for face in faces]
    expected = sum(s.area for s in shapes) * HEIGHT

    spec = lumora.ExtrusionSpec(None, MEDIUM, (0, HEIGHT), 0)
    extrude, solids = best_time(lambda: spec.extrude(*faces), repeat)
    check(all(isinstance(s, lumora.Extruded) for s in solids), "vertical walls give Extruded solids")
    check(abs(sum(s.face.area() for s in solids) * HEIGHT - expected) <= 1e-9 * expected, "vertical volume")

    extruded = [lumora.Extruded(MEDIUM, face, (0, HEIGHT)) for face in faces]
    convert, structures = best_time(lambda: [e.to_orvix() for e in extruded], repeat)
    slabs = [s.geometry for s in structures]
    check(all(isinstance(g, ComplexPolySlabBase) and g.slab_bounds == (0, HEIGHT) for g in slabs), "slabs")
    slab_area = sum(shapely.Polygon(g.vertices).area for g in slabs) * HEIGHT
    check(abs(slab_area - expected) <= 1e-9 * expected, "slab volume")

    theirs, meshes = best_time(lambda: [trimesh.creation.extrude_polygon(s, HEIGHT) for s in shapes], repeat)
    check(all(m.is_watertight for m in meshes), "trimesh meshes watertight")
    check(abs(sum(m.volume for m in meshes) - expected) <= 1e-9 * expected, "trimesh volume")
    return [(f"ExtrusionSpec.extrude, vertical walls, {count} faces", extrude, theirs),
            (f"Extruded.to_orvix, {count} faces (target: 2× faster than trimesh)", convert, theirs)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rectangles", type=int, default=10_000)
    parser.add_argument("--holes", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    rows = vertical_rows(arguments.rectangles, arguments.repeat)
    rows.append(angled_rectangles_row(arguments.rectangles, arguments.repeat))
    rows.append(angled_holes_row(arguments.holes, arguments.repeat))
    print(f"trimesh {trimesh.__version__}, shapely {shapely.__version__}, best of {arguments.repeat}")
    print()
    print("| operation | lumora (s) | trimesh extrude_polygon (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, ours, theirs in rows:
        if theirs is None:
            print(f"| {name} | {ours:.4f} | | |")
        else:
            print(f"| {name} | {ours:.4f} | {theirs:.4f} | {ours / theirs:.2f} |")


if __name__ == "__main__":
    main()
