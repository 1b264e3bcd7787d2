import math
import random
import struct

import pytest
import shapely
from shapely import affinity

from lumora import Component, Polygon, Rectangle, Reference
from lumora.extension import _ViewportScene

from _assertions import raises_exactly
from _viewport import example_scene, run_in_threads


@pytest.fixture
def scene():
    return example_scene()


def tile(scene, box, mode="filled", size=(8, 8), viewport=None, pixel=(0, 0), dpr=1.0, **options):
    viewport = viewport or size
    options.setdefault("hidden_layers", None)
    options.setdefault("max_depth", 0)
    return scene.raster(*box, generation=7, content_width=size[0], content_height=size[1],
                        viewport_width=viewport[0], viewport_height=viewport[1], viewport_pixel_x=pixel[0],
                        viewport_pixel_y=pixel[1], effective_dpr=dpr, display_mode=mode, **options)


def unpack(packet):
    """(header fields, section fields, pixels as rows of RGBA tuples from the bottom row up)."""
    magic, version, kind, flags, sections, generation, total = struct.unpack_from("<4sB3xHHIQQ", packet)
    section_id, _, offset, size = struct.unpack_from("<IIQQ", packet, 32)
    assert (magic, version, kind, flags, sections, section_id, offset) == (b"LMLV", 1, 3, 0, 1, 11, 56)
    assert total == len(packet) == 56 + size
    box = struct.unpack_from("<4d", packet, 56)
    fields = struct.unpack_from("<10IQ", packet, 88)
    width, height = fields[0], fields[1]
    pixels = None
    if fields[9] == 1:
        data = packet[136:]
        assert len(data) == width * height * 4
        pixels = [[tuple(data[4 * (j * width + i):4 * (j * width + i) + 4]) for i in range(width)]
                  for j in range(height)]
    return generation, box, fields, pixels


def blend_value(colour):
    f = round(255 * (colour[3] / 255) ** 0.3)
    return tuple((k * f + 127) // 255 for k in colour[:3]) + (f,)


def test_empty_space_gives_an_empty_status(scene):
    packet = tile(scene, (10, 10, 11, 11))
    generation, _, fields, pixels = unpack(packet)
    assert len(packet) == 136 and generation == 7 and fields[9] == 3 and pixels is None


def test_tile_of_the_example(scene):
    packet = tile(scene, (0.25, 0.25, 0.75, 0.75))
    _, box, fields, pixels = unpack(packet)
    assert len(packet) == 536
    assert box == (0.1875, 0.1875, 0.8125, 0.8125)
    assert fields[:9] == (10, 10, 40, 1, 1, 1, 8, 8, 1) and fields[9] == 1
    expected = blend_value(scene.layers()[0]["color"])
    assert {p for row in pixels for p in row} == {expected}


@pytest.mark.parametrize("options, status", [
    ({"max_depth": 1}, 3),  # the top cell has no geometry of its own
    ({"max_depth": 2}, 1),
    ({"hidden_cells": [1]}, 3),
    ({"hidden_layers": [(1, 0)]}, 3),
    ({"hidden_layers": [(2, 0)]}, 1),
    ({"hidden_references": [[0], [1]]}, 3),
    ({"hidden_references": [[1]]}, 1),  # the single placement still covers the tile
])
def test_visibility_options(scene, options, status):
    _, _, fields, _ = unpack(tile(scene, (0.25, 0.25, 0.75, 0.75), **options))
    assert fields[9] == status


def call_with(**changes):
    arguments = dict(generation=0, content_width=8, content_height=8, viewport_width=8, viewport_height=8,
                     viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0, display_mode="filled", max_depth=0,
                     hidden_layers=None)
    box = changes.pop("box", (0, 0, 1, 1))
    arguments.update(changes)
    return lambda s: s.raster(*box, **arguments)


DIMENSIONS = "Viewport raster dimensions are outside the supported range."


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.raster(0, 0, 1, 1, 0), TypeError, "Viewport raster options are keyword-only."),
    (call_with(box=(0, float("nan"), 1, 1)), ValueError, "Viewport raster bounds and DPR must be finite."),
    (call_with(effective_dpr=float("inf")), ValueError, "Viewport raster bounds and DPR must be finite."),
    (call_with(effective_dpr=0.0), RuntimeError, "Viewport raster DPR must be finite and in (0, 2]."),
    (call_with(effective_dpr=2.5), RuntimeError, "Viewport raster DPR must be finite and in (0, 2]."),
    (call_with(content_width=0), ValueError, DIMENSIONS),
    (call_with(content_width=513, viewport_width=1000), ValueError, DIMENSIONS),
    (call_with(viewport_height=16385), ValueError, DIMENSIONS),
    (call_with(viewport_pixel_x=1), ValueError, DIMENSIONS),  # the tile leaves the viewport
    (call_with(viewport_pixel_y=9), ValueError, DIMENSIONS),
    (call_with(max_depth=2147483648), ValueError, "Viewport raster depth exceeds the supported range."),
    (call_with(display_mode="Filled"), ValueError,
     "Viewport raster display mode must be outline, filled, or hatched."),
    (call_with(hidden_layers=[(k, 0) for k in range(1025)]), ValueError,
     "Hidden layers must not contain more than 1024 items."),
    (call_with(box=(0, 0, 0, 1)), RuntimeError, "Viewport raster bounds must be finite and ordered."),
    (call_with(box=(0, 1, 1, 0)), RuntimeError, "Viewport raster bounds must be finite and ordered."),
    (call_with(box=(-1e308, 0, 1e308, 1)), RuntimeError, "Viewport raster transform exceeds the finite range."),
    (call_with(hidden_cells=[9]), RuntimeError, "Viewport visibility contains an invalid cell ID."),
])
def test_raster_messages(scene, call, error, message):
    with raises_exactly(error, message):
        call(scene)


