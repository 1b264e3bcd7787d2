"""OASIS reading and writing against gdstk and KLayout's Python module on the same layout.

The layout benchmark's hierarchy is written as OASIS by KLayout (CBLOCKs) and by gdstk (level 6). Each
file is read by load_layout, by gdstk.read_oas (with and without expanding its shape repetitions) and by
klayout.db.Layout.read; per-layer shape counts and areas must agree with gdstk's. build/<dir>/oas_bench
times the reader alone. Then write_layout writes what it loaded at levels 0, 6 and 9 (KLayout and gdstk
read the files back), gdstk writes at 6 and 9 and KLayout with CBLOCKs; sizes, times and ratios are printed.
    python3 bench/oasis.py [build-dir] [scale]     (scale * 10,000 polygons; default 100: one million)
"""

import math
import os
import subprocess
import sys
import tempfile

import gdstk
import lumora as lm
import numpy
import klayout.db as kdb
from timing import best_time


LAYERS = [(1, 0), (2, 0), (3, 0), (10, 5)]


def make_library(scale):
    """The layout benchmark's hierarchy: 100 cells of rectangles and 8- to 64-gons on four layers
    (scale * 10,000 polygons in all, random but seeded), placed by a top cell with single and arrayed
    references; plus a cell with paths, a circle and labels."""
    rng = numpy.random.default_rng(7)
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    cells = []
    per_layer = scale * 100 // len(LAYERS)
    for k in range(100):
        cell = lib.new_cell(f"CELL{k}")
        for layer, datatype in LAYERS:
            count = per_layer // 2
            corners = rng.integers(0, 200_000, size=(count, 2))
            sizes = rng.integers(100, 2_000, size=(count, 2))
            for (x, y), (w, h) in zip(corners, sizes):
                cell.add(gdstk.rectangle((x / 1000, y / 1000), ((x + w) / 1000, (y + h) / 1000), layer=layer,
                                         datatype=datatype))
            centres = rng.integers(0, 200_000, size=(per_layer - count, 2))
            for (cx, cy), n, r in zip(centres, rng.integers(8, 65, size=len(centres)),
                                      rng.integers(300, 1_500, size=len(centres))):
                angles = numpy.arange(n) * (2 * math.pi / n)
                points = numpy.column_stack((cx + numpy.round(r * numpy.cos(angles)),
                                             cy + numpy.round(r * numpy.sin(angles)))) / 1000
                cell.add(gdstk.Polygon(points, layer=layer, datatype=datatype))
        cells.append(cell)
    extras = lib.new_cell("EXTRAS")
    extras.add(gdstk.FlexPath([(0, 5), (10, 5), (10, 15)], 0.4, layer=20, simple_path=True))
    extras.add(gdstk.ellipse((5, -5), 2.0, layer=21, tolerance=0.001))
    extras.add(gdstk.Label("extras", (1, 1), layer=22))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(extras, (0, 0)))
    for k in range(100):
        x, y = int(rng.integers(-5_000_000, 5_000_000)), int(rng.integers(-5_000_000, 5_000_000))
        turns = int(rng.integers(0, 4))
        if k % 5 == 0:
            top.add(gdstk.Reference(cells[k], (x / 1000, y / 1000), turns * math.pi / 2, columns=3, rows=2,
                                    spacing=(300, 250)))
        else:
            top.add(gdstk.Reference(cells[k], (x / 1000, y / 1000), turns * math.pi / 2))
    return lib


def ours_counts(cells):
    """Per layer: structure count and area (square micrometres), cell by cell, as loaded."""
    layers = {}
    for component in cells.values():
        for layer, structures in component.structures.items():
            n, a = layers.get(layer, (0, 0.0))
            layers[layer] = (n + len(structures), a + sum(s.area() for s in structures))
    return layers


def reader_only(tool, path):
    """The OASIS reader alone (events counted, no components built), when the tool is built."""
    if not os.path.exists(tool):
        return None
    out = subprocess.run([tool, "parse", path], check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]) / 1000.0


