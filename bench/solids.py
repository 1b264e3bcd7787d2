"""Polyhedra of lumora against trimesh on the same meshes: ASCII PLY writing (and reading back), construction
with the closed-mesh test, and conversion to an Orvix triangle mesh.

The mesh is a torus of quadrilaterals split into triangles (closed, every edge shared by two triangles in
opposite directions). Before a time counts, both sides must agree: the files read back by trimesh give the
same faces and vertices within the six digits that lumora writes, both closed-mesh tests say closed, and both
conversions give the same triangle corners.
"""

import argparse
import math
import os
import sys
import tempfile

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_time  # noqa: E402

import orvix  # noqa: E402
import trimesh  # noqa: E402

import lumora  # noqa: E402


def torus(triangles):
    """Vertices (user units, on the 1e-5 grid) and triangles of a closed torus with about `triangles` faces."""
    rows = max(3, int(math.sqrt(triangles / 4)))
    columns = max(3, triangles // (2 * rows))
    u = numpy.repeat(numpy.arange(rows) * (2 * math.pi / rows), columns)
    v = numpy.tile(numpy.arange(columns) * (2 * math.pi / columns), rows)
    radius = 10 + 3 * numpy.cos(v)
    vertices = numpy.column_stack((radius * numpy.cos(u), radius * numpy.sin(u), 3 * numpy.sin(v)))
    vertices = numpy.round(vertices, 5)
    i = numpy.arange(rows)[:, None]
    j = numpy.arange(columns)[None, :]
    a = (i * columns + j).ravel()
    b = (((i + 1) % rows) * columns + j).ravel()
    c = (((i + 1) % rows) * columns + (j + 1) % columns).ravel()
    d = (i * columns + (j + 1) % columns).ravel()
    faces = numpy.concatenate((numpy.column_stack((a, b, c)), numpy.column_stack((a, c, d))))
    return vertices, faces


def check(condition, what):
    if not condition:
        sys.exit(f"results differ: {what}")


def ply_rows(size, repeat, directory):
    vertices, faces = torus(size)
    medium = orvix.Medium(permittivity=2.0)
    polyhedron = lumora.Polyhedron(medium, vertices, faces)
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    ours = os.path.join(directory, "lumora.ply")
    theirs = os.path.join(directory, "trimesh.ply")
    write_ours, _ = best_time(lambda: polyhedron.write_ply(ours), repeat)
    write_theirs, _ = best_time(lambda: mesh.export(theirs, file_type="ply", encoding="ascii"), repeat)
    read_ours, back_ours = best_time(lambda: trimesh.load(ours, process=False), repeat)
    read_theirs, back_theirs = best_time(lambda: trimesh.load(theirs, process=False), repeat)
    check(numpy.array_equal(back_ours.faces, faces) and numpy.array_equal(back_theirs.faces, faces), "PLY faces")
    check(numpy.allclose(back_ours.vertices, vertices, rtol=1e-5, atol=1e-5), "PLY vertices")
    check(numpy.allclose(back_theirs.vertices, vertices, rtol=1e-6, atol=1e-6), "PLY vertices of trimesh")
    n = len(faces)
    return [(f"write ASCII PLY, {n} triangles", write_ours, write_theirs),
            (f"read the file back with trimesh.load, {n} triangles", read_ours, read_theirs)]


def construction_row(size, repeat):
    vertices, faces = torus(size)
    medium = orvix.Medium(permittivity=2.0)
    ours, polyhedron = best_time(lambda: lumora.Polyhedron(medium, vertices, faces), repeat)
    theirs, closed = best_time(lambda: trimesh.Trimesh(vertices, faces).is_watertight, repeat)
    check(closed and len(polyhedron.triangles) == len(faces), "closed-mesh test")
    return (f"construction and closed-mesh test, {len(faces)} triangles", ours, theirs)


def conversion_row(size, repeat):
    vertices, faces = torus(size)
    medium = orvix.Medium(permittivity=2.0)
    polyhedron = lumora.Polyhedron(medium, vertices, faces)

    def by_hand():
        corners = trimesh.Trimesh(polyhedron.vertices, polyhedron.triangles).triangles
        return orvix.Structure(geometry=orvix.TriangleMesh.from_triangles(corners), medium=medium)

    ours, structure = best_time(polyhedron.to_orvix, repeat)
    theirs, expected = best_time(by_hand, repeat)
    check(structure == expected, "conversion")
    return (f"to_orvix, {len(faces)} triangles (peer: the same calls from Python)", ours, theirs)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--triangles", type=int, default=1_000_000, help="PLY and construction mesh size")
    parser.add_argument("--conversion", type=int, default=100_000, help="conversion mesh size")
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        rows = ply_rows(arguments.triangles, arguments.repeat, directory)
    rows.append(construction_row(arguments.triangles, arguments.repeat))
    rows.append(conversion_row(arguments.conversion, arguments.repeat))
    print(f"trimesh {trimesh.__version__}, numpy {numpy.__version__}, best of {arguments.repeat}")
    print()
    print("| operation | lumora (s) | trimesh (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, ours, theirs in rows:
        print(f"| {name} | {ours:.4f} | {theirs:.4f} | {ours / theirs:.2f} |")


if __name__ == "__main__":
    main()