@pytest.mark.parametrize("changes", [
    {"content_width": 512, "viewport_width": 16384, "viewport_pixel_x": 16384 - 512},  # ends at the edge
    {"content_height": 512, "viewport_height": 512},
    {"effective_dpr": 2.0},
    {"generation": 2**64 - 1, "max_depth": 2147483647},
])
def test_raster_accepts_the_limits(scene, changes):
    packet = call_with(**changes)(scene)
    generation, _, fields, _ = unpack(packet)
    assert generation == changes.get("generation", 0)
    assert fields[9] in (1, 3)


@pytest.mark.parametrize("name, error", [("generation", -1), ("content_width", 1.5), ("max_depth", "2")])
def test_integer_options_are_converted_by_the_interpreter(scene, name, error):
    with pytest.raises((OverflowError, TypeError)):
        call_with(**{name: error})(scene)


@pytest.fixture
def transformed():
    """Two shapes on (2, 0) placed rotated, mirrored and scaled; world polygons from shapely."""
    leaf = Component("leaf")
    outline = [(0, 0), (4, 0), (4, 1), (1, 3)]
    leaf.add((2, 0), Polygon(outline))
    leaf.add((2, 0), Rectangle((5, -1), (6, 2)))
    top = Component("top")
    placements = [((2, 3), 30, 1.5, False), ((20, 4), 90, 1, True), ((12, 14), 200, 0.75, True),
                  ((3, 12), 0, 2, False)]
    world = []
    for origin, rotation, scaling, mirror in placements:
        top.add_reference(Reference(leaf, origin, rotation, scaling, mirror))
        for points in (outline, [(5, -1), (6, -1), (6, 2), (5, 2)]):
            shape = shapely.Polygon(points)
            if mirror:
                shape = affinity.scale(shape, 1, -1, origin=(0, 0))
            shape = affinity.scale(shape, scaling, scaling, origin=(0, 0))
            shape = affinity.rotate(shape, rotation, origin=(0, 0))
            world.append(affinity.translate(shape, *origin))
    return _ViewportScene.from_component(top), world


def classify(box, pixels, shapes, margin):
    """Pixels whose centre lies `margin` pixels outside every shape, and inside one but that far from every
    outline."""
    width, height = len(pixels[0]), len(pixels)
    ux, uy = (box[2] - box[0]) / width, (box[3] - box[1]) / height
    distance = margin * max(ux, uy)
    region = shapely.union_all(shapes)
    outlines = shapely.union_all([shape.boundary for shape in shapes])
    grown, shrunk = region.buffer(distance), region.difference(outlines.buffer(distance))
    outside, inside = [], []
    for j in range(height):
        for i in range(width):
            centre = shapely.Point(box[0] + (i + 0.5) * ux, box[1] + (j + 0.5) * uy)
            if not grown.contains(centre):
                outside.append(pixels[j][i])
            elif shrunk.contains(centre):
                inside.append(pixels[j][i])
    assert outside and inside
    return outside, inside