def flat_layers_klayout(path):
    layout = kdb.Layout()
    layout.read(path)
    top = layout.top_cell()
    result = {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        region = kdb.Region(top.begin_shapes_rec(index))
        if region.count() == 0:
            continue
        result[(info.layer, info.datatype)] = region.area() * layout.dbu * layout.dbu
    return result


def flat_layers_ours(layers_by_cell_count):
    return layers_by_cell_count


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "dev")
    scale = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    tool = os.path.join(build, "oas_bench")
    lib = make_library(scale)
    holder = tempfile.TemporaryDirectory()
    directory = holder.name
    gds_path = os.path.join(directory, "layout.gds")
    lib.write_gds(gds_path)
    k_path = os.path.join(directory, "klayout.oas")
    layout = kdb.Layout()
    layout.read(gds_path)
    options = kdb.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_compression_level = 2
    options.oasis_write_cblocks = True
    options.oasis_strict_mode = True
    best_k_write, _ = best_time(lambda: layout.write(k_path, options))
    g_path = os.path.join(directory, "gdstk.oas")
    best_g_write6, _ = best_time(lambda: lib.write_oas(g_path, compression_level=6))
    g9_path = os.path.join(directory, "gdstk9.oas")
    best_g_write9, _ = best_time(lambda: lib.write_oas(g9_path, compression_level=9))

    # gdstk keeps repetitions of shapes unexpanded; "gdstk+expand" adds expanding them into polygons,
    # which is what the core's reader delivers (one structure per shape).
    print(f"{'file':<14}{'bytes':>10}{'ours ms':>10}{'gdstk ms':>10}{'gdstk+expand':>14}{'klayout ms':>12}"
          f"{'gdstk/ours':>12}{'g+exp/ours':>12}{'klayout/ours':>14}")

    def gdstk_expanded(path):
        lib = gdstk.read_oas(path)
        return lib, [cell.get_polygons(apply_repetitions=True, include_paths=True, depth=0) for cell in lib.cells]

    for name, path in (("klayout.oas", k_path), ("gdstk.oas", g_path)):
        ours, cells = best_time(lambda: lm.load_layout(path))
        g, _ = best_time(lambda: gdstk.read_oas(path))
        ge, (glib, polygons) = best_time(lambda: gdstk_expanded(path))
        k, _ = best_time(lambda: kdb.Layout().read(path))
        print(f"{name:<14}{os.path.getsize(path):>10}{ours * 1e3:>10.1f}{g * 1e3:>10.1f}{ge * 1e3:>14.1f}{k * 1e3:>12.1f}"
              f"{g / ours:>12.2f}{ge / ours:>12.2f}{k / ours:>14.2f}")
        alone = reader_only(tool, path)
        if alone is not None:
            print(f"{'':<14}reader alone (no components built): {alone * 1e3:.1f} ms")
        # Per-layer shape counts and areas (cell by cell, repetitions expanded) agree with gdstk's reading.
        counts = {}
        for cell_polygons in polygons:
            for p in cell_polygons:
                n, a = counts.get((p.layer, p.datatype), (0, 0.0))
                counts[(p.layer, p.datatype)] = (n + 1, a + p.area())
        layers = ours_counts(cells)
        assert set(counts) == set(layers), (name, layers, counts)
        for key, (n, a) in counts.items():
            assert layers[key][0] == n and abs(layers[key][1] - a) <= 2e-3 * max(1.0, a), (name, key, layers[key], n, a)

    cells = lm.load_layout(g_path)
    top = lm.find_top_level(*cells.values())
    print()
    print(f"{'writer':<22}{'bytes':>12}{'ms':>10}")
    results = []
    expected = flat_layers_klayout(g_path)
    for level in (0, 6, 9):
        out = os.path.join(directory, f"ours{level}.oas")
        ms, _ = best_time(lambda: lm.write_layout(out, *top, compression_level=level))
        results.append((f"ours level {level}", os.path.getsize(out), ms * 1e3))
        # KLayout reads our file with the flattened areas of the source; gdstk reads it with the same shapes.
        got = flat_layers_klayout(out)
        for key, area in expected.items():
            assert abs(got.get(key, 0) - area) <= 1e-2 * max(1.0, area), (key, area, got.get(key))  # circles re-discretised
        assert len(gdstk.read_oas(out).cells) == len(cells)
    results.append(("gdstk level 6", os.path.getsize(g_path), best_g_write6 * 1e3))
    results.append(("gdstk level 9", os.path.getsize(g9_path), best_g_write9 * 1e3))
    results.append(("klayout CBLOCK", os.path.getsize(k_path), best_k_write * 1e3))
    for name, size, ms in results:
        print(f"{name:<22}{size:>12}{ms:>10.2f}")
    ours6 = results[1][2]
    print(f"write level 6: gdstk/ours {best_g_write6 * 1e3 / ours6:.2f}; "
          f"size level 9 ours/klayout {results[2][1] / os.path.getsize(k_path):.3f}")


if __name__ == "__main__":
    main()
