"""GDSII files written by write_layout and Component.write_gds, checked record by record and read by gdstk
and KLayout."""

import os
import time

import numpy
import pytest

import lumora as lm
from _assertions import raises_exactly
from _gds import (AREF, BGNEXTN, BOUNDARY, COLROW, ENDEXTN, MAG, ANGLE, PATH, PATHTYPE, PRESENTATION, PROPATTR,
                  PROPVALUE, SREF, STRANS, STRING, TEXT, WIDTH, XY, mask_timestamps, parse, real8)

gdstk = pytest.importorskip("gdstk")
kdb = pytest.importorskip("klayout.db")


def square(x=0, y=0, size=1):
    return lm.Rectangle((x, y), (x + size, y + size))


def written(tmp_path, *components, **options):
    path = tmp_path / "out.gds"
    lm.write_layout(path, *components, **options)
    return parse(path.read_bytes())


def of_type(records, record_type):
    return [r for r in records if r.type == record_type]


def test_empty_library(tmp_path):
    path = tmp_path / "empty.gds"
    lm.write_layout(path)
    data = path.read_bytes()
    assert len(data) == 70
    assert mask_timestamps(data) == (
        bytes.fromhex("0006 0002 0258") + bytes.fromhex("001c 0102") + bytes(24) + bytes.fromhex("000c 0206") +
        b"LIBRARY\0" + bytes.fromhex("0014 0305 3e4189374bc6a7f0 3944b82fa09b5a53") + bytes.fromhex("0004 0400"))
    year, month = parse(data)[1].int16(0), parse(data)[1].int16(1)
    assert year in (time.localtime().tm_year - 1900, time.localtime().tm_year - 1901)
    assert 1 <= month <= 12


@pytest.mark.parametrize("grid", [4, 5, 10, 25, 100, 250, 1000, 12345, 10**6])
def test_units_follow_the_grid(tmp_path, grid):
    from fractions import Fraction

    lm.config.grid = grid / 100000
    units = written(tmp_path)[3].payload
    assert units == real8(Fraction(grid, 100000)) + real8(Fraction(grid, 10**11))


def test_coordinates_round_halves_away_from_zero(tmp_path):
    # Vertices on the finest grid, written on a grid twice as coarse: every coordinate is a half.
    lm.config.grid = 0.00004
    ring = lm.Polygon([(0.00012, -0.00012), (0.00004, 0.0008), (-0.00004, 0.0008), (-0.00012, 0.0)])
    lm.config.grid = 0.00008
    c = lm.Component("C")
    c.add((1, 0), ring)
    (xy,) = of_type(written(tmp_path, c), XY)
    assert sorted(xy.points()[:-1]) == sorted([(2, -2), (1, 10), (-1, 10), (-2, 0)])
    assert xy.points()[0] == xy.points()[-1]


def test_long_rings_split_into_xy_records(tmp_path):
    angles = numpy.linspace(0, 2 * numpy.pi, 8191, endpoint=False)
    ring = numpy.round(numpy.column_stack((1000 * numpy.cos(angles), 1000 * numpy.sin(angles))), 3)
    c = lm.Component("C")
    c.add((1, 0), lm.Polygon(ring))
    records = written(tmp_path, c)
    assert len(of_type(records, BOUNDARY)) == 1
    assert [len(r.points()) for r in of_type(records, XY)] == [8191, 1]


@pytest.mark.parametrize("limit, vertices, boundaries", [(4, 6, 1), (5, 6, 4), (5, 5, 1), (0, 64, 1), (-1, 64, 1)])
def test_fracture_limit(tmp_path, limit, vertices, boundaries):
    angles = numpy.arange(vertices) * 2 * numpy.pi / vertices
    c = lm.Component("C")
    c.add((1, 0), lm.Polygon(numpy.column_stack((10 * numpy.cos(angles), 10 * numpy.sin(angles)))))
    records = written(tmp_path, c, fracture_limit=limit)
    assert len(of_type(records, BOUNDARY)) == boundaries
    if boundaries > 1:
        assert all(len(r.points()) == 4 for r in of_type(records, XY))


