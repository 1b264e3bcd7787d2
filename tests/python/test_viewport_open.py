"""Viewport scenes opened from GDSII and OASIS files, checked against the scene of the same component and
against KLayout's reading of the files."""

import subprocess
import sys
import textwrap

import klayout.db as kdb
import pytest

from lumora import Component, Label, Path, Polygon, Rectangle, Reference, basic_technology
from lumora.extension import _ViewportScene

from _assertions import raises_exactly
from _gds import aref, boundary, library, sref, structure, text_element
from _oas import end, s, start, string, u
from _viewport import example_layout


@pytest.fixture
def top():
    return example_layout()


def rich_layout():
    """Rotated, mirrored and scaled placements, arrays, polygons, paths and texts over three levels."""
    leaf = Component("LEAF")
    leaf.add((1, 0), Rectangle((0, 0), (2, 1)))
    leaf.add((2, 0), Polygon([(0, 0), (3, 0), (1, 2)]))
    mid = Component("MID")
    mid.add_reference(Reference(leaf, (5, 0), rotation=90))
    mid.add_reference(Reference(leaf, (0, 5), x_reflection=True, columns=2, rows=3, spacing=(4, 3)))
    mid.add((3, 1), Path((0, 0), 0.4).segment((4, 4)))
    top = Component("TOP")
    top.add_reference(Reference(mid, (10, -3), rotation=180))
    top.add_reference(Reference(leaf, (-7, 2), scaling=2))
    top.add((4, 0), Label("far", (30, 40)))
    return top


def cells_by_name(scene):
    return {cell["name"]: cell for cell in scene.cells()}


@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_open_in_memory_equals_the_component_scene(tmp_path, top, suffix):
    path = tmp_path / f"t.{suffix}"
    getattr(top, f"write_{suffix}")(path)
    scene = _ViewportScene.open(path, cache_dir="")
    meta = scene.metadata()
    assert (meta["file_backed"], meta["cache_hit"], meta["sidecar_path"]) == (False, False, "")
    assert (meta["cell_count"], meta["instance_count"], meta["hierarchy_depth"]) == (2, 7, 1)
    expected = _ViewportScene.from_component(top)
    for key in ("name", "bounds", "geometry_count", "placement_count", "label_count", "effective_geometry_count",
                "triangle_count", "layer_count"):
        assert meta[key] == expected.metadata()[key], key
    assert [c["name"] for c in scene.cells()] == ["top", "B"]
    assert [(p["child_cell"], p["columns"], p["rows"]) for p in scene.placements()] == [(1, 1, 1), (1, 3, 2)]
    assert [(label["text"], label["cell"]) for label in scene.labels()] == [("b", 1)]
    assert scene.pick(2.5, 2.5)["repetition_path"] == [4]
    assert scene.query(-1, -1, 11, 5) == expected.query(-1, -1, 11, 5)
    assert scene.cell_bboxes(1) == expected.cell_bboxes(1)


def klayout_facts(path, leaf_name):
    layout = kdb.Layout()
    layout.read(str(path))
    top = layout.top_cell()
    instances = sum(inst.size() for cell in layout.each_cell() for inst in cell.each_inst())
    shapes = 0
    for layer in layout.layer_indexes():
        it = top.begin_shapes_rec(layer)
        while not it.at_end():
            shapes += not it.shape().is_text()
            it.next()
    leaf = layout.cell(leaf_name)
    boxes = []
    it = kdb.RecursiveInstanceIterator(layout, top)
    while not it.at_end():
        if it.inst_cell().cell_index() == leaf.cell_index():
            box = leaf.dbbox().transformed(it.dtrans() * it.inst_dtrans())
            boxes.append((box.left, box.bottom, box.right, box.top))
        it.next()
    b = top.dbbox()
    return top.name, layout.cells(), instances, shapes, (b.left, b.bottom, b.right, b.top), sorted(boxes)


