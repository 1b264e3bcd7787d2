"""Times polygonal text and gratings against a peer library on the same inputs; results must agree first."""

import argparse
import math

import numpy

import lumora as lm
from timing import best_time

try:
    import gdstk
except ImportError:  # the table then shows lumora alone
    gdstk = None


def sample_text(count):
    rng = numpy.random.default_rng(7)
    characters = [chr(c) for c in range(33, 127)] + [" "] * 10 + ["\n"]
    return "".join(rng.choice(characters, size=count))


def reference_layout(text, size, typeface):
    """The layout rebuilt from one-glyph results: advances of (width + 14000) * size, 4 * 14000 per space."""
    glyphs = {}
    vertices = []
    x = y = 0.0
    for c in text:
        if c == " ":
            x += 0.56 * size
        elif c == "\n":
            x, y = 0.0, y - 1.1 * size
        else:
            if c not in glyphs:
                polygons = lm.text(c, size, typeface=typeface)
                width = max(p.x_max for p in polygons)
                glyphs[c] = ([p.vertices for p in polygons], width)
            rings, width = glyphs[c]
            vertices += [ring + (x, y) for ring in rings]
            x += width + 0.14 * size
    return vertices


def text_cases(count, repeat):
    rows = []
    text = sample_text(count)
    for typeface in (0, 1):
        seconds, polygons = best_time(lambda: lm.text(text, 1, typeface=typeface), repeat)
        expected = reference_layout(text, 1, typeface)
        assert len(polygons) == len(expected)
        assert all(numpy.allclose(p.vertices, v, rtol=0, atol=1e-6) for p, v in zip(polygons, expected))
        peer = None
        if gdstk is not None:
            # The peer draws its own font: its time is for the same string, its shapes are not compared.
            peer, peer_polygons = best_time(lambda: gdstk.text(text, 1, (0, 0)), repeat)
            assert peer_polygons
        rows.append((f"text of {count} characters, typeface {typeface}", seconds, peer))
    return rows


def grating_cases(teeth, repeat):
    rows = []
    seconds, result = best_time(lambda: lm.grating(0.6, teeth, 10, fill_factor="0.3 + 0.4*u"), repeat)

    def peer_grating():
        polygons = []
        for i in range(teeth):
            w = 0.6 * (0.3 + 0.4 * (i / (teeth - 1)))
            end = (i + 1) * 0.6
            polygons.append(gdstk.rectangle((end - w, -5), (end, 5)))
        return polygons

    peer = None
    if gdstk is not None:
        peer, polygons = best_time(peer_grating, repeat)
        ours = sum(r.area() for r in result)
        assert len(polygons) == len(result)
        assert math.isclose(ours, sum(p.area() for p in polygons), rel_tol=1e-6)
    rows.append((f"grating of {teeth} teeth, fill factor expression", seconds, peer))

    focused_teeth = teeth // 10
    length = focused_teeth * 0.6
    seconds, result = best_time(lambda: lm.focused_grating(1.55, 0.6, 0, 10, length, angle=30), repeat)

    def peer_focused():
        polygons = []
        for i in range(17, 17 + focused_teeth + 1):
            polygons.append(gdstk.ellipse((0, 0), (i + 0.5) * 0.6, i * 0.6, -math.pi / 12, math.pi / 12,
                                          tolerance=0.005))
        return polygons

    peer = None
    if gdstk is not None:
        peer, polygons = best_time(peer_focused, repeat)
        assert len(polygons) == len(result)
        ours = sum(c.area() for c in result)
        assert math.isclose(ours, sum(p.area() for p in polygons), rel_tol=1e-3)
    rows.append((f"focused grating of {len(result)} teeth", seconds, peer))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller inputs, one run each")
    options = parser.parse_args()
    repeat = 1 if options.quick else 3
    scale = 1000 if options.quick else 10000
    rows = text_cases(scale, repeat) + grating_cases(scale, repeat)
    peer_name = f"gdstk {gdstk.__version__}" if gdstk else "peer (not installed)"
    print(f"| operation | lumora (s) | {peer_name} (s) | ratio |")
    print("|---|---:|---:|---:|")
    for name, ours, peer in rows:
        if peer is None:
            print(f"| {name} | {ours:.4f} | - | - |")
        else:
            print(f"| {name} | {ours:.4f} | {peer:.4f} | {ours / peer:.2f} |")


if __name__ == "__main__":
    main()
