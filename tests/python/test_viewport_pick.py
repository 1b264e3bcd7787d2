import random
import subprocess
import sys

import pytest
import shapely

from lumora import Component, Polygon, Rectangle, Reference
from lumora.extension import _ViewportScene

from _assertions import raises_exactly
from _viewport import example_scene, run_in_threads


@pytest.fixture
def scene():
    return example_scene()


def test_pick_of_the_example(scene):
    hit = scene.pick(2.5, 2.5)
    assert list(hit) == ["cell_id", "cell_name", "geometry_id", "layer_id", "layer", "layer_name", "depth", "aabb",
                         "placement_path", "repetition_path"]
    assert hit == {"cell_id": 1, "cell_name": "B", "geometry_id": 0, "layer_id": 0, "layer": (1, 0),
                   "layer_name": "WG_CLAD", "depth": 1, "aabb": [2.0, 2.0, 3.0, 3.0], "placement_path": [1],
                   "repetition_path": [4]}


@pytest.mark.parametrize("point, options, paths", [
    ((0.5, 0.5), {}, ([1], [0])),  # the later placement wins
    ((0.5, 0.5), {"hidden_references": [[1]]}, ([0], [0])),
    ((1.0, 1.0), {}, ([1], [0])),  # boundary points hit
    ((3.0, 2.0), {}, ([1], [4])),
    ((4.5, 0.0), {"max_depth": 2}, ([1], [2])),
])
def test_pick_paths(scene, point, options, paths):
    hit = scene.pick(*point, **options)
    assert (hit["placement_path"], hit["repetition_path"]) == paths
    assert hit["depth"] == len(paths[0])


@pytest.mark.parametrize("point, options", [
    ((1.5, 0.5), {}),
    ((2.5, 2.5), {"max_depth": 1}),
    ((2.5, 2.5), {"hidden_cells": [1]}),
    ((2.5, 2.5), {"hidden_layers": [(1, 0)]}),
    ((2.5, 2.5), {"hidden_references": [[1]]}),
    ((-1e300, 1e300), {}),
])
def test_pick_misses(scene, point, options):
    assert scene.pick(*point, **options) is None


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.pick(0, 0, 1), TypeError, "Viewport pick options are keyword-only."),
    (lambda s: s.pick(float("nan"), 0), ValueError, "Viewport pick position must be finite."),
    (lambda s: s.pick(0, float("inf")), ValueError, "Viewport pick position must be finite."),
    (lambda s: s.pick(0, 0, hidden_cells=[7]), RuntimeError, "Viewport visibility contains an invalid cell ID."),
    (lambda s: s.pick(0, 0, hidden_references=[[2]]), RuntimeError,
     "Viewport visibility contains an invalid reference path."),
])
def test_pick_messages(scene, call, error, message):
    with raises_exactly(error, message):
        call(scene)


def test_overlapping_own_geometry_prefers_the_higher_index():
    top = Component("top")
    top.add((1, 0), Rectangle((0, 0), (2, 2)))
    top.add((2, 0), Polygon([(1, 1), (3, 1), (3, 3)]))
    scene = _ViewportScene.from_component(top)
    assert scene.pick(1.5, 1.2)["layer"] == (2, 0)
    assert scene.pick(1.2, 1.5)["layer"] == (1, 0)  # outside the triangle, inside its bounding box
    assert scene.pick(2, 2)["layer"] == (2, 0)  # on the triangle's edge