@pytest.mark.parametrize("size", [(64, 48), (63, 47)])
@pytest.mark.parametrize("mode", ["outline", "filled", "hatched"])
def test_raster_against_a_coverage_oracle(transformed, mode, size):
    scene, shapes = transformed
    _, box, fields, pixels = unpack(tile(scene, (0, 0, 16, 12), mode, size=size))
    assert fields[9] == 1
    outside, inside = classify(box, pixels, shapes, 2)
    assert {p[3] for p in outside} == {0}
    colour = scene.layers()[0]["color"]
    alphas = {p[3] for row in pixels for p in row}
    if mode == "filled":
        assert set(inside) == {blend_value(colour)}
    elif mode == "outline":
        assert alphas <= {0, 64, 128, 191, 255} and {p[3] for p in inside} == {0}
        assert 255 in alphas
    else:
        interior = {p[3] for p in inside}
        assert 0 in interior and max(interior) >= 40  # stripes, not a uniform fill


@pytest.mark.parametrize("mode", ["outline", "filled"])
@pytest.mark.parametrize("size", [(40, 40), (45, 37)])
def test_layers_above_the_first_draw_over_empty_samples_below_it(mode, size):
    # (1, 0) is composited first and ends where only (2, 0) goes on: rows of (2, 0) alone show nothing of it.
    top = Component("stacked")
    top.add((1, 0), Rectangle((2, 2), (8, 5)))
    top.add((2, 0), Rectangle((2, 4), (8, 8)))
    scene = _ViewportScene.from_component(top)
    colours = {entry["layer"]: entry["color"] for entry in scene.layers()}
    box = (0, 0, 10, 10)
    _, _, fields, pixels = unpack(tile(scene, box, mode, size=size))
    ux, uy = 10 / size[0], 10 / size[1]
    regions = {(1, 0): (2.6, 2.6, 7.4, 3.4), (2, 0): (2.6, 5.6, 7.4, 7.4)}
    assert fields[9] == 1
    for layer, (x0, y0, x1, y1) in regions.items():
        expected = blend_value(colours[layer]) if mode == "filled" else (0, 0, 0, 0)
        inside = [(i, j, value) for j, row in enumerate(pixels) for i, value in enumerate(row)
                  if x0 <= (i - 0.5) * ux <= x1 and y0 <= (j - 0.5) * uy <= y1]
        assert len(inside) > 20
        assert all(value == expected for _, _, value in inside), layer


