"""GDSII files loaded by load_layout: strict errors and tolerated defects on hand-built bytes, what the
builder makes, round trips, and files written by gdstk and KLayout."""

import math
import subprocess
import sys
import textwrap
import warnings
from fractions import Fraction

import numpy
import pytest

import lumora as lm
from _assertions import raises_exactly
from _gds import (ANGLE, AREF, BGNEXTN, BGNLIB, BGNSTR, BOUNDARY, BOX, BOXTYPE, COLROW, DATATYPE, ENDEL, ENDEXTN,
                  ENDLIB, ENDSTR, FONTS, HEADER, LAYER, LIBNAME, MAG, NODE, NODETYPE, PATH, PATHTYPE, PRESENTATION,
                  PROPATTR, PROPVALUE, REFLIBS, SNAME, SREF, STRANS, STRNAME, TEXT, TEXTTYPE, UNITS, WIDTH, XY,
                  aref, boundary, int2, int4, library, mask_timestamps, parse, real8, record, sref, structure, text,
                  text_element, uint2, xy)

gdstk = pytest.importorskip("gdstk")
kdb = pytest.importorskip("klayout.db")

SQUARE = [(0, 0), (1000, 0), (1000, 1000), (0, 1000)]
LAYER_1 = record(LAYER, 2, int2(1))
TYPE_0 = record(DATATYPE, 2, int2(0))


def load(tmp_path, data, **options):
    path = tmp_path / "in.gds"
    path.write_bytes(data)
    return lm.load_layout(path, **options)


def offset_of(data, record_type, occurrence=0):
    return [r.offset for r in parse(data) if r.type == record_type][occurrence]


def element(start, *records):
    return record(start) + b"".join(records) + record(ENDEL)


