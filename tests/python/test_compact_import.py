"""Compact layout import: repeated elements and placements of files written by gdstk come back as arrayed
references and shared synthetic components, with the same flattened geometry as a plain load."""

import errno
import os
import re
import struct

import pytest

import lumora as lm

gdstk = pytest.importorskip("gdstk")

# Database units per micrometre.
UNITS = 100000


def fnv1a(data):
    value = 0x14650FB0739D0383
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) % 2**64
    return value


def be(value):
    return struct.pack(">Q", value % 2**64)


def normal_ring(points):
    """The ring relative to its smallest vertex, in the smaller of its two directions."""
    start = min(range(len(points)), key=lambda k: (points[k], k))
    n = len(points)
    forward = [points[(start + k) % n] for k in range(n)]
    backward = [points[(start - k) % n] for k in range(n)]
    ring = min(forward, backward)
    return [(x - ring[0][0], y - ring[0][1]) for x, y in ring]


def geometry_key(points, layer=(1, 0)):
    ring = normal_ring(points)
    key = b"\0\0" + be(layer[0]) + be(layer[1]) + be(len(ring))
    return key + b"".join(be(x) + be(y) for x, y in ring) + be(0)


def composite_name(entries):
    """entries: (key, dx, dy) in the composite's order."""
    signature = b"".join(key + be(dx) + be(dy) for key, dx, dy in entries)
    return f"_LUMORA_COMPACT_{fnv1a(signature):016x}"


def rectangle(x, y, w=1, h=1, layer=1):
    return gdstk.rectangle((x, y), (x + w, y + h), layer=layer)


def write(path, *cells):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    for cell in cells:
        library.add(cell)
    library.write_gds(str(path))
    return path


def filler(count=66000):
    """Scattered rectangles with no lattice among them: enough origins to make the import spill."""
    cell = gdstk.Cell("FILL")
    cell.add(*[rectangle(3 * k, -1000 - 11 * (k * k % 7), layer=9) for k in range(count)])
    return cell


def flatten(component, layers=None, offset=(0.0, 0.0)):
    """Per layer: (count, area) of every structure after expanding references (translations only)."""
    layers = {} if layers is None else layers
    for layer, structures in component.structures.items():
        count, area = layers.get(tuple(layer), (0, 0.0))
        layers[tuple(layer)] = (count + len(structures), area + sum(s.area() for s in structures))
    for reference in component.references:
        assert reference.rotation == 0 and not reference.x_reflection
        for i in range(reference.columns):
            for j in range(reference.rows):
                flatten(reference.component, layers)
    return layers


def same_geometry(a, b):
    assert a.keys() == b.keys()
    for layer in a:
        assert a[layer][0] == b[layer][0], layer
        assert a[layer][1] == pytest.approx(b[layer][1], rel=1e-9), layer


def leftover_files(directory):
    return [name for name in os.listdir(directory) if re.fullmatch(r"lumora_.*\.tmp", name)]


@pytest.mark.parametrize("use_temp_dir", [True, False])
def test_large_lattice_spills_and_becomes_one_reference(tmp_path, use_temp_dir):
    top = gdstk.Cell("TOP")
    top.add(*[rectangle(5 * i, 7 * j) for j in range(300) for i in range(300)])
    path = write(tmp_path / "grid.gds", top)
    temp_dir = tmp_path / "spill"
    temp_dir.mkdir()
    options = {"temp_dir": temp_dir} if use_temp_dir else {}
    components = lm.load_layout(path, compact=True, **options)
    assert leftover_files(temp_dir) == []
    names = list(components)
    assert names[0] == "TOP" and len(names) == 2
    assert re.fullmatch(r"_LUMORA_COMPACT_[0-9a-f]{16}", names[1])
    square = [(0, 0), (UNITS, 0), (UNITS, UNITS), (0, UNITS)]
    assert names[1] == composite_name([(geometry_key(square), 0, 0)])
    (reference,) = components["TOP"].references
    assert reference.component is components[names[1]]
    assert (reference.columns, reference.rows, tuple(reference.spacing)) == (300, 300, (5, 7))
    assert components["TOP"].structures == {}
    (tile,) = components[names[1]].structures[(1, 0)]
    assert tile.area() == pytest.approx(1)


