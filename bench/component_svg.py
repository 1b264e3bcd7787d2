"""Component SVG documents against gdstk's `Cell.write_svg` (installed by scripts/setup.sh), on the same inputs in
the same run.

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/component_svg.py [--quick]

A component with N rectangles on one layer and a 100 x 100 array reference to a cell with one rectangle, at N and
4N to show the growth: lumora `Component._repr_svg_` written to a file, gdstk `Cell.write_svg`. Both documents
must hold N own shapes and draw the referenced cell once.
"""

import argparse
import os
import tempfile

import lumora as lm
import orvix
from timing import best_time

try:
    import gdstk
except ImportError:
    gdstk = None


def rows_for(count, repeat, folder):
    technology = lm.Technology("bench", "1", {"A": lm.LayerSpec((1, 0), "", "#2060c0"),
                                             "B": lm.LayerSpec((2, 0), "", "#e0a020", "//")},
                               [], {}, orvix.Medium())
    cell = lm.Component("cell", technology)
    cell.add((2, 0), lm.Rectangle((0, 0), (1, 1)))
    top = lm.Component("top", technology)
    top.add((1, 0), *[lm.Rectangle((i % 1000 * 2, i // 1000 * 2), (i % 1000 * 2 + 1, i // 1000 * 2 + 1))
                      for i in range(count)])
    top.add_reference(lm.Reference(cell, (0, -300), columns=100, rows=100, spacing=(2, 2)))
    path = os.path.join(folder, "lumora.svg")

    def lumora_svg():
        with open(path, "w") as out:
            out.write(top._repr_svg_())
        with open(path) as text:
            return text.read()

    seconds, document = best_time(lumora_svg, repeat)
    if document.count('class="layer_1_0"') != count or document.count('data-name="cell"') != 1:
        raise SystemExit("lumora's document does not hold the shapes")
    peer = None
    if gdstk:
        peer_cell = gdstk.Cell("cell")
        peer_cell.add(gdstk.rectangle((0, 0), (1, 1), layer=2))
        peer_top = gdstk.Cell("top")
        peer_top.add(*[gdstk.rectangle((i % 1000 * 2, i // 1000 * 2), (i % 1000 * 2 + 1, i // 1000 * 2 + 1), layer=1)
                       for i in range(count)])
        peer_top.add(gdstk.Reference(peer_cell, (0, -300), columns=100, rows=100, spacing=(2, 2)))
        peer_path = os.path.join(folder, "gdstk.svg")

        def gdstk_svg():
            peer_top.write_svg(peer_path)
            with open(peer_path) as text:
                return text.read()

        peer, peer_document = best_time(gdstk_svg, repeat)
        if peer_document.count("<polygon") != count + 1:
            raise SystemExit("gdstk's document does not hold the shapes")
    return [(f"SVG of {count} rectangles and a 100 x 100 array", seconds, peer)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    repeat = 1 if options.quick else 3
    base = 25000 if options.quick else 100000
    with tempfile.TemporaryDirectory() as folder:
        rows = rows_for(base, repeat, folder) + rows_for(4 * base, repeat, folder)
    peer_name = f"gdstk {gdstk.__version__}" if gdstk else "gdstk (not installed)"
    print(f"| operation | lumora (s) | {peer_name} (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, seconds, peer in rows:
        peer_text = f"{peer:.4f}" if peer is not None else ""
        ratio = f"{seconds / peer:.2f}" if peer else ""
        print(f"| {name} | {seconds:.4f} | {peer_text} | {ratio} |")


if __name__ == "__main__":
    main()
