import math
import struct
import subprocess
import sys
import textwrap

import pytest
import shapely

from lumora import Component, Label, Polygon, Rectangle, Reference
from lumora.extension import _ViewportScene

from _assertions import raises_exactly
from _viewport import example_scene


def parse(packet):
    """Header fields, the section table as {id: bytes} and the table entries."""
    magic, version, kind, flags, count, generation, total = struct.unpack_from("<4sB3xHHIQQ", packet)
    assert (magic, version, total) == (b"LMLV", 1, len(packet))
    entries = [struct.unpack_from("<I4xQQ", packet, 32 + 24 * i) for i in range(count)]
    offset = 32 + 24 * count
    for _, start, size in entries:
        assert start == offset  # payloads tile the packet without gaps
        offset += size
    assert offset == len(packet)
    sections = {i: packet[start:start + size] for i, start, size in entries}
    return (kind, flags, count, generation, total), [e[0] for e in entries], sections


@pytest.fixture
def scene():
    return example_scene()


def instances(section):
    _, slots, boxes, represented, ox, oy = struct.unpack_from("<IIIIdd", section)
    heads = [struct.unpack_from("<II", section, 32 + 8 * i) for i in range(slots)]
    start = 32 + 8 * slots
    total = sum(n for _, n in heads)
    placed = [struct.unpack_from("<6f", section, start + 24 * i) for i in range(total)]
    return heads, placed, boxes, represented, (ox, oy)


def test_query_packet_of_the_example(scene):
    packet = scene.query(-1, -1, 10, 10)
    head, ids, sections = parse(packet)
    assert head == (2, 0, 6, 0, 488)
    assert ids == [2, 3, 5, 7, 8, 9]
    assert [len(sections[i]) for i in (3, 5, 7, 8, 9)] == [32, 32, 40, 0, 0]
    assert struct.unpack_from("<IIII", sections[2]) == (0, 1, 0, 7)
    heads, placed, _, _, origin = instances(sections[2])
    assert heads == [(0, 7)] and origin == (-1, -1)
    centres = sorted((x, y) for *_, x, y in placed)
    assert centres == sorted([(1.5, 1.5)] + [(1.5 + 2 * i, 1.5 + 2 * j) for j in range(2) for i in range(3)])
    assert all(t[:4] == (1, 0, 0, 1) for t in placed)

    assert scene.query(10, 10, -1, -1) == packet
    assert len(scene.query(100, 100, 200, 200)) == 312
    assert parse(scene.query(-1, -1, 10, 10, generation=2**64 - 1))[0][3] == 2**64 - 1


@pytest.mark.parametrize("options", [
    {"hidden_cells": [1]},
    {"hidden_layers": [(1, 0)]},
    {"hidden_layers": [(1, 0), (1, 0)] + [(i, 7) for i in range(5000)]},
])
def test_filters_hide_everything(scene, options):
    assert len(scene.query(-1, -1, 10, 10, **options)) == 312