def test_pick_agrees_with_klayout_on_transformed_hierarchies():
    db = pytest.importorskip("klayout.db")
    rng = random.Random(11)
    layout = db.Layout()
    layout.dbu = 1e-5
    shapes = {
        "leaf": [((1, 0), [(0, 0), (3, 0), (3, 1), (0, 1)]), ((2, 0), [(0, 0), (2, 3), (-1, 2)])],
        "mid": [((1, 0), [(5, 5), (7, 5), (6, 8)])],
    }
    cells, kcells = {}, {}
    for name, items in shapes.items():
        cells[name] = Component(name)
        kcells[name] = layout.create_cell(name)
        for layer, points in items:
            cells[name].add(layer, Polygon(points))
            kcells[name].shapes(layout.layer(*layer)).insert(db.DPolygon([db.DPoint(*p) for p in points]))
    cells["top"], kcells["top"] = Component("top"), layout.create_cell("top")

    def place(parent, child, count):
        for _ in range(count):
            origin = (rng.uniform(-20, 20), rng.uniform(-20, 20))
            rotation = rng.choice([0, 90, 180, rng.uniform(0, 360)])
            scaling = rng.choice([1, 0.5, 1.5])
            mirror = rng.random() < 0.5
            cells[parent].add_reference(Reference(cells[child], origin, rotation, scaling, mirror))
            trans = db.DCplxTrans(scaling, rotation, mirror, *origin)
            kcells[parent].insert(db.DCellInstArray(kcells[child].cell_index(), trans))

    place("mid", "leaf", 3)
    place("top", "mid", 4)
    place("top", "leaf", 2)
    scene = _ViewportScene.from_component(cells["top"])
    regions = {}
    for layer in ((1, 0), (2, 0)):
        polygons = []
        for it in kcells["top"].begin_shapes_rec(layout.layer(*layer)).each():
            polygon = it.shape().dpolygon.transformed(it.dtrans())
            polygons.append(shapely.Polygon([(p.x, p.y) for p in polygon.each_point_hull()]))
        regions[layer] = shapely.union_all(polygons)
    everything = shapely.union_all(list(regions.values()))
    (x0, y0, x1, y1) = everything.bounds
    checked = 0
    for _ in range(10000):
        x, y = rng.uniform(x0 - 1, x1 + 1), rng.uniform(y0 - 1, y1 + 1)
        point = shapely.Point(x, y)
        if everything.boundary.distance(point) < 1e-4:
            continue
        hit = scene.pick(x, y)
        assert (hit is not None) == everything.contains(point), (x, y)
        if hit:
            checked += 1
            assert regions[hit["layer"]].buffer(1e-4).contains(point)
            ax0, ay0, ax1, ay1 = hit["aabb"]
            assert ax0 - 1e-9 <= x <= ax1 + 1e-9 and ay0 - 1e-9 <= y <= ay1 + 1e-9
            assert len(hit["placement_path"]) == len(hit["repetition_path"]) == hit["depth"]
    assert checked > 500



def crowded_top(rng, count):
    """A top cell with `count` references to two mid cells (each a few transformed leaves): single references
    rotated, scaled and mirrored, axis arrays, rotated arrays, overlapping, and one reference over everything."""
    leaf = Component("leaf")
    leaf.add((1, 0), Polygon([(0, 0), (3, 0), (3, 1), (0, 1)]))
    leaf.add((2, 0), Polygon([(0, 0), (2, 3), (-1, 2)]))
    mids = []
    for m in range(2):
        mid = Component(f"mid{m}")
        mid.add((3, 0), Rectangle((-1, -1), (5, 5)))
        for k in range(3):
            mid.add_reference(Reference(leaf, (rng.uniform(-2, 2), rng.uniform(-2, 2)), rng.choice([0, 90, 37.5]),
                                        rng.choice([1, 0.5]), rng.random() < 0.5))
        mids.append(mid)
    references = []
    for k in range(count):
        kind = k % 4
        origin = (rng.uniform(-60, 60), rng.uniform(-60, 60))
        child = mids[k % 2]
        if kind == 0:
            ref = Reference(child, origin, rng.choice([0, 90, 180, rng.uniform(0, 360)]), rng.choice([1, 0.5, 1.5]),
                            rng.random() < 0.5)
        elif kind == 1:
            ref = Reference(child, origin, columns=rng.randint(1, 4), rows=rng.randint(1, 4),
                            spacing=(rng.uniform(3, 9), rng.uniform(3, 9)))
        elif kind == 2:
            ref = Reference(child, origin, rng.uniform(0, 360), 1, rng.random() < 0.5, columns=3, rows=2,
                            spacing=(7, 5))
        else:
            ref = Reference(child, origin, 0, 20 if k == 3 else 1)  # the first spans the whole cell
        references.append(ref)
    top = Component("top")
    top.add((4, 0), Rectangle((-80, -80), (80, 80)))
    for ref in references:
        top.add_reference(ref)
    return top, references


