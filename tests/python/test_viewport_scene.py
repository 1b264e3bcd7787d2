import math
import subprocess
import sys
import textwrap

import numpy
import pytest
import shapely

import lumora
from lumora import Circle, Component, Label, Path, Polygon, Port, PortSpec, Rectangle, Reference
from lumora.extension import _ViewportScene

from _assertions import raises_exactly

METADATA_KEYS = [
    "name", "bounds", "bounds_valid", "file_backed", "cache_hit", "sidecar_path", "top_cell", "cell_count",
    "hierarchy_depth", "layer_count", "geometry_count", "placement_count", "instance_count",
    "effective_geometry_count", "coordinate_count", "mesh_vertex_count", "triangle_count", "edge_count",
    "mapped_geometry_bytes", "retained_geometry_bytes", "mapped_placement_bytes", "retained_placement_bytes",
    "direct_field_path", "direct_field_cache_hit", "direct_field_width", "direct_field_height",
    "direct_field_plane_count", "mapped_direct_field_bytes", "retained_direct_field_bytes", "label_count",
    "port_count", "connection_count",
]


def strip():
    return PortSpec("wg", 0.5, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})


@pytest.fixture
def top():
    """B (a unit square) placed once and as a 3 x 2 array with spacing (2, 2)."""
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top")
    top.add_reference(b)
    top.add_reference(Reference(b, columns=3, rows=2, spacing=(2, 2)))
    return top


def triangle_areas(geometry, record):
    vertices = geometry["mesh_vertices"]
    start, count = record["triangle_range"]
    total = 0.0
    for a, b, c in geometry["triangles"][start:start + count]:
        (ax, ay), (bx, by), (cx, cy) = vertices[a], vertices[b], vertices[c]
        total += abs((bx - ax) * (cy - ay) - (by - ay) * (cx - ax)) / 2
    return total


def outline_polygon(geometry, record):
    """The record's rings as a shapely polygon (outer ring first)."""
    coordinates, ends = geometry["coordinates"], geometry["ring_ends"]
    ring_start, ring_count = record["ring_range"]
    start = record["coordinate_range"][0]
    rings = []
    for end in ends[ring_start:ring_start + ring_count]:
        rings.append(coordinates[start:end])
        start = end
    return shapely.Polygon(rings[0], rings[1:])


def closed(geometry, record):
    start, count = record["edge_range"]
    edges = geometry["edges"][start:start + count]
    return numpy.array_equal(numpy.sort(edges[:, 0]), numpy.sort(edges[:, 1]))


def test_type_and_arguments():
    assert _ViewportScene.__doc__ == "Immutable native viewport scene."
    with pytest.raises(TypeError):
        _ViewportScene()
    with pytest.raises(TypeError):
        type("Sub", (_ViewportScene,), {})
    with raises_exactly(TypeError, "Argument 'component' must be a Component instance."):
        _ViewportScene.from_component(None)
    with raises_exactly(TypeError, "Argument 'technology' must be a Technology instance or None."):
        _ViewportScene.from_component(Component("c"), technology=1)
    assert _ViewportScene.from_component.__doc__.startswith("Build an immutable native viewport snapshot")


def test_invalid_elements_end_the_build():
    child = Component("child")
    child.add_port(Port((0, 0), 0, strip()), "P0")
    child.add_port(lumora.GaussianPort((0, 0, 1), (0, 0, -1), 4), "G")
    top = Component("top")
    top.add_reference(child)
    assert _ViewportScene.from_component(top).metadata()["port_count"] == 2
    top.add_reference(Component("inner")).component = top
    with raises_exactly(RuntimeError, "Viewport scene component hierarchy contains a cycle."):
        _ViewportScene.from_component(top)


def test_hierarchy_records(top):
    scene = _ViewportScene.from_component(top)
    assert repr(scene) == str(scene) == "_ViewportScene(name='top', cells=2)"
    metadata = scene.metadata()
    assert list(metadata) == METADATA_KEYS
    assert [metadata[k] for k in ("cell_count", "placement_count", "instance_count", "hierarchy_depth")] == [2, 2, 7, 1]
    assert metadata["bounds"] == ((0, 0), (5, 3))
    assert metadata["bounds_valid"] and not metadata["file_backed"] and not metadata["cache_hit"]
    assert metadata["sidecar_path"] == "" and metadata["mapped_geometry_bytes"] == metadata["mapped_placement_bytes"] == 0
    assert metadata["effective_geometry_count"] == 7 and metadata["direct_field_width"] == 0

    cells = scene.cells()
    assert [c["name"] for c in cells] == ["top", "B"]
    assert [c["geometry_slot"] for c in cells] == [-1, 0]
    assert [c["effective_instance_count"] for c in cells] == [7, 1]
    assert cells[1]["geometry_range"] == (0, 1) and cells[0]["placement_range"] == (0, 2)
    assert cells[1]["bounds"] == ((0, 0), (1, 1))

    placements = scene.placements()
    assert [(p["parent_cell"], p["child_cell"], p["columns"], p["rows"]) for p in placements] == [(0, 1, 1, 1), (0, 1, 3, 2)]
    assert placements[1]["spacing"] == (2, 2) and placements[1]["origin"] == (0, 0)

    geometry = scene.geometry()
    record = geometry["records"][0]
    assert record["source_type"] == "rectangle" and record["cell"] == 1
    assert record["triangle_range"][1] == 2 and record["edge_range"][1] == 4
    assert geometry["ring_ends"].tolist() == [4] and geometry["ring_ends"].dtype == numpy.uint64
    assert geometry["coordinates"].shape == (4, 2) and geometry["triangles"].dtype == numpy.uint64
    assert triangle_areas(geometry, record) == pytest.approx(1.0)
    assert closed(geometry, record)