def test_hidden_reference_path_hides_one_placement(scene):
    _, _, sections = parse(scene.query(-1, -1, 10, 10, hidden_references=[[1]]))
    heads, placed, *_ = instances(sections[2])
    assert heads == [(0, 1)] and placed[0][4:] == (1.5, 1.5)
    # Cells and layers the scene does not have hide nothing.
    assert scene.query(-1, -1, 10, 10, hidden_layers=[(9, 9)]) == scene.query(-1, -1, 10, 10)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.query(0, 0, 1, 1, 0), TypeError, "Viewport query options are keyword-only."),
    (lambda s: s.query(0, math.nan, 1, 1), ValueError, "Viewport query bounds must be finite."),
    (lambda s: s.query(0, 0, math.inf, 1), ValueError, "Viewport query bounds must be finite."),
    (lambda s: s.query(0, 0, 1, 1, viewport_width=-1e-300), ValueError,
     "Viewport dimensions and minimum cell pixels must be finite and non-negative."),
    (lambda s: s.query(0, 0, 1, 1, min_cell_pixels=math.inf), ValueError,
     "Viewport dimensions and minimum cell pixels must be finite and non-negative."),
    (lambda s: s.query(0, 0, 1, 1, max_instances=2**32), RuntimeError,
     "Viewport query instance budget exceeds the packet limit."),
    (lambda s: s.query(0, 0, 1, 1, hidden_layers=[(1, 0, 0)]), TypeError, "Each hidden layer must contain 2 integers."),
    (lambda s: s.query(0, 0, 1, 1, hidden_layers=[(1,)]), TypeError, "Each hidden layer must contain 2 integers."),
    (lambda s: s.query(0, 0, 1, 1, hidden_layers=[(1, 2**32)]), ValueError, "Hidden layer values must fit uint32."),
    (lambda s: s.query(0, 0, 1, 1, hidden_cells="ab"), TypeError,
     "Hidden cells must be a sequence of unsigned integers."),
    (lambda s: s.query(0, 0, 1, 1, hidden_cells=[0] * 1025), ValueError,
     "Hidden cells must not contain more than 1024 items."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references="ab"), TypeError,
     "Hidden references must be a sequence of placement paths."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references=[b"ab"]), TypeError,
     "Hidden reference paths must be a sequence of unsigned integers."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references=[[0] * 1025]), ValueError,
     "Hidden reference paths must not contain more than 1024 items."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references=[[0]] * 1025), ValueError,
     "Hidden references must not contain more than 1024 paths."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references=[[0] * 1024] * 64 + [[0]]), ValueError,
     "Hidden references must not contain more than 65536 total IDs."),
    (lambda s: s.query(0, 0, 1, 1, hidden_cells=[2]), RuntimeError, "Viewport visibility contains an invalid cell ID."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references=[[]]), RuntimeError,
     "Viewport visibility contains an empty reference path."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references=[[2]]), RuntimeError,
     "Viewport visibility contains an invalid reference path."),
    (lambda s: s.query(0, 0, 1, 1, hidden_references=[[0, 0]]), RuntimeError,
     "Viewport visibility contains an invalid reference path."),
])
def test_query_messages(scene, call, error, message):
    with raises_exactly(error, message):
        call(scene)


def test_query_accepts_the_limits(scene):
    assert len(scene.query(0, 0, 1, 1, viewport_width=-0.0)) > 0
    assert len(scene.query(0, 0, 1, 1, hidden_cells=[0] * 1024)) == 312
    with pytest.raises(OverflowError):
        scene.query(0, 0, 1, 1, hidden_layers=[(-1, 0)])
    # 65536 path indices in all pass the binding; the core then checks each path against the scene.
    with raises_exactly(RuntimeError, "Viewport visibility contains an invalid reference path."):
        scene.query(0, 0, 1, 1, hidden_references=[[0] * 1024] * 64)


def inline(section):
    fills, edges, runs, _, ox, oy = struct.unpack_from("<IIIIdd", section)
    vertices = struct.unpack_from(f"<{2 * fills}f", section, 32)
    records = [struct.unpack_from("<6I4f", section, 32 + 20 * fills + 20 * edges + 40 * i) for i in range(runs)]
    return fills, edges, vertices, records


def test_inline_geometry_matches_shapely():
    flat = Component("flat")
    expected = {}
    for i in range(4500):
        x, y = i % 75 * 2.0, i // 75 * 2.0
        if i % 3:
            shape, layer = Rectangle((x, y), (x + 1.5, y + 0.5 + i % 5 * 0.25)), (1, 0)
            outline = shapely.box(x, y, x + 1.5, y + 0.5 + i % 5 * 0.25)
        else:
            points = [(x, y), (x + 1.5, y), (x + 0.25, y + 1.25)]
            shape, layer, outline = Polygon(points), (2, 3), shapely.Polygon(points)
        flat.add(layer, shape)
        expected[layer] = expected.get(layer, 0.0) + outline.area
    head, _, sections = parse(_ViewportScene.from_component(flat).query(-1, -1, 200, 200))
    fills, edges, vertices, runs = inline(sections[3])
    assert sum(r[3] for r in runs) == fills and sum(r[4] for r in runs) == edges > 0
    areas, start = {}, 0
    for run in runs:
        xy = vertices[2 * start:2 * (start + run[3])]
        for k in range(0, len(xy), 6):
            ax, ay, bx, by, cx, cy = xy[k:k + 6]
            areas[(run[1], run[2])] = areas.get((run[1], run[2]), 0.0) + abs((bx - ax) * (cy - ay) - (by - ay) * (cx - ax)) / 2
        start += run[3]
    assert areas.keys() == expected.keys()
    for layer, area in expected.items():
        assert areas[layer] == pytest.approx(area, rel=1e-5)


