"""Component SVG documents against gdstk's `Cell.write_svg` (installed by scripts/setup.sh), on the same inputs in
the same run.

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/component_svg.py [--quick]

Two kinds of cells, each at a base size and at 4 times that size to show the growth:
- flat: N rectangles spread over 5 layers in one cell;
- hierarchy: 100 leaf cells of 4 rectangles on 2 layers, 10 middle cells holding N / 10 single references to
  the leaves each, and a top cell referencing the 10 middle cells.
lumora's `Component._repr_svg_` is written to a file and read back; so is gdstk's `Cell.write_svg`. Both
documents must hold every rectangle of the flat cell, and for the hierarchy one `use` per reference and one
definition per referenced cell, before a time counts.
"""

import argparse
import os
import re
import tempfile

import lumora as lm
import orvix
from timing import best_time

try:
    import gdstk
except ImportError:
    gdstk = None

LAYERS = 5


def technology():
    layers = {f"L{i}": lm.LayerSpec((i + 1, 0), "", "#2060c0", "//" if i % 2 else "solid") for i in range(LAYERS)}
    return lm.Technology("bench", "1", layers, [], {}, orvix.Medium())


def flat_cells(count):
    corners = [((i % 1000) * 2, (i // 1000) * 2) for i in range(count)]
    top = lm.Component("top", technology())
    for layer in range(LAYERS):
        top.add((layer + 1, 0), *[lm.Rectangle((x, y), (x + 1, y + 1)) for x, y in corners[layer::LAYERS]])
    peer = None
    if gdstk:
        peer = gdstk.Cell("top")
        peer.add(*[gdstk.rectangle((x, y), (x + 1, y + 1), layer=i % LAYERS + 1) for i, (x, y) in enumerate(corners)])
    return top, peer, {"shapes": count}


def hierarchy_cells(count):
    tech = technology()
    leaves = []
    peer_leaves = []
    for i in range(100):
        leaf = lm.Component(f"leaf{i}", tech)
        shapes = [((0, 0), (1, 1), 1), ((2, 0), (3, 1), 1), ((0, 2), (1, 3), 2), ((2, 2), (3, 3 + i % 3), 2)]
        for a, b, layer in shapes:
            leaf.add((layer, 0), lm.Rectangle(a, b))
        leaves.append(leaf)
        if gdstk:
            peer_leaf = gdstk.Cell(f"leaf{i}")
            peer_leaf.add(*[gdstk.rectangle(a, b, layer=layer) for a, b, layer in shapes])
            peer_leaves.append(peer_leaf)
    per_middle = count // 10
    top = lm.Component("top", tech)
    peer_top = gdstk.Cell("top") if gdstk else None
    for m in range(10):
        middle = lm.Component(f"middle{m}", tech)
        placements = [((j % 100) * 5, (j // 100) * 5, (m * 7 + j) % 100, 90 * (j % 4)) for j in range(per_middle)]
        for x, y, leaf, rotation in placements:
            middle.add_reference(lm.Reference(leaves[leaf], (x, y), rotation))
        top.add_reference(lm.Reference(middle, (0, m * 600)))
        if gdstk:
            peer_middle = gdstk.Cell(f"middle{m}")
            peer_middle.add(*[gdstk.Reference(peer_leaves[leaf], (x, y), rotation=rotation * 3.141592653589793 / 180)
                              for x, y, leaf, rotation in placements])
            peer_top.add(gdstk.Reference(peer_middle, (0, m * 600)))
    return top, peer_top, {"uses": count + 10, "definitions": 110}


def check_lumora(document, expected):
    if "shapes" in expected and len(re.findall(r'<rect class="layer_\d+_0"', document)) != expected["shapes"]:
        raise SystemExit("lumora's document does not hold the shapes")
    if "uses" in expected:
        uses = len(re.findall(r'<use [^>]*href="#C\d+"', document))
        definitions = len(re.findall(r'<g id="C\d+"', document)) - 1
        if uses != expected["uses"] or definitions != expected["definitions"]:
            raise SystemExit(f"lumora's document holds {uses} uses and {definitions} definitions")


def check_gdstk(document, expected):
    if "shapes" in expected and document.count("<polygon") != expected["shapes"]:
        raise SystemExit("gdstk's document does not hold the shapes")
    if "uses" in expected:
        uses = document.count("<use ")
        definitions = len(re.findall(r"^<g id=", document, re.M)) - 1
        if uses != expected["uses"] or definitions != expected["definitions"]:
            raise SystemExit(f"gdstk's document holds {uses} uses and {definitions} definitions")


def row(name, make, count, repeat, folder):
    top, peer_top, expected = make(count)
    path = os.path.join(folder, "lumora.svg")

    def lumora_svg():
        with open(path, "w") as out:
            out.write(top._repr_svg_())
        with open(path) as text:
            return text.read()

    seconds, document = best_time(lumora_svg, repeat)
    check_lumora(document, expected)
    peer = None
    if peer_top is not None:
        peer_path = os.path.join(folder, "gdstk.svg")

        def gdstk_svg():
            peer_top.write_svg(peer_path)
            with open(peer_path) as text:
                return text.read()

        peer, peer_document = best_time(gdstk_svg, repeat)
        check_gdstk(peer_document, expected)
    return name.format(count), seconds, peer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    repeat = 1 if options.quick else 3
    scale = 4 if options.quick else 1
    cases = [("SVG of {} rectangles on 5 layers", flat_cells, 100000 // scale),
             ("SVG of a 3-level hierarchy of {} references to 100 cells", hierarchy_cells, 10000 // scale)]
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for name, make, count in cases:
            small = row(name, make, count, repeat, folder)
            large = row(name, make, 4 * count, repeat, folder)
            rows += [small, large, (f"growth for 4 x the elements", large[1] / small[1],
                                    large[2] / small[2] if small[2] else None)]
    peer_name = f"gdstk {gdstk.__version__}" if gdstk else "gdstk (not installed)"
    print(f"| operation | lumora (s) | {peer_name} (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, seconds, peer in rows:
        if name.startswith("growth"):
            peer_text = f"{peer:.2f}" if peer is not None else ""
            print(f"| {name} | {seconds:.2f} | {peer_text} | |")
            continue
        peer_text = f"{peer:.4f}" if peer is not None else ""
        ratio = f"{seconds / peer:.2f}" if peer else ""
        print(f"| {name} | {seconds:.4f} | {peer_text} | {ratio} |")


if __name__ == "__main__":
    main()
