"""Component.extrude: ports prolonged, the bounds mask, mask trees as constructive solids."""

import math
import warnings

import orvix
import pytest
import trimesh

from lumora import (Component, ConstructiveSolid, Extruded, ExtrusionSpec, MaskSpec, Polyhedron, Port, PortSpec,
                    Rectangle, Reference, Technology)
from _assertions import raises_exactly

CORE, SLAB = (1, 0), (9, 0)
CORE_MEDIUM = orvix.Medium(permittivity=12.0)
BOX_MEDIUM = orvix.Medium(permittivity=2.1)
METAL = orvix.Medium(conductivity=1.0)


def technology(*specs, name="T"):
    return Technology(name, "1", {}, list(specs), {}, orvix.Medium())


def core_spec(angle=0):
    return ExtrusionSpec(MaskSpec(CORE), CORE_MEDIUM, (0, 0.22), angle)


def bounds_spec():
    return ExtrusionSpec(MaskSpec(), BOX_MEDIUM, (-1, 0))


def port_spec():
    return PortSpec("wg", 2, (-1, 1), path_profiles={"core": (0.5, 0, CORE)})


def waveguide(tech, port=True):
    c = Component("WG", technology=tech)
    c.add(CORE, Rectangle((-2, -0.25), (2, 0.25)))
    if port:
        c.add_port(Port((-2, 0), 0, port_spec()), "P0")
    return c


def box3(solid):
    """Corners of an extruded solid's box."""
    v = solid.face.to_polygon().vertices
    (x0, y0), (x1, y1) = v.min(axis=0), v.max(axis=0)
    z0, z1 = solid.limits
    return [tuple(round(float(c), 6) for c in corner) for corner in ((x0, y0, z0), (x1, y1, z1))]


def snapshot(component):
    return {layer: [(type(s).__name__, s.to_polygon().vertices.tolist()) for s in structures]
            for layer, structures in component.structures.items()}


def volume(solid):
    return trimesh.Trimesh(solid.vertices, solid.triangles, process=False).volume


@pytest.fixture(autouse=True)
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def test_nothing_to_extrude():
    assert Component("E", technology=technology(core_spec(), bounds_spec())).extrude() == []
    assert Component("E", technology=technology(core_spec(), bounds_spec())).extrude(port_extension=1) == []


@pytest.mark.parametrize("extension, core_x, bounds_box", [
    (0, (-2, 2), [(-2, -1, -1), (2, 1, 0)]),
    (2, (-4, 2), [(-4, -3, -1), (4, 3, 0)]),
])
def test_waveguide_with_port(extension, core_x, bounds_box):
    core, bounds = core_spec(), bounds_spec()
    c = waveguide(technology(core, bounds))
    before = snapshot(c)
    used = []
    solids = c.extrude(port_extension=extension, used_extrusions=used)
    assert [type(s) for s in solids] == [Extruded, Extruded]
    assert box3(solids[0]) == [(core_x[0], -0.25, 0), (core_x[1], 0.25, 0.22)]
    assert len(solids[0].face.to_polygon().vertices) == 4  # the prolongation merged into one polygon
    assert solids[0].medium is CORE_MEDIUM
    assert box3(solids[1]) == bounds_box
    assert used == [core, bounds]
    assert snapshot(c) == before
    assert c.extrude(used_extrusions=(1, 2)) is not None


def test_port_without_overlap_is_added_as_path():
    c = waveguide(technology(core_spec()))
    c.add_port(Port((10, 0), 180, port_spec()), "far")
    solids = c.extrude(port_extension=1)
    faces = sorted(box3(s)[0][0] for s in solids)
    assert faces == [-3, 10]
    assert len(c.structures[CORE]) == 1


def test_used_extrusions_only_those_producing_solids():
    core, empty, bounds = core_spec(), ExtrusionSpec(MaskSpec((5, 0)), METAL, (0, 1)), bounds_spec()
    used = []
    waveguide(technology(core, empty, bounds)).extrude(used_extrusions=used)
    assert used == [core, bounds]


def test_angled_specification_gives_a_frustum():
    c = Component("R", technology=technology(core_spec(angle=10)))
    c.add(CORE, Rectangle((0, 0), (2, 2)))
    (solid,) = c.extrude()
    assert isinstance(solid, Polyhedron)
    h = 0.22
    a_bottom = (2 + 2 * h * math.tan(math.radians(10))) ** 2
    expected = h / 3 * (a_bottom + 4 + math.sqrt(4 * a_bottom))
    assert volume(solid) == pytest.approx(expected, rel=1e-3)


