"""Component contents against gdstk cells (installed by scripts/setup.sh), on the same inputs in the same run.

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/components.py [--quick]

Contents: one `add` call with N polygons (gdstk: `Cell.add`), reading them back (`structures`; gdstk:
`Cell.polygons`), `==` of two components built alike and a shallow copy (no peer), each at N and 2N to
show the growth. Hierarchy: building and comparing a diamond hierarchy of 30 levels with two cells per
level, each referencing both cells below (2^30 paths, 62 cells; each `add` tests for cycles), and a chain
built from the bottom up at N and 2N levels (linear: a new parent is referenced by nothing).
"""

import argparse

import lumora as lm
from timing import best_time

try:
    import gdstk
except ImportError:
    gdstk = None


def triangles(count):
    return [[(i, 0), (i + 1, 0), (i, 1)] for i in range(count)]


def contents_rows(count, repeat):
    points = triangles(count)
    polygons = [lm.Polygon(p) for p in points]
    rows = []

    def lumora_add():
        component = lm.Component("c")
        component.add((1, 0), *polygons)
        return component

    seconds, component = best_time(lumora_add, repeat)
    peer = None
    if gdstk:
        peer_polygons = [gdstk.Polygon(p, layer=1) for p in points]

        def gdstk_add():
            cell = gdstk.Cell("c")
            cell.add(*peer_polygons)
            return cell

        peer, cell = best_time(gdstk_add, repeat)
        if len(cell.polygons) != len(component.structures[(1, 0)]):
            raise SystemExit("polygon counts differ")
    rows.append((f"add {count} polygons", seconds, peer))

    seconds, structures = best_time(lambda: component.structures, repeat)
    if structures[(1, 0)][-1] is not polygons[-1]:
        raise SystemExit("structures are not the objects added")
    peer = best_time(lambda: cell.polygons, repeat)[0] if gdstk else None
    rows.append((f"read {count} structures", seconds, peer))

    twin = lm.Component("c")
    twin.add((1, 0), *[lm.Polygon(p) for p in points])
    seconds, equal = best_time(lambda: component == twin, repeat)
    if not equal:
        raise SystemExit("components built alike differ")
    rows.append((f"== of {count} polygons", seconds, None))

    seconds, copied = best_time(lambda: component.copy(), repeat)
    if copied != component:
        raise SystemExit("copy differs")
    peer = best_time(lambda: cell.copy("d", deep_copy=True), repeat)[0] if gdstk else None
    rows.append((f"copy of {count} polygons", seconds, peer))
    return rows


def diamond(depth):
    level = [lm.Component("a0"), lm.Component("b0")]
    for d in range(1, depth + 1):
        following = [lm.Component(f"a{d}"), lm.Component(f"b{d}")]
        for cell in following:
            cell.add(*level)
        level = following
    return level[0]


def bottom_up_chain(count):
    chain = lm.Component("c0")
    for i in range(1, count):
        parent = lm.Component(f"c{i}")
        parent.add(chain)
        chain = parent
    return chain


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    repeat = 1 if options.quick else 3
    base = 20000 if options.quick else 100000
    rows = contents_rows(base, repeat) + contents_rows(2 * base, repeat)

    top = diamond(30)
    seconds, twin = best_time(lambda: diamond(30), repeat)
    rows.append(("build a 30-level diamond", seconds, None))
    seconds, equal = best_time(lambda: top == twin, repeat)
    if not equal:
        raise SystemExit("diamonds built alike differ")
    rows.append(("== of 30-level diamonds", seconds, None))

    # A chain built from the bottom up: each new parent adds the chain so far (each `add` tests for cycles).
    length = 5000 if options.quick else 20000
    for count in (length, 2 * length):
        seconds, _ = best_time(lambda: bottom_up_chain(count), repeat)
        rows.append((f"build a {count}-level chain bottom-up", seconds, None))

    peer_name = f"gdstk {gdstk.__version__}" if gdstk else "gdstk (not installed)"
    print(f"| operation | lumora (s) | {peer_name} (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, seconds, peer in rows:
        peer_text = f"{peer:.4f}" if peer is not None else ""
        ratio = f"{seconds / peer:.2f}" if peer else ""
        print(f"| {name} | {seconds:.4f} | {peer_text} | {ratio} |")


if __name__ == "__main__":
    main()