# (library bytes, record named in the message, occurrence of that record, context, message)
HEAD = record(HEADER, 2, int2(600))
BEGIN = record(BGNLIB, 2, bytes(24))
NAME = record(LIBNAME, 6, text("L"))
STRICT = [
    (HEAD + NAME, LIBNAME, 0, "library", "expected BGNLIB"),
    (HEAD + BEGIN + record(UNITS, 5, real8(1) + real8(1)), UNITS, 0, "library", "expected LIBNAME"),
    (HEAD + BEGIN + NAME + record(BGNSTR, 2, bytes(24)), BGNSTR, 0, "library", "expected UNITS"),
    (HEAD + BEGIN + NAME + record(UNITS, 5, real8(0) + real8(Fraction(1, 10**9))), UNITS, 0, "library UNITS",
     "units must be positive"),
    (HEAD + BEGIN + NAME + record(UNITS, 5, bytes([0x41, 1]) + bytes(6) + real8(1)), UNITS, 0, "library UNITS",
     "GDSII real at byte 0: unnormalized mantissa"),
    (library(record(BGNSTR, 2, bytes(12))), BGNSTR, 0, "library", "invalid BGNSTR"),
    (library()[:-4] + record(ENDLIB, 2, int2(0)), ENDLIB, 0, "library", "invalid ENDLIB"),
    (library(boundary(SQUARE)), BOUNDARY, 0, "library/cell", "unexpected library record"),
    (library(record(BGNSTR, 2, bytes(24)) + record(BOUNDARY)), BOUNDARY, 0, "structure", "expected STRNAME"),
    (library(structure("A")[:-4] + record(ENDSTR, 2, int2(1))), ENDSTR, 0, "structure", "invalid ENDSTR"),
    (library(structure("A", record(BOUNDARY, 2, int2(1)))), BOUNDARY, 0, "structure",
     "element-start record must have no payload"),
    (library(structure("A", xy((0, 0)))), XY, 0, "library/cell", "unexpected or geometry-bearing record"),
    (library(structure("A", element(BOUNDARY, LAYER_1, xy((0, 0)), TYPE_0, xy((0, 0))))), XY, 1, "current element",
     "late XY record is not adjacent to the coordinate sequence"),
    (library(structure("A", element(BOUNDARY, record(XY, 3, int4(1))))), XY, 0, "current element",
     "XY must contain 1 to 8191 complete coordinate pairs"),
    (library(structure("A", element(BOUNDARY, record(LAYER, 2, int2(1, 2))))), LAYER, 0, "current element",
     "tag record must use a 2-byte or 4-byte integer"),
    (library(structure("A", element(BOUNDARY, LAYER_1, LAYER_1))), LAYER, 1, "current element", "duplicate LAYER"),
    (library(structure("A", element(BOUNDARY, record(TEXTTYPE, 2, int2(0))))), TEXTTYPE, 0, "current element",
     "unexpected or duplicate element type record"),
    (library(structure("A", element(PATH, record(WIDTH, 2, int2(1, 0))))), WIDTH, 0, "PATH", "invalid WIDTH"),
    (library(structure("A", element(PATH, record(PATHTYPE, 2, int2(3))))), PATHTYPE, 0, "PATH",
     "unsupported PATHTYPE"),
    (library(structure("A", element(PATH, record(PATHTYPE, 3, int4(0))))), PATHTYPE, 0, "PATH", "invalid PATHTYPE"),
    (library(structure("A", element(BOUNDARY, record(BGNEXTN, 3, int4(0))))), BGNEXTN, 0, "PATH",
     "invalid path extension"),
    (library(structure("A", element(BOUNDARY, record(SNAME, 6, text("B"))))), SNAME, 0, "reference",
     "invalid SNAME"),
    (library(structure("A", element(AREF, record(COLROW, 2, int2(1, 2, 3))))), COLROW, 0, "AREF", "invalid COLROW"),
    (library(structure("A", element(AREF, record(COLROW, 2, int2(0, 2))))), COLROW, 0, "AREF",
     "columns and rows must be positive"),
    (library(structure("A", element(SREF, record(STRANS, 2, int2(0))))), STRANS, 0, "transform", "invalid STRANS"),
    (library(structure("A", element(SREF, record(MAG, 3, int4(1, 1))))), MAG, 0, "transform",
     "invalid real transform"),
    (library(structure("A", element(SREF, record(MAG, 5, real8(-2))))), MAG, 0, "transform",
     "magnification must be positive"),
    (library(structure("A", element(AREF, record(ANGLE, 5, bytes([0x80]) + bytes(7))))), ANGLE, 0, "transform",
     "GDSII real at byte 0: noncanonical zero"),
    (library(structure("A", record(BOUNDARY) + record(ENDEL, 2, int2(0)))), ENDEL, 0, "current element",
     "invalid ENDEL"),
    (library(structure("A", element(BOUNDARY, record(HEADER, 2, int2(600))))), HEADER, 1, "current element",
     "unknown or invalid geometry-bearing record"),
    (library(structure("A", element(BOUNDARY, TYPE_0, xy((0, 0))))), BOUNDARY, 0, "element",
     "missing required element field"),
    (library(structure("A", element(SREF, xy((0, 0))))), SREF, 0, "element", "missing required element field"),
    (library(structure("A", element(BOUNDARY, LAYER_1, TYPE_0, xy((0, 0), (1, 0), (1, 1))))), BOUNDARY, 0,
     "area element", "polygon is not closed"),
    (library(structure("A", element(BOX, LAYER_1, record(BOXTYPE, 2, int2(0)), xy((0, 0), (1, 0), (1, 1), (0, 0))))),
     BOX, 0, "BOX", "BOX must contain 5 points"),
    (library(structure("A", sref("A", (0, 0))[:-4] + xy((1, 1)) + record(ENDEL))), SREF, 0, "element",
     "element must contain exactly 1 point"),
    (library(structure("A", element(AREF, record(SNAME, 6, text("A")), record(COLROW, 2, int2(1, 1)),
                                    xy((0, 0), (1, 0))))), AREF, 0, "AREF", "AREF must contain exactly 3 control points"),
    (library(structure("A", element(PATH, LAYER_1, TYPE_0, record(PATHTYPE, 2, int2(4)), record(BGNEXTN, 3, int4(5)),
                                    xy((0, 0), (10, 0))))), PATH, 0, "PATH", "PATHTYPE 4 requires BGNEXTN and ENDEXTN"),
    (library(structure("A", element(PATH, LAYER_1, TYPE_0, record(ENDEXTN, 3, int4(5)), xy((0, 0), (10, 0))))), PATH,
     0, "PATH", "path extensions require PATHTYPE 4"),
]


@pytest.mark.parametrize("data, named, occurrence, context, message", STRICT)
def test_strict_errors(tmp_path, data, named, occurrence, context, message):
    path = tmp_path / "in.gds"
    offset = offset_of(data, named, occurrence)
    name = {LIBNAME: "LIBNAME", UNITS: "UNITS", BGNSTR: "BGNSTR", ENDLIB: "ENDLIB", BOUNDARY: "BOUNDARY",
            ENDSTR: "ENDSTR", XY: "XY", LAYER: "LAYER", TEXTTYPE: "TEXTTYPE", WIDTH: "WIDTH", PATHTYPE: "PATHTYPE",
            BGNEXTN: "BGNEXTN", SNAME: "SNAME", COLROW: "COLROW", STRANS: "STRANS", MAG: "MAG", ANGLE: "ANGLE",
            ENDEL: "ENDEL", HEADER: "HEADER", SREF: "SREF", BOX: "BOX", AREF: "AREF", PATH: "PATH"}[named]
    path.write_bytes(data)
    with raises_exactly(RuntimeError, f"{path}: {name} record at byte {offset} in {context}: {message}"):
        lm.load_layout(path)