def test_polygons_with_holes_become_triangles(tmp_path):
    c = lm.Component("C")
    frame = lm.Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], holes=[[(2, 2), (2, 8), (8, 8), (8, 2)]])
    c.add((1, 0), frame)
    path = tmp_path / "holes.gds"
    lm.write_layout(path, c)
    records = parse(path.read_bytes())
    assert len(of_type(records, BOUNDARY)) >= 8
    assert all(len(r.points()) == 4 for r in of_type(records, XY))
    (cell,) = gdstk.read_gds(str(path)).cells
    assert sum(p.area() for p in cell.polygons) == pytest.approx(64)


@pytest.mark.parametrize(
    "caps, scale_profile, path_type, width, extensions",
    [
        ((0.5, 0.5), True, 2, 2000, None),
        ((0.5, 0.5), False, 2, -2000, None),
        ((0, 0), True, 0, 2000, None),
        ("round", True, 1, 2000, None),
        ((0.25, 0), True, 4, 2000, (500, 0)),
    ],
)
def test_paths(tmp_path, caps, scale_profile, path_type, width, extensions):
    c = lm.Component("C")
    c.add((2, 1), lm.Path((0, 0), 2, caps=caps, scale_profile=scale_profile).segment([(10, 0), (10, 5)]))
    records = written(tmp_path, c, paths_to_polygons=False)
    assert len(of_type(records, PATH)) == 1
    assert of_type(records, PATHTYPE)[0].int16() == path_type
    assert of_type(records, WIDTH)[0].int32s() == [width]
    if extensions:
        assert (of_type(records, BGNEXTN)[0].int32s()[0], of_type(records, ENDEXTN)[0].int32s()[0]) == extensions
    else:
        assert not of_type(records, BGNEXTN)
    assert of_type(records, XY)[0].points() == [(0, 0), (10000, 0), (10000, 5000)]


def test_paths_as_polygons(tmp_path):
    c = lm.Component("C")
    c.add((1, 0), lm.Path((0, 0), 2).segment((10, 0)))
    c.add((1, 0), lm.Path((0, 0), 2).segment((10, 0), width=4))
    assert len(of_type(written(tmp_path, c, paths_to_polygons=False), BOUNDARY)) == 1
    assert len(of_type(written(tmp_path, c), BOUNDARY)) == 2


@pytest.mark.parametrize(
    "label, presentation, strans",
    [
        (lm.Label("a", (1, 2), anchor="SE"), 10, None),
        (lm.Label("a", (1, 2)), 0, None),
        (lm.Label("abc", (1, 2), anchor="N", rotation=90), 1, (0, None, 90)),
        (lm.Label("a", (1, 2), anchor="O", scaling=2, x_reflection=True), 5, (0x8000, 2, None)),
    ],
)
def test_labels(tmp_path, label, presentation, strans):
    c = lm.Component("C")
    c.add((3, 4), label)
    records = written(tmp_path, c)
    (text,) = of_type(records, TEXT)
    assert of_type(records, PRESENTATION)[0].uint16() == presentation
    assert of_type(records, PRESENTATION)[0].data_type == 1
    assert of_type(records, STRING)[0].payload.rstrip(b"\0") == label.text.encode()
    assert of_type(records, XY)[0].points() == [(1000, 2000)]
    if strans is None:
        assert not of_type(records, STRANS) and not of_type(records, MAG) and not of_type(records, ANGLE)
    else:
        bits, magnification, rotation = strans
        assert of_type(records, STRANS)[0].uint16() == bits
        assert [r.payload for r in of_type(records, MAG)] == ([real8(magnification)] if magnification else [])
        assert [r.payload for r in of_type(records, ANGLE)] == ([real8(rotation)] if rotation else [])