@pytest.mark.parametrize("name, structure", [
    ("holed", Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], holes=[[(2, 2), (2, 5), (6, 5), (6, 2)]])),
    ("bent path", Path((0, 0), 1).segment([(10, 0), (10, 6)]).turn(90, 2)),
    ("circle", Circle(3, (1, 1), inner_radius=1)),
    ("touching ring", Polygon([(0, 0), (1, 0), (1, 1), (2, 1), (2, 2), (1, 2), (1, 1), (0, 1)])),
    # Its outline crosses itself: the fallback fills it even-odd, leaving the loop's inside and the crossing.
    ("looped path", Path((0, 0), 1).segment([(10, 0), (10, 5), (5, 5), (5, -5)])),
])
def test_fills_cover_the_shapes(name, structure):
    component = Component("c")
    component.add((2, 0), structure)
    geometry = _ViewportScene.from_component(component).geometry()
    [record] = geometry["records"]
    assert triangle_areas(geometry, record) == pytest.approx(shapely.make_valid(outline_polygon(geometry, record)).area,
                                                             rel=1e-9)
    assert closed(geometry, record)


def test_layers_labels_ports_and_connections():
    technology = lumora.basic_technology()
    core = technology.layers["WG_CORE"].layer
    child = Component("child", technology=technology)
    child.add((13, 10), Rectangle((0, 0), (1, 1)), (10, 13), Rectangle((0, 0), (1, 1)), (7, 7), Circle(1))
    child.add(core, Rectangle((0, 0), (2, 1)))
    child.add_port(Port((0, 0.5), 180, strip()), "P0")
    child.add_port(Port((2, 0.5), 0, strip()), "P1")
    child.add_port(lumora.FiberPort((1, 1, 2), (0, 0, -1), (10, 10), (-1, 1)), "F")
    child.add((5, 2), Label("here", (1, 2), anchor="NE"))
    top = Component("top", technology=technology)
    a = top.add_reference(child)
    b = top.add_reference(Reference(child, (10, 0), rotation=90, columns=2, spacing=(4, 0)))
    top.add_virtual_connection(a, "P9", b, "P0")
    top.add_virtual_connection(a, "P1", b, "P0", 0, 1)
    top.add_virtual_connection(a, "F", b, "P0")
    scene = _ViewportScene.from_component(top)

    layers = {layer["layer"]: layer for layer in scene.layers()}
    assert [layer["id"] for layer in scene.layers()] == list(range(len(layers)))
    assert list(layers) == sorted(layers)
    assert layers[(13, 10)]["pattern"] == layers[(10, 13)]["pattern"] == "//"
    assert layers[(7, 7)]["pattern"] == "\\" and layers[(7, 7)]["name"] == ""
    assert layers[tuple(core)]["name"] == "WG_CORE" and layers[tuple(core)]["pattern"] == "/"
    assert layers[tuple(core)]["color"] == (0x6D, 0xB5, 0xDD, 0x18)
    assert layers[tuple(core)]["description"] == "Waveguide core"

    [label] = scene.labels()
    assert label["layer"] == layers[(5, 2)]["id"] and label["anchor"] == "NE" and label["text"] == "here"
    assert label["origin"] == (1, 2) and label["cell"] == 1

    ports = {port["name"]: port for port in scene.ports()}
    assert [port["name"] for port in scene.ports()] == ["P0", "P1", "F"]
    assert ports["P0"]["kind"] == "planar" and ports["P0"]["input_direction"] == pytest.approx(180)
    assert ports["P0"]["center"] == (0, 0.5, 0) and ports["P0"]["width"] == 0.5
    assert not ports["P0"]["electrical"] and ports["P0"]["extended"] and not ports["P0"]["inverted"]
    assert ports["F"]["kind"] == "fiber" and ports["F"]["center"] == (1, 1, 2)
    assert ports["F"]["input_vector"] == pytest.approx((0, 0, -1))

    connections = scene.connections()
    assert [c["definition_id"] for c in connections] == [1, 2]
    assert connections[0]["endpoint_names"] == ("P1", "P0")
    # P1 of the plain reference; P0 of element 1 of the turned array: (0, 0.5) turned by 90 plus (14, 0).
    (x0, y0), (x1, y1) = connections[0]["centers"]
    assert (x0, y0) == pytest.approx((2, 0.5)) and (x1, y1) == pytest.approx((13.5, 0))
    (nx0, ny0), (nx1, ny1) = connections[0]["normals"]
    assert (nx0, ny0) == pytest.approx((1, 0)) and (nx1, ny1) == pytest.approx((0, -1), abs=1e-12)
    assert connections[1]["centers"][0] == pytest.approx((1, 1))
    assert all(c["cell"] == 0 for c in connections)