def test_direct_field_raster_for_large_flat_cells():
    flat = Component("flat")
    flat.add((1, 0), *[Rectangle((i % 400, i // 400), (i % 400 + 0.5, i // 400 + 0.5)) for i in range(80000)])
    scene = _ViewportScene.from_component(flat)
    packet = scene.query(-1, -1, 401, 201, viewport_width=1024, viewport_height=768, min_cell_pixels=1)
    (_, flags, *_), _, sections = parse(packet)
    assert flags & 0x8 and len(sections[9]) > 48 and len(packet) < 4 * 2**20
    columns, rows, pixel_format, stride = struct.unpack_from("<4I", sections[9], 32)
    assert pixel_format == 1 and stride == 4 * columns and len(sections[9]) == 48 + 4 * columns * rows
    assert max(sections[9][48 + 3::4]) > 0
    (_, flags, *_), _, sections = parse(scene.query(-1, -1, 401, 201))
    assert not flags & 0x8 and len(sections[9]) == 0


def test_small_cells_become_atlas_blocks_and_density(scene):
    # 1 pixel per unit: B is 1 pixel wide (level 2) and planned, so each grid placement becomes one block.
    (_, flags, *_), _, sections = parse(scene.query(-1, -1, 10, 10, viewport_width=11, viewport_height=11,
                                                    min_cell_pixels=2))
    assert struct.unpack_from("<II", sections[7], 16) == (0, 2)
    single, array = (struct.unpack_from("<6I10f", sections[7], 40 + 64 * i) for i in range(2))
    assert single == (1, 2, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0)
    assert array == (1, 2, 0, 0, 3, 2, 1, 0, 0, 1, 1, 1, 2, 0, 0, 2)
    assert len(sections[2]) == 32 and len(sections[8]) == 0
    # At 0.1 pixels per unit everything is painted into the density image.
    (_, flags, *_), _, sections = parse(scene.query(-1, -1, 109, 109, viewport_width=11, viewport_height=11,
                                                    min_cell_pixels=1))
    assert len(sections[8]) == 48 + 4 * 11 * 11 and struct.unpack_from("<4I", sections[8], 32) == (11, 11, 1, 44)


def test_assets_of_an_empty_component():
    packet = _ViewportScene.from_component(Component("top")).assets()
    head, ids, sections = parse(packet)
    assert head == (1, 0, 4, 0, 379) and ids == [1, 4, 6, 10]
    assert [len(sections[i]) for i in ids] == [16, 91, 112, 32]
    assert struct.unpack_from("<12I", sections[4]) == (1, 0, 0, 0, 32, 64, 80, 96, 1, 3, 0, 0)
    assert parse(_ViewportScene.from_component(Component("top")).assets(-1))[0][3] == 2**64 - 1


def test_assets_of_the_example():
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    b.add((1, 0), Label("B", (0.5, 0.5)))
    top = Component("top")
    top.add_reference(Reference(b, columns=3, rows=2, spacing=(2, 2)))
    _, _, sections = parse(_ViewportScene.from_component(top).assets())
    geometry = sections[1]
    n, corners, ends = struct.unpack_from("<3I", geometry)
    assert (n, corners, ends) == (1, 6, 8)
    record = struct.unpack_from("<2d8f", geometry, 12 + 16 * n)
    assert record[:6] == (0.5, 0.5, -0.5, -0.5, 0.5, 0.5)
    xy = struct.unpack_from("<12f", geometry, 12 + 16 * n + 48 * n)
    area = sum(abs((xy[k + 2] - xy[k]) * (xy[k + 5] - xy[k + 1]) - (xy[k + 3] - xy[k + 1]) * (xy[k + 4] - xy[k])) / 2
               for k in (0, 6))
    assert area == pytest.approx(1.0)
    overlay = sections[4]
    cells, labels, _, _, *_, strings, total, _, _ = struct.unpack_from("<12I", overlay)
    assert (cells, labels, strings, total) == (2, 1, 2, 4)  # "top" and "B", the label shares "B"
    label = struct.unpack_from("<4I", overlay, 48 + 32 * cells)
    name_index = [struct.unpack_from("<I", overlay, 48 + 32 * c)[0] for c in range(cells)]
    assert label[2] in name_index


def test_query_and_assets_agree_with_overlay_instances():
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    b.add((1, 0), Label("x", (0.5, 0.5)))
    top = Component("top")
    top.add_reference(Reference(b, columns=3, rows=2, spacing=(2, 2)))
    _, _, sections = parse(_ViewportScene.from_component(top).query(-1, -1, 3.2, 10, max_instances=5))
    groups, count = struct.unpack_from("<II", sections[5], 16)
    assert (groups, count) == (1, 4)  # columns 0 and 1 of both rows hold the label point


DEEP = """
import lumora
from lumora import Component, Rectangle, Reference
from lumora.extension import _ViewportScene
depth = 100000
chain = [Component(f"c{i}") for i in range(depth)]
chain[-1].add((1, 0), Rectangle((0, 0), (1, 1)))
chain[-1].add((1, 0), lumora.Label("leaf", (0.5, 0.5)))
for i in range(depth - 1):
    chain[i].add_reference(Reference(chain[i + 1]))
scene = _ViewportScene.from_component(chain[0])
for options in ({}, {"hidden_cells": [5]}, {"hidden_layers": [(2, 0)]}, {"max_depth": depth + 1},
                {"viewport_width": 10, "viewport_height": 10, "min_cell_pixels": 1}):
    print(len(scene.query(-1, -1, 2, 2, **options)), end=" ")
print(len(scene.assets()))
chain.reverse()
while chain:
    chain.pop()
"""


def test_deep_hierarchies_query_without_recursion():
    done = subprocess.run([sys.executable, "-c", DEEP], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    sizes = [int(v) for v in done.stdout.split()]
    assert sizes[1] == 312 and all(s >= 312 for s in sizes)


HUGE = """
from lumora import Component, Rectangle, Reference
from lumora.extension import _ViewportScene
b = Component("B")
b.add((1, 0), Rectangle((0, 0), (1, 1)))
for spacing in (4e13, 9e13):
    top = Component("top")
    top.add_reference(Reference(b, (4e13, 0), columns=4, spacing=(spacing, 0)))
    try:
        scene = _ViewportScene.from_component(top)
    except RuntimeError as error:
        print("error", error)
        continue
    for call in (lambda: scene.query(-1e14, -1e14, 1e14, 1e14), lambda: scene.query(0, -1, 9e13, 2,
                 viewport_width=100, viewport_height=100, min_cell_pixels=1), scene.assets):
        try:
            result = call()
            assert len(result) > 32, result
            print("packet", len(result))
        except RuntimeError as error:
            print("error", error)
"""


def test_instance_origins_outside_int64():
    done = subprocess.run([sys.executable, "-c", HUGE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")[:-1]
    assert lines and all(line.startswith(("packet", "error")) for line in lines)


def test_layers_beyond_the_packet_fields():
    resident = Component("resident")
    resident.add((1, 2**31), Rectangle((0, 0), (1, 1)))
    with raises_exactly(RuntimeError, "Viewport layer exceeds the packet limit."):
        _ViewportScene.from_component(resident).assets()
    inline = Component("inline")
    inline.add((1, 2**31), *[Rectangle((i, 0), (i + 0.5, 1)) for i in range(4097)])
    scene = _ViewportScene.from_component(inline)
    with raises_exactly(RuntimeError, "Viewport inline layer exceeds the packet limit."):
        scene.query(-1, -1, 10, 2)
    assert len(scene.query(-1, -1, 10, 2, hidden_layers=[(1, 2**31)])) == 312