@pytest.mark.parametrize(
    "value, payload",
    [("ab", b"ab"), ("abc", b"abc\0"), ("abc\0", b"abc\0"), ("ab\0", b"ab"), ("", b"")],
)
def test_property_values(tmp_path, value, payload):
    c = lm.Component("C")
    s = square()
    s.properties.S_GDS_PROPERTY = [[1, value], [2, 5], "skipped", [3]]
    c.add((1, 0), s)
    records = written(tmp_path, c)
    assert [r.uint16() for r in of_type(records, PROPATTR)] == [1]
    assert [r.payload for r in of_type(records, PROPVALUE)] == [payload]


def test_arrays(tmp_path):
    child = lm.Component("child")
    child.add((1, 0), square())
    top = lm.Component("top")
    top.add(lm.Reference(child, (1, 0), 90, columns=2, rows=3, spacing=(5, 6)))
    top.add(lm.Reference(child, (0, 0), 45, columns=2, rows=3, spacing=(5, 6)))
    top.add(lm.Reference(child, (0, 0), 180, columns=2, rows=3, spacing=(5, 6)))
    top.add(lm.Reference(child, (0, 0), columns=0, rows=3))
    records = written(tmp_path, top)
    colrows = [(r.uint16(0), r.uint16(1)) for r in of_type(records, COLROW)]
    assert colrows == [(3, 2), (2, 3)]
    arefs = [r.points() for r in of_type(records, XY) if len(r.points()) == 3]
    # At a quarter turn the GDSII columns run along y: (0, rows * spacing) first.
    assert arefs == [[(1000, 0), (1000, 18000), (11000, 0)], [(0, 0), (10000, 0), (0, 18000)]]
    srefs = [r.points()[0] for r in of_type(records, XY) if len(r.points()) == 1]
    # Six single references for the 45-degree array, rows outer.
    assert srefs == [(0, 0), (5000, 0), (0, 6000), (5000, 6000), (0, 12000), (5000, 12000)]
    assert len(of_type(records, SREF)) == 6 and len(of_type(records, AREF)) == 2


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda c: c.add((1, 0), square(3e6)), "GDSII coordinate exceeds the 32-bit coordinate range"),
        (lambda c: c.add(lm.Reference(lm.Component("child"), (0, 0), columns=70000, spacing=(1, 0))),
         "GDSII array reference exceeds 65535 columns or rows"),
        (lambda c: c.add(lm.Reference(lm.Component("child"), (0, 0), scaling=1e300)), "GDSII real at byte 0: overflow"),
        (lambda c: setattr(c, "name", "n" * 65532), "GDSII record payload exceeds the 16-bit record length"),
        (lambda c: c.add((1, 0), lm.Label("t" * 65533)), "GDSII record payload exceeds the 16-bit record length"),
        (lambda c: c.add((1, 0), lm.Path((0, 0), 2e6, caps=(1.5, 0)).segment((10, 0))),
         "GDSII path beginning extension exceeds the 32-bit coordinate range"),
    ],
)
def test_failures_leave_no_file(tmp_path, make, message):
    c = lm.Component("C")
    make(c)
    path = tmp_path / "failed.gds"
    path.write_bytes(b"previous")
    with raises_exactly(RuntimeError, message):
        lm.write_layout(path, c, paths_to_polygons=False)
    assert path.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["failed.gds"]


def test_property_attribute_range(tmp_path):
    c = lm.Component("C")
    s = square()
    s.properties.S_GDS_PROPERTY = [[70000, "x"]]
    c.add((1, 0), s)
    with raises_exactly(RuntimeError, "GDSII property attribute exceeds the 16-bit unsigned range"):
        c.write_gds(tmp_path / "p.gds")
    assert not (tmp_path / "p.gds").exists()


def test_unwritable_file(tmp_path):
    path = tmp_path / "missing" / "x.gds"
    with raises_exactly(RuntimeError, f"layout file {path} at byte 0: No such file or directory"):
        lm.write_layout(path, lm.Component("C"))