@pytest.mark.parametrize("seed, options", [(3, {}), (5, {}), (7, {"max_depth": 2})])
def test_picks_in_a_cell_of_many_placements_equal_those_of_each_placement_alone(seed, options):
    # The topmost hit of a cell of 80 placements is the hit of its last placement that holds the point; each
    # placement is asked alone, in a cell too small to need any lookup structure.
    rng = random.Random(seed)
    top, references = crowded_top(rng, 80)
    scene = _ViewportScene.from_component(top)
    alone = []
    for ref in references:
        single = Component("top")
        single.add_reference(ref)
        alone.append(_ViewportScene.from_component(single))
    points = [(rng.uniform(-90, 90), rng.uniform(-90, 90)) for _ in range(1500)]
    points += [(x + dx, y + dy) for (x, y) in [r.origin for r in references[:20]] for dx in (-1, 0, 1) for dy in (0, 1)]
    hits = 0
    for x, y in points:
        hit = scene.pick(x, y, **options)
        expected = None
        for k in range(len(references) - 1, -1, -1):
            found = alone[k].pick(x, y, **options)
            if found is not None and found["cell_name"] != "top":
                expected = dict(found, top_placement=k)
                break
        if expected is None:
            assert hit is None or (hit["cell_name"] == "top" and hit["placement_path"] == []), (x, y)
            continue
        hits += 1
        # Cell, geometry, layer and placement indices below the top are those of each scene's own tables.
        keys = ["cell_name", "layer", "depth", "aabb", "repetition_path"]
        assert [hit[k] for k in keys] == [expected[k] for k in keys], (x, y)
        assert hit["placement_path"][0] == expected["top_placement"], (x, y)
    assert hits > 300


DEEP = """
from lumora import Component, Rectangle, Reference
from lumora.extension import _ViewportScene
depth = 100000
chain = [Component(f"c{i}") for i in range(depth)]
chain[-1].add((1, 0), Rectangle((0, 0), (1, 1)))
for i in range(depth - 1):
    chain[i].add_reference(Reference(chain[i + 1], (1, 0) if i == 0 else (0, 0)))
scene = _ViewportScene.from_component(chain[0])
hit = scene.pick(1.5, 0.5)
assert hit["depth"] == depth - 1 and hit["placement_path"] == list(range(depth - 1)), hit["depth"]
assert scene.pick(0.5, 0.5) is None
leaf = next(c["id"] for c in scene.cells() if c["name"] == f"c{depth - 1}")
assert scene.cell_bboxes(leaf) == [(1.0, 0.0, 2.0, 1.0)]
print("ok")
chain.reverse()
while chain:
    chain.pop()
"""