def test_summaries():
    empty = _ViewportScene.from_component(Component("empty")).metadata()
    assert (empty["cell_count"], empty["bounds_valid"], empty["layer_count"]) == (1, False, 0)
    assert (empty["instance_count"], empty["hierarchy_depth"], empty["geometry_count"]) == (0, 0, 0)

    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    a = Component("A")
    a.add_reference(b)
    top = Component("top")
    top.add_reference(Reference(a, columns=4, spacing=(2, 0)))
    top.add_reference(Reference(b, columns=0))
    metadata = _ViewportScene.from_component(top).metadata()
    assert (metadata["hierarchy_depth"], metadata["instance_count"], metadata["effective_geometry_count"]) == (2, 5, 4)
    assert metadata["placement_count"] == 3 and metadata["bounds"] == ((0, 0), (7, 1))

    hidden = Component("hidden")
    hidden.add_reference(Reference(b, columns=0))
    cells = _ViewportScene.from_component(hidden).cells()
    assert [c["bounds_valid"] for c in cells] == [False, True]
    assert cells[0]["effective_geometry_count"] == cells[0]["effective_instance_count"] == 0

    large = Component("large")
    large.add((1, 0), *[Rectangle((i, 0), (i + 0.5, 1)) for i in range(4097)])
    small = Component("small")
    small.add((1, 0), Rectangle((0, 0), (1, 1)))
    parent = Component("parent")
    parent.add_reference(large)
    parent.add_reference(small)
    assert [c["geometry_slot"] for c in _ViewportScene.from_component(parent).cells()] == [-1, -1, 0]


def test_direct_field_for_large_flat_top_cells():
    flat = Component("flat")
    flat.add((1, 0), *[Rectangle((i % 400, i // 400), (i % 400 + 0.5, i // 400 + 0.5)) for i in range(80000)])
    metadata = _ViewportScene.from_component(flat).metadata()
    width, height = metadata["direct_field_width"], metadata["direct_field_height"]
    assert 0 < width <= 2560 and 0 < height <= 2560 and width * height <= 24e6
    assert metadata["direct_field_plane_count"] == 1 and metadata["direct_field_path"] == ""
    assert metadata["retained_direct_field_bytes"] >= 4 * width * height
    assert metadata["mapped_direct_field_bytes"] == 0

    placed = Component("placed")
    placed.add_reference(flat)
    assert _ViewportScene.from_component(placed).metadata()["direct_field_width"] == 0


def test_scenes_are_snapshots(top):
    scene = _ViewportScene.from_component(top)
    top.add((1, 0), Rectangle((10, 10), (11, 11)))
    assert scene.metadata()["geometry_count"] == 1
    first, second = scene.geometry(), scene.geometry()
    assert numpy.array_equal(first["mesh_vertices"], second["mesh_vertices"])
    assert first["coordinates"] is not second["coordinates"]


def test_deep_hierarchies_build_without_recursion():
    # A chain of 10^5 references, the last 30 000 below one turned by 45 degrees (bounded through hulls), in
    # a fresh process so that a stack overflow could not take the test run with it.
    script = textwrap.dedent("""
        import lumora
        from lumora import Component, Rectangle, Reference
        from lumora.extension import _ViewportScene
        lumora.config.default_technology = lumora.basic_technology()
        depth = 100000
        chain = [Component(f"c{i}") for i in range(depth)]
        chain[-1].add((1, 0), Rectangle((0, 0), (1, 1)))
        for i in range(depth - 1):
            chain[i].add_reference(Reference(chain[i + 1], (1, 0), rotation=45 if i == depth - 30000 else 0))
        metadata = _ViewportScene.from_component(chain[0]).metadata()
        print(metadata["hierarchy_depth"], metadata["cell_count"], metadata["effective_geometry_count"])
        # Released from the top down, so that no component is the last owner of a long chain below it.
        chain.reverse()
        while chain:
            chain.pop()
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["99999", "100000", "1"]