@pytest.mark.parametrize("box, size, viewport, pixel, mode, hidden", [
    ((0, 0, 10, 10), (64, 48), (64, 48), (0, 0), "outline", None),
    ((-1.3, 0.7, 11.9, 9.1), (50, 40), (300, 200), (123, 57), "outline", None),
    ((2, 2, 7, 7), (33, 31), (40, 40), (7, 9), "outline", None),  # at the viewport's edge
    ((-9.5, -7.25, -1.5, 0.75), (50, 45), (80, 70), (11, 13), "outline", None),  # negative coordinates
    # Records on two layers, one of them hidden: a filled sample is stroked too, so every mode looks alike.
    ((0, 0, 10, 10), (64, 48), (64, 48), (0, 0), "filled", (2, 0)),
    ((-1.3, 0.7, 11.9, 9.1), (50, 40), (300, 200), (123, 57), "hatched", (1, 0)),
    ((2, 2, 7, 7), (33, 31), (40, 40), (7, 9), "filled", (1, 0)),
])
def test_many_records_below_a_pixel_light_their_centres(box, size, viewport, pixel, mode, hidden):
    # Enough records inside the tile for the rasteriser to switch to its centre tables part way through it.
    rng = random.Random(3)
    ux, uy = (box[2] - box[0]) / viewport[0], (box[3] - box[1]) / viewport[1]
    # The tile's image (one pixel beyond its content each way) and an eighth of it more around, in database
    # units on the layout grid (100 of them).
    x0, x1 = box[0] + ux * (pixel[0] - 1), box[0] + ux * (pixel[0] + size[0] + 1)
    y0, y1 = box[1] + uy * (pixel[1] - 1), box[1] + uy * (pixel[1] + size[1] + 1)
    mx, my = (x1 - x0) / 8, (y1 - y0) / 8
    xs = range(math.floor((x0 - mx) * 1000), math.ceil((x1 + mx) * 1000))
    ys = range(math.floor((y0 - my) * 1000), math.ceil((y1 + my) * 1000))
    count = 8000 if hidden is None else 16000
    corners = [(100 * rng.choice(xs), 100 * rng.choice(ys), 100 * rng.randrange(1, 6)) for _ in range(count)]
    # With a hidden layer, half of the records lie on it (the grid bins mix them with the shown ones).
    hidden_corners = corners[1::2] if hidden else []
    corners = corners[::2] if hidden else corners
    # Centres on the edges of the first view's sample columns (multiples of 0.078125).
    corners += [(31250 * m - 50, 300000 + 2000 * m, 100) for m in range(1, 32, 2)]
    shown = (1, 0) if hidden != (1, 0) else (2, 0)
    top = Component("many")
    for layer, records in ((shown, corners), (hidden, hidden_corners)):
        for x, y, d in records:
            top.add(layer, Rectangle((x / 1e5, y / 1e5), ((x + d) / 1e5, (y + 2 * d) / 1e5)))
    scene = _ViewportScene.from_component(top)
    _, _, fields, pixels = unpack(tile(scene, box, mode, size=size, viewport=viewport, pixel=pixel,
                                       hidden_layers=[hidden] if hidden else None))
    assert fields[9] == 1
    width, height = fields[0], fields[1]
    lit = set()
    inside = 0
    for x, y, d in corners:
        # The doubled pixel of the centre, as plot() takes it: floor(2 (centre - viewport origin) / unit).
        i = math.floor(2 * (((2 * x + d) / 200000.0 + 0.0 - box[0]) / ux)) - 2 * pixel[0] + 2
        j = math.floor(2 * (((2 * y + 2 * d) / 200000.0 + 0.0 - box[1]) / uy)) - 2 * pixel[1] + 2
        if 0 <= i < 2 * width and 0 <= j < 2 * height:
            lit.add((i, j))
            inside += 1
    assert inside > 4096
    colour = next(layer["color"] for layer in scene.layers() if tuple(layer["layer"]) == shown)
    for row in range(height):
        for column in range(width):
            n = sum((2 * column + a, 2 * row + b) in lit for a in (0, 1) for b in (0, 1))
            expected = tuple((n * c + 2) // 4 for c in colour[:3]) + ((n * 255 + 2) // 4,)
            assert pixels[row][column] == expected, (column, row)


def hatched_pixel(layers, dpr, gx, gy):
    """The pixel of hatched fills of `layers` (dicts of scene.layers()) stacked from the first, at device pixel
    (gx, gy): each layer's coverage of its pattern times its opacity, blended over the layers below."""
    def smooth_step_down(s):
        s = min(max(s, 0.0), 1.0)
        return 1 - (3 - 2 * s) * s * s

    def half_away(v):
        return math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)

    pixel = [0, 0, 0, 0]
    for layer in layers:
        number, datatype = layer["layer"]
        pattern = {".": 14, ":": 15, "/": 4}[layer["pattern"]]
        q = 16 * dpr
        P = 0.6 * q if pattern % 2 else q
        w = max(q / 10, 1.0)
        x = gx - 0.5 - (7 * number + 13 * datatype) % 17 * P / 17
        y = gy - 0.5 - (11 * number + 3 * datatype) % 19 * P / 19
        if pattern == 4:
            v = x - y
            f = v / P - math.floor(v / P)
            c = smooth_step_down((abs(f - 0.5) * P - (w / 2 - 0.75)) / 1.5)
        else:
            dx, dy = x / P - math.floor(x / P) - 0.5, y / P - math.floor(y / P) - 0.5
            c = smooth_step_down((math.sqrt(dx * dx + dy * dy) * P - (w - 0.75)) / 1.5)
        colour = layer["color"]
        opacity = min(max(half_away(255 * 0.65 * (colour[3] / 255) ** 0.3), 0), 255)
        a = int(half_away(c * opacity))
        if a:
            below = pixel
            pixel = [min(255, (colour[k] * a + 127) // 255 + (below[k] * (255 - a) + 127) // 255) for k in range(3)]
            pixel.append(min(255, a + (below[3] * (255 - a) + 127) // 255))
    return tuple(pixel)


@pytest.mark.parametrize("layers", [[(1, 0)], [(3, 0)], [(2, 0), (3, 0)], [(1, 0), (2, 0), (3, 0)]])
@pytest.mark.parametrize("size, viewport, pixel, dpr", [
    ((40, 30), (40, 30), (0, 0), 1.0),
    ((37, 29), (300, 200), (123, 57), 0.7),
    ((45, 33), (90, 70), (20, 31), 1.6),
    ((24, 24), (24, 24), (0, 0), 2.0),
])
def test_hatched_fills_follow_their_patterns_pixel_by_pixel(layers, size, viewport, pixel, dpr):
    top = Component("top")
    for layer in layers:
        top.add(layer, Rectangle((-100, -100), (100, 100)))
    scene = _ViewportScene.from_component(top)
    drawn = [entry for entry in scene.layers() if entry["layer"] in layers]
    assert len(drawn) == len(layers)
    _, _, fields, pixels = unpack(tile(scene, (0, 0, 10, 10), "hatched", size=size, viewport=viewport, pixel=pixel,
                                       dpr=dpr))
    assert fields[9] == 1
    for j, row in enumerate(pixels):
        for i, value in enumerate(row):
            expected = hatched_pixel(drawn, dpr, pixel[0] + i, pixel[1] + j)
            assert value == expected, (i, j)


@pytest.mark.parametrize("size, pixel, status", [
    ((8, 8), (3, 6), 3),    # between the dots: filled samples, no covered pixel
    ((8, 8), (6, 20), 1),   # one faint pixel, the second of a pair
    ((8, 8), (7, 20), 1),   # the first of a pair
    ((9, 8), (5, 20), 1),   # the last pixel of an odd row
    ((24, 20), (9, 8), 1),
])
def test_hatched_tile_is_empty_exactly_when_no_pixel_is_covered(size, pixel, status):
    top = Component("top")
    top.add((1, 0), Rectangle((-100, -100), (100, 100)))
    scene = _ViewportScene.from_component(top)
    drawn = [entry for entry in scene.layers() if entry["layer"] == (1, 0)]
    packet = tile(scene, (0, 0, 10, 10), "hatched", size=size, viewport=(64, 64), pixel=pixel)
    _, _, fields, pixels = unpack(packet)
    expected = [[hatched_pixel(drawn, 1.0, pixel[0] + i, pixel[1] + j) for i in range(size[0] + 2)]
                for j in range(size[1] + 2)]
    assert fields[9] == status
    if status == 3:
        assert len(packet) == 136 and not any(p[3] for row in expected for p in row)
    else:
        assert pixels == expected


def test_sub_pixel_instances_become_single_samples():
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top")
    top.add_reference(Reference(b, columns=100, rows=100, spacing=(100, 100)))
    scene = _ViewportScene.from_component(top)
    _, _, fields, pixels = unpack(tile(scene, (0, 0, 10000, 10000), "outline", size=(100, 100)))
    assert fields[9] == 1
    lit = [(i, j) for j, row in enumerate(pixels) for i, p in enumerate(row) if p[3]]
    # One sample of 4 per instance: alpha 64 at one pixel per 100 x 100 block.
    assert len(lit) == 100 * 100 and {pixels[j][i][3] for i, j in lit} == {64}


@pytest.mark.parametrize("side, point", [(0.5, True), (0.999, True), (1.0, False), (1.25, False)])
@pytest.mark.parametrize("placement", ["top", "crowded top", "moved", "turned", "scaled"])
def test_geometry_below_a_pixel_both_ways_lights_one_sample(side, point, placement):
    # One unit per pixel; a turned placement maps a side of exactly one unit to within rounding of it.
    if placement == "turned" and side == 1.0:
        side = 1.01
    top = Component("top")
    if placement in ("top", "crowded top"):
        top.add((1, 0), Rectangle((5.2, 6.1), (5.2 + side, 6.1 + 0.75 * side)))
        if placement == "crowded top":  # enough records elsewhere for the cell's listed bins
            top.add((1, 0), *[Rectangle((100 + 2 * k, 100), (101 + 2 * k, 101)) for k in range(80)])
    else:
        origin, rotation, scaling = {"moved": ((5.2, 6.1), 0, 1), "turned": ((7.3, 6.1), 90, 1),
                                     "scaled": ((5.2, 6.1), 0, 2)}[placement]
        leaf = Component("leaf")
        leaf.add((1, 0), Rectangle((0, 0), (side / scaling, 0.75 * side / scaling)))
        top.add_reference(Reference(leaf, origin, rotation, scaling))
    _, _, fields, pixels = unpack(tile(_ViewportScene.from_component(top), (0, 0, 16, 16), "outline",
                                       size=(16, 16)))
    lit = [p[3] for row in pixels for p in row if p[3]]
    assert fields[9] == 1
    assert (lit == [64]) == point, lit


def sub_pixel_alphas(box, size, viewport, pixel, origins=None):
    """Pixel alphas of instances of a 0.9 x 0.5 cell at `origins` (database units; by default the 40 x 30 array
    below): each instance lights the sample of its world box's centre."""
    if origins is None:
        origins = [(30000 + 300000 * column, 70000 + 250000 * row) for row in range(30) for column in range(40)]
    x0, y0, x1, y1 = box
    ux, uy = (x1 - x0) / viewport[0], (y1 - y0) / viewport[1]
    lit = {}
    for x, y in origins:
        ox, oy = x / 100000.0, y / 100000.0
        cx = 0.5 * (0 * 1e-5 + ox) + 0.5 * (90000 * 1e-5 + ox)
        cy = 0.5 * (0 * 1e-5 + oy) + 0.5 * (50000 * 1e-5 + oy)
        u, w = (cx - x0) / ux, (cy - y0) / uy
        g, h = math.floor(u) - pixel[0] + 1, math.floor(w) - pixel[1] + 1
        if 0 <= g < size[0] + 2 and 0 <= h < size[1] + 2:
            lit.setdefault((g, h), set()).add((math.floor(2 * u) - 2 * math.floor(u),
                                               math.floor(2 * w) - 2 * math.floor(w)))
    return {key: (255 * len(samples) + 2) // 4 for key, samples in lit.items()}


@pytest.mark.parametrize("box, viewport, pixel, mode, hidden", [
    ((0, 0, 250, 160), None, (0, 0), "outline", None),
    ((0, 0, 250, 160), None, (0, 0), "filled", [(2, 0)]),
    ((0, 0, 500, 320), (128, 96), (10, 5), "hatched", None),
    ((60, 40, 310, 200), None, (0, 0), "filled", [(1, 0)]),
])
def test_arrays_of_sub_pixel_instances_light_one_sample_each(box, viewport, pixel, mode, hidden):
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (0.9, 0.5)))
    b.add((2, 0), Rectangle((0.2, 0.1), (0.6, 0.4)))
    m = Component("M")
    m.add_reference(Reference(b, (0.3, 0.7), columns=40, rows=30, spacing=(3, 2.5)))
    top = Component("top")
    top.add_reference(Reference(m))
    scene = _ViewportScene.from_component(top)
    _, _, fields, pixels = unpack(tile(scene, box, mode, size=(64, 48), viewport=viewport, pixel=pixel,
                                       hidden_layers=hidden))
    drawn = {(i, j): p[3] for j, row in enumerate(pixels) for i, p in enumerate(row) if p[3]}
    assert fields[9] == 1 and drawn == sub_pixel_alphas(box, (64, 48), viewport or (64, 48), pixel)
    assert max(drawn.values()) > 64  # some pixels hold several instances


@pytest.mark.parametrize("box, viewport, pixel, mode", [
    ((0, 0, 250, 160), None, (0, 0), "outline"),
    ((-7, 3, 243, 163), None, (0, 0), "filled"),
    ((0, 0, 500, 320), (128, 96), (37, 20), "hatched"),
])
def test_lattices_of_sub_pixel_arrays_light_each_instance_where_it_lies(box, viewport, pixel, mode):
    # Arrays in one lattice row (column) share their rows' (columns') offsets, but for the last lattice row's
    # columns and the last lattice column's rows, moved a little.
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (0.9, 0.5)))
    top = Component("top")
    origins = []
    for lx in range(7):
        for ly in range(6):
            ox = 30000 + 2600000 * lx + (10000 if ly == 5 else 0)
            oy = 70000 + 2200000 * ly + (20000 if lx == 6 else 0)
            top.add_reference(Reference(b, (ox / 100000, oy / 100000), columns=8, rows=6, spacing=(3, 2.5)))
            origins += [(ox + 300000 * c, oy + 250000 * r) for r in range(6) for c in range(8)]
    scene = _ViewportScene.from_component(top)
    _, _, fields, pixels = unpack(tile(scene, box, mode, size=(64, 48), viewport=viewport, pixel=pixel))
    drawn = {(i, j): p[3] for j, row in enumerate(pixels) for i, p in enumerate(row) if p[3]}
    assert fields[9] == 1 and drawn == sub_pixel_alphas(box, (64, 48), viewport or (64, 48), pixel, origins)


@pytest.mark.parametrize("box, mode, hidden", [
    ((-3, -2, 45, 34), "outline", None),  # every instance of the first array, the one at the origin too
    ((10.3, 7.7, 26.1, 19.5), "filled", None),  # instances cut by the tile
    ((5, 3, 53, 39), "hatched", [(2, 0)]),
    ((-21, 44, 27, 80), "filled", [(1, 0)]),  # the moved and the turned arrays
])
def test_arrays_of_cells_without_placements_draw_as_cells_with_placements(box, mode, hidden):
    # The same cell, once with a placement far outside every tile: its instances then draw through frames of
    # their own.
    def scene(far):
        leaf = Component("leaf")
        leaf.add((1, 0), Rectangle((0, 0), (2, 1)), Rectangle((0, 1.5), (1, 2.5)))
        leaf.add((2, 0), Polygon([(0, 0), (3, 0), (3, 1), (1, 2)]), Rectangle((3.9, 3.4), (3.96, 3.5)))
        if far:
            away = Component("away")
            away.add((1, 0), Rectangle((0, 0), (1, 1)))
            leaf.add_reference(Reference(away, (-5000, -5000)))
        top = Component("top")
        top.add_reference(Reference(leaf, columns=11, rows=9, spacing=(5, 4.5)))
        top.add_reference(Reference(leaf, (0.35, 48.2), columns=7, rows=5, spacing=(5.1, 4.3)))
        top.add_reference(Reference(leaf, (-4, 75), 90, columns=4, rows=3, spacing=(5, 5)))
        return _ViewportScene.from_component(top)

    (_, _, fields, pixels), (_, _, far_fields, far_pixels) = [
        unpack(tile(scene(far), box, mode, size=(64, 48), hidden_layers=hidden)) for far in (False, True)]
    assert fields[9] == far_fields[9] == 1 and pixels == far_pixels
    assert sum(p[3] > 0 for row in pixels for p in row) > 300


@pytest.mark.parametrize("build, view, status", [
    # 4,000,000 instances meeting the tile exhaust the traversal steps.
    (lambda top, b: top.add_reference(Reference(b, columns=2000, rows=2000, spacing=(2, 2))), 4000, 8),
    # Long diagonal outlines across a 512 x 512 tile exhaust the stroke tests.
    (lambda top, b: [top.add((1, 0), Polygon([(0, 0), (100, 100 - k), (0, 100)])) for k in range(40)], 100, 32),
])
def test_huge_inputs_stop_with_a_limit_status(build, view, status):
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top")
    build(top, b)
    scene = _ViewportScene.from_component(top)
    packet = tile(scene, (0, 0, view, view), "outline", size=(512, 512))
    _, _, fields, pixels = unpack(packet)
    assert fields[9] == status and len(packet) == 136 and pixels is None and fields[10] > 0


def test_threads_query_raster_pick_and_assets_at_once(scene):
    expected = tile(scene, (0, 0, 6, 4), "hatched", size=(60, 40))

    def work(k):
        for _ in range(100):
            if k % 4 == 0:
                assert tile(scene, (0, 0, 6, 4), "hatched", size=(60, 40)) == expected
            elif k % 4 == 1:
                assert scene.pick(2.5, 2.5)["repetition_path"] == [4]
            elif k % 4 == 2:
                assert len(scene.query(-1, -1, 10, 10)) == 488
            else:
                assert scene.assets()

    run_in_threads(work)


def many_placements():
    # 300 arrays in one cell (a few rotated, mirrored or scaled) and a top cell placing it twice: the in-memory
    # scene passes the arrays a tile's clip misses with their step counted at once.
    leaves = []
    for k in range(3):
        leaf = Component(f"leaf{k}")
        leaf.add((1 + k, 0), Rectangle((0, 0), (2, 1)), Rectangle((0, 1.5), (1, 2.5)))
        leaves.append(leaf)
    block = Component("block")
    for i in range(300):
        origin = (i % 20 * 40.0, i // 20 * 40.0)
        if i % 7 == 3:
            block.add_reference(Reference(leaves[i % 3], origin, 90 * (i % 4), 1 + i % 2, i % 2 == 1))
        else:
            block.add_reference(Reference(leaves[i % 3], origin, columns=1 + i % 8, rows=2 + i % 5,
                                          spacing=(4, -3 if i % 2 else 3)))
    top = Component("top")
    top.add_reference(block)
    top.add_reference(Reference(block, (900, 100), 0, 0.5))
    return top


def many_shapes():
    # 1500 shapes in one cell (triangles, boxes, bars over many grid bins), drawn in place and placed rotated,
    # mirrored, scaled and arrayed: the in-memory scene reads the cell's grid bins from flat lists.
    rng = random.Random(3)
    cell = Component("shapes")
    for i in range(1500):
        x, y, w, h = rng.uniform(0, 200), rng.uniform(0, 150), rng.uniform(0.2, 6), rng.uniform(0.2, 6)
        layer = (1 + i % 3, 0)
        if i % 5 == 0:
            cell.add(layer, Polygon([(x, y), (x + w, y + 0.3 * h), (x + 0.5 * w, y + h)]))
        elif i % 47 == 0:
            cell.add(layer, Rectangle((x - 80, y), (x + 80, y + 1)))
        else:
            cell.add(layer, Rectangle((x, y), (x + w, y + h)))
    top = Component("top")
    top.add((1, 0), Rectangle((-3, -3), (-1, -1)))
    top.add_reference(cell)
    top.add_reference(Reference(cell, (300, 10), 30, 0.7, True))
    top.add_reference(Reference(cell, (400, 300), 180, 0.25, False, columns=4, rows=3, spacing=(60, 45)))
    return top


@pytest.mark.parametrize("build, hidden_path, hidden_cell, least_images",
                         [(many_placements, [0, 7], 2, 60), (many_shapes, [1], 1, 40)])
def test_cells_of_many_placements_draw_as_their_file_backed_scene(tmp_path, build, hidden_path, hidden_cell,
                                                                   least_images):
    # The scene read back from its cache file walks every placement and every grid chain as stored; the
    # in-memory scene of the same file must give equal packets, work counts included.
    top = build()
    path = str(tmp_path / "blocks.gds")
    top.write_gds(path)
    cache = str(tmp_path / "cache")
    _ViewportScene.open(path, cache_dir=cache)
    backed = _ViewportScene.open(path, cache_dir=cache)
    memory = _ViewportScene.open(path, cache_dir="")
    rng = random.Random(5)
    (x0, y0), (x1, y1) = memory.metadata()["bounds"]
    images = 0
    for _ in range(40):
        w = (x1 - x0) * 10 ** rng.uniform(-3, 0)
        cx, cy = rng.uniform(x0, x1), rng.uniform(y0, y1)
        box = (cx - w / 2, cy - w / 2, cx + w / 2, cy + w / 2)
        for mode, options in [("outline", {}), ("filled", {"max_depth": 3}), ("hatched", {"hidden_references": [hidden_path]}),
                              ("filled", {"hidden_cells": [hidden_cell]})]:
            packet = tile(memory, box, mode, size=(64, 64), **options)
            assert packet == tile(backed, box, mode, size=(64, 64), **options), (box, mode, options)
            images += struct.unpack_from("<I", packet, 56 + 68)[0] == 1
    assert images > least_images