def two_shapes_one_lattice():
    top = gdstk.Cell("TOP")
    for j in range(10):
        for i in range(10):
            top.add(rectangle(5 * i, 7 * j), rectangle(5 * i + 1, 7 * j + 2, 2, 1, layer=2))
    return [top], {"TOP": 1}


def tile_in_two_cells():
    cells = []
    for name, x in (("A", 0), ("B", 1000)):
        cell = gdstk.Cell(name)
        cell.add(*[rectangle(x + 5 * i, 7 * j) for j in range(6) for i in range(4)])
        cells.append(cell)
    return cells, {"A": 1, "B": 1}


def separate_blocks():
    top = gdstk.Cell("TOP")
    for x0 in (0, 100):
        top.add(*[rectangle(x0 + 10 * i, 10 * j) for j in range(4) for i in range(4)])
    return [top], {"TOP": 1}


def leftovers():
    top = gdstk.Cell("TOP")
    top.add(*[rectangle(x, y) for x, y in [(0, 0), (10, 0), (20, 0), (0, 10), (0, 20), (0, 30)]])
    top.add(*[rectangle(10 * i, 500 + 10 * j, 2, 1) for j in range(3) for i in range(3) if (i, j) != (1, 1)])
    return [top], {"TOP": 2}


def placements():
    tile = gdstk.Cell("TILE")
    tile.add(rectangle(0, 0))
    top = gdstk.Cell("TOP")
    top.add(*[gdstk.Reference(tile, (7 * i, 9 * j)) for j in range(4) for i in range(3)])
    top.add(*[gdstk.Reference(tile, (50 * i, 500)) for i in range(3)])
    return [tile, top], {"TOP": 4}


@pytest.mark.parametrize("make", [two_shapes_one_lattice, tile_in_two_cells, separate_blocks, leftovers,
                                  placements])
@pytest.mark.parametrize("spill", [False, True])
def test_cases_agree_with_a_plain_load(tmp_path, make, spill):
    cells, references = make()
    if spill:
        cells.append(filler())
    path = write(tmp_path / "case.gds", *cells)
    plain = lm.load_layout(path, compact=False)
    compact = lm.load_layout(path, compact=True, temp_dir=tmp_path)
    assert leftover_files(tmp_path) == []
    for name in plain:
        same_geometry(flatten(compact[name]), flatten(plain[name]))
    synthetic = [name for name in compact if name.startswith("_LUMORA_COMPACT_")]
    assert set(compact) == set(plain) | set(synthetic)
    for name, count in references.items():
        assert len(compact[name].references) == count, name


def distinct(count, y=-100):
    """Rectangles of distinct widths: no shape repeats."""
    return [rectangle(3 * k, y, 1 + k / 1000) for k in range(count)]


def lattice(x0=0):
    return [rectangle(x0 + 5 * i, 7 * j) for j in range(4) for i in range(4)]


def cell(name, *groups):
    made = gdstk.Cell(name)
    for group in groups:
        made.add(*group)
    return made


# Each cell is read plainly unless a shape repeats often enough among its first 1024 elements.
@pytest.mark.parametrize("cells, references", [
    ([cell("TOP", distinct(1500))], {"TOP": 0}),
    ([cell("TOP", distinct(500), lattice())], {"TOP": 1}),
    ([cell("TOP", distinct(1100), lattice())], {"TOP": 0}),
    ([cell("A", distinct(1500)), cell("B", lattice(), distinct(20))], {"A": 0, "B": 1}),
    ([cell("A", distinct(3)), cell("B", distinct(2, y=50), lattice())], {"A": 0, "B": 1}),
], ids=["distinct", "lattice after distinct shapes", "lattice past the first elements", "per cell", "small cells"])
def test_cells_without_repetition_load_plainly(tmp_path, cells, references):
    path = write(tmp_path / "cells.gds", *cells)
    plain = lm.load_layout(path, compact=False)
    compact = lm.load_layout(path, compact=True, temp_dir=tmp_path)
    for name, count in references.items():
        assert len(compact[name].references) == count, name
        same_geometry(flatten(compact[name]), flatten(plain[name]))
        if count == 0:
            # The same structures in the same order as the plain load.
            assert compact[name].structures == plain[name].structures
    synthetic = [name for name in compact if name.startswith("_LUMORA_COMPACT_")]
    assert len(synthetic) == (1 if any(references.values()) else 0)