def test_deep_chains_pick_without_recursion():
    done = subprocess.run([sys.executable, "-c", DEEP], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


def test_cell_bboxes(scene):
    assert scene.cell_bboxes(1) == [(0, 0, 1, 1), (0, 0, 1, 1), (2, 0, 3, 1), (4, 0, 5, 1), (0, 2, 1, 3),
                                    (2, 2, 3, 3), (4, 2, 5, 3)]
    assert scene.cell_bboxes(0) == [pytest.approx((0, 0, 5, 3), abs=1e-12)]
    for cell in (2, -1):
        with raises_exactly(ValueError, "'cell_id' is out of range."):
            scene.cell_bboxes(cell)


def test_cell_bboxes_of_a_cell_that_occurs_nowhere_and_large_arrays():
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top")
    top.add_reference(Reference(b, columns=60, rows=50, spacing=(2, 2)))
    scene = _ViewportScene.from_component(top)
    boxes = scene.cell_bboxes(1)
    assert len(boxes) == 2000 and boxes[61] == (2, 2, 3, 3)


def test_threads_pick_query_and_assets_at_once(scene):
    def work(k):
        for i in range(200):
            if k % 3 == 0:
                assert scene.pick(2.5, 2.5)["repetition_path"] == [4]
            elif k % 3 == 1:
                assert len(scene.query(-1, -1, 10, 10)) == 488
            else:
                assert scene.cell_bboxes(1)[6] == (4, 2, 5, 3) or scene.assets()

    run_in_threads(work)


@pytest.fixture
def fan():
    """A top cell with 10 references: to L0 ... L4, each twice."""
    top = Component("top")
    leaves = []
    for i in range(5):
        leaf = Component(f"L{i}")
        leaf.add((1, 0), Rectangle((i, 0), (i + 1, 1)))
        leaves.append(leaf)
    for k in range(10):
        top.add_reference(Reference(leaves[k % 5], (0, 2 * k)))
    return _ViewportScene.from_component(top)


def test_tree_pages_references(fan):
    tree = fan.tree()
    assert list(tree) == ["cell_id", "name", "shared", "geometry_count", "effective_geometry_count", "references",
                          "truncated"]
    assert len(tree["references"]) == 10 and tree["truncated"] is False
    assert [r["reference_index"] for r in tree["references"]] == list(range(10))
    assert [r["child"]["shared"] for r in tree["references"]] == [False] * 5 + [True] * 5
    page = fan.tree(max_nodes=4)
    assert len(page["references"]) == 4 and page["truncated"] is True
    placeholder = page["references"][-1]["child"]
    assert placeholder["name"] == "... +7 more references (not shown)" and placeholder["offset"] == 3
    assert placeholder["placeholder"] is True and placeholder["references"] == []
    assert fan.tree(offset=10)["references"] == []
    assert fan.tree(max_depth=1)["references"][0]["child"]["references"] == []
    assert len(fan.tree(max_depth=0)["references"]) == 10
    boxes = fan.tree(by_reference=True)
    assert boxes["bboxes"] == [(0, 0, 5, 19)]
    assert [r["child"]["bboxes"] for r in boxes["references"][:2]] == [[(0, 0, 1, 1)], [(1, 2, 2, 3)]]
    assert not any(r["child"]["shared"] for r in boxes["references"])


def test_tree_path_and_large_arrays():
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    mid = Component("mid")
    mid.add_reference(Reference(b, columns=60, rows=50, spacing=(2, 2)))
    top = Component("top")
    top.add_reference(mid)
    scene = _ViewportScene.from_component(top)
    tree = scene.tree(by_reference=True)
    leaf = tree["references"][0]["child"]["references"][0]["child"]
    assert len(leaf["bboxes"]) == 2000 and leaf["bboxes_truncated"] is True
    sub = scene.tree(path=[0])
    assert sub["name"] == "mid" and sub["references"][0]["child"]["name"] == "B"


@pytest.mark.parametrize("options, error, message", [
    ({"max_nodes": 0}, ValueError, "'max_nodes' must be greater than zero."),
    ({"offset": -1}, ValueError, "'offset' must not be negative."),
    ({"max_depth": 13}, ValueError, "'max_depth' exceeds the tree depth limit."),
    ({"offset": 11}, ValueError, "'offset' exceeds the cell's placement count."),
    ({"path": [10]}, ValueError, "Tree path does not belong to the current cell."),
    ({"path": [0, 0]}, ValueError, "Tree path does not belong to the current cell."),
    ({"path": 5}, TypeError, "'path' must be a sequence of placement IDs."),
])
def test_tree_messages(fan, options, error, message):
    with raises_exactly(error, message):
        fan.tree(**options)


def test_cell_bboxes_with_an_instance_origin_outside_int64_is_an_error():
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top")
    top.add_reference(Reference(b, (4e13, 0), columns=4, spacing=(9e13, 0)))
    scene = _ViewportScene.from_component(top)
    with raises_exactly(RuntimeError, "Unable to compute an instance origin of a cell occurrence."):
        scene.cell_bboxes(1)