@pytest.mark.parametrize(
    "metres, elements, message",
    [
        (Fraction(1, 10**10), [element(PATH, LAYER_1, TYPE_0, record(WIDTH, 3, int4(15)), xy((0, 0), (10, 0)))],
         "GDSII path width or extension is not representable on the configured Path grid"),
        (Fraction(1, 10**10), [element(PATH, LAYER_1, TYPE_0, record(WIDTH, 3, int4(20)), xy((0, 0), (3, 0)))],
         "GDSII path coordinate is not representable on the configured Path grid"),
        (Fraction(1), [boundary([(0, 0), (2**31 - 1, 0), (0, 5)])],
         "GDSII area coordinate: scaled value is outside the coordinate range"),
    ],
)
def test_element_conversion_errors(tmp_path, metres, elements, message):
    data = library(structure("A", *elements), metres=metres)
    named = parse(data)[[r.type for r in parse(data)].index(STRNAME) + 1]
    path = tmp_path / "in.gds"
    path.write_bytes(data)
    kind = {PATH: "PATH", BOUNDARY: "BOUNDARY"}[named.type]
    with raises_exactly(RuntimeError, f"{path}: {kind} record at byte {named.offset} in element conversion: {message}"):
        lm.load_layout(path)


def test_tolerated_defects_in_one_warning(tmp_path):
    width = record(WIDTH, 3, int4(5))
    elements = [boundary(SQUARE, extra=width) for _ in range(3)]
    elements.append(text_element("t", (0, 0), extra=record(PRESENTATION, 1, uint2(0x000F))))
    elements.append(element(BOUNDARY, LAYER_1, TYPE_0, record(PROPATTR, 2, int2(1)), xy(*SQUARE, SQUARE[0])))
    elements.append(element(TEXT, record(TEXTTYPE, 2, int2(0)), xy((0, 0))))
    data = library(structure("A", *elements), trailer=bytes(3) + b"\x07")
    path = tmp_path / "in.gds"
    path.write_bytes(data)
    with pytest.warns(RuntimeWarning) as warned:
        components = lm.load_layout(path)
    assert len(warned) == 1
    first_width = offset_of(data, WIDTH)
    assert str(warned[0].message) == "; ".join([
        f"{path}: nonzero trailing tape data at byte {len(data) - 1} was ignored; only the first library was read",
        f"{path}: XY record at byte {offset_of(data, XY, 4)} in current element: "
        "PROPATTR not followed by PROPVALUE was dropped",
        f"{path}: WIDTH record at byte {first_width} in element: WIDTH record outside PATH was ignored (3 occurrences)",
        f"{path}: TEXT record at byte {offset_of(data, TEXT, 1)} in element: "
        "label without a layer, type, or position was skipped",
        f"{path}: PRESENTATION record at byte {offset_of(data, PRESENTATION)} in TEXT: "
        "out-of-range presentation anchor subfield was clamped",
    ])
    assert len(components["A"].structures[(1, 0)]) == 4
    (label,) = components["A"].labels[(1, 0)]
    assert label.anchor == "NW"


def test_neutral_records_grid_and_trailing_zeros(tmp_path):
    units_phase = record(REFLIBS, 6, text("r")) + record(FONTS, 6, text("f")) + record(FONTS, 6, text("g"))
    data = library(structure("A", boundary(SQUARE)), metres=Fraction(1, 4 * 10**9))
    data = data.replace(record(UNITS, 5, real8(Fraction(1, 1000)) + real8(Fraction(1, 4 * 10**9))),
                        units_phase + record(UNITS, 5, real8(Fraction(1, 1000)) + real8(Fraction(1, 4 * 10**9))))
    with pytest.warns(RuntimeWarning) as warned:
        load(tmp_path, data + bytes(100))
    assert [str(w.message) for w in warned] == [
        "current config.grid does not exactly support the GDSII database unit; polygon vertices are snapped to "
        "config.grid; ignored geometry-neutral GDSII records: REFLIBS=1 FONTS=2"]
    # The nearest real to 1 nm fits the default grid: no warning at all.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        load(tmp_path, library(structure("A", boundary(SQUARE)), metres=real8(Fraction(1, 1000)) + real8(1e-9)))