def test_renaming(tmp_path):
    a, b, c = lm.Component("x"), lm.Component("x"), lm.Component("x_1")
    a.add(b)
    b.add(c)
    with pytest.warns(RuntimeWarning) as warned:
        lm.write_layout(tmp_path / "r.gds", a)
    assert [str(w.message) for w in warned] == [
        "The following components have been renamed in the layout because all names must be non-empty and "
        "unique: 'x_1', 'x_1_1'."]
    names = [r.payload.rstrip(b"\0").decode() for r in parse((tmp_path / "r.gds").read_bytes()) if r.type == 6]
    assert names == ["x", "x_1", "x_1_1"]
    assert (a.name, b.name, c.name) == ("x", "x", "x_1")


def test_pre_export_function_sees_copies(tmp_path):
    extra = lm.Component("extra")
    extra.add((1, 0), square())
    top = lm.Component("top")
    seen = []

    def callback(component):
        seen.append(component.name)
        if component.name == "top":
            component.add(extra)

    top.write_gds(tmp_path / "t.gds", pre_export_function=callback)
    assert seen == ["top", "extra"]
    assert top.references == []
    names = [r.payload.rstrip(b"\0") for r in parse((tmp_path / "t.gds").read_bytes()) if r.type == 6]
    assert names == [b"top", b"extra"]

    def failing(component):
        raise ValueError("stop")

    with raises_exactly(ValueError, "stop"):
        lm.write_layout(tmp_path / "f.gds", top, pre_export_function=failing)
    assert not (tmp_path / "f.gds").exists()
    with raises_exactly(TypeError, "'pre_export_function' must be callable."):
        top.write_gds(tmp_path / "g.gds", pre_export_function=5)
    assert not (tmp_path / "g.gds").exists()


@pytest.mark.parametrize("name, file", [("a/b:c", "abc.gds"), ("é", "component.gds"), ("", "component.gds"),
                                        ("a b\\c~", "a bc~.gds")])
def test_default_file_name(tmp_path, monkeypatch, name, file):
    monkeypatch.chdir(tmp_path)
    if name:
        lm.Component(name).write_gds()
    else:
        with pytest.warns(RuntimeWarning, match="renamed in the layout .* 'C_0'"):
            lm.Component(name).write_gds()
    assert os.listdir(tmp_path) == [file]


def test_write_layout_arguments(tmp_path):
    c = lm.Component("C")
    with raises_exactly(TypeError, "write_layout() missing required argument 'filename' (pos 1)"):
        lm.write_layout()
    with raises_exactly(TypeError, "Argument in positin 2 is not an instance of 'Component'."):
        lm.write_layout(tmp_path / "a.gds", 5)
    with raises_exactly(TypeError, "Argument in positin 3 is not an instance of 'Component'."):
        lm.write_layout(tmp_path / "a.gds", c, 5)
    with raises_exactly(TypeError, "'library_properties' must be a Properties instance."):
        lm.write_layout(tmp_path / "a.gds", c, library_properties=5)
    with pytest.raises(OverflowError):
        lm.write_layout(tmp_path / "a.gds", c, compression_level=300)
    # Any ending other than the OASIS ones writes GDSII.
    for name in ("a.Oas", "a.txt"):
        lm.write_layout(tmp_path / name, c)
        assert (tmp_path / name).read_bytes()[:4] == bytes.fromhex("00060002")
    lm.write_layout(tmp_path / "lib.gds", c, c, library_name="MY")
    records = parse((tmp_path / "lib.gds").read_bytes())
    assert records[2].payload == b"MY" and [r.type for r in records].count(6) == 1


