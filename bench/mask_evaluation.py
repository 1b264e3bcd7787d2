"""Mask evaluation on a component against KLayout's Region and shapely.

The component is an n x n array reference of 0.5 um squares at a 1 um pitch on (1, 0) plus one large
rectangle on (2, 0). lumora evaluates MaskSpec((1, 0)) - (2, 0) and MaskSpec((1, 0)) ** 0.6 through the
hierarchy; the peers get the flattened squares (their time excludes flattening). Areas must agree
before a time counts. The last column is the time ratio to the previous size (4x the polygons: well
under 8 for O(n log n)). Run: PYTHONPATH=build/dev/stage python3 bench/mask_evaluation.py [n ...]
"""

import sys
import time
import warnings

import klayout.db as kdb
import shapely

from lumora import Component, MaskSpec, Rectangle, Reference

warnings.simplefilter("ignore", RuntimeWarning)
DBU = 0.001


def best_of(function, repeats=3):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def build(n):
    cell = Component(f"dot{n}")
    cell.add((1, 0), Rectangle((0, 0), (0.5, 0.5)))
    top = Component(f"grid{n}")
    top.add_reference(Reference(cell, columns=n, rows=n, spacing=(1, 1)))
    big = ((n / 4 + 0.25, n / 4 + 0.25), (n * 3 / 4 + 0.25, n * 3 / 4 + 0.25))
    top.add((2, 0), Rectangle(*big))
    squares = [(i, j, i + 0.5, j + 0.5) for i in range(n) for j in range(n)]
    return top, squares, big


def area(polygons):
    return sum(p.area() for p in polygons)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [75, 150, 300]
    print("| mask | n x n | lumora (s) | KLayout (s) | shapely (s) | lumora/KLayout | lumora/shapely | growth |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    previous = {}
    for n in sizes:
        top, squares, big = build(n)
        a_k = kdb.Region()
        for x0, y0, x1, y1 in squares:
            a_k.insert(kdb.Box(round(x0 / DBU), round(y0 / DBU), round(x1 / DBU), round(y1 / DBU)))
        b_k = kdb.Region(kdb.Box(*(round(v / DBU) for v in (*big[0], *big[1]))))
        a_s = [shapely.box(*s) for s in squares]
        b_s = shapely.box(*big[0], *big[1])
        cases = {
            "(1,0) - (2,0)": (MaskSpec((1, 0)) - (2, 0),
                              lambda: a_k - b_k,
                              lambda: shapely.difference(shapely.union_all(a_s), b_s)),
            "(1,0) ** 0.6": (MaskSpec((1, 0)) ** 0.6,
                             lambda: a_k.sized(round(0.6 / DBU), round(0.6 / DBU), 2),
                             lambda: shapely.union_all(a_s).buffer(0.6, join_style="mitre", mitre_limit=5)),
        }
        for name, (mask, klayout_run, shapely_run) in cases.items():
            t_lumora, polygons = best_of(lambda: top.build_mask(mask))
            t_klayout, region = best_of(klayout_run)
            t_shapely, geometry = best_of(shapely_run, 1 if n >= 300 else 3)
            expected = geometry.area
            assert abs(area(polygons) - expected) <= 1e-6 * expected, (area(polygons), expected)
            assert abs(region.merged().area() * DBU * DBU - expected) <= 1e-6 * expected
            growth = f"{t_lumora / previous[name]:.2f}" if name in previous else ""
            previous[name] = t_lumora
            print(f"| {name} | {n} x {n} | {t_lumora:.4f} | {t_klayout:.4f} | {t_shapely:.4f} | "
                  f"{t_lumora / t_klayout:.2f} | {t_lumora / t_shapely:.2f} | {growth} |")


if __name__ == "__main__":
    main()