def test_mask_difference_is_a_constructive_solid():
    spec = ExtrusionSpec(MaskSpec(CORE) - MaskSpec(SLAB), CORE_MEDIUM, (0, 1))
    c = Component("D", technology=technology(spec))
    c.add(CORE, Rectangle((0, 0), (4, 4)), SLAB, Rectangle((1, 1), (2, 2)))
    (solid,) = c.extrude()
    assert isinstance(solid, ConstructiveSolid)
    assert solid.operation == "-"
    assert [type(s) for s in solid.operand1] == [Extruded]
    assert [type(s) for s in solid.operand2] == [Extruded]
    assert type(solid.to_orvix().geometry).__name__ == "ClipOperation"


def test_large_difference_falls_back_to_polygons():
    spec = ExtrusionSpec(MaskSpec(CORE) - MaskSpec(SLAB), CORE_MEDIUM, (0, 1))
    c = Component("D", technology=technology(spec))
    for i in range(60):
        c.add(CORE, Rectangle((3 * i, 0), (3 * i + 2, 4)), SLAB, Rectangle((3 * i + 0.5, 1), (3 * i + 1.5, 2)))
    solids = c.extrude()
    assert len(solids) == 60 and all(isinstance(s, Extruded) for s in solids)
    assert all(len(s.face.to_polygon().holes) == 1 for s in solids)
    union = ExtrusionSpec(MaskSpec(CORE) + MaskSpec(SLAB), CORE_MEDIUM, (0, 1))
    c.technology = technology(union)
    (tree,) = c.extrude()
    assert isinstance(tree, ConstructiveSolid)


@pytest.mark.parametrize("heal", [True, 2, 0.0001])
def test_heal_takes_the_polygon_path(heal):
    c = Component("H", technology=technology(core_spec()))
    c.add(CORE, Rectangle((0, 0), (2, 1)), Rectangle((1, 0), (3, 1)))
    solids = c.extrude(heal=heal)
    assert len(solids) == 1
    # Healing by the configured tolerance may move the outline by a grid step.
    assert box3(solids[0]) == [pytest.approx((0, 0, 0), abs=0.0011), pytest.approx((3, 1, 0.22), abs=0.0011)]
    assert len(Component.extrude(c)) == 2  # the tree path extrudes each structure


@pytest.mark.parametrize("kwargs, error, message", [
    ({"heal": type("Bad", (), {"__bool__": lambda self: 1 / 0})(), "classification": "x"}, RuntimeError,
     "Unable to get truth value from 'heal'."),
    ({"classification": "Optical"}, ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."),
])
def test_argument_errors(kwargs, error, message):
    with raises_exactly(error, message):
        waveguide(technology(core_spec())).extrude(**kwargs)


def test_electrical_classification_selects_the_medium():
    spec = ExtrusionSpec(MaskSpec(CORE), {"optical": CORE_MEDIUM, "electrical": METAL}, (0, 0.22))
    (solid,) = waveguide(technology(spec), port=False).extrude(classification="electrical")
    assert solid.medium is METAL


def test_dependencies_with_another_technology_warn_once():
    tech = technology(core_spec())
    other = technology(core_spec(), name="other")
    top = waveguide(tech, port=False)
    for i in range(3):
        child = Component(f"CHILD{i}", technology=other)
        child.add(CORE, Rectangle((0, 0), (1, 1)))
        top.add_reference(Reference(child, (0, 5 * i + 5)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        solids = top.extrude()
    messages = [str(w.message) for w in caught if "Technology for component" in str(w.message)]
    assert len(messages) == 1
    assert messages[0].startswith("Technology for component CHILD")
    assert messages[0].endswith(" differs from this component's. Extrusion might lead to unexpected results.")
    assert len(solids) == 4


def test_component_unchanged_when_a_warning_becomes_an_error():
    tech = technology(core_spec())
    top = waveguide(tech)
    child = Component("CHILD", technology=technology(core_spec(), name="other"))
    child.add(CORE, Rectangle((0, 0), (1, 1)))
    top.add_reference(Reference(child, (0, 5)))
    before = snapshot(top)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            top.extrude(port_extension=2)
    assert snapshot(top) == before
