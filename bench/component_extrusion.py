"""Component extrusion (Component.extrude) of a hierarchy of waveguides, rings and pads on four extruded
layers (the ring layer with 10° side walls), and orvix_structures_from_layout of its GDSII file, against
gdstk (the cell's polygons by layer) followed by trimesh's extrusion of every polygon
(trimesh.creation.extrude_polygon) for the three vertical layers.

The vertical layers' total volumes of both pipelines are compared in the same run (rel 1e-6) before a time
counts.
"""

import argparse
import math
import os
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_time  # noqa: E402

import gdstk  # noqa: E402
import orvix  # noqa: E402
import shapely  # noqa: E402
import trimesh  # noqa: E402

import lumora  # noqa: E402

WG, RING, PAD, OPEN = (1, 0), (2, 0), (3, 0), (4, 0)
LIMITS = {WG: (0, 0.22), RING: (0, 0.22), PAD: (1, 2), OPEN: (2, 2.5)}
VERTICAL = (WG, PAD, OPEN)


def technology(layers=(WG, RING, PAD, OPEN)):
    medium = orvix.Medium(permittivity=4.0)
    specs = [lumora.ExtrusionSpec(lumora.MaskSpec(layer), medium, LIMITS[layer], 10 if layer == RING else 0)
             for layer in layers]
    return lumora.Technology("bench", "1", {}, specs, {}, orvix.Medium())


def hierarchy(count, tech):
    top = lumora.Component("top", technology=tech)
    side = int(math.ceil(math.sqrt(count)))
    for i in range(count):
        cell = lumora.Component(f"cell{i}", technology=tech)
        w = 0.4 + 0.001 * (i % 50)
        cell.add(WG, lumora.Rectangle((0, -w / 2), (20, w / 2)))
        cell.add(RING, lumora.Circle(5, (10, 8), inner_radius=4.5))
        cell.add(PAD, lumora.Rectangle((25, -5), (35, 5)))
        cell.add(OPEN, lumora.Rectangle((27, -3), (33, 3)))
        top.add_reference(lumora.Reference(cell, ((i % side) * 50.0, (i // side) * 30.0)))
    return top


def face_volume(solid):
    polygon = solid.face.to_polygon()
    shape = shapely.Polygon(polygon.vertices, list(polygon.holes))
    return shape.area * (solid.limits[1] - solid.limits[0])


def our_volumes(solids):
    volumes = {layer: 0.0 for layer in VERTICAL}
    for solid in solids:
        if isinstance(solid, lumora.Extruded):
            for layer in VERTICAL:
                if tuple(solid.limits) == LIMITS[layer] and layer != RING:
                    volumes[layer] += face_volume(solid)
                    break
    return volumes


def gdstk_trimesh(path):
    library = gdstk.read_gds(path)
    top = library.top_level()[0]
    volumes = {}
    for layer in VERTICAL:
        polygons = top.get_polygons(layer=layer[0], datatype=layer[1])
        height = LIMITS[layer][1] - LIMITS[layer][0]
        volumes[layer] = sum(trimesh.creation.extrude_polygon(shapely.Polygon(p.points), height).volume
                             for p in polygons)
    return volumes


def check(ours, theirs, what):
    for layer in VERTICAL:
        if not math.isclose(ours[layer], theirs[layer], rel_tol=1e-6):
            sys.exit(f"results differ: {what} layer {layer}: {ours[layer]} against {theirs[layer]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--components", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    warnings.simplefilter("ignore", RuntimeWarning)
    tech = technology()
    top = hierarchy(arguments.components, tech)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "hierarchy.gds")
        lumora.write_layout(path, top)
        ours, solids = best_time(lambda: top.extrude(), arguments.repeat)
        vertical_top = lumora.Component("vertical", technology=technology(VERTICAL))
        vertical_top.add_reference(lumora.Reference(top))
        vertical, vertical_solids = best_time(lambda: vertical_top.extrude(), arguments.repeat)
        vertical_tech = technology(VERTICAL)
        layout, structures = best_time(lambda: lumora.orvix_structures_from_layout(path, vertical_tech, "top"),
                                       arguments.repeat)
        theirs, volumes = best_time(lambda: gdstk_trimesh(path), 1)
    check(our_volumes(solids), volumes, "Component.extrude")
    check(our_volumes(vertical_solids), volumes, "Component.extrude, vertical layers")
    if len(structures) != len(vertical_solids):
        sys.exit(f"results differ: {len(structures)} Orvix structures for {len(vertical_solids)} solids")
    print(f"{arguments.components} components, {len(solids)} solids; gdstk {gdstk.__version__}, "
          f"trimesh {trimesh.__version__}; best of {arguments.repeat} (peer once)")
    print()
    print("| operation | lumora (s) | gdstk + trimesh (s) | speed-up |")
    print("|---|---:|---:|---:|")
    print(f"| Component.extrude (3 vertical layers) | {vertical:.3f} | {theirs:.3f} | {theirs / vertical:.1f}x |")
    print(f"| Component.extrude (4 layers, 1 angled) | {ours:.3f} | {theirs:.3f} | {theirs / ours:.1f}x |")
    print(f"| orvix_structures_from_layout, 3 vertical layers (load + extrude + convert) | {layout:.3f} | {theirs:.3f} | "
          f"{theirs / layout:.1f}x |")


if __name__ == "__main__":
    main()