def test_truncated_files(tmp_path):
    data = library(structure("B", boundary(SQUARE)),
                   structure("A", sref("B", (5, 5)), text_element("t", (1, 1)), boundary(SQUARE, extra=b"")))
    path = tmp_path / "whole.gds"
    path.write_bytes(data)
    script = textwrap.dedent(f"""
        import lumora as lm
        data = open({str(path)!r}, "rb").read()
        target = {str(tmp_path / "cut.gds")!r}
        for cut in range(len(data)):
            open(target, "wb").write(data[:cut])
            try:
                lm.load_layout(target)
            except RuntimeError as error:
                print(cut, error)
            else:
                print(cut, "loaded")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(data)
    records = parse(data)
    for line in lines:
        cut, message = line.split(" ", 1)
        cut = int(cut)
        if cut < 4:
            assert message == "layout format at byte 0: unrecognized content signature"
            continue
        start = max(r.offset for r in records if r.offset <= cut)
        owner = next(r for r in records if r.offset == start)
        if cut - start < 4:
            assert message == f"{tmp_path / 'cut.gds'}: GDSII record header at byte {start}: truncated input"
        else:
            assert message == (f"{tmp_path / 'cut.gds'}: GDSII record 0x{owner.type:x} payload at byte {start + 4}: "
                               "truncated input")


def test_names_snapping_and_kinds(tmp_path):
    # File unit 0.01 nm: coordinates are database units.
    metres = Fraction(1, 10**11)
    data = library(
        structure("A", boundary([(0, 0), (100000, 0), (100000, 100000), (0, 100000)])),
        structure("A", boundary([(150, -150), (149, -151), (1000, 1000)])),
        structure("A_DUPLICATE_1", boundary([(0, 0), (0, 0), (500, 500)])),
        structure("A", element(BOX, LAYER_1, record(BOXTYPE, 2, int2(7)),
                               xy((0, 0), (400, 0), (400, 200), (0, 200), (0, 0)))),
        metres=metres)
    with pytest.warns(RuntimeWarning) as warned:
        components = load(tmp_path, data)
    assert "layout polygon with fewer than three vertices was skipped" in str(warned[0].message)
    # A cell read as A_DUPLICATE_1 whose name is taken gets a suffix of its own.
    assert list(components) == ["A", "A_DUPLICATE_1", "A_DUPLICATE_1_DUPLICATE_1", "A_DUPLICATE_2"]
    assert [c.name for c in components.values()] == list(components)
    (rectangle,) = components["A"].structures[(1, 0)]
    assert isinstance(rectangle, lm.Rectangle) and tuple(rectangle.center) == (0.5, 0.5)
    (triangle,) = components["A_DUPLICATE_1"].structures[(1, 0)]
    assert sorted(map(tuple, numpy.round(triangle.vertices * 1e5))) == [(100, -200), (200, -100), (1000, 1000)]
    assert components["A_DUPLICATE_1_DUPLICATE_1"].structures == {}
    (box,) = components["A_DUPLICATE_2"].structures[(1, 7)]
    assert isinstance(box, lm.Rectangle)
    lm.config.grid = 0.00005
    with pytest.warns(RuntimeWarning, match="does not exactly support the GDSII database unit"):
        odd = load(tmp_path, library(structure("O", boundary([(0, 0), (10, 0), (10, 5), (0, 5)])), metres=metres))
    assert isinstance(odd["O"].structures[(1, 0)][0], lm.Polygon)


def test_paths_labels_and_properties(tmp_path):
    path_elements = [
        element(PATH, record(LAYER, 2, int2(2)), TYPE_0, record(PATHTYPE, 2, int2(kind)),
                record(WIDTH, 3, int4(width)), *extensions, xy((0, 0), (1000, 0), (1000, 2000)))
        for kind, width, extensions in [
            (0, 200, []), (1, 200, []), (2, -200, []),
            (4, 200, [record(BGNEXTN, 3, int4(50)), record(ENDEXTN, 3, int4(100))])]]
    properties = b"".join(record(PROPATTR, 2, int2(a)) + record(PROPVALUE, 6, text(v))
                          for a, v in [(1, "red"), (2, "green"), (1, "blue")])
    label = text_element("hello", (10, 20), layer=5, texttype=2, extra=(
        record(PRESENTATION, 1, uint2(0x000A)) + record(STRANS, 1, uint2(0x8000)) + record(MAG, 5, real8(2)) +
        record(ANGLE, 5, real8(90))))
    node = element(NODE, record(LAYER, 2, int2(6)), record(NODETYPE, 2, int2(1)), xy((3, 4)))
    data = library(structure("P", *path_elements, boundary(SQUARE, extra=properties), label, node))
    components = load(tmp_path, data)
    paths = components["P"].structures[(2, 0)]
    assert len(paths) == 4
    assert [round(p.at(0, output="width"), 6) for p in paths] == [0.2] * 4
    assert [p.scale_profile for p in paths] == [True, True, False, True]
    assert paths[0].area() == pytest.approx(0.2 * 3)
    assert paths[2].area() == pytest.approx(0.2 * 3 + 0.2 * 0.2)
    assert paths[3].area() == pytest.approx(0.2 * 3 + 0.2 * 0.15)
    (square,) = components["P"].structures[(1, 0)]
    assert square.properties.S_GDS_PROPERTY == ((1, b"blue\0"), (2, b"green\0"))
    (made,) = components["P"].labels[(5, 2)]
    assert (made.text, tuple(made.origin), made.anchor, made.rotation, made.scaling, made.x_reflection) == (
        "hello", (0.01, 0.02), "SE", 90, 2, True)
    (made_node,) = components["P"].labels[(6, 1)]
    assert made_node.text == "" and tuple(made_node.origin) == (0.003, 0.004)


def test_placements(tmp_path):
    leaf = structure("L", boundary(SQUARE))
    data = library(leaf, structure(
        "T",
        aref("L", 4, 3, (0, 0), (40000, 0), (0, 30000)),
        aref("L", 2, 2, (0, 0), (20000, 0), (0, 20000), extra=record(ANGLE, 5, real8(30))),
        aref("L", 3, 1, (0, 0), (10, 0), (0, 1)),
        sref("L", (7, 8), extra=record(STRANS, 1, uint2(0x8000)) + record(MAG, 5, real8(3)) + record(ANGLE, 5, real8(45))),
        sref("missing", (0, 0))))
    with pytest.warns(RuntimeWarning, match="^cell 'missing' missing in layout$"):
        components = load(tmp_path, data)
    references = components["T"].references
    leaf_component = components["L"]
    assert all(r.component is leaf_component for r in references)
    summary = [(tuple(numpy.round(r.origin * 1000)), r.columns, r.rows, tuple(numpy.round(r.spacing * 1000)), r.rotation)
               for r in references]
    assert summary[0] == ((0, 0), 4, 3, (10000, 10000), 0)
    # Rotated: expanded column by column.
    assert [s[0] for s in summary[1:5]] == [(0, 0), (0, 10000), (10000, 0), (10000, 10000)]
    assert all(s[1:3] == (1, 1) and s[4] == 30 for s in summary[1:5])
    # Off the grid: 0, 3.33 and 6.67 nm round to 0, 3 and 7 nm.
    assert [s[0] for s in summary[5:8]] == [(0, 0), (3, 0), (7, 0)]
    last = references[8]
    assert (tuple(last.origin), last.scaling, last.rotation, last.x_reflection) == ((0.007, 0.008), 3, 45, True)
    assert len(references) == 9


def test_selection_and_callbacks(tmp_path):
    data = library(structure("leaf", boundary(SQUARE), boundary(SQUARE, layer=2), text_element("a", (0, 0), layer=3)),
                   structure("mid", sref("leaf", (0, 0))),
                   structure("TOP", sref("mid", (0, 0))),
                   structure("other", boundary(SQUARE)))
    assert list(load(tmp_path, data, cell_names=["TOP", "nothing"])) == ["leaf", "mid", "TOP"]
    assert load(tmp_path, data, cell_names=["nothing"]) == {}
    selected = load(tmp_path, data, layers=[(2, 0), (3, 0)])
    assert list(selected["leaf"].structures) == [(2, 0)] and list(selected["leaf"].labels) == [(3, 0)]
    seen = []
    components = load(tmp_path, data, post_load_function=lambda c: seen.append(c.name))
    assert seen == list(components)

    def failing(component):
        seen.append(component.name)
        if len(seen) == 2:
            raise ValueError("second")

    seen.clear()
    with raises_exactly(ValueError, "second"):
        load(tmp_path, data, post_load_function=failing)
    assert seen == ["leaf", "mid"]
    result, properties = load(tmp_path, data, library_properties=True)
    assert isinstance(properties, lm.Properties) and list(result) == ["leaf", "mid", "TOP", "other"]


def test_reference_cycles_are_refused(tmp_path):
    data = library(structure("A", sref("B", (0, 0))), structure("B", sref("A", (0, 0))))
    with raises_exactly(RuntimeError, f"{tmp_path / 'in.gds'}: reference cycle detected"):
        load(tmp_path, data)


def test_arguments(tmp_path):
    path = tmp_path / "in.gds"
    path.write_bytes(library())
    for compact in ("AUTO", 1, None):
        with raises_exactly(ValueError, "'compact' must be True, False, or 'auto'."):
            lm.load_layout(path, compact=compact)
    with raises_exactly(TypeError, "'post_load_function' must be callable."):
        lm.load_layout(path, post_load_function=3)
    with raises_exactly(TypeError, "Unable to get iterator from argument 'layers'."):
        lm.load_layout(path, layers=3)
    with raises_exactly(RuntimeError, "Unable to get layer from 'layers'."):
        lm.load_layout(path, layers=[(1, -1)])
    with raises_exactly(TypeError, "Unable to get iterator from argument 'cell_names'."):
        lm.load_layout(path, cell_names=3)
    with raises_exactly(TypeError, "Items in 'cell_names' must be strings."):
        lm.load_layout(path, cell_names=[b"a"])
    assert lm.load_layout(path, compact=True) == {}
    assert lm.load_layout(path, compact=False) == {}
    with raises_exactly(RuntimeError, f"layout file {tmp_path / 'none.gds'} at byte 0: No such file or directory"):
        lm.load_layout(tmp_path / "none.gds")
    (tmp_path / "z.gz").write_bytes(b"\x1f\x8b\x08\x00")
    with raises_exactly(RuntimeError, "layout format at byte 0: gzip input is not supported yet"):
        lm.load_layout(tmp_path / "z.gz")


def test_round_trip(tmp_path):
    child = lm.Component("child")
    child.add((1, 0), lm.Rectangle((0, 0), (2, 1)), lm.Polygon([(0, 0), (3, 0), (1, 2)]))
    child.add((2, 3), lm.Path((0, 0), 0.5, caps=(0.5, 0.5)).segment([(3, 0), (3, 3), (6, 1)]))
    child.add((5, 1), lm.Label("pin", (1, 1), anchor="S", rotation=90, scaling=2))
    top = lm.Component("top")
    top.add(lm.Reference(child, (20, 0), 90, x_reflection=True))
    top.add(lm.Reference(child, (0, 0), 0, columns=3, rows=2, spacing=(10, 20)))
    top.add(lm.Reference(child, (0, 5), 30, 1.5))
    top.write_gds(tmp_path / "rt.gds", paths_to_polygons=False)
    loaded = lm.load_layout(tmp_path / "rt.gds")
    assert list(loaded) == ["top", "child"]
    read_child = loaded["child"]
    assert read_child.structures == child.structures
    assert read_child.labels == child.labels
    for read, written in zip(loaded["top"].references, top.references):
        assert read.component is read_child
        assert (tuple(read.origin), read.rotation, read.scaling, read.x_reflection, read.columns, read.rows,
                tuple(read.spacing)) == (tuple(written.origin), written.rotation, written.scaling,
                                         written.x_reflection, written.columns, written.rows, tuple(written.spacing))


# Whatever uses a loaded cell's rectangles first, they are the file's rectangles in file order, and the
# same objects from then on (changes to them stay).
FIRST_USES = {
    "structures": lambda c, path: c.structures,
    "bounds": lambda c, path: c.bounds(),
    "write": lambda c, path: c.write_oas(path),
    "copy": lambda c, path: c.copy(),
    "get_structures": lambda c, path: c.get_structures((1, 0)),
    "remove": lambda c, path: c.remove(c.structures[(2, 0)][0]),
}


@pytest.mark.parametrize("first_use", FIRST_USES.values(), ids=FIRST_USES.keys())
def test_loaded_rectangles_on_first_use(tmp_path, first_use):
    # File unit 1 µm: `big` is 3e9 database units, beyond 32 bits.
    big = 3_000_000
    properties = record(PROPATTR, 2, int2(1)) + record(PROPVALUE, 6, text("red"))
    data = library(structure(
        "R",
        boundary([(0, 0), (2, 0), (2, 1), (0, 1)]),
        boundary([(0, 0), (3, 0), (1, 2)]),
        boundary([(big, -big), (big + 4, -big), (big + 4, 2 - big), (big, 2 - big)]),
        boundary([(-6, -6), (-2, -6), (-2, -4), (-6, -4)], extra=properties),
        boundary([(5, 5), (7, 5), (7, 9), (5, 9)]),
        boundary([(0, 0), (2, 0), (2, 2), (0, 2)], layer=2),
        boundary([(4, 0), (6, 0), (6, 2), (4, 2)], layer=2)), metres=Fraction(1, 10**6))
    expected = [lm.Rectangle((0, 0), (2, 1)), lm.Polygon([(0, 0), (3, 0), (1, 2)]),
                lm.Rectangle((big, -big), (big + 4, 2 - big)), lm.Rectangle((-6, -6), (-2, -4)),
                lm.Rectangle((5, 5), (7, 9))]
    cell = load(tmp_path, data)["R"]
    first_use(cell, tmp_path / "first.gds")
    layer = cell.structures[(1, 0)]
    assert [type(s) for s in layer] == [type(s) for s in expected]
    assert layer[:3] + layer[4:] == expected[:3] + expected[4:]
    assert layer[3].properties.S_GDS_PROPERTY == (1, b"red\0")
    assert [tuple(s.center) for s in cell.structures[(2, 0)]] == (
        [(5, 1)] if first_use is FIRST_USES["remove"] else [(1, 1), (5, 1)])
    again = cell.structures[(1, 0)]
    assert all(a is b for a, b in zip(layer, again))
    layer[0].center = (10, 10)
    assert tuple(cell.structures[(1, 0)][0].center) == (10, 10)
    assert cell.bounds()[0][0] == -6 and cell.bounds()[1][0] == big + 4

    # Written again (OASIS: beyond 32 bits), the cell gives the bytes of the same cell built from objects.
    built = lm.Component("R")
    built.add((1, 0), *[s.copy() for s in again])
    built.add((2, 0), *[s.copy() for s in cell.structures[(2, 0)]])
    cell.write_oas(tmp_path / "loaded.oas")
    built.write_oas(tmp_path / "built.oas")
    assert (tmp_path / "loaded.oas").read_bytes() == (tmp_path / "built.oas").read_bytes()


def packed_sources(tmp_path):
    """Loaded cells "R" of polygons and circles, by source: a raw GDSII file (unit 1 µm, a clockwise ring,
    coordinates beyond 32 bits, properties) and a cell written by lumora as GDSII and as OASIS (circles)."""
    big = 3_000_000
    properties = record(PROPATTR, 2, int2(1)) + record(PROPVALUE, 6, text("red"))
    raw = library(structure(
        "R",
        boundary([(0, 0), (-3, 2), (-3, 6), (0, 8), (4, 6), (4, 2)]),
        boundary([(big, 0), (big + 4, 0), (big + 6, 3), (big + 4, 6), (big, 6), (big - 2, 3)]),
        boundary([(9, 0), (13, 0), (15, 3), (13, 6), (9, 6), (7, 3)], extra=properties),
        boundary([(0, 0), (2, 0), (2, 1), (0, 1)]),
        boundary([(0, 0), (3, 0), (1, 2)]),
        boundary([(20, 0), (24, 0), (26, 3), (24, 6), (20, 6), (18, 3)], layer=2)), metres=Fraction(1, 10**6))
    (tmp_path / "raw.gds").write_bytes(raw)
    built = lm.Component("R")
    built.add((1, 0), lm.Circle(5, (3, 4)), lm.Polygon([(0, 0), (4, 0), (6, 3), (4, 6), (0, 6), (-2, 3)]),
              lm.Rectangle((0, 0), (2, 1)))
    built.add((2, 0), lm.Circle(2, (20, 0)), lm.Circle(0.5, (-8, 1)))
    built.write_gds(tmp_path / "built.gds")
    built.write_oas(tmp_path / "built.oas")
    return {"raw": tmp_path / "raw.gds", "gds": tmp_path / "built.gds", "oas": tmp_path / "built.oas"}


# Walks that read a loaded cell's shapes without making their objects, as results to compare.
PACKED_WALKS = {
    "write_gds": lambda c, path: (c.write_gds(path), mask_timestamps(path.read_bytes()))[1],
    "write_oas": lambda c, path: (c.write_oas(path), path.read_bytes())[1],
    "bounds": lambda c, path: [tuple(corner) for corner in c.bounds()],
}


@pytest.mark.parametrize("walk", PACKED_WALKS.values(), ids=PACKED_WALKS.keys())
@pytest.mark.parametrize("source", ["raw", "gds", "oas"])
def test_loaded_polygons_and_circles_walked_unmade(tmp_path, source, walk):
    path = packed_sources(tmp_path)[source]
    def result(cell, out):
        # A failure (GDSII beyond 32 bits) is a result too: the same message either way.
        try:
            return walk(cell, out)
        except RuntimeError as error:
            return str(error)

    unmade = lm.load_layout(path)["R"]
    made = lm.load_layout(path)["R"]
    made_structures = made.structures
    first = result(unmade, tmp_path / "unmade")
    assert first == result(made, tmp_path / "made")
    assert unmade.structures == made_structures
    assert result(unmade, tmp_path / "again") == first
    kinds = {tuple(layer): [type(s).__name__ for s in shapes] for layer, shapes in made_structures.items()}
    if source == "raw":
        assert kinds == {(1, 0): ["Polygon", "Polygon", "Polygon", "Rectangle", "Polygon"], (2, 0): ["Polygon"]}
        # The clockwise ring comes back counter-clockwise; the ring beyond 32 bits and the one with
        # properties as they were.
        shapes = made_structures[(1, 0)]
        assert [tuple(p) for p in shapes[0].vertices] == [(4, 2), (4, 6), (0, 8), (-3, 6), (-3, 2), (0, 0)]
        assert shapes[1].bounds()[1][0] == 3_000_006
        assert shapes[2].properties.S_GDS_PROPERTY == (1, b"red\0")
    else:
        assert kinds == {(1, 0): ["Circle", "Polygon", "Rectangle"], (2, 0): ["Circle", "Circle"]}
        circle = made_structures[(1, 0)][0]
        # Fitted to the written outline (GDSII): within the circle tolerance.
        assert [*circle.center, circle.radius] == pytest.approx([3, 4, 5], abs=1e-3)


def lumora_summary(components):
    result = {}
    for name, component in components.items():
        layers = {tuple(k): (len(v), sum(s.area() for s in v)) for k, v in component.structures.items()}
        labels = sorted((label.text, round(label.origin[0], 6), round(label.origin[1], 6))
                        for labels in component.labels.values() for label in labels)
        copies = sorted((round(r.origin[0] + j * r.spacing[0], 6), round(r.origin[1] + i * r.spacing[1], 6),
                         round(r.rotation % 360, 6), round(r.scaling, 6), r.x_reflection, r.component.name)
                        for r in component.references for i in range(r.rows) for j in range(r.columns))
        result[name] = (layers, labels, copies)
    return result


def gdstk_cells(path):
    result = {}
    # In micrometres, whatever the file's unit.
    for cell in gdstk.read_gds(str(path), unit=1e-6).cells:
        layers = {}
        for p in cell.polygons:
            count, area = layers.get((p.layer, p.datatype), (0, 0.0))
            layers[(p.layer, p.datatype)] = (count + 1, area + p.area())
        for p in cell.paths:
            key = (p.layers[0], p.datatypes[0])
            count, area = layers.get(key, (0, 0.0))
            layers[key] = (count + 1, area + sum(q.area() for q in p.to_polygons()))
        labels = sorted((label.text, round(label.origin[0], 6), round(label.origin[1], 6)) for label in cell.labels)
        copies = []
        for r in cell.references:
            repetition = r.repetition
            offsets = repetition.get_offsets() if repetition.size else [(0, 0)]
            for dx, dy in offsets:
                copies.append((round(r.origin[0] + dx, 6), round(r.origin[1] + dy, 6),
                               round(math.degrees(r.rotation) % 360, 6), round(r.magnification, 6), r.x_reflection,
                               r.cell.name if not isinstance(r.cell, str) else r.cell))
        result[cell.name] = (layers, labels, sorted(copies))
    return result


def assert_same(ours, theirs):
    assert ours.keys() == theirs.keys()
    for name in ours:
        layers, labels, copies = ours[name]
        peer_layers, peer_labels, peer_copies = theirs[name]
        assert layers.keys() == peer_layers.keys(), name
        for key in layers:
            assert layers[key][0] == peer_layers[key][0], (name, key)
            assert layers[key][1] == pytest.approx(peer_layers[key][1], rel=2e-3), (name, key)
        assert labels == peer_labels
        assert [c[2:] for c in copies] == [c[2:] for c in peer_copies]
        assert [v for c in copies for v in c[:2]] == pytest.approx([v for c in peer_copies for v in c[:2]])


@pytest.mark.parametrize("unit, precision", [(1e-6, 1e-9), (1e-6, 5e-9), (1e-3, 1e-8)])
def test_files_written_by_gdstk(tmp_path, unit, precision):
    library_ = gdstk.Library(unit=unit, precision=precision)
    leaf = library_.new_cell("leaf")
    scale = 1e-6 / unit
    leaf.add(gdstk.rectangle((0, 0), (2 * scale, 1 * scale), layer=1))
    leaf.add(gdstk.Polygon([(0, 0), (3 * scale, 0), (1 * scale, 2 * scale)], layer=2, datatype=4))
    for ends in ("flush", "extended", (0.2 * scale, 0.4 * scale), "round"):
        leaf.add(gdstk.FlexPath([(0, 0), (4 * scale, 0), (4 * scale, 3 * scale)], 0.4 * scale, ends=ends,
                                tolerance=1e-3 * scale, layer=3, simple_path=True))
    leaf.add(gdstk.Label("lbl", (1 * scale, 1 * scale), layer=5, texttype=1))
    # Near the 32-bit limit of the file's coordinates.
    far = 2_000_000_000 * precision / unit
    leaf.add(gdstk.rectangle((far, far), (far + 1 * scale, far + 1 * scale), layer=7))
    polygon = gdstk.rectangle((0, 0), (1 * scale, 1 * scale), layer=8)
    polygon.set_gds_property(3, "three")
    leaf.add(polygon)
    top = library_.new_cell("top")
    top.add(gdstk.Reference(leaf, (10 * scale, 0), math.pi / 2, 1, True))
    top.add(gdstk.Reference(leaf, (0, 10 * scale), math.pi / 6, 2.0))
    top.add(gdstk.Reference(leaf, (0, 0), 0, columns=3, rows=2, spacing=(20 * scale, 30 * scale)))
    top.add(gdstk.Reference(leaf, (0, 0), math.pi, columns=2, rows=2, spacing=(20 * scale, 30 * scale)))
    path = tmp_path / "gdstk.gds"
    library_.write_gds(str(path))
    loaded = lm.load_layout(path)
    ours = lumora_summary(loaded)
    assert_same(ours, gdstk_cells(path))
    (prop,) = loaded["leaf"].structures[(8, 0)]
    assert prop.properties.S_GDS_PROPERTY == (3, b"three\0")


def test_files_written_by_klayout(tmp_path):
    layout = kdb.Layout()
    layout.dbu = 0.005
    leaf = layout.create_cell("leaf")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.DBox(0, 0, 2, 1))
    leaf.shapes(layout.layer(2, 3)).insert(kdb.DPolygon([kdb.DPoint(0, 0), kdb.DPoint(3, 0), kdb.DPoint(1, 2)]))
    leaf.shapes(layout.layer(3, 0)).insert(kdb.DPath([kdb.DPoint(0, 0), kdb.DPoint(4, 0), kdb.DPoint(4, 3)], 0.4,
                                                     0.1, 0.2, False))
    leaf.shapes(layout.layer(5, 1)).insert(kdb.DText("lbl", kdb.DTrans(kdb.DVector(1, 1))))
    top = layout.create_cell("top")
    top.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DCplxTrans(1, 90, True, kdb.DVector(10, 0))))
    top.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DCplxTrans(2, 30, False, kdb.DVector(0, 10))))
    top.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DCplxTrans(1, 0, False, kdb.DVector(0, 0)),
                                  kdb.DVector(20, 0), kdb.DVector(0, 30), 3, 2))
    path = tmp_path / "klayout.gds"
    layout.write(str(path))
    ours = lumora_summary(lm.load_layout(path))
    assert_same(ours, gdstk_cells(path))
    read_back = kdb.Layout()
    read_back.read(str(path))
    counts = {read_back.cell(i).name: sum(1 for _ in read_back.cell(i).each_inst()) for i in range(read_back.cells())}
    assert counts["top"] == 3