@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_open_agrees_with_klayout(tmp_path, suffix):
    path = tmp_path / f"rich.{suffix}"
    getattr(rich_layout(), f"write_{suffix}")(path)
    name, count, instances, shapes, bounds, boxes = klayout_facts(path, "LEAF")
    scene = _ViewportScene.open(path, cache_dir="")
    meta = scene.metadata()
    assert (meta["name"], meta["cell_count"], meta["instance_count"]) == (name, count, instances)
    assert meta["effective_geometry_count"] == shapes
    assert meta["bounds"][0] + meta["bounds"][1] == pytest.approx(bounds, abs=1e-9)
    leaf = cells_by_name(scene)["LEAF"]["id"]
    found = sorted(scene.cell_bboxes(leaf))
    assert len(found) == len(boxes)
    for box, expected in zip(found, boxes):
        assert box == pytest.approx(expected, abs=1e-6)


def test_open_errors(tmp_path, top):
    gds = tmp_path / "t.gds"
    top.write_gds(gds)
    (tmp_path / "z.gds").write_bytes(b"\x1f\x8b" + bytes(20))
    (tmp_path / "x.gds").write_bytes(b"not a layout file")
    (tmp_path / "empty.gds").write_bytes(library())
    cases = [
        (lambda: _ViewportScene.open(gds, top_cell="NOPE", cache_dir=""), RuntimeError,
         "Viewport top cell 'NOPE' was not found in the layout."),
        (lambda: _ViewportScene.open(gds, top_cell=3, cache_dir=""), TypeError,
         "Argument 'top_cell' must be a string or None."),
        (lambda: _ViewportScene.open(gds, technology=5), TypeError,
         "Argument 'technology' must be a Technology instance or None."),
        (lambda: _ViewportScene.open(tmp_path / "empty.gds", cache_dir=""), RuntimeError,
         "Viewport layout contains no cells."),
    ]
    for call, error, message in cases:
        with raises_exactly(error, message):
            call()
    for name, text in [("z.gds", "gzip input is not supported yet"), ("x.gds", "unrecognized content signature"),
                       ("missing.gds", "missing.gds")]:
        with pytest.raises(RuntimeError, match=text):
            _ViewportScene.open(tmp_path / name, cache_dir="")
    with pytest.raises(TypeError):
        _ViewportScene.open(gds, cache_dir=5)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty.gds", "t.gds", "x.gds", "z.gds"]


def test_top_cell_request_and_technology(tmp_path, top):
    gds = tmp_path / "t.gds"
    top.write_gds(gds)
    scene = _ViewportScene.open(gds, top_cell="B", cache_dir="")
    assert [c["name"] for c in scene.cells()] == ["B"]
    technology = basic_technology()
    scene = _ViewportScene.open(gds, technology=technology, cache_dir=str(tmp_path / "cache"))
    assert scene.metadata()["file_backed"] is False
    assert not (tmp_path / "cache").exists()


def test_duplicate_names_unreachable_cells_and_missing_targets(tmp_path):
    data = library(
        structure("A", boundary([(0, 0), (1000, 0), (1000, 1000), (0, 1000)])),
        structure("A", boundary([(0, 0), (2000, 0), (2000, 2000), (0, 2000)])),
        structure("Z", sref("A", (0, 0)), sref("GONE", (0, 0)), sref("GONE", (5, 0))),
        structure("B", text_element("lone", (300, 400))),
    )
    path = tmp_path / "d.gds"
    path.write_bytes(data)
    # The second A, B and Z are unplaced (placements name the first A): the smallest name is the top cell.
    scene = _ViewportScene.open(path, cache_dir="")
    assert [c["name"] for c in scene.cells()] == ["A_DUPLICATE_1"]
    assert scene.metadata()["bounds"] == ((0, 0), (2, 2))
    # A cell holding only a label has the label's origin as bounds.
    scene = _ViewportScene.open(path, top_cell="B", cache_dir="")
    assert scene.metadata()["bounds"] == ((0.3, 0.4), (0.3, 0.4))
    with pytest.warns(RuntimeWarning, match="^cell 'GONE' missing in layout$"):
        scene = _ViewportScene.open(path, top_cell="Z", cache_dir="")
    assert [c["name"] for c in scene.cells()] == ["Z", "A"]
    assert scene.metadata()["instance_count"] == 1
    with raises_exactly(RuntimeError, "Viewport top cell 'GONE' was not found in the layout."):
        _ViewportScene.open(path, top_cell="GONE", cache_dir="")


