"""Angled extrusion (ExtrusionSpec.extrude) and extruded solids in the sister package (Extruded.to_orvix)."""

import math
import warnings

import numpy as np
import orvix
import pytest
import shapely
import trimesh
from orvix.components.geometry.polyslab import ComplexPolySlabBase

import lumora
from lumora import Circle, Extruded, ExtrusionSpec, Polygon, Polyhedron, Rectangle
from _assertions import raises_exactly

MEDIUM = orvix.Medium(permittivity=2.0)
METAL = orvix.Medium(permittivity=9.0)
LIMITS = (0, 0.22)


def spec(angle, reference="top", limits=LIMITS, medium=MEDIUM):
    return ExtrusionSpec(None, medium, limits, angle, reference)


def square(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def mesh(solid):
    assert isinstance(solid, Polyhedron)
    return trimesh.Trimesh(solid.vertices, solid.triangles, process=False)


def frustum(a1, a2, h):
    return h / 3 * (a1 + a2 + math.sqrt(a1 * a2))


def face_extent(m, z):
    """Width and height of the mesh's horizontal face at height z."""
    points = m.vertices[np.isclose(m.vertices[:, 2], z)]
    return np.ptp(points[:, 0]), np.ptp(points[:, 1])


def integrated_volume(polygons, angle, reference, limits=LIMITS, samples=2001):
    """Cross-section areas of the mitred offsets (shapely) integrated over the height (Simpson)."""
    shape = shapely.unary_union([shapely.Polygon(outer, holes) for outer, holes in polygons])
    z = np.linspace(limits[0], limits[1], samples)
    offsets = math.tan(math.radians(angle)) * (reference - z)
    areas = np.array([shape.buffer(o, join_style="mitre", mitre_limit=10).area if o > -1 else 0 for o in offsets])
    h = z[1] - z[0]
    return h / 3 * (areas[0] + areas[-1] + 4 * areas[1:-1:2].sum() + 2 * areas[2:-1:2].sum())


# ---- angled walls ----

@pytest.mark.parametrize("reference", ["bottom", "top"])
def test_square_frustum(reference):
    solids = spec(10, reference).extrude(Rectangle((0, 0), (2, 2)))
    assert len(solids) == 1
    m = mesh(solids[0])
    assert m.is_watertight
    bottom, top = face_extent(m, 0), face_extent(m, 0.22)
    step = 0.22 * math.tan(math.radians(10))
    assert step == pytest.approx(0.03879, abs=1e-5)
    if reference == "bottom":
        assert bottom == pytest.approx((2, 2), abs=1e-9)
        assert top == pytest.approx((2 - 2 * step, 2 - 2 * step), abs=2e-3)
    else:
        # Reference on top: the bottom face is the wider one.
        assert top == pytest.approx((2, 2), abs=1e-9)
        assert bottom == pytest.approx((2 + 2 * step, 2 + 2 * step), abs=2e-3)
    expected = frustum(bottom[0] * bottom[1], top[0] * top[1], 0.22)
    assert m.volume == pytest.approx(expected, rel=1e-4)


def test_square_with_hole_and_disjoint_squares():
    outer, hole = square(0, 0, 4, 4), square(1.5, 1.5, 2.5, 2.5)
    solids = spec(15, "bottom").extrude(Polygon(outer, [hole]))
    assert len(solids) == 1
    m = mesh(solids[0])
    assert m.is_watertight
    t = 0.22 * math.tan(math.radians(15))
    expected = frustum(16, (4 - 2 * t) ** 2, 0.22) - frustum(1, (1 + 2 * t) ** 2, 0.22)
    assert m.volume == pytest.approx(expected, rel=2e-3)

    squares = [Rectangle(center=(x, 0), size=(1, 1)) for x in (0, 3, 6)]
    solids = spec(15, "bottom").extrude(*squares)
    assert len(solids) == 3
    for solid in solids:
        m = mesh(solid)
        assert m.is_watertight
        assert m.volume == pytest.approx(frustum(1, (1 - 2 * t) ** 2, 0.22), rel=2e-3)


# The hole closes 0.0468 µm above the bottom (0.3 / tan 60° below the top). The faces on both sides of the cut
# come from the two ends of the last bisection interval, so the volume error grows with the tolerance.
@pytest.mark.parametrize("kwargs, tolerance, rel", [({}, 0.005, 3e-3), ({"extrusion_tolerance": 0.05}, 0.05, 3e-2),
                                                    ({"extrusion_tolerance": 0.0005}, 0.0005, 2e-3)])
def test_hole_closing_part_way(kwargs, tolerance, rel):
    outer, hole = square(0, 0, 4, 4), square(1.7, 1.7, 2.3, 2.3)
    solids = spec(60).extrude(Polygon(outer, [hole]), **kwargs)
    assert len(solids) >= 2
    meshes = [mesh(s) for s in solids]
    assert all(m.is_watertight for m in meshes)
    closing = 0.22 - 0.3 / math.tan(math.radians(60))
    assert closing == pytest.approx(0.0468, abs=1e-4)
    cuts = {round(z, 6) for m in meshes for z in m.bounds[:, 2]} - {0.0, 0.22}
    assert cuts and all(abs(z - closing) <= tolerance + 1e-3 for z in cuts)
    total = sum(m.volume for m in meshes)
    assert total == pytest.approx(integrated_volume([(outer, [hole])], 60, 0.22), rel=rel)


def test_squares_merging_with_height():
    a, b = square(0, 0, 1, 1), square(1.2, 0, 2.2, 1)
    solids = spec(45).extrude(Polygon(a), Polygon(b))
    meshes = [mesh(s) for s in solids]
    assert all(m.is_watertight for m in meshes)
    assert len(meshes) >= 3
    total = sum(m.volume for m in meshes)
    assert total == pytest.approx(integrated_volume([(a, []), (b, [])], 45, 0.22), rel=3e-3)


# ---- vertical walls ----

@pytest.mark.parametrize("angle", [0, 0.2])
def test_vertical_walls(angle):
    rectangles = [Rectangle(center=(0, 0), size=(1, 1)), Rectangle(center=(3, 0), size=(1, 1))]
    solids = spec(angle).extrude(*rectangles)
    assert len(solids) == 2
    for solid in solids:
        assert isinstance(solid, Extruded)
        assert solid.axis == "z"
        assert tuple(solid.dilations) == (0, 0)
        assert tuple(solid.limits) == pytest.approx(LIMITS)


def test_nearly_vertical_walls_use_the_middle_offset():
    # 0.2°: the offsets at the limits are 77 database units apart, less than the grid (100): one Extruded whose
    # face is the mask offset at the middle height (38 units, within the grid it snaps to).
    (solid,) = spec(0.2).extrude(Rectangle((0, 0), (1, 1)))
    assert isinstance(solid, Extruded) and tuple(solid.dilations) == (0, 0)
    middle = round(math.tan(math.radians(0.2)) * 0.11 * 1e5)
    assert middle == 38
    xs = [x for x, _ in solid.face.vertices]
    assert max(xs) - min(xs) == pytest.approx(1 + 2 * middle * 1e-5, abs=lumora.config.grid)


# ---- arguments ----

def test_extrude_arguments():
    s = spec(10)
    assert s.extrude() == []
    solids = s.extrude(iter([Rectangle((0, 0), (1, 1)), Circle(0.5, (5, 5))]))
    assert len(solids) == 2
    assert all(solid.medium is MEDIUM for solid in solids)
    electrical = ExtrusionSpec(None, {"optical": MEDIUM, "electrical": METAL}, LIMITS, 0)
    assert electrical.extrude(Rectangle((0, 0), (1, 1)), classification="electrical")[0].medium is METAL
    assert spec(0).extrude(Rectangle((0, 0), (1, 1)), classification="electrical")[0].medium is MEDIUM


@pytest.mark.parametrize("args, kwargs, error, message", [
    ([[Rectangle((0, 0), (1, 1))]], {}, TypeError, "Argument 0 is not a planar structure."),
    ([Rectangle((0, 0), (1, 1)), 3], {}, TypeError, "Argument 1 is not a planar structure."),
    ([iter([Rectangle((0, 0), (1, 1)), "x"])], {}, TypeError, "Object is not a planar structure."),
    ([], {"tolerance": 1}, TypeError,
     "'extrude()' expects only 'extrusion_tolerance' and 'classification' keyword arguments."),
    ([], {"classification": 1}, TypeError, "Argument 'classification' must be a string."),
    ([], {"classification": "thermal"}, ValueError,
     "Argument 'classification' must be one of 'electrical' or 'optical'."),
])
def test_extrude_argument_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        spec(10).extrude(*args, **kwargs)


# Heights and offsets are checked so that sums and midpoints of the extrusion stay in 64 bits.
@pytest.mark.parametrize("limits, angle, reference, name", [
    ((-9e13, 9e13), 10, "top", "limits"),
    ((0, 1), 90, "top", "sidewall_angle"),
    ((0, 1), 10, 3e13, "reference"),
])
def test_extrude_range(limits, angle, reference, name):
    s = spec(angle, reference, limits)
    with raises_exactly(ValueError, f"'{name}' is out of range."):
        s.extrude(Rectangle((0, 0), (1, 1)))


# ---- to_orvix ----

def geometry(solid):
    structure = solid.to_orvix()
    assert structure.medium is MEDIUM
    return structure.geometry


@pytest.mark.parametrize("axis, center, size", [
    ("x", (0.5, 1, 2), (1, 2, 4)),
    ("y", (2, 0.5, 1), (4, 1, 2)),
    ("z", (1, 2, 0.5), (2, 4, 1)),
])
def test_rectangle_to_box(axis, center, size):
    box = geometry(Extruded(MEDIUM, Rectangle(center=(1, 2), size=(2, 4)), (0, 1), axis=axis))
    assert isinstance(box, orvix.Box)
    assert box.center == pytest.approx(center) and box.size == pytest.approx(size)
    dilated = geometry(Extruded(MEDIUM, Rectangle(center=(1, 2), size=(2, 4)), (0, 1), (0.05, 0.05), axis=axis))
    grown = [s + 0.1 for s in size]
    grown["xyz".index(axis)] -= 0.1
    assert dilated.size == pytest.approx(grown)
    assert isinstance(geometry(Extruded(MEDIUM, Rectangle(center=(1, 2), size=(2, 4)), (0, 1), (0.05, 0), axis=axis)),
                      ComplexPolySlabBase)


def test_rotated_rectangle_is_a_placed_box():
    g = geometry(Extruded(MEDIUM, Rectangle(center=(1, 2), size=(2, 4), rotation=30), (0, 1)))
    assert isinstance(g, orvix.components.geometry.base.Transformed)
    assert g.translation == pytest.approx((1, 2, 0.5))
    assert g.geometry.rotation == pytest.approx((math.radians(30), 2))
    assert g.geometry.geometry.center == (0, 0, 0)


def test_circles_to_cylinders():
    c = geometry(Extruded(MEDIUM, Circle(1, (2, 3)), (0, 0.5), (0.02, 0)))
    assert isinstance(c, orvix.Cylinder)
    assert c.center == pytest.approx((2, 3, 0.25))
    assert (c.radius, c.length, c.axis, c.reference_plane) == (pytest.approx(1), pytest.approx(0.5), 2, "top")
    assert c.sidewall_angle == pytest.approx(math.atan(0.02 / 0.5))

    ring = geometry(Extruded(MEDIUM, Circle(5, inner_radius=3), (0, 1)))
    assert isinstance(ring, orvix.ClipOperation) and ring.operation == "difference"
    assert ring.geometry_a.radius == pytest.approx(5) and ring.geometry_b.radius == pytest.approx(3)
    closed = geometry(Extruded(MEDIUM, Circle(5, inner_radius=3), (0, 1), (3, 3)))
    assert isinstance(closed, orvix.Cylinder) and closed.radius == pytest.approx(8)

    ellipse = geometry(Extruded(MEDIUM, Circle((2, 1)), (0, 1)))
    assert isinstance(ellipse, orvix.components.geometry.base.Transformed)
    assert ellipse.scaling == pytest.approx((1, 0.5, 1))
    assert isinstance(geometry(Extruded(MEDIUM, Circle((2, 1)), (0, 1), (0.1, 0))), ComplexPolySlabBase)


L_SHAPE = [(0, 0), (3, 0), (3, 1), (1, 1), (1, 3), (0, 3)]


@pytest.mark.parametrize("axis", ["x", "y", "z"])
def test_polygon_to_slab(axis):
    s = geometry(Extruded(MEDIUM, Polygon(L_SHAPE), (0, 0.5), (0, -0.1), axis=axis))
    assert isinstance(s, ComplexPolySlabBase)
    assert (s.axis, s.reference_plane, s.slab_bounds) == ("xyz".index(axis), "top", (0, 0.5))
    assert s.dilation == pytest.approx(-0.1)
    assert s.sidewall_angle == pytest.approx(math.atan(0.1 / 0.5))
    assert s.vertices.dtype == np.float64 and s.vertices.shape == (6, 2)
    expected = np.array(L_SHAPE, dtype=float)
    if axis == "y":
        expected = expected[:, ::-1]
    assert {tuple(p) for p in s.vertices} == {tuple(p) for p in expected}


def test_polygon_with_holes_to_slab_differences():
    holes = [square(1, 1, 2, 2), square(3, 1, 4, 2)]
    g = geometry(Extruded(MEDIUM, Polygon(square(0, 0, 5, 3), holes), (0, 1)))
    assert isinstance(g, orvix.ClipOperation) and g.operation == "difference"
    assert isinstance(g.geometry_a, ComplexPolySlabBase)
    assert isinstance(g.geometry_b, orvix.GeometryGroup) and len(g.geometry_b.geometries) == 2
    one = geometry(Extruded(MEDIUM, Polygon(square(0, 0, 5, 3), holes[:1]), (0, 1)))
    assert isinstance(one.geometry_b, ComplexPolySlabBase)
    two = geometry(Extruded(MEDIUM, Polygon(square(0, 0, 1, 1)), (0, 1), (0, 0.1)))
    assert isinstance(two, ComplexPolySlabBase)


def test_many_holes_become_triangulated_solids():
    holes = [square(1 + 2 * i, 1, 1.5 + 2 * i, 1.5) for i in range(100)]
    g = geometry(Extruded(MEDIUM, Polygon(square(0, 0, 202, 3), holes), (0, 1)))
    assert isinstance(g, orvix.TriangleMesh)


@pytest.fixture
def refusing_slabs(monkeypatch):
    monkeypatch.setattr(ComplexPolySlabBase, "refuse_self_intersecting", True)
    monkeypatch.setattr("orvix.components.geometry.polyslab.self_intersecting", lambda vertices: True)


def test_rejected_slab_falls_back_to_triangulated_solids(refusing_slabs):
    level = orvix.config.logging.level
    g = geometry(Extruded(MEDIUM, Polygon(L_SHAPE), (0, 0.5), (0, -0.1)))
    assert isinstance(g, orvix.TriangleMesh)
    assert orvix.config.logging.level == level
    group = geometry(Extruded(MEDIUM, Polygon(L_SHAPE), (0, 0.5), (0.1, 0.1), axis="x"))
    assert isinstance(group, orvix.TriangleMesh)
    corners = np.asarray(group.triangles).reshape(-1, 3)
    assert corners[:, 0].min() == pytest.approx(0) and corners[:, 0].max() == pytest.approx(0.5)


class Interrupt(BaseException):
    pass


def test_log_level_restored_when_the_slab_attempt_raises(monkeypatch):
    def refuse(**fields):
        assert orvix.config.logging.level == "CRITICAL"
        raise Interrupt()

    monkeypatch.setattr(ComplexPolySlabBase, "__init__", lambda self, **fields: refuse(**fields))
    level = orvix.config.logging.level
    with pytest.raises(Interrupt):
        Extruded(MEDIUM, Polygon(L_SHAPE), (0, 0.5)).to_orvix()
    assert orvix.config.logging.level == level


def test_faces_of_several_polygons_give_a_group():
    face = Polygon(square(0, 0, 1, 1))
    g = geometry(Extruded(MEDIUM, face, (0, 1), (0, 0.1)))
    assert isinstance(g, ComplexPolySlabBase)


def test_extruded_members_of_constructive_solids_convert():
    a = Extruded(MEDIUM, Rectangle((0, 0), (1, 1)), (0, 1))
    b = Extruded(MEDIUM, Rectangle(center=(2, 0), size=(1, 1)), (0, 1))
    g = (a + b).to_orvix().geometry
    assert isinstance(g, orvix.GeometryGroup) and all(isinstance(x, orvix.Box) for x in g.geometries)


# Two faces whose walls cannot be meshed between 0 and 0.22 with the 51° profile; the tolerance (1 µm) is
# larger than the height, so the range is not split and the segment is extruded vertically.
UNMESHABLE = [
    Polygon([(0.7, 2.6), (2.7, 2.6), (2.7, 1.2), (4.2, 1.2), (4.2, 1.3), (4.9, 1.3), (4.9, 2.8), (2.9, 2.8),
             (2.9, 2.7), (2.7, 2.7), (2.7, 4.3), (0.7, 4.3)]),
    Polygon(square(2.0, 1.1, 2.5, 1.6)),
]
ORTHOGONAL = "Unable to generate angled extrusion between 0 and 0.22 μm. Using an orthogonal profile."


def test_unmeshable_segment_is_extruded_vertically_with_a_warning():
    with pytest.warns(RuntimeWarning) as record:
        solids = spec(51, "bottom").extrude(*UNMESHABLE, extrusion_tolerance=1)
    assert [str(w.message) for w in record] == [ORTHOGONAL]
    assert solids and all(isinstance(s, Extruded) for s in solids)


def test_warning_made_an_error_ends_extrude_without_a_list():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with raises_exactly(RuntimeWarning, ORTHOGONAL):
            spec(51, "bottom").extrude(*UNMESHABLE, extrusion_tolerance=1)