def test_find_top_level_and_set_unique_names():
    a, b = lm.Component("a"), lm.Component("a")
    a.add(b)
    assert lm.find_top_level(a, b) == [a]
    assert lm.find_top_level(iter([a, b])) == [a]
    with raises_exactly(TypeError, "Argument 0 is not a 'Component' instance."):
        lm.find_top_level([a, b])
    with raises_exactly(TypeError, "Item in iterable is not a 'Component' instance."):
        lm.find_top_level(iter([a, 1]))
    assert lm.set_unique_names() == []
    renamed = lm.set_unique_names(a)
    assert renamed == [b] and b.name == "a_1"
    assert lm.set_unique_names(a) == []
    unnamed = [lm.Component(), lm.Component()]
    assert lm.set_unique_names(iter(unnamed)) == unnamed
    assert [c.name for c in unnamed] == ["C_0", "C_1"]


def hierarchy():
    child = lm.Component("child")
    child.add((1, 0), square(0, 0, 2), lm.Polygon([(0, 0), (3, 0), (0, 4)]))
    child.add((2, 3), lm.Circle(1, (5, 5)), lm.Label("pin", (1, 1)))
    child.add((4, 0), lm.Path((0, 0), 0.5).segment([(3, 0), (3, 3)]))
    top = lm.Component("top")
    top.add((1, 0), square(-10, -10, 1))
    top.add(lm.Reference(child, (20, 0), 90, x_reflection=True))
    top.add(lm.Reference(child, (0, 30), 0, 2.0))
    top.add(lm.Reference(child, (0, -30), 180, columns=3, rows=2, spacing=(10, 20)))
    return top, child


@pytest.mark.parametrize("grid", [0.001, 0.005])
def test_peers_read_our_files(tmp_path, grid):
    lm.config.grid = grid
    top, child = hierarchy()
    path = str(tmp_path / "h.gds")
    lm.write_layout(path, top, paths_to_polygons=False)
    assert gdstk.gds_units(path) == pytest.approx((1e-6, grid * 1e-6))
    library = gdstk.read_gds(path)
    cells = {cell.name: cell for cell in library.cells}
    assert set(cells) == {"top", "child"}
    for component in (top, child):
        cell = cells[component.name]
        for layer, structures in component.structures.items():
            polygons = [p for p in cell.polygons if (p.layer, p.datatype) == tuple(layer)]
            paths = [p for p in cell.paths if (p.layers[0], p.datatypes[0]) == tuple(layer)]
            assert len(polygons) + len(paths) == len(structures)
            area = sum(p.area() for p in polygons) + sum(q.area() for p in paths for q in p.to_polygons())
            assert area == pytest.approx(sum(s.to_polygon().area() for s in structures), rel=1e-3)
    assert [(label.text, tuple(label.origin)) for label in cells["child"].labels] == [("pin", (1, 1))]
    placements = sorted((*r.origin, r.rotation, r.magnification, r.x_reflection,
                         (r.repetition.columns or 1) * (r.repetition.rows or 1)) for r in cells["top"].references)
    expected = sorted([(20, 0, numpy.pi / 2, 1, True, 1), (0, 30, 0, 2, False, 1), (0, -30, numpy.pi, 1, False, 6)])
    # Flat, as pytest.approx compares flat sequences only.
    assert [v for p in placements for v in p] == pytest.approx([v for p in expected for v in p])
    layout = kdb.Layout()
    layout.read(path)
    assert layout.dbu == pytest.approx(grid)
    assert sorted(c.name for c in layout.each_cell()) == ["child", "top"]
    instances = sorted((i.dcplx_trans.disp.x, i.dcplx_trans.disp.y, i.dcplx_trans.angle, i.dcplx_trans.mag,
                        i.dcplx_trans.is_mirror(), max(i.na, 1) * max(i.nb, 1))
                       for i in layout.cell("top").each_inst())
    expected = sorted([(20, 0, 90, 1, True, 1), (0, 30, 0, 2, False, 1), (0, -30, 180, 1, False, 6)])
    assert [v for i in instances for v in i] == pytest.approx([v for i in expected for v in i])