def rectangle(x, y, w, h, layer, repetition=b""):
    info = 0x7B | (0x04 if repetition else 0)
    return u(20) + bytes([info]) + u(layer) + u(0) + u(w) + u(h) + s(x) + s(y) + repetition


def test_repetitions_never_merge_with_a_file_cell_of_a_synthetic_name(tmp_path):
    grid = u(1) + u(0) + u(1) + u(3000) + u(4000)  # 2 columns, 3 rows
    row = u(2) + u(0) + u(7000)  # 2 copies along x
    data = start()
    data += u(14) + string("TOP")
    data += u(17) + b"\xb0" + string("_LUMORA_VIEWPORT_0") + s(0) + s(0)
    data += rectangle(2000, 0, 1000, 1000, 2, grid)
    data += u(19) + b"\x5f" + string("T") + u(5) + u(0) + s(0) + s(11000) + row
    data += u(14) + string("_LUMORA_VIEWPORT_0")
    data += rectangle(0, -8000, 1000, 1000, 1)
    path = tmp_path / "r.oas"
    path.write_bytes(end(data))
    scene = _ViewportScene.open(path, cache_dir="")
    assert scene.metadata()["bounds"] == ((0, -8), (7, 11))
    names = [c["name"] for c in scene.cells()]
    assert len(set(names)) == len(names) == 4
    hits = [scene.pick(x + 0.5, y + 0.5) for x in (2, 5) for y in (0, 4, 8)] + [scene.pick(0.5, -7.5)]
    assert all(hit is not None for hit in hits)
    # The file cell (layer 1) and the cell of the repeated rectangle (layer 2) stay apart.
    assert hits[6]["layer"] == (1, 0) and hits[6]["cell_name"].startswith("_LUMORA_VIEWPORT_0")
    assert all(hit["layer"] == (2, 0) and hit["cell_name"] != hits[6]["cell_name"] for hit in hits[:6])
    assert sorted(label["text"] for label in scene.labels()) == ["T"]
    assert scene.metadata()["instance_count"] == 1 + 6 + 2


DEEP_CHAIN = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[2])
    from _gds import boundary, library, sref, structure
    from lumora.extension import _ViewportScene
    n = 100000
    cells = [structure("C0", boundary([(0, 0), (1000, 0), (1000, 1000), (0, 1000)]))]
    cells += [structure(f"C{k}", sref(f"C{k - 1}", (10, 0))) for k in range(1, n)]
    path = sys.argv[1]
    with open(path, "wb") as f:
        f.write(library(*cells))
    results = []
    def attempt(call):
        try:
            value = call()
        except RuntimeError as error:
            results.append("error")
            return
        assert not (isinstance(value, bytes) and len(value) == 0)
        results.append("ok")
    scene = _ViewportScene.open(path, cache_dir=sys.argv[3])
    assert scene.metadata()["hierarchy_depth"] == n - 1 and scene.metadata()["file_backed"]
    attempt(lambda: scene.query(-1e6, -1e6, 1e6, 1e6))
    attempt(lambda: scene.pick(0.5, 0.5))
    attempt(lambda: scene.tree(max_nodes=100))
    attempt(lambda: scene.cell_bboxes(n - 1))
    attempt(lambda: scene.assets())
    attempt(lambda: scene.raster(-1e6, -1e6, 1e6, 1e6, generation=1, content_width=8, content_height=8,
                                 viewport_width=8, viewport_height=8, viewport_pixel_x=0, viewport_pixel_y=0,
                                 effective_dpr=1.0, display_mode="filled", max_depth=0, hidden_layers=None))
    print(" ".join(results))
""")


def test_a_deep_chain_never_crashes(tmp_path):
    tests = str(__import__("pathlib").Path(__file__).parent)
    run = subprocess.run([sys.executable, "-c", DEEP_CHAIN, str(tmp_path / "deep.gds"), tests, str(tmp_path / "c")],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert len(run.stdout.split()) == 6