def test_case_details(tmp_path):
    cells, _ = two_shapes_one_lattice()
    loaded = lm.load_layout(write(tmp_path / "a.gds", *cells), compact=True)
    (reference,) = loaded["TOP"].references
    composite = reference.component
    assert (reference.columns, reference.rows, tuple(reference.spacing)) == (10, 10, (5, 7))
    assert [tuple(s.bounds()[0]) for s in composite.structures[(2, 0)]] == [(1, 2)]
    unit = [(0, 0), (UNITS, 0), (UNITS, UNITS), (0, UNITS)]
    wide = [(0, 0), (2 * UNITS, 0), (2 * UNITS, UNITS), (0, UNITS)]
    assert composite.name == composite_name([(geometry_key(unit), 0, 0),
                                             (geometry_key(wide, (2, 0)), UNITS, 2 * UNITS)])

    cells, _ = tile_in_two_cells()
    loaded = lm.load_layout(write(tmp_path / "b.gds", *cells), compact=True)
    assert loaded["A"].references[0].component is loaded["B"].references[0].component
    assert len([name for name in loaded if name.startswith("_LUMORA_COMPACT_")]) == 1

    cells, _ = separate_blocks()
    loaded = lm.load_layout(write(tmp_path / "c.gds", *cells), compact=True)
    (reference,) = loaded["TOP"].references
    assert (reference.columns, reference.rows, tuple(reference.spacing)) == (4, 4, (10, 10))
    assert sorted(tuple(s.bounds()[0]) for s in reference.component.structures[(1, 0)]) == [(0, 0), (100, 0)]

    cells, _ = placements()
    loaded = lm.load_layout(write(tmp_path / "d.gds", *cells), compact=True)
    grid = [r for r in loaded["TOP"].references if r.columns * r.rows > 1]
    assert [(r.columns, r.rows, tuple(r.spacing)) for r in grid] == [(3, 4, (7, 9))]
    assert all(r.component is loaded["TILE"] for r in loaded["TOP"].references)

    # A cell already bears the composite's name.
    clash = composite_name([(geometry_key(unit), 0, 0)])
    top = gdstk.Cell("TOP")
    top.add(*[rectangle(10 * i, 0) for i in range(4)])
    loaded = lm.load_layout(write(tmp_path / "e.gds", top, gdstk.Cell(clash)), compact=True)
    assert list(loaded) == ["TOP", clash, clash + "_1"]
    assert loaded["TOP"].references[0].component is loaded[clash + "_1"]


def test_unusable_temp_dir(tmp_path):
    path = write(tmp_path / "fill.gds", filler())
    missing = tmp_path / "missing"
    # Positioned at the element whose origin needed the spill file.
    message = f"{path}: BOUNDARY record at byte .* in element conversion: Unable to create compact-layout spill file: "
    with pytest.raises(RuntimeError, match="^" + message + re.escape(os.strerror(errno.ENOENT)) + "$"):
        lm.load_layout(path, compact=True, temp_dir=missing)


@pytest.mark.parametrize("size, compacted", [(268435455, False), (268435456, True)])
def test_automatic_compaction_threshold(tmp_path, size, compacted):
    top = gdstk.Cell("TOP")
    top.add(*[rectangle(10 * i, 0) for i in range(4)])
    path = write(tmp_path / "padded.gds", top)
    with open(path, "r+b") as file:
        file.truncate(size)
    loaded = lm.load_layout(path)
    assert len(loaded) == (2 if compacted else 1)
    assert len(loaded["TOP"].references) == (1 if compacted else 0)
